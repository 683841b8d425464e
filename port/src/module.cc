#include "zeph/port/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "zeph/port/mutex.h"
#include "zeph/port/no_destructor.h"

namespace {

// Loads made through LoadLibraryA and not yet freed, by handle. dlopen hands
// out one handle per library; the count here is the module's own, and the
// library is closed (as often as it was opened) when it reaches 0.
// FreeLibrary on anything else is refused instead of reaching dlclose.
//
// A name given before is not opened again while its library is loaded: the
// name's handle is counted once more. dlopen would give the same handle
// (a loaded library is found by its name first) after a search of its own,
// which each engine repeats for every component of a library.
struct Load {
  int count = 0;
  int opens = 0;  // successful dlopen calls, each undone by one dlclose
  std::vector<std::string> names;
};
struct Loads {
  CMutex mutex;
  std::unordered_map<void*, Load> counts ZEPH_GUARDED_BY(mutex);
  std::unordered_map<std::string, void*> byName ZEPH_GUARDED_BY(mutex);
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
  Loads& loads = GetLoads();
  {
    CMutexLock lock(&loads.mutex);
    auto known = loads.byName.find(name);
    if (known != loads.byName.end()) {
      ++loads.counts[known->second].count;
      return known->second;
    }
  }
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
  CMutexLock lock(&loads.mutex);
  Load& load = loads.counts[handle];
  ++load.count;
  ++load.opens;
  if (loads.byName.emplace(name, handle).second) load.names.push_back(std::move(name));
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
  int opens = 0;
  {
    Loads& loads = GetLoads();
    CMutexLock lock(&loads.mutex);
    auto it = loads.counts.find(hLibModule);
    if (hLibModule == nullptr || it == loads.counts.end()) {
      t_loaderError = "FreeLibrary: not a loaded module";
      return FALSE;
    }
    if (--it->second.count > 0) return TRUE;
    opens = it->second.opens;
    for (const std::string& name : it->second.names) loads.byName.erase(name);
    loads.counts.erase(it);
  }
  // dlclose outside the lock: a library's destructors may load or free others.
  bool closed = true;
  for (int i = 0; i < opens; ++i) closed = dlclose(hLibModule) == 0 && closed;
  return closed ? TRUE : FALSE;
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
