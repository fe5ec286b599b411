// The host commands of `network` (adapters, capabilities, host inspect) and
// LAN forwards through `network forward`, on a private data root and a
// filled-in host.
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/network/command_fixture.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/network/test_host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::FakeHost;
using testing_support::ip;
using Options = std::map<std::string, std::string>;

const char* const kVm = "vm-0123456789abcdef0123456789abcdef";

class NetworkHostCommand : public testing_support::NetworkCommandFixture {
 protected:
  NetworkHostCommand() : NetworkCommandFixture(kVm, kVm) {}
  void SetUp() override {
    NetworkCommandFixture::SetUp();
    host.ethernet("eth0", 2, {{ip(192, 168, 1, 20), 24}});
    host.routes = {{0, 0, ip(192, 168, 1, 1), 2, 100}};
  }

  FakeHost host;
};

TEST_F(NetworkHostCommand, Adapters) {
  EXPECT_EQ(run({"network", "adapters"}), network_host_adapters());
  EXPECT_EQ(run({"network", "adapters"})[0]["native_name"], "eth0");
  // The inventory takes no lock: it answers while another network command runs.
  {
    const std::unique_ptr<FileLock> busy = network_transaction(*store, false);
    EXPECT_EQ(run({"network", "adapters"}).size(), 1u);
    EXPECT_ORVIK_ERROR(run({"network", "list"}), "OPERATION_BUSY", "Another operation holds this instance lock");
  }
  EXPECT_ORVIK_ERROR(run({"network", "adapters", "x"}), "INVALID_ARGUMENT", "Unexpected network command arguments");
  EXPECT_ORVIK_ERROR(run({"network", "adapters"}, {{"nic", "x"}}), "INVALID_ARGUMENT", "Unexpected option --nic");
}

TEST_F(NetworkHostCommand, Capabilities) {
  const Json::Value report = run({"network", "capabilities"});
  EXPECT_EQ(report, network_host_capabilities());
  EXPECT_FALSE(report.isMember("hardware"));
  const Json::Value with_machine = run({"network", "capabilities", "alpha"});
  EXPECT_EQ(with_machine["hardware"], network_hardware_capacity(stored()));
  EXPECT_EQ(with_machine["routes"][0]["native_name"], "eth0");
  EXPECT_ORVIK_ERROR(run({"network", "capabilities", "alpha", "x", "y"}), "INVALID_ARGUMENT",
                     "Unexpected network command arguments");
  EXPECT_ORVIK_ERROR(run({"network", "capabilities", "nobody"}), "NOT_FOUND", "Virtual machine not found");
}

TEST_F(NetworkHostCommand, HostInspect) {
  const Json::Value view = run({"network", "host", "inspect"});
  EXPECT_EQ(view["identity"], network_host_identity());
  EXPECT_EQ(view["capabilities"], network_host_capabilities());
  EXPECT_EQ(view["adapters"], network_host_adapters());
  EXPECT_ORVIK_ERROR(run({"network", "host", "inspect", "x"}), "INVALID_ARGUMENT",
                     "Unexpected network command arguments");
  EXPECT_ORVIK_ERROR(run({"network", "host", "prepare"}), "CAPABILITY_UNAVAILABLE",
                     "Host network preparation is not available in this build");
  EXPECT_ORVIK_ERROR(run({"network", "host", "other"}, {{"x", "1"}}), "INVALID_ARGUMENT",
                     "Use network host inspect, network host prepare or network host remove");
}

// A LAN forward is added only with --allow-lan and then carries its grant in
// the user's authorization record, written in the same request.
TEST_F(NetworkHostCommand, LanForwardGetsItsGrant) {
  const std::string adapter_id = network_host_adapters()[0]["adapter_id"].asString();
  const Json::Value rule = object({{"name", "web"}, {"protocol", "tcp"}, {"host_address", "192.168.1.20"},
                                   {"host_adapter_id", adapter_id}, {"host_port", 18080}, {"guest_port", 80},
                                   {"enabled", true}});
  const Options plain = {{"revision", revision()}, {"file", document("lan.json", encode(rule))}};
  EXPECT_ORVIK_ERROR(run({"network", "forward", "add", "alpha"}, plain), "NETWORK_LAN_CONFIRMATION_REQUIRED",
                     "This exact LAN forwarding rule requires --allow-lan");

  // The adapter that must carry the address is gone: nothing is written.
  Options confirmed = plain;
  confirmed["allow-lan"] = "";
  {
    FakeHost empty;
    EXPECT_ORVIK_ERROR(run({"network", "forward", "add", "alpha"}, confirmed), "NETWORK_ADAPTER_UNAVAILABLE",
                       "LAN IPv4 address is not assigned to the selected host adapter");
  }
  net::set_host_network_source(&host.source);
  EXPECT_EQ(stored()["config_revision"], 1);

  const Json::Value added = run({"network", "forward", "add", "alpha"}, confirmed, "lan-add");
  const Json::Value card = added["network"]["interfaces"][0];
  const Json::Value record = net::lan::read_binding(network_forward_binding_path(*store, kVm));
  ASSERT_EQ(record["bindings"].size(), 1u);
  EXPECT_EQ(record["bindings"][0]["rule_id"], card["forwards"][0]["rule_id"]);
  EXPECT_EQ(record["bindings"][0]["revision"], 1);
  const Json::Value writes = read_json(store->root / "requests" / "lan-add.json")["writes"];
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1]["scope"], "forward_binding");
  EXPECT_EQ(writes[1]["vm_id"], kVm);
  EXPECT_EQ(network_forward_binding_verify(*store, added, card, card["forwards"][0]), record["bindings"][0]);

  // Removing the rule drops its grant in the same request.
  run({"network", "forward", "remove", "alpha"},
      {{"revision", revision()}, {"rule", card["forwards"][0]["rule_id"].asString()}});
  const Json::Value after = net::lan::read_binding(network_forward_binding_path(*store, kVm));
  EXPECT_EQ(after["bindings"], Json::Value(Json::arrayValue));
  EXPECT_EQ(after["revision"], 2);
}

}  // namespace
}  // namespace orvik
