// CAwareTool: a component that measures something and publishes the latest
// value (the awareness-tool base of the Velbin probe, libvelbin.so), and
// the engine's way to read it. Self-contained like zeph/Component.h: a
// plug-in author needs only these two headers and the standard library.
//
// A producer thread of the tool stores the value and sets every added
// listener handle. A consumer registers auto-reset event handles it created
// (and later closes), each with the function of its own platform that sets
// it (the engine's SetEvent), waits on them and reads the value back; the
// tool calls that function and knows nothing else of the consumer. Signals
// coalesce, so a consumer that falls behind sees the latest value and can
// tell from the publication number how many it missed.
//
// What Velbin publishes: an 8-byte double, 12 when a probe's echo came back
// within the train period T = Interval x packetNum ms, 8 for a later echo or
// a wait of T without one; "measured" is set when an echo was timed, with its
// round-trip time in ms as the measurement.
//
// Thread contract: the consumer interface (AddListener, RemoveListener,
// ReadValue, ReadSample) may be called from any thread at any time; it takes
// m_valueLock, which the producer holds while it publishes (and while it
// calls the listeners' set functions, which must not call back). The component
// operations run on the host thread (see zeph/Component.h).
//
// Asking whether a component is an awareness tool: AsAwareTool(component),
// which goes through the component's GetInterface (slot 5 of CComponent)
// with kInterfaceId, so it holds across separately built libraries. Apart
// from that override everything here is inline, so a host that loaded a
// tool's library itself uses this interface without linking the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "zeph/Component.h"

#ifndef ZEPH_HANDLE_DEFINED
#define ZEPH_HANDLE_DEFINED
typedef void* HANDLE;
#endif

// Sets a listener handle; the consumer's platform provides it (SetEvent).
typedef int (*AWARESIGNAL)(HANDLE hListener);

// One publication of a tool whose value is an 8-byte double, read whole.
struct AWARESAMPLE {
  double value;
  bool measured;       // a measurement stands behind the value (Velbin: an echo was timed)
  double measurement;  // its result in the tool's unit (Velbin: round-trip ms); 0 if !measured
  uint64_t sequence;   // publication number, from 1
};

class CAwareTool : public CComponent {
 public:
  static constexpr int kMaxListeners = 10;
  static constexpr int kValueSize = 1024;

  // The interface id a tool answers in GetInterface. The number changes
  // when the layout of this class or its consumer interface changes.
  static constexpr const char* kInterfaceId = "zeph.CAwareTool.2";

  CAwareTool() = default;

  void* GetInterface(const char* id) override {
    if (id != nullptr && std::strcmp(id, kInterfaceId) == 0) return static_cast<CAwareTool*>(this);
    return CComponent::GetInterface(id);
  }

  // Appends an auto-reset event handle to be set, with pSignal, after every
  // publication (as CAware::AddListener does, but each handle at most once).
  // The caller keeps ownership: remove it before closing it. False for a
  // null handle or function, a handle already added, or when 10 are.
  bool AddListener(HANDLE hListener, AWARESIGNAL pSignal) {
    if (hListener == nullptr || pSignal == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_valueLock);
    if (m_listenerCount >= kMaxListeners) return false;
    for (int i = 0; i < m_listenerCount; ++i) {
      if (m_listeners[i] == hListener) return false;
    }
    m_signals[m_listenerCount] = pSignal;
    m_listeners[m_listenerCount++] = hListener;
    return true;
  }

  // After it returns the handle is never set again, so the caller may close
  // it. False when the handle was not added.
  bool RemoveListener(HANDLE hListener) {
    std::lock_guard<std::mutex> lock(m_valueLock);
    for (int i = 0; i < m_listenerCount; ++i) {
      if (m_listeners[i] == hListener) {
        for (int j = i + 1; j < m_listenerCount; ++j) {
          m_listeners[j - 1] = m_listeners[j];
          m_signals[j - 1] = m_signals[j];
        }
        --m_listenerCount;
        m_listeners[m_listenerCount] = nullptr;
        m_signals[m_listenerCount] = nullptr;
        return true;
      }
    }
    return false;
  }

  // Copies the latest value (at most nSize bytes) into pBuffer and its full
  // length into *pLength. pSequence, when not null, receives the number of
  // publications so far (1 for the first). False, with nothing copied, when
  // nothing has been published yet or pBuffer is null.
  bool ReadValue(void* pBuffer, int nSize, int* pLength, uint64_t* pSequence = nullptr) {
    std::lock_guard<std::mutex> lock(m_valueLock);
    if (!m_hasValue || pBuffer == nullptr || nSize < 0) return false;
    int n = m_valueLength < nSize ? m_valueLength : nSize;
    std::memcpy(pBuffer, m_value, static_cast<size_t>(n));
    if (pLength != nullptr) *pLength = m_valueLength;
    if (pSequence != nullptr) *pSequence = m_sequence;
    return true;
  }

  // The latest publication of an 8-byte double value. False before the
  // first, or when the tool's value is not an 8-byte double.
  bool ReadSample(AWARESAMPLE* pSample) {
    std::lock_guard<std::mutex> lock(m_valueLock);
    if (!m_hasValue || pSample == nullptr || m_valueLength != 8) return false;
    std::memcpy(&pSample->value, m_value, 8);
    pSample->measured = m_measured;
    pSample->measurement = m_measurement;
    pSample->sequence = m_sequence;
    return true;
  }

  bool IsRunning() const { return m_running; }

 protected:
  // Producer side: stores the value (and what was measured for it) and sets
  // the listeners, all under the lock, so that a listener removed by
  // RemoveListener is never set after it returned.
  void Publish(const void* pValue, int nLength, bool measured = false, double measurement = 0.0) {
    std::lock_guard<std::mutex> lock(m_valueLock);
    m_measured = measured;
    m_measurement = measured ? measurement : 0.0;
    if (nLength < 0) nLength = 0;
    if (nLength > kValueSize) nLength = kValueSize;
    std::memcpy(m_value, pValue, static_cast<size_t>(nLength));
    m_valueLength = nLength;
    m_hasValue = true;
    ++m_sequence;
    for (int i = 0; i < m_listenerCount; ++i) m_signals[i](m_listeners[i]);
  }

  char m_value[kValueSize] = {};
  int m_valueLength = 0;
  bool m_hasValue = false;
  // Written and read only by the host thread (Start/Stop).
  bool m_running = false;
  HANDLE m_listeners[kMaxListeners] = {};
  int m_listenerCount = 0;
  // Guards m_value, m_valueLength, m_hasValue, m_listeners, m_signals,
  // m_listenerCount, m_sequence, m_measured, m_measurement.
  std::mutex m_valueLock;
  uint64_t m_sequence = 0;
  bool m_measured = false;
  double m_measurement = 0.0;
  AWARESIGNAL m_signals[kMaxListeners] = {};
};

// A tool whose measurement has several figures (LINK: the loss, delay and
// rate that arrived) also answers kInterfaceId of CAwareFigures, from the
// same component; the engine then puts each new set in its event stream as
// the tool's measurement. Figures are named by their meaning and unit
// ("lossRatio", "delayMs", "receivedKbps"): at most kMostFigures, names of
// at most kNameSize - 1 characters.
//
// Thread contract: ReadFigures may be called from any thread at any time.
struct AWAREFIGURES {
  static constexpr int kMostFigures = 8;
  static constexpr int kNameSize = 24;
  uint64_t number = 0;  // counts the sets the tool measured, from 1
  int count = 0;
  char name[kMostFigures][kNameSize] = {};
  double value[kMostFigures] = {};
};

class CAwareFigures {
 public:
  static constexpr const char* kInterfaceId = "zeph.CAwareFigures.1";
  // The latest set; false before the first.
  virtual bool ReadFigures(AWAREFIGURES* pFigures) = 0;

 protected:
  ~CAwareFigures() = default;
};

// The component as an awareness tool, or null when it is none (or null).
inline CAwareTool* AsAwareTool(CComponent* pComponent) {
  if (pComponent == nullptr) return nullptr;
  return static_cast<CAwareTool*>(pComponent->GetInterface(CAwareTool::kInterfaceId));
}

// The component's figures, or null when it has none (or is null).
inline CAwareFigures* AsAwareFigures(CComponent* pComponent) {
  if (pComponent == nullptr) return nullptr;
  return static_cast<CAwareFigures*>(pComponent->GetInterface(CAwareFigures::kInterfaceId));
}
