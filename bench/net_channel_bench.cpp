// Frames through the front end's shared-memory network channel.
//
//   ORVIK_EXE=<build>/orvik ./net_channel_bench --benchmark_counters_tabular=true
//
// BM_ChannelRing: the channel alone, in one process: 64 frames of 1514
// bytes into the broker's ring and out on the engine's side per iteration.
// BM_EngineRelay: an engine (`-machine none`) whose two orvik back ends
// share a hub: the benchmark keeps channel A's ring towards the engine
// full and counts the frames coming back on channel B. The engine takes at
// most 64 frames per 2 ms poll, so `bound` (32000 frames/s) is the most
// it can reach; `frames_per_second` is what it did, and `engine_cpu` the
// processor seconds the engine used per second of the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/engine_cpu.h"
#include "frontend/platform/network_transport.h"

namespace {

std::vector<uint8_t> frame_of(size_t len)
{
    std::vector<uint8_t> f(len, 0x5a);
    for (int i = 0; i < 6; i++) f[i] = 0xff;
    f[12] = 0x88;
    f[13] = 0xb5;
    return f;
}

void BM_ChannelRing(benchmark::State &state)
{
    std::string name = orvik::network_transport_name();
    orvik::NetworkTransport broker(name, true), engine(name, false);
    broker.set_link(true);
    std::vector<uint8_t> f = frame_of(1514);
    int64_t frames = 0;
    for (auto _ : state) {
        broker.heartbeat();
        for (int i = 0; i < 64; i++) broker.send(f.data(), f.size());
        for (int i = 0; i < 64; i++) benchmark::DoNotOptimize(engine.receive());
        frames += 64;
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(frames * (int64_t)f.size());
}
BENCHMARK(BM_ChannelRing);

pid_t start_engine(const std::string &a, const std::string &b, int *input, std::string *resources)
{
    const char *exe = getenv("ORVIK_EXE");
    if (!exe) return -1;
    char dir[] = "/tmp/net-channel-bench-XXXXXX";
    if (!mkdtemp(dir)) return -1;
    *resources = dir;
    std::vector<std::string> words = {exe,      "__engine", "--resource-dir", dir,
                                      "--",     "-machine", "none",           "-netdev",
                                      "orvik,id=a,channel=" + a,              "-netdev",
                                      "orvik,id=b,channel=" + b,              "-netdev",
                                      "hubport,id=pa,hubid=0,netdev=a",       "-netdev",
                                      "hubport,id=pb,hubid=0,netdev=b",       "-ymp",
                                      "stdio"};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(exe, argv.data());
        _exit(127);
    }
    close(in[0]);
    *input = in[1];  // kept open: the engine ends when its input does
    return pid;
}

void BM_EngineRelay(benchmark::State &state)
{
    orvik::NetworkTransport a(orvik::network_transport_name(), true), b(orvik::network_transport_name(), true);
    a.set_link(true);
    b.set_link(true);
    int input = -1;
    std::string resources;
    pid_t pid = start_engine(a.name(), b.name(), &input, &resources);
    if (pid < 0) {
        state.SkipWithError("ORVIK_EXE is not set");
        return;
    }
    std::vector<uint8_t> f = frame_of(1514);
    // The first frame back says the engine runs.
    for (bool back = false; !back;) {
        a.heartbeat();
        b.heartbeat();
        a.send(f.data(), f.size());
        back = !b.receive().empty();
    }
    double cpu0 = engine_cpu_seconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    int64_t frames = 0;
    for (auto _ : state) {
        // One iteration: 6400 frames back, 100 polls' worth.
        for (int64_t got = 0; got < 6400;) {
            a.heartbeat();
            b.heartbeat();
            while (a.send(f.data(), f.size())) {
            }
            while (!b.receive().empty()) got++;
        }
        frames += 6400;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["frames_per_second"] = (double)frames / secs;
    state.counters["bound"] = 32000;
    state.counters["engine_cpu"] = (engine_cpu_seconds(pid) - cpu0) / secs;
    close(input);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(resources);
}
BENCHMARK(BM_EngineRelay)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
