// The timeline picture as SVG: parsed back, it holds a strip per source, a
// bound line per bound, a span per installed chain and a tick per firing,
// and every text is escaped.
#include <gtest/gtest.h>

#include <algorithm>

#include <expat.h>
#include <pugixml.hpp>

#include "Timeline.h"

namespace {

// Yields 0 when nothing matches, so the tests assert an absence as a count of 0u.
size_t Count(const pugi::xml_document& doc, const char* xpath) {
  return doc.select_nodes(xpath).size();
}

// The shared input: tests copy it and change only the part they look at. Samples are source, time,
// value; bounds are source, rule, value, kind; ticks are rule, time. Wait, hold and deferral lists
// stay empty here, so a test that needs them fills them itself.
TIMELINE Sample() {
  TIMELINE tl;
  tl.end = 2.0;
  // The second name holds markup characters, so it comes back equal only if it was escaped when
  // written.
  tl.sources = {"bw", "cpu <&>"};
  tl.rules = 2;
  tl.samples = {{0, 0.1, 50}, {0, 0.9, 700}, {1, 0.2, 30}};
  tl.bounds = {{0, 0, 100, "upper"}, {0, 1, 500, "lower"}, {1, 1, 100, "lower"}};
  // The first span ends at 0.9 exactly where the second begins; the geometry test relies on them
  // touching.
  tl.spans = {{0, 0.1, 0.9, "double"}, {1, 0.9, 2.0, "inc-->double"}};
  tl.ticks = {{0, 0.1}, {1, 0.9}, {1, 1.2}};
  return tl;
}

TEST(Timeline, ParsesBackWithAStripPerSourceASpanPerChainAndATickPerFiring) {
  const std::string svg = RenderTimeline(Sample());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(svg.c_str())) << svg;
  EXPECT_EQ(Count(doc, "/svg/g[@class='strip']"), 2u);
  // g[2] counts every group directly under svg, so the strips must come first, in source order,
  // with no other group before them.
  EXPECT_STREQ(doc.select_node("/svg/g[2]").node().attribute("data-source").value(), "cpu <&>");
  EXPECT_EQ(Count(doc, "//g[@data-source='bw']/line[@class='bound']"), 2u);
  EXPECT_EQ(Count(doc, "//g[@data-source='bw']/polyline[@class='values']"), 1u);
  EXPECT_EQ(Count(doc, "//rect[@class='span']"), 2u);
  // The position [2] applies among rects with the same parent, so both spans have to be siblings.
  // The title must carry the whole label.
  EXPECT_STREQ(doc.select_node("//rect[@class='span'][2]/title").node().text().get(),
               "inc-->double");
  EXPECT_EQ(Count(doc, "//line[@class='tick'][@data-rule='1']"), 2u);
  EXPECT_EQ(Count(doc, "//rect[@class='legend']"), 2u);
  // The axis reaches the run's end, in seconds.
  EXPECT_EQ(Count(doc, "//text[.='2']"), 1u);
}

TEST(Timeline, SpansAndTicksFollowTimeAndStayInsideThePicture) {
  TIMELINE tl = Sample();
  tl.ticks.push_back({0, 99.0});  // after the end: drawn at the right edge
  const std::string svg = RenderTimeline(tl);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(svg.c_str()));
  const double width = doc.child("svg").attribute("width").as_double();
  const auto rule1 = doc.select_nodes("//line[@class='tick'][@data-rule='1']");
  ASSERT_EQ(rule1.size(), 2u);
  EXPECT_LT(rule1[0].node().attribute("x1").as_double(),
            rule1[1].node().attribute("x1").as_double());
  // Rule 0 already fires at 0.1 in the sample, so its second tick is the one added at 99.0.
  const auto late = doc.select_node("//line[@class='tick'][@data-rule='0'][2]").node();
  EXPECT_LT(late.attribute("x1").as_double(), width);
  // Being inside the width is not enough: the clamped tick must also stay right of the one at 1.2.
  EXPECT_GT(late.attribute("x1").as_double(), rule1[1].node().attribute("x1").as_double());
  const auto spans = doc.select_nodes("//rect[@class='span']");
  const double x0 = spans[0].node().attribute("x").as_double();
  const double w0 = spans[0].node().attribute("width").as_double();
  // Touching in time means touching in the picture; the tolerance leaves room for rounded
  // coordinates.
  EXPECT_NEAR(x0 + w0, spans[1].node().attribute("x").as_double(), 0.2);
}

TEST(Timeline, ARunWithNothingIsStillAPicture) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(RenderTimeline(TIMELINE{}).c_str()));
  EXPECT_EQ(Count(doc, "//g[@class='strip']"), 0u);
  EXPECT_EQ(Count(doc, "//rect[@class='span']"), 0u);
}

// Whether expat, which refuses bytes that are not UTF-8 and characters XML
// cannot carry, reads the whole document; the reason when not.
std::string StrictXmlError(const std::string& document) {
  // Naming the encoding here overrides any the document declares, so its bytes are judged as UTF-8
  // regardless.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  std::string error;
  // The final 1 marks this buffer as the end of the document, so an element left open is an error
  // too.
  if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) ==
      XML_STATUS_ERROR) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser));
  }
  // The error code and line number live in the parser, so they are read before it is freed.
  XML_ParserFree(parser);
  return error;
}

TEST(Timeline, EveryPictureIsWellFormedWhateverBytesTheNamesHold) {
  struct Case {
    const char* name;
    // A std::string, because the control case has a NUL in its middle, where a C string would end.
    std::string text;
  } cases[] = {
      // Long enough to be cut in a span, with the cut falling inside a
      // character of two, three or four bytes.
      {"utf8", "gr\xc3\xbc\xc3\x9f" "e-\xe2\x82\xac-\xf0\x9f\x98\x80-" + std::string(60, 'x')},
      {"utf8Dense", [] {
         std::string s;
         // Each round adds 3 + 2 + 4 = 9 bytes, 360 in all, with no ASCII between: only three of
         // every nine byte offsets fall between characters.
         for (int i = 0; i < 40; ++i) s += "\xe2\x82\xac\xc3\xbc\xf0\x9f\x98\x80";
         return s;
       }()},
      {"latin1", "caf\xe9 na\xefve \xff\xfe"},
      {"control", std::string("bell\x07 esc\x1b nul") + '\0' + "end"},
      {"strayContinuation", "a\x80\xbf b"},
      {"overlongAndSurrogate", "\xc0\xaf \xed\xa0\x80 \xef\xbf\xbf"},
      {"truncatedAtTheEnd", "chain\xe2\x82"},
      {"markup", "<a href=\"x\">&amp;</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIMELINE tl = Sample();
    tl.sources[0] = c.text;
    // Spans narrow and wide, so labels are cut and whole.
    tl.spans = {{0, 0.1, 0.4, c.text + "-->" + c.text}, {1, 0.4, 2.0, c.text}};
    tl.ruleNames = {c.text, "second"};
    tl.waits = {{0, 0.2, 0.6, "cancel"}};
    tl.holds = {{1, 0.4, 1.0, "end"}};
    tl.deferrals = {{0, 0.5, 1.0, "installed"}};
    const std::string svg = RenderTimeline(tl);
    EXPECT_EQ(StrictXmlError(svg), "");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(svg.c_str()));
    // Still two spans: markup inside a name has neither added elements nor swallowed any.
    EXPECT_EQ(Count(doc, "//rect[@class='span']"), 2u);
  }
}

TEST(Timeline, ValidTextIsKeptAndOnlyWhatXmlCannotCarryIsReplaced) {
  TIMELINE tl = Sample();
  // The literal is split because a hex escape takes every hex digit that follows, and the b of
  // "bit" is one. The two bytes at the end must each become one U+FFFD, while the accented letter
  // survives.
  tl.sources[0] = "d\xc3\xa9" "bit \x01\xff";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(RenderTimeline(tl).c_str()));
  EXPECT_STREQ(doc.select_node("/svg/g[1]").node().attribute("data-source").value(),
               "d\xc3\xa9" "bit \xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Timeline, WaitsHoldsAndDeferralsAreDrawnInTheirRulesRows) {
  TIMELINE tl = Sample();
  // An empty name counts as no name, and the fallback label uses the rule's index from 0.
  tl.ruleNames = {"low bandwidth", ""};
  tl.waits = {{0, 0.2, 0.6, "cancel"}, {0, 0.7, 1.7, "complete"}};
  tl.holds = {{1, 0.9, 1.5, "end"}};
  tl.deferrals = {{0, 1.0, 1.5, "installed"}};
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(RenderTimeline(tl).c_str()));
  EXPECT_EQ(Count(doc, "//rect[@class='wait'][@data-rule='0']"), 2u);
  EXPECT_EQ(Count(doc, "//rect[@class='hold'][@data-rule='1']"), 1u);
  EXPECT_EQ(Count(doc, "//rect[@class='deferral'][@data-rule='0']"), 1u);
  // A named rule is named, the other numbered.
  EXPECT_EQ(Count(doc, "//text[.='low bandwidth']"), 1u);
  EXPECT_EQ(Count(doc, "//text[.='rule 1']"), 1u);
  const auto waits = doc.select_nodes("//rect[@class='wait']");
  EXPECT_LT(waits[0].node().attribute("x").as_double(), waits[1].node().attribute("x").as_double());
}

TEST(Timeline, LabelsOfCloseBoundsDoNotOverlap) {
  TIMELINE tl;
  tl.end = 1;
  tl.sources = {"bw"};
  tl.rules = 3;
  tl.samples = {{0, 0.1, 50}, {0, 0.5, 150}};
  // The bounds lie within 1 of each other while the samples span 100, so labels placed exactly at
  // their lines would collide.
  tl.bounds = {{0, 0, 100, "upper"}, {0, 1, 99, "lower"}, {0, 2, 99.5, "lower"}};
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(RenderTimeline(tl).c_str()));
  std::vector<double> ys;
  for (const auto& label : doc.select_nodes("//text[@class='bound-label']")) {
    ys.push_back(label.node().attribute("y").as_double());
  }
  ASSERT_EQ(ys.size(), 3u);
  // Labels may be written in any vertical order, so sort before comparing neighbours.
  std::sort(ys.begin(), ys.end());
  // 11 px text: each a line apart, all inside the strip.
  for (size_t i = 1; i < ys.size(); ++i) EXPECT_GE(ys[i] - ys[i - 1], 11.0);
  const auto strip = doc.select_node("//g[@class='strip']/rect").node();
  // A text's y is its baseline, so about 10 px above it is the top of the letters.
  EXPECT_GE(ys.front() - 10, strip.attribute("y").as_double() - 0.01);
  EXPECT_LE(ys.back(), strip.attribute("y").as_double() + strip.attribute("height").as_double());
}

}  // namespace
