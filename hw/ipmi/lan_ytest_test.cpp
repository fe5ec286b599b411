// The simulated BMC's LAN channel under the test protocol (through BT):
// Get and Set LAN Configuration Parameters as a table of requests and
// answers, the LAN channel in Get Channel Access and Info, the BMC without
// a LAN channel, and the "lan.*" properties refused at start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/ipmi/ipmi_test_util.h"
#include "system/engine_test_util.h"

namespace {

// Checks the simulated BMC's LAN channel by sending raw requests through the BT interface and
// comparing whole answers. A test starts an engine with chosen BMC properties and hands a table of
// requests and expected answers to the fixture's run(). One table covers a BMC with a LAN channel
// and another a BMC without one; a last test skips the fixture and checks that bad properties stop
// the engine at start-up with a fitting message.
class LanYtest : public IpmiYtestFixture {
protected:
    // The BMC string must give the id bmc0, because the BT device refers to it by that name. The
    // helper returns void because gtest's ASSERT macros need a void function.
    void start_bmc(const std::string &bmc)
    {
        ASSERT_TRUE(start({"-machine", "pc,i8042=off", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                           "64", "-device", bmc, "-device", "isa-ipmi-bt,bmc=bmc0", "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
    }
};

const int X = -1;

// First reads back what the properties set, then changes values with Set and reads them again,
// then tries refused requests.
TEST_F(LanYtest, ConfigurationParameters)
{
    // Addresses and MACs differ between host and gateway, so an answer taken from the wrong
    // parameter shows up. Channel 2 leaves 1 and 3 free for the rows that expect a refusal.
    start_bmc("ipmi-bmc-sim,id=bmc0,lan.channel=2,lan.ipaddr=192.168.7.9,lan.ipsrc=1,"
              "lan.macaddr=52:54:00:12:34:56,lan.netmask=255.255.252.0,lan.defgw_ipaddr=192.168.4.1,"
              "lan.defgw_macaddr=52:54:00:ab:cd:ef");
    // A row is a name, the request and the full answer. Byte 0 is the network function shifted
    // left by two, so 0x30 (0x0C) is answered with 0x34 (0x0D); then come the command and, in the
    // answer, the completion code. Get answers carry 0x11 before the data, even with code 0x80 or
    // 0xCC, but not when the request is too short (0xC7). Channel byte 0x82 is channel 2 with the
    // top bit set, which asks for that revision byte alone.
    const std::vector<Case> cases = {
        // Get: channel 2, parameter, set and block selectors.
        {"set in progress", {0x30, 0x02, 2, 0, 0, 0}, {0x34, 0x02, 0, 0x11, 0x00}},
        {"auth support", {0x30, 0x02, 2, 1, 0, 0}, {0x34, 0x02, 0, 0x11, 0x01}},
        {"auth enables", {0x30, 0x02, 2, 2, 0, 0}, {0x34, 0x02, 0, 0x11, 1, 1, 1, 1, 1}},
        {"ip address", {0x30, 0x02, 2, 3, 0, 0}, {0x34, 0x02, 0, 0x11, 192, 168, 7, 9}},
        {"ip source", {0x30, 0x02, 2, 4, 0, 0}, {0x34, 0x02, 0, 0x11, 1}},
        {"mac", {0x30, 0x02, 2, 5, 0, 0}, {0x34, 0x02, 0, 0x11, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56}},
        {"netmask", {0x30, 0x02, 2, 6, 0, 0}, {0x34, 0x02, 0, 0x11, 255, 255, 252, 0}},
        {"ipv4 header", {0x30, 0x02, 2, 7, 0, 0}, {0x34, 0x02, 0, 0x11, 0x40, 0x40, 0x10}},
        {"parameter 9", {0x30, 0x02, 2, 9, 0, 0}, {0x34, 0x02, 0x80, 0x11}},
        {"gateway", {0x30, 0x02, 2, 12, 0, 0}, {0x34, 0x02, 0, 0x11, 192, 168, 4, 1}},
        {"gateway mac", {0x30, 0x02, 2, 13, 0, 0}, {0x34, 0x02, 0, 0x11, 0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}},
        {"backup gateway", {0x30, 0x02, 2, 14, 0, 0}, {0x34, 0x02, 0, 0x11, 0, 0, 0, 0}},
        {"backup gateway mac", {0x30, 0x02, 2, 15, 0, 0}, {0x34, 0x02, 0, 0x11, 0, 0, 0, 0, 0, 0}},
        {"community", {0x30, 0x02, 2, 16, 0, 0},
         {0x34, 0x02, 0, 0x11, 'p', 'u', 'b', 'l', 'i', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"destinations", {0x30, 0x02, 2, 17, 0, 0}, {0x34, 0x02, 0, 0x11, 0}},
        {"beyond the last", {0x30, 0x02, 2, 18, 0, 0}, {0x34, 0x02, 0x80, 0x11}},
        {"revision only", {0x30, 0x02, 0x82, 3, 0, 0}, {0x34, 0x02, 0, 0x11}},
        {"other channel", {0x30, 0x02, 1, 3, 0, 0}, {0x34, 0x02, 0xCC, 0x11}},
        {"get too short", {0x30, 0x02, 2, 3, 0}, {0x34, 0x02, 0xC7}},
        // Set: channel, parameter, data.
        {"set ip", {0x30, 0x01, 2, 3, 10, 0, 0, 5}, {0x34, 0x01, 0}},
        {"ip back", {0x30, 0x02, 2, 3, 0, 0}, {0x34, 0x02, 0, 0x11, 10, 0, 0, 5}},
        {"set ip short", {0x30, 0x01, 2, 3, 10, 0, 0}, {0x34, 0x01, 0xC7}},
        {"set mask", {0x30, 0x01, 2, 6, 255, 0, 0, 0}, {0x34, 0x01, 0}},
        {"mask back", {0x30, 0x02, 2, 6, 0, 0}, {0x34, 0x02, 0, 0x11, 255, 0, 0, 0}},
        {"mask with a hole", {0x30, 0x01, 2, 6, 255, 0, 255, 0}, {0x34, 0x01, 0xCC}},
        {"zero mask", {0x30, 0x01, 2, 6, 0, 0, 0, 0}, {0x34, 0x01, 0xCC}},
        {"mask kept", {0x30, 0x02, 2, 6, 0, 0}, {0x34, 0x02, 0, 0x11, 255, 0, 0, 0}},
        {"set gateway", {0x30, 0x01, 2, 12, 10, 0, 0, 1}, {0x34, 0x01, 0}},
        {"set source", {0x30, 0x01, 2, 4, 4}, {0x34, 0x01, 0}},
        {"bad source", {0x30, 0x01, 2, 4, 5}, {0x34, 0x01, 0xCC}},
        {"source back", {0x30, 0x02, 2, 4, 0, 0}, {0x34, 0x02, 0, 0x11, 4}},
        {"set mac", {0x30, 0x01, 2, 5, 2, 0, 0, 0, 0, 7}, {0x34, 0x01, 0}},
        {"mac back", {0x30, 0x02, 2, 5, 0, 0}, {0x34, 0x02, 0, 0x11, 2, 0, 0, 0, 0, 7}},
        {"set mac short", {0x30, 0x01, 2, 13, 2, 0, 0, 0, 0}, {0x34, 0x01, 0xC7}},
        {"read-only header", {0x30, 0x01, 2, 7, 0x40, 0x40, 0x10}, {0x34, 0x01, 0x82}},
        {"read-only community", {0x30, 0x01, 2, 16, 'x'}, {0x34, 0x01, 0x82}},
        {"unsupported", {0x30, 0x01, 2, 10, 0}, {0x34, 0x01, 0x80}},
        {"set beyond the last", {0x30, 0x01, 2, 18, 0}, {0x34, 0x01, 0x80}},
        {"set other channel", {0x30, 0x01, 3, 3, 1, 2, 3, 4}, {0x34, 0x01, 0xCC}},
        {"set too short", {0x30, 0x01, 2, 3}, {0x34, 0x01, 0xC7}},
        {"unknown transport command", {0x30, 0x03}, {0x34, 0x03, 0xC1}},
        // The LAN channel among the channels.
        {"channel access", {0x18, 0x41, 2, 0x40}, {0x1C, 0x41, 0, 0x3A, 0x04}},
        {"channel info", {0x18, 0x42, 2}, {0x1C, 0x42, 0, 2, 0x04, 0x01, 0x00, 0xF2, 0x1B, 0x00, 0, 0}},
        {"no such channel", {0x18, 0x41, 3, 0x40}, {0x1C, 0x41, 0xCC}},
    };
    run(cases);
}

// Without lan.channel the LAN commands themselves are unknown (0xC1), whereas a BMC with a LAN
// channel answers 0xCC for a wrong channel number. The Set row names parameter 7, read-only in the
// other table, yet expects 0xC1 and not 0x82.
TEST_F(LanYtest, WithoutLanChannel)
{
    start_bmc("ipmi-bmc-sim,id=bmc0");
    run({
        {"get", {0x30, 0x02, 1, 3, 0, 0}, {0x34, 0x02, 0xC1}},
        {"set", {0x30, 0x01, 1, 7, 0}, {0x34, 0x01, 0xC1}},
        {"channel 1 access", {0x18, 0x41, 1, 0x40}, {0x1C, 0x41, 0xCC}},
        {"channel 1 info", {0x18, 0x42, 1}, {0x1C, 0x42, 0xCC, 1}},
    });
    (void)X;
}

// Uses plain TEST because the engine is meant to exit by itself, so there is no session to talk
// to.
TEST(LanProperties, RefusedAtStartUp)
{
    struct Refusal {
        const char *props;
        const char *message;
    };
    // All but the first entry give a valid lan.channel, so the other property is what gets
    // refused. Source 5 is one above the 4 that Set accepts, and the gateway shares its message
    // with lan.ipaddr.
    const Refusal cases[] = {
        {"lan.channel=12", "invalid LAN channel 12"},
        {"lan.channel=1,lan.ipaddr=10.0.0", "invalid ip address '10.0.0'"},
        {"lan.channel=1,lan.ipsrc=5", "invalid ip source 5"},
        {"lan.channel=1,lan.netmask=255.0.255.0", "invalid subnet mask '255.0.255.0'"},
        {"lan.channel=1,lan.netmask=0.0.0.0", "invalid subnet mask '0.0.0.0'"},
        {"lan.channel=1,lan.netmask=mask", "invalid subnet mask 'mask'"},
        {"lan.channel=1,lan.defgw_ipaddr=300.1.1.1", "invalid ip address '300.1.1.1'"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.props);
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "pc", "-accel", "ytest", "-nodefaults", "-vga", "none",
                                            "-device", std::string("ipmi-bmc-sim,id=bmc0,") + c.props, "-device",
                                            "isa-ipmi-bt,bmc=bmc0", "-ymp", "stdio"},
                                           "", &status, &err);
        // The exit status alone could come from an unrelated start-up error; the message ties the
        // refusal to the property under test.
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
