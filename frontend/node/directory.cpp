/*
 * Carries out the node commands register, list, show, unregister and request against a remote
 * directory, reached through a gateway function that the caller supplies. A command builds one
 * Directory object, whose deadline covers all the requests that command makes, and JSON replies
 * are checked for shape before use. Register and unregister write a journal under the request ID
 * before they send anything, so a repeat with the same ID and parameters sends the same body
 * again. A register also runs under the agent lock, must pass a check of the local control
 * session, and ends by reading the node back and archiving old control files if it matches. The
 * program's build ID has to be set before a new registration can be signed.
 */
#include "frontend/node/directory.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/node/identity.h"
#include "frontend/node/peering.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileLimit = 65536;
const char* const kNodeId = "node-[0-9a-f]{32}";
// Excludes slashes and dots, which matters because request IDs become journal and lock file names
// as well as URL path segments.
const char* const kRequestId = "[A-Za-z0-9_-]{1,100}";
const char* const kAccountId = "[A-Za-z0-9_-]{1,200}";
const char* const kHex64 = "[0-9a-f]{64}";

// Guards the string behind build_value(); the setter and registration_body both hold it while they
// touch that string.
std::mutex build_mutex;
// Built on first call, so setting the value does not depend on static initialization order. The
// reference is to shared state, so hold build_mutex while using it.
std::string& build_value() {
  static std::string value;
  return value;
}

// Serves both malformed replies and malformed local journals, so callers see one error code for
// either. It does not return, which lets checks go on to read the fields they have just tested.
[[noreturn]] void protocol_error() {
  throw Error("NODE_PROTOCOL_ERROR", "Node directory response or request journal is invalid");
}
[[noreturn]] void argument(const std::string& message) { throw Error("INVALID_ARGUMENT", message); }

// Tests the JSON type first because isInt64 alone also accepts whole-valued reals such as 1.0.
// Unsigned values above the signed 64-bit range are refused, and out keeps its old value on
// failure.
bool integer(const Json::Value& value, long long& out) {
  if ((value.type() != Json::intValue && value.type() != Json::uintValue) || !value.isInt64()) return false;
  out = value.asInt64();
  return true;
}

bool text_matching(const Json::Value& value, const char* pattern) {
  return value.isString() && full_match(value.asString(), pattern);
}

// Equal counts plus every member being expected prove an exact match, because object keys are
// unique. One extra or one missing member is enough to fail.
bool same_members(const Json::Value& value, const std::set<std::string>& names) {
  if (!value.isObject() || value.size() != names.size()) return false;
  for (const std::string& name : value.getMemberNames()) {
    if (!names.count(name)) return false;
  }
  return true;
}

// A directory node record, or the protocol error.
Json::Value checked_node(const Json::Value& node) {
  long long revision = 0;
  const Json::Value& name = member(node, "name");
  const Json::Value& state = member(node, "state");
  const Json::Value& roots = member(node, "roots");
  // Names are limited to 256 bytes and roots to 64 entries, while an empty name or an empty root
  // list passes. A revision is at least 1, which leaves 0 free to mean that the user gave no
  // revision.
  if (!text_matching(member(node, "node_id"), kNodeId) || !text_matching(member(node, "tls_fingerprint"), kHex64) ||
      !text_matching(member(node, "public_key"), kHex64) || !name.isString() || name.asString().size() > 256 ||
      (state != "enrolled" && state != "revoked") || !roots.isArray() || roots.size() > 64 ||
      !integer(member(node, "revision"), revision) || revision <= 0) {
    protocol_error();
  }
  for (const Json::Value& root : roots) {
    if (!text_matching(member(root, "root_id"), "root-[0-9a-f]{32}") ||
        !text_matching(member(root, "role"), "view|operator|manager")) {
      protocol_error();
    }
  }
  return node;
}

// A small control file or journal: nothing when absent, its JSON otherwise.
std::optional<Json::Value> read_bounded(const fs::path& path) {
  // The same error fills both refusal arguments, so whichever one read_node_file raises, the
  // caller gets NODE_PROTOCOL_ERROR.
  const Error refused("NODE_PROTOCOL_ERROR", "Node directory response or request journal is invalid");
  std::string text;
  if (!read_node_file(path, kFileLimit, refused, refused, text)) return std::nullopt;
  return decode(text);
}

// A null option yields the fallback with valid set to true. A value of the wrong type also yields
// the fallback but with valid false: for limit, both null and the string "20" return 50, and just
// the first is acceptable. Check valid before using the result.
long long option_integer(const Json::Value& options, const char* name, long long fallback, bool& valid) {
  const Json::Value& value = member(options, name);
  long long out = fallback;
  valid = value.isNull() || integer(value, out);
  return out;
}

// Couples the gateway with one deadline fixed at construction on the steady clock, so changes to
// the system time do not move it. A name lookup that reads several pages spends from the same
// budget as the calls before and after it.
class Directory {
 public:
  Directory(const CloudCall& gateway, long long timeout_ms)
      : gateway_(gateway), deadline_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}

  Json::Value api(const std::string& method, const std::string& path, const Json::Value& body,
                  const std::string& request_id) {
    // The cast truncates, so less than a full millisecond left counts as 0 and the call is refused
    // before it reaches the gateway.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (remaining < 1) throw Error("OUTCOME_UNKNOWN", "Node directory deadline reached; query the original request");
    // One call gets at most 30 seconds even when the command has more: with 300000 ms left the
    // gateway is given 30000, with 12000 left it is given 12000. The cap also keeps the value
    // within int.
    const int timeout = static_cast<int>(std::min<long long>(remaining, 30000));
    // Reads pass an empty ID and get a fresh one per call. A mutation passes its own ID, which
    // ties the POST to its journal.
    return gateway_(method, path, body, request_id.empty() ? "node-read-" + uuid() : request_id, timeout);
  }

  // Checks the limit and cursor before any request goes out, then checks the reply before handing
  // it back whole, including next_cursor for the caller to continue with.
  Json::Value page(const Json::Value& options) {
    bool valid = false;
    const long long limit = option_integer(options, "limit", 50, valid);
    if (!valid || limit < 1 || limit > 100) argument("Node page limit must be 1..100");
    const Json::Value& cursor_value = member(options, "cursor");
    if (!cursor_value.isNull() && !cursor_value.isString()) argument("Invalid node page cursor");
    const std::string cursor = text_of(cursor_value);
    // An empty cursor means the first page, and find starts its scan that way. Any other cursor
    // must look like a node ID, so it can be appended to the query without escaping.
    if (!cursor.empty() && !full_match(cursor, kNodeId)) argument("Invalid node page cursor");
    std::string path = "/nodes?limit=" + std::to_string(limit);
    if (!cursor.empty()) path += "&cursor=" + cursor;
    const Json::Value response = api("GET", path, Json::Value(), "");
    const Json::Value& nodes = member(response, "nodes");
    if (!response.isObject() || !nodes.isArray() || nodes.size() > static_cast<unsigned>(limit)) protocol_error();
    for (const Json::Value& node : nodes) checked_node(node);
    // A missing next_cursor marks the last page. A cursor equal to the one just sent is refused,
    // since following it would fetch the same page again.
    if (response.isMember("next_cursor")) {
      const Json::Value& next = response["next_cursor"];
      if (!text_matching(next, kNodeId) || next.asString() == cursor) protocol_error();
    }
    return response;
  }

  // Accepts "local", a complete node ID or a name. An ID is fetched directly and may return a
  // revoked node; a name is searched page by page among enrolled nodes and must match exactly one.
  Json::Value find(const std::string& text) {
    const std::string id = text == "local" ? local_node_identity()["node_id"].asString() : text;
    if (full_match(id, kNodeId)) return checked_node(api("GET", "/nodes/" + id, Json::Value(), ""));
    if (text.empty() || text.size() > 256 || text.find_first_of("\t\n\r/\\") != std::string::npos) {
      argument("Use an enrolled node name or complete node ID");
    }
    Json::Value found;
    std::string cursor;
    for (int page_number = 1;; ++page_number) {
      const Json::Value listed = page(object({{"limit", 100}, {"cursor", cursor}}));
      for (const Json::Value& node : listed["nodes"]) {
        if (node["name"] != text || node["state"] != "enrolled") continue;
        // The scan carries on after the first hit so that a second enrolled node with the same
        // name is detected instead of the first being picked by page order.
        if (!found.isNull()) throw Error("AMBIGUOUS_NODE", "Multiple current nodes match; use the complete node ID");
        found = node;
      }
      if (!listed.isMember("next_cursor")) break;
      // Reached when the tenth page still points to another, that is after at most 10 x 100 = 1000
      // nodes. It throws even if a match was found, because the unread pages could hold a second
      // one.
      if (page_number == 10) {
        throw Error("NODE_DIRECTORY_INCOMPLETE",
                    "Node name lookup exceeded the bounded directory; use a complete node ID");
      }
      cursor = listed["next_cursor"].asString();
    }
    if (found.isNull()) throw Error("NOT_FOUND", "Enrolled node not found; use its complete ID for a revoked node");
    return found;
  }

 private:
  // Held by reference, so the gateway must outlive this object.
  const CloudCall& gateway_;
  Clock::time_point deadline_;
};

// Looks up the stored receipt of an earlier request: target is that request's ID and the operation
// option picks its kind. request_id must be well formed, but the lookup itself goes out under a
// fresh read ID.
Json::Value request_receipt(Directory& directory, const std::string& target, const Json::Value& options,
                            const std::string& request_id) {
  const Json::Value& operation = member(options, "operation");
  if (!full_match(request_id, kRequestId) || !full_match(target, kRequestId) ||
      !text_matching(operation, "register|unregister")) {
    argument("Use node request register|unregister REQUEST_ID");
  }
  const Json::Value receipt =
      directory.api("GET", "/nodes/requests/" + operation.asString() + "/" + target, Json::Value(), "");
  if (!same_members(receipt, {"node", "historical", "receipt_is_current_authority"})) protocol_error();
  checked_node(receipt["node"]);
  // The reply must call itself historical and deny being current authority, so that an old receipt
  // cannot be taken for the node's present state.
  if (receipt["historical"] != true || receipt["receipt_is_current_authority"] != false) protocol_error();
  return receipt;
}

// The account scope of a fresh directory authority record.
Json::Value account_scope(Directory& directory) {
  const Json::Value authority = directory.api("GET", "/nodes/authority", Json::Value(), "");
  if (!same_members(authority, {"app_id", "owner_id", "session_family_id", "authority_expires_at", "observed_at"}) ||
      !text_matching(authority["app_id"], kAccountId) || !text_matching(authority["owner_id"], kAccountId) ||
      !text_matching(authority["session_family_id"], kAccountId)) {
    protocol_error();
  }
  long long expires = 0;
  long long observed = 0;
  // Time parsing failures are turned into the protocol error, so a bad timestamp is reported like
  // any other malformed field.
  try {
    expires = node_protocol_time_ms(authority["authority_expires_at"]);
    observed = node_protocol_time_ms(authority["observed_at"]);
  } catch (const Error&) {
    protocol_error();
  }
  // Compares two times from the same reply, so the local clock plays no part in deciding whether
  // the authority has expired.
  if (expires <= observed) throw Error("NODE_AUTHORITY_CHANGED", "Normal account authority expired");
  return object({{"app_id", authority["app_id"]},
                 {"owner_id", authority["owner_id"]},
                 {"expires_ms", static_cast<Json::Int64>(expires)},
                 {"observed_ms", static_cast<Json::Int64>(observed)}});
}

// Refuses a registration past an unfinished control session unless the
// directory shows this node revoked at exactly `revision`, newer than what
// the session holds.
void control_gate(Directory& directory, const fs::path& control, long long revision) {
  const std::optional<Json::Value> session = read_bounded(control / "session.json");
  // Without a session file there is nothing unfinished to protect.
  if (!session) return;
  long long version = 0;
  if (!session->isObject() || !integer(member(*session, "schema_version"), version) || version != 1 ||
      member(*session, "node_id") != local_node_identity()["node_id"]) {
    protocol_error();
  }
  const Json::Value& pending = member(*session, "pending");
  const Json::Value& lease = member(*session, "lease");
  // The session counts as finished when no request is pending and the lease is either absent or
  // marked closed. Otherwise the directory has to prove that it is superseded.
  if (pending.isNull() && (lease.isNull() || member(*session, "closed") == true)) return;
  const Json::Value current = directory.find((*session)["node_id"].asString());
  const long long newest = current["revision"].asInt64();
  // Example: with a lease held at revision 4 and the node revoked at 5, registering with revision
  // 5 passes. Giving revision 4 fails here, and a lease already at 5 fails the strict comparison
  // below.
  bool ok = current["state"] == "revoked" && newest == revision;
  long long held = 0;
  if (!lease.isNull() && ok) {
    if (!integer(member(lease, "node_revision"), held) || held < 1) protocol_error();
    ok = held < newest;
  }
  if (!pending.isNull()) {
    if (!text_matching(member(pending, "operation"), "open|renew|close")) protocol_error();
    if (ok) {
      // A pending request carries its revision inside its signed claim. It must be older than the
      // revocation too, even when the lease already passed, because that request may have been
      // made at a later revision.
      if (!integer(member(member(member(pending, "proof"), "claim"), "node_revision"), held) || held < 1) {
        protocol_error();
      }
      ok = held < newest;
    }
  }
  if (!ok) {
    throw Error("NODE_OUTCOME_UNRESOLVED",
                "Resolve the original control request, or explicitly revoke the node and register against its "
                "confirmed newer revision");
  }
}

// The registration proof of a new register journal, and the node it names.
Json::Value registration_body(const Json::Value& input, const Json::Value& scope, const std::string& request_id) {
  const Json::Value& grants = input["grants"];
  if (grants.empty() || grants.size() > 64)
    argument("Node registration requires 1..64 explicit --grant ROOT_ID:ROLE values");
  std::vector<std::pair<std::string, std::string>> roots;
  std::set<std::string> seen;
  for (const Json::Value& grant : grants) {
    const std::string text = grant.asString();
    if (!full_match(text, "root-[0-9a-f]{32}:(view|operator|manager)"))
      argument("Use --grant ROOT_ID:view|operator|manager");
    // The pattern allows exactly one colon, so it splits the grant cleanly into root ID and role.
    const std::string root = text.substr(0, text.find(':'));
    // Keyed on the root alone, so granting one root both view and manager is refused as well.
    if (!seen.insert(root).second) argument("Each data root can be granted only once");
    roots.emplace_back(root, text.substr(text.find(':') + 1));
  }
  // Grants are compared with the local registry before anything is signed; an unknown root and an
  // unavailable one give the same error.
  const Json::Value registry = roots_command("list", "", false);
  for (const auto& [root, role] : roots) {
    bool available = false;
    for (const Json::Value& entry : member(registry, "roots")) {
      if (member(entry, "root_id") == root && member(entry, "available") == true) available = true;
    }
    if (!available) {
      throw Error("ROOT_UNAVAILABLE", "Only an available, already registered local data root can be granted");
    }
  }
  // Fixes the order of roots in the signed record, which is later compared as an ordered array
  // with what the directory returns.
  std::sort(roots.begin(), roots.end());
  Json::Value granted(Json::arrayValue);
  for (const auto& [root, role] : roots) granted.append(object({{"root_id", root}, {"role", role}}));
  const Json::Value identity = node_public_identity(true);
  std::string build;
  {
    std::lock_guard<std::mutex> hold(build_mutex);
    build = build_value();
  }
  // Also catches a build ID that was never set, since the empty default does not match 64 hex
  // digits.
  if (!full_match(build, kHex64)) throw Error("INTERNAL_ERROR", "This program's build identifier is unavailable");
  // In whole seconds, the earlier of the account's expiry and four minutes after the directory's
  // observed time. With observed_ms 1000500 and expires_ms 1100900 it is min(1100, 1000 + 240) =
  // 1100.
  const long long expires = std::min(scope["expires_ms"].asInt64() / 1000, scope["observed_ms"].asInt64() / 1000 + 240);
  const Json::Value record = object({{"node_id", identity["node_id"]},
                                     {"name", input["name"]},
                                     {"public_key", identity["public_key"]},
                                     {"tls_fingerprint", identity["tls_fingerprint"]},
                                     {"host_binding", identity["host_binding"]},
                                     {"platform", "linux"},
                                     {"architecture", "x86_64"},
                                     {"build_id", build},
                                     {"protocol", "orvik-node/1"},
                                     {"roots", granted},
                                     {"proof_expires_at", static_cast<Json::Int64>(expires)},
                                     {"expected_revision", input["revision"]}});
  return node_sign_registration(record, scope["app_id"].asString(), scope["owner_id"].asString(), request_id);
}

// Archives a control file that a confirmed registration retires, then removes it.
void retire(const fs::path& control, const fs::path& requests, const std::string& request_id, const std::string& base) {
  const fs::path file = control / (base + ".json");
  // A missing file means there is nothing to retire, which also makes a repeat after a completed
  // retirement harmless.
  const std::optional<Json::Value> content = read_bounded(file);
  if (!content) return;
  const fs::path archive = requests / (request_id + "-previous-" + base + ".json");
  const std::optional<Json::Value> archived = read_bounded(archive);
  // An archive can already exist if an earlier run stopped between writing it and removing the
  // original. Equal content lets the removal go ahead; different content stops it, so neither copy
  // is lost.
  if (archived) {
    if (*archived != *content) {
      throw Error("NODE_OUTCOME_UNRESOLVED",
                  "The original registration archive differs; preserve the current maintenance journal");
    }
  } else {
    atomic_write(archive, encode(*content), false, true, false);
  }
  std::error_code ec;
  if (!fs::remove(file, ec)) {
    throw Error("IO_ERROR", "Confirmed registration could not retire the prior node-maintenance journal");
  }
}

Json::Value mutation(Directory& directory, const std::string& command, const std::string& target,
                     const Json::Value& options, const std::string& request_id) {
  // R1, R2: the journal's path and its lock.
  if (!full_match(request_id, kRequestId)) argument("Invalid node request ID");
  const fs::path control = node_control_storage_directory();
  const fs::path requests = control / "directory-requests";
  try {
    create_private_directories(requests);
  } catch (const fs::filesystem_error& e) {
    throw file_system_failure(e);
  }
  const fs::path journal_file = requests / (request_id + ".json");
  // Held until the function returns, so it covers reading the journal, sending the request and
  // storing the result for this ID.
  const FileLock request_lock(requests / (request_id + ".lock"), false);

  // R3: the account.
  const Json::Value scope = account_scope(directory);
  // Leaves out the two times, which differ from run to run; the journal's stored scope could not
  // match on a retry otherwise.
  const Json::Value account = object({{"app_id", scope["app_id"]}, {"owner_id", scope["owner_id"]}});

  // R4: the request input and its digest.
  bool valid = false;
  const long long revision = option_integer(options, "revision", 0, valid);
  if (!valid || revision < 0) argument("Node revision must be a nonnegative integer");
  Json::Value input =
      object({{"operation", command}, {"target", target}, {"revision", static_cast<Json::Int64>(revision)}});
  if (command == "register") {
    const Json::Value& name = member(options, "name");
    if (!name.isString() || name.asString().empty() || name.asString().size() > 256) {
      argument("Node registration requires --name NAME");
    }
    const Json::Value& grants = member(options, "grants");
    if (!grants.isArray()) argument("Node registration requires explicit directory grants");
    // Sorting makes the digest independent of the order of the grants, so a retry that lists the
    // same grants differently still matches its journal.
    std::vector<std::string> sorted;
    for (const Json::Value& grant : grants) {
      if (!grant.isString()) argument("Invalid node grant");
      sorted.push_back(grant.asString());
    }
    std::sort(sorted.begin(), sorted.end());
    input["name"] = name;
    input["grants"] = Json::Value(Json::arrayValue);
    for (const std::string& grant : sorted) input["grants"].append(grant);
  }
  // Fingerprint of the user's parameters. A later run under the same request ID must reproduce it,
  // so changing which fields go into input makes existing journals conflict.
  const std::string input_sha256 = digest(cloud_canonical_json(input));

  // R5: the control gate (register only).
  std::optional<FileLock> agent_lock;
  if (command == "register") {
    agent_lock.emplace(control / "agent.lock", false);
    control_gate(directory, control, revision);
  }

  // R6, R7: resume the journal or write a new one before anything is sent.
  Json::Value journal;
  // A resumed journal supplies the body as first built, with its original expiry and build ID. A
  // stored result does not end the command: the request is sent again and the fresh receipt is
  // checked.
  if (const std::optional<Json::Value> stored = read_bounded(journal_file)) {
    journal = *stored;
    if (!same_members(journal, {"schema_version", "request_id", "input_sha256", "scope", "operation", "node_id", "body",
                                "result"})) {
      protocol_error();
    }
    if (journal["schema_version"] != 1 || journal["request_id"] != request_id ||
        journal["input_sha256"] != input_sha256 || journal["operation"] != command) {
      throw Error("REQUEST_CONFLICT",
                  "Original node request has different parameters; query it before starting a new request");
    }
    if (journal["scope"] != account) {
      throw Error("NODE_AUTHORITY_CHANGED", "Original node request belongs to a different normal account");
    }
  } else {
    Json::Value body;
    std::string node_id;
    if (command == "register") {
      body = registration_body(input, scope, request_id);
      node_id = body["registration"]["node_id"].asString();
    } else {
      // The target is resolved once and its ID is journaled, so a retry addresses the same node
      // even if the name has since passed to another.
      const Json::Value node = directory.find(target);
      node_id = node["node_id"].asString();
      // With no revision given, the node's current one is used: for a node at 7, an omitted option
      // sends 7, while an explicit 5 sends 5.
      body = object(
          {{"expected_revision", revision != 0 ? Json::Value(static_cast<Json::Int64>(revision)) : node["revision"]}});
    }
    journal = object({{"schema_version", 1},
                      {"request_id", request_id},
                      {"input_sha256", input_sha256},
                      {"scope", account},
                      {"operation", command},
                      {"node_id", node_id},
                      {"body", body},
                      {"result", Json::Value()}});
    // Must come before the POST: if the reply is lost, this file is what lets the same ID and body
    // be sent again.
    atomic_write(journal_file, encode(journal), false, true, false);
  }

  // R8: the journal body as it will be sent.
  const Json::Value& body = journal["body"];
  if (!text_matching(journal["node_id"], kNodeId)) protocol_error();
  const std::string node_id = journal["node_id"].asString();
  long long expected = 0;
  if (command == "register") {
    // Signing the stored record again and comparing detects a journal body that was altered or
    // belongs to another identity. This relies on node_sign_registration giving equal output for
    // equal input.
    const Json::Value again = node_sign_registration(member(body, "registration"), account["app_id"].asString(),
                                                     account["owner_id"].asString(), request_id);
    if (again != body || member(body["registration"], "node_id") != node_id) protocol_error();
  } else if (!same_members(body, {"expected_revision"}) || !integer(body["expected_revision"], expected) ||
             expected < 1) {
    protocol_error();
  }

  // R9: send it; store the accepted receipt.
  const std::string path = command == "register" ? "/nodes/register" : "/nodes/" + node_id + "/unregister";
  Json::Value receipt = directory.api("POST", path, body, request_id);
  if (!receipt.isObject()) protocol_error();
  checked_node(receipt["node"]);
  // Either value of replayed is accepted, but it must be present as a boolean, and the receipt
  // must name the journaled node.
  if (receipt["node"]["node_id"] != node_id || !member(receipt, "replayed").isBool() ||
      member(receipt, "receipt_is_current_authority") != false) {
    protocol_error();
  }
  journal["result"] = receipt;
  // Saved before the remaining local steps. If one of those fails, running the command again with
  // the same ID goes through them once more.
  atomic_write(journal_file, encode(journal), true, true, false);
  // Unregister is finished here. For a register, the number recorded next is the expected revision
  // plus one, so a first registration made against 0 is recorded as 1.
  if (command != "register") return receipt;
  // What this registration granted: the serving node admits no more, whatever the directory holds later.
  // Registrations are ordered by the revision each one was made against, replays included.
  node_record_registration(body["registration"]["roots"], body["registration"]["expected_revision"].asInt64() + 1,
                           account["app_id"].asString(), account["owner_id"].asString());

  // R10: confirm, then retire the control files of the former enrollment.
  const Json::Value current = directory.find(node_id);
  const Json::Value& registration = body["registration"];
  // The receipt may be a replay of an old registration. If the node has since been revoked or
  // moved to another revision, this is false and the control files stay in place.
  bool confirmed = current["state"] == "enrolled" && current["revision"] == receipt["node"]["revision"];
  for (const char* name : {"public_key", "tls_fingerprint", "roots", "name"}) {
    confirmed = confirmed && current[name] == registration[name];
  }
  // Added after the journal was saved, so these two fields reach the caller but are not part of
  // the stored result.
  receipt["enrollment_confirmed_current"] = confirmed;
  receipt["current_node"] = current;
  if (confirmed) {
    for (const char* base : {"session", "announcement"}) retire(control, requests, request_id, base);
  }
  return receipt;
}

}  // namespace

// Accepts any string; the 64-hex form is checked when a new registration is built. Resuming a
// journaled registration does not read this value.
void set_node_build_id(const std::string& build_id) {
  std::lock_guard<std::mutex> hold(build_mutex);
  build_value() = build_id;
}

// Must list the same words that node_directory_command dispatches on, so a new command has to be
// added in both places.
bool node_directory_word(const std::string& word) {
  return word == "register" || word == "list" || word == "show" || word == "unregister" || word == "request";
}

Json::Value node_directory_command(const std::string& command, const std::string& target, const Json::Value& options,
                                   const std::string& request_id, const CloudCall& gateway) {
  if (!gateway || !options.isObject()) argument("Node command requires normal authority and explicit options");
  bool valid = false;
  const long long timeout = option_integer(options, "timeout_ms", 30000, valid);
  // This bounds the whole command, 30 seconds by default and 5 minutes at most, while single calls
  // have their own cap in Directory::api.
  if (!valid || timeout < 1 || timeout > 300000) argument("Node command timeout must be 1..300000 milliseconds");
  // The deadline starts running here, so time a mutation spends on locks, files and signing also
  // counts against it.
  Directory directory(gateway, timeout);
  if (command == "list") return directory.page(options);
  if (command == "show") return directory.find(target);
  if (command == "request") return request_receipt(directory, target, options, request_id);
  if (command == "register" || command == "unregister")
    return mutation(directory, command, target, options, request_id);
  argument("Use node register/list/show/unregister/request");
}

}  // namespace orvik
