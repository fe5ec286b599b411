// The browser page in headless Chromium against the built orvik: the time
// from navigation to the drawn machine list with 100 machines (Navigation
// Timing), and from a key press in the page to the guest's serial echo of
// it. Each measurement is one run of frontend/web/testing/web_page.py, which
// prints "BENCH name milliseconds" lines; the benchmark reports their median
// as the iteration time and the worst as a counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<double> measure(const char* scenario, const char* name, std::string* output) {
  const char* exe = std::getenv("ORVIK_EXE");
  const std::string line = std::string("/usr/bin/python3 ") + ORVIK_WEB_PAGE + " '" + (exe && *exe ? exe : ORVIK_EXE) +
                           "' " + scenario + " 2>&1";
  std::vector<double> values;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return values;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    output->append(buffer);
    std::istringstream in(buffer);
    std::string tag, key;
    double value = 0;
    if (in >> tag >> key >> value && tag == "BENCH" && key == name) values.push_back(value);
  }
  ::pclose(pipe);
  return values;
}

void report(benchmark::State& state, const char* scenario, const char* name) {
  for (auto _ : state) {
    std::string output;
    std::vector<double> values = measure(scenario, name, &output);
    if (values.empty()) {
      state.SkipWithError(("no measurement: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0)).c_str());
      return;
    }
    std::sort(values.begin(), values.end());
    state.SetIterationTime(values[values.size() / 2] / 1000.0);
    state.counters["median_ms"] = values[values.size() / 2];
    state.counters["worst_ms"] = values.back();
    state.counters["samples"] = static_cast<double>(values.size());
  }
}

void BM_PageReady100Machines(benchmark::State& state) { report(state, "bench_ready", "page_ready_ms"); }
BENCHMARK(BM_PageReady100Machines)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KeyToSerialEcho(benchmark::State& state) { report(state, "bench_keys", "key_echo_ms"); }
BENCHMARK(BM_KeyToSerialEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
