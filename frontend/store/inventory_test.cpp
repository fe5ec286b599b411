// The local inventory of data roots, the source filters of the inventory
// query, target resolution on this host and the inventory table.
#include "frontend/store/inventory.h"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// Roots are made with Store, but machine directories are written by hand, so each test decides the
// ids and the content, malformed ones included. The listing reads these files back as it would any
// other root's.
class Inventory : public testing_support::PrivateHome {
 protected:
  // A machine record written straight into a data root.
  static Json::Value add_machine(const Store& store, const std::string& vm_id, const std::string& name) {
    // Directory and record take their id from the same argument, so a bad id here fails for its
    // shape and not because the two disagree. There is no "execution" member, so a listed
    // machine's requested_execution is null.
    const Json::Value config = object({{"vm_id", vm_id}, {"name", name}, {"config_revision", 1}});
    fs::create_directories(store.root / "vms" / vm_id);
    save_json(store.root / "vms" / vm_id / "config.json", config);
    return config;
  }
  // The digit has to be 0-9 or a-f for permanent_id to accept the result: id('1') is "vm-" and 32
  // ones, 35 characters in all.
  static std::string id(char digit) { return "vm-" + std::string(32, digit); }
};

// Both ends of the range are tried with the nearest value outside it and the last value inside it.
TEST_F(Inventory, TimeoutRange) {
  for (int bad : {0, 300001}) {
    EXPECT_ORVIK_ERROR(vm_inventory(std::nullopt, false, bad), "INVALID_ARGUMENT",
                       "Inventory timeout must be 1..300000 milliseconds");
  }
  // A budget of 1 ms cannot fail here: the deadline is checked per source, and this home has no
  // data root yet, so the loop over the sources never runs.
  EXPECT_NO_THROW(vm_inventory(std::nullopt, false, 1));
  EXPECT_NO_THROW(vm_inventory(std::nullopt, false, 300000));
}

// The default root becomes a source only when it is registered or holds a root.json. With no
// sources at all the listing is an empty success: INVENTORY_UNAVAILABLE needs at least one source
// that failed.
TEST_F(Inventory, NoRootsGiveAnEmptyCompleteListing) {
  const Json::Value document = vm_inventory(std::nullopt, false, 15000);
  EXPECT_EQ(document["schema"].asString(), "orvik-inventory/1");
  EXPECT_TRUE(document["complete"].asBool());
  EXPECT_TRUE(document["machines"].empty());
  EXPECT_TRUE(document["sources"].empty());
  EXPECT_EQ(document["remote_sources"], object({{"state", "not_implemented"}, {"stage", "P1"}}));
  EXPECT_FALSE(fs::exists(default_root()));
}

TEST_F(Inventory, ListsSortedMachinesOfTheDefaultRoot) {
  Store store(default_root(), true);
  // Written in the reverse of the expected order. The listing sorts by name and then by ref, so
  // "a" comes first whatever order the store reads the directories in.
  add_machine(store, id('2'), "b");
  add_machine(store, id('1'), "a");
  const Json::Value document = vm_inventory(std::nullopt, false, 15000);
  ASSERT_EQ(document["sources"].size(), 1u);
  ASSERT_EQ(document["machines"].size(), 2u);
  const Json::Value& first = document["machines"][0];
  EXPECT_EQ(first["name"].asString(), "a");
  EXPECT_EQ(first["state"].asString(), "stopped");
  EXPECT_EQ(first["ref"].asString(), local_vm_ref(id('1')));
  EXPECT_EQ(first["root_id"], store.record["root_id"]);
  EXPECT_EQ(first["location"]["kind"].asString(), "local");
  EXPECT_EQ(first["placement_revision"], Json::Value(1));
  // running_only keeps only machines whose state is "running", and both of these are stopped.
  EXPECT_TRUE(vm_inventory(std::nullopt, true, 15000)["machines"].empty());
}

TEST_F(Inventory, MissingExplicitRootIsReportedNotCreated) {
  const fs::path missing = base / "nowhere";
  // An explicit root is taken as an entry without checking that it exists, so the failure appears
  // when the store is opened. As the only source failed and no machine was listed, the call
  // throws, and the unfinished document travels in the error's details.
  Error e = error_of([&] { vm_inventory(missing, false, 15000); });
  EXPECT_EQ(e.code, "INVENTORY_UNAVAILABLE");
  EXPECT_EQ(e.details["sources"][0]["error"]["code"].asString(), "ROOT_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(Inventory, CopiedMachineIsAnIdentityConflict) {
  Store first(default_root(), true);
  Store second(base / "second", true);
  roots_command("register", (base / "second").string(), true);
  add_machine(first, id('1'), "alpha");
  add_machine(second, id('1'), "alpha");
  const Json::Value document = vm_inventory(std::nullopt, false, 15000);
  // The two records have equal ids, so the sort puts them side by side as a group of two. That
  // alone clears `complete`, though both sources were read without an error.
  EXPECT_FALSE(document["complete"].asBool());
  ASSERT_EQ(document["machines"].size(), 2u);
  EXPECT_TRUE(document["machines"][0]["identity_conflict"].asBool());
  EXPECT_TRUE(document["machines"][1]["identity_conflict"].asBool());
  // Conflicts are appended after every source has been visited, so the conflict is the last error.
  // Its `roots` has one item per copy, hence two.
  const Json::Value& conflict = document["errors"][document["errors"].size() - 1];
  EXPECT_EQ(conflict["code"].asString(), "VM_IDENTITY_CONFLICT");
  EXPECT_EQ(conflict["roots"].size(), 2u);
  // A name cannot be proven unique, and the copies refuse resolution.
  EXPECT_EQ(error_of([&] { resolve_vm_target("alpha", std::nullopt); }).code, "AMBIGUOUS_NAME");
}

// Directory names are case-sensitive here: two roots whose paths differ only
// in letter case are two sources, and neither hides the other's machines.
TEST_F(Inventory, RootsDifferingOnlyInCaseAreBothListed) {
  Store lower(base / "lab", true);
  Store upper(base / "LAB", true);
  roots_command("register", (base / "lab").string(), false);
  roots_command("register", (base / "LAB").string(), false);
  add_machine(lower, id('1'), "one");
  add_machine(upper, id('2'), "two");
  const Json::Value document = vm_inventory(std::nullopt, false, 15000);
  EXPECT_TRUE(document["complete"].asBool());
  EXPECT_EQ(document["sources"].size(), 3u);  // the default root, lab and LAB
  ASSERT_EQ(document["machines"].size(), 2u);
  EXPECT_EQ(document["machines"][0]["name"].asString(), "one");
  EXPECT_EQ(document["machines"][1]["name"].asString(), "two");
  // The same directory reached by another spelling is still one source.
  const Json::Value one = vm_inventory(base / "x" / ".." / "lab", false, 15000);
  // weakly_canonical folds "x/.." away although the test makes no directory "x", leaving base/lab.
  // An explicit root always gives one entry, so the real check is that the call returns: had that
  // root failed to open, its only source would be an error and the call would throw.
  EXPECT_EQ(one["sources"].size(), 1u);
}

TEST_F(Inventory, MachineWithoutPermanentIdentityEndsItsSource) {
  Store store(default_root(), true);
  // "lab1" is far from the 35 characters of a permanent id. One such machine fails its whole
  // source instead of being skipped, and since this is the only source and nothing was listed
  // before it, the entire call throws.
  add_machine(store, "lab1", "lab");
  const Error e = error_of([&] { vm_inventory(std::nullopt, false, 15000); });
  EXPECT_EQ(e.code, "INVENTORY_UNAVAILABLE");
  EXPECT_EQ(e.details["errors"][0]["error"]["code"].asString(), "VM_IDENTITY_INVALID");
}

TEST(InventorySelector, NamesWhatTheSelectionMayChoose) {
  const std::string vm = "vm-" + std::string(32, 'a');
  struct Case {
    std::string selector;
    Json::Value name;
    bool named;
  };
  // The name is compared first and whole, so "a/b" matches although it contains a slash. Otherwise
  // only the part after the last slash counts, and the node before it is not looked at. That part
  // needs at least 7 characters: "vm-aaaa" has 7 and matches, "vm-aaa" has 6 and does not, though
  // it is a true prefix. A null name can never match by name.
  const Case cases[] = {
      {"web", Json::Value("web"), true},
      {"web", Json::Value("db"), false},
      {"web", Json::Value(), false},
      {vm, Json::Value("db"), true},
      {"vm-aaaa", Json::Value("db"), true},
      {"vm-aaa", Json::Value("db"), false},
      {"vm-aaab", Json::Value("db"), false},
      {"vm-aaab", Json::Value("vm-aaab"), true},
      {"node-1234/vm-aaaaaa", Json::Value("db"), true},
      {"node-" + std::string(32, '0') + "/" + vm, Json::Value("db"), true},
      {"node-1234/vm-bbbb", Json::Value("db"), false},
      {"a/b", Json::Value("a/b"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(selector_may_name(c.selector, vm, c.name), c.named) << c.selector;
}

// A listing for a selection observes only the machines it may choose; the
// others keep what the selection compares.
TEST_F(Inventory, SelectionListingObservesOnlyItsCandidates) {
  Store store(default_root(), true);
  add_machine(store, id('1'), "a");
  add_machine(store, id('2'), "b");
  const std::string selector = "b";
  const Json::Value full = vm_inventory(std::nullopt, false, 15000);
  // With one data root the selector is also handed to the store, which may drop "a" from its index
  // entry alone, before any record is made.
  const Json::Value lean = vm_inventory(std::nullopt, false, 15000, &selector);
  // The machine the selector may name, as the full listing has it; not the other.
  ASSERT_EQ(lean["machines"].size(), 1u);
  EXPECT_EQ(lean["machines"][0]["state"], "stopped");
  // "b" is second in the full listing because of the sort by name. Equal member counts show that a
  // candidate's record is not cut down.
  EXPECT_EQ(lean["machines"][0].size(), full["machines"][1].size());
  // Leaving a machine out on purpose is not a failure, so it must not clear `complete`.
  EXPECT_TRUE(lean["complete"].asBool());
  EXPECT_EQ(select_vm_inventory_target(lean, "b")["vm_id"], id('2'));
  EXPECT_EQ(resolve_vm_target("b", std::nullopt).machine["state"], "stopped");
}

// What the machines a selection leaves out still decide: a name that is no
// text refuses the listing, and copies of one identity in two roots make it
// incomplete, so a name is not taken as unique.
TEST_F(Inventory, SelectionListingStillJudgesTheMachinesItLeavesOut) {
  Store first(default_root(), true);
  // Two roots switch off the early filtering by index entry, because a machine the selector cannot
  // name may still be a copy of one in the other root. Such a machine is visited and kept for the
  // conflict check without a record.
  Store second(base / "second", true);
  roots_command("register", (base / "second").string(), true);
  add_machine(first, id('2'), "b");
  // The cases run in order and share the two roots: each change starts from what the one before it
  // left on disk.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string code;
  } cases[] = {
      {"copies of an identity",
       [&] {
         add_machine(first, id('1'), "a");
         add_machine(second, id('1'), "a");
       },
       "INVENTORY_INCOMPLETE"},
      {"a name that is no text",
       [&] {
         // The copy in the second root goes first. Otherwise the conflict of the previous case
         // would remain and the selection could refuse the listing for that reason instead of for
         // the name.
         fs::remove_all(second.root / "vms" / id('1'));
         save_json(first.root / "vms" / id('1') / "config.json", object({{"vm_id", id('1')}, {"name", 5}}));
       },
       "INVENTORY_INVALID"},
  };
  const std::string selector = "b";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    const Json::Value lean = vm_inventory(std::nullopt, false, 15000, &selector);
    const Json::Value full = vm_inventory(std::nullopt, false, 15000);
    EXPECT_EQ(lean["complete"], full["complete"]);
    // The lists can be compared whole because a conflict entry holds only its code, id and roots.
    // A failed source would also carry its observed_at time, which can differ between two calls.
    EXPECT_EQ(lean["errors"], full["errors"]);
    EXPECT_EQ(error_of([&] { select_vm_inventory_target(full, selector); }).code, c.code);
    EXPECT_EQ(error_of([&] { select_vm_inventory_target(lean, selector); }).code, c.code);
  }
}

TEST_F(Inventory, ResolvesLocalTargets) {
  Store store(default_root(), true);
  const Json::Value config = add_machine(store, id('1'), "alpha");
  const std::string node = local_node_identity()["node_id"].asString();
  // The three accepted forms, name, permanent id and node/id reference, must all lead to the same
  // record and root.
  for (const std::string& selector : {std::string("alpha"), id('1'), node + "/" + id('1')}) {
    VmTarget target = resolve_vm_target(selector, std::nullopt);
    EXPECT_EQ(target.configuration, config) << selector;
    EXPECT_EQ(target.root, store.root);
  }
  // id('1') does exist here, yet the reference is refused: the node part decides, and the machine
  // is not looked up locally in its place.
  EXPECT_ORVIK_ERROR(resolve_vm_target("node-" + std::string(32, 'f') + "/" + id('1'), std::nullopt),
                     "CAPABILITY_UNAVAILABLE",
                     "This command acts on this computer's machines only; the reference names a machine of another node");
  // After a node only a permanent id is accepted, so a name that would resolve on its own is an
  // invalid reference here.
  EXPECT_ORVIK_ERROR(resolve_vm_target(node + "/alpha", std::nullopt), "INVALID_ARGUMENT",
                     "Invalid VM placement reference");
  EXPECT_ORVIK_ERROR(resolve_vm_target(id('9'), std::nullopt), "NOT_FOUND",
                     "Virtual machine not found in the selected inventory scope");
}

TEST_F(Inventory, RequestReferences) {
  Store store(default_root(), true);
  const std::string node = local_node_identity()["node_id"].asString();
  const std::string root_id = store.record["root_id"].asString();
  fs::create_directories(store.root / "cloud" / "runs");
  save_json(store.root / "cloud" / "runs" / "r1.json", object({{"request_id", "r1"}, {"state", "completed"}}));
  // The file is called r2 but records another request, so finding a file under the requested name
  // is not enough: the request_id inside must agree.
  save_json(store.root / "cloud" / "runs" / "r2.json", object({{"request_id", "other"}}));
  EXPECT_EQ(query_placement_request(node + "/" + root_id + "/run/r1", std::nullopt)["state"].asString(), "completed");
  EXPECT_ORVIK_ERROR(query_placement_request(node + "/" + root_id + "/run/r2", std::nullopt), "REQUEST_CONFLICT",
                     "Original request identity does not match");
  EXPECT_ORVIK_ERROR(query_placement_request(node + "/" + root_id + "/vm/r1", std::nullopt), "INVALID_ARGUMENT",
                     "Invalid durable request reference");
  EXPECT_ORVIK_ERROR(query_placement_request(node + "/root-" + std::string(32, '0') + "/export/r1", std::nullopt),
                     "NOT_FOUND", "Original request root is not in the selected scope");
}

TEST_F(Inventory, QueryFilters) {
  struct Case {
    Json::Value filters;
    bool root;
    std::string code;
    std::string message;
  };
  // The rows follow the order of the checks: the shape of the filters, the types, the empty node,
  // exclusivity, cloud, sign-in. Cloud with a root therefore reports exclusivity, and cloud alone
  // reports the missing capability. The last row relies on no signed-in node query being installed
  // in this process, as the query is held in a static.
  const Case cases[] = {
      {Json::Value(Json::arrayValue), false, "INVALID_ARGUMENT", "Invalid inventory query options"},
      {object({{"local", "yes"}}), false, "INVALID_ARGUMENT", "Invalid inventory source filter"},
      {object({{"node", ""}}), false, "INVALID_ARGUMENT", "Select an explicit enrolled node ID or name"},
      {object({{"local", true}, {"node", "n"}}), false, "INVALID_ARGUMENT",
       "Inventory source filters are mutually exclusive"},
      {object({{"cloud", true}}), true, "INVALID_ARGUMENT", "Inventory source filters are mutually exclusive"},
      {object({{"cloud", true}}), false, "CAPABILITY_UNAVAILABLE",
       "Hosted compute inventory is not enabled; Cloud image storage is separate"},
      {object({{"node", "n"}}), false, "CLOUD_LOGIN_REQUIRED", "Log in normally before querying an enrolled node"},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> root;
    if (c.root) root = base / "r";
    Error e = error_of([&] { query_vm_inventory(root, false, c.filters, 15000); });
    EXPECT_EQ(e.code, c.code) << encode(c.filters);
    EXPECT_EQ(std::string(e.what()), c.message) << encode(c.filters);
  }
  // Without a node filter, nodes that cannot be asked are reported in the document and do not
  // throw, unlike the {"node", "n"} row above.
  EXPECT_EQ(query_vm_inventory(std::nullopt, false, Json::Value(Json::objectValue), 15000)["remote_sources"]["state"]
                .asString(),
            "not_authenticated");
  // A local query returns before the sign-in check, so its state does not depend on credentials.
  EXPECT_EQ(query_vm_inventory(std::nullopt, false, object({{"local", true}}), 15000)["remote_sources"]["state"]
                .asString(),
            "not_requested");
}

TEST(InventoryTable, Rows) {
  Json::Value local = object({{"ref", "n/vm-1"},
                              {"name", "say \"hi\""},
                              {"location", object({{"kind", "local"}})},
                              {"state", "running"},
                              {"connection_state", "online"},
                              {"identity_conflict", true}});
  Json::Value remote = object({{"ref", "n2/vm-2"},
                               {"name", "b"},
                               {"node_id", "n2"},
                               {"node_name", "lab"},
                               {"location", object({{"kind", "node"}})},
                               {"state", "stopped"},
                               {"connection_state", "online"}});
  // Without node_name the location falls back to node_id, which gives "n2" where the row before it
  // has "lab".
  Json::Value bare = remote;
  bare.removeMember("node_name");
  Json::Value machines(Json::arrayValue);
  machines.append(local);
  machines.append(remote);
  machines.append(bare);
  const std::string header = "| Name | Ref | State | Location |\n|---|---|---|---|\n";
  // Rows keep the order they are given, since sorting belongs to the listing. An "online"
  // connection adds nothing to the location, and quotes in a name are not escaped.
  EXPECT_EQ(inventory_table(object({{"machines", machines}, {"complete", true}})),
            header +
                "| say \"hi\" | n/vm-1 | running (identity conflict) | local |\n"
                "| b | n2/vm-2 | stopped | lab |\n"
                "| b | n2/vm-2 | stopped | n2 |\n");
  EXPECT_EQ(inventory_table(object({{"machines", Json::Value(Json::arrayValue)}, {"complete", false}})),
            header + "\nINCOMPLETE: inspect JSON sources/errors for unavailable or conflicting data.\n");
  // A cell never ends early or breaks its row.
  Json::Value odd = local;
  odd["name"] = "a|b\\c\nd";
  odd.removeMember("identity_conflict");
  Json::Value one(Json::arrayValue);
  one.append(odd);
  EXPECT_EQ(inventory_table(object({{"machines", one}, {"complete", true}})),
            header + "| a\\|b\\\\c\\u000ad | n/vm-1 | running | local |\n");
}

}  // namespace
}  // namespace orvik
