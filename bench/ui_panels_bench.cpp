// The manager's panels, measured in process through the command line:
//   - web_icon of a known name (and its allocations, which must be none);
//   - a confirmed disk cleanup through the resources page (list, plan, the
//     question, the plan again, the deletion, the list shown again) against
//     one plan and one deletion run directly;
//   - remember of one record in a history of 100 against one atomic write of
//     the same array;
//   - a Skill install through the setup page (check, preview, question,
//     install, check) against "setup --action install".
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "frontend/cli/router.h"
#include "frontend/platform/command_line.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/maintenance_ui.h"
#include "frontend/ui/forms/native_resource_ui.h"
#include "frontend/ui/forms/setup_ui.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/web_icon.h"

namespace fs = std::filesystem;

namespace {
// Compares what a user does in the manager's panels with the bare commands or writes behind it,
// and counts heap allocations during an icon lookup. home() builds, on first use, a temporary
// tree, environment and machine shared by the benchmarks other than the icon one, and main removes
// the tree. Scripted windows supply the choices and answers in the order the pages ask for them.
// Deleting a disk or installing the Skill uses up its starting state, so that state is prepared
// again in each iteration while the clock is paused.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Replaces the allocator of the whole program, so other threads are counted as well, and so is
// ordinary array new, whose default form calls this one. It must stand outside the unnamed
// namespace to act as the replacement. Relaxed order is enough because only the total matters.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The operator new above hands out malloc memory, so both the plain and the sized delete have to
// end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Home {
  fs::path base;
  fs::path root;
};

Home* fixture = nullptr;

Home& home() {
  if (fixture) return *fixture;
  char tmpl[] = "/tmp/orvik-panels-bench-XXXXXX";
  if (!mkdtemp(tmpl)) std::exit(1);
  // Both paths are built after mkdtemp has filled in the unique name.
  fixture = new Home{tmpl, fs::path(tmpl) / "root"};
  for (const char* d : {"home", "local", "config", "runtime", "home/.codex"}) fs::create_directories(fixture->base / d);
  // The variables and the runner are set before create, the first product command, so that nothing
  // is looked up in the real user's directories.
  setenv("HOME", (fixture->base / "home").c_str(), 1);
  setenv("LOCALAPPDATA", (fixture->base / "local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (fixture->base / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (fixture->base / "runtime").c_str(), 1);
  orvik::set_command_line_runner(&orvik::run_cli);
  orvik::call(fixture->root, {"create", "a", "--preset", "dos", "--disk-mib", "0"});
  return *fixture;
}

void BM_WebIcon(benchmark::State& state) {
  std::size_t bytes = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    auto icon = orvik::web_icon("arrow.svg");
    benchmark::DoNotOptimize(icon);
    bytes += icon ? icon->size() : 0;
  }
  // This is the total of the run, not a figure per iteration, so even a single allocation shows.
  // C++17 evaluates the right side of an assignment first, so the entry that counters makes for
  // the new name is not counted.
  state.counters["allocations"] = static_cast<double>(allocations.load() - before);
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_WebIcon);

// The data of `orvik --root ROOT ARGS...` run by the built executable.
Json::Value executable(const fs::path& root, const std::vector<std::string>& args) {
  // Each argument is wrapped in single quotes for the shell, so spaces are fine but no argument
  // may contain a single quote itself.
  std::string line = "'" ORVIK_EXE "' --root '" + root.string() + "'";
  for (const std::string& a : args) line += " '" + a + "'";
  FILE* out = popen(line.c_str(), "r");
  if (out == nullptr) std::abort();
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  pclose(out);
  const Json::Value envelope = orvik::decode(text);
  // The envelope, not the exit status from pclose, decides success. A failure carries the whole
  // envelope as its message, which retained_disk prints.
  if (!envelope["ok"].asBool()) throw orvik::Error("INTERNAL_ERROR", orvik::encode(envelope));
  return envelope["data"];
}

// A retained disk of machine "a": a 1 MiB disk made in disk0, then ejected.
std::string retained_disk() {
  const fs::path& root = home().root;
  // Names the command that failed in the message below: 0 is config show, 1 storage create, 2
  // media eject, 3 storage list.
  int step = 0;
  try {
    Json::Value config = orvik::call(root, {"config", "show", "a"});
    ++step;
    // Making the image runs a helper of the executable: the built one.
    config = executable(root, {"storage", "create", "a", "--device", "disk0", "--disk-mib", "1", "--format", "qcow2",
                               "--revision", config["config_revision"].asString()});
    ++step;
    // The revision is the one returned by storage create, since config was reassigned there; the
    // one read at the start predates that change.
    orvik::call(root, {"media", "eject", "a", "--device", "disk0", "--revision", config["config_revision"].asString()});
    ++step;
    std::string asset;
    for (const Json::Value& record : orvik::call(root, {"storage", "list"})) {
      // Disks cleaned up by earlier iterations may still be listed as removed and are passed over.
      // If several others remain, the last in the list wins; if none does, the result is empty.
      if (record["state"] != "removed") asset = record["asset_id"].asString();
    }
    return asset;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "retained disk, step %d: %s\n", step, e.what());
    std::abort();
  }
}

void BM_CleanupThroughThePage(benchmark::State& state) {
  const fs::path& root = home().root;
  const auto run = orvik::root_runner(root);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string asset = retained_disk();
    // The script follows the page: pick the plan action on this disk, say yes to the question,
    // then close the page when the list is shown again.
    orvik::forms_testing::ScriptedWindow window;
    window.choose("plan", asset);
    window.answer(true);
    window.close();
    state.ResumeTiming();
    orvik::native_resource_ui::assets(false, root.string(), window.former(), window.chooser(), window.confirmer(), run);
  }
}
BENCHMARK(BM_CleanupThroughThePage)->Unit(benchmark::kMillisecond);

void BM_CleanupDirect(benchmark::State& state) {
  const fs::path& root = home().root;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string asset = retained_disk();
    state.ResumeTiming();
    // With --plan the command only reports what it would delete; the second call, without it,
    // deletes. The page plans once more than this, after the question.
    orvik::call(root, {"storage", "cleanup", "--asset", asset, "--plan"});
    orvik::call(root, {"storage", "cleanup", "--asset", asset});
  }
}
BENCHMARK(BM_CleanupDirect)->Unit(benchmark::kMillisecond);

// Only the id varies with i, so records stay nearly equal in size and a repeated i gives an
// identical record.
Json::Value service_record(int i) {
  return orvik::object({{"request_id", "gui-service-" + std::to_string(i)},
                        {"operation", "install"},
                        {"resolved", false},
                        {"created_at", "2026-12-29T00:00:00Z"}});
}

void fill_history() {
  // home() must come first, so that history_path is asked for with the environment already
  // pointing into the temporary tree. Removing a file that does not exist is no error, so the
  // first fill works too.
  home();
  fs::remove(orvik::maintenance_ui::history_path());
  for (int i = 0; i < 100; ++i) orvik::maintenance_ui::remember(service_record(i));
}

void BM_Remember(benchmark::State& state) {
  fill_history();
  int i = 0;
  // The ids cycle through those fill_history stored: i = 99 gives gui-service-99 and i = 100 gives
  // gui-service-0 again. No id outside the original hundred is added.
  for (auto _ : state) orvik::maintenance_ui::remember(service_record(i++ % 100));
}
BENCHMARK(BM_Remember)->Unit(benchmark::kMicrosecond);

void BM_AtomicWriteHistory(benchmark::State& state) {
  fill_history();
  const fs::path path = orvik::maintenance_ui::history_path();
  // Read back and encoded once before the loop, so that only the write is timed.
  const std::string text = orvik::encode(orvik::maintenance_ui::history()) + "\n";
  // The flags of save_json, which remember writes with.
  for (auto _ : state) orvik::atomic_write(path, text, /*replace=*/true, /*retry=*/true, /*inherit_security=*/false);
}
BENCHMARK(BM_AtomicWriteHistory)->Unit(benchmark::kMicrosecond);

// Serves both install benchmarks, directly and as the page's runner, so both pay the same cost per
// command. Each option becomes a flag and its value, so action = install gives --action install.
Json::Value setup(const orvik::setup_ui::Options& options) {
  std::vector<std::string> argv = {"setup"};
  for (const auto& [key, value] : options) {
    argv.push_back("--" + key);
    // dry-run is a bare switch: its value is dropped.
    if (key != "dry-run") argv.push_back(value);
  }
  const Json::Value envelope = orvik::run_command_line(argv);
  // Aborting keeps a failed command from being timed as a quick one.
  if (!envelope["ok"].asBool()) std::abort();
  return envelope["data"];
}

// Takes away what an install left behind, and does nothing if there is none. Calling home() here
// also sets up the environment and the runner before the first setup command of either install
// benchmark.
void remove_skill() { fs::remove_all(home().base / "home" / ".agents"); }

void BM_SkillInstallThroughThePage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    remove_skill();
    orvik::forms_testing::ScriptedWindow window;
    // The script picks install, submits the form as offered, agrees to the question and closes the
    // page.
    window.choose("install");
    window.submit();
    window.answer(true);
    window.close();
    state.ResumeTiming();
    orvik::setup_ui::open(window.former(), window.chooser(), window.confirmer(), &setup);
  }
}
BENCHMARK(BM_SkillInstallThroughThePage)->Unit(benchmark::kMillisecond);

void BM_SkillInstallCommand(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    remove_skill();
    state.ResumeTiming();
    setup({{"action", "install"}, {"clients", "codex"}, {"scope", "user"}});
  }
}
BENCHMARK(BM_SkillInstallCommand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // fixture stays null when no benchmark that ran needed home(), for example with a filter that
  // selects only BM_WebIcon.
  if (fixture) fs::remove_all(fixture->base);
  return 0;
}
