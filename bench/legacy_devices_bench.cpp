// The legacy PC devices under the translator and the test accelerator.
//
// BM_KeyToIrq1: i440FX under the test accelerator, its i8042 interrupts
// intercepted: an input-send-event of a key press and release over YMP
// (its answer comes after the keyboard raised IRQ 1, which the test
// protocol reports first) against a query-status round trip on the same
// connection: `key_us`, `status_us` and `ratio` (goal 1.5x). The scan codes
// are read back from port 0x60 between the timed requests.
//
// BM_DebugconBytes: a firmware image of our own writes 4,000,000 bytes with
// `out` to the debug console at 0x402 (a file) and the same to an unused
// port: `MBps` of each and `ratio`, the console's time over the unused
// port's (goal 1.2x). Both in processor time of the engine.
//
// BM_MouseAt1000: the PS/2 mouse with reporting on; 1000 relative moves of
// one unit to the right, one each millisecond over YMP, while the test
// reads the controller's output as a driver would: `delivered` is the share
// of the motion that reached the packets (report), `packets` their count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/bench_main.h"
#include "bench/pc_bench_util.h"
#include "hw/input/input_engine_util.h"

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char *const kKeyPress = R"({"execute": "input-send-event", "arguments": {"events": [)"
                              R"({"type": "key", "data": {"down": true, "key": {"type": "ycode", "data": "a"}}},)"
                              R"({"type": "key", "data": {"down": false, "key": {"type": "ycode", "data": "a"}}}]}})";

void BM_KeyToIrq1(benchmark::State &state)
{
    InputEngine e({"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults"});
    std::string path = e.connected() ? e.find_device("i8042") : "";
    if (path.empty() || e.cmd("irq_intercept_out " + path) != "OK") {
        state.SkipWithError("no engine with an i8042 under the test accelerator");
        return;
    }
    // Translation and both interrupts on, as the guest's driver sets them.
    e.outb(0x64, 0x60);
    e.outb(0x60, 0x47);
    const int rounds = 2000;
    double key = 0, status = 0;
    for (auto _ : state) {
        key = status = 0;
        for (int i = 0; i < rounds; i++) {
            double t0 = now_s();
            e.ymp().request(kKeyPress);
            double t1 = now_s();
            e.ymp().request(R"({"execute": "query-status"})");
            double t2 = now_s();
            key += t1 - t0;
            status += t2 - t1;
            std::vector<std::string> irqs;
            unsigned down = e.inb(0x60, &irqs), up = e.inb(0x60, &irqs);
            if (down != 0x1e || up != 0x9e || irqs.empty() || irqs.front() != "IRQ raise 0") {
                state.SkipWithError("the key did not reach port 0x60 on IRQ 1");
                return;
            }
        }
        state.SetIterationTime(key + status);
    }
    state.counters["key_us"] = key / rounds * 1e6;
    state.counters["status_us"] = status / rounds * 1e6;
    state.counters["ratio"] = key / status;
}

// The out loop's image with COUNT bytes for PORT written after its marker.
std::vector<char> out_loop_image(uint32_t count, uint16_t port)
{
    std::vector<char> image = bench_firmware_image(ORVIK_BENCH_OUT_LOOP_GUEST);
    const std::string marker = "ORVIK-LOOP";
    auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end());
    if (at == image.end()) {
        image.clear();
        return image;
    }
    memcpy(&*at + marker.size(), &count, 4);
    memcpy(&*at + marker.size() + 4, &port, 2);
    return image;
}

void BM_DebugconBytes(benchmark::State &state)
{
    BenchDir dir;
    const uint32_t bytes = 4000000;
    std::vector<char> console = out_loop_image(bytes, 0x402), unused = out_loop_image(bytes, 0x404);
    if (console.empty() || dir.path.empty()) {
        state.SkipWithError("no firmware image");
        return;
    }
    const std::vector<std::string> machine = {"-machine", "pc,acpi=off,smbus=off,vmport=off", "-m", "16"};
    double console_cpu = 0, unused_cpu = 0;
    for (auto _ : state) {
        double c = 0, u = 0;
        if (bench_run_firmware(console, dir.path, "console.bin", machine, {}, "", &c) < 0 ||
            bench_run_firmware(unused, dir.path, "unused.bin", machine, {}, "", &u) < 0) {
            state.SkipWithError("the engine did not run the image to its reset");
            return;
        }
        std::error_code ec;
        if (std::filesystem::file_size(dir.path + "/debug.txt", ec) != 0) {
            // The unused port's run comes second: its console stays empty.
            state.SkipWithError("the unused port's bytes reached the console");
            return;
        }
        console_cpu += c;
        unused_cpu += u;
        state.SetIterationTime(c + u);
    }
    double n = (double)state.iterations();
    state.counters["console_MBps"] = bytes / (console_cpu / n) / 1e6;
    state.counters["unused_MBps"] = bytes / (unused_cpu / n) / 1e6;
    state.counters["ratio"] = console_cpu / unused_cpu;
}

void BM_MouseAt1000(benchmark::State &state)
{
    InputEngine e({"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults"});
    if (!e.connected()) {
        state.SkipWithError("no engine under the test accelerator");
        return;
    }
    // Reporting on through 0xD4.
    e.outb(0x64, 0xd4);
    e.outb(0x60, 0xf4);
    if (e.inb(0x60) != 0xfa) {
        state.SkipWithError("the mouse did not acknowledge");
        return;
    }
    const int moves = 1000;
    long total = 0, packets = 0;
    for (auto _ : state) {
        total = packets = 0;
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < moves; i++) {
                e.ymp().request(R"({"execute": "input-send-event", "arguments": {"events": [)"
                                R"({"type": "rel", "data": {"axis": "x", "value": 1}}]}})");
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            sent = true;
        });
        auto t0 = std::chrono::steady_clock::now();
        unsigned idle = 0;
        std::vector<unsigned> packet;
        // Reads until the sender is done and the controller has been
        // empty for a while.
        while (!sent || idle < 200) {
            if ((e.inb(0x64) & 0x21) == 0x21) {
                idle = 0;
                packet.push_back(e.inb(0x60));
                if (packet.size() == 3) {
                    int dx = (int)packet[1] - ((packet[0] & 0x10) ? 256 : 0);
                    total += dx;
                    packets++;
                    packet.clear();
                }
            } else {
                idle += sent ? 1 : 0;
            }
        }
        sender.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["delivered"] = (double)total / moves;
    state.counters["packets"] = (double)packets;
}

}  // namespace

BENCHMARK(BM_KeyToIrq1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DebugconBytes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MouseAt1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

ORVIK_BENCH_MAIN()
