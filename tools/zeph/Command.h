// Sub-commands of the zeph host. Each lives in its own file and registers
// itself at start-up with a static ZephCommand object:
//
//     static ZephCommand probe("probe", "HOST [--interval MS] ...", "one line", DefineProbe);
//
// Define declares the command's arguments on its CLI11 sub-command (see
// CommandLine.h), each bound to storage the returned function owns, and
// returns the function that runs the command once the whole line parsed; it
// returns the process's exit status. Parsing and running are apart, so a
// command's logic never sees argv. Everything runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

struct ZephCommand {
  typedef std::function<int()> (*Define)(CLI::App& command);
  ZephCommand(const char* name, const char* usage, const char* summary, Define define);

  const char* name;
  const char* usage;
  const char* summary;
  Define define;

  static const std::vector<const ZephCommand*>& All();
};

// One pass of value through the installed chain, as `run --feed` and `test`
// print it: the integer it output, "(no output)" when it output fewer than 4
// bytes, "(no action)" with no chain installed, or "(failed)" when a plug-in
// threw (*failure then says what; a plug-in may throw anything, and it must
// not end the host).
std::string FeedPipeline(int value, std::string* failure);
