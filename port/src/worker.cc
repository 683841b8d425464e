#include "zeph/port/worker.h"

#include "zeph/port/sync.h"

CWorkerThread::CWorkerThread(int nMaxWaits, DWORD dwWaitMs)
    : m_nMaxWaits(nMaxWaits < 1 ? 1 : nMaxWaits), m_dwWaitMs(dwWaitMs) {}

CWorkerThread::~CWorkerThread() {
  Stop();
  Await();
}

bool CWorkerThread::Start(LPTHREAD_START_ROUTINE pRoutine, void* pParam, HANDLE hWake) {
  if (m_hThread != nullptr || GivenUpStillRuns()) return false;
  m_hWake = hWake;
  // Running before the thread exists, so its first look at the state sees it.
  m_state.store(WS_RUNNING);
  m_hThread = CreateThread(nullptr, 0, pRoutine, pParam, 0, nullptr);
  if (m_hThread == nullptr) {
    m_state.store(WS_IDLE);
    return false;
  }
  return true;
}

bool CWorkerThread::Stop() {
  if (m_hThread == nullptr) return true;
  bool ended = false;
  for (int i = 0; i < m_nMaxWaits && !ended; ++i) {
    m_state.store(WS_STOP_REQUESTED);
    if (m_hWake != nullptr) SetEvent(m_hWake);
    SetThreadPriority(m_hThread, THREAD_PRIORITY_HIGHEST);
    // A handle that cannot be waited on counts as ended.
    ended = WaitForSingleObject(m_hThread, m_dwWaitMs) != WAIT_TIMEOUT;
  }
  if (ended) {
    CloseHandle(m_hThread);
  } else {
    // Start refuses while a given-up thread runs, so none is held yet.
    m_hGivenUp = m_hThread;
  }
  m_hThread = nullptr;
  m_hWake = nullptr;
  m_state.store(WS_IDLE);
  return ended;
}

void CWorkerThread::RequestStop() {
  if (m_hThread != nullptr) m_state.store(WS_STOP_REQUESTED);
}

void CWorkerThread::Await() {
  if (m_hGivenUp == nullptr) return;
  WaitForSingleObject(m_hGivenUp, INFINITE);
  CloseHandle(m_hGivenUp);
  m_hGivenUp = nullptr;
}

void CWorkerThread::LetGo() {
  if (m_hGivenUp == nullptr) return;
  CloseHandle(m_hGivenUp);  // detaches the thread; it goes on running
  m_hGivenUp = nullptr;
}

bool CWorkerThread::GivenUpStillRuns() {
  if (m_hGivenUp == nullptr) return false;
  if (WaitForSingleObject(m_hGivenUp, 0) == WAIT_TIMEOUT) return true;
  CloseHandle(m_hGivenUp);
  m_hGivenUp = nullptr;
  return false;
}
