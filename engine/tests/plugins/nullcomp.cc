// A component library whose GetThisComponent cannot make its object.
#include "load_counter.h"
#include "zeph/Component.h"

namespace {
__attribute__((constructor)) void OnLoad() { CountLoad("ZEPH_TEST_NULLCOMP_LOADS"); }
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return nullptr; }
