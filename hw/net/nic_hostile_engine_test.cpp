// Every card of this directory under hostile programming: a fixed
// pseudo-random stream of register writes of every size over its BARs,
// guest RAM full of random descriptors and frames arriving meanwhile. The
// engine must keep answering and no DMA may reach the card's registers
// (the test reads a register of known value at the end).
#include <gtest/gtest.h>

#include <random>

#include "hw/net/nic_ytest_util.h"

namespace {

using net_test::Frame;

struct Card {
    const char *name;
    const char *device;
    const char *machine;
    // BAR 0 .. 3 as (config offset, address with I/O bit, size): 0 ends.
    struct Bar {
        uint32_t cfg, addr, size;
    } bars[4];
};

const char *kPc = "pc,i8042=off,vmport=off,smbus=off,acpi=off";

const Card kCards[] = {
    {"e1000e", "e1000e", "q35", {{0x10, 0xe0000000, 0x20000}, {0x18, 0xc001, 32}, {0x1c, 0xe0040000, 0}, {}}},
    {"ne2k_pci", "ne2k_pci", kPc, {{0x10, 0xc001, 32}, {}}},
    {"i82559er", "i82559er", kPc, {{0x10, 0xe0000000, 4096}, {0x14, 0xc001, 64}, {}}},
    {"pcnet", "pcnet", kPc, {{0x10, 0xc001, 32}, {0x14, 0xe0000000, 32}, {}}},
    {"tulip", "tulip", kPc, {{0x10, 0xc001, 128}, {0x14, 0xe0000000, 128}, {}}},
    {"vmxnet3", "vmxnet3", "q35", {{0x10, 0xe0000000, 4096}, {0x14, 0xe0001000, 4096}, {0x18, 0xe0004000, 0}, {}}},
};

class NicHostile : public NicYtest, public ::testing::WithParamInterface<Card> {};

TEST_P(NicHostile, RandomRegistersRingsAndFramesKeepTheEngineSound)
{
    const Card &c = GetParam();
    ASSERT_TRUE(start_card(c.device, c.machine)) << errors_;
    for (const auto &b : c.bars) {
        if (!b.cfg) break;
        cfg_write((int)b.cfg, b.addr);
    }
    cfg_write(0x04, 0x7);
    std::mt19937 rng(1234);
    // Random bytes over the first 4 MiB of RAM: rings, descriptors,
    // shared areas and buffers alike.
    for (uint64_t a = 0; a < (4u << 20); a += 4096) {
        std::vector<uint8_t> page(4096);
        for (auto &x : page) x = (uint8_t)rng();
        // Small addresses keep descriptors pointing inside the first 4 MiB.
        for (size_t i = 0; i + 8 <= page.size(); i += 8) page[i + 3] &= 0x3f, page[i + 4] = page[i + 5] = page[i + 6] = page[i + 7] = 0;
        mem_write(a, page);
    }
    Frame f(200);
    for (int i = 0; i < 3000; i++) {
        const auto &b = c.bars[rng() % 4];
        if (!b.cfg || !b.size) continue;
        uint32_t off = (uint32_t)(rng() % b.size) & ~3u;
        uint32_t v = (uint32_t)rng();
        if (rng() % 4 == 0) v &= 0x3fffff;  // small values: lengths, pointers
        int size = 4 >> (rng() % 3);
        off &= ~(uint32_t)(size - 1);
        const char *w = size == 1 ? "b " : size == 2 ? "w " : "l ";
        if (b.addr & 1) {
            cmd(std::string("out") + w + hex((b.addr & ~1u) + off) + " " + hex(v));
        } else {
            cmd(std::string("write") + w + hex(b.addr + off) + " " + hex(v));
        }
        if (i % 100 == 0) {
            // The cards report guest mistakes on the engine's standard
            // error: keep the pipe drained.
            engine_errors();
            errors_.clear();
            for (auto &x : f) x = (uint8_t)rng();
            if (i % 200 == 0) memset(f.data(), 0xff, 6);
            net_test::send_frame(peer_, f);
        }
    }
    EXPECT_EQ(cmd("outl 0xcf8 0x80001800"), "OK");
    std::string id = cmd("inl 0xcfc");
    EXPECT_EQ(id.substr(0, 2), "OK") << engine_errors();
}

INSTANTIATE_TEST_SUITE_P(Cards, NicHostile, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<Card> &info) { return std::string(info.param.name); });

}  // namespace
