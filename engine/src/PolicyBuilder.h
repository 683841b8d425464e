// The policy builder: makes the engine's objects from the policy model, in
// document order, as the model's nodes come: sources into m_sources,
// components (loaded and configured) into m_components, and per rule one
// event (its condition tree) and one actuator (its chain) into m_events and
// m_actuators, as a pair. Every message goes through the sink, which is told
// each node's line as the builder reaches it.
//
// A rule is measured before anything of it is built (the ids its model
// needs): one that cannot be built whole, or would take ids beyond the 256
// distinct ones, is dropped with "XML Rule Error" and builds nothing, so the
// lists stay paired, hold no empty entry, and no half-built condition leaves
// its input event among a source's listeners.
//
// Where the model records a missing required node or attribute, Build throws
// CPolicyNodeMissing; what was built before stays in the engine's lists.
//
// Thread contract: runs on the thread that reads the policy, before any rule
// thread exists.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "PolicyModel.h"
#include "zeph/Component.h"

class CZephEngine;
class CPolicySink;
class CAwareEvent;
class CAwareActuator;
class CCompareConditioner;
class CAwareSource;

// The label events and messages name a rule by: its `name` attribute, or
// "rule N (line L)", N its place among the document's rules from 0.
std::string RuleLabel(const CPolicyRule& rule, int place);

class CPolicyBuilder {
 public:
  CPolicyBuilder(CZephEngine& engine, CPolicySink& sink) : m_engine(engine), m_sink(sink) {}
  void Build(const CPolicyModel& policy);

 private:
  void BuildSource(const CPolicyElement& element);
  void BuildComponent(const CPolicyElement& element);
  void BuildRule(const CPolicyRule& rule);
  // Null only for an operation element that is neither comparison nor
  // boolean (a rule with one is never built).
  CAwareEvent* BuildCondition(const CPolicyCondition* condition);
  // A comparison's `window` and `statistic`, on its conditioner.
  void BuildWindow(const CPolicyCondition& condition, CCompareConditioner* conditioner);
  CAwareActuator* BuildAction(const CPolicyAction& action);
  ACTCOMPNT BuildStep(const CPolicyStep& step);

  CComponent* FindComponent(const char* name) const;
  // While checking: a parameter the component's descriptor does not declare.
  void CheckDeclared(CComponent* component, const char* name, const char* key);
  // The tool's name when source is fed by an awareness tool of the policy
  // (the probe), else null.
  const char* ProbeOf(CAwareSource* source) const;

  CZephEngine& m_engine;
  CPolicySink& m_sink;
  bool m_idLimitSaid = false;
  int m_rulePlace = 0;  // rules met so far in the document, dropped ones too
  // "Component" sources and their lines, checked once every component is
  // loaded.
  std::vector<std::pair<int, CAwareSource*>> m_toolSources;
};
