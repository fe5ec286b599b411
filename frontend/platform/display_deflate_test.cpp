// The screen pictures' deflate encoder: whatever it is given, zlib's own
// inflate must give the same bytes back, for one part and for parts written
// one after another into one stream; its codes stay within deflate's limits.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/platform/display_deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using orvik::display_png_detail::deflate_bound;
using orvik::display_png_detail::deflate_rows;
using orvik::display_png_detail::make_deflate_state;

Bytes noise(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  for (std::uint8_t& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

Bytes repeated(const Bytes& part, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows of a picture: a filter byte, then pixels of three bytes: flat runs,
// a gradient and sparse ink.
Bytes picture_rows(std::size_t width, std::size_t height) {
  Bytes out;
  std::uint32_t seed = 7;
  for (std::size_t y = 0; y < height; ++y) {
    out.push_back(0);
    for (std::size_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const bool ink = (seed >> 28) < 2, gradient = (x / 100 + y / 30) % 3 == 1;
      out.push_back(gradient ? static_cast<std::uint8_t>(x) : ink ? 20 : 240);
      out.push_back(gradient ? static_cast<std::uint8_t>(y) : ink ? 20 : 240);
      out.push_back(gradient ? 128 : ink ? 20 : 240);
    }
  }
  return out;
}

// This program's own bytes, the kind of data the churn guest draws.
Bytes executable(std::size_t size) {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = bytes[i % bytes.size()];
  return out;
}

struct Case {
  const char* name;
  Bytes data;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " (" << c.data.size() << " bytes)"; }

std::vector<Case> cases() {
  const Bytes window = noise(32768, 3), beyond = noise(32769, 4);
  return {
      {"empty", {}},
      {"one_byte", {42}},
      {"seven_bytes", {1, 2, 3, 4, 5, 6, 7}},
      {"one_value", Bytes(1 << 20, 0)},
      {"noise_stored", noise(300000, 1)},
      {"noise_then_zeros", joined(noise(70000, 2), Bytes(400000, 9))},
      {"period_three", repeated({10, 200, 77}, 200000)},
      {"repeat_at_window", repeated(window, 3)},
      {"repeat_beyond_window", repeated(beyond, 3)},
      {"picture", picture_rows(1920, 300)},
      {"executable", executable(3 << 20)},
  };
}

class DisplayDeflate : public ::testing::TestWithParam<Case> {};

// Inflates raw deflate data; empty with a failure message when it is not
// one complete stream.
Bytes inflate_raw(const Bytes& deflated, std::size_t expected, std::string& failure) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out(expected + 1);
  z.next_in = const_cast<Bytef*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  if (result != Z_STREAM_END) failure = std::string("inflate: ") + (z.msg ? z.msg : std::to_string(result));
  else if (z.avail_in != 0) failure = "bytes after the end of the stream";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Encodes `parts` (sizes of consecutive stretches of the data) with one state,
// as the picture's strips are, the last one last.
Bytes encode(const Bytes& data, const std::vector<std::size_t>& parts) {
  auto state = make_deflate_state();
  Bytes out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Bytes part(deflate_bound(parts[i]));
    const std::size_t n = deflate_rows(*state, data.data() + at, parts[i], i + 1 == parts.size(), part.data());
    EXPECT_LE(n, part.size());
    out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
    at += parts[i];
  }
  return out;
}

TEST_P(DisplayDeflate, InflatesToTheSameBytes) {
  const Case& c = GetParam();
  const std::size_t size = c.data.size();
  for (const std::vector<std::size_t>& parts :
       {std::vector<std::size_t>{size}, {size / 3, size / 3, size - 2 * (size / 3)}, {0, size}, {size, 0}}) {
    const Bytes deflated = encode(c.data, parts);
    std::string failure;
    const Bytes back = inflate_raw(deflated, size, failure);
    EXPECT_EQ(failure, "") << parts.size() << " parts";
    EXPECT_TRUE(back == c.data) << parts.size() << " parts: " << back.size() << " bytes back of " << size;
    EXPECT_LE(deflated.size(), deflate_bound(size) + 5 * parts.size()) << parts.size() << " parts";
  }
}

INSTANTIATE_TEST_SUITE_P(Data, DisplayDeflate, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Repeats make the data smaller: what a picture of flat panels costs is a
// small part of its rows (zlib's fastest level gives about the same).
TEST(DisplayDeflateSize, RepeatsAreFound) {
  for (const Bytes& data : {picture_rows(1920, 300), Bytes(1 << 20, 0), repeated(noise(1000, 5), 300)}) {
    const Bytes deflated = encode(data, {data.size()});
    uLongf zlib_size = compressBound(static_cast<uLong>(data.size()));
    Bytes zlib_out(zlib_size);
    ASSERT_EQ(compress2(zlib_out.data(), &zlib_size, data.data(), static_cast<uLong>(data.size()), 1), Z_OK);
    EXPECT_LT(deflated.size(), zlib_size * 3 / 2 + 64) << data.size() << " bytes";
  }
}

// Counts as skewed as counts go (a Fibonacci series would make a code 30
// deep) still get a complete code within the limit; a lone symbol gets a
// partner, so the code is complete too.
TEST(DisplayDeflateCodes, CompleteCodesWithinTheLimit) {
  struct Counts {
    const char* name;
    std::vector<std::uint32_t> counts;
    unsigned limit;
  };
  std::vector<std::uint32_t> fibonacci(30);
  fibonacci[0] = fibonacci[1] = 1;
  for (std::size_t i = 2; i < fibonacci.size(); ++i) fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
  std::vector<std::uint32_t> wide(286, 0);
  for (std::size_t i = 0; i < 30; ++i) wide[i * 9] = fibonacci[i];
  std::vector<std::uint32_t> code_lengths(19, 0);
  for (std::size_t i = 0; i < 19; ++i) code_lengths[i] = fibonacci[i];
  for (const Counts& c : {Counts{"fibonacci", fibonacci, 15}, Counts{"spread", wide, 15},
                          Counts{"code_lengths", code_lengths, 7}, Counts{"flat", std::vector<std::uint32_t>(286, 5), 15},
                          Counts{"lone", {0, 0, 0, 7, 0}, 15}, Counts{"none", std::vector<std::uint32_t>(30, 0), 15}}) {
    std::vector<std::uint32_t> counts = c.counts;
    std::vector<std::uint8_t> lengths(counts.size(), 99);
    orvik::display_png_detail::deflate_code_lengths(counts.data(), static_cast<unsigned>(counts.size()), c.limit,
                                                    lengths.data());
    double kraft = 0;
    unsigned coded = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
      EXPECT_LE(lengths[s], c.limit) << c.name << " symbol " << s;
      EXPECT_EQ(lengths[s] == 0, c.counts[s] == 0 && counts[s] == 0) << c.name << " symbol " << s;
      if (lengths[s]) {
        kraft += 1.0 / static_cast<double>(1u << lengths[s]);
        ++coded;
      }
    }
    EXPECT_GE(coded, 2u) << c.name;
    EXPECT_DOUBLE_EQ(kraft, 1.0) << c.name;
  }
}

}  // namespace
