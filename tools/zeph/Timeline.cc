#include "Timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

constexpr double kWidth = 960;
constexpr double kLeft = 110;   // room for the row names
constexpr double kRight = 20;
constexpr double kStrip = 110;  // height of one source's strip
constexpr double kGap = 18;
constexpr double kChainRow = 34;
constexpr double kTickRow = 18;

// Colour of rule i (a colour-blind-safe palette, repeating).
const char* RuleColour(int rule) {
  static const char* const kColours[] = {"#0072b2", "#e69f00", "#009e73", "#cc79a7",
                                         "#56b4e9", "#d55e00", "#f0e442", "#000000"};
  return kColours[static_cast<unsigned>(rule) % 8];
}

// Length of the UTF-8 sequence at text[i] that XML may carry, or 0 when the
// bytes there are not one (a stray or overlong byte, a surrogate, a control
// character, U+FFFE/U+FFFF).
size_t XmlCharAt(const std::string& text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe ||
      cp == 0xffff) {
    return 0;
  }
  return n;
}

// The text as well-formed XML character data: what XML cannot carry becomes
// U+FFFD, one for each byte.
std::string Escape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = XmlCharAt(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

// The first `room` characters of text, whole characters only (a byte XML
// cannot carry counts as one character, as Escape replaces it by one).
std::string CutCharacters(const std::string& text, size_t room, size_t* count) {
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < room) {
    const size_t n = XmlCharAt(text, i);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  if (count != nullptr) *count = chars;
  return text.substr(0, i);
}

size_t CharacterCount(const std::string& text) {
  size_t count = 0;
  CutCharacters(text, text.size(), &count);
  return count;
}

std::string RuleName(const TIMELINE& tl, int rule) {
  if (rule >= 0 && static_cast<size_t>(rule) < tl.ruleNames.size() &&
      !tl.ruleNames[static_cast<size_t>(rule)].empty()) {
    return tl.ruleNames[static_cast<size_t>(rule)];
  }
  return "rule " + std::to_string(rule);
}

std::string Num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

std::string Label(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

// A "nice" step for about n divisions of span.
double Step(double span, int n) {
  const double raw = span / n;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * p >= raw) return m * p;
  }
  return 10 * p;
}

class CSvg {
 public:
  void Add(const std::string& element) { m_body += element + "\n"; }
  void Text(double x, double y, const std::string& text, const char* extra = "") {
    Add("<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" " + extra + ">" + Escape(text) +
        "</text>");
  }
  void Line(double x1, double y1, double x2, double y2, const std::string& style) {
    Add("<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
        Num(y2) + "\" " + style + "/>");
  }
  std::string Document(double height) const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" +
           Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" + m_body + "</svg>\n";
  }

 private:
  std::string m_body;
};

}  // namespace

std::string RenderTimeline(const TIMELINE& tl) {
  const double end = std::isfinite(tl.end) && tl.end > 0 ? tl.end : 1.0;
  const double plotWidth = kWidth - kLeft - kRight;
  auto X = [&](double t) { return kLeft + std::clamp(t / end, 0.0, 1.0) * plotWidth; };
  CSvg svg;
  double y = 10;

  for (size_t s = 0; s < tl.sources.size(); ++s) {
    // The strip's range: its values and its bounds, with a margin.
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& v : tl.samples) {
      if (v.source == static_cast<int>(s) && std::isfinite(v.value)) {
        lo = std::min(lo, v.value);
        hi = std::max(hi, v.value);
      }
    }
    for (const auto& b : tl.bounds) {
      if (b.source == static_cast<int>(s) && std::isfinite(b.value)) {
        lo = std::min(lo, b.value);
        hi = std::max(hi, b.value);
      }
    }
    if (!(lo <= hi)) lo = 0, hi = 1;
    if (hi - lo < 1e-9) lo -= 1, hi += 1;
    const double margin = (hi - lo) * 0.08;
    lo -= margin;
    hi += margin;
    const double top = y, bottom = y + kStrip;
    auto Y = [&](double v) { return bottom - (v - lo) / (hi - lo) * kStrip; };

    svg.Add("<g class=\"strip\" data-source=\"" + Escape(tl.sources[s]) + "\">");
    svg.Add("<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(top) + "\" width=\"" + Num(plotWidth) +
            "\" height=\"" + Num(kStrip) + "\" fill=\"#f7f7f7\" stroke=\"#cccccc\"/>");
    svg.Text(8, top + kStrip / 2, tl.sources[s], "font-weight=\"bold\"");
    svg.Text(kLeft - 6, top + 10, Label(hi - margin), "text-anchor=\"end\" fill=\"#666\"");
    svg.Text(kLeft - 6, bottom, Label(lo + margin), "text-anchor=\"end\" fill=\"#666\"");
    // Bounds of several rules at one value share one label.
    std::vector<std::pair<double, std::string>> labels;
    for (const auto& b : tl.bounds) {
      if (b.source != static_cast<int>(s) || !std::isfinite(b.value)) continue;
      const double by = Y(b.value);
      svg.Line(kLeft, by, kLeft + plotWidth, by,
               std::string("class=\"bound\" data-rule=\"") + std::to_string(b.rule) +
                   "\" stroke=\"" + RuleColour(b.rule) + "\" stroke-dasharray=\"6 4\"");
      const std::string text = RuleName(tl, b.rule) + " " + b.label + " " + Label(b.value);
      auto same = std::find_if(labels.begin(), labels.end(),
                               [&](const auto& l) { return l.first == b.value; });
      if (same == labels.end()) {
        labels.emplace_back(b.value, text);
      } else {
        same->second += ", " + text;
      }
    }
    // Labels of close bounds are pushed apart, a line of text each, kept
    // inside the strip: from the top down, then back up from the bottom.
    std::sort(labels.begin(), labels.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<double> at;
    for (const auto& label : labels) at.push_back(Y(label.first) - 3);
    constexpr double kLabelLine = 12;
    for (size_t i = 1; i < at.size(); ++i) at[i] = std::max(at[i], at[i - 1] + kLabelLine);
    for (size_t i = at.size(); i-- > 0;) {
      const double limit = i + 1 < at.size() ? at[i + 1] - kLabelLine : bottom - 2;
      at[i] = std::max(std::min(at[i], limit), top + 10);
    }
    for (size_t i = 0; i < labels.size(); ++i) {
      svg.Text(kLeft + plotWidth - 4, at[i], labels[i].second,
               "class=\"bound-label\" text-anchor=\"end\" font-size=\"11\" fill=\"#444\"");
    }
    // The value holds from its sample until the next one (a step line).
    std::string points;
    double lastY = NAN;
    for (const auto& v : tl.samples) {
      if (v.source != static_cast<int>(s) || !std::isfinite(v.value)) continue;
      const double x = X(v.t), vy = Y(v.value);
      if (!std::isnan(lastY)) points += Num(x) + "," + Num(lastY) + " ";
      points += Num(x) + "," + Num(vy) + " ";
      lastY = vy;
    }
    if (!std::isnan(lastY)) {
      points += Num(X(end)) + "," + Num(lastY);
      svg.Add("<polyline class=\"values\" fill=\"none\" stroke=\"#333333\" stroke-width=\"2\" "
              "points=\"" + points + "\"/>");
    }
    svg.Add("</g>");
    y = bottom + kGap;
  }

  // The installed chain.
  svg.Text(8, y + kChainRow / 2 + 4, "chain", "font-weight=\"bold\"");
  for (const auto& span : tl.spans) {
    const double x1 = X(span.from), x2 = X(span.to);
    svg.Add("<rect class=\"span\" data-rule=\"" + std::to_string(span.rule) + "\" x=\"" +
            Num(x1) + "\" y=\"" + Num(y) + "\" width=\"" + Num(std::max(x2 - x1, 1.0)) +
            "\" height=\"" + Num(kChainRow) + "\" fill=\"" + RuleColour(span.rule) +
            "\" fill-opacity=\"0.75\"><title>" + Escape(span.chain) + "</title></rect>");
    // About 6 px a character at 11 px: the label, cut to fit with a final
    // "~", and none in a span too narrow for four characters (the title and
    // the legend still name it).
    const size_t room = x2 - x1 > 8 ? static_cast<size_t>((x2 - x1 - 8) / 6.0) : 0;
    std::string label = span.chain;
    if (CharacterCount(label) > room) {
      label = room >= 4 ? CutCharacters(label, room - 1, nullptr) + "~" : "";
    }
    if (!label.empty()) {
      svg.Text(x1 + 4, y + kChainRow / 2 + 4, label, "font-size=\"11\" fill=\"#ffffff\"");
    }
  }
  y += kChainRow + kGap;

  // Per rule, one row: its `for` waits (an outlined band, hatched when
  // cancelled), its holds (a filled band), deferrals of its firings (a thin
  // band along the bottom) and its firings (ticks).
  auto Band = [&](const TIMELINE::INTERVAL& band, const char* cls, double top, double height,
                  const std::string& style, const std::string& title) {
    const double x1 = X(band.from), x2 = X(band.to);
    svg.Add("<rect class=\"" + std::string(cls) + "\" data-rule=\"" + std::to_string(band.rule) +
            "\" x=\"" + Num(x1) + "\" y=\"" + Num(top) + "\" width=\"" +
            Num(std::max(x2 - x1, 1.0)) + "\" height=\"" + Num(height) + "\" " + style +
            "><title>" + Escape(title) + "</title></rect>");
  };
  for (int r = 0; r < tl.rules; ++r) {
    svg.Text(8, y + kTickRow - 5, CutCharacters(RuleName(tl, r), 14, nullptr));
    svg.Line(kLeft, y + kTickRow / 2, kLeft + plotWidth, y + kTickRow / 2,
             "stroke=\"#e0e0e0\"");
    const std::string colour = RuleColour(r);
    for (const auto& hold : tl.holds) {
      if (hold.rule != r) continue;
      Band(hold, "hold", y + 3, kTickRow - 6, "fill=\"" + colour + "\" fill-opacity=\"0.25\"",
           RuleName(tl, r) + ": hold " + Label(hold.from) + " s to " + Label(hold.to) + " s");
    }
    for (const auto& wait : tl.waits) {
      if (wait.rule != r) continue;
      Band(wait, "wait", y + 1, kTickRow - 2,
           "fill=\"none\" stroke=\"" + colour + "\"" +
               (wait.how == "cancel" ? " stroke-dasharray=\"3 2\"" : ""),
           RuleName(tl, r) + ": for wait from " + Label(wait.from) + " s, " + wait.how + " at " +
               Label(wait.to) + " s");
    }
    for (const auto& deferral : tl.deferrals) {
      if (deferral.rule != r) continue;
      Band(deferral, "deferral", y + kTickRow - 4, 3, "fill=\"#777777\"",
           RuleName(tl, r) + ": deferred from " + Label(deferral.from) + " s, " + deferral.how +
               " at " + Label(deferral.to) + " s");
    }
    for (const auto& tick : tl.ticks) {
      if (tick.rule != r) continue;
      svg.Line(X(tick.t), y + 2, X(tick.t), y + kTickRow - 2,
               std::string("class=\"tick\" data-rule=\"") + std::to_string(r) + "\" stroke=\"" +
                   RuleColour(r) + "\" stroke-width=\"2\"");
    }
    y += kTickRow + 4;
  }

  // The axis in seconds.
  y += 4;
  svg.Line(kLeft, y, kLeft + plotWidth, y, "stroke=\"#333333\"");
  const double step = Step(end, 10);
  for (double t = 0; t <= end + step * 1e-9; t += step) {
    svg.Line(X(t), y, X(t), y + 5, "stroke=\"#333333\"");
    svg.Text(X(t), y + 18, Label(t), "text-anchor=\"middle\"");
  }
  svg.Text(kLeft + plotWidth, y + 34, "time (s)", "text-anchor=\"end\"");
  y += 44;

  // The legend: each rule's colour and the chains it installed.
  double x = kLeft;
  for (int r = 0; r < tl.rules; ++r) {
    std::string chain;
    for (const auto& span : tl.spans) {
      if (span.rule == r) chain = span.chain;
    }
    const std::string text = RuleName(tl, r) + (chain.empty() ? "" : ": " + chain);
    const double width = 24 + 7.0 * static_cast<double>(CharacterCount(text));
    if (x + width > kWidth - kRight && x > kLeft) {
      x = kLeft;
      y += 20;
    }
    svg.Add("<rect class=\"legend\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"14\" "
            "height=\"14\" fill=\"" + std::string(RuleColour(r)) + "\"/>");
    svg.Text(x + 20, y + 12, text);
    x += width + 16;
  }
  y += 28;
  return svg.Document(y);
}
