// `zeph explain` on the stream of `make run` (the example policy): at each
// moment asked, every comparison's value is the latest its source published
// by then in the stream, its bound the one the stream gave, the last
// evaluation the stream's, and every rule has a verdict.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "host_test_util.h"

using namespace hosttest;

namespace {

TEST(ZephExplain, ValuesBoundsAndEvaluationsMatchTheStreamOfTheExampleRun) {
  const std::string policy = std::string(ZEPH_SOURCE_DIR) + "/examples/zeph.xml";
  TempDir dir;
  const std::string events = dir.Path() + "/e.jsonl";
  Zeph run(dir, "run", {"run", policy, "--for", "7", "--feed", "7", "--events", events});
  ASSERT_EQ(run.Wait(20000), 0) << run.Err();
  std::vector<nlohmann::json> stream;
  for (const std::string& line : Lines(ReadFile(events))) {
    stream.push_back(nlohmann::json::parse(line));
  }

  for (const char* at : {"0.5", "1.3", "2.6", "4.1", "5.7", "6.9"}) {
    SCOPED_TRACE(at);
    const double t = std::stod(at);
    Zeph explain(dir, "explain", {"explain", events, "--at", at, "--json"});
    ASSERT_EQ(explain.Wait(30000), 0) << explain.Err();
    const std::vector<std::string> lines = Lines(explain.Out());
    ASSERT_EQ(lines.size(), 3u) << explain.Out();
    // What the stream says by t, read here on its own.
    std::map<std::string, std::string> latest;
    std::map<int, double> evaluated;
    std::map<int, std::vector<nlohmann::json>> bounds;
    for (const nlohmann::json& e : stream) {
      if (e["event"] == "bound") bounds[e["rule"].get<int>()].push_back(e);
      if (e["t"].get<double>() > t) continue;
      if (e["event"] == "value") latest[e["source"]] = e["text"];
      if (e["event"] == "evaluation") evaluated[e["rule"].get<int>()] = e["t"].get<double>();
    }
    for (size_t r = 0; r < lines.size(); ++r) {
      const nlohmann::json x = nlohmann::json::parse(lines[r]);
      const int rule = x["rule"].get<int>();
      EXPECT_EQ(rule, static_cast<int>(r));
      EXPECT_FALSE(x["verdict"].get<std::string>().empty());
      const auto& comparisons = x["comparisons"];
      ASSERT_EQ(comparisons.size(), bounds[rule].size());
      for (size_t k = 0; k < comparisons.size(); ++k) {
        const nlohmann::json& c = comparisons[k];
        const nlohmann::json& b = bounds[rule][k];
        EXPECT_EQ(c["source"], b["source"]);
        EXPECT_EQ(c["op"], b["op"]);
        EXPECT_EQ(c.value("lower", nlohmann::json()), b.value("lower", nlohmann::json()));
        EXPECT_EQ(c.value("upper", nlohmann::json()), b.value("upper", nlohmann::json()));
        auto it = latest.find(c["source"]);
        if (it == latest.end()) {
          EXPECT_TRUE(c["value"].is_null());
        } else {
          EXPECT_EQ(c["value"], it->second) << c;
        }
      }
      if (evaluated.count(rule) != 0) {
        EXPECT_EQ(x["lastEvaluation"].get<double>(), evaluated[rule]);
      } else {
        EXPECT_TRUE(x["lastEvaluation"].is_null());
      }
    }
  }
  // One rule by name, as text.
  Zeph one(dir, "one", {"explain", events, "--rule", "low bandwidth"});
  ASSERT_EQ(one.Wait(30000), 0);
  EXPECT_EQ(one.Out().rfind("rule 0 \"low bandwidth\" (line ", 0), 0u) << one.Out();
  Zeph none(dir, "none", {"explain", events, "--rule", "nobody"});
  EXPECT_EQ(none.Wait(30000), 1);
}

}  // namespace
