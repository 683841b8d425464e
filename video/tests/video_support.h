// Helpers of the video tests: components loaded through the engine's
// loader, frames made and compared, windows pumped. Everything runs on the
// test's thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "free_port.h"
#include "zeph/ComponentLoader.h"
#include "zeph/VideoFrame.h"
#include "zeph/port/module.h"
#include "zeph/port/picture.h"
#include "zeph/port/socket.h"
#include "zeph/port/window.h"

namespace zephtest {

// One component from build/lib, freed with its library.
class Loaded {
 public:
  // Either ends with a non-null m_component or throws, so the other methods use the pointer
  // without a check.
  explicit Loaded(const char* library) {
    CComponent* c = CreateComponent(library);
    if (c == nullptr) throw std::runtime_error(std::string("cannot load ") + library);
    m_component = AsVideoComponent(c);
    if (m_component == nullptr) {
      // The handle is read from the component, so it is taken before the delete. The library goes
      // last because the destructor's code lives in it.
      HMODULE module = c->GetHModule();
      delete c;
      FreeLibrary(module);
      throw std::runtime_error(std::string(library) + " is no video component");
    }
  }
  ~Loaded() {
    // Same order as in the constructor's failure path: handle, component, library.
    HMODULE module = m_component->GetHModule();
    delete m_component;
    FreeLibrary(module);
  }
  // A copy would delete the component and free its library a second time.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  CVideoComponent* operator->() const { return m_component; }
  CVideoComponent* get() const { return m_component; }

  // One run on the given input; the output as a copy.
  std::vector<uint8_t> Run(const void* input, size_t size) {
    m_component->SetInput(const_cast<void*>(input), static_cast<unsigned int>(size));
    m_component->Start();
    void* out = nullptr;
    unsigned int outSize = 0;
    m_component->GetOutput(&out, &outSize);
    const auto* bytes = static_cast<const uint8_t*>(out);
    // A size of 0 gives an empty vector without touching the pointer. Otherwise the bytes are
    // copied, so the result stays valid whatever a later run does to the component's own buffer.
    return outSize == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + outSize);
  }
  std::vector<uint8_t> Run(const std::vector<uint8_t>& input) { return Run(input.data(), input.size()); }
  std::vector<uint8_t> Run() { return Run(nullptr, 0); }

  uint64_t Counter(const char* name) {
    uint64_t value = 0;
    // A refused name fails the test but does not stop it; the caller still gets a value back.
    EXPECT_TRUE(m_component->GetCounter(name, &value)) << name;
    return value;
  }
  bool Conf(const char* name, const char* value) {
    return m_component->SetConfParam(CWord(name), CWord(value));
  }
  bool App(const char* name, void* value) { return m_component->SetAppParam(CWord(name), value); }

 private:
  CVideoComponent* m_component = nullptr;
};

// Copies the header out, since a byte vector promises no alignment for the struct. A frame shorter
// than the header gives all zeros, which Psnr then sees as width 0.
inline VIDEOFRAMEHEADER RawHeader(const std::vector<uint8_t>& frame) {
  VIDEOFRAMEHEADER h{};
  if (frame.size() >= sizeof h) std::memcpy(&h, frame.data(), sizeof h);
  return h;
}

inline CODEDFRAMEHEADER CodedHeader(const std::vector<uint8_t>& frame) {
  CODEDFRAMEHEADER h{};
  if (frame.size() >= sizeof h) std::memcpy(&h, frame.data(), sizeof h);
  return h;
}

// A raw frame of the given size filled by f(x, y, channel).
template <typename F>
std::vector<uint8_t> MakeRawFrame(int width, int height, uint64_t number, F f) {
  // Rows are packed without padding: a 4x2 frame has a stride of 12 and 24 pixel bytes after the
  // header.
  const uint32_t stride = static_cast<uint32_t>(width) * 3;
  std::vector<uint8_t> frame(sizeof(VIDEOFRAMEHEADER) + stride * static_cast<size_t>(height));
  VIDEOFRAMEHEADER h{kVideoFrameMagic, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                     stride, number, 1234567};
  std::memcpy(frame.data(), &h, sizeof h);
  // An integer result of f keeps only its low 8 bits, so 300 is stored as 44.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        frame[sizeof h + y * stride + x * 3 + c] = static_cast<uint8_t>(f(x, y, c));
  return frame;
}

// PSNR in dB of two raw frames of one size (infinite when equal; 0 when the
// sizes differ).
inline double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const VIDEOFRAMEHEADER ha = RawHeader(a), hb = RawHeader(b);
  // The width test also catches frames too short for a header and keeps the mean below from
  // dividing by zero.
  if (ha.width != hb.width || ha.height != hb.height || ha.width == 0) return 0.0;
  double sum = 0.0;
  for (uint32_t y = 0; y < ha.height; ++y) {
    for (uint32_t x = 0; x < ha.width * 3; ++x) {
      // Each frame is indexed with its own stride, so two frames of one size may differ in row
      // padding.
      const double d = static_cast<double>(a[sizeof ha + y * ha.stride + x]) -
                       static_cast<double>(b[sizeof hb + y * hb.stride + x]);
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(ha.width) * ha.height * 3);
  // If every sample is off by 1, mse is 1 and the result is about 48.1 dB. Equal frames are split
  // off because they would divide by zero.
  return mse == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A bare JPEG of a raw frame, from libturbojpeg.
inline std::vector<uint8_t> BareJpeg(const std::vector<uint8_t>& raw, int quality) {
  const VIDEOFRAMEHEADER h = RawHeader(raw);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With a null buffer and no flags, libturbojpeg allocates the output itself, so it must go back
  // through tjFree, after the copy into the vector.
  tjCompress2(tj, raw.data() + sizeof h, static_cast<int>(h.width), static_cast<int>(h.stride),
              static_cast<int>(h.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

inline LRESULT NoProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// How many "PictureHasBeenPresented" messages this thread's queue held for
// hWnd; drains the queue.
inline int DrainPictureMessages(HWND hWnd) {
  // Registering the same name again yields the same id, so this matches messages posted by any
  // code that registered that name.
  const UINT message = RegisterWindowMessageA(kPictureMessageName);
  MSG msg;
  int n = 0;
  // The null window filter takes messages for every window of the thread. Those that do not match
  // are removed too, uncounted and never dispatched.
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == message && msg.hwnd == hWnd) ++n;
  }
  return n;
}

}  // namespace zephtest
