// The timeline picture as SVG: parsed back, it holds a strip per source, a
// bound line per bound, a span per installed chain and a tick per firing,
// and every text is escaped.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "Timeline.h"

namespace {

size_t Count(const pugi::xml_document& doc, const char* xpath) {
  return doc.select_nodes(xpath).size();
}

TIMELINE Sample() {
  TIMELINE tl;
  tl.end = 2.0;
  tl.sources = {"bw", "cpu <&>"};
  tl.rules = 2;
  tl.samples = {{0, 0.1, 50}, {0, 0.9, 700}, {1, 0.2, 30}};
  tl.bounds = {{0, 0, 100, "upper"}, {0, 1, 500, "lower"}, {1, 1, 100, "lower"}};
  tl.spans = {{0, 0.1, 0.9, "double"}, {1, 0.9, 2.0, "inc-->double"}};
  tl.ticks = {{0, 0.1}, {1, 0.9}, {1, 1.2}};
  return tl;
}

TEST(Timeline, ParsesBackWithAStripPerSourceASpanPerChainAndATickPerFiring) {
  const std::string svg = RenderTimeline(Sample());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(svg.c_str())) << svg;
  EXPECT_EQ(Count(doc, "/svg/g[@class='strip']"), 2u);
  EXPECT_STREQ(doc.select_node("/svg/g[2]").node().attribute("data-source").value(), "cpu <&>");
  EXPECT_EQ(Count(doc, "//g[@data-source='bw']/line[@class='bound']"), 2u);
  EXPECT_EQ(Count(doc, "//g[@data-source='bw']/polyline[@class='values']"), 1u);
  EXPECT_EQ(Count(doc, "//rect[@class='span']"), 2u);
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
  const auto late = doc.select_node("//line[@class='tick'][@data-rule='0'][2]").node();
  EXPECT_LT(late.attribute("x1").as_double(), width);
  EXPECT_GT(late.attribute("x1").as_double(), rule1[1].node().attribute("x1").as_double());
  const auto spans = doc.select_nodes("//rect[@class='span']");
  const double x0 = spans[0].node().attribute("x").as_double();
  const double w0 = spans[0].node().attribute("width").as_double();
  EXPECT_NEAR(x0 + w0, spans[1].node().attribute("x").as_double(), 0.2);
}

TEST(Timeline, ARunWithNothingIsStillAPicture) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(RenderTimeline(TIMELINE{}).c_str()));
  EXPECT_EQ(Count(doc, "//g[@class='strip']"), 0u);
  EXPECT_EQ(Count(doc, "//rect[@class='span']"), 0u);
}

}  // namespace
