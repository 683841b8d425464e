// CZephEngine: construction, lifecycle (Start, Stop, destruction) and the
// static interface. Reading the policy is in PolicyReader.cc (document to
// model) and PolicyBuilder.cc (model to objects).
#include "zeph/ZephEngine.h"

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Actuator.h"
#include "BusStatus.h"
#include "ComponentCall.h"
#include "EngineControl.h"
#include "EventSource.h"
#include "Observer.h"
#include "PolicyModel.h"
#include "PolicySink.h"
#include "RuleTiming.h"
#include "Aware.h"
#include "zeph/port/clock.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"
#include "zeph/port/xml.h"

CZephEngine::CZephEngine() : CZephEngine("zeph.xml") {}

CZephEngine::CZephEngine(const char* xmlFile)
    : m_bAdaptation(false),
      m_state(Idle),
      m_pDOM(std::make_unique<IXMLDOMElement>()),
      m_nextId('0'),
      m_refusedPathLength(0),
      m_idsTaken(0),
      m_read(false),
      m_pOwnFormat(nullptr),
      m_pOwnMetaObject(nullptr),
      m_pSink(std::make_unique<CPolicySink>()),
      m_ready(false),
      m_peerSet(false) {
  m_xmlFile[0] = '\0';
  m_peer[0] = '\0';
  SetPath(xmlFile);
  // One engine per process: these replace whatever an earlier engine left
  // (that engine still owns, and frees, its own).
  m_pOwnFormat = new CZephFormat;
  m_pOwnMetaObject = new CAwareMetaObject;
  g_pFormat = m_pOwnFormat;
  g_pMetaObject = m_pOwnMetaObject;
}

CZephEngine::~CZephEngine() {
  // Rule threads use the board and the pipeline: stop them before either goes.
  if (m_state == Running) {
    Stop();
    m_state = Idle;
  }
  // A thread the stop protocol gave up on may still reach the board, the
  // pipeline, the sources or the components: wait for it before any goes.
  for (CAwareEvent* event : m_events) {
    if (event != nullptr) event->AwaitWorkers();
  }
  for (CAwareActuator* actuator : m_actuators) {
    if (actuator != nullptr) actuator->AwaitGivenUp();
  }
  // The stream and the holds are this engine's only while its pipeline is
  // the process's.
  if (g_pMetaObject == m_pOwnMetaObject) {
    CEngineObserver* mine = m_pObserver;
    g_pObserver.compare_exchange_strong(mine, nullptr);
    mine = m_pBusStatus.get();
    if (mine != nullptr) g_pObserver.compare_exchange_strong(mine, nullptr);
    ruleholds::SetHoldsInUse(false);
  }
  CBusStatus* busStatus = m_pBusStatus.get();
  g_pBusStatus.compare_exchange_strong(busStatus, nullptr);
  m_pBusStatus.reset();
  // Only what this engine made; the globals are cleared only while they
  // are still this engine's (a later engine replaced them otherwise).
  if (g_pFormat == m_pOwnFormat) g_pFormat = nullptr;
  delete m_pOwnFormat;
  m_pOwnFormat = nullptr;
  if (g_pMetaObject == m_pOwnMetaObject) g_pMetaObject = nullptr;
  delete m_pOwnMetaObject;
  m_pOwnMetaObject = nullptr;

  for (CAwareSource* source : m_sources) delete source;
  m_sources.RemoveAll();

  // The destructor's code lives in the component's library: unload after.
  for (CComponent* component : m_components) {
    if (component == nullptr) continue;
    HMODULE module = component->GetHModule();
    // A destructor that lets an exception out ends the process inside the
    // library (destructors are noexcept); the guard keeps this loop whole
    // for whatever else the release might raise.
    std::string reason;
    if (!componentcall::CallComponent([component] { delete component; }, &reason)) {
      componentcall::ReportComponentFailure(reason);
    }
    if (module != nullptr) FreeLibrary(module);
  }
  m_components.RemoveAll();

  const long rules =
      m_events.GetSize() > m_actuators.GetSize() ? m_events.GetSize() : m_actuators.GetSize();
  for (long i = 0; i < rules; ++i) {
    if (i < m_events.GetSize()) delete m_events[i];
    if (i < m_actuators.GetSize()) delete m_actuators[i];
  }
  m_events.RemoveAll();
  m_actuators.RemoveAll();

  m_pDOM.reset();
}

void CZephEngine::SetPath(const char* xmlFile) {
  if (xmlFile == nullptr) xmlFile = "";
  const size_t length = std::strlen(xmlFile);
  if (length >= sizeof m_xmlFile - 1) {
    // Never open a truncated path: Start reports this one instead.
    m_refusedPathLength = length;
    m_xmlFile[0] = '\0';
    m_policyDir.clear();
    return;
  }
  m_refusedPathLength = 0;
  CopyText(m_xmlFile, xmlFile);
  const char* slash = std::strrchr(m_xmlFile, '/');
  m_policyDir.assign(m_xmlFile, slash != nullptr ? static_cast<size_t>(slash - m_xmlFile + 1) : 0);
}

void CZephEngine::SetXMLFile(const char* xmlFile) { SetPath(xmlFile); }

bool CZephEngine::Start() {
  // Start runs once; only a document that could not even be loaded may be
  // retried (after SetXMLFile).
  if (m_state != Idle || m_read) return false;
  if (!ReadPolicy()) return false;
  if (!UseTraces()) return false;
  m_ready = true;
  ArmRules();
  return true;
}

void CZephEngine::SetTrace(const char* source, const char* file, const char* area) {
  m_traces.push_back(TRACEFILE{source != nullptr ? source : "", file != nullptr ? file : "",
                               area != nullptr ? area : ""});
}

bool CZephEngine::UseTraces() {
  for (const TRACEFILE& trace : m_traces) {
    CAwareSource* found = nullptr;
    for (CAwareSource* source : m_sources) {
      if (source != nullptr && trace.source == source->GetName()) {
        found = source;
        break;
      }
    }
    std::string area = trace.area;
    std::string error;
    if (found == nullptr) {
      error = "No source is named \"" + trace.source + "\" for the trace " + trace.file;
    } else if (area.empty() && !TraceAreaOf(trace.file.c_str(), &area)) {
      error = "The trace " + trace.file + " for the source \"" + trace.source +
              "\" has no single section with \"Len\"; name one as FILE#SECTION";
    } else if (!found->UseTrace(trace.file.c_str(), area.c_str())) {
      error = "The source \"" + trace.source + "\" cannot replay a trace";
    }
    if (!error.empty()) {
      MessageBoxA(nullptr, error.c_str(), "Trace Error", MB_OK);
      return false;
    }
  }
  if (!IsClockVirtual()) return true;
  for (CAwareSource* source : m_sources) {
    const char* live = source != nullptr ? source->LiveLocation() : nullptr;
    if (live == nullptr) continue;
    const std::string text = std::string("The source \"") + source->GetName() + "\" is live (\"" +
                             live + "\") and cannot run on the virtual clock; give it a recorded "
                             "trace with --trace " + source->GetName() + "=FILE";
    MessageBoxA(nullptr, text.c_str(), "Clock Error", MB_OK);
    return false;
  }
  return true;
}

void CZephEngine::ArmRules() {
  for (CAwareSource* source : m_sources) source->SetComponents(&m_components);
  bool holds = false;
  for (long i = 0; i < m_events.GetSize(); ++i) {
    CRuleTiming& timing = m_actuators[i]->GetTiming();
    timing.Arm(static_cast<int>(i), m_events[i]);
    m_events[i]->SetTiming(&timing);
    holds = holds || timing.GetHoldMs() > 0;
  }
  ruleholds::SetHoldsInUse(holds);
  {
    std::vector<RULELABEL> labels;
    for (long i = 0; i < m_actuators.GetSize(); ++i) {
      const CRuleTiming& timing = m_actuators[i]->GetTiming();
      labels.push_back(RULELABEL{timing.GetLabel(), timing.GetLine()});
    }
    SetRuleLabels(std::move(labels));
  }
  OpenBusStatus();
  if (m_pBusStatus != nullptr) m_pBusStatus->SetNext(m_pObserver);
  g_pObserver.store(m_pBusStatus != nullptr ? m_pBusStatus.get() : m_pObserver,
                    std::memory_order_release);
  if (m_pObserver != nullptr) {
    for (long i = 0; i < m_events.GetSize(); ++i) {
      const CRuleTiming& timing = m_actuators[i]->GetTiming();
      std::string shape;
      int place = 0;
      m_events[i]->Describe(&shape, &place);
      ReportShape(static_cast<int>(i), shape.c_str(), timing.GetForMs(), timing.GetHoldMs());
      place = 0;
      m_events[i]->ReportBounds(static_cast<int>(i), &place);
    }
  }
  for (long i = 0; i < m_events.GetSize(); ++i) {
    RegisterListener(m_actuators[i]->GetSignal(), m_events[i]);
    m_actuators[i]->StartThread();
    m_events[i]->Start();
  }
  m_state = Running;
  m_bAdaptation = true;
}

void CZephEngine::OpenBusStatus() {
  if (!m_bBusStatus || m_busTried) return;
  m_busTried = true;
  std::string error;
  // Absolute: the readers run in other folders.
  std::error_code failed;
  const std::filesystem::path path = std::filesystem::absolute(m_xmlFile, failed);
  m_pBusStatus = CBusStatus::Create(failed ? std::string(m_xmlFile) : path.lexically_normal().string(),
                                    &error);
  if (m_pBusStatus == nullptr) {
    std::fprintf(stderr, "zeph: no session bus (%s); the engine's status is not published on the bus\n",
                 error.c_str());
    std::fflush(stderr);
    return;
  }
  g_pBusStatus.store(m_pBusStatus.get());
}

std::string CZephEngine::GetBusName() const {
  return m_pBusStatus != nullptr ? m_pBusStatus->GetName() : std::string();
}

bool CZephEngine::Check() { return Check(nullptr, nullptr); }

bool CZephEngine::Check(MessageReport report, void* user) {
  if (m_state != Idle || m_read) return false;
  m_pSink->Capture(report, user);
  const bool read = ReadPolicy();
  m_pSink->Release();
  return read;
}

int CZephEngine::GetCurrentLine() const { return m_pSink->Line(); }

const char* CZephEngine::GetCurrentRule() const { return m_pSink->Rule().c_str(); }

char CZephEngine::TakeId() {
  const char id = m_nextId;
  m_nextId = static_cast<char>(m_nextId + 1);
  ++m_idsTaken;
  return id;
}

std::string CZephEngine::ResolvePath(const std::string& path, bool keepBareName) const {
  if (path.empty() || path[0] == '/' || m_policyDir.empty()) return path;
  if (keepBareName && path.find('/') == std::string::npos) return path;
  return m_policyDir + path;
}

bool CZephEngine::Stop() {
  DisarmRules();
  return true;
}

void CZephEngine::DisarmRules() {
  for (long i = 0; i < m_events.GetSize() && i < m_actuators.GetSize(); ++i) {
    m_events[i]->Stop();
    m_actuators[i]->Stop();
  }
  g_pObserver.store(nullptr, std::memory_order_release);
  m_state = Stopped;
  m_bAdaptation = false;
}

void CZephEngine::check(bool ok, const char* message) {
  if (ok) return;
  MessageBoxA(nullptr, message != nullptr ? message : "", "Critical Error", MB_OK);
  // Check reports it and reads on, so its summary still comes last.
  if (m_pSink->Checking()) return;
  std::exit(1);
}


void CZephEngine::RegisterListener(void* listener, CAwareEvent* event) {
  event->RegisterListener(listener);
}

void CZephEngine::SetHWnd(CWnd* wnd) {
  CZephFormat::SetHWnd(wnd);
  CAwareMetaObject::SetHWnd(wnd);
  SetArchitectureWindow(wnd != nullptr ? wnd->m_hWnd : nullptr);
}

char* CZephEngine::GetFormatValue() { return CZephFormat::GetValue(); }

void CZephEngine::SetMetaObjectInput(void* data, unsigned int length) {
  CAwareMetaObject::SetInput(data, length);
}

void CZephEngine::StartMetaObject() {
  if (g_pMetaObject == nullptr) throw std::invalid_argument("no engine exists");
  g_pMetaObject->Start();
}

void CZephEngine::GetMetaObjectOutput(void** data, unsigned int* length) {
  CAwareMetaObject::GetOutput(data, length);
}
