// zeph check: reads a policy as the engine's Start does (components are
// loaded and configured) but arms no rule and starts no thread.
//
// Output contract: every message box on stdout as
//   POLICY:LINE: [CAPTION] TEXT
// (LINE is the line of the policy node being read when the box was shown;
// the text is the box's text verbatim), then one summary line
//   POLICY: S sources, C components, R rules
// Exit status 0 when no box was shown, 1 otherwise (a "Critical Error" ends
// the process at once with status 1, without the summary), 2 for a bad
// command line.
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
  CZephEngine* engine = nullptr;
  int boxes = 0;
};

// Boxes come from the reading thread (this one) only: Check starts none.
int ReportBox(HWND, const char* text, const char* caption, UINT, void* user) {
  auto* context = static_cast<CheckContext*>(user);
  ++context->boxes;
  const int line = context->engine != nullptr ? context->engine->GetCurrentLine() : 0;
  std::printf("%s:%d: [%s] %s\n", context->policy, line, caption ? caption : "",
              text ? text : "");
  std::fflush(stdout);
  return IDOK;
}

const char* Plural(int n, const char* one, const char* many) { return n == 1 ? one : many; }

int CheckCommand(const std::string& policy) {
  CheckContext context;
  context.policy = policy.c_str();
  SetApplicationName("zeph");
  SetMessageBoxHandler(ReportBox, &context);

  auto* engine = new CZephEngine(policy.c_str());
  context.engine = engine;
  const bool read = engine->Check();
  const int sources = engine->GetSourceCount();
  const int components = engine->GetComponentCount();
  const int rules = engine->GetRuleCount();
  context.engine = nullptr;
  delete engine;
  SetMessageBoxHandler(nullptr, nullptr);

  std::printf("%s: %d %s, %d %s, %d %s\n", context.policy, sources, Plural(sources, "source", "sources"),
              components, Plural(components, "component", "components"), rules,
              Plural(rules, "rule", "rules"));
  return read && context.boxes == 0 ? 0 : 1;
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
