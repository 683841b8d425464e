// What a component library says about itself, read without making a
// component: the version of the contract it was built against, the
// component's name, the interfaces it answers and the parameters it takes.
// Self-contained, like Component.h. Optional: a library without it loads as
// before.
//
// A library exports it beside GetThisComponent:
//
//     static const ZEPHPARAMDESC kParams[] = {
//         {"factor", ZEPH_PARAM_INTEGER, -2147483648.0, 2147483647.0, "1", true,
//          "multiplies the input"},
//     };
//     ZEPH_DESCRIBE_COMPONENT("scale", "multiplies a 32-bit integer", kParams, nullptr)
//
// The loader reads contractVersion first and nothing else of a descriptor
// whose version is not its own: a library built against another layout of
// CComponent, CWord or the action records is refused at load ("Load Library
// Error") instead of crashing in its first call. The descriptor is static
// data of the library, valid while the library is loaded; any thread.
#pragma once

#include "zeph/Component.h"

// The layout of CComponent (fields and virtual slots 0 to 5), CWord, ACTPARAM
// and ACTCOMPNT. Changes with any change of that layout.
#define ZEPH_COMPONENT_CONTRACT_VERSION 1u

// What a parameter's value text is.
enum ZEPHPARAMTYPE : int {
  ZEPH_PARAM_INTEGER = 1,  // a decimal integer within [minimum, maximum]
  ZEPH_PARAM_DECIMAL = 2,  // a decimal number within [minimum, maximum]
  ZEPH_PARAM_FLAG = 3,     // "0" or "1"
  ZEPH_PARAM_TEXT = 4,     // any text; minimum and maximum bound its length in bytes
};

inline const char* ZephParamTypeName(int type) {
  switch (type) {
    case ZEPH_PARAM_INTEGER:
      return "integer";
    case ZEPH_PARAM_DECIMAL:
      return "decimal";
    case ZEPH_PARAM_FLAG:
      return "flag";
    case ZEPH_PARAM_TEXT:
      return "text";
    default:
      return "unknown";
  }
}

// One configuration parameter (SetConfParam) the component knows.
struct ZEPHPARAMDESC {
  const char* name;          // as compared by SetConfParam
  int type;                  // a ZEPHPARAMTYPE
  double minimum;            // the range: values, or a text's length
  double maximum;
  const char* defaultValue;  // the value until one is given, as text
  bool live;                 // may change while running (in a rule's step); false: load only
  const char* summary;       // one line: what it does
};

struct ZEPHCOMPONENTDESC {
  // Always first, always this type: the one field read before it is checked.
  unsigned int contractVersion;  // ZEPH_COMPONENT_CONTRACT_VERSION of the build
  const char* name;              // the name GetThisComponent gives the component
  const char* summary;           // one line: what the component does
  const ZEPHPARAMDESC* params;   // paramCount entries, or null
  int paramCount;
  const char* const* interfaces;  // ids its GetInterface answers, ending with null; or null
};

typedef const ZEPHCOMPONENTDESC* (*GETCOMPONENTDESCRIPTOR)();

// Defines the export GetComponentDescriptor for one component. params: an
// array of ZEPHPARAMDESC (or nullptr); interfaces: a null-terminated array
// of ids (or nullptr).
#define ZEPH_DESCRIBE_COMPONENT(name, summary, params, interfaces)                         \
  ZEPH_COMPONENT_EXPORT const ZEPHCOMPONENTDESC* GetComponentDescriptor() {               \
    static const ZEPHCOMPONENTDESC descriptor = {                                          \
        ZEPH_COMPONENT_CONTRACT_VERSION, name, summary, params,                            \
        zeph::component_detail::CountOf(params), interfaces};                              \
    return &descriptor;                                                                    \
  }

namespace zeph::component_detail {
template <class T, int N>
constexpr int CountOf(const T (&)[N]) {
  return N;
}
constexpr int CountOf(std::nullptr_t) { return 0; }
}  // namespace zeph::component_detail
