/*
 * Opens up to two output streams, gives the engine one log for both, and finishes them at the end.
 * Events reach their stream through the log, while the timeline is taken from the log and rendered
 * only in Close. Open must therefore come before Begin, and Begin before Close.
 */
#include "RunRecord.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "Timeline.h"

CRunRecord::CRunRecord(std::string who) : m_who(std::move(who)) {}

// Whatever happened, the outputs' threads end with the record.
CRunRecord::~CRunRecord() = default;

bool CRunRecord::OpenOne(const std::string& path, HWND hWnd, UINT uMsg,
                         std::unique_ptr<COutputStream>* pOut) {
  if (path.empty()) return true;
  auto stream = std::make_unique<COutputStream>();
  int error = 0;
  if (!stream->Open(path.c_str(), &error)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", m_who.c_str(), path.c_str(),
                 std::strerror(error));
    return false;
  }
  if (hWnd != nullptr) stream->SetFailureNotice(hWnd, uMsg);
  *pOut = std::move(stream);
  return true;
}

bool CRunRecord::Open(const std::string& events, const std::string& timeline, HWND hWnd,
                      UINT uMsg) {
  m_eventsPath = events;
  m_timelinePath = timeline;
  // A refused events path stops here, so the timeline path is then never opened.
  return OpenOne(events, hWnd, uMsg, &m_events) && OpenOne(timeline, hWnd, uMsg, &m_timeline);
}

CEventLog* CRunRecord::Begin(uint64_t startUs) {
  if (m_events == nullptr && m_timeline == nullptr) return nullptr;
  // m_log is declared after the streams, so it is destroyed before the one it points to.
  m_log = std::make_unique<CEventLog>(m_events.get(), m_timeline != nullptr, startUs);
  return m_log.get();
}

bool CloseOutputStream(const std::string& who, COutputStream* pOut, const char* what,
                       const std::string& path) {
  if (pOut == nullptr || pOut->Close()) return true;
  std::fprintf(stderr, "%s: cannot write %s to %s: %s; the run ends\n", who.c_str(), what,
               path.c_str(), pOut->Error().c_str());
  return false;
}

bool CRunRecord::Close(uint64_t endUs) {
  if (m_closed) return true;
  // Set before the work, so a second call returns true even if the first returned false.
  m_closed = true;
  bool written = CloseOutputStream(m_who, m_events.get(), "the event stream", m_eventsPath);
  if (m_timeline != nullptr && m_log != nullptr) {
    m_timeline->Write(RenderTimeline(m_log->Timeline(endUs)));
    // The call stands left of && so the timeline is closed even when the event stream failed.
    written =
        CloseOutputStream(m_who, m_timeline.get(), "the timeline", m_timelinePath) && written;
  }
  return written;
}
