#include "PolicySink.h"

#include "zeph/port/msgbox.h"

void CPolicySink::ParseError(const char* text) const { Show(text, "Parse Error"); }

void CPolicySink::Show(const char* text, const char* caption) const {
  MessageBoxA(nullptr, text, caption, MB_OK);
}

void CPolicySink::Application(const char* text) const { AfxMessageBox(text); }

void CPolicySink::Warn(const std::string& text) const {
  if (m_report != nullptr) m_report(Line(), nullptr, text.c_str(), m_user);
}

void CPolicySink::Capture(Report report, void* user) {
  m_report = report;
  m_user = user;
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
  sink->m_report(sink->Line(), caption != nullptr ? caption : "", text != nullptr ? text : "",
                 sink->m_user);
  return IDOK;
}
