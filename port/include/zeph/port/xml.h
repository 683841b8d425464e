// A small XML document object model over pugixml, with the names and
// behaviour of the COM XML interfaces the policy loader calls.
//
// Nodes are reference-counted handles: copying one shares the document,
// which lives as long as any handle to one of its nodes. A handle may be
// null. Navigating from a null handle (firstChild, nextSibling, nodeName,
// text, attributes) raises _com_error(E_POINTER), as a call through a null
// interface pointer does; use IsNull() to test first.
//
// Kinds: elements are named by their tag; comments are "#comment", text
// "#text", CDATA "#cdata-section", processing instructions by their target.
// Comments and processing instructions are kept as nodes; whitespace-only
// text between elements is not. Handles are not thread-safe; one thread
// reads a document at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zeph/port/types.h"

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

// The error the document interface raises.
class _com_error {
 public:
  explicit _com_error(HRESULT hr, const char* source = "", const char* description = "");
  HRESULT Error() const { return m_hr; }
  // The system's text for the code, e.g. "Invalid pointer" for E_POINTER.
  const char* ErrorMessage() const { return m_message.c_str(); }
  // Empty when absent.
  const char* Source() const { return m_source.c_str(); }
  const char* Description() const { return m_description.c_str(); }

 private:
  HRESULT m_hr;
  std::string m_message;
  std::string m_source;
  std::string m_description;
};

namespace zeph::port::detail {
struct XmlDoc;
}

class IXMLDOMNamedNodeMap;

class IXMLDOMNode {
 public:
  IXMLDOMNode() = default;
  bool IsNull() const { return m_node == nullptr; }
  explicit operator bool() const { return !IsNull(); }

  // Null when there is none.
  IXMLDOMNode firstChild() const;
  IXMLDOMNode nextSibling() const;
  // UTF-8.
  std::string nodeName() const;
  // All text content of the node and its descendants, concatenated, with
  // leading and trailing white space removed; an attribute's value.
  std::string text() const;
  // The attribute map of an element; a null map for any other node.
  IXMLDOMNamedNodeMap attributes() const;
  bool IsElement() const;
  // 1-based line of the node in its source text; 0 when unknown.
  int GetLine() const;

 protected:
  friend class IXMLDOMDocument;
  friend class IXMLDOMNamedNodeMap;
  friend class CXmlNodeView;
  IXMLDOMNode(std::shared_ptr<zeph::port::detail::XmlDoc> doc, const void* node, bool attribute)
      : m_doc(std::move(doc)), m_node(node), m_attribute(attribute) {}
  void Require() const;

  std::shared_ptr<zeph::port::detail::XmlDoc> m_doc;
  const void* m_node = nullptr;  // pugi::xml_node_struct* or xml_attribute_struct*
  bool m_attribute = false;
};

class IXMLDOMElement : public IXMLDOMNode {
 public:
  IXMLDOMElement() = default;
  explicit IXMLDOMElement(const IXMLDOMNode& node) : IXMLDOMNode(node) {}
};

// A node seen without a handle, for a reader that walks a whole tree while it
// holds a handle to the document: the same names, text, kinds and lines as
// IXMLDOMNode, without a reference count per node or a string per name. A
// view, and every name and text it gives, stays valid while any handle to a
// node of its document lives; nothing checks that one does.
//
// A view of a null handle is null; navigating from a null view gives a null
// view, and its name, text and line are empty and 0 (nothing is raised).
// text() allocates only for an element whose text is spread over several
// nodes: that text is joined once per call and kept with the document.
// Attributes are views too: an element's first attribute, then the next.
class CXmlNodeView {
 public:
  CXmlNodeView() = default;
  explicit CXmlNodeView(const IXMLDOMNode& node);
  bool IsNull() const { return m_node == nullptr; }

  CXmlNodeView firstChild() const;
  CXmlNodeView nextSibling() const;
  // Of an element: its first attribute written; null for any other node.
  CXmlNodeView firstAttribute() const;
  // Of an attribute: the one written after it; null for any other node.
  CXmlNodeView nextAttribute() const;
  std::string_view nodeName() const;
  std::string_view text() const;
  bool IsElement() const;
  // A comment or a processing instruction: a remark about the document,
  // never part of what it says.
  bool IsRemark() const;
  int GetLine() const;

 private:
  CXmlNodeView(zeph::port::detail::XmlDoc* doc, const void* node, bool attribute)
      : m_doc(doc), m_node(node), m_attribute(attribute) {}

  zeph::port::detail::XmlDoc* m_doc = nullptr;
  const void* m_node = nullptr;
  bool m_attribute = false;
};

class IXMLDOMNamedNodeMap {
 public:
  IXMLDOMNamedNodeMap() = default;
  bool IsNull() const { return m_node == nullptr; }
  // Both raise E_POINTER on a null map. item returns null out of range;
  // item 0 is the first attribute written.
  long length() const;
  IXMLDOMNode item(long index) const;

 private:
  friend class IXMLDOMNode;
  IXMLDOMNamedNodeMap(std::shared_ptr<zeph::port::detail::XmlDoc> doc, const void* node)
      : m_doc(std::move(doc)), m_node(node) {}
  std::shared_ptr<zeph::port::detail::XmlDoc> m_doc;
  const void* m_node = nullptr;
};

class IXMLDOMParseError {
 public:
  long line() const { return m_line; }  // 0 when the file could not be read
  const std::string& reason() const { return m_reason; }

 private:
  friend class IXMLDOMDocument;
  long m_line = 0;
  std::string m_reason;
};

class IXMLDOMDocument {
 public:
  // The largest file load reads: 16 MiB.
  static constexpr size_t kMaxFileBytes = 16u << 20;

  IXMLDOMDocument();
  // Synchronous load of a file; false, with the reason in parseError() (line
  // 0 when the file was not read), for a file that is missing, is not a
  // regular file (a directory, a FIFO, a device: never read), is larger than
  // kMaxFileBytes, or is not a well-formed document.
  bool load(const char* path);
  // Same, from text in memory.
  bool loadXML(const char* text, size_t length);
  IXMLDOMParseError parseError() const { return m_error; }
  // Null before a successful load.
  IXMLDOMElement documentElement() const;

 private:
  bool Parse(std::string text);

  std::shared_ptr<zeph::port::detail::XmlDoc> m_doc;
  IXMLDOMParseError m_error;
};

// COM needs no initialisation here: does nothing and always succeeds.
inline HRESULT CoInitialize(void*) { return S_OK; }
