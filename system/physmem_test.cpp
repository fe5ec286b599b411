// Address-space access with hostile addresses, dispatch tables, mapping,
// caches, RAM blocks and dirty bitmaps.

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/memory-internal.h"
#include "system/memory.h"
#include "system/memory_test_fixture.h"
#include "system/physmem.h"
#include "hw/core/machine.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yom/object.h"

namespace {

// Builds small guest memory maps and checks what reads, writes, loads, mappings and caches do on
// them, then covers RAM blocks, dirty bitmaps, IOMMU translation and map changes under running
// readers. The tests share one fixture: a root container takes RAM or device regions at chosen
// addresses, an address space is opened over it, and accesses go in through that space. Results
// are checked from the other side, through the host pointer of the RAM or through the counters of
// a fake register block. Tests that free a region or space themselves first detach it, take it off
// the fixture's list and drain the RCU callbacks with the big lock dropped. Global state, such as
// discard counters, environment variables and notifiers, is put back before a test ends.
class GuestMemory : public MemoryRegionFixture {
protected:
    void SetUp() override
    {
        // The base class has to be set up first, since container() on the next line is one of its
        // helpers.
        MemoryRegionFixture::SetUp();
        // UINT64_MAX as a size stands for the whole 2^64 space and not for one byte less: the
        // boundary test below reaches address 0xffffffffffffffff through this root and expects
        // success.
        root_ = container("root", UINT64_MAX);
    }

    MemoryRegion *map_ram(const char *name, hwaddr addr, uint64_t size)
    {
        MemoryRegion *mr = ram(name, size);
        memory_region_add_subregion(root_, addr, mr);
        return mr;
    }
    // The opaque pointer comes back unchanged in each callback, so the object behind it (a Regs on
    // the test's stack) must live as long as the region can be accessed.
    MemoryRegion *map_io(const char *name, const MemoryRegionAccessOps *ops, void *opaque,
                         hwaddr addr, uint64_t size)
    {
        MemoryRegion *mr = region();
        memory_region_init_io(mr, nullptr, ops, opaque, name, size);
        memory_region_add_subregion(root_, addr, mr);
        return mr;
    }
    MemoryRegion *map_alias(const char *name, MemoryRegion *target, hwaddr offset, hwaddr addr,
                            uint64_t size)
    {
        MemoryRegion *mr = region();
        memory_region_init_alias(mr, nullptr, name, target, offset, size);
        memory_region_add_subregion(root_, addr, mr);
        return mr;
    }
    // Opens an address space over the root. The root stays live afterwards: a test may map or move
    // regions later, and the space then follows with a new flat view.
    GuestAddressSpace *space()
    {
        return MemoryRegionFixture::space(root_, "test");
    }

    MemoryRegion *root_ = nullptr;
};

// Gives direct access to the storage behind a region, past the address space. Stores made this way
// reach no dispatch and set no dirty bits, which makes it fit for preparing contents and for
// checking where a guest write landed.
uint8_t *host(MemoryRegion *mr)
{
    return (uint8_t *)memory_region_get_ram_ptr(mr);
}

// A register block: 32-bit registers, every read returns 0xA5 bytes and
// counts; writes are recorded.
struct Regs {
    // Counts callback calls, not guest accesses: one 8-byte guest read arrives as two 4-byte calls
    // and adds 2.
    unsigned reads = 0;
    // Pairs of region-relative address and value, in call order. A write at guest address
    // 0xfff00010 to a device mapped at 0xfff00000 is recorded with address 0x10.
    std::vector<std::pair<hwaddr, uint64_t>> writes;
};

uint64_t regs_read(void *opaque, hwaddr, unsigned size)
{
    ((Regs *)opaque)->reads++;
    // Keeps only the bytes of the access: size 4 gives the mask (1 << 32) - 1 and the value
    // 0xa5a5a5a5. Size 8 needs its own branch because shifting a 64-bit value by 64 is undefined
    // in C++.
    return 0xa5a5a5a5a5a5a5a5ull & (size == 8 ? ~0ull : (1ull << (8 * size)) - 1);
}

void regs_write(void *opaque, hwaddr addr, uint64_t value, unsigned)
{
    ((Regs *)opaque)->writes.push_back({addr, value});
}

// Both the accepted and the implemented sizes end at 4 bytes, so longer buffer accesses reach the
// callbacks in pieces of at most 4. The counts of reads and writes that the tests expect depend on
// this limit.
const MemoryRegionAccessOps regs_ops = {
    .read = regs_read,
    .write = regs_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

TEST_F(GuestMemory, RamRoundTripAndNothingBeyond)
{
    // The message is 19 bytes with its terminator, so writing it at 0x10ff0 runs to 0x11002 and
    // crosses a 4 KiB page inside one region. The copy must go on without a gap at host offset
    // 0xff0.
    MemoryRegion *r = map_ram("ram", 0x10000, 0x2000);
    GuestAddressSpace *as = space();
    const char msg[] = "orvik guest memory";
    EXPECT_EQ(address_space_write(as, 0x10ff0, MEMTXATTRS_UNSPECIFIED, msg, sizeof(msg)), MEMTX_OK);
    EXPECT_EQ(memcmp(host(r) + 0xff0, msg, sizeof(msg)), 0);
    char back[sizeof(msg)] = {};
    EXPECT_EQ(address_space_read(as, 0x10ff0, MEMTXATTRS_UNSPECIFIED, back, sizeof(back)), MEMTX_OK);
    EXPECT_STREQ(back, msg);

    // Nothing mapped: decode error, zeros, no write anywhere.
    uint8_t buf[16];
    // The non-zero fill shows that a failed read really stores zeros in the buffer instead of
    // leaving it as it was.
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(address_space_read(as, 0x40000, MEMTXATTRS_UNSPECIFIED, buf, sizeof(buf)),
              MEMTX_DECODE_ERROR);
    for (uint8_t b : buf) {
        EXPECT_EQ(b, 0);
    }
    EXPECT_EQ(address_space_write(as, 0x40000, MEMTXATTRS_UNSPECIFIED, buf, sizeof(buf)),
              MEMTX_DECODE_ERROR);
    // A zero-length access succeeds even at an address where nothing is mapped, because there is
    // no byte that could fail to decode.
    EXPECT_EQ(address_space_read(as, 0, MEMTXATTRS_UNSPECIFIED, buf, 0), MEMTX_OK);
}

struct BoundaryCase {
    const char *name;
    hwaddr addr;
    hwaddr len;
    MemAccessResult result;
    // Offsets from the start of the access, with the end excluded. For 8 bytes at 0xfffc and RAM
    // from 0x10000, bytes 4 to 7 land in RAM, which gives 4 and 8.
    hwaddr ram_from, ram_to;  // the bytes of the access that land in RAM
};

// Each case writes, reads back and fills the same range. The part inside RAM takes effect although
// the access as a whole reports a decode error, so an error result does not mean that nothing was
// transferred.
TEST_F(GuestMemory, AccessesCrossingTheEndOfRamStopThere)
{
    // RAM [0x10000, 0x11000) followed by nothing, then RAM at the top of the
    // space whose last byte is 2^64 - 1, then RAM at address 0 that a
    // wrapping access must never reach.
    MemoryRegion *r = map_ram("ram", 0x10000, 0x1000);
    MemoryRegion *top = map_ram("top", 0xfffffffffffff000ull, 0x1000);
    // The block at address 0 is the trap for wrapping: 8 bytes from 0xfffffffffffffffc would
    // continue at address 0 if the sum were allowed to overflow. Its 0x11 pattern is checked after
    // the last case.
    MemoryRegion *zero = map_ram("zero", 0, 0x1000);
    GuestAddressSpace *as = space();
    const BoundaryCase cases[] = {
        {"crosses the end of RAM into nothing", 0x10ffc, 8, MEMTX_DECODE_ERROR, 0, 4},
        {"starts in nothing, ends in RAM", 0xfffc, 8, MEMTX_DECODE_ERROR, 4, 8},
        {"wraps the top of the space", 0xfffffffffffffffcull, 8, MEMTX_DECODE_ERROR, 0, 4},
        {"last byte of the space", 0xffffffffffffffffull, 1, MEMTX_OK, 0, 1},
        {"huge length from the top", 0xfffffffffffffff0ull, 64, MEMTX_DECODE_ERROR, 0, 16},
    };
    memset(host(zero), 0x11, 0x1000);
    for (const BoundaryCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.len, 0x77);
        EXPECT_EQ(address_space_write(as, c.addr, MEMTXATTRS_UNSPECIFIED, data.data(), c.len),
                  c.result);
        // Filled with 0xcc, which is neither the written 0x77 nor 0, so a byte that the read
        // skipped is told apart from a byte that it zeroed.
        std::vector<uint8_t> back(c.len, 0xcc);
        EXPECT_EQ(address_space_read(as, c.addr, MEMTXATTRS_UNSPECIFIED, back.data(), c.len),
                  c.result);
        for (hwaddr i = 0; i < c.len; i++) {
            EXPECT_EQ(back[i], i >= c.ram_from && i < c.ram_to ? 0x77 : 0) << "byte " << i;
        }
        // The fill pattern survives: the access read from and wrote to
        // nothing outside the blocks.
        EXPECT_EQ(address_space_set(as, c.addr, 0x55, c.len, MEMTXATTRS_UNSPECIFIED), c.result);
        // Checks one direction only: a range may not be called valid when accessing it fails. A
        // valid range that is reported as invalid would pass here.
        EXPECT_FALSE(address_space_access_valid(as, c.addr, c.len, true, MEMTXATTRS_UNSPECIFIED) &&
                     c.result != MEMTX_OK);
    }
    for (int i = 0; i < 0x1000; i++) {
        ASSERT_EQ(host(zero)[i], 0x11) << "address " << i << " reached by a wrapping access";
    }
    // The last byte of each block lies within a case that ends or crosses there, so it must hold
    // 0x55 from the final fill and not the 0x77 written before it.
    EXPECT_EQ(host(top)[0xfff], 0x55);
    EXPECT_EQ(host(r)[0xfff], 0x55);
}

// A load or store of fixed width is not split as a buffer access is. Four bytes at 0x10ffe have
// two in RAM and two in nothing, and the whole access fails: the load gives 0 and the store leaves
// even the two RAM bytes unchanged.
TEST_F(GuestMemory, LoadsThatCrossTheEndOfRamGoThroughDispatch)
{
    MemoryRegion *r = map_ram("ram", 0x10000, 0x1000);
    GuestAddressSpace *as = space();
    memset(host(r), 0xab, 0x1000);
    MemAccessResult res = 0;
    EXPECT_EQ(address_space_ldl(as, 0x10ffe, MEMTXATTRS_UNSPECIFIED, &res), 0u);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);
    address_space_stl(as, 0x10ffe, 0x12345678, MEMTXATTRS_UNSPECIFIED, &res);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);
    // Still the old pattern. A buffer write of the same four bytes would have stored the first
    // two, as the boundary test shows.
    EXPECT_EQ(host(r)[0xffe], 0xab);
    EXPECT_EQ(address_space_ldq(as, 0xfffffffffffffffcull, MEMTXATTRS_UNSPECIFIED, &res), 0u);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);

    // The big-endian store puts 0x11 at the lowest address, so the bytes are 11 22 33 44. Read as
    // little-endian they give 0x44332211, and the first two read as big-endian give 0x1122.
    address_space_stl_be(as, 0x10010, 0x11223344, MEMTXATTRS_UNSPECIFIED, &res);
    EXPECT_EQ(res, MEMTX_OK);
    EXPECT_EQ(host(r)[0x10], 0x11);
    EXPECT_EQ(address_space_ldl_le(as, 0x10010, MEMTXATTRS_UNSPECIFIED, nullptr), 0x44332211u);
    EXPECT_EQ(address_space_lduw_be(as, 0x10010, MEMTXATTRS_UNSPECIFIED, nullptr), 0x1122u);
    // The store without a suffix uses the target's byte order. Reading it back as big-endian
    // reverses the bytes, so this expectation holds for a little-endian target.
    address_space_stq(as, 0x10020, 0x0102030405060708ull, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(address_space_ldq_be(as, 0x10020, MEMTXATTRS_UNSPECIFIED, nullptr),
              0x0807060504030201ull);
}

TEST_F(GuestMemory, ReadSpanningRamAndMmio)
{
    Regs regs;
    MemoryRegion *r = map_ram("ram", 0x10000, 0x1000);
    map_io("regs", &regs_ops, &regs, 0x11000, 0x100);
    GuestAddressSpace *as = space();
    memset(host(r), 0x3c, 0x1000);
    uint8_t buf[12];
    // Twelve bytes from 0x10ffc give 4 from RAM and 8 from the device at 0x11000. The device part
    // is served as two 4-byte reads, which is the count checked below.
    EXPECT_EQ(address_space_read(as, 0x10ffc, MEMTXATTRS_UNSPECIFIED, buf, 12), MEMTX_OK);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(buf[i], 0x3c);
    }
    for (int i = 4; i < 12; i++) {
        EXPECT_EQ(buf[i], 0xa5);
    }
    EXPECT_EQ(regs.reads, 2u);
    // A memory-only access refuses the MMIO part.
    MemAccessAttrs mem{MEMATTR_UNSPECIFIED | MEMATTR_MEMORY};
    // The refusal comes before the device is called: the read counter stays at 2. This lets a
    // caller that wants memory only probe an address without triggering register side effects.
    EXPECT_EQ(address_space_read(as, 0x11000, mem, buf, 4), MEMTX_ACCESS_ERROR);
    EXPECT_EQ(regs.reads, 2u);
    EXPECT_TRUE(address_space_is_io(as, 0x11000));
    EXPECT_FALSE(address_space_is_io(as, 0x10000));
}

// Pages that a region covers only in part need a finer table than one entry per page. Here the
// first half of page 0x1000 and the second half of page 0x3000 are unassigned, while page 0x2000
// belongs wholly to the RAM.
TEST_F(GuestMemory, SubpagesServePartialPages)
{
    // RAM [0x1800, 0x3800): subpages for pages 0x1000 and 0x3000.
    MemoryRegion *r = map_ram("ram", 0x1800, 0x2000);
    GuestAddressSpace *as = space();
    FlatView *fv = address_space_to_flatview(as);
    hwaddr xlat, len;
    // The probes sit on both sides of each edge. For RAM the expected offset is relative to the
    // region, so 0x2000 gives 0x2000 - 0x1800 = 0x800; for the unassigned region it is the guest
    // address itself.
    struct Probe {
        hwaddr addr;
        MemoryRegion *mr;
        hwaddr xlat;
    } probes[] = {
        {0x17ff, &io_mem_unassigned, 0x17ff}, {0x1800, r, 0}, {0x2000, r, 0x800},
        {0x37ff, r, 0x1fff}, {0x3800, &io_mem_unassigned, 0x3800}, {0x4000, &io_mem_unassigned, 0x4000},
    };
    // The translated region belongs to a flat view that RCU keeps alive, so the lookups and the
    // use of their results stay within one read section.
    rcu_read_lock();
    for (const Probe &p : probes) {
        // The length goes in by pointer and the call can change it, so it is set again for each
        // probe.
        len = 1;
        EXPECT_EQ(flatview_translate(fv, p.addr, &xlat, &len, false, MEMTXATTRS_UNSPECIFIED), p.mr)
            << std::hex << p.addr;
        EXPECT_EQ(xlat, p.xlat) << std::hex << p.addr;
    }
    rcu_read_unlock();
    // Unassigned, two subpages, the subpage pieces and the whole page.
    EXPECT_EQ(address_dispatch_section_count(fv), 6u);
    uint8_t b = 9;
    EXPECT_EQ(address_space_write(as, 0x37ff, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
    EXPECT_EQ(host(r)[0x1fff], 9);
    uint16_t w = 0x1234;
    // Two bytes at 0x37ff: the first, 0x34 on a little-endian host, is the last byte of the RAM
    // and is stored, and the second has no region. The error and the changed byte come from the
    // same call.
    EXPECT_EQ(address_space_write(as, 0x37ff, MEMTXATTRS_UNSPECIFIED, &w, 2), MEMTX_DECODE_ERROR);
    EXPECT_EQ(host(r)[0x1fff], 0x34);
}

// Both regions meet at 0x1800 in the middle of one page. The value 0xcafef00d written at 0x17fe
// puts 0d f0 at the end of the first block and fe ca at the start of the second, and the write
// succeeds because no byte lies in a hole.
TEST_F(GuestMemory, TwoRangesShareOneSubpage)
{
    MemoryRegion *a = map_ram("a", 0x1000, 0x800);
    MemoryRegion *b = map_ram("b", 0x1800, 0x800);
    GuestAddressSpace *as = space();
    uint32_t v = 0xcafef00d;
    EXPECT_EQ(address_space_write(as, 0x17fe, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    EXPECT_EQ(host(a)[0x7fe], 0x0d);
    EXPECT_EQ(host(b)[1], 0xca);
    // Four sections: the unassigned one, the subpage and one for each block. A single subpage
    // serves both halves of the page.
    EXPECT_EQ(address_dispatch_section_count(address_space_to_flatview(as)), 4u);
}

TEST_F(GuestMemory, LargeAlignedRangeAndSparseLookups)
{
    // 2^18 pages aligned: one level-2 leaf; lookups far away stay unassigned.
    MemoryRegion *big = region();
    ASSERT_TRUE(memory_region_init_ram_flags_nomigrate(big, nullptr, "big", 1ull << 30,
                                                       RAM_NORESERVE, &error_abort));
    memory_region_add_subregion(root_, 1ull << 30, big);
    GuestAddressSpace *as = space();
    uint64_t v = 0x1122334455667788ull;
    // The last 8 bytes of the region, which covers 2^30 up to but not including 2^31. The two
    // failing loads below touch the first 8 bytes after it and the last 8 before it, so an entry
    // that is one page too large in either direction would be noticed.
    address_space_stq(as, (1ull << 31) - 8, v, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(address_space_ldq(as, (1ull << 31) - 8, MEMTXATTRS_UNSPECIFIED, nullptr), v);
    MemAccessResult res;
    address_space_ldq(as, 1ull << 31, MEMTXATTRS_UNSPECIFIED, &res);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);
    address_space_ldq(as, (1ull << 30) - 8, MEMTXATTRS_UNSPECIFIED, &res);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);
}

// An ordinary guest write to ROM is refused and leaves the contents alone. Two ways past this
// exist: the loader call, and an ordinary write whose attributes carry the debug bit.
TEST_F(GuestMemory, RomIsWrittenOnlyByLoadersAndDebuggers)
{
    MemoryRegion *rom = region();
    ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "rom", 0x1000, &error_abort));
    memory_region_add_subregion(root_, 0xf0000, rom);
    GuestAddressSpace *as = space();
    uint32_t v = 0x11223344;
    EXPECT_EQ(address_space_write(as, 0xf0000, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_DECODE_ERROR);
    EXPECT_EQ(host(rom)[0], 0);
    EXPECT_EQ(address_space_write_rom(as, 0xf0000, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    EXPECT_EQ(host(rom)[0], 0x44);
    MemAccessAttrs debug{MEMATTR_UNSPECIFIED | MEMATTR_DEBUG};
    uint8_t b = 0x99;
    EXPECT_EQ(address_space_write(as, 0xf0001, debug, &b, 1), MEMTX_OK);
    EXPECT_EQ(host(rom)[1], 0x99);
}

// Two kinds of mapping behave differently. RAM gives a pointer straight into its block, cut at the
// end of the region, while device memory gives a temporary buffer that is limited in size and
// written back on unmap.
TEST_F(GuestMemory, MappingRamAndBouncingMmio)
{
    Regs regs;
    MemoryRegion *r = map_ram("ram", 0x10000, 0x4000);
    map_io("regs", &regs_ops, &regs, 0x100000, 0x4000);
    GuestAddressSpace *as = space();

    // Asks for more than is there: the region ends at 0x14000, so from 0x10800 only 0x3800 bytes
    // can be mapped and the length is reduced to that.
    hwaddr len = 0x10000;
    uint8_t *p = (uint8_t *)address_space_map(as, 0x10800, &len, true, MEMTXATTRS_UNSPECIFIED);
    ASSERT_EQ(p, host(r) + 0x800);
    EXPECT_EQ(len, 0x3800u);
    address_space_unmap(as, p, len, true, len);

    // The main loop belongs to the process, so it is created only when no earlier test has done
    // so.
    if (!yavo_get_aio_context()) {
        yavo_init_main_loop(&error_abort);
    }
    // A lambda passed as a plain function pointer cannot capture locals, hence the static flag. It
    // is cleared by hand so that a repeated run does not start with the old value.
    static bool woken;
    woken = false;
    YAVOBH *bh = aio_bh_new(yavo_get_aio_context(), [](void *) { woken = true; }, nullptr);

    // The request for 8192 bytes is cut to 4096, which uses up the bounce space of this address
    // space. The second mapping therefore returns null with length 0 until the first is unmapped.
    hwaddr l1 = 8192;
    void *b1 = address_space_map(as, 0x100000, &l1, true, MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(b1, nullptr);
    EXPECT_EQ(l1, 4096u);
    hwaddr l2 = 16;
    EXPECT_EQ(address_space_map(as, 0x101000, &l2, false, MEMTXATTRS_UNSPECIFIED), nullptr);
    EXPECT_EQ(l2, 0u);
    // Registration follows the failed mapping: the bottom half is the signal to try again, and it
    // is scheduled once the unmap below frees bounce space.
    address_space_register_map_client(as, bh);
    memset(b1, 0x5a, 8);
    // Only the 8 bytes named as accessed are written to the device, as two 4-byte writes, although
    // 4096 were mapped. The mapped length is passed too, so that the full amount is given back.
    address_space_unmap(as, b1, l1, true, 8);
    EXPECT_EQ(regs.writes.size(), 2u);
    bql_unlock();
    while (!woken) {
        aio_poll(yavo_get_aio_context(), true);
    }
    bql_lock();
    yavo_bh_delete(bh);
    // The accounting must return to zero. Anything left over would permanently shrink what later
    // mappings of this space can use.
    EXPECT_EQ(as->bounce_buffer_size, 0u);
}

TEST_F(GuestMemory, CachedAccessesAndTheirDirtyBits)
{
    MemoryRegion *r = map_ram("ring", 0x20000, 0x2000);
    GuestAddressSpace *as = space();
    memory_region_set_log(r, true, DIRTY_MEMORY_VGA);
    memory_region_reset_dirty(r, 0, 0x2000, DIRTY_MEMORY_VGA);
    AddressRangeCache cache{};
    // The cache covers only what lies in one region: from 0x21000 to the end of the ring at
    // 0x22000 is 0x1000 bytes, less than the 0x4000 asked for. Callers have to compare the
    // returned length with what they need.
    EXPECT_EQ(address_space_cache_init(&cache, as, 0x21000, 0x4000, true), 0x1000);
    uint32_t v = 0xfeedbeef;
    EXPECT_EQ(address_space_write_cached(&cache, 0x10, &v, 4), MEMTX_OK);
    uint32_t back = 0;
    EXPECT_EQ(address_space_read_cached(&cache, 0x10, &back, 4), MEMTX_OK);
    EXPECT_EQ(back, v);
    // Offset 0x10 in the cache is offset 0x1010 in the region, so the page at 0x1000 must be dirty
    // and the one at 0 must not. A write through the cached pointer is logged only because the
    // helper reports it afterwards.
    DirtySnapshot *snap = memory_region_snapshot_and_clear_dirty(r, 0, 0x2000, DIRTY_MEMORY_VGA);
    EXPECT_TRUE(memory_region_snapshot_get_dirty(r, snap, 0x1000, 4));
    EXPECT_FALSE(memory_region_snapshot_get_dirty(r, snap, 0, 0x1000));
    g_free(snap);
    address_space_cache_destroy(&cache);
    // The second call has to be harmless, so cleanup code may destroy a cache without knowing
    // whether that was done already.
    address_space_cache_destroy(&cache);

    Regs regs;
    map_io("regs", &regs_ops, &regs, 0x30000, 0x100);
    AddressRangeCache io_cache{};
    EXPECT_EQ(address_space_cache_init(&io_cache, as, 0x30000, 0x100, false), 0x100);
    // Device memory has no host pointer, and the null value is what sends the inline helpers to
    // their slow versions. Here the slow load is called directly, with an offset relative to the
    // cache.
    EXPECT_EQ(io_cache.ptr, nullptr);
    EXPECT_EQ(address_space_ldl_le_cached_slow(&io_cache, 4, MEMTXATTRS_UNSPECIFIED, nullptr),
              0xa5a5a5a5u);
    address_space_cache_destroy(&io_cache);
}

// ---------------------------------------------------------------------------
// Dirty bitmaps

TEST_F(GuestMemory, WritesMarkTheRightClients)
{
    MemoryRegion *fb = map_ram("fb", 0x100000, 0x4000);
    MemoryRegion *plain = map_ram("plain", 0x200000, 0x4000);
    GuestAddressSpace *as = space();
    // RAM is registered for migration; this frame buffer is not.
    EXPECT_TRUE(yavo_ram_is_migratable(plain->ram_block));
    // The frame buffer stays in the display log but leaves the migration set, so the two blocks
    // differ in which clients their writes may mark.
    yavo_ram_unset_migratable(fb->ram_block);
    memory_region_set_log(fb, true, DIRTY_MEMORY_VGA);
    // Allocation marks everything dirty; start clean.
    for (MemoryRegion *mr : {fb, plain}) {
        for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
            // The return value is ignored here; the call serves only to clear the bits, for each
            // client in turn, so that whatever is dirty later comes from the writes below.
            physical_memory_test_and_clear_dirty(memory_region_get_ram_addr(mr), 0x4000, c, nullptr);
        }
    }
    uint8_t b = 1;
    address_space_write(as, 0x101000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    address_space_write(as, 0x202000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    ram_addr_t fb0 = memory_region_get_ram_addr(fb), pl0 = memory_region_get_ram_addr(plain);
    EXPECT_TRUE(physical_memory_get_dirty_flag(fb0 + 0x1000, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(physical_memory_get_dirty_flag(fb0 + 0x0000, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(physical_memory_get_dirty_flag(fb0 + 0x1000, DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(physical_memory_get_dirty_flag(pl0 + 0x2000, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(physical_memory_get_dirty_flag(pl0 + 0x2000, DIRTY_MEMORY_MIGRATION));

    // With migration tracking on, migratable RAM also gets migration bits.
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION, &error_abort));
    address_space_write(as, 0x203000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    address_space_write(as, 0x103000, MEMTXATTRS_UNSPECIFIED, &b, 1);
    EXPECT_TRUE(physical_memory_get_dirty_flag(pl0 + 0x3000, DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(physical_memory_get_dirty_flag(fb0 + 0x3000, DIRTY_MEMORY_MIGRATION));
    EXPECT_TRUE(physical_memory_get_dirty_flag(fb0 + 0x3000, DIRTY_MEMORY_VGA));
    // One page, the one at 0x203000, was written to this block since tracking began, so the count
    // is 1. The earlier write at 0x202000 came before tracking and left no migration bit.
    EXPECT_EQ(physical_memory_test_and_clear_dirty(pl0, 0x4000, DIRTY_MEMORY_MIGRATION, nullptr), 1u);

    // The machine is not running: the stop waits for it, and a start in
    // between cancels it without a second global start.
    ASSERT_FALSE(runstate_is_running());
    // Static because the listener's hooks are plain function pointers and their lambdas cannot
    // capture. The start hook returns the incremented count compared with 0, which is true and so
    // reports success.
    static int starts, stops;
    starts = stops = 0;
    MemoryTopologyListener counter{};
    counter.log_global_start = [](MemoryTopologyListener *, Error **) { return ++starts > 0; };
    counter.log_global_stop = [](MemoryTopologyListener *) { stops++; };
    // Tracking is already on when the listener joins, so registration itself calls the start hook
    // once. That is why the count is 1 below and not 0.
    memory_listener_register(&counter, as);
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    // Still logging after the stop, because the stop is only pending while the machine does not
    // run. The notification that it runs carries it out, and the stop hook is called exactly once
    // for two stop requests.
    EXPECT_TRUE(memory_region_is_logging(plain, DIRTY_MEMORY_MIGRATION));
    ASSERT_TRUE(memory_global_dirty_log_start(GLOBAL_DIRTY_MIGRATION, &error_abort));
    EXPECT_EQ(starts, 1);  // the one of the registration replay
    memory_global_dirty_log_stop(GLOBAL_DIRTY_MIGRATION);
    EXPECT_EQ(stops, 0);
    vm_state_notify(true, RUN_STATE_RUNNING);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(memory_region_is_logging(plain, DIRTY_MEMORY_MIGRATION));
    // The listener lives on the stack, so it has to leave the list before the function returns.
    memory_listener_unregister(&counter);
}

TEST_F(GuestMemory, DirtyBitsAcrossABitmapBlock)
{
    // Extending the bitmap requires the RAM list lock. The new size is one bitmap block plus 64
    // pages, so that the pages on both sides of the block boundary, and the 43 pages used after
    // it, have bits.
    yavo_mutex_lock_ramlist();
    dirty_memory_extend((ram_addr_t)(DIRTY_MEMORY_BLOCK_SIZE + 64) << TARGET_PAGE_BITS);
    yavo_mutex_unlock_ramlist();
    ram_addr_t edge = (ram_addr_t)DIRTY_MEMORY_BLOCK_SIZE << TARGET_PAGE_BITS;
    // The last argument is a mask of clients. An empty mask marks nothing, which the next check
    // confirms before real clients are passed.
    physical_memory_set_dirty_range(edge - TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE, 0);
    EXPECT_FALSE(physical_memory_get_dirty_flag(edge, DIRTY_MEMORY_VGA));
    physical_memory_set_dirty_range(edge - TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE,
                                    (1 << DIRTY_MEMORY_VGA) | (1 << DIRTY_MEMORY_MIGRATION));
    EXPECT_TRUE(physical_memory_get_dirty_flag(edge - 1, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(physical_memory_get_dirty_flag(edge, DIRTY_MEMORY_MIGRATION));
    EXPECT_FALSE(physical_memory_get_dirty_flag(edge + TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA));
    // A page counts as clean while at least one client's bit is unset. Display and migration are
    // dirty here, but the code client is not.
    EXPECT_TRUE(physical_memory_is_clean(edge));
    // The result is again a mask: of the three clients asked for with 7, it names those with a
    // clean page in the range. The two dirty clients drop out and the code bit remains.
    EXPECT_EQ(physical_memory_range_includes_clean(edge - TARGET_PAGE_SIZE, 2 * TARGET_PAGE_SIZE, 7),
              1 << DIRTY_MEMORY_CODE);

    // Merging a log that does not start on a 32-page word.
    ram_addr_t start = edge + 3 * TARGET_PAGE_SIZE;
    // The log is an array of little-endian words, hence the conversion. Set bits 0, 31 and 32 name
    // the pages at those distances from the start. Since the start is page 3 after the boundary,
    // the log words do not line up with bitmap words and their bits have to be shifted into place.
    uint32_t log[2] = {GUINT32_TO_LE(0x80000001u), GUINT32_TO_LE(0x1u)};
    // Counts the pages marked, here three of the 40 covered.
    EXPECT_EQ(physical_memory_set_dirty_lebitmap(log, start, 40), 3u);
    EXPECT_TRUE(physical_memory_get_dirty_flag(start, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(physical_memory_get_dirty_flag(start + TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(physical_memory_get_dirty_flag(start + 31 * TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(physical_memory_get_dirty_flag(start + 32 * TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(physical_memory_get_dirty_flag(start + 32 * TARGET_PAGE_SIZE,
                                                DIRTY_MEMORY_MIGRATION));
}

// ---------------------------------------------------------------------------
// RAM blocks

TEST_F(GuestMemory, BlocksFillTheSmallestFittingGap)
{
    MemoryRegion *a = ram("a", 0x100000);
    MemoryRegion *b = ram("b", 0x20000);
    MemoryRegion *c = ram("c", 0x100000);
    ram_addr_t hole = memory_region_get_ram_addr(b);
    EXPECT_EQ(memory_region_get_ram_addr(a) % (32 * TARGET_PAGE_SIZE), 0u);
    EXPECT_GT(memory_region_get_ram_addr(c), hole);
    // Freeing the middle block leaves a gap of exactly 0x20000 bytes below the third one, and a
    // new block of that size must reuse it instead of being put at the end.
    yavo_ram_free(b->ram_block);
    // The region object stays in the fixture after its block is gone. Clearing the pointer and the
    // destructor keeps the later teardown from freeing the same block again.
    b->ram_block = nullptr;
    b->destructor = nullptr;
    MemoryRegion *d = ram("d", 0x20000);
    EXPECT_EQ(memory_region_get_ram_addr(d), hole);

    // The list runs largest first; equal sizes keep their order.
    std::vector<std::string> order;
    yavo_ram_foreach_block(
        [](RAMBlock *rb, void *opaque) {
            ((std::vector<std::string> *)opaque)->push_back(memory_region_name(rb->mr));
            return 0;
        },
        &order);
    // Creation order was a, c, d after b went away. The two blocks of 0x100000 come first in the
    // order they were made, then the smaller one.
    std::vector<std::string> want = {"a", "c", "d"};
    EXPECT_EQ(order, want);

    ram_addr_t off;
    // With rounding requested the offset is brought down to the start of its page, so 0x1234
    // becomes 0x1000. The address lookup after it keeps the exact byte, and a pointer outside
    // guest RAM gives the invalid value.
    EXPECT_EQ(yavo_ram_block_from_host(host(c) + 0x1234, true, &off), c->ram_block);
    EXPECT_EQ(off, 0x1000u);
    EXPECT_EQ(yavo_ram_addr_from_host(host(c) + 5), memory_region_get_ram_addr(c) + 5);
    int local;
    EXPECT_EQ(yavo_ram_addr_from_host(&local), RAM_ADDR_INVALID);
}

TEST_F(GuestMemory, ResizeRules)
{
    // The resize callback has no captures, so it counts in a static, which is reset for repeated
    // runs.
    static int calls;
    calls = 0;
    MemoryRegion *fixed = ram("fixed", 0x4000);
    MemoryRegion *grow = region();
    ASSERT_TRUE(memory_region_init_resizeable_ram(
        grow, nullptr, "grow", 0x2000, 0x8000,
        [](const char *, uint64_t, void *) { calls++; }, &error_abort));
    EXPECT_STREQ(fixed->ram_block->idstr, "fixed");
    EXPECT_TRUE(yavo_ram_is_migratable(fixed->ram_block));
    yavo_ram_set_idstr(grow->ram_block, "grow", "/machine/dev");
    EXPECT_STREQ(grow->ram_block->idstr, "/machine/dev/grow");

    Error *err = nullptr;
    EXPECT_EQ(yavo_ram_resize(fixed->ram_block, 0x8000, &err), -EINVAL);
    // Finding the text at position 0 tests for a prefix, so the message may go on after the part
    // that is compared.
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Size mismatch: fixed: 0x8000 != 0x4000", 0), 0u);
    error_free(err);
    err = nullptr;
    // The upper limit is the maximum size given at creation, 0x8000. A refused resize must leave
    // the used length at 0x2000, as checked below.
    EXPECT_EQ(yavo_ram_resize(grow->ram_block, 0x9000, &err), -EINVAL);
    EXPECT_EQ(std::string(error_get_pretty(err)).rfind("Size too large: /machine/dev/grow: 0x9000 > 0x8000", 0), 0u);
    error_free(err);
    EXPECT_EQ(grow->ram_block->used_length, 0x2000u);

    // A size that is no multiple of the page size is kept exactly as the region's size, and the
    // callback runs even for a change of one byte. Repeating the same size is no change and calls
    // nothing.
    EXPECT_EQ(yavo_ram_resize(grow->ram_block, 0x1fff, &error_abort), 0);
    EXPECT_EQ(memory_region_size(grow), 0x1fffu);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(yavo_ram_resize(grow->ram_block, 0x1fff, &error_abort), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(yavo_ram_resize(grow->ram_block, 0x6000, &error_abort), 0);
    EXPECT_EQ(grow->ram_block->used_length, 0x6000u);
    EXPECT_EQ(calls, 2);

    GString *table = ram_block_format();
    EXPECT_NE(strstr(table->str, "Block Name"), nullptr);
    EXPECT_NE(strstr(table->str, "/machine/dev/grow"), nullptr);
    g_string_free(table, true);
}

// Discarding works on whole pages inside the block: an unaligned start or a range past the end is
// refused with -1. Code that forbids discarding and code that depends on it exclude each other,
// and whichever comes second gets -EBUSY.
TEST_F(GuestMemory, DiscardPolicy)
{
    MemoryRegion *r = ram("r", 0x4000);
    // Discarded private RAM reads back as zeroes.
    memset(r->ram_block->host, 0x5a, 0x2000);
    EXPECT_EQ(ram_block_discard_range(r->ram_block, 0, 0x1000), 0);
    EXPECT_EQ(r->ram_block->host[0], 0);
    EXPECT_EQ(r->ram_block->host[0xfff], 0);
    EXPECT_EQ(r->ram_block->host[0x1000], 0x5a);
    EXPECT_EQ(ram_block_discard_range(r->ram_block, 1, 0x1000), -1);
    EXPECT_EQ(ram_block_discard_range(r->ram_block, 0x3000, 0x2000), -1);
    EXPECT_EQ(ram_block_discard_guest_memfd_range(r->ram_block, 0, 0x1000), -ENOSYS);
    EXPECT_EQ(ram_block_discard_disable(true), 0);
    EXPECT_EQ(ram_block_discard_require(true), -EBUSY);
    EXPECT_TRUE(ram_block_discard_is_disabled());
    // Each request is undone by a matching call with false. The state is global, so a missing
    // release would make the opposite request fail here and in later tests.
    EXPECT_EQ(ram_block_discard_disable(false), 0);
    EXPECT_EQ(ram_block_discard_require(true), 0);
    EXPECT_EQ(ram_block_discard_disable(true), -EBUSY);
    EXPECT_EQ(ram_block_discard_require(false), 0);
}

TEST_F(GuestMemory, PrivateGuestMemoryNeedsAKernelAccelerator)
{
    Error *err = nullptr;
    EXPECT_FALSE(memory_region_init_ram_guest_memfd(region(), nullptr, "private", 0x1000, &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "cannot set up private guest memory for confidential-guest-support: KVM required");
    error_free(err);
}

TEST_F(GuestMemory, FileBackedRamIsRefused)
{
    Error *err = nullptr;
    EXPECT_FALSE(memory_region_init_ram_from_fd(region(), nullptr, "f", 0x1000, 0, 3, 0, &err));
    EXPECT_STREQ(error_get_pretty(err),
                 "memory_region_init_ram_from_fd is not supported on this platform");
    error_free(err);
}

}  // namespace

// ---------------------------------------------------------------------------
// IOMMU regions

namespace {

#define TYPE_TEST_IOMMU "test-iommu-memory-region"

struct IommuFixtureState {
    int perm = IOMMU_RW;
    GuestAddressSpace *target = nullptr;
    // Starts at -1, a value that no flag set has, so a callback that never ran is told apart from
    // one that passed 0 for no notifiers.
    int flags_seen = -1;
} iommu_state;

// Only page bases are returned, together with the mask of the offset bits the caller has to add
// back. Address 0x1234 gives 0x1000 as input page and 0x101000 as output page. Target and
// permission come from the global state, so a test can change them between accesses.
IommuTranslation test_iommu_translate(IommuRegion *, hwaddr addr, int, int)
{
    // Each 4 KiB page moves up by 1 MiB.
    return IommuTranslation{iommu_state.target, addr & ~0xfffull, (addr & ~0xfffull) + 0x100000,
                            0xfff, iommu_state.perm};
}

int test_iommu_flags_changed(IommuRegion *, int, int new_flags, Error **)
{
    iommu_state.flags_seen = new_flags;
    return 0;
}

// Installs only two hooks and leaves replay to the generic code, which the replay test depends on.
void test_iommu_class_init(ObjectClass *klass, void *)
{
    auto *imrc = (IommuRegionClass *)klass;
    imrc->translate = test_iommu_translate;
    imrc->notify_flag_changed = test_iommu_flags_changed;
}

const TypeDescriptor test_iommu_type = {
    .name = TYPE_TEST_IOMMU,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .instance_size = sizeof(IommuRegion),
    .instance_align = 0,
    .instance_init = nullptr,
    .instance_post_init = nullptr,
    .instance_finalize = nullptr,
    .abstract = false,
    .class_size = sizeof(IommuRegionClass),
    .class_init = test_iommu_class_init,
    .class_base_init = nullptr,
    .class_data = nullptr,
    .interfaces = nullptr,
};

void register_test_iommu(void)
{
    type_register_static(&test_iommu_type);
}
// The type must be registered before a region is created by its name, so registration is tied to
// module initialization and not to a test.
type_init(register_test_iommu)

struct Seen {
    // The notifier is a member of the record, which lets the callback find its record from the
    // notifier pointer alone.
    IommuEventNotifier n{};
    std::vector<IommuTranslation> got;
};

// Steps back from the member to the record around it, then stores a copy of the entry, so the test
// can look at it after the notifying call has returned.
void seen_notify(IommuEventNotifier *n, IommuTranslation *entry)
{
    ((Seen *)((char *)n - offsetof(Seen, n)))->got.push_back(*entry);
}

// Device accesses go through a second address space that holds only the IOMMU region, and come out
// in the first one, where the RAM lies. The same region then serves to test permissions, event
// filtering and replay.
TEST_F(GuestMemory, IommuTranslatesDeviceAccesses)
{
    MemoryRegion *r = map_ram("ram", 0x100000, 0x10000);
    GuestAddressSpace *sys = space();
    iommu_state = IommuFixtureState{};
    iommu_state.target = sys;

    auto *iommu = (IommuRegion *)g_malloc0(sizeof(IommuRegion));
    memory_region_init_iommu(iommu, sizeof(*iommu), TYPE_TEST_IOMMU, nullptr, "iommu", UINT64_MAX);
    MemoryRegion *dma_root = container("dma-root", UINT64_MAX);
    memory_region_add_subregion(dma_root, 0, (MemoryRegion *)iommu);
    auto *dma = new GuestAddressSpace();
    address_space_init(dma, dma_root, "dma");
    // Listed with the fixture while the test runs; the test takes it off again at the end, when it
    // destroys the space itself.
    spaces_.push_back(dma);

    const char msg[] = "through the iommu";
    // The 18 bytes from 0xff8 cross into the next page, so two translations are needed. They lead
    // to neighbouring pages at 0x100000 and 0x101000, which is why the result can be compared as
    // one piece.
    EXPECT_EQ(address_space_write(dma, 0xff8, MEMTXATTRS_UNSPECIFIED, msg, sizeof(msg)), MEMTX_OK);
    EXPECT_EQ(memcmp(host(r) + 0xff8, msg, sizeof(msg)), 0);
    IommuTranslation t = address_space_get_iotlb_entry(dma, 0x1234, false, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(t.target_as, sys);
    EXPECT_EQ(t.iova, 0x1000u);
    EXPECT_EQ(t.translated_addr, 0x101000u);
    EXPECT_EQ(t.addr_mask, 0xfffu);
    EXPECT_EQ(t.perm, IOMMU_RW);

    // A read-only mapping refuses writes: they meet the unassigned region.
    iommu_state.perm = IOMMU_RO;
    uint8_t b = 0x42;
    EXPECT_EQ(address_space_write(dma, 0x10, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_DECODE_ERROR);
    EXPECT_EQ(host(r)[0x10], 0);
    // Preset to 1 so that the zero found afterwards must come from the read.
    uint8_t back = 1;
    EXPECT_EQ(address_space_read(dma, 0x10, MEMTXATTRS_UNSPECIFIED, &back, 1), MEMTX_OK);
    EXPECT_EQ(back, 0);
    iommu_state.perm = IOMMU_NONE;
    t = address_space_get_iotlb_entry(dma, 0x1234, false, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(t.target_as, nullptr);

    // Notifiers get events cropped to their range, and only their types.
    Seen in_range, other_type;
    in_range.n.notify = seen_notify;
    // The first notifier listens to unmap events on one page only. The second covers the whole
    // space but asks for a different event type, so it must stay silent whatever the address.
    in_range.n.notifier_flags = IOMMU_NOTIFIER_UNMAP;
    in_range.n.start = 0x1000;
    in_range.n.end = 0x1fff;
    other_type.n.notify = seen_notify;
    other_type.n.notifier_flags = 2;
    other_type.n.start = 0;
    other_type.n.end = HWADDR_MAX;
    ASSERT_EQ(memory_region_register_iommu_notifier((MemoryRegion *)iommu, &in_range.n, &error_abort), 0);
    EXPECT_EQ(iommu_state.flags_seen, IOMMU_NOTIFIER_UNMAP);
    ASSERT_EQ(memory_region_register_iommu_notifier((MemoryRegion *)iommu, &other_type.n, &error_abort), 0);
    // The region is told the union of what its notifiers want: 1 from the first and 2 from the
    // second. It falls back to none after both are gone.
    EXPECT_EQ(iommu_state.flags_seen, 3);
    IommuEvent ev{};
    ev.type = IOMMU_NOTIFIER_UNMAP;
    ev.entry.iova = 0;
    // The event covers addresses 0 to 0x1fffff. Cropped to the listener's 0x1000 to 0x1fff, it
    // must arrive with start 0x1000 and mask 0xfff.
    ev.entry.addr_mask = 0x1fffff;
    ev.entry.perm = IOMMU_NONE;
    memory_region_notify_iommu(iommu, 0, ev);
    ASSERT_EQ(in_range.got.size(), 1u);
    EXPECT_EQ(in_range.got[0].iova, 0x1000u);
    EXPECT_EQ(in_range.got[0].addr_mask, 0xfffu);
    EXPECT_TRUE(other_type.got.empty());
    memory_region_unregister_iommu_notifier((MemoryRegion *)iommu, &other_type.n);
    memory_region_unregister_iommu_notifier((MemoryRegion *)iommu, &in_range.n);
    EXPECT_EQ(iommu_state.flags_seen, IOMMU_NOTIFIER_NONE);

    // Replay without a class hook walks the region page by page.
    auto *small = (IommuRegion *)g_malloc0(sizeof(IommuRegion));
    memory_region_init_iommu(small, sizeof(*small), TYPE_TEST_IOMMU, nullptr, "small", 0x4000);
    iommu_state.perm = IOMMU_RW;
    Seen replay;
    replay.n.notify = seen_notify;
    replay.n.notifier_flags = IOMMU_NOTIFIER_UNMAP;
    replay.n.end = HWADDR_MAX;
    memory_region_iommu_replay(small, &replay.n);
    // A region of 0x4000 bytes with 4 KiB pages gives four entries. The last page starts at 0x3000
    // and translates to 0x103000.
    ASSERT_EQ(replay.got.size(), 4u);
    EXPECT_EQ(replay.got[3].translated_addr, 0x103000u);

    // Translations name system memory.
    if (!get_system_memory()) {
        machine_memory_init();
    }
    MemoryRegion *sysram = ram("sysram", 0x4000);
    memory_region_add_subregion(get_system_memory(), 0x100000, sysram);
    hwaddr xlat = 0;
    // The entry names the other address space as its target, and that space has RAM at the same
    // address. The lookup still finds the block in system memory, at 0x102000 - 0x100000 = 0x2000.
    IommuTranslation to_ram{sys, 0, 0x102000, 0xfff, IOMMU_RW};
    EXPECT_EQ(memory_translate_iotlb(&to_ram, &xlat, &error_abort), sysram);
    EXPECT_EQ(xlat, 0x2000u);
    Error *err = nullptr;
    IommuTranslation to_nothing{sys, 0, 0x200000, 0xfff, IOMMU_RW};
    EXPECT_EQ(memory_translate_iotlb(&to_nothing, &xlat, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "iommu map to non memory area 200000");
    error_free(err);
    // System memory outlives this test, so the fixture's region has to be taken out before the
    // fixture frees it.
    memory_region_del_subregion(get_system_memory(), sysram);

    // Teardown goes from user to used: listeners and the space first, then the region leaves its
    // container and the references are dropped. The memory is freed only after the RCU drain,
    // because deferred work may still refer to these objects until then.
    address_space_remove_listeners(dma);
    address_space_destroy(dma);
    spaces_.pop_back();
    memory_region_del_subregion(dma_root, (MemoryRegion *)iommu);
    object_unref(OBJECT(iommu));
    object_unref(OBJECT(small));
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    delete dma;
    g_free(iommu);
    g_free(small);
}

}  // namespace

namespace {

TEST_F(GuestMemory, RamDeviceAccessesStayInsideTheDevice)
{
    // The device memory is followed by an inaccessible page: any access
    // past its end would fault.
    long page = sysconf(_SC_PAGESIZE);
    auto *mem = (uint8_t *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // The second page turns any overrun into a crash of the test, where a plain buffer would hide
    // it.
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    MemoryRegion *dev = region();
    memory_region_init_ram_device_ptr(dev, nullptr, "bar", page, mem);
    memory_region_add_subregion(root_, 0xe0000000, dev);
    GuestAddressSpace *as = space();

    hwaddr last = 0xe0000000 + page;
    MemAccessResult res = 0;
    address_space_stl(as, last - 4, 0xa1b2c3d4, MEMTXATTRS_UNSPECIFIED, &res);
    EXPECT_EQ(res, MEMTX_OK);
    EXPECT_EQ(address_space_ldl(as, last - 4, MEMTXATTRS_UNSPECIFIED, &res), 0xa1b2c3d4u);
    // Four of the eight bytes lie past the device, so the whole load fails with 0, although the
    // first four hold the value just stored. The store two bytes before the end is refused in the
    // same way.
    EXPECT_EQ(address_space_ldq(as, last - 4, MEMTXATTRS_UNSPECIFIED, &res), 0u);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);
    address_space_stq(as, last - 2, ~0ull, MEMTXATTRS_UNSPECIFIED, &res);
    EXPECT_EQ(res, MEMTX_DECODE_ERROR);
    uint8_t buf[16];
    // A buffer read is split where a load is not: the first 8 bytes come from the device and the
    // rest are zeros. Byte 4 is the lowest byte of 0xa1b2c3d4 stored at the end.
    EXPECT_EQ(address_space_read(as, last - 8, MEMTXATTRS_UNSPECIFIED, buf, 16),
              MEMTX_DECODE_ERROR);
    EXPECT_EQ(buf[4], 0xd4);
    EXPECT_EQ(buf[8], 0);

    memory_region_del_subregion(root_, dev);
    destroy(dev);
    // Removes the first entry of the list, so this relies on the device being there. Left in the
    // list, it would be destroyed a second time at teardown.
    regions_.erase(regions_.begin());
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    delete dev;
    // The region points into this memory without owning it, so the mapping goes last, once no
    // deferred work can reach the region.
    munmap(mem, 2 * page);
}

}  // namespace

// ---------------------------------------------------------------------------
// Readers on other threads see either the old or the new map, never freed
// memory, while the map changes under them.

namespace {

struct ReaderArgs {
    GuestAddressSpace *as;
    int iterations;  // at least this many, then until the writer is done
    // Number of reads that contained a wrong byte, at most one per read. Only its own thread
    // writes it, and the test looks at it after joining.
    int bad;
    bool *stop;
};

void *reader_thread(void *opaque)
{
    auto *args = (ReaderArgs *)opaque;
    // A thread has to be registered before it enters RCU read sections, as the address space read
    // does. Otherwise a grace period would not wait for it, and a view could be freed while it is
    // in use.
    rcu_register_thread();
    // The acquire load pairs with the release store of the writer. Both conditions together make a
    // reader do its minimum even if the writer finishes first, and keep it going while the map
    // still changes.
    for (int i = 0; i < args->iterations || !__atomic_load_n(args->stop, __ATOMIC_ACQUIRE); i++) {
        uint8_t buf[64];
        address_space_read(args->as, 0x10000, MEMTXATTRS_UNSPECIFIED, buf, sizeof(buf));
        for (uint8_t b : buf) {
            // Either pattern is accepted for each byte. A zero would mean that the reader saw a
            // moment with nothing mapped, and another value that it read memory of a different
            // kind.
            if (b != 0xaa && b != 0xbb) {
                args->bad++;
                break;
            }
        }
    }
    rcu_unregister_thread();
    return nullptr;
}

TEST_F(GuestMemory, ConcurrentReadersDuringMapChanges)
{
    MemoryRegion *a = ram("a", 0x1000);
    MemoryRegion *b = ram("b", 0x1000);
    memset(host(a), 0xaa, 0x1000);
    memset(host(b), 0xbb, 0x1000);
    // The first block stays enabled at the lower priority and the second covers it whenever it is
    // enabled. So in each state of the map one of the two answers at this address.
    memory_region_add_subregion_overlap(root_, 0x10000, a, 0);
    memory_region_add_subregion_overlap(root_, 0x10000, b, 1);
    GuestAddressSpace *as = space();

    ReaderArgs args[3];
    pthread_t threads[3];
    bool stop = false;
    for (int t = 0; t < 3; t++) {
        args[t] = ReaderArgs{as, 1000, 0, &stop};
        ASSERT_EQ(pthread_create(&threads[t], nullptr, reader_thread, &args[t]), 0);
    }
    for (int i = 0; i < 2000; i++) {
        // Even rounds disable the upper block and odd rounds enable it, so the map changes nearly
        // each time and readers keep meeting fresh views.
        memory_region_set_enabled(b, i % 2);
        if (i % 100 == 0) {
            // Let old views be reclaimed while the readers run.
            bql_unlock();
            drain_call_rcu();
            bql_lock();
        }
    }
    memory_region_set_enabled(b, true);
    __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
    // The lock is dropped before joining, so a reader that should need it can still finish.
    bql_unlock();
    for (int t = 0; t < 3; t++) {
        pthread_join(threads[t], nullptr);
        EXPECT_EQ(args[t].bad, 0);
    }
    bql_lock();
}

}  // namespace

namespace {

// The VmFlags line of the host mapping that starts at `p`.
std::string vm_flags(const void *p)
{
    // Returns an empty string when the file cannot be read or no mapping starts at exactly this
    // address. Callers check for that where they expect a flag to be absent.
    char *data = nullptr;
    if (!g_file_get_contents("/proc/self/smaps", &data, nullptr, nullptr)) {
        return "";
    }
    std::string text = data;
    g_free(data);
    char start[32];
    snprintf(start, sizeof(start), "%lx-", (unsigned long)(uintptr_t)p);
    // The line break in front makes sure that the address is the start of a line and not the tail
    // of a longer number. The flags line is then the next one after that point.
    size_t at = text.find(std::string("\n") + start);
    if (at == std::string::npos) {
        return "";
    }
    size_t flags = text.find("VmFlags:", at);
    return flags == std::string::npos ? "" : text.substr(flags, text.find('\n', flags) - flags);
}

TEST_F(GuestMemory, GuestRamLeavesCoreDumpsWhenTheMachineSaysSo)
{
    Object *machine = object_new(TYPE_CONTAINER);
    // The parent takes its own reference, so the one from creation is dropped right after.
    // Unparenting later removes the machine altogether.
    object_property_add_child(object_get_root(), "machine", machine);
    object_unref(machine);
    object_property_add_bool(
        machine, "dump-guest-core", [](Object *, Error **) { return false; }, nullptr);
    MemoryRegion *secret = ram("secret", 0x10000);
    // The kernel lists two-letter codes separated by spaces, and dd marks a mapping left out of
    // core dumps. The setting is read when the RAM is allocated, so the block made after the
    // machine is gone lacks the mark.
    EXPECT_NE(vm_flags(host(secret)).find(" dd"), std::string::npos) << vm_flags(host(secret));
    object_unparent(machine);
    MemoryRegion *plain = ram("plain", 0x10000);
    std::string flags = vm_flags(host(plain));
    // Without this check, a failed lookup would pass as a mapping without the flag.
    EXPECT_FALSE(flags.empty());
    EXPECT_EQ(flags.find(" dd"), std::string::npos) << flags;
}

// The huge-page hint on guest RAM: given under a hardware accelerator,
// not under the translator, either way as ORVIK_RAM_HUGEPAGE says when it
// is set. Each case runs in a child started with the variable set.
TEST_F(GuestMemory, GuestRamTakesTheHugePageHintAsTheSwitchSays)
{
    // In this style the child starts the test program anew, so it inherits the variable from the
    // start and does not depend on state that the parent process has already cached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;  // null: unset
        bool translator;
        bool hinted;
    };
    // Unset leaves the choice to the accelerator: no hint under the translator, a hint otherwise.
    // The value 1 gives the hint and 0 withholds it in both modes.
    for (const Case &c : {Case{nullptr, true, false}, Case{nullptr, false, true}, Case{"1", true, true},
                          Case{"1", false, true}, Case{"0", true, false}, Case{"0", false, false}}) {
        SCOPED_TRACE(std::string(c.value ? c.value : "unset") + (c.translator ? ", translator" : ""));
        if (c.value) {
            setenv("ORVIK_RAM_HUGEPAGE", c.value, 1);
        } else {
            unsetenv("ORVIK_RAM_HUGEPAGE");
        }
        // The child's exit code is the verdict: 0 only if the flags line was found and the hg code
        // is present exactly when expected. Settings changed in the child end with it.
        EXPECT_EXIT(
            {
                memory_tcg_allowed = c.translator;
                std::string flags = vm_flags(host(ram("hinted", 0x400000)));
                fprintf(stderr, "%s\n", flags.c_str());
                bool hinted = flags.find(" hg") != std::string::npos;
                _exit(!flags.empty() && hinted == c.hinted ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    unsetenv("ORVIK_RAM_HUGEPAGE");
}

}  // namespace

namespace {

// In its direct mode the device reads like memory, without calling the callbacks, while writes go
// to the device and leave the array as it is. Turning the mode off sends reads to the callbacks as
// well.
TEST_F(GuestMemory, RomDevicesReadDirectlyOnlyInRomdMode)
{
    Regs regs;
    MemoryRegion *flash = region();
    ASSERT_TRUE(memory_region_init_rom_device(flash, nullptr, &regs_ops, &regs, "flash", 0x1000,
                                              &error_abort));
    memory_region_add_subregion(root_, 0xfff00000, flash);
    GuestAddressSpace *as = space();
    host(flash)[0x10] = 0x5e;

    uint8_t b = 0;
    EXPECT_EQ(address_space_read(as, 0xfff00010, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
    EXPECT_EQ(b, 0x5e);
    EXPECT_EQ(regs.reads, 0u);
    EXPECT_FALSE(address_space_is_io(as, 0xfff00010));
    // Writes always reach the device.
    uint8_t w = 0x77;
    EXPECT_EQ(address_space_write(as, 0xfff00010, MEMTXATTRS_UNSPECIFIED, &w, 1), MEMTX_OK);
    ASSERT_EQ(regs.writes.size(), 1u);
    EXPECT_EQ(regs.writes[0].first, 0x10u);
    EXPECT_EQ(host(flash)[0x10], 0x5e);

    memory_region_rom_device_set_romd(flash, false);
    EXPECT_TRUE(address_space_is_io(as, 0xfff00010));
    EXPECT_EQ(address_space_read(as, 0xfff00010, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
    EXPECT_EQ(b, 0xa5);
    EXPECT_EQ(regs.reads, 1u);

    // The device model writes its RAM and tells the dirty bitmaps.
    memory_region_rom_device_set_romd(flash, true);
    memory_region_set_log(flash, true, DIRTY_MEMORY_VGA);
    memory_region_reset_dirty(flash, 0, 0x1000, DIRTY_MEMORY_VGA);
    // A store through the host pointer bypasses the address space and sets no dirty bit. The flush
    // call after it is what marks the page.
    host(flash)[0x20] = 1;
    memory_region_flush_rom_device(flash, 0x20, 1);
    EXPECT_TRUE(physical_memory_get_dirty_flag(memory_region_get_ram_addr(flash) + 0x20,
                                               DIRTY_MEMORY_VGA));
}

// A transaction whose map comes out as before keeps the space's view; a
// flash chip switching between its array and command modes gets a new view
// whose dispatch is a copy of the old one, subpages included, and that
// copy stands on its own once the old view is gone.
TEST_F(GuestMemory, MapChangesKeepOrCopyTheViewWhenTheMapStays)
{
    Regs flash_regs, small_regs;
    MemoryRegion *flash = region();
    ASSERT_TRUE(memory_region_init_rom_device(flash, nullptr, &regs_ops, &flash_regs, "flash",
                                              0x2000, &error_abort));
    memory_region_add_subregion(root_, 0xfff00000, flash);
    MemoryRegion *r = map_ram("ram", 0x10000, 0x1000);
    // Shares its page with the RAM after it: a subpage.
    map_io("small", &regs_ops, &small_regs, 0x11000, 0x10);
    MemoryRegion *tail = map_ram("tail", 0x11010, 0x1000 - 0x10);
    GuestAddressSpace *as = space();
    host(flash)[0x1010] = 0x5e;
    host(tail)[0] = 0x3c;
    FlatView *first = address_space_to_flatview(as);
    // The serial is kept beside the pointer because a later view could be allocated at the address
    // of a freed one; the number still tells them apart.
    uint64_t serial = first->serial;

    // Off and on again in one transaction: nothing changed.
    uint64_t reuses = flatview_reuses, rebuilds = flatview_rebuilds, clones = flatview_clones;
    memory_region_transaction_begin();
    memory_region_set_enabled(r, false);
    memory_region_set_enabled(r, true);
    memory_region_transaction_commit();
    EXPECT_EQ(address_space_to_flatview(as), first);
    EXPECT_EQ(address_space_to_flatview(as)->serial, serial);
    EXPECT_GT(flatview_reuses, reuses);
    EXPECT_EQ(flatview_rebuilds, rebuilds);

    // Command mode: a new view, its dispatch copied.
    memory_region_rom_device_set_romd(flash, false);
    FlatView *command = address_space_to_flatview(as);
    EXPECT_NE(command->serial, serial);
    EXPECT_GT(flatview_clones, clones);
    EXPECT_EQ(flatview_rebuilds, rebuilds);
    // Waits until the old view is reclaimed, so that the reads below would fail if the copied
    // dispatch still pointed into it.
    bql_unlock();
    drain_call_rcu();
    bql_lock();

    struct Read {
        hwaddr addr;
        uint8_t value;
        unsigned flash_reads, small_reads;
    };
    auto check = [&](const std::vector<Read> &reads) {
        for (const Read &c : reads) {
            // Both counters restart for each read, so the numbers in the table belong to that read
            // alone. They tell direct access (0) from a device call (1) even where the bytes would
            // be equal.
            flash_regs.reads = small_regs.reads = 0;
            uint8_t b = 0;
            EXPECT_EQ(address_space_read(as, c.addr, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
            EXPECT_EQ(b, c.value) << std::hex << c.addr;
            EXPECT_EQ(flash_regs.reads, c.flash_reads) << std::hex << c.addr;
            EXPECT_EQ(small_regs.reads, c.small_reads) << std::hex << c.addr;
        }
    };
    // One probe for each part: the second flash page in command mode, the small device, and the
    // RAM behind it in the same page. The last two pass through the copied subpage.
    check({{0xfff01010, 0xa5, 1, 0}, {0x11004, 0xa5, 0, 1}, {0x11010, 0x3c, 0, 0}});
    uint8_t w = 0x42;
    EXPECT_EQ(address_space_write(as, 0x11010, MEMTXATTRS_UNSPECIFIED, &w, 1), MEMTX_OK);
    EXPECT_EQ(host(tail)[0], 0x42);

    // Array mode again: direct reads, through another copy.
    memory_region_rom_device_set_romd(flash, true);
    EXPECT_NE(address_space_to_flatview(as), command);
    EXPECT_EQ(flatview_rebuilds, rebuilds);
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    check({{0xfff01010, 0x5e, 0, 0}, {0x11008, 0xa5, 0, 1}, {0x11010, 0x42, 0, 0}});

    // Dirty logging switched on: the same map, another copy; writes are
    // logged through it.
    clones = flatview_clones;
    memory_region_set_log(tail, true, DIRTY_MEMORY_VGA);
    EXPECT_GT(flatview_clones, clones);
    EXPECT_EQ(flatview_rebuilds, rebuilds);
    memory_region_reset_dirty(tail, 0, 0x1000 - 0x10, DIRTY_MEMORY_VGA);
    w = 0x43;
    EXPECT_EQ(address_space_write(as, 0x11010, MEMTXATTRS_UNSPECIFIED, &w, 1), MEMTX_OK);
    EXPECT_TRUE(physical_memory_get_dirty_flag(memory_region_get_ram_addr(tail), DIRTY_MEMORY_VGA));
    check({{0x11010, 0x43, 0, 0}, {0x11004, 0xa5, 0, 1}});

    // A region that moves is a new map.
    memory_region_set_address(r, 0x20000);
    EXPECT_GT(flatview_rebuilds, rebuilds);
    host(r)[4] = 0x77;
    check({{0x20004, 0x77, 0, 0}});
    uint8_t b = 0;
    EXPECT_NE(address_space_read(as, 0x10004, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
}

}  // namespace

namespace {

struct BlockEvents {
    RAMBlockNotifier n{};
    std::vector<std::string> log;
};

TEST_F(GuestMemory, RamBlockNotifiersSeeAddResizeRemove)
{
    // The hooks are captureless lambdas and can name this object only because it is static. The
    // log is emptied for repeated runs.
    static BlockEvents ev;
    ev.log.clear();
    ev.n.ram_block_added = [](RAMBlockNotifier *, void *, size_t size, size_t max) {
        ev.log.push_back("add " + std::to_string(size) + "/" + std::to_string(max));
    };
    ev.n.ram_block_resized = [](RAMBlockNotifier *, void *, size_t old_size, size_t new_size) {
        ev.log.push_back("resize " + std::to_string(old_size) + "->" + std::to_string(new_size));
    };
    ev.n.ram_block_removed = [](RAMBlockNotifier *, void *, size_t size, size_t max) {
        ev.log.push_back("remove " + std::to_string(size) + "/" + std::to_string(max));
    };
    ram_block_notifier_add(&ev.n);
    MemoryRegion *grow = region();
    ASSERT_TRUE(memory_region_init_resizeable_ram(grow, nullptr, "grow", 0x1000, 0x4000, nullptr,
                                                  &error_abort));
    EXPECT_EQ(yavo_ram_resize(grow->ram_block, 0x3000, &error_abort), 0);
    // Destroying the region frees its block, which triggers the last event. The size reported
    // there is the current one, 12288, and not the 4096 it was created with.
    destroy(grow);
    regions_.erase(regions_.begin());
    std::vector<std::string> want = {"add 4096/16384", "resize 4096->12288", "remove 12288/16384"};
    EXPECT_EQ(ev.log, want);
    ram_block_notifier_remove(&ev.n);
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    delete grow;
}

}  // namespace

namespace {

TEST_F(GuestMemory, DirtyBitmapEdgeRules)
{
    MemoryRegion *r = ram("bits", 0x40000);
    ram_addr_t base = memory_region_get_ram_addr(r);
    for (unsigned c = 0; c < DIRTY_MEMORY_NUM; c++) {
        physical_memory_test_and_clear_dirty(base, 0x40000, c, nullptr);
    }
    // Counting into a bitmap counts only pages not already set there.
    physical_memory_set_dirty_range(base, 4 * TARGET_PAGE_SIZE, 1 << DIRTY_MEMORY_MIGRATION);
    // Four pages are dirty and two of them are in the bitmap already, so the count is 2 and the
    // bitmap ends as 0xf. Callers can add such counts up without counting a page twice.
    unsigned long bmap[2] = {0x3, 0};  // pages 0 and 1 already known
    EXPECT_EQ(physical_memory_test_and_clear_dirty(base, 4 * TARGET_PAGE_SIZE,
                                                   DIRTY_MEMORY_MIGRATION, bmap),
              2u);
    EXPECT_EQ(bmap[0], 0xfu);

    // A snapshot of an unaligned range covers the enclosing 32-page range.
    physical_memory_set_dirty_range(base + 33 * TARGET_PAGE_SIZE, 1, 1 << DIRTY_MEMORY_VGA);
    DirtySnapshot *snap = physical_memory_snapshot_and_clear_dirty(r, 33 * TARGET_PAGE_SIZE,
                                                                   2 * TARGET_PAGE_SIZE,
                                                                   DIRTY_MEMORY_VGA);
    // Pages 33 and 34 were asked for, and the snapshot widens this to pages 32 up to 64. Queries
    // must stay within these bounds; page 40 can be asked about although it was not requested.
    EXPECT_EQ(snap->start, base + 32 * TARGET_PAGE_SIZE);
    EXPECT_EQ(snap->end, base + 64 * TARGET_PAGE_SIZE);
    EXPECT_TRUE(physical_memory_snapshot_get_dirty(snap, base + 33 * TARGET_PAGE_SIZE, 1));
    EXPECT_FALSE(physical_memory_snapshot_get_dirty(snap, base + 40 * TARGET_PAGE_SIZE, 100));
    EXPECT_FALSE(physical_memory_get_dirty_flag(base + 33 * TARGET_PAGE_SIZE, DIRTY_MEMORY_VGA));
    g_free(snap);
}

TEST_F(GuestMemory, UnmappingABounceBufferWithoutAccessWritesNothing)
{
    Regs regs;
    map_io("regs", &regs_ops, &regs, 0x40000, 0x100);
    GuestAddressSpace *as = space();
    hwaddr len = 8;
    void *p = address_space_map(as, 0x40000, &len, true, MEMTXATTRS_UNSPECIFIED);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(as->bounce_buffer_size, 8u);
    // An accessed length of 0 says that nothing was put into the buffer. Writing it back would
    // send stray data to the registers, yet the 8 bytes must still be returned to the account.
    address_space_unmap(as, p, len, true, 0);
    EXPECT_TRUE(regs.writes.empty());
    EXPECT_EQ(as->bounce_buffer_size, 0u);
}

TEST_F(GuestMemory, DuplicateRamBlockNamesAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This first block has to exist in the process that is expected to die. In the threadsafe
    // style the child runs the test from its beginning, so it creates the block too and then meets
    // the duplicate name.
    ram("twin", 0x1000);
    EXPECT_DEATH(ram("twin", 0x1000), "RAMBlock \"twin\" already registered, abort!");
}

}  // namespace
