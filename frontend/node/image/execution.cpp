// The execution of a received image task: the guarded cloud run over the
// staging directory under a run id derived from the task, replayed from
// the run's own journal; and the upload source that names a local image.
#include <chrono>
#include <memory>

#include "frontend/cloud/pull/pull.h"
#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/local/local_image.h"
#include "frontend/image/package_manifest.h"
#include "frontend/image/run/run.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/internal.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

// ---------------------------------------------------------------- upload source

NodeImageUploadSource::NodeImageUploadSource(const fs::path& directory) {
  // cache_root_ stays empty on this path, and that emptiness later makes object_bytes() and read()
  // go to the directory. The document has to be set first, since both the descriptor read and
  // initialize() work from it.
  document_ = local_image_validate(directory);
  descriptor_bytes_ = local_image_read_descriptor(document_);
  initialize();
}

// Builds a source from a completed pull instead of a directory. The caller's pull is looked up
// again in the store and compared, then a directory-style descriptor is made in memory from the
// store's answer, so the objects and digests come from `again` and not from the argument.
NodeImageUploadSource::NodeImageUploadSource(const Store& store, const Json::Value& pull,
                                             const std::string& account_subject) {
  const Json::Value& cache = member(pull, "cache");
  if (account_subject.empty() || !member(pull, "reference").isString() || !member(cache, "cache_id").isString()) {
    throw Error("NODE_AUTHORITY_CHANGED", "A normal account and completed original pull are required");
  }
  // An i386 guest is looked up under x86_64; other values are passed on as they stand.
  const std::string arch = cache["guest_arch"] == Json::Value("i386") ? "x86_64" : text_of(cache["guest_arch"]);
  const Json::Value again =
      cloud_pull_cached_result(store, pull["reference"].asString(), arch, account_subject, cache["cache_id"].asString());
  // The resolved reference, manifest digest and version id must all agree with the caller's pull.
  // A null answer or one difference ends here, because a fresh resolve could name another image
  // than the one pulled.
  if (again.isNull() || member(again, "resolved_reference") != pull["resolved_reference"] ||
      member(again["cache"], "manifest_sha256") != cache["manifest_sha256"] ||
      member(again["cache"], "version_id") != cache["version_id"]) {
    throw Error("CACHE_REQUIRED", "Restore the exact verified pull for this account; do not resolve latest again");
  }
  // The provenance is part of the encoded document, so an image from the official namespace gets
  // other descriptor bytes, and with them another image_sha256, than the same objects without
  // official_source.
  Json::Value provenance = object({{"kind", "private-local"}});
  if (again["cache"]["namespace"] == Json::Value("official")) {
    provenance["official_source"] = object(
        {{"reference", again["resolved_reference"]}, {"manifest_sha256", again["cache"]["manifest_sha256"]}});
  }
  document_ = object({{"format", "orvik-image-directory/1"},
                      {"state", "complete"},
                      {"manifest_sha256", again["cache"]["manifest_sha256"]},
                      {"objects", again["cache"]["objects"]},
                      {"provenance", provenance}});
  // Must be set before the content validation below: its callback reads through object_bytes(),
  // which would otherwise treat the document as a local directory.
  cache_root_ = store.root;
  descriptor_bytes_ = encode(document_);
  local_image_validate_content(document_, [this](const std::string& sha256, std::uint64_t size) {
    return object_bytes(sha256, size);
  });
  initialize();
}

// Chooses the backing by cache_root_. The store is opened from the kept path at each cache read,
// so the source does not depend on the lifetime of the Store given to the constructor.
std::string NodeImageUploadSource::object_bytes(const std::string& sha256, std::uint64_t size) const {
  if (cache_root_.empty()) return local_image_read_object(document_, sha256, size);
  return cloud_cache_read_object(Store(cache_root_, false), sha256, size);
}

// Fixes the declaration that a task is later compared with. For a descriptor of 300 bytes and
// objects of 10 and 20 bytes, image_bytes is 300, transfer_bytes is 330 and the declared
// object_count is 2, without the descriptor.
void NodeImageUploadSource::initialize() {
  std::uint64_t total = descriptor_bytes_.size();
  for (const Json::Value& entry : document_["objects"]) {
    image_budget_check();
    total += entry["size"].asUInt64();
  }
  declared_ = object({{"schema", "orvik-node-image-source/1"},
                      {"kind", "client-package"},
                      {"image_sha256", digest(descriptor_bytes_)},
                      {"image_bytes", Json::UInt64(descriptor_bytes_.size())},
                      {"transfer_bytes", Json::UInt64(total)},
                      {"object_count", Json::UInt64(document_["objects"].size())}});
}

// Counts the descriptor too, so it is one more than the object_count in the declaration.
std::uint64_t NodeImageUploadSource::object_count() const { return document_["objects"].size() + 1ULL; }

// Index 0 is the descriptor and index n is objects[n - 1]. With two objects the indexes 0 to 2 are
// valid and 3 is refused.
Json::Value NodeImageUploadSource::object_at(std::uint64_t index) const {
  if (index >= object_count()) throw Error("INVALID_ARGUMENT", "Image object index is outside the original package");
  if (index == 0) {
    return object({{"kind", "descriptor"}, {"sha256", declared_["image_sha256"]}, {"size", declared_["image_bytes"]}});
  }
  const Json::Value& entry = document_["objects"][Json::ArrayIndex(index - 1)];
  return object({{"kind", "object"}, {"sha256", entry["digest"]}, {"size", entry["size"]}});
}

std::string NodeImageUploadSource::read(std::uint64_t index) const {
  const Json::Value entry = object_at(index);
  // The descriptor is checked even when an object is asked for. A directory source reads it from
  // disk again here, so a descriptor replaced after construction stops the upload before bytes of
  // a different package are sent; a cache source uses the bytes it encoded itself.
  const std::string bytes = cache_root_.empty() ? local_image_read_descriptor(document_) : descriptor_bytes_;
  if (digest(bytes) != declared_["image_sha256"].asString()) {
    throw Error("REQUEST_CONFLICT", "Image descriptor bytes differ from the original source");
  }
  if (index == 0) return bytes;
  return object_bytes(entry["sha256"].asString(), entry["size"].asUInt64());
}

// Takes the architecture from the image's own manifest, which is found among the objects by its
// digest and validated against it. Both x86_64 and i386 become "x64"; whatever else the validation
// lets through becomes "arm64".
std::string NodeImageUploadSource::guest_arch() const {
  const std::string manifest = document_["manifest_sha256"].asString();
  for (const Json::Value& entry : document_["objects"]) {
    if (entry["digest"].asString() != manifest) continue;
    const CloudManifest parsed =
        cloud_validate_manifest(decode(object_bytes(manifest, entry["size"].asUInt64())), manifest);
    return parsed.guest_arch == "x86_64" || parsed.guest_arch == "i386" ? "x64" : "arm64";
  }
  throw Error("PACKAGE_INVALID", "Original image manifest is absent");
}

// ---------------------------------------------------------------- execution

namespace {

// The single answer to a journal that cannot be believed. It throws and leaves the files alone, so
// the evidence of an earlier run survives. Called inside a try block below, it is caught there and
// raised again with the same code and text.
[[noreturn]] void history() {
  throw Error("NODE_IMAGE_HISTORY_INVALID", "Preserve the original image execution journal; no replacement was created");
}

// Confirms that the opened store is still the root the task was admitted for. `recheck` is
// required even if the cached variant will be used; the cached one runs only without `force` and
// when it was supplied, otherwise the full recheck runs.
void current(const NodeImageTaskAccess& access, const Store& store, bool force) {
  if (store.root != access.root || member(store.record, "root_id") != access.scope["root_id"] || !access.recheck) {
    throw Error("ROOT_IDENTITY_CHANGED", "Original image execution root changed");
  }
  if (force || !access.recheck_cached) {
    access.recheck(store);
  } else {
    access.recheck_cached(store);
  }
}

// The same scope and request id give the same run id, which is how a repeated execute finds the
// journal of the first attempt. The newline keeps the two parts apart in the digested text.
// Changing this derivation would orphan existing journals.
std::string run_id(const NodeImageTaskAccess& access, const std::string& request_id) {
  return "node-image-" + digest(cloud_canonical_json(access.scope) + "\n" + request_id).substr(0, 40);
}

// Turns the task's spelling into the run's: "x64" gives "x86_64", anything else "aarch64".
std::string engine_arch(const Json::Value& record) {
  return record["body"]["arguments"]["guest_arch"] == Json::Value("x64") ? "x86_64" : "aarch64";
}

// An absent mapping becomes null, so the invocation compared in normal_record() has a
// network_mapping member in both cases.
Json::Value mapping_of(const Json::Value& record) {
  const Json::Value& arguments = record["body"]["arguments"];
  return arguments.isMember("network_mapping") ? arguments["network_mapping"] : Json::Value();
}

// The cloud run's journal of this task, checked; null when there is none.
Json::Value normal_record(const NodeImageTaskAccess& access, const std::string& request_id,
                          const Json::Value& record) {
  const std::string id = run_id(access, request_id);
  // The parent folders are examined before the journal path is used. An absent folder is fine, but
  // a link or a file in its place would let the journal be read from somewhere else.
  for (const fs::path& dir : {access.root / "cloud", access.root / "cloud" / "runs"}) {
    const char type = node_image::entry_type(dir);
    if (type != 0 && type != 'd') history();
  }
  const fs::path path = access.root / "cloud" / "runs" / (id + ".json");
  if (node_image::entry_type(path) == 0) return Json::Value();
  // The task is marked as started before the run that writes the journal, so a journal beside an
  // unmarked record cannot stem from this sequence and is refused.
  if (record["execution_started"] != Json::Value(true)) history();
  std::string text;
  Json::Value journal;
  // A file over 1 MiB, a failed read and text that does not decode all end in the same history
  // error, whatever was thrown.
  try {
    if (!node_image::read_file(path, 1048576, false, "NODE_IMAGE_HISTORY_INVALID", "", text)) history();
    journal = decode(text);
  } catch (...) {
    history();
  }
  const Json::Value& arguments = record["body"]["arguments"];
  // Rebuilds from the task what the journal must say was run. It has to stay in step with the
  // arguments node_image_execute() passes on, including the two empty strings; a change on one
  // side would make journals of its own runs look foreign.
  const Json::Value invocation = object({{"reference", utf8(node_image_staging_path(access, request_id))},
                                         {"name", arguments["name"]},
                                         {"arch", engine_arch(record)},
                                         {"init_user", ""},
                                         {"public_key_file", ""},
                                         {"network_mapping", mapping_of(record)}});
  try {
    if (!journal.isObject() || journal["schema_version"] != Json::Value(2) ||
        journal["request_id"] != Json::Value(id) || !journal["invocation"].isObject() ||
        cloud_canonical_json(journal["invocation"]) != cloud_canonical_json(invocation) ||
        !node_image::text(journal["planned_vm_id"], "vm-[0-9a-f]{32}") ||
        !node_image::text(journal["state"], "creating|starting|unknown|failed|completed")) {
      history();
    }
  } catch (const Error&) {
    history();
  }
  const std::string state = journal["state"].asString();
  // The code may be up to 100 bytes here, while validate_node_image_execution_receipt() accepts at
  // most 64 characters in a narrower alphabet.
  if (state == "failed") {
    const Json::Value& code = member(journal["error"], "code");
    if (!code.isString() || code.asString().size() > 100) history();
  }
  // A completed run must name the machine that was planned and the name the task asked for.
  // vm_state is only required to be a string; its values are narrowed by the receipt check.
  if (state == "completed") {
    const Json::Value& result = journal["result"];
    if (!result.isObject() || result["vm_id"] != journal["planned_vm_id"] || result["name"] != arguments["name"] ||
        !result["vm_state"].isString()) {
      history();
    }
  }
  return journal;
}

}  // namespace

// Answers from the task record and the run's journal and starts nothing. The forced root check
// comes after both reads, so no receipt is given if the root is found changed by then.
Json::Value node_image_execution_read(const NodeImageTaskAccess& access, const std::string& request_id) {
  const Json::Value record = node_image_task_original(access, request_id);
  const Json::Value journal = normal_record(access, request_id, record);
  {
    const Store store(access.root, false);
    current(access, store, true);
  }
  // Without a journal the start mark decides: unmarked means nothing was attempted, marked means a
  // run may have happened and its outcome cannot be told, hence "unknown" with a null vm_id.
  std::string state = journal.isNull() ? (record["execution_started"] == Json::Value(true) ? "unknown" : "not_started")
                                       : journal["state"].asString();
  Json::Value result, error;
  if (state == "completed") {
    // The machine's state is the one recorded in the journal and says nothing about the system
    // inside it, so readiness is reported as unverified.
    result = object({{"vm_id", journal["planned_vm_id"]},
                     {"name", record["body"]["arguments"]["name"]},
                     {"vm_state", journal["result"]["vm_state"]},
                     {"guest_readiness", "unverified"}});
  }
  if (state == "failed") error = object({{"code", journal["error"]["code"]}});
  return object({{"schema", "orvik-node-image-execution/1"},
                 {"request_ref", node_image_request_ref(record["body"]["location"], request_id)},
                 {"request_sha256", record["body_sha256"]},
                 {"state", state},
                 {"vm_id", journal.isNull() ? Json::Value() : journal["planned_vm_id"]},
                 {"result", result},
                 {"error", error},
                 {"receipt_is_current_authority", false}});
}

// Runs the task at most under one run id. A finished journal is replayed, a start mark without a
// journal is refused, and otherwise the received package is compared with the admitted source
// before the run begins or goes on. The receipt is then read back from the journal rather than
// taken from the run's return.
Json::Value node_image_execute(const NodeImageTaskAccess& access, const std::string& request_id, int timeout_ms) {
  // The upper bound is 24 hours in milliseconds.
  if (timeout_ms < 1 || timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Use the normal finite image execution timeout");
  }
  const ImageOperationScope budget(static_cast<std::uint64_t>(timeout_ms), [&access] {
    const Store store(access.root, false);
    current(access, store, false);
  });
  image_budget_check();
  Json::Value record = node_image_task_original(access, request_id);
  Json::Value journal = normal_record(access, request_id, record);
  // Creating, starting and unknown are not final. They fall through to the guarded run below,
  // which gets the same run id again.
  if (!journal.isNull() && (journal["state"] == Json::Value("completed") || journal["state"] == Json::Value("failed"))) {
    return node_image_execution_read(access, request_id);
  }
  // Starting anew here could create a second machine for one request, so the doubt is reported
  // instead.
  if (record["execution_started"] == Json::Value(true) && journal.isNull()) {
    throw Error("OUTCOME_UNKNOWN", "Original execution was attempted but its normal journal is absent; preserve history");
  }
  const fs::path received = node_image_received_directory(access, request_id);
  const NodeImageUploadSource source(received);
  // The declaration holds the descriptor's digest, the sizes and the object count, so a received
  // package that differs from the admitted one is stopped before a run is started.
  if (cloud_canonical_json(record["body"]["source"]) != cloud_canonical_json(source.declaration())) {
    throw Error("REQUEST_CONFLICT", "Received package differs from the original image source");
  }
  Store store(access.root, false);
  CloudRunGuards guards;
  // The root guard accepts the cached recheck, while the machine guard forces the full one.
  guards.root_commit = [&access](const Store& s) { current(access, s, false); };
  guards.vm_commit = [&access](const Store& s, const Json::Value&) { current(access, s, true); };
  const Json::Value mapping = mapping_of(record);
  const std::string reference = utf8(received);
  const std::string name = record["body"]["arguments"]["name"].asString();
  const std::string id = run_id(access, request_id);
  // Evaluated anew for each call, so the second run command gets what the first left over. The
  // value is kept within 1 and 86400000: with 2500 ms left it is 2500, and 40 ms past the deadline
  // it is 1 instead of a negative timeout.
  const auto remaining = [] {
    if (!image_deadline) return 86400000;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*image_deadline -
                                                                            std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(1, std::min<long long>(left.count(), 86400000)));
  };
  // This call, with a final argument of true, comes before the start mark. If it throws, the task
  // stays unmarked and a later execute is not turned away as an unknown outcome.
  if (journal.isNull()) {
    cloud_run_guarded_command(store, reference, name, engine_arch(record), id, remaining(), guards, "", "", mapping,
                              true);
  }
  image_budget_check();
  // False means that this call did not set the mark. The record is then read again, because
  // normal_record() refuses a journal beside a record without the mark, and the run goes on only
  // if a journal is there to continue from.
  if (!node_image_task_execution_begin(access, request_id)) {
    record = node_image_task_original(access, request_id);
    if (normal_record(access, request_id, record).isNull()) {
      throw Error("OUTCOME_UNKNOWN", "Original execution journal is not yet available; query the same request");
    }
  }
  cloud_run_guarded_command(store, reference, name, engine_arch(record), id, remaining(), guards, "", "", mapping,
                            false);
  return node_image_execution_read(access, request_id);
}

// The client's check of a receipt from a node. The reference must match in any case; an empty
// request_sha256 means that the caller expects no particular digest, and then a well-formed one is
// enough.
void validate_node_image_execution_receipt(const Json::Value& receipt, const std::string& reference,
                                           const std::string& request_sha256) {
  // Thrown inside the try block, this is caught by the catch at the end and thrown again
  // unchanged. The same catch turns a JSON type error from a malformed receipt into this protocol
  // error.
  const auto fail = [] {
    throw Error("NODE_PROTOCOL_ERROR", "Original image execution result differs from its bounded contract");
  };
  try {
    using node_image::same_members;
    using node_image::text;
    if (!same_members(receipt, {"schema", "request_ref", "request_sha256", "state", "vm_id", "result", "error",
                                "receipt_is_current_authority"}) ||
        receipt["schema"] != Json::Value("orvik-node-image-execution/1") ||
        receipt["request_ref"] != Json::Value(reference) || !text(receipt["request_sha256"], "[0-9a-f]{64}") ||
        (!request_sha256.empty() && receipt["request_sha256"].asString() != request_sha256) ||
        receipt["receipt_is_current_authority"] != Json::Value(false) ||
        !text(receipt["state"], "not_started|creating|starting|unknown|failed|completed") ||
        !(receipt["vm_id"].isNull() || text(receipt["vm_id"], "vm-[0-9a-f]{32}"))) {
      fail();
    }
    const std::string state = receipt["state"].asString();
    const Json::Value& vm = receipt["vm_id"];
    const Json::Value& result = receipt["result"];
    const Json::Value& error = receipt["error"];
    const bool plain = result.isNull() && error.isNull();
    if (state == "not_started" && !(vm.isNull() && plain)) fail();
    // "unknown" is accepted with or without a machine, since the node reports it both for an
    // absent journal (null vm_id) and for a journal in that state (the planned id).
    if (state == "unknown" && !plain) fail();
    if ((state == "creating" || state == "starting") && !(vm.isString() && plain)) fail();
    // One capital and up to 63 further characters allow codes of 1 to 64 characters.
    if (state == "failed" && !(vm.isString() && result.isNull() && same_members(error, {"code"}) &&
                               text(error["code"], "[A-Z][A-Z0-9_]{0,63}"))) {
      fail();
    }
    // The result must repeat the receipt's own vm_id, and the name is limited to 1 to 200 bytes.
    if (state == "completed") {
      if (!vm.isString() || !error.isNull() ||
          !same_members(result, {"vm_id", "name", "vm_state", "guest_readiness"}) || result["vm_id"] != vm ||
          !result["name"].isString() || result["name"].asString().empty() || result["name"].asString().size() > 200 ||
          !text(result["vm_state"], "running|stopped|unknown") || result["guest_readiness"] != Json::Value("unverified")) {
        fail();
      }
    }
  } catch (...) {
    fail();
  }
}

}  // namespace orvik
