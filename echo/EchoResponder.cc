// CEchoResponder: see EchoResponder.h for the thread contract.
#include "EchoResponder.h"

#include <cstring>
#include <random>
#include <vector>

#include "zeph/port/clock.h"

namespace {

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of the peer and the payload under a key of the service: the
// fingerprint the memory keeps and the place it takes. A secret key, drawn
// at each start, means nobody who sends to the service can choose two
// payloads that meet in one place or share a fingerprint.
class CKeyedHash {
 public:
  void SetKey(uint64_t k0, uint64_t k1) {
    m_k0 = k0;
    m_k1 = k1;
  }

  uint64_t Of(const UdpPeer& peer, const uint8_t* data, size_t n) const {
    uint64_t v0 = m_k0 ^ 0x736f6d6570736575ull, v1 = m_k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = m_k0 ^ 0x6c7967656e657261ull, v3 = m_k1 ^ 0x7465646279746573ull;
    auto round = [&] {
      v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
      v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
      v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
      v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
    };
    auto absorb = [&](uint64_t m) {
      v3 ^= m;
      round();
      round();
      v0 ^= m;
    };
    absorb((uint64_t{peer.address} << 16) | peer.port);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t m;
      std::memcpy(&m, data + i, 8);
      absorb(m);
    }
    uint64_t last = uint64_t{(n + 8) & 0xff} << 56;
    if (i < n) {
      uint64_t rest = 0;
      std::memcpy(&rest, data + i, n - i);
      last |= rest;
    }
    absorb(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  uint64_t m_k0 = 0, m_k1 = 0;
};

}  // namespace

// What the worker has sent to whom within the last second, and how much it
// may still send to each destination. Fixed storage, made with the service;
// worker thread only. The time comes from the coarse clock (a
// few ms), which is all a one-second memory and a bucket of a second need.
class CEchoGuard {
 public:
  static constexpr uint64_t kRememberMs = 1000;

  explicit CEchoGuard(int nPeerRate)
      : m_nRate(nPeerRate), m_sent(kSets * kWays), m_buckets(kBucketSets * kBucketWays) {
    std::random_device random;
    auto draw = [&random] { return (uint64_t{random()} << 32) ^ random(); };
    m_hash.SetKey(draw(), draw());
    m_peerHash.SetKey(draw(), draw());
  }

  enum Verdict { kAnswer, kOwnEcho, kOverBound };

  // One look per datagram: is it what was sent to that peer within the last
  // second (drop it), is the peer's bound spent (drop it), or else it is
  // remembered as sent now (the caller answers it).
  Verdict Judge(const UdpPeer& peer, const uint8_t* data, size_t n, uint64_t nowMs) {
    uint64_t fp = m_hash.Of(peer, data, n);
    if (fp == 0) fp = 1;  // 0 marks a free place
    Sent* set = &m_sent[(fp >> kSetShift) * kWays];
    Sent* place = nullptr;
    for (int w = 0; w < kWays; ++w) {
      Sent& e = set[w];
      const bool young = e.fp != 0 && nowMs - e.atMs <= kRememberMs;
      if (young && e.fp == fp) return kOwnEcho;
      if (!young && place == nullptr) place = &e;
    }
    if (!TakeToken(peer, nowMs)) return kOverBound;
    // Every place holds a younger send: answered unremembered (the bound
    // still holds); no young send is ever displaced.
    if (place != nullptr) *place = Sent{fp, nowMs};
    return kAnswer;
  }

 private:
  static constexpr int kWays = 8;
  static constexpr size_t kSets = 8192;
  static constexpr int kSetShift = 51;  // 64 - log2(kSets)
  static constexpr int kBucketWays = 4;
  static constexpr size_t kBucketSets = CEchoResponder::kPeerSlots / kBucketWays;
  static constexpr int kBucketShift = 54;  // 64 - log2(kBucketSets)

  struct Sent {
    uint64_t fp;
    uint64_t atMs;
  };
  // Tokens in thousandths: the bucket gains m_nRate of them a ms, holds
  // m_nRate * 1000 (one second's worth) and a datagram costs 1000.
  struct Bucket {
    bool used;
    UdpPeer peer;
    uint64_t atMs;
    int64_t milli;
  };

  int64_t Refilled(const Bucket& b, uint64_t nowMs) const {
    const int64_t full = int64_t{m_nRate} * 1000;
    const uint64_t elapsed = nowMs > b.atMs ? nowMs - b.atMs : 0;
    if (elapsed >= 1000) return full;
    const int64_t milli = b.milli + static_cast<int64_t>(elapsed) * m_nRate;
    return milli < full ? milli : full;
  }

  bool TakeToken(const UdpPeer& peer, uint64_t nowMs) {
    if (m_nRate <= 0) return true;
    const uint64_t h = m_peerHash.Of(peer, nullptr, 0);
    Bucket* set = &m_buckets[(h >> kBucketShift) * kBucketWays];
    Bucket* place = nullptr;
    const int64_t full = int64_t{m_nRate} * 1000;
    for (int w = 0; w < kBucketWays; ++w) {
      Bucket& b = set[w];
      if (b.used && b.peer == peer) {
        b.milli = Refilled(b, nowMs);
        b.atMs = nowMs;
        if (b.milli < 1000) return false;
        b.milli -= 1000;
        return true;
      }
      // A full bucket is a destination that has been quiet long enough that
      // forgetting it gives it nothing it would not have.
      if (place == nullptr && (!b.used || Refilled(b, nowMs) >= full)) place = &b;
    }
    if (place == nullptr) return false;
    *place = Bucket{true, peer, nowMs, full - 1000};
    return true;
  }

  const int m_nRate;
  CKeyedHash m_hash, m_peerHash;
  std::vector<Sent> m_sent;
  std::vector<Bucket> m_buckets;
};

CEchoResponder::CEchoResponder(int nPort, int nPeerRate)
    : m_nPort(nPort), m_guard(std::make_unique<CEchoGuard>(nPeerRate)) {}

CEchoResponder::~CEchoResponder() {
  Stop();
  // A worker the stop protocol gave up on still uses this object.
  m_endpoint.Await();
}

bool CEchoResponder::Start() {
  if (m_bStarted) return true;
  m_endpoint.StartNetwork();
  // Each datagram tells the address it was sent to, and the worker answers
  // from that address: on a host with several addresses, a peer that probes
  // any of them hears from the one it probed.
  UdpOptions options;
  options.port = m_nPort;
  options.localAddress = true;
  m_endpoint.CreateSocket(options);
  // One byte more than the largest datagram echoed, so that a longer one is
  // seen as longer and dropped. Without a socket the worker ends at once.
  if (!m_endpoint.StartReceiving(this, 32, kMaxDatagram + 1)) m_endpoint.CloseNetwork();
  m_bStarted = true;
  return true;
}

bool CEchoResponder::Stop() {
  if (!m_bStarted) return true;
  // The worker woken from its wait reads "stopping" and leaves without
  // sending; closing the socket is what wakes it.
  m_endpoint.RequestStop();
  m_endpoint.CloseNetwork();
  m_endpoint.StopReceiving();
  m_bStarted = false;
  return true;
}

bool CEchoResponder::OnDatagrams(UdpDatagram* batch, int count) {
  UdpSend replies[32];
  int n = 0;
  const uint64_t nowMs = GetMonotonicCoarseMs();
  for (int i = 0; i < count; ++i) {
    const UdpDatagram& d = batch[i];
    if (d.fullSize == 0 || d.fullSize > static_cast<size_t>(kMaxDatagram)) continue;
    // Never answer another echo service (same port) or a system service
    // (below 1024): a datagram forged with such a source would otherwise set
    // two of them echoing to each other without end. Probes come from
    // ordinary ports (5601 by default).
    if (d.from.port == m_nPort || d.from.port < 1024) continue;
    // The port rule misses an echo service on another port; what it sends
    // back is what it was just sent, and that is never answered.
    const CEchoGuard::Verdict verdict = m_guard->Judge(d.from, d.data, d.size, nowMs);
    if (verdict == CEchoGuard::kOverBound) {
      m_overBound.store(m_overBound.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    }
    if (verdict != CEchoGuard::kAnswer) continue;
    replies[n++] = UdpSend{d.data, d.size, d.from, d.local};
  }
  if (n == 0) return true;
  // Counted before the send, so whoever has the echo also sees it counted.
  // This thread is the only writer: a plain store, no locked instruction.
  m_echoCount.store(m_echoCount.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                    std::memory_order_relaxed);
  // The results are not examined: a datagram the system refused is lost.
  m_endpoint.SendBatch(replies, n);
  return true;
}
