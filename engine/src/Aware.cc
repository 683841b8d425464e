#include "Aware.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Observer.h"
#include "zeph/Numbers.h"
#include "zeph/port/clock.h"
#include "zeph/port/ini.h"
#include "zeph/port/sync.h"
#include "zeph/port/text.h"
#include "zeph/port/thread.h"

// CAware::m_valueLock is defined in LibraryState.cc, which fixes the order
// in which the library's load-time state is constructed.

CAware::CAware() : m_valueLength(0), m_hasValue(false), m_running(false) {
  m_value[0] = '\0';
  m_dataLoc[0] = '\0';
}

CAware::~CAware() = default;

void CAware::SetParam(const char*, const char*) {}
void CAware::Start() {}
void CAware::Stop() {}

bool CAware::SetValue(const char* data, int length) {
  if (length < 0 || length > kMaxValue || (data == nullptr && length > 0)) {
    CSingleLock lock(&m_valueLock, TRUE);
    m_hasValue.store(false, std::memory_order_relaxed);
    return false;
  }
  {
    CSingleLock lock(&m_valueLock, TRUE);
    if (length > 0) std::memcpy(m_value, data, static_cast<size_t>(length));
    m_value[length] = '\0';
    m_valueLength = length;
    m_hasValue.store(true, std::memory_order_relaxed);
  }
  // Outside the lock: the observer may read values itself.
  if (Observed()) ReportValue(m_pName, data, length);
  return true;
}

bool CAware::GetValue(char* buffer, int* length) {
  if (buffer == nullptr || length == nullptr) return false;
  if (!m_hasValue.load(std::memory_order_relaxed)) return false;
  CSingleLock lock(&m_valueLock, TRUE);
  // Checked again under the lock: a rejected store may have cleared it.
  if (!m_hasValue.load(std::memory_order_relaxed)) return false;
  std::memcpy(buffer, m_value, static_cast<size_t>(m_valueLength));
  buffer[m_valueLength] = '\0';
  *length = m_valueLength;
  return true;
}

bool CAware::IsRunning() { return m_running.load(); }

void CAware::AddListener(void* hEvent) { m_listeners.Add(hEvent); }

void CAware::NotifyListeners() {
  for (void* h : m_listeners) SetEvent(h);
}

void CAware::SetDataLoc(const char* text) { CopyText(m_dataLoc, text); }

// ---------------------------------------------------------------------------

int64_t TraceTimeMs(const char* text) {
  double seconds = zeph::ReadDecimal(text);
  // Out-of-range times (huge, negative, not finite) must not turn into
  // undefined integer conversions; they are clamped to a day at most.
  double ms = std::isfinite(seconds) ? seconds * 1000.0 : 0.0;
  if (ms < 0.0) ms = 0.0;
  if (ms > 86400000.0) ms = 86400000.0;
  // Decimal times are not exact in binary: 1.001 s is 1000.9999... ms. A
  // nudge far below a millisecond keeps such times whole before the
  // truncation, which still cuts 1.5 ms to 1.
  return static_cast<int64_t>(ms + 1e-6);
}

bool TraceAreaOf(const char* path, std::string* area) {
  CIniFile ini;
  if (!ini.IniOpen(path)) return false;
  std::string found;
  int count = 0;
  for (const std::string& section : ini.Sections()) {
    char text[20] = {};
    if (!ini.ReadIni(section.c_str(), "Len", text)) continue;
    found = section;
    ++count;
  }
  if (count != 1) return false;
  *area = found;
  return true;
}

int TraceEntryCount(const char* text) {
  // As atoi reads it (blanks, a sign, digits), but a count above the most
  // entries a trace holds, however many digits it has, is that most.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int count = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    count = count * 10 + (*p - '0');
    if (count > kMaxTraceEntries) count = kMaxTraceEntries + 1;
  }
  if (negative) return 0;
  return count > kMaxTraceEntries ? kMaxTraceEntries : count;
}

template <class TBase>
CTraceAware<TBase>::CTraceAware() : m_hStopReplay(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  m_fileDir[0] = '\0';
  m_fileArea[0] = '\0';
}

template <class TBase>
CTraceAware<TBase>::~CTraceAware() {
  Stop();
  CloseHandle(m_hStopReplay);
}

template <class TBase>
void CTraceAware<TBase>::SetParam(const char* key, const char* value) {
  if (key == nullptr || std::strcmp(this->m_dataLoc, "File") != 0) return;
  if (std::strcmp(key, "fileDir") == 0) {
    CopyText(m_fileDir, value);
  } else if (std::strcmp(key, "fileArea") == 0) {
    CopyText(m_fileArea, value);
  }
}

template <class TBase>
void CTraceAware<TBase>::Start() {
  if (m_worker.GetHandle() != nullptr) return;
  ResetEvent(m_hStopReplay);
  this->m_running.store(true);
  m_replayStartNs = GetClockNs();
  m_worker.Start(&CTraceAware::ReplayThread, this, m_hStopReplay);
}

template <class TBase>
void CTraceAware<TBase>::Stop() {
  this->m_running.store(false);
  // The replay blocks only on m_hStopReplay between entries, so the first
  // wait normally ends it; the wait must not stay bounded, since the thread
  // uses this object.
  m_worker.Stop();
  m_worker.Await();
}

template <class TBase>
DWORD CTraceAware<TBase>::ReplayThread(void* pThis) {
  auto* self = static_cast<CTraceAware*>(pThis);
  // Nothing may leave a thread's entry: it would end the process.
  try {
    self->ReplayTrace();
  } catch (...) {
  }
  self->m_worker.Ended();
  return 0;
}

template <class TBase>
void CTraceAware<TBase>::ReplayTrace() {
  CIniFile ini;
  ini.IniOpen(m_fileDir);

  char lenText[20] = {};
  ini.ReadIni(m_fileArea, "Len", lenText);
  const int count = TraceEntryCount(lenText);

  // Each entry is due at the replay's start (the Start call, so neither the
  // thread's start nor the reading of the trace delays the whole trace) plus
  // its own time in whole milliseconds, on the engine's clock: waiting for
  // that instant (not for the gap since the previous entry) keeps the
  // lateness of one entry out of the next, so a long trace plays as long as
  // it was recorded. The gaps between entries are still the trace's.
  const LONGLONG startNs = m_replayStartNs;
  int64_t previousMs = 0;
  for (int i = 1; i <= count; ++i) {
    char key[16];
    char timeText[64] = {};
    char value[64] = {};
    std::snprintf(key, sizeof key, "t%d", i);
    ini.ReadIni(m_fileArea, key, timeText);
    std::snprintf(key, sizeof key, "v%d", i);
    ini.ReadIni(m_fileArea, key, value);

    // A time before its predecessor is due with it: no delay.
    const int64_t entryMs = std::max(TraceTimeMs(timeText), previousMs);
    const LONGLONG deadlineNs = startNs + entryMs * 1'000'000;

    // Waiting on the stop event both sleeps and ends the replay at once
    // when Stop sets it; a deadline already past still checks for a stop.
    DWORD r = WaitForSingleObjectUntil(m_hStopReplay, deadlineNs);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) {
      // No stop event could be made: sleep plainly, stopping via m_running.
      const LONGLONG now = GetClockNs();
      if (now < deadlineNs) Sleep(static_cast<DWORD>((deadlineNs - now + 999'999) / 1'000'000));
      if (!this->m_running.load()) break;
    }

    // The whole 64-byte block is the stored value; its text ends at the
    // first zero byte.
    this->SetValue(value, static_cast<int>(sizeof value));
    this->NotifyListeners();
    previousMs = entryMs;
  }
  ini.IniClose();
}

template class CTraceAware<CNetworkAware>;
template class CTraceAware<CDeviceAware>;
