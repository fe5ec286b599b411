// Requests to the account platform and the small checks and encoders that
// its answers and the sign-in proof need. Used by the sign-in, the session
// refresh and the sign-out.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <set>
#include <string>

namespace orvik::account {

// POSTs the compact JSON `body` to the account service's base URL + `path`
// (time-out clamped to 1..30000 ms, answers up to 1 MiB) and returns the
// decoded answer of a 2xx status. Other statuses throw AUTH_REJECTED (401),
// AUTH_DISABLED (403), AUTH_NOT_FOUND (404), AUTH_CONFLICT (409),
// RATE_LIMITED (429) or AUTH_SERVICE_ERROR "Cloud account service rejected
// the request" {http_status}; a non-JSON answer is AUTH_PROTOCOL_ERROR.
Json::Value post(const std::string& path, const Json::Value& body, int32_t timeout_ms, const std::string& bearer);

// Throws `code` "<label> must be an object" / "<label> fields do not match
// <revision>" unless `value` is an object whose member names are exactly
// `names` (a missing and a surplus member alike).
void exact_members(const Json::Value& value, const std::set<std::string>& names, const std::string& label,
                   const char* code, const char* revision);
// exact_members for the account platform's answers: AUTH_PROTOCOL_ERROR,
// "protocol v1".
void exact(const Json::Value& value, const std::set<std::string>& names, const std::string& label);
// The four printable members of a delivered session.
void validate_session(const Json::Value& session);
// appId, globalUserId and identityId of this application's account.
void validate_account(const Json::Value& account);
// A non-empty string of at most `limit` bytes, each 0x21..0x7E.
bool printable(const Json::Value& value, uint64_t limit);
// An RFC 3339 UTC time stamp (1970 to 3000) as milliseconds since the
// epoch; AUTH_PROTOCOL_ERROR "Authorization timestamp is invalid".
int64_t parse_time(const std::string& text);
// The calendar part of parse_time: seconds since the epoch, or false.
bool utc_seconds(const std::string& text, int64_t& seconds);
// 32 random hexadecimal digits in the 8-4-4-4-12 layout.
std::string transaction_uuid();
// Lower-case hexadecimal to bytes; INTERNAL_ERROR otherwise.
std::string from_hex(const std::string& text);
// Unpadded base64url.
std::string base64url(const std::string& bytes);
// The value read as text the way the JSON library converts scalars; false
// for an object or an array.
bool scalar_text(const Json::Value& value, std::string& out);

}  // namespace orvik::account
