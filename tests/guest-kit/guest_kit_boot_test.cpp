// The kit boots on each PC board under the translator with two processors
// and a set clock: its markers come, the guest counts both CPUs, reads the
// SMBIOS vendor and the -rtc base date, takes the timer and the serial port
// through the I/O APIC, loads the modules the command line names from the
// initramfs, and the host's lspci decodes the host bridge's configuration
// space as the guest read it. On Q35, Debian's OVMF from the flash pair
// also loads the kit through fw_cfg and starts it through the kernel's EFI
// stub.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/guest-kit/guest_kit.h"

namespace {

struct BoardCase {
    const char *family;
    uint16_t host_bridge;
    const char *lspci_line;
};

class GuestKitBoard : public ::testing::TestWithParam<BoardCase> {};

TEST_P(GuestKitBoard, BootsToMarker)
{
    const BoardCase &b = GetParam();
    std::string machine = guest_kit_engine_machine(b.family);
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    std::string gap = guest_kit_firmware_gap(machine);
    if (!gap.empty()) {
        GTEST_SKIP() << gap;
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestFacts f = guest_kit_boot(kit, {machine,
                                        {"-accel", "tcg", "-cpu", "max", "-smp", "2,sockets=2", "-m", "256", "-rtc",
                                         "base=2020-02-03T04:05:06"},
                                        "orvik.modules=evdev",
                                        "ORVIK-KIT-DONE"});
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.ready);
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.cpu_count(), 2) << f.tail();
    EXPECT_EQ(f.fact("cpuinfo-processors"), "2");
    EXPECT_EQ(f.fact("sys-vendor"), "YAVO");
    EXPECT_NE(f.fact("modules").find("evdev,"), std::string::npos) << f.fact("modules");
    // busybox prints the clock as ctime does: "Mon Feb  3 04:05:40 2020 ...".
    std::string clock = f.fact("hwclock");
    EXPECT_EQ(clock.rfind("Mon Feb  3 04:", 0), 0u) << clock;
    EXPECT_NE(clock.find(" 2020"), std::string::npos) << clock;

    std::string irqs = f.section_text("interrupts");
    EXPECT_NE(irqs.find("IO-APIC   2-edge      timer"), std::string::npos) << irqs;
    EXPECT_NE(irqs.find("IO-APIC   4-edge      ttyS0"), std::string::npos) << irqs;
    size_t loc = irqs.find("LOC:");
    ASSERT_NE(loc, std::string::npos) << irqs;
    EXPECT_GT(atol(irqs.c_str() + loc + 4), 0) << irqs;

    ASSERT_FALSE(f.pci.empty()) << f.tail();
    EXPECT_EQ(f.pci[0].address, "0000:00:00.0");
    EXPECT_EQ(f.pci[0].vendor, 0x8086);
    EXPECT_EQ(f.pci[0].device, b.host_bridge);
    EXPECT_NE(guest_kit_lspci(f, "-n").find(b.lspci_line), std::string::npos) << f.section_text("pci");
    EXPECT_EQ(f.serial.find("Kernel panic"), std::string::npos) << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

TEST(GuestKitOvmf, LoadsTheKernelThroughFwCfgOnQ35)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    const std::string code = "/usr/share/OVMF/OVMF_CODE_4M.fd", vars_template = "/usr/share/OVMF/OVMF_VARS_4M.fd";
    if (!std::filesystem::exists(code) || !std::filesystem::exists(vars_template)) {
        GTEST_SKIP() << "Debian's ovmf package is not installed";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("guest-kit-ovmf");
    const std::string vars = tmp.path + "/vars.fd";
    std::filesystem::copy_file(vars_template, vars);
    GuestFacts f = guest_kit_boot(kit, {machine,
                                        {"-accel", "tcg", "-cpu", "max", "-smp", "2", "-m", "512", "-drive",
                                         "if=pflash,format=raw,readonly=on,file=" + code, "-drive",
                                         "if=pflash,format=raw,file=" + vars},
                                        "orvik.modules=evdev",
                                        "ORVIK-KIT-DONE"});
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    // The firmware handed the kernel and initrd it read from fw_cfg to the
    // kernel's EFI stub, and the command line came with them.
    EXPECT_NE(f.serial.find("EFI stub: Loaded initrd"), std::string::npos) << f.tail();
    EXPECT_NE(f.serial.find("by EDK II"), std::string::npos) << f.tail();
    EXPECT_NE(f.fact("modules").find("evdev,"), std::string::npos) << f.fact("modules");
    EXPECT_EQ(f.cpu_count(), 2) << f.tail();
    EXPECT_EQ(f.fact("sys-vendor"), "YAVO");
    EXPECT_EQ(f.serial.find("Kernel panic"), std::string::npos) << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

INSTANTIATE_TEST_SUITE_P(Boards, GuestKitBoard,
                         ::testing::Values(BoardCase{"pc-i440fx", 0x1237, "00:00.0 0600: 8086:1237"},
                                           BoardCase{"pc-q35", 0x29c0, "00:00.0 0600: 8086:29c0"}),
                         [](const auto &info) { return std::string(info.param.family == std::string("pc-q35") ? "Q35" : "I440fx"); });

} // namespace
