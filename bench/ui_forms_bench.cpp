// The GUI request journal and a storage page pass, measured in process:
//   - begin + resolve of one record against two atomic writes of it (the
//     journal adds a lock and a read to what the disk must do anyway);
//   - pending against read_json of the same record;
//   - one pass of the storage page (journal read, "show", page built) of a
//     machine with 12 devices in a root of 1,000 machines, against the
//     "show" it runs;
//   - a screenshot from the capture panel (its form, the command, the
//     result view) against the "screen capture" it runs, on a running
//     machine with the test CD (skipped without the CD).
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "frontend/cli/router.h"
#include "frontend/platform/command_line.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/capture_ui.h"
#include "frontend/ui/forms/machine_editor.h"

namespace fs = std::filesystem;

namespace {

// Times journal writes and reads, the storage page and screenshots, each beside a baseline that
// does the underlying work alone. The first benchmark to call root() builds a temporary tree,
// shared through fixture, and main deletes it at the end. Product commands go in process through
// orvik::call, except that the machine for screenshots is started by the executable. The pages
// need no window, because lambdas answer in place of the user. Registration order matters: that
// extra machine joins the root only after the storage and show benchmarks have run.
struct Root {
  fs::path home;
  fs::path root;
  std::string vm;
};

// Null until root() first runs; main reads it to tell whether there is anything to clean up.
Root* fixture = nullptr;

std::string hex_id(std::mt19937_64& random) {
  static const char digits[] = "0123456789abcdef";
  std::string id = "vm-";
  for (int i = 0; i < 32; ++i) id += digits[random() % 16];
  return id;
}

// A root with one machine of 12 devices made by the product and 999 copies.
Root& root() {
  if (fixture) return *fixture;
  char tmpl[] = "/tmp/orvik-forms-bench-XXXXXX";
  // mkdtemp rewrites the X characters of tmpl in place, so the path is taken from tmpl only
  // afterwards.
  if (!mkdtemp(tmpl)) std::exit(1);
  fixture = new Root;
  fixture->home = tmpl;
  for (const char* d : {"home", "local", "config", "runtime"}) fs::create_directories(fixture->home / d);
  // The environment is redirected before the first product command, so that whatever the product
  // derives from these variables lands in the temporary tree.
  setenv("HOME", (fixture->home / "home").c_str(), 1);
  setenv("LOCALAPPDATA", (fixture->home / "local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (fixture->home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (fixture->home / "runtime").c_str(), 1);
  fixture->root = fixture->home / "root";
  orvik::set_command_line_runner(&orvik::run_cli);
  Json::Value config = orvik::call(fixture->root, {"create", "m0000", "--preset", "dos", "--disk-mib", "0"});
  fixture->vm = config["vm_id"].asString();
  // Adds v0 to v8 in slots 0 to 8. BM_StoragePagePass insists on 12 rows, so the created
  // configuration has to bring three devices itself; a preset with another number needs another
  // loop bound.
  for (int i = 0; i < 9; ++i) {
    config["devices"].append(orvik::object({{"id", "v" + std::to_string(i)}, {"kind", "disk"}, {"bus", "virtio"}, {"slot", i}}));
  }
  const fs::path vms = fixture->root / "vms";
  orvik::save_json(vms / fixture->vm / "config.json", config);
  const std::string model = orvik::encode(config);
  std::mt19937_64 random(42);
  for (int i = 1; i < 1000; ++i) {
    std::string copy = model;
    const std::string id = hex_id(random);
    // Only the first occurrence of the id is replaced. The find must succeed here and for the name
    // below, because replace throws std::out_of_range when given npos.
    copy.replace(copy.find(fixture->vm), fixture->vm.size(), id);
    char name[16];
    std::snprintf(name, sizeof name, "m%04d", i);
    // 14 is the length of the matched text: 6 for the quoted key, 1 for the colon, 7 for the
    // quoted value. The match relies on encode putting no space after the colon. For i = 7 the
    // copy is named m0007.
    copy.replace(copy.find("\"name\":\"m0000\""), 14, std::string("\"name\":\"") + name + "\"");
    fs::create_directories(vms / id);
    std::ofstream(vms / id / "config.json") << copy << "\n";
  }
  return *fixture;
}

// The 200-character signature gives every record the same bulk, so the journal and plain-file
// benchmarks handle comparable amounts of data.
Json::Value record(const std::string& id) {
  return orvik::object({{"request_id", id}, {"signature", std::string(200, 's')}});
}

void BM_JournalBeginResolve(benchmark::State& state) {
  auto journal = orvik::native_request_journal::local(root().home / "journal", "bench");
  int n = 0;
  for (auto _ : state) {
    // Each iteration takes a new id and resolves it before the next begins, so unresolved records
    // do not pile up while the journal is timed.
    const std::string id = "id-" + std::to_string(++n);
    journal.begin(record(id));
    journal.resolve(id);
  }
}
BENCHMARK(BM_JournalBeginResolve)->Unit(benchmark::kMicrosecond);

void BM_TwoAtomicWrites(benchmark::State& state) {
  const fs::path file = root().home / "writes" / "record.json";
  fs::create_directories(file.parent_path());
  const std::string text = orvik::encode(record("id")) + "\n";
  for (auto _ : state) {
    // One write stands for begin and one for resolve. The flags are replace on, retry off and
    // inherit_security off.
    orvik::atomic_write(file, text, true, false, false);
    orvik::atomic_write(file, text, true, false, false);
  }
}
BENCHMARK(BM_TwoAtomicWrites)->Unit(benchmark::kMicrosecond);

void BM_JournalPending(benchmark::State& state) {
  auto journal = orvik::native_request_journal::local(root().home / "pending", "bench");
  // Begun before the loop and left unresolved, so that pending has a record to find.
  journal.begin(record("id"));
  for (auto _ : state) benchmark::DoNotOptimize(journal.pending());
}
BENCHMARK(BM_JournalPending)->Unit(benchmark::kMicrosecond);

void BM_ReadJson(benchmark::State& state) {
  // The path spells out where the journal of BM_JournalPending keeps its file, so it must follow
  // the directory and the key given there. That benchmark is registered earlier and leaves its
  // record unresolved, so in a full run both read the same data.
  const fs::path file = root().home / "pending" / "forms" / "gui-pending-bench.json";
  orvik::native_request_journal::local(root().home / "pending", "bench");
  for (auto _ : state) benchmark::DoNotOptimize(orvik::read_json(file));
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMicrosecond);

void BM_StoragePagePass(benchmark::State& state) {
  Root& r = root();
  auto run = [&](std::vector<std::string> argv) { return orvik::call(r.root, std::move(argv)); };
  std::size_t rows = 0;
  // Plays the user: notes how many rows the page offers, then returns no choice, which ends the
  // page. Each storage() call is thus a single pass.
  auto choose = [&](const orvik::native_list::Page& page) {
    rows = page.rows.size();
    return std::optional<orvik::native_list::Choice>();
  };
  orvik::machine_ui::Editor editor(r.root, r.vm, nullptr, run, nullptr, choose, nullptr, &orvik::catalog_choices,
                                   orvik::native_request_journal::local(r.root, r.vm), nullptr);
  for (auto _ : state) editor.storage();
  // Checked after the loop, so it costs no measured time. It stops an empty or shortened page from
  // passing as a fast one.
  if (rows != 12) state.SkipWithError("the page does not show 12 devices");
}
BENCHMARK(BM_StoragePagePass)->Unit(benchmark::kMillisecond);

void BM_Show(benchmark::State& state) {
  Root& r = root();
  for (auto _ : state) benchmark::DoNotOptimize(orvik::call(r.root, {"show", r.vm}));
}
BENCHMARK(BM_Show)->Unit(benchmark::kMillisecond);

// A machine of the root started by the executable (its supervisor must be
// the product, not this program); empty when it cannot run here.
std::string running_machine() {
  static std::string name;
  static bool tried = false;
  if (tried) return name;
  // Set before the work, so a failed attempt is not repeated: later calls return the empty name at
  // once.
  tried = true;
  Root& r = root();
  if (!fs::exists(ORVIK_BENCH_CD)) return name;
  Json::Value config = orvik::call(r.root, {"create", "shot", "--preset", "dos", "--disk-mib", "0"});
  orvik::call(r.root, {"media", "attach", "shot", "--device", "cd0", "--path", ORVIK_BENCH_CD, "--format", "raw",
                       "--revision", std::to_string(config["config_revision"].asUInt())});
  pid_t pid = fork();
  if (pid == 0) {
    // execl returns only on failure. The cast is needed because a variadic call must end in an
    // argument of pointer type.
    execl(ORVIK_EXE, ORVIK_EXE, "--root", r.root.c_str(), "start", "shot", (char*)nullptr);
    // _exit skips the exit handlers and unflushed stdio buffers copied from the benchmark process,
    // which belong to the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status of the start command is not consulted. The name is filled in only if show
  // reports the machine as running.
  if (orvik::call(r.root, {"show", "shot"})["runtime"]["state"] == "running") name = "shot";
  return name;
}

void BM_PanelScreenshot(benchmark::State& state) {
  // Whichever screenshot benchmark runs first starts the machine here, before timing begins.
  const std::string vm = running_machine();
  if (vm.empty()) {
    state.SkipWithError("no running machine (test CD missing or start failed)");
    return;
  }
  Root& r = root();
  const fs::path out = r.home / "panel.png";
  orvik::capture_ui::Editor editor;
  editor.vm = vm;
  editor.run = [&](std::vector<std::string> argv) { return orvik::call(r.root, std::move(argv)); };
  // Stands in for both windows of the panel. The read-only one is the result view and is just
  // dismissed; the other is the form, submitted with a fixed path so that the picture can be
  // removed afterwards.
  editor.form = [&](const std::string&, const std::vector<orvik::network_ui::Field>&,
                    const orvik::native_list::Submit& submit, bool read_only, const std::string&) {
    if (read_only) return false;
    submit({{"location", "custom"}, {"output", out.string()}});
    return true;
  };
  for (auto _ : state) {
    editor.capture();
    // The picture is deleted off the clock, so that each capture writes a new file instead of
    // meeting the last one.
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PanelScreenshot)->Unit(benchmark::kMillisecond);

void BM_ScreenCapture(benchmark::State& state) {
  const std::string vm = running_machine();
  if (vm.empty()) {
    state.SkipWithError("no running machine (test CD missing or start failed)");
    return;
  }
  Root& r = root();
  const fs::path out = r.home / "command.png";
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::call(r.root, {"screen", "capture", vm, "--output", out.string()}));
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScreenCapture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (fixture) {
    // The machine is powered off before its files are deleted. Asking for its name twice is cheap,
    // since the first answer is remembered.
    if (!running_machine().empty()) orvik::call(fixture->root, {"poweroff", running_machine()});
    fs::remove_all(fixture->home);
  }
  return 0;
}
