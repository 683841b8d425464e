// The boolean conditioner's evaluation and wiring, without workers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Aware.h"
#include "BooleanConditioner.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "aware_test_util.h"
#include "zeph/port/sync.h"

namespace {

using e1test::ValueOf;

// A source holding a fixed text (null: no value at all).
struct SideSource {
  // Must stay declared before aware, whose initializer calls through it. Moving a SideSource moves
  // only the unique_ptr and not the CAwareSource, so aware stays valid when Side returns.
  std::unique_ptr<CAwareSource> source = std::make_unique<CAwareSource>();
  CAware* aware = source->CreateAwareness("Awareness.ApplicationAware");
  CAwareSource* get() { return source.get(); }
};
SideSource Side(const char* text) {
  SideSource side;
  // With null no store happens, so the side has no value at all, which differs from holding "0".
  if (text != nullptr) side.aware->SetValue(text, static_cast<int>(std::string(text).size()));
  return side;
}

// Operator 4 is AND and 5 is OR; other codes never hold, even with both sides "1". A side counts
// as true when its number is above zero, so 2 AND 7 holds while 1 AND -1 does not. A side without
// a value counts as false.
TEST(BooleanEvaluate, Table) {
  struct Case {
    int op;
    const char* left;  // null: no value
    const char* right;
    bool holds;
  } cases[] = {
      {4, "1", "1", true},  {4, "1", "0", false},   {4, "0", "1", false},
      {4, "1", nullptr, false}, {4, "2", "7", true}, {4, "1", "-1", false},
      {5, "0", "1", true},  {5, "1", "0", true},    {5, "0", "0", false},
      {5, nullptr, nullptr, false}, {5, "abc", "1", true},
      {3, "1", "1", false}, {6, "1", "1", false},  {-1, "1", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " " << (c.left ? c.left : "none") << " "
                                    << (c.right ? c.right : "none"));
    // Declared before cond and so destroyed after it, because cond reads the sides through plain
    // pointers.
    auto left = Side(c.left);
    auto right = Side(c.right);
    CBooleanConditioner cond('0');
    cond.SetOperator(c.op);
    cond.SetSource(0, left.get());
    cond.SetSource(1, right.get());
    EXPECT_EQ(cond.Evaluate(false), c.holds);
  }
}

TEST(BooleanEvaluate, NeverSetOperatorAndMissingSides) {
  auto yes = Side("1");
  // Both sides are true, so only the operator that was never set can make this false.
  CBooleanConditioner unset('0');
  unset.SetSource(0, yes.get());
  unset.SetSource(1, yes.get());
  EXPECT_FALSE(unset.Evaluate(false));

  // Another id than the conditioner above, which is still alive: the id is part of the input event
  // names, and equal names would share events.
  CBooleanConditioner orOneSide('1');
  orOneSide.SetOperator(5);
  orOneSide.SetSource(0, yes.get());
  EXPECT_FALSE(orOneSide.Evaluate(false));  // a boolean missing a side never holds
  orOneSide.SetSource(1, yes.get());
  EXPECT_TRUE(orOneSide.Evaluate(false));
  orOneSide.SetSource(2, yes.get());  // any other index clears both sides
  EXPECT_FALSE(orOneSide.Evaluate(false));
}

TEST(BooleanConditioner, NamedInputEvents) {
  CBooleanConditioner cond('2');
  EXPECT_STREQ(cond.GetLeftEventName(), "LBooleanConditionerEvent2");
  EXPECT_STREQ(cond.GetRightEventName(), "RBooleanConditionerEvent2");
  ASSERT_NE(cond.GetInputEvent(0), nullptr);
  ASSERT_NE(cond.GetInputEvent(1), nullptr);
  EXPECT_NE(cond.GetInputEvent(0), cond.GetInputEvent(1));
  EXPECT_EQ(cond.GetInputEvent(2), nullptr);
  // Creating an event under an existing name opens that same event, so setting it through this
  // handle satisfies a wait on the conditioner's own. The left input staying unset shows that the
  // two names are not mixed up.
  HANDLE right = CreateEventA(nullptr, FALSE, FALSE, "RBooleanConditionerEvent2");
  SetEvent(right);
  EXPECT_EQ(WaitForSingleObject(cond.GetInputEvent(1), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(cond.GetInputEvent(0), 0), WAIT_TIMEOUT);
  CloseHandle(right);
}

// Wiring must work in either order, whether the conditioner arrives before the sub-events or after
// them.
TEST(CompositionalEvent, WiresSubEventsToTheInputsAndReportsTruth) {
  for (bool conditionerFirst : {false, true}) {
    SCOPED_TRACE(conditionerFirst ? "conditioner first" : "sub-events first");
    auto a = Side("150");
    auto b = Side("50");
    CCompositionalEvent event;
    CCompareConditioner* conds[2];
    CSimpleEvent* subs[2];
    CAwareSource* sources[2] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
      subs[i] = new CSimpleEvent;
      conds[i] = new CCompareConditioner(static_cast<char>('0' + i));
      conds[i]->SetOperator(0);
      conds[i]->SetLowerBound(100);
      // A simple event takes its source at index 2, while the compositional event takes its
      // sub-events at 0 and 1.
      subs[i]->SetSource(2, sources[i]);
      subs[i]->SetConditioner(conds[i]);
    }
    auto* pCond = new CBooleanConditioner('2');
    pCond->SetOperator(4);
    if (conditionerFirst) event.SetConditioner(pCond);
    event.SetSource(0, subs[0]);
    event.SetSource(1, subs[1]);
    // Had this replaced the right side, the AND would compare 150 twice and read "1" below instead
    // of "0".
    event.SetSource(7, subs[0]);  // nothing at all
    if (!conditionerFirst) event.SetConditioner(pCond);

    ASSERT_EQ(ValueOf(&event), "0");  // 150 >= 100 AND 50 >= 100
    // Stored without notifying anyone, and nothing has been started. The next read still gives
    // "1", so the truth is worked out from the sources on each read.
    b.aware->SetValue("120", 3);
    ASSERT_EQ(ValueOf(&event), "1");

    // The left comparison fires into the boolean's left input only.
    conds[0]->Start();
    // Wakes the left comparison's worker, which finds 150 within its bound and sets its listener.
    // That takes another thread, hence the wait of up to 2000 ms. The boolean itself is not
    // started, so no worker of its own can consume the auto-reset input first.
    a.aware->NotifyListeners();
    EXPECT_EQ(WaitForSingleObject(pCond->GetInputEvent(0), 2000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pCond->GetInputEvent(1), 0), WAIT_TIMEOUT);
    conds[0]->Stop();
  }
}

TEST(CompositionalEvent, WithoutConditionerOrSubEventsNeverCrashes) {
  CCompositionalEvent empty;
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  empty.RegisterListener(h);
  empty.Start();
  EXPECT_EQ(ValueOf(&empty), "0");
  empty.Stop();

  CCompositionalEvent oneSided;
  oneSided.SetConditioner(new CBooleanConditioner('0'));
  // Only the right side is given, and that sub-event has neither source nor conditioner, so Start,
  // GetValue and Stop must all cope with both gaps.
  oneSided.SetSource(1, new CSimpleEvent);
  oneSided.Start();
  EXPECT_EQ(ValueOf(&oneSided), "0");
  oneSided.Stop();
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

}  // namespace
