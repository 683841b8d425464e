// Live awareness: values measured while the engine runs, beside the trace
// replay of Aware.h.
//
//   - CLiveCPU, category "Awareness.DeviceAware.AvailableCPU" with data
//     location "Live": samples /proc/stat every "Interval" ms and publishes
//     the machine's available CPU since the previous sample, as a whole
//     percentage of all cores in text ("87").
//   - CToolAware, category "Awareness.NetworkAware.Velbin" with data
//     location "Component": relays every value an awareness tool of the
//     policy publishes (named by the parameter "component"), as the
//     shortest decimal text of its double ("12", "8").
//
// CAwareSource::SetDataLoc swaps the trace class its category made for one
// of these when the data location asks for it (CreateLiveAwareness).
//
// Thread contract: parameters and the component list are given on the
// policy thread before Start; Start and Stop run on the engine's
// controlling thread. Each class has one worker of its own (the sampler,
// the relay), the only writer of its value. Stop ends the worker within one
// wait and waits for it, so the object is never freed under it.
#pragma once

#include <cstdint>

#include "Aware.h"
#include "zeph/Component.h"
#include "zeph/port/carray.h"
#include "zeph/port/types.h"
#include "zeph/port/worker.h"

class CAwareTool;
class CAwareFigures;

// Cumulative CPU time of the whole machine, in clock ticks, from the first
// line of /proc/stat.
struct CpuTimes {
  uint64_t total;  // user + nice + system + idle + iowait + irq + softirq + steal
  uint64_t idle;   // idle + iowait
};

// Parses the "cpu " line at the start of text (the content of /proc/stat).
bool ParseCpuTimes(const char* text, CpuTimes* times);
// Reads and parses /proc/stat. False when it cannot be read or parsed.
bool ReadCpuTimes(CpuTimes* times);
// The available CPU between two readings, 0..100, rounded to the nearest
// whole percent; 100 when no time passed (nothing was used).
int AvailableCpuPercent(const CpuTimes& before, const CpuTimes& after);

// When dataLoc asks a live location of the class current is ("Live" for
// the trace CPU class, "Component" for the trace bandwidth class), a new
// awareness of the live class; else null (current is kept).
CAware* CreateLiveAwareness(CAware* current, const char* dataLoc);

class CLiveCPU : public CDeviceAware {
 public:
  static constexpr int kDefaultInterval = 500;
  static constexpr int kMinInterval = 50;
  static constexpr int kMaxInterval = 60000;

  CLiveCPU();
  ~CLiveCPU() override;

  // "Interval" (ms, 50 to 60000) while the data location is "Live"; any
  // other value keeps the one in force with an application box naming it.
  // Other keys are ignored.
  void SetParam(const char* key, const char* value) override;
  // Marks running and starts the sampler: the first value comes one
  // interval later. Nothing while a sampler is held.
  void Start() override;
  // Clears running, ends the sampler within one wait and waits for it.
  void Stop() override;

  // One sample: reads /proc/stat and, when a previous reading exists,
  // publishes the available CPU since it. The sampler thread's step; the
  // benchmark calls it directly (never while a sampler runs).
  void Sample();
  int GetInterval() const { return m_nInterval; }

 protected:
  static DWORD SamplerThread(void* pThis);
  void RunSampler();

  int m_nInterval;
  HANDLE m_hStopSample;  // manual-reset: the sampler's wake; set by Stop, reset by Start
  CpuTimes m_last;       // sampler thread only (or Sample's caller)
  bool m_hasLast;
  // The sampler. One wait: it blocks only on m_hStopSample; Stop then
  // awaits it without limit, since it uses this object.
  CWorkerThread m_worker{1};
};

class CToolAware : public CNetworkAware {
 public:
  CToolAware();
  ~CToolAware() override;

  // "component": the name of the awareness tool (exact), while the data
  // location is "Component". Other keys are ignored.
  void SetParam(const char* key, const char* value) override;
  // The engine's components, looked up at each Start. Not owned.
  void SetComponents(CArray<CComponent*, CComponent*>* components) { m_pComponents = components; }
  // Looks the tool up, registers the relay's listener with it, starts the
  // relay and then the tool (on this thread: Velbin's timer runs on it). A
  // name that is not defined, or not an awareness tool, gets one
  // application box the first time; the source then never publishes.
  void Start() override;
  // Removes the listener, stops the tool, then ends the relay and waits.
  void Stop() override;

  const char* GetToolName() const { return m_toolName; }
  // What the probe publishes: no echo came in time, every echo came.
  static constexpr double kNoEcho = 8;
  static constexpr double kEchoed = 12;

  // The shortest decimal text that reads back as value ("12", "8", "0.5").
  static void FormatValue(double value, char (&text)[32]);

 protected:
  static DWORD RelayThread(void* pThis);
  void RunRelay();
  void ReportFigures();
  // The tool named, and the figures its component measures (null: none).
  CAwareTool* FindTool(CAwareFigures** ppFigures);

  char m_toolName[255];
  CArray<CComponent*, CComponent*>* m_pComponents;
  CAwareTool* m_pTool;      // the tool while the relay runs, else null
  CAwareFigures* m_pFigures = nullptr;  // its figures, when it has any; as m_pTool
  uint64_t m_lastFigures = 0;           // relay thread only
  HANDLE m_hSignal;         // auto-reset: the tool's listener and the relay's wake
  uint64_t m_lastSequence;  // relay thread only
  bool m_reported;          // the missing-tool box was shown
  // The relay. One wait: it blocks only on m_hSignal; Stop then awaits it
  // without limit, since it reads the tool through this object.
  CWorkerThread m_worker{1};
};
