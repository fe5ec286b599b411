// Full frames through the frame channel: a 1920x1080 32-bit screen
// rewritten nonstop, read back as the front end reads it, against a plain
// memcpy (and memset) of the same 8,294,400 bytes.
//
// The writer is a test-protocol driver, not guest code: the test
// accelerator runs no processor, and a guest loop under the translator
// would measure the translator. Each frame is one "memset" of the whole
// screen with a new byte value (standard VGA: video memory; virtio GPU: the
// resource's backing, then a full-screen transfer and flush). The driver
// writes the next frame as soon as the channel shows the previous one
// complete, so the screen changes on every refresh tick the engine can
// keep up with. The engine's processor time per frame therefore includes
// the driver's memset of the frame (the work a guest would do itself) and
// the test-protocol round trips (README.md splits them with perf).
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/engine_cpu.h"
#include "frontend/platform/frame_channel.h"
#include "hw/display/virtio_gpu_test_util.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = (size_t)kWidth * kHeight * 4;
constexpr int kFrames = 90;          // about three seconds at one per tick
constexpr double kStillSeconds = 3;  // of an unchanged screen
constexpr uint32_t kVram = 0xe0000000;

std::string random_channel()
{
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; i++) id += hex[rd() % 16];
    return "Local\\orvik-frame-run-" + id;
}

// The processor time of the engines started by this process (its children
// and theirs).
void descendants(pid_t parent, std::vector<pid_t> *out)
{
    DIR *d = opendir("/proc");
    if (!d) return;
    std::vector<pid_t> found;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) found.push_back(pid);
    }
    closedir(d);
    for (pid_t p : found) {
        out->push_back(p);
        descendants(p, out);
    }
}

double engines_cpu()
{
    std::vector<pid_t> pids;
    descendants(getpid(), &pids);
    double total = 0;
    for (pid_t p : pids) {
        double s = engine_cpu_seconds(p);
        if (s > 0) total += s;
    }
    return total;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void pause_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The newest frame when it is newer than LAST (no pixels otherwise).
orvik::DisplayFrame newer_frame(const std::string &channel, uint64_t last)
{
    try {
        return orvik::read_frame(channel, last, true);
    } catch (const std::exception &) {
        return {};
    }
}

bool whole_screen_is(const orvik::DisplayFrame &f, uint8_t v)
{
    if (f.width != kWidth || f.height != kHeight || f.pixels.size() != kFrameBytes) return false;
    for (size_t at : {(size_t)0, kFrameBytes / 2 + 4, kFrameBytes - 4}) {
        if (f.pixels[at] != v || f.pixels[at + 1] != v || f.pixels[at + 2] != v) return false;
    }
    return true;
}

// Writes kFrames frames through WRITE(value), each after the previous one
// reached the channel whole; reports frames per second, publishes per
// frame and the engine's processor time per frame.
void full_frames(benchmark::State &state, const std::string &channel, const std::function<void(uint8_t)> &write)
{
    // The first frame sets the mode on the channel.
    uint64_t last = 0;
    uint8_t value = 1;
    write(value);
    for (;;) {
        orvik::DisplayFrame f = newer_frame(channel, last);
        if (f.frame_counter) last = f.frame_counter;
        if (whole_screen_is(f, value)) break;
        pause_ms(1);
    }
    const uint64_t first_counter = last;
    const double cpu0 = engines_cpu(), t0 = now_seconds();
    for (int i = 0; i < kFrames; i++) {
        value = (uint8_t)(value % 250 + 1);
        write(value);
        for (;;) {
            orvik::DisplayFrame f = newer_frame(channel, last);
            if (f.frame_counter) last = f.frame_counter;
            if (whole_screen_is(f, value)) break;
            pause_ms(1);
        }
    }
    const double wall = now_seconds() - t0, cpu = engines_cpu() - cpu0;
    state.SetIterationTime(wall);
    state.counters["frames_per_s"] = kFrames / wall;
    state.counters["publishes_per_frame"] = (double)(last - first_counter) / kFrames;
    state.counters["engine_cpu_ms_per_frame"] = cpu * 1e3 / kFrames;
    state.counters["engine_cpu_share"] = cpu / wall;
}

// An unchanged screen for kStillSeconds: nothing is published, and what
// the engine spends meanwhile.
void still_screen(benchmark::State &state, const std::string &channel)
{
    pause_ms(500);  // the last frame's refresh and the slower still interval
    uint64_t before = newer_frame(channel, 0).frame_counter;
    const double cpu0 = engines_cpu(), t0 = now_seconds();
    pause_ms((int)(kStillSeconds * 1000));
    const double wall = now_seconds() - t0, cpu = engines_cpu() - cpu0;
    uint64_t after = newer_frame(channel, 0).frame_counter;
    state.SetIterationTime(wall);
    state.counters["publishes"] = (double)(after - before);
    state.counters["engine_cpu_ms_per_s"] = cpu * 1e3 / wall;
    // A still screen refreshes every kStillRefreshMs (100 ms).
    state.counters["engine_cpu_ms_per_tick"] = cpu * 1e3 / (wall / 0.1);
}

std::string memset_cmd(uint64_t addr, size_t len, uint8_t v)
{
    char cmd[96];
    snprintf(cmd, sizeof cmd, "memset 0x%llx %zu 0x%x", (unsigned long long)addr, len, v);
    return cmd;
}

// Standard VGA at 1920x1080x32 (VBE), video memory in BAR 0.
struct StdVga {
    std::string channel = random_channel();
    DisplayBoard b{{"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga",
                    "std", "-accel", "ytest"},
                   {"--frame-channel", channel}};
    StdVga()
    {
        b.run("vbe mode", {"outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001004",
                           "outw 0xcfc 0x2", "outw 0x1ce 0x1", "outw 0x1cf 1920", "outw 0x1ce 0x2",
                           "outw 0x1cf 1080", "outw 0x1ce 0x3", "outw 0x1cf 32", "outw 0x1ce 0x4",
                           "outw 0x1cf 0x41", "outb 0x3c0 0x20"});
    }
    void write(uint8_t v)
    {
        std::string r = b.cmd(memset_cmd(kVram, kFrameBytes, v));
        if (r != "OK") std::fprintf(stderr, "memset: %s\n", r.c_str());
    }
};


// A virtio GPU with one 1920x1080 resource (B8G8R8X8) on scanout 0, its
// backing one contiguous run of guest memory.
struct VirtioGpu {
    std::string channel = random_channel();
    YtestBoard e{{"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-vga", "none",
                  "-nodefaults", "-m", "256", "-accel", "ytest", "-device",
                  virtio_gpu_test::with_slot("virtio-gpu-pci")},
                 "orvik-gpu-bench",
                 {"--frame-channel", channel}};
    virtio_gpu_test::Driver d{[this](const std::string &s) { return e.cmd(s); }, virtio_gpu_test::kSlot << 3};
    virtio_gpu_test::Queue ctrl, cursor;
    uint64_t backing = 0;

    uint32_t send(const virtio_gpu_test::Req &req)
    {
        uint64_t a = d.alloc(req.b.size());
        d.write_bytes(a, req.b);
        uint64_t r = d.alloc(24);
        d.fill(r, 24, 0);
        d.add_chain(ctrl, {{a, (uint32_t)req.b.size(), false}, {r, 24, true}});
        d.kick(ctrl);
        d.wait_used(ctrl, 1);
        return virtio_gpu_test::le32(d.read_bytes(r, 4), 0);
    }
    VirtioGpu()
    {
        using namespace virtio_gpu_test;
        d.map_bars();
        d.init_modern(kVersion1);
        ctrl = d.setup_queue(0);
        cursor = d.setup_queue(1);
        d.driver_ok();
        backing = d.alloc(kFrameBytes, 4096);
        const uint32_t answers[] = {
            send(create(1, kWidth, kHeight, 2)),
            send(std::move(Req(kAttach).u32(1).u32(1).u64(backing).u32((uint32_t)kFrameBytes).u32(0))),
            send(std::move(rect_req(kSetScanout, 0, 0, kWidth, kHeight).u32(0).u32(1))),
        };
        for (uint32_t a : answers) {
            if (a != kOk) std::fprintf(stderr, "virtio GPU set-up answered 0x%x\n", a);
        }
    }
    // One frame: the backing rewritten, then transferred and flushed whole.
    void write(uint8_t v)
    {
        using namespace virtio_gpu_test;
        e.cmd(memset_cmd(backing, kFrameBytes, v));
        uint32_t t = send(std::move(rect_req(kTransfer, 0, 0, kWidth, kHeight).u64(0).u32(1).u32(0)));
        uint32_t f = send(std::move(rect_req(kFlush, 0, 0, kWidth, kHeight).u32(1).u32(0)));
        if (t != kOk || f != kOk) std::fprintf(stderr, "transfer 0x%x, flush 0x%x\n", t, f);
    }
};

// The same two measurements for each adapter: the screen rewritten
// nonstop, and a screen left alone once it shows one value.
template <typename Screen>
void screen_full_frames(benchmark::State &state)
{
    Screen screen;
    for (auto _ : state) full_frames(state, screen.channel, [&](uint8_t v) { screen.write(v); });
}

template <typename Screen>
void screen_still(benchmark::State &state)
{
    Screen screen;
    for (auto _ : state) {
        screen.write(0x33);
        uint64_t last = 0;
        while (!whole_screen_is(newer_frame(screen.channel, last), 0x33)) pause_ms(1);
        still_screen(state, screen.channel);
    }
}

void BM_StdVgaFullFrames(benchmark::State &state) { screen_full_frames<StdVga>(state); }
void BM_StdVgaStill(benchmark::State &state) { screen_still<StdVga>(state); }
void BM_VirtioGpuFullFlushes(benchmark::State &state) { screen_full_frames<VirtioGpu>(state); }
void BM_VirtioGpuStill(benchmark::State &state) { screen_still<VirtioGpu>(state); }

// The yardsticks: one frame copied, and one frame filled, by the host.
// Memcpy1080p/1 copies one source again and again (both 8 MB in the last
// level cache); /4 takes its source from four in turn (33 MB, more than
// the cache of this host), as the engine's copy from guest memory is.
void BM_Memcpy1080p(benchmark::State &state)
{
    std::vector<std::vector<uint8_t>> from(state.range(0), std::vector<uint8_t>(kFrameBytes, 1));
    std::vector<uint8_t> to(kFrameBytes, 2);
    uint8_t v = 1;
    size_t i = 0;
    for (auto _ : state) {
        std::vector<uint8_t> &src = from[i++ % from.size()];
        src[0] = v++;
        memcpy(to.data(), src.data(), kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrameBytes);
}

void BM_Memset1080p(benchmark::State &state)
{
    std::vector<uint8_t> to(kFrameBytes, 2);
    uint8_t v = 1;
    for (auto _ : state) {
        memset(to.data(), v++, kFrameBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFrameBytes);
}

BENCHMARK(BM_StdVgaFullFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdVgaStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VirtioGpuFullFlushes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VirtioGpuStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy1080p)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memset1080p)->Unit(benchmark::kMillisecond);

}  // namespace

ORVIK_BENCH_MAIN()
