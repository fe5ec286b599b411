// The client's reading of one node root, and a viewer of one of its
// machines: the gateway is the cloud test server (a registered node with a
// signed session, a channel admitted for it); the node end of the channel
// is the outside WebRTC peer, a process of its own answering the pages and
// frames its mode scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/control.h"
#include "frontend/node/identity.h"
#include "frontend/node/peering.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/screen.h"
#include "frontend/node/testing/scripted_node.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

const std::string kRoot = "root-" + std::string(32, 'b');

// The node is another computer: the outside WebRTC peer (a Python program)
// signs in as the owner, takes the channel pending for its session, answers
// through the gateway's signalling and serves the scripted pages; the test
// process and the peer share a private network.
class RemotePages : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    const std::string reason = orvik_test::private_network(4);
    if (!reason.empty()) {
      skipped = true;
      GTEST_SKIP() << reason;
    }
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
    peer.reset();
    if (!skipped) CloudTest::TearDown();
  }
  // The outside node in `mode` ("node-pages", "node-changed", "node-silent"), with `more` arguments.
  void start_node(const std::string& mode, const std::vector<std::string>& more = {}) {
    const Json::Value session = control("POST", "/test/nodes/node_sign_in");
    std::vector<std::string> command = {
        "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "answer", "--mode", mode, "--gateway", origin + "/api/v1",
        "--ca", ca_file, "--token", session["accessToken"].asString(), "--node", node_id, "--root", kRoot};
    command.insert(command.end(), more.begin(), more.end());
    peer = std::make_unique<orvik_test::Program>(command);
  }

  // The cursors of the first `count` page requests the node received.
  Json::Value page_cursors(Json::ArrayIndex count) {
    Json::Value cursors(Json::arrayValue);
    while (cursors.size() < count) {
      const Json::Value line = peer->line(5000);
      if (!line.isObject()) break;
      if (line["event"] == "request") cursors.append(line["payload"]["cursor"]);
    }
    return cursors;
  }

  bool skipped = false;
  std::string node_id;
  std::unique_ptr<NodeControlAgent> agent;
  std::unique_ptr<orvik_test::Program> peer;
};

TEST_F(RemotePages, ThreePagesOfTwoHundredFiftyFollowTheCursor) {
  start_node("node-pages");
  const std::string revision(64, 'a');
  const Json::Value read = node_remote_inventory(cloud_api_request, node_cloud_connect_peer, node_id, kRoot, false, 30000);
  EXPECT_EQ(read["machines"].size(), 250u) << encode(read);
  EXPECT_EQ(read["complete"], true);
  EXPECT_EQ(read["inventory_revision"], revision);
  const Json::Value cursors = page_cursors(3);
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0], "");
  EXPECT_EQ(cursors[1].asString(), "vm-" + std::string(29, '0') + "099:" + revision);
  EXPECT_EQ(cursors[2].asString(), "vm-" + std::string(29, '0') + "199:" + revision);
}

TEST_F(RemotePages, AnotherRevisionOnTheThirdPageMergesNoneOfTheRoot) {
  start_node("node-changed");
  // Nothing else was selected: with its only source unreadable the query fails, the document in its details.
  const orvik::Error e = orvik_cloud_test::error_of([&] { node_inventory_sources(
      object({{"schema", "orvik-inventory/1"}, {"node_id", node_id}, {"complete", true},
              {"machines", array({})}, {"sources", array({})}, {"errors", array({})},
              {"unverified_sources", array({})}, {"unverified_instances", array({})}}),
      false, "", false, 30000, cloud_api_request, node_cloud_connect_peer); });
  EXPECT_EQ(e.code, "INVENTORY_UNAVAILABLE") << e.what();
  const Json::Value& merged = e.details["inventory"];
  EXPECT_EQ(merged["machines"].size(), 0u);
  ASSERT_EQ(merged["sources"].size(), 1u) << encode(merged);
  EXPECT_EQ(merged["sources"][0]["error"]["code"], "INVENTORY_CHANGED");
  EXPECT_EQ(merged["sources"][0]["connection_state"], "unavailable");
  EXPECT_EQ(merged["complete"], false);
  EXPECT_EQ(merged["remote_sources"]["state"], "queried");
  // The node answered three page requests, the last one's cursor from the second page.
  const Json::Value cursors = page_cursors(3);
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[2].asString(), "vm-" + std::string(29, '0') + "199:" + std::string(64, 'a'));
}

TEST_F(RemotePages, ANodeFallingSilentAfterOnePageGivesItsMachinesAsUnknown) {
  start_node("node-silent");
  const Json::Value read = node_remote_inventory(cloud_api_request, node_cloud_connect_peer, node_id, kRoot, false, 30000);
  ASSERT_EQ(read["machines"].size(), 100u) << encode(read);
  EXPECT_EQ(read["complete"], false);
  EXPECT_EQ(read["machines"][0]["state"], "unknown");
  EXPECT_EQ(read["machines"][0]["connection_state"], "unknown");
  EXPECT_EQ(read["machines"][0]["last_observed_state"], "stopped");
  ASSERT_EQ(read["errors"].size(), 1u);
  EXPECT_EQ(read["errors"][0]["code"], "NODE_CHANNEL_TIMEOUT") << encode(read["errors"]);
}

// A scripted node's screenshot that breaks the protocol: A's capture fails
// and no file is written.
TEST_F(RemotePages, ABrokenScreenshotOfTheNodeWritesNoFile) {
  const std::string vm = "vm-" + std::string(32, '7');
  const Json::Value binding = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm},
                                      {"node_id", node_id}, {"root_id", kRoot}, {"vm_id", vm},
                                      {"placement_revision", 1}});
  const std::filesystem::path out = base / "shot.png";
  start_node("node-screen-good");
  const Json::Value answer = node_cloud_vm_screen(binding, "shot-1", true, 30000, out);
  EXPECT_EQ(answer["output_location"], "client");
  EXPECT_EQ(answer["width"], 4);
  ASSERT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
  for (const char* mode : {"node-screen-noncanonical", "node-screen-notfinal", "node-screen-wider"}) {
    peer.reset();
    start_node(mode);
    const Error e = orvik_cloud_test::error_of([&] { node_cloud_vm_screen(binding, "shot-1", true, 30000, out); });
    EXPECT_EQ(e.code, "NODE_PROTOCOL_ERROR") << mode << ": " << e.what();
    EXPECT_STREQ(e.what(), "Remote frame does not match its exact target or frozen image") << mode;
    EXPECT_FALSE(std::filesystem::exists(out)) << mode;
  }
}

// A viewer engine whose node is the outside peer: a good node's frames are
// shown pixel for pixel; each broken frame the peer's modes script stops the
// engine with the code a viewer must show, the machine still described.
TEST_F(RemotePages, AViewerOfTheOutsideNode) {
  const std::string vm = "vm-" + std::string(32, '7');
  const std::string runtime = "run-" + std::string(32, '5');
  const Json::Value binding = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm},
                                      {"node_id", node_id}, {"root_id", kRoot}, {"vm_id", vm},
                                      {"placement_revision", 1}});
  const std::filesystem::path description = base / "description.json";
  orvik_cloud_test::spit(description, encode(orvik_node_test::scripted_vm_description(binding, runtime, "running")));
  struct Case {
    const char* mode;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"node-viewer-good", ""},
      {"node-viewer-wider", "NODE_PROTOCOL_ERROR"},
      {"node-viewer-noncanonical", "NODE_PROTOCOL_ERROR"},
      {"node-viewer-notfinal", "NODE_PROTOCOL_ERROR"},
      {"node-viewer-unchanged", "NODE_PROTOCOL_ERROR"},
      {"node-viewer-stale", "STALE_RUNTIME"},
      {"node-viewer-refused", "CONFIG_CHANGED"},
  };
  for (const Case& c : cases) {
    peer.reset();
    start_node(c.mode, {"--description", description.string()});
    NodeViewerSession s(binding, cloud_api_request, node_cloud_connect_peer, "web");
    // Ticked every 10 ms; bounded only against a hang.
    Json::Value st;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < limit) {
      s.tick();
      st = s.status();
      if ((st["frame"]["frame_id"].asUInt64() >= 2 && st["has_frame"] == true) || !st["last_error"].isNull()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st["view"]["runtime"]["runtime_id"], runtime) << c.mode << ": " << encode(st);
    EXPECT_EQ(st["root_role"], "view") << c.mode;
    if (*c.error != '\0') {
      EXPECT_EQ(st["state"], "disconnected") << c.mode;
      EXPECT_EQ(st["last_error"], c.error) << c.mode << ": " << encode(st);
      EXPECT_EQ(st["has_frame"], false) << c.mode;
      continue;
    }
    EXPECT_EQ(st["state"], "connected") << c.mode << ": " << encode(st);
    EXPECT_EQ(st["runtime_id"], runtime) << c.mode;
    // The peer's picture: byte (x * 40 + y * 7) % 256 at sample x of row y, RGB.
    const std::shared_ptr<const DisplayFrame> frame = s.frame();
    ASSERT_TRUE(frame) << c.mode;
    ASSERT_EQ(frame->pixels.size(), 48u);
    std::string expected;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 4; ++x) {
        for (int channel : {2, 1, 0}) expected += static_cast<char>(((x * 3 + channel) * 40 + y * 7) % 256);
        expected += '\xff';
      }
    }
    EXPECT_EQ(std::string(frame->pixels.begin(), frame->pixels.end()), expected);
    EXPECT_EQ(frame->generation, 1u);
    EXPECT_EQ(st["control"]["state"], "view-only");
    // The viewer's role is "view": taking control is refused before anything is sent.
    s.set_active(true);
    EXPECT_EQ(orvik_cloud_test::error_of([&] { s.take_control(); }).code, "NODE_PERMISSION_DENIED");
  }
}

}  // namespace
}  // namespace orvik
