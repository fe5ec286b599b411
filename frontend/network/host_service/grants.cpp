#include "frontend/network/host_service/grants.h"

#include "frontend/network/host_service/protect.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

Error no_bridge_plans() {
  return Error("NETWORK_HOST_PREPARATION_REQUIRED", "Bridge plans are not available in this build");
}

}  // namespace

Json::Value authorize_request(const Json::Value&, const Peer&) { throw no_bridge_plans(); }
Json::Value grant_request(const Json::Value&, const Peer&) { throw no_bridge_plans(); }
Json::Value outcome_request(const Json::Value&, const Peer&) { throw no_bridge_plans(); }

Json::Value recover_request(const Json::Value& request, const Peer& peer) {
  ServiceState& s = state();
  const std::string id = text_of(member(request, "resource_id"));
  if (id.rfind("port-", 0) != 0) throw Error("INVALID_ARGUMENT", "Invalid protected record ID");
  const Json::Value record = read_record(id);
  if (!record.isObject()) throw Error("INVALID_ARGUMENT", "Invalid protected record ID");
  if (!peer.elevated && text_of(member(member(record, "context"), "caller_sid")) != peer.sid) {
    throw Error("SERVICE_AUTHORIZATION_REQUIRED", "The bridge context belongs to another user");
  }
  const std::string key = text_of(member(record, "binding_id")) + "/" + text_of(member(record, "vm_id")) + "/" +
                          text_of(member(record, "nic_id"));
  if (s.members.count(key) != 0 && s.orphan_members.count(key) == 0) {
    throw Error("NETWORK_IN_USE", "A live bridge port cannot be recovered");
  }
  Json::Value next = text_of(member(record, "state")) == "released" ? record : recover_port(record);
  write_record(id, next);
  if (text_of(member(next, "state")) == "released") {
    s.members.erase(key);
    s.orphan_members.erase(key);
    s.macs.erase(text_of(member(record, "mac")));
  }
  return next;
}

}  // namespace orvik::host_service
