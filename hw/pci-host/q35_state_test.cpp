// The MCH's saved state "mch": a round trip restores the registers, and
// loading rebuilds the PAM, SMRAM, TSEG and MMCONFIG maps from them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "hw/pci-host/q35_test_util.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"

using q35test::Env;
using q35test::kRamSize;

namespace {

std::string save(MCHPCIDevice *mch)
{
    BufferChannel *bioc = yio_channel_buffer_new(8192);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, ydev_get_vmsd(DEVICE(mch)), mch, nullptr, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(MCHPCIDevice *mch, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *local = nullptr;
    bool ok = vmstate_load_vmsd(f, ydev_get_vmsd(DEVICE(mch)), mch, 1, &local);
    error_free(local);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST(Q35StateTest, LoadRebuildsTheMaps)
{
    Env e;
    ASSERT_TRUE(e.host);
    *e.ram_word(0xF0000) = 0xf0f0f0f0;
    *e.ram_word(kRamSize - 4) = 0x7e7e7e7e;
    e.cfg_write(0x90, 0x30, 1);           // BIOS area RAM
    e.cfg_write(0x9E, 0x05, 1);           // TSEG 8 MiB
    e.cfg_write(0x9D, 0x0A, 1);           // G_SMRAME
    e.cfg_write(0x60, 0xE0000005, 4);     // MMCONFIG 64 MiB at 0xE0000000
    std::string saved = save(e.mch);

    // A reset closes SMRAM and MMCONFIG; shadowing is changed by hand.
    device_cold_reset(DEVICE(e.mch));
    e.cfg_write(0x90, 0x00, 1);
    EXPECT_EQ(e.read(0xF0000), 0x5a5a5a5au);
    EXPECT_EQ(e.read(kRamSize - 4), 0x7e7e7e7eu);

    ASSERT_TRUE(load(e.mch, saved));
    EXPECT_EQ(e.cfg_read(0x90, 1), 0x30u);
    EXPECT_EQ(e.read(0xF0000), 0xf0f0f0f0u);
    EXPECT_EQ(e.read(kRamSize - 4), 0xffffffffu);
    EXPECT_EQ(e.smm_read(kRamSize - 4), 0x7e7e7e7eu);
    EXPECT_EQ(e.host->parent_obj.base_addr, 0xE0000000u);
    EXPECT_EQ(e.host->parent_obj.size, 64u << 20);

    // A truncated stream is refused.
    EXPECT_FALSE(load(e.mch, saved.substr(0, saved.size() / 2)));
}

}  // namespace
