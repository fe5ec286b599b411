// The service process's shared state: one mutex over the registered bridge
// members, and the checks that keep the service from stopping or being
// removed while host resources are held.
#pragma once

#include <json/value.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace orvik::host_service {

class Pipe;

struct ServiceState {
  std::atomic<bool> running{true};
  std::mutex guard;
  std::set<std::string> members;         // binding/vm/nic of live or unconfirmed ports
  std::set<std::string> macs;            // their MACs as the clients sent them
  std::set<std::string> orphan_members;  // members no live connection serves
};
ServiceState& state();

// The caller as the service sees it.
struct Peer {
  std::string sid;  // decimal uid
  bool elevated = false;
  int pid = 0;
};

// Records of the protected directory that still hold host resources: ports
// not "released", grants not "revoked" and, for an uninstall, offload
// records; each {"resource_id", "state", "vm_id", "nic_id", "network_id"}.
Json::Value unresolved_resources(bool uninstall);
void require_idle(bool uninstall);

// One management request (everything but "open"), under `guard`.
Json::Value dispatch(const Json::Value& request, const Peer& peer);
// The frame session of an "open" request (port serving); `streaming` is set
// once the open reply went out.
void serve_port(Pipe& pipe, const Json::Value& request, const Peer& peer, bool& streaming);

// The port recovery at start of the service and in the "recover" request:
// given a port record that is not "released", the record after recovery.
Json::Value recover_port(const Json::Value& record);

}  // namespace orvik::host_service
