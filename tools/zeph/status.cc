// zeph status: what the engines of this user publish.
//
// Without options: prints the status text that the latest engine of this
// user published, read from the status board's shared area (another
// process's engine writes it; no engine runs here). Output contract: the
// text and a line break on stdout, exit 0 while the engine that published
// it runs; when that engine has ended, the text all the same, a line on
// stderr saying so, and exit 3; when no engine has published a text yet, a
// note on stderr and exit 1. With --watch: the current text (if any), then
// each new text as it appears (polled every 100 ms), until SIGINT or
// SIGTERM; exit 0. Reading never creates the shared area.
//
// --list: one line per engine on the session bus, "PID<TAB>POLICY<TAB>
// ACTION" (with --json one object per line: engine, pid, policy, action,
// status, values); exit 1 when none. --follow: each change of every
// engine's object as it happens, "PID PROPERTY: VALUE", "PID Fired: rule N:
// CHAIN", "PID started" and "PID ended" (with --json one object per line:
// engine, pid, event "property"/"fired"/"started"/"ended", and name/value
// or rule/action), until SIGINT or SIGTERM. Without a session bus both say
// so in one line on stderr and read the status area instead (--list prints
// its text as plain status does; --follow is --watch).

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Command.h"
#include "CommandLine.h"
#include "zeph/port/descriptor.h"
#include "zeph/ZephEngine.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/bus.h"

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

// --- the session bus ------------------------------------------------------------

constexpr const char* kEnginePrefix = "org.zeph.Engine.";
constexpr const char* kEnginePath = "/org/zeph/Engine";
constexpr const char* kEngineInterface = "org.zeph.Engine1";

// "org.zeph.Engine.p1234_1" -> 1234; 0 when the name has no such form.
unsigned long PidOfName(const std::string& name) {
  const size_t at = std::string(kEnginePrefix).size();
  if (name.size() <= at + 1 || name[at] != 'p') return 0;
  return std::strtoul(name.c_str() + at + 1, nullptr, 10);
}

nlohmann::json ToJson(const BUSVALUE& value) {
  const BUSVALUE& v = value.Unwrapped();
  switch (v.type) {
    case 's': case 'o': case 'g': return v.s;
    case 'b': return v.b;
    case 'd': return v.d;
    case 'q': case 'u': case 't': return v.u;
    case 'y': case 'n': case 'i': case 'x': return v.i;
    case 'a': {
      if (v.s.size() >= 2 && v.s[0] == '{') {
        nlohmann::json object = nlohmann::json::object();
        for (const BUSVALUE& e : v.items) {
          if (e.items.size() == 2) object[e.items[0].s] = ToJson(e.items[1]);
        }
        return object;
      }
      nlohmann::json array = nlohmann::json::array();
      for (const BUSVALUE& item : v.items) array.push_back(ToJson(item));
      return array;
    }
    default: return nullptr;
  }
}

std::string ToText(const BUSVALUE& value) {
  const BUSVALUE& v = value.Unwrapped();
  if (v.type == 'a' && v.s == "{ss}") {
    std::string text;
    for (const BUSVALUE& e : v.items) {
      if (e.items.size() == 2) text += e.items[0].s + "=" + e.items[1].s + "; ";
    }
    return text;
  }
  const nlohmann::json j = ToJson(v);
  return j.is_string() ? j.get<std::string>() : j.dump();
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int ListCommand(CBusConnection& bus, bool json) {
  std::vector<std::string> names;
  std::string error;
  if (!bus.CallListNames(&names, &error)) {
    std::fprintf(stderr, "zeph status: cannot list the session bus's names: %s\n", error.c_str());
    return 1;
  }
  int count = 0;
  for (const std::string& name : names) {
    if (name.rfind(kEnginePrefix, 0) != 0) continue;
    std::vector<std::pair<std::string, BUSVALUE>> properties;
    // An engine that ended between the list and the call is left out.
    if (!bus.CallGetAll(name, kEnginePath, kEngineInterface, &properties, &error)) continue;
    std::map<std::string, BUSVALUE> p(properties.begin(), properties.end());
    ++count;
    if (json) {
      nlohmann::json line = {{"engine", name},
                             {"pid", ToJson(p["Pid"])},
                             {"policy", ToJson(p["PolicyPath"])},
                             {"action", ToJson(p["Action"])},
                             {"status", ToJson(p["Status"])},
                             {"values", ToJson(p["Values"])}};
      PrintLine(line.dump());
    } else {
      PrintLine(ToText(p["Pid"]) + "\t" + ToText(p["PolicyPath"]) + "\t" + ToText(p["Action"]));
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "zeph status: no engine on the session bus\n");
    return 1;
  }
  return 0;
}

int FollowCommand(CBusConnection& bus, bool json, int signalFd) {
  // The unique name of each engine's connection -> its engine name; filled
  // here first, then by the bus loop's owner changes.
  auto mutex = std::make_shared<std::mutex>();
  auto engines = std::make_shared<std::map<std::string, std::string>>();
  auto engineOf = [mutex, engines](const std::string& sender) {
    std::lock_guard<std::mutex> lock(*mutex);
    auto it = engines->find(sender);
    return it == engines->end() ? std::string() : it->second;
  };
  auto report = [json](const std::string& engine, const char* event, nlohmann::json extra,
                       const std::string& text) {
    if (json) {
      nlohmann::json line = {{"engine", engine}, {"pid", PidOfName(engine)}, {"event", event}};
      line.update(extra);
      PrintLine(line.dump());
    } else {
      PrintLine(std::to_string(PidOfName(engine)) + " " + text);
    }
  };
  const int owners = bus.WatchSignals(
      "org.freedesktop.DBus.Properties",
      [engineOf, report](const std::string& sender, const std::string& path, const std::string&,
                         const std::string& member, const std::vector<BUSVALUE>& args) {
        if (member != "PropertiesChanged" || path != kEnginePath || args.size() < 2 ||
            args[0].s != kEngineInterface) {
          return;
        }
        const std::string engine = engineOf(sender);
        if (engine.empty()) return;
        for (const BUSVALUE& e : args[1].items) {
          if (e.items.size() != 2) continue;
          report(engine, "property", {{"name", e.items[0].s}, {"value", ToJson(e.items[1])}},
                 e.items[0].s + ": " + ToText(e.items[1]));
        }
      },
      kEnginePrefix,
      [mutex, engines, report](const std::string& name, const std::string& oldOwner,
                               const std::string& newOwner) {
        {
          std::lock_guard<std::mutex> lock(*mutex);
          if (!oldOwner.empty()) engines->erase(oldOwner);
          if (!newOwner.empty()) (*engines)[newOwner] = name;
        }
        if (newOwner.empty()) {
          report(name, "ended", nlohmann::json::object(), "ended");
        } else if (oldOwner.empty()) {
          report(name, "started", nlohmann::json::object(), "started");
        }
      });
  const int fired = bus.WatchSignals(
      kEngineInterface,
      [engineOf, report](const std::string& sender, const std::string& path, const std::string&,
                         const std::string& member, const std::vector<BUSVALUE>& args) {
        if (member != "Fired" || path != kEnginePath || args.size() != 2) return;
        const std::string engine = engineOf(sender);
        if (engine.empty()) return;
        report(engine, "fired", {{"rule", args[0].i}, {"action", args[1].s}},
               "Fired: rule " + std::to_string(args[0].i) + ": " + args[1].s);
      },
      "", nullptr);
  if (owners == 0 || fired == 0) {
    std::fprintf(stderr, "zeph status: cannot follow the session bus's signals\n");
    return 1;
  }
  // Engines already running: known before their next signal (one that
  // came before this is only missed, never misnamed).
  std::vector<std::string> names;
  std::string error;
  if (bus.CallListNames(&names, &error)) {
    for (const std::string& name : names) {
      std::string owner;
      if (name.rfind(kEnginePrefix, 0) != 0 || !bus.CallGetNameOwner(name, &owner, &error)) {
        continue;
      }
      std::lock_guard<std::mutex> lock(*mutex);
      (*engines)[owner] = name;
    }
  }
  for (;;) {
    const int n = WaitForReadable(&signalFd, 1, -1);
    if (n > 0) break;
    if (n < 0) {
      std::fprintf(stderr, "zeph status: poll failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  bus.Unwatch(owners);
  bus.Unwatch(fired);
  return 0;
}

struct StatusOptions {
  bool watch = false;
  bool list = false;
  bool follow = false;
  bool json = false;
};

int RunStatus(const StatusOptions& o) {
  if (!o.list && !o.follow) return StatusCommand(o.watch);
  // Before the bus's loop thread exists, so that it inherits the blocked
  // stop signals.
  int signalFd = -1;
  if (o.follow) {
    signalFd = OpenStopSignalFd();
    if (signalFd < 0) {
      std::fprintf(stderr, "zeph status: cannot watch for signals: %s\n", std::strerror(errno));
      return 1;
    }
  }
  std::string error;
  std::shared_ptr<CBusConnection> bus = CBusConnection::Open(CBusConnection::BK_SESSION, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "zeph status: no session bus (%s); reading the status area\n",
                 error.c_str());
    if (o.follow) ::close(signalFd);
    return StatusCommand(o.follow);
  }
  return o.list ? ListCommand(*bus, o.json) : FollowCommand(*bus, o.json, signalFd);
}

std::function<int()> DefineStatus(CLI::App& app) {
  auto o = std::make_shared<StatusOptions>();
  zephcli::AddFlag(app, "--watch", &o->watch, "print each new status line until interrupted");
  zephcli::AddFlag(app, "--list", &o->list, "list the engines on the session bus");
  zephcli::AddFlag(app, "--follow", &o->follow,
                   "print each change of the engines on the session bus until interrupted");
  zephcli::AddFlag(app, "--json", &o->json, "with --list or --follow: one JSON object a line");
  return [o] { return RunStatus(*o); };
}

ZephCommand statusCommand("status", "[--watch | --list | --follow] [--json]",
                          "print the status line the latest engine of this user published; "
                          "with --watch, each new one until interrupted; --list and --follow "
                          "read the engines' objects on the session bus",
                          DefineStatus);

}  // namespace
