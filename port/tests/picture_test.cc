#include "zeph/port/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

LRESULT NoProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

UINT PictureMessage() { return RegisterWindowMessageA(kPictureMessageName); }

// Messages of this thread's queue with the picture message's number.
int DrainPictureMessages(HWND expected) {
  MSG msg;
  int n = 0;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == PictureMessage()) {
      EXPECT_EQ(msg.hwnd, expected);
      EXPECT_EQ(msg.wParam, 0u);
      EXPECT_EQ(msg.lParam, 0);
      ++n;
    }
  }
  return n;
}

// A width x height picture whose every byte is value, rows stride bytes
// apart; the padding holds a different byte, which must never show.
std::vector<unsigned char> Solid(int width, int height, int stride, unsigned char value) {
  std::vector<unsigned char> pixels(static_cast<size_t>(stride) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    std::fill_n(pixels.begin() + y * stride, width * 3, value);
  }
  return pixels;
}

TEST(Picture, PresentedPictureIsTakenPackedAfterOneMessage) {
  HWND hWnd = CreateMessageWindow(NoProc);
  ASSERT_NE(hWnd, nullptr);
  std::vector<unsigned char> pixels = Solid(5, 3, 20, 0x42);
  pixels[0] = 1;           // first pixel of the first row
  pixels[2 * 20 + 14] = 9;  // last byte of the last row
  ASSERT_TRUE(PresentPicture(hWnd, pixels.data(), 5, 3, 20));
  EXPECT_EQ(DrainPictureMessages(hWnd), 1);

  CPicture picture;
  ASSERT_TRUE(TakePicture(hWnd, &picture));
  EXPECT_EQ(picture.m_width, 5);
  EXPECT_EQ(picture.m_height, 3);
  EXPECT_EQ(picture.m_stride, 15);
  EXPECT_EQ(picture.m_sequence, 1u);
  ASSERT_EQ(picture.m_pixels.size(), 45u);
  EXPECT_EQ(picture.m_pixels[0], 1);
  EXPECT_EQ(picture.m_pixels[44], 9);
  for (size_t i = 1; i < 44; ++i) ASSERT_EQ(picture.m_pixels[i], 0x42) << i;
  // Taken: nothing waits until the next present, which posts again.
  EXPECT_FALSE(TakePicture(hWnd, &picture));
  ASSERT_TRUE(PresentPicture(hWnd, pixels.data(), 5, 3, 20));
  EXPECT_EQ(DrainPictureMessages(hWnd), 1);
  DestroyWindow(hWnd);
}

// The reader thread owns the window and is slow: it looks only after the
// presenter has presented many pictures. It finds one message and the last
// picture, and the store held one picture's memory throughout.
TEST(Picture, NewestWinsUnderASlowReader) {
  constexpr int kPictures = 300;
  std::promise<HWND> made;
  std::promise<void> presented;
  std::shared_future<void> done = presented.get_future().share();
  const size_t before = GetHeldPictureBytes();
  std::atomic<size_t> mostHeld{0};
  std::thread reader([&] {
    HWND hWnd = CreateMessageWindow(NoProc);
    made.set_value(hWnd);
    done.wait();
    EXPECT_EQ(DrainPictureMessages(hWnd), 1);
    CPicture picture;
    ASSERT_TRUE(TakePicture(hWnd, &picture));
    EXPECT_EQ(picture.m_sequence, static_cast<uint64_t>(kPictures));
    EXPECT_EQ(picture.m_pixels[0], static_cast<unsigned char>(kPictures % 256));
    DestroyWindow(hWnd);
  });
  HWND hWnd = made.get_future().get();
  for (int i = 1; i <= kPictures; ++i) {
    std::vector<unsigned char> pixels = Solid(64, 48, 64 * 3, static_cast<unsigned char>(i % 256));
    ASSERT_TRUE(PresentPicture(hWnd, pixels.data(), 64, 48, 64 * 3));
    mostHeld = std::max<size_t>(mostHeld, GetHeldPictureBytes() - before);
  }
  presented.set_value();
  reader.join();
  EXPECT_LE(mostHeld.load(), 64u * 48u * 3u * 2u);  // one picture, whatever the allocator rounds
  EXPECT_EQ(GetHeldPictureBytes(), before);
}

// A picture presented from a writer's memory is the writer's bytes, not a
// copy, and stays as it was while a host holds it: the writer's next
// Prepare gives other memory, and the first block again once the host has
// let go of it. The picture outlives its writer.
TEST(Picture, SharedPresentIsNeverWrittenWhileHeld) {
  HWND hWnd = CreateMessageWindow(NoProc);
  auto memory = std::make_unique<CPictureMemory>();
  constexpr size_t kHeader = 8, kBytes = 4 * 2 * 3;
  unsigned char* first = memory->Prepare(kHeader + kBytes);
  ASSERT_NE(first, nullptr);
  std::fill_n(first, kHeader + kBytes, 1);
  ASSERT_TRUE(PresentPicture(hWnd, *memory, kHeader, 4, 2));
  EXPECT_EQ(DrainPictureMessages(hWnd), 1);
  CPicture picture;
  ASSERT_TRUE(TakePicture(hWnd, &picture));
  EXPECT_EQ(picture.m_pixels.data(), first + kHeader);
  EXPECT_EQ(picture.m_stride, 12);
  ASSERT_EQ(picture.m_pixels.size(), kBytes);

  unsigned char* second = memory->Prepare(kHeader + kBytes);
  ASSERT_NE(second, first);
  std::fill_n(second, kHeader + kBytes, 2);
  for (unsigned char b : picture.m_pixels) ASSERT_EQ(b, 1);
  ASSERT_TRUE(PresentPicture(hWnd, *memory, kHeader, 4, 2));
  ASSERT_TRUE(TakePicture(hWnd, &picture));  // lets go of the first
  EXPECT_EQ(picture.m_sequence, 2u);
  EXPECT_EQ(memory->Prepare(kHeader + kBytes), first);

  // Outside the last Prepare: refused, nothing waits.
  EXPECT_FALSE(PresentPicture(hWnd, *memory, kHeader + 1, 4, 2));
  EXPECT_FALSE(PresentPicture(hWnd, *memory, 0, 4, 3));
  EXPECT_FALSE(TakePicture(hWnd, &picture));
  memory.reset();
  for (unsigned char b : picture.m_pixels) ASSERT_EQ(b, 2);
  DrainPictureMessages(hWnd);
  DestroyWindow(hWnd);
}

// Copying presents into a window whose host takes into the same object
// each time settle on two blocks: one the host holds, one to write.
TEST(Picture, CopyingPresentsSettleWhileAHostTakes) {
  HWND hWnd = CreateMessageWindow(NoProc);
  const size_t before = GetHeldPictureBytes();
  std::vector<unsigned char> pixels = Solid(16, 16, 48, 5);
  CPicture picture;
  std::vector<const unsigned char*> seen;
  for (int i = 0; i < 6; ++i) {
    pixels[0] = static_cast<unsigned char>(i);
    ASSERT_TRUE(PresentPicture(hWnd, pixels.data(), 16, 16, 48));
    ASSERT_TRUE(TakePicture(hWnd, &picture));
    EXPECT_EQ(picture.m_pixels[0], i);
    if (std::find(seen.begin(), seen.end(), picture.m_pixels.data()) == seen.end())
      seen.push_back(picture.m_pixels.data());
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_LE(GetHeldPictureBytes() - before, 2u * 16 * 16 * 3 * 2);
  DrainPictureMessages(hWnd);
  DestroyWindow(hWnd);
  EXPECT_EQ(GetHeldPictureBytes(), before);
}

TEST(Picture, RefusedPicturesKeepNothingAndPostNothing) {
  HWND hWnd = CreateMessageWindow(NoProc);
  HWND gone = CreateMessageWindow(NoProc);
  DestroyWindow(gone);
  std::vector<unsigned char> pixels(3 * 16 * 16, 7);
  const struct {
    const char* what;
    HWND window;
    const void* data;
    int width, height, stride;
  } cases[] = {
      {"null window", nullptr, pixels.data(), 16, 16, 48},
      {"destroyed window", gone, pixels.data(), 16, 16, 48},
      {"null pixels", hWnd, nullptr, 16, 16, 48},
      {"zero width", hWnd, pixels.data(), 0, 16, 48},
      {"negative height", hWnd, pixels.data(), 16, -1, 48},
      {"side too large", hWnd, pixels.data(), kMaxPictureSide + 1, 1, 3 * (kMaxPictureSide + 1)},
      {"stride below a row", hWnd, pixels.data(), 16, 16, 47},
      {"too many bytes", hWnd, pixels.data(), kMaxPictureSide, kMaxPictureSide,
       3 * kMaxPictureSide},
  };
  const size_t before = GetHeldPictureBytes();
  for (const auto& c : cases) {
    EXPECT_FALSE(PresentPicture(c.window, c.data, c.width, c.height, c.stride)) << c.what;
  }
  EXPECT_EQ(GetHeldPictureBytes(), before);
  EXPECT_EQ(DrainPictureMessages(hWnd), 0);
  CPicture picture;
  EXPECT_FALSE(TakePicture(hWnd, &picture));
  EXPECT_FALSE(TakePicture(hWnd, nullptr));
  DestroyWindow(hWnd);
}

TEST(Picture, DestroyedWindowOrEndedOwnerFreesAWaitingPicture) {
  std::vector<unsigned char> pixels(3 * 100 * 100, 1);
  const size_t before = GetHeldPictureBytes();
  HWND hWnd = CreateMessageWindow(NoProc);
  ASSERT_TRUE(PresentPicture(hWnd, pixels.data(), 100, 100, 300));
  EXPECT_GE(GetHeldPictureBytes(), before + pixels.size());
  DestroyWindow(hWnd);
  EXPECT_EQ(GetHeldPictureBytes(), before);
  EXPECT_FALSE(PresentPicture(hWnd, pixels.data(), 100, 100, 300));
  DrainPictureMessages(hWnd);

  std::thread owner([&] {
    HWND own = CreateMessageWindow(NoProc);
    ASSERT_TRUE(PresentPicture(own, pixels.data(), 100, 100, 300));
  });
  owner.join();
  EXPECT_EQ(GetHeldPictureBytes(), before);
}

TEST(Picture, PresentersOnManyThreadsAgainstATakerStayConsistent) {
  HWND hWnd = CreateMessageWindow(NoProc);
  std::atomic<int> running{3};
  std::vector<std::thread> presenters;
  for (int t = 0; t < 3; ++t) {
    presenters.emplace_back([&, t] {
      const int side = 8 + 8 * t;  // each thread its own size and value
      std::vector<unsigned char> pixels(static_cast<size_t>(side) * side * 3,
                                        static_cast<unsigned char>(t + 1));
      for (int i = 0; i < 2000; ++i) PresentPicture(hWnd, pixels.data(), side, side, side * 3);
      --running;
    });
  }
  CPicture picture;
  int taken = 0;
  // Takes while the presenters run, and once after they have ended.
  for (bool last = false; !last;) {
    last = running.load() == 0;
    if (!TakePicture(hWnd, &picture)) continue;
    ++taken;
    // One presenter's picture whole: its size, its value in every byte.
    const int t = picture.m_width / 8 - 1;
    bool whole = t >= 0 && t <= 2 && picture.m_height == picture.m_width &&
                 picture.m_pixels.size() == static_cast<size_t>(picture.m_width) * picture.m_width * 3;
    for (unsigned char b : picture.m_pixels) whole = whole && b == t + 1;
    EXPECT_TRUE(whole) << picture.m_width << "x" << picture.m_height;
    if (!whole) break;
  }
  for (std::thread& th : presenters) th.join();
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  DestroyWindow(hWnd);
  EXPECT_GT(taken, 0);
}

}  // namespace
