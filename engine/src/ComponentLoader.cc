#include "zeph/ComponentLoader.h"

#include <cstring>
#include <string>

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

}  // namespace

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

  CComponent* component = nullptr;
  try {
    component = getThisComponent();
  } catch (...) {
    component = nullptr;
  }
  if (component == nullptr) {
    // No object to hold the handle: nothing may stay loaded.
    FreeLibrary(module);
    return nullptr;
  }
  component->SetHModule(module);
  return component;
}
