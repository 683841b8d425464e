// CAwareTool: a component that measures something and publishes the latest
// value (the awareness-tool base of the Velbin probe, libvelbin.so).
//
// A producer thread of the tool stores the value and sets every added
// listener handle. A consumer registers auto-reset event handles it created
// (and later closes), waits on them and reads the value back. Signals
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
// m_valueLock, which the producer holds while it publishes. The component
// operations run on the host thread (see zeph/Component.h).
//
// Everything here is inline and the class adds no virtual operation, so a
// host that loaded a tool's library itself may static_cast the component to
// CAwareTool and use this interface without linking the library.
#pragma once

#include <cstdint>
#include <cstring>

#include "zeph/Component.h"
#include "zeph/port/sync.h"
#include "zeph/port/types.h"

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

  CAwareTool() = default;

  // Appends an auto-reset event handle to be set after every publication
  // (as CAware::AddListener does, but each handle at most once). The caller
  // keeps ownership: remove it before closing it. False for a null handle,
  // a handle already added, or when 10 are.
  bool AddListener(HANDLE hListener) {
    if (hListener == nullptr) return false;
    CSingleLock lock(&m_valueLock, TRUE);
    if (m_listenerCount >= kMaxListeners) return false;
    for (int i = 0; i < m_listenerCount; ++i) {
      if (m_listeners[i] == hListener) return false;
    }
    m_listeners[m_listenerCount++] = hListener;
    return true;
  }

  // After it returns the handle is never set again, so the caller may close
  // it. False when the handle was not added.
  bool RemoveListener(HANDLE hListener) {
    CSingleLock lock(&m_valueLock, TRUE);
    for (int i = 0; i < m_listenerCount; ++i) {
      if (m_listeners[i] == hListener) {
        for (int j = i + 1; j < m_listenerCount; ++j) m_listeners[j - 1] = m_listeners[j];
        m_listeners[--m_listenerCount] = nullptr;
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
    CSingleLock lock(&m_valueLock, TRUE);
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
    CSingleLock lock(&m_valueLock, TRUE);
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
    CSingleLock lock(&m_valueLock, TRUE);
    m_measured = measured;
    m_measurement = measured ? measurement : 0.0;
    if (nLength < 0) nLength = 0;
    if (nLength > kValueSize) nLength = kValueSize;
    std::memcpy(m_value, pValue, static_cast<size_t>(nLength));
    m_valueLength = nLength;
    m_hasValue = true;
    ++m_sequence;
    for (int i = 0; i < m_listenerCount; ++i) SetEvent(m_listeners[i]);
  }

  char m_value[kValueSize] = {};
  int m_valueLength = 0;
  bool m_hasValue = false;
  // Written and read only by the host thread (Start/Stop).
  bool m_running = false;
  HANDLE m_listeners[kMaxListeners] = {};
  int m_listenerCount = 0;
  // Guards m_value, m_valueLength, m_hasValue, m_listeners, m_listenerCount,
  // m_sequence, m_measured, m_measurement.
  CCriticalSection m_valueLock;
  uint64_t m_sequence = 0;
  bool m_measured = false;
  double m_measurement = 0.0;
};

