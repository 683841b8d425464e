// Test component for the engine's tests: a 4-byte integer x becomes
// x * factor + offset. Parameters (decimal text): "factor" and "offset" set,
// "add" adds to the offset each time it is given, so a test can count how
// many parameters of a step reached the component. Unknown names and bad
// numbers return false and change nothing.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zeph/Component.h"

namespace {

bool ParseInt(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

class CScale : public CComponent {
 public:
  CScale() { SetName("engine_scale"); }

  bool SetConfParam(CWord name, CWord value) override {
    long v = 0;
    if (!ParseInt(value.c_str(), &v)) return false;
    if (name == "factor") {
      m_factor = v;
    } else if (name == "offset") {
      m_offset = v;
    } else if (name == "add") {
      m_offset += v;
    } else {
      return false;
    }
    return true;
  }

  bool Start() override {
    if (m_pInput == nullptr || m_nInputSize < sizeof(int)) {
      m_pOutput = nullptr;
      m_nOutputSize = 0;
      return false;
    }
    int x = 0;
    std::memcpy(&x, m_pInput, sizeof x);
    m_result = static_cast<int>(x * m_factor + m_offset);
    m_pOutput = &m_result;
    m_nOutputSize = sizeof m_result;
    return true;
  }

 private:
  long m_factor = 1;
  long m_offset = 0;
  int m_result = 0;
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CScale; }
