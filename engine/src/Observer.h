// The engine's side of the event stream (zeph/EngineObserver.h): the one
// observer of the process and the reports the workers make to it.
//
// g_pObserver is set by the engine's Start (or Check) from the observer the
// host gave, and cleared by its Stop and destructor after every worker has
// ended; workers only load it. Each Report* is a single atomic load when no
// observer is set, and otherwise calls the observer on the calling worker,
// with no engine lock held (callers make sure of that).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zeph/EngineObserver.h"

extern std::atomic<CEngineObserver*> g_pObserver;

inline bool Observed() { return g_pObserver.load(std::memory_order_acquire) != nullptr; }

// An awareness published length bytes of data (not terminated).
void ReportValue(const char* source, const char* data, int length);
// An awareness tool's measurement behind source's value: text its figures,
// "name=value" pairs separated by blanks.
void ReportMeasurement(const char* source, const char* text);
// A comparison of rule `rule`: its source, operation code and bounds.
void ReportBound(int rule, int place, const char* source, int operation, double lower,
                 double upper);
// A windowed comparison of rule `rule` on `source`, at `place` in its
// condition (as its bound): its statistic's name and value over windowMs, the
// latest value, and the values it was taken over.
void ReportStatistic(int rule, int place, const char* source, const char* statistic,
                     uint32_t windowMs, double value, double latest, int count, double least,
                     double most);
void ReportRule(CEngineObserver::EVENTKIND kind, int rule, bool held = false,
                const char* text = nullptr, int holder = -1, const char* value = nullptr);
// EV_RULE: the rule's condition shape and its `for` and `hold`.
void ReportShape(int rule, const char* shape, uint32_t forMs, uint32_t holdMs);

// The labels of the engine's rules, by rule number: written by the engine's
// Start before any worker runs (and before the observer is published), read
// by the reports.
struct RULELABEL {
  std::string name;
  int line = 0;
};
void SetRuleLabels(std::vector<RULELABEL> labels);
