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
    // The CEL lists the eleven switch commands.
    r = mbox(0x0400);
    EXPECT_EQ(cxl_ytest::le(r.out, 24, 4), 11u * 4);
}

// PERST of a downstream port: asserted, issued 100 ms later, released;
// what the port's device shows meanwhile; the refusals in between.
TEST_F(CxlSwitchYtest, PhysicalPortControl)
{
    constexpr uint64_t kSwcci = 0xE1000000;
    start_switch({"-device", "cxl-switch-mailbox-cci,bus=pcie.0,addr=05.0,target=us0"});
    pci_write(0, 5 << 3, 0x10, (uint32_t)kSwcci | 4);
    pci_write(0, 5 << 3, 0x14, 0);
    pci_write(0, 5 << 3, 0x04, 0x6);
    mbox_ = kSwcci + 0x88;
    // Device B (behind port 1) answers in its BAR before the reset.
    ASSERT_NE(in("readl", kDevB + 0x1000 + 0x128), 0xFFFFFFFFu);
    EXPECT_EQ(mbox(0x5102, {1, 1}).rc, 4) << "de-assert without an assert";
    EXPECT_EQ(mbox(0x5102, {9, 0}).rc, 2) << "no such port";
    EXPECT_EQ(mbox(0x5102, {1, 3}).rc, 2) << "no such operation";
    EXPECT_EQ(mbox(0x5102, {1}).rc, 0x16);
    ASSERT_EQ(mbox(0x5102, {1, 0}).rc, 0);
    EXPECT_EQ(mbox(0x5102, {1, 0}).rc, 4) << "still counting down";
    EXPECT_EQ(mbox(0x5102, {1, 1}).rc, 4) << "not issued yet";
    EXPECT_EQ(mbox(0x5102, {1, 2}).rc, 4);
    clock_step(100000000ull);
    EXPECT_EQ(mbox(0x5102, {1, 0}).rc, 4) << "issued";
    ASSERT_EQ(mbox(0x5102, {1, 1}).rc, 0);
    // The reset cleared the port's bridge windows: its device is gone
    // from the address space until firmware programs the port again.
    EXPECT_EQ(in("readl", kDevB + 0x1000 + 0x128), 0xFFFFFFFFu);
    pci_write(14, 1 << 3, 0x18, 0x0010100E);
    pci_write(14, 1 << 3, 0x20, 0xE020E020);
    pci_write(14, 1 << 3, 0x04, 0x6);
    pci_write(16, 0, 0x10, (uint32_t)kDevB | 4);
    pci_write(16, 0, 0x14, 0);
    pci_write(16, 0, 0x04, 0x6);
    EXPECT_NE(in("readl", kDevB + 0x1000 + 0x128), 0xFFFFFFFFu);
    // A PPB reset, and port 0 (the upstream port's number) untouched.
    EXPECT_EQ(mbox(0x5102, {1, 2}).rc, 0);
    EXPECT_EQ(in("readl", kDevB + 0x1000 + 0x128), 0xFFFFFFFFu);
    EXPECT_NE(in("readl", kDevA + 0x1000 + 0x128), 0xFFFFFFFFu);
}

TEST_F(CxlSwitchYtest, SwitchMailboxCciNeedsATarget)
{
    errors_.clear();
    start({"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-vga", "none",
           "-device", "cxl-switch-mailbox-cci"});
    EXPECT_NE(wait_engine_exit().find("Target not set"), std::string::npos);
}

// A tunnelled command: the switch mailbox CCI carries it to the FM-owned
// interface of the type-3 device below a downstream port, and from there to
// that device's logical device; the fabric manager's dynamic-capacity
// commands run on a device with regions.
class CxlTunnelYtest : public CxlSwitchYtest {
protected:
    static constexpr uint64_t kSwcci = 0xE1000000;
    void SetUp() override
    {
        CxlSwitchYtest::SetUp();
        start_switch({"-device", "cxl-switch-mailbox-cci,bus=pcie.0,addr=05.0,target=us0",
                      "-object", "memory-backend-ram,id=dcm,size=512M",
                      "-device", "cxl-downstream,bus=us0,port=2,addr=2.0,id=ds2,chassis=1,slot=3",
                      "-device", "cxl-type3,bus=ds2,volatile-dc-memdev=dcm,num-dc-regions=2,id=c"});
        pci_write(0, 5 << 3, 0x10, (uint32_t)kSwcci | 4);
        pci_write(0, 5 << 3, 0x14, 0);
        pci_write(0, 5 << 3, 0x04, 0x6);
        mbox_ = kSwcci + 0x88;
    }
    // The outer payload of a tunnel to PORT carrying OPCODE with INNER.
    static std::vector<uint8_t> tunnel(uint8_t port, uint16_t opcode, const std::vector<uint8_t> &inner,
                                       uint8_t tag = 0x5A)
    {
        std::vector<uint8_t> b = {port, 0};
        cxl_ytest::put(b, 2, 12 + inner.size(), 2);
        std::vector<uint8_t> msg = {0, tag, 0, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
        cxl_ytest::put(msg, 5, inner.size(), 3);
        msg.resize(12);
        msg.insert(msg.end(), inner.begin(), inner.end());
        b.insert(b.end(), msg.begin(), msg.end());
        return b;
    }
    // The inner return code and payload of a tunnel that the switch took.
    std::pair<int, std::vector<uint8_t>> through(uint8_t port, uint16_t opcode,
                                                 const std::vector<uint8_t> &inner = {})
    {
        cxl_ytest::Reply r = mbox(0x5300, tunnel(port, opcode, inner));
        EXPECT_EQ(r.rc, 0);
        if (r.out.size() < 16) return {-1, {}};
        size_t n = cxl_ytest::le(r.out, 9, 3);
        EXPECT_EQ(cxl_ytest::le(r.out, 0, 2), n + 12);
        EXPECT_EQ(r.out.size(), n + 16);
        EXPECT_EQ(r.out[4], 1u) << "a response";
        EXPECT_EQ(r.out[5], 0x5Au) << "the request's tag";
        EXPECT_EQ(cxl_ytest::le(r.out, 7, 2), opcode);
        return {(int)cxl_ytest::le(r.out, 12, 2), std::vector<uint8_t>(r.out.begin() + 16, r.out.end())};
    }
};

TEST_F(CxlTunnelYtest, ToTheFmOwnedAndLogicalDevice)
{
    auto [rc, id] = through(1, 0x0001);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(id.size(), 18u);
    EXPECT_EQ(cxl_ytest::le(id, 0, 4), 0x0D938086u);
    EXPECT_EQ(id[16], 9u) << "512-byte messages";
    EXPECT_EQ(id[17], 3u);
    EXPECT_EQ(through(1, 0x0003).second, (std::vector<uint8_t>{9}));
    EXPECT_EQ(through(1, 0x0004, {11}).first, 2);
    EXPECT_EQ(through(1, 0x0004, {10}).second, (std::vector<uint8_t>{10}));
    EXPECT_EQ(through(1, 0x0003).second, (std::vector<uint8_t>{10}));
    EXPECT_EQ(through(1, 0x4000).first, 3) << "not on the FM-owned interface";
    EXPECT_EQ(through(1, 0x0001, {0}).first, 0x16);
    // Tunnelled again, to the logical device: identify and its CEL.
    auto inner = tunnel(0, 0x0001, {});
    auto [rc2, outer] = through(1, 0x5300, inner);
    ASSERT_EQ(rc2, 0);
    ASSERT_EQ(outer.size(), 16u + 18);
    EXPECT_EQ(cxl_ytest::le(outer, 12, 2), 0u);
    EXPECT_EQ(outer[16 + 17], 3u);
    EXPECT_EQ(cxl_ytest::le(through(1, 0x5300, tunnel(0, 0x0400, {})).second, 16 + 24, 4), 3u * 4);
    EXPECT_EQ(through(1, 0x5300, tunnel(1, 0x0001, {})).first, 2) << "only logical device 0";

    struct {
        const char *name;
        std::vector<uint8_t> in;
        int rc;
    } bad[] = {
        {"short", std::vector<uint8_t>(15, 0), 0x16},
        {"size not the input's", [] { auto b = tunnel(1, 1, {}); b[2] = 13; return b; }(), 0x16},
        {"size below a header", [] { auto b = tunnel(1, 1, {}); b[2] = 11; b.pop_back(); return b; }(), 0x16},
        {"inner length past the input", [] { auto b = tunnel(1, 1, {}); b[9] = 200; return b; }(), 0x16},
        {"a response, not a request", [] { auto b = tunnel(1, 1, {}); b[4] = 1; return b; }(), 2},
        {"target type 1", [] { auto b = tunnel(1, 1, {}); b[1] = 1; return b; }(), 2},
        {"no such port", tunnel(7, 1, {}), 2},
        {"the upstream port", tunnel(0, 1, {}), 2},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mbox(0x5300, c.in).rc, c.rc);
    }
}

TEST_F(CxlTunnelYtest, FabricManagerDynamicCapacity)
{
    const uint64_t MiB = 1ull << 20;
    auto [rc, info] = through(2, 0x5600);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(info.size(), 84u);
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[1], 2u);
    EXPECT_EQ(cxl_ytest::le(info, 4, 2), 4u);
    EXPECT_EQ(cxl_ytest::le(info, 8, 2), 2u);
    EXPECT_EQ(cxl_ytest::le(info, 12, 8), 2u) << "512 MiB in 256 MiB units";
    EXPECT_EQ(cxl_ytest::le(info, 20, 8), 2 * MiB);
    EXPECT_EQ(cxl_ytest::le(info, 28, 8), 2 * MiB);
    EXPECT_EQ(through(1, 0x5600).first, 3) << "a device without dynamic capacity";

    auto [rc2, cfg] = through(2, 0x5601, {0, 0, 8, 1});
    ASSERT_EQ(rc2, 0);
    ASSERT_EQ(cfg.size(), 20u + 40);
    EXPECT_EQ(cfg[2], 2u);
    EXPECT_EQ(cfg[3], 1u);
    EXPECT_EQ(cxl_ytest::le(cfg, 4, 8), 256 * MiB);
    EXPECT_EQ(cxl_ytest::le(cfg, 4 + 40, 4), 512u);
    EXPECT_EQ(through(2, 0x5601, {0, 0, 1, 2}).first, 2);

    // An offer of two extents: they wait for the host.
    auto add = [&](uint8_t policy, std::initializer_list<std::pair<uint64_t, uint64_t>> l,
                   int64_t count = -1) {
        std::vector<uint8_t> b = {0, 0, policy, 0};
        b.resize(32);
        cxl_ytest::put(b, 28, count < 0 ? l.size() : (uint64_t)count, 4);
        for (const auto &e : l) {
            size_t at = b.size();
            cxl_ytest::put(b, at, e.first * MiB, 8);
            cxl_ytest::put(b, at + 8, e.second * MiB, 8);
            b.resize(at + 40);
            b[at + 16] = 0x7A;  // tag
        }
        return b;
    };
    EXPECT_EQ(through(2, 0x5604, add(2, {{0, 2}, {256, 4}})).first, 0);
    auto [rc3, cfg2] = through(2, 0x5601, {0, 0, 2, 0});
    EXPECT_EQ(cxl_ytest::le(cfg2, 4 + 80 + 4, 4), 510u) << "available extents";
    struct {
        const char *name;
        std::vector<uint8_t> in;
        int rc;
    } bad[] = {
        {"policy free", add(0, {{8, 2}}), 2},
        {"short", std::vector<uint8_t>(31, 0), 0x16},
        {"count past the payload", add(2, {{8, 2}}, 2), 0x16},
        {"overlapping the offer", add(2, {{0, 2}}), 0x1E},
        {"outside the regions", add(2, {{512, 2}}), 0x0F},
        {"unaligned", add(2, {{9, 1}}), 0x1E},
        {"given twice", add(2, {{8, 2}, {8, 2}}), 0x1E},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(through(2, 0x5604, c.in).first, c.rc);
    }
    EXPECT_EQ(through(2, 0x5604, add(2, {})).first, 0) << "nothing offered";
    // Released before the host took it: refused; with another policy too.
    EXPECT_EQ(through(2, 0x5605, add(1, {{0, 2}})).first, 0x0F);
    EXPECT_EQ(through(2, 0x5605, add(0, {{0, 2}})).first, 2);
    // Nothing accepted yet.
    std::vector<uint8_t> list_in(12, 0);
    cxl_ytest::put(list_in, 4, 10, 4);
    auto [rc4, ext] = through(2, 0x5603, list_in);
    ASSERT_EQ(rc4, 0);
    EXPECT_EQ(ext.size(), 24u);
    EXPECT_EQ(cxl_ytest::le(ext, 12, 4), 0u);
    list_in[0] = 1;
    EXPECT_EQ(through(2, 0x5603, list_in).first, 2) << "host 1";

    // Region configuration: the block size the region supports, not
    // another; refused for a region the device does not have.
    auto set = [&](uint8_t region, uint64_t block, uint8_t sanitize) {
        std::vector<uint8_t> b = {region, 0, 0, 0};
        cxl_ytest::put(b, 4, block, 8);
        b.push_back(sanitize);
        b.resize(16);
        return through(2, 0x5602, b).first;
    };
    EXPECT_EQ(set(1, 2 * MiB, 0), 0);
    EXPECT_EQ(set(1, 4 * MiB, 0), 2);
    EXPECT_EQ(set(1, 3 * MiB, 0), 2);
    EXPECT_EQ(set(1, 0, 0), 2);
    EXPECT_EQ(set(1, 2 * MiB, 1), 3);
    EXPECT_EQ(set(2, 2 * MiB, 0), 3);
    EXPECT_EQ(set(8, 2 * MiB, 0), 3);
}

}  // namespace
