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
//   ChannelBurstTwoProcesses: one picture's chunks (three payloads of the
//     node's chunk shape, 0.97 MB of base64 text) over a peer channel to a
//     receiving process, after a pause (150 ms, the viewer's pace, or
//     none): the time from the first send to the receiver's having the
//     last payload (both read the steady clock), the receiver's part of it
//     after the last bytes came in ("after_last_bytes_ms"), and each side's
//     CPU seconds per MB. The rows turn whole reads, wide writes and the
//     loop's staying awake (ORVIK_RTC_WHOLE_READS, ORVIK_RTC_WIDE_WRITES,
//     ORVIK_RTC_AWAKE) off where their argument is 0; ORVIK_BENCH_BURSTS
//     sets the pictures per repetition (40).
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
#include <optional>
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

// Runs `body` with the `names` switches off where the row's argument
// `index` is 0, as the environment has them otherwise (each switch is read
// once per peer, when it is made; a receiving process inherits them).
template <typename Body>
void with_switches(benchmark::State& state, int index, std::initializer_list<const char*> names, Body body) {
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  for (const char* name : names) {
    const char* before = std::getenv(name);
    kept.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    if (state.range(index) == 0) ::setenv(name, "0", 1);
  }
  body();
  for (const auto& [name, before] : kept) before ? ::setenv(name.c_str(), before->c_str(), 1) : ::unsetenv(name.c_str());
}

// The peer's datagram batching switched as the row's first argument asks.
template <typename Body>
void with_batching(benchmark::State& state, Body body) {
  with_switches(state, 0, {"ORVIK_RTC_BATCH"}, body);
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
// The answering peer of a receiving process, open: its signals go out as
// JSON lines on the standard output, the other side's come in on the
// standard input. Null when the parent went away first.
std::unique_ptr<NodeRtcPeer> answering_peer() {
  auto peer = std::make_unique<NodeRtcPeer>(false, NodeRtcConfig{}, nullptr);
  std::string pending;
  while (!peer->ready()) {
    for (const Json::Value& s : peer->take_signals()) {
      const std::string line = encode(s) + "\n";
      if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) {
      char buffer[65536];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return nullptr;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        peer->apply_signal(decode(pending.substr(0, end)));
      }
    }
  }
  return peer;
}

int bulk_receiver() {
  std::unique_ptr<NodeRtcPeer> opened = answering_peer();
  if (!opened) return 1;
  NodeRtcPeer& peer = *opened;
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

// A picture's worth of the node's screen chunks: three payloads of the
// chunk's shape carrying 262144, 262144 and 202712 bytes as base64, 0.97
// MB of text in all.
std::vector<std::string> picture_chunks() {
  std::vector<std::string> out;
  std::uint64_t offset = 0;
  for (const std::uint64_t length : {262144u, 262144u, 202712u}) {
    std::string data(4 * ((length + 2) / 3), 'A');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7919) % 64];
    out.push_back(encode(object({{"schema", "orvik-node-screen-chunk/1"},
                                 {"request_id", "screen-" + std::string(32, 'f')},
                                 {"target", "vm-" + std::string(32, 'a')},
                                 {"transfer_id", "transfer-" + std::string(32, 'b')},
                                 {"offset", static_cast<Json::UInt64>(offset)},
                                 {"final", length != 262144u},
                                 {"chunk_sha256", std::string(64, 'c')},
                                 {"data", data}})));
    offset += length;
  }
  return out;
}

const NodeCurrencyCheck kCurrent = [](const Json::Value&, int) {};

// The receiving side of ChannelBurstTwoProcesses (this program run with
// --burst-receiver): a peer channel over its answering peer; after each
// picture's chunks it answers when it had the last one (steady clock, ns)
// and its processor seconds so far.
int burst_receiver() {
  std::unique_ptr<NodeRtcPeer> opened = answering_peer();
  if (!opened) return 1;
  std::unique_ptr<NodePeerStream> stream = std::move(opened);
  NodePeerChannel channel(
      admission("node"), [&](const NodeChannelAdmission&) { return std::move(stream); }, kCurrent);
  try {
    channel.handshake();
    const std::size_t chunks = picture_chunks().size();
    for (;;) {
      for (std::size_t i = 0; i < chunks; ++i) channel.receive_payload(30000);
      const std::int64_t at = node_monotonic_ns();
      channel.send_payload(object({{"at", static_cast<Json::Int64>(at)},
                                   {"bytes_at", static_cast<Json::Int64>(channel.last_arrival_ns())},
                                   {"cpu", cpu_seconds()}}));
    }
  } catch (const Error&) {
  }
  return 0;
}

// One picture's chunks over a peer channel to a receiving process: the
// time from the first send to the receiver's having the last chunk, after
// a pause of `pause_ms` (the viewer's pace leaves the channel still for
// about 150 ms between pictures).
void ChannelBurstTwoProcesses(benchmark::State& state) {
  with_switches(state, 0, {"ORVIK_RTC_WHOLE_READS"}, [&] { with_switches(state, 1, {"ORVIK_RTC_WIDE_WRITES"}, [&] {
  with_switches(state, 2, {"ORVIK_RTC_AWAKE"}, [&] {
    orvik_test::Program receiver({"/proc/self/exe", "--burst-receiver"});
    auto sender = std::make_unique<NodeRtcPeer>(true, NodeRtcConfig{}, nullptr);
    Json::Value events(Json::arrayValue);
    if (!orvik_test::carry_signals(*sender, receiver, events)) {
      state.SkipWithError("no channel to the receiving process");
      return;
    }
    std::unique_ptr<NodePeerStream> stream = std::move(sender);
    NodePeerChannel channel(
        admission("client"), [&](const NodeChannelAdmission&) { return std::move(stream); }, kCurrent);
    channel.handshake();
    const std::vector<std::string> chunks = picture_chunks();
    std::uint64_t text = 0;
    for (const std::string& chunk : chunks) text += chunk.size();
    const auto pause = std::chrono::milliseconds(state.range(3));
    // One picture first: the receiver's processor time at the start.
    for (const std::string& chunk : chunks) channel.send_encoded_payload(chunk);
    const double receiver_start = channel.receive_payload(30000)["cpu"].asDouble();
    double receiver_end = receiver_start, busy = 0, after_bytes = 0;
    for (auto _ : state) {
      std::this_thread::sleep_for(pause);
      const double cpu_before = cpu_seconds();
      const std::int64_t start = node_monotonic_ns();
      for (const std::string& chunk : chunks) channel.send_encoded_payload(chunk);
      const Json::Value answer = channel.receive_payload(30000);
      busy += cpu_seconds() - cpu_before;
      state.SetIterationTime(static_cast<double>(answer["at"].asInt64() - start) / 1e9);
      receiver_end = answer["cpu"].asDouble();
      after_bytes += static_cast<double>(answer["at"].asInt64() - answer["bytes_at"].asInt64()) / 1e6;
    }
    const double mb = static_cast<double>(text) * static_cast<double>(state.iterations()) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(text) * state.iterations());
    state.counters["cpu_s_per_MB"] = busy / mb;
    state.counters["receiver_cpu_s_per_MB"] = (receiver_end - receiver_start) / mb;
    state.counters["after_last_bytes_ms"] = after_bytes / static_cast<double>(state.iterations());
  }); }); });
}
BENCHMARK(ChannelBurstTwoProcesses)
    ->ArgNames({"whole", "wide", "awake", "pause_ms"})
    ->Args({1, 1, 1, 150})
    ->Args({0, 0, 0, 150})
    ->Args({0, 1, 1, 150})
    ->Args({1, 0, 1, 150})
    ->Args({1, 1, 0, 150})
    ->Args({1, 1, 1, 0})
    ->Args({0, 0, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(std::getenv("ORVIK_BENCH_BURSTS") ? std::atoi(std::getenv("ORVIK_BENCH_BURSTS")) : 40)
    ->Repetitions(3);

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
  if (argc == 2 && std::string(argv[1]) == "--burst-receiver") return burst_receiver();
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
