// The picture read in parts. Why a part inflated alone gives what the
// decode of the whole gives: the first part starts where the stream's data
// starts; a part that ends exactly at its chunk's end, on a byte boundary,
// between two blocks and not after the final one, leaves the next part's
// first byte as the start of a block; and a part inflated from an empty
// window fails at once if it refers back beyond its own start. So every
// part is the stream's own decoding of those bytes, and the adler32 of all
// of them and the rows' count and filters are checked as the whole would.
#include "frontend/node/screen_parts.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "frontend/platform/switches.h"

namespace orvik {
namespace {

// The most image chunks read side by side; a picture of more is decoded whole.
constexpr std::size_t kMostParts = 16;
constexpr std::size_t kGrow = 262144;

// ORVIK_SCREEN_PARTS_CONVERT=0: each part's rows converted only once the
// parts before it are converted, byte by byte, as before (read for each
// picture).
bool convert_side_by_side() {
  return switch_on("ORVIK_SCREEN_PARTS_CONVERT");
}

// ORVIK_SCREEN_PIXELS_EARLY=0: the pixels' buffer is made once the
// picture's header is in, on the way to its image chunks, as before (read
// for each picture).
bool pixels_early() {
  return switch_on("ORVIK_SCREEN_PIXELS_EARLY");
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// One row's red, green and blue bytes as blue, green, red and 255, four
// pixels a shuffle; the last few pixels (a load reads 16 bytes) one by one.
__attribute__((target("ssse3"))) void rgb_to_bgra_ssse3(const std::uint8_t* from, std::uint8_t* to,
                                                         std::uint32_t width) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  std::uint32_t x = 0;
  for (; x + 6 <= width; x += 4) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * std::size_t(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * std::size_t(x)),
                     _mm_or_si128(_mm_shuffle_epi8(in, order), alpha));
  }
  for (; x < width; ++x) {
    to[4 * x] = from[3 * x + 2];
    to[4 * x + 1] = from[3 * x + 1];
    to[4 * x + 2] = from[3 * x];
    to[4 * x + 3] = 255;
  }
}

void rgb_to_bgra(const std::uint8_t* from, std::uint8_t* to, std::uint32_t width, bool fast) {
  if (fast && has_ssse3()) return rgb_to_bgra_ssse3(from, to, width);
  for (std::uint32_t x = 0; x < width; ++x, to += 4) {
    to[0] = from[3 * x + 2];
    to[1] = from[3 * x + 1];
    to[2] = from[3 * x];
    to[3] = 255;
  }
}

// ORVIK_SCREEN_ADLER_FAST=0: each part's adler32 by zlib's own loop, as
// before (read for each part).
bool adler_fast() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && switch_on("ORVIK_SCREEN_ADLER_FAST");
}

// The sum of a vector's eight 32-bit lanes.
__attribute__((target("avx2"))) std::uint64_t lanes(__m256i v) {
  alignas(32) std::uint32_t out[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), v);
  std::uint64_t sum = 0;
  for (const std::uint32_t lane : out) sum += lane;
  return sum;
}

// adler32 thirty-two bytes a step: over a step the first sum grows by the
// bytes' sum, the second by 32 times the first sum before the step plus
// the bytes weighted 32 down to 1. A run of 5536 bytes keeps every lane
// and the sums below 2^32 (as zlib's 5552), then both are reduced.
__attribute__((target("avx2"))) std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p,
                                                           std::size_t n) {
  constexpr std::uint64_t kBase = 65521;
  constexpr std::size_t kRun = 5536;
  std::uint64_t a = adler & 0xffff, b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const std::size_t run = std::min(n, kRun) & ~std::size_t(31);
    n -= run;
    b += a * run;
    __m256i first = zero, second = zero, before = zero;
    for (const std::uint8_t* end = p + run; p < end; p += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      before = _mm256_add_epi32(before, first);
      first = _mm256_add_epi32(first, _mm256_sad_epu8(bytes, zero));
      second = _mm256_add_epi32(second, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    a = (a + lanes(first)) % kBase;
    b = (b + lanes(second) + 32 * lanes(before)) % kBase;
  }
  for (; n > 0; --n) {
    a += *p++;
    b += a;
  }
  return static_cast<std::uint32_t>((b % kBase) << 16 | (a % kBase));
}

std::uint32_t be32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

std::uint32_t node_screen_adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t size) {
  if (adler_fast()) return adler32_avx2(adler, bytes, size);
  return static_cast<std::uint32_t>(adler32_z(adler, bytes, size));
}

struct NodeScreenParts::Impl {
  // One image chunk's deflate bytes [begin, end) and what inflating them gave.
  struct Part {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::vector<std::uint8_t> out;
    uLong adler = 1;
    std::uint64_t stopped = 0;  // the first byte not inflated
    bool stream_end = false;    // the stream's final block ended
    bool between_blocks = false;  // stopped on a byte boundary before a block
    bool bad = false;
    // Where its bytes start among all the rows, once every part before it
    // is inflated and placed (under `mutex`): its own rows are converted
    // then (or, the way before, once the parts before it are converted).
    Part* before = nullptr;
    std::uint64_t first = 0;
    bool placed = false;
    bool converted = false;
    std::thread worker;
  };

  const char* data;
  std::uint64_t size;
  std::uint32_t width;
  std::uint32_t height;
  std::mutex& mutex;
  std::condition_variable& more;
  const std::uint64_t& filled;
  const bool& done;
  std::vector<std::uint8_t>& bgra;
  std::uint64_t raw_size;
  std::atomic<std::uint64_t> produced{0};
  bool abandoned = false;  // under `mutex`
  std::atomic<bool> unfiltered{true};
  const bool side_by_side = convert_side_by_side();
  std::vector<std::unique_ptr<Part>> parts;
  bool taken = false;
  std::size_t count = 0;
  std::thread reader;

  Impl(const char* d, std::uint64_t s, std::uint32_t w, std::uint32_t h, std::mutex& m, std::condition_variable& c,
       const std::uint64_t& f, const bool& e, std::vector<std::uint8_t>& out)
      : data(d), size(s), width(w), height(h), mutex(m), more(c), filled(f), done(e), bgra(out),
        raw_size(std::uint64_t(h) * (std::uint64_t(w) * 3 + 1)) {}

  // The bytes in so far, once at least `n` are or no more will come.
  std::uint64_t wait_for(std::uint64_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    more.wait(hold, [&] { return filled >= n || done || abandoned; });
    return abandoned ? 0 : filled;
  }

  void abandon() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      abandoned = true;
    }
    more.notify_all();
  }

  void inflate_part(Part& p) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
      p.bad = true;
      return;
    }
    p.out.resize(std::min<std::uint64_t>(raw_size, kGrow));
    std::size_t written = 0;
    std::uint64_t at = p.begin;
    int ret = Z_OK;
    while (!p.bad && ret != Z_STREAM_END && at < p.end) {
      const std::uint64_t have = std::min(wait_for(at + 1), p.end);
      if (have <= at) break;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + at));
      z.avail_in = static_cast<uInt>(have - at);
      while (z.avail_in > 0) {
        if (written == p.out.size()) {
          if (produced.load() >= raw_size) {
            p.bad = true;
            break;
          }
          p.out.resize(p.out.size() + std::max(kGrow, p.out.size() / 2));
        }
        const std::size_t room = p.out.size() - written;
        z.next_out = p.out.data() + written;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
        const uInt before = z.avail_out;
        ret = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = before - z.avail_out;
        written += got;
        if (produced.fetch_add(got) + got > raw_size || (ret != Z_OK && ret != Z_STREAM_END)) {
          p.bad = true;
          break;
        }
        if (ret == Z_STREAM_END) break;
      }
      at = have - z.avail_in;
    }
    p.stopped = at;
    p.stream_end = ret == Z_STREAM_END;
    p.between_blocks = !p.stream_end && (z.data_type & 128) && (z.data_type & 63) == 0;
    inflateEnd(&z);
    p.out.resize(written);
    p.adler = node_screen_adler32(1, p.out.data(), written);
  }

  void start_part(std::uint64_t begin, std::uint64_t end) {
    parts.push_back(std::make_unique<Part>());
    Part& p = *parts.back();
    p.begin = begin;
    p.end = end;
    p.before = parts.size() > 1 ? parts[parts.size() - 2].get() : nullptr;
    p.worker = std::thread([this, &p] {
      inflate_part(p);
      convert_part(p);
    });
  }

  // Walks the chunks as they arrive: the signature, the header, an sRGB
  // chunk before the image data, the image chunks, the end; each chunk's
  // CRC once it is in. Any other form is left to the whole decode.
  bool walk() {
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (wait_for(8) < 8 || std::memcmp(data, signature, 8) != 0) return false;
    std::uint64_t at = 8;
    bool header = false, colour = false, image = false;
    for (;;) {
      if (wait_for(at + 8) < at + 8) return false;
      const std::uint32_t length = be32(data + at);
      const char* type = data + at + 4;
      const char* body = data + at + 8;
      const std::uint64_t end = at + 12 + std::uint64_t(length);
      if (length > 0x7fffffffu || end > size) return false;
      const bool idat = std::memcmp(type, "IDAT", 4) == 0;
      if (idat) {
        if (!header || parts.size() == kMostParts || length <= (image ? 0u : 2u)) return false;
        std::uint64_t begin = at + 8;
        if (!image) {
          // The zlib header: deflate with a 32 KiB window, no preset dictionary.
          if (wait_for(at + 10) < at + 10) return false;
          const unsigned cmf = static_cast<unsigned char>(body[0]), flg = static_cast<unsigned char>(body[1]);
          if (cmf != 0x78 || (cmf * 256 + flg) % 31 != 0 || (flg & 32)) return false;
          begin += 2;
        }
        start_part(begin, at + 8 + length);
        image = true;
      } else if (image && std::memcmp(type, "IEND", 4) != 0) {
        return false;
      }
      if (wait_for(end) < end) return false;
      if (static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(type), length + 4)) !=
          be32(body + length)) {
        return false;
      }
      const auto* b = reinterpret_cast<const unsigned char*>(body);
      if (!header) {
        if (std::memcmp(type, "IHDR", 4) != 0 || length != 13 || be32(body) != width || be32(body + 4) != height ||
            b[8] != 8 || b[9] != 2 || b[10] != 0 || b[11] != 0 || b[12] != 0) {
          return false;
        }
        header = true;
        if (bgra.size() != std::size_t(width) * height * 4) bgra.assign(std::size_t(width) * height * 4, 0);
      } else if (std::memcmp(type, "sRGB", 4) == 0) {
        if (colour || image || length != 1 || b[0] > 3) return false;
        colour = true;
      } else if (std::memcmp(type, "IEND", 4) == 0) {
        return image && length == 0 && end == size;
      } else if (!idat) {
        return false;
      }
      at = end;
    }
  }

  // Every part as the stream's own, their adler32 the trailer's, the rows
  // all there and unfiltered: the pixels into `bgra`.
  bool assemble() {
    uLong adler = 1;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Part& p = *parts[i];
      const bool last = i + 1 == parts.size();
      if (p.bad || (last ? !p.stream_end || p.stopped + 4 != p.end : !p.between_blocks || p.stopped != p.end)) {
        return false;
      }
      adler = i == 0 ? p.adler : adler32_combine(adler, p.adler, static_cast<z_off_t>(p.out.size()));
      total += p.out.size();
    }
    if (parts.empty() || total != raw_size || adler != be32(data + parts.back()->end - 4)) return false;
    return unfiltered.load();
  }

  // Once the parts before it are placed (every byte of theirs inflated,
  // so its own first byte's place is known): the rows that end among its
  // bytes, gathered from the parts before where they begin there. Each row
  // is converted by the one part it ends in, so parts convert side by side.
  void convert_part(Part& p) {
    bool ready = true;
    {
      std::unique_lock<std::mutex> hold(mutex);
      if (p.before) {
        more.wait(hold, [&] { return (side_by_side ? p.before->placed : p.before->converted) || abandoned; });
        ready = !abandoned;
        p.first = p.before->first + p.before->out.size();
      }
      p.placed = true;
    }
    more.notify_all();
    if (ready && !p.bad && bgra.size() == std::size_t(width) * height * 4) convert_rows(p);
    {
      std::lock_guard<std::mutex> hold(mutex);
      p.converted = true;
    }
    more.notify_all();
  }

  void convert_rows(const Part& p) {
    const std::uint64_t row_bytes = std::uint64_t(width) * 3 + 1;
    const std::uint64_t end = p.first + p.out.size();
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint64_t y = p.first / row_bytes; y < height && (y + 1) * row_bytes <= end; ++y) {
      if (!unfiltered.load(std::memory_order_relaxed)) return;
      const std::uint64_t at = y * row_bytes;
      const std::uint8_t* from = nullptr;
      if (at >= p.first) {
        from = p.out.data() + (at - p.first);
      } else {
        // Its beginning lies in the parts before, every one of them complete.
        std::uint64_t got = row_bytes;
        const std::uint64_t own = at + row_bytes - p.first;
        std::memcpy(row.data() + (row_bytes - own), p.out.data(), own);
        got -= own;
        for (const Part* q = p.before; got > 0 && q; q = q->before) {
          const std::uint64_t n = std::min<std::uint64_t>(got, q->out.size());
          std::memcpy(row.data() + (got - n), q->out.data() + (q->out.size() - n), n);
          got -= n;
        }
        if (got > 0) return;
        from = row.data();
      }
      if (from[0] != 0) {
        unfiltered = false;
        return;
      }
      rgb_to_bgra(from + 1, bgra.data() + y * width * 4, width, side_by_side);
    }
  }

  void run() {
    // The buffer (8 MB for a full HD picture, each page touched) is made
    // while the first bytes are on their way, so that it does not hold up
    // the walk that starts the parts.
    if (pixels_early() && std::uint64_t(width) * height <= 16777216) {
      bgra.assign(std::size_t(width) * height * 4, 0);
    }
    const bool walked = walk();
    if (!walked) abandon();
    for (auto& p : parts) p->worker.join();
    count = parts.size();
    taken = walked && assemble();
    if (!taken) bgra.clear();
    parts.clear();
  }
};

NodeScreenParts::NodeScreenParts(const char* data, std::uint64_t size, std::uint32_t width, std::uint32_t height,
                                 std::mutex& mutex, std::condition_variable& more, const std::uint64_t& filled,
                                 const bool& done, std::vector<std::uint8_t>& bgra)
    : impl_(std::make_unique<Impl>(data, size, width, height, mutex, more, filled, done, bgra)) {
  impl_->reader = std::thread([m = impl_.get()] { m->run(); });
}

NodeScreenParts::~NodeScreenParts() {
  if (impl_->reader.joinable()) {
    impl_->abandon();
    impl_->reader.join();
  }
}

bool NodeScreenParts::finish() {
  if (impl_->reader.joinable()) impl_->reader.join();
  return impl_->taken;
}

std::size_t NodeScreenParts::parts() const { return impl_->count; }

bool NodeScreenParts::enabled() {
  return switch_on("ORVIK_SCREEN_PARTS");
}

}  // namespace orvik
