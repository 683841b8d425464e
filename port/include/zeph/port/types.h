// Basic Win32-style types and constants used across the engine, its plug-ins
// and hosts. Only the names those callers use are offered.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef void* HMODULE;
typedef int BOOL;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uintptr_t UINT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef int32_t HRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Clang's thread-safety analysis; no-ops on other compilers.
#if defined(__clang__)
#define ZEPH_TSA(x) __attribute__((x))
#else
#define ZEPH_TSA(x)
#endif
#define ZEPH_CAPABILITY(x) ZEPH_TSA(capability(x))
#define ZEPH_SCOPED_CAPABILITY ZEPH_TSA(scoped_lockable)
#define ZEPH_GUARDED_BY(x) ZEPH_TSA(guarded_by(x))
#define ZEPH_PT_GUARDED_BY(x) ZEPH_TSA(pt_guarded_by(x))
#define ZEPH_REQUIRES(...) ZEPH_TSA(requires_capability(__VA_ARGS__))
#define ZEPH_ACQUIRE(...) ZEPH_TSA(acquire_capability(__VA_ARGS__))
#define ZEPH_RELEASE(...) ZEPH_TSA(release_capability(__VA_ARGS__))
#define ZEPH_EXCLUDES(...) ZEPH_TSA(locks_excluded(__VA_ARGS__))
#define ZEPH_NO_TSA ZEPH_TSA(no_thread_safety_analysis)

// Symbols the engine library and plug-ins export; everything else is hidden.
#define ZEPH_EXPORT __attribute__((visibility("default")))
