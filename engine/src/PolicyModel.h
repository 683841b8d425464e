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
// Thread contract: filled and read on the one thread that reads the policy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  CPolicyNode m_node;
  std::vector<CPolicyNode> m_children;
};

// A condition wrapper (a rule's condition, or an operand of a boolean).
struct CPolicyCondition {
  // False when the wrapper has no child node at all.
  bool m_hasOperation = false;
  // The operation element: its name ("comparison", "boolean", anything
  // else), line, first attribute (the operation value).
  CPolicyNode m_operation;
  // comparison: its children (awareness, lowerbound, upperbound, others).
  std::vector<CPolicyNode> m_fields;
  // boolean: the two operand wrappers; null where the node is missing.
  std::unique_ptr<CPolicyCondition> m_left;
  std::unique_ptr<CPolicyCondition> m_right;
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
  CPolicyNode m_node;
  std::vector<CPolicyNode> m_params;
};

struct CPolicyAction {
  std::vector<CPolicyStep> m_steps;
};

// One child of a rule, in document order: a condition, an Action, a
// SynAction or anything else (kept by name and line so it can be reported).
struct CPolicyRulePart {
  std::string_view m_name;
  int m_line = 0;
  std::unique_ptr<CPolicyCondition> m_condition;  // for "condition"
  std::unique_ptr<CPolicyAction> m_action;        // for "Action"
};

struct CPolicyRule {
  int m_line = 0;
  // Every attribute of the rule element, as written.
  std::vector<CPolicyAttribute> m_attributes;
  std::vector<CPolicyRulePart> m_parts;
  // Ids the whole rule takes (its condition and its actuator), at most 257;
  // -1 when it cannot be built whole (not exactly one condition and one
  // Action, or a condition that cannot be built).
  int m_ids = 0;
};

// One child of the root element, in document order.
struct CPolicyCategory {
  enum Kind { kDirectoryServer, kAwareness, kComponents, kRules, kOther };
  Kind m_kind = kOther;
  std::string_view m_name;
  int m_line = 0;
  std::vector<CPolicyElement> m_elements;  // sources or components
  std::vector<CPolicyRule> m_rules;
};

struct CPolicyModel {
  // The root element: holds the document every view above points into.
  IXMLDOMElement m_document;
  std::vector<CPolicyCategory> m_categories;
};
