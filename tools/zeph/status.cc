// zeph status: prints the status text that the latest engine of this user
// published, read from the status board's shared area (another process's
// engine writes it; no engine runs here).
//
// Output contract: the text and a line break on stdout, exit 0 while the
// engine that published it runs; when that engine has ended, the text all
// the same, a line on stderr saying so, and exit 3; when no engine has
// published a text yet, a note on stderr and exit 1. With --watch: the
// current text (if any), then each new text as it appears (polled every
// 100 ms), until SIGINT or SIGTERM; exit 0. Reading never creates the
// shared area.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "Command.h"
#include "CommandLine.h"
#include "zeph/port/descriptor.h"
#include "zeph/ZephEngine.h"
#include "zeph/ZephFormat.h"

namespace {

constexpr int kPollMs = 100;

std::string CurrentText() {
  const char* text = CZephEngine::GetFormatValue();
  return text != nullptr ? std::string(text) : std::string();
}

int StatusCommand(bool watch) {

  std::string last = CurrentText();
  if (!watch) {
    if (last.empty()) {
      std::fprintf(stderr, "zeph status: no engine has published a status yet\n");
      return 1;
    }
    std::printf("%s\n", last.c_str());
    if (!CZephFormat::IsPublisherRunning()) {
      std::fflush(stdout);
      std::fprintf(stderr, "zeph status: the engine that published this status has ended\n");
      return 3;
    }
    return 0;
  }

  const int signalFd = OpenStopSignalFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "zeph status: cannot watch for signals: %s\n", std::strerror(errno));
    return 1;
  }
  if (!last.empty()) {
    std::printf("%s\n", last.c_str());
    std::fflush(stdout);
  }
  for (;;) {
    const int n = WaitForReadable(&signalFd, 1, kPollMs);
    if (n > 0) break;
    if (n < 0) {
      std::fprintf(stderr, "zeph status: poll failed: %s\n", std::strerror(errno));
      return 1;
    }
    std::string text = CurrentText();
    if (text != last && !text.empty()) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    }
    last = text;
  }
  return 0;
}

std::function<int()> DefineStatus(CLI::App& app) {
  auto watch = std::make_shared<bool>(false);
  zephcli::AddFlag(app, "--watch", watch.get(), "print each new status line until interrupted");
  return [watch] { return StatusCommand(*watch); };
}

ZephCommand statusCommand("status", "[--watch]",
                          "print the status line the latest engine of this user published; "
                          "with --watch, each new one until interrupted",
                          DefineStatus);

}  // namespace
