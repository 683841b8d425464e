// libgrab.so, the capture component ("GRAB" in the video demo).
//
// Each run captures one frame from the V4L2 device "device" (through
// libv4l2, so every camera format arrives as RGB) or, without a device that
// opens, draws the next frame of the test pattern; presents it, scaled to
// the display size, into its window; and outputs it as a raw frame
// (VIDEOFRAMEHEADER + RGB rows).
//
// Configuration: "device" (a path; empty for none), "width" and "height"
// (8..4096, default 320 x 240, together within the chain's frame limit of
// VideoCommon.h: a setting beyond it is refused with a line on stderr; a
// camera may choose a nearby size). A changed
// setting takes effect at the next run. Application parameters: those of
// CWindowTarget, "AutoCapture" and "SaveInfoHeader" (one-byte booleans,
// kept; neither changes what a run does).
//
// Thread contract: every operation runs on the host's thread (the engine's
// pipeline lock serialises them); the component has no thread of its own.
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TestPattern.h"
#include "VideoCommon.h"
#include "zeph/port/text.h"

namespace zv = zeph::video;

namespace {

// A camera delivers a frame in tens of ms; one that stops costs a run no more
// than this before the pattern stands in.
constexpr int kCaptureWaitMs = 250;

class CGrab : public zv::CCountedComponent {
 public:
  CGrab() {
    m_nCaptured = m_counters.Add("framesCaptured");
    m_nDrawn = m_counters.Add("framesDrawn");
    m_nFailed = m_counters.Add("captureFailures");
    m_nPresented = m_counters.Add("framesPresented");
    if (gethostname(m_host, sizeof m_host) != 0) CopyText(m_host, "?");
    m_host[sizeof m_host - 1] = '\0';
  }
  ~CGrab() override { CloseDevice(); }

  bool SetConfParam(CWord name, CWord value) override {
    long number = 0;
    if (name == "device") {
      CopyText(m_device, value.c_str());
      m_bReopen = true;
      return true;
    }
    if (name == "width" || name == "height") {
      if (!zv::ReadInteger(value, 8, zv::kMaxSide, &number)) return false;
      const bool width = name == "width";
      int& field = width ? m_width : m_height;
      // Refused here, where the setting is made: a larger frame would be
      // captured and coded, and then refused by the peer's display.
      const long w = width ? number : m_width, h = width ? m_height : number;
      if (!zv::FitsFrameLimit(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) {
        std::fprintf(stderr,
                     "grab: %ld x %ld is over the largest frame (%llu pixels, %u a side); "
                     "%s stays %d\n",
                     w, h, static_cast<unsigned long long>(zv::kMaxPixels), zv::kMaxSide,
                     width ? "width" : "height", field);
        return false;
      }
      if (field != number) m_bReopen = true;
      field = static_cast<int>(number);
      return true;
    }
    return false;
  }

  bool SetAppParam(CWord name, void* value) override {
    bool handled = false;
    const bool taken = m_window.SetAppParam(name, value, &handled);
    if (handled) return taken;
    if (name == "AutoCapture") return zv::ReadFlag(value, &m_bAutoCapture);
    if (name == "SaveInfoHeader") return zv::ReadFlag(value, &m_bSaveInfoHeader);
    return false;
  }

  bool Start() override {
    if (m_bReopen) OpenDevice();
    const uint64_t frame = ++m_frameNumber;
    const uint64_t now = zv::NowUtcMs();
    bool captured = false;
    if (m_fd >= 0) {
      captured = Capture();
      if (!captured) m_counters.Increment(m_nFailed);
    }
    if (!captured) {
      if (!MakeFrame(m_width, m_height)) {
        m_pOutput = nullptr;
        m_nOutputSize = 0;
        return false;
      }
      zv::DrawTestPattern(Pixels(), m_width, m_height, m_width * 3, frame, m_host, now,
                          &m_patternScratch);
      m_counters.Increment(m_nDrawn);
    } else {
      m_counters.Increment(m_nCaptured);
    }
    VIDEOFRAMEHEADER* header = Header();
    header->frameNumber = frame;
    header->captureTimeMs = now;
    // The window holds the frame's own memory: the next run writes into
    // other memory while the host still has this picture.
    if (m_window.Present(m_out, sizeof(VIDEOFRAMEHEADER), static_cast<int>(header->width),
                         static_cast<int>(header->height), static_cast<int>(header->stride))) {
      m_counters.Increment(m_nPresented);
    }
    m_pOutput = m_out.data();
    return true;
  }

  bool Stop() override {
    CloseDevice();
    m_bReopen = true;
    return true;
  }

 private:
  VIDEOFRAMEHEADER* Header() { return reinterpret_cast<VIDEOFRAMEHEADER*>(m_out.data()); }
  uint8_t* Pixels() { return m_out.data() + sizeof(VIDEOFRAMEHEADER); }

  bool MakeFrame(int width, int height) {
    const size_t size = sizeof(VIDEOFRAMEHEADER) + static_cast<size_t>(width) * 3 * height;
    if (m_out.Prepare(size) == nullptr) return false;
    VIDEOFRAMEHEADER header{kVideoFrameMagic, static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height), static_cast<uint32_t>(width) * 3, 0, 0};
    std::memcpy(m_out.data(), &header, sizeof header);
    m_nOutputSize = static_cast<unsigned int>(size);
    return true;
  }

  // Opens the configured device as an RGB source; says once on stderr when
  // the test pattern stands in.
  void OpenDevice() {
    CloseDevice();
    m_bReopen = false;
    if (m_device[0] == '\0') {
      std::fprintf(stderr, "grab: no capture device given; showing the test pattern\n");
      return;
    }
    const int raw = open(m_device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
      std::fprintf(stderr, "grab: cannot open %s (%s); showing the test pattern\n", m_device,
                   std::strerror(errno));
      return;
    }
    // Asked before libv4l2 sees the descriptor, which would write lines of
    // its own about anything that is not a camera.
    v4l2_capability caps{};
    const bool queried = ioctl(raw, VIDIOC_QUERYCAP, &caps) == 0;
    const uint32_t offered =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
    if (!queried || (offered & V4L2_CAP_VIDEO_CAPTURE) == 0) {
      std::fprintf(stderr, "grab: %s is not a V4L2 capture device; showing the test pattern\n",
                   m_device);
      close(raw);
      return;
    }
    const int fd = v4l2_fd_open(raw, 0);
    if (fd < 0) {
      std::fprintf(stderr, "grab: libv4l2 cannot use %s; showing the test pattern\n", m_device);
      close(raw);
      return;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<uint32_t>(m_width);
    format.fmt.pix.height = static_cast<uint32_t>(m_height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
    format.fmt.pix.field = V4L2_FIELD_ANY;
    const v4l2_pix_format& pix = format.fmt.pix;
    if (v4l2_ioctl(fd, VIDIOC_S_FMT, &format) != 0 || pix.pixelformat != V4L2_PIX_FMT_RGB24 ||
        !zv::FitsFrameLimit(pix.width, pix.height) || pix.bytesperline < pix.width * 3) {
      std::fprintf(stderr, "grab: %s gives no RGB frames (%s); showing the test pattern\n",
                   m_device, std::strerror(errno));
      v4l2_close(fd);
      return;
    }
    m_fd = fd;
    m_deviceWidth = static_cast<int>(pix.width);
    m_deviceHeight = static_cast<int>(pix.height);
    m_deviceStride = static_cast<int>(pix.bytesperline);
  }

  void CloseDevice() {
    if (m_fd >= 0) v4l2_close(m_fd);
    m_fd = -1;
  }

  // One frame from the device into the output, waiting at most
  // kCaptureWaitMs for it.
  bool Capture() {
    const size_t bytes = static_cast<size_t>(m_deviceStride) * static_cast<size_t>(m_deviceHeight);
    const size_t size = sizeof(VIDEOFRAMEHEADER) + bytes;
    if (m_out.Prepare(size) == nullptr) return false;
    pollfd wait{m_fd, POLLIN, 0};
    if (poll(&wait, 1, kCaptureWaitMs) <= 0) return false;
    const ssize_t n = v4l2_read(m_fd, Pixels(), bytes);
    if (n != static_cast<ssize_t>(bytes)) return false;
    VIDEOFRAMEHEADER header{kVideoFrameMagic, static_cast<uint32_t>(m_deviceWidth),
                            static_cast<uint32_t>(m_deviceHeight),
                            static_cast<uint32_t>(m_deviceStride), 0, 0};
    std::memcpy(m_out.data(), &header, sizeof header);
    m_nOutputSize = static_cast<unsigned int>(size);
    return true;
  }

  zv::CWindowTarget m_window;
  int m_nCaptured, m_nDrawn, m_nFailed, m_nPresented;
  char m_device[256] = {};
  char m_host[64] = {};
  int m_width = 320;
  int m_height = 240;
  bool m_bReopen = true;
  bool m_bAutoCapture = false;
  bool m_bSaveInfoHeader = false;
  int m_fd = -1;
  int m_deviceWidth = 0;
  int m_deviceHeight = 0;
  int m_deviceStride = 0;
  uint64_t m_frameNumber = 0;
  CPictureMemory m_out;  // the frame output, also the picture presented
  std::vector<uint8_t> m_patternScratch;
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CGrab; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kGrabParams[] = {
    {"device", ZEPH_PARAM_TEXT, 0, 255, "", true,
     "the V4L2 device; empty: the built-in test pattern"},
    {"width", ZEPH_PARAM_INTEGER, 8, zv::kMaxSide, "320", true, "frame width in pixels"},
    {"height", ZEPH_PARAM_INTEGER, 8, zv::kMaxSide, "240", true, "frame height in pixels"},
};
const char* const kVideoInterfaces[] = {CVideoComponent::kInterfaceId, nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("GRAB", "captures a frame from a camera or draws a test pattern",
                        kGrabParams, kVideoInterfaces)
