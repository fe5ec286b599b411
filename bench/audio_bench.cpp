// The audio core and sound cards as the engine runs them, driven through
// the test protocol into the wav back end (44.1 kHz s16 stereo) with the
// virtual clock stepped 100 ms at a time. Each case reports `x_realtime`:
// virtual seconds of audio per second of the engine's processor time (the run
// time of its threads, from /proc/PID/task/*/schedstat in nanoseconds), and
// that time as `cpu_ms`. ORVIK_BENCH_AUDIO_SECONDS sets the virtual seconds
// played (60; at most 200, for the guest memory that holds the sound).
//
// BM_Mixing/<voices>/<rate>: 1, 4 or 8 voices of virtio-sound-pci devices
// (one playback stream each, s16 stereo at 22050 or 48000 Hz, resampled to
// the back end's rate) fed from guest memory.
// BM_Opl2: the AdLib card with all nine channels holding a note.
// BM_Gus32: the Gravis UltraSound with 32 looping voices.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "bench/engine_cpu.h"
#include "hw/audio/sound_ytest_util.h"
#include "hw/virtio/virtio_test_driver.h"

namespace {

int virtual_seconds()
{
    const char *e = getenv("ORVIK_BENCH_AUDIO_SECONDS");
    int s = e ? atoi(e) : 60;
    return s < 1 ? 1 : s > 200 ? 200 : s;
}

const int kVirtualSeconds = virtual_seconds();

// The test fixture used as a plain engine handle.
class Engine : public SoundYtest {
public:
    void TestBody() override {}
    using SoundYtest::cmd;
    using SoundYtest::out;
    using SoundYtest::errors_;
    bool boot(const std::vector<std::string> &devices, const std::string &ram = "256")
    {
        setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
        SetUp();
        wav_ = dir_ + "/out.wav";
        std::vector<std::string> args = {"-machine", "pc,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                                         "-vga", "none", "-nodefaults", "-m", ram, "-audiodev",
                                         "wav,id=a0,path=" + wav_ +
                                             ",out.frequency=44100,out.channels=2,out.format=s16"};
        args.insert(args.end(), devices.begin(), devices.end());
        return start(args);
    }
    // Steps the virtual clock; returns the engine's processor time it took.
    double run(int seconds)
    {
        double c0 = engine_cpu_seconds(pid_);
        for (int i = 0; i < seconds * 10; i++) cmd("clock_step 100000000");
        return engine_cpu_seconds(pid_) - c0;
    }
    void finish_quietly()
    {
        TearDown();
    }
};

void report(benchmark::State &state, double cpu)
{
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["x_realtime"] = cpu > 0 ? kVirtualSeconds / cpu : 0;
}

void BM_Mixing(benchmark::State &state)
{
    int voices = (int)state.range(0);
    int rate = (int)state.range(1);
    uint8_t rate_code = rate == 22050 ? 4 : 7;
    for (auto _ : state) {
        Engine e;
        std::vector<std::string> devs;
        for (int v = 0; v < voices; v++) {
            devs.push_back("-device");
            char addr[8];
            snprintf(addr, sizeof addr, "%x", 4 + v);  // the slot, in hexadecimal
            devs.push_back(std::string("virtio-sound-pci,audiodev=a0,streams=1,ioeventfd=off,addr=") + addr);
        }
        if (!e.boot(devs, "512")) {
            state.SkipWithError("the engine did not start");
            return;
        }
        std::vector<std::unique_ptr<virtio_test::Driver>> drivers;
        uint64_t next_mem = 0x100000;
        for (int v = 0; v < voices; v++) {
            auto d = std::make_unique<virtio_test::Driver>([&e](const std::string &s) { return e.cmd(s); },
                                                           (4 + v) << 3);
            d->map_bars((uint16_t)(0xc000 + 0x100 * v), 0xc8000000u + 0x10000u * v, 0xc0000000ull + 0x100000ull * v);
            d->init_modern(1ull << 32);
            // Each driver allocates from its own part of guest memory.
            while (d->alloc(0) < next_mem) d->alloc(0x100000);
            virtio_test::Queue ctrl = d->setup_queue(0);
            d->setup_queue(1);
            virtio_test::Queue tx = d->setup_queue(2);
            d->setup_queue(3);
            d->driver_ok();
            auto control = [&](std::vector<uint32_t> w, std::vector<uint8_t> tail = {}) {
                std::vector<uint8_t> req;
                for (uint32_t x : w)
                    for (int i = 0; i < 4; i++) req.push_back((uint8_t)(x >> (8 * i)));
                req.insert(req.end(), tail.begin(), tail.end());
                uint64_t r = d->alloc(req.size()), a = d->alloc(4);
                d->write_bytes(r, req);
                d->add_chain(ctrl, {{r, (uint32_t)req.size(), false}, {a, 4, true}});
                d->kick(ctrl);
                d->take_used(ctrl);
            };
            control({0x101, 0, 65536, 8192, 0}, {2, 5, rate_code, 0});
            control({0x102, 0});
            control({0x104, 0});
            // Enough playback for the run, in 1 MiB requests of a constant level.
            size_t bytes = (size_t)rate * 4 * (kVirtualSeconds + 1);
            for (size_t done = 0; done < bytes; done += 1u << 20) {
                uint64_t buf = d->alloc((1u << 20) + 4, 4096), st = d->alloc(8);
                d->fill(buf, (1u << 20) + 4, 0x10);
                d->wr(4, buf, 0);
                d->add_chain(tx, {{buf, (1u << 20) + 4, false}, {st, 8, true}});
            }
            d->kick(tx);
            next_mem = d->alloc(0);
            drivers.push_back(std::move(d));
        }
        report(state, e.run(kVirtualSeconds));
        e.finish_quietly();
    }
}

void BM_Opl2(benchmark::State &state)
{
    for (auto _ : state) {
        Engine e;
        if (!e.boot({"-device", "adlib,audiodev=a0"})) {
            state.SkipWithError("the engine did not start");
            return;
        }
        auto reg = [&](uint8_t r, uint8_t v) {
            e.out(0x388, r, 1);
            e.out(0x389, v, 1);
        };
        reg(0x01, 0x20);
        // Nine channels, both operators sounding, a different note each.
        static const uint8_t op_base[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12};
        for (int ch = 0; ch < 9; ch++) {
            for (uint8_t op : {op_base[ch], (uint8_t)(op_base[ch] + 3)}) {
                reg(0x20 + op, 0x21);
                reg(0x40 + op, 0x10);
                reg(0x60 + op, 0xf0);
                reg(0x80 + op, 0x00);
            }
            reg(0xc0 + ch, 0x01);
            unsigned fnum = 400 + 40 * ch;
            reg(0xa0 + ch, fnum & 0xff);
            reg(0xb0 + ch, 0x20 | 4 << 2 | fnum >> 8);
        }
        report(state, e.run(kVirtualSeconds));
        e.finish_quietly();
    }
}

void BM_Gus32(benchmark::State &state)
{
    for (auto _ : state) {
        Engine e;
        if (!e.boot({"-device", "gus,audiodev=a0"})) {
            state.SkipWithError("the engine did not start");
            return;
        }
        const uint32_t g = 0x240;
        auto reg8 = [&](uint8_t r, uint8_t v) {
            e.out(g + 0x103, r, 1);
            e.out(g + 0x105, v, 1);
        };
        auto reg16 = [&](uint8_t r, uint16_t v) {
            e.out(g + 0x103, r, 1);
            e.out(g + 0x104, v & 0xff, 1);
            e.out(g + 0x105, v >> 8, 1);
        };
        for (uint32_t i = 0; i < 256; i++) {
            reg16(0x43, (uint16_t)i);
            reg8(0x44, 0);
            e.out(g + 0x107, (uint8_t)(i * 7), 1);
        }
        reg8(0x4c, 0x01);
        reg8(0x0e, 0x1f);  // 32 voices
        for (int v = 0; v < 32; v++) {
            e.out(g + 0x102, (uint8_t)v, 1);
            reg16(0x02, 0);
            reg16(0x03, 0);
            reg16(0x04, (uint16_t)((255u << 9) >> 16));
            reg16(0x05, (uint16_t)(255u << 9));
            reg16(0x0a, 0);
            reg16(0x0b, 0);
            reg16(0x01, (uint16_t)(200 + 10 * v));
            reg16(0x09, 0xc000);
            reg8(0x0c, (uint8_t)(v & 15));
            reg8(0x0d, 0x01);
            reg8(0x00, (uint8_t)(v & 1 ? 0x18 : 0x08));
        }
        report(state, e.run(kVirtualSeconds));
        e.finish_quietly();
    }
}

BENCHMARK(BM_Mixing)
    ->ArgsProduct({{1, 4, 8}, {22050, 48000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Opl2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gus32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
