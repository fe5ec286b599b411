// The client's side of image tasks on other nodes: the per-user history
// "client-image-tasks" (written before anything is sent), the image gateway
// and RPC, admission that sends an "accept" at most once per account and
// request id, the read and execution of a task, and the transfer client.
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/node/control_files.h"
#include "frontend/node/image/client_internal.h"
#include "frontend/node/image/image_client.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace fs = std::filesystem;

namespace orvik {
namespace image_client {

// Bytes in one encoded record. `save` refuses to write more and `read` refuses to load more, so
// lowering it would make larger records already on disk unreadable.
constexpr std::size_t kRecordBound = 32768;
constexpr std::size_t kRecordFiles = 1024;
// Exactly kRecordFiles records of kRecordBound bytes: 1024 * 32768 = 33554432. The three limits
// belong together and should change together.
constexpr std::uintmax_t kHistoryBytes = 33554432;
// Records and locks both count against this in `admission_scan`. Accepting a task leaves one lock
// beside its record, so it is twice kRecordFiles: 1023 records, their 1023 locks and
// admission.lock make 2047 and still fit.
constexpr std::size_t kEntryAllowance = 2048;
// Connection attempts one record may name. `node_image_client_accept` tests it before adding
// another, and `checked` refuses a record that holds more.
constexpr std::size_t kTransports = 64;
// The groups capture node, root and request id, in the order `parse_reference` reads them. The
// form must agree with what `node_image_request_ref` builds, because the two are compared as
// strings.
constexpr const char* kReference = "(node-[0-9a-f]{32})/(root-[0-9a-f]{32})/image/([A-Za-z0-9_-]{1,100})";

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

// Refuses missing and extra members alike. The errors speak of the local history, so a caller
// checking something else, as `rpc` does, has to translate them.
void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject()) throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid original image client history");
  if (!node_exact_members(value, names)) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Original image client fields differ");
  }
}

// `cause` is null when the failure was not an Error and has no code to pass on; cause_code is then
// left out.
Json::Value unknown_details(const std::string& ref, const Error* cause) {
  Json::Value details = object({{"request_ref", ref}});
  if (cause) details["cause_code"] = cause->code;
  return details;
}

// ---------------------------------------------------------------- history

void not_redirected(const fs::path& path, const char* message) {
  // `lstat` does not follow links, so a link to a directory is refused like a plain file. A path
  // that does not exist passes, which lets callers check before the directory is made.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw Error("ACCESS_DENIED", message);
}

// A dangling link counts as present, so it reaches `read` and is refused there instead of being
// taken for a free name.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The same account and request id lead to the same file, which is how a repeated request finds its
// earlier record. The canonical form keeps the member order of `scope` from changing the key. Node
// and root are not part of it, so callers must compare the location themselves.
std::string history_key(const Json::Value& scope, const std::string& request_id) {
  return digest("orvik-client-image-task/1\n" + cloud_canonical_json(scope) + "\n" + request_id);
}

// Also handed to `read_control_file` as its failure callback, so both stages of `read` report the
// same error.
[[noreturn]] void unreadable() {
  throw Error("NODE_CLIENT_HISTORY_INVALID", "Original image client history type or size is invalid");
}

Json::Value read(const fs::path& path) {
  struct stat st {};
  // A second hard link would let the record be changed under another name, so the link count must
  // be one. The `lstat` result is tested first because `st` holds nothing useful if the call
  // failed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uintmax_t>(st.st_size) > kRecordBound) {
    unreadable();
  }
  Json::Value record;
  if (!read_control_file(path, kRecordBound, record, unreadable)) unreadable();
  return record;
}

// The atomic writer's own temporaries, which a scan passes over.
bool writer_temporary(const std::string& name) { return full_match(name, "\\.orvik-[0-9a-f]{32}\\.tmp"); }

// `locked` tells whether the caller already holds admission.lock; if not, it is taken here for the
// count and the write together. The new time goes into the caller's record too, so memory and disk
// agree.
void save(const fs::path& path, Json::Value& record, bool locked) {
  record["updated_at"] = timestamp();
  const std::string encoded = encode(record);
  if (encoded.size() > kRecordBound) {
    throw Error("NODE_CLIENT_HISTORY_FULL", "Original image client record reached its bound");
  }
  std::optional<FileLock> lock;
  if (!locked) lock.emplace(path.parent_path() / "admission.lock", false);
  // Starts with the record about to be written, whose old file is skipped below. With 1023 other
  // records the count reaches 1024 and passes; with 1024 others it reaches 1025 and the save is
  // refused.
  std::size_t count = 1;
  std::uintmax_t total = encoded.size();
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    // Tested before anything else, since a temporary has neither of the accepted extensions and
    // would be refused as a stray entry.
    if (writer_temporary(entry.path().filename().string())) continue;
    // The link test is separate because `is_regular_file` follows links and would accept a link to
    // a regular file.
    if (entry.is_symlink() || !entry.is_regular_file()) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve unexpected original image client entry");
    }
    // The old version of this record is about to be replaced; counting it as well would charge the
    // record twice.
    if (entry.path() == path || entry.path().extension() == ".lock") continue;
    if (entry.path().extension() != ".json" || entry.file_size() > kRecordBound) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid original image client entry");
    }
    ++count;
    total += entry.file_size();
    if (count > kRecordFiles || total > kHistoryBytes) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Original image client history requires explicit maintenance");
    }
  }
  // The write comes after all checks, so a refused save leaves the earlier version in place.
  atomic_write(path, encoded, true, true, false);
}

// Run under admission.lock before a new record is created. It asks for room for one more record of
// the largest size, so that the new task can later store its transports and receipt without
// meeting the limit.
void admission_scan(const fs::path& dir) {
  std::size_t allowance = kEntryAllowance, count = 0;
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (writer_temporary(entry.path().filename().string())) continue;
    if (entry.is_symlink() || !entry.is_regular_file()) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve unexpected image client history");
    }
    // Locks are charged as well, so this precedes the skip below. The value is tested before it is
    // lowered: 2048 entries pass and the next one is refused.
    if (allowance-- == 0) throw Error("NODE_CLIENT_HISTORY_FULL", "Image history and locks require explicit maintenance");
    if (entry.path().extension() == ".lock") continue;
    if (entry.path().extension() != ".json" || entry.file_size() > kRecordBound) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid image client history");
    }
    ++count;
    total += entry.file_size();
    // One place and 32768 bytes are kept free: 1023 existing records of at most 33521664 bytes
    // together still admit a new one.
    if (count > kRecordFiles - 1 || total + kRecordBound > kHistoryBytes) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Original image client history reached its bound");
    }
  }
}

std::string ref_for(const Json::Value& body) {
  return node_image_request_ref(body["location"], body["request_id"].asString());
}

// Decides whether a stored record may be acted on for this account and body. Callers that know
// only the request id pass the record's own body, which makes the last comparison hold trivially;
// they must compare the reference or location themselves.
void checked(const Json::Value& record, const Json::Value& scope, const Json::Value& body) {
  exact(record, {"schema_version", "scope", "body", "body_sha256", "send_attempted", "transports", "last_receipt",
                 "updated_at"});
  // A record that names another account is refused before its contents are looked at further.
  if (record["schema_version"] != 1 || !record["schema_version"].isIntegral() || record["scope"] != scope) {
    throw Error("NODE_AUTHORITY_CHANGED", "Original image client belongs to a different account");
  }
  validate_node_image_task_body(record["body"]);
  const Json::Value& transports = record["transports"];
  // The digest is computed again from the stored body, so a body changed on disk without its
  // digest is noticed.
  if (record["body_sha256"] != Json::Value(digest(cloud_canonical_json(record["body"]))) ||
      !record["send_attempted"].isBool() || !transports.isArray() || transports.size() > kTransports) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Original image client identity or transport history differs");
  }
  std::set<std::string> seen;
  for (const Json::Value& t : transports) {
    // `insert` reports false for an id already seen, so a repeated transport is refused together
    // with a malformed one.
    if (!text(t, "image-channel-[0-9a-f]{32}") || !seen.insert(t.asString()).second) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Original image transport identity differs");
    }
  }
  // `node_image_client_accept` saves the transport before it sets the flag, so its own writes
  // cannot leave this combination.
  if (record["send_attempted"].asBool() && transports.empty()) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Attempted image admission has no original transport");
  }
  node_protocol_time_ms(record["updated_at"]);
  if (!record["last_receipt"].isNull()) validate_node_image_task_receipt(record["last_receipt"], record["body"]);
  // Compared in canonical form, so member order makes no difference. Reusing a request id with
  // another source, location or arguments ends here.
  if (cloud_canonical_json(body) != cloud_canonical_json(record["body"])) {
    throw Error("REQUEST_CONFLICT", "Original image source, location or arguments differ");
  }
}

// ---------------------------------------------------------------- gateway

NodeRefusal::NodeRefusal(const std::string& code, std::string node_text)
    : Error(code, "The original image task was not returned"), node_message(std::move(node_text)) {}

// Keeps the node's code and prefers the node's own wording; the fixed text of the exception stands
// in when `rpc` found that wording unfit to show.
Error node_refusal_answer(const NodeRefusal& refusal, const std::string& request_ref) {
  return Error(refusal.code, refusal.node_message.empty() ? refusal.what() : refusal.node_message,
               object({{"request_ref", request_ref}}));
}

// One request and one answer. A well-formed refusal by the node is thrown as NodeRefusal, a
// malformed answer as NODE_PROTOCOL_ERROR; `node_image_client_accept` relies on that difference to
// know whether the node really said no.
Json::Value rpc(NodePeerChannel& channel, const Json::Value& request, int timeout_ms) {
  channel.send_payload(request);
  const Json::Value answer = channel.receive_payload(timeout_ms);
  // `exact` would blame the local history, so its error is replaced by one about the protocol.
  try {
    exact(answer, {"schema_version", "request_id", "ok", "data", "error"});
  } catch (const Error&) {
    throw Error("NODE_PROTOCOL_ERROR", "Image RPC envelope differs");
  }
  // The echoed id ties the answer to this request.
  if (answer["schema_version"] != 1 || !answer["schema_version"].isIntegral() ||
      answer["request_id"] != request["request_id"] || !answer["ok"].isBool()) {
    throw Error("NODE_PROTOCOL_ERROR", "Image RPC identity differs");
  }
  if (!answer["ok"].asBool()) {
    const Json::Value& error = answer["error"];
    if (!answer["data"].isNull() || !error.isObject() || !text(error["code"], "[A-Z][A-Z0-9_]{0,63}")) {
      throw Error("NODE_PROTOCOL_ERROR", "Image RPC error is invalid");
    }
    // The message is optional. One that is empty, longer than 1024 bytes or broken over lines is
    // dropped, while the code is still reported.
    const Json::Value& said = member(error, "message");
    const bool shown = said.isString() && !said.asString().empty() && said.asString().size() <= 1024 &&
                       said.asString().find_first_of("\r\n") == std::string::npos;
    throw NodeRefusal(error["code"].asString(), shown ? said.asString() : std::string());
  }
  if (!answer["error"].isNull()) throw Error("NODE_PROTOCOL_ERROR", "Image RPC success has an error");
  return answer["data"];
}

// The members shared by the image requests sent here; callers add their own fields to the result.
Json::Value image_request(const std::string& operation, const std::string& request_id) {
  return object({{"schema_version", 1}, {"domain", "image"}, {"operation", operation}, {"request_id", request_id}});
}

// Only these two members decide whether an admission belongs to the account; anything else in it
// is ignored.
bool same_account(const NodeChannelAdmission& admission, const Json::Value& scope) {
  return member(admission.account, "app_id") == scope["app_id"] &&
         member(admission.account, "owner_id") == scope["owner_id"];
}

// An admitted, handshaken peer channel for `client`, within the gateway's
// deadline; `changed` when the admission belongs to another account.
std::unique_ptr<NodePeerChannel> open_channel(const Gateway& gateway, NodeClientChannel& client,
                                              const Json::Value& scope, const NodePeerConnector& connector,
                                              const char* changed) {
  NodeChannelAdmission admission = client.take_connection();
  // The admission brings its own deadline; the earlier one wins, so the channel cannot outlast the
  // caller's timeout.
  admission.deadline = std::min(admission.deadline, gateway.deadline());
  // Comes before the channel is built, so an admission for another account is not used to reach
  // the node.
  if (!same_account(admission, scope)) throw Error("NODE_AUTHORITY_CHANGED", changed);
  auto channel = std::make_unique<NodePeerChannel>(admission, connector, node_channel_guard(admission, gateway.bounded()));
  channel->handshake();
  return channel;
}

// Asks the node for the receipt of a task sent earlier and admits nothing, so it may be repeated.
// `node_image_client_accept` falls back on it once an accept may have gone out.
Json::Value lookup(const Gateway& gateway, const Json::Value& scope, const Json::Value& location,
                   const std::string& request_id, const NodePeerConnector& connector) {
  const Json::Value grant = gateway.grant(location, "show");
  const auto client = NodeClientChannel::read_only(gateway.bounded(), grant);
  auto channel = open_channel(gateway, *client, scope, connector, "Normal image account changed before original lookup");
  // The query gets an id of its own and names the task in a separate field, so it cannot be
  // mistaken for the original request.
  Json::Value request = image_request("request", "image-read-" + uuid());
  request["original_request_id"] = request_id;
  const Json::Value receipt = rpc(*channel, request, gateway.left(30000));
  channel->close();
  try {
    // Only the reference is known here, not the body; a caller that has the body must still check
    // the receipt against it.
    validate_node_image_task_receipt_ref(receipt, node_image_request_ref(location, request_id));
  } catch (const Error&) {
    throw Error("NODE_PROTOCOL_ERROR", "Original image receipt differs from its exact reference");
  }
  // The account is read again after the exchange, because a sign-in during it would hand this
  // receipt to somebody else.
  if (gateway.owner() != scope) throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed during image lookup");
  return receipt;
}

struct Parsed {
  Json::Value location;
  std::string request_id;
};

// The whole string must match. A reference ending in "/image/build-1" gives the request id
// "build-1", with node and root going into the location; anything before or after the three parts
// gives no result. The pattern is compiled once, on first use.
std::optional<Parsed> parse_reference(const std::string& reference) {
  static const std::regex pattern(kReference);
  std::smatch m;
  if (!std::regex_match(reference, m, pattern)) return std::nullopt;
  return Parsed{object({{"schema", "orvik-node-image-location/1"}, {"node_id", m[1].str()}, {"root_id", m[2].str()}}),
                m[3].str()};
}

CloudCall normal_api() {
  return [](const std::string& method, const std::string& path, const Json::Value& body, const std::string& id,
            int timeout) { return cloud_api_request(method, path, body, id, timeout); };
}

NodePeerConnector normal_dial() {
  return [](const NodeChannelAdmission& admission) { return node_cloud_connect_peer(admission); };
}

// Both levels are checked, the outer one first, and before anything is created, so a link cannot
// steer new directories elsewhere. With `create` false nothing is made, which keeps lookups free
// of side effects.
fs::path history_directory(const char* name, const char* redirected, bool create) {
  const fs::path control = node_control_path();
  const fs::path dir = control / name;
  not_redirected(control, redirected);
  not_redirected(dir, redirected);
  if (create) {
    node_control_storage_directory();
    ensure_private_directory(dir);
  }
  return dir;
}

}  // namespace image_client

using namespace image_client;

fs::path node_image_client_directory(bool create) {
  return history_directory("client-image-tasks", "Original image client history cannot be redirected", create);
}

fs::path node_image_client_record_path(const Json::Value& scope, const std::string& request_id) {
  return node_image_client_directory(false) / (history_key(scope, request_id) + ".json");
}

// Sends an accept at most once by writing down each step before taking it: the record, then the
// transport id, then send_attempted, and only then the request. A repeat that finds the flag set
// asks the node for the old receipt and does not send again.
Json::Value node_image_client_accept(const Json::Value& body, int timeout_ms, CloudCall call,
                                     NodePeerConnector connector) {
  validate_node_image_task_body(body);
  if (!connector) throw Error("INVALID_ARGUMENT", "Normal node connector required");
  const Gateway gateway(std::move(call), timeout_ms);
  const Json::Value scope = gateway.owner();
  const fs::path dir = node_image_client_directory(true);
  const std::string key = history_key(scope, body["request_id"].asString());
  const fs::path path = dir / (key + ".json");
  std::optional<FileLock> admission;
  // Only a request without a record needs room in the history, so repeats of a known one skip the
  // lock and the scan.
  if (!present(path)) {
    admission.emplace(dir / "admission.lock", false);
    admission_scan(dir);
  }
  // Held until return, so two calls with the same key take turns and the second sees what the
  // first recorded.
  const FileLock record_lock(dir / (key + ".lock"), false);
  Json::Value record;
  // Looked up again under the record lock, since another process may have created the record after
  // the first look.
  if (!present(path)) {
    record = object({{"schema_version", 1},
                     {"scope", scope},
                     {"body", body},
                     {"body_sha256", digest(cloud_canonical_json(body))},
                     {"send_attempted", false},
                     {"transports", Json::Value(Json::arrayValue)},
                     {"last_receipt", Json::Value()},
                     {"updated_at", timestamp()}});
    // When admission.lock is already held, `save` must not take it a second time.
    save(path, record, admission.has_value());
  } else {
    record = read(path);
  }
  // Released before the network is used, so a slow node does not hold up other new tasks. The
  // later saves take this lock themselves, so it has to be free by then.
  admission.reset();
  // Stops a request id reused with a different body before anything is sent.
  checked(record, scope, body);
  const std::string ref = ref_for(body);
  // Set just before the accept goes out, so that a refusal of the accept can be told from a
  // refusal of the lookup.
  bool accepting = false;
  try {
    Json::Value receipt;
    if (record["send_attempted"].asBool()) {
      receipt = lookup(gateway, scope, body["location"], body["request_id"].asString(), connector);
    } else {
      // A connection that fails before sending still uses up an entry, so many repeats against an
      // unreachable node end here.
      if (record["transports"].size() >= kTransports) {
        throw Error("NODE_CLIENT_HISTORY_FULL", "Original image transport history reached its bound");
      }
      const Json::Value grant = gateway.grant(body["location"], "create");
      const std::string transport = "image-channel-" + uuid();
      record["transports"].append(transport);
      // Saved before the channel is opened, so the record names the transport even if the process
      // dies while connecting.
      save(path, record, false);
      NodeClientChannel client(gateway.bounded(), transport, grant);
      auto channel = open_channel(gateway, client, scope, connector, "Normal image account changed before admission");
      // Set after the channel stands but before the request leaves. A failure to connect leaves it
      // false and a repeat may send; a crash from the save onwards leaves it true and a repeat
      // only queries.
      record["send_attempted"] = true;
      save(path, record, false);
      Json::Value request = image_request("accept", body["request_id"].asString());
      request["body"] = body;
      accepting = true;
      receipt = rpc(*channel, request, gateway.left(30000));
      channel->close();
    }
    // `lookup` checked the reference alone; here the receipt of either branch is held against the
    // full body.
    validate_node_image_task_receipt(receipt, body);
    // Thrown with the flag already set, so the caller sees OUTCOME_UNKNOWN with this code as
    // cause_code, and the receipt is not stored.
    if (gateway.owner() != scope) {
      throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before image receipt persistence");
    }
    record["last_receipt"] = receipt;
    save(path, record, false);
    return receipt;
  } catch (const NodeRefusal& e) {
    // A name the node's root already holds is refused before the node
    // records anything: nothing was admitted, so a repeat may send again.
    if (accepting && e.code == "ALREADY_EXISTS") {
      // Clearing the flag sends the next call down the accept branch with a new transport; left
      // set, it would query for a task the node never recorded.
      record["send_attempted"] = false;
      save(path, record, false);
      throw Error("ALREADY_EXISTS", "VM name already exists", object({{"request_ref", ref}}));
    }
    throw Error("OUTCOME_UNKNOWN", "Query the original image request; no new task or alternate location was sent",
                unknown_details(ref, &e));
  } catch (const Error& e) {
    // While the flag is false the request has not left, so the plain error is passed on.
    // Afterwards the node may have admitted the task, and the failure is reported as unknown.
    if (record["send_attempted"] != true) throw;
    throw Error("OUTCOME_UNKNOWN", "Query the original image request; no new task or alternate location was sent",
                unknown_details(ref, &e));
  } catch (const std::exception&) {
    if (record["send_attempted"] != true) throw;
    throw Error("OUTCOME_UNKNOWN", "Original image acknowledgment is uncertain; query its original reference",
                unknown_details(ref, nullptr));
  }
}

// Without `continuation` it reads the state of an execution and needs no local record; with it, it
// asks the node to execute and first demands a local record with a stored receipt.
Json::Value node_image_client_execution(const std::string& reference, bool continuation, int timeout_ms,
                                        CloudCall call, NodePeerConnector connector) {
  const auto parsed = parse_reference(reference);
  if (!connector || !parsed) throw Error("INVALID_ARGUMENT", "Use the exact original image reference");
  const Gateway gateway(std::move(call), timeout_ms);
  const Json::Value scope = gateway.owner();
  // Filled only for a continuation, where the local record supplies the body digest the receipt
  // must match.
  std::string expected;
  if (continuation) {
    const Json::Value record =
        read(node_image_client_directory(false) / (history_key(scope, parsed->request_id) + ".json"));
    checked(record, scope, record["body"]);
    // The file is found by account and request id alone, so the same id with another node or root
    // opens the same record; comparing the whole reference refuses that.
    if (ref_for(record["body"]) != reference || record["send_attempted"] != true || record["last_receipt"].isNull()) {
      throw Error("OUTCOME_UNKNOWN", "Read the original admission before explicitly continuing execution");
    }
    expected = record["body_sha256"].asString();
  }
  // Executing takes the "create" grant and a transfer channel, reading only "show" and a read-only
  // channel.
  const Json::Value grant = gateway.grant(parsed->location, continuation ? "create" : "show");
  const auto client = continuation ? NodeClientChannel::image_transfer(gateway.bounded(), grant)
                                   : NodeClientChannel::read_only(gateway.bounded(), grant);
  auto channel =
      open_channel(gateway, *client, scope, connector, "Normal image account changed before execution lookup");
  Json::Value request =
      image_request(continuation ? "execute" : "execution_read", "image-execution-" + uuid());
  request["original_request_id"] = parsed->request_id;
  // Tells the node how long this caller will still wait, at most 30 seconds.
  if (continuation) request["timeout_ms"] = gateway.left(30000);
  try {
    const Json::Value receipt = rpc(*channel, request, gateway.left(30000));
    channel->close();
    validate_node_image_execution_receipt(receipt, reference, expected);
    if (gateway.owner() != scope) {
      throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before original execution result");
    }
    return receipt;
  } catch (const Error& e) {
    channel->close();
    // A failed read changed nothing, so its error is passed on. A failed execute may have started
    // work, so even a refusal by the node becomes OUTCOME_UNKNOWN, with the refusal's code as the
    // cause.
    if (!continuation) throw;
    throw Error("OUTCOME_UNKNOWN", "Query the original image execution; no replacement was submitted",
                unknown_details(reference, &e));
  } catch (const std::exception&) {
    channel->close();
    if (!continuation) throw;
    throw Error("OUTCOME_UNKNOWN", "Original image execution reply is unavailable; query its original reference",
                unknown_details(reference, nullptr));
  }
}

// Works from the reference alone and does not touch the local history, so it also serves a task
// that was sent from another machine.
Json::Value node_image_client_read(const std::string& reference, int timeout_ms, CloudCall call,
                                   NodePeerConnector connector) {
  const auto parsed = parse_reference(reference);
  if (!connector || !parsed) throw Error("INVALID_ARGUMENT", "Use the full original node image request reference");
  const Gateway gateway(std::move(call), timeout_ms);
  const Json::Value scope = gateway.owner();
  return lookup(gateway, scope, parsed->location, parsed->request_id, connector);
}

CloudCall node_image_normal_api() { return normal_api(); }

// Finds the outcome of an earlier run of the same request. It returns the execution if it
// completed or failed, and null if there is no record, no stored receipt or no final state; an
// unknown outcome is thrown so that the caller does not start over.
Json::Value node_image_client_earlier(const Json::Value& provisional, int timeout_ms, const std::string& subject) {
  Json::Value scope;
  {
    // This gateway serves only to name the account and ends with the block; the execution read
    // below builds its own from the same timeout_ms.
    const Gateway gateway(normal_api(), timeout_ms);
    scope = gateway.owner();
  }
  if (scope["owner_id"] != Json::Value(subject)) throw Error("NODE_AUTHORITY_CHANGED", "Normal image account changed");
  const fs::path path =
      node_image_client_directory(false) / (history_key(scope, provisional["request_id"].asString()) + ".json");
  if (!present(path)) return Json::Value();
  const Json::Value record = read(path);
  checked(record, scope, record["body"]);
  // Only location and arguments are compared. The source is left out, so a request that differs in
  // its source alone still finds the earlier run.
  if (record["body"]["location"] != provisional["location"] ||
      record["body"]["arguments"] != provisional["arguments"]) {
    throw Error("REQUEST_CONFLICT", "Continue the original image node, directory and name");
  }
  if (record["send_attempted"] != true || record["last_receipt"].isNull()) return Json::Value();
  const std::string ref = ref_for(record["body"]);
  const Json::Value e = node_cloud_image_execution(ref, false, timeout_ms);
  // A failed run is returned like a completed one; the caller has to look at the state.
  if (e["state"] == "completed" || e["state"] == "failed") return e;
  if (e["state"] == "unknown") {
    throw Error("OUTCOME_UNKNOWN", "Query the original image task; do not recreate its source",
                object({{"request_ref", ref}}));
  }
  return Json::Value();
}

Json::Value node_cloud_image_accept(const Json::Value& body, int timeout_ms) {
  return node_image_client_accept(body, timeout_ms, normal_api(), normal_dial());
}
Json::Value node_cloud_image_execution(const std::string& reference, bool continuation, int timeout_ms) {
  return node_image_client_execution(reference, continuation, timeout_ms, normal_api(), normal_dial());
}
Json::Value node_cloud_image_request(const std::string& reference, int timeout_ms) {
  return node_image_client_read(reference, timeout_ms, normal_api(), normal_dial());
}

// ---------------------------------------------------------------- transfer client

struct NodeImageTransferClient::Impl {
  // Repeats the checks of a continued execution before any connection is made: the record must
  // match the whole reference and hold a receipt, so bytes go only to a task the node is known to
  // have admitted.
  Impl(const std::string& ref, int timeout_ms, CloudCall call, NodePeerConnector connector)
      : gateway(std::move(call), timeout_ms), reference(ref) {
    const auto parsed = parse_reference(ref);
    if (!connector || !parsed) throw Error("INVALID_ARGUMENT", "Use the original image task reference");
    request_id = parsed->request_id;
    owner = gateway.owner();
    const Json::Value record = read(node_image_client_directory(false) / (history_key(owner, request_id) + ".json"));
    checked(record, owner, record["body"]);
    task = record["body"];
    if (ref_for(task) != reference || record["send_attempted"] != true || record["last_receipt"].isNull()) {
      throw Error("OUTCOME_UNKNOWN", "Read the original admission before transferring image bytes");
    }
    const Json::Value grant = gateway.grant(task["location"], "create");
    const auto client = NodeClientChannel::image_transfer(gateway.bounded(), grant);
    channel = open_channel(gateway, *client, owner, connector, "Image account changed before transfer");
  }
  // Drops the channel before the gateway it was opened with.
  ~Impl() { channel.reset(); }

  // The common path of `progress` and `write`. A null chunk asks how far the object has come;
  // otherwise the chunk's members are added to the request.
  Json::Value send(const Json::Value& object_entry, const Json::Value& chunk) {
    // Counts 0 to 62 pass, which makes 63 messages per connection.
    if (closed || sends > 62) {
      throw Error("NODE_CHANNEL_CLOSED", "Open a fresh connection for the same original image task and query its progress");
    }
    validate_node_image_object(object_entry);
    // The task recorded the digest and size of its descriptor, so another descriptor is stopped
    // here. Objects of other kinds are not compared with the source at this point.
    if (object_entry["kind"] == "descriptor" && (object_entry["sha256"] != task["source"]["image_sha256"] ||
                                                 object_entry["size"].asUInt64() !=
                                                     task["source"]["image_bytes"].asUInt64())) {
      throw Error("REQUEST_CONFLICT", "Descriptor differs from original client source");
    }
    Json::Value request = image_request(chunk.isNull() ? "object_progress" : "object_chunk", "image-range-" + uuid());
    request["original_request_id"] = request_id;
    request["object"] = object_entry;
    // A null value has no member names, so a progress query adds nothing here.
    for (const std::string& name : chunk.getMemberNames()) request[name] = chunk[name];
    // Counted before the exchange, so a message that fails still uses up its place.
    ++sends;
    try {
      const Json::Value reply = rpc(*channel, request, gateway.left(30000));
      validate_node_image_progress(reply, task, object_entry);
      return reply;
    } catch (...) {
      // After any failure, a refusal or a bad reply included, the connection is given up: later
      // calls get NODE_CHANNEL_CLOSED and need a new client. The first error is still the one
      // thrown.
      closed = true;
      channel->close();
      throw;
    }
  }

  Gateway gateway;
  Json::Value owner;
  Json::Value task;
  std::string reference;
  std::string request_id;
  std::unique_ptr<NodePeerChannel> channel;
  std::uint32_t sends = 0;
  bool closed = false;
};

NodeImageTransferClient::NodeImageTransferClient(const std::string& reference, int timeout_ms, CloudCall call,
                                                 NodePeerConnector connector)
    : impl_(std::make_unique<Impl>(reference, timeout_ms, std::move(call), std::move(connector))) {}

NodeImageTransferClient::~NodeImageTransferClient() = default;

void NodeImageTransferClient::close() {
  // Set first so that later sends are refused; the message count can still be read.
  impl_->closed = true;
  if (impl_->channel) impl_->channel->close();
}

std::uint32_t NodeImageTransferClient::messages() const { return impl_->sends; }

Json::Value NodeImageTransferClient::progress(const Json::Value& object_entry) {
  return impl_->send(object_entry, Json::Value());
}

Json::Value NodeImageTransferClient::write(const Json::Value& object_entry, std::uint64_t offset,
                                           const std::string& bytes) {
  validate_node_image_object(object_entry);
  const std::uint64_t size = object_entry["size"].asUInt64();
  // Ranges are fixed: an object of two and a half chunks takes offsets of zero, one and two
  // chunks, and the last must bring exactly the remaining half. An object of size zero has no
  // valid offset.
  if (offset >= size || offset % kNodeImageChunkBytes != 0 ||
      bytes.size() != std::min<std::uint64_t>(kNodeImageChunkBytes, size - offset)) {
    throw Error("INVALID_ARGUMENT", "Use the original fixed image range");
  }
  // The digest covers the raw bytes, not their encoded form in "data".
  return impl_->send(object_entry, object({{"offset", Json::UInt64(offset)},
                                           {"chunk_sha256", digest(bytes)},
                                           {"data", node_image_chunk_encode(bytes)}}));
}

Json::Value NodeImageTransferClient::upload_step(const NodeImageUploadSource& source, std::uint64_t index,
                                                 std::uint32_t chunk_count) {
  // Capped at 63 so that the unsigned subtraction cannot wrap. After 50 messages 13 are left: a
  // step of 12 chunks passes, needing 13, and one of 13 chunks is refused.
  const std::uint32_t left = 63 - std::min<std::uint32_t>(impl_->sends, 63);
  if (impl_->closed || chunk_count > 32 || left < chunk_count + 1) {
    throw Error("NODE_CHANNEL_CLOSED", "Open a fresh authorized channel for this original image step");
  }
  // The step reaches the node only through these two calls, so its messages are counted and a
  // failure closes this client as usual.
  NodeImageUploadPort port{
      [this](const Json::Value& o) { return progress(o); },
      [this](const Json::Value& o, std::uint64_t offset, const std::string& bytes) { return write(o, offset, bytes); }};
  return node_image_upload_step(source, impl_->task, index, chunk_count, port);
}

std::unique_ptr<NodeImageTransferClient> node_cloud_image_transfer(const std::string& reference, int timeout_ms) {
  return std::make_unique<NodeImageTransferClient>(reference, timeout_ms, normal_api(), normal_dial());
}

}  // namespace orvik
