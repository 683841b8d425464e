#include "zeph/ZephFormat.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "EngineControl.h"
#include "LibraryState.h"
#include "zeph/port/clock.h"
#include "zeph/port/shared_section.h"
#include "zeph/port/text.h"

namespace {

constexpr size_t kTextSize = 1024;
constexpr size_t kWords = kTextSize / sizeof(uint64_t);

// The "FORMAT" area, mapped by every process of the user. A seqlock guards
// the text: a writer makes the sequence odd, writes, and makes it even again;
// a reader copies the text and keeps the copy only if the sequence was the
// same even number before and after. All accesses go through atomic_ref so
// the protocol holds across processes and is visible to ThreadSanitizer.
// Each text word is stored with release and loaded with acquire (plain moves
// on x86): a reader that sees any word of a newer text therefore also sees
// that writer's odd sequence on its second read, and discards the copy.
struct FormatArea {
  uint64_t sequence;
  uint64_t words[kWords];
};

// A writer that died between its two sequence steps leaves the sequence odd
// for ever. After this long, readers take what is there and writers take
// the area over, so nobody waits for a dead process.
constexpr uint64_t kStaleWriterMs = 200;

FormatArea* Area() {
  static FormatArea* area = [] {
    void* shared = MapSharedSection("FORMAT", sizeof(FormatArea));
    if (shared != nullptr) return static_cast<FormatArea*>(shared);
    static FormatArea local{};
    return &local;
  }();
  return area;
}

std::atomic_ref<uint64_t> Sequence(FormatArea* area) {
  return std::atomic_ref<uint64_t>(area->sequence);
}

void Publish(const char* text) {
  FormatArea* area = Area();
  uint64_t words[kWords] = {};
  CopyText(reinterpret_cast<char*>(words), kTextSize, text);

  auto sequence = Sequence(area);
  uint64_t seen = sequence.load(std::memory_order_relaxed);
  uint64_t waitStart = 0;
  uint64_t mine;
  for (;;) {
    if ((seen & 1) == 0) {
      mine = seen + 1;
      if (sequence.compare_exchange_weak(seen, mine, std::memory_order_acq_rel)) break;
      continue;
    }
    uint64_t now = GetMonotonicMs();
    if (waitStart == 0) waitStart = now;
    if (now - waitStart > kStaleWriterMs) {
      // Take over from a writer that never finished; stay odd.
      mine = seen + 2;
      if (sequence.compare_exchange_weak(seen, mine, std::memory_order_acq_rel)) break;
      continue;
    }
    std::this_thread::yield();
    seen = sequence.load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < kWords; ++i) {
    std::atomic_ref<uint64_t>(area->words[i]).store(words[i], std::memory_order_release);
  }
  sequence.store(mine + 1, std::memory_order_release);
}

void ReadPublished(char (&out)[kTextSize]) {
  FormatArea* area = Area();
  auto sequence = Sequence(area);
  uint64_t words[kWords];
  uint64_t waitStart = 0;
  for (;;) {
    uint64_t before = sequence.load(std::memory_order_acquire);
    for (size_t i = 0; i < kWords; ++i) {
      words[i] = std::atomic_ref<uint64_t>(area->words[i]).load(std::memory_order_acquire);
    }
    uint64_t after = sequence.load(std::memory_order_relaxed);
    if ((before & 1) == 0 && before == after) break;
    uint64_t now = GetMonotonicMs();
    if (waitStart == 0) waitStart = now;
    if (now - waitStart > kStaleWriterMs) break;
    std::this_thread::yield();
  }
  std::memcpy(out, words, kTextSize);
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

CZephFormat::CZephFormat() : m_startTime(_time64(nullptr)) {
  CopyText(m_actionLabel, "\tACTION: ");
  CSingleLock lock(&m_dataLock, TRUE);
  m_curAction[0] = '\0';
}

CZephFormat::~CZephFormat() {
  CSingleLock lock(&m_dataLock, TRUE);
  m_itemArray.RemoveAll();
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
      FormatValue();
      OnReceive();
      return;
  }
}

void CZephFormat::FormatValue() {
  CSingleLock lock(&m_dataLock, TRUE);
  char text[kTextSize];
  TextBuilder builder{text, sizeof text};
  text[0] = '\0';
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "time: %d\t",
                static_cast<int32_t>(_time64(nullptr) - m_startTime));
  builder.Append(elapsed);
  for (const FMItem& item : m_itemArray) {
    builder.Append(item.szName);
    builder.Append(": ");
    builder.Append(item.szValue);
    builder.Append("; ");
  }
  builder.Append(m_actionLabel);
  builder.Append(m_curAction);
  Publish(text);
  NotifyArchitectureUpdated();
}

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
