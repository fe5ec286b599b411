// Channel records, admissions and bindings; the peer channel over an
// in-memory stream pair; and two computers (two processes, each signed in
// with a home of its own) connecting through the cloud test server in a
// private network namespace.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <sstream>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/peering.h"
#include "frontend/node/rtc/peer.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using orvik_cloud_test::error_of;

using orvik_node_test::admission;
using orvik_node_test::claim;
using orvik_node_test::grant_for;
using orvik_node_test::kFingerprint;
using orvik_node_test::kMs;
using orvik_node_test::kNode;
using orvik_node_test::kRoot;
using orvik_node_test::kSession;
using orvik_node_test::MemoryStream;
using orvik_node_test::Pipe;
using orvik_node_test::record;

TEST(NodeChannelRecord, TimesClaimsAndSides) {
  // The unchanged fixture must pass first, so that each refusal below comes from the one member
  // its case alters.
  EXPECT_NO_THROW(validate_node_channel_record(record()));
  struct Case {
    const char* member;
    Json::Value value;
    const char* code;
  } cases[] = {
      {"expires_at", "2024-01-01T00:02:00.001Z", nullptr},
      {"expires_at", "2024-01-01T00:02:00.002Z", "WebRTC signaling session expired"},
      {"observed_at", "2024-01-01T00:02:00Z", "WebRTC signaling session expired"},
      {"tenth", 1, nullptr},
      {"state", "open", "Invalid WebRTC node connection metadata"},
      {"channel_id", "rtc_1", "Invalid WebRTC node connection metadata"},
  };
  // Each case changes one member of a fresh record. An expiry one millisecond past 00:02:00 is
  // still accepted and two milliseconds are not, and an observation time equal to the fixture's
  // expiry already counts as expired. An unknown member such as "tenth" is tolerated at this
  // level.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Json::Value r = record();
    r[c.member] = c.value;
    if (c.code) {
      EXPECT_EQ(std::string(error_of([&] { validate_node_channel_record(r); }).what()), c.code);
    } else {
      EXPECT_NO_THROW(validate_node_channel_record(r));
    }
  }
  // The claim is stricter than the record around it: an additional member is refused, the revision
  // must be a positive number rather than text, and "admin" is not an accepted action.
  for (const auto& [member, value] : std::vector<std::pair<const char*, Json::Value>>{
           {"seventh", 1}, {"node_revision", 0}, {"node_revision", "1"}, {"action", "admin"}}) {
    Json::Value r = record();
    r["claim"][member] = value;
    EXPECT_FAILS(validate_node_channel_record(r), "NODE_PROTOCOL_ERROR", "Invalid WebRTC node connection metadata");
  }
  // This is an offer as the server lists it, with the claim under "request" and the channel's own
  // id, node and times at the top level.
  Json::Value offer = object({{"rtc_id", "rtc_" + std::string(32, 'e')}, {"node_id", kNode},
                              {"created_at", "2024-01-01T00:00:00Z"}, {"observed_at", "2024-01-01T00:00:00Z"},
                              {"expires_at", "2024-01-01T00:02:00Z"}});
  offer["request"] = claim();
  // The request names a different node from the offer. The record built from the offer must carry
  // the outer node id, so the value inside the request does not decide which node the claim is
  // for.
  offer["request"]["node_id"] = "node-" + std::string(32, 'f');
  offer["request"]["request_id"] = "rtc-read-1";
  EXPECT_EQ(node_rtc_channel_record(offer, kFingerprint)["claim"]["node_id"], kNode);
  // The side is compared exactly, so a capital letter is enough to refuse it.
  NodeChannelAdmission a = admission("Client");
  EXPECT_FAILS(validate_node_channel_admission(a), "NODE_PROTOCOL_ERROR", "Invalid WebRTC node connection metadata");
  a = admission("node");
  // A deadline equal to the present moment is already spent by the time it is checked, and it has
  // an error code of its own, distinct from malformed metadata.
  a.deadline = node_monotonic_ns();
  EXPECT_FAILS(validate_node_channel_admission(a), "NODE_CHANNEL_EXPIRED", "WebRTC connection budget expired");
  // Too much time is refused as well: 121000 ms from now is beyond what an admission may claim,
  // and this counts as invalid metadata, not as expiry.
  a.deadline = node_monotonic_ns() + 121000 * kMs;
  EXPECT_FAILS(validate_node_channel_admission(a), "NODE_PROTOCOL_ERROR", "Invalid WebRTC node connection metadata");
}

TEST(NodeChannelRecord, BindingIgnoresTheFamilyAndTheSide) {
  // Both ends compute the binding on their own and compare it in the handshake, so whatever
  // legitimately differs between the two computers has to stay out of it.
  const Json::Value a = node_channel_binding(admission("client", "a"));
  EXPECT_EQ(a, node_channel_binding(admission("node", "b")));
  EXPECT_EQ(a.size(), 8u);
  // The claim enters the binding as the digest of its canonical JSON, which makes the result
  // independent of member order.
  EXPECT_EQ(a["claim_sha256"], digest(cloud_canonical_json(claim())));
  // The expiry is carried as milliseconds since the epoch: 2024-01-01T00:02:00Z is 1704067320
  // seconds, hence 1704067320000.
  EXPECT_EQ(a["expires_at_ms"].asInt64(), 1704067320000);
  // The owner does belong to the binding, so two admissions that differ in it can never bind to
  // each other.
  EXPECT_NE(a, node_channel_binding(admission("node", "a", "owner2")));
}

// Builds a wire frame: a four-byte length, most significant byte first, then the text. The
// announced length is a separate argument so that a test can make it disagree with the text;
// 786433, for instance, becomes the bytes 00 0C 00 01.
std::string frame(const std::string& text, std::uint32_t announced) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(announced >> 24);
  out[1] = static_cast<char>(announced >> 16);
  out[2] = static_cast<char>(announced >> 8);
  out[3] = static_cast<char>(announced);
  return out + text;
}
// The well-formed variant, whose header announces the exact byte length of the encoded value.
std::string frame(const Json::Value& value) {
  const std::string text = encode(value);
  return frame(text, static_cast<std::uint32_t>(text.size()));
}

// A currency check that never objects. It lets the framing tests run without a server to ask
// whether the session still holds.
const NodeCurrencyCheck kCurrent = [](const Json::Value&, int) {};

TEST(NodePeerChannelFraming, HandshakePayloadsAndViolations) {
  auto pipe = std::make_shared<Pipe>();
  MemoryStream* node_end = nullptr;
  // The two ends share one pipe and differ only in the index they pass to the stream, 0 for the
  // client and 1 for the node.
  NodePeerChannel client(admission("client", "a"), [&](const NodeChannelAdmission&) {
    return std::make_unique<MemoryStream>(pipe, 0);
  }, kCurrent);
  // Declared outside the block so that the thread object outlives the node channel it works on; it
  // is joined inside the block, before that channel is destroyed.
  std::thread node_thread;
  {
    NodePeerChannel node(admission("node", "b"), [&](const NodeChannelAdmission&) {
      auto s = std::make_unique<MemoryStream>(pipe, 1);
      node_end = s.get();
      return s;
    }, kCurrent);
    // A payload sent too early is refused without harming the channel, as the handshake that
    // follows still succeeds.
    EXPECT_FAILS(node.send_payload(object({})), "NODE_CHANNEL_CLOSED",
                 "Complete WebRTC scope binding before sending a payload");
    // Each handshake waits for the other side's hello, so the two must run at the same time; one
    // after the other on a single thread would block.
    node_thread = std::thread([&] { node.handshake(); });
    client.handshake();
    node_thread.join();
    // A repeated handshake is an error but not a violation: the channel stays bound, as the status
    // check and the payloads after it show.
    EXPECT_FAILS(client.handshake(), "NODE_CHANNEL_ALREADY_AUTHENTICATED", "Do not renegotiate an established channel");
    EXPECT_TRUE(client.status()["endpoint_bound"].asBool());
    client.send_payload(object({{"n", 1}}));
    EXPECT_EQ(node.receive_payload(1000)["n"], 1);
    node.send_payload(object({{"answer", true}}));
    EXPECT_EQ(client.receive_payload(1000)["answer"], true);
    // Wait times outside 1 to 30000 ms are refused before anything is read, and the channel
    // remains usable for the large payload below.
    EXPECT_FAILS(client.receive_payload(0), "INVALID_ARGUMENT", "WebRTC reply wait must be 1..30000 milliseconds");
    EXPECT_FAILS(client.receive_payload(30001), "INVALID_ARGUMENT", "WebRTC reply wait must be 1..30000 milliseconds");
    // The wrapping {"x":""} takes 8 bytes, so this payload encodes to exactly 524288 bytes, the
    // largest size that is accepted.
    Json::Value big = object({{"x", std::string(524288 - 8, 'x')}});
    ASSERT_EQ(encode(big).size(), 524288u);
    client.send_payload(big);
    EXPECT_EQ(node.receive_payload(5000), big);
    // One byte more, or no object: refused, and the channel is closed.
    EXPECT_FAILS(client.send_payload(object({{"x", std::string(524288 - 7, 'x')}})), "INVALID_ARGUMENT",
                 "Node payload must be a bounded object");
    EXPECT_FALSE(client.status()["endpoint_bound"].asBool());
    // The node's own refused payload is reported as a bad argument although the client has already
    // closed. The valid object sent next then meets a closed channel.
    EXPECT_FAILS(node.send_payload(array({1})), "INVALID_ARGUMENT", "Node payload must be a bounded object");
    EXPECT_FAILS(node.send_payload(object({})), "NODE_CHANNEL_CLOSED", "Complete WebRTC scope binding before sending a payload");
  }
}

// A payload frame is the compact text of the whole message, byte for byte.
TEST(NodePeerChannelFraming, PayloadFramesAreTheMessagesCompactText) {
  auto pipe = std::make_shared<Pipe>();
  NodePeerChannel node(admission("node"), [&](const NodeChannelAdmission&) {
    return std::make_unique<MemoryStream>(pipe, 1);
  }, kCurrent);
  MemoryStream client_end(pipe, 0);
  {
    // The client's hello is placed in the queue that the node reads before the handshake starts,
    // so the handshake finds it waiting and needs no second thread.
    std::lock_guard lock(pipe->mutex);
    const std::string hello = frame(object({{"type", "hello"}, {"side", "client"}, {"binding", node_channel_binding(admission("client"))}}));
    pipe->bytes[1].insert(pipe->bytes[1].end(), hello.begin(), hello.end());
  }
  node.handshake();
  // Takes the node's own hello out of the stream, so that the comparisons below begin at the first
  // payload frame.
  std::vector<std::uint8_t> hello(65536);
  client_end.receive(hello.data(), hello.size(), 1000);
  // Covers what a serializer may write in more than one way: fractions, a large exponent, null and
  // an empty object.
  Json::Value nested = object({{"list", array({1, -2.5, 0.1, 1e300, true, Json::Value()})}, {"empty", object({})}});
  // The payloads add an empty object, non-ASCII text, characters that need escaping, and
  // 9007199254740993, which is 2^53 + 1 and would change if it passed through a double.
  const Json::Value payloads[] = {
      object({}), object({{"n", 1}}), object({{"text", "caf\u00e9 \"quoted\" back\\slash\nline\ttab\x01"}}),
      object({{"nested", nested}, {"zero", 0}, {"big", Json::Int64(9007199254740993)}}),
  };
  // Sequence numbers start at 1 after the handshake and grow by one per payload, so the increment
  // comes before the first use.
  std::int64_t sequence = 0;
  for (const Json::Value& payload : payloads) {
    SCOPED_TRACE(encode(payload));
    node.send_payload(payload);
    // The expected message is built independently of the channel. It repeats the digest of the
    // binding in each payload, which ties every frame to the admission and not just the hello.
    const Json::Value message = object({{"type", "payload"}, {"sequence", Json::Int64(++sequence)}, {"payload", payload},
                                        {"binding_sha256", digest(cloud_canonical_json(node_channel_binding(admission("node"))))}});
    const std::string expected = frame(message);
    std::string got;
    // A frame may arrive in several reads, so the pieces are gathered until the expected length is
    // reached.
    while (got.size() < expected.size()) {
      std::uint8_t buffer[16384];
      const std::int32_t n = client_end.receive(buffer, sizeof buffer, 1000);
      got.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
  }
}

// A node-side channel over an in-memory stream whose far end is `end`.
std::unique_ptr<NodePeerChannel> node_over_memory(MemoryStream*& end) {
  auto pipe = std::make_shared<Pipe>();
  // The channel connects while it is being constructed, so the far end is set by the time this
  // returns and callers can inject bytes before the handshake. The channel owns the stream; the
  // pointer handed out is only borrowed and must not be used after the channel is gone.
  return std::make_unique<NodePeerChannel>(admission("node"), [&end, pipe](const NodeChannelAdmission&) {
    auto s = std::make_unique<MemoryStream>(pipe, 1);
    end = s.get();
    return s;
  }, kCurrent);
}

TEST(NodePeerChannelFraming, ViolationsCloseTheChannel) {
  const std::string digest_text = digest(cloud_canonical_json(node_channel_binding(admission("node"))));
  // Builds a payload message that is valid apart from the sequence number the caller chooses.
  const auto payload = [&](Json::Value sequence) {
    return object({{"type", "payload"}, {"binding_sha256", digest_text}, {"sequence", sequence}, {"payload", object({})}});
  };
  // A message must have exactly its four members: this one has a fifth, and the next one lacks the
  // binding digest.
  Json::Value fifth = payload(1);
  fifth["extra"] = 1;
  Json::Value unbound = payload(1);
  unbound.removeMember("binding_sha256");
  // In order: a skipped sequence number, one below the first, a fifth member, a missing digest, an
  // announced length of 786433, lengths 1 and 0, which are too short for even "{}", and a correct
  // length over text that is not JSON.
  const std::string raw[] = {frame(payload(2)),  frame(payload(0)), frame(fifth), frame(unbound),
                             frame("{}", 786433), frame("{", 1),     frame("", 0), frame("{nope", 5)};
  // A violation is final for a channel, so each sample gets a new one with a completed handshake.
  for (const std::string& bytes : raw) {
    MemoryStream* end = nullptr;
    const auto channel = node_over_memory(end);
    NodePeerChannel& node = *channel;
    end->inject(frame(object({{"type", "hello"}, {"side", "client"}, {"binding", node_channel_binding(admission("client"))}})));
    node.handshake();
    end->inject(bytes);
    // All the violations share one code and message, so the error does not tell which rule was
    // broken.
    EXPECT_FAILS(node.receive_payload(1000), "NODE_PROTOCOL_ERROR",
                 "Node peer scope, sequence or message type differs from the original admission");
    EXPECT_FALSE(node.status()["endpoint_bound"].asBool());
    // After a violation the handshake reports a closed channel, not an already authenticated one,
    // so the same object cannot be revived.
    EXPECT_FAILS(node.handshake(), "NODE_CHANNEL_CLOSED", "WebRTC channel is closed");
  }
  // A hello of another owner, or from the node side, ends the handshake.
  for (const Json::Value& hello :
       {object({{"type", "hello"}, {"side", "client"}, {"binding", node_channel_binding(admission("client", "a", "owner2"))}}),
        object({{"type", "hello"}, {"side", "node"}, {"binding", node_channel_binding(admission("client"))}})}) {
    MemoryStream* end = nullptr;
    const auto channel = node_over_memory(end);
    NodePeerChannel& node = *channel;
    // Both hellos are well-formed frames. The first fails on its binding and the second on its
    // side alone, since the side is not part of the binding and has to be checked separately.
    end->inject(frame(hello));
    EXPECT_FAILS(node.handshake(), "NODE_PROTOCOL_ERROR",
                 "Node peer scope, sequence or message type differs from the original admission");
  }
}

// An outside client written over aiortc completes the handshake with our
// node side, then breaks the framing: our side closes the channel.
TEST(NodePeerChannelAiortc, OutsideClientFramingViolations) {
  const std::string reason = orvik_test::private_network(2);
  if (!reason.empty()) GTEST_SKIP() << reason;
  // Four modes break the framing in the ways the in-memory test does, now over a real data
  // channel. "good" is the control case, which shows that the outside client is otherwise
  // acceptable.
  for (const char* mode : {"sequence2", "fifth", "header786433", "header1", "good"}) {
    SCOPED_TRACE(mode);
    const NodeChannelAdmission a = admission("node");
    // The program, the events and the borrowed peer pointer are declared before the channel,
    // because its connect function refers to them.
    std::unique_ptr<orvik_test::Program> outside;
    Json::Value events(Json::arrayValue);
    NodeRtcPeer* rtc = nullptr;
    NodePeerChannel node(a, [&](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> {
      auto peer = std::make_unique<NodeRtcPeer>(false, NodeRtcConfig{}, nullptr);
      // The outside program makes the offer and our side answers. Its binding comes from another
      // session family and must still match, because the binding leaves the family out.
      outside = std::make_unique<orvik_test::Program>(std::vector<std::string>{
          "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "offer", "--mode", mode, "--binding",
          encode(node_channel_binding(admission("client", "other-family")))});
      // Passes descriptions and candidates between the two until a channel opens. Throwing here
      // makes construction of the node channel fail, so the handshake is never tried on a dead
      // peer.
      if (!orvik_test::carry_signals(*peer, *outside, events)) throw Error("TEST", "no channel");
      rtc = peer.get();
      return peer;
    }, kCurrent);
    node.handshake();
    if (std::string(mode) == "good") {
      EXPECT_EQ(node.receive_payload(5000)["n"], 1);
      continue;
    }
    EXPECT_FAILS(node.receive_payload(5000), "NODE_PROTOCOL_ERROR",
                 "Node peer scope, sequence or message type differs from the original admission");
    EXPECT_FALSE(node.status()["endpoint_bound"].asBool());
    // Closing the channel must reach the WebRTC peer underneath, not just mark the upper layer as
    // closed.
    EXPECT_FAILS(rtc->ready(), "NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
    // The outside program has to notice the end too, within ten seconds.
    EXPECT_FALSE(outside->event("close", 10000).isNull());
  }
}

// ---------------------------------------------------------------- two computers

// One computer: a private home signed in to the test server.
struct Computer : orvik_cloud_test::CloudPeer {
  // `address`: the server's address as this computer reaches it (empty:
  // the server's own origin).
  void join(const orvik_cloud_test::CloudPeer& server, const std::string& address = "") {
    // The order matters: the home must exist before settings are written into it, and signing in
    // uses the addresses and the CA file from those settings.
    open_home();
    port = server.port;
    ca_file = server.ca_file;
    origin = address.empty() ? server.origin : "https://" + address + ":" + std::to_string(server.port);
    write_settings(object({{"api_base_url", origin + "/api/v1"}, {"account_base_url", origin + "/client/v1"},
                           {"ca_file", ca_file}}));
    sign_in();
  }
};

// The node side: takes the first pending offer of its session, connects as
// answerer and echoes payloads until {"stop": true}.
int serve_node(const std::string& node_id, const std::string& fingerprint, std::string& failure) {
  // Errors end up as text in `failure` with the return value 1, since the caller sits in another
  // process and can receive only text and an exit code. Exceptions of other types pass through to
  // the caller.
  try {
    const std::string path = "/nodes/" + node_id;
    Json::Value sessions;
    // Polls up to 400 times with 50 ms between tries, about 20 seconds plus the time of the
    // requests, because the client signs in and makes its offer only after this process has
    // started.
    for (int i = 0; i < 400; ++i) {
      sessions = cloud_api_request("GET", path + "/rtc/pending", Json::Value(), "rtc-pending-" + uuid(), 5000)["sessions"];
      if (sessions.size() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (sessions.size() == 0) throw Error("NO_OFFER", "no pending offer");
    // Taken before the authority request, so that the time this request needs is charged to the
    // budget below.
    const std::int64_t start = node_monotonic_ns();
    const Json::Value authority =
        cloud_api_request("GET", path + "/session/authority", Json::Value(), "rtc-node-authority-" + uuid(), 5000);
    const Json::Value channel = node_rtc_channel_record(sessions[0], fingerprint);
    // The time left is the smaller of the authority's and the channel's remaining life. Each is a
    // difference of two server timestamps, so this computer's wall clock plays no part. With
    // 300000 ms and 115000 ms left and 40 ms spent since `start`, the result is 114960 ms.
    const long long left =
        std::min(node_protocol_time_ms(authority["authority_expires_at"]) - node_protocol_time_ms(authority["observed_at"]),
                 node_protocol_time_ms(channel["expires_at"]) - node_protocol_time_ms(channel["observed_at"])) -
        (node_monotonic_ns() - start) / kMs;
    // The admission holds the local identity, the channel record, the side and a deadline. The
    // remaining milliseconds are turned into an absolute monotonic time in nanoseconds, which
    // later clock adjustments cannot shift.
    NodeChannelAdmission a{object({{"app_id", authority["app_id"]}, {"owner_id", authority["owner_id"]},
                                   {"session_family_id", authority["session_family_id"]}}),
                           channel, object({{"side", "node"}}), node_monotonic_ns() + left * kMs};
    NodePeerChannel peer(a, node_cloud_connect_peer, node_channel_guard(a, cloud_api_request));
    peer.handshake();
    for (;;) {
      const Json::Value payload = peer.receive_payload(20000);
      // The stop message is not echoed. Leaving the loop destroys the peer, which closes this side
      // of the channel before the function returns.
      if (payload["stop"] == true) break;
      peer.send_payload(payload);
    }
    return 0;
  } catch (const Error& e) {
    failure = e.code + " " + e.what();
    return 1;
  }
}

// Fixture with three parties: the test server, a node computer in a forked child and the client in
// the test process itself. The tests judge an exchange from outside as well, by the server's
// request log, the child's exit code and, for the payload exchanges, a packet capture.
class NodeChannelTwoComputers : public ::testing::Test {
 protected:
  // The network of the test (private_network's N).
  virtual int network() const { return 3; }
  // Further addresses the server answers on.
  virtual std::vector<std::string> listen() const { return {}; }

  void SetUp() override {
    // The network comes first because the server must listen on addresses that exist only inside
    // it. If it cannot be set up, the reason is reported and the test is skipped.
    const std::string reason = orvik_test::private_network(network());
    if (!reason.empty()) GTEST_SKIP() << reason;
    server_.open_home();
    server_.start_server(listen());
    // Every account is mapped to the owner the node is seeded with, so the two separately
    // signed-in computers count as the same owner.
    server_.control("POST", "/test/nodes/control", object({{"owners", object({{"*", "owner_shared"}})}}));
    const Json::Value node = server_.control(
        "POST", "/test/nodes/seed",
        object({{"owner_id", "owner_shared"}, {"node_id", kNode}, {"tls_fingerprint", kFingerprint},
                {"session_id", kSession}, {"roots", array({object({{"root_id", kRoot}, {"role", "operator"}})})}}));
    ASSERT_EQ(node["node_id"], kNode);
  }
  void TearDown() override {
    // The child is still there if a test failed early or never collected its result. It is killed
    // and reaped here so that it does not outlive the test.
    if (node_pid_ > 0) {
      ::kill(node_pid_, SIGKILL);
      ::waitpid(node_pid_, nullptr, 0);
    }
    // An empty base means that the client never joined, so there is no home to close.
    if (!client_.base.empty()) client_.close_home();
    server_.close_home();
  }

  // The node computer in a process of its own; its result in `result`.
  // With `own_network` it runs in a network of its own joined to the test's
  // by the veth pair, and reaches the server on the test's end.
  void start_node(bool own_network = false) {
    ::pipe(result_pipe_);
    // Created before the fork because both processes need it: the child enters the far network and
    // the parent later hands over the link.
    orvik_test::FarNetwork far(network());
    node_pid_ = ::fork();
    // The child writes its failure text, empty on success, into the pipe and leaves through _exit.
    // It therefore never returns into gtest and does not run the destructors of the fixture it
    // inherited.
    if (node_pid_ == 0) {
      ::close(result_pipe_[0]);
      Computer node;
      std::string failure;
      int rc = 1;
      try {
        if (own_network) far.enter();
        node.join(server_, own_network ? far.near_address() : "");
        rc = serve_node(kNode, kFingerprint, failure);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      ::write(result_pipe_[1], failure.data(), failure.size());
      ::_exit(rc);
    }
    ::close(result_pipe_[1]);
    // Needs the child's process id, so it can only happen in the parent after the fork.
    if (own_network) far.hand_over(node_pid_);
  }
  // Blocks until the node process has ended: the read loop stops when the child's end of the pipe
  // closes, and the wait then collects its status.
  std::string node_result(int& rc) {
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(result_pipe_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(result_pipe_[0]);
    int status = 0;
    ::waitpid(node_pid_, &status, 0);
    // Marks the child as reaped, so that TearDown does not signal a process id that may have been
    // reused.
    node_pid_ = -1;
    // A child ended by a signal has no exit code and yields -1, which no test mistakes for
    // success.
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  // Signs in the client computer and takes a read-only channel's admission.
  NodeChannelAdmission client_admission() {
    client_.join(server_);
    return NodeClientChannel::read_only(cloud_api_request, grant_for())->take_connection();
  }

  // The server's log of the channel: posts with agreeing offsets, cursor
  // reads and one close notice per side.
  void expect_signalling_log(const NodeChannelAdmission& a) {
    const std::string channel_path = "/api/v1/nodes/" + kNode + "/rtc/" + a.channel["channel_id"].asString();
    const Json::Value log = server_.log(channel_path);
    int posts[2] = {0, 0}, reads = 0, closes[2] = {0, 0};
    // Next expected offset per side. If a side posts two signals at offset 0, its following post
    // must say 2; a gap or a repeat shows as a mismatch.
    unsigned offsets[2] = {0, 0};
    for (const Json::Value& entry : log) {
      const std::string path = entry["path"].asString();
      const std::string id = entry["headers"]["X-Request-ID"].asString();
      // The query is cut off first, as the cursor of a read would otherwise hide the path's
      // ending.
      const std::string bare = path.substr(0, path.find('?'));
      // Index 1 is the node, recognised by a path ending in /node; everything else counts for the
      // client as index 0.
      const int side = bare.size() >= 5 && bare.compare(bare.size() - 5, 5, "/node") == 0 ? 1 : 0;
      if (entry["method"] == "POST") {
        EXPECT_EQ(id.rfind("rtc-signal-", 0), 0u) << id;
        EXPECT_EQ(entry["body"]["offset"].asUInt(), offsets[side]);
        offsets[side] += entry["body"]["signals"].size();
        ++posts[side];
      } else if (entry["method"] == "GET") {
        EXPECT_EQ(id.rfind("rtc-read-", 0), 0u) << id;
        EXPECT_NE(path.find("?cursor="), std::string::npos);
        ++reads;
      } else if (entry["method"] == "DELETE") {
        EXPECT_EQ(id.rfind("rtc-close-", 0), 0u) << id;
        ++closes[side];
      }
  }
  EXPECT_GE(posts[0], 1);
  EXPECT_GE(posts[1], 1);
  EXPECT_GE(reads, 2);
  // Exactly one notice per side: none would leave the channel open at the server, and a second
  // would mean that closing is not idempotent.
  EXPECT_EQ(closes[0], 1);
  EXPECT_EQ(closes[1], 1);

  }

  // The capture of the exchange: STUN binding requests only from an
  // address starting with `from` to one starting with `to` (or back),
  // nothing relayed, one DTLS 1.2 handshake, then application data only.
  static void expect_direct_capture(const std::string& capture, const std::string& from, const std::string& to) {
    // Runs a display filter over the capture and returns the chosen fields, one line per matching
    // packet.
    const auto tshark = [&](const std::string& filter, const std::string& fields) {
      return orvik_test::shell_output("tshark -r '" + capture + "' -Y '" +
                                      filter + "' -T fields " + fields + " 2>/dev/null");
    };
    const auto lines = [](const std::string& text) {
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
      }
      return out;
    };
    // STUN binding requests between the host addresses, nothing relayed.
    const auto requests = lines(tshark("stun.type == 0x0001", "-e ip.src -e ip.dst"));
    // Without this check an empty capture would pass the loop below, which would have nothing to
    // test.
    EXPECT_FALSE(requests.empty());
    for (const std::string& pair : requests) {
      // tshark separates fields with a tab, here between source and destination.
      const std::size_t tab = pair.find('\t');
      ASSERT_NE(tab, std::string::npos) << pair;
      const std::string source = pair.substr(0, tab), target = pair.substr(tab + 1);
      EXPECT_TRUE((source.rfind(from, 0) == 0 && target.rfind(to, 0) == 0) ||
                  (source.rfind(to, 0) == 0 && target.rfind(from, 0) == 0))
          << pair;
  }
  // These are the TURN allocate request and the send and data indications, the message types a
  // relayed connection would need.
  EXPECT_TRUE(lines(tshark("stun.type == 0x0003 || stun.type == 0x0016 || stun.type == 0x0017", "-e frame.number")).empty());
  // One DTLS 1.2 handshake, then application data only (a close_notify
  // alert may end it).
  EXPECT_EQ(lines(tshark("dtls.handshake.type == 1", "-e frame.number")).size(), 1u);
  // DTLS versions are written as complements, so 0xfefd is 1.2. The list must have one entry,
  // which also rules out a second ServerHello.
  EXPECT_EQ(lines(tshark("dtls.handshake.type == 2", "-e dtls.handshake.version")), std::vector<std::string>{"0xfefd"});
  // Frames with handshake records come out in capture order, so the last entry marks where the
  // handshake ends.
  const auto handshake = lines(tshark("dtls.record.content_type == 22", "-e frame.number"));
  ASSERT_FALSE(handshake.empty());
  const auto after = lines(tshark("dtls && frame.number > " + handshake.back(), "-e dtls.record.content_type"));
  // A lower bound, so that the loop below has real traffic to examine; twenty payloads are echoed,
  // which alone calls for more records than this.
  EXPECT_GT(after.size(), 20u);
  for (const std::string& types : after) {
    // One packet can hold several records, listed as "23,23", so each type is checked by itself:
    // 23 is application data and 21 an alert.
    std::istringstream in(types);
    for (std::string type; std::getline(in, type, ',');) EXPECT_TRUE(type == "23" || type == "21") << types;
  }
  }

  // The node computer (in a network of its own with `own_network`) and
  // the client exchange payloads over an admitted channel while dumpcap
  // records the UDP on `interface`; then the log and the capture (STUN
  // between addresses starting with `from` and `to`) are checked.
  void exchange_payloads(const char* interface, bool own_network, const std::string& from, const std::string& to) {
    const std::string capture = (server_.base / "exchange.pcapng").string();
    orvik_test::Program dumpcap({"/usr/bin/dumpcap", "-q", "-i", interface, "-f", "udp", "-w", capture});
    // Waits up to ten seconds for the capture file to appear before any computer starts, since a
    // late capture would miss the STUN checks and the handshake.
    for (int i = 0; i < 500 && !std::filesystem::exists(capture); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    start_node(own_network);
    const NodeChannelAdmission a = client_admission();
    {
      // The peer lives in a block of its own, so it is closed, and its notice sent, before the log
      // is read.
      NodePeerChannel peer(a, node_cloud_connect_peer, node_channel_guard(a, cloud_api_request));
      peer.handshake();
      for (int i = 0; i < 20; ++i) {
        // Sizes grow from 0 to 28500 characters in steps of 1500, so most payloads are too large
        // for a single network packet and have to be split and rejoined.
        const Json::Value payload = object({{"n", i}, {"data", std::string(static_cast<std::size_t>(i) * 1500, 'p')}});
        peer.send_payload(payload);
        EXPECT_EQ(peer.receive_payload(10000), payload);
      }
      peer.send_payload(object({{"stop", true}}));
    }
    int rc = -1;
    // Waiting for the node to exit also ensures that its close notice has been sent before the log
    // is counted.
    const std::string failure = node_result(rc);
    EXPECT_EQ(rc, 0) << failure;
    expect_signalling_log(a);
    // The capture is stopped before it is read, so that the file is complete.
    dumpcap.stop();
    expect_direct_capture(capture, from, to);
  }

  orvik_cloud_test::CloudPeer server_;
  Computer client_;
  pid_t node_pid_ = -1;
  int result_pipe_[2] = {-1, -1};
};

TEST_F(NodeChannelTwoComputers, AdmittedChannelThroughTheGateway) {
  // Both computers share one network here, so their traffic runs over the loopback interface even
  // though it uses the host addresses.
  exchange_payloads("lo", false, "10.231.3.", "10.231.3.");
}

// Each computer in a network of its own, the server on the client's end of
// the veth pair: the STUN checks run between the two ends' addresses.
class NodeChannelTwoNetworks : public NodeChannelTwoComputers {
 protected:
  int network() const override { return 6; }
  std::vector<std::string> listen() const override { return {"10.231.6.1"}; }
};

TEST_F(NodeChannelTwoNetworks, AdmittedChannelAcrossTheVethPair) {
  // The capture runs on the test's end of the pair, which every packet between the two networks
  // must cross.
  exchange_payloads("rtc-a", true, "10.231.6.1", "10.231.6.2");
}

// Refusals decided by the gateway's answers while the node side stays
// silent: each case sets the server, connects as client and reads the
// close notices of the log.
TEST_F(NodeChannelTwoComputers, GatewayRefusals) {
  // One sign-in serves all the cases; only the server's behaviour and the admission change between
  // them.
  client_.join(server_);
  struct Case {
    const char* name;
    Json::Value control;
    const char* code;
    const char* message;
    // Zero where the configuration is refused before signalling begins, one where the client had
    // started signalling and must tell the server that it gives up.
    int close_notices;
  } cases[] = {
      {"enabled as text", object({{"capabilities", object({{"rtc_api_enabled", "true"}, {"stun_servers", array({})}})}}),
       "CAPABILITY_UNAVAILABLE", "WebRTC signaling is not enabled", 0},
      {"five STUN URLs",
       object({{"capabilities", object({{"rtc_api_enabled", true},
                                        {"stun_servers", array({"stun:10.231.3.1", "stun:10.231.3.1", "stun:10.231.3.1",
                                                                "stun:10.231.3.1", "stun:10.231.3.1"})}})}}),
       "CAPABILITY_UNAVAILABLE", "WebRTC signaling is not enabled", 0},
      {"a number", object({{"capabilities", object({{"rtc_api_enabled", true}, {"stun_servers", array({5})}})}}),
       "NODE_PROTOCOL_ERROR", "Invalid configured STUN server", 0},
      {"a TURN URL",
       object({{"capabilities", object({{"rtc_api_enabled", true}, {"stun_servers", array({"turn:10.231.3.1"})}})}}),
       "INVALID_ARGUMENT", "Use a configured STUN URL without credentials", 0},
      {"another sent", object({{"capabilities", Json::Value()}, {"rewrite", object({{"sent_delta", 1}})}}),
       "NODE_PROTOCOL_ERROR", "WebRTC signal acknowledgment differs", 1},
      {"3 s budget, silent node", object({{"rewrite", object({{"sent_delta", 0}})}, {"ttl_ms", 3000}}),
       "NODE_DIRECT_CONNECTION_FAILED", "ICE could not establish a direct connection; no relay fallback is enabled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run in order against one server. That is why "another sent" sets the capabilities
    // back to null and the last case returns the delta to 0, so that only the short budget can
    // make it fail.
    server_.control("POST", "/test/nodes/control", c.control);
    auto channel = NodeClientChannel::read_only(cloud_api_request, grant_for());
    const NodeChannelAdmission a = channel->take_connection();
    // The short admission is the budget (the scripted gateway's tests show
    // that no request outlives it).
    if (std::string(c.name) == "3 s budget, silent node") {
      // The clock is read after the admission was taken, so a deadline at most 3000 ms from now
      // shows that the server's shortened lifetime was adopted.
      EXPECT_LE(a.deadline, node_monotonic_ns() + 3000 * kMs);
    }
    // The connect function is called directly, without a channel or a guard around it, so the
    // error is exactly the one signalling or ICE produced.
    EXPECT_FAILS(node_cloud_connect_peer(a), c.code, c.message);
    // Each case has a channel id of its own, so earlier cases cannot add to this count.
    const Json::Value log = server_.log("/api/v1/nodes/" + kNode + "/rtc/" + a.channel["channel_id"].asString());
    int notices = 0;
    for (const Json::Value& entry : log) notices += entry["method"] == "DELETE";
    EXPECT_EQ(notices, c.close_notices);
  }
}

// Every relayed description has one digit of its a=fingerprint changed: no channel opens and both sides give notice.
TEST_F(NodeChannelTwoComputers, ChangedFingerprintOpensNoChannel) {
  server_.control("POST", "/test/nodes/control", object({{"rewrite", object({{"fingerprint_digit", true}})}}));
  start_node();
  const NodeChannelAdmission a = client_admission();
  // A changed digit leaves the description well-formed, so signalling works and the failure comes
  // only when the peer's certificate does not match the fingerprint.
  const Error e = error_of([&] { node_cloud_connect_peer(a); });
  EXPECT_EQ(e.code, "NODE_CONNECTION_FAILED") << e.what();
  int rc = -1;
  const std::string failure = node_result(rc);
  EXPECT_NE(rc, 0);
  // The path ends in /client, so the notices counted are those of the client's side.
  const Json::Value log = server_.log("/api/v1/nodes/" + kNode + "/rtc/" + a.channel["channel_id"].asString() + "/client");
  int notices = 0;
  for (const Json::Value& entry : log) notices += entry["method"] == "DELETE";
  EXPECT_EQ(notices, 1);
}

// A lease revoked while the channel is bound: the first payload once the
// guard's re-check is due fails and the channel closes.
TEST_F(NodeChannelTwoComputers, RevokedLeaseEndsTheChannel) {
  // The node's result is not collected in this test; TearDown ends and reaps the process.
  start_node();
  const NodeChannelAdmission a = client_admission();
  // The guard is kept in a variable because the test later asks it when its next check is due.
  const NodeCurrencyCheck guard = node_channel_guard(a, cloud_api_request);
  NodePeerChannel peer(a, node_cloud_connect_peer, guard);
  peer.handshake();
  peer.send_payload(object({{"n", 1}}));
  // One full round trip shows that the channel worked before the lease was revoked.
  EXPECT_EQ(peer.receive_payload(10000)["n"], 1);
  server_.control("POST", "/test/nodes/update", object({{"node_id", kNode}, {"lease_state", "revoked"}}));
  // Until the guard's own next-check time nothing is asked again.
  const std::int64_t due = node_channel_guard_next_check(guard);
  // Zero or less would mean that no check is scheduled, and the wait below would then prove
  // nothing.
  ASSERT_GT(due, 0);
  while (node_monotonic_ns() < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - node_monotonic_ns()));
  EXPECT_FAILS(peer.send_payload(object({{"n", 2}})), "NODE_SESSION_FENCED",
               "Current online session differs from the original channel");
  EXPECT_FALSE(peer.status()["endpoint_bound"].asBool());
  // The lease error is reported once. After it the channel is simply closed, and further payloads
  // get the ordinary closed error.
  EXPECT_FAILS(peer.send_payload(object({{"n", 3}})), "NODE_CHANNEL_CLOSED",
               "Complete WebRTC scope binding before sending a payload");
}

}  // namespace
}  // namespace orvik
