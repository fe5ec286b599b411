// The control agent: opens, renews and closes this node's signed session,
// journaling every request before it is sent.
#include "frontend/node/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <thread>

#include "frontend/node/control_files.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/switches.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int64_t kInt64Max = 9223372036854775807LL;

[[noreturn]] void invalid() { throw Error("NODE_PROTOCOL_ERROR", "Node control response or journal is invalid"); }

bool exact(const Json::Value& value, std::initializer_list<const char*> names) { return node_exact_members(value, names); }

bool pattern(const Json::Value& value, const char* re) { return node_text_matches(value, re); }

bool integer_at_least(const Json::Value& value, std::int64_t low) {
  return (value.isInt64() || (value.isUInt64() && value.asUInt64() <= static_cast<std::uint64_t>(kInt64Max))) &&
         value.isIntegral() && value.asInt64() >= low;
}

const char* const kId = "[A-Za-z0-9_-]{1,200}";
const char* const kRequestId = "[A-Za-z0-9_-]{1,100}";

}  // namespace

std::chrono::steady_clock::time_point node_rate_limited_until(const Error& e) {
  const Json::Value& seconds = member(e.details, "retry_after_seconds");
  if (e.code != "RATE_LIMITED" || !seconds.isIntegral() || seconds.asInt64() <= 0) return {};
  return Clock::now() + std::chrono::seconds(std::min<Json::Int64>(seconds.asInt64(), 3600));
}

bool node_control_transient(const std::string& code) {
  static const std::set<std::string> codes = {
      "NETWORK_ERROR",       "NETWORK_TIMEOUT",    "OUTCOME_UNKNOWN",       "CLOUD_SERVICE_ERROR",
      "NODE_SERVICE_UNAVAILABLE", "NODE_DIRECTORY_UNAVAILABLE", "AUTH_SERVICE_ERROR", "AUTHORITY_UNAVAILABLE",
      "NODE_CONTROL_REFRESH_REQUIRED", "RATE_LIMITED"};
  return codes.count(code) != 0;
}

// ---------------------------------------------------------------- the agent

struct NodeControlAgent::Impl {
  CloudCall gateway;
  NodeSessionSigner signer;
  Json::Value identity;
  Json::Value journal;
  Json::Value status;
  std::filesystem::path journal_path;
  std::unique_ptr<FileLock> lock;
  Clock::time_point live_until{};
  Clock::time_point confirm_by{};
  Clock::time_point step_deadline{};
  Clock::time_point limited_until{};
  std::uint32_t failures = 0;
  const bool skip_same_writes = [] {
    return switch_on("ORVIK_NODE_JOURNAL_SAME");
  }();

  std::string node_id() const { return identity["node_id"].asString(); }
  std::string session_path() const { return "/nodes/" + node_id() + "/session"; }

  void write() { atomic_write(journal_path, encode(journal), true, true, false); }

  Json::Value request(const std::string& method, const std::string& path, const Json::Value& body,
                      const std::string& request_id) {
    const auto left = std::chrono::duration_cast<milliseconds>(step_deadline - Clock::now()).count();
    if (left < 1) throw Error("OUTCOME_UNKNOWN", "Node control deadline reached; pending request remains preserved");
    return gateway(method, path, body, request_id, static_cast<int>(std::min<long long>(left, 5000)));
  }
  Json::Value query(const std::string& path) { return request("GET", path, Json::Value(), "node-query-" + uuid()); }

  void check_lease(const Json::Value& lease) const {
    const bool acknowledged = lease.isObject() && lease.isMember("acknowledged_at");
    if (!lease.isObject() || lease.size() != (acknowledged ? 11u : 10u)) invalid();
    for (const char* name : {"node_id", "node_revision", "tls_fingerprint", "session_id", "epoch", "sequence", "state",
                             "issued_at", "last_seen_at", "expires_at"}) {
      if (!lease.isMember(name)) invalid();
    }
    if (lease["node_id"] != identity["node_id"] || lease["tls_fingerprint"] != identity["tls_fingerprint"] ||
        !integer_at_least(lease["node_revision"], 1) || !pattern(lease["session_id"], "ns_[0-9a-f]{32}") ||
        !integer_at_least(lease["epoch"], 1) || !integer_at_least(lease["sequence"], 0) ||
        !pattern(lease["state"], "active|closed|revoked")) {
      invalid();
    }
    const long long issued = node_protocol_time_ms(lease["issued_at"]);
    const long long seen = node_protocol_time_ms(lease["last_seen_at"]);
    const long long expires = node_protocol_time_ms(lease["expires_at"]);
    if (acknowledged) node_protocol_time_ms(lease["acknowledged_at"]);
    if (!(issued <= seen && seen <= expires && expires - seen <= 45001)) invalid();
  }

  void check_scope(const Json::Value& scope) const {
    if (!exact(scope, {"app_id", "owner_id", "session_family_id"})) invalid();
    for (const char* name : {"app_id", "owner_id", "session_family_id"}) {
      if (!pattern(scope[name], kId)) invalid();
    }
  }

  void load() {
    journal = object({{"schema_version", 1},
                      {"node_id", identity["node_id"]},
                      {"scope", Json::Value()},
                      {"pending", Json::Value()},
                      {"lease", Json::Value()},
                      {"closing", false},
                      {"closed", false}});
    Json::Value read;
    if (!read_control_file(journal_path, 65536, read, invalid)) return;
    if (!exact(read, {"schema_version", "node_id", "scope", "pending", "lease", "closing", "closed"}) ||
        !read["schema_version"].isIntegral() || read["schema_version"].asInt64() != 1 ||
        read["node_id"] != identity["node_id"] || !read["closing"].isBool() || !read["closed"].isBool()) {
      invalid();
    }
    if (!read["lease"].isNull()) check_lease(read["lease"]);
    if (!read["scope"].isNull()) check_scope(read["scope"]);
    const Json::Value& pending = read["pending"];
    if (!pending.isNull()) {
      if (!exact(pending, {"operation", "request_id", "proof"}) || !pattern(pending["operation"], "open|renew|close") ||
          !pattern(pending["request_id"], kRequestId) || read["scope"].isNull() ||
          !exact(pending["proof"], {"claim", "signature"}) ||
          !exact(pending["proof"]["claim"], {"node_id", "node_revision", "tls_fingerprint", "session_family_id",
                                             "session_id", "sequence", "proof_expires_at"}) ||
          pending["proof"]["claim"]["session_family_id"] != read["scope"]["session_family_id"]) {
        invalid();
      }
      Json::Value again;
      try {
        again = signer.sign(pending["operation"].asString(), pending["proof"]["claim"],
                            read["scope"]["app_id"].asString(), read["scope"]["owner_id"].asString(),
                            pending["request_id"].asString());
      } catch (const Error& e) {
        if (e.code != "INVALID_ARGUMENT") throw;
        invalid();
      }
      if (again != pending["proof"]) invalid();
    }
    journal = read;
    if (journal["closed"].asBool() && journal["lease"].isObject() && journal["lease"]["state"] == "closed") {
      journal["closed"] = false;
      journal["closing"] = false;
      write();
    }
  }

  Json::Value snapshot() const {
    Json::Value out = status;
    out["pending_request_id"] = journal["pending"].isObject() ? journal["pending"]["request_id"] : Json::Value();
    out["closing"] = journal["closing"];
    out["session"] = journal["lease"];
    long long retry = failures == 0 ? 1000 : std::min<long long>(1000LL << (failures - 1), 15000);
    // A gateway that asked us to slow down is not asked again before its time.
    const long long limited = std::chrono::duration_cast<milliseconds>(limited_until - Clock::now()).count();
    out["retry_after_ms"] = static_cast<Json::Int64>(std::max(retry, limited));
    return out;
  }

  // Signs one request and journals it; nothing is sent.
  void queue(const std::string& operation, const Json::Value& authority, long long observed) {
    std::int64_t sequence = 0;
    std::string session_id;
    if (operation != "open") {
      const Json::Value& lease = journal["lease"];
      if (!lease.isObject() || !integer_at_least(lease["sequence"], 0)) invalid();
      if (lease["sequence"].asInt64() == kInt64Max) {
        throw Error("NODE_SESSION_SEQUENCE_CONFLICT", "Session sequence exhausted");
      }
      sequence = lease["sequence"].asInt64() + 1;
      session_id = lease["session_id"].asString();
    }
    const std::string request_id =
        operation == "renew" ? session_id + "_r_" + std::to_string(sequence) : "node-" + operation + "-" + uuid();
    const long long expiry = node_protocol_time_ms(authority["authority_expires_at"]);
    const std::int64_t proof_expires = std::min<long long>(observed / 1000 + 30, expiry / 1000);
    if (!(observed / 1000 < proof_expires)) throw Error("NODE_AUTHORITY_CHANGED", "Normal account authority expired");
    const Json::Value& scope = journal["scope"];
    const Json::Value claim = object({{"node_id", identity["node_id"]},
                                      {"node_revision", authority["node_revision"]},
                                      {"tls_fingerprint", identity["tls_fingerprint"]},
                                      {"session_family_id", scope["session_family_id"]},
                                      {"session_id", session_id},
                                      {"sequence", static_cast<Json::Int64>(sequence)},
                                      {"proof_expires_at", static_cast<Json::Int64>(proof_expires)}});
    const Json::Value proof =
        signer.sign(operation, claim, scope["app_id"].asString(), scope["owner_id"].asString(), request_id);
    journal["pending"] = object({{"operation", operation}, {"request_id", request_id}, {"proof", proof}});
    write();
  }

  // Settles the journal's pending request, if any.
  void resolve() {
    const Json::Value pending = journal["pending"];
    if (pending.isNull()) return;
    const std::string operation = pending["operation"].asString();
    const std::string request_id = pending["request_id"].asString();
    const Json::Value& claim = pending["proof"]["claim"];
    Json::Value receipt;
    try {
      receipt = request("POST", session_path() + "/" + operation, pending["proof"], request_id);
    } catch (const Error& e) {
      if (e.code != "NODE_PROOF_EXPIRED") throw;
      expired(operation, request_id, claim);
      journal["pending"] = Json::Value();
      write();
      throw Error("NODE_CONTROL_REFRESH_REQUIRED",
                  "Expired uncommitted control proof resolved; refresh normal authority before the next maintenance "
                  "attempt");
    }
    if (!exact(receipt, {"lease", "replayed", "receipt_is_current_authority", "execution_ready"}) ||
        !receipt["replayed"].isBool() || receipt["receipt_is_current_authority"] != false ||
        receipt["execution_ready"] != false) {
      invalid();
    }
    const Json::Value& lease = receipt["lease"];
    check_lease(lease);
    const Json::Value& held = journal["lease"];
    const bool acknowledged = lease.isMember("acknowledged_at");
    bool good = false;
    if (operation == "open") {
      good = lease["sequence"] == 0 && lease["node_revision"] == claim["node_revision"] && lease["state"] == "active" &&
             !acknowledged;
    } else {
      const bool same = held.isObject() && lease["session_id"] == claim["session_id"] &&
                        lease["sequence"] == claim["sequence"] && lease["epoch"] == held["epoch"] &&
                        lease["node_revision"] == held["node_revision"];
      good = operation == "renew" ? same && lease["node_revision"] == claim["node_revision"] &&
                                        lease["state"] == "active" && !acknowledged
                                  : same && lease["state"] != "active" && acknowledged;
    }
    if (!good) invalid();
    journal["lease"] = lease;
    journal["pending"] = Json::Value();
    if (operation == "close") journal["closed"] = true;
    write();
    if (operation != "close") confirm_by = Clock::now() + milliseconds(15000);
  }

  // An expired proof: returns when it is shown never to have taken effect.
  void expired(const std::string& operation, const std::string& request_id, const Json::Value& claim) {
    if (operation == "renew") {
      const Json::Value session = query(session_path());
      const Json::Value& lease = session.isObject() ? session["lease"] : Json::Value::nullSingleton();
      if (lease.isNull()) invalid();
      check_lease(lease);
      if (lease["session_id"] != claim["session_id"] ||
          lease["sequence"].asInt64() + 1 != claim["sequence"].asInt64()) {
        throw Error("NODE_SESSION_FENCED", "Expired heartbeat cannot be replaced without a matching current sequence");
      }
      return;
    }
    try {
      query(session_path() + "/requests/" + operation + "/" + request_id);
    } catch (const Error& e) {
      if (e.code == "NOT_FOUND") return;
      throw;
    }
    throw Error("NODE_PROTOCOL_ERROR", "Expired proof has a committed receipt; preserve the original request");
  }

  Json::Value inner(bool close, bool confirming) {
    live_until = {};
    status["connection_state"] = "unknown";
    status.removeMember("error_code");
    if (close) {
      journal["closing"] = true;
      write();
    }
    if (journal["closed"].asBool()) {
      status["connection_state"] = "closed";
      return snapshot();
    }
    const Clock::time_point t0 = Clock::now();
    const Json::Value a = query(session_path() + "/authority");
    if (!exact(a, {"app_id", "owner_id", "node_id", "node_revision", "tls_fingerprint", "session_family_id",
                   "authority_expires_at", "observed_at", "enrollment_state"}) ||
        !pattern(a["app_id"], kId) || !pattern(a["owner_id"], kId) || !pattern(a["session_family_id"], kId)) {
      invalid();
    }
    if (a["node_id"] != identity["node_id"] || a["tls_fingerprint"] != identity["tls_fingerprint"] ||
        !pattern(a["enrollment_state"], "enrolled|revoked")) {
      throw Error("NODE_IDENTITY_CHANGED", "Current Cloud node identity differs from this protected identity");
    }
    if (!integer_at_least(a["node_revision"], 1)) invalid();
    long long observed = node_protocol_time_ms(a["observed_at"]);
    if (!(observed < node_protocol_time_ms(a["authority_expires_at"]))) {
      throw Error("NODE_AUTHORITY_CHANGED", "Normal account authority expired");
    }
    const Json::Value scope = object({{"app_id", a["app_id"]},
                                      {"owner_id", a["owner_id"]},
                                      {"session_family_id", a["session_family_id"]}});
    if (journal["scope"].isNull()) {
      journal["scope"] = scope;
      write();
    } else if (journal["scope"] != scope) {
      throw Error("NODE_AUTHORITY_CHANGED",
                  "Current account or login family differs; original node session remains preserved");
    }
    resolve();
    if (journal["closed"].asBool()) {
      status["connection_state"] = "closed";
      return snapshot();
    }
    const bool revoked = a["enrollment_state"] == "revoked";
    if (journal["closing"].asBool() || revoked) {
      if (journal["lease"].isNull()) {
        journal["closed"] = true;
        write();
      } else {
        queue("close", a, observed);
        resolve();
      }
      status["connection_state"] = revoked ? "revoked" : "closed";
      return snapshot();
    }
    const Json::Value n = query(session_path());
    Json::Value node = n;
    if (node.isObject() && !node.isMember("lease")) node["lease"] = Json::Value();
    if (!exact(node, {"node_id", "node_revision", "enrollment_state", "online", "state", "observed_at", "lease",
                      "liveness_source", "execution_ready"}) ||
        node["node_id"] != identity["node_id"] || node["node_revision"] != a["node_revision"] ||
        node["enrollment_state"] != a["enrollment_state"] || !node["online"].isBool() ||
        node["execution_ready"] != false || node["liveness_source"] != "signed-control-lease") {
      invalid();
    }
    observed = node_protocol_time_ms(node["observed_at"]);
    const Json::Value& l = node["lease"];
    if (!l.isNull()) check_lease(l);
    if (node["online"].asBool()) {
      const Json::Value& held = journal["lease"];
      if (!held.isObject() || l.isNull() || l["session_id"] != held["session_id"] || l["epoch"] != held["epoch"]) {
        throw Error("NODE_SESSION_BUSY", "Another current node process owns this session; it was not replaced");
      }
      if (l["node_revision"] != a["node_revision"] || l["state"] != "active" || l["sequence"] != held["sequence"] ||
          !(observed < node_protocol_time_ms(l["expires_at"]))) {
        invalid();
      }
      // The lease as the gateway shows it, written only when it differs
      // from the journal's (ORVIK_NODE_JOURNAL_SAME=0: written every step).
      if (journal["lease"] != l || !skip_same_writes) {
        journal["lease"] = l;
        write();
      }
      if (Clock::now() < confirm_by) {
        const long long elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
        const long long remaining =
            std::min(node_protocol_time_ms(l["expires_at"]), node_protocol_time_ms(a["authority_expires_at"])) -
            (observed + elapsed);
        if (remaining <= 0) throw Error("NODE_SESSION_EXPIRED", "Control lease expired before response confirmation");
        live_until = Clock::now() + milliseconds(remaining);
        status["connection_state"] = "online";
        failures = 0;
        return snapshot();
      }
      queue("renew", a, observed);
    } else {
      if (!l.isNull() && (l["state"] == "revoked" || node["state"] == "revoked")) {
        const bool reopen = journal["lease"].isNull() && integer_at_least(l["node_revision"], 1) &&
                            l["node_revision"].asInt64() < a["node_revision"].asInt64() && l["state"] != "active";
        if (!reopen) throw Error("NODE_SESSION_FENCED", "Node grants changed; explicit enrollment review is required");
      }
      if (confirming) throw Error("NODE_SESSION_EXPIRED", "New control receipt is not a current live session");
      queue("open", a, observed);
    }
    resolve();
    confirm_by = Clock::now() + milliseconds(15000);
    return inner(false, true);
  }
};

NodeControlAgent::NodeControlAgent(CloudCall gateway, NodeSessionSigner signer) : impl_(std::make_unique<Impl>()) {
  if (!gateway) throw Error("INVALID_ARGUMENT", "Node control requires an authenticated gateway");
  Impl& s = *impl_;
  s.gateway = std::move(gateway);
  s.signer = std::move(signer);
  s.identity = s.signer.public_identity();
  if (s.identity["initialized"] != true) {
    throw Error("NODE_IDENTITY_UNAVAILABLE", "Explicitly initialize and register this node first");
  }
  const std::filesystem::path dir = node_control_storage_directory();
  s.lock = std::make_unique<FileLock>(dir / "agent.lock", false);
  s.journal_path = dir / "session.json";
  s.load();
  s.status = object({{"node_id", s.identity["node_id"]},
                     {"connection_state", "unknown"},
                     {"execution_ready", false},
                     {"pending_request_id", Json::Value()},
                     {"retry_after_ms", 0}});
}

NodeControlAgent::~NodeControlAgent() = default;

Json::Value NodeControlAgent::step(bool close) {
  Impl& s = *impl_;
  s.step_deadline = Clock::now() + milliseconds(10000);
  try {
    return s.inner(close, false);
  } catch (const Error& e) {
    s.live_until = {};
    s.status["connection_state"] = node_control_transient(e.code) ? "reconnecting" : "blocked";
    s.status["error_code"] = e.code;
    s.failures = std::min<std::uint32_t>(s.failures + 1, 5);
    s.limited_until = node_rate_limited_until(e);
    throw;
  }
}

Json::Value NodeControlAgent::status() const {
  Json::Value out = impl_->snapshot();
  if (out["connection_state"] == "online" && Clock::now() >= impl_->live_until) out["connection_state"] = "expired";
  return out;
}

Json::Value node_control_foreground(NodeControlAgent& agent, const std::function<bool()>& cancelled,
                                    const std::function<void(const Json::Value&)>& report,
                                    const std::function<long long(const NodeControlAgent&)>& waiting) {
  if (!cancelled || !report) {
    throw Error("INVALID_ARGUMENT", "Node foreground process requires cancellation and status reporting");
  }
  bool stop = false;
  const auto wait = [&](long long ms) {
    const Clock::time_point until = Clock::now() + milliseconds(ms);
    while (Clock::now() < until) {
      if (cancelled()) return;
      const long long slice = waiting && !stop ? std::clamp(waiting(agent), 1LL, 50LL) : 50;
      std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(slice), until - Clock::now()));
    }
  };
  for (;;) {
    if (!stop) stop = cancelled();
    try {
      const Json::Value result = agent.step(stop);
      report(result);
      const Json::Value& state = result["connection_state"];
      if (state == "closed" || state == "revoked") return result;
    } catch (const Error& e) {
      report(agent.status());
      if (!node_control_transient(e.code) || stop) throw;
    }
    wait(agent.status()["retry_after_ms"].asInt64());
  }
}

CloudCall node_cloud_gateway() {
  return [](const std::string& method, const std::string& path, const Json::Value& body,
            const std::string& request_id, int timeout_ms) {
    return cloud_api_request(method, path, body, request_id, timeout_ms);
  };
}

std::unique_ptr<NodeControlAgent> node_cloud_control_agent() {
  return std::make_unique<NodeControlAgent>(node_cloud_gateway());
}

}  // namespace orvik
