// The desktop sources on a private bus with python-dbusmock's services.
//
// Latency: a property change on the mock UPower (Properties.Set of the
// display device's Percentage, the call made here) to the firing of the
// rule that watches the battery source, reported by the engine's event
// stream; against the bare signal round trip on the same bus: the same Set
// to a plain subscriber of PropertiesChanged (a CBusConnection of this
// process) receiving it. Both are measured from the same Set, so every
// sample pairs them; p50 and p99 per round, aim p99 under 50 ms.
//
// Wake-ups: a host child (message window, 100 ms window timer) running an
// engine with every desktop source (battery, on-battery, power profile,
// metered, connectivity, idle hint, memory pressure and a thermal zone on
// the machine's own kernel files) and its status object on a session bus,
// beside the host alone, over 10 s: the context switches of the engine's
// threads (all but the host's), aim 0. A third child runs the thermal source
// on a fixture file, which has to be sampled (sysfs does not announce a new
// temperature): its wake-ups in 10 s against the samples its interval asks.
//
// Threads: the bench thread makes the calls; the engine's threads and the
// bus loops run as in any host. Unpinned: the mock services are other
// processes.
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.h"
#include "harness.h"
#include "idle_host.h"
#include "zeph/EngineObserver.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/bus.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

constexpr int kRounds = 5;
constexpr int kSamples = 200;
// Every round runs kWarmup + kSamples = 220 Sets and drops the first 20, so its quantiles come
// from 200 pairs.
constexpr int kWarmup = 20;
constexpr double kAimP99Ms = 50.0;
constexpr UINT kTickMs = 100;
// The window is this count times kTickMs: 100 ticks of 100 ms. The report texts say 10 s and the
// thermal reference divides 10000.0 ms, so a change to either constant has to be carried over to
// them.
constexpr int kMeasureTicks = 100;  // 10 s
constexpr DWORD kSettleMs = 1500;   // past the sources' start-up announcements
// Gives the thermal row its reference of 10000 / 2000 = 5 samples. That row's label spells out
// 2000 ms and does not follow this constant.
constexpr int kThermalIntervalMs = 2000;
constexpr const char* kDisplay = "/org/freedesktop/UPower/devices/DisplayDevice";

// A wait with a deadline for one arrival at a time.
struct Arrival {
  std::mutex mutex;
  std::condition_variable cv;
  // Arrivals since the last Reset or Await. Waiting on this count, not on the notification alone,
  // keeps an arrival that comes before the wait from being lost.
  int count = 0;
  double at = 0;
  void Note() {
    // The time is taken before the lock, so waiting for the mutex does not count as latency.
    const double now = zb::NowNs();
    std::lock_guard<std::mutex> lock(mutex);
    at = now;
    ++count;
    cv.notify_one();
  }
  // Returns the time Note recorded, not the time this thread woke, and returns at once if the
  // arrival is already there. Several arrivals before the call collapse into one, with the time of
  // the last.
  double Await() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return count > 0; })) {
      zb::Fail("no arrival within 5 s");
    }
    count = 0;
    return at;
  }
  // Drops arrivals left over from an earlier Set, so the next Await cannot return one of them. The
  // old time stays in `at`, but Await does not read it until a new Note has replaced it.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    count = 0;
  }
};

class FiringObserver : public CEngineObserver {
 public:
  // Lets only firings through; any other event kind would end the wait before the rule has fired.
  void OnEvent(const EVENT& event) override {
    if (event.kind == EV_FIRING) arrival.Note();
  }
  Arrival arrival;
};

// Reads one line of a child's stdout (the daemon's address).
std::string ReadLine(int fd) {
  // Reads byte by byte so that nothing after the newline is taken from the pipe. End of file or a
  // read error also ends the line, so the result can be empty; StartDaemon checks for that.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// --print-address=1 writes the address to the stdout that SpawnChild pipes. --nofork keeps the
// daemon in the spawned process, so the pid returned here is the one to signal and reap. The pipe
// stays open until AwaitChild closes it.
zb::ChildProcess StartDaemon(std::string* address) {
  zb::ChildProcess daemon =
      zb::SpawnChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
  *address = ReadLine(daemon.out);
  if (address->empty()) zb::Fail("dbus-daemon gave no address");
  return daemon;
}

// The address and the bus-client flag have to be set before sd_bus_start. The flag makes the
// connection register with the daemon, which a direct peer connection would not do. The caller
// owns the result and must release it.
sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    zb::Fail("cannot connect to " + address);
  }
  return bus;
}

// GetNameOwner returns an error until a service owns the name, so this polls: up to 500 tries with
// 20 ms between them, at least 10 s in all. A failed call leaves reply null, which
// sd_bus_message_unref accepts.
void WaitForName(sd_bus* bus, const char* name) {
  for (int i = 0; i < 500; ++i) {
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply,
                                     "s", name);
    sd_bus_message_unref(reply);
    if (r >= 0) return;
    usleep(20000);
  }
  zb::Fail(std::string("the mock ") + name + " did not appear");
}

// Blocks until the mock has replied, so the change signal may already have been noted when this
// returns. In the signature "ssv" the variant takes two arguments, its type "d" and then the
// value, which must be passed as a double.
void SetPercentage(sd_bus* bus, double value) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus, "org.freedesktop.UPower", kDisplay,
                                   "org.freedesktop.DBus.Properties", "Set", &error, nullptr,
                                   "ssv", "org.freedesktop.UPower.Device", "Percentage", "d",
                                   value);
  sd_bus_error_free(&error);
  if (r < 0) zb::Fail("Properties.Set on the mock UPower failed");
}

// Nothing is escaped: name and category must be valid as XML text, and params is inserted as
// ready-made XML.
std::string Source(const std::string& name, const std::string& category,
                   const std::string& params = "") {
  return "<source name=\"" + name + "\"><category>" + category +
         "</category><dataloc>Live</dataloc>" + params + "</source>";
}

// A policy with one rule per source that holds for every value.
std::string WatchingPolicy(const std::vector<std::pair<std::string, std::string>>& sources) {
  // In each pair, first must equal the name inside the source element in second, since the rule
  // refers to the source by that name.
  std::string x = "<?xml version=\"1.0\"?><policy><Awareness>";
  for (const auto& s : sources) x += s.second;
  x += "</Awareness><Components><component name=\"noop\"><location>" + zb::NoopPluginPath() +
       "</location></component></Components><Rules>";
  for (const auto& s : sources) {
    x += "<rule><condition><comparison operation=\"BIGGER\"><awareness>" + s.first +
         "</awareness><lowerbound>-1e9</lowerbound></comparison></condition><Action><step "
         "component=\"noop\"/></Action></rule>";
  }
  return x + "</Rules></policy>";
}

// --- the idle host child --------------------------------------------------------

int g_ticks = 0;
std::map<std::string, long long> g_atStart;
long long g_beyond = 0;  // switches of every thread but the host's

// The first tick takes the baseline and the 101st takes the end figure, so exactly 100 tick
// intervals lie between them. Counting from the first tick leaves the engine's start-up out of the
// result.
LRESULT HostProc(HWND hWnd, UINT uMsg, WPARAM, LPARAM) {
  if (uMsg != WM_TIMER) return 0;
  if (g_ticks == 0) g_atStart = zb::ThreadSwitches();
  if (++g_ticks > kMeasureTicks) {
    const std::string self = std::to_string(getpid());
    for (const auto& [tid, count] : zb::ThreadSwitches()) {
      // A thread born after the baseline has no entry there and counts from zero. One that ended
      // before the second snapshot is missing from it and adds nothing.
      auto it = g_atStart.find(tid);
      // On Linux the main thread's id equals the process id, so this test leaves out the thread
      // that runs ChildHost.
      if (tid != self) g_beyond += count - (it == g_atStart.end() ? 0 : it->second);
    }
    // A further tick would pass the test above again and add the same switches to g_beyond a
    // second time, so the timer goes first.
    KillTimer(hWnd, 1);
    PostQuitMessage(0);
  }
  return 0;
}

// A null policy gives the reference host, with no engine at all. The count goes to stdout, where
// CollectBeyond parses it; the error message goes to stderr so that it cannot be mistaken for the
// figure.
int ChildHost(const char* policy) {
  CWnd wnd;
  wnd.m_hWnd = CreateMessageWindow(&HostProc);
  CZephEngine* engine = nullptr;
  if (policy != nullptr) {
    engine = new CZephEngine(policy);
    engine->SetBusStatus(true);
    CZephEngine::SetHWnd(&wnd);
    if (!engine->Start()) {
      std::fprintf(stderr, "bench: the engine did not start\n");
      return 1;
    }
  }
  zb::RunIdleHost(wnd.m_hWnd, kSettleMs, kTickMs, engine);
  DestroyWindow(wnd.m_hWnd);
  std::printf("%lld\n", g_beyond);
  return 0;
}

// Blocks until the child closes its stdout and exits. The exit status is checked first because
// atof turns missing or unreadable output into 0, which would pass for a perfectly idle engine.
double CollectBeyond(const zb::ChildProcess& c) {
  int status = 0;
  long maxrss = 0;
  const std::string out = zb::AwaitChild(c, &status, &maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) zb::Fail("a host child failed: " + out);
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The bench runs itself again for the host children. This test has to come before the set-up
  // below, or each child would start buses and mocks of its own.
  if (argc >= 2 && std::strcmp(argv[1], "--child-host") == 0) {
    return ChildHost(argc >= 3 ? argv[2] : nullptr);
  }
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
    std::printf("  desktop_bench: no dbus-daemon; rows left out\n");
    return 0;
  }
  std::string systemAddress, sessionAddress;
  zb::ChildProcess systemDaemon = StartDaemon(&systemAddress);
  zb::ChildProcess sessionDaemon = StartDaemon(&sessionAddress);
  // Set before the mocks and host children are spawned, because they inherit this environment. The
  // last argument replaces addresses already present, which keeps the mocks off the machine's own
  // buses.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", systemAddress.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", sessionAddress.c_str(), 1);
  std::vector<zb::ChildProcess> mocks;
  for (const char* t : {"upower", "power_profiles_daemon", "networkmanager", "logind"}) {
    // A mock's stdout is a pipe that is read only at the end of the run. Its call log goes to
    // /dev/null because the 1100 Sets of the latency part could otherwise fill the pipe and block
    // the mock.
    mocks.push_back(zb::SpawnChild(
        {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", t, "-l", "/dev/null"}));
  }
  sd_bus* bus = Connect(systemAddress);
  for (const char* name : {"org.freedesktop.UPower", "net.hadess.PowerProfiles",
                           "org.freedesktop.NetworkManager", "org.freedesktop.login1"}) {
    WaitForName(bus, name);
  }
  sd_bus_call_method(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                     "org.freedesktop.DBus.Mock", "AddProperty", nullptr, nullptr, "ssv",
                     "org.freedesktop.NetworkManager", "Metered", "u", 2u);
  SetPercentage(bus, 50.0);

  // Declared outside both parts, so the policies and the thermal fixture exist until main returns,
  // after the host children that read them have ended.
  zb::TempDir dir;
  // --- latency -----------------------------------------------------------------
  {
    const std::string policy = dir.Path() + "/battery.xml";
    zb::WriteFile(policy, WatchingPolicy({{"battery", Source("battery",
                                                             "Awareness.DeviceAware.Battery")}}));
    FiringObserver observer;
    // The signal callback below holds a reference to this, so it has to outlive the watch; Unwatch
    // is called before the block ends.
    Arrival bare;
    std::string error;
    std::shared_ptr<CBusConnection> subscriber =
        CBusConnection::Open(CBusConnection::BK_SYSTEM, &error);
    if (subscriber == nullptr) zb::Fail("cannot open the subscriber: " + error);
    const int watch = subscriber->WatchSignals(
        "org.freedesktop.DBus.Properties",
        [&bare](const std::string&, const std::string& path, const std::string&,
                const std::string& member, const std::vector<BUSVALUE>&) {
          // Other objects announce changes through the same interface. Without the path test, one
          // of those could be taken for the echo of our Set.
          if (member == "PropertiesChanged" && path == kDisplay) bare.Note();
        },
        "", nullptr);
    auto* engine = new CZephEngine(policy.c_str());
    engine->SetObserver(&observer);
    if (!engine->Start()) zb::Fail("the battery policy did not start");
    Sleep(kSettleMs);
    std::vector<zb::Round> p50s, p99s;
    int n = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> ours, ref;
      for (int i = 0; i < kWarmup + kSamples; ++i) {
        // Both are cleared before t0, so a late arrival from the previous Set cannot be paired
        // with this one.
        observer.arrival.Reset();
        bare.Reset();
        const double t0 = zb::NowNs();
        // The values run 10.5, 11.5 up to 89.5 and then start again at 10.5. As n carries on
        // across rounds, each Set differs from the one before and from the initial 50.0, so each
        // is a real change.
        SetPercentage(bus, 10.0 + (n++ % 80) + 0.5);
        // The order of the two waits does not skew the figures, since each Arrival keeps the time
        // it was noted.
        const double tRef = bare.Await();
        const double tOurs = observer.arrival.Await();
        // Skipped only after both waits, so a warm-up Set is fully delivered before the next one
        // goes out.
        if (i < kWarmup) continue;
        ours.push_back((tOurs - t0) / 1e6);
        ref.push_back((tRef - t0) / 1e6);
      }
      p50s.push_back({zb::Quantile(ours, 0.5), zb::Quantile(ref, 0.5)});
      p99s.push_back({zb::Quantile(ours, 0.99), zb::Quantile(ref, 0.99)});
      std::printf("  round %d: change to firing p50 %.3f ms p99 %.3f ms; bare signal p50 %.3f ms "
                  "p99 %.3f ms (%d samples)\n",
                  round + 1, p50s.back().ours, p99s.back().ours, p50s.back().ref,
                  p99s.back().ref, kSamples);
    }
    // The engine is stopped and deleted while the observer it was given still exists.
    engine->Stop();
    delete engine;
    subscriber->Unwatch(watch);
    zb::ReportInfo("UPower property change to the rule's firing, p50 (ref: bare signal)", "ms",
                   p50s, "unpinned: the mock service is another process");
    zb::ReportJudged("UPower property change to the rule's firing, p99 (ref: bare signal)", "ms",
                     p99s, "< 50 ms",
                     [](const zb::RoundFigures& f) { return f.ours < kAimP99Ms; },
                     "unpinned: the mock service is another process");
  }

  // --- wake-ups ---------------------------------------------------------------------
  {
    const std::string every = dir.Path() + "/desktop.xml";
    zb::WriteFile(every, WatchingPolicy({
                             {"battery", Source("battery", "Awareness.DeviceAware.Battery")},
                             {"onbattery", Source("onbattery", "Awareness.DeviceAware.OnBattery")},
                             {"profile", Source("profile", "Awareness.DeviceAware.PowerProfile")},
                             {"metered", Source("metered", "Awareness.NetworkAware.Metered")},
                             {"connectivity",
                              Source("connectivity", "Awareness.NetworkAware.Connectivity")},
                             {"idle", Source("idle", "Awareness.DeviceAware.Idle")},
                             {"pressure", Source("pressure", "Awareness.DeviceAware.Pressure",
                                                 "<param name=\"resource\">memory</param>")},
                             {"temperature",
                              Source("temperature", "Awareness.DeviceAware.Temperature")},
                         }));
    const std::string root = dir.Path() + "/root";
    const std::string zone = root + "/sys/class/thermal/thermal_zone0";
    if (std::system(("mkdir -p '" + zone + "'").c_str()) != 0) zb::Fail("mkdir failed");
    // The kernel's thermal files hold thousandths of a degree Celsius, so 41000 stands for 41
    // degrees. Nothing rewrites the file, so the temperature stays constant while it is sampled.
    zb::WriteFile(zone + "/temp", "41000\n");
    const std::string thermal = dir.Path() + "/thermal.xml";
    zb::WriteFile(thermal,
                  WatchingPolicy({{"temperature",
                                   Source("temperature", "Awareness.DeviceAware.Temperature",
                                          "<param name=\"root\">" + root +
                                              "</param><param name=\"Interval\">" +
                                              std::to_string(kThermalIntervalMs) +
                                              "</param>")}}));
    char exe[4096];
    // readlink does not terminate the string, so one byte of the buffer is kept back for the
    // terminator written below.
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) zb::Fail("cannot find this program's path");
    exe[len] = '\0';
    std::vector<zb::Round> rounds, thermalRounds;
    std::vector<double> beyond;
    for (int round = 0; round < kRounds; ++round) {
      // All three children are started before the first is awaited, so their windows overlap and a
      // busy spell of the machine touches them alike. Each prints one short line, which the pipe
      // holds until its turn to be read.
      const zb::ChildProcess ours = zb::SpawnChild({exe, "--child-host", every});
      const zb::ChildProcess ref = zb::SpawnChild({exe, "--child-host"});
      const zb::ChildProcess zoneHost = zb::SpawnChild({exe, "--child-host", thermal});
      const double a = CollectBeyond(ours);
      const double b = CollectBeyond(ref);
      const double z = CollectBeyond(zoneHost);
      rounds.push_back({a, b});
      beyond.push_back(a - b);
      thermalRounds.push_back({z, 10000.0 / kThermalIntervalMs});
      std::printf("  round %d: every desktop source and the status object: %.0f context "
                  "switches beyond the host thread in 10 s (host alone %.0f); a sampled thermal "
                  "zone at %d ms: %.0f\n",
                  round + 1, a, b, kThermalIntervalMs, z);
    }
    // The verdict rests on the median of the per-round differences, not on the round figures
    // handed to the lambda. Differences of 0, 0, 2, 0 and 1 have the median 0 and pass; one
    // disturbed round does not decide the result.
    const double extra = zb::Median(beyond);
    zb::ReportJudged("idle engine, every desktop source: wake-ups in 10 s beyond the host's",
                     "switches", rounds, "0 beyond host",
                     [extra](const zb::RoundFigures&) { return extra <= 0.0; },
                     "unpinned: whole processes, side by side");
    zb::ReportInfo("thermal zone sampled at 2000 ms: wake-ups in 10 s (ref: its samples)",
                   "switches", thermalRounds, "unpinned: whole processes, side by side");
  }

  sd_bus_flush_close_unref(bus);
  // The signals go out before any AwaitChild call, which reads to end of file and would block for
  // as long as the process ran.
  for (zb::ChildProcess& m : mocks) kill(m.pid, SIGTERM);
  kill(systemDaemon.pid, SIGTERM);
  kill(sessionDaemon.pid, SIGTERM);
  for (zb::ChildProcess* c : {&systemDaemon, &sessionDaemon}) {
    int status;
    long rss;
    zb::AwaitChild(*c, &status, &rss);
  }
  // The statuses are not examined: these processes were ended by our own SIGTERM, and the call
  // serves to drain the pipes and reap them.
  for (zb::ChildProcess& m : mocks) {
    int status;
    long rss;
    zb::AwaitChild(m, &status, &rss);
  }
  return 0;
}
