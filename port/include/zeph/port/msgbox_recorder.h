// Test aid: records every message box shown while it lives, so a test can
// assert captions and texts byte for byte.
//
// Thread contract: construct and destroy on one thread (the test's); boxes
// may be shown from any thread while it lives, and every accessor may be
// called from any thread. Only one recorder may be live at a time: the
// handler slot is process-wide, and the destructor restores the default
// handler (not whatever was installed before) and, because replacing a
// handler waits for boxes still running it, returns only once no other
// thread is inside Record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zeph/port/msgbox.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

struct RecordedBox {
  std::string caption;
  std::string text;
  UINT type;
  HWND owner;
};

class CMessageBoxRecorder {
 public:
  CMessageBoxRecorder() { SetMessageBoxHandler(&CMessageBoxRecorder::Record, this); }
  ~CMessageBoxRecorder() { SetMessageBoxHandler(nullptr, nullptr); }
  CMessageBoxRecorder(const CMessageBoxRecorder&) = delete;
  CMessageBoxRecorder& operator=(const CMessageBoxRecorder&) = delete;

  // A copy, in the order the boxes were shown.
  std::vector<RecordedBox> Boxes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_boxes.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boxes.clear();
  }
  // TRUE once at least n boxes have been recorded; false after timeoutMs.
  bool WaitForCount(size_t n, DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_boxes.size() >= n; });
  }

 private:
  static int Record(HWND hWnd, const char* text, const char* caption, UINT type, void* user) {
    auto* self = static_cast<CMessageBoxRecorder*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_boxes.push_back(RecordedBox{caption ? caption : "", text ? text : "", type, hWnd});
    }
    self->m_changed.notify_all();
    return IDOK;
  }

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<RecordedBox> m_boxes;  // guarded by m_mutex
};
