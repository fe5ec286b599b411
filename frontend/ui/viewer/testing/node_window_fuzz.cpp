// Random key, button, pointer and wheel events into the remote viewer
// canvas's input, random views around them, and random frame and canvas
// sizes into its painting. Every event produced must be one the node
// accepts; painting must stay inside the canvas (guard bytes around it) and
// inside the frame (the sanitizer's bounds). Run in a sanitizer build:
// node_window_fuzz SECONDS [SEED].
#include <cairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/node/input.h"
#include "frontend/node/testing/fuzz_values.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/ui/viewer/node_window_input.h"
#include "frontend/ui/viewer/node_window_paint.h"

namespace {

using orvik_fuzz::below;

// Shifts a draw from 0..65535 to -32768..32767, so negative positions and ones far beyond a canvas
// of at most 4000 pixels come up too.
int coordinate() { return int(below(65536)) - 32768; }

// The rectangle is computed from the same canvas and frame size the view carries, so the parts of
// a view agree with each other. Width and height are zeroed independently, which also gives frames
// with one side of 0.
orvik::NodeCanvasView random_view() {
  orvik::NodeCanvasView v;
  v.controlling = below(4) != 0;
  v.absolute = below(2) != 0;
  v.relative = below(2) != 0;
  v.frame_width = below(4) == 0 ? 0 : std::uint32_t(below(8193));
  v.frame_height = below(4) == 0 ? 0 : std::uint32_t(below(8193));
  v.rect = orvik::node_frame_rect(int(below(4000)) + 1, int(below(4000)) + 1, v.frame_width, v.frame_height);
  return v;
}

// The validator's exception is the verdict: the first event it rejects is printed with its
// arguments and ends the run. A step without events passes.
bool events_valid(const orvik::NodeCanvasStep& step) {
  for (const orvik::NodeCanvasEvent& e : step.events) {
    try {
      orvik::validate_node_input_arguments(e.action, e.arguments);
    } catch (const orvik::Error& error) {
      std::fprintf(stderr, "invalid %s event: %s\n", e.action.c_str(), e.arguments.toStyledString().c_str());
      return false;
    }
  }
  return true;
}

// The same input object goes through all rounds, so each event meets whatever state the earlier
// ones left behind.
bool input_round(orvik::NodeCanvasInput& in) {
  const bool controlling = below(4) != 0;
  switch (below(5)) {
    case 0:
      return events_valid(in.key(below(2) != 0, unsigned(below(4) == 0 ? orvik_fuzz::random_source() : below(300)),
                                 unsigned(below(2) == 0 ? orvik_fuzz::random_source() : 0xff00 + below(256)),
                                 controlling));
    case 1:
      return events_valid(in.button(below(2) != 0, unsigned(below(12)), controlling));
    case 2:
      return events_valid(in.motion(coordinate(), coordinate(), random_view()));
    case 3:
      return events_valid(in.wheel(int(orvik_fuzz::random_source()), controlling));
    default:
      // These two calls return no step to validate; they only change the state in which later
      // rounds run.
      if (below(2) == 0) in.set_pointer(coordinate(), coordinate());
      else in.forget_pointer();
      return true;
  }
}

bool paint_round() {
  constexpr std::size_t kGuard = 4096;
  const int width = int(below(1500)) + 1, height = int(below(1000)) + 1;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
  // The canvas lies between two guards of 4096 bytes. A 10x5 canvas has a stride of 40, hence 200
  // bytes of pixels in a block of 8392.
  std::vector<unsigned char> memory(kGuard * 2 + std::size_t(stride) * height, 0xA5);
  cairo_surface_t* canvas = cairo_image_surface_create_for_data(memory.data() + kGuard, CAIRO_FORMAT_RGB24, width,
                                                                height, stride);
  cairo_t* cr = cairo_create(canvas);
  orvik::DisplayFrame frame;
  frame.width = below(8) == 0 ? 0 : std::uint32_t(below(3000));
  frame.height = below(8) == 0 ? 0 : std::uint32_t(below(2000));
  std::size_t bytes = std::size_t(frame.width) * frame.height * 4;
  if (below(8) == 0 && bytes > 0) bytes = below(bytes);  // a buffer shorter than its size says
  frame.pixels.assign(bytes, std::uint8_t(below(256)));
  orvik::paint_node_frame(cr, width, height, below(16) == 0 ? nullptr : &frame);
  // The flush completes cairo's pending drawing, so the bytes may be read directly below.
  cairo_surface_flush(canvas);
  cairo_destroy(cr);
  cairo_surface_destroy(canvas);
  // One index walks the front guard upwards and the back guard downwards from the last byte.
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (memory[i] != 0xA5 || memory[memory.size() - 1 - i] != 0xA5) {
      std::fprintf(stderr, "painting wrote outside a %dx%d canvas (frame %ux%u)\n", width, height, frame.width,
                   frame.height);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  orvik_fuzz::random_source.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  orvik::NodeCanvasInput in;
  unsigned long long rounds = 0;
  // The clock is read once per 200 input rounds and one painting, so a run ends slightly late; 0
  // seconds makes no round and still succeeds.
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 200; ++i) {
      if (!input_round(in)) return 1;
    }
    if (!paint_round()) return 1;
    ++rounds;
  }
  std::printf("%llu rounds\n", rounds);
  return 0;
}
