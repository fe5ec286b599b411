// An idle serving node: `orvik node serve` against the loopback cloud test
// server, watched for 30 s once it is online (run it with a built
// `orvik`; ORVIK_EXE names another).
//   IdleNode/1: the gateway keeps connections open, as a real one does.
//   IdleNode/0: the gateway closes every connection after its answer.
// Counters: gateway requests per minute (goal: the cadence of two reads a
// second, capabilities every 15 s and pending every 500 ms, at most 10%
// more), processor use of the serving process in percent of one core (goal
// under 1%) and the seconds from the start of the serve to "online" (goal
// under 1 s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/identity.h"
#include "frontend/node/testing/two_computers.h"

namespace {

orvik_cloud_test::CloudPeer* peer = nullptr;
using orvik_node_test::cpu_seconds;


void IdleNode(benchmark::State& state) {
  peer->control("POST", "/test/connections/keep", orvik::object({{"keep", state.range(0) != 0}}));
  double per_minute = 0, cpu = 0, online = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    orvik_node_test::Serving serving({}, peer->base / "serve.out");
    if (!serving.ready()) {
      state.SkipWithError("node serve did not come online");
      return;
    }
    online = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t requests = peer->log("/api/v1/nodes").size();
    const double cpu_before = cpu_seconds(serving.pid());
    const auto idle = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle).count();
    cpu = 100.0 * (cpu_seconds(serving.pid()) - cpu_before) / seconds;
    per_minute = static_cast<double>(peer->log("/api/v1/nodes").size() - requests) * 60.0 / seconds;
    peer->orvik({"node", "stop", "--json"});
    serving.wait();
  }
  state.counters["requests_per_min"] = per_minute;
  state.counters["idle_cpu_pct"] = cpu;
  state.counters["serve_to_online_s"] = online;
}
BENCHMARK(IdleNode)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  orvik_cloud_test::CloudPeer server;
  server.open_home();
  server.start_server();
  peer = &server;
  if (server.sign_in()["data"]["status"] != "signed_in") return 1;
  const Json::Value authority =
      orvik::cloud_api_request("GET", "/nodes/authority", Json::Value(), "bench-authority", 5000);
  const Json::Value identity = orvik::node_public_identity(true);
  server.control("POST", "/test/nodes/enroll",
                 orvik::object({{"node_id", identity["node_id"]}, {"owner_id", authority["owner_id"]},
                                {"public_key", identity["public_key"]},
                                {"tls_fingerprint", identity["tls_fingerprint"]},
                                {"roots", orvik::array({orvik::object({{"root_id", "root-" + std::string(32, 'b')},
                                                                       {"role", "manager"}})})}}));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.close_home();
  return 0;
}
