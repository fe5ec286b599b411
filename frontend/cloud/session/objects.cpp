// Object bytes move through short-lived signed requests ("tickets") that the
// cloud API hands out; object storage never sees the access token.
// Downloads go in ranges of 1 MiB so an interrupted one loses at most one
// range, and the whole object is verified before it is returned.
#include <chrono>
#include <ctime>
#include <thread>

#include "frontend/cloud/session/account.h"
#include "frontend/cloud/session/api_checks.h"
#include "frontend/cloud/session/http.h"
#include "frontend/cloud/session/patterns.h"
#include "frontend/cloud/session/session.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

using cloud_api::Clock;
// The last range of an object may be shorter: 2621440 bytes go as 1048576, 1048576 and 524288.
constexpr uint64_t kRange = 1048576;
constexpr uint64_t kMaxObject = 8388608;

[[noreturn]] void protocol(const char* message) { throw Error("CLOUD_PROTOCOL_ERROR", message); }

bool url_rule(const Json::Value& value) {
  std::string url;
  if (!account::scalar_text(value, url)) return false;
  return url.size() >= 8 && url.size() <= 16384 && url.compare(0, 8, "https://") == 0 &&
         url.find_first_of(std::string("\t\n\r #")) == std::string::npos;
}

// Null counts as no headers. Names keep their given spelling in the result; the reserved list is
// compared in lower case because HTTP header names ignore case, and "RANGE" must not travel beside
// the Range that run() sets.
std::map<std::string, std::string> signed_headers(const Json::Value& headers) {
  std::map<std::string, std::string> out;
  if (headers.isNull()) return out;
  if (!headers.isObject() || headers.size() > 32) protocol("Object authorization headers are invalid");
  for (const auto& name : headers.getMemberNames()) {
    const Json::Value& value = headers[name];
    if (name.empty() || name.size() > 128 || !value.isString() || value.asString().size() > 16384) {
      protocol("Object authorization header is invalid");
    }
    std::string key = name;
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (key == "host" || key == "range" || key == "cookie" || key == "connection" || key == "authorization" ||
        key == "content-length") {
      protocol("Object authorization contains a reserved header");
    }
    out[name] = value.asString();
  }
  return out;
}

// True when the time is strictly later than the local clock plus the margin: with a clock at 1000
// and a margin of 5, 1005 fails and 1006 passes. Text that is not a valid time gives false, so the
// caller chooses the error.
bool future_timestamp(const Json::Value& value, int64_t margin_seconds) {
  if (!cloud_api::safe_text(value, 64)) return false;
  int64_t seconds = 0;
  if (!account::utc_seconds(value.asString(), seconds)) return false;
  return seconds > static_cast<int64_t>(std::time(nullptr)) + margin_seconds;
}

// JsonCpp counts a real such as 1000.0 as integral, so the type is tested as well.
bool size_equals(const Json::Value& value, uint64_t size) {
  return value.isIntegral() && !value.isBool() && value.type() != Json::realValue && value.isUInt64() &&
         value.asUInt64() == size;
}

// The time limits of one storage request of n bytes.
void storage_limits(CloudHttpRequest& request, uint64_t n, int32_t budget) {
  // Allows 30 seconds plus n bytes at 32768 bytes a second, rounded up, and at least 60 seconds: a
  // full range gets 30000 + 32000 = 62000 ms, an 8 MiB upload 286000 ms. The budget can still cut
  // this down.
  const uint64_t allowance = std::max<uint64_t>(60000, 30000 + (n * 1000 + 32767) / 32768);
  request.timeout_ms = static_cast<int32_t>(std::min<uint64_t>(allowance, static_cast<uint64_t>(budget)));
  request.idle_timeout_ms = std::min(request.timeout_ms, 60000);
}

Error extended(const Error& e, std::initializer_list<std::pair<const char*, Json::Value>> extra) {
  // Details that are not an object give way to an empty one, since JsonCpp cannot index text or
  // numbers by name.
  Error out(e.code, e.what(), e.details.isObject() ? e.details : Json::Value(Json::objectValue));
  for (const auto& [name, value] : extra) out.details[name] = value;
  return out;
}

using TicketFunction = std::function<Json::Value()>;

// One download in progress. refresh() obtains a ticket and copies its URL and headers here; run()
// spends it on range after range until it nears expiry or is refused. fetches and waits count over
// the whole download, so a successful range does not reset them. The ticket function, digest, size
// and deadline must be set before run().
struct Download {
  TicketFunction ticket_function;
  std::string digest;
  uint64_t size = 0;
  Clock::time_point deadline;
  Json::Value ticket;
  std::string url;
  std::map<std::string, std::string> headers;
  int fetches = 0;
  int waits = 0;

  // Replaces the ticket, url and headers together, so they always belong to the same signature.
  // For official objects the method and expiry are checked here alone, because ticket() tests them
  // just for version objects.
  void refresh() {
    for (;;) {
      cloud_api::remaining(deadline);
      if (fetches >= 12) {
        throw Error("OBJECT_DOWNLOAD_FAILED", "Object ticket refresh limit reached; repeat the same request ID");
      }
      // Counted before the call, so a rate-limited attempt also uses up one of the twelve.
      ++fetches;
      try {
        ticket = ticket_function();
      } catch (const Error& e) {
        const Json::Value& retry = member(e.details, "retry_after_seconds");
        const Json::Value& status = member(e.details, "http_status");
        const bool limited = e.code == "RATE_LIMITED" && status.isIntegral() && status.asInt64() == 429 &&
                             retry.isIntegral() && retry.asInt64() >= 1 && retry.asInt64() <= 86400;
        // waits rises just for rate limits, and the fifth is thrown on. The delay must also fit
        // into the time left: 30 seconds needs more than 30000 ms, otherwise the caller gets the
        // error at once instead of after a pointless sleep.
        if (limited && ++waits <= 4 && retry.asInt64() * 1000 < cloud_api::remaining(deadline)) {
          std::this_thread::sleep_for(std::chrono::seconds(retry.asInt64()));
          continue;
        }
        throw;
      }
      break;
    }
    if (member(ticket, "method") != "GET" || !future_timestamp(member(ticket, "expiresAt"), 0)) {
      protocol("Signed object download is invalid or expired");
    }
    if (!url_rule(ticket["url"])) protocol("Signed object URL is invalid");
    url = ticket["url"].asString();
    headers = signed_headers(ticket["headers"]);
  }

  std::string run(const std::string& saved_prefix, const CloudObjectProgress& progress) {
    refresh();
    std::string held;
    held.reserve(size);
    held = saved_prefix;
    bool refused = false;
    while (held.size() < size) {
      // The five seconds keep a ticket from lapsing between this check and the request reaching
      // storage. A ticket issued for less than that is replaced on each pass.
      if (!future_timestamp(ticket["expiresAt"], 5)) refresh();
      const uint64_t start = held.size();
      // HTTP byte ranges include both ends, hence the -1 here and the +1 below. With size 2621440
      // and start 2097152, end is 2621439 and range is 524288.
      const uint64_t end = std::min(size, start + kRange) - 1;
      const uint64_t range = end - start + 1;
      CloudHttpRequest request;
      request.method = "GET";
      request.url = url;
      request.headers = headers;
      request.headers["Range"] = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
      request.response_limit = range;
      storage_limits(request, range, cloud_api::remaining(deadline));
      CloudHttpResponse response;
      try {
        response = cloud_https(request);
      } catch (const Error& e) {
        // checkpoint_bytes is the start of the failed range: the bytes before it are still good to
        // pass back as saved_prefix, and nothing of this range has been kept.
        throw extended(e, {{"object_digest", digest},
                           {"object_size", static_cast<Json::UInt64>(size)},
                           {"range_start", static_cast<Json::UInt64>(start)},
                           {"range_size", static_cast<Json::UInt64>(range)},
                           {"checkpoint_bytes", static_cast<Json::UInt64>(start)}});
      }
      // held is unchanged, so continue asks for the same range with the new ticket. A second 403
      // in a row falls through to the status test below; a completed range clears the flag and
      // gives the next range its own retry.
      if (response.status == 403 && !refused) {
        refresh();
        refused = true;
        continue;
      }
      // A 200 fails too: it answers with the object from byte 0, which must not be appended at
      // start.
      if (response.status != 206) {
        throw Error("OBJECT_DOWNLOAD_FAILED", "Object storage rejected the signed byte-range download",
                    object({{"http_status", Json::Value(static_cast<Json::UInt>(response.status))}}));
      }
      auto content_range = response.headers.find("content-range");
      if (content_range == response.headers.end() ||
          !cloud_content_range_matches(content_range->second, start, end, size)) {
        protocol("Object storage returned a mismatched byte range");
      }
      if (response.body.size() != range) {
        throw Error("DOWNLOAD_INCOMPLETE", "Object download did not return the complete byte range",
                    object({{"failure_kind", "response_incomplete"},
                            {"object_digest", digest},
                            {"actual_read_bytes", static_cast<Json::UInt64>(response.body.size())},
                            {"expected_read_bytes", static_cast<Json::UInt64>(range)},
                            {"range_start", static_cast<Json::UInt64>(start)},
                            {"checkpoint_bytes", static_cast<Json::UInt64>(start)}}));
      }
      held += response.body;
      // The callback sees all bytes held so far, prefix included. Their digest is still untested,
      // as it covers the whole object and is compared after the loop.
      if (progress) progress(held);
      refused = false;
    }
    // The member digest hides the function of that name, hence the qualified call. Wrong bytes in
    // a saved prefix also surface here, after the rest was fetched.
    if (orvik::digest(held) != digest) {
      throw Error("OBJECT_INTEGRITY_FAILED", "Complete downloaded object failed SHA-256 verification",
                  object({{"failure_kind", "checksum_mismatch"},
                          {"object_digest", digest},
                          {"actual_read_bytes", static_cast<Json::UInt64>(held.size())},
                          {"expected_read_bytes", static_cast<Json::UInt64>(size)}}));
    }
    return held;
  }
};

// The public functions fill this by position. Four neighbouring members are strings, so a changed
// order would still compile and mix them up.
struct Identity {
  bool official;
  std::string version_id, digest, owner_id, request_id;
  uint64_t size;
};

Json::Value ticket(const Identity& id, Clock::time_point deadline) {
  const int32_t budget = cloud_api::remaining(deadline);
  const std::string path = std::string(id.official ? "/official/versions/" : "/versions/") + id.version_id +
                           "/objects/" + id.digest + "/download";
  const Json::Value answer = cloud_api_request("POST", path, Json::Value(Json::objectValue), id.request_id, budget);
  const std::string kind = id.official ? "Official " : "";
  cloud_api::exact(answer, {"authorization", "object", "version_id"},
                   id.official ? "Official object download response" : "Object download response");
  const Json::Value& object_ = answer["object"];
  if (id.official) {
    cloud_api::exact(object_, {"digest", "size", "version_id"}, "Official version object");
  } else {
    cloud_api::exact(object_, {"digest", "size", "task_id", "version_id"}, "Version object");
  }
  const Json::Value& auth = answer["authorization"];
  cloud_api::exact(auth, {"commit_id", "content_digest", "download", "namespace", "owner_id", "scope_id", "size"},
                   id.official ? "Official object authorization" : "Object authorization");
  const Json::Value& download = auth["download"];
  cloud_api::exact(download, {"expiresAt", "headers", "method", "url"}, "Signed object request");
  // The answer states version, digest and size twice each, and both copies must equal what was
  // asked for.
  const bool same_object = answer["version_id"] == id.version_id && object_["version_id"] == id.version_id &&
                           object_["digest"] == id.digest && size_equals(object_["size"], id.size) &&
                           auth["content_digest"] == id.digest && size_equals(auth["size"], id.size);
  if (id.official) {
    // The caller names no owner for an official object, so these fields need just be acceptable
    // text, with commit and scope equal.
    const bool ok = same_object && cloud_api::safe_text(auth["namespace"], 128) &&
                    cloud_api::safe_text(auth["owner_id"], 256) && cloud_api::safe_text(auth["scope_id"], 256) &&
                    auth["commit_id"] == auth["scope_id"];
    if (!ok) protocol("Object authorization does not match the official version");
  } else {
    std::string task;
    // The caller does not know the task. It is checked for its form, and scope and commit must
    // then repeat it; the owner must be the one the caller named.
    const bool ok = same_object && account::scalar_text(object_["task_id"], task) && cloud_pattern::task(task) &&
                    auth["namespace"] == "orvik" && auth["owner_id"] == id.owner_id &&
                    auth["scope_id"] == object_["task_id"] && auth["commit_id"] == object_["task_id"] &&
                    download["method"] == "GET" && future_timestamp(download["expiresAt"], 0);
    if (!ok) protocol("Object authorization does not match the version");
  }
  return download;
}

std::string download(const Identity& id, int32_t timeout_ms, const std::string& saved_prefix,
                     const CloudObjectProgress& progress) {
  const bool valid = cloud_pattern::version(id.version_id) && cloud_pattern::digest(id.digest) && id.size >= 1 &&
                     id.size <= kMaxObject &&
                     (id.official || (!id.owner_id.empty() && id.owner_id.size() <= 256)) && timeout_ms >= 1 &&
                     timeout_ms <= 300000 && saved_prefix.size() <= id.size;
  if (!valid) {
    throw Error("INVALID_ARGUMENT", id.official ? "Official object identity is invalid" : "Version object identity is invalid");
  }
  // A complete prefix needs no ticket and no request, just the digest. The size is at least 1
  // here, so an empty prefix goes on to the download.
  if (saved_prefix.size() == id.size) {
    if (orvik::digest(saved_prefix) == id.digest) return saved_prefix;
    throw Error("OBJECT_INTEGRITY_FAILED", "Saved object prefix failed size or SHA-256 verification");
  }
  Download d;
  d.digest = id.digest;
  d.size = id.size;
  // A single deadline covers tickets, rate-limit waits and all ranges together.
  d.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The lambda holds references to id and d. Both outlive run(), which finishes before this
  // function returns; a copy of d would still read the deadline of this one.
  d.ticket_function = [&id, &d] { return ticket(id, d.deadline); };
  return d.run(saved_prefix, progress);
}

}  // namespace

std::string cloud_download_official_object(const std::string& version_id, const std::string& digest, uint64_t size,
                                           const std::string& request_id, int32_t timeout_ms,
                                           const std::string& saved_prefix, const CloudObjectProgress& progress) {
  return download({true, version_id, digest, "", request_id, size}, timeout_ms, saved_prefix, progress);
}

std::string cloud_download_version_object(const std::string& version_id, const std::string& digest, uint64_t size,
                                          const std::string& owner_id, const std::string& request_id,
                                          int32_t timeout_ms, const std::string& saved_prefix,
                                          const CloudObjectProgress& progress) {
  return download({false, version_id, digest, owner_id, request_id, size}, timeout_ms, saved_prefix, progress);
}

void cloud_upload_signed_object(const Json::Value& signed_request, const std::string& digest, uint64_t size,
                                const std::string& bytes, int32_t timeout_ms) {
  cloud_api::exact(signed_request, {"expiresAt", "headers", "method", "url"}, "Signed object request");
  // The length is compared before the digest, so bytes of the wrong size are not hashed. A timeout
  // outside 1 to 300000 ms ends in the same protocol error.
  const bool matches = cloud_pattern::digest(digest) && size >= 1 && size <= kMaxObject && bytes.size() == size &&
                       orvik::digest(bytes) == digest && signed_request["method"] == "PUT" &&
                       future_timestamp(signed_request["expiresAt"], 0) && timeout_ms >= 1 && timeout_ms <= 300000;
  if (!matches) protocol("Signed upload does not match the captured object");
  if (!url_rule(signed_request["url"])) protocol("Signed object URL is invalid");
  CloudHttpRequest request;
  request.method = "PUT";
  request.url = signed_request["url"].asString();
  request.headers = signed_headers(signed_request["headers"]);
  request.body = bytes;
  request.response_limit = 65536;
  storage_limits(request, size, timeout_ms);
  CloudHttpResponse response;
  try {
    // Sent once: the signed request comes from the caller, so there is no ticket function to renew
    // it after a 403.
    response = cloud_https(request);
  } catch (const Error& e) {
    throw extended(e, {{"object_digest", digest}, {"object_size", static_cast<Json::UInt64>(size)}});
  }
  if (response.status < 200 || response.status > 299) {
    throw Error("OBJECT_UPLOAD_FAILED", "Object storage rejected the signed upload",
                object({{"http_status", Json::Value(static_cast<Json::UInt>(response.status))}}));
  }
}

}  // namespace orvik
