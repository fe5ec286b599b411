// Configuration space of a PCI function: BAR sizing and decoding, masks of
// guest writes, power-management transitions, the capability list, hostile
// configuration writes and the saved state.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "hw/pci/pci_test_support.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/range.h"

using pcitest::Env;

namespace {

// Checks what a guest can do to a function through configuration space: it writes registers, then
// compares the value read back, the address at which each BAR is mapped, and the bytes answered at
// that address. The test device returns 0xba, the region number and the offset on reads, so a
// single read shows which region won. Most tables run against one device, and some rows depend on
// the state left by earlier ones. Saved state goes through a pair of helpers that turn a device
// into a byte string and back, so that a test can alter single bytes.
constexpr uint16_t kCmdAll = PCI_COMMAND_IO | PCI_COMMAND_MEMORY;

// Zeroes the six BARs and the ROM register, so that no address from an earlier case can map or
// overlap anything in the next one.
void clear_bars(Env &e, PCIDevice *d)
{
    for (uint32_t off = PCI_BASE_ADDRESS_0; off <= PCI_BASE_ADDRESS_5; off += 4) {
        e.cfg_write(d, off, 0, 4);
    }
    e.cfg_write(d, PCI_ROM_ADDRESS, 0, 4);
}

TEST(PciConfigTest, BarSizingReadsBackSizeAndTypeBits)
{
    Env e;
    PCIDevice *d = e.add("t-pci-dev", -1);
    ASSERT_TRUE(d);
    // Sizing works by writing all ones: address bits below the region's size stay zero and the
    // type bits stay fixed. 0xfffff000 without type bits, inverted plus one, is 0x1000, or 4 KiB.
    // In 0xffffffe1 bit 0 marks I/O, and clearing it gives 32 bytes the same way.
    struct Case {
        uint32_t reg;
        uint32_t expect;
    } cases[] = {
        {0x10, 0xfffff000},  // 4 KiB 32-bit memory
        {0x14, 0xffffffe1},  // 32 bytes of I/O
        {0x18, 0xfff0000c},  // 1 MiB 64-bit prefetchable, low half
        {0x1c, 0xffffffff},  // its high half
        {0x20, 0x00000000},  // not implemented
        {0x30, 0xffff0001},  // 64 KiB ROM with its enable bit
    };
    // The command register is still zero here, so the all-ones addresses are never decoded while
    // the sizes are read.
    for (const Case &c : cases) {
        e.cfg_write(d, c.reg, 0xffffffff, 4);
        EXPECT_EQ(e.cfg_read(d, c.reg, 4), c.expect) << std::hex << c.reg;
    }
}

TEST(PciConfigTest, BarDecoding)
{
    Env e;
    PCIDevice *d = e.add("t-pci-dev", -1);
    ASSERT_TRUE(d);
    struct Case {
        const char *name;
        int bar;
        // The cases at the top of a range fail because the region's last byte is the highest
        // address: 0xfffff000 plus 0xfff is 0xffffffff. The same holds for I/O at 0xffffffe0 with
        // 32 bytes, and in 64 bits for the 1 MiB BAR at 0xfffffffffff00000.
        uint64_t value;  // written at pci_bar(bar), 64 bits for BAR 2
        uint16_t cmd;
        uint64_t expect;
    } cases[] = {
        {"memory", 0, 0xe0000000, PCI_COMMAND_MEMORY, 0xe0000000},
        {"memory decoding off", 0, 0xe0000000, PCI_COMMAND_IO, PCI_BAR_UNMAPPED},
        {"low bits ignored", 0, 0xe0000fff, PCI_COMMAND_MEMORY, 0xe0000000},
        {"32-bit reaching 0xffffffff", 0, 0xfffff000, PCI_COMMAND_MEMORY, PCI_BAR_UNMAPPED},
        {"memory at 0", 0, 0, PCI_COMMAND_MEMORY, PCI_BAR_UNMAPPED},
        {"I/O", 1, 0xc000, PCI_COMMAND_IO, 0xc000},
        {"I/O decoding off", 1, 0xc000, PCI_COMMAND_MEMORY, PCI_BAR_UNMAPPED},
        {"I/O at 0", 1, 0x1, PCI_COMMAND_IO, PCI_BAR_UNMAPPED},
        {"I/O reaching 0xffffffff", 1, 0xffffffe1, PCI_COMMAND_IO, PCI_BAR_UNMAPPED},
        {"64-bit above 4 GiB", 2, 0x100000000ULL, PCI_COMMAND_MEMORY, 0x100000000ULL},
        {"64-bit below 4 GiB", 2, 0xc0000000, PCI_COMMAND_MEMORY, 0xc0000000},
        {"64-bit wrapping", 2, 0xfffffffffff00000ULL, PCI_COMMAND_MEMORY, PCI_BAR_UNMAPPED},
        {"ROM without enable", 6, 0xfeb00000, PCI_COMMAND_MEMORY, PCI_BAR_UNMAPPED},
        {"ROM enabled", 6, 0xfeb00001, PCI_COMMAND_MEMORY, 0xfeb00000},
        {"ROM enabled, memory off", 6, 0xfeb00001, PCI_COMMAND_IO, PCI_BAR_UNMAPPED},
    };
    for (const Case &c : cases) {
        // Decoding is off while the registers change. Otherwise a 64-bit BAR would briefly be
        // mapped at an address made of one new and one old half.
        e.cfg_write(d, PCI_COMMAND, 0, 2);
        clear_bars(e, d);
        // Looks up the register offset, since the ROM, region 6, is at 0x30 and does not follow
        // the last BAR.
        int reg = pci_bar(d, c.bar);
        e.cfg_write(d, reg, (uint32_t)c.value, 4);
        if (c.bar == 2) {
            // The upper half of a 64-bit BAR is the next register; clear_bars has already zeroed
            // it for the other cases.
            e.cfg_write(d, reg + 4, (uint32_t)(c.value >> 32), 4);
        }
        e.cfg_write(d, PCI_COMMAND, c.cmd, 2);
        EXPECT_EQ(pci_get_bar_addr(d, c.bar), c.expect) << c.name;
        if (c.expect != PCI_BAR_UNMAPPED) {
            // The region's type decides which address space to read. The offset of 4 shows that
            // the offset within the region arrives intact: BAR 2 answers 0xba020004.
            uint32_t got = (d->bar_regions[c.bar].type & PCI_BASE_ADDRESS_SPACE_IO)
                               ? e.io_read(c.expect + 4)
                               : e.mem_read(c.expect + 4);
            EXPECT_EQ(got, 0xba000004u | ((uint32_t)c.bar << 16)) << c.name;
        }
    }
    // Every memory BAR goes when memory decoding is switched off, and comes
    // back at the address then programmed.
    clear_bars(e, d);
    e.cfg_write(d, 0x10, 0xe0000000, 4);
    e.cfg_write(d, 0x14, 0xc000, 4);
    e.cfg_write(d, 0x18, 0xd0000000, 4);
    e.cfg_write(d, PCI_COMMAND, kCmdAll, 2);
    EXPECT_EQ(pci_get_bar_addr(d, 2), 0xd0000000u);
    // Leaves I/O decoding on, so BAR 1 must stay mapped while both memory BARs disappear.
    e.cfg_write(d, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_EQ(pci_get_bar_addr(d, 0), PCI_BAR_UNMAPPED);
    EXPECT_EQ(pci_get_bar_addr(d, 2), PCI_BAR_UNMAPPED);
    EXPECT_EQ(pci_get_bar_addr(d, 1), 0xc000u);
    // The new address is stored while the BAR is unmapped, and takes effect only when memory
    // decoding returns.
    e.cfg_write(d, 0x10, 0xe1000000, 4);
    e.cfg_write(d, PCI_COMMAND, kCmdAll, 2);
    EXPECT_EQ(pci_get_bar_addr(d, 0), 0xe1000000u);
}

TEST(PciConfigTest, SixtyFourBitWindowOfABus)
{
    Env e;
    PCIDevice *a = e.add("t-pci-dev", -1);
    PCIDevice *b = e.add("t-pci-dev", -1);
    ASSERT_TRUE(a && b);
    Range r;
    // Nothing is mapped yet, so the window is empty, although both devices have a 64-bit BAR.
    pci_bus_get_w64_range(e.bus, &r);
    EXPECT_TRUE(range_is_empty(&r));
    // BAR 2 of a is set to 0x200000000 and that of b to 0xfff00000. They only count once the
    // memory bit is set below.
    e.cfg_write(a, 0x18, 0, 4);
    e.cfg_write(a, 0x1c, 0x2, 4);
    e.cfg_write(b, 0x18, 0xfff00000, 4);
    e.cfg_write(b, 0x1c, 0x0, 4);
    e.cfg_write(a, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    e.cfg_write(b, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    pci_bus_get_w64_range(e.bus, &r);
    // b's BAR ends below 4 GiB and adds nothing; a's lies at 8 GiB.
    EXPECT_EQ(range_lob(&r), 0x200000000ULL);
    EXPECT_EQ(range_upb(&r), 0x2000fffffULL);
    // Decoding is on, so writing just the high half moves b's BAR at once to 0x1fff00000. The
    // window then runs from the lowest start to the highest end over both devices.
    e.cfg_write(b, 0x1c, 0x1, 4);
    pci_bus_get_w64_range(e.bus, &r);
    EXPECT_EQ(range_lob(&r), 0x1fff00000ULL);
    EXPECT_EQ(range_upb(&r), 0x2000fffffULL);
}

TEST(PciConfigTest, OverlappingBarsAndBarsOverRam)
{
    Env e;
    PCIDevice *a = e.add("t-pci-dev", -1);
    PCIDevice *b = e.add("t-pci-dev", -1);
    ASSERT_TRUE(a && b);
    MemoryRegion ram;
    memory_region_init_ram(&ram, OBJECT(e.host), "t-ram", 0x10000, &error_abort);
    memory_region_add_subregion(&e.host->mem, 0xe0000000, &ram);
    // Puts a known value in RAM. It must still be there once both BARs are gone, which shows that
    // the BARs hid the RAM and did not write to it.
    address_space_stl_le(&e.host->mem_as, 0xe0000000, 0x12345678, MEMTXATTRS_UNSPECIFIED, nullptr);

    e.cfg_write(a, 0x10, 0xe0000000, 4);
    e.cfg_write(a, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(e.mem_read(0xe0000000), 0xba000000u) << "a BAR covers RAM";
    // b maps BAR2 (1 MiB) over a's BAR0: the later mapping wins.
    e.cfg_write(b, 0x18, 0xe0000000, 4);
    e.cfg_write(b, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(e.mem_read(0xe0000000), 0xba020000u);
    // Unmapping b uncovers a's BAR 0, which stayed mapped underneath the whole time.
    e.cfg_write(b, PCI_COMMAND, 0, 2);
    EXPECT_EQ(e.mem_read(0xe0000000), 0xba000000u);
    e.cfg_write(a, PCI_COMMAND, 0, 2);
    EXPECT_EQ(e.mem_read(0xe0000000), 0x12345678u) << "RAM is back";
    // The region is a local variable, so it has to be taken out of the host's memory and
    // unparented before the function returns.
    memory_region_del_subregion(&e.host->mem, &ram);
    object_unparent(OBJECT(&ram));
}

TEST(PciConfigTest, VgaWindowsFollowTheCommandRegister)
{
    Env e;
    PCIDevice *d = e.add("t-pci-vga", -1);
    ASSERT_TRUE(d);
    // With decoding off the legacy window must not answer. The reads use regions 7 (memory from
    // 0xa0000), 8 and 9 (I/O from 0x3b0 and 0x3c0), past the six BARs and the ROM.
    EXPECT_NE(e.mem_read(0xa0000), 0xba070000u);
    e.cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    EXPECT_EQ(e.mem_read(0xa0010), 0xba070010u);
    EXPECT_NE(e.io_read(0x3c0), 0xba090000u);
    e.cfg_write(d, PCI_COMMAND, PCI_COMMAND_IO, 2);
    EXPECT_NE(e.mem_read(0xa0010), 0xba070010u);
    // Port 0x3b4 is offset 4 into the window at 0x3b0, hence 0xba080004.
    EXPECT_EQ(e.io_read(0x3b4), 0xba080004u);
    EXPECT_EQ(e.io_read(0x3c0), 0xba090000u);
}

TEST(PciConfigTest, WriteMasks)
{
    Env e;
    PCIDevice *d = e.add("t-pci-dev", -1);
    ASSERT_TRUE(d);
    // Rows share one device, so earlier writes persist. Bit 4 of the status, the capability list
    // bit, is read-only: a preset of 0xf900 reads back as 0xf910. Writing 0x0100 clears that one
    // bit and leaves 0xf810. The row without a preset starts from 0xf910 and clears all the
    // write-one-to-clear bits, which leaves 0x0010.
    struct Case {
        const char *name;
        uint32_t off;
        unsigned len;
        uint32_t preset;  // status bits the device sets first
        uint32_t val;
        uint32_t expect;
    } cases[] = {
        {"vendor ID is read-only", 0x00, 2, 0, 0xffff, 0x1234},
        {"command keeps its writable bits", 0x04, 2, 0, 0xffff, 0x0507},
        {"status: 1 clears a W1C bit", 0x06, 2, 0xf900, 0x0100, 0xf810},
        {"status: 0 leaves W1C bits", 0x06, 2, 0xf900, 0x0000, 0xf910},
        {"status: read-only bits stay", 0x06, 2, 0, 0xf900, 0x0010},
        {"cache line size", 0x0c, 1, 0, 0x5a, 0x5a},
        {"header type is read-only", 0x0e, 1, 0, 0xff, 0x00},
        {"interrupt line and read-only pin", 0x3c, 4, 0, 0xffffffff, 0x000001ff},
        {"device-specific bytes are plain", 0x80, 4, 0, 0xdeadbeef, 0xdeadbeef},
        {"capability header is read-only", 0x40, 2, 0, 0xffff, 0x0001},
    };
    for (const Case &c : cases) {
        if (c.preset) {
            // Sets the bits directly in `config`, as the device itself would. A guest write could
            // only clear them.
            pci_set_word(d->config + PCI_STATUS,
                         (uint16_t)(pci_get_word(d->config + PCI_STATUS) | c.preset));
        }
        e.cfg_write(d, c.off, c.val, c.len);
        EXPECT_EQ(e.cfg_read(d, c.off, c.len), c.expect) << c.name;
    }
}

TEST(PciConfigTest, PowerManagementTransitions)
{
    Env e;
    PCIDevice *d = e.add("t-pci-dev", -1);
    ASSERT_TRUE(d);
    // The steps write relative to pm_cap, so the capability has to exist before the table runs.
    ASSERT_EQ(d->pm_cap, 0x40);
    e.cfg_write(d, 0x10, 0xe0000000, 4);
    e.cfg_write(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    // Each step starts in the state the previous one left. A refused transition keeps the old
    // state and its mapping: D1 written in D3 stays in D3 unmapped, while D2 written in D0 stays
    // in D0 mapped.
    struct Step {
        uint8_t write;
        uint8_t state;
        bool mapped;
    } steps[] = {
        {3, 3, false},  // D0 -> D3 unmaps every BAR
        {1, 3, false},  // D3 -> D1 refused
        {0, 0, true},   // D3 -> D0
        {2, 0, true},   // D2 not supported
        {1, 1, false},  // D1 supported
        {0, 0, true},
    };
    for (const Step &s : steps) {
        e.cfg_write(d, d->pm_cap + PCI_PM_CTRL, s.write, 2);
        EXPECT_EQ(pci_pm_state(d), s.state) << "write D" << (int)s.write;
        // BARs are mapped only in D0. The address is not written again between steps, so its
        // return shows that the register kept its value while the BAR was unmapped.
        EXPECT_EQ(pci_get_bar_addr(d, 0) != PCI_BAR_UNMAPPED, s.mapped) << "write D" << (int)s.write;
    }
}

TEST(PciConfigTest, CapabilityList)
{
    Env e;
    PCIDevice *d = e.add("t-pci-plain", -1);
    ASSERT_TRUE(d);
    // Zero means "not found". It can't be mistaken for a real position, since capabilities lie
    // above the 64-byte header.
    EXPECT_EQ(pci_find_capability(d, 0x09), 0);
    // An offset of 0 asks for the first free gap, which begins right after the header at 0x40.
    // Space is taken in units of 4 bytes, so 6 bytes occupy 0x40 to 0x47.
    EXPECT_EQ(pci_add_capability(d, 0x09, 0, 6, &error_abort), 0x40);
    EXPECT_EQ(pci_add_capability(d, 0x0a, 0, 4, &error_abort), 0x48) << "6 bytes take 8";
    EXPECT_EQ(d->config[PCI_CAPABILITY_LIST], 0x48) << "newest is the head";
    // The byte after the ID links to the next entry; the newer capability at 0x48 points to the
    // older one at 0x40.
    EXPECT_EQ(d->config[0x48 + 1], 0x40);
    EXPECT_TRUE(d->config[PCI_STATUS] & PCI_STATUS_CAP_LIST);
    EXPECT_EQ(pci_find_capability(d, 0x09), 0x40);
    EXPECT_EQ(d->wmask[0x41], 0) << "capabilities are read-only";

    Error *err = nullptr;
    // 0x44 falls inside the 8 bytes held by the first capability. The refusal comes before
    // anything is linked, so the head of the list stays at 0x48.
    EXPECT_EQ(pci_add_capability(d, 0x0b, 0x44, 4, &err), -22);
    ASSERT_TRUE(err);
    EXPECT_STREQ(error_get_pretty(err),
                 "pci.0:00:00.0 Attempt to add PCI capability b at offset 44 overlaps existing "
                 "capability 40 at offset 44");
    error_free(err);
    EXPECT_EQ(pci_find_capability(d, 0x0b), 0);
    EXPECT_EQ(d->config[PCI_CAPABILITY_LIST], 0x48);

    // Takes out the end of the list, so the entry at 0x48 now ends it with 0. The freed bytes
    // become writable again.
    pci_del_capability(d, 0x09, 6);
    EXPECT_EQ(pci_find_capability(d, 0x09), 0);
    EXPECT_EQ(d->config[0x48 + 1], 0) << "unlinked";
    EXPECT_EQ(d->wmask[0x41], 0xff);
    // Exactly 8 bytes were freed, so the new capability fits at 0x40 instead of going after the
    // one at 0x48.
    EXPECT_EQ(pci_add_capability(d, 0x0c, 0, 8, &error_abort), 0x40) << "the gap is reused";
    EXPECT_EQ(pci_add_capability(d, 0x0d, 0x60, 4, &error_abort), 0x60);
    pci_del_capability(d, 0x0c, 8);
    pci_del_capability(d, 0x0d, 4);
    // This is the last remaining entry; only with an empty list does the status bit go away.
    pci_del_capability(d, 0x0a, 4);
    EXPECT_FALSE(d->config[PCI_STATUS] & PCI_STATUS_CAP_LIST);
}

TEST(PciConfigTest, HostileConfigurationWrites)
{
    // A PCI Express host gives the functions that have it extended configuration space, so offsets
    // up to 0xfff can reach a device.
    Env e("t-pcie-host");
    PCIDevice *devs[] = {e.add("t-pci-dev", -1), e.add("t-pci-vga", -1),
                         e.add("t-pci-bridge", -1), e.add("t-pcie-dev", -1)};
    for (PCIDevice *d : devs) {
        ASSERT_TRUE(d);
    }
    // The pin stays asserted during the random writes, so they toggle interrupt disable with a
    // live interrupt. The final count of zero checks that each withdrawal and return was balanced.
    pci_set_irq(devs[0], 1);
    // The fixed seed makes every run issue the same sequence, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int i = 0; i < 40000; i++) {
        PCIDevice *d = devs[rng() % 4];
        uint32_t off = rng() % 0x1000;
        // Lengths of 1 to 4 at arbitrary offsets include unaligned accesses and ones that run over
        // the limit.
        unsigned len = 1 + rng() % 4;
        uint32_t val = rng();
        if (rng() % 2) {
            // The limit is either 256 or, with 0xf00 added, 4096, so both kinds of configuration
            // window are exercised.
            pci_host_config_write_common(d, off, PCI_CONFIG_SPACE_SIZE + (rng() % 2) * 0xf00, val,
                                         len);
        } else {
            pci_host_config_read_common(d, off, PCIE_CONFIG_SPACE_SIZE, len);
        }
    }
    // Every value of every byte of the header.
    for (uint32_t off = 0; off < PCI_CONFIG_HEADER_SIZE; off++) {
        for (uint32_t v = 0; v < 256; v++) {
            e.cfg_write(devs[0], off, v, 1);
        }
    }
    pci_set_irq(devs[0], 0);
    EXPECT_EQ(pci_bus_get_irq_level(e.bus, 0), 0);
    EXPECT_EQ(e.bus->irq_count[0], 0);
    // The vendor ID 0x1234 and device ID 0x0001 are read-only and must have survived all the
    // writes.
    EXPECT_EQ(e.cfg_read(devs[0], PCI_VENDOR_ID, 4), 0x00011234u);
}

// ---------------------------------------------------------------------------
// Saved state

std::string save(PCIDevice *d)
{
    BufferChannel *bioc = yio_channel_buffer_new(8192);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, &vmstate_pci_device, d, nullptr, &error_abort));
    yavo_file_release(f);
    // Copies the bytes out after the file is released and before the channel is dropped, because
    // `data` belongs to the channel.
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

bool load(PCIDevice *d, const std::string &bytes, std::string *err)
{
    // The extra byte keeps the buffer from being empty when the stream is.
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    // memcpy fills the buffer behind the channel's back, so the number of valid bytes has to be
    // set by hand.
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *local = nullptr;
    bool ok = vmstate_load_vmsd(f, &vmstate_pci_device, d, 2, &local);
    // The message is passed on only for a failure and only if the caller asked for it; on success
    // `*err` keeps its old text.
    if (!ok && err) {
        *err = error_get_pretty(local);
    }
    error_free(local);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

TEST(PciConfigTest, SavedStateRoundTripAndCompareMask)
{
    Env e;
    PCIDevice *a = e.add("t-pci-dev", -1);
    PCIDevice *b = e.add("t-pci-dev", -1);
    ASSERT_TRUE(a && b);
    e.cfg_write(a, 0x10, 0xe0000000, 4);
    e.cfg_write(a, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    e.cfg_write(a, 0x90, 0xcafe, 2);
    pci_set_irq(a, 1);
    std::string stream = save(a);
    // version_id, 256 bytes of configuration, four pin states.
    ASSERT_EQ(stream.size(), 4u + 256 + 16);

    std::string err;
    ASSERT_TRUE(load(b, stream, &err)) << err;
    // Loading must do more than copy bytes: the BAR has to be mapped and bus mastering switched on
    // from the restored registers.
    EXPECT_EQ(pci_get_bar_addr(b, 0), 0xe0000000u);
    EXPECT_EQ(e.cfg_read(b, 0x90, 2), 0xcafeu);
    EXPECT_TRUE(b->is_bus_master);
    EXPECT_EQ(b->irq_state, 1);

    // A read-only byte that differs refuses the stream and leaves the device.
    std::string bad = stream;
    // The low byte of the device ID goes from 0x01 to 0x41, the "read: 41" in the message.
    bad[4 + PCI_DEVICE_ID] ^= 0x40;
    // A marker that differs from the stream's 0xcafe. If a refused load copied anything before
    // failing, this value would be overwritten.
    e.cfg_write(b, 0x90, 0x1111, 2);
    EXPECT_FALSE(load(b, bad, &err));
    EXPECT_EQ(err, "get_pci_config_device: Bad config data: i=0x2 read: 41 device: 1 cmask: ff "
                   "wmask: 0 w1cmask:0");
    EXPECT_EQ(e.cfg_read(b, 0x90, 2), 0x1111u);
    // So does another interrupt pin than the device's.
    std::string pin = stream;
    pin[4 + PCI_INTERRUPT_PIN] = 0x05;
    EXPECT_FALSE(load(b, pin, &err));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the masks in the message open.
    EXPECT_EQ(err.rfind("get_pci_config_device: Bad config data: i=0x3d read: 5 ", 0), 0u) << err;

    // A writable byte may differ; a pin state other than 0 or 1 may not.
    std::string pins = stream;
    // Byte 267 is the low byte of the second pin's big-endian state, stored at 264 to 267, and so
    // makes that state 2.
    pins[4 + 256 + 7] = 2;
    EXPECT_FALSE(load(b, pins, &err));
    EXPECT_EQ(err, "irq state 2: must be 0 or 1.");

    pci_set_irq(a, 0);
    // Clears the field alone; unlike pci_set_irq this does not go through the bus.
    b->irq_state = 0;
}

}  // namespace
