// CZephEngine: construction, lifecycle (Start, Stop, destruction) and the
// static interface. Reading the policy is in PolicyLoader.cc and
// RuleBuilder.cc.
#include "zeph/ZephEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Actuator.h"
#include "EngineControl.h"
#include "EventSource.h"
#include "zeph/port/module.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/text.h"

CZephEngine::CZephEngine() : CZephEngine("zeph.xml") {}

CZephEngine::CZephEngine(const char* xmlFile)
    : m_bAdaptation(false),
      m_state(Idle),
      m_nextId('0'),
      m_refusedPathLength(0),
      m_currentLine(0),
      m_idsTaken(0),
      m_read(false),
      m_ready(false),
      m_peerSet(false) {
  m_xmlFile[0] = '\0';
  m_peer[0] = '\0';
  SetPath(xmlFile);
  // One engine per process: these replace whatever an earlier engine left.
  g_pFormat = new CZephFormat;
  g_pMetaObject = new CAwareMetaObject;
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
  delete g_pFormat;
  g_pFormat = nullptr;
  delete g_pMetaObject;
  g_pMetaObject = nullptr;

  for (CAwareSource* source : m_sources) delete source;
  m_sources.RemoveAll();

  // The destructor's code lives in the component's library: unload after.
  for (CComponent* component : m_components) {
    if (component == nullptr) continue;
    HMODULE module = component->GetHModule();
    delete component;
    if (module != nullptr) FreeLibrary(module);
  }
  m_components.RemoveAll();

  const long rules = m_events.GetSize() > m_actuators.GetSize() ? m_events.GetSize()
                                                                : m_actuators.GetSize();
  for (long i = 0; i < rules; ++i) {
    if (i < m_events.GetSize()) delete m_events[i];
    if (i < m_actuators.GetSize()) delete m_actuators[i];
  }
  m_events.RemoveAll();
  m_actuators.RemoveAll();

  m_pDOM = IXMLDOMElement();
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
  m_ready = true;
  ArmRules();
  return true;
}

void CZephEngine::ArmRules() {
  for (CAwareSource* source : m_sources) source->SetComponents(&m_components);
  for (long i = 0; i < m_events.GetSize(); ++i) {
    RegisterListener(m_actuators[i]->GetSignal(), m_events[i]);
    m_actuators[i]->StartThread();
    m_events[i]->Start();
  }
  m_state = Running;
  m_bAdaptation = true;
}

bool CZephEngine::Check() {
  if (m_state != Idle || m_read) return false;
  return ReadPolicy();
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
  m_state = Stopped;
  m_bAdaptation = false;
}

void CZephEngine::check(bool ok, const char* message) {
  if (ok) return;
  MessageBoxA(nullptr, message != nullptr ? message : "", "Critical Error", MB_OK);
  std::exit(1);
}

IXMLDOMElement CZephEngine::getDOMPtr() { return m_pDOM; }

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
