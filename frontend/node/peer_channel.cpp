// The peer channel: frames, the hello exchange and payload sequences over
// the stream of one admitted channel; and the connector that opens that
// stream through the gateway's signalling.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "frontend/image/canonical_json.h"
#include "frontend/node/peering.h"
#include "frontend/node/rtc/peer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/exit_point.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

constexpr std::int64_t kMs = 1000000;
// The frame limit applies to the whole message and the payload limit to the payload's own text,
// which leaves 262144 bytes for the wrapper around it.
constexpr std::size_t kMaxFrame = 786432;
constexpr std::size_t kMaxPayload = 524288;

// Deviations from the protocol share this one error, so the caller does not learn which check
// failed.
[[noreturn]] void scope_error() {
  throw Error("NODE_PROTOCOL_ERROR", "Node peer scope, sequence or message type differs from the original admission");
}

[[noreturn]] void expired() { throw Error("NODE_CHANNEL_EXPIRED", "Original WebRTC channel admission expired"); }

// True only for an object with exactly these members: the size rules out extra ones and the loop
// rules out absent ones. The names passed must be distinct.
bool members(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject() || value.size() != names.size()) return false;
  for (const char* name : names) {
    if (!value.isMember(name)) return false;
  }
  return true;
}

// Used both to send a hello and to build the one expected from the other side, so the two can be
// compared as whole values.
Json::Value hello(const std::string& side, const Json::Value& binding) {
  Json::Value h(Json::objectValue);
  h["type"] = "hello";
  h["side"] = side;
  h["binding"] = binding;
  return h;
}

bool bounded_payload(const Json::Value& payload) { return payload.isObject() && encoded_size(payload) <= kMaxPayload; }

// The compact text of {"type": "payload", "binding_sha256", "sequence",
// "payload"} as encode() writes it (members in name order), put together
// around the payload's own text so that the payload is encoded once.
std::string payload_message(const std::string& binding_digest, std::int64_t sequence, const std::string& payload) {
  std::string out;
  // The fixed pieces come to 61 characters and the longest sequence number to 19, so 80 covers
  // them without a second allocation.
  out.reserve(payload.size() + binding_digest.size() + 80);
  out += "{\"binding_sha256\":\"";
  out += binding_digest;
  out += "\",\"payload\":";
  out += payload;
  out += ",\"sequence\":";
  out += std::to_string(sequence);
  out += ",\"type\":\"payload\"}";
  return out;
}

}  // namespace

// Dials the stream but does not authenticate it: handshake() must succeed before a payload can be
// sent or received.
NodePeerChannel::NodePeerChannel(const NodeChannelAdmission& admission, const NodePeerConnector& connector,
                                 NodeCurrencyCheck currency)
    : admission_(admission), currency_(std::move(currency)) {
  if (!connector || !currency_) {
    throw Error("INVALID_ARGUMENT", "An WebRTC endpoint requires normal authorization and an owned dialer");
  }
  binding_ = node_channel_binding(admission_);
  binding_digest_ = digest(cloud_canonical_json(binding_));
  side_ = admission_.connection["side"].asString();
  // Needs binding_, which it passes to the currency check, and runs before the dialer so that no
  // connection is opened for an admission that has lapsed.
  check();
  stream_ = connector(admission_);
  if (!stream_) throw Error("NETWORK_ERROR", "Node dialer returned no owned connection");
  if (stream_->transport_kind() != "webrtc") {
    // The destructor does not run when a constructor throws, so the stream is let go here.
    stream_.reset();
    throw Error("CAPABILITY_UNAVAILABLE",
                "Node RPC now requires standard WebRTC; the custom relay transport was removed");
  }
}

NodePeerChannel::~NodePeerChannel() { close(); }

// May be called repeatedly, and runs from the destructor, so exceptions of the stream are
// swallowed. The flags are set first, which makes check() refuse even if closing the stream fails.
// The stream object is kept, so peer_host() can still ask it.
void NodePeerChannel::close() {
  bound_ = false;
  closed_ = true;
  if (stream_) {
    try {
      stream_->close();
    } catch (...) {
    }
  }
}

// Ends the channel after a failed exchange. A frame cut short or a sequence number in doubt leaves
// no point from which both sides could continue.
void NodePeerChannel::fail_closed() { close(); }

// The gate in front of the channel's steps: not closed, at least one millisecond left, and still
// current according to the callback. The deadline is tested again afterwards because the callback
// itself may take up to 5000 ms.
void NodePeerChannel::check() {
  if (closed_) throw Error("NODE_CHANNEL_CLOSED", "WebRTC channel is closed");
  std::int64_t left = admission_.deadline - node_monotonic_ns();
  if (left < kMs) expired();
  currency_(binding_, static_cast<int>(std::min<std::int64_t>(left / kMs, 5000)));
  left = admission_.deadline - node_monotonic_ns();
  if (left < kMs) expired();
}

// Sends a frame: the text's length as four bytes, highest first, then the text. A text of 300
// bytes is preceded by 0, 0, 1, 44.
void NodePeerChannel::write_message(const std::string& text) {
  if (text.size() > kMaxFrame) scope_error();
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += text;
  std::size_t done = 0;
  while (done < frame.size()) {
    // The stream may take only part of the frame, so the check is repeated before each further
    // piece and a long frame cannot outlast its admission.
    check();
    const std::int64_t left = admission_.deadline - node_monotonic_ns();
    if (left < kMs) expired();
    const std::size_t rest = frame.size() - done;
    const std::int32_t sent = stream_->send(reinterpret_cast<const std::uint8_t*>(frame.data() + done), rest,
                                            static_cast<std::int32_t>(std::min<std::int64_t>(left / kMs, 5000)));
    // A count of zero would keep the loop running without progress, and one above the rest would
    // move done past the end of the frame.
    if (sent < 1 || static_cast<std::size_t>(sent) > rest) scope_error();
    done += static_cast<std::size_t>(sent);
  }
}

// Fills the buffer completely or throws. Running out of the caller's wait gives
// NODE_CHANNEL_TIMEOUT, while an expired admission is reported by check() as NODE_CHANNEL_EXPIRED.
void NodePeerChannel::read_exactly(std::uint8_t* out, std::size_t count, std::int64_t read_deadline) {
  std::size_t done = 0;
  while (done < count) {
    check();
    const std::int64_t left = read_deadline - node_monotonic_ns();
    if (left < kMs) throw Error("NODE_CHANNEL_TIMEOUT", "Original peer read timed out");
    const std::size_t missing = count - done;
    const std::int32_t got = stream_->receive_whole(out + done, missing, static_cast<std::int32_t>(std::min<std::int64_t>(left / kMs, 30000)));
    if (got < 1 || static_cast<std::size_t>(got) > missing) scope_error();
    done += static_cast<std::size_t>(got);
  }
}

Json::Value NodePeerChannel::read_message(int wait_ms) {
  // One deadline serves header and body together, so a slow header shortens the time for the body.
  // It does not reach beyond the admission.
  const std::int64_t read_deadline = std::min(node_monotonic_ns() + wait_ms * kMs, admission_.deadline);
  std::uint8_t header[4];
  read_exactly(header, 4, read_deadline);
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | header[3];
  // The length comes from the peer and is bounded before the body is allocated. Two bytes is the
  // shortest object, "{}".
  if (n < 2 || n > kMaxFrame) scope_error();
  std::string body(n, '\0');
  read_exactly(reinterpret_cast<std::uint8_t*>(body.data()), n, read_deadline);
  // A negative arrival time means the stream has none to offer; the present time is used instead.
  const std::int64_t arrived = stream_->arrival_ns();
  arrived_ = arrived >= 0 ? arrived : node_monotonic_ns();
  try {
    return decode(body);
  } catch (const Error&) {
    scope_error();
  }
}

// The client speaks first, and the node answers only once the client's hello has matched. Each
// side compares the whole hello with one built from its own binding, so a different channel, or a
// peer on the same side, is refused. A failure closes the channel, so it cannot be tried again on
// this object.
void NodePeerChannel::handshake() {
  if (bound_) throw Error("NODE_CHANNEL_ALREADY_AUTHENTICATED", "Do not renegotiate an established channel");
  check();
  try {
    const bool client = side_ == "client";
    if (client) write_message(encode(hello("client", binding_)));
    const Json::Value reply = read_message(5000);
    if (!members(reply, {"type", "side", "binding"}) || reply != hello(client ? "node" : "client", binding_)) {
      scope_error();
    }
    if (!client) {
      // Time has passed while waiting for the client, so the admission is checked again before the
      // node replies.
      check();
      write_message(encode(hello("node", binding_)));
    }
    check();
    bound_ = true;
  } catch (...) {
    fail_closed();
    throw;
  }
}

// A value that is not an object goes on as no text, which is refused.
void NodePeerChannel::send_payload(const Json::Value& payload) {
  send_encoded_payload(payload.isObject() ? encode(payload) : std::string());
}

// The text is placed into the message as it stands, so the caller must pass a complete encoded
// JSON object; here only its length and first character are looked at. Even a refused text closes
// the channel.
void NodePeerChannel::send_encoded_payload(const std::string& text) {
  if (!bound_) throw Error("NODE_CHANNEL_CLOSED", "Complete WebRTC scope binding before sending a payload");
  try {
    check();
    if (text.size() < 2 || text.front() != '{' || text.size() > kMaxPayload) {
      throw Error("INVALID_ARGUMENT", "Node payload must be a bounded object");
    }
    // Tested before the increment, because overflowing a signed integer is undefined.
    if (sent_ == std::numeric_limits<std::int64_t>::max()) scope_error();
    // The number is taken before the write. If the write fails the channel closes, so no later
    // payload follows the gap.
    ++sent_;
    write_message(payload_message(binding_digest_, sent_, text));
    // The admission may have lapsed during the write. An exception from here does not mean that
    // the peer received nothing.
    check();
  } catch (...) {
    fail_closed();
    throw;
  }
}

// A wait out of range, or a call before the handshake, is refused and leaves the channel as it
// was. Failures after that close it, a plain timeout included.
Json::Value NodePeerChannel::receive_payload(int wait_ms) {
  if (wait_ms < 1 || wait_ms > 30000) {
    throw Error("INVALID_ARGUMENT", "WebRTC reply wait must be 1..30000 milliseconds");
  }
  if (!bound_) throw Error("NODE_CHANNEL_CLOSED", "Complete WebRTC scope binding before receiving a payload");
  try {
    check();
    Json::Value m = read_message(wait_ms);
    if (!members(m, {"type", "binding_sha256", "sequence", "payload"})) scope_error();
    if (received_ == std::numeric_limits<std::int64_t>::max()) scope_error();
    const Json::Value& sequence = m["sequence"];
    // The sequence must be the direct successor: after payload 4 only 5 is accepted, so repeated,
    // skipped and reordered messages are refused. The digest ties the message to this channel's
    // binding.
    if (m["type"] != "payload" || m["binding_sha256"] != binding_digest_ || !sequence.isIntegral() ||
        !sequence.isInt64() || sequence.asInt64() != received_ + 1 || !bounded_payload(m["payload"])) {
      scope_error();
    }
    check();
    // Counted only after the last check has passed.
    ++received_;
    Json::Value payload;
    // Moves the payload out of the message instead of copying up to 524288 bytes of it.
    payload.swap(m["payload"]);
    return payload;
  } catch (...) {
    fail_closed();
    throw;
  }
}

std::string NodePeerChannel::peer_host() const { return stream_ ? stream_->peer_host() : std::string(); }

// A local view from the flags and the clock. Unlike check() it does not ask the currency callback,
// so endpoint_bound can still be true for a channel that check() would refuse.
Json::Value NodePeerChannel::status() const {
  Json::Value s(Json::objectValue);
  s["channel_id"] = admission_.channel["channel_id"];
  s["endpoint_bound"] = bound_ && !closed_ && node_monotonic_ns() < admission_.deadline;
  s["execution_ready"] = false;
  return s;
}

// ---------------------------------------------------------------- connecting

namespace {

[[noreturn]] void no_direct_path() {
  throw Error("NODE_DIRECT_CONNECTION_FAILED",
              "ICE could not establish a direct connection; no relay fallback is enabled");
}

// Accepts whole numbers from 0 up to the 64-bit unsigned range; -1 and 1.5 are refused. Testing
// this first keeps the later asUInt64() calls from throwing.
bool unsigned_number(const Json::Value& value) {
  return value.isIntegral() && value.isUInt64() && (value.type() != Json::intValue || value.asInt64() >= 0);
}

}  // namespace

// The side is the last segment, so client and node use separate paths for the same channel.
std::string node_rtc_signal_path(const NodeChannelAdmission& admission) {
  return "/nodes/" + admission.channel["claim"]["node_id"].asString() + "/rtc/" +
         admission.channel["channel_id"].asString() + "/" + admission.connection["side"].asString();
}

// Runs as the peer's closing callback, where nobody could handle an error: it waits at most a
// second and ignores a failure.
void node_rtc_close_notice(const CloudCall& gateway, const std::string& path) {
  try {
    gateway("DELETE", path, Json::Value(), "rtc-close-" + uuid(), 1000);
  } catch (...) {
  }
}

// Asks the gateway for its capabilities, creates the peer, then alternates between posting its own
// signals and reading those of the other side until the peer is ready. There is no success without
// a ready peer: the loop ends by returning it or by an exception.
std::unique_ptr<NodePeerStream> node_connect_rtc(const NodeChannelAdmission& admission, const CloudCall& gateway) {
  validate_node_channel_admission(admission);
  if (!gateway) throw Error("INVALID_ARGUMENT", "Cloud signaling gateway required");
  // The entire connection attempt, capabilities included, gets 20 seconds or the rest of the
  // admission, whichever is less.
  const std::int64_t budget = std::min(admission.deadline, node_monotonic_ns() + 20000 * kMs);
  const auto timeout = [&] {
    const std::int64_t left = budget - node_monotonic_ns();
    // Less than one full millisecond counts as spent, so the timeout returned lies between 1 and
    // 5000.
    if (left <= kMs - 1) no_direct_path();
    return static_cast<int>(std::min<std::int64_t>(left / kMs, 5000));
  };
  // A request whose timeout was the rest of the budget and that timed out
  // reports the spent budget, not the transport's timeout.
  const auto call = [&](const char* method, const std::string& path, const Json::Value& body, const std::string& id,
                        int t) {
    try {
      return gateway(method, path, body, id, t);
    } catch (const Error& e) {
      if ((e.code == "NETWORK_TIMEOUT" || e.code == "OUTCOME_UNKNOWN") && t < 5000) no_direct_path();
      throw;
    }
  };
  const Json::Value capabilities = call("GET", "/nodes/capabilities", Json::Value(), "rtc-capabilities-" + uuid(), timeout());
  if (!capabilities.isObject() || capabilities["rtc_api_enabled"] != Json::Value(true) ||
      !capabilities["stun_servers"].isArray() || capabilities["stun_servers"].size() > 4) {
    throw Error("CAPABILITY_UNAVAILABLE", "WebRTC signaling is not enabled");
  }
  const Json::Value& servers = capabilities["stun_servers"];
  NodeRtcConfig config;
  for (const Json::Value& server : servers) {
    if (!server.isString()) throw Error("NODE_PROTOCOL_ERROR", "Invalid configured STUN server");
    config.stun_servers.push_back(server.asString());
  }
  const std::string side = admission.connection["side"].asString();
  const std::string channel_id = admission.channel["channel_id"].asString();
  const std::string path = node_rtc_signal_path(admission);
  // The callback holds its own copies of gateway and path, since the peer lives on after this
  // function has returned.
  auto peer = std::make_unique<NodeRtcPeer>(side == "client", config,
                                            [gateway, path] { node_rtc_close_notice(gateway, path); });
  // Two separate positions: sent counts this side's signals posted so far, cursor counts those of
  // the other side already applied.
  std::uint32_t sent = 0, cursor = 0;
  // Reads of the other side's signals keep 100 ms apart; the pause between
  // two reads ends early to post what the peer produced meanwhile (its
  // answer, its candidates) or to return as soon as the channel is open.
  std::int64_t next_read = 0;
  // Checks a read and applies its signals. The gateway's next position must equal the cursor plus
  // the signals delivered: at cursor 3, two signals must come with next 5. Otherwise some would be
  // lost or applied twice.
  const auto take_read = [&](const Json::Value& answer) {
    if (!answer.isObject() || !answer["session"].isObject() || answer["session"]["rtc_id"] != channel_id ||
        !answer["signals"].isArray() || answer["signals"].size() > 128 || !unsigned_number(answer["next"]) ||
        answer["next"].asUInt64() != std::uint64_t{cursor} + answer["signals"].size()) {
      throw Error("NODE_PROTOCOL_ERROR", "WebRTC signaling cursor differs");
    }
    for (const Json::Value& signal : answer["signals"]) peer->apply_signal(signal);
    cursor = static_cast<std::uint32_t>(answer["next"].asUInt64());
  };
  // The admission may already carry the result of a first read. It is applied like any other, and
  // the 100 ms spacing counts from the time it was made.
  if (!admission.first_read.isNull()) {
    take_read(admission.first_read);
    next_read = admission.first_read_at + 100 * kMs;
  }
  for (;;) {
    // Called for its exception alone: it ends the loop when the budget is spent, even if nothing
    // is waiting to be posted.
    timeout();
    const Json::Value pending = peer->take_signals();
    // At most 16 signals go into a request. Forty in the first round are posted as 16, 16 and 8,
    // at offsets 0, 16 and 32.
    for (Json::ArrayIndex first = 0; first < pending.size(); first += 16) {
      const int t = timeout();
      Json::Value body(Json::objectValue);
      body["offset"] = sent;
      body["signals"] = Json::Value(Json::arrayValue);
      for (Json::ArrayIndex i = first; i < pending.size() && i < first + 16; ++i) body["signals"].append(pending[i]);
      // Raised before the request because the acknowledgment must name the new total. A failed
      // post is not repeated, so the count is never rolled back.
      sent += body["signals"].size();
      Json::Value answer;
      try {
        answer = call("POST", path, body, "rtc-signal-" + uuid(), t);
      } catch (const Error& e) {
        // The gateway holds signals of an earlier attempt on this side of
        // the channel (a peer that ended, a process killed and started
        // again): the channel is spent, and a new one starts at offset 0.
        if (e.code == "SIGNAL_OFFSET_DIFFERS") {
          throw Error("NODE_CHANNEL_CONSUMED",
                      "This peer connection was already attempted; query the original VM task after an uncertain "
                      "result");
        }
        throw;
      }
      if (side == "node") {
        exit_point(("rtc-signalled-" + admission.channel["claim"]["action"].asString()).c_str());
      }
      if (!answer.isObject() || !unsigned_number(answer["sent"]) || answer["sent"].asUInt64() != sent ||
          !answer["session"].isObject() || answer["session"]["rtc_id"] != channel_id) {
        throw Error("NODE_PROTOCOL_ERROR", "WebRTC signal acknowledgment differs");
      }
    }
    // Asked only after posting, so the signals taken in this round have reached the gateway before
    // the peer is handed over.
    if (peer->ready()) return peer;
    const std::int64_t pause = next_read - node_monotonic_ns();
    if (pause > 0) {
      const int rest = timeout();
      // Rounded up, so a pause of 100001 ns waits 1 ms rather than spinning with 0. The loop then
      // starts over, which posts new signals before the next read.
      peer->wait_for_progress(static_cast<std::int32_t>(std::min<std::int64_t>((pause + kMs - 1) / kMs, rest)));
      continue;
    }
    const int t = timeout();
    // Taken before the request, so the spacing runs from start to start. A read that lasts 100 ms
    // or longer allows the next one at once.
    const std::int64_t read_at = node_monotonic_ns();
    take_read(call("GET", path + "?cursor=" + std::to_string(cursor), Json::Value(), "rtc-read-" + uuid(), t));
    next_read = read_at + 100 * kMs;
  }
}

std::unique_ptr<NodePeerStream> node_cloud_connect_peer(const NodeChannelAdmission& admission) {
  return node_connect_rtc(admission, cloud_api_request);
}

}  // namespace orvik
