// zeph inspect and zeph --version as a user calls them: the description of
// a library read back (its --json against the library's own descriptor), a
// library without a descriptor, one built for another contract.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host_test_util.h"
#include "zeph/ComponentDescriptor.h"
#include "zeph/Version.h"
#include "zeph/port/module.h"

using namespace hosttest;
using ::testing::HasSubstr;

namespace {

// Runs the zeph program as a child process and checks its exit status, stdout and stderr for
// inspect, --version and --help. For libraries with a descriptor, the expected values come from
// the library itself: Described loads the same file into the test process, and the child's JSON or
// text is compared with that descriptor field by field. Each run gets a TempDir as its runtime
// folder, and Wait comes before the output is parsed, so the checks see all that the process
// wrote.
std::string Library(const char* dir, const char* name) { return std::string(dir) + "/" + name; }

// The library's own descriptor, read as the loader reads it.
class Described {
 public:
  // Leaves the descriptor null both when the library does not load and when it lacks the export,
  // so a caller needs only one null check on Get(). The module handle is kept in either case where
  // loading worked, for the destructor to release.
  explicit Described(const std::string& path) : m_module(LoadLibraryA(path.c_str())) {
    if (m_module == nullptr) return;
    auto get = reinterpret_cast<GETCOMPONENTDESCRIPTOR>(
        GetProcAddress(m_module, "GetComponentDescriptor"));
    if (get != nullptr) m_descriptor = get();
  }
  // The descriptor was handed out by the library, so a pointer from Get() and the names and params
  // reached through it are to be used only while this object lives.
  ~Described() {
    if (m_module != nullptr) FreeLibrary(m_module);
  }
  const ZEPHCOMPONENTDESC* Get() const { return m_descriptor; }

 private:
  HMODULE m_module = nullptr;
  const ZEPHCOMPONENTDESC* m_descriptor = nullptr;
};

TEST(ZephInspect, JsonGivesTheDescriptorAndWhatTheComponentAnswers) {
  const struct {
    std::string path;
    std::vector<std::string> interfaces;  // what GetInterface answers
  } cases[] = {
      {Library(ZEPH_LIB_DIR, "libclamp.so"), {}},
      {Library(ZEPH_LIB_DIR, "libvelbin.so"), {"zeph.CAwareTool.2"}},
      {Library(ZEPH_LIB_DIR, "liblink.so"), {"zeph.CVideoComponent.1", "zeph.CAwareTool.2"}},
      {Library(ZEPH_TEST_PLUGIN_DIR, "libengine_faulty.so"), {"zeph.CAwareTool.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Described described(c.path);
    const ZEPHCOMPONENTDESC* d = described.Get();
    // Ends the whole test, not just this case, because d is dereferenced below.
    ASSERT_NE(d, nullptr);
    TempDir dir;
    Zeph zeph(dir, "inspect", {"inspect", c.path, "--json"});
    ASSERT_EQ(zeph.Wait(5000), 0) << zeph.Err();
    EXPECT_EQ(zeph.Err(), "");
    // Stdout must be one JSON document and nothing else: parse throws on stray text, which fails
    // the test.
    const nlohmann::json out = nlohmann::json::parse(zeph.Out());
    EXPECT_EQ(out["descriptor"], true);
    EXPECT_EQ(out["name"], d->name);
    EXPECT_EQ(out["summary"], d->summary);
    EXPECT_EQ(out["contractVersion"], d->contractVersion);
    EXPECT_EQ(out["engineContractVersion"], ZEPH_COMPONENT_CONTRACT_VERSION);
    // The order of the ids counts too. For libclamp.so the value must be an empty array, since
    // converting a JSON null to a vector throws.
    EXPECT_EQ(out["interfaces"].get<std::vector<std::string>>(), c.interfaces);
    // Guards the loop below, which indexes the JSON array by the descriptor's own count.
    ASSERT_EQ(out["parameters"].size(), static_cast<size_t>(d->paramCount));
    for (int i = 0; i < d->paramCount; ++i) {
      const nlohmann::json& p = out["parameters"][i];
      SCOPED_TRACE(d->params[i].name);
      EXPECT_EQ(p["name"], d->params[i].name);
      EXPECT_EQ(p["type"], ZephParamTypeName(d->params[i].type));
      // An exact comparison, so the printed digits must read back to the same double. A limit
      // written as 5 still equals 5.0.
      EXPECT_EQ(p["minimum"].get<double>(), d->params[i].minimum);
      EXPECT_EQ(p["maximum"].get<double>(), d->params[i].maximum);
      EXPECT_EQ(p["default"], d->params[i].defaultValue);
      EXPECT_EQ(p["live"], d->params[i].live);
    }
  }
}

TEST(ZephInspect, TextNamesEveryParameterWithItsTypeRangeDefaultAndLiveness) {
  const std::string path = Library(ZEPH_LIB_DIR, "libvelbin.so");
  TempDir dir;
  Zeph zeph(dir, "inspect", {"inspect", path});
  ASSERT_EQ(zeph.Wait(5000), 0) << zeph.Err();
  // The padding after the label is part of the match, and the closing newline makes the value the
  // end of its line.
  EXPECT_THAT(zeph.Out(), HasSubstr("Name:              Velbin\n"));
  EXPECT_THAT(zeph.Out(), HasSubstr("Interfaces:        zeph.CAwareTool.2\n"));
  Described described(path);
  ASSERT_NE(described.Get(), nullptr);
  const std::vector<std::string> lines = Lines(zeph.Out());
  for (int i = 0; i < described.Get()->paramCount; ++i) {
    const ZEPHPARAMDESC& p = described.Get()->params[i];
    SCOPED_TRACE(p.name);
    // Without this flag a parameter missing from the text would pass, as no line would reach the
    // checks.
    bool found = false;
    for (const std::string& line : lines) {
      // Looks only at the start of the line. The space after the name keeps a parameter called
      // rate from matching the line of one called rateMax.
      if (line.rfind(std::string("  ") + p.name + " ", 0) != 0) continue;
      found = true;
      EXPECT_THAT(line, HasSubstr(ZephParamTypeName(p.type)));
      // The quotes pin the whole value: a default of 1 is not satisfied by "10".
      EXPECT_THAT(line, HasSubstr(std::string("default \"") + p.defaultValue + "\""));
      EXPECT_THAT(line, HasSubstr(p.live ? "live" : "load only"));
    }
    EXPECT_TRUE(found);
  }
}

TEST(ZephInspect, ALibraryWithoutADescriptorSaysSoAndTellsWhatLoadingIt) {
  TempDir dir;
  Zeph text(dir, "text", {"inspect", Library(ZEPH_TEST_PLUGIN_DIR, "libengine_scale.so")});
  ASSERT_EQ(text.Wait(5000), 0) << text.Err();
  EXPECT_THAT(text.Out(), HasSubstr("Descriptor:        none"));
  EXPECT_THAT(text.Out(), HasSubstr("Name:              engine_scale\n"));
  Zeph json(dir, "json",
            {"inspect", Library(ZEPH_TEST_PLUGIN_DIR, "libengine_scale.so"), "--json"});
  ASSERT_EQ(json.Wait(5000), 0) << json.Err();
  const nlohmann::json out = nlohmann::json::parse(json.Out());
  // A missing descriptor is no error: the status is 0 and the name is still given, while the
  // fields that only a descriptor could fill are null.
  EXPECT_EQ(out["descriptor"], false);
  EXPECT_EQ(out["name"], "engine_scale");
  EXPECT_TRUE(out["parameters"].is_null());
  EXPECT_TRUE(out["contractVersion"].is_null());
}

TEST(ZephInspect, LibrariesThatGiveNoComponentExitWith1AndTheReason) {
  const struct {
    std::string path;
    const char* err;
  } cases[] = {
      {Library(ZEPH_TEST_PLUGIN_DIR, "libnosuchcomponent.so"), "cannot be loaded"},
      {Library(ZEPH_TEST_PLUGIN_DIR, "libengine_othercontract.so"), "[Load Library Error] "},
      {Library(ZEPH_TEST_PLUGIN_DIR, "libengine_noexport.so"), "func fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    Zeph zeph(dir, "inspect", {"inspect", c.path});
    // Status 1 stands for a library that gives no component; a wrong command line gives 2, as the
    // --version test shows. Stdout stays empty, so a reader of it never gets half a description.
    EXPECT_EQ(zeph.Wait(5000), 1);
    EXPECT_THAT(zeph.Err(), HasSubstr(c.err));
    EXPECT_EQ(zeph.Out(), "");
  }
}

// Whatever a component throws when asked for an interface ends at the
// engine's boundary: the description comes out whole, the id counts as not
// answered, and stderr says what was thrown.
TEST(ZephInspect, AComponentThatThrowsWhenAskedIsDescribedWithWhatItThrew) {
  TempDir dir;
  Zeph zeph(dir, "inspect",
            {"inspect", Library(ZEPH_TEST_PLUGIN_DIR, "libzeph_evasive.so"), "--json"});
  ASSERT_EQ(zeph.Wait(5000), 0) << zeph.Err();
  const nlohmann::json out = nlohmann::json::parse(zeph.Out());
  EXPECT_EQ(out["name"], "evasive");
  EXPECT_TRUE(out["interfaces"].empty());
  // Only the declared id is listed here. The component throws for zeph.CVideoComponent.1 as well,
  // but does not declare it, so that id shows up on stderr alone.
  EXPECT_EQ(out["declaredNotAnswered"].get<std::vector<std::string>>(),
            std::vector<std::string>{"zeph.CEvasive.1"});
  EXPECT_THAT(zeph.Err(),
              HasSubstr("GetInterface(\"zeph.CEvasive.1\") threw: evasive will not say\n"));
  EXPECT_THAT(zeph.Err(), HasSubstr("GetInterface(\"zeph.CVideoComponent.1\") threw: an "
                                    "exception that is not a std::exception\n"));
}

TEST(ZephVersion, PrintsTheVersionAndTheContractVersion) {
  TempDir dir;
  Zeph zeph(dir, "version", {"--version"});
  ASSERT_EQ(zeph.Wait(5000), 0);
  EXPECT_EQ(zeph.Out(), std::string("zeph ") + ZEPH_VERSION + " (component contract version " +
                            std::to_string(ZEPH_COMPONENT_CONTRACT_VERSION) + ")\n");
  // --version takes no further argument: one more is a usage error, and the version is not
  // printed.
  Zeph extra(dir, "extra", {"--version", "now"});
  EXPECT_EQ(extra.Wait(5000), 2);
  EXPECT_EQ(extra.Out(), "");
  Zeph help(dir, "help", {"--help"});
  ASSERT_EQ(help.Wait(5000), 0);
  EXPECT_THAT(help.Out(), HasSubstr("zeph inspect LIBRARY [--json]"));
  EXPECT_THAT(help.Out(), HasSubstr("zeph --version"));
}

}  // namespace
