// zeph run's observer of the engine: writes the event stream as JSON lines
// (--events FILE) and keeps what the timeline picture needs (--timeline).
//
// One JSON object per line, handed whole to the output stream as it is made
// (which writes it out on a thread of its own, so a slow or stuck output
// never holds an engine thread), so another program can follow a run live. Every object has "t" (seconds since the mark given to
// the constructor, normally just before Start) and "event":
//   {"t":0.101,"event":"value","source":"bw","text":"50"}
//   {"t":0.101,"event":"evaluation","rule":0,"held":true}
//   {"t":0.102,"event":"firing","rule":0}
//   {"t":0.102,"event":"chain","rule":0,"chain":"double"}
//   {"t":0.2,"event":"deferred","rule":1,"holder":0}
//   {"t":0.5,"event":"outcome","rule":1,"installed":true,"outcome":"installed"}
//   {"t":0,"event":"bound","rule":0,"source":"bw","op":"SMALLER","upper":100,"place":0}
//   {"t":0,"event":"rule","rule":0,"condition":"AND(#0,#1)","for":1000,"hold":0}
//   {"t":1.8,"event":"wait","rule":0,"wait":"start"}
//   {"t":2.2,"event":"wait","rule":0,"wait":"cancel","by":"bw = 50"}
//   {"t":2.8,"event":"wait","rule":0,"wait":"complete"}
//   {"t":0.6,"event":"hold","rule":0,"hold":"start"}   ("end" when it ends)
// (an infinite bound is left out). Every event of a rule also has "name"
// (its `name`, or "rule N (line L)") and "line". Numbers are written in the
// shortest form that reads back exactly.
//
// Threads: OnEvent runs on the engine's workers, several at once; one mutex
// keeps lines whole and the record consistent. Timeline() runs after Stop.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Timeline.h"
#include "zeph/EngineObserver.h"
#include "zeph/port/stream.h"

// The shortest decimal text that reads back as exactly `value`.
std::string ShortestNumber(double value);

class CEventLog : public CEngineObserver {
 public:
  // out may be null (no JSON lines); it outlives the log's writing (the
  // engine is stopped first). keep: record for the timeline.
  CEventLog(COutputStream* out, bool keep, uint64_t startUs);

  void OnEvent(const EVENT& event) override;
  // The JSON line of one event (no line break).
  std::string Json(const EVENT& event) const;
  // The picture's data, the run having lasted until endUs.
  TIMELINE Timeline(uint64_t endUs) const;

 private:
  double Seconds(uint64_t us) const;

  COutputStream* m_out;
  bool m_keep;
  uint64_t m_startUs;
  mutable std::mutex m_mutex;
  struct RECORD {
    EVENTKIND kind;
    uint64_t timeUs;
    int rule;
    std::string source;
    std::string text;
    double lower;
    double upper;
    uint32_t windowMs;
    std::string name;
  };
  std::vector<RECORD> m_records;
};
