// ipmi-bmc-extern behind isa-ipmi-kcs, with the test as the BMC program at
// the other end of a socket character device: the greeting, request and
// response frames with escapes and checksums, the control commands, the
// time-out, an overlong response and a lost peer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hw/ipmi/ipmi_test_util.h"

namespace {

enum { DATA = 0xCA2, CMD = 0xCA3 };
enum { OBF = 1, IBF = 2, SMS_ATN = 4 };
enum { IDLE = 0x00, READ = 0x40, WRITE = 0x80 };

class ExternBmcYtest : public IpmiYtestFixture {
protected:
    void SetUp() override
    {
        IpmiYtestFixture::SetUp();
        std::string path = dir_ + "/bmc.sock";
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, path.c_str());
        ASSERT_EQ(bind(lfd_, (sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(lfd_, 1), 0);
        ASSERT_TRUE(start({"-machine", "pc,i8042=off", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                           "64", "-chardev", "socket,id=c0,path=" + path, "-device",
                           "ipmi-bmc-extern,id=bmc0,chardev=c0", "-device", "isa-ipmi-kcs,bmc=bmc0", "-ymp",
                           "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
        peer_ = accept(lfd_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override
    {
        if (peer_ >= 0) close(peer_);
        if (lfd_ >= 0) close(lfd_);
        IpmiYtestFixture::TearDown();
    }

    // Bytes from the engine up to and including an end byte (0xA0/0xA1).
    std::vector<uint8_t> read_frame()
    {
        std::vector<uint8_t> f;
        for (;;) {
            pollfd p = {peer_, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) {
                ADD_FAILURE() << "the engine sent nothing";
                return f;
            }
            uint8_t b;
            if (read(peer_, &b, 1) != 1) {
                ADD_FAILURE() << "peer connection ended";
                return f;
            }
            f.push_back(b);
            if (b == 0xA0 || b == 0xA1) {
                return f;
            }
        }
    }
    void send_bytes(const std::vector<uint8_t> &b) { ASSERT_EQ(write(peer_, b.data(), b.size()), (ssize_t)b.size()); }

    uint8_t state() { return inb(CMD) & 0xC0; }
    // The request written into the KCS registers; its last byte hands it
    // to the BMC.
    void kcs_write(const std::vector<uint8_t> &req)
    {
        outb(CMD, 0x61);
        inb(DATA);
        for (size_t i = 0; i + 1 < req.size(); i++) {
            outb(DATA, req[i]);
            inb(DATA);
        }
        outb(CMD, 0x62);
        inb(DATA);
        outb(DATA, req.back());
    }
    // Waits for the answer (the interface leaves WRITE) and reads it.
    std::vector<uint8_t> kcs_read()
    {
        for (int guard = 0; guard < 200000 && state() == WRITE; guard++) {
        }
        std::vector<uint8_t> rsp;
        for (int guard = 0; guard < 400 && state() == READ; guard++) {
            rsp.push_back(inb(DATA));
            outb(DATA, 0x68);
        }
        EXPECT_EQ(state(), IDLE);
        inb(DATA);
        return rsp;
    }
    void wait_status(uint8_t mask, uint8_t want)
    {
        int guard = 0;
        while ((inb(CMD) & mask) != want && guard++ < 200000) {
        }
        EXPECT_EQ(inb(CMD) & mask, want);
    }
    int lfd_ = -1, peer_ = -1;
};

TEST_F(ExternBmcYtest, FramesCommandsAndFailures)
{
    // The greeting: version 1, then the capabilities of the PC machine;
    // then the notice of the start-up reset.
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0xFF, 0x01, 0xA1}));
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x08, 0x3F, 0xA1}));
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x04, 0xA1}));

    // A request whose data needs escaping; message id 0.
    kcs_write({0x18, 0x01, 0xA0, 0xAA});
    // Checksum: -(0x18 + 0x01 + 0xA0 + 0xAA) = 0x9D.
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x00, 0x18, 0x01, 0xAA, 0xB0, 0xAA, 0xBA, 0x9D, 0xA0}));
    // The answer, sent in one burst with an escaped 0xA1 data byte:
    // id 0, 1C 01 00 A1, checksum -(0x1C + 0x01 + 0xA1) = 0x42.
    send_bytes({0x00, 0x1C, 0x01, 0x00, 0xAA, 0xB1, 0x42, 0xA0});
    EXPECT_EQ(kcs_read(), (std::vector<uint8_t>{0x1C, 0x01, 0x00, 0xA1}));

    // Attention from the BMC, and cleared again.
    send_bytes({0x01, 0xA1});
    wait_status(SMS_ATN, SMS_ATN);
    send_bytes({0x00, 0xA1});
    wait_status(SMS_ATN, 0);

    // A response with a wrong checksum is dropped; 4 s later the guest
    // gets 0xC3 (time-out). Message id 1.
    kcs_write({0x18, 0x31});
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x01, 0x18, 0x31, 0xB6, 0xA0}));
    send_bytes({0x01, 0x1C, 0x31, 0x00, 0x00, 0x00, 0xA0, 0x01, 0xA1});
    wait_status(SMS_ATN, SMS_ATN);  // the bytes before it were taken
    EXPECT_EQ(state(), WRITE);
    clock_step(4000000000LL);
    EXPECT_EQ(kcs_read(), (std::vector<uint8_t>{0x1C, 0x31, 0xC3}));
    send_bytes({0x00, 0xA1});

    // An overlong response: NetFn, command and 0xC6. Message id 2.
    kcs_write({0x18, 0x31});
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x02, 0x18, 0x31, 0xB5, 0xA0}));
    std::vector<uint8_t> big = {0x02, 0x1C, 0x31, 0x00};
    big.resize(400, 0x11);
    big.push_back(0xA0);
    send_bytes(big);
    EXPECT_EQ(kcs_read(), (std::vector<uint8_t>{0x1C, 0x31, 0xC6}));

    // Bytes in an escape before a command end: dropped with a message;
    // a command frame after it still works.
    send_bytes({0xAA, 0xA1, 0x01, 0xA1});
    wait_status(SMS_ATN, SMS_ATN);

    // The peer goes away: attention drops, and requests get 0xD2.
    close(peer_);
    peer_ = -1;
    wait_status(SMS_ATN, 0);
    kcs_write({0x18, 0x01});
    EXPECT_EQ(kcs_read(), (std::vector<uint8_t>{0x1C, 0x01, 0xD2}));
}

// Every machine reset is announced to the BMC program (command 0x04):
// the one at start-up after the greeting, and the one the program itself
// asks for with its reset command.
TEST_F(ExternBmcYtest, MachineResetsAreAnnounced)
{
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0xFF, 0x01, 0xA1}));
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x08, 0x3F, 0xA1}));
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x04, 0xA1}));
    send_bytes({0x04, 0xA1});
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x04, 0xA1}));
    // Requests still go through after it.
    kcs_write({0x18, 0x01});
    EXPECT_EQ(read_frame(), (std::vector<uint8_t>{0x00, 0x18, 0x01, 0xE7, 0xA0}));
    send_bytes({0x00, 0x1C, 0x01, 0x00, 0xE3, 0xA0});
    EXPECT_EQ(kcs_read(), (std::vector<uint8_t>{0x1C, 0x01, 0x00}));
}

} // namespace
