// Bridge grants: one journal record per (caller context, data root) that the
// service writes before, during and after it touches the host, so that a
// lost answer is settled by asking again ("outcome") instead of repeating
// the change. The "linux-tap" backend adopts a bridge the administrator
// already runs; its preparation and removal change nothing on the host.
#include "frontend/network/host_service/grants.h"

#include <ctime>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(::time(nullptr)); }

const Json::Value& plan_of(const Json::Value& request) { return member(request, "plan"); }

void check_plan_object(const Json::Value& plan) {
  if (!plan.isObject()) throw Error("INVALID_ARGUMENT", "Invalid bridge plan");
}

bool whole(const Json::Value& value) { return value.isUInt64() && value.type() != Json::realValue; }

// The removal and preparation of "authorize", under `guard`.
Json::Value authorize(const Json::Value& plan) {
  ServiceState& s = state();
  // The context is checked against the user it names itself. Whether the peer may act for that
  // user was settled in authorize_request before this call.
  bridge_plan::validate_context(plan, text_of(member(member(plan, "context"), "caller_sid")), true);
  bridge_plan::valid_plan(plan);
  const std::string id = grant_id(plan);
  Json::Value grant = network_host::read_record(id);
  const std::string action = text_of(member(plan, "action"));
  if (action == "remove") {
    // The plan must name the grant derived from its own context, and the stored context must be
    // identical, so a removal cannot be aimed at another user's or root's grant.
    if (text_of(member(plan, "binding_id")) != id || !grant.isObject() || grant["context"] != plan["context"]) {
      throw Error("ACCESS_DENIED", "Bridge removal context differs");
    }
    // A repeated removal with the same plan returns the stored receipt, which makes it harmless to
    // send again after a lost answer.
    if (text_of(member(grant, "state")) == "revoked" && member(grant, "removal_plan_id") == plan["plan_id"]) {
      return grant;
    }
    // The revision must be the one the plan was made for. If the grant was replaced since, the
    // plan describes something that no longer exists.
    if (text_of(member(grant, "state")) != "authorized" || member(grant, "binding_revision") != plan["binding_revision"]) {
      throw Error("NETWORK_BINDING_CONFLICT", "Bridge grant changed");
    }
    for (const std::string& key : s.members) {
      // Member keys have the form grant ID, VM ID and NIC ID joined by slashes. The slash in the
      // prefix makes the whole grant ID match.
      if (key.rfind(id + "/", 0) == 0) throw Error("NETWORK_IN_USE", "Stop bridge members before removal");
    }
    // The plan is stored while the grant still says "authorized", so the record shows a removal
    // was under way if the service ends before it finishes.
    grant["pending_removal_plan"] = plan;
    network_host::write_record(id, grant);
    // Each progress report is written to disk at once, so the record reflects the last step
    // reported even if a later one fails.
    const Json::Value removed = network_bridge_linux_remove_native(grant, [&](const Json::Value& progress) {
      grant["native"] = progress;
      network_host::write_record(id, grant);
    });
    grant["state"] = "revoked";
    grant["removal_receipt"] = removed;
    grant["removal_plan_id"] = plan["plan_id"];
    // A removal raises the revision, for example from 3 to 4, and a later preparation makes it 5.
    // Plans made for revision 3 then no longer match.
    grant["binding_revision"] = Json::UInt64(grant["binding_revision"].asUInt64() + 1);
    network_host::write_record(id, grant);
    return grant;
  }
  if (action != "prepare") throw Error("ACCESS_DENIED", "Unsupported bridge authorization operation");
  // A revoked grant may be replaced. One authorized by this same plan is returned as it is, and
  // other states, "preparing" and "outcome_unknown" among them, are a conflict that must be
  // resolved first.
  if (grant.isObject() && text_of(member(grant, "state")) != "revoked") {
    if (text_of(member(grant, "state")) == "authorized" && member(grant, "preparation_plan_id") == plan["plan_id"]) {
      return grant;
    }
    throw Error("NETWORK_BINDING_CONFLICT",
                "Reconcile or remove the original bridge authorization before replacing it");
  }
  const std::string backend = member(plan, "backend").isNull() ? "linux-tap" : text_of(member(plan, "backend"));
  if (backend != "linux-tap") throw Error("ACCESS_DENIED", "Unsupported Linux bridge backend");
  // The count continues from the revoked grant and starts at 1 when there is none, so a
  // replacement does not reuse its predecessor's revision.
  const std::uint64_t revision = grant.isObject() ? member(grant, "binding_revision").asUInt64() + 1 : 1;
  grant = object({{"binding_id", id},
                  {"state", "preparing"},
                  {"backend", backend},
                  {"context", plan["context"]},
                  {"root_path_hash", plan["root_path_hash"]},
                  {"build_id", build_identity()},
                  {"adapter_id", plan["adapter_id"]},
                  {"adapter_guid", plan["adapter_id"]},
                  {"binding_revision", Json::UInt64(revision)},
                  {"preparation_plan_id", plan["plan_id"]},
                  {"plan", plan}});
  // The "preparing" record is on disk before the host step starts, so an interruption leaves
  // evidence that the plan had arrived.
  network_host::write_record(id, grant);
  try {
    grant["native"] = network_bridge_linux_prepare_native(plan, [&](const Json::Value& progress) {
      grant["native"] = progress;
      network_host::write_record(id, grant);
    });
    grant["state"] = "authorized";
    grant["authorized_at"] = timestamp();
    network_host::write_record(id, grant);
    return grant;
  } catch (const Error& error) {
    // An adopted bridge holds nothing of ours: a refused preparation leaves
    // the host as it was, so the grant is revoked, not left unknown.
    Json::Value& native = grant["native"];
    // Unless the last progress said "prepared", the native part is replaced by a released one and
    // the grant becomes "revoked". A failure after "prepared" keeps that progress and ends as
    // "outcome_unknown".
    if (!native.isObject() || text_of(member(native, "state")) != "prepared") {
      native = object({{"kind", "existing_bridge"}, {"state", "released"}, {"host_network_changed", false}});
    }
    grant["state"] = text_of(member(native, "state")) == "released" ? "revoked" : "outcome_unknown";
    grant["error"] = failure(error, "")["error"];
    // The failed state and its error are stored before the rethrow, so an outcome request gives
    // the same account even if the caller misses this error.
    network_host::write_record(id, grant);
    throw;
  }
}

// The seven-member outcome reply.
Json::Value outcome(const Json::Value& plan, const std::string& sid) {
  bridge_plan::validate_context(plan, sid, false);
  const std::string id = grant_id(plan);
  const Json::Value grant = network_host::read_record(id);
  const bool absent = !grant.isObject();
  const std::string action = text_of(member(plan, "action"));
  const std::string grant_state = text_of(member(grant, "state"));
  const Json::Value& native = member(grant, "native");
  // Unknown is the starting answer, and a more definite one needs matching evidence in the record.
  // A grant that belongs to a different plan therefore stays unknown for this one.
  std::string result = "outcome_unknown";
  if (!absent && action == "remove" && grant_state == "revoked" && member(grant, "removal_plan_id") == plan["plan_id"]) {
    result = "completed";
  } else if (!absent && action != "remove" && grant_state == "authorized" &&
             member(grant, "preparation_plan_id") == plan["plan_id"]) {
    result = "completed";
  } else if (!absent && action == "prepare" && member(grant, "preparation_plan_id") == plan["plan_id"] &&
             grant_state == "revoked" &&
             (text_of(member(native, "state")) == "released" ||
              text_of(member(member(grant, "external_restoration"), "state")) == "verified")) {
    result = "rolled_back";
  } else if (absent && posix_bridge_expired_unapplied(plan, true, now_seconds())) {
    result = "not_applied";
  }
  return object({{"plan_id", member(plan, "plan_id")},
                 {"fingerprint", digest(encode(plan))},
                 {"state", result},
                 {"grant", result == "completed" ? grant : Json::Value()},
                 {"host_network_changed",
                  result == "rolled_back" ? Json::Value(false)
                                          : Json::Value(member(native, "host_network_changed").asBool())},
                 {"native_phase", member(native, "phase")},
                 {"error", member(grant, "error")}});
}

}  // namespace

// The plan ID is not part of the hash, so successive plans for the same context and data root find
// the same record. This is how a new preparation sees the old grant and its revision.
std::string grant_id(const Json::Value& plan) {
  return "bridge-grant-" +
         digest(encode(object({{"context", member(plan, "context")}, {"root_path_hash", member(plan, "root_path_hash")}})));
}

Json::Value authorize_request(const Json::Value& request, const Peer& peer) {
  const Json::Value& plan = plan_of(request);
  check_plan_object(plan);
  // A stop request clears this flag. Without the check, a change could begin after the service had
  // been found idle.
  if (!state().running) throw Error("SERVICE_NOT_RUNNING", "Service is stopping");
  // An elevated caller acts for the plan's own user, who is never root.
  const std::string sid = peer.elevated ? text_of(member(member(plan, "context"), "caller_sid")) : peer.sid;
  bridge_plan::validate_context(plan, sid, true);
  std::string backend;
  if (text_of(member(plan, "action")) == "remove") {
    // For a removal the backend comes from the stored grant and not from the plan, so the
    // permission check judges what is really there.
    const Json::Value stored = network_host::read_record(grant_id(plan));
    backend = text_of(member(stored, "backend"));
  } else {
    backend = member(plan, "backend").isNull() ? "" : text_of(member(plan, "backend"));
  }
  // An elevated peer skips this check; other users must be allowed for this plan and backend by
  // the stored user list.
  if (!peer.elevated && !posix_service_mutation_allowed(network_host::read_users(), peer.sid, plan, backend)) {
    throw Error("SERVICE_AUTHORIZATION_REQUIRED",
                "Run service install locally to authorize this user for its own linux-tap bridge resources");
  }
  return authorize(plan);
}

// Reads the record without changing it. The context is still checked against the peer's user, or
// against the plan's own user for an elevated peer.
Json::Value grant_request(const Json::Value& request, const Peer& peer) {
  const Json::Value& plan = plan_of(request);
  check_plan_object(plan);
  const std::string sid = peer.elevated ? text_of(member(member(plan, "context"), "caller_sid")) : peer.sid;
  bridge_plan::validate_context(plan, sid, true);
  return network_host::read_record(grant_id(plan));
}

// Does not look at the running flag, so a client can still settle an earlier request while the
// service is stopping.
Json::Value outcome_request(const Json::Value& request, const Peer& peer) {
  const Json::Value& plan = plan_of(request);
  check_plan_object(plan);
  const std::string sid = peer.elevated ? text_of(member(member(plan, "context"), "caller_sid")) : peer.sid;
  return outcome(plan, sid);
}

Json::Value recover_request(const Json::Value& request, const Peer& peer) {
  ServiceState& s = state();
  const std::string id = text_of(member(request, "resource_id"));
  // Just port records can be recovered here; grants are settled through outcome and removal
  // instead.
  if (id.rfind("port-", 0) != 0) throw Error("INVALID_ARGUMENT", "Invalid protected record ID");
  const Json::Value record = network_host::read_record(id);
  if (!record.isObject()) throw Error("INVALID_ARGUMENT", "Invalid protected record ID");
  const std::string sid = peer.elevated ? text_of(member(member(record, "context"), "caller_sid")) : peer.sid;
  // The record carries the context it was created with, so it is validated like a plan, against
  // the user who asks.
  bridge_plan::validate_context(record, sid, true);
  const std::string key = text_of(member(record, "binding_id")) + "/" + text_of(member(record, "vm_id")) + "/" +
                          text_of(member(record, "nic_id"));
  // A key in members belongs to a port in use unless it is also listed in orphan_members.
  // Recovering a port in use would pull it from under its VM.
  if (s.members.count(key) != 0 && s.orphan_members.count(key) == 0) {
    throw Error("NETWORK_IN_USE", "A live bridge port cannot be recovered");
  }
  // A record that is already released is passed through, so a repeated recovery does not run
  // recover_port again.
  Json::Value next = text_of(member(record, "state")) == "released" ? record : recover_port(record);
  network_host::write_record(id, next);
  // The member key and MAC address are given up just when the port ended as released. After an
  // incomplete recovery they stay reserved, and a stop is still refused.
  if (text_of(member(next, "state")) == "released") {
    s.members.erase(key);
    s.orphan_members.erase(key);
    s.macs.erase(text_of(member(record, "mac")));
  }
  return next;
}

}  // namespace orvik::host_service
