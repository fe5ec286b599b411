// i440FX host bridge: where guest accesses to the BIOS area and the SMRAM
// window go for each PAM and SMRAM register value, the RAM-size byte and
// the PCI-hole properties.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/sysbus.h"
#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev.h"
#include "hw/pci-host/i440fx.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

// The PCI address space answers reads with 0x5A and counts writes.
int pci_writes;
uint64_t pci_read(void *, hwaddr, unsigned) { return 0x5a; }
void pci_write(void *, hwaddr, uint64_t, unsigned) { pci_writes++; }
const MemoryRegionAccessOps pci_ops = {.read = pci_read, .write = pci_write};

struct I440fx : testing::Test {
    // A fresh set of regions for each bridge: a bridge leaves its regions
    // in the maps.
    MemoryRegion *sysmem, *io, *pci, *ram;
    GuestAddressSpace *as;
    DeviceState *host = nullptr;
    PCIBus *bus = nullptr;

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        test_machine_tree();
        pci_writes = 0;
        regions();
    }

    void regions()
    {
        sysmem = g_new0(MemoryRegion, 1);
        io = g_new0(MemoryRegion, 1);
        pci = g_new0(MemoryRegion, 1);
        ram = g_new0(MemoryRegion, 1);
        as = g_new0(GuestAddressSpace, 1);
        MemoryRegion *pci_bg = g_new0(MemoryRegion, 1);
        memory_region_init(sysmem, nullptr, "t-system", UINT64_MAX);
        memory_region_init(io, nullptr, "t-io", 0x10000);
        memory_region_init(pci, nullptr, "t-pci", UINT64_MAX);
        memory_region_init_io(pci_bg, nullptr, &pci_ops, nullptr, "t-pci-bg", 0x100000);
        memory_region_add_subregion(pci, 0, pci_bg);
        // RAM block names are unique in the process.
        static int n;
        std::string name = "t-ram" + std::to_string(n++);
        ASSERT_TRUE(memory_region_init_ram(ram, nullptr, name.c_str(), 16 << 20, &error_abort));
        memory_region_add_subregion(sysmem, 0, ram);
        address_space_init(as, sysmem, "t-as");
    }

    void drop()
    {
        if (host) {
            object_unparent(OBJECT(host));
            host = nullptr;
        }
    }

    void TearDown() override
    {
        drop();
        bql_unlock();
    }

    void make(uint64_t below, uint64_t above, bool realize = true)
    {
        host = ydev_new(TYPE_I440FX_PCI_HOST_BRIDGE);
        Object *o = OBJECT(host);
        static int n;
        Object *machine = object_resolve_path("/machine", nullptr);
        object_property_add_child(machine, ("t-i440fx" + std::to_string(n++)).c_str(), o);
        // Each bridge publishes its own SMM view.
        if (object_property_find(machine, "smram")) {
            object_property_del(machine, "smram");
        }
        object_property_set_link(o, "ram-mem", OBJECT(ram), &error_abort);
        object_property_set_link(o, "pci-mem", OBJECT(pci), &error_abort);
        object_property_set_link(o, "system-mem", OBJECT(sysmem), &error_abort);
        object_property_set_link(o, "io-mem", OBJECT(io), &error_abort);
        object_property_set_uint(o, "below-4g-mem-size", below, &error_abort);
        object_property_set_uint(o, "above-4g-mem-size", above, &error_abort);
        object_property_set_str(o, "pci-type", TYPE_I440FX_PCI_DEVICE, &error_abort);
        object_property_set_bool(o, "x-pci-hole64-fix", false, &error_abort);
        if (realize) {
            ASSERT_TRUE(sysbus_realize(SYS_BUS_DEVICE(host), &error_abort));
            bus = PCI_HOST_BRIDGE(host)->bus;
        }
    }

    void cfg_write(uint8_t reg, uint32_t val, unsigned len)
    {
        pci_data_write(bus, 0x80000000u | reg, val, len);
    }
    uint32_t cfg_read(uint8_t reg, unsigned len) { return pci_data_read(bus, 0x80000000u | reg, len); }

    uint8_t peek(hwaddr a)
    {
        uint8_t v = 0;
        address_space_read(as, a, MEMTXATTRS_UNSPECIFIED, &v, 1);
        return v;
    }
    void poke(hwaddr a, uint8_t v) { address_space_write(as, a, MEMTXATTRS_UNSPECIFIED, &v, 1); }

    // The segment of a BIOS-area address.
    PAMRegion *segment(hwaddr a)
    {
        I440FXPCIDevice *f = I440FX_PCI_DEVICE(bus->devices[0]);
        return a >= PAM_BIOS_BASE ? &f->pam_regions[0]
                                  : &f->pam_regions[1 + (a - PAM_EXPAN_BASE) / PAM_EXPAN_SIZE];
    }

    // What a guest sees at `a`: 'P' for PCI, 'R' for writable RAM, 'O' for
    // RAM whose writes are dropped (the read-only view).
    char route(hwaddr a)
    {
        uint8_t *p = (uint8_t *)memory_region_get_ram_ptr(ram) + a;
        *p = 0x11;
        int before = pci_writes;
        uint8_t seen = peek(a);
        poke(a, 0x22);
        if (seen == 0x5a && pci_writes == before + 1 && *p == 0x11) return 'P';
        if (seen == 0x11 && pci_writes == before && *p == 0x22) return 'R';
        if (seen == 0x11 && pci_writes == before && *p == 0x11) return 'O';
        return '?';
    }
};

TEST_F(I440fx, FunctionIdentifiesAsTheHostBridge)
{
    make(8 << 20, 0);
    EXPECT_EQ(cfg_read(0x00, 4), 0x12378086u);
    EXPECT_EQ(cfg_read(0x08, 1), 0x02u);
    EXPECT_EQ(cfg_read(0x0a, 2), 0x0600u);
    EXPECT_EQ(cfg_read(I440FX_SMRAM, 1), 0x02u);
    EXPECT_EQ(object_property_get_uint(OBJECT(host), "pci-hole-start", &error_abort), 8u << 20);
    EXPECT_EQ(object_property_get_uint(OBJECT(host), "pci-hole-end", &error_abort), 0xFEC00000u);
    // Without 64-bit BARs and with the fix off, the 64-bit hole is empty.
    EXPECT_EQ(object_property_get_uint(OBJECT(host), "pci-hole64-start", &error_abort), 0u);
    EXPECT_EQ(object_property_get_uint(OBJECT(host), "pci-hole64-end", &error_abort), 0u);
}

TEST_F(I440fx, HoleOf64BitsNeedsTheRealizedBridge)
{
    make(8 << 20, 0, false);
    Error *err = nullptr;
    object_property_get_uint(OBJECT(host), "pci-hole64-start", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "PCI host bridge not realized");
    error_free(err);
}

TEST_F(I440fx, RamSizeByteCountsEightMegabyteUnitsUpTo255)
{
    struct Case {
        uint64_t below, above;
        uint32_t byte;
    } const cases[] = {
        {1ull << 30, 0, 128},
        {3ull << 30, 1ull << 30, 255},
        {8 << 20, 0, 1},
    };
    for (const Case &c : cases) {
        regions();
        make(c.below, c.above);
        EXPECT_EQ(cfg_read(I440FX_RAM_SIZE, 1), c.byte) << c.below << "+" << c.above;
        drop();
    }
}

TEST_F(I440fx, PamModesRouteEachSegmentToPciOrRam)
{
    make(8 << 20, 0);
    // Reset: every segment reaches PCI.
    for (hwaddr a = 0xc0000; a < 0x100000; a += 0x4000) {
        EXPECT_EQ(route(a), 'P') << std::hex << a;
    }
    struct Case {
        uint8_t reg;
        uint32_t val;
        unsigned len;
        hwaddr addr;
        char want;
    } const cases[] = {
        {0x59, 0x30, 1, 0xf0000, 'R'},
        {0x59, 0x30, 1, 0xfffff, 'R'},
        {0x59, 0x10, 1, 0xf8000, 'O'},
        {0x59, 0x20, 1, 0xf0000, 'R'},
        {0x59, 0x03, 1, 0xf0000, 'P'},  // bits 1:0 of PAM0 do nothing
        {0x5a, 0x13, 1, 0xc0000, 'R'},
        {0x5a, 0x13, 1, 0xc3fff, 'R'},
        {0x5a, 0x13, 1, 0xc4000, 'O'},
        {0x5f, 0x30, 1, 0xec000, 'R'},
        {0x5f, 0x30, 1, 0xe8000, 'P'},
        {0x5e, 0x01, 1, 0xe0000, 'O'},
        // One dword at 0x5C reaches PAM3..PAM6: segments 5 to 12.
        {0x5c, 0x33333333, 4, 0xd0000, 'R'},
        {0x5c, 0x33333333, 4, 0xec000, 'R'},
        {0x5c, 0x11111111, 4, 0xdc000, 'O'},
        {0x5c, 0x00000000, 4, 0xd4000, 'P'},
    };
    for (const Case &c : cases) {
        cfg_write(c.reg, c.val, c.len);
        EXPECT_EQ(route(c.addr), c.want)
            << std::hex << "reg " << (int)c.reg << " = " << c.val << " at " << c.addr;
    }
}

TEST_F(I440fx, ReadOnlyShadowKeepsItsBytesUntilMadeWritable)
{
    make(8 << 20, 0);
    uint8_t *shadow = (uint8_t *)memory_region_get_ram_ptr(ram);
    // Firmware copies itself into shadow RAM with PAM0 = 0x30, then locks
    // it with 0x10: later writes, of any width, leave it unchanged.
    cfg_write(0x59, 0x30, 1);
    memset(shadow + 0xf0000, 0, 0x10000);
    uint32_t image = 0xcafef00d;
    address_space_write(as, 0xffff0, MEMTXATTRS_UNSPECIFIED, &image, 4);
    EXPECT_EQ(*(uint32_t *)(shadow + 0xffff0), image);
    cfg_write(0x59, 0x10, 1);
    uint8_t junk[0x40];
    memset(junk, 0xee, sizeof(junk));
    address_space_write(as, 0xfffe0, MEMTXATTRS_UNSPECIFIED, junk, sizeof(junk));
    address_space_stl_le(as, 0xffff0, 0xdeadbeef, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(*(uint32_t *)(shadow + 0xffff0), image);
    EXPECT_EQ(shadow[0xfffe0], 0x00);
    uint32_t seen = 0;
    address_space_read(as, 0xffff0, MEMTXATTRS_UNSPECIFIED, &seen, 4);
    EXPECT_EQ(seen, image);
    // Back to read-write: the same write lands.
    cfg_write(0x59, 0x30, 1);
    address_space_stl_le(as, 0xffff0, 0xdeadbeef, MEMTXATTRS_UNSPECIFIED, nullptr);
    EXPECT_EQ(*(uint32_t *)(shadow + 0xffff0), 0xdeadbeefu);
}

TEST_F(I440fx, SmramOpensTheLowWindowAndTheSmmView)
{
    make(8 << 20, 0);
    I440FXPCIDevice *f = I440FX_PCI_DEVICE(bus->devices[0]);
    Object *smram = object_property_get_link(object_resolve_path("/machine", nullptr), "smram",
                                             nullptr);
    EXPECT_EQ(smram, OBJECT(&f->smram));
    struct Case {
        uint32_t val;
        char normal;
        bool smm_view;
    } const cases[] = {
        {0x02, 'P', false},
        {0x4a, 'R', true},   // D_OPEN and G_SMRAME
        {0x0a, 'P', true},   // closed: the VGA window for normal accesses
        {0x42, 'R', false},
    };
    for (const Case &c : cases) {
        cfg_write(I440FX_SMRAM, c.val, 1);
        EXPECT_EQ(route(0xa0000), c.normal) << std::hex << c.val;
        EXPECT_EQ(route(0xbffff), c.normal) << std::hex << c.val;
        EXPECT_EQ(f->smram.enabled, c.smm_view) << std::hex << c.val;
    }
    // A dword at 0x70 reaches 0x72; bytes beside it change nothing.
    cfg_write(0x70, 0x004a0000, 4);
    EXPECT_EQ(route(0xa0000), 'R');
    cfg_write(0x73, 0x00, 1);
    cfg_write(0x58, 0xff, 1);
    EXPECT_EQ(route(0xa0000), 'R');
    EXPECT_EQ(route(0xc0000), 'P');
}

TEST_F(I440fx, ResetPutsTheBiosAreaBackAtPciAndLoadRebuildsIt)
{
    make(8 << 20, 0);
    PCIDevice *d = bus->devices[0];
    cfg_write(0x59, 0x30, 1);
    EXPECT_EQ(route(0xf0000), 'R');
    device_cold_reset(DEVICE(d));
    EXPECT_EQ(route(0xf0000), 'P');
    EXPECT_EQ(d->config[0x59], 0);
    // A loaded configuration takes effect through the after-load handler.
    d->config[0x59] = 0x10;
    d->config[0x5a] = 0x03;
    ydev_get_vmsd(DEVICE(d))->post_load(d, 3);
    EXPECT_EQ(route(0xf0000), 'O');
    EXPECT_EQ(route(0xc0000), 'R');
}

}  // namespace
