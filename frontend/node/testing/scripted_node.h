// A node in this process for the viewer's tests: a scripted gateway (the
// account's authority, the node's directory entry with its roots, its
// online session and the admission of channels) and a connector whose
// channels end in memory at a node thread that answers the machine's
// description ("show") and the viewer's frame requests ("screen-next") as
// the test scripts them. Every gateway call and every node request is
// recorded.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"
#include "frontend/node/resources.h"
#include "frontend/node/screen.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"

namespace orvik_node_test {

// A test passes gateway() and connector() to the code it exercises. Gateway calls are answered at
// once on the caller's thread, while each connector call makes a pipe and starts a thread that
// runs serve() on its far end. That thread performs the handshake, then records and answers
// requests until an exception ends it. One mutex guards the script and the records, and the test's
// callbacks run outside it. The free functions build the JSON and PNG answers and can be used
// alone in a test's own scripts.
inline const std::string kScriptedVm = "vm-" + std::string(32, '1');
inline const std::string kScriptedRuntime = "run-" + std::string(32, '5');

inline Json::Value scripted_target() {
  return orvik::object({{"schema", "orvik-vm-target/1"}, {"ref", kNode + "/" + kScriptedVm}, {"node_id", kNode},
                        {"root_id", kRoot}, {"vm_id", kScriptedVm}, {"placement_revision", 1}});
}

// The account authority of `owner` and `family`, valid for an hour after `observed`.
inline Json::Value scripted_authority(const std::string& owner = "owner1", const std::string& family = "fam1",
                                      const std::string& observed = "2024-01-01T00:00:00Z",
                                      const std::string& expires = "2024-01-01T01:00:00Z") {
  // `expires` is not derived from `observed`: a test that moves one has to pass the other as well
  // to keep the hour between them.
  return orvik::object({{"app_id", "app_orvik"}, {"owner_id", owner}, {"session_family_id", family},
                        {"observed_at", observed}, {"authority_expires_at", expires}});
}

// A PNG of `rows` (each `width` pixels of `channels` samples of `depth`
// bits, filter byte added here) with colour type `colour` (0 grey, 2 RGB,
// 3 palette with `palette` as PLTE, 4 grey and alpha, 6 RGBA); `damage`
// edits the compressed pixel data before its chunk is sealed.
inline std::string png_file(std::uint32_t width, std::uint32_t height, int colour, int depth,
                            const std::string& rows, const std::string& palette = "",
                            const std::function<void(std::string&)>& damage = nullptr) {
  // PNG numbers have the high byte first: 300 becomes 00 00 01 2C.
  const auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The length counts the data alone, while the CRC covers kind and data. Empty data is fine, as
  // for IEND.
  const auto chunk = [&](const std::string& kind, const std::string& data) {
    const std::string body = kind + data;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
  };
  // The row length comes from `rows`, not from `width`, so a test can make the two disagree.
  // `height` must not be zero, and bytes beyond a whole multiple of it are dropped.
  const std::size_t line = rows.size() / height;
  std::string filtered;
  // Filter type 0 leaves a row as it is, so the samples go in unchanged.
  for (std::uint32_t y = 0; y < height; ++y) filtered += '\0' + rows.substr(y * line, line);
  uLongf size = ::compressBound(static_cast<uLong>(filtered.size()));
  std::string packed(size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(filtered.data()),
             static_cast<uLong>(filtered.size()));
  // compress() has put the real length into `size`, which began as the upper bound; without the
  // cut, padding would follow the stream.
  packed.resize(size);
  // As the CRC is computed afterwards, the damaged chunk still has a valid one and the fault shows
  // only in the compressed data.
  if (damage) damage(packed);
  // 4 + 4 + 1 + 1 + 3 = 13 bytes; the three zeros are compression method, filter method and no
  // interlace.
  const std::string header = be32(width) + be32(height) + char(depth) + char(colour) + std::string(3, '\0');
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + (palette.empty() ? "" : chunk("PLTE", palette)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

// One frame as the node sends it: the description's envelope answering
// `request`, then the chunks of `png` (none when empty: an unchanged frame).
// `change` edits the description before it is sent.
inline std::vector<Json::Value> screen_frame(const Json::Value& request, const std::string& png, std::uint32_t width,
                                             std::uint32_t height, std::uint64_t frame_id,
                                             const std::function<void(Json::Value&)>& change = nullptr) {
  // Built even for an empty `png`, where the description carries null instead and no chunk refers
  // to it.
  const Json::Value transfer = orvik::object({{"id", "screen-" + orvik::uuid()},
                                              {"format", "png"},
                                              {"bytes", static_cast<Json::UInt64>(png.size())},
                                              {"sha256", orvik::digest(png)},
                                              {"chunk_bytes", 262144}});
  Json::Value d = orvik::object(
      {{"schema", "orvik-node-screen/1"}, {"request_id", request["request_id"]}, {"target", request["target"]},
       {"node_revision", 1}, {"config_revision", 1}, {"observed_at", "2024-01-01T00:00:00Z"},
       {"runtime_id", request["expected_runtime_id"]}, {"frame_id", static_cast<Json::UInt64>(frame_id)},
       {"width", width}, {"height", height}, {"cursor_composited", false}, {"absolute_input", false},
       {"relative_input", true}, {"transfer", png.empty() ? Json::Value() : transfer}});
  // The chunks below copy request id and target from the edited description, but their transfer id
  // from `transfer`. An edited transfer id therefore no longer matches the chunks, and an edited
  // request id differs from that of the envelope, which keeps the request's.
  if (change) change(d);
  std::vector<Json::Value> out = {orvik::object({{"schema_version", 1}, {"request_id", request["request_id"]},
                                                 {"ok", true}, {"data", d}, {"error", Json::Value()}})};
  // 600000 bytes give chunks at 0, 262144 and 524288; the last holds 75712 bytes and is the one
  // marked final.
  for (std::size_t at = 0; at < png.size(); at += 262144) {
    const std::string bytes = png.substr(at, 262144);
    out.push_back(orvik::object({{"schema", "orvik-node-screen-chunk/1"}, {"request_id", d["request_id"]},
                                 {"target", d["target"]}, {"transfer_id", transfer["id"]},
                                 {"offset", static_cast<Json::UInt64>(at)},
                                 {"final", at + bytes.size() == png.size()}, {"chunk_sha256", orvik::digest(bytes)},
                                 {"data", orvik::node_screen_base64(bytes)}}));
  }
  return out;
}

// The node's refusal of a request: an error envelope.
inline Json::Value refusal_envelope(const Json::Value& request_id, const std::string& code) {
  return orvik::object({{"schema_version", 1}, {"request_id", request_id}, {"ok", false}, {"data", Json::Value()},
                        {"error", orvik::object({{"code", code}, {"message", "The authorized remote Viewer frame is unavailable"}})}});
}

// The node's description of the machine "alpha" (a `dos` preset) of
// `target` in `state`, with `runtime_id` unless empty; its request id is "r1".
inline Json::Value scripted_vm_description(const Json::Value& target, const std::string& runtime_id,
                                           const std::string& state) {
  // Configuration and runtime state must name the same machine, name and revision, so both are
  // filled with the same values here.
  Json::Value config = orvik::preset("dos");
  config["vm_id"] = target["vm_id"];
  config["name"] = "alpha";
  config["config_revision"] = 1;
  Json::Value runtime = orvik::object({{"vm_id", target["vm_id"]}, {"name", "alpha"}, {"config_revision", 1},
                                       {"state", state}, {"observed_at", "2024-01-01T00:00:00Z"}});
  if (!runtime_id.empty()) runtime["runtime_id"] = runtime_id;
  return orvik::object({{"schema", "orvik-node-vm/1"}, {"request_id", "r1"}, {"target", target}, {"node_revision", 1},
                        {"observed_at", "2024-01-01T00:00:00Z"}, {"config_view", "node-scoped-media-references"},
                        {"config", orvik::node_vm_config_projection(config)}, {"runtime", runtime},
                        {"permissions", orvik::object({{"action", "show"}, {"scope", "current-node-root-grant"}})}});
}

// The functions returned by gateway() and connector() and the running threads hold a plain pointer
// to this object, so it can't be copied and must outlive their use.
class ScriptedNode {
 public:
  // The answers to the `number`th (from 1) frame request of the node.
  using Frames = std::function<std::vector<Json::Value>(const Json::Value& request, int number)>;
  // The authority answer to a gateway read with this request id.
  using Authority = std::function<Json::Value(const std::string& request_id)>;

  ScriptedNode() {
    roots_ = orvik::array({orvik::object({{"root_id", kRoot}, {"role", "manager"}})});
    // The default picture is 4 by 3 RGB, 4 * 3 * 3 = 36 bytes, all equal to the frame number.
    // Successive frames thus differ in content as well as in id.
    frames_ = [](const Json::Value& request, int number) {
      return screen_frame(request, png_file(4, 3, 2, 8, std::string(36, char(number))), 4, 3,
                          static_cast<std::uint64_t>(number));
    };
    authority_ = [](const std::string&) { return scripted_authority(); };
  }
  // Pipes are closed first, so that threads waiting on them can end, and only then joined. The
  // list is copied so that `mutex_` is free during the join, since a thread may still need it to
  // record a request. `threads_` is read without the lock, so no connector call may still be
  // running.
  ~ScriptedNode() {
    std::vector<std::shared_ptr<Pipe>> pipes;
    {
      std::lock_guard lock(mutex_);
      pipes = pipes_;
    }
    for (const auto& pipe : pipes) {
      std::lock_guard lock(pipe->mutex);
      pipe->closed = true;
      pipe->changed.notify_all();
    }
    for (std::thread& t : threads_) t.join();
  }
  ScriptedNode(const ScriptedNode&) = delete;
  ScriptedNode& operator=(const ScriptedNode&) = delete;

  void set_roots(const Json::Value& roots) { std::lock_guard lock(mutex_); roots_ = roots; }
  // A null name leaves the member out of the directory entry.
  void set_name(const Json::Value& name) { std::lock_guard lock(mutex_); name_ = name; }
  // Both values change under one lock, so a description never pairs the new runtime id with the
  // old state.
  void set_runtime(const std::string& runtime_id, const std::string& state) {
    std::lock_guard lock(mutex_);
    runtime_id_ = runtime_id;
    state_ = state;
  }
  // Takes effect with the next request on channels already open too; the frame numbers carry on
  // and don't restart.
  void set_frames(Frames frames) { std::lock_guard lock(mutex_); frames_ = std::move(frames); }
  void set_authority(Authority authority) { std::lock_guard lock(mutex_); authority_ = std::move(authority); }

  // "METHOD PATH PREFIX" of every gateway call (the request id without its
  // 32 hexadecimal digits).
  std::vector<std::string> calls() const { std::lock_guard lock(mutex_); return calls_; }
  // Every request the node received, in order, with "channel" its channel's number (from 1).
  std::vector<Json::Value> requests() const { std::lock_guard lock(mutex_); return requests_; }
  // Counts channels ever opened, as closed pipes stay in the list.
  int channels() const { std::lock_guard lock(mutex_); return static_cast<int>(pipes_.size()); }

  orvik::CloudCall gateway() {
    return [this](const std::string& method, const std::string& path, const Json::Value& body,
                  const std::string& request_id, int) { return answer(method, path, body, request_id); };
  }
  orvik::NodePeerConnector connector() {
    // Number, pipe and thread are added under one lock, so numbers follow the order of connection.
    // The thread gets its own copies of the pipe pointer and the admission, because it runs on
    // after this call returns. The client has end 0 of the pipe and the node end 1.
    return [this](const orvik::NodeChannelAdmission& client) -> std::unique_ptr<orvik::NodePeerStream> {
      auto pipe = std::make_shared<Pipe>();
      int number = 0;
      {
        std::lock_guard lock(mutex_);
        pipes_.push_back(pipe);
        number = static_cast<int>(pipes_.size());
        threads_.emplace_back([this, pipe, number, client] { serve(pipe, number, client); });
      }
      return std::make_unique<MemoryStream>(pipe, 0);
    };
  }

 private:
  Json::Value answer(const std::string& method, const std::string& path, const Json::Value& body,
                     const std::string& request_id) {
    // A unique_lock, because the authority branch has to release it early.
    std::unique_lock lock(mutex_);
    // An id of 37 characters keeps its first 5; one shorter than 32 is recorded as an empty
    // prefix.
    const std::size_t cut = request_id.size() >= 32 ? request_id.size() - 32 : 0;
    calls_.push_back(method + " " + path + " " + request_id.substr(0, cut));
    if (path == "/nodes/authority") {
      // The script is copied and called unlocked, so it may itself use the setters or calls(),
      // which would otherwise deadlock on this mutex.
      const Authority authority = authority_;
      lock.unlock();
      return authority(request_id);
    }
    // The directory entry and the session answer share this lease, so their session, epoch and
    // fingerprint agree.
    const Json::Value lease = orvik::object({{"node_id", kNode}, {"node_revision", 1}, {"session_id", kSession},
                                             {"epoch", 1}, {"tls_fingerprint", kFingerprint}, {"state", "active"},
                                             {"expires_at", "2024-01-01T00:00:45Z"}});
    if (method == "GET" && path == "/nodes/" + kNode) {
      Json::Value entry = orvik::object({{"node_id", kNode}, {"revision", 1}, {"state", "enrolled"},
                                         {"tls_fingerprint", kFingerprint}, {"protocol", "orvik-node/1"},
                                         {"roots", roots_},
                                         {"presence", orvik::object({{"online", true}, {"lease", lease}})}});
      if (!name_.isNull()) entry["name"] = name_;
      return entry;
    }
    if (method == "GET" && path == "/nodes/" + kNode + "/session") {
      return orvik::object({{"node_id", kNode}, {"node_revision", 1}, {"enrollment_state", "enrolled"},
                            {"online", true}, {"liveness_source", "signed-control-lease"}, {"execution_ready", false},
                            {"observed_at", "2024-01-01T00:00:00Z"}, {"lease", lease}});
    }
    // The body comes back unchanged as `request`, under a new rtc id for each call.
    if (method == "POST" && path == "/nodes/" + kNode + "/rtc") {
      return orvik::object({{"node_id", kNode}, {"rtc_id", "rtc_" + orvik::uuid()}, {"request", body},
                            {"created_at", "2024-01-01T00:00:00Z"}, {"observed_at", "2024-01-01T00:00:00Z"},
                            {"expires_at", "2024-01-01T00:02:00Z"}});
    }
    // The call has already been recorded, so a test can still find an unexpected path in calls().
    throw orvik::Error("NOT_FOUND", "The scripted gateway has no " + method + " " + path);
  }

  // Takes the mutex itself, so serve() must call it only after leaving its own locked block. The
  // fixed "r1" is replaced by the id of the request being answered.
  Json::Value description(const Json::Value& request) {
    std::lock_guard lock(mutex_);
    Json::Value d = scripted_vm_description(request["target"], runtime_id_, state_);
    d["request_id"] = request["request_id"];
    return d;
  }

  // The node's end of one channel until the client closes it.
  void serve(const std::shared_ptr<Pipe>& pipe, int number, orvik::NodeChannelAdmission client) {
    // The admission is the client's copy; only the side is changed before this end uses it.
    client.connection = orvik::object({{"side", "node"}});
    try {
      orvik::NodePeerChannel node(
          client, [pipe](const orvik::NodeChannelAdmission&) { return std::make_unique<MemoryStream>(pipe, 1); },
          [](const Json::Value&, int) {});
      node.handshake();
      // The loop has no exit of its own: an exception from the channel or from the script ends it.
      while (true) {
        Json::Value request = node.receive_payload(30000);
        // The number is for the record only and is removed again before the script sees the
        // request.
        request["channel"] = number;
        const std::string operation = request["operation"].asString();
        Frames frames;
        int frame_number = 0;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          // Copied here and called after the lock is released, so a slow script doesn't hold up
          // the gateway or other channels.
          frames = frames_;
          // One count for all channels: if the first channel asked for two frames, the first
          // request on a second channel is number 3. "show" doesn't advance it.
          if (operation == "screen-next") frame_number = ++frame_requests_;
        }
        request.removeMember("channel");
        if (operation == "show") {
          node.send_payload(orvik::object({{"schema_version", 1}, {"request_id", request["request_id"]}, {"ok", true},
                                           {"data", description(request)}, {"error", Json::Value()}}));
        } else if (operation == "screen-next") {
          // An empty list sends nothing, which lets a test leave a request unanswered. Operations
          // other than these two are recorded and get no answer either.
          for (const Json::Value& payload : frames(request, frame_number)) node.send_payload(payload);
        }
      }
    } catch (const std::exception&) {
      // The client closed the channel (or the script broke it).
    }
  }

  // Mutable so that the const readers can lock it. It isn't recursive, so code holding it must not
  // call a member that locks it again.
  mutable std::mutex mutex_;
  Json::Value roots_;
  Json::Value name_ = "nodeS";
  std::string runtime_id_ = kScriptedRuntime;
  std::string state_ = "running";
  Frames frames_;
  Authority authority_;
  int frame_requests_ = 0;
  std::vector<std::string> calls_;
  std::vector<Json::Value> requests_;
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<std::thread> threads_;
};

}  // namespace orvik_node_test
