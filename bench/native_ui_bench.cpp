// Icon painting against a plain copy of its 25600 bytes, and the time to
// build, lay out and show a form of 20 fields.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "frontend/ui/native/form.h"
#include "frontend/ui/native/icons.h"
#include "frontend/ui/native/native.h"

namespace {

// The baseline for the two icon benchmarks: 25600 bytes are 80 x 80 pixels of 4 bytes, so all
// three report bytes per second for the same amount of data.
void BM_Memcpy25600(benchmark::State& state) {
  std::vector<unsigned char> from(25600, 7), to(25600);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    // Nothing reads `to`, so without this pair the compiler could drop the copy and time an empty
    // loop.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 25600);
}
BENCHMARK(BM_Memcpy25600);

void BM_BlendIcon80(benchmark::State& state) {
  std::uint32_t pixels[6400];
  for (auto _ : state) {
    orvik::blend_icon(orvik::ui::Icon::settings, orvik::rgb(0x17, 0x28, 0x3D), orvik::rgb(255, 255, 255), pixels);
    benchmark::DoNotOptimize(pixels);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 25600);
}
BENCHMARK(BM_BlendIcon80);

// Draws the icon and colours of BM_BlendIcon80 through a cairo context instead of into a bare
// array. Surface and context are made once, outside the timed loop.
void BM_PaintIcon80(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 80, 80);
  cairo_t* cr = cairo_create(surface);
  for (auto _ : state) {
    orvik::paint_icon(cr, {0, 0, 80, 80}, orvik::ui::Icon::settings, orvik::rgb(0x17, 0x28, 0x3D),
                      orvik::rgb(255, 255, 255));
    // Cairo may hold drawing back; the flush makes it finish inside the iteration that asked for
    // it.
    cairo_surface_flush(surface);
    benchmark::ClobberMemory();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  state.SetBytesProcessed(state.iterations() * 25600);
}
BENCHMARK(BM_PaintIcon80);

// From the call to the form's first frame on the display, closed again at
// once (the close is included).
void BM_Form20Shown(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display");
    return;
  }
  orvik::native_init();
  for (auto _ : state) {
    std::vector<orvik::Field> fields(20);
    for (int i = 0; i < 20; ++i) {
      fields[i].key = "field" + std::to_string(i);
      fields[i].label = "Field number " + std::to_string(i);
      fields[i].value = "value " + std::to_string(i);
      if (i % 5 == 4) fields[i].choices = {"one", "two", "three"};
    }
    orvik::Form form;
    // Once the form has drawn its first frame, close it.
    g_timeout_add(1, +[](gpointer) -> gboolean {
      // The timer is added before show(), so early ticks may find no window yet; they return
      // G_SOURCE_CONTINUE and look again about 1 ms later.
      GtkWidget* window = orvik::modal_form_owner;
      if (window == nullptr || !gtk_widget_get_mapped(window)) return G_SOURCE_CONTINUE;
      GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
      // A mapped window need not have drawn anything, so the frame counter must have reached 1 as
      // well.
      if (clock == nullptr || gdk_frame_clock_get_frame_counter(clock) < 1) return G_SOURCE_CONTINUE;
      gtk_window_close(GTK_WINDOW(window));
      return G_SOURCE_REMOVE;
    }, nullptr);
    form.show(nullptr, "Twenty fields", std::move(fields), [](const orvik::FormValues&) {}, false, "");
  }
}
BENCHMARK(BM_Form20Shown)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
