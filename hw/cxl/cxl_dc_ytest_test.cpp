// Dynamic capacity of a "cxl-type3" with no static memory and two regions
// carved from one 512 MiB file backend: the machine protocol offers and
// withdraws extents, the guest's mailbox reads the dynamic-capacity event
// records and the configuration, accepts offers and releases capacity, and
// only accepted blocks reach the backend. Hostile extent lists are refused
// with their return codes and leave everything as it was.
#include "hw/cxl/cxl_ytest_fixture.h"
#include "system/engine_test_util.h"
#include "system/ytest_migrate_util.h"

#include <algorithm>
#include <functional>

using namespace cxl_ytest;

namespace {

constexpr uint64_t MiB = 1ull << 20;
const std::string kOk = R"({"return": {})";

std::string err(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

// [{offset, len}, ...] in MiB.
std::string extents(std::initializer_list<std::pair<uint64_t, uint64_t>> l)
{
    std::string s = "[";
    for (const auto &e : l) {
        if (s.size() > 1) s += ", ";
        s += R"({"offset": )" + std::to_string(e.first * MiB) + R"(, "len": )" +
             std::to_string(e.second * MiB) + "}";
    }
    return s + "]";
}

std::string add(const std::string &path, int region, const std::string &ext,
                const std::string &policy = "prescriptive")
{
    return R"({"execute": "cxl-add-dynamic-capacity", "arguments": {"path": ")" + path +
           R"(", "host-id": 0, "selection-policy": ")" + policy + R"(", "region": )" +
           std::to_string(region) + R"(, "extents": )" + ext + "}}";
}

std::string release(const std::string &path, int region, const std::string &ext,
                    const std::string &more = "")
{
    return R"({"execute": "cxl-release-dynamic-capacity", "arguments": {"path": ")" + path +
           R"(", "host-id": 0, "removal-policy": "prescriptive", "region": )" +
           std::to_string(region) + more + R"(, "extents": )" + ext + "}}";
}

// An add response or release payload: {start, length} in MiB.
std::vector<uint8_t> extent_payload(std::initializer_list<std::pair<uint64_t, uint64_t>> l,
                                    int64_t count = -1)
{
    std::vector<uint8_t> b(8, 0);
    put(b, 0, count < 0 ? l.size() : (uint64_t)count, 4);
    for (const auto &e : l) {
        size_t at = b.size();
        put(b, at, e.first * MiB, 8);
        put(b, at + 8, e.second * MiB, 8);
        put(b, at + 16, 0, 8);
    }
    return b;
}

TEST(CxlDc, MachineProtocolRefusals)
{
    const std::string dc = "/machine/peripheral/dc0", plain = "/machine/peripheral/plain";
    engine_expect_exchanges(
        {"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-vga", "none", "-m", "128",
         "-object", "memory-backend-ram,id=m0,size=512M", "-object",
         "memory-backend-ram,id=m1,size=256M", "-device",
         "cxl-type3,id=dc0,volatile-dc-memdev=m0,num-dc-regions=2", "-device",
         "cxl-type3,id=plain,volatile-memdev=m1", "-ymp", "stdio"},
        {{R"({"execute": "ymp_capabilities"})", kOk + "}"},
         {add(dc, 0, extents({{0, 2}}), "free"), err("Selection policy not supported")},
         {release(dc, 0, extents({{0, 2}}), R"(, "forced-removal": true)"),
          err("Forced removal not supported yet")},
         {R"({"execute": "cxl-release-dynamic-capacity", "arguments": {"path": ")" + dc +
              R"(", "host-id": 0, "removal-policy": "tag-based", "region": 0, "extents": []}})",
          err("Removal policy not supported")},
         {add("/machine", 0, extents({{0, 2}})), err("Unable to resolve CXL type 3 device")},
         {add("/nowhere", 0, extents({{0, 2}})), err("Unable to resolve CXL type 3 device")},
         {add(plain, 0, extents({{0, 2}})), err("No dynamic capacity support from the device")},
         {add(dc, 2, extents({{0, 2}})), err("region id is too large")},
         {add(dc, 0, extents({{0, 0}})), err("extent with 0 length is not allowed")},
         {add(dc, 0, R"([{"offset": 1048576, "len": 2097152}])"),
          err("dpa or len is not aligned to region block size")},
         {add(dc, 0, R"([{"offset": 0, "len": 3145728}])"),
          err("dpa or len is not aligned to region block size")},
         {add(dc, 1, extents({{254, 4}})), err("extent range is beyond the region end")},
         {add(dc, 1, R"([{"offset": 18446744073707454464, "len": 4194304}])"),
          err("extent range is beyond the region end")},
         {add(dc, 0, extents({{0, 2}, {0, 2}})), err("duplicate or overlapped extents are detected")},
         {add(dc, 0, extents({{0, 4}, {2, 4}})), err("duplicate or overlapped extents are detected")},
         {release(dc, 0, extents({{0, 2}})), err("cannot release extent with non-existing DPA range")},
         {add(dc, 0, extents({})), kOk + "}"},
         {add(dc, 0, extents({{0, 2}})), kOk + "}"},
         {add(dc, 0, extents({{0, 2}})), err("cannot add DPA again while still pending")},
         {release(dc, 0, extents({{0, 2}})), err("cannot release extent with pending DPA range")},
         {R"({"execute": "quit"})", kOk + "}"}});
}

// Both commands are unstable: a policy that rejects unstable input
// refuses them before they run.
TEST(CxlDc, UnstableCommandsUnderARejectingPolicy)
{
    const std::string dc = "/machine/peripheral/dc0";
    const std::string refused = R"({"error": {"class": "CommandNotFound", "desc": "Unstable command )";
    engine_expect_exchanges(
        {"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-vga", "none", "-m", "128",
         "-compat", "unstable-input=reject", "-object", "memory-backend-ram,id=m0,size=256M",
         "-device", "cxl-type3,id=dc0,volatile-dc-memdev=m0,num-dc-regions=1", "-ymp", "stdio"},
        {{R"({"execute": "ymp_capabilities"})", kOk + "}"},
         {add(dc, 0, extents({{0, 2}})), refused + R"(cxl-add-dynamic-capacity disabled by policy"}})"},
         {release(dc, 0, extents({{0, 2}})),
          refused + R"(cxl-release-dynamic-capacity disabled by policy"}})"},
         {R"({"execute": "quit"})", kOk + "}"}});
}

TEST(CxlDc, RealizeRefusals)
{
    const struct {
        const char *name;
        std::string backend, device, message;
    } cases[] = {
        {"no backend", "", "cxl-type3,num-dc-regions=2", "dynamic capacity must have a backing device"},
        {"region length", "memory-backend-ram,id=m0,size=256M",
         "cxl-type3,volatile-dc-memdev=m0,num-dc-regions=2",
         "backend size is not multiple of region len: 0x8000000"},
        {"base after 128 MiB of static memory", "memory-backend-ram,id=m0,size=256M",
         "cxl-type3,volatile-dc-memdev=m0,num-dc-regions=1,volatile-memdev=m1",
         "DC region base not aligned to 0x10000000"},
        {"nine regions", "memory-backend-ram,id=m0,size=2304M",
         "cxl-type3,volatile-dc-memdev=m0,num-dc-regions=9", "num-dc-regions must be at most 8"},
        {"backend used twice", "memory-backend-ram,id=m0,size=256M",
         "cxl-type3,volatile-dc-memdev=m0,num-dc-regions=1,volatile-memdev=m0",
         "memory backend m0 can't be used multiple times."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults",
                                          "-vga", "none", "-m", "128", "-object",
                                          "memory-backend-ram,id=m1,size=128M"};
        if (!c.backend.empty()) {
            args.push_back("-object");
            args.push_back(c.backend);
        }
        args.push_back("-device");
        args.push_back(c.device);
        int status = 0;
        std::string err;
        engine_run_batch(args, R"({"execute": "quit"})", &status, &err);
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

class CxlDcYtest : public CxlYtest {
protected:
    YtestYmpClient ymp_;
    std::string backend_;

    void SetUp() override
    {
        CxlYtest::SetUp();
        backend_ = dir_ + "/dc";
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none", "-nodefaults",
            "-accel", "ytest", "-m", "128",
            "-object", "memory-backend-file,id=dc0,size=512M,share=on,mem-path=" + backend_,
            "-device", "cxl-type3,id=cxl0,volatile-dc-memdev=dc0,num-dc-regions=2,addr=04.0",
            "-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"};
        for (const std::string &a : more_args()) args.push_back(a);
        ASSERT_TRUE(start(args)) << errors_;
        program_bars();
        EXPECT_EQ(ymp_.connect(dir_ + "/ymp.sock"), R"({"return": {}})");
    }
    // Devices a derived fixture adds to the machine.
    virtual std::vector<std::string> more_args() { return {}; }
    void ymp_ok(const std::string &req) { EXPECT_EQ(ymp_.request(req), kOk + "}") << req; }

    // The dynamic-capacity log's records, cleared once read: {type, region,
    // more flag, start, length, available extents}.
    struct DcEvent {
        uint64_t type, region, more, start, len, available;
        bool operator==(const DcEvent &o) const
        {
            return type == o.type && region == o.region && more == o.more && start == o.start &&
                   len == o.len && available == o.available;
        }
    };
    std::vector<DcEvent> take_events()
    {
        Reply r = mbox(0x0100, {4});
        EXPECT_EQ(r.rc, 0);
        std::vector<DcEvent> ev;
        std::vector<uint8_t> clear = {4, 0, 0, 0, 0, 0};
        size_t n = le(r.out, 20, 2);
        for (size_t i = 0; i < n; i++) {
            const size_t at = 32 + 128 * i;
            EXPECT_EQ(le(r.out, at, 4), 0xa7af95cau) << "dynamic capacity record";
            EXPECT_EQ(le(r.out, at + 17, 3), 1u);
            EXPECT_EQ(r.out[at + 49], 1u);
            ev.push_back({r.out[at + 48], r.out[at + 52], r.out[at + 53], le(r.out, at + 56, 8) / MiB,
                          le(r.out, at + 64, 8) / MiB, le(r.out, at + 120, 4)});
            put(clear, 6 + 2 * i, le(r.out, at + 20, 2), 2);
        }
        clear[2] = (uint8_t)n;
        if (n) EXPECT_EQ(mbox(0x0101, clear).rc, 0);
        return ev;
    }
    // The accepted extents as {start, length} in MiB.
    std::vector<std::pair<uint64_t, uint64_t>> extent_list()
    {
        std::vector<uint8_t> in(8, 0);
        put(in, 0, 64, 4);
        Reply r = mbox(0x4801, in);
        EXPECT_EQ(r.rc, 0);
        std::vector<std::pair<uint64_t, uint64_t>> l;
        size_t n = le(r.out, 0, 4);
        EXPECT_EQ(le(r.out, 4, 4), n);
        EXPECT_EQ(r.out.size(), 16 + 40 * n);
        for (size_t i = 0; i < n; i++) {
            l.push_back({le(r.out, 16 + 40 * i, 8) / MiB, le(r.out, 24 + 40 * i, 8) / MiB});
        }
        return l;
    }
    uint64_t available_extents()
    {
        Reply r = mbox(0x4800, {2, 0});
        EXPECT_EQ(r.rc, 0);
        return le(r.out, 8 + 80 + 4, 4);
    }
    // CLEAR_POISON writes a line of data at a device address: a store
    // through the device's own address decoding.
    int write_line(uint64_t dpa, uint8_t fill)
    {
        std::vector<uint8_t> in(72, fill);
        put(in, 0, dpa, 8);
        return mbox(0x4302, in).rc;
    }
};

TEST_F(CxlDcYtest, ConfigurationAndCommands)
{
    Reply r = mbox(0x4800, {8, 0});
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), 24u + 80);
    EXPECT_EQ(r.out[0], 2u);
    EXPECT_EQ(r.out[1], 2u);
    for (int i = 0; i < 2; i++) {
        const size_t c = 8 + 40 * i;
        EXPECT_EQ(le(r.out, c, 8), i * 256 * MiB);
        EXPECT_EQ(le(r.out, c + 8, 8), 1u) << "decode length in 256 MiB";
        EXPECT_EQ(le(r.out, c + 16, 8), 256 * MiB);
        EXPECT_EQ(le(r.out, c + 24, 8), 2 * MiB);
        EXPECT_EQ(le(r.out, c + 32, 4), (uint64_t)i) << "DSMAS handle";
    }
    EXPECT_EQ(le(r.out, 88, 4), 512u);
    EXPECT_EQ(le(r.out, 92, 4), 512u);
    r = mbox(0x4800, {1, 1});
    EXPECT_EQ(r.out[1], 1u);
    EXPECT_EQ(le(r.out, 8, 8), 256 * MiB);
    EXPECT_EQ(mbox(0x4800, {1, 2}).rc, 2);
    EXPECT_EQ(mbox(0x4800, {1}).rc, 0x16);
    // The CEL ends with the dynamic-capacity commands.
    r = mbox(0x0400);
    uint64_t cel_bytes = le(r.out, 24, 4);
    std::vector<uint8_t> get(24, 0);
    const uint8_t cel_uuid[16] = {0x0d, 0xa9, 0xc0, 0xb5, 0xbf, 0x41, 0x4b, 0x78,
                                  0x8f, 0x79, 0x96, 0xb1, 0x62, 0x3b, 0x3f, 0x17};
    std::copy(cel_uuid, cel_uuid + 16, get.begin());
    put(get, 16, cel_bytes - 4, 4);
    put(get, 20, 4, 4);
    EXPECT_EQ(le(mbox(0x0401, get).out, 0, 2), 0x4803u);
    // Identify counts no static capacity.
    r = mbox(0x4000);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(le(r.out, 16, 8), 0u);
}

TEST_F(CxlDcYtest, OfferAcceptRelease)
{
    const std::string dev = "/machine/peripheral/cxl0";
    // An offer of two extents in region 0, one of 6 MiB in region 1.
    ymp_ok(add(dev, 0, extents({{0, 4}, {8, 2}})));
    EXPECT_EQ(take_events(), (std::vector<DcEvent>{{0, 0, 1, 0, 4, 510}, {0, 0, 0, 8, 2, 510}}));
    ymp_ok(add(dev, 1, extents({{16, 6}})));
    EXPECT_EQ(take_events(), (std::vector<DcEvent>{{0, 1, 0, 256 + 16, 6, 509}}));
    EXPECT_EQ(available_extents(), 509u);
    EXPECT_TRUE(extent_list().empty());
    // Offered but not accepted: no backing yet.
    EXPECT_EQ(write_line(64, 0xAB), 4);
    EXPECT_EQ(file_qword(backend_, 64), 0u);

    // Responses the device refuses leave the oldest offer pending.
    const struct {
        const char *name;
        std::vector<uint8_t> payload;
        int rc;
    } bad[] = {
        {"shorter than its header", {1, 0, 0, 0}, 0x16},
        {"count past the payload", extent_payload({{0, 2}}, 2), 0x16},
        {"count of 2^32 - 1", extent_payload({{0, 2}}, 0xFFFFFFFF), 0x16},
        {"outside every region", extent_payload({{512, 2}}), 0x0F},
        {"start unaligned", extent_payload({{1, 2}}), 0x1E},
        {"overlapping each other", extent_payload({{0, 4}, {2, 2}}), 0x1E},
        {"not in the oldest offer", extent_payload({{256 + 16, 2}}), 0x0F},
        {"past the offered extent", extent_payload({{2, 4}}), 0x0F},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = c.payload;
        EXPECT_EQ(mbox(0x4802, p).rc, c.rc);
        EXPECT_TRUE(extent_list().empty());
    }
    // Half of the first offered extent is accepted; the rest of that offer
    // goes with it.
    ASSERT_EQ(mbox(0x4802, extent_payload({{0, 2}})).rc, 0);
    EXPECT_EQ(extent_list(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}}));
    EXPECT_EQ(available_extents(), 510u);
    EXPECT_EQ(write_line(64, 0xAB), 0);
    EXPECT_EQ(file_qword(backend_, 64), 0xABABABABABABABABull);
    EXPECT_EQ(write_line(2 * MiB, 0xCD), 4) << "the dropped half stays unbacked";
    EXPECT_EQ(write_line(8 * MiB, 0xCD), 4);
    EXPECT_EQ(file_qword(backend_, 8 * MiB), 0u);
    // The region 1 offer is next: accepted whole.
    ASSERT_EQ(mbox(0x4802, extent_payload({{256 + 16, 6}})).rc, 0);
    EXPECT_EQ(available_extents(), 510u);
    // No offer left: an empty response succeeds, a non-empty one is refused.
    EXPECT_EQ(mbox(0x4802, extent_payload({})).rc, 0);
    EXPECT_EQ(mbox(0x4802, extent_payload({{4, 2}})).rc, 0x0F);
    // Accepted capacity cannot be offered again.
    EXPECT_EQ(ymp_.request(add(dev, 0, extents({{0, 2}}))),
              err("cannot add DPA already accessible to the same LD"));

    // Release the middle 2 MiB of the 6 MiB extent: the fabric side asks,
    // the host gives it back, the extent splits in two.
    ymp_ok(release(dev, 1, extents({{18, 2}})));
    EXPECT_EQ(take_events(), (std::vector<DcEvent>{{1, 1, 0, 256 + 18, 2, 510}}));
    const struct {
        const char *name;
        std::vector<uint8_t> payload;
        int rc;
    } bad_release[] = {
        {"shorter than its header", {1, 0, 0, 0}, 0x16},
        {"no extents", extent_payload({}), 2},
        {"count past the payload", extent_payload({{256 + 18, 2}}, 3), 0x16},
        {"never accepted", extent_payload({{256 + 30, 2}}), 0x0F},
        {"partly accepted", extent_payload({{256 + 20, 4}}), 0x0F},
        {"outside every region", extent_payload({{1024, 2}}), 0x0F},
        {"given twice", extent_payload({{256 + 18, 2}, {256 + 18, 2}}), 0x1E},
    };
    for (const auto &c : bad_release) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mbox(0x4803, c.payload).rc, c.rc);
        EXPECT_EQ(extent_list().size(), 2u);
    }
    ASSERT_EQ(mbox(0x4803, extent_payload({{256 + 18, 2}})).rc, 0);
    EXPECT_EQ(extent_list(),
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {256 + 16, 2}, {256 + 20, 2}}));
    EXPECT_EQ(available_extents(), 509u);
    EXPECT_EQ(write_line((256 + 18) * MiB, 0x11), 4) << "released capacity is unbacked";
    EXPECT_EQ(write_line((256 + 20) * MiB, 0x11), 0);
    EXPECT_EQ(file_qword(backend_, (256 + 20) * MiB), 0x1111111111111111ull);
    // Released across two extents at once.
    ASSERT_EQ(mbox(0x4803, extent_payload({{0, 2}, {256 + 16, 2}})).rc, 0);
    EXPECT_EQ(extent_list(), (std::vector<std::pair<uint64_t, uint64_t>>{{256 + 20, 2}}));
    EXPECT_EQ(available_extents(), 511u);
    EXPECT_EQ(write_line(64, 0x22), 4);
    EXPECT_EQ(file_qword(backend_, 64), 0xABABABABABABABABull) << "the backend keeps its data";
}

// Media operations fill what the host asks for, in the background, only
// on backed capacity, and refuse ranges that are not the device's.
TEST_F(CxlDcYtest, MediaOperations)
{
    const std::string dev = "/machine/peripheral/cxl0";
    ymp_ok(add(dev, 0, extents({{4, 4}})));
    ASSERT_EQ(mbox(0x4802, extent_payload({{4, 4}})).rc, 0);
    ASSERT_EQ(write_line(4 * MiB, 0x55), 0);
    ASSERT_EQ(write_line(6 * MiB + 4096, 0x55), 0);

    auto op = [](uint8_t cls, uint8_t sub, std::initializer_list<std::pair<uint64_t, uint64_t>> ranges,
                 int64_t count = -1) {
        std::vector<uint8_t> in = {cls, sub, 0, 0};
        put(in, 4, count < 0 ? ranges.size() : (uint64_t)count, 4);
        for (const auto &r : ranges) {
            size_t at = in.size();
            put(in, at, r.first, 8);
            put(in, at + 8, r.second, 8);
        }
        return in;
    };
    // Discovery: sanitize and zero.
    std::vector<uint8_t> disc = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0};
    Reply r = mbox(0x4402, disc);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, (std::vector<uint8_t>{64, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 1, 0, 1, 1}));
    disc[8] = 1;
    EXPECT_EQ(mbox(0x4402, disc).out.size(), 14u);
    struct {
        const char *name;
        std::vector<uint8_t> in;
        int rc;
    } bad[] = {
        {"short", {1, 0, 0}, 0x16},
        {"discovery short", {0, 0, 0, 0, 0, 0, 0, 0}, 0x16},
        {"discovery with ranges", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, 2},
        {"discovery past the list", {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0}, 2},
        {"unknown class", op(2, 0, {}), 3},
        {"unknown subclass", op(1, 2, {}), 3},
        {"ranges past the payload", op(1, 0, {{4 * MiB, 64}}, 2), 0x16},
        {"unaligned start", op(1, 0, {{0x20, 0x40}}), 2},
        {"unaligned length", op(1, 0, {{4 * MiB, 0x20}}), 2},
        {"empty range", op(1, 0, {{4 * MiB, 0}}), 2},
        {"wrapping", op(1, 0, {{4 * MiB, ~63ull}}), 2},
        {"past the device", op(1, 0, {{512 * MiB - 64, 128}}), 2},
        {"not backed", op(1, 0, {{2 * MiB, 64}}), 2},
        {"partly backed", op(1, 0, {{6 * MiB, 4 * MiB}}), 2},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mbox(0x4402, c.in).rc, c.rc);
    }
    EXPECT_EQ(mbox(0x4402, op(1, 0, {})).rc, 0) << "nothing to do";
    // Sanitize one line, zero another: 4 s in the background.
    r = mbox(0x4402, op(1, 0, {{4 * MiB, 64}, {6 * MiB + 4096, 128}}));
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(mbox(0x4402, op(1, 1, {{4 * MiB, 64}})).rc, 6) << "busy";
    EXPECT_EQ(file_qword(backend_, 4 * MiB), 0x5555555555555555ull);
    clock_step(4000000000ull);
    EXPECT_EQ(in("readq", kMbox + 0x18) >> 16 & 0x7F, 100u);
    EXPECT_EQ(file_qword(backend_, 4 * MiB), 0x0F0F0F0F0F0F0F0Full);
    EXPECT_EQ(file_qword(backend_, 4 * MiB + 64), 0u);
    EXPECT_EQ(file_qword(backend_, 6 * MiB + 4096), 0x0F0F0F0F0F0F0F0Full);
    EXPECT_EQ(file_qword(backend_, 6 * MiB + 4096 + 64), 0x0F0F0F0F0F0F0F0Full);
    ASSERT_EQ(mbox(0x4402, op(1, 1, {{4 * MiB, 64}})).rc, 1);
    clock_step(4000000000ull);
    EXPECT_EQ(file_qword(backend_, 4 * MiB), 0u);
    // Capacity released while an operation runs is not written.
    ASSERT_EQ(mbox(0x4402, op(1, 0, {{6 * MiB, 64}})).rc, 1);
    ymp_ok(release(dev, 0, extents({{4, 4}})));
    ASSERT_EQ(mbox(0x4803, extent_payload({{4, 4}})).rc, 0);
    clock_step(4000000000ull);
    EXPECT_EQ(file_qword(backend_, 6 * MiB), 0u);
}

// Guest accesses through a fixed memory window and the device's HDM
// decoder reach dynamic capacity only where an extent is accepted.
class CxlDcWindowYtest : public CxlDcYtest {
protected:
    static constexpr uint64_t kWin = 0x110000000;
    void SetUp() override
    {
        CxlYtest::SetUp();
        backend_ = dir_ + "/dc";
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off,cxl=on,"
                        "cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G",
            "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128",
            "-object", "memory-backend-file,id=dc0,size=512M,share=on,mem-path=" + backend_,
            "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
            "-device", "cxl-rp,port=0,bus=cxl.1,id=rp0,chassis=0,slot=2",
            "-device", "cxl-type3,bus=rp0,id=cxl0,volatile-dc-memdev=dc0,num-dc-regions=2",
            "-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"};
        ASSERT_TRUE(start(args)) << errors_;
        // The root port forwards bus 13 and 1 MiB at kComp; the device's
        // BARs in it.
        pci_write(12, 0, 0x18, 0x000D0D0C);
        pci_write(12, 0, 0x20, 0xE000E000);
        pci_write(12, 0, 0x04, 0x6);
        pci_write(13, 0, 0x10, (uint32_t)kComp | 4);
        pci_write(13, 0, 0x14, 0);
        pci_write(13, 0, 0x18, (uint32_t)kDev | 4);
        pci_write(13, 0, 0x1C, 0);
        pci_write(13, 0, 0x04, 0x6);
        EXPECT_EQ(ymp_.connect(dir_ + "/ymp.sock"), R"({"return": {}})");
    }
};

TEST_F(CxlDcWindowYtest, AccessesReachOnlyAcceptedCapacity)
{
    const std::string dev = "/machine/peripheral/cxl0";
    decoder0(kComp, kWin, 512 * MiB);
    const uint64_t v = 0x0123456789ABCDEFull;
    out("writeq", kWin + 2 * MiB, v);
    EXPECT_EQ(in("readq", kWin + 2 * MiB), 0u);
    EXPECT_EQ(file_qword(backend_, 2 * MiB), 0u);
    // Offered: still nothing.
    ymp_ok(add(dev, 0, extents({{2, 2}})));
    out("writeq", kWin + 2 * MiB, v);
    EXPECT_EQ(file_qword(backend_, 2 * MiB), 0u);
    // Accepted: the block is there, its neighbours are not.
    ASSERT_EQ(mbox(0x4802, extent_payload({{2, 2}})).rc, 0);
    out("writeq", kWin + 2 * MiB, v);
    out("writeq", kWin + 4 * MiB - 8, v + 1);
    EXPECT_EQ(in("readq", kWin + 2 * MiB), v);
    EXPECT_EQ(file_qword(backend_, 2 * MiB), v);
    EXPECT_EQ(file_qword(backend_, 4 * MiB - 8), v + 1);
    out("writeq", kWin + 4 * MiB, v);
    out("writeq", kWin + 2 * MiB - 8, v);
    out("writeq", kWin + 256 * MiB + 2 * MiB, v);
    EXPECT_EQ(in("readq", kWin + 4 * MiB), 0u);
    EXPECT_EQ(file_qword(backend_, 4 * MiB), 0u);
    EXPECT_EQ(file_qword(backend_, 2 * MiB - 8), 0u);
    EXPECT_EQ(file_qword(backend_, 258 * MiB), 0u);
    // An access straddling the end of the accepted block is refused whole.
    out("writeq", kWin + 4 * MiB - 4, ~0ull);
    EXPECT_EQ(file_qword(backend_, 4 * MiB - 8), v + 1);
    // Released: gone again, the backend keeps what was written.
    ymp_ok(release(dev, 0, extents({{2, 2}})));
    ASSERT_EQ(mbox(0x4803, extent_payload({{2, 2}})).rc, 0);
    EXPECT_EQ(in("readq", kWin + 2 * MiB), 0u);
    out("writeq", kWin + 2 * MiB, 7);
    EXPECT_EQ(file_qword(backend_, 2 * MiB), v);
}

// The fabric manager's side over MCTP: an "i2c-mctp-cxl" endpoint on the
// board's SMBus, written to through the ICH9 host controller as a driver
// does (block writes of command 0x0F, 32 bytes at most each, so a message
// spans packets). The board's controller cannot be written to, so the
// answers go to an address nobody holds; what the commands do shows at
// the device: an offer of capacity reaches the host's event log. Packets
// and messages that break the framing change nothing, and the endpoint
// still takes the next good message.
class CxlMctpYtest : public CxlDcYtest {
protected:
    static constexpr uint16_t kSmb = 0xC00;
    static constexpr uint8_t kEndpoint = 0x4D, kRequester = 0x10;

    std::vector<std::string> more_args() override
    {
        return {"-machine", "smbus=on", "-device", "i2c-mctp-cxl,address=0x4d,target=cxl0"};
    }
    void SetUp() override
    {
        CxlDcYtest::SetUp();
        const int devfn = 0x1F << 3 | 3;
        pci_write(0, devfn, 0x20, kSmb | 1);
        pci_write(0, devfn, 0x04, 1);
        pci_write(0, devfn, 0x40, 1);
    }
    // One SMBus block write of BYTES with COMMAND to ADDR; the host status
    // once it ran.
    uint8_t block_write(const std::vector<uint8_t> &bytes, uint8_t command = 0x0F, uint8_t addr = kEndpoint)
    {
        out("outb", kSmb + 0x00, 0xFF);
        out("outb", kSmb + 0x0D, 2);  // the 32-byte buffer
        out("outb", kSmb + 0x05, bytes.size());
        for (uint8_t b : bytes) out("outb", kSmb + 0x07, b);
        out("outb", kSmb + 0x03, command);
        out("outb", kSmb + 0x04, addr << 1);
        return run(0x40 | 5 << 2);
    }
    // Starts the transaction CONTROL names; the host status once it ran
    // (a polling driver's first status read runs it).
    uint8_t run(uint8_t control)
    {
        out("outb", kSmb + 0x02, control);
        in("inb", kSmb + 0x00);
        return (uint8_t)in("inb", kSmb + 0x00);
    }
    // The packets of MSG (message type first): 27 body bytes each, with
    // the transport header; FIX changes a packet's bytes before it goes.
    void send_message(const std::vector<uint8_t> &msg,
                      const std::function<void(size_t, std::vector<uint8_t> &)> &fix = nullptr)
    {
        for (size_t off = 0, i = 0; off < msg.size(); off += 27, i++) {
            size_t n = std::min<size_t>(27, msg.size() - off);
            uint8_t flags = (uint8_t)((i & 3) << 4 | 0x08 | 3);
            if (off == 0) flags |= 0x80;
            if (off + n == msg.size()) flags |= 0x40;
            std::vector<uint8_t> p = {(uint8_t)(kRequester << 1 | 1), 1, 0, 8, flags};
            p.insert(p.end(), msg.begin() + off, msg.begin() + off + n);
            if (fix) fix(i, p);
            EXPECT_EQ(block_write(p) & 0x1E, 0x02) << "packet " << i << " taken";
        }
    }
    // An FM API message of OPCODE with PAYLOAD; LEN overrides the length
    // the header gives.
    static std::vector<uint8_t> fm_message(uint16_t opcode, const std::vector<uint8_t> &payload,
                                           int64_t len = -1)
    {
        std::vector<uint8_t> m = {0x07, 0, 0x21, 0, (uint8_t)opcode, (uint8_t)(opcode >> 8)};
        m.resize(13);
        put(m, 6, len < 0 ? payload.size() : (uint64_t)len, 3);
        m.insert(m.end(), payload.begin(), payload.end());
        return m;
    }
    // INIT_DC_ADD of region 0 with {start, length} extents in MiB.
    static std::vector<uint8_t> dc_add(std::initializer_list<std::pair<uint64_t, uint64_t>> l)
    {
        std::vector<uint8_t> b = {0, 0, 2, 0};
        b.resize(32);
        put(b, 28, l.size(), 4);
        for (const auto &e : l) {
            size_t at = b.size();
            b.resize(at + 40);
            put(b, at, e.first * MiB, 8);
            put(b, at + 8, e.second * MiB, 8);
        }
        return b;
    }
};

TEST_F(CxlMctpYtest, FabricManagerOffersCapacity)
{
    send_message(fm_message(0x5604, dc_add({{0, 2}})));
    EXPECT_EQ(take_events(), (std::vector<DcEvent>{{0, 0, 0, 0, 2, 511}}));

    using Fix = std::function<void(size_t, std::vector<uint8_t> &)>;
    auto on = [](size_t packet, Fix f) {
        return [packet, f](size_t i, std::vector<uint8_t> &p) {
            if (i == packet) f(i, p);
        };
    };
    const struct {
        const char *name;
        std::vector<uint8_t> msg;
        Fix fix;
    } bad[] = {
        {"length past the payload", fm_message(0x5604, dc_add({{4, 2}}), 72 + 40), nullptr},
        {"length short of the payload", fm_message(0x5604, dc_add({{4, 2}}), 32), nullptr},
        {"overlapping extents", fm_message(0x5604, dc_add({{4, 4}, {6, 2}})), nullptr},
        {"outside the regions", fm_message(0x5604, dc_add({{512, 2}})), nullptr},
        {"a response", [] { auto m = fm_message(0x5604, dc_add({{4, 2}})); m[1] = 1; return m; }(), nullptr},
        {"another message type", [] { auto m = fm_message(0x5604, dc_add({{4, 2}})); m[0] = 0x7E; return m; }(),
         nullptr},
        {"header version 2", fm_message(0x5604, dc_add({{4, 2}})), on(0, [](size_t, auto &p) { p[1] = 2; })},
        {"not from a requester", fm_message(0x5604, dc_add({{4, 2}})), on(0, [](size_t, auto &p) { p[4] &= ~0x08; })},
        {"source address bit 0 clear", fm_message(0x5604, dc_add({{4, 2}})),
         on(1, [](size_t, auto &p) { p[0] &= ~1; })},
        {"packet out of sequence", fm_message(0x5604, dc_add({{4, 2}})),
         on(2, [](size_t, auto &p) { p[4] ^= 0x10; })},
        {"tag changed midway", fm_message(0x5604, dc_add({{4, 2}})), on(1, [](size_t, auto &p) { p[4] ^= 1; })},
        {"no start of message", fm_message(0x5604, dc_add({{4, 2}})),
         on(0, [](size_t, auto &p) { p[4] &= ~0x80; })},
        {"end of message too early", fm_message(0x5604, dc_add({{4, 2}})),
         on(1, [](size_t, auto &p) { p[4] |= 0x40; })},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        send_message(c.msg, c.fix);
        EXPECT_TRUE(take_events().empty());
    }
    // Bytes that are no packet of this endpoint: another command code, a
    // header cut short, a read.
    EXPECT_EQ(block_write({0x21, 1, 0, 8, 0xCB, 7}, 0x0E) & 0x1E, 0x02);
    EXPECT_EQ(block_write({0x21, 1, 0}) & 0x1E, 0x02);
    out("outb", kSmb + 0x00, 0xFF);
    out("outb", kSmb + 0x03, 0);
    out("outb", kSmb + 0x04, kEndpoint << 1 | 1);
    EXPECT_NE(run(0x40 | 2 << 2) & 0x04, 0) << "reads are refused";
    EXPECT_TRUE(take_events().empty());

    // The endpoint still takes a good message; the host sees both offers.
    send_message(fm_message(0x5604, dc_add({{4, 2}})));
    EXPECT_EQ(take_events(), (std::vector<DcEvent>{{0, 0, 0, 4, 2, 510}}));
}

TEST(CxlMctp, RealizeRefusals)
{
    const struct {
        const char *name;
        std::string device, message;
    } cases[] = {
        {"no target", "i2c-mctp-cxl,address=0x4d", "Target not set"},
        {"not a type-3 device", "i2c-mctp-cxl,address=0x4d,target=bridge", "target"},
        {"address 0", "i2c-mctp-cxl,target=c", "address 0x0 is not a device address (0x08 to 0x77)"},
        {"address 0x78", "i2c-mctp-cxl,address=0x78,target=c",
         "address 0x78 is not a device address (0x08 to 0x77)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        std::string err;
        engine_run_batch({"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-vga", "none", "-m",
                          "128", "-object", "memory-backend-ram,id=m0,size=256M", "-device",
                          "cxl-type3,id=c,volatile-memdev=m0", "-device", "pci-bridge,id=bridge,chassis_nr=1",
                          "-device", c.device},
                         R"({"execute": "quit"})", &status, &err);
        EXPECT_NE(status, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace
