// The closed documents of an input channel, checked alike on both ends: the
// argument documents of the input actions, the control token and the two
// result records; and the small pieces the node and the client share.
#include <set>

#include "frontend/node/control_files.h"
#include "frontend/node/input.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {

namespace node_input {

// The length cap is tested before the pattern, so an oversized string is refused without being
// matched at all; a value that is not a string gives false rather than an exception.
bool text(const Json::Value& value, const char* pattern) {
  return value.isString() && value.asString().size() <= 200 && full_match(value.asString(), pattern);
}

// JsonCpp's isUInt64 also accepts a whole-valued real such as 3.0, while negatives, fractions and
// booleans fail. Callers run this before asUInt64, which throws on a value it cannot convert.
bool unsigned64(const Json::Value& value) { return value.isNumeric() && !value.isBool() && value.isUInt64(); }

void protocol() { throw Error("NODE_PROTOCOL_ERROR", "Remote input result differs from its exact control connection"); }

void invalid() { throw Error("INVALID_ARGUMENT", "Use a fixed bounded guest input operation"); }

void history() {
  throw Error("NODE_INPUT_HISTORY_INVALID", "Preserve the original private input record; it cannot authorize replay");
}

// Copies only three members of the record; retryable is fixed to false whatever state the record
// is in, so a caller is not invited to send the request again.
Json::Value replay_error(const Json::Value& record) {
  return object({{"request_ref", record["request_ref"]},
                 {"target", record["target"]},
                 {"state", record["state"]},
                 {"retryable", false},
                 {"guest_result_verified", false}});
}

bool unavailable(const std::string& code) {
  return code == "STATE_UNKNOWN" || code == "NETWORK_TIMEOUT" || code == "NODE_CLIENT_UNAVAILABLE";
}

// The time left until `deadline`, capped at `limit`, which must not be negative because it is cast
// to unsigned. The deadline has to be on the host_uptime_ms clock. With 800 ms left and a limit of
// 5000 the result is 800; with exactly 0 left it throws.
int startup_budget(std::uint64_t deadline, int limit) {
  const std::uint64_t now = host_uptime_ms();
  // Must precede the subtraction below, which is unsigned and would wrap to a huge budget once the
  // deadline has passed.
  if (now >= deadline) {
    throw Error("NODE_INPUT_REQUEST_EXPIRED",
                "Input client startup reached this command's deadline; no input was submitted");
  }
  // The minimum is taken in 64 bits before narrowing, so a far deadline cannot overflow the int.
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), deadline - now));
}

}  // namespace node_input

namespace {

using node_input::protocol;
using node_input::text;
using node_input::unsigned64;

// A whole number within [low, high] that fits 32 bits.
bool bounded_int(const Json::Value& value, int low, int high) {
  // isInt guards asInt, which throws for numbers outside the int range.
  return value.isNumeric() && !value.isBool() && value.isInt() && value.asInt() >= low && value.asInt() <= high;
}

// Splits the key at each '+' and requires distinct, non-empty names, at most eight. As a chord,
// "ctrl+alt+x" passes with three names, while "a+" fails on its empty last piece and "a+a" on the
// repeat. Names are checked for their characters only, not against a list of known keys.
bool keys(const Json::Value& arguments, bool chord) {
  if (!node_exact_members(arguments, {"key"}) || !text(arguments["key"], "[a-z0-9_+-]{1,64}")) return false;
  const std::string key = arguments["key"].asString();
  std::set<std::string> names;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t plus = key.find('+', begin);
    const std::string piece = key.substr(begin, plus == std::string::npos ? std::string::npos : plus - begin);
    // Runs before the end-of-string test so that the last piece is checked too.
    if (piece.empty() || !names.insert(piece).second || names.size() > 8) return false;
    if (plus == std::string::npos) return true;
    if (!chord) return false;
    begin = plus + 1;
  }
}

// The checks both result records share, after their member sets.
void shared(const Json::Value& result, const Json::Value& target, const std::string& request_id,
            const std::string& channel_id, std::uint64_t sequence) {
  validate_vm_target_binding(target);
  // The sequence is compared as a number because JsonCpp's equality also compares types: a signed
  // 1 and an unsigned 1 would differ.
  if (result["target"] != target || result["request_id"] != Json::Value(request_id) ||
      result["channel_id"] != Json::Value(channel_id) || !unsigned64(result["sequence"]) ||
      result["sequence"].asUInt64() != sequence) {
    protocol();
  }
  validate_node_control_token(result["control"]);
}

}  // namespace

void validate_node_input_arguments(const std::string& action, const Json::Value& a) {
  // Stays false for an action that no branch names, so unknown actions are refused with the same
  // error as bad arguments.
  bool ok = false;
  if (action == "key") {
    ok = keys(a, true);
  } else if (action == "key-down" || action == "key-up") {
    ok = keys(a, false);
  } else if (action == "move") {
    // The member check comes first in each branch, so the lookups after it run only on a document
    // of the expected shape. Both modes share one coordinate range.
    ok = node_exact_members(a, {"mode", "x", "y"}) && (a["mode"] == "relative" || a["mode"] == "absolute") &&
         bounded_int(a["x"], -1000000, 1000000) && bounded_int(a["y"], -1000000, 1000000);
  } else if (action == "button") {
    ok = node_exact_members(a, {"button", "state"}) && text(a["button"], "left|middle|right") &&
         text(a["state"], "click|down|up");
  } else if (action == "wheel") {
    // Zero steps are refused although zero lies inside the range.
    ok = node_exact_members(a, {"steps"}) && bounded_int(a["steps"], -100, 100) && a["steps"].asInt() != 0;
  }
  if (!ok) node_input::invalid();
}

// Checks form only; whether the token belongs to the current session is for the caller to compare.
// Epoch 0 is not valid.
void validate_node_control_token(const Json::Value& token) {
  if (!node_exact_members(token, {"session_id", "epoch", "runtime_id"}) ||
      !text(token["session_id"], "session-[0-9a-f]{32}") ||
      !text(token["runtime_id"], "run-[0-9a-f]{32}") || !unsigned64(token["epoch"]) || token["epoch"].asUInt64() == 0) {
    protocol();
  }
}

void validate_node_input_result(const Json::Value& result, const Json::Value& target, const std::string& request_id,
                                const std::string& channel_id, std::uint64_t sequence, const Json::Value& control) {
  if (!node_exact_members(result, {"schema", "target", "request_id", "channel_id", "sequence", "control", "submitted",
                      "guest_result_verified"})) {
    protocol();
  }
  shared(result, target, request_id, channel_id, sequence);
  // The token must equal the one passed in, not merely be well formed. The two flags are fixed: a
  // result reports that input was submitted and does not claim that the guest acted on it.
  if (result["schema"] != "orvik-node-input/1" || result["control"] != control || result["submitted"] != true ||
      result["guest_result_verified"] != false) {
    protocol();
  }
}

// Unlike an input result, the token here is checked for form only, as there is no expected token
// to compare it with.
void validate_node_control_result(const Json::Value& result, const Json::Value& target, const std::string& request_id,
                                  const std::string& channel_id, std::uint64_t sequence, const std::string& state) {
  if (!node_exact_members(result, {"schema", "target", "request_id", "channel_id", "sequence", "next_sequence",
                                   "control", "state", "owner_kind", "initiator_kind", "lease_ms"})) {
    protocol();
  }
  shared(result, target, request_id, channel_id, sequence);
  const Json::Value& lease = result["lease_ms"];
  // The next sequence must follow directly: an open at sequence 0 has to announce 1. The lease
  // depends on the expected state, 10000 for "held" and 0 for any other.
  if (result["schema"] != "orvik-node-control/1" || result["state"] != Json::Value(state) ||
      result["owner_kind"] != "remote" || !text(result["initiator_kind"], "cli|sdl|web") ||
      !unsigned64(result["next_sequence"]) || result["next_sequence"].asUInt64() != sequence + 1 ||
      !unsigned64(lease) || lease.asUInt64() > 0xffffffffu || lease.asUInt64() != (state == "held" ? 10000u : 0u)) {
    protocol();
  }
}

}  // namespace orvik
