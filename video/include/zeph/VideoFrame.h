// The data the video components pass each other, and the statistics they
// keep. Header-only; a host that loaded a video component reads its output
// and counters with this header alone.
//
//   libgrab.so       outputs a raw frame:   VIDEOFRAMEHEADER + RGB rows
//   libjpegcoder.so  raw frame in,          CODEDFRAMEHEADER + JPEG out
//   liblink.so       any bytes in (sent to the peer), the peer's bytes out
//   libdisplay.so    coded frame (or a bare JPEG) in, raw frame out
//
// All fields are little-endian and the headers have no padding, so a coded
// frame means the same on both ends of a link.
#pragma once

#include <cstdint>
#include <cstring>

#include "zeph/Component.h"

constexpr uint32_t kVideoFrameMagic = 0x4652565A;  // "ZVRF"
constexpr uint32_t kCodedFrameMagic = 0x504A565A;  // "ZVJP"

// A raw frame: height rows of stride bytes follow, each width RGB pixels
// (3 bytes per pixel) and padding.
struct VIDEOFRAMEHEADER {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint64_t frameNumber;    // the capture's count, from 1
  uint64_t captureTimeMs;  // UTC milliseconds since 1970 when it was captured
};
static_assert(sizeof(VIDEOFRAMEHEADER) == 32, "no padding");

// A coded frame: jpegSize bytes of JPEG follow, a picture of width x height.
struct CODEDFRAMEHEADER {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t jpegSize;
  uint64_t frameNumber;    // of the raw frame it was coded from
  uint64_t captureTimeMs;  // likewise
};
static_assert(sizeof(CODEDFRAMEHEADER) == 32, "no padding");

// The base of the four video components. A host asks a component for it
// with AsVideoComponent (through GetInterface, slot 5 of CComponent, so it
// holds across separately built libraries); the statistics are read on the
// host's thread, between runs or, for liblink.so, at any time.
class CVideoComponent : public CComponent {
 public:
  // The interface id the video components answer in GetInterface. The
  // number changes whenever this class's virtual operations change.
  static constexpr const char* kInterfaceId = "zeph.CVideoComponent.1";

  void* GetInterface(const char* id) override {
    if (id != nullptr && std::strcmp(id, kInterfaceId) == 0) return static_cast<CVideoComponent*>(this);
    return CComponent::GetInterface(id);
  }
  // The statistic called name into *value. False for a name this component
  // does not keep (*value unchanged). The names are listed in the README.
  virtual bool GetCounter(const char* name, uint64_t* value) = 0;
};

// The component as a video component, or null when it is none.
inline CVideoComponent* AsVideoComponent(CComponent* pComponent) {
  if (pComponent == nullptr) return nullptr;
  return static_cast<CVideoComponent*>(pComponent->GetInterface(CVideoComponent::kInterfaceId));
}
