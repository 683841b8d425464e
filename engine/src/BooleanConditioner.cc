/*
 * Joins two sub-events into one event by AND or OR. Each side sets its own input signal; the
 * conditioner's worker wakes on either, takes the signalled side as true, reads the other side's
 * present value and sets its listener when the operator holds. The compositional event owns both
 * sides and the conditioner and connects them in whichever order they are supplied. The
 * conditioner only borrows the sides, so its worker must have ended before they are freed.
 */
#include "BooleanConditioner.h"

#include <cstdlib>

#include "Aware.h"
#include "Observer.h"
#include "RuleTiming.h"
#include "zeph/Numbers.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

namespace {
// Never "AND" or "OR", so a conditioner whose operator was never set never
// fires.
constexpr int32_t kNoOperator = -1;

// The truth of a side as it is now: "1"/"0" from a sub-event's GetValue.
bool ReadTruth(CEventSource* side) {
  if (side == nullptr) return false;
  // Room for the longest value an awareness accepts, 1024 bytes, and its terminator.
  char buffer[CAware::kMaxValue + 1];
  int length = 0;
  return side->GetValue(buffer, &length) && zeph::ReadLeadingInteger(buffer) > 0;
}
}  // namespace

CBooleanConditioner::CBooleanConditioner(char id)
    : m_hLeftEvent(nullptr),
      m_hRightEvent(nullptr),
      m_operator(kNoOperator),
      m_pLeft(nullptr),
      m_pRight(nullptr) {
  MakeEventName(m_leftEventName, "LBooleanConditionerEvent", id);
  MakeEventName(m_rightEventName, "RBooleanConditionerEvent", id);
  // Auto-reset: one wake consumes the signal, and several sets before that wake count as one. A
  // name already in use opens the existing event, so conditioners alive together need different
  // ids.
  m_hLeftEvent = CreateEventA(nullptr, FALSE, FALSE, m_leftEventName);
  m_hRightEvent = CreateEventA(nullptr, FALSE, FALSE, m_rightEventName);
}

CBooleanConditioner::~CBooleanConditioner() {
  // Stop may give up on a blocked worker; Await then waits without limit, so the handles and this
  // object outlast the thread.
  m_worker.Stop();
  m_worker.Await();
  CloseHandle(m_hLeftEvent);
  CloseHandle(m_hRightEvent);
  m_hLeftEvent = m_hRightEvent = nullptr;
  m_pLeft = m_pRight = nullptr;
  m_hListener.store(nullptr);
}

void CBooleanConditioner::SetOperator(int code) { m_operator = code; }

void* CBooleanConditioner::GetInputEvent(int which) {
  if (which == 0) return m_hLeftEvent;
  if (which == 1) return m_hRightEvent;
  return nullptr;
}

void CBooleanConditioner::SetSource(int which, CEventSource* source) {
  if (which == 0) {
    m_pLeft = source;
  } else if (which == 1) {
    m_pRight = source;
  } else {
    // Any other index clears both sides, after which nothing fires.
    m_pLeft = m_pRight = nullptr;
  }
}

void CBooleanConditioner::Start() {
  // Refused while a worker runs, or one given up on still does: both would
  // take the same input signals.
  m_worker.Start(&CBooleanConditioner::WorkerThread, this, m_hLeftEvent);
}

// Reads both sides as they are now, whereas Run takes the signalled side as true without reading
// it.
bool CBooleanConditioner::Evaluate(bool) {
  if (m_pLeft == nullptr || m_pRight == nullptr) return false;
  bool left = ReadTruth(m_pLeft);
  switch (m_operator) {
    case kAnd:
      return left && ReadTruth(m_pRight);
    case kOr:
      return left || ReadTruth(m_pRight);
    default:
      return false;
  }
}

DWORD CBooleanConditioner::WorkerThread(void* pThis) {
  static_cast<CBooleanConditioner*>(pThis)->Run();
  return 0;
}

void CBooleanConditioner::Run() {
  // Measured on the engine's clock: comparing wall-clock hour, minute and
  // second misjudges wake-ups across a second boundary or a clock change.
  const uint64_t startMs = GetClockMs();
  const HANDLE inputs[2] = {m_hLeftEvent, m_hRightEvent};
  bool left = false;
  bool right = false;
  while (m_worker.IsRunning()) {
    DWORD r = WaitForMultipleObjects(2, inputs, FALSE, INFINITE);
    // The stop protocol wakes the worker through the left input, so this check must come before
    // that wake is taken for a firing of the left side.
    if (!m_worker.IsRunning()) break;
    if (r != WAIT_OBJECT_0 && r != WAIT_OBJECT_0 + 1) break;  // no usable inputs
    // The wait has already consumed the signal, so a firing this early is dropped, not postponed.
    if (GetClockMs() - startMs < kEarlyTriggerMs) continue;
    // A boolean missing a side never fires.
    if (m_pLeft == nullptr || m_pRight == nullptr) continue;
    // With AND, a left signal while the right value is "0" does not fire; a later right signal
    // does if the left then reads "1". When both are set, the left is served first and the right
    // stays set for the next pass.
    if (r == WAIT_OBJECT_0) {
      left = true;
      right = ReadTruth(m_pRight);
    } else {
      right = true;
      left = ReadTruth(m_pLeft);
    }
    bool fire = (m_operator == kAnd && left && right) || (m_operator == kOr && (left || right));
    Evaluated(fire);
    if (fire && m_worker.IsRunning()) SetEvent(m_hListener.load());
  }
  m_worker.Ended();
}

// --- CCompositionalEvent -----------------------------------------------------

CCompositionalEvent::CCompositionalEvent() : m_pLeft(nullptr), m_pRight(nullptr) {}

CCompositionalEvent::~CCompositionalEvent() {
  // The boolean worker reads both sub-events: it must end before they go.
  delete m_pConditioner;
  m_pConditioner = nullptr;
  delete m_pLeft;
  delete m_pRight;
  m_pLeft = m_pRight = nullptr;
}

// The conditioner starts before the sides that signal it, and Stop ends it after them.
void CCompositionalEvent::Start() {
  if (m_pConditioner != nullptr) m_pConditioner->Start();
  if (m_pLeft != nullptr) m_pLeft->Start();
  if (m_pRight != nullptr) m_pRight->Start();
}

void CCompositionalEvent::Stop() {
  if (m_pLeft != nullptr) m_pLeft->Stop();
  if (m_pRight != nullptr) m_pRight->Stop();
  if (m_pConditioner != nullptr) m_pConditioner->Stop();
}

void CCompositionalEvent::AwaitWorkers() {
  for (CEventSource* side : {m_pLeft, m_pRight}) {
    if (auto* event = dynamic_cast<CAwareEvent*>(side)) event->AwaitWorkers();
  }
  CAwareEvent::AwaitWorkers();
}

// Takes ownership of sub and frees a different side it replaces. The conditioner keeps the old
// pointer until it is rewired below, so its worker must not be running.
void CCompositionalEvent::SetSource(int which, CEventSource* sub) {
  CEventSource** slot = which == 0 ? &m_pLeft : which == 1 ? &m_pRight : nullptr;
  if (slot == nullptr) return;
  if (*slot != nullptr && *slot != sub) delete *slot;
  *slot = sub;
  if (m_pConditioner != nullptr) {
    if (sub != nullptr) sub->AddListener(m_pConditioner->GetInputEvent(which));
    m_pConditioner->SetSource(which, sub);
  }
}

void CCompositionalEvent::SetConditioner(CEventConditioner* conditioner) {
  if (m_pConditioner != nullptr && m_pConditioner != conditioner) delete m_pConditioner;
  m_pConditioner = conditioner;
  if (conditioner == nullptr) return;
  // Connects sides that were set before the conditioner; SetSource connects those set later.
  if (m_pLeft != nullptr) {
    m_pLeft->AddListener(conditioner->GetInputEvent(0));
    conditioner->SetSource(0, m_pLeft);
  }
  if (m_pRight != nullptr) {
    m_pRight->AddListener(conditioner->GetInputEvent(1));
    conditioner->SetSource(1, m_pRight);
  }
}

// The counter runs through the whole left subtree before the right, the same order as Describe.
void CCompositionalEvent::ReportBounds(int rule, int* next) {
  for (CEventSource* side : {m_pLeft, m_pRight}) {
    if (auto* event = dynamic_cast<CAwareEvent*>(side)) event->ReportBounds(rule, next);
  }
}

void CCompositionalEvent::SetTreeTiming(CRuleTiming* timing) {
  CAwareEvent::SetTreeTiming(timing);
  for (CEventSource* side : {m_pLeft, m_pRight}) {
    if (auto* event = dynamic_cast<CAwareEvent*>(side)) event->SetTreeTiming(timing);
  }
}

// Writes the tree in prefix form, such as "AND(x,OR(y,NONE))", where NONE stands for a missing
// side.
void CCompositionalEvent::Describe(std::string* out, int* next) const {
  auto* boolean = dynamic_cast<const CBooleanConditioner*>(m_pConditioner);
  const int op = boolean != nullptr ? boolean->GetOperator() : -1;
  out->append(op == CBooleanConditioner::kAnd  ? "AND("
              : op == CBooleanConditioner::kOr ? "OR("
                                               : "NONE(");
  bool first = true;
  for (CEventSource* side : {m_pLeft, m_pRight}) {
    if (!first) out->append(",");
    first = false;
    if (auto* event = dynamic_cast<CAwareEvent*>(side)) {
      event->Describe(out, next);
    } else {
      out->append("NONE");
    }
  }
  out->append(")");
}

// Searches depth first, left before right, so an OR with both sides false reports from the left
// one. The fallback text is reached when no side reports a failure, for example when both hold but
// no operator was set.
bool CCompositionalEvent::FirstFailing(std::string* out) const {
  if (m_pConditioner == nullptr || m_pConditioner->Evaluate(false)) return false;
  for (CEventSource* side : {m_pLeft, m_pRight}) {
    if (auto* event = dynamic_cast<CAwareEvent*>(side)) {
      if (event->FirstFailing(out)) return true;
    }
  }
  *out = "no operator";
  return true;
}
