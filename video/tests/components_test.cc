// The capture, coder and display components with the real libraries, driven
// as the engine drives them (SetConfParam, SetAppParam, SetInput, Start,
// GetOutput), and a headless host reading what they present.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestPattern.h"
#include "video_support.h"

namespace {

using zephtest::CodedHeader;
using zephtest::DrainPictureMessages;
using zephtest::Loaded;
using zephtest::RawHeader;

// A picture with smooth areas and edges, as a camera would give.
std::vector<uint8_t> Scene(int width, int height, uint64_t number) {
  return zephtest::MakeRawFrame(width, height, number, [](int x, int y, int c) {
    const int v = c == 0 ? x : (c == 1 ? y * 2 : (x + y) / 2);
    return ((x / 40 + y / 40) % 2 == 0) ? v % 256 : 255 - v % 256;
  });
}

struct Window {
  HWND hWnd = CreateMessageWindow(zephtest::NoProc);
  ~Window() { DestroyWindow(hWnd); }
};

TEST(Grab, TestPatternMovesFrameByFrameAndSaysSoOnce) {
  Loaded grab("libgrab.so");
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> first = grab.Run();
  const std::vector<uint8_t> second = grab.Run();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "grab: no capture device given; showing the test pattern\n");

  const VIDEOFRAMEHEADER h1 = RawHeader(first), h2 = RawHeader(second);
  EXPECT_EQ(h1.magic, kVideoFrameMagic);
  EXPECT_EQ(h1.width, 320u);
  EXPECT_EQ(h1.height, 240u);
  EXPECT_EQ(h1.stride, 960u);
  EXPECT_EQ(first.size(), sizeof h1 + 960u * 240u);
  EXPECT_EQ(h1.frameNumber, 1u);
  EXPECT_EQ(h2.frameNumber, 2u);
  EXPECT_GT(h1.captureTimeMs, 1600000000000u);  // a UTC time, after 2020
  EXPECT_GE(h2.captureTimeMs, h1.captureTimeMs);
  size_t changed = 0;  // pixels
  for (size_t i = sizeof h1; i < first.size(); i += 3) {
    changed += std::memcmp(&first[i], &second[i], 3) != 0;
  }
  EXPECT_GT(changed, 320u * 240u / 3) << changed << " pixels changed";
  EXPECT_EQ(grab.Counter("framesDrawn"), 2u);
}

// Drawn twice, over memory filled with 0x00 and with 0xff: every pixel of a
// row comes out the same both times (none is left as it was), and the bytes
// between a row's end and the next row stay untouched.
TEST(TestPattern, DrawsEveryPixelAndNothingPastARow) {
  const struct {
    int width, height;
  } sizes[] = {{320, 240}, {33, 17}, {7, 5}, {1, 1}, {2, 100}};
  constexpr int kPad = 5;
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const int stride = size.width * 3 + kPad;
    std::vector<uint8_t> low(static_cast<size_t>(stride) * size.height, 0x00);
    std::vector<uint8_t> high(low.size(), 0xff);
    std::vector<uint8_t> scratch;
    for (std::vector<uint8_t>* picture : {&low, &high}) {
      zeph::video::DrawTestPattern(picture->data(), size.width, size.height, stride, 41, "host-1",
                                   1700000000123u, &scratch);
    }
    for (int y = 0; y < size.height; ++y) {
      const size_t row = static_cast<size_t>(y) * stride;
      const size_t drawn = static_cast<size_t>(size.width) * 3;
      ASSERT_EQ(0, std::memcmp(&low[row], &high[row], drawn)) << "row " << y;
      for (size_t i = drawn; i < static_cast<size_t>(stride); ++i) {
        ASSERT_EQ(low[row + i], 0x00) << "row " << y << " byte " << i;
        ASSERT_EQ(high[row + i], 0xff) << "row " << y << " byte " << i;
      }
    }
  }
}

TEST(Grab, DeviceThatCannotDeliverFallsBackToThePattern) {
  const struct {
    const char* device;
    const char* said;
  } cases[] = {
      {"/nonexistent/video9", "grab: cannot open /nonexistent/video9"},
      {"/dev/null", "grab: /dev/null is not a V4L2 capture device"},
  };
  for (const auto& c : cases) {
    Loaded grab("libgrab.so");
    ASSERT_TRUE(grab.Conf("device", c.device));
    ASSERT_TRUE(grab.Conf("width", "64"));
    ASSERT_TRUE(grab.Conf("height", "48"));
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> frame = grab.Run();
    grab.Run();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(RawHeader(frame).width, 64u);
    EXPECT_EQ(RawHeader(frame).height, 48u);
  }
}

TEST(Grab, PresentsScaledIntoItsWindowForAHeadlessHost) {
  Window window;
  Loaded grab("libgrab.so");
  int32_t width = 160, height = 100;
  ASSERT_TRUE(grab.App("MainWindowParam", &window.hWnd));
  ASSERT_TRUE(grab.App("DisplayWidth", &width));
  ASSERT_TRUE(grab.App("DisplayHeight", &height));
  bool flag = false;
  EXPECT_TRUE(grab.App("AutoCapture", &flag));
  EXPECT_TRUE(grab.App("SaveInfoHeader", &flag));
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> frame = grab.Run();
  grab.Run();  // a second picture before the host paints: still one message
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(DrainPictureMessages(window.hWnd), 1);
  CPicture picture;
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  EXPECT_EQ(picture.m_width, 160);
  EXPECT_EQ(picture.m_height, 100);
  EXPECT_EQ(picture.m_sequence, 2u);
  EXPECT_EQ(RawHeader(frame).width, 320u);  // the output keeps the capture size
  EXPECT_EQ(grab.Counter("framesPresented"), 2u);
}

TEST(Grab, WithoutAWindowPresentsNothingAndPassesTheFrameOn) {
  Loaded grab("libgrab.so");
  const size_t held = GetHeldPictureBytes();
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> frame = grab.Run();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(RawHeader(frame).width, 320u);
  EXPECT_EQ(grab.Counter("framesPresented"), 0u);
  EXPECT_EQ(GetHeldPictureBytes(), held);
}

// Every bad value is refused and leaves the component as it was: the next
// run's output (or window) shows the old setting.
TEST(Parameters, BadValuesAreRefusedAndChangeNothing) {
  Window window;
  HWND gone = CreateMessageWindow(zephtest::NoProc);
  DestroyWindow(gone);
  Loaded grab("libgrab.so");
  ASSERT_TRUE(grab.App("MainWindowParam", &window.hWnd));
  int32_t negative = -1, huge = 9000;
  unsigned char notABool = 2;
  for (const char* v : {"7", "4097", "abc", "", "32x", "-320"}) {
    EXPECT_FALSE(grab.Conf("width", v)) << v;
    EXPECT_FALSE(grab.Conf("height", v)) << v;
  }
  EXPECT_FALSE(grab.Conf("colour", "red"));
  EXPECT_FALSE(grab.App("MainWindowParam", &gone));
  EXPECT_FALSE(grab.App("MainWindowParam", nullptr));
  EXPECT_FALSE(grab.App("DisplayWidth", &negative));
  EXPECT_FALSE(grab.App("DisplayHeight", &huge));
  EXPECT_FALSE(grab.App("DisplayWidth", nullptr));
  EXPECT_FALSE(grab.App("AutoCapture", &notABool));
  EXPECT_FALSE(grab.App("SaveInfoHeader", nullptr));
  EXPECT_FALSE(grab.App("Unknown", &notABool));
  testing::internal::CaptureStderr();
  const VIDEOFRAMEHEADER h = RawHeader(grab.Run());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.width, 320u);
  EXPECT_EQ(h.height, 240u);
  CPicture picture;
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  EXPECT_EQ(picture.m_width, 320);  // no display size was taken
  DrainPictureMessages(window.hWnd);

  Loaded coder("libjpegcoder.so");
  const std::vector<uint8_t> frame = Scene(64, 48, 1);
  const size_t before = coder.Run(frame).size();
  for (const char* v : {"0", "101", "high", ""}) EXPECT_FALSE(coder.Conf("quality", v)) << v;
  for (const char* v : {"0", "3", "8", "x"}) EXPECT_FALSE(coder.Conf("scale", v)) << v;
  const std::vector<uint8_t> after = coder.Run(frame);
  EXPECT_EQ(after.size(), before);
  EXPECT_EQ(CodedHeader(after).width, 64u);

  Loaded display("libdisplay.so");
  EXPECT_FALSE(display.App("MainWindowParam", &gone));
  EXPECT_FALSE(display.App("DisplayWidth", &negative));
  EXPECT_FALSE(display.Conf("quality", "50"));
}

TEST(Coder, CodesTheFrameWithItsNumberTimeAndScale) {
  Loaded coder("libjpegcoder.so");
  const std::vector<uint8_t> frame = Scene(320, 240, 77);
  const struct {
    const char* quality;
    const char* scale;
    uint32_t width, height;
  } cases[] = {{"85", "1", 320, 240}, {"30", "2", 160, 120}, {"75", "4", 80, 60}};
  size_t previous = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(coder.Conf("quality", c.quality));
    ASSERT_TRUE(coder.Conf("scale", c.scale));
    const std::vector<uint8_t> coded = coder.Run(frame);
    const CODEDFRAMEHEADER h = CodedHeader(coded);
    EXPECT_EQ(h.magic, kCodedFrameMagic);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.frameNumber, 77u);
    EXPECT_EQ(h.captureTimeMs, 1234567u);
    EXPECT_EQ(coded.size(), sizeof h + h.jpegSize);
    EXPECT_EQ(coded[sizeof h], 0xFF);  // a JPEG's start-of-image marker
    EXPECT_EQ(coded[sizeof h + 1], 0xD8);
    if (previous != 0) {
      EXPECT_LT(coded.size(), previous);
    }
    previous = coded.size();
  }
}

TEST(Coder, InputThatIsNotAFrameGivesNothing) {
  Loaded coder("libjpegcoder.so");
  std::vector<uint8_t> frame = Scene(32, 32, 1);
  std::vector<uint8_t> truncated(frame.begin(), frame.end() - 1);
  std::vector<uint8_t> lying = frame;
  VIDEOFRAMEHEADER h = RawHeader(frame);
  h.height = 100000;
  std::memcpy(lying.data(), &h, sizeof h);
  std::vector<uint8_t> badStride = frame;
  h = RawHeader(frame);
  h.stride = 95;  // below 32 * 3
  std::memcpy(badStride.data(), &h, sizeof h);
  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  for (const auto* input : {&truncated, &lying, &badStride, &text}) {
    EXPECT_TRUE(coder.Run(*input).empty());
  }
  EXPECT_TRUE(coder.Run().empty());
  EXPECT_EQ(coder.Counter("badInputs"), 4u);
  EXPECT_EQ(CodedHeader(coder.Run(frame)).width, 32u);  // still codes good frames
}

TEST(Display, DecodesPresentsAndOutputsTheFrame) {
  Window window;
  Loaded coder("libjpegcoder.so");
  Loaded display("libdisplay.so");
  ASSERT_TRUE(coder.Conf("quality", "85"));
  int32_t width = 200, height = 150;
  ASSERT_TRUE(display.App("MainWindowParam", &window.hWnd));
  ASSERT_TRUE(display.App("DisplayWidth", &width));
  ASSERT_TRUE(display.App("DisplayHeight", &height));
  const std::vector<uint8_t> frame = Scene(320, 240, 5);
  const std::vector<uint8_t> decoded = display.Run(coder.Run(frame));
  const VIDEOFRAMEHEADER h = RawHeader(decoded);
  EXPECT_EQ(h.width, 320u);
  EXPECT_EQ(h.height, 240u);
  EXPECT_EQ(h.frameNumber, 5u);
  EXPECT_GE(zephtest::Psnr(frame, decoded), 30.0);
  EXPECT_EQ(DrainPictureMessages(window.hWnd), 1);
  CPicture picture;
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  EXPECT_EQ(picture.m_width, 200);
  EXPECT_EQ(picture.m_height, 150);

  // A bare JPEG decodes too, with frame number 0.
  const std::vector<uint8_t> bare = display.Run(zephtest::BareJpeg(frame, 90));
  EXPECT_EQ(RawHeader(bare).width, 320u);
  EXPECT_EQ(RawHeader(bare).frameNumber, 0u);
  // No input: no output, nothing presented.
  DrainPictureMessages(window.hWnd);
  EXPECT_TRUE(display.Run().empty());
  EXPECT_EQ(DrainPictureMessages(window.hWnd), 0);
  EXPECT_EQ(display.Counter("framesDecoded"), 2u);
}

TEST(Display, CorruptPictureIsDroppedAndTheLastGoodOneStays) {
  Window window;
  Loaded coder("libjpegcoder.so");
  Loaded display("libdisplay.so");
  ASSERT_TRUE(display.App("MainWindowParam", &window.hWnd));
  const std::vector<uint8_t> good = coder.Run(Scene(64, 48, 1));
  ASSERT_FALSE(display.Run(good).empty());
  CPicture picture;
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  DrainPictureMessages(window.hWnd);

  std::vector<uint8_t> truncated(good.begin(), good.end() - good.size() / 3);
  CODEDFRAMEHEADER h = CodedHeader(good);
  h.jpegSize = static_cast<uint32_t>(truncated.size() - sizeof h);
  std::memcpy(truncated.data(), &h, sizeof h);
  std::vector<uint8_t> scrambled = good;
  for (size_t i = sizeof h + 200; i < scrambled.size() - 2; i += 7) scrambled[i] ^= 0x5A;
  std::vector<uint8_t> wrongSize = good;  // the header's size is not the picture's
  h = CodedHeader(good);
  h.width = 65;
  std::memcpy(wrongSize.data(), &h, sizeof h);
  // A JPEG whose header claims 65000 x 65000 pixels.
  std::vector<uint8_t> huge = zephtest::BareJpeg(Scene(16, 16, 1), 50);
  for (size_t i = 2; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xFD, huge[i + 6] = 0xE8, huge[i + 7] = 0xFD, huge[i + 8] = 0xE8;
      break;
    }
  }
  const std::vector<uint8_t> noise(5000, 0xFF);
  const std::vector<const std::vector<uint8_t>*> corrupt = {&truncated, &scrambled, &wrongSize,
                                                           &huge, &noise};
  for (const auto* input : corrupt) EXPECT_TRUE(display.Run(*input).empty());
  EXPECT_EQ(display.Counter("corruptFrames"), corrupt.size());
  EXPECT_EQ(DrainPictureMessages(window.hWnd), 0);
  EXPECT_FALSE(TakePicture(window.hWnd, &picture));

  // The last good picture is what a new display size shows.
  int32_t width = 32;
  ASSERT_TRUE(display.App("DisplayWidth", &width));
  display.Run();
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  EXPECT_EQ(picture.m_width, 32);
  EXPECT_EQ(picture.m_height, 48);
  DrainPictureMessages(window.hWnd);
}

// JPEG with libturbojpeg's options: TJSAMP_* sampling, TJFLAG_* flags.
std::vector<uint8_t> Jpeg(const std::vector<uint8_t>& raw, int sampling, int flags) {
  const VIDEOFRAMEHEADER h = RawHeader(raw);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, raw.data() + sizeof h, static_cast<int>(h.width), static_cast<int>(h.stride),
              static_cast<int>(h.height), TJPF_RGB, &jpeg, &size, sampling, 75, flags);
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// The offset of the first marker m (0xFF m) after the start of the picture.
size_t MarkerAt(const std::vector<uint8_t>& jpeg, uint8_t m) {
  for (size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == m) return i;
  ADD_FAILURE() << "no marker " << std::hex << int{m};
  return 0;
}

// Made with libjpeg (arith_code, a scan script of 500 scans: DC, then every
// AC coefficient of each component alone, each with one or two refinement
// passes) from a flat grey 4096 x 2304 picture: 9,185 bytes that cost a
// decoder over a second.
std::vector<uint8_t> HostileJpeg() {
  std::ifstream in(ZEPH_VIDEO_TEST_DATA "/progressive-arithmetic-500-scans.jpg", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The coder makes baseline Huffman JPEGs, 4:2:0 or 4:4:4, within the frame
// limit; DISPLAY refuses anything else from its markers, counts the reason,
// and neither decodes nor presents it.
TEST(Display, RefusesWhatTheCoderNeverMakesFromItsMarkers) {
  const std::vector<uint8_t> scene = Scene(64, 48, 1);
  const std::vector<uint8_t> baseline = Jpeg(scene, TJSAMP_420, 0);
  auto withMarker = [&](uint8_t to) {
    std::vector<uint8_t> j = baseline;
    j[MarkerAt(j, 0xC0) + 1] = to;
    return j;
  };
  auto withSize = [&](unsigned width, unsigned height) {
    std::vector<uint8_t> j = baseline;
    const size_t sof = MarkerAt(j, 0xC0);
    j[sof + 5] = static_cast<uint8_t>(height >> 8), j[sof + 6] = static_cast<uint8_t>(height);
    j[sof + 7] = static_cast<uint8_t>(width >> 8), j[sof + 8] = static_cast<uint8_t>(width);
    return j;
  };
  // The scan once more before the end: a second scan.
  std::vector<uint8_t> twoScans(baseline.begin(), baseline.end() - 2);
  twoScans.insert(twoScans.end(), baseline.begin() + static_cast<ptrdiff_t>(MarkerAt(baseline, 0xDA)),
                  baseline.end());
  const std::vector<uint8_t> hostile = HostileJpeg();
  ASSERT_EQ(hostile.size(), 9185u);
  const struct {
    const char* name;
    std::vector<uint8_t> jpeg;
    const char* counter;
  } cases[] = {
      {"progressive, arithmetic, 500 scans", hostile, "refusedCoding"},
      {"progressive", Jpeg(scene, TJSAMP_420, TJFLAG_PROGRESSIVE), "refusedCoding"},
      {"extended sequential", withMarker(0xC1), "refusedCoding"},
      {"lossless", withMarker(0xC3), "refusedCoding"},
      {"arithmetic sequential", withMarker(0xC9), "refusedCoding"},
      {"greyscale", Jpeg(scene, TJSAMP_GRAY, 0), "refusedSampling"},
      {"4:2:2", Jpeg(scene, TJSAMP_422, 0), "refusedSampling"},
      {"4:4:0", Jpeg(scene, TJSAMP_440, 0), "refusedSampling"},
      {"4096 x 4096", withSize(4096, 4096), "refusedSize"},
      {"4097 wide", withSize(4097, 16), "refusedSize"},
      {"height from a later marker", withSize(64, 0), "refusedSize"},
      {"two scans", twoScans, "refusedScans"},
      {"no end", std::vector<uint8_t>(baseline.begin(), baseline.end() - 2), "refusedHeader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    Loaded display("libdisplay.so");
    ASSERT_TRUE(display.App("MainWindowParam", &window.hWnd));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(display.Run(c.jpeg).empty());
    // Let a decode that was started anyway end before the counters are read.
    display.Run();
    EXPECT_EQ(display.Counter(c.counter), 1u);
    EXPECT_EQ(display.Counter("corruptFrames"), 1u);
    EXPECT_EQ(display.Counter("framesDecoded"), 0u);
    EXPECT_EQ(DrainPictureMessages(window.hWnd), 0);
    // Refused before any decoding, so the host's thread is back within one
    // frame interval of the video demo (the hostile picture took over a
    // second to decode there).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  // The coder's own two kinds are taken.
  for (int sampling : {TJSAMP_420, TJSAMP_444}) {
    Loaded display("libdisplay.so");
    EXPECT_EQ(RawHeader(display.Run(Jpeg(scene, sampling, 0))).width, 64u) << sampling;
  }
}

// A noisy picture, slow to decode.
std::vector<uint8_t> Noise(int width, int height, uint64_t number) {
  std::mt19937 random(static_cast<unsigned>(number));
  return zephtest::MakeRawFrame(width, height, number,
                                [&](int, int, int) { return static_cast<int>(random() & 0xFF); });
}

// With no wait, a run hands its picture to the decode thread and returns at
// once; pictures handed over while it is busy wait in one slot, the newest
// replacing the older; each decoded picture is presented from the decode
// thread and output by a later run.
TEST(Display, DecodesOffTheHostsThreadAndTheNewestPictureWins) {
  Window window;
  Loaded coder("libjpegcoder.so");
  Loaded display("libdisplay.so");
  ASSERT_TRUE(coder.Conf("quality", "100"));
  ASSERT_TRUE(display.Conf("decodeWait", "0"));
  ASSERT_TRUE(display.App("MainWindowParam", &window.hWnd));
  const std::vector<uint8_t> slow = coder.Run(Noise(2048, 1152, 1));
  const std::vector<uint8_t> second = coder.Run(Scene(64, 48, 2));
  const std::vector<uint8_t> third = coder.Run(Scene(32, 24, 3));
  // Tens of ms of decoding: not done when the run returns.
  EXPECT_TRUE(display.Run(slow).empty());
  // Each run outputs the newest picture decoded since the last one, if any.
  std::vector<uint64_t> output;
  auto run = [&](const std::vector<uint8_t>& input) {
    const std::vector<uint8_t> frame = display.Run(input);
    if (!frame.empty()) output.push_back(RawHeader(frame).frameNumber);
  };
  run(second);
  run(third);
  for (int i = 0; i < 500 && (output.empty() || output.back() != 3); ++i) {
    run({});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), 3u);
  EXPECT_GE(display.Counter("framesSkipped"), 1u);
  EXPECT_EQ(display.Counter("framesDecoded") + display.Counter("framesSkipped"), 3u);
  CPicture picture;
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  EXPECT_EQ(picture.m_width, 32);
  EXPECT_EQ(picture.m_sequence, display.Counter("framesPresented"));
  DrainPictureMessages(window.hWnd);
  for (const char* v : {"-1", "1001", "soon"}) EXPECT_FALSE(display.Conf("decodeWait", v)) << v;
}

// Once the decodes before show a picture decodes well within the run's
// wait, the run decodes it itself: each run then outputs and presents its
// own picture. With no wait the decode thread always has it.
TEST(Display, DecodesInTheRunOncePicturesShowItIsQuick) {
  Window window;
  Loaded coder("libjpegcoder.so");
  Loaded display("libdisplay.so");
  ASSERT_TRUE(display.App("MainWindowParam", &window.hWnd));
  for (uint64_t n = 1; n <= 10; ++n) {
    const std::vector<uint8_t> frame = display.Run(coder.Run(Scene(64, 48, n)));
    ASSERT_FALSE(frame.empty()) << n;
    EXPECT_EQ(RawHeader(frame).frameNumber, n);
  }
  EXPECT_EQ(display.Counter("framesDecoded"), 10u);
  EXPECT_EQ(display.Counter("framesPresented"), 10u);
  // The first has nothing before it to go by; a decode slowed by a loaded
  // machine may send one or two more to the thread.
  EXPECT_GE(display.Counter("framesDecodedInRun"), 5u);
  EXPECT_LE(display.Counter("framesDecodedInRun"), 9u);
  CPicture picture;
  ASSERT_TRUE(TakePicture(window.hWnd, &picture));
  EXPECT_EQ(picture.m_sequence, 10u);
  DrainPictureMessages(window.hWnd);

  Loaded handing("libdisplay.so");
  ASSERT_TRUE(handing.Conf("decodeWait", "0"));
  for (uint64_t n = 1; n <= 5; ++n) handing.Run(coder.Run(Scene(64, 48, n)));
  for (int i = 0;
       i < 500 && handing.Counter("framesDecoded") + handing.Counter("framesSkipped") < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(handing.Counter("framesDecoded") + handing.Counter("framesSkipped"), 5u);
  EXPECT_EQ(handing.Counter("framesDecodedInRun"), 0u);
}

// GRAB, the coder and DISPLAY share one frame limit, 4096 x 2304 pixels in
// all: a larger setting is refused when it is made, with a line that says
// so, and a frame at the limit goes through the whole chain.
TEST(Chain, OneFrameLimitRefusedWhereItIsSet) {
  const struct {
    const char* width;
    const char* height;
    bool taken;
  } cases[] = {
      {"4096", "2304", true}, {"2304", "4096", true}, {"4096", "4096", false}, {"3000", "3200", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.width) + "x" + c.height);
    Loaded grab("libgrab.so");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(grab.Conf("width", c.width));
    EXPECT_EQ(grab.Conf("height", c.height), c.taken);
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.taken) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(std::string("grab: ") + c.width + " x " + c.height +
                          " is over the largest frame (9437184 pixels, 4096 a side); height "
                          "stays 240"),
                std::string::npos)
          << said;
    }
  }
  Loaded grab("libgrab.so");
  Loaded coder("libjpegcoder.so");
  Loaded display("libdisplay.so");
  ASSERT_TRUE(grab.Conf("width", "4096"));
  ASSERT_TRUE(grab.Conf("height", "2304"));
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> frame = grab.Run();
  testing::internal::GetCapturedStderr();
  for (const char* quality : {"30", "85"}) {
    ASSERT_TRUE(coder.Conf("quality", quality));
    // A picture this large may take longer than a run waits (sanitizer
    // builds): a later run outputs it.
    std::vector<uint8_t> decoded = display.Run(coder.Run(frame));
    for (int i = 0; i < 1000 && decoded.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      decoded = display.Run();
    }
    const VIDEOFRAMEHEADER h = RawHeader(decoded);
    EXPECT_EQ(h.width, 4096u) << quality;
    EXPECT_EQ(h.height, 2304u) << quality;
  }
  // A raw frame beyond the limit is no frame for the coder.
  EXPECT_TRUE(coder.Run(Scene(3000, 3200, 1)).empty());
  EXPECT_EQ(coder.Counter("badInputs"), 1u);
}

TEST(Chain, GrabCoderDisplayKeepsThePicture) {
  Loaded grab("libgrab.so");
  Loaded coder("libjpegcoder.so");
  Loaded display("libdisplay.so");
  ASSERT_TRUE(coder.Conf("quality", "85"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> frame = grab.Run();
    const std::vector<uint8_t> decoded = display.Run(coder.Run(frame));
    EXPECT_EQ(RawHeader(decoded).frameNumber, RawHeader(frame).frameNumber);
    EXPECT_GE(zephtest::Psnr(frame, decoded), 30.0) << "frame " << i + 1;
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
