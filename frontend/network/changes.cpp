// The change body of a machine's card, forward and cable operations: the
// complete new configuration and the writes that make it durable.
#include <regex>

#include "frontend/network/checks.h"
#include "frontend/network/command.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/store/store.h"

namespace orvik::net {

namespace {

const Json::Value kNoDetails(Json::objectValue);

std::uint64_t stored_revision(const Json::Value& config) {
  const Json::Value& revision = member(config, "config_revision");
  return revision.isIntegral() && (revision.isUInt64() || revision.asInt64() >= 0) ? revision.asUInt64() : 0;
}

// A copy of `config` whose cards are `card` alone.
Json::Value with_only(const Json::Value& config, const Json::Value& card) {
  Json::Value candidate = config;
  candidate["network"]["interfaces"] = array({card});
  return candidate;
}

void forward_change(const MachineChange& change, Json::Value& card, const Json::Value& document) {
  Json::Value rule = document;
  if (change.action == "add") {
    check(!(rule.isObject() && rule.isMember("rule_id")), "New rules must not supply a rule ID",
          "INVALID_ARGUMENT", kNoDetails);
    // A document that is not an object becomes one here; the validation of
    // the changed configuration refuses what it lacks.
    if (!rule.isObject()) rule = Json::Value(Json::objectValue);
    rule["rule_id"] = "fwd-" + uuid();
    if (!rule.isMember("host_address")) rule["host_address"] = "127.0.0.1";
    check(!rule.isMember("nic_id") || rule["nic_id"] == card["id"], "Forward NIC ID does not match",
          "INVALID_ARGUMENT", kNoDetails);
    rule["nic_id"] = card["id"];
    if (!member(card, "forwards").isArray()) card["forwards"] = Json::Value(Json::arrayValue);
    card["forwards"].append(rule);
    return;
  }
  const std::string rule_id =
      change.action == "remove" ? change.command.get("rule", "") : command_text(document, "rule_id");
  const Json::Value& forwards = member(card, "forwards");
  Json::Value kept(Json::arrayValue);
  bool found = false;
  for (const Json::Value& existing : forwards) {
    if (found || member(existing, "rule_id") != Json::Value(rule_id)) {
      kept.append(existing);
      continue;
    }
    found = true;
    if (change.action == "update") {
      check(!rule.isMember("nic_id") || rule["nic_id"] == card["id"], "Forward NIC ID does not match",
            "INVALID_ARGUMENT", kNoDetails);
      rule["nic_id"] = card["id"];
      kept.append(rule);
    }
  }
  check(found, "Forward rule does not belong to this NIC", "FORWARD_NOT_FOUND", kNoDetails);
  card["forwards"] = kept;
}

void attach(const MachineChange& change, Json::Value& next, Json::ArrayIndex index) {
  const Command& command = change.command;
  Json::Value& card = next["network"]["interfaces"][index];
  const std::string mode = command.get("mode", "");
  card["enabled"] = true;
  card["mode"] = mode;
  if (mode == "nat") {
    check(!command.has("network") && !command.has("network-revision"),
          "Independent NAT does not reference a named network", "INVALID_ARGUMENT", kNoDetails);
    card.removeMember("network_id");
    if (command.has("nat-cidr")) card["nat_cidr"] = command.get("nat-cidr", "");
    if (!card.isMember("nat_cidr")) {
      Json::Value others = next;
      Json::Value cards(Json::arrayValue);
      for (Json::ArrayIndex i = 0; i < next["network"]["interfaces"].size(); ++i) {
        if (i != index) cards.append(next["network"]["interfaces"][i]);
      }
      others["network"]["interfaces"] = cards;
      const Json::Value created = network_interface_create(
          others, object({{"mode", "nat"}, {"model", member(card, "model")}}), change.definitions);
      card["nat_cidr"] = created["nat_cidr"];
    }
    return;
  }
  check(!command.has("nat-cidr"), "--nat-cidr applies only to independent NAT", "INVALID_ARGUMENT", kNoDetails);
  card.removeMember("nat_cidr");
  card["network_id"] = command.get("network", "");
  revisions(with_only(next, card), change.definitions, command.get("network-revision", ""));
}

}  // namespace

void revisions(const Json::Value& candidate, const Json::Value& definitions, const std::string& revision) {
  std::set<std::string> ids;
  for (const Json::Value& card : network_interfaces(candidate)) {
    const Json::Value& id = member(card, "network_id");
    if (id.isString()) ids.insert(id.asString());
  }
  if (ids.empty()) return;
  static const std::regex digits("[0-9]{1,18}");
  check(ids.size() == 1 && std::regex_match(revision, digits), "Provide the current target --network-revision",
        "NETWORK_REVISION_REQUIRED", kNoDetails);
  const std::string id = *ids.begin();
  const Json::Value& definition = definitions[Json::ArrayIndex(network_index(definitions, id))];
  const Json::Value& current = member(definition, "revision");
  const std::uint64_t value = current.isIntegral() ? current.asUInt64() : 0;
  check(current.isIntegral() && value == std::stoull(revision), "Network revision changed", "NETWORK_CONFLICT",
        object({{"network_id", id}, {"current_revision", current}}));
}

Json::Value MachineChange::operator()(const Json::Value& document, Json::Value& writes) const {
  const std::uint64_t revision = command.number("revision");
  check(revision == stored_revision(current), "VM configuration revision changed", "CONFIG_CONFLICT",
        object({{"current_revision", member(current, "config_revision")}}));
  const bool cable = operation == "connect" || operation == "disconnect";
  Json::Value next = cable ? current : network_migrate_config(current);
  const std::string nic_id = command.get("nic", "");

  if (cable && equals_int(member(next, "schema_version"), 1)) {
    network_interface_index(current, nic_id);
    check(member(member(current, "network"), "mode") != Json::Value("off"), "Configured NIC is disabled",
          "NIC_DISABLED", kNoDetails);
    next["network"]["mode"] = operation == "connect" ? "nat" : "disconnected";
  } else if (operation == "nic" && action == "add") {
    check(!(document.isObject() && document.isMember("id")), "New NIC IDs are assigned by orvik", "INVALID_ARGUMENT",
          kNoDetails);
    const Json::Value card = network_interface_create(next, document, definitions);
    revisions(with_only(next, card), definitions, command.get("network-revision", ""));
    next["network"]["interfaces"].append(card);
  } else {
    const Json::ArrayIndex index = static_cast<Json::ArrayIndex>(network_interface_index(next, nic_id));
    Json::Value& cards = next["network"]["interfaces"];
    Json::Value& card = cards[index];
    if (cable) {
      check(card["enabled"] == Json::Value(true), "Configured NIC is disabled", "NIC_DISABLED", kNoDetails);
      card["link_state"] = operation == "connect" ? "connected" : "disconnected";
    } else if (operation == "nic" && action == "remove") {
      Json::Value kept(Json::arrayValue);
      for (Json::ArrayIndex i = 0; i < cards.size(); ++i) {
        if (i != index) kept.append(cards[i]);
      }
      cards = kept;
    } else if (operation == "nic") {
      check(member(document, "id") == card["id"], "NIC ID cannot be replaced", "INVALID_ARGUMENT", kNoDetails);
      // A card as `nic list` shows it may come back whole: what the list adds
      // of its own (the observed state, the reserved address and its name)
      // is not part of the card and is left out.
      card = document;
      for (const char* shown : {"effective", "reserved_ipv4", "dns_name"}) card.removeMember(shown);
      revisions(with_only(next, card), definitions, command.get("network-revision", ""));
    } else if (operation == "attach") {
      attach(*this, next, index);
    } else {
      forward_change(*this, card, document);
    }
  }

  next["config_revision"] = Json::Value(Json::UInt64(stored_revision(current) + 1));
  validate(next);
  network_validate_store_config(store, current, next, command.has("allow-lan"));
  const Json::Value reservations = network_reservations(store, next, Json::Value());
  write_plan(store, writes, store.root / "networks" / "leases.json", reservations);
  binding_plan(store, writes, current, next, reservations, command.has("allow-lan"));
  write_plan(store, writes, dir / "config.json", next);
  return next;
}

}  // namespace orvik::net
