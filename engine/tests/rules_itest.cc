// The rule builder on whole policies: every message with its text and
// caption, the rules that are dropped (lists stay paired), bounds as atof
// reads them, parameters of a step, and board items of watched sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "box_texts.h"
#include "case_name.h"
#include "engine_test_util.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/msgbox_recorder.h"
#include "zeph/port/sync.h"

using namespace enginetest;

namespace {

// The one source most of these policies share. Its category needs no trace file, so the tests that
// signal an actuator by hand can start an engine without any value arriving from a replay.
const std::string kSources =
    "<Awareness><a n=\"a\"><category>Awareness.ApplicationAware</category></a></Awareness>";

// The inner argument replaces the whole content, so a caller that adds a bound or another child
// must supply its own awareness element too. The default has no bounds.
std::string Cmp(const std::string& op = "BIGGER", const std::string& inner = "<awareness>a"
                                                                               "</awareness>") {
  return "<comparison op=\"" + op + "\">" + inner + "</comparison>";
}

// Declares two components, k and m, so that a step can name either one or form a chain of both.
// Any other name, such as "nobody", is undefined here.
std::string RulePolicy(const std::string& rules) {
  return Policy(kSources + "<Components>" + ScaleComponent("k") + ScaleComponent("m") + "</Components><Rules>" + rules +
                "</Rules>");
}

const std::string kAct = "<Action><s c=\"k\"/></Action>";

// One policy and its expected outcome. A rule can raise a box and still be built, so the boxes
// alone don't tell whether it was kept; rulesBuilt does.
struct RuleCase {
  const char* name;
  std::string rules;
  bool started;
  int rulesBuilt;
  // Compared as a whole, so order and number count, and an empty list means that no box may
  // appear.
  std::vector<std::pair<std::string, std::string>> boxes;  // caption, text
};

// googletest finds this by argument-dependent lookup and prints the case name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

std::vector<RuleCase> Cases() {
  const std::string app = GetApplicationName();
  const std::pair<std::string, std::string> ruleError{"Parse Error", "XML Rule Error"};
  // The message for a null pointer error (80004003 is E_POINTER). Source and description are
  // empty, and the bell and tab characters are part of the expected text.
  const std::pair<std::string, std::string> comError{
      "MSXML Error",
      "Error\n\a\tCode = 80004003\n\a\tCode meaning = Invalid pointer\a\tSource = "
      "\n\a\tDescription = \n"};
  // Three outcomes are covered. Some rules are built, with or without a box; some are dropped with
  // one box while the engine still starts; and some make Start return false with no rule built.
  // "XML Rule Error" appears for a skipped child as well as for a dropped rule, so
  // UnknownChildSkipped expects 1 rule and NoAction expects 0 with the same box. EmptyRule lacks
  // both parts but still gives a single box.
  return {
      {"Plain", "<r><condition>" + Cmp() + "</condition>" + kAct + "</r>", true, 1, {}},
      {"UnknownChildSkipped", "<r><note/><condition>" + Cmp() + "</condition>" + kAct + "</r>",
       true, 1, {ruleError}},
      {"SynActionIgnored",
       "<r><SynAction/><condition>" + Cmp() + "</condition>" + kAct + "</r>", true, 1, {}},
      {"CommentBetweenRules", "<!-- c --><r><condition>" + Cmp() + "</condition>" + kAct + "</r>",
       true, 1, {}},
      {"LowerCaseOperation", "<r><condition>" + Cmp("bigger") + "</condition>" + kAct + "</r>",
       true, 1, {{"Parse Error", "XML Compare Operation Error"}}},
      {"UnknownComparisonChild",
       "<r><condition>" + Cmp("BIGGER", "<awareness>a</awareness><limit/>") + "</condition>" +
           kAct + "</r>",
       true, 1, {{"Parse Error", "XML Op Compare Error"}}},
      {"UnknownBooleanOperation",
       "<r><condition><boolean op=\"XOR\"><x>" + Cmp() + "</x><y>" + Cmp() +
           "</y></boolean></condition>" + kAct + "</r>",
       true, 1, {{"Parse Error", "XML Boolean Operation Error"}}},
      {"UndefinedComponent",
       "<r><condition>" + Cmp() + "</condition><Action><s c=\"nobody\"/></Action></r>", true, 1,
       {{app, "Error: this component is not defined"}}},
      {"NoAction", "<r><condition>" + Cmp() + "</condition></r>", true, 0, {ruleError}},
      {"NoCondition", "<r>" + kAct + "</r>", true, 0, {ruleError}},
      {"EmptyRule", "<r/>", true, 0, {ruleError}},
      {"TwoConditions",
       "<r><condition>" + Cmp() + "</condition><condition>" + Cmp() + "</condition>" + kAct +
           "</r>",
       true, 0, {ruleError}},
      {"TwoActions", "<r><condition>" + Cmp() + "</condition>" + kAct + kAct + "</r>", true, 0,
       {ruleError}},
      {"UnknownOperationElement",
       "<r><condition><compare op=\"BIGGER\"/></condition>" + kAct + "</r>", true, 0, {ruleError}},
      {"UnknownNestedOperand",
       "<r><condition><boolean op=\"AND\"><x>" + Cmp() + "</x><y><maybe op=\"X\"/></y></boolean>"
       "</condition>" + kAct + "</r>",
       true, 0, {ruleError}},
      // A remark before the operation is skipped like any other.
      {"CommentBeforeOperation",
       "<r><condition><!-- c --><?x?>" + Cmp() + "</condition>" + kAct + "</r>", true, 1, {}},
      {"DroppedRuleThenGoodRule",
       "<r><condition>" + Cmp() + "</condition></r><r><condition>" + Cmp() + "</condition>" +
           kAct + "</r>",
       true, 1, {ruleError}},
      {"EmptyActionKept", "<r><condition>" + Cmp() + "</condition><Action/></r>", true, 1, {}},
      {"MissingOperationAttribute",
       "<r><condition><comparison><awareness>a</awareness></comparison></condition>" + kAct +
           "</r>",
       false, 0, {comError}},
      {"EmptyCondition", "<r><condition/>" + kAct + "</r>", false, 0, {comError}},
      {"BooleanWithOneOperand",
       "<r><condition><boolean op=\"AND\"><x>" + Cmp() + "</x></boolean></condition>" + kAct +
           "</r>",
       false, 0, {comError}},
      {"StepWithoutAttribute",
       "<r><condition>" + Cmp() + "</condition><Action><s/></Action></r>", false, 0, {comError}},
      {"TextStepInAction",
       "<r><condition>" + Cmp() + "</condition><Action>text</Action></r>", false, 0, {comError}},
      {"ParameterWithoutAttribute",
       "<r><condition>" + Cmp() + "</condition><Action><s c=\"k\"><p>1</p></s></Action></r>",
       false, 0, {comError}},
  };
}

class RuleBuilder : public ::testing::TestWithParam<RuleCase> {};

// Both lists are held to the same count, which is what pairs event i with actuator i. In
// DroppedRuleThenGoodRule the first rule has a condition but no action: were its event left
// behind, the lists would have sizes 2 and 1 instead of 1 and 1.
TEST_P(RuleBuilder, ShowsExactlyItsMessagesAndKeepsListsPaired) {
  const RuleCase& c = GetParam();
  TempDir dir;
  std::string policy = dir.Write("p.xml", RulePolicy(c.rules));
  // Declared before the engine, so it is in place while the policy is parsed and outlives the
  // engine.
  CMessageBoxRecorder boxes;
  TestEngine engine(policy.c_str());
  // An EXPECT rather than an ASSERT: cases that fail to start must still have their lists and
  // boxes checked.
  EXPECT_EQ(engine.Start(), c.started);
  EXPECT_EQ(engine.Events().GetSize(), c.rulesBuilt);
  EXPECT_EQ(engine.Actuators().GetSize(), c.rulesBuilt);
  for (long i = 0; i < engine.Events().GetSize(); ++i) {
    EXPECT_NE(engine.Events()[i], nullptr);
    EXPECT_NE(engine.Actuators()[i], nullptr);
  }
  EXPECT_EQ(zephtest::CaptionsAndTexts(boxes), c.boxes);
  engine.Stop();
}

// googletest accepts only unique names of letters, digits and underscores here, which limits what
// RuleCase::name may hold.
INSTANTIATE_TEST_SUITE_P(Rules, RuleBuilder, ::testing::ValuesIn(Cases()),
                         zephtest::CaseName());

// The value 12 reaches each rule from a source of its own, 100 ms apart, so
// each firing is read before the next; each rule's chain names which fired.
TEST(RuleBuilderBounds, BoundsAreReadAsAtofReadsThem) {
  TempDir dir;
  // The chain name doubles as the component name, so it comes back as the action text. Worked
  // through with the value 12: "12abc" reads as 12 and BIGGER holds, so a value equal to the bound
  // passes; "abc" reads as 0 and 12 is not below it; " 12.5" is above 12; "+5e0" is 5 and replaces
  // the earlier 100.
  struct Case {
    const char* chain;
    std::string inner;  // after <awareness>
    const char* op;
    bool fires;
  } cases[] = {
      {"digitsThenLetters", "<lowerbound>12abc</lowerbound>", "BIGGER", true},
      {"lettersOnly", "<upperbound>abc</upperbound>", "SMALLER", false},
      {"spaceAndFraction", "<lowerbound> 12.5</lowerbound>", "BIGGER", false},
      {"lastLowerBoundWins", "<lowerbound>100</lowerbound><lowerbound>+5e0</lowerbound>",
       "BIGGER", true},
      {"noUpperBoundIsInfinite", "", "SMALLER", true},
      // Past a double's range atof gives infinity, below it 0.
      {"beyondRange", "<lowerbound>1e400</lowerbound>", "BIGGER", false},
      {"belowRange", "<lowerbound>1e-400</lowerbound>", "BIGGER", true},
      {"noOperation", "<lowerbound>0</lowerbound>", "bigger", false},
  };
  std::string sources, components, rules;
  int expected = 0;
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "s" + std::to_string(i);
    // Entry times run from 50 ms for the first case to 750 ms for the eighth.
    std::string trace = dir.Write(name + ".ini", Trace({{0.05 + 0.1 * i, "12"}}));
    sources += TraceSource(name, trace);
    components += ScaleComponent(c.chain);
    rules += "<r><condition>" + Cmp(c.op, "<awareness>" + name + "</awareness>" + c.inner) +
             "</condition><Action><s c=\"" + c.chain + "\"/></Action></r>";
    // Comes to 4 with the cases above.
    expected += c.fires ? 1 : 0;
    ++i;
  }
  // A comparison on a name no source has never fires.
  rules += "<r><condition>" + Cmp("BIGGER", "<awareness>nobody</awareness>") +
           "</condition><Action><s c=\"lettersOnly\"/></Action></r>";
  std::string policy =
      dir.Write("p.xml", Policy("<Awareness>" + sources + "</Awareness><Components>" +
                                components + "</Components><Rules>" + rules + "</Rules>"));
  // The lower-case "bigger" raises a box while the policy is read; this test doesn't look at it.
  CMessageBoxRecorder boxes;
  HostWindow host;
  CZephEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(host.WaitForLines(static_cast<size_t>(expected), 3000));
  // The fourth expected line comes from the seventh case at about 650 ms, and the wait can end
  // there. The eighth case gets its value only at 750 ms, so without this extra time a wrong
  // firing of it would go unseen.
  host.PumpFor(250);
  engine.Stop();
  std::vector<std::string> fired = host.Actions();
  // A value arrives once per source, so a firing rule must appear exactly once. The rule on
  // "nobody" acts through lettersOnly, whose expected count is 0, so its firing would show up
  // there.
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(fired.begin(), fired.end(), c.chain), c.fires ? 1 : 0) << c.chain;
  }
  // Catches lines whose action is none of the chains above.
  EXPECT_EQ(fired.size(), static_cast<size_t>(expected));
}

// A step's parameters reach its component when the rule fires: each "add"
// adds one, so the output counts the parameters kept.
TEST(RuleBuilderSteps, ParametersOfAStepAsTheComponentReceivesThem) {
  // Builds n "add" parameters of 1, so a step that keeps p of them turns the input 7 into 7 + p.
  auto adds = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<p name=\"add\">1</p>";
    return s;
  };
  // Ten parameters give 17, and the eleventh is dropped with a box, so that is 17 as well.
  // Comments between two pairs keep all four, giving 11. The chain of two gives 7 * 3 + 1 = 22;
  // run in the opposite order it would give (7 + 1) * 3 = 24, so the result also proves the step
  // order.
  struct Case {
    const char* name;
    std::string step;
    int output;  // for the input 7
    size_t boxes;
  } cases[] = {
      {"ten", "<s c=\"k\">" + adds(10) + "</s>", 17, 0},
      {"elevenKeepsTen", "<s c=\"k\">" + adds(11) + "</s>", 17, 1},
      {"textFirstEndsTheList", "<s c=\"k\">x" + adds(3) + "</s>", 7, 0},
      {"commentKeepsTheList", "<s c=\"k\"><!-- c -->" + adds(2) + "<!-- c --><?x?>" + adds(2) + "</s>",
       11, 0},
      {"chainOfTwo", "<s c=\"k\"><p n=\"factor\">3</p></s><s c=\"m\">" + adds(1) + "</s>", 22, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string policy = dir.Write("p.xml", RulePolicy("<r><condition>" + Cmp() + "</condition>"
                                                        "<Action>" + c.step + "</Action></r>"));
    CMessageBoxRecorder boxes;
    HostWindow host;
    CZephEngine engine(policy.c_str());
    ASSERT_TRUE(engine.Start());
    // Fires the rule without its condition. Ids are given out in order, the comparison taking 0
    // and the actuator 1, and creating an event under a name that exists opens the existing one.
    // Closing this handle leaves the event alive through the engine's own.
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "AwareActuator1");
    SetEvent(h);
    CloseHandle(h);
    ASSERT_TRUE(host.WaitForLines(1, 3000));
    // Feed gives no value while no chain is in place, so the test polls and keeps the window
    // pumped until a run succeeds.
    EXPECT_TRUE(host.PumpUntil([&] { return Feed(7).has_value(); }, 3000));
    // A second run with the same input: the result must depend on the input alone and not build up
    // from run to run. With no chain the empty optional simply compares unequal.
    EXPECT_EQ(Feed(7), c.output);
    engine.Stop();
    // Must be an ASSERT, because the text of the first box is read below.
    ASSERT_EQ(boxes.Count(), c.boxes);
    if (c.boxes != 0) {
      EXPECT_EQ(boxes.Boxes()[0].text, "XML Rule Error");
    }
  }
}

// "bw" is watched by two comparisons of one rule and "cpu" by another rule. The line must show
// "bw" once, and must list both sources although the actuator signalled belongs to the "cpu" rule.
TEST(RuleBuilderBoard, EveryWatchedSourceIsOneItemAtZero) {
  TempDir dir;
  std::string policy = dir.Write(
      "p.xml", Policy("<Awareness><a n=\"bw\"><category>Awareness.ApplicationAware</category></a>"
                      "<b n=\"cpu\"><category>Awareness.ApplicationAware</category></b>"
                      "</Awareness><Components>" + ScaleComponent("k") +
                      "</Components><Rules><r><condition><boolean op=\"OR\"><x>" +
                      Cmp("BIGGER", "<awareness>bw</awareness>") + "</x><y>" +
                      Cmp("SMALLER", "<awareness>bw</awareness>") +
                      "</y></boolean></condition>" + kAct + "</r><r><condition>" +
                      Cmp("BIGGER", "<awareness>cpu</awareness>") + "</condition>" + kAct +
                      "</r></Rules>"));
  HostWindow host;
  CZephEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  // ids: 0, 1 compare, 2 OR, 3 actuator; 4 compare, 5 actuator.
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, "AwareActuator5");
  SetEvent(h);
  CloseHandle(h);
  ASSERT_TRUE(host.WaitForLines(1, 3000));
  // The pattern has to match the full line, so a repeated or additional item fails it. Only the
  // time may vary; both values are 0.0 because neither source has published anything.
  EXPECT_THAT(host.Lines()[0],
              ::testing::MatchesRegex("time: [0-9]+\tbw: 0\\.0; cpu: 0\\.0; \tACTION: k"));
  engine.Stop();
}

}  // namespace
