// A bridged member's link change and the close of its session wait on the
// host service: the broker makes them outside its mutex, so the other
// members of the root keep their frames meanwhile, and a release that comes
// in between closes the session once the call returns.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "frontend/network/broker/bridge.h"
#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/switch_frames.h"
#include "frontend/network/broker/test_support.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik::network {
namespace {

using namespace frames;

const Mac mac_a{0x02, 0, 0, 0, 0, 0x0A}, mac_b{0x02, 0, 0, 0, 0, 0x0B};

// A session whose link call blocks until the test lets it go.
class BlockingSession : public NetworkBridgeSession {
 public:
  void link(bool up) override {
    entered.set_value();
    released.wait();
    last_link = up;
  }
  void reconnect() override {}
  bool send(const std::uint8_t*, std::size_t) override { return true; }
  std::vector<std::uint8_t> receive() override { return {}; }
  void close() override { ++*closes; }
  Json::Value receipt() const override { return object({{"backend", "linux-tap"}}); }

  std::promise<void> entered;
  std::shared_future<void> released;
  bool last_link = true;
  std::shared_ptr<int> closes = std::make_shared<int>(0);
};

// The engine's end of a member's channel.
struct Engine {
  explicit Engine(const NetworkTransport& transport) : handle(orvik_network_open(transport.name().c_str())) {}
  ~Engine() { orvik_network_close(handle); }
  OrvikNetworkHandle* handle;
};

class BridgeLink : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    runtime_lock = testing::broker_with_running_alpha(broker, default_root(), runtime);

    // Two switch members and one bridged member on one internal network.
    Json::Value def = object({{"network_id", "net-link"},
                              {"revision", 1},
                              {"type", "internal"},
                              {"ipv4", object({{"cidr", "10.9.8.0/24"}, {"dns", "10.9.8.2"}, {"dhcp_start", "10.9.8.20"}})}});
    auto group = std::make_unique<Group>(def);
    for (const auto& [nic, mac, address] : {std::tuple{"nic-1", mac_a, ip(10, 9, 8, 10)},
                                            std::tuple{"nic-2", mac_b, ip(10, 9, 8, 11)}}) {
      const std::string key = std::string("alpha/") + nic;
      group->switch_->add_member({key, mac, address, std::string(nic) + "." + network_zone("net-link"), false});
      group->channels.emplace(key, channel(nic));
      group->link(key, true);
    }
    auto fake = std::make_unique<BlockingSession>();
    fake->released = release.get_future().share();
    session = fake.get();
    closes = fake->closes;
    entered = fake->entered.get_future();
    Channel bridged = channel("nic-3");
    bridged.session = std::move(fake);
    bridged.connected = true;
    group->channels.emplace("alpha/nic-3", std::move(bridged));
    broker->groups["net-link"] = std::move(group);
  }
  void TearDown() override {
    runtime_lock.reset();
    broker.reset();
    PrivateHome::TearDown();
  }

  Channel channel(const std::string& nic) {
    Channel c;
    c.transport = std::make_unique<NetworkTransport>(network_transport_name(), true);
    c.vm_id = "alpha";
    c.runtime_id = runtime;
    c.nic = object({{"id", nic}});
    return c;
  }
  Json::Value request(const std::string& op, const Json::Value& extra = Json::Value(Json::objectValue)) {
    Json::Value r = object({{"network_protocol", 1},
                            {"network_build_id", network_build_id()},
                            {"root_id", member(broker->store->record, "root_id")},
                            {"op", op},
                            {"vm_id", "alpha"},
                            {"runtime_id", runtime}});
    for (const std::string& name : extra.getMemberNames()) r[name] = extra[name];
    return r;
  }
  Channel& at(const std::string& key) { return broker->groups.at("net-link")->channels.at(key); }
  // Runs the link request on a thread of its own, as a second client.
  std::thread link_in_background(std::string& outcome) {
    return std::thread([this, &outcome] {
      try {
        broker->handle(request("link", object({{"nic_id", "nic-3"}, {"connected", false}})));
        outcome = "ok";
      } catch (const Error& e) {
        outcome = e.code + " " + e.what();
      }
    });
  }

  std::unique_ptr<Broker> broker;
  std::unique_ptr<FileLock> runtime_lock;
  const std::string runtime = "run-" + std::string(32, 'a');
  std::promise<void> release;
  std::future<void> entered;
  BlockingSession* session = nullptr;
  std::shared_ptr<int> closes;
};

TEST_F(BridgeLink, OtherMembersKeepTheirFramesWhileABridgedLinkCallWaits) {
  Engine one(*at("alpha/nic-1").transport), two(*at("alpha/nic-2").transport);
  ASSERT_NE(one.handle, nullptr);
  ASSERT_NE(two.handle, nullptr);
  std::string outcome;
  std::thread client = link_in_background(outcome);
  entered.wait();  // the link call has reached the host service and blocks there

  const Bytes frame = ethernet(mac_b, mac_a, 0x0800, ipv4(ip(10, 9, 8, 10), ip(10, 9, 8, 11), 17, Bytes(32, 7)));
  std::vector<std::uint8_t> got(2048);
  int received = -1;
  bool locked = false;
  {
    // The broker's mutex is free while the call waits: one data-plane pass
    // carries nic-1's frame to nic-2 and leaves the lent member alone.
    std::unique_lock<std::mutex> guard(broker->mutex, std::try_to_lock);
    locked = guard.owns_lock();
    if (locked) {
      EXPECT_EQ(at("alpha/nic-3").lent, session);
      EXPECT_EQ(orvik_network_send(one.handle, frame.data(), frame.size()), static_cast<int>(frame.size()));
      broker->pass_locked();
      received = orvik_network_receive(two.handle, got.data(), got.size());
    }
  }
  release.set_value();
  client.join();
  ASSERT_TRUE(locked) << "the broker's mutex was held across the bridged link call";
  ASSERT_EQ(received, static_cast<int>(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));

  EXPECT_EQ(outcome, "ok");
  Channel& bridged = at("alpha/nic-3");
  EXPECT_EQ(bridged.lent, nullptr);
  EXPECT_EQ(bridged.session.get(), session);
  EXPECT_FALSE(bridged.connected);
  EXPECT_FALSE(session->last_link);
  EXPECT_EQ(*closes, 0);
}

TEST_F(BridgeLink, AReleaseWhileTheCallWaitsClosesTheSessionAfterIt) {
  std::string outcome;
  std::thread client = link_in_background(outcome);
  entered.wait();
  Json::Value released;
  try {
    released = broker->handle(request("release"));
  } catch (const Error& e) {
    ADD_FAILURE() << e.code << " " << e.what();
  }
  const bool closed_early = *closes != 0;
  release.set_value();
  client.join();
  EXPECT_EQ(released["data"]["released"], Json::Value(true)) << encode(released);
  EXPECT_FALSE(closed_early);
  EXPECT_EQ(broker->groups.count("net-link"), 0u);
  EXPECT_EQ(outcome, "NETWORK_BACKEND_UNAVAILABLE Current NIC channel is missing; reconcile before connecting");
  EXPECT_EQ(*closes, 1);
}

// A session that fails in one call and whose close blocks until the test
// lets it go.
class FailingSession : public NetworkBridgeSession {
 public:
  FailingSession(std::string fails_in, std::string backend) : fails_in_(std::move(fails_in)), backend_(std::move(backend)) {}
  void link(bool) override {
    if (fails_in_ == "link") throw Error("STATE_UNKNOWN", "Bridge control acknowledgment timed out");
  }
  void reconnect() override {}
  bool send(const std::uint8_t*, std::size_t) override { return true; }
  std::vector<std::uint8_t> receive() override {
    if (fails_in_ == "receive") throw Error("PROTOCOL_MISMATCH", "Invalid bridge Ethernet message");
    return {};
  }
  void close() override {
    if (++*closes > 1) return;
    entered.set_value();
    released.wait();
  }
  Json::Value receipt() const override { return object({{"backend", backend_}}); }

  std::promise<void> entered;
  std::shared_future<void> released;
  std::shared_ptr<int> closes = std::make_shared<int>(0);

 private:
  std::string fails_in_, backend_;
};

struct CloseCase {
  const char* name;
  const char* fails_in;  // "link": a link request's call; "receive": a data-plane pass
  const char* backend;   // "linux-tap" fails its channel alone, any other backend its network
  const char* channel_error;
  bool network_fails;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class BridgeClose : public BridgeLink, public ::testing::WithParamInterface<CloseCase> {
 protected:
  void SetUp() override {
    BridgeLink::SetUp();
    // The bridged member sits on a bridged network of its own, beside the
    // internal network whose members exchange frames.
    broker->groups.at("net-link")->channels.erase("alpha/nic-3");
    auto group = std::make_unique<Group>(object({{"network_id", "net-lan"}, {"revision", 1}, {"type", "bridged"}}));
    auto fake = std::make_unique<FailingSession>(GetParam().fails_in, GetParam().backend);
    fake->released = close_release.get_future().share();
    failing = fake.get();
    close_count = fake->closes;
    close_entered = fake->entered.get_future();
    Channel bridged = channel("nic-3");
    bridged.session = std::move(fake);
    bridged.connected = true;
    group->channels.emplace("alpha/nic-3", std::move(bridged));
    broker->groups["net-lan"] = std::move(group);
  }
  Channel& bridged() { return broker->groups.at("net-lan")->channels.at("alpha/nic-3"); }

  std::promise<void> close_release;
  std::future<void> close_entered;
  FailingSession* failing = nullptr;
  std::shared_ptr<int> close_count;
};

TEST_P(BridgeClose, AClosingSessionDoesNotStallTheFramesOfOtherMembers) {
  const CloseCase& c = GetParam();
  Engine one(*at("alpha/nic-1").transport), two(*at("alpha/nic-2").transport);
  ASSERT_NE(one.handle, nullptr);
  ASSERT_NE(two.handle, nullptr);
  std::string outcome = "none";
  std::thread background([&] {
    try {
      if (std::string(c.fails_in) == "link")
        broker->handle(request("link", object({{"nic_id", "nic-3"}, {"connected", false}})));
      else
        broker->pass();
      outcome = "ok";
    } catch (const Error& e) {
      outcome = e.code + " " + e.what();
    }
  });
  close_entered.wait();  // the failed session's close has reached the host service and blocks there

  const Bytes frame = ethernet(mac_b, mac_a, 0x0800, ipv4(ip(10, 9, 8, 10), ip(10, 9, 8, 11), 17, Bytes(32, 7)));
  std::vector<std::uint8_t> got(2048);
  int received = -1;
  bool locked = false;
  Json::Value status;
  {
    std::unique_lock<std::mutex> guard(broker->mutex, std::try_to_lock);
    locked = guard.owns_lock();
    if (locked) {
      EXPECT_EQ(bridged().lent, failing);
      EXPECT_EQ(orvik_network_send(one.handle, frame.data(), frame.size()), static_cast<int>(frame.size()));
      broker->pass_locked();
      received = orvik_network_receive(two.handle, got.data(), got.size());
      status = broker->status_locked();
    }
  }
  close_release.set_value();
  background.join();
  ASSERT_TRUE(locked) << "the broker's mutex was held across the session's close";
  ASSERT_EQ(received, static_cast<int>(frame.size()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
  // While the close runs the member reports its cleanup as pending.
  for (const Json::Value& network : status["networks"]) {
    if (network["network_id"] == Json::Value("net-lan")) {
      EXPECT_EQ(network["members"][0]["cleanup_pending"], Json::Value(true)) << encode(status);
    }
  }

  // The closed session goes back to its failed channel.
  {
    std::unique_lock<std::mutex> guard(broker->mutex);
    broker->session_returned.wait(guard, [&] { return bridged().session != nullptr; });
  }
  if (std::string(c.fails_in) == "link")
    EXPECT_EQ(outcome, "STATE_UNKNOWN Bridge control acknowledgment timed out");
  else
    EXPECT_EQ(outcome, "ok");
  Group& lan = *broker->groups.at("net-lan");
  EXPECT_EQ(bridged().session.get(), failing);
  EXPECT_EQ(bridged().lent, nullptr);
  EXPECT_FALSE(bridged().close_pending);
  EXPECT_FALSE(bridged().connected);
  EXPECT_EQ(*close_count, 1);
  if (c.network_fails) {
    EXPECT_EQ(lan.error["code"], Json::Value(c.channel_error));
    EXPECT_TRUE(bridged().error.isNull());
  } else {
    EXPECT_TRUE(lan.error.isNull());
    EXPECT_EQ(bridged().error["code"], Json::Value(c.channel_error));
  }
  EXPECT_TRUE(broker->groups.at("net-link")->error.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BridgeClose,
    ::testing::Values(CloseCase{"FailedLinkCall", "link", "linux-tap", "STATE_UNKNOWN", false},
                    CloseCase{"FrameError", "receive", "linux-tap", "PROTOCOL_MISMATCH", false},
                    CloseCase{"FailedNetwork", "receive", "shared-port", "PROTOCOL_MISMATCH", true}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(BridgeLink, AReleaseWhileAFailedSessionClosesDropsTheSessionAfterTheClose) {
  // nic-3's close after a failure blocks; the machine's release meanwhile
  // takes the channel, and the session ends once its close returns.
  auto fake = std::make_unique<FailingSession>("receive", "linux-tap");
  std::promise<void> let_go;
  fake->released = let_go.get_future().share();
  std::future<void> closing = fake->entered.get_future();
  std::shared_ptr<int> count = fake->closes;
  at("alpha/nic-3").session = std::move(fake);
  std::thread pass([&] { broker->pass(); });
  closing.wait();
  Json::Value released = broker->handle(request("release"));
  EXPECT_EQ(released["data"]["released"], Json::Value(true)) << encode(released);
  EXPECT_EQ(broker->groups.count("net-link"), 0u);
  let_go.set_value();
  pass.join();
  // The closer thread ends once it has handed everything back or dropped it.
  broker.reset();
  EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace orvik::network
