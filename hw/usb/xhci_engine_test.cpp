// The xHCI controller as a guest driver sees it, through the test
// protocol: identity and capability registers, reset, ports, command and
// event rings, and the controller's answers to malformed rings.
#include <gtest/gtest.h>

#include "hw/usb/xhci_engine_util.h"

namespace {

TEST(XhciEngine, IdentityAndCapabilities)
{
    XhciEngine x({"yavo-xhci,id=usb,addr=4", "usb-tablet,bus=usb.0"});
    ASSERT_TRUE(x.connected());
    InputEngine &e = x.engine();
    EXPECT_EQ(e.cfg_read(4, 0), 0x000d1b36u);
    EXPECT_EQ(e.cfg_read(4, 8), 0x0c033001u);
    EXPECT_EQ(x.reg(0x00), 0x01000040u);
    EXPECT_EQ(x.reg(0x04), 64u | 16u << 8 | 8u << 24);
    EXPECT_EQ(x.reg(0x28), 0x00000405u);
    EXPECT_EQ(x.reg(0x44) & 1, 1u);  // halted
}

}  // namespace

