/*
 * Hands out the engine's version as a static string literal; callers must not free it.
 */
#include "zeph/ZephEngine.h"

const char* ZephEngineVersion() { return "0.1.0"; }
