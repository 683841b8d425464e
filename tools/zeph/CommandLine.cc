/*
 * Builds zeph's options on CLI11 and puts parse errors into zeph's words. The number and text
 * helpers give CLI11 a callback that takes the raw string, so zeph's own readers decide what
 * converts, and the result goes to the caller's storage during parsing. A refused value leaves as
 * a CLI::ValidationError whose text DescribeError passes on unchanged; some of CLI11's own
 * messages are recognised by their English wording and rewritten.
 */
#include "CommandLine.h"
#include "zeph/Numbers.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zephcli {

namespace {

// The summary as one paragraph of lines of at most 78 columns.
std::string Wrap(const std::string& text) {
  std::istringstream words(text);
  std::string out, line;
  for (std::string word; words >> word;) {
    // The 1 counts the blank before the word: a line of 70 columns still takes a word of 7, while
    // one of 8 starts a new line. A word longer than 78 is not split.
    if (!line.empty() && line.size() + 1 + word.size() > 78) {
      out += line + '\n';
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + '\n';
}

// "usage: zeph CMD USAGE", a blank line, the summary, then the arguments and
// options in CLI11's layout.
class CZephFormatter : public CLI::Formatter {
 public:
  explicit CZephFormatter(std::string usage) : m_usage(std::move(usage)) {}

  std::string make_usage(const CLI::App*, std::string name) const override {
    return "usage: " + name + (m_usage.empty() ? "" : " " + m_usage) + "\n";
  }
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::stringstream out;
    // The sections below open with a blank line of their own.
    out << make_usage(app, name) << '\n' << Wrap(app->get_description());
    out << make_positionals(app) << make_groups(app, mode);
    std::string text = out.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text + '\n';
  }

 private:
  std::string m_usage;
};

std::string Shown(const std::string& value) { return value.empty() ? "''" : value; }

[[noreturn]] void Refuse(const char* flag, const std::string& value, const char* accepted) {
  throw CLI::ValidationError(std::string(flag) + " " + Shown(value) + ": not " + accepted);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void UseZephHelp(CLI::App& app, const char* usage) {
  app.formatter(std::make_shared<CZephFormatter>(usage != nullptr ? usage : ""));
  app.set_help_flag("-h,--help", "print this help and exit");
}

CLI::Option* AddNumber(CLI::App& app, const char* flag, double* out, double min, bool minIncluded,
                       double max, const char* type, const char* help, const char* accepted,
                       bool* given) {
  // The lambda copies the pointers, not what they point to, so flag, accepted, out and given must
  // stay valid until the line is parsed. A refused text leaves *out as it was.
  auto convert = [=](const std::string& text) {
    double v = 0.0;
    const bool read = zeph::ReadWholeDecimal(text.c_str(), &v);
    const bool aboveMin = minIncluded ? v >= min : v > min;
    // The tests are written so that a NaN fails them: !(v <= max) is true for it, where v > max
    // would be false. With min 0 excluded, "0" is refused because 0 > 0 is false.
    if (!read || !aboveMin || !(v <= max)) Refuse(flag, text, accepted);
    *out = v;
    if (given != nullptr) *given = true;
  };
  return app.add_option_function<std::string>(flag, convert, help)->type_name(type);
}

CLI::Option* AddInteger(CLI::App& app, const char* flag, long* out, long min, long max,
                        const char* type, const char* help, const char* accepted, bool* given) {
  auto convert = [=](const std::string& text) {
    long long v = 0;
    if (!zeph::ReadWholeInteger(text.c_str(), min, max, &v)) Refuse(flag, text, accepted);
    *out = v;
    if (given != nullptr) *given = true;
  };
  return app.add_option_function<std::string>(flag, convert, help)->type_name(type);
}

CLI::Option* AddText(CLI::App& app, const char* flag, std::string* out, const char* type,
                     const char* help, bool* given) {
  auto take = [=](const std::string& text) {
    *out = text;
    if (given != nullptr) *given = true;
  };
  return app.add_option_function<std::string>(flag, take, help)->type_name(type);
}

CLI::Option* AddPositional(CLI::App& app, const char* name, std::string* out, bool required,
                           const char* help) {
  // The empty type name keeps CLI11 from printing its own type word beside the argument in the
  // help.
  CLI::Option* option = app.add_option(name, *out, help)->type_name("");
  if (required) option->required();
  return option;
}

CLI::Option* AddFlag(CLI::App& app, const char* flag, bool* out, const char* help) {
  // Without the override disabled, CLI11 would also take a value on the flag, as in --flag=false.
  return app.add_flag(flag, *out, help)->disable_flag_override();
}

std::string DescribeError(const std::exception& error) {
  std::string text = error.what();
  // "--for: 1 required SECONDS missing": a value option at the end of the line.
  const std::string required = ": 1 required ";
  const size_t at = text.find(required);
  // The strict > leaves at least one character for the type and keeps the subtractions from
  // wrapping. In "--for: 1 required SECONDS missing", at is 5 and the type starts at 5 + 13 = 18
  // and runs 33 - 8 - 5 - 13 = 7 characters, giving "--for needs a value (SECONDS)".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && at != std::string::npos &&
      text.size() > at + required.size() + 8 && text.compare(text.size() - 8, 8, " missing") == 0) {
    const std::string type = text.substr(at + required.size(),
                                         text.size() - 8 - at - required.size());
    return text.substr(0, at) + " needs a value (" + type + ")";
  }
  for (const char* prefix : {"The following argument was not expected: ",
                             "The following arguments were not expected: "}) {
    if (StartsWith(text, prefix)) return "unexpected argument " + text.substr(std::strlen(prefix));
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // "HOST is required" becomes "missing HOST"; if the phrase is absent, find gives npos and
    // substr keeps the whole text.
    return "missing " + text.substr(0, text.find(" is required"));
  }
  return text;
}

}  // namespace zephcli
