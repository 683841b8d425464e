// zeph explain: why each rule of a run did or did not act, from the run's
// event stream (zeph run --events). The answers come from Explain.h; this
// file reads the command line and prints them.
//
// Output: for each rule (or the one --rule names), at --at seconds or the
// stream's end, the lines of ExplainText; with --json one JSON object per
// rule and line (ExplainJson). Exit status 0, 1 when the stream cannot be
// read or names no such rule, 2 for a bad command line.
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Command.h"
#include "CommandLine.h"
#include "Explain.h"

namespace {

struct ExplainOptions {
  std::string events;
  std::string rule;
  bool ruleGiven = false;
  double at = -1;
  bool json = false;
};

int ExplainCommand(const ExplainOptions& o) {
  std::ifstream in(o.events);
  if (!in) {
    std::fprintf(stderr, "zeph explain: cannot read %s\n", o.events.c_str());
    return 1;
  }
  CExplainStream stream;
  std::string error;
  if (!stream.Read(in, &error)) {
    std::fprintf(stderr, "zeph explain: %s: %s\n", o.events.c_str(), error.c_str());
    return 1;
  }
  std::vector<const CExplainStream::RULE*> rules;
  if (o.ruleGiven) {
    const CExplainStream::RULE* rule = stream.Find(o.rule);
    if (rule == nullptr) {
      std::fprintf(stderr, "zeph explain: the stream has no rule named or numbered \"%s\"\n",
                   o.rule.c_str());
      return 1;
    }
    rules.push_back(rule);
  } else {
    for (const auto& rule : stream.Rules()) rules.push_back(&rule);
  }
  if (rules.empty()) {
    std::fprintf(stderr, "zeph explain: %s holds no rule\n", o.events.c_str());
    return 1;
  }
  for (const CExplainStream::RULE* rule : rules) {
    const EXPLANATION e = Explain(stream, *rule, o.at);
    const std::string text =
        o.json ? ExplainJson(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"
               : ExplainText(e);
    std::fputs(text.c_str(), stdout);
  }
  return 0;
}

std::function<int()> DefineExplain(CLI::App& app) {
  auto o = std::make_shared<ExplainOptions>();
  zephcli::AddPositional(app, "EVENTS", &o->events, true, "the event stream of zeph run --events");
  zephcli::AddText(app, "--rule", &o->rule, "NAME|N", "only the rule of this name or number",
                   &o->ruleGiven);
  zephcli::AddNumber(app, "--at", &o->at, 0, true, 1e9, "SECONDS",
                     "the moment to explain (default: the stream's end)", "a number of seconds");
  zephcli::AddFlag(app, "--json", &o->json, "one JSON object per rule and line");
  return [o] { return ExplainCommand(*o); };
}

ZephCommand explainCommand("explain", "EVENTS [--rule NAME|N] [--at SECONDS] [--json]",
                           "why each rule did or did not act, from a run's event stream",
                           DefineExplain);

}  // namespace
