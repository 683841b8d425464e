// A component that shows an application box (OK only) from SetConfParam,
// which the engine calls on an actuator thread under the pipeline lock; a
// parameter named "throw" makes it throw a std::runtime_error there instead.
// Its output is its input.
#include <stdexcept>
#include <string>

#include "zeph/Component.h"
#include "zeph/port/msgbox.h"

namespace {
class CBoxingComponent : public CComponent {
 public:
  CBoxingComponent() { SetName("boxing"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (name == "throw") throw std::runtime_error("boxing was told to throw");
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
