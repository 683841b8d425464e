// The policy loader: loads the document and reads its categories into
// awareness sources and components. Runs on the thread that calls Start or
// Check, before any rule thread exists.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "EventSource.h"
#include "zeph/ComponentLoader.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"

namespace {

// Element names are compared whole: every name looked for is far shorter
// than the 36-byte buffers the design read them into, so this is the same
// comparison without the copy.
bool NameIs(const std::string& name, const char* expected) { return name == expected; }

template <size_t N>
void CopyNodeText(char (&out)[N], const IXMLDOMNode& node) {
  CopyText(out, node.text().c_str());
}

// The value of the element's first attribute; E_POINTER when there is none
// (or the node is not an element).
std::string FirstAttribute(const IXMLDOMNode& node) { return node.attributes().item(0).text(); }

}  // namespace

bool CZephEngine::ReadPolicy() {
  if (m_refusedPathLength != 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "At line 0\nThe policy path is too long: %zu bytes, at most 254.",
                  m_refusedPathLength);
    m_currentLine = 0;
    MessageBoxA(nullptr, text, "Parse Error", MB_OK);
    return false;
  }
  if (!InitializeXML(m_xmlFile)) return false;
  m_read = true;
  try {
    StartXMLParse(m_pDOM);
  } catch (_com_error& e) {
    dump_com_error(e);
    return false;
  }
  return true;
}

void CZephEngine::Note(const IXMLDOMNode& node) {
  const int line = node.IsNull() ? 0 : node.GetLine();
  if (line > 0) m_currentLine = line;
}

bool CZephEngine::InitializeXML(const char* xmlFile) {
  CoInitialize(nullptr);
  try {
    IXMLDOMDocument document;
    if (document.load(xmlFile != nullptr ? xmlFile : "")) {
      m_pDOM = document.documentElement();
      return true;
    }
    const IXMLDOMParseError error = document.parseError();
    m_currentLine = static_cast<int>(error.line());
    std::string text = "At line " + std::to_string(error.line()) + "\n" + error.reason();
    MessageBoxA(nullptr, text.c_str(), "Parse Error", MB_OK);
    return false;
  } catch (_com_error& e) {
    dump_com_error(e);
    return false;
  }
}

void CZephEngine::dump_com_error(_com_error& e) {
  char code[96];
  std::snprintf(code, sizeof code, "Error\n\a\tCode = %08lx\n\a\tCode meaning = ",
                static_cast<unsigned long>(static_cast<uint32_t>(e.Error())));
  std::string text = code;
  text += e.ErrorMessage();
  text += "\a\tSource = ";
  text += e.Source();
  text += "\n\a\tDescription = ";
  text += e.Description();
  text += "\n";
  MessageBoxA(nullptr, text.c_str(), "MSXML Error", MB_OK);
}

void CZephEngine::StartXMLParse(IXMLDOMNode node) {
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    Note(child);
    const std::string name = child.nodeName();
    if (NameIs(name, "DirectoryServer")) {
      ParseDirectoryServer(child);
    } else if (NameIs(name, "Awareness")) {
      ParseAwareness(child);
    } else if (NameIs(name, "Components")) {
      ParseComponents(child);
    } else if (NameIs(name, "Rules")) {
      ParseRules(child);
    } else {
      MessageBoxA(nullptr, "XML Category Error", "Parse Error", MB_OK);
    }
  }
}

void CZephEngine::ParseDirectoryServer(IXMLDOMNode node) { (void)node; }

void CZephEngine::ParseAwareness(IXMLDOMNode node) {
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    ParseSingleAware(child);
  }
}

void CZephEngine::ParseSingleAware(IXMLDOMNode node) {
  Note(node);
  // Owned here until its category lists it; a source without one is freed.
  std::unique_ptr<CAwareSource> unlisted(new (std::nothrow) CAwareSource);
  check(unlisted != nullptr, "Create Awareness Error!");
  CAwareSource* source = unlisted.get();

  char name[255];
  CopyText(name, FirstAttribute(node).c_str());

  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    Note(child);
    const std::string tag = child.nodeName();
    if (NameIs(tag, "category")) {
      char text[255];
      CopyNodeText(text, child);
      // A second category replaces the awareness; the source stays listed once.
      source->CreateAwareness(text);
      source->SetName(name);
      if (unlisted != nullptr) m_sources.Add(unlisted.release());
    } else if (NameIs(tag, "dataloc")) {
      char text[255];
      CopyNodeText(text, child);
      // Without an awareness the source drops it silently.
      source->SetDataLoc(text);
    } else if (NameIs(tag, "param")) {
      char key[255];
      char value[255];
      CopyText(key, FirstAttribute(child).c_str());
      std::string text = child.text();
      if (std::strcmp(key, "fileDir") == 0) {
        std::string resolved = ResolvePath(text, false);
        if (resolved.size() > sizeof value - 1) {
          std::string message =
              "The trace path is too long (at most 254 bytes); \"fileDir\" dropped: " + resolved;
          MessageBoxA(nullptr, message.c_str(), "Parse Error", MB_OK);
          continue;
        }
        text = resolved;
      }
      CopyText(value, text.c_str());
      // Without an awareness the source shows its own message and drops it.
      source->SetParam(key, value);
    } else {
      MessageBoxA(nullptr, "XML Aware Error", "Parse Error", MB_OK);
    }
  }
}

void CZephEngine::ParseComponents(IXMLDOMNode node) {
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    ParseSingleCompn(child);
  }
}

void CZephEngine::ParseSingleCompn(IXMLDOMNode node) {
  Note(node);
  const std::string name = FirstAttribute(node);
  CComponent* current = nullptr;

  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    Note(child);
    const std::string tag = child.nodeName();
    if (NameIs(tag, "location")) {
      // Passed whole: the loader refuses a path too long for it rather than
      // opening a truncated one.
      const std::string location = ResolvePath(child.text(), true);
      CComponent* component = CreateComponent(location.c_str());
      check(component != nullptr, "Create Component Error!");
      char text[255];
      CopyText(text, name.c_str());
      component->SetName(text);
      m_components.Add(component);
      PassPeerTo(component);
      current = component;
    } else if (NameIs(tag, "param")) {
      char key[255];
      char value[255];
      CopyText(key, FirstAttribute(child).c_str());
      CopyNodeText(value, child);
      // Before any location there is no component to take it: dropped.
      if (current != nullptr) current->SetConfParam(CWord(key), CWord(value));
    } else {
      MessageBoxA(nullptr, "XML Component Error", "Parse Error", MB_OK);
    }
  }
}

std::string CZephEngine::ResolvePath(const std::string& path, bool keepBareName) const {
  if (path.empty() || path[0] == '/' || m_policyDir.empty()) return path;
  if (keepBareName && path.find('/') == std::string::npos) return path;
  return m_policyDir + path;
}
