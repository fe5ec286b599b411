// The viewer session engine against a real node: computer B serves "vm1"
// running the kit's test CD, this process is computer A and ticks one
// engine every 10 ms, as a viewer window does, through the account's own
// gateway and peer connector.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/control.h"
#include "frontend/node/viewer.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_node_test::Serving;

using orvik_node_test::shell_output;

class RemoteViewerEngine : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (shell_output("command -v compare convert").empty()) GTEST_SKIP() << "ImageMagick is not installed";
    start_with_serial();
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
    ASSERT_TRUE(serial_has("ORVIK-MB-READY")) << serial();
  }
  void TearDown() override {
    serving_.reset();
    ServedMachine::TearDown();
  }
  std::string serial() {
    return orvik_cloud_test::slurp(b_.default_root() / "vms" / b_data({"show", "vm1"})["config"]["vm_id"].asString() /
                                   "logs" / "serial.log");
  }
  // Only a hung guest reaches the bound.
  bool serial_has(const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (serial().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The binding of vm1 once A's inventory lists it (the node's first listing
  // may still be on its way).
  Json::Value binding() {
    Json::Value listed;
    for (int i = 0; i < 600; ++i) {
      listed = a_.data({"list"});
      for (const Json::Value& m : listed["machines"]) {
        if (m["name"] == "vm1") return vm_target_binding(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "A does not list vm1: " << encode(listed);
    return Json::Value();
  }
  // Ticks every 10 ms until `done` holds (bounded only against a hang).
  template <typename Done>
  bool tick_until(NodeViewerSession& session, Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < limit) {
      session.tick();
      if (done(session.status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Whether the frame shows one of B's own screenshots taken around it (the
  // text cursor blinks).
  bool equals_b_capture(const DisplayFrame& frame) {
    const fs::path raw = a_.base / "frame.bgra";
    orvik_cloud_test::spit(raw, std::string(frame.pixels.begin(), frame.pixels.end()));
    const fs::path png = a_.base / "frame.png";
    shell_output("convert -size " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " -depth 8 'bgra:" +
          raw.string() + "' -alpha off '" + png.string() + "'");
    for (int i = 0; i < 16; ++i) {
      const fs::path shot = b_.base / ("b" + std::to_string(i) + ".png");
      b_data({"screen", "capture", "vm1", "--output", shot.string()});
      if (shell_output("compare -metric AE '" + png.string() + "' '" + shot.string() + "' null:") == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
    return false;
  }

  std::unique_ptr<Serving> serving_;
};

TEST_F(RemoteViewerEngine, ShowsTheScreenAndTypesIntoTheMachineOfB) {
  const Json::Value target = binding();
  NodeViewerSession session(target, node_cloud_gateway(), node_cloud_connect_peer, "sdl");
  const Json::Value first = session.status();
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_EQ(first["refreshing"], true);
  ASSERT_TRUE(tick_until(session, [](const Json::Value& s) { return s["has_frame"] == true; }))
      << encode(session.status());

  const Json::Value s = session.status();
  EXPECT_EQ(s.getMemberNames(),
            (std::vector<std::string>{"active", "automatic_input_reacquire", "control", "frame", "has_frame",
                                      "last_error", "node_name", "owner_kind", "refreshing", "root_role",
                                      "runtime_id", "state", "target", "view", "visible"}));
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["target"], target);
  EXPECT_EQ(s["node_name"], "nodeB");
  EXPECT_EQ(s["root_role"], "manager");
  EXPECT_EQ(s["runtime_id"], b_data({"show", "vm1"})["runtime"]["runtime_id"]);
  EXPECT_TRUE(s["last_error"].isNull());
  EXPECT_EQ(s["control"]["state"], "view-only");
  EXPECT_EQ(s["control"]["automatic_reacquire"], false);
  EXPECT_EQ(s["frame"]["runtime_id"], s["runtime_id"]);
  const std::shared_ptr<const DisplayFrame> frame = session.frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->generation, 1u);
  EXPECT_EQ(frame->width, s["frame"]["width"].asUInt());
  EXPECT_TRUE(equals_b_capture(*frame));

  // Taking control needs focus; then a key reaches the guest, and a release
  // gives control back.
  EXPECT_EQ(orvik_cloud_test::error_of([&] { session.take_control(); }).code, "NODE_VIEW_INPUT_INACTIVE");
  session.set_active(true);
  session.take_control();
  ASSERT_TRUE(tick_until(session, [](const Json::Value& st) { return st["control"]["controlling"] == true; }))
      << encode(session.status());
  EXPECT_EQ(b_data({"show", "vm1"})["runtime"]["control"]["held"], true);
  const std::uint64_t generation = session.status()["control"]["surface_generation"].asUInt64();
  session.input("key", object({{"key", "a"}}), "viewer-key-1", generation);
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY 9e")) << serial();
  EXPECT_NE(serial().find("ORVIK-MB-KEY 1e"), std::string::npos);
  session.release_control();
  ASSERT_TRUE(tick_until(session, [](const Json::Value& st) {
    return st["control"]["state"] == "view-only" && st["control"]["release_state"] == "released";
  })) << encode(session.status());
  EXPECT_EQ(b_data({"show", "vm1"})["runtime"]["control"]["held"], false);
}

// A restart on B ends the old instance's frames; a refresh follows the new
// instance in the same engine.
TEST_F(RemoteViewerEngine, ARefreshFollowsARestartOnB) {
  NodeViewerSession session(binding(), node_cloud_gateway(), node_cloud_connect_peer, "web");
  ASSERT_TRUE(tick_until(session, [](const Json::Value& s) { return s["has_frame"] == true; }))
      << encode(session.status());
  const Json::Value before = session.status();
  b_data({"poweroff", "vm1"});
  b_data({"start", "vm1"});
  const std::string restarted = b_data({"show", "vm1"})["runtime"]["runtime_id"].asString();
  ASSERT_NE(Json::Value(restarted), before["runtime_id"]);
  ASSERT_TRUE(tick_until(session, [](const Json::Value& s) { return s["state"] == "disconnected"; }))
      << encode(session.status());
  EXPECT_EQ(session.status()["last_error"], "STALE_RUNTIME") << encode(session.status());
  EXPECT_EQ(session.status()["has_frame"], true);

  session.refresh();
  EXPECT_EQ(session.status()["state"], "connecting");
  ASSERT_TRUE(tick_until(session, [&](const Json::Value& s) {
    return s["runtime_id"] == restarted && s["has_frame"] == true;
  })) << encode(session.status());
  const Json::Value after = session.status();
  EXPECT_EQ(after["state"], "connected");
  EXPECT_TRUE(after["last_error"].isNull());
  EXPECT_EQ(after["control"]["runtime_id"], restarted);
  EXPECT_EQ(after["frame"]["runtime_id"], restarted);
}

// Between their due times the currency checks of the frames, on A and on
// B, read their kept answers: a still screen shown frame after frame costs
// the gateway at most one check request per ten frames. A grant taken away
// on the server (a new node revision, as the directory makes it) still ends
// the viewing.
TEST_F(RemoteViewerEngine, KeptChecksBetweenFramesAndARevokedGrantEndsViewing) {
  NodeViewerSession session(binding(), node_cloud_gateway(), node_cloud_connect_peer, "sdl");
  ASSERT_TRUE(tick_until(session, [](const Json::Value& s) { return s["has_frame"] == true; }))
      << encode(session.status());
  // Each frame the engine takes carries the request id it was fetched with.
  Json::Value last = session.status()["frame"]["request_id"];
  int frames = 0;
  const auto count_frames = [&](const Json::Value& s) {
    if (s["frame"]["request_id"] != last) {
      last = s["frame"]["request_id"];
      ++frames;
    }
    return !s["last_error"].isNull() || frames >= 40;
  };
  server_.reset_log();
  ASSERT_TRUE(tick_until(session, count_frames)) << encode(session.status());
  ASSERT_TRUE(session.status()["last_error"].isNull()) << encode(session.status());
  // The checks' reads of account, node entry and session.
  int checks = 0;
  for (const Json::Value& entry : server_.log("/api/v1/nodes")) {
    const std::string id = entry["headers"]["X-Request-ID"].asString();
    checks += id.rfind("node-current-", 0) == 0 || id.rfind("vm-authority-", 0) == 0;
  }
  std::printf("%d check requests for %d frames\n", checks, frames);
  EXPECT_LE(checks * 10, frames) << checks << " check requests for " << frames << " frames";

  server_.control("POST", "/test/nodes/control_change",
                  object({{"node_id", session.status()["target"]["node_id"]}, {"roots", Json::Value(Json::arrayValue)}}));
  // The channel in use ends: the viewing stops before that channel could
  // have carried its 64 frames (and the next channel would be refused).
  frames = 0;
  ASSERT_TRUE(tick_until(session, [&](const Json::Value& s) {
    count_frames(s);
    return s["state"] == "disconnected";
  })) << encode(session.status());
  EXPECT_LT(frames, 64);
  EXPECT_FALSE(session.status()["last_error"].isNull());
  std::printf("viewing ended: %s\n", session.status()["last_error"].asString().c_str());
}

// With a gateway that keeps connections, each of the engine's jobs (the
// description's, and the first picture's that opens the screen channel)
// makes its requests over one connection of its own: the login and grant
// reads of both jobs ride at most one connection a job, against one a
// request the way before (ORVIK_VIEWER_KEEP=0).
TEST_F(RemoteViewerEngine, EachJobsRequestsShareOneGatewayConnection) {
  const Json::Value target = binding();
  server_.control("POST", "/test/connections/keep", object({{"keep", true}}));
  for (const bool keeps : {true, false}) {
    if (keeps) {
      ::unsetenv("ORVIK_VIEWER_KEEP");
    } else {
      ::setenv("ORVIK_VIEWER_KEEP", "0", 1);
    }
    server_.reset_log();
    {
      NodeViewerSession session(target, node_cloud_gateway(), node_cloud_connect_peer, "sdl");
      ASSERT_TRUE(tick_until(session, [](const Json::Value& s) { return s["has_frame"] == true; }))
          << encode(session.status());
    }
    // The engine's own reads (login, node entry) and its gateway's (login,
    // grant) for the description and the first picture; the input
    // controller makes none before it is asked for control.
    int requests = 0;
    std::set<int> connections;
    for (const Json::Value& entry : server_.log("/api/v1/nodes")) {
      const std::string id = entry["headers"]["X-Request-ID"].asString();
      for (const char* kind : {"viewer-authority-", "viewer-role-", "vm-authority-", "vm-node-"}) {
        if (id.rfind(kind, 0) == 0) {
          ++requests;
          connections.insert(entry["connection"].asInt());
        }
      }
    }
    std::printf("%s: %d requests on %zu connections\n", keeps ? "kept" : "before", requests, connections.size());
    EXPECT_GE(requests, 6);
    if (keeps) {
      EXPECT_LE(connections.size(), 2u) << requests << " requests";
    } else {
      EXPECT_EQ(connections.size(), static_cast<std::size_t>(requests));
    }
  }
  ::unsetenv("ORVIK_VIEWER_KEEP");
  server_.control("POST", "/test/connections/keep", object({{"keep", false}}));
}

}  // namespace
}  // namespace orvik
