// Test aid for the plug-ins: counts how often a library has been loaded into
// the process, in an environment variable, because the library's own memory
// starts afresh on every load. A test reads the count to tell whether a
// FreeLibrary really unloaded the library.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void CountLoad(const char* variable) {
  const char* text = std::getenv(variable);
  int count = text != nullptr ? std::atoi(text) : 0;
  char next[16];
  std::snprintf(next, sizeof next, "%d", count + 1);
  setenv(variable, next, 1);
}
