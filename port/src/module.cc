#include "zeph/port/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_map>

#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"

namespace {

// Loads made through LoadLibraryA and not yet freed, by handle. dlopen hands
// out one handle per library, so a count per handle mirrors its own count;
// FreeLibrary on anything else is refused instead of reaching dlclose.
struct Loads {
  CMutex mutex;
  std::unordered_map<void*, int> counts ZEPH_GUARDED_BY(mutex);
};

Loads& GetLoads() {
  static NoDestructor<Loads> loads;  // plug-ins free libraries from their static destructors
  return *loads;
}

// The folder beside the engine library that installed plug-ins live in
// (<libdir>/zeph): the library folder itself is the system's, where a Debian
// system keeps only libraries with a soname.
constexpr const char* kPluginFolder = "zeph";

thread_local std::string t_loaderError;

void KeepDlError(const std::string& fallback) {
  const char* reason = dlerror();
  t_loaderError = reason ? reason : fallback;
}

void* Open(const std::string& path) {
  dlerror();
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

HMODULE LoadLibraryA(const char* lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
    t_loaderError = "LoadLibraryA: no file name given";
    return nullptr;
  }
  std::string name(lpLibFileName);
  void* handle = nullptr;
  if (name.find('/') != std::string::npos) {
    handle = Open(name);
    if (handle == nullptr) KeepDlError(name + ": cannot be loaded");
  } else {
    // Beside this library first, then in its plug-in folder. A file that is
    // there but fails to load is reported as such: falling back to another
    // copy would hide the fault.
    std::string dir = GetModuleDirectory(reinterpret_cast<const void*>(&LoadLibraryA));
    std::string found;
    if (!dir.empty()) {
      for (const std::string& folder : {dir, dir + "/" + kPluginFolder}) {
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), F_OK) == 0) {
          found = candidate;
          break;
        }
      }
    }
    if (!found.empty()) {
      handle = Open(found);
      if (handle == nullptr) KeepDlError(found + ": cannot be loaded");
    } else {
      handle = Open(name);
      if (handle == nullptr) {
        KeepDlError(name + ": cannot be loaded");
        if (!dir.empty()) {
          t_loaderError += " (also looked in " + dir + " and " + dir + "/" + kPluginFolder + ")";
        }
      }
    }
  }
  if (handle == nullptr) return nullptr;
  Loads& loads = GetLoads();
  CMutexLock lock(&loads.mutex);
  ++loads.counts[handle];
  return handle;
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
  if (lpProcName == nullptr || *lpProcName == '\0') {
    t_loaderError = "GetProcAddress: no symbol name given";
    return nullptr;
  }
  {
    Loads& loads = GetLoads();
    CMutexLock lock(&loads.mutex);
    if (hModule == nullptr || loads.counts.count(hModule) == 0) {
      t_loaderError = std::string("GetProcAddress(") + lpProcName + "): not a loaded module";
      return nullptr;
    }
  }
  dlerror();
  void* symbol = dlsym(hModule, lpProcName);
  if (symbol == nullptr) {
    KeepDlError(std::string(lpProcName) + ": undefined symbol");
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  {
    Loads& loads = GetLoads();
    CMutexLock lock(&loads.mutex);
    auto it = loads.counts.find(hLibModule);
    if (hLibModule == nullptr || it == loads.counts.end()) {
      t_loaderError = "FreeLibrary: not a loaded module";
      return FALSE;
    }
    if (--it->second == 0) loads.counts.erase(it);
  }
  // dlclose outside the lock: a library's destructors may load or free others.
  return dlclose(hLibModule) == 0 ? TRUE : FALSE;
}

std::string GetLoaderError() { return t_loaderError; }

std::string GetModuleDirectory(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string file(info.dli_fname);
  // The main program may be reported by its bare name.
  if (file.empty() || file.find('/') == std::string::npos) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    file.assign(self, static_cast<size_t>(n));
  }
  if (char* real = realpath(file.c_str(), nullptr)) {
    file = real;
    free(real);
  }
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return file.substr(0, slash);
}
