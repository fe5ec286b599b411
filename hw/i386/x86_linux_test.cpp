// Linux bzImage loading: placement by boot protocol, the initrd limit, the
// command line and the header fields the loader writes, and refusals of
// damaged files.
#include <gtest/gtest.h>

#include "hw/i386/x86_linux_test_util.h"
#include "hw/nvram/fw_cfg.h"

namespace {

// Builds small kernel images, writes them to scratch files and runs the loader on them, then
// compares the published items with addresses worked out by hand. A test usually goes from bzimage
// to ScratchFile to params to run_loader, which yields either the items or an error text. The
// parameters hold bare pointers to file names and command lines, so the objects behind them must
// live until the loader returns.
constexpr uint64_t GiB = 1ull << 30;

// A fake bzImage: setup header of PROTOCOL, SETUP_SECTS sectors of setup
// and TAIL bytes of protected-mode code.
std::vector<uint8_t> bzimage(uint16_t protocol, uint8_t loadflags, uint8_t setup_sects = 4,
                             size_t tail = 4096, uint16_t xloadflags = 0,
                             uint32_t initrd_addr_max = 0x7FFFFFFF)
{
    // The default is (4 + 1) * 512 + 4096 = 6656 bytes. The filler is not zero, so bytes that
    // nobody wrote cannot pass for cleared fields.
    std::vector<uint8_t> b(((setup_sects ? setup_sects : 4) + 1) * 512 + tail, 0x5A);
    b[LINUX_SETUP_SECTS] = setup_sects;
    put32(b, LINUX_MAGIC, LINUX_HDRS_MAGIC);
    put16(b, LINUX_PROTOCOL, protocol);
    b[LINUX_LOADFLAGS] = loadflags;
    put16(b, LINUX_XLOADFLAGS, xloadflags);
    put32(b, LINUX_INITRD_ADDR_MAX, initrd_addr_max);
    return b;
}

// Keeps a pointer into `kernel`, so a temporary string would leave kernel_filename dangling after
// the call.
X86KernelParams params(const std::string &kernel, uint64_t below_4g = 3 * GiB)
{
    X86KernelParams p = {};
    p.kernel_filename = kernel.c_str();
    p.below_4g_mem_size = below_4g;
    p.acpi_data_size = 0x28000;
    p.fw_cfg_dma = true;
    return p;
}

struct PlacementCase {
    uint16_t protocol;
    uint8_t loadflags;
    uint32_t real, prot, cmdline;  // cmdline for an empty command line
};

TEST(X86LinuxLoad, PlacementFollowsProtocolAndLoadflags)
{
    // Code goes to 0x100000 only if the protocol is at least 0x200 and bit 0 of loadflags is set;
    // the 0x1FF row has the bit but not the protocol. From 0x202 on, the setup and command line
    // move down as well. Before that, an empty command line still takes 16 bytes below 0x9A000.
    const PlacementCase cases[] = {
        {0x000, 0x00, 0x90000, 0x10000, 0x9A000 - 16},  // no header at all
        {0x1FF, 0x01, 0x90000, 0x10000, 0x9A000 - 16},
        {0x200, 0x00, 0x90000, 0x10000, 0x9A000 - 16},
        {0x201, 0x01, 0x90000, 0x100000, 0x9A000 - 16},
        {0x202, 0x01, 0x10000, 0x100000, 0x20000},
        {0x20F, 0x01, 0x10000, 0x100000, 0x20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol);
        std::vector<uint8_t> img = bzimage(c.protocol, c.loadflags);
        if (c.protocol == 0) {
            // Without the magic the file has no setup header at all, whatever its protocol field
            // says.
            put32(img, LINUX_MAGIC, 0);
        }
        ScratchFile f(img);
        BootItems items;
        std::string err;
        const char *rom;
        ASSERT_TRUE(run_loader(params(f.path), &items, &err, &rom)) << err;
        EXPECT_STREQ(rom, "linuxboot_dma.bin");
        EXPECT_EQ(items.i32[FW_CFG_SETUP_ADDR], c.real);
        EXPECT_EQ(items.i32[FW_CFG_KERNEL_ADDR], c.prot);
        EXPECT_EQ(items.i32[FW_CFG_CMDLINE_ADDR], c.cmdline);
        EXPECT_EQ(items.i32[FW_CFG_SETUP_SIZE], 2560u);
        EXPECT_EQ(items.i32[FW_CFG_KERNEL_SIZE], img.size() - 2560);
        // The whole file is published as it was read. The header changes show up only in the
        // separate setup item.
        EXPECT_EQ(items.files["etc/boot/kernel"], img);
        const std::vector<uint8_t> &setup = items.bytes[FW_CFG_SETUP_DATA];
        ASSERT_EQ(setup.size(), 2560u);
        if (c.protocol >= 0x202) {
            EXPECT_EQ(get32(setup, LINUX_CMD_LINE_PTR), c.cmdline);
        } else if (c.protocol) {
            // Old protocols find the command line by a 16-bit offset from the setup segment, here
            // 0x99FF0 - 0x90000 = 0x9FF0, and not by an absolute address.
            EXPECT_EQ(get16(setup, LINUX_OLD_CL_MAGIC), 0xA33F);
            EXPECT_EQ(get16(setup, LINUX_OLD_CL_OFFSET), c.cmdline - c.real);
        } else {
            EXPECT_EQ(setup, std::vector<uint8_t>(img.begin(), img.begin() + 2560));
        }
        if (c.protocol >= 0x201) {
            EXPECT_EQ(setup[LINUX_LOADFLAGS] & 0x80, 0x80);
            // The heap ends below the command line and the field counts from 0x200, so protocol
            // 0x202 gets 0x20000 - 0x10000 - 0x200 = 0xFE00.
            EXPECT_EQ(get16(setup, LINUX_HEAP_END_PTR), c.cmdline - c.real - 0x200);
        }
        if (c.protocol >= 0x200) {
            EXPECT_EQ(setup[LINUX_TYPE_OF_LOADER], 0xB0);
        }
    }
}

TEST(X86LinuxLoad, InitrdMaxByProtocolAndMemory)
{
    std::vector<uint8_t> h(LINUX_HDR_SIZE);
    put32(h, LINUX_INITRD_ADDR_MAX, 0x7FFFFFFF);
    // Bit 1 says the initrd may lie above 4 GiB. Protocol 0x20F honours it and is limited only by
    // RAM, while 0x20B predates the field and keeps the header's limit of 0x7FFFFFFF.
    put16(h, LINUX_XLOADFLAGS, 2);
    const uint64_t low = 3 * GiB, acpi = 0x28000;
    EXPECT_EQ(linux_initrd_max(0x20F, h.data(), low, acpi), low - acpi - 1);
    EXPECT_EQ(linux_initrd_max(0x20B, h.data(), 4 * GiB, acpi), 0x7FFFFFFFu);
    // Protocol 0x202 has no limit field in its header, so a fixed limit applies.
    EXPECT_EQ(linux_initrd_max(0x202, h.data(), 4 * GiB, acpi), 0x37FFFFFFu);
    EXPECT_EQ(linux_initrd_max(0x202, h.data(), 128 << 20, acpi), (128u << 20) - acpi - 1);
    // Subtracting the ACPI area from so little RAM would wrap around, so the limit becomes 0.
    EXPECT_EQ(linux_initrd_max(0x20F, h.data(), 0x1000, acpi), 0u);  // RAM below the ACPI area
}

TEST(X86LinuxLoad, InitrdPlacedBelowItsLimit)
{
    ScratchFile k(bzimage(0x20F, 0x01, 4, 4096, 2));
    ScratchFile initrd(std::vector<uint8_t>(10000, 0x11));
    X86KernelParams p = params(k.path);
    p.initrd_filename = initrd.path.c_str();
    BootItems items;
    std::string err;
    ASSERT_TRUE(run_loader(p, &items, &err)) << err;
    uint32_t max = 3 * GiB - 0x28000 - 1;
    // The limit is 0xBFFD7FFF. Taking off 10000 gives 0xBFFD58EF, which is rounded down to the
    // page at 0xBFFD5000, so rounding never pushes the initrd past its limit.
    EXPECT_EQ(items.i32[FW_CFG_INITRD_ADDR], (max - 10000) & ~0xFFFu);
    EXPECT_EQ(items.i32[FW_CFG_INITRD_SIZE], 10000u);
    EXPECT_EQ(items.bytes[FW_CFG_INITRD_DATA].size(), 10000u);
    const std::vector<uint8_t> &setup = items.bytes[FW_CFG_SETUP_DATA];
    EXPECT_EQ(get32(setup, LINUX_RAMDISK_IMAGE), (max - 10000) & ~0xFFFu);
    EXPECT_EQ(get32(setup, LINUX_RAMDISK_SIZE), 10000u);

    // An initrd_addr_max smaller than the initrd.
    ScratchFile small(bzimage(0x20A, 0x01, 4, 4096, 0, 9999));
    // Only the kernel changes; the initrd of 10000 bytes is still set and is one byte more than
    // the 9999 allowed.
    p.kernel_filename = small.path.c_str();
    EXPECT_FALSE(run_loader(p, &items, &err));
    EXPECT_EQ(err, "yavo: initrd is too large, cannot support.(max: 9999, need 10000)");
}

TEST(X86LinuxLoad, CommandLineAndVideoMode)
{
    // 0x317 and 791 are the same mode, so both hexadecimal and decimal are read. A number may end
    // at a space, but trailing letters or no digits at all are refused.
    struct {
        const char *cmdline;
        bool ok;
        int vid;  // -1: untouched
    } cases[] = {
        {"console=ttyS0", true, -1},
        {"vga=0x317 quiet", true, 0x317},
        {"vga=791", true, 791},
        {"vga=normal", true, 0xFFFF},
        {"vga=ext", true, 0xFFFE},
        {"vga=ask", true, 0xFFFD},
        {"vga=12x", false, 0},
        {"vga=", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmdline);
        ScratchFile k(bzimage(0x20F, 0x01));
        X86KernelParams p = params(k.path);
        p.cmdline = c.cmdline;
        BootItems items;
        std::string err;
        ASSERT_EQ(run_loader(p, &items, &err), c.ok) << err;
        if (!c.ok) {
            EXPECT_EQ(err, "yavo: invalid 'vga=' kernel parameter.");
            continue;
        }
        // The guest gets the whole line with its terminator, and the vga option is not cut out of
        // it.
        std::vector<uint8_t> want(c.cmdline, c.cmdline + strlen(c.cmdline) + 1);
        EXPECT_EQ(items.bytes[FW_CFG_CMDLINE_DATA], want);
        EXPECT_EQ(items.i32[FW_CFG_CMDLINE_SIZE], want.size());
        if (c.vid >= 0) {
            EXPECT_EQ(get16(items.bytes[FW_CFG_SETUP_DATA], LINUX_VID_MODE), c.vid);
        }
    }
}

TEST(X86LinuxLoad, CommandLineLengthLimits)
{
    // Old protocols put the command line right below 0x9A000, its size
    // rounded to 16 past the terminator.
    ScratchFile old(bzimage(0x201, 0x01));
    X86KernelParams p = params(old.path);
    std::string cmd(100, 'x');
    p.cmdline = cmd.c_str();
    BootItems items;
    std::string err;
    ASSERT_TRUE(run_loader(p, &items, &err)) << err;
    // 100 characters and the terminator make 101 bytes, rounded up to 112, which puts the line at
    // 0x99F90.
    EXPECT_EQ(items.i32[FW_CFG_CMDLINE_ADDR], 0x9A000u - 112);

    // It may not run into the setup code below it.
    cmd.assign(0x9A000 - 0x90000 - 2560, 'x');
    // The pointer is fetched again because assign may move the string's buffer. The line has
    // 0x9600 characters and takes 0x9610 bytes, so it would start at 0x909F0, 16 bytes below the
    // end of the setup code at 0x90A00.
    p.cmdline = cmd.c_str();
    EXPECT_FALSE(run_loader(p, &items, &err));
    EXPECT_EQ(err, "yavo: invalid kernel header");

    // Nor past the low-memory area at all.
    ScratchFile modern(bzimage(0x20F, 0x01));
    p.kernel_filename = modern.path.c_str();
    // From 0x20000 to 0x9A000 there are 0x7A000 bytes, terminator included. This many characters
    // is one too many, and 0x79FFF just fits.
    cmd.assign(0x7A000, 'x');
    p.cmdline = cmd.c_str();
    EXPECT_FALSE(run_loader(p, &items, &err));
    EXPECT_EQ(err, "yavo: kernel command line too long");
    cmd.assign(0x79FFF, 'x');
    p.cmdline = cmd.c_str();
    EXPECT_TRUE(run_loader(p, &items, &err)) << err;
}

TEST(X86LinuxLoad, DamagedOrRefusedFiles)
{
    ScratchFile empty({});
    std::vector<uint8_t> cut = bzimage(0x20F, 0x01, 20, 0);  // 21 sectors of setup
    // The header announces 21 * 512 = 10752 bytes of setup, more than the file now holds.
    cut.resize(5000);
    ScratchFile truncated(cut);
    ScratchFile old(bzimage(0x1FF, 0x01));
    // Protocol 0x208 is the last one without the setup_data field a device tree needs, but it can
    // take an initrd, so the last row gets as far as reading that file.
    ScratchFile no_dtb(bzimage(0x208, 0x01));
    ScratchFile dtb(std::vector<uint8_t>(64, 0xD7));
    ScratchFile initrd(std::vector<uint8_t>(16, 1));
    struct {
        const char *kernel;
        const char *initrd;
        const char *dtb;
        std::string want;
    } cases[] = {
        {"/nonexistent/k", nullptr, nullptr,
         "yavo: could not open kernel file '/nonexistent/k': No such file or directory"},
        {empty.path.c_str(), nullptr, nullptr,
         "yavo: could not load kernel '" + empty.path + "': Invalid argument"},
        {truncated.path.c_str(), nullptr, nullptr, "yavo: invalid kernel header"},
        {old.path.c_str(), initrd.path.c_str(), nullptr,
         "yavo: linux kernel too old to load a ram disk"},
        {no_dtb.path.c_str(), nullptr, dtb.path.c_str(),
         "yavo: Linux kernel too old to load a dtb"},
        {no_dtb.path.c_str(), "/nonexistent/i", nullptr,
         "yavo: error reading initrd /nonexistent/i: Failed to open file “/nonexistent/i”: "
         "open() failed: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        X86KernelParams p = params(c.kernel);
        // Needed because params was given a temporary string, whose buffer is gone once that
        // statement ends.
        p.kernel_filename = c.kernel;
        p.initrd_filename = c.initrd;
        p.dtb_filename = c.dtb;
        BootItems items;
        std::string err;
        EXPECT_FALSE(run_loader(p, &items, &err));
        EXPECT_EQ(err, c.want);
    }
}

TEST(X86LinuxLoad, DeviceTreeRecordFollowsTheKernel)
{
    // The odd tail forces padding: 2560 + 1001 = 3561 bytes, so the record starts at 3568.
    std::vector<uint8_t> img = bzimage(0x209, 0x01, 4, 1001);
    ScratchFile k(img);
    ScratchFile dtb(std::vector<uint8_t>(40, 0xD7));
    X86KernelParams p = params(k.path);
    p.dtb_filename = dtb.path.c_str();
    BootItems items;
    std::string err;
    ASSERT_TRUE(run_loader(p, &items, &err)) << err;
    size_t offset = (img.size() + 15) & ~size_t(15);
    const std::vector<uint8_t> &kernel = items.files["etc/boot/kernel"];
    ASSERT_EQ(kernel.size(), offset + 16 + 40);
    // The record begins with an 8-byte link, a 4-byte type, where 2 marks a device tree, and a
    // 4-byte length; the data follows at byte 16.
    EXPECT_EQ(get32(kernel, offset + 8), 2u);
    EXPECT_EQ(get32(kernel, offset + 12), 40u);
    EXPECT_EQ(kernel[offset + 16], 0xD7);
    // The record's guest address: the protected-mode part starts at
    // 0x100000 without the setup sectors.
    EXPECT_EQ(get32(items.bytes[FW_CFG_SETUP_DATA], LINUX_SETUP_DATA),
              0x100000 + offset - 2560);
    EXPECT_EQ(items.bytes[FW_CFG_KERNEL_DATA].size(), kernel.size() - 2560);
}

TEST(X86LinuxLoad, ElfWithoutPvhNote)
{
    // A minimal 64-bit ELF header without program headers.
    std::vector<uint8_t> elf(64, 0);
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    memcpy(elf.data(), "\x7f" "ELF", 4);
    elf[4] = 2;
    elf[5] = 1;
    elf[6] = 1;
    put16(elf, 0x10, 2);
    put16(elf, 0x12, 62);
    put32(elf, 0x14, 1);
    put16(elf, 0x34, 64);
    ScratchFile k(elf);
    BootItems items;
    std::string err;
    EXPECT_FALSE(run_loader(params(k.path), &items, &err));
    // Either message will do, since the point is that such a file is refused.
    EXPECT_TRUE(err == "Error loading uncompressed kernel without PVH ELF Note" ||
                err == "Error while loading elf kernel")
        << err;

    // Offset 0x30 is e_flags in a 64-bit ELF header. A non-zero value is reported before the
    // absence of a PVH note matters.
    put32(elf, 0x30, 0x4);
    ScratchFile flagged(elf);
    EXPECT_FALSE(run_loader(params(flagged.path), &items, &err));
    EXPECT_EQ(err, "elfboot unsupported flags = 4");
}

TEST(X86LinuxLoadDeathTest, FailureExitsWithStatusOne)
{
    Error *err = nullptr;
    error_setg(&err, "yavo: invalid kernel header");
    // The statement runs in a child process, so its exit does not end the test program. The
    // pattern covers the whole output, including the newline.
    EXPECT_EXIT(x86_kernel_load_fail(err), ::testing::ExitedWithCode(1),
                "^yavo: invalid kernel header\n$");
}

}  // namespace
