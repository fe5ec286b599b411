/*
 * Sends JSON requests to the account service and checks what comes back, turning every failed
 * check on an answer into an Error with a stable code. post only decodes an answer; its shape is
 * left to validators such as validate_session and validate_account, which first demand the exact
 * member names and then test the values. The remaining functions convert time stamps, hexadecimal,
 * base64url and identifiers. Nothing here keeps state between calls.
 */
#include "frontend/cloud/session/account.h"

#include <ctime>

#include "frontend/cloud/session/http.h"
#include "frontend/cloud/session/patterns.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::account {

namespace {

[[noreturn]] void protocol(const std::string& message) { throw Error("AUTH_PROTOCOL_ERROR", message); }

// Compares only the first 16 characters, the length of "application/json", so a suffix such as ";
// charset=utf-8" is accepted. The match is case-sensitive and expects the header name stored in
// lower case.
bool json_content_type(const CloudHttpResponse& response) {
  auto it = response.headers.find("content-type");
  return it != response.headers.end() && it->second.size() >= 16 && it->second.compare(0, 16, "application/json") == 0;
}

}  // namespace

Json::Value post(const std::string& path, const Json::Value& body, int32_t timeout_ms, const std::string& bearer) {
  CloudHttpRequest request;
  request.method = "POST";
  request.url = cloud_settings().account_base_url + path;
  request.headers["Content-Type"] = "application/json";
  request.headers["Cache-Control"] = "no-store";
  if (!bearer.empty()) request.headers["Authorization"] = "Bearer " + bearer;
  request.body = encode(body);
  request.response_limit = 1048576;
  request.timeout_ms = std::max<int32_t>(1, std::min<int32_t>(timeout_ms, 30000));
  request.idle_timeout_ms = 0;
  const CloudHttpResponse response = cloud_https(request);
  // The status is judged before the content type, so a 401 with an HTML body still yields
  // AUTH_REJECTED. A 3xx answer counts as a failure too.
  if (response.status < 200 || response.status > 299) {
    const char* code = response.status == 401   ? "AUTH_REJECTED"
                       : response.status == 403 ? "AUTH_DISABLED"
                       : response.status == 404 ? "AUTH_NOT_FOUND"
                       : response.status == 409 ? "AUTH_CONFLICT"
                       : response.status == 429 ? "RATE_LIMITED"
                                                : "AUTH_SERVICE_ERROR";
    // The status is reported as an unsigned number, so a negative one is replaced by 0 instead of
    // wrapping to a huge value.
    throw Error(code, "Cloud account service rejected the request",
                object({{"http_status", Json::Value(static_cast<Json::UInt>(response.status < 0 ? 0 : response.status))}}));
  }
  if (!json_content_type(response)) protocol("Cloud account service returned a non-JSON response");
  try {
    return decode(response.body);
  } catch (const std::exception&) {
    protocol("Cloud account service returned invalid JSON");
  }
}

void exact_members(const Json::Value& value, const std::set<std::string>& names, const std::string& label,
                   const char* code, const char* revision) {
  // This test must come first, because getMemberNames below may not be called on an array or a
  // scalar.
  if (!value.isObject()) throw Error(code, label + " must be an object");
  const auto members = value.getMemberNames();
  // Comparing as sets makes the order of the members irrelevant.
  if (std::set<std::string>(members.begin(), members.end()) != names) {
    throw Error(code, label + " fields do not match " + revision);
  }
}

void exact(const Json::Value& value, const std::set<std::string>& names, const std::string& label) {
  exact_members(value, names, label, "AUTH_PROTOCOL_ERROR", "protocol v1");
}

bool printable(const Json::Value& value, uint64_t limit) {
  if (!value.isString()) return false;
  const std::string s = value.asString();
  if (s.empty() || s.size() > limit) return false;
  for (unsigned char c : s) {
    // The lower bound of 0x21 excludes the space as well as control characters, and the upper
    // bound excludes all non-ASCII bytes.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

void validate_session(const Json::Value& session) {
  exact(session, {"accessToken", "expiresAt", "refreshExpiresAt", "refreshToken"}, "Native session");
  for (const char* name : {"accessToken", "expiresAt", "refreshExpiresAt", "refreshToken"}) {
    if (!printable(session[name], 16384)) protocol("Native session values are invalid");
  }
}

// Null reads as empty text, so callers that need a value must still test the result. For an object
// or array, `out` keeps its former content.
bool scalar_text(const Json::Value& value, std::string& out) {
  if (value.isObject() || value.isArray()) return false;
  if (value.isNull()) {
    out.clear();
  } else if (value.isBool()) {
    out = value.asBool() ? "true" : "false";
  } else {
    out = value.asString();
  }
  return true;
}

void validate_account(const Json::Value& account) {
  exact(account, {"appId", "globalUserId", "identityId"}, "Cloud account");
  std::string app;
  for (const char* name : {"appId", "globalUserId", "identityId"}) {
    std::string text;
    // Going through scalar_text means that a numeric ID such as 42 is tested as the text "42",
    // while null is tested as empty text.
    if (!scalar_text(account[name], text) || !cloud_pattern::account(text)) {
      protocol("Cloud account identity is invalid");
    }
    if (std::string(name) == "appId") app = text;
  }
  if (app != "app_orvik") protocol("Cloud account belongs to another App");
}

// Parses the calendar text, converts it to seconds and formats it back, accepting it only if both
// texts agree. This catches dates that the conversion silently normalises: 2023-02-30T00:00:00
// becomes 2 March, formats differently and is refused. `seconds` is written only on success.
bool utc_seconds(const std::string& text, int64_t& seconds) {
  std::string calendar;
  if (!cloud_pattern::timestamp(text, calendar)) return false;
  std::tm tm {};
  const char* end = strptime(calendar.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return false;
  const time_t t = timegm(&tm);
  // The range of the platform conversion this mirrors.
  if (t < 0 || t > 32535215999LL) return false;
  std::tm back {};
  if (!gmtime_r(&t, &back)) return false;
  char formatted[32];
  if (std::strftime(formatted, sizeof formatted, "%Y-%m-%dT%H:%M:%S", &back) == 0 || calendar != formatted) {
    return false;
  }
  seconds = t;
  return true;
}

int64_t parse_time(const std::string& text) {
  int64_t seconds = 0;
  if (!utc_seconds(text, seconds)) protocol("Authorization timestamp is invalid");
  // The upper bound in utc_seconds keeps this product within 64 bits. The result is always a
  // multiple of 1000.
  return seconds * 1000;
}

std::string transaction_uuid() {
  const std::string u = orvik::uuid();
  // Relies on uuid() giving 32 digits without dashes: the pieces of 8, 4, 4, 4 and 12 start at
  // offsets 0, 8, 12, 16 and 20.
  return u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" + u.substr(20, 12);
}

std::string from_hex(const std::string& text) {
  if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw Error("INTERNAL_ERROR", "Invalid internal hexadecimal value");
  }
  std::string out(text.size() / 2, '\0');
  // Correct only for the characters admitted above; in ASCII the digits sort before the letters.
  // For "4f" the nibbles are 4 and 15, giving 4 * 16 + 15 = 79.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

std::string base64url(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, which are cut into four 6-bit indexes: "Man" gives 19, 22, 5 and 46,
  // hence "TWFu". Writing the bound as i + 2 avoids an unsigned underflow on short input, and the
  // casts keep bytes from 0x80 up from turning negative.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One byte left over gives two characters ("M" becomes "TQ") and two give three ("Ma" becomes
  // "TWE"). The missing low bits are zero, and no padding is added.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}

}  // namespace orvik::account
