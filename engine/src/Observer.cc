#include "Observer.h"

#include <cstring>

#include "Aware.h"
#include "zeph/port/clock.h"

std::atomic<CEngineObserver*> g_pObserver{nullptr};

CEngineObserver::~CEngineObserver() = default;

uint64_t CEngineObserver::NowUs() {
  return static_cast<uint64_t>(GetClockNs()) / 1000u;
}

void ReportValue(const char* source, const char* data, int length) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  char text[CAware::kMaxValue + 1];
  if (length < 0) length = 0;
  if (length > CAware::kMaxValue) length = CAware::kMaxValue;
  if (length > 0) std::memcpy(text, data, static_cast<size_t>(length));
  text[length] = '\0';
  CEngineObserver::EVENT event{CEngineObserver::EV_VALUE, CEngineObserver::NowUs(), -1, -1, false,
                               source != nullptr ? source : "", text, 0.0, 0.0, 0, 0, 0.0, 0.0};
  observer->OnEvent(event);
}

void ReportRule(CEngineObserver::EVENTKIND kind, int rule, bool held, const char* text,
                int holder) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  CEngineObserver::EVENT event{kind,   CEngineObserver::NowUs(), rule, holder, held, nullptr,
                               text,   0.0,                      0.0, 0, 0, 0.0, 0.0};
  observer->OnEvent(event);
}

void ReportBound(int rule, const char* source, int operation, double lower, double upper) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr || source == nullptr) return;
  static const char* const kNames[] = {"BIGGER", "BETWEEN", "BESIDE", "SMALLER"};
  if (operation < 0 || operation > 3) return;  // never holds: puts no bound
  CEngineObserver::EVENT event{CEngineObserver::EV_BOUND, CEngineObserver::NowUs(), rule, -1, false,
                               source, kNames[operation], lower, upper, 0, 0, 0.0, 0.0};
  observer->OnEvent(event);
}

void ReportStatistic(int rule, const char* source, const char* statistic, uint32_t windowMs,
                     double value, double latest, int count, double least, double most) {
  CEngineObserver* observer = g_pObserver.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  CEngineObserver::EVENT event{CEngineObserver::EV_STATISTIC,
                               CEngineObserver::NowUs(),
                               rule,
                               -1,
                               false,
                               source != nullptr ? source : "",
                               statistic,
                               value,
                               latest,
                               windowMs,
                               count,
                               least,
                               most};
  observer->OnEvent(event);
}
