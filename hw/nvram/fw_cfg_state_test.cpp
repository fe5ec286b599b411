// The memory-mapped flavour, the boot-order files refreshed at reset, and
// the saved state "fw_cfg".
#include "hw/nvram/fw_cfg_test_util.h"

#include "hw/core/reset.h"
#include "hw/core/resettable.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/bootdevice.h"

namespace {

class FwCfgMem : public FwCfgFixture {
public:
    static constexpr hwaddr kBase = 0xfef00000;
    FWCfgDevice *make_device() override { return fw_cfg_init_mem_dma(kBase, &address_space_memory); }
};

TEST_F(FwCfgMem, WideDataRegisterReadsInStreamOrder)
{
    static char three[] = "abc";
    fw_cfg_add_bytes(s, FW_CFG_KERNEL_CMDLINE, three, 3);
    MemAccessResult r = MEMTX_OK;
    address_space_stw_be(&address_space_memory, kBase + 8, FW_CFG_KERNEL_CMDLINE, MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_EQ(r, MEMTX_OK);
    uint8_t got[8];
    memset(got, 0xee, sizeof(got));
    // An 8-byte guest load lands the item bytes in memory order, then zeros.
    uint64_t v = address_space_ldq_be(&address_space_memory, kBase, MEMTXATTRS_UNSPECIFIED, nullptr);
    v = __builtin_bswap64(v);
    memcpy(got, &v, 8);
    EXPECT_EQ(std::string((char *)got, 8), std::string("abc\0\0\0\0\0", 8));

    // Reads of the control register and data accesses off offset 0 are refused.
    address_space_lduw_be(&address_space_memory, kBase + 8, MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_NE(r, MEMTX_OK);
    address_space_ldub(&address_space_memory, kBase + 1, MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_NE(r, MEMTX_OK);

    // DMA through the register at base + 16.
    FWCfgDmaAccess d = {__builtin_bswap32(FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ | (FW_CFG_SIGNATURE << 16)),
                        __builtin_bswap32(4), __builtin_bswap64(kBuf)};
    physical_memory_write(kDesc, &d, sizeof(d));
    address_space_stq_be(&address_space_memory, kBase + 16, kDesc, MEMTXATTRS_UNSPECIFIED, nullptr);
    const uint32_t signature = FW_CFG_SIGNATURE_VALUE;  // little-endian in the item
    EXPECT_EQ(guest(kBuf, 4), std::string((const char *)&signature, 4));
}

using FwCfgBoot = FwCfgFixture;

TEST_F(FwCfgBoot, ResetsRefreshTheBootOrderFiles)
{
    bootdevice_reset_for_test();
    s->machine_ready.notify(&s->machine_ready, nullptr);  // the machine is complete
    add_boot_device_path(1, nullptr, "/rom@genroms/a.bin");
    yavo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(s->cur_entry, FW_CFG_SIGNATURE);  // device reset selects key 0

    select(FW_CFG_FILE_DIR);
    std::string dir = read_bytes(4 + 64 * 3);
    EXPECT_EQ(std::string(dir.data() + 4 + 8), "bios-geometry");
    EXPECT_EQ(std::string(dir.data() + 4 + 64 + 8), "bootorder");
    select(0x21);
    EXPECT_EQ(read_bytes(19), std::string("/rom@genroms/a.bin\0", 19));

    add_boot_device_path(0, nullptr, "/rom@genroms/b.bin");
    yavo_devices_reset(RESET_TYPE_COLD);
    select(0x21);
    EXPECT_EQ(read_bytes(38), std::string("/rom@genroms/b.bin\n/rom@genroms/a.bin\0", 38));
    bootdevice_reset_for_test();
}

std::string save(FWCfgDevice *s)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, &vmstate_fw_cfg, s, nullptr, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(FWCfgDevice *s, const std::string &bytes, int version)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_fw_cfg, s, version, &err);
    error_free(err);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

using FwCfgState = FwCfgFixture;

TEST_F(FwCfgState, SavedStateKeepsTheGuestPosition)
{
    vmstate_check(&vmstate_fw_cfg);
    select(0x4019);  // bit 14 kept
    read_bytes(6);
    std::string bytes = save(s);
    EXPECT_EQ(bytes.substr(0, 6), std::string("\x40\x19\x00\x00\x00\x06", 6));

    select(0);
    ASSERT_TRUE(load(s, bytes, 2));
    EXPECT_EQ(s->cur_entry, 0x4019);
    EXPECT_EQ(s->cur_offset, 6u);
    EXPECT_EQ(data_byte(), 0);  // byte 6 of the directory: in the first entry's size

    // Version 1: a 16-bit offset.
    ASSERT_TRUE(load(s, std::string("\x00\x00\x00\x02", 4), 1));
    EXPECT_EQ(s->cur_entry, 0);
    EXPECT_EQ(s->cur_offset, 2u);
    EXPECT_EQ(read_bytes(2), "MU");

    // A key that names no item of this device is refused.
    EXPECT_FALSE(load(s, std::string("\x00\x7f\x00\x00\x00\x00", 6), 2));
}

}  // namespace
