/*
 * Turns what the engine does into EVENT records and hands each to the one registered observer, on
 * the thread that reports it. Each report function loads the observer once and returns early when
 * there is none, so an unobserved engine builds no events. Rule events take their name and line
 * from a label table set beforehand. Text is passed by pointer, so an observer that wants to keep
 * it must copy it during OnEvent.
 */
#include "Observer.h"

#include <cstring>

#include "Aware.h"
#include "zeph/port/clock.h"

// Loaded into a local once per report, so the pointer tested for null is the one called even if
// another thread changes it meanwhile. The observer must outlive a call already under way.
std::atomic<CEngineObserver*> g_pObserver{nullptr};

namespace {
// Indexed by rule number and not locked. Events point into these strings, so the table must not be
// replaced while a report is running.
std::vector<RULELABEL> g_labels;

const RULELABEL* Label(int rule) {
  if (rule < 0 || static_cast<size_t>(rule) >= g_labels.size()) return nullptr;
  return &g_labels[static_cast<size_t>(rule)];
}

CEngineObserver::EVENT RuleEvent(CEngineObserver::EVENTKIND kind, int rule) {
  CEngineObserver::EVENT event{kind,    CEngineObserver::NowUs(), rule,    -1,  false,
                               nullptr, nullptr,                  0.0,     0.0, nullptr,
                               0,       nullptr,                  0,       0,   0.0,
                               0.0};
  if (const RULELABEL* label = Label(rule)) {
    event.name = label->name.c_str();
    event.line = label->line;
  }
  return event;
}
}  // namespace

CEngineObserver::~CEngineObserver() = default;

uint64_t CEngineObserver::NowUs() {
  // Nanoseconds are cut, not rounded, to microseconds: 1999 becomes 1.
  return static_cast<uint64_t>(GetClockNs()) / 1000u;
}

void SetRuleLabels(std::vector<RULELABEL> labels) { g_labels = std::move(labels); }

// The data comes with a length and need not be terminated, so it is copied and closed with a null
// character. A negative length counts as 0 and one above kMaxValue is cut.
void ReportValue(const char* source, const char* data, int length) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  char text[CAware::kMaxValue + 1];
  if (length < 0) length = 0;
  if (length > CAware::kMaxValue) length = CAware::kMaxValue;
  // With length 0 the data pointer is not read, so it may be null then.
  if (length > 0) std::memcpy(text, data, static_cast<size_t>(length));
  text[length] = '\0';
  CEngineObserver::EVENT event{CEngineObserver::EV_VALUE,
                               CEngineObserver::NowUs(),
                               -1,
                               -1,
                               false,
                               source != nullptr ? source : "",
                               text,
                               0.0,
                               0.0,
                               nullptr,
                               0,
                               nullptr,
                               0,
                               0,
                               0.0,
                               0.0};
  observer->OnEvent(event);
}

void ReportMeasurement(const char* source, const char* text) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  // A measurement belongs to no rule, hence -1.
  CEngineObserver::EVENT event = RuleEvent(CEngineObserver::EV_MEASUREMENT, -1);
  event.source = source != nullptr ? source : "";
  event.text = text;
  observer->OnEvent(event);
}

void ReportRule(CEngineObserver::EVENTKIND kind, int rule, bool held, const char* text,
                int holder, const char* value) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  CEngineObserver::EVENT event = RuleEvent(kind, rule);
  event.holder = holder;
  event.held = held;
  event.text = text;
  event.value = value;
  observer->OnEvent(event);
}

void ReportShape(int rule, const char* shape, uint32_t forMs, uint32_t holdMs) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  CEngineObserver::EVENT event = RuleEvent(CEngineObserver::EV_RULE, rule);
  event.text = shape;
  // This kind of event reuses the two bound fields for its times in milliseconds: lower holds
  // forMs, upper holds holdMs.
  event.lower = forMs;
  event.upper = holdMs;
  observer->OnEvent(event);
}

void ReportBound(int rule, int place, const char* source, int operation, double lower,
                 double upper) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr || source == nullptr) return;
  // The order is the numbering of the operations: 0 is BIGGER, 3 is SMALLER. A new operation needs
  // its name here and a wider range check below, which guards the index.
  static const char* const kNames[] = {"BIGGER", "BETWEEN", "BESIDE", "SMALLER"};
  if (operation < 0 || operation > 3) return;  // never holds: puts no bound
  CEngineObserver::EVENT event = RuleEvent(CEngineObserver::EV_BOUND, rule);
  event.holder = place;
  event.source = source;
  event.text = kNames[operation];
  event.lower = lower;
  event.upper = upper;
  observer->OnEvent(event);
}

void ReportStatistic(int rule, int place, const char* source, const char* statistic,
                     uint32_t windowMs, double value, double latest, int count, double least,
                     double most) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  CEngineObserver::EVENT event = RuleEvent(CEngineObserver::EV_STATISTIC, rule);
  event.holder = place;
  event.source = source != nullptr ? source : "";
  event.text = statistic;
  // Here lower and upper are no limits: they carry the statistic's value and the latest value.
  event.lower = value;
  event.upper = latest;
  event.windowMs = windowMs;
  event.count = count;
  event.least = least;
  event.most = most;
  observer->OnEvent(event);
}
