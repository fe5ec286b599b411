// The management requests of the service: status, stop, and the bridge
// requests (authorize, grant, outcome, recover), serialized under `guard`.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/grants.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {

// The static is constructed on the first call, and that construction is thread-safe. Dispatch and
// the grant handlers thus share one instance.
ServiceState& state() {
  static ServiceState value;
  return value;
}

// Lists records on disk that still stand in the way of a stop or, with uninstall set, of a
// removal. A directory that cannot be opened yields an empty list.
Json::Value unresolved_resources(bool uninstall) {
  Json::Value list(Json::arrayValue);
  DIR* dir = ::opendir(network_host::base().c_str());
  if (dir == nullptr) return list;
  const std::regex pattern("(bridge-grant|port|adapter-offload)-[a-f0-9]{64}\\.json");
  std::vector<std::string> ids;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Dropping the five characters of ".json" turns the file name into the record ID that
    // read_record takes.
    if (std::regex_match(name, pattern)) ids.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(dir);
  // readdir gives no defined order; sorting makes the reported list stable.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    const bool port = id.rfind("port-", 0) == 0;
    const bool grant = id.rfind("bridge-grant-", 0) == 0;
    if (grant && !uninstall) continue;
    const Json::Value record = network_host::read_record(id);
    const std::string record_state = text_of(member(record, "state"));
    // A port counts until it is "released" and a grant until it is "revoked". An adapter-offload
    // record in state "ready" is accepted for a stop but blocks an uninstall, where just
    // "released" will do.
    const bool unresolved = port    ? record_state != "released"
                            : grant ? record_state != "revoked"
                                    : record_state != "released" && (uninstall || record_state != "ready");
    if (!unresolved) continue;
    list.append(object({{"resource_id", id},
                        {"state", member(record, "state")},
                        {"vm_id", port ? member(record, "vm_id") : Json::Value()},
                        {"nic_id", port ? member(record, "nic_id") : Json::Value()},
                        {"network_id", port ? member(member(record, "context"), "network_id") : Json::Value()}}));
  }
  return list;
}

void require_idle(bool uninstall) {
  Json::Value resources = unresolved_resources(uninstall);
  if (resources.empty()) return;
  throw Error("NETWORK_IN_USE",
              uninstall ? "Remove bridge authorizations before uninstalling the service"
                        : "Service has active or unresolved ports; stop/recover them first",
              object({{"resources", resources}}));
}

// The guard is held for the whole request, handlers included, so they use the shared state without
// locking. A handler that locked the guard again would deadlock.
Json::Value dispatch(const Json::Value& request, const Peer& peer) {
  ServiceState& s = state();
  std::lock_guard<std::mutex> lock(s.guard);
  const std::string op = text_of(member(request, "op"));
  if (op == "status") {
    return object({{"protocol", Json::Value(kProtocol)},
                   {"product_version", kProductVersion},
                   {"build_id", build_identity()},
                   {"process_id", Json::Value(Json::UInt64(::getpid()))},
                   {"active_ports", Json::Value(Json::UInt64(s.members.size()))}});
  }
  if (op == "stop") {
    if (!peer.elevated && !network_host::service_user(peer.sid)) {
      throw Error("SERVICE_AUTHORIZATION_REQUIRED", "This user cannot manage the network service");
    }
    // Live members are checked in memory first, then require_idle checks the records on disk,
    // which can name ports that no member in memory represents. Grants alone do not block a stop.
    if (!s.members.empty()) throw Error("NETWORK_IN_USE", "Stop active bridge members before upgrading");
    require_idle(false);
    // From here authorize_request refuses new changes, while grant, outcome and recover requests
    // do not look at this flag.
    s.running = false;
    return object({{"stopping", true}});
  }
  if (op == "authorize") return authorize_request(request, peer);
  if (op == "grant") return grant_request(request, peer);
  if (op == "outcome") return outcome_request(request, peer);
  if (op == "recover") return recover_request(request, peer);
  throw Error("INVALID_ARGUMENT", "Unsupported Linux bridge host operation");
}

}  // namespace orvik::host_service
