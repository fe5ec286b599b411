// The client of exclusive remote control of one machine: one interactive
// channel opened by control-open, every later operation a numbered request
// on it with the token the open returned. A client is opened once; a close,
// an abandon or a failure past the argument checks ends it, and an outcome
// that may have reached the guest unverified is OUTCOME_UNKNOWN, never
// retried.
#include <optional>

#include "frontend/node/gateway.h"
#include "frontend/node/control_files.h"
#include "frontend/node/input.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

}  // namespace

// Carries one control session from open to close. The public methods choose an operation and a
// budget; call() checks the request, narrows the gateway deadline and turns failures into errors
// that say whether the request may have reached the node; exchange() builds the peer channel on
// control-open, sends the envelope and verifies the answer. held, ended, control and sequence are
// shared between calls: control-open must come first, its token and the next number go into each
// later request, and once ended is set it stays set.
struct NodeInputClient::Impl {
  NodeVmGateway gateway;
  Json::Value target;
  Json::Value scope;
  Json::Value grant;
  Json::Value control;
  std::string owner_kind;
  NodePeerConnector connector;
  std::unique_ptr<NodeClientChannel> channel;
  std::optional<NodeChannelAdmission> admission;
  std::unique_ptr<NodePeerChannel> peer;
  // control-open carries 0, so the first request after it carries 1 and the next 2.
  std::uint64_t sequence = 1;
  bool held = false;
  bool ended = false;

  Impl(const Json::Value& binding, const std::string& owner, int timeout_ms, CloudCall api, NodePeerConnector dial)
      : gateway(std::move(api), timeout_ms), target(binding), owner_kind(owner), connector(std::move(dial)) {
    validate_vm_target_binding(target);
    if (!connector || (owner_kind != "cli" && owner_kind != "sdl" && owner_kind != "web")) {
      throw Error("INVALID_ARGUMENT", "Remote control requires a fixed target and CLI/native/Web initiator");
    }
  }

  // Can run after a finished close, as the destructor does, so peer->close() has to accept a
  // second call. The peer pointer itself is kept.
  void abandon() {
    held = false;
    ended = true;
    control = Json::Value();
    if (peer) peer->close();
  }

  Json::Value call(const std::string& operation, const Json::Value& arguments, const std::string& request_id,
                   int timeout_ms) {
    if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) {
      throw Error("INVALID_ARGUMENT", "Use a fixed original VM request ID");
    }
    // The cast folds two checks into one: -1 becomes 4294967295 and fails like any value over
    // 300000. Zero passes and means no limit beyond the gateway's.
    if (static_cast<unsigned>(timeout_ms) > 300000u) {
      throw Error("INVALID_ARGUMENT", "Input command requires a finite per-operation deadline");
    }
    const std::int64_t d0 = gateway.deadline();
    // Puts the old deadline back on every exit, throws included; otherwise one short budget would
    // shrink all later calls.
    struct Restore {
      NodeVmGateway& g;
      std::int64_t d;
      ~Restore() { g.set_deadline(d); }
    } restore{gateway, d0};
    if (timeout_ms != 0) {
      // A budget can shorten the gateway deadline but not extend it. The multiplication is done in
      // 64 bits because 5000 ms is 5000000000 ns, too large for a 32-bit int.
      gateway.set_deadline(std::min<std::int64_t>(d0, node_monotonic_ns() + std::int64_t{timeout_ms} * 1000000));
    }
    // The checks before the try leave the session's state alone, so a malformed request ID does
    // not end it. Testing ended before held makes a closed client report STALE_CONTROL_EPOCH, not
    // CONTROL_SESSION_REQUIRED.
    if (ended) throw Error("STALE_CONTROL_EPOCH", "This control connection ended; explicitly acquire a new one");
    const bool opening = operation == "control-open";
    if (!opening && !held) {
      throw Error("CONTROL_SESSION_REQUIRED", "Open exclusive control before sending remote input");
    }
    if (opening && peer) throw Error("STALE_CONTROL_EPOCH", "Control is never reopened on its old channel");
    // Taken before exchange() advances sequence, so the error details name the number this request
    // carried.
    const std::uint64_t carried = opening ? 0 : sequence;
    const Json::Value details = object({{"target", target},
                                        {"sequence", Json::UInt64(carried)},
                                        {"operation", operation},
                                        {"retryable", false},
                                        {"guest_result_verified", false}});
    bool sent = false;
    bool rejected = false;
    try {
      return exchange(operation, arguments, request_id, opening, d0, sent, rejected);
    } catch (const Error& e) {
      abandon();
      // Before sending, the original error passes through. After sending, only a well-formed
      // rejection with a definite code does; a malformed answer, or a rejection coded
      // NETWORK_TIMEOUT, becomes OUTCOME_UNKNOWN.
      const bool uncertain = e.code == "OUTCOME_UNKNOWN" || e.code == "NETWORK_ERROR" ||
                             e.code == "NETWORK_TIMEOUT" || e.code == "NODE_INPUT_UNAVAILABLE";
      if (!sent || (rejected && !uncertain)) throw;
      throw Error("OUTCOME_UNKNOWN",
                  "Input acknowledgment was not verified; do not replay this input or reuse the old control session",
                  details);
    } catch (...) {
      abandon();
      if (!sent) throw Error("NODE_INPUT_UNAVAILABLE", "Remote control could not be opened");
      throw Error("OUTCOME_UNKNOWN", "Input result is unknown; do not reconnect and replay it", details);
    }
  }

  Json::Value exchange(const std::string& operation, const Json::Value& arguments, const std::string& request_id,
                       bool opening, std::int64_t d0, bool& sent, bool& rejected) {
    if (opening) {
      scope = gateway.scope(true);
      grant = gateway.grant(target, "input");
      channel = NodeClientChannel::interactive(gateway.bounded(), grant);
      admission = channel->take_connection();
      // The channel serves later calls too, so it is capped by the gateway's own deadline d0, not
      // by the shorter budget of this open.
      admission->deadline = std::min(admission->deadline, d0);
      if (admission->account != scope) {
        throw Error("NODE_AUTHORITY_CHANGED", "Control connection belongs to a different normal account");
      }
      peer = std::make_unique<NodePeerChannel>(*admission, connector,
                                               node_channel_guard(*admission, gateway.bounded()));
      peer->handshake();
    }
    // A key reads the channel's kept answer; each re-check reads the account once more.
    bool asked = false;
    node_channel_kept(*admission, gateway.bounded(), gateway.left(5000), &asked);
    // Compared with the account saved at open. Since sent is still false, a change here surfaces
    // as NODE_AUTHORITY_CHANGED, not as an unknown outcome.
    if (asked && gateway.scope(true) != scope) {
      throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before remote input");
    }
    const std::uint64_t carried = opening ? 0 : sequence;
    const Json::Value envelope = object({{"schema_version", 1},
                                         {"operation", operation},
                                         {"request_id", request_id},
                                         {"target", target},
                                         {"sequence", Json::UInt64(carried)},
                                         {"control", opening ? Json::Value() : control},
                                         {"arguments", arguments}});
    if (!opening) ++sequence;
    gateway.left(5000);
    // Set before the send, because a send that fails partway may still have delivered the request.
    sent = true;
    peer->send_payload(envelope);
    const Json::Value ack = peer->receive_payload(gateway.left(5000));
    if (!node_exact_members(ack, {"schema_version", "request_id", "ok", "data", "error"}) ||
        ack["schema_version"] != 1 ||
        ack["request_id"] != Json::Value(request_id) || !ack["ok"].isBool()) {
      throw Error("NODE_PROTOCOL_ERROR", "Input acknowledgment envelope differs");
    }
    if (!ack["ok"].asBool()) {
      const Json::Value& code = member(ack["error"], "code");
      if (!ack["data"].isNull() || !ack["error"].isObject() || !node_input::text(code, "[A-Z][A-Z0-9_]{0,63}")) {
        throw Error("NODE_PROTOCOL_ERROR", "Input rejection is malformed");
      }
      // Set after the form check, so a malformed rejection is treated as an unknown outcome.
      rejected = true;
      throw Error(code.asString(), "The remote control session ended; no input was replayed");
    }
    if (!ack["error"].isNull()) throw Error("NODE_PROTOCOL_ERROR", "Input acknowledgment contains an error");
    const Json::Value& result = ack["data"];
    const std::string channel_id = admission->channel["channel_id"].asString();
    if (operation.compare(0, 6, "input-") == 0) {
      validate_node_input_result(result, target, request_id, channel_id, carried, control);
    } else {
      validate_node_control_result(result, target, request_id, channel_id, carried,
                                   operation == "control-close" ? "released" : "held");
      // A renew or close must echo the token already held; an open has none yet, so its token is
      // accepted after the record check and stored below.
      if (result["initiator_kind"] != Json::Value(owner_kind) || (!opening && result["control"] != control)) {
        throw Error("NODE_PROTOCOL_ERROR", "Control acknowledgment belongs to a different lease");
      }
    }
    if (opening) {
      control = result["control"];
      // held turns true only once the answer is verified; until then the destructor sends no
      // control-close.
      held = true;
    }
    if (operation == "control-close") {
      held = false;
      ended = true;
      control = Json::Value();
      peer->close();
    }
    return result;
  }
};

NodeInputClient::NodeInputClient(const Json::Value& target, const std::string& owner_kind, int timeout_ms,
                                 CloudCall api, NodePeerConnector connector)
    : impl_(std::make_unique<Impl>(target, owner_kind, timeout_ms, std::move(api), std::move(connector))) {}

NodeInputClient::~NodeInputClient() {
  if (impl_->held && !impl_->ended) {
    // Best effort: a throw out of a destructor would terminate the program, so failures are
    // dropped and abandon() still runs. Timeout 0 leaves the gateway deadline in force.
    try {
      impl_->call("control-close", Json::Value(Json::objectValue), "input-release-" + uuid(), 0);
    } catch (...) {
    }
  }
  impl_->abandon();
}

namespace {

// call() reads 0 as no budget of its own, so a spent budget passed on would run up to the full
// gateway deadline. Refusing it here leaves the session usable.
void budget(int budget_ms) {
  if (budget_ms <= 0) throw Error("INVALID_ARGUMENT", "Input budget expired");
}

}  // namespace

Json::Value NodeInputClient::open(const std::string& id) {
  return impl_->call("control-open", object({{"owner_kind", impl_->owner_kind}}), id, 0);
}
Json::Value NodeInputClient::input(const std::string& action, const Json::Value& arguments, const std::string& id) {
  // Runs before call(), so arguments that do not fit the action are refused without ending the
  // session.
  validate_node_input_arguments(action, arguments);
  return impl_->call("input-" + action, arguments, id, 0);
}
Json::Value NodeInputClient::renew(const std::string& id) {
  return impl_->call("control-renew", Json::Value(Json::objectValue), id, 0);
}
Json::Value NodeInputClient::close(const std::string& id) {
  return impl_->call("control-close", Json::Value(Json::objectValue), id, 0);
}
Json::Value NodeInputClient::open_bounded(const std::string& id, int budget_ms) {
  budget(budget_ms);
  return impl_->call("control-open", object({{"owner_kind", impl_->owner_kind}}), id, budget_ms);
}
Json::Value NodeInputClient::input_bounded(const std::string& action, const Json::Value& arguments,
                                           const std::string& id, int budget_ms) {
  validate_node_input_arguments(action, arguments);
  budget(budget_ms);
  return impl_->call("input-" + action, arguments, id, budget_ms);
}
Json::Value NodeInputClient::renew_bounded(const std::string& id, int budget_ms) {
  budget(budget_ms);
  return impl_->call("control-renew", Json::Value(Json::objectValue), id, budget_ms);
}
Json::Value NodeInputClient::close_bounded(const std::string& id, int budget_ms) {
  budget(budget_ms);
  return impl_->call("control-close", Json::Value(Json::objectValue), id, budget_ms);
}
void NodeInputClient::abandon() { impl_->abandon(); }

// The returned client holds no control yet; open() must succeed before input, renew or close.
std::unique_ptr<NodeInputClient> node_cloud_input_client(const Json::Value& binding, const std::string& owner_kind,
                                                         int timeout_ms) {
  return std::make_unique<NodeInputClient>(binding, owner_kind, timeout_ms, cloud_api_request, node_cloud_connect_peer);
}

}  // namespace orvik
