// The host adapter and route inventory built from a filled-in host, the
// capability report, the real host read without changing it, and the user's
// network identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/network/test_host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::FakeHost;
using testing_support::ip;

Json::Value strings(std::initializer_list<const char*> items) {
  Json::Value list(Json::arrayValue);
  for (const char* item : items) list.append(item);
  return list;
}

TEST(HostInventory, AdapterKindsAndPrerequisites) {
  struct Case {
    HostLink::Type type;
    int hardware;
    bool up;
    const char* kind;
    bool candidate;
    Json::Value missing;
  };
  const Case cases[] = {
      {HostLink::kEthernet, 1, true, "ethernet", true, strings({"host_prepare_required"})},
      {HostLink::kEthernet, 1, false, "ethernet", true, strings({"adapter_link_not_up", "host_prepare_required"})},
      {HostLink::kEthernet, 0, true, "virtual", false,
       strings({"adapter_type_not_qualified_for_bridge", "host_prepare_required"})},
      {HostLink::kEthernet, -1, true, "ethernet_unverified", false,
       strings({"adapter_type_not_qualified_for_bridge", "host_prepare_required"})},
      {HostLink::kWifi, -1, true, "wifi", false, strings({"wifi_bridge_support_not_verified", "host_prepare_required"})},
      {HostLink::kPointToPoint, -1, true, "point_to_point", false,
       strings({"tunnel_bridge_support_not_verified", "host_prepare_required"})},
      {HostLink::kTunnel, -1, false, "tunnel", false,
       strings({"tunnel_bridge_support_not_verified", "adapter_link_not_up", "host_prepare_required"})},
      {HostLink::kLoopback, -1, true, "loopback", false,
       strings({"adapter_type_not_qualified_for_bridge", "host_prepare_required"})},
      {HostLink::kOther, -1, true, "unknown", false,
       strings({"adapter_type_not_qualified_for_bridge", "host_prepare_required"})},
  };
  for (const Case& c : cases) {
    FakeHost host;
    HostLink& link = host.ethernet("eth0", 2, {});
    link.type = c.type;
    link.hardware = c.hardware;
    link.up = c.up;
    const Json::Value adapter = network_host_adapters()[0];
    EXPECT_EQ(adapter["kind"], c.kind) << c.kind;
    EXPECT_EQ(adapter["bridge_candidate"], c.candidate) << c.kind;
    EXPECT_EQ(adapter["bridge_ready"], false);
    EXPECT_EQ(adapter["link_state"], c.up ? "up" : "down");
    EXPECT_EQ(adapter["missing_prerequisites"], c.missing) << c.kind;
  }
}

TEST(HostInventory, AdapterRecords) {
  FakeHost host;
  host.ethernet("Wlan9", 7, {});
  HostLink& eth = host.ethernet("eth0", 2, {{ip(192, 168, 1, 5), 24}, {ip(192, 168, 1, 5), 24}, {ip(10, 1, 2, 3), 8}});
  eth.mac.clear();
  eth.description = "e1000e";
  const Json::Value adapters = network_host_adapters();
  ASSERT_EQ(adapters.size(), 2u);
  // Byte order of the lower-cased names; names compare without case.
  EXPECT_EQ(adapters[0]["native_name"], "eth0");
  EXPECT_EQ(adapters[1]["native_name"], "wlan9");
  EXPECT_EQ(adapters[1]["display_name"], "Wlan9");
  const Json::Value& a = adapters[0];
  EXPECT_EQ(a["adapter_id"].asString().size(), 40u);
  EXPECT_EQ(a["adapter_id"].asString().substr(0, 8), "adapter-");
  EXPECT_EQ(a["identity_basis"], "linux_interface_name");
  EXPECT_EQ(a["interface_index"], 2);
  EXPECT_EQ(a["mac"], "") << "no physical address";
  EXPECT_EQ(adapters[1]["mac"], "52:54:00:12:34:07");
  EXPECT_EQ(a["mtu"], 1500);
  EXPECT_EQ(a["description"], "e1000e");
  EXPECT_EQ(a["ipv4"], decode(R"([{"address": "192.168.1.5", "prefix_length": 24, "cidr": "192.168.1.0/24"},
                                  {"address": "10.1.2.3", "prefix_length": 8, "cidr": "10.0.0.0/8"}])"));

  // The same interface keeps its id whatever the case of its name.
  const std::string id = a["adapter_id"].asString();
  host.links[1].name = "ETH0";
  EXPECT_EQ(network_host_adapters()[0]["adapter_id"], id);
}

TEST(HostInventory, RoutesAndCidrs) {
  FakeHost host;
  host.ethernet("eth0", 2, {{ip(192, 168, 1, 5), 24}});
  host.routes = {{0, 0, ip(192, 168, 1, 1), 2, 100},
                 {ip(192, 168, 1, 0), 24, 0, 2, 0},
                 {ip(10, 9, 8, 7), 32, 0, 9, 5}};
  const Json::Value routes = network_host_routes();
  ASSERT_EQ(routes.size(), 3u);
  const Json::Value adapter_id = network_host_adapters()[0]["adapter_id"];
  EXPECT_EQ(routes[0], object({{"cidr", "0.0.0.0/0"}, {"prefix_length", 0}, {"gateway", "192.168.1.1"},
                               {"interface_index", 2}, {"is_default", true}, {"adapter_id", adapter_id},
                               {"native_name", "eth0"}, {"metric", 100}}));
  EXPECT_EQ(routes[1]["gateway"], "0.0.0.0");
  EXPECT_EQ(routes[1]["is_default"], false);
  EXPECT_EQ(routes[2]["cidr"], "10.9.8.7/32");
  EXPECT_TRUE(routes[2]["adapter_id"].isNull());
  EXPECT_FALSE(routes[2].isMember("native_name"));

  EXPECT_EQ(net::cidr_text(ip(192, 168, 1, 5), 24), "192.168.1.0/24");
  EXPECT_EQ(net::cidr_text(ip(192, 168, 1, 5), 0), "0.0.0.0/0");
  const Error e = error_of([] { net::cidr_text(1, 33); });
  EXPECT_EQ(e.code, "NETWORK_HOST_INSPECTION_FAILED");
  EXPECT_STREQ(e.what(), "Operating system returned an invalid IPv4 prefix");
  EXPECT_EQ(e.details, object({{"platform", "linux-x64"}, {"native_error", 33}}));
}

TEST(HostInventory, InspectionFailures) {
  struct Case {
    const char* label;
    void (*arrange)(FakeHost&);
    Json::Value (*call)();
    const char* message;
    std::uint64_t native_error;
  };
  const Case cases[] = {
      {"no netlink", [](FakeHost& h) { h.links_probe = {HostProbe::kOpen, EAFNOSUPPORT, 0}; }, network_host_adapters,
       "Cannot open the kernel's rtnetlink interface", EAFNOSUPPORT},
      {"query", [](FakeHost& h) { h.links_probe = {HostProbe::kQuery, EPERM, 0}; }, network_host_adapters,
       "Cannot enumerate host adapters", EPERM},
      {"bound", [](FakeHost& h) { h.links_probe = {HostProbe::kBound, 0, (16u << 20) + 1}; }, network_host_adapters,
       "Host adapter inventory exceeds the safety bound", (16u << 20) + 1},
      {"nameless", [](FakeHost& h) { h.ethernet("", 3, {}); }, network_host_adapters,
       "Host adapter has no stable identity", 13},
      {"hardware", [](FakeHost& h) { h.ethernet("eth0", 3, {}).hardware_error = EACCES; }, network_host_adapters,
       "Cannot inspect host adapter hardware type", EACCES},
      {"not utf-8", [](FakeHost& h) { h.ethernet("eth0", 3, {}).description = "\xff"; }, network_host_adapters,
       "Cannot decode host adapter name", EILSEQ},
      {"address prefix", [](FakeHost& h) { h.ethernet("eth0", 3, {{ip(10, 0, 0, 1), 40}}); }, network_host_adapters,
       "Operating system returned an invalid IPv4 prefix", 40},
      {"routes", [](FakeHost& h) { h.routes_probe = {HostProbe::kQuery, EIO, 0}; }, network_host_routes,
       "Cannot enumerate host IPv4 routes", EIO},
      {"route api", [](FakeHost& h) { h.routes_probe = {HostProbe::kOpen, EAFNOSUPPORT, 0}; }, network_host_routes,
       "Host route inventory (rtnetlink) is unavailable", EAFNOSUPPORT},
      {"report", [](FakeHost& h) { h.routes_probe = {HostProbe::kQuery, EIO, 0}; }, network_host_capabilities,
       "Cannot enumerate host IPv4 routes", EIO},
  };
  for (const Case& c : cases) {
    FakeHost host;
    c.arrange(host);
    const Error e = error_of([&] { c.call(); });
    EXPECT_EQ(e.code, "NETWORK_HOST_INSPECTION_FAILED") << c.label;
    EXPECT_STREQ(e.what(), c.message) << c.label;
    EXPECT_EQ(e.details, object({{"platform", "linux-x64"}, {"native_error", Json::Int64(c.native_error)}}))
        << c.label;
  }
}

TEST(HostInventory, CapabilityReport) {
  FakeHost host;
  host.routes = {{0, 0, ip(10, 0, 0, 1), 4, 0}};
  const Json::Value first = network_host_capabilities();
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["platform"], "linux-x64");
  EXPECT_EQ(first["adapters"], Json::Value(Json::arrayValue));
  ASSERT_EQ(first["routes"].size(), 1u);
  EXPECT_TRUE(first["routes"][0]["adapter_id"].isNull());
  EXPECT_EQ(first["missing_prerequisites"], strings({"local_network_binding_required"}));
  EXPECT_EQ(first["host_changes_performed"], false);
  EXPECT_EQ(first["modes"]["nat"], object({{"planned", true}, {"configurable", true}, {"runtime_ready", true}}));
  for (const char* mode : {"shared-nat", "internal"}) {
    EXPECT_EQ(first["modes"][mode]["runtime_ready"], true) << mode;
  }
  EXPECT_EQ(first["modes"]["bridged"]["runtime_ready"], false);
  EXPECT_EQ(first["bridge_preparation"]["execution_available"], false);

  // Only the inventories change between two reports.
  host.ethernet("eth0", 4, {{ip(10, 0, 0, 9), 24}});
  Json::Value second = network_host_capabilities();
  EXPECT_EQ(second["routes"][0]["native_name"], "eth0");
  EXPECT_EQ(second["missing_prerequisites"], first["missing_prerequisites"]);
  for (Json::Value* report : {&second}) {
    report->removeMember("adapters");
    report->removeMember("routes");
  }
  Json::Value fixed = first;
  fixed.removeMember("adapters");
  fixed.removeMember("routes");
  EXPECT_EQ(second, fixed);
}

// Reads the host's real interfaces and routes (nothing is changed) and
// checks only the form of the records.
TEST(HostInventory, RealHostReadOnly) {
  Json::Value adapters;
  Json::Value routes;
  try {
    adapters = network_host_adapters();
    routes = network_host_routes();
  } catch (const Error& e) {
    if (e.code == "NETWORK_HOST_INSPECTION_FAILED" && e.details["native_error"] == EAFNOSUPPORT) {
      GTEST_SKIP() << "no rtnetlink here";
    }
    throw;
  }
  std::string previous;
  for (const Json::Value& adapter : adapters) {
    for (const char* key : {"adapter_id", "native_name", "display_name", "kind", "link_state", "mac", "identity_basis",
                            "description"}) {
      EXPECT_TRUE(adapter[key].isString()) << key;
    }
    EXPECT_EQ(adapter["adapter_id"].asString().size(), 40u);
    EXPECT_GT(adapter["native_name"].asString(), previous);
    previous = adapter["native_name"].asString();
    EXPECT_TRUE(adapter["interface_index"].isUInt());
    EXPECT_TRUE(adapter["mtu"].isUInt());
    EXPECT_TRUE(adapter["ipv4"].isArray());
    EXPECT_GE(adapter["missing_prerequisites"].size(), 1u);
    EXPECT_EQ(adapter["missing_prerequisites"][adapter["missing_prerequisites"].size() - 1], "host_prepare_required");
    for (const Json::Value& entry : adapter["ipv4"]) EXPECT_LE(entry["prefix_length"].asUInt(), 32u);
  }
  for (const Json::Value& route : routes) {
    EXPECT_TRUE(route["cidr"].isString());
    EXPECT_EQ(route["is_default"], route["prefix_length"] == 0);
    EXPECT_EQ(route.isMember("native_name"), route["adapter_id"].isString());
  }
}

// ---- The user's network identity ----

class HostIdentity : public testing_support::PrivateHome {
 protected:
  fs::path dir() const { return default_root().parent_path() / "network-host"; }
};

TEST_F(HostIdentity, CreatedOnceThenRead) {
  const Json::Value first = network_host_identity();
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["host_id"].asString().size(), 37u);
  EXPECT_EQ(first["owner_id"].asString().substr(0, 6), "owner-");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(network_host_identity(), first);

  // Other keys of a valid record are kept.
  Json::Value extended = first;
  extended["note"] = "x";
  save_json(dir() / "identity.json", extended);
  EXPECT_EQ(network_host_identity(), extended);
}

TEST_F(HostIdentity, InvalidRecordsAreRefusedAndKept) {
  const Json::Value valid = network_host_identity();
  struct Case {
    const char* label;
    void (*spoil)(Json::Value&);
  };
  const Case cases[] = {
      {"another user", [](Json::Value& r) { r["owner_id"] = "owner-0123456789abcdef0123456789abcdef"; }},
      {"upper case", [](Json::Value& r) { r["host_id"] = "host-0123456789ABCDEF0123456789abcdef"; }},
      {"31 digits", [](Json::Value& r) { r["host_id"] = "host-0123456789abcdef0123456789abcde"; }},
      {"33 digits", [](Json::Value& r) { r["host_id"] = "host-0123456789abcdef0123456789abcdef0"; }},
      {"real version", [](Json::Value& r) { r["schema_version"] = 1.0; }},
      {"text version", [](Json::Value& r) { r["schema_version"] = "1"; }},
      {"no owner", [](Json::Value& r) { r.removeMember("owner_id"); }},
  };
  for (const Case& c : cases) {
    Json::Value record = valid;
    c.spoil(record);
    save_json(dir() / "identity.json", record);
    const std::string text = testing_support::read_file(dir() / "identity.json");
    const Error e = error_of([] { network_host_identity(); });
    EXPECT_EQ(e.code, "NETWORK_HOST_IDENTITY_INVALID") << c.label;
    EXPECT_STREQ(e.what(), "Host network identity is invalid or belongs to another user; no bindings were changed");
    EXPECT_EQ(testing_support::read_file(dir() / "identity.json"), text) << c.label;
  }
}

TEST_F(HostIdentity, SymbolicLinksAreRefused) {
  network_host_identity();
  for (const char* name : {"identity.json", "identity.lock"}) {
    const fs::path path = dir() / name;
    fs::rename(path, dir() / "moved");
    fs::create_symlink(dir() / "moved", path);
    const Error e = error_of([] { network_host_identity(); });
    EXPECT_EQ(e.code, "ACCESS_DENIED") << name;
    EXPECT_STREQ(e.what(), "Host network identity must not use symbolic links");
    fs::remove(path);
    fs::rename(dir() / "moved", path);
  }
}

}  // namespace
}  // namespace orvik
