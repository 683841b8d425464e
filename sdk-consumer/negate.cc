// "negate": an out-of-tree component built only against the installed
// component contract. Takes one 4-byte integer and gives back the parameter
// "bias" (0 until configured) minus it, so a loader can tell from the number
// that its parameter reached the object made by this library.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <zeph/Component.h>

namespace {

class CNegateComponent : public CComponent {
 public:
  CNegateComponent() { SetName("negate"); }

  bool SetConfParam(CWord name, CWord value) override {
    if (!(name == "bias")) return false;
    char* end = nullptr;
    const long bias = std::strtol(value, &end, 10);
    if (end == value.c_str() || *end != '\0' || bias < INT32_MIN || bias > INT32_MAX) return false;
    m_bias = static_cast<int32_t>(bias);
    return true;
  }

  // An input that is not one 4-byte integer gives no output.
  bool Start() override {
    m_pOutput = nullptr;
    m_nOutputSize = 0;
    if (m_pInput == nullptr || m_nInputSize != sizeof(int32_t)) return false;
    int32_t in;
    std::memcpy(&in, m_pInput, sizeof in);
    m_result = static_cast<int32_t>(static_cast<int64_t>(m_bias) - in);
    m_pOutput = &m_result;
    m_nOutputSize = sizeof m_result;
    return true;
  }

 private:
  int32_t m_bias = 0;
  int32_t m_result = 0;
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CNegateComponent; }
