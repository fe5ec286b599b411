// The PC boards under the translator, as a user runs the engine.
//
// BM_BootToMarker/<board>: wall time from the engine's start to the test
// guest's ORVIK-KIT-DONE on its serial port (`wall_s`), the guest's uptime
// when its last check ran (`uptime_s`), and the difference (`outside_s`:
// firmware, kernel loading and the engine's own start-up). Board 2 is Q35
// with 32 root ports, a switch (upstream port and two downstream ports),
// a "pcie-pci-bridge" with a "pci-bridge" behind it and a "pxb-pcie", to
// set against the bare Q35 board (1).
//
// The others run the firmware image pc-guests/pci_config.asm, which loops
// over one kind of access and resets the machine; each run is timed whole
// and the run without a loop (same machine, same vCPUs) is subtracted.
//
// BM_GuestAccess/<board>/<kind>: `ns_per_access` of a configuration read
// through 0xCF8/0xCFC (an address write and a data read), a read of an
// unused port, a configuration read through MMCONFIG (Q35 only), a read of
// an unused MMIO address and a write of one.
//
// BM_PmTimer/<board>/<port>: reads of the ACPI PM timer (PIIX4 PM at 0xB008,
// ICH9 at 0x608) or of an unused port, by one vCPU and by four together:
// `ns_1` per read alone, `ns_4` per read of the four together (their
// combined rate), `scaling` the four's rate over one's; `cpu_ns_1` and
// `cpu_ns_4` the engine's processor time per read (steadier on a loaded
// machine: a read serialised on a lock would cost more of it with four).
//
// BM_MsiNotify/<board>: the guest raises edu's MSI (aimed at the local APIC)
// through its BAR against a write of an unused MMIO address; on Q35 also
// the same MSI in remappable format through a VT-d remapping entry; and
// rocker's MSI-X vector 0 (its table entry aimed at the local APIC) raised
// by a write of its test interrupt register.
//
// BM_FwCfgDma/<board>: the guest reads the setup, kernel (the guest kit's)
// and a 64 MiB initrd from fw_cfg by DMA, against memcpy of the same bytes
// in this process.
//
// BM_IommuDma/<bytes>: Q35, the pattern DMA of iommu-testdev (4 bytes, or
// 16 pages) without an IOMMU, through VT-d on the same pages (IOTLB hits)
// and moving over 4096 pages (each page a miss with a 4-level walk: the
// IOTLB keeps at most 1024 entries).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

const char *const kBoards[] = {"pc-i440fx", "pc-q35"};
enum Kind {
    kNone = 0,
    kCf8 = 1,
    kPort = 2,
    kMmconfig = 3,
    kUnusedMmio = 4,
    kPmTimer = 5,
    kUnusedMmioWrite = 6,
    kEduMsi = 7,
    kFwCfgDma = 8,
    kItdDma = 9,
    kRockerMsix = 10,
};
const char *const kKindNames[] = {"none", "cf8-cfc", "unused-port", "mmconfig", "unused-mmio", "pm-timer",
                                  "unused-mmio-write", "edu-msi", "fw_cfg-dma", "iommu-testdev-dma",
                                  "rocker-msix"};
const uint32_t kUnusedPort = 0x2F00;

// One run of the firmware image: its parameter block and the engine's
// extra arguments.
struct FirmwareRun {
    Kind kind = kNone;
    uint32_t loops = 0;
    uint32_t cpus = 1;
    uint32_t port = kUnusedPort;
    uint32_t iommu = 0;
    uint32_t page_mask = 0;
    uint32_t dma_len = 4;
    std::vector<std::string> args;
};

// Runs the engine on MACHINE with the firmware image; the wall time of the
// whole run in seconds, negative on failure (the engine's exit status, or
// a check of the image that failed on its debug port).
double run_firmware(const std::string &machine, const FirmwareRun &run, const std::string &dir,
                    double *cpu_s = nullptr)
{
    std::vector<char> image = bench_firmware_image(ORVIK_BENCH_PCI_GUEST);
    if (image.empty()) {
        return -1;
    }
    uint32_t params[7] = {(uint32_t)run.kind, run.loops, run.cpus, run.port, run.iommu, run.page_mask, run.dma_len};
    memcpy(image.data() + 4, params, sizeof(params));
    std::vector<std::string> args = {"-machine", machine, "-m", "256", "-smp", std::to_string(run.cpus)};
    return bench_run_firmware(image, dir, "pci_config.bin", args, run.args, "", cpu_s);
}

// Seconds per loop iteration of RUN (all vCPUs' iterations counted), with
// the run without a loop subtracted (the quicker of two: the engine's
// start-up varies by tenths of a second on a loaded machine); CPU, when
// given, gets the engine's processor time per iteration the same way.
// False when a run failed.
bool per_iteration(const std::string &machine, FirmwareRun run, const std::string &dir, double *per,
                   double *wall, double *cpu = nullptr)
{
    double c_loop = 0, c1 = 0, c2 = 0;
    double loop = run_firmware(machine, run, dir, &c_loop);
    FirmwareRun base = run;
    base.kind = kNone;
    double empty1 = run_firmware(machine, base, dir, &c1);
    double empty2 = run_firmware(machine, base, dir, &c2);
    if (loop < 0 || empty1 < 0 || empty2 < 0) {
        return false;
    }
    double n = (double)run.loops * run.cpus;
    *wall += loop;
    *per = (loop - std::min(empty1, empty2)) / n;
    if (cpu) {
        *cpu = (c_loop - std::min(c1, c2)) / n;
    }
    return true;
}

// The board of STATE's first argument, or a skip with the reason.
std::string board_or_skip(benchmark::State &state, const char *label_more, bool q35_only = false)
{
    std::string machine = guest_kit_engine_machine(kBoards[state.range(0)]);
    state.SetLabel(std::string(kBoards[state.range(0)]) + label_more);
    if (machine.empty() || (q35_only && machine.rfind("pc-q35", 0) != 0)) {
        state.SkipWithError("not on this board");
        return "";
    }
    return machine;
}

void BM_GuestAccess(benchmark::State &state)
{
    Kind kind = (Kind)state.range(1);
    std::string machine = board_or_skip(state, (std::string(" ") + kKindNames[kind]).c_str(), kind == kMmconfig);
    BenchDir dir;
    if (machine.empty() || dir.path.empty()) {
        return;
    }
    FirmwareRun run;
    run.kind = kind;
    run.loops = 8000000;
    double per_access = 0;
    for (auto _ : state) {
        double wall = 0;
        double t;
        if (!per_iteration(machine, run, dir.path, &t, &wall)) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        per_access += t;
    }
    state.counters["ns_per_access"] = benchmark::Counter(per_access * 1e9 / (double)state.iterations());
}

void BM_PmTimer(benchmark::State &state)
{
    bool pm = state.range(1) != 0;
    std::string machine = board_or_skip(state, pm ? " pm-timer" : " unused-port");
    BenchDir dir;
    if (machine.empty() || dir.path.empty()) {
        return;
    }
    FirmwareRun run;
    run.kind = pm ? kPmTimer : kPort;
    run.port = !pm ? kUnusedPort : machine.rfind("pc-q35", 0) == 0 ? 0x608 : 0xB008;
    run.loops = 10000000;
    double one = 0, four = 0, cpu_one = 0, cpu_four = 0;
    for (auto _ : state) {
        double wall = 0;
        double t1, t4, c1, c4;
        run.cpus = 1;
        bool ok = per_iteration(machine, run, dir.path, &t1, &wall, &c1);
        run.cpus = 4;
        if (!ok || !per_iteration(machine, run, dir.path, &t4, &wall, &c4)) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        one += t1;
        four += t4;
        cpu_one += c1;
        cpu_four += c4;
    }
    double n = (double)state.iterations();
    state.counters["ns_1"] = one * 1e9 / n;
    state.counters["ns_4"] = four * 1e9 / n;
    state.counters["scaling"] = four > 0 ? one / four : 0;
    state.counters["cpu_ns_1"] = cpu_one * 1e9 / n;
    state.counters["cpu_ns_4"] = cpu_four * 1e9 / n;
}

void BM_MsiNotify(benchmark::State &state)
{
    std::string machine = board_or_skip(state, " edu msi, rocker msi-x / unused mmio write");
    BenchDir dir;
    if (machine.empty() || dir.path.empty()) {
        return;
    }
    bool q35 = machine.rfind("pc-q35", 0) == 0;
    FirmwareRun msi;
    msi.kind = kEduMsi;
    msi.loops = 4000000;
    msi.args = {"-device", "edu,addr=5"};
    FirmwareRun mmio = msi;
    mmio.kind = kUnusedMmioWrite;
    FirmwareRun remapped = msi;
    remapped.iommu = 1;
    remapped.args.insert(remapped.args.end(), {"-device", "intel-iommu,intremap=on"});
    FirmwareRun msix = msi;
    msix.kind = kRockerMsix;
    msix.args.insert(msix.args.end(), {"-device", "rocker,addr=7"});
    double t_msi = 0, t_mmio = 0, t_remapped = 0, c_msi = 0, c_mmio = 0, t_msix = 0, c_msix = 0;
    for (auto _ : state) {
        double wall = 0;
        double a, b, c = 0, ca, cb, x, cx;
        if (!per_iteration(machine, msi, dir.path, &a, &wall, &ca) ||
            !per_iteration(machine, mmio, dir.path, &b, &wall, &cb) ||
            !per_iteration(machine, msix, dir.path, &x, &wall, &cx) ||
            (q35 && !per_iteration(machine, remapped, dir.path, &c, &wall))) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        t_msi += a;
        t_mmio += b;
        t_remapped += c;
        c_msi += ca;
        c_mmio += cb;
        t_msix += x;
        c_msix += cx;
    }
    double n = (double)state.iterations();
    state.counters["ns_msi"] = t_msi * 1e9 / n;
    state.counters["ns_mmio_write"] = t_mmio * 1e9 / n;
    state.counters["ratio"] = t_mmio > 0 ? t_msi / t_mmio : 0;
    state.counters["cpu_ns_msi"] = c_msi * 1e9 / n;
    state.counters["cpu_ns_mmio_write"] = c_mmio * 1e9 / n;
    state.counters["cpu_ratio"] = c_mmio > 0 ? c_msi / c_mmio : 0;
    state.counters["ns_msix"] = t_msix * 1e9 / n;
    state.counters["msix_ratio"] = t_mmio > 0 ? t_msix / t_mmio : 0;
    state.counters["cpu_ns_msix"] = c_msix * 1e9 / n;
    state.counters["cpu_msix_ratio"] = c_mmio > 0 ? c_msix / c_mmio : 0;
    if (q35) {
        state.counters["ns_msi_remapped"] = t_remapped * 1e9 / n;
    }
}

// Bytes per second of memcpy of SIZE bytes, REPS times, between two
// buffers touched once before.
double memcpy_rate(size_t size, int reps)
{
    std::vector<char> src(size, 1), dst(size, 2);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        src[(size_t)i * 4099 % size] = (char)i;
        memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return (double)size * reps / seconds_since(t0);
}

void BM_FwCfgDma(benchmark::State &state)
{
    std::string machine = board_or_skip(state, " kernel + 64 MiB initrd");
    GuestKit kit = guest_kit_find();
    BenchDir dir;
    if (machine.empty() || dir.path.empty()) {
        return;
    }
    if (!kit.unavailable.empty()) {
        state.SkipWithError(kit.unavailable.c_str());
        return;
    }
    const size_t initrd_size = 64u << 20;
    std::string initrd = dir.path + "/initrd.bin";
    {
        std::vector<char> bytes(initrd_size);
        for (size_t i = 0; i < initrd_size; i++) {
            bytes[i] = (char)(i * 2654435761u >> 24);
        }
        std::ofstream(initrd, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    }
    // The engine hands the kernel's setup and body as two items; together
    // they are the file.
    size_t bytes = initrd_size + std::filesystem::file_size(kit.kernel);
    FirmwareRun run;
    run.kind = kFwCfgDma;
    run.loops = 128;
    run.args = {"-kernel", kit.kernel, "-initrd", initrd};
    double dma = 0, copy = 0;
    for (auto _ : state) {
        double wall = 0;
        double t;
        if (!per_iteration(machine, run, dir.path, &t, &wall)) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        dma += (double)bytes / t;
        copy += memcpy_rate(bytes, (int)run.loops);
    }
    double n = (double)state.iterations();
    state.counters["dma_GBps"] = dma / n / 1e9;
    state.counters["memcpy_GBps"] = copy / n / 1e9;
    state.counters["ratio"] = copy > 0 ? dma / copy : 0;
}

void BM_IommuDma(benchmark::State &state)
{
    uint32_t len = (uint32_t)state.range(0);
    state.SetLabel("pc-q35 iommu-testdev " + std::to_string(len) + " bytes");
    std::string machine = guest_kit_engine_machine("pc-q35");
    BenchDir dir;
    if (machine.empty() || dir.path.empty()) {
        state.SkipWithError("no pc-q35 board");
        return;
    }
    FirmwareRun plain;
    plain.kind = kItdDma;
    plain.loops = len > 4096 ? 200000 : 1000000;
    plain.page_mask = 4095;
    plain.dma_len = len;
    plain.args = {"-device", "iommu-testdev,addr=6"};
    FirmwareRun hit = plain;
    hit.iommu = 1;
    hit.page_mask = 0;
    hit.args = {"-device", "intel-iommu", "-device", "iommu-testdev,addr=6"};
    FirmwareRun miss = hit;
    miss.page_mask = 4095;
    double t_plain = 0, t_hit = 0, t_miss = 0;
    for (auto _ : state) {
        double wall = 0;
        double a, b, c;
        if (!per_iteration(machine, plain, dir.path, &a, &wall) || !per_iteration(machine, hit, dir.path, &b, &wall) ||
            !per_iteration(machine, miss, dir.path, &c, &wall)) {
            state.SkipWithError("the engine did not run the firmware image to its reset");
            break;
        }
        state.SetIterationTime(wall);
        t_plain += a;
        t_hit += b;
        t_miss += c;
    }
    double n = (double)state.iterations();
    state.counters["ns_no_iommu"] = t_plain * 1e9 / n;
    state.counters["ns_iotlb_hit"] = t_hit * 1e9 / n;
    state.counters["ns_miss_walk"] = t_miss * 1e9 / n;
    state.counters["hit_ratio"] = t_plain > 0 ? t_hit / t_plain : 0;
}

// The PCI Express topology of BM_BootToMarker/2: 32 root ports, four
// functions a slot in slots 2 to 9 (no I/O window but for the second: 32
// would not fit in the I/O space), a switch below the first, a PCI
// Express-to-PCI bridge with a PCI bridge below the second, an expander
// bus.
std::vector<std::string> pcie_topology()
{
    std::vector<std::string> args;
    for (int i = 0; i < 32; i++) {
        char dev[160];
        snprintf(dev, sizeof(dev), "pcie-root-port,id=rp%d,chassis=1,slot=%d,addr=%d.%d%s%s", i, i + 1, 2 + i / 4,
                 i % 4, i % 4 ? "" : ",multifunction=on", i == 1 ? "" : ",io-reserve=0");
        args.insert(args.end(), {"-device", dev});
    }
    for (const char *dev : {"x3130-upstream,id=up,bus=rp0", "xio3130-downstream,id=ds0,bus=up,chassis=2,slot=1",
                            "xio3130-downstream,id=ds1,bus=up,chassis=2,slot=2", "pcie-pci-bridge,id=ppb,bus=rp1",
                            "pci-bridge,id=pb,bus=ppb,chassis_nr=3,addr=1", "pxb-pcie,id=pxb,bus_nr=128,addr=0x10"}) {
        args.insert(args.end(), {"-device", dev});
    }
    return args;
}

void BM_BootToMarker(benchmark::State &state)
{
    int board = state.range(0) == 2 ? 1 : (int)state.range(0);
    std::string machine = guest_kit_engine_machine(kBoards[board]);
    state.SetLabel(state.range(0) == 2 ? "pc-q35, 32 root ports, switch, bridges" : kBoards[board]);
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
        if (state.range(0) == 2) {
            std::vector<std::string> topology = pcie_topology();
            boot.engine_args.insert(boot.engine_args.end(), topology.begin(), topology.end());
        }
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

BENCHMARK(BM_BootToMarker)->DenseRange(0, 2)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GuestAccess)
    ->ArgsProduct({{0, 1}, {kCf8, kPort, kMmconfig, kUnusedMmio, kUnusedMmioWrite}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PmTimer)->ArgsProduct({{0, 1}, {1, 0}})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsiNotify)->DenseRange(0, 1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwCfgDma)->DenseRange(0, 1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IommuDma)->Arg(4)->Arg(65536)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

ORVIK_BENCH_MAIN()
