// An awareness tool that throws from the one call its load-time parameter
// "throwIn" names (SetConfParam, SetAppParam, Start, Stop or GetInterface),
// "throwAs" "int" an int (no std::exception), otherwise a
// std::runtime_error("faulty threw from CALL"). In SetConfParam it throws
// for every name but these two. When it runs, its output is its input; its
// Start publishes the value 5 once.
#include <cstring>
#include <stdexcept>
#include <string>

#include "zeph/AwareTool.h"

namespace {
class CFaultyComponent : public CAwareTool {
 public:
  CFaultyComponent() { SetName("faulty"); }
  bool SetConfParam(CWord name, CWord value) override {
    if (name == "throwIn") {
      m_throwIn = value.c_str();
    } else if (name == "throwAs") {
      m_asInt = value == "int";
    } else {
      MaybeThrow("SetConfParam");
      return false;
    }
    return true;
  }
  bool SetAppParam(CWord name, void* value) override {
    (void)name;
    (void)value;
    MaybeThrow("SetAppParam");
    return false;
  }
  bool Start() override {
    MaybeThrow("Start");
    m_pOutput = m_pInput;
    m_nOutputSize = m_nInputSize;
    if (!m_running) {
      m_running = true;
      const double five = 5.0;
      Publish(&five, sizeof five);
    }
    return true;
  }
  bool Stop() override {
    m_running = false;
    MaybeThrow("Stop");
    return true;
  }
  void* GetInterface(const char* id) override {
    MaybeThrow("GetInterface");
    return CAwareTool::GetInterface(id);
  }

 private:
  void MaybeThrow(const char* call) {
    if (m_throwIn != call) return;
    if (m_asInt) throw 7;
    throw std::runtime_error(std::string("faulty threw from ") + call);
  }

  std::string m_throwIn;
  bool m_asInt = false;
};
}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CFaultyComponent; }

#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kFaultyParams[] = {
    {"throwIn", ZEPH_PARAM_TEXT, 0, 255, "", false,
     "SetConfParam, SetAppParam, Start, Stop or GetInterface: the call that throws"},
    {"throwAs", ZEPH_PARAM_TEXT, 0, 255, "runtime", false,
     "int: an int; otherwise a std::runtime_error"},
};
const char* const kFaultyInterfaces[] = {CAwareTool::kInterfaceId, nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("faulty", "an awareness tool that throws from the call it is told",
                        kFaultyParams, kFaultyInterfaces)
