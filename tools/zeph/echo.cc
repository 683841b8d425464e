// zeph echo: runs the UDP echo service that answers Velbin probes until
// SIGINT or SIGTERM. Runs on the main thread; the service has its worker.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "Command.h"
#include "CommandLine.h"
#include "EchoResponder.h"
#include "zeph/port/descriptor.h"
#include "zeph/port/notify.h"

namespace {

int RunEcho(int port) {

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
  // Under systemd (Type=notify) the unit counts as started from here on.
  if (!NotifyServiceManager("READY=1")) {
    std::fprintf(stderr, "zeph echo: cannot tell the service manager: %s\n", std::strerror(errno));
  }

  while (WaitForReadable(&signalFd, 1, -1) == 0) {
  }
  NotifyServiceManager("STOPPING=1");
  echo.Stop();
  std::printf("zeph echo: echoed %llu datagrams\n",
              static_cast<unsigned long long>(echo.GetEchoCount()));
  std::fflush(stdout);
  return 0;
}

std::function<int()> DefineEcho(CLI::App& app) {
  auto port = std::make_shared<long>(CEchoResponder::kDefaultPort);
  zephcli::AddInteger(app, "--port", port.get(), 1, 65535, "PORT",
                      "the UDP port to answer on (default 5602)", "a port (1..65535)");
  return [port] { return RunEcho(static_cast<int>(*port)); };
}

ZephCommand echoCommand("echo", "[--port 5602]",
                        "answer Velbin probes: send every UDP datagram of 1 to 255 bytes back to "
                        "its sender until SIGINT/SIGTERM; prints the count on exit",
                        DefineEcho);

}  // namespace
