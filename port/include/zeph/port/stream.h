// COutputStream: an output (a file, a FIFO, a pipe, a terminal) written by
// a thread of its own, so that whoever writes to it never blocks, whatever
// the other end does.
//
// Write only queues the bytes; the stream's thread writes them out in
// order. A file given by path is opened without blocking: a FIFO that has
// no reader yet is opened by the thread as soon as one comes. The stream
// fails, once and for good, when
//   - bytes wait and the output takes none of them for kStallMs (a FIFO
//     without a reader, a reader that stopped reading),
//   - a write fails (no space left, an I/O error, the reader went away),
//   - more than kMaxQueuedBytes wait (the output cannot keep up).
// A regular file that fails in a write is cut back to its last whole line
// ('\n'), so it never ends inside a record. After a failure further writes
// are dropped; Failed() and Error() tell what happened, and a notice is
// posted (see SetFailureNotice).
//
// Thread contract: Write, Failed and Error may be called from any thread;
// Open, Attach, SetFailureNotice and Close from the owner's thread, one at
// a time; the destructor closes. SIGPIPE is blocked on the stream's thread,
// so a reader that goes away fails the stream instead of ending the
// process.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

#include "zeph/port/mutex.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

class COutputStream {
 public:
  static constexpr DWORD kStallMs = 3000;
  static constexpr size_t kMaxQueuedBytes = 16u << 20;

  COutputStream() = default;
  ~COutputStream();
  COutputStream(const COutputStream&) = delete;
  COutputStream& operator=(const COutputStream&) = delete;

  // Creates or truncates path for writing and starts the thread. A FIFO
  // without a reader is no failure here. False, with *pError set to the
  // errno, for a path that cannot be opened (the stream does nothing then).
  bool Open(const char* path, int* pError);
  // Writes to a descriptor the process already has (stdout), not owned
  // and left as it is (blocking): the thread waits until it is writable
  // and writes at most one pipe buffer's atomic size at a time.
  void Attach(int fd);
  // From the stream's thread, when it fails: PostMessageA(hWnd, uMsg, 0, 0).
  void SetFailureNotice(HWND hWnd, UINT uMsg);

  // Queues size bytes; never blocks.
  void Write(const char* data, size_t size) ZEPH_EXCLUDES(m_lock);
  void Write(const std::string& text) { Write(text.data(), text.size()); }

  // Waits until every queued byte is written or the stream fails (at most
  // kStallMs without progress), then ends the thread and closes what it
  // opened. True when everything was written.
  bool Close() ZEPH_EXCLUDES(m_lock);

  bool Failed() const ZEPH_EXCLUDES(m_lock);
  // What went wrong, e.g. "No space left on device", "took nothing for
  // 3 s" or "had no reader for 3 s"; empty while nothing did.
  std::string Error() const ZEPH_EXCLUDES(m_lock);

 private:
  void Run() ZEPH_EXCLUDES(m_lock);
  // Writes chunk out; false (with the stream failed) when it cannot.
  bool WriteOut(const std::string& chunk) ZEPH_EXCLUDES(m_lock);
  bool OpenPending() ZEPH_EXCLUDES(m_lock);
  void Fail(const std::string& error) ZEPH_EXCLUDES(m_lock);
  // True (and the stream failed, "what for 3 s") when bytes have waited
  // kStallMs since the last progress.
  bool Stalled(const char* what) ZEPH_EXCLUDES(m_lock);
  void Start();

  std::string m_path;
  int m_fd = -1;
  bool m_owned = false;
  bool m_regular = false;
  // Thread only: bytes written, and the end of the last whole line.
  unsigned long long m_written = 0;
  unsigned long long m_wholeLines = 0;
  std::thread m_thread;

  mutable CMutex m_lock;
  CCondVar m_wake;
  std::string m_queue ZEPH_GUARDED_BY(m_lock);
  bool m_closing ZEPH_GUARDED_BY(m_lock) = false;
  bool m_busy ZEPH_GUARDED_BY(m_lock) = false;  // the thread writes a chunk out
  bool m_failed ZEPH_GUARDED_BY(m_lock) = false;
  std::string m_error ZEPH_GUARDED_BY(m_lock);
  // Monotonic ms of the last progress (a write, or bytes arriving at an
  // empty queue).
  unsigned long long m_progressMs ZEPH_GUARDED_BY(m_lock) = 0;
  HWND m_hNotify ZEPH_GUARDED_BY(m_lock) = nullptr;
  UINT m_uNotify ZEPH_GUARDED_BY(m_lock) = 0;
};
