// zeph test: runs a policy on the virtual clock and checks what its author
// expects of it (the format is in Expectations.h and docs/policy.md).
//
// Output contract:
//   stdout  one line per expectation, "pass LINE: TEXT" or "FAIL LINE: TEXT"
//           followed, for a failure, by what the run showed (indented) and
//           the rule concerned at that moment: its latest evaluation, its
//           bounds and their sources' latest values; then
//           "POLICY: N expectations, K failed".
//   stderr  every message box as "[CAPTION] TEXT"; a file that cannot be
//           read or a line that is no expectation, as "zeph test: ...".
//   --junit FILE  the same as a JUnit XML report (one testsuite, one
//           testcase per expectation, a <failure> for each that failed).
//   status  0 when every expectation passed, 1 otherwise (a failed
//           expectation, an unreadable file, a failed Start), 2 for a bad
//           command line.
// Everything runs on the main thread, the host of the virtual clock.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandLine.h"
#include "EventLog.h"
#include "Expectations.h"
#include "Explain.h"
#include "Traces.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/msgbox.h"

namespace {

constexpr const char* kUsage = "POLICY EXPECTATIONS [--junit FILE] [--trace SOURCE=FILE]...";

using zephtest::EXPECTATION;
using zephtest::RECORD;

struct TestOptions {
  std::string policy;
  std::string expectations;
  std::string junit;
  std::vector<std::string> traces;
};

int TestCommand(const TestOptions& options);

std::function<int()> DefineTest(CLI::App& app) {
  auto o = std::make_shared<TestOptions>();
  zephcli::AddPositional(app, "POLICY", &o->policy, true, "the policy");
  zephcli::AddPositional(app, "EXPECTATIONS", &o->expectations, true,
                         "the expectations, one a line");
  zephcli::AddText(app, "--junit", &o->junit, "FILE", "also write a JUnit XML report to FILE");
  zeph::AddTraceOption(app, &o->traces);
  return [o] { return TestCommand(*o); };
}

int PrintBox(HWND, const char* text, const char* caption, UINT, void*) {
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
  return IDOK;
}

// Keeps every event; the engine reports on its workers, one at a time on
// the virtual clock, but the lock keeps that no matter of this class.
// Keeps the records the expectations are judged on, and the run's event
// stream as `zeph run --events` writes it, which explains a failure.
class CRecorder : public CEngineObserver {
 public:
  explicit CRecorder(uint64_t startUs) : m_startUs(startUs), m_log(nullptr, false, startUs) {}
  void OnEvent(const EVENT& e) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t ms = static_cast<int64_t>((e.timeUs - m_startUs) / 1000u);
    m_records.push_back(RECORD{e.kind, ms, e.rule, e.held, e.source != nullptr ? e.source : "",
                               e.text != nullptr ? e.text : "", e.lower, e.upper});
    m_stream += m_log.Json(e);
    m_stream += '\n';
  }
  std::vector<RECORD> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_records);
  }
  std::string TakeStream() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_stream);
  }

 private:
  const uint64_t m_startUs;
  const CEventLog m_log;
  std::mutex m_mutex;
  std::vector<RECORD> m_records;
  std::string m_stream;
};

// Explain's answer for rule `rule` at ms, each line indented under the
// failed expectation.
std::string ExplainFailure(const CExplainStream& stream, int rule, int64_t ms) {
  const CExplainStream::RULE* r = stream.Rule(rule);
  if (r == nullptr) return "    rule " + std::to_string(rule) + " is not in the event stream\n";
  const std::string text = ExplainText(Explain(stream, *r, static_cast<double>(ms) / 1000.0));
  std::string out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    const size_t to = end == std::string::npos ? text.size() : end;
    out += "    " + text.substr(from, to - from) + "\n";
    from = to + 1;
  }
  return out;
}

// The pipeline's answer to value; a failure is the expectation's, not a
// message of its own.
std::string Answer(int value) {
  std::string failure;
  return FeedPipeline(value, &failure);
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters other than tab and line breaks are not XML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += ' ';
        } else {
          out += c;
        }
    }
  }
  return out;
}

struct OUTCOME {
  const EXPECTATION* expectation;
  bool pass;
  std::string explanation;  // indented lines, for a failure
};

bool WriteJUnit(const std::string& path, const TestOptions& options,
                const std::vector<OUTCOME>& outcomes, int failed) {
  std::ofstream out(path);
  if (!out) return false;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites tests=\"" << outcomes.size() << "\" failures=\"" << failed << "\">\n";
  out << "  <testsuite name=\"" << XmlEscape(options.policy) << "\" tests=\"" << outcomes.size()
      << "\" failures=\"" << failed << "\" errors=\"0\" skipped=\"0\">\n";
  for (const OUTCOME& o : outcomes) {
    out << "    <testcase classname=\"" << XmlEscape(options.expectations) << "\" name=\""
        << XmlEscape(std::to_string(o.expectation->line) + ": " + o.expectation->text) << "\"";
    if (o.pass) {
      out << "/>\n";
      continue;
    }
    out << ">\n      <failure message=\"" << XmlEscape(o.expectation->text) << "\">"
        << XmlEscape(o.explanation) << "</failure>\n    </testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
  out.close();
  return !out.fail();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int TestCommand(const TestOptions& options) {
  SetApplicationName("zeph");
  SetMessageBoxHandler(PrintBox, nullptr);
  std::ifstream in(options.expectations);
  if (!in) {
    std::fprintf(stderr, "zeph test: cannot read %s\n", options.expectations.c_str());
    return 1;
  }
  std::stringstream content;
  content << in.rdbuf();
  zephtest::EXPECTATIONS expectations;
  std::string error;
  if (!zephtest::ParseExpectations(content.str(), &expectations, &error)) {
    std::fprintf(stderr, "zeph test: %s:%s\n", options.expectations.c_str(), error.c_str());
    return 1;
  }
  // The file's traces are relative to its folder; the command line's win.
  std::vector<std::string> traces;
  const std::string folder = FolderOf(options.expectations);
  for (const std::string& t : expectations.traces) {
    const size_t eq = t.find('=');
    const std::string file = t.substr(eq + 1);
    traces.push_back(t.substr(0, eq + 1) + (file[0] == '/' ? file : folder + file));
  }
  traces.insert(traces.end(), options.traces.begin(), options.traces.end());

  std::vector<std::pair<int64_t, int>> feeds;
  for (const EXPECTATION& e : expectations.items) {
    if (e.kind == EXPECTATION::PIPELINE_AT) feeds.emplace_back(e.fromMs, e.input);
  }
  std::sort(feeds.begin(), feeds.end());

  std::map<std::pair<int64_t, int>, std::string> answers;
  std::vector<RECORD> records;
  CExplainStream stream;
  std::vector<std::string> ruleNames;
  {
    zeph::VirtualHost host(true);
    if (!host.On()) {
      std::fprintf(stderr, "zeph test: the virtual clock is in use\n");
      return 1;
    }
    CRecorder recorder(CEngineObserver::NowUs());
    auto engine = std::make_unique<CZephEngine>(options.policy.c_str());
    engine->SetObserver(&recorder);
    zeph::ApplyTraces(*engine, traces);
    if (!engine->Start()) {
      std::fprintf(stderr, "zeph test: %s did not start\n", options.policy.c_str());
      return 1;
    }
    for (const auto& feed : feeds) {
      const uint64_t at = static_cast<uint64_t>(feed.first);
      while (GetClockMs() < at) host.Wait(at, false);
      answers[feed] = Answer(feed.second);
    }
    while (!host.Wait(UINT64_MAX, true)) {
    }
    engine->Stop();
    for (int i = 0; i < engine->GetRuleCount(); ++i) ruleNames.push_back(engine->GetRuleName(i));
    engine.reset();
    records = recorder.Take();
    std::istringstream text(recorder.TakeStream());
    std::string error;
    if (!stream.Read(text, &error)) {
      std::fprintf(stderr, "zeph test: the run's event stream: %s\n", error.c_str());
      return 1;
    }
  }

  std::vector<OUTCOME> outcomes;
  int failed = 0;
  for (EXPECTATION& e : expectations.items) {
    OUTCOME o{&e, false, ""};
    bool known = true;
    if (!e.ruleName.empty()) {
      e.rule = -1;
      for (size_t i = 0; i < ruleNames.size(); ++i) {
        if (ruleNames[i] == e.ruleName) {
          e.rule = static_cast<int>(i);
          break;
        }
      }
      if (e.rule < 0) {
        known = false;
        o.explanation = "    no rule is named \"" + e.ruleName + "\"\n";
      }
    } else if ((e.kind == EXPECTATION::FIRES_BETWEEN || e.kind == EXPECTATION::NEVER_FIRES) &&
               e.rule >= static_cast<int>(ruleNames.size())) {
      known = false;
      o.explanation = "    the policy has " + std::to_string(ruleNames.size()) + " rules\n";
    }
    if (known) {
      const zephtest::VERDICT v = zephtest::Judge(e, records, answers);
      o.pass = v.pass;
      if (!v.pass) {
        o.explanation = "    " + v.detail + "\n";
        if (v.explainRule >= 0) {
          o.explanation += ExplainFailure(stream, v.explainRule, v.explainMs);
        }
      }
    }
    if (!o.pass) ++failed;
    std::printf("%s %d: %s\n", o.pass ? "pass" : "FAIL", e.line, e.text.c_str());
    if (!o.pass) std::printf("%s", o.explanation.c_str());
    outcomes.push_back(std::move(o));
  }
  std::printf("%s: %zu expectations, %d failed\n", options.policy.c_str(), outcomes.size(), failed);
  std::fflush(stdout);
  if (!options.junit.empty() && !WriteJUnit(options.junit, options, outcomes, failed)) {
    std::fprintf(stderr, "zeph test: cannot write %s\n", options.junit.c_str());
    return 1;
  }
  return failed == 0 ? 0 : 1;
}

ZephCommand testCommand("test", kUsage,
                        "run POLICY on the virtual clock and check each expectation of the file "
                        "EXPECTATIONS; print pass or fail for each, and for a failure what the "
                        "rule concerned showed at that moment",
                        DefineTest);

}  // namespace
