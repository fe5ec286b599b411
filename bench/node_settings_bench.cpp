// The node settings journals' speed: one page of the pending settings
// requests over 4096 record files against listing them with `find` and
// reading 64 with `cat`; `pending` of one journal through the storage guard
// against the plain journal's `pending`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/private_home.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/testing/settings_records.h"

namespace {

namespace fs = std::filesystem;

const Json::Value& owner() {
  static const Json::Value value = orvik::object({{"app_id", "app-1"}, {"owner_id", "owner-1"}});
  return value;
}

using orvik_node_settings_test::binding_of;

// 4096 pending records of the account in node-control/forms.
const fs::path& forms() {
  static const fs::path dir = [] {
    orvik_bench::private_home("orvik-node-settings-bench");
    const fs::path control = orvik::default_root().parent_path() / "node-control";
    fs::create_directories(control / "forms");
    for (int n = 0; n < 4096; ++n) orvik_node_settings_test::write_pending(control / "forms", n, owner());
    return control / "forms";
  }();
  return dir;
}

void BM_HistoryPageOf4096(benchmark::State& state) {
  forms();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::manager_node_settings_history_page(owner(), "", 15000));
  }
}
BENCHMARK(BM_HistoryPageOf4096)->Unit(benchmark::kMillisecond);

void BM_FindAndCat64(benchmark::State& state) {
  const std::string command = "cd '" + forms().string() +
                              "' && find . -maxdepth 1 -name 'gui-pending-node-settings-*.json' | sort | head -64 |"
                              " xargs cat > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindAndCat64)->Unit(benchmark::kMillisecond);

void BM_PendingThroughTheGuard(benchmark::State& state) {
  forms();
  const orvik::native_request_journal::Journal journal = orvik::manager_node_settings_journal(binding_of(7));
  for (auto _ : state) benchmark::DoNotOptimize(journal.pending());
}
BENCHMARK(BM_PendingThroughTheGuard)->Unit(benchmark::kMicrosecond);

void BM_PendingOfThePlainJournal(benchmark::State& state) {
  forms();
  const orvik::native_request_journal::Journal journal = orvik::native_request_journal::local(
      orvik::default_root().parent_path() / "node-control", orvik::manager_node_settings_scope(binding_of(7)));
  for (auto _ : state) benchmark::DoNotOptimize(journal.pending());
}
BENCHMARK(BM_PendingOfThePlainJournal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
