// "clamp": keeps its integer input within the parameters "min" and "max"
// (defaults: the whole 32-bit range).
#include "int_component.h"

namespace {
class CClampComponent : public CIntComponent {
 public:
  CClampComponent() { SetName("clamp"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (name == "min") return ParseInt(value, &m_min);
    if (name == "max") return ParseInt(value, &m_max);
    return false;
  }

 protected:
  // With min above max the bound set last does not win by accident: max
  // applies last, so the result never exceeds max.
  int32_t Transform(int32_t in) const override {
    int32_t out = in < m_min ? m_min : in;
    return out > m_max ? m_max : out;
  }

 private:
  int32_t m_min = INT32_MIN;
  int32_t m_max = INT32_MAX;
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CClampComponent; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kClampParams[] = {
    {"min", ZEPH_PARAM_INTEGER, -2147483648.0, 2147483647.0, "-2147483648", true, "the least output"},
    {"max", ZEPH_PARAM_INTEGER, -2147483648.0, 2147483647.0, "2147483647", true, "the greatest output (wins over min)"},
};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("clamp", "keeps a 32-bit integer within [min, max]", kClampParams, nullptr)
