// The node's frame server for one admitted "screen" channel: it resolves the
// requested machine, reads its frame channel, encodes the frame as one PNG
// and sends the description and the chunks, re-checking the machine and the
// channel throughout; in viewer mode it waits for each acknowledgement and
// allows the next request that arrives 100 ms or more after it. Nothing is
// redirected: any drift ends the request with an error envelope.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/screen.h"
#include "frontend/node/vm.h"
#include "frontend/platform/display_png.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/switches.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

constexpr std::uint64_t kChunk = 262144;
constexpr std::uint64_t kPngBound = 67108864;
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kAheadNs = 150 * kMs;
// The machine's re-checks under way at once while a picture's chunks go
// out.
constexpr std::size_t kChecksAhead = 4;
constexpr const char* kId = "[A-Za-z0-9_-]{1,100}";

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

bool unsigned64(const Json::Value& value) {
  return value.isIntegral() && value.isUInt64() && (value.type() != Json::intValue || value.asInt64() >= 0);
}

// ORVIK_SCREEN_PIECES_AHEAD=0: the digest and base64 of a picture's chunks
// are made once its request came, on helpers, as before (read for each
// picture prepared ahead).
bool pieces_ahead() {
  return switch_on("ORVIK_SCREEN_PIECES_AHEAD");
}

// ORVIK_SCREEN_TEXTS_AHEAD=0: the message of a chunk whose digest and base64
// were made ahead is written once its re-check passed, as before (read for
// each picture).
bool texts_ahead() {
  return switch_on("ORVIK_SCREEN_TEXTS_AHEAD");
}

// ORVIK_SCREEN_AHEAD=0 makes and sends a picture's chunks one after the
// other, each after its re-check, as before (read for each picture).
bool chunks_ahead() {
  return switch_on("ORVIK_SCREEN_AHEAD");
}

Json::Value envelope(const Json::Value& id, const Json::Value& data, const Json::Value& error) {
  return object({{"schema_version", 1}, {"request_id", id}, {"ok", error.isNull()}, {"data", data}, {"error", error}});
}

// The files a machine's resolution and its re-checks read: the node's own
// record, the registry of data roots, and of every root the resolution's
// inventory lists (the registered ones and the default) the folder, its
// identity, its machines' folder and each machine's folder, configuration,
// deletion mark and runtime record.
std::vector<fs::path> machine_inputs() {
  const fs::path registry = store::registry_path();
  std::vector<fs::path> paths = {store::user_folder() / "node.json", registry};
  std::vector<fs::path> roots = {default_root()};
  Json::Value listed;
  try {
    listed = read_json(registry);
  } catch (const std::exception&) {
    // The resolution reads it again and says why it cannot.
  }
  for (const Json::Value& entry : member(listed, "roots")) {
    if (!member(entry, "path").isString()) continue;
    const fs::path root = fs::u8path(entry["path"].asString());
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  }
  for (const fs::path& root : roots) {
    paths.insert(paths.end(), {root, root / "root.json", root / "vms"});
    std::error_code ec;
    for (fs::directory_iterator it(root / "vms", ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& dir = it->path();
      paths.insert(paths.end(), {dir, dir / "config.json", dir / "deletion.json", dir / "runtime.json"});
    }
  }
  return paths;
}

}  // namespace

// One frame read and encoded: its counter, size and cursor flag as read,
// the PNG and its digest; for a picture prepared ahead, its chunks' digests
// and base64 too (empty: made when sent).
struct EncodedFrame {
  DisplayFrame frame;
  std::string png;
  std::string sha256;
  std::vector<NodeScreenChunkPiece> pieces;
  std::int64_t read_ns = 0;
  std::int64_t encode_ns = 0;
};

EncodedFrame encode_frame(const std::string& channel) {
  EncodedFrame out;
  out.read_ns = node_monotonic_ns();
  out.frame = read_frame(channel, 0, true);
  node_screen_frame_shape(out.frame.width, out.frame.height);
  out.png = encode_display_png(std::span<const std::uint8_t>(out.frame.pixels), out.frame.width, out.frame.height, 0,
                               0, out.frame.width, out.frame.height);
  out.frame.pixels = {};
  out.sha256 = digest(out.png);
  out.encode_ns = node_monotonic_ns() - out.read_ns;
  return out;
}

namespace {

// ORVIK_SCREEN_KEEP=0: a new channel's first picture is encoded afresh even
// when the screen has not changed since the last channel's (read for each
// channel).
bool pictures_kept() {
  return switch_on("ORVIK_SCREEN_KEEP");
}

// The last picture a viewer's channel sent, kept when the channel ends for
// the next channel of the same running machine: its first picture is the
// same one while the frame channel still holds the same frame (same runtime,
// channel, counter and size). A few are kept, none longer than 30 s.
struct KeptPicture {
  std::string runtime_id;
  std::string frame_channel;
  EncodedFrame encoded;
  std::int64_t kept_ns = 0;
};
constexpr std::size_t kKeptPictures = 4;
constexpr std::uint64_t kKeptPictureBytes = 16777216;
constexpr std::int64_t kKeptPictureNs = 30000 * kMs;
std::mutex kept_pictures_mutex;
std::deque<KeptPicture> kept_pictures;

void keep_picture(KeptPicture picture) {
  if (picture.encoded.png.empty() || picture.encoded.png.size() > kKeptPictureBytes) return;
  picture.kept_ns = node_monotonic_ns();
  const std::lock_guard<std::mutex> hold(kept_pictures_mutex);
  std::erase_if(kept_pictures, [&](const KeptPicture& k) {
    return k.runtime_id == picture.runtime_id && k.frame_channel == picture.frame_channel;
  });
  kept_pictures.push_front(std::move(picture));
  if (kept_pictures.size() > kKeptPictures) kept_pictures.pop_back();
}

// The kept picture of `frame` (read from `channel` of `runtime_id` just
// now), if one is kept and young enough.
std::optional<EncodedFrame> kept_picture(const std::string& runtime_id, const std::string& channel,
                                         const DisplayFrame& frame) {
  const std::int64_t now = node_monotonic_ns();
  const std::lock_guard<std::mutex> hold(kept_pictures_mutex);
  std::erase_if(kept_pictures, [&](const KeptPicture& k) { return now - k.kept_ns > kKeptPictureNs; });
  for (const KeptPicture& k : kept_pictures) {
    const DisplayFrame& f = k.encoded.frame;
    if (k.runtime_id == runtime_id && k.frame_channel == channel && f.frame_counter == frame.frame_counter &&
        f.width == frame.width && f.height == frame.height && f.cursor_composited == frame.cursor_composited) {
      return k.encoded;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<NodeScreenChunkPiece> node_screen_chunk_pieces(std::string_view png) {
  std::vector<NodeScreenChunkPiece> pieces;
  for (std::uint64_t offset = 0; offset < png.size(); offset += kChunk) {
    const std::string_view bytes = png.substr(offset, std::min<std::uint64_t>(kChunk, png.size() - offset));
    pieces.push_back({digest(std::string(bytes)), node_screen_base64(bytes)});
  }
  return pieces;
}

std::string node_screen_chunk_text(const Json::Value& target, const std::string& request_id,
                                   const Json::Value& transfer_id, const std::string& png, std::uint64_t offset,
                                   const NodeScreenChunkPiece* piece) {
  const std::uint64_t length = std::min<std::uint64_t>(kChunk, png.size() - offset);
  NodeScreenChunkPiece made;
  if (!piece) {
    const std::string_view bytes = std::string_view(png).substr(offset, length);
    made = {digest(std::string(bytes)), node_screen_base64(bytes)};
    piece = &made;
  }
  return encode(object({{"schema", "orvik-node-screen-chunk/1"},
                        {"request_id", request_id},
                        {"target", target},
                        {"transfer_id", transfer_id},
                        {"offset", static_cast<Json::UInt64>(offset)},
                        {"final", offset + length == png.size()},
                        {"chunk_sha256", piece->sha256},
                        {"data", piece->base64}}));
}

struct NodeScreenSession::Impl {
  NodeChannelAdmission admission;
  CloudCall call;
  NodeCurrencyCheck guard;
  Json::Value binding;
  bool frozen = false;
  bool ended = false;
  std::string frame_channel;
  std::uint32_t acknowledged = 0;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
  std::uint64_t last_frame_id = 0;
  Json::Value viewer_target;
  std::string viewer_runtime_id;
  std::int64_t next_viewer_request = 0;
  // A viewer's next picture, read and encoded while it waits out its pace,
  // so that its request finds it ready; taken only while it is younger
  // than kAheadNs when the request arrives.
  std::future<EncodedFrame> ahead;
  std::int64_t last_encode_ns = 0;
  // A viewer's machine as its last full resolution and re-check found it,
  // with the stamps of the files both read (taken before them): while the
  // names hold the same unchanged files, the next frames take it in place
  // of reading them again. The machine's status is read for every frame.
  struct KeptMachine {
    NodeVmTarget resolved;
    std::vector<fs::path> inputs;
    NodeFileStamps stamps;
  };
  std::optional<KeptMachine> kept_machine;
  // The stamps taken before the last full resolution, kept once its re-check passed.
  std::optional<KeptMachine> resolving;
  // The last picture this viewer's channel sent, kept for the next channel
  // when this one ends.
  std::optional<KeptPicture> last_picture;
  const bool keep_pictures = pictures_kept();

  Impl(const NodeChannelAdmission& a, CloudCall c)
      : admission(a), call(std::move(c)), guard(node_channel_guard(admission, call)),
        binding(node_channel_binding(admission)) {
    validate_node_channel_admission(admission);
    if (admission.channel["claim"]["action"] != "screen" || member(admission.connection, "side") != "node") {
      throw Error("NODE_PERMISSION_DENIED", "A frame requires this node root's current screen grant");
    }
  }

  ~Impl() {
    if (last_picture) keep_picture(std::move(*last_picture));
  }

  // Starts reading the next picture shortly before the viewer may ask for
  // it (its last encode's time before that), unless the screen stands still.
  void prepare_ahead() {
    const std::int64_t start = next_viewer_request - std::min<std::int64_t>(last_encode_ns, 100 * kMs);
    ahead = std::async(std::launch::async, [channel = frame_channel, start, last = last_frame_id] {
      const std::int64_t wait = start - node_monotonic_ns();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      if (read_frame(channel, 0, false).frame_counter == last) return EncodedFrame();
      EncodedFrame out = encode_frame(channel);
      if (pieces_ahead() && out.png.size() <= kPngBound) out.pieces = node_screen_chunk_pieces(out.png);
      return out;
    });
  }

  // The picture prepared ahead when it is a newer one than the viewer's
  // last, of the screen's present size, read less than kAheadNs before.
  std::optional<EncodedFrame> take_ahead(const DisplayFrame& now, std::int64_t arrived) {
    if (!ahead.valid()) return std::nullopt;
    EncodedFrame got;
    try {
      got = ahead.get();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (got.png.empty() || got.frame.frame_counter == last_frame_id || got.frame.width != now.width ||
        got.frame.height != now.height || arrived - got.read_ns > kAheadNs) {
      return std::nullopt;
    }
    return got;
  }

  int left(int limit) const {
    const std::int64_t remaining = admission.deadline - node_monotonic_ns();
    if (remaining < kMs) throw Error("NODE_CHANNEL_EXPIRED", "Remote frame reached its original deadline");
    return static_cast<int>(std::min<std::int64_t>(limit, remaining / kMs));
  }

  // The channel's currency; the local guard counts a re-check as its own.
  // A viewer's frames (`kept`) read the kept answer while that holds; a
  // one-shot frame asks the gateway.
  void channel_current(bool kept) const {
    node_channel_guard_renewed(guard, kept ? node_channel_kept(admission, call, left(5000))
                                           : node_channel_current(admission, call, left(5000)));
  }

  // Whether the kept machine is `target`'s with every file it was read from unchanged.
  bool machine_kept(const Json::Value& target) const {
    return kept_machine && kept_machine->resolved.target == target &&
           node_file_stamps(kept_machine->inputs) == kept_machine->stamps;
  }

  // The request's machine. A viewer's frames take the kept machine while
  // its files stand, and check what else the resolution checks: the
  // channel before and after, and the admission's deadline.
  NodeVmTarget resolve(const Json::Value& target, bool follow) {
    if (follow && machine_kept(target)) {
      node_channel_kept(admission, call, left(5000));
      if (admission.deadline - node_monotonic_ns() < kMs) {
        throw Error("NODE_CHANNEL_EXPIRED", "VM target admission expired");
      }
      node_channel_kept(admission, call, left(5000));
      return kept_machine->resolved;
    }
    kept_machine.reset();
    resolving.reset();
    if (!follow) return node_resolve_vm_target(admission, target, call, false);
    std::vector<fs::path> inputs = machine_inputs();
    NodeFileStamps before = node_file_stamps(inputs);
    NodeVmTarget resolved = node_resolve_vm_target(admission, target, call, true);
    if (before.settled) resolving = KeptMachine{resolved, std::move(inputs), std::move(before)};
    return resolved;
  }

  // The machine is still the resolved one, in place, on the same runtime.
  // With a kept machine whose files stand, the status alone is read again,
  // and only with `status_again` (once a picture was read since the
  // request's own status read).
  void local_current(const NodeVmTarget& resolved, const std::string& runtime_id, bool status_again) {
    if (!guard) throw Error("NODE_CHANNEL_CLOSED", "Remote frame has no channel check");
    guard(binding, left(5000));
    machine_current(resolved, runtime_id, status_again);
    // Every file read above stood as stamped before the resolution.
    if (resolving && resolving->resolved.target == resolved.target &&
        node_file_stamps(resolving->inputs) == resolving->stamps) {
      kept_machine = std::move(resolving);
    }
    resolving.reset();
  }

  // The machine's part of local_current: its root, files and runtime (no
  // channel state and no change to what is kept, so a helper thread may
  // run it while no request is being resolved).
  void machine_current(const NodeVmTarget& resolved, const std::string& runtime_id, bool status_again) const {
    if (machine_kept(resolved.target)) {
      if (status_again) running_on(Store(resolved.root, false).status(resolved.config, left(1500)), runtime_id);
      return;
    }
    if (node_authorized_root(resolved.target["root_id"].asString()) != resolved.root) {
      throw Error("VM_LOCATION_CHANGED", "Frame root moved; no redirect was attempted");
    }
    if (is_symbolic_link(resolved.root / "root.json")) {
      throw Error("ROOT_IDENTITY_CHANGED", "Frame root identity cannot be an alias");
    }
    const Store store(resolved.root, false);
    const fs::path dir = store.vm_dir(resolved.target["vm_id"].asString());
    struct stat st {};
    std::error_code ec;
    if (is_symbolic_link(resolved.root / "vms") || is_symbolic_link(dir) || ::lstat((dir / "config.json").c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size > 1048576 ||
        fs::status(dir / "deletion.json", ec).type() != fs::file_type::not_found) {
      throw Error("VM_LOCATION_CHANGED", "Frame target metadata is unavailable or aliased");
    }
    const Json::Value config = read_json(dir / "config.json");
    if (config != resolved.config) throw Error("CONFIG_CHANGED", "VM changed during the frozen frame transfer");
    running_on(store.status(config, left(1500)), runtime_id);
  }

  static void running_on(const Json::Value& status, const std::string& runtime_id) {
    if (status["state"] != "running" || status["runtime_id"] != Json::Value(runtime_id)) {
      throw Error("STALE_RUNTIME", "Frame belongs to a different or stopped runtime");
    }
  }

  // The machine's re-checks of the first chunks of a picture of `count`,
  // each on a helper of its own.
  std::deque<std::future<void>> start_rechecks(const NodeVmTarget& resolved, const std::string& runtime_id,
                                               std::size_t count) const {
    std::deque<std::future<void>> machine;
    for (std::size_t i = 0; i < std::min(count, kChecksAhead); ++i) machine.push_back(recheck(resolved, runtime_id));
    return machine;
  }
  std::future<void> recheck(const NodeVmTarget& resolved, const std::string& runtime_id) const {
    return std::async(std::launch::async,
                      [this, &resolved, &runtime_id] { machine_current(resolved, runtime_id, true); });
  }

  // The description's envelope, then the picture's chunks, with their
  // work done ahead: every chunk's message (digest, base64, its text) is
  // made on helpers while the description goes out, or from the pieces
  // made with the picture ahead of its request; and each chunk's own
  // re-check of the machine runs while the chunks before it go out (the
  // first ones begin once the description's checks passed, so that a change
  // while they ran stops the first chunk). A chunk is sent, in order, only
  // once its re-check and the channel's check before it passed.
  void send_chunks_ahead(NodePeerChannel& channel, const Json::Value& envelope, const NodeVmTarget& resolved,
                         const std::string& runtime_id, const std::string& request_id, const Json::Value& transfer_id,
                         const std::string& png, const std::vector<NodeScreenChunkPiece>& pieces, bool follow) {
    const std::size_t count = static_cast<std::size_t>((png.size() + kChunk - 1) / kChunk);
    const bool made_ahead = pieces.size() == count;
    // The messages are written on helpers unless their pieces were made
    // ahead and are written here (the way before).
    const bool helpers = !made_ahead || texts_ahead();
    std::vector<std::promise<std::string>> texts(helpers ? count : 0);
    std::vector<std::future<std::string>> made;
    for (std::promise<std::string>& text : texts) made.push_back(text.get_future());
    // Each helper makes every fourth message, in order.
    constexpr std::size_t kMakers = 4;
    std::vector<std::future<void>> makers;
    for (std::size_t first = 0; first < std::min(texts.size(), kMakers); ++first) {
      makers.push_back(std::async(std::launch::async, [&, first] {
        for (std::size_t i = first; i < count; i += kMakers) {
          try {
            texts[i].set_value(node_screen_chunk_text(resolved.target, request_id, transfer_id, png, i * kChunk,
                                                      made_ahead ? &pieces[i] : nullptr));
          } catch (...) {
            texts[i].set_exception(std::current_exception());
          }
        }
      }));
    }
    // The re-checks of the next kChecksAhead chunks run at once (each
    // begins as the chunk kChecksAhead places before its own is sent): a
    // re-check waits on the runtime's answer, which a busy host delays.
    std::deque<std::future<void>> machine = start_rechecks(resolved, runtime_id, count);
    channel.send_payload(envelope);
    for (std::size_t i = 0; i < count; ++i) {
      if (!guard) throw Error("NODE_CHANNEL_CLOSED", "Remote frame has no channel check");
      guard(binding, left(5000));
      machine.front().get();
      machine.pop_front();
      const std::string text =
          helpers ? made[i].get()
                  : node_screen_chunk_text(resolved.target, request_id, transfer_id, png, i * kChunk, &pieces[i]);
      if (i + 1 == count) channel_current(follow);
      if (i + kChecksAhead < count) machine.push_back(recheck(resolved, runtime_id));
      channel.send_encoded_payload(text);
    }
  }

  void respond(const Json::Value& request, NodePeerChannel& channel, bool follow) {
    if (ended) throw Error("NODE_VIEW_EXPIRED", "This Viewer connection has ended; do not reuse its cursor");
    const bool shaped =
        follow ? node_exact_members(request, {"schema_version", "operation", "request_id", "target",
                                              "previous_frame_id", "expected_runtime_id"})
               : node_exact_members(request, {"schema_version", "operation", "request_id", "target"});
    if (!shaped) node_screen_protocol_error();
    const char* const refused = "Use a fixed read-only screen request without host paths";
    if (request["schema_version"] != 1 || !text(request["request_id"], kId)) throw Error("INVALID_ARGUMENT", refused);
    bool want_png = true;
    if (!follow) {
      const Json::Value& op = request["operation"];
      if (op != "screen-info" && op != "screen-capture") throw Error("INVALID_ARGUMENT", refused);
      if (acknowledged != 0) throw Error("INVALID_STATE", "Do not mix one-shot capture and Viewer frame modes");
      want_png = op == "screen-capture";
      if (want_png && frozen) throw Error("INVALID_STATE", "Only one frozen image is transferred on this connection");
    } else {
      if (request["operation"] != "screen-next") throw Error("INVALID_ARGUMENT", refused);
      if (frozen || acknowledged > 63 || !unsigned64(request["previous_frame_id"]) ||
          request["previous_frame_id"].asUInt64() != last_frame_id ||
          !text(request["expected_runtime_id"], "run-[0-9a-f]{32}")) {
        throw Error("NODE_VIEW_SEQUENCE_INVALID", "Viewer frame cursor or runtime differs from this connection");
      }
      if (acknowledged != 0 && (request["target"] != viewer_target ||
                                request["expected_runtime_id"].asString() != viewer_runtime_id)) {
        throw Error("VM_LOCATION_CHANGED", "Viewer cannot switch target or runtime on an existing connection");
      }
      // Both times are those of the messages' arrival, so that no delay of
      // this node's own (a slow check after the acknowledgement, a slow
      // read of this request) moves the limit either way.
      if (channel.last_arrival_ns() < next_viewer_request) {
        throw Error("NODE_VIEW_RATE_LIMITED", "Viewer requests are limited to ten per second without a queue");
      }
    }
    const std::string request_id = request["request_id"].asString();
    const NodeVmTarget resolved = resolve(request["target"], follow);
    const Json::Value status = Store(resolved.root, false).status(resolved.config, left(1500));
    if (status["state"] != "running" || !text(status["runtime_id"], kId) || !status["frame_channel"].isString()) {
      throw Error("REQUIRES_RUNNING", "The selected VM has no running display");
    }
    const std::string runtime_id = status["runtime_id"].asString();
    if (follow && status["runtime_id"] != request["expected_runtime_id"]) {
      throw Error("STALE_RUNTIME", "Viewer belongs to a different running instance");
    }
    frame_channel = status["frame_channel"].asString();
    DisplayFrame frame = read_frame(frame_channel, 0, false);
    node_screen_frame_shape(frame.width, frame.height);

    std::string png;
    std::vector<NodeScreenChunkPiece> pieces;
    Json::Value transfer;
    const bool unchanged = follow && acknowledged > 0 && frame.frame_counter == last_frame_id &&
                           frame.width == last_width && frame.height == last_height;
    std::optional<EncodedFrame> ready = follow ? take_ahead(frame, channel.last_arrival_ns()) : std::nullopt;
    // A new channel's first picture of a screen that has not changed since
    // the last channel's is the picture that channel sent.
    if (!ready && follow && acknowledged == 0 && keep_pictures) ready = kept_picture(runtime_id, frame_channel, frame);
    if (!unchanged && want_png) {
      EncodedFrame encoded = ready ? std::move(*ready) : encode_frame(frame_channel);
      last_encode_ns = encoded.encode_ns;
      frame = std::move(encoded.frame);
      png = std::move(encoded.png);
      pieces = std::move(encoded.pieces);
      if (png.size() > kPngBound) {
        throw Error("NODE_SCREEN_CAPACITY", "Frozen image exceeds the finite transfer bound");
      }
      transfer = object({{"id", "screen-" + uuid()},
                         {"format", "png"},
                         {"bytes", static_cast<Json::UInt64>(png.size())},
                         {"sha256", encoded.sha256},
                         {"chunk_bytes", static_cast<Json::UInt64>(kChunk)}});
      if (!follow) frozen = true;
    }
    const Json::Value description = object({{"schema", "orvik-node-screen/1"},
                                            {"request_id", request_id},
                                            {"target", resolved.target},
                                            {"node_revision", admission.channel["claim"]["node_revision"]},
                                            {"config_revision", resolved.config["config_revision"]},
                                            {"observed_at", timestamp()},
                                            {"runtime_id", runtime_id},
                                            {"frame_id", static_cast<Json::UInt64>(frame.frame_counter)},
                                            {"width", frame.width},
                                            {"height", frame.height},
                                            {"cursor_composited", frame.cursor_composited},
                                            {"absolute_input", status["absolute_input"].isBool()
                                                                   ? status["absolute_input"]
                                                                   : Json::Value(false)},
                                            {"relative_input", status["relative_input"].isBool()
                                                                   ? status["relative_input"]
                                                                   : Json::Value(false)},
                                            {"transfer", transfer}});
    validate_node_screen_description(description, resolved.target, request_id, !transfer.isNull());
    local_current(resolved, runtime_id, !png.empty());
    channel_current(follow);
    if (chunks_ahead()) {
      send_chunks_ahead(channel, envelope(request["request_id"], description, Json::Value()), resolved, runtime_id,
                        request_id, transfer["id"], png, pieces, follow);
    } else {
      channel.send_payload(envelope(request["request_id"], description, Json::Value()));
      for (std::uint64_t offset = 0; offset < png.size(); offset += kChunk) {
        local_current(resolved, runtime_id, true);
        const std::uint64_t length = std::min<std::uint64_t>(kChunk, png.size() - offset);
        const bool last = offset + length == png.size();
        if (last) channel_current(follow);
        channel.send_encoded_payload(node_screen_chunk_text(resolved.target, request_id, transfer["id"], png, offset));
      }
    }
    if (!follow) return;
    if (keep_pictures && !png.empty()) {
      KeptPicture sent{runtime_id, frame_channel, EncodedFrame{}, 0};
      sent.encoded.frame.frame_counter = frame.frame_counter;
      sent.encoded.frame.width = frame.width;
      sent.encoded.frame.height = frame.height;
      sent.encoded.frame.cursor_composited = frame.cursor_composited;
      sent.encoded.png = std::move(png);
      sent.encoded.pieces = std::move(pieces);
      sent.encoded.sha256 = transfer["sha256"].asString();
      sent.encoded.encode_ns = last_encode_ns;
      last_picture = std::move(sent);
    }
    const Json::Value ack = channel.receive_payload(left(5000));
    if (!node_exact_members(ack, {"schema_version", "operation", "request_id", "target", "runtime_id", "frame_id"})) {
      node_screen_protocol_error();
    }
    if (ack["schema_version"] != 1 || ack["operation"] != "screen-ack" || ack["request_id"] != request["request_id"] ||
        ack["target"] != resolved.target || ack["runtime_id"] != Json::Value(runtime_id) ||
        !unsigned64(ack["frame_id"]) || ack["frame_id"].asUInt64() != frame.frame_counter) {
      throw Error("NODE_VIEW_SEQUENCE_INVALID", "Viewer acknowledged a different frame or target");
    }
    ++acknowledged;
    viewer_target = resolved.target;
    viewer_runtime_id = runtime_id;
    last_frame_id = frame.frame_counter;
    last_width = frame.width;
    last_height = frame.height;
    next_viewer_request = channel.last_arrival_ns() + 100 * kMs;
    if (acknowledged < 64) prepare_ahead();
  }
};

namespace {

Json::Value echo_id(const Json::Value& request) {
  const Json::Value& id = member(request, "request_id");
  return request.isObject() && id.isString() && full_match(id.asString(), kId) ? id : Json::Value();
}

// Serves one request; a failure becomes one error envelope with `message`.
bool serve(NodeScreenSession::Impl& impl, const Json::Value& request, NodePeerChannel& channel, bool follow,
           const char* message) {
  std::string code;
  try {
    impl.respond(request, channel, follow);
    return true;
  } catch (const Error& e) {
    code = e.code;
  } catch (const std::exception&) {
    code = "NODE_SCREEN_UNAVAILABLE";
  }
  if (follow) impl.ended = true;
  channel.send_payload(envelope(echo_id(request), Json::Value(), object({{"code", code}, {"message", message}})));
  return false;
}

}  // namespace

NodeScreenSession::NodeScreenSession(const NodeChannelAdmission& admission, CloudCall gateway)
    : impl_(std::make_unique<Impl>(admission, std::move(gateway))) {}

NodeScreenSession::~NodeScreenSession() = default;

void NodeScreenSession::respond(const Json::Value& request, NodePeerChannel& channel) {
  serve(*impl_, request, channel, false, "The authorized remote frame is unavailable");
}

bool NodeScreenSession::follow(const Json::Value& request, NodePeerChannel& channel) {
  return serve(*impl_, request, channel, true, "The authorized remote Viewer frame is unavailable");
}

}  // namespace orvik
