// "ramfb" on the Q35 board through the test protocol: the guest writes the
// record "etc/ramfb" with fw_cfg DMA and the screen dump shows guest RAM.
// A table of records the device must take or leave, each after a valid
// one, so that a refused record is seen to keep the old picture; saved
// state carries the record to a fresh engine.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hw/display/display_test_util.h"

namespace {

constexpr unsigned kCtl = 0x510, kData = 0x511, kDma = 0x514;
constexpr uint64_t kRamSize = 64ull << 20;
constexpr uint64_t kDesc = 0x1000, kRecord = 0x2000;
constexpr uint64_t kFbA = 0x100000, kFbB = 0x200000;
constexpr size_t kPattern = 64 * 1024;

constexpr uint32_t fourcc(const char *s)
{
    return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
           (uint32_t)(uint8_t)s[3] << 24;
}

std::vector<std::string> board(const std::string &device = "ramfb")
{
    return {"-machine", "pc-q35-11.1,vmport=off,smbus=off", "-m", "64", "-nodefaults", "-vga", "none",
            "-device", device, "-accel", "ytest"};
}

struct Record {
    uint64_t addr;
    uint32_t fourcc, flags, width, height, stride;
};

void put_be(std::vector<uint8_t> &v, uint64_t x, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) v.push_back((uint8_t)(x >> (8 * i)));
}

// The guest's side: the file's key from the directory, the record by DMA,
// and a mirror of the RAM it wrote, from which the expected picture is
// computed.
class RamfbGuest {
public:
    explicit RamfbGuest(DisplayBoard &b) : b_(b), mirror_(kFbB + kPattern + (1u << 20)) {}

    int key()
    {
        if (key_ >= 0) return key_;
        b_.io_write(kCtl, 0x19, 2);
        unsigned count = 0;
        for (int i = 0; i < 4; i++) count = count << 8 | (unsigned)b_.io_read(kData, 1);
        for (unsigned f = 0; f < count; f++) {
            uint8_t entry[64];
            for (uint8_t &c : entry) c = (uint8_t)b_.io_read(kData, 1);
            if (!strcmp((const char *)entry + 8, "etc/ramfb")) {
                EXPECT_EQ(entry[0] << 24 | entry[1] << 16 | entry[2] << 8 | entry[3], 28);
                key_ = entry[4] << 8 | entry[5];
            }
        }
        return key_;
    }

    // Writes LEN bytes of the record at OFFSET of the file; the DMA status.
    uint32_t write_record(const Record &r, unsigned offset = 0, unsigned len = 28)
    {
        std::vector<uint8_t> bytes;
        put_be(bytes, r.addr, 8);
        put_be(bytes, r.fourcc, 4);
        put_be(bytes, r.flags, 4);
        put_be(bytes, r.width, 4);
        put_be(bytes, r.height, 4);
        put_be(bytes, r.stride, 4);
        b_.mem_write(kRecord, std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + len));
        int k = key();
        if (offset) {
            // Select, then skip to the offset, then write.
            dma((uint32_t)k << 16 | 0x0C, offset, 0);
            dma(0x10, len, kRecord);
        } else {
            dma((uint32_t)k << 16 | 0x18, len, kRecord);
        }
        return status_;
    }

    void fill(uint64_t addr, size_t n, uint32_t seed)
    {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; i++) {
            seed = seed * 1103515245u + 12345u;
            bytes[i] = (uint8_t)(seed >> 16);
        }
        b_.mem_write(addr, bytes);
        memcpy(mirror_.data() + addr, bytes.data(), n);
    }

    // The picture a record shows, as the dump gives it (RGB).
    PpmImage expected(const Record &r) const
    {
        int bpp = r.fourcc == fourcc("RG24") ? 3 : 4;
        uint32_t stride = r.stride ? r.stride : r.width * bpp;
        PpmImage img;
        img.width = (int)r.width;
        img.height = (int)r.height;
        for (uint32_t y = 0; y < r.height; y++) {
            for (uint32_t x = 0; x < r.width; x++) {
                uint8_t p[4] = {};
                uint64_t at = r.addr + (uint64_t)y * stride + x * bpp;
                if (at + bpp <= mirror_.size()) memcpy(p, mirror_.data() + at, (size_t)bpp);
                bool bgr = r.fourcc == fourcc("XB24") || r.fourcc == fourcc("AB24");
                img.rgb.push_back(bgr ? p[0] : p[2]);
                img.rgb.push_back(p[1]);
                img.rgb.push_back(bgr ? p[2] : p[0]);
            }
        }
        return img;
    }

    PpmImage dump()
    {
        const std::string path = b_.dir() + "/dump.ppm";
        EXPECT_EQ(b_.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + path + R"("}})"),
                  R"({"return": {}})");
        PpmImage img;
        EXPECT_TRUE(read_ppm(path, &img));
        return img;
    }

private:
    void dma(uint32_t control, uint32_t length, uint64_t address)
    {
        std::vector<uint8_t> d;
        put_be(d, control, 4);
        put_be(d, length, 4);
        put_be(d, address, 8);
        b_.mem_write(kDesc, d);
        b_.io_write(kDma, 0, 4);
        b_.io_write(kDma + 4, __builtin_bswap32((uint32_t)kDesc), 4);
        std::vector<uint8_t> back = b_.mem_read(kDesc, 4);
        status_ = (uint32_t)back[0] << 24 | back[1] << 16 | back[2] << 8 | back[3];
    }

    DisplayBoard &b_;
    std::vector<uint8_t> mirror_;
    int key_ = -1;
    uint32_t status_ = 0;
};

bool same(const PpmImage &a, const PpmImage &b)
{
    return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

const Record kBase = {kFbA, fourcc("XR24"), 0, 32, 16, 0};

struct RecordCase {
    const char *name;
    Record record;
    bool shown;  // else the base picture stays
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }

class RamfbRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RamfbRecords, ShownOrIgnored)
{
    const RecordCase &c = GetParam();
    DisplayBoard b(board());
    ASSERT_TRUE(b.connected());
    RamfbGuest g(b);
    ASSERT_GE(g.key(), 0);
    g.fill(kFbA, 32 * 16 * 4, 1);
    g.fill(kFbB, kPattern, 2);
    EXPECT_EQ(g.write_record(kBase), 0u);
    ASSERT_TRUE(same(g.dump(), g.expected(kBase)));
    // A record is stored whatever it holds; the device decides what to show.
    EXPECT_EQ(g.write_record(c.record), 0u);
    PpmImage got = g.dump();
    PpmImage want = g.expected(c.shown ? c.record : kBase);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(same(got, want));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RamfbRecords,
    ::testing::Values(
        RecordCase{"Smallest", {kFbB, fourcc("XR24"), 0, 16, 16, 0}, true},
        RecordCase{"WidthTooSmall", {kFbB, fourcc("XR24"), 0, 15, 16, 0}, false},
        RecordCase{"HeightTooSmall", {kFbB, fourcc("XR24"), 0, 16, 15, 0}, false},
        RecordCase{"WidestTaken", {kFbB, fourcc("XR24"), 0, 16000, 16, 0}, true},
        RecordCase{"WidthTooLarge", {kFbB, fourcc("XR24"), 0, 16001, 16, 0}, false},
        RecordCase{"HeightTooLarge", {kFbB, fourcc("XR24"), 0, 16, 12001, 0}, false},
        RecordCase{"ZeroSize", {kFbB, fourcc("XR24"), 0, 0, 0, 0}, false},
        RecordCase{"Stride", {kFbB, fourcc("XR24"), 0, 100, 40, 4096}, true},
        RecordCase{"AlphaIgnored", {kFbB, fourcc("AR24"), 0, 64, 32, 0}, true},
        RecordCase{"BlueFirst", {kFbB, fourcc("XB24"), 0, 64, 32, 0}, true},
        RecordCase{"ThreeBytes", {kFbB, fourcc("RG24"), 0, 64, 32, 0}, true},
        RecordCase{"FlagsNotRead", {kFbB, fourcc("XR24"), 0xFFFFFFFF, 16, 16, 0}, true},
        RecordCase{"UnknownFormat", {kFbB, fourcc("RG16"), 0, 64, 32, 0}, false},
        RecordCase{"NoFormat", {kFbB, 0, 0, 64, 32, 0}, false},
        // Rows that overlap, rows pixman cannot step, a stride beyond int.
        RecordCase{"StrideBelowLine", {kFbB, fourcc("XR24"), 0, 64, 32, 128}, false},
        RecordCase{"StrideNotWords", {kFbB, fourcc("XR24"), 0, 64, 32, 258}, false},
        RecordCase{"ThreeBytesOddWidth", {kFbB, fourcc("RG24"), 0, 17, 16, 0}, false},
        RecordCase{"StrideHuge", {kFbB, fourcc("XR24"), 0, 16, 16, 0x80000000u}, false},
        // The last row beyond the end of RAM, a stride that carries it
        // there, RAM not at all, device memory (the I/O APIC), and an
        // address whose end wraps around.
        RecordCase{"LastRowBeyondRam", {kRamSize - 16 * 15 * 4, fourcc("XR24"), 0, 16, 16, 0}, false},
        RecordCase{"EndsAtRamEnd", {kRamSize - 16 * 16 * 4, fourcc("XR24"), 0, 16, 16, 0}, true},
        RecordCase{"StrideBeyondRam", {kFbB, fourcc("XR24"), 0, 16, 12000, 0x10000}, false},
        RecordCase{"NotRam", {0x100000000ull, fourcc("XR24"), 0, 16, 16, 0}, false},
        RecordCase{"DeviceMemory", {0xFEC00000ull, fourcc("XR24"), 0, 16, 16, 0}, false},
        RecordCase{"AddressWraps", {~0ull - 1023, fourcc("XR24"), 0, 16, 16, 0}, false}),
    [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

TEST(Ramfb, LastRecordBeforeARefreshWins)
{
    DisplayBoard b(board());
    ASSERT_TRUE(b.connected());
    RamfbGuest g(b);
    g.fill(kFbA, 32 * 16 * 4, 3);
    g.fill(kFbB, kPattern, 4);
    // Before any record: the console's own picture.
    PpmImage first = g.dump();
    EXPECT_FALSE(same(first, g.expected(kBase)));
    const Record second = {kFbB, fourcc("XR24"), 0, 48, 20, 0};
    EXPECT_EQ(g.write_record(kBase), 0u);
    EXPECT_EQ(g.write_record(second), 0u);
    EXPECT_TRUE(same(g.dump(), g.expected(second)));
    // The pixels are read from RAM at every refresh.
    g.fill(kFbB, 48 * 20 * 4, 5);
    EXPECT_TRUE(same(g.dump(), g.expected(second)));
    // A record written in two pieces takes effect as a whole at the end.
    Record moved = second;
    moved.addr = kFbA;
    EXPECT_EQ(g.write_record(moved, 0, 8), 0u);
    EXPECT_TRUE(same(g.dump(), g.expected(moved)));
    moved.width = 16;
    EXPECT_EQ(g.write_record(moved, 16, 12), 0u);
    EXPECT_TRUE(same(g.dump(), g.expected(moved)));
}

// Waits for the migration to end; its status.
std::string migration_end(DisplayBoard &b)
{
    for (;;) {
        std::string info = b.ymp().request(R"({"execute": "query-migrate"})");
        for (const char *end : {"completed", "failed", "cancelled"}) {
            if (info.find(std::string(R"("status": ")") + end + "\"") != std::string::npos) return end;
        }
        if (info.empty()) return "engine ended";
        usleep(5000);
    }
}

// The record travels with the machine, and the destination shows the same
// RAM again; with "x-migrate" off it keeps its own picture.
TEST(Ramfb, SavedStateCarriesTheRecord)
{
    for (bool migrate : {true, false}) {
        SCOPED_TRACE(migrate ? "x-migrate on" : "x-migrate off");
        const std::string device = migrate ? "ramfb" : "ramfb,x-migrate=off";
        const Record r = {kFbB, fourcc("XR24"), 0, 40, 24, 256};
        DisplayBoard src(board(device));
        ASSERT_TRUE(src.connected());
        RamfbGuest gs(src);
        gs.fill(kFbB, kPattern, 6);
        EXPECT_EQ(gs.write_record(r), 0u);
        PpmImage shown = gs.dump();
        ASSERT_TRUE(same(shown, gs.expected(r)));
        const std::string file = src.dir() + "/state.mig";
        EXPECT_EQ(src.ymp().request(R"({"execute": "stop"})"), R"({"return": {}})");
        EXPECT_EQ(src.ymp().request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + file + R"("}})"),
                  R"({"return": {}})");
        ASSERT_EQ(migration_end(src), "completed");

        std::vector<std::string> args = board(device);
        args.insert(args.end(), {"-incoming", "defer"});
        DisplayBoard dst(args);
        ASSERT_TRUE(dst.connected());
        EXPECT_EQ(dst.ymp().request(R"({"execute": "migrate-incoming", "arguments": {"uri": "file:)" + file +
                                    R"("}})"),
                  R"({"return": {}})");
        ASSERT_EQ(migration_end(dst), "completed");
        RamfbGuest gd(dst);
        PpmImage after = gd.dump();
        EXPECT_EQ(same(after, shown), migrate);
    }
}

TEST(Ramfb, RefusedWithoutFwCfgDma)
{
    int status = 0;
    std::string err;
    engine_run_batch({"-machine", "pc-q35-11.1", "-nodefaults", "-vga", "none", "-global", "fw_cfg_io.dma_enabled=off",
                      "-device", "ramfb", "-accel", "ytest", "-ymp", "stdio"},
                     R"({"execute": "ymp_capabilities"})" "\n" R"({"execute": "quit"})" "\n", &status, &err);
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("ramfb device requires fw_cfg with DMA"), std::string::npos) << err;
}

}  // namespace
