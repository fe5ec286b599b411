// The KCS registers of isa-ipmi-kcs with ipmi-bmc-sim behind them, under
// the test protocol: whole transactions byte by byte, aborts, illegal
// control codes, and the simulator's answers to malformed requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/ipmi/ipmi_test_util.h"

namespace {

enum { DATA = 0xCA2, CMD = 0xCA3 };
enum { OBF = 1, IBF = 2 };
enum { IDLE = 0x00, READ = 0x40, WRITE = 0x80, ERROR = 0xC0 };

class KcsYtest : public IpmiYtestFixture {
protected:
    void SetUp() override
    {
        IpmiYtestFixture::SetUp();
        ASSERT_TRUE(start({"-machine", "pc,i8042=off", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                           "64", "-device", "ipmi-bmc-sim,id=bmc0,mfg_id=0x123456,product_id=0xABCD",
                           "-device", "isa-ipmi-kcs,bmc=bmc0", "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
    }
    uint8_t state() { return kcs_state(); }
    std::vector<uint8_t> transact(const std::vector<uint8_t> &req) { return kcs_transact(req); }
};

TEST_F(KcsYtest, RequestsAndAnswers)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> req, rsp;
    } cases[] = {
        {"get device id", {0x18, 0x01},
         {0x1C, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x07, 0x56, 0x34, 0x12, 0xCD, 0xAB}},
        {"global enables after start", {0x18, 0x2F}, {0x1C, 0x2F, 0x00, 0x08}},
        {"set global enables", {0x18, 0x2E, 0x0D}, {0x1C, 0x2E, 0x00}},
        {"global enables read back", {0x18, 0x2F}, {0x1C, 0x2F, 0x00, 0x0D}},
        {"global enables above 0x0F", {0x18, 0x2E, 0x10}, {0x1C, 0x2E, 0xCC}},
        {"no message queued", {0x18, 0x33}, {0x1C, 0x33, 0x80}},
        {"unknown command", {0x18, 0x99}, {0x1C, 0x99, 0xC1}},
        {"odd netfn", {0x1C, 0x01}, {0x1C, 0x01, 0xC1}},
        {"netfn without table", {0x30, 0x01}, {0x34, 0x01, 0xC1}},
        {"nonzero lun", {0x19, 0x01}, {0x1D, 0x01, 0xC2}},
        {"too short for the command", {0x18, 0x2E}, {0x1C, 0x2E, 0xC7}},
        {"one byte only", {0x18}, {0x1C, 0x00, 0xC7}},
        {"chassis status", {0x00, 0x01}, {0x04, 0x01, 0x00, 0x61, 0x00, 0x00}},
        {"chassis capabilities", {0x00, 0x00}, {0x04, 0x00, 0x00, 0x00, 0x20, 0x20, 0x20, 0x20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transact(c.req), c.rsp);
    }
    // A request longer than the buffer: counted, refused with 0xC6.
    std::vector<uint8_t> big(310, 0);
    big[0] = 0x18;
    big[1] = 0x01;
    EXPECT_EQ(transact(big), (std::vector<uint8_t>{0x1C, 0x01, 0xC6}));
}

TEST_F(KcsYtest, AbortsAndIllegalCodes)
{
    // Abort in the middle of a request: ERROR, then the status byte 0x01.
    outb(CMD, 0x61);
    inb(DATA);
    outb(DATA, 0x18);
    outb(CMD, 0x60);
    EXPECT_EQ(state(), ERROR);
    inb(DATA);
    outb(DATA, 0x00);
    EXPECT_EQ(state(), READ);
    EXPECT_EQ(inb(DATA), 0x01);
    outb(DATA, 0x68);
    EXPECT_EQ(state(), IDLE);
    inb(DATA);

    // A data byte in IDLE without WRITE_START: stays IDLE, IBF clear.
    outb(DATA, 0x55);
    EXPECT_EQ(inb(CMD) & (0xC0 | IBF), IDLE);

    // READ written as a control code: ERROR with status 0x02.
    outb(CMD, 0x68);
    EXPECT_EQ(state(), ERROR);
    outb(DATA, 0x00);
    EXPECT_EQ(inb(DATA), 0x02);
    outb(DATA, 0x68);
    EXPECT_EQ(state(), IDLE);
    inb(DATA);

    // The interface answers normally afterwards.
    EXPECT_EQ(transact({0x18, 0x31}), (std::vector<uint8_t>{0x1C, 0x31, 0x00, 0x00}));
}

} // namespace
