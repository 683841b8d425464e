// zeph: the headless host of the engine. See `zeph --help`.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"

namespace {

std::vector<const ZephCommand*>& Registry() {
  static std::vector<const ZephCommand*> commands;
  return commands;
}

void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: zeph COMMAND [ARGS...]\n\ncommands:\n");
  for (const ZephCommand* c : ZephCommand::All()) {
    std::fprintf(out, "  zeph %s %s\n      %s\n", c->name, c->usage, c->summary);
  }
}

}  // namespace

ZephCommand::ZephCommand(const char* n, const char* u, const char* s, Function r)
    : name(n), usage(u), summary(s), run(r) {
  Registry().push_back(this);
}

const std::vector<const ZephCommand*>& ZephCommand::All() { return Registry(); }

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    PrintHelp(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (const ZephCommand* c : ZephCommand::All()) {
    if (std::strcmp(argv[1], c->name) == 0) return c->run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "zeph: unknown command '%s'\n\n", argv[1]);
  PrintHelp(stderr);
  return 2;
}
