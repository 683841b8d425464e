/*
 * Turns a read policy into the engine's working objects: sources, loaded components, and an event
 * with its actuator for each rule that can be built whole. Build walks the categories in document
 * order, and rules find sources and components by searching the engine's lists as they stand at
 * that moment, so what a rule names has to come before it. Objects stay in local owners until they
 * are complete, so an early return or a thrown CPolicyNodeMissing frees the unfinished part and
 * leaves the lists as they were. When the sink says it is checking, further tests run beside the
 * building and report through policywarnings: undeclared or refused parameters, missing tools,
 * bounds that can never change the outcome.
 */
#include "PolicyBuilder.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "Actuator.h"
#include "BooleanConditioner.h"
#include "ComponentCall.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "LiveAware.h"
#include "PolicySink.h"
#include "PolicyWarnings.h"
#include "RuleTiming.h"
#include "zeph/AwareTool.h"
#include "zeph/ComponentLoader.h"
#include "zeph/Numbers.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/module.h"
#include "zeph/port/text.h"

namespace {

// The limit applies to the whole policy, not to one rule: BuildRule adds a rule's ids to those the
// engine has already given out and compares the sum with this.
constexpr int kMaxIds = 256;
// BuildStep uses counts below this as indexes into ACTCOMPNT's pParam, so that array must have at
// least this many slots. Raise both together.
constexpr int kMaxParams = 10;

// The value of the node's first attribute, which the format requires.
std::string_view FirstAttribute(const CPolicyNode& node) {
  // The throw leaves Build altogether. On the way out the unique_ptr owners and ParamGuard free
  // what was being built, so code calling this must not hold a bare owning pointer.
  if (!node.m_hasAttribute) {
    throw CPolicyNodeMissing{"the first attribute of <" + std::string(node.m_name) + ">"};
  }
  return node.m_attribute;
}

// A parameter given to a component while the policy is read. false when the
// component refused it; a component that throws is told in its own box and
// counts as having taken it (one message for one fault).
bool Configure(CComponent* component, const char* key, const char* value) {
  // Stays false if the component answers false. When the call itself fails the result is true
  // instead, so callers do not add a "refused" warning to the failure box already shown.
  bool taken = false;
  std::string reason;
  if (!componentcall::CallComponent(
          [&] { taken = component->SetConfParam(CWord(key), CWord(value)); }, &reason)) {
    componentcall::ReportComponentFailure(reason);
    return true;
  }
  return taken;
}

// Frees the parameter records of a step that was never handed to an actuator.
struct ParamGuard {
  // Null means disarmed: BuildStep clears it once the record goes to its caller, and the
  // destructor then leaves the parameters alone.
  ACTCOMPNT* record;
  ~ParamGuard() {
    if (record == nullptr) return;
    // Slots are filled from 0 upwards and nParamCount rises with each one stored, so the first
    // nParamCount entries are exactly the ones allocated.
    for (int i = 0; i < record->nParamCount; ++i) delete record->pParam[i];
    record->nParamCount = 0;
  }
};

// Built by appending: GCC 12's -O3 misreads "\"" + std::string(text) as an
// overlapping copy (-Wrestrict) and the Release build fails on it.
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// A node as check names it: <tag>, or the kind of a node that is no element.
std::string Found(std::string_view name) {
  // The '#' is dropped and no brackets are added: "#text" gives "text", while "foo" gives "<foo>".
  if (!name.empty() && name[0] == '#') return std::string(name.substr(1));
  std::string tag(1, '<');
  tag += name;
  tag += '>';
  return tag;
}

// Applies an operation code to one value. Bounds are inclusive in each case, so with bounds 20 and
// 30 the value 20 satisfies both kBetween and kBeside. An unknown code holds for no value, which
// the caller has to tell apart from a real "no".
bool Holds(int op, double x, double lower, double upper) {
  switch (op) {
    case CCompareConditioner::kBigger: return x >= lower;
    case CCompareConditioner::kBetween: return lower <= x && x <= upper;
    case CCompareConditioner::kBeside: return x <= lower || x >= upper;
    case CCompareConditioner::kSmaller: return x <= upper;
    default: return false;
  }
}

// Whether the component answers as an awareness tool; one that throws is
// taken for none (the source's own start reports it).
bool IsAwarenessTool(CComponent* component) {
  CAwareTool* tool = nullptr;
  std::string reason;
  if (!componentcall::CallComponent([&] { tool = AsAwareTool(component); }, &reason)) return false;
  return tool != nullptr;
}

}  // namespace

void CPolicyBuilder::Build(const CPolicyModel& policy) {
  for (const CPolicyCategory& category : policy.m_categories) {
    // Sets the line before anything in the category is read, so a message about the category
    // itself does not carry the line of the last node before it.
    m_sink.At(category.m_line);
    switch (category.m_kind) {
      case CPolicyCategory::kDirectoryServer:
        // Accepted, but nothing is built from it.
        break;
      case CPolicyCategory::kAwareness:
        for (const CPolicyElement& source : category.m_elements) BuildSource(source);
        break;
      case CPolicyCategory::kComponents:
        for (const CPolicyElement& component : category.m_elements) BuildComponent(component);
        break;
      case CPolicyCategory::kRules:
        for (const CPolicyRule& rule : category.m_rules) BuildRule(rule);
        break;
      case CPolicyCategory::kOther:
        m_sink.ParseError("XML Category Error",
                          Found(category.m_name) +
                              " is none of Awareness, Components, Rules and DirectoryServer");
        break;
    }
  }
  // A "Component" source finds its tool when it starts: by then every
  // component of the document is loaded.
  if (!m_sink.Checking()) return;
  for (const auto& [line, source] : m_toolSources) {
    m_sink.At(line);
    // The static cast relies on BuildSource, which lists a source here only after reading all its
    // children and finding by dynamic_cast that its awareness is a CToolAware.
    const auto* tool = static_cast<CToolAware*>(source->GetAware());
    CComponent* component = FindComponent(tool->GetToolName());
    if (component == nullptr) {
      // The last argument tells the two cases apart: false when no component has the name, true
      // when one has it but does not answer as an awareness tool.
      policywarnings::ToolMissing(m_sink, source->GetName(), tool->GetToolName(), false);
    } else if (!IsAwarenessTool(component)) {
      policywarnings::ToolMissing(m_sink, source->GetName(), tool->GetToolName(), true);
    }
  }
}

void CPolicyBuilder::CheckDeclared(CComponent* component, const char* name, const char* key) {
  if (!m_sink.Checking()) return;
  const ZEPHCOMPONENTDESC* descriptor = GetComponentDescriptorOf(component->GetHModule());
  if (descriptor == nullptr) return;  // a library without one says nothing of its parameters
  std::vector<std::string> declared;
  // A descriptor may give a count with null params; the loop then ends at once and the key is
  // reported against an empty list.
  for (int i = 0; i < descriptor->paramCount && descriptor->params != nullptr; ++i) {
    // A match ends the method and discards the names gathered so far. The warning is reached only
    // after the whole list was read, so it always receives every declared name.
    if (std::strcmp(descriptor->params[i].name, key) == 0) return;
    declared.emplace_back(descriptor->params[i].name);
  }
  policywarnings::Undeclared(m_sink, name, key, declared);
}

// Needs the tool's component to be loaded already. For a rule placed before the Components
// category this returns null, and the constant-bounds test in BuildCondition is skipped.
const char* CPolicyBuilder::ProbeOf(CAwareSource* source) const {
  if (!m_sink.Checking()) return nullptr;
  const auto* tool = source != nullptr ? dynamic_cast<CToolAware*>(source->GetAware()) : nullptr;
  if (tool == nullptr) return nullptr;
  CComponent* component = FindComponent(tool->GetToolName());
  if (component == nullptr || !IsAwarenessTool(component)) return nullptr;
  // Only the Velbin probe is known to publish just its two values; another
  // awareness tool (LINK's rate estimate, a third party's) publishes any number.
  const ZEPHCOMPONENTDESC* descriptor = GetComponentDescriptorOf(component->GetHModule());
  if (descriptor == nullptr || std::strcmp(descriptor->name, "Velbin") != 0) return nullptr;
  return tool->GetToolName();
}

CComponent* CPolicyBuilder::FindComponent(const char* name) const {
  // The first entry with the name wins, and the comparison is exact, including case. BuildStep
  // searches the list in the same way, so both settle on the same component when a name occurs
  // twice.
  for (CComponent* component : m_engine.m_components) {
    if (component != nullptr && std::strcmp(component->GetName(), name) == 0) return component;
  }
  return nullptr;
}

void CPolicyBuilder::BuildSource(const CPolicyElement& element) {
  m_sink.At(element.m_node.m_line);
  // Owned here until its category lists it; a source without one is freed.
  std::unique_ptr<CAwareSource> unlisted(new (std::nothrow) CAwareSource);
  m_engine.check(unlisted != nullptr, "Create Awareness Error!");
  if (unlisted == nullptr) return;  // only while checking: the process goes on
  CAwareSource* source = unlisted.get();
  bool traced = false;  // a trace awareness reading a file
  std::string traceFile, traceArea;
  std::string category;

  char name[255];
  CopyText(name, FirstAttribute(element.m_node));

  for (const CPolicyNode& child : element.m_children) {
    m_sink.At(child.m_line);
    if (child.m_name == "category") {
      char text[255];
      CopyText(text, child.m_text);
      // A second category replaces the awareness; the source stays listed once.
      category = text;
      // True for any awareness that was created, other than the application one. A later dataloc
      // other than "File" clears it, and a further category sets it afresh, so its final value
      // depends on the order of the children.
      traced = source->CreateAwareness(text) != nullptr &&
               std::strcmp(text, "Awareness.ApplicationAware") != 0;
      // The application category is tested again because traced is false for it even when its
      // awareness was created. Without this, a valid category would be reported as unknown.
      if (!traced && std::strcmp(text, "Awareness.ApplicationAware") != 0) {
        policywarnings::UnknownCategory(m_sink, text);
      }
      // The name is set before the source is listed, because rules find sources in the list by
      // name.
      source->SetName(name);
      // release() hands the source to the engine's list and empties unlisted, which is why a
      // second category does not add it again. The plain pointer source goes on being used for the
      // children that follow.
      if (unlisted != nullptr) m_engine.m_sources.Add(unlisted.release());
    } else if (child.m_name == "dataloc") {
      char text[255];
      CopyText(text, child.m_text);
      // Without an awareness the source drops it silently.
      source->SetDataLoc(text);
      traced = traced && std::strcmp(text, "File") == 0;
      policywarnings::CheckDataLoc(m_sink, category, text);
    } else if (child.m_name == "param") {
      char key[255];
      char value[255];
      CopyText(key, FirstAttribute(child));
      std::string text(child.m_text);
      if (std::strcmp(key, "fileDir") == 0) {
        std::string resolved = m_engine.ResolvePath(text, false);
        // The buffer holds 254 bytes and a terminator: a resolved path of 254 bytes is taken, one
        // of 255 is reported and skipped. The test comes before the copy, so the source is never
        // given a shortened path to open.
        if (resolved.size() > sizeof value - 1) {
          std::string message =
              "The trace path is too long (at most 254 bytes); \"fileDir\" dropped: " + resolved;
          m_sink.ParseError(message.c_str());
          continue;
        }
        text = resolved;
      }
      CopyText(value, text.c_str());
      // Without an awareness the source shows its own message and drops it.
      source->SetParam(key, value);
      // Taken from the buffer, so CheckTrace later looks at the same text the source was given. A
      // path dropped above never gets here and leaves an earlier one in place.
      if (std::strcmp(key, "fileDir") == 0) traceFile = value;
      if (std::strcmp(key, "fileArea") == 0) traceArea = value;
    } else {
      m_sink.ParseError("XML Aware Error",
                        Found(child.m_name) + " is none of category, dataloc and param");
    }
  }
  // Waits until all children are read, since a later child can still change the awareness. A
  // source with no awareness gives null and is not listed.
  if (dynamic_cast<CToolAware*>(source->GetAware()) != nullptr) {
    m_toolSources.push_back({element.m_node.m_line, source});
  }
  if (traced && !traceFile.empty()) {
    // The loop left the sink at the last child's line; the trace warnings concern the source as a
    // whole, so its own line is set again.
    m_sink.At(element.m_node.m_line);
    policywarnings::CheckTrace(m_sink, traceFile, traceArea);
  }
}

void CPolicyBuilder::BuildComponent(const CPolicyElement& element) {
  m_sink.At(element.m_node.m_line);
  const std::string_view name = FirstAttribute(element.m_node);
  // The component loaded by the latest location. Parameters go to it, so they must follow their
  // location: in the order location, param a, location, param b, the second component gets only b.
  CComponent* current = nullptr;

  for (const CPolicyNode& child : element.m_children) {
    m_sink.At(child.m_line);
    if (child.m_name == "location") {
      // Passed whole: the loader refuses a path too long for it rather than
      // opening a truncated one.
      const std::string location = m_engine.ResolvePath(std::string(child.m_text), true);
      CComponent* component = CreateComponent(location.c_str());
      m_engine.check(component != nullptr, "Create Component Error!");
      if (component == nullptr) continue;  // only while checking
      char text[255];
      CopyText(text, name);
      component->SetName(text);
      m_engine.m_components.Add(component);
      m_engine.PassPeerTo(component);
      current = component;
    } else if (child.m_name == "param") {
      char key[255];
      char value[255];
      CopyText(key, FirstAttribute(child));
      CopyText(value, child.m_text);
      // The string is made because name is a view into the model and need not end in a null byte,
      // while the callee takes a C string.
      if (current != nullptr) CheckDeclared(current, std::string(name).c_str(), key);
      // Before any location there is no component to take it: dropped.
      if (current != nullptr && !Configure(current, key, value)) {
        // The false marks a parameter from the component's own element; BuildStep passes true for
        // one from a rule's step.
        policywarnings::Refused(m_sink, std::string(name).c_str(), key, value, false);
      }
    } else {
      m_sink.ParseError("XML Component Error",
                        Found(child.m_name) + " is none of location and param");
    }
  }
}

std::string RuleLabel(const CPolicyRule& rule, int place) {
  for (const CPolicyAttribute& attribute : rule.m_attributes) {
    if (attribute.m_name == "name" && !attribute.m_value.empty()) {
      return std::string(attribute.m_value);
    }
  }
  return "rule " + std::to_string(place) + " (line " + std::to_string(rule.m_line) + ")";
}

void CPolicyBuilder::BuildRule(const CPolicyRule& rule) {
  // Counted before any return, so a dropped rule still uses up its number and later labels keep
  // matching the places in the document.
  const int place = m_rulePlace++;
  m_sink.At(rule.m_line);
  // Every message about this rule names it.
  CPolicySink::RuleScope scope(m_sink, RuleLabel(rule, place));
  // Building takes one id for each boolean, each comparison and the Action, so an AND of two
  // comparisons needs 4. With 250 ids taken, a rule needing 6 fits exactly at 256 and one needing
  // 7 is dropped. The test stands before any building because a condition built and then abandoned
  // would already have taken ids and attached itself to sources. A negative count marks a rule
  // whose parts are not complete.
  if (rule.m_ids < 0 || m_engine.m_idsTaken + rule.m_ids > kMaxIds) {
    m_sink.ParseError("XML Rule Error",
                      rule.m_ids < 0
                          ? "a rule needs exactly one condition (a comparison or a boolean) and "
                            "one Action; this one is dropped"
                          : "this rule is dropped: its ids do not fit");
    if (rule.m_ids >= 0) policywarnings::IdLimit(m_sink, kMaxIds, &m_idLimitSaid);
    return;
  }
  uint32_t forMs = 0;
  uint32_t holdMs = 0;
  for (const CPolicyAttribute& attribute : rule.m_attributes) {
    // A bad value is reported but does not drop the rule; building goes on after the message.
    if (!CRuleTiming::ReadAttribute(attribute.m_name, attribute.m_value, &forMs, &holdMs)) {
      m_sink.ParseError("XML Rule Error",
                        std::string(attribute.m_name) + "=" + Quoted(attribute.m_value) +
                            " is not a whole number of milliseconds from 0 to " +
                            std::to_string(CRuleTiming::kMaxMs) + " (digits only: \"1500\")");
    } else if (attribute.m_name != "for" && attribute.m_name != "hold" &&
               attribute.m_name != "name") {
      policywarnings::UnknownAttribute(m_sink, "rule", attribute.m_name, {"name", "for", "hold"},
                                       "");
    }
  }

  // Both halves stay here until the rule is known to be complete. If either is missing, or a node
  // throws, both are freed and neither list grows.
  std::unique_ptr<CAwareEvent> event;
  std::unique_ptr<CAwareActuator> actuator;
  for (const CPolicyRulePart& part : rule.m_parts) {
    m_sink.At(part.m_line);
    if (part.m_name == "condition") {
      event.reset(BuildCondition(part.m_condition));
    } else if (part.m_name == "Action") {
      actuator.reset(BuildAction(*part.m_action));
    } else if (part.m_name == "SynAction") {
      // Accepted and ignored.
    } else {
      m_sink.ParseError("XML Rule Error",
                        Found(part.m_name) + " is none of condition, Action and SynAction");
    }
  }
  if (event == nullptr || actuator == nullptr) {
    m_sink.ParseError("XML Rule Error", "a rule needs a condition and an Action");
    return;
  }
  actuator->GetTiming().Configure(forMs, holdMs);
  std::string name;
  for (const CPolicyAttribute& attribute : rule.m_attributes) {
    if (attribute.m_name == "name") name.assign(attribute.m_value);
  }
  // One entry is added for each rule built, empty when it has no name, so that the names keep step
  // with m_events and m_actuators. A dropped rule has returned before this and adds to none of the
  // three.
  m_engine.m_ruleNames.push_back(std::move(name));
  // The scope's label, made once for the rule.
  actuator->GetTiming().SetLabel(m_sink.Rule(), rule.m_line);
  // Both lists grow together, after the last early return, so an event and its actuator keep the
  // same position.
  m_engine.m_events.Add(event.release());
  m_engine.m_actuators.Add(actuator.release());
}

// Builds the tree from the leaves up and gives the caller ownership of the result. Ids follow that
// order: the left side takes its ids first, then the right side, then the boolean joining them.
CAwareEvent* CPolicyBuilder::BuildCondition(const CPolicyCondition* condition) {
  if (condition == nullptr || !condition->m_hasOperation) {
    throw CPolicyNodeMissing{"a condition's first child, <comparison> or <boolean>"};
  }
  const CPolicyNode& operation = condition->m_operation;
  m_sink.At(operation.m_line);
  // A comparison also reads its window and statistic.
  const bool comparison = operation.m_name == "comparison";
  // Starts at 1 because attribute 0 is the operation and must not be reported as unknown. On a
  // boolean, window and statistic are reported like any other stray attribute.
  for (size_t i = 1; i < condition->m_attributes.size(); ++i) {
    const std::string_view attribute = condition->m_attributes[i].m_name;
    if (comparison && (attribute == "window" || attribute == "statistic")) continue;
    policywarnings::UnknownAttribute(
        m_sink, std::string(operation.m_name), attribute,
        comparison ? std::initializer_list<const char*>{"name", "for", "hold", "window", "statistic"}
                   : std::initializer_list<const char*>{"name", "for", "hold"},
        "; its first attribute is its operation, and name, for and hold belong on the rule "
        "element");
  }
  // Sixteen bytes are ample for the operations compared below; the longest, BETWEEN, has seven
  // letters.
  char op[16];
  CopyText(op, FirstAttribute(operation));

  if (operation.m_name == "boolean") {
    std::unique_ptr<CCompositionalEvent> event(new CCompositionalEvent);
    // Both operands are tested before either is built, so a missing right side does not leave a
    // left side that has taken ids and joined a source.
    if (condition->m_left == nullptr || condition->m_right == nullptr) {
      throw CPolicyNodeMissing{"an operand of <boolean> (it needs two)"};
    }
    // The composite owns each side as soon as it is set.
    CAwareEvent* leftEvent = BuildCondition(condition->m_left);
    // Slots 0 and 1 are the two sides of a composite; a simple event gets its awareness source
    // through slot 2. Both sides must be set before SetConditioner is called below.
    event->SetSource(0, leftEvent);
    CAwareEvent* rightEvent = BuildCondition(condition->m_right);
    event->SetSource(1, rightEvent);
    // Attaching the conditioner wires each side to its input event, once.

    auto* conditioner = new CBooleanConditioner(m_engine.TakeId());
    if (std::strcmp(op, "AND") == 0) {
      conditioner->SetOperator(CBooleanConditioner::kAnd);
    } else if (std::strcmp(op, "OR") == 0) {
      conditioner->SetOperator(CBooleanConditioner::kOr);
    } else {
      // Building the operands moved the sink to their lines, so the boolean's own line is restored
      // for this message.
      m_sink.At(operation.m_line);
      m_sink.ParseError("XML Boolean Operation Error",
                        Quoted(op) + " is neither AND nor OR (exactly so, in capitals)");
    }
    event->SetConditioner(conditioner);
    return event.release();
  }

  if (operation.m_name == "comparison") {
    std::unique_ptr<CSimpleEvent> event(new CSimpleEvent);
    std::unique_ptr<CCompareConditioner> conditioner(new CCompareConditioner(m_engine.TakeId()));
    if (std::strcmp(op, "BIGGER") == 0) {
      conditioner->SetOperator(CCompareConditioner::kBigger);
    } else if (std::strcmp(op, "BETWEEN") == 0) {
      conditioner->SetOperator(CCompareConditioner::kBetween);
    } else if (std::strcmp(op, "SMALLER") == 0) {
      conditioner->SetOperator(CCompareConditioner::kSmaller);
    } else if (std::strcmp(op, "BESIDE") == 0) {
      conditioner->SetOperator(CCompareConditioner::kBeside);
    } else {
      m_sink.ParseError("XML Compare Operation Error",
                        Quoted(op) + " is none of BIGGER, BETWEEN, BESIDE and SMALLER (exactly "
                                     "so, in capitals)");
    }

    // Copies of the bounds for the tests after the loop. A bound not given stays infinite and so
    // limits nothing: BIGGER with only a lower bound of 5 is tested as 5 to infinity.
    double lower = -HUGE_VAL;
    double upper = HUGE_VAL;
    CAwareSource* watched = nullptr;
    for (const CPolicyNode& field : condition->m_fields) {
      m_sink.At(field.m_line);
      char text[255];
      CopyText(text, field.m_text);
      if (field.m_name == "awareness") {
        bool found = false;
        // Only sources already listed can be found, and the first with the name is used. The break
        // also means that one awareness field attaches the event to at most one source.
        for (CAwareSource* source : m_engine.m_sources) {
          if (source != nullptr && std::strcmp(source->GetName(), text) == 0) {
            event->SetSource(2, source);
            watched = source;
            found = true;
            // Reached once for each comparison that finds its source, so Add can be given the same
            // name several times when rules share a source.
            if (g_pFormat != nullptr) {
              char initial[] = "0.0";
              g_pFormat->Add(CZephFormat::FT_AWARENESS, text, initial);
            }
            break;
          }
        }
        // watched keeps its earlier value here, null unless a previous field found a source, and
        // with null the probe test below is skipped.
        if (!found) policywarnings::NoSource(m_sink, text);
      } else if (field.m_name == "lowerbound") {
        lower = zeph::ReadDecimal(text);
        conditioner->SetLowerBound(lower);
      } else if (field.m_name == "upperbound") {
        upper = zeph::ReadDecimal(text);
        conditioner->SetUpperBound(upper);
      } else {
        m_sink.ParseError("XML Op Compare Error",
                          Found(field.m_name) + " is none of awareness, lowerbound and upperbound");
      }
    }
    BuildWindow(*condition, conditioner.get());
    // With lower 30 and upper 20 no value can satisfy both sides. Equal bounds are let through,
    // since 20 to 20 still holds for exactly 20.
    if (std::strcmp(op, "BETWEEN") == 0 && lower > upper) {
      m_sink.At(operation.m_line);
      policywarnings::BoundsNeverHold(m_sink, lower, upper);
    } else if (const char* probe = ProbeOf(watched)) {
      // The probe publishes only its two values: bounds that treat them
      // alike make the comparison constant.
      const int code = conditioner->GetOperator();
      // Tries the comparison on both values the probe can publish. BIGGER with a lower bound at or
      // below both gives true twice and would hold whatever the probe saw; one above both gives
      // false twice and would never hold.
      const bool low = Holds(code, CToolAware::kNoEcho, lower, upper);
      const bool high = Holds(code, CToolAware::kEchoed, lower, upper);
      // Holds answers false for a code it does not know, so without the test on code an unset
      // operation would look like bounds that never hold. The last argument, low, tells the
      // warning which constant outcome it is.
      if (code >= 0 && low == high) {
        m_sink.At(operation.m_line);
        policywarnings::ProbeBounds(m_sink, watched->GetName(), probe, op, lower, upper, low);
      }
    }
    // The conditioner is handed over only now, once operation, bounds and window are set; until
    // here its own unique_ptr would free it.
    event->SetConditioner(conditioner.release());
    return event.release();
  }

  return nullptr;
}

void CPolicyBuilder::BuildWindow(const CPolicyCondition& condition,
                                 CCompareConditioner* conditioner) {
  uint32_t windowMs = 0;
  // The default when a window is given alone: the comparison then uses the mean over that window.
  int statistic = CValueWindow::kMean;
  bool hasStatistic = false;
  // The first attribute is the operation, whatever its name.
  for (size_t i = 1; i < condition.m_attributes.size(); ++i) {
    const CPolicyAttribute& attribute = condition.m_attributes[i];
    if (attribute.m_name == "window") {
      if (!CValueWindow::ParseWindow(attribute.m_value, &windowMs)) {
        // Zero stands for "no window" in the tests below, so a refused text never reaches
        // SetWindow.
        windowMs = 0;
        m_sink.ParseError("XML Window Error");
      }
    } else if (attribute.m_name == "statistic") {
      // Set before the value is parsed, so a statistic without a window is reported even when its
      // own text was refused too.
      hasStatistic = true;
      if (!CValueWindow::ParseStatistic(attribute.m_value, &statistic)) {
        statistic = CValueWindow::kMean;
        m_sink.ParseError("XML Statistic Error");
      }
    }
  }
  // Also true when a window was given but refused: such a comparison gets the window error and
  // then this warning.
  if (hasStatistic && windowMs == 0) {
    policywarnings::StatisticWithoutWindow(m_sink);
    return;
  }
  if (windowMs > 0) conditioner->SetWindow(windowMs, statistic);
}

CAwareActuator* CPolicyBuilder::BuildAction(const CPolicyAction& action) {
  std::unique_ptr<CAwareActuator> actuator(new CAwareActuator(m_engine.TakeId()));
  for (const CPolicyStep& step : action.m_steps) {
    m_sink.At(step.m_node.m_line);
    // Steps are pushed in document order, which makes the chain. The record's ACTPARAM pointers
    // pass to the actuator with it, since BuildStep has disarmed its guard by then.
    actuator->PushCompn(BuildStep(step));
  }
  return actuator.release();
}

ACTCOMPNT CPolicyBuilder::BuildStep(const CPolicyStep& step) {
  ACTCOMPNT record;
  record.pCompn = nullptr;
  // Every slot starts null, so those beyond nParamCount never hold a stray pointer.
  for (ACTPARAM*& p : record.pParam) p = nullptr;
  record.nParamCount = 0;
  // Until the record is returned (and handed to an actuator), a missing
  // attribute must not leak the parameters read so far.
  ParamGuard guard{&record};

  char name[255];
  CopyText(name, FirstAttribute(step.m_node));
  for (CComponent* component : m_engine.m_components) {
    if (component != nullptr && std::strcmp(component->GetName(), name) == 0) {
      record.pCompn = component;
      break;
    }
  }
  // The step is kept with a null pCompn: its parameters are still read and it keeps its place in
  // the chain.
  if (record.pCompn == nullptr) m_sink.Application("Error: this component is not defined");

  bool tooMany = false;
  for (const CPolicyNode& param : step.m_params) {
    m_sink.At(param.m_line);
    char key[255];
    char value[255];
    CopyText(key, FirstAttribute(param));
    CopyText(value, param.m_text);
    // Of twelve parameters the first ten are kept, the eleventh is reported and the twelfth is
    // skipped without a second message. The key is read before this test, so a surplus parameter
    // without its attribute still throws.
    if (record.nParamCount >= kMaxParams) {
      if (!tooMany) {
        m_sink.ParseError("XML Rule Error", "a step takes at most " + std::to_string(kMaxParams) +
                                                " parameters; those after the " +
                                                std::to_string(kMaxParams) + "th are dropped");
      }
      tooMany = true;
      continue;
    }
    if (record.pCompn != nullptr) CheckDeclared(record.pCompn, name, key);
    // Asked of the component only while checking: nothing runs after it.
    if (m_sink.Checking() && record.pCompn != nullptr &&
        !Configure(record.pCompn, key, value)) {
      policywarnings::Refused(m_sink, name, key, value, true);
    }
    auto* entry = new ACTPARAM;
    CopyText(entry->szName, key);
    CopyText(entry->szValue, value);
    record.pParam[record.nParamCount++] = entry;
  }
  // Must come before the return: the guard's destructor runs as the method ends and would delete
  // the entries that the returned copy still points to.
  guard.record = nullptr;
  return record;
}
