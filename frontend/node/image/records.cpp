// Image locations, task bodies, records and receipts, chunks and object
// progress: pure checks on JSON values, run by both ends.
#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/image/network_section.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/internal.h"
#include "frontend/platform/base64.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

using node_image::same_members;
using node_image::sha;
using node_image::text;
using node_image::unsigned_integer;

namespace {

constexpr std::uint64_t kTransferLimit = 8388616388608ULL;

[[noreturn]] void invalid() {
  throw Error("INVALID_ARGUMENT", "Use an exact root-scoped original image request without host paths");
}

[[noreturn]] void chunk_invalid() {
  throw Error("NODE_PROTOCOL_ERROR", "Image object or progress differs from the original transfer");
}

void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!same_members(value, names)) invalid();
}

void checked_id(const std::string& id) {
  if (!node_image::request_id_text(id)) invalid();
}

std::uint64_t u64(const Json::Value& value) { return value.asUInt64(); }

// Runs `check`; any failure becomes `code` `message`.
template <typename F>
void replaced(const char* code, const char* message, F&& check) {
  try {
    check();
  } catch (...) {
    throw Error(code, message);
  }
}

bool time_order(const Json::Value& earlier, const Json::Value& later) {
  return node_protocol_time_ms(later) >= node_protocol_time_ms(earlier);
}

}  // namespace

// ---------------------------------------------------------------- locations

Json::Value node_image_target_location(const Json::Value& authority, const std::string& root_id) {
  if (member(authority, "state") != Json::Value("enrolled")) {
    throw Error("NODE_SESSION_FENCED", "Selected node is no longer registered");
  }
  const Json::Value& roots = member(authority, "roots");
  if (!roots.isArray() || roots.empty() || roots.size() > 64) invalid();
  std::string selected = root_id;
  if (selected.empty()) {
    if (roots.size() != 1) {
      throw Error("AMBIGUOUS_ROOT", "Select the destination with --root-id; this node has multiple data roots");
    }
    selected = text_of(roots[0]["root_id"]);
  }
  std::set<std::string> seen;
  bool manager = false;
  for (const Json::Value& entry : roots) {
    if (!entry.isObject() || !text(entry["root_id"], "root-[0-9a-f]{32}") ||
        !text(entry["role"], "view|operator|manager") || !seen.insert(entry["root_id"].asString()).second) {
      invalid();
    }
    if (entry["root_id"].asString() == selected && entry["role"].asString() == "manager") manager = true;
  }
  if (!manager) {
    throw Error("NODE_PERMISSION_DENIED", "Image operations require the selected node root's manager permission");
  }
  Json::Value location = object({{"schema", "orvik-node-image-location/1"},
                                 {"node_id", member(authority, "node_id")},
                                 {"root_id", selected}});
  validate_node_image_location(location);
  return location;
}

std::string node_image_request_ref(const Json::Value& location, const std::string& request_id) {
  validate_node_image_location(location);
  checked_id(request_id);
  return location["node_id"].asString() + "/" + location["root_id"].asString() + "/image/" + request_id;
}

// ---------------------------------------------------------------- tasks

namespace node_image {

Json::Value location(const Json::Value& scope) {
  return object({{"schema", "orvik-node-image-location/1"},
                 {"node_id", member(scope, "node_id")},
                 {"root_id", member(scope, "root_id")}});
}

void checked_scope(const Json::Value& scope) {
  exact(scope, {"app_id", "owner_id", "node_id", "root_id"});
  if (!text(scope["app_id"], "[A-Za-z0-9_-]{1,200}") || !text(scope["owner_id"], "[A-Za-z0-9_-]{1,200}")) invalid();
  validate_node_image_location(location(scope));
}

void checked_source(const Json::Value& source) {
  exact(source, {"schema", "kind", "image_sha256", "image_bytes", "transfer_bytes", "object_count"});
  if (source["schema"] != Json::Value("orvik-node-image-source/1") || source["kind"] != Json::Value("client-package") ||
      !text(source["image_sha256"], "[0-9a-f]{64}")) {
    invalid();
  }
  if (!unsigned_integer(source["image_bytes"]) || u64(source["image_bytes"]) <= 1 ||
      u64(source["image_bytes"]) > kNodeImageObjectLimit) {
    invalid();
  }
  const std::uint64_t image = u64(source["image_bytes"]);
  if (!unsigned_integer(source["transfer_bytes"]) || u64(source["transfer_bytes"]) < image ||
      u64(source["transfer_bytes"]) > kTransferLimit) {
    invalid();
  }
  if (!unsigned_integer(source["object_count"]) || u64(source["object_count"]) < 1 ||
      u64(source["object_count"]) > 1000000) {
    invalid();
  }
  const std::uint64_t content = u64(source["transfer_bytes"]) - image;
  const std::uint64_t count = u64(source["object_count"]);
  if (content < count || content > count * kNodeImageObjectLimit) invalid();
}

void checked_body(const Json::Value& body) {
  exact(body, {"schema_version", "operation", "request_id", "location", "source", "arguments"});
  if (encode(body).size() > 8192 || body["schema_version"] != Json::Value(1) || !body["schema_version"].isIntegral() ||
      body["operation"] != Json::Value("run") || !text(body["request_id"], "[A-Za-z0-9_-]{1,100}")) {
    invalid();
  }
  validate_node_image_location(body["location"]);
  checked_source(body["source"]);
  const Json::Value& arguments = body["arguments"];
  if (!arguments.isObject()) invalid();
  if (arguments.isMember("network_mapping")) {
    if (arguments["network_mapping"].isNull()) invalid();
    cloud_network_mapping_fingerprint(arguments["network_mapping"]);
    exact(arguments, {"name", "guest_arch", "network_mapping"});
  } else {
    exact(arguments, {"name", "guest_arch"});
  }
  const Json::Value& name = arguments["name"];
  if (!name.isString() || name.asString().empty() || name.asString().size() > 200 ||
      !text(arguments["guest_arch"], "x64|arm64")) {
    invalid();
  }
  for (const char c : name.asString()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) invalid();
  }
}

void checked_record(const Json::Value& record) {
  replaced("NODE_TASK_HISTORY_INVALID", "Preserve invalid original image admission history", [&] {
    if (!record.isObject()) invalid();
    std::set<std::string> expected = {"schema_version", "scope",  "request_id", "body",
                                      "body_sha256",    "state",  "accepted_at", "updated_at"};
    if (record.isMember("transfer_started")) {
      if (record["transfer_started"] != Json::Value(true)) invalid();
      expected.insert("transfer_started");
    }
    if (record.isMember("execution_started")) {
      if (record["execution_started"] != Json::Value(true) || member(record, "transfer_started") != Json::Value(true)) {
        invalid();
      }
      expected.insert("execution_started");
    }
    if (record.size() != expected.size()) invalid();
    for (const std::string& name : record.getMemberNames()) {
      if (!expected.count(name)) invalid();
    }
    checked_scope(record["scope"]);
    checked_body(record["body"]);
    if (record["schema_version"] != Json::Value(1) || !record["schema_version"].isIntegral() ||
        record["request_id"] != record["body"]["request_id"] ||
        record["body"]["location"] != location(record["scope"]) ||
        record["body_sha256"] != Json::Value(digest(cloud_canonical_json(record["body"]))) ||
        record["state"] != Json::Value("accepted")) {
      invalid();
    }
    if (encode(record).size() > 32768) invalid();
    if (!time_order(record["accepted_at"], record["updated_at"])) invalid();
  });
}

void checked_public(const Json::Value& receipt) {
  replaced("INVALID_ARGUMENT", "Use an exact root-scoped original image request without host paths", [&] {
    exact(receipt, {"schema", "request_id", "request_ref", "request_sha256", "location", "operation", "source",
                    "state", "accepted_at", "updated_at", "result", "receipt_is_current_authority"});
    validate_node_image_location(receipt["location"]);
    checked_source(receipt["source"]);
    if (receipt["schema"] != Json::Value("orvik-node-image-task/1") ||
        !text(receipt["request_id"], "[A-Za-z0-9_-]{1,100}") || !text(receipt["request_sha256"], "[0-9a-f]{64}") ||
        receipt["request_ref"] !=
            Json::Value(node_image_request_ref(receipt["location"], receipt["request_id"].asString())) ||
        receipt["operation"] != Json::Value("run") || receipt["state"] != Json::Value("accepted") ||
        !receipt["result"].isNull() || receipt["receipt_is_current_authority"] != Json::Value(false) ||
        !time_order(receipt["accepted_at"], receipt["updated_at"])) {
      invalid();
    }
  });
}

Json::Value public_record(const Json::Value& record) {
  const Json::Value& body = record["body"];
  return object({{"schema", "orvik-node-image-task/1"},
                 {"request_id", record["request_id"]},
                 {"request_ref", node_image_request_ref(body["location"], record["request_id"].asString())},
                 {"request_sha256", record["body_sha256"]},
                 {"location", body["location"]},
                 {"operation", body["operation"]},
                 {"source", body["source"]},
                 {"state", record["state"]},
                 {"accepted_at", record["accepted_at"]},
                 {"updated_at", record["updated_at"]},
                 {"result", Json::Value()},
                 {"receipt_is_current_authority", false}});
}

std::string task_key(const Json::Value& scope, const std::string& request_id) {
  return digest("orvik-node-image-task/1\n" + cloud_canonical_json(scope) + "\n" + request_id);
}

std::uint64_t reservation(const Json::Value& source, bool& overflow) {
  const unsigned __int128 total = static_cast<unsigned __int128>(u64(source["object_count"])) * 16384 +
                                  u64(source["transfer_bytes"]) + 8388608;
  overflow = total > UINT64_MAX;
  return overflow ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

}  // namespace node_image

void validate_node_image_task_body(const Json::Value& body) { node_image::checked_body(body); }

Json::Value node_image_run_body(const Json::Value& source, const std::string& guest_arch, const Json::Value& authority,
                                const std::string& root_id, const std::string& name, const std::string& request_id,
                                const Json::Value& network_mapping) {
  Json::Value arguments = object({{"name", name}, {"guest_arch", guest_arch}});
  if (!network_mapping.isNull()) arguments["network_mapping"] = network_mapping;
  Json::Value body = object({{"schema_version", 1},
                             {"operation", "run"},
                             {"request_id", request_id},
                             {"location", node_image_target_location(authority, root_id)},
                             {"source", source},
                             {"arguments", arguments}});
  node_image::checked_body(body);
  return body;
}

void validate_node_image_task_receipt(const Json::Value& receipt, const Json::Value& body) {
  replaced("NODE_PROTOCOL_ERROR", "Original image admission receipt differs from its exact request", [&] {
    node_image::checked_body(body);
    node_image::checked_public(receipt);
    if (receipt["request_id"] != body["request_id"] ||
        receipt["request_ref"] !=
            Json::Value(node_image_request_ref(body["location"], body["request_id"].asString())) ||
        receipt["request_sha256"] != Json::Value(digest(cloud_canonical_json(body))) ||
        receipt["location"] != body["location"] || receipt["operation"] != body["operation"] ||
        cloud_canonical_json(receipt["source"]) != cloud_canonical_json(body["source"])) {
      invalid();
    }
  });
}

void validate_node_image_task_receipt_ref(const Json::Value& receipt, const std::string& reference) {
  replaced("NODE_PROTOCOL_ERROR", "Original image receipt differs from its exact reference", [&] {
    node_image::checked_public(receipt);
    if (receipt["request_ref"].asString() != reference) invalid();
  });
}

// ---------------------------------------------------------------- chunks

std::uint64_t node_image_chunk_count(std::uint64_t size) {
  return (size + kNodeImageChunkBytes - 1) / kNodeImageChunkBytes;
}

std::uint64_t node_image_chunk_length(std::uint64_t size, std::uint64_t index) {
  const std::uint64_t start = index * kNodeImageChunkBytes;
  return start >= size ? 0 : std::min<std::uint64_t>(kNodeImageChunkBytes, size - start);
}

std::string node_image_chunk_encode(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kNodeImageChunkBytes) chunk_invalid();
  return base64_encode(bytes);
}

std::string node_image_chunk_decode(const Json::Value& data, std::uint64_t expected_length,
                                    const std::string& expected_sha256) {
  if (!data.isString() || expected_length < 1 || expected_length > kNodeImageChunkBytes ||
      !sha(Json::Value(expected_sha256)) || data.asString().size() != 4 * ((expected_length + 2) / 3)) {
    chunk_invalid();
  }
  std::optional<std::string> bytes = base64_decode_exact(data.asString(), expected_length);
  if (!bytes || bytes->size() != expected_length || digest(*bytes) != expected_sha256) chunk_invalid();
  return std::move(*bytes);
}

void validate_node_image_object(const Json::Value& object) {
  if (!same_members(object, {"kind", "sha256", "size"}) || !text(object["kind"], "descriptor|object") ||
      !sha(object["sha256"]) || !unsigned_integer(object["size"]) || u64(object["size"]) == 0 ||
      u64(object["size"]) > kNodeImageObjectLimit) {
    chunk_invalid();
  }
}

void validate_node_image_progress(const Json::Value& progress, const Json::Value& body, const Json::Value& object) {
  validate_node_image_task_body(body);
  validate_node_image_object(object);
  if (!same_members(progress, {"schema", "request_ref", "request_sha256", "kind", "sha256", "size", "state",
                               "received_bytes", "missing_chunks", "pending_chunk", "package_validated",
                               "VM_created"}) ||
      progress["schema"] != Json::Value("orvik-node-image-object/1") ||
      progress["request_ref"] != Json::Value(node_image_request_ref(body["location"], body["request_id"].asString())) ||
      progress["request_sha256"] != Json::Value(digest(cloud_canonical_json(body))) ||
      progress["kind"] != object["kind"] || progress["sha256"] != object["sha256"] ||
      !unsigned_integer(progress["size"]) || u64(progress["size"]) != u64(object["size"]) ||
      progress["package_validated"] != Json::Value(false) || progress["VM_created"] != Json::Value(false) ||
      !unsigned_integer(progress["received_bytes"]) || !text(progress["state"], "receiving|verified|failed") ||
      !progress["missing_chunks"].isArray()) {
    chunk_invalid();
  }
  const std::uint64_t size = u64(object["size"]);
  const std::uint64_t count = node_image_chunk_count(size);
  const Json::Value& missing = progress["missing_chunks"];
  if (missing.size() > count) chunk_invalid();
  std::uint64_t sum = 0;
  std::set<std::uint64_t> held;
  bool first = true;
  std::uint64_t previous = 0;
  for (const Json::Value& entry : missing) {
    if (!unsigned_integer(entry) || u64(entry) >= count || (!first && u64(entry) <= previous)) chunk_invalid();
    previous = u64(entry);
    first = false;
    held.insert(previous);
    sum += node_image_chunk_length(size, previous);
  }
  if (u64(progress["received_bytes"]) != size - sum) chunk_invalid();
  if (progress["state"] == Json::Value("verified") && sum != 0) chunk_invalid();
  const Json::Value& pending = progress["pending_chunk"];
  if (pending.isNull()) return;
  if (!same_members(pending, {"index", "sha256"}) || !unsigned_integer(pending["index"]) ||
      !held.count(u64(pending["index"])) || !sha(pending["sha256"]) || progress["state"] != Json::Value("receiving")) {
    chunk_invalid();
  }
}

}  // namespace orvik
