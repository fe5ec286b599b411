// The recorder's per-frame costs at 1920x1080, 30 fps.
//
// Conversion: the SSE2 NV12 conversion of a whole frame (the direct path,
// frame size = canvas size) and the scaling converter onto 1280x720, each
// against a memcpy of the same 8,294,400-byte frame.
//
// Encoding: process CPU per frame of OpenH264 (as the recorder configures
// it: 6 Mbit/s, an IDR picture every ten seconds, one thread) over 120 frames of a
// screen that changes a little in every frame, and of x264 --preset
// ultrafast --tune zerolatency on the same NV12 frames read from a file
// (its CPU from the child's rusage). Counters: cpu_ms_per_frame.
//
// Real time: `orvik __record` (taskset to CPUs 0 and 1) recording a
// 1920x1080 desktop-like screen whose window a thread of the benchmark
// moves 30 times a second, for ORVIK_RECORDER_BENCH_SECONDS (60 by
// default); counters: the record's dropped_frames and frames_written, the
// process's CPU per frame and per second, and the bit rate's error against
// the configured 6 Mbit/s over the file and over its worst 10-second window
// (goal: within 20%).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "frontend/platform/canvas_nv12.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/ui/viewer/h264_encoder.h"
#include "frontend/ui/viewer/testing/frame_writer.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int kFrames = 120;

// A desktop-like picture: flat areas, text-like detail, a moving window.
orvik::DisplayFrame screen(int step) {
  orvik::DisplayFrame f;
  f.width = kWidth;
  f.height = kHeight;
  f.pixels.resize(size_t(kWidth) * kHeight * 4);
  std::mt19937 rng(7);
  uint32_t* p = reinterpret_cast<uint32_t*>(f.pixels.data());
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint32_t v = 0x00203040 + ((y / 40) % 2) * 0x00101010;
      if (y % 20 < 12 && x % 9 < 6 && (x / 9 + y / 20) % 3 == 0) v = 0x00E0E0E0;
      const uint32_t wx = 200 + uint32_t(step) * 8, wy = 150 + uint32_t(step) * 3;
      if (x >= wx && x < wx + 600 && y >= wy && y < wy + 400) v = 0x00F0F0F0 ^ ((x * y + uint32_t(step)) & 0x1F);
      p[size_t(y) * kWidth + x] = v;
    }
  }
  (void)rng;
  return f;
}

double process_cpu_ms() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double children_cpu_ms() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

const std::vector<std::vector<uint8_t>>& nv12_frames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> v;
    for (int i = 0; i < kFrames; ++i) v.push_back(orvik::canvas_nv12_unscaled_sse2(screen(i), kWidth, kHeight));
    return v;
  }();
  return frames;
}

void BM_MemcpyFrame(benchmark::State& state) {
  const orvik::DisplayFrame frame = screen(0);
  std::vector<uint8_t> copy(frame.pixels.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.pixels.data(), frame.pixels.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels.size()));
}
BENCHMARK(BM_MemcpyFrame);

// As the recorder converts: into one canvas kept from frame to frame.
void BM_Nv12Sse2Frame(benchmark::State& state) {
  const orvik::DisplayFrame frame = screen(0);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    orvik::canvas_nv12_unscaled_sse2(frame, kWidth, kHeight, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels.size()));
}
BENCHMARK(BM_Nv12Sse2Frame);

void BM_Nv12ScaledTo720p(benchmark::State& state) {
  const orvik::DisplayFrame frame = screen(0);
  for (auto _ : state) {
    std::vector<uint8_t> out = orvik::canvas_nv12(frame, 1280, 720);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.pixels.size()));
}
BENCHMARK(BM_Nv12ScaledTo720p);

void BM_OpenH264Encode1080p(benchmark::State& state) {
  const auto& frames = nv12_frames();
  double cpu = 0;
  int64_t encoded = 0;
  for (auto _ : state) {
    orvik::H264Encoder encoder(kWidth, kHeight, kFps, 6000000);
    orvik::H264Picture picture;
    const double before = process_cpu_ms();
    for (int i = 0; i < kFrames; ++i) encoder.encode(frames[size_t(i)], uint64_t(i) * 1000 / kFps, picture);
    cpu += process_cpu_ms() - before;
    encoded += kFrames;
  }
  state.counters["cpu_ms_per_frame"] = cpu / double(encoded);
}
BENCHMARK(BM_OpenH264Encode1080p)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_X264UltrafastEncode1080p(benchmark::State& state) {
  const auto& frames = nv12_frames();
  const std::filesystem::path input = std::filesystem::temp_directory_path() / ("orvik-bench-" + std::to_string(::getpid()) + ".nv12");
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  }
  double cpu = 0;
  int64_t encoded = 0;
  for (auto _ : state) {
    const double before = children_cpu_ms();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("x264", "x264", "--preset", "ultrafast", "--tune", "zerolatency", "--threads", "1", "--bitrate", "6000",
               "--keyint", "30", "--fps", "30", "--input-csp", "nv12", "--input-res", "1920x1080", "-o", "/dev/null",
               input.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("x264 failed");
      break;
    }
    cpu += children_cpu_ms() - before;
    encoded += kFrames;
  }
  std::filesystem::remove(input);
  if (encoded) state.counters["cpu_ms_per_frame"] = cpu / double(encoded);
}
BENCHMARK(BM_X264UltrafastEncode1080p)->Unit(benchmark::kMillisecond)->Iterations(2);

#ifdef ORVIK_BENCH_EXE
void BM_RecordProcess1080pOnTwoCores(benchmark::State& state) {
  namespace fs = std::filesystem;
  const char* env_seconds = std::getenv("ORVIK_RECORDER_BENCH_SECONDS");
  const int seconds = env_seconds ? std::atoi(env_seconds) : 60;
  const fs::path base = fs::temp_directory_path() / ("orvik-recorder-bench-" + orvik::uuid());
  for (const char* d : {"home", "local", "config", "data"}) fs::create_directories(base / d);
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  const fs::path root = base / "root";
  orvik::Store store(root, true);
  const fs::path dir = store.vm_dir("bench");
  const std::string id = "record-" + orvik::uuid();
  const std::string channel = "Local\\orvik-frame-run-" + orvik::uuid();
  const fs::path record = dir / "recordings" / (id + ".json");
  orvik::save_json(record, orvik::object({{"recording_id", id}, {"state", "starting"}, {"width", kWidth},
                                          {"height", kHeight}, {"fps", kFps}, {"bitrate", 6000000},
                                          {"path", (dir / "out.mp4").string()},
                                          {"partial_path", (dir / "out.mp4.partial.mp4").string()},
                                          {"frame_channel", channel},
                                          {"resolution_events", Json::Value(Json::arrayValue)}}));
  orvik::FileLock machine(dir / "runtime.lock", false);
  orvik_test::FrameWriter writer;
  if (!writer.open(channel, true)) {
    state.SkipWithError("cannot create the frame channel");
    return;
  }
  // The desktop-like picture with its window moving: detail in every frame.
  std::vector<orvik::DisplayFrame> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(screen(i * 5));
  std::atomic<bool> done{false};
  std::thread screen_thread([&] {
    uint32_t n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      const orvik::DisplayFrame& picture = pictures[n++ % pictures.size()];
      writer.publish_with(kWidth, kHeight, [&](uint32_t* pixels, size_t count) {
        std::memcpy(pixels, picture.pixels.data(), std::min(count * 4, picture.pixels.size()));
      });
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
  });
  for (auto _ : state) {
    const double before = children_cpu_ms();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("taskset", "taskset", "-c", "0,1", ORVIK_BENCH_EXE, "__record", "--root", root.c_str(), "--vm", "bench",
               "--recording", id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    orvik::save_json(dir / "recordings" / (id + ".stop"), orvik::object({{"recording_id", id}}));
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Json::Value result = orvik::read_json(record);
    if (result["state"] != "completed") state.SkipWithError(("recording ended " + orvik::encode(result)).c_str());
    const double frames = result["frames_written"].asDouble();
    state.counters["dropped_frames"] = result["dropped_frames"].asDouble();
    state.counters["frames_written"] = frames;
    const double cpu_ms = children_cpu_ms() - before;
    if (frames > 0) state.counters["cpu_ms_per_frame"] = cpu_ms / frames;
    state.counters["cpu_s_per_s"] = cpu_ms / 1000.0 / seconds;
    // The rate against the configured 6 Mbit/s: over the whole file and the
    // worst of its 10-second windows (ffprobe's packet times and sizes).
    const double duration_s = result["duration_ms"].asDouble() / 1000.0;
    if (duration_s > 0) state.counters["rate_error_pct"] = (result["bytes"].asDouble() * 8 / duration_s / 6e6 - 1) * 100;
    const std::string probe = "ffprobe -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 '" +
                              (dir / "out.mp4").string() + "'";
    std::vector<std::pair<double, double>> packets;
    if (FILE* pipe = ::popen(probe.c_str(), "r")) {
      double t = 0, size = 0;
      while (std::fscanf(pipe, "%lf,%lf", &t, &size) == 2) packets.emplace_back(t, size);
      ::pclose(pipe);
    }
    double worst = 0;
    for (double from = 0; from + 10 <= duration_s; from += 1) {
      double bits = 0;
      for (const auto& [t, size] : packets) {
        if (t >= from && t < from + 10) bits += size * 8;
      }
      worst = std::max(worst, std::abs(bits / 10 / 6e6 - 1) * 100);
    }
    state.counters["max_10s_rate_error_pct"] = worst;
  }
  done = true;
  screen_thread.join();
  fs::remove_all(base);
}
BENCHMARK(BM_RecordProcess1080pOnTwoCores)->Unit(benchmark::kSecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
