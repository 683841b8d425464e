// One frame through the video chain: GRAB (test pattern, presented into a
// window), coder (quality 85), LINK to a second LINK over loopback, DISPLAY
// (decoded, presented into a window); against bare libturbojpeg
// compressing and decompressing the same frame with the same settings. Then
// the frames per second the chain sustains when one thread runs sender and
// receiver back to back, as fast as it can, against the frames per second
// libturbojpeg alone compresses and decompresses, measured in the same
// rounds. Each at 320x240, 640x480 and 1280x720 (GRAB's "width" and
// "height").
//
// The components come from build/lib through the engine's loader. A sample
// of ours starts before GRAB runs and ends when DISPLAY has presented the
// frame that came through the far link; the host side's taking of the
// pictures is outside the timing.
//
// Threads: the bench thread runs every component; the links' receive
// threads and DISPLAY's decode thread are the plug-ins' own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "free_port.h"
#include "harness.h"
#include "zeph/ComponentLoader.h"
#include "zeph/VideoFrame.h"
#include "zeph/port/clock.h"
#include "zeph/port/module.h"
#include "zeph/port/picture.h"
#include "zeph/port/socket.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRounds = 7;      // independent rounds
constexpr int kSamples = 300;   // frames per side, over all rounds
constexpr int kQuality = 85;
constexpr uint64_t kSustainMs = 3500;  // per side, over all rounds
constexpr int kSustainRounds = 7;
constexpr int kStretches = 10;  // per side in each sustained round

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{320, 240}, {640, 480}, {1280, 720}};

struct Step {
  CComponent* c = nullptr;
  void* out = nullptr;
  unsigned int size = 0;

  explicit Step(const char* library) : c(CreateComponent(library)) {
    if (c == nullptr) zb::Fail(std::string("cannot load ") + library);
  }
  ~Step() {
    HMODULE module = c->GetHModule();
    delete c;
    FreeLibrary(module);
  }
  void Run(void* data, unsigned int length) {
    c->SetInput(data, length);
    c->Start();
    c->GetOutput(&out, &size);
  }
  void Conf(const char* name, const char* value) {
    if (!c->SetConfParam(CWord(name), CWord(value))) zb::Fail(std::string(name) + " refused");
  }
  void App(const char* name, void* value) {
    if (!c->SetAppParam(CWord(name), value)) zb::Fail(std::string(name) + " refused");
  }
};

uint16_t FreePort() {
  const uint16_t port = zephtest::FreeUdpPort();
  if (port == 0) zb::Fail("no free UDP port");
  return port;
}

LRESULT NoProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

struct Chain {
  Step grab{"libgrab.so"}, coder{"libjpegcoder.so"}, sender{"liblink.so"}, receiver{"liblink.so"},
      display{"libdisplay.so"};
  HWND local = CreateMessageWindow(NoProc);
  HWND remote = CreateMessageWindow(NoProc);
  CPicture picture;

  explicit Chain(Size size) {
    grab.Conf("width", std::to_string(size.width).c_str());
    grab.Conf("height", std::to_string(size.height).c_str());
    const std::string a = std::to_string(FreePort()), b = std::to_string(FreePort());
    char loopback[] = "127.0.0.1";
    sender.Conf("port", a.c_str());
    sender.Conf("peerPort", b.c_str());
    receiver.Conf("port", b.c_str());
    receiver.Conf("peerPort", a.c_str());
    sender.App("RemoteAddress", loopback);
    receiver.App("RemoteAddress", loopback);
    coder.Conf("quality", std::to_string(kQuality).c_str());
    int32_t width = size.width, height = size.height;
    for (Step* s : {&grab, &display}) {
      s->App("MainWindowParam", s == &grab ? &local : &remote);
      s->App("DisplayWidth", &width);
      s->App("DisplayHeight", &height);
    }
    sender.Run(nullptr, 0);  // binds both ports
    receiver.Run(nullptr, 0);
  }
  ~Chain() {
    DestroyWindow(local);
    DestroyWindow(remote);
  }

  void Send() {
    grab.Run(nullptr, 0);
    coder.Run(grab.out, grab.size);
    sender.Run(coder.out, coder.size);
  }
  // One run of the far side; true when it displayed a frame.
  bool Receive() {
    receiver.Run(nullptr, 0);
    if (receiver.size == 0) return false;
    display.Run(receiver.out, receiver.size);
    return display.size > 0;
  }
  // What the host's paint would do: take the pictures, drain the queue.
  void Paint() {
    TakePicture(local, &picture);
    TakePicture(remote, &picture);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
};

// ns for one frame through the chain.
double OursSample(Chain& chain) {
  const double t0 = zb::NowNs();
  chain.Send();
  const uint64_t end = GetMonotonicMs() + 2000;
  while (!chain.Receive()) {
    if (GetMonotonicMs() > end) zb::Fail("a frame did not come through the link within 2 s");
  }
  const double t1 = zb::NowNs();
  chain.Paint();
  return t1 - t0;
}

struct Bare {
  tjhandle compress = tjInitCompress();
  tjhandle decompress = tjInitDecompress();
  std::vector<unsigned char> jpeg;
  std::vector<unsigned char> pixels;
  ~Bare() {
    tjDestroy(compress);
    tjDestroy(decompress);
  }
};

// ns for compressing and decompressing the frame with libturbojpeg alone.
double RefSample(Bare& bare, const std::vector<uint8_t>& frame) {
  VIDEOFRAMEHEADER h;
  std::memcpy(&h, frame.data(), sizeof h);
  const int w = static_cast<int>(h.width), ht = static_cast<int>(h.height);
  bare.jpeg.resize(tjBufSize(w, ht, TJSAMP_444));
  bare.pixels.resize(static_cast<size_t>(w) * ht * 3);
  const double t0 = zb::NowNs();
  unsigned char* out = bare.jpeg.data();
  unsigned long size = bare.jpeg.size();
  if (tjCompress2(bare.compress, frame.data() + sizeof h, w, static_cast<int>(h.stride), ht,
                  TJPF_RGB, &out, &size, TJSAMP_444, kQuality, TJFLAG_NOREALLOC) != 0 ||
      tjDecompress2(bare.decompress, out, size, bare.pixels.data(), w, w * 3, ht, TJPF_RGB, 0) != 0) {
    zb::Fail("libturbojpeg failed");
  }
  return zb::NowNs() - t0;
}


// One picture size: its two rows and its detail lines.
void Measure(Size size) {
  Chain chain(size);
  Bare bare;
  for (int i = 0; i < 20; ++i) OursSample(chain);  // warm up
  std::vector<uint8_t> frame;
  // The frame GRAB made last, as the reference's input.
  auto takeFrame = [&] {
    const auto* bytes = static_cast<const uint8_t*>(chain.grab.out);
    frame.assign(bytes, bytes + chain.grab.size);
  };
  std::vector<double> ours, ref;
  std::vector<zb::Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<double> roundOurs, roundRef;
    zb::Interleave(
        kSamples / kRounds, [&] { return OursSample(chain); },
        [&] {
          takeFrame();
          return RefSample(bare, frame);
        },
        &roundOurs, &roundRef);
    rounds.push_back({zb::Median(roundOurs) / 1e3, zb::Median(roundRef) / 1e3});
    ours.insert(ours.end(), roundOurs.begin(), roundOurs.end());
    ref.insert(ref.end(), roundRef.begin(), roundRef.end());
  }
  const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
  std::printf("  %s one frame: ours p50 %.1f us, p99 %.1f us; libturbojpeg p50 %.1f us; %u bytes "
              "of JPEG\n",
              name.c_str(), zb::Median(ours) / 1e3, zb::Quantile(ours, 0.99) / 1e3,
              zb::Median(ref) / 1e3, chain.coder.size);
  // The plug-ins' threads are their own: nothing is pinned.
  const std::string placement = "unpinned: the plug-ins' threads are their own";
  zb::Report("video: one " + name + " frame GRAB-coder-LINK-DISPLAY (p50)", "us", rounds,
             zb::Aim::kAtMost, 1.15, placement);

  // Sustained: sender and receiver back to back on this thread, the far
  // link's and DISPLAY's threads as they are; against libturbojpeg alone
  // coding GRAB's last frame back to back. Each round takes both in turn in
  // short stretches (ABBA), so that a change in the machine's load falls on
  // both alike.
  std::vector<zb::Round> sustained;
  uint64_t shownAll = 0;
  const uint64_t roundMs = kSustainMs / kSustainRounds;
  const uint64_t stretchMs = roundMs / kStretches;
  struct Tally {
    uint64_t frames = 0, ms = 0;
    double Rate() const { return ms == 0 ? 0 : static_cast<double>(frames) * 1e3 / static_cast<double>(ms); }
  };
  auto stretchOurs = [&](Tally* t) {
    const uint64_t start = GetMonotonicMs();
    while (GetMonotonicMs() - start < stretchMs) {
      chain.Send();
      if (chain.Receive()) ++t->frames;
      chain.Paint();
    }
    t->ms += GetMonotonicMs() - start;
  };
  auto stretchRef = [&](Tally* t) {
    takeFrame();
    const uint64_t start = GetMonotonicMs();
    while (GetMonotonicMs() - start < stretchMs) {
      RefSample(bare, frame);
      ++t->frames;
    }
    t->ms += GetMonotonicMs() - start;
  };
  for (int r = 0; r < kSustainRounds; ++r) {
    Tally o, f;
    for (int i = 0; i < kStretches; ++i) {
      if (i % 2 == 0) {
        stretchOurs(&o);
        stretchRef(&f);
      } else {
        stretchRef(&f);
        stretchOurs(&o);
      }
    }
    sustained.push_back({o.Rate(), f.Rate()});
    shownAll += o.frames;
  }
  std::printf("  %s sustained: %llu frames displayed in %d rounds of %.1f s per side\n",
              name.c_str(), static_cast<unsigned long long>(shownAll), kSustainRounds,
              static_cast<double>(roundMs) / 1e3);
  zb::Report("video: frames per second the chain sustains at " + name, "fps", sustained,
             zb::Aim::kAtLeast, 0.9, placement);
}

}  // namespace

int main() {
  std::fprintf(stderr, "video_bench: ");  // GRAB's line about the test pattern follows
  for (const Size& size : kSizes) Measure(size);
  return 0;
}
