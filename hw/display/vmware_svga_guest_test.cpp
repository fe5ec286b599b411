// The guest kernel's vmwgfx driver on "vmware-svga": it finds the adapter,
// negotiates SVGA II and reads the FIFO, video memory and capabilities the
// registers give. The kit's kernel (Debian 12's 6.1) then declines the
// device, as it declines every SVGA II adapter without pitch lock: neither
// the capability nor an extended FIFO is part of this adapter. The engine
// and the guest go on.
#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

TEST(VmwareSvgaGuest, VmwgfxReadsTheAdapter)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot{machine + ",vmport=off", {"-device", "vmware-svga,vgamem_mb=8"},
                      "orvik.modules=vmwgfx orvik.check=vmware-svga", "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.ready) << f.tail();
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    std::string log;
    for (const std::string &l : f.sections["vmwgfx"]) log += l + "\n";
    for (const char *want : {"Running on SVGA version 2.", "size is 64 kiB", "size is 8192 kiB",
                             "Capabilities: rect copy, cursor, cursor bypass, cursor bypass 2,",
                             "Hardware has no pitchlock"}) {
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    }
    EXPECT_EQ(f.facts["vmwgfx-bound"], "no") << log;
    EXPECT_EQ(f.facts["fb0"], "no") << log;
}

}  // namespace
