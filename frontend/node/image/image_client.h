// This computer as the client of other nodes' image tasks: the user's
// client image task history, the admission, read and execution of a task,
// the transfer client that sends an image's objects in bounded steps over
// short-lived image channels, and the remote run of an exported directory.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/peering.h"

namespace orvik {

// "client-image-tasks" in the node-control folder beside the default data
// root; ACCESS_DENIED when it or node-control is a link or not a directory.
std::filesystem::path node_image_client_directory(bool create);
// The record file of `request_id` under the account `scope`.
std::filesystem::path node_image_client_record_path(const Json::Value& scope, const std::string& request_id);

// Admits the task once (journaled before it is sent); a repeat after a
// possible send only looks it up. The node's task receipt.
Json::Value node_image_client_accept(const Json::Value& body, int timeout_ms, CloudCall call,
                                     NodePeerConnector connector);
// "execute" with `continuation`, else "execution_read": the execution receipt.
Json::Value node_image_client_execution(const std::string& reference, bool continuation, int timeout_ms,
                                        CloudCall call, NodePeerConnector connector);
// The node's task receipt of `reference`.
Json::Value node_image_client_read(const std::string& reference, int timeout_ms, CloudCall call,
                                   NodePeerConnector connector);
// The signed-in account's cloud call.
CloudCall node_image_normal_api();
// For a run under the provisional body `provisional` (its location,
// arguments and request id): the node's finished execution of an earlier
// attempt, or null when the run is to go on. Another account's history, or
// another node, root or name under the same request id, are refused.
Json::Value node_image_client_earlier(const Json::Value& provisional, int timeout_ms, const std::string& subject);
Json::Value node_cloud_image_accept(const Json::Value& body, int timeout_ms);
Json::Value node_cloud_image_execution(const std::string& reference, bool continuation, int timeout_ms);
Json::Value node_cloud_image_request(const std::string& reference, int timeout_ms);

// The node's side of one upload step: its progress of an object, and the
// acknowledgement of one fixed range written.
struct NodeImageUploadPort {
  std::function<Json::Value(const Json::Value& object)> progress;
  std::function<Json::Value(const Json::Value& object, std::uint64_t offset, const std::string& bytes)> write;
};

// What an upload step reads of its source: the declaration, the number of
// objects with the descriptor, each object's entry and its whole bytes.
struct NodeImageUploadView {
  Json::Value declaration;
  std::uint64_t object_count = 0;
  std::function<Json::Value(std::uint64_t index)> object_at;
  std::function<std::string(std::uint64_t index)> read;
};
NodeImageUploadView node_image_upload_view(const NodeImageUploadSource& source);

// Sends what the node reports pending or missing of object `index`, at most
// `chunk_limit` (1..32) ranges, each confirmed exactly; the step record
// orvik-node-image-upload-step/1.
Json::Value node_image_upload_step(const NodeImageUploadView& source, const Json::Value& body, std::uint64_t index,
                                   std::uint32_t chunk_limit, const NodeImageUploadPort& port);
Json::Value node_image_upload_step(const NodeImageUploadSource& source, const Json::Value& body, std::uint64_t index,
                                   std::uint32_t chunk_limit, const NodeImageUploadPort& port);

// One authorized image channel for an admitted task: at most 63 messages,
// closed after any failed exchange.
class NodeImageTransferClient {
 public:
  NodeImageTransferClient(const std::string& reference, int timeout_ms, CloudCall call, NodePeerConnector connector);
  ~NodeImageTransferClient();
  NodeImageTransferClient(const NodeImageTransferClient&) = delete;
  NodeImageTransferClient& operator=(const NodeImageTransferClient&) = delete;

  void close();
  Json::Value progress(const Json::Value& object);
  Json::Value write(const Json::Value& object, std::uint64_t offset, const std::string& bytes);
  Json::Value upload_step(const NodeImageUploadSource& source, std::uint64_t index, std::uint32_t chunk_count);
  // Messages counted on this channel.
  std::uint32_t messages() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<NodeImageTransferClient> node_cloud_image_transfer(const std::string& reference, int timeout_ms);

// The remote calls of one run, replaceable by tests.
struct NodeImageRunCalls {
  std::function<Json::Value(const Json::Value& body, int timeout_ms)> accept;
  std::function<Json::Value(const std::string& reference, bool continuation, int timeout_ms)> execution;
  std::function<std::unique_ptr<NodeImageTransferClient>(const std::string& reference, int timeout_ms)> transfer;
};
NodeImageRunCalls node_cloud_image_run_calls();

// Admits, transfers what the node lacks and executes; the plan record with
// `plan`, else the node's execution receipt. `remaining` gives the time
// for the next remote call.
Json::Value run_image_source(const NodeImageUploadSource& source, const Json::Value& node, const std::string& root_id,
                             const std::string& name, const std::string& architecture, const std::string& request_id,
                             const std::function<int()>& remaining, bool plan, const Json::Value& network_map,
                             const NodeImageRunCalls& calls);

// The remote run of an exported image directory on `node`.
Json::Value node_cloud_image_run(const std::filesystem::path& directory, const std::string& node,
                                 const std::string& root_id, const std::string& name, const std::string& architecture,
                                 const std::string& request_id, int timeout_ms, bool plan,
                                 const Json::Value& network_map);

// The remote run command's entry: a source without "://" runs as an
// exported directory; cloud:// and official:// sources are pulled first.
Json::Value node_cloud_image_run_source(const std::string& source, const std::string& node,
                                        const std::string& root_id, const std::string& name,
                                        const std::string& architecture, const std::string& request_id,
                                        int timeout_ms, bool plan, const Json::Value& network_map);

// Asks the node to pull `source` into its root, journaled in the user's
// "client-cache-pulls" before it is sent; a repeat asks the node first and
// sends no pull once the node reports it completed. The node's receipt, or
// the nine-member plan with `plan`.
Json::Value node_cloud_cache_pull(const std::string& source, const std::string& node, const std::string& root_id,
                                  const std::string& architecture, const std::string& request_id, int budget_ms,
                                  bool plan);

}  // namespace orvik
