// Sub-commands of the zeph host. Each lives in its own file and registers
// itself at start-up with a static ZephCommand object:
//
//     static ZephCommand probe("probe", "HOST [--interval MS] ...", "one line", RunProbe);
//
// A command returns the process's exit status. Commands run on the main
// thread; argv[0] is the command's name.
#pragma once

#include <vector>

struct ZephCommand {
  typedef int (*Function)(int argc, char** argv);
  ZephCommand(const char* name, const char* usage, const char* summary, Function run);

  const char* name;
  const char* usage;
  const char* summary;
  Function run;

  static const std::vector<const ZephCommand*>& All();
};
