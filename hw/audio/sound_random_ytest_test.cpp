// Hostile guests against the GUS and virtio sound: seeded random port
// writes (with random register selects, DMA programming and sample memory
// addresses) and random virtqueue requests (codes, stream ids, sizes,
// directions, start and stop), interleaved with virtual clock steps. The
// engine must keep answering and play on.
#include <random>

#include "hw/audio/sound_ytest_util.h"
#include "hw/virtio/virtio_test_driver.h"

namespace {

class SoundRandom : public SoundYtest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SoundRandom, GusSurvivesRandomPortWrites)
{
    ASSERT_TRUE(start_board({"-device", "gus,audiodev=a0"}, "out.frequency=44100,out.channels=2,out.format=s16"));
    std::mt19937 rng(GetParam());
    const uint32_t ports[] = {0x240, 0x246, 0x248, 0x249, 0x24a, 0x24b, 0x24c, 0x24d, 0x24e, 0x24f,
                              0x342, 0x343, 0x344, 0x345, 0x347, 0x348, 0x349, 0x300, 0x301};
    // DMA channel 3 over random guest memory, auto-initialise.
    out(0x0b, 0x5b, 1);
    out(0x07, 0xff, 1);
    out(0x07, 0xff, 1);
    out(0x0a, 0x03, 1);
    for (int i = 0; i < 1500; i++) {
        uint32_t port = ports[rng() % (sizeof ports / sizeof ports[0])];
        if (rng() % 2) {
            out(port, rng() & 0xff, 1);
        } else {
            in(port, 1);
        }
        if (i % 50 == 0) {
            // Start the synthesiser with many voices now and then.
            out(0x343, 0x4c, 1);
            out(0x345, 0x07, 1);
            out(0x343, rng() % 2 ? 0x41 : 0x0e, 1);
            out(0x345, rng() & 0xff, 1);
            EXPECT_EQ(cmd("clock_step 5000000").rfind("OK", 0), 0u);
        }
    }
    step_ms(100);
    WavFile w = finish();
    EXPECT_TRUE(w.header_ok);
}

TEST_P(SoundRandom, VirtioSoundSurvivesRandomRequests)
{
    ASSERT_TRUE(start_board({"-device", "virtio-sound-pci,audiodev=a0,streams=3,ioeventfd=off,addr=4"},
                            "out.frequency=48000,out.channels=2,out.format=s16"));
    std::mt19937 rng(GetParam());
    virtio_test::Driver d([this](const std::string &s) { return cmd(s); }, kSlot << 3);
    d.map_bars();
    ASSERT_EQ(d.init_modern(1ull << 32), 1ull << 32);
    virtio_test::Queue q[4];
    for (int i = 0; i < 4; i++) q[i] = d.setup_queue(i);
    d.driver_ok();
    const uint32_t codes[] = {1, 2, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x200, 0x300};
    uint64_t pool = d.alloc(1 << 20, 4096);
    for (int round = 0; round < 120; round++) {
        int qi = rng() % 4 == 0 ? 0 : 2 + (int)(rng() % 2);
        for (int k = 0; k < 8; k++) {
            // Requests point anywhere in a 1 MiB pool of random bytes, with
            // a header the driver chose at random.
            uint32_t out_len = rng() % 2 ? 4 + rng() % 64 : rng() % 70000;
            uint32_t in_len = rng() % 3 ? 8 + rng() % 4096 : rng() % 12;
            uint64_t o = pool + rng() % ((1 << 20) - 70000);
            uint64_t i = pool + rng() % ((1 << 20) - 4200);
            std::vector<uint8_t> hdr;
            uint32_t first = qi == 0 ? codes[rng() % 10] : rng() % 4;
            for (uint32_t w : {first, (uint32_t)(rng() % 4), (uint32_t)rng(), (uint32_t)rng() % 5})
                for (int b = 0; b < 4; b++) hdr.push_back((uint8_t)(w >> (8 * b)));
            hdr.push_back((uint8_t)(rng() % 20));
            hdr.push_back((uint8_t)(rng() % 24));
            hdr.push_back((uint8_t)(rng() % 16));
            d.write_bytes(o, hdr);
            std::vector<virtio_test::Buf> chain = {{o, out_len, false}};
            if (in_len) chain.push_back({i, in_len, true});
            d.add_chain(q[qi], chain);
        }
        d.kick(q[qi]);
        if (round % 10 == 0) d.fill(pool + (rng() % 1000) * 1000, 1000, (uint8_t)rng());
        EXPECT_EQ(cmd("clock_step 10000000").rfind("OK", 0), 0u);
        for (auto &qq : q) d.take_used(qq);
        // Keep the rings from filling: a release answers what waits.
        if (round % 4 == 3) {
            for (uint32_t id = 0; id < 3; id++) {
                std::vector<uint8_t> rel;
                for (uint32_t w : {0x103u, id})
                    for (int b = 0; b < 4; b++) rel.push_back((uint8_t)(w >> (8 * b)));
                uint64_t r = d.alloc(8), a = d.alloc(4);
                d.write_bytes(r, rel);
                d.add_chain(q[0], {{r, 8, false}, {a, 4, true}});
            }
            d.kick(q[0]);
            for (auto &qq : q) d.take_used(qq);
        }
    }
    step_ms(50);
    WavFile w = finish();
    EXPECT_TRUE(w.header_ok);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoundRandom, ::testing::Values(1u, 2u, 3u));

}  // namespace
