// The client's side of a machine's screen on another node: one still frame
// over a read-only channel of its own, and a viewer's stream of frames of
// one running machine over one read-only channel. Every description, chunk
// and picture is checked before it is kept, and the account that opened the
// channel must still be the one signed in before and after each frame.
#include <algorithm>
#include <memory>
#include <optional>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "frontend/node/client.h"
#include "frontend/node/gateway.h"
#include "frontend/node/screen.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/switches.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

constexpr std::int64_t kMs = 1000000;

// ORVIK_SCREEN_CHUNK_SLICES=0: a chunk's bytes reach the picture once the
// whole chunk is decoded and its digest compared, as before (read for each
// picture).
bool chunk_slices() {
  return switch_on("ORVIK_SCREEN_CHUNK_SLICES");
}

void request_id(const std::string& id) {
  if (!full_match(id, "[A-Za-z0-9_-]{1,100}")) throw Error("INVALID_ARGUMENT", "Use a fixed original VM request ID");
}

// Receives the chunks of the description's transfer within the gateway's
// time; the buffer is reserved only for the bytes the checked description
// announced.
void receive_chunks(NodePeerChannel& channel, const NodeVmGateway& gateway, const Json::Value& description,
                    std::string& out) {
  const std::uint64_t bytes = description["transfer"]["bytes"].asUInt64();
  out.reserve(bytes);
  while (out.size() < bytes) {
    const Json::Value payload = channel.receive_payload(gateway.left(30000));
    out.append(node_screen_chunk_data(payload, description, out.size()));
  }
}

// Checks the chunks of one picture in order on a thread of its own, so that
// the channel's reader only takes them in: a picture's chunks come as fast
// as the node sends them, and checking them takes longer than reading.
class ChunkChecks {
 public:
  ChunkChecks(const Json::Value& description, NodeScreenPicture& picture)
      : description_(description), picture_(picture), worker_([this] { run(); }) {}
  ~ChunkChecks() {
    finish_queue();
    if (worker_.joinable()) worker_.join();
  }
  void push(Json::Value payload, std::uint64_t offset) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.emplace_back(std::move(payload), offset);
    }
    changed_.notify_all();
  }
  bool failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failure_ != nullptr;
  }
  // Waits for every chunk pushed; the first failure passes on.
  void finish() {
    finish_queue();
    if (worker_.joinable()) worker_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void finish_queue() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  void run() {
    for (;;) {
      std::pair<Json::Value, std::uint64_t> next;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty() || failure_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        // A chunk's slices go to the picture's readers as they are decoded;
        // a chunk that fails its digest afterwards fails the picture, so
        // nothing read from them is shown.
        if (slices_) {
          node_screen_chunk_slices(next.first, description_, next.second,
                                   [&](std::string_view bytes) { picture_.append(bytes); });
        } else {
          picture_.append(node_screen_chunk_data(next.first, description_, next.second));
        }
      } catch (...) {
        std::lock_guard<std::mutex> hold(mutex_);
        failure_ = std::current_exception();
        return;
      }
    }
  }

  const Json::Value& description_;
  NodeScreenPicture& picture_;
  const bool slices_ = chunk_slices();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Json::Value, std::uint64_t>> queue_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

// A viewer's picture: the chunks taken in here and checked beside, the
// picture decoded beside that. A refusal of the node in place of a chunk
// is judged here, after the chunks before it.
void receive_picture(NodePeerChannel& channel, const NodeVmGateway& gateway, const Json::Value& description,
                     NodeScreenPicture& picture) {
  const std::uint64_t bytes = description["transfer"]["bytes"].asUInt64();
  ChunkChecks checks(description, picture);
  for (std::uint64_t offset = 0; offset < bytes && !checks.failed(); offset += 262144) {
    Json::Value payload = channel.receive_payload(gateway.left(30000));
    if (payload.isObject() && payload.isMember("schema_version")) {
      checks.finish();
      node_screen_chunk_data(payload, description, offset);
    }
    checks.push(std::move(payload), offset);
  }
  checks.finish();
}

}  // namespace

NodeScreenResult node_vm_client_screen(const Json::Value& binding, const std::string& id, bool capture, int budget_ms,
                                       const CloudCall& cloud, const NodePeerConnector& connector) {
  request_id(id);
  validate_vm_target_binding(binding);
  if (!connector) throw Error("INVALID_ARGUMENT", "A frame requires the normal node connector");
  const NodeVmGateway gateway(cloud, budget_ms);
  const Json::Value scope = gateway.scope(false);
  const Json::Value grant = gateway.grant(binding, "screen");
  NodeChannelAdmission admission = NodeClientChannel::read_only(gateway.bounded(), grant)->take_connection();
  admission.deadline = std::min(admission.deadline, gateway.deadline());
  if (member(admission.account, "app_id") != scope["app_id"] ||
      member(admission.account, "owner_id") != scope["owner_id"]) {
    throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before frame acquisition");
  }
  NodePeerChannel channel(admission, connector, node_channel_guard(admission, gateway.bounded()));
  channel.handshake();
  NodeScreenResult result;
  result.description = node_vm_rpc(
      channel,
      object({{"schema_version", 1},
              {"operation", capture ? "screen-capture" : "screen-info"},
              {"request_id", id},
              {"target", binding}}),
      gateway.left(30000));
  validate_node_screen_description(result.description, binding, id, capture);
  if (result.description["node_revision"] != grant["node_revision"]) {
    throw Error("NODE_PROTOCOL_ERROR", "Frame node revision differs from the current grant");
  }
  if (capture) {
    receive_chunks(channel, gateway, result.description, result.png);
    validate_node_screen_png(result);
  }
  node_channel_current(admission, gateway.bounded(), gateway.left(5000));
  channel.close();
  if (gateway.scope(false) != scope) {
    throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed before returning the frozen frame");
  }
  return result;
}

struct NodeScreenClient::Impl {
  NodeVmGateway gateway;
  Json::Value target;
  Json::Value scope;
  Json::Value grant;
  std::string expected_runtime_id;
  NodePeerConnector connector;
  std::unique_ptr<NodeClientChannel> client;
  std::optional<NodeChannelAdmission> admission;
  NodeCurrencyCheck guard;
  std::unique_ptr<NodePeerChannel> peer;
  bool ended = false;
  std::uint64_t last_frame_id = 0;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
  std::uint32_t frames = 0;
  std::set<std::string> used_request_ids;
  std::int64_t next_read_at = 0;
  // The client's own deadline, while a read runs under its frame's shorter one.
  std::int64_t client_deadline = 0;
  // The digest of the picture the viewer shows (empty: none).
  std::string shown_sha256;

  Impl(const Json::Value& t, const std::string& runtime_id, int timeout_ms, CloudCall cloud, NodePeerConnector c)
      : gateway(std::move(cloud), timeout_ms), target(t), expected_runtime_id(runtime_id), connector(std::move(c)) {
    validate_vm_target_binding(target);
    if (!connector || !full_match(expected_runtime_id, "run-[0-9a-f]{32}")) {
      throw Error("INVALID_ARGUMENT", "Viewer requires one exact VM/runtime and normal transport");
    }
  }

  void end() {
    ended = true;
    if (peer) peer->close();
  }

  // The channel's currency, read from its kept answer while that holds
  // (the peer channel's guard counts a re-check as its own), and with each
  // re-check the signed-in account once more.
  void channel_current(const char* changed) {
    bool asked = false;
    node_channel_guard_renewed(guard,
                               node_channel_kept(*admission, gateway.bounded(), gateway.left(5000), &asked));
    if (asked && gateway.scope(true) != scope) throw Error("NODE_AUTHORITY_CHANGED", changed);
  }

  NodeScreenResult read(const std::string& id) {
    if (!peer) {
      scope = gateway.scope(true);
      grant = gateway.grant(target, "screen");
      client = NodeClientChannel::read_only(gateway.bounded(), grant);
      admission = client->take_connection();
      // The connection serves every later frame: it lives as long as the
      // client, not only as long as the frame that opened it.
      admission->deadline = std::min(admission->deadline, client_deadline);
      if (admission->account != scope) {
        throw Error("NODE_AUTHORITY_CHANGED", "Viewer belongs to a different normal login");
      }
      guard = node_channel_guard(*admission, gateway.bounded());
      peer = std::make_unique<NodePeerChannel>(*admission, connector, guard);
      peer->handshake();
    }
    channel_current("Normal login changed before Viewer observation");
    NodeScreenResult result;
    result.description = node_vm_rpc(*peer,
                                     object({{"schema_version", 1},
                                             {"operation", "screen-next"},
                                             {"request_id", id},
                                             {"target", target},
                                             {"previous_frame_id", static_cast<Json::UInt64>(last_frame_id)},
                                             {"expected_runtime_id", expected_runtime_id}}),
                                     gateway.left(5000));
    const Json::Value& d = result.description;
    const bool image = !member(d, "transfer").isNull();
    validate_node_screen_description(d, target, id, image);
    if (d["node_revision"] != grant["node_revision"] || d["runtime_id"] != Json::Value(expected_runtime_id)) {
      throw Error("STALE_RUNTIME", "Viewer frame belongs to a different node/runtime");
    }
    if (!image) {
      if (frames == 0 || d["frame_id"].asUInt64() != last_frame_id || d["width"].asUInt64() != last_width ||
          d["height"].asUInt64() != last_height) {
        throw Error("NODE_PROTOCOL_ERROR", "Unchanged Viewer frame metadata differs");
      }
    } else {
      // The picture is checked and decoded while its chunks arrive; the
      // picture the viewer already shows is checked and not decoded again.
      NodeScreenPicture picture(d, shown_sha256.empty() || d["transfer"]["sha256"].asString() != shown_sha256);
      receive_picture(*peer, gateway, d, picture);
      result = picture.finish();
    }
    channel_current("Normal login changed before returning Viewer frame");
    peer->send_payload(object({{"schema_version", 1},
                               {"operation", "screen-ack"},
                               {"request_id", id},
                               {"target", target},
                               {"runtime_id", expected_runtime_id},
                               {"frame_id", d["frame_id"]}}));
    last_frame_id = d["frame_id"].asUInt64();
    last_width = d["width"].asUInt();
    last_height = d["height"].asUInt();
    ++frames;
    next_read_at = node_monotonic_ns() + 100 * kMs;
    return result;
  }
};

NodeScreenClient::NodeScreenClient(const Json::Value& target, const std::string& runtime_id, int timeout_ms,
                                   CloudCall cloud, NodePeerConnector connector)
    : impl_(std::make_unique<Impl>(target, runtime_id, timeout_ms, std::move(cloud), std::move(connector))) {}

NodeScreenClient::~NodeScreenClient() = default;

NodeScreenResult NodeScreenClient::next(const std::string& id, int timeout_ms) {
  Impl& s = *impl_;
  request_id(id);
  if (timeout_ms < 1 || timeout_ms > 30000) {
    throw Error("INVALID_ARGUMENT", "Viewer frame needs a finite per-frame deadline");
  }
  if (s.ended || s.frames > 63) {
    throw Error("NODE_VIEW_EXPIRED", "This read-only Viewer connection ended; no input was acquired");
  }
  if (node_monotonic_ns() < s.next_read_at) {
    throw Error("NODE_VIEW_RATE_LIMITED", "Viewer reads are limited to ten per second without a queue");
  }
  if (!s.used_request_ids.insert(id).second) {
    throw Error("NODE_VIEW_SEQUENCE_INVALID", "Each Viewer observation needs a fresh request ID");
  }
  const std::int64_t saved = s.gateway.deadline();
  s.client_deadline = saved;
  s.gateway.set_deadline(std::min(saved, node_monotonic_ns() + timeout_ms * kMs));
  try {
    NodeScreenResult result = s.read(id);
    s.gateway.set_deadline(saved);
    return result;
  } catch (...) {
    s.gateway.set_deadline(saved);
    s.end();
    throw;
  }
}

void NodeScreenClient::shown_picture(const std::string& sha256) { impl_->shown_sha256 = sha256; }

void NodeScreenClient::close() { impl_->end(); }

}  // namespace orvik
