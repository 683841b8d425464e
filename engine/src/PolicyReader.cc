// The policy reader: loads the document and walks it once into the policy
// model (PolicyModel.h); then hands the model to the builder. The only file
// of the engine that speaks the document interface. Runs on the thread that
// calls Start or Check, before any rule thread exists.
//
// Reading never throws and never shows a box: a node or attribute that is
// missing is recorded as missing, and the builder stops there.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "PolicyBuilder.h"
#include "PolicyModel.h"
#include "PolicySink.h"
#include "PolicyWarnings.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/xml.h"

namespace {

// As many ids as an engine has: a condition nested deeper cannot be built.
constexpr int kMaxIds = 256;

// Comments and processing instructions are skipped wherever the reader
// walks: a remark never changes what a policy means, wherever it stands.
CXmlNodeView SkipRemarks(CXmlNodeView node) {
  while (!node.IsNull() && node.IsRemark()) node = node.nextSibling();
  return node;
}
CXmlNodeView FirstChild(CXmlNodeView node) { return SkipRemarks(node.firstChild()); }
CXmlNodeView NextSibling(CXmlNodeView node) { return SkipRemarks(node.nextSibling()); }

// The child nodes of a node, first to last, remarks left out:
// for (CXmlNodeView c : Children(n)).
class Children {
 public:
  class Iterator {
   public:
    explicit Iterator(CXmlNodeView node) : m_node(node) {}
    CXmlNodeView operator*() const { return m_node; }
    Iterator& operator++() {
      m_node = NextSibling(m_node);
      return *this;
    }
    bool operator!=(const Iterator& other) const {
      return !(m_node.IsNull() && other.m_node.IsNull());
    }

   private:
    CXmlNodeView m_node;
  };
  explicit Children(CXmlNodeView parent) : m_first(FirstChild(parent)) {}
  Iterator begin() const { return Iterator(m_first); }
  Iterator end() const { return Iterator(CXmlNodeView()); }

 private:
  CXmlNodeView m_first;
};

// A node with its name, line and, when asked, its first attribute and text.
CPolicyNode ReadNode(CXmlNodeView node, bool attribute, bool text) {
  CPolicyNode out;
  out.m_name = node.nodeName();
  out.m_line = node.GetLine();
  if (attribute) {
    CXmlNodeView first = node.firstAttribute();
    out.m_hasAttribute = !first.IsNull();
    if (out.m_hasAttribute) out.m_attribute = first.text();
  }
  if (text) out.m_text = node.text();
  return out;
}

// Children of a source or a component: the ones the format gives a meaning
// carry their first attribute and text; others only their name and line.
CPolicyElement ReadElement(CPolicyModel& model, CXmlNodeView node,
                           std::initializer_list<std::string_view> withText) {
  CPolicyElement out(&model.m_arena);
  out.m_node = ReadNode(node, true, false);
  for (CXmlNodeView child : Children(node)) {
    const std::string_view name = child.nodeName();
    bool known = false;
    for (std::string_view n : withText) known = known || name == n;
    out.m_children.push_back(ReadNode(child, name == "param", known));
  }
  return out;
}

}  // namespace

bool CZephEngine::ReadPolicy() {
  if (m_refusedPathLength != 0) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "At line 0\nThe policy path is too long: %zu bytes, at most 254.",
                  m_refusedPathLength);
    m_pSink->SetLine(0);
    m_pSink->ParseError(text);
    return false;
  }
  if (!InitializeXML(m_xmlFile)) return false;
  m_read = true;
  m_pPolicy = std::make_unique<CPolicyModel>();
  m_pPolicy->m_document = *m_pDOM;
  StartXMLParse(CXmlNodeView(*m_pDOM));
  try {
    CPolicyBuilder(*this, *m_pSink).Build(*m_pPolicy);
  } catch (CPolicyNodeMissing& missing) {
    _com_error e(E_POINTER);
    dump_com_error(e);
    policywarnings::Missing(*m_pSink, missing.m_what);
    return false;
  }
  return true;
}

bool CZephEngine::InitializeXML(const char* xmlFile) {
  CoInitialize(nullptr);
  try {
    IXMLDOMDocument document;
    if (document.load(xmlFile != nullptr ? xmlFile : "")) {
      *m_pDOM = document.documentElement();
      return true;
    }
    const IXMLDOMParseError error = document.parseError();
    m_pSink->SetLine(static_cast<int>(error.line()));
    std::string text = "At line " + std::to_string(error.line()) + "\n" + error.reason();
    m_pSink->ParseError(text.c_str());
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
  CPolicySink().Show(text.c_str(), "MSXML Error");
}

IXMLDOMElement CZephEngine::getDOMPtr() { return *m_pDOM; }

void CZephEngine::StartXMLParse(CXmlNodeView node) {
  for (CXmlNodeView child : Children(node)) {
    CPolicyCategory category(&m_pPolicy->m_arena);
    category.m_name = child.nodeName();
    category.m_line = child.GetLine();
    if (category.m_name == "DirectoryServer") {
      category.m_kind = CPolicyCategory::kDirectoryServer;
      ParseDirectoryServer(child);
    } else if (category.m_name == "Awareness") {
      category.m_kind = CPolicyCategory::kAwareness;
      ParseAwareness(child, category);
    } else if (category.m_name == "Components") {
      category.m_kind = CPolicyCategory::kComponents;
      ParseComponents(child, category);
    } else if (category.m_name == "Rules") {
      category.m_kind = CPolicyCategory::kRules;
      ParseRules(child, category);
    }
    m_pPolicy->m_categories.push_back(std::move(category));
  }
}

void CZephEngine::ParseDirectoryServer(CXmlNodeView node) { (void)node; }

void CZephEngine::ParseAwareness(CXmlNodeView node, CPolicyCategory& category) {
  for (CXmlNodeView child : Children(node)) {
    category.m_elements.push_back(ParseSingleAware(child));
  }
}

CPolicyElement CZephEngine::ParseSingleAware(CXmlNodeView node) {
  return ReadElement(*m_pPolicy, node, {"category", "dataloc", "param"});
}

void CZephEngine::ParseComponents(CXmlNodeView node, CPolicyCategory& category) {
  for (CXmlNodeView child : Children(node)) {
    category.m_elements.push_back(ParseSingleCompn(child));
  }
}

CPolicyElement CZephEngine::ParseSingleCompn(CXmlNodeView node) {
  return ReadElement(*m_pPolicy, node, {"location", "param"});
}

void CZephEngine::ParseRules(CXmlNodeView node, CPolicyCategory& category) {
  for (CXmlNodeView child : Children(node)) {
    // Text and comments between rules have no children and add nothing.
    if (child.IsElement()) category.m_rules.push_back(ParseSingleRule(child));
  }
}

CPolicyRule CZephEngine::ParseSingleRule(CXmlNodeView node) {
  CPolicyRule rule(&m_pPolicy->m_arena);
  rule.m_line = node.GetLine();
  for (CXmlNodeView a = node.firstAttribute(); !a.IsNull(); a = a.nextAttribute()) {
    rule.m_attributes.push_back(CPolicyAttribute{a.nodeName(), a.text()});
  }

  int conditions = 0;
  int actions = 0;
  int ids = 0;
  bool buildable = true;
  for (CXmlNodeView child : Children(node)) {
    CPolicyRulePart part;
    part.m_name = child.nodeName();
    part.m_line = child.GetLine();
    if (part.m_name == "condition") {
      ++conditions;
      part.m_condition = ParseCondition(child);
      if (part.m_condition->m_ids < 0)
        buildable = false;
      else
        ids += part.m_condition->m_ids;
    } else if (part.m_name == "Action") {
      ++actions;
      ids += 1;
      part.m_action = ParseAction(child);
    }
    if (ids > kMaxIds) ids = kMaxIds + 1;
    rule.m_parts.push_back(std::move(part));
  }
  rule.m_ids = buildable && conditions == 1 && actions == 1 ? ids : -1;
  return rule;
}

CPolicyCondition* CZephEngine::ParseCondition(CXmlNodeView node, int depth) {
  CPolicyCondition* condition = m_pPolicy->Make<CPolicyCondition>();
  // Deeper than the ids allow: too many, and no deeper recursion.
  if (depth > kMaxIds) {
    condition->m_ids = kMaxIds + 1;
    return condition;
  }
  CXmlNodeView operation = FirstChild(node);
  condition->m_hasOperation = !operation.IsNull();
  if (!condition->m_hasOperation) return condition;
  condition->m_operation = ReadNode(operation, true, false);
  if (operation.IsElement()) {
    for (CXmlNodeView a = operation.firstAttribute(); !a.IsNull(); a = a.nextAttribute()) {
      condition->m_attributes.push_back(CPolicyAttribute{a.nodeName(), a.text()});
    }
  }
  const std::string_view name = condition->m_operation.m_name;

  if (name == "comparison") {
    condition->m_ids = 1;
    for (CXmlNodeView child : Children(operation)) {
      condition->m_fields.push_back(ReadNode(child, false, true));
    }
  } else if (name == "boolean") {
    CXmlNodeView left = FirstChild(operation);
    CXmlNodeView right = NextSibling(left);
    if (!left.IsNull()) condition->m_left = ParseCondition(left, depth + 1);
    if (!right.IsNull()) condition->m_right = ParseCondition(right, depth + 1);
    // A missing operand is met by the builder, which stops the reading.
    const int l = condition->m_left != nullptr ? condition->m_left->m_ids : 0;
    const int r = condition->m_right != nullptr ? condition->m_right->m_ids : 0;
    if (condition->m_left == nullptr)
      condition->m_ids = 0;
    else if (l < 0 || r < 0)
      condition->m_ids = -1;
    else
      condition->m_ids = l + r + 1;
  } else {
    condition->m_ids = -1;
  }
  return condition;
}

CPolicyAction* CZephEngine::ParseAction(CXmlNodeView node) {
  CPolicyAction* action = m_pPolicy->Make<CPolicyAction>();
  for (CXmlNodeView child : Children(node)) {
    action->m_steps.push_back(ParseSingleAct(child));
  }
  return action;
}

CPolicyStep CZephEngine::ParseSingleAct(CXmlNodeView node) {
  CPolicyStep step(&m_pPolicy->m_arena);
  step.m_node = ReadNode(node, true, false);
  for (CXmlNodeView child : Children(node)) {
    // Text ends the parameter list.
    if (!child.IsElement()) break;
    step.m_params.push_back(ReadNode(child, true, true));
  }
  return step;
}

void CZephEngine::ParseSynAction(CAwareEvent** event, CXmlNodeView node) {
  (void)event;
  (void)node;
}
