// The one component library the policy fuzzer lets a policy load: it takes
// every parameter and passes its input through unchanged.
#include "zeph/Component.h"

namespace {
class CFuzzNoop : public CComponent {
 public:
  CFuzzNoop() { SetName("fuzz_noop"); }
  bool SetConfParam(CWord, CWord) override { return true; }
  bool SetAppParam(CWord, void*) override { return true; }
  bool Start() override {
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }
  bool Stop() override { return true; }
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CFuzzNoop; }
