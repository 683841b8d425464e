// The far side of the two-process link test: a process of its own with an
// engine of its own that runs the baseline chain of POLICY (GRAB, coder,
// LINK, DISPLAY) every 10 ms, as a video host does on its timer, sending its
// own pictures to the test and decoding the test's.
//
//   video_peer POLICY OUTFILE MINFRAMES SECONDS
//
// Writes the first frame its DISPLAY decodes (a raw frame: VIDEOFRAMEHEADER
// and RGB rows) to OUTFILE, then runs until it has sent MINFRAMES frames.
// Exit 0 when done, 2 for a bad command line or a policy whose four
// components do not load, 3 when SECONDS pass first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/thread.h"

namespace {

bool WriteFrame(const std::string& path, const void* data, unsigned int size) {
  const std::string partial = path + ".part";
  FILE* f = std::fopen(partial.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: video_peer POLICY OUTFILE MINFRAMES SECONDS\n");
    return 2;
  }
  CZephEngine engine(argv[1]);
  engine.Initialize();
  if (engine.GetComponentCount() != 4) {
    std::fprintf(stderr, "video_peer: %s gave %d components, not 4\n", argv[1],
                 engine.GetComponentCount());
    return 2;
  }
  bool off = false;
  engine.SetAppParam("GRAB", "AutoCapture", &off);
  engine.SetAppParam("GRAB", "SaveInfoHeader", &off);
  char loopback[] = "127.0.0.1";
  engine.SyncTo(loopback);
  const long minFrames = std::atol(argv[3]);
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(std::atol(argv[4])) * 1000u;

  bool written = false;
  long sent = 0;
  while (!written || sent < minFrames) {
    if (GetMonotonicMs() > end) {
      std::fprintf(stderr, "video_peer: time out (%s, %ld frames sent)\n",
                   written ? "a frame decoded" : "nothing decoded", sent);
      return 3;
    }
    engine.StartMetaProcess();
    ++sent;
    void* data = nullptr;
    unsigned int size = 0;
    CZephEngine::GetMetaObjectOutput(&data, &size);  // DISPLAY's output
    if (size > 0 && !written) {
      if (!WriteFrame(argv[2], data, size)) {
        std::fprintf(stderr, "video_peer: cannot write %s\n", argv[2]);
        return 2;
      }
      written = true;
    }
    Sleep(10);
  }
  return 0;
}
