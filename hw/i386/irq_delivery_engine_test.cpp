// External interrupts as a guest takes them, on each accelerator: the BIOS
// image guests/irq_delivery.asm raises a test-device line on a
// level-triggered I/O APIC pin and keeps it high over its first EOI, which
// must come back to the I/O APIC for the line to be delivered again; then
// a line of the master PIC through LINT0 in ExtINT mode, the guest halted
// until each interrupt wakes it. On both PC boards,
// under the translator and under the hypervisor with its own local APICs
// and with ours.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "system/engine_test_util.h"
#include "target/i386/whpx_host_probe.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

class IrqDelivery : public ::testing::TestWithParam<const char *> {};

TEST_P(IrqDelivery, LevelEoiAndExtIntReachTheGuest)
{
    const std::string accel = GetParam();
    const bool hypervisor = accel.rfind("whpx", 0) == 0;
    const bool own_apic = !hypervisor || accel.find("kernel-irqchip=off") != std::string::npos;
    bool native = true;
    std::string why;
    if (hypervisor) {
        int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
        if (kvm < 0) GTEST_SKIP() << "no usable /dev/kvm";
        close(kvm);
        // A host whose /dev/kvm emulates the guest without hardware
        // virtualization never reports the EOI of a level vector from its
        // own local APICs: there the first delivery is all there is.
        native = whpx_test::host_boots_guests_natively(&why);
    }
    for (const char *machine : {"pc", "q35"}) {
        SCOPED_TRACE(machine);
        EngineTestDir tmp("irq-delivery");
        const std::string log = tmp.path + "/debugcon.bin";
        EngineProcess e({"-machine", machine, "-accel", accel, "-cpu", "max", "-m", "32", "-bios",
                         std::string(HW_I386_GUEST_DIR) + "/irq_delivery.bin", "-display", "none",
                         "-nodefaults", "-device", "pc-testdev", "-chardev", "file,id=d,path=" + log,
                         "-device", "isa-debugcon,iobase=0x402,chardev=d", "-ymp", "stdio"},
                        tmp.path);
        e.negotiate();
        GuestSerialFollower report(tmp.path, log);
        ASSERT_TRUE(report.wait(e, "E")) << report.text().size() << " bytes reported";
        const std::string out = report.text();
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(out[0], 'L');
        if (own_apic || native) {
            EXPECT_EQ(out[1], 2) << "the EOI did not reach the I/O APIC";
            EXPECT_EQ(out[2], 0) << "remote IRR still set";
        } else {
            EXPECT_EQ(out[1], 1) << why;
        }
        EXPECT_EQ(out.substr(3), std::string("X\1E", 3));
        EXPECT_EQ(e.quit(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Accelerators, IrqDelivery,
                         ::testing::Values("tcg", "whpx", "whpx,kernel-irqchip=off"),
                         [](const auto &info) {
                             std::string a = info.param;
                             if (a == "tcg") return std::string("Translator");
                             return std::string(a == "whpx" ? "Hypervisor" : "HypervisorOwnApic");
                         });

}  // namespace
