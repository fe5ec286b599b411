// Screenshots of a machine of another computer (run it with a built `orvik`
// and the guest kit's test CD; it needs a private network namespace, as the
// node tests do):
//   LocalCapture: B's own `orvik screen capture vm1`.
//   RemoteInfo: A's `orvik screen info vm1`, the selection, the channel
//     set-up and one description: the set-up the capture also pays.
//   RemoteCapture: A's `orvik screen capture vm1`. Goal: within 3x of
//     LocalCapture plus the channel set-up (RemoteInfo). Both count the
//     gateway requests of one command (both computers').
//   FrameWork/1024x768: in process, what a remote frame adds on both ends
//     for one 1024x768 frame: the PNG, its digest and chunk texts on the
//     node, each chunk's checks and the picture's decoding on the client;
//   LocalPng/1024x768: the local screenshot's own PNG of the same frame.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/node/screen.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/display_png.h"
#include "frontend/platform/ids.h"

namespace {

namespace fs = std::filesystem;

// Computer B serving vm1, running; A beside it.
class Computers : public orvik_node_test::ServedMachine {
 public:
  void TestBody() override {}
  bool start() {
    SetUp();
    if (IsSkipped() || HasFailure()) return false;
    b_data({"start", "vm1"});
    serving_ = std::make_unique<orvik_node_test::Serving>(b_.env, b_.base / "serve.out");
    return serving_->ready();
  }
  void stop() {
    serving_.reset();
    TearDown();
  }
  orvik_node_test::Computer& a() { return a_; }
  // Requests the gateway answered so far (both computers').
  double gateway_requests() { return static_cast<double>(server_.log("/api/v1/nodes").size()); }
  orvik_node_test::Computer& b() { return b_; }

 private:
  std::unique_ptr<orvik_node_test::Serving> serving_;
};

Computers* computers = nullptr;
int shot = 0;

// Seconds of one run of `args` on `computer`, which must succeed.
double timed(orvik_node_test::Computer& computer, std::vector<std::string> args, benchmark::State& state) {
  args.push_back("--json");
  const auto started = std::chrono::steady_clock::now();
  const orvik_cloud_test::ProgramRun r = computer.run(args);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (r.envelope["ok"] != true) state.SkipWithError(r.out.c_str());
  return seconds;
}

void LocalCapture(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path out = computers->b().base / ("local-" + std::to_string(shot++) + ".png");
    state.SetIterationTime(timed(computers->b(), {"screen", "capture", "vm1", "--output", out.string()}, state));
  }
}
BENCHMARK(LocalCapture)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void RemoteInfo(benchmark::State& state) {
  const double before = computers->gateway_requests();
  for (auto _ : state) state.SetIterationTime(timed(computers->a(), {"screen", "info", "vm1"}, state));
  state.counters["gateway_requests"] = (computers->gateway_requests() - before) / state.iterations();
}
BENCHMARK(RemoteInfo)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void RemoteCapture(benchmark::State& state) {
  const double before = computers->gateway_requests();
  for (auto _ : state) {
    const fs::path out = computers->a().base / ("remote-" + std::to_string(shot++) + ".png");
    state.SetIterationTime(timed(computers->a(), {"screen", "capture", "vm1", "--output", out.string()}, state));
  }
  state.counters["gateway_requests"] = (computers->gateway_requests() - before) / state.iterations();
}
BENCHMARK(RemoteCapture)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kWidth = 1024, kHeight = 768;

// A desktop-like frame: a title bar, gradient panels and text-like noise.
std::vector<std::uint8_t> desktop(std::uint32_t width, std::uint32_t height, std::uint32_t seed, std::uint32_t bar,
                                  std::uint32_t panel_w, std::uint32_t panel_h) {
  std::vector<std::uint8_t> p(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p[(std::size_t(y) * width + x) * 4];
      seed = seed * 1664525u + 1013904223u;
      if (y < bar) {
        px[0] = 60, px[1] = 50, px[2] = 40;
      } else if ((x / panel_w + y / panel_h) % 2) {
        px[0] = static_cast<std::uint8_t>(x), px[1] = static_cast<std::uint8_t>(y), px[2] = 128;
      } else {
        px[0] = px[1] = px[2] = (seed >> 28) < 3 ? 20 : 240;
      }
    }
  }
  return p;
}

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> pixels = desktop(kWidth, kHeight, 12345, 30, 128, 96);
  return pixels;
}

const Json::Value& bench_target() {
  static const Json::Value target = orvik::object({{"schema", "orvik-vm-target/1"},
                                                   {"ref", "node-" + std::string(32, 'a') + "/vm-" + std::string(32, '1')},
                                                   {"node_id", "node-" + std::string(32, 'a')},
                                                   {"root_id", "root-" + std::string(32, 'b')},
                                                   {"vm_id", "vm-" + std::string(32, '1')},
                                                   {"placement_revision", 1}});
  return target;
}

// The node's description of a changed frame carrying `png`.
Json::Value described(const std::string& png, std::uint32_t width, std::uint32_t height) {
  return orvik::object(
      {{"schema", "orvik-node-screen/1"}, {"request_id", "r1"}, {"target", bench_target()}, {"node_revision", 1},
       {"config_revision", 1}, {"observed_at", "2026-01-01T00:00:00Z"}, {"runtime_id", "run-1"},
       {"frame_id", 1}, {"width", width}, {"height", height}, {"cursor_composited", false},
       {"absolute_input", false}, {"relative_input", true},
       {"transfer", orvik::object({{"id", "screen-" + std::string(32, 'f')}, {"format", "png"},
                                   {"bytes", Json::UInt64(png.size())}, {"sha256", orvik::digest(png)},
                                   {"chunk_bytes", 262144}})}});
}

void FrameWork(benchmark::State& state) {
  const std::string id = "screen-" + std::string(32, 'f');
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string png = orvik::encode_display_png(frame(), kWidth, kHeight, 0, 0, kWidth, kHeight);
    const Json::Value& target = bench_target();
    const Json::Value d = described(png, kWidth, kHeight);
    orvik::NodeScreenResult result{d, std::string()};
    result.png.reserve(png.size());
    for (std::size_t offset = 0; offset < png.size(); offset += 262144) {
      const std::string part = png.substr(offset, 262144);
      const Json::Value chunk = orvik::object(
          {{"schema", "orvik-node-screen-chunk/1"}, {"request_id", "r1"}, {"target", target}, {"transfer_id", id},
           {"offset", Json::UInt64(offset)}, {"final", offset + part.size() == png.size()},
           {"chunk_sha256", orvik::digest(part)}, {"data", orvik::node_screen_base64(part)}});
      result.png += orvik::node_screen_chunk_data(chunk, d, offset);
    }
    orvik::validate_node_screen_png(result);
    bytes = png.size();
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(FrameWork)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 262144-byte chunk of bytes that do not repeat, as both ends handle it
// beside the peer channel: the node's base64, digest, message and its text
// (`Node`); the client's parse of that text, the payload's size check (its
// text again) and the chunk's checks (`Client`).
std::string chunk_text(const std::string& part, const Json::Value& d) {
  return orvik::encode(orvik::object({{"schema", "orvik-node-screen-chunk/1"}, {"request_id", "r1"},
                                      {"target", bench_target()}, {"transfer_id", d["transfer"]["id"]},
                                      {"offset", 0}, {"final", part.size() == d["transfer"]["bytes"].asUInt64()},
                                      {"chunk_sha256", orvik::digest(part)},
                                      {"data", orvik::node_screen_base64(part)}}));
}

std::string noise_chunk() {
  std::string part(262144, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : part) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return part;
}

void ChunkNode(benchmark::State& state) {
  const std::string part = noise_chunk();
  const Json::Value d = described(part + part, 1920, 1080);
  for (auto _ : state) benchmark::DoNotOptimize(chunk_text(part, d));
}
BENCHMARK(ChunkNode)->Unit(benchmark::kMillisecond);

// /1 as built, /0 with ORVIK_JSON_LONG_STRINGS=0: the parse and the size
// check by jsoncpp alone, as before.
void ChunkClient(benchmark::State& state) {
  const std::string part = noise_chunk();
  const Json::Value d = described(part + part, 1920, 1080);
  const std::string text = chunk_text(part, d);
  if (state.range(0) == 0) ::setenv("ORVIK_JSON_LONG_STRINGS", "0", 1);
  for (auto _ : state) {
    const Json::Value m = orvik::decode(text);
    benchmark::DoNotOptimize(orvik::encoded_size(m));
    benchmark::DoNotOptimize(orvik::node_screen_chunk_data(m, d, 0));
  }
  ::unsetenv("ORVIK_JSON_LONG_STRINGS");
}
BENCHMARK(ChunkClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void ChunkParse(benchmark::State& state) {
  const std::string part = noise_chunk();
  const Json::Value d = described(part + part, 1920, 1080);
  const std::string text = chunk_text(part, d);
  if (state.range(0) == 0) ::setenv("ORVIK_JSON_LONG_STRINGS", "0", 1);
  for (auto _ : state) benchmark::DoNotOptimize(orvik::decode(text));
  ::unsetenv("ORVIK_JSON_LONG_STRINGS");
}
BENCHMARK(ChunkParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

bool alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The chunk's own checks as they were made before the table decoder: each
// character (padding allowed), each again against where padding belongs,
// OpenSSL's block decoder, the digest (`ChunkCheck` is the check as built).
std::string openssl_chunk_check(const Json::Value& m, std::size_t length) {
  const std::string& data = m["data"].asString();
  for (const char c : data) {
    if (!alphabet(c) && c != '=') return std::string();
  }
  const std::size_t padding = (3 - length % 3) % 3;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i >= data.size() - padding ? data[i] != '=' : !alphabet(data[i])) return std::string();
  }
  std::string bytes(data.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  if (n < 0) return std::string();
  bytes.resize(length);
  return orvik::digest(bytes) == m["chunk_sha256"].asString() ? bytes : std::string();
}
void ChunkCheckOpenSsl(benchmark::State& state) {
  const std::string part = noise_chunk();
  const Json::Value d = described(part + part, 1920, 1080);
  const Json::Value m = orvik::decode(chunk_text(part, d));
  for (auto _ : state) benchmark::DoNotOptimize(openssl_chunk_check(m, part.size()));
}
BENCHMARK(ChunkCheckOpenSsl)->Unit(benchmark::kMillisecond);
void ChunkCheck(benchmark::State& state) {
  const std::string part = noise_chunk();
  const Json::Value d = described(part + part, 1920, 1080);
  const Json::Value m = orvik::decode(chunk_text(part, d));
  for (auto _ : state) benchmark::DoNotOptimize(orvik::node_screen_chunk_data(m, d, 0));
}
BENCHMARK(ChunkCheck)->Unit(benchmark::kMillisecond);
void ChunkWrite(benchmark::State& state) {
  const std::string part = noise_chunk();
  const Json::Value d = described(part + part, 1920, 1080);
  const Json::Value m = orvik::decode(chunk_text(part, d));
  for (auto _ : state) benchmark::DoNotOptimize(orvik::encode(m));
}
BENCHMARK(ChunkWrite)->Unit(benchmark::kMillisecond);

void LocalPng(benchmark::State& state) {
  // The local screenshot's conversion to RGB and its libpng write.
  std::vector<std::uint8_t> rgb(std::size_t(kWidth) * kHeight * 3);
  for (auto _ : state) {
    const std::uint8_t* in = frame().data();
    for (std::size_t p = 0; p < std::size_t(kWidth) * kHeight; ++p, in += 4) {
      rgb[p * 3] = in[2], rgb[p * 3 + 1] = in[1], rgb[p * 3 + 2] = in[0];
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(LocalPng)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1920x1080 desktop-like frame as the node sends it, with its description.
struct Picture1080 {
  std::vector<std::uint8_t> pixels;
  orvik::NodeScreenResult result;
};

const Picture1080& picture1080() {
  static const Picture1080 p = [] {
    Picture1080 out;
    out.pixels = desktop(1920, 1080, 777, 40, 160, 120);
    out.result.png = orvik::encode_display_png(out.pixels, 1920, 1080, 0, 0, 1920, 1080);
    out.result.description = described(out.result.png, 1920, 1080);
    return out;
  }();
  return p;
}

// libpng's simplified read of `png` into blue, green, red and alpha.
void libpng_bgra(const std::string& png, std::vector<std::uint8_t>& bgra) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, png.data(), png.size());
  image.format = PNG_FORMAT_BGRA;
  bgra.assign(PNG_IMAGE_SIZE(image), 0);
  png_image_finish_read(&image, nullptr, bgra.data(), 0, nullptr);
  png_image_free(&image);
}

// libpng's simplified read of the 1920x1080 picture into blue, green, red
// and alpha, alone: the floor of a viewer's decode.
void DecodeLibpngAlone1080(benchmark::State& state) {
  const std::string& png = picture1080().result.png;
  std::vector<std::uint8_t> bgra;
  for (auto _ : state) {
    libpng_bgra(png, bgra);
    benchmark::DoNotOptimize(bgra.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(DecodeLibpngAlone1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// The viewer client's whole check of the assembled picture (description,
// length, digest, decode) keeping the decoded pixels it hands to the viewer.
void DecodeCheckedKept1080(benchmark::State& state) {
  const orvik::NodeScreenResult& result = picture1080().result;
  std::vector<std::uint8_t> bgra;
  for (auto _ : state) {
    orvik::validate_node_screen_png(result, &bgra);
    benchmark::DoNotOptimize(bgra.data());
  }
}
BENCHMARK(DecodeCheckedKept1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same check discarding its pixels followed by a second decode of its
// own, as a viewer that decodes again would pay.
void DecodeCheckedThenAgain1080(benchmark::State& state) {
  const orvik::NodeScreenResult& result = picture1080().result;
  std::vector<std::uint8_t> bgra;
  for (auto _ : state) {
    orvik::validate_node_screen_png(result);
    libpng_bgra(result.png, bgra);
    benchmark::DoNotOptimize(bgra.data());
  }
}
BENCHMARK(DecodeCheckedThenAgain1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encode of the 1920x1080 picture alone: the node's floor per served
// changed frame.
void EncodeAlone1080(benchmark::State& state) {
  const std::vector<std::uint8_t>& pixels = picture1080().pixels;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::encode_display_png(pixels, 1920, 1080, 0, 0, 1920, 1080));
  }
}
BENCHMARK(EncodeAlone1080)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  benchmark::Initialize(&argc, argv);
  Computers pair;
  computers = &pair;
  if (!pair.start()) {
    std::fprintf(stderr, "the two computers are unavailable (a private network and the test CD are needed)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pair.stop();
  return 0;
}
