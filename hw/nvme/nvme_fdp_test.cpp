// Flexible data placement through the test protocol: a subsystem with
// two reclaim groups of four reclaim unit handles (8 KiB units, 16 blocks)
// and a namespace placing into handles 0 to 2. Realize refusals, the
// identify and directive bits, the FDP log pages, writes filling reclaim
// units, I/O Management Receive and Send, FDP events, and a subsystem
// without FDP.

#include <string>
#include <vector>

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

// Each reclaim unit holds 8192 / 512 = 16 blocks, and the block counts expected after writes are
// worked out from that size.
constexpr const char *kSubsys = "nvme-subsys,id=s0,fdp=on,fdp.runs=8K,fdp.nrg=2,fdp.nruh=4";

// The helpers build raw commands and share the guest buffer at kData for payloads and results, so
// a result must be read out before the next helper call overwrites it. A test calls start_fdp
// first, since the others need the admin or I/O queues it sets up.
class NvmeFdpYtest : public NvmeYtest {
protected:
    std::vector<std::string> args(const std::string &subsys, const std::string &ns)
    {
        return {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
                "-nodefaults", "-accel", "ytest", "-m", "256",
                "-drive", "file=" + disk_path() + ",format=raw,if=none,id=d0",
                "-device", subsys,
                "-device", "nvme,id=c0,serial=YT-01,subsys=s0,addr=04.0",
                "-device", "nvme-ns,bus=c0,drive=d0,nsid=1" + ns};
    }

    // The BAR address is programmed before the command register turns on memory decoding and bus
    // mastering (0x0006), because enable() needs the registers reachable and the queues live in
    // guest memory. The admin queue must be up before I/O queues can be created through it.
    void start_fdp(const std::string &subsys = kSubsys, const std::string &ns = ",fdp.ruhs=0-2")
    {
        ASSERT_TRUE(start(args(subsys, ns))) << errors_;
        cfg_write(0x10, (uint32_t)kBar);
        cfg_write(0x14, 0);
        cfg_write(0x04, 0x0006);
        enable();
        create_io_queues();
    }

    // Little-endian read that starts at the highest byte and shifts down: bytes 01 40 give 0x40 <<
    // 8 | 0x01 = 0x4001. More than 8 bytes would push the top ones out of the result.
    static uint64_t le(const std::vector<uint8_t> &b, size_t off, int bytes)
    {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; i--) v = v << 8 | b[off + i];
        return v;
    }

    // Zeroes the buffer first so stale data cannot pass for log contents. The length goes in as a
    // zero-based dword count, 64 bytes becoming 15, so bytes must be a non-zero multiple of 4.
    Cqe log(uint8_t lid, uint32_t bytes, uint16_t endgid = 1, uint8_t lsp = 0)
    {
        mem_write(kData, std::vector<uint8_t>(bytes, 0));
        Cmd c;
        c.opc = 0x02;
        c.prp1 = kData;
        c.cdw10 = lid | (uint32_t)lsp << 8 | (bytes / 4 - 1) << 16;
        c.cdw11 = (uint32_t)endgid << 16;
        return admin(c);
    }

    // The block count is zero-based in the command, so nlb must be at least 1. The second PRP
    // entry carries what exceeds one page: 14 blocks are 7168 bytes.
    Cqe write(uint32_t nlb, uint8_t dtype, uint16_t dspec)
    {
        Cmd w;
        w.opc = 0x01;
        w.nsid = 1;
        w.prp1 = kData;
        w.prp2 = kData + 0x1000;
        w.cdw12 = (nlb - 1) | (uint32_t)dtype << 20;
        w.cdw13 = (uint32_t)dspec << 16;
        return io(w);
    }

    // Reclaim Unit Handle Status: descriptors of (pid, ruhid, ruamw).
    std::vector<uint8_t> ruh_status(Cqe *e)
    {
        Cmd r;
        r.opc = 0x12;
        r.nsid = 1;
        r.prp1 = kData;
        r.cdw10 = 1;
        // Room for a 16-byte header and six 32-byte descriptors, 208 bytes, or 52 dwords written
        // as 51.
        r.cdw11 = (16 + 6 * 32) / 4 - 1;
        *e = io(r);
        // The buffer is returned even when the command failed, so callers check the status in e
        // before relying on it.
        return mem_read(kData, 16 + 6 * 32);
    }

    // Sends the identifiers as consecutive 16-bit little-endian values with a zero-based count.
    // The list must not be empty, or the count would wrap.
    Cqe ruh_update(const std::vector<uint16_t> &pids)
    {
        std::vector<uint8_t> b;
        for (uint16_t p : pids) {
            b.push_back((uint8_t)p);
            b.push_back((uint8_t)(p >> 8));
        }
        mem_write(kData, b);
        Cmd s;
        s.opc = 0x1D;
        s.nsid = 1;
        s.prp1 = kData;
        s.cdw10 = 1 | (uint32_t)(pids.size() - 1) << 16;
        return io(s);
    }
};

struct RefusalCase {
    const char *subsys;
    const char *ns;
    const char *message;
};

TEST_F(NvmeFdpYtest, RealizeRefusals)
{
    // Identifiers are 16 bits wide: 65535 groups would use all of them and leave none for 128
    // handles. With four handles the valid numbers are 0 to 3, so 4 is the first one refused.
    const RefusalCase cases[] = {
        {"nvme-subsys,id=s0,fdp=on,fdp.runs=0,fdp.nruh=4", "", "fdp.runs must be non-zero"},
        {"nvme-subsys,id=s0,fdp=on,fdp.nrg=0,fdp.nruh=4", "", "fdp.nrg must be non-zero"},
        {"nvme-subsys,id=s0,fdp=on", "", "fdp.nruh must be non-zero and less than 128"},
        {"nvme-subsys,id=s0,fdp=on,fdp.nruh=129", "", "fdp.nruh must be non-zero and less than 128"},
        {"nvme-subsys,id=s0,fdp=on,fdp.nrg=65535,fdp.nruh=128", "",
         "cannot derive a valid rgif (nruh 128 nrg 65535)"},
        {kSubsys, ",fdp.ruhs=4", "invalid reclaim unit handle identifier"},
        {kSubsys, ",fdp.ruhs=2-1", "invalid reclaim unit handle identifier range"},
        {kSubsys, ",fdp.ruhs=1;1", "duplicate reclaim unit handle identifier: 1"},
        {kSubsys, ",fdp.ruhs=x", "cannot parse reclaim unit handle identifier"},
        {kSubsys, ",fdp.ruhs=0-4", "too many placement handles"},
        {kSubsys, ",zoned=on", "cannot be a zoned- in an FDP configuration"},
    };
    for (const RefusalCase &c : cases) {
        // Text left from the previous case could otherwise satisfy this one's search.
        errors_.clear();
        start(args(c.subsys, c.ns));  // the engine may connect before the device fails
        std::string text = wait_engine_exit();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.subsys << c.ns << ": " << text;
    }
}

TEST_F(NvmeFdpYtest, IdentifyDirectivesAndLogs)
{
    start_fdp("nvme-subsys,id=s0,fdp=on,fdp.runs=8K,fdp.nrg=2,fdp.nruh=128");
    Cmd id;
    id.opc = 0x06;
    id.prp1 = kData;
    id.cdw10 = 1;
    ASSERT_EQ(admin(id).status, 0);
    EXPECT_EQ((le(mem_read(kData + 96, 4), 0, 4) >> 19) & 1, 1u) << "CTRATT FDP";

    Cmd dir;
    dir.opc = 0x1A;
    dir.nsid = 1;
    dir.prp1 = kData;
    dir.cdw10 = 1023;
    dir.cdw11 = 1;
    ASSERT_EQ(admin(dir).status, 0);
    std::vector<uint8_t> d = mem_read(kData, 65);
    // Bit 0 is the identify directive and bit 2 data placement, the type 2 that the writes use.
    // The three bytes start the supported, enabled and persistent bitmaps.
    EXPECT_EQ(d[0], 0x05);
    EXPECT_EQ(d[32], 0x05);
    EXPECT_EQ(d[64], 0x04);

    ASSERT_EQ(log(0x20, 1024).status, 0);
    std::vector<uint8_t> cfg = mem_read(kData, 16 + 64);
    EXPECT_EQ(le(cfg, 4, 4), 16u + 64 + 4 * 128) << "log size";
    // Bit 7 marks the configuration valid and the low bits give 2 identifier bits to the group,
    // which is why group 1 appears as 1 << 14 in placement identifiers.
    EXPECT_EQ(cfg[16 + 2], 0x82) << "FDPA: valid, RGIF 2";
    EXPECT_EQ(le(cfg, 16 + 4, 4), 2u) << "NRG";
    EXPECT_EQ(le(cfg, 16 + 8, 2), 128u) << "NRUH";
    EXPECT_EQ(le(cfg, 16 + 16, 8), 8192u) << "RUNS";

    // An 8-byte header, then 8 bytes per handle, so handle n is at 8 + 8n. Only the first four of
    // the 128 are read.
    ASSERT_EQ(log(0x21, 8 + 8 * 4).status, 0);
    std::vector<uint8_t> ruhu = mem_read(kData, 8 + 8 * 4);
    EXPECT_EQ(le(ruhu, 0, 2), 128u);
    EXPECT_EQ(ruhu[8], 1);
    EXPECT_EQ(ruhu[8 + 16], 1);
    EXPECT_EQ(ruhu[8 + 24], 0) << "handle 3 is not used";

    struct {
        uint8_t lid;
        uint16_t endgid;
        uint16_t status;
    } refusals[] = {{0x20, 2, 0x4002}, {0x22, 0, 0x4002}, {0x23, 2, 0x4002}};
    for (auto &r : refusals) {
        EXPECT_EQ(log(r.lid, 64, r.endgid).status, r.status) << (int)r.lid;
    }
}

TEST_F(NvmeFdpYtest, WritesFillReclaimUnits)
{
    start_fdp();
    const uint16_t pid10 = 1u << 14 | 1;  // group 1, placement handle 1
    Cqe e;
    std::vector<uint8_t> st = ruh_status(&e);
    ASSERT_EQ(e.status, 0);
    ASSERT_EQ(le(st, 14, 2), 6u) << "3 handles x 2 groups";
    // Descriptors go through the groups within each handle: handle 1 in group 1 is at 1 * 2 + 1 =
    // 3.
    EXPECT_EQ(le(st, 16 + 3 * 32, 2), pid10);
    EXPECT_EQ(le(st, 16 + 3 * 32 + 2, 2), 1u);
    EXPECT_EQ(le(st, 16 + 3 * 32 + 8, 8), 16u);

    // The cases run in order and build on each other. Descriptor 3 goes from 16 to 12, then 14
    // blocks use up those 12 and take 2 of a new unit, leaving 14. Descriptor 0 goes from 16 to 11
    // to 8.
    struct {
        uint32_t nlb;
        uint8_t dtype;
        uint16_t dspec;
        size_t desc;  // descriptor of the unit written
        uint64_t left;
    } writes[] = {
        {4, 2, pid10, 3, 12},
        {14, 2, pid10, 3, 14},   // fills the unit, 2 blocks into the next
        {5, 0, pid10, 0, 11},    // no placement directive: handle 0, group 0
        {3, 2, 0x3FFF, 0, 8},    // an invalid placement identifier: the same
    };
    uint64_t total = 0;
    for (auto &w : writes) {
        ASSERT_EQ(write(w.nlb, w.dtype, w.dspec).status, 0);
        total += w.nlb * 512ull;
        st = ruh_status(&e);
        EXPECT_EQ(le(st, 16 + w.desc * 32 + 8, 8), w.left) << w.nlb;
    }
    ASSERT_EQ(log(0x22, 64).status, 0);
    std::vector<uint8_t> stats = mem_read(kData, 48);
    // 4 + 14 + 5 + 3 = 26 blocks, 13312 bytes. Media equals host here because no unit was
    // abandoned part full.
    EXPECT_EQ(le(stats, 0, 8), total) << "host bytes written";
    EXPECT_EQ(le(stats, 16, 8), total) << "media bytes written";
}

TEST_F(NvmeFdpYtest, ManagementSendAndEvents)
{
    start_fdp();
    const uint16_t pid = 1;  // group 0, placement handle 1
    // Enable "reclaim unit not fully written" events on placement handle 1.
    mem_write(kData, {0x00});
    Cmd sf;
    sf.opc = 0x09;
    sf.nsid = 1;
    sf.prp1 = kData;
    sf.cdw10 = 0x1E;
    sf.cdw11 = 1 | 1u << 16;
    sf.cdw12 = 1;
    ASSERT_EQ(admin(sf).status, 0);
    Cmd gf;
    gf.opc = 0x0A;
    gf.nsid = 1;
    gf.prp1 = kData;
    gf.cdw10 = 0x1E;
    // Asks for two event descriptors of two bytes each, so the reply shows type 0 enabled next to
    // type 1 still disabled.
    gf.cdw11 = 1 | 2u << 16;
    ASSERT_EQ(admin(gf).status, 0);
    EXPECT_EQ(mem_read(kData, 4), (std::vector<uint8_t>{0x00, 1, 0x01, 0}));

    ASSERT_EQ(write(6, 2, pid).status, 0);
    // The update abandons the unit with 10 of its 16 blocks unwritten, which raises the event
    // enabled above.
    ASSERT_EQ(ruh_update({pid}).status, 0);
    Cqe e;
    std::vector<uint8_t> st = ruh_status(&e);
    EXPECT_EQ(le(st, 16 + 2 * 32 + 8, 8), 16u) << "a fresh unit";

    // The last argument selects host events. The page has a 64-byte header, so the first event
    // starts at byte 64 and the offsets below count from there.
    ASSERT_EQ(log(0x23, 128, 1, 1).status, 0);
    std::vector<uint8_t> ev = mem_read(kData, 128);
    EXPECT_EQ(le(ev, 0, 4), 1u) << "one host event";
    EXPECT_EQ(ev[64], 0) << "not fully written";
    // Three flags declare the placement identifier, namespace and location fields valid; those are
    // checked next.
    EXPECT_EQ(ev[65], 0x07);
    EXPECT_EQ(le(ev, 66, 2), pid);
    EXPECT_EQ(le(ev, 76, 4), 1u) << "NSID";
    EXPECT_EQ(le(ev, 96, 2), 0u) << "reclaim group";
    EXPECT_EQ(le(ev, 98, 2), 1u) << "reclaim unit handle";
    ASSERT_EQ(log(0x22, 64).status, 0);
    // The 10 skipped blocks count as written: 8192 media bytes for 3072 from the host.
    EXPECT_EQ(le(mem_read(kData + 16, 8), 0, 8), (6 + 10) * 512ull) << "padding counted as media writes";

    // Eight identifiers are refused and seven accepted, and repeats within a list are allowed.
    // Handle 5 is outside the namespace's 0 to 2.
    struct {
        const char *what;
        std::vector<uint16_t> pids;
        uint16_t status;
    } sends[] = {
        {"invalid handle", {5}, 0x4002},
        {"as many identifiers as the limit", {0, 1, 2, 0, 1, 2, 0, 1}, 0x4002},
        {"below the limit", {0, 1, 2, 0, 1, 2, 0}, 0},
    };
    for (auto &s : sends) {
        EXPECT_EQ(ruh_update(s.pids).status, s.status) << s.what;
    }
    Cmd bad;
    bad.opc = 0x12;
    bad.nsid = 1;
    bad.prp1 = kData;
    bad.cdw10 = 2;
    EXPECT_EQ(io(bad).status, 0x4002) << "unknown receive operation";
}

TEST_F(NvmeFdpYtest, SubsystemWithoutFdp)
{
    // The namespace gets no handle list, as there are no reclaim unit handles to place into.
    start_fdp("nvme-subsys,id=s0", "");
    Cqe e;
    ruh_status(&e);
    EXPECT_EQ(e.status, 0x4029);
    EXPECT_EQ(ruh_update({0}).status, 0x4029);
    EXPECT_EQ(log(0x21, 64).status, 0x4029);
    // Unlike the usage page, the configuration page still answers, describing one group with one
    // handle and the valid bit clear.
    ASSERT_EQ(log(0x20, 96).status, 0);
    std::vector<uint8_t> cfg = mem_read(kData, 16 + 24);
    EXPECT_EQ(cfg[16 + 2], 0) << "FDPA";
    EXPECT_EQ(le(cfg, 16 + 4, 4), 1u);
    EXPECT_EQ(le(cfg, 16 + 8, 2), 1u);
    EXPECT_EQ(le(cfg, 16 + 16, 8), 0x06000000u);
    // A write carrying the placement directive still succeeds without FDP.
    EXPECT_EQ(write(1, 2, 0).status, 0);
}

}  // namespace
