// Remote inventories as users see them: computer B serves its machines
// (`orvik node serve`, a process of its own), computer A lists them
// (`orvik list`, another process); both signed in to one account of the
// cloud test server, all inside a private network namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/peering.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;
using orvik_node_test::Serving;

class NodeInventoryTwoComputers : public orvik_node_test::TwoComputers {
 protected:
  // The grant of a channel that lists B's root, as the gateway shows the
  // node to the computer the test process is.
  Json::Value list_claim(const std::string& node_id) const {
    const Json::Value record = cloud_api_request("GET", "/nodes/" + node_id, Json::Value(), "t-node", 5000);
    return object({{"node_id", node_id}, {"node_revision", record["revision"]},
                   {"session_id", record["presence"]["lease"]["session_id"]},
                   {"epoch", record["presence"]["lease"]["epoch"]}, {"root_id", root_id_}, {"action", "list"},
                   {"tls_fingerprint", record["tls_fingerprint"]}});
  }
};

TEST_F(NodeInventoryTwoComputers, AListsTheMachinesOfB) {
  const auto started = std::chrono::steady_clock::now();
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const auto seconds = [](auto since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  std::printf("node serve to ready: %.3f s\n", seconds(started));
  // Figures (not checks): B's own listing against A's listing of B's machines.
  auto mark = std::chrono::steady_clock::now();
  b_.data({"list"});
  const double on_b = seconds(mark);
  mark = std::chrono::steady_clock::now();
  const Json::Value listed = a_.data({"list"});
  std::printf("list of 250 machines: %.3f s on B, %.3f s from A\n", on_b, seconds(mark));
  EXPECT_EQ(listed["remote_sources"], decode(R"({"state":"queried","stage":"P2","cloud_compute":"not_enabled"})"));
  int remote = 0, own = 0;
  std::set<std::string> seen;
  for (const Json::Value& m : listed["machines"]) {
    if (m["location"]["kind"] == "node") {
      ++remote;
      EXPECT_EQ(m["node_name"], "nodeB");
      EXPECT_EQ(m["manager_role"], "manager");
      EXPECT_TRUE(seen.insert(m["vm_id"].asString()).second);
    } else {
      ++own;
    }
  }
  EXPECT_EQ(remote, 250) << encode(listed["sources"]);
  // While B serves, its directory commands that need the agent lock wait their turn.
  const fs::path requests = b_.default_root().parent_path() / "node-control" / "directory-requests";
  const auto count = [&] {  // the request journals (their lock files aside)
    std::error_code ec;
    int n = 0;
    for (const auto& entry : fs::directory_iterator(requests, ec)) n += entry.path().extension() == ".json";
    return n;
  };
  const auto journals = count();
  const ProgramRun busy = b_.run({"node", "register", "--name", "nodeB", "--grant", root_id_ + ":manager",
                                  "--request-id", "busy-1", "--json"});
  EXPECT_EQ(busy.envelope["error"]["code"], "OPERATION_BUSY") << busy.out;
  EXPECT_EQ(count(), journals);  // no journal written
  EXPECT_EQ(own, 1);
  EXPECT_EQ(listed["complete"], true) << encode(listed["errors"]);

  // B stops: its session closes, and A lists its own machines with B's root offline.
  b_.data({"node", "stop"});
  EXPECT_EQ(serving.wait(), 0);
  const Json::Value later = a_.data({"list"});
  ASSERT_EQ(later["machines"].size(), 1u);
  EXPECT_EQ(later["machines"][0]["name"], "a-own");
  bool offline = false;
  for (const Json::Value& s : later["sources"]) {
    if (s["root_id"] == root_id_) {
      offline = s["connection_state"] == "offline" && s["error"]["code"] == "NODE_OFFLINE";
    }
  }
  EXPECT_TRUE(offline) << encode(later["sources"]);
  EXPECT_EQ(later["complete"], false);
}

// A's own client over a real channel to B's serve: B's answers page by
// page, a machine renamed on B between two pages, and requests of features
// this build lacks.
TEST_F(NodeInventoryTwoComputers, BAnswersPagesAndRefusesAChangedSnapshot) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const Json::Value listed = a_.data({"node", "show", "nodeB"});
  const std::string node_id = listed["node_id"].asString();
  const Json::Value claim = list_claim(node_id);
  const auto client = NodeClientChannel::read_only(cloud_api_request, claim);
  const NodeChannelAdmission admission = client->take_connection();
  NodePeerChannel channel(admission, node_cloud_connect_peer, node_channel_guard(admission, cloud_api_request));
  channel.handshake();
  auto ask = [&](const std::string& cursor) {
    channel.send_payload(object({{"schema_version", 1}, {"operation", "list"}, {"request_id", "page-" + uuid()},
                                 {"root_id", root_id_}, {"cursor", cursor}, {"limit", 100}, {"running_only", false}}));
    return channel.receive_payload(10000);
  };
  const Json::Value first = ask("");
  ASSERT_EQ(first["ok"], true) << encode(first);
  EXPECT_EQ(first["data"]["machines"].size(), 100u);
  const std::string cursor = first["data"]["next_cursor"].asString();
  EXPECT_EQ(ask(cursor)["data"]["machines"].size(), 100u);
  // b0007 becomes b0007x on B.
  for (const auto& entry : fs::directory_iterator(b_.default_root() / "vms")) {
    const std::string config = orvik_cloud_test::slurp(entry.path() / "config.json");
    const std::size_t at = config.find("\"name\":\"b0007\"");
    if (at != std::string::npos) {
      orvik_cloud_test::spit(entry.path() / "config.json",
                             config.substr(0, at) + "\"name\":\"b0007x\"" + config.substr(at + 14));
    }
  }
  const Json::Value changed = ask(cursor);
  EXPECT_EQ(changed["ok"], false);
  EXPECT_EQ(changed["error"]["code"], "INVENTORY_CHANGED") << encode(changed);
  channel.send_payload(object({{"domain", "image"}, {"request_id", "img-1"}}));
  const Json::Value image = channel.receive_payload(10000);
  // The image requests' own dispatcher answers with the code alone.
  EXPECT_EQ(image["error"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(image["error"]["message"], "The original node image request could not be processed");
  EXPECT_EQ(image["request_id"], "img-1");
  channel.close();
}

TEST_F(NodeInventoryTwoComputers, UnregisteredFromAnotherComputerTheServeEndsRevoked) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  a_.data({"node", "unregister", "nodeB"});
  EXPECT_EQ(serving.wait(), 0);
  EXPECT_EQ(serving.result()["data"]["connection_state"], "revoked") << encode(serving.result());
  const Json::Value status = b_.data({"node", "status"});
  EXPECT_EQ(status["agent_running"], false);
  EXPECT_EQ(status["last_session"]["state"], "closed") << encode(status);
}

// A third computer of the account opens forty channels to B and sends
// nothing on them: they hold none of B's workers, and A's listing of B,
// asked after them, answers whole.
class NodeInventoryIdleChannels : public NodeInventoryTwoComputers {
 protected:
  void TearDown() override {
    if (!c_.base.empty()) c_.close_home();
    NodeInventoryTwoComputers::TearDown();
  }
  orvik_node_test::Computer c_;
};

TEST_F(NodeInventoryIdleChannels, AnotherClientsIdleChannelsLeaveAListAnswered) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const std::string node_id = a_.data({"node", "show", "nodeB"})["node_id"].asString();
  c_.join(server_);  // the test process is computer C from here on
  const Json::Value claim = list_claim(node_id);
  std::vector<std::unique_ptr<NodeClientChannel>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(NodeClientChannel::read_only(cloud_api_request, claim));
    idle.back()->take_connection();
  }
  const Json::Value listed = a_.data({"list"});
  EXPECT_EQ(listed["complete"], true) << encode(listed["errors"]);
  int remote = 0;
  for (const Json::Value& m : listed["machines"]) remote += m["location"]["kind"] == "node";
  EXPECT_EQ(remote, 250);
}

// A third computer, in a network of its own behind the veth pair, opens
// forty channels to B, connects each and sends nothing after its hello:
// only four of them stay open at B at a time, and A's listing of B, asked
// after them, answers whole.
class NodeInventoryIdlePeers : public NodeInventoryTwoComputers {
 protected:
  std::vector<std::string> listen() const override { return {"10.231.4.1"}; }
};

TEST_F(NodeInventoryIdlePeers, AnotherComputersSilentPeersLeaveAListAnswered) {
  Serving serving(b_.env, b_.base / "serve.out");
  ASSERT_TRUE(serving.ready());
  const std::string node_id = a_.data({"node", "show", "nodeB"})["node_id"].asString();
  int made[2], finish[2];
  ASSERT_EQ(::pipe2(made, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(finish, O_CLOEXEC), 0);
  orvik_test::FarNetwork far(4);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(made[0]);
    ::close(finish[1]);
    int rc = 1;
    try {
      far.enter();
      orvik_node_test::Computer c;
      c.join(server_, far.near_address());
      const Json::Value claim = list_claim(node_id);
      std::vector<NodeChannelAdmission> admissions;
      for (int i = 0; i < 40; ++i) {
        admissions.push_back(NodeClientChannel::read_only(cloud_api_request, claim)->take_connection());
      }
      std::vector<std::thread> peers;
      for (const NodeChannelAdmission& a : admissions) {
        peers.emplace_back([a, end = finish[0]] {
          try {
            NodePeerChannel channel(a, node_cloud_connect_peer, node_channel_guard(a, cloud_api_request));
            channel.handshake();
            char byte;
            while (::read(end, &byte, 1) > 0) {
            }
          } catch (const Error&) {
          }
        });
      }
      ::write(made[1], "m", 1);
      for (std::thread& t : peers) t.join();
      c.close_home();
      rc = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "computer C: %s\n", e.what());
    }
    ::_exit(rc);
  }
  ::close(made[1]);
  ::close(finish[0]);
  far.hand_over(child);
  char byte = 0;
  ASSERT_EQ(::read(made[0], &byte, 1), 1) << "computer C made no channels";
  const Json::Value listed = a_.data({"list"});
  EXPECT_EQ(listed["complete"], true) << encode(listed["errors"]);
  int remote = 0;
  for (const Json::Value& m : listed["machines"]) remote += m["location"]["kind"] == "node";
  EXPECT_EQ(remote, 250);
  ::close(finish[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(made[0]);
}

}  // namespace
}  // namespace orvik
