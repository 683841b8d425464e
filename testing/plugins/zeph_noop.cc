// The component that does nothing but pass its input on, pointer and size:
// the cheapest step a chain can have. The pipeline and policy benchmarks
// time chains of it, and every policy the policy fuzzer makes loads it. It
// takes every parameter, so a policy's parameters never end its reading.
// Loaded from a library of its own, so no caller sees its type and
// devirtualises the calls being timed.
#include "zeph/Component.h"

namespace {

class CNoopComponent : public CComponent {
 public:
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

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CNoopComponent; }
