// zeph check: reads a policy as the engine's Start does (components are
// loaded and configured) but arms no rule and starts no thread.
//
// Output contract: every message box on stdout as
//   POLICY:LINE: [CAPTION] TEXT
// (LINE is the line of the policy node being read when the box was shown;
// the text is the box's text verbatim), then one summary line
//   POLICY: S sources, C components, R rules
// and, after the format's own messages of a node, check's warnings of what
// will never work as written (a trace that cannot be read, a category or a
// source that does not exist, bounds that never hold, a rule the id limit
// drops, a parameter a component refuses, a missing required node):
//   POLICY:LINE: warning: TEXT
// A "Critical Error" is reported like any message and reading goes on, so
// the summary always comes last. Exit status 0 when neither a message nor a
// warning was shown, 1 otherwise, 2 for a bad command line.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "Command.h"
#include "CommandLine.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"

namespace {

struct CheckContext {
  const char* policy = nullptr;
  int messages = 0;
};

// The engine's message sink reports here, on this thread (Check starts none).
void ReportMessage(int line, const char* caption, const char* text, void* user) {
  auto* context = static_cast<CheckContext*>(user);
  ++context->messages;
  if (caption == nullptr) {
    std::printf("%s:%d: warning: %s\n", context->policy, line, text);
  } else {
    std::printf("%s:%d: [%s] %s\n", context->policy, line, caption, text);
  }
  std::fflush(stdout);
}

const char* Plural(int n, const char* one, const char* many) { return n == 1 ? one : many; }

int CheckCommand(const std::string& policy) {
  CheckContext context;
  context.policy = policy.c_str();
  SetApplicationName("zeph");

  auto* engine = new CZephEngine(policy.c_str());
  const bool read = engine->Check(ReportMessage, &context);
  const int sources = engine->GetSourceCount();
  const int components = engine->GetComponentCount();
  const int rules = engine->GetRuleCount();
  delete engine;

  std::printf("%s: %d %s, %d %s, %d %s\n", context.policy, sources,
              Plural(sources, "source", "sources"), components,
              Plural(components, "component", "components"), rules,
              Plural(rules, "rule", "rules"));
  return read && context.messages == 0 ? 0 : 1;
}

std::function<int()> DefineCheck(CLI::App& app) {
  auto policy = std::make_shared<std::string>();
  zephcli::AddPositional(app, "POLICY", policy.get(), true, "the policy to read");
  return [policy] { return CheckCommand(*policy); };
}

ZephCommand checkCommand("check", "POLICY",
                         "read POLICY as run would, arm nothing, print every message as "
                         "POLICY:LINE: [CAPTION] TEXT and a summary; exit 1 if any",
                         DefineCheck);

}  // namespace
