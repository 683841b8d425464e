// A component library whose GetThisComponent throws (an int: no
// std::exception) in place of making its object.
#include "load_counter.h"
#include "zeph/Component.h"

namespace {
__attribute__((constructor)) void OnLoad() { CountLoad("ZEPH_TEST_THROWCOMP_LOADS"); }
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { throw 5; }
