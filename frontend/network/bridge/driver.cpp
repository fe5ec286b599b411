// The Linux driver of the portable backend: its inspection of the host over
// rtnetlink, its `create` (an owned TAP joined to the plan's bridge), and the
// protected per-request journal of the transaction.
#include <sys/stat.h>

#include <map>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/bridge/linux_common.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host_network.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

namespace nl = bridge_netlink;

class LinuxDriver final : public BridgePosixDriver {
 public:
  Json::Value inspect() override { return network_bridge_posix_inspect(); }

  std::unique_ptr<BridgePosixPort> create(const Json::Value& plan, const BridgePosixNic& nic,
                                          const std::string& resource_id) override {
    // The bridge is looked up afresh by the plan's adapter id; nothing of
    // the plan's text names a device here.
    const std::string wanted = text_of(member(plan, "adapter_id"));
    const std::vector<nl::Link> links = nl::links();
    const nl::Link* bridge = nullptr;
    for (const nl::Link& link : links) {
      if (bridge_linux::adapter_id(link.name) == wanted) {
        if (bridge != nullptr) throw Error("INVALID_ARGUMENT", "Ambiguous native bridge adapter identity");
        bridge = &link;
      }
    }
    if (bridge == nullptr) throw Error("ADAPTER_NOT_FOUND", "The selected host adapter no longer exists");
    if (bridge->kind != "bridge" || bridge->vlan_filtering != 0) {
      throw Error("NETWORK_HOST_PREREQUISITE_MISSING", "The selected bridge is not executable");
    }
    LinuxBridgeTarget target;
    target.bridge_name = bridge->name;
    target.bridge_index = bridge->index;
    for (const nl::Link& link : links) {
      if (link.master == bridge->index && link.kind != "tun") target.original_members.push_back(link.name);
    }
    target.join_on_attach = true;
    // The transaction keeps the receipt in its own record.
    return network_bridge_linux_open_port(target, nic, resource_id, "orvk" + digest(resource_id).substr(0, 11),
                                          [](const Json::Value&) {});
  }
};

class FileJournal final : public BridgePosixJournal {
 public:
  explicit FileJournal(std::filesystem::path path) : path_(std::move(path)) {}

  Json::Value read() override {
    const EntryFacts facts = entry_facts(path_);
    if (!facts.exists && facts.error == 0) return Json::Value();
    network_host::protect_path(path_.parent_path(), false);
    network_host::protect_path(path_, false);
    if (!facts.regular) throw Error("ACCESS_DENIED", "Host role path is absent or redirected");
    return read_json(path_);
  }

  void write(const Json::Value& record) override {
    network_host::system();
    network_host::validate_base(false);
    network_host::protect_path(path_.parent_path(), true);
    if (entry_facts(path_).exists) network_host::protect_path(path_, false);
    atomic_write(path_, encode(record), true, true, true);
    if (::chmod(path_.c_str(), 0644) != 0) throw io_error(errno, path_.string());
    network_host::protect_path(path_, false);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

Json::Value network_bridge_posix_inspect() {
  const Json::Value inventory = network_host_adapters();
  std::map<std::uint32_t, nl::Link> by_index;
  for (nl::Link& link : nl::links()) by_index[link.index] = std::move(link);
  Json::Value adapters(Json::arrayValue);
  for (const Json::Value& record : inventory) {
    const auto found = by_index.find(static_cast<std::uint32_t>(bridge_linux::count(record, "interface_index")));
    if (found == by_index.end()) continue;  // gone between the two reads
    const nl::Link& link = found->second;
    const bool bridge = link.kind == "bridge";
    Json::Value adapter(Json::objectValue);
    adapter["adapter_id"] = record["adapter_id"];
    adapter["native_name"] = record["native_name"];
    adapter["interface_index"] = record["interface_index"];
    adapter["link_kind"] = link.kind;
    adapter["link_state"] = record["link_state"];
    adapter["existing_bridge"] = bridge;
    // "Unfiltered": a bridge with VLAN filtering off.
    adapter["bridge_eligible"] = bridge && link.vlan_filtering == 0;
    if (bridge) adapter["vlan_filtering"] = link.vlan_filtering == 1;
    adapters.append(adapter);
  }
  Json::Value prerequisites(Json::arrayValue);
  if (!bridge_linux::tun_available()) prerequisites.append("linux_tun_device_required");
  // The capability to make TAP devices is the service's, which acts for
  // the user: an unprivileged user's inspection must read as the service's
  // does, or no plan of theirs would ever match its execution.
  return object({{"schema_version", 1},
                 {"platform", "linux-x64"},
                 {"backend", "linux-tap"},
                 {"adapters", adapters},
                 {"prerequisites", prerequisites},
                 {"host_changes_performed", false}});
}

std::unique_ptr<BridgePosixDriver> network_bridge_posix_native_driver() { return std::make_unique<LinuxDriver>(); }

std::unique_ptr<BridgePosixJournal> network_bridge_posix_native_journal(const std::string& request_id) {
  if (!bridge::opaque(request_id)) throw Error("INVALID_ARGUMENT", "Invalid bridge request ID");
  return std::make_unique<FileJournal>(network_host::base() / "posix-transactions" /
                                       (digest(request_id) + ".json"));
}

}  // namespace orvik
