#include "zeph/ComponentLoader.h"

#include <cstring>
#include <string>

#include "ComponentCall.h"
#include "zeph/ComponentDescriptor.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"

namespace {

// The location field of the policy holds at most 254 bytes; a longer text
// would have been cut into some other path, so it is refused whole.
constexpr size_t kMaxLocation = 254;

void ShowFailure(const char* what, const std::string& reason) {
  std::string text = what;
  text += '\n';
  text += reason;
  AfxMessageBox(text.c_str(), MB_OK);
}

// The descriptor's version, or true when the library has no descriptor.
// Nothing of a library built for another contract runs but its descriptor
// export, which returns static data.
bool ContractMatches(HMODULE module, const char* location) {
  const ZEPHCOMPONENTDESC* descriptor = GetComponentDescriptorOf(module);
  if (descriptor == nullptr || descriptor->contractVersion == ZEPH_COMPONENT_CONTRACT_VERSION) {
    return true;
  }
  const std::string text = std::string(location) + " was built for component contract version " +
                           std::to_string(descriptor->contractVersion) +
                           "; this engine reads version " +
                           std::to_string(ZEPH_COMPONENT_CONTRACT_VERSION) +
                           ". Rebuild the library against this engine's zeph/Component.h.";
  MessageBoxA(nullptr, text.c_str(), "Load Library Error", MB_OK);
  return false;
}

}  // namespace

const ZEPHCOMPONENTDESC* GetComponentDescriptorOf(HMODULE module) {
  if (module == nullptr) return nullptr;
  auto describe =
      reinterpret_cast<GETCOMPONENTDESCRIPTOR>(GetProcAddress(module, "GetComponentDescriptor"));
  if (describe == nullptr) return nullptr;
  const ZEPHCOMPONENTDESC* descriptor = nullptr;
  // A descriptor that cannot be read counts as none.
  if (!componentcall::CallComponent([&] { descriptor = describe(); }, nullptr)) return nullptr;
  return descriptor;
}

CComponent* CreateComponent(const char* location) {
  if (location == nullptr || location[0] == '\0') {
    ShowFailure("dll fail", "no component library named");
    return nullptr;
  }
  size_t length = std::strlen(location);
  if (length > kMaxLocation) {
    ShowFailure("dll fail", "the path is " + std::to_string(length) + " bytes, longer than the " +
                                std::to_string(kMaxLocation) + " a location may have: " +
                                std::string(location, Utf8Prefix(location, 60)) + "...");
    return nullptr;
  }

  HMODULE module = LoadLibraryA(location);
  if (module == nullptr) {
    ShowFailure("dll fail", GetLoaderError());
    return nullptr;
  }
  auto getThisComponent =
      reinterpret_cast<GETTHISCOMPONENT>(GetProcAddress(module, "GetThisComponent"));
  if (getThisComponent == nullptr) {
    ShowFailure("func fail", GetLoaderError());
    FreeLibrary(module);
    return nullptr;
  }
  if (!ContractMatches(module, location)) {
    FreeLibrary(module);
    return nullptr;
  }

  CComponent* component = nullptr;  // stays null when GetThisComponent throws
  (void)componentcall::CallComponent([&] { component = getThisComponent(); }, nullptr);
  if (component == nullptr) {
    // No object to hold the handle: nothing may stay loaded.
    FreeLibrary(module);
    return nullptr;
  }
  component->SetHModule(module);
  return component;
}

bool CallComponentGuarded(const std::function<void()>& call, std::string* reason) noexcept {
  return componentcall::CallComponent(call, reason);
}
