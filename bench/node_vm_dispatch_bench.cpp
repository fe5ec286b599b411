// The node's dispatch of a VM request that repeats a completed task (goal:
// under 20 ms): the task journal read and checked, the channel re-checked
// through a gateway that answers at once, the receipt built; the executor
// runs once, before the timing. In a private home with one machine.
#include <benchmark/benchmark.h>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/json.h"

namespace {

orvik_cloud_test::CloudPeer* home = nullptr;
// Local effects over all runs of the benchmark: the first request's only.
int executed = 0;

void RepeatedRequest(benchmark::State& state) {
  static const orvik_node_test::LocalMachine machine = orvik_node_test::local_machine(*home);
  const std::string &root_id = machine.root_id, &node_id = machine.node_id, &vm_id = machine.vm_id;
  const Json::Value request =
      orvik::object({{"schema_version", 1}, {"operation", "start"}, {"request_id", "r1"}, {"target", machine.target},
                     {"arguments", Json::Value(Json::objectValue)}, {"timeout_ms", 5000}});
  const orvik::NodeChannelAdmission admission =
      orvik_node_test::local_admission(node_id, root_id, "start", "node", "vm-channel-1");
  const orvik::CloudCall gateway = orvik_node_test::current_gateway(node_id, root_id, "manager");
  const orvik::NodeVmExecutor executor = [&](const std::string&, const orvik::NodeVmTarget&, const Json::Value&,
                                             const std::string& internal, int, orvik::NodeVmCommitGuard) {
    ++executed;
    return orvik::success(orvik::object({{"vm_id", vm_id}, {"state", "running"}}), internal, "completed");
  };
  if (orvik::node_vm_dispatch(admission, request, gateway, executor)["ok"] != true) {
    state.SkipWithError("the first request failed");
    return;
  }
  for (auto _ : state) {
    if (orvik::node_vm_dispatch(admission, request, gateway, executor)["data"]["state"] != "completed") {
      state.SkipWithError("a repeat was not answered with the receipt");
      return;
    }
  }
  state.counters["executed"] = executed;
}
BENCHMARK(RepeatedRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  orvik_cloud_test::CloudPeer peer;
  peer.open_home();
  home = &peer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  peer.close_home();
  return 0;
}
