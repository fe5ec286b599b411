// Node peering as the rest of the front end sees it: the node protocol's
// timestamps, channel records and admissions, the channel binding, the
// currency checks against the cloud gateway, the peer channel (framing and
// handshake) and the connector that opens a WebRTC stream for an admission
// by relaying its signals through the gateway.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/rtc/stream.h"

namespace orvik {

// Milliseconds since the epoch of a node protocol UTC timestamp
// ("YYYY-MM-DDTHH:MM:SS", an optional fraction of 1..9 digits, then "Z" or
// an offset "+HH:MM"/"-HH:MM"), the local date from 1970 to 9999.
// NODE_PROTOCOL_ERROR "Node control response or journal is invalid" for
// anything else.
long long node_protocol_time_ms(const Json::Value& value);

// Nanoseconds of the monotonic clock.
std::int64_t node_monotonic_ns();

// What both ends hold for one channel: the account, the channel record, the
// connection record ({"side": "client"|"node"}) and the monotonic deadline
// in nanoseconds.
struct NodeChannelAdmission {
  Json::Value account;
  Json::Value channel;
  Json::Value connection;
  std::int64_t deadline = 0;
  // A read of the other side's signals from cursor 0 the caller already
  // made (its answer as the gateway gave it) and the monotonic time it was
  // made; the connection starts from it rather than reading again.
  Json::Value first_read;
  std::int64_t first_read_at = 0;
};

// Opens an owned, open stream for an admission.
using NodePeerConnector = std::function<std::unique_ptr<NodePeerStream>(const NodeChannelAdmission& admission)>;

// NODE_PROTOCOL_ERROR "Invalid WebRTC node connection metadata" for a shape
// or pattern violation; NODE_CHANNEL_EXPIRED "WebRTC signaling session
// expired" when the record's times do not hold.
void validate_node_channel_record(const Json::Value& record);
// The channel record of a gateway offer, validated.
Json::Value node_rtc_channel_record(const Json::Value& offer, const std::string& node_tls_fingerprint);
void validate_node_channel_admission(const NodeChannelAdmission& admission);
// The eight-member binding both ends derive from their admissions.
Json::Value node_channel_binding(const NodeChannelAdmission& admission);

// One full re-check of account, node entry, grant and session; returns the
// monotonic time point (ns) until which the channel is current. On the
// node's side the grant is what both the directory and this node's own
// registration record (`node_registered_roots`) grant the root: what the
// directory grants beyond the record is refused NODE_PERMISSION_DENIED and
// logged in node-control/refusals.log. It always asks the gateway (a
// request that changes something, a watchdog's own pacing), renews the
// kept answer of its account and claim, and a refusal ends every kept
// answer of the node.
std::int64_t node_channel_current(const NodeChannelAdmission& admission, const CloudCall& gateway, int timeout_ms);
// The same check for what repeats between due times (a frame, a key):
// while a guard (below) of a channel with the same account and claim keeps
// its answer, it reads that answer and asks the gateway nothing (the
// node's registration record, a file of this node, is read each time);
// `asked`, when given, tells whether the gateway was asked.
std::int64_t node_channel_kept(const NodeChannelAdmission& admission, const CloudCall& gateway, int timeout_ms,
                               bool* asked = nullptr);
// How long a guard's answer is kept at most: a change of account, node
// entry or grant that leaves the lease running is seen within this time;
// the lease's or the authority's end, and a refused check of any channel of
// the node, end the kept answers sooner.
constexpr std::int64_t kNodeChannelKeepMs = 30000;
// (binding, timeout in ms): throws when the channel is no longer current.
using NodeCurrencyCheck = std::function<void(const Json::Value& binding, int timeout_ms)>;
// The currency check a peer channel calls throughout its life: a re-check,
// of the directory's grant alone (every request on the node's side is
// checked against its registration by the request's handler), only once
// the kept answer of its account and claim is due.
NodeCurrencyCheck node_channel_guard(const NodeChannelAdmission& admission, const CloudCall& gateway);
// The monotonic time point (ns) before which a guard made by
// node_channel_guard (or a copy of it) answers without a re-check: 0 before
// its first re-check; -1 for a callable that is no such guard.
std::int64_t node_channel_guard_next_check(const NodeCurrencyCheck& guard);
// Tells a guard (or a copy of it) that its channel passed a full re-check
// just now, current until `current_until` (the time point that re-check
// returned): the guard answers without one of its own for the keep
// interval, as after a re-check it made itself. A callable that is no such guard is
// left alone.
void node_channel_guard_renewed(const NodeCurrencyCheck& guard, std::int64_t current_until);

// JSON payloads over the stream of one admitted channel: length-prefixed
// frames, a hello exchange carrying the binding, per-direction sequences.
class NodePeerChannel {
 public:
  NodePeerChannel(const NodeChannelAdmission& admission, const NodePeerConnector& connector,
                  NodeCurrencyCheck currency);
  ~NodePeerChannel();
  NodePeerChannel(const NodePeerChannel&) = delete;
  NodePeerChannel& operator=(const NodePeerChannel&) = delete;

  void handshake();
  void send_payload(const Json::Value& payload);
  // send_payload of a payload object already encoded as encode() writes it
  // (the encoding may then be done on another thread).
  void send_encoded_payload(const std::string& text);
  Json::Value receive_payload(int wait_ms);
  // The monotonic time point (ns, as node_monotonic_ns) at which the payload
  // receive_payload returned last had wholly reached this end: when its
  // stream took in its last bytes, however long the checks around the read
  // took (the time its read ended, for a stream that keeps no such record);
  // 0 before the channel read anything.
  std::int64_t last_arrival_ns() const { return arrived_; }
  // {channel_id, endpoint_bound, execution_ready}
  Json::Value status() const;
  // The address of the computer at the other end ("" when unknown).
  std::string peer_host() const;
  void close();

 private:
  void check();
  void fail_closed();
  // Frames the compact JSON text of one message and sends it.
  void write_message(const std::string& text);
  Json::Value read_message(int wait_ms);
  void read_exactly(std::uint8_t* out, std::size_t count, std::int64_t read_deadline);

  NodeChannelAdmission admission_;
  NodeCurrencyCheck currency_;
  std::string side_;
  std::string binding_digest_;
  Json::Value binding_;
  std::unique_ptr<NodePeerStream> stream_;
  bool bound_ = false;
  bool closed_ = false;
  std::int64_t sent_ = 0;
  std::int64_t received_ = 0;
  std::int64_t arrived_ = 0;
};

// Turns an admission into an open WebRTC stream: the capability query, a
// peer for the admission's side (the client offers), and the signalling
// cycles through the gateway until the data channel is open.
std::unique_ptr<NodePeerStream> node_connect_rtc(const NodeChannelAdmission& admission, const CloudCall& gateway);
// The signalling path of the admission's side, and its close notice (sent
// once, its failure ignored).
std::string node_rtc_signal_path(const NodeChannelAdmission& admission);
void node_rtc_close_notice(const CloudCall& gateway, const std::string& path);
// The default connector: node_connect_rtc over cloud_api_request.
std::unique_ptr<NodePeerStream> node_cloud_connect_peer(const NodeChannelAdmission& admission);

// The client's side of channel admission: asks the gateway for a channel
// for one grant and builds the admission with side "client". One
// connection attempt per object.
class NodeClientChannel {
 public:
  NodeClientChannel(CloudCall gateway, std::string request_id, Json::Value grant);
  static std::unique_ptr<NodeClientChannel> read_only(CloudCall gateway, const Json::Value& grant);
  static std::unique_ptr<NodeClientChannel> interactive(CloudCall gateway, const Json::Value& grant);
  static std::unique_ptr<NodeClientChannel> image_transfer(CloudCall gateway, const Json::Value& grant);

  Json::Value prepare();
  Json::Value begin_connection();
  NodeChannelAdmission take_connection();
  const std::string& request_id() const { return request_id_; }

 private:
  CloudCall gateway_;
  std::string request_id_;
  Json::Value grant_;
  Json::Value account_;
  Json::Value channel_;
  std::int64_t deadline_ = 0;
  bool attempted_ = false;
};

std::unique_ptr<NodeClientChannel> node_cloud_client_channel(const std::string& request_id, const Json::Value& grant);

}  // namespace orvik
