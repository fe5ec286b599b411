// The input role's request handler: every request is checked whole,
// journaled under its request id before the node is contacted, and carried
// out on a control session the hub keeps between commands (or, for input
// that holds nothing down, on a one-shot session released at once). A
// repeated request id is answered from its record, never carried out
// again. No request waits for another: every conflict fails at once.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/node/input.h"
#include "frontend/node/input_journal.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Nanoseconds in a millisecond: the limits and deadlines below are kept in the nanoseconds of
// node_monotonic_ns().
constexpr std::int64_t kMs = 1000000;
// 10,000 ms, or 10 seconds. descriptor() tells the caller the same figure as lease_ms, and the
// journal refuses a result with another value, so the three must change together.
constexpr std::int64_t kLeaseNs = 10000 * kMs;
// 20 seconds without a new request, twice the lease, before idle() may answer true.
constexpr std::int64_t kIdleNs = 20000 * kMs;

// Version and build ID share one mutex so that a reader gets a matching pair and not half of an
// update.
struct Identity {
  std::mutex mutex;
  std::string version;
  std::string build_id;
};
// The function-local static is built on first use, so a call made during another file's static
// initialization still finds it constructed.
Identity& identity() {
  static Identity value;
  return value;
}

}  // namespace

void set_node_input_identity(const std::string& version, const std::string& build_id) {
  std::lock_guard<std::mutex> hold(identity().mutex);
  identity().version = version;
  identity().build_id = build_id;
}

namespace node_input {

// {version, build_id} of this build.
Json::Value own_identity() {
  std::lock_guard<std::mutex> hold(identity().mutex);
  return object({{"version", identity().version}, {"build_id", identity().build_id}});
}

}  // namespace node_input

// Two kinds of lock are used here. The hub mutex guards sessions, acquiring and last_activity and
// is held briefly; a session's mutex is held for a whole command, including its node traffic.
// Where both are held, the session's is taken first, as in attempt() and remove(). Code that
// already holds the hub mutex must not block on a session or call remove().
struct NodeInputHub::Impl {
  // One control connection and what it was opened for. The identifying fields are set before the
  // session enters the map and stay fixed, which lets get() read them under the hub mutex alone;
  // lease_deadline and active change under the session's own mutex.
  struct Session {
    std::mutex mutex;
    std::unique_ptr<NodeInputClient> client;
    std::string session_id;
    std::string owner_kind;
    std::string runtime_id;
    Json::Value target;
    Json::Value account;
    std::uint64_t epoch = 0;
    std::int64_t lease_deadline = 0;
    // Cleared when the session is dropped. A thread may have fetched the pointer just before that,
    // so it must look at this flag again once it holds the session's mutex.
    bool active = true;
  };
  using Shared = std::shared_ptr<Session>;

  CloudCall api;
  NodePeerConnector connector;
  mutable std::mutex mutex;
  std::map<std::string, Shared> sessions;
  // Digests of targets whose control is being acquired. They reserve the target and a place in the
  // capacity limit while the node is contacted without the hub mutex.
  std::set<std::string> acquiring;
  std::int64_t last_activity = 0;
  // Atomic because handle() counts requests in and out without taking the hub mutex.
  std::atomic<int> in_flight{0};

  // Finds a live session by ID and checks that it belongs to this target, epoch and login. The
  // result is not locked: the caller must take the session's mutex and then test active and the
  // lease. replay() passes recorded result data as control, which works because a descriptor
  // carries session_id and epoch too.
  Shared get(const Json::Value& control, const Json::Value& target, const Json::Value& account) {
    std::lock_guard<std::mutex> hold(mutex);
    const auto found = sessions.find(control["session_id"].asString());
    if (found == sessions.end()) throw Error("STALE_CONTROL_EPOCH", "This client role no longer owns that session");
    const Shared& s = found->second;
    if (s->target != target) throw Error("VM_LOCATION_CHANGED", "Local session belongs to a different exact target");
    // The type is tested first because asUInt64() throws on a value it cannot convert.
    if (!control["epoch"].isUInt64() || s->epoch != control["epoch"].asUInt64()) {
      throw Error("STALE_CONTROL_EPOCH", "Local session epoch differs");
    }
    // The whole account is compared, session_family_id included, so a new login by the same owner
    // cannot take up a session opened under the earlier one.
    if (s->account != account) {
      throw Error("NODE_AUTHORITY_CHANGED", "Control session belongs to an earlier normal login");
    }
    return s;
  }

  // The caller must hold the session's mutex. Clearing active first makes a thread that already
  // has the pointer refuse it later. The session need not be in the map: one-shot sessions and
  // failed opens are dropped through here as well.
  void remove(const Shared& s) {
    s->active = false;
    if (s->client) s->client->abandon();
    std::lock_guard<std::mutex> hold(mutex);
    const auto found = sessions.find(s->session_id);
    // The pointer is compared as well as the ID, so that only the entry for this very object is
    // erased.
    if (found != sessions.end() && found->second == s) sessions.erase(found);
  }

  // The result data of open and renew. The journal checks this exact set of members, so a member
  // added here without a change to data_shape() makes save_record() fail after the node has
  // already answered.
  static Json::Value descriptor(const Session& s, const Json::Value& ref) {
    return object({{"session_id", s.session_id},
                   {"epoch", Json::UInt64(s.epoch)},
                   {"runtime_id", s.runtime_id},
                   {"owner_kind", s.owner_kind},
                   {"lease_ms", 10000},
                   {"target", s.target},
                   {"request_ref", ref},
                   {"connection_owned", true}});
  }

  // Answers a repeated request from its record without sending anything to the node. Owner and
  // arguments must match before any recorded outcome is given out.
  Json::Value replay(const fs::path& path, const Json::Value& request, const Json::Value& account,
                     const std::string& print) {
    const Json::Value record = node_input::read_record(path);
    // Only app_id and owner_id are compared here, so the same owner can still learn an outcome
    // after logging in again.
    if (record["account"] != node_input::account_owner(account)) {
      throw Error("NODE_AUTHORITY_CHANGED", "Input record belongs to a different normal account");
    }
    // The fingerprint leaves out the deadline, so a repeat with a later deadline matches, while a
    // changed argument, target or session does not.
    if (record["semantic_sha256"] != Json::Value(print) || record["request_id"] != request["request_id"]) {
      throw Error("REQUEST_CONFLICT", "Original input arguments differ; no input was resent");
    }
    const Json::Value details = node_input::replay_error(record);
    const Json::Value& state = record["state"];
    // An open or renew result describes a session, so it is repeated only while that session
    // lives. With a lease granted at second 0, a repeat at second 4 gets the recorded result; at
    // second 12, with no renewal between, it gets STALE_CONTROL_EPOCH.
    if (state == "completed" && (record["operation"] == "control-open" || record["operation"] == "control-renew")) {
      const Json::Value& data = record["result"]["data"];
      Shared s;
      try {
        s = get(data, request["target"], account);
      } catch (const Error& e) {
        // The same error is raised again with the record's details, so the caller can still find
        // the original request.
        throw Error(e.code, e.what(), details);
      }
      // The lease and the active flag may be read only under the session's mutex, and waiting for
      // it could last as long as another command.
      std::unique_lock<std::mutex> in_use(s->mutex, std::try_to_lock);
      if (!in_use.owns_lock()) {
        throw Error("OPERATION_BUSY", "Original control is in use; it was not reopened", details);
      }
      if (s->active && s->lease_deadline > node_monotonic_ns()) return record["result"];
      throw Error("STALE_CONTROL_EPOCH", "Original control result is historical; it cannot reopen the old connection",
                  details);
    }
    // A recorded refusal is returned just like a success. The states prepared, attempted and
    // unknown fall through: none of them proves what happened, so the request is neither answered
    // nor run again.
    if (state == "completed" || state == "rejected") return record["result"];
    throw Error("OUTCOME_UNKNOWN",
                "This input request is not replayable; inspect its original request_ref and actual guest state",
                details);
  }

  // Checks run from cheap to costly: shape, version, deadline and command first, then the two
  // account calls, then the journal. A refusal before the first save_record() leaves no record, so
  // the request ID is not used up by it.
  Json::Value dispatch(const Json::Value& request) {
    node_input::exact(request, {"protocol_version", "op", "client_version", "client_build_id", "request_id", "target",
                                "reference", "operation", "arguments", "control", "deadline_uptime_ms"});
    const Json::Value own = node_input::own_identity();
    if (request["protocol_version"] != 1 || request["op"] != "input-client" ||
        request["client_version"] != own["version"] || request["client_build_id"] != own["build_id"]) {
      throw Error("NODE_CLIENT_VERSION_MISMATCH",
                  "Client and ordinary input role must have the same version and build ID");
    }
    const Json::Value& deadline = request["deadline_uptime_ms"];
    if (!node_input::unsigned64(deadline)) throw Error("INVALID_ARGUMENT", "Input needs a finite local deadline");
    const std::uint64_t uptime = host_uptime_ms();
    // The deadline must lie after the current uptime and at most 300,000 ms ahead. At uptime
    // 1,000,000 the values 1,000,001 to 1,300,000 pass. The lower bound also keeps the unsigned
    // subtraction below from wrapping.
    if (deadline.asUInt64() <= uptime || deadline.asUInt64() > uptime + 300000) {
      throw Error("NODE_INPUT_REQUEST_EXPIRED", "Input request deadline is invalid or expired; no input was sent");
    }
    // Moves the deadline from uptime to the monotonic clock. At uptime 1,000,000 a deadline of
    // 1,030,000 leaves 30,000 ms, so the budget ends 30,000,000,000 ns from now.
    const node_input::Budget budget{node_monotonic_ns() +
                                    static_cast<std::int64_t>(deadline.asUInt64() - uptime) * kMs};
    if (!request["request_id"].isString()) node_input::id_shape("");
    const std::string id = request["request_id"].asString();
    node_input::id_shape(id);
    const Json::Value& target = request["target"];
    validate_vm_target_binding(target);
    const Json::Value& reference = request["reference"];
    if (!reference.isString() || reference.asString().empty() || reference.asString().size() > 4096) {
      throw Error("INVALID_ARGUMENT", "Input needs its original VM reference");
    }
    if (!request["operation"].isString()) node_input::command_shape("", Json::Value(), Json::Value());
    const std::string operation = request["operation"].asString();
    const Json::Value& arguments = request["arguments"];
    const Json::Value& control = request["control"];
    node_input::command_shape(operation, arguments, control);
    // Account and grant are fetched before the record is looked up, so even a replay needs a
    // current login and a role that permits input.
    const Json::Value account = node_input::current_account(api, budget);
    node_input::current_grant(api, target, budget);
    const fs::path path = node_input::file_for(id, true);
    const std::string name = path.filename().string();
    // The first two hex digits of the file name pick one of at most 256 lock files. The lock is
    // held until this function returns, which makes looking for the record, creating it and
    // carrying it out one step for a given ID. Unrelated IDs that share the two digits also
    // exclude each other.
    const FileLock stripe(path.parent_path() / ("request-" + name.substr(0, 2) + ".lock"), false);
    const std::string print = node_input::fingerprint(request);
    struct stat st {};
    // lstat does not follow links, so even a dangling link at this path counts as an existing
    // record and is not taken for a new request.
    if (::lstat(path.c_str(), &st) == 0) return replay(path, request, account, print);

    const std::string ref = node_input::ref_for(target, id);
    Json::Value record = object({{"schema_version", 1},
                                 {"account", node_input::account_owner(account)},
                                 {"request_id", id},
                                 {"request_ref", ref},
                                 {"reference", reference},
                                 {"target", target},
                                 {"operation", operation},
                                 {"semantic_sha256", print},
                                 {"state", "prepared"},
                                 {"result", Json::Value()},
                                 {"result_sha256", Json::Value()},
                                 {"updated_at", timestamp()}});
    // The barrier must be stored before attempt() starts; if this throws, nothing has been sent.
    node_input::save_record(path, record);
    return attempt(path, record, request, account, budget);
  }

  // Carries a new request out and moves its record from prepared through attempted to completed,
  // rejected or unknown. A failure that could be recorded is returned as a result; one that could
  // not is thrown as OUTCOME_UNKNOWN.
  Json::Value attempt(const fs::path& path, Json::Value& record, const Json::Value& request,
                      const Json::Value& account, const node_input::Budget& budget) {
    const std::string operation = record["operation"].asString();
    const Json::Value& target = request["target"];
    const Json::Value& control = request["control"];
    // Canonical form gives equal targets the same key whatever the order of their members.
    const std::string key = digest(cloud_canonical_json(target));
    const std::string ref = record["request_ref"].asString();
    // command_shape() has already refused renew, close and held input without a control, so a
    // one-shot is a key, a move, a wheel step or a button click.
    const bool one_shot = control.isNull() && operation != "control-open";
    bool keyed = false;
    Shared session;
    std::unique_lock<std::mutex> held;
    // How far the request got, which decides what a failure means: before the node was contacted,
    // during the exchange, or after its answer came back.
    enum Stage { kBefore, kNode, kAnswered } stage = kBefore;
    // Gives the reserved target back. It may run more than once, and it takes the hub mutex, so it
    // must not be called with that mutex held.
    const auto unkey = [&] {
      if (!keyed) return;
      std::lock_guard<std::mutex> hold(mutex);
      acquiring.erase(key);
      keyed = false;
    };
    try {
      // Called for its exception alone: an expired request stops here, while it can still be
      // recorded as rejected.
      budget.left(5000);
      if (control.isNull()) {
        {
          std::lock_guard<std::mutex> hold(mutex);
          // Finished and pending acquisitions count together: 12 sessions and 4 acquisitions reach
          // the limit of 16, and the next request is refused.
          if (acquiring.size() + sessions.size() >= 16) {
            throw Error("NODE_INPUT_CAPACITY", "This client's finite control-session limit is full");
          }
          if (acquiring.count(key)) throw Error("CONTROL_BUSY", "Another control acquisition is in progress");
          // Once an open is done its key leaves acquiring, so the sessions themselves must be
          // searched too. A one-shot is therefore refused while this client holds control of the
          // same target.
          for (const auto& [sid, s] : sessions) {
            if (s->target == target) throw Error("CONTROL_BUSY", "This client already owns control of the target");
          }
          acquiring.insert(key);
          keyed = true;
        }
        session = std::make_shared<Session>();
        session->session_id = "session-" + uuid();
        session->target = target;
        session->account = account;
        session->owner_kind = operation == "control-open" ? request["arguments"]["owner_kind"].asString() : "cli";
        // Nobody else can see the new session yet, so this cannot block. Holding the lock keeps
        // later commands out once the session is in the map.
        held = std::unique_lock<std::mutex>(session->mutex);
      } else {
        session = get(control, target, account);
        // Taken without waiting. On failure held owns nothing, and the handler below leaves the
        // other command's session alone.
        held = std::unique_lock<std::mutex>(session->mutex, std::try_to_lock);
        if (!held.owns_lock()) {
          session.reset();
          throw Error("OPERATION_BUSY", "Another input owns this session; no input was queued");
        }
        // get() returned before the lock was taken, so the session may have been closed or have
        // run out in between.
        if (!session->active || session->lease_deadline <= node_monotonic_ns()) {
          throw Error("STALE_CONTROL_EPOCH", "Local control lease expired");
        }
      }
      budget.left(5000);
      // Must be on disk before the node hears anything. If the process ends after this point, a
      // repeat finds attempted and is refused, not sent a second time.
      record["state"] = "attempted";
      node_input::save_record(path, record);
      stage = kNode;
      if (!session->client) {
        // An opened session outlives its request, so its client gets the full 300,000 ms; a
        // one-shot client gets only what the request has left.
        const int life = operation == "control-open" ? 300000 : budget.left(300000);
        session->client = std::make_unique<NodeInputClient>(target, session->owner_kind, life, api, connector);
        const Json::Value opened = session->client->open_bounded("client-open-" + uuid(), budget.left(300000));
        session->epoch = opened["control"]["epoch"].asUInt64();
        session->runtime_id = opened["control"]["runtime_id"].asString();
        session->lease_deadline = node_monotonic_ns() + kLeaseNs;
      }
      Json::Value data;
      if (operation == "control-open") {
        {
          // The session becomes visible while its mutex is held and its key is still in acquiring,
          // so there is no moment at which a second acquisition could slip in.
          std::lock_guard<std::mutex> hold(mutex);
          sessions[session->session_id] = session;
        }
        data = descriptor(*session, ref);
      } else if (operation == "control-renew") {
        // The lease moves only after the node has answered. If the renewal throws, the handler
        // below drops the session.
        session->client->renew_bounded("client-renew-" + uuid(), budget.left(300000));
        session->lease_deadline = node_monotonic_ns() + kLeaseNs;
        data = descriptor(*session, ref);
      } else if (operation == "control-close") {
        session->client->close_bounded("client-close-" + uuid(), budget.left(300000));
        data = object({{"released", true}, {"epoch", Json::UInt64(session->epoch)}, {"target", session->target},
                       {"request_ref", ref}});
        remove(session);
      } else {
        // substr(6) cuts off "input-", so input-key-down is sent as key-down.
        const Json::Value result = session->client->input_bounded(operation.substr(6), request["arguments"],
                                                                   "client-input-" + uuid(), budget.left(300000));
        // The node's acceptance does not show that the guest reacted, hence submitted true beside
        // guest_result_verified false. The journal accepts no other pair.
        data = object({{"submitted", true},
                       {"guest_result_verified", false},
                       {"runtime_id", result["control"]["runtime_id"]},
                       {"epoch", result["control"]["epoch"]},
                       {"target", session->target},
                       {"request_ref", ref}});
        // The input has been submitted by now, so a failed release must not turn it into a
        // failure. It is reported as unconfirmed, also when the budget has run out, because left()
        // is called inside the try.
        if (one_shot) {
          std::string released = "released";
          try {
            session->client->close_bounded("client-release-" + uuid(), budget.left(1000));
          } catch (...) {
            session->client->abandon();
            released = "unconfirmed";
          }
          data["control_release_state"] = released;
          session->active = false;
        }
      }
      // Set before the result is built and saved: if either step throws, the input has still taken
      // place and must be recorded as unknown, not as rejected.
      stage = kAnswered;
      const Json::Value result = success(data, record["request_id"].asString(), "completed");
      record["result"] = result;
      record["state"] = "completed";
      node_input::save_record(path, record);
      unkey();
      return result;
    } catch (const Error& e) {
      unkey();
      // A failed exchange leaves the session's state in doubt, so it is dropped. After an answer
      // only a new open or a one-shot is dropped, since its caller gets no usable session; an
      // existing session survives a failed save. A refusal before contact changes no session.
      if (held.owns_lock() &&
          (stage == kNode || (stage == kAnswered && (operation == "control-open" || one_shot)))) {
        remove(session);
      }
      std::string code = e.code;
      std::string message = "The client refused this input without replay";
      std::string state = "rejected";
      // IO_ERROR during the exchange becomes unknown, because the input may have arrived; the same
      // code before contact stays a rejection. Other codes raised during the exchange, such as
      // CONTROL_BUSY, are kept and recorded as rejected.
      if (stage == kAnswered ||
          (stage == kNode && (code == "OUTCOME_UNKNOWN" || code == "NODE_INPUT_HISTORY_FULL" || code == "IO_ERROR"))) {
        code = "OUTCOME_UNKNOWN";
        message = "Input outcome is not confirmed; do not resend this request";
        state = "unknown";
      }
      // Must come before the failure is built: the journal requires the state in the error details
      // to equal the record's own.
      record["state"] = state;
      const Json::Value failed = failure(Error(code, message, node_input::replay_error(record)),
                                         record["request_id"].asString());
      record["result"] = failed;
      // If this save fails as well, the record last stored stays in place as the barrier, and the
      // caller is told that the outcome is unknown.
      try {
        node_input::save_record(path, record);
      } catch (...) {
        throw Error("OUTCOME_UNKNOWN",
                    "Input acknowledgment could not be durably saved; original barrier remains, do not replay",
                    node_input::replay_error(record));
      }
      return failed;
    } catch (...) {
      // Other exceptions, such as a failed JSON conversion, say nothing about how far the node
      // got. The record is left as it was last saved, and a session held here is dropped at any
      // stage.
      unkey();
      if (held.owns_lock()) remove(session);
      throw Error("OUTCOME_UNKNOWN",
                  "Input result could not be verified; original private barrier remains, do not replay",
                  node_input::replay_error(record));
    }
  }
};

// Both callables must be set. The idle clock starts now, so a new hub is not idle for its first 20
// seconds.
NodeInputHub::NodeInputHub(CloudCall api, NodePeerConnector connector) : impl_(std::make_unique<Impl>()) {
  if (!api || !connector) throw Error("INVALID_ARGUMENT", "Input role needs normal account and node transport");
  impl_->api = std::move(api);
  impl_->connector = std::move(connector);
  impl_->last_activity = node_monotonic_ns();
}

// Clients are abandoned without a close exchange. Session mutexes are not taken here, so no
// request may still be running when the hub is destroyed.
NodeInputHub::~NodeInputHub() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  for (const auto& [id, s] : impl_->sessions) {
    if (s->client) s->client->abandon();
  }
}

// The boundary for errors: whatever dispatch() throws is turned into a failure envelope.
Json::Value NodeInputHub::handle(const Json::Value& request) {
  // Counting by constructor and destructor covers every return path, so idle() cannot see zero
  // while a request is running.
  struct InFlight {
    std::atomic<int>& n;
    explicit InFlight(std::atomic<int>& count) : n(count) { ++n; }
    ~InFlight() { --n; }
  } counted(impl_->in_flight);
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->last_activity = node_monotonic_ns();
  }
  // Read before validation so that a refusal can carry the caller's ID. isObject() comes first
  // because looking up a member of another JSON type is an error.
  const std::string id = request.isObject() && request["request_id"].isString() ? request["request_id"].asString() : "";
  // Answered ahead of the version check, so a client of a different build can learn which build is
  // running. It still counts as activity.
  if (request.isObject() && request["op"] == "status") {
    Json::Value data = node_input::own_identity();
    data["role"] = "ordinary-user-input-client";
    return success(data, id, "completed");
  }
  try {
    return impl_->dispatch(request);
  } catch (const Error& e) {
    return failure(e, id);
  } catch (...) {
    return failure(Error("NODE_INPUT_HISTORY_INVALID",
                         "Input request/history is malformed; preserve the original and do not replay"),
                   id);
  }
}

// Drops sessions whose lease has run out. The list is copied first because remove() takes the hub
// mutex itself and would deadlock if it were held here.
void NodeInputHub::tick() {
  std::vector<Impl::Shared> copy;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    for (const auto& [id, s] : impl_->sessions) copy.push_back(s);
  }
  for (const Impl::Shared& s : copy) {
    std::unique_lock<std::mutex> in_use(s->mutex, std::try_to_lock);
    // A session in use is left for a later tick, so a long command does not hold up the others.
    if (!in_use.owns_lock()) continue;
    if (s->active && s->lease_deadline <= node_monotonic_ns()) impl_->remove(s);
  }
}

// True only with no request running, no session, no acquisition and more than 20 seconds since the
// last request began. With the last one at second 5, that is after second 25.
bool NodeInputHub::idle() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->in_flight.load() == 0 && impl_->sessions.empty() && impl_->acquiring.empty() &&
         node_monotonic_ns() - impl_->last_activity > kIdleNs;
}

}  // namespace orvik
