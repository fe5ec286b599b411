// The disk controllers alone, under the test accelerator (no guest CPU):
// this program writes the command lists, FISes, PRD tables and DMA
// registers into guest RAM and the registers through the test protocol, as
// a driver would, and waits for the controller's completion.
//
// BM_AhciQueuedRead/<depth>: pc-q35-11.1's AHCI function, a 64 MiB raw
// disk on port 0; DEPTH queued 4 KiB reads (READ FPDMA QUEUED, one per
// slot and tag, at fixed random sectors) issued with one PxSACT and one
// PxCI write, then PxSACT read until every tag completed. Counters:
// `ns_per_cmd` (wall), `cpu_ns_per_cmd` (the engine's processor time,
// every thread) and `rtt_ns`, one test-protocol register read, measured in
// the same engine: the driver side's cost that a guest would not pay.
//
// BM_PiixDmaRead: pc-i440fx-11.1's PIIX function, the same disk as primary
// master; one READ DMA of 8 sectors at a time through a one-entry PRD
// table (task file, bus-master start, status until the interrupt bit,
// stop: 11 protocol exchanges per command). Same counters.
//
// BM_PreadImage: 4 KiB `pread`s of the image file at random offsets (page
// cache): the yardstick, `ns_per_cmd`.
//
// BM_FloppyRead: pc-i440fx-11.1 with a 1.44 MB diskette: the whole disk
// read by ISA DMA channel 2, one multi-track READ (36 sectors, both
// heads) per cylinder after a SEEK. `bytes_per_second` and `x_real_drive`,
// the rate over a real drive's 500 kbit/s (62,500 bytes/s of data).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "bench/engine_cpu.h"
#include "system/ytest_engine_util.h"

namespace {

constexpr uint64_t kAbar = 0xE0000000, kPort = kAbar + 0x100, kClb = 0x100000, kFb = 0x101000, kTbl = 0x102000;
constexpr uint64_t kData = 0x400000;
constexpr off_t kDiskBytes = 64 << 20;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Engine : public YtestEngineFixture {
public:
    void TestBody() override {}
    pid_t pid() const { return pid_; }
    ~Engine() override { TearDown(); }

    // Starts the engine on ARGS with a disk image of SIZE bytes of random
    // data (its path in IMAGE); false when it did not start.
    bool boot(std::vector<std::string> args, off_t size, const std::string &device)
    {
        setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
        SetUp();
        image = dir_ + "/disk.raw";
        int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        std::vector<uint8_t> block(1 << 20);
        std::mt19937 rng(7);
        for (off_t at = 0; at < size; at += (off_t)block.size()) {
            for (auto &b : block) b = (uint8_t)rng();
            size_t n = (size_t)std::min<off_t>((off_t)block.size(), size - at);
            if (write(fd, block.data(), n) != (ssize_t)n) return false;
        }
        close(fd);
        args.insert(args.end(), {"-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256", "-drive",
                                 "file=" + image + ",format=raw,if=none,id=d0", "-device", device});
        return start(args);
    }

    // Reads OP at ADDR until (value & MASK) == WANT, stepping the virtual
    // clock now and then for devices that finish on a timer; false after
    // too many tries.
    bool poll(const char *op, uint64_t addr, uint64_t mask, uint64_t want)
    {
        for (int i = 0; i < 200000; i++) {
            if ((in(op, addr) & mask) == want) return true;
            if (i % 64 == 63) cmd("clock_step 100000");
        }
        return false;
    }

    // One test-protocol register read, in ns (mean of 2000).
    double rtt_ns(uint64_t addr)
    {
        double t0 = now_s();
        for (int i = 0; i < 2000; i++) in("readl", addr);
        return (now_s() - t0) / 2000 * 1e9;
    }

    std::string image;
};

void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

void BM_AhciQueuedRead(benchmark::State &state)
{
    const int depth = (int)state.range(0);
    Engine e;
    if (!e.boot({"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off"}, kDiskBytes, "ide-hd,drive=d0,bus=ide.0")) {
        state.SkipWithError("the engine did not start");
        return;
    }
    e.pci_cfg_write(0x8000FA24, (uint32_t)kAbar);
    e.pci_cfg_write(0x8000FA04, 0x0006);
    e.out("writel", kAbar + 0x04, 0x80000000);
    e.out("writel", kPort + 0x00, kClb);
    e.out("writel", kPort + 0x08, kFb);
    e.out("writel", kPort + 0x18, 0x11);
    std::mt19937 rng(1);
    for (int slot = 0; slot < depth; slot++) {
        uint64_t tbl = kTbl + 0x100 * (uint64_t)slot;
        std::vector<uint8_t> hdr(32, 0);
        hdr[0] = 5;
        hdr[2] = 1;
        put_le(hdr, 8, tbl, 8);
        e.mem_write(kClb + 32 * (uint64_t)slot, hdr);
        uint64_t lba = (rng() % (kDiskBytes / 4096)) * 8;
        std::vector<uint8_t> t(0x90, 0);
        t[0] = 0x27, t[1] = 0x80, t[2] = 0x60, t[3] = 8, t[7] = 0x40, t[12] = (uint8_t)(slot << 3);
        put_le(t, 4, lba, 3);
        put_le(t, 8, lba >> 24, 3);
        put_le(t, 0x80, kData + 4096 * (uint64_t)slot, 8);
        put_le(t, 0x8c, 4095, 4);
        e.mem_write(tbl, t);
    }
    const uint32_t mask = depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
    auto round = [&] {
        e.out("writel", kPort + 0x34, mask);
        e.out("writel", kPort + 0x38, mask);
        bool ok = e.poll("readl", kPort + 0x34, mask, 0);
        e.out("writel", kPort + 0x10, 0xFFFFFFFF);
        return ok && (e.in("readl", kPort + 0x20) & 1) == 0;
    };
    if (!round()) {
        state.SkipWithError("the queued reads did not complete");
        return;
    }
    const int rounds = 8192 / depth;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        double c0 = engine_cpu_seconds(e.pid()), t0 = now_s();
        for (int i = 0; i < rounds; i++) {
            if (!round()) {
                state.SkipWithError("a queued read failed");
                return;
            }
        }
        wall = now_s() - t0;
        cpu = engine_cpu_seconds(e.pid()) - c0;
        state.SetIterationTime(wall);
    }
    double cmds = (double)rounds * depth;
    state.counters["ns_per_cmd"] = wall / cmds * 1e9;
    state.counters["cpu_ns_per_cmd"] = cpu / cmds * 1e9;
    state.counters["rtt_ns"] = e.rtt_ns(kPort + 0x34);
}
BENCHMARK(BM_AhciQueuedRead)->Arg(1)->Arg(32)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PiixDmaRead(benchmark::State &state)
{
    Engine e;
    if (!e.boot({"-machine", "pc-i440fx-11.1"}, kDiskBytes, "ide-hd,drive=d0,bus=ide.0,unit=0")) {
        state.SkipWithError("the engine did not start");
        return;
    }
    // 00:01.1: bus-master registers at 0xC000; one PRD of 4 KiB, last.
    e.pci_cfg_write(0x80000920, 0xC001);
    e.pci_cfg_write(0x80000904, 0x0005);
    std::vector<uint8_t> prd(8, 0);
    put_le(prd, 0, kData, 4);
    put_le(prd, 4, 0x80001000, 4);
    e.mem_write(kClb, prd);
    e.out("outl", 0xC004, kClb);
    std::mt19937 rng(1);
    auto command = [&] {
        uint32_t lba = (uint32_t)(rng() % (kDiskBytes / 4096)) * 8;
        e.out("outb", 0x1F2, 8);
        e.out("outb", 0x1F3, lba & 0xFF);
        e.out("outb", 0x1F4, (lba >> 8) & 0xFF);
        e.out("outb", 0x1F5, (lba >> 16) & 0xFF);
        e.out("outb", 0x1F6, 0xE0 | ((lba >> 24) & 0xF));
        e.out("outb", 0x1F7, 0xC8);
        e.out("outb", 0xC000, 0x09);
        bool ok = e.poll("inb", 0xC002, 0x04, 0x04);
        e.out("outb", 0xC000, 0x08);
        e.out("outb", 0xC002, 0x06);
        return ok && (e.in("inb", 0x1F7) & 0x89) == 0;
    };
    if (!command()) {
        state.SkipWithError("the DMA read did not complete");
        return;
    }
    const int n = 4096;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        double c0 = engine_cpu_seconds(e.pid()), t0 = now_s();
        for (int i = 0; i < n; i++) {
            if (!command()) {
                state.SkipWithError("a DMA read failed");
                return;
            }
        }
        wall = now_s() - t0;
        cpu = engine_cpu_seconds(e.pid()) - c0;
        state.SetIterationTime(wall);
    }
    state.counters["ns_per_cmd"] = wall / n * 1e9;
    state.counters["cpu_ns_per_cmd"] = cpu / n * 1e9;
    state.counters["rtt_ns"] = e.rtt_ns(0xC002);
}
BENCHMARK(BM_PiixDmaRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PreadImage(benchmark::State &state)
{
    Engine e;
    if (!e.boot({"-machine", "pc-i440fx-11.1"}, kDiskBytes, "ide-hd,drive=d0,bus=ide.0,unit=0")) {
        state.SkipWithError("the engine did not start");
        return;
    }
    int fd = open(e.image.c_str(), O_RDONLY);
    std::vector<char> buf(4096);
    std::mt19937 rng(1);
    const int n = 65536;
    double wall = 0;
    for (auto _ : state) {
        double t0 = now_s();
        for (int i = 0; i < n; i++) {
            off_t at = (off_t)(rng() % (kDiskBytes / 4096)) * 4096;
            if (pread(fd, buf.data(), 4096, at) != 4096) state.SkipWithError("pread failed");
        }
        wall = now_s() - t0;
        state.SetIterationTime(wall);
    }
    close(fd);
    state.counters["ns_per_cmd"] = wall / n * 1e9;
}
BENCHMARK(BM_PreadImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FloppyRead(benchmark::State &state)
{
    Engine e;
    if (!e.boot({"-machine", "pc-i440fx-11.1"}, 1474560, "floppy,unit=0,drive=d0")) {
        state.SkipWithError("the engine did not start");
        return;
    }
    auto fifo_out = [&](std::initializer_list<uint32_t> bytes) {
        for (uint32_t b : bytes) {
            if (!e.poll("inb", 0x3F4, 0xC0, 0x80)) return false;
            e.out("outb", 0x3F5, b);
        }
        return true;
    };
    auto fifo_in = [&](int n, uint32_t *first) {
        for (int i = 0; i < n; i++) {
            if (!e.poll("inb", 0x3F4, 0xC0, 0xC0)) return false;
            uint32_t v = (uint32_t)e.in("inb", 0x3F5);
            if (i == 0 && first) *first = v;
        }
        return true;
    };
    // Out of reset, drive A's motor on, DMA mode; recalibrated.
    e.out("outb", 0x3F2, 0x08);
    e.out("outb", 0x3F2, 0x1C);
    for (int i = 0; i < 4; i++) {
        if (!fifo_out({0x08}) || !fifo_in(2, nullptr)) {
            state.SkipWithError("the controller did not come out of reset");
            return;
        }
    }
    uint32_t st0 = 0;
    bool ok = fifo_out({0x03, 0xDF, 0x02, 0x07, 0x00}) && fifo_out({0x08}) && fifo_in(2, nullptr);
    const uint32_t track = 36 * 512;
    auto read_disk = [&] {
        for (uint32_t cyl = 0; cyl < 80 && ok; cyl++) {
            ok = fifo_out({0x0F, 0x00, cyl}) && fifo_out({0x08}) && fifo_in(2, nullptr);
            // Channel 2: single mode, to memory, at 1 MiB, one track.
            e.out("outb", 0x0A, 0x06);
            e.out("outb", 0x0C, 0);
            e.out("outb", 0x0B, 0x46);
            e.out("outb", 0x04, 0x00);
            e.out("outb", 0x04, 0x00);
            e.out("outb", 0x81, 0x10);
            e.out("outb", 0x05, (track - 1) & 0xFF);
            e.out("outb", 0x05, (track - 1) >> 8);
            e.out("outb", 0x0A, 0x02);
            ok = ok && fifo_out({0xC6, 0x00, cyl, 0x00, 0x01, 0x02, 0x12, 0x1B, 0xFF}) && fifo_in(7, &st0) &&
                 (st0 & 0xC0) == 0;
        }
        return ok;
    };
    double wall = 0;
    for (auto _ : state) {
        double t0 = now_s();
        if (!read_disk()) {
            state.SkipWithError("a track read failed");
            return;
        }
        wall = now_s() - t0;
        state.SetIterationTime(wall);
    }
    state.counters["bytes_per_second"] = 1474560 / wall;
    state.counters["x_real_drive"] = 1474560 / wall / 62500;
}
BENCHMARK(BM_FloppyRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
