/*
 * Turns every message of a policy reading into a message box and, while a report is captured,
 * diverts those boxes to it. Capture installs OnBox as the process's handler, so boxes from
 * unrelated code arrive there too, gaining the current line. Warn skips the box and calls the
 * report directly.
 */
#include "PolicySink.h"

#include "zeph/port/msgbox.h"

void CPolicySink::ParseError(const char* text) const { Show(text, "Parse Error"); }

void CPolicySink::ParseError(const char* text, const std::string& detail) {
  // Kept only while a report exists, since OnBox is its only reader; it is cleared once the box
  // returns, so later boxes don't inherit it.
  if (m_report != nullptr) m_detail = detail;
  Show(text, "Parse Error");
  m_detail.clear();
}

namespace {
std::string InRule(const std::string& rule) {
  return rule.empty() ? std::string() : " (in rule \"" + rule + "\")";
}
}  // namespace

void CPolicySink::Show(const char* text, const char* caption) const {
  MessageBoxA(nullptr, text, caption, MB_OK);
}

void CPolicySink::Application(const char* text) const { AfxMessageBox(text); }

void CPolicySink::Warn(const std::string& text) const {
  if (m_report == nullptr) return;
  // Other threads must not touch m_rule, an unsynchronised string.
  const bool reader = std::this_thread::get_id() == m_reader;
  m_report(Line(), nullptr, (text + (reader ? InRule(m_rule) : std::string())).c_str(), m_user);
}

void CPolicySink::Capture(Report report, void* user) {
  m_report = report;
  m_user = user;
  m_reader = std::this_thread::get_id();
  // Installed last, because OnBox calls m_report without a null test.
  if (report != nullptr) SetMessageBoxHandler(&CPolicySink::OnBox, this);
}

void CPolicySink::Release() {
  if (m_report != nullptr) SetMessageBoxHandler(nullptr, nullptr);
  m_report = nullptr;
  m_user = nullptr;
}

int CPolicySink::OnBox(HWND hWnd, const char* text, const char* caption, UINT type, void* user) {
  (void)hWnd;
  (void)type;
  auto* sink = static_cast<CPolicySink*>(user);
  std::string full = text != nullptr ? text : "";
  if (std::this_thread::get_id() == sink->m_reader) {
    if (!sink->m_detail.empty()) full += ": " + sink->m_detail;
    full += InRule(sink->m_rule);
  }
  sink->m_report(sink->Line(), caption != nullptr ? caption : "", full.c_str(), sink->m_user);
  return IDOK;
}
