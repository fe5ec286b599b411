// The client's reading of one node root against a node of the test's own:
// the gateway is the cloud test server (a registered node with a signed
// session, a channel admitted for it), the node end of the channel answers
// the pages the test scripts, over a socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/control.h"
#include "frontend/node/identity.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// One end of a socket pair as a peer stream.
class SocketStream : public NodePeerStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  std::string transport_kind() const override { return "webrtc"; }
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) throw Error("NODE_CHANNEL_TIMEOUT", "WebRTC read timed out");
    const ssize_t n = ::read(fd_, buffer, std::min<std::uint64_t>(length, 16384));
    if (n <= 0) throw Error("NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
    return static_cast<std::int32_t>(n);
  }
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t) override {
    const ssize_t n = ::write(fd_, bytes, std::min<std::uint64_t>(length, 16384));
    if (n <= 0) throw Error("NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
    return static_cast<std::int32_t>(n);
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

const std::string kRoot = "root-" + std::string(32, 'b');

// The page a node answers: `items` items from `first` of the root's, `more` naming a next cursor.
Json::Value page(const Json::Value& request, const std::string& node_id, int first, int items, int total,
                 const std::string& revision) {
  Json::Value machines(Json::arrayValue);
  std::string last;
  for (int i = first; i < first + items && i < total; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "vm-%032d", i);
    last = id;
    machines.append(object({{"vm_id", id}, {"name", "m" + std::to_string(i)}, {"config_revision", 1},
                            {"state", "stopped"}, {"observed_at", "2026-01-01T00:00:00Z"},
                            {"ref", node_id + "/" + id}, {"root_id", kRoot}, {"node_id", node_id},
                            {"placement_revision", 1}, {"connection_state", "online"},
                            {"requested_execution", "software"},
                            {"location", object({{"kind", "node"}, {"node_id", node_id}})},
                            {"permissions", object({{"scope", "current-node-root-grant"}, {"action", "list"}})},
                            {"capabilities", object({{"execution_location", "node"}})}}));
  }
  const bool more = first + items < total;
  return object({{"schema_version", 1}, {"request_id", request["request_id"]}, {"ok", true}, {"error", Json::Value()},
                 {"data", object({{"schema", "orvik-node-inventory/1"}, {"request_id", request["request_id"]},
                                  {"node_id", node_id}, {"root_id", kRoot}, {"node_revision", 1},
                                  {"observed_at", "2026-01-01T00:00:00Z"}, {"complete", true},
                                  {"machines", machines}, {"errors", array({})}, {"unverified_instance_count", 0},
                                  {"inventory_revision", revision},
                                  {"next_cursor", more ? Json::Value(last + ":" + revision) : Json::Value()}})}});
}

class RemotePages : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    const Json::Value authority = cloud_api_request("GET", "/nodes/authority", Json::Value(), "t-authority", 5000);
    const Json::Value identity = node_public_identity(true);
    node_id = identity["node_id"].asString();
    control("POST", "/test/nodes/enroll",
            object({{"node_id", node_id}, {"owner_id", authority["owner_id"]}, {"public_key", identity["public_key"]},
                    {"tls_fingerprint", identity["tls_fingerprint"]},
                    {"roots", array({object({{"root_id", kRoot}, {"role", "view"}})})}}));
    agent = std::make_unique<NodeControlAgent>(cloud_api_request);
    ASSERT_EQ(agent->step(false)["connection_state"], "online");
  }
  void TearDown() override {
    if (node_thread.joinable()) node_thread.join();
    CloudTest::TearDown();
  }
  // A connector whose node end answers each page request with `answer`
  // (page number from 1, the request); a null answer leaves the node silent.
  NodePeerConnector node(std::function<Json::Value(int, const Json::Value&)> answer) {
    return [this, answer](const NodeChannelAdmission& client) -> std::unique_ptr<NodePeerStream> {
      int pair[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      NodeChannelAdmission served = client;
      served.connection = object({{"side", "node"}});
      const int node_fd = pair[1];
      node_thread = std::thread([served, node_fd, answer] {
        try {
          NodePeerChannel channel(
              served,
              [node_fd](const NodeChannelAdmission&) { return std::make_unique<SocketStream>(node_fd); },
              [](const Json::Value&, int) {});
          channel.handshake();
          for (int n = 1;; ++n) {
            const Json::Value reply = answer(n, channel.receive_payload(20000));
            if (reply.isNull()) {
              channel.receive_payload(20000);  // silent until the client gives up
              return;
            }
            channel.send_payload(reply);
          }
        } catch (const Error&) {
        }
      });
      return std::make_unique<SocketStream>(pair[0]);
    };
  }

  std::string node_id;
  std::unique_ptr<NodeControlAgent> agent;
  std::thread node_thread;
};

TEST_F(RemotePages, ThreePagesOfTwoHundredFiftyFollowTheCursor) {
  const std::string revision(64, 'a');
  Json::Value cursors(Json::arrayValue);
  const Json::Value read = node_remote_inventory(
      cloud_api_request,
      node([&](int n, const Json::Value& request) {
        cursors.append(request["cursor"]);
        return page(request, node_id, (n - 1) * 100, 100, 250, revision);
      }),
      node_id, kRoot, false, 30000);
  EXPECT_EQ(read["machines"].size(), 250u);
  EXPECT_EQ(read["complete"], true);
  EXPECT_EQ(read["inventory_revision"], revision);
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0], "");
  EXPECT_EQ(cursors[1].asString(), "vm-" + std::string(29, '0') + "099:" + revision);
  EXPECT_EQ(cursors[2].asString(), "vm-" + std::string(29, '0') + "199:" + revision);
}

TEST_F(RemotePages, AnotherRevisionOnTheThirdPageMergesNoneOfTheRoot) {
  // Nothing else was selected: with its only source unreadable the query fails, the document in its details.
  const orvik::Error e = orvik_cloud_test::error_of([&] { node_inventory_sources(
      object({{"schema", "orvik-inventory/1"}, {"node_id", node_id}, {"complete", true},
              {"machines", array({})}, {"sources", array({})}, {"errors", array({})},
              {"unverified_sources", array({})}, {"unverified_instances", array({})}}),
      false, "", false, 30000, cloud_api_request, node([&](int n, const Json::Value& request) {
        return page(request, node_id, (n - 1) * 100, 100, 250, std::string(64, n == 3 ? 'b' : 'a'));
      })); });
  EXPECT_EQ(e.code, "INVENTORY_UNAVAILABLE");
  const Json::Value& merged = e.details["inventory"];
  EXPECT_EQ(merged["machines"].size(), 0u);
  ASSERT_EQ(merged["sources"].size(), 1u) << encode(merged);
  EXPECT_EQ(merged["sources"][0]["error"]["code"], "INVENTORY_CHANGED");
  EXPECT_EQ(merged["sources"][0]["connection_state"], "unavailable");
  EXPECT_EQ(merged["complete"], false);
  EXPECT_EQ(merged["remote_sources"]["state"], "queried");
}

TEST_F(RemotePages, ANodeFallingSilentAfterOnePageGivesItsMachinesAsUnknown) {
  const Json::Value read = node_remote_inventory(
      cloud_api_request, node([&](int n, const Json::Value& request) {
        return n == 1 ? page(request, node_id, 0, 100, 250, std::string(64, 'a')) : Json::Value();
      }),
      node_id, kRoot, false, 30000);
  ASSERT_EQ(read["machines"].size(), 100u);
  EXPECT_EQ(read["complete"], false);
  EXPECT_EQ(read["machines"][0]["state"], "unknown");
  EXPECT_EQ(read["machines"][0]["connection_state"], "unknown");
  EXPECT_EQ(read["machines"][0]["last_observed_state"], "stopped");
  ASSERT_EQ(read["errors"].size(), 1u);
  EXPECT_EQ(read["errors"][0]["code"], "NODE_CHANNEL_TIMEOUT") << encode(read["errors"]);
}

}  // namespace
}  // namespace orvik
