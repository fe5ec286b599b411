// PNG images of display frames: one fixed form (8-bit RGB, sRGB, no
// interlacing, no row filters, deflated for speed by our own encoder) for
// every picture of a screen.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvik {

// The PNG of the region (left, top, region_width x region_height) of a frame
// whose pixels are blue, green, red and an ignored byte, rows packed. Throws
// std::invalid_argument "Invalid display PNG region" for a frame outside
// 1..8192 x 1..8192 or above 16,777,216 pixels, a span of another size or a
// region outside the frame; std::runtime_error for an encoder failure.
// Large regions are deflated in strips on several threads, into one zlib
// stream.
std::string encode_display_png(std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                               std::uint32_t frame_height, std::uint32_t left, std::uint32_t top,
                               std::uint32_t region_width, std::uint32_t region_height);

namespace display_png_detail {
// The same picture with its rows cut into `strips` strips (1 to the region's
// height; other counts are brought into that range), deflated in parallel.
// encode_display_png picks the count from the region's size and the cores.
std::string encode_strips(std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                          std::uint32_t frame_height, std::uint32_t left, std::uint32_t top,
                          std::uint32_t region_width, std::uint32_t region_height, unsigned strips);
// encode_display_png and encode_strips appending the picture to `out` (the
// stream puts its message header in front): what `out` held stays as it was.
void append_display_png(std::string& out, std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                        std::uint32_t frame_height, std::uint32_t left, std::uint32_t top, std::uint32_t region_width,
                        std::uint32_t region_height);
void append_strips(std::string& out, std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                   std::uint32_t frame_height, std::uint32_t left, std::uint32_t top, std::uint32_t region_width,
                   std::uint32_t region_height, unsigned strips);
// The adler32 of `size` bytes continuing `adler` (1 to begin), as zlib
// computes it.
std::uint32_t rows_adler32(std::uint32_t adler, const std::uint8_t* p, std::size_t size);
}  // namespace display_png_detail

}  // namespace orvik
