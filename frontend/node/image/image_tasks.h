// Image tasks on a node: the records both ends check (locations, task
// bodies, receipts, object descriptors and progress), the node's task
// journal, the staging directory of one task and its crash-safe object
// receipt, the execution of a received package, and the channel dispatch
// of the "image" and "cache" domains.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/images.h"
#include "frontend/node/peering.h"

namespace orvik {

class Store;

// ---------------------------------------------------------------- records

// The location of the root the authority lets this user manage: the named
// root, or the only one when `root_id` is empty. NODE_SESSION_FENCED,
// AMBIGUOUS_ROOT, NODE_PERMISSION_DENIED or INVALID_ARGUMENT.
Json::Value node_image_target_location(const Json::Value& authority, const std::string& root_id);
// node_id "/" root_id "/image/" request id.
std::string node_image_request_ref(const Json::Value& location, const std::string& request_id);

// INVALID_ARGUMENT "Use an exact root-scoped original image request without
// host paths" for any deviation.
void validate_node_image_task_body(const Json::Value& body);
// A validated run body for `source` at the root the authority chooses.
Json::Value node_image_run_body(const Json::Value& source, const std::string& guest_arch, const Json::Value& authority,
                                const std::string& root_id, const std::string& name, const std::string& request_id,
                                const Json::Value& network_mapping);
// NODE_PROTOCOL_ERROR when the receipt does not answer exactly `body`.
void validate_node_image_task_receipt(const Json::Value& receipt, const Json::Value& body);
// NODE_PROTOCOL_ERROR when the receipt is malformed or names another request.
void validate_node_image_task_receipt_ref(const Json::Value& receipt, const std::string& reference);

namespace node_image {

// The members of a scope, source, body, record and receipt, checked.
void checked_scope(const Json::Value& scope);
void checked_source(const Json::Value& source);
void checked_body(const Json::Value& body);
// NODE_TASK_HISTORY_INVALID "Preserve invalid original image admission
// history" for any deviation.
void checked_record(const Json::Value& record);
void checked_public(const Json::Value& receipt);
// The receipt of a checked record.
Json::Value public_record(const Json::Value& record);
// SHA-256 of "orvik-node-image-task/1\n", the canonical scope, "\n", the id.
std::string task_key(const Json::Value& scope, const std::string& request_id);
// {schema, node_id, root_id} of a scope.
Json::Value location(const Json::Value& scope);
// Bytes one task reserves on its root's volume (saturating at 2^64 - 1).
std::uint64_t reservation(const Json::Value& source, bool& overflow);

}  // namespace node_image

// ---------------------------------------------------------------- chunks

inline constexpr std::uint64_t kNodeImageChunkBytes = 262144;
inline constexpr std::uint64_t kNodeImageObjectLimit = 8388608;

// Base64 of 1 to 262144 bytes; NODE_PROTOCOL_ERROR otherwise.
std::string node_image_chunk_encode(const std::string& bytes);
// The bytes of the one canonical text of `expected_length` bytes whose
// SHA-256 is `expected_sha256`; NODE_PROTOCOL_ERROR "Image object or
// progress differs from the original transfer" otherwise.
std::string node_image_chunk_decode(const Json::Value& data, std::uint64_t expected_length,
                                    const std::string& expected_sha256);
// {kind "descriptor"|"object", sha256, size 1..8388608}.
void validate_node_image_object(const Json::Value& object);
// A 12-member progress record of `object` in the task of `body`.
void validate_node_image_progress(const Json::Value& progress, const Json::Value& body, const Json::Value& object);
// Chunks of an object of `size` bytes, and the length of chunk `index`.
std::uint64_t node_image_chunk_count(std::uint64_t size);
std::uint64_t node_image_chunk_length(std::uint64_t size, std::uint64_t index);

// ---------------------------------------------------------------- journal

// What ties one image operation to its admitted channel: the scope
// {app_id, owner_id, node_id, root_id}, the authorised root and the
// authority checks (forced, and one that may reuse a recent validation).
struct NodeImageTaskAccess {
  Json::Value scope;
  std::filesystem::path root;
  std::function<void(const Store&)> recheck;
  std::function<void(const Store&)> recheck_cached;
};

Json::Value node_image_task_accept(const NodeImageTaskAccess& access, const Json::Value& body);
Json::Value node_image_task_read(const NodeImageTaskAccess& access, const std::string& request_id);
Json::Value node_image_task_original(const NodeImageTaskAccess& access, const std::string& request_id);
bool node_image_task_transfer_started(const NodeImageTaskAccess& access, const std::string& request_id);
void node_image_task_transfer_mark(const NodeImageTaskAccess& access, const std::string& request_id);
// True when this call set the execution mark.
bool node_image_task_execution_begin(const NodeImageTaskAccess& access, const std::string& request_id);
// "image-tasks" in the node-control folder beside the default data root.
std::filesystem::path node_image_task_directory(bool create);

// ---------------------------------------------------------------- staging

// The task's staging directory below its root (it need not exist yet).
std::filesystem::path node_image_staging_path(const NodeImageTaskAccess& access, const std::string& request_id);
// Stores one decoded chunk; the object's progress record.
Json::Value node_image_object_write(const NodeImageTaskAccess& access, const std::string& request_id,
                                    const std::string& kind, const std::string& sha256, std::uint64_t size,
                                    std::uint64_t offset, const std::string& chunk_sha256, const std::string& bytes);
// The progress record of what is staged; writes nothing.
Json::Value node_image_object_query(const NodeImageTaskAccess& access, const std::string& request_id,
                                    const std::string& kind, const std::string& sha256, std::uint64_t size);
// The staging directory once the task's descriptor is verified.
std::filesystem::path node_image_received_directory(const NodeImageTaskAccess& access, const std::string& request_id);

// ---------------------------------------------------------------- upload source

// One image as the ordered objects a client sends: the descriptor, then
// the content objects in the order of its `objects`, and the declaration
// record orvik-node-image-source/1 that names it.
class NodeImageUploadSource {
 public:
  explicit NodeImageUploadSource(const std::filesystem::path& directory);
  // The image a completed, verified pull `pull` placed in the object cache
  // of `store` for the account `account_subject`.
  NodeImageUploadSource(const Store& store, const Json::Value& pull, const std::string& account_subject);
  Json::Value declaration() const { return declared_; }
  std::uint64_t object_count() const;
  Json::Value object_at(std::uint64_t index) const;
  std::string read(std::uint64_t index) const;
  std::string guest_arch() const;

 private:
  void initialize();
  std::string object_bytes(const std::string& sha256, std::uint64_t size) const;
  Json::Value document_;
  Json::Value declared_;
  std::filesystem::path cache_root_;
  std::string descriptor_bytes_;
};

// ---------------------------------------------------------------- execution

Json::Value node_image_execute(const NodeImageTaskAccess& access, const std::string& request_id, int timeout_ms);
Json::Value node_image_execution_read(const NodeImageTaskAccess& access, const std::string& request_id);
// NODE_PROTOCOL_ERROR when the receipt is not an eight-member execution
// receipt of `reference` (and of `request_sha256` when it is not empty).
void validate_node_image_execution_receipt(const Json::Value& receipt, const std::string& reference,
                                           const std::string& request_sha256);

// ---------------------------------------------------------------- dispatch

// The answers of one "image" and one "cache" channel request: the
// five-member envelope; failures carry only their code and a fixed message.
Json::Value node_image_dispatch(const NodeChannelAdmission& admission, const Json::Value& request, CloudCall gateway);
Json::Value node_cache_pull_dispatch(const NodeChannelAdmission& admission, const Json::Value& request,
                                     CloudCall gateway);
// Hands the node host runtime's "image" and "cache" requests to the two
// dispatchers above.
void install_node_image_service();

}  // namespace orvik
