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

#include "Command.h"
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
  std::printf("%s:%d: [%s] %s\n", context->policy, line, caption, text);
  std::fflush(stdout);
}

const char* Plural(int n, const char* one, const char* many) { return n == 1 ? one : many; }

int CheckCommand(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: zeph check POLICY\n");
    return 2;
  }
  CheckContext context;
  context.policy = argv[1];
  SetApplicationName("zeph");

  auto* engine = new CZephEngine(argv[1]);
  const bool read = engine->Check(ReportMessage, &context);
  const int sources = engine->GetSourceCount();
  const int components = engine->GetComponentCount();
  const int rules = engine->GetRuleCount();
  delete engine;

  std::printf("%s: %d %s, %d %s, %d %s\n", argv[1], sources, Plural(sources, "source", "sources"),
              components, Plural(components, "component", "components"), rules,
              Plural(rules, "rule", "rules"));
  return read && context.messages == 0 ? 0 : 1;
}

ZephCommand checkCommand("check", "POLICY",
                         "read POLICY as run would, arm nothing, print every message as "
                         "POLICY:LINE: [CAPTION] TEXT and a summary; exit 1 if any",
                         CheckCommand);

}  // namespace
