// SMRAM on the MCH: the A/B segment and its high alias, D_LCK, TSEG sizes
// and the extended-TSEG query, SMRAM at SMBASE and its lock, and the
// registers without SMM ranges.
#include <gtest/gtest.h>

#include "hw/pci-host/q35_test_util.h"

using q35test::Env;
using q35test::kRamSize;

namespace {

// Checks who can reach SMRAM by comparing two views of one machine: read() sees what normal code
// sees, smm_read() sees what SMM code sees, and ram_word() touches the RAM behind both. Tests seed
// RAM, program the registers from 0x9C to 0x9E and tell from the value read which target answered.
// A lock holds until device_cold_reset(), and smm_read() needs a host with SMM ranges.
const uint32_t kPci = 0x5a5a5a5a;
// Closed TSEG and SMBASE ranges read as all ones, which tells them apart from PCI and from seeded
// RAM.
const uint32_t kHole = 0xffffffff;

TEST(Q35SmramTest, SegmentAndHighAlias)
{
    Env e;
    ASSERT_TRUE(e.host);
    *e.ram_word(0xA0000) = 0xa0a0a0a0;
    *e.ram_word(0xBFFFC) = 0xbfbfbfbf;

    struct Case {
        const char *name;
        uint8_t smram, esmramc;
        // A 0 in at_high means the PCI marker is expected there; a 0 in the two SMM columns means
        // that view is not checked.
        uint32_t at_a0000, at_high;  // normal accesses
        uint32_t smm_a0000, smm_high;
    } cases[] = {
        {"reset: closed", 0x02, 0x38, kPci, 0, 0, 0},
        {"G_SMRAME: SMM sees RAM low", 0x0A, 0x38, kPci, 0, 0xa0a0a0a0, 0},
        {"D_OPEN without H_SMRAME: RAM for all", 0x4A, 0x38, 0xa0a0a0a0, 0, 0xa0a0a0a0, 0},
        {"D_OPEN with H_SMRAME: PCI low, RAM high", 0x4A, 0xB8, kPci, 0xa0a0a0a0, 0,
         0xa0a0a0a0},
        {"H_SMRAME closed: SMM sees RAM high", 0x0A, 0xB8, kPci, 0, 0, 0xa0a0a0a0},
    };
    for (const Case &c : cases) {
        // H_SMRAME is in place before 0x9D opens anything. No row sets D_LCK (0x10), so each can
        // overwrite what the last one left.
        e.cfg_write(0x9E, c.esmramc, 1);
        e.cfg_write(0x9D, c.smram, 1);
        EXPECT_EQ(e.read(0xA0000), c.at_a0000) << c.name;
        // Nothing is mapped at the high alias when it is off.
        EXPECT_EQ(e.read(0xFEDA0000), c.at_high ? c.at_high : kPci) << c.name;
        if (c.smm_a0000) {
            EXPECT_EQ(e.smm_read(0xA0000), c.smm_a0000) << c.name;
        }
        if (c.smm_high) {
            EXPECT_EQ(e.smm_read(0xFEDA0000), c.smm_high) << c.name;
        }
    }
}

TEST(Q35SmramTest, LockKeepsRegisters)
{
    Env e;
    ASSERT_TRUE(e.host);
    e.cfg_write(0x9D, 0x1A, 1);
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0x1Au);
    e.cfg_write(0x9D, 0x40, 1);
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0x1Au);
    e.cfg_write(0x9D, 0x3A, 1);  // only D_CLS is writable
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0x3Au);
    // 0x87 would set H_SMRAME and T_EN, but D_LCK in 0x9D also freezes 0x9E at its reset value.
    e.cfg_write(0x9E, 0x87, 1);
    EXPECT_EQ(e.cfg_read(0x9E, 1), 0x38u);
    EXPECT_EQ(e.read(0xA0000), kPci);

    // Opening and locking in one write: the lock closes the segment.
    device_cold_reset(DEVICE(e.mch));
    e.cfg_write(0x9D, 0x5A, 1);
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0x1Au);
    EXPECT_EQ(e.read(0xA0000), kPci);

    // A reset lifts the lock.
    device_cold_reset(DEVICE(e.mch));
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0x02u);
    e.cfg_write(0x9D, 0x4A, 1);
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0x4Au);
}

TEST(Q35SmramTest, TsegSizes)
{
    struct Case {
        const char *name;
        const char *ext;  // "extended-tseg-mbytes"
        // In esmramc bit 0 is T_EN and bits 2:1 are the size: 0, 1 and 2 give 1, 2 and 8 MiB, and
        // 3 takes the extended property. TSEG ends at the top of low RAM, so 8 MiB covers 120 to
        // 128 MiB.
        uint8_t esmramc, smram;
        uint64_t size;
    } cases[] = {
        {"1 MiB", "64", 0x01, 0x0A, 1 << 20},
        {"2 MiB", "64", 0x03, 0x0A, 2 << 20},
        {"8 MiB", "64", 0x05, 0x0A, 8 << 20},
        {"extended, default 64 MiB", "64", 0x07, 0x0A, 64 << 20},
        {"extended 16 MiB", "16", 0x07, 0x0A, 16 << 20},
        {"extended 0: none", "0", 0x07, 0x0A, 0},
        {"T_EN without G_SMRAME", "64", 0x05, 0x02, 0},
        {"G_SMRAME without T_EN", "64", 0x04, 0x0A, 0},
        {"larger than low RAM is clipped", "4095", 0x07, 0x0A, kRamSize},
    };
    for (const Case &c : cases) {
        // The extended size is a property set before realize, so each row needs its own host.
        // Building it zeroes RAM, so the seeds come after.
        Env e({{"mch.extended-tseg-mbytes", c.ext}});
        ASSERT_TRUE(e.host) << c.name;
        *e.ram_word(kRamSize - 4) = 0x7e7e7e7e;
        if (c.size) {
            *e.ram_word(kRamSize - c.size) = 0x7f7f7f7f;
        }
        e.cfg_write(0x9E, c.esmramc, 1);
        e.cfg_write(0x9D, c.smram, 1);
        if (c.size) {
            EXPECT_EQ(e.read(kRamSize - 4), kHole) << c.name;
            EXPECT_EQ(e.read(kRamSize - c.size), kHole) << c.name;
            e.write(kRamSize - 4, 0);
            EXPECT_EQ(*e.ram_word(kRamSize - 4), 0x7e7e7e7eu) << c.name;
            EXPECT_EQ(e.smm_read(kRamSize - 4), 0x7e7e7e7eu) << c.name;
            EXPECT_EQ(e.smm_read(kRamSize - c.size), 0x7f7f7f7fu) << c.name;
            // When TSEG covers all low RAM, nothing lies below it and the address would wrap.
            if (c.size < kRamSize) {
                EXPECT_NE(e.read(kRamSize - c.size - 4), kHole) << c.name;
            }
        } else {
            EXPECT_EQ(e.read(kRamSize - 4), 0x7e7e7e7eu) << c.name;
        }
    }
}

TEST(Q35SmramTest, ExtendedTsegQuery)
{
    {
        Env e;
        ASSERT_TRUE(e.host);
        EXPECT_EQ(e.cfg_read(0x50, 2), 64u);
        // Writing 0xFFFF asks for the extended size: the register answers 64, in MiB, instead of
        // keeping the value. A value such as 0x1234 is just stored.
        e.cfg_write(0x50, 0xFFFF, 2);
        EXPECT_EQ(e.cfg_read(0x50, 2), 64u);
        e.cfg_write(0x50, 0x1234, 2);
        EXPECT_EQ(e.cfg_read(0x50, 2), 0x1234u);
    }

    Env none({{"mch.extended-tseg-mbytes", "0"}});
    ASSERT_TRUE(none.host);
    none.cfg_write(0x50, 0xFFFF, 2);
    EXPECT_EQ(none.cfg_read(0x50, 2), 0xFFFFu);
}

TEST(Q35SmramTest, SmbaseWindow)
{
    {
        Env e;
        ASSERT_TRUE(e.host);
        *e.ram_word(0x30000) = 0x30303030;
        *e.ram_word(0x4FFFC) = 0x4f4f4f4f;
        EXPECT_EQ(e.cfg_read(0x9C, 1), 0u);
        // 0xFF only asks whether the window exists: the register answers 0x01 and the RAM stays
        // open. 0x02 then closes the 128 KiB from 0x30000 to normal accesses and locks the
        // register until reset.
        e.cfg_write(0x9C, 0xFF, 1);
        EXPECT_EQ(e.cfg_read(0x9C, 1), 0x01u);
        EXPECT_EQ(e.read(0x30000), 0x30303030u);
        e.cfg_write(0x9C, 0x02, 1);
        EXPECT_EQ(e.cfg_read(0x9C, 1), 0x02u);
        EXPECT_EQ(e.read(0x30000), kHole);
        EXPECT_EQ(e.read(0x4FFFC), kHole);
        EXPECT_EQ(e.smm_read(0x30000), 0x30303030u);
        e.cfg_write(0x9C, 0x00, 1);
        EXPECT_EQ(e.cfg_read(0x9C, 1), 0x02u);
        EXPECT_EQ(e.read(0x30000), kHole);

        device_cold_reset(DEVICE(e.mch));
        EXPECT_EQ(e.cfg_read(0x9C, 1), 0u);
        EXPECT_EQ(e.read(0x30000), 0x30303030u);

        // A 2-byte write at 0x9C reaches the SMRAM register too.
        e.cfg_write(0x9C, 0x4AFF, 2);
        EXPECT_EQ(e.cfg_read(0x9C, 1), 0x01u);
        EXPECT_EQ(e.cfg_read(0x9D, 1), 0x4Au);
        *e.ram_word(0xA0000) = 0xa0a0a0a0;
        EXPECT_EQ(e.read(0xA0000), 0xa0a0a0a0u);
    }

    Env off({{"mch.smbase-smram", "false"}});
    ASSERT_TRUE(off.host);
    off.cfg_write(0x9C, 0xFF, 1);
    EXPECT_EQ(off.cfg_read(0x9C, 1), 0xFFu);
    off.cfg_write(0x9C, 0x02, 1);
    *off.ram_word(0x30000) = 0x30303030;
    EXPECT_EQ(off.read(0x30000), 0x30303030u);
}

TEST(Q35SmramTest, WithoutSmmRanges)
{
    Env e({{"smm-ranges", "false"}});
    ASSERT_TRUE(e.host);
    // Env removed any property left by an earlier host, so finding one here would mean this host
    // added it.
    EXPECT_FALSE(object_property_find(test_machine_tree(), "smram"));
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0u);
    // 0xFF includes D_LCK and D_OPEN, yet the next write still lands and the segment stays on PCI:
    // without SMM ranges these are plain bytes.
    e.cfg_write(0x9D, 0xFF, 1);
    e.cfg_write(0x9E, 0xFF, 1);
    EXPECT_EQ(e.cfg_read(0x9D, 1), 0xFFu);
    EXPECT_EQ(e.cfg_read(0x9E, 1), 0xFFu);
    *e.ram_word(0xA0000) = 0xa0a0a0a0;
    EXPECT_EQ(e.read(0xA0000), kPci);
}

}  // namespace
