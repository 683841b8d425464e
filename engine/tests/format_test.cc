// The status board: the formatted text byte for byte, its limits, its posts,
// whole publication to concurrent readers and to another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryState.h"
#include "case_name.h"
#include "child_process.h"
#include "temp_dir.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/window.h"

namespace {

// Started by AnotherProcessReadsTheSharedText with ZEPH_TEST_FORMAT_CHILD
// naming a file: this process writes the shared text it reads there and ends
// before any test runs.
struct ChildMode {
  ChildMode() {
    const char* out = std::getenv("ZEPH_TEST_FORMAT_CHILD");
    if (out == nullptr) return;
    std::ofstream file(out, std::ios::binary);
    file << CZephFormat::GetValue();
    file.close();
    std::_Exit(file.good() ? 0 : 3);
  }
} g_childMode;

// Splits "time: N\t<rest>" and checks N is a plausible age of a board made
// during this test.
void ExpectText(const std::string& text, const std::string& rest) {
  ASSERT_EQ(text.rfind("time: ", 0), 0u) << text;
  size_t tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos) << text;
  int seconds = std::atoi(text.substr(6, tab - 6).c_str());
  EXPECT_GE(seconds, 0);
  EXPECT_LE(seconds, 5);
  EXPECT_EQ(text.substr(tab + 1), rest);
}

bool IsCharacterBoundary(const std::string& text) {
  if (text.empty()) return true;
  // The last character must be complete: find its lead byte.
  size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
  return text.size() - i == need;
}

// The whole text cut at 1023 bytes: a prefix, from the first tab on, of
// what it would have been whole (which starts at that tab), ending on a
// character boundary.
void ExpectCutPrefix(const std::string& text, const std::string& whole) {
  ASSERT_LE(text.size(), 1023u);
  EXPECT_GE(text.size(), 1021u);  // at most a partial 3-byte character is dropped
  EXPECT_TRUE(IsCharacterBoundary(text));
  size_t tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_EQ(whole.compare(0, text.size() - tab, text, tab, std::string::npos), 0) << text;
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CZephFormat::SetHWnd(nullptr);
    g_pFormat = new CZephFormat;
  }
  void TearDown() override {
    delete g_pFormat;
    g_pFormat = nullptr;
    CZephFormat::SetHWnd(nullptr);
  }
};

TEST_F(FormatTest, TextIsEmptyBeforeTheFirstAction) {
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "bandwidth", "80");
  EXPECT_STREQ(CZephFormat::GetValue(), "");
}

TEST_F(FormatTest, TextListsItemsInFirstAddedOrderThenTheAction) {
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "bandwidth", "0.0");
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "cpu", "0.0");
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "Bandwidth", "7");  // case matters
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "bandwidth", "80");  // replaces, keeps its place
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "a-->b");
  ExpectText(CZephFormat::GetValue(), "bandwidth: 80; cpu: 0.0; Bandwidth: 7; \tACTION: a-->b");
}

TEST_F(FormatTest, TextWithoutItemsHasTwoTabsInARow) {
  g_pFormat->Add(CZephFormat::FT_ACTION, "ignored", "scale");
  ExpectText(CZephFormat::GetValue(), "\tACTION: scale");
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "");
  ExpectText(CZephFormat::GetValue(), "\tACTION: ");
}

TEST_F(FormatTest, ValuesChangeTheTextOnlyAtTheNextAction) {
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "cpu", "1");
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "x");
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "cpu", "2");
  g_pFormat->Add(static_cast<CZephFormat::FORMATTYPE>(7), "cpu", "3");
  ExpectText(CZephFormat::GetValue(), "cpu: 1; \tACTION: x");
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "x");
  ExpectText(CZephFormat::GetValue(), "cpu: 2; \tACTION: x");
}

TEST_F(FormatTest, NullTextsReadAsEmpty) {
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "cpu", nullptr);
  g_pFormat->Add(CZephFormat::FT_AWARENESS, nullptr, "1");
  g_pFormat->Add(CZephFormat::FT_ACTION, nullptr, nullptr);
  ExpectText(CZephFormat::GetValue(), "cpu: ; : 1; \tACTION: ");
}

struct CutCase {
  const char* name;
  std::string item;
  std::string value;
  std::string action;
  std::string expectedRest;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FormatCutTest : public FormatTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(FormatCutTest, CutsOnACharacterBoundary) {
  const CutCase& c = GetParam();
  g_pFormat->Add(CZephFormat::FT_AWARENESS, c.item.c_str(), c.value.c_str());
  // The same long name again is the same item, after the cut.
  g_pFormat->Add(CZephFormat::FT_AWARENESS, c.item.c_str(), c.value.c_str());
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", c.action.c_str());
  ExpectText(CZephFormat::GetValue(), c.expectedRest);
}

const std::string k34(34, 'n');
const std::string kEuro = "\xE2\x82\xAC";  // three bytes

INSTANTIATE_TEST_SUITE_P(
    Limits, FormatCutTest,
    ::testing::Values(
        CutCase{"Name35", std::string(35, 'n'), "1", "a", std::string(35, 'n') + ": 1; \tACTION: a"},
        CutCase{"Name36", std::string(36, 'n'), "1", "a", std::string(35, 'n') + ": 1; \tACTION: a"},
        // 34 bytes and a 3-byte character: the character does not fit.
        CutCase{"NameUtf8", k34 + kEuro, "1", "a", k34 + ": 1; \tACTION: a"},
        CutCase{"Value254", "v", std::string(254, 'x'), "a",
                "v: " + std::string(254, 'x') + "; \tACTION: a"},
        CutCase{"Value255", "v", std::string(300, 'x'), "a",
                "v: " + std::string(254, 'x') + "; \tACTION: a"},
        CutCase{"ValueUtf8", "v", std::string(253, 'x') + kEuro, "a",
                "v: " + std::string(253, 'x') + "; \tACTION: a"},
        CutCase{"Action", "v", "1", std::string(252, 'a') + kEuro + "zz",
                "v: 1; \tACTION: " + std::string(252, 'a')}),
    zephtest::CaseName());

TEST_F(FormatTest, WholeTextIsCutAt1023BytesAsAPrefix) {
  std::string expected = "\t";
  for (int i = 0; i < 8; ++i) {
    std::string name = "n" + std::to_string(i);
    // Values end in a 3-byte character, so some cut falls inside one.
    std::string value = std::string(150, static_cast<char>('a' + i)) + kEuro;
    g_pFormat->Add(CZephFormat::FT_AWARENESS, name.c_str(), value.c_str());
    expected += name + ": " + value + "; ";
  }
  expected += "\tACTION: end";
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "end");
  ExpectCutPrefix(CZephFormat::GetValue(), expected);
}

// A cut inside a character leaves a byte or two of room, which a later short
// piece ("; ", a one-letter name) would fit: once cut, nothing follows.
// The pad moves the cut across each byte of a 3-byte character, whatever the
// width of the time.
TEST_F(FormatTest, NothingFollowsACutInsideACharacter) {
  for (int pad = 0; pad < 3; ++pad) {
    SCOPED_TRACE(pad);
    delete g_pFormat;
    g_pFormat = new CZephFormat;
    std::string expected = "\t";
    for (int i = 0; i < 5; ++i) {
      std::string name = "n" + std::to_string(i);
      std::string value = std::string(pad, 'x');
      for (int k = 0; k < 84; ++k) value += kEuro;
      g_pFormat->Add(CZephFormat::FT_AWARENESS, name.c_str(), value.c_str());
      expected += name + ": " + value + "; ";
    }
    g_pFormat->Add(CZephFormat::FT_AWARENESS, "z", "1");
    expected += "z: 1; \tACTION: end";
    g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "end");
    ExpectCutPrefix(CZephFormat::GetValue(), expected);
  }
}

// Counts the board's notifications that reach a window of the test thread.
struct Notifications {
  int count = 0;
  static LRESULT Proc(HWND hWnd, UINT message, WPARAM, LPARAM) {
    auto* self = static_cast<Notifications*>(GetWindowUserData(hWnd));
    if (message == g_nFormatValueHasBeenUpdated) ++self->count;
    return 0;
  }
  static int Pump() {
    int pumped = 0;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&msg);
      ++pumped;
    }
    return pumped;
  }
};

TEST_F(FormatTest, AddingValuesNeverPostsEachActionPostsOnce) {
  ASSERT_EQ(g_nFormatValueHasBeenUpdated, RegisterWindowMessageA("FormatValueHasBeenUpdated"));
  Notifications notifications;
  CWnd window;
  window.m_hWnd = CreateMessageWindow(&Notifications::Proc, &notifications);
  ASSERT_NE(window.m_hWnd, nullptr);
  CZephFormat::SetHWnd(&window);
  Notifications::Pump();

  g_pFormat->Add(CZephFormat::FT_AWARENESS, "cpu", "1");
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "cpu", "2");
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "net", "3");
  Notifications::Pump();
  EXPECT_EQ(notifications.count, 0);

  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "same");
  Notifications::Pump();
  EXPECT_EQ(notifications.count, 1);
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "same");
  Notifications::Pump();
  EXPECT_EQ(notifications.count, 2);

  CZephFormat::SetHWnd(nullptr);
  DestroyWindow(window.m_hWnd);
}

// The message is posted before the shared record is written: a host that
// reads the text as soon as it is told must still get the text it was told
// of, never the one before.
struct ReadingHost {
  static constexpr UINT kQuit = WM_USER + 1;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;  // guarded by mutex
  HWND hWnd = nullptr;

  static LRESULT Proc(HWND hWnd, UINT message, WPARAM, LPARAM) {
    auto* self = static_cast<ReadingHost*>(GetWindowUserData(hWnd));
    if (message == g_nFormatValueHasBeenUpdated) {
      std::string text = CZephFormat::GetValue();
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.push_back(std::move(text));
      self->cv.notify_one();
    }
    if (message == kQuit) PostQuitMessage(0);
    return 0;
  }
};

TEST_F(FormatTest, AHostReadingOnTheMessageGetsTheTextItWasToldOf) {
  constexpr int kActions = 200;
  ReadingHost host;
  std::thread pump([&] {
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      host.hWnd = CreateMessageWindow(&ReadingHost::Proc, &host);
      host.cv.notify_one();
    }
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    DestroyWindow(host.hWnd);
  });
  {
    std::unique_lock<std::mutex> lock(host.mutex);
    ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(10), [&] { return host.hWnd; }));
  }
  ASSERT_NE(host.hWnd, nullptr);
  CWnd window;
  window.m_hWnd = host.hWnd;
  CZephFormat::SetHWnd(&window);
  for (int i = 0; i < kActions; ++i) {
    g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", ("a" + std::to_string(i)).c_str());
    std::unique_lock<std::mutex> lock(host.mutex);
    ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return host.seen.size() == static_cast<size_t>(i) + 1; }));
  }
  CZephFormat::SetHWnd(nullptr);
  PostMessageA(host.hWnd, ReadingHost::kQuit, 0, 0);
  pump.join();
  for (int i = 0; i < kActions; ++i) {
    ExpectText(host.seen[static_cast<size_t>(i)], "\tACTION: a" + std::to_string(i));
  }
}

// Regression: with no window set, every action was posted to the publishing
// thread's own queue (an actuator's), which nobody drains: memory grew
// without bound.
TEST_F(FormatTest, ActionWithoutWindowPostsNothing) {
  CZephFormat::SetHWnd(nullptr);
  Notifications::Pump();
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "a");
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_STREQ(CZephFormat::GetValue() + std::strlen(CZephFormat::GetValue()) - 1, "a");
}

TEST_F(FormatTest, ReadersNeverSeeAHalfBuiltText) {
  // Long texts of different lengths, so a torn copy shows in the action.
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "filler", std::string(254, 'f').c_str());
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "more", std::string(254, 'm').c_str());
  const std::string a(250, 'A');
  const std::string b(120, 'B');
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", b.c_str());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 30000; ++i) {
      g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", (i % 2 ? a : b).c_str());
    }
    done = true;
  });
  int reads = 0, torn = 0;
  while (!done.load() || reads < 100) {
    std::string text = CZephFormat::GetValue();
    ++reads;
    size_t at = text.find("\tACTION: ");
    std::string action = at == std::string::npos ? "?" : text.substr(at + 9);
    if (action != a && action != b) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// A second process maps the area afresh and reads the text this one built.
TEST_F(FormatTest, AnotherProcessReadsTheSharedText) {
  g_pFormat->Add(CZephFormat::FT_AWARENESS, "bandwidth", "80");
  g_pFormat->Add(CZephFormat::FT_ACTION, "ACTION", "scale-->offset");
  std::string mine = CZephFormat::GetValue();

  std::string out = ::testing::TempDir() + "format_child_" + std::to_string(getpid()) + ".txt";
  std::remove(out.c_str());
  // The filter is never reached: the child exits before any test runs.
  zephtest::ChildProcess child({"/proc/self/exe", "--gtest_list_tests"},
                               zephtest::ChildOptions().Env("ZEPH_TEST_FORMAT_CHILD=" + out));
  ASSERT_TRUE(child.Started());
  ASSERT_EQ(child.Wait(10000), 0) << child.Err();

  const std::string theirs = zephtest::ReadFile(out);
  std::remove(out.c_str());
  EXPECT_EQ(theirs, mine);
  ExpectText(theirs, "bandwidth: 80; \tACTION: scale-->offset");
}

}  // namespace
