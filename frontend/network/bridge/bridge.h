// Bridged networks on Linux: the bridge port interface and its records, the
// portable bridge transaction (plan, journaled open, release, recovery), the
// Linux driver with its product-owned TAP port on an existing bridge, the
// bridge membership of those ports, the protected host directory of the
// privileged network host service, and the user's bridge plans.
//
// Nothing here moves a host address, route or DNS setting: a bridged NIC
// gets one TAP device of its own, joined to a bridge the administrator runs.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/network/broker/bridge.h"  // orvik::BridgePosixNic

namespace orvik {

class Store;

// ---- Port interface and records ----

// One host resource that carries a bridged NIC's whole Ethernet frames.
// Owned through std::unique_ptr; all calls of one port come from one thread.
class BridgePosixPort {
 public:
  // Releases what the port still holds, as close() does.
  virtual ~BridgePosixPort() = default;
  // A copy of the ownership receipt.
  virtual Json::Value receipt() const = 0;
  // Connects the port to its attachment point; throws orvik::Error.
  virtual void attach() = 0;
  // Confirms the resource still exists with the receipt's identity.
  virtual void verify() = 0;
  // Never throws. True once the release is confirmed and recorded.
  virtual bool close() = 0;
  // True: accepted. False: declined (dropped). Hard failures throw.
  virtual bool send(const unsigned char* bytes, std::size_t length) = 0;
  // The next frame, or empty when none is waiting. Never blocks.
  virtual std::vector<unsigned char> receive() = 0;
};

// The authenticated context of a bridge request.
struct BridgePosixContext {
  std::string host_id;
  std::string owner_id;
  std::string root_id;
  std::string network_id;
  std::string product_version;
  std::uint64_t caller_uid = 0;
  std::uint64_t network_revision = 0;
};

// The protected journal of one bridge request (one record per request id).
class BridgePosixJournal {
 public:
  virtual ~BridgePosixJournal() = default;
  // The current record, or null when nothing was written yet.
  virtual Json::Value read() = 0;
  // Durably replaces the record; throws when it was not stored.
  virtual void write(const Json::Value& record) = 0;
};

// The native side of the portable backend.
class BridgePosixDriver {
 public:
  virtual ~BridgePosixDriver() = default;
  // {platform, backend, adapters: [{adapter_id, link_state, bridge_eligible,
  // existing_bridge, ...}], prerequisites: [...]}.
  virtual Json::Value inspect() = 0;
  // Exactly one native port for `nic`; empty: no owned port exists.
  virtual std::unique_ptr<BridgePosixPort> create(const Json::Value& plan, const BridgePosixNic& nic,
                                                  const std::string& resource_id) = 0;
};

namespace bridge {
// The whole string matches [A-Za-z0-9][A-Za-z0-9._:-]{0,127}.
bool opaque(const std::string& text);
// The seven-key JSON form; INVALID_ARGUMENT "Invalid authenticated bridge context".
Json::Value context_json(const BridgePosixContext& context);
// {vm_id, nic_id, runtime_id, mac}.
Json::Value nic_json(const BridgePosixNic& nic);
// The whole string matches [0-9a-f]{2}(:[0-9a-f]{2}){5}.
bool mac_form(const std::string& mac);
// digest(encode(value)).
std::string hash(const Json::Value& value);
}  // namespace bridge

// ---- Portable bridge transaction ----

// The Linux driver's report of this host (backend "linux-tap").
Json::Value network_bridge_posix_inspect();
// The 20-key prepare plan for `adapter_id` in `inspection`.
Json::Value network_bridge_posix_prepare_plan(const BridgePosixContext& context, const std::string& adapter_id,
                                              const Json::Value& inspection, std::uint64_t now);
// Creates, attaches and verifies one native port under `journal`; returns it
// bound to the NIC's MAC.
std::unique_ptr<BridgePosixPort> network_bridge_posix_open(const BridgePosixContext& context,
                                                           const BridgePosixNic& nic, const Json::Value& plan,
                                                           const std::string& request_id, BridgePosixDriver& driver,
                                                           BridgePosixJournal& journal, std::uint64_t now);
// Closes the port that open returned; returns the final record.
Json::Value network_bridge_posix_release(BridgePosixPort& port, BridgePosixJournal& journal);
// {host_changes_performed, automatic_recreate, automatic_delete, state}.
Json::Value network_bridge_posix_recovery_observation(const Json::Value& record);
// The request's protected journal: one root 0644 file per request in the
// `posix-transactions` directory of the protected host directory.
std::unique_ptr<BridgePosixJournal> network_bridge_posix_native_journal(const std::string& request_id);
// The Linux driver: inspects over rtnetlink; `create` makes an owned TAP on
// the plan's bridge.
std::unique_ptr<BridgePosixDriver> network_bridge_posix_native_driver();
// The observation of one adapter of `inspection`.
Json::Value network_bridge_posix_selected(const Json::Value& inspection, const std::string& adapter_id);

// ---- Linux owned TAP port ----

// Receipt of a Linux TAP port (backend "linux-tap"): resource_id, state
// ("preparing", "registered", "open", "released", "outcome_unknown"),
// backend, vm_id, nic_id, runtime_id, mac, product_owned, persistent_anchor
// (false), interface_name, interface_index, ownership_marker_verified,
// kernel_load_verified, media_connected, bridge_name, bridge_index,
// owned_resource_closed. The ownership marker is the interface alias
// "orvik " + resource_id.
using BridgeReceiptJournal = std::function<void(const Json::Value&)>;

// What a Linux TAP port joins: the bridge's interface name and index as
// the plan or grant recorded them, and the members present at preparation,
// which a port never touches.
struct LinuxBridgeTarget {
  std::string bridge_name;
  std::uint32_t bridge_index = 0;
  std::vector<std::string> original_members;
  // The port joins the bridge itself on attach (the portable path, which has
  // no separate membership step).
  bool join_on_attach = true;
};

// Creates an owned, non-persistent TAP named `interface_name` (made by the
// caller, [a-z0-9]{1,15} and not in use) for `nic`. `resource_id` is
// "port-" + 64 hex digits or "brp-" + 32. Requires CAP_NET_ADMIN.
std::unique_ptr<BridgePosixPort> network_bridge_linux_open_port(const LinuxBridgeTarget& target,
                                                                const BridgePosixNic& nic,
                                                                const std::string& resource_id,
                                                                const std::string& interface_name,
                                                                BridgeReceiptJournal journal);
// After a crash: device absent -> "released"; present with the receipt's
// marker and index -> removed, "released"; otherwise STATE_UNKNOWN and
// nothing is removed.
Json::Value network_bridge_linux_recover_port(const Json::Value& receipt);
// The record of `network adapters` for the interface `name`;
// ADAPTER_NOT_FOUND "Prepared physical adapter is no longer present".
Json::Value network_bridge_linux_native_observation(const std::string& name);
// The bridge and port inventory over rtnetlink: {bridges: [{name, index,
// adapter_id, vlan_filtering}], members: [{name, index, master, bridged,
// bridgeable}]}.
Json::Value network_bridge_linux_bridge_inventory();

// ---- Native bridge membership (linux-tap) ----

// Adopts the plan's existing bridge without changing the host; the native
// record {kind "existing_bridge", state "prepared", bridge_name,
// bridge_index, bridge_adapter_id, original_members, host_network_changed
// false, created_bridge false}.
Json::Value network_bridge_linux_prepare_native(const Json::Value& plan, const BridgeReceiptJournal& journal);
// Keeps a pre-existing bridge: {state "released", pre_existing_bridge_retained
// true, host_addresses_routes_dns_changed false}.
Json::Value network_bridge_linux_remove_native(const Json::Value& grant, const BridgeReceiptJournal& journal);
// Join, leave and confirm the owned TAP's membership of the grant's bridge.
void network_bridge_linux_attach_native(const Json::Value& grant, const Json::Value& receipt);
void network_bridge_linux_detach_native(const Json::Value& grant, const Json::Value& receipt);
void network_bridge_linux_verify_native(const Json::Value& grant, const Json::Value& receipt);
// The record a grant holds for its bridge as a port target.
LinuxBridgeTarget network_bridge_linux_target(const Json::Value& grant);

// ---- Service record predicates (uid texts as user identities) ----

bool posix_service_user_allowed(const Json::Value& users, const std::string& sid);
bool posix_service_mutation_allowed(const Json::Value& users, const std::string& caller_sid,
                                    const Json::Value& plan, const std::string& backend);
bool posix_bridge_expired_unapplied(const Json::Value& plan, bool never_applied, std::uint64_t now);
bool posix_bridge_live_grant_matches(const Json::Value& current, const Json::Value& captured);

// ---- Protected host directory (/var/lib/orvik-network-host) ----

namespace network_host {
// The directory; tests move it with set_base.
std::filesystem::path base();
void set_base(const std::filesystem::path& path);
// No ancestor may be a symbolic link, owned by another than root, or
// writable by group or others; then protect_path of the directory.
void validate_base(bool create);
// Creates a root 0755 directory when asked, then checks the entry: no
// symbolic link, owner uid 0, no group or other write bit.
void protect_path(const std::filesystem::path& path, bool create);
// Root-only write of one root 0644 file in the directory.
void protected_json(const std::filesystem::path& path, const Json::Value& value);
// Atomic write of one file with `mode`, never through a link; no root check
// (for callers that already made theirs).
void write_protected_file(const std::filesystem::path& path, const std::string& content, mode_t mode);
// (bridge-grant|port|adapter-offload)-[a-f0-9]{64} + ".json".
std::filesystem::path journal_path(const std::string& id);
Json::Value read_record(const std::string& id);
void write_record(const std::string& id, const Json::Value& value);
std::filesystem::path users_path();
Json::Value read_users();
// Writes the polkit rule that lets the listed uids manage the service unit,
// then service-users.json.
void set_service_users(const Json::Value& users);
bool service_user(const std::string& sid);
// The peer's uid text of a connected AF_UNIX socket (SO_PEERCRED).
std::string sid(int socket);
// The calling process's user: its uid in decimal.
std::string caller_sid();
// Whether the process runs as root.
bool elevated();
// A user's identity text: 0|[1-9][0-9]{0,9}.
bool valid_sid(const std::string& sid);
// Throws ACCESS_DENIED unless the effective uid is 0.
void system();
// Throws LOCAL_AUTHORIZATION_REQUIRED unless the effective uid is 0.
void admin();
// Where set_service_users writes the polkit rule (tests move it).
std::filesystem::path polkit_rule_path();
void set_polkit_rule_path(const std::filesystem::path& path);
}  // namespace network_host
// The uid text of the current process's user.
std::string network_bridge_posix_caller_sid();

// ---- Bridge plans and host bindings of the user ----

namespace bridge_plan {
Json::Value binding_context(const Store& store, const Json::Value& network);
std::string path_hash(const Store& store);
// network-host/bridges beside the default data root, created when missing.
std::filesystem::path directory();
std::filesystem::path location(const Store& store, const Json::Value& network);
void verify(const Store& store, const Json::Value& network, const Json::Value& binding);
void validate_context(const Json::Value& plan, const std::string& caller_sid, bool same_build);
// The plan's shape and lifetime whatever the clock says (protocol 2, its id,
// created before it expires, at most 600 s): a plan that fails here is
// refused by every check, the service's too, and never applied.
bool well_formed(const Json::Value& plan);
// Well formed, made already and not expired yet (PLAN_STALE).
void valid_plan(const Json::Value& plan);
}  // namespace bridge_plan
Json::Value network_bridge_prepare_plan(const Store& store, const Json::Value& network,
                                        const std::string& adapter_id);
Json::Value network_bridge_remove_plan(const Store& store, const Json::Value& network);
Json::Value network_bridge_read_plan(const std::string& plan_id);
void network_bridge_save_binding(const Store& store, const Json::Value& network, const Json::Value& record);

}  // namespace orvik
