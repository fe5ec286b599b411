// One pass of the network editor's machine page and of its registry page,
// against the commands each pass runs, all in this process on one private
// data root: a machine with 16 adapters and 64 named networks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "frontend/cli/router.h"
#include "frontend/platform/command_line.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/network/network_ui.h"

namespace fs = std::filesystem;

namespace {

// Times four benchmarks against one prepared data root. `shared` builds that root on first use,
// before the caller's timing loop starts, and later benchmarks reuse it. Two benchmarks issue
// commands through `call`; the other two open an Editor whose callbacks stand in for a user who
// picks nothing. The page callback also stores its row count, which is compared with the fixture's
// size after the loop, so a half-filled root ends in an error rather than a figure.
struct Root {
  Root() {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/orvik-network-ui-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    base = tmpl;
    // These are set before the first command runs, so per-user folders looked up through them fall
    // below `base` and the user's own data stays out of it.
    for (const char* v : {"HOME", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const fs::path dir = base / v;
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all);
      setenv(v, dir.c_str(), 1);
    }
    root = base / "root";
    orvik::set_command_line_runner(&orvik::run_cli);
    orvik::call(root, {"create", "a", "--preset", "dos", "--disk-mib", "0"});
    const fs::path file = base / "doc.json";
    // Even numbers give shared-nat and odd ones internal, 32 of each. Each round overwrites the
    // same doc.json, so a create has to finish before the next save.
    for (int i = 0; i < 64; ++i) {
      orvik::save_json(file, orvik::object({{"name", "net" + std::to_string(i)}, {"type", i % 2 ? "internal" : "shared-nat"}}));
      orvik::call(root, {"network", "create", "--file", file.string()});
    }
    // Starts at 1 and adds 15 adapters; the check for 16 rows counts on `create` having already
    // given the machine one.
    for (int i = 1; i < 16; ++i) {
      // Read again in each round, so an add names the revision left by the add before it.
      const std::string revision = orvik::encode(orvik::call(root, {"show", "a"})["config"]["config_revision"]);
      orvik::save_json(file, orvik::object({{"mode", "nat"}, {"model", "e1000"}, {"enabled", true},
                                            {"link_state", "disconnected"}}));
      orvik::call(root, {"network", "nic", "add", "a", "--revision", revision, "--file", file.string()});
    }
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  fs::path root;
};

Root& shared() {
  static Root r;
  return r;
}

// The page callback writes through `rows` on each showing, so the pointed-to variable has to
// outlive the returned Editor.
orvik::network_ui::Editor editor(const std::string& machine, std::size_t* rows) {
  Root& r = shared();
  auto page = [rows](const orvik::native_list::Page& p) -> std::optional<orvik::native_list::Choice> {
    *rows = p.rows.size();
    return std::nullopt;
  };
  auto form = [](const std::string&, const std::vector<orvik::network_ui::Field>&, const orvik::native_list::Submit&,
                 bool, const std::string&) { return false; };
  return orvik::network_ui::Editor(r.root, machine, form, orvik::root_runner(r.root),
                                   [](const std::string&) { return false; }, page,
                                   orvik::native_request_journal::local(r.root, "network"));
}

void BM_MachinePageCommands(benchmark::State& state) {
  Root& r = shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::call(r.root, {"show", "a"}));
    benchmark::DoNotOptimize(orvik::call(r.root, {"network", "show", "a"}));
    benchmark::DoNotOptimize(orvik::call(r.root, {"network", "list"}));
  }
}
BENCHMARK(BM_MachinePageCommands)->Unit(benchmark::kMillisecond);

void BM_MachinePagePass(benchmark::State& state) {
  std::size_t rows = 0;
  auto e = editor("a", &rows);
  for (auto _ : state) e.open();
  if (rows != 16) state.SkipWithError("the page does not show 16 adapters");
}
BENCHMARK(BM_MachinePagePass)->Unit(benchmark::kMillisecond);

void BM_NetworkList(benchmark::State& state) {
  Root& r = shared();
  for (auto _ : state) benchmark::DoNotOptimize(orvik::call(r.root, {"network", "list"}));
}
BENCHMARK(BM_NetworkList)->Unit(benchmark::kMillisecond);

void BM_RegistryPass(benchmark::State& state) {
  std::size_t rows = 0;
  // With an empty machine name the Editor shows the networks themselves, hence 64 rows and not 16.
  auto e = editor("", &rows);
  for (auto _ : state) e.open();
  if (rows != 64) state.SkipWithError("the page does not show 64 networks");
}
BENCHMARK(BM_RegistryPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
