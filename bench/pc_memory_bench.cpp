// Memory devices, CXL and IPMI under the translator, as a user runs the
// engine.
//
// BM_PmemRead: the test guest reads its /dev/pmem0 (an "nvdimm" on a
// shared 256 MiB file) with dd in 1 MiB blocks (second pass, the guest's
// clock: `guest_MBps`); then this process reads the backing file the same
// way (second pass: `host_MBps`); `ratio` is guest over host.
//
// BM_MemoryRead/<kind>: the firmware image pc-guests/mem_kcs.asm reads a
// physical range with 32-bit loads through PAE paging; each run is timed
// whole and a run of one pass subtracted, which takes the host's first
// touch of the range out of the translated code's work (`MBps`, of the
// quickest of three iterations; `cpu_MBps` the same from the engine's
// processor time, steadier on a loaded machine; `user_MBps` from its
// user-mode time, without the kernel's clearing of first-touched pages,
// which differs in every process). Kinds: 0 boot RAM
// (64 MiB at 256 MiB), 1 a "pc-dimm" hot-plugged by "object-add" and
// "device_add" before "cont" (at the address "query-memory-devices"
// gives), 2 a CXL fixed memory window with a committed non-interleaved
// decoder (the direct mapping), 3 a window interleaved over two host
// bridges (2-way decoders: every access routed). The image programs the
// CXL root ports, BARs and HDM decoders itself.
//
// BM_KcsGetDeviceId: the image sends IPMI Get Device ID through the
// registers of "isa-ipmi-kcs" to "ipmi-bmc-sim" and checks each response
// (`round_trips_per_s`, and `cpu_round_trips_per_s` from the engine's
// processor time).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/pc_bench_util.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kWin = 0x110000000;  // the first CXL window, after the host registers
constexpr uint32_t kCompA = 0xE0000000, kCompC = 0xE0200000;

struct Setup {
    uint32_t kind, addr, value;
};

struct ImageRun {
    uint32_t variant = 0;
    uint32_t count = 0;
    uint64_t target = 0;
    uint32_t bytes = 0;
    std::vector<Setup> setup;
    std::string machine_props;  // after the Q35 board's own
    std::vector<std::string> args;
    std::string ymp_input;  // with -S: requests before "cont"
    std::string memory = "512M,slots=4,maxmem=4G";
    uint32_t first_word = 0;  // when not 0, what the range must start with
};

// Runs the engine on Q35 with the image; the wall time of the whole run in
// seconds, negative on failure; CPU_S, when given, gets the engine's
// processor time, USER_S its time in user mode.
double run_image(const ImageRun &run, const std::string &dir, double *cpu_s = nullptr, double *user_s = nullptr)
{
    std::vector<char> image = bench_firmware_image(ORVIK_BENCH_MEM_GUEST);
    if (image.empty() || run.setup.size() > 32) {
        return -1;
    }
    uint32_t params[6] = {run.variant, run.count, (uint32_t)run.target, (uint32_t)(run.target >> 32), run.bytes,
                          (uint32_t)run.setup.size()};
    memcpy(image.data() + 4, params, sizeof(params));
    memcpy(image.data() + 28, run.setup.data(), run.setup.size() * sizeof(Setup));
    uint32_t check[2] = {run.first_word != 0, run.first_word};
    memcpy(image.data() + 412, check, sizeof(check));
    std::vector<std::string> args = {"-machine", "q35,i8042=off,vmport=off,smbus=off,sata=off" + run.machine_props,
                                     "-m", run.memory};
    return bench_run_firmware(image, dir, "mem_kcs.bin", args, run.args, run.ymp_input, cpu_s, user_s);
}

// Seconds per loop iteration of RUN with the quicker of two base runs
// subtracted, in wall time (PER), in the engine's processor time (CPU_PER,
// steadier on a loaded machine) and in its user-mode time (USER_PER);
// false when a run failed. The base run of a read (variant 1) makes one
// pass of the COUNT, so that the passes counted read pages already mapped.
// The kernel's first touch of the range in each engine (allocating and
// clearing its pages: 0.05 to 0.7 s for 64 MiB on this virtualised host,
// different in every process) still lands in the wall and processor
// times; the user-mode time leaves it out.
bool per_iteration(const ImageRun &run, const std::string &dir, double *per, double *cpu_per, double *wall,
                   double *user_per = nullptr)
{
    double c_loop = 0, c1 = 0, c2 = 0, u_loop = 0, u1 = 0, u2 = 0;
    double loop = run_image(run, dir, &c_loop, &u_loop);
    ImageRun base = run;
    uint32_t base_count = 0;
    if (run.variant == 1 && run.count > 1) {
        base_count = 1;
        base.count = 1;
    } else {
        base.variant = 0;
    }
    double e1 = run_image(base, dir, &c1, &u1), e2 = run_image(base, dir, &c2, &u2);
    if (loop < 0 || e1 < 0 || e2 < 0) {
        return false;
    }
    *wall += loop;
    *per = (loop - std::min(e1, e2)) / (run.count - base_count);
    *cpu_per = (c_loop - std::min(c1, c2)) / (run.count - base_count);
    if (user_per) {
        *user_per = (u_loop - std::min(u1, u2)) / (run.count - base_count);
    }
    return true;
}

uint32_t cf8(int bus, int devfn, int reg)
{
    return 0x80000000u | bus << 16 | devfn << 8 | reg;
}

// Firmware's part for a root port at BUS:00.0 whose device (BUS+1:00.0)
// has its component registers at COMP, then decoder 0 of that device over
// SIZE bytes of the window, with WAYS_ENC.
void cxl_setup(std::vector<Setup> *s, int bus, uint32_t comp, uint64_t size, uint32_t ways_enc)
{
    uint32_t cm = comp + 0x1000;
    uint32_t win = comp >> 16 | (comp & 0xFFF00000u);
    s->insert(s->end(), {{1, cf8(bus, 0, 0x18), (uint32_t)((bus + 1) << 16 | (bus + 1) << 8 | bus)},
                         {1, cf8(bus, 0, 0x20), win},
                         {1, cf8(bus, 0, 0x04), 6},
                         {1, cf8(bus + 1, 0, 0x10), comp | 4},
                         {1, cf8(bus + 1, 0, 0x14), 0},
                         {1, cf8(bus + 1, 0, 0x04), 6},
                         {2, cm + 0x148, 0},
                         {2, cm + 0x138, (uint32_t)(kWin & 0xF0000000u)},
                         {2, cm + 0x13C, (uint32_t)(kWin >> 32)},
                         {2, cm + 0x140, (uint32_t)(size & 0xF0000000u)},
                         {2, cm + 0x144, (uint32_t)(size >> 32)},
                         {2, cm + 0x148, 1u << 9 | ways_enc << 4}});
}

const char *const kReadKinds[] = {"boot RAM", "hot-plugged pc-dimm", "CXL window, direct mapping",
                                  "CXL window, 2-way interleave (routed)"};

void BM_MemoryRead(benchmark::State &state)
{
    int kind = (int)state.range(0);
    state.SetLabel(kReadKinds[kind]);
    BenchDir dir;
    ImageRun run;
    run.variant = 1;
    run.bytes = 64 * kMiB;
    run.count = 64;
    run.target = 256 * kMiB;
    if (kind == 1) {
        std::string plug = "{\"execute\": \"ymp_capabilities\"}\n"
                           "{\"execute\": \"object-add\", \"arguments\": {\"yom-type\": \"memory-backend-ram\", "
                           "\"id\": \"m1\", \"size\": 134217728}}\n"
                           "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"pc-dimm\", \"id\": \"d1\", "
                           "\"memdev\": \"m1\"}}\n";
        int status = -1;
        std::string out = engine_run_batch({"-machine", "q35", "-accel", "tcg", "-S", "-display", "none",
                                            "-nodefaults", "-m", "512M,slots=4,maxmem=4G", "-ymp", "stdio"},
                                           plug + "{\"execute\": \"query-memory-devices\"}\n"
                                                  "{\"execute\": \"quit\"}\n",
                                           &status);
        size_t at = out.find("\"addr\": ");
        if (at == std::string::npos) {
            state.SkipWithError(("no DIMM address: " + out).c_str());
            return;
        }
        run.target = strtoull(out.c_str() + at + 8, nullptr, 10);
        run.ymp_input = plug + "{\"execute\": \"cont\"}\n";
    } else if (kind >= 2) {
        std::vector<std::string> files;
        // The window's place depends on the memory layout: no DIMM slots.
        run.memory = "512M";
        run.first_word = 0x600DF00D;
        for (const char *f : {"/vmem0", "/vmem2"}) {
            files.push_back(dir.path + f);
            int fd = open(files.back().c_str(), O_CREAT | O_RDWR, 0600);
            if (fd < 0 || ftruncate(fd, 256 * kMiB) != 0 ||
                pwrite(fd, &run.first_word, 4, 0) != 4) {
                state.SkipWithError("cannot make the backing files");
                return;
            }
            close(fd);
        }
        bool il = kind == 3;
        run.target = kWin;
        run.machine_props = il ? ",cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.targets.1=cxl.2,cxl-fmw.0.size=4G"
                               : ",cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G";
        run.args = {"-object", "memory-backend-file,id=vmem0,size=256M,share=on,mem-path=" + files[0],
                    "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
                    "-device", "cxl-rp,port=0,bus=cxl.1,id=root_port13,chassis=0,slot=2",
                    "-device", "cxl-type3,bus=root_port13,volatile-memdev=vmem0,id=cxl-vmem0"};
        cxl_setup(&run.setup, 12, kCompA, il ? 512 * kMiB : 256 * kMiB, il ? 1 : 0);
        if (il) {
            run.args.insert(run.args.end(),
                            {"-object", "memory-backend-file,id=vmem2,size=256M,share=on,mem-path=" + files[1],
                             "-device", "pxb-cxl,bus_nr=20,bus=pcie.0,id=cxl.2",
                             "-device", "cxl-rp,port=0,bus=cxl.2,id=root_port21,chassis=0,slot=3",
                             "-device", "cxl-type3,bus=root_port21,volatile-memdev=vmem2,id=cxl-vmem2"});
            cxl_setup(&run.setup, 20, kCompC, 512 * kMiB, 1);
            run.bytes = 4 * kMiB;
            run.count = 2;
        }
    }
    // The quickest iteration: on the shared machine a pass only ever gets
    // slower than the engine makes it.
    double per = 0, cpu_per = 0, user_per = 0, best = 1e30, cpu_best = 1e30, user_best = 1e30;
    for (auto _ : state) {
        double wall = 0;
        if (!per_iteration(run, dir.path, &per, &cpu_per, &wall, &user_per)) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        best = std::min(best, per);
        cpu_best = std::min(cpu_best, cpu_per);
        user_best = std::min(user_best, user_per);
    }
    state.counters["MBps"] = benchmark::Counter((double)run.bytes / best / 1e6);
    state.counters["cpu_MBps"] = benchmark::Counter((double)run.bytes / cpu_best / 1e6);
    state.counters["user_MBps"] = benchmark::Counter((double)run.bytes / user_best / 1e6);
}

void BM_KcsGetDeviceId(benchmark::State &state)
{
    BenchDir dir;
    ImageRun run;
    run.variant = 2;
    run.count = 100000;
    run.args = {"-device", "ipmi-bmc-sim,id=bmc0", "-device", "isa-ipmi-kcs,bmc=bmc0"};
    double per = 0, cpu_per = 0, sum = 0, cpu_sum = 0;
    for (auto _ : state) {
        double wall = 0;
        if (!per_iteration(run, dir.path, &per, &cpu_per, &wall)) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        sum += per;
        cpu_sum += cpu_per;
    }
    state.counters["round_trips_per_s"] = benchmark::Counter((double)state.iterations() / sum);
    state.counters["cpu_round_trips_per_s"] = benchmark::Counter((double)state.iterations() / cpu_sum);
}

// Reads FILE in 1 MiB blocks; bytes per second.
double host_read(const std::string &file)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::vector<char> buf(kMiB);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += (uint64_t)n;
    }
    double t = seconds_since(t0);
    close(fd);
    return (double)total / t;
}

void BM_PmemRead(benchmark::State &state)
{
    GuestKit kit = guest_kit_find();
    BenchDir dir;
    if (!kit.unavailable.empty()) {
        state.SkipWithError(kit.unavailable.c_str());
        return;
    }
    std::string file = dir.path + "/pmem.img";
    double guest = 0, host = 0;
    for (auto _ : state) {
        GuestKitBoot boot;
        boot.machine = "q35,nvdimm=on";
        boot.engine_args = {"-accel", "tcg", "-m", "512M,slots=2,maxmem=2G",
                            "-object", "memory-backend-file,id=pm,size=256M,share=on,mem-path=" + file,
                            "-device", "nvdimm,id=nv1,memdev=pm"};
        boot.append = "orvik.check=pmem-bench";
        auto t0 = std::chrono::steady_clock::now();
        GuestFacts f = guest_kit_boot(kit, boot);
        state.SetIterationTime(seconds_since(t0));
        double ms = atof(f.fact("pmem-read-ms").c_str());
        double bytes = atof(f.fact("pmem-read-bytes").c_str());
        if (!f.done || ms <= 0 || bytes <= 0) {
            state.SkipWithError(("the guest did not read /dev/pmem0:\n" + f.tail()).c_str());
            return;
        }
        guest += bytes / (ms / 1000);
        host_read(file);
        host += host_read(file);
    }
    double n = (double)state.iterations();
    state.counters["guest_MBps"] = benchmark::Counter(guest / n / 1e6);
    state.counters["host_MBps"] = benchmark::Counter(host / n / 1e6);
    state.counters["ratio"] = benchmark::Counter(guest / host);
}

BENCHMARK(BM_PmemRead)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MemoryRead)->DenseRange(0, 3)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_KcsGetDeviceId)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

ORVIK_BENCH_MAIN()
