// Multiboot loading: the header search window, the address-header checks,
// the module list and the information structure.
#include <gtest/gtest.h>

#include "hw/i386/x86_linux_test_util.h"
#include "hw/nvram/fw_cfg.h"

namespace {

constexpr uint32_t kMagic = 0x1BADB002;

// A kernel with a Multiboot header at AT; address fields when FLAGS has
// bit 16.
std::vector<uint8_t> mbkernel(size_t at, uint32_t flags, uint32_t header_addr = 0,
                              uint32_t load_addr = 0, uint32_t load_end = 0, uint32_t bss_end = 0,
                              size_t size = 12288)
{
    std::vector<uint8_t> b(size, 0x90);
    put32(b, at, kMagic);
    put32(b, at + 4, flags);
    put32(b, at + 8, (uint32_t)(0u - kMagic - flags));
    put32(b, at + 12, header_addr);
    put32(b, at + 16, load_addr);
    put32(b, at + 20, load_end);
    put32(b, at + 24, bss_end);
    put32(b, at + 28, 0x100040);
    return b;
}

X86KernelParams params(const std::string &k)
{
    X86KernelParams p = {};
    p.kernel_filename = k.c_str();
    p.below_4g_mem_size = 128 << 20;
    p.acpi_data_size = 0x28000;
    p.fw_cfg_dma = true;
    return p;
}

TEST(Multiboot, HeaderSearchWindow)
{
    for (size_t at : {size_t(0), size_t(8140), size_t(8144)}) {
        SCOPED_TRACE(at);
        ScratchFile k(mbkernel(at, 0x10000, 0x100000 + (uint32_t)at, 0x100000));
        BootItems items;
        std::string err;
        const char *rom = nullptr;
        bool ok = run_loader(params(k.path), &items, &err, &rom);
        if (at < 8144) {
            ASSERT_TRUE(ok) << err;
            EXPECT_STREQ(rom, "multiboot_dma.bin");
            EXPECT_EQ(items.i32[FW_CFG_KERNEL_ADDR], 0x100000u);
            EXPECT_EQ(items.i32[FW_CFG_KERNEL_ENTRY], 0x100040u);
        } else {
            // Not found: the image is taken for an old Linux kernel,
            // whose setup size (0x90 sectors) exceeds the file.
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "yavo: invalid kernel header");
        }
    }
}

TEST(Multiboot, AddressHeaderChecks)
{
    struct {
        uint32_t header_addr, load_addr, load_end, bss_end;
        size_t size;
        const char *want;
    } cases[] = {
        {0x0FFFFF, 0x100000, 0, 0, 12288, "invalid load_addr address"},
        {0x100100, 0x100000, 0, 0, 12288, "invalid header_addr address"},  // header at 0x40
        {0x100040, 0x100000, 0x0FFFFF, 0, 12288, "invalid load_end_addr address"},
        {0x100040, 0x100000, 0x101000, 0x100FFF, 12288, "invalid bss_end_addr address"},
        {0xFFFFF040, 0xFFFFF000, 0, 0, 12288, "kernel does not fit in address space"},
        {0x100040, 0x100000, 0x200000, 0, 12288, "fread() failed"},  // beyond the file
        {0x100040, 0x100000, 0, 0x9000000, 12288, "kernel does not fit in address space"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        ScratchFile k(mbkernel(0x40, 0x10000, c.header_addr, c.load_addr, c.load_end, c.bss_end,
                               c.size));
        BootItems items;
        std::string err;
        EXPECT_FALSE(run_loader(params(k.path), &items, &err));
        EXPECT_EQ(err, c.want);
    }
}

TEST(Multiboot, KernelBssModulesAndInfo)
{
    // Header at 0x40, text from file offset 0, 0x2000 bytes loaded, bss to
    // 0x3000.
    ScratchFile k(mbkernel(0x40, 0x10000, 0x100040, 0x100000, 0x102000, 0x103000));
    ScratchFile m1(std::vector<uint8_t>(5000, 0xA1));
    ScratchFile m2(std::vector<uint8_t>(10, 0xA2));
    std::string initrd = m1.path + " arg=1," + m2.path;
    X86KernelParams p = params(k.path);
    p.initrd_filename = initrd.c_str();
    p.cmdline = "console=ttyS0";
    BootItems items;
    std::string err;
    ASSERT_TRUE(run_loader(p, &items, &err)) << err;

    const std::vector<uint8_t> &buf = items.bytes[FW_CFG_KERNEL_DATA];
    const std::vector<uint8_t> &mbi = items.bytes[FW_CFG_INITRD_DATA];
    ASSERT_EQ(mbi.size(), 88u);
    EXPECT_EQ(items.i32[FW_CFG_INITRD_ADDR], 0x9500u);
    EXPECT_EQ(get32(mbi, 0), 0x24Fu);
    EXPECT_EQ(get32(mbi, 12), 0x8000FFFFu);
    EXPECT_EQ(get32(mbi, 20), 2u);
    EXPECT_EQ(get32(mbi, 48), 0x9000u);
    EXPECT_EQ(buf[0x1FFF], 0x90);
    EXPECT_EQ(buf[0x2000], 0);  // bss
    uint32_t mods = get32(mbi, 24);
    EXPECT_EQ(mods, 0x103000u);
    auto str_at = [&](uint32_t addr) { return std::string((const char *)&buf[addr - 0x100000]); };
    uint32_t rec = mods - 0x100000;
    EXPECT_EQ(str_at(get32(buf, rec + 8)), m1.path + " arg=1");
    EXPECT_EQ(get32(buf, rec + 4) - get32(buf, rec), 5000u);
    EXPECT_EQ(buf[get32(buf, rec) - 0x100000], 0xA1);
    EXPECT_EQ(str_at(get32(buf, rec + 16 + 8)), m2.path);
    EXPECT_EQ(get32(buf, rec + 16) % 4096, 0u);
    EXPECT_EQ(buf[get32(buf, rec + 16) - 0x100000], 0xA2);
    EXPECT_EQ(str_at(get32(mbi, 16)), k.path + " console=ttyS0");
    EXPECT_EQ(str_at(get32(mbi, 64)), "yavo");
    EXPECT_EQ(items.i32[FW_CFG_KERNEL_SIZE], buf.size());
    EXPECT_EQ(buf.size() % 4096, 0u);

    std::string missing = "/nonexistent/mod";
    p.initrd_filename = missing.c_str();
    EXPECT_FALSE(run_loader(p, &items, &err));
    EXPECT_EQ(err, "Failed to open file '/nonexistent/mod'");
}

TEST(Multiboot, ElfKludgeRefusesX86_64)
{
    std::vector<uint8_t> k = mbkernel(0x40, 0);
    memcpy(k.data(), "\x7f" "ELF", 4);
    put16(k, 0x12, 62);
    ScratchFile f(k);
    BootItems items;
    std::string err;
    EXPECT_FALSE(run_loader(params(f.path), &items, &err));
    EXPECT_EQ(err, "Cannot load x86-64 image, give a 32bit one.");
    put16(k, 0x12, 3);
    ScratchFile g(k);
    EXPECT_FALSE(run_loader(params(g.path), &items, &err));
    EXPECT_EQ(err, "Error while loading elf kernel");
}

}  // namespace
