// The engine's event stream: what a host may watch of a running engine.
//
// A host derives from CEngineObserver and gives one to the engine with
// CZephEngine::SetObserver before Start (or Check). The engine then calls
// OnEvent for
//   EV_VALUE       each value an awareness source publishes (source, text);
//   EV_EVALUATION  each evaluation of a rule's top condition (rule, held):
//                  one for each value a comparison of the rule tests, also
//                  when a comparison below a boolean fails (the top
//                  condition is then evaluated on the current values);
//   EV_FIRING      each firing of a rule: its actuator acts on it (rule);
//   EV_CHAIN       each chain installed in the pipeline (rule, text: the
//                  chain as the board shows it, "a-->b");
//   EV_DEFERRED    a firing that another rule's hold defers (rule; holder:
//                  the rule whose chain holds);
//   EV_OUTCOME     the end of a deferral (rule, held true when the deferred
//                  chain was installed; text "installed", "dropped" when the
//                  rule's condition no longer held, or "superseded" when a
//                  later firing of another rule took its place);
//   EV_BOUND       once per comparison of each rule, at Start, on the thread
//                  that calls Start: the bounds it puts on a source (rule,
//                  source, text the operation "BIGGER", "BETWEEN", "BESIDE" or
//                  "SMALLER", lower and upper; an unset bound is infinite;
//                  holder: the comparison's place in the rule's condition);
//   EV_RULE        once per rule at Start, before its bounds: text its
//                  condition's shape, "AND(#0,OR(#1,#2))" (#k the comparison
//                  at place k, "NONE" for an operator never set), lower its
//                  `for` and upper its `hold`, in milliseconds;
//   EV_WAIT        a `for` wait: text "start" (a holding evaluation began
//                  it), "cancel" (value: the comparison that failed, as
//                  "source = value", over a window "source mean over 1000
//                  ms = value" with the statistic it tested) or "complete"
//                  (the rule fires);
//   EV_HOLD        a `hold` window: text "start" when the rule's chain is
//                  installed, "end" when another rule may replace it;
//   EV_STATISTIC   each evaluation of a comparison over a window, by its
//                  worker (rule, source, holder the comparison's place as
//                  in its EV_BOUND, text the statistic "mean", "min",
//                  "max" or "p1".."p99", lower its value, upper the latest
//                  value, windowMs, and the values it was taken over: count,
//                  least, most);
//   EV_MEASUREMENT each new measurement of an awareness tool that has
//                  figures (CAwareFigures of zeph/AwareTool.h; LINK's loss,
//                  delay and arrived rate), just after the value it came
//                  with (rule -1, source, text its figures as "name=value"
//                  pairs separated by blanks, "lossRatio=0 delayMs=1.5").
// Rules are numbered from 0 in the order the engine built them (the order of
// the policy, dropped rules not counted). Every event of a rule also carries
// its label: name, the rule's `name` attribute or else "rule N (line L)", N
// the rule's place among all rules of the document counted from 0 (dropped
// ones counted), and line, its line in the document.
//
// Thread contract: OnEvent runs on the engine's worker threads (replay,
// conditioner and actuator threads), several at once, never with an engine
// lock held; so it may call anything of the engine's static interface, but
// it blocks the thread that reports for as long as it runs (nothing is
// dropped: a slow observer slows the rules it watches). The texts are valid
// only during the call. The observer must outlive the engine's Stop. With no
// observer set the engine reports nothing and pays one pointer test per
// report.
#pragma once

#include <cstdint>

#include "zeph/port/types.h"

class ZEPH_EXPORT CEngineObserver {
 public:
  enum EVENTKIND {
    EV_VALUE = 0,
    EV_EVALUATION = 1,
    EV_FIRING = 2,
    EV_CHAIN = 3,
    EV_DEFERRED = 4,
    EV_OUTCOME = 5,
    EV_BOUND = 6,
    EV_RULE = 7,
    EV_WAIT = 8,
    EV_HOLD = 9,
    EV_STATISTIC = 10,
    EV_MEASUREMENT = 11,
  };

  struct EVENT {
    EVENTKIND kind;
    // Microseconds on the engine's clock (GetClockNs of zeph/port/clock.h:
    // the monotonic clock, or the virtual clock while it is on).
    uint64_t timeUs;
    int rule;            // -1 for EV_VALUE and EV_MEASUREMENT
    int holder;          // EV_DEFERRED; EV_BOUND, EV_STATISTIC the place; -1 otherwise
    bool held;           // EV_EVALUATION, EV_OUTCOME
    const char* source;  // EV_VALUE, EV_BOUND, EV_MEASUREMENT; null otherwise
    const char* text;    // EV_VALUE, EV_CHAIN, EV_OUTCOME, EV_BOUND, EV_MEASUREMENT; else null
    double lower;        // EV_BOUND only
    double upper;        // EV_BOUND only
    const char* name;    // the rule's label; null for EV_VALUE and EV_MEASUREMENT
    int line;            // the rule's line, 0 when unknown
    const char* value;   // EV_WAIT "cancel" only; null otherwise
    uint32_t windowMs;   // EV_STATISTIC only; 0 otherwise
    int count;           // EV_STATISTIC only
    double least;        // EV_STATISTIC only
    double most;         // EV_STATISTIC only
  };

  virtual ~CEngineObserver();
  virtual void OnEvent(const EVENT& event) = 0;

  // The clock of EVENT::timeUs, for a host that wants its own marks on it.
  static uint64_t NowUs();
};
