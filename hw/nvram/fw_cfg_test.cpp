// The fw_cfg device as guest firmware sees it through the selector and data
// ports, its directory, the writer API and the realize checks.
#include "hw/nvram/fw_cfg_test_util.h"

#include "hw/core/ydev.h"

namespace {

using FwCfgPorts = FwCfgFixture;

TEST_F(FwCfgPorts, SignatureAndFeatureItemsReadAsFirmwareExpects)
{
    select(FW_CFG_SIGNATURE);
    // The signature the packaged SeaBIOS and OVMF check, little-endian.
    const uint32_t signature = FW_CFG_SIGNATURE_VALUE;
    EXPECT_EQ(read_bytes(4), std::string((const char *)&signature, 4));
    EXPECT_EQ(data_byte(), 0);         // past the end
    EXPECT_EQ(data_byte(), 0);
    select(FW_CFG_ID);
    EXPECT_EQ(read_bytes(4), std::string("\x03\0\0\0", 4));

    // The DMA register: the 64-bit signature, any naturally aligned part.
    EXPECT_EQ(address_space_ldq_be(&address_space_io, 0x514, MEMTXATTRS_UNSPECIFIED, nullptr),
              FW_CFG_DMA_SIGNATURE);
    EXPECT_EQ(address_space_ldl_be(&address_space_io, 0x518, MEMTXATTRS_UNSPECIFIED, nullptr),
              0x20434647u);
    EXPECT_EQ(address_space_ldub(&address_space_io, 0x514, MEMTXATTRS_UNSPECIFIED, nullptr), 'Q');
}

TEST_F(FwCfgPorts, SelectorKeysOutsideTheTablesSelectNothing)
{
    static char data[] = "xyz";
    fw_cfg_add_bytes(s, 0x8004, data, 3);
    struct Case {
        uint16_t key;
        uint16_t cur_entry;
        std::string bytes;
    } cases[] = {
        {0x20 + 32, FW_CFG_INVALID, std::string(3, '\0')},  // first invalid index
        {0xffff, FW_CFG_INVALID, std::string(3, '\0')},
        {0x4000, 0x4000, "QEM"},  // bit 14 is kept but ignored by the lookup
        {0x8004, 0x8004, "xyz"},  // architecture-local table
        {0x8000, 0x8000, std::string(3, '\0')},  // valid key without data
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        select(c.key);
        EXPECT_EQ(s->cur_entry, c.cur_entry);
        EXPECT_EQ(read_bytes(3), c.bytes);
    }
}

TEST_F(FwCfgPorts, DataPortStopsAtTheEndOfTheItem)
{
    static char data[] = {1, 2, 3};
    fw_cfg_add_file(s, "opt/three", data, 3);
    select(0x21);  // after "etc/boot-fail-wait"
    EXPECT_EQ(read_bytes(5), std::string("\x01\x02\x03\0\0", 5));
    EXPECT_EQ(s->cur_offset, 3u);

    // A 16-bit read is refused by the port; an 8-bit write is ignored.
    select(0x21);
    MemAccessResult r = MEMTX_OK;
    address_space_lduw_le(&address_space_io, 0x511, MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_NE(r, MEMTX_OK);
    address_space_stb(&address_space_io, 0x511, 0x55, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(s->cur_entry, 0x21);
    EXPECT_EQ(data_byte(), 1);
}

struct DirEntry {
    uint32_t size;
    uint16_t select;
    std::string name;
};

std::vector<DirEntry> read_directory(FwCfgFixture *f, uint32_t *count)
{
    f->select(FW_CFG_FILE_DIR);
    std::string raw = f->read_bytes(4 + 64 * 32);
    *count = __builtin_bswap32(*(const uint32_t *)raw.data());
    std::vector<DirEntry> out;
    for (size_t i = 0; i < 32; i++) {
        const char *e = raw.data() + 4 + 64 * i;
        uint32_t size;
        uint16_t sel;
        memcpy(&size, e, 4);
        memcpy(&sel, e + 4, 2);
        out.push_back({__builtin_bswap32(size), __builtin_bswap16(sel), std::string(e + 8, strnlen(e + 8, 56))});
    }
    EXPECT_EQ(f->data_byte(), 0);  // the directory item ends after its slots
    return out;
}

TEST_F(FwCfgPorts, DirectoryIsSortedAndKeysFollowTheirPosition)
{
    static char b[] = "bb", a[] = "a", c[] = "ccc";
    fw_cfg_add_file(s, "b", b, 2);
    fw_cfg_add_file(s, "a", a, 1);
    fw_cfg_add_file(s, "c", c, 3);
    std::string long_name(70, 'z');
    fw_cfg_add_file(s, long_name.c_str(), c, 1);

    uint32_t count = 0;
    std::vector<DirEntry> dir = read_directory(this, &count);
    ASSERT_EQ(count, 5u);
    const DirEntry want[] = {
        {1, 0x20, "a"}, {2, 0x21, "b"}, {3, 0x22, "c"}, {4, 0x23, "etc/boot-fail-wait"},
        {1, 0x24, std::string(55, 'z')},  // names are cut to 55 bytes
    };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(dir[i].name, want[i].name);
        EXPECT_EQ(dir[i].size, want[i].size);
        EXPECT_EQ(dir[i].select, want[i].select);
    }
    EXPECT_EQ(dir[5].name, "");  // free slots read as zero
    EXPECT_EQ(dir[5].select, 0);

    // Each key reaches the item that moved with its entry.
    select(0x21);
    EXPECT_EQ(read_bytes(2), "bb");
    select(0x23);
    EXPECT_EQ(read_bytes(4), std::string("\xff\xff\xff\xff", 4));  // no reboot timeout
}

TEST_F(FwCfgPorts, ModifyReplacesDataAndAddsMissingFiles)
{
    char *first = g_strdup("one");
    fw_cfg_add_file(s, "opt/m", first, 3);
    char *second = g_strdup("second");
    EXPECT_EQ(fw_cfg_modify_file(s, "opt/m", second, 6), first);
    g_free(first);
    char *third = g_strdup("x");
    EXPECT_EQ(fw_cfg_modify_file(s, "opt/new", third, 1), nullptr);
    uint32_t count = 0;
    std::vector<DirEntry> dir = read_directory(this, &count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(dir[1].name, "opt/m");
    EXPECT_EQ(dir[1].size, 6u);
    select(dir[1].select);
    EXPECT_EQ(read_bytes(6), "second");

    fw_cfg_add_i64(s, FW_CFG_RAM_SIZE, 0x1122334455667788ull);
    fw_cfg_modify_i32(s, FW_CFG_RAM_SIZE, 0xaabbccdd);
    select(FW_CFG_RAM_SIZE);
    EXPECT_EQ(read_bytes(5), std::string("\xdd\xcc\xbb\xaa\0", 5));
    fw_cfg_add_string(s, FW_CFG_KERNEL_CMDLINE, "console");
    select(FW_CFG_KERNEL_CMDLINE);
    EXPECT_EQ(read_bytes(8), std::string("console\0", 8));
}

using FwCfgDeathTest = FwCfgFixture;

TEST_F(FwCfgDeathTest, DuplicateFileNameEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char d[] = "d";
    fw_cfg_add_file(s, "opt/dup", d, 1);
    EXPECT_EXIT(fw_cfg_add_file(s, "opt/dup", d, 1), ::testing::ExitedWithCode(1),
                "duplicate fw_cfg file name: opt/dup");
    // Names equal in their first 55 bytes are the same directory name.
    std::string a = std::string(55, 'n') + "a", b = std::string(55, 'n') + "b";
    fw_cfg_add_file(s, a.c_str(), d, 1);
    EXPECT_EXIT(fw_cfg_add_file(s, b.c_str(), d, 1), ::testing::ExitedWithCode(1),
                "duplicate fw_cfg file name: n{55}");
}

TEST_F(FwCfgPorts, RealizeChecksSlotsAndUniqueness)
{
    struct Case {
        unsigned slots;
        const char *error;
    } cases[] = {
        {15, "\"file_slots\" must be at least 0x10"},
        {0x3fe1, "\"file_slots\" must not exceed 0x3fe0"},
        {32, "at most one fw_cfg device is permitted"},
    };
    for (const Case &c : cases) {
        DeviceState *dev = ydev_new(TYPE_FW_CFG_IO);
        object_property_set_uint(OBJECT(dev), "x-file-slots", c.slots, &error_abort);
        Error *err = nullptr;
        EXPECT_FALSE(sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
    }
}

}  // namespace
