// The NVMe controller alone, under the test accelerator (no guest CPU):
// the submission and completion queues are in guest RAM, written and read
// through the test protocol as a driver would (the controller of
// hw/nvme/nvme_ytest_fixture.h: 00:04.0 of pc-q35-11.1 over a 1 MiB raw
// image, one I/O queue pair of 4 entries).
//
// BM_NvmeRead/<shadow>: one 4 KiB read (8 blocks of 512 bytes at a fixed
// random block) at a time: the entry written, the submission doorbell
// rung, the completion polled, the completion doorbell rung. With shadow
// 1 a Doorbell Buffer Config gave the controller shadow doorbells and event
// indexes first; the driver side then also writes the shadow tail and head.
// Counters: `ns_per_cmd` (wall), `cpu_ns_per_cmd` (the engine's processor
// time, every thread) and `rtt_ns`, one test-protocol register read in the
// same engine: the driver side's cost that a guest would not pay.
//
// BM_PreadImage: 4 KiB `pread`s of the image at the same offsets (page
// cache): the yardstick, `ns_per_cmd`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "bench/engine_cpu.h"
#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// 4096 random 4 KiB-aligned block addresses (in 512-byte blocks) of the
// 1 MiB image.
std::vector<uint32_t> offsets()
{
    std::vector<uint32_t> out(4096);
    std::mt19937 rng(5);
    for (auto &o : out) o = (uint32_t)(rng() % (kDiskBytes / 4096)) * 8;
    return out;
}

class Engine : public NvmeYtest {
public:
    void TestBody() override {}
    ~Engine() override { TearDown(); }
    bool boot(bool shadow)
    {
        setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
        SetUp();
        start_q35();
        enable();
        create_io_queues();
        if (shadow) {
            Cmd dbbuf;
            dbbuf.opc = 0x7C;
            dbbuf.prp1 = kDbs;
            dbbuf.prp2 = kEis;
            if (admin(dbbuf).status != 0) return false;
            shadow_ = kDbs;
        }
        return !::testing::Test::HasFailure();
    }
    pid_t pid() const { return pid_; }
    // One 4 KiB read at block SLBA; false when it failed.
    bool read(uint32_t slba)
    {
        Cmd rd;
        rd.opc = 0x02;
        rd.nsid = 1;
        rd.prp1 = kData;
        rd.cdw10 = slba;
        rd.cdw12 = 7;
        if (shadow_) {
            std::vector<uint8_t> t = {(uint8_t)((io_.sq_tail + 1) % kIoEntries), 0, 0, 0};
            mem_write(shadow_ + 8, t);
        }
        submit(io_, 1, kIoSq, kIoEntries, rd);
        Cqe e{};
        return reap(io_, 1, kIoCq, kIoEntries, &e) && e.status == 0;
    }
    double rtt_ns()
    {
        double t0 = now_s();
        for (int i = 0; i < 2000; i++) in("readl", kBar + 0x1C);
        return (now_s() - t0) / 2000 * 1e9;
    }
    // The image the controller would serve, written afresh.
    std::string make_image()
    {
        SetUp();
        return disk_path();
    }
};

void BM_NvmeRead(benchmark::State &state)
{
    Engine e;
    if (!e.boot(state.range(0) != 0)) {
        state.SkipWithError("the controller did not start");
        return;
    }
    std::vector<uint32_t> at = offsets();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        double c0 = engine_cpu_seconds(e.pid()), t0 = now_s();
        for (uint32_t slba : at) {
            if (!e.read(slba)) {
                state.SkipWithError("a read failed");
                return;
            }
        }
        wall = now_s() - t0;
        cpu = engine_cpu_seconds(e.pid()) - c0;
        state.SetIterationTime(wall);
    }
    state.counters["ns_per_cmd"] = wall / (double)at.size() * 1e9;
    state.counters["cpu_ns_per_cmd"] = cpu / (double)at.size() * 1e9;
    state.counters["rtt_ns"] = e.rtt_ns();
}
BENCHMARK(BM_NvmeRead)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PreadImage(benchmark::State &state)
{
    Engine e;
    std::string path = e.make_image();
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint32_t> at = offsets();
    std::vector<char> buf(4096);
    double wall = 0;
    for (auto _ : state) {
        double t0 = now_s();
        for (uint32_t slba : at) {
            if (pread(fd, buf.data(), buf.size(), (off_t)slba * 512) != (ssize_t)buf.size()) {
                state.SkipWithError("pread failed");
                break;
            }
        }
        wall = now_s() - t0;
        state.SetIterationTime(wall);
    }
    close(fd);
    state.counters["ns_per_cmd"] = wall / (double)at.size() * 1e9;
}
BENCHMARK(BM_PreadImage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
