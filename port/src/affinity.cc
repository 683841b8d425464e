/*
 * Spreads threads over CPU cores through the Linux affinity calls. PinNewThreads stores a core
 * list under a mutex, and TakeNewThreadCore then deals it out round robin, one core per call. A
 * new list starts again at its first core, and an empty one ends the pinning. The other functions
 * act on the calling thread alone.
 */
#include "zeph/port/affinity.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "affinity_hook.h"
#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"

namespace zeph::port_detail {
namespace {

struct NewThreadCores {
  CMutex m;
  // Whether cores is non-empty, read without m: every CreateThread asks, and
  // outside a benchmark the answer is always no, which must cost no lock.
  std::atomic<bool> pinning{false};
  std::vector<int> cores ZEPH_GUARDED_BY(m);
  size_t next ZEPH_GUARDED_BY(m) = 0;
};

NewThreadCores& Cores() {
  static NoDestructor<NewThreadCores> cores;
  return *cores;
}

}  // namespace

int TakeNewThreadCore() {
  NewThreadCores& c = Cores();
  if (!c.pinning.load(std::memory_order_acquire)) return -1;
  CMutexLock lock(&c.m);
  // The list may have been emptied between the flag check and the lock; the modulo below would
  // then divide by zero.
  if (c.cores.empty()) return -1;
  // With cores {2, 5}, successive calls give 2, 5, 2.
  const int core = c.cores[c.next % c.cores.size()];
  ++c.next;
  return core;
}

}  // namespace zeph::port_detail

std::vector<int> GetAllowedCores() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

BOOL PinCurrentThread(int core) {
  if (core < 0 || core >= CPU_SETSIZE) return FALSE;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0 ? TRUE : FALSE;
}

BOOL SetCurrentThreadIdleClass() {
  // SCHED_IDLE accepts no priority but 0.
  sched_param param{};
  return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0 ? TRUE : FALSE;
}

void PinNewThreads(const std::vector<int>& cores) {
  auto& c = zeph::port_detail::Cores();
  CMutexLock lock(&c.m);
  c.cores = cores;
  c.next = 0;
  c.pinning.store(!cores.empty(), std::memory_order_release);
}
