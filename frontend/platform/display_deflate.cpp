#include "frontend/platform/display_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace orvik::display_png_detail {

namespace {

// The table of last places is small enough for the first-level cache: a
// larger one finds a few more repeats but waits on memory for each look.
constexpr unsigned kHashBits = 12;
constexpr std::size_t kWindow = 32768;
// Repeats are looked for by their first five bytes: four find more, but each
// short one found costs about what it saves.
constexpr unsigned kMinMatch = 5;
constexpr unsigned kMaxMatch = 258;
// A block holds about this much input; each has Huffman codes of its own.
constexpr std::size_t kBlockInput = 256 * 1024;
// After this many positions without a repeat the look steps over one more
// byte each time: noise costs little, and the first repeat found ends it.
constexpr unsigned kSkipShift = 5;
constexpr unsigned kLitLenSymbols = 286;
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kEndOfBlock = 256;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code length code's lengths are sent.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Length code (0..28) of each match length 0..258, and distance code of
// each distance: directly below 257, by 128s above.
struct Codes {
  std::array<std::uint8_t, 259> length{};
  std::array<std::uint8_t, 256> near{};
  std::array<std::uint8_t, 256> far{};
  constexpr Codes() {
    for (unsigned c = 0; c < 29; ++c) {
      const unsigned end = c + 1 < 29 ? kLengthBase[c + 1] : 259;
      for (unsigned l = kLengthBase[c]; l < end; ++l) length[l] = static_cast<std::uint8_t>(c);
    }
    length[258] = 28;
    for (unsigned c = 0; c < 30; ++c) {
      const unsigned end = c + 1 < 30 ? kDistBase[c + 1] : 32769;
      for (unsigned d = kDistBase[c]; d < end; ++d) {
        if (d <= 256) near[d - 1] = static_cast<std::uint8_t>(c);
        else far[(d - 1) >> 7] = static_cast<std::uint8_t>(c);
      }
    }
  }
};
constexpr Codes kCodes;

unsigned dist_code(unsigned dist) { return dist <= 256 ? kCodes.near[dist - 1] : kCodes.far[(dist - 1) >> 7]; }

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The first kMinMatch bytes at p, and their place in the table.
inline std::uint64_t head(const std::uint8_t* p) { return load64(p) & ((std::uint64_t{1} << (8 * kMinMatch)) - 1); }
inline std::uint32_t hash(std::uint64_t v) {
  return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
}

// A run of literals, then a match (length 0: none).
struct Sequence {
  std::uint32_t literals;
  std::uint16_t length;
  std::uint16_t distance;
};

// Bits written from the lowest up. `put` adds at most 56 bits between two
// `flush`es, which write the whole bytes held (8 bytes stored each time:
// the output has room for them).
struct BitWriter {
  std::uint8_t* out;
  std::uint64_t bits = 0;
  unsigned count = 0;
  void put(std::uint64_t value, unsigned n) {
    bits |= value << count;
    count += n;
  }
  void flush() {
    std::memcpy(out, &bits, 8);
    out += count >> 3;
    bits = (count & ~7u) == 64 ? 0 : bits >> (count & ~7u);
    count &= 7;
  }
  // Pads with zero bits to the next byte and writes what is held.
  void align() {
    flush();
    if (count) {
      *out++ = static_cast<std::uint8_t>(bits);
      bits = 0;
      count = 0;
    }
  }
};

}  // namespace

// A minimum redundancy code (computed in place over the counts in rising
// order), the counts flattened and the code made again while it is too
// deep. Two symbols at least get a code, so that every code is complete.
void deflate_code_lengths(std::uint32_t* freq, unsigned n, unsigned limit, std::uint8_t* lengths) {
  unsigned used = 0;
  for (unsigned s = 0; s < n; ++s) used += freq[s] != 0;
  for (unsigned s = 0; used < 2 && s < n; ++s) {
    if (freq[s] == 0) {
      freq[s] = 1;
      ++used;
    }
  }
  std::memset(lengths, 0, n);
  // Each used symbol as its count above its number: sorting these sorts
  // the symbols by count.
  std::array<std::uint64_t, kLitLenSymbols> order;
  unsigned m = 0;
  for (unsigned s = 0; s < n; ++s) {
    if (freq[s]) order[m++] = static_cast<std::uint64_t>(freq[s]) << 16 | s;
  }
  std::sort(order.begin(), order.begin() + m);
  std::array<std::uint32_t, kLitLenSymbols> a;
  for (;;) {
    for (unsigned i = 0; i < m; ++i) a[i] = static_cast<std::uint32_t>(order[i] >> 16);
    // Parents, then depths of the inner nodes, then the leaves' depths.
    a[0] += a[1];
    unsigned root = 0, leaf = 2;
    for (unsigned next = 1; next + 1 < m; ++next) {
      if (leaf >= m || a[root] < a[leaf]) {
        a[next] = a[root];
        a[root++] = next;
      } else {
        a[next] = a[leaf++];
      }
      if (leaf >= m || (root < next && a[root] < a[leaf])) {
        a[next] += a[root];
        a[root++] = next;
      } else {
        a[next] += a[leaf++];
      }
    }
    a[m - 2] = 0;
    for (int next = static_cast<int>(m) - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int avail = 1, taken = 0, depth = 0, inner = static_cast<int>(m) - 2, next = static_cast<int>(m) - 1;
    while (avail > 0) {
      while (inner >= 0 && a[inner] == static_cast<std::uint32_t>(depth)) {
        ++taken;
        --inner;
      }
      while (avail > taken) {
        a[next--] = static_cast<std::uint32_t>(depth);
        --avail;
      }
      avail = 2 * taken;
      ++depth;
      taken = 0;
    }
    if (a[0] <= limit) {
      for (unsigned i = 0; i < m; ++i) lengths[order[i] & 0xffff] = static_cast<std::uint8_t>(a[i]);
      return;
    }
    // Halving keeps the counts in rising order.
    for (unsigned i = 0; i < m; ++i) {
      const std::uint64_t count = ((order[i] >> 16) >> 1) | 1;
      order[i] = count << 16 | (order[i] & 0xffff);
    }
  }
}

namespace {

// Canonical codes for the lengths, bit-reversed for writing from the lowest bit.
void canonical_codes(const std::uint8_t* lengths, unsigned n, std::uint16_t* codes) {
  std::array<std::uint16_t, 16> count{}, next{};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  unsigned code = 0;
  for (unsigned bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = static_cast<std::uint16_t>(code);
  }
  for (unsigned s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (!len) {
      codes[s] = 0;
      continue;
    }
    unsigned c = next[len]++, reversed = 0;
    for (unsigned b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

}  // namespace

struct DeflateState {
  // The low 16 bits of the last position of each hash of four bytes.
  std::vector<std::uint16_t> table = std::vector<std::uint16_t>(std::size_t{1} << kHashBits);
  std::vector<Sequence> sequences;
  // The literals of the block, one after another (and two bytes more, read
  // but not used where a run ends).
  std::vector<std::uint8_t> literals;
};

void DeflateStateFree::operator()(DeflateState* state) const { delete state; }

DeflateStatePtr make_deflate_state() { return DeflateStatePtr(new DeflateState); }

std::size_t deflate_bound(std::size_t size) {
  // Stored blocks at worst (a block is stored when that is smaller), with
  // their five header bytes per 65,535, and the closing blocks.
  return size + 5 * (size / 65535 + size / kBlockInput + 2) + 16;
}

namespace {

// The stored form of `size` bytes: blocks of at most 65,535 bytes.
void put_stored(BitWriter& w, const std::uint8_t* data, std::size_t size, bool last) {
  do {
    const std::size_t n = std::min<std::size_t>(size, 65535);
    w.put(last && n == size ? 1 : 0, 3);
    w.align();
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
    std::memcpy(w.out, head, 4);
    if (n) std::memcpy(w.out + 4, data, n);
    w.out += 4 + n;
    data += n;
    size -= n;
  } while (size > 0);
}

// One block of the sequences, which cover the `size` bytes at `data`: with
// Huffman codes made for them, or stored where that is smaller.
void put_block(BitWriter& w, const std::uint8_t* data, std::size_t size, const Sequence* seq, std::size_t count,
               const std::uint8_t* literals, std::size_t literal_count, bool last) {
  std::array<std::uint32_t, kLitLenSymbols> lit_freq{};
  std::array<std::uint32_t, kDistSymbols> dist_freq{};
  {
    // Four counts side by side, so that a repeated byte does not wait for
    // its own last count.
    std::array<std::array<std::uint32_t, 256>, 4> part{};
    std::size_t i = 0;
    for (; i + 4 <= literal_count; i += 4) {
      ++part[0][literals[i]];
      ++part[1][literals[i + 1]];
      ++part[2][literals[i + 2]];
      ++part[3][literals[i + 3]];
    }
    for (; i < literal_count; ++i) ++part[0][literals[i]];
    for (unsigned b = 0; b < 256; ++b) lit_freq[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (seq[i].length) {
      ++lit_freq[257 + kCodes.length[seq[i].length]];
      ++dist_freq[dist_code(seq[i].distance)];
    }
  }
  lit_freq[kEndOfBlock] = 1;
  std::array<std::uint8_t, kLitLenSymbols> lit_len{};
  std::array<std::uint8_t, kDistSymbols> dist_len{};
  deflate_code_lengths(lit_freq.data(), kLitLenSymbols, 15, lit_len.data());
  deflate_code_lengths(dist_freq.data(), kDistSymbols, 15, dist_len.data());

  // The lengths of both codes, run-length coded with the code length code.
  unsigned lit_count = kLitLenSymbols, dist_count = kDistSymbols;
  while (lit_count > 257 && lit_len[lit_count - 1] == 0) --lit_count;
  while (dist_count > 1 && dist_len[dist_count - 1] == 0) --dist_count;
  std::array<std::uint8_t, kLitLenSymbols + kDistSymbols> all{};
  std::copy(lit_len.begin(), lit_len.begin() + lit_count, all.begin());
  std::copy(dist_len.begin(), dist_len.begin() + dist_count, all.begin() + lit_count);
  const unsigned total = lit_count + dist_count;
  std::array<std::uint16_t, kLitLenSymbols + kDistSymbols> runs{};  // symbol | repeat << 8
  unsigned run_count = 0;
  std::array<std::uint32_t, 19> cl_freq{};
  for (unsigned i = 0; i < total;) {
    const std::uint8_t len = all[i];
    unsigned same = 1;
    while (i + same < total && all[i + same] == len) ++same;
    i += same;
    if (len == 0) {
      while (same >= 11) {
        const unsigned n = std::min(same, 138u);
        runs[run_count++] = static_cast<std::uint16_t>(18 | (n - 11) << 8);
        ++cl_freq[18];
        same -= n;
      }
      if (same >= 3) {
        runs[run_count++] = static_cast<std::uint16_t>(17 | (same - 3) << 8);
        ++cl_freq[17];
        same = 0;
      }
    } else {
      runs[run_count++] = len;
      ++cl_freq[len];
      --same;
      while (same >= 3) {
        const unsigned n = std::min(same, 6u);
        runs[run_count++] = static_cast<std::uint16_t>(16 | (n - 3) << 8);
        ++cl_freq[16];
        same -= n;
      }
    }
    for (; same > 0; --same) {
      runs[run_count++] = len;
      ++cl_freq[len];
    }
  }
  std::array<std::uint8_t, 19> cl_len{};
  deflate_code_lengths(cl_freq.data(), 19, 7, cl_len.data());
  unsigned cl_count = 19;
  while (cl_count > 4 && cl_len[kCodeLengthOrder[cl_count - 1]] == 0) --cl_count;

  // The block's size in bits both ways.
  std::uint64_t coded = 3 + 5 + 5 + 4 + 3 * cl_count;
  for (unsigned s = 0; s < 19; ++s) coded += static_cast<std::uint64_t>(cl_freq[s]) * cl_len[s];
  coded += 2 * cl_freq[16] + 3 * cl_freq[17] + 7 * cl_freq[18];
  for (unsigned s = 0; s < kLitLenSymbols; ++s) {
    coded += static_cast<std::uint64_t>(lit_freq[s]) * (lit_len[s] + (s > 256 ? kLengthExtra[s - 257] : 0));
  }
  for (unsigned s = 0; s < kDistSymbols; ++s) {
    coded += static_cast<std::uint64_t>(dist_freq[s]) * (dist_len[s] + kDistExtra[s]);
  }
  const std::uint64_t stored = (static_cast<std::uint64_t>(size) + 5 * (size / 65535 + 1)) * 8 + 7;
  if (coded >= stored) {
    put_stored(w, data, size, last);
    return;
  }

  std::array<std::uint16_t, kLitLenSymbols> lit_code{};
  std::array<std::uint16_t, kDistSymbols> dist_code_bits{};
  std::array<std::uint16_t, 19> cl_code{};
  canonical_codes(lit_len.data(), kLitLenSymbols, lit_code.data());
  canonical_codes(dist_len.data(), kDistSymbols, dist_code_bits.data());
  canonical_codes(cl_len.data(), 19, cl_code.data());
  w.put(last ? 5 : 4, 3);  // the final bit, then dynamic codes (2)
  w.put(lit_count - 257, 5);
  w.put(dist_count - 1, 5);
  w.put(cl_count - 4, 4);
  w.flush();
  for (unsigned i = 0; i < cl_count; ++i) {
    w.put(cl_len[kCodeLengthOrder[i]], 3);
    w.flush();
  }
  for (unsigned i = 0; i < run_count; ++i) {
    const unsigned sym = runs[i] & 0xff, extra = runs[i] >> 8;
    w.put(cl_code[sym], cl_len[sym]);
    if (sym >= 16) w.put(extra, sym == 16 ? 2 : sym == 17 ? 3 : 7);
    w.flush();
  }

  // Each match length's code with its extra bits, as one value.
  std::array<std::uint32_t, 259> length_bits{};
  std::array<std::uint8_t, 259> length_size{};
  for (unsigned l = 3; l <= kMaxMatch; ++l) {
    const unsigned c = kCodes.length[l], sym = 257 + c;
    length_bits[l] = lit_code[sym] | static_cast<std::uint32_t>(l - kLengthBase[c]) << lit_len[sym];
    length_size[l] = static_cast<std::uint8_t>(lit_len[sym] + kLengthExtra[c]);
  }
  // Each literal's code and its size in one value.
  std::array<std::uint32_t, 256> literal{};
  for (unsigned b = 0; b < 256; ++b) literal[b] = lit_code[b] | static_cast<std::uint32_t>(lit_len[b]) << 16;
  const std::uint8_t* p = literals;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* end = p + seq[i].literals;
    for (; p + 3 <= end; p += 3) {
      const std::uint32_t a = literal[p[0]], b = literal[p[1]], c = literal[p[2]];
      w.put(a & 0xffff, a >> 16);
      w.put(b & 0xffff, b >> 16);
      w.put(c & 0xffff, c >> 16);
      w.flush();
    }
    // The last one or two without a branch: a literal past the run's end
    // is put with no bits.
    const std::size_t left = static_cast<std::size_t>(end - p);
    const std::uint32_t a = left > 0 ? literal[p[0]] : 0, b = left > 1 ? literal[p[1]] : 0;
    w.put(a & 0xffff, a >> 16);
    w.put(b & 0xffff, b >> 16);
    w.flush();
    p = end;
    if (const unsigned len = seq[i].length) {
      w.put(length_bits[len], length_size[len]);
      const unsigned dist = seq[i].distance, c = dist_code(dist);
      w.put(dist_code_bits[c] | static_cast<std::uint64_t>(dist - kDistBase[c]) << dist_len[c],
            dist_len[c] + kDistExtra[c]);
      w.flush();
    }
  }
  w.put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
  w.flush();
}

}  // namespace

std::size_t deflate_rows(DeflateState& state, const std::uint8_t* data, std::size_t size, bool last,
                         std::uint8_t* out) {
  std::fill(state.table.begin(), state.table.end(), 0);
  if (state.sequences.size() < kBlockInput / kMinMatch + 2) state.sequences.resize(kBlockInput / kMinMatch + 2);
  // A block ends at most a skip or a match past its input.
  if (state.literals.size() < kBlockInput + 65536) state.literals.resize(kBlockInput + 65536);
  Sequence* seq = state.sequences.data();
  std::uint8_t* literals = state.literals.data();
  std::uint16_t* table = state.table.data();
  BitWriter w{out};
  // Positions where eight bytes can be read.
  const std::size_t probe_end = size >= 8 ? size - 7 : 0;
  std::size_t pos = 0;
  unsigned misses = 0;
  do {
    const std::size_t block = pos;
    const std::size_t stop = std::min(probe_end, block + kBlockInput);
    std::size_t lit = pos, count = 0, literal_count = 0;
    while (pos < stop) {
      const std::uint64_t v = head(data + pos);
      std::uint16_t* slot = &table[hash(v)];
      std::size_t dist = static_cast<std::uint16_t>(pos - *slot);
      *slot = static_cast<std::uint16_t>(pos);
      if (dist - 1 >= std::min(kWindow, pos) || head(data + pos - dist) != v) {
        pos += 1 + (misses++ >> kSkipShift);
        continue;
      }
      misses = 0;
      const std::uint8_t* a = data + pos;
      const std::uint8_t* b = a - dist;
      const std::size_t most = std::min<std::size_t>(kMaxMatch, size - pos);
      std::size_t len = kMinMatch;
      while (len + 8 <= most) {
        const std::uint64_t x = load64(a + len) ^ load64(b + len);
        if (x) {
          len += static_cast<std::size_t>(__builtin_ctzll(x)) >> 3;
          goto found;
        }
        len += 8;
      }
      while (len < most && a[len] == b[len]) ++len;
    found:
      // The repeat may begin inside the literals before it.
      while (pos > lit && b > data && len < kMaxMatch && a[-1] == b[-1]) {
        --a;
        --b;
        --pos;
        ++len;
      }
      const std::size_t run = pos - lit;
      if (run <= 16 && lit + 16 <= size) {
        std::memcpy(literals + literal_count, data + lit, 16);
      } else {
        std::memcpy(literals + literal_count, data + lit, run);
      }
      literal_count += run;
      seq[count++] = Sequence{static_cast<std::uint32_t>(run), static_cast<std::uint16_t>(len),
                              static_cast<std::uint16_t>(dist)};
      pos += len;
      lit = pos;
      if (pos - 2 < probe_end) table[hash(head(data + pos - 2))] = static_cast<std::uint16_t>(pos - 2);
    }
    // The block ends where its last look ended, or at the end of the input.
    const std::size_t end = stop == probe_end ? size : std::min(pos, size);
    pos = end;
    std::memcpy(literals + literal_count, data + lit, end - lit);
    literal_count += end - lit;
    seq[count++] = Sequence{static_cast<std::uint32_t>(end - lit), 0, 0};
    const bool final_block = last && end == size;
    put_block(w, data + block, end - block, seq, count, literals, literal_count, final_block);
  } while (pos < size);
  if (!last) {
    // An empty stored block: the part ends on a byte boundary.
    put_stored(w, data, 0, false);
  }
  w.align();
  return static_cast<std::size_t>(w.out - out);
}

}  // namespace orvik::display_png_detail
