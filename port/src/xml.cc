// The document model over pugixml. A loaded document keeps pugixml's tree
// and a table of line starts of the text it was parsed from, so a node's
// offset in that text (pugixml's offset_debug) maps to a 1-based line.
#include "zeph/port/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zeph::port::detail {

struct XmlDoc {
  pugi::xml_document doc;
  // Offsets of the first byte of every line of the parsed text; [0] is 0.
  std::vector<size_t> lineStarts;
  // The parsed text itself, to skip the white space a text node starts with
  // when its line is asked for.
  std::string text;
  // Address that offset 0 of pugixml's own copy of the text has, taken from
  // the root element; attributes have no offset_debug, but their names point
  // into that copy. 0 when unknown.
  uintptr_t base = 0;
  // Index into lineStarts of the line found last. Readers mostly walk the
  // tree in document order, so the next line asked for is that one or a few
  // after it. Only a hint: atomic so that handles read on different threads
  // never race on it, relaxed because any value is a valid start.
  mutable std::atomic<size_t> lastLine{0};
  // Texts of elements whose text is spread over several nodes, joined once
  // for a view that asks (CXmlNodeView::text); they live as long as the
  // document. Views are read on one thread at a time, as handles are.
  std::deque<std::string> joined;

  int LineOf(ptrdiff_t offset) const {
    if (offset < 0 || static_cast<size_t>(offset) > text.size()) return 0;
    const size_t at = static_cast<size_t>(offset);
    const size_t count = lineStarts.size();
    size_t line = lastLine.load(std::memory_order_relaxed);
    if (line < count && lineStarts[line] <= at) {
      for (int step = 0; step < 8; ++step, ++line) {
        if (line + 1 == count || at < lineStarts[line + 1]) {
          lastLine.store(line, std::memory_order_relaxed);
          return static_cast<int>(line + 1);
        }
      }
    }
    auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), at);
    line = static_cast<size_t>(it - lineStarts.begin());
    lastLine.store(line - 1, std::memory_order_relaxed);
    return static_cast<int>(line);
  }
};

}  // namespace zeph::port::detail

using zeph::port::detail::XmlDoc;

namespace {

constexpr unsigned kParseOptions =
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_fragment;

pugi::xml_node NodeOf(const void* p) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}

pugi::xml_attribute AttributeOf(const void* p) {
  return pugi::xml_attribute(static_cast<pugi::xml_attribute_struct*>(const_cast<void*>(p)));
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// In document order, without recursion: a document may nest elements far
// deeper than a thread's stack would allow.
void AppendDescendantText(pugi::xml_node node, std::string& out) {
  pugi::xml_node c = node.first_child();
  while (c) {
    pugi::xml_node_type type = c.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) out += c.value();
    // Comments and processing instructions are not text.
    if (type == pugi::node_element && c.first_child()) {
      c = c.first_child();
      continue;
    }
    while (!c.next_sibling()) {
      c = c.parent();
      if (c == node) return;
    }
    c = c.next_sibling();
  }
}

std::vector<size_t> LineStarts(const std::string& text) {
  std::vector<size_t> starts{0};
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
    ++p;
    starts.push_back(static_cast<size_t>(p - begin));
  }
  return starts;
}

// pugixml parses in fragment mode so that text outside the root element
// shows as nodes; what XML forbids there, and in a start tag, is checked
// here: these are the faults a policy author makes and must be told about.
// Returns false with the reason and the offset of the fault.
bool CheckWellFormed(const pugi::xml_document& doc, size_t textSize, std::string& reason,
                     ptrdiff_t& offset) {
  pugi::xml_node root;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      if (root) {
        reason = "Only one top level element is allowed.";
        offset = c.offset_debug();
        return false;
      }
      root = c;
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      reason = "Text is not allowed outside the document element.";
      offset = c.offset_debug();
      return false;
    }
  }
  if (!root) {
    reason = "No document element found";
    offset = static_cast<ptrdiff_t>(textSize);
    return false;
  }
  // Duplicate attributes, iteratively so a deep document cannot exhaust the
  // stack. An element with a few attributes compares them pairwise; one with
  // many goes through a set of the names seen, since comparing every pair
  // would make an element with thousands of attributes take hours.
  constexpr size_t kPairwise = 16;
  std::vector<pugi::xml_node> pending{root};
  std::unordered_set<std::string_view> names;
  auto duplicate = [&](pugi::xml_node n, const char* name) {
    reason = std::string("Duplicate attribute \"") + name + "\" on element \"" + n.name() + "\".";
    offset = n.offset_debug();
    return false;
  };
  while (!pending.empty()) {
    pugi::xml_node n = pending.back();
    pending.pop_back();
    pugi::xml_attribute first = n.first_attribute();
    size_t count = 0;
    for (pugi::xml_attribute a = first; a && count <= kPairwise; a = a.next_attribute()) ++count;
    if (count > kPairwise) {
      names.clear();
      for (pugi::xml_attribute a = first; a; a = a.next_attribute()) {
        if (!names.insert(a.name()).second) return duplicate(n, a.name());
      }
    } else if (count > 1) {
      for (pugi::xml_attribute a = first.next_attribute(); a; a = a.next_attribute()) {
        for (pugi::xml_attribute b = first; b != a; b = b.next_attribute()) {
          if (std::strcmp(a.name(), b.name()) == 0) return duplicate(n, a.name());
        }
      }
    }
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) pending.push_back(c);
    }
  }
  return true;
}

std::string SystemMessage(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case static_cast<uint32_t>(E_POINTER):
      return "Invalid pointer";
    case static_cast<uint32_t>(E_FAIL):
      return "Unspecified error";
    case static_cast<uint32_t>(E_INVALIDARG):
      return "The parameter is incorrect.";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "Unknown error 0x%08x", static_cast<unsigned>(hr));
      return text;
    }
  }
}

// Reads the whole file into text; false with why (the end of a sentence that
// begins with the file's name). Only a regular file is read: opening a FIFO
// would block until a writer comes and a device may never end, so neither
// is opened for more than a look at what it is. At most kMaxFileBytes are
// read, so a file that grows while it is read is refused, not followed.
bool ReadDocumentFile(const char* path, std::string& text, std::string& why) {
  constexpr size_t kMax = IXMLDOMDocument::kMaxFileBytes;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno) + ".";
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno) + ".";
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? std::string("cannot be opened: ") + std::strerror(EISDIR) + "."
                              : std::string("cannot be opened: it is not a regular file.");
    ::close(fd);
    return false;
  }
  const std::string tooLarge =
      "is too large for a policy: more than " + std::to_string(kMax) + " bytes (16 MiB).";
  if (static_cast<uint64_t>(st.st_size) > kMax) {
    why = tooLarge;
    ::close(fd);
    return false;
  }
  text.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  ssize_t n = 0;
  while (text.size() <= kMax && (n = ::read(fd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
  }
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err != 0) {
    why = std::string("cannot be opened: ") + std::strerror(err) + ".";
    return false;
  }
  if (text.size() > kMax) {
    why = tooLarge;
    return false;
  }
  return true;
}

}  // namespace

_com_error::_com_error(HRESULT hr, const char* source, const char* description)
    : m_hr(hr),
      m_message(SystemMessage(hr)),
      m_source(source ? source : ""),
      m_description(description ? description : "") {}

void IXMLDOMNode::Require() const {
  if (IsNull()) throw _com_error(E_POINTER);
}

IXMLDOMNode IXMLDOMNode::firstChild() const {
  Require();
  if (m_attribute) return IXMLDOMNode();
  pugi::xml_node c = NodeOf(m_node).first_child();
  return c ? IXMLDOMNode(m_doc, c.internal_object(), false) : IXMLDOMNode();
}

IXMLDOMNode IXMLDOMNode::nextSibling() const {
  Require();
  if (m_attribute) return IXMLDOMNode();  // attributes have no siblings in the document model
  pugi::xml_node c = NodeOf(m_node).next_sibling();
  return c ? IXMLDOMNode(m_doc, c.internal_object(), false) : IXMLDOMNode();
}

namespace {

std::string_view NameOf(const void* p, bool attribute) {
  if (attribute) return AttributeOf(p).name();
  pugi::xml_node n = NodeOf(p);
  switch (n.type()) {
    case pugi::node_element:
    case pugi::node_pi:
      return n.name();
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    case pugi::node_document:
      return "#document";
    case pugi::node_doctype:
      return "#doctype";
    case pugi::node_declaration:
      return "xml";
    case pugi::node_null:
      break;
  }
  return {};
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsXmlSpace(s[b])) ++b;
  while (e > b && IsXmlSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The node's text, trimmed, when it lies in the document as one piece (an
// attribute's value, a text or comment node, an element holding one text
// node or nothing); false for an element whose text is spread over several
// nodes, which must be joined.
bool TextInPlace(const void* p, bool attribute, std::string_view& out) {
  if (attribute) {
    out = AttributeOf(p).value();
    return true;
  }
  pugi::xml_node n = NodeOf(p);
  const pugi::xml_node_type type = n.type();
  if (type != pugi::node_element && type != pugi::node_document) {
    out = TrimView(n.value());  // text, CDATA, comment and instruction data
    return true;
  }
  pugi::xml_node only = n.first_child();
  if (!only) {
    out = {};
    return true;
  }
  if (!only.next_sibling() &&
      (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata)) {
    out = TrimView(only.value());
    return true;
  }
  return false;
}

int LineOfNode(const XmlDoc& doc, const void* p, bool attribute) {
  if (attribute) {
    if (doc.base == 0) return 0;
    auto at = reinterpret_cast<uintptr_t>(AttributeOf(p).name());
    if (at < doc.base) return 0;
    return doc.LineOf(static_cast<ptrdiff_t>(at - doc.base));
  }
  pugi::xml_node n = NodeOf(p);
  ptrdiff_t offset = n.offset_debug();
  if (offset < 0) return 0;
  if (n.type() == pugi::node_pcdata) {
    // A text node begins where the tag before it ends; its line is that of
    // its first printing character.
    const std::string& t = doc.text;
    while (static_cast<size_t>(offset) < t.size() && IsXmlSpace(t[offset])) ++offset;
  }
  return doc.LineOf(offset);
}

}  // namespace

std::string IXMLDOMNode::nodeName() const {
  Require();
  return std::string(NameOf(m_node, m_attribute));
}

std::string IXMLDOMNode::text() const {
  Require();
  std::string_view inPlace;
  if (TextInPlace(m_node, m_attribute, inPlace)) return std::string(inPlace);
  std::string all;
  AppendDescendantText(NodeOf(m_node), all);
  return std::string(TrimView(all));
}

IXMLDOMNamedNodeMap IXMLDOMNode::attributes() const {
  Require();
  if (m_attribute || NodeOf(m_node).type() != pugi::node_element) return IXMLDOMNamedNodeMap();
  return IXMLDOMNamedNodeMap(m_doc, m_node);
}

bool IXMLDOMNode::IsElement() const {
  return !IsNull() && !m_attribute && NodeOf(m_node).type() == pugi::node_element;
}

int IXMLDOMNode::GetLine() const {
  if (IsNull() || !m_doc) return 0;
  return LineOfNode(*m_doc, m_node, m_attribute);
}

CXmlNodeView::CXmlNodeView(const IXMLDOMNode& node)
    : m_doc(node.m_doc.get()), m_node(node.m_node), m_attribute(node.m_attribute) {}

CXmlNodeView CXmlNodeView::firstChild() const {
  if (IsNull() || m_attribute) return CXmlNodeView();
  pugi::xml_node c = NodeOf(m_node).first_child();
  return c ? CXmlNodeView(m_doc, c.internal_object(), false) : CXmlNodeView();
}

CXmlNodeView CXmlNodeView::nextSibling() const {
  if (IsNull() || m_attribute) return CXmlNodeView();
  pugi::xml_node c = NodeOf(m_node).next_sibling();
  return c ? CXmlNodeView(m_doc, c.internal_object(), false) : CXmlNodeView();
}

CXmlNodeView CXmlNodeView::firstAttribute() const {
  if (IsNull() || m_attribute) return CXmlNodeView();
  pugi::xml_attribute a = NodeOf(m_node).first_attribute();
  return a ? CXmlNodeView(m_doc, a.internal_object(), true) : CXmlNodeView();
}

CXmlNodeView CXmlNodeView::nextAttribute() const {
  if (IsNull() || !m_attribute) return CXmlNodeView();
  pugi::xml_attribute a = AttributeOf(m_node).next_attribute();
  return a ? CXmlNodeView(m_doc, a.internal_object(), true) : CXmlNodeView();
}

std::string_view CXmlNodeView::nodeName() const {
  return IsNull() ? std::string_view() : NameOf(m_node, m_attribute);
}

std::string_view CXmlNodeView::text() const {
  if (IsNull()) return {};
  std::string_view out;
  if (TextInPlace(m_node, m_attribute, out)) return out;
  std::string& joined = m_doc->joined.emplace_back();
  AppendDescendantText(NodeOf(m_node), joined);
  return TrimView(joined);
}

bool CXmlNodeView::IsElement() const {
  return !IsNull() && !m_attribute && NodeOf(m_node).type() == pugi::node_element;
}

bool CXmlNodeView::IsRemark() const {
  if (IsNull() || m_attribute) return false;
  const pugi::xml_node_type type = NodeOf(m_node).type();
  return type == pugi::node_comment || type == pugi::node_pi;
}

int CXmlNodeView::GetLine() const { return IsNull() ? 0 : LineOfNode(*m_doc, m_node, m_attribute); }

long IXMLDOMNamedNodeMap::length() const {
  if (IsNull()) throw _com_error(E_POINTER);
  long count = 0;
  for (pugi::xml_attribute a = NodeOf(m_node).first_attribute(); a; a = a.next_attribute()) {
    ++count;
  }
  return count;
}

IXMLDOMNode IXMLDOMNamedNodeMap::item(long index) const {
  if (IsNull()) throw _com_error(E_POINTER);
  if (index < 0) return IXMLDOMNode();
  pugi::xml_attribute a = NodeOf(m_node).first_attribute();
  for (long i = 0; a && i < index; ++i) a = a.next_attribute();
  return a ? IXMLDOMNode(m_doc, a.internal_object(), true) : IXMLDOMNode();
}

IXMLDOMDocument::IXMLDOMDocument() = default;

bool IXMLDOMDocument::load(const char* path) {
  m_doc.reset();
  m_error = IXMLDOMParseError();
  if (path == nullptr || *path == '\0') {
    m_error.m_reason = "No file name was given; the document cannot be opened.";
    return false;
  }
  std::string text;
  std::string why;
  if (!ReadDocumentFile(path, text, why)) {
    m_error.m_reason = std::string("The file \"") + path + "\" " + why;
    return false;
  }
  return Parse(std::move(text));
}

bool IXMLDOMDocument::loadXML(const char* text, size_t length) {
  m_doc.reset();
  m_error = IXMLDOMParseError();
  if (text == nullptr) {
    m_error.m_reason = "No document text was given.";
    return false;
  }
  return Parse(std::string(text, length));
}

bool IXMLDOMDocument::Parse(std::string text) {
  auto doc = std::make_shared<XmlDoc>();
  doc->text = std::move(text);
  doc->lineStarts = LineStarts(doc->text);
  pugi::xml_parse_result result =
      doc->doc.load_buffer(doc->text.data(), doc->text.size(), kParseOptions);
  if (!result) {
    m_error.m_line = doc->LineOf(result.offset);
    if (m_error.m_line == 0) m_error.m_line = 1;
    m_error.m_reason = result.description();
    return false;
  }
  std::string reason;
  ptrdiff_t offset = 0;
  if (!CheckWellFormed(doc->doc, doc->text.size(), reason, offset)) {
    int line = doc->LineOf(offset);
    m_error.m_line = line > 0 ? line : 1;
    m_error.m_reason = reason;
    return false;
  }
  pugi::xml_node root = doc->doc.document_element();
  ptrdiff_t rootOffset = root.offset_debug();
  if (rootOffset >= 0) doc->base = reinterpret_cast<uintptr_t>(root.name()) - rootOffset;
  m_doc = std::move(doc);
  return true;
}

IXMLDOMElement IXMLDOMDocument::documentElement() const {
  if (!m_doc) return IXMLDOMElement();
  pugi::xml_node root = m_doc->doc.document_element();
  if (!root) return IXMLDOMElement();
  return IXMLDOMElement(IXMLDOMNode(m_doc, root.internal_object(), false));
}
