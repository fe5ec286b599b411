// Independent NAT subnets against the host's routes: the route query and the
// last step of the store-wide validation, on a filled-in host.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/network/test_host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::FakeHost;
using testing_support::ip;

// Checks the overlap query by itself, with routes given as JSON and no host involved.
TEST(NatSubnetRoutes, RouteQuery) {
  const Json::Value routes = decode(R"([
    {"cidr": "0.0.0.0/0"}, {"cidr": ""}, {"gateway": "192.0.2.1"},
    {"cidr": "192.168.1.0/24"}, {"cidr": "10.0.0.0/8"}, {"cidr": "10.0.2.7/32"}, {"cidr": "10.0.2.0/25"}
  ])");
  struct Case {
    const char* cidr;
    int found;  // index of the reported route, -1 for none
  } cases[] = {
      {"10.0.2.0/24", 4},       // contained in a VPN route, the first of three overlaps
      {"10.0.2.0/28", 4},       //
      {"192.168.1.128/25", 3},  // inside an on-link subnet
      {"192.168.0.0/16", 3},    // containing it
      {"172.16.0.0/24", -1},    // disjoint: the default and the routes without a range never count
      {"192.168.2.0/24", -1},
  };
  for (const Case& c : cases) {
    // Starts as null for every case, so the comparison below also shows that a miss leaves it
    // untouched.
    Json::Value found(Json::nullValue);
    EXPECT_EQ(net::overlaps_routes(c.cidr, routes, &found), c.found >= 0) << c.cidr;
    EXPECT_EQ(found, c.found >= 0 ? routes[c.found] : Json::Value()) << c.cidr;
  }
  // The caller may pass no place for the route when it needs just the yes or no.
  EXPECT_TRUE(net::overlaps_routes("10.0.2.0/24", routes, nullptr));
  EXPECT_FALSE(net::overlaps_routes("10.0.2.0/24", decode(R"([{"cidr": "0.0.0.0/0"}])"), nullptr));
  // An empty route list overlaps nothing.
  EXPECT_FALSE(net::overlaps_routes("10.0.2.0/24", Json::Value(Json::arrayValue), nullptr));
}

// A schema 2 machine with one independent NAT card on 10.0.2.0/24.
Json::Value machine() {
  // The stored positions must satisfy the schema 2 rules of layout(): one entry each for display,
  // usb and audio, with 0 and 31 kept for the q35 chipset. The card sits at the free position 3.
  return decode(R"({
    "schema_version": 2, "config_revision": 1, "vm_id": "vm1", "name": "vm1", "guest_arch": "x86_64",
    "machine": "pc-q35-11.1", "input": "usb-tablet", "audio": "hda",
    "devices": [], "media": {}, "pci_layout": {"display": 1, "usb": 2, "audio": 4},
    "network": {"interfaces": [{
      "id": "nic-lan", "slot": 3, "enabled": true, "mode": "nat", "model": "virtio-net-pci",
      "mac": "02:00:00:00:00:01", "link_state": "connected", "nat_cidr": "10.0.2.0/24", "forwards": []}]}
  })");
}

// Returns a reference into the given configuration, so the cases below edit their copy in place.
Json::Value& nic(Json::Value& config) { return config["network"]["interfaces"][0]; }

// Gives each test a store and a host with two links, so that a reported route can be traced to its
// interface. Both are released before the private home is torn down.
class NatSubnetCheck : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    store = std::make_unique<Store>(default_root(), true);
    host = std::make_unique<FakeHost>();
    host->ethernet("eth0", 2, {{ip(192, 168, 1, 20), 24}});
    // The link is added as an Ethernet one and then turned into a tunnel. Its index 7 is what the
    // VPN routes below refer to.
    host->ethernet("tun0", 7, {{ip(10, 8, 0, 2), 32}}).type = HostLink::kTunnel;
  }
  void TearDown() override {
    host.reset();
    store.reset();
    PrivateHome::TearDown();
  }
  std::unique_ptr<Store> store;
  std::unique_ptr<FakeHost> host;
};

// A card's subnet is checked against the routes when it is new or changed; an unchanged card is
// left alone, so a VPN that comes up later does not block other edits.
TEST_F(NatSubnetCheck, NewSubnetsMustMissEverySpecificRoute) {
  const HostRoute default_route{0, 0, ip(192, 168, 1, 1), 2, 100};
  const HostRoute lan{ip(192, 168, 1, 0), 24, 0, 2, 100};
  const HostRoute vpn{ip(10, 0, 0, 0), 8, 0, 7, 50};
  const HostRoute one_host{ip(10, 0, 2, 15), 32, 0, 7, 50};
  const Json::Value stored = machine();
  struct Case {
    const char* label;
    std::vector<HostRoute> routes;
    // Edits copies of the stored machine. Setting current to null stands for a machine that does
    // not exist yet, which makes each of its cards new.
    std::function<void(Json::Value& current, Json::Value& proposed)> change;
    int conflict;  // index of the reported route, -1 for none
  } cases[] = {
      {"unchanged card despite a VPN route", {default_route, lan, vpn}, [](Json::Value&, Json::Value&) {}, -1},
      {"new card under a VPN route", {default_route, lan, vpn},
       [](Json::Value& current, Json::Value&) { current = Json::Value(); }, 2},
      {"card moved to another subnet", {default_route, vpn},
       [](Json::Value&, Json::Value& proposed) { nic(proposed)["nat_cidr"] = "10.0.3.0/24"; }, 1},
      {"same subnet under another card id", {vpn},
       [](Json::Value&, Json::Value& proposed) { nic(proposed)["id"] = "nic-other"; }, 0},
      {"host route inside the subnet", {lan, one_host},
       [](Json::Value& current, Json::Value&) { current = Json::Value(); }, 1},
      {"disjoint routes and the default route", {default_route, lan},
       [](Json::Value& current, Json::Value&) { current = Json::Value(); }, -1},
      {"no routes at all", {}, [](Json::Value& current, Json::Value&) { current = Json::Value(); }, -1},
      {"a disabled NAT card counts too", {vpn},
       [](Json::Value& current, Json::Value& proposed) {
         current = Json::Value();
         nic(proposed)["enabled"] = false;
         nic(proposed)["link_state"] = "disconnected";
         nic(proposed)["nat_cidr"] = "10.0.9.0/24";
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Must be set before the validation, which reads the routes from the host.
    host->routes = c.routes;
    Json::Value current = stored;
    Json::Value proposed = stored;
    c.change(current, proposed);
    if (c.conflict < 0) {
      EXPECT_NO_THROW(network_validate_store_config(*store, current, proposed, false));
      continue;
    }
    const Error e = error_of([&] { network_validate_store_config(*store, current, proposed, false); });
    EXPECT_EQ(e.code, "NETWORK_SUBNET_CONFLICT");
    EXPECT_STREQ(e.what(), "NAT subnet overlaps a specific host route");
    // The listing keeps the order of the host's routes, so the same index picks the same route in
    // both.
    EXPECT_EQ(e.details, network_host_routes()[c.conflict]);
    EXPECT_EQ(e.details["native_name"], c.routes[c.conflict].index == 7 ? "tun0" : "eth0");
  }
}

// If the routes cannot be read, the change is refused and not let through unchecked.
TEST_F(NatSubnetCheck, UnreadableRoutesFailEveryCheck) {
  host->routes_probe.stage = HostProbe::kQuery;
  host->routes_probe.error = EIO;
  // With no cards there is no subnet to compare, yet the check must still fail, so the routes are
  // read whatever the machine contains.
  Json::Value no_cards = machine();
  no_cards["network"]["interfaces"] = Json::Value(Json::arrayValue);
  for (const Json::Value& config : {machine(), no_cards}) {
    // The same configuration is passed as current and proposed, so the error appears even when
    // nothing changes.
    const Error e = error_of([&] { network_validate_store_config(*store, config, config, false); });
    EXPECT_EQ(e.code, "NETWORK_HOST_INSPECTION_FAILED") << encode(config);
    EXPECT_STREQ(e.what(), "Cannot enumerate host IPv4 routes");
  }
}

}  // namespace
}  // namespace orvik
