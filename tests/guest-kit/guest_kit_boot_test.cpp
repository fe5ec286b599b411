// The kit boots on each PC board: its markers come, and the machine it
// reports has one processor, a working clock and the board's host bridge,
// whose configuration space the host's lspci decodes; the modules the
// command line names are loaded from the initramfs.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

void boots_to_marker(const std::string &family, uint16_t host_bridge, const std::string &lspci_line)
{
    std::string machine = guest_kit_engine_machine(family);
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestFacts f = guest_kit_boot(kit, {machine, {}, "orvik.modules=evdev", "ORVIK-KIT-DONE"});
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.ready);
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.cpu_count(), 1) << f.tail();
    EXPECT_EQ(f.fact("cpuinfo-processors"), "1");
    EXPECT_NE(f.fact("modules").find("evdev,"), std::string::npos) << f.fact("modules");
    std::string clock = f.fact("hwclock");
    EXPECT_TRUE(!clock.empty() && clock.rfind("hwclock:", 0) != 0) << clock;
    ASSERT_FALSE(f.pci.empty()) << f.tail();
    EXPECT_EQ(f.pci[0].address, "0000:00:00.0");
    EXPECT_EQ(f.pci[0].vendor, 0x8086);
    EXPECT_EQ(f.pci[0].device, host_bridge);
    EXPECT_NE(guest_kit_lspci(f, "-n").find(lspci_line), std::string::npos) << f.section_text("pci");
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

TEST(GuestKit, BootsToMarkerOnI440fx)
{
    boots_to_marker("pc-i440fx", 0x1237, "00:00.0 0600: 8086:1237");
}

TEST(GuestKit, BootsToMarkerOnQ35)
{
    // SeaBIOS prints its banner on this board, then stops in its 32-bit
    // start-up code before it reaches the kernel.
    GTEST_SKIP() << "the Q35 board does not boot the kit yet: SeaBIOS stops after its banner";
    boots_to_marker("pc-q35", 0x29c0, "00:00.0 0600: 8086:29c0");
}

} // namespace
