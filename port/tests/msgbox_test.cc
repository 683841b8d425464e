/*
 * Checks where message boxes go when there is no screen: to stderr by default, or to whichever
 * handler is installed. The handler is shared by the whole process, so each test that replaces it
 * must put the default back before it ends; the recorder does this when it goes out of scope. The
 * tests also cover the caption taken from the application name, boxes shown from several threads,
 * and replacing a handler while it is still running.
 */
#include "zeph/port/msgbox.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zeph/port/msgbox_recorder.h"

namespace {

TEST(MessageBox, DefaultHandlerWritesCaptionAndTextToStderr) {
  testing::internal::CaptureStderr();
  int answer = MessageBoxA(nullptr, "Policy file not found", "Zeph", MB_OK | MB_ICONERROR);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(out, "[Zeph] Policy file not found\n");
}

TEST(MessageBox, NullTextAndCaptionReadAsEmpty) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, nullptr, nullptr, MB_OK), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[] \n");
}

TEST(MessageBox, RecorderRecordsExactlyAndRestoresDefault) {
  // A made-up handle: it is only compared with the recorded owner.
  HWND owner = reinterpret_cast<HWND>(0x1234);
  {
    CMessageBoxRecorder recorder;
    testing::internal::CaptureStderr();
    // The percent sign shows that the text is not used as a format. The answer is IDOK even for
    // MB_YESNO, which offers no OK button.
    EXPECT_EQ(MessageBoxA(owner, "Caf\xC3\xA9 100%", "Cap [x]", MB_YESNO), IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "second", "two", MB_OKCANCEL | MB_ICONWARNING), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // recorded, not printed
    std::vector<RecordedBox> boxes = recorder.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "Cap [x]");
    EXPECT_EQ(boxes[0].text, "Caf\xC3\xA9 100%");
    EXPECT_EQ(boxes[0].type, MB_YESNO);
    EXPECT_EQ(boxes[0].owner, owner);
    EXPECT_EQ(boxes[1].caption, "two");
    EXPECT_EQ(boxes[1].text, "second");
    EXPECT_EQ(boxes[1].type, MB_OKCANCEL | MB_ICONWARNING);
    EXPECT_EQ(boxes[1].owner, nullptr);
    recorder.Clear();
    EXPECT_EQ(recorder.Count(), 0u);
  }
  // The recorder's scope has ended, so this box must reach stderr again.
  testing::internal::CaptureStderr();
  MessageBoxA(nullptr, "back", "default", MB_OK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[default] back\n");
}

TEST(MessageBox, AfxMessageBoxCaptionIsApplicationName) {
  CMessageBoxRecorder recorder;
  AfxMessageBox("default name");
  SetApplicationName("ZephTestApp");
  AfxMessageBox("set name", MB_ICONINFORMATION);
  // Null drops the name set above and brings back the program's own name.
  SetApplicationName(nullptr);
  AfxMessageBox("restored");
  std::vector<RecordedBox> boxes = recorder.Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].caption, program_invocation_short_name);
  // Pins the name of the test executable; renaming the build target means changing it here and
  // below.
  EXPECT_EQ(boxes[0].caption, "port_msgbox_test");
  EXPECT_EQ(boxes[0].type, MB_OK);
  EXPECT_EQ(boxes[1].caption, "ZephTestApp");
  EXPECT_EQ(boxes[1].text, "set name");
  EXPECT_EQ(boxes[1].type, MB_ICONINFORMATION);
  EXPECT_EQ(boxes[2].caption, "port_msgbox_test");
}

TEST(MessageBox, BoxesFromWorkerThreadsAreAllRecorded) {
  CMessageBoxRecorder recorder;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        std::string text = "box " + std::to_string(t) + "." + std::to_string(i);
        MessageBoxA(nullptr, text.c_str(), "worker", MB_OK);
      }
    });
  }
  // Called while the workers may still be adding boxes, so it tests the wait itself; 4 threads of
  // 25 boxes make 100.
  EXPECT_TRUE(recorder.WaitForCount(100, 5000));
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(recorder.Count(), 100u);
  // No box number 101 ever comes, so this wait must run out and give false.
  EXPECT_FALSE(recorder.WaitForCount(101, 50));
}

// A handler must not be torn down while a box still runs it (a recorder
// going away under a worker's box).
std::atomic<bool> g_inHandler{false};
std::atomic<bool> g_release{false};

// Holds its box open until g_release is set. IDCANCEL differs from the IDOK that the other
// handlers give, so the answer proves that this one ran.
int BlockingHandler(HWND, const char*, const char*, UINT, void*) {
  g_inHandler = true;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return IDCANCEL;
}

TEST(MessageBox, ReplacingHandlerWaitsForBoxInProgress) {
  // Both flags are globals and keep their values when the test is repeated in one process.
  g_inHandler = false;
  g_release = false;
  SetMessageBoxHandler(&BlockingHandler, nullptr);
  int answer = 0;
  std::thread shower([&] { answer = MessageBoxA(nullptr, "t", "c", MB_OKCANCEL); });
  while (!g_inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    SetMessageBoxHandler(nullptr, nullptr);
    replaced = true;
  });
  // Gives a replacement that does not wait enough time to return and set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replaced);
  // Must come before the joins: the replacer waits for the box, and the box waits for this flag.
  // The answer is read only after its thread has been joined.
  g_release = true;
  replacer.join();
  shower.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(answer, IDCANCEL);
}

}  // namespace
