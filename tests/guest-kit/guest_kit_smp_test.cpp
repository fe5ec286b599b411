// The kit boots on the current i440FX board with two processors under the
// translator: the firmware lists both in its MP table (one per socket), the
// kernel starts the second through INIT and start-up IPIs, and interrupts
// reach the CPUs through the I/O APIC and the local APICs.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(GuestKit, BootsTwoProcessorsOnI440fx)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestFacts f = guest_kit_boot(kit, {"pc", {"-accel", "tcg", "-smp", "2,sockets=2", "-m", "256"}, "", "ORVIK-KIT-DONE"});
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.ready);
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.cpu_count(), 2) << f.tail();
    EXPECT_EQ(f.fact("cpuinfo-processors"), "2");
    std::string irqs = f.section_text("interrupts");
    // The timer and the serial port come through the I/O APIC; the local
    // APIC timer ticks.
    EXPECT_NE(irqs.find("IO-APIC   2-edge      timer"), std::string::npos) << irqs;
    EXPECT_NE(irqs.find("IO-APIC   4-edge      ttyS0"), std::string::npos) << irqs;
    size_t loc = irqs.find("LOC:");
    ASSERT_NE(loc, std::string::npos) << irqs;
    EXPECT_GT(atol(irqs.c_str() + loc + 4), 0) << irqs;
    EXPECT_EQ(f.serial.find("Kernel panic"), std::string::npos) << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

} // namespace
