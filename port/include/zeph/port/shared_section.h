// Data shared by every process of the user that has the library loaded, in
// the spirit of a shared data section.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zeph/port/mutex.h"

// One record of size bytes that the user's processes publish and read, kept
// in a backing object of mode 0600 named after "name" (a file in
// $XDG_RUNTIME_DIR, or, with that unset, a shared-memory object whose name
// any user can predict: set XDG_RUNTIME_DIR to keep it private). The object
// holds a 64-bit sequence and then the record.
//
// The object is never mapped, only read and written by copies, so a file
// that another process shortens, replaces or removes costs a reader the
// record, never its life:
//  - Publish re-creates the object when it was removed or replaced and
//    restores its size when it was shortened, before it writes;
//  - Read never creates the object; it reads nothing (false) from an
//    object shorter than the record or from none; and it opens the object
//    anew when the one it had open was replaced or removed.
// Writers of all processes take turns (a file lock, waited for at most
// kStaleMs); a reader never waits for a writer longer than kStaleMs either,
// so a writer that died half-way delays nobody for long. The record read is
// always one that was published whole, unless a writer died half-way.
//
// Threads: any thread may call Publish and Read, several at once.
class CSharedRecord {
 public:
  static constexpr uint64_t kStaleMs = 200;

  CSharedRecord(const char* name, size_t size);
  ~CSharedRecord();
  CSharedRecord(const CSharedRecord&) = delete;
  CSharedRecord& operator=(const CSharedRecord&) = delete;

  // Writes the record (size bytes from data). False when the object cannot
  // be made or written (said on stderr, once until it works again).
  bool Publish(const void* data);
  // Copies the latest published record into out (size bytes). False, with
  // out untouched, when there is none to read.
  bool Read(void* out);

 private:
  // An open descriptor of the object now under the name, or -1; create
  // makes one where none is. *size is the object's size as looked at.
  int Current(bool create, off_t* size) ZEPH_REQUIRES(m_mutex);

  const std::string m_name;
  const size_t m_size;
  CMutex m_mutex;
  int m_fd ZEPH_GUARDED_BY(m_mutex) = -1;
  // What m_fd was opened as: XDG_RUNTIME_DIR then, the object's path in the
  // file system, and its device and inode.
  std::string m_runtimeDir ZEPH_GUARDED_BY(m_mutex);
  std::string m_fsPath ZEPH_GUARDED_BY(m_mutex);
  dev_t m_dev ZEPH_GUARDED_BY(m_mutex) = 0;
  ino_t m_ino ZEPH_GUARDED_BY(m_mutex) = 0;
  bool m_bReported ZEPH_GUARDED_BY(m_mutex) = false;  // a failure was said
};

// A process as another process can recognise it: its id and its start time
// (clock ticks since boot), so an id used again by a later process is not
// taken for the first.
struct ProcessIdentity {
  uint64_t pid;
  uint64_t startTime;
};

// This process.
ProcessIdentity GetCurrentProcessIdentity();
// The process still runs (false for a zero pid).
bool IsProcessRunning(const ProcessIdentity& who);
