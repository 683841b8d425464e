// zeph run: hosts one engine on the main thread.
//
// Output contract (scripts read it):
//   stdout  one line per "FormatValueHasBeenUpdated": exactly the text of
//           CZephEngine::GetFormatValue();
//           with --feed, "pipeline: N -> M" whenever a run's result differs
//           from the previous run's; M is the chain's 4-byte output as a
//           decimal integer, "(no action)" while no chain is installed,
//           "(no output)" when the chain hands back fewer than 4 bytes.
//   stderr  every message box as "[CAPTION] TEXT" and a line break;
//           application boxes have the caption "zeph".
//   status  0 after --for SECONDS or SIGINT/SIGTERM, 1 when Start failed,
//           2 for a bad command line.
//
// Everything runs on the main thread: the engine's messages are posted to a
// message window of this thread and drained from a poll() loop on the
// thread's queue descriptor beside the stop-signal descriptor. The timers of
// components started here (the Velbin probe of a "Component" source) fire
// from the same loop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Command.h"
#include "CommandLine.h"
#include "EventLog.h"
#include "StopSignal.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/window.h"

namespace {

constexpr const char* kUsage =
    "[POLICY] [--for SECONDS] [--feed N] [--every MS] [--peer ADDR]\n"
    "          [--events FILE] [--timeline FILE.svg]";

UINT g_formatMessage = 0;

// Message boxes may come from any engine thread; one fprintf per box keeps
// lines whole.
int PrintBox(HWND, const char* text, const char* caption, UINT, void*) {
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
  return IDOK;
}

LRESULT HostWindowProc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == g_formatMessage && g_formatMessage != 0) {
    std::printf("%s\n", CZephEngine::GetFormatValue());
    std::fflush(stdout);
  }
  return 0;
}

struct RunOptions {
  std::string policy = "zeph.xml";
  double seconds = 0.0;  // 0: until a signal
  bool feed = false;
  long feedValue = 0;
  long everyMs = 500;
  std::string peer;      // --peer ADDR: given to SyncTo before Start
  bool hasPeer = false;
  std::string events;    // --events FILE: the event stream as JSON lines
  std::string timeline;  // --timeline FILE.svg: the picture, at the end
};

int RunCommand(const RunOptions& options);

std::function<int()> DefineRun(CLI::App& app) {
  auto o = std::make_shared<RunOptions>();
  zephcli::AddPositional(app, "POLICY", &o->policy, false, "the policy (default zeph.xml)");
  zephcli::AddNumber(app, "--for", &o->seconds, 0, false, 1e7, "SECONDS",
                     "end after SECONDS; without it, run until SIGINT/SIGTERM",
                     "a number of seconds above 0");
  zephcli::AddInteger(app, "--feed", &o->feedValue, -2147483647L - 1, 2147483647L, "N",
                      "pass N through the pipeline every MS ms; print each new result",
                      "a 32-bit integer", &o->feed);
  zephcli::AddInteger(app, "--every", &o->everyMs, 1, 3600000L, "MS",
                      "the period of --feed in milliseconds (default 500)",
                      "milliseconds from 1 to 3600000");
  zephcli::AddText(app, "--peer", &o->peer, "ADDR",
                   "give every component the peer's address (\"RemoteAddress\") before the start",
                   &o->hasPeer);
  zephcli::AddText(app, "--events", &o->events, "FILE",
                   "write the engine's event stream to FILE as JSON lines, as it goes");
  zephcli::AddText(app, "--timeline", &o->timeline, "FILE.svg",
                   "write a timeline picture of the run to FILE.svg when it ends");
  return [o] { return RunCommand(*o); };
}

// One pass of the host's value through the installed chain.
std::string Feed(int value) {
  int input = value;
  try {
    CZephEngine::SetMetaObjectInput(&input, sizeof input);
    CZephEngine::StartMetaObject();
  } catch (const std::invalid_argument&) {
    return "(no action)";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zeph run: the pipeline failed: %s\n", e.what());
    return "(failed)";
  } catch (...) {
    // A plug-in may throw anything; it must not end the host.
    std::fprintf(stderr, "zeph run: the pipeline failed: an exception that is not a "
                         "std::exception\n");
    return "(failed)";
  }
  void* data = nullptr;
  unsigned int length = 0;
  CZephEngine::GetMetaObjectOutput(&data, &length);
  if (data == nullptr || length < sizeof(int)) return "(no output)";
  int output = 0;
  std::memcpy(&output, data, sizeof output);
  return std::to_string(output);
}

typedef std::unique_ptr<FILE, int (*)(FILE*)> FilePtr;

// Opened before the run, so a path that cannot be written fails at once.
bool OpenOutput(const std::string& path, FilePtr* file) {
  if (path.empty()) return true;
  file->reset(std::fopen(path.c_str(), "w"));
  if (*file != nullptr) return true;
  std::fprintf(stderr, "zeph run: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

bool WriteTimeline(const std::string& path, FilePtr file, const CEventLog& log) {
  const std::string svg = RenderTimeline(log.Timeline(CEngineObserver::NowUs()));
  bool written = std::fwrite(svg.data(), 1, svg.size(), file.get()) == svg.size();
  written = std::fclose(file.release()) == 0 && written;
  if (!written) {
    std::fprintf(stderr, "zeph run: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  return written;
}

void DrainQueue() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

int RunCommand(const RunOptions& options) {
  SetApplicationName("zeph");
  SetMessageBoxHandler(PrintBox, nullptr);
  const int signalFd = OpenStopSignalFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "zeph run: cannot watch for signals: %s\n", std::strerror(errno));
    return 1;
  }

  g_formatMessage = RegisterWindowMessageA("FormatValueHasBeenUpdated");
  CWnd window;
  window.m_hWnd = CreateMessageWindow(HostWindowProc);
  if (window.m_hWnd == nullptr) {
    std::fprintf(stderr, "zeph run: cannot create the message window\n");
    return 1;
  }

  FilePtr eventsFile(nullptr, &std::fclose);
  FilePtr timelineFile(nullptr, &std::fclose);
  if (!OpenOutput(options.events, &eventsFile) || !OpenOutput(options.timeline, &timelineFile)) {
    DestroyWindow(window.m_hWnd);
    return 1;
  }
  std::unique_ptr<CEventLog> log;
  if (eventsFile != nullptr || timelineFile != nullptr) {
    log = std::make_unique<CEventLog>(eventsFile.get(), !options.timeline.empty(),
                                      CEngineObserver::NowUs());
  }

  auto* engine = new CZephEngine(options.policy.c_str());
  engine->SetObserver(log.get());
  CZephEngine::SetHWnd(&window);
  if (options.hasPeer) engine->SyncTo(options.peer.c_str());
  if (!engine->Start()) {
    delete engine;
    DestroyWindow(window.m_hWnd);
    return 1;
  }

  const uint64_t start = GetMonotonicMs();
  const bool timed = options.seconds > 0;
  const uint64_t deadline = start + static_cast<uint64_t>(options.seconds * 1000.0);
  uint64_t nextFeed = start;
  bool haveResult = false;
  std::string lastResult;

  for (;;) {
    DrainQueue();
    const uint64_t now = GetMonotonicMs();
    if (timed && now >= deadline) break;
    if (options.feed && now >= nextFeed) {
      std::string result = Feed(static_cast<int>(options.feedValue));
      if (!haveResult || result != lastResult) {
        std::printf("pipeline: %ld -> %s\n", options.feedValue, result.c_str());
        std::fflush(stdout);
        lastResult = result;
        haveResult = true;
      }
      nextFeed += static_cast<uint64_t>(options.everyMs);
      if (nextFeed <= now) nextFeed = now + static_cast<uint64_t>(options.everyMs);
      // No feeding again before the poll below has looked at the signals:
      // a run longer than MS would otherwise feed for ever.
    }
    const uint64_t later = GetMonotonicMs();
    int timeout = -1;
    uint64_t wake = UINT64_MAX;
    if (timed) wake = deadline;
    if (options.feed && nextFeed < wake) wake = nextFeed;
    if (wake != UINT64_MAX) timeout = static_cast<int>(wake > later ? wake - later : 0);

    pollfd fds[2] = {{GetMessageQueueFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "zeph run: poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (n > 0 && (fds[1].revents & POLLIN) != 0) break;
  }

  engine->Stop();
  // Updates published before the stop still reach stdout.
  DrainQueue();
  delete engine;
  DestroyWindow(window.m_hWnd);
  std::fflush(stdout);
  if (timelineFile != nullptr &&
      !WriteTimeline(options.timeline, std::move(timelineFile), *log)) {
    return 1;
  }
  return 0;
}

ZephCommand runCommand("run", kUsage,
                       "run the engine with POLICY (default zeph.xml); print every status "
                       "line, and with --feed N pass N through the pipeline every MS ms "
                       "(default 500); --peer ADDR gives every component the peer's "
                       "address (\"RemoteAddress\") before the start",
                       DefineRun);

}  // namespace
