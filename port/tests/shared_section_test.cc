#include "zeph/port/shared_section.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Points XDG_RUNTIME_DIR at a fresh folder for the test (or away, for the
// shared-memory fallback) and puts it back afterwards. Mappings stay for the
// life of the process, so every run of a test uses fresh area names (Name()).
class SharedSectionTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    m_hadOld = old != nullptr;
    if (m_hadOld) m_old = old;
    char tmpl[] = "/tmp/zeph-section-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    for (const std::string& f : m_files) unlink(f.c_str());
    rmdir(m_dir.c_str());
    if (m_hadOld) {
      setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  static std::string Name(const char* base) {
    static int run = 0;
    return std::string(base) + std::to_string(++run);
  }
  std::string FileOf(const std::string& name) {
    std::string path = m_dir + "/zeph-" + name;
    m_files.push_back(path);
    return path;
  }

  std::string m_dir;
  std::vector<std::string> m_files;
  bool m_hadOld = false;
  std::string m_old;
};

TEST_F(SharedSectionTest, SecondProcessWritesAndParentReadsBack) {
  const std::string name = Name("SecondProcess");
  const char* kName = name.c_str();
  std::string path = FileOf(name);
  // The parent maps only after the child is gone, so nothing is inherited
  // through fork: the text can only come through the named area.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* area = static_cast<char*>(MapSharedSection(kName, 1024));
    if (area == nullptr) _exit(2);
    if (area[0] != '\0' || area[1023] != '\0') _exit(3);  // new area is zero
    std::memcpy(area, "status from the child", 22);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  char* area = static_cast<char*>(MapSharedSection(kName, 1024));
  ASSERT_NE(area, nullptr);
  EXPECT_STREQ(area, "status from the child");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_GE(st.st_size, 1024);
}

TEST_F(SharedSectionTest, SameNameSameMappingInProcess) {
  const std::string same = Name("SameName");
  const std::string other = Name("OtherName");
  FileOf(same);
  void* a = MapSharedSection(same.c_str(), 256);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(MapSharedSection(same.c_str(), 256), a);
  EXPECT_EQ(MapSharedSection(same.c_str(), 16), a);
  FileOf(other);
  void* b = MapSharedSection(other.c_str(), 256);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
}

TEST_F(SharedSectionTest, LargerRequestSeesSameBytes) {
  const std::string name = Name("Grow");
  FileOf(name);
  char* small = static_cast<char*>(MapSharedSection(name.c_str(), 64));
  ASSERT_NE(small, nullptr);
  std::memcpy(small, "kept", 5);
  char* large = static_cast<char*>(MapSharedSection(name.c_str(), 8192));
  ASSERT_NE(large, nullptr);
  EXPECT_STREQ(large, "kept");
  large[8191] = 'z';
  EXPECT_EQ(large[8191], 'z');
}

TEST_F(SharedSectionTest, FallsBackToPerUserSharedMemory) {
  unsetenv("XDG_RUNTIME_DIR");
  const std::string name = Name("Fallback");
  std::string object = "/zeph-" + std::to_string(getuid()) + "-" + name;
  shm_unlink(object.c_str());
  char* area = static_cast<char*>(MapSharedSection(name.c_str(), 128));
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area[0], '\0');
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  shm_unlink(object.c_str());
}

TEST_F(SharedSectionTest, RejectsBadNamesAndForeignObjects) {
  EXPECT_EQ(MapSharedSection(nullptr, 64), nullptr);
  EXPECT_EQ(MapSharedSection("", 64), nullptr);
  EXPECT_EQ(MapSharedSection("a/b", 64), nullptr);
  EXPECT_EQ(MapSharedSection("ZeroSize", 0), nullptr);
  // A link planted under the area's name is not followed.
  const std::string planted = Name("Planted");
  std::string target = FileOf(Name("LinkTarget"));
  std::string link = FileOf(planted);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MapSharedSection(planted.c_str(), 64), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zeph-" + planted), std::string::npos) << err;
  EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing created through it
}

}  // namespace
