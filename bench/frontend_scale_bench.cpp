// The front end with 1,000 machines in one data root, beside one with a
// single machine: wall time of one `orvik` process for `version`, `ls`,
// `show NAME`, `show VM_ID`, `config show NAME`, `device add` and `create`,
// each run as a user runs it (a fresh process with a private per-user
// folder). The commands that name one machine should cost the same in both.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kMachines = 1000;

struct Fixture {
  fs::path home;
  std::vector<std::string> env;
  std::string device_file;
  std::string named_id;  // the vm_id of m0500
  int revision = 1;   // of the machine that device add changes
  int created = 0;
};

// The root measured now; one of the two below.
Fixture* fixture = nullptr;
Fixture* one_machine = nullptr;
Fixture* many_machines = nullptr;

// Chooses the root of `machines` machines.
void use_root(int machines) { fixture = machines == 1 ? one_machine : many_machines; }

// Processor time (user + system) of the measured processes, in seconds: on
// a shared machine it varies less than the wall time.
double child_cpu = 0;
bool counting = false;

// Runs orvik with `words`; returns its standard output.
// The executable measured: the one built beside this program, or another
// build named by ORVIK_SCALE_EXE (to compare two builds on one machine).
std::string executable() {
  const char* other = std::getenv("ORVIK_SCALE_EXE");
  return other && *other ? other : ORVIK_EXE;
}

std::string run(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {executable()};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : fixture->env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const fs::path out = fixture->home / "out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", cargv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (counting) {
    child_cpu += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  }
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_ok(const std::string& answer, const char* what) {
  if (answer.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "%s failed: %s\n", what, answer.c_str());
    std::exit(1);
  }
}

std::string hex_id(std::mt19937_64& random) {
  static const char digits[] = "0123456789abcdef";
  std::string id = "vm-";
  for (int i = 0; i < 32; ++i) id += digits[random() % 16];
  return id;
}

// One machine made by the product, the other `machines` - 1 written as
// copies of its configuration under their own identities and names. The one
// named m0500 is the one the commands name (the only one of a root of one).
Fixture* populate(int machines) {
  char tmpl[] = "/tmp/orvik-scale-XXXXXX";
  if (!mkdtemp(tmpl)) std::exit(1);
  fixture = new Fixture;
  fixture->home = tmpl;
  for (const char* d : {"home", "local", "data", "config", "cache", "state", "runtime"}) {
    fs::create_directories(fixture->home / d);
  }
  fs::permissions(fixture->home / "runtime", fs::perms::owner_all);
  const fs::path& h = fixture->home;
  fixture->env = {"HOME=" + (h / "home").string(),           "LOCALAPPDATA=" + (h / "local").string(),
                  "XDG_DATA_HOME=" + (h / "data").string(),  "XDG_CONFIG_HOME=" + (h / "config").string(),
                  "XDG_CACHE_HOME=" + (h / "cache").string(), "XDG_STATE_HOME=" + (h / "state").string(),
                  "XDG_RUNTIME_DIR=" + (h / "runtime").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  expect_ok(run({"create", machines == 1 ? "m0500" : "m0000", "--preset", "dos", "--disk-mib", "0"}), "create");
  const fs::path vms = h / "local" / "orvik" / "data" / "vms";
  std::string model;
  std::string model_id;
  for (const auto& entry : fs::directory_iterator(vms)) {
    std::ifstream in(entry.path() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    model = text.str();
    model_id = entry.path().filename().string();
  }
  std::mt19937_64 random(42);
  fixture->named_id = model_id;
  for (int i = 1; i < machines; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%04d", i);
    std::string config = model;
    const std::string id = hex_id(random);
    config.replace(config.find(model_id), model_id.size(), id);
    if (i == 500) fixture->named_id = id;
    config.replace(config.find("\"name\":\"m0000\""), 14, std::string("\"name\":\"") + name + "\"");
    fs::create_directories(vms / id);
    std::ofstream(vms / id / "config.json") << config;
  }
  fixture->device_file = (h / "floppy.json").string();
  std::ofstream(fixture->device_file) << R"({"bus":"floppy","id":"floppy0","kind":"floppy","slot":0})";
  // The machine device add changes starts without its floppy drive.
  expect_ok(run({"device", "remove", "m0500", "--device", "floppy0", "--revision", "1"}), "device remove");
  fixture->revision = 2;
  expect_ok(run({"ls"}), "ls");
  return fixture;
}

// Counts the processor time of the measured runs of one benchmark.
struct CpuCounter {
  benchmark::State& state;
  explicit CpuCounter(benchmark::State& s) : state(s) {
    child_cpu = 0;
    counting = true;
  }
  ~CpuCounter() {
    counting = false;
    state.counters["cpu_ms"] =
        benchmark::Counter(child_cpu * 1000 / static_cast<double>(state.iterations()));
  }
};

void BM_Version(benchmark::State& state) {
  use_root(1);
  CpuCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(run({"version"}));
}

void BM_List(benchmark::State& state) {
  use_root(static_cast<int>(state.range(0)));
  CpuCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(run({"ls"}));
}

void BM_ShowName(benchmark::State& state) {
  use_root(static_cast<int>(state.range(0)));
  CpuCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(run({"show", "m0500"}));
}

void BM_ShowId(benchmark::State& state) {
  use_root(static_cast<int>(state.range(0)));
  CpuCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(run({"show", fixture->named_id}));
}

void BM_ConfigShowName(benchmark::State& state) {
  use_root(static_cast<int>(state.range(0)));
  CpuCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(run({"config", "show", "m0500"}));
}

void BM_DeviceAdd(benchmark::State& state) {
  use_root(kMachines);
  CpuCounter cpu(state);
  for (auto _ : state) {
    const std::string revision = std::to_string(fixture->revision);
    expect_ok(run({"device", "add", "m0500", "--file", fixture->device_file, "--revision", revision}), "device add");
    state.PauseTiming();
    counting = false;
    expect_ok(run({"device", "remove", "m0500", "--device", "floppy0", "--revision",
                   std::to_string(fixture->revision + 1)}),
              "device remove");
    fixture->revision += 2;
    counting = true;
    state.ResumeTiming();
  }
}

void BM_Create(benchmark::State& state) {
  use_root(kMachines);
  CpuCounter cpu(state);
  for (auto _ : state) {
    const std::string name = "new" + std::to_string(++fixture->created);
    expect_ok(run({"create", name, "--preset", "dos", "--disk-mib", "0"}), "create");
  }
}

BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List)->Arg(1)->Arg(kMachines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShowName)->Arg(1)->Arg(kMachines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShowId)->Arg(1)->Arg(kMachines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfigShowName)->Arg(1)->Arg(kMachines)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceAdd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  one_machine = populate(1);
  many_machines = populate(kMachines);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(one_machine->home);
  fs::remove_all(many_machines->home);
  return 0;
}
