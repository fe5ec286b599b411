// The type-3 device's CDAT read entry by entry through its DOE mailbox,
// and refused CDAT files.
#include "hw/cxl/cxl_ytest_fixture.h"
#include "system/engine_test_util.h"

#include <fstream>

using namespace cxl_ytest;

namespace {

constexpr uint32_t kDoe = 0x190;  // after the DVSECs when "sn" is not set

class CxlCdatYtest : public CxlYtest {
protected:
    // One read-entry request; the response dwords (empty: no response).
    std::vector<uint32_t> read_entry(uint16_t handle, uint32_t req_len = 3)
    {
        ext_cfg_write(kDoe + 0x10, 0x00021E98);
        ext_cfg_write(kDoe + 0x10, req_len);
        for (uint32_t i = 2; i < req_len; i++) ext_cfg_write(kDoe + 0x10, (uint32_t)handle << 16);
        ext_cfg_write(kDoe + 0x08, 0x80000000);  // go
        std::vector<uint32_t> rsp;
        for (int i = 0; i < 64 && (ext_cfg_read(kDoe + 0x0C) & 0x80000000); i++) {
            rsp.push_back(ext_cfg_read(kDoe + 0x14));
            ext_cfg_write(kDoe + 0x14, 0);
        }
        return rsp;
    }
    static uint8_t byte(const std::vector<uint32_t> &r, size_t at) { return (uint8_t)(r[at / 4] >> (8 * (at % 4))); }
};

TEST_F(CxlCdatYtest, EntriesOfVolatileAndPersistentRegions)
{
    start_cxl();
    EXPECT_EQ(ext_cfg_read(kDoe) & 0xFFFF, 0x2Eu);  // DOE capability
    std::vector<uint32_t> h = read_entry(0);
    ASSERT_EQ(h.size(), 7u);
    EXPECT_EQ(h[0], 0x00021E98u);
    EXPECT_EQ(h[1], 7u);
    EXPECT_EQ(h[2] >> 16, 1u);                  // next handle
    EXPECT_EQ(h[3], 16u + 12 * 24);             // table length: two regions of six structures
    EXPECT_EQ(byte(h, 16), 2);                  // revision
    uint8_t sum = 0;
    for (size_t k = 12; k < 28; k++) sum += byte(h, k);
    for (uint16_t e = 1; e <= 12; e++) {
        std::vector<uint32_t> r = read_entry(e);
        ASSERT_EQ(r.size(), 9u) << e;
        EXPECT_EQ(r[2] >> 16, e == 12 ? 0xFFFFu : e + 1u);
        for (size_t k = 12; k < 36; k++) sum += byte(r, k);
        if (e == 7) {  // the persistent DSMAS
            EXPECT_EQ(byte(r, 12), 0);
            EXPECT_EQ(byte(r, 16), 1);      // handle
            EXPECT_EQ(byte(r, 17), 0x04);   // non-volatile
            EXPECT_EQ(r[5], 0x10000000u);   // DPA base = volatile size
        }
        if (e == 12) {  // the persistent DSEMTS
            EXPECT_EQ(byte(r, 12), 4);
            EXPECT_EQ(byte(r, 17), 2);
        }
    }
    EXPECT_EQ(sum, 0) << "checksum";
    // Past the last entry and too short a request: no response.
    EXPECT_TRUE(read_entry(13).empty());
    ext_cfg_write(kDoe + 0x08, 1);  // abort
    EXPECT_TRUE(read_entry(0, 2).empty());
    ext_cfg_write(kDoe + 0x08, 1);
    EXPECT_EQ(read_entry(0).size(), 7u);
}

TEST_F(CxlCdatYtest, TableFromFile)
{
    // A header and one initiator structure; the checksum is left wrong,
    // which only warns.
    std::vector<uint8_t> b(24, 0);
    b[0] = 24;
    b[4] = 2;
    b[16] = 3;
    b[18] = 8;
    b[20] = 0x5A;
    std::string path = dir_ + "/table.cdat";
    std::ofstream(path, std::ios::binary).write((const char *)b.data(), b.size());
    start_cxl(",cdat=" + path);
    std::vector<uint32_t> h = read_entry(0);
    ASSERT_EQ(h.size(), 7u);
    EXPECT_EQ(h[3], 24u);
    std::vector<uint32_t> s = read_entry(1);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[2] >> 16, 0xFFFFu);
    EXPECT_EQ(s[3], 0x00080003u);
    EXPECT_EQ(s[4], 0x5Au);
}

// A machine reset leaves the mailbox as at power-on: no answer waiting,
// interrupt enable and status clear, and the next request answered whole.
TEST_F(CxlCdatYtest, MachineResetEmptiesTheMailbox)
{
    start_cxl();
    ext_cfg_write(kDoe + 0x08, 0x2);  // interrupt enable
    for (uint32_t d : {0x00021E98u, 3u, 0u}) ext_cfg_write(kDoe + 0x10, d);
    ext_cfg_write(kDoe + 0x08, 0x80000002);
    ASSERT_EQ(ext_cfg_read(kDoe + 0x0C), 0x80000002u) << "answer ready, interrupt status";

    out("outb", 0xCF9, 0x06);
    // The reset runs from the main loop; the command register clears then.
    int polls = 0;
    while (cfg_read(0x04) & 0x6) ASSERT_LT(++polls, 1000000) << "no reset";
    pci_cfg_write(0x80000064, 0);
    pci_cfg_write(0x80000060, 0xB0000001);
    EXPECT_EQ(ext_cfg_read(kDoe + 0x0C), 0u);
    EXPECT_EQ(ext_cfg_read(kDoe + 0x08), 0u);
    EXPECT_EQ(ext_cfg_read(kDoe + 0x14), 0u) << "nothing left to read";
    EXPECT_EQ(read_entry(0).size(), 7u);
}

TEST(CxlCdatFile, RefusedFiles)
{
    EngineTestDir tmp("cxl-cdat");
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *message;
    } rows[] = {
        {"short", std::vector<uint8_t>(15, 0), "CDAT: File too short"},
        {"truncated header", std::vector<uint8_t>(18, 0), "CDAT: Truncated table"},
        {"reserved type", [] { std::vector<uint8_t> b(16 + 8, 0); b[16] = 7; b[18] = 8; return b; }(),
         "Type 7 is reserved"},
        {"runs past the end", [] { std::vector<uint8_t> b(16 + 20, 0); b[18] = 24; return b; }(),
         "CDAT: Truncated table"},
        {"missing", {}, "CDAT: File read failed"},
    };
    const char *exe = getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr);
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = tmp.path + "/" + r.what;
        if (!r.bytes.empty()) {
            std::ofstream(path, std::ios::binary).write((const char *)r.bytes.data(), r.bytes.size());
        }
        std::string line = std::string(exe) + " __engine --resource-dir " + tmp.path +
                           "/res -- -machine pc-q35-11.1 -accel ytest -nodefaults -vga none -m 128"
                           " -object memory-backend-ram,id=m0,size=256M"
                           " -device 'cxl-type3,volatile-memdev=m0,cdat=" + path + "' </dev/null 2>&1";
        FILE *f = popen(line.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        EXPECT_NE(pclose(f), 0);
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
}

}  // namespace
