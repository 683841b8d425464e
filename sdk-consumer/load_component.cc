// load_component LIBRARY INPUT [NAME=VALUE...]: loads one component with the
// engine's loader, configures it, passes the integer INPUT through it once
// and prints
//   NAME: INPUT -> OUTPUT
//   engine: FOLDER
// where FOLDER holds the engine library this program runs with, so a caller
// can tell which installed copy it got. Exit status 0 on success, 1 when the
// component cannot be loaded, configured or run, 2 for a bad command line.
// Message boxes of the loader go to stderr (the port layer's default).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zeph/ComponentLoader.h>
#include <zeph/port/module.h>

namespace {

bool ParseInt(const char* text, int32_t* out) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Deletes the component before its library is unloaded: its destructor's
// code lives in that library.
void Unload(CComponent* pCompn) {
  HMODULE hModule = pCompn->GetHModule();
  delete pCompn;
  FreeLibrary(hModule);
}

}  // namespace

int main(int argc, char** argv) {
  int32_t input = 0;
  if (argc < 3 || !ParseInt(argv[2], &input)) {
    std::fprintf(stderr, "usage: load_component LIBRARY INPUT [NAME=VALUE...]\n");
    return 2;
  }
  CComponent* pCompn = CreateComponent(argv[1]);
  if (pCompn == nullptr) {
    std::fprintf(stderr, "load_component: no component from %s\n", argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) {
      std::fprintf(stderr, "load_component: parameter '%s' is not NAME=VALUE\n", argv[i]);
      Unload(pCompn);
      return 2;
    }
    const std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
    if (!pCompn->SetConfParam(name.c_str(), eq + 1)) {
      std::fprintf(stderr, "load_component: %s refused parameter %s\n", pCompn->GetName(), argv[i]);
      Unload(pCompn);
      return 1;
    }
  }
  pCompn->SetInput(&input, sizeof input);
  pCompn->Start();
  void* pOutput = nullptr;
  unsigned int size = 0;
  pCompn->GetOutput(&pOutput, &size);
  if (pOutput == nullptr || size != sizeof(int32_t)) {
    std::fprintf(stderr, "load_component: %s gave no 4-byte output for %d\n", pCompn->GetName(),
                 input);
    Unload(pCompn);
    return 1;
  }
  int32_t output;
  std::memcpy(&output, pOutput, sizeof output);
  std::printf("%s: %d -> %d\n", pCompn->GetName(), input, output);
  std::printf("engine: %s\n",
              GetModuleDirectory(reinterpret_cast<const void*>(&CreateComponent)).c_str());
  Unload(pCompn);
  return 0;
}
