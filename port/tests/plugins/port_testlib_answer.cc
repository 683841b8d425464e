// Test library for module_test: a plain C export with
// nothing that would pin it in memory, so unloading can be observed.
#include "zeph/port/types.h"

extern "C" ZEPH_EXPORT int PortTestAnswer() { return 42; }
