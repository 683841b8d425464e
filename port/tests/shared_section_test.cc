/*
 * Exercises a fixed-size record shared by name between processes, and the identity check that
 * tells whether a process still runs. The record tests get a private runtime folder from the
 * fixture, so they can inspect, truncate, unlink or swap the backing file with plain POSIX calls
 * between one object's Publish and another's Read. Two of them unset the folder variable to reach
 * a shared memory object instead. Such objects lie outside the folder, so those tests unlink them
 * themselves.
 */
#include "zeph/port/shared_section.h"

#include <fcntl.h>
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
// shared-memory fallback) and puts it back afterwards. Every run of a test
// uses fresh area names (Name()), so none finds what an earlier run left.
class SharedSectionTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    m_hadOld = old != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    // m_hadOld keeps an unset variable apart from one set to an empty string.
    if (m_hadOld) m_old = old;
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/zeph-section-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    // Files go first: rmdir removes only an empty folder. Paths that a test registered but never
    // created just make unlink fail, which is ignored.
    for (const std::string& f : m_files) unlink(f.c_str());
    rmdir(m_dir.c_str());
    if (m_hadOld) {
      setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // One counter serves the whole process, so the second call appends 2 whatever base it gets.
  static std::string Name(const char* base) {
    static int run = 0;
    return std::string(base) + std::to_string(++run);
  }
  // Gives the path where the section is expected to keep its file and registers it for TearDown;
  // it creates nothing.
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

// A record of 64 bytes, as text.
struct Record {
  char text[64];
};

// The record starts zeroed and at most 63 characters are copied, so the text stays terminated and
// no indeterminate bytes are published.
Record Text(const char* t) {
  Record r{};
  std::strncpy(r.text, t, sizeof r.text - 1);
  return r;
}

TEST_F(SharedSectionTest, RecordPublishedByAnotherProcessIsRead) {
  const std::string name = Name("Record");
  const std::string path = FileOf(name);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CSharedRecord record(name.c_str(), sizeof(Record));
    const Record r = Text("from the child");
    // _exit skips the exit handlers and stdio flushing inherited from the parent. The exit code
    // carries the result of Publish back, and the parent reads only after the child has ended.
    _exit(record.Publish(&r) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CSharedRecord record(name.c_str(), sizeof(Record));
  Record got{};
  ASSERT_TRUE(record.Read(&got));
  EXPECT_STREQ(got.text, "from the child");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 8 bytes precede the 64-byte record, which makes 72.
  EXPECT_EQ(st.st_size, static_cast<off_t>(8 + sizeof(Record)));
}

// Shortened, removed or replaced under its users: nobody faults, a reader
// reads nothing from what is too short and follows a new file, and the
// writer restores or re-creates the area before it writes.
TEST_F(SharedSectionTest, RecordSurvivesShortenedRemovedAndReplacedFiles) {
  const std::string name = Name("Hostile");
  const std::string path = FileOf(name);
  CSharedRecord writer(name.c_str(), sizeof(Record));
  CSharedRecord reader(name.c_str(), sizeof(Record));
  Record got = Text("untouched");
  EXPECT_FALSE(reader.Read(&got));  // none yet, and none made by reading
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_STREQ(got.text, "untouched");

  Record r = Text("one");
  ASSERT_TRUE(writer.Publish(&r));
  ASSERT_TRUE(reader.Read(&got));
  EXPECT_STREQ(got.text, "one");
  // 0 empties the file, 7 cuts into the leading 8 bytes, and 18 keeps those but only 10 bytes of
  // the record.
  const off_t sizes[] = {0, 7, 8 + 10};
  for (off_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    // Reset each round, so that a failed Read that copied even part of a record would show.
    got = Text("untouched");
    EXPECT_FALSE(reader.Read(&got));
    EXPECT_STREQ(got.text, "untouched");
    r = Text("restored");
    ASSERT_TRUE(writer.Publish(&r));
    ASSERT_TRUE(reader.Read(&got));
    EXPECT_STREQ(got.text, "restored");
  }

  ASSERT_EQ(unlink(path.c_str()), 0);
  // A mapping or descriptor of an unlinked file still holds the old data, so this fails only if
  // the reader notices that the name is gone.
  EXPECT_FALSE(reader.Read(&got));
  r = Text("re-created");
  ASSERT_TRUE(writer.Publish(&r));
  ASSERT_TRUE(reader.Read(&got));
  EXPECT_STREQ(got.text, "re-created");

  // Replaced by another file: both follow the new one.
  {
    const std::string tmp = path + ".new";
    m_files.push_back(tmp);
    FILE* f = std::fopen(tmp.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    char bytes[8 + sizeof(Record)] = {};
    // The text goes behind the 8 leading zero bytes; 9 counts its terminator.
    std::memcpy(bytes + 8, "replaced", 9);
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    ASSERT_EQ(chmod(tmp.c_str(), 0600), 0);
    // rename swaps the file in one step, so the path is never missing and the old file lives on
    // for whoever still has it open.
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
  }
  ASSERT_TRUE(reader.Read(&got));
  EXPECT_STREQ(got.text, "replaced");
  r = Text("written into the new file");
  // Had the writer kept to the old file, the reader would get "replaced" again.
  ASSERT_TRUE(writer.Publish(&r));
  ASSERT_TRUE(reader.Read(&got));
  EXPECT_STREQ(got.text, "written into the new file");
}

TEST_F(SharedSectionTest, RecordFallsBackToPerUserSharedMemory) {
  unsetenv("XDG_RUNTIME_DIR");
  const std::string name = Name("Fallback");
  // The name carries the user id: for user 1000 and Fallback3 it is /zeph-1000-Fallback3.
  const std::string object = "/zeph-" + std::to_string(getuid()) + "-" + name;
  shm_unlink(object.c_str());
  CSharedRecord record(name.c_str(), sizeof(Record));
  const Record r = Text("in shared memory");
  ASSERT_TRUE(record.Publish(&r));
  Record got{};
  ASSERT_TRUE(record.Read(&got));
  EXPECT_STREQ(got.text, "in shared memory");
  struct stat st;
  // Linux shows shared memory objects as files here, so the mode can be checked with stat.
  ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  shm_unlink(object.c_str());
}

TEST_F(SharedSectionTest, ALinkPlantedUnderTheNameIsNotFollowed) {
  const std::string planted = Name("Planted");
  const std::string target = FileOf(Name("LinkTarget"));
  const std::string link = FileOf(planted);
  // The target does not exist, so an open that followed the link and created the file would leave
  // it behind for the last check to find.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CSharedRecord record(planted.c_str(), sizeof(Record));
  const Record r = Text("not through a link");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(record.Publish(&r));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("zeph-" + planted), std::string::npos) << err;
  EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing created through it
}

// With XDG_RUNTIME_DIR unset the name is predictable: an object another
// user made first is refused, and the message says what to do.
TEST_F(SharedSectionTest, ForeignFallbackObjectIsRefusedWithAdvice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's object";
  unsetenv("XDG_RUNTIME_DIR");
  const std::string name = Name("Squatted");
  const std::string object = "/zeph-" + std::to_string(getuid()) + "-" + name;
  // O_EXCL ensures that the object is the one made here, before its owner is changed.
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  CSharedRecord record(name.c_str(), sizeof(Record));
  const Record r = Text("mine");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(record.Publish(&r));
  const std::string err = testing::internal::GetCapturedStderr();
  shm_unlink(object.c_str());
  EXPECT_NE(err.find("is not a file of this user; not used"), std::string::npos) << err;
  EXPECT_NE(err.find("set XDG_RUNTIME_DIR"), std::string::npos) << err;
}

// An identity is a pid plus a start time, so a pid reused by a later process does not pass for the
// earlier one.
TEST(ProcessIdentity, RunningWhileItRunsNotOnceItHasEnded) {
  const ProcessIdentity self = GetCurrentProcessIdentity();
  EXPECT_EQ(self.pid, static_cast<uint64_t>(getpid()));
  EXPECT_TRUE(IsProcessRunning(self));
  // The same pid with another start time is another process.
  EXPECT_FALSE(IsProcessRunning(ProcessIdentity{self.pid, self.startTime + 1}));
  EXPECT_FALSE(IsProcessRunning(ProcessIdentity{0, self.startTime}));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sends its own identity through the pipe, because the parent needs the start time
    // as well as the pid from fork.
    const ProcessIdentity mine = GetCurrentProcessIdentity();
    (void)!write(pipeFds[1], &mine, sizeof mine);
    _exit(0);
  }
  ProcessIdentity theirs{};
  ASSERT_EQ(read(pipeFds[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(theirs.pid, static_cast<uint64_t>(child));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // waitpid has reaped the child by now, so not even a zombie holds the pid.
  EXPECT_FALSE(IsProcessRunning(theirs));
}

}  // namespace
