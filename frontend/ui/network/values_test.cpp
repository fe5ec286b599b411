// The field conversions, the page helpers, the node network pages over
// scripted readers and the image network map, all with scripted windows.
#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/network/network_ui.h"

using namespace orvik_forms_test;
using orvik::array;
using orvik::encode;
using orvik::object;
using orvik::forms_testing::ScriptedWindow;
using orvik::network_ui::Editor;
namespace nu = orvik::network_ui;

namespace {

// Checks the field conversions first, then the editor's page helpers, then the map that assigns a
// package's adapters to networks. A ScriptedWindow takes the user's answers in advance and records
// the forms and pages it is shown, so each test queues its answers, makes the call and then
// inspects the result and the record. Where the map needs a network listing or a preview, MapFrame
// supplies functions that record what they are called with.
const std::string kDot = " \xc2\xb7 ";

// The cases pin down the gaps as well as the words: an enabled flag of false gives "Off" despite a
// connected cable, a missing model and MAC leave two empty places between the dots, and an
// effective object without a state reads "unknown".
TEST(NetworkValues, NicSummary) {
  struct Case {
    Json::Value nic;
    std::string text;
  } cases[] = {
      {object({{"slot", 3}, {"mode", "nat"}, {"model", "e1000"}, {"mac", "m"}, {"enabled", false},
               {"link_state", "connected"}}),
       "Slot 3" + kDot + "NAT" + kDot + "e1000" + kDot + "m" + kDot + "Off"},
      {object({{"slot", 4}, {"mode", "shared-nat"}, {"enabled", true}, {"link_state", "connected"},
               {"network_id", "net-1"}, {"effective", object({{"reason_code", Json::Value()}})}}),
       "Slot 4" + kDot + "Shared NAT" + kDot + kDot + kDot + "On" + kDot + "net-1" + kDot + "unknown"},
      {object({{"mode", "internal"}, {"effective", object({{"state", "down"}, {"reason_code", "X"}})}}),
       "Slot " + kDot + "Internal network" + kDot + kDot + kDot + "Off" + kDot + "down" + kDot + "X"},
  };
  // The encoded adapter is printed on failure, to tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(nu::nic_summary(c.nic), c.text) << encode(c.nic);
}

TEST(NetworkValues, NicValue) {
  // Holds both nat_cidr and network_id, so that each mode can be seen to remove the member of the
  // other.
  const Json::Value stored = object({{"id", "nic-1"}, {"slot", 5}, {"mac", "52:54:00:00:00:01"},
                                     {"nat_cidr", "10.1.0.0/24"}, {"network_id", "net-x"}});
  orvik::native_list::Values values = {{"mode", "nat"},  {"model", "e1000"}, {"enabled", "on"}, {"link", "off"},
                                       {"slot", ""},     {"mac", ""},        {"cidr", ""},      {"network_id", ""}};
  // The blank slot, MAC and CIDR keep their stored values, and the id, which no field covers,
  // survives as well; only network_id goes.
  Json::Value nat = nu::nic_value(stored, values);
  EXPECT_EQ(nat, object({{"id", "nic-1"}, {"slot", 5}, {"mac", "52:54:00:00:00:01"}, {"nat_cidr", "10.1.0.0/24"},
                         {"mode", "nat"}, {"model", "e1000"}, {"enabled", true}, {"link_state", "disconnected"}}));
  values["mode"] = "internal";
  values["network_id"] = "net-2";
  // A leading zero is accepted and read as decimal, so "07" is expected as 7.
  values["slot"] = "07";
  values["link"] = "on";
  Json::Value internal = nu::nic_value(stored, values);
  EXPECT_FALSE(internal.isMember("nat_cidr"));
  EXPECT_EQ(internal["network_id"], "net-2");
  EXPECT_EQ(internal["slot"].asUInt64(), 7u);
  EXPECT_EQ(internal["link_state"], "connected");
  values["slot"] = "";
  // With no stored record there is nothing to keep, so a blank slot and MAC must leave their
  // members absent, not empty.
  Json::Value added = nu::nic_value(Json::Value(), values);
  EXPECT_FALSE(added.isMember("slot"));
  EXPECT_FALSE(added.isMember("mac"));
  // A sign and a fraction are both refused with the same message.
  for (const char* bad : {"-1", "1.5"}) {
    values["slot"] = bad;
    EXPECT_STREQ(error_of([&] { nu::nic_value(stored, values); }).what(), "Expected a non-negative integer");
  }
}

TEST(NetworkValues, ForwardValue) {
  const Json::Value stored = object({{"rule_id", "r1"}, {"guest_ipv4", "10.0.2.15"}, {"host_adapter_id", "eth0"}});
  // The map has no guest_ipv4 key at all, so the stored address must stay, while the blank adapter
  // must remove "eth0". The host port is the largest 64-bit unsigned value, 2^64 - 1.
  orvik::native_list::Values values = {{"name", "web"}, {"protocol", "udp"},      {"address", "0.0.0.0"},
                                       {"host_port", "18446744073709551615"}, {"guest_port", "80"},
                                       {"enabled", "off"}, {"adapter", ""}};
  Json::Value rule = nu::forward_value(stored, values);
  // Compared as encoded text, because jsoncpp's own comparison treats a signed 80 and an unsigned
  // 80 as different values.
  EXPECT_EQ(encode(rule), encode(object({{"rule_id", "r1"}, {"guest_ipv4", "10.0.2.15"}, {"name", "web"}, {"protocol", "udp"},
                          {"host_address", "0.0.0.0"}, {"host_port", Json::Value(Json::UInt64(18446744073709551615ull))},
                          {"guest_port", 80}, {"enabled", false}})));
  // Now the key is present but blank, which must delete the stored guest address.
  values["guest_ipv4"] = "";
  values["adapter"] = "eth1";
  rule = nu::forward_value(stored, values);
  EXPECT_FALSE(rule.isMember("guest_ipv4"));
  EXPECT_EQ(rule["host_adapter_id"], "eth1");
  // One above the 64-bit limit: it must be refused, not wrapped round to 0.
  values["host_port"] = "18446744073709551616";
  EXPECT_STREQ(error_of([&] { nu::forward_value(stored, values); }).what(), "Integer is out of range");
  // A blank port is an error too and does not count as 0.
  values["host_port"] = "";
  EXPECT_STREQ(error_of([&] { nu::forward_value(stored, values); }).what(), "Expected a non-negative integer");
}

TEST(NetworkValues, StateTextJsonTextAndFind) {
  EXPECT_EQ(Editor::state_text(Json::Value(Json::objectValue)), "Unknown");
  EXPECT_EQ(Editor::state_text(object({{"state", "stopped"}, {"reason_code", "OFF"}})), "Stopped" + kDot + "OFF");
  // Text outside ASCII must stay as UTF-8 and not turn into an escape sequence.
  EXPECT_EQ(nu::json_text(object({{"n", "\xc3\xa9"}})), "{\n  \"n\" : \"\xc3\xa9\"\n}");
  const Json::Value list = array({object({{"id", "a"}, {"v", 1}}), object({{"id", "b"}, {"v", 2}})});
  EXPECT_EQ(Editor::find(list, "id", "b")["v"], 2);
  // A list without a match and a value that is no list at all must fail in the same way.
  for (const Json::Value& l : {list, Json::Value()}) {
    orvik::Error e = error_of([&] { Editor::find(l, "id", "c"); });
    EXPECT_EQ(e.code, "NOT_FOUND");
    EXPECT_STREQ(e.what(), "The selected network object no longer exists");
    EXPECT_EQ(e.details, Json::Value(Json::objectValue));
  }
}

TEST(NetworkEditorHelpers, PagesDetailsSelectChoose) {
  ScriptedWindow window;
  // Any command throws, so a helper that tried to run one would fail the test.
  auto run = [](std::vector<std::string>) -> Json::Value { throw orvik::Error("X", "no commands here"); };
  // Built without a machine id, so the heading holds the root alone; with an id, the id comes
  // first.
  Editor registry_only("/r", "", window.former(), run, window.confirmer(), window.chooser(),
                       orvik::native_request_journal::local("/r", "network"));
  EXPECT_EQ(registry_only.base_page("T", "s", "m").heading, "/r");
  Editor machine("/r", "vm-1", window.former(), run, window.confirmer(), window.chooser(),
                 orvik::native_request_journal::local("/r", "network"));
  const orvik::native_list::Page p = machine.base_page("T", "s", "m");
  EXPECT_EQ(p.heading, "vm-1" + kDot + "/r");
  EXPECT_EQ(p.empty_text, "No items yet.");
  EXPECT_EQ(p.selected, "s");
  EXPECT_EQ(p.note, "m");
  // The display name replaces the machine id in the heading once it is set.
  machine.display_name = "box";
  EXPECT_EQ(machine.base_page("T", "", "").heading, "box" + kDot + "/r");

  // An empty array, an empty object and null all give one read-only form with a count of 0.
  for (const Json::Value& empty : {Json::Value(Json::arrayValue), Json::Value(Json::objectValue), Json::Value()}) {
    machine.details("D", empty);
    ASSERT_EQ(window.forms.back().fields.size(), 1u);
    EXPECT_EQ(window.forms.back().fields[0].key, "count");
    EXPECT_EQ(window.forms.back().fields[0].value, "0");
    EXPECT_TRUE(window.forms.back().read_only);
  }
  // An object is labelled by its network id; the bare number 5 has none, and its field is keyed by
  // its position, "1".
  machine.details("D", array({object({{"network_id", "n1"}}), 5}));
  EXPECT_EQ(window.forms.back().fields[0].label, "n1");
  EXPECT_EQ(window.forms.back().fields[1].key, "1");

  const std::size_t before = window.forms.size();
  // With nothing to select from, the user gets a read-only form and the caller gets no value.
  EXPECT_FALSE(machine.select("S", Json::Value(Json::arrayValue), "adapter_id"));
  EXPECT_EQ(window.forms.size(), before + 1);
  EXPECT_TRUE(window.forms.back().read_only);
  const Json::Value adapters = array({object({{"adapter_id", "eth0"}, {"name", "Wired"}}), object({{"adapter_id", "eth1"}})});
  // The answer has to be queued before select is called, since the window reads it while the call
  // runs.
  window.submit({{"selected", "eth1"}});
  EXPECT_EQ(machine.select("S", adapters, "adapter_id"), std::optional<std::string>("eth1"));
  EXPECT_EQ(window.forms.back().submit_label, "Next");
  // The second adapter has no name, so its id stands on both sides of the dot.
  EXPECT_EQ(window.forms.back().fields[0].choice_labels, (std::vector<std::string>{"Wired" + kDot + "eth0", "eth1" + kDot + "eth1"}));
  // A dismissed form must come back as an empty optional.
  window.dismiss();
  EXPECT_FALSE(machine.choose("C", {}));
}

// ---- Image network map ----

Json::Value manifest_of(const Json::Value& interfaces) {
  // Wraps the interfaces in the schema 2 layout that the map editor reads. The digest has 64
  // characters, the length of a SHA-256 in hex.
  return object({{"reference", "cloud://x/y:1"},
                 {"manifest_sha256", std::string(64, 'a')},
                 {"manifest", object({{"network_requirements",
                                       object({{"schema_version", 2}, {"interfaces", interfaces}})}})}});
}

// Every adapter gets slot 3; only a "nat" one also gets a CIDR, which the map then takes over as
// its starting value.
Json::Value package_nic(const std::string& id, const std::string& mode, const std::string& logical) {
  Json::Value nic = object({{"source_nic_id", id}, {"mode", mode}, {"slot", 3}, {"logical_network", logical}});
  if (mode == "nat") nic["nat_cidr"] = "10.9.0.0/24";
  return nic;
}

// One test's window, networks and call records. The functions it hands out capture this, so the
// frame must outlive every call made through them.
struct MapFrame {
  ScriptedWindow window;
  std::vector<Words> lines;
  // Both networks are internal, which leaves a bridged adapter without a destination. The
  // different revisions, 4 and 9, show which network a finished map refers to.
  Json::Value networks = array({object({{"network_id", "net-a"}, {"name", "lab"}, {"type", "internal"}, {"revision", 4}}),
                                object({{"network_id", "net-b"}, {"name", "lab2"}, {"type", "internal"}, {"revision", 9}})});
  std::vector<Json::Value> previews;
  std::string refuse;  // the preview refuses while set
  orvik::native_list::Run run() {
    return [this](std::vector<std::string> argv) {
      // Every command gets the network listing as its answer, whatever its words are.
      lines.push_back(argv);
      return networks;
    };
  }
  orvik::cloud_network_ui::Preview preview() {
    return [this](const Json::Value& map, const Json::Value&) {
      // Recorded before the refusal, so a refused map counts in previews too.
      previews.push_back(map);
      // Refuses for as long as the map does not allow a topology change; with an empty refuse text
      // it accepts everything.
      if (!refuse.empty() && !map["allow_topology_change"].asBool()) throw orvik::Error("TOPOLOGY", refuse);
      return Json::Value(Json::objectValue);
    };
  }
};

TEST(CloudNetworkMap, NatOnlyStartsCompleteAndLegacyOnlyNotifies) {
  MapFrame f;
  // No edit is scripted: an adapter that already uses NAT has its destination from the start, so
  // saving is possible at once.
  f.window.choose("save");
  f.window.submit({});
  auto map = orvik::cloud_network_ui::edit(manifest_of(array({package_nic("n1", "nat", "")})), f.window.former(),
                                           f.window.chooser(), f.run(), f.preview());
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, object({{"schema_version", 2}, {"allow_topology_change", false},
                          {"interfaces", array({object({{"source_nic_id", "n1"}, {"target_mode", "nat"},
                                                        {"nat_cidr", "10.9.0.0/24"}})})}}));
  // The save action must be enabled on the very first page.
  EXPECT_TRUE(f.window.pages[0].actions[1].enabled);
  EXPECT_EQ(f.window.pages[0].rows[0].cells[3], "NAT" + kDot + "10.9.0.0/24");

  MapFrame legacy;
  Json::Value source = manifest_of(Json::Value(Json::arrayValue));
  // A manifest without network requirements yields no map: the user sees one read-only form, and
  // no page opens.
  source["manifest"] = Json::Value(Json::objectValue);
  EXPECT_FALSE(orvik::cloud_network_ui::edit(source, legacy.window.former(), legacy.window.chooser(), legacy.run(),
                                             legacy.preview()));
  ASSERT_EQ(legacy.window.forms.size(), 1u);
  EXPECT_TRUE(legacy.window.forms[0].read_only);
  EXPECT_TRUE(legacy.window.pages.empty());
}

TEST(CloudNetworkMap, DestinationsSummaryAndPreview) {
  MapFrame f;
  f.refuse = "Logical networks would merge";
  // "b" stands before "a" on purpose: rows, map and summary must keep the package's order and not
  // sort by id.
  const Json::Value source =
      manifest_of(array({package_nic("b", "internal", "back"), package_nic("a", "internal", "front")}));
  // Map "a" to net-b and "b" to nat.
  f.window.choose("edit", "a");
  // Each edit takes two answers, first the mode and then the form for that mode. The second one
  // for "b" is empty, so its NAT gets no CIDR and shows as automatic.
  f.window.submit({{"mode", "internal"}});
  f.window.submit({{"network", "net-b"}});
  f.window.choose("edit", "b");
  f.window.submit({{"mode", "nat"}});
  f.window.submit({});
  f.window.choose("save");
  // The first answer keeps the topology option off, which the preview refuses; the second one
  // turns it on and goes through.
  f.window.submit({{"topology", "off"}});
  f.window.also({{"topology", "on"}});
  auto map = orvik::cloud_network_ui::edit(source, f.window.former(), f.window.chooser(), f.run(), f.preview());
  ASSERT_TRUE(map);
  EXPECT_TRUE(f.window.script_errors.empty());
  // Both adapters are internal and have no destination yet, so saving must be disabled at first.
  EXPECT_FALSE(f.window.pages[0].actions[1].enabled);
  EXPECT_EQ(f.window.pages[0].rows[0].cells[3], "Choose a destination for each adapter.");
  const auto& last = f.window.pages.back();
  EXPECT_EQ(last.rows[1].cells[3], "Internal network" + kDot + "lab2" + kDot + "net-b");
  EXPECT_EQ(last.rows[0].cells[3], "NAT" + kDot + "Automatic");
  // The revision 9 comes from the listing's entry for net-b. The adapter "b" has neither a CIDR
  // nor a target network, so those members are absent.
  EXPECT_EQ(*map, object({{"schema_version", 2}, {"allow_topology_change", true},
                          {"interfaces", array({object({{"source_nic_id", "b"}, {"target_mode", "nat"}}),
                                                object({{"source_nic_id", "a"}, {"target_mode", "internal"},
                                                        {"target_network_id", "net-b"},
                                                        {"target_network_revision", 9}})})}}));
  const auto* summary = f.window.last_form("Choose destination networks");
  ASSERT_NE(summary, nullptr);
  // One refusal must leave exactly one error on the form, and its text must be the preview's own.
  EXPECT_EQ(summary->errors, (std::vector<std::string>{"Logical networks would merge"}));
  // One refused call and one accepted call.
  EXPECT_EQ(f.previews.size(), 2u);
  // One line for each adapter, with its source before the arrow and its destination after it.
  EXPECT_EQ(summary->fields[0].value, "b" + kDot + "Internal network" + kDot + "back \xe2\x86\x92 NAT" + kDot +
                                          "Automatic\na" + kDot + "Internal network" + kDot + "front \xe2\x86\x92 " +
                                          "Internal network" + kDot + "lab2" + kDot + "net-b\n");
}

TEST(CloudNetworkMap, InvalidPackagesAndMissingNetworks) {
  // An empty id, an id used twice and a numeric id must each be refused as an invalid identity.
  for (const Json::Value& nics : {array({package_nic("", "nat", "")}),
                                  array({package_nic("x", "nat", ""), package_nic("x", "internal", "l")}),
                                  array({object({{"source_nic_id", 7}, {"mode", "nat"}})})}) {
    // A fresh frame for each package keeps the records of one case out of the next.
    MapFrame f;
    orvik::Error e = error_of([&] {
      orvik::cloud_network_ui::edit(manifest_of(nics), f.window.former(), f.window.chooser(), f.run(), f.preview());
    });
    EXPECT_EQ(e.code, "PACKAGE_INVALID");
    EXPECT_STREQ(e.what(), "Package network identity is invalid");
  }
  MapFrame f;
  Json::Value source = manifest_of(Json::Value(Json::arrayValue));
  // Schema version 1 is refused even though an interfaces array is present.
  source["manifest"]["network_requirements"]["schema_version"] = 1;
  EXPECT_STREQ(error_of([&] {
                 orvik::cloud_network_ui::edit(source, f.window.former(), f.window.chooser(), f.run(), f.preview());
               }).what(),
               "Package network interfaces are missing");
  // No bridged network on the host: the page tells so and keeps the mapping.
  f.window.choose("edit", "br");
  f.window.submit({{"mode", "bridged"}});
  // Closing the page after the failed edit ends the call without a map.
  f.window.close();
  EXPECT_FALSE(orvik::cloud_network_ui::edit(manifest_of(array({package_nic("br", "bridged", "l")})),
                                             f.window.former(), f.window.chooser(), f.run(), f.preview()));
  // The error appears as the page's note, with its code in front of the text.
  EXPECT_EQ(f.window.pages.back().note, "NETWORK_NOT_FOUND: Create a network of this type in Networks first.");
  // A bridged adapter may stay bridged or change to NAT; the other modes are not offered.
  EXPECT_EQ(f.window.forms[0].fields[1].choices, (std::vector<std::string>{"bridged", "nat"}));
}

TEST(CloudNetworkMap, SavedMapIsOwnerOnly) {
  Home home;
  const auto path = orvik::cloud_network_ui::save_network_map(home.root(), object({{"schema_version", 2}}));
  EXPECT_EQ(path.parent_path(), home.root() / "cloud" / "ui-network-maps");
  EXPECT_EQ(path.filename().string().size(), 32u + 5u);
  EXPECT_EQ(orvik::read_json(path), object({{"schema_version", 2}}));
  // The mask leaves just the permission bits, which must be exactly read and write for the owner
  // and nothing for group or others.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second save must get a path of its own, so that it does not overwrite the first map.
  EXPECT_NE(orvik::cloud_network_ui::save_network_map(home.root(), Json::Value(Json::objectValue)), path);
}

}  // namespace
