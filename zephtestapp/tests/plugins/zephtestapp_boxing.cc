// A component that shows an application box (OK only) from SetConfParam,
// which the engine calls on an actuator thread under the pipeline lock. Its
// output is its input.
#include <string>

#include "zeph/Component.h"
#include "zeph/port/msgbox.h"

namespace {
class CBoxingComponent : public CComponent {
 public:
  CBoxingComponent() { SetName("boxing"); }
  bool SetConfParam(CWord name, CWord value) override {
    AfxMessageBox((std::string("boxing: ") + name.c_str() + "=" + value.c_str()).c_str(), MB_OK);
    return true;
  }
  bool Start() override {
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CBoxingComponent; }
