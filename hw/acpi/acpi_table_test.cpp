// Table headers, checksums, the root pointer and root tables, and the FADT
// at each revision.
#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml_test_util.h"

#include <string.h>

namespace {

// Adds the bytes modulo 256. A table with a valid checksum byte sums to 0 here, and n = 0 also
// gives 0.
uint8_t sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    while (n--) {
        s = (uint8_t)(s + *p++);
    }
    return s;
}

// Reads byte by byte, so v may be unaligned and the host's byte order does not matter. The top
// byte is cast before its shift because a value of 0x80 or more moved up by 24 would not fit an
// int.
uint32_t le32(const void *v)
{
    const uint8_t *p = (const uint8_t *)v;
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// Every test starts with fresh blobs and an empty linker script, so offsets and command indexes
// can be written as plain numbers.
struct TableFixture : ::testing::Test {
    void SetUp() override { acpi_build_tables_init(&out); }
    void TearDown() override { acpi_build_tables_cleanup(&out, true); }

    // The script is a flat run of equally sized commands, so its byte length gives their count.
    unsigned cmd_count() { return out.linker->cmd_blob->len / BIOS_LINKER_LOADER_CMD_SIZE; }
    // The pointer leads into the blob's own storage. Fetch it again after adding commands, since a
    // growing GArray may move its data.
    const uint8_t *cmd(unsigned i)
    {
        return (const uint8_t *)out.linker->cmd_blob->data + i * BIOS_LINKER_LOADER_CMD_SIZE;
    }
    // Adds a small table of the given signature at the end of the blob.
    unsigned add_table(GArray *offsets, const char *sig, BiosLinker *linker)
    {
        // Must come before the header is written: it records the blob's current end as the new
        // table's offset.
        acpi_add_table(offsets, out.table_data);
        AcpiTableBuilder t = {.sig = sig, .rev = 2, .oem_id = ACPI_BUILD_APPNAME6,
                              .oem_table_id = ACPI_BUILD_APPNAME8};
        acpi_table_begin(&t, out.table_data);
        // Four body bytes after the 36-byte header make the length of 40 that the tests expect.
        build_append_int_noprefix(out.table_data, 0xDEADBEEF, 4);
        // With a null linker the checksum is written into the table at once; with a linker the
        // byte stays 0 and a script command is added instead.
        acpi_table_end(linker, &t);
        return t.table_offset;
    }

    AcpiBuildOutput out;
};

TEST_F(TableFixture, HeaderAndChecksumWithoutScript)
{
    GArray *offsets = g_array_new(false, true, sizeof(uint32_t));
    g_array_set_size(out.table_data, 3);  // tables need not start at 0
    unsigned off = add_table(offsets, "TEST", nullptr);
    EXPECT_EQ(off, 3u);
    const uint8_t *t = (const uint8_t *)out.table_data->data + off;
    EXPECT_EQ(memcmp(t, "TEST", 4), 0);
    EXPECT_EQ(le32(t + 4), 40u);
    EXPECT_EQ(t[8], 2);
    // Two padded fields in a row: six bytes "BOCHS " for the OEM ID, then eight bytes "BXPC" with
    // four spaces for the table ID.
    EXPECT_EQ(memcmp(t + 10, "BOCHS BXPC    ", 14), 0);
    EXPECT_EQ(le32(t + 24), 1u);
    EXPECT_EQ(memcmp(t + 28, "BXPC", 4), 0);
    EXPECT_EQ(le32(t + 32), 1u);
    // A zero sum alone would not show that the checksum byte was written, so the byte itself is
    // checked as well.
    EXPECT_NE(t[9], 0);
    EXPECT_EQ(sum(t, 40), 0);
    EXPECT_EQ(g_array_index(offsets, uint32_t, 0), 3u);
    g_array_free(offsets, true);
}

TEST_F(TableFixture, ChecksumLeftToTheScript)
{
    GArray *offsets = g_array_new(false, true, sizeof(uint32_t));
    bios_linker_loader_alloc(out.linker, ACPI_BUILD_TABLE_FILE, out.table_data, 64, false);
    // Puts 40 bytes in front of the table under test, so an offset taken from the table's start
    // rather than the blob's would show up. It adds no command of its own.
    add_table(offsets, "TEST", nullptr);
    unsigned off = add_table(offsets, "SECD", out.linker);
    EXPECT_EQ(out.table_data->data[off + 9], 0);
    // The allocation is command 0 and the checksum of "SECD" is command 1.
    ASSERT_EQ(cmd_count(), 2u);
    EXPECT_EQ(le32(cmd(1)), (uint32_t)BIOS_LINKER_LOADER_COMMAND_ADD_CHECKSUM);
    // With off = 40 the command names byte 49 for the result, start 40 and length 40.
    EXPECT_EQ(le32(cmd(1) + 60), off + 9);
    EXPECT_EQ(le32(cmd(1) + 64), off);
    EXPECT_EQ(le32(cmd(1) + 68), 40u);
    g_array_free(offsets, true);
}

TEST(AcpiChecksum, MakesBytesSumToZero)
{
    static const uint8_t data[] = {0x01, 0xFF, 0x80, 0x7F, 0x13};
    EXPECT_EQ(acpi_checksum(data, 0), 0);
    // The bytes add up to 0x212, which is 0x12 modulo 256, so the checksum has to be 0xEE.
    EXPECT_EQ((uint8_t)(sum(data, sizeof(data)) + acpi_checksum(data, sizeof(data))), 0);
}

TEST_F(TableFixture, RootTablesAndRsdp)
{
    GArray *offsets = g_array_new(false, true, sizeof(uint32_t));
    bios_linker_loader_alloc(out.linker, ACPI_BUILD_TABLE_FILE, out.table_data, 64, false);
    for (const char *sig : {"FACP", "APIC", "HPET"}) {
        add_table(offsets, sig, out.linker);
    }
    // The end of the blob before the build is the offset where the new table will start.
    unsigned rsdt = out.table_data->len;
    build_rsdt(out.table_data, out.linker, offsets, ACPI_BUILD_APPNAME6, ACPI_BUILD_APPNAME8);
    // 36 header bytes and three 4-byte entries. The XSDT below has the same three entries at 8
    // bytes.
    EXPECT_EQ(out.table_data->len - rsdt, 48u);
    unsigned xsdt = out.table_data->len;
    build_xsdt(out.table_data, out.linker, offsets, ACPI_BUILD_APPNAME6, ACPI_BUILD_APPNAME8);
    EXPECT_EQ(out.table_data->len - xsdt, 36u + 24u);

    AcpiRsdpData rd = {.revision = 2, .oem_id = ACPI_BUILD_APPNAME6, .rsdt_tbl_offset = &rsdt,
                       .xsdt_tbl_offset = &xsdt};
    // Taken before build_rsdp, which adds five commands: one allocation, two pointers and two
    // checksums.
    unsigned before = cmd_count();
    build_rsdp(out.rsdp, out.linker, &rd);
    ASSERT_EQ(out.rsdp->len, 36u);

    // The script: both allocations, then the tables' commands in issue order.
    ASSERT_EQ(cmd_count(), before + 5);
    // The RSDP's allocation was requested last yet stands first, which moves the commands issued
    // earlier up by one index.
    EXPECT_EQ(le32(cmd(0)), 1u);
    EXPECT_STREQ((const char *)cmd(0) + 4, ACPI_BUILD_RSDP_FILE);
    EXPECT_EQ(cmd(0)[64], BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG);
    EXPECT_EQ(le32(cmd(1)), 1u);
    EXPECT_STREQ((const char *)cmd(1) + 4, ACPI_BUILD_TABLE_FILE);
    // Three table checksums, then the RSDT's three 4-byte pointers.
    for (unsigned i = 0; i < 3; i++) {
        // Indexes 0 and 1 are the allocations and 2 to 4 the table checksums, so the RSDT's
        // pointers start at 5.
        const uint8_t *c = cmd(5 + i);
        EXPECT_EQ(le32(c), 2u);
        EXPECT_EQ(le32(c + 116), rsdt + 36 + 4 * i);
        EXPECT_EQ(c[120], 4);
        // Until the script runs, the entry holds the target's offset within the blob.
        EXPECT_EQ(le32(out.table_data->data + rsdt + 36 + 4 * i),
                  g_array_index(offsets, uint32_t, i));
    }
    // The RSDP: pointer to the RSDT, 20-byte checksum, pointer to the XSDT,
    // 36-byte checksum.
    const uint8_t *r = (const uint8_t *)out.rsdp->data;
    EXPECT_EQ(memcmp(r, "RSD PTR ", 8), 0);
    EXPECT_EQ(r[15], 2);
    EXPECT_EQ(le32(r + 16), rsdt);
    EXPECT_EQ(le32(r + 20), 36u);
    EXPECT_EQ(le32(r + 24), xsdt);
    unsigned n = cmd_count();
    // Counted from the end, the last four commands belong to the RSDP. Each checksum has to follow
    // the pointer it covers, because patching the pointer changes the bytes being summed.
    EXPECT_EQ(le32(cmd(n - 4)), 2u);
    EXPECT_EQ(le32(cmd(n - 4) + 116), 16u);
    EXPECT_EQ(le32(cmd(n - 3)), 3u);
    EXPECT_EQ(le32(cmd(n - 3) + 68), 20u);
    EXPECT_EQ(le32(cmd(n - 3) + 60), 8u);
    EXPECT_EQ(le32(cmd(n - 2)), 2u);
    EXPECT_EQ(le32(cmd(n - 2) + 116), 24u);
    EXPECT_EQ(cmd(n - 2)[120], 8);
    EXPECT_EQ(le32(cmd(n - 1)), 3u);
    EXPECT_EQ(le32(cmd(n - 1) + 68), 36u);
    // The second checksum sits at byte 32 and covers the whole structure, including the first
    // checksum at byte 8.
    EXPECT_EQ(le32(cmd(n - 1) + 60), 32u);
    g_array_free(offsets, true);
}

TEST_F(TableFixture, RsdpRevisionZero)
{
    g_array_set_size(out.table_data, 64);
    bios_linker_loader_alloc(out.linker, ACPI_BUILD_TABLE_FILE, out.table_data, 64, false);
    // Only has to lie inside the 64-byte blob; no table is needed there.
    unsigned rsdt = 0x10;
    AcpiRsdpData rd = {.revision = 0, .oem_id = "ABCDEF", .rsdt_tbl_offset = &rsdt,
                       .xsdt_tbl_offset = nullptr};
    build_rsdp(out.rsdp, out.linker, &rd);
    EXPECT_EQ(out.rsdp->len, 20u);
    EXPECT_EQ(memcmp(out.rsdp->data + 9, "ABCDEF", 6), 0);
    // Two allocations, one pointer and one checksum. Revision 0 has no XSDT part, so the null XSDT
    // offset is accepted.
    ASSERT_EQ(cmd_count(), 4u);
    EXPECT_EQ(le32(cmd(2)), 2u);
    EXPECT_EQ(le32(cmd(3)), 3u);
}

TEST_F(TableFixture, FadtLengthsByRevision)
{
    // The arm flag marks the revisions that carry the ARM boot flags and the minor version, which
    // here means 5.1 and 6.0 but not 5.0.
    struct { uint8_t rev, minor; unsigned len; bool arm; } cases[] = {
        {1, 0, 116, false}, {2, 0, 244, false}, {3, 0, 244, false}, {4, 0, 244, false},
        {5, 0, 268, false}, {5, 1, 268, true},  {6, 0, 276, true},
    };
    for (const auto &c : cases) {
        // Empties the blob so that the table starts at offset 0 in each round.
        g_array_set_size(out.table_data, 0);
        AcpiFadtData f = {};
        f.rev = c.rev;
        f.minor_ver = c.minor;
        f.arm_boot_arch = 0x0302;
        f.iapc_boot_arch = 0x0003;
        // The width of 32 bits is what yields the event length of 4 bytes checked below.
        f.pm1a_evt = {1, 32, 0, 0, 0x600};
        f.pm_tmr = {1, 32, 0, 0, 0x608};
        f.flags = 0x1A5;
        build_fadt(out.table_data, nullptr, &f, ACPI_BUILD_APPNAME6, ACPI_BUILD_APPNAME8);
        const uint8_t *t = (const uint8_t *)out.table_data->data;
        // Stops on a wrong length, since the checks below read at fixed offsets. The plus sign
        // makes the uint8_t print as a number.
        ASSERT_EQ(out.table_data->len, c.len) << "revision " << +c.rev;
        EXPECT_EQ(le32(t + 4), c.len);
        EXPECT_EQ(sum(t, c.len), 0);
        EXPECT_EQ(le32(t + 56), 0x600u);
        EXPECT_EQ(t[88], 4);  // PM1_EVT_LEN
        EXPECT_EQ(le32(t + 112), 0x1A5u);
        EXPECT_EQ(t[109] | t[110] << 8, c.rev == 1 ? 0 : 3);
        if (c.len > 116) {
            // Bytes 129 and 130 hold the flags and 131 the minor version, so 5.1 gives 0x10302 and
            // 6.0 gives 0x0302.
            EXPECT_EQ(t[129] | t[130] << 8 | t[131] << 16, c.arm ? (c.minor << 16 | 0x0302) : 0);
            EXPECT_EQ(le32(t + 148 + 4), 0x600u);  // X_PM1a_EVT_BLK address
        }
        if (c.len == 276) {
            EXPECT_EQ(memcmp(t + 268, "YAVO\0\0\0\0", 8), 0);
        }
    }
}

TEST_F(TableFixture, FadtPointersToFacsAndDsdt)
{
    g_array_set_size(out.table_data, 0x100);
    bios_linker_loader_alloc(out.linker, ACPI_BUILD_TABLE_FILE, out.table_data, 64, false);
    unsigned facs = 0x40, dsdt = 0x80;
    AcpiFadtData f = {};
    f.rev = 3;
    f.facs_tbl_offset = &facs;
    f.dsdt_tbl_offset = &dsdt;
    f.xdsdt_tbl_offset = &dsdt;
    unsigned at = out.table_data->len;
    build_fadt(out.table_data, out.linker, &f, ACPI_BUILD_APPNAME6, ACPI_BUILD_APPNAME8);
    const uint8_t *t = (const uint8_t *)out.table_data->data + at;
    EXPECT_EQ(le32(t + 36), facs);
    EXPECT_EQ(le32(t + 40), dsdt);
    EXPECT_EQ(le32(t + 140), dsdt);
    // Command 3 is therefore the third pointer, the 8-byte one at byte 140 of the table.
    ASSERT_EQ(cmd_count(), 5u);  // allocate, 3 pointers, checksum
    EXPECT_EQ(cmd(3)[120], 8);
    EXPECT_EQ(le32(cmd(3) + 116), at + 140);
}

TEST_F(TableFixture, SratEntriesAndWdat)
{
    GArray *b = out.table_data;
    // Both values need more than 32 bits, so the checks see the low and high halves separately:
    // 0x23456789 and 1 for the base.
    build_srat_memory(b, 0x123456789ull, 0x100000000ull, 3, MEM_AFFINITY_ENABLED);
    build_srat_pci_generic_initiator(b, 1, 2, 3, 0x18);
    build_srat_acpi_generic_port(b, 4, "ACPI0016", 7);
    AcpiGenericAddress reg = {1, 32, 0, 3, 0x620};
    build_append_wdat_ins(b, 0x20, 0x80, &reg, 5, 0xFF);
    ASSERT_EQ(b->len, 40u + 32 + 32 + 24);
    const uint8_t *p = (const uint8_t *)b->data;
    EXPECT_EQ(Bytes(p, p + 8), (Bytes{1, 40, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(le32(p + 8), 0x23456789u);
    EXPECT_EQ(le32(p + 12), 1u);
    EXPECT_EQ(le32(p + 20), 1u);
    EXPECT_EQ(le32(p + 28), 1u);
    p += 40;
    // Node 1 takes four bytes, segment 2 two bytes, and bus 3 and devfn 0x18 one byte each.
    EXPECT_EQ(Bytes(p, p + 12), (Bytes{5, 32, 0, 1, 1, 0, 0, 0, 2, 0, 3, 0x18}));
    EXPECT_EQ(le32(p + 24), 1u);
    p += 32;
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{6, 32, 0, 0}));
    EXPECT_EQ(memcmp(p + 8, "ACPI0016", 8), 0);
    EXPECT_EQ(le32(p + 16), 7u);
    EXPECT_EQ(le32(p + 24), 1u);
    p += 32;
    EXPECT_EQ(Bytes(p, p + 8), (Bytes{0x20, 0x80, 0, 0, 1, 32, 0, 3}));
    // The value follows four leading bytes and a 12-byte register address, hence offset 16.
    EXPECT_EQ(le32(p + 16), 5u);
    EXPECT_EQ(le32(p + 20), 0xFFu);
}

TEST_F(TableFixture, SpcrNamespaceStringStaysInsideItsLength)
{
    AcpiSpcrData s = {};
    s.interface_type = 0;
    // Longer than "COM" on purpose: the remaining five bytes must be zeros and the table must not
    // grow past 96.
    s.namespace_string_length = 8;
    s.namespace_string_offset = 88;
    build_spcr(out.table_data, nullptr, &s, 4, ACPI_BUILD_APPNAME6, ACPI_BUILD_APPNAME8, "COM");
    ASSERT_EQ(out.table_data->len, 88u + 8);
    EXPECT_EQ(Bytes(out.table_data->data + 88, out.table_data->data + 96),
              (Bytes{'C', 'O', 'M', 0, 0, 0, 0, 0}));
    EXPECT_EQ(sum((const uint8_t *)out.table_data->data, out.table_data->len), 0);
    g_array_set_size(out.table_data, 0);
    build_spcr(out.table_data, nullptr, &s, 2, ACPI_BUILD_APPNAME6, ACPI_BUILD_APPNAME8, "COM");
    // Revision 2 leaves the string out although the same data still describes one.
    EXPECT_EQ(out.table_data->len, 80u);
}

}  // namespace
