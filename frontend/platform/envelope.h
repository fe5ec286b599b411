// The result envelope: the one JSON object every command answers with.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

class Error;

// {schema_version 1, request_id, ok true, operation_state, observed_at, data, error null}
Json::Value success(Json::Value data, const std::string& request_id,
                    const std::string& operation_state = "completed");
// operation_state is "unknown" for OUTCOME_UNKNOWN, else "rejected";
// error = {code, message, details, retry "explicit_only"}.
Json::Value failure(const Error& error, const std::string& request_id);

}  // namespace orvik
