// The browser page's screen canvas in headless Chromium against the built
// orvik, fed a 1920x1080 stream at up to 30 pictures/s: from a stand-in
// /frames peer with pre-encoded pictures (the page alone) and from the
// service with the churn guest (end to end). Each benchmark is one run of
// bench/web_canvas.py, whose "BENCH source_name value" lines become the
// counters; the iteration time is the median interval between drawings.
// ORVIK_EXE (read by the script) runs another build's orvik.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, double> measure(const std::string& source, std::string* output) {
  std::string line = std::string("/usr/bin/python3 ") + ORVIK_WEB_CANVAS + " '" + ORVIK_BUILD_DIR + "' --source " +
                     source + " 2>&1";
  std::map<std::string, double> values;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return values;
  char buffer[4096];
  const std::string prefix = source + "_";
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    output->append(buffer);
    std::istringstream in(buffer);
    std::string tag, key;
    double value = 0;
    if (in >> tag >> key >> value && tag == "BENCH" && key.rfind(prefix, 0) == 0) values[key.substr(prefix.size())] = value;
  }
  ::pclose(pipe);
  return values;
}

void report(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    std::string output;
    const std::map<std::string, double> values = measure(source, &output);
    if (!values.count("drawn_per_s")) {
      state.SkipWithError(("no measurement: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0)).c_str());
      return;
    }
    state.SetIterationTime(values.at("interval_ms_median") / 1000.0);
    for (const auto& [name, value] : values) state.counters[name] = value;
  }
}

void BM_CanvasStandIn1080p30(benchmark::State& state) { report(state, "standin"); }
BENCHMARK(BM_CanvasStandIn1080p30)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CanvasServiceChurn1080p(benchmark::State& state) { report(state, "service"); }
BENCHMARK(BM_CanvasServiceChurn1080p)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
