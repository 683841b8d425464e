// The public interface of the ZephEngine library.
#pragma once

#include "zeph/port/types.h"

// The library's version, "MAJOR.MINOR.PATCH".
ZEPH_EXPORT const char* ZephEngineVersion();
