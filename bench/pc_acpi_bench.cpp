// ACPI at start-up and CPU hot-plug, under the translator, as a user runs
// the engine.
//
// BM_StartToCont/<acpi>: Q35 with 64 CPUs (4 sockets of 16 cores), 4 NUMA
// nodes of 1 GiB each and 32 memory slots, started with -S; wall time from
// the engine's start to the answer to "cont" (`start_to_cont_ms`, the
// median of the iterations), with ACPI on (1: the tables are built at
// machine-done, before "cont" can run) and with acpi=off (0).
//
// BM_CpuHotplugToOnline: the test guest on Q35 with -smp 2,maxcpus=4 (check
// `cpuhotplug`): wall time from sending "device_add" of CPU 2 to the
// guest's report that it onlined it (`plug_to_online_ms`; the check polls
// every 50 ms of guest time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<std::string> big_q35(bool acpi)
{
    std::vector<std::string> a = {"-machine", std::string("q35,acpi=") + (acpi ? "on" : "off"),
                                  "-accel", "tcg", "-smp", "64,sockets=4,cores=16,threads=1",
                                  "-m", "4G,slots=32,maxmem=64G", "-display", "none", "-nodefaults",
                                  "-S", "-ymp", "stdio"};
    for (int n = 0; n < 4; n++) {
        std::string id = "ram" + std::to_string(n);
        a.insert(a.end(), {"-object", "memory-backend-ram,id=" + id + ",size=1G", "-numa",
                           "node,nodeid=" + std::to_string(n) + ",cpus=" + std::to_string(16 * n) + "-" +
                               std::to_string(16 * n + 15) + ",memdev=" + id});
    }
    return a;
}

void BM_StartToCont(benchmark::State &state)
{
    bool acpi = state.range(0) != 0;
    state.SetLabel(acpi ? "acpi=on" : "acpi=off");
    char tmpl[] = "/tmp/pc-acpi-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        EngineProcess engine(big_q35(acpi), tmpl);
        engine.negotiate();
        std::string r = engine.request(R"({"execute": "cont"})");
        double t = seconds_since(t0);
        state.SetIterationTime(t);
        if (r.find("\"return\"") == std::string::npos) {
            state.SkipWithError(("cont failed: " + r).c_str());
            break;
        }
        times.push_back(t);
        engine.quit();
    }
    std::filesystem::remove_all(tmpl);
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        state.counters["start_to_cont_ms"] = benchmark::Counter(times[times.size() / 2] * 1e3);
    }
}

void BM_CpuHotplugToOnline(benchmark::State &state)
{
    GuestKit kit = guest_kit_find();
    if (!kit.unavailable.empty()) {
        state.SkipWithError(kit.unavailable.c_str());
        return;
    }
    double sum = 0;
    for (auto _ : state) {
        GuestKitBoot boot;
        boot.machine = "q35";
        boot.engine_args = {"-accel", "tcg", "-smp", "2,maxcpus=4", "-m", "256"};
        boot.append = "orvik.check=cpuhotplug";
        boot.marker = "";
        std::chrono::steady_clock::time_point plugged;
        double took = -1;
        bool sent_add = false, sent_del = false;
        boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
            if (!sent_add && serial.find("ORVIK-CPU-PLUG-WAITING") != std::string::npos) {
                sent_add = true;
                engine.send(R"({"execute": "ymp_capabilities"})");
                plugged = std::chrono::steady_clock::now();
                engine.send(R"({"execute": "device_add", "arguments": {"driver": "yavo64-x86_64-cpu", )"
                            R"("id": "cpu2", "socket-id": 0, "core-id": 2, "thread-id": 0}})");
            }
            if (took < 0 && serial.find("cpu-online-plugged=") != std::string::npos) {
                took = seconds_since(plugged);
            }
            if (!sent_del && serial.find("ORVIK-CPU-UNPLUG-WAITING") != std::string::npos) {
                sent_del = true;
                engine.send(R"({"execute": "device_del", "arguments": {"id": "cpu2"}})");
            }
        };
        auto t0 = std::chrono::steady_clock::now();
        GuestFacts f = guest_kit_boot(kit, boot);
        state.SetIterationTime(seconds_since(t0));
        if (took < 0 || f.fact("cpu-online-plugged") != "0-2") {
            state.SkipWithError(("the guest did not online CPU 2:\n" + f.tail()).c_str());
            return;
        }
        sum += took;
    }
    state.counters["plug_to_online_ms"] = benchmark::Counter(sum * 1e3 / (double)state.iterations());
}

BENCHMARK(BM_StartToCont)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuHotplugToOnline)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

ORVIK_BENCH_MAIN()
