/*
 * Carries menu commands, timer ticks and pane sizes to the engine, and keeps the echo service and
 * optional run record beside it. OnNewDocument creates the engine once; OpenRecord has to come
 * before it, and BindVideoPanes succeeds only after it has finished Initialize. From then on each
 * video timer tick runs one engine pass and notes the newest peer frame's number, which
 * ReportPeerPicture prints later. Calls into the engine are skipped while there is none.
 */
#include "nimbreldoc.h"

#include <cstdint>
#include <cstring>

#include "EchoResponder.h"
#include "RunRecord.h"
#include "zeph/EngineObserver.h"
#include "zeph/VideoFrame.h"
#include "zeph/ZephEngine.h"
#include "zeph/port/text.h"

UINT CNimbrelDoc::m_uArchitectureHasBeenUpdated = 0;

namespace {

// Component and parameter names as writable texts: the engine's interface
// takes char*, and each value lives only during its call.
struct AppParam {
  char component[16];
  char name[32];
};

// The 32-bit window handle the components are given: the port layer's
// handle, whose value the components hand back to it when they present.
HWND HandleOf(const CView* pView) { return pView != nullptr ? pView->GetSafeHwnd() : nullptr; }

}  // namespace

void CNimbrelDoc::RegisterMessages() {
  m_uArchitectureHasBeenUpdated = RegisterWindowMessageA("ArchitectureHasBeenUpdated");
}

CNimbrelDoc::CNimbrelDoc(CFrameWnd* pFrame) : m_pFrame(pFrame) {
  // A document made without the program's start-up (a test) must still
  // know the message; a number of 0 would match WM_NULL.
  if (m_uArchitectureHasBeenUpdated == 0) RegisterMessages();
}

// Teardown order matters: the record closes last, because the engine's threads may write to it
// until the engine has stopped.
CNimbrelDoc::~CNimbrelDoc() {
  if (m_pResponder) {
    m_pResponder->Stop();
    m_pResponder.reset();
  }
  if (m_pEngine) {
    (void)m_pEngine->Stop();
    m_pEngine.reset();
  }
  if (m_pRecord) (void)m_pRecord->Close(CEngineObserver::NowUs());
}

bool CNimbrelDoc::OpenRecord(const std::string& events, const std::string& timeline) {
  if (m_pEngine) return false;  // the engine has begun without an observer
  // The record is built aside and kept only if it opens, so a failure leaves m_pRecord as it was.
  auto record = std::make_unique<CRunRecord>("nimbrel");
  if (!record->Open(events, timeline)) return false;
  m_pRecord = std::move(record);
  return true;
}

bool CNimbrelDoc::SetVideoPeriod(UINT ms) {
  if (ms < kMinVideoPeriodMs || ms > kMaxVideoPeriodMs) return false;
  m_nVideoPeriodMs = ms;
  return true;
}

bool CNimbrelDoc::OnNewDocument(const char* policy, int nEchoPort) {
  if (m_pEngine) return false;
  char path[256];
  CopyText(path, policy != nullptr ? policy : "zephRules.xml");
  m_pEngine = std::make_unique<CZephEngine>(path);
  // The observer is attached before Initialize, so the record is in place when start-up work
  // begins.
  if (m_pRecord) m_pEngine->SetObserver(m_pRecord->Begin(CEngineObserver::NowUs()));
  m_pEngine->SetBusStatus(true);
  m_pEngine->Initialize();
  // m_pEngine is already set while Initialize runs, so the pointer alone can't show that the
  // components exist; this flag can.
  m_bEngineReady = true;
  m_pResponder = std::make_unique<CEchoResponder>(nEchoPort);
  (void)m_pResponder->Start();
  return true;
}

bool CNimbrelDoc::BindVideoPanes() {
  if (m_pFrame == nullptr || !m_pEngine || !m_bEngineReady) return false;
  m_pLocalView = m_pFrame->GetPaneView(0);
  m_pRemoteView = m_pFrame->GetPaneView(1);
  if (m_pLocalView == nullptr || m_pRemoteView == nullptr) return false;

  m_pEngine->SetHWnd(m_pLocalView);

  HWND hlocalwnd = HandleOf(m_pLocalView);
  HWND hRemotewnd = HandleOf(m_pRemoteView);
  CRect localRect;
  CRect remoteRect;
  m_pLocalView->GetClientRect(&localRect);
  m_pRemoteView->GetClientRect(&remoteRect);
  int32_t localwidth = localRect.right - localRect.left;
  int32_t localheight = localRect.bottom - localRect.top;
  int32_t remotewidth = remoteRect.right - remoteRect.left;
  int32_t remoteheight = remoteRect.bottom - remoteRect.top;
  bool bAutoCapture = false;
  bool bSaveInfoHeader = false;

  AppParam params[] = {
      {"GRAB", "MainWindowParam"}, {"GRAB", "DisplayWidth"},    {"GRAB", "DisplayHeight"},
      {"GRAB", "AutoCapture"},     {"GRAB", "SaveInfoHeader"},  {"DISPLAY", "MainWindowParam"},
      {"DISPLAY", "DisplayWidth"}, {"DISPLAY", "DisplayHeight"},
  };
  // Paired with params by index: entry 5, DISPLAY's MainWindowParam, gets &hRemotewnd. The assert
  // below checks only the lengths, so a reordering must be made in both arrays, and each
  // variable's type must stay what the component reads through the void pointer.
  void* values[] = {&hlocalwnd,     &localwidth, &localheight, &bAutoCapture,
                    &bSaveInfoHeader, &hRemotewnd, &remotewidth, &remoteheight};
  static_assert(std::size(params) == std::size(values));
  for (size_t i = 0; i < std::size(params); ++i)
    m_pEngine->SetAppParam(params[i].component, params[i].name, values[i]);
  return true;
}

bool CNimbrelDoc::OnConnectTo(const std::string& address) {
  // 254 bytes plus the terminator exactly fill dest; 255 are refused. An embedded NUL would cut
  // the address short when it is copied as a C string.
  if (address.size() > kMaxAddress || address.find('\0') != std::string::npos) return false;
  if (!m_pEngine) return true;
  char dest[255];
  CopyText(dest, address.c_str());
  m_pEngine->SyncTo(dest);
  AppParam param = {"VELBIN", "RemoteAddress"};
  m_pEngine->SetAppParam(param.component, param.name, dest);
  return true;
}

void CNimbrelDoc::OnStart() {
  CView* pLocal = m_pFrame != nullptr ? m_pFrame->GetPaneView(0) : nullptr;
  if (pLocal == nullptr) return;
  (void)SetTimer(pLocal->GetSafeHwnd(), kVideoTimer, m_nVideoPeriodMs, nullptr);
}

void CNimbrelDoc::OnStop() {
  CView* pLocal = m_pFrame != nullptr ? m_pFrame->GetPaneView(0) : nullptr;
  // The timer ends first, so it generates no new ticks while the engine is being stopped.
  if (pLocal != nullptr) (void)KillTimer(pLocal->GetSafeHwnd(), kVideoTimer);
  if (m_pEngine) (void)m_pEngine->Stop();
}

void CNimbrelDoc::OnAdaptation() {
  // Toggles the engine's own flag; the document keeps no copy, so the menu rules read the same
  // state.
  if (m_pEngine) m_pEngine->SetAdaptation(!m_pEngine->m_bAdaptation);
}

bool CNimbrelDoc::IsAdaptationOn() const { return m_pEngine && m_pEngine->m_bAdaptation; }

void CNimbrelDoc::OnPaneSize(const char* component, int cx, int cy) {
  if (!m_pEngine) return;
  AppParam width = {};
  AppParam height = {};
  CopyText(width.component, component);
  CopyText(height.component, component);
  CopyText(width.name, "DisplayWidth");
  CopyText(height.name, "DisplayHeight");
  int32_t nWidth = cx;
  int32_t nHeight = cy;
  m_pEngine->SetAppParam(width.component, width.name, &nWidth);
  m_pEngine->SetAppParam(height.component, height.name, &nHeight);
}

// True means the id was the video timer's, even when no engine exists and no pass ran.
bool CNimbrelDoc::OnVideoTimer(UINT_PTR nIDEvent) {
  if (nIDEvent != kVideoTimer) return false;
  if (m_pEngine) {
    m_pEngine->StartMetaProcess();
    NotePeerFrame();
  }
  return true;
}

void CNimbrelDoc::NotePeerFrame() {
  void* pOutput = nullptr;
  unsigned int nSize = 0;
  CZephEngine::GetMetaObjectOutput(&pOutput, &nSize);
  VIDEOFRAMEHEADER header;
  if (pOutput == nullptr || nSize < sizeof header) return;
  // Copying the header out avoids assuming that the output buffer is aligned for it.
  std::memcpy(&header, pOutput, sizeof header);
  if (header.magic != kVideoFrameMagic || header.frameNumber == m_nPeerFrame) return;
  m_nPeerFrame = header.frameNumber;
}

void CNimbrelDoc::ReportPeerPicture(int cx, int cy) {
  if (m_pReport == nullptr) return;
  // The number is the last one NotePeerFrame stored, 0 before any; the size comes from the caller.
  std::fprintf(m_pReport, "peer picture %llu %dx%d\n",
               static_cast<unsigned long long>(m_nPeerFrame), cx, cy);
  std::fflush(m_pReport);
}

void CNimbrelDoc::GetStatusText(char (&buf)[1024]) {
  buf[0] = '\0';
  if (m_pEngine) m_pEngine->GetFormatValue(buf);
  // Whatever the engine wrote, the text ends inside the buffer.
  buf[sizeof buf - 1] = '\0';
  // Only changes are reported: texts A, A, B give two lines. m_lastStatus starts empty, so an
  // empty first text prints nothing.
  if (m_pReport != nullptr && m_lastStatus != buf) {
    m_lastStatus = buf;
    std::fprintf(m_pReport, "status: %s\n", buf);
    std::fflush(m_pReport);
  }
}
