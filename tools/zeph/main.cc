// zeph: the headless host of the engine. See `zeph --help`.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandLine.h"
#include "zeph/ComponentDescriptor.h"
#include "zeph/Version.h"

namespace {

std::vector<const ZephCommand*>& Registry() {
  // Built on first call, so command objects in other files can register during static
  // initialization, whatever order those files are initialized in.
  static std::vector<const ZephCommand*> commands;
  return commands;
}

void PrintHelp(FILE* out) {
  std::fprintf(out, "usage: zeph COMMAND [ARGS...]\n\ncommands:\n");
  for (const ZephCommand* c : ZephCommand::All()) {
    std::fprintf(out, "  zeph %s %s\n      %s\n", c->name, c->usage, c->summary);
  }
  std::fprintf(out, "  zeph --version\n      print the version and the component contract version\n");
  std::fprintf(out, "\n'zeph COMMAND --help' describes each command's options.\n");
}

const ZephCommand* Find(const char* name) {
  for (const ZephCommand* c : ZephCommand::All()) {
    if (std::strcmp(name, c->name) == 0) return c;
  }
  return nullptr;
}

}  // namespace

ZephCommand::ZephCommand(const char* n, const char* u, const char* s, Define d)
    : name(n), usage(u), summary(s), define(d) {
  // Only the address is kept, so a command must live as long as the registry is used; the commands
  // are namespace-scope objects for that reason.
  Registry().push_back(this);
}

const std::vector<const ZephCommand*>& ZephCommand::All() { return Registry(); }

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    // Help that was asked for goes to stdout with status 0; a bare "zeph" is a usage error, on
    // stderr with status 2.
    PrintHelp(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    if (argc > 2) {
      std::fprintf(stderr, "zeph --version takes no arguments\n");
      return 2;
    }
    std::printf("zeph %s (component contract version %u)\n", ZEPH_VERSION,
                ZEPH_COMPONENT_CONTRACT_VERSION);
    return 0;
  }
  const ZephCommand* command = Find(argv[1]);
  if (command == nullptr) {
    std::fprintf(stderr, "zeph: unknown command '%s'\n\n", argv[1]);
    PrintHelp(stderr);
    return 2;
  }

  const std::string name = std::string("zeph ") + command->name;
  CLI::App app(command->summary, name);
  zephcli::UseZephHelp(app, command->usage);
  // define binds the options to storage that the returned function shares, so run must be called
  // only after parse has filled it.
  std::function<int()> run = command->define(app);
  try {
    // Shifting by one puts the command name where the parser expects the program name: "zeph check
    // p" is parsed as "check" with the argument "p".
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler must stay first, or --help would end as
    // an error with status 2.
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nusage: %s %s\nRun '%s --help' for more.\n", name.c_str(),
                 zephcli::DescribeError(e).c_str(), name.c_str(), command->usage, name.c_str());
    return 2;
  }
  return run();
}
