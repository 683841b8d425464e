// A component that misbehaves in its Start, as its parameters ask:
// "sleepMs" makes every run take that long, "throw" makes every run throw
// ("int": an int, which is no std::exception; "runtime": a
// std::runtime_error; "config": every later parameter it does not know
// throws a std::runtime_error while it is configured). Otherwise its output
// is its input.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "zeph/Component.h"
#include "zeph/port/thread.h"

namespace {
class CUnrulyComponent : public CComponent {
 public:
  CUnrulyComponent() { SetName("unruly"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (name == "sleepMs") {
      m_nSleepMs = std::atoi(value.c_str());
    } else if (name == "throw" && value == "config") {
      m_bThrowInConf = true;
    } else if (name == "throw") {
      m_nThrow = std::strcmp(value.c_str(), "int") == 0 ? 1 : 2;
    } else if (m_bThrowInConf) {
      throw std::runtime_error("unruly will not be configured");
    } else {
      return false;
    }
    return true;
  }
  bool Start() override {
    if (m_nSleepMs > 0) Sleep(static_cast<DWORD>(m_nSleepMs));
    if (m_nThrow == 1) throw 42;
    if (m_nThrow == 2) throw std::runtime_error("unruly ran out of patience");
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }

 private:
  int m_nSleepMs = 0;
  int m_nThrow = 0;
  bool m_bThrowInConf = false;
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CUnrulyComponent; }
