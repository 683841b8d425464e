/*
 * Measures values while the engine runs and publishes them as awareness text. One path turns two
 * successive /proc/stat readings into a percentage of free CPU; the other waits for a component
 * tool's signal, reads the tool's latest value and relays it. Each path has a worker thread that
 * stores the value first and notifies the listeners afterwards. Start prepares the worker's state
 * before launching it and Stop waits for it to end, so the two sides do not use that state at
 * once.
 */
#include "LiveAware.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ComponentCall.h"
#include "Observer.h"
#include "zeph/AwareTool.h"
#include "zeph/Numbers.h"
#include "zeph/port/descriptor.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/text.h"
#include "zeph/port/thread.h"

// --- /proc/stat --------------------------------------------------------------

bool ParseCpuTimes(const char* text, CpuTimes* times) {
  // The blank after "cpu" matters: it accepts the line for the whole machine and turns away a
  // per-core line such as "cpu0".
  if (text == nullptr || times == nullptr || std::strncmp(text, "cpu ", 4) != 0) return false;
  // user nice system idle iowait irq softirq steal; guest time is already
  // inside user and nice. Kernels before 2.6 give only the first four.
  uint64_t field[8] = {};
  const char* p = text + 4;
  int count = 0;
  for (; count < 8; ++count) {
    while (*p == ' ') ++p;
    // The first character that is not a digit ends the scan; fields not reached stay 0 and add
    // nothing to the sums.
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    field[count] = std::strtoull(p, &end, 10);
    p = end;
  }
  // Idle is the fourth field, so a shorter line cannot give a result; *times is left untouched.
  if (count < 4) return false;
  times->idle = field[3] + field[4];
  times->total = 0;
  for (uint64_t f : field) times->total += f;
  return true;
}

bool ReadCpuTimes(CpuTimes* times) {
  // The first line is all we need; it is well under this size.
  char text[512];
  return ReadFileStart("/proc/stat", text, sizeof text) && ParseCpuTimes(text, times);
}

// Example: total goes from 1000 to 1200 and idle from 400 to 575, so 175 of 200 ticks were idle;
// (17500 + 100) / 200 gives 88, the rounded form of 87.5.
int AvailableCpuPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 100;
  const uint64_t total = after.total - before.total;
  // The iowait part can decrease between readings, and an unsigned subtraction would then wrap to
  // a huge number. A decrease counts as 0 idle, and the cap below keeps the result within 100.
  uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  if (idle > total) idle = total;
  return static_cast<int>((idle * 100 + total / 2) / total);
}

// Null means either that no live class fits or that the allocation failed. In both cases current
// is untouched; it is not deleted here on success either.
CAware* CreateLiveAwareness(CAware* current, const char* dataLoc) {
  if (current == nullptr || dataLoc == nullptr) return nullptr;
  if (std::strcmp(dataLoc, "Live") == 0 && dynamic_cast<CAvailableCPU*>(current) != nullptr) {
    return new (std::nothrow) CLiveCPU;
  }
  if (std::strcmp(dataLoc, "Component") == 0 && dynamic_cast<CVelbin*>(current) != nullptr) {
    return new (std::nothrow) CToolAware;
  }
  return nullptr;
}

// --- CLiveCPU ----------------------------------------------------------------

CLiveCPU::CLiveCPU()
    : m_nInterval(kDefaultInterval),
      m_hStopSample(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_last{},
      m_hasLast(false) {}

CLiveCPU::~CLiveCPU() {
  // The sampler waits on the event and uses this object, so it must have ended before the handle
  // is closed.
  Stop();
  CloseHandle(m_hStopSample);
}

void CLiveCPU::SetParam(const char* key, const char* value) {
  // The data location must be set before the interval: until m_dataLoc reads "Live", the parameter
  // is dropped without a message.
  if (key == nullptr || std::strcmp(m_dataLoc, "Live") != 0) return;
  if (std::strcmp(key, "Interval") != 0) return;
  if (value == nullptr) value = "";
  long long ms = 0;
  if (zeph::ReadWholeInteger(value, kMinInterval, kMaxInterval, &ms)) {
    m_nInterval = static_cast<int>(ms);
    return;
  }
  char text[400];
  // The 254-byte limit on the value leaves room in the buffer for the closing words that name the
  // interval kept.
  std::snprintf(text, sizeof text,
                "The \"Interval\" of a \"Live\" source must be %d to %d ms, not \"%.254s\"; %d is "
                "kept.",
                kMinInterval, kMaxInterval, value, m_nInterval);
  AfxMessageBox(text, MB_OK);
}

void CLiveCPU::Start() {
  if (m_worker.GetHandle() != nullptr) return;
  // The event is manual-reset and stays set after a stop. Left set, it would end each wait of the
  // new sampler at once, and it would sample without pause.
  ResetEvent(m_hStopSample);
  // Forgetting the old reading keeps the first value of this run from averaging over the time the
  // sampler was stopped.
  m_hasLast = false;
  m_running.store(true);
  m_worker.Start(&CLiveCPU::SamplerThread, this, m_hStopSample);
}

void CLiveCPU::Stop() {
  m_running.store(false);
  m_worker.Stop();
  m_worker.Await();
}

DWORD CLiveCPU::SamplerThread(void* pThis) {
  auto* self = static_cast<CLiveCPU*>(pThis);
  self->RunSampler();
  // Ended comes last: self is not used after it, since the thread waiting in Await may go on to
  // free the object.
  self->m_worker.Ended();
  return 0;
}

void CLiveCPU::RunSampler() {
  Sample();  // the reading the first value is measured from
  while (m_worker.IsRunning()) {
    const DWORD r = WaitForSingleObject(m_hStopSample, static_cast<DWORD>(m_nInterval));
    if (r == WAIT_FAILED) {
      // No stop event could be made: sleep plainly, stopping via the state.
      Sleep(static_cast<DWORD>(m_nInterval));
    }
    // A wait ends by timeout or by the stop event; this second check keeps a stop from publishing
    // one more, shortened sample.
    if (!m_worker.IsRunning()) break;
    Sample();
  }
}

void CLiveCPU::Sample() {
  CpuTimes now;
  // A failed reading leaves m_last as it was, so the next good sample covers the whole time since
  // the last good one.
  if (!ReadCpuTimes(&now)) return;
  if (m_hasLast) {
    char text[8];
    std::snprintf(text, sizeof text, "%d", AvailableCpuPercent(m_last, now));
    // The value is stored before the listeners are woken, so a listener that reads at once finds
    // the new one.
    SetValue(text, static_cast<int>(std::strlen(text)));
    NotifyListeners();
  }
  m_last = now;
  m_hasLast = true;
}

// --- CToolAware --------------------------------------------------------------

CToolAware::CToolAware()
    : m_pComponents(nullptr),
      m_pTool(nullptr),
      m_hSignal(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_lastSequence(0),
      m_reported(false) {
  m_toolName[0] = '\0';
}

CToolAware::~CToolAware() {
  Stop();
  CloseHandle(m_hSignal);
}

void CToolAware::SetParam(const char* key, const char* value) {
  if (key == nullptr || std::strcmp(m_dataLoc, "Component") != 0) return;
  if (std::strcmp(key, "component") == 0) CopyText(m_toolName, value);
}

// The first component with the exact name wins. The casts run inside CallComponent because they
// may enter component code that throws; after a failure null is returned even if pTool was already
// set.
CAwareTool* CToolAware::FindTool(CAwareFigures** ppFigures) {
  *ppFigures = nullptr;
  CComponent* pFound = nullptr;
  if (m_pComponents != nullptr) {
    for (CComponent* pCompn : *m_pComponents) {
      if (pCompn != nullptr && std::strcmp(pCompn->GetName(), m_toolName) == 0) {
        pFound = pCompn;
        break;
      }
    }
  }
  CAwareTool* pTool = nullptr;
  std::string reason;
  if (pFound != nullptr &&
      !componentcall::CallComponent(
          [&] {
            pTool = AsAwareTool(pFound);
            if (pTool != nullptr) *ppFigures = AsAwareFigures(pFound);
          },
          &reason)) {
    // Asked again at the next start; told once, as the other faults here.
    if (!m_reported) componentcall::ReportComponentFailure(reason);
    // The flag is shared by both kinds of fault and is not cleared here, so one object shows at
    // most one message from this lookup.
    m_reported = true;
    return nullptr;
  }
  if (pTool == nullptr && !m_reported) {
    m_reported = true;
    char text[400];
    std::snprintf(text, sizeof text,
                  pFound == nullptr
                      ? "The component \"%s\" of a \"Component\" source is not defined; the "
                        "source publishes nothing."
                      : "The component \"%s\" of a \"Component\" source is not an awareness "
                        "tool; the source publishes nothing.",
                  m_toolName);
    AfxMessageBox(text, MB_OK);
  }
  return pTool;
}

void CToolAware::Start() {
  // Set even when no tool is found, so the source counts as started; after a Stop, the next Start
  // looks the tool up again.
  m_running.store(true);
  if (m_worker.GetHandle() != nullptr) return;
  CAwareFigures* pFigures = nullptr;
  CAwareTool* pTool = FindTool(&pFigures);
  if (pTool == nullptr || m_hSignal == nullptr) return;
  // Zero stands for "nothing relayed yet", so a value that carries sequence 0 is not published.
  m_lastSequence = 0;
  m_lastFigures = 0;
  // The relay reads through these pointers, so they are set before its thread exists.
  m_pTool = pTool;
  m_pFigures = pFigures;
  if (!m_worker.Start(&CToolAware::RelayThread, this, m_hSignal)) {
    m_pTool = nullptr;
    return;
  }
  // Listening begins before the tool starts, so its first value is not missed. If the tool's start
  // fails, relay and listener stay in place until Stop removes them.
  pTool->AddListener(m_hSignal, &SetEvent);
  std::string reason;
  if (!componentcall::CallComponent([pTool] { pTool->Start(); }, &reason)) {
    componentcall::ReportComponentFailure(reason);
  }
}

void CToolAware::Stop() {
  m_running.store(false);
  // No tool means that Start launched no relay, so there is nothing to undo.
  if (m_pTool == nullptr) return;
  // Once RemoveListener returns the tool never sets the signal again.
  m_pTool->RemoveListener(m_hSignal);
  CAwareTool* pTool = m_pTool;
  std::string reason;
  if (!componentcall::CallComponent([pTool] { pTool->Stop(); }, &reason)) {
    componentcall::ReportComponentFailure(reason);
  }
  // Reached even if the tool's Stop failed. The pointers are cleared only after Await, because the
  // relay may still be reading through them.
  m_worker.Stop();
  m_worker.Await();
  m_pTool = nullptr;
  m_pFigures = nullptr;
}

DWORD CToolAware::RelayThread(void* pThis) {
  auto* self = static_cast<CToolAware*>(pThis);
  self->RunRelay();
  self->m_worker.Ended();
  return 0;
}

void CToolAware::RunRelay() {
  while (m_worker.IsRunning()) {
    if (WaitForSingleObject(m_hSignal, INFINITE) != WAIT_OBJECT_0) break;
    // The same signal announces a new value and a stop; the worker's state tells which.
    if (!m_worker.IsRunning()) break;
    unsigned char raw[CAwareTool::kValueSize];
    int length = 0;
    uint64_t sequence = 0;
    if (!m_pTool->ReadValue(raw, sizeof raw, &length, &sequence)) continue;
    // Signals coalesce: publish the latest value once.
    if (sequence == m_lastSequence) continue;
    m_lastSequence = sequence;
    // The length alone decides: exactly 8 bytes are a double, copied out because raw need not be
    // aligned for one.
    if (length == 8) {
      double value;
      std::memcpy(&value, raw, sizeof value);
      char text[32];
      FormatValue(value, text);
      SetValue(text, static_cast<int>(std::strlen(text)));
    } else {
      // Not a double: the tool's bytes are taken as its text.
      SetValue(reinterpret_cast<const char*>(raw), length < kMaxValue ? length : kMaxValue);
    }
    ReportFigures();
    NotifyListeners();
  }
}

// A new set of the tool's figures, after the value it came with, as one
// event: "name=value" pairs, blank-separated.
void CToolAware::ReportFigures() {
  // Without an observer the set is not marked as reported, so one attached later can still receive
  // it.
  if (m_pFigures == nullptr || !Observed()) return;
  AWAREFIGURES figures;
  if (!m_pFigures->ReadFigures(&figures) || figures.number == m_lastFigures) return;
  m_lastFigures = figures.number;
  std::string text;
  // The count comes from the component; clamping it keeps the loop inside the fixed arrays.
  const int count = std::clamp(figures.count, 0, AWAREFIGURES::kMostFigures);
  for (int i = 0; i < count; ++i) {
    // A name may fill its whole field without a terminator, hence the bounded length.
    const std::string name(figures.name[i], strnlen(figures.name[i], AWAREFIGURES::kNameSize));
    // A name that would break the pairs apart is left out.
    if (name.empty() || name.find_first_of(" =") != std::string::npos) continue;
    char number[32];
    FormatValue(figures.value[i], number);
    if (!text.empty()) text += ' ';
    text += name + '=' + number;
  }
  if (!text.empty()) ReportMeasurement(m_pName, text.c_str());
}

void CToolAware::FormatValue(double value, char (&text)[32]) {
  // One byte is held back for the terminator. The shortest form of a double takes at most 24
  // characters, so it fits; an error would give empty text.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
  *(r.ec == std::errc() ? r.ptr : text) = '\0';
}
