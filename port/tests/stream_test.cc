#include "zeph/port/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

LRESULT NoProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// How many uMsg messages this thread's queue holds for hWnd; drains it.
int Notices(HWND hWnd, UINT uMsg) {
  MSG msg;
  int n = 0;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) n += msg.hwnd == hWnd && msg.message == uMsg;
  return n;
}

std::string Lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "{\"line\":" + std::to_string(i) + "}\n";
  return text;
}

TEST(OutputStream, WritesEverythingInOrderToAFile) {
  zephtest::TempDir dir;
  const std::string path = dir.Path() + "/out.txt";
  COutputStream stream;
  int error = 0;
  ASSERT_TRUE(stream.Open(path.c_str(), &error)) << error;
  const std::string text = Lines(20000);
  for (size_t at = 0; at < text.size(); at += 1000) stream.Write(text.substr(at, 1000));
  EXPECT_TRUE(stream.Close());
  EXPECT_EQ(stream.Error(), "");
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), text);
  COutputStream missing;
  EXPECT_FALSE(missing.Open((dir.Path() + "/no/such").c_str(), &error));
  EXPECT_EQ(error, ENOENT);
}

// A pipe whose reader never reads, and /dev/full: Write never blocks, the
// stream fails with its reason, and the failure is posted once.
TEST(OutputStream, FailsWithItsReasonAndNeverBlocksTheWriter) {
  const UINT uNotice = WM_USER + 7;
  HWND hWnd = CreateMessageWindow(NoProc);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const struct {
    const char* name;
    const char* error;
  } cases[] = {{"pipe nobody reads", "took nothing for 3 s"},
               {"/dev/full", "No space left on device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    COutputStream stream;
    stream.SetFailureNotice(hWnd, uNotice);
    if (std::string(c.name) == "/dev/full") {
      int error = 0;
      ASSERT_TRUE(stream.Open("/dev/full", &error)) << error;
    } else {
      stream.Attach(fds[1]);
    }
    // Far more than a pipe holds: all of it is queued, none waited for.
    const std::string text = Lines(50000);
    stream.Write(text);
    for (int i = 0; i < 1000 && !stream.Failed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stream.Failed());
    EXPECT_EQ(stream.Error(), c.error);
    stream.Write(text);  // dropped
    EXPECT_FALSE(stream.Close());
    EXPECT_EQ(Notices(hWnd, uNotice), 1);
  }
  close(fds[0]);
  close(fds[1]);
  DestroyWindow(hWnd);
}

}  // namespace
