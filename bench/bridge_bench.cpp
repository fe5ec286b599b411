// Bridged networks on Linux, inside the root sandbox of the bridge tests
// (br0 with veth0; veth1 in the namespace "lan" at 10.77.0.1):
//
//   sh frontend/network/bridge/bridge_sandbox_test.sh --run build/bench/bridge_bench
//
// BM_PortEcho: ICMP echo requests of 98 bytes from the NIC's MAC sent out
// through an owned TAP port (a BoundPort of the portable transaction) to
// br0 and answered by the kernel in "lan"; batches of 32 requests, the
// replies taken back through `receive`. `frames_per_second` counts replies.
// BM_PlainTapEcho: the same frames on a TAP on br0 that the benchmark opens
// and drives itself (the kernel's own cost). Goal: port / plain >= 0.8.
// BM_Inspect: network_bridge_posix_inspect with 64 links (dummy veth pairs
// are added up to 64); goal under 50 ms.
// BM_OpenToVerified: network_bridge_posix_open (journal, TAP, marker, join,
// verify) and its release; goal under 200 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frontend/network/bridge/bridge.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

using namespace orvik;

bool sandbox(benchmark::State& state) {
  if (std::getenv("ORVIK_BRIDGE_SANDBOX") != nullptr) return true;
  state.SkipWithError("run inside bridge_sandbox_test.sh --run");
  return false;
}

const unsigned char kMac[6] = {0x02, 0x00, 0x00, 0xbe, 0x0c, 0x01};
const char* kMacText = "02:00:00:be:0c:01";

BridgePosixContext context() { return {"host-1", "owner-1", "root-1", "net-1", "build-1", 0, 1}; }

std::string br0_id() {
  const Json::Value report = network_bridge_posix_inspect();
  for (const Json::Value& adapter : report["adapters"]) {
    if (adapter["native_name"] == Json::Value("br0")) return adapter["adapter_id"].asString();
  }
  return "";
}

std::uint16_t checksum(const unsigned char* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (length & 1) sum += data[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An echo request from 10.77.0.50 (kMac) to 10.77.0.1, to `destination`.
std::vector<unsigned char> echo(const unsigned char* destination, std::uint16_t sequence) {
  std::vector<unsigned char> frame(14 + 20 + 8 + 56, 0);
  std::memcpy(frame.data(), destination, 6);
  std::memcpy(frame.data() + 6, kMac, 6);
  frame[12] = 0x08;
  unsigned char* ip = frame.data() + 14;
  ip[0] = 0x45;
  ip[3] = 84;
  ip[8] = 64;
  ip[9] = 1;
  const unsigned char source[4] = {10, 77, 0, 50}, target[4] = {10, 77, 0, 1};
  std::memcpy(ip + 12, source, 4);
  std::memcpy(ip + 16, target, 4);
  const std::uint16_t ip_sum = checksum(ip, 20);
  ip[10] = static_cast<unsigned char>(ip_sum >> 8);
  ip[11] = static_cast<unsigned char>(ip_sum);
  unsigned char* icmp = ip + 20;
  icmp[0] = 8;
  icmp[4] = 0x12;
  icmp[6] = static_cast<unsigned char>(sequence >> 8);
  icmp[7] = static_cast<unsigned char>(sequence);
  const std::uint16_t icmp_sum = checksum(icmp, 64);
  icmp[2] = static_cast<unsigned char>(icmp_sum >> 8);
  icmp[3] = static_cast<unsigned char>(icmp_sum);
  return frame;
}

bool is_reply(const std::vector<unsigned char>& frame) {
  return frame.size() >= 14 + 20 + 8 && frame[12] == 0x08 && frame[23] == 1 && frame[34] == 0;
}

// The MAC of veth1 in "lan", and a static neighbour for the NIC there.
std::vector<unsigned char> lan_mac() {
  std::system(("ip -n lan neigh replace 10.77.0.50 lladdr " + std::string(kMacText) + " dev veth1").c_str());
  FILE* pipe = ::popen("ip -n lan -o link show veth1", "r");
  char line[512] = {};
  std::string text;
  while (std::fgets(line, sizeof line, pipe)) text += line;
  ::pclose(pipe);
  std::vector<unsigned char> mac(6, 0);
  const std::size_t at = text.find("link/ether ");
  if (at != std::string::npos) {
    unsigned v[6] = {};
    std::sscanf(text.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(v[i]);
  }
  return mac;
}

template <typename Send, typename Receive>
void echo_loop(benchmark::State& state, Send send, Receive receive) {
  const std::vector<unsigned char> destination = lan_mac();
  std::uint16_t sequence = 0;
  std::int64_t replies = 0;
  for (auto _ : state) {
    int sent = 0;
    for (int i = 0; i < 32; ++i) {
      const std::vector<unsigned char> frame = echo(destination.data(), sequence++);
      sent += send(frame) ? 1 : 0;
    }
    int got = 0;
    for (long spins = 0; got < sent && spins < 2'000'000; ++spins) {
      const std::vector<unsigned char> frame = receive();
      if (frame.empty()) continue;
      if (is_reply(frame)) ++got;
    }
    replies += got;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kIsRate);
}

void BM_PortEcho(benchmark::State& state) {
  if (!sandbox(state)) return;
  std::unique_ptr<BridgePosixDriver> driver = network_bridge_posix_native_driver();
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const Json::Value plan = network_bridge_posix_prepare_plan(context(), br0_id(), driver->inspect(), now);
  const std::string request = "bench-" + uuid();
  std::unique_ptr<BridgePosixJournal> journal = network_bridge_posix_native_journal(request);
  std::unique_ptr<BridgePosixPort> port = network_bridge_posix_open(
      context(), {"vm-1", "nic-1", "run-1", kMacText}, plan, request, *driver, *journal, now);
  echo_loop(
      state, [&](const std::vector<unsigned char>& f) { return port->send(f.data(), f.size()); },
      [&] { return port->receive(); });
  network_bridge_posix_release(*port, *journal);
}
BENCHMARK(BM_PortEcho)->UseRealTime();

void BM_PlainTapEcho(benchmark::State& state) {
  if (!sandbox(state)) return;
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ifreq request{};
  std::strcpy(request.ifr_name, "plaintap0");
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    state.SkipWithError("cannot make a TAP");
    return;
  }
  std::system("ip link set plaintap0 master br0 && ip link set plaintap0 up");
  unsigned char buffer[65536];
  echo_loop(
      state, [&](const std::vector<unsigned char>& f) { return ::write(fd, f.data(), f.size()) == ssize_t(f.size()); },
      [&] {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        return got > 0 ? std::vector<unsigned char>(buffer, buffer + got) : std::vector<unsigned char>();
      });
  ::close(fd);
}
BENCHMARK(BM_PlainTapEcho)->UseRealTime();

void BM_Inspect(benchmark::State& state) {
  if (!sandbox(state)) return;
  for (int i = 0; network_bridge_posix_inspect()["adapters"].size() < 64 && i < 64; ++i) {
    std::system(("ip link add benchva" + std::to_string(i) + " type veth peer name benchvb" + std::to_string(i)).c_str());
  }
  std::size_t links = 0;
  for (auto _ : state) links = network_bridge_posix_inspect()["adapters"].size();
  state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);

void BM_OpenToVerified(benchmark::State& state) {
  if (!sandbox(state)) return;
  std::unique_ptr<BridgePosixDriver> driver = network_bridge_posix_native_driver();
  const std::string adapter = br0_id();
  for (auto _ : state) {
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const Json::Value plan = network_bridge_posix_prepare_plan(context(), adapter, driver->inspect(), now);
    const std::string request = "bench-" + uuid();
    std::unique_ptr<BridgePosixJournal> journal = network_bridge_posix_native_journal(request);
    std::unique_ptr<BridgePosixPort> port = network_bridge_posix_open(
        context(), {"vm-1", "nic-1", "run-1", kMacText}, plan, request, *driver, *journal, now);
    state.PauseTiming();
    network_bridge_posix_release(*port, *journal);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenToVerified)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
