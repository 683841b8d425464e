/*
 * Turns condition results into firing decisions by comparing stored microsecond times with the
 * current one. Evaluated and Recheck set or clear the start of the holding run, an atomic that the
 * action thread reads; there WaitMs turns the earliest pending deadline into a sleep and
 * ShouldFire judges each wake. Arm clears these times and supplies the top event, so it must come
 * before the first evaluation. The ruleholds functions keep one hold and one pending firing per
 * process, and compare identities only as pointers.
 */
#include "RuleTiming.h"

#include "EventSource.h"
#include "Observer.h"
#include "zeph/MetaObject.h"

bool CRuleTiming::ParseMs(std::string_view text, uint32_t* ms) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps a long text from overflowing the sum. Leading zeros pass, so
    // "0050" gives 50.
    if (value > kMaxMs) return false;
  }
  *ms = static_cast<uint32_t>(value);
  return true;
}

bool CRuleTiming::ReadAttribute(std::string_view name, std::string_view value,
                                uint32_t* forMs, uint32_t* holdMs) {
  uint32_t* out = name == "for" ? forMs : name == "hold" ? holdMs : nullptr;
  if (out == nullptr) return true;
  // ParseMs writes nothing when it fails, so the output has to be zeroed separately.
  if (ParseMs(value, out)) return true;
  *out = 0;
  return false;
}

void CRuleTiming::Configure(uint32_t forMs, uint32_t holdMs) {
  m_forMs = forMs;
  m_holdMs = holdMs;
}

void CRuleTiming::Arm(int rule, CAwareEvent* topEvent) {
  m_rule = rule;
  m_pTopEvent = topEvent;
  m_holdingSinceUs.store(-1);
  m_forDeadlineUs = 0;
  m_retryAtUs = 0;
  m_holdEndUs = 0;
}

void CRuleTiming::Evaluated(bool holds) {
  ReportRule(CEngineObserver::EV_EVALUATION, m_rule, holds);
  if (m_forMs == 0) return;
  if (!holds) {
    // The exchange claims the run: ShouldFire may be ending the same one on the action thread, and
    // only the caller that gets the old start reports the cancel.
    if (m_holdingSinceUs.exchange(-1) >= 0) Cancelled();
    return;
  }
  int64_t none = -1;
  // Succeeds only from -1, so later holding evaluations keep the first start and do not prolong
  // the wait.
  if (m_holdingSinceUs.compare_exchange_strong(
          none, static_cast<int64_t>(CEngineObserver::NowUs()))) {
    ReportRule(CEngineObserver::EV_WAIT, m_rule, true, "start");
  }
}

void CRuleTiming::Recheck() {
  // Without a wait to cancel and nobody watching, the answer changes nothing.
  if (m_forMs == 0 && !Observed()) return;
  const bool holds = ConditionHoldsNow();
  ReportRule(CEngineObserver::EV_EVALUATION, m_rule, holds);
  if (m_forMs == 0 || holds) return;
  if (m_holdingSinceUs.exchange(-1) >= 0) Cancelled();
}

void CRuleTiming::Cancelled() {
  std::string failing;
  if (m_pTopEvent == nullptr || !m_pTopEvent->FirstFailing(&failing)) failing.clear();
  ReportRule(CEngineObserver::EV_WAIT, m_rule, false, "cancel", -1,
             failing.empty() ? nullptr : failing.c_str());
}

void CRuleTiming::HoldStarted(uint64_t untilUs) {
  m_holdEndUs = untilUs;
  ReportRule(CEngineObserver::EV_HOLD, m_rule, true, "start");
}

void CRuleTiming::HoldEnded(uint64_t nowUs) {
  if (m_holdEndUs == 0 || nowUs < m_holdEndUs) return;
  m_holdEndUs = 0;
  ReportRule(CEngineObserver::EV_HOLD, m_rule, false, "end");
}

DWORD CRuleTiming::WaitMs(uint64_t nowUs) const {
  uint64_t due = 0;
  for (uint64_t t : {m_forDeadlineUs, m_retryAtUs, m_holdEndUs}) {
    if (t != 0 && (due == 0 || t < due)) due = t;
  }
  if (due == 0) return INFINITE;
  // Returning here also keeps the unsigned subtraction below from wrapping.
  if (due <= nowUs) return 0;
  // With 1500 us left this gives 2 ms; rounding down would wake 500 us before the deadline.
  return static_cast<DWORD>((due - nowUs + 999) / 1000);  // never early
}

bool CRuleTiming::ShouldFire(bool signalled, uint64_t nowUs) {
  if (m_forMs == 0) return signalled;
  const int64_t since = m_holdingSinceUs.load();
  if (since < 0) {
    m_forDeadlineUs = 0;  // cancelled by a failing evaluation
    return false;
  }
  // With a `for` of 200 and a start at 1000000, due is 1200000. A wake at 1100000 stores that
  // deadline, from which WaitMs computes the next sleep.
  const uint64_t due = static_cast<uint64_t>(since) + uint64_t{m_forMs} * 1000u;
  if (nowUs < due) {
    m_forDeadlineUs = due;
    return false;
  }
  // A nonzero deadline means this wake completes the wait. Without that distinction, a timeout for
  // a hold's end or a retry would fire the rule again.
  const bool waited = m_forDeadlineUs != 0;
  m_forDeadlineUs = 0;
  // A holding value after the wait fires as any value does; the end of the
  // wait itself fires only if the condition still holds.
  if (signalled) {
    if (waited) ReportRule(CEngineObserver::EV_WAIT, m_rule, true, "complete");
    return true;
  }
  if (!waited) return false;
  if (ConditionHoldsNow()) {
    ReportRule(CEngineObserver::EV_WAIT, m_rule, true, "complete");
    return true;
  }
  // The sources changed without a failing evaluation having ended the run. Clearing it makes the
  // next holding evaluation start a full wait.
  if (m_holdingSinceUs.exchange(-1) >= 0) Cancelled();
  return false;
}

bool CRuleTiming::HeldForItsWait(uint64_t nowUs) const {
  if (m_forMs == 0) return true;
  const int64_t since = m_holdingSinceUs.load();
  return since >= 0 && nowUs >= static_cast<uint64_t>(since) + uint64_t{m_forMs} * 1000u;
}

bool CRuleTiming::ConditionHoldsNow() const {
  if (m_pTopEvent == nullptr) return false;
  char value[2] = {};
  int length = 0;
  return m_pTopEvent->GetValue(value, &length) && value[0] == '1';
}

namespace ruleholds {
namespace {
std::atomic<bool> g_inUse{false};
// Guarded by CAwareMetaObject::m_dataLock.
const void* g_holder ZEPH_GUARDED_BY(CAwareMetaObject::m_dataLock) = nullptr;
int g_holderRule ZEPH_GUARDED_BY(CAwareMetaObject::m_dataLock) = -1;
uint64_t g_untilUs ZEPH_GUARDED_BY(CAwareMetaObject::m_dataLock) = 0;
const void* g_pending ZEPH_GUARDED_BY(CAwareMetaObject::m_dataLock) = nullptr;
}  // namespace

void SetHoldsInUse(bool inUse) {
  CSingleLock lock(&CAwareMetaObject::m_dataLock, TRUE);
  g_inUse.store(inUse);
  g_holder = g_pending = nullptr;
  g_holderRule = -1;
  g_untilUs = 0;
}

bool HoldsInUse() { return g_inUse.load(std::memory_order_acquire); }

bool Defer(const void* identity, uint64_t nowUs, uint64_t* untilUs, int* holderRule) {
  // The holder may replace its own chain, and a hold no longer defers at the exact microsecond it
  // ends.
  if (g_holder == nullptr || g_holder == identity || nowUs >= g_untilUs) return false;
  // Overwriting is what supersedes an earlier firing: its own TakePending then finds another
  // identity and returns false.
  g_pending = identity;
  *untilUs = g_untilUs;
  *holderRule = g_holderRule;
  return true;
}

void Installed(const void* identity, int rule, uint32_t holdMs, uint64_t nowUs) {
  // Only the holder is cleared; a pending firing stays claimable.
  if (holdMs == 0) {
    g_holder = nullptr;
    return;
  }
  g_holder = identity;
  g_holderRule = rule;
  g_untilUs = nowUs + uint64_t{holdMs} * 1000u;
}

bool TakePending(const void* identity) {
  if (g_pending != identity) return false;
  g_pending = nullptr;
  return true;
}
}  // namespace ruleholds
