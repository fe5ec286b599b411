#include "frontend/web/display_png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace orvik {
namespace display_png_detail {

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string output;
  char message[256];

  Writer() {
    std::snprintf(message, sizeof message, "%s", "Cannot encode display PNG");
    message[sizeof message - 1] = '\0';
  }
  ~Writer() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }

  static void write(png_structp png, png_bytep data, png_size_t length) {
    auto* self = static_cast<Writer*>(png_get_io_ptr(png));
    try {
      self->output.append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
      png_error(png, "Cannot allocate display PNG output");
    }
  }
  [[noreturn]] static void failed(png_structp png, png_const_charp text) {
    auto* self = static_cast<Writer*>(png_get_error_ptr(png));
    if (text) {
      std::strncpy(self->message, text, sizeof self->message - 1);
      self->message[sizeof self->message - 1] = '\0';
    }
    png_longjmp(png, 1);
  }
  static void warning(png_structp, png_const_charp) {}
};

}  // namespace display_png_detail

std::string encode_display_png(std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                               std::uint32_t frame_height, std::uint32_t left, std::uint32_t top,
                               std::uint32_t region_width, std::uint32_t region_height) {
  using display_png_detail::Writer;
  if (frame_height - 1u > 8191u || frame_width - 1u > 8191u ||
      static_cast<std::uint64_t>(frame_width) * frame_height > 0x1000000u ||
      pixels.size() != static_cast<std::uint64_t>(frame_width) * frame_height * 4 || region_width == 0 ||
      region_height == 0 || left >= frame_width || top >= frame_height || frame_width - left < region_width ||
      frame_height - top < region_height) {
    throw std::invalid_argument("Invalid display PNG region");
  }
  auto writer = std::make_unique<Writer>();
  writer->output.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(region_width) * region_height / 2 + 1024, 262144)));
  writer->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, writer.get(), &Writer::failed, &Writer::warning);
  if (!writer->png) throw std::runtime_error("Cannot allocate display PNG writer");
  writer->info = png_create_info_struct(writer->png);
  if (!writer->info) throw std::runtime_error("Cannot allocate display PNG metadata");
  // Everything libpng touches after this point is plain data: a failure
  // jumps back here and the writer's destructor releases it.
  Writer* raw = writer.get();
  if (setjmp(*png_set_longjmp_fn(raw->png, std::longjmp, sizeof(std::jmp_buf)))) {
    throw std::runtime_error(raw->message);
  }
  png_set_write_fn(raw->png, raw, &Writer::write, nullptr);
  png_set_IHDR(raw->png, raw->info, region_width, region_height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(raw->png, raw->info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_set_compression_level(raw->png, 1);
  png_set_filter(raw->png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(raw->png, raw->info);
  png_set_bgr(raw->png);
  png_set_filler(raw->png, 0, PNG_FILLER_AFTER);
  const std::uint8_t* row = pixels.data() + (static_cast<std::size_t>(top) * frame_width + left) * 4;
  for (std::uint32_t y = 0; y < region_height; ++y) {
    png_write_row(raw->png, const_cast<png_bytep>(row));
    row += static_cast<std::size_t>(frame_width) * 4;
  }
  png_write_end(raw->png, raw->info);
  return std::move(raw->output);
}

}  // namespace orvik
