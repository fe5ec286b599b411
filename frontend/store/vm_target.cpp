// Target bindings, selection from an inventory, local resolution and the
// lookup of durable request references.
#include "frontend/store/vm_target.h"

#include <limits>
#include <map>
#include <regex>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/node.h"
#include "frontend/store/run_stage.h"
#include "frontend/store/store.h"
#include "frontend/platform/ids.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

// Both lookups that list the inventory themselves pass this budget; a caller's own listing skips
// that read.
constexpr int kLookupBudgetMs = 15000;

// compare() looks at no more than the prefix's length, so a text shorter than the prefix is
// unequal and nothing throws. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Never returns, so the checks below can read on after calling it, knowing that the condition
// held.
[[noreturn]] void invalid_selector() {
  throw Error("INVALID_ARGUMENT", "Use a VM name, an unambiguous VM ID or a node/VM reference");
}

std::string this_node() { return text_of(member(local_node_identity(), "node_id")); }

}  // namespace

VmTarget resolve_vm_target(const std::string& selector, const std::optional<fs::path>& root) {
  return resolve_vm_target(selector, root, nullptr);
}

// Narrows the selector to one listed machine, then opens that machine's root and checks its
// identity before resolving the id there. `listed` may be null, in which case the inventory is
// read here.
VmTarget resolve_vm_target(const std::string& selector, const std::optional<fs::path>& root,
                           const Json::Value* listed) {
  std::string key = selector;
  bool exact = false;
  const std::size_t slash = selector.find('/');
  if (slash != std::string::npos) {
    // The node is checked before the VM part, so any text before the slash other than this node's
    // id ends here, even if a machine's name contains a slash.
    if (selector.substr(0, slash) != this_node()) {
      throw Error("CAPABILITY_UNAVAILABLE",
                  "This command acts on this computer's machines only; the reference names a machine of another node");
    }
    key = selector.substr(slash + 1);
    // After a node only the full 32 digits are accepted; a shortened id works only without the
    // node part.
    if (!full_match(key, "vm-[0-9a-f]{32}")) throw Error("INVALID_ARGUMENT", "Invalid VM placement reference");
    exact = true;
  }
  const bool key_is_id = full_match(key, "vm-[0-9a-f]{32}");
  // "vm-" and 4 to 31 hexadecimal digits names the machines whose id begins
  // with it, and a machine of that name; more than one is ambiguous.
  const bool key_is_prefix = !exact && full_match(key, "vm-[0-9a-f]{4,31}");
  // A caller's inventory was read just now: its machines of this root are
  // what listing the root again would give.
  Json::Value read;
  if (!listed) read = vm_inventory(root, false, kLookupBudgetMs, &selector);
  const Json::Value& inventory = listed ? *listed : read;
  // Only a caller's listing needs this filter, since a fresh one was already limited to `root`.
  // The text comes from the opened Store's own root, not from the argument as given. Null means no
  // filtering.
  const Json::Value root_text =
      listed && root ? Json::Value(utf8(Store(*root, false).root)) : Json::Value();

  Json::Value candidates(Json::arrayValue);
  for (const Json::Value& machine : member(inventory, "machines")) {
    if (!root_text.isNull() && member(machine, "root_path") != root_text) continue;
    const Json::Value& vm_id = member(machine, "vm_id");
    // A full id or a reference is never compared with names. A prefix is compared with both:
    // "vm-abcd" finds an id that begins with it and also a machine named "vm-abcd", and two such
    // hits are ambiguous.
    if (vm_id == Json::Value(key) || (key_is_prefix && vm_id.isString() && starts_with(vm_id.asString(), key)) ||
        (!exact && !key_is_id && member(machine, "name") == Json::Value(key))) {
      candidates.append(machine);
    }
  }
  // Comes before the completeness check because two hits already prove the ambiguity, whatever the
  // unread sources hold.
  if (candidates.size() > 1) {
    throw Error("AMBIGUOUS_NAME", "Use an unambiguous full VM reference and root constraint",
                object({{"candidates", candidates}}));
  }
  // A name or prefix seen once may occur again in a source that could not be read. A full id needs
  // no such proof, so it goes on with a partial inventory.
  if (member(inventory, "complete") != Json::Value(true) && !exact && !key_is_id) {
    throw Error("INVENTORY_INCOMPLETE", "Cannot prove name uniqueness; use the full VM reference",
                object({{"candidates", candidates}, {"errors", member(inventory, "errors")}}));
  }
  if (candidates.empty()) {
    throw Error("NOT_FOUND", "Virtual machine not found in the selected inventory scope",
                object({{"target", selector}, {"errors", member(inventory, "errors")}}));
  }
  const Json::Value& candidate = candidates[0];
  if (member(candidate, "identity_conflict") == Json::Value(true)) {
    throw Error("VM_IDENTITY_CONFLICT", "Conflicting VM copies require explicit recovery", candidate);
  }
  Store store(fs::u8path(text_of(member(candidate, "root_path"))), false);
  // The folder may have been replaced since it was listed. Comparing the root's id keeps a
  // different root at the same path from being used.
  if (member(store.record, "root_id") != member(candidate, "root_id")) {
    throw Error("ROOT_IDENTITY_CHANGED", "Data root changed while resolving the VM");
  }
  return VmTarget{store.root, store.resolve(text_of(member(candidate, "vm_id"))), candidate};
}

Json::Value query_placement_request(const std::string& reference, const std::optional<fs::path>& root) {
  // The four parts are node, root, kind and request id. The id's character set has no slash or
  // dot, which matters because the id later becomes a file name.
  static const std::regex pattern("(node-[0-9a-f]{32})/(root-[0-9a-f]{32})/(run|export)/([a-zA-Z0-9_-]{1,100})");
  std::smatch parts;
  if (!std::regex_match(reference, parts, pattern)) {
    throw Error("INVALID_ARGUMENT", "Invalid durable request reference");
  }
  if (parts[1].str() != this_node()) {
    throw Error("CAPABILITY_UNAVAILABLE", "Only this computer's run requests can be looked up by a run reference");
  }
  const Json::Value inventory = vm_inventory(root, false, kLookupBudgetMs);
  const Json::Value* source = nullptr;
  for (const Json::Value& entry : member(inventory, "sources")) {
    if (member(entry, "root_id") == Json::Value(parts[2].str())) {
      source = &entry;
      break;
    }
  }
  // A root that is not listed and a root that is listed but not fully read are reported
  // differently, so a caller can tell a wrong scope from an unavailable folder.
  if (!source) throw Error("NOT_FOUND", "Original request root is not in the selected scope");
  if (member(*source, "complete") != Json::Value(true)) {
    throw Error("ROOT_UNAVAILABLE", "Original request data root is unavailable", *source);
  }
  return placement_request_record(fs::u8path(text_of(member(*source, "path"))), parts[3].str(), parts[4].str());
}

// Kind "run" with id "abc" gives cloud/runs/abc.json under the root; every other kind gives
// images/exports/abc.json. Neither argument is checked here, so callers must validate them first.
fs::path placement_request_file(const fs::path& root, const std::string& kind, const std::string& request_id) {
  return root / (kind == "run" ? fs::path("cloud") / "runs" : fs::path("images") / "exports") / (request_id + ".json");
}

Json::Value placement_request_record(const fs::path& root, const std::string& kind, const std::string& request_id) {
  Json::Value record = read_json(placement_request_file(root, kind, request_id));
  // The record must carry the id it was looked up by, so a file copied or renamed to another
  // request's name is refused.
  if (member(record, "request_id") != Json::Value(request_id)) {
    throw Error("REQUEST_CONFLICT", "Original request identity does not match");
  }
  if (kind == "run") {
    // The note is added to the returned value under "staging", and only for runs that have one.
    Json::Value staging = store::run_stage_note(root, record);
    if (!staging.isNull()) record["staging"] = std::move(staging);
  }
  return record;
}

void validate_vm_target_binding(const Json::Value& binding) {
  // Must come first, since asking a JSON string or number for its member names is an error.
  if (!binding.isObject()) invalid_selector();
  static const std::set<std::string> names = {"schema", "ref", "node_id", "root_id", "vm_id", "placement_revision"};
  const Json::Value::Members present = binding.getMemberNames();
  // Comparing whole sets refuses an extra member as well as a missing one.
  if (std::set<std::string>(present.begin(), present.end()) != names) invalid_selector();
  if (binding["schema"] != Json::Value("orvik-vm-target/1")) invalid_selector();
  const Json::Value& node = binding["node_id"];
  const Json::Value& root = binding["root_id"];
  const Json::Value& vm = binding["vm_id"];
  if (!node.isString() || !full_match(node.asString(), "node-[0-9a-f]{32}")) invalid_selector();
  if (!root.isString() || !full_match(root.asString(), "root-[0-9a-f]{32}")) invalid_selector();
  if (!vm.isString() || !full_match(vm.asString(), "vm-[0-9a-f]{32}")) invalid_selector();
  // The reference repeats the node and VM ids joined by a slash, so it must agree with both
  // fields.
  if (binding["ref"] != Json::Value(node.asString() + "/" + vm.asString())) invalid_selector();
  const Json::Value& revision = binding["placement_revision"];
  // A JSON integer: a real such as 1.0 is not one, whatever its value.
  const bool integer = revision.type() == Json::intValue || revision.type() == Json::uintValue;
  // The isInt64 test keeps an unsigned value above the signed 64-bit range from reaching asInt64,
  // which would throw. Revisions start at 1.
  if (!integer || !revision.isInt64() || revision.asInt64() < 1) invalid_selector();
}

Json::Value vm_target_binding(const Json::Value& machine) {
  if (!machine.isObject()) invalid_selector();
  Json::Value binding = object({
      {"schema", "orvik-vm-target/1"},
      {"ref", member(machine, "ref")},
      {"node_id", member(machine, "node_id")},
      {"root_id", member(machine, "root_id")},
      {"vm_id", member(machine, "vm_id")},
      {"placement_revision", member(machine, "placement_revision")},
  });
  validate_vm_target_binding(binding);
  return binding;
}

// Works on the given inventory alone and returns the whole machine entry, not a binding. The order
// of the numbered steps decides which error is reported when several apply.
Json::Value select_vm_inventory_target(const Json::Value& inventory, const std::string& selector) {
  // 1. Shape.
  if (!inventory.isObject() || !member(inventory, "machines").isArray() || !member(inventory, "complete").isBool() ||
      selector.empty() || selector.size() > 4096) {
    invalid_selector();
  }
  const Json::Value& machines = inventory["machines"];
  // 2. Name hit.
  bool name_hit = false;
  // An exact name match lets a machine be chosen even if its name holds characters or slashes
  // refused below.
  for (const Json::Value& entry : machines) {
    if (entry.isObject() && member(entry, "name") == Json::Value(selector)) name_hit = true;
  }
  // 3. Forbidden characters.
  if (!name_hit) {
    // The bytes are read as unsigned; as signed values, UTF-8 bytes from 0x80 up would be negative
    // and be refused as control characters.
    for (unsigned char c : selector) {
      if (c < 0x20 || c == 0x7F || c == '\\') invalid_selector();
    }
  }
  // 4. Classification.
  static const std::regex reference_pattern("(node-[0-9a-f]{4,32})/(vm-[0-9a-f]{4,32})");
  std::smatch parts;
  const bool is_reference = std::regex_match(selector, parts, reference_pattern);
  const std::string node_part = is_reference ? parts[1].str() : std::string();
  const std::string vm_part = is_reference ? parts[2].str() : std::string();
  // 37 is "node-" plus 32 digits and 35 is "vm-" plus 32 digits, so both halves must be
  // unshortened.
  const bool complete_reference = is_reference && node_part.size() == 37 && vm_part.size() == 35;
  const bool full_id = full_match(selector, "vm-[0-9a-f]{32}");
  const bool id_prefix = full_match(selector, "vm-[0-9a-f]{4,31}");
  // 5. Hosted targets.
  if (selector.size() >= 6 && starts_with(selector, "cloud/") &&
      !(name_hit && !full_match(selector, "cloud/vm-[0-9a-f]{4,32}"))) {
    // A machine named "cloud/web" still gets past this step, but "cloud/vm-abcd" is refused even
    // when a machine has that name.
    throw Error("CAPABILITY_UNAVAILABLE", "Hosted compute targets are not enabled");
  }
  // 6. Slashes.
  if (selector.find('/') != std::string::npos && !name_hit && !is_reference) invalid_selector();
  // 7. Candidates.
  Json::Value candidates(Json::arrayValue);
  for (const Json::Value& entry : machines) {
    // Every entry is checked, not just matching ones, so one malformed entry fails the whole
    // selection. Later steps rely on these fields being strings.
    if (!entry.isObject() || !member(entry, "ref").isString() || !member(entry, "vm_id").isString() ||
        !member(entry, "name").isString() || !member(entry, "node_id").isString()) {
      throw Error("INVENTORY_INVALID", "Inventory has an invalid target descriptor");
    }
    const std::string vm_id = entry["vm_id"].asString();
    const std::string name = entry["name"].asString();
    bool candidate;
    if (is_reference) {
      // Either half may be shortened, as in "node-ab12/vm-cd34". Names are not compared for this
      // form.
      candidate = starts_with(entry["node_id"].asString(), node_part) && starts_with(vm_id, vm_part);
    } else if (full_id) {
      candidate = vm_id == selector;
    } else if (id_prefix) {
      candidate = starts_with(vm_id, selector) || name == selector;
    } else {
      candidate = name == selector;
    }
    if (candidate) candidates.append(entry);
  }
  // 8. Several candidates.
  if (candidates.size() > 1) {
    // Several hits on one VM id are copies of the same machine, which a longer selector cannot
    // tell apart; different ids are plain ambiguity.
    bool same = true;
    for (const Json::Value& candidate : candidates) same = same && candidate["vm_id"] == candidates[0]["vm_id"];
    if (same) throw Error("VM_IDENTITY_CONFLICT", "The same permanent VM identity appears more than once");
    throw Error("AMBIGUOUS_NAME", "Use a complete unambiguous VM reference", object({{"candidates", candidates}}));
  }
  // 9. Incomplete inventory.
  const bool complete = inventory["complete"].asBool();
  // Stricter than resolve_vm_target: a full VM id without its node is refused here too when the
  // inventory is incomplete.
  if (!complete_reference && !complete) {
    throw Error("INVENTORY_INCOMPLETE",
                "Unavailable sources prevent proving this target is unique; use its full node/VM reference",
                object({{"candidates", candidates}}));
  }
  // 10. No candidate.
  if (candidates.empty()) {
    // Only a complete reference gets this far with an incomplete inventory, so its absence proves
    // nothing about the machine.
    if (!complete) {
      throw Error("TARGET_UNAVAILABLE", "The requested VM could not be verified in the incomplete inventory");
    }
    throw Error("NOT_FOUND", "VM was not found in the selected inventory scope");
  }
  // The binding built from it next is discarded; the call is made for its validation, which throws
  // on a malformed id, reference or revision.
  const Json::Value& chosen = candidates[0];
  // 11. Binding.
  vm_target_binding(chosen);
  // 12. Flagged conflict.
  if (chosen.isMember("identity_conflict") && chosen["identity_conflict"] != Json::Value(false)) {
    // A flag that is present with any value but false counts as a conflict, even null; an absent
    // flag passes.
    throw Error("VM_IDENTITY_CONFLICT", "Conflicting permanent VM identities require explicit recovery");
  }
  // 13. Conflicting locations.
  for (const Json::Value& entry : machines) {
    // Scans all machines, not just the candidates: a reference to one node's copy would otherwise
    // hide the same VM id listed under another node.
    if (entry["vm_id"] == chosen["vm_id"] && entry["ref"] != chosen["ref"]) {
      throw Error("VM_IDENTITY_CONFLICT", "This VM identity is visible at conflicting locations");
    }
  }
  // 14. Observation.
  if (member(chosen, "connection_state") != Json::Value("online")) {
    // A missing state is refused like any other value but "online". Being last, this check lets
    // identity conflicts be reported first.
    throw Error("TARGET_UNAVAILABLE", "The selected VM location has no current observation");
  }
  return chosen;
}

}  // namespace orvik
