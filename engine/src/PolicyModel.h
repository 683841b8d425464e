// The policy as the reader found it: one pass over the document fills this
// model (CZephEngine's Parse* steps, PolicyReader.cc), and the builder
// (PolicyBuilder.cc) makes the engine's objects from it. Names and texts are
// views into the document, which the model keeps alive (m_document) and
// nothing past the reader calls: the builder sees text only.
//
// Every node keeps its 1-based line (0 when unknown), which the builder hands
// to the message sink as it reaches the node, so a message and every box
// shown by an object being built name the node they come from.
//
// A node or attribute the format requires may be missing; the model says so
// (m_hasAttribute false, a null operand, m_hasOperation false) and the
// builder stops the reading where it meets the first such gap
// (CPolicyNodeMissing), after building what came before, in document order.
//
// The whole model lives in one arena (CPolicyModel::m_arena): its lists are
// arena vectors and its conditions and actions arena objects, so reading a
// policy makes a handful of allocations instead of several per node. Arena
// objects are never destroyed one by one; they hold only arena memory and
// views, and go with the arena.
//
// Thread contract: filled and read on the one thread that reads the policy.
#pragma once

#include <memory_resource>
#include <string>
#include <string_view>

#include "zeph/port/xml.h"

// Thrown by the builder where the document lacks a node or attribute the
// format requires; the reading reports it as the document interface's
// E_POINTER error.
struct CPolicyNodeMissing {
  // What is missing, for `zeph check`: "the first attribute of <step>".
  std::string m_what;
};

// One attribute as written, in document order.
struct CPolicyAttribute {
  std::string_view m_name;
  std::string_view m_value;
};

// A child node of a source, a component, a comparison or a step: its name
// (an element's tag, "#comment", "#text", a processing instruction's
// target), line, first attribute and text.
struct CPolicyNode {
  std::string_view m_name;
  int m_line = 0;
  // False when the node has no first attribute (or is not an element).
  bool m_hasAttribute = false;
  std::string_view m_attribute;
  // The text content as the document interface gives it (trimmed).
  std::string_view m_text;
};

// A source (in an Awareness category) or a component (in Components): its
// first attribute is its name; its children in document order.
struct CPolicyElement {
  explicit CPolicyElement(std::pmr::memory_resource* arena) : m_children(arena) {}
  CPolicyNode m_node;
  std::pmr::vector<CPolicyNode> m_children;
};

// A condition wrapper (a rule's condition, or an operand of a boolean).
struct CPolicyCondition {
  explicit CPolicyCondition(std::pmr::memory_resource* arena)
      : m_attributes(arena), m_fields(arena) {}
  // False when the wrapper has no child node at all.
  bool m_hasOperation = false;
  // The operation element: its name ("comparison", "boolean", anything
  // else), line, first attribute (the operation value).
  CPolicyNode m_operation;
  // Every attribute of the operation element as written (the first is the
  // operation; a comparison's window and statistic follow).
  std::pmr::vector<CPolicyAttribute> m_attributes;
  // comparison: its children (awareness, lowerbound, upperbound, others).
  std::pmr::vector<CPolicyNode> m_fields;
  // boolean: the two operand wrappers; null where the node is missing.
  CPolicyCondition* m_left = nullptr;
  CPolicyCondition* m_right = nullptr;
  // Ids the condition takes when built (one per comparison and per
  // boolean); -1 when it cannot be built (an operation element that is
  // neither comparison nor boolean, here or below); above 256 when nested
  // too deep to be read further.
  int m_ids = 0;
};

// One step of an action: the node's first attribute names the component;
// its parameters are the element children before the first node that is
// not an element.
struct CPolicyStep {
  explicit CPolicyStep(std::pmr::memory_resource* arena) : m_params(arena) {}
  CPolicyNode m_node;
  std::pmr::vector<CPolicyNode> m_params;
};

struct CPolicyAction {
  explicit CPolicyAction(std::pmr::memory_resource* arena) : m_steps(arena) {}
  std::pmr::vector<CPolicyStep> m_steps;
};

// One child of a rule, in document order: a condition, an Action, a
// SynAction or anything else (kept by name and line so it can be reported).
struct CPolicyRulePart {
  std::string_view m_name;
  int m_line = 0;
  CPolicyCondition* m_condition = nullptr;  // for "condition"
  CPolicyAction* m_action = nullptr;        // for "Action"
};

struct CPolicyRule {
  explicit CPolicyRule(std::pmr::memory_resource* arena) : m_attributes(arena), m_parts(arena) {}
  int m_line = 0;
  // Every attribute of the rule element, as written.
  std::pmr::vector<CPolicyAttribute> m_attributes;
  std::pmr::vector<CPolicyRulePart> m_parts;
  // Ids the whole rule takes (its condition and its actuator), at most 257;
  // -1 when it cannot be built whole (not exactly one condition and one
  // Action, or a condition that cannot be built).
  int m_ids = 0;
};

// One child of the root element, in document order.
struct CPolicyCategory {
  explicit CPolicyCategory(std::pmr::memory_resource* arena) : m_elements(arena), m_rules(arena) {}
  enum Kind { kDirectoryServer, kAwareness, kComponents, kRules, kOther };
  Kind m_kind = kOther;
  std::string_view m_name;
  int m_line = 0;
  std::pmr::vector<CPolicyElement> m_elements;  // sources or components
  std::pmr::vector<CPolicyRule> m_rules;
};

struct CPolicyModel {
  // Enough for a policy of about a hundred rules in one piece; a larger one
  // takes further, growing pieces.
  static constexpr size_t kFirstArenaBytes = 16 * 1024;
  CPolicyModel() : m_arena(kFirstArenaBytes), m_categories(&m_arena) {}
  // An object of the model, made in the arena (and never destroyed).
  template <class T>
  T* Make() {
    return std::pmr::polymorphic_allocator<T>(&m_arena).template new_object<T>(&m_arena);
  }

  // The root element: holds the document every view above points into.
  IXMLDOMElement m_document;
  std::pmr::monotonic_buffer_resource m_arena;
  std::pmr::vector<CPolicyCategory> m_categories;
};
