// The compare conditioner's tests, its wiring and its simple event.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Aware.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "aware_test_util.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/sync.h"

namespace {

using e1test::ValueOf;

// NaN cannot clash with a real bound such as 0 or -1. It never equals itself, so the test body has
// to ask std::isnan instead of comparing with ==.
constexpr double kUnset = NAN;  // bound not given

// One row of the table. A bound left at kUnset is never handed to the conditioner, so the row then
// checks the conditioner's own default for that side.
struct EvalCase {
  int op;
  double lower, upper;
  const char* value;
  bool holds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EvalCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const EvalCase& c, std::ostream* os) {
  *os << "op " << c.op << " [" << c.lower << ", " << c.upper << "] value \"" << c.value << '"';
}

// Bigger0, Between6, ...: the operator and the case's place in the table.
std::string EvalCaseName(const ::testing::TestParamInfo<EvalCase>& info) {
  static const char* const kOperators[] = {"Bigger", "Between", "Beside", "Smaller"};
  const int op = info.param.op;
  // The range check keeps codes such as -1 or 7 from indexing past the four names. The index makes
  // each name unique, which GoogleTest requires: the row with op -1 becomes NoOperator24.
  return std::string(op >= 0 && op < 4 ? kOperators[op] : "NoOperator") +
         std::to_string(info.index);
}

class CompareEvaluate : public ::testing::TestWithParam<EvalCase> {};

TEST_P(CompareEvaluate, HoldsAtAndAroundBounds) {
  const EvalCase& c = GetParam();
  CAwareSource source;
  CAware* pAware = source.CreateAwareness("Awareness.ApplicationAware");
  ASSERT_NE(pAware, nullptr);
  ASSERT_TRUE(pAware->SetValue(c.value, static_cast<int>(std::string(c.value).size())));
  CCompareConditioner cond('0');
  cond.SetOperator(c.op);
  // The setter is skipped, not called with NaN, because every ordered comparison with NaN is false
  // and the row would no longer test an absent bound.
  if (!std::isnan(c.lower)) cond.SetLowerBound(c.lower);
  if (!std::isnan(c.upper)) cond.SetUpperBound(c.upper);
  cond.SetSource(2, &source);
  // With false the value is only read and compared. The SimpleEvent test below shows that the true
  // form also posts what it read to the board.
  EXPECT_EQ(cond.Evaluate(false), c.holds)
      << "op " << c.op << " [" << c.lower << ", " << c.upper << "] value " << c.value;
}

// The rows pin down that bounds are inclusive for each operator: 10 and 20 hold for both BETWEEN
// and BESIDE 10..20. Text counts by its leading number, so "15 apples" is 15 and "abc" is 0, which
// passes BIGGER -1 but not BIGGER 100. With no bounds BESIDE fails for 123, as that is neither at
// or below -infinity nor at or above +infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareEvaluate,
    ::testing::Values(
        // "BIGGER" 100
        EvalCase{0, 100, kUnset, "100", true}, EvalCase{0, 100, kUnset, "99.9", false},
        EvalCase{0, 100, kUnset, "100.1", true}, EvalCase{0, 100, kUnset, "abc", false},
        EvalCase{0, -1, kUnset, "abc", true},  // not a number reads 0.0
        EvalCase{0, 100, 50, "120", true},     // upper bound not read
        // "BETWEEN" 10..20
        EvalCase{1, 10, 20, "10", true}, EvalCase{1, 10, 20, "20", true},
        EvalCase{1, 10, 20, "20.0001", false}, EvalCase{1, 10, 20, "9.99", false},
        EvalCase{1, 10, 20, "15 apples", true},
        // "BESIDE" 10..20
        EvalCase{2, 10, 20, "5", true}, EvalCase{2, 10, 20, "10", true},
        EvalCase{2, 10, 20, "15", false}, EvalCase{2, 10, 20, "20", true},
        EvalCase{2, 10, 20, "25", true},
        // "SMALLER" 50
        EvalCase{3, kUnset, 50, "50", true}, EvalCase{3, kUnset, 50, "50.5", false},
        EvalCase{3, 60, 50, "10", true},  // lower bound not read
        // Bounds not given: -infinity and +infinity.
        EvalCase{0, kUnset, kUnset, "-1e300", true}, EvalCase{3, kUnset, kUnset, "1e300", true},
        EvalCase{1, kUnset, kUnset, "123", true}, EvalCase{2, kUnset, kUnset, "123", false},
        // Codes outside 0..3 never hold.
        EvalCase{4, 0, 1000, "100", false}, EvalCase{-1, 0, 1000, "100", false},
        EvalCase{7, kUnset, kUnset, "100", false}),
    EvalCaseName);

// The steps build on each other: the same conditioner goes from no value to a value that holds and
// then to no source, so each false result has a single cause.
TEST(CompareConditioner, NeverHoldsWithoutOperatorSourceOrValue) {
  CAwareSource source;
  CAware* pAware = source.CreateAwareness("Awareness.ApplicationAware");
  CCompareConditioner cond('0');
  cond.SetSource(2, &source);
  cond.SetOperator(1);  // BETWEEN with default bounds: holds for every number
  EXPECT_FALSE(cond.Evaluate(true));  // no value yet
  ASSERT_TRUE(pAware->SetValue("1", 1));
  EXPECT_TRUE(cond.Evaluate(true));
  cond.SetSource(0, &source);  // only input 2 exists: no source now
  EXPECT_FALSE(cond.Evaluate(true));

  // Source and value are both present here, which leaves the missing SetOperator call as the only
  // reason for false.
  CCompareConditioner unset('1');
  unset.SetSource(2, &source);
  EXPECT_FALSE(unset.Evaluate(false));
}

TEST(CompareConditioner, NamedInputEvent) {
  CCompareConditioner cond('7');
  EXPECT_STREQ(cond.GetEventName(), "CompareConditionerEvent7");
  ASSERT_NE(cond.GetInputEvent(2), nullptr);
  // Only index 2 has an event; the other inputs must answer null, so a caller has to check before
  // waiting on them.
  EXPECT_EQ(cond.GetInputEvent(0), nullptr);
  EXPECT_EQ(cond.GetInputEvent(1), nullptr);
  // Opening the name reaches the conditioner's own event.
  HANDLE other = CreateEventA(nullptr, FALSE, FALSE, "CompareConditionerEvent7");
  ASSERT_NE(other, nullptr);
  SetEvent(other);
  // The zero timeout only polls: the signal set through the second handle must already be visible
  // on the conditioner's own handle.
  EXPECT_EQ(WaitForSingleObject(cond.GetInputEvent(2), 0), WAIT_OBJECT_0);
  CloseHandle(other);
}

TEST(SimpleEvent, GetValueReportsTruthAndPostsNothing) {
  CZephFormat board;
  g_pFormat = &board;
  CAwareSource source;
  source.SetName("bw");
  CAware* pAware = source.CreateAwareness("Awareness.ApplicationAware");
  // The item carries the same name as the source, "bw", which is how a posted value finds its
  // place on the board.
  board.Add(CZephFormat::FT_AWARENESS, "bw", "0.0");

  CSimpleEvent event;
  // The event owns the conditioner once SetConditioner has taken it, so the test keeps a plain
  // pointer and must not delete it.
  auto* pCond = new CCompareConditioner('0');
  pCond->SetOperator(0);
  pCond->SetLowerBound(100);
  event.SetSource(2, &source);
  event.SetConditioner(pCond);

  // The filler text makes sure that the "0" found below was written by GetValue and was not there
  // before.
  char buf[1025] = "untouched";
  int len = 0;
  ASSERT_TRUE(event.GetValue(buf, &len));
  EXPECT_STREQ(buf, "0");  // no value yet
  ASSERT_TRUE(pAware->SetValue("150", 3));
  ASSERT_TRUE(event.GetValue(buf, &len));
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(len, 1);
  ASSERT_TRUE(pAware->SetValue("50", 2));
  ASSERT_TRUE(event.GetValue(buf, &len));
  EXPECT_STREQ(buf, "0");

  // Only the action rebuilds the text: the board still shows "0.0".
  board.Add(CZephFormat::FT_ACTION, "ACTION", "a");
  EXPECT_NE(std::string(CZephFormat::GetValue()).find("bw: 0.0; "), std::string::npos)
      << CZephFormat::GetValue();
  // A recording evaluation posts what it read.
  EXPECT_FALSE(pCond->Evaluate(true));
  // The comparison with 50 failed, yet the value was posted. It shows only once another action
  // rebuilds the text, hence this second Add before the board is read.
  board.Add(CZephFormat::FT_ACTION, "ACTION", "a");
  EXPECT_NE(std::string(CZephFormat::GetValue()).find("bw: 50; "), std::string::npos)
      << CZephFormat::GetValue();
  // The board is a local object, so the global pointer must not keep its address after the test
  // returns.
  g_pFormat = nullptr;
}

// Whichever call comes second has to connect the source to the conditioner's input event, because
// only then are both ends known.
TEST(SimpleEvent, WiringInEitherOrder) {
  for (bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source first" : "conditioner first");
    CAwareSource source;
    CAware* pAware = source.CreateAwareness("Awareness.ApplicationAware");
    CSimpleEvent event;
    auto* pCond = new CCompareConditioner('0');
    if (sourceFirst) {
      event.SetSource(2, &source);
      event.SetConditioner(pCond);
    } else {
      event.SetConditioner(pCond);
      event.SetSource(2, &source);
    }
    // The source now sets the conditioner's input event.
    pAware->NotifyListeners();
    EXPECT_EQ(WaitForSingleObject(pCond->GetInputEvent(2), 0), WAIT_OBJECT_0);
    // The first wait consumed the signal, so a timeout here proves the input is an auto-reset
    // event that wakes its worker once per signal.
    EXPECT_EQ(WaitForSingleObject(pCond->GetInputEvent(2), 0), WAIT_TIMEOUT);
  }
}

TEST(SimpleEvent, WithoutSourceOrConditionerNeverCrashes) {
  HANDLE listener = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  {
    CSimpleEvent empty;  // no conditioner, no source
    empty.RegisterListener(listener);
    empty.Start();
    EXPECT_EQ(ValueOf(&empty), "0");
    empty.Stop();
  }
  {
    CSimpleEvent event;  // a conditioner but no source
    auto* pCond = new CCompareConditioner('0');
    pCond->SetOperator(1);
    event.SetConditioner(pCond);
    event.RegisterListener(listener);
    event.Start();
    EXPECT_EQ(ValueOf(&event), "0");
    SetEvent(pCond->GetInputEvent(2));  // a wake-up with nothing to read
    event.Stop();
  }
  // Both events are destroyed by now, so no worker can still fire. The listener is auto-reset and
  // nobody waited on it earlier, so a signal from either block would still be pending here.
  EXPECT_EQ(WaitForSingleObject(listener, 0), WAIT_TIMEOUT);
  CloseHandle(listener);
}

}  // namespace
