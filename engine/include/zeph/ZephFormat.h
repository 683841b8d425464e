// The status board: one line that reports the engine's age, the latest value
// of every watched awareness and the current action.
//
// The engine's constructor creates the one board of the process and keeps it
// in g_pFormat; its destructor deletes it, and clears the pointer unless a
// later engine's replaced it. Rule builders, compare conditioners and
// actuators reach it only through g_pFormat and skip their update when it
// is null.
//
// Threads: Add may be called from any thread; it runs whole under the
// process-wide m_dataLock (item list, action text, rebuild and post).
// FormatValue takes the same lock, so a direct call never races with Add.
// GetValue, OnReceive and SetHWnd take no lock and may be called from any
// thread.
//
// The formatted text lives in the area "FORMAT" that every process of the
// user reads, so any process can read the latest text with GetValue. It is
// published whole: a reader, in this process or another, never sees a
// half-built text. Beside the text the area keeps who published it (process
// id and start time), until the board that published it is destroyed. The
// area is never mapped: a file that another process shortens or removes
// costs no process its life (see CSharedRecord). The notification window is
// per process.
//
// Limits: names are cut to 35 bytes, values and the action to 254, the text to
// 1023, always on a UTF-8 character boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zeph/port/carray.h"
#include "zeph/port/sync.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

// One named value of the board; a plain record copied by value.
struct FMItem {
  char szName[36];
  char szValue[255];
};

class ZEPH_EXPORT CZephFormat {
 public:
  enum FORMATTYPE { FT_AWARENESS = 0, FT_ACTION = 1 };

  CZephFormat();
  ~CZephFormat();
  CZephFormat(const CZephFormat&) = delete;
  CZephFormat& operator=(const CZephFormat&) = delete;

  // FT_AWARENESS: enters or replaces the value of the item called name;
  // nothing is rebuilt or posted. FT_ACTION: value becomes the action text
  // (name is not used), the text is rebuilt and published, and
  // "FormatValueHasBeenUpdated" is posted. Other types: nothing. Null texts
  // read as empty. The texts are only read (hence const: callers pass both
  // buffers and literals).
  void Add(FORMATTYPE type, const char* name, const char* value) ZEPH_EXCLUDES(m_dataLock);

  // Rebuilds the formatted text and publishes it to the shared area.
  void FormatValue() ZEPH_EXCLUDES(m_dataLock);

  // The latest text published by any board of any process of the user
  // ("" before the first). The pointer is to a buffer of the calling thread,
  // valid until that thread calls GetValue again. Reading never creates the
  // area.
  static char* GetValue();
  // The board that published the text GetValue returns still exists, in a
  // process that still runs. False when no text was published, when its
  // board has been destroyed or its process has ended, and for a text of an
  // engine that did not say who it was.
  static bool IsPublisherRunning();
  // The process id of another engine, still running, that this process
  // found publishing in the same shared area (a text it read, or the record
  // it replaced); 0 while none was found. The area is one per user session
  // and runtime directory: two engines there print each other's lines.
  static uint64_t GetOtherPublisher();
  // Posts "FormatValueHasBeenUpdated" (wParam 0, lParam 0) to this process's
  // notification window; with none set, nothing (nobody would drain it).
  static void OnReceive();
  // Keeps wnd->m_hWnd as this process's notification window (null wnd: none).
  static void SetHWnd(CWnd* wnd);

  static CCriticalSection m_dataLock;

 private:
  // FormatValue's work, for Add, which holds the lock already: composes and
  // publishes the text. tell, when given, is called once this process reads
  // the new text, before the shared record is written.
  void FormatValueLocked(void (*tell)() = nullptr) ZEPH_REQUIRES(m_dataLock);

  CArray<FMItem, FMItem&> m_itemArray ZEPH_GUARDED_BY(m_dataLock);
  char m_actionLabel[36];
  char m_curAction[255] ZEPH_GUARDED_BY(m_dataLock);
  int64_t m_startTime;
  bool m_bPublished ZEPH_GUARDED_BY(m_dataLock) = false;  // this board published a text
};

// The board of the process; null when no engine exists.
ZEPH_EXPORT extern CZephFormat* g_pFormat;
