// The installed Debian kernel loaded through the machine's fw_cfg device:
// the items the guest's boot ROM reads.
#include <glob.h>

#include "hw/i386/x86_linux_test_util.h"
#include "hw/nvram/fw_cfg_test_util.h"

namespace {

// Loads an installed kernel and reads back, key by key, what the loader published. The fixture
// supplies the device and the select and read calls, the loader fills the device through
// x86_fw_cfg_sink_ops, and item_u32 decodes the numeric items. Expected sizes are worked out from
// the kernel file itself, so the test is not tied to one kernel, and it is skipped when none can
// be read. The loaded buffers pass to the device, which dictates the order of the cleanup.
class X86LinuxRealKernel : public FwCfgFixture {};

uint32_t item_u32(X86LinuxRealKernel *t, uint16_t key)
{
    t->select(key);
    std::string b = t->read_bytes(4);
    // The item is little-endian. Going through uint8_t stops a char such as 0x80 from being
    // sign-extended over the higher bytes, and the top byte is widened first so its shift cannot
    // overflow int.
    return (uint8_t)b[0] | (uint8_t)b[1] << 8 | (uint8_t)b[2] << 16 | (uint32_t)(uint8_t)b[3] << 24;
}

TEST_F(X86LinuxRealKernel, PublishesKernelSetupCmdlineAndInitrd)
{
    // YAVO_TEST_KERNEL names another kernel to try.
    std::string kernel;
    if (getenv("YAVO_TEST_KERNEL")) {
        kernel = getenv("YAVO_TEST_KERNEL");
    } else {
        glob_t g;
        if (glob("/boot/vmlinuz-*", 0, nullptr, &g) != 0 || g.gl_pathc == 0) {
            GTEST_SKIP() << "no /boot/vmlinuz-* kernel on this machine";
        }
        // glob sorts by name, so this is the first name and not necessarily the newest kernel. The
        // string copies it before globfree releases the list.
        kernel = g.gl_pathv[0];
        globfree(&g);
    }
    if (access(kernel.c_str(), R_OK) != 0) {
        GTEST_SKIP() << kernel << " is not readable";
    }
    ScratchFile initrd(std::vector<uint8_t>(12345, 0x77));
    X86KernelParams p = {};
    p.kernel_filename = kernel.c_str();
    p.initrd_filename = initrd.path.c_str();
    p.cmdline = "console=ttyS0 root=/dev/vda";
    p.below_4g_mem_size = 1ull << 30;
    p.acpi_data_size = 0x28000;
    p.fw_cfg_dma = fw_cfg_dma_enabled(s);
    X86KernelLoad load;
    Error *err = nullptr;
    ASSERT_TRUE(x86_load_kernel(&p, &x86_fw_cfg_sink_ops, s, &load, &err))
        << error_get_pretty(err);
    EXPECT_STREQ(load.option_rom, "linuxboot_dma.bin");

    FILE *f = fopen(kernel.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> file(1024);
    ASSERT_EQ(fread(file.data(), 1, file.size(), f), file.size());
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fclose(f);
    // A sector count of 0 means 4, and the boot sector adds one: 0 gives 5 * 512 = 2560 bytes, 31
    // gives 16384.
    uint32_t setup_size = ((file[LINUX_SETUP_SECTS] ? file[LINUX_SETUP_SECTS] : 4) + 1) * 512;
    EXPECT_EQ(get32(file, LINUX_MAGIC), LINUX_HDRS_MAGIC);

    EXPECT_EQ(item_u32(this, FW_CFG_SETUP_ADDR), 0x10000u);
    EXPECT_EQ(item_u32(this, FW_CFG_SETUP_SIZE), setup_size);
    EXPECT_EQ(item_u32(this, FW_CFG_KERNEL_ADDR), 0x100000u);
    EXPECT_EQ(item_u32(this, FW_CFG_KERNEL_SIZE), (uint32_t)size - setup_size);
    EXPECT_EQ(item_u32(this, FW_CFG_CMDLINE_ADDR), 0x20000u);
    EXPECT_EQ(item_u32(this, FW_CFG_CMDLINE_SIZE), strlen(p.cmdline) + 1);
    select(FW_CFG_CMDLINE_DATA);
    EXPECT_EQ(read_bytes(strlen(p.cmdline) + 1), std::string(p.cmdline, strlen(p.cmdline) + 1));
    EXPECT_EQ(item_u32(this, FW_CFG_INITRD_SIZE), 12345u);
    uint32_t initrd_addr = item_u32(this, FW_CFG_INITRD_ADDR);
    EXPECT_EQ(initrd_addr % 4096, 0u);
    EXPECT_LT(initrd_addr + 12345u, (1u << 30) - 0x28000);
    select(FW_CFG_INITRD_DATA);
    EXPECT_EQ(read_bytes(4), std::string(4, 0x77));

    // The setup the ROM copies carries the loader's header fields.
    select(FW_CFG_SETUP_DATA);
    std::string setup = read_bytes(0x240);
    std::vector<uint8_t> h(setup.begin(), setup.end());
    EXPECT_EQ(h[LINUX_TYPE_OF_LOADER], 0xB0);
    EXPECT_EQ(get32(h, LINUX_CMD_LINE_PTR), 0x20000u);
    EXPECT_EQ(get32(h, LINUX_RAMDISK_IMAGE), initrd_addr);
    EXPECT_EQ(get32(h, LINUX_RAMDISK_SIZE), 12345u);
    // The buffers belong to the device now; only the mapping is dropped
    // with it.
    g_free(g_ptr_array_free(load.buffers, false));
    // Cleared so that the release below does not free the buffers again.
    load.buffers = nullptr;
    // The device goes first, while the mapping its items may point into still exists.
    remove_device();
    x86_kernel_load_release(&load);
}

}  // namespace
