// libjpegcoder.so, the coder: a raw frame in, a coded frame out
// (CODEDFRAMEHEADER + JPEG, made by libturbojpeg), with the raw frame's
// number and capture time.
//
// Configuration: "quality" (1..100, default 75) and "scale" (1, 2 or 4: the
// picture's width and height are divided by it before coding, by averaging
// scale x scale blocks). An input that is not a raw frame gives no output
// (size 0) and is counted.
//
// Thread contract: every operation runs on the host's thread (the engine's
// pipeline lock serialises them); no thread of its own.
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "VideoCommon.h"

namespace zv = zeph::video;

namespace {

// 4:2:0 chroma below this quality, full chroma at and above it: a coarse
// picture saves the bytes, a fine one keeps sharp coloured edges.
constexpr int kFullChromaQuality = 80;

// Averages scale x scale blocks; the result is (width / scale) x
// (height / scale), at least 1 x 1 (then the block is what there is).
void Shrink(const uint8_t* src, int width, int height, int stride, int scale, uint8_t* dst,
            int outWidth, int outHeight) {
  const int bw = width >= scale ? scale : width;
  const int bh = height >= scale ? scale : height;
  const unsigned area = static_cast<unsigned>(bw * bh);
  for (int y = 0; y < outHeight; ++y) {
    uint8_t* out = dst + static_cast<size_t>(y) * static_cast<size_t>(outWidth) * 3;
    for (int x = 0; x < outWidth; ++x) {
      unsigned sum[3] = {0, 0, 0};
      for (int dy = 0; dy < bh; ++dy) {
        const uint8_t* p = src + static_cast<size_t>(y * bh + dy) * static_cast<size_t>(stride) +
                           static_cast<size_t>(x * bw) * 3;
        for (int dx = 0; dx < bw; ++dx, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      for (int c = 0; c < 3; ++c) *out++ = static_cast<uint8_t>((sum[c] + area / 2) / area);
    }
  }
}

class CJpegCoder : public zv::CCountedComponent {
 public:
  CJpegCoder() : m_tj(tjInitCompress()) {
    m_nCoded = m_counters.Add("framesCoded");
    m_nBad = m_counters.Add("badInputs");
    m_nFailed = m_counters.Add("codingFailures");
  }
  ~CJpegCoder() override {
    if (m_tj != nullptr) tjDestroy(m_tj);
  }

  bool SetConfParam(CWord name, CWord value) override {
    long number = 0;
    if (name == "quality") {
      if (!zv::ReadInteger(value, 1, 100, &number)) return false;
      m_quality = static_cast<int>(number);
      return true;
    }
    if (name == "scale") {
      if (!zv::ReadInteger(value, 1, 4, &number) || number == 3) return false;
      m_scale = static_cast<int>(number);
      return true;
    }
    return false;
  }

  bool Start() override {
    m_nOutputSize = 0;
    m_pOutput = m_out.data();
    zv::RawFrameView frame;
    if (!zv::ParseRawFrame(m_pInput, m_nInputSize, &frame)) {
      if (m_nInputSize > 0) m_counters.Increment(m_nBad);
      return false;
    }
    if (m_tj == nullptr) {
      m_counters.Increment(m_nFailed);
      return false;
    }
    const int width = static_cast<int>(frame.header.width);
    const int height = static_cast<int>(frame.header.height);
    const uint8_t* pixels = frame.pixels;
    int stride = static_cast<int>(frame.header.stride);
    int outWidth = width;
    int outHeight = height;
    if (m_scale > 1) {
      outWidth = width / m_scale > 0 ? width / m_scale : 1;
      outHeight = height / m_scale > 0 ? height / m_scale : 1;
      uint8_t* small =
          zv::Reserve(&m_small, static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight) * 3);
      Shrink(pixels, width, height, stride, m_scale, small, outWidth, outHeight);
      pixels = small;
      stride = outWidth * 3;
    }
    const int subsampling = m_quality >= kFullChromaQuality ? TJSAMP_444 : TJSAMP_420;
    const unsigned long room = tjBufSize(outWidth, outHeight, subsampling);
    uint8_t* out = zv::Reserve(&m_out, sizeof(CODEDFRAMEHEADER) + room);
    unsigned char* jpeg = out + sizeof(CODEDFRAMEHEADER);
    unsigned long jpegSize = room;
    if (tjCompress2(m_tj, pixels, outWidth, stride, outHeight, TJPF_RGB, &jpeg, &jpegSize,
                    subsampling, m_quality, TJFLAG_NOREALLOC) != 0) {
      m_counters.Increment(m_nFailed);
      return false;
    }
    CODEDFRAMEHEADER header{kCodedFrameMagic,
                            static_cast<uint32_t>(outWidth),
                            static_cast<uint32_t>(outHeight),
                            static_cast<uint32_t>(jpegSize),
                            frame.header.frameNumber,
                            frame.header.captureTimeMs};
    std::memcpy(out, &header, sizeof header);
    m_pOutput = out;
    m_nOutputSize = static_cast<unsigned int>(sizeof header + jpegSize);
    m_counters.Increment(m_nCoded);
    return true;
  }

 private:
  tjhandle m_tj;
  int m_nCoded, m_nBad, m_nFailed;
  int m_quality = 75;
  int m_scale = 1;
  std::vector<uint8_t> m_small;
  std::vector<uint8_t> m_out;
};

}  // namespace

ZEPH_COMPONENT_EXPORT CComponent* GetThisComponent() { return new CJpegCoder; }

// What the library is and takes (zeph inspect; checked at load).
#include "zeph/ComponentDescriptor.h"
namespace {
const ZEPHPARAMDESC kCoderParams[] = {
    {"quality", ZEPH_PARAM_INTEGER, 1, 100, "75", true, "JPEG quality"},
    {"scale", ZEPH_PARAM_INTEGER, 1, 4, "1", true, "divides width and height: 1, 2 or 4"},
};
const char* const kVideoInterfaces[] = {CVideoComponent::kInterfaceId, nullptr};
}  // namespace
ZEPH_DESCRIBE_COMPONENT("coder", "codes a raw frame as a JPEG", kCoderParams, kVideoInterfaces)
