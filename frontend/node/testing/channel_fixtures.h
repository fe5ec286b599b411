// Test fixtures of node channels: one node, root, session and fingerprint,
// the claim, channel record and admission built on them, and a grant; and a
// private home holding one machine of the product for the node's handlers.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/cloud.h"
#include "frontend/node/identity.h"
#include "frontend/node/peering.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"

namespace orvik_node_test {

constexpr std::int64_t kMs = 1000000;

inline const std::string kNode = "node-" + std::string(32, 'a');
inline const std::string kRoot = "root-" + std::string(32, 'b');
inline const std::string kSession = "ns_" + std::string(32, 'c');
inline const std::string kFingerprint(64, 'd');
inline const std::string kChannel = "rtc_" + std::string(32, 'e');

inline Json::Value claim(const std::string& action = "show") {
  return orvik::object({{"node_id", kNode}, {"root_id", kRoot}, {"session_id", kSession}, {"node_revision", 1},
                        {"epoch", 1}, {"action", action}});
}

inline Json::Value record(const std::string& action = "show") {
  return orvik::object({{"transport", "webrtc"}, {"channel_id", kChannel}, {"request_id", "rtc-read-1"},
                        {"claim", claim(action)}, {"node_tls_fingerprint", kFingerprint}, {"state", "ready"},
                        {"created_at", "2024-01-01T00:00:00Z"}, {"observed_at", "2024-01-01T00:00:00Z"},
                        {"expires_at", "2024-01-01T00:02:00Z"}});
}

inline orvik::NodeChannelAdmission admission(const std::string& side, const std::string& family = "a",
                                             const std::string& owner = "owner1", const std::string& action = "show") {
  return {orvik::object({{"app_id", "app_orvik"}, {"owner_id", owner}, {"session_family_id", family}}), record(action),
          orvik::object({{"side", side}}), orvik::node_monotonic_ns() + 60000 * kMs};
}

inline Json::Value grant_for(const std::string& action = "show") {
  return orvik::object({{"node_id", kNode}, {"node_revision", 1}, {"session_id", kSession}, {"epoch", 1},
                        {"root_id", kRoot}, {"action", action}, {"tls_fingerprint", kFingerprint}});
}

// This computer's record of a registration that granted `roots` (an array
// of {root_id, role}), kept as `node register --grant` keeps it, for the
// fixtures' account. Makes the node identity when there is none.
inline void record_registration(const Json::Value& roots) {
  orvik::node_public_identity(true);
  orvik::node_record_registration(roots, 1, "app_orvik", "owner1");
}

// An admission for a channel to this computer's own node and root (the ids
// the test read from the product), claimed for `action`.
inline orvik::NodeChannelAdmission local_admission(const std::string& node_id, const std::string& root_id,
                                                   const std::string& action, const std::string& side,
                                                   const std::string& request_id) {
  const Json::Value claim = orvik::object({{"node_id", node_id}, {"root_id", root_id}, {"session_id", kSession},
                                           {"node_revision", 1}, {"epoch", 1}, {"action", action}});
  const Json::Value record = orvik::object(
      {{"transport", "webrtc"}, {"channel_id", kChannel}, {"request_id", request_id}, {"claim", claim},
       {"node_tls_fingerprint", kFingerprint}, {"state", "ready"}, {"created_at", "2024-01-01T00:00:00Z"},
       {"observed_at", "2024-01-01T00:00:00Z"}, {"expires_at", "2024-01-01T00:02:00Z"}});
  return {orvik::object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"}}), record,
          orvik::object({{"side", side}}), orvik::node_monotonic_ns() + 60000 * kMs};
}

// A gateway for which such a channel is current: the account, the node entry
// granting the root to `role` and the online session. Counts its calls in
// `calls` when given.
inline orvik::CloudCall current_gateway(const std::string& node_id, const std::string& root_id,
                                        const std::string& role, int* calls = nullptr) {
  return [=](const std::string&, const std::string& path, const Json::Value&, const std::string&, int) {
    if (calls) ++*calls;
    if (path == "/nodes/authority") {
      return orvik::object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                            {"observed_at", "2024-01-01T00:00:00Z"}, {"authority_expires_at", "2024-01-01T01:00:00Z"}});
    }
    if (path == "/nodes/" + node_id) {
      return orvik::object({{"node_id", node_id}, {"revision", 1}, {"state", "enrolled"},
                            {"tls_fingerprint", kFingerprint}, {"protocol", "orvik-node/1"},
                            {"roots", orvik::array({orvik::object({{"root_id", root_id}, {"role", role}})})}});
    }
    return orvik::object(
        {{"node_id", node_id}, {"node_revision", 1}, {"enrollment_state", "enrolled"}, {"online", true},
         {"liveness_source", "signed-control-lease"}, {"execution_ready", false},
         {"observed_at", "2024-01-01T00:00:00Z"},
         {"lease", orvik::object({{"node_id", node_id}, {"node_revision", 1}, {"session_id", kSession}, {"epoch", 1},
                                  {"tls_fingerprint", kFingerprint}, {"state", "active"},
                                  {"expires_at", "2024-01-01T00:00:45Z"}})}});
  };
}

// Two in-memory streams joined back to back.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::uint8_t> bytes[2];
  bool closed = false;
};

class MemoryStream : public orvik::NodePeerStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
  std::string transport_kind() const override { return "webrtc"; }
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override {
    std::unique_lock lock(pipe_->mutex);
    auto& in = pipe_->bytes[side_];
    if (!pipe_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !in.empty() || pipe_->closed; })) {
      throw orvik::Error("NODE_CHANNEL_TIMEOUT", "WebRTC read timed out");
    }
    if (in.empty()) throw orvik::Error("NODE_CHANNEL_CLOSED", "WebRTC peer is closed");
    const std::size_t n = std::min<std::size_t>(length, std::min<std::size_t>(in.size(), 16384));
    std::copy(in.begin(), in.begin() + static_cast<long>(n), buffer);
    in.erase(in.begin(), in.begin() + static_cast<long>(n));
    return static_cast<std::int32_t>(n);
  }
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t) override {
    std::lock_guard lock(pipe_->mutex);
    const std::size_t n = std::min<std::size_t>(length, 16384);
    pipe_->bytes[1 - side_].insert(pipe_->bytes[1 - side_].end(), bytes, bytes + n);
    pipe_->changed.notify_all();
    return static_cast<std::int32_t>(n);
  }
  void close() override {
    std::lock_guard lock(pipe_->mutex);
    pipe_->closed = true;
    pipe_->changed.notify_all();
  }
  // Raw bytes as the other side would send them.
  void inject(const std::string& raw) {
    std::lock_guard lock(pipe_->mutex);
    pipe_->bytes[side_].insert(pipe_->bytes[side_].end(), raw.begin(), raw.end());
    pipe_->changed.notify_all();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
  int side_;
};

// The machine "alpha" (a `dos` preset without a disk) made by the product
// in the home `peer` has open, in its default root, registered: the ids and
// the binding a node request names it by.
struct LocalMachine {
  std::string root_id, node_id, vm_id;
  Json::Value config, target;
};
inline LocalMachine local_machine(orvik_cloud_test::CloudPeer& peer) {
  LocalMachine m;
  EXPECT_EQ(peer.orvik({"create", "alpha", "--preset", "dos", "--disk-mib", "0"}).status, 0);
  EXPECT_EQ(peer.orvik({"root", "register", orvik::default_root().string()}).status, 0);
  m.root_id = peer.orvik({"root", "list", "--json"}).envelope["data"]["roots"][0]["root_id"].asString();
  m.node_id = orvik::text_of(orvik::local_node_identity()["node_id"]);
  m.config = peer.orvik({"show", "alpha", "--json"}).envelope["data"]["config"];
  m.vm_id = m.config["vm_id"].asString();
  record_registration(orvik::array({orvik::object({{"root_id", m.root_id}, {"role", "manager"}})}));
  m.target = orvik::object({{"schema", "orvik-vm-target/1"}, {"ref", m.node_id + "/" + m.vm_id},
                            {"node_id", m.node_id}, {"root_id", m.root_id}, {"vm_id", m.vm_id},
                            {"placement_revision", 1}});
  return m;
}

// A test in a private home holding that machine.
class LocalMachineTest : public ::testing::Test, public orvik_cloud_test::CloudPeer, public LocalMachine {
 protected:
  void SetUp() override {
    open_home();
    static_cast<LocalMachine&>(*this) = local_machine(*this);
  }
  void TearDown() override { close_home(); }
};

}  // namespace orvik_node_test
