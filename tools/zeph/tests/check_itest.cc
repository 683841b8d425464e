// `zeph check` as a user calls it: every message with the policy's name and
// the line of the node, a summary, and the exit status; nothing is armed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "case_name.h"
#include "host_test_util.h"

using namespace hosttest;

namespace {

// Runs the zeph command on small policies written to a temporary directory and compares what it
// prints with the messages expected for them. A test builds the XML text, writes it with any trace
// it needs, starts check, waits for the exit status and then reads the output. Line breaks are
// placed with care, because the line numbers in the messages follow from how the text is put
// together. Errors and warnings alike give status 1; a policy that draws neither gives 0. Some
// tests also start run or status, to set their behaviour beside that of check.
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
  // The status is 1 although one rule survives: rule 0 keeps its place despite the bad operation
  // and the undefined component, rule 1 is dropped, and so the summary counts 1 rule.
  Zeph zeph(dir, "check", {"check", policy});
  ASSERT_EQ(zeph.Wait(10000), 1) << zeph.Err();
  EXPECT_EQ(zeph.Err(), "");
  // The list is compared whole and in order, so an extra message, a repeated one or one out of
  // document order fails just as a missing one does.
  EXPECT_EQ(Lines(zeph.Out()),
            (std::vector<std::string>{
                // Each error with what was found and what is allowed; the
                // rule it belongs to named by its place and line.
                policy + ":5: [Parse Error] XML Aware Error: <colour> is none of category, "
                         "dataloc and param",
                policy + ":8: [Parse Error] XML Category Error: <Sources> is none of Awareness, "
                         "Components, Rules and DirectoryServer",
                policy + ":15: [Parse Error] XML Compare Operation Error: \"bigger\" is none of "
                         "BIGGER, BETWEEN, BESIDE and SMALLER (exactly so, in capitals) (in rule "
                         "\"rule 0 (line 13)\")",
                policy + ":19: [zeph] Error: this component is not defined (in rule \"rule 0 "
                         "(line 13)\")",
                policy + ":21: [Parse Error] XML Rule Error: a rule needs exactly one condition "
                         "(a comparison or a boolean) and one Action; this one is dropped (in "
                         "rule \"rule 1 (line 21)\")",
                policy + ": 1 source, 1 component, 1 rule",
            }));
}

TEST(ZephCheck, CleanPolicyExitsWith0AndStartsNoReplay) {
  TempDir dir;
  // One entry is enough for the source to have values; without a readable trace check would give a
  // warning and exit with 1.
  dir.Write("t.ini", Trace({{0.0, "50"}}));
  std::string policy = dir.Write("p.xml", TwoRulePolicy("t.ini"));
  Zeph zeph(dir, "check", {"check", policy});
  ASSERT_EQ(zeph.Wait(10000), 0) << zeph.Out() << zeph.Err();
  // Equality and not a substring: the summary has to be the whole output, with no warning before
  // it.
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
  // What follows "dll fail" is left open; the next expectation finds the critical error further
  // on, with the same line number.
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
  // Opening a FIFO for reading blocks until a writer opens it, and none does here, so a command
  // that simply opened the policy would hang past the waits below.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& policy : {fifo, std::string("/dev/zero"), dir.Path()}) {
    SCOPED_TRACE(policy);
    // A directory has a reason text of its own; the FIFO and the device share the general one.
    const std::string reason =
        policy == dir.Path() ? "Is a directory." : "it is not a regular file.";
    Zeph check(dir, "check", {"check", policy});
    // The time limit is what tests "at once": a check stuck on the FIFO or reading /dev/zero
    // without end would not have exited by then.
    ASSERT_EQ(check.Wait(10000), 1);
    EXPECT_EQ(Lines(check.Out())[0], policy + ":0: [Parse Error] At line 0");
    EXPECT_EQ(Lines(check.Out())[1], "The file \"" + policy + "\" cannot be opened: " + reason);
    // Thirty seconds is longer than the ten of the wait, so a run that accepted the policy and
    // started would still be going when the wait ends.
    Zeph run(dir, "run", {"run", policy, "--for", "30"});
    ASSERT_EQ(run.Wait(10000), 1);
    // run gives the message on stderr where check gives it on stdout. The two lines are compared
    // together, and whatever stands before them is left open.
    EXPECT_THAT(run.Err(), ::testing::HasSubstr("[Parse Error] At line 0\nThe file \"" + policy +
                                                "\" cannot be opened: " + reason));
  }
}

}  // namespace

namespace {

// One source (line 3), one component (line 6), rules from line 9.
struct WarningCase {
  // Labels the case in gtest's output, by way of PrintTo.
  const char* name;
  std::string trace;  // t.ini's content
  // One element without a line break; a break inside it would move the component and the rules off
  // the lines the expected texts name.
  std::string source;
  std::string component;
  std::string rules;
  // Begins with the line number. DIR in it stands for the temporary directory, whose path is not
  // known until the test runs.
  std::string expected;  // the warning line after "POLICY:"
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct;
// without it a failing case would be shown as raw bytes.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

// Defines a source read from a trace file, under the name bw that Smaller compares by default. A
// case spoils one part by passing it: "none.ini" is a file that is not there, and the area
// "bandwidth" is a section that t.ini, holding only [trace], does not have.
std::string Source(const std::string& category, const std::string& file,
                   const std::string& area) {
  return "<s n=\"bw\"><category>" + category + "</category><dataloc>File</dataloc>"
         "<param k=\"fileDir\">" + file + "</param><param k=\"fileArea\">" + area +
         "</param></s>";
}
// Capitals count: the UnknownCategory case differs from this in a small v alone and is reported as
// none of the known categories.
const char* kVelbin = "Awareness.NetworkAware.Velbin";

// Defines the component k, which the default step of Rule names. Parameters are passed as ready
// XML and go in after the location; the empty default leaves the component without any.
std::string Scale(const std::string& params = "") {
  return "<c n=\"k\"><location>" + Plugin("engine_scale") + "</location>" + params + "</c>";
}

// Keeps condition and action on one line, so a message about the comparison, the step or the rule
// carries the same number. The default step names the component Scale defines, so that a case
// about the comparison draws no second warning from the step.
std::string Rule(const std::string& comparison, const std::string& step = "<s c=\"k\"/>") {
  return "<r><condition>" + comparison + "</condition><Action>" + step + "</Action></r>";
}
// Holds for values below 100, such as the 50 in the traces used with it. Passing a name that no
// source has gives a comparison with nothing behind it.
std::string Smaller(const char* source = "bw") {
  return std::string("<comparison op=\"SMALLER\"><awareness>") + source +
         "</awareness><upperbound>100</upperbound></comparison>";
}

// Each case spoils one thing and keeps the rest in order, since the test allows exactly one
// warning ahead of the summary. A new case with two faults would fail on the number of lines.
std::vector<WarningCase> WarningCases() {
  // A usable trace with the single value 50 at 0.1 s, which lies within the 0.3 s the test gives
  // to run.
  const std::string ok = "[trace]\nLen=1\nt1=0.1\nv1=50\n";
  std::string many;
  for (int i = 0; i < 130; ++i) many += Rule(Smaller());  // two ids each: 128 fit
  return {
      {"NoTraceFile", ok, Source(kVelbin, "none.ini", "trace"), Scale(), Rule(Smaller()),
       "3: warning: the trace file \"DIR/none.ini\" cannot be read; this source will have no "
       "values"},
      {"NoSection", ok, Source(kVelbin, "t.ini", "bandwidth"), Scale(), Rule(Smaller()),
       "3: warning: the trace file \"DIR/t.ini\" has no section [bandwidth] (\"fileArea\"); "
       "this source will have no values"},
      {"NoEntries", "[trace]\nLen=0\n", Source(kVelbin, "t.ini", "trace"), Scale(),
       Rule(Smaller()),
       "3: warning: the section [trace] of \"DIR/t.ini\" has no entries (\"Len\" missing or 0); "
       "this source will have no values"},
      // (A source that names no category takes no parameters either.)
      {"UnknownCategory", ok, "<s n=\"bw\"><category>Awareness.NetworkAware.velbin</category></s>",
       Scale(),
       Rule(Smaller()),
       "3: warning: the category \"Awareness.NetworkAware.velbin\" is none of "
       "Awareness.ApplicationAware, Awareness.NetworkAware.Velbin, "
       "Awareness.DeviceAware.AvailableCPU and the desktop categories "
       "(Awareness.DeviceAware.Battery, Awareness.DeviceAware.OnBattery, "
       "Awareness.DeviceAware.PowerProfile, Awareness.NetworkAware.Metered, "
       "Awareness.NetworkAware.Connectivity, Awareness.DeviceAware.Idle, "
       "Awareness.DeviceAware.Pressure, Awareness.DeviceAware.Temperature); this source will "
       "have no values"},
      {"NoSuchSource", ok, Source(kVelbin, "t.ini", "trace"), Scale(), Rule(Smaller("bandwidth")),
       "9: warning: the comparison names no source \"bandwidth\" (sources must be defined "
       "before the rules); it can never hold (in rule \"rule 0 (line 9)\")"},
      {"BoundsNeverHold", ok, Source(kVelbin, "t.ini", "trace"), Scale(),
       Rule("<comparison op=\"BETWEEN\"><awareness>bw</awareness><lowerbound>500</lowerbound>"
            "<upperbound>100</upperbound></comparison>"),
       "9: warning: BETWEEN with the lower bound 500 above the upper bound 100 can never hold (in rule \"rule 0 (line 9)\")"},
      {"ComponentRefusesParameter", ok, Source(kVelbin, "t.ini", "trace"),
       Scale("<param k=\"factor\">1e26</param>"), Rule(Smaller()),
       "6: warning: the component \"k\" refuses the parameter factor = \"1e26\" (dropped)"},
      {"StepParameterRefused", ok, Source(kVelbin, "t.ini", "trace"), Scale(),
       Rule(Smaller(), "<s c=\"k\"><p k=\"factor\">100000000000000000000000000</p></s>"),
       "9: warning: the component \"k\" refuses the parameter factor = "
       "\"100000000000000000000000000\" (it would be dropped when the chain is installed) (in rule \"rule 0 (line 9)\")"},
  };
}

// Holds no state of its own and only ties the tests to the type of their parameter.
class ZephCheckWarning : public ::testing::TestWithParam<WarningCase> {};

// Takes one case through both commands: check has to name the warning and exit with 1, and run has
// to accept the same policy and stay silent on stderr.
TEST_P(ZephCheckWarning, IsReportedWithItsLineAndFailsTheCheck) {
  const WarningCase& c = GetParam();
  TempDir dir;
  dir.Write("t.ini", c.trace);
  const std::string policy =
      dir.Write("p.xml", "<policy>\n<Awareness>\n" + c.source + "\n</Awareness>\n<Components>\n" +
                             c.component + "\n</Components>\n<Rules>\n" + c.rules +
                             "\n</Rules>\n</policy>\n");
  // A copy, because the parameter is const and the directory's path has to be filled in.
  std::string expected = c.expected;
  const size_t at = expected.find("DIR");
  // Cases without DIR skip this, as replace at npos would throw std::out_of_range. Only the first
  // DIR is filled in, so an expected text can hold one at most.
  if (at != std::string::npos) expected.replace(at, 3, dir.Path());

  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 1) << check.Out();
  const std::vector<std::string> lines = Lines(check.Out());
  // Ends the test on a wrong count, because the next two expectations index the vector.
  ASSERT_EQ(lines.size(), 2u) << check.Out();
  EXPECT_EQ(lines[0], policy + ":" + expected);
  // The counts stay at one each: a warning takes no source, component or rule out of the policy.
  EXPECT_EQ(lines[1], policy + ": 1 source, 1 component, 1 rule");
  // run shows only the format's messages: none here.
  Zeph run(dir, "run", {"run", policy, "--for", "0.3"});
  // A warning that makes check fail does not keep the policy from running.
  ASSERT_EQ(run.Wait(10000), 0);
  EXPECT_EQ(run.Err(), "");
}

// ValuesIn copies the vector that WarningCases returns, so the reference from GetParam stays good
// throughout the test.
INSTANTIATE_TEST_SUITE_P(Cases, ZephCheckWarning, ::testing::ValuesIn(WarningCases()),
                         zephtest::CaseName());

// The limit counts ids and not rules: 256 ids at two a rule leave room for 128 rules. Of the 130
// written here, the last two are left over; each gets its own error, while the warning that
// explains the limit comes once, after the first of them.
TEST(ZephCheck, TheIdLimitIsNamedOnceForAllTheRulesItDrops) {
  TempDir dir;
  dir.Write("t.ini", "[trace]\nLen=1\nt1=0.1\nv1=50\n");
  std::string rules;
  for (int i = 0; i < 130; ++i) rules += Rule(Smaller()) + "\n";  // two ids each: 128 fit
  const std::string policy = dir.Write(
      "p.xml", "<policy>\n<Awareness>\n" + Source(kVelbin, "t.ini", "trace") +
                   "\n</Awareness>\n<Components>\n" + Scale() + "\n</Components>\n<Rules>\n" +
                   rules + "</Rules>\n</policy>\n");
  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 1);
  // Rules 129 and 130 (lines 137 and 138) are dropped.
  EXPECT_EQ(Lines(check.Out()),
            (std::vector<std::string>{
                policy + ":137: [Parse Error] XML Rule Error: this rule is dropped: its ids do "
                         "not fit (in rule \"rule 128 (line 137)\")",
                policy + ":137: warning: this rule and those after it that do not fit are "
                         "dropped: a policy's conditions and actions take at most 256 ids (in "
                         "rule \"rule 128 (line 137)\")",
                policy + ":138: [Parse Error] XML Rule Error: this rule is dropped: its ids do "
                         "not fit (in rule \"rule 129 (line 138)\")",
                policy + ": 1 source, 1 component, 128 rules",
            }));
}

// The step here has no attribute at all. Reading stops at that node, before the rule is complete,
// so the summary counts 0 rules while the component read earlier still counts.
TEST(ZephCheck, AMissingRequiredNodeIsNamed) {
  TempDir dir;
  // Action starts a line of its own, 7, below the rule's 6, so the expected number shows that the
  // message points at the step and not at the rule.
  const std::string policy = dir.Write(
      "p.xml", "<policy>\n<Components>\n" + Scale() + "\n</Components>\n<Rules>\n<r><condition>"
               "<comparison op=\"SMALLER\"/></condition>\n<Action><s/></Action></r>\n</Rules>\n"
               "</policy>\n");
  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 1);
  const std::vector<std::string> lines = Lines(check.Out());
  // This also guards the index below: with fewer than two lines, size() - 2 would wrap round to a
  // huge unsigned number.
  ASSERT_GE(lines.size(), 3u) << check.Out();
  // Looks from the end, because at least one other message comes first and its text is not fixed
  // by this test.
  EXPECT_THAT(lines[lines.size() - 2],
              ::testing::StrEq(policy + ":7: warning: missing the first attribute of <s>, which "
                                        "the format requires; reading stopped here"));
  EXPECT_EQ(lines.back(), policy + ": 0 sources, 1 component, 0 rules");
}

// The component that cannot be loaded comes first in the policy, so all that the summary counts
// was read after the error: the component k, the source and the rule. The failed x is not counted,
// which leaves 1 component.
TEST(ZephCheck, ACriticalErrorIsReportedAndCheckingGoesOnToTheSummary) {
  TempDir dir;
  dir.Write("t.ini", "[trace]\nLen=1\nt1=0.1\nv1=50\n");
  // Components stands before Awareness here, but both stay above Rules, because a comparison finds
  // only sources defined before the rules.
  const std::string policy = dir.Write(
      "p.xml", "<policy>\n<Components>\n<c n=\"x\"><location>nothing/libx.so</location></c>\n" +
                   Scale() + "\n</Components>\n<Awareness>\n" +
                   Source(kVelbin, "t.ini", "trace") + "\n</Awareness>\n<Rules>\n" +
                   Rule(Smaller()) + "\n</Rules>\n</policy>\n");
  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 1);
  // The start and the end of the output are compared and the text between them is not, so the
  // details after "dll fail" may vary.
  EXPECT_THAT(check.Out(), ::testing::StartsWith(policy + ":3: [zeph] dll fail"));
  // The box's text is the loader's two lines; then the reading goes on.
  EXPECT_THAT(check.Out(), ::testing::EndsWith("\n" + policy +
                                               ":3: [Critical Error] Create Component Error!\n" +
                                               policy + ": 1 source, 1 component, 1 rule\n"));
}

}  // namespace

namespace {

// The value 250 for "for" is good and draws no message, while "2 s" for hold has a space and a
// unit where only digits are taken. The rule survives the error and is still counted.
TEST(ZephCheck, ABadForOrHoldIsOneRuleErrorWithItsLine) {
  TempDir dir;
  dir.Write("t.ini", "[trace]\nLen=1\nt1=0.1\nv1=50\n");
  const std::string policy = dir.Write(
      "p.xml", "<policy>\n<Awareness>\n" + Source(kVelbin, "t.ini", "trace") +
                   "\n</Awareness>\n<Components>\n" + Scale() + "\n</Components>\n<Rules>\n"
                   "<r for=\"250\" hold=\"2 s\"><condition>" + Smaller() +
                   "</condition><Action><s c=\"k\"/></Action></r>\n</Rules>\n</policy>\n");
  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 1);
  EXPECT_EQ(Lines(check.Out()), (std::vector<std::string>{
                                    policy + ":9: [Parse Error] XML Rule Error: hold=\"2 s\" is "
                                             "not a whole number of milliseconds from 0 to "
                                             "3600000 (digits only: \"1500\") (in rule \"rule "
                                             "0 (line 9)\")",
                                    policy + ": 1 source, 1 component, 1 rule",
                                }));
}

}  // namespace

namespace {

// The example policy with a comment and a processing instruction between
// every two tags: it reads the same, rule for rule and bound for bound.
TEST(ZephCheck, CommentsAndInstructionsAnywhereChangeNothing) {
  const std::string examples = std::string(ZEPH_SOURCE_DIR) + "/examples";
  const std::string plain = ReadFile(examples + "/zeph.xml");
  std::string remarked;
  for (size_t i = 0; i < plain.size(); ++i) {
    remarked += plain[i];
    // Looks past blanks for what follows a '>'. After an opening tag that holds text, as in
    // awareness around bw, it finds a letter and nothing is inserted, so values stay whole; before
    // another tag it finds '<'. After the last tag it gives npos.
    const size_t next = plain.find_first_not_of(" \t\r\n", i + 1);
    if (plain[i] == '>' && next != std::string::npos && plain[next] == '<') {
      // No line break goes in, so each node keeps its line and the rule lines compared below can
      // match.
      remarked += "<!-- note --><?note x?>";
    }
  }
  TempDir dir;
  // A relative trace path is looked up beside the policy, as the "DIR/none.ini" message above
  // shows, so the copy needs the examples' traces next to it.
  std::filesystem::create_directory_symlink(examples + "/traces", dir.Path() + "/traces");
  const std::string policy = dir.Write("p.xml", remarked);

  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 0) << check.Out();
  EXPECT_EQ(check.Out(), policy + ": 2 sources, 3 components, 3 rules\n");

  // What the engine armed: each rule's shape, name, line and bounds.
  auto Armed = [&](const std::string& path, const char* name) {
    // Named after the run, so that the two runs write to separate files.
    const std::string events = dir.Path() + "/" + name + ".jsonl";
    Zeph run(dir, name, {"run", path, "--for", "0.2", "--events", events});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a vector.
    EXPECT_EQ(run.Wait(10000), 0) << run.Err();
    std::vector<std::string> armed;
    for (const std::string& line : Lines(ReadFile(events))) {
      nlohmann::json e = nlohmann::json::parse(line);
      // Firings and chains depend on how far a short run gets; these two kinds describe the policy
      // itself.
      if (e["event"] != "rule" && e["event"] != "bound") continue;
      // The time differs from run to run and would spoil the comparison.
      e.erase("t");
      // dump writes an object's keys in sorted order, so equal events give equal strings.
      armed.push_back(e.dump());
    }
    return armed;
  };
  const std::vector<std::string> expected = Armed(examples + "/zeph.xml", "plain");
  // Keeps the comparison below from passing on two empty lists.
  EXPECT_EQ(expected.size(), 8u);
  EXPECT_EQ(Armed(policy, "remarked"), expected);
}

}  // namespace

namespace {

// What check adds to the format's own messages: one warning line each,
// with its line (sources from line 3, the component on line 6, the rule on
// line 9).
TEST(ZephCheck, WarnsOfWhatCanNeverWorkAsWritten) {
  // The parameter has to match the component name in probe below, since this source takes its
  // values from that component and not from a file.
  const std::string probeSource =
      "<s n=\"bw\"><category>Awareness.NetworkAware.Velbin</category><dataloc>Component</dataloc>"
      "<param k=\"component\">probe</param></s>";
  const std::string probe =
      "<c n=\"probe\"><location>" + std::string(ZEPH_LIB_DIR) + "/libvelbin.so</location></c>";
  auto Between = [](const char* lower, const char* upper) {
    return std::string("<comparison op=\"BETWEEN\"><awareness>bw</awareness><lowerbound>") +
           lower + "</lowerbound><upperbound>" + upper + "</upperbound></comparison>";
  };
  // The attributes are pasted directly after the element's name, so a caller has to begin them
  // with a space, as the cases below do.
  auto ProbeRule = [](const std::string& comparison, const std::string& attributes = "") {
    return "<r" + attributes + "><condition>" + comparison +
           "</condition><Action><s c=\"probe\"/></Action></r>";
  };
  // Named bw so that Smaller finds it. "Component" is a location that the Velbin category takes
  // and AvailableCPU does not, which is the fault under test.
  const std::string cpu = "<s n=\"bw\"><category>Awareness.DeviceAware.AvailableCPU</category>"
                          "<dataloc>Component</dataloc></s>";
  // Shared by the two cases on bounds. With 8 and 12 as the only values, 199 to 200 takes neither
  // and can never hold, while SMALLER 100 takes both and always holds. The attribute cases use 10
  // to 12, which takes 12 and not 8, so they draw no second warning about bounds.
  const char* probeSays = "warning: the source \"bw\" is fed by the probe \"probe\", which "
                          "publishes only 8 (no echo in time) and 12 (echoes in time): ";
  const struct {
    const char* name;
    // The expected text starts with its line number; the policy's path is put in front when it is
    // compared.
    std::string source, component, rule, expected;
  } cases[] = {
      {"ruleAttribute", probeSource, probe, ProbeRule(Between("10", "12"), " For=\"600\""),
       "9: warning: the rule has no attribute \"For\"; it is ignored (the nearest known is "
       "\"for\") (in rule \"rule 0 (line 9)\")"},
      {"comparisonAttribute", probeSource, probe,
       ProbeRule("<comparison op=\"BETWEEN\" hold_ms=\"600\"><awareness>bw</awareness>"
                 "<lowerbound>10</lowerbound><upperbound>12</upperbound></comparison>",
                 " name=\"named\""),
       "9: warning: the comparison has no attribute \"hold_ms\"; it is ignored (the nearest "
       "known is \"hold\"); its first attribute is its operation, and name, for and hold belong "
       "on the rule element (in rule \"named\")"},
      {"probeBoundsNever", probeSource, probe, ProbeRule(Between("199", "200")),
       "9: " + std::string(probeSays) +
           "BETWEEN with lower bound 199, upper bound 200 can never hold (in rule \"rule 0 "
           "(line 9)\")"},
      {"probeBoundsAlways", probeSource, probe,
       ProbeRule("<comparison op=\"SMALLER\"><awareness>bw</awareness><upperbound>100"
                 "</upperbound></comparison>"),
       "9: " + std::string(probeSays) + "SMALLER with upper bound 100 always holds (in rule "
       "\"rule 0 (line 9)\")"},
      {"toolNotDefined", probeSource, Scale(), Rule(Smaller()),
       "3: warning: the source \"bw\" names the component \"probe\", which is not defined; this "
       "source will have no values"},
      {"toolNotAnAwarenessTool", probeSource,
       "<c n=\"probe\"><location>" + Plugin("engine_scale") + "</location></c>",
       ProbeRule(Smaller()),
       "3: warning: the source \"bw\" names the component \"probe\", which is not an awareness "
       "tool; this source will have no values"},
      {"cpuFromAComponent", cpu, Scale(), Rule(Smaller()),
       "3: warning: the data location \"Component\" is none that "
       "Awareness.DeviceAware.AvailableCPU reads (File or Live); this source will have no "
       "values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string policy =
        dir.Write("p.xml", "<policy>\n<Awareness>\n" + c.source + "\n</Awareness>\n<Components>\n" +
                               c.component + "\n</Components>\n<Rules>\n" + c.rule +
                               "\n</Rules>\n</policy>\n");
    Zeph check(dir, "check", {"check", policy});
    // One warning is enough for status 1, even without a parse error.
    ASSERT_EQ(check.Wait(10000), 1) << check.Out();
    EXPECT_EQ(Lines(check.Out()), (std::vector<std::string>{
                                      policy + ":" + c.expected,
                                      policy + ": 1 source, 1 component, 1 rule",
                                  }));
  }
}

}  // namespace

namespace {

// Only the Velbin probe publishes just 8 and 12: bounds in kbit/s on a
// source fed by another awareness tool (LINK's rate estimate) are no
// mistake, and check says nothing of them.
TEST(ZephCheck, BoundsOnAnotherAwarenessToolAreNotJudgedAsTheProbes) {
  // The bounds 199 and 200 are those of the probeBoundsNever case above. What differs is the
  // library behind the source, so the verdict has to depend on the library and not on the
  // category, which is the same.
  TempDir dir;
  const std::string policy = dir.Write(
      "p.xml",
      "<policy>\n<Awareness>\n<s n=\"rate\"><category>Awareness.NetworkAware.Velbin</category>"
      "<dataloc>Component</dataloc><param k=\"component\">link</param></s>\n</Awareness>\n"
      "<Components>\n<c n=\"link\"><location>" + std::string(ZEPH_LIB_DIR) +
          "/liblink.so</location></c>\n</Components>\n<Rules>\n<r><condition>"
          "<comparison op=\"BETWEEN\"><awareness>rate</awareness><lowerbound>199</lowerbound>"
          "<upperbound>200</upperbound></comparison></condition><Action><s c=\"link\"/>"
          "</Action></r>\n</Rules>\n</policy>\n");
  Zeph check(dir, "check", {"check", policy});
  // A warning alone would give 1, so status 0 already shows that there was none.
  ASSERT_EQ(check.Wait(10000), 0) << check.Out() << check.Err();
  EXPECT_EQ(Lines(check.Out()),
            (std::vector<std::string>{policy + ": 1 source, 1 component, 1 rule"}));
}

}  // namespace

namespace {

// A parameter the library's descriptor does not declare, in a component
// and in a step: named with the nearest declared name (the example scale
// declares "factor"), before the component's own refusal.
TEST(ZephCheck, AParameterTheDescriptorDoesNotDeclareIsNamed) {
  TempDir dir;
  const std::string scale = std::string(ZEPH_LIB_DIR) + "/libscale.so";
  const std::string policy = dir.Write(
      "p.xml", "<policy>\n<Components>\n<c n=\"k\"><location>" + scale +
                   "</location><param k=\"facter\">2</param></c>\n</Components>\n<Rules>\n"
                   "<r name=\"named\"><condition><comparison op=\"BIGGER\"><awareness>k"
                   "</awareness></comparison></condition>\n<Action><s c=\"k\"><p k=\"factor\">3"
                   "</p><p k=\"factr\">3</p></s></Action></r>\n</Rules>\n</policy>\n");
  Zeph check(dir, "check", {"check", policy});
  ASSERT_EQ(check.Wait(10000), 1);
  const std::string undeclared = "warning: the component \"k\" declares no parameter ";
  EXPECT_EQ(Lines(check.Out()),
            (std::vector<std::string>{
                policy + ":3: " + undeclared + "\"facter\" (the nearest it declares is \"factor\")",
                policy + ":3: warning: the component \"k\" refuses the parameter facter = \"2\" "
                         "(dropped)",
                policy + ":6: warning: the comparison names no source \"k\" (sources must be "
                         "defined before the rules); it can never hold (in rule \"named\")",
                policy + ":7: " + undeclared +
                    "\"factr\" (the nearest it declares is \"factor\") (in rule \"named\")",
                policy + ":7: warning: the component \"k\" refuses the parameter factr = \"3\" (it "
                         "would be dropped when the chain is installed) (in rule \"named\")",
                policy + ": 0 sources, 1 component, 1 rule",
            }));
}

}  // namespace
