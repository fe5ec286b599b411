// The remote run of an image: the bounded upload step of one object, the
// driver that admits the task, sends what the node still lacks over a chain
// of short-lived transfer channels and executes it, and the entry for an
// exported directory.
#include <chrono>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/session/session.h"
#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/node/directory.h"
#include "frontend/node/image/image_client.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/node/control_files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Carries an image to a registered node and runs it there: the task is admitted first, then the
// missing chunks are uploaded, then execution is asked for. The two entries check the request and
// fix one deadline. An exported directory goes straight to run_image_source, while a cloud source
// is pulled into the local store first. The driver repeats node_image_upload_step for each object
// and renews the transfer channel as it goes. Progress is taken from the node's answers, so a
// repeat under the same request id continues with what is still lacking.
constexpr std::int64_t kMs = 1000000;

// A string, a negative number or a fraction fails here.
bool unsigned_number(const Json::Value& value) { return value.isIntegral() && value.isUInt64(); }

}  // namespace

// The view's two callbacks hold source by reference, so source must outlive the view.
NodeImageUploadView node_image_upload_view(const NodeImageUploadSource& source) {
  return {source.declaration(), source.object_count(),
          [&source](std::uint64_t i) { return source.object_at(i); },
          [&source](std::uint64_t i) { return source.read(i); }};
}

Json::Value node_image_upload_step(const NodeImageUploadSource& source, const Json::Value& body, std::uint64_t index,
                                   std::uint32_t chunk_limit, const NodeImageUploadPort& port) {
  return node_image_upload_step(node_image_upload_view(source), body, index, chunk_limit, port);
}

// Sends at most chunk_limit chunks of one object. The node is asked for its progress first, so
// nothing is remembered here between steps, and every acknowledgment is checked before the next
// chunk goes out.
Json::Value node_image_upload_step(const NodeImageUploadView& source, const Json::Value& body, std::uint64_t index,
                                   std::uint32_t chunk_limit, const NodeImageUploadPort& port) {
  validate_node_image_task_body(body);
  // A package that changed since admission is refused here, before any of its bytes are sent.
  if (cloud_canonical_json(source.declaration) != cloud_canonical_json(body["source"])) {
    throw Error("REQUEST_CONFLICT", "Local package differs from the admitted image source");
  }
  // The subtraction is unsigned, so a limit of 0 wraps to a huge value and is refused by the same
  // test; 1 to 32 pass.
  if (chunk_limit - 1U > 31U || !port.progress || !port.write) {
    throw Error("INVALID_ARGUMENT", "Use a bounded image step and an authorized transfer connection");
  }
  image_budget_check();
  const Json::Value entry = source.object_at(index);
  Json::Value p = port.progress(entry);
  validate_node_image_progress(p, body, entry);
  if (p["state"] == "failed") {
    throw Error("PACKAGE_INVALID", "Original received image object failed; preserve its history");
  }
  // A verified object is not read at all. For the others the length must equal the declared size,
  // because the offsets below are computed from that size and substr throws beyond the end.
  const std::string bytes = p["state"] == "verified" ? std::string() : source.read(index);
  if (bytes.size() != (p["state"] == "verified" ? 0 : entry["size"].asUInt64())) {
    throw Error("INTERNAL", "Image source object differs from its declared size");
  }
  image_budget_check();
  // The indexes are copied out because p is replaced after each write. The pending chunk goes
  // first, and is skipped among the missing ones so that it is not sent twice.
  std::vector<std::uint64_t> list;
  const Json::Value& pending = p["pending_chunk"];
  if (!pending.isNull()) list.push_back(pending["index"].asUInt64());
  for (const Json::Value& k : p["missing_chunks"]) {
    if (pending.isNull() || k.asUInt64() != pending["index"].asUInt64()) list.push_back(k.asUInt64());
  }
  const std::uint64_t size = entry["size"].asUInt64();
  std::uint32_t sent = 0;
  std::uint64_t sent_bytes = 0;
  for (const std::uint64_t k : list) {
    if (sent == chunk_limit) break;
    image_budget_check();
    // A chunk is 2^18 = 262144 bytes and the last one may be shorter: for an object of 300000
    // bytes, chunk 0 has 262144 bytes and chunk 1 starts at 262144 with 37856.
    const std::uint64_t offset = k << 18;
    const std::string chunk =
        bytes.substr(offset, std::min<std::uint64_t>({size - offset, kNodeImageChunkBytes, bytes.size() - offset}));
    // A pending range may only be completed with the bytes it was begun with. The test of sent
    // must stay first: pending refers into p, which is replaced at the end of each round, so it
    // may be read only before that.
    if (sent == 0 && !pending.isNull() && digest(chunk) != pending["sha256"].asString()) {
      throw Error("REQUEST_CONFLICT", "Pending original range differs from the local source");
    }
    const Json::Value a = port.write(entry, offset, chunk);
    validate_node_image_progress(a, body, entry);
    // The answer must show this one chunk as the only change: with 3 and 5 missing, writing 3 must
    // leave just 5 and the state receiving, and writing 5 must leave none and the state verified.
    // The lists are compared as encoded text, so their order counts too.
    Json::Value expected(Json::arrayValue);
    for (const Json::Value& m : p["missing_chunks"]) {
      if (m.asUInt64() != k) expected.append(m);
    }
    if (encode(expected) != encode(a["missing_chunks"]) || !a["pending_chunk"].isNull() ||
        a["received_bytes"].asUInt64() != p["received_bytes"].asUInt64() + chunk.size() ||
        a["state"] != Json::Value(expected.empty() ? "verified" : "receiving")) {
      throw Error("NODE_PROTOCOL_ERROR", "Image acknowledgment did not confirm exactly the original range");
    }
    // The next acknowledgment is measured against this one.
    p = a;
    ++sent;
    sent_bytes += chunk.size();
  }
  image_budget_check();
  return object({{"schema", "orvik-node-image-upload-step/1"},
                 {"request_ref", p["request_ref"]},
                 {"object_index", Json::UInt64(index)},
                 {"object_count", Json::UInt64(source.object_count)},
                 {"chunks_sent", sent},
                 {"bytes_sent", Json::UInt64(sent_bytes)},
                 {"object_complete", p["state"] == "verified"},
                 {"progress", p},
                 {"package_published", false},
                 {"VM_created", false}});
}

// The order is that of the struct's members: accept, execution, transfer.
NodeImageRunCalls node_cloud_image_run_calls() {
  return {node_cloud_image_accept, node_cloud_image_execution, node_cloud_image_transfer};
}

// Drives one request from admission to execution through calls alone. Each call gets a fresh
// remaining(), which throws once the time is used up, so a long upload stops between steps and can
// be continued under the same request id.
Json::Value run_image_source(const NodeImageUploadSource& source, const Json::Value& node, const std::string& root_id,
                             const std::string& name, const std::string& architecture, const std::string& request_id,
                             const std::function<int()>& remaining, bool plan, const Json::Value& network_map,
                             const NodeImageRunCalls& calls) {
  // The package says x64 where the command line says x86_64; any other guest counts as aarch64. An
  // empty architecture skips the check.
  const std::string g = source.guest_arch();
  if (!architecture.empty() && architecture != (g == "x64" ? "x86_64" : "aarch64")) {
    throw Error("INCOMPATIBLE_HOST", "Requested architecture differs from the source image");
  }
  const Json::Value body =
      node_image_run_body(source.declaration(), g, node, root_id, name, request_id, network_map);
  const std::string ref = node_image_request_ref(body["location"], request_id);
  // A plan ends before the first use of calls, so it admits and sends nothing.
  if (plan) {
    return object({{"operation", "node.image.run"},
                   {"request_ref", ref},
                   {"location", body["location"]},
                   {"source", body["source"]},
                   {"arguments", body["arguments"]},
                   {"plan_only", true},
                   {"VM_created", false}});
  }
  // Admission comes before the state is asked and before any upload, so a refusal such as a name
  // already taken costs no transfer.
  calls.accept(body, remaining());
  const Json::Value e = calls.execution(ref, false, remaining());
  // A finished run, even a failed one, is returned as it is, so a repeat sends nothing. An unknown
  // outcome is never started over, only not_started leads to the upload, and any other state goes
  // straight to the last call.
  const std::string state = e["state"].asString();
  if (state == "completed" || state == "failed") return e;
  if (state == "unknown") {
    throw Error("OUTCOME_UNKNOWN", "Original image execution cannot be replaced; query its request reference",
                object({{"request_ref", ref}}));
  }
  if (state == "not_started") {
    std::unique_ptr<NodeImageTransferClient> client;
    std::uint32_t spent = 0;
    std::int64_t opened = 0;
    for (std::uint64_t i = 0; i < source.object_count(); ++i) {
      // Rounds up to steps of 4 MiB, which is 16 chunks: an object of 8 MiB gives 2, and one of 8
      // MiB and a byte gives 3.
      const std::uint64_t steps = (source.object_at(i)["size"].asUInt64() + 4194303) >> 22;
      for (std::uint64_t t = 0;; ++t) {
        // A step may cost 17, one progress query and 16 chunks, and is begun only if it fits
        // within 63. After three full steps spent is 51, and 51 + 17 = 68 calls for a new channel.
        // A channel 15 seconds old is replaced as well. The 16 passed below, this 17 and the shift
        // by 22 belong together.
        if (!client || spent + 17 > 63 || node_monotonic_ns() - opened > 14999999999LL) {
          if (client) client->close();
          auto fresh = calls.transfer(ref, remaining());
          client = std::move(fresh);
          opened = node_monotonic_ns();
          spent = 0;
        }
        const Json::Value r = client->upload_step(source, i, 16);
        spent += r["chunks_sent"].asUInt() + 1;
        // Completion is tested first, since an object the node already holds is complete with no
        // chunk sent. Without completion, a step that sent nothing would repeat forever.
        if (r["object_complete"] == true) break;
        if (!unsigned_number(r["chunks_sent"]) || r["chunks_sent"].asUInt64() == 0) {
          throw Error("OUTCOME_UNKNOWN", "Original image upload did not confirm progress; query its original ranges",
                      object({{"request_ref", ref}}));
        }
        // The counter starts at 0, so an object gets one step more than its size needs before the
        // run gives up.
        if (t == steps) {
          throw Error("OUTCOME_UNKNOWN", "Continue the same image request and remaining original ranges",
                      object({{"request_ref", ref}}));
        }
      }
    }
    if (client) client->close();
  }
  // Here the flag is true, unlike in the query above: all objects are complete or the task was
  // already past not_started.
  return calls.execution(ref, true, remaining());
}

Json::Value node_cloud_image_run(const std::filesystem::path& directory, const std::string& node,
                                 const std::string& root_id, const std::string& name, const std::string& architecture,
                                 const std::string& request_id, int timeout_ms, bool plan,
                                 const Json::Value& network_map) {
  if (node.empty() || node == "local" || !full_match(request_id, "[A-Za-z0-9_-]{1,100}") || timeout_ms < 1 ||
      timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Use an explicit registered node and the original finite run request");
  }
  // The deadline is fixed before the node lookup, so that time counts against the run too.
  const std::int64_t deadline = node_monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * kMs;
  const ImageOperationScope budget(static_cast<std::uint64_t>(timeout_ms));
  const auto remaining = [deadline]() -> int {
    image_budget_check();
    // Whole milliseconds, rounded down: with 1500000 ns left a call gets 1, with 999999 the run
    // pauses. No single call gets more than 300000, however long the run may take.
    const std::int64_t ms = (deadline - node_monotonic_ns()) / kMs;
    if (ms < 1) throw Error("OUTCOME_UNKNOWN", "Remote image run paused; query or continue its original request");
    return static_cast<int>(std::min<std::int64_t>(ms, 300000));
  };
  const NodeImageUploadSource source(directory);
  const Json::Value n = node_directory_command("show", node, object({{"timeout_ms", remaining()}}),
                                               "run-node-read-" + uuid(), node_image_normal_api());
  return run_image_source(source, n, root_id, name, architecture, request_id, remaining, plan, network_map,
                          node_cloud_image_run_calls());
}

Json::Value node_cloud_image_run_source(const std::string& source, const std::string& node,
                                        const std::string& root_id, const std::string& name,
                                        const std::string& architecture, const std::string& request_id,
                                        int timeout_ms, bool plan, const Json::Value& network_map) {
  // Anything without a scheme is taken as a directory path, and that entry makes its own checks.
  if (source.find("://") == std::string::npos) {
    return node_cloud_image_run(std::filesystem::u8path(source), node, root_id, name, architecture, request_id,
                                timeout_ms, plan, network_map);
  }
  if (source.rfind("cloud://", 0) != 0 && source.rfind("official://", 0) != 0) {
    throw Error("INVALID_ARGUMENT", "Use an exported directory, cloud:// or official:// image source");
  }
  if (node.empty() || node == "local" || !full_match(request_id, "[A-Za-z0-9_-]{1,100}") || timeout_ms < 1 ||
      timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Use an explicit registered node and original finite run request");
  }
  const std::int64_t deadline = node_monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * kMs;
  const ImageOperationScope budget(static_cast<std::uint64_t>(timeout_ms));
  // The cap differs by use: the pull may take all the time left, other calls at most 300000 ms.
  const auto left = [deadline](std::int64_t cap) -> int {
    image_budget_check();
    const std::int64_t ms = (deadline - node_monotonic_ns()) / kMs;
    if (ms < 1) throw Error("OUTCOME_UNKNOWN", "Continue the original remote image request");
    return static_cast<int>(std::min<std::int64_t>(ms, cap));
  };
  const auto remaining = [&left] { return left(300000); };
  const Json::Value n = node_directory_command("show", node, object({{"timeout_ms", remaining()}}),
                                               "run-node-read-" + uuid(), node_image_normal_api());
  if (!node_text_matches(member(n, "architecture"), "x86_64|aarch64")) {
    throw Error("NODE_PROTOCOL_ERROR", "Selected node has no supported registered architecture");
  }
  const std::string a = n["architecture"].asString();
  // The image is not here yet, so the request is compared with the node; run_image_source later
  // compares the image itself.
  if (!architecture.empty() && architecture != a) {
    throw Error("INCOMPATIBLE_HOST", "Requested architecture differs from the selected node");
  }
  // A body needs a source, but the package is not known before the pull. These fixed figures let
  // b0 supply the location for a plan and the lookup of an earlier run; the body for admission is
  // built anew from the pulled package.
  const Json::Value provisional = object({{"schema", "orvik-node-image-source/1"},
                                          {"kind", "client-package"},
                                          {"image_sha256", std::string(64, '0')},
                                          {"image_bytes", 2},
                                          {"transfer_bytes", 3},
                                          {"object_count", 1}});
  const Json::Value b0 = node_image_run_body(provisional, a == "x86_64" ? "x64" : "arm64", n, root_id, name,
                                             request_id, network_map);
  const std::string subject = text_of(member(member(cloud_account_credentials(remaining(), false), "account"), "globalUserId"));
  if (subject.empty()) throw Error("NODE_AUTHORITY_CHANGED", "orvik Cloud account is unavailable");
  const Store store(default_root(), true);
  Json::Value pulled;
  if (plan) {
    // A plan looks only for a result already cached. If there is one, it goes on to
    // run_image_source and describes the actual package.
    pulled = cloud_pull_cached_result(store, source, a, subject, "");
    if (pulled.isNull()) {
      return object({{"operation", "node.image.run"},
                     {"plan_only", true},
                     {"ready", false},
                     {"image", source},
                     {"location", b0["location"]},
                     {"name", name},
                     {"next_action", "Run without --plan to download and transfer this image"},
                     {"VM_created", false}});
    }
  } else {
    // Derived from the request id alone, so a repeat finds the same record even when its other
    // arguments have changed, and the checks below can notice that.
    const std::string pull_id = "node-pull-" + digest(request_id).substr(0, 32);
    const fs::path pull_record = store.root / "cloud" / "pulls" / (pull_id + ".json");
    if (fs::exists(pull_record)) {
      const Json::Value r = read_json(pull_record);
      if (member(r, "schema_version") != Json::Value(2) || member(r, "request_id") != Json::Value(pull_id) ||
          member(r, "fingerprint") != Json::Value(digest(source + "\n" + a + "\nnode-transfer-v1"))) {
        throw Error("REQUEST_CONFLICT", "Continue the original Cloud source and architecture");
      }
      if (member(r, "account_subject") != Json::Value(subject)) {
        throw Error("NODE_AUTHORITY_CHANGED", "Original Cloud image belongs to another account");
      }
      // A run already known for this request is answered before anything is pulled again; null
      // means the pull goes on under its old id.
      const Json::Value earlier = node_image_client_earlier(b0, remaining(), subject);
      if (!earlier.isNull()) return earlier;
    }
    pulled = cloud_pull_for_node(store, source, a, pull_id, left(86400000));
  }
  const NodeImageUploadSource image(store, pulled, subject);
  // Passes the node's architecture, not the optional argument, so an image for another guest is
  // refused even when none was asked for.
  return run_image_source(image, n, root_id, name, a, request_id, remaining, plan, network_map,
                          node_cloud_image_run_calls());
}

}  // namespace orvik
