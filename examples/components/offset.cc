// "offset": adds the parameter "offset" (default 0) to its integer input.
#include "int_component.h"

namespace {
class COffsetComponent : public CIntComponent {
 public:
  COffsetComponent() { SetName("offset"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (!(name == "offset")) return false;
    return ParseInt(value, &m_offset);
  }

 protected:
  int32_t Transform(int32_t in) const override {
    return Saturate(static_cast<int64_t>(in) + m_offset);
  }

 private:
  int32_t m_offset = 0;
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new COffsetComponent; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kOffsetParams[] = {
    {"offset", ZEPH_PARAM_INTEGER, -2147483648.0, 2147483647.0, "0", true, "added to the input; results saturate"},
};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("offset", "adds to a 32-bit integer", kOffsetParams, nullptr)
