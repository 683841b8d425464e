// zeph probe: loads the Velbin component and prints every value it publishes.
// The main thread configures and starts the probe and pumps its messages (the
// probe timer runs there); a second thread waits on the listener handle and
// prints. Exits after --for seconds, or on SIGINT/SIGTERM.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandLine.h"
#include "zeph/port/descriptor.h"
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
  const char* type;
  std::string value;
  bool given = false;
};

struct ProbeOptions {
  std::string host;
  double seconds = -1;  // below 0: until a signal
  // Handed to Velbin's SetConfParam as written; Velbin judges them.
  Option velbin[5] = {
      {"--interval", "Interval", "1 or more", "MS", {}},
      {"--num", "packetNum", "1 or more", "N", {}},
      {"--size", "packetSize", "8..255", "BYTES", {}},
      {"--local-port", "localPort", "1..65535", "PORT", {}},
      {"--remote-port", "remotePort", "1..65535", "PORT", {}},
  };
};

int RunProbe(const ProbeOptions& o);

// The largest datagram the echo service answers.
constexpr int kEchoMaxBytes = 255;

// A size text that names a whole number above kEchoMaxBytes (what is not a
// number is left to Velbin to refuse).
bool TooLargeForEcho(const std::string& text) {
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (value <= kEchoMaxBytes) value = value * 10 + (c - '0');
  }
  return value > kEchoMaxBytes;
}

std::function<int()> DefineProbe(CLI::App& app) {
  auto o = std::make_shared<ProbeOptions>();
  zephcli::AddPositional(app, "HOST", &o->host, true, "the host whose echo service answers");
  zephcli::AddNumber(app, "--for", &o->seconds, 0, true, 1e7, "SECONDS",
                     "end after SECONDS; without it, run until SIGINT/SIGTERM",
                     "a number of seconds");
  for (Option& v : o->velbin) {
    const std::string help = std::string("Velbin's ") + v.param + " (" + v.range + ")";
    zephcli::AddText(app, v.flag, &v.value, v.type, help.c_str(), &v.given);
  }
  return [o] { return RunProbe(*o); };
}

int RunProbe(const ProbeOptions& o) {
  const char* host = o.host.c_str();
  const double seconds = o.seconds;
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
  for (const Option& v : o.velbin) {
    if (rc != 0 || !v.given) continue;
    // Velbin sends larger probes, but no echo service answers them: every
    // value would read as a dead link.
    if (std::strcmp(v.param, "packetSize") == 0 && TooLargeForEcho(v.value)) {
      std::fprintf(stderr,
                   "zeph probe: --size %s refused: the echo service answers datagrams of at "
                   "most %d bytes, so larger probes are never echoed (8..%d)\n",
                   v.value.c_str(), kEchoMaxBytes, kEchoMaxBytes);
      rc = 2;
      continue;
    }
    if (!pComponent->SetConfParam(v.param, v.value.c_str())) {
      std::fprintf(stderr, "zeph probe: %s %s refused (%s)\n", v.flag, v.value.c_str(), v.range);
      rc = 2;
    }
  }
  if (rc == 0 && !pComponent->SetAppParam("RemoteAddress", const_cast<char*>(host))) rc = 1;

  int boxesBefore = 0;
  Printer printer;
  printer.pVelbin = pVelbin;
  printer.hListener = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (rc == 0) {
    pVelbin->AddListener(printer.hListener, &SetEvent);
    printer.worker.Start(&Printer::Run, &printer, printer.hListener);
    boxesBefore = g_boxes.load();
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
      // A name is looked up while the probe runs; not found, its box
      // ends the probe.
      if (g_boxes.load() != boxesBefore) {
        rc = 1;
        break;
      }
      const int fds[2] = {GetMessageQueueFd(), signalFd};
      bool readable[2] = {false, false};
      const uint64_t left = end - now;
      WaitForReadable(fds, signalFd >= 0 ? 2 : 1, left > 1000 ? 1000 : static_cast<int>(left),
                      readable);
      if (readable[1]) break;
    }
  }

  pComponent->Stop();
  printer.worker.Stop();
  printer.worker.Await();
  if (pVelbin != nullptr) pVelbin->RemoveListener(printer.hListener);
  CloseHandle(printer.hListener);
  delete pComponent;
  FreeLibrary(hModule);
  CloseDescriptor(signalFd);
  return rc;
}

ZephCommand probeCommand("probe", kUsage, kSummary, DefineProbe);

}  // namespace
