// "scale": multiplies its integer input by the parameter "factor" (default 1).
#include "int_component.h"

namespace {
class CScaleComponent : public CIntComponent {
 public:
  CScaleComponent() { SetName("scale"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (!(name == "factor")) return false;
    return ParseInt(value, &m_factor);
  }

 protected:
  int32_t Transform(int32_t in) const override {
    return Saturate(static_cast<int64_t>(in) * m_factor);
  }

 private:
  int32_t m_factor = 1;
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CScaleComponent; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kScaleParams[] = {
    {"factor", ZEPH_PARAM_INTEGER, -2147483648.0, 2147483647.0, "1", true, "the factor; results saturate"},
};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("scale", "multiplies a 32-bit integer", kScaleParams, nullptr)
