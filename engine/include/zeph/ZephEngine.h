// CZephEngine: the one object a host creates to use the adaptation engine.
//
// A host constructs an engine (optionally naming a policy document), hands it
// a created window with SetHWnd, calls Start, later Stop, and destroys it.
// Start reads the policy into awareness sources, components and, per rule,
// one event and one actuator, then arms every rule. From then on the rules
// run on their own threads and reach the host only through the registered
// window messages "FormatValueHasBeenUpdated" (status board) and
// "ActionHasBeenDone" (pipeline), posted to the window given to SetHWnd.
//
// Thread contract: one thread (the host's, normally its UI thread) calls the
// constructors, SetHWnd, Start, Check, Stop and the destructor; they are never
// called concurrently, and the engine object takes no lock. Rule threads never
// touch the engine object: they reach only the status board and the pipeline
// (g_pFormat, g_pMetaObject), which guard themselves. The static pipeline
// calls (SetMetaObjectInput, StartMetaObject, GetMetaObjectOutput) run on the
// host's thread, one run at a time. One engine is meant to exist per
// process: the constructor replaces g_pFormat and g_pMetaObject; the
// destructor frees the board and the pipeline its own constructor made, and
// clears the globals only while they are still its own.
//
// Start and SetAdaptation(true) start the awareness tools of "Component"
// sources on the calling thread: the Velbin probe's timer then fires only
// when that thread pumps its messages (zeph run and the Qt hosts do).
//
// Text is narrow UTF-8 throughout (paths included); there is no wide-string
// interface.
//
// Relative paths in a policy (a component's `location` containing a '/', a
// trace's "fileDir" parameter) are taken relative to the directory of the
// policy document; a bare library name ("libscale.so") keeps the component
// loader's search (beside the engine library first). Messages are shown as
// message boxes (zeph/port/msgbox.h): "Parse Error", "MSXML Error" and
// "Critical Error" without an owner window, the rest as application boxes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zeph/Component.h"
#include "zeph/MetaObject.h"
#include "zeph/ZephFormat.h"
#include "zeph/port/carray.h"
#include "zeph/port/types.h"
#include "zeph/port/window.h"

class CAwareSource;
class CAwareEvent;
class CAwareActuator;
class CEngineObserver;
// The document interface (zeph/port/xml.h) is the reader's business: a host
// that calls getDOMPtr or dump_com_error includes it itself.
class IXMLDOMNode;
class CXmlNodeView;
class IXMLDOMElement;
class _com_error;
// What the reader makes of the document, and where it reports (src/).
struct CPolicyModel;
struct CPolicyCategory;
struct CPolicyElement;
struct CPolicyRule;
struct CPolicyCondition;
struct CPolicyAction;
struct CPolicyStep;
class CPolicySink;
class CPolicyBuilder;
class CBusStatus;

class ZEPH_EXPORT CZephEngine {
 public:
  // Lifecycle of m_state.
  enum { Idle = 0, Running = 1, Stopped = 2 };

  // Policy "zeph.xml" in the working directory.
  CZephEngine();
  // A path of 255 bytes or more is kept aside, never truncated: Start then
  // refuses it with a "Parse Error" box.
  explicit CZephEngine(const char* xmlFile);
  // Stops a running engine first; then deletes its own board and pipeline, the
  // sources, the components (each before its library is unloaded) and the
  // rules, in that order. Leaves no thread of the engine's running.
  ~CZephEngine();
  CZephEngine(const CZephEngine&) = delete;
  CZephEngine& operator=(const CZephEngine&) = delete;

  // Reads the policy, builds everything and arms every rule. True when the
  // document was read and every rule armed; false (state unchanged, no rule
  // armed, a message shown) when the document could not be loaded or a
  // required node or attribute is missing. Called at most once.
  bool Start();
  // Stops every rule (event tree, then actuator), waiting for their threads.
  // Always true.
  bool Stop();
  // The observer of the engine's event stream (zeph/EngineObserver.h), or
  // null for none; set before Start. Not owned: it must outlive Stop (or the
  // destructor). Only a started engine reports.
  void SetObserver(CEngineObserver* observer) { m_pObserver = observer; }
  // Publishes this engine's status on the session bus (the object
  // org.zeph.Engine1 of docs/policy.md) from the next Start or Initialize.
  // Without a session bus one line on stderr says the bus is not used and
  // the engine runs exactly as with this off. Off unless a host asks.
  void SetBusStatus(bool on) { m_bBusStatus = on; }
  // The engine's bus name while its status is on the bus, else empty.
  std::string GetBusName() const;
  // Takes effect at the next Start. Same length rule as the constructor.
  void SetXMLFile(const char* xmlFile);
  // Before Start: the source named `source` replays the trace at `file`
  // (section `area`; empty: the one section of the file that has "Len")
  // instead of what the policy gives it, live or recorded. Start fails with
  // a message when no source has the name, the source is an application
  // source, or the section cannot be told.
  void SetTrace(const char* source, const char* file, const char* area);
  // ok false: "Critical Error" box with message, then the process exits
  // with status 1 (a failure, never reported as success). While Check
  // reads, the box is reported and reading goes on without the object.
  void check(bool ok, const char* message);
  // A new reference to the loaded document's root; null before a load.
  IXMLDOMElement getDOMPtr();
  // The "MSXML Error" report of a document error.
  static void dump_com_error(_com_error& e);

  // Static interface: forwards to the status board and the pipeline.
  // wnd must be a created window; both the board and the pipeline notify it,
  // and it also receives "ArchitectureHasBeenUpdated" (both parameters 0)
  // every time the board publishes a new text. The video demo's form
  // engine->SetHWnd(wnd) calls this same member (C++ allows no instance
  // overload beside a static one of the same parameters).
  static void SetHWnd(CWnd* wnd);
  // The status board's text (a thread-local copy; never null).
  static char* GetFormatValue();
  static void SetMetaObjectInput(void* data, unsigned int length);
  // Runs the installed chain once; raises std::invalid_argument when no chain
  // is installed. Needs an engine to exist.
  static void StartMetaObject();
  // Either pointer may be null.
  static void GetMetaObjectOutput(void** data, unsigned int* length);

  // Reads the policy exactly as Start does (components are loaded, their
  // load-time parameters applied, messages shown) but arms nothing and starts
  // no thread; the state stays Idle, and a later Start is not allowed. True
  // when the whole document was read (a policy with "Parse Error" boxes can
  // still be read whole).
  bool Check();
  // Where Check(report, user) sends each message: the line of the policy
  // node it belongs to (as GetCurrentLine), its caption and its text. A null
  // caption is a warning of Check's own: the policy reads, but that part can
  // never work as written (a trace that cannot be read, an unknown category
  // or source, bounds that never hold, a rule the id limit drops, a refused
  // parameter, a missing required node).
  typedef void (*MessageReport)(int line, const char* caption, const char* text, void* user);
  // Check, with every message box shown while it reads (on any thread) given
  // to report instead of the process's message box handler, each answered
  // IDOK; the default handler is installed when it returns. A "Critical
  // Error" is reported and reading goes on without the object it concerns.
  bool Check(MessageReport report, void* user);
  // 1-based line of the policy node being read, for message reports while
  // Start or Check reads; after a load failure, the parser's line (0 when
  // the file could not be read). 0 before any reading.
  int GetCurrentLine() const;
  // The label of the rule being read ("fast", or "rule 2 (line 40)"), for
  // message reports; empty while no rule is read.
  const char* GetCurrentRule() const;
  // What reading built so far.
  // The `name` attribute of rule `rule` (numbered as the event stream
  // numbers them), "" when it has none or there is no such rule.
  const char* GetRuleName(int rule) const {
    return rule >= 0 && static_cast<size_t>(rule) < m_ruleNames.size()
               ? m_ruleNames[static_cast<size_t>(rule)].c_str()
               : "";
  }
  int GetSourceCount() const { return static_cast<int>(m_sources.GetSize()); }
  int GetComponentCount() const { return static_cast<int>(m_components.GetSize()); }
  int GetRuleCount() const { return static_cast<int>(m_events.GetSize()); }
  int GetState() const { return m_state; }

  // --- The interactive host's interface (Nimbrel's), beside the one above. ---
  // All on the host's thread, like Start and Stop. Implemented in
  // EngineControl.cc.
  //
  // Reads the policy exactly as Start does (same messages, same failure
  // exits) and builds everything but arms no rule: the baseline chain (the
  // action of the first rule, with its parameters) is installed and
  // published on the board as a firing would. m_bAdaptation stays false.
  // Does nothing a second time or after Start. After a failed reading every
  // later call of this interface is harmless.
  void Initialize();
  // Every loaded component whose policy name equals component, ASCII case
  // ignored ("GRAB" is "Grab"), gets SetAppParam(name, value) during the
  // call, under the pipeline lock. value is only valid during the call:
  // components copy what they keep. No match, or nothing loaded: nothing.
  void SetAppParam(const char* component, const char* name, void* value);
  // One pass of the current chain with the input SetMetaObjectInput gave,
  // on the caller's thread. With no chain or no policy read: nothing. A
  // component's exception ends the pass with an application box ("the
  // pipeline failed: ..."); never throws.
  void StartMetaProcess();
  // Keeps the peer's address text (at most 254 bytes; a longer one gets an
  // application box and is ignored) and gives every loaded component the
  // application parameter "RemoteAddress" with it; components loaded later
  // get it when they load. Null reads as empty. The probe and LINK look a
  // name up off this thread and learn the answer later.
  void SyncTo(const char* peer);
  // true: arms every rule as Start does and sets m_bAdaptation. false: stops
  // every rule as Stop does, reinstalls the baseline chain and clears the
  // flag. Setting the value the flag already has does nothing; switching
  // needs a policy read whole (by Initialize or Start).
  void SetAdaptation(bool on);
  // Writes the status text into buffer (1024 bytes): at most 1023 bytes and
  // a terminator, never cutting a UTF-8 character. Null buffer: nothing.
  void GetFormatValue(char* buffer);

  // True while the rules are armed (after Start or SetAdaptation(true),
  // until Stop or SetAdaptation(false)). Read by hosts for their menus.
  bool m_bAdaptation;

 protected:
  void RegisterListener(void* listener, CAwareEvent* event);
  bool InitializeXML(const char* xmlFile);

  // Reading: one pass over the document into the policy model (PolicyModel.h),
  // recording every node with its line. Reading shows nothing and builds
  // nothing; the builder then makes the objects from the model and reports
  // every message, in document order.
  void StartXMLParse(CXmlNodeView node);
  void ParseDirectoryServer(CXmlNodeView node);
  void ParseAwareness(CXmlNodeView node, CPolicyCategory& category);
  CPolicyElement ParseSingleAware(CXmlNodeView node);
  void ParseComponents(CXmlNodeView node, CPolicyCategory& category);
  CPolicyElement ParseSingleCompn(CXmlNodeView node);
  void ParseRules(CXmlNodeView node, CPolicyCategory& category);
  CPolicyRule ParseSingleRule(CXmlNodeView node);
  // depth counts the booleans above; below 256 of them nothing more is read
  // (such a rule needs more ids than an engine has).
  CPolicyCondition* ParseCondition(CXmlNodeView node, int depth = 0);
  CPolicyAction* ParseAction(CXmlNodeView node);
  CPolicyStep ParseSingleAct(CXmlNodeView node);
  void ParseSynAction(CAwareEvent** event, CXmlNodeView node);

  int m_state;
  char m_xmlFile[256];
  // Root element of the loaded document; holds a null element until a load
  // succeeds.
  std::unique_ptr<IXMLDOMElement> m_pDOM;
  CArray<CAwareSource*, CAwareSource*> m_sources;
  CArray<CComponent*, CComponent*> m_components;
  CArray<CAwareEvent*, CAwareEvent*> m_events;
  CArray<CAwareActuator*, CAwareActuator*> m_actuators;
  char m_nextId;

 private:
  // Builds the objects from the policy model; reaches the lists, the ids and
  // the sink.
  friend class CPolicyBuilder;

  void SetPath(const char* xmlFile);
  // Loads, reads and builds the document; false after a load failure or a
  // missing required node or attribute.
  bool ReadPolicy();
  // SetTrace's replacements, then (on the virtual clock) the refusal of
  // live sources; false with a message shown.
  bool UseTraces();
  struct TRACEFILE {
    std::string source, file, area;
  };
  std::vector<TRACEFILE> m_traces;
  std::vector<std::string> m_ruleNames;  // per rule built, in order
  // A relative path taken against the policy's directory; with keepBareName
  // a name without '/' is left for the component loader's search.
  std::string ResolvePath(const std::string& path, bool keepBareName) const;
  // The next id character (8-bit arithmetic from '0').
  char TakeId();

  // Length of a refused path (>= 255 bytes), 0 when m_xmlFile holds the path.
  size_t m_refusedPathLength;
  // Directory of the policy document with a trailing '/', or empty (working
  // directory).
  std::string m_policyDir;
  // Ids handed out so far; at most 256, so no two objects share an event name.
  int m_idsTaken;
  bool m_read;
  // The status board and the pipeline this engine made (g_pFormat and
  // g_pMetaObject until a later engine replaces them); freed by this
  // engine's destructor, whichever engine is the process's then.
  CZephFormat* m_pOwnFormat;
  CAwareMetaObject* m_pOwnMetaObject;
  // Every message of reading goes through it; it knows the line.
  std::unique_ptr<CPolicySink> m_pSink;
  // The document as read; kept after building (for reports on the policy).
  std::unique_ptr<CPolicyModel> m_pPolicy;
  CEngineObserver* m_pObserver = nullptr;
  // The status object on the session bus (BusStatus.h), once made.
  void OpenBusStatus();
  bool m_bBusStatus = false;
  bool m_busTried = false;
  std::unique_ptr<CBusStatus> m_pBusStatus;

  // The interactive host's interface: its state (EngineControl.cc).
  void ArmRules();
  void DisarmRules();
  void InstallBaseline();
  // Gives a component loaded while reading the peer set by SyncTo.
  void PassPeerTo(CComponent* component);
  // The policy was read whole by Initialize or Start: switching may arm it.
  bool m_ready;
  bool m_peerSet;
  char m_peer[255];
};
