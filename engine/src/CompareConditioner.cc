/*
 * Turns each wake-up from one source into a yes or no and passes a yes on by setting the
 * listener's event. The source sets the input event, Run wakes, and Evaluate reads the value back,
 * swaps in a window statistic if one is configured, and tests it against the bounds. Evaluate with
 * record false gives the same kind of answer but posts nothing and adds nothing to the window.
 * CSimpleEvent joins source and conditioner in whichever order they are set.
 */
#include "CompareConditioner.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "Aware.h"
#include "Observer.h"
#include "RuleTiming.h"
#include "zeph/Numbers.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/clock.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

namespace {
// Never a comparison code, so a conditioner whose operator was never set
// never holds.
constexpr int32_t kNoType = -1;
}  // namespace

CCompareConditioner::CCompareConditioner(char id)
    : m_hEvent(nullptr),
      m_lowerBound(-std::numeric_limits<double>::infinity()),
      m_upperBound(std::numeric_limits<double>::infinity()),
      m_type(kNoType),
      m_pSource(nullptr),
      m_pSourceName(nullptr) {
  MakeEventName(m_eventName, "CompareConditionerEvent", id);
  // Auto-reset and initially unsignalled: each wait that succeeds consumes the signal, and the
  // worker sleeps until the first one comes.
  m_hEvent = CreateEventA(nullptr, FALSE, FALSE, m_eventName);
}

CCompareConditioner::~CCompareConditioner() {
  m_worker.Stop();
  // Run waits on m_hEvent and reads the source, so the handle may be closed and the pointers
  // cleared only once the worker has ended.
  m_worker.Await();
  CloseHandle(m_hEvent);
  m_hEvent = nullptr;
  m_pSource = nullptr;
  m_pSourceName = nullptr;
  m_hListener.store(nullptr);
}

void CCompareConditioner::SetOperator(int code) { m_type = code; }

void* CCompareConditioner::GetInputEvent(int which) { return which == 2 ? m_hEvent : nullptr; }

void CCompareConditioner::SetSource(int which, CEventSource* source) {
  m_pSource = which == 2 ? source : nullptr;
  // Resolved once here so that the worker's hot path needs no cast.
  CAwareSource* pAware = dynamic_cast<CAwareSource*>(m_pSource);
  // Evaluate skips the board for a source without a name. With any index but 2 the cast starts
  // from null, so the name is cleared together with the source.
  m_pSourceName = pAware != nullptr ? pAware->GetName() : nullptr;
}

void CCompareConditioner::SetLowerBound(double bound) { m_lowerBound = bound; }
void CCompareConditioner::SetUpperBound(double bound) { m_upperBound = bound; }

void CCompareConditioner::SetWindow(uint32_t windowMs, int statistic) {
  CMutexLock lock(&m_windowLock);
  m_window.Configure(windowMs, statistic);
  // Kept outside the lock so that Evaluate without a window never has to take it.
  m_windowed = m_window.IsOn();
}

void CCompareConditioner::Start() {
  // Refused while a worker runs, or one given up on still does: both would
  // take the same input signals.
  m_worker.Start(&CCompareConditioner::WorkerThread, this, m_hEvent);
}

bool CCompareConditioner::Evaluate(bool record) {
  char buffer[CAware::kMaxValue + 1];
  int length = 0;
  // No source, or a source with no value yet: nothing holds and nothing is
  // posted.
  if (m_pSource == nullptr || !m_pSource->GetValue(buffer, &length)) return false;

  if (record && m_pSourceName != nullptr) {
    CZephFormat* pFormat = g_pFormat;
    // The board gets the source's own text, even when a window makes the bounds test a statistic
    // instead.
    if (pFormat != nullptr) pFormat->Add(CZephFormat::FT_AWARENESS, m_pSourceName, buffer);
  }

  double x = zeph::ReadDecimal(buffer);
  if (m_windowed) {
    const int64_t nowUs = GetClockNs() / 1000;
    CValueWindow::SUMMARY summary;
    uint32_t windowMs = 0;
    int statistic = 0;
    bool summarized = false;
    {
      CMutexLock lock(&m_windowLock);
      // Only the recording call adds, so a value that an enclosing conditioner reads again is not
      // counted twice.
      if (record) m_window.Add(nowUs, x);
      summarized = m_window.Summarize(nowUs, &summary);
      windowMs = m_window.GetWindowMs();
      statistic = m_window.GetStatistic();
    }
    // Without a summary x stays the latest value, and the bounds test that.
    if (summarized) {
      if (record && Observed()) {
        ReportStatistic(m_rule, m_place, m_pSourceName,
                        CValueWindow::StatisticName(statistic).c_str(), windowMs, summary.value, x,
                        summary.count, summary.least, summary.most);
      }
      // Replaced only after the report above, which needs both the raw value and the statistic.
      x = summary.value;
    }
  }
  // With bounds 10 and 20, x = 15 passes every test but kBeside, while x = 20 passes all four
  // because the bounds are inclusive. A bound left at its infinity makes kBetween one-sided, and
  // for a finite x drops that side from kBeside.
  switch (m_type) {
    case kBigger:
      return x >= m_lowerBound;
    case kBetween:
      return m_lowerBound <= x && x <= m_upperBound;
    case kBeside:
      return x <= m_lowerBound || x >= m_upperBound;
    case kSmaller:
      return x <= m_upperBound;
    default:
      return false;
  }
}

void CCompareConditioner::ReportBounds(int rule, int place) const {
  // Kept as well as reported, because Evaluate passes both to ReportStatistic from the worker.
  m_rule = rule;
  m_place = place;
  ReportBound(rule, place, m_pSourceName, m_type, m_lowerBound, m_upperBound);
}

std::string CCompareConditioner::Reading() const {
  std::string text = m_pSourceName != nullptr ? m_pSourceName : "";
  char buffer[CAware::kMaxValue + 1];
  int length = 0;
  if (m_pSource == nullptr || !m_pSource->GetValue(buffer, &length)) return text + " = none";
  if (m_windowed) {
    // What the bounds tested: the statistic, not the value.
    CValueWindow::SUMMARY summary;
    bool summarized = false;
    uint32_t windowMs = 0;
    int statistic = 0;
    {
      CMutexLock lock(&m_windowLock);
      summarized = m_window.Summarize(GetClockNs() / 1000, &summary);
      windowMs = m_window.GetWindowMs();
      statistic = m_window.GetStatistic();
    }
    // Without a summary the text falls through to the latest value, the same fallback Evaluate
    // uses.
    if (summarized) {
      char number[32];
      // to_chars writes no terminator, so the returned end pointer limits the string. It writes
      // the shortest text that reads back as the same double, such as "40" for 40.0, which fits in
      // 32 bytes.
      const auto end = std::to_chars(number, number + sizeof number, summary.value).ptr;
      return text + " " + CValueWindow::StatisticName(statistic) + " over " +
             std::to_string(windowMs) + " ms = " + std::string(number, end);
    }
  }
  return text + " = " + buffer;
}

DWORD CCompareConditioner::WorkerThread(void* pThis) {
  static_cast<CCompareConditioner*>(pThis)->Run();
  return 0;
}

void CCompareConditioner::Run() {
  while (m_worker.IsRunning()) {
    DWORD r = WaitForSingleObject(m_hEvent, INFINITE);
    // m_hEvent is also the wake event given to m_worker, so a wake-up can mean a stop rather than
    // a new value.
    if (!m_worker.IsRunning()) break;
    // Without a usable input event the worker could only spin.
    if (r != WAIT_OBJECT_0) break;
    // A stop requested during the evaluation fires nothing more.
    const bool holds = Evaluate(true);
    // Told of both outcomes, since a failing node below the top has to make the rule look at its
    // top condition again.
    Evaluated(holds);
    if (holds && m_worker.IsRunning()) SetEvent(m_hListener.load());
  }
  // Reached from the loop's end and from both breaks, so m_worker learns of the exit whichever way
  // the loop was left.
  m_worker.Ended();
}

// --- CSimpleEvent ------------------------------------------------------------

CSimpleEvent::CSimpleEvent() : m_pSource(nullptr) {}

CSimpleEvent::~CSimpleEvent() { m_pSource = nullptr; }

void CSimpleEvent::Start() {
  if (m_pConditioner != nullptr) m_pConditioner->Start();
  if (m_pSource != nullptr) m_pSource->Start();
}

void CSimpleEvent::Stop() {
  if (m_pSource != nullptr) m_pSource->Stop();
  if (m_pConditioner != nullptr) m_pConditioner->Stop();
}

void CSimpleEvent::SetSource(int, CEventSource* source) {
  m_pSource = source;
  // Without a conditioner the source is only stored, and SetConditioner does the wiring later.
  if (m_pConditioner != nullptr && source != nullptr) {
    source->AddListener(m_pConditioner->GetInputEvent(2));
    m_pConditioner->SetSource(2, source);
  }
}

void CSimpleEvent::SetConditioner(CEventConditioner* conditioner) {
  // Takes ownership, so a different earlier conditioner is deleted. Passing the current one again
  // must not free it, as it is stored and used just below.
  if (m_pConditioner != nullptr && m_pConditioner != conditioner) delete m_pConditioner;
  m_pConditioner = conditioner;
  if (conditioner != nullptr && m_pSource != nullptr) {
    m_pSource->AddListener(conditioner->GetInputEvent(2));
    conditioner->SetSource(2, m_pSource);
  }
}

void CSimpleEvent::ReportBounds(int rule, int* next) {
  // The number is used up even when the conditioner is not a comparison, which keeps places in
  // step with Describe: *next = 3 gives place 3 here and "#3" there, and both leave 4.
  const int place = (*next)++;
  if (auto* compare = dynamic_cast<CCompareConditioner*>(m_pConditioner)) {
    compare->ReportBounds(rule, place);
  }
}

void CSimpleEvent::Describe(std::string* out, int* next) const {
  out->append("#").append(std::to_string((*next)++));
}

bool CSimpleEvent::FirstFailing(std::string* out) const {
  auto* compare = dynamic_cast<CCompareConditioner*>(m_pConditioner);
  if (compare == nullptr) return false;
  // Evaluates without recording, so asking for the failing comparison neither posts a value nor
  // changes the window. *out is written only when the test fails.
  if (compare->Evaluate(false)) return false;
  *out = compare->Reading();
  return true;
}
