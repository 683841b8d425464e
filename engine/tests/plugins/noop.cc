// A component that does nothing: its output is its input, pointer and size.
// The cheapest step a chain can have.
#include "zeph/Component.h"

namespace {
class CNoopComponent : public CComponent {
 public:
  CNoopComponent() { SetName("noop"); }
  bool Start() override {
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CNoopComponent; }
