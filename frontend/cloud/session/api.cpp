/*
 * Carries out one cloud API call from parameter check to decoded data. The public entry fetches
 * credentials, sends the request, repeats it once with newly requested credentials after a 401,
 * and hands the last answer to judge, which either returns the envelope's data or throws. A single
 * deadline covers all these steps, and the request ID ties them together: it goes out as a header
 * and must come back in the envelope.
 */
#include <algorithm>

#include "frontend/cloud/session/account.h"
#include "frontend/cloud/session/api_checks.h"
#include "frontend/cloud/session/http.h"
#include "frontend/cloud/session/patterns.h"
#include "frontend/cloud/session/session.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace cloud_api {

// Looser than account::printable: spaces and bytes from 0x80 up are allowed, so UTF-8 text passes.
bool safe_text(const Json::Value& value, size_t limit) {
  if (!value.isString()) return false;
  const std::string s = value.asString();
  if (s.empty() || s.size() > limit) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void exact(const Json::Value& value, const std::set<std::string>& names, const std::string& label) {
  account::exact_members(value, names, label, "CLOUD_PROTOCOL_ERROR", "protocol v1");
}

int32_t remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  // The division below rounds down, so this bound guarantees a result of at least 1: 1999999 ns
  // gives 1, while 999999 ns throws. A deadline already past gives a negative count and throws as
  // well.
  if (left <= 999999) {
    throw Error("OUTCOME_UNKNOWN", "Cloud object transfer reached its deadline; repeat the same request ID");
  }
  // The cap is applied in 64 bits, before the value is narrowed to 32.
  return static_cast<int32_t>(std::min<int64_t>(left / 1000000, 300000));
}

}  // namespace cloud_api

namespace {

[[noreturn]] void protocol(const char* message) { throw Error("CLOUD_PROTOCOL_ERROR", message); }

// The path is appended to the base URL as plain text, so only a small set of characters may occur.
// "/nodes?limit=5" passes; "/a%20b" does not, because the percent sign is not in the set.
bool path_accepted(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return false;
  for (unsigned char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-/:=?_&.").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Makes a single attempt and returns the answer whatever its status, so that the caller can react
// to a 401 before judge turns it into an error.
CloudHttpResponse request_once(const std::string& method, const std::string& path, const Json::Value& body,
                               const std::string& request_id, const std::string& token,
                               const std::map<std::string, std::string>& extra_headers, int32_t budget) {
  if (!path_accepted(path)) throw Error("INVALID_ARGUMENT", "Cloud API path is invalid");
  CloudHttpRequest request;
  request.method = method;
  request.url = cloud_settings().api_base_url + path;
  request.headers["Authorization"] = "Bearer " + token;
  request.headers["Cache-Control"] = "no-store";
  request.headers["X-Request-ID"] = request_id;
  // Matches "/nodes" itself and anything below "/nodes/", but not a longer name such as
  // "/nodesets". Since the key is the request ID, a repeated attempt carries the same key.
  if (method == "POST" && (path == "/nodes" || path.rfind("/nodes/", 0) == 0)) {
    request.headers["Idempotency-Key"] = request_id;
  }
  // The one extra header accepted is an Idempotency-Key equal to the request ID. It lets a caller
  // send the key on paths that the rule above does not cover.
  for (const auto& [name, value] : extra_headers) {
    if (name != "Idempotency-Key" || value != request_id) {
      throw Error("INVALID_ARGUMENT", "Cloud API extra header is invalid");
    }
    request.headers["Idempotency-Key"] = value;
  }
  // For a GET, `body` is ignored.
  if (method != "GET") {
    request.headers["Content-Type"] = "application/json";
    request.body = encode(body);
  }
  request.response_limit = 2097152;
  request.timeout_ms = std::min<int32_t>(budget, 30000);
  request.idle_timeout_ms = 0;
  return cloud_https(request);
}

// A token that is null, an object or an array yields empty text here, not an exception.
std::string access_token(const Json::Value& credentials) {
  std::string token;
  account::scalar_text(member(member(credentials, "session"), "accessToken"), token);
  return token;
}

// The envelope of an answer: its data, or the service's error thrown.
Json::Value judge(const CloudHttpResponse& response, const std::string& request_id) {
  auto type = response.headers.find("content-type");
  // Unlike account::post, this checks the format before the status, so an HTML page sent with a
  // 502 is reported as a protocol error and not as a service error.
  if (type == response.headers.end() || type->second.size() < 16 || type->second.compare(0, 16, "application/json") != 0) {
    protocol("Cloud service returned a non-JSON response");
  }
  Json::Value envelope;
  try {
    envelope = decode(response.body);
  } catch (const std::exception&) {
    protocol("Cloud service returned invalid JSON");
  }
  cloud_api::exact(envelope, {"data", "error", "observed_at", "ok", "operation_state", "request_id", "schema_version"},
                   "Cloud response");
  const Json::Value& version = envelope["schema_version"];
  // The echoed request ID must equal the one sent, so an answer that belongs to another request is
  // not accepted.
  const bool envelope_ok = version.isIntegral() && !version.isBool() && version.isUInt64() && version.asUInt64() == 1 &&
                           envelope["ok"].isBool() && envelope["request_id"].isString() &&
                           envelope["request_id"].asString() == request_id &&
                           cloud_api::safe_text(envelope["observed_at"], 64) &&
                           cloud_api::safe_text(envelope["operation_state"], 64);
  if (!envelope_ok) protocol("Cloud response envelope is invalid");
  const bool ok = envelope["ok"].asBool();
  const Json::Value& error = envelope["error"];
  // The HTTP status and the envelope must agree: a 2xx needs ok true and a null error, any other
  // status needs ok false and an error object.
  if (response.status >= 200 && response.status <= 299) {
    if (ok && error.isNull()) return envelope["data"];
    protocol("Cloud success response contains an error");
  }
  if (ok || !error.isObject()) protocol("Cloud error response is invalid");
  if (!error.isMember("code") || !error.isMember("message")) protocol("Cloud error response fields are invalid");
  for (const auto& name : error.getMemberNames()) {
    if (name != "code" && name != "message" && name != "retry_after_seconds") {
      protocol("Cloud error response fields are invalid");
    }
  }
  // A code or message that cannot be read as text at all (an array or an
  // object) makes the error object itself malformed.
  std::string code, message;
  if (!account::scalar_text(error["code"], code) || !account::scalar_text(error["message"], message)) {
    protocol("Cloud error response fields are invalid");
  }
  // If either the code or the message is unfit to pass on, both are replaced, so that a generic
  // code never appears with the service's own wording or the reverse.
  if (!cloud_pattern::error_code(code) || !cloud_api::safe_text(Json::Value(message), 1024)) {
    code = "CLOUD_SERVICE_ERROR";
    message = "Cloud service rejected the request";
  }
  Json::Value details(Json::objectValue);
  details["http_status"] = static_cast<Json::UInt>(response.status < 0 ? 0 : response.status);
  // The envelope's data goes along with the error, so a caller can still read what the service
  // returned with its refusal.
  details["preflight"] = envelope["data"];
  if (error.isMember("retry_after_seconds")) {
    const Json::Value& retry = error["retry_after_seconds"];
    // JsonCpp's integer tests also accept a real with a whole value such as 5.0, hence the extra
    // check of the stored type.
    const bool integer = (retry.isInt64() || retry.isUInt64()) && !retry.isBool() && retry.type() != Json::realValue;
    if (!integer || retry.asInt64() < 1 || retry.asInt64() > 86400) protocol("Cloud retry delay is invalid");
    details["retry_after_seconds"] = static_cast<Json::Int64>(retry.asInt64());
  }
  throw Error(code, message, details);
}

}  // namespace

// Timeouts up to 300000 ms are accepted, but the whole call, including a repeat, gets at most
// 30000 ms.
Json::Value cloud_api_request_headers(const std::string& method, const std::string& path, const Json::Value& body,
                                      const std::string& request_id,
                                      const std::map<std::string, std::string>& extra_headers, int32_t timeout_ms) {
  if (!cloud_pattern::request(request_id) || timeout_ms < 1 || timeout_ms > 300000) {
    throw Error("INVALID_ARGUMENT", "Cloud request parameters are invalid");
  }
  // The result is dropped; an exception from it would end the call before the deadline starts and
  // credentials are requested.
  cloud_settings();
  const auto deadline = cloud_api::Clock::now() + std::chrono::milliseconds(std::min<int32_t>(timeout_ms, 30000));
  // The remaining time is computed anew before each step. If fetching credentials takes 4000 of
  // 30000 ms, the request gets at most 26000.
  Json::Value credentials = cloud_account_credentials(cloud_api::remaining(deadline), false);
  CloudHttpResponse response = request_once(method, path, body, request_id, access_token(credentials), extra_headers,
                                            cloud_api::remaining(deadline));
  // Repeated only once: a second 401 goes to judge and ends as an error. The request ID stays the
  // same, so both attempts count as one request.
  if (response.status == 401) {
    credentials = cloud_account_credentials(cloud_api::remaining(deadline), true);
    response = request_once(method, path, body, request_id, access_token(credentials), extra_headers,
                            cloud_api::remaining(deadline));
  }
  return judge(response, request_id);
}

Json::Value cloud_api_request(const std::string& method, const std::string& path, const Json::Value& body,
                              const std::string& request_id, int32_t timeout_ms) {
  return cloud_api_request_headers(method, path, body, request_id, {}, timeout_ms);
}

}  // namespace orvik
