/*
 * Builds the answer object for a command that worked and for one that failed. Both carry the same
 * seven keys, with null in whichever of `data` and `error` does not apply, so a reader can look up
 * any key without testing for it first. `observed_at` is taken when the envelope is built.
 */
#include "frontend/platform/envelope.h"

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

Json::Value success(Json::Value data, const std::string& request_id, const std::string& operation_state) {
  Json::Value envelope = object({{"schema_version", 1},
                                 {"request_id", request_id},
                                 {"ok", true},
                                 {"operation_state", operation_state},
                                 {"observed_at", timestamp()},
                                 {"error", Json::Value()}});
  // Moved, not copied: the data of a listing can be large.
  envelope["data"] = std::move(data);
  return envelope;
}

Json::Value failure(const Error& error, const std::string& request_id) {
  Json::Value err = object({{"code", error.code},
                            {"message", error.what()},
                            {"details", error.details},
                            {"retry", "explicit_only"}});
  // The code is compared exactly: "IO_ERROR", for example, gives "rejected".
  return object({{"schema_version", 1},
                 {"request_id", request_id},
                 {"ok", false},
                 {"operation_state", error.code == "OUTCOME_UNKNOWN" ? "unknown" : "rejected"},
                 {"observed_at", timestamp()},
                 {"data", Json::Value()},
                 {"error", err}});
}

}  // namespace orvik
