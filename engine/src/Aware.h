// Awareness objects: the latest value of one measured quantity of the
// context, and the trace replay that produces bandwidth and CPU values.
//
// A producer stores a value (SetValue) and then sets every listener handle
// (NotifyListeners); listeners wake on their own threads and read the value
// back (GetValue). No value is handed across threads by a call.
//
// Thread contract:
//   - m_value and m_valueLength are guarded by the process-wide
//     CAware::m_valueLock, held only for one copy of at most 1024 bytes and
//     never while another lock is taken or a handle is set.
//   - m_hasValue and m_running are atomic and read without the lock.
//   - Listeners, the data location and the trace parameters are wired on
//     the policy thread before Start; the replay thread only reads them.
//   - Start and Stop run on the engine's controlling thread; the replay
//     thread is the only writer of its awareness's value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zeph/port/carray.h"
#include "zeph/port/sync.h"
#include "zeph/port/types.h"
#include "zeph/port/worker.h"

class CAware {
 public:
  // Longest value accepted, in bytes (a terminator is stored after it).
  static constexpr int kMaxValue = 1024;

  CAware();
  CAware(const CAware&) = delete;
  CAware& operator=(const CAware&) = delete;
  virtual ~CAware();

  virtual void SetParam(const char* key, const char* value);
  virtual void Start();
  virtual void Stop();

  // Stores length bytes of data. A length above 1024 (or negative, or data
  // null with a length) is rejected: the awareness then reports no value
  // until the next accepted store, and false is returned.
  bool SetValue(const char* data, int length);
  // Copies the latest value and a terminator into buffer (at least 1025
  // bytes) and its length into *length. False, buffer untouched, when there
  // is no value.
  bool GetValue(char* buffer, int* length);
  bool IsRunning();
  // Appends a handle; a handle added twice is set twice. Not owned.
  void AddListener(void* hEvent);
  // Sets every listener once, in the order they were added.
  void NotifyListeners();
  // Wiring, before Start: the listeners of other, which this replaces.
  void CopyListenersFrom(const CAware& other) {
    for (void* h : other.m_listeners) m_listeners.Add(h);
  }
  // Copies at most 254 bytes of the text.
  void SetDataLoc(const char* text);
  const char* GetDataLoc() const { return m_dataLoc; }
  // The name the event stream gives this awareness's values (the source's
  // name buffer, which outlives it). Wiring, before Start.
  void SetName(const char* name) { m_pName = name; }

  // One lock for all awareness values of the process. Defined with the
  // library's other load-time state (LibraryState.cc).
  static CCriticalSection m_valueLock;

 protected:
  char m_value[kMaxValue + 1] ZEPH_GUARDED_BY(m_valueLock);
  int32_t m_valueLength ZEPH_GUARDED_BY(m_valueLock);
  std::atomic<bool> m_hasValue;
  std::atomic<bool> m_running;
  CArray<void*, void*> m_listeners;
  char m_dataLoc[255];
  const char* m_pName = nullptr;
};

class CNetworkAware : public CAware {};
class CDeviceAware : public CAware {};

// Application state. Nothing produces its values: it never holds one, and
// Start and Stop leave it stopped.
class CAppAware : public CAware {};

// The time of a trace entry, a text of seconds as atof reads it, in whole
// milliseconds truncated toward zero. Negative, unreadable and non-finite
// times give 0; times beyond a day are cut to a day.
int64_t TraceTimeMs(const char* text);

// The one section of the INI file at path that has the key "Len", in *area;
// false when the file cannot be read or has none or several.
bool TraceAreaOf(const char* path, std::string* area);

// Most entries a trace can hold: entry numbers have at most four digits.
constexpr int kMaxTraceEntries = 9999;

// The number of entries of a trace, its "Len" text as atoi reads it; every
// count above kMaxTraceEntries (whatever its number of digits) is
// kMaxTraceEntries, and a negative one is 0.
int TraceEntryCount(const char* text);

// Trace replay shared by CVelbin and CAvailableCPU, which differ only in
// their base. Replays the INI trace at m_fileDir, section m_fileArea, once
// per Start, on a thread of its own.
//
// Stop ends a replay in progress promptly (the replay waits between entries
// on an event Stop sets and checks for a stop before each entry) and waits
// for the replay thread before it returns, so the object is never freed
// under a running replay and a Start after Stop never runs two replays.
template <class TBase>
class CTraceAware : public TBase {
 public:
  static constexpr int kMaxEntries = kMaxTraceEntries;

  CTraceAware();
  ~CTraceAware() override;

  // Only while the data location is "File": "fileDir" (the trace's path,
  // opened exactly as given) and "fileArea" (its section). Other keys, and
  // every key before the location is "File", are ignored.
  void SetParam(const char* key, const char* value) override;
  // Marks the awareness running and starts a replay from entry 1. Does
  // nothing while a replay thread is still held (until Stop).
  void Start() override;
  // Clears running, ends the replay and waits for its thread.
  void Stop() override;

 protected:
  static DWORD ReplayThread(void* pThis);
  void ReplayTrace();

  // The replay thread; its handle is held also once the replay has ended,
  // until Stop. Its stop protocol sets m_hStopReplay and then waits for it
  // without limit.
  CWorkerThread m_worker{1};
  char m_fileDir[255];
  char m_fileArea[255];
  HANDLE m_hStopReplay;  // manual-reset; set by Stop, reset by Start
  // When Start was called (engine clock, ns): entry times count from here.
  // Written by Start before it makes the replay thread, then only read.
  LONGLONG m_replayStartNs = 0;
};

// Trace-driven bandwidth awareness (category "Awareness.NetworkAware.Velbin").
class CVelbin : public CTraceAware<CNetworkAware> {};

// Trace-driven CPU awareness (category "Awareness.DeviceAware.AvailableCPU").
class CAvailableCPU : public CTraceAware<CDeviceAware> {};
