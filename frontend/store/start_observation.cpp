// The start request settled from the machine's observed status.
#include "frontend/store/start_observation.h"

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

Json::Value reconcile_start_observation(Json::Value record, const Json::Value& status) {
  if (member(record, "command") != Json::Value("start")) return record;
  const Json::Value& state = member(record, "state");
  if (state != Json::Value("pending") && state != Json::Value("unknown")) return record;
  const Json::Value& request = member(record, "request_id");
  // An empty request id could equal an empty one in the status and settle the record on no
  // evidence.
  if (!request.isString() || request.asString().empty()) return record;
  const std::string r = request.asString();
  if (member(status, "vm_id") != member(record, "vm_id")) return record;
  const Json::Value& observed = member(status, "state");
  // The request ids must match as well: a machine running under a later request says nothing about
  // this one, and the record then stays as it is.
  if (observed == Json::Value("running") && member(status, "start_request_id") == request) {
    record["state"] = "completed";
    record["result"] = success(status, r, "completed");
    return record;
  }
  const Json::Value& last = member(status, "last_runtime");
  // A stopped machine alone proves nothing, since the start may never have got that far. The last
  // run must name this machine and request and carry a runtime id, which shows that a runtime
  // existed.
  if ((observed == Json::Value("failed") || observed == Json::Value("stopped")) && last.isObject() &&
      member(last, "vm_id") == member(record, "vm_id") && member(last, "start_request_id") == request &&
      member(last, "runtime_id").isString() && !member(last, "runtime_id").asString().empty()) {
    record["state"] = "failed";
    record["result"] =
        failure(Error("START_FAILED", "Runtime ended before the original startup request could be confirmed", status), r);
  }
  return record;
}

}  // namespace orvik
