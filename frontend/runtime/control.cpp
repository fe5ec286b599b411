// Exclusive control sessions: one client may hold the machine for a lease,
// and every end of a session lets go of the input it held down.
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/ymp.h"

namespace orvik {

namespace {

// The same ten-second lease in two units: this one sets control_deadline, while kLeaseMs is what
// control_open() reports to the client. Change both together (10000 ms * 1000000 = 10000000000
// ns), or clients will time their renewals by a wrong lease.
constexpr int64_t kLeaseNs = 10000000000;
constexpr int kLeaseMs = 10000;

}  // namespace

// Pressing "a" gives {"type":"key","data":{"down":true,"key":{"type":"ycode","data":"a"}}}.
Json::Value key_event(const std::string& key, bool down) {
  // The engine's protocol names a key by its key name under "ycode".
  Json::Value name(Json::objectValue);
  name["type"] = "ycode";
  name["data"] = key;
  Json::Value data(Json::objectValue);
  data["down"] = down;
  data["key"] = name;
  Json::Value event(Json::objectValue);
  event["type"] = "key";
  event["data"] = data;
  return event;
}

// The name is not checked here; input() also passes "wheel-up" and "wheel-down" for wheel steps.
Json::Value button_event(const std::string& button, bool down) {
  Json::Value data(Json::objectValue);
  data["down"] = down;
  data["button"] = button;
  Json::Value event(Json::objectValue);
  event["type"] = "btn";
  event["data"] = data;
  return event;
}

// An expired lease ends when this runs, not at the deadline itself; handle() calls it before each
// dispatched operation.
void Runtime::lease_upkeep() {
  if (!control_session.isNull()) {
    if (monotonic_ns() >= control_deadline) release();
  } else if (!held_keys.empty() || !held_buttons.empty()) {
    // Without a session, held input is left over from a tap whose release failed to go out.
    release();
  }
}

void Runtime::release() {
  Json::Value events(Json::arrayValue);
  for (const std::string& key : held_keys) events.append(key_event(key, false));
  for (const std::string& button : held_buttons) events.append(button_event(button, false));
  if (!events.empty() && engine && engine->alive()) {
    Json::Value arguments(Json::objectValue);
    arguments["events"] = events;
    // If this throws, the lines below are skipped: the held sets, session and epoch stay, so a
    // later release() can try again.
    engine->command("input-send-event", arguments, kEngineCommandMs);
  }
  held_keys.clear();
  held_buttons.clear();
  control_session = Json::Value();
  // Moves on even when nothing was held, so an epoch handed out earlier no longer passes
  // authorize().
  ++control_epoch;
}

void Runtime::authorize(const Json::Value& request, bool allow_when_diverged) {
  lease_upkeep();
  if (!config_consistent && !allow_when_diverged)
    throw Error("STATE_UNKNOWN",
                "Runtime and saved configuration diverged; stop and reconcile before further changes");
  if (control_session.isNull()) {
    // With no session open, requests pass freely, but one that names a session relies on a hold
    // that has ended and must not act as if it still had it.
    if (request.isMember("session_id")) throw Error("STALE_CONTROL_EPOCH", "Control session expired");
    return;
  }
  const Json::Value session_id = request.isMember("session_id") ? request["session_id"] : Json::Value("");
  const Json::Value& session = control_session;
  if (session_id != session["session_id"]) {
    Json::Value details(Json::objectValue);
    details["owner_kind"] = session["owner_kind"];
    details["epoch"] = Json::UInt64(control_epoch);
    throw Error("CONTROL_BUSY", "VM has an active exclusive control session", details);
  }
  // An epoch that is not an unsigned integer can never be the current one.
  const Json::Value& epoch = request["epoch"];
  const bool current = epoch.isNull() ? control_epoch == 0
                                      : (epoch.isUInt64() && epoch.isIntegral() && epoch.asUInt64() == control_epoch);
  if (!current) throw Error("STALE_CONTROL_EPOCH", "Control epoch expired");
}

Json::Value Runtime::control_open(const Json::Value& request) {
  const Json::Value& requested = request["owner_kind"];
  const std::string owner = requested.isNull() ? std::string("cli") : (requested.isString() ? requested.asString() : "");
  if (owner != "cli" && owner != "sdl" && owner != "web") throw Error("INVALID_ARGUMENT", "Invalid control owner");
  if (!control_session.isNull()) {
    const Json::Value& session = control_session;
    // A "sdl" or "web" client may take over from a "cli" session; every other pairing is refused,
    // including "web" over "sdl" and "cli" over "cli".
    if (session["owner_kind"] != Json::Value("cli") || owner == "cli")
      throw Error("CONTROL_BUSY", "Another controller owns this VM");
  }
  // Must come before control_epoch is copied below: it drops a displaced session's held input and
  // raises the epoch, so a copy made earlier would be stale at once.
  release();
  Json::Value session(Json::objectValue);
  session["session_id"] = "session-" + uuid();
  session["owner_kind"] = owner;
  session["epoch"] = Json::UInt64(control_epoch);
  session["lease_ms"] = kLeaseMs;
  control_session = session;
  control_deadline = monotonic_ns() + kLeaseNs;
  return session;
}

Json::Value Runtime::control_renew_or_close(const Json::Value& request, bool close) {
  authorize(request, false);
  // authorize() accepts a request without a session_id when no session is open, so that case still
  // has to be refused here.
  if (control_session.isNull()) throw Error("STALE_CONTROL_EPOCH", "No active control session");
  if (close) {
    release();
    Json::Value result(Json::objectValue);
    result["released"] = true;
    result["epoch"] = Json::UInt64(control_epoch);
    return result;
  }
  control_deadline = monotonic_ns() + kLeaseNs;
  return control_session;
}

}  // namespace orvik
