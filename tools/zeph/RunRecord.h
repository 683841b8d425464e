// CRunRecord: what a host writes about one run of its engine when asked,
// the event stream (--events FILE, JSON lines as they come; EventLog.h) and
// the timeline picture (--timeline FILE.svg, when the run ends;
// Timeline.h). zeph run and Nimbrel write them alike through this class.
//
// Both outputs are opened before the engine starts, without blocking, so a
// path that cannot be written is refused at once; a FIFO whose reader comes
// later is no failure. Each is written by a COutputStream thread of its
// own, so a slow or stuck output never holds the host's thread or an
// engine thread.
//
// Thread contract: the host's thread calls every member, one at a time;
// the engine calls the log's OnEvent from its own threads (see EventLog.h)
// between Begin and the engine's Stop, and Close comes after that Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "EventLog.h"
#include "zeph/port/stream.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

// Writes out what waits in pOut (bounded: COutputStream::kStallMs without
// progress) and closes it; false, with a line on stderr ("WHO: cannot write
// WHAT to PATH: why; the run ends"), when it failed. A null pOut is true.
bool CloseOutputStream(const std::string& who, COutputStream* pOut, const char* what,
                       const std::string& path);

class CRunRecord {
 public:
  // who opens every line this writes on stderr ("zeph run", "nimbrel").
  explicit CRunRecord(std::string who);
  ~CRunRecord();
  CRunRecord(const CRunRecord&) = delete;
  CRunRecord& operator=(const CRunRecord&) = delete;

  // Opens the outputs asked for (an empty path: none). False, with a line
  // on stderr naming the path and why, when one cannot be written. A
  // stream that fails later posts uMsg to hWnd when hWnd is not null.
  bool Open(const std::string& events, const std::string& timeline, HWND hWnd = nullptr,
            UINT uMsg = 0);
  // The observer to give the engine, its time counted from startUs; null
  // when neither output was asked for.
  CEventLog* Begin(uint64_t startUs);
  // After the engine has stopped, its run having lasted until endUs: the
  // stream written out (bounded: COutputStream::kStallMs without
  // progress), then the picture rendered and written. False, with a line on
  // stderr for each output that failed. A second call does nothing.
  bool Close(uint64_t endUs);

 private:
  bool OpenOne(const std::string& path, HWND hWnd, UINT uMsg, std::unique_ptr<COutputStream>* pOut);

  std::string m_who;
  std::string m_eventsPath;
  std::string m_timelinePath;
  std::unique_ptr<COutputStream> m_events;
  std::unique_ptr<COutputStream> m_timeline;
  std::unique_ptr<CEventLog> m_log;
  bool m_closed = false;
};
