// The component contract: what a plug-in library implements and the engine
// drives. Self-contained: a plug-in needs only this header and the standard
// library. The order of the fields and of the virtual operations is part of
// the contract between separately built libraries; do not reorder them.
//
// A component library exports one entry point,
//
//     ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CMyComponent; }
//
// which returns a new object on every call (the caller owns it and deletes
// it through the virtual destructor, so the object is freed by the library
// that made it), or null when it cannot make one.
//
// Who calls what:
//   - policy loading, on the thread that starts the engine, before any rule
//     thread exists: SetHModule, SetName, then SetConfParam for each load-time
//     parameter;
//   - when an action becomes current, on the actuator's thread, under the
//     pipeline lock: SetConfParam for each parameter of the action's step;
//   - each pipeline run, on the host's thread, under the pipeline lock:
//     SetInput, Start, GetOutput;
//   - engine destruction, on the host's thread: GetHModule, delete, and then
//     the library is unloaded.
// Configuration and runs of one component never overlap, so a processing
// component needs no lock of its own; one that runs threads of its own
// guards its own data.
#pragma once

#include <cstddef>
#include <cstring>

#ifndef ZEPH_HMODULE_DEFINED
#define ZEPH_HMODULE_DEFINED
typedef void* HMODULE;
#endif

#define ZEPH_COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace zeph::component_detail {
// Copies at most size-1 bytes of src and a terminator, never cutting a UTF-8
// character in half.
inline void CopyBounded(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  if (src == nullptr) src = "";
  size_t n = std::strlen(src);
  if (n > size - 1) {
    n = size - 1;
    // Back up over continuation bytes to the lead byte of the character cut.
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace zeph::component_detail

// A text value of fixed size, passed by value: at most 255 bytes and a
// terminator.
struct CWord {
  char m_text[256];

  CWord() { m_text[0] = '\0'; }
  CWord(const char* text) { zeph::component_detail::CopyBounded(m_text, sizeof m_text, text); }
  operator const char*() const { return m_text; }
  const char* c_str() const { return m_text; }
  bool operator==(const char* text) const { return text && std::strcmp(m_text, text) == 0; }
};
static_assert(sizeof(CWord) == 256, "CWord is passed by value across libraries");

class CComponent {
 public:
  CComponent() { m_name[0] = '\0'; }
  // Slot 0. Runs in the library that made the object; a component that has
  // started work of its own ends it here.
  virtual ~CComponent() {}
  // Slot 1. A configuration parameter by name, the value as text. True when
  // the component knows the name; an unknown name leaves it unchanged.
  virtual bool SetConfParam(CWord name, CWord value) {
    (void)name;
    (void)value;
    return false;
  }
  // Slot 2. An application parameter by name, the value by address.
  virtual bool SetAppParam(CWord name, void* value) {
    (void)name;
    (void)value;
    return false;
  }
  // Slot 3. A processing component processes m_pInput (m_nInputSize bytes)
  // and leaves its result in m_pOutput / m_nOutputSize before it returns; a
  // measuring component starts its work.
  virtual bool Start() { return false; }
  // Slot 4. Ends the work begun by Start.
  virtual bool Stop() { return false; }
  // Slot 5. What the component is, asked across separately built libraries:
  // type information does not cross hidden-visibility libraries reliably, so
  // a host never dynamic_casts a component. A component that offers an
  // interface returns a pointer to it when id names it (ids are texts
  // compared by content, such as CAwareTool::kInterfaceId in
  // zeph/AwareTool.h), and null for every other id. The pointer stays
  // valid as long as the component. Any thread; must not block.
  // A plug-in built against a header without this slot must be rebuilt.
  virtual void* GetInterface(const char* id) {
    (void)id;
    return nullptr;
  }

  char* GetName() { return m_name; }
  void SetName(const char* name) {
    zeph::component_detail::CopyBounded(m_name, sizeof m_name, name);
  }
  bool SetInput(void* data, unsigned int size) {
    m_pInput = data;
    m_nInputSize = size;
    return true;
  }
  bool GetOutput(void** data, unsigned int* size) {
    if (data != nullptr) *data = m_pOutput;
    if (size != nullptr) *size = m_nOutputSize;
    return true;
  }
  void SetHModule(HMODULE module) { m_hModule = module; }
  HMODULE GetHModule() { return m_hModule; }

 protected:
  char m_name[256];
  float m_version = 0.0f;
  HMODULE m_hModule = nullptr;
  // The input of the current run: not owned (the host's, or the previous
  // component's output).
  void* m_pInput = nullptr;
  unsigned int m_nInputSize = 0;
  // The output of the last run: owned by the component, valid until it runs
  // again, is reconfigured or is destroyed.
  void* m_pOutput = nullptr;
  unsigned int m_nOutputSize = 0;
};

// One name/value pair for one component of an action. Each is allocated on
// its own with new by the rule builder; the actuator that holds the record
// deletes it.
struct ACTPARAM {
  char szName[36];
  char szValue[255];
};

// One step of an action: a component (owned by the engine) and the
// parameters it receives when the action becomes current. Copies share the
// ACTPARAM objects; the copy in the actuator's list owns them.
// A record starts with no component and no parameters; nParamCount stays
// within 0..10.
struct ACTCOMPNT {
  CComponent* pCompn = nullptr;
  ACTPARAM* pParam[10] = {};
  int nParamCount = 0;
};

typedef CComponent* (*GETTHISCOMPONENT)();
