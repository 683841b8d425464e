/*
 * Exercises loading shared libraries at run time against real ones: two test libraries in the
 * plug-in folder and the system's libm. The tests load by full path or bare name, call an export
 * through the returned handle, and check that each failure gives null or false. Failed loads and
 * lookups also leave a reason, read back with GetLoaderError. Library reference counts belong to
 * the whole process, so a test that loads a library must free it again, or a later check that it
 * is gone will fail.
 */
#include "zeph/port/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

const std::string kAnswerLib = std::string(ZEPH_TEST_PLUGIN_DIR) + "/libport_testlib_answer.so";
const std::string kBrokenLib = std::string(ZEPH_TEST_PLUGIN_DIR) + "/libport_testlib_broken.so";

// Asks the dynamic linker itself whether the library is mapped, so the answer doesn't depend on
// the functions under test.
bool StillLoaded(const std::string& path) {
  // RTLD_NOLOAD takes a reference when it finds the library: give it back.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

// Resolves links and ".." so that a folder from the build settings can be compared as a string
// with what GetModuleDirectory returns. A path that can't be resolved comes back unchanged, and
// the comparison then shows it in the failure message.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

TEST(LoadLibrary, FullPathLoadsAndResolvesExport) {
  HMODULE h = LoadLibraryA(kAnswerLib.c_str());
  ASSERT_NE(h, nullptr) << GetLoaderError();
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "PortTestAnswer"));
  ASSERT_NE(answer, nullptr) << GetLoaderError();
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST(LoadLibrary, BareNameFallsBackToSystemSearch) {
  HMODULE h = LoadLibraryA("libm.so.6");
  ASSERT_NE(h, nullptr) << GetLoaderError();
  auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(h, "cos"));
  ASSERT_NE(cosine, nullptr) << GetLoaderError();
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST(LoadLibrary, BareNamesAreLookedForBesideThePortLibrary) {
  // The first place searched is the folder of libzephport.so, which the
  // build puts in build/lib with the engine and the plug-ins.
  std::string dir = GetModuleDirectory(reinterpret_cast<const void*>(&LoadLibraryA));
  EXPECT_EQ(dir, RealPath(ZEPH_LIB_DIR));
  // The test program itself lives in build/tests.
  std::string self = GetModuleDirectory(reinterpret_cast<const void*>(&RealPath));
  // RealPath folds "lib/../tests" into the plain tests folder; unfolded, the strings would differ
  // though they name the same place.
  EXPECT_EQ(self, RealPath(std::string(ZEPH_LIB_DIR) + "/../tests"));
  EXPECT_EQ(GetModuleDirectory(nullptr), "");
}

TEST(LoadLibrary, BareNamesAreLookedForInThePluginFolderBesideThePortLibrary) {
  // An install keeps its plug-ins in lib/zeph beside the libraries; a copy of
  // the answer library placed there is found by its bare name.
  const std::string folder = std::string(ZEPH_LIB_DIR) + "/zeph";
  const std::string name = "libport_testlib_plugin_folder.so";
  std::error_code error;
  // Gives false without an error when the folder already exists, so made is true only if this test
  // created it, and only then is it removed at the end.
  const bool made = std::filesystem::create_directory(folder, error);
  ASSERT_FALSE(error) << error.message();
  std::filesystem::copy_file(kAnswerLib, folder + "/" + name, error);
  ASSERT_FALSE(error) << error.message();

  HMODULE h = LoadLibraryA(name.c_str());
  // EXPECT rather than ASSERT: a failed load must still reach the removal of the copied library
  // below.
  EXPECT_NE(h, nullptr) << GetLoaderError();
  if (h != nullptr) {
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "PortTestAnswer"));
    ASSERT_NE(answer, nullptr) << GetLoaderError();
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(FreeLibrary(h));
  }
  std::filesystem::remove(folder + "/" + name, error);
  if (made) std::filesystem::remove(folder, error);

  // A name found nowhere says where it was looked for.
  EXPECT_EQ(LoadLibraryA(name.c_str()), nullptr);
  // The copy is gone by now, so the load fails, and the reason must list the plug-in folder among
  // the places searched.
  EXPECT_NE(GetLoaderError().find(RealPath(ZEPH_LIB_DIR) + "/zeph"), std::string::npos) << GetLoaderError();
}

TEST(LoadLibrary, FailuresGiveNullAndAReasonNamingWhatFailed) {
  struct Case {
    const char* name;
    const char* mentioned;
  } cases[] = {
      {"/nonexistent/dir/libnothere.so", "libnothere.so"},
      {"libzeph_no_such_library.so", "libzeph_no_such_library.so"},
      {"", "no file name"},
      {nullptr, "no file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(LoadLibraryA(c.name), nullptr);
    EXPECT_NE(GetLoaderError().find(c.mentioned), std::string::npos) << GetLoaderError();
  }
}

// The undefined symbol must fail the load itself; with lazy binding the load could succeed and the
// process would die later, at the first call.
TEST(LoadLibrary, UnresolvedSymbolIsReportedAtLoad) {
  EXPECT_EQ(LoadLibraryA(kBrokenLib.c_str()), nullptr);
  EXPECT_NE(GetLoaderError().find("PortTestNowhereDefined"), std::string::npos) << GetLoaderError();
}

TEST(GetProcAddress, MissingExportGivesNullAndReason) {
  HMODULE h = LoadLibraryA(kAnswerLib.c_str());
  ASSERT_NE(h, nullptr) << GetLoaderError();
  EXPECT_EQ(GetProcAddress(h, "PortTestNoSuchExport"), nullptr);
  EXPECT_NE(GetLoaderError().find("PortTestNoSuchExport"), std::string::npos) << GetLoaderError();
  EXPECT_EQ(GetProcAddress(h, nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "PortTestAnswer"), nullptr);
  // A non-null pointer that no load returned: it must be refused as a handle, not followed.
  int notAModule = 0;
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "PortTestAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(h));
}

TEST(FreeLibrary, EachLoadIsUndoneByOneFree) {
  // Holds only if every earlier test in this process gave back its loads of the library.
  ASSERT_FALSE(StillLoaded(kAnswerLib));
  HMODULE first = LoadLibraryA(kAnswerLib.c_str());
  HMODULE second = LoadLibraryA(kAnswerLib.c_str());
  ASSERT_NE(first, nullptr);
  // A second load gives the same handle and adds a reference, so the count is now two: the first
  // free leaves the library mapped and callable, the second unloads it.
  EXPECT_EQ(first, second);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(StillLoaded(kAnswerLib));
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(second, "PortTestAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_FALSE(StillLoaded(kAnswerLib));
  EXPECT_FALSE(FreeLibrary(second));  // one free too many is refused
  EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(GetLoaderError, ReasonIsKeptPerThread) {
  EXPECT_EQ(LoadLibraryA("libzeph_main_thread_missing.so"), nullptr);
  std::string other = "unset";
  // The new thread has had no failure of its own, so it reads an empty reason while this thread's
  // reason stays in place.
  std::thread([&] { other = GetLoaderError(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_NE(GetLoaderError().find("libzeph_main_thread_missing.so"), std::string::npos);
}

}  // namespace
