// The network broker's lifecycle as a process (`orvik __network`), seen
// from outside with this program as two machines' runtimes and engines.
//
//   ORVIK_EXE=build/orvik ./network_broker_lifecycle_bench --benchmark_counters_tabular=true
//
// BM_KilledRuntimeToRemoval: a member's runtime killed (its runtime lock
// freed without a release) until the broker's status lists it no more
// (goal 4 s: the liveness scan runs every 2 s).
// BM_KilledBrokerToCarrierLoss: the broker killed (SIGKILL) until both
// engines' channels read link down (goal 3 s).
// BM_LastReleaseToBrokerEnd: the last member released until the broker
// process has ended by itself (goal 30 to 32 s).
// Each reports `seconds` of one run in a private home; ORVIK_EXE names
// the orvik executable (default: ../orvik beside this program's folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "frontend/network/broker/client.h"
#include "frontend/network/network.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/store/store.h"

// spawn() hands this environment on, so its children see the private home that World puts there
// with setenv.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string g_exe;

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Starts a program with both its outputs appended to `log` and returns its pid, or -1 if it could
// not be started. The caller has to reap the child, which World::stop does.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered like its pid, so kill(-pid) also
  // reaches what it started. The lock holder needs this: the `sleep` run by flock inherits the
  // lock's descriptor and would keep the lock if flock alone died.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Runs one orvik command through the shell, so `args` is split and quoted by shell rules, and
// returns the `data` member of its JSON answer. Undecodable output or a false `ok` throws with the
// command and its output.
Json::Value cli(const std::string& args) {
  std::string out;
  FILE* p = popen((g_exe + " " + args + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  Json::Value env;
  try {
    env = orvik::decode(out);
  } catch (const std::exception&) {
    throw std::runtime_error("orvik " + args + ": " + out);
  }
  if (!env["ok"].asBool()) throw std::runtime_error("orvik " + args + ": " + out);
  return env["data"];
}

// Seconds until `done`, polled every millisecond; negative after 120 s.
double seconds_until(Clock::time_point from, const std::function<bool()>& done) {
  // `done` is tried before the first sleep and the clock is read after it returns, so the time a
  // slow check takes is part of the result.
  while (Clock::now() - from < std::chrono::seconds(120)) {
    if (done()) return std::chrono::duration<double>(Clock::now() - from).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// A plain record that frees nothing itself, so it can be copied into the vector; World kills the
// holder and closes the channel.
struct Runtime {
  std::string vm_id;
  std::string runtime_id;
  pid_t holder = -1;  // holds runtime.lock
  OrvikNetworkHandle* channel = nullptr;
};

// A private home with one shared-NAT network, two machines on it, their
// runtimes (lock holders and runtime records of this program), a broker
// process and both engines' channels linked.
struct World {
  std::filesystem::path dir;
  std::unique_ptr<orvik::Store> store;
  std::vector<Runtime> runtimes;
  pid_t broker = -1;

  World() {
    char pattern[] = "/tmp/orvik-broker-life-XXXXXX";
    dir = ::mkdtemp(pattern);
    for (const char* v : {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                          "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      std::filesystem::create_directories(dir / v);
      std::filesystem::permissions(dir / v, std::filesystem::perms::owner_all);
      ::setenv(v, (dir / v).c_str(), 1);
    }
    orvik::set_network_build_id(cli("version")["build_id"].asString());
    write(dir / "net.json", R"({"name":"lab","type":"shared-nat"})");
    std::string net_id = cli("network create --file " + (dir / "net.json").string())["network_id"].asString();
    // default_root() is asked only now, with the private home already in the environment.
    store = std::make_unique<orvik::Store>(orvik::default_root(), true);
    for (const std::string name : {"alpha", "beta"}) {
      Json::Value config = cli("create " + name + " --preset modern-x64 --execution software --disk-mib 16");
      write(dir / (name + "-nic.json"),
                           R"({"mode":"shared-nat","model":"e1000","network_id":")" + net_id + "\"}");
      cli("network nic add " + name + " --file " + (dir / (name + "-nic.json")).string() + " --revision " +
          std::to_string(config["config_revision"].asUInt64()) + " --network-revision 1");
      Runtime r;
      Json::Value shown = cli("show " + name)["config"];
      r.vm_id = shown["vm_id"].asString();
      const Json::Value cards = cli("network nic list " + name);
      for (const Json::Value& nic : cards["interfaces"])
        if (nic["mode"].asString() == "shared-nat")
          cli("network connect " + name + " --nic " + nic["id"].asString() + " --revision " +
              std::to_string(cli("show " + name)["config"]["config_revision"].asUInt64()));
      r.runtime_id = "run-" + orvik::uuid();
      std::filesystem::path vm = store->root / "vms" / r.vm_id;
      // spawn() returns before flock has the lock, so the loop below waits until it is taken. Only
      // then is the runtime recorded as running, and the broker starts later still, so it does not
      // meet a recorded runtime whose lock is free.
      r.holder = spawn({"flock", "-x", (vm / "runtime.lock").string(), "sleep", "600"}, (dir / "holder.log").string());
      while (orvik::existing_lock_available(vm / "runtime.lock")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      orvik::save_json(vm / "runtime.json", orvik::object({{"runtime_id", r.runtime_id}, {"state", "running"}}));
      runtimes.push_back(r);
    }
    broker = spawn({g_exe, "__network", "--root", store->root.string()}, (dir / "broker.log").string());
    // A status call that throws means the broker does not answer yet, and is tried again.
    seconds_until(Clock::now(), [&] {
      try {
        orvik::network_backend_status(*store);
        return true;
      } catch (...) {
        return false;
      }
    });
    for (Runtime& r : runtimes) {
      Json::Value config = orvik::read_json(store->root / "vms" / r.vm_id / "config.json");
      Json::Value backends = orvik::network_backend_prepare(*store, config, r.runtime_id);
      for (const auto& nic : backends.getMemberNames()) {
        std::string arg = backends[nic].asString();
        std::size_t at = arg.find(",channel=");
        if (at == std::string::npos) continue;
        // ",channel=" has 9 characters: in "orvik,id=a,channel=X" it is found at 10 and the name
        // starts at 19. The name runs to the end of the string.
        r.channel = orvik_network_open(arg.substr(at + 9).c_str());
        orvik::network_backend_link(*store, r.runtime_id, r.vm_id, nic, true);
      }
      // The carrier has to be up before a measurement starts, or BM_KilledBrokerToCarrierLoss
      // could read link down at once.
      seconds_until(Clock::now(), [&] { return r.channel && orvik_network_link(r.channel) == 1; });
    }
  }

  // Counts the members of all networks. A failed status call gives 0, which
  // BM_KilledRuntimeToRemoval, waiting for exactly 1, does not take for the removal.
  std::size_t members() {
    try {
      std::size_t n = 0;
      const Json::Value status = orvik::network_backend_status(*store);
      for (const Json::Value& net : status["networks"]) n += net["members"].size();
      return n;
    } catch (...) {
      return 0;
    }
  }

  // Kills the whole group, reaps its leader and sets the caller's pid to -1, so a second call, as
  // from ~World, does nothing.
  static void stop(pid_t& pid) {
    // Without this check a pid of -1 would signal process 1, and 0 this program's own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // The processes are ended and the store is closed before the folder they use is removed.
  ~World() {
    for (Runtime& r : runtimes) {
      if (r.channel) orvik_network_close(r.channel);
      stop(r.holder);
    }
    stop(broker);
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void report(benchmark::State& state, double seconds) {
  // Only this time counts, so building and tearing down a World stay out of the result. A timeout
  // enters as 120 s while the counter shows -1; the counter keeps the last iteration's value.
  state.SetIterationTime(seconds < 0 ? 120 : seconds);
  state.counters["seconds"] = seconds;
}

void BM_KilledRuntimeToRemoval(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    auto from = Clock::now();
    // The kernel frees the lock when its holders die, while runtime.json still says "running", as
    // after a crash.
    World::stop(w.runtimes[1].holder);
    report(state, seconds_until(from, [&] { return w.members() == 1; }));
  }
}
BENCHMARK(BM_KilledRuntimeToRemoval)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_KilledBrokerToCarrierLoss(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    auto from = Clock::now();
    ::kill(-w.broker, SIGKILL);
    // Both channels must read 0 in the same poll, so the slower one sets the time.
    report(state, seconds_until(from, [&] {
             for (Runtime& r : w.runtimes)
               if (orvik_network_link(r.channel) != 0) return false;
             return true;
           }));
    // Reaps the broker killed above and clears its pid for ~World.
    World::stop(w.broker);
  }
}
BENCHMARK(BM_KilledBrokerToCarrierLoss)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LastReleaseToBrokerEnd(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    for (Runtime& r : w.runtimes) {
      orvik_network_close(r.channel);
      // Keeps ~World from closing the channel a second time.
      r.channel = nullptr;
    }
    orvik::network_backend_release(*w.store, w.runtimes[0].runtime_id, w.runtimes[0].vm_id);
    // The clock starts between the two releases: the first is not timed, the last one is.
    auto from = Clock::now();
    orvik::network_backend_release(*w.store, w.runtimes[1].runtime_id, w.runtimes[1].vm_id);
    // With WNOHANG waitpid returns 0 while the broker runs and its pid once it has ended, which
    // also reaps it.
    report(state, seconds_until(from, [&] { return ::waitpid(w.broker, nullptr, WNOHANG) == w.broker; }));
    // A reaped pid can be given to another process, so ~World must not signal it.
    w.broker = -1;
  }
}
BENCHMARK(BM_LastReleaseToBrokerEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* e = std::getenv("ORVIK_EXE");
  // Two levels up from the program's resolved path: /x/build/bench/prog gives /x/build/orvik. It
  // is set before any benchmark runs, since cli() and World use it.
  g_exe = e ? e : (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "orvik").string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
