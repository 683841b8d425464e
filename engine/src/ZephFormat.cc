#include "zeph/ZephFormat.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BusStatus.h"
#include "EngineControl.h"
#include "LibraryState.h"
#include "zeph/port/clock.h"
#include "zeph/port/no_destructor.h"
#include "zeph/port/shared_section.h"
#include "zeph/port/text.h"

namespace {

constexpr size_t kTextSize = 1024;
constexpr size_t kWords = kTextSize / sizeof(uint64_t);

// The text of this process's latest publication, kept beside the shared
// record: GetValue falls back to it when the shared record cannot be read.
// A seqlock guards it: a writer makes the sequence odd, writes, and makes it
// even again; a reader copies the text and keeps the copy only if the
// sequence was the same even number before and after. All accesses go
// through atomic_ref so ThreadSanitizer sees the protocol.
struct FormatArea {
  uint64_t sequence;
  uint64_t words[kWords];
};

// The record of the "FORMAT" area that every process of the user reads: the
// text, then who published it (zero when that board has gone). Older
// engines wrote the text alone, which reads as published by nobody.
struct FormatRecord {
  uint64_t words[kWords];
  uint64_t publisherPid;
  uint64_t publisherStart;
};

CSharedRecord& Shared() {
  static NoDestructor<CSharedRecord> record("FORMAT", sizeof(FormatRecord));
  return *record;
}

FormatArea& Local() {
  static FormatArea local{};
  return local;
}

std::atomic_ref<uint64_t> Sequence(FormatArea* area) {
  return std::atomic_ref<uint64_t>(area->sequence);
}

// Within a process, publications never overlap (m_dataLock); the local
// copy has one writer at a time.
void PublishLocal(const uint64_t (&words)[kWords]) {
  FormatArea* area = &Local();
  auto sequence = Sequence(area);
  // An exchange with acquire: no word below is written before the sequence
  // is odd.
  const uint64_t mine = sequence.load(std::memory_order_relaxed) | 1;
  sequence.exchange(mine, std::memory_order_acq_rel);
  for (size_t i = 0; i < kWords; ++i) {
    std::atomic_ref<uint64_t>(area->words[i]).store(words[i], std::memory_order_release);
  }
  sequence.store(mine + 1, std::memory_order_release);
}

void ReadLocal(uint64_t (&words)[kWords]) {
  FormatArea* area = &Local();
  auto sequence = Sequence(area);
  for (;;) {
    const uint64_t before = sequence.load(std::memory_order_acquire);
    for (size_t i = 0; i < kWords; ++i) {
      words[i] = std::atomic_ref<uint64_t>(area->words[i]).load(std::memory_order_acquire);
    }
    const uint64_t after = sequence.load(std::memory_order_relaxed);
    if ((before & 1) == 0 && before == after) return;
    std::this_thread::yield();
  }
}

// Set while this process's latest publication is in the local copy but not
// yet (or never, when the shared area fails) in the shared record: readers
// of this process then take the local copy, which is the newer one.
std::atomic<bool> g_bSharedBehind{false};

std::atomic<uint64_t> g_otherPublisher{0};

// Notes the record's publisher when it is another engine that still runs.
void NoteOtherPublisher(const FormatRecord& record) {
  if (record.publisherPid == 0 || g_otherPublisher.load(std::memory_order_relaxed) != 0) return;
  const ProcessIdentity self = GetCurrentProcessIdentity();
  if (record.publisherPid == self.pid && record.publisherStart == self.startTime) return;
  if (IsProcessRunning(ProcessIdentity{record.publisherPid, record.publisherStart})) {
    g_otherPublisher.store(record.publisherPid, std::memory_order_relaxed);
  }
}

// Publishes text locally, calls tell (when given), then writes the shared
// record. A host told by tell that reads at once gets the new text from the
// local copy; other processes see it once the shared record is written,
// which costs the one telling nothing.
void Publish(const char* text, bool bEnded, void (*tell)() = nullptr) {
  FormatRecord record{};
  CopyText(reinterpret_cast<char*>(record.words), kTextSize, text);
  if (!bEnded) {
    const ProcessIdentity self = GetCurrentProcessIdentity();
    record.publisherPid = self.pid;
    record.publisherStart = self.startTime;
  }
  g_bSharedBehind.store(true);
  PublishLocal(record.words);
  if (tell != nullptr) tell();
  if (!bEnded && g_otherPublisher.load(std::memory_order_relaxed) == 0) {
    FormatRecord previous;
    if (Shared().Read(&previous)) NoteOtherPublisher(previous);
  }
  if (Shared().Publish(&record)) g_bSharedBehind.store(false);
}

// The latest record any process published; false when none can be read.
bool ReadShared(FormatRecord* record) { return Shared().Read(record); }

void ReadPublished(char (&out)[kTextSize]) {
  FormatRecord record;
  if (!g_bSharedBehind.load() && ReadShared(&record)) {
    std::memcpy(out, record.words, kTextSize);
    NoteOtherPublisher(record);
  } else {
    uint64_t words[kWords];
    ReadLocal(words);
    std::memcpy(out, words, kTextSize);
  }
  // Another process may have left anything there; the copy is always a text.
  out[kTextSize - 1] = '\0';
}

// Per process: a window handle means nothing in another process.
std::atomic<HWND> g_formatWnd{nullptr};

// Appends piece to a text being built; once one piece has been cut, nothing
// more is appended, so the result is always a prefix of the whole text.
struct TextBuilder {
  char* text;
  size_t size;
  size_t length = 0;
  bool full = false;

  void Append(const char* piece) {
    if (full) return;
    size_t n = std::strlen(piece);
    size_t room = size - 1 - length;
    if (n > room) {
      n = Utf8Prefix(piece, room);
      full = true;
    }
    std::memcpy(text + length, piece, n);
    length += n;
    text[length] = '\0';
  }
};

}  // namespace

CZephFormat::CZephFormat() : m_startTime(GetClockSeconds()) {
  CopyText(m_actionLabel, "\tACTION: ");
  CSingleLock lock(&m_dataLock, TRUE);
  m_curAction[0] = '\0';
}

CZephFormat::~CZephFormat() {
  CSingleLock lock(&m_dataLock, TRUE);
  m_itemArray.RemoveAll();
  if (!m_bPublished) return;
  // The text stays for readers, now marked as published by an engine that
  // has ended, unless another process has published since.
  FormatRecord record;
  const ProcessIdentity self = GetCurrentProcessIdentity();
  if (ReadShared(&record) && record.publisherPid == self.pid &&
      record.publisherStart == self.startTime) {
    char* text = reinterpret_cast<char*>(record.words);
    text[kTextSize - 1] = '\0';
    Publish(text, true);
  }
}

void CZephFormat::Add(FORMATTYPE type, const char* name, const char* value) {
  CSingleLock lock(&m_dataLock, TRUE);
  switch (type) {
    case FT_AWARENESS: {
      FMItem item;
      CopyText(item.szName, name);
      CopyText(item.szValue, value);
      // Compare the cut names, so a long name given twice is one item.
      for (FMItem& existing : m_itemArray) {
        if (std::strcmp(existing.szName, item.szName) == 0) {
          CopyText(existing.szValue, item.szValue);
          return;
        }
      }
      m_itemArray.Add(item);
      return;
    }
    case FT_ACTION:
      CopyText(m_curAction, value);
      FormatValueLocked(&CZephFormat::OnReceive);
      return;
  }
}

void CZephFormat::FormatValue() {
  CSingleLock lock(&m_dataLock, TRUE);
  FormatValueLocked();
}

void CZephFormat::FormatValueLocked(void (*tell)()) {
  char text[kTextSize];
  TextBuilder builder{text, sizeof text};
  text[0] = '\0';
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "time: %d\t",
                static_cast<int32_t>(GetClockSeconds() - m_startTime));
  builder.Append(elapsed);
  for (const FMItem& item : m_itemArray) {
    builder.Append(item.szName);
    builder.Append(": ");
    builder.Append(item.szValue);
    builder.Append("; ");
  }
  builder.Append(m_actionLabel);
  builder.Append(m_curAction);
  Publish(text, false, tell);
  m_bPublished = true;
  // A published action (not a plain rebuild) is news for the bus readers.
  if (tell != nullptr) {
    if (CBusStatus* bus = g_pBusStatus.load()) bus->Published(text, m_curAction);
  }
  NotifyArchitectureUpdated();
}

bool CZephFormat::IsPublisherRunning() {
  FormatRecord record;
  if (!ReadShared(&record)) return false;
  return IsProcessRunning(ProcessIdentity{record.publisherPid, record.publisherStart});
}

uint64_t CZephFormat::GetOtherPublisher() { return g_otherPublisher.load(std::memory_order_relaxed); }

char* CZephFormat::GetValue() {
  thread_local char value[kTextSize];
  ReadPublished(value);
  return value;
}

void CZephFormat::OnReceive() {
  // With no window set there is nobody to tell; a post to the null window
  // would pile up in the posting thread's own queue, which nobody drains.
  HWND hWnd = g_formatWnd.load();
  if (hWnd == nullptr) return;
  PostMessageA(hWnd, g_nFormatValueHasBeenUpdated, 0, 0);
}

void CZephFormat::SetHWnd(CWnd* wnd) { g_formatWnd.store(wnd != nullptr ? wnd->m_hWnd : nullptr); }
