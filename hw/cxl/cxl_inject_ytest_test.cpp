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
        cfg_write(0x10, (uint32_t)kComp | 4);
        cfg_write(0x14, 0);
        cfg_write(0x18, (uint32_t)kDev | 4);
        cfg_write(0x1C, 0);
        cfg_write(0x04, 0x0006);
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

}  // namespace
