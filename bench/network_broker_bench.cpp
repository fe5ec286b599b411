// The network broker's data plane.
//
//   ./network_broker_bench --benchmark_counters_tabular=true
//
// BM_SwitchUnicast: ManagedSwitch::receive of 1514-byte unicast frames from
// one member to another (goal: a million a second on one core).
// BM_SwitchBroadcast: one broadcast from a member of a /24 shared-NAT
// network with 252 members (251 deliveries and the uplink copy).
// BM_BrokerRelay: two members of an internal network in a broker whose
// data plane runs paced passes (2 ms) on its own thread, as the broker
// process does; the sending engine side puts N frames (the argument) per
// 2 ms into its ring and the receiving one takes at most 64 every 2 ms, as
// engines do. It reports frames_per_second against `bound` (32000, what an
// engine can take), and the median and 99th percentile of the one-way
// latency in ms. At 64 frames per pass the rings fill, so the latency there
// is the queue's; the single frame shows the path's own.
// BM_BrokerIdle: eight connected, silent members; `cpu` is the data-plane
// thread's processor time per second of the run (goal below 0.02).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/nat.h"
#include "frontend/network/broker/switch_frames.h"
#include "frontend/platform/frame_waiter.h"
#include "frontend/platform/json.h"
#include "frontend/platform/network_transport.h"

namespace {

using namespace orvik::network;
using namespace orvik::network::frames;

Mac mac_of(int i) { return {0x02, 0, 0, 0, std::uint8_t(i >> 8), std::uint8_t(i)}; }

// The network every switch benchmark runs on.
SwitchConfig bench_config() {
  SwitchConfig c;
  c.network = ip(10, 1, 0, 0);
  c.gateway = ip(10, 1, 0, 1);
  c.service_address = ip(10, 1, 0, 2);
  c.zone = "net-bench.vm.internal";
  return c;
}

void BM_SwitchUnicast(benchmark::State& state) {
  ManagedSwitch s(bench_config());
  s.add_member({"a", mac_of(1), ip(10, 1, 0, 10), "a.net-bench.vm.internal", true});
  s.add_member({"b", mac_of(2), ip(10, 1, 0, 11), "b.net-bench.vm.internal", true});
  Bytes f = ethernet(mac_of(2), mac_of(1), 0x0800, ipv4(ip(10, 1, 0, 10), ip(10, 1, 0, 11), 6, Bytes(1480, 0x5A)));
  for (auto _ : state) benchmark::DoNotOptimize(s.receive("a", f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwitchUnicast);

void BM_SwitchBroadcast(benchmark::State& state) {
  ManagedSwitch s(bench_config());
  for (int i = 0; i < 252; ++i)
    s.add_member({"m" + std::to_string(1000 + i), mac_of(i + 1), ip(10, 1, 0, std::uint32_t(3 + i)),
                  "m" + std::to_string(i) + ".net-bench.vm.internal", true});
  Bytes f = arp({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, mac_of(1), 1, mac_of(1), ip(10, 1, 0, 3), ip(10, 1, 0, 1));
  for (auto _ : state) benchmark::DoNotOptimize(s.receive("m1000", f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SwitchBroadcast);

// A broker on a private data root with one internal network whose members
// are "vm-N/nic" on channels this program also holds as the engines.
struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<Broker> broker;
  std::vector<std::unique_ptr<orvik::NetworkTransport>> engines;
  std::atomic<bool> stop{false};
  std::thread plane;
  double plane_cpu = 0;

  explicit Bench(int members) {
    char pattern[] = "/tmp/orvik-broker-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    for (const char* v : {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(dir / v);
      ::setenv(v, (dir / v).c_str(), 1);
    }
    broker = std::make_unique<Broker>(dir / "root");
    Json::Value def = orvik::object(
        {{"network_id", "net-bench"},
         {"revision", 1},
         {"type", "internal"},
         {"ipv4", orvik::object({{"cidr", "10.2.0.0/24"}, {"dns", "10.2.0.2"}, {"dhcp_start", "10.2.0.10"}})}});
    auto group = std::make_unique<Group>(def);
    for (int i = 0; i < members; ++i) {
      std::string key = "vm-" + std::to_string(i) + "/nic";
      Channel c;
      c.transport = std::make_unique<orvik::NetworkTransport>(orvik::network_transport_name(), true);
      c.vm_id = "vm-" + std::to_string(i);
      c.nic = orvik::object({{"id", "nic"}});
      engines.push_back(std::make_unique<orvik::NetworkTransport>(c.transport->name(), false));
      group->switch_->add_member(
          {key, mac_of(i + 1), ip(10, 2, 0, std::uint32_t(10 + i)), "m" + std::to_string(i) + "." + network_zone("net-bench"), false});
      group->channels.emplace(key, std::move(c));
      group->link(key, true);
    }
    broker->groups["net-bench"] = std::move(group);
    // The members' runtimes are not there: keep the liveness scan away.
    broker->last_scan = std::chrono::steady_clock::now() + std::chrono::hours(1);
    plane = std::thread([this] {
      orvik::FrameWaiter waiter;
      timespec start, end;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      while (!stop) {
        {
          std::lock_guard<std::mutex> guard(broker->mutex);
          broker->pass_locked();
        }
        waiter.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
      plane_cpu = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    });
  }
  ~Bench() {
    stop = true;
    plane.join();
    engines.clear();
    broker.reset();
    std::filesystem::remove_all(dir);
  }
};

std::uint64_t now_ns() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void BM_BrokerRelay(benchmark::State& state) {
  Bench b(2);
  orvik::NetworkTransport& a = *b.engines[0];
  orvik::NetworkTransport& z = *b.engines[1];
  Bytes f = ethernet(mac_of(2), mac_of(1), 0x88B5, Bytes(1500, 0x5A));
  std::vector<double> latency;
  std::uint64_t received = 0;
  orvik::FrameWaiter waiter;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::uint64_t t = now_ns();
    for (int i = 0; i < state.range(0); ++i) {
      std::memcpy(f.data() + 14, &t, 8);
      a.send(f.data(), f.size());
    }
    for (int i = 0; i < 64; ++i) {
      Bytes got = z.receive();
      if (got.empty()) break;
      std::uint64_t sent;
      std::memcpy(&sent, got.data() + 14, 8);
      latency.push_back(double(now_ns() - sent) / 1e6);
      ++received;
    }
    waiter.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(latency.begin(), latency.end());
  state.counters["frames_per_second"] = double(received) / seconds;
  state.counters["bound"] = 32000;
  if (!latency.empty()) {
    state.counters["median_ms"] = latency[latency.size() / 2];
    state.counters["p99_ms"] = latency[latency.size() * 99 / 100];
  }
}
BENCHMARK(BM_BrokerRelay)->Arg(64)->Arg(1)->Iterations(2000)->UseRealTime();

void BM_BrokerIdle(benchmark::State& state) {
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      Bench b(8);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      b.stop = true;
      b.plane.join();
      b.plane = std::thread([] {});
      cpu += b.plane_cpu;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu"] = cpu / seconds;
}
BENCHMARK(BM_BrokerIdle)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
