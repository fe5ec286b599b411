#include "frontend/platform/display_png.h"

#include "frontend/platform/display_deflate.h"

#include <tmmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik {
namespace display_png_detail {

// Regions up to this many pixels are encoded on the calling thread; larger
// ones are cut into strips of whole rows deflated side by side.
constexpr std::uint64_t kParallelPixels = 256 * 1024;
// A strip holds at least this many pixels, so a thread always has real work.
constexpr std::uint64_t kStripPixels = 128 * 1024;
constexpr unsigned kMaxStrips = 8;

// What a strip's encoding keeps between pictures: its rows as the PNG holds
// them, its deflate bytes and the encoder's tables. Kept in a pool so that a
// stream of pictures allocates (and faults in) nothing once it runs.
struct Workspace {
  std::vector<std::uint8_t> rows;
  std::vector<std::uint8_t> deflated;
  DeflateStatePtr state = make_deflate_state();
};

class WorkspacePool {
 public:
  std::unique_ptr<Workspace> take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!free_.empty()) {
        std::unique_ptr<Workspace> w = std::move(free_.back());
        free_.pop_back();
        return w;
      }
    }
    return std::make_unique<Workspace>();
  }
  void give(std::unique_ptr<Workspace> w) {
    if (!w) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.size() < kMaxStrips) free_.push_back(std::move(w));
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Workspace>> free_;
};

WorkspacePool& workspaces() {
  static WorkspacePool pool;
  return pool;
}

struct Strip {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  bool last = false;
  std::unique_ptr<Workspace> work;
  std::size_t size = 0;  // deflate bytes in work->deflated
  uLong adler = 1;
  uLong raw_length = 0;
  bool failed = false;
};

void put32(std::string& out, std::uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

// One chunk: length, type, data, and the crc32 of type and data. The data
// is `lead` (the zlib stream header of the first image chunk), then `data`,
// then `tail` (the stream trailer of the last one).
void put_chunk(std::string& out, const char* type, const void* data, std::size_t length,
               std::string_view lead = {}, std::string_view tail = {}) {
  put32(out, static_cast<std::uint32_t>(lead.size() + length + tail.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(lead);
  if (length) out.append(static_cast<const char*>(data), length);
  out.append(tail);
  const uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + start), out.size() - start);
  put32(out, static_cast<std::uint32_t>(crc));
}

void convert_row_plain(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
}

// Four pixels at a time by one byte shuffle. Each store writes 16 bytes of
// which 12 are pixels: it runs only while at least two more pixels of the
// row follow, so the 4 extra bytes land where those pixels go next.
__attribute__((target("ssse3"))) void convert_row_ssse3(const std::uint8_t* in, std::uint8_t* out,
                                                         std::uint32_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::uint32_t x = 0;
  for (; x + 6 <= width; x += 4, in += 16, out += 12) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), order));
  }
  convert_row_plain(in, out, width - x);
}

// One row of blue, green, red, ignored bytes into red, green, blue.
void convert_row(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
  static const bool shuffle = __builtin_cpu_supports("ssse3");
  if (shuffle) {
    convert_row_ssse3(in, out, width);
  } else {
    convert_row_plain(in, out, width);
  }
}

std::uint32_t rows_adler32_plain(std::uint32_t adler, const std::uint8_t* p, std::size_t size) {
  return static_cast<std::uint32_t>(adler32_z(adler, p, size));
}

// Sixteen bytes at a time: the sum of the bytes by a sum of absolute
// differences, their weighted sum (16 for the first byte down to 1 for the
// last: how often each is added to the second sum) by multiply-adds.
__attribute__((target("ssse3"))) std::uint32_t rows_adler32_ssse3(std::uint32_t adler, const std::uint8_t* p,
                                                                   std::size_t size) {
  constexpr std::uint32_t kModulus = 65521;
  constexpr std::size_t kGroups = 5552 / 16;
  std::uint64_t s1 = adler & 0xffff, s2 = adler >> 16;
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1), zero = _mm_setzero_si128();
  const auto total = [](__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)));
  };
  while (size >= 16) {
    const std::size_t groups = std::min(size / 16, kGroups);
    size -= groups * 16;
    __m128i sum = zero, before = zero, weighted = zero;
    for (std::size_t g = 0; g < groups; ++g, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      before = _mm_add_epi32(before, sum);
      sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones));
    }
    s2 = (s2 + s1 * 16 * groups + total(before) * 16 + total(weighted)) % kModulus;
    s1 = (s1 + total(sum)) % kModulus;
  }
  for (; size > 0; --size, ++p) {
    s1 += *p;
    s2 += s1;
  }
  return static_cast<std::uint32_t>((s2 % kModulus) << 16 | (s1 % kModulus));
}

std::uint32_t rows_adler32(std::uint32_t adler, const std::uint8_t* p, std::size_t size) {
  static const bool vector = __builtin_cpu_supports("ssse3");
  return vector ? rows_adler32_ssse3(adler, p, size) : rows_adler32_plain(adler, p, size);
}

// Deflates the strip's rows (filter byte 0, then red, green, blue of each
// pixel) as raw deflate data. A strip that is not the last ends on a byte
// boundary, so its bytes continue straight into the next strip's.
void deflate_strip(Strip& strip, const std::uint8_t* pixels, std::uint32_t frame_width, std::uint32_t left,
                   std::uint32_t top, std::uint32_t width) {
  try {
    strip.work = workspaces().take();
    Workspace& work = *strip.work;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3 + 1;
    const std::size_t raw = row_bytes * strip.rows;
    // Grown only: what a larger picture made room for stays.
    if (work.rows.size() < raw) work.rows.resize(raw);
    const std::size_t room = deflate_bound(raw);
    if (work.deflated.size() < room) work.deflated.resize(room);
    std::uint8_t* out = work.rows.data();
    for (std::uint32_t r = 0; r < strip.rows; ++r) {
      const std::uint8_t* in = pixels + (static_cast<std::size_t>(top + strip.first_row + r) * frame_width + left) * 4;
      *out++ = 0;
      convert_row(in, out, width);
      out += static_cast<std::size_t>(width) * 3;
    }
    strip.raw_length = static_cast<uLong>(raw);
    strip.adler = rows_adler32(1, work.rows.data(), raw);
    strip.size = deflate_rows(*work.state, work.rows.data(), raw, strip.last, work.deflated.data());
  } catch (...) {
    strip.failed = true;
  }
}

}  // namespace display_png_detail

std::string encode_display_png(std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                               std::uint32_t frame_height, std::uint32_t left, std::uint32_t top,
                               std::uint32_t region_width, std::uint32_t region_height) {
  std::string out;
  display_png_detail::append_display_png(out, pixels, frame_width, frame_height, left, top, region_width,
                                         region_height);
  return out;
}

namespace display_png_detail {

void append_display_png(std::string& out, std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                        std::uint32_t frame_height, std::uint32_t left, std::uint32_t top, std::uint32_t region_width,
                        std::uint32_t region_height) {
  const std::uint64_t area = static_cast<std::uint64_t>(region_width) * region_height;
  unsigned count = 1;
  if (area > kParallelPixels) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    count = static_cast<unsigned>(
        std::min<std::uint64_t>(std::min(cores, kMaxStrips), std::max<std::uint64_t>(1, area / kStripPixels)));
  }
  append_strips(out, pixels, frame_width, frame_height, left, top, region_width, region_height, count);
}

std::string encode_strips(std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                          std::uint32_t frame_height, std::uint32_t left, std::uint32_t top,
                          std::uint32_t region_width, std::uint32_t region_height, unsigned strip_count) {
  std::string out;
  append_strips(out, pixels, frame_width, frame_height, left, top, region_width, region_height, strip_count);
  return out;
}

void append_strips(std::string& out, std::span<const std::uint8_t> pixels, std::uint32_t frame_width,
                   std::uint32_t frame_height, std::uint32_t left, std::uint32_t top, std::uint32_t region_width,
                   std::uint32_t region_height, unsigned strip_count) {
  if (frame_height - 1u > 8191u || frame_width - 1u > 8191u ||
      static_cast<std::uint64_t>(frame_width) * frame_height > 0x1000000u ||
      pixels.size() != static_cast<std::uint64_t>(frame_width) * frame_height * 4 || region_width == 0 ||
      region_height == 0 || left >= frame_width || top >= frame_height || frame_width - left < region_width ||
      frame_height - top < region_height) {
    throw std::invalid_argument("Invalid display PNG region");
  }
  const unsigned count = std::clamp(strip_count, 1u, region_height);
  std::vector<Strip> strips(count);
  for (unsigned i = 0; i < count; ++i) {
    strips[i].first_row = static_cast<std::uint32_t>(static_cast<std::uint64_t>(region_height) * i / count);
    const std::uint32_t end = static_cast<std::uint32_t>(static_cast<std::uint64_t>(region_height) * (i + 1) / count);
    strips[i].rows = end - strips[i].first_row;
    strips[i].last = i + 1 == count;
  }
  std::vector<std::thread> workers;
  try {
    workers.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i) {
      workers.emplace_back(deflate_strip, std::ref(strips[i]), pixels.data(), frame_width, left, top, region_width);
    }
  } catch (...) {
    // No thread to spare: the strips left over are deflated here.
  }
  for (unsigned i = static_cast<unsigned>(workers.size()) + 1; i < count; ++i) {
    deflate_strip(strips[i], pixels.data(), frame_width, left, top, region_width);
  }
  deflate_strip(strips[0], pixels.data(), frame_width, left, top, region_width);
  for (auto& worker : workers) worker.join();

  uLong adler = strips[0].adler;
  std::size_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (strips[i].failed) throw std::runtime_error("Cannot encode display PNG");
    if (i) adler = adler32_combine(adler, strips[i].adler, static_cast<z_off_t>(strips[i].raw_length));
    total += strips[i].size + 12;
  }

  // The caller's bytes stay in front: the picture is appended after them,
  // or not at all.
  const std::size_t before = out.size();
  try {
    out.reserve(before + total + 64);
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    out.append(reinterpret_cast<const char*>(signature), sizeof signature);
    unsigned char header[13] = {};
    for (int b = 0; b < 4; ++b) {
      header[b] = static_cast<unsigned char>(region_width >> (24 - 8 * b));
      header[4 + b] = static_cast<unsigned char>(region_height >> (24 - 8 * b));
    }
    header[8] = 8;  // bit depth
    header[9] = 2;  // truecolour; compression, filter method and interlacing stay 0
    put_chunk(out, "IHDR", header, sizeof header);
    const unsigned char intent = 0;  // perceptual
    put_chunk(out, "sRGB", &intent, 1);
    // The zlib stream: its header (deflate, 32 KiB window, fastest), the
    // strips' deflate data one after another, the adler32 of all the rows.
    const char trailer[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                             static_cast<char>(adler >> 8), static_cast<char>(adler)};
    const std::string_view stream_header("\x78\x01", 2);
    for (unsigned i = 0; i < count; ++i) {
      put_chunk(out, "IDAT", strips[i].work->deflated.data(), strips[i].size, i == 0 ? stream_header : "",
                strips[i].last ? std::string_view(trailer, 4) : "");
      workspaces().give(std::move(strips[i].work));
    }
    put_chunk(out, "IEND", nullptr, 0);
  } catch (...) {
    out.resize(before);
    throw;
  }
}

}  // namespace display_png_detail
}  // namespace orvik
