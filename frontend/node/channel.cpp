// Channel records, admissions, the binding and the currency checks.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/node/identity.h"
#include "frontend/node/peering.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

constexpr std::int64_t kMs = 1000000;

[[noreturn]] void metadata() { throw Error("NODE_PROTOCOL_ERROR", "Invalid WebRTC node connection metadata"); }

bool text(const Json::Value& value, const char* pattern) {
  // Compiled once per pattern text.
  static thread_local std::map<const char*, std::regex> compiled;
  auto it = compiled.find(pattern);
  if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
  return value.isString() && std::regex_match(value.asString(), it->second);
}

bool positive_integer(const Json::Value& value) {
  if (value.isInt64() && value.type() != Json::realValue) return value.asInt64() >= 1;
  if (value.type() == Json::uintValue) return value.asUInt64() <= static_cast<std::uint64_t>(INT64_MAX) && value.asUInt64() >= 1;
  if (value.type() == Json::realValue) {
    const double d = value.asDouble();
    return d >= 1 && d < 9.2233720368547758e18 && d == static_cast<double>(static_cast<std::int64_t>(d));
  }
  return false;
}

constexpr const char* kActions = "list|show|screen|view|start|shutdown|poweroff|reboot|reset|input|configure|create|export|storage_cleanup";

// Remaining whole ms of two gateway lifetimes less the local time taken.
std::int64_t remaining_ms(const Json::Value& authority, const Json::Value& other, const char* other_expiry,
                          std::int64_t start) {
  const long long a = node_protocol_time_ms(authority["authority_expires_at"]) -
                      node_protocol_time_ms(authority["observed_at"]);
  const long long b = node_protocol_time_ms(other[other_expiry]) - node_protocol_time_ms(other["observed_at"]);
  return std::min(a, b) - (node_monotonic_ns() - start) / kMs;
}

Json::Value account_of(const Json::Value& authority) {
  Json::Value account(Json::objectValue);
  for (const char* name : {"app_id", "owner_id", "session_family_id"}) account[name] = authority[name];
  return account;
}

}  // namespace

std::int64_t node_monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void validate_node_channel_record(const Json::Value& r) {
  if (!r.isObject()) metadata();
  if (r["transport"] != "webrtc" || !text(r["channel_id"], "rtc_[0-9a-f]{32}") ||
      !text(r["request_id"], "[A-Za-z0-9_-]{1,100}") || !text(r["node_tls_fingerprint"], "[0-9a-f]{64}") ||
      r["state"] != "ready") {
    metadata();
  }
  const Json::Value& c = r["claim"];
  if (!c.isObject() || c.size() != 6 || !text(c["node_id"], "node-[0-9a-f]{32}") ||
      !text(c["root_id"], "root-[0-9a-f]{32}") || !text(c["session_id"], "ns_[0-9a-f]{32}") ||
      !positive_integer(c["node_revision"]) || !positive_integer(c["epoch"]) || !text(c["action"], kActions)) {
    metadata();
  }
  const long long created = node_protocol_time_ms(r["created_at"]);
  const long long observed = node_protocol_time_ms(r["observed_at"]);
  const long long expires = node_protocol_time_ms(r["expires_at"]);
  if (!(created < expires && expires - created <= 120001 && created <= observed && observed < expires)) {
    throw Error("NODE_CHANNEL_EXPIRED", "WebRTC signaling session expired");
  }
}

Json::Value node_rtc_channel_record(const Json::Value& offer, const std::string& fingerprint) {
  if (!offer.isObject() || !offer["request"].isObject()) metadata();
  Json::Value claim = offer["request"];
  claim.removeMember("request_id");
  claim["node_id"] = offer["node_id"];
  Json::Value record(Json::objectValue);
  record["transport"] = "webrtc";
  record["channel_id"] = offer["rtc_id"];
  record["request_id"] = offer["request"]["request_id"];
  record["claim"] = claim;
  record["node_tls_fingerprint"] = fingerprint;
  record["state"] = "ready";
  for (const char* name : {"created_at", "expires_at", "observed_at"}) record[name] = offer[name];
  validate_node_channel_record(record);
  return record;
}

void validate_node_channel_admission(const NodeChannelAdmission& a) {
  if (!a.account.isObject() || a.account.size() != 3) metadata();
  for (const char* name : {"app_id", "owner_id", "session_family_id"}) {
    if (!text(a.account[name], "[A-Za-z0-9_-]{1,200}")) metadata();
  }
  validate_node_channel_record(a.channel);
  if (!a.connection.isObject() || !text(a.connection["side"], "client|node")) metadata();
  const std::int64_t now = node_monotonic_ns();
  if (now >= a.deadline) throw Error("NODE_CHANNEL_EXPIRED", "WebRTC connection budget expired");
  if (a.deadline > now + 120000 * kMs) metadata();
}

Json::Value node_channel_binding(const NodeChannelAdmission& a) {
  validate_node_channel_admission(a);
  Json::Value b(Json::objectValue);
  b["protocol_version"] = 2;
  b["transport"] = "webrtc";
  b["app_id"] = a.account["app_id"];
  b["owner_id"] = a.account["owner_id"];
  b["channel_id"] = a.channel["channel_id"];
  b["request_id"] = a.channel["request_id"];
  b["claim_sha256"] = digest(cloud_canonical_json(a.channel["claim"]));
  b["expires_at_ms"] = static_cast<Json::Int64>(node_protocol_time_ms(a.channel["expires_at"]));
  return b;
}

namespace {

bool permits(const std::string& role, const std::string& action) {
  static const std::set<std::string> viewing = {"list", "show", "screen", "view"};
  static const std::set<std::string> operating = {"start", "shutdown", "poweroff", "reboot", "reset", "input"};
  if (viewing.count(action)) return true;
  if (operating.count(action)) return role == "operator" || role == "manager";
  return role == "manager";
}

[[noreturn]] void invalid_answer() {
  throw Error("NODE_PROTOCOL_ERROR", "Invalid current node authorization response");
}

constexpr std::uintmax_t kRefusalLogBytes = 1048576;

// One line of node-control/refusals.log (the log kept to at most two files
// of about 1 MiB: the older one is refusals.log.1).
void log_refusal(const Json::Value& line) {
  try {
    const fs::path dir = node_control_storage_directory();
    const fs::path file = dir / "refusals.log";
    std::error_code ec;
    if (fs::file_size(file, ec) > kRefusalLogBytes && !ec) fs::rename(file, dir / "refusals.log.1", ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = encode(line) + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
  } catch (const std::exception&) {
    // The refusal stands whether or not its line was kept.
  }
}

// The serving node's own side of the grant: the channel's action must be
// permitted by what this node's registration granted the root, whatever
// the directory grants it now. A directory that grants more is refused and
// the refusal logged.
void check_registered_grant(const NodeChannelAdmission& a, const std::string& directory_role) {
  const Json::Value& claim = a.channel["claim"];
  std::string registered;
  for (const Json::Value& root : node_registered_roots()) {
    if (root["root_id"] == claim["root_id"]) registered = root["role"].asString();
  }
  if (!registered.empty() && permits(registered, claim["action"].asString())) return;
  log_refusal(object({{"event", "grant-beyond-registration"},
                      {"at", timestamp()},
                      {"channel_id", a.channel["channel_id"]},
                      {"root_id", claim["root_id"]},
                      {"action", claim["action"]},
                      {"directory_role", directory_role},
                      {"registered_role", registered.empty() ? Json::Value() : Json::Value(registered)}}));
  throw Error("NODE_PERMISSION_DENIED", "This node's registration does not grant this channel operation");
}

// The currency check; with `requests` also the node's own registration
// record, which every request served on the node's side must fit.
std::int64_t current(const NodeChannelAdmission& a, const CloudCall& gateway, int timeout_ms, bool requests,
                     std::string* directory_role) {
  if (timeout_ms < 1 || timeout_ms > 5000 || !gateway) {
    throw Error("INVALID_ARGUMENT", "Current channel check requires a bounded normal gateway");
  }
  const std::int64_t start = node_monotonic_ns();
  const std::int64_t deadline = std::min(start + timeout_ms * kMs, a.deadline);
  const auto query = [&](const std::string& path) {
    const std::int64_t left = deadline - node_monotonic_ns();
    if (left < kMs) throw Error("NODE_CHANNEL_TIMEOUT", "Current authorization query reached its deadline");
    return gateway("GET", path, Json::Value(), "node-current-" + uuid(), static_cast<int>(left / kMs));
  };
  const Json::Value& claim = a.channel["claim"];
  const Json::Value authority = query("/nodes/authority");
  if (!authority.isObject()) invalid_answer();
  for (const char* name : {"app_id", "owner_id", "session_family_id"}) {
    if (authority[name] != a.account[name]) {
      throw Error("NODE_AUTHORITY_CHANGED", "Current normal account or login family changed");
    }
  }
  if (!(node_protocol_time_ms(authority["observed_at"]) < node_protocol_time_ms(authority["authority_expires_at"]))) {
    throw Error("NODE_AUTHORITY_CHANGED", "Current normal authority expired");
  }
  const std::string node_path = "/nodes/" + claim["node_id"].asString();
  const Json::Value node = query(node_path);
  if (!node.isObject() || node["node_id"] != claim["node_id"] || node["revision"] != claim["node_revision"] ||
      node["state"] != "enrolled" || node["tls_fingerprint"] != a.channel["node_tls_fingerprint"] ||
      node["protocol"] != "orvik-node/1") {
    throw Error("NODE_SESSION_FENCED", "Current enrolled node or protocol differs from the original channel");
  }
  const Json::Value& roots = node["roots"];
  if (!roots.isArray() || roots.size() > 64) invalid_answer();
  bool permitted = false;
  std::string role;
  for (const Json::Value& root : roots) {
    if (!root.isObject() || !text(root["root_id"], "root-[0-9a-f]{32}") || !text(root["role"], "view|operator|manager")) {
      invalid_answer();
    }
    if (root["root_id"] == claim["root_id"]) {
      role = root["role"].asString();
      permitted = permits(role, claim["action"].asString());
    }
  }
  if (!permitted) {
    throw Error("NODE_PERMISSION_DENIED", "Current directory grant no longer permits this channel operation");
  }
  if (requests && a.connection["side"] == "node") check_registered_grant(a, role);
  if (directory_role) *directory_role = role;
  const Json::Value session = query(node_path + "/session");
  if (!session.isObject()) invalid_answer();
  const Json::Value& lease = session["lease"];
  const bool same = session["node_id"] == claim["node_id"] && session["node_revision"] == claim["node_revision"] &&
                    session["enrollment_state"] == "enrolled" && session["online"] == true &&
                    session["liveness_source"] == "signed-control-lease" && session["execution_ready"] == false &&
                    lease.isObject() && lease["node_id"] == claim["node_id"] &&
                    lease["node_revision"] == claim["node_revision"] && lease["session_id"] == claim["session_id"] &&
                    lease["epoch"] == claim["epoch"] && lease["tls_fingerprint"] == a.channel["node_tls_fingerprint"] &&
                    lease["state"] == "active";
  if (!same) throw Error("NODE_SESSION_FENCED", "Current online session differs from the original channel");
  const long long authority_left =
      node_protocol_time_ms(authority["authority_expires_at"]) - node_protocol_time_ms(authority["observed_at"]);
  const long long lease_left = node_protocol_time_ms(lease["expires_at"]) - node_protocol_time_ms(session["observed_at"]);
  const std::int64_t now = node_monotonic_ns();
  const std::int64_t left = std::min(authority_left, lease_left) - (now - start) / kMs;
  if (left <= 0) throw Error("NODE_SESSION_EXPIRED", "Authority expired during the current node check");
  return std::min(now + left * kMs, a.deadline);
}

}  // namespace

namespace {

// Kept answers of the currency check. An answer depends on the account,
// the node's entry and grant and its session, not on the channel asking:
// every channel of one side with the same account and claim (but for its
// request id) reads the same answer, until the earliest time one of its
// inputs can change on its own (lease or authority end) or the keep
// interval ends, so that a change the gateway makes without ending the
// lease is read again by then. A refused check ends every kept answer of
// its node at once. Answers are kept only for the channels that have a
// guard: a plain check neither starts nor reads one without it.
struct Kept {
  std::int64_t due = 0;    // re-checked from here on
  std::int64_t until = 0;  // current until (before any admission's deadline)
  std::string role;        // the directory's role for the claimed root
  Json::Value node_id;
};

struct KeptAnswers {
  std::mutex mutex;
  std::map<std::string, Kept> answers;
};

// Counts the refusals that ended kept answers: a guard that saw another
// count re-checks at its next call.
std::atomic<std::uint64_t> refusals{0};

KeptAnswers& kept_answers() {
  static KeptAnswers* kept = new KeptAnswers;
  return *kept;
}

std::string kept_key(const NodeChannelAdmission& a) {
  Json::Value claim = a.channel["claim"];
  claim.removeMember("request_id");
  return encode(object({{"account", a.account},
                        {"claim", claim},
                        {"fingerprint", a.channel["node_tls_fingerprint"]},
                        {"side", a.connection["side"]}}));
}

void forget_node(const Json::Value& node_id) {
  KeptAnswers& k = kept_answers();
  std::lock_guard<std::mutex> hold(k.mutex);
  for (auto it = k.answers.begin(); it != k.answers.end();) {
    it = it->second.node_id == node_id ? k.answers.erase(it) : std::next(it);
  }
  refusals.fetch_add(1);
}

// How a check uses the kept answers: a plain check reads or renews an
// existing one; a guard's check also makes one; a fresh check asks the
// gateway whatever is kept, and renews an existing one.
enum class Keeping { plain, guard, fresh };

// The check through the kept answers; `asked` tells whether the gateway
// was asked.
std::int64_t kept_current(const NodeChannelAdmission& a, const CloudCall& gateway, int timeout_ms, bool requests,
                          Keeping keeping, bool* asked) {
  if (timeout_ms < 1 || timeout_ms > 5000 || !gateway) {
    throw Error("INVALID_ARGUMENT", "Current channel check requires a bounded normal gateway");
  }
  const std::string key = kept_key(a);
  KeptAnswers& k = kept_answers();
  std::optional<Kept> held;
  {
    std::lock_guard<std::mutex> hold(k.mutex);
    const auto found = k.answers.find(key);
    if (found != k.answers.end()) held = found->second;
  }
  const bool use = held && keeping != Keeping::fresh && node_monotonic_ns() < held->due;
  if (asked) *asked = !use;
  if (use) {
    if (requests && a.connection["side"] == "node") check_registered_grant(a, held->role);
    return std::min(held->until, a.deadline);
  }
  Kept answer;
  answer.node_id = a.channel["claim"]["node_id"];
  try {
    answer.until = current(a, gateway, timeout_ms, requests, &answer.role);
  } catch (const Error& e) {
    if (e.code.rfind("NODE_", 0) == 0 && e.code != "NODE_CHANNEL_TIMEOUT") forget_node(answer.node_id);
    throw;
  }
  if (!held && keeping != Keeping::guard) return std::min(answer.until, a.deadline);
  answer.due = std::min(node_monotonic_ns() + kNodeChannelKeepMs * kMs, answer.until);
  std::lock_guard<std::mutex> hold(k.mutex);
  k.answers[key] = answer;
  return std::min(answer.until, a.deadline);
}

// The kept answer's due time for the admission's key (0 without one).
std::int64_t kept_due(const NodeChannelAdmission& a) {
  KeptAnswers& k = kept_answers();
  std::lock_guard<std::mutex> hold(k.mutex);
  const auto found = k.answers.find(kept_key(a));
  return found == k.answers.end() ? 0 : found->second.due;
}

}  // namespace

std::int64_t node_channel_current(const NodeChannelAdmission& a, const CloudCall& gateway, int timeout_ms) {
  return kept_current(a, gateway, timeout_ms, true, Keeping::fresh, nullptr);
}

std::int64_t node_channel_kept(const NodeChannelAdmission& a, const CloudCall& gateway, int timeout_ms, bool* asked) {
  return kept_current(a, gateway, timeout_ms, true, Keeping::plain, asked);
}

namespace {

// What all copies of one guard share: the next-check time point (the kept
// answer's due time as the guard last saw it) and the count of refusals
// then.
struct GuardState {
  std::int64_t next_check = 0;
  std::uint64_t refusals = 0;
};

// The guard's callable: its own admission, gateway and binding, and the
// shared state.
struct Guard {
  NodeChannelAdmission admission;
  CloudCall gateway;
  Json::Value binding;
  std::shared_ptr<GuardState> state;

  void operator()(const Json::Value& b, int timeout_ms) const {
    if (b != binding) invalid_answer();
    const std::int64_t now = node_monotonic_ns();
    if (now >= admission.deadline) throw Error("NODE_CHANNEL_EXPIRED", "Original channel expired");
    if (now < state->next_check && state->refusals == refusals.load()) return;
    // The channel itself stands on the directory's grant: the requests on
    // it are checked against the node's registration too, each answered
    // with its refusal.
    const std::uint64_t seen = refusals.load();
    kept_current(admission, gateway, timeout_ms, false, Keeping::guard, nullptr);
    renewed(kept_due(admission), seen);
  }
  void renewed(std::int64_t due, std::uint64_t seen) const {
    state->next_check = due;
    state->refusals = seen;
  }
};

}  // namespace

NodeCurrencyCheck node_channel_guard(const NodeChannelAdmission& admission, const CloudCall& gateway) {
  return Guard{admission, gateway, node_channel_binding(admission), std::make_shared<GuardState>()};
}

std::int64_t node_channel_guard_next_check(const NodeCurrencyCheck& guard) {
  const Guard* g = guard.target<Guard>();
  return g ? g->state->next_check : -1;
}

void node_channel_guard_renewed(const NodeCurrencyCheck& guard, std::int64_t current_until) {
  const Guard* g = guard.target<Guard>();
  if (!g) return;
  const std::int64_t due = kept_due(g->admission);
  g->renewed(std::min(due > 0 ? due : node_monotonic_ns() + kNodeChannelKeepMs * kMs, current_until),
             refusals.load());
}

// ---------------------------------------------------------------- client channel

NodeClientChannel::NodeClientChannel(CloudCall gateway, std::string request_id, Json::Value grant)
    : gateway_(std::move(gateway)), request_id_(std::move(request_id)), grant_(std::move(grant)) {
  if (!gateway_ || !text(Json::Value(request_id_), "[A-Za-z0-9_-]{1,100}") || !grant_.isObject() ||
      !grant_["node_id"].isString() || !grant_["tls_fingerprint"].isString()) {
    throw Error("INVALID_ARGUMENT", "Use a current node target for WebRTC");
  }
}

namespace {

std::unique_ptr<NodeClientChannel> factory(CloudCall gateway, const Json::Value& grant, const char* actions,
                                           const char* prefix, const char* refusal) {
  if (!grant.isObject() || !text(grant["action"], actions)) throw Error("INVALID_ARGUMENT", refusal);
  return std::make_unique<NodeClientChannel>(std::move(gateway), prefix + uuid(), grant);
}

}  // namespace

std::unique_ptr<NodeClientChannel> NodeClientChannel::read_only(CloudCall gateway, const Json::Value& grant) {
  return factory(std::move(gateway), grant, "list|show|screen", "rtc-read-", "Read-only peer requires a query action");
}
std::unique_ptr<NodeClientChannel> NodeClientChannel::interactive(CloudCall gateway, const Json::Value& grant) {
  return factory(std::move(gateway), grant, "input", "rtc-input-", "Interactive peer requires input authority");
}
std::unique_ptr<NodeClientChannel> NodeClientChannel::image_transfer(CloudCall gateway, const Json::Value& grant) {
  return factory(std::move(gateway), grant, "create", "rtc-image-", "Image peer requires create authority");
}

Json::Value NodeClientChannel::prepare() {
  Json::Value result(Json::objectValue);
  if (!channel_.isNull()) {
    result["channel"] = channel_;
    result["authorization_current"] = node_monotonic_ns() < deadline_;
    result["execution_ready"] = false;
    return result;
  }
  const std::int64_t start = node_monotonic_ns();
  Json::Value authority = gateway_("GET", "/nodes/authority", Json::Value(), "rtc-authority-" + uuid(), 5000);
  // An answer that is no object has none of the members: its times fail below.
  if (!authority.isObject()) authority = Json::Value();
  account_ = account_of(authority);
  Json::Value request = grant_;
  request.removeMember("node_id");
  request.removeMember("tls_fingerprint");
  request["request_id"] = request_id_;
  const Json::Value answer =
      gateway_("POST", "/nodes/" + grant_["node_id"].asString() + "/rtc", request, request_id_, 5000);
  if (!answer.isObject() || answer["node_id"] != grant_["node_id"] ||
      cloud_canonical_json(request) != cloud_canonical_json(answer["request"])) {
    throw Error("NODE_PROTOCOL_ERROR", "WebRTC signaling returned another target");
  }
  channel_ = node_rtc_channel_record(answer, grant_["tls_fingerprint"].asString());
  const std::int64_t left = remaining_ms(authority, answer, "expires_at", start);
  if (left < 1) throw Error("NODE_CHANNEL_EXPIRED", "WebRTC signaling session expired");
  deadline_ = node_monotonic_ns() + left * kMs;
  result["channel"] = channel_;
  result["authorization_current"] = true;
  result["execution_ready"] = false;
  return result;
}

Json::Value NodeClientChannel::begin_connection() {
  if (attempted_) {
    throw Error("NODE_CHANNEL_CONSUMED",
                "This peer connection was already attempted; query the original VM task after an uncertain result");
  }
  const Json::Value prepared = prepare();
  attempted_ = true;
  Json::Value result(Json::objectValue);
  result["channel"] = prepared["channel"];
  result["connection"]["side"] = "client";
  result["execution_ready"] = false;
  return result;
}

NodeChannelAdmission NodeClientChannel::take_connection() {
  const Json::Value begun = begin_connection();
  NodeChannelAdmission admission{account_, begun["channel"], begun["connection"], deadline_};
  validate_node_channel_admission(admission);
  return admission;
}

std::unique_ptr<NodeClientChannel> node_cloud_client_channel(const std::string& request_id, const Json::Value& grant) {
  return std::make_unique<NodeClientChannel>(cloud_api_request, request_id, grant);
}

}  // namespace orvik
