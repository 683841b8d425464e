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
//   status  0 after --for SECONDS or SIGINT/SIGTERM, 1 when Start failed
//           or an output failed (a line on stderr names it), 2 for a bad
//           command line.
//
// Outputs (stdout, --events, --timeline) are written by COutputStream, each
// on a thread of its own: the main thread and the engine's threads only
// queue lines, so the run ends at --for and on SIGINT/SIGTERM whatever an
// output does. An output that takes nothing for COutputStream::kStallMs
// (a FIFO without a reader, a reader that stopped reading), or whose write
// fails (no space left), ends the run with exit 1 and a line that names it;
// a file cut short ends with its last whole line.
//
// Everything runs on the main thread: the engine's messages are posted to a
// message window of this thread and drained from a poll() loop on the
// thread's queue descriptor beside the stop-signal descriptor. The timers of
// components started here (the Velbin probe of a "Component" source) fire
// from the same loop.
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
#include "RunRecord.h"
#include "Traces.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/descriptor.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/stream.h"
#include "zeph/port/sync.h"
#include "zeph/port/vclock.h"
#include "zeph/port/window.h"

namespace {

constexpr const char* kUsage =
    "[POLICY] [--for SECONDS] [--feed N] [--every MS] [--peer ADDR]\n"
    "          [--events FILE] [--timeline FILE.svg] [--no-bus] [--clock real|virtual]\n"
    "          [--trace SOURCE=FILE[#SECTION]]...";

UINT g_formatMessage = 0;
// Posted to the host window by an output's thread when the output fails.
constexpr UINT kOutputFailed = WM_USER + 1;
bool g_outputFailed = false;
// Status and pipeline lines; the main thread writes them.
COutputStream* g_pStdout = nullptr;

void PrintLine(const std::string& line) { g_pStdout->Write(line + "\n"); }

// Message boxes may come from any engine thread; one fprintf per box keeps
// lines whole.
int PrintBox(HWND, const char* text, const char* caption, UINT, void*) {
  std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
  return IDOK;
}

LRESULT HostWindowProc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == g_formatMessage && g_formatMessage != 0) {
    PrintLine(CZephEngine::GetFormatValue());
    static bool said = false;
    if (const uint64_t other = CZephFormat::GetOtherPublisher(); other != 0 && !said) {
      said = true;
      std::fprintf(stderr,
                   "zeph run: another engine (process %llu) publishes to the same status area, "
                   "so these lines mix with its own; give each run its own XDG_RUNTIME_DIR\n",
                   static_cast<unsigned long long>(other));
    }
  }
  if (message == kOutputFailed) g_outputFailed = true;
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
  bool noBus = false;    // --no-bus: keep the status off the session bus
  std::string clock = "real";
  std::vector<std::string> traces;  // --trace SOURCE=FILE[#SECTION]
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
  zephcli::AddFlag(app, "--no-bus", &o->noBus,
                   "do not publish the engine's status on the session bus");
  zeph::AddClockOption(app, &o->clock);
  zeph::AddTraceOption(app, &o->traces);
  return [o] { return RunCommand(*o); };
}

// One pass of the host's value through the installed chain; a failure is
// said on stderr.
std::string Feed(int value) {
  std::string failure;
  std::string answer = FeedPipeline(value, &failure);
  if (answer == "(failed)") {
    std::fprintf(stderr, "zeph run: the pipeline failed: %s\n", failure.c_str());
  }
  return answer;
}

bool StopRequested(int signalFd) {
  bool readable = false;
  return WaitForReadable(&signalFd, 1, 0, &readable) > 0 && readable;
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
  // The stop signals are taken through the descriptor from here on; nothing
  // after this may block the main thread without watching it.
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

  COutputStream out;
  out.SetFailureNotice(window.m_hWnd, kOutputFailed);
  out.Attach(1);
  g_pStdout = &out;
  CRunRecord record("zeph run");
  if (!record.Open(options.events, options.timeline, window.m_hWnd, kOutputFailed)) {
    DestroyWindow(window.m_hWnd);
    return 1;
  }
  // On the virtual clock this thread is the host: it waits on an event the
  // queue sets at every post, so each status line is printed when it is
  // published, before virtual time moves on.
  zeph::VirtualHost host(options.clock == "virtual");
  CEventLog* log = record.Begin(CEngineObserver::NowUs());

  auto* engine = new CZephEngine(options.policy.c_str());
  engine->SetObserver(log);
  // ZEPH_NO_BUS (any value) is --no-bus for scripts that run outside a session.
  // A run on the virtual clock publishes no live status: its time is not now.
  engine->SetBusStatus(!host.On() && !options.noBus && std::getenv("ZEPH_NO_BUS") == nullptr);
  zeph::ApplyTraces(*engine, options.traces);
  CZephEngine::SetHWnd(&window);
  if (options.hasPeer) engine->SyncTo(options.peer.c_str());
  if (!engine->Start()) {
    delete engine;
    host.End();
    DestroyWindow(window.m_hWnd);
    return 1;
  }

  const uint64_t start = GetClockMs();
  const bool timed = options.seconds > 0;
  const uint64_t deadline = start + static_cast<uint64_t>(options.seconds * 1000.0);
  uint64_t nextFeed = start;
  bool haveResult = false;
  std::string lastResult;

  for (;;) {
    DrainQueue();
    if (g_outputFailed) break;
    const uint64_t now = GetClockMs();
    if (timed && now >= deadline) break;
    if (options.feed && now >= nextFeed) {
      std::string result = Feed(static_cast<int>(options.feedValue));
      if (!haveResult || result != lastResult) {
        PrintLine("pipeline: " + std::to_string(options.feedValue) + " -> " + result);
        lastResult = result;
        haveResult = true;
      }
      nextFeed += static_cast<uint64_t>(options.everyMs);
      if (nextFeed <= now) nextFeed = now + static_cast<uint64_t>(options.everyMs);
      // No feeding again before the poll below has looked at the signals:
      // a run longer than MS would otherwise feed for ever.
    }
    const uint64_t later = GetClockMs();
    int timeout = -1;
    uint64_t wake = UINT64_MAX;
    if (timed) wake = deadline;
    if (options.feed && nextFeed < wake) wake = nextFeed;
    if (wake != UINT64_MAX) timeout = static_cast<int>(wake > later ? wake - later : 0);
    if (host.On()) {
      if (StopRequested(signalFd)) break;
      // Without --for the run ends when nothing but this thread has
      // anything left to do: the traces are over and no rule waits.
      if (host.Wait(wake, !timed)) {
        DrainQueue();
        break;
      }
      continue;
    }

    const int fds[2] = {GetMessageQueueFd(), signalFd};
    bool readable[2] = {false, false};
    if (WaitForReadable(fds, 2, timeout, readable) < 0) {
      std::fprintf(stderr, "zeph run: poll failed: %s\n", std::strerror(errno));
      break;
    }
    if (readable[1]) break;
  }

  engine->Stop();
  // Read before the virtual clock ends: the run ends at its own time.
  const uint64_t endUs = CEngineObserver::NowUs();
  // Updates published before the stop still reach stdout.
  DrainQueue();
  delete engine;
  host.End();
  DestroyWindow(window.m_hWnd);
  bool written = record.Close(endUs);
  written = CloseOutputStream("zeph run", &out, "the status lines", "stdout") && written;
  g_pStdout = nullptr;
  return written ? 0 : 1;
}

ZephCommand runCommand("run", kUsage,
                       "run the engine with POLICY (default zeph.xml); print every status "
                       "line, and with --feed N pass N through the pipeline every MS ms "
                       "(default 500); --peer ADDR gives every component the peer's "
                       "address (\"RemoteAddress\") before the start",
                       DefineRun);

}  // namespace

std::string FeedPipeline(int value, std::string* failure) {
  int input = value;
  try {
    CZephEngine::SetMetaObjectInput(&input, sizeof input);
    CZephEngine::StartMetaObject();
  } catch (const std::invalid_argument&) {
    return "(no action)";
  } catch (const std::exception& e) {
    *failure = e.what();
    return "(failed)";
  } catch (...) {
    *failure = "an exception that is not a std::exception";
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
