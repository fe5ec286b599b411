// The documents of the screen protocol and the checks both ends apply to
// them: bounds before anything is reserved, each chunk checked on its own,
// the assembled picture decoded only after its length and digest matched.
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "frontend/node/control_files.h"
#include "frontend/node/screen.h"
#include "frontend/node/screen_parts.h"
#include "frontend/platform/base64.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

constexpr std::uint64_t kChunk = 262144;
constexpr std::uint64_t kPngBound = 67108864;
constexpr const char* kId = "[A-Za-z0-9_-]{1,100}";
constexpr const char* kDigest = "[0-9a-f]{64}";

bool text(const Json::Value& value, const char* pattern) { return node_text_matches(value, pattern); }

bool unsigned64(const Json::Value& value) {
  return value.isIntegral() && value.isUInt64() && (value.type() != Json::intValue || value.asInt64() >= 0);
}

bool positive64(const Json::Value& value) { return unsigned64(value) && value.asUInt64() > 0; }

void require(bool holds) {
  if (!holds) node_screen_protocol_error();
}

}  // namespace

void node_screen_protocol_error() {
  throw Error("NODE_PROTOCOL_ERROR", "Remote frame does not match its exact target or frozen image");
}

void node_screen_frame_shape(std::uint32_t width, std::uint32_t height) {
  if (width < 1 || width > 8192 || height < 1 || height > 8192 ||
      static_cast<std::uint64_t>(width) * height > 16777216) {
    throw Error("NODE_SCREEN_CAPACITY", "Frame exceeds the bounded display dimensions");
  }
}

std::string node_screen_base64(std::string_view bytes) {
  require(!bytes.empty() && bytes.size() <= kChunk);
  return base64_encode(bytes);
}

void validate_node_screen_description(const Json::Value& d, const Json::Value& target, const std::string& request_id,
                                      bool with_transfer) {
  require(node_exact_members(d, {"schema", "request_id", "target", "node_revision", "config_revision", "observed_at",
                                 "runtime_id", "frame_id", "width", "height", "cursor_composited", "absolute_input",
                                 "relative_input", "transfer"}));
  validate_vm_target_binding(target);
  require(d["schema"] == "orvik-node-screen/1" && text(d["request_id"], kId) &&
          d["request_id"].asString() == request_id && d["target"] == target);
  require(positive64(d["node_revision"]) && positive64(d["config_revision"]) && text(d["runtime_id"], kId) &&
          unsigned64(d["frame_id"]));
  const auto side = [](const Json::Value& v) { return unsigned64(v) && v.asUInt64() >= 1 && v.asUInt64() <= 8192; };
  require(side(d["width"]) && side(d["height"]) && d["width"].asUInt64() * d["height"].asUInt64() <= 16777216);
  require(d["cursor_composited"].isBool() && d["absolute_input"].isBool() && d["relative_input"].isBool());
  node_protocol_time_ms(d["observed_at"]);
  const Json::Value& t = d["transfer"];
  if (!with_transfer) {
    require(t.isNull());
    return;
  }
  require(node_exact_members(t, {"id", "format", "bytes", "sha256", "chunk_bytes"}));
  require(text(t["id"], "screen-[0-9a-f]{32}") && t["format"] == "png" && unsigned64(t["bytes"]) &&
          t["bytes"].asUInt64() > 32 && t["bytes"].asUInt64() <= kPngBound && text(t["sha256"], kDigest) &&
          unsigned64(t["chunk_bytes"]) && t["chunk_bytes"].asUInt64() == kChunk);
}

namespace {

// A string member's text where it is held (asString copies it).
std::string_view held_text(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  return value.getString(&begin, &end) ? std::string_view(begin, static_cast<std::size_t>(end - begin))
                                       : std::string_view();
}

// The chunk message's members checked against the description and
// `offset`, and its text's length against the chunk's: the chunk's length.
// An error envelope in its place raises the node's code.
std::uint64_t chunk_length(const Json::Value& m, const Json::Value& description, std::uint64_t offset) {
  if (m.isObject() && m.isMember("schema_version") && m["schema_version"] == 1) {
    require(node_exact_members(m, {"schema_version", "request_id", "ok", "data", "error"}));
    require(node_exact_members(m["error"], {"code", "message"}));
    require(m["request_id"] == description["request_id"] && m["ok"] == false && m["data"].isNull() &&
            text(m["error"]["code"], "[A-Z][A-Z0-9_]{0,63}"));
    throw Error(m["error"]["code"].asString(), "The authorized remote frame is unavailable");
  }
  require(node_exact_members(m, {"schema", "request_id", "target", "transfer_id", "offset", "final", "chunk_sha256",
                                 "data"}));
  const Json::Value& transfer = description["transfer"];
  const std::uint64_t bytes = transfer["bytes"].asUInt64();
  require(m["schema"] == "orvik-node-screen-chunk/1" && m["request_id"] == description["request_id"] &&
          m["target"] == description["target"] && m["transfer_id"] == transfer["id"] && unsigned64(m["offset"]) &&
          m["offset"].asUInt64() == offset && offset < bytes && m["final"].isBool() &&
          text(m["chunk_sha256"], kDigest) && m["data"].isString());
  const std::uint64_t length = std::min(bytes - offset, kChunk);
  require(held_text(m["data"]).size() == 4 * ((length + 2) / 3));
  require(m["final"].asBool() == (offset + length == bytes));
  return length;
}

// A slice of a chunk's bytes decoded at once (whole base64 groups).
constexpr std::uint64_t kSlice = 49152;

}  // namespace

std::string node_screen_chunk_data(const Json::Value& m, const Json::Value& description, std::uint64_t offset) {
  const std::uint64_t length = chunk_length(m, description, offset);
  // The exact decoding refuses every character outside the alphabet and
  // padding anywhere but where the length puts it.
  std::optional<std::string> decoded = base64_decode_exact(m["data"].asString(), length);
  require(decoded.has_value());
  require(m["chunk_sha256"].asString() == digest(*decoded));
  return std::move(*decoded);
}

void node_screen_chunk_slices(const Json::Value& m, const Json::Value& description, std::uint64_t offset,
                              const std::function<void(std::string_view)>& take) {
  const std::uint64_t length = chunk_length(m, description, offset);
  const std::string_view data = held_text(m["data"]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  require(hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1);
  // Every slice but the last holds whole groups without padding, so the
  // slices' exact decodings together are the whole text's.
  for (std::uint64_t at = 0; at < length; at += kSlice) {
    const std::uint64_t n = std::min(kSlice, length - at);
    const std::optional<std::string> decoded =
        base64_decode_exact(data.substr(at / 3 * 4, 4 * ((n + 2) / 3)), n);
    require(decoded.has_value() && EVP_DigestUpdate(hash.get(), decoded->data(), decoded->size()) == 1);
    take(*decoded);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  require(EVP_DigestFinal_ex(hash.get(), sum, &n) == 1 && m["chunk_sha256"].asString() == hex(sum, n));
}

void validate_node_screen_png(const NodeScreenResult& result, std::vector<std::uint8_t>* bgra) {
  if (bgra) bgra->clear();
  const Json::Value& d = result.description;
  require(d.isObject() && d["request_id"].isString());
  validate_node_screen_description(d, d["target"], d["request_id"].asString(), true);
  const Json::Value& transfer = d["transfer"];
  require(result.png.size() <= kPngBound && result.png.size() == transfer["bytes"].asUInt64() &&
          digest(result.png) == transfer["sha256"].asString());
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, result.png.data(), result.png.size())) {
    png_image_free(&image);
    node_screen_protocol_error();
  }
  if (image.width != d["width"].asUInt64() || image.height != d["height"].asUInt64() ||
      static_cast<std::uint64_t>(image.width) * image.height > 16777216) {
    png_image_free(&image);
    node_screen_protocol_error();
  }
  // Kept pixels are decoded once, in the form the viewer shows; whether the
  // data decodes does not depend on the form asked for.
  image.format = bgra ? PNG_FORMAT_BGRA : PNG_FORMAT_RGB;
  std::vector<std::uint8_t> discarded;
  std::vector<std::uint8_t>& pixels = bgra ? *bgra : discarded;
  pixels.assign(PNG_IMAGE_SIZE(image), 0);
  const bool decoded = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!decoded) {
    pixels.clear();
    node_screen_protocol_error();
  }
}

struct NodeScreenPicture::Impl {
  NodeScreenResult result;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EVP_MD_CTX* hash = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // The rows are read on a thread of their own, so that the chunks are
  // taken from the channel as fast as they come. `filled` bytes of the
  // picture are in place; the reader has taken `fed` of them.
  char* data = nullptr;
  std::mutex mutex;
  std::condition_variable more;
  std::uint64_t filled = 0;
  bool done = false;
  std::thread reader;
  // The rows are read along while this holds; once it fails the whole is
  // decoded at the end instead.
  bool reading = true;
  bool ended = false;
  // Whether the picture is decoded at all.
  bool decode = true;
  // Each appended piece is handed to the readers before the whole
  // picture's digest takes it in (ORVIK_SCREEN_BYTES_FIRST=0: after, as
  // before; read for each picture).
  bool bytes_first = true;
  std::uint32_t rows = 0;
  // In place of the row reader: the picture read in parts side by side.
  std::unique_ptr<NodeScreenParts> parts;
  bool parts_taken = false;

  ~Impl() {
    stop();
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (hash) EVP_MD_CTX_free(hash);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
    }
    more.notify_all();
    if (reader.joinable()) reader.join();
    if (parts) {
      parts_taken = parts->finish();
      parts.reset();
    }
  }

  static Impl& of(png_structp p) { return *static_cast<Impl*>(png_get_progressive_ptr(p)); }

  static void on_info(png_structp p, png_infop info) {
    Impl& m = of(p);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(p, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    // What the whole decode would change (a colour space other than the
    // sRGB it reads into, a transparent colour, other layouts) is left to it.
    // An sRGB chunk brings its own gamma and chromaticities.
    const png_uint_32 space = png_get_valid(p, info, PNG_INFO_sRGB) ? 0 : PNG_INFO_gAMA | PNG_INFO_cHRM;
    if (w != m.width || h != m.height || depth != 8 || colour != PNG_COLOR_TYPE_RGB ||
        interlace != PNG_INTERLACE_NONE || png_get_valid(p, info, space | PNG_INFO_iCCP | PNG_INFO_tRNS)) {
      m.reading = false;
      png_longjmp(p, 1);
    }
    png_set_bgr(p);
    png_set_filler(p, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(p, info);
    if (png_get_rowbytes(p, info) != std::size_t(m.width) * 4) {
      m.reading = false;
      png_longjmp(p, 1);
    }
    m.result.bgra.resize(std::size_t(m.width) * m.height * 4);
  }

  static void on_row(png_structp p, png_bytep row, png_uint_32 number, int) {
    Impl& m = of(p);
    if (!row || number >= m.height) return;
    std::memcpy(m.result.bgra.data() + std::size_t(number) * m.width * 4, row, std::size_t(m.width) * 4);
    m.rows = std::max<std::uint32_t>(m.rows, number + 1);
  }

  static void on_end(png_structp p, png_infop) { of(p).ended = true; }

  static void on_error(png_structp p, png_const_charp) { png_longjmp(p, 1); }
  static void on_warning(png_structp, png_const_charp) {}

  void feed(const char* from, std::size_t count) {
    // Bytes after the end of the picture: the whole decode judges them.
    if (!reading || ended) {
      reading = false;
      return;
    }
    if (setjmp(png_jmpbuf(png))) {
      reading = false;
      return;
    }
    png_process_data(png, info, reinterpret_cast<png_bytep>(const_cast<char*>(from)), count);
  }

  void read_rows() {
    std::uint64_t fed = 0;
    for (;;) {
      std::uint64_t now = 0;
      {
        std::unique_lock<std::mutex> hold(mutex);
        more.wait(hold, [&] { return done || filled > fed; });
        if (filled == fed) return;
        now = filled;
      }
      if (reading) feed(data + fed, static_cast<std::size_t>(now - fed));
      fed = now;
    }
  }
};

NodeScreenPicture::NodeScreenPicture(const Json::Value& description, bool decode) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.result.description = description;
  m.bytes = description["transfer"]["bytes"].asUInt64();
  m.width = description["width"].asUInt();
  m.height = description["height"].asUInt();
  m.result.png.resize(m.bytes);
  m.data = m.result.png.data();
  m.hash = EVP_MD_CTX_new();
  if (!m.hash || EVP_DigestInit_ex(m.hash, EVP_sha256(), nullptr) != 1) {
    throw Error("NODE_SCREEN_UNAVAILABLE", "The picture digest could not start");
  }
  m.decode = decode;
  const char* first = std::getenv("ORVIK_SCREEN_BYTES_FIRST");
  m.bytes_first = !first || std::strcmp(first, "0") != 0;
  if (!decode) return;
  if (NodeScreenParts::enabled()) {
    m.reading = false;
    m.parts = std::make_unique<NodeScreenParts>(m.data, m.bytes, m.width, m.height, m.mutex, m.more, m.filled,
                                                m.done, m.result.bgra);
    return;
  }
  m.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m, Impl::on_error, Impl::on_warning);
  if (m.png) m.info = png_create_info_struct(m.png);
  if (!m.png || !m.info) {
    m.reading = false;
    return;
  }
  png_set_progressive_read_fn(m.png, &m, Impl::on_info, Impl::on_row, Impl::on_end);
  m.reader = std::thread([&m] { m.read_rows(); });
}

NodeScreenPicture::~NodeScreenPicture() = default;

bool NodeScreenPicture::decoded_along() const {
  return impl_->parts_taken || (impl_->reading && impl_->ended && impl_->rows == impl_->height);
}

std::uint64_t NodeScreenPicture::size() const { return impl_->filled; }

void NodeScreenPicture::append(std::string_view bytes) {
  Impl& m = *impl_;
  require(!m.done && m.filled + bytes.size() <= m.bytes);
  std::memcpy(m.data + m.filled, bytes.data(), bytes.size());
  // The readers take the bytes while the whole picture's digest runs on
  // them here (both only read them; `finish` waits for this).
  if (!m.bytes_first && EVP_DigestUpdate(m.hash, bytes.data(), bytes.size()) != 1) node_screen_protocol_error();
  {
    std::lock_guard<std::mutex> hold(m.mutex);
    m.filled += bytes.size();
  }
  m.more.notify_all();
  if (m.bytes_first && EVP_DigestUpdate(m.hash, bytes.data(), bytes.size()) != 1) node_screen_protocol_error();
}

NodeScreenResult NodeScreenPicture::finish() {
  Impl& m = *impl_;
  m.stop();
  NodeScreenResult& r = m.result;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(m.hash, sum, &n) != 1) node_screen_protocol_error();
  const std::string whole = hex(sum, n);
  const Json::Value& d = r.description;
  require(d.isObject() && d["request_id"].isString());
  validate_node_screen_description(d, d["target"], d["request_id"].asString(), true);
  require(m.filled == m.bytes && whole == d["transfer"]["sha256"].asString());
  if (m.decode && !decoded_along()) validate_node_screen_png(r, &r.bgra);
  return std::move(r);
}

}  // namespace orvik
