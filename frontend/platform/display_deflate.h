// The deflate encoder of screen pictures: made for speed over the rows of a
// display frame, one look for a repeat per position, Huffman codes of its
// own for each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvik::display_png_detail {

// What one encoding keeps between calls (its tables and buffers), so that a
// stream of pictures allocates nothing once it runs.
struct DeflateState;
struct DeflateStateFree {
  void operator()(DeflateState* state) const;
};
using DeflateStatePtr = std::unique_ptr<DeflateState, DeflateStateFree>;
DeflateStatePtr make_deflate_state();

// The most bytes deflate_rows writes for `size` bytes of input.
std::size_t deflate_bound(std::size_t size);

// Writes the raw deflate data of the `size` bytes at `data` to `out` (room
// for deflate_bound(size)) and returns how many it wrote. The last part of
// a stream (`last`) ends with the final block; any other part ends on a byte
// boundary with an empty stored block, so that the next part's data follows
// it directly.
std::size_t deflate_rows(DeflateState& state, const std::uint8_t* data, std::size_t size, bool last,
                         std::uint8_t* out);

// Code lengths of at most `limit` bits for the `n` (up to 286) symbols' counts (a
// symbol of count 0 gets none; at least two symbols get one, their counts
// raised from 0 to 1 where needed), making a complete prefix code.
void deflate_code_lengths(std::uint32_t* counts, unsigned n, unsigned limit, std::uint8_t* lengths);

}  // namespace orvik::display_png_detail
