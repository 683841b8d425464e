// A component that throws whenever it is asked for an interface: a
// std::runtime_error("evasive will not say") for the one it declares, an int
// (no std::exception) for any other.
#include <cstring>
#include <stdexcept>

#include "zeph/Component.h"
#include "zeph/ComponentDescriptor.h"

namespace {
constexpr const char* kEvasiveInterface = "zeph.CEvasive.1";

class CEvasiveComponent : public CComponent {
 public:
  CEvasiveComponent() { SetName("evasive"); }
  void* GetInterface(const char* id) override {
    if (id != nullptr && std::strcmp(id, kEvasiveInterface) == 0) {
      throw std::runtime_error("evasive will not say");
    }
    throw 3;
  }
};

const char* const kEvasiveInterfaces[] = {kEvasiveInterface, nullptr};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CEvasiveComponent; }

ZEPH_DESCRIBE_COMPONENT("evasive", "throws whenever it is asked for an interface", nullptr,
                        kEvasiveInterfaces)
