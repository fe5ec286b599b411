// The DMAR and IVRS layouts: header, remapping unit, scopes and entries
// for each combination of the flags, as tables of cases.
#include "hw/acpi/iommu-tables.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "hw/acpi/acpi-table.h"

namespace {

// Builds DMAR and IVRS tables into a fresh buffer for each row of a case table and checks the
// bytes at fixed offsets. A case goes from its row into the info structure, through the scope or
// select helpers into the builder, and comes back through data() and le(), which reads
// little-endian fields. The offsets rest on the 36-byte ACPI header plus 12 bytes of
// table-specific fields, so the first remapping structure starts at 48. The checks expect the
// table at offset 0 of the buffer, so the fixture is reset between cases.
uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    // Goes from the last byte down so that the first byte ends up lowest: bytes 01 28 with n = 2
    // give 0x28, then 0x2801.
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

struct IommuTableTest : ::testing::Test {
    AcpiBuildOutput out;
    void SetUp() override
    {
        acpi_build_tables_init(&out);
        bios_linker_loader_alloc(out.linker, ACPI_BUILD_TABLE_FILE, out.table_data, 64, false);
    }
    void TearDown() override { acpi_build_tables_cleanup(&out, true); }
    const uint8_t *data() { return (const uint8_t *)out.table_data->data; }
};

TEST_F(IommuTableTest, DmarUnitScopesAndAtsr)
{
    struct Case {
        const char *what;
        uint8_t aw;
        bool ir, dt;
        int scopes;
    } cases[] = {
        {"48-bit, remapping, two functions", 48, true, false, 2},
        {"39-bit, no interrupt remapping", 39, false, false, 0},
        {"device IOTLBs add an ATSR", 48, true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's own SetUp has already run, so it is undone first; the buffer of the last
        // case is left to the fixture's TearDown.
        TearDown();
        SetUp();
        AcpiDmarInfo info = {};
        info.aw_bits = c.aw;
        info.intr_remap = c.ir;
        info.device_iotlb = c.dt;
        info.register_base = 0xFED90000;
        info.scopes = g_array_new(false, true, 1);
        // Index 1 is the bridge, so only the case with two scopes covers both scope types.
        for (int i = 0; i < c.scopes; i++) acpi_dmar_add_device_scope(info.scopes, i == 1, 0, 3 + i, 0);
        build_dmar(out.table_data, out.linker, &info, "ORVIK", "TESTTBL");
        g_array_free(info.scopes, true);
        const uint8_t *t = data();
        // 16 bytes of DRHD and 8 for the I/O APIC's scope, then 8 per function: two scopes give
        // 40, and 48 + 40 makes an 88-byte table.
        uint32_t drhd_len = 24 + 8 * c.scopes;
        uint32_t len = 48 + drhd_len + (c.dt ? 8 : 0);
        EXPECT_EQ(memcmp(t, "DMAR", 4), 0);
        EXPECT_EQ(le(t + 4, 4), len);
        EXPECT_EQ(t[36], c.aw - 1);
        EXPECT_EQ(t[37], c.ir ? 1 : 0);
        EXPECT_EQ(le(t + 48, 2), 0u) << "DRHD";
        EXPECT_EQ(le(t + 50, 2), drhd_len);
        EXPECT_EQ(le(t + 56, 8), 0xFED90000u);
        // The I/O APIC's scope, then the functions'.
        EXPECT_EQ(t[64], 3);
        EXPECT_EQ(t[69], 0xFF);
        for (int i = 0; i < c.scopes; i++) {
            const uint8_t *s = t + 72 + 8 * i;
            EXPECT_EQ(s[0], i == 1 ? 2 : 1);
            EXPECT_EQ(s[1], 8);
            EXPECT_EQ(s[6], 3 + i);
        }
        if (c.dt) {
            const uint8_t *a = t + 48 + drhd_len;
            EXPECT_EQ(le(a, 2), 2u);
            EXPECT_EQ(le(a + 2, 2), 8u);
            EXPECT_EQ(a[4], 1);
        }
    }
}

TEST_F(IommuTableTest, IvrsTwoUnitsShareTheEntries)
{
    struct Case {
        const char *what;
        bool ir, xt, dma;
        int selects;
        uint32_t buffer;  // bytes of entries
    } cases[] = {
        {"no devices: all devices, no remapping", false, false, true, 0, 4},
        {"two devices and the I/O APIC", true, true, true, 2, 16},
        {"without DMA translation", false, false, false, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        AcpiIvrsInfo info = {};
        info.iommu_devid = 0x0008;
        info.capab_offset = 0x40;
        info.register_base = 0xFED80000;
        info.intr_remap = c.ir;
        info.xtsup = c.xt;
        info.dma_translation = c.dma;
        info.efr = 0x29D3;
        info.entries = g_array_new(false, true, 1);
        // Yields devids 0x10 and 0x18, that is 00:02.0 and 00:03.0; each select entry takes 4
        // bytes.
        for (int i = 0; i < c.selects; i++) acpi_ivrs_add_select(info.entries, (uint16_t)(8 * (i + 2)));
        build_ivrs(out.table_data, out.linker, &info, "ORVIK", "TESTTBL");
        g_array_free(info.entries, true);
        const uint8_t *t = data();
        EXPECT_EQ(memcmp(t, "IVRS", 4), 0);
        EXPECT_EQ(le(t + 36, 4), 0x2801u);
        // The entries count twice, once per IVHD: a 16-byte buffer gives 48 + 40 + 56 = 144.
        EXPECT_EQ(le(t + 4, 4), 48 + (24 + c.buffer) + (40 + c.buffer));
        const uint8_t *h10 = t + 48, *h11 = h10 + 24 + c.buffer;
        EXPECT_EQ(h10[0], 0x10);
        EXPECT_EQ(h10[1], 0xD1);
        EXPECT_EQ(le(h10 + 2, 2), 24 + c.buffer);
        EXPECT_EQ(le(h10 + 4, 2), 0x0008u);
        EXPECT_EQ(le(h10 + 6, 2), 0x40u);
        EXPECT_EQ(le(h10 + 8, 8), 0xFED80000u);
        EXPECT_EQ(le(h10 + 20, 4), c.xt ? 0x45u : 0x44u);
        EXPECT_EQ(h11[0], 0x11);
        EXPECT_EQ(le(h11 + 2, 2), 40 + c.buffer);
        EXPECT_EQ(le(h11 + 20, 4), c.dma ? 0u : 1u);
        EXPECT_EQ(le(h11 + 24, 8), 0x29D3u);
        EXPECT_EQ(memcmp(h10 + 24, h11 + 40, c.buffer), 0) << "the same entries";
        // With nothing selected and no I/O APIC entry, the builder's all-devices entry is the
        // whole buffer.
        if (c.selects == 0 && !c.ir) {
            EXPECT_EQ(le(h10 + 24, 4), 1u);
        }
        // The builder adds this entry after the selects, so it fills the last 8 bytes.
        if (c.ir) {
            EXPECT_EQ(le(h10 + 24 + c.buffer - 8, 8), 0x0100A00000000048ull);
        }
    }
}

}  // namespace
