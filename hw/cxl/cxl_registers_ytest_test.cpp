// Configuration space (DVSECs), component registers (write masks, HDM
// decoder commit, RAS) and device registers of a type-3 device through the
// test protocol.
#include "hw/cxl/cxl_ytest_fixture.h"
#include "system/engine_test_util.h"

using namespace cxl_ytest;

namespace {

TEST_F(CxlYtest, ConfigurationSpaceAndDvsecs)
{
    start_cxl();
    EXPECT_EQ(cfg_read(0x00), 0x0D938086u);
    // The shift drops the revision byte, leaving the 24-bit class code: 0x0502 with programming
    // interface 0x10.
    EXPECT_EQ(cfg_read(0x08) >> 8, 0x050210u);
    // No serial number: the CXL device DVSEC opens the extended space.
    EXPECT_EQ(ext_cfg_read(0x100) & 0xFFFF, 0x23u);
    // Vendor 0x1E98, revision 3, length 0x3C: the next capability therefore starts at 0x100 + 0x3C
    // = 0x13C, the base used for the register locator below.
    EXPECT_EQ(ext_cfg_read(0x104), 0x1E98u | 3u << 16 | 0x3Cu << 20);
    EXPECT_EQ(ext_cfg_read(0x108) & 0xFFFF, 0u);
    EXPECT_EQ(ext_cfg_read(0x11C), 0x1000004Bu);  // range 1: 256 MiB volatile
    EXPECT_EQ(ext_cfg_read(0x12C), 0x1000004Bu);  // range 2: 256 MiB persistent
    // Register locator next: BAR 0 component registers, BAR 2 device registers.
    EXPECT_EQ(ext_cfg_read(0x13C + 8) & 0xFFFF, 8u);
    // Each 8-byte locator entry carries the BAR number in its low bits and the block type in bits
    // 15:8, so 0x302 is block type 3 in BAR 2.
    EXPECT_EQ(ext_cfg_read(0x13C + 0x0C), 0x100u);
    EXPECT_EQ(ext_cfg_read(0x13C + 0x14), 0x302u);
    // Then GPF device and flex bus port.
    EXPECT_EQ(ext_cfg_read(0x160 + 8) & 0xFFFF, 5u);
    EXPECT_EQ(ext_cfg_read(0x170 + 8) & 0xFFFF, 7u);
    EXPECT_EQ(ext_cfg_read(0x170 + 0x0C) >> 16, 0x26u);
}

TEST_F(CxlYtest, SerialNumberMovesTheDvsecs)
{
    start_cxl(",sn=5");
    // The serial number capability takes 12 bytes at 0x100, which pushes the first DVSEC to 0x10C.
    EXPECT_EQ(ext_cfg_read(0x100) & 0xFFFF, 0x3u);  // device serial number
    EXPECT_EQ(ext_cfg_read(0x104), 5u);
    EXPECT_EQ(ext_cfg_read(0x10C) & 0xFFFF, 0x23u);
    EXPECT_EQ(ext_cfg_read(0x10C + 8) & 0xFFFF, 0u);
}

TEST_F(CxlYtest, ComponentRegisterWriteMasks)
{
    start_cxl();
    // Rows run in order against one device and their writes persist, so the decoder's base, size
    // and skip are written before the control row commits it.
    struct {
        uint32_t off, reset, after_all_ones;
    } rows[] = {
        {0x000, 0x03110001, 0x03110001},  // capability header, 3 slots
        {0x004, 0x08020002, 0x08020002},
        {0x00C, 0x12810005, 0x12810005},
        {0x010, 0, 0},                    // no extended security on a device
        {0x084, 0x1CFFF, 0x1CFFF},
        {0x088, 0x1CFFF, 0x1CFFF},
        {0x090, 0x7F, 0x7F},
        {0x094, 0x200, 0x200},
        {0x128, 0x1B12, 0x1B12},
        {0x12C, 0, 0x3},
        {0x138, 0, 0xF0000000},
        {0x13C, 0, 0xFFFFFFFF},
        {0x140, 0, 0xF0000000},
        {0x14C, 0, 0xF0000000},           // DPA skip low
        {0x148, 0, 0x17FF},               // commit -> committed
        {0x8C, 0, 0},                     // correctable status: write 1 to clear
        {0x80, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.off);
        EXPECT_EQ(in("readl", kCacheMem + r.off), r.reset);
        out("writel", kCacheMem + r.off, 0xFFFFFFFF);
        EXPECT_EQ(in("readl", kCacheMem + r.off), r.after_all_ones);
    }
    // 64-bit accesses are not implemented: reads give 0, writes do nothing.
    EXPECT_EQ(in("readq", kCacheMem), 0u);
    // 0x168 is the control register of decoder 1 (0x148 + 0x20), which the table left alone. A
    // 32-bit write of 0x200 there would read back 0x600, so 0 shows that the write was dropped.
    out("writeq", kCacheMem + 0x168, 0x200);
    EXPECT_EQ(in("readl", kCacheMem + 0x168), 0u);
}

TEST_F(CxlYtest, DecoderCommitAndUncommit)
{
    start_cxl();
    for (int n = 0; n < 4; n++) {
        // Decoders are 0x20 bytes apart, so decoder 3 has its control at 0x1A8. Writing the commit
        // bit 0x200 makes the device add the committed bit 0x400, and clearing commit clears both.
        uint64_t ctrl = kCacheMem + 0x148 + 0x20 * n;
        out("writel", ctrl, 0x200);
        EXPECT_EQ(in("readl", ctrl), 0x600u);
        out("writel", ctrl, 0);
        EXPECT_EQ(in("readl", ctrl), 0u);
    }
}

TEST_F(CxlYtest, BackInvalidateDecoderCommitTakesTime)
{
    start_cxl(",x-256b-flit=on,hdm-db=on");
    EXPECT_EQ(in("readl", kCacheMem) >> 24, 7u);
    EXPECT_EQ(in("readl", kCacheMem + 0x010), 0u);
    // Bits 31:20 give the capability's offset, 0xAB4. Its control register is then at 0xAB8 and
    // its status at 0xABC, the two used below.
    EXPECT_EQ(in("readl", kCacheMem + 0x01C), 0xAB41000Cu);
    EXPECT_EQ(in("readl", kCacheMem + 0x128) >> 21 & 3, 3u);
    EXPECT_EQ(in("readl", kCacheMem + 0xABC), 0x2600u);
    out("writel", kCacheMem + 0xAB8, 4);
    EXPECT_EQ(in("readl", kCacheMem + 0xABC) & 1, 0u);
    // Steps are in nanoseconds: the commit must still be pending at 99 ms and done by 101 ms,
    // which brackets the delay without depending on the exact tick.
    clock_step(99000000);
    EXPECT_EQ(in("readl", kCacheMem + 0xABC) & 1, 0u);
    clock_step(2000000);
    EXPECT_EQ(in("readl", kCacheMem + 0xABC) & 1, 1u);
}

TEST_F(CxlYtest, DeviceRegisters)
{
    start_cxl();
    // Bits 47:32 hold the number of capabilities, 3, matching the rows below.
    EXPECT_EQ(in("readq", kDev), 0x0000000300010000ull);
    struct {
        uint64_t off;
        // The blocks lie back to back: 0x80 + 8 = 0x88, and 0x88 + 0x820 = 0x8A8.
        uint32_t id_ver, offset, length;
    } caps[] = {{0x10, 0x00020001, 0x80, 8}, {0x20, 0x00010002, 0x88, 0x820},
                {0x30, 0x00014000, 0x8A8, 8}};
    for (auto &c : caps) {
        EXPECT_EQ(in("readl", kDev + c.off), c.id_ver);
        EXPECT_EQ(in("readl", kDev + c.off + 4), c.offset);
        EXPECT_EQ(in("readl", kDev + c.off + 8), c.length);
    }
    // The low five bits, 0xB, give a payload of 2^11 = 2048 bytes, which with 0x20 bytes of
    // registers makes the 0x820 length above. The 7 is the interrupt message number, from bit 7
    // up.
    EXPECT_EQ(in("readl", kMbox), 0x4Bu + 7 * 0x80);
    EXPECT_EQ(in("readq", kDev + 0x8A8), 0x14u);
    EXPECT_EQ(in("readb", kDev + 0x8A8), 0x14u);
    EXPECT_EQ(in("readq", kDev + 0x80), 0u);
}

// The engine refuses bad configurations at start with the device's message.
TEST(CxlRealize, Errors)
{
    struct {
        const char *device, *message;
    } rows[] = {
        {"cxl-type3", "at least one memdev property must be set"},
        {"cxl-type3,persistent-memdev=m0", "lsa property must be set for persistent devices"},
        {"cxl-type3,memdev=m0,persistent-memdev=m1",
         "[memdev] cannot be used with new [persistent-memdev] property"},
        {"cxl-type3,volatile-memdev=m0,hdm-db=on", "hdm-db requires operating in 256b flit"},
        {"cxl-type3,volatile-memdev=m0,persistent-memdev=m0,lsa=m1",
         "memory backend m0 can't be used multiple times."},
    };
    const char *exe = getenv("ORVIK_EXE");
    // Stops here because building a std::string from a null pointer is undefined.
    ASSERT_NE(exe, nullptr);
    EngineTestDir tmp("orvik-cxl");
    for (auto &r : rows) {
        SCOPED_TRACE(r.device);
        // Both backends exist in every row, so a refusal comes from the device's properties and
        // not from a missing object. Standard error is merged into the pipe because popen captures
        // only standard output.
        std::string line = std::string(exe) + " __engine --resource-dir " + tmp.path +
                           "/res -- -machine pc-q35-11.1 -accel ytest -nodefaults -vga none -m 128"
                           " -object memory-backend-ram,id=m0,size=256M"
                           " -object memory-backend-ram,id=m1,size=1M -device " + r.device +
                           " </dev/null 2>&1";
        FILE *f = popen(line.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        // The status is nonzero for an error exit and for a death by signal alike, so the message
        // check is what ties the failure to the expected refusal.
        int status = pclose(f);
        EXPECT_NE(status, 0);
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
}

}  // namespace
