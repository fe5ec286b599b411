/*
 * Reads the current account and a node's directory entry through one injected cloud call, under a
 * single deadline fixed at construction. Each request draws its timeout from the time left, so a
 * slow first request shortens the ones after it. Replies are checked field by field before
 * anything is built from them, and a failed check throws instead of returning a partial object.
 */
#include "frontend/node/gateway.h"

#include <algorithm>

#include "frontend/node/control_files.h"
#include "frontend/node/peering.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

// The type test comes first because asInt64 throws on a value such as a string.
bool positive_int64(const Json::Value& value) { return value.isInt64() && value.asInt64() >= 1; }

}  // namespace

NodeVmGateway::NodeVmGateway(CloudCall call, int timeout_ms) : call_(std::move(call)) {
  if (!call_ || timeout_ms < 1 || timeout_ms > 300000) {
    throw Error("INVALID_ARGUMENT", "A bounded normal VM gateway is required");
  }
  // Widening before the multiplication matters: 300000 ms is 300000000000 ns, which overflows a
  // 32-bit int.
  deadline_ = node_monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * 1000000;
}

int NodeVmGateway::left(int cap) const {
  // Division drops the fraction, so 999999 ns left counts as 0 ms and throws. With 7200 ms left
  // and a cap of 5000, the result is 5000.
  const std::int64_t ms = (deadline_ - node_monotonic_ns()) / 1000000;
  if (ms < 1) throw Error("NODE_CHANNEL_TIMEOUT", "Original VM query reached its deadline");
  return static_cast<int>(std::min<std::int64_t>(ms, cap));
}

CloudCall NodeVmGateway::bounded() const {
  // The lambda captures this, so it must not outlive the gateway. It calls left on each request,
  // so a later set_deadline applies to it too.
  return [this](const std::string& method, const std::string& path, const Json::Value& body, const std::string& id,
                int timeout) { return call_(method, path, body, id, std::min(timeout, left(5000))); };
}

Json::Value NodeVmGateway::scope(bool family) const {
  const Json::Value a = call_("GET", "/nodes/authority", Json::Value(), "vm-authority-" + uuid(), left(5000));
  if (!a.isObject() || !text(a["app_id"], "[A-Za-z0-9_-]{1,200}") || !text(a["owner_id"], "[A-Za-z0-9_-]{1,200}") ||
      !text(a["session_family_id"], "[A-Za-z0-9_-]{1,200}") ||
      node_protocol_time_ms(a["observed_at"]) >= node_protocol_time_ms(a["authority_expires_at"])) {
    throw Error("NODE_AUTHORITY_CHANGED", "Current normal account authority is unavailable");
  }
  Json::Value out = object({{"app_id", a["app_id"]}, {"owner_id", a["owner_id"]}});
  if (family) out["session_family_id"] = a["session_family_id"];
  return out;
}

Json::Value NodeVmGateway::grant(const Json::Value& target, const std::string& action) const {
  const Json::Value e =
      call_("GET", "/nodes/" + text_of(target["node_id"]), Json::Value(), "vm-node-" + uuid(), left(5000));
  if (!e.isObject() || e["node_id"] != target["node_id"] || e["state"] != "enrolled" ||
      e["protocol"] != "orvik-node/1" || !positive_int64(e["revision"]) ||
      !text(e["tls_fingerprint"], "[0-9a-f]{64}")) {
    throw Error("NODE_SESSION_FENCED", "Original VM node is no longer enrolled");
  }
  const Json::Value& presence = e["presence"];
  if (!presence.isObject() || presence["online"] != true) {
    throw Error("NODE_OFFLINE", "Original VM node has no current session");
  }
  const Json::Value& lease = presence["lease"];
  // The lease must match the entry just read: an entry at revision 4 with a lease from revision 3
  // is refused.
  if (!lease.isObject() || lease["node_id"] != target["node_id"] || lease["node_revision"] != e["revision"] ||
      lease["tls_fingerprint"] != e["tls_fingerprint"] || !text(lease["session_id"], "ns_[0-9a-f]{32}") ||
      !positive_int64(lease["epoch"])) {
    throw Error("NODE_PROTOCOL_ERROR", "Node presence differs from its current directory entry");
  }
  return object({{"node_id", e["node_id"]},
                 {"node_revision", e["revision"]},
                 {"session_id", lease["session_id"]},
                 {"epoch", lease["epoch"]},
                 {"root_id", target["root_id"]},
                 {"action", action},
                 {"tls_fingerprint", e["tls_fingerprint"]}});
}

}  // namespace orvik
