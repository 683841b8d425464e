/*
 * Runs a D-Bus connection on a thread of its own and turns its messages into callbacks and
 * BUSVALUE trees. Once that thread runs, the sd-bus handle is used there alone: callers queue
 * tasks with Post, or with RunSync when they need the result, and an eventfd wakes the poll. A
 * pass of the loop runs queued tasks, then due timers, then bus messages, and sleeps until the
 * next deadline. Property watches follow a service from owner to owner, and a generation number
 * drops replies meant for an earlier one. A lost connection is not reopened; Shared makes a new
 * one instead.
 */
#include "zeph/port/bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "zeph/port/worker.h"

// --- BUSVALUE ------------------------------------------------------------------

BUSVALUE BUSVALUE::String(const std::string& text) {
  BUSVALUE v;
  v.type = 's';
  v.s = text;
  return v;
}

// Fills i as well as u, so a reader can take i for signed and unsigned values alike, while Encode
// takes u for the unsigned types. Int32 fills i alone.
BUSVALUE BUSVALUE::Uint32(uint32_t value) {
  BUSVALUE v;
  v.type = 'u';
  v.u = value;
  v.i = value;
  return v;
}

BUSVALUE BUSVALUE::Int32(int32_t value) {
  BUSVALUE v;
  v.type = 'i';
  v.i = value;
  return v;
}

BUSVALUE BUSVALUE::Bool(bool value) {
  BUSVALUE v;
  v.type = 'b';
  v.b = value;
  return v;
}

BUSVALUE BUSVALUE::Double(double value) {
  BUSVALUE v;
  v.type = 'd';
  v.d = value;
  return v;
}

// An array keeps its element signature in s, because an empty one has no item to derive it from:
// with no pairs at all this still gives "a{ss}". Pairs stay in the order given, and duplicate keys
// are not merged.
BUSVALUE BUSVALUE::StringDict(const std::vector<std::pair<std::string, std::string>>& pairs) {
  BUSVALUE v;
  v.type = 'a';
  v.s = "{ss}";
  for (const auto& [key, value] : pairs) {
    BUSVALUE entry;
    entry.type = 'e';
    entry.items.push_back(String(key));
    entry.items.push_back(String(value));
    v.items.push_back(std::move(entry));
  }
  return v;
}

// strchr also matches the terminating zero, so without the first test an empty value (type 0)
// would pass as an integer.
bool BUSVALUE::IsInteger() const { return type != 0 && std::strchr("ynqiuxt", type) != nullptr; }

// Builds the D-Bus type string, recursing into structs and dictionary entries: a struct of a
// string and a Uint32 gives "(su)". A variant gives plain "v" whatever it holds, since the
// signature of its content travels with the value.
std::string BUSVALUE::Signature() const {
  switch (type) {
    case 'a':
      return "a" + s;
    case 'e': {
      std::string sig = "{";
      for (const BUSVALUE& item : items) sig += item.Signature();
      return sig + "}";
    }
    case 'r': {
      std::string sig = "(";
      for (const BUSVALUE& item : items) sig += item.Signature();
      return sig + ")";
    }
    case 0:
      return "";
    default:
      return std::string(1, type);
  }
}

// Takes off one variant layer; a variant inside a variant keeps the inner one. The result refers
// into this value and must not outlive it.
const BUSVALUE& BUSVALUE::Unwrapped() const {
  return type == 'v' && items.size() == 1 ? items[0] : *this;
}

namespace {

bool IsContainer(char type) { return type == 'a' || type == 'v' || type == 'r' || type == 'e'; }

// Reads the next complete value at the message's read position. 1 read, 0
// at the end of the current container, negative errno on a failure.
int DecodeOne(sd_bus_message* m, BUSVALUE* out) {
  char type = 0;
  const char* contents = nullptr;
  // For a container, contents is the signature inside it: an "a{sv}" argument peeks as 'a' with
  // "{sv}", and each entry within as 'e' with "sv". Entering the container needs exactly that
  // string.
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  out->type = type;
  if (IsContainer(type)) {
    const std::string inner = contents != nullptr ? contents : "";
    r = sd_bus_message_enter_container(m, type, inner.c_str());
    if (r < 0) return r;
    if (type == 'a') out->s = inner;
    // The recursion ends when the peek answers 0, which inside a container means its end. Only
    // then can the container be left, which moves the read position on to the value after it.
    for (;;) {
      BUSVALUE item;
      r = DecodeOne(m, &item);
      if (r < 0) return r;
      if (r == 0) break;
      out->items.push_back(std::move(item));
    }
    r = sd_bus_message_exit_container(m);
    return r < 0 ? r : 1;
  }
  // sd-bus writes as many bytes as the D-Bus type needs, and for a boolean that is a whole int, so
  // a bool member here would be overrun. A string comes back as a pointer into the message and is
  // copied before the message goes.
  union {
    uint8_t y;
    int bl;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
    const char* str;
  } raw;
  std::memset(&raw, 0, sizeof raw);
  r = sd_bus_message_read_basic(m, type, &raw);
  if (r < 0) return r;
  switch (type) {
    case 'y': out->i = raw.y; out->u = raw.y; break;
    case 'b': out->b = raw.bl != 0; break;
    case 'n': out->i = raw.n; break;
    case 'q': out->u = raw.q; out->i = raw.q; break;
    case 'i': case 'h': out->i = raw.i; break;
    case 'u': out->u = raw.u; out->i = raw.u; break;
    case 'x': out->i = raw.x; break;
    // u holds the exact value. Above INT64_MAX, i wraps to a negative number: 2^64 - 1 reads as
    // -1.
    case 't': out->u = raw.t; out->i = static_cast<int64_t>(raw.t); break;
    case 'd': out->d = raw.d; break;
    case 's': case 'o': case 'g': out->s = raw.str != nullptr ? raw.str : ""; break;
    default: break;
  }
  return 1;
}

// Reads until the end or the first failure, without telling the two apart, so a message that
// cannot be read to its end gives a shorter list. Callers check the size before they index.
std::vector<BUSVALUE> DecodeAll(sd_bus_message* m) {
  std::vector<BUSVALUE> args;
  for (;;) {
    BUSVALUE v;
    if (DecodeOne(m, &v) <= 0) break;
    args.push_back(std::move(v));
  }
  return args;
}

// The counterpart of DecodeOne: appends v to m and recurses into containers. A negative errno
// leaves the message half built, with containers possibly still open, so the caller must drop it
// rather than send it.
int Encode(sd_bus_message* m, const BUSVALUE& v) {
  if (IsContainer(v.type)) {
    std::string inner;
    // The inner signature leaves out the container's own brackets. For a StringDict the array
    // opens with "{ss}" and each entry with "ss". An array takes it from s, so it can be written
    // even when empty.
    if (v.type == 'a') {
      inner = v.s;
    } else if (v.type == 'v') {
      inner = v.items.empty() ? "" : v.items[0].Signature();
    } else {
      for (const BUSVALUE& item : v.items) inner += item.Signature();
    }
    int r = sd_bus_message_open_container(m, v.type, inner.c_str());
    if (r < 0) return r;
    for (const BUSVALUE& item : v.items) {
      r = Encode(m, item);
      if (r < 0) return r;
    }
    return sd_bus_message_close_container(m);
  }
  switch (v.type) {
    case 'y': { uint8_t x = static_cast<uint8_t>(v.u); return sd_bus_message_append_basic(m, 'y', &x); }
    case 'b': { int x = v.b ? 1 : 0; return sd_bus_message_append_basic(m, 'b', &x); }
    case 'n': { int16_t x = static_cast<int16_t>(v.i); return sd_bus_message_append_basic(m, 'n', &x); }
    case 'q': { uint16_t x = static_cast<uint16_t>(v.u); return sd_bus_message_append_basic(m, 'q', &x); }
    case 'i': { int32_t x = static_cast<int32_t>(v.i); return sd_bus_message_append_basic(m, 'i', &x); }
    case 'u': { uint32_t x = static_cast<uint32_t>(v.u); return sd_bus_message_append_basic(m, 'u', &x); }
    case 'x': { int64_t x = v.i; return sd_bus_message_append_basic(m, 'x', &x); }
    case 't': { uint64_t x = v.u; return sd_bus_message_append_basic(m, 't', &x); }
    case 'd': { double x = v.d; return sd_bus_message_append_basic(m, 'd', &x); }
    case 's': case 'o': case 'g': return sd_bus_message_append_basic(m, v.type, v.s.c_str());
    // Types not listed above, such as the empty value 0 and the descriptor type 'h', cannot be
    // sent.
    default: return -EINVAL;
  }
}

// Prefers the error the peer sent, as "name: message", and falls back to the system's text for the
// errno, whose sign does not matter.
std::string ErrorText(int r, const sd_bus_error* error) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    return std::string(error->name) + (error->message != nullptr ? std::string(": ") + error->message : "");
  }
  return std::strerror(r < 0 ? -r : r);
}

constexpr const char* kProps = "org.freedesktop.DBus.Properties";
constexpr const char* kDBusName = "org.freedesktop.DBus";
constexpr const char* kDBusPath = "/org/freedesktop/DBus";
// Five seconds, for CallGetAll, where an arbitrary service answers. The calls to the bus daemon
// itself keep sd-bus's default timeout.
constexpr uint64_t kCallTimeoutUs = 5'000'000;

}  // namespace

// --- the connection ------------------------------------------------------------

struct CBusConnection::Impl {
  // Serves both kinds of watch. A property watch uses service, path, iface and required; a signal
  // watch uses iface and ownerPrefix, and its owner and generation stay unused.
  struct Watch {
    int id = 0;
    bool properties = false;  // a property watch, else a signal watch
    std::string service, path, iface, ownerPrefix;
    std::string required;  // a property the first read must bring
    PropertyFn onProperty;
    PresenceFn onPresence;
    SignalFn onSignal;
    OwnerFn onOwner;
    std::string owner;    // the service's unique name; empty while absent or unknown
    uint64_t generation = 0;  // changes with each owner; stale replies are dropped
    // Owned references; releasing a slot removes its match from the bus.
    sd_bus_slot* signalSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
  };
  // One pending method call made for a watch.
  struct Call {
    Impl* impl = nullptr;
    int watch = 0;
    uint64_t generation = 0;
    int kind = 0;  // kGetNameOwner, kGetAll, kGet
    int attempt = 0;
    std::string property;
    sd_bus_slot* slot = nullptr;
    uint64_t key = 0;
  };
  // A match handler's user data.
  struct MatchRef {
    Impl* impl;
    int watch;
    bool owner;
  };
  // Held by unique_ptr, because sd-bus keeps the addresses of this object (the user data of
  // GetProperty) and of its vtable for as long as the slot lives.
  struct Exported {
    std::string path, iface;
    std::vector<std::string> names;  // stable storage the vtable points into
    std::vector<std::string> signatures;
    std::map<std::string, BUSVALUE> values;
    std::vector<sd_bus_vtable> vtable;
    sd_bus_slot* slot = nullptr;
  };
  static constexpr int kGetNameOwner = 0, kGetAll = 1, kGet = 2;
  // Reads of a service that answered "no such object" yet: 100, 200, 400,
  // 800 and 1600 ms after it appeared.
  static constexpr int kReadAttempts = 5;
  static constexpr uint64_t kRetryFirstMs = 100;

  sd_bus* bus = nullptr;
  // An eventfd that Wake writes and the loop polls beside the bus, so a task posted from another
  // thread ends the sleep at once.
  int wakeFd = -1;
  // Set once by OnLost and never cleared. Atomic because Shared reads it from other threads.
  std::atomic<bool> lost{false};
  std::atomic<std::thread::id> loopThread{};
  // One wait of the stop protocol is enough here, since the destructor goes on to Await, which has
  // no limit.
  CWorkerThread worker{1};

  // Guards queue alone. It is not held while a task runs, so tasks may post further ones.
  std::mutex queueMutex;
  std::deque<std::function<void()>> queue;

  // Loop thread only.
  std::map<int, std::unique_ptr<Watch>> watches;
  std::map<int, std::unique_ptr<MatchRef>> matchRefs;  // keyed by 2*id (+1 for owner)
  // Calls still waiting for a reply, by key. The Call is the user data of its own reply, so it has
  // to stay at one address until then.
  std::map<uint64_t, std::unique_ptr<Call>> calls;
  std::map<int, std::unique_ptr<Exported>> objects;
  uint64_t nextCall = 1;
  // Loop thread only: one-shot timers by their monotonic deadline (us).
  std::multimap<uint64_t, std::function<void()>> timers;

  // Uses the monotonic clock because sd_bus_get_timeout gives its deadline on that clock in
  // microseconds too; the loop compares the two directly.
  static uint64_t NowUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
  }
  void After(uint64_t ms, std::function<void()> task) {
    timers.emplace(NowUs() + ms * 1000u, std::move(task));
  }
  void RunTimers() {
    // The time is read once, so a timer that a task adds with a delay waits for a later pass and
    // cannot keep this loop busy.
    const uint64_t now = NowUs();
    while (!timers.empty() && timers.begin()->first <= now) {
      std::function<void()> task = std::move(timers.begin()->second);
      // Removed before it runs, because the task may add timers of its own and would otherwise
      // change the map while its entry is in use.
      timers.erase(timers.begin());
      task();
    }
  }
  int nextId = 1;  // written on the loop thread via RunSync only

  // Runs when the loop thread has ended or was never started. Slots are released before the bus
  // they belong to, and the checks on bus and wakeFd cover an Open that failed halfway.
  ~Impl() {
    for (auto& [key, call] : calls) sd_bus_slot_unref(call->slot);
    for (auto& [id, w] : watches) {
      sd_bus_slot_unref(w->signalSlot);
      sd_bus_slot_unref(w->ownerSlot);
    }
    for (auto& [id, o] : objects) sd_bus_slot_unref(o->slot);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Writes add up in the eventfd counter and one read clears it, so many wakes before the loop
  // looks cost a single pass.
  void Wake() {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  // Callable from any thread, and does not wait for the task. The task is queued before the wake,
  // so a loop that wakes finds it. Since it runs later, it must capture by value or point to
  // things that outlive the loop.
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      queue.push_back(std::move(task));
    }
    Wake();
  }

  // Runs task on the loop thread and waits for it (inline when already there).
  void RunSync(const std::function<void()>& task) {
    // A handler that calls back into the connection is already on the loop thread; waiting for a
    // queued task there would wait for itself.
    if (std::this_thread::get_id() == loopThread.load()) {
      task();
      return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    // Capturing locals by reference works because this call does not return before the task has
    // run. A caller must not hold a lock that a handler or a queued task takes, or the loop could
    // never reach this one.
    Post([&] {
      task();
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneCv.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
  }

  // Swaps the queue out under the lock and runs the tasks in posting order without it. Tasks
  // posted meanwhile land in the fresh queue and run on the next pass.
  void RunQueued() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      tasks.swap(queue);
    }
    for (auto& task : tasks) task();
  }

  static DWORD LoopThread(void* p) {
    auto* self = static_cast<Impl*>(p);
    self->Loop();
    // The last use of self: once the worker reads idle, the owner may be taking the connection
    // apart.
    self->worker.Ended();
    return 0;
  }

  void Loop() {
    loopThread.store(std::this_thread::get_id());
    while (worker.IsRunning()) {
      RunQueued();
      RunTimers();
      if (!lost) {
        int r;
        // A positive result means sd-bus made progress and may have more, so it is called until
        // nothing is left. This is where OnReply, OnMatch and GetProperty get run. A negative
        // result counts as the end of the connection.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) OnLost();
      }
      // Work queued by a handler just run is done before sleeping.
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!queue.empty()) continue;
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
      // The sleep lasts to the earlier of the first timer and sd-bus's own deadline (a call timing
      // out, for instance). With neither, the timeout stays -1 and only a descriptor ends the
      // poll.
      uint64_t until = timers.empty() ? UINT64_MAX : timers.begin()->first;
      if (!lost) {
        fds[1].fd = sd_bus_get_fd(bus);
        // Asked anew on each pass, because sd-bus wants POLLOUT too while it has unsent data.
        const int events = sd_bus_get_events(bus);
        fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
        uint64_t busUntil = 0;
        if (sd_bus_get_timeout(bus, &busUntil) >= 0 && busUntil < until) until = busUntil;
      }
      int timeoutMs = -1;
      if (until != UINT64_MAX) {
        const uint64_t nowUs = NowUs();
        // Rounds up to whole milliseconds: 1500 us left gives 2 ms. Rounding down would wake the
        // loop early and make it spin until the deadline passed.
        timeoutMs = until <= nowUs ? 0 : static_cast<int>((until - nowUs + 999) / 1000);
      }
      // Once the connection is lost, its descriptor is left out and the loop lives on for tasks
      // and timers, so RunSync callers still get an answer.
      const int n = ::poll(fds, lost ? 1 : 2, timeoutMs);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = ::read(wakeFd, &count, sizeof count);
        (void)ignored;
      }
    }
  }

  // Tells property watches whose service was present that it is gone; those already absent hear
  // nothing again. Raising the generation also voids their pending replies and retries. Signal
  // watches are not told.
  void OnLost() {
    lost = true;
    for (auto& [id, w] : watches) {
      if (w->properties && !w->owner.empty()) {
        w->owner.clear();
        ++w->generation;
        if (w->onPresence) w->onPresence(false);
      }
    }
  }

  Watch* Find(int id) {
    auto it = watches.find(id);
    return it == watches.end() ? nullptr : it->second.get();
  }

  // --- property watches: calls and their replies -----------------------------

  void StartCall(Watch* w, int kind, const std::string& property = std::string(),
                 int attempt = 0) {
    auto call = std::make_unique<Call>();
    call->attempt = attempt;
    call->impl = this;
    call->watch = w->id;
    // A copy of the generation as it stands now. If the owner changes before the reply comes, the
    // numbers differ and OnReply drops the reply.
    call->generation = w->generation;
    call->kind = kind;
    call->property = property;
    call->key = nextCall++;
    int r;
    if (kind == kGetNameOwner) {
      r = sd_bus_call_method_async(bus, &call->slot, kDBusName, kDBusPath, kDBusName,
                                   "GetNameOwner", &Impl::OnReply, call.get(), "s",
                                   w->service.c_str());
    } else if (kind == kGetAll) {
      r = sd_bus_call_method_async(bus, &call->slot, w->service.c_str(), w->path.c_str(), kProps,
                                   "GetAll", &Impl::OnReply, call.get(), "s", w->iface.c_str());
    } else {
      r = sd_bus_call_method_async(bus, &call->slot, w->service.c_str(), w->path.c_str(), kProps,
                                   "Get", &Impl::OnReply, call.get(), "ss", w->iface.c_str(),
                                   property.c_str());
    }
    // A call that could not be sent is dropped quietly: its Call is freed here and no retry is
    // set.
    if (r < 0) return;
    const uint64_t key = call->key;
    // Storing it after the call was made is early enough, since the reply is dispatched by a later
    // sd_bus_process on this same thread.
    calls.emplace(key, std::move(call));
  }

  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* call = static_cast<Call*>(userdata);
    Impl* self = call->impl;
    // Taken out first: the handlers below may start new calls.
    std::unique_ptr<Call> owned;
    auto it = self->calls.find(call->key);
    if (it != self->calls.end()) {
      owned = std::move(it->second);
      self->calls.erase(it);
    }
    // Looked up by number rather than by pointer, because the watch may have been removed while
    // the call was on its way. The Call itself stays alive in owned until the handlers are done.
    Watch* w = self->Find(call->watch);
    if (w != nullptr && w->generation == call->generation) self->Replied(w, *call, m);
    if (owned) sd_bus_slot_unref(owned->slot);
    return 0;
  }

  void Replied(Watch* w, const Call& call, sd_bus_message* m) {
    const bool failed = sd_bus_message_is_method_error(m, nullptr) > 0;
    if (call.kind == kGetNameOwner) {
      const char* owner = nullptr;
      // An error is the usual answer for a name nobody owns, so it is reported as absence. The
      // watch then waits for NameOwnerChanged to announce the service.
      if (failed || sd_bus_message_read(m, "s", &owner) < 0 || owner == nullptr) {
        if (w->onPresence) w->onPresence(false);
        return;
      }
      Appeared(w, owner);
      return;
    }
    if (failed) {
      if (call.kind == kGetAll) ReadAgain(w, call.attempt);
      return;  // a Get: the service answers its signals later, or goes
    }
    std::vector<BUSVALUE> args = DecodeAll(m);
    if (args.empty()) return;
    if (call.kind == kGetAll) {
      // With no required property, a single successful read is enough. Otherwise a reply without
      // it counts as too early and is tried again; the properties it did bring are delivered now
      // and once more with the next read.
      bool found = w->required.empty();
      for (const BUSVALUE& entry : args[0].items) {
        if (entry.type == 'e' && entry.items.size() == 2 && entry.items[0].type == 's') {
          found = found || entry.items[0].s == w->required;
          w->onProperty(entry.items[0].s, entry.items[1].Unwrapped());
          // The handler may have removed the watch, and w would dangle. The number comes from the
          // call, which does not go with the watch.
          if (Find(call.watch) != w) return;
        }
      }
      if (!found) ReadAgain(w, call.attempt);
    } else {
      w->onProperty(call.property, args[0].Unwrapped());
    }
  }

  // A service may take its name before it exports its objects or their
  // properties: the first read after it appeared is tried again a few
  // times, then the watch lives on its change signals alone.
  void ReadAgain(Watch* w, int attempt) {
    if (attempt >= kReadAttempts) return;
    const int watch = w->id;
    const uint64_t generation = w->generation;
    // The first read is attempt 0 and waits 100 << 0 = 100 ms for the next; attempt 4 waits 100 <<
    // 4 = 1600 ms, and attempt 5 returns above. That makes six reads at most. The timer holds
    // numbers instead of w, so a removed watch or a new owner turns it into a no-op.
    After(kRetryFirstMs << attempt, [this, watch, generation, attempt] {
      Watch* again = Find(watch);
      if (again != nullptr && again->generation == generation) {
        StartCall(again, kGetAll, std::string(), attempt + 1);
      }
    });
  }

  void Appeared(Watch* w, const std::string& owner) {
    w->owner = owner;
    // Must come before StartCall, which copies the number into its call. It also voids the
    // GetNameOwner reply when the change signal got here first.
    ++w->generation;
    if (w->onPresence) w->onPresence(true);
    // A handler may have unwatched it.
    if (Find(w->id) == w) StartCall(w, kGetAll);
  }

  static int OnMatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* ref = static_cast<MatchRef*>(userdata);
    Impl* self = ref->impl;
    Watch* w = self->Find(ref->watch);
    if (w == nullptr) return 0;
    const char* sender = sd_bus_message_get_sender(m);
    const std::string from = sender != nullptr ? sender : "";
    std::vector<BUSVALUE> args = DecodeAll(m);
    if (ref->owner) {
      // NameOwnerChanged(name, old, new)
      if (args.size() != 3 || args[0].type != 's') return 0;
      const std::string& name = args[0].s;
      const std::string& newOwner = args[2].s;
      if (w->properties) {
        if (name != w->service) return 0;
        if (newOwner.empty()) {
          // An absence already known is not reported twice. Generation 0 means no owner has been
          // settled yet: the signal then overtook the GetNameOwner reply, and raising the
          // generation makes OnReply drop that older answer.
          if (!w->owner.empty() || w->generation == 0) {
            w->owner.clear();
            ++w->generation;
            if (w->onPresence) w->onPresence(false);
          }
        } else if (newOwner != w->owner) {
          // Skipped when GetNameOwner already gave the same owner. A name passing straight from
          // one connection to another leads here too, so the presence handler can get true twice
          // running without a false between.
          self->Appeared(w, newOwner);
        }
      } else if (w->onOwner && name.compare(0, w->ownerPrefix.size(), w->ownerPrefix) == 0) {
        // A name shorter than the prefix does not match, and an empty prefix matches all names.
        // Either owner may be empty, for a name that has just appeared or gone.
        w->onOwner(name, args[1].s, newOwner);
      }
      return 0;
    }
    if (w->properties) {
      // PropertiesChanged(iface, changed, invalidated), from the current owner.
      if (w->owner.empty() || from != w->owner) return 0;
      if (args.size() < 2 || args[0].s != w->iface) return 0;
      for (const BUSVALUE& entry : args[1].items) {
        if (entry.type == 'e' && entry.items.size() == 2) {
          w->onProperty(entry.items[0].s, entry.items[1].Unwrapped());
          if (self->Find(ref->watch) != w) return 0;
        }
      }
      if (args.size() >= 3) {
        // Invalidated properties come by name without a value, so each is fetched with a Get, and
        // its reply goes to onProperty like a change.
        for (const BUSVALUE& name : args[2].items) self->StartCall(w, kGet, name.s);
      }
      return 0;
    }
    const char* path = sd_bus_message_get_path(m);
    const char* iface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    w->onSignal(from, path != nullptr ? path : "", iface != nullptr ? iface : "",
                member != nullptr ? member : "", args);
    return 0;
  }

  // The MatchRef is handed to sd-bus as user data and then moved into matchRefs, which leaves its
  // address as it was. If the match fails it is freed here. Watch 3 uses key 6 for its signal
  // match and 7 for its owner match.
  bool AddMatch(Watch* w, const std::string& rule, bool owner, sd_bus_slot** slot) {
    const int key = w->id * 2 + (owner ? 1 : 0);
    auto ref = std::make_unique<MatchRef>(MatchRef{this, w->id, owner});
    if (sd_bus_add_match(bus, slot, rule.c_str(), &Impl::OnMatch, ref.get()) < 0) return false;
    matchRefs[key] = std::move(ref);
    return true;
  }

  // Releases the slots before the MatchRefs they point to. Calls still pending for the watch stay
  // in calls; their replies find no watch and are dropped. An unknown number is ignored.
  void Remove(int id) {
    auto it = watches.find(id);
    if (it == watches.end()) return;
    sd_bus_slot_unref(it->second->signalSlot);
    sd_bus_slot_unref(it->second->ownerSlot);
    watches.erase(it);
    matchRefs.erase(id * 2);
    matchRefs.erase(id * 2 + 1);
  }

  // --- exported objects -------------------------------------------------------

  static int GetProperty(sd_bus*, const char*, const char*, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // sd-bus calls this for Get, for GetAll and to fill a PropertiesChanged signal. The user data
    // is the Exported itself because the vtable offset is zero. It runs on the loop thread, where
    // SetProperty changes values too, so no lock is needed.
    auto* o = static_cast<Exported*>(userdata);
    auto it = o->values.find(property);
    if (it == o->values.end()) return -ENOENT;
    return Encode(reply, it->second);
  }
};

CBusConnection::CBusConnection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Start got no wake event, so Stop alone could not end the poll. The request is set first and the
// eventfd written after it, so the loop finds the request when it wakes. Await then holds the
// memory until the thread has ended, which is why the last reference must not be dropped on the
// loop thread.
CBusConnection::~CBusConnection() {
  m_impl->Post([] {});
  m_impl->worker.RequestStop();
  m_impl->Wake();
  m_impl->worker.Stop();
  m_impl->worker.Await();
}

std::shared_ptr<CBusConnection> CBusConnection::Open(BUSKIND kind, std::string* error) {
  auto impl = std::make_unique<Impl>();
  const int r = kind == BK_SYSTEM ? sd_bus_open_system(&impl->bus) : sd_bus_open_user(&impl->bus);
  if (r < 0) {
    if (error != nullptr) *error = std::strerror(-r);
    impl->bus = nullptr;
    return nullptr;
  }
  // sd_bus_open_* connects lazily: the Hello round trip tells whether a
  // daemon answers.
  const char* unique = nullptr;
  const int u = sd_bus_get_unique_name(impl->bus, &unique);
  if (u < 0) {
    if (error != nullptr) *error = std::strerror(-u);
    return nullptr;
  }
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) {
    if (error != nullptr) *error = std::strerror(errno);
    return nullptr;
  }
  Impl* raw = impl.get();
  // Started last, when the bus and the eventfd are ready, because the thread uses both at once.
  // From here on the handle belongs to it.
  if (!raw->worker.Start(&Impl::LoopThread, raw, nullptr)) {
    if (error != nullptr) *error = "no thread for the bus loop";
    return nullptr;
  }
  return std::shared_ptr<CBusConnection>(new CBusConnection(std::move(impl)));
}

std::shared_ptr<CBusConnection> CBusConnection::Shared(BUSKIND kind, std::string* error) {
  // Held across Open as well, so two threads asking at once end up with one connection instead of
  // two.
  static std::mutex mutex;
  static std::weak_ptr<CBusConnection> shared[2];
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<CBusConnection> bus = shared[kind == BK_SYSTEM ? 0 : 1].lock();
  // The weak pointer lets the connection close with its last user. A lost one is passed over for a
  // new one, while its present holders keep the old object and their dead watches. After a failed
  // Open the slot holds null and the next call tries again.
  if (bus != nullptr && !bus->m_impl->lost) return bus;
  bus = Open(kind, error);
  shared[kind == BK_SYSTEM ? 0 : 1] = bus;
  return bus;
}

int CBusConnection::WatchProperties(const std::string& service, const std::string& path,
                                    const std::string& iface, const std::string& required,
                                    PropertyFn onProperty, PresenceFn onPresence) {
  // Stays 0 when the watch could not be set up. The handlers run on the loop thread, and the first
  // may come before the caller has seen the number.
  int id = 0;
  m_impl->RunSync([&] {
    Impl* impl = m_impl.get();
    auto w = std::make_unique<Impl::Watch>();
    w->id = impl->nextId++;
    w->properties = true;
    w->service = service;
    w->path = path;
    w->iface = iface;
    w->required = required;
    w->onProperty = std::move(onProperty);
    w->onPresence = std::move(onPresence);
    Impl::Watch* raw = w.get();
    // Stored before the matches are added, so Remove can find it and undo a setup that fails
    // halfway.
    impl->watches[raw->id] = std::move(w);
    // The rule names no sender, so signals from other services with the same path and interface
    // arrive too; OnMatch compares the sender with the current owner and drops them.
    const std::string changed = "type='signal',interface='" + std::string(kProps) +
                                "',member='PropertiesChanged',path='" + path + "',arg0='" +
                                iface + "'";
    const std::string owner = "type='signal',sender='" + std::string(kDBusName) + "',path='" +
                              kDBusPath + "',interface='" + kDBusName +
                              "',member='NameOwnerChanged',arg0='" + service + "'";
    if (impl->lost || !impl->AddMatch(raw, changed, false, &raw->signalSlot) ||
        !impl->AddMatch(raw, owner, true, &raw->ownerSlot)) {
      impl->Remove(raw->id);
      return;
    }
    id = raw->id;
    // Asked after both matches are in place. In the other order, an owner change between the
    // answer and the match would be missed.
    impl->StartCall(raw, Impl::kGetNameOwner);
  });
  return id;
}

int CBusConnection::WatchSignals(const std::string& iface, SignalFn onSignal,
                                 const std::string& ownerPrefix, OwnerFn onOwner) {
  int id = 0;
  m_impl->RunSync([&] {
    Impl* impl = m_impl.get();
    auto w = std::make_unique<Impl::Watch>();
    w->id = impl->nextId++;
    w->iface = iface;
    w->ownerPrefix = ownerPrefix;
    w->onSignal = std::move(onSignal);
    w->onOwner = std::move(onOwner);
    Impl::Watch* raw = w.get();
    impl->watches[raw->id] = std::move(w);
    const std::string signals = "type='signal',interface='" + iface + "'";
    // The namespace match takes whole dotted elements: the prefix's last
    // element is left to the handler.
    std::string ns = ownerPrefix;
    while (!ns.empty() && ns.back() == '.') ns.pop_back();
    // The prefix "com.example." gives the namespace com.example, which also lets the name
    // com.example itself through; the compare in OnMatch drops it. With an empty prefix the rule
    // has no such filter and owner changes of all names arrive.
    const std::string owner = "type='signal',sender='" + std::string(kDBusName) +
                              "',interface='" + kDBusName +
                              "',member='NameOwnerChanged'" +
                              (ns.empty() ? std::string() : ",arg0namespace='" + ns + "'");
    // The owner match is added only when there is a handler for it. If either match fails, the
    // whole watch is removed and 0 returned.
    if (impl->lost || !impl->AddMatch(raw, signals, false, &raw->signalSlot) ||
        (raw->onOwner && !impl->AddMatch(raw, owner, true, &raw->ownerSlot))) {
      impl->Remove(raw->id);
      return;
    }
    id = raw->id;
  });
  return id;
}

void CBusConnection::Unwatch(int id) {
  // Runs on the loop thread, where the handlers run too, so for a caller on another thread no
  // handler of this watch is running or will run after the return.
  m_impl->RunSync([&] { m_impl->Remove(id); });
}

bool CBusConnection::RequestName(const std::string& name, std::string* error) {
  int r = 0;
  // Flags of 0 neither queue for the name nor take it over, so a name held by another connection
  // is an error.
  m_impl->RunSync([&] { r = m_impl->lost ? -ENOTCONN : sd_bus_request_name(m_impl->bus, name.c_str(), 0); });
  if (r < 0 && error != nullptr) *error = std::strerror(-r);
  return r >= 0;
}

int CBusConnection::ExportObject(const std::string& path, const std::string& iface,
                                 const std::vector<std::pair<std::string, BUSVALUE>>& properties,
                                 const std::vector<std::pair<std::string, std::string>>& signals) {
  int id = 0;
  m_impl->RunSync([&] {
    Impl* impl = m_impl.get();
    auto o = std::make_unique<Impl::Exported>();
    o->path = path;
    o->iface = iface;
    o->names.reserve(properties.size() + signals.size());
    o->signatures.reserve(properties.size() + signals.size());
    for (const auto& [name, value] : properties) {
      o->names.push_back(name);
      o->signatures.push_back(value.Signature());
      o->values[name] = value;
    }
    for (const auto& [name, signature] : signals) {
      o->names.push_back(name);
      o->signatures.push_back(signature);
    }
    // Unused parts of the entries' union must be zero.
    o->vtable.resize(o->names.size() + 2);
    std::memset(o->vtable.data(), 0, o->vtable.size() * sizeof(sd_bus_vtable));
    o->vtable[0].type = _SD_BUS_VTABLE_START;
    o->vtable[0].x.start.element_size = sizeof(sd_bus_vtable);
    for (size_t i = 0; i < o->names.size(); ++i) {
      sd_bus_vtable& e = o->vtable[i + 1];
      // Properties were pushed before signals, so the index alone tells them apart.
      if (i < properties.size()) {
        e.type = _SD_BUS_VTABLE_PROPERTY;
        // Without this flag sd-bus would refuse to announce a change of the property, which
        // SetProperty relies on.
        e.flags = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
        e.x.property.member = o->names[i].c_str();
        e.x.property.signature = o->signatures[i].c_str();
        e.x.property.get = &Impl::GetProperty;
      } else {
        e.type = _SD_BUS_VTABLE_SIGNAL;
        e.x.signal.member = o->names[i].c_str();
        e.x.signal.signature = o->signatures[i].c_str();
      }
    }
    o->vtable.back().type = _SD_BUS_VTABLE_END;
    if (impl->lost || sd_bus_add_object_vtable(impl->bus, &o->slot, path.c_str(), iface.c_str(),
                                               o->vtable.data(), o.get()) < 0) {
      return;
    }
    // Numbers come from the same counter as those of watches, so the two never overlap. On a
    // failure above none is used up and the caller gets 0.
    id = impl->nextId++;
    impl->objects[id] = std::move(o);
  });
  return id;
}

void CBusConnection::SetProperty(int object, const std::string& name, const BUSVALUE& value) {
  Impl* impl = m_impl.get();
  // Returns before the change is made. An unknown object or property is ignored.
  impl->Post([impl, object, name, value] {
    auto it = impl->objects.find(object);
    if (it == impl->objects.end()) return;
    Impl::Exported* o = it->second.get();
    auto v = o->values.find(name);
    // The vtable announced the type at export, so a value of another type is refused: a Uint32
    // cannot replace an Int32.
    if (v == o->values.end() || v->second.Signature() != value.Signature()) return;
    // Stored before the signal goes out, because sd-bus fetches the value to send through
    // GetProperty. An equal value is announced again.
    v->second = value;
    if (impl->lost) return;
    const char* names[] = {name.c_str(), nullptr};
    sd_bus_emit_properties_changed_strv(impl->bus, o->path.c_str(), o->iface.c_str(),
                                        const_cast<char**>(names));
  });
}

void CBusConnection::EmitSignal(int object, const std::string& member,
                                const std::vector<BUSVALUE>& args) {
  Impl* impl = m_impl.get();
  impl->Post([impl, object, member, args] {
    auto it = impl->objects.find(object);
    if (it == impl->objects.end() || impl->lost) return;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(impl->bus, &m, it->second->path.c_str(),
                                  it->second->iface.c_str(), member.c_str()) < 0) {
      return;
    }
    bool ok = true;
    // Encoding stops at the first argument that fails, and a message built only in part is not
    // sent.
    for (const BUSVALUE& arg : args) ok = ok && Encode(m, arg) >= 0;
    if (ok) sd_bus_send(impl->bus, m, nullptr);
    sd_bus_message_unref(m);
  });
}

void CBusConnection::Unexport(int object) {
  m_impl->RunSync([&] {
    auto it = m_impl->objects.find(object);
    if (it == m_impl->objects.end()) return;
    // The slot goes first, since sd-bus uses the vtable and the user data inside the Exported
    // until then.
    sd_bus_slot_unref(it->second->slot);
    m_impl->objects.erase(it);
  });
}

void CBusConnection::Flush() {
  // Tasks run in posting order, so what one thread set or emitted before calling this is sent as
  // well. On the loop thread the call runs at once, ahead of anything still queued.
  m_impl->RunSync([&] {
    if (!m_impl->lost) sd_bus_flush(m_impl->bus);
  });
}

bool CBusConnection::CallListNames(std::vector<std::string>* names, std::string* error) {
  bool ok = false;
  m_impl->RunSync([&] {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(m_impl->bus, kDBusName, kDBusPath, kDBusName, "ListNames",
                                     &e, &reply, "");
    if (r < 0) {
      if (error != nullptr) *error = ErrorText(r, &e);
    } else {
      std::vector<BUSVALUE> args = DecodeAll(reply);
      if (!args.empty()) {
        // Names are added to whatever the list already holds. The call blocks the loop, so
        // handlers and timers wait for its reply.
        for (const BUSVALUE& name : args[0].items) names->push_back(name.s);
        ok = true;
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  });
  return ok;
}

bool CBusConnection::CallGetAll(const std::string& service, const std::string& path,
                                const std::string& iface,
                                std::vector<std::pair<std::string, BUSVALUE>>* properties,
                                std::string* error) {
  bool ok = false;
  m_impl->RunSync([&] {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_message* call = nullptr;
    // Built by hand because sd_bus_call_method takes no timeout. The loop stands still while it
    // waits, so a silent service holds up the connection's other work for at most about five
    // seconds.
    int r = sd_bus_message_new_method_call(m_impl->bus, &call, service.c_str(), path.c_str(),
                                           kProps, "GetAll");
    if (r >= 0) r = sd_bus_message_append(call, "s", iface.c_str());
    if (r >= 0) r = sd_bus_call(m_impl->bus, call, kCallTimeoutUs, &e, &reply);
    if (r < 0) {
      if (error != nullptr) *error = ErrorText(r, &e);
    } else {
      std::vector<BUSVALUE> args = DecodeAll(reply);
      if (!args.empty()) {
        for (const BUSVALUE& entry : args[0].items) {
          if (entry.items.size() == 2) {
            // Values arrive as variants and are stored without that layer. A service with no
            // properties still counts as a success, with nothing added.
            properties->emplace_back(entry.items[0].s, entry.items[1].Unwrapped());
          }
        }
        ok = true;
      }
    }
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  });
  return ok;
}

bool CBusConnection::CallGetNameOwner(const std::string& name, std::string* owner,
                                      std::string* error) {
  bool ok = false;
  m_impl->RunSync([&] {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(m_impl->bus, kDBusName, kDBusPath, kDBusName,
                                     "GetNameOwner", &e, &reply, "s", name.c_str());
    // Points into the reply, so the name is copied out before the reply is released. On failure
    // *owner is left as it was.
    const char* unique = nullptr;
    if (r < 0) {
      if (error != nullptr) *error = ErrorText(r, &e);
    } else if (sd_bus_message_read(reply, "s", &unique) >= 0 && unique != nullptr) {
      *owner = unique;
      ok = true;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  });
  return ok;
}

std::string CBusConnection::UniqueName() {
  // Stays empty when the bus gives no name.
  std::string name;
  m_impl->RunSync([&] {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(m_impl->bus, &unique) >= 0 && unique != nullptr) name = unique;
  });
  return name;
}
