// The client's record of every remote input request, the replay barrier: a
// request repeated under its id gets the first outcome or is refused, never
// carried out twice. Records are closed documents, bounded one by one and
// as a whole, replaced atomically under the journal's admission lock; and
// the read-back of a request by its reference.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "frontend/image/canonical_json.h"
#include "frontend/node/control_files.h"
#include "frontend/node/input.h"
#include "frontend/node/input_journal.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/vm_target.h"

namespace fs = std::filesystem;

namespace orvik {
namespace node_input {
namespace {

// Bytes in one encoded record, applied both when writing and when reading.
constexpr std::size_t kRecordBound = 16384;
constexpr std::size_t kRecords = 4096;
// 32 MiB in all. 4096 records of full size would need twice that, so this limit is reached before
// the record count once records average more than 8192 bytes.
constexpr std::uintmax_t kTotalBytes = 33554432;
const char* const kAccountText = "[A-Za-z0-9_-]{1,200}";
// The closed list of operations, used for new requests and stored records alike. A new entry also
// needs its checks in command_shape() and its result form in data_shape().
const char* const kOperations =
    "control-open|control-renew|control-close|input-key|input-key-down|input-key-up|input-move|input-button|"
    "input-wheel";

// The checks that follow each call rely on history() not returning.
void require(bool condition) {
  if (!condition) history();
}

// A record without a result has a null digest. The canonical form keeps the digest independent of
// member order.
Json::Value result_digest(const Json::Value& result) {
  return result.isNull() ? Json::Value() : Json::Value(digest(cloud_canonical_json(result)));
}

// The data of a completed result, by the record's operation.
void data_shape(const Json::Value& record, const Json::Value& data) {
  const std::string operation = record["operation"].asString();
  if (operation == "control-open" || operation == "control-renew") {
    // The same members that the hub's descriptor() builds; the two lists must be changed together.
    exact(data, {"session_id", "epoch", "runtime_id", "owner_kind", "lease_ms", "target", "request_ref",
                 "connection_owned"});
    require(text(data["session_id"], "session-[0-9a-f]{32}") && text(data["runtime_id"], "run-[0-9a-f]{32}") &&
            text(data["owner_kind"], "cli|sdl|web") && data["lease_ms"] == 10000 && data["connection_owned"] == true);
  } else if (operation == "control-close") {
    exact(data, {"released", "epoch", "target", "request_ref"});
    require(data["released"] == true);
  } else {
    // Only one-shot input reports a release state, so the presence of that member picks the list
    // to check against. isObject() comes first because isMember() needs an object.
    if (data.isObject() && data.isMember("control_release_state")) {
      exact(data, {"submitted", "guest_result_verified", "runtime_id", "epoch", "target", "request_ref",
                   "control_release_state"});
      require(text(data["control_release_state"], "released|unconfirmed"));
    } else {
      exact(data, {"submitted", "guest_result_verified", "runtime_id", "epoch", "target", "request_ref"});
    }
    // A stored result that claims a verified guest effect is refused.
    require(data["submitted"] == true && data["guest_result_verified"] == false &&
            text(data["runtime_id"], "run-[0-9a-f]{32}"));
  }
  // Ties the result to its own record, so data from another request or target does not pass. Epoch
  // 0 is the value of a session that has not been opened.
  require(data["target"] == record["target"] && data["request_ref"] == record["request_ref"] &&
          unsigned64(data["epoch"]) && data["epoch"].asUInt64() != 0);
}

// With create false this only works out the path, so a lookup leaves no directories behind.
fs::path journal_directory(bool create) {
  const fs::path control = node_control_path();
  const fs::path dir = control / "client-input-requests";
  // Both levels are tested before anything is created, so a link cannot lead the records to
  // another place.
  if (is_symbolic_link(control) || is_symbolic_link(dir)) throw Error("ACCESS_DENIED", "Input history cannot be a directory alias");
  if (create) {
    node_control_storage_directory();
    ensure_private_directory(dir);
  }
  return dir;
}

}  // namespace

// Whole milliseconds left, rounded down and capped, or an exception when less than one remains.
// With 7,400,000 ns left, a cap of 5000 gives 7 and a cap of 5 gives 5; with 900,000 ns left it
// throws. Callers ask just before each step, so the steps share one deadline.
int Budget::left(int cap) const {
  const std::int64_t ms = (deadline - node_monotonic_ns()) / 1000000;
  if (ms < 1) {
    throw Error("NODE_INPUT_REQUEST_EXPIRED", "Input request expired before another effect was submitted");
  }
  return static_cast<int>(std::min<std::int64_t>(ms, cap));
}

// A missing member is as wrong as an extra one.
void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!node_exact_members(value, names)) history();
}

// Leaves out session_family_id, which belongs to a login and not to the owner, so records stay
// readable after a new login.
Json::Value account_owner(const Json::Value& account) {
  return object({{"app_id", account["app_id"]}, {"owner_id", account["owner_id"]}});
}

// The request ID comes last and its pattern allows no slash, so node_input_read_request() can cut
// it out of the reference again.
std::string ref_for(const Json::Value& target, const std::string& request_id) {
  return target["node_id"].asString() + "/" + target["root_id"].asString() + "/input/" + request_id;
}

// Asks who is logged in now. The session family is kept in the result because the hub ties control
// sessions to one login.
Json::Value current_account(const CloudCall& api, const Budget& budget) {
  // Taken before the call, so an expired request makes no network call; the call itself gets at
  // most 5 seconds.
  const int t = budget.left(5000);
  const Json::Value a = api("GET", "/nodes/authority", Json::Value(), "input-authority-" + uuid(), t);
  if (!a.isObject() || !text(a["app_id"], kAccountText) || !text(a["owner_id"], kAccountText) ||
      !text(a["session_family_id"], kAccountText)) {
    throw Error("NODE_AUTHORITY_CHANGED", "Normal account authority is unavailable");
  }
  // Both times come from the same answer, so the local clock plays no part. Equal times count as
  // expired.
  if (!(node_protocol_time_ms(a["observed_at"]) < node_protocol_time_ms(a["authority_expires_at"]))) {
    throw Error("NODE_AUTHORITY_CHANGED", "Normal input authority expired");
  }
  return object({{"app_id", a["app_id"]}, {"owner_id", a["owner_id"]}, {"session_family_id", a["session_family_id"]}});
}

// Returns quietly if the node is enrolled and the target's root gives the operator or manager
// role, and throws otherwise. Nothing is cached, so a withdrawn role takes effect on the next
// request.
void current_grant(const CloudCall& api, const Json::Value& target, const Budget& budget) {
  const int t = budget.left(5000);
  const Json::Value n =
      api("GET", "/nodes/" + target["node_id"].asString(), Json::Value(), "input-permission-" + uuid(), t);
  if (!n.isObject() || n["node_id"] != target["node_id"] || n["state"] != "enrolled" || !n["roots"].isArray() ||
      n["roots"].size() > 64) {
    throw Error("NODE_PERMISSION_DENIED", "The current node no longer grants access to this input record");
  }
  for (const Json::Value& root : n["roots"]) {
    if (root.isObject() && root["root_id"] == target["root_id"] &&
        (root["role"] == "operator" || root["role"] == "manager")) {
      return;
    }
  }
  throw Error("NODE_PERMISSION_DENIED", "The current root does not grant guest input");
}

// Runs on every save and every read, so both sides keep one form. A null result passes here;
// read_record() decides in which states it may be missing.
void result_shape(const Json::Value& record) {
  const Json::Value& result = record["result"];
  if (result.isNull()) return;
  exact(result, {"schema_version", "request_id", "ok", "operation_state", "observed_at", "data", "error"});
  require(result["schema_version"] == 1 && result["request_id"] == record["request_id"] && result["ok"].isBool());
  // Called for its check of the time format; the value is not used.
  node_protocol_time_ms(result["observed_at"]);
  if (!result["ok"].asBool()) {
    // A failure goes only with the states rejected and unknown, and carries no data.
    require((record["state"] == "rejected" || record["state"] == "unknown") && result["data"].isNull() &&
            (result["operation_state"] == "rejected" || result["operation_state"] == "unknown"));
    const Json::Value& error = result["error"];
    exact(error, {"code", "message", "retry", "details"});
    require(text(error["code"], "[A-Z][A-Z0-9_]{0,63}") && error["message"].isString() &&
            error["message"].asString().size() <= 512 && error["retry"] == "explicit_only");
    const Json::Value& details = error["details"];
    exact(details, {"request_ref", "target", "state", "retryable", "guest_result_verified"});
    // The details must repeat the record's reference, target and state, so the state has to be set
    // before the error is built.
    require(details["request_ref"] == record["request_ref"] && details["target"] == record["target"] &&
            details["state"] == record["state"] && details["retryable"] == false &&
            details["guest_result_verified"] == false);
    return;
  }
  require(record["state"] == "completed" && result["operation_state"] == "completed" && result["error"].isNull());
  data_shape(record, result["data"]);
}

// Stamps the caller's record with a new time and digest, checks it, and replaces the file. It also
// runs for updates, so each change of state passes the same limits.
void save_record(const fs::path& path, Json::Value& record) {
  record["updated_at"] = timestamp();
  record["result_sha256"] = result_digest(record["result"]);
  // Checked before writing, because a malformed record would later fail in read_record() and lose
  // its outcome.
  result_shape(record);
  const std::string content = encode(record);
  if (content.size() > kRecordBound) throw Error("NODE_INPUT_HISTORY_FULL", "Input record exceeds its finite limit");
  const fs::path dir = path.parent_path();
  // Optional so that the lock can be tried repeatedly in the loop and still be held until the
  // function ends. Counting and writing thus form one step, and two writers cannot both take the
  // last free place.
  std::optional<FileLock> lock;
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    try {
      lock.emplace(dir / "admission.lock", false);
      break;
    } catch (const Error& e) {
      // Only a busy lock is retried, every 5 ms for about half a second; any other error goes up
      // at once.
      if (e.code != "OPERATION_BUSY" || std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(500)) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Starts with the new content, and the loop skips this record's old file, so an update is not
  // counted twice. With 4095 other records this one is the 4096th and fits; with 4096 others it is
  // refused.
  std::size_t count = 1;
  std::uintmax_t total = content.size();
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A link, directory or other special entry stops the save, since the totals could not be
    // relied on.
    if (entry.is_symlink() || !entry.is_regular_file()) history();
    // The lock files live in the same directory and do not count as records.
    if (entry.path() == path || entry.path().extension() != ".json") continue;
    const std::uintmax_t size = entry.file_size();
    if (size > kRecordBound) history();
    ++count;
    total += size;
  }
  // Nothing is deleted to make room: a request whose record was gone would look new and could be
  // carried out a second time.
  if (count > kRecords || total > kTotalBytes) {
    throw Error("NODE_INPUT_HISTORY_FULL",
                "Input replay barriers require explicit maintenance; do not discard an unknown request");
  }
  atomic_write(path, content, true, true, false);
}

// Reads a record and checks it from scratch, as the file may have changed since it was saved. It
// does not compare the record with its file name, so callers must match the request ID or the
// reference themselves.
Json::Value read_record(const fs::path& path) {
  Json::Value record;
  if (!read_control_file(path, kRecordBound, record, history)) history();
  exact(record, {"schema_version", "account", "request_id", "request_ref", "reference", "target", "operation",
                 "semantic_sha256", "state", "result", "result_sha256", "updated_at"});
  require(record["schema_version"] == 1 && text(record["request_id"], "[A-Za-z0-9_-]{1,100}") &&
          record["reference"].isString() && !record["reference"].asString().empty() &&
          record["reference"].asString().size() <= 4096 && text(record["operation"], kOperations) &&
          text(record["semantic_sha256"], "[0-9a-f]{64}") &&
          text(record["state"], "prepared|attempted|completed|rejected|unknown"));
  validate_vm_target_binding(record["target"]);
  // Rebuilt from target and ID, so a stored reference cannot point to another node or root than
  // the record does.
  require(record["request_ref"] == Json::Value(ref_for(record["target"], record["request_id"].asString())));
  exact(record["account"], {"app_id", "owner_id"});
  require(text(record["account"]["app_id"], kAccountText) && text(record["account"]["owner_id"], kAccountText));
  node_protocol_time_ms(record["updated_at"]);
  // Finished states need a result and pending ones must have none. For unknown both are accepted;
  // if a result is there, result_shape() requires it to be a failure.
  const Json::Value& state = record["state"];
  if (state == "completed" || state == "rejected") {
    require(record["result"].isObject() && record["result"]["ok"].isBool());
  } else if (state == "prepared" || state == "attempted") {
    require(record["result"].isNull());
  }
  // Finds a result that was altered after it was saved.
  require(record["result_sha256"] == result_digest(record["result"]));
  result_shape(record);
  return record;
}

// Covers what the request does and leaves out its deadline and client version, so a repeat may
// differ in those. The control is included: the same key press under another session is a
// different request.
std::string fingerprint(const Json::Value& request) {
  return digest(cloud_canonical_json(object({{"target", request["target"]},
                                              {"reference", request["reference"]},
                                              {"operation", request["operation"]},
                                              {"arguments", request["arguments"]},
                                              {"control", request["control"]}})));
}

void id_shape(const std::string& id) {
  if (!full_match(id, "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Input requires a fixed original request ID");
  }
}

// Hashing gives names of one length and keeps IDs that differ only in case apart, even on a file
// system that ignores case.
fs::path file_for(const std::string& id, bool create) {
  id_shape(id);
  return journal_directory(create) / (digest("orvik-client-input-request/1\n" + id) + ".json");
}

// Judges the form of a command without looking at any session; whether the named control exists is
// found out later by the hub.
void command_shape(const std::string& operation, const Json::Value& arguments, const Json::Value& control) {
  if (!full_match(operation, kOperations)) {
    throw Error("INVALID_ARGUMENT", "Use a fixed control or guest input operation");
  }
  if (operation == "control-open") {
    if (!node_exact_members(arguments, {"owner_kind"}) || !text(arguments["owner_kind"], "cli|sdl|web") ||
        !control.isNull()) {
      throw Error("INVALID_ARGUMENT", "Control open requires an initiator and no old session");
    }
    return;
  }
  // A null control passes here, as some input may go without one; the checks below decide for each
  // operation.
  if (!control.isNull() &&
      (!node_exact_members(control, {"session_id", "epoch"}) || !text(control["session_id"], "session-[0-9a-f]{32}") ||
       !unsigned64(control["epoch"]) || control["epoch"].asUInt64() == 0)) {
    throw Error("INVALID_ARGUMENT", "Use the exact local session ID and epoch");
  }
  if (operation == "control-renew" || operation == "control-close") {
    if (control.isNull() || !arguments.isObject() || !arguments.empty()) {
      throw Error("CONTROL_SESSION_REQUIRED", "Renew/close requires the existing client session");
    }
    return;
  }
  validate_node_input_arguments(operation.substr(6), arguments);
  // A one-shot session is released right after its input, so it cannot hold anything down. A
  // button click passes without a control; any other button state does not.
  if (control.isNull() && (operation == "input-key-down" || operation == "input-key-up" ||
                           (operation == "input-button" && arguments["state"] != "click"))) {
    throw Error("CONTROL_SESSION_REQUIRED", "Held input requires explicit control open");
  }
}

}  // namespace node_input

using node_input::file_for;

// Any lstat error other than a missing path counts as a record being there, so an unreadable
// journal is not mistaken for an unused ID.
bool node_input_has_request(const std::string& id) {
  struct stat st {};
  return ::lstat(file_for(id, false).c_str(), &st) == 0 || errno != ENOENT;
}

// Reads an outcome back without changing the record or contacting the guest's control session.
// Account and grant are checked after the local record but before anything from it is returned.
Json::Value node_input_read_request(const std::string& reference, int timeout_ms, const CloudCall& api) {
  if (!full_match(reference, "(node-[0-9a-f]{32})/(root-[0-9a-f]{32})/input/([A-Za-z0-9_-]{1,100})")) {
    throw Error("INVALID_ARGUMENT", "Use the original input request_ref");
  }
  if (timeout_ms < 1 || timeout_ms > 300000 || !api) {
    throw Error("INVALID_ARGUMENT", "Read input with a bounded normal account");
  }
  // "/input/" is 7 characters long. The parts before it are fixed prefixes with hex digits, so the
  // first match is the separator.
  const fs::path path = file_for(reference.substr(reference.find("/input/") + 7), false);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("NOT_FOUND", "Original input record is not on this client");
  const Json::Value record = node_input::read_record(path);
  // The file is found by request ID alone, so a reference with the right ID but another node or
  // root ends here.
  if (record["request_ref"] != Json::Value(reference)) {
    throw Error("REQUEST_CONFLICT", "Input reference differs; original record preserved");
  }
  const std::uint64_t now = host_uptime_ms();
  const std::uint64_t deadline = now + static_cast<std::uint64_t>(timeout_ms);
  // With the timeout already within range, this can fail only if the uptime sum wraps around.
  if (deadline <= now || deadline > now + 300000) {
    throw Error("NODE_INPUT_REQUEST_EXPIRED", "Input request deadline is invalid or expired; no input was sent");
  }
  const node_input::Budget budget{node_monotonic_ns() + std::int64_t{timeout_ms} * 1000000};
  if (node_input::account_owner(node_input::current_account(api, budget)) != record["account"]) {
    throw Error("NODE_AUTHORITY_CHANGED", "Original input belongs to a different normal account");
  }
  node_input::current_grant(api, record["target"], budget);
  // An attempted record is reported as unknown, because nothing in it tells whether the node
  // acted; the other states are passed on as stored. The last member says that a receipt gives no
  // right to send input now.
  return object({{"schema", "orvik-client-input-request/1"},
                 {"request_id", record["request_id"]},
                 {"request_ref", record["request_ref"]},
                 {"target", record["target"]},
                 {"operation", record["operation"]},
                 {"state", record["state"] == "attempted" ? Json::Value("unknown") : record["state"]},
                 {"result", record["result"]},
                 {"retryable", false},
                 {"receipt_is_current_authority", false}});
}

// The same read with the regular cloud call in place of one supplied by the caller.
Json::Value node_cloud_input_request(const std::string& reference, int timeout_ms) {
  return node_input_read_request(reference, timeout_ms, cloud_api_request);
}

}  // namespace orvik
