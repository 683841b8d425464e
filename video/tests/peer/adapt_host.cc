// One host of the two-host adaptation test: an engine with adaptation on
// that runs POLICY's chain every INTERVAL ms towards PEER, as a video host
// does on its timer, and every 100 ms appends one line to OUT:
//
//   ms chain estimateKbps framesSent framesReceived lossPermille delayMs
//      receivedKbps probesSent paddingSent reportsTaken
//
// (the monotonic clock, the chain the engine installed last as its event
// stream says, "-" before any; LINK's counters).
//
//   video_adapt_host POLICY PEER SECONDS INTERVAL OUT
//
// Exit 0 when SECONDS passed, 2 for a bad command line or a policy without
// LINK.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "zeph/EngineObserver.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/VideoFrame.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace {

// An engine whose components the host reads.
class CHostEngine : public CZephEngine {
 public:
  using CZephEngine::CZephEngine;
  CComponent* Find(const char* name) {
    for (CComponent* c : m_components) {
      if (c != nullptr && std::strcmp(c->GetName(), name) == 0) return c;
    }
    return nullptr;
  }
};

// Follows the chains the engine installs (its worker threads call it).
class CChainWatch : public CEngineObserver {
 public:
  void OnEvent(const EVENT& e) override {
    if (e.kind != EV_CHAIN || e.text == nullptr) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chain = e.text;
  }
  std::string Chain() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chain;
  }

 private:
  std::mutex m_mutex;
  std::string m_chain = "-";
};

LRESULT NoProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

void Drain() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: video_adapt_host POLICY PEER SECONDS INTERVAL OUT\n");
    return 2;
  }
  CWnd window;
  window.m_hWnd = CreateMessageWindow(NoProc);
  CChainWatch watch;  // outlives the engine
  CHostEngine engine(argv[1]);
  engine.SetObserver(&watch);
  CZephEngine::SetHWnd(&window);
  engine.SyncTo(argv[2]);
  if (!engine.Start()) return 2;
  CComponent* link = engine.Find("LINK");
  CVideoComponent* video = AsVideoComponent(link);
  if (video == nullptr) return 2;
  bool off = false;
  engine.SetAppParam("GRAB", "AutoCapture", &off);
  engine.SetAppParam("GRAB", "SaveInfoHeader", &off);
  FILE* out = std::fopen(argv[5], "w");
  if (out == nullptr) return 2;
  const uint64_t interval = static_cast<uint64_t>(std::atol(argv[4]));
  const uint64_t start = GetMonotonicMs();
  const uint64_t end = start + static_cast<uint64_t>(std::atol(argv[3])) * 1000u;
  uint64_t nextRun = start, nextLine = start;
  while (GetMonotonicMs() < end) {
    Drain();
    const uint64_t now = GetMonotonicMs();
    if (now >= nextRun) {
      engine.StartMetaProcess();
      nextRun += interval;
    }
    if (now >= nextLine) {
      const char* names[] = {"estimateKbps", "framesSent",  "framesReceived",
                             "lossPermille", "delayMs",     "receivedKbps",
                             "probesSent",   "paddingSent", "reportsTaken"};
      std::string line = std::to_string(now) + " " + watch.Chain();
      for (const char* name : names) {
        uint64_t value = 0;
        video->GetCounter(name, &value);
        line += " " + std::to_string(value);
      }
      std::fprintf(out, "%s\n", line.c_str());
      std::fflush(out);
      nextLine += 100;
    }
    Sleep(5);
  }
  engine.Stop();
  std::fclose(out);
  return 0;
}
