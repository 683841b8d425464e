// The engine's component loader: loads a component library and takes one new
// component from its GetThisComponent.
//
// Runs on the thread that reads the policy (or any tool's thread); it shows
// its failures in application message boxes (AfxMessageBox), so it may block
// on a modal box.
#pragma once

#include <functional>
#include <string>

#include "zeph/Component.h"
#include "zeph/ComponentDescriptor.h"
#include "zeph/port/types.h"

// location: a path (UTF-8) or a bare file name, searched as LoadLibraryA
// searches (beside the engine library first). Returns a new component with
// its library handle set, owned by the caller: read GetHModule(), delete the
// component, then FreeLibrary the handle. Each success holds one load of the
// library. On failure returns null with nothing left loaded:
//   - "dll fail" when the library cannot be loaded, or the location is
//     missing, empty or longer than 254 bytes (never truncated);
//   - "func fail" when it has no GetThisComponent;
//   - a "Load Library Error" box (no owner) naming both versions when its
//     descriptor (zeph/ComponentDescriptor.h) gives another contract
//     version than ZEPH_COMPONENT_CONTRACT_VERSION; a library without a
//     descriptor loads as before;
//   - no box when GetThisComponent returns null or throws (the caller
//     reports it).
// The box's first line is that text; a second line gives the reason.
ZEPH_EXPORT CComponent* CreateComponent(const char* location);

// The descriptor a loaded library exports (GetComponentDescriptor), or null
// when it has none (or its export throws). Static data of the library,
// valid while it stays loaded.
ZEPH_EXPORT const ZEPHCOMPONENTDESC* GetComponentDescriptorOf(HMODULE module);

// One call into a component a host holds itself (one CreateComponent made),
// behind the boundary every call of the engine's own goes through: whatever
// call throws, of whatever type, ends here. true when it returned; false
// when it threw, with what it threw in *reason (when not null): the what()
// of a std::exception, otherwise that it was none. Any thread; no lock.
ZEPH_EXPORT bool CallComponentGuarded(const std::function<void()>& call,
                                      std::string* reason) noexcept;
