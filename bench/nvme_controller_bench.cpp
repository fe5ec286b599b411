// The NVMe controller alone, under the test accelerator (no guest CPU):
// the submission and completion queues are in guest RAM, written and read
// through the test protocol as a driver would (the controller of
// hw/nvme/nvme_ytest_fixture.h: 00:04.0 of pc-q35-11.1 over a 1 MiB raw
// image, one I/O queue pair of 4 entries).
//
// BM_NvmeRead/<shadow>/<depth>: 4 KiB reads (8 blocks of 512 bytes at
// fixed random blocks). Depth 1: one read at a time on the fixture's queue
// pair: the entry written, the submission doorbell rung, the completion
// polled, the completion doorbell rung. Depth N: on a second queue pair of
// 2N entries, N entries written in one go (each into a 4 KiB buffer of
// its own) and one doorbell write, then the N completions polled and
// consumed with one head doorbell write. With shadow 1 a Doorbell Buffer
// Config gave the controller shadow doorbells and event indexes first;
// the driver side then also writes the shadow tail and head.
// Counters: `ns_per_cmd` (wall), `cpu_ns_per_cmd` (the engine's processor
// time, every thread), `rtt_ns` and `rtt_cpu_ns`, one test-protocol
// register read in the same engine (wall and engine time): the driver
// side's cost that a guest would not pay; at depth N `polls_per_batch`,
// the reads of the last completion slot until it came. Every run checks
// with the SMART log that all its reads succeeded.
//
// BM_PreadImage: 4 KiB `pread`s of the image at the same offsets (page
// cache): the yardstick, `ns_per_cmd`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "bench/bench_main.h"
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

// The deep queue pair (identifier 2): room for two batches of the largest
// depth, so that a batch never wraps.
constexpr uint64_t kDeepSq = 0x2B0000, kDeepCq = 0x2B4000;
constexpr uint32_t kMaxDepth = 32, kDeepEntries = 2 * kMaxDepth;

class Engine : public NvmeYtest {
public:
    void TestBody() override {}
    ~Engine() override { TearDown(); }
    bool boot(bool shadow, uint32_t depth)
    {
        SetUp();
        start_q35();
        enable();
        create_io_queues();
        if (depth > 1 && !create_io_queue_pair(2, kDeepCq, kDeepSq, kDeepEntries)) return false;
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
    // N 4 KiB reads at blocks SLBA on the deep queue pair, submitted
    // with one doorbell write and reaped with one; false when one failed.
    bool read_batch(const uint32_t *slba, uint32_t n)
    {
        std::vector<uint8_t> entries;
        for (uint32_t i = 0; i < n; i++) {
            Cmd rd;
            rd.opc = 0x02;
            rd.nsid = 1;
            rd.prp1 = kData + 4096ull * i;
            rd.cdw10 = slba[i];
            rd.cdw12 = 7;
            std::vector<uint8_t> e = encode(rd, (uint16_t)(deep_.sq_tail + i));
            entries.insert(entries.end(), e.begin(), e.end());
        }
        mem_write(kDeepSq + 64ull * deep_.sq_tail, entries);
        deep_.sq_tail = (deep_.sq_tail + n) % kDeepEntries;
        if (shadow_) {
            mem_write(shadow_ + 16, {(uint8_t)deep_.sq_tail, 0, 0, 0});
        }
        out("writel", kBar + 0x1000 + 16, deep_.sq_tail);
        // Completions fill the queue in order: once the batch's last slot
        // carries the phase, all of it has come. Only that slot's status
        // is read here (a protocol read costs about 2.5 us a byte):
        // read_count() checks afterwards that every read succeeded.
        uint64_t last = kDeepCq + 16ull * ((deep_.cq_head + n - 1) % kDeepEntries);
        bool done = false, ok = false;
        for (int i = 0; i < 100000 && !done; i++) {
            std::vector<uint8_t> e = mem_read(last + 14, 2);
            uint16_t st = (uint16_t)(e[0] | e[1] << 8);
            done = (st & 1) == deep_.phase;
            ok = done && (st >> 1) == 0;
            polls++;
        }
        if (!done) return false;
        deep_.cq_head = (deep_.cq_head + n) % kDeepEntries;
        if (!deep_.cq_head) deep_.phase ^= 1;
        if (shadow_) {
            mem_write(shadow_ + 16 + 4, {(uint8_t)deep_.cq_head, 0, 0, 0});
        }
        out("writel", kBar + 0x1004 + 16, deep_.cq_head);
        return ok;
    }
    // The reads of namespace 1 that succeeded, from the SMART log.
    uint64_t read_count()
    {
        Cmd log;
        log.opc = 0x02;
        log.nsid = 1;
        log.prp1 = kList;
        log.cdw10 = 127u << 16 | 0x02;
        if (admin(log).status != 0) return 0;
        std::vector<uint8_t> c = mem_read(kList + 64, 8);
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = v << 8 | c[i];
        return v;
    }
    // One test-protocol register read: its wall time, and the engine's
    // processor time for it in *CPU_NS.
    double rtt_ns(double *cpu_ns)
    {
        double c0 = engine_cpu_seconds(pid_), t0 = now_s();
        for (int i = 0; i < 2000; i++) in("readl", kBar + 0x1C);
        double wall = now_s() - t0;
        *cpu_ns = (engine_cpu_seconds(pid_) - c0) / 2000 * 1e9;
        return wall / 2000 * 1e9;
    }
    // The image the controller would serve, written afresh.
    std::string make_image()
    {
        SetUp();
        return disk_path();
    }

    uint64_t polls = 0;  // reads of a batch's last completion

private:
    Queue deep_;
};

void BM_NvmeRead(benchmark::State &state)
{
    Engine e;
    uint32_t depth = (uint32_t)state.range(1);
    if (!e.boot(state.range(0) != 0, depth)) {
        state.SkipWithError("the controller did not start");
        return;
    }
    std::vector<uint32_t> at = offsets();
    double wall = 0, cpu = 0;
    uint64_t reads0 = e.read_count();
    for (auto _ : state) {
        double c0 = engine_cpu_seconds(e.pid()), t0 = now_s();
        for (size_t i = 0; i < at.size(); i += depth) {
            if (depth > 1 ? !e.read_batch(&at[i], depth) : !e.read(at[i])) {
                state.SkipWithError("a read failed");
                return;
            }
        }
        wall = now_s() - t0;
        cpu = engine_cpu_seconds(e.pid()) - c0;
        state.SetIterationTime(wall);
    }
    if (e.read_count() - reads0 != at.size() * (uint64_t)state.iterations()) {
        state.SkipWithError("not every read succeeded");
        return;
    }
    state.counters["ns_per_cmd"] = wall / (double)at.size() * 1e9;
    state.counters["cpu_ns_per_cmd"] = cpu / (double)at.size() * 1e9;
    double rtt_cpu = 0;
    state.counters["rtt_ns"] = e.rtt_ns(&rtt_cpu);
    state.counters["rtt_cpu_ns"] = rtt_cpu;
    if (depth > 1) {
        state.counters["polls_per_batch"] = (double)e.polls / (double)state.iterations() / (double)(at.size() / depth);
    }
}
BENCHMARK(BM_NvmeRead)
    ->ArgsProduct({{0, 1}, {1, kMaxDepth}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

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

ORVIK_BENCH_MAIN()
