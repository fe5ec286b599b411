// What the authorization of one LAN forward is, and whether a rule is
// authorized: a grant pins the rule to this user, host, data root and its
// location, machine, exact card and rule, the host adapter that carries the
// listener address and the guest address the rule forwards to.
#include <limits>

#include "frontend/network/checks.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

// Derives the grant that a LAN forward should have from the live host, data root, machine
// configuration and address reservations, and compares it with the grant stored in the machine's
// binding record. Preparing a configuration change builds the next record and demands confirmation
// for new or altered rules, but leaves the writing to the caller. Verifying derives the grant
// again and accepts just a stored match. Revoking a card rewrites the record directly. Preparing
// and verifying share one derivation, so a change to it makes stored grants stop matching.
constexpr std::uint64_t kLastRevision = std::numeric_limits<std::uint64_t>::max();
const Json::Value kLoopback("127.0.0.1");

// JSON equality includes the type, so 1 or "true" does not count as enabled.
bool is_true(const Json::Value& value) { return value == Json::Value(true); }

// An enabled rule of an enabled card listening beyond loopback.
bool lan_forward(const Json::Value& card, const Json::Value& rule) {
  return is_true(member(card, "enabled")) && is_true(member(rule, "enabled")) &&
         member(rule, "host_address") != kLoopback;
}

bool port(const Json::Value& value) {
  if (!net::is_integer(value)) return false;
  // Signed and unsigned values are read through their own accessors, because JsonCpp throws when a
  // negative number is read as unsigned. Ports 1 and 65535 pass; 0 and 65536 do not.
  if (value.type() == Json::uintValue) return value.asUInt64() >= 1 && value.asUInt64() <= 65535;
  return value.asInt64() >= 1 && value.asInt64() <= 65535;
}

// A "nat" card yields its own guest address; otherwise the address comes from the one reservation
// that matches machine, card, network and MAC. A changed MAC therefore loses its reservation here
// and the call throws.
std::string guest_address(const Json::Value& config, const Json::Value& card, const Json::Value& reservations) {
  if (member(card, "mode") == Json::Value("nat")) return network_nat_guest_address(card);
  net::lan::require(reservations.isArray(), "Shared NAT reservation document is missing", "NETWORK_BINDING_REQUIRED");
  std::string address;
  int matches = 0;
  for (const Json::Value& reservation : reservations) {
    const bool match = member(reservation, "vm_id") == member(config, "vm_id") &&
                       member(reservation, "nic_id") == member(card, "id") &&
                       member(reservation, "network_id") == member(card, "network_id") &&
                       member(reservation, "mac") == member(card, "mac");
    if (!match) continue;
    const Json::Value& ipv4 = member(reservation, "ipv4");
    net::lan::require(ipv4.isString() && !ipv4.asString().empty(), "Shared NAT reservation has no address",
                      "NETWORK_BINDING_REQUIRED");
    address = ipv4.asString();
    ++matches;
  }
  // The loop counts on after a match so that duplicate reservations are refused instead of the
  // first one winning.
  net::lan::require(matches == 1, "Shared NAT requires exactly one matching persistent reservation",
                    "NETWORK_BINDING_REQUIRED");
  return address;
}

// Picks the card fields that enter the fingerprint. Others, such as "enabled" and the remaining
// forwards, stay out, so editing one rule does not invalidate the grants of its neighbours.
// Optional fields are left out when absent rather than stored as null; changing that would alter
// existing fingerprints.
Json::Value fingerprint_card(const Json::Value& card) {
  Json::Value nic(Json::objectValue);
  for (const char* key : {"id", "slot", "mode", "model", "mac"}) nic[key] = member(card, key);
  for (const char* key : {"network_id", "nat_cidr"}) {
    if (card.isMember(key)) nic[key] = card[key];
  }
  return nic;
}

struct Binding {
  Json::Value context;
  fs::path path;
  Json::Value current;  // the record on disk, or null
};

// Host identity, binding context, record path and the record now on disk.
Binding current_binding(const Store& store, const Json::Value& config) {
  Binding binding;
  binding.context = net::lan::context(store, config, network_host_identity());
  binding.path = network_forward_binding_path(store, text_of(member(config, "vm_id")));
  binding.current = net::lan::read_binding(binding.path);
  return binding;
}

}  // namespace

namespace net::lan {

// Identifies where a grant is valid. root.json is read again and must equal the record held by the
// store, so a root replaced in the meantime is refused. The path is part of the context: moving
// the data root makes its stored grants stop matching.
Json::Value context(const Store& store, const Json::Value& config, const Json::Value& identity) {
  const std::string vm_id = identifier(member(config, "vm_id"), "vm-");
  const std::string root_id = identifier(member(store.record, "root_id"), "root-");
  require(read_json(store.root / "root.json") == store.record, "Data root identity changed", "ROOT_IDENTITY_CHANGED");
  return object({{"host_id", member(identity, "host_id")},
                 {"owner_id", member(identity, "owner_id")},
                 {"root_id", root_id},
                 {"root_path", utf8(store.root)},
                 {"vm_id", vm_id}});
}

// Builds the grant a rule should have right now, without a revision, or throws at the first
// condition that does not hold.
Json::Value expected(const Json::Value& context, const Json::Value& config, const Json::Value& card,
                     const Json::Value& rule, const Json::Value& reservations, const Json::Value& adapters) {
  identifier(member(card, "id"), "nic-");
  identifier(member(rule, "rule_id"), "fwd-");
  require(member(rule, "nic_id") == member(card, "id"), "Forward authorization belongs to another NIC",
          "NIC_RULE_MISMATCH");
  // Card and rule must equal the configured ones member for member, so a caller cannot obtain a
  // grant for an altered copy. A card missing from the configuration leaves `found` false and
  // fails below.
  bool found = false;
  for (const Json::Value& configured : network_interfaces(config)) {
    if (member(configured, "id") != member(card, "id")) continue;
    require(configured == card, "NIC is not the exact configured interface", "NIC_RULE_MISMATCH");
    for (const Json::Value& forward : member(configured, "forwards")) found = found || forward == rule;
  }
  require(found, "Forward is not the exact configured rule", "NIC_RULE_MISMATCH");
  // The adapter id is in the optional list here, yet it is demanded below, since a LAN forward
  // cannot be pinned without it.
  shape(rule, {"rule_id", "nic_id", "name", "protocol", "host_address", "host_port", "guest_port", "enabled"},
        {"host_adapter_id", "guest_ipv4"});
  const Json::Value& mode = member(card, "mode");
  require(mode == Json::Value("nat") || mode == Json::Value("shared-nat"), "Only NAT cards can forward traffic",
          "NETWORK_BINDING_INVALID");
  require(member(rule, "enabled").isBool() && member(card, "enabled").isBool(), "Invalid forwarding enabled state",
          "NETWORK_BINDING_INVALID");
  const Json::Value& protocol = rule["protocol"];
  require(protocol == Json::Value("tcp") || protocol == Json::Value("udp"), "Invalid forwarding protocol",
          "NETWORK_BINDING_INVALID");
  require(port(rule["host_port"]), "Invalid forwarding port", "NETWORK_BINDING_INVALID");
  require(port(rule["guest_port"]), "Invalid forwarding port", "NETWORK_BINDING_INVALID");
  const Json::Value& adapter_id = member(rule, "host_adapter_id");
  require(adapter_id.isString() && !adapter_id.asString().empty(), "LAN forwarding requires an exact adapter",
          "NETWORK_ADAPTER_UNAVAILABLE");
  require(rule["host_address"].isString(), "Forward authorization requires a canonical IPv4 address",
          "NETWORK_BINDING_INVALID");
  ipv4(rule["host_address"].asString());

  int held = 0;
  for (const Json::Value& adapter : adapters) {
    // The same address on another adapter does not help; the selected adapter has to carry it and
    // be up.
    if (member(adapter, "adapter_id") != adapter_id) continue;
    require(member(adapter, "link_state") == Json::Value("up"), "LAN adapter is not connected",
            "NETWORK_ADAPTER_UNAVAILABLE");
    for (const Json::Value& entry : member(adapter, "ipv4")) {
      if (member(entry, "address") == rule["host_address"]) ++held;
    }
  }
  // A count of 0 means the address has left the adapter, 2 that the inventory lists it twice; both
  // are refused.
  require(held == 1, "LAN IPv4 address is not assigned to the selected host adapter", "NETWORK_ADAPTER_UNAVAILABLE");

  const std::string guest = guest_address(config, card, reservations);
  // The rule may omit its guest address, but a stated one has to agree with the derived one.
  require(!rule.isMember("guest_ipv4") || rule["guest_ipv4"] == Json::Value(guest),
          "Forward destination differs from its NIC reservation", "NIC_RULE_MISMATCH");
  ipv4(guest);

  // The whole rule is hashed, so moving host_port from 8080 to 8081, or just renaming the rule,
  // gives a new fingerprint and needs a new confirmation.
  const std::string fingerprint = digest(
      encode(object({{"context", context}, {"nic", fingerprint_card(card)}, {"rule", rule}, {"guest_ipv4", guest}})));
  // Stored grants are compared on exactly these members. Adding one, or storing a different
  // "firewall_state", would make existing grants fail the comparison.
  return object({{"nic_id", card["id"]},
                 {"rule_id", rule["rule_id"]},
                 {"fingerprint", fingerprint},
                 {"host_adapter_id", adapter_id},
                 {"host_address", rule["host_address"]},
                 {"guest_ipv4", guest},
                 {"firewall_state", "unknown"}});
}

// The result points into `record`, which must stay alive and unchanged while it is used; null
// means that no grant exists for this card and rule.
const Json::Value* find(const Json::Value& record, const Json::Value& rule) {
  for (const Json::Value& grant : member(record, "bindings")) {
    if (member(grant, "nic_id") == member(rule, "nic_id") && member(grant, "rule_id") == member(rule, "rule_id")) {
      return &grant;
    }
  }
  return nullptr;
}

// One-sided comparison: each member of `b` must be in `a` with an equal value, while extra members
// of `a` are ignored. A stored grant with revision 3 thus matches a derived one without a
// revision, but not with the arguments swapped.
bool same_context(const Json::Value& a, const Json::Value& b) {
  if (!b.isObject()) return false;
  for (const std::string& key : b.getMemberNames()) {
    if (!a.isObject() || !a.isMember(key) || a[key] != b[key]) return false;
  }
  return true;
}

}  // namespace net::lan

// Plans the record for `next` and returns its path with the states before and after; nothing is
// written here. Rules whose stored grant still matches pass without `allow_lan`.
Json::Value network_forward_bindings_prepare(const Store& store, const Json::Value& current, const Json::Value& next,
                                             const Json::Value& reservations, bool allow_lan) {
  using namespace net::lan;
  require(member(current, "vm_id") == member(next, "vm_id"), "Cannot change VM identity", "NETWORK_BINDING_INVALID");
  const Binding binding = current_binding(store, next);
  const Json::Value& context = binding.context;
  const Json::Value& existing_record = binding.current;
  const bool has_record = !existing_record.isNull();
  if (has_record) {
    // A record of another root or machine is refused even with `allow_lan`. A different host,
    // owner or root path is milder: it clears `context_kept`, so the rules need confirmation
    // again.
    require(existing_record["root_id"] == context["root_id"] && existing_record["vm_id"] == context["vm_id"],
            "Forward authorization file belongs to another root or VM", "NETWORK_BINDING_INVALID");
    require(existing_record["revision"].asUInt64() < kLastRevision, "Forward authorization revision is exhausted",
            "NETWORK_BINDING_INVALID");
  }

  Json::Value after = context;
  after["schema_version"] = 1;
  after["bindings"] = Json::Value(Json::arrayValue);
  // Provisional: a stored revision 4 becomes 5 here, but falls back to 4 at the end if nothing
  // changed. A first record gets 1.
  after["revision"] = net::count(has_record ? existing_record["revision"].asUInt64() + 1 : 1);
  const bool context_kept = has_record && same_context(existing_record, context);

  Json::Value adapters;
  bool inventory_read = false;
  for (const Json::Value& card : network_interfaces(next)) {
    for (const Json::Value& rule : member(card, "forwards")) {
      // A skipped rule gets no entry in the new record, so disabling a rule or its card drops the
      // grant, and enabling it later needs confirmation again.
      if (!lan_forward(card, rule)) continue;
      // The adapters are read once, at the first LAN rule, so all rules are judged against one
      // inventory and a configuration without such rules does not query the host.
      if (!inventory_read) {
        adapters = network_host_adapters();
        inventory_read = true;
      }
      Json::Value grant = expected(context, next, card, rule, reservations, adapters);
      const Json::Value* existing = has_record ? find(existing_record, rule) : nullptr;
      const bool unchanged = existing && context_kept && same_context(*existing, grant);
      require(allow_lan || unchanged, "This exact LAN forwarding rule needs explicit confirmation",
              "NETWORK_LAN_CONFIRMATION_REQUIRED");
      // The stored grant is kept whole, with its own revision, although the record around it may
      // move on.
      if (unchanged) {
        after["bindings"].append(*existing);
        continue;
      }
      if (existing) {
        require((*existing)["revision"].asUInt64() < kLastRevision, "Per-rule authorization revision is exhausted",
                "NETWORK_BINDING_INVALID");
      }
      // A changed grant goes from 2 to 3, for example; a rule without a stored grant starts at 1,
      // even if it had one before it was disabled.
      grant["revision"] = net::count(existing ? (*existing)["revision"].asUInt64() + 1 : 1);
      after["bindings"].append(grant);
    }
  }
  // Restores the old record so that an unchanged plan uses up no revision. The context must match
  // too: equal bindings from another host path still have to be saved under the new context.
  if (context_kept && after["bindings"] == existing_record["bindings"]) after = existing_record;
  return object({{"path", utf8(binding.path)}, {"before", existing_record}, {"after", after}});
}

// Checks the grant against the present state and changes nothing. There is no way to confirm here:
// a missing or outdated grant is an error.
Json::Value network_forward_binding_verify(const Store& store, const Json::Value& config, const Json::Value& card,
                                           const Json::Value& rule) {
  using namespace net::lan;
  require(lan_forward(card, rule), "Only enabled LAN forwards require host authorization", "NETWORK_BINDING_INVALID");
  const Binding binding = current_binding(store, config);
  require(!binding.current.isNull() && same_context(binding.current, binding.context),
          "LAN authorization is missing or belongs to another host/root; explicitly rebind while stopped",
          "NETWORK_BINDING_REQUIRED");
  // Leases matter just for shared NAT; for a "nat" card the empty array is never looked at.
  Json::Value reservations(Json::arrayValue);
  if (member(card, "mode") == Json::Value("shared-nat")) {
    reservations = read_json(store.root / "networks" / "leases.json");
  }
  // A disconnected adapter or lost address throws in here, before the stored grant is compared.
  const Json::Value grant = expected(binding.context, config, card, rule, reservations, network_host_adapters());
  const Json::Value* existing = find(binding.current, rule);
  require(existing && same_context(*existing, grant),
          "LAN forwarding authorization no longer matches this exact NIC/rule; explicitly rebind while stopped",
          "NETWORK_BINDING_REQUIRED");
  // The stored grant is returned because it carries the revision, which the derived one lacks.
  return *existing;
}

void network_forward_bindings_revoke_nic(const Store& store, const Json::Value& config, const Json::Value& card) {
  using namespace net::lan;
  const Binding binding = current_binding(store, config);
  if (binding.current.isNull()) return;
  // A record from another context is left untouched rather than trimmed.
  require(same_context(binding.current, binding.context), "Cannot revoke another host/root/owner's LAN grant",
          "NETWORK_BINDING_REQUIRED");
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& grant : binding.current["bindings"]) {
    // Matching on the card alone removes the grants of all its rules at once.
    if (grant["nic_id"] != member(card, "id")) kept.append(grant);
  }
  // Without a grant for this card the file is not rewritten and its revision stays.
  if (kept.size() == binding.current["bindings"].size()) return;
  require(binding.current["revision"].asUInt64() < kLastRevision, "Forward authorization revision is exhausted",
          "NETWORK_BINDING_INVALID");
  // Working on a copy keeps the context members and the revisions of the remaining grants; just
  // the list and the record's revision change.
  Json::Value record = binding.current;
  record["bindings"] = kept;
  record["revision"] = net::count(record["revision"].asUInt64() + 1);
  save_json(binding.path, record);
}

namespace net {

void binding_plan(const Store& store, Json::Value& writes, const Json::Value& current, const Json::Value& next,
                  const Json::Value& reservations, bool allow_lan) {
  // Both configurations are searched, and disabled rules count. If `next` drops the last LAN rule,
  // `current` still leads to a plan that removes its grant.
  bool beyond_loopback = false;
  for (const Json::Value* config : {&current, &next}) {
    if (config->isNull()) continue;
    for (const Json::Value& card : network_interfaces(*config)) {
      for (const Json::Value& rule : member(card, "forwards")) {
        beyond_loopback = beyond_loopback || member(rule, "host_address") != kLoopback;
      }
    }
  }
  // Machines that listen on loopback alone stop here, before the host identity or the binding
  // record is read.
  if (!beyond_loopback) return;
  Json::Value prepared = network_forward_bindings_prepare(store, current, next, reservations, allow_lan);
  // Comparing the encoded text ignores whether a number is held as signed or unsigned, which JSON
  // value equality would treat as a difference. With no earlier record, `before` is null, so even
  // a plan with an empty binding list is appended.
  if (encode(prepared["after"]) == encode(prepared["before"])) return;
  prepared["scope"] = "forward_binding";
  prepared["vm_id"] = member(next, "vm_id");
  writes.append(prepared);
}

}  // namespace net

}  // namespace orvik
