// Frames per second that the rocker switch forwards from one port to
// another, under the test protocol (no guest): a switch "sw" whose two
// ports are stream back ends to this program, OF-DPA tables programmed
// through the command ring as the guest's driver programs a bridge
// (untagged frames of port 1 into VLAN 100, bridged by destination to the
// L2 interface group of port 2, which pops the tag). A thread writes
// FRAMES frames into port 1's stream as fast as the engine takes them;
// the bench counts them out of port 2's.
//
// BM_Switch/<size>/<path>/<macs>: SIZE bytes per frame (60 or 1514); path
// 0 is the rocker switch, path 1 the same two stream back ends joined by a
// network hub (hubport), the net core forwarding with no device between,
// as the yardstick. MACS more bridging flows for other destinations (as a
// guest bridge that learned that many addresses programs them) sit in the
// switch's tables beside the one the frames take. Counters: `frames_per_s`, `lost` (frames sent and
// never seen), and `cpu_ns_per_frame`, the engine's processor time per
// frame (run time of its threads, /proc/PID/task/*/schedstat).
// ORVIK_BENCH_ROCKER_FRAMES sets FRAMES (200000).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/engine_cpu.h"
#include "hw/net/rocker_ytest_util.h"
#include "net/net_test_frames.h"

namespace {

int frame_count()
{
    const char *e = getenv("ORVIK_BENCH_ROCKER_FRAMES");
    int n = e ? atoi(e) : 200000;
    return n < 1000 ? 1000 : n;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The test fixture used as a plain engine handle.
class Engine : public RockerOfDpaCommands {
public:
    void TestBody() override {}
    using RockerOfDpaCommands::TearDown;
    pid_t pid() const { return pid_; }
    Engine(bool hub, int macs) : hub_(hub), macs_(macs) {}
    ~Engine() override
    {
        for (int fd : peers_) {
            if (fd >= 0) close(fd);
        }
        for (int fd : listeners_) {
            if (fd >= 0) close(fd);
        }
    }
    bool boot()
    {
        setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
        for (int i = 0; i < 2; i++) listeners_[i] = net_test::listen_loopback(&ports_[i]);
        SetUp();
        if (conn_ < 0) return false;
        for (int i = 0; i < 2; i++) {
            if (!net_test::wait_readable(listeners_[i])) return false;
            peers_[i] = accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (peers_[i] < 0) return false;
        }
        if (hub_) return true;
        wr(kBar0 + 0x318, 0x6, "writeq");  // ports 1 and 2 enabled
        static const Bytes dst = {0x02, 0, 0, 0, 0, 0x02};
        vlan_flows(1, 100, 10);
        if (l2_interface(100, 2, 2, true) != kOk) return false;
        for (int i = 0; i < macs_; i++) {
            Bytes other = {0x02, 0x10, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
            if (bridge(1000 + i, 100, &other, l2_if(100, 2)) != kOk) return false;
        }
        return bridge(50, 100, &dst, l2_if(100, 2)) == kOk;
    }
    std::vector<std::string> switches() override
    {
        std::vector<std::string> a;
        for (int i = 0; i < 2; i++) {
            a.insert(a.end(), {"-netdev", "stream,id=n" + std::to_string(i + 1) +
                                              ",addr.type=inet,addr.host=127.0.0.1,addr.port=" +
                                              std::to_string(ports_[i])});
        }
        if (hub_) {
            a.insert(a.end(), {"-netdev", "hubport,id=h1,hubid=0,netdev=n1", "-netdev",
                               "hubport,id=h2,hubid=0,netdev=n2", "-device", "rocker,addr=3"});
        } else {
            a.insert(a.end(), {"-device", R"({"driver": "rocker", "name": "sw", "ports": ["n1", "n2"], "addr": "3"})"});
        }
        return a;
    }
    // Sends N frames of SIZE bytes into port 1; returns the frames read from
    // port 2 until all came or none came for two seconds, and the seconds
    // from the first write to the last frame read.
    int pump(int n, size_t size, double *secs)
    {
        net_test::Frame f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
        for (size_t i = f.size(); i < size; i++) f.push_back((uint8_t)i);
        // 64 frames per write, each behind its length.
        std::vector<uint8_t> batch;
        for (int i = 0; i < 64; i++) {
            batch.insert(batch.end(), {(uint8_t)(size >> 24), (uint8_t)(size >> 16), (uint8_t)(size >> 8), (uint8_t)size});
            batch.insert(batch.end(), f.begin(), f.end());
        }
        int tx = peers_[0];
        double t0 = now();
        std::thread sender([tx, n, &batch] {
            for (int sent = 0; sent < n; sent += 64) {
                size_t len = n - sent >= 64 ? batch.size() : (size_t)(n - sent) * (batch.size() / 64);
                for (size_t off = 0; off < len;) {
                    ssize_t w = write(tx, batch.data() + off, len - off);
                    if (w <= 0) return;
                    off += (size_t)w;
                }
            }
        });
        std::vector<uint8_t> buf(1 << 20);
        size_t have = 0, want = size + 4;
        int got = 0;
        double last = t0;
        pollfd p = {peers_[1], POLLIN, 0};
        while (got < n && poll(&p, 1, 2000) == 1) {
            ssize_t r = read(peers_[1], buf.data() + have, buf.size() - have);
            if (r <= 0) break;
            have += (size_t)r;
            size_t used = 0;
            while (have - used >= 4) {
                size_t len = (size_t)buf[used] << 24 | buf[used + 1] << 16 | buf[used + 2] << 8 | buf[used + 3];
                if (have - used < 4 + len) break;
                if (len + 4 == want) got++;
                used += 4 + len;
            }
            memmove(buf.data(), buf.data() + used, have - used);
            have -= used;
            last = now();
        }
        sender.join();
        *secs = last - t0;
        return got;
    }

private:
    bool hub_;
    int macs_;
    int listeners_[2] = {-1, -1}, peers_[2] = {-1, -1}, ports_[2] = {0, 0};
};

void BM_Switch(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    bool hub = state.range(1) != 0;
    int macs = (int)state.range(2);
    int n = frame_count();
    for (auto _ : state) {
        Engine e(hub, macs);
        if (!e.boot()) {
            state.SkipWithError("the engine did not start or refused the flows");
            return;
        }
        // A first short burst: connections and tables warm.
        double secs = 0;
        e.pump(1000, size, &secs);
        double c0 = engine_cpu_seconds(e.pid());
        int got = e.pump(n, size, &secs);
        double cpu = engine_cpu_seconds(e.pid()) - c0;
        state.SetIterationTime(secs);
        state.counters["frames_per_s"] = secs > 0 ? got / secs : 0;
        state.counters["lost"] = n - got;
        state.counters["cpu_ns_per_frame"] = got ? cpu * 1e9 / got : 0;
        state.counters["MB_per_s"] = secs > 0 ? got * (double)size / secs / 1e6 : 0;
        e.TearDown();
    }
}
BENCHMARK(BM_Switch)
    ->Args({60, 0, 0})
    ->Args({1514, 0, 0})
    ->Args({60, 0, 90})
    ->Args({60, 1, 0})
    ->Args({1514, 1, 0})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
