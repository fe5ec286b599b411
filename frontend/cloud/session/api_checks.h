// Checks shared by the cloud API request and the object transfer.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace orvik::cloud_api {

using Clock = std::chrono::steady_clock;

// Text, non-empty, at most `limit` bytes, no byte below 0x20 and no 0x7F.
bool safe_text(const Json::Value& value, size_t limit);
// CLOUD_PROTOCOL_ERROR "<label> must be an object" / "<label> fields do not
// match protocol v1" unless `value` is an object of exactly `names`.
void exact(const Json::Value& value, const std::set<std::string>& names, const std::string& label);
// Whole milliseconds left until `deadline` (at most 300000); OUTCOME_UNKNOWN
// when less than 1 ms is left.
int32_t remaining(Clock::time_point deadline);

}  // namespace orvik::cloud_api
