// libdisplay.so, the display ("DISPLAY" in the video demo).
//
// Each run decodes its input, a coded frame (CODEDFRAMEHEADER + JPEG) or a
// bare JPEG, with libturbojpeg; presents the picture, scaled to the display
// size, into its window; and outputs it as a raw frame (VIDEOFRAMEHEADER +
// RGB rows; a bare JPEG gets frame number and time 0). A run without input
// outputs nothing (size 0). A picture that does not decode cleanly (any
// libjpeg error or warning, a header that lies, a picture over 4096 pixels a
// side or kMaxPixels in all) is dropped and counted: nothing is output or
// presented, and the window keeps the last good picture. When the display
// size changes, the next run without a new picture presents the last good
// one again at the new size.
//
// Application parameters: those of CWindowTarget.
//
// Thread contract: every operation runs on the host's thread (the engine's
// pipeline lock serialises them); no thread of its own.
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "VideoCommon.h"

namespace zv = zeph::video;

namespace {

// Corrupt data ends decoding at its first warning, and a progressive
// picture may not make the decoder loop over thousands of scans.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

class CDisplay : public zv::CCountedComponent {
 public:
  CDisplay() : m_tj(tjInitDecompress()) {
    m_nDecoded = m_counters.Add("framesDecoded");
    m_nCorrupt = m_counters.Add("corruptFrames");
    m_nPresented = m_counters.Add("framesPresented");
  }
  ~CDisplay() override {
    if (m_tj != nullptr) tjDestroy(m_tj);
  }

  bool SetAppParam(CWord name, void* value) override {
    bool handled = false;
    return m_window.SetAppParam(name, value, &handled);
  }

  bool Start() override {
    m_pOutput = m_out.data();
    m_nOutputSize = 0;
    if (m_pInput == nullptr || m_nInputSize == 0) {
      if (m_window.TakeSizeChange() && m_bHaveGood) PresentLast();
      return true;
    }
    if (!Decode()) {
      m_counters.Increment(m_nCorrupt);
      if (m_window.TakeSizeChange() && m_bHaveGood) PresentLast();
      return false;
    }
    m_counters.Increment(m_nDecoded);
    m_bHaveGood = true;
    m_window.TakeSizeChange();
    PresentLast();
    m_pOutput = m_out.data();
    m_nOutputSize = static_cast<unsigned int>(m_outSize);
    return true;
  }

 private:
  // Decodes the input into m_decoding, then makes it the last good picture.
  bool Decode() {
    if (m_tj == nullptr) return false;
    CODEDFRAMEHEADER coded{};
    const uint8_t* jpeg = static_cast<const uint8_t*>(m_pInput);
    unsigned long jpegSize = m_nInputSize;
    zv::CodedFrameView view;
    if (zv::ParseCodedFrame(m_pInput, m_nInputSize, &view)) {
      coded = view.header;
      jpeg = view.jpeg;
      jpegSize = view.header.jpegSize;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(m_tj, jpeg, jpegSize, &width, &height, &subsampling, &colorspace) != 0)
      return false;
    if (width <= 0 || height <= 0 || width > static_cast<int>(zv::kMaxSide) ||
        height > static_cast<int>(zv::kMaxSide) ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > zv::kMaxPixels)
      return false;
    // A coded frame's own size must be the picture's.
    if (coded.magic == kCodedFrameMagic &&
        (coded.width != static_cast<uint32_t>(width) || coded.height != static_cast<uint32_t>(height)))
      return false;
    const size_t stride = static_cast<size_t>(width) * 3;
    const size_t size = sizeof(VIDEOFRAMEHEADER) + stride * static_cast<size_t>(height);
    uint8_t* out = zv::Reserve(&m_decoding, size);
    if (tjDecompress2(m_tj, jpeg, jpegSize, out + sizeof(VIDEOFRAMEHEADER), width,
                      static_cast<int>(stride), height, TJPF_RGB, kDecodeFlags) != 0)
      return false;
    VIDEOFRAMEHEADER header{kVideoFrameMagic,           static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height), static_cast<uint32_t>(stride),
                            coded.frameNumber,          coded.captureTimeMs};
    std::memcpy(out, &header, sizeof header);
    m_out.swap(m_decoding);
    m_outSize = size;
    return true;
  }

  void PresentLast() {
    VIDEOFRAMEHEADER header;
    std::memcpy(&header, m_out.data(), sizeof header);
    if (m_window.Present(m_out.data() + sizeof header, static_cast<int>(header.width),
                         static_cast<int>(header.height), static_cast<int>(header.stride))) {
      m_counters.Increment(m_nPresented);
    }
  }

  tjhandle m_tj;
  zv::CWindowTarget m_window;
  int m_nDecoded, m_nCorrupt, m_nPresented;
  bool m_bHaveGood = false;
  // The last good picture (a raw frame of m_outSize bytes) and the buffer
  // the next one is decoded into; a failed decode leaves m_out untouched.
  std::vector<uint8_t> m_out;
  size_t m_outSize = 0;
  std::vector<uint8_t> m_decoding;
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CDisplay; }
