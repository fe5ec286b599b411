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

    void start_switch()
    {
        file_a_ = dir_ + "/vmem-a";
        file_b_ = dir_ + "/vmem-b";
        for (const std::string &f : {file_a_, file_b_}) {
            int fd = open(f.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 256 * kMiB), 0);
            close(fd);
        }
        ASSERT_TRUE(start({"-machine",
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
                           "-device", "cxl-type3,bus=ds1,volatile-memdev=vb,id=b"}))
            << errors_;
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

}  // namespace
