// Shared libraries.
//
// Search order for a bare file name (no '/'): first the directory that holds
// the engine library (the port layer's own shared object, so build/lib or an
// install's lib folder), then its subfolder zeph/ (where an install keeps
// its plug-ins, e.g. /usr/lib/x86_64-linux-gnu/zeph), then the system's normal dlopen search
// (LD_LIBRARY_PATH, the cache, the default paths). The working directory is
// never searched. A name with a '/' is opened as given, relative to the
// working directory.
#pragma once

#include <string>

#include "zeph/port/types.h"

typedef void (*FARPROC)();

// Returns null on failure; GetLoaderError() then holds dlerror()'s reason.
// Each load counts; each FreeLibrary undoes one.
HMODULE LoadLibraryA(const char* lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// The reason of the calling thread's last failed LoadLibraryA or
// GetProcAddress (empty when none failed).
std::string GetLoaderError();

// Directory of the shared object (or program) that contains address, without
// a trailing '/'; empty when unknown.
std::string GetModuleDirectory(const void* address);
