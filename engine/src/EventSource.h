// The observable things of a rule's condition tree.
//
// CEventSource is the common face: a current value, a way to be told of new
// values (a listener handle, never a callback), start and stop.
// CAwareSource is a leaf: the face of one awareness object (Aware.h), which
// it owns. CAwareEvent is an inner node: it owns one conditioner and reports
// that conditioner's truth as "1" or "0".
//
// Thread contract: names, awareness, listeners and conditioners are wired on
// the thread that reads the policy, before any thread of the tree starts;
// afterwards those pointers are only read. Start and Stop run on the
// engine's controlling thread. GetValue is called from conditioner workers
// at any time; it copies under CAware::m_valueLock or evaluates without
// locking anything of its own.
#pragma once

#include <string>

#include <cstddef>

#include "zeph/port/text.h"
#include "zeph/Component.h"
#include "zeph/port/carray.h"
#include "zeph/port/types.h"

// The name of a worker's named event: prefix, then the id character, cut to
// fit out. Plain copies: a policy makes one or two per conditioner and
// actuator, and a formatted print cost more than the rest of the name.
template <size_t N>
inline void MakeEventName(char (&out)[N], const char* prefix, char id) {
  const size_t n = CopyText(out, prefix);
  if (n + 1 < N) {
    out[n] = id;
    out[n + 1] = '\0';
  }
}

class CAware;
class CEventConditioner;
class CRuleTiming;

class CEventSource {
 public:
  CEventSource() = default;
  CEventSource(const CEventSource&) = delete;
  CEventSource& operator=(const CEventSource&) = delete;
  virtual ~CEventSource();

  // Copies the current value into buffer (at least 1025 bytes: the longest
  // value and its terminator) and its length into *length. False, with the
  // buffer untouched, when there is no value.
  virtual bool GetValue(char* buffer, int* length);
  // Asks the source to set hEvent when its value changes. Not owned. An
  // awareness source adds it to its listeners (several, each set); an event
  // makes it its one listener (SetListener).
  virtual void AddListener(void* hEvent);
  virtual void Start();
  virtual void Stop();
};

class CAwareSource : public CEventSource {
 public:
  CAwareSource();
  // Deletes the awareness (stopping its replay first, so no producer
  // outlives it).
  ~CAwareSource() override;

  // Forward to the awareness; without one: no value, listener and data
  // location ignored, Start and Stop do nothing.
  bool GetValue(char* buffer, int* length) override;
  // Appends to the awareness's listeners: a source watched by several
  // comparisons sets each of their input events for every value.
  void AddListener(void* hEvent) override;
  // Starts the awareness only when it is not running and stops it only when
  // it is, so an awareness shared by several comparisons starts with the
  // first Start and stops with the first Stop.
  void Start() override;
  void Stop() override;

  // Creates the awareness for "Awareness.ApplicationAware",
  // "Awareness.NetworkAware.Velbin" or "Awareness.DeviceAware.AvailableCPU"
  // (exact, case-sensitive) and keeps it, deleting an earlier one. Any other
  // text creates nothing, keeps the earlier one and returns null. The
  // returned object stays owned by the source.
  CAware* CreateAwareness(const char* category);
  CAware* GetAware() const { return m_pAware; }
  // Copies at most 255 bytes of the name (never splitting a character).
  void SetName(const char* name);
  char* GetName();
  // "Live" (CPU) and "Component" (bandwidth) replace the trace awareness
  // by a live one (LiveAware.h) before the text is passed on.
  void SetDataLoc(const char* text);
  // The engine's components, for a "Component" source to find its tool
  // when it starts. Not owned; nothing for other sources.
  void SetComponents(CArray<CComponent*, CComponent*>* components);
  // Without an awareness, shows "The \"loc\" must be set before \"param\"!"
  // in an application box and drops the pair.
  void SetParam(const char* key, const char* value);
  // Replaces the awareness by a trace replay of file (section area) of the
  // same kind (bandwidth or CPU), keeping its listeners. Before Start. False
  // (nothing changed) for an application source or one with no awareness.
  bool UseTrace(const char* file, const char* area);
  // The data location ("Live", "Component", ...) when the awareness
  // measures while the engine runs; null for a trace, an application
  // source or no awareness.
  const char* LiveLocation() const;

 protected:
  char m_name[256];
  CAware* m_pAware;
};

class CAwareEvent : public CEventSource {
 public:
  CAwareEvent();
  // Deletes the conditioner (which stops its worker first).
  ~CAwareEvent() override;

  // Writes "1" when the conditioner holds now, "0" otherwise (also without a
  // conditioner), and a terminator; reports length 1. Evaluates without
  // recording, so nothing reaches the status board. Needs 2 bytes.
  bool GetValue(char* buffer, int* length) override;

  // An event has exactly one listener, the handle its conditioner sets when
  // the condition holds: SetListener replaces it (ignored without a
  // conditioner). Not owned. AddListener, the operation every event source
  // has, and RegisterListener, the one the engine gives a rule's root its
  // actuator's handle with, do exactly this for an event.
  void SetListener(void* hEvent);
  void AddListener(void* hEvent) override;
  virtual void RegisterListener(void* hEvent);

  // Wiring: whichever of the two comes second hands each input's handle to
  // its source once (AddListener), so a tree is wired as it is built.
  virtual void SetSource(int which, CEventSource* source);
  // Takes ownership of the conditioner and wires the inputs set before.
  virtual void SetConditioner(CEventConditioner* conditioner);
  // After Stop: waits for every worker of this tree that the stop protocol
  // gave up on (see CEventConditioner::AwaitWorker).
  virtual void AwaitWorkers();
  // Makes this the top event of the rule `timing` belongs to: its
  // conditioner reports every evaluation there. Before Start.
  void SetTiming(CRuleTiming* timing);
  // Reports each comparison of this tree to the observer as a bound of
  // rule `rule` (EV_BOUND), *next being the comparison's place in the tree
  // (counted left to right from 0, every comparison counted).
  virtual void ReportBounds(int rule, int* next);
  // Gives every conditioner of the tree the rule's timing (see
  // CEventConditioner::SetRuleTiming). Before Start.
  virtual void SetTreeTiming(CRuleTiming* timing);
  // The tree's shape for the event stream: "AND(OR(#0,#1),#2)", #k being
  // the comparison at place k; an operator never set reads "NONE".
  virtual void Describe(std::string* out, int* next) const;
  // The first comparison, left to right, that does not hold on the current
  // values, as "source = value" (value "none" when it has none yet); false
  // when every comparison holds.
  virtual bool FirstFailing(std::string* out) const;
  CEventConditioner* GetConditioner() const { return m_pConditioner; }

 protected:
  CEventConditioner* m_pConditioner;
};
