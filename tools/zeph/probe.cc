// zeph probe: loads the Velbin component and prints every value it publishes.
// The main thread configures and starts the probe and pumps its messages (the
// probe timer runs there); a second thread waits on the listener handle and
// prints. Exits after --for seconds, or on SIGINT/SIGTERM.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Command.h"
#include "StopSignal.h"
#include "zeph/ComponentLoader.h"
#include "zeph/port/clock.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"
#include "zeph/port/worker.h"
// The consumer header of the plug-in (inline only; nothing is linked).
#include "zeph/AwareTool.h"

namespace {

constexpr const char* kUsage =
    "HOST [--interval MS] [--num N] [--size BYTES] [--for SECONDS]\n"
    "          [--local-port 5601] [--remote-port 5602]";
constexpr const char* kSummary =
    "measure towards HOST's echo service (zeph echo) with the Velbin plug-in; one line per\n"
    "      value: \"12 rtt=0.123 ms\" (echo within Interval x packetNum ms), \"8 rtt=1700.000 ms\"\n"
    "      (late echo) or \"8\" (no echo in that time). Default: until SIGINT/SIGTERM";

// Every message box of the plug-in and the loader ends up here, on stderr.
std::atomic<int> g_boxes{0};

int PrintBox(HWND, const char* text, const char*, UINT, void*) {
  std::string t = text != nullptr ? text : "";
  while (!t.empty() && t.front() == '\n') t.erase(t.begin());
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::fprintf(stderr, "zeph probe: %s\n", t.c_str());
  g_boxes.fetch_add(1);
  return IDOK;
}

// The printer thread: wakes on the listener event (the plug-in sets it for
// every value; the worker's stop protocol sets it too) and prints the latest
// sample. The worker's destructor awaits a thread its Stop gave up on, so the
// printer never outlives the plug-in it reads.
struct Printer {
  CAwareTool* pVelbin = nullptr;
  HANDLE hListener = nullptr;
  uint64_t lastSequence = 0;
  AWARESAMPLE s{};  // printer thread only
  CWorkerThread worker{2};

  void PrintLatest() {
    if (!pVelbin->ReadSample(&s) || s.sequence == lastSequence) return;
    lastSequence = s.sequence;
    if (s.measured) {
      std::printf("%g rtt=%.3f ms\n", s.value, s.measurement);
    } else {
      std::printf("%g\n", s.value);
    }
    std::fflush(stdout);
  }

  static DWORD Run(void* param) {
    auto* self = static_cast<Printer*>(param);
    while (self->worker.IsRunning()) {
      // A wait that fails (no event could be made) leaves rather than spins.
      if (WaitForSingleObject(self->hListener, INFINITE) != WAIT_OBJECT_0) break;
      self->PrintLatest();
    }
    self->worker.Leaving();
    self->PrintLatest();  // a value published just before the stop
    self->worker.Ended();
    return 0;
  }
};

struct Option {
  const char* flag;
  const char* param;  // Velbin's configuration name
  const char* range;
  const char* value = nullptr;
};

int RunProbe(int argc, char** argv) {
  Option options[] = {
      {"--interval", "Interval", "1 or more"},
      {"--num", "packetNum", "1 or more"},
      {"--size", "packetSize", "8..65507"},
      {"--local-port", "localPort", "1..65535"},
      {"--remote-port", "remotePort", "1..65535"},
  };
  const char* host = nullptr;
  double seconds = -1;
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(seconds >= 0) || seconds > 1e7) {
        std::fprintf(stderr, "zeph probe: --for %s: not a number of seconds\n", argv[i]);
        return 2;
      }
      continue;
    }
    for (Option& o : options) {
      if (std::strcmp(argv[i], o.flag) == 0 && i + 1 < argc) {
        o.value = argv[++i];
        known = true;
      }
    }
    if (known) continue;
    if (argv[i][0] != '-' && host == nullptr) {
      host = argv[i];
      continue;
    }
    std::fprintf(stderr, "zeph probe: unexpected argument '%s'\nusage: zeph probe %s\n", argv[i],
                 kUsage);
    return 2;
  }
  if (host == nullptr) {
    std::fprintf(stderr, "usage: zeph probe %s\n", kUsage);
    return 2;
  }

  SetMessageBoxHandler(&PrintBox, nullptr);
  // Before the probe's thread exists, so the signal reaches only the pump.
  const int signalFd = OpenStopSignalFd();

  CComponent* pComponent = CreateComponent("libvelbin.so");
  if (pComponent == nullptr) {
    std::fprintf(stderr, "zeph probe: cannot load the Velbin plug-in libvelbin.so\n");
    return 1;
  }
  HMODULE hModule = pComponent->GetHModule();
  int rc = 0;
  // The tool's consumer interface is inline in its header; the component
  // says itself whether it offers it.
  CAwareTool* pVelbin = AsAwareTool(pComponent);
  if (pVelbin == nullptr) {
    std::fprintf(stderr, "zeph probe: libvelbin.so made '%s', which is not an awareness tool\n",
                 pComponent->GetName());
    rc = 1;
  }
  for (const Option& o : options) {
    if (rc != 0 || o.value == nullptr) continue;
    if (!pComponent->SetConfParam(o.param, o.value)) {
      std::fprintf(stderr, "zeph probe: %s %s refused (%s)\n", o.flag, o.value, o.range);
      rc = 2;
    }
  }
  if (rc == 0 && !pComponent->SetAppParam("RemoteAddress", const_cast<char*>(host))) rc = 1;

  Printer printer;
  printer.pVelbin = pVelbin;
  printer.hListener = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (rc == 0) {
    pVelbin->AddListener(printer.hListener);
    printer.worker.Start(&Printer::Run, &printer, printer.hListener);
    const int boxesBefore = g_boxes.load();
    pComponent->Start();
    if (g_boxes.load() != boxesBefore) rc = 1;  // no socket: nothing can be measured
  }
  if (rc == 0) {
    std::fprintf(stderr, "zeph probe: probing %s\n", host);
    const uint64_t end = seconds < 0 ? UINT64_MAX
                                     : GetMonotonicMs() + static_cast<uint64_t>(seconds * 1000.0);
    for (;;) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      const uint64_t now = GetMonotonicMs();
      if (now >= end) break;
      pollfd fds[2] = {{GetMessageQueueFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
      const uint64_t left = end - now;
      poll(fds, signalFd >= 0 ? 2 : 1, left > 1000 ? 1000 : static_cast<int>(left));
      if (signalFd >= 0 && (fds[1].revents & POLLIN) != 0) break;
    }
  }

  pComponent->Stop();
  printer.worker.Stop();
  printer.worker.Await();
  if (pVelbin != nullptr) pVelbin->RemoveListener(printer.hListener);
  CloseHandle(printer.hListener);
  delete pComponent;
  FreeLibrary(hModule);
  if (signalFd >= 0) close(signalFd);
  return rc;
}

ZephCommand probeCommand("probe", kUsage, kSummary, RunProbe);

}  // namespace
