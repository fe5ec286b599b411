// The user's LAN forward authorizations: the record store (path, protection,
// round trip, refused records) and the checks (prepare, verify, revoke)
// against a filled-in host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "frontend/network/checks.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/network/test_host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using testing_support::FakeHost;
using testing_support::ip;

const char* const kVm = "vm-0123456789abcdef0123456789abcdef";

struct Refusal {
  const char* label;
  std::function<void()> call;
  const char* code;
  const char* message;
};

void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    const Error e = error_of(c.call);
    EXPECT_EQ(e.code, c.code) << c.label;
    EXPECT_STREQ(e.what(), c.message) << c.label;
    EXPECT_EQ(e.details, Json::Value(Json::objectValue)) << c.label;
  }
}

TEST(LanBindingValues, AddressesAndIdentifiers) {
  for (const char* ok : {"10.0.0.1", "192.168.1.20", "223.255.255.255", "1.0.0.0"}) {
    EXPECT_NO_THROW(net::lan::ipv4(ok)) << ok;
  }
  const char* const canonical = "Forward authorization requires a canonical IPv4 address";
  const char* const unicast = "Forward authorization requires a non-loopback unicast IPv4";
  const std::pair<const char*, const char*> bad[] = {
      {"010.0.0.1", canonical}, {"10.0.0", canonical},   {"10.0.0.1 ", canonical},
      {"10.0.0.256", "Forward IPv4 component exceeds 255"},
      {"127.0.0.1", unicast},   {"0.0.0.0", unicast},    {"0.1.2.3", unicast},
      {"224.0.0.1", unicast},   {"255.255.255.255", unicast},
  };
  for (const auto& [text, message] : bad) {
    const Error e = error_of([&] { net::lan::ipv4(text); });
    EXPECT_EQ(e.code, "NETWORK_BINDING_INVALID") << text;
    EXPECT_STREQ(e.what(), message) << text;
  }

  const std::string longest = "vm-" + std::string(125, 'a');
  EXPECT_EQ(net::lan::identifier(Json::Value(longest), "vm-"), longest);
  for (const Json::Value& id : {Json::Value(longest + "a"), Json::Value("vm-Abc"), Json::Value("vm"),
                                Json::Value("nic-abc"), Json::Value(7), Json::Value("vm-a.b")}) {
    const Error e = error_of([&] { net::lan::identifier(id, "vm-"); });
    EXPECT_STREQ(e.what(), "Invalid forward authorization identity") << encode(id);
  }
}

class LanBinding : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    store = std::make_unique<Store>(default_root(), true);
    host = std::make_unique<FakeHost>();
    host->ethernet("eth0", 2, {{ip(192, 168, 1, 20), 24}});
    adapter_id = network_host_adapters()[0]["adapter_id"].asString();
    config = decode(R"({
      "schema_version": 2, "config_revision": 1,
      "network": {"interfaces": [{
        "id": "nic-lan", "slot": 3, "enabled": true, "mode": "nat", "model": "virtio-net-pci",
        "mac": "02:00:00:00:00:01", "link_state": "connected", "nat_cidr": "10.0.2.0/24",
        "forwards": [{"rule_id": "fwd-web", "nic_id": "nic-lan", "name": "web", "protocol": "tcp",
                      "host_address": "192.168.1.20", "host_port": 8080, "guest_port": 80, "enabled": true}]}]}
    })");
    config["vm_id"] = kVm;
    rule()["host_adapter_id"] = adapter_id;
    loopback = config;
    loopback["network"]["interfaces"][0]["forwards"][0]["host_address"] = "127.0.0.1";
  }
  void TearDown() override {
    host.reset();
    store.reset();
    PrivateHome::TearDown();
  }

  Json::Value& card(Json::Value& c) { return c["network"]["interfaces"][0]; }
  Json::Value& rule() { return card(config)["forwards"][0]; }
  fs::path path() { return network_forward_binding_path(*store, kVm); }
  // Prepares `next` from the record on disk and writes the result.
  Json::Value grant(const Json::Value& next, bool allow_lan = true) {
    const Json::Value prepared =
        network_forward_bindings_prepare(*store, next, next, Json::Value(Json::arrayValue), allow_lan);
    save_json(path(), prepared["after"]);
    return prepared["after"];
  }
  Json::Value verify(const Json::Value& c) {
    Json::Value copy = c;
    return network_forward_binding_verify(*store, copy, card(copy), card(copy)["forwards"][0]);
  }

  std::unique_ptr<Store> store;
  std::unique_ptr<FakeHost> host;
  std::string adapter_id;
  Json::Value config;
  Json::Value loopback;
};

TEST_F(LanBinding, RecordPathIsPrivateAndStable) {
  const fs::path record = path();
  EXPECT_EQ(record.parent_path(), default_root().parent_path() / "network-host" / "forward-bindings");
  EXPECT_EQ(record.filename().string().size(), 64u + 5u);
  EXPECT_FALSE(fs::exists(record)) << "the record is never made here";
  struct stat st {};
  ASSERT_EQ(::stat(record.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(path(), record);
  EXPECT_NE(network_forward_binding_path(*store, "vm-other"), record);
  EXPECT_TRUE(net::lan::read_binding(record).isNull());

  // Another data root with the same identity read from elsewhere shares the
  // record; the identity, not the location, names it.
  save_json(record, grant(config));
  Store again(store->root / "." / "", false);
  EXPECT_EQ(network_forward_binding_path(again, kVm), record);

  expect_refusals({
      {"bad vm id", [&] { network_forward_binding_path(*store, "vm1"); }, "NETWORK_BINDING_INVALID",
       "Invalid forward authorization identity"},
  });

  ::chmod(record.c_str(), 0644);
  expect_refusals({{"shared file", [&] { path(); }, "ACCESS_DENIED",
                    "Forward authorizations require private owner-only permissions"}});
  ::chmod(record.c_str(), 0600);
  const fs::path dir = record.parent_path();
  fs::rename(dir, dir.parent_path() / "elsewhere");
  fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
  expect_refusals({{"linked directory", [&] { path(); }, "ACCESS_DENIED",
                    "Forward authorization paths cannot use symbolic links"}});
}

TEST_F(LanBinding, RecordRoundTripAndRefusedRecords) {
  const Json::Value record = grant(config);
  ASSERT_EQ(record["bindings"].size(), 1u);
  EXPECT_EQ(net::lan::read_binding(path()), record);
  const Json::Value one = record["bindings"][0];

  // 64 grants are accepted.
  Json::Value full = record;
  full["bindings"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 64; ++i) {
    Json::Value g = one;
    g["rule_id"] = "fwd-" + std::to_string(i);
    full["bindings"].append(g);
  }
  save_json(path(), full);
  EXPECT_EQ(net::lan::read_binding(path()), full);

  struct Case {
    const char* label;
    std::function<void(Json::Value&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"version 2", [](Json::Value& r) { r["schema_version"] = 2; }, "Invalid forward authorization record"},
      {"revision 0", [](Json::Value& r) { r["revision"] = 0; }, "Invalid forward authorization record"},
      {"65 grants", [&](Json::Value& r) { r = full; r["bindings"].append(one); r["bindings"][64]["rule_id"] = "fwd-x"; },
       "Invalid forward authorization record"},
      {"comment", [](Json::Value& r) { r["comment"] = "x"; }, "Unknown forward authorization field: comment"},
      {"no bindings", [](Json::Value& r) { r.removeMember("bindings"); }, "Forward authorization is missing bindings"},
      {"not an object", [](Json::Value& r) { r = Json::Value(Json::arrayValue); }, "Invalid forward authorization object"},
      {"root path", [](Json::Value& r) { r["root_path"] = 1; }, "Invalid bound root path"},
      {"host id", [](Json::Value& r) { r["host_id"] = "HOST-1"; }, "Invalid forward authorization identity"},
      {"same rule twice", [&](Json::Value& r) { r["bindings"].append(one); }, "Invalid per-rule forward authorization"},
      {"upper-case fingerprint",
       [](Json::Value& r) { r["bindings"][0]["fingerprint"] = std::string(64, 'A'); },
       "Invalid per-rule forward authorization"},
      {"firewall opened", [](Json::Value& r) { r["bindings"][0]["firewall_state"] = "open"; },
       "Invalid per-rule forward authorization"},
      {"grant revision 0", [](Json::Value& r) { r["bindings"][0]["revision"] = 0; },
       "Invalid per-rule forward authorization"},
      {"grant extra field", [](Json::Value& r) { r["bindings"][0]["x"] = 1; },
       "Unknown forward authorization field: x"},
      {"loopback listener", [](Json::Value& r) { r["bindings"][0]["host_address"] = "127.0.0.1"; },
       "Forward authorization requires a non-loopback unicast IPv4"},
  };
  for (const Case& c : cases) {
    Json::Value spoiled = record;
    c.spoil(spoiled);
    save_json(path(), spoiled);
    const std::string text = testing_support::read_file(path());
    const Error e = error_of([&] { net::lan::read_binding(path()); });
    EXPECT_EQ(e.code, "NETWORK_BINDING_INVALID") << c.label;
    EXPECT_STREQ(e.what(), c.message) << c.label;
    // Every reader fails alike, the preparation of a new record included;
    // the record is left as it is.
    EXPECT_STREQ(error_of([&] { grant(config); }).what(), c.message) << c.label;
    EXPECT_EQ(testing_support::read_file(path()), text) << c.label;
  }

  // A half-written file is refused by the JSON reader.
  testing_support::write_file(path(), "{\"schema_version\": 1,");
  ::chmod(path().c_str(), 0600);
  EXPECT_EQ(error_of([&] { net::lan::read_binding(path()); }).code, "INVALID_ARGUMENT");
}

TEST_F(LanBinding, PrepareNeedsConfirmationForNewAndChangedGrants) {
  const Json::Value none = Json::Value(Json::arrayValue);
  EXPECT_STREQ(error_of([&] { network_forward_bindings_prepare(*store, loopback, config, none, false); }).what(),
               "This exact LAN forwarding rule needs explicit confirmation");
  const Json::Value first = grant(config);
  EXPECT_EQ(first["revision"], 1);
  EXPECT_EQ(first["vm_id"], kVm);
  EXPECT_EQ(first["root_id"], store->record["root_id"]);
  EXPECT_EQ(first["root_path"], store->root.string());
  EXPECT_EQ(first["bindings"][0]["revision"], 1);
  EXPECT_EQ(first["bindings"][0]["guest_ipv4"], "10.0.2.15");
  EXPECT_EQ(first["bindings"][0]["host_adapter_id"], adapter_id);

  // Unchanged: no confirmation, and the record stays as it is.
  const Json::Value again = network_forward_bindings_prepare(*store, config, config, none, false);
  EXPECT_EQ(again["after"], again["before"]);
  EXPECT_EQ(again["path"], path().string());

  // Every part of the fingerprint asks again.
  struct Change {
    const char* label;
    std::function<void(Json::Value&)> apply;
  };
  const Change changes[] = {
      {"renamed", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["name"] = "www"; }},
      {"guest port", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["guest_port"] = 81; }},
      {"slot", [](Json::Value& c) { c["network"]["interfaces"][0]["slot"] = 5; }},
      {"mac", [](Json::Value& c) { c["network"]["interfaces"][0]["mac"] = "02:00:00:00:00:09"; }},
  };
  for (const Change& change : changes) {
    Json::Value next = config;
    change.apply(next);
    EXPECT_EQ(error_of([&] { network_forward_bindings_prepare(*store, config, next, none, false); }).code,
              "NETWORK_LAN_CONFIRMATION_REQUIRED")
        << change.label;
    const Json::Value after = network_forward_bindings_prepare(*store, config, next, none, true)["after"];
    EXPECT_EQ(after["revision"], 2) << change.label;
    EXPECT_EQ(after["bindings"][0]["revision"], 2) << change.label;
  }

  // Back to loopback (or disabled): the grant is dropped.
  EXPECT_EQ(network_forward_bindings_prepare(*store, config, loopback, none, false)["after"]["bindings"],
            Json::Value(Json::arrayValue));
  Json::Value disabled = config;
  card(disabled)["forwards"][0]["enabled"] = false;
  EXPECT_EQ(network_forward_bindings_prepare(*store, config, disabled, none, false)["after"]["bindings"].size(), 0u);

  // A data root opened from another place changes root_path: every grant
  // needs confirmation again and verification fails.
  fs::rename(store->root, base / "moved-root");
  Store moved(base / "moved-root", false);
  EXPECT_EQ(error_of([&] { network_forward_bindings_prepare(moved, config, config, none, false); }).code,
            "NETWORK_LAN_CONFIRMATION_REQUIRED");
  Json::Value copy = config;
  EXPECT_STREQ(error_of([&] { network_forward_binding_verify(moved, copy, card(copy), card(copy)["forwards"][0]); })
                   .what(),
               "LAN authorization is missing or belongs to another host/root; explicitly rebind while stopped");
}

TEST_F(LanBinding, PrepareRefusals) {
  const Json::Value none = Json::Value(Json::arrayValue);
  Json::Value record = grant(config);
  Json::Value other_vm = config;
  other_vm["vm_id"] = "vm-other";
  Json::Value shared = config;
  card(shared)["mode"] = "shared-nat";
  card(shared).removeMember("nat_cidr");
  card(shared)["network_id"] = "net-a";
  const Json::Value reservation = object({{"vm_id", kVm}, {"nic_id", "nic-lan"}, {"network_id", "net-a"},
                                          {"mac", "02:00:00:00:00:01"}, {"ipv4", "192.168.50.10"}});
  Json::Value wrong_guest = config;
  card(wrong_guest)["forwards"][0]["guest_ipv4"] = "10.0.2.16";
  Json::Value wildcard = config;
  card(wildcard)["forwards"][0]["host_address"] = "0.0.0.0";
  Json::Value no_adapter = config;
  card(no_adapter)["forwards"][0].removeMember("host_adapter_id");

  expect_refusals({
      {"identity", [&] { network_forward_bindings_prepare(*store, config, other_vm, none, true); },
       "NETWORK_BINDING_INVALID", "Cannot change VM identity"},
      {"two reservations",
       [&] { network_forward_bindings_prepare(*store, config, shared, array({reservation, reservation}), true); },
       "NETWORK_BINDING_REQUIRED", "Shared NAT requires exactly one matching persistent reservation"},
      {"no reservation", [&] { network_forward_bindings_prepare(*store, config, shared, none, true); },
       "NETWORK_BINDING_REQUIRED", "Shared NAT requires exactly one matching persistent reservation"},
      {"no reservation document",
       [&] { network_forward_bindings_prepare(*store, config, shared, Json::Value(), true); },
       "NETWORK_BINDING_REQUIRED", "Shared NAT reservation document is missing"},
      {"guest address", [&] { network_forward_bindings_prepare(*store, config, wrong_guest, none, true); },
       "NIC_RULE_MISMATCH", "Forward destination differs from its NIC reservation"},
      {"wildcard listener", [&] { network_forward_bindings_prepare(*store, config, wildcard, none, true); },
       "NETWORK_BINDING_INVALID", "Forward authorization requires a non-loopback unicast IPv4"},
      {"no adapter", [&] { network_forward_bindings_prepare(*store, config, no_adapter, none, true); },
       "NETWORK_ADAPTER_UNAVAILABLE", "LAN forwarding requires an exact adapter"},
  });
  EXPECT_EQ(network_forward_bindings_prepare(*store, config, shared, array({reservation}), true)["after"]["bindings"][0]
                ["guest_ipv4"],
            "192.168.50.10");

  record["revision"] = Json::UInt64(18446744073709551615ull);
  save_json(path(), record);
  Json::Value foreign = record;
  foreign["revision"] = 1;
  foreign["vm_id"] = "vm-other";
  expect_refusals({
      {"exhausted", [&] { network_forward_bindings_prepare(*store, config, config, none, false); },
       "NETWORK_BINDING_INVALID", "Forward authorization revision is exhausted"},
      {"another machine's record",
       [&] {
         save_json(path(), foreign);
         network_forward_bindings_prepare(*store, config, config, none, true);
       },
       "NETWORK_BINDING_INVALID", "Forward authorization file belongs to another root or VM"},
  });
}

TEST_F(LanBinding, VerificationOfOneRule) {
  grant(config);
  EXPECT_EQ(verify(config)["revision"], 1);
  Json::Value disabled = config;
  card(disabled)["forwards"][0]["enabled"] = false;
  Json::Value renamed = config;
  card(renamed)["forwards"][0]["name"] = "www";
  const char* const missing =
      "LAN authorization is missing or belongs to another host/root; explicitly rebind while stopped";
  const char* const stale =
      "LAN forwarding authorization no longer matches this exact NIC/rule; explicitly rebind while stopped";

  struct Case {
    const char* label;
    std::function<void(Json::Value& record, FakeHost& host)> arrange;
    Json::Value config;
    const char* code;  // nullptr: verified
    const char* message;
  };
  const std::vector<Case> cases = {
      {"granted", [](Json::Value&, FakeHost&) {}, config, nullptr, nullptr},
      {"loopback rule", [](Json::Value&, FakeHost&) {}, loopback, "NETWORK_BINDING_INVALID",
       "Only enabled LAN forwards require host authorization"},
      {"disabled rule", [](Json::Value&, FakeHost&) {}, disabled, "NETWORK_BINDING_INVALID",
       "Only enabled LAN forwards require host authorization"},
      {"missing record", [](Json::Value& r, FakeHost&) { r = Json::Value(); }, config, "NETWORK_BINDING_REQUIRED",
       missing},
      {"other host", [](Json::Value& r, FakeHost&) { r["host_id"] = "host-00000000000000000000000000000000"; },
       config, "NETWORK_BINDING_REQUIRED", missing},
      {"other owner", [](Json::Value& r, FakeHost&) { r["owner_id"] = "owner-0"; }, config,
       "NETWORK_BINDING_REQUIRED", missing},
      {"other root location", [](Json::Value& r, FakeHost&) { r["root_path"] = "/elsewhere"; }, config,
       "NETWORK_BINDING_REQUIRED", missing},
      {"missing grant", [](Json::Value& r, FakeHost&) { r["bindings"] = Json::Value(Json::arrayValue); }, config,
       "NETWORK_BINDING_REQUIRED", stale},
      {"stale grant", [](Json::Value&, FakeHost&) {}, renamed, "NETWORK_BINDING_REQUIRED", stale},
      {"adapter gone", [](Json::Value&, FakeHost& h) { h.links.clear(); }, config, "NETWORK_ADAPTER_UNAVAILABLE",
       "LAN IPv4 address is not assigned to the selected host adapter"},
      {"adapter down", [](Json::Value&, FakeHost& h) { h.links[0].up = false; }, config,
       "NETWORK_ADAPTER_UNAVAILABLE", "LAN adapter is not connected"},
      {"address changed", [](Json::Value&, FakeHost& h) { h.links[0].ipv4[0].address = ip(192, 168, 1, 21); },
       config, "NETWORK_ADAPTER_UNAVAILABLE", "LAN IPv4 address is not assigned to the selected host adapter"},
      {"address held twice", [](Json::Value&, FakeHost& h) { h.links[0].ipv4.push_back({ip(192, 168, 1, 20), 16}); },
       config, "NETWORK_ADAPTER_UNAVAILABLE", "LAN IPv4 address is not assigned to the selected host adapter"},
  };
  const Json::Value record = net::lan::read_binding(path());
  for (const Case& c : cases) {
    FakeHost host;
    host.ethernet("eth0", 2, {{ip(192, 168, 1, 20), 24}});
    Json::Value stored = record;
    c.arrange(stored, host);
    if (stored.isNull()) {
      fs::remove(path());
    } else {
      save_json(path(), stored);
    }
    if (!c.code) {
      EXPECT_EQ(verify(c.config), record["bindings"][0]) << c.label;
      continue;
    }
    const Error e = error_of([&] { verify(c.config); });
    EXPECT_EQ(e.code, c.code) << c.label;
    EXPECT_STREQ(e.what(), c.message) << c.label;
  }
}

// A configuration transaction writes the grant between the reservations and
// the configuration, and only when the LAN forward is confirmed.
TEST_F(LanBinding, ConfigurationTransactionCarriesTheGrant) {
  const fs::path dir = store->vm_dir(kVm);
  fs::create_directories(dir);
  save_json(dir / "config.json", loopback);
  EXPECT_EQ(error_of([&] { network_commit_config(*store, loopback, config, "t1", false); }).code,
            "NETWORK_LAN_CONFIRMATION_REQUIRED");
  EXPECT_FALSE(fs::exists(net::transaction_record_path(*store, "t1")));
  EXPECT_FALSE(fs::exists(path()));

  network_commit_config(*store, loopback, config, "t2", true);
  const Json::Value writes = read_json(net::transaction_record_path(*store, "t2"))["writes"];
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0]["path"], "networks/leases.json");
  EXPECT_EQ(writes[1]["path"], path().string());
  EXPECT_EQ(writes[1]["scope"], "forward_binding");
  EXPECT_EQ(writes[2]["path"], "vms/" + std::string(kVm) + "/config.json");
  EXPECT_EQ(net::lan::read_binding(path())["bindings"].size(), 1u);
  EXPECT_EQ(read_json(dir / "config.json"), config);
  // Repeating the commit over the same list is harmless.
  net::commit_writes(*store, writes, "t2");

  // Saved again unchanged: no grant entry is planned.
  network_commit_config(*store, config, config, "t3", false);
  EXPECT_EQ(read_json(net::transaction_record_path(*store, "t3"))["writes"].size(), 2u);
}

TEST_F(LanBinding, RevokingACardsGrants) {
  Json::Value nothing = config;
  card(nothing)["id"] = "nic-none";
  network_forward_bindings_revoke_nic(*store, config, card(config));  // no record: nothing to do
  EXPECT_FALSE(fs::exists(path()));

  const Json::Value record = grant(config);
  const std::string text = testing_support::read_file(path());
  network_forward_bindings_revoke_nic(*store, config, card(nothing));
  EXPECT_EQ(testing_support::read_file(path()), text) << "no grant of that card: nothing written";

  network_forward_bindings_revoke_nic(*store, config, card(config));
  const Json::Value after = net::lan::read_binding(path());
  EXPECT_EQ(after["bindings"], Json::Value(Json::arrayValue));
  EXPECT_EQ(after["revision"], 2);

  Json::Value foreign = record;
  foreign["host_id"] = "host-00000000000000000000000000000000";
  save_json(path(), foreign);
  expect_refusals({{"other host", [&] { network_forward_bindings_revoke_nic(*store, config, card(config)); },
                    "NETWORK_BINDING_REQUIRED", "Cannot revoke another host/root/owner's LAN grant"}});
}

}  // namespace
}  // namespace orvik
