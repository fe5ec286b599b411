// The node's end of one input channel: control-open binds the channel to
// one running machine and its runtime's control session; every later
// request carries the token and the next sequence and is forwarded only
// after the machine, its configuration, its controller and the channel were
// checked again. Any failure ends the session's control for good. A
// watchdog thread runs the same checks about every 500 ms while control is
// held, so a lease nobody renews, a machine that changed or a grant that
// was revoked ends control without waiting for the client.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/input.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Nanoseconds in a millisecond, the factor between the monotonic clock's values and the timeouts.
constexpr std::int64_t kMs = 1000000;
// Ten seconds, the same length as the lease_ms of 10000 that the runtime's answers must state.
constexpr std::int64_t kLeaseNs = 10000 * kMs;
constexpr std::uint64_t kLargestSequence = 4096;
constexpr std::uint32_t kRateBound = 120;
const char* const kId = "[A-Za-z0-9_-]{1,100}";

using node_input::invalid;
using node_input::protocol;
using node_input::text;
using node_input::unsigned64;

// Equal as JSON text: numbers read from a message and numbers made here
// compare alike whatever their stored type.
bool same(const Json::Value& a, const Json::Value& b) { return encode(a) == encode(b); }

[[noreturn]] void expired() { throw Error("NODE_CHANNEL_EXPIRED", "This input connection expired"); }

// 50 ms of the monotonic clock; a sleep a signal interrupts goes on for
// the rest of its time.
void sleep_50ms() {
  timespec request{0, 50 * kMs};
  timespec remaining{};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

}  // namespace

// Requests and the watchdog share this state. Everything that changes after construction is used
// under `lock`, except `stop`, which is atomic so that it can be set while the watchdog holds the
// lock.
struct NodeInputSession::Impl {
  NodeChannelAdmission admission;
  CloudCall api;
  NodeInputExecutor executor;
  std::optional<NodeVmTarget> bound;
  // Null means there is nothing to release: before an open gets as far as asking the runtime, and
  // again after the end.
  Json::Value token;
  std::string initiator_kind;
  // The open itself is sequence 0, so the first request after it must carry 1.
  std::uint64_t next_sequence = 1;
  bool opened = false;
  // Goes from false to true once and never back; a new control session needs a new
  // NodeInputSession.
  bool ended = false;
  std::int64_t lease_until = 0;
  std::int64_t rate_window_start = 0;
  std::uint32_t rate_count = 0;
  std::mutex lock;
  std::atomic<bool> stop{false};
  std::thread keeper;

  Impl(const NodeChannelAdmission& a, CloudCall call, NodeInputExecutor run)
      : admission(a), api(std::move(call)), executor(std::move(run)) {
    validate_node_channel_admission(admission);
    if (!api || !executor) invalid();
    if (member(admission.channel["claim"], "action") != "input" || member(admission.connection, "side") != "node") {
      throw Error("NODE_PERMISSION_DENIED", "Exclusive remote input requires this root's operator grant");
    }
    // Started last, when no check can throw any more: destroying a thread object that is still
    // joinable would terminate the process.
    keeper = std::thread([this] { watch(); });
  }

  // The whole milliseconds left of the admission, at most `limit`.
  int left(int limit) const {
    // Rounds down and never returns 0: 2.9 ms left gives 2, while less than one whole millisecond
    // throws.
    const std::int64_t rest = admission.deadline - node_monotonic_ns();
    if (rest < kMs) expired();
    return static_cast<int>(std::min<std::int64_t>(rest / kMs, limit));
  }

  void watch() {
    for (;;) {
      // The half second is split into ten short sleeps, so that the destructor's join need not
      // wait for a whole interval.
      for (int i = 0; i < 10; ++i) {
        if (stop.load()) return;
        sleep_50ms();
      }
      if (stop.load()) return;
      std::lock_guard<std::mutex> hold(lock);
      if (!opened || ended) continue;
      try {
        // The request path tests the lease only when a request arrives; this test ends control for
        // a client that has gone silent.
        if (lease_until <= node_monotonic_ns()) throw Error("STALE_CONTROL_EPOCH", "Control lease expired");
        local_current();
        const std::int64_t remaining = admission.deadline - node_monotonic_ns();
        if (remaining < kMs) expired();
        node_channel_current(admission, api, static_cast<int>(std::min<std::int64_t>(remaining / kMs, 5000)));
      } catch (...) {
        // The lock is already held here, which is why Impl::close does not take it.
        close();
      }
    }
  }

  // Checks the bound machine again where it lies; while control is held,
  // also that the runtime still grants it to this connection.
  void local_current() {
    // Throws at the first difference. The order goes from the place on disk to the configuration
    // and then to the runtime, so the endpoint is asked only about a machine that is still the
    // bound one.
    if (!bound) throw Error("CONTROL_SESSION_REQUIRED", "Acquire control on this connection first");
    const Json::Value& target = bound->target;
    if (node_authorized_root(target["root_id"].asString()) != bound->root) {
      throw Error("VM_LOCATION_CHANGED", "Input root moved; no redirect attempted");
    }
    const fs::path& root = bound->root;
    const fs::path dir = root / "vms" / target["vm_id"].asString();
    // Each step of the path is tested for a link before a file below it is read; a link put in
    // place later would otherwise lead to another machine's files.
    for (const fs::path& p : {root / "root.json", root / "vms", dir, dir / "config.json"}) {
      if (is_symbolic_link(p)) throw Error("VM_IDENTITY_INVALID", "Input target cannot be an alias");
    }
    const Store store(root, false);
    struct stat st {};
    struct stat deletion {};
    // The configuration must be a regular file of at most 1048576 bytes. An existing deletion.json
    // counts as gone, even though the configuration can still be read.
    if (member(store.record, "root_id") != target["root_id"] || ::lstat((dir / "config.json").c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size > 1048576 || ::lstat((dir / "deletion.json").c_str(), &deletion) == 0) {
      throw Error("VM_LOCATION_CHANGED", "Input target no longer exists");
    }
    if (read_json(dir / "config.json") != bound->config) {
      throw Error("CONFIG_CHANGED", "VM changed during this control session");
    }
    // During the open there is no granted token to compare with yet, so the check ends with the
    // files.
    if (!opened) return;
    const Json::Value status = store.status(bound->config, left(750));
    const Json::Value& control = member(status, "control");
    // All of these must hold: the same runtime still runs, control is held, and its epoch and
    // owner kind are the granted ones. A restarted runtime fails on its id, a takeover on the
    // epoch.
    if (member(status, "state") != "running" || member(status, "runtime_id") != token["runtime_id"] ||
        member(control, "held") != true || !same(member(control, "epoch"), token["epoch"]) ||
        member(control, "owner_kind") != Json::Value(initiator_kind)) {
      throw Error("STALE_CONTROL_EPOCH", "The runtime's controller changed; the old connection cannot take it back");
    }
  }

  // Stamps the document with the runtime the token belongs to and a fresh request id, both written
  // last so that they replace members of the same name.
  Json::Value runtime(Json::Value document) {
    document["expected_runtime_id"] = token["runtime_id"];
    document["request_id"] = "node-input-" + uuid();
    return executor(*bound, document, left(5000));
  }

  // Reports the current token, so it has to run before the token is cleared. For sequence 3 it
  // gives next_sequence 4; lease_ms is 10000 while held and 0 in another state.
  Json::Value describe(const Json::Value& request_id, std::uint64_t sequence, const std::string& state) const {
    return object({{"schema", "orvik-node-control/1"},
                   {"target", bound->target},
                   {"request_id", request_id},
                   {"channel_id", admission.channel["channel_id"]},
                   {"sequence", Json::UInt64(sequence)},
                   {"next_sequence", Json::UInt64(sequence + 1)},
                   {"control", token},
                   {"state", state},
                   {"owner_kind", "remote"},
                   {"initiator_kind", initiator_kind},
                   {"lease_ms", state == "held" ? 10000 : 0}});
  }

  void close() {
    if (ended) return;
    // Set before the release is sent, so a release that throws is not tried again by the
    // destructor or a later failure.
    ended = true;
    if (bound && !token.isNull()) {
      try {
        // Uses a timeout of 750 ms of its own instead of left(), which would throw when the
        // admission has run out, just when the release is still wanted.
        executor(*bound,
                 object({{"op", "control.close"},
                         {"session_id", token["session_id"]},
                         {"epoch", token["epoch"]},
                         {"expected_runtime_id", token["runtime_id"]},
                         {"request_id", "node-input-release-" + uuid()}}),
                 750);
      } catch (...) {
      }
    }
    token = Json::Value();
  }

  Json::Value open(const Json::Value& request) {
    const Json::Value& arguments = request["arguments"];
    if (!node_exact_members(arguments, {"owner_kind"}) || !text(arguments["owner_kind"], "cli|sdl|web") ||
        !unsigned64(request["sequence"]) || request["sequence"].asUInt64() != 0 || !request["control"].isNull()) {
      invalid();
    }
    // A second open throws like any other failure, and respond then closes the control that was
    // held.
    if (opened) throw Error("STALE_CONTROL_EPOCH", "A connection never reopens or replays an old controller");
    bound = node_resolve_vm_target(admission, request["target"], api);
    // Runs while `opened` is still false, so it covers the root, the links and the configuration
    // only.
    local_current();
    const Store store(bound->root, false);
    const Json::Value status = store.status(bound->config, left(5000));
    if (member(status, "state") != "running") throw Error("REQUIRES_RUNNING", "Control does not start a stopped VM");
    // A provisional token, set before the runtime is asked. runtime() needs its runtime id, and if
    // the open fails later, close() finds a token and still sends a release.
    token = object({{"session_id", "session-" + std::string(32, '0')},
                    {"epoch", 1},
                    {"runtime_id", member(status, "runtime_id")}});
    validate_node_control_token(token);
    // The grant is asked for again as the last step before control is taken, since resolving the
    // target and reading the status took time.
    node_channel_current(admission, api, left(5000));
    initiator_kind = arguments["owner_kind"].asString();
    const Json::Value answer = runtime(object({{"op", "control.open"}, {"owner_kind", initiator_kind}}));
    if (!node_exact_members(answer, {"session_id", "owner_kind", "epoch", "lease_ms"}) ||
        answer["owner_kind"] != Json::Value(initiator_kind) || !same(answer["lease_ms"], 10000)) {
      protocol();
    }
    token["session_id"] = answer["session_id"];
    token["epoch"] = answer["epoch"];
    // A round through JSON text gives the numbers the stored types of a parsed message.
    token = decode(encode(token));
    validate_node_control_token(token);
    opened = true;
    // Counted from the moment the answer arrived, and only after the answer and the new token
    // passed their checks.
    lease_until = node_monotonic_ns() + kLeaseNs;
    return describe(request["request_id"], 0, "held");
  }

  Json::Value dispatch(const Json::Value& request) {
    if (!node_exact_members(request,
                            {"schema_version", "request_id", "operation", "target", "sequence", "control", "arguments"}) ||
        request["schema_version"] != 1 || !text(request["request_id"], kId) || !request["operation"].isString() ||
        !unsigned64(request["sequence"])) {
      invalid();
    }
    if (ended) throw Error("STALE_CONTROL_EPOCH", "This connection's control ended; acquire a new session explicitly");
    validate_vm_target_binding(request["target"]);
    const std::string operation = request["operation"].asString();
    if (operation == "control-open") return open(request);
    // The watchdog looks only about twice a second, so the lease is tested here too; a key just
    // after its end is refused at once.
    if (!opened || token.isNull() || node_monotonic_ns() >= lease_until) {
      throw Error("STALE_CONTROL_EPOCH", "This control lease expired; no input was replayed");
    }
    if (request["target"] != bound->target) {
      throw Error("VM_LOCATION_CHANGED", "Input target differs from the acquired VM");
    }
    validate_node_control_token(request["control"]);
    if (!same(request["control"], token)) {
      throw Error("STALE_CONTROL_EPOCH", "Control token belongs to a different session/runtime");
    }
    const std::uint64_t sequence = request["sequence"].asUInt64();
    // Only the exact next number passes: after 1 and 2 only 3 does. Once 4096 is used, no further
    // request fits and the client must open a new session.
    if (sequence != next_sequence || sequence > kLargestSequence) {
      throw Error("INPUT_SEQUENCE_STALE",
                  "Input sequence is missing, repeated or out of order; never resend uncertain keys");
    }
    const Json::Value& arguments = request["arguments"];
    // compare looks at the first six characters at most, so a shorter operation name is simply
    // unequal.
    const bool input = operation.compare(0, 6, "input-") == 0;
    if (operation == "control-renew" || operation == "control-close") {
      if (!arguments.isObject() || !arguments.empty()) invalid();
    } else if (input) {
      // The prefix is cut off first: "input-key-down" is checked as action "key-down".
      validate_node_input_arguments(operation.substr(6), arguments);
    } else {
      invalid();
    }
    const std::int64_t now = node_monotonic_ns();
    // A window of one second that starts with a request, not a sliding one. The first request sets
    // the count to 1, the 120th brings it to 120 and passes, and the 121st makes it 121 and
    // throws. Renew and close count too; the open does not.
    if (now - rate_window_start < 1000 * kMs) {
      if (++rate_count > kRateBound) {
        throw Error("NODE_INPUT_CAPACITY", "Control input rate exceeded its finite connection bound");
      }
    } else {
      rate_window_start = now;
      rate_count = 1;
    }
    local_current();
    // Between the watchdog's checks a key reads the kept answer.
    node_channel_kept(admission, api, left(5000));
    // The number is used up before the document goes out, so it cannot be accepted twice, whatever
    // the runtime answers.
    ++next_sequence;
    Json::Value document = arguments;
    // Written over the copied arguments: session, epoch and op always come from this session's
    // state.
    document["session_id"] = token["session_id"];
    document["epoch"] = token["epoch"];
    document["op"] = operation == "control-renew"   ? std::string("control.renew")
                     : operation == "control-close" ? std::string("control.close")
                                                    : "input." + operation.substr(6);
    const Json::Value answer = runtime(document);
    const Json::Value& id = request["request_id"];
    if (operation == "control-renew") {
      if (!answer.isObject() || answer["session_id"] != token["session_id"] || !same(answer["epoch"], token["epoch"]) ||
          answer["owner_kind"] != Json::Value(initiator_kind) || !same(answer["lease_ms"], 10000)) {
        protocol();
      }
      // Extended only after the answer matched; a renewal that fails its check leaves the old end
      // in place and closes the session.
      lease_until = node_monotonic_ns() + kLeaseNs;
      return describe(id, sequence, "held");
    }
    if (operation == "control-close") {
      if (!answer.isObject() || answer["released"] != true) protocol();
      // Built before the token is cleared because the result still names it. Setting `ended`
      // afterwards keeps the destructor from sending a second release.
      const Json::Value result = describe(id, sequence, "released");
      token = Json::Value();
      ended = true;
      return result;
    }
    // "submitted" says only that the runtime took the input. An answer claiming a verified guest
    // result is refused as a protocol error.
    if (!answer.isObject() || answer["submitted"] != true || answer["guest_result_verified"] != false ||
        answer["runtime_id"] != token["runtime_id"] || !same(answer["epoch"], token["epoch"])) {
      protocol();
    }
    return object({{"schema", "orvik-node-input/1"},
                   {"target", bound->target},
                   {"request_id", id},
                   {"channel_id", admission.channel["channel_id"]},
                   {"sequence", Json::UInt64(sequence)},
                   {"control", token},
                   {"submitted", true},
                   {"guest_result_verified", false}});
  }
};

NodeInputSession::NodeInputSession(const NodeChannelAdmission& admission, CloudCall api, NodeInputExecutor executor)
    : impl_(std::make_unique<Impl>(admission, std::move(api), std::move(executor))) {}

NodeInputSession::~NodeInputSession() {
  // The order matters: stop, join, then close. After the join no watchdog is left, so close runs
  // without the lock; joining with the lock held could block for ever, since the watchdog takes
  // it.
  impl_->stop.exchange(true);
  if (impl_->keeper.joinable()) impl_->keeper.join();
  impl_->close();
}

// Turns every failure of dispatch into an envelope and ends control first. The client gets the
// error's code but a fixed message, so the inner text stays on the node.
Json::Value NodeInputSession::respond(const Json::Value& request) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // The id is echoed only when it has the allowed form; otherwise the answer carries null.
  const Json::Value id = request.isObject() && text(request["request_id"], kId) ? request["request_id"] : Json::Value();
  Json::Value envelope = object({{"schema_version", 1}, {"request_id", id}, {"ok", true}, {"error", Json::Value()}});
  try {
    envelope["data"] = impl_->dispatch(request);
    return envelope;
  } catch (const Error& e) {
    impl_->close();
    envelope["error"] =
        object({{"code", e.code},
                {"message", "The connection's exclusive guest control ended; input was not replayed"}});
  } catch (...) {
    impl_->close();
    envelope["error"] = object({{"code", "NODE_INPUT_UNAVAILABLE"},
                                {"message", "The connection's guest input outcome is unavailable; do not replay it"}});
  }
  envelope["ok"] = false;
  envelope["data"] = Json::Value();
  return envelope;
}

// The locking form for callers outside. respond and the watchdog use Impl::close directly, because
// they already hold this mutex and it cannot be locked twice.
void NodeInputSession::close() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->close();
}

Json::Value node_input_local_execute(const NodeVmTarget& target, const Json::Value& document, int timeout_ms) {
  Json::Value request = document;
  // Both ids are overwritten from the resolved target, so the document cannot name a machine other
  // than the one whose endpoint is called.
  request["root_id"] = target.target["root_id"];
  request["vm_id"] = target.target["vm_id"];
  const Json::Value reply = rpc(endpoint(target.root, target.target["vm_id"].asString()), request, timeout_ms);
  if (!reply.isObject() || !reply["ok"].isBool()) protocol();
  if (reply["ok"].asBool()) return reply["data"];
  const Json::Value& code = member(member(reply, "error"), "code");
  // A refusal's code is passed on only if it is upper case letters, digits and underscores, starts
  // with a letter and has at most 64 characters. Anything else is a protocol error.
  if (!code.isString() || !full_match(code.asString(), "[A-Z][A-Z0-9_]{0,63}")) protocol();
  throw Error(code.asString(), "The selected runtime refused remote control");
}

}  // namespace orvik
