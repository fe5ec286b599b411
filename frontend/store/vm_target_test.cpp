// Target bindings and the selection of one machine from an inventory document.
#include "frontend/store/vm_target.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

using testing_support::error_of;

// Builds small inventory documents in memory and hands them to select_vm_inventory_target, then
// turns one machine entry into a binding and damages copies of it for validate_vm_target_binding.
// The first two ids share the digits 1234 after "vm-", so the prefix "vm-1234" fits both and only
// the node part can separate them. Refused selections are compared by error code and exact
// message, refused bindings by code alone.
const std::string kNodeA = "node-aaaa0000000000000000000000000000";
const std::string kNodeB = "node-bbbb0000000000000000000000000000";
const std::string kRoot = "root-0123456789abcdef0123456789abcdef";
const std::string kVm1 = "vm-1234aaaa000000000000000000000000";
const std::string kVm2 = "vm-1234bbbb000000000000000000000000";
const std::string kVm3 = "vm-abcd0000000000000000000000000000";
const char* const kInvalidSelector = "Use a VM name, an unambiguous VM ID or a node/VM reference";

// An online entry that selection accepts as it stands; `ref` is built from the same node and id,
// so the parts agree. Tests spoil one field of a copy to show which rule refuses it.
Json::Value machine(const std::string& node, const std::string& vm, const std::string& name) {
  return object({{"ref", node + "/" + vm},
                 {"node_id", node},
                 {"vm_id", vm},
                 {"name", name},
                 {"root_id", kRoot},
                 {"placement_revision", 1},
                 {"connection_state", "online"}});
}

// With `complete` false the machines listed may not be all there are, which makes selection
// stricter, as the refusals below show.
Json::Value inventory(std::initializer_list<Json::Value> machines, bool complete = true) {
  Json::Value list(Json::arrayValue);
  for (const Json::Value& m : machines) list.append(m);
  return object({{"machines", list}, {"complete", complete}});
}

std::string selected_vm(const Json::Value& inv, const std::string& selector) {
  return select_vm_inventory_target(inv, selector)["vm_id"].asString();
}

TEST(VmTargetSelection, SelectorForms) {
  const Json::Value inv = inventory({machine(kNodeA, kVm1, "alpha"), machine(kNodeA, kVm3, "vm-abc"),
                                     machine(kNodeB, kVm2, "cloud/lab")});
  EXPECT_EQ(selected_vm(inv, "alpha"), kVm1);
  EXPECT_EQ(selected_vm(inv, kVm1), kVm1);
  EXPECT_EQ(selected_vm(inv, "vm-abc"), kVm3);    // three digits: a name
  EXPECT_EQ(selected_vm(inv, "vm-abcd"), kVm3);   // four digits: a prefix
  // Both ids starting with 1234 fit the second half; "node-bbbb" leaves only the one on the second
  // node.
  EXPECT_EQ(selected_vm(inv, "node-bbbb/vm-1234"), kVm2);
  EXPECT_EQ(selected_vm(inv, kNodeA + "/" + kVm1), kVm1);
  EXPECT_EQ(selected_vm(inv, "cloud/lab"), kVm2);  // a name hit goes on as a name
}

TEST(VmTargetSelection, Refusals) {
  struct Case {
    Json::Value inventory;
    std::string selector;
    std::string code;
    std::string message;
  };
  // `two` has one name for two ids, an ambiguity that a full reference can settle. `copies` has
  // one id on two nodes, so the prefix "vm-1234" hits two entries yet a single identity, and that
  // is reported as a conflict instead.
  const Json::Value two = inventory({machine(kNodeA, kVm1, "twin"), machine(kNodeB, kVm2, "twin")});
  const Json::Value copies = inventory({machine(kNodeA, kVm1, "a"), machine(kNodeB, kVm1, "b")});
  Json::Value flagged_entry = machine(kNodeA, kVm1, "alpha");
  // The flag refuses by being present: the text "false" and, below, a null both count as a
  // conflict.
  flagged_entry["identity_conflict"] = "false";
  Json::Value null_flag = machine(kNodeA, kVm1, "alpha");
  null_flag["identity_conflict"] = Json::Value();
  Json::Value offline = machine(kNodeA, kVm1, "alpha");
  offline["connection_state"] = "unavailable";
  Json::Value nameless = machine(kNodeA, kVm2, "x");
  // The damaged entry is not the one selected, yet asking for "alpha" fails: one invalid
  // descriptor refuses the entire inventory.
  nameless.removeMember("node_id");
  const Json::Value one = inventory({machine(kNodeA, kVm1, "alpha")});
  const Case cases[] = {
      {one, "", "INVALID_ARGUMENT", kInvalidSelector},
      {one, std::string(4097, 'a'), "INVALID_ARGUMENT", kInvalidSelector},
      {one, "tab\there", "INVALID_ARGUMENT", kInvalidSelector},
      {one, "a/b", "INVALID_ARGUMENT", kInvalidSelector},
      {one, "cloud/vm-1234", "CAPABILITY_UNAVAILABLE", "Hosted compute targets are not enabled"},
      {one, "cloud/lab", "CAPABILITY_UNAVAILABLE", "Hosted compute targets are not enabled"},
      {inventory({machine(kNodeA, kVm1, "alpha"), nameless}), "alpha", "INVENTORY_INVALID",
       "Inventory has an invalid target descriptor"},
      {two, "twin", "AMBIGUOUS_NAME", "Use a complete unambiguous VM reference"},
      {copies, "vm-1234", "VM_IDENTITY_CONFLICT", "The same permanent VM identity appears more than once"},
      {inventory({machine(kNodeA, kVm1, "alpha")}, false), "alpha", "INVENTORY_INCOMPLETE",
       "Unavailable sources prevent proving this target is unique; use its full node/VM reference"},
      {inventory({machine(kNodeA, kVm1, "alpha")}, false), "node-aaaa/vm-1234", "INVENTORY_INCOMPLETE",
       "Unavailable sources prevent proving this target is unique; use its full node/VM reference"},
      {inventory({}, false), kNodeA + "/" + kVm1, "TARGET_UNAVAILABLE",
       "The requested VM could not be verified in the incomplete inventory"},
      {one, "beta", "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {inventory({flagged_entry}), "alpha", "VM_IDENTITY_CONFLICT",
       "Conflicting permanent VM identities require explicit recovery"},
      {inventory({null_flag}), "alpha", "VM_IDENTITY_CONFLICT",
       "Conflicting permanent VM identities require explicit recovery"},
      {inventory({machine(kNodeA, kVm1, "alpha"), machine(kNodeB, kVm1, "other")}), kNodeA + "/" + kVm1,
       "VM_IDENTITY_CONFLICT", "This VM identity is visible at conflicting locations"},
      {inventory({offline}), "alpha", "TARGET_UNAVAILABLE", "The selected VM location has no current observation"},
  };
  for (const Case& c : cases) {
    // The message is compared because codes repeat: VM_IDENTITY_CONFLICT comes with three texts
    // and TARGET_UNAVAILABLE with two, so the code alone would not show which rule refused.
    Error e = error_of([&] { select_vm_inventory_target(c.inventory, c.selector); });
    EXPECT_EQ(e.code, c.code) << c.selector;
    EXPECT_EQ(std::string(e.what()), c.message) << c.selector;
  }
  // The complete reference resolves against an incomplete inventory.
  EXPECT_EQ(selected_vm(inventory({machine(kNodeA, kVm1, "alpha")}, false), kNodeA + "/" + kVm1), kVm1);
  // Ambiguity names every candidate.
  EXPECT_EQ(error_of([&] { select_vm_inventory_target(two, "twin"); }).details["candidates"].size(), 2u);
}

TEST(VmTargetBinding, ExactShape) {
  const Json::Value entry = machine(kNodeA, kVm1, "alpha");
  const Json::Value binding = vm_target_binding(entry);
  EXPECT_EQ(binding["schema"].asString(), "orvik-vm-target/1");
  // The entry has seven fields and no schema, so six members in total show that the binding is a
  // selection and not a copy.
  EXPECT_EQ(binding.size(), 6u);
  EXPECT_FALSE(binding.isMember("name"));

  Json::Value extra = binding;
  extra["name"] = "alpha";
  Json::Value upper = binding;
  upper["vm_id"] = "vm-1234AAAA000000000000000000000000";
  // `ref` is rebuilt to match the changed id, so the capital digits are the only thing left to
  // refuse.
  upper["ref"] = kNodeA + "/" + upper["vm_id"].asString();
  Json::Value revision = binding;
  revision["placement_revision"] = 0;
  Json::Value other_node = binding;
  other_node["ref"] = kNodeB + "/" + kVm1;
  Json::Value text_revision = binding;
  text_revision["placement_revision"] = "1";
  Json::Value real_revision = binding;
  // JsonCpp's isInt() also accepts a real without a fraction, so refusing 1.0 needs a look at the
  // stored type.
  real_revision["placement_revision"] = 1.0;
  for (const Json::Value& bad : {extra, upper, revision, other_node, text_revision, real_revision, Json::Value("x")}) {
    EXPECT_EQ(error_of([&] { validate_vm_target_binding(bad); }).code, "INVALID_ARGUMENT") << encode(bad);
  }
  // A value that is no object must end in the coded error, not in the exception JsonCpp raises
  // when a number is indexed by key.
  EXPECT_EQ(error_of([&] { vm_target_binding(Json::Value(1)); }).code, "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace orvik
