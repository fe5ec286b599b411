// Random and mutated input from outside into the node peer layer: session
// descriptions and candidates, channel opens, signals applied to a peer and
// frames read by a peer channel. Every call must return or throw
// orvik::Error, and (in a sanitizer build) touch no memory it does not own
// nor grow past its bounds.
// Usage: node_rtc_fuzz SECONDS [SEED]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>

#include "frontend/node/peering.h"
#include "frontend/node/rtc/dcep.h"
#include "frontend/node/rtc/peer.h"
#include "frontend/node/rtc/sdp.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace {

// Shared by all the helpers below, so adding or removing one draw changes all the input that
// follows for a given seed.
std::mt19937_64 rng;
// Gives 0 to n - 1. n must not be 0, since the remainder would be undefined.
std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// Order and form matter: signal() takes entry 19 as a valid candidate, and main skips two
// characters of whichever entry it draws, so each needs at least that many.
const char* kLines[] = {
    "v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9 DTLS/SCTP 5000", "m=audio 9 RTP/AVP 0",
    "c=IN IP4 0.0.0.0", "a=mid:0", "a=ice-ufrag:abcd", "a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=setup:actpass",
    "a=setup:active", "a=sctp-port:5000", "a=sctpmap:5000 webrtc-datachannel 65535", "a=max-message-size:16384",
    "a=fingerprint:sha-256 11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11:11",
    "a=fingerprint:sha-1 11:11", "a=candidate:1 1 udp 2130706431 10.0.0.1 4000 typ host",
    "a=candidate:2 1 udp 5 10.0.0.1 9 typ relay raddr 0.0.0.0 rport 0", "a=candidate:x", "a=end-of-candidates",
    "a=candidate:1 1 tcp 1 ::1 9 typ host tcptype active", "a=candidate:1 1 udp 1 host.local 9 typ host"};

std::string mutate(std::string text) {
  const std::size_t edits = pick(4);
  // Checked before each edit because an erase can empty the text, and pick(0) must not be reached.
  for (std::size_t i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = pick(text.size());
    switch (pick(4)) {
      case 0: text[at] = static_cast<char>(rng()); break;
      // Asks for 0 to 7 bytes; erase stops at the end of the text, so a position near the end is
      // fine.
      case 1: text.erase(at, pick(8)); break;
      // Two times in three a single byte, otherwise a run of up to 4999 equal bytes, long enough
      // to pass the 4096-byte line limit of parse_description.
      case 2: text.insert(at, std::string(pick(3) ? 1 : pick(5000), static_cast<char>(rng()))); break;
      default: text.insert(at, kLines[pick(std::size(kLines))]); break;
    }
  }
  return text;
}

std::string description() {
  std::string sdp;
  // One time in three the count may reach 699, past the 512 lines the parser accepts; otherwise it
  // stays below 30.
  const std::size_t lines = pick(3) ? pick(30) : pick(700);
  for (std::size_t i = 0; i < lines; ++i) sdp += std::string(kLines[pick(std::size(kLines))]) + (pick(2) ? "\r\n" : "\n");
  return mutate(sdp);
}

Json::Value signal() {
  Json::Value s(Json::objectValue);
  if (pick(2)) {
    s["type"] = "description";
    s["description_type"] = pick(2) ? "offer" : "answer";
    s["sdp"] = description();
  } else {
    s["type"] = "candidate";
    // Skipping two characters drops the "a=", which parse_candidate refuses, so that an unedited
    // text is a well-formed candidate.
    s["candidate"] = mutate(std::string(kLines[19] + 2));
    s["mid"] = "0";
  }
  if (!pick(10)) s["extra"] = 1;
  // Replaces the string with a number from 0 to 2, so that the peer also meets a field of the
  // wrong JSON type.
  if (!pick(10)) s["type"] = static_cast<int>(pick(3));
  return s;
}

// A stream handing out fuzzed bytes.
class Bytes : public orvik::NodePeerStream {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  std::string transport_kind() const override { return "webrtc"; }
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t) override {
    // Running out of data is reported as a closed channel, so a reader that wants more ends in an
    // orvik::Error instead of waiting for bytes that never come.
    if (at_ >= data_.size()) throw orvik::Error("NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
    // Hands out a random piece of 1 to 20000 bytes, cut to what was asked and what is left, so
    // frames arrive split at arbitrary points.
    const std::size_t n = std::min<std::size_t>({length, data_.size() - at_, 1 + pick(20000)});
    std::copy(data_.begin() + static_cast<long>(at_), data_.begin() + static_cast<long>(at_ + n), buffer);
    at_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t send(const std::uint8_t*, std::uint64_t length, std::int32_t) override {
    // Discards the bytes but claims at most 16384 of them, so a longer write has to be continued
    // by its caller.
    return static_cast<std::int32_t>(std::min<std::uint64_t>(length, 16384));
  }
  void close() override {}

 private:
  std::string data_;
  std::size_t at_ = 0;
};

orvik::NodeChannelAdmission admission(const std::string& side) {
  const std::string t = "2024-01-01T00:00:00Z";
  Json::Value claim = orvik::object({{"node_id", "node-" + std::string(32, 'a')}, {"root_id", "root-" + std::string(32, 'b')},
                                     {"session_id", "ns_" + std::string(32, 'c')}, {"node_revision", 1}, {"epoch", 1},
                                     {"action", "show"}});
  Json::Value record = orvik::object({{"transport", "webrtc"}, {"channel_id", "rtc_" + std::string(32, 'e')},
                                      {"request_id", "r"}, {"claim", claim}, {"node_tls_fingerprint", std::string(64, 'd')},
                                      {"state", "ready"}, {"created_at", t}, {"observed_at", t},
                                      {"expires_at", "2024-01-01T00:02:00Z"}});
  // The last value lies 100000 x 1000000 = 10^11 ns, or 100 seconds, after the current monotonic
  // reading. The LL suffix makes the product 64-bit; as int it would overflow.
  return {orvik::object({{"app_id", "a"}, {"owner_id", "o"}, {"session_family_id", side}}), record,
          orvik::object({{"side", side}}), orvik::node_monotonic_ns() + 100000LL * 1000000};
}

std::string frames() {
  // Built for the client side, while main opens its channel with the node side: these bytes play
  // the other end.
  const Json::Value binding = orvik::node_channel_binding(admission("client"));
  std::string out;
  const auto frame = [&](const std::string& text, std::uint32_t n) {
    // Writes the length as four bytes, highest first: 300 becomes 00 00 01 2C. n is passed apart
    // from the text so that the two can disagree.
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += text;
  };
  const std::string hello = orvik::encode(orvik::object({{"type", "hello"}, {"side", "client"}, {"binding", binding}}));
  // One time in four the hello is left out, and the stream starts with a payload frame or is
  // empty.
  if (pick(4)) frame(hello, static_cast<std::uint32_t>(hello.size()));
  for (std::size_t i = 0, n = pick(5); i < n; ++i) {
    std::string text = mutate("{\"type\":\"payload\",\"binding_sha256\":\"x\",\"sequence\":1,\"payload\":{}}");
    // One time in five the announced length is a random 32-bit number, so a frame may claim far
    // more, or less, than follows it.
    const std::uint32_t length = pick(5) ? static_cast<std::uint32_t>(text.size()) : static_cast<std::uint32_t>(rng());
    frame(text, length);
  }
  // Edits here can also hit the length bytes and the hello, which the edits to single payloads
  // above cannot reach.
  return pick(5) ? out : mutate(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: node_rtc_fuzz SECONDS [SEED]\n");
    return 2;
  }
  // Text that does not start with a number gives 0, and the loop below then does not run.
  const auto seconds = std::chrono::seconds(std::atoi(argv[1]));
  rng.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()());
  const auto end = std::chrono::steady_clock::now() + seconds;
  std::uint64_t rounds = 0, errors = 0;
  // Lives across rounds, so signals are applied to a peer that has already taken earlier ones and
  // not just to a fresh one.
  auto peer = std::make_unique<orvik::NodeRtcPeer>(false, orvik::NodeRtcConfig{}, nullptr);
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    try {
      switch (pick(5)) {
        case 0:
          orvik::rtc::parse_description(description());
          break;
        case 1:
          orvik::rtc::parse_candidate(mutate(kLines[pick(std::size(kLines))] + 2));
          break;
        case 2: {
          orvik::rtc::DcepOpen open;
          open.label = "orvik-control-v1";
          open.protocol = "orvik-data/1";
          // Starts from a correctly encoded open, so that a few edits can get past the first
          // checks of the parser.
          const std::string bytes = mutate(orvik::rtc::encode_open(open));
          orvik::rtc::parse_open(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
          break;
        }
        case 3:
          // Replaced only when this case is drawn in a round divisible by 50, which leaves time
          // for state to build up in between.
          if (rounds % 50 == 0) peer = std::make_unique<orvik::NodeRtcPeer>(pick(2), orvik::NodeRtcConfig{}, nullptr);
          peer->apply_signal(signal());
          // Aborts instead of throwing, because an orvik::Error would be counted as an ordinary
          // refusal and the broken bound would go unnoticed.
          if (peer->take_signals().size() > 128) std::abort();
          break;
        default: {
          const std::string data = frames();
          // The stream factory captures data by reference, so data must be declared before the
          // channel in order to outlive it.
          orvik::NodePeerChannel channel(admission("node"), [&](const orvik::NodeChannelAdmission&) {
            return std::make_unique<Bytes>(data);
          }, [](const Json::Value&, int) {});
          channel.handshake();
          // Usually cut short by a throw, from a refused frame or from the stream running dry.
          for (int i = 0; i < 5; ++i) channel.receive_payload(1000);
          break;
        }
      }
    } catch (const orvik::Error&) {
      // Counts at most one refusal a round. Other exception types, such as a std::out_of_range
      // from a number conversion, are not caught and end the run as a failure.
      ++errors;
    }
  }
  std::printf("node_rtc_fuzz: %llu rounds, %llu refused\n", static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(errors));
  return 0;
}
