// libdisplay.so, the display ("DISPLAY" in the video demo).
//
// Each run takes its input, a coded frame (CODEDFRAMEHEADER + JPEG) or a
// bare JPEG; decodes it with libturbojpeg; presents the picture, scaled to
// the display size, into its window; and outputs it as a raw frame
// (VIDEOFRAMEHEADER + RGB rows; a bare JPEG gets frame number and time 0).
// A run without input outputs nothing new (size 0).
//
// Only pictures of the kind the coder makes are decoded (JpegCheck.h): the
// rest is refused from its markers, before any decoding, and counted under
// its reason ("refusedHeader", "refusedCoding", "refusedSampling",
// "refusedSize", "refusedScans") and in "corruptFrames". A picture that
// passes but does not decode cleanly (any libjpeg error or warning, a
// coded frame whose size is not the picture's) is dropped and counted in
// "corruptFrames". Nothing is output or presented for a dropped picture,
// and the window keeps the last good one. When the display size changes,
// the next run without a new picture presents the last good one again at
// the new size.
//
// Decoding runs on a thread of the component's own, so no picture holds the
// host's thread (in the video demo its GUI thread, where the peer's probes
// are timed too) for longer than a run's wait: a run hands its picture to
// the decode thread and waits for it at most "decodeWait" ms (0..1000,
// default 100; a coder's picture of the largest size decodes in tens of
// ms). A picture not decoded by then is presented by the decode thread when
// it is, and output by the first run after. Pictures handed over while the
// thread is still busy wait in one slot, the newest replacing the one
// waiting ("framesSkipped"): the latest picture wins, and memory stays at a
// few frames whatever the peer sends. A run whose picture the pictures
// before show to decode within a quarter of its wait, while the thread has
// nothing to do, decodes it itself ("framesDecodedInRun"): the host would
// wait that long anyway, and is spared handing it over and being woken
// back. The host takes presented pictures on its own thread, as ever
// (picture.h).
//
// Application parameters: those of CWindowTarget.
//
// Threads: every operation runs on the host's thread (the engine's
// pipeline lock serialises them); the decode thread, a CWorkerThread
// started by the first picture, decodes and presents. m_lock guards what
// both touch; neither holds it while decoding. One of the two decodes at a
// time, the one that set m_bDecoding: it alone uses the decompressor and
// writes the frame buffer it was given.
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "JpegCheck.h"
#include "VideoCommon.h"
#include "zeph/port/mutex.h"
#include "zeph/port/worker.h"

namespace zv = zeph::video;

namespace {

// Corrupt data ends decoding at its first warning, and a progressive
// picture (refused before it gets here) could not make the decoder loop
// over thousands of scans.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
constexpr long kDefaultWaitMs = 100;
constexpr long kMaxWaitMs = 1000;
constexpr int kStopWaits = 4;

// A run decodes its picture itself when the slowest of the last kRates
// decodes, at this picture's size, times kInlineMargin fits the run's wait.
// Decoding time follows the pixels (a picture the checks let through is
// baseline, and stops at its first fault).
constexpr int kRates = 8;
constexpr double kInlineMargin = 4.0;
// Frame buffers: the last good picture (also the one handed back), the
// host's output and the one being decoded into.
constexpr int kFrames = 3;

enum JOBKIND { JK_PICTURE, JK_REPRESENT };

class CDisplay : public zv::CCountedComponent {
 public:
  CDisplay() : m_tj(tjInitDecompress()) {
    m_nDecoded = m_counters.Add("framesDecoded");
    m_nCorrupt = m_counters.Add("corruptFrames");
    m_nPresented = m_counters.Add("framesPresented");
    m_nSkipped = m_counters.Add("framesSkipped");
    m_nInRun = m_counters.Add("framesDecodedInRun");
    for (int r = zv::JR_HEADER; r <= zv::JR_SCANS; ++r)
      m_nRefused[r] = m_counters.Add(zv::RefusalCounterName(static_cast<zv::JPEGREFUSAL>(r)));
  }
  ~CDisplay() override {
    if (m_worker.GetHandle() != nullptr) {
      m_worker.RequestStop();
      {
        CMutexLock lock(&m_lock);
        m_wake.SignalAll();
      }
      (void)m_worker.Stop();
    }
    m_worker.Await();
    if (m_tj != nullptr) tjDestroy(m_tj);
  }

  bool SetConfParam(CWord name, CWord value) override {
    long number = 0;
    if (name == "decodeWait") {
      if (!zv::ReadInteger(value, 0, kMaxWaitMs, &number)) return false;
      m_waitMs = number;
      return true;
    }
    return false;
  }

  bool SetAppParam(CWord name, void* value) override {
    bool handled = false;
    CMutexLock lock(&m_lock);
    return m_window.SetAppParam(name, value, &handled);
  }

  bool Start() override {
    m_pOutput = OutputData();
    m_nOutputSize = 0;
    if (m_pInput == nullptr || m_nInputSize == 0) {
      (void)Represent();
      TakeReady();
      return true;
    }
    CODEDFRAMEHEADER coded{};
    const uint8_t* jpeg = static_cast<const uint8_t*>(m_pInput);
    size_t jpegSize = m_nInputSize;
    zv::CodedFrameView view;
    const bool isCoded = zv::ParseCodedFrame(m_pInput, m_nInputSize, &view);
    if (isCoded) {
      coded = view.header;
      jpeg = view.jpeg;
      jpegSize = view.header.jpegSize;
    }
    zv::JPEGSHAPE shape;
    zv::JPEGREFUSAL reason = zv::CheckCoderJpeg(jpeg, jpegSize, &shape);
    // A coded frame's own size must be the picture's.
    if (reason == zv::JR_NONE && isCoded &&
        (coded.width != static_cast<uint32_t>(shape.width) ||
         coded.height != static_cast<uint32_t>(shape.height)))
      reason = zv::JR_HEADER;
    if (reason != zv::JR_NONE) {
      m_counters.Increment(m_nRefused[reason]);
      m_counters.Increment(m_nCorrupt);
      (void)Represent();
      TakeReady();
      return false;
    }
    const double pixels = static_cast<double>(shape.width) * static_cast<double>(shape.height);
    bool decoded = false;
    if (!DecodeHere(jpeg, jpegSize, coded, pixels, &decoded))
      decoded = Submit(JK_PICTURE, jpeg, jpegSize, coded);
    TakeReady();
    return decoded;
  }

 private:
  // Decodes the picture on the host's thread when that is quick (see the
  // top), *decoded whether it decoded; false, nothing done, when the
  // decode thread is to have it.
  bool DecodeHere(const uint8_t* jpeg, size_t size, const CODEDFRAMEHEADER& coded, double pixels,
                  bool* decoded) ZEPH_EXCLUDES(m_lock) {
    uint64_t id;
    int into;
    {
      CMutexLock lock(&m_lock);
      double slowest = 0;
      for (double r : m_nsPerPixel) slowest = r > slowest ? r : slowest;
      if (m_bDecoding || m_jobId != 0 || slowest <= 0 ||
          slowest * pixels * kInlineMargin > static_cast<double>(m_waitMs) * 1e6)
        return false;
      m_bDecoding = true;
      id = ++m_submitted;
      into = FreeFrameLocked();
      (void)m_window.TakeSizeChange();  // this picture shows at the current size
    }
    m_counters.Increment(m_nInRun);
    double nsPerPixel = 0;
    const bool ok = Decode(jpeg, size, coded, into, &nsPerPixel);
    CMutexLock lock(&m_lock);
    FinishLocked(JK_PICTURE, id, ok, false, into, nsPerPixel);
    *decoded = ok;
    return true;
  }

  // Hands a job to the decode thread and waits for it at most m_waitMs.
  // False when it finished and failed (or no thread could start); true when
  // it succeeded or is still under way.
  bool Submit(JOBKIND kind, const uint8_t* jpeg, size_t size, const CODEDFRAMEHEADER& coded)
      ZEPH_EXCLUDES(m_lock) {
    if (m_worker.GetHandle() == nullptr && !m_worker.Start(&CDisplay::ThreadProc, this, nullptr)) {
      if (kind == JK_PICTURE) m_counters.Increment(m_nCorrupt);
      return false;
    }
    const auto deadline = CCondVar::Clock::now() + std::chrono::milliseconds(m_waitMs);
    CMutexLock lock(&m_lock);
    if (m_jobId != 0 && m_jobKind == JK_PICTURE) m_counters.Increment(m_nSkipped);
    const uint64_t id = ++m_submitted;
    m_jobId = id;
    m_jobKind = kind;
    m_jobCoded = coded;
    m_jobResized = false;
    if (kind == JK_PICTURE) {
      m_job.assign(jpeg, jpeg + size);
      // A good picture shows at the current size anyway; a bad one leaves
      // the last good one to show at it.
      m_jobResized = m_window.TakeSizeChange();
    }
    m_wake.Signal();
    while (m_finishedId < id) {
      if (!m_done.WaitUntil(&m_lock, deadline) && m_finishedId < id) return true;
    }
    return m_finishedOk;
  }

  // After a change of the display size, the last good picture again at the
  // new size, unless a picture that will show at that size waits already.
  bool Represent() ZEPH_EXCLUDES(m_lock) {
    {
      CMutexLock lock(&m_lock);
      if (!m_window.TakeSizeChange() || !m_bHaveGood) return false;
      if (m_jobId != 0 && m_jobKind == JK_PICTURE) return true;
    }
    return Submit(JK_REPRESENT, nullptr, 0, CODEDFRAMEHEADER{});
  }

  // The newest picture decoded, when it is newer than the last one output:
  // its buffer becomes the output, no copy made.
  void TakeReady() ZEPH_EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    if (m_readyId <= m_outId) return;
    m_outFrame = m_readyFrame;
    m_outId = m_readyId;
    m_pOutput = m_frames[m_outFrame].data();
    m_nOutputSize = static_cast<unsigned int>(m_readySize);
  }

  uint8_t* OutputData() ZEPH_EXCLUDES(m_lock) {
    CMutexLock lock(&m_lock);
    return m_outFrame < 0 ? nullptr : m_frames[m_outFrame].data();
  }

  static DWORD ThreadProc(void* param) {
    static_cast<CDisplay*>(param)->Decoding();
    return 0;
  }

  // The decode thread's loop.
  void Decoding() ZEPH_EXCLUDES(m_lock) {
    for (;;) {
      JOBKIND kind;
      uint64_t id;
      CODEDFRAMEHEADER coded;
      bool resized;
      int into;
      {
        CMutexLock lock(&m_lock);
        while (m_jobId == 0 && m_worker.IsRunning()) m_wake.Wait(&m_lock);
        if (!m_worker.IsRunning()) break;
        kind = m_jobKind;
        id = m_jobId;
        coded = m_jobCoded;
        resized = m_jobResized;
        m_working.swap(m_job);
        m_jobId = 0;
        m_bDecoding = true;
        into = FreeFrameLocked();
      }
      double nsPerPixel = 0;
      const bool ok =
          kind == JK_REPRESENT || Decode(m_working.data(), m_working.size(), coded, into, &nsPerPixel);
      CMutexLock lock(&m_lock);
      FinishLocked(kind, id, ok, resized, into, nsPerPixel);
    }
    m_worker.Leaving();
    m_worker.Ended();
  }

  // A frame buffer that is neither the last good picture nor the output.
  int FreeFrameLocked() ZEPH_REQUIRES(m_lock) {
    for (int i = 0; i < kFrames; ++i) {
      if (i != m_lastFrame && i != m_outFrame) return i;
    }
    return 0;  // not reached: three buffers, two taken at most
  }

  // Decodes the picture into frame buffer `into`; *nsPerPixel its pace. Run
  // by the one that set m_bDecoding, without the lock.
  bool Decode(const uint8_t* jpeg, size_t jpegSize, const CODEDFRAMEHEADER& coded, int into,
              double* nsPerPixel) {
    if (m_tj == nullptr || jpegSize == 0) return false;
    const auto started = std::chrono::steady_clock::now();
    const unsigned long size = static_cast<unsigned long>(jpegSize);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(m_tj, jpeg, size, &width, &height, &subsampling, &colorspace) != 0)
      return false;
    if (!zv::FitsFrameLimit(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
      return false;
    const size_t stride = static_cast<size_t>(width) * 3;
    const size_t frameSize = sizeof(VIDEOFRAMEHEADER) + stride * static_cast<size_t>(height);
    // Memory no window or host holds: a picture presented stays as it was.
    uint8_t* out = m_frames[into].Prepare(frameSize);
    if (out == nullptr) return false;
    if (tjDecompress2(m_tj, jpeg, size, out + sizeof(VIDEOFRAMEHEADER), width,
                      static_cast<int>(stride), height, TJPF_RGB, kDecodeFlags) != 0)
      return false;
    VIDEOFRAMEHEADER header{kVideoFrameMagic,
                            static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height),
                            static_cast<uint32_t>(stride),
                            coded.frameNumber,
                            coded.captureTimeMs};
    std::memcpy(out, &header, sizeof header);
    m_decodedSize = frameSize;
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - started;
    *nsPerPixel = took.count() / (static_cast<double>(width) * static_cast<double>(height));
    return true;
  }

  // What follows a job, decoded or not, on either thread: the picture
  // becomes the last good one, is presented and handed back.
  void FinishLocked(JOBKIND kind, uint64_t id, bool ok, bool resized, int into, double nsPerPixel)
      ZEPH_REQUIRES(m_lock) {
    m_bDecoding = false;
    if (ok && kind == JK_PICTURE) {
      m_counters.Increment(m_nDecoded);
      m_lastFrame = into;
      m_lastSize = m_decodedSize;
      m_nsPerPixel[m_nextRate] = nsPerPixel;
      m_nextRate = (m_nextRate + 1) % kRates;
    } else if (!ok) {
      m_counters.Increment(m_nCorrupt);
    }
    if (ok) m_bHaveGood = true;
    if (ok || (resized && m_bHaveGood)) PresentLastLocked();
    if (ok && kind == JK_PICTURE) {
      m_readyFrame = m_lastFrame;
      m_readySize = m_lastSize;
      m_readyId = id;
    }
    m_finishedId = id;
    m_finishedOk = ok;
    m_done.SignalAll();
  }

  // With m_lock held: m_window is the host's too. The last good picture is
  // written by no one while it is that.
  void PresentLastLocked() ZEPH_REQUIRES(m_lock) {
    const CPictureMemory& last = m_frames[m_lastFrame];
    VIDEOFRAMEHEADER header;
    std::memcpy(&header, last.data(), sizeof header);
    if (m_window.Present(last, sizeof header, static_cast<int>(header.width),
                         static_cast<int>(header.height), static_cast<int>(header.stride))) {
      m_counters.Increment(m_nPresented);
    }
  }

  int m_nDecoded, m_nCorrupt, m_nPresented, m_nSkipped, m_nInRun;
  int m_nRefused[zv::JR_SCANS + 1] = {};
  long m_waitMs = kDefaultWaitMs;
  CWorkerThread m_worker{kStopWaits};

  CMutex m_lock;
  CCondVar m_wake;  // a job waits, or the thread is to stop
  CCondVar m_done;  // a job finished
  zv::CWindowTarget m_window ZEPH_GUARDED_BY(m_lock);
  bool m_bHaveGood ZEPH_GUARDED_BY(m_lock) = false;
  bool m_bDecoding ZEPH_GUARDED_BY(m_lock) = false;  // someone holds the decoder
  // The one job that waits (id 0: none), newest first.
  uint64_t m_jobId ZEPH_GUARDED_BY(m_lock) = 0;
  JOBKIND m_jobKind ZEPH_GUARDED_BY(m_lock) = JK_PICTURE;
  CODEDFRAMEHEADER m_jobCoded ZEPH_GUARDED_BY(m_lock) = {};
  bool m_jobResized ZEPH_GUARDED_BY(m_lock) = false;
  std::vector<uint8_t> m_job ZEPH_GUARDED_BY(m_lock);
  // The last job finished, and the newest picture handed back.
  uint64_t m_finishedId ZEPH_GUARDED_BY(m_lock) = 0;
  bool m_finishedOk ZEPH_GUARDED_BY(m_lock) = false;
  int m_readyFrame ZEPH_GUARDED_BY(m_lock) = -1;
  size_t m_readySize ZEPH_GUARDED_BY(m_lock) = 0;
  uint64_t m_readyId ZEPH_GUARDED_BY(m_lock) = 0;
  // Which buffers hold the last good picture and the output (-1: none).
  int m_lastFrame ZEPH_GUARDED_BY(m_lock) = -1;
  size_t m_lastSize ZEPH_GUARDED_BY(m_lock) = 0;
  int m_outFrame ZEPH_GUARDED_BY(m_lock) = -1;
  uint64_t m_submitted ZEPH_GUARDED_BY(m_lock) = 0;
  // The pace of the last decodes, ns per pixel (0: none yet).
  double m_nsPerPixel[kRates] ZEPH_GUARDED_BY(m_lock) = {};
  int m_nextRate ZEPH_GUARDED_BY(m_lock) = 0;

  // Host's thread only.
  uint64_t m_outId = 0;

  // The decoder's, used by the one that set m_bDecoding: the decompressor,
  // the JPEG handed over and the size of the frame it decoded. A frame
  // buffer is written only by the decoder that was given it, and read while
  // it is the last good picture or the output; the window presents from it
  // without a copy, and its next Prepare gives other memory while the
  // window or the host still holds a picture of it.
  tjhandle m_tj;
  std::vector<uint8_t> m_working;
  size_t m_decodedSize = 0;
  CPictureMemory m_frames[kFrames];
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CDisplay; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const char* const kVideoInterfaces[] = {CVideoComponent::kInterfaceId, nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("DISPLAY", "decodes a JPEG frame and shows it in the host's pane", nullptr,
                        kVideoInterfaces)
