/*
 * Puts one replaceable awareness object behind a source, and gives events and conditioners their
 * default behaviour. CreateAwareness, UseTrace and SetDataLoc can each swap the object, deleting
 * the old one and giving the new one the stored name. Most other source calls are passed on to it
 * and do nothing while there is none, so CreateAwareness comes first. An event owns its
 * conditioner and hands it the listener, the timing and the wait for its worker.
 */
#include "EventSource.h"

#include <cstring>
#include <new>

#include "Aware.h"
#include "Conditioner.h"
#include "DesktopAware.h"
#include "LiveAware.h"
#include "RuleTiming.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"
#include "zeph/port/text.h"
#include "zeph/port/thread.h"

// --- CEventSource ------------------------------------------------------------

CEventSource::~CEventSource() = default;
// The default has no value and leaves the buffer and the length untouched.
bool CEventSource::GetValue(char*, int*) { return false; }
void CEventSource::AddListener(void*) {}
void CEventSource::Start() {}
void CEventSource::Stop() {}

// --- CAwareSource ------------------------------------------------------------

CAwareSource::CAwareSource() : m_pAware(nullptr) { m_name[0] = '\0'; }

CAwareSource::~CAwareSource() { delete m_pAware; }

bool CAwareSource::GetValue(char* buffer, int* length) {
  return m_pAware != nullptr && m_pAware->GetValue(buffer, length);
}

void CAwareSource::AddListener(void* hEvent) {
  if (m_pAware != nullptr) m_pAware->AddListener(hEvent);
}

void CAwareSource::Start() {
  // The IsRunning tests here and in Stop make repeated calls harmless to an awareness that several
  // rules may start.
  if (m_pAware != nullptr && !m_pAware->IsRunning()) m_pAware->Start();
}

void CAwareSource::Stop() {
  if (m_pAware != nullptr && m_pAware->IsRunning()) m_pAware->Stop();
}

// The source keeps ownership of the returned object, which lives until the next swap. An unknown
// category returns null and leaves the earlier awareness in place.
CAware* CAwareSource::CreateAwareness(const char* category) {
  if (category == nullptr) return nullptr;
  CAware* pAware = nullptr;
  if (std::strcmp(category, "Awareness.ApplicationAware") == 0) {
    pAware = new (std::nothrow) CAppAware;
  } else if (std::strcmp(category, "Awareness.NetworkAware.Velbin") == 0) {
    pAware = new (std::nothrow) CVelbin;
  } else if (std::strcmp(category, "Awareness.DeviceAware.AvailableCPU") == 0) {
    pAware = new (std::nothrow) CAvailableCPU;
  } else if ((pAware = CreateDesktopAwareness(category)) == nullptr) {
    return nullptr;
  }
  // The earlier awareness is deleted, not leaked; its destructor ends any
  // replay it runs.
  delete m_pAware;
  m_pAware = pAware;
  m_pAware->SetName(m_name);
  return m_pAware;
}

void CAwareSource::SetName(const char* name) {
  // Kept here as well, so that an awareness made later gets the same name.
  CopyText(m_name, name);
  if (m_pAware != nullptr) m_pAware->SetName(m_name);
}

char* CAwareSource::GetName() { return m_name; }

bool CAwareSource::UseTrace(const char* file, const char* area) {
  CAware* pTrace = nullptr;
  // The class decides, not the category: the bus sources derive from CDeviceAware, so even
  // "Awareness.NetworkAware.Metered" gets the device trace. With no awareness both casts give null
  // and the result is false.
  if (dynamic_cast<CNetworkAware*>(m_pAware) != nullptr) {
    pTrace = new (std::nothrow) CVelbin;
  } else if (dynamic_cast<CDeviceAware*>(m_pAware) != nullptr) {
    pTrace = new (std::nothrow) CAvailableCPU;
  }
  if (pTrace == nullptr) return false;
  // The listeners are taken over while the old object still exists; otherwise those already
  // registered would hear nothing from the trace.
  pTrace->CopyListenersFrom(*m_pAware);
  pTrace->SetName(m_name);
  pTrace->SetDataLoc("File");
  pTrace->SetParam("fileDir", file);
  pTrace->SetParam("fileArea", area);
  delete m_pAware;
  m_pAware = pTrace;
  return true;
}

const char* CAwareSource::LiveLocation() const {
  // Everything but a trace and an application source measures as it runs.
  if (m_pAware == nullptr || dynamic_cast<const CAppAware*>(m_pAware) != nullptr ||
      dynamic_cast<const CVelbin*>(m_pAware) != nullptr ||
      dynamic_cast<const CAvailableCPU*>(m_pAware) != nullptr) {
    return nullptr;
  }
  // The text belongs to the awareness, so it should not be held across a swap.
  return m_pAware->GetDataLoc();
}

void CAwareSource::SetDataLoc(const char* text) {
  if (m_pAware == nullptr) return;
  // A live location replaces the trace class its category made.
  if (CAware* pLive = CreateLiveAwareness(m_pAware, text)) {
    // The old object was an argument to CreateLiveAwareness, so it can go only after that call.
    delete m_pAware;
    m_pAware = pLive;
    // The stream names every value by its source: the new object is told too.
    m_pAware->SetName(m_name);
  }
  // Runs with or without a swap, so the current object always learns its location.
  m_pAware->SetDataLoc(text);
}

void CAwareSource::SetComponents(CArray<CComponent*, CComponent*>* components) {
  // Any other kind of awareness, or none, ignores the components.
  if (auto* pTool = dynamic_cast<CToolAware*>(m_pAware)) pTool->SetComponents(components);
}

void CAwareSource::SetParam(const char* key, const char* value) {
  if (m_pAware == nullptr) {
    AfxMessageBox("The \"loc\" must be set before \"param\"!", MB_OK);
    return;
  }
  m_pAware->SetParam(key, value);
}

// --- CAwareEvent -------------------------------------------------------------

CAwareEvent::CAwareEvent() : m_pConditioner(nullptr) {}

CAwareEvent::~CAwareEvent() {
  delete m_pConditioner;
  m_pConditioner = nullptr;
}

bool CAwareEvent::GetValue(char* buffer, int* length) {
  if (buffer == nullptr) return false;
  // Without a conditioner the event reads as '0', yet the call still succeeds. The buffer needs
  // room for two bytes.
  bool holds = m_pConditioner != nullptr && m_pConditioner->Evaluate(false);
  buffer[0] = holds ? '1' : '0';
  buffer[1] = '\0';
  if (length != nullptr) *length = 1;
  return true;
}

void CAwareEvent::SetListener(void* hEvent) {
  if (m_pConditioner != nullptr) m_pConditioner->SetListener(hEvent);
}

// Despite the name this goes through SetListener, and the base conditioner stores a single
// listener, so a later call replaces the earlier one.
void CAwareEvent::AddListener(void* hEvent) { SetListener(hEvent); }

void CAwareEvent::SetSource(int, CEventSource*) {}
void CAwareEvent::SetConditioner(CEventConditioner*) {}
void CAwareEvent::RegisterListener(void* hEvent) { SetListener(hEvent); }

void CAwareEvent::ReportBounds(int, int*) {}

// Gives the conditioner the same timing in both roles, as its own and, through SetTreeTiming, as
// the rule's.
void CAwareEvent::SetTiming(CRuleTiming* timing) {
  if (m_pConditioner != nullptr) m_pConditioner->SetTiming(timing);
  SetTreeTiming(timing);
}

void CAwareEvent::SetTreeTiming(CRuleTiming* timing) {
  if (m_pConditioner != nullptr) m_pConditioner->SetRuleTiming(timing);
}

void CAwareEvent::Describe(std::string* out, int*) const { out->append("NONE"); }

bool CAwareEvent::FirstFailing(std::string*) const { return false; }

void CAwareEvent::AwaitWorkers() {
  if (m_pConditioner != nullptr) m_pConditioner->AwaitWorker();
}

// --- CEventConditioner -------------------------------------------------------

CEventConditioner::~CEventConditioner() { m_hListener.store(nullptr); }

void CEventConditioner::SetOperator(int) {}
void* CEventConditioner::GetInputEvent(int) { return nullptr; }
void CEventConditioner::SetSource(int, CEventSource*) {}
void CEventConditioner::Start() {}
// Only tells the worker to stop; waiting for its end is left to AwaitWorker.
void CEventConditioner::Stop() { m_worker.Stop(); }
bool CEventConditioner::Evaluate(bool) { return false; }

void CEventConditioner::AwaitWorker() { m_worker.Await(); }

void CEventConditioner::SetListener(void* hEvent) { m_hListener.store(hEvent); }

// A conditioner's own timing hears both outcomes. Without one, the rule's timing is asked to
// recheck, and only when the condition fails. Since the first branch excludes the second, a
// conditioner holding both reports once.
void CEventConditioner::Evaluated(bool holds) {
  if (m_pTiming != nullptr) {
    m_pTiming->Evaluated(holds);
  } else if (!holds && m_pRuleTiming != nullptr) {
    m_pRuleTiming->Recheck();
  }
}
