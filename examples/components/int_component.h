// Shared by the example components: a component that takes one 4-byte
// integer and gives one back, and the parsing of integer parameters.
// Configuration and runs come under the engine's pipeline lock, so the class
// needs no lock of its own.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zeph/Component.h"
#include "zeph/Numbers.h"

class CIntComponent : public CComponent {
 public:
  // Reads the input integer, applies Transform and keeps the result as the
  // output. An input that is not exactly 4 bytes gives no output (null, 0)
  // and false, so the next step sees no data rather than garbage.
  bool Start() override {
    if (m_pInput == nullptr || m_nInputSize != sizeof(int32_t)) {
      m_pOutput = nullptr;
      m_nOutputSize = 0;
      return false;
    }
    int32_t in;
    std::memcpy(&in, m_pInput, sizeof in);
    m_result = Transform(in);
    m_pOutput = &m_result;
    m_nOutputSize = sizeof m_result;
    return true;
  }

 protected:
  virtual int32_t Transform(int32_t in) const = 0;

  // The whole text as a decimal 32-bit integer (surrounding blanks allowed);
  // false, leaving *out unchanged, for anything else.
  static bool ParseInt(const char* text, int32_t* out) {
    long long value = 0;
    if (!zeph::ReadWholeInteger(text, INT32_MIN, INT32_MAX, &value)) return false;
    *out = static_cast<int32_t>(value);
    return true;
  }

  // Results beyond the 32-bit range stick at its ends rather than wrap.
  static int32_t Saturate(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
  }

 private:
  int32_t m_result = 0;
};
