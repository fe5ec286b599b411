// The screen of a machine on another node: the documents of the screen
// protocol (requests, the frame description, the image chunks and the
// acknowledgement) with the checks both ends apply, the node's screen
// session that serves one admitted "screen" channel, and the client sides:
// one still frame (`node_vm_client_screen`) and a viewer's stream of frames
// (`NodeScreenClient`).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"

namespace orvik {

// One remote frame as a client receives it: the "orvik-node-screen/1"
// description and the PNG (empty when the description has no transfer).
// A viewer's client also hands on the pixels its check decoded: blue,
// green, red and alpha per pixel, rows packed (empty when it kept none).
struct NodeScreenResult {
  Json::Value description;
  std::string png;
  std::vector<std::uint8_t> bgra;
};

// NODE_PROTOCOL_ERROR "Remote frame does not match its exact target or
// frozen image".
[[noreturn]] void node_screen_protocol_error();

// Checks a description against the expected target and request id; with
// `with_transfer` a transfer object must be present, else `transfer` is null.
void validate_node_screen_description(const Json::Value& description, const Json::Value& target,
                                      const std::string& request_id, bool with_transfer);
// The bytes of the chunk expected at `offset` of the description's transfer.
// A well-formed error envelope of the node in its place raises the node's
// code with "The authorized remote frame is unavailable".
std::string node_screen_chunk_data(const Json::Value& message, const Json::Value& description, std::uint64_t offset);
// The same checks, the bytes handed to `take` in slices as they are
// decoded, before the chunk's digest is compared at the end: a caller
// uses them only once this returned.
void node_screen_chunk_slices(const Json::Value& message, const Json::Value& description, std::uint64_t offset,
                              const std::function<void(std::string_view)>& take);
// Checks an assembled frame with a transfer: description, length, digest,
// then the picture decodes to the described size. With `bgra` the decoded
// pixels are kept there (four bytes a pixel: blue, green, red, alpha)
// instead of being thrown away.
void validate_node_screen_png(const NodeScreenResult& result, std::vector<std::uint8_t>* bgra = nullptr);
// The picture of a described transfer checked while its chunks arrive: the
// digest runs along, and the node's own form of picture (8 bits of red,
// green and blue, not interlaced, in sRGB, no transparent colour)
// is decoded row by row as its bytes come. `finish` gives the verdict of
// validate_node_screen_png on the whole and keeps the pixels in the
// result's `bgra`; any other form, and any picture the rows could not be
// read from, is decoded whole there as validate_node_screen_png does.
// Without `decode` (a picture whose digest the caller holds decoded) the
// bytes and digest are checked alone and `finish` keeps no pixels.
class NodeScreenPicture {
 public:
  explicit NodeScreenPicture(const Json::Value& description, bool decode = true);
  ~NodeScreenPicture();
  NodeScreenPicture(const NodeScreenPicture&) = delete;
  NodeScreenPicture& operator=(const NodeScreenPicture&) = delete;
  // Appends a chunk's bytes (never beyond the described size): checked, or
  // a slice of a chunk whose check fails the picture if it fails.
  void append(std::string_view bytes);
  std::uint64_t size() const;
  // The assembled frame, checked; its pixels in `bgra`.
  NodeScreenResult finish();
  // Whether `finish` took the rows read along (no decode of the whole).
  bool decoded_along() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
// NODE_SCREEN_CAPACITY "Frame exceeds the bounded display dimensions"
// unless 1..8192 x 1..8192 and at most 16777216 pixels.
void node_screen_frame_shape(std::uint32_t width, std::uint32_t height);
// Standard padded base64 of 1 to 262144 bytes; the protocol error otherwise.
std::string node_screen_base64(std::string_view bytes);
// What a picture's chunk message carries of its bytes: their digest and
// base64, one for each chunk of the picture in order.
struct NodeScreenChunkPiece {
  std::string sha256;
  std::string base64;
};
std::vector<NodeScreenChunkPiece> node_screen_chunk_pieces(std::string_view png);
// The text of the chunk message at `offset` of the picture `png`, with the
// digest and base64 of `piece` when given (made beforehand from the same
// bytes by node_screen_chunk_pieces), else made here.
std::string node_screen_chunk_text(const Json::Value& target, const std::string& request_id,
                                   const Json::Value& transfer_id, const std::string& png, std::uint64_t offset,
                                   const NodeScreenChunkPiece* piece = nullptr);

// The node's side of one "screen" channel. `respond` serves a one-shot
// request ("screen-info", "screen-capture"), `follow` a viewer request
// ("screen-next", then the viewer's "screen-ack"); both send every answer
// themselves, a failure as an error envelope. `follow` returns false after a
// failure, which ends the viewer stream of the connection. A request
// given to `follow` is the payload `channel` received last: a "screen-next"
// that arrived less than 100 ms after the previous acknowledgement arrived
// fails with NODE_VIEW_RATE_LIMITED.
class NodeScreenSession {
 public:
  NodeScreenSession(const NodeChannelAdmission& admission, CloudCall gateway);
  ~NodeScreenSession();
  NodeScreenSession(const NodeScreenSession&) = delete;
  NodeScreenSession& operator=(const NodeScreenSession&) = delete;

  void respond(const Json::Value& request, NodePeerChannel& channel);
  bool follow(const Json::Value& request, NodePeerChannel& channel);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The screen description of a machine on another node and, with `capture`,
// one frozen PNG of its screen, over a read-only channel of its own.
NodeScreenResult node_vm_client_screen(const Json::Value& binding, const std::string& request_id, bool capture,
                                       int budget_ms, const CloudCall& cloud, const NodePeerConnector& connector);

// A viewer's frames of one running machine of another node over one
// read-only channel: every frame checked and acknowledged, at most ten reads
// a second without a queue, at most 64 frames a connection.
class NodeScreenClient {
 public:
  NodeScreenClient(const Json::Value& target, const std::string& runtime_id, int timeout_ms, CloudCall cloud,
                   NodePeerConnector connector);
  ~NodeScreenClient();
  NodeScreenClient(const NodeScreenClient&) = delete;
  NodeScreenClient& operator=(const NodeScreenClient&) = delete;

  NodeScreenResult next(const std::string& request_id, int timeout_ms);
  // The digest of the picture the viewer shows: a picture of that digest
  // is checked but not decoded again (its result carries no pixels). Set
  // between reads.
  void shown_picture(const std::string& sha256);
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The screen of a machine on another node through the signed-in account's
// gateway: its description, or with `capture` a screenshot written on this
// computer (`output`, else a new "screen-<uuid>.png" in `screenshots` beside
// the default data root, owner-only) whose answer carries `path` and
// `output_location` "client". An existing output fails ALREADY_EXISTS
// before the node is asked.
Json::Value node_cloud_vm_screen(const Json::Value& binding, const std::string& request_id, bool capture,
                                 int timeout_ms, const std::optional<std::filesystem::path>& output);
// A viewer's screen client of the machine's runtime through the account's gateway.
std::unique_ptr<NodeScreenClient> node_cloud_screen_client(const Json::Value& binding, const std::string& runtime_id,
                                                           int timeout_ms);

}  // namespace orvik
