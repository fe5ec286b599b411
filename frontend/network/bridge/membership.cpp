// Native bridge membership on Linux: adopting an existing bridge for a
// bridged network, keeping it at removal, and joining, leaving and
// confirming an owned TAP's membership. Every bridge is named by the
// index and name recorded at preparation; a port is named by its receipt
// and proven ours by its marker before anything changes it.
#include <chrono>
#include <thread>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/bridge/linux_common.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

namespace nl = bridge_netlink;
using bridge_linux::require;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// With a look every 50 ms, this allows about 100 looks before the state is declared unknown.
constexpr auto kPollLimit = std::chrono::seconds(5);

bool contains(const Json::Value& list, const std::string& text) {
  for (const Json::Value& item : list) {
    if (item == Json::Value(text)) return true;
  }
  return false;
}

// The ports of bridge `index` that are not TAP devices, in link order.
Json::Value members(const std::vector<nl::Link>& links, std::uint32_t index) {
  Json::Value names(Json::arrayValue);
  for (const nl::Link& link : links) {
    // TAPs are left out so that ports joined for virtual machines never pass as original members
    // of the bridge.
    if (link.master == index && link.kind != "tun") names.append(link.name);
  }
  return names;
}

// The grant's bridge as it stands now; returns its index.
std::uint32_t verified_bridge(const Json::Value& grant) {
  const Json::Value& native = member(grant, "native");
  const std::string name = text_of(member(native, "bridge_name"));
  const std::uint64_t index = bridge_linux::count(native, "bridge_index");
  // Only a prepared, authorized grant goes further. The upper bound is the largest interface index
  // the kernel's signed int can hold, and it also keeps the narrowing to 32 bits below from
  // changing the number.
  require(member(native, "kind") == Json::Value("existing_bridge") && member(native, "state") == Json::Value("prepared") &&
              member(grant, "backend") == Json::Value("linux-tap") && member(grant, "state") == Json::Value("authorized") &&
              index != 0 && index <= 0x7fffffffu,
          "NETWORK_BINDING_INVALID", "Prepared Linux bridge identity is no longer unambiguous");
  nl::Link link;
  // Index and name must both match: a bridge deleted and made again under its old name gets
  // another index, and a rename keeps the index but changes the name.
  require(nl::link_by_index(static_cast<std::uint32_t>(index), link) && link.name == name && link.kind == "bridge",
          "NETWORK_BINDING_INVALID", "Prepared Linux bridge identity is no longer unambiguous");
  require(bridge_linux::adapter_id(link.name) == text_of(member(native, "bridge_adapter_id")), "NETWORK_BINDING_INVALID",
          "Prepared Linux bridge adapter identity changed");
  const std::vector<nl::Link> links = nl::links();
  const Json::Value now = members(links, link.index);
  // Each original member must still be there, but new ones are allowed. With eth0 recorded, a
  // bridge now holding eth0 and eth1 passes, while one holding only eth1 is refused.
  for (const Json::Value& original : member(native, "original_members")) {
    require(contains(now, text_of(original)), "NETWORK_BINDING_INVALID",
            "An original Linux bridge member changed; prepare the network again");
  }
  return link.index;
}

// The owned TAP the receipt names, proven by its marker; returns the link.
nl::Link owned_port(const Json::Value& grant, const Json::Value& receipt) {
  const std::string resource_id = text_of(member(receipt, "resource_id"));
  // The receipt must itself claim an owned TAP with a well-formed resource ID, since the marker
  // compared below is built from that ID.
  require(member(receipt, "product_owned") == Json::Value(true) && member(receipt, "backend") == Json::Value("linux-tap") &&
              bridge_linux::resource_id_form(resource_id),
          "NETWORK_BINDING_INVALID", "Bridge membership requires the original owned TAP receipt");
  const Json::Value& native = member(grant, "native");
  const std::string name = text_of(member(receipt, "interface_name"));
  const std::uint64_t index = bridge_linux::count(receipt, "interface_index");
  // Refuses, before any device is looked up, a receipt that points at the bridge itself or at one
  // of its original members. This keeps attach and detach from moving a link that was there
  // before.
  require(bridge_linux::interface_name_form(name) && index != 0 && index <= 0x7fffffffu &&
              !contains(member(native, "original_members"), name) && name != text_of(member(native, "bridge_name")) &&
              index != bridge_linux::count(native, "bridge_index"),
          "NETWORK_BINDING_INVALID", "Cannot modify a pre-existing bridge member");
  nl::Link link;
  require(nl::link_by_index(static_cast<std::uint32_t>(index), link), "NETWORK_BINDING_INVALID",
          "Owned TAP device is no longer operational");
  // The alias must be exactly "orvik " plus the resource ID. If the TAP has gone and its index or
  // name now belongs to another device, the marker does not match and nothing is changed.
  require(link.name == name && link.kind == "tun" && link.alias == bridge_linux::marker(resource_id),
          "NETWORK_BINDING_INVALID", "Owned TAP adapter identity changed");
  return link;
}

// A TAP that cannot be read counts as not a member. A wait for leaving thus also ends when the
// device has vanished, while a wait for joining goes on to the time limit.
bool member_of(std::uint32_t tap, std::uint32_t bridge) {
  nl::Link link;
  return nl::link_by_index(tap, link) && link.master == bridge;
}

// Polls the kernel's own view until it agrees with expected. A timeout throws STATE_UNKNOWN
// because the change was already requested and may still take effect, so the caller must keep the
// receipt to settle it later.
void await_membership(std::uint32_t bridge, std::uint32_t tap, bool expected) {
  const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  for (;;) {
    if (member_of(tap, bridge) == expected) return;
    std::this_thread::sleep_for(kPollInterval);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("STATE_UNKNOWN", "Linux has not confirmed the exact TAP membership; retain the original receipt");
    }
  }
}

}  // namespace

Json::Value network_bridge_linux_native_observation(const std::string& name) {
  for (const Json::Value& adapter : network_host_adapters()) {
    if (member(adapter, "native_name") == Json::Value(name)) return adapter;
  }
  throw Error("ADAPTER_NOT_FOUND", "Prepared physical adapter is no longer present");
}

// Lists what the host has now, without judging it against a grant. Unlike members(), the port list
// includes TAPs; bridges and the loopback link are left out, and a master of 0 means the link
// belongs to none.
Json::Value network_bridge_linux_bridge_inventory() {
  const std::vector<nl::Link> links = nl::links();
  Json::Value bridges(Json::arrayValue);
  Json::Value ports(Json::arrayValue);
  for (const nl::Link& link : links) {
    if (link.kind == "bridge") {
      bridges.append(object({{"name", link.name},
                             {"index", Json::UInt64(link.index)},
                             {"adapter_id", bridge_linux::adapter_id(link.name)},
                             {"vlan_filtering", link.vlan_filtering == 1}}));
    }
  }
  for (const nl::Link& link : links) {
    if (link.kind == "bridge" || link.name == "lo") continue;
    ports.append(object({{"name", link.name},
                         {"index", Json::UInt64(link.index)},
                         {"master", Json::UInt64(link.master)},
                         {"bridged", link.master != 0},
                         {"bridgeable", true}}));
  }
  return object({{"bridges", bridges}, {"members", ports}});
}

// Turns a plan into the record that later calls trust, without changing the host. The adapter is
// observed afresh and every difference from the plan stops it, so the record describes the bridge
// as it is now.
Json::Value network_bridge_linux_prepare_native(const Json::Value& plan, const BridgeReceiptJournal& journal) {
  const std::string adapter_id = text_of(member(plan, "adapter_id"));
  const Json::Value& planned = member(plan, "observation");
  const std::string name = text_of(member(member(planned, "adapter"), "native_name"));
  // The plan's name is only looked up: the adapter found must carry the
  // plan's id.
  const Json::Value observed = network_bridge_linux_native_observation(name);
  require(member(observed, "adapter_id") == Json::Value(adapter_id), "PLAN_STALE",
          "The selected Linux adapter identity changed");
  const Json::Value current = network_bridge_posix_selected(network_bridge_posix_inspect(), adapter_id);
  // The whole encoded observation is compared, so a change in any field it carries makes the plan
  // stale, not just a change of identity.
  require(encode(current) == encode(planned), "PLAN_STALE", "The selected bridge observation changed");
  const Json::Value& adapter = current["adapter"];
  require(member(adapter, "existing_bridge") == Json::Value(true), "NETWORK_HOST_PREREQUISITE_MISSING",
          "The selected adapter is not an existing Linux bridge");
  // One open prerequisite is enough to refuse, such as a missing TUN device, even if the bridge
  // itself is eligible.
  require(member(adapter, "bridge_eligible") == Json::Value(true) && member(current, "prerequisites").isArray() &&
              current["prerequisites"].empty(),
          "NETWORK_HOST_PREREQUISITE_MISSING", "The selected bridge is not executable");
  const std::uint64_t index = bridge_linux::count(adapter, "interface_index");
  const Json::Value originals = members(nl::links(), static_cast<std::uint32_t>(index));
  // Since TAPs are not counted, a bridge holding nothing but TAPs is refused here as well.
  require(!originals.empty(), "NETWORK_HOST_PREREQUISITE_MISSING", "The selected Linux bridge has no members");
  Json::Value record(Json::objectValue);
  // verified_bridge later demands this kind and state and compares the name, index, adapter ID and
  // members with the live host. Renaming a field here would break those checks for every new
  // grant.
  record["kind"] = "existing_bridge";
  record["state"] = "prepared";
  record["bridge_name"] = name;
  record["bridge_index"] = Json::UInt64(index);
  record["bridge_adapter_id"] = observed["adapter_id"];
  record["original_members"] = originals;
  record["host_network_changed"] = false;
  record["created_bridge"] = false;
  // The journal gets the record before the caller does; an empty callback is skipped.
  if (journal) journal(record);
  return record;
}

// Makes no network call: the bridge was there before, so releasing it only means reporting that it
// stays. A grant that does not say created_bridge is false is refused, because its ownership is
// unclear.
Json::Value network_bridge_linux_remove_native(const Json::Value& grant, const BridgeReceiptJournal&) {
  const Json::Value& native = member(grant, "native");
  require(member(native, "kind") == Json::Value("existing_bridge") && member(native, "created_bridge") == Json::Value(false),
          "STATE_UNKNOWN", "Unknown Linux bridge ownership; no host resources were removed");
  return object({{"state", "released"},
                 {"pre_existing_bridge_retained", true},
                 {"host_addresses_routes_dns_changed", false}});
}

void network_bridge_linux_attach_native(const Json::Value& grant, const Json::Value& receipt) {
  const std::uint32_t bridge = verified_bridge(grant);
  const nl::Link tap = owned_port(grant, receipt);
  // A TAP that already has a master is refused even if it is the right bridge, so a second attach
  // throws instead of passing quietly.
  require(tap.master == 0, "STATE_UNKNOWN", "The new TAP already has bridge membership; reconcile its original operation");
  nl::set_master(tap.index, bridge);
  // The request alone is no proof of membership, so attach returns only once a fresh read of the
  // TAP shows this bridge as its master.
  await_membership(bridge, tap.index, true);
}

// The TAP is proven ours, but the bridge is not verified. A port can therefore still be taken out
// after an original member has changed, when verified_bridge would throw.
void network_bridge_linux_detach_native(const Json::Value& grant, const Json::Value& receipt) {
  const std::uint64_t bridge = bridge_linux::count(member(grant, "native"), "bridge_index");
  const nl::Link tap = owned_port(grant, receipt);
  // Nothing is done if the TAP is free or belongs to another bridge, so detach can be repeated.
  // The test for 0 is needed because a free TAP also has master 0 and would otherwise match a
  // grant without an index.
  if (bridge == 0 || tap.master != bridge) return;
  nl::set_master(tap.index, 0);
  // The narrowing loses nothing, as bridge has just been found equal to the 32-bit master.
  await_membership(static_cast<std::uint32_t>(bridge), tap.index, false);
}

// Makes the same two proofs as attach, then expects the TAP to be in the bridge already. It only
// reads, and it looks once without waiting.
void network_bridge_linux_verify_native(const Json::Value& grant, const Json::Value& receipt) {
  const std::uint32_t bridge = verified_bridge(grant);
  const nl::Link tap = owned_port(grant, receipt);
  require(tap.master == bridge, "NETWORK_BINDING_INVALID", "Owned TAP is no longer attached to its authorized Linux bridge");
}

// Copies the grant's fields without checking them against the host; that is left to
// verified_bridge when the port is attached.
LinuxBridgeTarget network_bridge_linux_target(const Json::Value& grant) {
  const Json::Value& native = member(grant, "native");
  LinuxBridgeTarget target;
  target.bridge_name = text_of(member(native, "bridge_name"));
  target.bridge_index = static_cast<std::uint32_t>(bridge_linux::count(native, "bridge_index"));
  for (const Json::Value& name : member(native, "original_members")) target.original_members.push_back(text_of(name));
  // The service joins the port through the membership calls.
  target.join_on_attach = false;
  return target;
}

}  // namespace orvik
