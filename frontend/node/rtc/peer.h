// The WebRTC peer: one peer connection carrying exactly one data channel
// ("orvik-control-v1", protocol "orvik-data/1", ordered, fully reliable,
// announced in band), binary messages of 1 to 16384 bytes. ICE comes from
// libnice (UDP only, direct candidates only), DTLS 1.2 from OpenSSL with a
// fresh ECDSA P-256 certificate per peer checked against the remote
// a=fingerprint, SCTP from usrsctp over the DTLS association, channels by
// the data channel establishment protocol. One thread of the process runs
// the ICE, DTLS and SCTP work of every peer; it reaches a peer's shared
// state only through weak references.
//
// The connecting code takes the peer's outgoing signals with take_signals,
// carries them to the other side and feeds the other side's signals back
// with apply_signal until ready() is true. A signal is
// {"type":"description","description_type":"offer"|"answer","sdp":...} or
// {"type":"candidate","candidate":"candidate:...","mid":...}.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/node/rtc/stream.h"

namespace orvik {

struct NodeRtcConfig {
  // At most four "stun:" URLs without credentials.
  std::vector<std::string> stun_servers;
};

class NodeRtcPeer : public NodePeerStream {
 public:
  // The offerer creates the channel and its offer at once; the answerer
  // waits for the other side's offer. `on_close` runs once, at the first
  // close() or at destruction; a failed construction never calls it.
  NodeRtcPeer(bool offerer, const NodeRtcConfig& config, std::function<void()> on_close);
  ~NodeRtcPeer() override;
  NodeRtcPeer(const NodeRtcPeer&) = delete;
  NodeRtcPeer& operator=(const NodeRtcPeer&) = delete;

  std::string transport_kind() const override;
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override;
  std::int32_t receive_whole(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override;
  // When the data channel message of the bytes last received came in.
  std::int64_t arrival_ns() const override;
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) override;
  void close() override;
  // The host address of the selected pair's remote candidate.
  std::string peer_host() const override;

  // The pending local signals in the order produced; empties the queue.
  Json::Value take_signals();
  // Validates one signal of the other side and applies it.
  void apply_signal(const Json::Value& signal);
  // True once the data channel is open.
  bool ready() const;
  // Waits at most timeout_ms until a local signal is pending, the data
  // channel is open, or the peer failed or closed; never fails.
  void wait_for_progress(std::int32_t timeout_ms) const;
  // {transport, open, direct, local_candidate_type, remote_candidate_type,
  // custom_relay, extra_tls}; never waits, never fails.
  Json::Value status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True: this build carries WebRTC support.
bool node_webrtc_compiled();

// What the peers of this process batched so far (tests and benchmarks
// read it): sends that carried several datagrams in one system call, reads
// of the data phase that took several DTLS records at once, reads whose
// bytes were not whole DTLS records (dropped in part or whole), and whole
// reads (receive_whole) that ended at their deadline with fewer bytes
// than they waited for.
struct NodeRtcBatchCounts {
  std::uint64_t batched_sends = 0;
  std::uint64_t coalesced_reads = 0;
  std::uint64_t cut_reads = 0;
  std::uint64_t late_reads = 0;
};
NodeRtcBatchCounts node_rtc_batch_counts();

// The ticks of the loop that runs every peer's SCTP and DTLS timers (tests
// read it): all so far, and those after which it waits its longest, every
// peer standing still (never with ORVIK_RTC_IDLE_TICK=0).
struct NodeRtcTickCounts {
  std::uint64_t ticks = 0;
  std::uint64_t still_ticks = 0;
};
NodeRtcTickCounts node_rtc_tick_counts();

}  // namespace orvik
