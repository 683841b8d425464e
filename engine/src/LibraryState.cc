// Engine-wide state. The definitions below are initialised in the order they
// appear, which is the order the library's load promises:
// CAware::m_valueLock, CAwareMetaObject::m_dataLock, "ActionHasBeenDone",
// CZephFormat::m_dataLock, "FormatValueHasBeenUpdated", then the later
// interface's "ReceivHasBeenDone" and "ArchitectureHasBeenUpdated". Keep it so, and keep
// them in this one file: across files the order would be unspecified.
#include "LibraryState.h"

#include "Aware.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/window.h"

CCriticalSection CAware::m_valueLock;
CCriticalSection CAwareMetaObject::m_dataLock;
UINT g_nActionHasBeenDone = RegisterWindowMessageA("ActionHasBeenDone");
CCriticalSection CZephFormat::m_dataLock;
UINT g_nFormatValueHasBeenUpdated = RegisterWindowMessageA("FormatValueHasBeenUpdated");
UINT g_nReceivHasBeenDone = RegisterWindowMessageA("ReceivHasBeenDone");
UINT g_nArchitectureHasBeenUpdated = RegisterWindowMessageA("ArchitectureHasBeenUpdated");

// Constant-initialised, so valid before any of the above.
CZephFormat* g_pFormat = nullptr;
CAwareMetaObject* g_pMetaObject = nullptr;
