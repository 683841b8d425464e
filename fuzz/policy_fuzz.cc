// Fuzzes the policy reading as a host meets it: the input is written as the
// policy file and read by CZephEngine::Check (load, StartXMLParse, every
// Parse* reader, component loading), with every message box recorded. No
// rule is armed and no thread started; the engine is destroyed after each
// input.
//
// Components: the engine loads whatever `location` names, and a library it
// cannot load ends the process ("Critical Error"). Before the input is
// written, every node the loader would read as a location (an element or a
// processing instruction named "location") is given the path of the no-op
// fuzz plug-in, so every load succeeds and nothing but that plug-in is ever
// loaded. Inputs without such a node are written byte for byte.
//
// Checks beyond the sanitizers': the event and actuator lists stay paired
// with no empty entry; no "Critical Error", "dll fail" or "func fail" is
// shown; every box has one of the known captions; a read that fails shows
// why ("Parse Error" or "MSXML Error").
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/msgbox_recorder.h"

namespace {

// The options the platform's document model parses with: comments and
// processing instructions are nodes the loader walks.
constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment;

class CFuzzEngine : public CZephEngine {
 public:
  using CZephEngine::CZephEngine;
  void CheckLists() const {
    if (m_events.GetSize() != m_actuators.GetSize()) {
      zephfuzz::Fail("%ld events but %ld actuators", static_cast<long>(m_events.GetSize()),
                     static_cast<long>(m_actuators.GetSize()));
    }
    for (long i = 0; i < m_events.GetSize(); ++i) {
      if (m_events[i] == nullptr || m_actuators[i] == nullptr) zephfuzz::Fail("rule %ld is empty", i);
    }
    for (long i = 0; i < m_sources.GetSize(); ++i) {
      if (m_sources[i] == nullptr) zephfuzz::Fail("source %ld is null", i);
    }
    for (long i = 0; i < m_components.GetSize(); ++i) {
      if (m_components[i] == nullptr) zephfuzz::Fail("component %ld is null", i);
    }
  }
};

zephfuzz::ScratchDir* g_scratch = nullptr;

// Points every location node at the plug-in; false when there is none (or
// the text does not parse, which the loader then reports itself).
bool RedirectLocations(const uint8_t* data, size_t size, std::string& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, kParseOptions)) return false;
  bool found = false;
  struct Walker : pugi::xml_tree_walker {
    bool* found;
    bool for_each(pugi::xml_node& node) override {
      if (std::strcmp(node.name(), "location") != 0) return true;
      if (node.type() == pugi::node_element) {
        while (node.first_child()) node.remove_child(node.first_child());
        node.append_child(pugi::node_pcdata).set_value(ZEPH_NOOP_PLUGIN);
        *found = true;
      } else if (node.type() == pugi::node_pi) {
        node.set_value(ZEPH_NOOP_PLUGIN);
        *found = true;
      }
      return true;
    }
  } walker;
  walker.found = &found;
  doc.traverse(walker);
  if (!found) return false;
  std::ostringstream text;
  doc.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  out = text.str();
  return true;
}

bool KnownCaption(const std::string& caption) {
  return caption == "Parse Error" || caption == "MSXML Error" ||
         caption == GetApplicationName();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Held for the whole run, so no input's engine unloads the plug-in: a
  // load per input then costs no dlopen of the file.
  if (LoadLibraryA(ZEPH_NOOP_PLUGIN) == nullptr) {
    zephfuzz::Fail("cannot load %s: %s", ZEPH_NOOP_PLUGIN, GetLoaderError().c_str());
  }
  static zephfuzz::ScratchDir scratch;
  g_scratch = &scratch;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string redirected;
  const std::string path = RedirectLocations(data, size, redirected)
                               ? g_scratch->Write("policy.xml", redirected.data(), redirected.size())
                               : g_scratch->Write("policy.xml", data, size);

  CMessageBoxRecorder recorder;
  bool read = false;
  {
    CFuzzEngine engine(path.c_str());
    read = engine.Check();
    engine.CheckLists();
    if (engine.GetState() != CZephEngine::Idle) zephfuzz::Fail("Check changed the state");
  }

  bool explained = false;
  for (const RecordedBox& box : recorder.Boxes()) {
    if (!KnownCaption(box.caption)) {
      zephfuzz::Fail("box with caption \"%s\": %s", box.caption.c_str(), box.text.c_str());
    }
    if (box.text.rfind("dll fail", 0) == 0 || box.text.rfind("func fail", 0) == 0) {
      zephfuzz::Fail("a location escaped the redirection: %s", box.text.c_str());
    }
    explained = explained || box.caption == "Parse Error" || box.caption == "MSXML Error";
  }
  if (!read && !explained) zephfuzz::Fail("the policy was refused without a message");
  return 0;
}
