// zeph's command lines, parsed by CLI11. Each command declares its options
// on its own CLI::App with the helpers below; main() parses the whole line
// and runs the one command named, or reports a bad line.
//
// What every command shares:
//   - `--opt value` and `--opt=value`; `--` ends the options;
//   - `zeph CMD --help`: "usage: zeph CMD USAGE", the summary and every
//     option with its help, on stdout, exit 0;
//   - a bad line: "zeph CMD: REASON", "usage: zeph CMD USAGE" and a pointer
//     to --help on stderr, exit 2. A value that does not convert or is out
//     of range reads "OPTION VALUE: not WHAT"; a missing value reads
//     "OPTION needs a value (TYPE)".
// All of it runs on the main thread before the command starts.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zephcli {

// Gives app the usage line and the help layout of every zeph command.
void UseZephHelp(CLI::App& app, const char* usage);

// A value option that must be a decimal number in [min, max] (min itself
// excluded when minIncluded is false); `accepted` names what is accepted in
// the message, e.g. "a number of seconds above 0". given (optional) becomes
// true when the option appears.
CLI::Option* AddNumber(CLI::App& app, const char* flag, double* out, double min, bool minIncluded,
                       double max, const char* type, const char* help, const char* accepted,
                       bool* given = nullptr);
// A value option that must be a whole decimal number in [min, max].
CLI::Option* AddInteger(CLI::App& app, const char* flag, long* out, long min, long max,
                        const char* type, const char* help, const char* accepted,
                        bool* given = nullptr);
// A value option taken as text (the command checks it itself).
CLI::Option* AddText(CLI::App& app, const char* flag, std::string* out, const char* type,
                     const char* help, bool* given = nullptr);
// A positional argument taken as text.
CLI::Option* AddPositional(CLI::App& app, const char* name, std::string* out, bool required,
                           const char* help);
// An option without a value.
CLI::Option* AddFlag(CLI::App& app, const char* flag, bool* out, const char* help);

// The one-line reason of a CLI11 parse error, in zeph's words.
std::string DescribeError(const std::exception& error);

}  // namespace zephcli
