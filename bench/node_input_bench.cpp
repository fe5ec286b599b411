// `orvik input key` on a machine of another computer through A's running
// input role, inside a held control session: each command is one status
// exchange with the role, one submission and one round trip to the node.
// Computer B serves a booted `dos` machine of the guest kit's test CD; both
// computers are signed in to the loopback cloud test server in a private
// network namespace (needs root). Counter: the median wall time of one
// command in ms (goal under 300 ms), and the slowest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/input.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/platform/ids.h"
#include "frontend/node/testing/two_computers.h"

namespace {

namespace fs = std::filesystem;
using orvik_node_test::Computer;

Computer* a = nullptr;
Json::Value session;
Json::Value target;

// Renews the held session (outside the timing); false when that failed.
bool renew(benchmark::State& state) {
  state.PauseTiming();
  const orvik_cloud_test::ProgramRun renewed =
      a->run({"control", "renew", "vm1", "--session-id", session["session_id"].asString(), "--epoch",
              session["epoch"].asString(), "--json"});
  state.ResumeTiming();
  if (renewed.envelope["ok"] == true) return true;
  state.SkipWithError(renewed.out.c_str());
  return false;
}

void report(benchmark::State& state, std::vector<double> ms, int failed) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["failed"] = failed;
}

// The whole command: the process, the selection of vm1 in the inventory
// (B's root read over a channel of its own) and the role's round trip.
void KeyCommand(benchmark::State& state) {
  std::vector<double> ms;
  int n = 0, failed = 0;
  for (auto _ : state) {
    if (++n % 4 == 0 && !renew(state)) return;
    const auto start = std::chrono::steady_clock::now();
    const orvik_cloud_test::ProgramRun r = a->run({"input", "key", "vm1", "--key", "a", "--session-id",
                                                   session["session_id"].asString(), "--epoch",
                                                   session["epoch"].asString(), "--json"});
    if (r.envelope["ok"] != true) {
      ++failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, ms, failed);
}
BENCHMARK(KeyCommand)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hand-over alone, as the command makes it once the machine is
// selected: one status exchange, one submission, one node round trip.
void KeyThroughRunningRole(benchmark::State& state) {
  std::vector<double> ms;
  int n = 0, failed = 0;
  const Json::Value control = orvik::object({{"session_id", session["session_id"]}, {"epoch", session["epoch"]}});
  for (auto _ : state) {
    if (++n % 8 == 0 && !renew(state)) return;
    const auto start = std::chrono::steady_clock::now();
    const Json::Value reply = orvik::node_input_cli_command(target, "vm1", "input-key",
                                                            orvik::object({{"key", "a"}}), control,
                                                            "bench-" + orvik::uuid(), 30000);
    if (reply["ok"] != true) {
      ++failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, ms, failed);
}
BENCHMARK(KeyThroughRunningRole)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  const std::string reason = orvik_test::private_network(5);
  if (!reason.empty() || !fs::exists(ORVIK_GUEST_ISO)) {
    std::fprintf(stderr, "skipped: %s\n", reason.empty() ? "no test CD (build guest_iso)" : reason.c_str());
    return 0;
  }
  orvik_cloud_test::CloudPeer server;
  server.open_home();
  server.start_server();
  server.control("POST", "/test/nodes/control", orvik::object({{"owners", orvik::object({{"*", "owner_shared"}})}}));
  Computer b, computer_a;
  b.join(server);
  Json::Value config = b.data({"create", "vm1", "--preset", "dos", "--disk-mib", "0"});
  config = b.data({"media", "attach", "vm1", "--device", "cd0", "--path", ORVIK_GUEST_ISO, "--format", "raw",
                   "--revision", config["config_revision"].asString()});
  b.data({"root", "register", b.default_root().string()});
  std::string root_id;
  const Json::Value roots = b.data({"root", "list"});
  for (const Json::Value& r : roots["roots"]) {
    if (fs::path(r["path"].asString()) == b.default_root()) root_id = r["root_id"].asString();
  }
  b.data({"node", "register", "--name", "nodeB", "--grant", root_id + ":manager"});
  computer_a.join(server);
  a = &computer_a;
  int rc = 0;
  {
    orvik_node_test::Serving serving(b.env, b.base / "serve.out");
    if (!serving.ready() || b.run({"start", "vm1", "--json"}).envelope["ok"] != true) {
      std::fprintf(stderr, "B did not serve its machine\n");
      rc = 1;
    } else {
      const Json::Value version = a->data({"version"});
      orvik::set_node_input_identity(version["version"].asString(), version["build_id"].asString());
      session = a->data({"control", "open", "vm1"});
      target = session["target"];
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      a->run({"control", "close", "vm1", "--session-id", session["session_id"].asString(), "--epoch",
              session["epoch"].asString(), "--json"});
    }
    b.run({"poweroff", "vm1", "--json"});
  }
  computer_a.close_home();
  b.close_home();
  server.close_home();
  return rc;
}
