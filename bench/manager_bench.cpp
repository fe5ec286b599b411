// The manager's speed: its timer refresh over 4 data roots of 50 machines
// against the root listing that refresh runs; the refresh timer while a node
// observation is held; the idle manager's processor use; the time from the
// process start to the shown window. The last two start the built
// executable on the display of DISPLAY and are skipped without one.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform/json.h"
#include "frontend/store/roots.h"
#include "frontend/ui/manager/inventory.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/manager/view.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A private home for this process and the executables it starts.
struct Home {
  fs::path base;
  std::vector<std::string> env;
  Home() {
    char tmpl[] = "/tmp/orvik-manager-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    base = tmpl;
    for (const char* d : {"home", "local", "config", "data", "runtime"}) fs::create_directories(base / d);
    fs::permissions(base / "runtime", fs::perms::owner_all);
    const std::pair<const char*, fs::path> vars[] = {{"HOME", base / "home"},
                                                     {"LOCALAPPDATA", base / "local"},
                                                     {"XDG_CONFIG_HOME", base / "config"},
                                                     {"XDG_DATA_HOME", base / "data"},
                                                     {"XDG_RUNTIME_DIR", base / "runtime"}};
    for (const auto& [name, value] : vars) setenv(name, value.c_str(), 1);
    for (const char* name : {"HOME", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "PATH",
                             "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    env.push_back("LC_ALL=C.UTF-8");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

// Starts argv with the home's environment; `local`, when given, replaces
// LOCALAPPDATA (another profile).
pid_t spawn(const std::vector<std::string>& argv, const std::string& local = "") {
  const bool quiet = getenv("ORVIK_BENCH_VERBOSE") == nullptr;
  std::vector<std::string> env = home().env;
  if (!local.empty()) {
    for (std::string& v : env) {
      if (v.rfind("LOCALAPPDATA=", 0) == 0) v = "LOCALAPPDATA=" + local;
    }
  }
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Four data roots (the default one and three registered) of 50 machines each.
void make_roots() {
  static bool made = false;
  if (made) return;
  made = true;
  const fs::path base = home().base;
  std::vector<std::vector<std::string>> creates;
  for (int r = 0; r < 4; ++r) {
    const fs::path root = r == 0 ? fs::path() : base / ("root-" + std::to_string(r));
    if (r > 0) wait_exit(spawn({ORVIK_EXE, "root", "register", root.string()}));
    for (int i = 0; i < 50; ++i) {
      std::vector<std::string> argv = {ORVIK_EXE};
      if (r > 0) argv.insert(argv.end(), {"--root", root.string()});
      argv.insert(argv.end(), {"create", "vm_" + std::to_string(r) + "_" + std::to_string(i), "--preset", "dos",
                               "--disk-mib", "1"});
      creates.push_back(argv);
    }
  }
  // Eight creations at a time; one that met a busy lock runs again alone.
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < creates.size(); i += 8) {
    std::vector<std::pair<std::size_t, pid_t>> pids;
    for (std::size_t j = i; j < std::min(creates.size(), i + 8); ++j) pids.emplace_back(j, spawn(creates[j]));
    for (auto [j, p] : pids) {
      if (wait_exit(p) != 0) again.push_back(j);
    }
  }
  for (std::size_t j : again) wait_exit(spawn(creates[j]));
}

// What one timer refresh of the window computes: the listing, the registry
// with the node status, the lists' rows with a selection carried over, and
// the selected machine's configuration.
struct RefreshModel {
  std::unique_ptr<orvik::ManagerNodes> nodes;
  orvik::ManagerViewInput input;
  explicit RefreshModel(orvik::ManagerNodes::Observe query) {
    nodes = std::make_unique<orvik::ManagerNodes>(
        std::move(query), [](const Json::Value&, const Json::Value&, const std::string&, const std::string&) {
          return Json::Value();
        });
    const orvik::ManagerView first = run();
    const Json::Value& middle = first.rows[first.rows.size() / 2];
    input.row_key = orvik::manager_row_key(middle);
  }
  orvik::ManagerView run() {
    benchmark::DoNotOptimize(nodes->take_result());
    const Json::Value registry = nodes->registry(orvik::roots_command("list", "", false));
    orvik::ManagerView view = orvik::manager_view(registry, input);
    if (view.row_index >= 0) {
      const Json::Value& row = view.rows[view.row_index];
      try {
        benchmark::DoNotOptimize(
            orvik::read_json(orvik::manager_local_path(row) / "vms" / row["vm_id"].asString() / "config.json"));
      } catch (const std::exception&) {
      }
    }
    return view;
  }
};

Json::Value unavailable_nodes(int) { throw std::runtime_error("Node inventory is not available in this build"); }

void BM_RootList(benchmark::State& state) {
  make_roots();
  for (auto _ : state) benchmark::DoNotOptimize(orvik::roots_command("list", "", false));
}
BENCHMARK(BM_RootList)->Unit(benchmark::kMillisecond);

// The refresh and the listing in turn, so that both see the same load; the
// counter "ratio" is refresh time over listing time (goal: at most 1.5).
void BM_RefreshAgainstList(benchmark::State& state) {
  make_roots();
  RefreshModel model(unavailable_nodes);
  double list_ms = 0, refresh_ms = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(orvik::roots_command("list", "", false));
    list_ms += ms_since(t);
    t = Clock::now();
    const orvik::ManagerView view = model.run();
    refresh_ms += ms_since(t);
    rows = view.rows.size();
  }
  // Where a refresh's time goes, over one more listing.
  const Json::Value listing = orvik::roots_command("list", "", false);
  auto t = Clock::now();
  const Json::Value registry = model.nodes->registry(listing);
  state.counters["registry_ms"] = ms_since(t);
  t = Clock::now();
  benchmark::DoNotOptimize(orvik::manager_view(registry, model.input));
  state.counters["view_ms"] = ms_since(t);
  state.counters["list_ms"] = list_ms / state.iterations();
  state.counters["refresh_ms"] = refresh_ms / state.iterations();
  state.counters["ratio"] = refresh_ms / list_ms;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RefreshAgainstList)->Unit(benchmark::kMillisecond);

// The manager's loop (drain the main context, sleep 10 ms) with its 2000 ms
// refresh timer while a node observation is held for ORVIK_BENCH_HOLD_S
// seconds (60 by default): "late_ms" is the largest delay of a timer tick
// past its interval, refresh included (goal: under 100 ms).
void BM_TimerWhileObservationHeld(benchmark::State& state) {
  make_roots();
  const char* hold = getenv("ORVIK_BENCH_HOLD_S");
  const int seconds = hold ? std::max(4, atoi(hold)) : 60;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::atomic<int> queries{0};
    RefreshModel model([&](int) -> Json::Value {
      ++queries;
      std::unique_lock<std::mutex> lock(mutex);
      released.wait_for(lock, std::chrono::seconds(seconds + 5), [&] { return done; });
      throw std::runtime_error("the scripted node observation ended");
    });
    struct Tick {
      RefreshModel* model;
      Clock::time_point last;
      double late_ms = 0, start_late_ms = 0, node_ms = 0;
      int ticks = 0;
    } tick{&model, Clock::now()};
    // A tick is late by how much more than 2000 ms passed since the last
    // one began, plus the time its refresh takes ("late_ms");
    // "start_late_ms" is the timer's own delay and "node_ms" the longest
    // time spent in the node model's calls, which must never wait for the
    // held observation.
    const guint timer = g_timeout_add(2000, +[](gpointer p) -> gboolean {
      auto* t = static_cast<Tick*>(p);
      const auto began = Clock::now();
      const double interval = std::chrono::duration<double, std::milli>(began - t->last).count();
      // Every other tick also asks for a new observation, as the refresh
      // button does.
      auto n = Clock::now();
      if (t->ticks % 2) t->model->nodes->refresh();
      benchmark::DoNotOptimize(t->model->nodes->take_result());
      benchmark::DoNotOptimize(t->model->nodes->status());
      t->node_ms = std::max(t->node_ms, ms_since(n));
      t->model->run();
      t->start_late_ms = std::max(t->start_late_ms, interval - 2000);
      t->late_ms = std::max(t->late_ms, interval - 2000 + ms_since(began));
      t->last = began;
      ++t->ticks;
      return G_SOURCE_CONTINUE;
    }, &tick);
    const auto start = Clock::now();
    while (ms_since(start) < seconds * 1000.0) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      usleep(10000);
    }
    g_source_remove(timer);
    state.SetIterationTime(ms_since(start) / 1000.0);
    state.counters["late_ms"] = tick.late_ms;
    state.counters["start_late_ms"] = tick.start_late_ms;
    state.counters["node_ms"] = tick.node_ms;
    state.counters["ticks"] = tick.ticks;
    state.counters["queries_started"] = queries.load();
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    released.notify_all();
  }
}
BENCHMARK(BM_TimerWhileObservationHeld)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Waits for the first top-level window whose class name starts with
// "OrvikManager-" to be mapped; false after `limit_ms`.
bool wait_manager_window(Display* display, int limit_ms) {
  const auto start = Clock::now();
  while (ms_since(start) < limit_ms) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      XClassHint hint{};
      if (XGetClassHint(display, event.xmap.window, &hint)) {
        const bool manager = hint.res_name && std::strncmp(hint.res_name, "OrvikManager-", 13) == 0;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (manager) return true;
      }
    }
    usleep(1000);
  }
  return false;
}

Display* open_display(benchmark::State& state) {
  Display* display = getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!display) {
    state.SkipWithError("needs a display (run under xvfb-run)");
    return nullptr;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  return display;
}

void end_manager(pid_t pid) {
  kill(pid, SIGKILL);
  wait_exit(pid);
}

// The profile of the idle run: the 4 roots of 50 machines, or a profile of
// its own with one machine.
std::string idle_profile(int machines) {
  if (machines > 1) return "";
  const fs::path local = home().base / "local-one";
  if (!fs::exists(local)) {
    fs::create_directories(local);
    wait_exit(spawn({ORVIK_EXE, "create", "one", "--preset", "dos", "--disk-mib", "1"}, local.string()));
  }
  return local.string();
}

// One start that is not measured: the desktop's accessibility bus and the
// file cache are ready afterwards, as on a desktop where the user works.
void warm_up(Display* display) {
  static bool warm = false;
  if (warm) return;
  warm = true;
  if (getenv("DBUS_SESSION_BUS_ADDRESS")) {
    wait_exit(spawn({"/usr/bin/dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                     "org.a11y.Bus.GetAddress"}));
  }
  const pid_t pid = spawn({ORVIK_EXE, "__manager", "manager"});
  wait_manager_window(display, 60000);
  end_manager(pid);
}

// From the process start to the mapped manager window (goal: under 500 ms).
void BM_WindowShown(benchmark::State& state) {
  make_roots();
  Display* display = open_display(state);
  if (!display) return;
  warm_up(display);
  for (auto _ : state) {
    const auto start = Clock::now();
    const pid_t pid = spawn({ORVIK_EXE, "__manager", "manager"});
    const bool shown = wait_manager_window(display, 20000);
    const double ms = ms_since(start);
    end_manager(pid);
    if (!shown) {
      state.SkipWithError("the manager window did not appear");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  XCloseDisplay(display);
}
BENCHMARK(BM_WindowShown)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

// The shown, idle manager over one machine or over 200 (the argument) for
// ORVIK_BENCH_IDLE_S seconds (20 by default), timer refreshes included:
// "cpu_percent" of one core (goal: under 1).
void BM_IdleManagerCpu(benchmark::State& state) {
  make_roots();
  Display* display = open_display(state);
  if (!display) return;
  const char* idle = getenv("ORVIK_BENCH_IDLE_S");
  const int seconds = idle ? std::max(2, atoi(idle)) : 20;
  const std::string local = idle_profile(static_cast<int>(state.range(0)));
  warm_up(display);
  for (auto _ : state) {
    const pid_t pid = spawn({ORVIK_EXE, "__manager", "manager"}, local);
    if (!wait_manager_window(display, 20000)) {
      end_manager(pid);
      state.SkipWithError("the manager window did not appear");
      break;
    }
    // Past the start and the first rows.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long before = cpu_ticks(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long used = cpu_ticks(pid) - before;
    const double wall = ms_since(start) / 1000.0;
    end_manager(pid);
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100.0 * used / sysconf(_SC_CLK_TCK) / wall;
  }
  XCloseDisplay(display);
}
BENCHMARK(BM_IdleManagerCpu)->Arg(1)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  home();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
