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
#include "frontend/ui/manager/testing/loopback_node.h"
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

// A loopback node whose machine lives in a second data root served by the
// built executable (ORVIK_EXE, else the one of this build).
orvik_node_settings_test::LoopbackNode& loopback() {
  static orvik_node_settings_test::LoopbackNode* node = [] {
    forms();
    const char* exe = std::getenv("ORVIK_EXE");
    const fs::path base = orvik::default_root().parent_path().parent_path();
    std::vector<std::string> env;
    for (const char* name : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      env.push_back(std::string(name) + "=" + std::getenv(name));
    }
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("LANG=C.UTF-8");
    auto* n = new orvik_node_settings_test::LoopbackNode(
        base / "r2", base / "node", env,
        exe ? exe : ORVIK_EXE_DEFAULT);
    n->create();
    return n;
  }();
  return *node;
}

// One display of the dialog's list, closed at once.
void BM_DialogDisplay(benchmark::State& state) {
  auto& node = loopback();
  auto dialog = node.dialog(orvik::manager_node_settings_journal(node.binding()));
  const orvik::native_list::Choose close = [](const orvik::native_list::Page&) {
    return std::optional<orvik::native_list::Choice>();
  };
  for (auto _ : state) dialog->open(orvik::native_list::Form(), close);
}
BENCHMARK(BM_DialogDisplay)->Unit(benchmark::kMillisecond);

// The node calls that display makes, made directly.
void BM_DisplayCalls(benchmark::State& state) {
  auto& node = loopback();
  const Json::Value binding = node.binding();
  const auto inventory = node.inventory();
  const auto action = node.action();
  for (auto _ : state) {
    benchmark::DoNotOptimize(inventory(15000));
    benchmark::DoNotOptimize(action(binding, Json::Value(), "show", "manager-settings-show-1"));
  }
}
BENCHMARK(BM_DisplayCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
