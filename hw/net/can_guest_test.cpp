// The test guest on the i440FX board with two kvaser_pci boards on one CAN
// bus: the guest's kvaser_pci driver binds both and registers a CAN
// interface (type 280) for each. Busybox has no CAN tools, so the guest
// sends no frames; when its ip cannot set a bitrate the interfaces stay
// down, as the kernel wants a bit timing before it opens them.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(CanGuest, KvaserBoardsRegisterCanInterfaces)
{
    GUEST_KIT_OR_SKIP(kit);
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) machine = guest_kit_engine_machine("pc");
    if (machine.empty()) GTEST_SKIP() << "no i440FX board in this build";
    GuestKitBoot boot;
    boot.machine = machine;
    boot.engine_args = {"-object", "can-bus,id=canbus0", "-device", "kvaser_pci,canbus=canbus0",
                        "-device", "kvaser_pci,canbus=canbus0"};
    boot.append = "orvik.check=can orvik.modules=can-dev,sja1000,kvaser_pci";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors.front() << "\n" << f.tail(80);
    EXPECT_EQ(f.fact("can-count"), "2") << f.tail(40);
    for (const char *name : {"can0", "can1"}) {
        EXPECT_EQ(f.fact(std::string("can-") + name + "-driver"), "kvaser_pci") << name;
        EXPECT_EQ(f.fact(std::string("can-") + name + "-up"), f.fact("can-bitrate") == "set" ? "up" : "down")
            << name;
    }
}

}  // namespace
