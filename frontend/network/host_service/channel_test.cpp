// The host channel's framing between two ends of a socket pair, and the unit
// file quoting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/manager.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

struct PipePair {
  std::unique_ptr<Pipe> a;
  std::unique_ptr<Pipe> b;
  PipePair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<Pipe>(fds[0]);
    b = std::make_unique<Pipe>(fds[1]);
  }
};

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.code + " " + error.what();
  }
  return "no error";
}

void write_raw(int fd, const void* bytes, std::size_t length) {
  ASSERT_EQ(::send(fd, bytes, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
}

TEST(HostChannel, MessagesOfEverySizeUpToTheLimitPassBothWays) {
  PipePair pair;
  for (std::size_t size : {std::size_t(1), std::size_t(1500), kMaxMessage}) {
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    // Written in pieces as the socket takes them while the other end reads.
    ASSERT_TRUE(pair.a->send(message.data(), message.size()));
    std::vector<std::uint8_t> got;
    while (got.empty()) {
      pair.a->flush();
      got = pair.b->receive(0);
    }
    EXPECT_EQ(got, message);
    ASSERT_TRUE(pair.b->send(message.data(), message.size()));
    got.clear();
    while (got.empty()) {
      pair.b->flush();
      got = pair.a->receive(0);
    }
    EXPECT_EQ(got, message);
  }
}

TEST(HostChannel, SizesOutsideTheLimitAreRefused) {
  PipePair pair;
  std::vector<std::uint8_t> big(kMaxMessage + 1);
  EXPECT_EQ(error_of([&] { pair.a->send(big.data(), big.size()); }),
            "PROTOCOL_MISMATCH Invalid host channel message size");
  EXPECT_EQ(error_of([&] { pair.a->send(big.data(), 0); }), "PROTOCOL_MISMATCH Invalid host channel message size");

  struct Case {
    std::uint32_t length;
    const char* expected;
  } cases[] = {
      {0, "PROTOCOL_MISMATCH Invalid host message"},
      {std::uint32_t(kMaxMessage + 1), "STATE_UNKNOWN Host channel closed or message exceeded the limit"},
      {0xffffffffu, "STATE_UNKNOWN Host channel closed or message exceeded the limit"},
  };
  for (const Case& c : cases) {
    PipePair p;
    std::uint8_t header[4] = {std::uint8_t(c.length), std::uint8_t(c.length >> 8), std::uint8_t(c.length >> 16),
                              std::uint8_t(c.length >> 24)};
    write_raw(p.a->fd(), header, 4);
    EXPECT_EQ(error_of([&] { p.b->receive(1000); }), c.expected) << c.length;
  }
}

TEST(HostChannel, PollingKeepsAPartialMessageUntilItIsWhole) {
  PipePair pair;
  EXPECT_TRUE(pair.b->receive(0).empty());
  const std::uint8_t header[4] = {3, 0, 0, 0};
  write_raw(pair.a->fd(), header, 4);
  write_raw(pair.a->fd(), "ab", 2);
  EXPECT_TRUE(pair.b->receive(0).empty());
  write_raw(pair.a->fd(), "c", 1);
  EXPECT_EQ(pair.b->receive(1000), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(HostChannel, ASilentOrClosedPeerEndsTheRead) {
  PipePair pair;
  EXPECT_EQ(error_of([&] { pair.b->receive(50); }), "STATE_UNKNOWN Host channel did not return a complete message");
  pair.a.reset();
  EXPECT_EQ(error_of([&] { pair.b->receive(1000); }),
            "STATE_UNKNOWN Host channel closed or message exceeded the limit");
  const std::uint8_t one = 1;
  EXPECT_NE(error_of([&] { pair.b->send(&one, 1); }), "no error");
}

TEST(HostChannel, ASecondMessageWaitsForTheFirstToBeWritten) {
  PipePair pair;
  std::vector<std::uint8_t> big(kMaxMessage, 0x5a);
  // Nobody reads: the first message stays partly written.
  ASSERT_TRUE(pair.a->send(big.data(), big.size()));
  ASSERT_TRUE(pair.a->write_pending());
  EXPECT_FALSE(pair.a->send(big.data(), 10));
  // Once the reader drains it, the next one is queued.
  std::vector<std::uint8_t> got;
  while (got.empty()) {
    pair.a->flush();
    got = pair.b->receive(0);
  }
  EXPECT_EQ(got.size(), kMaxMessage);
  while (!pair.a->flush()) {
  }
  EXPECT_TRUE(pair.a->send(big.data(), 10));
  EXPECT_EQ(pair.b->receive(1000).size(), 10u);
}

TEST(HostChannel, JsonMessagesRoundTrip) {
  PipePair pair;
  pair.a->send_json(object({{"op", "status"}, {"protocol", 2}}));
  const std::vector<std::uint8_t> got = pair.b->receive(1000);
  EXPECT_EQ(std::string(got.begin(), got.end()), "{\"op\":\"status\",\"protocol\":2}");
}

TEST(HostChannel, NothingListeningMeansPreparationIsRequired) {
  int uid = 0;
  int pid = 0;
  EXPECT_EQ(error_of([&] { connect_socket("/nonexistent/orvik-host-v1.sock", uid, pid); }),
            "NETWORK_HOST_PREPARATION_REQUIRED Prepare the Linux bridge host locally first");
}

TEST(ServiceUnit, QuotingKeepsTheArgumentWhole) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "\"\""},
      {"/var/lib/orvik-network-host/a b/orvik", "\"/var/lib/orvik-network-host/a b/orvik\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"100%$HOME", "\"100%%$$HOME\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
  const std::string unit = unit_text(quote("/x/orvik") + " __network-host");
  EXPECT_NE(unit.find("\nExecStart=\"/x/orvik\" __network-host\n"), std::string::npos);
  EXPECT_NE(unit.find("\nUser=root\n"), std::string::npos);
  EXPECT_NE(unit.find("\nCapabilityBoundingSet=CAP_NET_ADMIN\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
}

}  // namespace
}  // namespace orvik::host_service
