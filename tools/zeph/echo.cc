// zeph echo: runs the UDP echo service that answers Velbin probes until
// SIGINT or SIGTERM. Runs on the main thread; the service has its worker.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Command.h"
#include "EchoResponder.h"
#include "StopSignal.h"

namespace {

int RunEcho(int argc, char** argv) {
  int port = CEchoResponder::kDefaultPort;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long p = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || p < 1 || p > 65535) {
        std::fprintf(stderr, "zeph echo: --port %s: not a port (1..65535)\n", argv[i]);
        return 2;
      }
      port = static_cast<int>(p);
    } else {
      std::fprintf(stderr, "zeph echo: unexpected argument '%s'\nusage: zeph echo [--port 5602]\n",
                   argv[i]);
      return 2;
    }
  }

  // Before the worker exists, so the signal is taken only here.
  const int signalFd = OpenStopSignalFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "zeph echo: cannot watch for signals: %s\n", std::strerror(errno));
    return 1;
  }

  CEchoResponder echo(port);
  echo.Start();
  if (!echo.IsListening()) {
    std::fprintf(stderr, "zeph echo: cannot listen on UDP port %d\n", port);
    return 1;
  }
  std::printf("zeph echo: listening on UDP port %d\n", port);
  std::fflush(stdout);

  pollfd fd = {signalFd, POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
  echo.Stop();
  std::printf("zeph echo: echoed %llu datagrams\n",
              static_cast<unsigned long long>(echo.GetEchoCount()));
  std::fflush(stdout);
  return 0;
}

ZephCommand echoCommand("echo", "[--port 5602]",
                        "answer Velbin probes: send every UDP datagram of 1 to 255 bytes back to "
                        "its sender until SIGINT/SIGTERM; prints the count on exit",
                        RunEcho);

}  // namespace
