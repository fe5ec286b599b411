// The i440FX and isapc boards as users start them: the engine with the
// test accelerator, its machine protocol on standard streams and the test
// protocol on a socket of ours, through which the tests drive I/O ports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_board_util.h"

namespace {

const std::vector<std::string> kPc = {"-machine",
                                      "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                      "-vga", "none", "-nodefaults", "-accel", "ytest"};

// One engine with YMP on its standard streams and the test protocol
// connected to our socket.
class Board : public YtestBoard {
public:
    explicit Board(std::vector<std::string> args) : YtestBoard(std::move(args), "orvik-pc") {}

    // Port accesses of WIDTH "b", "w" or "l".
    void out(const char *width, unsigned port, unsigned value)
    {
        YtestAccess::out((std::string("out") + width).c_str(), port, value);
    }
    unsigned in(const char *width, unsigned port)
    {
        return (unsigned)YtestAccess::in((std::string("in") + width).c_str(), port);
    }
    // A configuration dword of bus 0 through ports 0xCF8/0xCFC.
    unsigned cfg(unsigned dev, unsigned fn, unsigned reg) { return pci_cfg_read(pci_cfg_addr(0, dev << 3 | fn, reg)); }
};

TEST(PcPiixEngine, HostBridgeAndPiix3AnswerThroughTheConfigurationPorts)
{
    Board b(kPc);
    ASSERT_TRUE(b.connected());
    EXPECT_EQ(b.ymp().request(R"({"execute": "query-status"})"),
              R"({"return": {"status": "running", "running": true}})");
    struct Case {
        unsigned dev, fn, reg, mask, want;
        const char *what;
    } const cases[] = {
        {0, 0, 0x00, 0xffffffff, 0x12378086, "i440FX ids"},
        {0, 0, 0x08, 0xffffffff, 0x06000002, "host bridge class, revision 2"},
        {0, 0, 0x0c, 0x00ff0000, 0x00000000, "single-function header"},
        {0, 0, 0x70, 0x00ff0000, 0x00020000, "SMRAM register"},
        {1, 0, 0x00, 0xffffffff, 0x70008086, "PIIX3 ids"},
        {1, 0, 0x08, 0xffff0000, 0x06010000, "ISA bridge class"},
        {1, 0, 0x0c, 0x00ff0000, 0x00800000, "multi-function header"},
        {1, 0, 0x60, 0xffffffff, 0x80808080, "PIRQ routes unrouted"},
        {2, 0, 0x00, 0xffffffff, 0xffffffff, "no function at 00:02.0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(b.cfg(c.dev, c.fn, c.reg) & c.mask, c.want) << c.what;
    }
}

TEST(PcPiixEngine, SouthBridgeOptionSelectsPiix4)
{
    Board b({"-machine",
             "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off,x-south-bridge=piix4-isa",
             "-vga", "none", "-nodefaults", "-accel", "ytest"});
    ASSERT_TRUE(b.connected());
    EXPECT_EQ(b.cfg(1, 0, 0x00), 0x71108086u);
    EXPECT_EQ(b.cfg(1, 0, 0x08) & 0xffff0000, 0x06010000u);
}

TEST(PcPiixEngine, DataPortOrsItsOffsetAndClipsAtTheEndOfTheSpace)
{
    Board b(kPc);
    ASSERT_TRUE(b.connected());
    struct Case {
        unsigned addr;  // written to 0xCF8
        const char *width;
        unsigned port;
        unsigned want;
    } const cases[] = {
        {0x80000000, "b", 0xcfc, 0x86},
        {0x80000000, "b", 0xcfd, 0x80},
        {0x80000000, "b", 0xcfe, 0x37},
        {0x80000000, "b", 0xcff, 0x12},
        {0x80000000, "w", 0xcfc, 0x8086},
        {0x80000000, "w", 0xcfe, 0x1237},
        {0x80000000, "w", 0xcfd, 0x3780},
        // The low address bits of 0xCF8 and of the port are ORed.
        {0x80000002, "w", 0xcfc, 0x1237},
        {0x80000001, "b", 0xcfe, 0x12},
        // A dword that would run past byte 0xFF is cut at the end.
        {0x800000fe, "l", 0xcfc, 0x0000},
        {0x800008fe, "l", 0xcfc, 0x0000},
        // Enable bit clear: all ones.
        {0x00000000, "l", 0xcfc, 0xffffffff},
        {0x00000000, "w", 0xcfe, 0xffff},
        {0x7fffffff, "b", 0xcfc, 0xff},
    };
    for (const Case &c : cases) {
        b.out("l", 0xcf8, c.addr);
        EXPECT_EQ(b.in(c.width, c.port), c.want)
            << std::hex << c.addr << " in" << c.width << " " << c.port;
    }
    // The address register reads back whole.
    b.out("l", 0xcf8, 0x80000a5c);
    EXPECT_EQ(b.in("l", 0xcf8), 0x80000a5cu);
    // Writes through the data port reach the register the OR selects: PAM1
    // (0x5A) through 0xCF8 = ...58 and port 0xCFE.
    b.out("l", 0xcf8, 0x80000058);
    b.out("b", 0xcfe, 0x33);
    EXPECT_EQ(b.cfg(0, 0, 0x58) & 0x00ff0000, 0x00330000u);
}

TEST(PcPiixEngine, ShadowRamTakesWritesOnlyInReadWriteMode)
{
    Board b(kPc);
    ASSERT_TRUE(b.connected());
    auto pam0 = [&](unsigned v) {
        b.out("l", 0xcf8, 0x80000058);
        b.out("b", 0xcfd, v);
    };
    pam0(0x30);
    EXPECT_EQ(b.cmd("writel 0xffff0 0x11223344"), "OK");
    EXPECT_EQ(b.cmd("readl 0xffff0"), "OK 0x0000000011223344");
    pam0(0x10);
    EXPECT_EQ(b.cmd("writel 0xffff0 0x55667788"), "OK");
    EXPECT_EQ(b.cmd("readl 0xffff0"), "OK 0x0000000011223344");
    pam0(0x30);
    EXPECT_EQ(b.cmd("writel 0xffff0 0x55667788"), "OK");
    EXPECT_EQ(b.cmd("readl 0xffff0"), "OK 0x0000000055667788");
}

TEST(PcPiixEngine, LegacyDevicesAnswerTheirPorts)
{
    Board b(kPc);
    ASSERT_TRUE(b.connected());
    // PIC interrupt masks of both i8259s.
    b.out("b", 0x21, 0xa5);
    b.out("b", 0xa1, 0x5a);
    EXPECT_EQ(b.in("b", 0x21), 0xa5u);
    EXPECT_EQ(b.in("b", 0xa1), 0x5au);
    // PIT channel 0 mode 2, lobyte/hibyte: the read-back status shows it.
    b.out("b", 0x43, 0x34);
    b.out("b", 0x40, 0x00);
    b.out("b", 0x40, 0x10);
    b.out("b", 0x43, 0xe2);
    EXPECT_EQ(b.in("b", 0x40) & 0x3f, 0x34u);
    // RTC register D: valid RAM and time.
    b.out("b", 0x70, 0x0d);
    EXPECT_EQ(b.in("b", 0x71), 0x80u);
    // POST port.
    EXPECT_EQ(b.in("b", 0x80), 0xffu);
}

TEST(PcPiixEngine, ResetControlRegisterAndPort92ResetTheMachine)
{
    // With the keyboard controller left on (its type is skipped), port 92
    // is made.
    Board b({"-machine", "pc-i440fx-11.1,vmport=off,smbus=off,acpi=off", "-vga", "none",
             "-nodefaults", "-accel", "ytest"});
    ASSERT_TRUE(b.connected());
    EngineProcess &ymp = b.ymp();
    // Bit 1 is kept, bits other than 1 and 2 are not.
    b.out("b", 0xcf9, 0x02);
    EXPECT_EQ(b.in("b", 0xcf9), 0x02u);
    b.out("b", 0xcf9, 0x0a);
    EXPECT_EQ(b.in("b", 0xcf9), 0x02u);
    b.out("b", 0xcf9, 0x01);
    EXPECT_EQ(b.in("b", 0xcf9), 0x00u);
    const char *const resets[][3] = {{"b", "0xcf9", "0x06"}, {"b", "0xcf9", "0x04"},
                                     {"b", "0x92", "0x01"}};
    for (const auto &r : resets) {
        b.cmd(std::string("out") + r[0] + " " + r[1] + " " + r[2]);
        std::string e = ymp.event("RESET");
        EXPECT_NE(e.find(R"("data": {"guest": true, "reason": "guest-reset"})"), std::string::npos)
            << r[1] << " " << r[2] << ": " << e;
        // The machine runs on, with the register back at 0.
        EXPECT_EQ(ymp.request(R"({"execute": "query-status"})"),
                  R"({"return": {"status": "running", "running": true}})");
    }
    EXPECT_EQ(b.in("b", 0xcf9), 0x00u);
    EXPECT_EQ(b.in("b", 0x92) & 1, 0x00u);
}

TEST(PcPiixEngine, IsapcHasNoPciConfigurationPorts)
{
    Board b({"-machine", "isapc,i8042=off,vmport=off", "-vga", "none", "-nodefaults", "-accel",
             "ytest"});
    ASSERT_TRUE(b.connected());
    b.out("l", 0xcf8, 0x80000000);
    EXPECT_EQ(b.in("l", 0xcfc), 0xffffffffu);
    EXPECT_EQ(b.in("l", 0xcf8), 0xffffffffu);
    // The ISA devices are there.
    b.out("b", 0x70, 0x0d);
    EXPECT_EQ(b.in("b", 0x71), 0x80u);
    b.out("b", 0x21, 0x3c);
    EXPECT_EQ(b.in("b", 0x21), 0x3cu);
}

TEST(PcPiixEngine, BadBoardOptionsStopStartUpWithTheirMessage)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"-machine", "isapc,i8042=off,vmport=off", "-m", "3585"},
         1,
         "orvik: Too much memory for this machine: 3585 MiB, maximum 3584 MiB\n"},
        {{"-machine", "pc,i8042=off,vmport=on"},
         1,
         "orvik: vmport requires the i8042 controller to be enabled\n"},
        {{"-machine", "pc,x-south-bridge=PIIX5"},
         1,
         "orvik: Parameter 'x-south-bridge' does not accept value 'PIIX5'\n"},
        // Started, with or without the warning (other warnings of the CPU
        // model may come too).
        {{"-machine", "isapc,i8042=off,vmport=off", "-cpu", "max"},
         0,
         "orvik: warning: cpu type max-x86_64-cpu is deprecated for isapc machine\n"},
        {{"-machine", "isapc,i8042=off,vmport=off", "-m", "3584", "-cpu", "pentium3"}, 0, nullptr},
        {{"-machine", "pc,i8042=off,vmport=off,x-south-bridge=piix4-isa"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-accel", "ytest", "-vga", "none", "-nodefaults",
                                          "-ymp", "stdio"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = -1;
        std::string err;
        engine_run_batch(args, "{\"execute\": \"ymp_capabilities\"}\n{\"execute\": \"quit\"}\n",
                         &status, &err);
        EXPECT_EQ(status, c.status) << c.args[1] << ": " << err;
        if (c.status) {
            EXPECT_EQ(err, c.message) << c.args[1];
        } else if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.args[1] << ": " << err;
        } else {
            EXPECT_EQ(err.find("deprecated"), std::string::npos) << c.args[1] << ": " << err;
        }
    }
}

}  // namespace
