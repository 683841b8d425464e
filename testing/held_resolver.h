// A name service for tests that answers only when the test says so, put in
// place of the system's for the lifetime of the object (port's
// SetPeerResolverForTests). A component that waited for it on the thread
// that asked would never return before Answer.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "zeph/port/udp.h"

namespace zephtest {

class HeldResolver {
 public:
  HeldResolver() {
    s_pCurrent = this;
    SetPeerResolverForTests(&HeldResolver::Resolve);
  }
  ~HeldResolver() {
    Answer(false, nullptr);  // no lookup thread stays held
    SetPeerResolverForTests(nullptr);
    // Lookups still running finish against this object's answer first.
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait_for(lock, std::chrono::seconds(5), [this] { return m_inside == 0; });
    s_pCurrent = nullptr;
  }
  HeldResolver(const HeldResolver&) = delete;
  HeldResolver& operator=(const HeldResolver&) = delete;

  // Lets the held lookups (and every later one) answer: found at the dotted
  // address, or not found.
  void Answer(bool found, const char* address) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_found = found;
    if (address != nullptr) inet_pton(AF_INET, address, &m_address);
    m_cv.notify_all();
  }
  // Closes the gate again for the next lookups.
  void Hold() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = false;
  }
  int Asked() const { return m_asked.load(); }
  int Answered() const { return m_answered.load(); }

 private:
  static bool Resolve(const char*, uint32_t* pAddress) {
    HeldResolver* p = s_pCurrent.load();
    return p != nullptr && p->Wait(pAddress);
  }

  bool Wait(uint32_t* pAddress) {
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_inside;
    ++m_asked;
    m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
    const bool found = m_open && m_found;
    *pAddress = m_address;
    ++m_answered;
    --m_inside;
    m_idle.notify_all();
    return found;
  }

  static inline std::atomic<HeldResolver*> s_pCurrent{nullptr};
  std::mutex m_lock;
  std::condition_variable m_cv, m_idle;
  bool m_open = false;
  bool m_found = false;
  uint32_t m_address = 0;
  int m_inside = 0;
  std::atomic<int> m_asked{0}, m_answered{0};
};

}  // namespace zephtest
