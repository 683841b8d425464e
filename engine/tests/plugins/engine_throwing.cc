// A component whose Start throws as its "throw" parameter asks: "runtime" a
// std::runtime_error("thrower gave up"), "int" an int (no std::exception).
// Otherwise its output is its input.
#include <cstring>
#include <stdexcept>

#include "zeph/Component.h"

namespace {
class CThrowingComponent : public CComponent {
 public:
  CThrowingComponent() { SetName("thrower"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (std::strcmp(name.c_str(), "throw") != 0) return false;
    m_nThrow = std::strcmp(value.c_str(), "int") == 0 ? 1 : 2;
    return true;
  }
  bool Start() override {
    if (m_nThrow == 1) throw 42;
    if (m_nThrow == 2) throw std::runtime_error("thrower gave up");
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    return true;
  }

 private:
  int m_nThrow = 0;
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CThrowingComponent; }
