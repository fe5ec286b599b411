// The WebRTC peer against Debian's aiortc as the outside stack, each test in
// a private network namespace; and the bounded parsers of what comes from
// outside (descriptions, candidates, channel opens).
#include "frontend/node/rtc/peer.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "frontend/node/rtc/dcep.h"
#include "frontend/node/rtc/sdp.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kFingerprint(32, '\x11');

std::string sdp_with(const std::string& extra, const std::string& media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel") {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + media +
         "\r\na=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\n" + extra;
}

std::string fingerprint_line() { return "a=fingerprint:sha-256 " + rtc::fingerprint_text(kFingerprint) + "\r\n"; }

TEST(RtcDescription, ReadsBothFormsAndRefusesWhatItCannotTrust) {
  const rtc::Description current = rtc::parse_description(sdp_with(fingerprint_line() + "a=sctp-port:5000\r\n"
                                                                   "a=max-message-size:16384\r\na=x-unknown:1\r\n"
                                                                   "a=candidate:1 1 udp 2130706431 10.0.0.1 4000 typ host\r\n"));
  EXPECT_FALSE(current.legacy);
  EXPECT_EQ(current.fingerprint, kFingerprint);
  EXPECT_EQ(current.max_message_size, 16384u);
  EXPECT_EQ(current.candidates.size(), 1u);
  const rtc::Description legacy =
      rtc::parse_description(sdp_with(fingerprint_line() + "a=sctpmap:5000 webrtc-datachannel 65535\r\n",
                                      "m=application 9 DTLS/SCTP 5000"));
  EXPECT_TRUE(legacy.legacy);
  EXPECT_EQ(legacy.sctp_port, 5000);
  const std::string long_line = "a=x-long:" + std::string(4096, 'a') + "\r\n";
  std::string many_lines;
  for (int i = 0; i < 512; ++i) many_lines += "a=x:1\r\n";
  const std::string refused[] = {
      sdp_with(""),                                                     // no fingerprint
      sdp_with(fingerprint_line() + fingerprint_line()),                // two
      sdp_with("a=fingerprint:sha-1 " + rtc::fingerprint_text(std::string(20, 'a')) + "\r\n"),  // another hash
      sdp_with(fingerprint_line() + long_line),                         // a line past 4096 bytes
      sdp_with(fingerprint_line() + many_lines),                        // past 512 lines
      sdp_with(fingerprint_line(), "m=audio 9 UDP/TLS/RTP/SAVPF 0"),    // no data section
      "garbage",
  };
  for (const std::string& sdp : refused) {
    EXPECT_FAILS(rtc::parse_description(sdp), "INVALID_ARGUMENT",
                 "WebRTC rejected the signaling description or candidate");
  }
}

TEST(RtcDescription, CandidatesAreParsedWithBounds) {
  const rtc::Candidate host = rtc::parse_candidate("candidate:1 1 UDP 2130706431 10.231.1.1 4000 typ host");
  EXPECT_EQ(host.type, "host");
  EXPECT_EQ(host.transport, "udp");
  EXPECT_EQ(host.port, 4000);
  EXPECT_EQ(rtc::parse_candidate("candidate:2 1 udp 5 1.2.3.4 9 typ relay raddr 0.0.0.0 rport 0").type, "relay");
  for (const char* text : {"a=candidate:1 1 udp 1 1.2.3.4 9 typ host", "candidate:1 1 udp 1 1.2.3.4 99999 typ host",
                           "candidate:1 1 udp 99999999999 1.2.3.4 9 typ host", "candidate:1 1 udp 1 1.2.3.4 9",
                           "candidate:1 1 udp 1 1.2.3.4 9 type host"}) {
    SCOPED_TRACE(text);
    EXPECT_FAILS(rtc::parse_candidate(text), "INVALID_ARGUMENT",
                 "WebRTC rejected the signaling description or candidate");
  }
}

TEST(RtcDcep, OpenRoundTripsAndLengthsMayNotRunPast) {
  rtc::DcepOpen open;
  open.label = "orvik-control-v1";
  open.protocol = "orvik-data/1";
  const std::string bytes = rtc::encode_open(open);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto parsed = rtc::parse_open(raw, bytes.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->label, open.label);
  EXPECT_EQ(parsed->protocol, open.protocol);
  EXPECT_FALSE(rtc::parse_open(raw, bytes.size() - 1));
  EXPECT_FALSE(rtc::parse_open(raw, 11));
  std::string ack = rtc::encode_ack();
  EXPECT_FALSE(rtc::parse_open(reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size()));
}

TEST(RtcPeer, ConstructionChecksTheStunServers) {
  NodeRtcConfig five;
  five.stun_servers.assign(5, "stun:10.0.0.1:3478");
  EXPECT_FAILS(NodeRtcPeer(true, five, nullptr), "INVALID_ARGUMENT", "Use at most four configured STUN servers");
  for (const char* url : {"turn:10.0.0.1:3478", "stun:user@10.0.0.1", "stun"}) {
    NodeRtcConfig config;
    config.stun_servers = {url};
    int notices = 0;
    EXPECT_FAILS(NodeRtcPeer(true, config, [&] { ++notices; }), "INVALID_ARGUMENT",
                 "Use a configured STUN URL without credentials");
    EXPECT_EQ(notices, 0);
  }
}

TEST(RtcPeer, SignalsAreCheckedBeforeTheLibrarySeesThem) {
  int notices = 0;
  {
    NodeRtcPeer answerer(false, NodeRtcConfig{}, [&] { ++notices; });
    EXPECT_EQ(answerer.take_signals().size(), 0u);
    const Json::Value status = answerer.status();
    EXPECT_FALSE(status["direct"].asBool());
    EXPECT_EQ(status["local_candidate_type"], "none");
    Json::Value s(Json::objectValue);
    s["type"] = "candidate";
    s["candidate"] = "candidate:1 1 udp 1 10.0.0.1 9 typ host";
    s["mid"] = "0";
    EXPECT_FAILS(answerer.apply_signal(s), "INVALID_ARGUMENT", "Use bounded ICE candidates after the original SDP");
    s["extra"] = 1;
    EXPECT_FAILS(answerer.apply_signal(s), "INVALID_ARGUMENT", "WebRTC signaling fields differ");
    Json::Value d(Json::objectValue);
    d["type"] = "description";
    d["description_type"] = "answer";
    d["sdp"] = sdp_with(fingerprint_line());
    EXPECT_FAILS(answerer.apply_signal(d), "INVALID_ARGUMENT", "Use the original peer description");
    d["description_type"] = "offer";
    d["sdp"] = sdp_with(fingerprint_line() + "a=candidate:1 1 udp 5 10.0.0.1 9 typ relay raddr 0.0.0.0 rport 0\r\n");
    EXPECT_FAILS(answerer.apply_signal(d), "INVALID_ARGUMENT", "This release accepts direct ICE candidates only");
    std::string many;
    for (int i = 0; i < 65; ++i) many += "a=candidate:" + std::to_string(i) + " 1 udp 5 10.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";
    d["sdp"] = sdp_with(fingerprint_line() + many);
    EXPECT_FAILS(answerer.apply_signal(d), "INVALID_ARGUMENT", "Too many embedded ICE candidates");
    d["sdp"] = std::string(65537, 'x');
    EXPECT_FAILS(answerer.apply_signal(d), "INVALID_ARGUMENT", "WebRTC signaling exceeds its finite bound");
    Json::Value other(Json::objectValue);
    other["type"] = "bye";
    EXPECT_FAILS(answerer.apply_signal(other), "INVALID_ARGUMENT", "Unknown WebRTC signal type");
    std::uint8_t byte = 0;
    EXPECT_FAILS(answerer.receive(&byte, 1, 0), "INVALID_ARGUMENT", "Use a bounded WebRTC read");
    EXPECT_FAILS(answerer.send(&byte, 1, 30001), "INVALID_ARGUMENT", "Use a bounded nonempty WebRTC write");
    EXPECT_FAILS(answerer.receive(&byte, 1, 1), "NODE_CHANNEL_TIMEOUT", "WebRTC read timed out");
    answerer.close();
    answerer.close();
    EXPECT_FAILS(answerer.ready(), "NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
  }
  EXPECT_EQ(notices, 1);
}

TEST(RtcPeer, CandidateBoundsAfterTheOriginalDescription) {
  NodeRtcPeer answerer(false, NodeRtcConfig{}, nullptr);
  std::string hosts;
  for (int i = 0; i < 64; ++i) {
    hosts += "a=candidate:" + std::to_string(i) + " 1 udp 5 10.0.0.1 " + std::to_string(1000 + i) + " typ host\r\n";
  }
  Json::Value d(Json::objectValue);
  d["type"] = "description";
  d["description_type"] = "offer";
  d["sdp"] = sdp_with(fingerprint_line() + "a=sctp-port:5000\r\n" + hosts);
  answerer.apply_signal(d);
  EXPECT_FAILS(answerer.apply_signal(d), "INVALID_ARGUMENT", "Use the original peer description");
  const auto candidate = [](std::size_t size, const std::string& mid) {
    Json::Value s(Json::objectValue);
    s["type"] = "candidate";
    std::string text = "candidate:9 1 udp 5 10.0.0.2 2000 typ host x ";
    text += std::string(size - text.size(), 'y');
    s["candidate"] = text;
    s["mid"] = mid;
    return s;
  };
  EXPECT_FAILS(answerer.apply_signal(candidate(2049, "0")), "INVALID_ARGUMENT",
               "Use bounded ICE candidates after the original SDP");
  EXPECT_FAILS(answerer.apply_signal(candidate(100, std::string(65, 'm'))), "INVALID_ARGUMENT",
               "Use bounded ICE candidates after the original SDP");
  answerer.apply_signal(candidate(2048, std::string(64, 'm')));
  for (int i = 1; i < 64; ++i) answerer.apply_signal(candidate(100, "0"));
  EXPECT_FAILS(answerer.apply_signal(candidate(100, "0")), "INVALID_ARGUMENT",
               "Use bounded ICE candidates after the original SDP");
}

// Our peer and aiortc in one private namespace, signals carried by lines.
class RtcPeerAiortc : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = orvik_test::private_network();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  void start(bool offerer, const std::string& mode) {
    peer_ = std::make_unique<NodeRtcPeer>(offerer, NodeRtcConfig{}, [this] { ++notices_; });
    outside_ = std::make_unique<orvik_test::Program>(std::vector<std::string>{
        "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", offerer ? "answer" : "offer", "--mode", mode});
  }

  void connect() {
    if (!orvik_test::carry_signals(*peer_, *outside_, events_)) FAIL() << "the data channel did not open";
  }

  Json::Value event(const std::string& name) {
    for (const Json::Value& e : events_) {
      if (e["event"] == name) return e;
    }
    return outside_->event(name, 10000);
  }

  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  // Sends the messages and reads their echoes, each of which came in after
  // the sends and after the echo before it, and before its read ended.
  void exchange(const std::vector<std::size_t>& sizes) {
    std::int64_t previous = now_ns();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::vector<std::uint8_t> message(sizes[i], static_cast<std::uint8_t>(i));
      ASSERT_EQ(peer_->send(message.data(), message.size(), 5000), static_cast<std::int32_t>(sizes[i]));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::vector<std::uint8_t> echo(16384);
      const std::int32_t n = peer_->receive(echo.data(), echo.size(), 10000);
      ASSERT_EQ(n, static_cast<std::int32_t>(sizes[i])) << "message " << i;
      EXPECT_EQ(echo[0], static_cast<std::uint8_t>(i));
      EXPECT_EQ(echo[static_cast<std::size_t>(n) - 1], static_cast<std::uint8_t>(i));
      const std::int64_t arrived = peer_->arrival_ns();
      EXPECT_GE(arrived, previous) << "message " << i;
      EXPECT_LE(arrived, now_ns()) << "message " << i;
      previous = arrived;
    }
  }

  // Waits until the peer fails; returns its error.
  Error failure() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      try {
        peer_->ready();
      } catch (const Error& e) {
        return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Error("NONE", "the peer did not fail");
  }

  int notices_ = 0;
  std::unique_ptr<NodeRtcPeer> peer_;
  std::unique_ptr<orvik_test::Program> outside_;
  Json::Value events_{Json::arrayValue};
};

TEST_F(RtcPeerAiortc, AnswersOurOfferAndCarriesBinaryMessagesInOrder) {
  start(true, "echo");
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(event("remote-max-message-size")["value"], 16384);
  const Json::Value channel = event("channel");
  EXPECT_EQ(channel["label"], "orvik-control-v1");
  EXPECT_EQ(channel["protocol"], "orvik-data/1");
  EXPECT_EQ(channel["ordered"], true);
  EXPECT_EQ(peer_->arrival_ns(), -1);
  ASSERT_NO_FATAL_FAILURE(exchange({1, 2, 100, 1200, 4096, 16383, 16384, 7}));
  // A longer write goes out as messages of at most 16384 bytes: all of it
  // at once where the queue has room (wide writes), as aiortc's echoes of
  // each message show.
  std::vector<std::uint8_t> big(40000, 9);
  EXPECT_EQ(peer_->send(big.data(), big.size(), 5000), 40000);
  for (const std::int32_t size : {16384, 16384, 7232}) {
    std::vector<std::uint8_t> echo(16384);
    EXPECT_EQ(peer_->receive(echo.data(), echo.size(), 10000), size);
  }
  const Json::Value status = peer_->status();
  EXPECT_TRUE(status["open"].asBool());
  EXPECT_TRUE(status["direct"].asBool());
  EXPECT_EQ(status["local_candidate_type"], "host");
  EXPECT_EQ(status["remote_candidate_type"], "host");
  peer_->close();
  EXPECT_EQ(notices_, 1);
  EXPECT_FALSE(event("close").isNull());
}

TEST_F(RtcPeerAiortc, OffersToOurAnswerer) {
  start(false, "echo");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(exchange({16384, 1, 3000, 16384}));
  peer_.reset();
  EXPECT_EQ(notices_, 1);
}

// The byte at `offset` of bulk message `index`: every message differs from
// its neighbours, so one lost, repeated, reordered or cut datagram shows.
std::uint8_t bulk_byte(std::size_t index, std::size_t offset) {
  return static_cast<std::uint8_t>(index * 131 + offset * 7 + (offset >> 8));
}

std::vector<std::uint8_t> bulk_message(std::size_t index) {
  std::vector<std::uint8_t> message(16384);
  for (std::size_t j = 0; j < message.size(); ++j) message[j] = bulk_byte(index, j);
  return message;
}

// Sends `count` bulk messages on one thread while `to` reads them on
// another; each must arrive whole and in order.
void bulk(NodeRtcPeer& from, NodeRtcPeer& to, std::size_t count) {
  std::thread writer([&] {
    for (std::size_t i = 0; i < count; ++i) {
      const std::vector<std::uint8_t> message = bulk_message(i);
      from.send(message.data(), message.size(), 10000);
    }
  });
  std::vector<std::uint8_t> got(16384);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t n = to.receive(got.data(), got.size(), 10000);
    if (n != 16384 || got != bulk_message(i)) ++wrong;
  }
  writer.join();
  EXPECT_EQ(wrong, 0u);
}

// A peer made with the process's datagram batching on or off.
std::unique_ptr<NodeRtcPeer> make_peer(bool offerer, bool batched, std::function<void()> on_close = nullptr) {
  ::setenv("ORVIK_RTC_BATCH", batched ? "1" : "0", 1);
  auto peer = std::make_unique<NodeRtcPeer>(offerer, NodeRtcConfig{}, std::move(on_close));
  ::unsetenv("ORVIK_RTC_BATCH");
  return peer;
}

TEST_F(RtcPeerAiortc, BulkEchoesArriveWholeWithBatchingOnAndOff) {
  struct Case {
    bool offerer;
    bool batched;
  } cases[] = {{true, true}, {false, true}, {true, false}};
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.offerer ? "offerer" : "answerer") + (each.batched ? ", batched" : ", unbatched"));
    const NodeRtcBatchCounts before = node_rtc_batch_counts();
    peer_ = make_peer(each.offerer, each.batched, [this] { ++notices_; });
    outside_ = std::make_unique<orvik_test::Program>(std::vector<std::string>{
        "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", each.offerer ? "answer" : "offer", "--mode", "echo"});
    ASSERT_NO_FATAL_FAILURE(connect());
    bulk(*peer_, *peer_, 96);
    // aiortc reads one datagram at a time: what reached it came segmented
    // by the kernel, whole.
    EXPECT_EQ(node_rtc_batch_counts().batched_sends > before.batched_sends, each.batched);
    peer_.reset();
    outside_.reset();
    events_ = Json::Value(Json::arrayValue);
  }
}

// Joins two peers of this process by handing their signals across.
void join(NodeRtcPeer& offerer, NodeRtcPeer& answerer) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!(offerer.ready() && answerer.ready()) && Clock::now() < deadline) {
    for (const Json::Value& s : offerer.take_signals()) answerer.apply_signal(s);
    for (const Json::Value& s : answerer.take_signals()) offerer.apply_signal(s);
    offerer.wait_for_progress(5);
    answerer.wait_for_progress(5);
  }
  ASSERT_TRUE(offerer.ready() && answerer.ready());
}

// Joins two peers of this process, then carries bulk both ways at once.
void bulk_both_ways(NodeRtcPeer& offerer, NodeRtcPeer& answerer) {
  ASSERT_NO_FATAL_FAILURE(join(offerer, answerer));
  std::thread back([&] { bulk(answerer, offerer, 256); });
  bulk(offerer, answerer, 256);
  back.join();
}

// Two peers of this process over the namespace's addresses, each side's
// batching as the case sets it: bulk messages both ways at once arrive
// whole and in order, every datagram read is whole DTLS records, and with
// both sides batched the receiving side took coalesced datagrams apart.
TEST_F(RtcPeerAiortc, OwnPeersCarryBulkBothWaysWhateverEachSideBatches) {
  struct Case {
    bool offerer_batched;
    bool answerer_batched;
  } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.offerer_batched ? "offerer batched" : "offerer unbatched") +
                 (each.answerer_batched ? ", answerer batched" : ", answerer unbatched"));
    const NodeRtcBatchCounts before = node_rtc_batch_counts();
    std::unique_ptr<NodeRtcPeer> offerer = make_peer(true, each.offerer_batched);
    std::unique_ptr<NodeRtcPeer> answerer = make_peer(false, each.answerer_batched);
    ASSERT_NO_FATAL_FAILURE(bulk_both_ways(*offerer, *answerer));
    const NodeRtcBatchCounts after = node_rtc_batch_counts();
    EXPECT_GT(after.batched_sends, before.batched_sends);
    // Every datagram either side read was whole records.
    EXPECT_EQ(after.cut_reads, before.cut_reads);
    if (each.offerer_batched && each.answerer_batched) {
      EXPECT_GT(after.coalesced_reads, before.coalesced_reads);
    }
  }
}

// Below the data phase's datagram size the path's MTU makes the kernel
// refuse segmented sends of full datagrams: both sides fall back to
// several datagrams a sendmmsg, which the kernel fragments, and the bulk
// still arrives whole.
TEST_F(RtcPeerAiortc, OwnPeersFallBackWhereThePathRefusesSegmentedSends) {
  // The namespace's own addresses are reached through its loopback device.
  ASSERT_EQ(std::system("ip link set lo mtu 1280"), 0);
  const NodeRtcBatchCounts before = node_rtc_batch_counts();
  std::unique_ptr<NodeRtcPeer> offerer = make_peer(true, true);
  std::unique_ptr<NodeRtcPeer> answerer = make_peer(false, true);
  ASSERT_NO_FATAL_FAILURE(bulk_both_ways(*offerer, *answerer));
  const NodeRtcBatchCounts after = node_rtc_batch_counts();
  EXPECT_GT(after.batched_sends, before.batched_sends);
  EXPECT_EQ(after.cut_reads, before.cut_reads);
}

TEST_F(RtcPeerAiortc, RefusesWhatTheChannelDoesNotCarry) {
  struct Case {
    const char* mode;
    bool offerer;
    const char* message;
  } cases[] = {
      {"text", true, "WebRTC RPC requires binary messages"},
      {"big", true, "WebRTC receive queue exceeded its bound"},
      {"empty", true, "WebRTC receive queue exceeded its bound"},
      {"second", true, "Unexpected WebRTC data channel"},
      {"unordered", false, "Unexpected WebRTC data channel"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.mode);
    start(each.offerer, each.mode);
    try {
      connect();
    } catch (const Error&) {
    }
    const Error e = failure();
    EXPECT_EQ(e.code, "NODE_CONNECTION_FAILED");
    EXPECT_EQ(std::string(e.what()), each.message);
    if (std::string(each.mode) == "text") {
      std::uint8_t byte;
      EXPECT_FAILS(peer_->receive(&byte, 1, 100), "NODE_CONNECTION_FAILED", each.message);
    }
    peer_.reset();
    outside_.reset();
    events_ = Json::Value(Json::arrayValue);
  }
}

// aiortc sends more than the receive queue may hold while nothing is read:
// what does not fit waits in the association, and once the reader comes
// back it gets every message in order on a channel that still works.
TEST_F(RtcPeerAiortc, AFloodWaitsForTheReaderAndArrivesWhole) {
  start(true, "flood");
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_FALSE(event("flooded").isNull()) << "aiortc's messages were not all acknowledged";
  ASSERT_TRUE(peer_->ready());
  std::vector<std::uint8_t> got(16384);
  for (std::size_t i = 0; i < 129; ++i) {
    ASSERT_EQ(peer_->receive(got.data(), got.size(), 10000), 16384) << "message " << i;
    ASSERT_EQ(got, std::vector<std::uint8_t>(16384, static_cast<std::uint8_t>(i))) << "message " << i;
  }
  ASSERT_NO_FATAL_FAILURE(exchange({1, 16384}));
}

// A reader that stops: the sender is held back by the closed window (its
// writes time out) for several write timeouts in a row, and once the
// reader resumes every message arrives whole and in order, and the
// channel carries the other way too.
TEST_F(RtcPeerAiortc, OwnPeersHoldTheSenderWhileTheReaderStops) {
  std::unique_ptr<NodeRtcPeer> offerer = make_peer(true, true);
  std::unique_ptr<NodeRtcPeer> answerer = make_peer(false, true);
  ASSERT_NO_FATAL_FAILURE(join(*offerer, *answerer));
  // More than the receive queue may hold, so that without a window the
  // reader's side would have to refuse.
  constexpr std::size_t kPastTheBound = 2097152 / 16384 + 1;
  constexpr std::size_t kAtMost = 1024;
  constexpr int kHeldTimeouts = 4;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped_writing = false;
  std::size_t held_after = 0;
  int timeouts = 0;
  std::size_t sent = 0;
  std::thread writer([&] {
    try {
      while (sent < kAtMost) {
        const std::vector<std::uint8_t> message = bulk_message(sent);
        try {
          offerer->send(message.data(), message.size(), sent < kPastTheBound ? 10000 : 1000);
        } catch (const Error& e) {
          if (e.code != "NODE_CHANNEL_TIMEOUT") throw;
          std::lock_guard lock(mutex);
          if (++timeouts == 1) held_after = sent;
          if (timeouts == kHeldTimeouts) break;
          continue;
        }
        ++sent;
      }
    } catch (const Error&) {
    }
    std::lock_guard lock(mutex);
    stopped_writing = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopped_writing; });
  }
  EXPECT_EQ(timeouts, kHeldTimeouts) << "the sender was not held back: " << sent << " messages went out";
  EXPECT_GE(held_after, kPastTheBound);
  // The window's probes may let a message through now and then.
  EXPECT_LE(sent - held_after, 8u);
  std::thread rest([&] {
    for (std::size_t i = sent; i < sent + 64; ++i) {
      const std::vector<std::uint8_t> message = bulk_message(i);
      offerer->send(message.data(), message.size(), 10000);
    }
  });
  std::vector<std::uint8_t> got(16384);
  std::size_t wrong = 0;
  try {
    for (std::size_t i = 0; i < sent + 64; ++i) {
      const std::int32_t n = answerer->receive(got.data(), got.size(), 10000);
      if (n != 16384 || got != bulk_message(i)) ++wrong;
    }
  } catch (const Error& e) {
    ADD_FAILURE() << e.code << ": " << e.what();
  }
  rest.join();
  writer.join();
  EXPECT_EQ(wrong, 0u);
  const std::uint8_t back[] = {7, 8, 9};
  ASSERT_EQ(answerer->send(back, sizeof back, 5000), 3);
  std::uint8_t three[3] = {};
  ASSERT_EQ(offerer->receive(three, sizeof three, 10000), 3);
  EXPECT_EQ(three[2], 9);
}

// A peer made with whole reads and wide writes switched as asked.
std::unique_ptr<NodeRtcPeer> make_switched_peer(bool offerer, bool whole, bool wide) {
  ::setenv("ORVIK_RTC_WHOLE_READS", whole ? "1" : "0", 1);
  ::setenv("ORVIK_RTC_WIDE_WRITES", wide ? "1" : "0", 1);
  auto peer = std::make_unique<NodeRtcPeer>(offerer, NodeRtcConfig{}, nullptr);
  ::unsetenv("ORVIK_RTC_WHOLE_READS");
  ::unsetenv("ORVIK_RTC_WIDE_WRITES");
  return peer;
}

// The byte at `offset` of a stream of bursts: no two 16 KiB stretches are
// alike, so a message lost, repeated, reordered or cut shows.
std::uint8_t stream_byte(std::size_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + (offset >> 14) * 131 + (offset >> 8));
}

// Writes `total` bytes of the stream in writes of `write_size` (each call
// may take fewer) on one thread while `to` reads them in whole reads of
// `read_size` on this one: every byte arrives once, in order, and each
// read's arrival time comes after the one before it. No read waits until
// its deadline, as it would behind a window that never reopens or beside
// a writer never woken.
void stream_through(NodeRtcPeer& from, NodeRtcPeer& to, std::size_t total, std::size_t write_size,
                    std::size_t read_size) {
  const std::uint64_t late_before = node_rtc_batch_counts().late_reads;
  std::vector<std::uint8_t> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = stream_byte(i);
  std::string writer_error;
  std::thread writer([&] {
    try {
      for (std::size_t done = 0; done < total;) {
        const std::size_t ask = std::min(write_size, total - done);
        const std::int32_t n = from.send(bytes.data() + done, ask, 30000);
        if (n < 1 || static_cast<std::size_t>(n) > ask) throw Error("WRONG", "a write took " + std::to_string(n));
        done += static_cast<std::size_t>(n);
      }
    } catch (const Error& e) {
      writer_error = e.code + ": " + e.what();
    }
  });
  std::vector<std::uint8_t> got(read_size);
  std::size_t done = 0, wrong = 0;
  std::int64_t previous = 0;
  try {
    while (done < total) {
      const std::size_t ask = std::min(read_size, total - done);
      const std::int32_t n = to.receive_whole(got.data(), ask, 10000);
      if (n < 1 || static_cast<std::size_t>(n) > ask) {
        ADD_FAILURE() << "a read of " << ask << " bytes returned " << n;
        break;
      }
      if (!std::equal(got.begin(), got.begin() + n, bytes.begin() + static_cast<std::ptrdiff_t>(done))) ++wrong;
      done += static_cast<std::size_t>(n);
      EXPECT_GE(to.arrival_ns(), previous);
      previous = to.arrival_ns();
    }
  } catch (const Error& e) {
    ADD_FAILURE() << e.code << ": " << e.what() << " after " << done << " bytes";
  }
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(node_rtc_batch_counts().late_reads, late_before);
}

// Bursts of a picture's size and more than the receive queue holds, written
// in one call and in odd pieces, read whole in a frame's size, in sizes
// that cut messages and in more than the queue may hold, with each side's
// whole reads and wide writes on or off: every byte arrives once and in
// order, and the channel then carries the other way too.
TEST_F(RtcPeerAiortc, OwnPeersCarryBurstsWhateverTheReadsAndWritesTake) {
  struct Case {
    bool whole;
    bool wide;
    std::size_t total;
    std::size_t write_size;
    std::size_t read_size;
  } cases[] = {
      {true, true, 1048576, 1048576, 349732},     // a picture's chunks, each read as its frame
      {true, true, 999999, 100003, 65537},        // writes and reads that cut messages
      {true, true, 5242880, 5242880, 3145728},    // more than the queue holds, read past its bound
      {true, true, 600000, 16384, 1},             // one byte a read
      {false, true, 1048576, 1048576, 349732},    // the reader's side one message a read
      {true, false, 1048576, 1048576, 349732},    // the writer's side one message a write
      {false, false, 2000000, 1048576, 3145728},  // both off
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.whole ? "whole reads" : "message reads") + (each.wide ? ", wide writes" : ", message writes") +
                 ", " + std::to_string(each.total) + " bytes in writes of " + std::to_string(each.write_size) +
                 ", reads of " + std::to_string(each.read_size));
    std::unique_ptr<NodeRtcPeer> offerer = make_switched_peer(true, each.whole, each.wide);
    std::unique_ptr<NodeRtcPeer> answerer = make_switched_peer(false, each.whole, each.wide);
    ASSERT_NO_FATAL_FAILURE(join(*offerer, *answerer));
    ASSERT_NO_FATAL_FAILURE(stream_through(*offerer, *answerer, each.total, each.write_size, each.read_size));
    ASSERT_NO_FATAL_FAILURE(stream_through(*answerer, *offerer, 70000, 70000, 70000));
  }
}

// The same through aiortc, which echoes each message as it came: a burst
// written in one call comes back whole and in order to a whole reader.
TEST_F(RtcPeerAiortc, BurstsEchoThroughAiortcWhole) {
  peer_ = make_switched_peer(true, true, true);
  outside_ = std::make_unique<orvik_test::Program>(
      std::vector<std::string>{"/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "answer", "--mode", "echo"});
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(stream_through(*peer_, *peer_, 1048576, 1048576, 349732));
}

// Returns once the loop of this process's peers has stood still: a tick
// after which it waited its longest (ten ticks where ORVIK_RTC_IDLE_TICK=0
// keeps it ticking every 10 ms).
void stand_still() {
  const char* value = std::getenv("ORVIK_RTC_IDLE_TICK");
  const bool idle_tick = !value || std::string(value) != "0";
  const NodeRtcTickCounts before = node_rtc_tick_counts();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const NodeRtcTickCounts now = node_rtc_tick_counts();
    if (idle_tick ? now.still_ticks > before.still_ticks : now.ticks >= before.ticks + 10) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the loop did not stand still";
}

// Sends `bytes` from one peer and reads them on the other.
void carry(NodeRtcPeer& from, NodeRtcPeer& to, std::vector<std::uint8_t> bytes) {
  ASSERT_EQ(from.send(bytes.data(), bytes.size(), 5000), static_cast<std::int32_t>(bytes.size()));
  std::vector<std::uint8_t> got(16384);
  const std::int32_t n = to.receive(got.data(), got.size(), 10000);
  got.resize(static_cast<std::size_t>(std::max(n, 0)));
  EXPECT_EQ(got, bytes);
}

// Once the channel stood still (the loop waiting its longest), a message
// still arrives and its reply comes back, both ways, and so does bulk.
TEST_F(RtcPeerAiortc, OwnPeersCarryAfterStandingStill) {
  std::unique_ptr<NodeRtcPeer> offerer = make_peer(true, true);
  std::unique_ptr<NodeRtcPeer> answerer = make_peer(false, true);
  ASSERT_NO_FATAL_FAILURE(join(*offerer, *answerer));
  ASSERT_NO_FATAL_FAILURE(carry(*offerer, *answerer, {1, 2, 3}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    stand_still();
    ASSERT_NO_FATAL_FAILURE(carry(*offerer, *answerer, {4, 5, static_cast<std::uint8_t>(round)}));
    ASSERT_NO_FATAL_FAILURE(carry(*answerer, *offerer, {6, static_cast<std::uint8_t>(round)}));
    stand_still();
    ASSERT_NO_FATAL_FAILURE(carry(*answerer, *offerer, std::vector<std::uint8_t>(16384, 7)));
    ASSERT_NO_FATAL_FAILURE(carry(*offerer, *answerer, std::vector<std::uint8_t>(100, 8)));
  }
  stand_still();
  std::thread back([&] { bulk(*answerer, *offerer, 128); });
  bulk(*offerer, *answerer, 128);
  back.join();
}

// aiortc vanishes (killed: nothing tells our side) while the channel stands
// still: the association's heartbeats, run by the loop's timer, find it
// gone and the channel ends. The association's timers are shortened
// (usrsctp's defaults take minutes).
TEST_F(RtcPeerAiortc, AVanishedPeerIsFoundWhileTheChannelStandsStill) {
  start(true, "echo");
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(200);
  usrsctp_sysctl_set_sctp_rto_initial_default(300);
  usrsctp_sysctl_set_sctp_rto_min_default(200);
  usrsctp_sysctl_set_sctp_rto_max_default(300);
  usrsctp_sysctl_set_sctp_path_rtx_max_default(1);
  usrsctp_sysctl_set_sctp_assoc_rtx_max_default(2);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(exchange({1, 16384}));
  stand_still();
  outside_.reset();
  std::uint8_t byte = 0;
  EXPECT_FAILS(peer_->receive(&byte, 1, 30000), "NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
}

TEST_F(RtcPeerAiortc, RefusesARelayedOnlyDescription) {
  // coturn as the TURN server aiortc relays through; its other candidates
  // are cut from its offer.
  orvik_test::Program turn({"/usr/bin/turnserver", "-n", "--listening-ip=10.231.1.1", "--listening-port=3478",
                            "--relay-ip=10.231.1.1", "--lt-cred-mech", "--user=orvik:orvik", "--realm=orvik",
                            "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout", "--simple-log"});
  peer_ = std::make_unique<NodeRtcPeer>(false, NodeRtcConfig{}, [this] { ++notices_; });
  // Until coturn listens.
  for (int i = 0; i < 500 && std::system("ss -Hlun 'sport = :3478' | grep -q 3478") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  outside_ = std::make_unique<orvik_test::Program>(std::vector<std::string>{
      "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "offer", "--mode", "relay-only", "--turn",
      "turn:10.231.1.1:3478"});
  Json::Value offer;
  for (int i = 0; i < 10 && offer["type"] != "description"; ++i) offer = outside_->line(15000);
  ASSERT_EQ(offer["type"], "description");
  ASSERT_NE(offer["sdp"].asString().find(" typ relay"), std::string::npos) << offer["sdp"].asString();
  EXPECT_FAILS(peer_->apply_signal(offer), "INVALID_ARGUMENT", "This release accepts direct ICE candidates only");
  EXPECT_EQ(peer_->take_signals().size(), 0u);
  Json::Value candidate(Json::objectValue);
  candidate["type"] = "candidate";
  candidate["candidate"] = "candidate:1 1 udp 5 10.231.1.1 50000 typ relay raddr 10.231.1.2 rport 4000";
  candidate["mid"] = "0";
  EXPECT_FAILS(peer_->apply_signal(candidate), "INVALID_ARGUMENT", "Use bounded ICE candidates after the original SDP");
}

}  // namespace
}  // namespace orvik
