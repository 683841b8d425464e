// The desktop's own context, data location "Live" (docs/policy.md lists
// each category with its unit, range and source):
//
//   - CBusPropertyAware: one property of a service on the system bus
//     (UPower, power-profiles-daemon, NetworkManager, systemd-logind),
//     read once when the service is found and then followed through its
//     PropertiesChanged signals; nothing polls. A service that is absent or
//     goes gets one message naming it; the source publishes again when it
//     returns.
//   - CKernelFileAware: a kernel file under a root folder ("root" or
//     $ZEPH_KERNEL_ROOT): CPU, memory or I/O pressure (avg10 of "some" in
//     /proc/pressure) woken by a stall trigger where the kernel gives one,
//     and the temperature of a thermal zone, sampled every "Interval" ms.
//
// Thread contract: parameters on the policy thread before Start; Start and
// Stop on the engine's controlling thread. A bus source's values are stored
// by the bus loop thread (its handlers), a kernel source's by its worker;
// each is its value's only writer. Their messages are shown on a thread of
// their own: a modal box never holds the bus loop that Stop waits on, nor
// the host's thread in the middle of starting the rules.
#pragma once

#include <memory>
#include <string>

#include "Aware.h"
#include "zeph/port/bus.h"
#include "zeph/port/kernelfile.h"
#include "zeph/port/worker.h"

struct DESKTOPSOURCE;

// A desktop awareness for category, or null when it names none.
CAware* CreateDesktopAwareness(const char* category);
// Every desktop category, separated by ", " (for messages).
const char* DesktopCategoryList();

// A source that publishes only on change announces its first value once
// more when the conditions' start-up window (a boolean condition ignores
// the signals of its first 500 ms) has passed: a property that never
// changes would otherwise never reach such a condition. One wait on a
// thread of its own, ended by Stop.
class CSettleNotice {
 public:
  static constexpr DWORD kDelayMs = 600;
  CSettleNotice();
  ~CSettleNotice();
  void Start(CAware* pAware);
  void Stop();

 private:
  static DWORD Thread(void* pThis);
  CAware* m_pAware = nullptr;
  HANDLE m_hStop;  // manual-reset
  CWorkerThread m_worker{1};
};

class CBusPropertyAware : public CDeviceAware {
 public:
  explicit CBusPropertyAware(const DESKTOPSOURCE* source);
  ~CBusPropertyAware() override;

  // "absent": the text published while the service (or the system bus) is
  // not there, for a policy that takes a missing UPower for "not on
  // battery"; by default nothing is published then. "session" (the logind
  // idle hint only): the object path of the session to follow; the
  // manager's IdleHint (every session of the seat) when not given. Other
  // keys are ignored.
  void SetParam(const char* key, const char* value) override;
  void Start() override;
  void Stop() override;

  // The text published for a property value; false (with *why) when the
  // value has the wrong type or an unknown text. Shared with the tests.
  static bool Convert(const DESKTOPSOURCE* source, const BUSVALUE& value, std::string* text,
                      std::string* why);
  const DESKTOPSOURCE* GetSource() const { return m_pSource; }

 private:
  // Bus loop thread.
  void OnProperty(const std::string& name, const BUSVALUE& value);
  void OnPresence(bool present);
  void Say(const std::string& text);
  void PublishAbsent();

  const DESKTOPSOURCE* m_pSource;
  std::string m_path;
  std::string m_absent;
  bool m_hasAbsent = false;
  std::shared_ptr<CBusConnection> m_bus;
  int m_watch = 0;
  // Bus loop thread only, while watched; reset by Start.
  bool m_absentSaid = false;
  bool m_badSaid = false;
  bool m_noBusSaid = false;  // controlling thread
  CSettleNotice m_settle;
};

class CKernelFileAware : public CDeviceAware {
 public:
  enum KIND { KF_PRESSURE = 0, KF_THERMAL = 1 };
  static constexpr int kDefaultInterval = 2000;

  explicit CKernelFileAware(KIND kind);
  ~CKernelFileAware() override;

  // "root" (fixture folder laid out as /), "Interval" (ms, 500 to 60000),
  // pressure: "resource" (cpu, memory, io), "stall" (ms of stall in a
  // window that wakes the source, default 150), "window" (ms, 2000 to
  // 10000 in multiples of 2000, default 2000); thermal: "zone" (its
  // number, default 0).
  void SetParam(const char* key, const char* value) override;
  void Start() override;
  void Stop() override;

  std::string FilePath() const;
  // The published text of a file's content: avg10 of the "some" line for
  // pressure ("1.52"), degrees Celsius from millidegrees for a thermal zone
  // ("45.5"). False when the content does not parse.
  static bool ParseContent(KIND kind, const std::string& content, std::string* text);

 private:
  static DWORD WorkerThread(void* pThis);
  void Run();
  // Reads and publishes a change; false when the file cannot be read (said
  // once), *missing when it does not exist.
  bool Sample(double* number, bool* missing);
  bool IntParam(const char* key, const char* value, int low, int high, int* out);

  KIND m_kind;
  std::string m_root;
  std::string m_resource = "cpu";
  int m_zone = 0;
  int m_nInterval = kDefaultInterval;
  int m_stallMs = 150;
  int m_windowMs = 2000;
  std::unique_ptr<CKernelWaiter> m_waiter;
  bool m_missingSaid = false;  // worker only while it runs
  std::string m_lastText;      // worker only
  CWorkerThread m_worker{1};
  CSettleNotice m_settle;
};
