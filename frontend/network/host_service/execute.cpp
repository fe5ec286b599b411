// Executing a bridge plan: the user's journal of the request in the data
// root, the plan handed to the service as its own user, the grant stored as
// the network's binding; a repeated request id asks the service what
// happened instead of acting twice. Also the administrator's role steps.
#include <ctime>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/network/host_service/manager.h"
#include "frontend/network/network.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

using host_service::rpc;

// Fifteen minutes, far longer than the five seconds given to the grant and outcome calls, because
// an authorization carries out the whole preparation or removal before it answers.
constexpr int kAuthorizeMs = 900000;
constexpr std::size_t kHandoffBytes = 12000;

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(::time(nullptr)); }

// What refuses a plan before it leaves for the service: its user, its
// build, its lifetime and its size.
void check_local(const Json::Value& plan, bool reconcile) {
  // Reconciling is for plans that have expired or come from another build, so it relaxes the
  // context check and skips valid_plan. The size limit applies in both cases.
  bridge_plan::validate_context(plan, network_host::caller_sid(), !reconcile);
  if (!reconcile) bridge_plan::valid_plan(plan);
  if (encode(plan).size() > kHandoffBytes) {
    throw Error("NETWORK_HOST_PREREQUISITE_MISSING", "The local authorization plan exceeds the bounded Linux handoff size");
  }
}

// The plan handed to the service as its own (never elevated) user.
Json::Value local(const Json::Value& plan, bool reconcile) {
  check_local(plan, reconcile);
  return rpc(object({{"op", reconcile ? "outcome" : "authorize"}, {"plan", plan}}), kAuthorizeMs);
}

// A plan refused before the service could act on it settles its request
// for good: the journal keeps the refusal, and no pending host request
// holds up the root's other network changes.
[[noreturn]] void settle_refused(const std::filesystem::path& journal, Json::Value record, const Error& error,
                                 const std::string& request_id) {
  // The record is a copy, so the caller's own version keeps its old state. The reason
  // "plan_refused" is what a later run with the same request ID recognises to repeat this error.
  record["state"] = "rejected";
  record["reason"] = "plan_refused";
  record["error"] = failure(error, request_id)["error"];
  save_json(journal, record);
  throw error;
}

// Works on a copy and drops the build, so that contexts differing in nothing else compare equal.
Json::Value without_version(Json::Value context) {
  context.removeMember("product_version");
  return context;
}

bool current_build(const Json::Value& plan) {
  return text_of(member(member(plan, "context"), "product_version")) == network_build_id();
}

bool before_expiry(const Json::Value& plan) {
  // The expiry second itself is already too late: with an expiry of 1000, a clock of 999 passes
  // and 1000 does not.
  return now_seconds() < member(plan, "expires_at_epoch").asUInt64();
}

void save_grant(const Store& store, const Json::Value& network, const Json::Value& plan, const Json::Value& grant) {
  // A grant for another build's plan is not stored as the binding. The caller still marks its
  // request completed, so the old request is settled without putting an old grant into use.
  if (!current_build(plan)) return;
  if (text_of(member(plan, "action")) == "remove") {
    // A removal receipt must be revoked and must name both this binding and this removal plan.
    // Otherwise an unrelated grant could overwrite the stored binding.
    if (text_of(member(grant, "state")) != "revoked" || member(grant, "binding_id") != plan["binding_id"] ||
        member(grant, "removal_plan_id") != plan["plan_id"]) {
      throw Error("STATE_UNKNOWN", "Protected bridge removal receipt does not match this plan");
    }
    save_json(bridge_plan::location(store, network), grant);
    return;
  }
  network_bridge_save_binding(store, network, grant);
}

Json::Value not_applied(const std::string& request_id, const char* outcome) {
  return object({{"request_id", request_id}, {"outcome", outcome}});
}

}  // namespace

Json::Value network_bridge_role_authorize(const Json::Value& plan) {
  network_host::admin();
  return rpc(object({{"op", "authorize"}, {"plan", plan}}), kAuthorizeMs);
}
Json::Value network_bridge_role_grant(const Json::Value& plan) {
  return rpc(object({{"op", "grant"}, {"plan", plan}}), 5000);
}
Json::Value network_bridge_role_outcome(const Json::Value& plan) {
  return rpc(object({{"op", "outcome"}, {"plan", plan}}), 5000);
}
// The plan is validated and its backend checked before anything is installed, so a plan refused
// here leaves no new service behind. Then the service is installed, started and given the plan.
Json::Value network_bridge_role_bootstrap(const Json::Value& plan) {
  network_host::admin();
  bridge_plan::valid_plan(plan);
  if (member(plan, "backend_executable") != Json::Value(true)) {
    throw Error("NETWORK_HOST_PREREQUISITE_MISSING", "This bridge backend has not passed native preparation qualification");
  }
  host_service::start_service(host_service::install_self());
  return network_bridge_role_authorize(plan);
}
// Brings up the service as bootstrap does but asks just for the outcome. There is no valid_plan
// call, as a plan being reconciled may have expired.
Json::Value network_bridge_role_reconcile_bootstrap(const Json::Value& plan) {
  network_host::admin();
  host_service::start_service(host_service::install_self());
  return network_bridge_role_outcome(plan);
}

// Runs one plan under one request ID. The journal goes from absent to "applying" and then to
// "completed", "rejected" or "outcome_unknown"; the first two of those are final, while "applying"
// and "outcome_unknown" make the next run ask the service what happened.
Json::Value network_bridge_execute_prepare(Store& store, const Json::Value& network, const Json::Value& plan,
                                           const std::string& request_id) {
  const std::filesystem::path journal = store.root / "requests" / (request_id + ".json");
  // The digest covers the whole encoded plan, so reusing a request ID with a plan that differs in
  // one field is a conflict.
  const std::string fingerprint = digest(encode(plan));
  const std::string operation =
      text_of(member(plan, "action")) == "remove" ? "network.host.remove" : "network.host.prepare";
  // Set once an earlier attempt may have reached the service. It later stops this run from
  // recording a failure as proof that nothing was changed.
  bool resume = false;
  Json::Value record;
  if (entry_exists(journal)) {
    record = read_json(journal);
    if (text_of(member(record, "fingerprint")) != fingerprint || text_of(member(record, "operation")) != operation) {
      throw Error("REQUEST_CONFLICT", "Request ID already names another host operation");
    }
    const std::string was = text_of(member(record, "state"));
    const std::string reason = text_of(member(record, "reason"));
    // A completed request returns the grant kept in the journal, without contacting the service or
    // checking the plan's expiry.
    if (was == "completed") return record["result"]["data"];
    // A rejected request is not tried again under its ID. The recorded reason selects the error,
    // and the caller needs a new plan.
    if (was == "rejected") {
      if (reason == "service_not_started") {
        throw Error(text_of(member(record["error"], "code")),
                    "Original request did not change networking; resolve the service prerequisite and create a new plan",
                    object({{"request_id", request_id}, {"outcome", "not_applied"}, {"original_error", record["error"]}}));
      }
      if (reason == "authorization_not_started") {
        throw Error("LOCAL_AUTHORIZATION_REQUIRED",
                    "The original local authorization was cancelled before execution; create a new plan when ready",
                    not_applied(request_id, "not_applied"));
      }
      if (reason == "plan_refused") {
        const Json::Value& error = member(record, "error");
        throw Error(text_of(member(error, "code")), text_of(member(error, "message")),
                    object({{"request_id", request_id}, {"outcome", "not_applied"}}));
      }
      if (reason == "expired_plan_not_applied") {
        throw Error("PLAN_STALE", "The original bridge plan expired without being applied; create a new plan",
                    not_applied(request_id, "not_applied"));
      }
      throw Error("PLAN_STALE", "Original preparation failed and was restored; create a new plan",
                  not_applied(request_id, "rolled_back"));
    }
    // A request left "applying" or unknown with a plan that no check
    // takes (an earlier build journalled such plans before checking them):
    // the service refuses the same plan before it writes anything, so the
    // request is settled as never applied.
    if (!bridge_plan::well_formed(plan)) {
      settle_refused(journal, record, Error("PLAN_STALE", "Bridge preparation plan expired"), request_id);
    }
    // The build is left out of this comparison so that a request from before an update can still
    // be settled. The rest of the context and the data root must match the present ones.
    if (encode(without_version(member(plan, "context"))) !=
            encode(without_version(bridge_plan::binding_context(store, network))) ||
        member(plan, "root_path_hash") != Json::Value(bridge_plan::path_hash(store))) {
      throw Error("PLAN_STALE", "The original bridge request belongs to a different context");
    }
    Json::Value outcome;
    try {
      outcome = network_bridge_role_outcome(plan);
    } catch (const Error& error) {
      if (error.code != "NETWORK_HOST_PREPARATION_REQUIRED" && error.code != "PROTOCOL_MISMATCH") throw;
      // The service could not answer as this build. A plan that is still fresh and current leaves
      // the outcome null and is submitted again below; an expired or older one must be reconciled,
      // because it can no longer be submitted.
      if (!(before_expiry(plan) && current_build(plan))) outcome = local(plan, true);
    }
    if (outcome.isNull()) {
      resume = true;
    } else {
      // The service computes the fingerprint from the plan it received, so a match ties the answer
      // to exactly this saved request.
      if (member(outcome, "plan_id") != plan["plan_id"] || text_of(member(outcome, "fingerprint")) != fingerprint) {
        throw Error("STATE_UNKNOWN", "Original bridge outcome does not match the saved request");
      }
      const std::string state = text_of(member(outcome, "state"));
      if (state == "completed") {
        // The binding is saved before the journal says completed. If the process dies in between,
        // the record is still open and the next run fetches the same grant and saves it again.
        save_grant(store, network, plan, outcome["grant"]);
        record["state"] = "completed";
        record["result"] = success(outcome["grant"], request_id, "completed");
        save_json(journal, record);
        return outcome["grant"];
      }
      if (state == "rolled_back" || state == "not_applied") {
        record["state"] = "rejected";
        record["reason"] = state == "rolled_back" ? "preparation_rolled_back" : "expired_plan_not_applied";
        record["outcome"] = outcome;
        save_json(journal, record);
        if (state == "rolled_back") {
          throw Error("PLAN_STALE", "Original preparation failed and was restored; create a new plan",
                      not_applied(request_id, "rolled_back"));
        }
        throw Error("PLAN_STALE", "The original bridge plan expired without being applied; create a new plan",
                    not_applied(request_id, "not_applied"));
      }
      // An unknown outcome of a plan that can no longer be submitted stays unknown. The journal is
      // left untouched, so the same request ID can ask again later.
      if (!(before_expiry(plan) && current_build(plan))) {
        throw Error("STATE_UNKNOWN", "The original bridge outcome remains unconfirmed; its request is retained",
                    object({{"request_id", request_id}, {"plan_id", plan["plan_id"]}}));
      }
      // Sending the plan again does not repeat finished work: the service returns the existing
      // grant when its plan ID matches.
      resume = true;
    }
  }
  // Here the full context counts, build included. A plan made before an update could pass the
  // looser comparison above but is stale for a new submission.
  if (encode(bridge_plan::binding_context(store, network)) != encode(member(plan, "context")) ||
      member(plan, "root_path_hash") != Json::Value(bridge_plan::path_hash(store)) || !before_expiry(plan)) {
    throw Error("PLAN_STALE", "The bridge plan expired or the host/root/network revision changed");
  }
  if (member(plan, "backend_executable") != Json::Value(true)) {
    Json::Value missing = member(plan, "missing_prerequisites");
    throw Error("NETWORK_HOST_PREREQUISITE_MISSING", "Resolve the prerequisites listed by the bridge plan",
                missing.isObject() ? missing : object({{"missing_prerequisites", missing}}));
  }
  record = object({{"operation", operation},
                   {"request_id", request_id},
                   {"fingerprint", fingerprint},
                   {"plan_id", member(plan, "plan_id")},
                   {"network_id", member(network, "network_id")},
                   {"state", "applying"}});
  // The check runs before the journal says "applying", so a plan that cannot be sent does not
  // leave an open request. The same check runs again inside local.
  try {
    check_local(plan, false);
  } catch (const Error& error) {
    // A resumed request whose outcome the service could not confirm keeps
    // its record as it was.
    if (resume) throw;
    settle_refused(journal, record, error, request_id);
  }
  // Written before the service is called: if this process dies during the call, the next run finds
  // "applying" and asks for the outcome instead of starting blindly.
  save_json(journal, record);
  try {
    const Json::Value grant = local(plan, false);
    save_grant(store, network, plan, grant);
    record["state"] = "completed";
    record["result"] = success(grant, request_id, "completed");
    save_json(journal, record);
    return grant;
  } catch (const Error& error) {
    // Unknown is the default, since an error during the call does not tell whether the service had
    // already acted. Just the cases below are taken as settled.
    record["state"] = "outcome_unknown";
    if (!resume) {
      // These codes mean the service did not begin the change, so a first attempt can be rejected
      // for good. On a resumed request they say nothing about the earlier attempt, hence the check
      // on resume.
      if (error.code == "SERVICE_INSTALL_REQUIRED" || error.code == "SERVICE_VERSION_MISMATCH" ||
          error.code == "SERVICE_NOT_RUNNING" || error.code == "SERVICE_AUTHORIZATION_REQUIRED") {
        record["state"] = "rejected";
        record["reason"] = "service_not_started";
      } else if (error.code == "LOCAL_AUTHORIZATION_REQUIRED" &&
                 member(error.details, "authorization_outcome") == Json::Value("not_started")) {
        record["state"] = "rejected";
        record["reason"] = "authorization_not_started";
      }
    }
    record["error"] = failure(error, request_id)["error"];
    save_json(journal, record);
    throw;
  }
}

namespace {

// The executor of `network host prepare|remove --plan-id` in the network
// command.
const bool installed = (set_network_host_calls({network_bridge_execute_prepare}), true);

}  // namespace

}  // namespace orvik
