// What the Qt hosts' tests of message boxes share: a watchdog that reports
// a hang instead of waiting it out, a wait for the engine's published
// action that runs no events, and an answerer for the Qt boxes that come up.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "zeph/ZephEngine.h"
#include "zeph/port/thread.h"

namespace zephtest {

// Ends the program with "FAIL: message" unless disarmed within 15 s.
class CHangWatchdog {
 public:
  explicit CHangWatchdog(const char* message)
      : m_thread([this, message] {
          for (int i = 0; i < 1500 && !m_done.load(); ++i) Sleep(10);
          if (!m_done.load()) {
            std::fprintf(stderr, "FAIL: %s\n", message);
            std::_Exit(1);
          }
        }) {}
  ~CHangWatchdog() { Disarm(); }
  void Disarm() {
    m_done.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// Without running this thread's events: waits (at most 5 s) until the
// engine has published "ACTION: action", then 200 ms more, for the chain's
// installation to reach its components. False when it never came.
inline bool WaitForPublishedAction(const char* action) {
  const std::string wanted = std::string("ACTION: ") + action;
  bool published = false;
  for (int i = 0; i < 500 && !published; ++i) {
    published = std::string(CZephEngine::GetFormatValue()).find(wanted) != std::string::npos;
    if (!published) Sleep(10);
  }
  Sleep(200);
  return published;
}

// Answers each Qt box that comes up while it lives, from the GUI thread's
// loop: Cancel when the box has one, else OK. Keeps "caption|text" of each.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* pBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (pBox == nullptr) return;
      m_seen << pBox->windowTitle() + QLatin1Char('|') + pBox->text();
      QAbstractButton* pButton = pBox->button(QMessageBox::Cancel);
      if (pButton == nullptr) pButton = pBox->button(QMessageBox::Ok);
      pButton->click();
    });
    m_timer.start(20);
  }
  const QStringList& Seen() const { return m_seen; }

 private:
  QStringList m_seen;
  QTimer m_timer;
};

}  // namespace zephtest
