// RAM shown through a read-only alias or container: every write path
// drops the write as a ROM does, reads still see the RAM, debuggers and
// loaders still write it, and a writable view of the same RAM keeps
// working.

#include <gtest/gtest.h>

#include <string>

#include "system/memory.h"
#include "system/memory_test_fixture.h"
#include "system/physmem.h"
#include "util/error.h"

namespace {

class ReadOnlyRam : public MemoryRegionFixture {
protected:
    void SetUp() override
    {
        MemoryRegionFixture::SetUp();
        root_ = container("root", UINT64_MAX);
        backing_ = ram("backing", 0x10000);
        // 0x0000: a read-only alias of backing 0x1000..0x2fff.
        MemoryRegion *ro = region();
        memory_region_init_alias(ro, nullptr, "ro", backing_, 0x1000, 0x2000);
        memory_region_set_readonly(ro, true);
        memory_region_add_subregion(root_, 0x0000, ro);
        // 0x4000: a writable alias of the same bytes.
        MemoryRegion *rw = region();
        memory_region_init_alias(rw, nullptr, "rw", backing_, 0x1000, 0x2000);
        memory_region_add_subregion(root_, 0x4000, rw);
        // 0x8000: a read-only container holding an alias of backing 0x3000.
        MemoryRegion *box = container("box", 0x1000);
        MemoryRegion *inner = region();
        memory_region_init_alias(inner, nullptr, "inner", backing_, 0x3000, 0x1000);
        memory_region_add_subregion(box, 0, inner);
        memory_region_set_readonly(box, true);
        memory_region_add_subregion(root_, 0x8000, box);
        // 0xf000: a plain ROM for comparison.
        rom_ = region();
        ASSERT_TRUE(memory_region_init_rom(rom_, nullptr, "rom", 0x1000, &error_abort));
        memory_region_add_subregion(root_, 0xf000, rom_);
        as_ = space(root_, "test");
        memset(memory_region_get_ram_ptr(backing_), 0x5a, 0x10000);
        memset(memory_region_get_ram_ptr(rom_), 0x5a, 0x1000);
    }

    uint8_t at(hwaddr a)
    {
        // 0xf000 is the ROM, everything else lands in backing.
        if (a >= 0xf000) return ((uint8_t *)memory_region_get_ram_ptr(rom_))[a - 0xf000];
        hwaddr off = a < 0x4000 ? 0x1000 + a : a < 0x8000 ? 0x1000 + a - 0x4000 : 0x3000 + a - 0x8000;
        return ((uint8_t *)memory_region_get_ram_ptr(backing_))[off];
    }

    MemoryRegion *root_ = nullptr, *backing_ = nullptr, *rom_ = nullptr;
    GuestAddressSpace *as_ = nullptr;
};

TEST_F(ReadOnlyRam, EveryWritePathDropsWritesLikeARom)
{
    struct Case {
        const char *what;
        hwaddr addr;
        bool dropped;
    } const cases[] = {
        {"read-only alias", 0x0010, true},
        {"read-only alias, near its end", 0x1ff0, true},
        {"read-only container", 0x8010, true},
        {"ROM", 0xf010, true},
        {"writable alias of the same RAM", 0x4020, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t v = 0x11;
        MemAccessResult r = address_space_write(as_, c.addr, MEMTXATTRS_UNSPECIFIED, &v, 1);
        EXPECT_EQ(r, c.dropped ? MEMTX_DECODE_ERROR : MEMTX_OK);
        EXPECT_EQ(at(c.addr), c.dropped ? 0x5a : 0x11);

        MemAccessResult sr = MEMTX_OK;
        address_space_stl_le(as_, c.addr + 4, 0x22222222, MEMTXATTRS_UNSPECIFIED, &sr);
        EXPECT_EQ(sr, c.dropped ? MEMTX_DECODE_ERROR : MEMTX_OK);
        EXPECT_EQ(at(c.addr + 4), c.dropped ? 0x5a : 0x22);

        EXPECT_EQ(address_space_access_valid(as_, c.addr, 4, true, MEMTXATTRS_UNSPECIFIED),
                  !c.dropped);
        // Reads see the RAM underneath in every case.
        EXPECT_TRUE(address_space_access_valid(as_, c.addr, 4, false, MEMTXATTRS_UNSPECIFIED));
        uint8_t back = 0;
        EXPECT_EQ(address_space_read(as_, c.addr + 8, MEMTXATTRS_UNSPECIFIED, &back, 1), MEMTX_OK);
        EXPECT_EQ(back, 0x5a);
    }
}

TEST_F(ReadOnlyRam, LongWriteAcrossViewsChangesOnlyTheWritableOne)
{
    // The whole read-only alias in one write, then the whole writable one.
    uint8_t buf[0x2000];
    memset(buf, 0x33, sizeof(buf));
    EXPECT_NE(address_space_write(as_, 0x0000, MEMTXATTRS_UNSPECIFIED, buf, 0x2000), MEMTX_OK);
    for (hwaddr a = 0; a < 0x2000; a += 0x3ff) EXPECT_EQ(at(a), 0x5a) << a;
    EXPECT_EQ(address_space_write(as_, 0x4000, MEMTXATTRS_UNSPECIFIED, buf, 0x2000), MEMTX_OK);
    // The same bytes, seen through the read-only alias, now read 0x33.
    uint8_t back[4];
    EXPECT_EQ(address_space_read(as_, 0x1ffc, MEMTXATTRS_UNSPECIFIED, back, 4), MEMTX_OK);
    EXPECT_EQ(std::string((char *)back, 4), std::string(4, 0x33));
}

TEST_F(ReadOnlyRam, MappingForWriteBouncesAndDropsOnUnmap)
{
    hwaddr len = 0x100;
    auto *p = (uint8_t *)address_space_map(as_, 0x0100, &len, true, MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, (uint8_t *)memory_region_get_ram_ptr(backing_) + 0x1100);
    memset(p, 0x44, len);
    address_space_unmap(as_, p, len, true, len);
    EXPECT_EQ(at(0x0100), 0x5a);

    AddressRangeCache cache;
    address_space_cache_init(&cache, as_, 0x0200, 0x10, true);
    uint32_t w = 0x55555555;
    EXPECT_EQ(address_space_write_cached(&cache, 0, &w, 4), MEMTX_DECODE_ERROR);
    address_space_cache_destroy(&cache);
    EXPECT_EQ(at(0x0200), 0x5a);
}

TEST_F(ReadOnlyRam, DebuggersAndLoadersStillWrite)
{
    MemAccessAttrs debug{MEMATTR_UNSPECIFIED | MEMATTR_DEBUG};
    uint8_t v = 0x66;
    EXPECT_EQ(address_space_write(as_, 0x0030, debug, &v, 1), MEMTX_OK);
    EXPECT_EQ(at(0x0030), 0x66);
    v = 0x77;
    EXPECT_EQ(address_space_write_rom(as_, 0x0031, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    EXPECT_EQ(at(0x0031), 0x77);
}

TEST_F(ReadOnlyRam, SliceCarriesTheReadOnlyFlag)
{
    struct Case {
        hwaddr addr;
        bool readonly;
    } const cases[] = {{0x0000, true}, {0x4000, false}, {0x8000, true}, {0xf000, true}};
    for (const Case &c : cases) {
        hwaddr xlat, len = 1;
        RCU_READ_LOCK_GUARD();
        MemoryRegionSlice s =
            address_space_translate_slice(as_, c.addr, &xlat, &len, false, MEMTXATTRS_UNSPECIFIED);
        EXPECT_EQ(s.readonly, c.readonly) << std::hex << c.addr;
        EXPECT_EQ(s.mr, c.addr == 0xf000 ? rom_ : backing_) << std::hex << c.addr;
    }
}

}  // namespace
