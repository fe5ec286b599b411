// `network reconcile NET_ID --revision N (--plan | --plan-id ID)`: a plan
// that binds what was observed of a named network, its member machines and
// the broker, and its one-time execution, which asks the broker to remove
// the network's stale members and nothing else.
#include <chrono>

#include "frontend/network/checks.h"
#include "frontend/network/command.h"
#include "frontend/network/network.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace orvik {

namespace {

// Holds the process-wide build ID and the replaceable tables of backend, bridge and host calls,
// and carries out reconciliation of a named network. Reconciliation takes a snapshot of the
// members and the broker, derives from it which running machines the broker lacks, and saves both
// in a plan. A later call with the plan ID takes a new snapshot and goes on only if it encodes to
// the same text. A request record written around the broker call decides what a repeated request
// gets back.
std::string& build_id_value() {
  static std::string id(64, '0');
  return id;
}

// Until a real table is installed, both calls throw NETWORK_BACKEND_UNAVAILABLE. The observation
// below catches that for the status call and records the broker as unreachable instead of failing.
NetworkBackendCalls& calls_value() {
  static NetworkBackendCalls calls{
      [](const Store&) -> Json::Value {
        throw Error("NETWORK_BACKEND_UNAVAILABLE", "Managed network service is not available");
      },
      [](const Store&, const std::string&, std::uint64_t, const std::string&) -> Json::Value {
        throw Error("NETWORK_BACKEND_UNAVAILABLE", "Managed network service is not available");
      }};
  return calls;
}

}  // namespace

void set_network_build_id(const std::string& id) { build_id_value() = id; }
const std::string& network_build_id() { return build_id_value(); }
void set_network_backend_calls(NetworkBackendCalls calls) { calls_value() = std::move(calls); }

namespace {
NetworkBridgeCalls& bridge_calls_value() {
  static NetworkBridgeCalls calls;
  return calls;
}
}  // namespace

void set_network_bridge_calls(NetworkBridgeCalls calls) { bridge_calls_value() = std::move(calls); }
NetworkHostCalls& host_calls_value() {
  static NetworkHostCalls calls;
  return calls;
}
void set_network_host_calls(NetworkHostCalls calls) { host_calls_value() = std::move(calls); }
const NetworkHostCalls& network_host_calls() { return host_calls_value(); }
const NetworkBridgeCalls& network_bridge_calls() { return bridge_calls_value(); }
// The getters return references to the shared tables, so installing a new table also changes what
// an earlier caller sees through its reference.
const NetworkBackendCalls& network_backend_calls() { return calls_value(); }

namespace net {

namespace {

const Json::Value kNone(Json::objectValue);

// Wall-clock seconds, because plans are saved to disk and may be executed by another process. If
// the clock is set back to before a plan's creation, that plan is refused.
std::uint64_t now_epoch() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Ties a plan to this host, store and build; a difference in one of these fields makes the plan
// stale. The canonical path resolves symbolic links, so reaching the same store through a link
// does not count as a change.
Json::Value context(const Store& store) {
  return object({{"host", network_host_identity()},
                 {"root_id", member(store.record, "root_id")},
                 {"root_path", utf8(std::filesystem::weakly_canonical(store.root))},
                 {"product_build_id", network_build_id()}});
}

}  // namespace

// Takes the snapshot used for both planning and execution. The two results are compared as encoded
// text, so a field that differs on every call, such as a time, would make every plan stale.
Json::Value reconciliation_observation(const Store& store, const Json::Value& definition) {
  const std::string network_id = text_of(member(definition, "network_id"));
  Json::Value members = network_members(store, network_id);
  for (Json::Value& m : members) {
    const std::filesystem::path dir = store.vm_dir(text_of(member(m, "vm_id")));
    // A held runtime.lock is what marks a machine as running. A runtime.json left behind by a
    // stopped machine is therefore not read, and its runtime ID stays empty.
    const bool active = !lock_available(dir / "runtime.lock");
    std::string runtime_id;
    if (active && std::filesystem::exists(dir / "runtime.json"))
      runtime_id = text_of(member(read_json(dir / "runtime.json"), "runtime_id"));
    m["runtime_active"] = active;
    m["runtime_id"] = runtime_id;
  }
  Json::Value backend;
  // A free backend lock means the broker is stopped and is not called. If the lock is held the
  // broker is asked for its status, which ends in "running" or "unreachable".
  if (lock_available(store.root / "networks" / "backend.lock")) {
    backend = object({{"state", "stopped"}});
  } else {
    try {
      const Json::Value status = network_backend_calls().status(store);
      // Stays an empty array if the broker does not list this network, which differs from a
      // stopped broker, whose state carries no members field.
      Json::Value broker_members(Json::arrayValue);
      for (const Json::Value& n : member(status, "networks"))
        if (member(n, "network_id") == Json::Value(network_id)) broker_members = member(n, "members");
      backend = object({{"state", "running"}, {"runtime_id", member(status, "runtime_id")}, {"members", broker_members}});
    } catch (const Error& e) {
      // Only Error becomes a state here; other exceptions leave the function. Keeping the code in
      // the snapshot means that a different failure at execution time also makes the plan stale.
      backend = object({{"state", "unreachable"}, {"error_code", e.code}});
    }
  }
  return object({{"definition", definition}, {"members", members}, {"backend", backend}});
}

// Lists running members that the broker does not report as ready. VM, card and runtime ID must all
// match, so a machine now running as r2 counts as missing while the broker still lists it as r1.
// Stopped machines are passed over, because they need no broker entry.
Json::Value reconciliation_missing_members(const Json::Value& observation) {
  Json::Value missing(Json::arrayValue);
  const Json::Value& backend = member(observation, "backend");
  for (const Json::Value& m : member(observation, "members")) {
    if (member(m, "runtime_active") != Json::Value(true)) continue;
    bool ready = false;
    for (const Json::Value& b : member(backend, "members"))
      ready = ready || (member(b, "vm_id") == member(m, "vm_id") && member(b, "nic_id") == member(m, "nic_id") &&
                        member(b, "runtime_id") == member(m, "runtime_id") && member(b, "ready") == Json::Value(true));
    if (!ready) missing.append(object({{"vm_id", member(m, "vm_id")}, {"nic_id", member(m, "nic_id")}}));
  }
  return missing;
}

// Serves both modes after shared checks on the arguments, the revision and the settled state. With
// --plan it saves and returns a plan; with --plan-id it executes one under the given request ID,
// which planning does not use.
Json::Value reconcile_command(const Store& store, const Command& command, const Json::Value& definition,
                              const std::string& request_id) {
  command.arguments(3, {"revision", "plan", "plan-id"});
  // Comparing the two flags for inequality refuses both giving neither and giving both.
  check(command.has("plan") != command.has("plan-id"), "Choose --plan or --plan-id", "INVALID_ARGUMENT", kNone);
  const std::uint64_t revision = command.number("revision");
  check(member(definition, "revision").isUInt64() && member(definition, "revision").asUInt64() == revision,
        "Network revision changed", "NETWORK_CONFLICT", kNone);
  network_require_settled(store, Json::Value(), "");
  const Json::Value ctx = context(store);
  const std::string network_id = text_of(member(definition, "network_id"));
  const bool bridged = member(definition, "type") == Json::Value("bridged");
  const std::filesystem::path plans = store.root / "networks" / "reconcile-plans";

  if (command.has("plan")) {
    const Json::Value observation = reconciliation_observation(store, definition);
    const Json::Value missing = reconciliation_missing_members(observation);
    // Read once, so that creation and expiry lie exactly 600 seconds apart, the longest lifetime
    // execution accepts. A plan made at 1000 expires at 1600 and is last usable at 1599.
    const std::uint64_t created = now_epoch();
    const std::string plan_id = "netplan-" + uuid();
    // The plan is saved even when it is not executable, so the caller can see what stands in the
    // way. Execution does not read the executable flag but works out the same conditions again
    // from a new snapshot.
    Json::Value plan = object(
        {{"schema_version", 1},
         {"plan_id", plan_id},
         {"network_id", network_id},
         {"revision", Json::UInt64(revision)},
         {"context", ctx},
         {"observation", observation},
         {"created_at_epoch", Json::UInt64(created)},
         {"expires_at_epoch", Json::UInt64(created + 600)},
         {"requires_stopped", missing},
         {"requires_local_os_authorization", bridged},
         {"executable", !bridged && missing.empty() &&
                            member(member(observation, "backend"), "state") != Json::Value("unreachable")},
         {"operations", array({"remove confirmed stale backend members only",
                               "preserve live NICs, saved topology, addresses and forward rules"})},
         {"automatic_vm_restart", false},
         {"host_changes_performed", false}});
    std::filesystem::create_directories(plans);
    save_json(plans / (plan_id + ".json"), plan);
    return plan;
  }

  const std::string plan_id = command.get("plan-id", "");
  // The ID becomes part of a file name below, so the strict pattern also keeps path separators out
  // of it.
  check(full_match(plan_id, "netplan-[0-9a-f]{32}"), "Invalid reconciliation plan ID",
        "INVALID_ARGUMENT", kNone);
  const std::filesystem::path requests = store.root / "requests";
  // Held until the function returns, so that looking for a record and writing one cannot
  // interleave with another run of the same request ID.
  FileLock request_lock(requests / (request_id + ".lock"), false);
  // Covers the arguments that define the request, so a request ID reused with another network,
  // revision or plan is told apart from a genuine repeat.
  const std::string fingerprint = digest(encode(object({{"operation", "network.reconcile"},
                                                        {"network_id", network_id},
                                                        {"revision", Json::UInt64(revision)},
                                                        {"plan_id", plan_id}})));
  const std::filesystem::path record_file = requests / (request_id + ".json");
  if (std::filesystem::exists(record_file)) {
    const Json::Value record = read_json(record_file);
    check(member(record, "fingerprint") == Json::Value(fingerprint), "Request ID already has different arguments",
          "REQUEST_CONFLICT", kNone);
    // A completed request returns its saved data without looking at the plan or the broker, so a
    // repeat still works after the plan has expired. A record in another state, including
    // "applying" left by a process that died, is never run again.
    if (member(record, "state") == Json::Value("completed")) return member(member(record, "result"), "data");
    throw Error("STATE_UNKNOWN", "Read the original reconciliation receipt before creating a new plan", record);
  }
  const std::filesystem::path plan_file = plans / (plan_id + ".json");
  check(std::filesystem::exists(plan_file), "Reconciliation plan was not found", "PLAN_STALE", kNone);
  const Json::Value plan = read_json(plan_file);
  const std::uint64_t now = now_epoch();
  const Json::Value& created = member(plan, "created_at_epoch");
  const Json::Value& expires = member(plan, "expires_at_epoch");
  // The order matters: the type tests come before the conversions, and expiry is known to be no
  // earlier than creation before the unsigned subtraction. The limit of 600 also refuses a plan
  // file whose expiry was set further ahead.
  const bool valid = store::is_int(member(plan, "schema_version"), 1) &&
                     member(plan, "plan_id") == Json::Value(plan_id) &&
                     member(plan, "network_id") == Json::Value(network_id) &&
                     member(plan, "revision").isUInt64() && member(plan, "revision").asUInt64() == revision &&
                     encode(member(plan, "context")) == encode(ctx) && created.isUInt64() && expires.isUInt64() &&
                     created.asUInt64() <= now && now < expires.asUInt64() &&
                     expires.asUInt64() >= created.asUInt64() && expires.asUInt64() - created.asUInt64() <= 600;
  check(valid, "Reconciliation plan expired or its context changed", "PLAN_STALE", kNone);
  // A machine that started or stopped, or a broker that came back with another runtime ID, changes
  // the text and makes the plan stale.
  const Json::Value observation = reconciliation_observation(store, definition);
  check(encode(member(plan, "observation")) == encode(observation),
        "Network state changed after planning; inspect and plan again", "PLAN_STALE", kNone);
  check(!bridged, "Bridge reconciliation requires local host authorization", "HOST_AUTHORIZATION_REQUIRED", kNone);
  const Json::Value missing = reconciliation_missing_members(observation);
  // The snapshot equals the planned one at this point, so this stops a plan that already listed
  // these machines under requires_stopped.
  check(missing.empty(), "Affected VMs must be stopped before restoring their backend", "REQUIRES_STOPPED",
        object({{"members", missing}}));
  const Json::Value& backend = member(observation, "backend");
  check(member(backend, "state") != Json::Value("unreachable"), "The current backend cannot be inspected",
        "STATE_UNKNOWN", kNone);
  Json::Value record = object({{"command", "network.reconcile"},
                               {"request_id", request_id},
                               {"fingerprint", fingerprint},
                               {"plan_id", plan_id},
                               {"state", "applying"},
                               {"accepted_at", timestamp()}});
  // Saved before the broker is called, so an interruption leaves a trace and the same request ID
  // cannot trigger a second removal. Refusals above this point write no record, so the same ID can
  // be used again after them.
  save_json(record_file, record);
  try {
    // The result when the broker is stopped: there are no members to remove, and the request still
    // completes with a count of 0.
    Json::Value data = object({{"network_id", network_id},
                               {"stale_members_removed", 0},
                               {"live_members_changed", false},
                               {"host_changes_performed", false}});
    if (member(backend, "state") == Json::Value("running"))
      data = network_backend_calls().reconcile(store, network_id, revision, text_of(member(backend, "runtime_id")));
    data["host_changes_performed"] = false;
    data["plan_id"] = plan_id;
    record["state"] = "completed";
    // The replay branch above reads the data back out of this envelope, so the two must agree on
    // its shape.
    record["result"] = success(data, request_id, "completed");
    record["finished_at"] = timestamp();
    save_json(record_file, record);
    return data;
  } catch (const std::exception& e) {
    // Also reached when the broker call succeeded but saving the completed record failed. The
    // result and finish time may already be set by then, and they are removed so that the record
    // does not claim an outcome.
    record["state"] = "outcome_unknown";
    record["error"] = e.what();
    record.removeMember("result");
    record.removeMember("finished_at");
    // A failure to save here is swallowed so that the caller still gets STATE_UNKNOWN with the
    // record. If "applying" remains on disk, a repeat is answered the same way.
    try {
      save_json(record_file, record);
    } catch (...) {
    }
    throw Error("STATE_UNKNOWN", "Reconciliation result is uncertain; inspect the original request", record);
  }
}

}  // namespace net
}  // namespace orvik
