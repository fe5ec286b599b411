// Sign-in by device authorization. The pending authorization on disk is
// rewritten after every answer that moves the sign-in on, so any invocation
// that fails can be continued with `login --resume <request-id>`; the claim
// proof that ties later requests to this device travels only in request
// bodies and never appears in a result.
#include <chrono>
#include <cstdio>
#include <thread>

#include "frontend/cloud/session/account.h"
#include "frontend/cloud/session/patterns.h"
#include "frontend/cloud/session/session.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/cloud/session/storage.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/opener.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

// Closed list of the keys a stored transaction may carry. checked_pending refuses a record holding
// a key outside it, so a field newly written by fresh_pending, create or poll_once has to be added
// here too, or the next invocation rejects its own file.
const std::set<std::string> kPendingMembers = {
    "schema_version", "request_id",  "app_id",         "platform",      "operating_system", "client_transaction_id",
    "claim_proof",    "claim_challenge", "status",     "transaction_id", "device_code",     "authorization_url",
    "user_code",      "expires_at",  "next_poll_at",   "interval_seconds", "delivery_id",   "account"};

// The two helpers separate the source of bad data: protocol is for an answer from the service,
// corrupt for the record on disk. Being noreturn, they can end a function that returns a value
// without a return statement after them.
[[noreturn]] void protocol(const std::string& message) { throw Error("AUTH_PROTOCOL_ERROR", message); }
[[noreturn]] void corrupt(const std::string& message) { throw Error("CREDENTIAL_CORRUPT", message); }

// Turns whatever scalar_text refuses into an empty string, so callers can pass a member straight
// to a pattern check or comparison without testing its type first. The login command relies on the
// same result to read an option that was not given as "not requested".
std::string text(const Json::Value& value) {
  std::string out;
  if (!account::scalar_text(value, out)) out.clear();
  return out;
}

// Zero stands for everything that is not a non-negative integer, such as -1, true or a string.
// That suits the callers: a schema version compared with 1 then simply fails to match.
uint64_t unsigned_of(const Json::Value& value) {
  return value.isIntegral() && !value.isBool() && value.isUInt64() ? value.asUInt64() : 0;
}

// Bounds are inclusive, so 1 and 60 pass while 0 and 61 are refused. The same check guards service
// answers and the stored record.
bool interval_valid(const Json::Value& value) {
  return value.isIntegral() && !value.isBool() && value.isUInt64() && value.asUInt64() >= 1 && value.asUInt64() <= 60;
}

std::string next_command(const Json::Value& p) { return "orvik login --resume " + text(p["request_id"]) + " --wait"; }

// Wraps the transaction in an outer object with its own schema_version. The transaction carries a
// second one inside, and checked_pending demands that both equal 1.
void pending_write(const Json::Value& p) { cloud_pending_write(object({{"schema_version", 1}, {"transaction", p}})); }

// Shared by poll, acknowledge and cancel, which add to it or send it as is. It needs the
// device_code that create stores, so it is meant for records that already have a transaction_id.
Json::Value proof_body(const Json::Value& p) {
  return object({{"appId", "app_orvik"},
                 {"platform", "desktop"},
                 {"deviceCode", p["device_code"]},
                 {"claimProof", p["claim_proof"]}});
}

// Builds the caller's view by picking named fields rather than copying the record and deleting
// from it. The claim proof and device code therefore stay out, and so does any field added to the
// record later unless it is listed here.
Json::Value public_pending(const Json::Value& p, bool browser_opened) {
  Json::Value view = object({{"status", p["status"]},
                             {"request_id", p["request_id"]},
                             {"credential_protection", cloud_credential_protection()},
                             {"browser_opened", browser_opened},
                             {"next_command", next_command(p)}});
  // A record still in the "creating" state has none of these yet, so absent ones are left out
  // instead of being shown as null.
  for (const char* name : {"authorization_url", "user_code", "expires_at", "next_poll_at"}) {
    if (p.isMember(name)) view[name] = p[name];
  }
  // The record keeps seconds and the result reports milliseconds: an interval of 5 becomes 5000.
  if (p.isMember("interval_seconds")) view["poll_after_ms"] = static_cast<Json::UInt64>(unsigned_of(p["interval_seconds"]) * 1000);
  return view;
}

Json::Value signed_in(const Json::Value& account, const std::string& request_id) {
  return success(object({{"status", "signed_in"},
                         {"account", account},
                         {"credential_protection", cloud_credential_protection()}}),
                 request_id, "completed");
}

// Checks the timing fields common to a creation answer and a poll answer. Both callers run it
// before touching the pending record, so rejected values never reach the disk.
void validate_state_fields(const Json::Value& answer) {
  if (!account::printable(answer["expiresAt"], 64) || !account::printable(answer["nextPollAt"], 64) ||
      !interval_valid(answer["intervalSeconds"])) {
    protocol("Authorization state values are invalid");
  }
  // The parsed times are discarded here; the calls serve only as a check, since wait_loop parses
  // the same text again when it compares times.
  account::parse_time(answer["expiresAt"].asString());
  account::parse_time(answer["nextPollAt"].asString());
}

bool link_valid(const Json::Value& value) {
  if (!value.isString()) return false;
  const std::string s = value.asString();
  return s.size() >= 8 && s.size() <= 2048 && s.compare(0, 8, "https://") == 0 &&
         s.find_first_of(std::string(" \t\r\n")) == std::string::npos;
}

void validate_created(const Json::Value& answer) {
  account::exact(answer,
                 {"deviceCode", "expiresAt", "intervalSeconds", "nextPollAt", "status", "transactionId", "userCode",
                  "verificationUri", "verificationUriComplete"},
                 "Device authorization");
  validate_state_fields(answer);
  // A new authorization can only start as "pending"; any other status is refused here, even one
  // that poll_once would accept.
  if (!cloud_pattern::uuid(text(answer["transactionId"])) || !cloud_pattern::opaque(text(answer["deviceCode"])) ||
      !cloud_pattern::user_code(text(answer["userCode"])) || text(answer["status"]) != "pending") {
    protocol("Device authorization values are invalid");
  }
  if (!link_valid(answer["verificationUri"]) || !link_valid(answer["verificationUriComplete"])) {
    protocol("Device authorization URL is invalid");
  }
}

// Algorithm of the stored record's checks; the file is left as it is.
Json::Value checked_pending(const Json::Value& stored) {
  // Both layers are tested before any field is read: the wrapper's version first, then that the
  // transaction is an object, because getMemberNames below needs one.
  if (!stored.isObject() || unsigned_of(member(stored, "schema_version")) != 1 || !member(stored, "transaction").isObject()) {
    corrupt("Pending Cloud authorization has an invalid schema");
  }
  const Json::Value& p = stored["transaction"];
  for (const auto& name : p.getMemberNames()) {
    if (!kPendingMembers.count(name)) corrupt("Pending Cloud authorization contains an unknown field");
  }
  // These fields exist from the moment fresh_pending writes the record, so they are required in
  // every state. Missing ones read as null and fail through text().
  const bool values = unsigned_of(p["schema_version"]) == 1 && cloud_pattern::request(text(p["request_id"])) &&
                      text(p["app_id"]) == "app_orvik" && text(p["platform"]) == "desktop" &&
                      text(p["operating_system"]) == "linux" &&
                      cloud_pattern::uuid(text(p["client_transaction_id"])) &&
                      cloud_pattern::opaque(text(p["claim_proof"])) &&
                      cloud_pattern::opaque(text(p["claim_challenge"])) && !text(p["status"]).empty();
  if (!values) corrupt("Pending Cloud authorization values are invalid");
  // A record without transaction_id is valid: it is what remains when creation was interrupted or
  // its outcome was unknown. Once the id is present, everything create stores along with it must
  // be present and well formed too.
  if (p.isMember("transaction_id")) {
    const bool receipt = cloud_pattern::uuid(text(p["transaction_id"])) &&
                         cloud_pattern::opaque(text(p["device_code"])) &&
                         cloud_pattern::user_code(text(p["user_code"])) &&
                         text(p["authorization_url"]).rfind("https://", 0) == 0 && interval_valid(p["interval_seconds"]);
    if (!receipt) corrupt("Pending Cloud authorization receipt is invalid");
    account::parse_time(text(p["expires_at"]));
    account::parse_time(text(p["next_poll_at"]));
  }
  // A delivery id is only useful with the account it was delivered for, because poll_once compares
  // that account with the saved credentials before acknowledging.
  if (p.isMember("delivery_id")) {
    if (!cloud_pattern::uuid(text(p["delivery_id"])) || !p.isMember("account")) {
      corrupt("Pending Cloud delivery receipt is invalid");
    }
    account::validate_account(p["account"]);
  }
  return p;
}

// The challenge is derived from the proof's base64url text, not from its raw bytes: digest the
// text, decode the hex, encode again. Creation sends only the challenge; the proof itself first
// leaves in a recover, poll, acknowledge or cancel body.
Json::Value fresh_pending(const std::string& request_id) {
  const std::string proof = account::base64url(account::from_hex(uuid() + uuid()));
  const std::string challenge = account::base64url(account::from_hex(digest(proof)));
  Json::Value p = object({{"schema_version", 1},
                          {"request_id", request_id},
                          {"app_id", "app_orvik"},
                          {"platform", "desktop"},
                          {"operating_system", "linux"},
                          {"client_transaction_id", account::transaction_uuid()},
                          {"claim_proof", proof},
                          {"claim_challenge", challenge},
                          {"status", "creating"}});
  // Written before the first request goes out. If the process dies during creation, the client
  // transaction id and proof are still on disk, and a resume can ask for the same authorization
  // instead of starting another.
  pending_write(p);
  return p;
}

// Picks the errors after which the service may or may not have carried out the request. create and
// acknowledge answer them with a command to resume, while other errors pass through unchanged.
bool outcome_unknown(const Error& e) {
  return e.code == "NETWORK_ERROR" || e.code == "AUTH_SERVICE_ERROR" || e.code == "OUTCOME_UNKNOWN";
}

// Fills p with the service's answer and stores it. On any error before that, p and the file keep
// their "creating" state, so the absent transaction_id makes the next resume come back here.
void create(Json::Value& p, bool resuming, int32_t timeout_ms) {
  Json::Value answer;
  try {
    try {
      answer = account::post("/device-authorizations",
                             object({{"appId", "app_orvik"},
                                     {"platform", "desktop"},
                                     {"deviceName", "orvik Linux desktop"},
                                     {"clientTransactionId", p["client_transaction_id"]},
                                     {"claimChallenge", p["claim_challenge"]},
                                     {"operatingSystem", "linux"}}),
                             timeout_ms, "");
    } catch (const Error& e) {
      // A conflict on a resumed request can mean the earlier attempt did reach the service, so the
      // authorization is fetched with the claim proof. In a first attempt there is nothing of ours
      // to recover, and the conflict is passed on.
      if (e.code != "AUTH_CONFLICT" || !resuming) throw;
      answer = account::post("/device-authorizations/recover",
                             object({{"appId", "app_orvik"},
                                     {"platform", "desktop"},
                                     {"clientTransactionId", p["client_transaction_id"]},
                                     {"claimProof", p["claim_proof"]}}),
                             timeout_ms, "");
    }
  } catch (const Error& e) {
    // The outer handler covers both the creation and the recovery request, so an unclear outcome
    // of either one leads to the same resume command.
    if (!outcome_unknown(e)) throw;
    throw Error("OUTCOME_UNKNOWN", "Cloud sign-in creation outcome is unknown; resume the same request",
                object({{"next_command", next_command(p)}}));
  }
  // Has to come before the assignments below: p is changed only once the whole answer has passed.
  validate_created(answer);
  p["transaction_id"] = answer["transactionId"];
  p["device_code"] = answer["deviceCode"];
  p["authorization_url"] = answer["verificationUriComplete"];
  p["user_code"] = answer["userCode"];
  p["expires_at"] = answer["expiresAt"];
  p["next_poll_at"] = answer["nextPollAt"];
  p["interval_seconds"] = answer["intervalSeconds"];
  p["status"] = answer["status"];
  pending_write(p);
}

// The transaction id goes into the path unescaped. It has matched the uuid pattern by then, either
// in validate_created or in checked_pending.
std::string authorization_path(const Json::Value& p, const char* action) {
  return "/device-authorizations/" + text(p["transaction_id"]) + "/" + action;
}

// Tells the service that the session has been stored. Only a "consumed" answer with acknowledged
// set to true removes the pending record; in every other outcome it stays, so the acknowledgement
// can be repeated.
Json::Value acknowledge(Json::Value& p, const Json::Value& account, int32_t timeout_ms, const std::string& request_id) {
  Json::Value body = proof_body(p);
  body["deliveryId"] = p["delivery_id"];
  Json::Value answer;
  try {
    answer = account::post(authorization_path(p, "acknowledge"), body, timeout_ms, "");
  } catch (const Error& e) {
    if (!outcome_unknown(e)) throw;
    // The session is already saved at this point, so an unclear outcome is reported as pending
    // rather than as an error. A resume finds delivery_id in the record and sends the
    // acknowledgement again without polling first.
    return success(object({{"status", "confirmation_pending"},
                           {"account", account},
                           {"credential_protection", cloud_credential_protection()},
                           {"next_command", next_command(p)}}),
                   request_id, "pending");
  }
  account::exact(answer, {"acknowledged", "status"}, "Device acknowledgement");
  if (text(answer["status"]) == "consumed" && answer["acknowledged"].isBool() && answer["acknowledged"].asBool()) {
    cloud_pending_remove();
    return signed_in(account, request_id);
  }
  protocol("Device acknowledgement was not accepted");
}

// One poll step: a finished envelope, or null to keep waiting.
Json::Value poll_once(Json::Value& p, int32_t timeout_ms, const std::string& request_id) {
  // A delivery id means an earlier step stored a session but did not finish acknowledging it. That
  // work is picked up here before any new poll.
  if (p.isMember("delivery_id")) {
    const Json::Value credentials = cloud_credentials_read(false);
    if (!credentials.isNull() && p.isMember("account")) {
      // Credentials of another account must not be confirmed under this delivery, so the sign-in
      // stops and both stored records are left as they are.
      if (credentials["account"] != p["account"]) {
        throw Error("AUTH_CONFLICT", "Saved Cloud account differs from the pending authorization");
      }
      return acknowledge(p, credentials["account"], timeout_ms, request_id);
    }
    // The credentials for this delivery are gone, so acknowledging would confirm a session this
    // device does not hold. Forgetting the delivery and going back to "approved" lets the poll
    // below ask for it again.
    p.removeMember("delivery_id");
    p.removeMember("account");
    p["status"] = "approved";
    pending_write(p);
  }
  const Json::Value answer = account::post(authorization_path(p, "poll"), proof_body(p), timeout_ms, "");
  if (text(member(answer, "status")) == "delivered") {
    account::exact(answer, {"account", "appId", "deliveryId", "platform", "session", "status"},
                   "Device session delivery");
    if (text(answer["appId"]) != "app_orvik" || text(answer["platform"]) != "desktop" ||
        !cloud_pattern::uuid(text(answer["deliveryId"]))) {
      protocol("Device session delivery is invalid");
    }
    // Session and account are both checked before the write, so a malformed delivery cannot
    // replace credentials already saved.
    account::validate_session(answer["session"]);
    account::validate_account(answer["account"]);
    // The order matters: credentials first, then the delivery id, then the acknowledgement.
    // Acknowledging earlier could remove the pending record while no session was stored. A stop
    // between the two writes leaves no delivery id, and the next step simply polls again.
    cloud_credentials_write(object({{"schema_version", 1},
                                    {"app_id", "app_orvik"},
                                    {"platform", "desktop"},
                                    {"session", answer["session"]},
                                    {"account", answer["account"]}}));
    p["delivery_id"] = answer["deliveryId"];
    p["account"] = answer["account"];
    p["status"] = "delivered";
    pending_write(p);
    return acknowledge(p, answer["account"], timeout_ms, request_id);
  }
  account::exact(answer, {"expiresAt", "intervalSeconds", "nextPollAt", "status"}, "Device authorization state");
  const std::string status = text(answer["status"]);
  static const std::set<std::string> known = {"pending", "approved", "slow_down", "denied", "canceled", "expired"};
  if (!known.count(status)) protocol("Device authorization status is invalid");
  // The "slow_down" status needs no branch of its own: the answer's new nextPollAt is stored
  // below, and wait_loop sleeps until that time.
  validate_state_fields(answer);
  p["status"] = status;
  p["expires_at"] = answer["expiresAt"];
  p["next_poll_at"] = answer["nextPollAt"];
  p["interval_seconds"] = answer["intervalSeconds"];
  pending_write(p);
  // These three states are final, so the record is removed before the error is thrown; otherwise
  // the next login would report a dead authorization as pending. The remaining states fall through
  // to the null that means keep waiting.
  if (status == "denied" || status == "canceled" || status == "expired") {
    cloud_pending_remove();
    const std::string code = status == "denied" ? "AUTH_DENIED" : status == "canceled" ? "AUTH_CANCELED" : "AUTH_EXPIRED";
    throw Error(code, "Cloud sign-in was " + status);
  }
  return Json::Value();
}

// Wall-clock time, needed because expires_at and next_poll_at are calendar times from the service.
// The wait budget uses the steady clock instead, so a clock adjustment cannot stretch or shorten
// it.
int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Repeats poll_once until it yields an envelope, the sign-in expires or the budget runs out. The
// budget starts here, so time spent in create is not deducted. A timeout of 0 returns the pending
// view without a single poll.
Json::Value wait_loop(Json::Value& p, int32_t timeout_ms, const std::string& request_id) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Clock::now() >= deadline) return success(public_pending(p, false), request_id, "pending");
    const int64_t next_poll = account::parse_time(text(p["next_poll_at"]));
    const int64_t expires = account::parse_time(text(p["expires_at"]));
    const int64_t now = wall_ms();
    // Expiry is judged locally before sleeping or polling, so an authorization past its time costs
    // no further request.
    if (now >= expires) {
      cloud_pending_remove();
      throw Error("AUTH_EXPIRED", "Cloud sign-in expired");
    }
    if (now < next_poll) {
      // Sleeps in slices of at most 250 ms so the deadline and expiry are looked at again in
      // between. With 600 ms to go, the slices are about 250, 250 and 100 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<int64_t>(next_poll - now, 1, 250)));
      continue;
    }
    // Time has passed since the check at the top, so the remainder is measured again. It becomes
    // the request's timeout, and less than one whole millisecond counts as none.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (rest < 1) return success(public_pending(p, false), request_id, "pending");
    Json::Value result;
    try {
      result = poll_once(p, static_cast<int32_t>(std::min<int64_t>(rest, INT32_MAX)), request_id);
    } catch (const Error& e) {
      // A poll that only ran out of the wait's own budget (all of the rest
      // was its budget) ends the wait like the budget itself: the sign-in is
      // still pending, not failed.
      if (e.code == "NETWORK_TIMEOUT" && member(e.details, "failure_kind") == "deadline_exceeded" && rest <= 30000) {
        return success(public_pending(p, false), request_id, "pending");
      }
      // Everything else ends the command with the error. A deadline failure with 12000 ms left
      // gives the pending result above, while the same failure with 45000 ms left is thrown on.
      throw;
    }
    if (!result.isNull()) return result;
  }
}

// The id must name the stored record, so a stale id cannot cancel a newer sign-in. A null p,
// meaning nothing is stored, gives the same NOT_FOUND.
Json::Value cancel(const Json::Value& p, const std::string& cancel_id, int32_t timeout_ms, const std::string& request_id) {
  if (p.isNull() || text(p["request_id"]) != cancel_id) {
    throw Error("NOT_FOUND", "Pending Cloud authorization was not found");
  }
  if (p.isMember("transaction_id")) {
    // The service is asked first. If the request throws or the answer has the wrong shape, the
    // local record survives and the cancellation can be tried again.
    const Json::Value answer = account::post(authorization_path(p, "cancel"), proof_body(p), timeout_ms, "");
    account::exact(answer, {"expiresAt", "intervalSeconds", "nextPollAt", "status"}, "Device cancellation");
    cloud_pending_remove();
    return success(object({{"status", answer["status"]}}), request_id, "completed");
  }
  // Without a transaction id there is no remote address to cancel. The creation request may still
  // have arrived, hence the "unknown" remote state in the result.
  cloud_pending_remove();
  return success(object({{"status", "canceled"}, {"remote_state", "unknown"}}), request_id, "completed");
}

// A terminal user approves while the command waits: the link and the code
// go to standard error before the wait, the envelope stays the one result.
void show_while_waiting(const Json::Value& p) {
  if (!p.isMember("authorization_url") || !p.isMember("user_code")) return;
  // The local string hides the text() helper inside this function, which is why the members are
  // read with asString().
  const std::string text = "To sign in to orvik Cloud, open " + p["authorization_url"].asString() +
                           " and approve the code " + p["user_code"].asString() + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Json::Value cloud_login_command(const Json::Value& options, const std::string& request_id) {
  if (!cloud_pattern::request(request_id)) throw Error("INVALID_ARGUMENT", "Invalid request ID");
  // Only a real JSON true sets a flag; a missing option, the string "true" or the number 1 all
  // count as off.
  auto flag = [&](const char* name) { return member(options, name).isBool() && options[name].asBool(); };
  const Json::Value& timeout_value = member(options, "timeout_ms");
  const int32_t timeout_ms = timeout_value.isInt() ? timeout_value.asInt() : 15000;
  const bool wait = flag("wait"), no_wait = flag("no_wait"), no_browser = flag("no_browser");
  const bool interactive = flag("interactive");
  const std::string resume = text(member(options, "resume"));
  const std::string cancel_id = text(member(options, "cancel"));
  if ((wait && no_wait) || (!resume.empty() && !cancel_id.empty()) ||
      (!resume.empty() && !cloud_pattern::request(resume)) || (!cancel_id.empty() && !cloud_pattern::request(cancel_id))) {
    throw Error("INVALID_ARGUMENT", "Invalid login option combination");
  }
  if (!cancel_id.empty() && (no_browser || no_wait || wait)) {
    throw Error("INVALID_ARGUMENT", "Login cancellation does not accept wait or browser options");
  }
  // An explicit choice wins over the default: wait forces waiting, no_wait prevents it, and with
  // neither the command waits only when interactive.
  const bool waiting = wait ? true : no_wait ? false : interactive;
  // Nothing is stored for a sign-in that could not reach any service.
  cloud_settings();

  // Comes before the lock because the lock file lives in the directory being prepared.
  cloud_auth_storage_prepare();
  // Held until the function returns, through the whole wait as well. Both stored records are read
  // after it is taken, so another login using this lock cannot change them between the reads and
  // the later writes.
  FileLock lock(cloud_auth_directory() / "authorization-operation.lock", true);
  const Json::Value credentials = cloud_credentials_read(false);
  const Json::Value stored = cloud_pending_read(false);
  Json::Value p = stored.isNull() ? Json::Value() : checked_pending(stored);

  if (!cancel_id.empty()) return cancel(p, cancel_id, timeout_ms, request_id);
  if (!resume.empty()) {
    if (p.isNull() || text(p["request_id"]) != resume) throw Error("NOT_FOUND", "Pending Cloud authorization was not found");
  } else if (!credentials.isNull() && p.isNull()) {
    return signed_in(credentials["account"], request_id);
  } else if (!p.isNull()) {
    // A plain login does not replace or advance an unfinished sign-in; it reports that one with
    // the command to resume it.
    return success(public_pending(p, false), request_id, "pending");
  } else {
    p = fresh_pending(request_id);
  }
  // True for a fresh record and for a resumed one whose creation never completed. The second
  // argument allows the recovery request only in the resumed case.
  if (!p.isMember("transaction_id")) create(p, !resume.empty(), timeout_ms);
  bool browser_opened = false;
  if (interactive && !no_browser && p.isMember("authorization_url")) {
    // Opening a browser is a convenience. Failure is only recorded in browser_opened, as the user
    // can still follow the link from the result or from the terminal.
    try {
      open_web_address(text(p["authorization_url"]));
      browser_opened = true;
    } catch (const Error&) {
      browser_opened = false;
    }
  }
  if (!waiting) return success(public_pending(p, browser_opened), request_id, "pending");
  if (interactive) show_while_waiting(p);
  return wait_loop(p, timeout_ms, request_id);
}

}  // namespace orvik
