// CBusConnection against a private dbus-daemon: one connection exports an
// object, another follows it. The first read, a change, a value that is no
// longer of the object's type, the owner going and coming back, signals
// with their arguments, and Unwatch ending the handlers. Skipped, saying
// so, only where dbus-daemon cannot be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zeph/port/bus.h"

// Runs each scenario against the real bus protocol and checks what handlers record as plain
// strings. The following test starts its own daemon, publishes its address through the
// environment, and only then opens connections, since a session connection finds its bus there.
// Handlers turn each value into text and append it to a mutex-guarded list, which the test thread
// waits on or counts. Absence is proved by ordering, not by sleeping: a later event or a completed
// call shows that anything sent earlier would have arrived.
extern char** environ;

namespace {

// A private bus daemon for one test, its address in DBUS_SESSION_BUS_ADDRESS.
class PrivateBus {
 public:
  // The daemon's standard output is the pipe, so reading one line both gets the address and waits
  // until the daemon has printed it. On any failure m_address stays empty and Up() is false.
  PrivateBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"),
                    nullptr};
    // A failed spawn leaves the pid unspecified, so it is zeroed to keep the destructor from
    // signalling an unrelated process.
    if (posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv, environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read below would never see end of file when the
    // daemon exits without printing an address.
    close(fds[1]);
    char c;
    while (m_pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') m_address += c;
    close(fds[0]);
    if (!m_address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
  }
  ~PrivateBus() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      // Reaps the child, so no zombie is left behind.
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Up() const { return !m_address.empty(); }

 private:
  pid_t m_pid = 0;
  std::string m_address;
};

// What the handlers saw, awaited with a deadline.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
    cv.notify_all();
  }
  // Searches everything recorded so far, so an event that came before the call counts too. Clear
  // the list first when the same text must be seen again. Gives up with false after five seconds.
  bool WaitFor(const std::string& e) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const std::string& x : events) {
        if (x == e) return true;
      }
      return false;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
};

// Gives a value one comparable spelling, type first. For an array, v.s holds the element type and
// each item is a key and value pair of strings: {a: 1, b: 2} becomes "a{ss}:a=1,b=2,". An item
// with fewer than two parts makes at() throw.
std::string Describe(const BUSVALUE& v) {
  switch (v.type) {
    case 's': return "s:" + v.s;
    case 'u': return "u:" + std::to_string(v.u);
    case 'i': return "i:" + std::to_string(v.i);
    case 'b': return v.b ? "b:true" : "b:false";
    case 'a': {
      std::string text = "a" + v.s + ":";
      for (const BUSVALUE& e : v.items) text += e.items.at(0).s + "=" + e.items.at(1).s + ",";
      return text;
    }
    default: return std::string(1, v.type);
  }
}

constexpr const char* kName = "org.zeph.Test.Exporter";
constexpr const char* kPath = "/org/zeph/Test";
constexpr const char* kIface = "org.zeph.Test1";

// Exports the object before requesting the name, so a reader that reacts to the new owner finds
// the object already there. Returns null if any step fails.
std::shared_ptr<CBusConnection> Exporter(int* object) {
  std::string error;
  auto bus = CBusConnection::Open(CBusConnection::BK_SESSION, &error);
  if (bus == nullptr) return nullptr;
  *object = bus->ExportObject(kPath, kIface,
                              {{"Text", BUSVALUE::String("first")},
                               {"Count", BUSVALUE::Uint32(7)},
                               {"Map", BUSVALUE::StringDict({{"a", "1"}})}},
                              {{"Fired", "is"}});
  if (*object == 0 || !bus->RequestName(kName, &error)) return nullptr;
  return bus;
}

TEST(BusConnection, FollowsAnObjectThroughReadsChangesSignalsAndItsOwnerGoingAndComing) {
  PrivateBus daemon;
  if (!daemon.Up()) GTEST_SKIP() << "dbus-daemon cannot be started";
  std::string error;
  auto reader = CBusConnection::Open(CBusConnection::BK_SESSION, &error);
  ASSERT_NE(reader, nullptr) << error;

  Seen seen;
  // Only "Text" is named here, yet the waits below expect Count and Map from the same watch.
  const int watch = reader->WatchProperties(
      kName, kPath, kIface, "Text",
      [&](const std::string& name, const BUSVALUE& value) { seen.Add(name + "=" + Describe(value)); },
      [&](bool present) { seen.Add(present ? "present" : "absent"); });
  ASSERT_NE(watch, 0);
  EXPECT_TRUE(seen.WaitFor("absent"));  // nobody owns the name yet

  int object = 0;
  auto exporter = Exporter(&object);
  ASSERT_NE(exporter, nullptr);
  EXPECT_TRUE(seen.WaitFor("present"));
  EXPECT_TRUE(seen.WaitFor("Text=s:first"));
  EXPECT_TRUE(seen.WaitFor("Count=u:7"));
  EXPECT_TRUE(seen.WaitFor("Map=a{ss}:a=1,"));

  exporter->SetProperty(object, "Text", BUSVALUE::String("second"));
  exporter->SetProperty(object, "Count", BUSVALUE::String("not a number"));  // refused
  exporter->SetProperty(object, "Map", BUSVALUE::StringDict({{"a", "1"}, {"b", "2"}}));
  // Map was set after the refused Count, so once this arrives a Count change would already be in
  // the list, and the loop below can rely on its absence.
  EXPECT_TRUE(seen.WaitFor("Map=a{ss}:a=1,b=2,"));
  EXPECT_TRUE(seen.WaitFor("Text=s:second"));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (const std::string& e : seen.events) EXPECT_NE(e, "Count=s:not a number");
  }

  Seen signals;
  // The prefix "org.zeph.Test." covers kName, and an empty owner means the name was released.
  const int signalWatch = reader->WatchSignals(
      kIface,
      [&](const std::string&, const std::string& path, const std::string&,
          const std::string& member, const std::vector<BUSVALUE>& args) {
        std::string text = path + " " + member;
        for (const BUSVALUE& a : args) text += " " + Describe(a);
        signals.Add(text);
      },
      "org.zeph.Test.", [&](const std::string& name, const std::string&, const std::string& owner) {
        signals.Add(name + (owner.empty() ? " gone" : " came"));
      });
  ASSERT_NE(signalWatch, 0);
  exporter->EmitSignal(object, "Fired", {BUSVALUE::Int32(-1), BUSVALUE::String("a-->b")});
  EXPECT_TRUE(signals.WaitFor("/org/zeph/Test Fired i:-1 s:a-->b"));

  // The exporter goes: absent; a new one comes: read again from the start.
  exporter.reset();
  EXPECT_TRUE(seen.WaitFor("absent"));
  EXPECT_TRUE(signals.WaitFor(std::string(kName) + " gone"));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Without this, the "Text=s:first" of the first exporter would satisfy the wait below.
    seen.events.clear();
  }
  auto again = Exporter(&object);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(seen.WaitFor("Text=s:first"));
  EXPECT_TRUE(signals.WaitFor(std::string(kName) + " came"));

  // After Unwatch nothing more arrives.
  reader->Unwatch(watch);
  reader->Unwatch(signalWatch);
  const size_t before = seen.Count();
  const size_t signalsBefore = signals.Count();
  again->SetProperty(object, "Text", BUSVALUE::String("third"));
  again->EmitSignal(object, "Fired", {BUSVALUE::Int32(2), BUSVALUE::String("c")});
  // Sends both messages on before the reader's call; if they were still queued, equal counts would
  // prove nothing.
  again->Flush();
  // A round trip through the daemon: what was sent before it has arrived.
  std::vector<std::string> names;
  ASSERT_TRUE(reader->CallListNames(&names, &error)) << error;
  EXPECT_EQ(seen.Count(), before);
  EXPECT_EQ(signals.Count(), signalsBefore);

  std::vector<std::pair<std::string, BUSVALUE>> properties;
  ASSERT_TRUE(reader->CallGetAll(kName, kPath, kIface, &properties, &error)) << error;
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : properties) got[name] = Describe(value);
  // The change did take effect, so the silence above comes from Unwatch. A missing property would
  // give an empty string here and fail.
  EXPECT_EQ(got["Text"], "s:third");
  std::string owner;
  EXPECT_TRUE(reader->CallGetNameOwner(kName, &owner, &error));
  EXPECT_EQ(owner, again->UniqueName());
}

TEST(BusConnection, NoDaemonIsAnErrorNotAHang) {
  // Replaces the address an earlier test may have left in the process environment.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zeph-bus", 1);
  std::string error;
  EXPECT_EQ(CBusConnection::Open(CBusConnection::BK_SESSION, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
