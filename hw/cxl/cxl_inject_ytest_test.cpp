// Machine-protocol injection into a "cxl-type3": the commands' errors, and
// what the guest then sees through the mailbox (poison list) and the RAS
// registers (first-error queue walked by clearing status bits).
#include "hw/cxl/cxl_ytest_fixture.h"
#include "system/engine_test_util.h"
#include "system/ytest_migrate_util.h"

using namespace cxl_ytest;

namespace {

std::string ymp(const std::string &cmd, const std::string &args)
{
    return R"({"execute": ")" + cmd + R"(", "arguments": )" + args + "}";
}

std::string err(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

TEST(CxlInject, CommandErrors)
{
    const std::string ok = R"({"return": {}})";
    const std::string dev = R"("path": "/machine/peripheral/cxl0")";
    engine_expect_exchanges(
        {"-machine", "pc-q35-11.1", "-accel", "ytest", "-nodefaults", "-vga", "none", "-m", "128",
         "-object", "memory-backend-ram,id=m0,size=256M", "-device",
         "cxl-type3,id=cxl0,volatile-memdev=m0", "-ymp", "stdio"},
        {{R"({"execute": "ymp_capabilities"})", ok},
         {ymp("cxl-inject-poison", "{" + dev + R"(, "start": 64, "length": 128})"), ok},
         {ymp("cxl-inject-poison", "{" + dev + R"(, "start": 128, "length": 64})"),
          err("Overlap with existing poisoned region not supported")},
         {ymp("cxl-inject-poison", "{" + dev + R"(, "start": 192, "length": 64})"), ok},
         {ymp("cxl-inject-poison", "{" + dev + R"(, "start": 0, "length": 32})"),
          err("Poison injection must be in multiples of 64 bytes")},
         {ymp("cxl-inject-poison", "{" + dev + R"(, "start": 32, "length": 64})"),
          err("Poison start address must be 64 byte aligned")},
         {ymp("cxl-inject-poison", R"({"path": "/machine/nothing", "start": 0, "length": 64})"),
          err("Unable to resolve path")},
         {ymp("cxl-inject-poison", R"({"path": "/machine", "start": 0, "length": 64})"),
          err("Path does not point to a CXL type 3 device")},
         {ymp("cxl-inject-correctable-error", "{" + dev + R"(, "type": "physical"})"), ok},
         {ymp("cxl-inject-correctable-error", R"({"path": "/machine", "type": "physical"})"),
          err("Path does not point to a CXL type 3 device")},
         {ymp("cxl-inject-uncorrectable-errors",
              "{" + dev + R"(, "errors": [{"type": "internal", "header": [1, 2]}]})"), ok},
         {ymp("cxl-inject-uncorrectable-errors", R"({"path": "/x", "errors": []})"),
          err("Unable to resolve path")},
         {ymp("cxl-inject-general-media-event",
              "{" + dev + R"(, "log": "informational", "flags": 8, "dpa": 0, "descriptor": 0,)"
              R"( "type": 0, "transaction-type": 0, "sub-type": 0})"),
          err("Informational event cannot require maintenance")},
         {ymp("cxl-inject-dram-event",
              "{" + dev + R"(, "log": "informational", "flags": 9, "dpa": 0, "descriptor": 0,)"
              R"( "type": 0, "transaction-type": 0, "sub-type": 0})"),
          err("Informational event cannot require maintenance")},
         {ymp("cxl-inject-dram-event",
              R"({"path": "/machine", "log": "fatal", "flags": 0, "dpa": 0, "descriptor": 0,)"
              R"( "type": 0, "transaction-type": 0, "sub-type": 0})"),
          err("Path does not point to a CXL type 3 device")},
         {ymp("cxl-inject-memory-module-event",
              R"({"path": "/nowhere", "log": "fatal", "flags": 0, "type": 0, "health-status": 0,)"
              R"( "media-status": 0, "additional-status": 0, "life-used": 0, "temperature": 0,)"
              R"( "dirty-shutdown-count": 0, "corrected-volatile-error-count": 0,)"
              R"( "corrected-persistent-error-count": 0, "sub-type": 0})"),
          err("Unable to resolve path")},
         // A memory module event needing maintenance may go to any log.
         {ymp("cxl-inject-memory-module-event",
              "{" + dev + R"(, "log": "informational", "flags": 8, "type": 0, "health-status": 0,)"
              R"( "media-status": 0, "additional-status": 0, "life-used": 0, "temperature": 0,)"
              R"( "dirty-shutdown-count": 0, "corrected-volatile-error-count": 0,)"
              R"( "corrected-persistent-error-count": 0, "sub-type": 0})"),
          ok},
         {R"({"execute": "quit"})", ok}});
}

// The device under the test protocol with the machine protocol on a
// socket of its own, so that injections and guest accesses are ordered.
class CxlInjectYtest : public CxlYtest {
protected:
    YtestYmpClient ymp_;

    void SetUp() override
    {
        CxlYtest::SetUp();
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none", "-nodefaults",
            "-accel", "ytest", "-m", "128",
            "-object", "memory-backend-ram,id=vmem0,size=256M",
            "-object", "memory-backend-ram,id=pmem0,size=256M",
            "-object", "memory-backend-ram,id=lsa0,size=64K",
            "-device", "cxl-type3,id=cxl0,volatile-memdev=vmem0,persistent-memdev=pmem0,lsa=lsa0,addr=04.0",
            "-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"};
        ASSERT_TRUE(start(args)) << errors_;
        program_bars();
        EXPECT_EQ(ymp_.connect(dir_ + "/ymp.sock"), R"({"return": {}})");
    }
    // One request's answer (events before it are skipped).
    std::string request(const std::string &req) { return ymp_.request(req); }
    void inject(const std::string &cmd, const std::string &args)
    {
        EXPECT_EQ(request(ymp(cmd, R"({"path": "/machine/peripheral/cxl0", )" + args + "}")),
                  R"({"return": {}})");
    }
};

TEST_F(CxlInjectYtest, RasFirstErrorQueue)
{
    // Masked at reset: nothing is queued.
    inject("cxl-inject-uncorrectable-errors", R"("errors": [{"type": "internal", "header": [1]}])");
    EXPECT_EQ(in("readl", kCacheMem + 0x80), 0u);
    out("writel", kCacheMem + 0x84, 0);
    inject("cxl-inject-correctable-error", R"("type": "mem-data-ecc")");
    inject("cxl-inject-uncorrectable-errors",
           R"("errors": [{"type": "internal", "header": [10, 11]},)"
           R"( {"type": "mem-data-ecc", "header": [20]},)"
           R"( {"type": "cache-data-parity", "header": []}])");
    EXPECT_EQ(in("readl", kCacheMem + 0x80), 0x4081u);
    EXPECT_EQ(in("readl", kCacheMem + 0x94) & 0x3F, 14u);
    EXPECT_EQ(in("readl", kCacheMem + 0x98), 10u);
    EXPECT_EQ(in("readl", kCacheMem + 0x9C), 11u);
    // The correctable error was masked (reset mask 0x7F): nothing recorded.
    EXPECT_EQ(in("readl", kCacheMem + 0x8C), 0u);
    out("writel", kCacheMem + 0x90, 0);
    inject("cxl-inject-correctable-error", R"("type": "mem-data-ecc")");
    EXPECT_EQ(in("readl", kCacheMem + 0x8C), 2u);
    out("writel", kCacheMem + 0x8C, 2);  // write 1 to clear
    EXPECT_EQ(in("readl", kCacheMem + 0x8C), 0u);
    // A masked uncorrectable type is not queued.
    out("writel", kCacheMem + 0x84, 1u << 8);
    inject("cxl-inject-uncorrectable-errors", R"("errors": [{"type": "reinit-threshold", "header": []}])");
    EXPECT_EQ(in("readl", kCacheMem + 0x80), 0x4081u);

    // Clearing exactly the first error promotes the next one's header.
    out("writel", kCacheMem + 0x80, 1u << 14);
    EXPECT_EQ(in("readl", kCacheMem + 0x80), 0x81u);
    EXPECT_EQ(in("readl", kCacheMem + 0x94) & 0x3F, 7u);
    EXPECT_EQ(in("readl", kCacheMem + 0x98), 20u);
    // Clearing several bits at once removes each of them.
    out("writel", kCacheMem + 0x80, 0x81);
    EXPECT_EQ(in("readl", kCacheMem + 0x80), 0u);
    EXPECT_EQ(in("readl", kCacheMem + 0x94) & 0x3F, 0x3Fu);
    // Nothing queued: writes leave the status clear.
    out("writel", kCacheMem + 0x80, 0xFFFFFFFF);
    EXPECT_EQ(in("readl", kCacheMem + 0x80), 0u);
}

TEST_F(CxlInjectYtest, InjectedPoisonInTheList)
{
    inject("cxl-inject-poison", R"("start": 4096, "length": 4096)");
    auto list = [&]() {
        std::vector<uint8_t> in(16, 0);
        put(in, 8, 1ull << 30, 8);
        return mbox(0x4300, in);
    };
    Reply l = list();
    ASSERT_EQ(l.rc, 0);
    ASSERT_EQ(le(l.out, 10, 2), 1u);
    EXPECT_EQ(le(l.out, 32, 8), 4096u | 2);  // source: injected
    EXPECT_EQ(le(l.out, 40, 4), 64u);
    // Clearing a line in the middle splits the entry in two.
    std::vector<uint8_t> clear(72, 0);
    put(clear, 0, 4096 + 2048, 8);
    EXPECT_EQ(mbox(0x4302, clear).rc, 0);
    l = list();
    ASSERT_EQ(le(l.out, 10, 2), 2u);
    EXPECT_EQ(le(l.out, 32, 8), (4096u + 2048 + 64) | 2);
    EXPECT_EQ(le(l.out, 40, 4), 31u);
    EXPECT_EQ(le(l.out, 48, 8), 4096u | 2);
    EXPECT_EQ(le(l.out, 56, 4), 32u);
}

// Records injected over the machine protocol as the guest's driver reads
// them: EVENTS_GET_RECORDS returns the 128-byte records field by field,
// EVENTS_CLEAR_RECORDS takes their handles oldest first.
TEST_F(CxlInjectYtest, EventRecordsReadAndCleared)
{
    inject("cxl-inject-general-media-event",
           R"("log": "warning", "flags": 8, "maint-op-subclass": 3, "head-id": 5,)"
           R"( "dpa": 4096, "descriptor": 1, "type": 2, "transaction-type": 3, "channel": 4,)"
           R"( "device": 197121, "component-id": "comp-A", "is-comp-id-pldm": true,)"
           R"( "cme-count": 66051, "sub-type": 7)");
    inject("cxl-inject-dram-event",
           R"("log": "failure", "flags": 1, "maint-op-class": 9, "ld-id": 513, "dpa": 8192,)"
           R"( "descriptor": 4, "type": 1, "transaction-type": 2, "rank": 6, "nibble-mask": 1193046,)"
           R"( "bank": 8, "column": 772, "correction-mask": [1, 18446744073709551615],)"
           R"( "sub-channel": 2, "cme-ev-flags": 5, "sub-type": 3)");
    inject("cxl-inject-memory-module-event",
           R"("log": "fatal", "flags": 2, "type": 1, "health-status": 2, "media-status": 3,)"
           R"( "additional-status": 4, "life-used": 50, "temperature": -5,)"
           R"( "dirty-shutdown-count": 7, "corrected-volatile-error-count": 8,)"
           R"( "corrected-persistent-error-count": 9, "component-id": "0123456789abcdefXYZ",)"
           R"( "is-comp-id-pldm": true, "sub-type": 6)");
    // Event status bits in the device status register: warning, failure, fatal.
    EXPECT_EQ(in("readl", kDev + 0x80) & 0x1F, 0xEu);

    struct Field {
        size_t at;
        int n;
        uint64_t v;
    };
    const struct {
        uint8_t log;
        uint8_t uuid0;
        std::vector<Field> fields;
    } cases[] = {
        {1, 0xfb,
         {{16, 1, 128}, {17, 3, 8 | 1 << 6 | 1 << 8}, {20, 2, 1}, {33, 1, 3}, {36, 1, 5},
          {48, 8, 4096}, {56, 1, 1 | 2}, {57, 1, 2}, {58, 1, 3},
          {59, 2, 1 | 4 | 8 | 16}, {61, 1, 4}, {62, 1, 0}, {63, 3, 197121},
          {66, 6, 0x412d706d6f63ull}, {72, 1, 0}, {83, 3, 66051}, {86, 1, 7}}},
        {2, 0x60,
         {{16, 1, 128}, {17, 3, 1 | 1 << 7}, {20, 2, 1}, {32, 1, 9}, {34, 2, 513},
          {48, 8, 8192}, {56, 1, 4}, {57, 1, 1}, {58, 1, 2},
          {59, 2, 2 | 4 | 16 | 64 | 128 | 1 << 10}, {62, 1, 6}, {63, 3, 1193046}, {67, 1, 8},
          {71, 2, 772}, {73, 8, 1}, {81, 8, UINT64_MAX}, {89, 8, 0}, {121, 1, 2},
          {122, 1, 5}, {123, 3, 0}, {126, 1, 3}}},
        {3, 0xfe,
         {{17, 3, 2}, {20, 2, 1}, {48, 1, 1}, {49, 1, 2}, {50, 1, 3}, {51, 1, 4},
          {52, 1, 50}, {53, 2, 0xFFFB}, {55, 4, 7}, {59, 4, 8}, {63, 4, 9}, {67, 2, 3},
          {69, 8, 0x3736353433323130ull}, {77, 8, 0x6665646362613938ull}, {85, 1, 6}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        Reply r = mbox(0x0100, {c.log});
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.out.size(), 32u + 128);
        EXPECT_EQ(r.out[0], 2u) << "more records, no overflow";
        EXPECT_EQ(le(r.out, 20, 2), 1u);
        EXPECT_EQ(r.out[32], c.uuid0);
        for (const Field &f : c.fields) {
            EXPECT_EQ(le(r.out, 32 + f.at, f.n), f.v) << "offset " << f.at;
        }
        // Cleared by its handle, the log is empty and its status bit goes.
        EXPECT_EQ(mbox(0x0101, {c.log, 0, 1, 0, 0, 0, 1, 0}).rc, 0);
        r = mbox(0x0100, {c.log});
        EXPECT_EQ(r.out.size(), 32u);
        EXPECT_EQ(r.out[0], 0u);
        EXPECT_EQ(in("readl", kDev + 0x80) & (1u << c.log), 0u);
    }
    Reply gm = mbox(0x0100, {1});
    EXPECT_EQ(gm.out.size(), 32u);

    // Nine warnings into a log of eight: the ninth is dropped and counted.
    for (int i = 0; i < 9; i++) {
        inject("cxl-inject-general-media-event",
               R"("log": "warning", "flags": 0, "dpa": )" + std::to_string(64 * i) +
                   R"(, "descriptor": 0, "type": 0, "transaction-type": 0, "sub-type": 0)");
    }
    Reply r = mbox(0x0100, {1});
    ASSERT_EQ(r.out.size(), 32u + 8 * 128);
    EXPECT_EQ(r.out[0], 3u) << "overflow and more records";
    EXPECT_EQ(le(r.out, 2, 2), 1u);
    EXPECT_EQ(le(r.out, 4, 8), le(r.out, 12, 8));
    EXPECT_EQ(le(r.out, 20, 2), 8u);
    // Handles go on from the cleared record; the oldest comes first.
    EXPECT_EQ(le(r.out, 32 + 20, 2), 2u);
    EXPECT_EQ(le(r.out, 32 + 48, 8), 0u);
    EXPECT_EQ(le(r.out, 32 + 7 * 128 + 20, 2), 9u);
    EXPECT_EQ(le(r.out, 32 + 7 * 128 + 48, 8), 7u * 64);
    // Handles out of order clear nothing.
    EXPECT_EQ(mbox(0x0101, {1, 0, 2, 0, 0, 0, 3, 0, 2, 0}).rc, 2);
    EXPECT_EQ(le(mbox(0x0100, {1}).out, 20, 2), 8u);
    // More handles than the payload holds, or than the log holds.
    EXPECT_EQ(mbox(0x0101, {1, 0, 3, 0, 0, 0, 2, 0, 3, 0}).rc, 0x16);
    EXPECT_EQ(mbox(0x0101, {1, 0, 2, 0, 0, 0, 2, 0, 3, 0}).rc, 0);
    r = mbox(0x0100, {1});
    EXPECT_EQ(le(r.out, 20, 2), 6u);
    EXPECT_EQ(r.out[0], 2u) << "a clear resets the overflow state";
    EXPECT_EQ(le(r.out, 32 + 20, 2), 4u);
}

// A media scan finds the poison injected past the list's limit: the
// overflowed list is rebuilt from what the scan found, and the overflow
// goes once the list holds all of it.
TEST_F(CxlInjectYtest, MediaScanRecoversOverflowedPoison)
{
    for (int i = 0; i < 258; i++) {
        inject("cxl-inject-poison", R"("start": )" + std::to_string(4096 * i) + R"(, "length": 64)");
    }
    auto list = [&]() {
        std::vector<uint8_t> in(16, 0);
        put(in, 8, (512ull << 20) / 64, 8);
        return mbox(0x4300, in);
    };
    Reply l = list();
    EXPECT_EQ(l.out[0], 3u) << "overflowed, more records";
    EXPECT_EQ(le(l.out, 10, 2), 126u);
    EXPECT_EQ(mbox(0x4305).rc, 3) << "no results before a scan";

    auto range = [](uint64_t start, uint64_t units, int flags = -1) {
        std::vector<uint8_t> in(16, 0);
        put(in, 0, start, 8);
        put(in, 8, units, 8);
        if (flags >= 0) in.push_back((uint8_t)flags);
        return in;
    };
    const uint64_t all = (512ull << 20) / 64;
    struct {
        const char *name;
        uint16_t opcode;
        std::vector<uint8_t> in;
        int rc;
        uint64_t estimate;
    } cases[] = {
        {"one line", 0x4303, range(0, 1), 0, 1},
        {"all static memory", 0x4303, range(0, all), 0, 4194},
        {"unaligned start", 0x4303, range(32, 1), 2, 0},
        {"past the static memory", 0x4303, range(64, all), 0x0F, 0},
        {"units wrapping", 0x4303, range(0, UINT64_MAX / 32), 0x0F, 0},
        {"scan past the static memory", 0x4304, range(0, all + 1, 1), 0x0F, 0},
        {"scan with a short input", 0x4304, range(0, 1), 0x16, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = mbox(c.opcode, c.in);
        EXPECT_EQ(r.rc, c.rc);
        if (c.estimate) EXPECT_EQ(le(r.out, 0, 4), c.estimate);
    }

    Reply r = mbox(0x4304, range(0, all, 1));
    ASSERT_EQ(r.rc, 1);
    EXPECT_TRUE(r.bg);
    l = list();
    EXPECT_EQ(l.out[0], 6u) << "overflowed, scan in progress";
    EXPECT_EQ(le(l.out, 10, 2), 2u) << "the overflowed list was emptied; the scan found two";
    std::vector<uint8_t> inj(8, 0);
    put(inj, 0, 0x100000, 8);
    EXPECT_EQ(mbox(0x4301, inj).rc, 0);
    EXPECT_EQ(le(list().out, 10, 2), 2u) << "nothing injected while scanning";
    EXPECT_EQ(mbox(0x4304, range(0, 1, 1)).rc, 6) << "busy";
    clock_step(5000000000ull);
    EXPECT_EQ(in("readq", kMbox + 0x18) >> 16 & 0x7F, 100u);
    l = list();
    EXPECT_EQ(l.out[0], 0u) << "the overflow is gone";
    ASSERT_EQ(le(l.out, 10, 2), 2u);
    r = mbox(0x4305);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(le(r.out, 18, 2), 2u);
    ASSERT_EQ(r.out.size(), 32u + 32);
    EXPECT_EQ(le(r.out, 32, 8), 256u * 4096);
    EXPECT_EQ(le(r.out, 40, 4), 1u);
    EXPECT_EQ(le(r.out, 48, 8), 257u * 4096);
    r = mbox(0x4305);
    EXPECT_EQ(le(r.out, 18, 2), 0u) << "results are returned once";
}

// Repairs of events that needed maintenance: a post-package repair of a
// known address reports a memory sparing event built from the event's
// fields, once; sparing requests report what they were given.
TEST_F(CxlInjectYtest, MaintenanceReportsSparingEvents)
{
    inject("cxl-inject-dram-event",
           R"("log": "warning", "flags": 8, "dpa": 4096, "descriptor": 0, "type": 0,)"
           R"( "transaction-type": 0, "channel": 3, "rank": 4, "row": 291, "sub-type": 0)");
    std::vector<uint8_t> ppr = {1, 0, 0};
    put(ppr, 3, 4096, 8);
    auto info = [&]() { return mbox(0x0100, {0}); };
    EXPECT_EQ(mbox(0x0600, ppr).rc, 0);
    Reply r = info();
    ASSERT_EQ(le(r.out, 20, 2), 1u);
    const size_t e = 32;
    EXPECT_EQ(r.out[e], 0xe7u) << "memory sparing record";
    EXPECT_EQ(le(r.out, e + 17, 3), 1u | 1 << 6);
    EXPECT_EQ(r.out[e + 32], 2u);
    EXPECT_EQ(le(r.out, e + 50, 2), 0u);
    EXPECT_EQ(le(r.out, e + 52, 2), 0x23u) << "channel, rank, row";
    EXPECT_EQ(le(r.out, e + 60, 2), 2u);
    EXPECT_EQ(r.out[e + 62], 3u);
    EXPECT_EQ(r.out[e + 63], 4u);
    EXPECT_EQ(le(r.out, e + 69, 3), 291u);
    EXPECT_EQ(mbox(0x0101, {0, 0, 1, 0, 0, 0, 1, 0}).rc, 0);
    // The entry is used up.
    EXPECT_EQ(mbox(0x0600, ppr).rc, 0);
    EXPECT_EQ(le(info().out, 20, 2), 0u);

    // Flags: an event, with the sub-channel and the nibble mask.
    std::vector<uint8_t> sparing = {2, 1, 0x0D, 5, 6, 0x11, 0x22, 0x33, 7, 8, 0x44, 0x55, 0x66,
                                    0x77, 0x88, 9};
    EXPECT_EQ(mbox(0x0600, sparing).rc, 0);
    r = info();
    ASSERT_EQ(le(r.out, 20, 2), 1u);
    EXPECT_EQ(r.out[e + 33], 1u) << "subclass";
    EXPECT_EQ(le(r.out, e + 50, 2), 1u);
    EXPECT_EQ(le(r.out, e + 52, 2), 0x27Fu) << "with the sub-channel";
    EXPECT_EQ(r.out[e + 62], 5u);
    EXPECT_EQ(le(r.out, e + 64, 3), 0x332211u) << "nibble mask given";
    EXPECT_EQ(le(r.out, e + 69, 3), 0x665544u);
    EXPECT_EQ(le(r.out, e + 72, 2), 0x8877u);
    EXPECT_EQ(r.out[e + 90], 9u);

    struct {
        const char *name;
        std::vector<uint8_t> in;
        int rc;
    } cases[] = {
        {"no class data", {1}, 0x16},
        {"repair without an address", {1, 0, 0}, 0x16},
        {"repair subclass 2", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        {"repair resources query", {1, 7, 1}, 0},
        {"sparing subclass 4", {2, 4, 0}, 2},
        {"row sparing", {2, 1, 0}, 0},
        {"sparing event with a short input", {2, 1, 1, 0, 0}, 0x16},
        {"class 3", {3, 0, 0}, 2},
        {"class 0", {0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mbox(0x0600, c.in).rc, c.rc);
    }
}

// Event interrupts: with MSI-X on and a log's interrupts enabled, the
// record that makes the log non-empty signals that log's vector (the
// message written into guest RAM here, where it can be read back).
TEST_F(CxlInjectYtest, EventInterrupts)
{
    constexpr uint64_t kMsix = 0xE0020000;  // BAR 4
    constexpr uint64_t kMsg = 0x200000;     // guest RAM
    cfg_write(0x20, (uint32_t)kMsix | 4);
    cfg_write(0x24, 0);
    cfg_write(0x04, 0x0006);
    uint32_t cap = cfg_read(0x34) & 0xFF;
    while (cap && (cfg_read(cap) & 0xFF) != 0x11) cap = cfg_read(cap) >> 8 & 0xFF;
    ASSERT_NE(cap, 0u) << "MSI-X capability";
    // Vectors 2-6 belong to the logs: each writes its own number.
    for (uint32_t v = 0; v < 8; v++) {
        out("writel", kMsix + 16 * v, (uint32_t)kMsg + 4 * v);
        out("writel", kMsix + 16 * v + 4, 0);
        out("writel", kMsix + 16 * v + 8, 0x100 + v);
        out("writel", kMsix + 16 * v + 12, 0);
    }
    cfg_write(cap, (cfg_read(cap) & 0xFFFF) | 1u << 31);
    auto msg = [&](int v) { return in("readl", kMsg + 4 * v); };
    auto clear_msgs = [&]() {
        for (int v = 0; v < 8; v++) out("writel", kMsg + 4 * v, 0);
    };
    const std::string warning = R"("log": "warning", "flags": 0, "dpa": 0, "descriptor": 0,)"
                                R"( "type": 0, "transaction-type": 0, "sub-type": 0)";
    // Interrupts start disabled.
    inject("cxl-inject-general-media-event", warning);
    EXPECT_EQ(msg(3), 0u);
    EXPECT_EQ(mbox(0x0101, {1, 0, 1, 0, 0, 0, 1, 0}).rc, 0);
    // Warning and fatal logs on (MSI-X: policy 1).
    ASSERT_EQ(mbox(0x0103, {0, 1, 0, 1}).rc, 0);
    Reply p = mbox(0x0102);
    EXPECT_EQ(p.out, (std::vector<uint8_t>{0, 3 * 16 + 1, 0, 5 * 16 + 1, 0}));
    inject("cxl-inject-general-media-event", warning);
    EXPECT_EQ(msg(3), 0x103u) << "the warning log's vector";
    EXPECT_EQ(msg(2), 0u);
    EXPECT_EQ(msg(5), 0u);
    clear_msgs();
    // Not the first record: no new interrupt.
    inject("cxl-inject-general-media-event", warning);
    EXPECT_EQ(msg(3), 0u);
    // The first fatal record signals every enabled log that holds records.
    inject("cxl-inject-memory-module-event",
           R"("log": "fatal", "flags": 0, "type": 0, "health-status": 0, "media-status": 0,)"
           R"( "additional-status": 0, "life-used": 0, "temperature": 0, "dirty-shutdown-count": 0,)"
           R"( "corrected-volatile-error-count": 0, "corrected-persistent-error-count": 0, "sub-type": 0)");
    EXPECT_EQ(msg(5), 0x105u);
    EXPECT_EQ(msg(3), 0x103u);
    clear_msgs();
    // An informational record while that log's interrupts are off.
    inject("cxl-inject-general-media-event",
           R"("log": "informational", "flags": 0, "dpa": 0, "descriptor": 0, "type": 0,)"
           R"( "transaction-type": 0, "sub-type": 0)");
    EXPECT_EQ(msg(2), 0u);
}

}  // namespace
