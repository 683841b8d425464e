// Data areas shared by every process of the user that has the library
// loaded, in the spirit of a shared data section.
#pragma once

#include <cstddef>

// Maps the area "name" of at least size bytes, shared between the user's
// processes: a file in $XDG_RUNTIME_DIR (or a per-user POSIX shared-memory
// object when that is unset), mode 0600. A new area is all zero. Calls with
// the same name in one process return the same mapping while the size asked
// for is no larger than before; a larger size maps a new, larger view of the
// same area. Mappings stay until the process ends. Returns null when the area cannot be made
// (the caller then falls back to process-local memory).
void* MapSharedSection(const char* name, size_t size);
