// The fw_cfg DMA interface driven as a guest drives it: descriptors in guest
// RAM, including hostile ones (addresses outside RAM, 4 GiB lengths).
#include "hw/nvram/fw_cfg_test_util.h"

namespace {

using FwCfgDma = FwCfgFixture;

constexpr uint32_t kRead = FW_CFG_DMA_CTL_READ, kWrite = FW_CFG_DMA_CTL_WRITE,
                   kSkip = FW_CFG_DMA_CTL_SKIP, kSelect = FW_CFG_DMA_CTL_SELECT,
                   kError = FW_CFG_DMA_CTL_ERROR;

uint32_t sel(uint16_t key) { return kSelect | (uint32_t)key << 16; }

struct WriteLog {
    int calls = 0;
    off_t start = -1;
    size_t len = 0;
};

void on_write(void *opaque, off_t start, size_t len)
{
    WriteLog *log = (WriteLog *)opaque;
    log->calls++;
    log->start = start;
    log->len = len;
}

TEST_F(FwCfgDma, ReadsSkipsAndSelects)
{
    static char ten[] = "0123456789";
    fw_cfg_add_file(s, "opt/ten", ten, 10);  // key 0x21, after etc/boot-fail-wait
    physical_memory_write(kBuf, std::string(100, 'x').data(), 100);

    // Select only: no transfer, control written back as 0.
    EXPECT_EQ(dma(sel(0x21), 5, kBuf), 0u);
    EXPECT_EQ(s->cur_entry, 0x21);
    EXPECT_EQ(guest(kBuf, 1), "x");

    // 100 bytes from a 10-byte item: the item, then zeros.
    EXPECT_EQ(dma(sel(0x21) | kRead, 100, kBuf), 0u);
    EXPECT_EQ(guest(kBuf, 100), std::string("0123456789") + std::string(90, '\0'));

    // Skip, then read on from the new offset.
    EXPECT_EQ(dma(sel(0x21) | kSkip, 4, 0), 0u);
    EXPECT_EQ(dma(kRead, 3, kBuf), 0u);
    EXPECT_EQ(guest(kBuf, 3), "456");
    EXPECT_EQ(s->cur_offset, 7u);

    // No mode bit: nothing moves.
    EXPECT_EQ(dma(0, 3, kBuf), 0u);
    EXPECT_EQ(s->cur_offset, 7u);

    // An invalid key: reads zero-fill.
    physical_memory_write(kBuf, "yyyy", 4);
    EXPECT_EQ(dma(sel(0x3fff) | kRead, 4, kBuf), 0u);
    EXPECT_EQ(guest(kBuf, 4), std::string(4, '\0'));
}

TEST_F(FwCfgDma, WritesMustFitAWritableItem)
{
    static uint8_t four[4], eight[8], ro[8];
    WriteLog log4, log8;
    fw_cfg_add_file_callback(s, "opt/a4", nullptr, on_write, &log4, four, 4, false);  // 0x20
    fw_cfg_add_file_callback(s, "opt/b8", nullptr, on_write, &log8, eight, 8, false);  // 0x21
    fw_cfg_add_file(s, "opt/c-ro", ro, 8);                                              // 0x22
    physical_memory_write(kBuf, "ABCDEFGH", 8);

    EXPECT_EQ(dma(sel(0x21) | kWrite, 8, kBuf), kError);  // 8 bytes into 4
    EXPECT_EQ(s->cur_offset, 4u);
    EXPECT_EQ(log4.calls, 0);

    EXPECT_EQ(dma(sel(0x22) | kWrite, 8, kBuf), 0u);
    EXPECT_EQ(std::string((char *)eight, 8), "ABCDEFGH");
    EXPECT_EQ(log8.calls, 1);
    EXPECT_EQ(log8.start, 0);
    EXPECT_EQ(log8.len, 8u);

    EXPECT_EQ(dma(sel(0x23) | kWrite, 8, kBuf), kError);  // read-only
    EXPECT_EQ(std::string((char *)ro, 8), std::string(8, '\0'));
    EXPECT_EQ(dma(sel(0x3fff) | kWrite, 1, kBuf), kError);  // nothing selected
}

TEST_F(FwCfgDma, HostileDescriptorsSetTheErrorBit)
{
    static uint8_t big[64];
    memset(big, 0x5a, sizeof(big));
    WriteLog log;
    fw_cfg_add_file_callback(s, "opt/big", nullptr, on_write, &log, big, sizeof(big), false);
    const hwaddr outside = 0x40000000;  // no RAM there
    struct Case {
        const char *name;
        uint32_t control;
        uint32_t length;
        uint64_t address;
        uint32_t want;
    } cases[] = {
        {"read into nothing", sel(0x21) | kRead, 64, outside, kError},
        {"zero-fill into nothing", sel(0x3fff) | kRead, 128, kRamSize - 16, kError},
        {"4 GiB read runs out of RAM", sel(0x21) | kRead, 0xffffffffu, 0x3000, kError},
        {"4 GiB read from no item", sel(0x3fff) | kRead, 0xffffffffu, 0x3000, kError},
        {"4 GiB write", sel(0x21) | kWrite, 0xffffffffu, 0x3000, kError},
        {"write from nothing", sel(0x21) | kWrite, 64, outside, kError},
        {"4 GiB skip", sel(0x21) | kSkip, 0xffffffffu, 0, 0},
        {"address wraps", sel(0x21) | kRead, 64, ~0ull - 8, kError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dma(c.control, c.length, c.address), c.want);
    }
    EXPECT_EQ(log.calls, 0);
    // The RAM below the end was filled as far as it goes, nothing more.
    EXPECT_EQ(guest(kRamSize - 16, 16), std::string(16, '\0'));

    // A descriptor outside RAM: nothing to read, nothing written, no crash.
    address_space_stl_be(&address_space_io, 0x514, 0, MEMTXATTRS_UNSPECIFIED, nullptr);
    address_space_stl_be(&address_space_io, 0x518, (uint32_t)outside, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(s->dma_addr, 0u);
    // A descriptor straddling the end of RAM.
    FWCfgDmaAccess d = {__builtin_bswap32(sel(0x21) | kRead), __builtin_bswap32(4), 0};
    physical_memory_write(kRamSize - 8, &d, 8);
    address_space_stq_be(&address_space_io, 0x514, kRamSize - 8, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(guest(kRamSize - 8, 4), std::string("\0\0\0\x01", 4));
}

TEST_F(FwCfgDma, RegisterWritesOnlyInTheirThreeForms)
{
    static char data[] = "hello";
    fw_cfg_add_file(s, "opt/h", data, 5);  // 0x21
    FWCfgDmaAccess d = {__builtin_bswap32(sel(0x21) | kRead), __builtin_bswap32(5),
                        __builtin_bswap64(kBuf)};
    physical_memory_write(kDesc, &d, sizeof(d));
    // The low half alone starts a transfer with the high half 0.
    address_space_stl_be(&address_space_io, 0x518, kDesc, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(guest(kBuf, 5), "hello");

    MemAccessResult r = MEMTX_OK;
    address_space_stw_be(&address_space_io, 0x514, 1, MEMTXATTRS_UNSPECIFIED, &r);
    EXPECT_NE(r, MEMTX_OK);
    EXPECT_EQ(s->dma_addr, 0u);
}

}  // namespace
