// The transfer of a captured 1 GiB machine (128 objects of 8 MiB) to the
// loopback cloud test server, against curl -T putting the same objects to
// signed URLs one at a time (goal: at least half curl's throughput). One
// run each: the first upload stores the objects, a second would find them
// all deduplicated. Needs ORVIK_EXE (the built executable) to make the
// machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "frontend/cloud/push/objects.h"
#include "frontend/cloud/push/push.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/store/store.h"

namespace {

orvik_cloud_test::CloudPeer* peer = nullptr;
Json::Value plan, capture;
std::uint64_t stored_bytes = 0;

std::filesystem::path root() { return peer->base / "appdata" / "orvik" / "data"; }

void BM_PushTransfer1GiB(benchmark::State& state) {
  orvik::Store store(root(), false);
  for (auto _ : state) benchmark::DoNotOptimize(orvik::cloud_push_transfer(store, plan, capture, "bench-push", 3600000, {}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored_bytes));
}
BENCHMARK(BM_PushTransfer1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CurlPutObjects(benchmark::State& state) {
  const std::filesystem::path directory = root() / "cloud" / "uploads" / capture["capture_id"].asString();
  std::vector<std::string> commands;
  for (const Json::Value& entry : capture["objects"]) {
    const std::string digest = entry["digest"].asString();
    const std::string url = peer->control("POST", "/test/put_ticket",
                                          orvik::object({{"digest", digest}, {"ttl", 3600}}))["url"]
                                .asString();
    commands.push_back("curl -sS -o /dev/null --cacert '" + peer->ca_file + "' -T '" +
                       orvik::push::object_path(directory, digest).string() + "' '" + url + "'");
  }
  for (auto _ : state) {
    for (const std::string& command : commands) {
      if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored_bytes));
}
BENCHMARK(BM_CurlPutObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  orvik_cloud_test::CloudPeer server;
  peer = &server;
  if (!server.open_signed_in()) return 1;
  const Json::Value made =
      server.orvik({"create", "vm1", "--preset", "modern-x64", "--disk-mib", "2048", "--request-id", "bench-create"})
          .envelope;
  if (!made["ok"].asBool()) return 1;
  {
    // 1 GiB of distinct bytes: every 8 MiB range is its own object.
    std::fstream disk(root() / "vms" / made["data"]["vm_id"].asString() / "disks" / "disk0.qcow2",
                      std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(1 << 20);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < 1024; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 8) std::memcpy(&block[k], &i, sizeof i), block[k + 7] = char(k);
      disk.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  {
    orvik::Store store(root(), false);
    plan = orvik::cloud_push_plan(store, "vm1", "lab", "", {}, {}, "");
    capture = orvik::cloud_push_capture(store, plan, "bench-push", {});
    stored_bytes = capture["stored_bytes"].asUInt64();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.close_home();
  return 0;
}
