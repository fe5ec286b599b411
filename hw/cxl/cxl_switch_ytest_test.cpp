// A CXL switch behind a CXL host bridge on Q35, through the test protocol:
// "pxb-cxl" (bus 12) with a "cxl-rp", a "cxl-upstream" below it and two
// "cxl-downstream" ports (port numbers 0 and 1), each with a "cxl-type3"
// on a shared file, and a fixed memory window targeting the host bridge.
// A window access reaches a device only when the upstream port's committed
// HDM decoder sends it to that device's downstream port and the device's
// own decoder is committed; the direct mapping follows the same route.
#include <fcntl.h>
#include <unistd.h>

#include "hw/cxl/cxl_ytest_fixture.h"

namespace {

using cxl_ytest::CxlYtest;

constexpr uint64_t kWin = 0x110000000;
constexpr uint64_t kUsp = 0xE0000000;   // the upstream port's component registers
constexpr uint64_t kDevA = 0xE0100000;  // behind downstream port 0
constexpr uint64_t kDevB = 0xE0200000;  // behind downstream port 1
constexpr uint64_t kMiB = 1ull << 20;

class CxlSwitchYtest : public CxlYtest {
protected:
    std::string file_a_, file_b_;

    void start_switch(const std::vector<std::string> &extra = {})
    {
        file_a_ = dir_ + "/vmem-a";
        file_b_ = dir_ + "/vmem-b";
        for (const std::string &f : {file_a_, file_b_}) {
            int fd = open(f.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 256 * kMiB), 0);
            close(fd);
        }
        std::vector<std::string> args = {"-machine",
                           "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off,cxl=on,"
                           "cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G",
                           "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128",
                           "-object", "memory-backend-file,id=va,size=256M,share=on,mem-path=" + file_a_,
                           "-object", "memory-backend-file,id=vb,size=256M,share=on,mem-path=" + file_b_,
                           "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
                           "-device", "cxl-rp,port=0,bus=cxl.1,id=rp0,chassis=0,slot=2",
                           "-device", "cxl-upstream,bus=rp0,id=us0",
                           "-device", "cxl-downstream,bus=us0,port=0,addr=0.0,id=ds0,chassis=1,slot=1",
                           "-device", "cxl-downstream,bus=us0,port=1,addr=1.0,id=ds1,chassis=1,slot=2",
                           "-device", "cxl-type3,bus=ds0,volatile-memdev=va,id=a",
                           "-device", "cxl-type3,bus=ds1,volatile-memdev=vb,id=b"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(start(args)) << errors_;
        // Firmware's part: buses 13 (upstream port), 14 (downstream ports),
        // 15 and 16 (devices); the upstream port's registers on bus 13,
        // each device's in its downstream port's window.
        pci_write(12, 0, 0x18, 0x00100D0C);
        pci_write(12, 0, 0x20, 0xE0F0E000);
        pci_write(13, 0, 0x18, 0x00100E0D);
        pci_write(13, 0, 0x20, 0xE0F0E010);
        pci_write(13, 0, 0x10, (uint32_t)kUsp | 4);
        pci_write(13, 0, 0x14, 0);
        pci_write(14, 0, 0x18, 0x000F0F0E);
        pci_write(14, 0, 0x20, 0xE010E010);
        pci_write(14, 1 << 3, 0x18, 0x0010100E);
        pci_write(14, 1 << 3, 0x20, 0xE020E020);
        pci_write(15, 0, 0x10, (uint32_t)kDevA | 4);
        pci_write(15, 0, 0x14, 0);
        pci_write(16, 0, 0x10, (uint32_t)kDevB | 4);
        pci_write(16, 0, 0x14, 0);
        for (auto [bus, devfn] : {std::pair{12, 0}, {13, 0}, {14, 0}, {14, 8}, {15, 0}, {16, 0}}) {
            pci_write(bus, devfn, 0x04, 0x6);
        }
    }
};

TEST_F(CxlSwitchYtest, UpstreamPortDecoderRoutesToTheDownstreamPort)
{
    start_switch();
    // The upstream port's component registers answer in its BAR: an HDM
    // decoder capability with its decoders.
    EXPECT_NE(in("readl", kUsp + 0x1000 + 0x128), 0xFFFFFFFFu);

    struct Case {
        const char *name;
        bool usp_commit;
        uint32_t usp_target;  // downstream port number
        bool a_commit, b_commit;
        int lands;            // 0 nowhere, 1 device a, 2 device b
    } const cases[] = {
        {"nothing committed", false, 0, false, false, 0},
        {"devices committed, switch not", false, 0, true, true, 0},
        {"switch to port 0, device a committed", true, 0, true, false, 1},
        {"switch to port 1, device b committed", true, 1, false, true, 2},
        {"switch to port 1, only device a committed", true, 1, true, false, 0},
        {"switch to port 0, only device b committed", true, 0, false, true, 0},
        {"switch to a port that does not exist", true, 7, true, true, 0},
        {"switch to port 0, both committed", true, 0, true, true, 1},
    };
    uint64_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        decoder0(kDevA, kWin, 256 * kMiB, c.a_commit);
        decoder0(kDevB, kWin, 256 * kMiB, c.b_commit);
        decoder0(kUsp, kWin, 256 * kMiB, c.usp_commit, 0, c.usp_target);
        uint64_t off = 0x1000 * ++n, v = 0x5A5A000000000000ull | n;
        out("writeq", kWin + off, v);
        EXPECT_EQ(in("readq", kWin + off), c.lands ? v : 0u);
        EXPECT_EQ(file_qword(file_a_, off), c.lands == 1 ? v : 0u);
        EXPECT_EQ(file_qword(file_b_, off), c.lands == 2 ? v : 0u);
        // A narrow access at an odd address takes the same route.
        out("writew", kWin + off + 0x21, 0xBEEF);
        EXPECT_EQ(in("readw", kWin + off + 0x21), c.lands ? 0xBEEFu : 0u);
    }
    // Re-pointing the switch moves the window from one device to the
    // other without touching the devices' decoders.
    decoder0(kUsp, kWin, 256 * kMiB, true, 0, 1);
    EXPECT_EQ(in("readq", kWin + 0x4000), 0x5A5A000000000004ull);
    decoder0(kUsp, kWin, 256 * kMiB, true, 0, 0);
    EXPECT_EQ(in("readq", kWin + 0x3000), 0x5A5A000000000003ull);
    EXPECT_EQ(in("readq", kWin + 0x4000), 0u);
}

// The switch mailbox CCI on the root bus, driving the upstream port's
// command interface: what a fabric manager in the guest reads about the
// switch and its ports, and the commands a switch does not have.
TEST_F(CxlSwitchYtest, SwitchMailboxCci)
{
    constexpr uint64_t kSwcci = 0xE1000000;
    start_switch({"-device", "cxl-switch-mailbox-cci,bus=pcie.0,addr=05.0,target=us0,id=swcci"});
    const int devfn = 5 << 3;
    EXPECT_EQ(pci_cfg_read(pci_cfg_addr(0, devfn, 0)), 0xA12319E5u);
    EXPECT_EQ(pci_cfg_read(pci_cfg_addr(0, devfn, 8)) >> 16, 0x0C0Bu);
    pci_write(0, devfn, 0x10, (uint32_t)kSwcci | 4);
    pci_write(0, devfn, 0x14, 0);
    pci_write(0, devfn, 0x04, 0x6);
    // Capability array: device status and mailbox, no memory device.
    EXPECT_EQ(in("readq", kSwcci) >> 32 & 0xFFF, 2u);
    EXPECT_EQ(in("readl", kSwcci + 0x20), 0x10002u) << "mailbox, version 1";
    mbox_ = kSwcci + 0x88;

    cxl_ytest::Reply r = mbox(0x0001);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), 18u);
    EXPECT_EQ(cxl_ytest::le(r.out, 0, 2), 0x19E5u) << "the upstream port's ids";
    EXPECT_EQ(cxl_ytest::le(r.out, 2, 2), 0xA128u);
    EXPECT_EQ(cxl_ytest::le(r.out, 8, 8), UINT64_MAX) << "the port's serial number";
    EXPECT_EQ(r.out[16], 11u);
    EXPECT_EQ(r.out[17], 0u);

    r = mbox(0x5100);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), 73u);
    EXPECT_EQ(r.out[0], 0u);
    EXPECT_EQ(r.out[2], 3u) << "two downstream ports and the upstream one";
    EXPECT_EQ(r.out[3], 1u);
    EXPECT_EQ(r.out[4], 0x03u) << "ports 0 and 1 active";
    EXPECT_EQ(r.out[36], 1u);
    EXPECT_EQ(cxl_ytest::le(r.out, 68, 2), 3u);
    EXPECT_EQ(cxl_ytest::le(r.out, 70, 2), 3u);
    EXPECT_EQ(r.out[72], 4u);

    // Port 1 is a downstream port with a type-3 device; port 0 names the
    // upstream port first (both have port number 0 in this switch).
    r = mbox(0x5101, {2, 1, 0});
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), 4u + 32);
    EXPECT_EQ(r.out[0], 2u);
    const uint8_t *dsp = r.out.data() + 4, *usp = r.out.data() + 20;
    EXPECT_EQ(dsp[0], 1u);
    EXPECT_EQ(dsp[1], 3u) << "downstream port";
    EXPECT_EQ(dsp[2], 3u) << "a type-3 device, the port in 256-byte flit mode";
    EXPECT_EQ(dsp[4], 5u);
    EXPECT_EQ(dsp[5], 6u);
    EXPECT_EQ(dsp[6], 16u) << "maximum link width";
    EXPECT_EQ(usp[0], 0u);
    EXPECT_EQ(usp[1], 4u) << "upstream port";
    EXPECT_EQ(usp[2], 0u);
    EXPECT_EQ(usp[4], 0u);
    for (const uint8_t *p : {dsp, usp}) {
        EXPECT_EQ(p[11], 7u);
        EXPECT_EQ(cxl_ytest::le(r.out, (size_t)(p - r.out.data()) + 13, 2), 2u);
        EXPECT_EQ(p[15], 3u);
    }
    struct Case {
        const char *name;
        uint16_t opcode;
        std::vector<uint8_t> in;
        int rc;
        size_t out;
    } cases[] = {
        {"port stats without ports", 0x5101, {}, 0x16, 0},
        {"port stats past the payload", 0x5101, {3, 0, 1}, 0x16, 0},
        {"port stats of an unknown port", 0x5101, {1, 9}, 2, 0},
        {"port stats answer past the payload limit", 0x5101, std::vector<uint8_t>(129, 0), 2, 0},
        {"background status", 0x0002, {}, 0, 8},
        {"timestamp set", 0x0301, {1, 2, 3, 4, 5, 6, 7, 0}, 0, 0},
        {"memory device identify is not a switch command", 0x4000, {}, 3, 0},
        {"events are not a switch command", 0x0100, {0}, 3, 0},
        {"identify with input", 0x0001, {0}, 0x16, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> input = c.in;
        if (input.size() == 129) input[0] = 128;
        r = mbox(c.opcode, input);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out.size(), c.out);
    }
    // The timestamp is the CCI's own, not the devices'.
    r = mbox(0x0300);
    EXPECT_GE(cxl_ytest::le(r.out, 0, 8), 0x0007060504030201ull);
    // The CEL lists the nine switch commands.
    r = mbox(0x0400);
    EXPECT_EQ(cxl_ytest::le(r.out, 24, 4), 9u * 4);
}

TEST_F(CxlSwitchYtest, SwitchMailboxCciNeedsATarget)
{
    errors_.clear();
    start({"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-vga", "none",
           "-device", "cxl-switch-mailbox-cci"});
    EXPECT_NE(wait_engine_exit().find("Target not set"), std::string::npos);
}

}  // namespace
