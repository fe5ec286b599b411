#include "frontend/web/display_png.h"

#include <tmmintrin.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <queue>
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

struct Strip {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  bool last = false;
  // The strip's deflate bytes: room for zlib's bound, of which `size` are
  // used (left uninitialised: zlib writes before anything reads).
  std::unique_ptr<Bytef[]> deflated;
  std::size_t size = 0;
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

// ---------------------------------------------------------------------------
// The deflate encoder. A picture must cost a small part of a frame's time,
// so the search for repeats is the cheapest that still finds what screens
// repeat: one look in a table of the last place each four bytes were seen,
// and one at the same place a row above (an unchanged stretch of the row
// before). Flat colours are found as matches one pixel back. Bytes in long
// stretches without a repeat are looked at ever more sparsely. Each block
// gets Huffman codes made from its own counts.

constexpr unsigned kLiteralLengths = 286;
constexpr unsigned kDistances = 30;
constexpr unsigned kCodeLengths = 19;
constexpr unsigned kMaxBits = 15;
constexpr unsigned kMaxCodeLengthBits = 7;
constexpr unsigned kMinMatch = 4;
constexpr unsigned kMaxMatch = 258;
constexpr std::size_t kWindow = 32768;
constexpr unsigned kHashBits = 15;
constexpr std::uint32_t kMatch = 0x80000000u;
// Rows go into blocks of about this many bytes (each with codes of its own).
constexpr std::size_t kBlockBytes = 256 * 1024;

struct LengthCode {
  std::uint16_t symbol;
  std::uint8_t extra_bits;
  std::uint16_t extra;
};

// The length code of a match of 3 to 258 bytes.
LengthCode length_code(unsigned length) {
  if (length == 258) return {285, 0, 0};
  if (length <= 10) return {static_cast<std::uint16_t>(254 + length), 0, 0};
  const unsigned v = length - 3;
  const unsigned top = 31 - static_cast<unsigned>(__builtin_clz(v));
  return {static_cast<std::uint16_t>(257 + 4 * (top - 1) + ((v >> (top - 2)) & 3)),
          static_cast<std::uint8_t>(top - 2), static_cast<std::uint16_t>(v & ((1u << (top - 2)) - 1))};
}

// The distance code of a match 1 to 32768 bytes back.
LengthCode distance_code_of(unsigned distance) {
  if (distance <= 4) return {static_cast<std::uint16_t>(distance - 1), 0, 0};
  const unsigned v = distance - 1;
  const unsigned top = 31 - static_cast<unsigned>(__builtin_clz(v));
  return {static_cast<std::uint16_t>(2 * top + ((v >> (top - 1)) & 1)), static_cast<std::uint8_t>(top - 1),
          static_cast<std::uint16_t>(v & ((1u << (top - 1)) - 1))};
}

// The symbol of each distance, as zlib keeps it: distances up to 256 by
// themselves, longer ones by their 128-byte bucket (codes above 15 cover
// whole buckets).
struct DistanceTable {
  std::uint8_t symbol[512];
  std::uint16_t base[kDistances];
  std::uint8_t extra_bits[kDistances];
  DistanceTable() {
    for (unsigned d = 1; d <= 256; ++d) symbol[d - 1] = static_cast<std::uint8_t>(distance_code_of(d).symbol);
    for (unsigned bucket = 2; bucket < 256; ++bucket) {
      symbol[256 + bucket] = static_cast<std::uint8_t>(distance_code_of(bucket * 128 + 1).symbol);
    }
    for (unsigned d = 1; d <= kWindow; ++d) {
      const LengthCode code = distance_code_of(d);
      if (code.extra == 0) base[code.symbol] = static_cast<std::uint16_t>(d), extra_bits[code.symbol] = code.extra_bits;
    }
  }
  unsigned of(std::size_t distance) const {
    return distance <= 256 ? symbol[distance - 1] : symbol[256 + ((distance - 1) >> 7)];
  }
};

const DistanceTable& distance_table() {
  static const DistanceTable table;
  return table;
}

const std::array<LengthCode, 259>& length_codes() {
  static const std::array<LengthCode, 259> table = [] {
    std::array<LengthCode, 259> t{};
    for (unsigned length = 3; length <= 258; ++length) t[length] = length_code(length);
    return t;
  }();
  return table;
}

// Code lengths of a Huffman code for `count` symbols, none longer than
// `limit`. At least two symbols get a code (deflate's decoders want complete
// codes); while the tree is too deep the counts are halved, which flattens it.
void huffman_lengths(const std::uint32_t* counts, unsigned count, unsigned limit, std::uint8_t* lengths) {
  std::vector<std::uint32_t> weight(counts, counts + count);
  unsigned used = 0;
  for (unsigned i = 0; i < count; ++i) used += weight[i] != 0;
  for (unsigned i = 0; i < count && used < 2; ++i) {
    if (weight[i] == 0) {
      weight[i] = 1;
      ++used;
    }
  }
  struct Node {
    std::uint64_t weight;
    int parent;
  };
  std::vector<Node> nodes;
  std::vector<int> leaf(count, -1);
  for (;;) {
    nodes.clear();
    using Item = std::pair<std::uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (unsigned i = 0; i < count; ++i) {
      leaf[i] = -1;
      if (weight[i] == 0) continue;
      leaf[i] = static_cast<int>(nodes.size());
      nodes.push_back({weight[i], -1});
      queue.push({weight[i], leaf[i]});
    }
    while (queue.size() > 1) {
      const Item a = queue.top();
      queue.pop();
      const Item b = queue.top();
      queue.pop();
      const int parent = static_cast<int>(nodes.size());
      nodes.push_back({a.first + b.first, -1});
      nodes[a.second].parent = parent;
      nodes[b.second].parent = parent;
      queue.push({a.first + b.first, parent});
    }
    unsigned deepest = 0;
    for (unsigned i = 0; i < count; ++i) {
      unsigned depth = 0;
      if (leaf[i] >= 0) {
        for (int n = leaf[i]; nodes[n].parent >= 0; n = nodes[n].parent) ++depth;
      }
      lengths[i] = static_cast<std::uint8_t>(depth);
      deepest = std::max(deepest, depth);
    }
    if (deepest <= limit) return;
    for (auto& w : weight) w = w ? (w + 1) / 2 : 0;
  }
}

// The canonical codes of the lengths, bit-reversed as deflate sends them.
void canonical_codes(const std::uint8_t* lengths, unsigned count, std::uint16_t* codes) {
  unsigned per_length[kMaxBits + 1] = {};
  for (unsigned i = 0; i < count; ++i) ++per_length[lengths[i]];
  per_length[0] = 0;
  unsigned next[kMaxBits + 2] = {};
  for (unsigned bits = 1, code = 0; bits <= kMaxBits; ++bits) {
    code = (code + per_length[bits - 1]) << 1;
    next[bits] = code;
  }
  for (unsigned i = 0; i < count; ++i) {
    const unsigned bits = lengths[i];
    if (!bits) continue;
    unsigned code = next[bits]++, reversed = 0;
    for (unsigned b = 0; b < bits; ++b, code >>= 1) reversed = (reversed << 1) | (code & 1);
    codes[i] = static_cast<std::uint16_t>(reversed);
  }
}

// Bits least significant first, four bytes at a time into a buffer with room.
struct BitWriter {
  std::uint8_t* out;
  std::size_t size = 0;
  std::uint64_t pending = 0;
  unsigned bits = 0;
  void put(std::uint32_t value, unsigned count) {
    pending |= static_cast<std::uint64_t>(value) << bits;
    bits += count;
    if (bits >= 32) {
      const auto word = static_cast<std::uint32_t>(pending);
      std::memcpy(out + size, &word, 4);
      size += 4;
      pending >>= 32;
      bits -= 32;
    }
  }
  void align() {
    while (bits > 0) {
      out[size++] = static_cast<std::uint8_t>(pending);
      pending >>= 8;
      bits = bits > 8 ? bits - 8 : 0;
    }
    pending = 0;
  }
};

// One block of dynamic codes for the tokens (a byte, or kMatch with the
// length from bit 16 and the distance less one below it).
void write_block(BitWriter& w, const std::vector<std::uint32_t>& tokens, const std::uint32_t* literal_counts,
                 const std::uint32_t* distance_counts, bool final) {
  std::uint8_t lengths[kLiteralLengths + kDistances] = {};
  huffman_lengths(literal_counts, kLiteralLengths, kMaxBits, lengths);
  huffman_lengths(distance_counts, kDistances, kMaxBits, lengths + kLiteralLengths);
  unsigned literals = kLiteralLengths, distances = kDistances;
  while (literals > 257 && !lengths[literals - 1]) --literals;
  while (distances > 1 && !lengths[kLiteralLengths + distances - 1]) --distances;
  std::uint16_t literal_codes[kLiteralLengths] = {}, distance_codes[kDistances] = {};
  canonical_codes(lengths, kLiteralLengths, literal_codes);
  canonical_codes(lengths + kLiteralLengths, kDistances, distance_codes);

  // The code lengths themselves, sent as they are (no run codes), with a
  // code of their own.
  std::uint8_t sent[kLiteralLengths + kDistances];
  std::memcpy(sent, lengths, literals);
  std::memcpy(sent + literals, lengths + kLiteralLengths, distances);
  const unsigned sent_count = literals + distances;
  std::uint32_t length_counts[kCodeLengths] = {};
  for (unsigned i = 0; i < sent_count; ++i) ++length_counts[sent[i]];
  std::uint8_t length_lengths[kCodeLengths] = {};
  huffman_lengths(length_counts, kCodeLengths, kMaxCodeLengthBits, length_lengths);
  std::uint16_t length_codes_sent[kCodeLengths] = {};
  canonical_codes(length_lengths, kCodeLengths, length_codes_sent);
  static constexpr std::uint8_t order[kCodeLengths] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  unsigned order_count = kCodeLengths;
  while (order_count > 4 && !length_lengths[order[order_count - 1]]) --order_count;

  w.put(final ? 1 : 0, 1);
  w.put(2, 2);
  w.put(literals - 257, 5);
  w.put(distances - 1, 5);
  w.put(order_count - 4, 4);
  for (unsigned i = 0; i < order_count; ++i) w.put(length_lengths[order[i]], 3);
  for (unsigned i = 0; i < sent_count; ++i) w.put(length_codes_sent[sent[i]], length_lengths[sent[i]]);

  const auto& table = length_codes();
  const DistanceTable& distances_of = distance_table();
  for (const std::uint32_t token : tokens) {
    if (!(token & kMatch)) {
      w.put(literal_codes[token], lengths[token]);
      continue;
    }
    const LengthCode length = table[(token >> 16) & 0x1ff];
    w.put(literal_codes[length.symbol] | (static_cast<std::uint32_t>(length.extra) << lengths[length.symbol]),
          lengths[length.symbol] + length.extra_bits);
    const unsigned distance = (token & 0xffff) + 1;
    const unsigned symbol = distances_of.of(distance);
    const unsigned bits = lengths[kLiteralLengths + symbol];
    w.put(distance_codes[symbol] | ((distance - distances_of.base[symbol]) << bits),
          bits + distances_of.extra_bits[symbol]);
  }
  w.put(literal_codes[256], lengths[256]);
}

std::uint32_t load32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// How many bytes from `a` and `b` agree, up to `limit`.
std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t n = 0;
  while (n + 8 <= limit) {
    std::uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<std::size_t>(__builtin_ctzll(x ^ y) / 8);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Deflates the strip's rows (filter byte 0, then red, green, blue of each
// pixel) as raw deflate blocks. A strip that is not the last ends on an
// empty stored block (byte-aligned, not final), so its bytes continue
// straight into the next strip's; its matches stay inside the strip.
void deflate_strip(Strip& strip, const std::uint8_t* pixels, std::uint32_t frame_width, std::uint32_t left,
                   std::uint32_t top, std::uint32_t width) {
  try {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3 + 1;
    const std::size_t raw = row_bytes * strip.rows;
    strip.raw_length = static_cast<uLong>(raw);
    // The rows as the PNG holds them, with room for the converter's and the
    // comparisons' overreach.
    std::unique_ptr<std::uint8_t[]> rows(new std::uint8_t[raw + 16]);
    for (std::uint32_t r = 0; r < strip.rows; ++r) {
      std::uint8_t* out = rows.get() + r * row_bytes;
      *out = 0;
      convert_row(pixels + (static_cast<std::size_t>(top + strip.first_row + r) * frame_width + left) * 4, out + 1,
                  width);
    }
    strip.adler = adler32_z(adler32(0, nullptr, 0), rows.get(), raw);
    const std::size_t blocks = (raw + kBlockBytes - 1) / kBlockBytes;
    // Literals cost at most 15 bits, so a block holds at most twice its bytes
    // and its header; the writer stores four bytes at a time.
    const std::size_t room = raw * 2 + (blocks + 1) * 320 + 16;
    strip.deflated.reset(new Bytef[room]);
    BitWriter w{strip.deflated.get()};
    std::vector<std::uint32_t> seen(std::size_t{1} << kHashBits, 0);  // a place + 1; 0: none
    std::vector<std::uint32_t> tokens;
    tokens.reserve(std::min(raw, kBlockBytes) + 1);
    const std::uint8_t* data = rows.get();
    const auto& lengths = length_codes();
    const DistanceTable& distances = distance_table();
    std::size_t at = 0;
    while (at < raw) {
      const std::size_t end = std::min(raw, at + kBlockBytes);
      std::uint32_t literal_counts[kLiteralLengths] = {}, distance_counts[kDistances] = {};
      tokens.clear();
      unsigned misses = 0;
      while (at < end) {
        if (at + kMinMatch > end) {
          tokens.push_back(data[at]);
          ++literal_counts[data[at++]];
          continue;
        }
        const std::uint32_t value = load32(data + at);
        std::uint32_t& slot = seen[(value * 2654435761u) >> (32 - kHashBits)];
        const std::size_t limit = std::min<std::size_t>(kMaxMatch, end - at);
        std::size_t length = 0, distance = 0;
        if (slot && at - (slot - 1) <= kWindow && load32(data + slot - 1) == value) {
          distance = at - (slot - 1);
          length = match_length(data + at, data + slot - 1, limit);
        }
        if (row_bytes <= kWindow && at >= row_bytes && distance != row_bytes &&
            load32(data + at - row_bytes) == value) {
          const std::size_t up = match_length(data + at, data + at - row_bytes, limit);
          if (up > length) length = up, distance = row_bytes;
        }
        slot = static_cast<std::uint32_t>(at + 1);
        if (length >= kMinMatch) {
          tokens.push_back(kMatch | static_cast<std::uint32_t>(length) << 16 | static_cast<std::uint32_t>(distance - 1));
          ++literal_counts[lengths[length].symbol];
          ++distance_counts[distances.of(distance)];
          at += length;
          misses = 0;
          continue;
        }
        // Without repeats the look steps over more bytes, which go out as
        // literals.
        const std::size_t step = std::min<std::size_t>({1 + (misses++ >> 5), 64, end - at});
        for (std::size_t i = 0; i < step; ++i) {
          tokens.push_back(data[at + i]);
          ++literal_counts[data[at + i]];
        }
        at += step;
      }
      ++literal_counts[256];
      write_block(w, tokens, literal_counts, distance_counts, strip.last && at == raw);
    }
    if (!strip.last) {
      w.put(0, 3);  // an empty stored block, not final: it ends on a byte
      w.align();
      static constexpr std::uint8_t empty[4] = {0, 0, 0xff, 0xff};
      std::memcpy(w.out + w.size, empty, 4);
      w.size += 4;
    } else {
      w.align();
    }
    strip.size = w.size;
    strip.failed = w.size > room;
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
      put_chunk(out, "IDAT", strips[i].deflated.get(), strips[i].size, i == 0 ? stream_header : "",
                strips[i].last ? std::string_view(trailer, 4) : "");
      strips[i].deflated.reset();
    }
    put_chunk(out, "IEND", nullptr, 0);
  } catch (...) {
    out.resize(before);
    throw;
  }
}

}  // namespace display_png_detail
}  // namespace orvik
