// Node peer channels, all in one private network namespace (run as root).
//   RtcBulk: 16384-byte messages from one WebRTC peer to another, both in
//     this process on its one peer thread (bytes/s, and CPU seconds of this
//     process per MB as "cpu_s_per_MB").
//   RtcBulkTwoProcesses: the same from this process to a receiving peer in
//     a process of its own, as between two computers (the sender's CPU per
//     MB as "cpu_s_per_MB", the receiver's as "receiver_cpu_s_per_MB").
//   Both run with the peer's datagram batching as the environment has it
//   (ORVIK_RTC_BATCH=0 turns it off), and again with it off in the same run
//   (the "batched:0" rows) as its anchor.
//   Iperf3Tcp: iperf3 TCP on the same addresses, the ceiling.
//   AiortcBulk: aiortc to aiortc, the floor.
//   ChannelRequestAnswer: a 1 KiB payload and its 1 KiB answer over two
//     peer channels.
//   RtcPingPong: the same over the bare peers.
//   SocatUdpPingPong: a 1 KiB datagram and its echo through socat.
//   RtcOpen: a new offerer and answerer until the channel is open.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "frontend/node/peering.h"
#include "frontend/node/rtc/peer.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/platform/json.h"

namespace {

using namespace orvik;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Two peers of this process joined by handing signals across.
struct Pair {
  std::unique_ptr<NodeRtcPeer> offerer = std::make_unique<NodeRtcPeer>(true, NodeRtcConfig{}, nullptr);
  std::unique_ptr<NodeRtcPeer> answerer = std::make_unique<NodeRtcPeer>(false, NodeRtcConfig{}, nullptr);
  Pair() {
    while (!(offerer->ready() && answerer->ready())) {
      for (const Json::Value& s : offerer->take_signals()) answerer->apply_signal(s);
      for (const Json::Value& s : answerer->take_signals()) offerer->apply_signal(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Runs `body` with the peer's batching switched as the row asks (the
// switch is read once per peer, when it is made).
template <typename Body>
void with_batching(benchmark::State& state, Body body) {
  const char* before = std::getenv("ORVIK_RTC_BATCH");
  const std::string kept = before ? before : "";
  if (state.range(0) == 0) ::setenv("ORVIK_RTC_BATCH", "0", 1);
  body();
  if (state.range(0) == 0) before ? ::setenv("ORVIK_RTC_BATCH", kept.c_str(), 1) : ::unsetenv("ORVIK_RTC_BATCH");
}

void RtcBulk(benchmark::State& state) {
  with_batching(state, [&] {
    Pair pair;
    std::vector<std::uint8_t> message(16384, 7), buffer(16384);
    const std::int64_t per_round = 64 * 16384;
    const double cpu_start = cpu_seconds();
    std::int64_t bytes = 0;
    for (auto _ : state) {
      std::thread writer([&] {
        for (int i = 0; i < 64; ++i) pair.offerer->send(message.data(), message.size(), 30000);
      });
      std::int64_t got = 0;
      while (got < per_round) got += pair.answerer->receive(buffer.data(), buffer.size(), 30000);
      writer.join();
      bytes += got;
    }
    state.SetBytesProcessed(bytes);
    state.counters["cpu_s_per_MB"] = (cpu_seconds() - cpu_start) / (static_cast<double>(bytes) / 1e6);
  });
}
BENCHMARK(RtcBulk)->ArgName("batched")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

constexpr int kRound = 64;

// The receiving side of RtcBulkTwoProcesses (this program run with
// --bulk-receiver): signals as JSON lines on the standard streams, then
// its processor seconds so far (8 bytes) back for every round of 64
// messages.
int bulk_receiver() {
  NodeRtcPeer peer(false, NodeRtcConfig{}, nullptr);
  std::string pending;
  while (!peer.ready()) {
    for (const Json::Value& s : peer.take_signals()) {
      const std::string line = encode(s) + "\n";
      if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buffer[65536];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return 1;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        peer.apply_signal(decode(pending.substr(0, end)));
      }
    }
  }
  std::vector<std::uint8_t> buffer(16384);
  try {
    for (;;) {
      std::int64_t got = 0;
      while (got < kRound * 16384) got += peer.receive(buffer.data(), buffer.size(), 30000);
      const double cpu = cpu_seconds();
      peer.send(reinterpret_cast<const std::uint8_t*>(&cpu), sizeof cpu, 30000);
    }
  } catch (const Error&) {
  }
  return 0;
}

// The receiver's processor seconds of its latest acknowledgment.
double receiver_cpu(NodeRtcPeer& sender) {
  double cpu = 0;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&cpu);
  for (std::size_t got = 0; got < sizeof cpu;) {
    got += static_cast<std::size_t>(sender.receive(bytes + got, sizeof cpu - got, 30000));
  }
  return cpu;
}

void RtcBulkTwoProcesses(benchmark::State& state) {
  with_batching(state, [&] {
    orvik_test::Program receiver({"/proc/self/exe", "--bulk-receiver"});
    NodeRtcPeer sender(true, NodeRtcConfig{}, nullptr);
    Json::Value events(Json::arrayValue);
    if (!orvik_test::carry_signals(sender, receiver, events)) {
      state.SkipWithError("no channel to the receiving process");
      return;
    }
    std::vector<std::uint8_t> message(16384, 7);
    // One round in flight ahead of the acknowledgments; the first tells the
    // receiver's processor time at the start.
    for (int i = 0; i < kRound; ++i) sender.send(message.data(), message.size(), 30000);
    for (int i = 0; i < kRound; ++i) sender.send(message.data(), message.size(), 30000);
    const double receiver_start = receiver_cpu(sender);
    double receiver_end = receiver_start;
    const double cpu_start = cpu_seconds();
    std::int64_t bytes = 0;
    for (auto _ : state) {
      for (int i = 0; i < kRound; ++i) sender.send(message.data(), message.size(), 30000);
      receiver_end = receiver_cpu(sender);
      bytes += kRound * 16384;
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    state.SetBytesProcessed(bytes);
    state.counters["cpu_s_per_MB"] = (cpu_seconds() - cpu_start) / mb;
    state.counters["receiver_cpu_s_per_MB"] = (receiver_end - receiver_start) / mb;
  });
}
BENCHMARK(RtcBulkTwoProcesses)
    ->ArgName("batched")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

void Iperf3Tcp(benchmark::State& state) {
  orvik_test::Program server({"/usr/bin/iperf3", "-s", "-1", "-B", "10.231.4.1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double bits = 0;
  for (auto _ : state) {
    const std::string out = orvik_test::shell_output("iperf3 -J -c 10.231.4.1 -B 10.231.4.2 -t 3");
    const Json::Value report = decode(out);
    bits = report["end"]["sum_received"]["bits_per_second"].asDouble();
  }
  state.counters["bytes_per_second"] = bits / 8;
}
BENCHMARK(Iperf3Tcp)->Iterations(1)->Unit(benchmark::kSecond);

void AiortcBulk(benchmark::State& state) {
  double rate = 0;
  for (auto _ : state) {
    rate = decode(orvik_test::shell_output("/usr/bin/python3 " ORVIK_AIORTC_BULK))["bytes_per_second"].asDouble();
  }
  state.counters["bytes_per_second"] = rate;
}
BENCHMARK(AiortcBulk)->Iterations(1)->Unit(benchmark::kSecond);

NodeChannelAdmission admission(const std::string& side) {
  Json::Value claim = object({{"node_id", "node-" + std::string(32, 'a')},
                              {"root_id", "root-" + std::string(32, 'b')},
                              {"session_id", "ns_" + std::string(32, 'c')},
                              {"node_revision", 1},
                              {"epoch", 1},
                              {"action", "show"}});
  const std::string now = "2024-01-01T00:00:00Z";
  Json::Value record = object({{"transport", "webrtc"},
                               {"channel_id", "rtc_" + std::string(32, 'e')},
                               {"request_id", "rtc-read-1"},
                               {"claim", claim},
                               {"node_tls_fingerprint", std::string(64, 'd')},
                               {"state", "ready"},
                               {"created_at", now},
                               {"observed_at", now},
                               {"expires_at", "2024-01-01T00:02:00Z"}});
  return {object({{"app_id", "a"}, {"owner_id", "o"}, {"session_family_id", side}}), record, object({{"side", side}}),
          node_monotonic_ns() + 110000LL * 1000000};
}

void ChannelRequestAnswer(benchmark::State& state) {
  auto pair = std::make_shared<Pair>();
  const NodeCurrencyCheck current = [](const Json::Value&, int) {};
  NodePeerChannel client(
      admission("client"), [&](const NodeChannelAdmission&) { return std::move(pair->offerer); }, current);
  NodePeerChannel node(
      admission("node"), [&](const NodeChannelAdmission&) { return std::move(pair->answerer); }, current);
  std::atomic<bool> done{false};
  std::thread server([&] {
    node.handshake();
    try {
      for (;;) node.send_payload(node.receive_payload(30000));
    } catch (...) {
    }
  });
  client.handshake();
  const Json::Value request = object({{"data", std::string(1000, 'r')}});
  for (auto _ : state) {
    client.send_payload(request);
    benchmark::DoNotOptimize(client.receive_payload(30000));
  }
  client.close();
  server.join();
}
BENCHMARK(ChannelRequestAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The same 1 KiB each way over the bare peers, without the channel's
// framing, JSON and checks.
void RtcPingPong(benchmark::State& state) {
  Pair pair;
  std::vector<std::uint8_t> message(1024, 5), buffer(1024);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    try {
      while (!done) {
        const std::int32_t n = pair.answerer->receive(buffer.data(), buffer.size(), 30000);
        pair.answerer->send(buffer.data(), static_cast<std::uint64_t>(n), 30000);
      }
    } catch (...) {
    }
  });
  std::vector<std::uint8_t> answer(1024);
  for (auto _ : state) {
    pair.offerer->send(message.data(), message.size(), 30000);
    std::size_t got = 0;
    while (got < message.size())
      got += static_cast<std::size_t>(pair.offerer->receive(answer.data(), answer.size(), 30000));
  }
  done = true;
  pair.answerer->close();
  echo.join();
}
BENCHMARK(RtcPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void SocatUdpPingPong(benchmark::State& state) {
  orvik_test::Program echo({"/usr/bin/socat", "UDP-LISTEN:7700,bind=10.231.4.1,reuseaddr", "PIPE"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7700);
  ::inet_pton(AF_INET, "10.231.4.1", &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buffer[1024] = {};
  for (auto _ : state) {
    ::send(fd, buffer, sizeof buffer, 0);
    ::recv(fd, buffer, sizeof buffer, 0);
  }
  ::close(fd);
}
BENCHMARK(SocatUdpPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void RtcOpen(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    benchmark::DoNotOptimize(pair.offerer.get());
  }
}
BENCHMARK(RtcOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--bulk-receiver") return bulk_receiver();
  const std::string reason = orvik_test::private_network(4);
  if (!reason.empty()) {
    std::fprintf(stderr, "node_peer_bench: %s\n", reason.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Datagrams the kernel dropped for a full receive buffer.
  std::fprintf(stderr, "%s", orvik_test::shell_output("grep Udp: /proc/net/snmp").c_str());
  return 0;
}
