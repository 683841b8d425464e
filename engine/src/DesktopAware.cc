/*
 * Publishes desktop state as awareness values, taken from properties on the system bus or from
 * kernel files for pressure and temperature. A category name selects a table row or a file kind,
 * and the object made for it takes its parameters before Start. Bus values arrive in handlers on
 * the bus loop and go through Convert; file contents are read by a worker and go through
 * ParseContent. Both paths end in SetValue followed by NotifyListeners, and a short-lived settle
 * thread repeats the notification once. Stop ends the settle thread first, then the subscription
 * or the worker, and both destructors call it.
 */
#include "DesktopAware.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "zeph/Numbers.h"
#include "zeph/port/msgbox.h"

// Decides two things in Convert: which bus type a property must have, and how its value becomes
// text.
enum CONVERSION { CV_NUMBER = 0, CV_BOOL = 1, CV_PROFILE = 2, CV_METERED = 3, CV_CONNECTIVITY = 4 };

// The strings are borrowed, and each bus source keeps a pointer to its row, so a row must outlive
// the sources made from it.
struct DESKTOPSOURCE {
  const char* category;
  const char* label;    // what the messages call the source
  const char* service;  // the bus name
  const char* serviceLabel;
  const char* path;
  const char* iface;
  const char* property;
  CONVERSION conversion;
};

namespace {

// Rows are found by exact category text, and their order is the order of the names in
// DesktopCategoryList.
const DESKTOPSOURCE kSources[] = {
    {"Awareness.DeviceAware.Battery", "battery", "org.freedesktop.UPower", "UPower",
     "/org/freedesktop/UPower/devices/DisplayDevice", "org.freedesktop.UPower.Device",
     "Percentage", CV_NUMBER},
    {"Awareness.DeviceAware.OnBattery", "on-battery", "org.freedesktop.UPower", "UPower",
     "/org/freedesktop/UPower", "org.freedesktop.UPower", "OnBattery", CV_BOOL},
    {"Awareness.DeviceAware.PowerProfile", "power profile", "net.hadess.PowerProfiles",
     "power-profiles-daemon", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles",
     "ActiveProfile", CV_PROFILE},
    {"Awareness.NetworkAware.Metered", "metered", "org.freedesktop.NetworkManager",
     "NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
     "Metered", CV_METERED},
    {"Awareness.NetworkAware.Connectivity", "connectivity", "org.freedesktop.NetworkManager",
     "NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
     "Connectivity", CV_CONNECTIVITY},
    {"Awareness.DeviceAware.Idle", "idle", "org.freedesktop.login1", "systemd-logind",
     "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "IdleHint", CV_BOOL},
};

constexpr const char* kPressureCategory = "Awareness.DeviceAware.Pressure";
constexpr const char* kThermalCategory = "Awareness.DeviceAware.Temperature";

// A message box on a thread of its own, holding only its text: the caller
// (the bus loop, a worker that Stop awaits) goes on at once.
void SayDetached(const std::string& text) {
  // The thread gets its own copy of the text, since the caller's string may be gone before the box
  // is closed. If no thread can be started, std::thread throws and the box is shown on the calling
  // thread, which then waits for the user.
  try {
    std::thread([text] { AfxMessageBox(text.c_str(), MB_OK); }).detach();
  } catch (...) {
    AfxMessageBox(text.c_str(), MB_OK);
  }
}

// Gives the shortest digits that read back as the same double, whatever the locale: 45.5 becomes
// "45.5", not "45.500000".
std::string ShortestText(double value) {
  char text[32];
  // to_chars writes no terminator, so one byte is held back for it; a failed conversion yields an
  // empty text.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
  *(r.ec == std::errc() ? r.ptr : text) = '\0';
  return text;
}

const char* TypeName(char type) {
  switch (type) {
    case 'b': return "boolean";
    case 'd': return "double";
    case 's': return "string";
    case 'u': return "uint32";
    case 'i': return "int32";
    case 0: return "nothing";
    default: return "another type";
  }
}

// The match is exact and case-sensitive, and dataLoc must not be null.
bool IsLive(const char* dataLoc) { return std::strcmp(dataLoc, "Live") == 0; }

}  // namespace

// The caller owns the result. Null means an unknown or null category, or that the allocation
// failed.
CAware* CreateDesktopAwareness(const char* category) {
  if (category == nullptr) return nullptr;
  for (const DESKTOPSOURCE& source : kSources) {
    if (std::strcmp(category, source.category) == 0) {
      return new (std::nothrow) CBusPropertyAware(&source);
    }
  }
  if (std::strcmp(category, kPressureCategory) == 0) {
    return new (std::nothrow) CKernelFileAware(CKernelFileAware::KF_PRESSURE);
  }
  if (std::strcmp(category, kThermalCategory) == 0) {
    return new (std::nothrow) CKernelFileAware(CKernelFileAware::KF_THERMAL);
  }
  return nullptr;
}

const char* DesktopCategoryList() {
  // Built once, on the first call; being static, it keeps the returned pointer valid after the
  // function returns.
  static const std::string list = [] {
    std::string text;
    for (const DESKTOPSOURCE& source : kSources) text += std::string(source.category) + ", ";
    return text + kPressureCategory + ", " + kThermalCategory;
  }();
  return list.c_str();
}

// --- CSettleNotice ---------------------------------------------------------------

CSettleNotice::CSettleNotice() : m_hStop(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

// The worker waits on m_hStop, so it must have ended before the handle is closed.
CSettleNotice::~CSettleNotice() {
  Stop();
  CloseHandle(m_hStop);
}

void CSettleNotice::Start(CAware* pAware) {
  // A second Start while a worker handle exists does nothing, and without the event there would be
  // nothing to end the wait with.
  if (m_worker.GetHandle() != nullptr || m_hStop == nullptr) return;
  m_pAware = pAware;
  // The event is manual-reset and stays set after a Stop; without this reset the next wait would
  // end at once and the notice would be lost.
  ResetEvent(m_hStop);
  m_worker.Start(&CSettleNotice::Thread, this, m_hStop);
}

void CSettleNotice::Stop() {
  // Signalled before the worker is awaited, so that Stop need not sit out the rest of the 600 ms.
  // Once Await returns, the thread no longer uses m_pAware.
  SetEvent(m_hStop);
  m_worker.Stop();
  m_worker.Await();
}

DWORD CSettleNotice::Thread(void* pThis) {
  auto* self = static_cast<CSettleNotice*>(pThis);
  const DWORD r = WaitForSingleObject(self->m_hStop, kDelayMs);
  // A timeout means the delay passed without a Stop; the second test catches a Stop that came just
  // after it.
  if (r == WAIT_TIMEOUT && self->m_worker.IsRunning()) {
    char value[CAware::kMaxValue + 1];
    int length = 0;
    // The value is read only to learn whether there is one to announce. It is not stored again, so
    // the source's own thread remains its writer.
    if (self->m_pAware->GetValue(value, &length)) self->m_pAware->NotifyListeners();
  }
  self->m_worker.Ended();
  return 0;
}

// --- CBusPropertyAware -----------------------------------------------------------

CBusPropertyAware::CBusPropertyAware(const DESKTOPSOURCE* source)
    : m_pSource(source), m_path(source->path) {}

// The bus handlers capture this object, so the watch has to go before the members do.
CBusPropertyAware::~CBusPropertyAware() { Stop(); }

void CBusPropertyAware::SetParam(const char* key, const char* value) {
  // Parameters given before the data location is "Live" are dropped without a message, so the
  // location must be set first.
  if (key == nullptr || value == nullptr || !IsLive(m_dataLoc)) return;
  // Only the idle source has sessions; for another property the key is ignored.
  if (std::strcmp(key, "session") == 0 && std::strcmp(m_pSource->property, "IdleHint") == 0) {
    m_path = value;
  } else if (std::strcmp(key, "absent") == 0) {
    m_absent = value;
    // This flag, not the text, decides whether anything is published on absence.
    m_hasAbsent = true;
  }
}

// Runs on the controlling thread when Start finds no bus, and on the bus loop when the service
// goes. The first case has no watch, so the two never write at the same time.
void CBusPropertyAware::PublishAbsent() {
  if (!m_hasAbsent) return;
  SetValue(m_absent.c_str(), static_cast<int>(m_absent.size()));
  NotifyListeners();
}

void CBusPropertyAware::Say(const std::string& text) { SayDetached(text); }

void CBusPropertyAware::Start() {
  if (m_watch != 0) return;
  // Stays set on the early returns below, so a source with nothing to publish still counts as
  // started until Stop.
  m_running.store(true);
  // Started before the bus is tried, so that an "absent" text published for want of a bus is
  // announced again too.
  m_settle.Start(this);
  if (!IsLive(m_dataLoc)) {
    // Nothing here clears this flag, so repeated Starts show one message per object; the missing
    // bus below shares it.
    if (!m_noBusSaid) {
      m_noBusSaid = true;
      Say(std::string("The category ") + m_pSource->category +
          " takes the data location \"Live\", not \"" + m_dataLoc +
          "\"; the source publishes nothing.");
    }
    return;
  }
  std::string error;
  m_bus = CBusConnection::Shared(CBusConnection::BK_SYSTEM, &error);
  if (m_bus == nullptr) {
    if (!m_noBusSaid) {
      m_noBusSaid = true;
      Say(std::string("The system bus cannot be reached (") + error + "): the " +
          m_pSource->label + " source (" + m_pSource->serviceLabel +
          ") publishes nothing; the rest of the policy runs.");
    }
    PublishAbsent();
    return;
  }
  // Cleared before the watch exists, because from then on the handlers on the bus loop use both
  // flags.
  m_absentSaid = false;
  m_badSaid = false;
  // A path other than the table's can only come from "session", and a session object has its
  // property on a different interface from the manager's.
  const std::string iface = m_path == m_pSource->path ? m_pSource->iface
                                                      : "org.freedesktop.login1.Session";
  m_watch = m_bus->WatchProperties(
      m_pSource->service, m_path, iface, m_pSource->property,
      [this](const std::string& name, const BUSVALUE& value) { OnProperty(name, value); },
      [this](bool present) { OnPresence(present); });
  // Zero means that no watch was made; the connection is released, and a later Start may try
  // again.
  if (m_watch == 0) m_bus.reset();
}

void CBusPropertyAware::Stop() {
  m_running.store(false);
  // The settle thread calls into this object, so it is ended first.
  m_settle.Stop();
  // Unwatch needs the connection, so m_bus is released only afterwards. A zero m_watch then lets
  // Start subscribe anew.
  if (m_watch != 0 && m_bus != nullptr) m_bus->Unwatch(m_watch);
  m_watch = 0;
  m_bus.reset();
}

// On success only text is written, on failure only why, worded to follow "The property X of Y" in
// the message OnProperty builds.
bool CBusPropertyAware::Convert(const DESKTOPSOURCE* source, const BUSVALUE& value,
                                std::string* text, std::string* why) {
  // Metered and connectivity both fall to the last branch, 'u'; a new conversion of another type
  // needs a branch of its own here.
  const char wanted = source->conversion == CV_NUMBER   ? 'd'
                      : source->conversion == CV_BOOL    ? 'b'
                      : source->conversion == CV_PROFILE ? 's'
                                                         : 'u';
  if (value.type != wanted) {
    *why = std::string("is a ") + TypeName(value.type) + ", not a " + TypeName(wanted);
    return false;
  }
  switch (source->conversion) {
    case CV_NUMBER:
      // NaN and the infinities are doubles as well, so they pass the type check and must be
      // refused here.
      if (!std::isfinite(value.d)) {
        *why = "is not a finite number";
        return false;
      }
      *text = ShortestText(value.d);
      return true;
    case CV_BOOL:
      text->assign(1, value.b ? '1' : '0');
      return true;
    case CV_PROFILE:
      // The names must match exactly; the numbers rise with performance, so "balanced" gives "1".
      if (value.s == "power-saver") {
        text->assign(1, '0');
      } else if (value.s == "balanced") {
        text->assign(1, '1');
      } else if (value.s == "performance") {
        text->assign(1, '2');
      } else {
        *why = "names the profile \"" + value.s + "\", none of power-saver, balanced, performance";
        return false;
      }
      return true;
    case CV_METERED:
      // NM_METERED_YES 1 and NM_METERED_GUESS_YES 3 count as metered.
      text->assign(1, value.u == 1 || value.u == 3 ? '1' : '0');
      return true;
    case CV_CONNECTIVITY:
      // The value is unsigned, so one upper bound is enough: 4 gives "4", 5 is refused.
      if (value.u > 4) {
        *why = "is " + std::to_string(value.u) + ", not 0 to 4";
        return false;
      }
      *text = std::to_string(value.u);
      return true;
  }
  // Reached only if conversion holds a value outside the enum.
  return false;
}

void CBusPropertyAware::OnProperty(const std::string& name, const BUSVALUE& value) {
  // Changes to other properties of the watched object are dropped here.
  if (name != m_pSource->property) return;
  std::string text;
  std::string why;
  if (!Convert(m_pSource, value, &text, &why)) {
    // One message per run of bad values: the next good one clears the flag. Until then the last
    // published value stands.
    if (!m_badSaid) {
      m_badSaid = true;
      Say(std::string("The property ") + m_pSource->property + " of " + m_pSource->serviceLabel +
          " (" + m_pSource->service + ") " + why + "; the " + m_pSource->label +
          " source ignores such values.");
    }
    return;
  }
  m_badSaid = false;
  // Stored before the notice goes out, so that a listener reading at once gets the new value.
  SetValue(text.c_str(), static_cast<int>(text.size()));
  NotifyListeners();
}

void CBusPropertyAware::OnPresence(bool present) {
  if (present) {
    m_absentSaid = false;
    return;
  }
  // Comes before the test of m_absentSaid, which limits the message only; the text is published on
  // every report of absence.
  PublishAbsent();
  if (m_absentSaid) return;
  m_absentSaid = true;
  Say(std::string("The service ") + m_pSource->serviceLabel + " (" + m_pSource->service +
      ") is not on the system bus; the " + m_pSource->label + " source " +
      (m_hasAbsent ? "publishes \"" + m_absent + "\"" : std::string("keeps its last value")) +
      " until the service returns.");
}

// --- CKernelFileAware ------------------------------------------------------------

CKernelFileAware::CKernelFileAware(KIND kind) : m_kind(kind) {}

CKernelFileAware::~CKernelFileAware() { Stop(); }

// Changes *out only when it returns true, so the caller's old value doubles as the one "kept" in
// the message.
bool CKernelFileAware::IntParam(const char* key, const char* value, int low, int high, int* out) {
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  // Refuses a text without digits, one with a tail such as "500ms", and one out of range. A number
  // too large for long is clamped by strtol and then fails the range test.
  if (end != value && *end == '\0' && number >= low && number <= high) {
    *out = static_cast<int>(number);
    return true;
  }
  char text[400];
  std::snprintf(text, sizeof text, "The \"%s\" of a \"Live\" source must be %d to %d, not \"%.200s\"; %d is kept.",
                key, low, high, value, *out);
  AfxMessageBox(text, MB_OK);
  return false;
}

void CKernelFileAware::SetParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || !IsLive(m_dataLoc)) return;
  if (std::strcmp(key, "root") == 0) {
    m_root = value;
  } else if (std::strcmp(key, "Interval") == 0) {
    IntParam(key, value, 500, 60000, &m_nInterval);
  } else if (m_kind == KF_PRESSURE && std::strcmp(key, "resource") == 0) {
    // The resource becomes the last part of the file path, so only these three names are let
    // through.
    if (std::strcmp(value, "cpu") == 0 || std::strcmp(value, "memory") == 0 ||
        std::strcmp(value, "io") == 0) {
      m_resource = value;
    } else {
      AfxMessageBox((std::string("The \"resource\" of a pressure source is cpu, memory or io, "
                                 "not \"") + value + "\"; " + m_resource + " is kept.")
                        .c_str(),
                    MB_OK);
    }
  } else if (m_kind == KF_PRESSURE && std::strcmp(key, "stall") == 0) {
    IntParam(key, value, 1, 10000, &m_stallMs);
  } else if (m_kind == KF_PRESSURE && std::strcmp(key, "window") == 0) {
    // A local copy, because a number can pass the range and still be refused below; m_windowMs
    // must not change before both tests pass.
    int window = m_windowMs;
    if (IntParam(key, value, 2000, 10000, &window)) {
      // 4000 is taken; 3000 is within 2000 to 10000 but leaves 1000 and is refused.
      if (window % 2000 == 0) {
        m_windowMs = window;
      } else {
        AfxMessageBox(("The \"window\" of a pressure source is a multiple of 2000 ms (what an "
                       "unprivileged process may ask), not " + std::to_string(window) +
                       "; " + std::to_string(m_windowMs) + " is kept.")
                          .c_str(),
                      MB_OK);
      }
    }
  } else if (m_kind == KF_THERMAL && std::strcmp(key, "zone") == 0) {
    IntParam(key, value, 0, 9999, &m_zone);
  }
}

// With an empty root and the defaults this gives "/proc/pressure/cpu" or
// "/sys/class/thermal/thermal_zone0/temp".
std::string CKernelFileAware::FilePath() const {
  const std::string root = KernelRoot(m_root.c_str());
  if (m_kind == KF_PRESSURE) return root + "/proc/pressure/" + m_resource;
  return root + "/sys/class/thermal/thermal_zone" + std::to_string(m_zone) + "/temp";
}

bool CKernelFileAware::ParseContent(KIND kind, const std::string& content, std::string* text) {
  if (kind == KF_PRESSURE) {
    // "some avg10=1.52 avg60=0.80 avg300=0.20 total=12345"
    const size_t line = content.rfind("some ", 0) == 0 ? 0 : content.find("\nsome ");
    // Here line is 0 or the position of the newline before "some", which is why the search for the
    // line's end starts one further on.
    if (line == std::string::npos) return false;
    const size_t at = content.find("avg10=", line);
    const size_t end = content.find('\n', line + 1);
    // An avg10 found past the end of the "some" line belongs to another line and must not be taken
    // for it.
    if (at == std::string::npos || (end != std::string::npos && at > end)) return false;
    // Skips the six characters of "avg10=".
    const char* start = content.c_str() + at + 6;
    const char* stop = nullptr;
    const double value = zeph::ReadDecimal(start, &stop);
    // The figure is a percentage, so anything outside 0 to 100 is refused, as is a field without a
    // number.
    if (stop == start || !std::isfinite(value) || value < 0 || value > 100) return false;
    *text = ShortestText(value);
    return true;
  }
  const char* start = content.c_str();
  char* stop = nullptr;
  const long long milli = std::strtoll(start, &stop, 10);
  // The number must end the text or its line. "45500\n" passes and is published as "45.5".
  if (stop == start || (*stop != '\0' && *stop != '\n')) return false;
  *text = ShortestText(static_cast<double>(milli) / 1000.0);
  return true;
}

void CKernelFileAware::Start() {
  if (m_worker.GetHandle() != nullptr) return;
  m_running.store(true);
  if (!IsLive(m_dataLoc)) {
    SayDetached(std::string("The category ") +
                (m_kind == KF_PRESSURE ? kPressureCategory : kThermalCategory) +
                " takes the data location \"Live\", not \"" + m_dataLoc +
                "\"; the source publishes nothing.");
    return;
  }
  // Made before the worker starts, since Run uses it without a test.
  m_waiter = std::make_unique<CKernelWaiter>();
  if (!m_waiter->IsValid()) return;
  // A trigger only on the kernel's own file: a fixture is a plain file.
  if (m_kind == KF_PRESSURE && KernelRoot(m_root.c_str()).empty()) {
    // Milliseconds become microseconds: the defaults 150 and 2000 give 150000 and 2000000. The
    // result is not checked here, as Run asks HasTrigger and otherwise samples by interval.
    m_waiter->ArmPressureTrigger(FilePath(), static_cast<unsigned>(m_stallMs) * 1000u,
                                 static_cast<unsigned>(m_windowMs) * 1000u, nullptr);
  }
  m_missingSaid = false;
  // With no last text, the first reading after a restart is published even if it equals the one
  // before the Stop.
  m_lastText.clear();
  if (!m_worker.Start(&CKernelFileAware::WorkerThread, this, nullptr)) {
    m_waiter.reset();
    return;
  }
  m_settle.Start(this);
}

void CKernelFileAware::Stop() {
  m_running.store(false);
  m_settle.Stop();
  if (m_worker.GetHandle() == nullptr) return;
  // The stop is requested before the wait is broken, so the woken worker finds IsRunning false.
  // Without Interrupt, a wait with no timeout could outlast the Stop.
  m_worker.RequestStop();
  m_waiter->Interrupt();
  m_worker.Stop();
  m_worker.Await();
  // The worker uses the waiter until Await returns, so it is freed last.
  m_waiter.reset();
}

DWORD CKernelFileAware::WorkerThread(void* pThis) {
  auto* self = static_cast<CKernelFileAware*>(pThis);
  self->Run();
  self->m_worker.Ended();
  return 0;
}

// *number is set only when the result is true.
bool CKernelFileAware::Sample(double* number, bool* missing) {
  std::string content;
  std::string error;
  const std::string path = FilePath();
  std::string text;
  if (!ReadKernelText(path, &content, &error, missing)) {
    // One flag serves unreadable and unparsable files alike; a good reading clears it, so a later
    // failure is reported again.
    if (!m_missingSaid) {
      m_missingSaid = true;
      SayDetached("The kernel file " + path + " cannot be read (" + error + "): the " +
                  (m_kind == KF_PRESSURE ? "pressure" : "temperature") +
                  " source publishes nothing" +
                  (*missing ? " (a kernel or container without it)" : " while it cannot") +
                  "; the rest of the policy runs.");
    }
    return false;
  }
  if (!ParseContent(m_kind, content, &text)) {
    if (!m_missingSaid) {
      m_missingSaid = true;
      SayDetached("The kernel file " + path + " does not read as expected; the " +
                  std::string(m_kind == KF_PRESSURE ? "pressure" : "temperature") +
                  " source publishes nothing from it.");
    }
    return false;
  }
  m_missingSaid = false;
  *number = zeph::ReadDecimal(text.c_str());
  // An unchanged reading counts as read but notifies nobody. This is why a steady value depends on
  // the settle notice.
  if (text == m_lastText) return true;
  m_lastText = text;
  SetValue(text.c_str(), static_cast<int>(text.size()));
  NotifyListeners();
  return true;
}

void CKernelFileAware::Run() {
  double value = 0;
  bool missing = false;
  bool read = Sample(&value, &missing);
  // A file the kernel does not have at the start (no PSI, no such zone, a
  // container) does not come: the source stays silent, its worker ends.
  if (missing) return;
  while (m_worker.IsRunning()) {
    // Without a trigger this is the sampling period. With one, a reading of 1.52 waits one window,
    // while 0 or a failed read waits with -1, until a stall or Interrupt.
    int timeout = m_nInterval;
    if (m_waiter->HasTrigger()) {
      // Woken by stalls; while pressure decays after one, read each window
      // so the falling value is seen, then sleep until the next stall.
      timeout = read && value > 0 ? m_windowMs : -1;
    }
    // Noted before the wait, so the test below judges by how the wait began: a failed wait on a
    // trigger goes round again and asks HasTrigger afresh.
    const bool triggered = m_waiter->HasTrigger();
    const CKernelWaiter::WAITRESULT r = m_waiter->Wait(timeout);
    if (!m_worker.IsRunning() || r == CKernelWaiter::WK_INTERRUPTED) break;
    // A failed wait with no trigger would fail again at once, for ever.
    if (r == CKernelWaiter::WK_FAILED && !triggered) break;
    // Timeouts and stalls lead here alike, so the file is read again whatever ended the wait.
    read = Sample(&value, &missing);
  }
}
