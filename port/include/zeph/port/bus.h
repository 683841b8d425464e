// CBusConnection: one connection to a D-Bus message bus (the system bus or
// the session bus), with a loop thread of its own.
//
// Built on systemd's sd-bus. Every sd-bus call runs on the loop thread: the
// public operations queue their work there and wake it through an eventfd;
// those that return a result (the Call* operations, Unwatch, Unexport) wait
// for it. The loop blocks in poll() on the bus descriptor and the eventfd
// only, with the bus's own timeout (a method call awaiting its reply) as
// the sole time limit, so an idle connection never wakes.
//
// Callbacks (property, presence and signal handlers) run on the loop thread,
// one at a time. A handler must not block on anything that waits for the
// loop (another CBusConnection call that waits, a modal box whose answer a
// thread in Unwatch awaits); queueing calls (SetProperty, EmitSignal) are
// fine. Once Unwatch or Unexport returns, no handler of that watch runs.
//
// The addresses are the usual ones: DBUS_SYSTEM_BUS_ADDRESS (else the
// system socket) and DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One D-Bus value, decoded. type is the D-Bus type code: 'b' 'y' 'n' 'q' 'i'
// 'u' 'x' 't' 'h' 'd' 's' 'o' 'g', or 'a' (array: items, element signature
// in sig), 'e' (dict entry: two items), 'r' (struct: items), 'v' (variant:
// one item); 0 for no value.
struct BUSVALUE {
  char type = 0;
  bool b = false;
  int64_t i = 0;   // 'y' 'n' 'i' 'x' 'h' and, for 'q' 'u' 't', the same number
  uint64_t u = 0;  // 'q' 'u' 't' (and 'y')
  double d = 0.0;
  std::string s;  // 's' 'o' 'g'; the element signature of an 'a'
  std::vector<BUSVALUE> items;

  static BUSVALUE String(const std::string& text);
  static BUSVALUE Uint32(uint32_t value);
  static BUSVALUE Int32(int32_t value);
  static BUSVALUE Bool(bool value);
  static BUSVALUE Double(double value);
  // An a{ss} from pairs of texts.
  static BUSVALUE StringDict(const std::vector<std::pair<std::string, std::string>>& pairs);

  bool IsInteger() const;  // 'y' 'n' 'q' 'i' 'u' 'x' 't'
  // The D-Bus signature of this value ("s", "a{ss}", ...).
  std::string Signature() const;
  // A variant's content, else the value itself.
  const BUSVALUE& Unwrapped() const;
};

class CBusConnection {
 public:
  enum BUSKIND { BK_SYSTEM = 0, BK_SESSION = 1 };

  using PropertyFn = std::function<void(const std::string& name, const BUSVALUE& value)>;
  // present: the service has an owner on the bus (true at once when it has
  // one at the start; false at the start when it has none, and each time
  // it goes).
  using PresenceFn = std::function<void(bool present)>;
  // A signal: the sender's unique name, the object path, interface, member
  // and the decoded arguments.
  using SignalFn = std::function<void(const std::string& sender, const std::string& path,
                                      const std::string& iface, const std::string& member,
                                      const std::vector<BUSVALUE>& args)>;
  // The owner of a name changed (new empty: it went).
  using OwnerFn = std::function<void(const std::string& name, const std::string& oldOwner,
                                     const std::string& newOwner)>;

  // A new connection with its loop running; null with *error set when the
  // bus cannot be reached.
  static std::shared_ptr<CBusConnection> Open(BUSKIND kind, std::string* error);
  // The process's shared connection to that bus while anyone holds it.
  static std::shared_ptr<CBusConnection> Shared(BUSKIND kind, std::string* error);

  ~CBusConnection();
  CBusConnection(const CBusConnection&) = delete;
  CBusConnection& operator=(const CBusConnection&) = delete;

  // Follows the properties of interface iface of object path at service:
  // at the start (and whenever the service gains an owner) every property
  // is read once (GetAll) and handed to onProperty; afterwards each change
  // its PropertiesChanged signal announces (an invalidated property is read
  // again). onPresence tells whether the service has an owner. A first
  // read that fails, or lacks the property required (when not empty), is
  // tried again 100, 200, 400, 800 and 1600 ms later: a service may take
  // its name before its objects are ready. Returns the watch's id (> 0), 0
  // when the watch cannot be made.
  int WatchProperties(const std::string& service, const std::string& path,
                      const std::string& iface, const std::string& required,
                      PropertyFn onProperty, PresenceFn onPresence);
  // Every signal of interface iface (any sender, any path; member empty for
  // all members), and NameOwnerChanged for names starting with
  // ownerPrefix (when onOwner is given).
  int WatchSignals(const std::string& iface, SignalFn onSignal, const std::string& ownerPrefix,
                   OwnerFn onOwner);
  // When the connection itself breaks (the daemon went), every property
  // watch whose service had an owner is told it is absent.
  void Unwatch(int id);

  // Takes a well-known name (no queueing, no replacement). False with
  // *error when refused.
  bool RequestName(const std::string& name, std::string* error);
  // Exports an object whose properties (read-only, announced with
  // PropertiesChanged) are given with their first values; each signal is
  // given as name and signature. Returns its id (> 0), 0 on failure.
  int ExportObject(const std::string& path, const std::string& iface,
                   const std::vector<std::pair<std::string, BUSVALUE>>& properties,
                   const std::vector<std::pair<std::string, std::string>>& signals);
  // Queues a new value of an exported property and its PropertiesChanged
  // (a value of another type than the first is refused). Never waits.
  void SetProperty(int object, const std::string& name, const BUSVALUE& value);
  // Queues a signal of an exported object. Never waits.
  void EmitSignal(int object, const std::string& member, const std::vector<BUSVALUE>& args);
  void Unexport(int object);
  // Waits until everything queued so far has been handed to the bus.
  void Flush();

  // Synchronous calls for clients (not from a handler): the names on the
  // bus; every property of an interface of an object.
  bool CallListNames(std::vector<std::string>* names, std::string* error);
  bool CallGetAll(const std::string& service, const std::string& path, const std::string& iface,
                  std::vector<std::pair<std::string, BUSVALUE>>* properties, std::string* error);
  // The unique name that owns name; false when none does.
  bool CallGetNameOwner(const std::string& name, std::string* owner, std::string* error);
  // This connection's unique name (":1.42").
  std::string UniqueName();

  struct Impl;

 private:
  explicit CBusConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};
