// The node's answers on image channels: the "image" domain (accept,
// request, execute, execution_read, object_progress, object_chunk) and the
// "cache" domain (pull, request). Each request is re-validated against the
// cloud gateway before any work; failures leave the node with their code
// and a fixed message only.
#include <chrono>
#include <memory>
#include <mutex>

#include "frontend/cloud/pull/pull.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/control.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/internal.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Turns one request on an admitted node channel into an answer envelope of five members. Each
// dispatch function picks the id to echo, then runs its domain's operation in a try, where a
// thrown Error becomes a failure that keeps only the code. An operation checks the admission, the
// member set and the channel's action before its first gateway call, and starts the task or pull
// work only after that call has confirmed the channel. The hooks it hands to that work repeat the
// authority check while it runs and share one expiry time. install_node_image_service registers
// both functions as the domain handlers.
constexpr std::int64_t kMs = 1000000;

// Both dispatchers call this outside their try, so it has to cope with a request of any shape: an
// array gives null. An id that fails request_id_text, such as an empty one or one of 101
// characters, is answered with null and not echoed.
Json::Value reply_id(const Json::Value& request) {
  const Json::Value& id = member(request, "request_id");
  return id.isString() && node_image::request_id_text(id.asString()) ? id : Json::Value();
}

Json::Value envelope(const Json::Value& id, const Json::Value& data) {
  return object({{"schema_version", 1}, {"request_id", id}, {"ok", true}, {"data", data}, {"error", Json::Value()}});
}

// Carries the same five members as a success, with data null, so a peer can check one fixed shape
// for both outcomes.
Json::Value failure(const Json::Value& id, const std::string& code, const std::string& message) {
  return object({{"schema_version", 1},
                 {"request_id", id},
                 {"ok", false},
                 {"data", Json::Value()},
                 {"error", object({{"code", code}, {"message", message}})}});
}

// A missing member is refused just as an extra one is, so later code can read each listed member
// without asking whether it is there.
void exact(const Json::Value& request, std::initializer_list<const char*> names) {
  if (!request.isObject()) throw Error("INVALID_ARGUMENT", "Use a typed image task request");
  if (!node_image::same_members(request, names)) {
    throw Error("INVALID_ARGUMENT", "Image request fields differ from its typed contract");
  }
}

// isString has to come first: JsonCpp throws its own exception when an array or object is read as
// a string, and the dispatcher would then report damaged history instead of a bad argument.
bool id_text(const Json::Value& value) { return value.isString() && node_image::request_id_text(value.asString()); }

// The authority of one request's channel, shared by both hooks of its
// access grant: a validation made through either serves both for 500 ms.
struct ChannelAuthority {
  NodeChannelAdmission admission;
  CloudCall gateway;
  fs::path root;
  std::shared_ptr<std::int64_t> valid_until = std::make_shared<std::int64_t>(0);

  // The clock is read again after the gateway has answered, so the 500 ms count from the answer.
  // With the answer at 1000 ms, a channel current until 1200 ms is asked about again at 1200, and
  // one current until 9000 ms at 1500.
  void validate() const {
    const std::int64_t until = node_channel_current(admission, gateway, 5000);
    *valid_until = std::min(until, node_monotonic_ns() + 500 * kMs);
  }
  // Only the gateway question is cached. The root is resolved and compared on each call, forced or
  // not, because it can be moved on disk while the channel is still current.
  void check(const Store& store, bool force) const {
    if (force || node_monotonic_ns() >= *valid_until) validate();
    const std::string root_id = admission.channel["claim"]["root_id"].asString();
    const fs::path resolved = node_authorized_root(root_id);
    // Three things must agree: the store's record names the claimed root id, that id still
    // resolves to the file found when the request began, and the store at hand was opened on that
    // very path.
    if (member(store.record, "root_id") != Json::Value(root_id) || !node_image::same_file(resolved, root) ||
        store.root != root) {
      throw Error("ROOT_IDENTITY_CHANGED", "Original image root moved during its authority check");
    }
  }
};

// Returns the bare data of the answer and reports each refusal by throwing. The order of the
// checks decides which code a peer sees when several things are wrong: common members first, then
// action and side, then the operation's own members.
Json::Value image_operation(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway) {
  if (!gateway) throw Error("INVALID_ARGUMENT", "A normal image authority gateway is required");
  validate_node_channel_admission(admission);
  // isObject guards the lookups after it, since JsonCpp throws when a named member is read from an
  // array.
  if (!request.isObject() || request["schema_version"] != Json::Value(1) || !request["schema_version"].isIntegral() ||
      request["domain"] != Json::Value("image") || !id_text(request["request_id"])) {
    throw Error("INVALID_ARGUMENT", "Use an exact root image protocol request");
  }
  const Json::Value claim = admission.channel["claim"];
  const std::string operation = text_of(request["operation"]);
  const std::string action = text_of(claim["action"]);
  // Creating is the default for accept, execute, object_chunk and unknown names. An unknown
  // operation is therefore a permission refusal on a show channel, while on a create channel it
  // goes on to the last branch below and is refused there as an invalid argument.
  bool permitted = action == "create";
  if (operation == "object_progress") permitted = action == "show" || action == "create";
  if (operation == "request" || operation == "execution_read") permitted = action == "show";
  if (!permitted || admission.connection["side"] != Json::Value("node")) {
    throw Error("NODE_PERMISSION_DENIED", "Image channel action or endpoint side differs");
  }
  std::string bytes;
  // For operations without an object this refers to JsonCpp's shared null value, so it can be
  // bound before the operation is known.
  const Json::Value& object_member = request["object"];
  if (operation == "object_progress" || operation == "object_chunk") {
    if (operation == "object_progress") {
      exact(request, {"schema_version", "domain", "operation", "request_id", "original_request_id", "object"});
    } else {
      exact(request, {"schema_version", "domain", "operation", "request_id", "original_request_id", "object", "offset",
                      "chunk_sha256", "data"});
    }
    if (!id_text(request["original_request_id"])) {
      throw Error("INVALID_ARGUMENT", "Use the original admitted image identity");
    }
    // Has to precede the reading of size below, which takes the descriptor as already checked.
    validate_node_image_object(object_member);
    if (operation == "object_chunk") {
      const std::uint64_t size = object_member["size"].asUInt64();
      // The mask test works only while kNodeImageChunkBytes is a power of two. An offset must lie
      // inside the object and on a chunk boundary: with size 300000, offset 100 is inside but
      // refused, and with size 1 only offset 0 passes. An object of size 0 has no valid offset.
      if (!node_image::unsigned_integer(request["offset"]) || request["offset"].asUInt64() >= size ||
          (request["offset"].asUInt64() & (kNodeImageChunkBytes - 1)) != 0 || !request["chunk_sha256"].isString()) {
        throw Error("INVALID_ARGUMENT", "Use an exact bounded image range");
      }
      // The expected length is a full chunk, or what remains for the last one: an object five
      // bytes longer than a chunk expects 5 at its second offset. The subtraction cannot wrap,
      // because the offset was just found to be below size.
      bytes = node_image_chunk_decode(request["data"],
                                      std::min(size - request["offset"].asUInt64(), kNodeImageChunkBytes),
                                      request["chunk_sha256"].asString());
    }
  } else if (operation == "request" || operation == "execute" || operation == "execution_read") {
    if (operation == "execute") {
      exact(request, {"schema_version", "domain", "operation", "request_id", "original_request_id", "timeout_ms"});
    } else {
      exact(request, {"schema_version", "domain", "operation", "request_id", "original_request_id"});
    }
    // unsigned_integer is tested before the value is read, as JsonCpp throws when -5 is read as
    // unsigned. The accepted range is 1 to 30000, both included.
    if (!id_text(request["original_request_id"]) ||
        (operation == "execute" &&
         (!node_image::unsigned_integer(request["timeout_ms"]) || request["timeout_ms"].asUInt64() < 1 ||
          request["timeout_ms"].asUInt64() > 30000))) {
      throw Error("INVALID_ARGUMENT", "Use a bounded original image execution identity");
    }
  } else {
    exact(request, {"schema_version", "domain", "operation", "request_id", "body"});
    validate_node_image_task_body(request["body"]);
    // Only the body is passed on to node_image_task_accept, so its id must equal the one on the
    // envelope, or the task would be kept under an id the answer does not name. Unknown operations
    // on a create channel also end here at the latest.
    if (operation != "accept" || request["body"]["request_id"] != request["request_id"]) {
      throw Error("INVALID_ARGUMENT", "Image admission must keep its original request identity");
    }
    const Json::Value& location = request["body"]["location"];
    // The scope below comes from the claim while the body carries its own location, so the two
    // must name the same node and root before both reach the task code.
    if (claim["node_id"] != location["node_id"] || claim["root_id"] != location["root_id"]) {
      throw Error("NODE_PERMISSION_DENIED", "Image location is outside the admitted channel");
    }
  }

  ChannelAuthority authority{admission, gateway, {}};
  // The first gateway call of the operation; the refusals above cost no exchange. Its result also
  // seeds valid_until, so a cached recheck shortly after does not ask again.
  const std::int64_t until = node_channel_current(admission, gateway, 5000);
  // Must be set before the hooks are made, because each lambda copies authority. A copy taken
  // earlier would keep the empty root and fail each check with ROOT_IDENTITY_CHANGED.
  authority.root = node_authorized_root(claim["root_id"].asString());
  *authority.valid_until = std::min(until, node_monotonic_ns() + 500 * kMs);
  NodeImageTaskAccess access;
  // Built from the admission alone, so nothing in the request can choose the account, node or root
  // that the task functions work under.
  access.scope = object({{"app_id", member(admission.account, "app_id")},
                         {"owner_id", member(admission.account, "owner_id")},
                         {"node_id", claim["node_id"]},
                         {"root_id", claim["root_id"]}});
  access.root = authority.root;
  // The two lambdas hold separate copies of authority, but the copied shared_ptr points to one
  // valid_until, so a forced check also renews the time that the cached one reads.
  access.recheck = [authority](const Store& store) { authority.check(store, true); };
  access.recheck_cached = [authority](const Store& store) { authority.check(store, false); };

  const std::string original = text_of(request["original_request_id"]);
  if (operation == "accept") return node_image_task_accept(access, request["body"]);
  if (operation == "request") return node_image_task_read(access, original);
  if (operation == "execution_read") return node_image_execution_read(access, original);
  // Execute passes through here without an object. JsonCpp gives null for a member of null and 0
  // for null read as a number, so these values are then empty and stay unused.
  const std::string kind = text_of(object_member["kind"]);
  const std::string sha256 = text_of(object_member["sha256"]);
  const std::uint64_t size = object_member["size"].asUInt64();
  if (operation == "object_progress") return node_image_object_query(access, original, kind, sha256, size);
  if (operation == "object_chunk") {
    return node_image_object_write(access, original, kind, sha256, size, request["offset"].asUInt64(),
                                   request["chunk_sha256"].asString(), bytes);
  }
  const std::int64_t left = admission.deadline - node_monotonic_ns();
  // Less than one whole millisecond is refused, which keeps the division below from giving a
  // timeout of 0. With 2500000 ns left and 30000 ms asked for, the execution gets 2 ms.
  if (left <= 999999) throw Error("NODE_CHANNEL_TIMEOUT", "Original image channel expired before execution");
  const std::int64_t timeout = std::min<std::int64_t>(request["timeout_ms"].asInt64(), left / kMs);
  return node_image_execute(access, original, static_cast<int>(timeout));
}

// ---------------------------------------------------------------- cache

struct Observation {
  // Held through the whole guard, gateway call included, so a second thread waits and then finds
  // the renewed next_check instead of asking at the same time.
  std::mutex mutex;
  std::int64_t next_check = 0;
};

// Copied into both hooks of a pull. A mutex cannot be copied, so the copies reach the shared state
// through a pointer.
struct CacheGuard {
  NodeChannelAdmission admission;
  CloudCall gateway;
  fs::path root;
  std::shared_ptr<Observation> observation;

  // The deadline and the root are checked on each call; force decides only whether the gateway is
  // asked before next_check is due.
  void operator()(bool force) const {
    std::lock_guard<std::mutex> hold(observation->mutex);
    if (node_monotonic_ns() >= admission.deadline) {
      throw Error("NODE_CHANNEL_EXPIRED", "Original cache channel admission expired");
    }
    const std::string root_id = admission.channel["claim"]["root_id"].asString();
    const fs::path resolved = node_authorized_root(root_id);
    const Store store(resolved, false);
    if (member(store.record, "root_id") != Json::Value(root_id) || !node_image::same_file(resolved, root)) {
      throw Error("ROOT_IDENTITY_CHANGED", "Original cache root changed");
    }
    if (force || node_monotonic_ns() >= observation->next_check) {
      const std::int64_t until = node_channel_current(admission, gateway, 5000);
      // Never later than the channel's own validity: if that ends in 200 ms, the next question is
      // due in 200 ms and not in 500.
      observation->next_check = std::min(until, node_monotonic_ns() + 500 * kMs);
    }
  }
};

[[noreturn]] void cache_corrupt(const char* message) { throw Error("CACHE_CORRUPT", message); }

// Pull and query end the same way: the receipt is built from the journal on disk, not from what
// the pull returned. A query for the same original id can therefore report a pull whose answer was
// lost.
Json::Value cache_operation(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway) {
  if (!gateway) throw Error("INVALID_ARGUMENT", "Use the normal cache authority gateway");
  validate_node_channel_admission(admission);
  const Json::Value claim = admission.channel["claim"];
  // Anything but "request" is measured against the pull's member set first; its name is compared
  // with "pull" only afterwards.
  const bool query = member(request, "operation") == Json::Value("request");
  const bool exact_members =
      query ? node_image::same_members(request,
                                       {"schema_version", "domain", "operation", "request_id", "original_request_id"})
            : node_image::same_members(request, {"schema_version", "domain", "operation", "request_id",
                                                 "original_request_id", "reference", "arch", "timeout_ms"});
  if (!exact_members) throw Error("INVALID_ARGUMENT", "Use an exact cache pull or original request query");
  if (request["schema_version"] != Json::Value(1) || !request["schema_version"].isIntegral() ||
      request["domain"] != Json::Value("cache") || !id_text(request["request_id"]) ||
      !id_text(request["original_request_id"]) || (!query && request["operation"] != Json::Value("pull"))) {
    throw Error("INVALID_ARGUMENT", "Use an exact cache pull or original request query");
  }
  if (admission.connection["side"] != Json::Value("node") ||
      claim["action"] != Json::Value(query ? "show" : "create")) {
    throw Error("NODE_PERMISSION_DENIED", "This channel does not permit the cache operation");
  }
  const fs::path root = node_authorized_root(claim["root_id"].asString());
  const CacheGuard guard{admission, gateway, root, std::make_shared<Observation>()};
  CloudPullNodeGuards guards;
  // Observations may rely on an answer up to 500 ms old, but a commit asks the gateway anew each
  // time.
  guards.observation_guard = [guard] { guard(false); };
  guards.commit_guard = [guard] { guard(true); };
  // Confirms the channel before the store is opened for the work, and sets next_check for the
  // first observation.
  guard(true);
  const Store store(root, false);
  const Json::Value location = object({{"schema", "orvik-node-image-location/1"},
                                       {"node_id", claim["node_id"]},
                                       {"root_id", claim["root_id"]}});
  const std::string original = request["original_request_id"].asString();
  const Json::Value scope = object({{"app_id", member(admission.account, "app_id")},
                                    {"owner_id", member(admission.account, "owner_id")},
                                    {"node_id", claim["node_id"]},
                                    {"root_id", claim["root_id"]}});
  // The same account, node, root and original id give the same name, so a repeated pull and a
  // later query meet at one journal, while another owner using the same original id gets a
  // different one. Canonical JSON keeps the digest independent of member order.
  const std::string pull_id = "node-cache-" + digest(cloud_canonical_json(scope) + "\n" + original).substr(0, 40);
  const std::string owner = text_of(member(admission.account, "owner_id"));
  if (!query) {
    const Json::Value& timeout = request["timeout_ms"];
    if (!request["reference"].isString() || request["arch"] != Json::Value("x86_64") ||
        !node_image::unsigned_integer(timeout) || timeout.asUInt64() < 1 || timeout.asUInt64() > 30000) {
      throw Error("INVALID_ARGUMENT", "Use the node architecture and a bounded original pull");
    }
    cloud_pull_validate_reference(request["reference"].asString());
    const std::int64_t left = admission.deadline - node_monotonic_ns();
    // At least one whole millisecond must be left, so the timeout computed below is never 0.
    if (left < kMs) throw Error("NODE_CHANNEL_EXPIRED", "Cache pull admission expired");
    cloud_pull_guarded_for_node(store, request["reference"].asString(), "x86_64", pull_id,
                                static_cast<int>(std::min<std::int64_t>(timeout.asInt64(), left / kMs)), owner,
                                guards);
  }
  // The parent directories are checked on their own, before the journal path beneath them is
  // opened.
  for (const fs::path& dir : {root / "cloud", root / "cloud" / "pulls"}) {
    if (node_image::entry_type(dir) == 'l') cache_corrupt("Preserve aliased cache history");
  }
  // These values stand when read_file returns false: the receipt then says "not_started", with a
  // null fingerprint and cache.
  Json::Value state = "not_started", fingerprint, cache;
  std::string text;
  if (node_image::read_file(root / "cloud" / "pulls" / (pull_id + ".json"), 16777216, false, "CACHE_CORRUPT",
                            "Preserve invalid original cache history", text)) {
    const Json::Value journal = decode(text);
    // The journal must repeat the pull id it is filed under and the account that asks, so a file
    // copied in under another name is refused. Its state "resolved" is reported as "incomplete".
    if (member(journal, "schema_version") != Json::Value(2) || member(journal, "request_id") != Json::Value(pull_id) ||
        member(journal, "account_subject") != Json::Value(owner) ||
        !node_image::text(member(journal, "state"), "resolved|completed")) {
      cache_corrupt("Original cache history has a different scope");
    }
    fingerprint = journal["fingerprint"];
    state = "incomplete";
    if (journal["state"] == Json::Value("completed")) {
      const Json::Value& stored = member(member(journal, "result"), "cache");
      if (member(stored, "account_subject") != Json::Value(owner)) {
        cache_corrupt("Cached result belongs to another account");
      }
      // Five members are picked one by one, so anything else kept in the stored result stays on
      // the node.
      cache = object({{"cache_id", member(stored, "cache_id")},
                      {"version_id", member(stored, "version_id")},
                      {"manifest_sha256", member(stored, "manifest_sha256")},
                      {"guest_arch", member(stored, "guest_arch")},
                      {"namespace", member(stored, "namespace")}});
      state = "completed";
    }
  }
  const std::string reference = node_cache_pull_ref(location, original);
  const Json::Value receipt = object({{"schema", "orvik-node-cache-pull/1"},
                                      {"request_ref", reference},
                                      {"state", state},
                                      {"source_fingerprint", fingerprint},
                                      {"cache", cache},
                                      {"VM_created", false},
                                      {"receipt_is_current_authority", false}});
  validate_node_cache_pull_receipt(receipt, reference, "");
  // The pull may have taken long, so the authority is confirmed once more before the receipt
  // leaves. If this fails the peer gets an error, but the journal remains for a later query.
  guard(true);
  return receipt;
}

}  // namespace

// An Error keeps its code and loses its text. Other standard exceptions, such as those JsonCpp
// throws, carry no code and are reported as unavailable history.
Json::Value node_image_dispatch(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway) {
  const Json::Value id = reply_id(request);
  try {
    return envelope(id, image_operation(admission, request, std::move(gateway)));
  } catch (const Error& e) {
    return failure(id, e.code, "The original node image request could not be processed");
  } catch (const std::exception&) {
    return failure(id, "NODE_TASK_HISTORY_INVALID", "The original node image history is unavailable");
  }
}

Json::Value node_cache_pull_dispatch(const NodeChannelAdmission& admission, const Json::Value& request,
                                     CloudCall gateway) {
  const Json::Value id = reply_id(request);
  try {
    return envelope(id, cache_operation(admission, request, std::move(gateway)));
  } catch (const Error& e) {
    return failure(id, e.code, "The original cache request did not complete");
  } catch (const std::exception&) {
    return failure(id, "CACHE_CORRUPT", "Original cache history is unavailable");
  }
}

void install_node_image_service() {
  // Both handlers have the same signature, so only their order tells them apart: image first,
  // cache second. Swapping them would still compile.
  set_node_domain_handlers(
      [](const NodeChannelAdmission& admission, const Json::Value& request, const CloudCall& gateway) {
        return node_image_dispatch(admission, request, gateway);
      },
      [](const NodeChannelAdmission& admission, const Json::Value& request, const CloudCall& gateway) {
        return node_cache_pull_dispatch(admission, request, gateway);
      });
}

}  // namespace orvik
