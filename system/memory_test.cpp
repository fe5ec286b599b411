// Regions, flat views, transactions and listeners, MMIO dispatch with the
// access-size rules, and the memory tree text.

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/core/ydev.h"
#include "system/memory-internal.h"
#include "system/memory.h"
#include "system/memory_test_fixture.h"
#include "system/physmem.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/event-notifier.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/log.h"
#include "trace/control.h"
#include "system/engine_test_util.h"
#include <unistd.h>

namespace {

// Adds shorthand for MMIO regions, aliases and tree dumps to the fixture. Regions built here come
// from the fixture's region(); tests that give a region an owner allocate it themselves and delete
// it once the RCU callbacks have drained.
class MemoryApi : public MemoryRegionFixture {
protected:
    // A null ops is allowed and gives a region that refuses accesses. The opaque pointer is what
    // the callbacks receive, a TestDevice in these tests.
    MemoryRegion *io(const char *name, const MemoryRegionAccessOps *ops, void *opaque,
                     uint64_t size)
    {
        MemoryRegion *mr = region();
        memory_region_init_io(mr, nullptr, ops, opaque, name, size);
        return mr;
    }
    MemoryRegion *alias(const char *name, MemoryRegion *target, hwaddr offset, uint64_t size)
    {
        MemoryRegion *mr = region();
        memory_region_init_alias(mr, nullptr, name, target, offset, size);
        return mr;
    }
    // The first flag of mtree_info_to chooses flat views over the region tree. The text is copied
    // into a std::string before the GString and its buffer are freed.
    std::string flat_text()
    {
        GString *g = g_string_new(nullptr);
        mtree_info_to(g, true, false, false, false);
        std::string s = g->str;
        g_string_free(g, true);
        return s;
    }
    // The last flag makes disabled regions print too, marked [disabled].
    std::string tree_text(bool disabled = false)
    {
        GString *g = g_string_new(nullptr);
        mtree_info_to(g, false, false, false, disabled);
        std::string s = g->str;
        g_string_free(g, true);
        return s;
    }
};

// ---------------------------------------------------------------------------
// A test device that records every callback.

struct Call {
    bool write;
    hwaddr addr;
    unsigned size;
    uint64_t value;
    // Lets a whole vector of recorded calls be compared at once, so a missing, extra or reordered
    // callback fails the test.
    bool operator==(const Call &o) const
    {
        return write == o.write && addr == o.addr && size == o.size && value == o.value;
    }
};

// Used by gtest when a comparison fails. A 4-byte write of 6 at 0x20 prints as W@20/4=6, with
// address and value in hex and the size in decimal.
std::ostream &operator<<(std::ostream &os, const Call &c)
{
    return os << (c.write ? "W" : "R") << "@" << std::hex << c.addr << "/" << std::dec << c.size
              << "=" << std::hex << c.value;
}

struct TestDevice {
    std::vector<Call> calls;
    uint64_t read_value = 0;  // returned for reads: read_value >> (8 * addr) per piece
    // Takes effect once a test stores its address in the region's owner_guard.
    MemReentrancyGuard guard{};
    // The region that dev_write writes back into; it must be set before reenter is turned on.
    MemoryRegion *self = nullptr;
    bool reenter = false;
    // Result of the nested write. It starts as MEMTX_OK, so a test expecting a refusal fails if
    // the nested write was not attempted.
    MemAccessResult nested = MEMTX_OK;
};

// Treats read_value as eight little-endian register bytes. With 0xaabbccdd, a 4-byte read at
// address 1 shifts by 8 and returns 0xaabbcc. Size 8 has its own mask because shifting a 64-bit
// value by 64 is undefined, and addresses from 8 up return 0 for the same reason.
uint64_t dev_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *d = (TestDevice *)opaque;
    uint64_t mask = size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
    uint64_t v = (addr < 8 ? d->read_value >> (8 * addr) : 0) & mask;
    d->calls.push_back({false, addr, size, v});
    return v;
}

// Records the call before the nested write, so calls counts what really reached the device. The
// reenter flag stays set during the nested write, so if the guard let it through, this function
// would call itself again without end.
void dev_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    auto *d = (TestDevice *)opaque;
    d->calls.push_back({true, addr, size, value});
    if (d->reenter) {
        d->nested = memory_region_dispatch_write(d->self, 0, 1, MO_8, MEMTXATTRS_UNSPECIFIED);
    }
}

// The v arguments limit what the guest may issue, the i arguments what the callbacks are given;
// dispatch has to bridge the two. Value initialisation leaves the attribute-taking callbacks null
// and impl.unaligned false.
MemoryRegionAccessOps make_ops(int endianness, unsigned vmin, unsigned vmax, bool vunaligned,
                               unsigned imin, unsigned imax)
{
    MemoryRegionAccessOps ops{};
    ops.read = dev_read;
    ops.write = dev_write;
    ops.endianness = endianness;
    ops.valid.min_size = vmin;
    ops.valid.max_size = vmax;
    ops.valid.unaligned = vunaligned;
    ops.impl.min_size = imin;
    ops.impl.max_size = imax;
    return ops;
}

// One dispatch and its expected outcome. The op carries both the access size and its byte order,
// little-endian unless MO_BE is added. An empty calls list means that the access is refused before
// it reaches the device.
struct SizeCase {
    const char *name;
    MemoryRegionAccessOps ops;
    bool write;
    hwaddr offset;
    MemAccessOp op;
    uint64_t data;  // written value, or the device's read_value
    MemAccessResult result;
    uint64_t value;  // value read back (reads only)
    std::vector<Call> calls;
};

// Each row is one access against a fresh device, comparing the result code, the value and the
// exact callback sequence. Refused accesses must leave the sequence empty.
TEST_F(MemoryApi, DispatchSplitsAndCombinesBySizeRules)
{
    // In the big-endian 8-byte read the callbacks return 0x44332211 and then 0x88776655; the first
    // becomes the high half, giving 0x4433221188776655. The widened 1-byte read gives back
    // 0xaabbcc, which shows that the result is not cut to the size asked for. In the last row
    // device and access disagree on byte order, so 0x11223344 reaches the callback as 0x44332211.
    const SizeCase cases[] = {
        {"8-byte read over 4-byte callbacks, little-endian",
         make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 4), false, 0, MO_64,
         0x8877665544332211ull, MEMTX_OK, 0x8877665544332211ull,
         {{false, 0, 4, 0x44332211}, {false, 4, 4, 0x88776655}}},
        {"8-byte read over 4-byte callbacks, big-endian: first call is the high half",
         make_ops(DEVICE_BIG_ENDIAN, 1, 8, false, 1, 4), false, 0, MO_64 | MO_BE,
         0x8877665544332211ull, MEMTX_OK, 0x4433221188776655ull,
         {{false, 0, 4, 0x44332211}, {false, 4, 4, 0x88776655}}},
        {"8-byte write over 4-byte callbacks", make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 4),
         true, 8, MO_64, 0x1122334455667788ull, MEMTX_OK, 0,
         {{true, 8, 4, 0x55667788}, {true, 12, 4, 0x11223344}}},
        {"1-byte read widened to the 4-byte minimum at the same unaligned offset",
         make_ops(DEVICE_LITTLE_ENDIAN, 1, 4, true, 4, 4), false, 1, MO_8, 0xaabbccddull,
         MEMTX_OK, 0xaabbcc, {{false, 1, 4, 0xaabbcc}}},
        {"unaligned access refused when the guest may not make it",
         make_ops(DEVICE_LITTLE_ENDIAN, 1, 4, false, 1, 4), false, 2, MO_32, 0x11111111,
         MEMTX_DECODE_ERROR, 0, {}},
        {"size above the valid maximum refused", make_ops(DEVICE_LITTLE_ENDIAN, 1, 4, false, 1, 4),
         true, 0, MO_64, 5, MEMTX_DECODE_ERROR, 0, {}},
        {"size below the valid minimum refused", make_ops(DEVICE_LITTLE_ENDIAN, 2, 4, false, 1, 4),
         false, 0, MO_8, 5, MEMTX_DECODE_ERROR, 0, {}},
        {"valid maximum 0 accepts 8 bytes whatever the minimum",
         make_ops(DEVICE_LITTLE_ENDIAN, 16, 0, false, 8, 8), false, 0, MO_64, 0x0102030405060708ull,
         MEMTX_OK, 0x0102030405060708ull, {{false, 0, 8, 0x0102030405060708ull}}},
        {"big-endian 2-byte access to a little-endian device swaps",
         make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8), false, 0, MO_16 | MO_BE, 0x1234,
         MEMTX_OK, 0x3412, {{false, 0, 2, 0x1234}}},
        {"1-byte access never swaps", make_ops(DEVICE_BIG_ENDIAN, 1, 8, false, 1, 8), false, 0,
         MO_8, 0x7f, MEMTX_OK, 0x7f, {{false, 0, 1, 0x7f}}},
        {"big-endian device written little-endian", make_ops(DEVICE_BIG_ENDIAN, 1, 8, false, 1, 8),
         true, 0, MO_32, 0x11223344, MEMTX_OK, 0, {{true, 0, 4, 0x44332211}}},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row keeps the calls of earlier rows out of the comparison.
        TestDevice dev;
        dev.read_value = c.data;
        MemoryRegion *mr = io("dev", &c.ops, &dev, 0x100);
        MemAccessResult r;
        // A recognisable start value, so the check also proves that a refused read stores 0
        // instead of leaving the variable alone.
        uint64_t v = 0xdead;
        if (c.write) {
            r = memory_region_dispatch_write(mr, c.offset, c.data, c.op, MEMTXATTRS_UNSPECIFIED);
        } else {
            r = memory_region_dispatch_read(mr, c.offset, &v, c.op, MEMTXATTRS_UNSPECIFIED);
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(dev.calls, c.calls);
    }
}

// With null ops both directions end in a decode error. The read variable starts at 1 to show that
// a refused read still clears it.
TEST_F(MemoryApi, UnassignedRegionRefusesEveryAccess)
{
    MemoryRegion *mr = io("nothing", nullptr, nullptr, 0x1000);
    uint64_t v = 1;
    EXPECT_EQ(memory_region_dispatch_read(mr, 0, &v, MO_32, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(memory_region_dispatch_write(mr, 0, 1, MO_8, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
}

// Dispatch itself would refuse a 4-byte access at offset 2, because this region does not allow
// unaligned ones. address_space_read has to choose pieces that are both aligned and within the
// maximum, so the first one stops at offset 4.
TEST_F(MemoryApi, AddressSpaceReadCutsPiecesToTheValidSize)
{
    // A 6-byte read at offset 2 of a region with valid maximum 4: 2 + 4 bytes.
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 4, false, 1, 4);
    TestDevice dev;
    dev.read_value = 0;
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *mr = io("dev", &ops, &dev, 0x100);
    memory_region_add_subregion(root, 0x1000, mr);
    GuestAddressSpace *as = space(root, "test");
    uint8_t buf[6];
    EXPECT_EQ(address_space_read(as, 0x1002, MEMTXATTRS_UNSPECIFIED, buf, 6), MEMTX_OK);
    std::vector<Call> want = {{false, 2, 2, 0}, {false, 4, 4, 0}};
    EXPECT_EQ(dev.calls, want);
}

// A write that matches a registered ioeventfd signals the notifier and skips the write callback.
// One that misses on the data value goes to the device as usual.
TEST_F(MemoryApi, IoeventfdWriteRingsTheNotifierInsteadOfTheDevice)
{
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *mr = io("doorbell", &ops, &dev, 0x100);
    EventNotifier any, match;
    ASSERT_EQ(event_notifier_init(&any, 0), 0);
    ASSERT_EQ(event_notifier_init(&match, 0), 0);
    // Size 0 without data matching accepts a write of another width and value: the 2-byte write of
    // 0x99 below rings it.
    memory_region_add_eventfd(mr, 0x10, 0, false, 0, &any);
    // This one needs a 4-byte write of exactly 7, so the write of 6 below falls through to the
    // device.
    memory_region_add_eventfd(mr, 0x20, 4, true, 7, &match);

    EXPECT_EQ(memory_region_dispatch_write(mr, 0x10, 0x99, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_TRUE(event_notifier_test_and_clear(&any));
    EXPECT_EQ(memory_region_dispatch_write(mr, 0x20, 6, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_FALSE(event_notifier_test_and_clear(&match));
    EXPECT_EQ(memory_region_dispatch_write(mr, 0x20, 7, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_TRUE(event_notifier_test_and_clear(&match));
    // Of the three writes, the single miss is the one the device sees.
    std::vector<Call> want = {{true, 0x20, 4, 6}};
    EXPECT_EQ(dev.calls, want);

    // Removal passes the same offset, size, match flag, data and notifier as the add. Both entries
    // go before the notifiers they point to are cleaned up.
    memory_region_del_eventfd(mr, 0x10, 0, false, 0, &any);
    memory_region_del_eventfd(mr, 0x20, 4, true, 7, &match);
    EXPECT_EQ(mr->ioeventfd_nb, 0u);
    event_notifier_cleanup(&any);
    event_notifier_cleanup(&match);
}

// dev_write writes to its own region while the outer write is still running. The guard refuses the
// inner access with MEMTX_ACCESS_ERROR, yet the outer write still reports success.
TEST_F(MemoryApi, ReentrantAccessIsBlocked)
{
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *mr = io("dev", &ops, &dev, 0x100);
    // This region has no owning device to supply a guard, so the test attaches one by hand.
    mr->owner_guard = &dev.guard;
    dev.self = mr;
    dev.reenter = true;
    EXPECT_EQ(memory_region_dispatch_write(mr, 4, 2, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(dev.nested, MEMTX_ACCESS_ERROR);
    // A single recorded call shows that the nested write was stopped before the callback.
    EXPECT_EQ(dev.calls.size(), 1u);
    EXPECT_FALSE(dev.guard.engaged_in_io);
    // The guard is released: a later access reaches the device again.
    dev.reenter = false;
    EXPECT_EQ(memory_region_dispatch_write(mr, 4, 3, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(dev.calls.size(), 2u);
}

// ---------------------------------------------------------------------------
// Flat views

std::string ranges_of(GuestAddressSpace *as)
{
    // Builds one line per range as start+size name@offset in hex, with " ro" added for read-only
    // ranges. The name is that of the region behind the range, so RAM seen through an alias shows
    // the target's name.
    std::string out;
    // The view comes with a reference that flatview_unref gives back. The ranges and their regions
    // are read before that point.
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        const FlatViewRange &fr = view->ranges[i];
        char line[160];
        snprintf(line, sizeof(line), "%llx+%llx %s@%llx%s\n", (unsigned long long)fr.addr.start,
                 (unsigned long long)fr.addr.size, memory_region_name(fr.mr),
                 (unsigned long long)fr.offset_in_region, fr.readonly ? " ro" : "");
        out += line;
    }
    flatview_unref(view);
    return out;
}

// The high region covers 0x1000 to 0x2000, so low is rendered in two pieces. The second starts at
// 0x2000 and keeps offset 0x2000 into low, since the hidden part still counts.
TEST_F(MemoryApi, PrioritiesDecideOverlaps)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *low = ram("low", 0x4000);
    MemoryRegion *high = ram("high", 0x1000);
    memory_region_add_subregion_overlap(root, 0, low, 0);
    memory_region_add_subregion_overlap(root, 0x1000, high, 1);
    GuestAddressSpace *as = space(root, "test");
    EXPECT_EQ(ranges_of(as), "0+1000 low@0\n1000+1000 high@0\n2000+2000 low@2000\n");

    // Equal priority: the subregion added last hides the other entirely.
    MemoryRegion *later = ram("later", 0x4000);
    // Mapped at priority 0 like low, so it hides low but still loses to high at priority 1.
    // Removing it brings low back, so hidden regions must stay in the container's list.
    memory_region_add_subregion(root, 0, later);
    EXPECT_EQ(ranges_of(as), "0+1000 later@0\n1000+1000 high@0\n2000+2000 later@2000\n");
    memory_region_del_subregion(root, later);
    EXPECT_EQ(ranges_of(as), "0+1000 low@0\n1000+1000 high@0\n2000+2000 low@2000\n");
}

// Covers two rendering rules: read-only passes from a container down to its contents, and
// neighbouring ranges of one region join when their offsets run on as well.
TEST_F(MemoryApi, ReadOnlyContainerAndAliases)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *rom_box = container("box", 0x10000);
    MemoryRegion *backing = ram("backing", 0x10000);
    MemoryRegion *win = alias("win", backing, 0x2000, 0x1000);
    memory_region_add_subregion(rom_box, 0x1000, win);
    // Set on the container, this makes the window below it read-only without touching the backing
    // RAM. The aliases a1 and a2 of the same RAM stay writable.
    memory_region_set_readonly(rom_box, true);
    memory_region_add_subregion(root, 0, rom_box);
    // Two aliases with contiguous windows of one region merge.
    MemoryRegion *a1 = alias("a1", backing, 0x4000, 0x1000);
    MemoryRegion *a2 = alias("a2", backing, 0x5000, 0x1000);
    memory_region_add_subregion(root, 0x20000, a1);
    memory_region_add_subregion(root, 0x21000, a2);
    GuestAddressSpace *as = space(root, "test");
    // The aliases meet at 0x21000 in the space and at 0x5000 in backing, so they come out as one
    // range of 0x2000 bytes.
    EXPECT_EQ(ranges_of(as), "1000+1000 backing@2000 ro\n20000+2000 backing@4000\n");

    // Marking one of the two neighbours is enough to keep them apart. The change shows up in the
    // view without a separate update call.
    memory_region_set_unmergeable(a2, true);
    EXPECT_EQ(ranges_of(as),
              "1000+1000 backing@2000 ro\n20000+1000 backing@4000\n21000+1000 backing@5000\n");
}

// The outer container holds nothing but inner, at offset 0 and with the same size, so both roots
// lead to the same layout. The pointers are compared because the view has to be shared, not just
// equal in content.
TEST_F(MemoryApi, SpacesShareViewsThroughTheirRoots)
{
    MemoryRegion *outer = container("outer", 0x100000);
    MemoryRegion *inner = ram("inner", 0x100000);
    memory_region_add_subregion(outer, 0, inner);
    GuestAddressSpace *a = space(outer, "a");
    GuestAddressSpace *b = space(inner, "b");
    EXPECT_EQ(address_space_to_flatview(a), address_space_to_flatview(b));

    MemoryRegion *off = ram("off", 0x1000);
    // A disabled root yields a view with no ranges and a null root. Code that reads view->root has
    // to allow for that.
    memory_region_set_enabled(off, false);
    GuestAddressSpace *c = space(off, "c");
    FlatView *view = address_space_to_flatview(c);
    EXPECT_EQ(view->nr, 0u);
    EXPECT_EQ(view->root, nullptr);
}

// In the flat text dev cuts ram in two, and the second piece carries its offset @9000 while a
// piece at offset 0 has no suffix. The alias appears there under its target's name. The tree text
// keeps ram whole, shows the alias with its window 0x2000 to 0x3fff and then prints the target as
// a tree of its own.
TEST_F(MemoryApi, MtreeFlatViewAndTreeText)
{
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *r = ram("ram", 0x10000);
    MemoryRegion *d = io("dev", &ops, &dev, 0x1000);
    MemoryRegion *hi = alias("ram-hi", r, 0x2000, 0x2000);
    memory_region_add_subregion(root, 0, r);
    memory_region_add_subregion_overlap(root, 0x8000, d, 1);
    memory_region_add_subregion(root, 0x100000, hi);
    space(root, "test");

    // Other address spaces of the process (system memory) may print too.
    EXPECT_NE(flat_text().find(
              " AS \"test\", root: root\n"
              " Root memory region: root\n"
              "  0000000000000000-0000000000007fff (prio 0, ram): ram\n"
              "  0000000000008000-0000000000008fff (prio 1, i/o): dev\n"
              "  0000000000009000-000000000000ffff (prio 0, ram): ram @0000000000009000\n"
              "  0000000000100000-0000000000101fff (prio 0, ram): ram @0000000000002000\n"
              "\n"), std::string::npos) << flat_text();
    EXPECT_NE(tree_text().find(
              "address-space: test\n"
              "  0000000000000000-ffffffffffffffff (prio 0, container): root\n"
              "    0000000000000000-000000000000ffff (prio 0, ram): ram\n"
              "    0000000000008000-0000000000008fff (prio 1, i/o): dev\n"
              "    0000000000100000-0000000000101fff (prio 0, ram): alias ram-hi @ram "
              "0000000000002000-0000000000003fff\n"
              "\n"
              "memory-region: ram\n"
              "  0000000000000000-000000000000ffff (prio 0, ram): ram\n"
              "\n"), std::string::npos) << tree_text();

    // A disabled region is hidden unless asked for; its subregions still print.
    memory_region_set_enabled(d, false);
    std::string t = tree_text();
    EXPECT_EQ(t.find("dev"), std::string::npos);
    EXPECT_NE(tree_text(true).find("(prio 1, i/o): dev [disabled]\n"), std::string::npos);
}

// The header line still names the disabled region as the space's root, while the view's own root
// is printed as (none).
TEST_F(MemoryApi, MtreeEmptyView)
{
    MemoryRegion *off = ram("off", 0x1000);
    memory_region_set_enabled(off, false);
    space(off, "quiet");
    EXPECT_NE(flat_text().find(" AS \"quiet\", root: off\n"
                               " Root memory region: (none)\n"
                               "  No rendered FlatView\n\n"),
              std::string::npos) << flat_text();
}

// ---------------------------------------------------------------------------
// Listeners

struct Recorder {
    // The listener is embedded by value so that rec() can get from it to the enclosing Recorder.
    MemoryTopologyListener l{};
    std::string tag;
    // Borrowed from the test and shared by its recorders, which makes the order between different
    // listeners visible.
    std::vector<std::string> *log;
};

// Callbacks receive just the listener pointer, so this steps back by the member's offset to reach
// the Recorder. It is valid solely for a listener embedded in one.
Recorder *rec(MemoryTopologyListener *l)
{
    return (Recorder *)((char *)l - offsetof(Recorder, l));
}

// Writes a slice in the same start+size name@offset form as ranges_of, with the start in
// address-space terms.
std::string slice_text(MemoryRegionSlice *s)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "%llx+%llx %s@%llx",
             (unsigned long long)s->offset_within_address_space, (unsigned long long)s->size,
             memory_region_name(s->mr), (unsigned long long)s->offset_within_region);
    return buf;
}

// The callbacks are lambdas without captures because they are stored as plain function pointers,
// so they find their tag and log through rec(). The tag tells the listeners apart in a shared log.
void make_recorder(Recorder *r, const char *tag, unsigned priority, std::vector<std::string> *log)
{
    r->tag = tag;
    r->log = log;
    r->l.priority = priority;
    r->l.name = tag;
    r->l.begin = [](MemoryTopologyListener *l) { rec(l)->log->push_back(rec(l)->tag + " begin"); };
    r->l.commit = [](MemoryTopologyListener *l) { rec(l)->log->push_back(rec(l)->tag + " commit"); };
    r->l.region_add = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        rec(l)->log->push_back(rec(l)->tag + " add " + slice_text(s));
    };
    r->l.region_del = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        rec(l)->log->push_back(rec(l)->tag + " del " + slice_text(s));
    };
    r->l.region_nop = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        rec(l)->log->push_back(rec(l)->tag + " nop " + slice_text(s));
    };
    // The two integers are the dirty-log masks before and after the change, written as old->new.
    r->l.log_start = [](MemoryTopologyListener *l, MemoryRegionSlice *s, int o, int n) {
        rec(l)->log->push_back(rec(l)->tag + " log_start " + slice_text(s) + " " +
                               std::to_string(o) + "->" + std::to_string(n));
    };
    r->l.log_stop = [](MemoryTopologyListener *l, MemoryRegionSlice *s, int o, int n) {
        rec(l)->log->push_back(rec(l)->tag + " log_stop " + slice_text(s) + " " +
                               std::to_string(o) + "->" + std::to_string(n));
    };
}

// Follows two listeners through registration, a topology change, a change of dirty logging and
// removal. Begin, add, nop, log_start and commit run from low to high priority, while del runs
// from high to low, so teardown mirrors setup.
TEST_F(MemoryApi, ListenersSeeExactlyTheTransactionCallbacks)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *r = ram("ram", 0x10000);
    MemoryRegion *r2 = ram("ram2", 0x1000);
    memory_region_add_subregion(root, 0, r);
    memory_region_add_subregion(root, 0x20000, r2);
    GuestAddressSpace *as = space(root, "test");

    std::vector<std::string> log;
    Recorder low, high;
    make_recorder(&high, "H", 10, &log);
    make_recorder(&low, "L", 0, &log);
    memory_listener_register(&high.l, as);
    memory_listener_register(&low.l, as);
    // Registering replays the current view to the new listener alone: H gets its complete sequence
    // before L is registered and gets its own.
    std::vector<std::string> replay = {
        "H begin", "H add 0+10000 ram@0", "H add 20000+1000 ram2@0", "H commit",
        "L begin", "L add 0+10000 ram@0", "L add 20000+1000 ram2@0", "L commit",
    };
    EXPECT_EQ(log, replay);
    log.clear();

    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *d = io("dev", &ops, &dev, 0x1000);
    memory_region_transaction_begin();
    memory_region_add_subregion_overlap(root, 0x8000, d, 1);
    memory_region_del_subregion(root, r2);
    // Changes inside a transaction are held back. Even the begin callbacks wait for the commit
    // that follows.
    EXPECT_TRUE(log.empty());
    memory_region_transaction_commit();
    // Mapping dev at 0x8000 splits ram, so the old range 0+10000 is deleted whole and returns as
    // 0+8000 and 9000+7000. The deletions come before the first add, so a listener does not see
    // old and new ranges overlap.
    std::vector<std::string> update = {
        "L begin", "H begin",
        "H del 0+10000 ram@0", "L del 0+10000 ram@0",
        "H del 20000+1000 ram2@0", "L del 20000+1000 ram2@0",
        "L add 0+8000 ram@0", "H add 0+8000 ram@0",
        "L add 8000+1000 dev@0", "H add 8000+1000 dev@0",
        "L add 9000+7000 ram@9000", "H add 9000+7000 ram@9000",
        "L commit", "H commit",
    };
    EXPECT_EQ(log, update);
    log.clear();

    // Only the dirty-log mask changes: nop plus log_start, never del/add.
    memory_region_set_log(r, true, DIRTY_MEMORY_VGA);
    // Both pieces of ram report the mask going from 0 to 1. The dev range between them belongs to
    // another region and gets a plain nop.
    std::vector<std::string> logging = {
        "L begin", "H begin",
        "L nop 0+8000 ram@0", "H nop 0+8000 ram@0",
        "L log_start 0+8000 ram@0 0->1", "H log_start 0+8000 ram@0 0->1",
        "L nop 8000+1000 dev@0", "H nop 8000+1000 dev@0",
        "L nop 9000+7000 ram@9000", "H nop 9000+7000 ram@9000",
        "L log_start 9000+7000 ram@9000 0->1", "H log_start 9000+7000 ram@9000 0->1",
        "L commit", "H commit",
    };
    EXPECT_EQ(log, logging);
    log.clear();

    // Nested requests need as many offs as ons.
    memory_region_set_log(r, true, DIRTY_MEMORY_VGA);
    EXPECT_TRUE(log.empty());
    memory_region_set_log(r, false, DIRTY_MEMORY_VGA);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(memory_region_is_logging(r, DIRTY_MEMORY_VGA));

    memory_listener_unregister(&low.l);
    // Leaving replays the view in reverse effect: a range with logging on gets log_stop before its
    // del. The remaining listener H hears nothing of it.
    std::vector<std::string> leave = {
        "L begin",
        "L log_stop 0+8000 ram@0 1->0", "L del 0+8000 ram@0",
        "L del 8000+1000 dev@0",
        "L log_stop 9000+7000 ram@9000 1->0", "L del 9000+7000 ram@9000",
        "L commit",
    };
    EXPECT_EQ(log, leave);
    // Both recorders live on the stack, so they have to be unregistered before the test returns.
    memory_listener_unregister(&high.l);
}

// The 0x1000 bytes asked for at 0x1800 reach into b, but the result is the first match cut at the
// end of a: 0x2000 - 0x1800 = 0x800 bytes. A search that hits nothing returns a null region.
TEST_F(MemoryApi, FindAndPresent)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *a = ram("a", 0x1000);
    MemoryRegion *b = ram("b", 0x1000);
    memory_region_add_subregion(root, 0x1000, a);
    memory_region_add_subregion(root, 0x2000, b);
    space(root, "test");
    MemoryRegionSlice s = memory_region_find(root, 0x1800, 0x1000);
    ASSERT_EQ(s.mr, a);
    EXPECT_EQ(s.offset_within_address_space, 0x1800u);
    EXPECT_EQ(s.offset_within_region, 0x800u);
    EXPECT_EQ((uint64_t)s.size, 0x800u);
    // b ends at 0x2000 + 0x1000, so 0x2fff is its last byte and 0x3000 the first address past it.
    EXPECT_TRUE(memory_region_present(root, 0x2fff));
    EXPECT_FALSE(memory_region_present(root, 0x3000));
    MemoryRegionSlice none = memory_region_find(root, 0x5000, 0x10);
    EXPECT_EQ(none.mr, nullptr);
}

TEST_F(MemoryApi, SizeOfTheWholeSpace)
{
    MemoryRegion *all = container("all", UINT64_MAX);
    // A size of UINT64_MAX stands for the full 2^64 bytes, which does not fit in 64 bits and is
    // therefore held in a 128-bit field. memory_region_size maps it back to UINT64_MAX.
    EXPECT_EQ(all->size, int128_2_64());
    EXPECT_EQ(memory_region_size(all), UINT64_MAX);
    // This style runs the death test in a freshly started process instead of a bare fork, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemoryRegionAccessOps bad{};
    // Callbacks that claim to take unaligned accesses are not supported, and creating such a
    // region ends the process.
    bad.impl.unaligned = true;
    EXPECT_DEATH(memory_region_init_io(region(), nullptr, &bad, nullptr, "bad", 4), "unaligned");
}

// Moving a region takes it out of its container and inserts it again as the newest of its
// priority. So x, although added before y, hides it completely at 0x1000.
TEST_F(MemoryApi, SetAddressReinsertsBeforeEqualPriorities)
{
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *x = ram("x", 0x1000);
    MemoryRegion *y = ram("y", 0x1000);
    memory_region_add_subregion(root, 0, x);
    memory_region_add_subregion(root, 0x1000, y);
    GuestAddressSpace *as = space(root, "test");
    memory_region_set_address(x, 0x1000);
    EXPECT_EQ(ranges_of(as), "1000+1000 x@0\n");
    MemoryRegion *unmapped = ram("u", 0x1000);
    // Without a container there is nothing to re-insert; the new address is just stored.
    memory_region_set_address(unmapped, 0x5000);
    EXPECT_EQ(unmapped->addr, 0x5000u);
}

}  // namespace

namespace {

// These regions are allocated by the test because their owner, not the fixture, ends their life as
// objects. The storage is separate from that: it stays readable after they are finalized and is
// deleted by hand at the end.
TEST_F(MemoryApi, RegionsAreChildrenOfTheirOwners)
{
    Object *owner = object_new(TYPE_CONTAINER);
    object_property_add_child(object_get_root(), "memtest-owner", owner);
    // The parent now holds the owner, so the creation reference is dropped and object_unparent
    // below can end it.
    object_unref(owner);
    auto *a = new MemoryRegion();
    auto *b = new MemoryRegion();
    auto *box = new MemoryRegion();
    auto *anon = new MemoryRegion();
    memory_region_init_io(a, owner, nullptr, nullptr, "a/b[0]", 0x1000);
    memory_region_init(b, owner, "a/b[0]", UINT64_MAX);
    memory_region_init(box, owner, "box", 0x10000);
    memory_region_init(anon, owner, nullptr, 0x10);

    // A region's name becomes a path component, so / turns into \x2f, [ into \x5b and ] into \x5d.
    // An index is then appended: a takes [0] and b, with the same name, takes [1].
    // memory_region_name still returns the original text.
    EXPECT_EQ(object_resolve_path_component(owner, "a\\x2fb\\x5b0\\x5d[0]"), OBJECT(a));
    EXPECT_EQ(object_resolve_path_component(owner, "a\\x2fb\\x5b0\\x5d[1]"), OBJECT(b));
    EXPECT_STREQ(memory_region_name(a), "a/b[0]");
    EXPECT_EQ(memory_region_owner(a), owner);
    EXPECT_STREQ(memory_region_name(anon), "");

    EXPECT_EQ(object_property_get_uint(OBJECT(b), "size", &error_abort), UINT64_MAX);
    memory_region_add_subregion_overlap(box, 0x2000, a, 3);
    EXPECT_EQ(object_property_get_uint(OBJECT(a), "addr", &error_abort), 0x2000u);
    EXPECT_EQ(object_property_get_int(OBJECT(a), "priority", &error_abort), 3);
    // Read as a string, the property gives the container's path, which the caller must free. Read
    // as a link further down, it gives the object itself.
    char *path = object_property_get_str(OBJECT(a), "container", &error_abort);
    EXPECT_STREQ(path, "/memtest-owner/box[0]");
    g_free(path);
    EXPECT_EQ(object_property_get_link(OBJECT(a), "container", &error_abort), OBJECT(box));
    path = object_property_get_str(OBJECT(box), "container", &error_abort);
    EXPECT_STREQ(path, "");
    g_free(path);

    GString *g = g_string_new(nullptr);
    GuestAddressSpace *as = space(box, "owned");
    // The third flag adds the owner to each line. This owner is not a device, so it is shown by
    // its path.
    mtree_info_to(g, true, false, true, false);
    EXPECT_NE(strstr(g->str, "): a/b[0] owner:{obj path=/memtest-owner}\n"), nullptr) << g->str;
    g_string_free(g, true);
    address_space_destroy(as);
    // The space has just been destroyed here, so it is taken off the fixture's list to keep it
    // from being destroyed twice. Its memory is deleted after the drain below.
    spaces_.clear();

    // A reference on a region is one on its owner.
    int32_t before = owner->ref;
    memory_region_ref(a);
    EXPECT_EQ(owner->ref, before + 1);
    memory_region_unref(a);

    // The owner's end finalizes its regions (once the old views holding
    // references are gone): unmapped, then released.
    object_unparent(owner);
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    // Still mapped in box when the owner went, the region was unmapped as part of being finalized.
    EXPECT_EQ(a->container, nullptr);
    delete as;
    delete a;
    delete b;
    delete box;
    delete anon;
}

}  // namespace

namespace {

// Enables one trace event, writes through the address space, disables it and writes again. The
// first write alone may appear in the log file.
TEST_F(MemoryApi, DeviceAccessesAreTraced)
{
    module_call_init(MODULE_INIT_TRACE);
    EngineTestDir tmp("orvik-memtrace");
    std::string path = tmp.path + "/trace.log";
    trace_opts_file = g_strdup(path.c_str());
    trace_init_file();
    // The option string is a copy made for trace_init_file. It is freed and the global set to null
    // so that no later user sees a stale pointer.
    g_free(trace_opts_file);
    trace_opts_file = nullptr;

    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *box = container("box", 0x10000);
    MemoryRegion *d = io("dev", &ops, &dev, 0x100);
    memory_region_add_subregion(box, 0x1000, d);
    memory_region_add_subregion(root, 0x20000, box);
    GuestAddressSpace *as = space(root, "test");
    trace_enable_events("memory_region_ops_write");
    // The trace gives the address in the space, not the offset in the region: 0x20000 + 0x1000 + 4
    // = 0x21004.
    address_space_stl_le(as, 0x21004, 5, MEMTXATTRS_UNSPECIFIED, nullptr);
    // A leading minus turns the event off again.
    trace_enable_events("-memory_region_ops_write");
    address_space_stl_le(as, 0x21008, 6, MEMTXATTRS_UNSPECIFIED, nullptr);
    yavo_set_log_filename(nullptr, &error_abort);

    char *data = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &data, nullptr, nullptr));
    std::string text = data;
    g_free(data);
    // The line is matched in two parts because the region pointer between them differs from run to
    // run.
    EXPECT_NE(text.find("memory_region_ops_write cpu -1 mr "), std::string::npos) << text;
    EXPECT_NE(text.find(" addr 0x21004 value 0x5 size 4 name 'dev'\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0x21008"), std::string::npos) << text;
}

}  // namespace

namespace {

TEST_F(MemoryApi, DispatchDumpLabelsSections)
{
    MemoryRegion *solo = ram("solo", 0x2000);
    GuestAddressSpace *as = space(solo, "solo-space");
    uint8_t b;
    // This read is what earns the section its [MRU] label in the dump, as the lookup remembers the
    // section it last found.
    EXPECT_EQ(address_space_read(as, 0x10, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
    GString *g = g_string_new(nullptr);
    mtree_info_to(g, true, true, false, false);
    std::string text = g->str;
    g_string_free(g, true);
    // Section 0 is the catch-all for unassigned addresses, so solo becomes section 1, marked as
    // the root. The comparison stops at ptr=[ and leaves the node contents out.
    EXPECT_NE(text.find("  0000000000000000-0000000000001fff (prio 0, ram): solo\n"
                        "  Dispatch\n"
                        "    Physical sections\n"
                        "      #0 @0000000000000000..ffffffffffffffff (noname) [unassigned]\n"
                        "      #1 @0000000000000000..0000000000001fff solo [ROOT] [MRU]\n"
                        "    Nodes (9 bits per level, 6 levels) ptr=["),
              std::string::npos)
        << text;
}

}  // namespace

namespace {

#define TYPE_TEST_MEM_DEVICE "test-mem-device"

// A bare device type: the instance is a plain DeviceState, with no state or initialisers of its
// own.
const TypeDescriptor test_mem_device_type = {
    .name = TYPE_TEST_MEM_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
    .instance_align = 0,
    .instance_init = nullptr,
    .instance_post_init = nullptr,
    .instance_finalize = nullptr,
    .abstract = false,
    .class_size = 0,
    .class_init = nullptr,
    .class_base_init = nullptr,
    .class_data = nullptr,
    .interfaces = nullptr,
};

// object_new looks the type up by name, so it must be registered first; type_init arranges that
// without a call from the test.
void register_test_mem_device(void)
{
    type_register_static(&test_mem_device_type);
}
type_init(register_test_mem_device)

TEST_F(MemoryApi, DeviceOwnersGuardTheirRegions)
{
    // The device core's types register from its object file's constructor;
    // calling one of its functions links that file in.
    (void)phase_get();
    auto *dev = (DeviceState *)object_new(TYPE_TEST_MEM_DEVICE);
    object_property_add_child(object_get_root(), "memdev", OBJECT(dev));
    object_unref(OBJECT(dev));
    dev->id = g_strdup("nic0");
    auto *regs = new MemoryRegion();
    auto *rom = new MemoryRegion();
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice state;
    memory_region_init_io(regs, OBJECT(dev), &ops, &state, "regs", 0x100);
    ASSERT_TRUE(memory_region_init_rom(rom, OBJECT(dev), "nic.rom", 0x1000, &error_abort));
    // Given a device as owner, the region picks up the device and its reentrancy guard by itself,
    // unlike in ReentrantAccessIsBlocked, where the test sets the guard.
    EXPECT_EQ(regs->owner_device, dev);
    EXPECT_EQ((void *)regs->owner_guard, (void *)&dev->mem_reentrancy_guard);
    // RAM blocks of a device are named under its path.
    EXPECT_STREQ(rom->ram_block->idstr, "/memdev/nic.rom");

    // A callback that reaches its own device's registers is refused.
    state.self = regs;
    state.reenter = true;
    EXPECT_EQ(memory_region_dispatch_write(regs, 0, 1, MO_8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(state.nested, MEMTX_ACCESS_ERROR);
    EXPECT_FALSE(dev->mem_reentrancy_guard);

    MemoryRegion *root = container("root", UINT64_MAX);
    memory_region_add_subregion(root, 0x1000, regs);
    GuestAddressSpace *as = space(root, "devspace");
    GString *g = g_string_new(nullptr);
    mtree_info_to(g, true, false, true, false);
    // The device has an id, so the dump shows that instead of its path.
    EXPECT_NE(strstr(g->str, "(prio 0, i/o): regs owner:{dev id=nic0}\n"), nullptr) << g->str;
    g_string_free(g, true);

    // The order matters here. The space goes first, then regs leaves root, which the fixture owns,
    // and then the device is unparented and its regions end with it. The memory is freed last,
    // once the retired views have let go of the regions.
    address_space_destroy(as);
    spaces_.clear();
    memory_region_del_subregion(root, regs);
    object_unparent(OBJECT(dev));
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    delete as;
    delete regs;
    delete rom;
}

}  // namespace

namespace {

// Like Recorder, but with a log of its own, as just one listener is used.
struct FdRec {
    MemoryTopologyListener l{};
    std::vector<std::string> log;
};

FdRec *fdrec(MemoryTopologyListener *l)
{
    return (FdRec *)((char *)l - offsetof(FdRec, l));
}

// Plain hex without a prefix, the form the expected strings below use.
std::string hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%llx", (unsigned long long)v);
    return buf;
}

// Offsets registered on the region must arrive as addresses in the space: with db at 0x1000, the
// ioeventfd at 0x10 is reported at 0x1010 and the coalesced range at 0x20 as 0x1020.
TEST_F(MemoryApi, IoeventfdsAndCoalescedRangesReachListenersInSpaceTerms)
{
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *db = io("db", &ops, &dev, 0x100);
    memory_region_add_subregion(root, 0x1000, db);
    GuestAddressSpace *as = space(root, "test");

    FdRec r;
    r.l.name = "fd";
    // The slice describes the doorbell itself, its address and access size, rather than the whole
    // region. The data value is logged just when matching is on, since otherwise it has no
    // meaning.
    r.l.eventfd_add = [](MemoryTopologyListener *l, MemoryRegionSlice *s, bool match, uint64_t data,
                         EventNotifier *) {
        fdrec(l)->log.push_back("fd+ " + hex(s->offset_within_address_space) + "/" +
                                hex((uint64_t)s->size) + (match ? " =" + hex(data) : ""));
    };
    r.l.eventfd_del = [](MemoryTopologyListener *l, MemoryRegionSlice *s, bool match, uint64_t data,
                         EventNotifier *) {
        fdrec(l)->log.push_back("fd- " + hex(s->offset_within_address_space) + "/" +
                                hex((uint64_t)s->size) + (match ? " =" + hex(data) : ""));
    };
    // The address argument is already in space terms, so the slice is not needed.
    r.l.coalesced_io_add = [](MemoryTopologyListener *l, MemoryRegionSlice *, hwaddr addr,
                              hwaddr len) {
        fdrec(l)->log.push_back("co+ " + hex(addr) + "/" + hex(len));
    };
    r.l.coalesced_io_del = [](MemoryTopologyListener *l, MemoryRegionSlice *, hwaddr addr,
                              hwaddr len) {
        fdrec(l)->log.push_back("co- " + hex(addr) + "/" + hex(len));
    };
    r.l.region_add = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        fdrec(l)->log.push_back("add " + hex(s->offset_within_address_space));
    };
    r.l.region_del = [](MemoryTopologyListener *l, MemoryRegionSlice *s) {
        fdrec(l)->log.push_back("del " + hex(s->offset_within_address_space));
    };
    memory_listener_register(&r.l, as);
    // Drops the replay that registration caused, leaving the later comparisons with new events
    // alone.
    r.log.clear();

    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    memory_region_add_eventfd(db, 0x10, 4, true, 7, &e);
    memory_region_add_coalescing(db, 0x20, 0x10);
    std::vector<std::string> want = {"fd+ 1010/4 =7", "co+ 1020/10"};
    EXPECT_EQ(r.log, want);
    r.log.clear();

    // Moving the region: its coalesced range leaves before the range does
    // and comes back after it; the ioeventfd follows the region.
    memory_region_set_address(db, 0x2000);
    // The ioeventfds are updated last, after the range changes, and the old address is given up
    // before the new one is announced.
    want = {"co- 1020/10", "del 1000", "add 2000", "co+ 2020/10", "fd- 1010/4 =7",
            "fd+ 2010/4 =7"};
    EXPECT_EQ(r.log, want);
    r.log.clear();

    // A disabled region takes its ioeventfds out of the space.
    memory_region_set_enabled(db, false);
    want = {"co- 2020/10", "del 2000", "fd- 2010/4 =7"};
    EXPECT_EQ(r.log, want);
    r.log.clear();
    // The doorbell has already left the space with its region, so removing it now reports nothing.
    // The coalesced range stayed with the region, so it returns on enabling and goes when it is
    // cleared.
    memory_region_del_eventfd(db, 0x10, 4, true, 7, &e);
    memory_region_set_enabled(db, true);
    memory_region_clear_coalescing(db);
    want = {"add 2000", "co+ 2020/10", "co- 2020/10"};
    EXPECT_EQ(r.log, want);
    memory_listener_unregister(&r.l);
    event_notifier_cleanup(&e);
}

}  // namespace

namespace {

// The list runs from high to low priority, and among equals the newest comes first: new2 lands
// behind p3 but ahead of p2. The container is in no address space here, so the list is inspected
// directly.
TEST_F(MemoryApi, SubregionListRunsByPriority)
{
    MemoryRegion *c = container("c", 0x10000);
    const char *names[] = {"p3", "p2", "p1"};
    int prios[] = {3, 2, 1};
    for (int i = 0; i < 3; i++) {
        memory_region_add_subregion_overlap(c, 0, container(names[i], 0x100), prios[i]);
    }
    memory_region_add_subregion_overlap(c, 0, container("new2", 0x100), 2);
    std::vector<std::string> order;
    for (guint i = 0; i < c->subregions->len; i++) {
        order.push_back(memory_region_name((MemoryRegion *)g_ptr_array_index(c->subregions, i)));
    }
    std::vector<std::string> want = {"p3", "new2", "p2", "p1"};
    EXPECT_EQ(order, want);
}

// An ioeventfd added to a disabled region is kept by the region but stays out of the space:
// neither the listener nor the space's count sees it until the region is enabled.
TEST_F(MemoryApi, IoeventfdOfADisabledRegionWaitsForIt)
{
    static const MemoryRegionAccessOps ops = make_ops(DEVICE_LITTLE_ENDIAN, 1, 8, false, 1, 8);
    TestDevice dev;
    MemoryRegion *root = container("root", UINT64_MAX);
    MemoryRegion *db = io("db", &ops, &dev, 0x100);
    memory_region_add_subregion(root, 0x1000, db);
    memory_region_set_enabled(db, false);
    GuestAddressSpace *as = space(root, "test");
    // Static because a lambda without captures cannot reach a local variable. It is reset on the
    // next line in case the test runs more than once in a process.
    static int adds;
    adds = 0;
    MemoryTopologyListener l{};
    l.eventfd_add = [](MemoryTopologyListener *, MemoryRegionSlice *, bool, uint64_t,
                       EventNotifier *) { adds++; };
    memory_listener_register(&l, as);
    EventNotifier e;
    ASSERT_EQ(event_notifier_init(&e, 0), 0);
    memory_region_add_eventfd(db, 0, 4, false, 0, &e);
    EXPECT_EQ(adds, 0);
    EXPECT_EQ(as->ioeventfd_nb, 0);
    memory_region_set_enabled(db, true);
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(as->ioeventfd_nb, 1);
    // The listener is a local, so it is unregistered before the test ends.
    memory_listener_unregister(&l);
    memory_region_del_eventfd(db, 0, 4, false, 0, &e);
    event_notifier_cleanup(&e);
}

}  // namespace

namespace {

// A region created without an owner is adopted by the machine's "unattached" container, provided
// here by the test. It then has a path and reports that container as its owner.
TEST_F(MemoryApi, OwnerlessRegionsJoinTheMachinesUnattachedContainer)
{
    Object *machine = object_new(TYPE_CONTAINER);
    object_property_add_child(object_get_root(), "machine", machine);
    object_unref(machine);
    Object *unattached = object_property_add_new_container(machine, "unattached");
    auto *mr = new MemoryRegion();
    memory_region_init(mr, nullptr, "loose", 0x1000);
    EXPECT_EQ(object_resolve_path_component(unattached, "loose[0]"), OBJECT(mr));
    EXPECT_EQ(memory_region_owner(mr), unattached);
    object_unparent(machine);  // takes the region with it
    // As with owned regions, the storage is deleted after the pending RCU callbacks have run. The
    // lock is taken back because the fixture's teardown follows.
    bql_unlock();
    drain_call_rcu();
    bql_lock();
    delete mr;
}

}  // namespace
