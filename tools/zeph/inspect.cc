// zeph inspect: what a component library is and accepts, from its
// descriptor (zeph/ComponentDescriptor.h), and what loading it tells: the
// name its GetThisComponent gives, and the interfaces its GetInterface
// answers among those this host knows and those the descriptor declares.
//
// Output contract: a text description on stdout (--json: one JSON object),
// exit 0; exit 1 with the reason on stderr when the library cannot be
// loaded, is built for another component contract, or gives no component.
// The loader's boxes appear on stderr as `[CAPTION] TEXT`.
// A GetInterface that throws answers nothing; what it threw goes to stderr.
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandLine.h"
#include "zeph/AwareTool.h"
#include "zeph/ComponentDescriptor.h"
#include "zeph/ComponentLoader.h"
#include "zeph/VideoFrame.h"
#include "zeph/port/module.h"

namespace {

struct InspectOptions {
  std::string library;
  bool json = false;
};

struct Inspection {
  const ZEPHCOMPONENTDESC* descriptor = nullptr;
  std::string name;
  std::vector<std::string> interfaces;
  std::vector<std::string> declaredOnly;  // declared, but GetInterface does not answer them
};

// The interface ids to ask: the descriptor's, then those this host knows.
std::vector<std::string> IdsToAsk(const ZEPHCOMPONENTDESC* descriptor) {
  std::vector<std::string> ids;
  auto add = [&ids](const char* id) {
    for (const std::string& known : ids) {
      if (known == id) return;
    }
    ids.emplace_back(id);
  };
  if (descriptor != nullptr && descriptor->interfaces != nullptr) {
    for (const char* const* id = descriptor->interfaces; *id != nullptr; ++id) add(*id);
  }
  add(CAwareTool::kInterfaceId);
  add(CVideoComponent::kInterfaceId);
  return ids;
}

bool Declares(const ZEPHCOMPONENTDESC* descriptor, const std::string& id) {
  if (descriptor == nullptr || descriptor->interfaces == nullptr) return false;
  for (const char* const* d = descriptor->interfaces; *d != nullptr; ++d) {
    if (id == *d) return true;
  }
  return false;
}

// A component's code may throw: what it answers is then nothing, and the
// reason goes to stderr.
bool Answers(const std::string& library, CComponent* component, const std::string& id) {
  void* answer = nullptr;
  std::string reason;
  if (!CallComponentGuarded([&] { answer = component->GetInterface(id.c_str()); }, &reason)) {
    std::fprintf(stderr, "zeph inspect: %s: GetInterface(\"%s\") threw: %s\n", library.c_str(),
                 id.c_str(), reason.c_str());
    return false;
  }
  return answer != nullptr;
}

std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string Range(const ZEPHPARAMDESC& p) {
  if (p.type == ZEPH_PARAM_FLAG) return "0 or 1";
  if (p.type == ZEPH_PARAM_TEXT) return Number(p.minimum) + ".." + Number(p.maximum) + " bytes";
  return Number(p.minimum) + ".." + Number(p.maximum);
}

void PrintText(const std::string& library, const Inspection& in) {
  const ZEPHCOMPONENTDESC* d = in.descriptor;
  std::printf("Library:           %s\n", library.c_str());
  if (d == nullptr) {
    std::printf("Descriptor:        none (the library exports no GetComponentDescriptor); "
                "what loading it tells:\n");
  }
  std::printf("Name:              %s\n", d != nullptr && d->name != nullptr ? d->name
                                                                              : in.name.c_str());
  if (d != nullptr && d->name != nullptr && in.name != d->name) {
    std::printf("Name on loading:   %s\n",
                in.name.empty() ? "none (the policy names it)" : in.name.c_str());
  }
  if (d != nullptr && d->summary != nullptr) std::printf("Description:       %s\n", d->summary);
  std::printf("Contract version:  %s (this engine: %u)\n",
              d != nullptr ? std::to_string(d->contractVersion).c_str() : "not declared",
              ZEPH_COMPONENT_CONTRACT_VERSION);
  std::printf("Interfaces:       ");
  if (in.interfaces.empty()) std::printf(" none");
  for (const std::string& id : in.interfaces) std::printf(" %s", id.c_str());
  std::printf("\n");
  for (const std::string& id : in.declaredOnly) {
    std::printf("                   %s is declared but GetInterface does not answer it\n",
                id.c_str());
  }
  if (d == nullptr) {
    std::printf("Parameters:        not declared (they are known only to the component)\n");
    return;
  }
  std::printf("Parameters:%s\n", d->paramCount > 0 ? "" : "        none");
  for (int i = 0; i < d->paramCount && d->params != nullptr; ++i) {
    const ZEPHPARAMDESC& p = d->params[i];
    std::printf("  %-16s %-8s %-28s default \"%s\"  %s\n", p.name, ZephParamTypeName(p.type),
                Range(p).c_str(), p.defaultValue != nullptr ? p.defaultValue : "",
                p.live ? "live" : "load only");
    if (p.summary != nullptr && p.summary[0] != '\0') {
      std::printf("  %-16s %s\n", "", p.summary);
    }
  }
}

void PrintJson(const std::string& library, const Inspection& in) {
  const ZEPHCOMPONENTDESC* d = in.descriptor;
  nlohmann::json out;
  out["library"] = library;
  out["descriptor"] = d != nullptr;
  out["name"] = d != nullptr && d->name != nullptr ? d->name : in.name;
  out["nameOnLoading"] = in.name;
  out["contractVersion"] = d != nullptr ? nlohmann::json(d->contractVersion) : nlohmann::json();
  out["engineContractVersion"] = ZEPH_COMPONENT_CONTRACT_VERSION;
  out["interfaces"] = in.interfaces;
  out["declaredNotAnswered"] = in.declaredOnly;
  if (d == nullptr) {
    out["summary"] = nullptr;
    out["parameters"] = nullptr;
  } else {
    out["summary"] = d->summary != nullptr ? d->summary : "";
    nlohmann::json params = nlohmann::json::array();
    for (int i = 0; i < d->paramCount && d->params != nullptr; ++i) {
      const ZEPHPARAMDESC& p = d->params[i];
      params.push_back({{"name", p.name},
                        {"type", ZephParamTypeName(p.type)},
                        {"minimum", p.minimum},
                        {"maximum", p.maximum},
                        {"default", p.defaultValue != nullptr ? p.defaultValue : ""},
                        {"live", p.live},
                        {"summary", p.summary != nullptr ? p.summary : ""}});
    }
    out["parameters"] = params;
  }
  std::printf("%s\n", out.dump(2).c_str());
}

int InspectCommand(const InspectOptions& o) {
  // One load for the descriptor, held while it is read; the loader's own
  // load (with its checks and boxes) makes the component.
  HMODULE module = LoadLibraryA(o.library.c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "zeph inspect: %s cannot be loaded: %s\n", o.library.c_str(),
                 GetLoaderError().c_str());
    return 1;
  }
  Inspection in;
  in.descriptor = GetComponentDescriptorOf(module);
  CComponent* component = CreateComponent(o.library.c_str());
  if (component == nullptr) {
    std::fprintf(stderr, "zeph inspect: %s gives no component\n", o.library.c_str());
    FreeLibrary(module);
    return 1;
  }
  in.name = component->GetName();
  for (const std::string& id : IdsToAsk(in.descriptor)) {
    if (Answers(o.library, component, id)) {
      in.interfaces.push_back(id);
    } else if (Declares(in.descriptor, id)) {
      in.declaredOnly.push_back(id);
    }
  }
  if (o.json) {
    PrintJson(o.library, in);
  } else {
    PrintText(o.library, in);
  }
  HMODULE loaded = component->GetHModule();
  (void)CallComponentGuarded([component] { delete component; }, nullptr);
  FreeLibrary(loaded);
  FreeLibrary(module);
  return 0;
}

std::function<int()> DefineInspect(CLI::App& app) {
  auto o = std::make_shared<InspectOptions>();
  zephcli::AddPositional(app, "LIBRARY", &o->library, true,
                         "a component library: a path, or a file name searched as run searches");
  zephcli::AddFlag(app, "--json", &o->json, "print one JSON object instead of text");
  return [o] { return InspectCommand(*o); };
}

ZephCommand inspectCommand("inspect", "LIBRARY [--json]",
                           "describe a component library: name, contract version, interfaces "
                           "and the parameters it takes, from its descriptor",
                           DefineInspect);

}  // namespace
