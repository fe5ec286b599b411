// The machine endpoint's dispatcher: identity checks, the one-mutation-at-a-
// time rule, the status operation, power actions and recording.
#include <mutex>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/ymp.h"

namespace orvik {

namespace {

// For example, accepted("power_action", "hard_reset") gives
// {"accepted":true,"power_action":"hard_reset"}.
Json::Value accepted(const char* key, const Json::Value& value) {
  Json::Value data(Json::objectValue);
  data["accepted"] = true;
  data[key] = value;
  return data;
}

}  // namespace

Json::Value Runtime::handle(const Json::Value& request) {
  if (!request.isObject() || request["vm_id"] != Json::Value(vm_id) ||
      request["root_id"] != member(store.record, "root_id"))
    throw Error("IDENTITY_MISMATCH", "Runtime request identity mismatch");
  const std::string op = text_of(member(request, "op"));
  if (request.isMember("expected_runtime_id") && request["expected_runtime_id"] != Json::Value(runtime_id))
    throw Error("STALE_RUNTIME", "Request belongs to a different runtime; no input was sent");
  const std::string request_id = text_of(member(request, "request_id"));

  if (op == "status") {
    Json::Value data;
    {
      // Copies the last published snapshot under its own mutex, so status answers even while a
      // long operation holds operation_mutex. The busy flag is read live afterwards, since the
      // snapshot may predate the running operation.
      std::lock_guard<std::mutex> guard(status_mutex);
      data = published_status;
    }
    data["operation_busy"] = operation_busy.load();
    return success(data, request_id, "completed");
  }
  if (op == "record.status") {
    Json::Value query(Json::objectValue);
    query["vm_id"] = vm_id;
    return success(runtime_deps::recording_status(store, query), request_id, "completed");
  }
  if (op == "screen.info" || op == "screen.capture")
    return success(screen(request, op == "screen.capture"), request_id, "completed");

  bool idle = false;
  // Claims the flag in one atomic step, so of two simultaneous requests one proceeds and the other
  // fails at once instead of waiting its turn.
  if (!operation_busy.compare_exchange_strong(idle, true))
    throw Error("OPERATION_BUSY", "Another VM operation is in progress; no input was queued");
  std::unique_lock<std::mutex> lock(operation_mutex);
  // Runs on success and on failure, with operation_mutex still held. An error from publish() is
  // dropped so that it cannot replace the operation's own result or error.
  auto finish = [this] {
    operation_busy = false;
    try {
      publish();
    } catch (...) {
    }
  };
  Json::Value envelope;
  try {
    lease_upkeep();
    envelope = success(dispatch(request, op), request_id, "completed");
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return envelope;
}

Json::Value Runtime::dispatch(const Json::Value& request, const std::string& op) {
  // Recording and control operations skip the authorize() call below: recording works while
  // another client holds the session, and renew and close do their own check.
  if (op == "record.start") return runtime_deps::recording_start(store, config, record, request);
  if (op == "record.stop") return runtime_deps::recording_stop(store, config, text_of(member(request, "recording_id")));
  if (op == "control.open") return control_open(request);
  if (op == "control.renew") return control_renew_or_close(request, false);
  if (op == "control.close") return control_renew_or_close(request, true);

  // Only poweroff is let through when the running and saved configuration differ, so a diverged
  // machine can still be stopped.
  authorize(request, op == "poweroff");
  const Json::Value none(Json::objectValue);
  if (op == "reset") {
    // Lets go of held keys before the reset, which also ends any control session; its owner has to
    // open a new one.
    release();
    engine->command("system_reset", none, kEngineCommandMs);
    return accepted("power_action", "hard_reset");
  }
  if (op == "poweroff") {
    stopping = true;
    // Publishes now rather than waiting for finish(), so the stopping state is out before the
    // engine is told to quit.
    publish();
    engine->command("quit", none, kEngineCommandMs);
    return accepted("power_action", "forced_poweroff");
  }
  if (op == "shutdown") {
    engine->command("system_powerdown", none, kEngineCommandMs);
    // The engine took the request, but whether the guest acts on it is unknown, hence false.
    return accepted("guest_shutdown_confirmed", false);
  }
  if (op == "media.attach" || op == "media.eject") return media_change(request, op == "media.attach");
  if (op == "network.set") return network_set(request);
  // "input.key-down" reaches input() as "key-down"; an op shorter than the prefix simply does not
  // match.
  if (op.compare(0, 6, "input.") == 0) return input(request, op.substr(6));
  if (op == "reboot")
    throw Error("NOT_SUPPORTED", "Graceful reboot requires a guest-supported mechanism; no hard reset was sent");
  throw Error("INVALID_ARGUMENT", "Unknown runtime operation");
}

}  // namespace orvik
