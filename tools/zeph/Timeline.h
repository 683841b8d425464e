// The timeline picture of a run, as plain SVG: a strip per source with its
// values as a step line and every bound a comparison puts on it (with its
// rule), the installed chain as coloured labelled spans, the firings as one
// row of ticks per rule, an axis in seconds and a legend.
//
// Plain SVG written here rather than a plotting library: the picture is a
// few dozen rectangles, lines and texts; writing them keeps it crisp at any
// size, readable in a browser and in the README, and costs no dependency.
// Everything runs on the caller's thread; nothing here knows the engine.
#pragma once

#include <string>
#include <vector>

struct TIMELINE {
  struct SAMPLE {
    int source;
    double t;  // seconds since the run's start
    double value;
  };
  struct BOUND {
    int source;
    int rule;
    double value;
    const char* label;  // "lower" or "upper"
  };
  struct SPAN {
    int rule;
    double from;
    double to;
    std::string chain;
  };
  struct TICK {
    int rule;
    double t;
  };
  // A stretch of a rule's time: a `for` wait, a hold, a deferral; how it
  // ended ("complete", "cancel", "end", "installed", ... or "open").
  struct INTERVAL {
    int rule;
    double from;
    double to;
    std::string how;
  };
  double end = 0;  // seconds
  std::vector<std::string> sources;
  int rules = 0;
  std::vector<SAMPLE> samples;
  std::vector<BOUND> bounds;
  std::vector<SPAN> spans;
  std::vector<TICK> ticks;
  std::vector<INTERVAL> waits;
  std::vector<INTERVAL> holds;
  std::vector<INTERVAL> deferrals;
  // By rule number; a rule without an entry is "rule N".
  std::vector<std::string> ruleNames;
};

// The whole SVG document, always well-formed XML: texts are escaped, bytes
// that are not UTF-8 and characters XML cannot carry are replaced by U+FFFD,
// cut labels end on a character boundary; non-finite numbers are left out.
std::string RenderTimeline(const TIMELINE& timeline);
