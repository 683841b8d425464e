// Test library for module_test: needs a symbol nothing defines, so loading it
// with immediate binding fails and the loader names the missing symbol.
#include "zeph/port/types.h"

extern "C" int PortTestNowhereDefined();

extern "C" ZEPH_EXPORT int PortTestBroken() { return PortTestNowhereDefined(); }
