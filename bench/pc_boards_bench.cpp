// The PC boards under the translator, as a user runs the engine.
//
// BM_BootToMarker/<board>: wall time from the engine's start to the test
// guest's ORVIK-KIT-DONE on its serial port (`wall_s`), the guest's uptime
// when its last check ran (`uptime_s`), and the difference (`outside_s`:
// firmware, kernel loading and the engine's own start-up).
//
// BM_GuestAccess/<board>/<kind>: the firmware image pc-guests/pci_config.asm
// runs a loop of one kind of access and resets the machine; each run is
// timed whole and the run without a loop is subtracted, giving
// `ns_per_access`: a configuration read through 0xCF8/0xCFC (an address
// write and a data read), a read of an unused port, a configuration read
// through MMCONFIG (Q35 only) and a read of an unused MMIO address.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

extern char **environ;

namespace {

const char *const kBoards[] = {"pc-i440fx", "pc-q35"};
enum Kind { kNone = 0, kCf8 = 1, kUnusedPort = 2, kMmconfig = 3, kUnusedMmio = 4 };
const char *const kKindNames[] = {"none", "cf8-cfc", "unused-port", "mmconfig", "unused-mmio"};
const uint32_t kLoops[] = {0, 4000000, 4000000, 2000000, 2000000};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the engine on MACHINE with the firmware image looping KIND LOOPS
// times; the wall time of the whole run in seconds, negative on failure.
double run_firmware(const std::string &machine, Kind kind, uint32_t loops, const std::string &dir)
{
    std::ifstream in(ORVIK_BENCH_PCI_GUEST, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() != 0x10000) {
        return -1;
    }
    uint32_t params[2] = {(uint32_t)kind, loops};
    memcpy(image.data() + 4, params, sizeof(params));
    std::string path = dir + "/pci_config.bin";
    std::ofstream(path, std::ios::binary).write(image.data(), (std::streamsize)image.size());

    std::vector<std::string> words = {ORVIK_BENCH_EXE, "__engine", "--resource-dir", dir + "/res", "--",
                                      "-machine", machine, "-accel", "tcg", "-bios", path, "-display", "none",
                                      "-nodefaults", "-vga", "none", "-no-reboot"};
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double t = seconds_since(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

void BM_GuestAccess(benchmark::State &state)
{
    std::string machine = guest_kit_engine_machine(kBoards[state.range(0)]);
    Kind kind = (Kind)state.range(1);
    state.SetLabel(std::string(kBoards[state.range(0)]) + " " + kKindNames[kind]);
    if (machine.empty() || (kind == kMmconfig && machine.rfind("pc-q35", 0) != 0)) {
        state.SkipWithError("not on this board");
        return;
    }
    char tmpl[] = "/tmp/pc-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    double per_access = 0;
    for (auto _ : state) {
        double base = run_firmware(machine, kNone, 0, tmpl);
        double loop = run_firmware(machine, kind, kLoops[kind], tmpl);
        if (base < 0 || loop < 0) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(loop);
        per_access += (loop - base) / kLoops[kind];
    }
    state.counters["ns_per_access"] = benchmark::Counter(per_access * 1e9 / (double)state.iterations());
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

void BM_BootToMarker(benchmark::State &state)
{
    std::string machine = guest_kit_engine_machine(kBoards[state.range(0)]);
    state.SetLabel(kBoards[state.range(0)]);
    GuestKit kit = guest_kit_find();
    if (machine.empty() || !kit.unavailable.empty()) {
        state.SkipWithError(machine.empty() ? "no such board" : kit.unavailable.c_str());
        return;
    }
    double wall = 0, uptime = 0;
    for (auto _ : state) {
        char tmpl[] = "/tmp/pc-bench-XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("no temporary directory");
            break;
        }
        std::string dir = tmpl;
        GuestKitBoot boot{machine, {"-accel", "tcg", "-cpu", "max", "-m", "256"}, "orvik.check=uptime", ""};
        std::string serial = dir + "/serial.txt";
        GuestSerialFollower follow(dir, serial);
        auto t0 = std::chrono::steady_clock::now();
        EngineProcess engine(guest_kit_engine_args(kit, boot, serial), dir);
        engine.negotiate();
        bool done = follow.wait(engine, "ORVIK-KIT-DONE");
        double t = seconds_since(t0);
        engine.quit();
        GuestFacts f = guest_facts_parse(follow.text());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!done || f.fact("uptime").empty()) {
            state.SkipWithError("the guest did not reach its marker");
            break;
        }
        state.SetIterationTime(t);
        wall += t;
        uptime += atof(f.fact("uptime").c_str());
    }
    double n = (double)state.iterations();
    state.counters["wall_s"] = wall / n;
    state.counters["uptime_s"] = uptime / n;
    state.counters["outside_s"] = (wall - uptime) / n;
}

BENCHMARK(BM_BootToMarker)->DenseRange(0, 1)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GuestAccess)
    ->ArgsProduct({{0, 1}, {kCf8, kUnusedPort, kMmconfig, kUnusedMmio}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    // The engine and the kit of this build, unless the caller names others.
    setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
