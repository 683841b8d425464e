// The rule builder: turns each rule of the policy into one event (its
// condition tree) and one actuator (its chain), appended to m_events and
// m_actuators as a pair. Runs on the thread that calls Start or Check,
// before any rule thread exists.
//
// A rule is measured before anything is built (CountRuleIds): one that
// cannot be built whole (not exactly one condition and one Action, or an
// operation element that is neither comparison nor boolean), or that would
// take ids beyond the 256 distinct ones, is dropped with "XML Rule Error"
// and builds nothing, so the lists stay paired, hold no empty entry, and no
// half-built condition leaves its input event among a source's listeners.
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "Actuator.h"
#include "BooleanConditioner.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "RuleTiming.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"

namespace {

constexpr int kMaxIds = 256;
constexpr int kMaxParams = 10;

bool NameIs(const std::string& name, const char* expected) { return name == expected; }

template <size_t N>
void CopyNodeText(char (&out)[N], const IXMLDOMNode& node) {
  CopyText(out, node.text().c_str());
}

std::string FirstAttribute(const IXMLDOMNode& node) { return node.attributes().item(0).text(); }

// A bound as atof reads it (leading white space, one optional sign, the
// longest decimal prefix; 0.0 without digits; plus or minus infinity past the
// range of a double, 0.0 below it), independent of the process locale.
double ParseBound(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text == '+' || *text == '-') return 0.0;  // a second sign: no number
  double value = 0.0;
  const char* end = text + std::strlen(text);
  std::from_chars_result r = std::from_chars(text, end, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small when the exponent is negative, too large otherwise.
    const char* e = text;
    while (e < r.ptr && *e != 'e' && *e != 'E') ++e;
    value = (e < r.ptr && e[1] == '-') ? 0.0 : HUGE_VAL;
  } else if (r.ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

void RuleError() { MessageBoxA(nullptr, "XML Rule Error", "Parse Error", MB_OK); }

// Frees the parameter records of a step that was never handed to an actuator.
struct ParamGuard {
  ACTCOMPNT* record;
  ~ParamGuard() {
    if (record == nullptr) return;
    for (int i = 0; i < record->nParamCount; ++i) delete record->pParam[i];
    record->nParamCount = 0;
  }
};

}  // namespace

int CZephEngine::CountConditionIds(const IXMLDOMNode& wrapper, int depth) const {
  // Deeper than the ids allow: too many, and no deeper recursion.
  if (depth > kMaxIds) return kMaxIds + 1;
  // A missing node is left to the builder, which raises E_POINTER there.
  IXMLDOMNode operation = wrapper.IsNull() ? IXMLDOMNode() : wrapper.firstChild();
  if (operation.IsNull()) return 0;
  const std::string name = operation.nodeName();
  if (NameIs(name, "comparison")) return 1;
  if (!NameIs(name, "boolean")) return -1;
  IXMLDOMNode left = operation.firstChild();
  if (left.IsNull()) return 0;
  IXMLDOMNode right = left.nextSibling();
  const int l = CountConditionIds(left, depth + 1);
  if (l < 0) return -1;
  if (right.IsNull()) return l + 1;
  const int r = CountConditionIds(right, depth + 1);
  if (r < 0) return -1;
  return l + r + 1;
}

int CZephEngine::CountRuleIds(const IXMLDOMNode& rule) const {
  int conditions = 0;
  int actions = 0;
  int ids = 0;
  bool buildable = true;
  for (IXMLDOMNode child = rule.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    const std::string name = child.nodeName();
    if (NameIs(name, "condition")) {
      ++conditions;
      const int n = CountConditionIds(child, 0);
      if (n < 0) buildable = false;
      else ids += n;
    } else if (NameIs(name, "Action")) {
      ++actions;
      ids += 1;
    }
    if (ids > kMaxIds) ids = kMaxIds + 1;
  }
  return buildable && conditions == 1 && actions == 1 ? ids : -1;
}

char CZephEngine::TakeId() {
  const char id = m_nextId;
  m_nextId = static_cast<char>(m_nextId + 1);
  ++m_idsTaken;
  return id;
}

void CZephEngine::ParseRules(IXMLDOMNode node) {
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    ParseSingleRule(child);
  }
}

void CZephEngine::ParseSingleRule(IXMLDOMNode node) {
  // Text and comments between rules have no children and add nothing.
  if (!node.IsElement()) return;
  Note(node);
  const int ids = CountRuleIds(node);
  if (ids < 0 || m_idsTaken + ids > kMaxIds) {
    RuleError();
    return;
  }

  uint32_t forMs = 0;
  uint32_t holdMs = 0;
  CRuleTiming::ReadAttributes(node, &forMs, &holdMs);

  std::unique_ptr<CAwareEvent> event;
  std::unique_ptr<CAwareActuator> actuator;
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    Note(child);
    const std::string name = child.nodeName();
    if (NameIs(name, "condition")) {
      event.reset(ParseCondition(child));
    } else if (NameIs(name, "Action")) {
      actuator.reset(ParseAction(child));
    } else if (NameIs(name, "SynAction")) {
      // Accepted and ignored.
    } else {
      RuleError();
    }
  }
  if (event == nullptr || actuator == nullptr) {
    RuleError();
    return;
  }
  actuator->GetTiming().Configure(forMs, holdMs);
  m_events.Add(event.release());
  m_actuators.Add(actuator.release());
}

CAwareEvent* CZephEngine::ParseCondition(IXMLDOMNode node) {
  IXMLDOMNode operation = node.firstChild();
  Note(operation);
  const std::string name = operation.nodeName();
  char op[16];
  CopyText(op, FirstAttribute(operation).c_str());

  if (NameIs(name, "boolean")) {
    std::unique_ptr<CCompositionalEvent> event(new CCompositionalEvent);
    IXMLDOMNode left = operation.firstChild();
    IXMLDOMNode right = left.nextSibling();
    // The composite owns each side as soon as it is set.
    CAwareEvent* leftEvent = ParseCondition(left);
    event->SetSource(0, leftEvent);
    CAwareEvent* rightEvent = ParseCondition(right);
    event->SetSource(1, rightEvent);

    auto* conditioner = new CBooleanConditioner(TakeId());
    if (std::strcmp(op, "AND") == 0) {
      conditioner->SetOperator(CBooleanConditioner::kAnd);
    } else if (std::strcmp(op, "OR") == 0) {
      conditioner->SetOperator(CBooleanConditioner::kOr);
    } else {
      Note(operation);
      MessageBoxA(nullptr, "XML Boolean Operation Error", "Parse Error", MB_OK);
    }
    event->SetConditioner(conditioner);
    if (leftEvent != nullptr) leftEvent->RegisterListener(conditioner->GetInputEvent(0));
    if (rightEvent != nullptr) rightEvent->RegisterListener(conditioner->GetInputEvent(1));
    return event.release();
  }

  if (NameIs(name, "comparison")) {
    std::unique_ptr<CSimpleEvent> event(new CSimpleEvent);
    std::unique_ptr<CCompareConditioner> conditioner(new CCompareConditioner(TakeId()));
    if (std::strcmp(op, "BIGGER") == 0) {
      conditioner->SetOperator(CCompareConditioner::kBigger);
    } else if (std::strcmp(op, "BETWEEN") == 0) {
      conditioner->SetOperator(CCompareConditioner::kBetween);
    } else if (std::strcmp(op, "SMALLER") == 0) {
      conditioner->SetOperator(CCompareConditioner::kSmaller);
    } else if (std::strcmp(op, "BESIDE") == 0) {
      conditioner->SetOperator(CCompareConditioner::kBeside);
    } else {
      MessageBoxA(nullptr, "XML Compare Operation Error", "Parse Error", MB_OK);
    }

    for (IXMLDOMNode child = operation.firstChild(); !child.IsNull();
         child = child.nextSibling()) {
      Note(child);
      const std::string tag = child.nodeName();
      if (NameIs(tag, "awareness")) {
        char text[255];
        CopyNodeText(text, child);
        for (CAwareSource* source : m_sources) {
          if (source != nullptr && std::strcmp(source->GetName(), text) == 0) {
            event->SetSource(2, source);
            if (g_pFormat != nullptr) {
              char initial[] = "0.0";
              g_pFormat->Add(CZephFormat::FT_AWARENESS, text, initial);
            }
            break;
          }
        }
      } else if (NameIs(tag, "lowerbound")) {
        char text[255];
        CopyNodeText(text, child);
        conditioner->SetLowerBound(ParseBound(text));
      } else if (NameIs(tag, "upperbound")) {
        char text[255];
        CopyNodeText(text, child);
        conditioner->SetUpperBound(ParseBound(text));
      } else {
        MessageBoxA(nullptr, "XML Op Compare Error", "Parse Error", MB_OK);
      }
    }
    event->SetConditioner(conditioner.release());
    return event.release();
  }

  return nullptr;
}

CAwareActuator* CZephEngine::ParseAction(IXMLDOMNode node) {
  std::unique_ptr<CAwareActuator> actuator(new CAwareActuator(TakeId()));
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    Note(child);
    actuator->PushCompn(ParseSingleAct(child));
  }
  return actuator.release();
}

ACTCOMPNT CZephEngine::ParseSingleAct(IXMLDOMNode node) {
  ACTCOMPNT record;
  record.pCompn = nullptr;
  for (ACTPARAM*& p : record.pParam) p = nullptr;
  record.nParamCount = 0;
  // Until the record is returned (and handed to an actuator), a COM error
  // must not leak the parameters read so far.
  ParamGuard guard{&record};

  char name[255];
  CopyText(name, FirstAttribute(node).c_str());
  for (CComponent* component : m_components) {
    if (component != nullptr && std::strcmp(component->GetName(), name) == 0) {
      record.pCompn = component;
      break;
    }
  }
  if (record.pCompn == nullptr) AfxMessageBox("Error: this component is not defined");

  bool tooMany = false;
  for (IXMLDOMNode child = node.firstChild(); !child.IsNull(); child = child.nextSibling()) {
    IXMLDOMNamedNodeMap attributes = child.attributes();
    if (attributes.IsNull()) break;  // text or a comment ends the list
    Note(child);
    char key[255];
    char value[255];
    CopyText(key, attributes.item(0).text().c_str());
    CopyNodeText(value, child);
    if (record.nParamCount >= kMaxParams) {
      if (!tooMany) RuleError();
      tooMany = true;
      continue;
    }
    auto* param = new ACTPARAM;
    CopyText(param->szName, key);
    CopyText(param->szValue, value);
    record.pParam[record.nParamCount++] = param;
  }
  guard.record = nullptr;
  return record;
}

void CZephEngine::ParseSynAction(CAwareEvent** event, IXMLDOMNode node) {
  (void)event;
  (void)node;
}
