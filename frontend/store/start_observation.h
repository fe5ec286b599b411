// What a machine's observed status proves about an interrupted start
// request of the data root's request journal.
#pragma once

#include <json/value.h>

namespace orvik {

// A "start" record still "pending" or "unknown" becomes "completed" with the
// status as its result when the machine runs under this very request, and
// "failed" when its last run under this request has ended; every other
// record comes back unchanged.
Json::Value reconcile_start_observation(Json::Value record, const Json::Value& status);

}  // namespace orvik
