// The viewer's paint and input costs. Goals: composing a 1920x1080 frame
// into a 1100x700 canvas within 3x of a memcpy of the canvas's bytes, and
// the remote viewer painting one there through cairo within 3x too; 1201
// pushes behind a blocked send under 100 ms (moves merge, nothing waits).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "frontend/platform/frame_channel.h"
#include "frontend/ui/viewer/node_window_paint.h"
#include "frontend/ui/viewer/viewer_frame.h"
#include "frontend/ui/viewer/viewer_input_queue.h"

namespace {

constexpr int kCanvasWidth = 1100, kCanvasHeight = 700;

orvik::DisplayFrame frame_1080p() {
  orvik::DisplayFrame frame;
  frame.width = 1920;
  frame.height = 1080;
  frame.pixels.resize(std::size_t(1920) * 1080 * 4);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = std::uint8_t(i * 31 + (i >> 12));
  return frame;
}

void BM_MemcpyCanvas(benchmark::State& state) {
  std::vector<std::uint32_t> from(std::size_t(kCanvasWidth) * kCanvasHeight, 7), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size() * 4));
}
BENCHMARK(BM_MemcpyCanvas);

void BM_Compose1080pInto1100x700(benchmark::State& state) {
  const orvik::DisplayFrame frame = frame_1080p();
  std::vector<std::uint32_t> canvas;
  for (auto _ : state) {
    orvik::compose_frame(frame, kCanvasWidth, kCanvasHeight, canvas);
    benchmark::DoNotOptimize(canvas.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(canvas.size() * 4));
}
BENCHMARK(BM_Compose1080pInto1100x700);

// The remote viewer's canvas painting into a cairo image of the canvas.
void BM_RemotePaint1080pInto1100x700(benchmark::State& state) {
  const orvik::DisplayFrame frame = frame_1080p();
  cairo_surface_t* canvas = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kCanvasWidth, kCanvasHeight);
  cairo_t* cr = cairo_create(canvas);
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::paint_node_frame(cr, kCanvasWidth, kCanvasHeight, &frame));
    cairo_surface_flush(canvas);
    benchmark::ClobberMemory();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(canvas);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCanvasWidth) * kCanvasHeight * 4);
}
BENCHMARK(BM_RemotePaint1080pInto1100x700);

// The first push's send blocks until the 1201 pushes are done.
void BM_1201PushesBehindABlockedSend(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> sending{false};
    orvik::ViewerInputQueue queue([&](const Json::Value&) {
      sending = true;
      std::unique_lock<std::mutex> lock(mutex);
      released.wait(lock, [&] { return release; });
      Json::Value ok(Json::objectValue);
      ok["ok"] = true;
      return ok;
    });
    Json::Value move(Json::objectValue);
    move["op"] = "input.move";
    move["mode"] = "absolute";
    queue.push(move);
    while (!sending) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1200; ++i) {
      move["x"] = i;
      move["y"] = i / 2;
      queue.push(move);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    released.notify_all();
    queue.wait_idle();
  }
}
BENCHMARK(BM_1201PushesBehindABlockedSend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
