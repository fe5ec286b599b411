// The privileged network host service on a real bridge. Needs root: the
// program re-runs itself in private mount, pid and network namespaces with
// br0, veth0 and the namespace "lan" (10.77.0.1/24) on veth1, installs the
// service there (the detached start, PID 1 not being systemd) and prepares a
// bridged network on br0.
//
//   sudo ./network_host_service_bench --benchmark_counters_tabular=true
//
// BM_ServiceStatus: one `orvik service status` process (goal below 100 ms).
// BM_PortOpen: "open" of a bridge session to its reply, then its release
// (goal: the open below 500 ms).
// BM_BridgeEcho: ICMP echo requests from a session's member to lan's
// address and their replies back through service, TAP, br0 and veth;
// frames_per_second counts both directions against `bound` (32000, the
// service's pacing of 64 frames per 2 ms pass each way; goal 80 % of it).
// BM_BrokerBridgeEcho: the same echo from a machine's card: this program is
// the engine's end of the card's channel, and the frames pass the data
// root's broker (`orvik __network`), its bridge session, the service, the
// TAP and br0 to lan and back; frames_per_second counts the requests that
// were answered and their answers (goal 80 % of `bound`).
// BM_IdlePorts: eight open, linked, silent ports; `cpu` is the service's
// processor time per second (goal below 0.03).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/network/broker/bridge.h"
#include "frontend/network/broker/client.h"
#include "frontend/network/network.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/store/store.h"

namespace {

using namespace orvik;
using Clock = std::chrono::steady_clock;

const char* const kSetup =
    "set -e; mount -t tmpfs -o mode=0755 tmpfs /run; "
    "for d in /var/lib/orvik-network-host /run/orvik-network-host /etc/systemd/system /etc/polkit-1/rules.d; do "
    "mkdir -p \"$d\"; mount -t tmpfs -o mode=0755,uid=0,gid=0 tmpfs \"$d\"; done; "
    "mount -t tmpfs -o mode=1777 tmpfs /tmp; mount -t sysfs sysfs /sys; ip link set lo up; "
    "ip link add br0 type bridge; ip link add veth0 type veth peer name veth1; ip link set veth0 master br0; "
    "ip link set veth0 up; ip link set br0 type bridge stp_state 0 forward_delay 0 vlan_filtering 0 2>/dev/null || true; "
    "ip link set br0 up; mkdir -p /run/netns; ip netns add lan; ip link set veth1 netns lan; "
    "ip -n lan link set lo up; ip -n lan addr add 10.77.0.1/24 dev veth1; ip -n lan link set veth1 up; "
    "exec \"$@\"";

std::string g_exe;
Json::Value g_grant;
std::string g_network;
int g_service = 0;

std::string run(const std::string& args) {
  std::string out;
  FILE* p = ::popen((g_exe + " " + args + " 2>/dev/null").c_str(), "r");
  char buffer[65536];
  size_t n;
  while (p != nullptr && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p != nullptr) ::pclose(p);
  return out;
}

Json::Value data_of(const std::string& args) {
  try {
    const std::string out = run(args);
    return decode(out.substr(0, out.find('\n')))["data"];
  } catch (...) {
    return Json::Value();
  }
}

bool prepare() {
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LOCALAPPDATA"}) {
    const std::string dir = std::string("/tmp/bench-home/") + name;
    std::filesystem::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  }
  set_network_build_id(data_of("version --json")["build_id"].asString());
  if (!data_of("service install --request-id bench-1 --json")["installed"].asBool()) return false;
  g_service = data_of("service status --json")["process_id"].asInt();
  std::ofstream("/tmp/net.json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
  const std::string network = data_of("network create --file /tmp/net.json --json")["network_id"].asString();
  g_network = network;
  std::string br0;
  for (int i = 0; i < 200 && br0.empty(); ++i) {
    for (const Json::Value& a : data_of("network adapters --json")) {
      if (a["native_name"].asString() == "br0") br0 = a["adapter_id"].asString();
    }
    if (br0.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string plan = data_of("network host prepare --mode bridged --network " + network + " --adapter " + br0 +
                                   " --network-revision 1 --plan --json")["plan_id"]
                               .asString();
  g_grant = data_of("network host prepare --plan-id " + plan + " --request-id bench-prep --json");
  return g_grant["state"].asString() == "authorized";
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

const std::uint8_t kMac[6] = {0x52, 0x54, 0x00, 0xbe, 0x0c, 0x01};
const std::uint8_t kOwnIp[4] = {10, 77, 0, 5};
const std::uint8_t kLanIp[4] = {10, 77, 0, 1};

// An ARP packet (op 1 request, 2 reply) from this member.
std::vector<std::uint8_t> arp(int op, const std::uint8_t* to_mac, const std::uint8_t* to_ip) {
  std::vector<std::uint8_t> f(42, 0);
  std::memcpy(f.data(), to_mac, 6);
  std::memcpy(f.data() + 6, kMac, 6);
  f[12] = 0x08, f[13] = 0x06, f[15] = 1, f[16] = 0x08, f[18] = 6, f[19] = 4, f[21] = std::uint8_t(op);
  std::memcpy(f.data() + 22, kMac, 6);
  std::memcpy(f.data() + 28, kOwnIp, 4);
  if (op == 2) std::memcpy(f.data() + 32, to_mac, 6);
  std::memcpy(f.data() + 38, to_ip, 4);
  return f;
}

std::vector<std::uint8_t> echo(const std::uint8_t* to_mac, std::uint16_t sequence) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + 56, 0);
  std::memcpy(f.data(), to_mac, 6);
  std::memcpy(f.data() + 6, kMac, 6);
  f[12] = 0x08;
  std::uint8_t* ip = f.data() + 14;
  ip[0] = 0x45, ip[3] = 84, ip[8] = 64, ip[9] = 1;
  std::memcpy(ip + 12, kOwnIp, 4);
  std::memcpy(ip + 16, kLanIp, 4);
  const std::uint16_t c = checksum(ip, 20);
  ip[10] = std::uint8_t(c >> 8), ip[11] = std::uint8_t(c);
  std::uint8_t* icmp = ip + 20;
  icmp[0] = 8, icmp[4] = 0x12, icmp[6] = std::uint8_t(sequence >> 8), icmp[7] = std::uint8_t(sequence);
  const std::uint16_t ic = checksum(icmp, 64);
  icmp[2] = std::uint8_t(ic >> 8), icmp[3] = std::uint8_t(ic);
  return f;
}

// Answers lan's ARP requests for this member through `send`; true for an
// echo reply.
template <typename Send>
bool handle_frame(const Send& send, const std::vector<std::uint8_t>& f, std::uint8_t* lan_mac) {
  if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && std::memcmp(f.data() + 38, kOwnIp, 4) == 0) {
    std::memcpy(lan_mac, f.data() + 6, 6);
    if (f[21] == 1) send(arp(2, f.data() + 22, f.data() + 28));
    return false;
  }
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 0;
}

bool handle(NetworkBridgeSession& session, const std::vector<std::uint8_t>& f, std::uint8_t* lan_mac) {
  return handle_frame([&](const std::vector<std::uint8_t>& r) { session.send(r.data(), r.size()); }, f, lan_mac);
}

void BM_ServiceStatus(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    run("service status --json");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ServiceStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PortOpen(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const BridgePosixNic nic{"vm-open", "nic-1", "run-1", "52:54:00:be:0c:02"};
    const auto start = Clock::now();
    auto session = network_bridge_session_open(g_grant, nic, "bench-open-" + std::to_string(n++));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    session->close();
  }
}
BENCHMARK(BM_PortOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BridgeEcho(benchmark::State& state) {
  const BridgePosixNic nic{"vm-echo", "nic-1", "run-1", "52:54:00:be:0c:01"};
  auto session = network_bridge_session_open(g_grant, nic, "bench-echo");
  session->link(true);
  std::uint8_t lan_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Learn lan's MAC first.
  const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (int i = 0; i < 500 && lan_mac[0] == 0xff; ++i) {
    if (i % 50 == 0) {
      auto request = arp(1, broadcast, kLanIp);
      session->send(request.data(), request.size());
    }
    for (auto f = session->receive(); !f.empty(); f = session->receive()) handle(*session, f, lan_mac);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::uint64_t sent = 0;
  std::uint64_t replies = 0;
  std::uint16_t sequence = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // One 2 ms pass of the data plane: up to 64 frames out, all frames in.
    for (int i = 0; i < 64; ++i) {
      auto frame = echo(lan_mac, sequence);
      if (!session->send(frame.data(), frame.size())) break;
      ++sequence;
      ++sent;
    }
    for (auto f = session->receive(); !f.empty(); f = session->receive()) replies += handle(*session, f, lan_mac);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["frames_per_second"] = (sent + replies) / seconds;
  state.counters["replies_per_second"] = replies / seconds;
  state.counters["bound"] = 32000;
  session->close();
}
BENCHMARK(BM_BridgeEcho)->Iterations(2000);

// A machine with one bridged card on the prepared network, its runtime held
// by this program, and the root's broker running.
struct BrokerMember {
  std::unique_ptr<Store> store;
  std::unique_ptr<FileLock> runtime;
  std::string vm_id, nic_id, runtime_id = "run-bench-broker";
  OrvikNetworkHandle* channel = nullptr;

  bool start() {
    auto revision = [] { return std::to_string(data_of("show echo --json")["config"]["config_revision"].asUInt64()); };
    Json::Value created = data_of("create echo --preset modern-x64 --execution software --disk-mib 16 --json");
    vm_id = created["vm_id"].asString();
    if (vm_id.empty()) return false;
    const std::string nat = data_of("network nic list echo --json")["interfaces"][0]["id"].asString();
    run("network nic remove echo --nic " + nat + " --revision " + revision() + " --json");
    std::ofstream("/tmp/nic.json") << "{\"mode\":\"bridged\",\"model\":\"e1000\",\"mac\":\"52:54:00:be:0c:01\","
                                     "\"network_id\":\"" << g_network << "\"}";
    run("network nic add echo --file /tmp/nic.json --revision " + revision() + " --network-revision 1 --json");
    nic_id = data_of("network nic list echo --json")["interfaces"][0]["id"].asString();
    store = std::make_unique<Store>(default_root(), false);
    const std::filesystem::path dir = store->vm_dir(vm_id);
    runtime = std::make_unique<FileLock>(dir / "runtime.lock", false);
    save_json(dir / "runtime.json", object({{"runtime_id", runtime_id}, {"state", "running"}}));
    // The broker is this build's program, started as the supervisor would.
    if (::fork() == 0) {
      ::setsid();
      const std::string root = store->root.string();
      ::execl(g_exe.c_str(), g_exe.c_str(), "__network", "--root", root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      try {
        network_backend_status(*store);
        break;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    const Json::Value backends = network_backend_prepare(*store, read_json(dir / "config.json"), runtime_id);
    const std::string arg = backends[nic_id].asString();
    const std::size_t at = arg.find(",channel=");
    if (at == std::string::npos) return false;
    channel = orvik_network_open(arg.substr(at + 9).c_str());
    if (channel == nullptr) return false;
    network_backend_link(*store, runtime_id, vm_id, nic_id, true);
    for (int i = 0; i < 500 && orvik_network_link(channel) != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return orvik_network_link(channel) == 1;
  }
  ~BrokerMember() {
    if (channel != nullptr) orvik_network_close(channel);
    if (store) {
      try {
        network_backend_release(*store, runtime_id, vm_id);
      } catch (...) {
      }
    }
  }
  bool send(const std::vector<std::uint8_t>& f) const {
    return orvik_network_send(channel, f.data(), f.size()) == static_cast<std::int32_t>(f.size());
  }
  std::vector<std::uint8_t> receive() const {
    std::vector<std::uint8_t> f(2048);
    const int n = orvik_network_receive(channel, f.data(), f.size());
    f.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return f;
  }
};

void BM_BrokerBridgeEcho(benchmark::State& state) {
  BrokerMember member;
  if (!member.start()) {
    state.SkipWithError("the machine's card did not reach the broker's bridge session");
    return;
  }
  auto send = [&](const std::vector<std::uint8_t>& f) { member.send(f); };
  std::uint8_t lan_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (int i = 0; i < 1000 && lan_mac[0] == 0xff; ++i) {
    if (i % 50 == 0) send(arp(1, broadcast, kLanIp));
    for (auto f = member.receive(); !f.empty(); f = member.receive()) handle_frame(send, f, lan_mac);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (lan_mac[0] == 0xff) {
    state.SkipWithError("lan did not answer through the broker");
    return;
  }
  std::uint64_t sent = 0;
  std::uint64_t replies = 0;
  std::uint16_t sequence = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // As an engine would: a burst of up to 64 frames out, all frames in,
    // once per 2 ms.
    for (int i = 0; i < 64; ++i) {
      if (!member.send(echo(lan_mac, sequence))) break;
      ++sequence;
      ++sent;
    }
    for (auto f = member.receive(); !f.empty(); f = member.receive()) replies += handle_frame(send, f, lan_mac);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Only what made the whole way counts: each reply is a request that
  // reached lan and its answer that reached the card.
  state.counters["frames_per_second"] = 2.0 * replies / seconds;
  state.counters["sent_per_second"] = sent / seconds;
  state.counters["bound"] = 32000;
}
BENCHMARK(BM_BrokerBridgeEcho)->Iterations(2000);

double service_cpu_seconds() {
  std::ifstream in("/proc/" + std::to_string(g_service) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(f.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_IdlePorts(benchmark::State& state) {
  std::vector<std::unique_ptr<NetworkBridgeSession>> sessions;
  for (int i = 0; i < 8; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "52:54:00:be:0d:%02x", i);
    sessions.push_back(network_bridge_session_open(g_grant, {"vm-idle-" + std::to_string(i), "nic-1", "run-1", mac},
                                                   "bench-idle-" + std::to_string(i)));
    sessions.back()->link(true);
  }
  // The kernel's own first packets on new links (IPv6 solicitations) pass.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto _ : state) {
    const double before = service_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["cpu"] = (service_cpu_seconds() - before) / seconds;
  }
  for (auto& s : sessions) s->close();
}
BENCHMARK(BM_IdlePorts)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  g_exe = std::getenv("ORVIK_EXE") != nullptr ? std::getenv("ORVIK_EXE") : ORVIK_BENCH_EXE;
  if (std::getenv("ORVIK_HOST_BENCH_INSIDE") == nullptr) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "network_host_service_bench needs root\n");
      return 0;
    }
    ::setenv("ORVIK_HOST_BENCH_INSIDE", "1", 1);
    ::setenv("ORVIK_EXE", g_exe.c_str(), 1);
    std::vector<const char*> args = {"unshare", "--mount", "--pid", "--fork", "--mount-proc", "--net",
                                     "--propagation", "private", "/bin/sh", "-c", kSetup, "bench"};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    args.push_back(self.c_str());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(args.data()));
    return 1;
  }
  if (!prepare()) {
    std::fprintf(stderr, "cannot install the service or prepare the bridge\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
