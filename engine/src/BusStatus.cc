/*
 * Mirrors the engine's events onto the properties and the signal of one exported bus object. A
 * source's value arrives through OnEvent and goes out at once as part of the whole Values
 * dictionary. A firing is only remembered there, per thread, until Published runs on the same
 * thread and sends it with the action chain. Create hands out an object only after connection,
 * export and name have all succeeded.
 */
#include "BusStatus.h"

#include <vector>

#include "zeph/port/shared_section.h"

std::atomic<CBusStatus*> g_pBusStatus{nullptr};

namespace {

// The rule whose firing this actuator thread is acting on: its firing is
// reported, then the board publishes, on the same thread.
thread_local int t_firingRule = -1;

std::atomic<int> g_engineCount{0};

}  // namespace

std::unique_ptr<CBusStatus> CBusStatus::Create(const std::string& policyPath,
                                               std::string* error) {
  std::unique_ptr<CBusStatus> status(new CBusStatus);
  status->m_bus = CBusConnection::Open(CBusConnection::BK_SESSION, error);
  if (status->m_bus == nullptr) return nullptr;
  const unsigned pid = static_cast<unsigned>(GetCurrentProcessIdentity().pid);
  // fetch_add returns the count before this call, so the first engine of process 4711 ends in
  // "p4711_1". A Create that fails further down has used its number up too.
  status->m_name = std::string(kNamePrefix) + "p" + std::to_string(pid) + "_" +
                   std::to_string(g_engineCount.fetch_add(1) + 1);
  // The object first, then the name: a reader that sees the name finds it.
  status->m_object = status->m_bus->ExportObject(
      kPath, kInterface,
      {{"Status", BUSVALUE::String("")},
       {"Action", BUSVALUE::String("")},
       {"Values", BUSVALUE::StringDict({})},
       {"PolicyPath", BUSVALUE::String(policyPath)},
       {"Pid", BUSVALUE::Uint32(pid)}},
      {{"Fired", "is"}});
  if (status->m_object == 0) {
    if (error != nullptr) *error = "the object cannot be exported";
    return nullptr;
  }
  // On failure the destructor of status withdraws the object exported above.
  if (!status->m_bus->RequestName(status->m_name, error)) return nullptr;
  return status;
}

CBusStatus::~CBusStatus() {
  if (m_bus != nullptr && m_object != 0) {
    // What was queued reaches the readers before the name goes.
    m_bus->Flush();
    m_bus->Unexport(m_object);
  }
}

void CBusStatus::OnEvent(const EVENT& event) {
  if (event.kind == EV_VALUE && event.source != nullptr && event.text != nullptr) {
    std::vector<std::pair<std::string, std::string>> pairs;
    {
      // The map is copied to pairs under the lock, so the bus call below runs without holding it.
      std::lock_guard<std::mutex> lock(m_valuesMutex);
      m_values[event.source] = event.text;
      pairs.assign(m_values.begin(), m_values.end());
    }
    m_bus->SetProperty(m_object, "Values", BUSVALUE::StringDict(pairs));
  } else if (event.kind == EV_FIRING) {
    t_firingRule = event.rule;
  }
  // One load serves both the test and the call, so a SetNext(nullptr) in between cannot turn the
  // pointer null here.
  if (CEngineObserver* next = m_pNext.load()) next->OnEvent(event);
}

void CBusStatus::Published(const char* text, const char* action) {
  const std::string chain = action != nullptr ? action : "";
  m_bus->SetProperty(m_object, "Status", BUSVALUE::String(text != nullptr ? text : ""));
  m_bus->SetProperty(m_object, "Action", BUSVALUE::String(chain));
  m_bus->EmitSignal(m_object, "Fired", {BUSVALUE::Int32(t_firingRule), BUSVALUE::String(chain)});
  // Without this, a later chain published on this thread without a rule would carry the old rule's
  // number.
  t_firingRule = -1;
}
