// A component that does nothing but pass its input on: the unit of work of
// the pipeline benchmark and the component of the generated policies.
// Loaded from its own library so no caller can see its type and devirtualise
// the calls being timed.
#include "zeph/Component.h"

namespace {

class CNoopComponent : public CComponent {
 public:
  bool SetConfParam(CWord name, CWord value) override {
    (void)value;
    return name == "level";
  }
  bool Start() override {
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }
  bool Stop() override { return true; }
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CNoopComponent; }
