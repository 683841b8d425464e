// The far side of the two-process link test: a process of its own that runs
// the chain GRAB, coder, LINK, DISPLAY every 10 ms, as a video host does on
// its timer, sending its own pictures to the test and decoding the test's.
//
//   video_peer PORT PEERPORT OUTFILE QUALITY SCALE MINFRAMES SECONDS
//
// Writes the first frame its DISPLAY decodes (a raw frame: VIDEOFRAMEHEADER
// and RGB rows) to OUTFILE, then runs until it has sent MINFRAMES frames.
// Exit 0 when done, 2 for a bad command line or a component that does not
// load or refuses a setting, 3 when SECONDS pass first.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zeph/ComponentLoader.h"
#include "zeph/VideoFrame.h"
#include "zeph/port/clock.h"
#include "zeph/port/module.h"
#include "zeph/port/thread.h"

namespace {

CComponent* Load(const char* library) {
  CComponent* c = CreateComponent(library);
  if (c == nullptr) {
    std::fprintf(stderr, "video_peer: cannot load %s\n", library);
    std::exit(2);
  }
  return c;
}

void Configure(CComponent* c, const char* name, const char* value) {
  if (!c->SetConfParam(CWord(name), CWord(value))) {
    std::fprintf(stderr, "video_peer: %s=%s refused\n", name, value);
    std::exit(2);
  }
}

// One run: the output of c for the given input.
void Run(CComponent* c, void** data, unsigned int* size) {
  c->SetInput(*data, *size);
  c->Start();
  c->GetOutput(data, size);
}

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
  if (argc != 8) {
    std::fprintf(stderr, "usage: video_peer PORT PEERPORT OUTFILE QUALITY SCALE MINFRAMES SECONDS\n");
    return 2;
  }
  CComponent* grab = Load("libgrab.so");
  CComponent* coder = Load("libjpegcoder.so");
  CComponent* link = Load("liblink.so");
  CComponent* display = Load("libdisplay.so");
  Configure(link, "port", argv[1]);
  Configure(link, "peerPort", argv[2]);
  Configure(coder, "quality", argv[4]);
  Configure(coder, "scale", argv[5]);
  char loopback[] = "127.0.0.1";
  if (!link->SetAppParam(CWord("RemoteAddress"), loopback)) return 2;
  const long minFrames = std::atol(argv[6]);
  const uint64_t end = GetMonotonicMs() + static_cast<uint64_t>(std::atol(argv[7])) * 1000u;

  bool written = false;
  long sent = 0;
  while (!written || sent < minFrames) {
    if (GetMonotonicMs() > end) {
      std::fprintf(stderr, "video_peer: time out (%s, %ld frames sent)\n",
                   written ? "a frame decoded" : "nothing decoded", sent);
      return 3;
    }
    void* data = nullptr;
    unsigned int size = 0;
    Run(grab, &data, &size);
    Run(coder, &data, &size);
    Run(link, &data, &size);
    ++sent;
    if (size > 0) {
      Run(display, &data, &size);
      if (size > 0 && !written) {
        if (!WriteFrame(argv[3], data, size)) {
          std::fprintf(stderr, "video_peer: cannot write %s\n", argv[3]);
          return 2;
        }
        written = true;
      }
    }
    Sleep(10);
  }
  for (CComponent* c : {grab, coder, link, display}) {
    HMODULE module = c->GetHModule();
    delete c;
    FreeLibrary(module);
  }
  return 0;
}
