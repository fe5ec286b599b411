// Screen pictures decoded by independent readers (Pillow and pngcheck) must
// give back exactly the pixels of the region, whatever the strip layout.
#include <gtest/gtest.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/platform/display_png.h"

namespace {

namespace fs = std::filesystem;

// One row of the table at the bottom. The rows are filled by position, so a field added before
// `desktop` shifts every value after it. `desktop` comes last with a default, which lets the noise
// cases leave it out.
struct Case {
  const char* name;
  std::uint32_t frame_width, frame_height, left, top, width, height;
  unsigned strips;  // 0: the encoder's own choice
  bool desktop = false;  // a screen of panels and text instead of runs and noise
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Blue, green, red, filler; flat runs and noise so matches cross strip
// edges. The desktop kind has what screens repeat: one-colour bands wider
// than the longest match, rows that repeat the row above, a gradient and
// sparse ink.
std::vector<std::uint8_t> frame_pixels(std::uint32_t width, std::uint32_t height, bool desktop = false) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
  // The seed comes from the size alone, so a frame size gives the same picture on each run and a
  // failure can be repeated.
  std::uint32_t seed = width * 31 + height;
  // `desktop` sits in the loop condition, so just one of the two loops fills the buffer and the
  // other ends at once.
  for (std::size_t i = 0; desktop && i < p.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t x = (i / 4) % width, y = (i / 4) / width;
    // A band covers the first 9 of every 64 rows. Ink needs the top four bits of the seed to be 0
    // or 1, about one pixel in eight. The gradient takes a diagonal third of tiles 300 wide and 50
    // high: x=300, y=10 gives (1+0)%3 = 1 and is inside, x=0, y=10 gives 0 and is not.
    const bool band = y % 64 < 9, ink = (seed >> 28) < 2, gradient = (x / 300 + y / 50) % 3 == 1;
    // Band wins over gradient, gradient over ink. Blue wraps at every 256 columns, while green
    // changes once in 7 rows, so neighbouring gradient rows are mostly equal.
    p[i] = band ? 60 : gradient ? static_cast<std::uint8_t>(x) : ink ? 20 : 240;
    p[i + 1] = band ? 50 : gradient ? static_cast<std::uint8_t>(y / 7) : ink ? 20 : 240;
    p[i + 2] = band ? 40 : gradient ? 128 : ink ? 20 : 240;
    // The filler differs from pixel to pixel even where the colours repeat, so an encoder that let
    // it into the picture would fail the comparison.
    p[i + 3] = static_cast<std::uint8_t>(seed);
  }
  for (std::size_t i = 0; !desktop && i < p.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t pixel = i / 4;
    // Runs of 97 pixels, one flat and two noisy: pixels 0 to 96 are flat, 97 to 290 noise, 291
    // starts flat again. The count runs on over row ends, so in a 1920 wide frame the pattern
    // shifts by 1920 % 291 = 174 pixels per row.
    const bool flat = (pixel / 97) % 3 == 0;
    p[i] = flat ? 10 : static_cast<std::uint8_t>(seed >> 24);
    p[i + 1] = flat ? 200 : static_cast<std::uint8_t>(seed >> 16);
    p[i + 2] = flat ? 77 : static_cast<std::uint8_t>(pixel);
    p[i + 3] = static_cast<std::uint8_t>(seed >> 8);  // ignored by the encoder
  }
  return p;
}

// The expected bytes, worked out without the encoder: the region's rows from top to bottom,
// blue-green-red turned into red-green-blue and the filler dropped. This is the layout Pillow's
// tobytes() gives for mode RGB.
std::string region_rgb(const std::vector<std::uint8_t>& p, const Case& c) {
  std::string rgb;
  rgb.reserve(static_cast<std::size_t>(c.width) * c.height * 3);
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      // Offsets count in whole frame rows, not region rows. With a frame 1023 wide, left 3 and top
      // 5, the first pixel is at (5 * 1023 + 3) * 4 = 20472.
      const std::uint8_t* px = &p[((static_cast<std::size_t>(c.top) + y) * c.frame_width + c.left + x) * 4];
      rgb.push_back(static_cast<char>(px[2]));
      rgb.push_back(static_cast<char>(px[1]));
      rgb.push_back(static_cast<char>(px[0]));
    }
  }
  return rgb;
}

// The fatal assertion needs a function returning void and leaves only this helper: the calling
// test goes on, already marked as failed.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// Pillow decodes the PNG fully and compares mode, size, gamma chunk and pixels.
constexpr const char* kCompare = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
assert im.mode == 'RGB', im.mode
assert im.size == (int(sys.argv[3]), int(sys.argv[4])), im.size
assert 'srgb' in im.info, im.info
assert im.tobytes() == open(sys.argv[2], 'rb').read(), 'pixels differ'
)";

// Gives each case a directory of its own for the files the outside programs read, and skips the
// cases when one of those programs is absent.
class DisplayPng : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once before the first case, so the tools are looked up a single time. Only the first one
  // absent is named. For pngcheck the status of `command -v` decides, since the `;` discards that
  // of the help call.
  static void SetUpTestSuite() {
    if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) missing = "python3-pil";
    else if (std::system("pngcheck -h >/dev/null 2>&1; command -v pngcheck >/dev/null") != 0) missing = "pngcheck";
  }
  void SetUp() override {
    // The skip returns from SetUp here, so `dir` stays empty and the test body does not run.
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterised test holds a slash, as in "DecodesToTheRegionPixels/one_pixel",
    // which would otherwise make a nested directory. The process id in the path keeps simultaneous
    // runs apart.
    std::replace(name.begin(), name.end(), '/', '-');
    dir = fs::temp_directory_path() / ("orvik-png-" + std::to_string(::getpid()) + "-" + name);
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // TearDown also follows a skipped SetUp, where no directory was made.
    if (!dir.empty()) fs::remove_all(dir);
  }
  static inline std::string missing;
  fs::path dir;
};

TEST_P(DisplayPng, DecodesToTheRegionPixels) {
  const Case& c = GetParam();
  const auto pixels = frame_pixels(c.frame_width, c.frame_height, c.desktop);
  // A strip count of 0 goes through the public function; any other is handed to encode_strips as
  // it stands, even above the number of rows.
  const std::string png =
      c.strips == 0
          ? orvik::encode_display_png(pixels, c.frame_width, c.frame_height, c.left, c.top, c.width, c.height)
          : orvik::display_png_detail::encode_strips(pixels, c.frame_width, c.frame_height, c.left, c.top, c.width,
                                                     c.height, c.strips);
  // Fixed settings: 8-bit truecolour, no interlacing, zlib stream at the fastest level.
  ASSERT_GT(png.size(), 45u);
  // The signature takes 8 bytes and the chunk length 4, so the first chunk type is at 12 and its
  // data begins at 16.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height fill bytes 16 to 23. Then come bit depth at 24, colour type at 25, and
  // compression, filter and interlace methods at 26 to 28.
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 2);
  EXPECT_EQ(png.substr(26, 3), std::string(3, '\0'));
  // IHDR ends with its checksum at bytes 29 to 32. The next chunk's length takes 33 to 36, so its
  // type is at 37.
  EXPECT_EQ(png.substr(37, 4), "sRGB");
  write_file(dir / "picture.png", png);
  write_file(dir / "expected.rgb", region_rgb(pixels, c));
  write_file(dir / "compare.py", kCompare);
  const std::string check = "pngcheck -q '" + (dir / "picture.png").string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0) << check;
  // The order must match the script's sys.argv: picture, expected pixels, width, height.
  const std::string compare = "/usr/bin/python3 '" + (dir / "compare.py").string() + "' '" +
                              (dir / "picture.png").string() + "' '" + (dir / "expected.rgb").string() + "' " +
                              std::to_string(c.width) + " " + std::to_string(c.height);
  EXPECT_EQ(std::system(compare.c_str()), 0) << compare;
  // The shell returns grep's status for the pipeline, so 0 means the phrase was found. pngcheck
  // takes the wording from the level bits in the zlib header.
  const std::string verbose = "pngcheck -v '" + (dir / "picture.png").string() +
                              "' | grep -q 'zlib: deflated, 32K window, superfast compression'";
  EXPECT_EQ(std::system(verbose.c_str()), 0) << verbose;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. "largest_frame" has exactly 16,777,216 pixels, the most allowed;
// "more_strips_than_rows" asks for 8 strips of 3 rows.
INSTANTIATE_TEST_SUITE_P(
    Regions, DisplayPng,
    ::testing::Values(Case{"one_pixel", 1, 1, 0, 0, 1, 1, 0},
                      Case{"one_row_whole_width", 1920, 1080, 0, 517, 1920, 1, 0},
                      Case{"one_row_many_strips", 1920, 1080, 0, 517, 1920, 1, 8},
                      Case{"odd_width_inner", 1023, 769, 3, 5, 1017, 761, 0},
                      Case{"odd_width_strips", 1023, 769, 3, 5, 1017, 761, 3},
                      Case{"strips_of_one_row", 641, 480, 1, 2, 639, 7, 7},
                      Case{"more_strips_than_rows", 200, 100, 0, 0, 5, 3, 8},
                      Case{"full_hd", 1920, 1080, 0, 0, 1920, 1080, 0},
                      Case{"full_hd_bottom_corner", 1920, 1080, 1100, 600, 820, 480, 0},
                      Case{"wide_8192", 8192, 64, 0, 0, 8192, 64, 0},
                      Case{"wide_8192_row_strips", 8192, 8, 0, 0, 8192, 8, 8},
                      Case{"tall_1_wide", 1, 8192, 0, 0, 1, 8192, 5},
                      Case{"largest_frame", 4096, 4096, 0, 0, 4096, 4096, 0},
                      Case{"desktop", 1920, 1080, 0, 0, 1920, 1080, 0, true},
                      Case{"desktop_one_strip", 1920, 1080, 0, 0, 1920, 1080, 1, true},
                      Case{"desktop_inner_strips", 1920, 1080, 7, 3, 1001, 1077, 5, true},
                      Case{"desktop_wide_8192", 8192, 200, 0, 0, 8192, 200, 3, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DisplayPngRegion, RefusesBadFramesAndRegions) {
  const std::vector<std::uint8_t> pixels(16 * 8 * 4);
  struct Bad {
    std::size_t size;
    std::uint32_t fw, fh, l, t, w, h;
  };
  // In order: no width, no height, left and top just past the edge, a region one column and one
  // row too far, a span 4 bytes short, an empty frame, and a huge width. The last frame is 8 x 16,
  // which still fits the 512 bytes, so only the region is wrong.
  for (const Bad& b : {Bad{16 * 8 * 4, 16, 8, 0, 0, 0, 1}, Bad{16 * 8 * 4, 16, 8, 0, 0, 1, 0},
                       Bad{16 * 8 * 4, 16, 8, 16, 0, 1, 1}, Bad{16 * 8 * 4, 16, 8, 0, 8, 1, 1},
                       Bad{16 * 8 * 4, 16, 8, 1, 0, 16, 1}, Bad{16 * 8 * 4, 16, 8, 0, 1, 1, 8},
                       Bad{16 * 8 * 4 - 4, 16, 8, 0, 0, 1, 1}, Bad{0, 0, 0, 0, 0, 1, 1},
                       Bad{16 * 8 * 4, 8, 16, 0, 0, 4294967295u, 1}}) {
    std::span<const std::uint8_t> span(pixels.data(), b.size);
    EXPECT_THROW(orvik::encode_display_png(span, b.fw, b.fh, b.l, b.t, b.w, b.h), std::invalid_argument);
    EXPECT_THROW(orvik::display_png_detail::encode_strips(span, b.fw, b.fh, b.l, b.t, b.w, b.h, 4),
                 std::invalid_argument);
  }
  // 8193 wide and more than 16,777,216 pixels are refused before the span is read.
  EXPECT_THROW(orvik::encode_display_png(std::span<const std::uint8_t>(), 8193, 1, 0, 0, 1, 1),
               std::invalid_argument);
  // Both sides are within 8192, but the product is 16,785,408, one row of 8192 above the limit.
  EXPECT_THROW(orvik::encode_display_png(std::span<const std::uint8_t>(), 8192, 2049, 0, 0, 1, 1),
               std::invalid_argument);
}

// The stream puts its message header in front of the picture: appending
// keeps those bytes and adds exactly the picture; a refused region adds none.
TEST(DisplayPngRegion, AppendsThePictureAfterWhatTheStringHolds) {
  const auto pixels = frame_pixels(1920, 1080);
  // The whole frame, a small inner region and the very last pixel.
  for (const auto& [left, top, width, height] :
       {std::array<std::uint32_t, 4>{0, 0, 1920, 1080}, {5, 7, 300, 20}, {1919, 1079, 1, 1}}) {
    // The explicit length keeps the zero bytes, at which a plain C string would end after one
    // character.
    std::string out("\x05\0\0\0{\"x\":}", 9);
    const std::string head = out;
    orvik::display_png_detail::append_display_png(out, pixels, 1920, 1080, left, top, width, height);
    EXPECT_EQ(out.substr(0, head.size()), head);
    // Comparing with a second encoding also requires the same input to give the same bytes each
    // time, however the threads are scheduled.
    EXPECT_EQ(out.substr(head.size()), orvik::encode_display_png(pixels, 1920, 1080, left, top, width, height))
        << width << "x" << height;
  }
  std::string out = "kept";
  EXPECT_THROW(orvik::display_png_detail::append_display_png(out, pixels, 1920, 1080, 0, 0, 1921, 1),
               std::invalid_argument);
  EXPECT_EQ(out, "kept");
}

// The rows' checksum agrees with zlib's for every length around its group
// and block sizes and for any starting value, bytes of 255 the largest sums.
TEST(DisplayPngChecksum, AgreesWithZlib) {
  std::vector<std::uint8_t> bytes(3 << 20);
  std::uint32_t seed = 99;
  for (std::uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  const std::vector<std::uint8_t> full(20000, 255);
  for (const std::vector<std::uint8_t>* data : std::initializer_list<const std::vector<std::uint8_t>*>{&bytes, &full}) {
    // 5552 is the longest run for which zlib can put off the modulo without overflowing 32 bits,
    // hence the lengths just around it and its double.
    for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 100, 5535, 5536, 5551, 5552, 5553, 11104, 11105, 19999}) {
      // 0xfff0fff0 has 65520 in both halves, the largest remainder modulo 65521, so the sums start
      // as high as they can.
      for (std::uint32_t start : {1u, 0u, 0xfff0fff0u, 0x12345678u}) {
        EXPECT_EQ(orvik::display_png_detail::rows_adler32(start, data->data(), size),
                  adler32_z(start, data->data(), size))
            << size << " bytes from " << start;
      }
    }
  }
  // 3,145,728 bytes in one call, over 566 runs of 5552, so the sums are reduced many times.
  EXPECT_EQ(orvik::display_png_detail::rows_adler32(1, bytes.data(), bytes.size()),
            adler32_z(1, bytes.data(), bytes.size()));
}

}  // namespace
