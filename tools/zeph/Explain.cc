/*
 * Reads a run's event stream back from JSON lines and explains why one rule did or did not act at
 * a given moment. Read comes first and sorts the lines into rules with their bounds, values,
 * statistics and other events, in stream order. Explain then replays them up to the moment: it
 * recomputes the comparisons, evaluates the condition on them, follows the rule's waits, holds,
 * deferrals and firings, and picks a verdict from both. Where several entries tell of the same
 * thing, the later one in the stream wins. ExplainText and ExplainJson only render the finished
 * explanation.
 */
#include "Explain.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

namespace {

// std::to_chars without a precision gives the shortest text that reads back as the same double. It
// writes no terminating zero, so the string is built from the two pointers.
std::string Shortest(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// JSON's number as the stream writes it: whole numbers without ".0".
nlohmann::ordered_json Number(double value) {
  // Below 2^53 in size a whole double converts to int64_t exactly, so 100.0 becomes 100 while 0.5
  // stays a double. Infinities and NaN are kept away from the cast, which would be undefined for
  // them.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return static_cast<int64_t>(value);
  }
  return value;
}

// Rounding to whole microseconds hides the noise of double sums: 0.1 + 0.2 shows as "0.3 s", not
// "0.30000000000000004 s".
std::string Seconds(double t) { return Shortest(std::round(t * 1e6) / 1e6) + " s"; }

// A value as the engine's comparison reads it: leading blanks skipped, the
// longest decimal number that follows, 0 without one.
double ReadNumber(const std::string& text) {
  // std::from_chars does not skip blanks by itself, so this is done first. It stops at the first
  // character that does not fit and leaves the value alone when nothing fits: " 50%" reads as 50
  // and "abc" as 0.
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  double value = 0;
  std::from_chars(text.data() + i, text.data() + text.size(), value);
  return value;
}

bool Compare(const std::string& op, double x, const std::optional<double>& lower,
             const std::optional<double>& upper) {
  // A missing bound becomes the infinity that never restricts, so BIGGER without a lower bound is
  // true for every number. Bounds themselves count as met: with 10 and 20, BESIDE is true at 10
  // and false at 15. An unknown operation is false.
  const double lo = lower.value_or(-INFINITY), hi = upper.value_or(INFINITY);
  if (op == "BIGGER") return x >= lo;
  if (op == "BETWEEN") return lo <= x && x <= hi;
  if (op == "BESIDE") return x <= lo || x >= hi;
  if (op == "SMALLER") return x <= hi;
  return false;
}

std::string Bounds(const std::string& op, const std::optional<double>& lower,
                   const std::optional<double>& upper) {
  // Only the bounds that Compare looks at for the operation are shown, so the text matches what
  // was tested.
  auto Of = [](const std::optional<double>& b) { return b ? Shortest(*b) : std::string("unset"); };
  if (op == "BIGGER") return Of(lower);
  if (op == "SMALLER") return Of(upper);
  return Of(lower) + " and " + Of(upper);
}

// Gives for example "bw = 50 SMALLER 100 true". The result is taken from the comparison and not
// worked out again, so it must be set before this is called.
std::string ComparisonText(const EXPLANATION::COMPARISON& c) {
  std::string tested = c.source + " = " + (c.value ? *c.value : std::string("(no value yet)"));
  // With a statistic the text shows the number that was compared, and the latest raw value only in
  // parentheses. A single value gets no range, as its least and most would be the same.
  if (const auto& s = c.statistic) {
    tested = c.source + " " + s->statistic + " over " + Shortest(s->windowMs) +
             " ms = " + Shortest(s->value) + " (latest " + Shortest(s->latest) + "; " +
             std::to_string(s->count) + (s->count == 1 ? " value" : " values") +
             (s->count == 1 ? "" : " from " + Shortest(s->least) + " to " + Shortest(s->most)) +
             ")";
  }
  return tested + " " + c.op + " " + Bounds(c.op, c.lower, c.upper) +
         (c.result ? " true" : " false");
}

// The condition's shape, "AND(#0,OR(#1,#2))", evaluated on the comparisons.
class CShape {
 public:
  // Both arguments are kept by reference and must outlive the object. The reading position only
  // moves forward, so an object evaluates its shape once.
  CShape(const std::string& shape, const std::vector<EXPLANATION::COMPARISON>& comparisons)
      : m_shape(shape), m_comparisons(comparisons) {}
  // The truth, and the tree as text (nested booleans in parentheses).
  bool Evaluate(std::string* text, bool top = true) {
    // Each call reads one node from m_at and leaves m_at just behind it, which is how the parent
    // finds its next operand. A position equal to the length is valid for compare and just does
    // not match.
    if (m_shape.compare(m_at, 1, "#") == 0) {
      ++m_at;
      size_t place = 0;
      while (m_at < m_shape.size() && std::isdigit(static_cast<unsigned char>(m_shape[m_at]))) {
        place = place * 10 + static_cast<size_t>(m_shape[m_at++] - '0');
      }
      // The place comes from the stream's text and may point past the comparisons, or at one that
      // never got a bound. Both count as false.
      if (place >= m_comparisons.size() || m_comparisons[place].op.empty()) {
        *text += "(a comparison without source or operation) false";
        return false;
      }
      *text += ComparisonText(m_comparisons[place]);
      return m_comparisons[place].result;
    }
    const size_t open = m_shape.find('(', m_at);
    const std::string op =
        open == std::string::npos ? m_shape.substr(m_at) : m_shape.substr(m_at, open - m_at);
    if (open == std::string::npos) {
      // Without a '(' there is nothing left to descend into. Moving to the end makes the remaining
      // calls stop here too, so the recursion ends on an empty or cut-off shape.
      m_at = m_shape.size();
      *text += "(no operation) false";
      return false;
    }
    m_at = open + 1;
    std::string left, right;
    // Both operands are evaluated before && or || is applied. Short-circuiting would leave the
    // position before the right operand and its text out of the explanation.
    const bool l = Evaluate(&left, false);
    if (m_at < m_shape.size() && m_shape[m_at] == ',') ++m_at;
    const bool r = Evaluate(&right, false);
    if (m_at < m_shape.size() && m_shape[m_at] == ')') ++m_at;
    const bool result = op == "AND" ? l && r : op == "OR" ? l || r : false;
    // For "AND(#0,OR(#1,#2))" with true, false and true, the OR gives "(OR true: ...; ...)" and
    // the whole "AND true: ...; (OR true: ...; ...)". Only the outermost node goes without
    // parentheses.
    const std::string body = op + (result ? " true: " : " false: ") + left + "; " + right;
    *text += top ? body : "(" + body + ")";
    return result;
  }

 private:
  const std::string& m_shape;
  const std::vector<EXPLANATION::COMPARISON>& m_comparisons;
  size_t m_at = 0;
};

// A rule the stream never described is null here and is named by its number alone.
std::string Label(const CExplainStream::RULE* rule, int number) {
  if (rule == nullptr) return "rule " + std::to_string(number);
  return "rule " + std::to_string(rule->number) + " \"" + rule->name + "\"";
}

}  // namespace

// Returns false at the first line that is not an event; what was read before it stays in the
// stream. Blank lines are skipped but counted, so the number in the error is that of the input.
bool CExplainStream::Read(std::istream& in, std::string* error) {
  // Maps a rule's number to its position in m_rules. Positions stay right when the list grows,
  // which references would not.
  std::map<int, size_t> index;
  auto RuleOf = [&](const nlohmann::json& e) -> RULE& {
    const int number = e.value("rule", -1);
    // The size before the push is the position the new rule will get; for a known number emplace
    // changes nothing and gives the old position. The returned reference holds only until another
    // rule is added.
    auto [it, added] = index.emplace(number, m_rules.size());
    if (added) {
      m_rules.push_back(RULE{});
      m_rules.back().number = number;
    }
    RULE& rule = m_rules[it->second];
    if (e.contains("name")) rule.name = e["name"].get<std::string>();
    if (e.contains("line")) rule.line = e["line"].get<int>();
    return rule;
  };
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value that the
    // next test catches.
    nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object() || !e.contains("t") || !e["t"].is_number() ||
        !e.contains("event") || !e["event"].is_string()) {
      *error = "line " + std::to_string(lineNumber) + " is not an event of the stream";
      return false;
    }
    const double t = e["t"].get<double>();
    // The largest time of any event, kept because it is the default moment for Explain.
    m_end = std::max(m_end, t);
    const std::string kind = e["event"];
    // Handled before the test for a rule number below, because a value belongs to a source and
    // would be skipped there.
    if (kind == "value") {
      m_values.push_back(VALUE{t, e.value("source", ""), e.value("text", "")});
      continue;
    }
    if (kind == "statistic") {
      if (!e.contains("rule") || !e["rule"].is_number_integer()) continue;
      const nlohmann::json values = e.value("values", nlohmann::json::object());
      // A missing or non-numeric member counts as 0, so an incomplete statistic is still kept. One
      // without a whole rule number is not.
      auto Of = [](const nlohmann::json& j, const char* key) {
        return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
      };
      m_statistics.push_back(STATISTIC{
          t, e["rule"].get<int>(),
          e.contains("place") && e["place"].is_number_integer() ? e["place"].get<int>() : -1,
          e.value("source", ""), e.value("statistic", ""), Of(e, "window"), Of(e, "value"),
          Of(e, "latest"),
          values.contains("count") && values["count"].is_number_integer()
              ? values["count"].get<int>()
              : 0,
          Of(values, "min"), Of(values, "max")});
      continue;
    }
    if (!e.contains("rule") || !e["rule"].is_number_integer()) continue;
    RULE& rule = RuleOf(e);
    if (kind == "rule") {
      rule.shape = e.value("condition", "");
      rule.forMs = e.value("for", 0.0);
      rule.holdMs = e.value("hold", 0.0);
      continue;
    }
    if (kind == "bound") {
      // A bound without a place goes behind those already known. Places may come in any order:
      // place 2 arriving first makes three entries, of which the first two stay empty until their
      // own bounds come. The limit stops a wild number from growing the list without end.
      const int place = e.value("place", static_cast<int>(rule.comparisons.size()));
      if (place < 0 || place > 4096) continue;
      if (rule.comparisons.size() <= static_cast<size_t>(place)) rule.comparisons.resize(place + 1);
      COMPARISON c{e.value("source", ""), e.value("op", ""), std::nullopt, std::nullopt};
      if (e.contains("lower") && e["lower"].is_number()) c.lower = e["lower"].get<double>();
      if (e.contains("upper") && e["upper"].is_number()) c.upper = e["upper"].get<double>();
      rule.comparisons[static_cast<size_t>(place)] = c;
      continue;
    }
    // One record serves the remaining kinds. Each kind fills only the fields it has and leaves the
    // others at these defaults; a firing needs just its time and rule.
    EVENT event{t, kind, rule.number, false, "", "", -1};
    if (kind == "evaluation") event.held = e.value("held", false);
    if (kind == "outcome") {
      event.held = e.value("installed", false);
      event.text = e.value("outcome", "");
    }
    if (kind == "chain") event.text = e.value("chain", "");
    if (kind == "wait") {
      event.text = e.value("wait", "");
      event.by = e.value("by", "");
    }
    if (kind == "hold") event.text = e.value("hold", "");
    if (kind == "deferred") event.holder = e.value("holder", -1);
    m_events.push_back(event);
  }
  return true;
}

// The pointer leads into the stream's own list, so it must not be kept across another Read.
const CExplainStream::RULE* CExplainStream::Rule(int number) const {
  for (const RULE& rule : m_rules) {
    if (rule.number == number) return &rule;
  }
  return nullptr;
}

// Names are tried first, so a rule named "2" is found before the rule with number 2.
const CExplainStream::RULE* CExplainStream::Find(const std::string& nameOrNumber) const {
  for (const RULE& rule : m_rules) {
    if (rule.name == nameOrNumber) return &rule;
  }
  int number = -1;
  const auto [end, ec] =
      std::from_chars(nameOrNumber.data(), nameOrNumber.data() + nameOrNumber.size(), number);
  // The whole text must be the number: "2" is accepted, but "2x" and an empty text find nothing.
  if (ec != std::errc() || end != nameOrNumber.data() + nameOrNumber.size()) return nullptr;
  return Rule(number);
}

EXPLANATION Explain(const CExplainStream& stream, const CExplainStream::RULE& rule, double at) {
  EXPLANATION e;
  e.rule = rule.number;
  e.name = rule.name;
  e.line = rule.line;
  // A negative moment stands for the end of the stream.
  e.at = at < 0 ? stream.End() : at;

  // The latest value of each source by the moment.
  std::map<std::string, std::string> latest;
  for (const auto& v : stream.Values()) {
    // Overwriting leaves the last value in stream order; a source with no entry has had no value
    // by the moment.
    if (v.t <= e.at) latest[v.source] = v.text;
  }
  for (size_t place = 0; place < rule.comparisons.size(); ++place) {
    const auto& c = rule.comparisons[place];
    EXPLANATION::COMPARISON out;
    // A place that never got a bound keeps an empty operation, by which the later steps recognise
    // and skip it.
    if (c) {
      out.source = c->source;
      out.op = c->op;
      out.lower = c->lower;
      out.upper = c->upper;
      auto it = latest.find(c->source);
      if (it != latest.end()) {
        out.value = it->second;
        out.result = Compare(c->op, ReadNumber(it->second), c->lower, c->upper);
      }
      // A comparison over a window tested its statistic, not the value.
      for (const auto& s : stream.Statistics()) {
        // No early exit, so the last statistic tested for this place by the moment remains.
        if (s.t <= e.at && s.rule == rule.number && s.place == static_cast<int>(place)) {
          out.statistic = s;
        }
      }
      // Replaces the result from the raw value, which can differ: an average of 40 passes SMALLER
      // 45 while the latest value 50 does not.
      if (out.statistic) out.result = Compare(c->op, out.statistic->value, c->lower, c->upper);
    }
    e.comparisons.push_back(out);
  }
  // A rule with one comparison may come without a shape, and that comparison is then the whole
  // condition. With several and no shape nothing says how they combine, so the evaluation ends in
  // "(no operation) false".
  const std::string shape = rule.shape.empty() && e.comparisons.size() == 1 ? "#0" : rule.shape;
  CShape tree(shape, e.comparisons);
  e.holds = tree.Evaluate(&e.condition);

  // The rule's own story by the moment.
  std::optional<double> lastHolding, waitSince, holdSince, deferredAt;
  std::string waitState, holdState;
  int holder = -1;
  for (const auto& ev : stream.Events()) {
    // Later events are skipped one by one, so an event slightly out of order does not hide the
    // ones behind it.
    if (ev.t > e.at) continue;
    // Done before the rule filter, because the chain in place may have been installed by any rule.
    if (ev.kind == "chain") {
      e.chain = ev.text;
      e.chainRule = ev.rule;
    }
    if (ev.rule != rule.number) continue;
    if (ev.kind == "evaluation") {
      e.lastEvaluation = ev.t;
      e.lastEvaluationHeld = ev.held;
      if (ev.held) lastHolding = ev.t;
    } else if (ev.kind == "firing") {
      e.lastFiring = ev.t;
    } else if (ev.kind == "chain") {
      e.lastInstalled = ev.t;
    } else if (ev.kind == "wait") {
      if (ev.text == "start") {
        waitSince = ev.t;
        // With a start at 1.8 s and a for of 1000 ms this says "fires at 2.8 s". waitSince is set
        // only while the wait runs, and the verdict depends on that.
        waitState = "waiting since " + Seconds(ev.t) + "; fires at " +
                    Seconds(ev.t + rule.forMs / 1000) + " if it holds until then";
      } else if (ev.text == "cancel") {
        waitSince.reset();
        waitState = "cancelled at " + Seconds(ev.t) +
                    (ev.by.empty() ? std::string() : " by " + ev.by);
      } else {
        waitSince.reset();
        waitState = "completed at " + Seconds(ev.t);
      }
    } else if (ev.kind == "hold") {
      if (ev.text == "start") {
        holdSince = ev.t;
        holdState = "holding the pipeline since " + Seconds(ev.t) + " until " +
                    Seconds(ev.t + rule.holdMs / 1000);
      } else {
        holdSince.reset();
        holdState = "ended at " + Seconds(ev.t);
      }
    } else if (ev.kind == "deferred") {
      deferredAt = ev.t;
      holder = ev.holder;
    } else if (ev.kind == "outcome") {
      // An outcome closes the deferral. Resetting deferredAt keeps the block below from replacing
      // this text with "held off by".
      deferredAt.reset();
      e.deferral = "its deferred firing was " + ev.text + " at " + Seconds(ev.t);
    }
  }
  if (rule.forMs > 0) {
    e.wait = "for " + Shortest(rule.forMs) + " ms: " +
             (waitState.empty() ? std::string("no wait has started") : waitState);
  }
  if (rule.holdMs > 0) {
    e.hold = "hold " + Shortest(rule.holdMs) + " ms: " +
             (holdState.empty() ? std::string("its chain has not been installed") : holdState);
  }
  std::optional<double> heldOffUntil;
  if (deferredAt) {
    // The holder's hold that was running when the firing was deferred.
    const CExplainStream::RULE* holding = stream.Rule(holder);
    std::optional<double> start;
    for (const auto& ev : stream.Events()) {
      // The last hold that started no later than the deferral is the one that blocked the firing.
      // With starts at 0.6 and 3 s and a deferral at 2 s, it is the one at 0.6.
      if (ev.rule == holder && ev.kind == "hold" && ev.text == "start" && ev.t <= *deferredAt) {
        start = ev.t;
      }
    }
    // A hold of 2000 ms started at 0.6 s runs until 2.6 s. The end stays unknown when the holder
    // or its start is not in the stream, and the text then leaves it out.
    if (start && holding != nullptr) heldOffUntil = *start + holding->holdMs / 1000;
    e.deferral = "held off by " + Label(holding, holder) + " since " + Seconds(*deferredAt) +
                 (heldOffUntil ? " until " + Seconds(*heldOffUntil) : std::string());
  }

  // Why it did or did not act.
  std::string failing;
  // Comparisons that are false now are gathered for the "does not hold" verdict, even where an OR
  // holds in spite of them.
  for (const auto& c : e.comparisons) {
    if (!c.op.empty() && !c.result) {
      failing += (failing.empty() ? "" : "; ") + ComparisonText(c);
    }
  }
  const std::string fired =
      e.lastFiring ? "; it last fired at " + Seconds(*e.lastFiring) : std::string();
  // The order of the cases below matters: each relies on the earlier ones being ruled out. A rule
  // never evaluated is reported first, since nothing else could have happened to it yet.
  if (!e.lastEvaluation) {
    std::string missing;
    for (const auto& c : e.comparisons) {
      // The quotes are part of the search, so source "a" is not taken as listed because "ab" is.
      // Each source is named once, however many comparisons use it.
      if (!c.op.empty() && !c.value && missing.find("\"" + c.source + "\"") == std::string::npos) {
        missing += (missing.empty() ? "\"" : ", \"") + c.source + "\"";
      }
    }
    e.verdict = missing.empty() ? "not evaluated yet: no value has reached its comparisons"
                                : "not evaluated yet: no value from " + missing + " so far";
    if (e.comparisons.empty()) {
      e.verdict = "never evaluated: its condition has no comparison with a source and an "
                  "operation";
    }
  } else if (!e.holds) {
    // The failing comparisons say more than the whole tree. The tree is used when none is false by
    // itself, as with a missing operation.
    e.verdict = "does not hold: " + (failing.empty() ? e.condition : failing) + fired;
  } else if (deferredAt) {
    e.verdict = "holds, but its firing is " + e.deferral;
  } else if (waitSince) {
    e.verdict = "holds, and waits for its for of " + Shortest(rule.forMs) + " ms: " + waitState;
  } else if (e.lastFiring && (!lastHolding || *e.lastFiring >= *lastHolding - 0.05)) {
    // The firing belongs to the last holding evaluation if it is at most 0.05 s older: held at
    // 2.00 s and fired at 1.97 s still match, while fired at 1.50 s does not.
    e.verdict = "fired at " + Seconds(*e.lastFiring);
    if (e.chainRule == rule.number) {
      e.verdict += "; its chain is in place";
    } else if (e.chainRule >= 0) {
      // The rule fired but another rule's chain is in place now. With no chain at all nothing is
      // added.
      e.verdict += "; the chain in place is " + Label(stream.Rule(e.chainRule), e.chainRule) + "'s";
    }
  } else if (lastHolding) {
    // A firing follows its holding evaluation on the action thread, at
    // once; none soon after means the evaluation fired nothing.
    std::optional<double> next;
    // This search is not cut off at the moment asked about. Asking at 5.000 s, right at the
    // evaluation, still finds its firing at 5.001 s.
    for (const auto& ev : stream.Events()) {
      if (ev.rule == rule.number && ev.kind == "firing" && ev.t >= *lastHolding) {
        next = ev.t;
        break;
      }
    }
    if (next && *next - *lastHolding < 0.05) {
      e.verdict = "holds; its firing follows the evaluation of " + Seconds(*lastHolding) +
                  " on the rule's action thread, at " + Seconds(*next);
    } else if (rule.shape.find('(') != std::string::npos) {
      // A '(' appears only in a shape with an operation, so a single comparison, "#0", gets the
      // other text.
      e.verdict = "holds on the latest values, but the value that came last (at " +
                  Seconds(*lastHolding) +
                  ") failed its own comparison, and a boolean fires only when one of its "
                  "comparisons holds on a new value" + fired;
    } else {
      e.verdict = "holds, but the evaluation of " + Seconds(*lastHolding) +
                  " has not fired it (yet)" + fired;
    }
  } else {
    // The recomputed condition holds, but no evaluation by the moment was recorded as held.
    e.verdict = "holds on the latest values, but has not fired on them: the value that came "
                "last failed its own comparison, and a boolean fires only when one of its "
                "comparisons holds on a new value" + fired;
  }
  return e;
}

// The first line alone answers the question; the indented lines give the facts behind it. The
// wait, hold and deferral lines appear only when there is something to tell.
std::string ExplainText(const EXPLANATION& e) {
  std::string out = "rule " + std::to_string(e.rule) + " \"" + e.name + "\"" +
                    (e.line > 0 ? " (line " + std::to_string(e.line) + ")" : std::string()) +
                    " at " + Seconds(e.at) + ": " + e.verdict + "\n";
  out += "  condition: " + e.condition + "\n";
  out += "  last evaluation: " +
         (e.lastEvaluation ? Seconds(*e.lastEvaluation) +
                                 (e.lastEvaluationHeld ? ", held" : ", did not hold")
                           : std::string("none")) + "\n";
  if (!e.wait.empty()) out += "  " + e.wait + "\n";
  if (!e.hold.empty()) out += "  " + e.hold + "\n";
  if (!e.deferral.empty()) out += "  deferral: " + e.deferral + "\n";
  out += "  last firing: " + (e.lastFiring ? Seconds(*e.lastFiring) : std::string("none")) +
         (e.lastInstalled ? "; its chain installed at " + Seconds(*e.lastInstalled) : "") + "\n";
  out += "  chain in place: " +
         (e.chainRule < 0 ? std::string("none")
                          : "\"" + e.chain + "\" (rule " + std::to_string(e.chainRule) + ")") +
         "\n";
  return out;
}

// The ordered type keeps the members in the order they are set here, so the output reads the same
// way each time.
nlohmann::ordered_json ExplainJson(const EXPLANATION& e) {
  nlohmann::ordered_json j;
  j["rule"] = e.rule;
  j["name"] = e.name;
  j["line"] = e.line;
  j["at"] = Number(e.at);
  j["holds"] = e.holds;
  j["verdict"] = e.verdict;
  j["condition"] = e.condition;
  j["comparisons"] = nlohmann::ordered_json::array();
  for (const auto& c : e.comparisons) {
    nlohmann::ordered_json jc;
    jc["source"] = c.source;
    // null means the source had no value yet, which differs from an empty text.
    jc["value"] = c.value ? nlohmann::ordered_json(*c.value) : nlohmann::ordered_json(nullptr);
    jc["op"] = c.op;
    // An unset bound is left out, as in the event stream, because JSON has no infinity.
    if (c.lower) jc["lower"] = Number(*c.lower);
    if (c.upper) jc["upper"] = Number(*c.upper);
    if (const auto& s = c.statistic) {
      jc["statistic"] = {
          {"t", Number(s->t)},
          {"statistic", s->statistic},
          {"window", Number(s->windowMs)},
          {"value", Number(s->value)},
          {"latest", Number(s->latest)},
          {"values", {{"count", s->count}, {"min", Number(s->least)}, {"max", Number(s->most)}}}};
    }
    jc["result"] = c.result;
    j["comparisons"].push_back(jc);
  }
  // A time that does not exist is written as null, so its key is present in every explanation.
  auto Time = [](const std::optional<double>& t) {
    return t ? Number(*t) : nlohmann::ordered_json(nullptr);
  };
  j["lastEvaluation"] = Time(e.lastEvaluation);
  // Without an evaluation there is no answer to whether it held, so the member is left out.
  if (e.lastEvaluation) j["lastEvaluationHeld"] = e.lastEvaluationHeld;
  j["lastFiring"] = Time(e.lastFiring);
  j["lastInstalled"] = Time(e.lastInstalled);
  // null, not "", so that a reader can tell no chain from a chain with an empty text; chainRule is
  // then negative too.
  j["chain"] = e.chainRule < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.chain);
  j["chainRule"] = e.chainRule;
  if (!e.wait.empty()) j["wait"] = e.wait;
  if (!e.hold.empty()) j["hold"] = e.hold;
  if (!e.deferral.empty()) j["deferral"] = e.deferral;
  return j;
}
