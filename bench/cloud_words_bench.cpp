// `orvik cloud catalog` over a catalog of 1,000 pages of 200 items against
// curl fetching the same pages one after another from the same server (goal:
// within 1.5x of curl), and the command's peak memory against the items'
// JSON size (goal: within 2x; reported as counters).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "frontend/cloud/session/cloud_test_support.h"

namespace {

orvik_cloud_test::CloudPeer* peer = nullptr;
constexpr int kPages = 1000;
constexpr int kPageSize = 200;
double items_bytes = 0;

void BM_OrvikCatalog1000Pages(benchmark::State& state) {
  const std::string root = (peer->base / "root").string();
  long peak_kib = 0;
  for (auto _ : state) {
    const orvik_cloud_test::ProgramRun run = peer->orvik({"cloud", "catalog", "--root", root, "--json", "--timeout", "300000"});
    if (run.status != 0 || run.envelope["data"]["count"] != kPages * kPageSize) {
      state.SkipWithError(("catalog failed: " + run.out.substr(0, 400)).c_str());
      break;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    peak_kib = usage.ru_maxrss;
  }
  state.counters["peak_rss_mib"] = peak_kib / 1024.0;
  state.counters["items_json_mib"] = items_bytes / 1048576.0;
  state.counters["rss_per_json"] = peak_kib * 1024.0 / items_bytes;
}
BENCHMARK(BM_OrvikCatalog1000Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Curl1000Pages(benchmark::State& state) {
  const Json::Value credentials = orvik::cloud_account_credentials(30000, false);
  const std::string token = credentials["session"]["accessToken"].asString();
  const std::string script = (peer->base / "pages.sh").string();
  {
    std::ofstream out(script);
    out << "set -e\n";
    for (int p = 0; p < kPages; ++p) {
      out << "curl -sS -o /dev/null --cacert '" << peer->ca_file << "' -H 'Authorization: Bearer " << token
          << "' -H 'X-Request-ID: bench-" << p << "' '" << peer->origin << "/api/v1/catalog?limit=200"
          << (p ? "&cursor=p" + std::to_string(p * kPageSize) : std::string()) << "'\n";
    }
  }
  const std::string command = "sh '" + script + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_Curl1000Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  orvik_cloud_test::CloudPeer server;
  peer = &server;
  if (!server.open_signed_in()) return 1;
  items_bytes = server.control("POST", "/test/holdings", orvik::object({{"generate_catalog", kPages * kPageSize}}))
                    ["catalog_bytes"].asDouble();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.close_home();
  return 0;
}
