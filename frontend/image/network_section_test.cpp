// The package network section: export, restore through a mapping onto named
// networks of a destination root, derived identities against sha256sum,
// topology changes, conflicts, preview and fingerprint.
#include <gtest/gtest.h>

#include <functional>

#include "frontend/image/canonical_json.h"
#include "frontend/image/network_section.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace {

using orvik_test::run_kit;
using orvik_test::run_tool;

// Restored ids and MACs are derived from this id, so the expected hashes below must be computed
// with the same one.
const char* const kVm = "vm-0123456789abcdef0123456789abcdef";

// Builds a manifest through the external test kit from a short JSON recipe. The status check does
// not stop the test; it prints the kit's error text so that a later decoding failure can be
// explained.
Json::Value kit_manifest(const std::string& recipe) {
  const orvik_test::ToolResult r = run_kit({"manifest"}, recipe);
  EXPECT_EQ(r.status, 0) << r.err;
  return orvik::decode(r.out)["manifest"];
}

// A package with one independent NAT card and cards on two logical networks.
Json::Value extended_manifest() {
  // nic-b and nic-c share "lan", so sending them to different places is a split. nic-d is alone on
  // "zone", and nic-a is the card that needs no mapping entry.
  return kit_manifest(R"({"capabilities":["network-intent-v2"],"interfaces":[
      {"source_nic_id":"nic-a","mode":"nat","nat_cidr":"10.0.2.0/24"},
      {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan"},
      {"source_nic_id":"nic-c","mode":"shared-nat","logical_network":"lan"},
      {"source_nic_id":"nic-d","mode":"internal","logical_network":"zone"}]})");
}

// The destination machine as the run command builds it from the manifest.
Json::Value destination(const Json::Value& manifest, const std::string& vm_id = kVm) {
  // The card list starts empty and pci_layout is left out, so whatever the tests find there was
  // put in by the restore.
  const Json::Value& machine = manifest["machine"];
  return orvik::object({{"schema_version", 2},
                        {"vm_id", vm_id},
                        {"config_revision", 1},
                        {"guest_arch", manifest["requirements"]["guest_arch"]},
                        {"machine", machine["type"]},
                        {"input", machine["input"]},
                        {"audio", machine["audio"]},
                        {"devices", machine["devices"]},
                        {"media", Json::Value(Json::objectValue)},
                        {"network", orvik::object({{"interfaces", Json::Value(Json::arrayValue)}})}});
}

// The revisions differ, so an id paired with another network's revision shows up as a conflict.
// The subnet of net-shared1 is the one that the overlapping package below collides with.
Json::Value networks() {
  return orvik::decode(R"([
      {"network_id":"net-shared1","type":"shared-nat","revision":3,"ipv4":{"cidr":"192.168.50.0/24"}},
      {"network_id":"net-shared2","type":"shared-nat","revision":5,"ipv4":{"cidr":"192.168.60.0/24"}},
      {"network_id":"net-int1","type":"internal","revision":1}])");
}

// The revision goes in as an unsigned JSON value. Zero can be passed as well, which one case uses
// to test the lower bound.
Json::Value named(const char* nic, const char* mode, const char* network, unsigned revision) {
  return orvik::object({{"source_nic_id", nic},
                        {"target_mode", mode},
                        {"target_network_id", network},
                        {"target_network_revision", revision}});
}

// Names no subnet, so the restore has to find a free one for the card.
Json::Value to_nat(const char* nic) { return orvik::object({{"source_nic_id", nic}, {"target_mode", "nat"}}); }

// A null allow leaves the flag out of the document, while false is written, because the two give
// different fingerprints. The parameter is a JSON value and not a bool so that a case can pass the
// text "yes".
Json::Value mapping(std::initializer_list<Json::Value> entries, Json::Value allow = Json::Value()) {
  Json::Value m = orvik::object({{"schema_version", 2}, {"interfaces", orvik::array(entries)}});
  if (!allow.isNull()) m["allow_topology_change"] = allow;
  return m;
}

// Keeps each named card in its mode and both "lan" cards together, so no topology change results.
// nic-a has no entry on purpose and falls back on its packaged subnet.
Json::Value keep_all() {
  return mapping({named("nic-b", "shared-nat", "net-shared1", 3), named("nic-c", "shared-nat", "net-shared1", 3),
                  named("nic-d", "internal", "net-int1", 1)});
}

struct Failure {
  std::string code, message;
  Json::Value details;
};

// Turns a thrown orvik::Error into plain values that can be compared. Any other exception passes
// through and fails the test that made the call.
Failure failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const orvik::Error& e) {
    return {e.code, e.what(), e.details};
  }
  // An empty code means that nothing was thrown; the success rows of the case table expect exactly
  // this.
  return {"", "", Json::Value()};
}

// Computes the expected hash with the system's own tool, so that the test does not repeat the code
// it checks. The doubled backslashes reach the shell's printf as \n, which writes the newlines
// between the parts and none at the end. The ids travel as $0 and $1, outside the command text.
std::string sha256sum_of_printf(const char* tag, const std::string& vm, const std::string& nic) {
  const auto r = run_tool({"sh", "-c", std::string("printf '") + tag + "\\n%s\\n%s' \"$0\" \"$1\" | sha256sum", vm, nic});
  EXPECT_EQ(r.status, 0);
  // sha256sum prints 64 hex digits followed by a file name, which is cut off here.
  return r.out.substr(0, 64);
}

// Takes export through its three results: null for schema 1, a section with an empty list for a
// machine without cards, and a full section whose logical names are checked against sha256sum.
TEST(NetworkSection, ExportGivesPortableNames) {
  const Json::Value legacy = orvik::decode(R"({"schema_version": 1, "vm_id": "vm1", "guest_arch": "x86_64",
      "machine": "pc-i440fx-11.1", "input": "ps2", "audio": "off", "devices": [], "media": {},
      "network": {"mode": "nat", "model": "e1000"}})");
  EXPECT_TRUE(orvik::cloud_network_export(legacy).isNull());
  Json::Value config = orvik::decode(R"({"schema_version": 2, "vm_id": "vm1", "guest_arch": "x86_64",
      "machine": "pc-q35-11.1", "input": "usb-tablet", "audio": "off", "devices": [], "media": {},
      "pci_layout": {"display": 1, "usb": 2}, "network": {"interfaces": []}})");
  // A schema 2 machine without cards still gets a section; null is kept for the legacy schema.
  EXPECT_EQ(orvik::encode(orvik::cloud_network_export(config)), R"({"interfaces":[],"schema_version":2})");
  // nic-x and nic-y share a network while nic-z has another, which shows that equal ids give equal
  // names and different ids do not. nic-y is also disabled and unplugged, to show that such cards
  // are exported too.
  config["network"]["interfaces"] = orvik::decode(R"([
      {"id":"nic-n","slot":3,"enabled":true,"mode":"nat","model":"e1000","mac":"02:00:00:00:00:01",
       "link_state":"connected","nat_cidr":"10.0.9.0/24","forwards":[]},
      {"id":"nic-x","slot":4,"enabled":true,"mode":"shared-nat","model":"e1000","mac":"02:00:00:00:00:02",
       "link_state":"connected","network_id":"net-aaa","forwards":[]},
      {"id":"nic-y","slot":5,"enabled":false,"mode":"shared-nat","model":"e1000","mac":"02:00:00:00:00:03",
       "link_state":"disconnected","network_id":"net-aaa","forwards":[]},
      {"id":"nic-z","slot":6,"enabled":true,"mode":"internal","model":"rtl8139","mac":"02:00:00:00:00:04",
       "link_state":"connected","network_id":"net-bbb","forwards":[]}])");
  const Json::Value section = orvik::cloud_network_export(config);
  const Json::Value& interfaces = section["interfaces"];
  ASSERT_EQ(interfaces.size(), 4u);
  // Comparing the whole text also proves absence: the MAC address and the forwards are gone, and
  // the id appears only as source_nic_id.
  EXPECT_EQ(orvik::encode(interfaces[0]),
            R"({"enabled":true,"link_state":"connected","mode":"nat","model":"e1000","nat_cidr":"10.0.9.0/24","slot":3,"source_nic_id":"nic-n"})");
  // The id is hashed exactly as written, without a trailing newline; an added newline would give a
  // different name.
  const std::string aaa = run_tool({"sha256sum"}, "net-aaa").out.substr(0, 24);
  const std::string bbb = run_tool({"sha256sum"}, "net-bbb").out.substr(0, 24);
  EXPECT_EQ(interfaces[1]["logical_network"].asString(), "network-" + aaa);
  EXPECT_EQ(interfaces[2]["logical_network"].asString(), "network-" + aaa);
  EXPECT_EQ(interfaces[3]["logical_network"].asString(), "network-" + bbb);
  // The local id must not travel beside the name derived from it.
  EXPECT_FALSE(interfaces[1].isMember("network_id"));
  EXPECT_EQ(interfaces[2]["enabled"], false);
}

// Restores the same package three times: twice for one machine, which must give identical bytes,
// and once for another, which must give new identities. The first result is also compared field by
// field with hashes computed outside the program.
TEST(NetworkSection, RestoreDerivesIdentitiesAndIsRepeatable) {
  const Json::Value manifest = extended_manifest();
  const Json::Value map = keep_all();
  const auto [config, summary] = orvik::cloud_network_restore(destination(manifest), manifest, map, networks());
  const Json::Value& nics = config["network"]["interfaces"];
  ASSERT_EQ(nics.size(), 4u);
  // Listed in package order, which the restored cards and the summary records must both follow.
  const char* sources[] = {"nic-a", "nic-b", "nic-c", "nic-d"};
  for (Json::ArrayIndex i = 0; i < 4; ++i) {
    const std::string id_hash = sha256sum_of_printf("orvik-cloud-nic", kVm, sources[i]);
    const std::string mac_hash = sha256sum_of_printf("orvik-cloud-mac", kVm, sources[i]);
    EXPECT_EQ(nics[i]["id"].asString(), "nic-" + id_hash.substr(0, 32));
    // Five octets use the first ten hex digits of the MAC hash. With a hash starting 0123456789,
    // the address would be 02:01:23:45:67:89.
    EXPECT_EQ(nics[i]["mac"].asString(), "02:" + mac_hash.substr(0, 2) + ":" + mac_hash.substr(2, 2) + ":" +
                                             mac_hash.substr(4, 2) + ":" + mac_hash.substr(6, 2) + ":" +
                                             mac_hash.substr(8, 2));
    // This id is the link between a summary record and its card, so the two must agree at the same
    // index.
    EXPECT_EQ(summary["interfaces"][i]["local_nic_id"], nics[i]["id"]);
    EXPECT_EQ(summary["interfaces"][i]["source_nic_id"].asString(), sources[i]);
    // Port forwards are not part of a package, so a restored card starts with an empty list, not a
    // null.
    EXPECT_EQ(nics[i]["forwards"], Json::Value(Json::arrayValue));
  }
  // nic-a has no mapping entry, so the subnet from the package is kept.
  EXPECT_EQ(nics[0]["nat_cidr"].asString(), "10.0.2.0/24");
  EXPECT_EQ(nics[1]["network_id"].asString(), "net-shared1");
  EXPECT_EQ(nics[3]["network_id"].asString(), "net-int1");
  // The destination was built without a layout, so this value can only have come from the
  // manifest.
  EXPECT_EQ(config["pci_layout"], manifest["machine"]["pci_layout"]);
  EXPECT_EQ(summary["topology_changes"], Json::Value(Json::arrayValue));
  // The mapping leaves the flag out, and the summary reports that as false.
  EXPECT_EQ(summary["allow_topology_change"], false);
  EXPECT_EQ(summary["mapping_fingerprint"].asString(), orvik::cloud_network_mapping_fingerprint(map));
  // Compares one full record. The id and the slot are taken from the restored card because they
  // are derived or assigned, while the rest is fixed text.
  EXPECT_EQ(orvik::encode(summary["interfaces"][1]),
            std::string(R"({"local_nic_id":")") + nics[1]["id"].asString() +
                R"(","slot":)" + std::to_string(nics[1]["slot"].asUInt()) +
                R"(,"source_mode":"shared-nat","source_nic_id":"nic-b","target_mode":"shared-nat","target_network_id":"net-shared1","target_network_revision":3})");
  // Twice: the same bytes; another machine: other identities.
  const auto again = orvik::cloud_network_restore(destination(manifest), manifest, map, networks());
  // Compared as encoded text, so a change in the order of cards or records would show as well.
  EXPECT_EQ(orvik::encode(again.first), orvik::encode(config));
  EXPECT_EQ(orvik::encode(again.second), orvik::encode(summary));
  const auto other = orvik::cloud_network_restore(
      destination(manifest, "vm-ffffffffffffffffffffffffffffffff"), manifest, map, networks());
  EXPECT_NE(other.first["network"]["interfaces"][0]["id"], nics[0]["id"]);
  EXPECT_NE(other.first["network"]["interfaces"][0]["mac"], nics[0]["mac"]);
  // The fixed first octet stays the same for each machine; only the hashed part differs.
  EXPECT_EQ(other.first["network"]["interfaces"][0]["mac"].asString().substr(0, 3), "02:");
}

// Runs a table of mappings against several small packages and compares the error code, the message
// and, where given, the details. The part after the table looks closer at the details of the
// errors that a caller has to act on.
TEST(NetworkSection, MappingOutcomes) {
  const Json::Value manifest = extended_manifest();
  const Json::Value nat_only = kit_manifest(R"({"capabilities":["network-intent-v2"]})");
  // A manifest without the capability and the section, for the rules about legacy packages.
  const Json::Value legacy = kit_manifest("{}");
  const Json::Value one_named = kit_manifest(R"({"capabilities":["network-intent-v2"],"interfaces":[
      {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan"}]})");
  // Two logical networks of the same mode, so both cards can be mapped onto one destination, which
  // makes a merge.
  const Json::Value two_logical = kit_manifest(R"({"capabilities":["network-intent-v2"],"interfaces":[
      {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan2"},
      {"source_nic_id":"nic-c","mode":"shared-nat","logical_network":"lan"}]})");
  // nic-a brings the subnet that net-shared1 already uses, so mapping nic-b there causes a
  // collision although each card is valid alone.
  const Json::Value overlapping = kit_manifest(R"({"capabilities":["network-intent-v2"],"interfaces":[
      {"source_nic_id":"nic-a","mode":"nat","nat_cidr":"192.168.50.0/24"},
      {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan"}]})");
  const char* conflict = "NETWORK_MAPPING_CONFLICT";
  // The package pointers refer to the manifests above, which must outlive the table.
  struct Case {
    const Json::Value* package;
    Json::Value map;
    Json::Value defs;
    std::string code, message;
    const char* details;  // encoded details, or nullptr when not compared
  };
  const std::string all_networks = orvik::encode(networks());
  // The first rows are about matching cards to destinations, the later ones about the form of the
  // mapping document. Two neighbouring rows show the subnet conflict from both sides: without an
  // entry for nic-a the error asks for a mapping, and with an entry repeating the same subnet it
  // stays a plain conflict. The legacy row with schema_version 3 fixes the order of checks, since
  // the form of the document is judged before the kind of package.
  const std::vector<Case> cases = {
      {&nat_only, mapping({}), networks(), "", "", nullptr},
      {&manifest, mapping({}), networks(), "NETWORK_MAPPING_REQUIRED",
       "A named source NIC needs an explicit destination mapping", nullptr},
      {&one_named, mapping({named("nic-b", "internal", "net-int1", 1)}), networks(), conflict,
       "A mapping may retain the network mode or explicitly choose independent NAT", R"({"source_nic_id":"nic-b"})"},
      {&one_named, mapping({to_nat("nic-b")}), networks(), "", "", nullptr},
      {&manifest, mapping({to_nat("nic-b"), named("nic-c", "shared-nat", "net-shared1", 3), named("nic-d", "internal", "net-int1", 1)}),
       networks(), conflict, "Splitting or merging logical networks requires allow_topology_change", "{}"},
      {&manifest, mapping({named("nic-b", "shared-nat", "net-shared1", 3), named("nic-c", "shared-nat", "net-shared2", 5),
                           named("nic-d", "internal", "net-int1", 1)}),
       networks(), conflict, "Splitting or merging logical networks requires allow_topology_change", "{}"},
      {&two_logical, mapping({named("nic-b", "shared-nat", "net-shared1", 3), named("nic-c", "shared-nat", "net-shared1", 3)}),
       networks(), conflict, "Splitting or merging logical networks requires allow_topology_change", "{}"},
      {&one_named, mapping({named("nic-b", "shared-nat", "net-shared1", 0)}), networks(), conflict,
       "Named network mapping requires its current ID and revision", "{}"},
      {&one_named, mapping({orvik::object({{"source_nic_id", "nic-b"}, {"target_mode", "shared-nat"},
                                           {"target_network_id", "net-shared1"}, {"target_network_revision", "3"}})}),
       networks(), conflict, "Named network mapping requires its current ID and revision", "{}"},
      {&one_named, mapping({named("nic-b", "shared-nat", "net-shared1", 4)}), networks(), "NETWORK_REVISION_CONFLICT",
       "Mapped network revision changed", R"({"current_revision":3,"network_id":"net-shared1","source_nic_id":"nic-b"})"},
      {&one_named, mapping({named("nic-b", "shared-nat", "net-gone", 1)}), networks(), "NETWORK_NOT_FOUND",
       "Mapped network does not exist in the destination root", R"({"network_id":"net-gone","source_nic_id":"nic-b"})"},
      {&one_named, mapping({named("nic-b", "shared-nat", "net-int1", 1)}), networks(), "NETWORK_TYPE_MISMATCH",
       "Mapped network type does not match the NIC", R"({"network_id":"net-int1","source_nic_id":"nic-b"})"},
      {&one_named, mapping({to_nat("nic-b"), to_nat("nic-q")}), networks(), conflict,
       "Mapping refers to an unknown source NIC", R"({"source_nic_id":"nic-q"})"},
      {&legacy, mapping({}), networks(), conflict, "The legacy single-NAT package does not use a network map", "{}"},
      {&legacy, orvik::object({{"schema_version", 3}, {"interfaces", Json::Value(Json::arrayValue)}}), networks(),
       conflict, "Network mapping requires schema_version 2 and an interfaces array", "{}"},
      {&nat_only, mapping({}), Json::Value(Json::objectValue), "INVALID_ARGUMENT",
       "Destination named networks must be an array", "{}"},
      {&overlapping, mapping({named("nic-b", "shared-nat", "net-shared1", 3)}), networks(), "NETWORK_MAPPING_REQUIRED",
       "Destination subnet conflict requires an explicit per-NIC NAT override", nullptr},
      {&overlapping,
       mapping({orvik::object({{"source_nic_id", "nic-a"}, {"target_mode", "nat"}, {"nat_cidr", "192.168.50.0/24"}}),
                named("nic-b", "shared-nat", "net-shared1", 3)}),
       networks(), "NETWORK_SUBNET_CONFLICT", "Destination subnet conflict requires an explicit per-NIC NAT override",
       nullptr},
      // The mapping document's own rules.
      {&nat_only, Json::Value(5), networks(), conflict, "Network declaration must be an object", "{}"},
      {&nat_only, orvik::object({{"schema_version", 2}}), networks(), conflict, "Missing network field: interfaces", "{}"},
      {&nat_only, orvik::object({{"schema_version", 2}, {"interfaces", Json::Value(Json::arrayValue)}, {"x", 1}}),
       networks(), conflict, "Unknown network field: x", "{}"},
      {&nat_only, mapping({}, "yes"), networks(), conflict, "allow_topology_change must be a boolean", "{}"},
      {&nat_only, mapping({to_nat("nic-a"), to_nat("nic-a")}), networks(), conflict,
       "Network mapping contains invalid or duplicate source NIC identifiers", "{}"},
      {&nat_only, mapping({orvik::object({{"source_nic_id", "nic-a"}, {"target_mode", "vpn"}})}), networks(), conflict,
       "Unsupported target network mode", "{}"},
      {&nat_only, mapping({orvik::object({{"source_nic_id", "nic-a"}, {"target_mode", "nat"}, {"target_network_id", "net-x"}})}),
       networks(), conflict, "NAT mapping cannot carry a named network binding", "{}"},
      {&nat_only, mapping({orvik::object({{"source_nic_id", "nic-a"}, {"target_mode", "nat"}, {"extra", 1}})}),
       networks(), conflict, "Unknown network field: extra", "{}"},
  };
  // The index goes into each failure message, because the rows have no names of their own.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The destination is built from the same package as the manifest, so the mapping and the
    // network list are what decides the outcome.
    const Failure f = failure([&] { orvik::cloud_network_restore(destination(*c.package), *c.package, c.map, c.defs); });
    EXPECT_EQ(f.code, c.code) << "case " << i << " " << f.message;
    EXPECT_EQ(f.message, c.message) << "case " << i;
    if (c.details) {
      EXPECT_EQ(orvik::encode(f.details), c.details) << "case " << i;
    }
  }
  // A named card without an entry lists every destination network.
  const Failure required = failure([&] { orvik::cloud_network_restore(destination(manifest), manifest, mapping({}), networks()); });
  // The list is passed on whole and unfiltered, including networks whose type would not suit the
  // card.
  EXPECT_EQ(orvik::encode(required.details["available_networks"]), all_networks);
  // nic-b is reported because it comes first among the named cards; nic-a before it is NAT and
  // passes without an entry.
  EXPECT_EQ(required.details["source_nic_id"].asString(), "nic-b");
  EXPECT_EQ(required.details["logical_network"].asString(), "lan");
  // The subnet conflict lists the unmapped NAT cards with their subnets.
  const Failure overlap = failure([&] {
    orvik::cloud_network_restore(destination(overlapping), overlapping,
                                 mapping({named("nic-b", "shared-nat", "net-shared1", 3)}), networks());
  });
  // Only nic-a is listed. nic-b takes part in the conflict, but it is a named card and has an
  // entry, so a NAT override would not apply to it.
  EXPECT_EQ(orvik::encode(overlap.details["interfaces"]), R"([{"nat_cidr":"192.168.50.0/24","source_nic_id":"nic-a"}])");
  // This field comes from the validator's own error, which shows that the list is added to the
  // details and does not replace them.
  EXPECT_TRUE(overlap.details.isMember("other_nic_id"));
  const Failure mapped_overlap = failure([&] {
    orvik::cloud_network_restore(
        destination(overlapping), overlapping,
        mapping({orvik::object({{"source_nic_id", "nic-a"}, {"target_mode", "nat"}, {"nat_cidr", "192.168.50.0/24"}}),
                 named("nic-b", "shared-nat", "net-shared1", 3)}),
        networks());
  });
  // nic-a now has an entry, so no unmapped card is left to suggest. The list is still present, but
  // empty.
  EXPECT_EQ(orvik::encode(mapped_overlap.details["interfaces"]), "[]");
}

// Covers changes that are allowed and how they are reported: a split, a mode change alone, a
// merge, and a legacy package that passes through. It also checks which subnet a NAT card gets
// when the mapping names none.
TEST(NetworkSection, TopologyChangesAndAllocatedSubnets) {
  const Json::Value manifest = extended_manifest();
  // A split with permission: a mode change, then the split.
  const Json::Value split = mapping({to_nat("nic-b"), named("nic-c", "shared-nat", "net-shared1", 3),
                                     named("nic-d", "internal", "net-int1", 1)},
                                    true);
  const auto [config, summary] = orvik::cloud_network_restore(destination(manifest), manifest, split, networks());
  // The mode change comes first because it is recorded while the cards are built, and splits are
  // found afterwards. Destinations are sorted as text, so "nat:nic-b" stands before
  // "net-shared1:3".
  EXPECT_EQ(orvik::encode(summary["topology_changes"]),
            R"([{"from":"shared-nat","source_nic_id":"nic-b","to":"nat"},)"
            R"({"change":"split","destinations":["nat:nic-b","net-shared1:3"],"logical_network":"lan"}])");
  EXPECT_EQ(summary["allow_topology_change"], true);
  // The NAT card without a subnet gets the first free /24 and keeps its
  // place in package order.
  const Json::Value& nics = config["network"]["interfaces"];
  EXPECT_EQ(nics[1]["nat_cidr"].asString(), "10.0.3.0/24");
  EXPECT_EQ(nics[1]["mode"].asString(), "nat");
  EXPECT_EQ(summary["interfaces"][1]["local_nic_id"], nics[1]["id"]);
  EXPECT_EQ(nics[2]["network_id"].asString(), "net-shared1");
  // A lone named card turned into NAT is only a mode change.
  const Json::Value one_named = kit_manifest(R"({"capabilities":["network-intent-v2"],"interfaces":[
      {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan"}]})");
  // No permission flag is given. "lan" has a single card here and so a single destination, which
  // is not a split.
  const auto lone = orvik::cloud_network_restore(destination(one_named), one_named, mapping({to_nat("nic-b")}), networks());
  EXPECT_EQ(orvik::encode(lone.second["topology_changes"]), R"([{"from":"shared-nat","source_nic_id":"nic-b","to":"nat"}])");
  EXPECT_EQ(lone.first["network"]["interfaces"][0]["nat_cidr"].asString(), "10.0.2.0/24");
  // A merge of two logical networks, in ascending order.
  const Json::Value two_logical = kit_manifest(R"({"capabilities":["network-intent-v2"],"interfaces":[
      {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan2"},
      {"source_nic_id":"nic-c","mode":"shared-nat","logical_network":"lan"}]})");
  const auto merged = orvik::cloud_network_restore(
      destination(two_logical), two_logical,
      mapping({named("nic-b", "shared-nat", "net-shared1", 3), named("nic-c", "shared-nat", "net-shared1", 3)}, true),
      networks());
  // The package lists lan2 before lan, so this order comes from sorting and not from the cards.
  // The modes are kept, so no mode change is recorded.
  EXPECT_EQ(orvik::encode(merged.second["topology_changes"]),
            R"([{"change":"merge","destination":"net-shared1:3","logical_networks":["lan","lan2"]}])");
  // A legacy package with no mapping comes back unchanged.
  const Json::Value legacy = kit_manifest("{}");
  // The mapping has to be null here. An empty mapping document is refused for a legacy package, as
  // the case table shows.
  const auto unchanged = orvik::cloud_network_restore(destination(legacy), legacy, Json::Value(), networks());
  EXPECT_EQ(unchanged.first, destination(legacy));
  EXPECT_TRUE(unchanged.second.isNull());
}

// Checks that the preview is the restore summary without local ids, and that the fingerprint
// depends on the content of the mapping and not on the order of its keys.
TEST(NetworkSection, PreviewAndFingerprint) {
  const Json::Value manifest = extended_manifest();
  const Json::Value map = keep_all();
  const Json::Value preview = orvik::cloud_network_mapping_preview(manifest, map, networks());
  // Uses the machine id that the preview uses internally, so both summaries come from the same
  // derivation and can be compared as text.
  Json::Value expected =
      orvik::cloud_network_restore(destination(manifest, "vm-cloud-validation"), manifest, map, networks()).second;
  for (Json::Value& record : expected["interfaces"]) record.removeMember("local_nic_id");
  EXPECT_EQ(orvik::encode(preview), orvik::encode(expected));
  const Json::Value legacy = kit_manifest("{}");
  // A plain restore accepts a legacy package with a null mapping, so this refusal belongs to the
  // preview itself.
  const Failure f = failure([&] { orvik::cloud_network_mapping_preview(legacy, Json::Value(), networks()); });
  EXPECT_EQ(f.code, "NETWORK_MAPPING_CONFLICT");
  EXPECT_EQ(f.message, "Legacy packages do not have portable network mappings");

  EXPECT_EQ(orvik::cloud_network_mapping_fingerprint(Json::Value()), "");
  // The same mapping as the next one, with its keys written in another order.
  const Json::Value reordered =
      orvik::decode(R"({"interfaces":[{"target_mode":"nat","source_nic_id":"nic-a"}],"schema_version":2})");
  const Json::Value ordered =
      orvik::decode(R"({"schema_version":2,"interfaces":[{"source_nic_id":"nic-a","target_mode":"nat"}]})");
  EXPECT_EQ(orvik::cloud_network_mapping_fingerprint(reordered), orvik::cloud_network_mapping_fingerprint(ordered));
  Json::Value with_flag = ordered;
  // Leaving the flag out and setting it to false permit the same things, yet the documents differ,
  // and the fingerprint follows the document.
  with_flag["allow_topology_change"] = false;
  EXPECT_NE(orvik::cloud_network_mapping_fingerprint(with_flag), orvik::cloud_network_mapping_fingerprint(ordered));
  // Both steps are repeated outside the function: the kit writes the canonical text and sha256sum
  // hashes it, so a change in either step would show.
  const auto kit = run_kit({"canonical"}, orvik::encode(with_flag));
  EXPECT_EQ(orvik::cloud_network_mapping_fingerprint(with_flag), run_tool({"sha256sum"}, kit.out).out.substr(0, 64));
  // The document is checked before it is hashed, so a bare number gets the same error as it would
  // in a restore.
  EXPECT_EQ(failure([] { orvik::cloud_network_mapping_fingerprint(Json::Value(2)); }).message,
            "Network declaration must be an object");
  // A destination configuration that is no object is refused as such.
  const Failure not_object = failure([&] { orvik::cloud_network_restore(Json::Value(5), manifest, map, networks()); });
  EXPECT_EQ(not_object.code + " " + not_object.message, "INVALID_ARGUMENT VM configuration must be an object");
}

}  // namespace
