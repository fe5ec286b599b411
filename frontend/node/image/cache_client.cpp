// The client's side of a node's cache pull: the per-user history
// "client-cache-pulls" (journaled before the pull is sent), the pull that
// a repeat continues instead of starting again, the read of a pull by its
// reference, folding a receipt read elsewhere, and the paged listing.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "frontend/cloud/pull/pull.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/control_files.h"
#include "frontend/node/directory.h"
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
namespace {

using namespace image_client;

// Limits of the history: bytes per record, number of records, bytes in total, and records examined
// for one page. They fit together: 4096 records of 8192 bytes make exactly 33554432 bytes.
constexpr std::uintmax_t kRecordBound = 8192;
constexpr std::size_t kRecordFiles = 4096;
constexpr std::uintmax_t kHistoryBytes = 33554432;
constexpr std::size_t kPage = 64;

struct CacheReference {
  Json::Value location;
  std::string request_id;
};

// Splits a full reference and refuses any other form. "node-<32 hex>/root-<32 hex>/cache/req-1"
// gives a location with that node and root and the request id "req-1". The pattern has to match
// the whole text, so nothing may precede or follow it.
CacheReference cache_reference(const std::string& reference) {
  static const std::regex pattern("(node-[0-9a-f]{32})/(root-[0-9a-f]{32})/cache/([A-Za-z0-9_-]{1,100})");
  std::smatch m;
  if (!std::regex_match(reference, m, pattern)) {
    throw Error("INVALID_ARGUMENT", "Use the full original node/root/cache/request reference");
  }
  return {object({{"schema", "orvik-node-image-location/1"}, {"node_id", m[1].str()}, {"root_id", m[2].str()}}),
          m[3].str()};
}

// The pull passes true; folding a receipt and listing pass false and look for the record or folder
// themselves.
fs::path cache_client_directory(bool create) {
  return history_directory("client-cache-pulls", "Original cache history cannot be redirected", create);
}

// The name of a record's files, without extension. It depends on the account and request id but
// not on the location, source or architecture, so reusing a request id for another pull lands on
// the same record and can be refused as a conflict. Canonical JSON keeps the name independent of
// the member order in `scope`.
std::string cache_key(const Json::Value& scope, const std::string& request_id) {
  return digest("orvik-client-cache-pull/1\n" + cloud_canonical_json(scope) + "\n" + request_id);
}

// Ties a receipt to what was asked for. The location is left out because the request reference
// already carries it.
std::string fingerprint(const Json::Value& body) {
  return digest(body["source"].asString() + "\n" + body["arch"].asString() + "\nnode-transfer-v1");
}

// Run on a stored record before its content is relied on. The member list is checked first so that
// the lookups after it find their members, and the body before the receipt, because the receipt's
// expected reference and fingerprint are computed from the body.
void cache_client_checked(const Json::Value& record, const Json::Value& scope, const std::string& request_id) {
  exact(record, {"schema_version", "owner", "request_id", "body", "attempted", "observed", "last_receipt"});
  if (record["schema_version"] != 1 || !record["schema_version"].isIntegral() || record["owner"] != scope ||
      record["request_id"] != Json::Value(request_id) || !full_match(request_id, "[A-Za-z0-9_-]{1,100}") ||
      !record["attempted"].isBool() || !record["observed"].isBool()) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Original cache request scope differs");
  }
  const Json::Value& body = record["body"];
  exact(body, {"location", "source", "arch"});
  validate_node_image_location(body["location"]);
  if (!body["source"].isString() || !node_text_matches(body["arch"], "x86_64|aarch64")) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Original cache arguments differ");
  }
  cloud_pull_validate_reference(body["source"].asString());
  // Null until a first answer is saved. After that the receipt must fit this record's own
  // location, request id, source and architecture, so the receipt of another pull is refused.
  if (!record["last_receipt"].isNull()) {
    validate_node_cache_pull_receipt(record["last_receipt"], node_cache_pull_ref(body["location"], request_id),
                                     fingerprint(body));
  }
}

// The record file at `path`: one link, a regular file of at most 8192 bytes.
Json::Value read_record(const fs::path& path, const char* invalid) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the regular file test instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uintmax_t>(st.st_size) > kRecordBound) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", invalid);
  }
  Json::Value record;
  // Callers come here after they have seen the file, so a read that yields no record is an error
  // and not an empty history.
  if (!read_control_file(path, kRecordBound, record,
                         [] { throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid cache task history"); })) {
    throw Error("NODE_CLIENT_HISTORY_INVALID", invalid);
  }
  return record;
}

// `replace` is false for the first write of a new record and true for the updates that follow.
void write_record(const fs::path& path, const Json::Value& record, bool replace) {
  atomic_write(path, encode(record), replace, true, false);
}

// `sent`, when given, turns true once the request leaves for the node.
Json::Value cache_rpc(const Gateway& gateway, const Json::Value& scope, const CacheReference& ref,
                      const Json::Value& body, bool query, bool* sent = nullptr) {
  // A query asks for a "show" grant and a read-only channel; a pull needs "create" and an image
  // transfer channel. Keep the two choices in step when changing either.
  const Json::Value grant = gateway.grant(ref.location, query ? "show" : "create");
  const auto client = query ? NodeClientChannel::read_only(gateway.bounded(), grant)
                            : NodeClientChannel::image_transfer(gateway.bounded(), grant);
  auto channel = open_channel(gateway, *client, scope, normal_dial(), "Normal cache account changed");
  // request_id is new for each call, while original_request_id stays the same over repeats; the
  // latter is what names the pull.
  Json::Value request = object({{"schema_version", 1},
                                {"domain", "cache"},
                                {"operation", query ? "request" : "pull"},
                                {"request_id", "cache-call-" + uuid()},
                                {"original_request_id", ref.request_id}});
  // A query by reference has a null body, so the body may be used here only for a pull.
  if (!query) {
    request["reference"] = body["source"];
    request["arch"] = body["arch"];
    // Takes 25000 where the wait below takes 30000, which leaves time for the node's reply to
    // arrive.
    request["timeout_ms"] = gateway.left(25000);
  }
  // Set before the call and not after it: once rpc starts, a failure can no longer prove that the
  // node did not get the request.
  if (sent) *sent = true;
  const Json::Value receipt = rpc(*channel, request, gateway.left(30000));
  channel->close();
  // Without a body there is no source or architecture to compare, so an empty fingerprint is
  // passed.
  validate_node_cache_pull_receipt(receipt, node_cache_pull_ref(ref.location, ref.request_id),
                                   body.isNull() ? std::string() : fingerprint(body));
  // The account is read again after the exchange. If it changed meanwhile, the receipt is dropped
  // and not credited to the account that started the call.
  if (gateway.owner() != scope) throw Error("NODE_AUTHORITY_CHANGED", "Normal cache account changed during the operation");
  return receipt;
}

Json::Value details(const std::string& ref, const Error* cause) {
  Json::Value out = object({{"request_ref", ref}});
  // Keeps the code of the underlying error, which the caller replaces with OUTCOME_UNKNOWN.
  if (cause) out["cause_code"] = cause->code;
  return out;
}

}  // namespace

Json::Value node_cloud_cache_pull_read(const std::string& reference, int budget_ms) {
  const CacheReference ref = cache_reference(reference);
  const Gateway gateway(normal_api(), budget_ms);
  const Json::Value scope = gateway.owner();
  // A reference alone does not tell the source or architecture, hence the null body. The local
  // history is neither read nor written here.
  return cache_rpc(gateway, scope, ref, Json::Value(), true);
}

// The first run and a repeat take the same path, steered by the stored record. A new record starts
// with `attempted` and `observed` false; `attempted` is saved before the pull is sent, and
// `observed` once the node has shown that it knows the pull. A repeat that finds `attempted` set
// asks the node first and then returns the finished receipt, stops, or sends the pull again under
// the same request id.
Json::Value node_cloud_cache_pull(const std::string& source, const std::string& node, const std::string& root_id,
                                  const std::string& architecture, const std::string& request_id, int budget_ms,
                                  bool plan) {
  cloud_pull_validate_reference(source);
  if (node.empty() || node == "local" || !full_match(request_id, "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Use the explicit node and original cache request");
  }
  const Gateway gateway(normal_api(), budget_ms);
  const Json::Value scope = gateway.owner();
  const Json::Value entry = node_directory_command("show", node, object({{"timeout_ms", gateway.left(30000)}}),
                                                   "cache-node-" + uuid(), gateway.bounded());
  const Json::Value location = node_image_target_location(entry, root_id);
  const Json::Value& arch = member(entry, "architecture");
  // The architecture comes from the node's directory entry; the argument can merely confirm it. An
  // empty argument accepts either kind, while "aarch64" for an x86_64 node is refused.
  if (!node_text_matches(arch, "x86_64|aarch64") || (!architecture.empty() && arch.asString() != architecture)) {
    throw Error("INCOMPATIBLE_HOST", "Pull architecture must match the selected node");
  }
  const std::string reference = node_cache_pull_ref(location, request_id);
  const Json::Value body = object({{"location", location}, {"source", source}, {"arch", arch}});
  // Returns before the history folder is opened, so a plan leaves no record and sends the node no
  // pull.
  if (plan) {
    return object({{"operation", "node.cloud.pull"},
                   {"request_ref", reference},
                   {"location", location},
                   {"source", source},
                   {"arch", arch},
                   {"plan_only", true},
                   {"ready", false},
                   {"next_action", "Run without --plan to authorize the node's orvik Cloud download"},
                   {"VM_created", false}});
  }
  const fs::path dir = cache_client_directory(true);
  const std::string key = cache_key(scope, request_id);
  const fs::path path = dir / (key + ".json");
  // Held until the function returns, network calls included, so two runs of one request do not
  // work on its record at the same time. Other request ids have their own lock file.
  const FileLock lock(dir / (key + ".lock"), false);
  Json::Value record;
  if (present(path)) {
    record = read_record(path, "Preserve original cache request history");
    cache_client_checked(record, scope, request_id);
    // The key leaves out the body, so this is where a request id reused for another source, node,
    // root or architecture is caught.
    if (record["body"] != body) {
      throw Error("REQUEST_CONFLICT", "Continue the original cache source, node, root and architecture");
    }
  } else {
    // Capacity is counted just for a new record; a request already in the history can go on even
    // when the history is full.
    std::size_t count = 0;
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      // Temporary files of a writer may come and go while another request is being saved.
      if (writer_temporary(e.path().filename().string())) continue;
      if (e.is_symlink() || !e.is_regular_file()) {
        throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve unexpected cache history");
      }
      if (e.path().extension() != ".json") continue;
      ++count;
      total += e.file_size();
    }
    // The new record needs one free place and at least one free byte: 4095 records pass and 4096
    // do not, and a total of 33554432 is already full.
    if (count >= kRecordFiles || total > kHistoryBytes - 1) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Cache request history requires explicit maintenance");
    }
    record = object({{"schema_version", 1},
                     {"owner", scope},
                     {"request_id", request_id},
                     {"body", body},
                     {"attempted", false},
                     {"observed", false},
                     {"last_receipt", Json::Value()}});
    write_record(path, record, false);
  }
  const CacheReference ref{location, request_id};
  // An earlier run got as far as sending, or stopped just before it. The record cannot tell which,
  // so the node is asked.
  if (record["attempted"] == true) {
    const Json::Value receipt = cache_rpc(gateway, scope, ref, body, true);
    // "not_started" is not saved, so it cannot overwrite what an earlier answer showed.
    if (receipt["state"] != "not_started") {
      record["observed"] = true;
      record["last_receipt"] = receipt;
      write_record(path, record, true);
    }
    if (receipt["state"] == "completed") return receipt;
    // The node once knew this pull and now does not. Sending again could start a second download
    // under the old request, so the run stops. If the pull was never observed, the code goes on
    // and sends it.
    if (receipt["state"] == "not_started" && record["observed"] == true) {
      throw Error("OUTCOME_UNKNOWN", "Previously observed cache history is missing; preserve the original request",
                  details(reference, nullptr));
    }
  }
  // Saved before anything leaves. If the program dies after this line, the next run finds
  // `attempted` set and queries first.
  record["attempted"] = true;
  write_record(path, record, true);
  bool sent = false;
  try {
    const Json::Value receipt = cache_rpc(gateway, scope, ref, body, false, &sent);
    record["observed"] = receipt["state"] != "not_started";
    record["last_receipt"] = receipt;
    write_record(path, record, true);
    return receipt;
  } catch (const NodeRefusal& e) {
    // The node answered that its pull ended with this code: a definite
    // answer, unless the node itself is unsure of its outcome.
    if (e.code != "OUTCOME_UNKNOWN" && e.code != "STATE_UNKNOWN") throw node_refusal_answer(e, reference);
    // The node is unsure itself, so the record stays as it is and the node's code is passed on as
    // cause_code.
    throw Error("OUTCOME_UNKNOWN", "Original node cache pull paused; query its request reference before explicitly continuing",
                details(reference, &e));
  } catch (const Error& e) {
    // Refused before the pull left (the node is offline, the channel was
    // not admitted): the node never saw it.
    if (!sent) {
      // The error keeps its own code, text and details and gains the reference. The record still
      // says `attempted`, so a repeat starts with a query, which is harmless.
      Json::Value shown = e.details;
      shown["request_ref"] = reference;
      throw Error(e.code, e.what(), shown);
    }
    throw Error("OUTCOME_UNKNOWN", "Original node cache pull paused; query its request reference before explicitly continuing",
                details(reference, &e));
  } catch (const std::exception&) {
    // Such an exception carries no code of ours, so no cause_code is given.
    throw Error("OUTCOME_UNKNOWN", "Original node cache reply is unavailable; query its original reference",
                details(reference, nullptr));
  }
}

// Folds a receipt obtained elsewhere into the history of the pull it belongs to. It updates an
// existing record and does not create one, so a receipt for a pull this user's history does not
// hold is ignored.
void node_cache_pull_observe_existing(const Json::Value& owner, const std::string& reference,
                                      const Json::Value& receipt) {
  const CacheReference ref = cache_reference(reference);
  const fs::path dir = cache_client_directory(false);
  const std::string key = cache_key(owner, ref.request_id);
  const fs::path path = dir / (key + ".json");
  // Tested before the lock is taken, so an unknown request leaves no lock file behind.
  if (!fs::exists(path)) return;
  const FileLock lock(dir / (key + ".lock"), false);
  Json::Value record = read_record(path, "Preserve invalid cache task history");
  cache_client_checked(record, owner, ref.request_id);
  // The record was found by account and request id alone; the node and root in the reference still
  // have to agree.
  if (record["body"]["location"] != ref.location) {
    throw Error("REQUEST_CONFLICT", "Cache task belongs to another location");
  }
  validate_node_cache_pull_receipt(receipt, reference, fingerprint(record["body"]));
  // `observed` does not go back: an answer that the pull was not started contradicts the earlier
  // one and is refused, leaving the record unchanged.
  if (record["observed"] == true && receipt["state"] == "not_started") {
    throw Error("NODE_CLIENT_HISTORY_INVALID", "Previously observed normal cache history is missing");
  }
  record["last_receipt"] = receipt;
  if (receipt["state"] != "not_started") record["observed"] = true;
  write_record(path, record, true);
}

// Lists one account's records in the order of their file keys, a page at a time. The cursor is the
// key of the last record examined, and an empty cursor starts at the beginning.
Json::Value node_cache_pull_history_page(const Json::Value& owner, const std::string& cursor, int budget_ms) {
  exact(owner, {"app_id", "owner_id"});
  if (!node_text_matches(owner["app_id"], "[A-Za-z0-9_-]{1,200}") ||
      !node_text_matches(owner["owner_id"], "[A-Za-z0-9_-]{1,200}")) {
    throw Error("NODE_AUTHORITY_CHANGED", "Use the normal cache owner");
  }
  if (budget_ms < 1 || budget_ms > 15000 || (!cursor.empty() && !full_match(cursor, "[0-9a-f]{64}"))) {
    throw Error("INVALID_ARGUMENT", "Use a bounded cache task page cursor");
  }
  // The budget is widened before the multiplication: 15000 ms are 15000000000 ns, more than 32
  // bits can hold.
  const std::int64_t deadline = node_monotonic_ns() + static_cast<std::int64_t>(budget_ms) * 1000000;
  const auto in_time = [deadline] {
    if (node_monotonic_ns() >= deadline) {
      throw Error("NODE_CHANNEL_TIMEOUT", "Cache history listing reached its deadline");
    }
  };
  // Also the full answer when there is no history folder. state_is_current stays false because the
  // states come from saved receipts and no node is asked.
  Json::Value page = object({{"entries", Json::Value(Json::arrayValue)},
                             {"next_cursor", ""},
                             {"complete", true},
                             {"state_is_current", false}});
  const fs::path dir = cache_client_directory(false);
  if (!fs::exists(dir)) return page;
  std::vector<std::string> keys;
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    in_time();
    const std::string name = e.path().filename().string();
    if (writer_temporary(name)) continue;
    if (e.is_symlink() || !e.is_regular_file()) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve unexpected cache history");
    }
    if (e.path().extension() == ".lock") continue;
    // Stricter than the count made for a new pull: apart from lock and temporary files, each name
    // must be a 64 digit key with ".json".
    if (!full_match(name, "[0-9a-f]{64}\\.json") || e.file_size() > kRecordBound) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Preserve invalid cache task metadata");
    }
    keys.push_back(name.substr(0, 64));
    total += e.file_size();
    // Exactly 4096 records, or exactly 33554432 bytes, can still be listed, which matches what the
    // pull lets the history grow to.
    if (keys.size() > kRecordFiles || total > kHistoryBytes) {
      throw Error("NODE_CLIENT_HISTORY_FULL", "Cache task listing reached its bounded capacity");
    }
  }
  // A directory is read in no fixed order, and the cursor works only over sorted keys.
  std::sort(keys.begin(), keys.end());
  std::size_t examined = 0;
  std::string last;
  bool more = false;
  for (const std::string& key : keys) {
    if (key <= cursor) continue;
    // Reached when a 65th key is waiting. With 150 records the pages examine 64, 64 and 22; with
    // exactly 64 left, no empty page follows.
    if (examined == kPage) {
      more = true;
      break;
    }
    in_time();
    const Json::Value record = read_record(dir / (key + ".json"), "Preserve invalid cache task metadata");
    ++examined;
    last = key;
    // Records of other accounts are passed over but count as examined, so a page can hold fewer
    // than 64 entries, even none, and still have a successor.
    if (member(record, "owner") != owner) continue;
    const std::string id = text_of(member(record, "request_id"));
    cache_client_checked(record, owner, id);
    // Computes the name again from the content, so a record copied or renamed to another key is
    // refused.
    if (cache_key(owner, id) != key) {
      throw Error("NODE_CLIENT_HISTORY_INVALID", "Cache filename differs from its original owner/request");
    }
    const Json::Value& receipt = record["last_receipt"];
    // Without a receipt the state depends on `attempted`: "unknown" if the pull may have been
    // sent, "unsubmitted" if it was not.
    const std::string state = !receipt.isNull() ? receipt["state"].asString()
                              : record["attempted"] == true ? "unknown"
                                                            : "unsubmitted";
    page["entries"].append(object({{"domain", "cache"},
                                   {"request_id", id},
                                   {"request_ref", node_cache_pull_ref(record["body"]["location"], id)},
                                   {"location", record["body"]["location"]},
                                   {"operation", "cloud-pull"},
                                   {"state", state},
                                   {"origin", "client-cache-history"}}));
  }
  if (more) {
    // The last key examined, not the last one listed; otherwise the next page would go through the
    // skipped records again.
    page["next_cursor"] = last;
    page["complete"] = false;
  }
  return page;
}

}  // namespace orvik
