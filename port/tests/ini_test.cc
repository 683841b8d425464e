#include "zeph/port/ini.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kData = ZEPH_TEST_DATA_DIR;

// A file in the test's temporary folder, removed with the object.
class TempIni {
 public:
  explicit TempIni(const std::string& content) {
    m_path = ::testing::TempDir() + "zeph_ini_" + std::to_string(getpid()) + "_" +
             std::to_string(s_next++) + ".ini";
    FILE* f = std::fopen(m_path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
  }
  ~TempIni() { std::remove(m_path.c_str()); }
  const char* path() const { return m_path.c_str(); }

 private:
  static inline int s_next = 0;
  std::string m_path;
};

std::string Read(CIniFile& ini, const char* section, const char* key, bool expectFound = true) {
  char out[64];
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(ini.ReadIni(section, key, out), expectFound) << section << "/" << key;
  return out;
}

TEST(Ini, TraceFileWithCaseInsensitiveNames) {
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen((kData + "/ini_trace.ini").c_str()));
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"BW", "Len", "3"},    {"bw", "LEN", "3"},   {"Bw", "t1", "0.5"}, {"BW", "v1", "120"},
      {"BW", "t2", "1.0"},   {"BW", "V2", "80"},   {"BW", "t3", "1.0"}, {"BW", "v3", "95.5"},
      {"other", "len", "1"}, {"OTHER", "t1", "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(ini, c.section, c.key), c.value) << c.section << "/" << c.key;
  }
  EXPECT_TRUE(ini.IniClose());
  EXPECT_EQ(Read(ini, "BW", "Len", false), "");
}

TEST(Ini, MissingReadsEmptyAndFalse) {
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen((kData + "/ini_trace.ini").c_str()));
  EXPECT_EQ(Read(ini, "BW", "t4", false), "");
  EXPECT_EQ(Read(ini, "NoSuchArea", "Len", false), "");
  EXPECT_EQ(Read(ini, "", "Len", false), "");
  EXPECT_EQ(Read(ini, "BW", "", false), "");
  char out[8] = "junk";
  EXPECT_FALSE(ini.ReadIni(nullptr, "Len", out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(ini.ReadIni("BW", nullptr, out));
  EXPECT_FALSE(ini.ReadIni("BW", "Len", nullptr, 0));  // nowhere to copy: no crash
}

TEST(Ini, LongValueCutOnCharacterBoundary) {
  // "12" then three 3-byte characters (the euro sign).
  TempIni file("[A]\nk = 12\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n");
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen(file.path()));
  const struct {
    size_t size;
    const char* expect;
  } cases[] = {
      {1, ""},
      {3, "12"},
      {5, "12"},  // two bytes of the first euro sign would fit: none is copied
      {6, "12\xE2\x82\xAC"},
      {11, "12\xE2\x82\xAC\xE2\x82\xAC"},
      {12, "12\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {64, "12\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    char out[80];
    std::memset(out, 'X', sizeof out);
    EXPECT_TRUE(ini.ReadIni("A", "k", out, c.size));
    EXPECT_STREQ(out, c.expect) << "size " << c.size;
    EXPECT_EQ(out[c.size], 'X') << "wrote past the buffer of " << c.size;
  }
}

TEST(Ini, SyntaxDuplicatesAndComments) {
  TempIni file(
      "\xEF\xBB\xBF; leading comment\r\n"
      "key=outside\r\n"
      "[S]\r\n"
      "# hash comment=not a key\r\n"
      "a = first\r\n"
      "A = second\r\n"
      "b = kept ; inline note\r\n"
      "empty =\r\n"
      "  [T]  \r\n"
      "c:colon\r\n");
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen(file.path()));
  EXPECT_EQ(Read(ini, "", "key"), "outside");
  EXPECT_EQ(Read(ini, "S", "a"), "second");  // the last of a repeated key wins
  EXPECT_EQ(Read(ini, "S", "b"), "kept");
  EXPECT_EQ(Read(ini, "S", "empty"), "");
  EXPECT_EQ(Read(ini, "S", "# hash comment", false), "");
  EXPECT_EQ(Read(ini, "T", "c"), "colon");

  // Opening another file replaces what was read.
  ASSERT_TRUE(ini.IniOpen((kData + "/ini_trace.ini").c_str()));
  EXPECT_EQ(Read(ini, "S", "b", false), "");
}

TEST(Ini, OverlongLineIsCutAndTheNextLineStillReads) {
  TempIni file("[S]\nlong=" + std::string(5000, 'x') + "\nnext=1\n");
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen(file.path()));
  char out[8192];
  ASSERT_TRUE(ini.ReadIni("S", "long", out));
  EXPECT_GT(std::strlen(out), 100u);
  EXPECT_LT(std::strlen(out), 5000u);
  EXPECT_EQ(std::string(out), std::string(std::strlen(out), 'x'));
  EXPECT_EQ(Read(ini, "S", "next"), "1");
}

TEST(Ini, UnreadableOrBrokenFiles) {
  CIniFile ini;
  EXPECT_FALSE(ini.IniOpen((kData + "/ini_no_such_file.ini").c_str()));
  EXPECT_FALSE(ini.IniOpen(kData.c_str()));  // a directory
  // A FIFO with no writer is refused at once instead of blocking the reader.
  std::string fifo = ::testing::TempDir() + "zeph_ini_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ini.IniOpen(fifo.c_str()));
  std::remove(fifo.c_str());
  EXPECT_FALSE(ini.IniOpen(nullptr));
  EXPECT_FALSE(ini.IniOpen(""));
  EXPECT_EQ(Read(ini, "BW", "Len", false), "");

  // What comes before the first line that does not parse is kept; nothing after.
  TempIni broken("[S]\nLen=2\nt1=0.5\nthis is no key\nv1=7\n[T\nz=1\n");
  EXPECT_FALSE(ini.IniOpen(broken.path()));
  EXPECT_EQ(Read(ini, "S", "Len"), "2");
  EXPECT_EQ(Read(ini, "S", "t1"), "0.5");
  EXPECT_EQ(Read(ini, "S", "v1", false), "");

  // A failed open after a good one leaves nothing of the good one.
  ASSERT_TRUE(ini.IniOpen((kData + "/ini_trace.ini").c_str()));
  EXPECT_FALSE(ini.IniOpen((kData + "/ini_no_such_file.ini").c_str()));
  EXPECT_EQ(Read(ini, "BW", "Len", false), "");
}

TEST(Ini, ArbitraryBytesNeverCrash) {
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string alphabet =
      "[]=:;#\n\r\t \xEF\xBB\xBF\xE2\x82\xAC"
      "ab";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 40; ++round) {
    std::string content;
    size_t len = 1 + gen() % 3000;
    for (size_t i = 0; i < len; ++i) {
      // Half the rounds are raw bytes (NULs included), half INI punctuation.
      content += round % 2 ? static_cast<char>(byte(gen)) : alphabet[pick(gen)];
    }
    TempIni file(content);
    CIniFile ini;
    ini.IniOpen(file.path());
    char out[4];
    ini.ReadIni("a", "b", out);
    EXPECT_LT(std::strlen(out), sizeof out);
  }
  // A NUL inside a value does not end the line early.
  TempIni nul(std::string("[S]\nk=1\0002\nj=3\n", 14));
  CIniFile ini;
  EXPECT_TRUE(ini.IniOpen(nul.path()));
  EXPECT_EQ(Read(ini, "S", "k"), "1 2");
  EXPECT_EQ(Read(ini, "S", "j"), "3");
}

TEST(Ini, ALineStartingWithNulIsALineOfItsOwn) {
  // With a blank in its place the line would be a key of its own as well.
  const std::string content("[S]\na=1\n\0b=2\n \0c=3\n", 19);
  TempIni file(content);
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen(file.path()));
  EXPECT_EQ(Read(ini, "S", "a"), "1");
  EXPECT_EQ(Read(ini, "S", "b"), "2");
  EXPECT_EQ(Read(ini, "S", "c"), "3");
}

TEST(Ini, OnlyTheFirst8MiBAreReadAndTheCutLineIsDropped) {
  std::string head = "[S]\nfirst=1\n";
  head.append(CIniFile::kMaxFileBytes - head.size() - 4, '\n');
  TempIni exact(head + "k=v\n");  // ends right at the limit: read whole
  CIniFile ini;
  ASSERT_TRUE(ini.IniOpen(exact.path()));
  EXPECT_EQ(Read(ini, "S", "k"), "v");
  TempIni longer(head + "cut=yes\nafter=1\n");  // the limit falls inside "cut=yes"
  ASSERT_TRUE(ini.IniOpen(longer.path()));
  EXPECT_EQ(Read(ini, "S", "first"), "1");
  EXPECT_EQ(Read(ini, "S", "cut", false), "");
  EXPECT_EQ(Read(ini, "S", "after", false), "");
}

// A file far larger than the limit costs no more memory than the limit: a
// child limited to 256 MiB of address space more than it has reads a
// 1 GiB file (sparse, so it costs no disk) and exits normally.
TEST(Ini, AHugeFileIsReadWithinBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space; an address-space limit cannot apply";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizers reserve address space; an address-space limit cannot apply";
#endif
#endif
  const std::string path = ::testing::TempDir() + "zeph_ini_huge_" + std::to_string(getpid());
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[S]\nk=1\n", f);
    std::fclose(f);
    ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(3);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         (rlim_t{256} << 20);
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
    CIniFile ini;
    ini.IniOpen(path.c_str());
    char out[8];
    ini.ReadIni("S", "k", out);
    _exit(std::strcmp(out, "1") == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::remove(path.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the reader died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Replay threads of several awareness objects read their traces at once.
TEST(Ini, ReadersOnSeveralThreads) {
  const std::string path = kData + "/ini_trace.ini";
  std::vector<std::thread> readers;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        CIniFile ini;
        char len[20];
        char v3[64];
        if (ini.IniOpen(path.c_str()) && ini.ReadIni("BW", "Len", len) &&
            ini.ReadIni("BW", "v3", v3) && std::strcmp(len, "3") == 0 &&
            std::strcmp(v3, "95.5") == 0) {
          ++good[t];
        }
        ini.IniClose();
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(good, std::vector<int>(4, 50));
}

}  // namespace
