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
// thread's queue descriptor beside the stop-signal descriptor.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Command.h"
#include "StopSignal.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/clock.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/window.h"

namespace {

constexpr const char* kUsage = "[POLICY] [--for SECONDS] [--feed N] [--every MS]";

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
  const char* policy = "zeph.xml";
  double seconds = 0.0;  // 0: until a signal
  bool feed = false;
  int feedValue = 0;
  long everyMs = 500;
};

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

bool ParseInteger(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseOptions(int argc, char** argv, RunOptions* o) {
  bool havePolicy = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(a, "--for") == 0) {
      if (!hasValue || !ParseNumber(argv[++i], &o->seconds) || !(o->seconds > 0) ||
          o->seconds > 1e7) {
        std::fprintf(stderr, "zeph run: --for needs a number of seconds above 0\n");
        return false;
      }
    } else if (std::strcmp(a, "--feed") == 0) {
      long v = 0;
      if (!hasValue || !ParseInteger(argv[++i], -2147483647L - 1, 2147483647L, &v)) {
        std::fprintf(stderr, "zeph run: --feed needs a 32-bit integer\n");
        return false;
      }
      o->feed = true;
      o->feedValue = static_cast<int>(v);
    } else if (std::strcmp(a, "--every") == 0) {
      if (!hasValue || !ParseInteger(argv[++i], 1, 3600000L, &o->everyMs)) {
        std::fprintf(stderr, "zeph run: --every needs milliseconds from 1 to 3600000\n");
        return false;
      }
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "zeph run: unknown option '%s'\n", a);
      return false;
    } else if (!havePolicy) {
      o->policy = a;
      havePolicy = true;
    } else {
      std::fprintf(stderr, "zeph run: more than one policy given ('%s')\n", a);
      return false;
    }
  }
  return true;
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

void DrainQueue() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

int RunCommand(int argc, char** argv) {
  RunOptions options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: zeph run %s\n", kUsage);
    return 2;
  }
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

  auto* engine = new CZephEngine(options.policy);
  CZephEngine::SetHWnd(&window);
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
      std::string result = Feed(options.feedValue);
      if (!haveResult || result != lastResult) {
        std::printf("pipeline: %d -> %s\n", options.feedValue, result.c_str());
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
  return 0;
}

ZephCommand runCommand("run", kUsage,
                       "run the engine with POLICY (default zeph.xml); print every status "
                       "line, and with --feed N pass N through the pipeline every MS ms "
                       "(default 500)",
                       RunCommand);

}  // namespace
