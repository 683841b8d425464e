// A library that is no component library: it lacks GetThisComponent.
#include "load_counter.h"
#include "zeph/Component.h"

namespace {
__attribute__((constructor)) void OnLoad() { CountLoad("ZEPH_TEST_NOFUNC_LOADS"); }
}  // namespace

ZEPH_COMPONENT_EXPORT int NotAComponent() { return 42; }
