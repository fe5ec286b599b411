// MSI-X: exclusive BAR layout and refused layouts, table and pending-bit
// accesses as the guest makes them through the BAR, vector and function
// masking with pending delivery, use counts, vector callbacks, reset, saved
// state, and arbitrary guest traffic on the table, the pending bits and the
// capability.
#include <gtest/gtest.h>

#include <vector>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_test_support.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"

using pcitest::Env;

namespace {

// Shared by the whole file and emptied by the MsixEnv constructor, so each test counts only its
// own messages.
std::vector<MSIAddressData> sent;

MemAccessResult sink_write(void *, hwaddr addr, uint64_t data, unsigned, MemAccessAttrs)
{
    // The region offset plus the base gives back the address the device wrote to. Accesses outside
    // the 0x100000-byte region are not recorded.
    sent.push_back({0xfee00000 + addr, (uint32_t)data});
    return MEMTX_OK;
}
MemAccessResult sink_read(void *, hwaddr, uint64_t *data, unsigned, MemAccessAttrs)
{
    *data = 0;
    return MEMTX_OK;
}
const MemoryRegionAccessOps sink_ops = {.read_with_attrs = sink_read,
                                        .write_with_attrs = sink_write,
                                        .endianness = DEVICE_LITTLE_ENDIAN};

constexpr uint64_t kBar = 0xe0000000;

// A device in slot 3 with MSI-X in BAR 1, mapped at kBar, and a recording region at 0xfee00000.
// Tests reach the table through the address space, as a guest would, instead of touching the
// device's arrays.
struct MsixEnv : Env {
    MemoryRegion sink;
    PCIDevice *d;

    explicit MsixEnv(unsigned short vectors = 8)
    {
        // Has to be true before msix_init_exclusive_bar, which otherwise refuses.
        msi_nonbroken = true;
        memory_region_init_io(&sink, OBJECT(host), &sink_ops, nullptr, "t-msi", 0x100000);
        memory_region_add_subregion(get_system_memory(), 0xfee00000, &sink);
        d = add("t-pci-plain", PCI_DEVFN(3, 0));
        bus->machine_done.notify(&bus->machine_done, nullptr);
        EXPECT_EQ(msix_init_exclusive_bar(d, vectors, 1, &error_abort), 0);
        // BAR 1 is the second 32-bit base address register, hence the + 4. The address is written
        // before memory decoding is switched on in the command register.
        cfg_write(d, PCI_BASE_ADDRESS_0 + 4, (uint32_t)kBar, 4);
        cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
        sent.clear();
    }
    ~MsixEnv()
    {
        memory_region_del_subregion(get_system_memory(), &sink);
        object_unparent(OBJECT(&sink));
    }
    uint16_t ctrl() { return (uint16_t)cfg_read(d, d->msix_cap + PCI_MSIX_FLAGS, 2); }
    void set_ctrl(uint16_t v) { cfg_write(d, d->msix_cap + PCI_MSIX_FLAGS, v, 2); }
    uint64_t rd(uint64_t off, unsigned len)
    {
        // Starts at zero because reads shorter than 8 bytes fill only part of it.
        uint64_t v = 0;
        address_space_read(&host->mem_as, kBar + off, MEMTXATTRS_UNSPECIFIED, (uint8_t *)&v, len);
        return v;
    }
    void wr(uint64_t off, uint64_t v, unsigned len)
    {
        address_space_write(&host->mem_as, kBar + off, MEMTXATTRS_UNSPECIFIED, (uint8_t *)&v,
                            len);
    }
    // Programs vector n with address 0xfee00000 and data 0x40 + n.
    void program(unsigned n, bool masked)
    {
        wr(n * 16 + 0, 0xfee00000, 4);
        wr(n * 16 + 4, 0, 4);
        wr(n * 16 + 8, 0x40 + n, 4);
        // The control word is written last, so with masked false the vector is unmasked only once
        // its address and data are complete.
        wr(n * 16 + 12, masked ? 1 : 0, 4);
    }
    uint32_t pba() { return (uint32_t)rd(pba_off(), 4); }
    // Strips the BAR number from the low three bits: 0x801 becomes 0x800.
    uint32_t pba_off() { return pci_get_long(d->config + d->msix_cap + PCI_MSIX_PBA) & ~7u; }
};

TEST(MsixTest, ExclusiveBarLayout)
{
    struct Case {
        unsigned short vectors;
        uint64_t bar_size;
        uint32_t pba_offset;
        uint64_t pba_size;
    } cases[] = {
        {1, 4096, 2048, 8},   {8, 4096, 2048, 8},      {128, 4096, 2048, 16},
        {200, 4096, 3200, 32}, {256, 8192, 4096, 32}, {2048, 65536, 32768, 256},
    };
    // The rows cover both limits and the steps between them. Up to 128 vectors the table fits in
    // 2048 bytes; 200 vectors move the PBA to 3200 with the total still below 4096; 256 vectors
    // need 4128 bytes and so an 8192-byte BAR; 2048 vectors need 33024 and get 65536.
    for (const Case &c : cases) {
        MsixEnv e(c.vectors);
        PCIDevice *d = e.d;
        EXPECT_EQ(memory_region_size(&d->msix_exclusive_bar), c.bar_size) << c.vectors;
        EXPECT_EQ(memory_region_size(&d->msix_table_mmio), c.vectors * 16u) << c.vectors;
        EXPECT_EQ(memory_region_size(&d->msix_pba_mmio), c.pba_size) << c.vectors;
        EXPECT_EQ(e.ctrl(), c.vectors - 1) << c.vectors;
        // Table offset 0 combined with BAR number 1.
        EXPECT_EQ(pci_get_long(d->config + d->msix_cap + PCI_MSIX_TABLE), 1u) << c.vectors;
        EXPECT_EQ(pci_get_long(d->config + d->msix_cap + PCI_MSIX_PBA), c.pba_offset | 1)
            << c.vectors;
        EXPECT_STREQ(memory_region_name(&d->msix_exclusive_bar), "t-pci-plain-msix");
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSIX), d->msix_cap);
        // Every vector starts masked and the guest sees it.
        EXPECT_EQ(e.rd((c.vectors - 1) * 16 + 12, 4), 1u) << c.vectors;
        EXPECT_TRUE(msix_is_masked(d, 0));
        EXPECT_FALSE(msix_enabled(d));
        // Removal, as a device's exit runs it once its BARs are unmapped.
        e.cfg_write(d, PCI_COMMAND, 0, 2);
        msix_uninit_exclusive_bar(d);
        EXPECT_FALSE(msix_present(d));
        EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_MSIX), 0);
    }
}

// Runs msix_init on a bare 4096-byte region with one bad argument set after another. A refused
// call must leave no capability behind, which lets the same device serve each row.
TEST(MsixTest, RefusedLayouts)
{
    Env e;
    PCIDevice *d = e.add("t-pci-plain", -1);
    MemoryRegion bar;
    memory_region_init(&bar, OBJECT(d), "t-bar", 4096);
    struct Case {
        const char *name;
        bool nonbroken;
        unsigned short vectors;
        unsigned table_off;
        uint8_t pba_nr;
        unsigned pba_off;
        const char *msg;
    } cases[] = {
        {"no MSI in the interrupt controller", false, 4, 0, 0, 2048,
         "MSI-X is not supported by interrupt controller"},
        {"no vectors", true, 0, 0, 0, 2048, "The number of MSI-X vectors is invalid"},
        {"too many vectors", true, 2049, 0, 0, 2048, "The number of MSI-X vectors is invalid"},
        {"overlap", true, 8, 0, 0, 120, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {"table past the BAR", true, 8, 4000, 0, 0, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {"PBA past the BAR", true, 8, 0, 1, 4092, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {"misaligned table", true, 8, 4, 1, 0, "table & pba overlap, or they don't fit in BARs, or don't align"},
        {"misaligned PBA", true, 8, 0, 1, 2, "table & pba overlap, or they don't fit in BARs, or don't align"},
    };
    // With 8 vectors the table takes 128 bytes and the PBA 8. A PBA at 120 therefore overlaps the
    // table, and a table at 4000 would end at 4128, beyond the 4096-byte BAR.
    for (const Case &c : cases) {
        msi_nonbroken = c.nonbroken;
        Error *err = nullptr;
        EXPECT_LT(msix_init(d, c.vectors, &bar, 0, c.table_off, &bar, c.pba_nr, c.pba_off, 0, &err),
                  0)
            << c.name;
        ASSERT_TRUE(err) << c.name;
        EXPECT_STREQ(error_get_pretty(err), c.msg) << c.name;
        error_free(err);
        EXPECT_FALSE(msix_present(d)) << c.name;
    }
    msi_nonbroken = true;
    // Table and PBA in different BARs may share offsets.
    MemoryRegion bar2;
    memory_region_init(&bar2, OBJECT(d), "t-bar2", 4096);
    // Both start at offset 0, which is accepted because the overlap test applies only to equal BAR
    // numbers.
    EXPECT_EQ(msix_init(d, 8, &bar, 0, 0, &bar2, 2, 0, 0, &error_abort), 0);
    // Detaches the table and PBA regions before the BARs that contain them are unparented.
    msix_uninit(d, &bar, &bar2);
    object_unparent(OBJECT(&bar));
    object_unparent(OBJECT(&bar2));
}

TEST(MsixTest, MaskingPendingAndDelivery)
{
    MsixEnv e;
    PCIDevice *d = e.d;
    for (unsigned n = 0; n < 4; n++) {
        e.program(n, true);
        // Without a use count msix_notify would drop the message before looking at the masks.
        msix_vector_use(d, n);
    }
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE);
    EXPECT_TRUE(msix_enabled(d));
    EXPECT_EQ(e.rd(8, 4), 0x41u - 1) << "data of vector 0";

    // Masked: pending only; clearing the mask bit through the table delivers.
    msix_notify(d, 2);
    EXPECT_TRUE(sent.empty());
    // Vector 2 is bit 2 of the array, hence 0x4.
    EXPECT_EQ(e.pba(), 0x4u);
    // Offset 12 within the 16-byte entry is the vector control word; storing 0 clears the mask
    // bit.
    e.wr(2 * 16 + 12, 0, 4);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, 0x42u);
    EXPECT_EQ(e.pba(), 0u);
    msix_notify(d, 2);
    EXPECT_EQ(sent.size(), 2u) << "unmasked: sent at once";

    // A vector not in use is neither sent nor made pending.
    msix_notify(d, 6);
    EXPECT_EQ(e.pba(), 0u);
    EXPECT_EQ(sent.size(), 2u);

    // Writes to the PBA change nothing.
    msix_notify(d, 1);
    e.wr(e.pba_off(), 0, 4);
    e.wr(e.pba_off(), 0xffffffff, 4);
    EXPECT_EQ(e.pba(), 0x2u);

    // Function Mask holds every vector; clearing it delivers the pending ones
    // whose own mask bit is clear.
    e.wr(1 * 16 + 12, 0, 4);
    ASSERT_EQ(sent.size(), 3u);
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    EXPECT_TRUE(msix_is_masked(d, 2));
    msix_notify(d, 1);
    msix_notify(d, 2);
    msix_notify(d, 3);
    // Vectors 1, 2 and 3 are pending, bits 1 to 3.
    EXPECT_EQ(e.pba(), 0xeu);
    EXPECT_EQ(sent.size(), 3u);
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE);
    ASSERT_EQ(sent.size(), 5u);
    // Held messages leave in ascending vector order, because the config write handler walks the
    // vectors from 0.
    EXPECT_EQ(sent[3].data, 0x41u);
    EXPECT_EQ(sent[4].data, 0x42u);
    EXPECT_EQ(e.pba(), 0x8u) << "vector 3 keeps its own mask";

    // An 8-byte table write stores both address halves.
    e.wr(2 * 16, 0x00000001fee01000ull, 8);
    EXPECT_EQ(msix_get_message(d, 2).address, 0x1fee01000ull);
    EXPECT_EQ(e.rd(2 * 16 + 4, 4), 1u);

    // Disabling MSI-X masks the function; the last user leaving clears pending.
    msix_vector_unuse(d, 3);
    EXPECT_EQ(e.pba(), 0u);
    msix_vector_unuse(d, 3);  // already 0: nothing
    // Vector 5 was masked since set-up; storing a message also unmasks it, so the check after
    // set_ctrl(0) can only be satisfied by the function mask.
    msix_set_message(d, 5, {0xfee00000, 0x99});
    EXPECT_FALSE(msix_is_masked(d, 5));
    e.set_ctrl(0);
    EXPECT_TRUE(msix_is_masked(d, 5));
}

TEST(MsixTest, EnablingDeassertsIntxAndFlagsAreTheOnlyWritableBits)
{
    MsixEnv e;
    pci_set_irq(e.d, 1);
    EXPECT_EQ(e.d->irq_state, 1);
    // This dword also contains the capability ID, the next pointer and the table size. The low
    // value 7 in the result is the size field for 8 vectors, which must not change.
    e.cfg_write(e.d, e.d->msix_cap, 0xffffffff, 4);
    e.cfg_write(e.d, e.d->msix_cap + 4, 0xffffffff, 4);
    e.cfg_write(e.d, e.d->msix_cap + 8, 0xffffffff, 4);
    EXPECT_EQ(e.ctrl(), PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL | 7);
    EXPECT_EQ(e.cfg_read(e.d, e.d->msix_cap + 4, 4), 1u);
    EXPECT_EQ(e.d->irq_state, 0);
    EXPECT_TRUE(e.d->msix_function_masked);
}

// Records callback order in a single list. The extra 1 in the release code keeps vector 0
// distinguishable, as minus 0 would look like a use.
struct Calls {
    std::vector<int> log;  // +vector for use, -(vector + 1) for release
    int fail_at = -1;
} calls;
int use_cb(PCIDevice *, unsigned v, MSIAddressData)
{
    // Logged before the result is decided, so a refused vector also appears in the list.
    calls.log.push_back((int)v);
    return (int)v == calls.fail_at ? -5 : 0;
}
void release_cb(PCIDevice *, unsigned v) { calls.log.push_back(-(int)v - 1); }
unsigned polled_end;
// Keeps only the exclusive end of the polled range.
void poll_cb(PCIDevice *, unsigned, unsigned end) { polled_end = end; }

TEST(MsixTest, VectorCallbacks)
{
    MsixEnv e(4);
    PCIDevice *d = e.d;
    e.program(0, false);
    e.program(1, true);
    e.program(2, false);
    e.program(3, false);
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE);

    // A refusal rolls back the vectors set so far, newest first.
    calls = {};
    calls.fail_at = 3;
    EXPECT_EQ(msix_set_vector_notifiers(d, use_cb, release_cb, poll_cb), -5);
    // Vector 1 is masked and skipped in both directions. Uses of 0 and 2 succeed, 3 refuses, then
    // 2 and 0 are released as -3 and -1. The refusing vector itself gets no release.
    EXPECT_EQ(calls.log, (std::vector<int>{0, 2, 3, -3, -1}));
    EXPECT_FALSE(d->msix_vector_use_notifier);

    calls = {};
    polled_end = 0;
    EXPECT_EQ(msix_set_vector_notifiers(d, use_cb, release_cb, poll_cb), 0);
    EXPECT_EQ(calls.log, (std::vector<int>{0, 2, 3}));
    // Installation ends with a poll over the full range, here 0 to 4.
    EXPECT_EQ(polled_end, 4u);

    calls = {};
    e.wr(1 * 16 + 12, 0, 4);   // unmask: use
    e.wr(0 * 16 + 12, 1, 4);   // mask: release
    e.wr(0 * 16 + 8, 0x77, 4); // masked vector's data: nothing
    polled_end = 0;
    e.rd(e.pba_off(), 4);
    // Four bytes cover 32 bits, which the read handler limits to the 4 vectors present.
    EXPECT_EQ(polled_end, 4u) << "reading the PBA polls";
    EXPECT_EQ(calls.log, (std::vector<int>{1, -1}));

    calls = {};
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    // Vector 0 was masked by its own bit just before, so Function Mask changes nothing for it and
    // only 1, 2 and 3 are released.
    EXPECT_EQ(calls.log, (std::vector<int>{-2, -3, -4}));
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE);
    // Clearing Function Mask called use for the same three vectors; those entries are dropped to
    // leave only the releases made by removal.
    calls = {};
    msix_unset_vector_notifiers(d);
    EXPECT_EQ(calls.log, (std::vector<int>{-2, -3, -4}));
}

// Returns the raw saved bytes. The string is built with an explicit length, as the data contains
// zero bytes, and before the channel is released.
std::string save(PCIDevice *d)
{
    BufferChannel *bioc = yio_channel_buffer_new(65536);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, &vmstate_msix, d, nullptr, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(PCIDevice *d, const std::string &bytes)
{
    // The extra byte keeps the buffer size above zero even for an empty input.
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *local = nullptr;
    // Version 0 is the only one vmstate_msix accepts.
    bool ok = vmstate_load_vmsd(f, &vmstate_msix, d, 0, &local);
    error_free(local);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST(MsixTest, SavedStateAndReset)
{
    MsixEnv e(16);
    PCIDevice *d = e.d;
    for (unsigned n = 0; n < 16; n++) {
        // Only vector 4 is unmasked, so exactly one use callback is expected after loading.
        e.program(n, n != 4);
        msix_vector_use(d, n);
    }
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE);
    // Vector 9 has its own mask bit set, so the message stays pending and becomes part of the
    // saved bytes.
    msix_notify(d, 9);
    std::string st = save(d);
    EXPECT_EQ(st.size(), 16u * 16 + 2) << "table, then one PBA byte per 8 vectors";

    msix_reset(d);
    EXPECT_FALSE(msix_enabled(d));
    // Enable is gone and only the size field remains, 16 vectors minus one.
    EXPECT_EQ(e.ctrl(), 15);
    EXPECT_EQ(e.rd(4 * 16 + 8, 4), 0u) << "table zeroed";
    EXPECT_EQ(e.rd(4 * 16 + 12, 4), 1u) << "masked again";
    EXPECT_EQ(e.pba(), 0u);

    // Loading runs the mask update of every vector: a use call for each
    // vector unmasked in the loaded state.
    e.set_ctrl(PCI_MSIX_FLAGS_ENABLE);  // configuration space loads first
    calls = {};
    ASSERT_EQ(msix_set_vector_notifiers(d, use_cb, release_cb, nullptr), 0);
    calls = {};
    ASSERT_TRUE(load(d, st));
    EXPECT_EQ(calls.log, (std::vector<int>{4}));
    EXPECT_EQ(e.rd(9 * 16 + 8, 4), 0x49u);
    // Still pending after the load, because the restored entry of vector 9 is masked.
    EXPECT_EQ(e.pba(), 1u << 9);
    msix_unset_vector_notifiers(d);

    // 100 bytes are less than the 256-byte table, so the first read already falls short.
    EXPECT_FALSE(load(d, st.substr(0, 100))) << "short stream refused";
}

// Throws pseudo-random accesses of four widths at each byte offset of the 4096-byte BAR, unaligned
// ones and the gap between table and PBA included, with notifications mixed in.
TEST(MsixTest, ArbitraryGuestTraffic)
{
    MsixEnv e(5);
    PCIDevice *d = e.d;
    for (unsigned n = 0; n < 5; n++) {
        msix_vector_use(d, n);
    }
    uint32_t seed = 1;
    // Unsigned arithmetic wraps, and the fixed start value keeps the traffic repeatable.
    auto rnd = [&seed]() { return seed = seed * 1103515245 + 12345; };
    const unsigned widths[] = {1, 2, 4, 8};
    for (int round = 0; round < 4; round++) {
        // 0xc000 keeps the Enable and Function Mask bits, so rounds can start in different mask
        // states.
        e.set_ctrl((uint16_t)(rnd() & 0xc000));
        for (uint64_t off = 0; off < 4096; off++) {
            for (unsigned w : widths) {
                e.wr(off, ((uint64_t)rnd() << 32) | rnd(), w);
                e.rd(off, w);
            }
            if (off % 97 == 0) {
                // The remainder keeps the vector below 5, as msix_notify asserts the range.
                msix_notify(d, (unsigned)(off % 5));
            }
        }
        // Covers the 12 bytes of the capability one at a time, so the low and high control bytes
        // are also written separately.
        for (uint32_t off = d->msix_cap; off < d->msix_cap + 12u; off++) {
            e.cfg_write(d, off, rnd(), 1);
        }
    }
    // The size field must still say 5 vectors, stored as 4, after the random writes.
    EXPECT_EQ(e.ctrl() & PCI_MSIX_FLAGS_QSIZE, 4);
    // The array is 8 bytes long for 5 vectors; this reads its upper half, bits 32 to 63, which no
    // vector uses.
    EXPECT_EQ(e.rd(e.pba_off() + 4, 4), 0u) << "pending bits past the vectors stay clear";
}

}  // namespace
