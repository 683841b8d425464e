// `zeph check` as a user calls it: every message with the policy's name and
// the line of the node, a summary, and the exit status; nothing is armed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host_test_util.h"

using namespace hosttest;

namespace {

TEST(ZephCheck, ReportsEachMessageWithItsLineAndASummary) {
  TempDir dir;
  std::string policy = dir.Write("p.xml",
                                 "<policy>\n"                                           // 1
                                 "  <Awareness>\n"                                      // 2
                                 "    <a n=\"bw\">\n"                                   // 3
                                 "      <category>Awareness.ApplicationAware</category>\n"
                                 "      <colour>red</colour>\n"                         // 5
                                 "    </a>\n"
                                 "  </Awareness>\n"
                                 "  <Sources/>\n"                                       // 8
                                 "  <Components>\n"
                                 "    <c n=\"k\"><location>" + Plugin("engine_scale") +
                                     "</location></c>\n"                                // 10
                                 "  </Components>\n"
                                 "  <Rules>\n"
                                 "    <r>\n"                                            // 13
                                 "      <condition>\n"
                                 "        <comparison op=\"bigger\">\n"                 // 15
                                 "          <awareness>bw</awareness>\n"
                                 "        </comparison>\n"
                                 "      </condition>\n"
                                 "      <Action><s c=\"nobody\"/></Action>\n"           // 19
                                 "    </r>\n"
                                 "    <r><condition/></r>\n"                            // 21
                                 "  </Rules>\n"
                                 "</policy>\n");
  Zeph zeph(dir, "check", {"check", policy});
  ASSERT_EQ(zeph.Wait(10000), 1) << zeph.Err();
  EXPECT_EQ(zeph.Err(), "");
  EXPECT_EQ(Lines(zeph.Out()),
            (std::vector<std::string>{
                policy + ":5: [Parse Error] XML Aware Error",
                policy + ":8: [Parse Error] XML Category Error",
                policy + ":15: [Parse Error] XML Compare Operation Error",
                policy + ":19: [zeph] Error: this component is not defined",
                policy + ":21: [Parse Error] XML Rule Error",
                policy + ": 1 source, 1 component, 1 rule",
            }));
}

TEST(ZephCheck, CleanPolicyExitsWith0AndStartsNoReplay) {
  TempDir dir;
  dir.Write("t.ini", Trace({{0.0, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  Zeph zeph(dir, "check", {"check", policy});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Out() << zeph.Err();
  EXPECT_EQ(zeph.Out(), policy + ": 1 source, 2 components, 2 rules\n");
  // Nothing was published: no rule ran.
  Zeph status(dir, "status", {"status"});
  EXPECT_EQ(status.Wait(5000), 1);
}

TEST(ZephCheck, MissingFileAndCriticalErrorExitWith1) {
  TempDir dir;
  Zeph missing(dir, "missing", {"check", dir.Path() + "/none.xml"});
  ASSERT_EQ(missing.Wait(10000), 1);
  EXPECT_THAT(missing.Out(),
              ::testing::StartsWith(dir.Path() + "/none.xml:0: [Parse Error] At line 0\n"));

  std::string policy = dir.Write(
      "p.xml", "<policy>\n<Components>\n<c n=\"x\"><location>nothing/libx.so</location></c>\n"
               "</Components>\n</policy>\n");
  Zeph critical(dir, "critical", {"check", policy});
  ASSERT_EQ(critical.Wait(10000), 1);
  EXPECT_THAT(critical.Out(), ::testing::StartsWith(policy + ":3: [zeph] dll fail"));
  EXPECT_THAT(critical.Out(),
              ::testing::HasSubstr(policy + ":3: [Critical Error] Create Component Error!\n"));
}

// A policy that is not a regular file is refused at once (a FIFO with no
// writer, a device that never ends), as a directory is: one "Parse Error"
// with the reason, exit 1, by check and by run alike.
TEST(ZephCheck, PolicyThatIsNotARegularFileIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.Path() + "/fifo.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& policy : {fifo, std::string("/dev/zero"), dir.Path()}) {
    SCOPED_TRACE(policy);
    const std::string reason =
        policy == dir.Path() ? "Is a directory." : "it is not a regular file.";
    Zeph check(dir, "check", {"check", policy});
    ASSERT_EQ(check.Wait(10000), 1);
    EXPECT_EQ(Lines(check.Out())[0], policy + ":0: [Parse Error] At line 0");
    EXPECT_EQ(Lines(check.Out())[1], "The file \"" + policy + "\" cannot be opened: " + reason);
    Zeph run(dir, "run", {"run", policy, "--for", "30"});
    ASSERT_EQ(run.Wait(10000), 1);
    EXPECT_THAT(run.Err(), ::testing::HasSubstr("[Parse Error] At line 0\nThe file \"" + policy +
                                                "\" cannot be opened: " + reason));
  }
}

}  // namespace
