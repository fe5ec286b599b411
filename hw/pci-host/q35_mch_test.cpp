// The MCH's MMCONFIG window (PCIEXBAR), BIOS-area shadowing (PAM), identity,
// PCI holes and realize refusals.
#include <gtest/gtest.h>

#include "hw/pci-host/q35_test_util.h"
#include "util/log.h"

using q35test::Env;

namespace {

// Checks a host bridge built afresh for each test: registers are written through config space and
// memory is then read back, so a register and the map it controls are checked together. read() and
// write() use the test's own system space, while mmcfg_read() uses the process's system memory,
// where the MMCONFIG window is mapped. Rows of a case table share one Env and run in order, so
// registers keep what an earlier row wrote.
TEST(Q35MchTest, IdentityAndResetValues)
{
    Env e;
    ASSERT_TRUE(e.host);
    EXPECT_EQ(e.cfg_read(0x00, 4), 0x29C08086u);
    EXPECT_EQ(e.cfg_read(0x0A, 2), 0x0600u);
    // The reset value already holds a base, but bit 0, the enable, is clear, so no window is
    // mapped.
    EXPECT_EQ(e.cfg_read(0x60, 4), 0xB0000000u);
    EXPECT_EQ(e.cfg_read(0x64, 4), 0u);
    EXPECT_EQ(e.host->parent_obj.base_addr, PCIE_BASE_ADDR_UNMAPPED);
    EXPECT_NE(e.mmcfg_read(0xB0000000), 0x29C08086u);
    EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "pci-hole-start", &error_abort),
              q35test::kRamSize);
    EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "pci-hole-end", &error_abort),
              0xFEC00000u);
    // The 0xCF8/0xCFC pair sits in the I/O space the host was given.
    e.out(0xCF8, 0x80000000, 4);
    EXPECT_EQ(e.in(0xCFC, 4), 0x29C08086u);
    e.out(0xCF8, 0x80000008, 4);
    // Port 0xCFE is byte 2 of the dword selected at offset 8, so this reads offset 0x0A, the class
    // word checked above.
    EXPECT_EQ(e.in(0xCFE, 2), 0x0600u);
}

TEST(Q35MchTest, PciexbarMoves)
{
    Env e;
    ASSERT_TRUE(e.host);
    PCIExpressHost *pe = &e.host->parent_obj;
    const uint64_t unmapped = PCIE_BASE_ADDR_UNMAPPED;
    struct Case {
        const char *name;
        // Bit 0 of the low dword enables the window and bits 2:1 pick its length: 0 is 256 MiB, 1
        // is 128 MiB, 2 is 64 MiB. Base bits below the length are dropped, so 0xB8000001 gives a
        // 256 MiB window at 0xB0000000.
        uint32_t low, high;  // written as two dwords, high first
        uint64_t addr, size;  // the window; addr unmapped when disabled
    } cases[] = {
        {"256 MiB enabled", 0xB0000001, 0, 0xB0000000, 256 << 20},
        {"64 MiB at 0xE0000000", 0xE0000005, 0, 0xE0000000, 64 << 20},
        {"128 MiB keeps base bit 27", 0xB8000003, 0, 0xB8000000, 128 << 20},
        {"256 MiB drops base bit 27", 0xB8000001, 0, 0xB0000000, 256 << 20},
        {"64 MiB keeps base bit 26", 0xE4000005, 0, 0xE4000000, 64 << 20},
        {"base above 4 GiB", 0x80000001, 0x8, 0x880000000, 256 << 20},
        {"bits above 35 ignored", 0x80000001, 0xF0, 0x80000000, 256 << 20},
        {"zero base", 0x00000001, 0, 0, 256 << 20},
        {"disabled", 0xB0000000, 0, unmapped, 256 << 20},
    };
    for (const Case &c : cases) {
        e.cfg_write(0x64, c.high, 4);
        e.cfg_write(0x60, c.low, 4);
        EXPECT_EQ(pe->base_addr, c.addr) << c.name;
        EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "mcfg_size", &error_abort), c.size)
            << c.name;
        if (c.addr != unmapped && c.addr != 0) {
            // 00:00.0 through the window; the top of the window is bus 255.
            EXPECT_EQ(e.mmcfg_read(c.addr), 0x29C08086u) << c.name;
            EXPECT_EQ(e.mmcfg_read(c.addr + c.size - 4), 0xffffffffu) << c.name;
        }
    }

    // A reserved length changes nothing.
    e.cfg_write(0x64, 0, 4);
    // The loop ends with the window disabled, so one is enabled first to give the next write
    // something to leave alone.
    e.cfg_write(0x60, 0xB0000001, 4);
    e.cfg_write(0x60, 0xC0000007, 4);
    EXPECT_EQ(pe->base_addr, 0xB0000000u);
    EXPECT_EQ(pe->size, 256u << 20);
    EXPECT_EQ(e.mmcfg_read(0xB0000000), 0x29C08086u);
    // The register keeps the rejected value as written; only the mapping stays at the old base.
    EXPECT_EQ(e.cfg_read(0x60, 4), 0xC0000007u);

    // A reset disables the window again.
    device_cold_reset(DEVICE(e.mch));
    EXPECT_EQ(pe->base_addr, unmapped);
    EXPECT_NE(e.mmcfg_read(0xB0000000), 0x29C08086u);
    EXPECT_EQ(e.cfg_read(0x60, 4), 0xB0000000u);
}

TEST(Q35MchTest, PamSegments)
{
    Env e;
    ASSERT_TRUE(e.host);
    // The test's PCI space returns this for reads and drops writes, so seeing it proves that PCI
    // and not RAM answered.
    const uint32_t pci = 0x5a5a5a5a;
    // Every segment starts at PCI.
    for (uint64_t a = 0xC0000; a < 0x100000; a += 0x4000) {
        EXPECT_EQ(e.read(a), pci) << std::hex << a;
    }

    struct Case {
        const char *name;
        // Bits 5:4 of a PAM register control the upper 16 KiB and bits 1:0 the lower: 0 is PCI, 1
        // is read-only RAM, 3 is RAM. So 0x13 in 0x91 makes 0xC0000 RAM and 0xC4000 read-only. In
        // 0x90 only the high bits count, for 0xF0000 to 0xFFFFF, and 2 acts like 3.
        uint8_t reg, val;
        uint64_t addr;
        const char *mode;  // "pci", "ram", "rom"
    } cases[] = {
        {"PAM0 0x30: BIOS area RAM", 0x90, 0x30, 0xF0000, "ram"},
        {"PAM0 0x10: BIOS area read-only", 0x90, 0x10, 0xFFFF0, "rom"},
        {"PAM0 0x20: like 0x30", 0x90, 0x20, 0xF8000, "ram"},
        {"PAM0 0x03: low bits unused", 0x90, 0x03, 0xF0000, "pci"},
        {"PAM1 lower segment mode 3", 0x91, 0x13, 0xC0000, "ram"},
        {"PAM1 upper segment mode 1", 0x91, 0x13, 0xC4000, "rom"},
        {"PAM6 upper segment", 0x96, 0x30, 0xEC000, "ram"},
        {"PAM6 lower untouched", 0x96, 0x30, 0xE8000, "pci"},
    };
    for (const Case &c : cases) {
        e.cfg_write(c.reg, c.val, 1);
        *e.ram_word(c.addr) = 0x11223344;
        e.write(c.addr, 0x99887766);
        uint32_t got = e.read(c.addr);
        if (!strcmp(c.mode, "pci")) {
            EXPECT_EQ(got, pci) << c.name;
            EXPECT_EQ(*e.ram_word(c.addr), 0x11223344u) << c.name;
        } else if (!strcmp(c.mode, "rom")) {
            // RAM seen through a read-only view. (Writes through it are not
            // refused by the memory layer yet, so only the view is checked.)
            MemoryRegionSlice sl = memory_region_find(e.sys, c.addr, 4);
            ASSERT_TRUE(sl.mr) << c.name;
            EXPECT_TRUE(sl.mr->ram) << c.name;
            EXPECT_TRUE(sl.readonly) << c.name;
            memory_region_unref(sl.mr);
        } else {
            EXPECT_EQ(got, 0x99887766u) << c.name;
        }
    }

    // One 4-byte write changes four registers.
    e.cfg_write(0x93, 0x33333333, 4);
    // The write covers 0x93 to 0x96, two segments each, which is the eight 16 KiB segments from
    // 0xD0000 up to 0xF0000.
    for (uint64_t a = 0xD0000; a < 0xF0000; a += 0x4000) {
        *e.ram_word(a) = 0xabcdef01;
        EXPECT_EQ(e.read(a), 0xabcdef01u) << std::hex << a;
    }
}

TEST(Q35MchTest, RealizeRefusalsAndProperties)
{
    // The host realizes its MCH or ends the process.
    EXPECT_EXIT({ Env e({{"mch.extended-tseg-mbytes", "4096"}}); },
                ::testing::ExitedWithCode(1), "invalid extended-tseg-mbytes value: 4096");
    {
        // 4095 is just under the refused 4096. The scope ends this Env before the next one is
        // built, because its destructor unregisters the saved state that the next host registers.
        Env e({{"mch.extended-tseg-mbytes", "4095"}});
        EXPECT_TRUE(e.host);
    }
    Env e({{"x-pci-hole64-fix", "false"}});
    ASSERT_TRUE(e.host);
    EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "pci-hole64-start", &error_abort), 0u);
    EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "pci-hole64-end", &error_abort), 0u);
    EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "pci-hole64-size", &error_abort),
              0x800000000u);
    // "MCFG" follows the window: unmapped until firmware enables it.
    EXPECT_EQ(object_property_get_uint(OBJECT(e.host), "MCFG", &error_abort),
              PCIE_BASE_ADDR_UNMAPPED);

    // This host is never realized, so the getter has to report through local; error_abort would
    // end the process here.
    DeviceState *unrealized = ydev_new(TYPE_Q35_HOST_DEVICE);
    Error *local = nullptr;
    object_property_get_uint(OBJECT(unrealized), "pci-hole64-start", &local);
    ASSERT_TRUE(local);
    EXPECT_STREQ(error_get_pretty(local), "PCI host bridge not realized");
    error_free(local);
    // No realize call took over the creation reference, so it is dropped by hand.
    object_unref(OBJECT(unrealized));
}

}  // namespace
