// Files the kernel keeps (/proc/pressure, /sys/class/thermal), read under a
// root folder that a test may point elsewhere, and the wait of a source that
// reads them: a pressure stall trigger, a timeout, or a wake from its owner.
#pragma once

#include <string>

// The folder the kernel files are read under, without a trailing '/': the
// given root when not empty, else $ZEPH_KERNEL_ROOT, else "" (the real "/").
std::string KernelRoot(const char* root);

// Reads a small kernel file whole (at most 4095 bytes). False with *error
// (an errno text) when it cannot be opened or read; *missing (when given)
// tells that it does not exist.
bool ReadKernelText(const std::string& path, std::string* text, std::string* error,
                    bool* missing = nullptr);

// One waiter per source, made and used by its worker; Interrupt may come
// from any thread.
class CKernelWaiter {
 public:
  enum WAITRESULT { WK_TRIGGER = 0, WK_TIMEOUT = 1, WK_INTERRUPTED = 2, WK_FAILED = 3 };

  CKernelWaiter();
  ~CKernelWaiter();
  CKernelWaiter(const CKernelWaiter&) = delete;
  CKernelWaiter& operator=(const CKernelWaiter&) = delete;

  bool IsValid() const { return m_wakeFd >= 0; }
  // Registers a stall trigger on a /proc/pressure file: the kernel wakes the
  // waiter when tasks stalled stallUs within a window of windowUs. False
  // with *error when the kernel refuses (no PSI, no permission, a window an
  // unprivileged process may not use).
  bool ArmPressureTrigger(const std::string& path, unsigned stallUs, unsigned windowUs,
                          std::string* error);
  bool HasTrigger() const { return m_triggerFd >= 0; }
  // Waits for the trigger (if armed), an Interrupt, or timeoutMs (-1: none).
  WAITRESULT Wait(int timeoutMs);
  // Wakes the current or next Wait (once).
  void Interrupt();
  void ClearInterrupt();

 private:
  int m_wakeFd;
  int m_triggerFd;
};
