// The loader script's record layout and command order.
#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml_test_util.h"

#include <string.h>

#include <string>

namespace {

// Checks the byte layout and order of the script that the bios_linker_loader functions record, the
// changes they make in the blobs at the same time, and the size limits kept per ROM blob name. The
// fixture supplies a script and two blobs; a test issues commands and then reads the 128-byte
// records back through cmd_at, with le32 and name_at decoding the numbers and names inside them.
// The death tests match the text of the failed condition, so they are tied to how the checks in
// the linker are spelled.
uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// The pointer leads straight into the GArray's storage, which may move when a command is appended,
// so fetch it after the last command has been issued. The caller keeps i below the number of
// records.
const uint8_t *cmd_at(BiosLinker *l, unsigned i)
{
    return (const uint8_t *)l->cmd_blob->data + i * BIOS_LINKER_LOADER_CMD_SIZE;
}

// The scan stops at the end of the 56-byte field, so a name without a terminating zero cannot pull
// in the bytes that follow.
std::string name_at(const uint8_t *p)
{
    return std::string((const char *)p, strnlen((const char *)p, BIOS_LINKER_LOADER_FILESZ));
}

struct LinkerFixture : ::testing::Test {
    void SetUp() override
    {
        linker = bios_linker_loader_init();
        tables = build_alloc_array();
        rsdp = build_alloc_array();
        // The bounds tests below are built around this length: offset 63 is the last one inside
        // the blob and 64 the first one outside.
        g_array_set_size(tables, 64);
        g_array_set_size(rsdp, 36);
    }
    void TearDown() override
    {
        bios_linker_loader_cleanup(linker);
        build_free_array(tables);
        build_free_array(rsdp);
    }
    BiosLinker *linker;
    GArray *tables;
    GArray *rsdp;
};

TEST_F(LinkerFixture, RecordsAreLaidOutInFixedFields)
{
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, tables, 64, false);
    bios_linker_loader_alloc(linker, ACPI_BUILD_RSDP_FILE, rsdp, 16, true);
    // Offset 16 of the RSDP is its 32-bit RSDT address, hence a 4-byte field.
    bios_linker_loader_add_pointer(linker, ACPI_BUILD_RSDP_FILE, 16, 4, ACPI_BUILD_TABLE_FILE,
                                   0x20);
    ((uint8_t *)tables->data)[9] = 0x5A;
    // Byte 9 of an ACPI table header is its checksum and 36 is the header's length. The byte holds
    // 0x5A beforehand, so the later check for 0 shows that recording the command clears it.
    bios_linker_loader_add_checksum(linker, ACPI_BUILD_TABLE_FILE, 0, 36, 9);
    // The destination file was not passed to bios_linker_loader_alloc, and the command is recorded
    // all the same; the source file has to be known.
    bios_linker_loader_write_pointer(linker, "etc/vmgenid_addr", 8, 8, ACPI_BUILD_TABLE_FILE,
                                     40);

    ASSERT_EQ(linker->cmd_blob->len, 5u * 128);
    Bytes script = bytes_of(linker->cmd_blob);

    // Allocations first, the most recent one at the front.
    const uint8_t *c = cmd_at(linker, 0);
    EXPECT_EQ(le32(c), 1u);
    EXPECT_EQ(name_at(c + 4), ACPI_BUILD_RSDP_FILE);
    EXPECT_EQ(le32(c + 60), 16u);
    EXPECT_EQ(c[64], BIOS_LINKER_LOADER_ALLOC_ZONE_FSEG);
    c = cmd_at(linker, 1);
    EXPECT_EQ(le32(c), 1u);
    EXPECT_EQ(name_at(c + 4), ACPI_BUILD_TABLE_FILE);
    EXPECT_EQ(le32(c + 60), 64u);
    EXPECT_EQ(c[64], BIOS_LINKER_LOADER_ALLOC_ZONE_HIGH);

    c = cmd_at(linker, 2);
    EXPECT_EQ(le32(c), 2u);
    EXPECT_EQ(name_at(c + 4), ACPI_BUILD_RSDP_FILE);
    EXPECT_EQ(name_at(c + 60), ACPI_BUILD_TABLE_FILE);
    EXPECT_EQ(le32(c + 116), 16u);
    EXPECT_EQ(c[120], 4);
    // The field holds the source offset until firmware adds the base.
    EXPECT_EQ(Bytes(rsdp->data + 16, rsdp->data + 20), (Bytes{0x20, 0, 0, 0}));

    c = cmd_at(linker, 3);
    EXPECT_EQ(le32(c), 3u);
    EXPECT_EQ(name_at(c + 4), ACPI_BUILD_TABLE_FILE);
    EXPECT_EQ(le32(c + 60), 9u);
    EXPECT_EQ(le32(c + 64), 0u);
    EXPECT_EQ(le32(c + 68), 36u);
    EXPECT_EQ(((uint8_t *)tables->data)[9], 0);

    c = cmd_at(linker, 4);
    EXPECT_EQ(le32(c), 4u);
    EXPECT_EQ(name_at(c + 4), "etc/vmgenid_addr");
    EXPECT_EQ(name_at(c + 60), ACPI_BUILD_TABLE_FILE);
    EXPECT_EQ(le32(c + 116), 8u);
    EXPECT_EQ(le32(c + 120), 40u);
    EXPECT_EQ(c[124], 8);

    // Everything no field covers is zero.
    struct { unsigned cmd, from, to; } unused[] = {
        {0, 65, 128}, {2, 121, 128}, {3, 72, 128}, {4, 125, 128},
    };
    for (const auto &u : unused) {
        for (unsigned i = u.from; i < u.to; i++) {
            EXPECT_EQ(script[u.cmd * 128 + i], 0) << "command " << u.cmd << " byte " << i;
        }
    }
}

// The field has 56 bytes and the last one is kept for the terminator: of 60 characters 55 remain,
// and the zero lands at 4 + 55 = 59, just before the next field.
TEST_F(LinkerFixture, LongNamesAreCutAt55Characters)
{
    std::string name(60, 'n');
    bios_linker_loader_alloc(linker, name.c_str(), tables, 1, false);
    const uint8_t *c = cmd_at(linker, 0);
    EXPECT_EQ(std::string((const char *)c + 4), std::string(55, 'n'));
    EXPECT_EQ(c[4 + 55], 0);
}

TEST_F(LinkerFixture, PointerSizesPatchLittleEndian)
{
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, tables, 1, false);
    // The blob grows after it was registered with 64 bytes. Source offsets such as 0x1234 pass
    // only if the bound is the blob's length at the time of the call; 0x1FFF is the last valid
    // one.
    g_array_set_size(tables, 0x2000);
    struct { uint8_t size; uint32_t src; Bytes expected; } cases[] = {
        {1, 0x34, {0x34}},
        {2, 0x1234, {0x34, 0x12}},
        {4, 0x1234, {0x34, 0x12, 0, 0}},
        {8, 0x1FFF, {0xFF, 0x1F, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        // The fill makes the byte behind the patched field a guard: an 8-byte patch covers bytes 0
        // to 7 and must leave byte 8 at 0xEE.
        memset(tables->data, 0xEE, 16);
        bios_linker_loader_add_pointer(linker, ACPI_BUILD_TABLE_FILE, 0, c.size,
                                       ACPI_BUILD_TABLE_FILE, c.src);
        EXPECT_EQ(Bytes(tables->data, tables->data + c.size), c.expected);
        EXPECT_EQ((uint8_t)tables->data[c.size], 0xEE) << "wrote past the field";
    }
}

using LinkerDeathTest = LinkerFixture;

// Commands that would reach outside a blob never get recorded.
TEST_F(LinkerDeathTest, OutOfBoundsCommandsAreRefused)
{
    // The threadsafe style starts the test binary afresh for the dying statement. The statement
    // runs in the child, so the script here still holds just the one allocation at each check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bios_linker_loader_alloc(linker, ACPI_BUILD_TABLE_FILE, tables, 1, false);  // 64 bytes
    const char *T = ACPI_BUILD_TABLE_FILE;
    EXPECT_DEATH(bios_linker_loader_alloc(linker, T, tables, 1, false), "bios_linker_find_file");
    EXPECT_DEATH(bios_linker_loader_alloc(linker, "x", rsdp, 3, false), "alloc_align");
    EXPECT_DEATH(bios_linker_loader_add_pointer(linker, T, 64, 1, T, 0), "dst_patched_offset <");
    EXPECT_DEATH(bios_linker_loader_add_pointer(linker, T, 60, 8, T, 0),
                 "dst_patched_offset \\+ dst_patched_size");
    // In 32 bits 0xFFFFFFFC + 8 wraps to 4, which would pass a test of the sum alone, so the start
    // offset must be tested by itself. The checksum case with start 8 and size 0xFFFFFFFF wraps to
    // 7 in the same way.
    EXPECT_DEATH(bios_linker_loader_add_pointer(linker, T, 0xFFFFFFFC, 8, T, 0),
                 "dst_patched_offset");
    EXPECT_DEATH(bios_linker_loader_add_pointer(linker, T, 0, 4, T, 64), "src_offset <");
    EXPECT_DEATH(bios_linker_loader_add_pointer(linker, T, 0, 3, T, 0), "dst_patched_size ==");
    EXPECT_DEATH(bios_linker_loader_add_pointer(linker, "nope", 0, 4, T, 0), "dst_file");
    EXPECT_DEATH(bios_linker_loader_add_checksum(linker, T, 0, 65, 9), "start_offset \\+ size");
    EXPECT_DEATH(bios_linker_loader_add_checksum(linker, T, 8, 0xFFFFFFFF, 9), "start_offset");
    EXPECT_DEATH(bios_linker_loader_add_checksum(linker, T, 10, 4, 9), "checksum_offset >=");
    // The checksum byte must lie inside the summed range: bytes 0 to 8 leave out byte 9, just as
    // the range starting at 10 in the case before does.
    EXPECT_DEATH(bios_linker_loader_add_checksum(linker, T, 0, 9, 9), "checksum_offset \\+ 1");
    EXPECT_DEATH(bios_linker_loader_write_pointer(linker, "w", 0, 4, T, 64), "src_offset <");
    EXPECT_DEATH(bios_linker_loader_write_pointer(linker, "w", 0, 4, "nope", 0), "source_file");
}

TEST(AcpiRomBlob, LimitsByName)
{
    EXPECT_EQ(acpi_rom_blob_max_size(ACPI_BUILD_TABLE_FILE), 0x200000u);
    EXPECT_EQ(acpi_rom_blob_max_size(ACPI_BUILD_LOADER_FILE), 0x10000u);
    EXPECT_EQ(acpi_rom_blob_max_size(ACPI_BUILD_RSDP_FILE), 4096u);
}

TEST(AcpiRomBlobDeathTest, OversizedBlobsAndUnknownNamesAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GArray *blob = build_alloc_array();
    // One byte over the RSDP limit of 4096. Both calls pass null for the first two arguments, so
    // the expected message can appear only if the check comes before those are needed.
    g_array_set_size(blob, 4097);
    EXPECT_DEATH(acpi_add_rom_blob(nullptr, nullptr, blob, ACPI_BUILD_RSDP_FILE),
                 "acpi_data_len\\(blob\\) <= max_size");
    EXPECT_DEATH(acpi_add_rom_blob(nullptr, nullptr, blob, "etc/other"), "unknown");
    build_free_array(blob);
}

}  // namespace
