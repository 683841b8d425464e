#include "zeph/port/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Sleeps while *word holds seen, until woken, or until *deadline on the
// monotonic clock (null: no deadline). False once the deadline has passed.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t seen, const timespec* deadline) {
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
  const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE,
                         seen, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

timespec ToTimespec(CCondVar::Clock::time_point at) {
  using namespace std::chrono;
  // steady_clock is CLOCK_MONOTONIC; a time before its epoch is already past.
  const nanoseconds ns = std::max(nanoseconds(0), at.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(duration_cast<seconds>(ns).count());
  ts.tv_nsec = static_cast<long>((ns % seconds(1)).count());
  return ts;
}

}  // namespace

bool CCondVar::Block(CMutex* pMutex, const Clock::time_point* pDeadline) {
  timespec deadline{};
  if (pDeadline != nullptr) deadline = ToTimespec(*pDeadline);
  // Counted asleep and the word read while the caller's mutex is held: a
  // signaller changes the caller's condition under that mutex and then
  // bumps the word, so either the caller saw the condition or the bump
  // comes after this read and the futex will not sleep on the old value.
  m_sleepers.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t seen = m_signals.load(std::memory_order_seq_cst);
  pMutex->m_mutex.unlock();
  const bool inTime = FutexWait(&m_signals, seen, pDeadline != nullptr ? &deadline : nullptr);
  pMutex->m_mutex.lock();
  m_sleepers.fetch_sub(1, std::memory_order_relaxed);
  // Woken, or the word had moved on, counts as a wake-up even when the
  // deadline passed meanwhile: the caller checks its condition either way.
  return inTime;
}

void CCondVar::Wake(int count) {
  m_signals.fetch_add(1, std::memory_order_seq_cst);
  if (m_sleepers.load(std::memory_order_seq_cst) != 0) FutexWake(&m_signals, count);
}
