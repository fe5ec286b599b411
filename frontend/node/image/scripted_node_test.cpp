// The image client against another computer that plays an image node by
// script: the outside WebRTC peer (a Python program) signs in as the node,
// answers every channel the client opens through the cloud test server and
// counts the requests it receives. A lost answer to "accept" leaves the task
// uncertain and is recovered by asking for it, never by a second "accept";
// one connection carries no more than 63 requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/control.h"
#include "frontend/node/identity.h"
#include "frontend/node/image/image_client.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// The same root is enrolled at the cloud, passed to the peer and named in the task's reference;
// the three have to agree.
const std::string kRoot = "root-" + std::string(32, 'b');
const std::string kStamp = "2026-01-01T00:00:00Z";

// SetUp signs in, enrolls this computer's identity as the node, brings it online and starts the
// peer with a script file. Tests change the node's behaviour by rewriting that file, and collect()
// turns the peer's output into counts of channels and requests.
class ScriptedImageNode : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    const std::string reason = orvik_test::private_network(4);
    if (!reason.empty()) {
      // Remembered for TearDown, which must not undo a base SetUp that never ran.
      skipped = true;
      GTEST_SKIP() << reason;
    }
    CloudTest::SetUp();
    sign_in();
    // The owner's id comes from the signed-in session and is needed below to enroll the node under
    // the same account.
    const Json::Value authority = cloud_api_request("GET", "/nodes/authority", Json::Value(), "t-authority", 5000);
    const Json::Value identity = node_public_identity(true);
    node_id = identity["node_id"].asString();
    control("POST", "/test/nodes/enroll",
            object({{"node_id", node_id}, {"owner_id", authority["owner_id"]}, {"public_key", identity["public_key"]},
                    {"tls_fingerprint", identity["tls_fingerprint"]},
                    {"roots", array({object({{"root_id", kRoot}, {"role", "manager"}})})}}));
    agent = std::make_unique<NodeControlAgent>(cloud_api_request);
    // The node has to be online before a client can open a channel to it, so setup stops here if
    // the agent's first step does not get there.
    ASSERT_EQ(agent->step(false)["connection_state"], "online");
    script_file = base / "script.json";
    // The hash is a filler, not computed from an image. descriptor() and progress() repeat it
    // together with the size of 100, so their answers fit this body.
    body = object({{"schema_version", 1},
                   {"operation", "run"},
                   {"request_id", "scripted-1"},
                   {"location", object({{"schema", "orvik-node-image-location/1"},
                                        {"node_id", node_id},
                                        {"root_id", kRoot}})},
                   {"source", object({{"schema", "orvik-node-image-source/1"},
                                      {"kind", "client-package"},
                                      {"image_sha256", std::string(64, 'e')},
                                      {"image_bytes", 100},
                                      {"transfer_bytes", 1000},
                                      {"object_count", 1}})},
                   {"arguments", object({{"name", "copy"}, {"guest_arch", "x64"}})}});
    ref = node_id + "/" + kRoot + "/image/scripted-1";
    // The peer receives the script's path at its start, so the file exists before then, at first
    // with no scripted answers.
    write_script(object({}));
    // The peer runs under a session of the node, separate from the client's own sign-in.
    const Json::Value session = control("POST", "/test/nodes/node_sign_in");
    peer = std::make_unique<orvik_test::Program>(std::vector<std::string>{
        "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "answer", "--mode", "node-image-script", "--gateway",
        origin + "/api/v1", "--ca", ca_file, "--token", session["accessToken"].asString(), "--node", node_id,
        "--root", kRoot, "--script", script_file.string()});
  }
  void TearDown() override {
    // The peer talks to the cloud server, so it stops before the base class tears that down. After
    // a skipped setup the pointer is null and this does nothing.
    peer.reset();
    if (!skipped) CloudTest::TearDown();
  }

  // Writes a neighbouring file and renames it over the script, so the running peer reads either
  // the old script or the new one, never half of one. The temporary stream is closed at the end of
  // its statement, before the rename.
  void write_script(const Json::Value& script) {
    const fs::path temporary = script_file.string() + ".new";
    std::ofstream(temporary) << encode(script);
    fs::rename(temporary, script_file);
  }

  // The node's receipt of the admitted body, as a node answers it.
  Json::Value receipt() const {
    // Serves both as the scripted answer and as the expected result. The times are fixed, so
    // repeated calls give the same receipt.
    return object({{"schema", "orvik-node-image-task/1"},
                   {"request_id", body["request_id"]},
                   {"request_ref", ref},
                   {"request_sha256", digest(cloud_canonical_json(body))},
                   {"location", body["location"]},
                   {"operation", "run"},
                   {"source", body["source"]},
                   {"state", "accepted"},
                   {"accepted_at", kStamp},
                   {"updated_at", kStamp},
                   {"result", Json::Value()},
                   {"receipt_is_current_authority", false}});
  }
  Json::Value descriptor() const {
    return object({{"kind", "descriptor"}, {"sha256", body["source"]["image_sha256"]}, {"size", 100}});
  }
  // The node's progress of the descriptor: nothing received yet.
  Json::Value progress() const {
    // The 100 bytes fit in one chunk, hence the single missing chunk 0.
    return object({{"schema", "orvik-node-image-object/1"},
                   {"request_ref", ref},
                   {"request_sha256", digest(cloud_canonical_json(body))},
                   {"kind", "descriptor"},
                   {"sha256", body["source"]["image_sha256"]},
                   {"size", 100},
                   {"state", "receiving"},
                   {"received_bytes", 0},
                   {"missing_chunks", array({0})},
                   {"pending_chunk", Json::Value()},
                   {"package_validated", false},
                   {"VM_created", false}});
  }

  // The peer's events so far: every line up to a quiet `quiet_ms`.
  void collect(int quiet_ms = 500) {
    // Stops at the first wait that brings no JSON object. The counts are added to those of earlier
    // calls, so expectations after a second collect() are totals for the whole test.
    for (;;) {
      const Json::Value line = peer->line(quiet_ms);
      if (!line.isObject()) return;
      if (line["event"] == "channel") channels.push_back(line["action"].asString());
      if (line["event"] == "request") {
        ++operations[line["operation"].asString()];
        per_channel[line["channel"].asInt()]++;
      }
    }
  }

  Json::Value record() const {
    // The client's own file for this task, found by account and request id; reading it shows what
    // the client would know after a restart.
    return decode(orvik_cloud_test::slurp(node_image_client_record_path(
        object({{"app_id", "app_orvik"}, {"owner_id", owner()}}), "scripted-1")));
  }
  std::string owner() const {
    return cloud_api_request("GET", "/nodes/authority", Json::Value(), "t-owner", 5000)["owner_id"].asString();
  }

  bool skipped = false;
  std::string node_id, ref;
  fs::path script_file;
  Json::Value body;
  std::unique_ptr<NodeControlAgent> agent;
  std::unique_ptr<orvik_test::Program> peer;
  std::vector<std::string> channels;
  std::map<std::string, int> operations;
  // Keyed by the peer's channel number; the first channel is 1.
  std::map<int, int> per_channel;
};

TEST_F(ScriptedImageNode, ALostAcceptAnswerIsQueriedNeverSentAgain) {
  // The peer receives the accept but gives no answer, so the client cannot tell whether the task
  // exists.
  write_script(object({{"accept", "drop"}}));
  const Error lost = orvik_cloud_test::error_of([&] { node_cloud_image_accept(body, 20000); });
  EXPECT_EQ(lost.code, "OUTCOME_UNKNOWN") << lost.what();
  EXPECT_STREQ(lost.what(), "Query the original image request; no new task or alternate location was sent");
  EXPECT_EQ(lost.details["request_ref"], ref);
  EXPECT_EQ(lost.details["cause_code"], "NODE_CHANNEL_CLOSED") << encode(lost.details);
  // The record holds an attempted send without a receipt, and that state calls for a query instead
  // of another accept.
  const Json::Value uncertain = record();
  EXPECT_EQ(uncertain["send_attempted"], true);
  EXPECT_EQ(uncertain["transports"].size(), 1u);
  EXPECT_TRUE(uncertain["last_receipt"].isNull());

  // Repeats ask for the task; the node saw one "accept" in all.
  write_script(object({{"accept", object({{"data", receipt()}})}, {"request", object({{"data", receipt()}})}}));
  // The script would now answer an accept too, so a wrong second accept would return the same
  // receipt; the counts below are what tells the two apart.
  for (int i = 0; i < 2; ++i) {
    const Json::Value answer = node_cloud_image_accept(body, 20000);
    EXPECT_EQ(cloud_canonical_json(answer), cloud_canonical_json(receipt())) << i;
  }
  collect();
  EXPECT_EQ(operations["accept"], 1);
  EXPECT_EQ(operations["request"], 2);
  // The accept opened its channel with "create", and each repeat opened one with "show".
  EXPECT_EQ(channels, (std::vector<std::string>{"create", "show", "show"}));
  const Json::Value kept = record();
  // The queries leave the list of transports as it was after the accept, while the receipt they
  // brought is stored.
  EXPECT_EQ(kept["transports"], uncertain["transports"]);
  EXPECT_EQ(cloud_canonical_json(kept["last_receipt"]), cloud_canonical_json(receipt()));

  // A node that refuses the query leaves the task uncertain under its id.
  write_script(object({{"request", object({{"error", "NOT_FOUND"}})}}));
  // Even NOT_FOUND is not taken as proof that the task was never admitted: the result stays
  // unknown, and the count below shows that no new accept follows.
  const Error refused = orvik_cloud_test::error_of([&] { node_cloud_image_accept(body, 20000); });
  EXPECT_EQ(refused.code, "OUTCOME_UNKNOWN") << refused.what();
  EXPECT_EQ(refused.details["cause_code"], "NOT_FOUND");
  collect();
  EXPECT_EQ(operations["accept"], 1);
}

TEST_F(ScriptedImageNode, AConnectionCarriesSixtyThreeRequestsThenAFreshOneIsOpened) {
  write_script(object({{"accept", object({{"data", receipt()}})}, {"object_progress", object({{"data", progress()}})}}));
  node_cloud_image_accept(body, 20000);
  {
    // The inner scope closes this connection before the events are collected. It is the second
    // channel, since the accept used the first.
    const auto transfer = node_cloud_image_transfer(ref, 120000);
    for (int i = 0; i < 63; ++i) {
      ASSERT_EQ(transfer->progress(descriptor())["state"], "receiving") << i;
    }
    EXPECT_EQ(transfer->messages(), 63u);
    // The 64th request is refused by the client itself; the peer's count for channel 2 stays at
    // 63.
    const Error full = orvik_cloud_test::error_of([&] { transfer->progress(descriptor()); });
    EXPECT_EQ(full.code, "NODE_CHANNEL_CLOSED");
    EXPECT_STREQ(full.what(), "Open a fresh connection for the same original image task and query its progress");
  }
  collect();
  EXPECT_EQ(channels, (std::vector<std::string>{"create", "create"}));
  EXPECT_EQ(per_channel[2], 63);
  EXPECT_EQ(operations["object_progress"], 63);

  // The same task goes on over a fresh connection.
  const auto fresh = node_cloud_image_transfer(ref, 30000);
  EXPECT_EQ(fresh->progress(descriptor())["missing_chunks"], array({0}));
  collect();
  EXPECT_EQ(channels.size(), 3u);
  // The limit belongs to a connection, not to the task, so the count starts again at 1.
  EXPECT_EQ(per_channel[3], 1);
}

TEST_F(ScriptedImageNode, NoBytesForATaskNeverSent) {
  write_script(object({{"accept", object({{"data", receipt()}})}}));
  node_cloud_image_accept(body, 20000);
  // Takes in the accept's channel now, so the total at the end shows whether the refused transfer
  // opened another.
  collect();
  // The record as it would stand had the accept never been sent.
  Json::Value unsent = record();
  // Both fields are reset: a kept receipt would still prove that the task had been admitted.
  unsent["send_attempted"] = false;
  unsent["last_receipt"] = Json::Value();
  const fs::path path =
      node_image_client_record_path(object({{"app_id", "app_orvik"}, {"owner_id", owner()}}), "scripted-1");
  fs::remove(path);
  std::ofstream(path) << encode(unsent);
  const Error e = orvik_cloud_test::error_of([&] { node_cloud_image_transfer(ref, 20000); });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(e.what(), "Read the original admission before transferring image bytes");
  collect();
  // Still the accept's channel alone, so the refusal came before any connection was opened.
  EXPECT_EQ(channels.size(), 1u);
}

}  // namespace
}  // namespace orvik
