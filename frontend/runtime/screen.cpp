// Screen information and PNG capture from the engine's frame channel.
#include <png.h>

#include <cstring>
#include <mutex>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/runtime/runtime.h"

namespace orvik {

// Reads one frame from the channel named in the record and converts it to packed RGB. Without
// with_pixels, rgb stays empty: enough for the metadata screen() reports, but png_write would
// refuse such a frame.
Frame Runtime::capture(bool with_pixels) {
  const Json::Value& rec = record;
  const std::string channel = text_of(member(rec, "frame_channel"));
  const DisplayFrame source = read_frame(channel, 0, with_pixels);
  Frame frame;
  frame.cursor_composited = source.cursor_composited;
  frame.width = source.width;
  frame.height = source.height;
  frame.frame_id = source.frame_counter;
  if (with_pixels) {
    // Widening the first factor makes the product a size_t. A 640x480 frame has 307200 pixels, so
    // it needs 1228800 source bytes and yields 921600 RGB bytes.
    const size_t count = size_t(source.width) * source.height;
    if (source.pixels.size() < count * 4) throw Error("FRAME_UNAVAILABLE", "No complete display frame is available yet");
    frame.rgb.resize(count * 3);
    const uint8_t* in = source.pixels.data();
    uint8_t* out = frame.rgb.data();
    for (size_t p = 0; p < count; ++p, in += 4, out += 3) {
      // The source order is blue, green, red, unused: bytes 40 0a 2c 00 become 2c 0a 40.
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  return frame;
}

// Encodes wholly in memory first, so a failed encoding never reaches the target path.
void png_write(const std::filesystem::path& path, const Frame& frame, bool explicit_output) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = frame.width;
  image.height = frame.height;
  image.format = PNG_FORMAT_RGB;
  image.flags = PNG_IMAGE_FLAG_FAST;
  // An upper bound for the buffer. The encoder takes size as the capacity and sets it to the real
  // length, to which bytes is cut below.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string bytes(size, '\0');
  // The length test must come first, because libpng gets a bare pointer and reads width * height *
  // 3 bytes from it. When this test fails, the zeroed message is empty and the fallback text is
  // used.
  if (frame.rgb.size() < size_t(frame.width) * frame.height * 3 ||
      !png_image_write_to_memory(&image, bytes.data(), &size, 0, frame.rgb.data(), 0, nullptr)) {
    const std::string message = image.message[0] ? image.message : "PNG encoding failed";
    png_image_free(&image);
    throw Error("IO_ERROR", message);
  }
  bytes.resize(size);
  atomic_write(path, bytes, false, true, explicit_output);
}

Json::Value Runtime::screen(const Json::Value& request, bool capture_pixels) {
  const Frame frame = capture(capture_pixels);
  Json::Value snapshot;
  {
    // publish() replaces the status under this mutex, so it is held just long enough to copy.
    std::lock_guard<std::mutex> guard(status_mutex);
    snapshot = published_status;
  }
  const Json::Value& status = snapshot;
  Json::Value data(Json::objectValue);
  data["width"] = Json::UInt(frame.width);
  data["height"] = Json::UInt(frame.height);
  data["frame_id"] = Json::UInt64(frame.frame_id);
  data["runtime_id"] = runtime_id;
  data["cursor_composited"] = frame.cursor_composited;
  data["cursor_layer_supported"] = true;
  data["absolute_input"] = status.isObject() ? status["absolute_input"] : Json::Value(false);
  data["relative_input"] = status.isObject() ? status["relative_input"] : Json::Value(false);
  if (!capture_pixels) return data;

  const bool explicit_output = request.isMember("output");
  std::filesystem::path target;
  if (explicit_output) {
    const Json::Value& output = request["output"];
    // An embedded NUL would end the path early once it reaches the system as a C string.
    if (!output.isString() || output.asString().empty() || output.asString().find('\0') != std::string::npos ||
        !valid_utf8(output.asString()))
      throw Error("INVALID_ARGUMENT", "Screenshot output must be a file path");
    target = std::filesystem::path(output.asString());
  } else {
    target = vm_dir / "screenshots" / (uuid() + ".png");
  }
  std::error_code error;
  target = std::filesystem::absolute(target, error);
  if (error) throw Error("IO_ERROR", error.message());
  // Does not follow links, so a dangling link at the target also counts as existing.
  const auto existing = std::filesystem::symlink_status(target, error);
  // The type is tested before the error, since a missing file, the one case that may go on, can
  // set the error too.
  if (existing.type() != std::filesystem::file_type::not_found) {
    if (error) throw Error("IO_ERROR", error.message());
    throw Error("ALREADY_EXISTS", "Screenshot output already exists");
  }
  png_write(target, frame, explicit_output);
  data["path"] = utf8(target);
  return data;
}

}  // namespace orvik
