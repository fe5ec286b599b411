/*
 * Exercises the projections against a real data root in a private directory, and the timestamp
 * parser on its own. The fixture keeps a configuration in memory and on disk together with a
 * binding that matches both, and most tests disturb one of these and expect a particular error.
 * Because the local projection compares the given configuration with the stored one, a test that
 * edits the member must also save it unless the mismatch is the point. Projections altered by hand
 * need a new content revision before other rules can be judged separately from the stamp.
 */
#include "frontend/node/resources.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "frontend/image/canonical_json.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/disks.h"
#include "frontend/store/presets.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::write_file;

// The message shared by all contract failures, which tells them apart from timestamp errors that
// carry the same code.
const char* const kContract = "Remote VM description differs from its typed target and configuration contract";
const std::string kVm = "vm-0123456789abcdef0123456789abcdef";
const std::string kNode = "node-fedcba9876543210fedcba9876543210";

// Zero-pads the decimal number to 32 characters. Decimal digits are also hex digits, so 7 becomes
// 31 zeros and a 7 and fits the identifier patterns.
std::string hex32(unsigned n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), '0') + text;
}

// Includes ipv4_cidr, which the projection must drop; the comparison in the first test would fail
// if it leaked through.
Json::Value network(unsigned n, const std::string& name) {
  return object({{"network_id", "net-" + hex32(n)},
                 {"name", name},
                 {"type", "internal"},
                 {"revision", 1},
                 {"ipv4_cidr", "10.77.0.0/24"}});
}

// Each test starts with one internal disk entry, a stored configuration equal to the member, and
// no network registry. The members may be changed freely, as SetUp builds them anew for each test.
class ResourcesTest : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    store_ = std::make_unique<Store>(base / "root", true);
    config = testing_support::machine_from("dos");
    config["vm_id"] = kVm;
    config["media"]["disk0"] =
        object({{"path", "disks/disk0.raw"}, {"ownership", "internal"}, {"format", "raw"}, {"readonly", false}});
    save_config(config);
    // The root id is taken from the opened store, since the local projection compares it with the
    // one recorded on disk; a made-up id would end in ROOT_IDENTITY_CHANGED.
    binding = object({{"schema", "orvik-vm-target/1"},
                      {"ref", kNode + "/" + kVm},
                      {"node_id", kNode},
                      {"root_id", store_->record["root_id"]},
                      {"vm_id", kVm},
                      {"placement_revision", 1}});
  }
  void TearDown() override {
    // The store was opened after the base fixture's set-up, so it is released before the base
    // fixture's teardown.
    store_.reset();
    PrivateHome::TearDown();
  }
  void save_config(const Json::Value& value) {
    fs::create_directories(store_->vm_dir(kVm));
    save_json(store_->vm_dir(kVm) / "config.json", value);
  }
  void save_networks(const Json::Value& networks) {
    fs::create_directories(store_->root / "networks");
    save_json(store_->root / "networks" / "registry.json", object({{"schema_version", 1}, {"networks", networks}}));
  }
  // Reads the members at the time of the call, so a change to config or binding takes effect on
  // the next one.
  Json::Value local() { return node_vm_local_resources(*store_, config, binding); }
  // A valid projection with one retained disk and one named network.
  Json::Value rich() {
    // Five bytes on disk against a recorded capacity of 1048576 keep the two sizes
    // distinguishable; the first test expects 5 for bytes.
    const fs::path image = store_->vm_dir(kVm) / "disks" / "disk0.raw";
    write_file(image, "12345");
    remember_disk(*store_, kVm, image, "raw", 1 << 20);
    save_networks(array({network(1, "lab")}));
    return local();
  }
  // Repeats the production steps: drop the old stamp, digest the canonical JSON of the rest, store
  // the result. The parameter is a copy, so the caller's projection is untouched.
  static Json::Value restamped(Json::Value projection) {
    projection.removeMember("resources_revision");
    projection["resources_revision"] = digest(cloud_canonical_json(projection));
    return projection;
  }

  std::unique_ptr<Store> store_;
  Json::Value config;
  Json::Value binding;
};

// Checks the whole projection member by member, then searches its encoded text for traces of host
// paths. The text search also catches a path in a place the single comparisons do not look at.
TEST_F(ResourcesTest, LocalProjectionCarriesEveryListWithoutHostPaths) {
  const Json::Value projection = rich();
  // Member names come back sorted, so this list must stay in alphabetical order.
  EXPECT_EQ(projection.getMemberNames(),
            (Json::Value::Members{"catalog", "config_revision", "interfaces", "media", "networks", "observation",
                                  "resources_revision", "retained_media", "schema", "target"}));
  EXPECT_EQ(projection["schema"], "orvik-vm-resources/1");
  EXPECT_EQ(projection["target"], binding);
  EXPECT_EQ(projection["config_revision"], 1);
  EXPECT_EQ(projection["observation"], "saved-definitions-not-readiness");
  EXPECT_EQ(projection["catalog"]["guest_arch"], catalog()["guest_arch"]);
  EXPECT_EQ(projection["catalog"]["network_models"], catalog()["network_models"]);
  EXPECT_EQ(projection["catalog"].size(), 12u);
  EXPECT_EQ(projection["media"],
            object({{"disk0", object({{"media_ref", "disk0"}, {"ownership", "internal"}, {"format", "raw"},
                                      {"readonly", false}})}}));
  ASSERT_EQ(projection["retained_media"].size(), 1u);
  EXPECT_EQ(projection["retained_media"][0]["bytes"].asUInt64(), 5u);
  ASSERT_EQ(projection["networks"].size(), 1u);
  EXPECT_EQ(projection["networks"][0], object({{"network_id", "net-" + hex32(1)},
                                               {"name", "lab"},
                                               {"type", "internal"},
                                               {"revision", 1},
                                               {"backend_readiness", "not-observed"}}));
  ASSERT_EQ(projection["interfaces"].size(), 1u);
  EXPECT_EQ(projection["interfaces"][0]["mode"], "nat");

  const std::string text = encode(projection);
  // Looks for the root directory, the relative disk directory and a path member, since any one of
  // them could appear without the others.
  EXPECT_EQ(text.find(store_->root.string()), std::string::npos);
  EXPECT_EQ(text.find("disks/"), std::string::npos);
  EXPECT_EQ(text.find("\"path\""), std::string::npos);
  EXPECT_NO_THROW(validate_node_vm_resources_projection(projection, binding));
}

// Two reads of unchanged data must give the same revision, and a change in either the networks or
// the configuration must give a new one.
TEST_F(ResourcesTest, RevisionFollowsTheContent) {
  const Json::Value first = local();
  EXPECT_TRUE(first["networks"].empty());  // no registry file at all
  EXPECT_EQ(local()["resources_revision"], first["resources_revision"]);

  save_networks(array({network(1, "lab")}));
  const Json::Value second = local();
  EXPECT_NE(second["resources_revision"], first["resources_revision"]);

  // Saved as well as changed in memory; otherwise local() would stop with CONFIG_CHANGED before
  // returning a revision.
  config["config_revision"] = 2;
  save_config(config);
  EXPECT_NE(local()["resources_revision"], second["resources_revision"]);
}

// Each case has to pass the checks that come before the one it aims at, so the configuration is
// put right again before the root identity is tried.
TEST_F(ResourcesTest, SnapshotThatChangedIsRefused) {
  // The configuration handed in is no longer the stored one.
  Json::Value stale = config;
  config["name"] = "Renamed";
  save_config(config);
  EXPECT_ORVIK_ERROR(node_vm_local_resources(*store_, stale, binding), "CONFIG_CHANGED",
                     "VM settings changed while reading resources");

  // Same content, but no longer a regular file of its own.
  const fs::path file = store_->vm_dir(kVm) / "config.json";
  fs::rename(file, base / "elsewhere.json");
  // The link leads to identical content, but lstat sees a link, the stored configuration reads as
  // null, and that counts as changed.
  fs::create_symlink(base / "elsewhere.json", file);
  EXPECT_ORVIK_ERROR(local(), "CONFIG_CHANGED", "VM settings changed while reading resources");
  // Removes the link itself, so that the save below creates a regular file again and the last case
  // gets past the configuration check.
  fs::remove(file);
  save_config(config);

  // The binding names another data root than the one read.
  binding["root_id"] = "root-" + hex32(7);
  EXPECT_ORVIK_ERROR(local(), "ROOT_IDENTITY_CHANGED", "Resource root identity changed");
}

// Walks through the limits of the registry: 128 entries pass, 129 fail, and then the path is in
// turn a directory, below a linked directory, and a link itself.
TEST_F(ResourcesTest, NetworkMetadataIsBounded) {
  Json::Value networks(Json::arrayValue);
  for (unsigned n = 0; n < 128; ++n) networks.append(network(n, "net " + std::to_string(n)));
  save_networks(networks);
  EXPECT_EQ(local()["networks"].size(), 128u);

  networks.append(network(128, "one too many"));
  save_networks(networks);
  EXPECT_ORVIK_ERROR(local(), "NODE_RESOURCE_CAPACITY",
                     "Node resource list exceeds the bounded page; no partial picker was returned");
  // The builder has its own limit for callers that pass definitions directly, with the same code
  // but another message.
  EXPECT_ORVIK_ERROR(node_vm_resources_projection(binding, config, catalog(), networks), "NODE_RESOURCE_CAPACITY",
                     "Node resources exceed the bounded complete response");

  fs::remove(store_->root / "networks" / "registry.json");
  // A directory at this path exists but is not a regular file, so it is refused by the size and
  // type check and not taken for a missing registry.
  fs::create_directory(store_->root / "networks" / "registry.json");
  EXPECT_ORVIK_ERROR(local(), "NODE_RESOURCE_UNAVAILABLE",
                     "Node resource metadata exceeds its bounded regular-file scope");

  fs::remove_all(store_->root / "networks");
  fs::create_directories(base / "real-networks");
  fs::create_directory_symlink(base / "real-networks", store_->root / "networks");
  EXPECT_ORVIK_ERROR(local(), "NODE_RESOURCE_UNAVAILABLE", "Node resource metadata cannot be an alias");

  // Removes only the link, not the directory it points to, so that a real networks directory can
  // take its place.
  fs::remove(store_->root / "networks");
  fs::create_directories(store_->root / "networks");
  // The link target is a well-formed empty registry, which leaves the link as the only reason for
  // refusal.
  save_json(base / "registry.json", object({{"schema_version", 1}, {"networks", Json::Value(Json::arrayValue)}}));
  fs::create_symlink(base / "registry.json", store_->root / "networks" / "registry.json");
  EXPECT_ORVIK_ERROR(local(), "NODE_RESOURCE_UNAVAILABLE", "Node resource metadata cannot be an alias");
}

// Calls the builder directly, so no registry is needed. A name of 80 bytes is the longest
// accepted; the refused ones are 81 bytes, a tab, an empty name and one ending in DEL.
TEST_F(ResourcesTest, NetworkNamesAreChecked) {
  const std::string longest(80, 'n');
  EXPECT_NO_THROW(node_vm_resources_projection(binding, config, catalog(), array({network(1, longest)})));
  for (const std::string& name : {longest + "n", std::string("a\tb"), std::string(), std::string("del\x7f")}) {
    SCOPED_TRACE(name);
    EXPECT_ORVIK_ERROR(node_vm_resources_projection(binding, config, catalog(), array({network(1, name)})),
                       "NODE_PROTOCOL_ERROR", kContract);
  }
  // The names differ but the identifier is the same, and identifiers must be unique.
  EXPECT_ORVIK_ERROR(
      node_vm_resources_projection(binding, config, catalog(), array({network(1, "a"), network(1, "b")})),
      "NODE_PROTOCOL_ERROR", kContract);
}

// The foreign configuration is valid in itself and fails only because its vm_id differs from that
// of the binding.
TEST_F(ResourcesTest, ConfigurationOfAnotherMachineIsRefused) {
  Json::Value other = config;
  other["vm_id"] = "vm-" + hex32(9);
  EXPECT_ORVIK_ERROR(node_vm_resources_projection(binding, other, catalog(), Json::Value(Json::arrayValue)),
                     "VM_IDENTITY_INVALID", "Resource configuration belongs to another VM");
  Json::Value loose = binding;
  loose["extra"] = true;
  // Pins only the error type, because the refusal comes from the binding's own validator before
  // anything else is read.
  EXPECT_THROW(node_vm_resources_projection(loose, config, catalog(), Json::Value(Json::arrayValue)), Error);
}

// Appends the first CPU model a second time; the catalogue check refuses it as a repeated entry.
TEST_F(ResourcesTest, DuplicateCatalogChoiceIsRefused) {
  Json::Value choices = catalog();
  choices["cpu_models"].append(choices["cpu_models"][0]);
  EXPECT_ORVIK_ERROR(node_vm_resources_projection(binding, config, choices, Json::Value(Json::arrayValue)),
                     "NODE_PROTOCOL_ERROR", kContract);
}

// Each mutation of a valid projection, checked once with the stale revision
// (always refused) and once with the revision recomputed.
TEST_F(ResourcesTest, ValidatorCatchesEveryAlteration) {
  // Starts from the rich projection because several changes index the first retained disk or the
  // first network, which a plain one would not have.
  const Json::Value good = rich();
  struct Case {
    const char* name;
    void (*change)(Json::Value&);
    const char* code_after_restamp;  // nullptr: valid once restamped
  };
  // The first three changes yield another consistent projection, so only the stamp gives them
  // away. The rest break a rule that a new stamp cannot mend, with INVALID_ARGUMENT where the NIC
  // rules object and NODE_PROTOCOL_ERROR elsewhere.
  const Case cases[] = {
      {"another configuration revision", [](Json::Value& p) { p["config_revision"] = 2; }, nullptr},
      {"readonly flipped", [](Json::Value& p) { p["media"]["disk0"]["readonly"] = true; }, nullptr},
      {"nic with nat range and named network",
       [](Json::Value& p) {
         p["interfaces"][0]["mode"] = "internal";
         p["interfaces"][0]["network_id"] = "net-" + hex32(1);
       },
       nullptr},
      {"extra member", [](Json::Value& p) { p["extra"] = 1; }, "NODE_PROTOCOL_ERROR"},
      {"zero revision", [](Json::Value& p) { p["config_revision"] = 0; }, "NODE_PROTOCOL_ERROR"},
      {"wrong observation", [](Json::Value& p) { p["observation"] = "live"; }, "NODE_PROTOCOL_ERROR"},
      {"media key mismatch", [](Json::Value& p) { p["media"]["disk0"]["media_ref"] = "disk1"; },
       "NODE_PROTOCOL_ERROR"},
      {"media with path", [](Json::Value& p) { p["media"]["disk0"]["path"] = "/tmp/x.raw"; },
       "NODE_PROTOCOL_ERROR"},
      {"retained disk with bad time", [](Json::Value& p) { p["retained_media"][0]["created_at"] = "yesterday"; },
       "NODE_PROTOCOL_ERROR"},
      {"retained disk repeated", [](Json::Value& p) { p["retained_media"].append(p["retained_media"][0]); },
       "NODE_PROTOCOL_ERROR"},
      {"network readiness claimed", [](Json::Value& p) { p["networks"][0]["backend_readiness"] = "ready"; },
       "NODE_PROTOCOL_ERROR"},
      {"interface with vlan", [](Json::Value& p) { p["interfaces"][0]["vlan"] = 5; }, "NODE_PROTOCOL_ERROR"},
      {"interface without forwards", [](Json::Value& p) { p["interfaces"][0].removeMember("forwards"); },
       "NODE_PROTOCOL_ERROR"},
      {"interface of unknown model", [](Json::Value& p) { p["interfaces"][0]["model"] = "ne2k_pci"; },
       "INVALID_ARGUMENT"},
      {"nat interface on a named network",
       [](Json::Value& p) { p["interfaces"][0]["network_id"] = "net-" + hex32(1); }, "INVALID_ARGUMENT"},
      {"named interface without network",
       [](Json::Value& p) { p["interfaces"][0]["mode"] = "bridged"; }, "INVALID_ARGUMENT"},
      {"catalog member missing", [](Json::Value& p) { p["catalog"].removeMember("audio_models"); },
       "NODE_PROTOCOL_ERROR"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    Json::Value changed = good;
    c.change(changed);
    SCOPED_TRACE(c.name);
    // Faults of the interfaces are reported by the NIC rules before the
    // revision is compared; everything else as a broken contract.
    const std::string stale_code = c.code_after_restamp ? c.code_after_restamp : "NODE_PROTOCOL_ERROR";
    EXPECT_EQ(error_of([&] { validate_node_vm_resources_projection(changed, binding); }).code, stale_code);
    // With the stamp made right again, a remaining error can only come from the altered content.
    const Json::Value again = restamped(changed);
    if (c.code_after_restamp == nullptr) {
      EXPECT_NO_THROW(validate_node_vm_resources_projection(again, binding)) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { validate_node_vm_resources_projection(again, binding); }).code,
                c.code_after_restamp)
          << c.name;
    }
  }
  // The projection itself is intact here; it fails because its target still says placement
  // revision 1 while the expected binding says 2.
  Json::Value other = binding;
  other["placement_revision"] = 2;
  EXPECT_ORVIK_ERROR(validate_node_vm_resources_projection(good, other), "NODE_PROTOCOL_ERROR", kContract);
}

// Starts from a valid view and breaks one bound at a time, so each failure has a single cause.
TEST_F(ResourcesTest, ConfigurationProjectionBounds) {
  const Json::Value view = node_vm_config_projection(config);
  EXPECT_EQ(view["media"]["disk0"]["media_ref"], "disk0");
  EXPECT_FALSE(view["media"]["disk0"].isMember("path"));
  EXPECT_EQ(view["name"], config["name"]);

  Json::Value missing = view;
  missing.removeMember("media");
  EXPECT_ORVIK_ERROR(validate_node_vm_config_projection(missing), "NODE_PROTOCOL_ERROR", kContract);
  Json::Value crowded = view;
  // Together with disk0 this makes 14 media, above the limit of 12, while every added entry is
  // well formed.
  for (int n = 0; n < 13; ++n) {
    const std::string key = "m" + std::to_string(n);
    crowded["media"][key] =
        object({{"media_ref", key}, {"ownership", "internal"}, {"format", "raw"}, {"readonly", false}});
  }
  EXPECT_ORVIK_ERROR(validate_node_vm_config_projection(crowded), "NODE_PROTOCOL_ERROR", kContract);
  Json::Value dotted = view;
  // The reference matches its key and the entry is complete, so only the dot, which the key
  // pattern does not allow, causes the failure.
  dotted["media"]["disk.0"] =
      object({{"media_ref", "disk.0"}, {"ownership", "internal"}, {"format", "raw"}, {"readonly", false}});
  EXPECT_ORVIK_ERROR(validate_node_vm_config_projection(dotted), "NODE_PROTOCOL_ERROR", kContract);
}

TEST(NodeProtocolTime, AcceptsOnlyTheProtocolForm) {
  // Covers both offset directions, fractions that are padded or cut, a leap day, and both ends of
  // the range. For +23:59 the offset is 86340000 ms, so 1704067200000 becomes 1703980860000. The
  // range is tested before the offset, which is why -1800000 and 253402304399000 are valid
  // results.
  const std::pair<const char*, long long> accepted[] = {
      {"2024-01-01T00:00:00Z", 1704067200000},       {"2024-01-01T01:00:00+01:00", 1704067200000},
      {"2023-12-31T23:00:00-01:00", 1704067200000},  {"2024-01-01T00:00:00.5Z", 1704067200500},
      {"2024-01-01T00:00:00.12Z", 1704067200120},    {"2024-01-01T00:00:00.123456789Z", 1704067200123},
      {"2024-01-01T00:00:00.9999Z", 1704067200999},  {"2024-02-29T12:00:00Z", 1709208000000},
      {"2024-01-01T00:00:00+23:59", 1703980860000},  {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:30:00+01:00", -1800000},       {"9999-12-31T23:59:59Z", 253402300799000},
      {"9999-12-31T23:59:59-01:00", 253402304399000}, {"1970-01-01T00:00:01.25Z", 1250},
  };
  for (const auto& [text, ms] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(node::protocol_time_ms(text), ms);
  }
  // Each text has one flaw, among them a wrong separator or letter case, a day the month lacks,
  // second 60, an offset hour of 24, a tenth fraction digit, a trailing blank and a time one
  // second before the epoch.
  for (const char* text :
       {"", "1970-01-01 00:00:00Z", "1970-01-01T00:00:00", "1970-13-01T00:00:00Z", "2023-02-29T12:00:00Z",
        "2024-04-31T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T23:59:60Z", "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00+00:60", "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+01",
        "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01T00:00Z", "1970-01-01T00:00:00.1234567890Z",
        "2024-01-01T00:00:00Z ", "1969-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    EXPECT_ORVIK_ERROR(node::protocol_time_ms(text), "NODE_PROTOCOL_ERROR",
                       "Node control response or journal is invalid");
  }
  // A number and null are refused by type, before any text is read from them.
  EXPECT_THROW(node::protocol_time_ms(5), Error);
  EXPECT_THROW(node::protocol_time_ms(Json::Value()), Error);
}

}  // namespace
}  // namespace orvik
