// Signal paths, each beside a bare relay of futex words with the same number
// of thread wake-ups, measured interleaved in one run:
//   - one signal hop: SetEvent to a thread waiting in WaitForSingleObject;
//   - a value stored in an awareness reaching the thread that waits on the
//     listener of a compare conditioner (the conditioner's hop, then the
//     listener's wake: 2 wake-ups), and of an AND over two comparisons
//     (compare, boolean, listener: 3 wake-ups);
//   - a value stored in an awareness reaching the host's window as
//     "FormatValueHasBeenUpdated" (compare worker, actuator, host window:
//     3 wake-ups, the three hops a replayed value takes).
// The trees are built from the engine's own classes, wired as the rule
// builder wires them; the bench thread stores the value where a replay
// would, so each sample starts at a known instant.
//
// Threads: the bench thread stores and waits for the end of each sample; the
// engine's workers, the listener thread and the host thread run as in the
// engine. One sample is in flight at a time. While a comparison runs, its
// cores are kept awake (zb::AwakeCores) for both sides alike.
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Actuator.h"
#include "Aware.h"
#include "BooleanConditioner.h"
#include "CompareConditioner.h"
#include "EventSource.h"
#include "bench_util.h"
#include "harness.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/affinity.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"
#include "zeph/port/window.h"

namespace zb = zeph::bench;

namespace {

// Rows with a p99 take many samples per round (see LatencyPlan); rows of a
// p50 alone keep to 3000, plenty for a median.
constexpr zb::LatencyPlan kP50Plan{7, 200, 3000, 3000, 0, 0.05, 7};
constexpr zb::LatencyPlan kP99Plan{7, 200, 20000, 5000, 2e9, 0.05, 7};

using zb::Arrival;

double OneSample(const std::function<void()>& send, Arrival& arrival) {
  const double t0 = zb::NowNs();
  send();
  return arrival.Await() - t0;
}

// Rounds of ours against a bare relay of `hops` threads on the same cores
// (hop k of both on place.Hop(k)); within a round the two alternate sample by
// sample (ABBA), so load from the rest of the machine and its frequency
// changes fall on both alike. Each round's figure is its p50 (and p99 when
// asked); the rows give the median over the rounds.
void Compare(const std::string& path, int hops, const zb::Placement& place,
             const std::function<void()>& sendOurs, Arrival& oursArrival, double aim,
             bool withP99) {
  Arrival refArrival;
  zb::BareRelay relay(hops, [&] { refArrival.Note(); }, place.hops);
  const zb::LatencyPlan& plan = withP99 ? kP99Plan : kP50Plan;
  std::string label;
  const zb::LatencyRounds rounds = zb::MeasureLatencyAwake(
      plan, place, [&] { return OneSample(sendOurs, oursArrival); },
      [&] { return OneSample([&] { relay.Send(); }, refArrival); }, &label);
  zb::Report(path + " p50", "ns", rounds.p50, zb::Aim::kAtMost, aim, label);
  if (withP99) zb::Report(path + " p99", "ns", rounds.p99, zb::Aim::kAtMost, aim, label);
  zb::ReportSamples(path, plan, rounds);
}

// A thread that waits on one auto-reset listener handle and notes each wake.
class ListenerThread {
 public:
  ListenerThread(Arrival* arrival, int core) : m_arrival(arrival) {
    m_hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (m_hEvent == nullptr) zb::Fail("CreateEventA failed");
    m_thread = std::thread([this, core] {
      zb::PinHere(core);
      while (WaitForSingleObject(m_hEvent, INFINITE) == WAIT_OBJECT_0) {
        if (m_quit.load()) return;
        m_arrival->Note();
      }
    });
  }
  ~ListenerThread() {
    m_quit.store(true);
    SetEvent(m_hEvent);
    m_thread.join();
    CloseHandle(m_hEvent);
  }
  HANDLE Handle() const { return m_hEvent; }

 private:
  Arrival* m_arrival;
  HANDLE m_hEvent;
  std::atomic<bool> m_quit{false};
  std::thread m_thread;
};

// A value source as the policy loader makes one: a named source holding a
// trace awareness that the bench feeds by hand (no trace is configured, so
// starting it replays nothing).
struct FedSource {
  CAwareSource source;
  CAware* pAware;
  explicit FedSource(const char* name) {
    source.SetName(name);
    pAware = source.CreateAwareness("Awareness.NetworkAware.Velbin");
    if (pAware == nullptr) zb::Fail("no awareness for Awareness.NetworkAware.Velbin");
  }
  void Store(const char* text) {
    pAware->SetValue(text, static_cast<int>(std::strlen(text)));
    pAware->NotifyListeners();
  }
};

CSimpleEvent* MakeComparison(char id, CEventSource* source, int op, double lower, double upper) {
  auto* event = new CSimpleEvent;
  event->SetSource(2, source);
  auto* conditioner = new CCompareConditioner(id);
  conditioner->SetOperator(op);
  conditioner->SetLowerBound(lower);
  conditioner->SetUpperBound(upper);
  event->SetConditioner(conditioner);
  return event;
}

// Engine threads are placed by creation order (PinNewThreads): each bench
// lists, in that order, the core of the hop each thread makes, so that hop k
// of ours runs where hop k of the relay does.
void PinEngineThreads(const zb::Placement& place, const std::vector<size_t>& hopOfThread) {
  std::vector<int> cores;
  for (size_t k : hopOfThread) cores.push_back(place.Hop(k));
  PinNewThreads(place.pinned ? cores : std::vector<int>{});
}

void BenchSignalHop() {
  const zb::Placement place = zb::Place(1);
  place.PinBench();
  Arrival arrival;
  ListenerThread listener(&arrival, place.Hop(0));
  HANDLE h = listener.Handle();
  Compare("signal hop: SetEvent -> woken thread (1 wake)", 1, place, [h] { SetEvent(h); },
          arrival, 1.2, false);
}

void BenchCompareHop() {
  const zb::Placement place = zb::Place(2);
  place.PinBench();
  FedSource src("bw");
  CSimpleEvent* event = MakeComparison('0', &src.source, CCompareConditioner::kSmaller, 0, 100);
  Arrival arrival;
  {
    ListenerThread listener(&arrival, place.Hop(1));
    event->RegisterListener(listener.Handle());
    PinEngineThreads(place, {0});  // the compare worker
    event->Start();
    PinNewThreads({});
    Compare("compare: value -> conditioner -> listener (2 wakes)", 2, place,
            [&] { src.Store("80"); }, arrival, 1.3, true);
    event->Stop();
  }
  delete event;
}

void BenchAndHops() {
  const zb::Placement place = zb::Place(3);
  place.PinBench();
  FedSource left("bw");
  FedSource right("cpu");
  // The right side holds throughout; it is stored once and never announced,
  // so each sample is one firing of the left comparison.
  right.pAware->SetValue("30", 2);
  auto* event = new CCompositionalEvent;
  event->SetSource(0, MakeComparison('1', &left.source, CCompareConditioner::kSmaller, 0, 100));
  event->SetSource(1, MakeComparison('2', &right.source, CCompareConditioner::kBetween, 10, 50));
  auto* conditioner = new CBooleanConditioner('3');
  conditioner->SetOperator(CBooleanConditioner::kAnd);
  event->SetConditioner(conditioner);
  Arrival arrival;
  {
    ListenerThread listener(&arrival, place.Hop(2));
    event->RegisterListener(listener.Handle());
    // Started in this order: the boolean worker (hop 1), the left compare
    // worker (hop 0), the right one (idle; beside the left).
    PinEngineThreads(place, {1, 0, 0});
    event->Start();
    PinNewThreads({});
    // The boolean worker sets aside wake-ups in its first kEarlyTriggerMs:
    // the measured run starts after them.
    Sleep(CBooleanConditioner::kEarlyTriggerMs + 100);
    Compare("AND of two comparisons: value -> listener (3 wakes)", 3, place,
            [&] { left.Store("80"); }, arrival, 1.3, true);
    event->Stop();
  }
  delete event;
}

// The host: a thread with a message window, pumping its queue as zeph run
// and the test console do.
class HostThread {
 public:
  HostThread(Arrival* arrival, int core) : m_arrival(arrival) {
    m_nUpdated = RegisterWindowMessageA("FormatValueHasBeenUpdated");
    Arrival ready;
    m_thread = std::thread([this, &ready, core] {
      zb::PinHere(core);
      m_hWnd = CreateMessageWindow(&HostThread::WndProc, this);
      ready.Note();
      if (m_hWnd == nullptr) return;
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
      DestroyWindow(m_hWnd);
    });
    ready.Await();
    if (m_hWnd == nullptr) zb::Fail("CreateMessageWindow failed");
    m_wnd.m_hWnd = m_hWnd;
  }
  ~HostThread() {
    PostMessageA(m_hWnd, kQuit, 0, 0);
    m_thread.join();
  }
  CWnd* Wnd() { return &m_wnd; }

 private:
  static constexpr UINT kQuit = WM_USER + 1;
  static LRESULT WndProc(HWND hWnd, UINT uMsg, WPARAM, LPARAM) {
    auto* self = static_cast<HostThread*>(GetWindowUserData(hWnd));
    if (uMsg == self->m_nUpdated) self->m_arrival->Note();
    if (uMsg == kQuit) PostQuitMessage(0);
    return 0;
  }

  Arrival* m_arrival;
  UINT m_nUpdated = 0;
  HWND m_hWnd = nullptr;
  CWnd m_wnd;
  std::thread m_thread;
};

// An in-process stand-in for a chain step: the actuator only reads its name
// (the pipeline is not run on this path).
class CNamedStep : public CComponent {};

void BenchThreeHops() {
  const zb::Placement place = zb::Place(3);
  place.PinBench();
  FedSource src("bw");
  CNamedStep step;
  step.SetName("coder");
  CAwareActuator actuator('4');
  ACTCOMPNT record;
  record.pCompn = &step;
  actuator.PushCompn(record);

  CSimpleEvent* event = MakeComparison('5', &src.source, CCompareConditioner::kSmaller, 0, 100);
  Arrival arrival;
  {
    HostThread host(&arrival, place.Hop(2));
    CZephFormat::SetHWnd(host.Wnd());
    CAwareMetaObject::SetHWnd(host.Wnd());
    event->RegisterListener(actuator.GetSignal());
    // Started in this order: the actuator (hop 1), the compare worker (hop 0).
    PinEngineThreads(place, {1, 0});
    actuator.StartThread();
    event->Start();
    PinNewThreads({});
    Compare("replayed value -> host window message (3 hops)", 3, place,
            [&] { src.Store("80"); }, arrival, 1.3, true);
    event->Stop();
    actuator.Stop();
    CZephFormat::SetHWnd(nullptr);
    CAwareMetaObject::SetHWnd(nullptr);
  }
  delete event;
}

// The three hops as Start now wires a rule (its top conditioner tells the
// rule's timing of each evaluation, the actuator asks it before acting; no
// `for`, no `hold`, no observer) against the same classes wired without it,
// sample by sample: what the event stream's hooks cost when nobody watches.
void BenchThreeHopsWithoutObserver() {
  struct Rule {
    FedSource src{"bw"};
    CNamedStep step;
    CAwareActuator actuator;
    CSimpleEvent* event;
    Rule(char id, bool wired) : actuator(id) {
      step.SetName("coder");
      ACTCOMPNT record;
      record.pCompn = &step;
      actuator.PushCompn(record);
      event = MakeComparison(static_cast<char>(id + 1), &src.source, CCompareConditioner::kSmaller,
                             0, 100);
      if (wired) {
        actuator.GetTiming().Arm(0, event);
        event->SetTiming(&actuator.GetTiming());
      }
      event->RegisterListener(actuator.GetSignal());
    }
    ~Rule() { delete event; }
  };
  Rule wired('6', true);
  Rule bare('8', false);
  const zb::Placement place = zb::Place(3);
  place.PinBench();
  Arrival arrival;
  {
    HostThread host(&arrival, place.Hop(2));
    CZephFormat::SetHWnd(host.Wnd());
    CAwareMetaObject::SetHWnd(host.Wnd());
    for (Rule* r : {&wired, &bare}) {
      // Started in this order: the actuator (hop 1), the compare worker (hop 0).
      PinEngineThreads(place, {1, 0});
      r->actuator.StartThread();
      r->event->Start();
    }
    PinNewThreads({});
    auto sample = [&](Rule& r) { return OneSample([&] { r.src.Store("80"); }, arrival); };
    std::string label;
    const zb::LatencyRounds rounds = zb::MeasureLatencyAwake(
        kP50Plan, place, [&] { return sample(wired); }, [&] { return sample(bare); }, &label);
    const std::string path = "3 hops, rule timing wired, no observer (vs unwired)";
    zb::Report(path + " p50", "ns", rounds.p50, zb::Aim::kAtMost, 1.05, label);
    zb::ReportSamples(path, kP50Plan, rounds);
    for (Rule* r : {&wired, &bare}) {
      r->event->Stop();
      r->actuator.Stop();
    }
    CZephFormat::SetHWnd(nullptr);
    CAwareMetaObject::SetHWnd(nullptr);
  }
}

// The reference itself: the futex relay every row above is measured against,
// beside a mutex + condition-variable relay of the same three wake-ups on
// the same cores. Information: it shows the futex relay is the faster.
void BenchReferenceRelays() {
  const zb::Placement place = zb::Place(3);
  place.PinBench();
  Arrival futexArrival;
  Arrival cvArrival;
  zb::BareRelay futex(3, [&] { futexArrival.Note(); }, place.hops);
  zb::CondVarRelay cv(3, [&] { cvArrival.Note(); }, place.hops);
  std::string label;
  const zb::LatencyRounds rounds = zb::MeasureLatencyAwake(
      kP50Plan, place, [&] { return OneSample([&] { futex.Send(); }, futexArrival); },
      [&] { return OneSample([&] { cv.Send(); }, cvArrival); }, &label);
  const std::string path = "bare relay: futex words vs mutex + condition variable (3 wakes)";
  zb::ReportInfo(path + " p50", "ns", rounds.p50, label);
  zb::ReportSamples(path, kP50Plan, rounds);
}

}  // namespace

int main() {
  // The engine's constructor makes these two; the paths below need them as
  // a running engine has them.
  g_pFormat = new CZephFormat;
  g_pMetaObject = new CAwareMetaObject;

  BenchSignalHop();
  BenchCompareHop();
  BenchAndHops();
  BenchThreeHops();
  BenchThreeHopsWithoutObserver();
  BenchReferenceRelays();

  delete g_pMetaObject;
  g_pMetaObject = nullptr;
  delete g_pFormat;
  g_pFormat = nullptr;
  return 0;
}
