// The one place reading a policy reports through. It knows the line of the
// policy node being read: the reader and the builder tell it each node as
// they reach it (At), so every message box shown meanwhile (the reader's own
// "Parse Error" boxes, and the boxes the objects being built show: the
// component loader's, a source's, a "Critical Error") belongs to that line.
//
// While a report is given (Capture), every message box shown goes to the
// report with its line instead of to the process's box handler; Release
// puts the default handler back.
//
// Thread contract: At, Report and Capture/Release run on the thread that
// reads the policy. Line may be read from any thread (a box shown by a
// component's own thread while reading goes on).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "zeph/port/types.h"
#include "zeph/port/window.h"

class CPolicySink {
 public:
  // Where Capture sends each box: the line, the caption and the text.
  typedef void (*Report)(int line, const char* caption, const char* text, void* user);

  CPolicySink() = default;
  CPolicySink(const CPolicySink&) = delete;
  CPolicySink& operator=(const CPolicySink&) = delete;

  // The node being read; a line of 0 (unknown) keeps the line before.
  void At(int line) {
    if (line > 0) m_line.store(line, std::memory_order_relaxed);
  }
  // The document could not be read: the parser's line, 0 included.
  void SetLine(int line) { m_line.store(line, std::memory_order_relaxed); }
  int Line() const { return m_line.load(std::memory_order_relaxed); }

  // A "Parse Error" box: a node the format does not allow where it stands.
  void ParseError(const char* text) const;
  // The same box; while checking, the report adds what was found and what
  // is allowed ("\"between\" is none of BIGGER, ..."). The box's own text
  // is unchanged.
  void ParseError(const char* text, const std::string& detail);
  // A box with its own caption ("MSXML Error", ...).
  void Show(const char* text, const char* caption) const;
  // An application box (the host's name as caption).
  void Application(const char* text) const;

  // While a report is captured (Check): a warning of a policy that reads
  // without a message but cannot work as written, given to the report with
  // a null caption. Without a report nothing is shown: Start's messages stay
  // exactly the format's.
  void Warn(const std::string& text) const;
  bool Checking() const { return m_report != nullptr; }

  // The rule being read, named in check's messages; empty outside rules.
  class RuleScope {
   public:
    RuleScope(CPolicySink& sink, std::string label) : m_sink(sink) {
      m_sink.m_rule = std::move(label);
    }
    ~RuleScope() { m_sink.m_rule.clear(); }
    RuleScope(const RuleScope&) = delete;
    RuleScope& operator=(const RuleScope&) = delete;

   private:
    CPolicySink& m_sink;
  };
  const std::string& Rule() const { return m_rule; }

  void Capture(Report report, void* user);
  void Release();

 private:
  static int OnBox(HWND hWnd, const char* text, const char* caption, UINT type, void* user);

  std::atomic<int> m_line{0};
  std::string m_rule;
  std::string m_detail;  // for the box being shown, while checking
  // The thread reading the policy: the rule and the detail belong to boxes
  // it shows, not to a box a component's own thread shows meanwhile.
  std::thread::id m_reader;
  Report m_report = nullptr;
  void* m_user = nullptr;
};
