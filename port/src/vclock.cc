#include "zeph/port/vclock.h"

#include <sched.h>

#include <algorithm>

#include "vclock_detail.h"
#include "zeph/port/sync.h"

namespace zeph::port_detail {

std::atomic<bool> g_virtualOn{false};
std::atomic<int> g_virtualCore{-1};
std::atomic<int64_t> g_virtualNowNs{0};
thread_local VThread* t_vthread = nullptr;

VirtualScheduler& Scheduler() {
  // Leaked on purpose: a thread may still leave it at process exit.
  static VirtualScheduler* scheduler = new VirtualScheduler;
  return *scheduler;
}

VThread* VirtualScheduler::AttachHost() {
  auto* t = new VThread;
  CMutexLock lock(&m);
  t->order = m_nextOrder++;
  t->host = true;
  m_host = t;
  m_holder = t;
  return t;
}

VThread* VirtualScheduler::Add() {
  auto* t = new VThread;
  CMutexLock lock(&m);
  t->order = m_nextOrder++;
  m_runnable.push_back(t);
  if (m_holder == nullptr) PassLocked();
  return t;
}

void VirtualScheduler::Cancel(VThread* t) {
  {
    CMutexLock lock(&m);
    m_runnable.erase(std::remove(m_runnable.begin(), m_runnable.end(), t), m_runnable.end());
    if (m_holder == t) PassLocked();
  }
  delete t;
}

void VirtualScheduler::Enter(VThread* t) {
  CMutexLock lock(&m);
  AwaitTurnLocked(t);
}

void VirtualScheduler::Leave(VThread* t) {
  {
    CMutexLock lock(&m);
    if (t->blocked) UnblockLocked(t);
    m_runnable.erase(std::remove(m_runnable.begin(), m_runnable.end(), t), m_runnable.end());
    if (m_host == t) m_host = nullptr;
    if (m_holder == t) PassLocked();
  }
  delete t;
}

void VirtualScheduler::PrepareWait(VThread* t) {
  CMutexLock lock(&m);
  t->wakePending = false;
}

bool VirtualScheduler::Block(VThread* t, const int64_t* pDeadlineNs, bool idleWatch,
                             bool* pIdle) {
  CMutexLock lock(&m);
  if (pIdle != nullptr) *pIdle = false;
  if (t->wakePending) {
    t->wakePending = false;
    return false;
  }
  if (pDeadlineNs != nullptr && *pDeadlineNs <= g_virtualNowNs.load()) return true;
  t->blocked = true;
  t->timedOut = false;
  t->idleWoken = false;
  t->idleWatch = idleWatch && t == m_host;
  t->timed = pDeadlineNs != nullptr;
  if (t->timed) {
    t->deadlineNs = *pDeadlineNs;
    m_timers.insert(KeyOf(t));
    if (!t->host) ++m_otherTimers;
  }
  if (m_holder == t || m_holder == nullptr) PassLocked();
  AwaitTurnLocked(t);
  if (pIdle != nullptr) *pIdle = t->idleWoken;
  return t->timedOut || t->idleWoken;
}

void VirtualScheduler::Wake(VThread* t) {
  CMutexLock lock(&m);
  if (!t->blocked) {
    t->wakePending = true;
    return;
  }
  UnblockLocked(t);
  m_runnable.push_back(t);
  if (m_holder == nullptr) PassLocked();
}

void VirtualScheduler::UnblockLocked(VThread* t) {
  if (t->timed) {
    m_timers.erase(KeyOf(t));
    if (!t->host) --m_otherTimers;
    t->timed = false;
  }
  t->blocked = false;
}

void VirtualScheduler::PassLocked() {
  VThread* next = nullptr;
  if (!m_runnable.empty()) {
    next = m_runnable.front();
    m_runnable.pop_front();
  } else if (m_otherTimers == 0 && m_host != nullptr && m_host->blocked && m_host->idleWatch) {
    next = m_host;
    UnblockLocked(next);
    next->idleWoken = true;
  } else if (!m_timers.empty()) {
    next = std::get<3>(*m_timers.begin());
    // Time only moves forward: a deadline already past wakes at once.
    if (next->deadlineNs > g_virtualNowNs.load()) g_virtualNowNs.store(next->deadlineNs);
    UnblockLocked(next);
    next->timedOut = true;
  }
  // With none, every thread waits without a deadline: the next Wake (from a
  // thread not taking part) hands the baton on.
  m_holder = next;
  if (next != nullptr) next->cv.SignalAll();
}

void VirtualScheduler::AwaitTurnLocked(VThread* t) {
  while (m_holder != t) t->cv.Wait(&m);
}

}  // namespace zeph::port_detail

using zeph::port_detail::g_virtualNowNs;
using zeph::port_detail::g_virtualCore;
using zeph::port_detail::g_virtualOn;
using zeph::port_detail::Scheduler;
using zeph::port_detail::t_vthread;

namespace {
// The host's own cores, given back when the clock ends.
cpu_set_t g_hostCores;
bool g_hostPinned = false;
}  // namespace

void zeph::port_detail::KeepToVirtualCore() {
  const int core = g_virtualCore.load();
  if (core < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  (void)sched_setaffinity(0, sizeof one, &one);
}

bool BeginVirtualClock() {
  if (g_virtualOn.load()) return false;
  g_virtualNowNs.store(0);
  // One thread runs at a time, so they all share the host's core: a hand-
  // over then wakes a thread where the one giving up the turn just ran,
  // without waking another core (which costs tens of microseconds).
  g_hostPinned = sched_getaffinity(0, sizeof g_hostCores, &g_hostCores) == 0;
  g_virtualCore.store(g_hostPinned ? sched_getcpu() : -1);
  if (g_hostPinned) zeph::port_detail::KeepToVirtualCore();
  t_vthread = Scheduler().AttachHost();
  g_virtualOn.store(true);
  return true;
}

void EndVirtualClock() {
  if (!g_virtualOn.load() || t_vthread == nullptr) return;
  zeph::port_detail::VThread* self = t_vthread;
  t_vthread = nullptr;
  g_virtualOn.store(false);
  Scheduler().Leave(self);
  g_virtualCore.store(-1);
  if (g_hostPinned) (void)sched_setaffinity(0, sizeof g_hostCores, &g_hostCores);
  g_hostPinned = false;
}
