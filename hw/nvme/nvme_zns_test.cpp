// Zone random write areas and zone descriptor extensions of zoned
// namespaces through the test protocol: the zoned Identify data, writes
// out of order inside the area, implicit and explicit flushes, the area
// resources, extensions set and reported, the refusals of each, and zone
// appends to protected zoned namespaces.

#include "hw/nvme/nvme_ytest_fixture.h"

namespace {

using namespace nvme_ytest;

// 16 zones of 128 blocks (512 bytes) on a 1 MiB image.
constexpr uint32_t kZone = 128;

struct Zone {
    uint8_t state, za;
    uint64_t wp;
    std::vector<uint8_t> ext;
};

class NvmeZnsYtest : public NvmeYtest {
protected:
    // Namespace 2 is zoned with the given options; namespace 3 (when
    // OTHER is set) is zoned with those.
    void start_zoned(const std::string &opts, const std::string &other = "")
    {
        std::vector<std::string> more;
        for (int i = 0; i < (other.empty() ? 1 : 2); i++) {
            std::string img = dir_ + "/zoned" + std::to_string(i) + ".raw";
            std::string mk = "truncate -s 1M '" + img + "'";
            ASSERT_EQ(system(mk.c_str()), 0);
            std::string id = "z" + std::to_string(i);
            more.insert(more.end(), {"-drive", "file=" + img + ",format=raw,if=none,id=" + id, "-device",
                                     "nvme-ns,drive=" + id + ",zoned=on,zoned.zone_size=64K" +
                                         (i ? other : opts)});
        }
        start_q35("", more);
        enable(6);
        create_io_queues();
    }
    static uint64_t le(const std::vector<uint8_t> &b, size_t off, int n)
    {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) v = v << 8 | b[off + i];
        return v;
    }
    Cmd zone_cmd(uint8_t opc, uint64_t slba, uint32_t cdw12, uint32_t cdw13, uint32_t nsid = 2)
    {
        Cmd c;
        c.opc = opc;
        c.nsid = nsid;
        c.prp1 = kData;
        c.cdw10 = (uint32_t)slba;
        c.cdw11 = (uint32_t)(slba >> 32);
        c.cdw12 = cdw12;
        c.cdw13 = cdw13;
        return c;
    }
    uint16_t write(uint64_t slba, uint32_t nlb, uint8_t fill, uint32_t nsid = 2)
    {
        mem_write(kData, std::vector<uint8_t>(512 * nlb, fill));
        return io(zone_cmd(0x01, slba, nlb - 1, 0, nsid)).status;
    }
    uint16_t send(uint64_t slba, uint32_t cdw13, uint32_t nsid = 2)
    {
        return io(zone_cmd(0x79, slba, 0, cdw13, nsid)).status;
    }
    // Zone Z from a report (extended with EXT bytes of extension).
    Zone zone(uint32_t z, uint32_t ext = 0, uint32_t nsid = 2)
    {
        uint32_t entry = 64 + ext, size = 64 + entry;
        EXPECT_EQ(io(zone_cmd(0x7A, z * kZone, size / 4 - 1, ext ? 1 : 0, nsid)).status, 0);
        std::vector<uint8_t> r = mem_read(kData, size);
        return {(uint8_t)(r[64 + 1] >> 4), r[64 + 2], le(r, 64 + 24, 8),
                std::vector<uint8_t>(r.begin() + 128, r.begin() + 64 + entry)};
    }
    std::vector<uint8_t> read(uint64_t slba)
    {
        EXPECT_EQ(io(zone_cmd(0x02, slba, 0, 0)).status, 0);
        return mem_read(kData, 512);
    }
};

// A zone random write area of 16 blocks flushed in units of 4, two of them.
constexpr const char *kZrwa = ",zoned.zrwas=8K,zoned.zrwafg=2K,zoned.numzrwa=2,zoned.max_active=4";

TEST_F(NvmeZnsYtest, IdentifyNamesAreasAndExtensions)
{
    start_zoned(std::string(kZrwa) + ",zoned.descr_ext_size=128", "");
    Cmd id;
    id.opc = 0x06;
    id.nsid = 2;
    id.prp1 = kData;
    id.cdw10 = 0x05;
    id.cdw11 = 2u << 24;
    ASSERT_EQ(admin(id).status, 0);
    std::vector<uint8_t> d = mem_read(kData, 4096);
    EXPECT_EQ(le(d, 2, 2), 2u) << "OZCS: areas supported";
    EXPECT_EQ(le(d, 4, 4), 3u) << "MAR";
    EXPECT_EQ(le(d, 44, 4), 2u) << "NUMZRWA";
    EXPECT_EQ(le(d, 48, 2), 4u) << "ZRWAFG";
    EXPECT_EQ(le(d, 50, 2), 16u) << "ZRWASZ";
    EXPECT_EQ(d[52], 1u) << "ZRWACAP: explicit flushes";
    EXPECT_EQ(le(d, 2816, 8), kZone) << "ZSZE";
    EXPECT_EQ(d[2816 + 8], 2u) << "ZDES: 128 bytes";
}

// Writes land anywhere inside the area ahead of the write pointer; the
// write pointer moves only by flushes: implicit ones when a write reaches
// past the area, explicit ones up to a named block.
TEST_F(NvmeZnsYtest, RandomWriteAreaTakesWritesOutOfOrder)
{
    start_zoned(kZrwa);
    ASSERT_EQ(send(0, 0x203), 0) << "open zone 0 with an area";
    Zone z = zone(0);
    EXPECT_EQ(z.state, 0x3);
    EXPECT_EQ(z.za & 0x08, 0x08) << "area valid";
    EXPECT_EQ(write(8, 4, 0xA8), 0) << "ahead of the write pointer";
    EXPECT_EQ(write(0, 4, 0xA0), 0) << "then behind it";
    EXPECT_EQ(zone(0).wp, 0u) << "nothing committed yet";
    // Blocks 20..27 reach past the area's end (15): 12 blocks, a whole
    // number of flush units, are committed.
    EXPECT_EQ(write(20, 8, 0xB4), 0);
    EXPECT_EQ(zone(0).wp, 12u);
    EXPECT_EQ(read(8), std::vector<uint8_t>(512, 0xA8));
    EXPECT_EQ(read(0), std::vector<uint8_t>(512, 0xA0));
    EXPECT_EQ(read(27), std::vector<uint8_t>(512, 0xB4));
    // An explicit flush through block 19 commits 8 more.
    EXPECT_EQ(send(19, 0x11), 0);
    EXPECT_EQ(zone(0).wp, 20u);
    struct Case {
        const char *what;
        Cmd c;
        uint16_t status;
    } cases[] = {
        {"write behind the area", zone_cmd(0x01, 19, 0, 0), 0x41BC},
        {"write past twice the area", zone_cmd(0x01, 20 + 30, 3, 0), 0x41BC},
        {"flush behind the write pointer", zone_cmd(0x79, 19, 0, 0x11), 0x41B8},
        {"flush past the area", zone_cmd(0x79, 20 + 17, 0, 0x11), 0x41B8},
        {"flush of no whole unit", zone_cmd(0x79, 21, 0, 0x11), 0x4002},
        {"flush with select all", zone_cmd(0x79, 0, 0, 0x111), 0x4002},
        {"flush of a zone without an area", zone_cmd(0x79, 3 * kZone + 3, 0, 0x11), 0x4002},
        {"append to a zone with an area", zone_cmd(0x7D, 0, 0, 0), 0x41B6},
        {"flush past the last zone", zone_cmd(0x79, 16 * kZone, 0, 0x11), 0x4080},
    };
    for (const Case &c : cases) {
        mem_write(kData, std::vector<uint8_t>(4 * 512, 0xEE));
        EXPECT_EQ(io(c.c).status, c.status) << c.what;
    }
    z = zone(0);
    EXPECT_EQ(z.wp, 20u) << "refusals commit nothing";
    EXPECT_EQ(z.state, 0x3);
    EXPECT_EQ(read(20), std::vector<uint8_t>(512, 0xB4));
    // Flushing to the zone's capacity finishes it and gives the area back.
    for (uint64_t at = 32; at <= kZone; at += 16) {
        ASSERT_EQ(write(at - 12, 12, 0xC0), 0) << at;
    }
    ASSERT_EQ(send(kZone - 1, 0x11), 0);
    z = zone(0);
    EXPECT_EQ(z.state, 0xE) << "full";
    EXPECT_EQ(z.za & 0x08, 0) << "area returned";
}

// Two areas: a third zone gets one only after finish or reset returns one.
TEST_F(NvmeZnsYtest, AreasAreALimitedResource)
{
    start_zoned(kZrwa, "");
    ASSERT_EQ(send(0, 0x203), 0);
    ASSERT_EQ(send(kZone, 0x203), 0);
    EXPECT_EQ(send(2 * kZone, 0x203), 0x41B7) << "no area left";
    EXPECT_EQ(zone(2).state, 0x1) << "the refused zone stays empty";
    ASSERT_EQ(send(kZone, 0x02), 0) << "finish zone 1";
    EXPECT_EQ(send(2 * kZone, 0x203), 0);
    ASSERT_EQ(send(0, 0x04), 0) << "reset zone 0";
    EXPECT_EQ(zone(0).za, 0);
    // An open zone without an area takes the returned one.
    ASSERT_EQ(send(3 * kZone, 0x03), 0);
    EXPECT_EQ(send(3 * kZone, 0x203), 0);
    EXPECT_EQ(zone(3).za & 0x08, 0x08);
    EXPECT_EQ(send(4 * kZone, 0x203), 0x41B7);
    ASSERT_EQ(send(5 * kZone, 0x03), 0);
    EXPECT_EQ(send(5 * kZone, 0x203), 0x41B7) << "an open zone takes no area that is not free";
    EXPECT_EQ(zone(5).za & 0x08, 0);
    // Opening again with the flag takes nothing more.
    EXPECT_EQ(send(3 * kZone, 0x203), 0);
    ASSERT_EQ(send(3 * kZone, 0x02), 0);
    EXPECT_EQ(send(4 * kZone, 0x203), 0);
}

TEST_F(NvmeZnsYtest, NamespaceWithoutAreasRefusesThem)
{
    start_zoned("");
    EXPECT_EQ(send(0, 0x203), 0x41B6);
    EXPECT_EQ(send(0, 0x11), 0x41B6);
    EXPECT_EQ(zone(0).state, 0x1);
    EXPECT_EQ(io(zone_cmd(0x7A, 0, (64 + 128) / 4 - 1, 1)).status, 0x4002)
        << "extended report without extensions";
    EXPECT_EQ(send(0, 0x10), 0x4002) << "extension without extensions";
}

// An extension makes an Empty zone Closed (and active); the extended
// report carries it after the descriptor; a reset drops it.
TEST_F(NvmeZnsYtest, DescriptorExtensionsAreSetAndReported)
{
    start_zoned(",zoned.descr_ext_size=64,zoned.max_active=2");
    std::vector<uint8_t> ext(64);
    for (size_t i = 0; i < ext.size(); i++) ext[i] = (uint8_t)(0x40 + i);
    mem_write(kData, ext);
    ASSERT_EQ(io(zone_cmd(0x79, kZone, 0, 0x10)).status, 0);
    Zone z = zone(1, 64);
    EXPECT_EQ(z.state, 0x4) << "closed";
    EXPECT_EQ(z.za & 0x80, 0x80) << "extension valid";
    EXPECT_EQ(z.ext, ext);
    EXPECT_EQ(zone(0, 64).ext, std::vector<uint8_t>(64, 0)) << "no extension: zeroes";
    // The zone is no longer Empty: refused, but the bytes are kept.
    std::vector<uint8_t> other(64, 0x99);
    mem_write(kData, other);
    EXPECT_EQ(io(zone_cmd(0x79, kZone, 0, 0x10)).status, 0x41BF);
    EXPECT_EQ(zone(1, 64).ext, other);
    // One more active zone fits, a third does not.
    mem_write(kData, ext);
    EXPECT_EQ(io(zone_cmd(0x79, 2 * kZone, 0, 0x10)).status, 0);
    EXPECT_EQ(io(zone_cmd(0x79, 3 * kZone, 0, 0x10)).status, 0x41BD);
    EXPECT_EQ(zone(3).state, 0x1);
    EXPECT_EQ(io(zone_cmd(0x79, 0, 0, 0x110)).status, 0x4002) << "select all";
    EXPECT_EQ(io(zone_cmd(0x7A, 0, (64 + 128) / 4 - 1, 2)).status, 0x4002) << "unknown report";
    // A report of 64 + 100 bytes holds no whole extended entry.
    EXPECT_EQ(io(zone_cmd(0x7A, 0, (64 + 100) / 4 - 1, 1)).status, 0);
    EXPECT_EQ(le(mem_read(kData, 8), 0, 8), 16u);
    ASSERT_EQ(send(kZone, 0x04), 0);
    z = zone(1, 64);
    EXPECT_EQ(z.state, 0x1);
    EXPECT_EQ(z.za, 0);
    EXPECT_EQ(z.ext, std::vector<uint8_t>(64, 0));
    // The reset zone's active count came back.
    EXPECT_EQ(io(zone_cmd(0x79, 3 * kZone, 0, 0x10)).status, 0);
}

// Disabling the controller while a reset of all zones goes from zone to
// zone: each step still running is cancelled in turn, none outlives the
// queues, and the controller enabled again finds every zone empty.
TEST_F(NvmeZnsYtest, ControllerResetDuringAResetOfAllZones)
{
    start_zoned("");
    for (uint32_t z = 0; z < 16; z++) ASSERT_EQ(write(z * kZone, 1, 0xA5), 0);
    submit(io_, 1, kIoSq, kIoEntries, zone_cmd(0x79, 0, 0, 0x104));
    out("writel", kBar + 0x14, 0);
    EXPECT_EQ(in("readl", kBar + 0x1C) & 1, 0u) << "disabled";
    enable(6);
    create_io_queues();
    for (uint32_t z = 0; z < 16; z++) {
        Zone d = zone(z);
        EXPECT_EQ(d.state, 0x1) << "zone " << z << " empty";
        EXPECT_EQ(d.wp, z * kZone);
    }
    EXPECT_EQ(read(0), std::vector<uint8_t>(512, 0));
}

struct Refusal {
    const char *opts;
    const char *message;
};

TEST_F(NvmeZnsYtest, RealizeRefusals)
{
    const Refusal cases[] = {
        {",zoned.descr_ext_size=65", "zone descriptor extension size must be a multiple of 64B"},
        {",zoned.descr_ext_size=16384", "zone descriptor extension size is too large"},
        {",zoned.zrwas=1000",
         "zone random write area size (zoned.zrwas 1000) must be a multiple of the logical block "
         "size (logical_block_size 512)"},
        {",zoned.zrwas=8K,zoned.zrwafg=3K",
         "zone random write area size (zoned.zrwas 8192) must be a multiple of the zone random "
         "write area flush granularity (zoned.zrwafg, 3072)"},
        {",zoned.zrwas=8K,zoned.zrwafg=0",
         "zone random write area size (zoned.zrwas 8192) must be a multiple of the zone random "
         "write area flush granularity (zoned.zrwafg, 0)"},
        {",zoned.zrwas=8K,zoned.zrwafg=256",
         "must be a multiple of the zone random write area flush granularity (zoned.zrwafg, 256)"},
        {",zoned.zrwas=64M", "zone random write area size (zoned.zrwas 67108864) is too large"},
        {",zoned.zrwas=8K,zoned.numzrwa=5,zoned.max_active=4",
         "number of zone random write area resources (zoned.numzrwa, 5) must be less than or "
         "equal to maximum active resources (zoned.max_active_zones, 4)"},
    };
    for (const Refusal &c : cases) {
        errors_.clear();
        std::string img = dir_ + "/refused.raw";
        std::string mk = "truncate -s 1M '" + img + "'";
        ASSERT_EQ(system(mk.c_str()), 0);
        start({"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
               "-nodefaults", "-accel", "ytest", "-drive",
               "file=" + img + ",format=raw,if=none,id=z0", "-device", "nvme,serial=R,addr=04.0,id=c0",
               "-device", std::string("nvme-ns,bus=c0,drive=z0,zoned=on,zoned.zone_size=64K") + c.opts});
        std::string text = wait_engine_exit();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.opts << ": " << text;
    }
}

// Appends with protection information: a type 1 namespace needs PIREMAP,
// which moves the command's reference tag to where the data lands; a
// type 3 one refuses it.
TEST_F(NvmeZnsYtest, AppendsRemapProtectionInformation)
{
    start_zoned(",ms=8,pi=1", ",ms=8,pi=3");
    const uint32_t pract = 1u << 29, piremap = 1u << 25, refcheck = 1u << 26;
    mem_write(kData, std::vector<uint8_t>(512, 0x61));
    EXPECT_EQ(io(zone_cmd(0x7D, 0, pract, 0)).status, 0x4181) << "type 1 without PIREMAP";
    EXPECT_EQ(io(zone_cmd(0x7D, 0, pract, 0, 3)).status, 0) << "type 3 without";
    EXPECT_EQ(io(zone_cmd(0x7D, 0, pract | piremap, 0, 3)).status, 0x4181) << "type 3 with";
    Cqe e = io(zone_cmd(0x7D, 0, pract | piremap, 0));
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.result, 0u);
    // The host tags both appends from the zone's start: the second lands
    // at block 1 with tag 1.
    e = io(zone_cmd(0x7D, 0, pract | piremap, 0));
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.result, 1u);
    Cmd rd = zone_cmd(0x02, 1, refcheck, 0);
    rd.cdw14 = 1;
    EXPECT_EQ(io(rd).status, 0);
    EXPECT_EQ(mem_read(kData, 512), std::vector<uint8_t>(512, 0x61));
}

}  // namespace
