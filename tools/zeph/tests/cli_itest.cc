// The command line every zeph command shares: --help, `--opt=value`, and the
// messages and status 2 of a bad line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_test_util.h"

using namespace hosttest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Starts zeph with good and bad command lines and checks which stream the answer goes to and with
// what status. Help goes to stdout with 0; a bad line puts its message and the usage on stderr
// with 2, and the other stream has to stay empty. Between the two, one run shows that values after
// an equals sign are taken.
TEST(ZephCommandLine, EveryCommandHasHelpOnStdoutWithStatus0) {
  for (const char* command : {"run", "check", "status", "echo", "probe", "inspect"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    Zeph zeph(dir, "help", {command, "--help"});
    ASSERT_EQ(zeph.Wait(5000), 0);
    EXPECT_THAT(zeph.Out(), StartsWith(std::string("usage: zeph ") + command));
    EXPECT_THAT(zeph.Out(), HasSubstr("-h,--help"));
    EXPECT_EQ(zeph.Err(), "");
  }
}

TEST(ZephCommandLine, OptionValuesMayFollowAnEqualsSign) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.1, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  // The value -3 begins with a dash, so it could be mistaken for an option.
  Zeph zeph(dir, "run", {"run", policy, "--for=0.6", "--feed=-3", "--every=50"});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Err();
  // -3 doubled.
  EXPECT_THAT(zeph.Out(), HasSubstr("pipeline: -3 -> -6\n"));
}

TEST(ZephCommandLine, BadLinesNameTheFaultAndExitWith2) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 2147483648 is one above the largest 32-bit integer. An empty value after the equals sign
  // counts as no value, while an empty argument of its own is a value that is not a number.
  const Case cases[] = {
      {{"run", "--for"}, "zeph run: --for needs a value (SECONDS)\n"},
      {{"run", "--for=soon"}, "zeph run: --for soon: not a number of seconds above 0\n"},
      {{"run", "--every", "3600001"}, "zeph run: --every 3600001: not milliseconds from 1 to"},
      {{"run", "--feed", "2147483648"}, "zeph run: --feed 2147483648: not a 32-bit integer\n"},
      {{"run", "--for="}, "zeph run: --for needs a value (SECONDS)\n"},
      {{"run", "--for", ""}, "zeph run: --for '': not a number of seconds above 0\n"},
      {{"check"}, "zeph check: missing POLICY\n"},
      {{"run", "--clock", "fast"}, "zeph run: --clock fast: not real or virtual\n"},
      {{"run", "--trace", "cpu"}, "zeph run: --trace cpu: not SOURCE=FILE\n"},
      {{"test", "p.xml"}, "zeph test: missing EXPECTATIONS\n"},
      {{"status", "--watch=yes"}, "zeph status:"},
      {{"echo", "--port", "70000"}, "zeph echo: --port 70000: not a port (1..65535)\n"},
      {{"probe", "--colour", "x"}, "zeph probe: unexpected argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    Zeph zeph(dir, "bad", c.args);
    EXPECT_EQ(zeph.Wait(5000), 2);
    // Only the start is compared, as some entries give just the first words.
    EXPECT_THAT(zeph.Err(), StartsWith(c.message));
    EXPECT_THAT(zeph.Err(), HasSubstr("\nusage: zeph " + c.args[0]));
    EXPECT_EQ(zeph.Out(), "");
  }
}

}  // namespace
