// The component loader with real plug-ins: loading, naming, its failure boxes
// and texts, and unloading matched load for load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "case_name.h"
#include "zeph/ComponentLoader.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/msgbox_recorder.h"

namespace {

// Each test calls CreateComponent on a plug-in built for it, then checks three things: the
// returned component or null, the message boxes caught by a CMessageBoxRecorder, and how often the
// library was loaded. Load counts are read from environment variables, which belong to the process
// and so outlast an unloaded library. A test that gets a component must delete it and free its
// module once per load, because later tests expect to find the library gone. Failure tests use the
// same counters to show that CreateComponent gave back the load it made.
std::string Plugin(const char* name) { return std::string(ZEPH_TEST_PLUGIN_DIR) + "/" + name; }

// An unset variable counts as 0, so a library that was never loaded needs no setup.
int Loads(const char* variable) {
  const char* text = std::getenv(variable);
  return text != nullptr ? std::atoi(text) : 0;
}

// Deletes the component, then undoes its load, as the engine's destructor
// does.
void Unload(CComponent* component) {
  // The handle is read first because the component is gone after the delete. The library goes last
  // because the component's destructor is code inside it.
  HMODULE module = component->GetHModule();
  delete component;
  FreeLibrary(module);
}

// Loads the library once more and reports whether that was a fresh load
// (the library had really left the process), undoing the load again.
bool LoadsAfresh(const std::string& path, const char* counter) {
  // Loading a library that is still in the process only adds a reference and leaves its counter
  // alone, so the count rises by one only when the library had been gone. The load made here is
  // freed either way, leaving the caller's references as they were.
  int before = Loads(counter);
  HMODULE module = LoadLibraryA(path.c_str());
  EXPECT_NE(module, nullptr) << GetLoaderError();
  if (module == nullptr) return false;
  bool fresh = Loads(counter) == before + 1;
  FreeLibrary(module);
  return fresh;
}

// The log text is copied into the returned string, so it stays valid after the library is freed.
std::string RecordingLogOf(HMODULE module) {
  auto log = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "RecordingLog"));
  return log != nullptr ? log() : "(no RecordingLog)";
}

TEST(LoaderTest, LoadsAComponentWithItsLibraryHandle) {
  CMessageBoxRecorder boxes;
  CComponent* component = CreateComponent(Plugin("librecording.so").c_str());
  ASSERT_NE(component, nullptr);
  EXPECT_STREQ(component->GetName(), "recording1");
  ASSERT_NE(component->GetHModule(), nullptr);
  component->SetName("a");
  EXPECT_STREQ(component->GetName(), "a");
  // The exact match needs a freshly loaded library: a copy left over from another test would have
  // a longer log and a higher number in the name.
  EXPECT_EQ(RecordingLogOf(component->GetHModule()), "create recording1\n");
  EXPECT_EQ(boxes.Count(), 0u);
  Unload(component);
}

TEST(LoaderTest, TwoComponentsOfOneLibraryShareItsHandleAndFreeItTwice) {
  const std::string path = Plugin("librecording.so");
  CComponent* first = CreateComponent(path.c_str());
  CComponent* second = CreateComponent(path.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetHModule(), second->GetHModule());
  // Taken from the second component because the first is deleted before the handle is used again.
  HMODULE module = second->GetHModule();

  Unload(first);
  // The second load still holds the library: its memory, log included, is
  // still there.
  EXPECT_EQ(RecordingLogOf(module), "create recording1\ncreate recording2\ndestroy recording1\n");
  // This check adds one load and drops it again, so the second component's load still holds the
  // library afterwards.
  EXPECT_FALSE(LoadsAfresh(path, "ZEPH_TEST_RECORDING_LOADS"));
  Unload(second);
  EXPECT_TRUE(LoadsAfresh(path, "ZEPH_TEST_RECORDING_LOADS"));
}

struct FailureCase {
  const char* name;
  std::string location;
  const char* firstLine;
  const char* inReason;  // a piece the second line must contain
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for the parameter
// instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LoaderFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoaderFailureTest, ShowsOneApplicationBoxAndReturnsNull) {
  const FailureCase& c = GetParam();
  CMessageBoxRecorder boxes;
  EXPECT_EQ(CreateComponent(c.location.c_str()), nullptr);
  auto shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].caption, GetApplicationName());
  EXPECT_EQ(shown[0].type, MB_OK);
  const std::string& text = shown[0].text;
  // The first line must match exactly, while the reason is searched for only from the newline on,
  // so a match in the first line cannot pass for it.
  size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, newline), c.firstLine);
  EXPECT_NE(text.find(c.inReason, newline), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, LoaderFailureTest,
    ::testing::Values(
        FailureCase{"MissingLibrary", Plugin("libnosuchcomponent.so"), "dll fail",
                    "libnosuchcomponent.so"},
        FailureCase{"NotALibrary", std::string(ZEPH_SOURCE_DIR) + "/CMakeLists.txt", "dll fail",
                    "CMakeLists.txt"},
        FailureCase{"EmptyLocation", "", "dll fail", "no component library"},
        // 254 bytes are tried as they are; 255 are refused whole.
        FailureCase{"Location254", "/" + std::string(253, 'x'), "dll fail", "xxxx"},
        FailureCase{"Location255", "/" + std::string(254, 'x'), "dll fail", "longer than the 254"},
        FailureCase{"NoEntryPoint", Plugin("libnofunc.so"), "func fail", "GetThisComponent"}),
    zephtest::CaseName());

TEST(LoaderTest, LongLocationIsNeverTruncatedIntoAnotherPath) {
  // The first 254 bytes name a real library; the whole text does not.
  std::string path = Plugin("librecording.so");
  // Extra slashes between directory and file name still lead to the same file, so they can fill
  // the path up to the limit: a path of 100 bytes gets 154 more. The unpadded path must not be
  // longer than 254 bytes, or the subtraction wraps around.
  std::string padded = std::string(ZEPH_TEST_PLUGIN_DIR) + "/" +
                       std::string(254 - path.size(), '/') + "librecording.so";
  ASSERT_EQ(padded.size(), 254u);
  CComponent* component = CreateComponent(padded.c_str());
  ASSERT_NE(component, nullptr);  // 254 bytes are accepted
  Unload(component);
  CMessageBoxRecorder boxes;
  // With one byte more, cutting the text to 254 would load the real library, so null shows that
  // nothing was cut.
  EXPECT_EQ(CreateComponent((padded + "x").c_str()), nullptr);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].text.rfind("dll fail\n", 0), 0u);
}

TEST(LoaderTest, LibraryWithoutEntryPointIsUnloadedAgain) {
  CMessageBoxRecorder boxes;
  const std::string path = Plugin("libnofunc.so");
  int before = Loads("ZEPH_TEST_NOFUNC_LOADS");
  EXPECT_EQ(CreateComponent(path.c_str()), nullptr);
  // Shows that the library really was loaded; without this, one that never got in would also pass
  // the check for a fresh load.
  EXPECT_EQ(Loads("ZEPH_TEST_NOFUNC_LOADS"), before + 1);
  EXPECT_TRUE(LoadsAfresh(path, "ZEPH_TEST_NOFUNC_LOADS"));
}

// GetThisComponent that returns null, or throws.
TEST(LoaderTest, NoComponentFreesTheLibraryWithoutABox) {
  const struct {
    const char* library;
    const char* counter;
  } cases[] = {
      {"libnullcomp.so", "ZEPH_TEST_NULLCOMP_LOADS"},
      {"libthrowcomp.so", "ZEPH_TEST_THROWCOMP_LOADS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    CMessageBoxRecorder boxes;
    const std::string path = Plugin(c.library);
    int before = Loads(c.counter);
    EXPECT_EQ(CreateComponent(path.c_str()), nullptr);
    EXPECT_EQ(Loads(c.counter), before + 1);
    EXPECT_EQ(boxes.Count(), 0u);
    EXPECT_TRUE(LoadsAfresh(path, c.counter));
  }
}

}  // namespace

namespace {

// A descriptor for another contract is refused before the library is asked
// for a component, in one box that names both versions.
TEST(LoaderDescriptor, ALibraryForAnotherContractIsRefusedWithBothVersions) {
  // The variable is cleared first so that finding it unset at the end shows that this call made no
  // component.
  unsetenv("ZEPH_TEST_OTHERCONTRACT_MADE");
  CMessageBoxRecorder boxes;
  const std::string path = Plugin("libengine_othercontract.so");
  EXPECT_EQ(CreateComponent(path.c_str()), nullptr);
  auto shown = boxes.Boxes();
  ASSERT_EQ(shown.size(), 1u);
  // This box has a caption of its own, unlike the "dll fail" and "func fail" boxes, which carry
  // the application name.
  EXPECT_EQ(shown[0].caption, "Load Library Error");
  EXPECT_EQ(shown[0].text,
            path + " was built for component contract version " +
                std::to_string(ZEPH_COMPONENT_CONTRACT_VERSION + 1) +
                "; this engine reads version " + std::to_string(ZEPH_COMPONENT_CONTRACT_VERSION) +
                ". Rebuild the library against this engine's zeph/Component.h.");
  EXPECT_EQ(std::getenv("ZEPH_TEST_OTHERCONTRACT_MADE"), nullptr);
}

// A descriptor is optional: a library without one loads with no box, and its lookup gives null.
TEST(LoaderDescriptor, LibrariesWithTheirContractOrWithoutADescriptorLoad) {
  const struct {
    const char* library;
    const char* described;  // the descriptor's name; null: none
  } cases[] = {{"libengine_faulty.so", "faulty"}, {"libzeph_noop.so", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    CMessageBoxRecorder boxes;
    CComponent* component = CreateComponent(Plugin(c.library).c_str());
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(boxes.Count(), 0u);
    // Handle and descriptor are fetched while the component's load still holds the library.
    HMODULE module = component->GetHModule();
    const ZEPHCOMPONENTDESC* descriptor = GetComponentDescriptorOf(module);
    if (c.described == nullptr) {
      EXPECT_EQ(descriptor, nullptr);
    } else {
      ASSERT_NE(descriptor, nullptr);
      EXPECT_EQ(descriptor->contractVersion, ZEPH_COMPONENT_CONTRACT_VERSION);
      EXPECT_STREQ(descriptor->name, c.described);
    }
    delete component;
    FreeLibrary(module);
  }
}

}  // namespace
