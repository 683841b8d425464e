// Engine-wide state made when the library is loaded: the three process-wide
// locks (CAware::m_valueLock, CAwareMetaObject::m_dataLock,
// CZephFormat::m_dataLock) and the numbers of the four registered window
// messages. All are defined in LibraryState.cc, the one translation unit
// whose definition order is the load order; the locks are destroyed at
// unload in reverse order. The numbers are written once at load and only read
// afterwards, from any thread.
#pragma once

#include "zeph/port/types.h"

// "ActionHasBeenDone", posted by the pipeline after every run.
extern UINT g_nActionHasBeenDone;
// "FormatValueHasBeenUpdated", posted by the status board after every action.
extern UINT g_nFormatValueHasBeenUpdated;
// "ReceivHasBeenDone": registered for hosts built against the later
// interface, which name it; the engine posts nothing under it.
extern UINT g_nReceivHasBeenDone;
// "ArchitectureHasBeenUpdated", posted by the status board after every text
// it publishes, to the window of CZephEngine::SetHWnd.
extern UINT g_nArchitectureHasBeenUpdated;
