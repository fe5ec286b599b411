// A machine of computer B operated from computer A, as users run it: both
// signed in to one account of the loopback cloud test server, B serving its
// registered root (granted "manager"), all in a private network namespace.
//   RemoteStart: `orvik start vm1` on A until B's engine runs (the answer
//     is B's completed receipt); the machine is powered off between
//     iterations, untimed.
//   LocalStart: the same `orvik start vm1` run on B itself (the goal: the
//     remote start at most 0.5 s more).
//   Both with the test server closing every connection (kept:0) and
//   keeping them as a gateway does (kept:1). With ORVIK_BENCH_TIMELINE set
//   each start's gateway requests are printed, one a line.
//   RemoteRequestShow: `orvik request show NODE/ROOT/vm/ID` on A of a
//     completed task.
//   IdleNode: nothing asked of B for 5 s: the gateway requests B's serving
//     loop makes a second (`requests_per_s`) and, of them, its channel
//     polls (`pending_polls_per_s`), from the test server's request log:
//     the price of looking for channels often.
// Skipped without a private network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/two_computers.h"

namespace {

namespace fs = std::filesystem;
using orvik_node_test::Computer;

orvik_cloud_test::CloudPeer* cloud = nullptr;
Computer* a = nullptr;
Computer* b = nullptr;
std::string ref;
int counter = 0;

bool ran(Computer& computer, const std::vector<std::string>& args, benchmark::State& state) {
  const orvik_cloud_test::ProgramRun r = computer.run(args);
  if (r.envelope["ok"] != true) {
    state.SkipWithError(r.out.substr(0, 300).c_str());
    return false;
  }
  return true;
}

// The gateway requests of the last start, one line each: milliseconds from
// the start's first request, the connection that carried it, the method, the
// kind its request id names and the path's last part.
void print_timeline(const char* name) {
  const Json::Value log = cloud->control("GET", "/test/log");
  double first = -1;
  std::fprintf(stderr, "%s, the last start's gateway requests:\n", name);
  for (const Json::Value& entry : log) {
    const std::string path = entry["path"].asString();
    if (path.rfind("/test/", 0) == 0) continue;
    if (first < 0) first = entry["at_ms"].asDouble();
    std::string kind = entry["headers"]["X-Request-ID"].asString();
    const std::size_t cut = kind.find_first_of("0123456789");
    if (cut != std::string::npos) kind.resize(cut);
    std::fprintf(stderr, "  %7.1f c%-4d %-6s %-28s %s\n", entry["at_ms"].asDouble() - first, entry["connection"].asInt(),
                 entry["method"].asCString(), kind.c_str(), path.substr(path.rfind('/') + 1).c_str());
  }
}

void Start(benchmark::State& state, Computer& computer) {
  cloud->control("POST", "/test/connections/keep", orvik::object({{"keep", state.range(0) == 1}}));
  std::vector<double> times;
  for (auto _ : state) {
    const std::string n = std::to_string(++counter);
    cloud->control("POST", "/test/reset_log");
    const auto started = std::chrono::steady_clock::now();
    if (!ran(computer, {"start", "vm1", "--request-id", "s" + n, "--json"}, state)) return;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    state.PauseTiming();
    if (std::getenv("ORVIK_BENCH_TIMELINE")) print_timeline(&computer == a ? "remote" : "local");
    if (ref.empty() && &computer == a) {
      ref = computer.run({"start", "vm1", "--request-id", "s" + n, "--json"}).envelope["data"]["request_ref"].asString();
    }
    const bool off = ran(computer, {"poweroff", "vm1", "--request-id", "p" + n, "--json"}, state);
    state.ResumeTiming();
    if (!off) return;
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}

void RemoteStart(benchmark::State& state) { Start(state, *a); }
void LocalStart(benchmark::State& state) { Start(state, *b); }

void RemoteRequestShow(benchmark::State& state) {
  cloud->control("POST", "/test/connections/keep", orvik::object({{"keep", false}}));
  if (ref.empty()) {
    state.SkipWithError("no remote task to read");
    return;
  }
  for (auto _ : state) {
    if (!ran(*a, {"request", "show", ref, "--json"}, state)) return;
  }
}

void IdleNode(benchmark::State& state) {
  constexpr double kSeconds = 5;
  double requests = 0, polls = 0;
  cloud->control("POST", "/test/connections/keep", orvik::object({{"keep", false}}));
  for (auto _ : state) {
    cloud->control("POST", "/test/reset_log");
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    for (const Json::Value& entry : cloud->control("GET", "/test/log")) {
      const std::string path = entry["path"].asString();
      if (path.rfind("/test/", 0) == 0) continue;
      ++requests;
      if (path.size() >= 12 && path.compare(path.size() - 12, 12, "/rtc/pending") == 0) ++polls;
    }
  }
  const double seconds = kSeconds * static_cast<double>(state.iterations());
  state.counters["requests_per_s"] = requests / seconds;
  state.counters["pending_polls_per_s"] = polls / seconds;
}

BENCHMARK(RemoteStart)->ArgName("kept")->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LocalStart)->ArgName("kept")->Arg(0)->Arg(1)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RemoteRequestShow)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdleNode)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  const std::string reason = orvik_test::private_network(4);
  if (!reason.empty()) {
    std::fprintf(stderr, "skipped: %s\n", reason.c_str());
    return 0;
  }
  orvik_cloud_test::CloudPeer server;
  cloud = &server;
  server.open_home();
  server.start_server();
  server.control("POST", "/test/nodes/control", orvik::object({{"owners", orvik::object({{"*", "owner_shared"}})}}));
  Computer computer_a, computer_b;
  b = &computer_b;
  a = &computer_a;
  b->join(server);
  b->data({"create", "vm1", "--preset", "dos", "--disk-mib", "0"});
  b->data({"root", "register", b->default_root().string()});
  std::string root_id;
  const Json::Value roots = b->data({"root", "list"});
  for (const Json::Value& r : roots["roots"]) {
    if (fs::path(r["path"].asString()) == b->default_root()) root_id = r["root_id"].asString();
  }
  b->data({"node", "register", "--name", "nodeB", "--grant", root_id + ":manager"});
  a->join(server);
  int status = 0;
  {
    orvik_node_test::Serving serving(b->env, b->base / "serve.out");
    if (!serving.ready()) {
      std::fprintf(stderr, "node serve did not come online\n");
      status = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  a->close_home();
  b->close_home();
  server.close_home();
  return status;
}
