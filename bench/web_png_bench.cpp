// The PNG of a whole 1920x1080 screen, as the browser stream sends it after
// every full repaint: the automatic choice, one strip, and fixed strip counts;
// beside them zlib's fastest level deflating the same rows on one thread,
// the picture's encoder before its own.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "frontend/platform/display_png.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// A desktop-like picture: flat panels, gradients, and text-like noise.
const std::vector<std::uint8_t>& screen() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* px = &p[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        seed = seed * 1664525u + 1013904223u;
        if (y < 40) {
          px[0] = 60, px[1] = 50, px[2] = 40;
        } else if ((x / 240 + y / 135) % 2) {
          px[0] = static_cast<std::uint8_t>(x), px[1] = static_cast<std::uint8_t>(y), px[2] = 128;
        } else {
          const bool ink = (seed >> 28) < 3;
          px[0] = px[1] = px[2] = ink ? 20 : 240;
        }
        px[3] = 0;
      }
    }
    return p;
  }();
  return pixels;
}

// Processor time of the whole process (every strip's thread), in seconds.
double process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A screen of executable bytes, as the churn guest draws: this program's
// own file, repeated, as 32-bit pixels.
const std::vector<std::uint8_t>& executable() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) bytes.push_back(0);
    std::vector<std::uint8_t> p(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = bytes[i % bytes.size()];
    return p;
  }();
  return pixels;
}

void BM_DisplayPngFullHd(benchmark::State& state) {
  const auto& pixels = screen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string png = orvik::encode_display_png(pixels, kWidth, kHeight, 0, 0, kWidth, kHeight);
    bytes = png.size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DisplayPngFullHd)->Unit(benchmark::kMillisecond)->UseRealTime();

// A guest that fills the screen with noise: nearly nothing to compress,
// the slowest case for deflate.
const std::vector<std::uint8_t>& noise() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(kWidth) * kHeight * 4);
    std::uint32_t seed = 987654321;
    for (std::uint8_t& byte : p) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return p;
  }();
  return pixels;
}

void BM_DisplayPngFullHdNoise(benchmark::State& state) {
  const auto& pixels = noise();
  const auto strips = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvik::display_png_detail::encode_strips(pixels, kWidth, kHeight, 0, 0, kWidth, kHeight, strips));
  }
}
BENCHMARK(BM_DisplayPngFullHdNoise)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DisplayPngFullHdStrips(benchmark::State& state) {
  const auto& pixels = screen();
  const auto strips = static_cast<unsigned>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string png =
        orvik::display_png_detail::encode_strips(pixels, kWidth, kHeight, 0, 0, kWidth, kHeight, strips);
    bytes = png.size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DisplayPngFullHdStrips)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The churn guest's kind of screen: the processor time of one picture
// (all threads), the figure the stream's budget of 33 ms is about.
void BM_DisplayPngFullHdExecutable(benchmark::State& state) {
  const auto& pixels = executable();
  const auto strips = static_cast<unsigned>(state.range(0));
  std::size_t bytes = 0;
  const double cpu0 = process_cpu();
  for (auto _ : state) {
    std::string png =
        orvik::display_png_detail::encode_strips(pixels, kWidth, kHeight, 0, 0, kWidth, kHeight, strips);
    bytes = png.size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.counters["cpu_ms_per_picture"] =
      (process_cpu() - cpu0) * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_DisplayPngFullHdExecutable)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small damaged rectangle (a text cursor line), which stays on one thread.
void BM_DisplayPngSmallRegion(benchmark::State& state) {
  const auto& pixels = screen();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::encode_display_png(pixels, kWidth, kHeight, 300, 500, 640, 32));
  }
}
BENCHMARK(BM_DisplayPngSmallRegion)->Unit(benchmark::kMicrosecond);

}  // namespace

// zlib's level 1 over the rows the PNG holds (filter byte 0, then red,
// green, blue), with their adler32: what the encoder cost before its own.
void BM_ZlibLevel1(benchmark::State& state) {
  const auto& pixels = state.range(0) == 0 ? screen() : state.range(0) == 1 ? executable() : noise();
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(kWidth) * kHeight * 3 + kHeight);
  std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(rows.size())));
  std::size_t bytes = 0;
  const double cpu0 = process_cpu();
  for (auto _ : state) {
    std::uint8_t* row = rows.data();
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      *row++ = 0;
      const std::uint8_t* px = &pixels[static_cast<std::size_t>(y) * kWidth * 4];
      for (std::uint32_t x = 0; x < kWidth; ++x, px += 4, row += 3) {
        row[0] = px[2];
        row[1] = px[1];
        row[2] = px[0];
      }
    }
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = rows.data();
    z.avail_in = static_cast<uInt>(rows.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    bytes = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(adler32_z(1, rows.data(), rows.size()));
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  state.counters["cpu_ms_per_picture"] =
      (process_cpu() - cpu0) * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
// 0: the desktop, 1: executable bytes, 2: noise.
BENCHMARK(BM_ZlibLevel1)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
