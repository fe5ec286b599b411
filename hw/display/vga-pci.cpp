// The standard VGA on PCI ("VGA") and its form without legacy resources
// ("secondary-vga"): video memory in BAR 0, the VGA ports, the VBE
// registers and the byte-order register in the MMIO BAR 2.
#include <stddef.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/display/edid.h"
#include "hw/display/vga_int.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "ui/console.h"
#include "util/error.h"
#include "yom/object.h"

#define TYPE_PCI_VGA "pci-vga"

// These are bit numbers, not masks: each use shifts 1 by them, so EDID (3) is tested as 0x8.
// DEFINE_PROP_BIT takes the same numbers.
enum {
    PCI_VGA_FLAG_ENABLE_MMIO = 1,
    PCI_VGA_FLAG_ENABLE_QEXT = 2,
    PCI_VGA_FLAG_ENABLE_EDID = 3,
};

// Layout of BAR 2: the EDID blob fills 0x000 to 0x17f, the VGA ports 0x400 to 0x41f, the VBE
// registers 0x500 to 0x515 and the extended registers 0x600 to 0x607. The blocks must not overlap;
// accesses between them reach the container's own handlers.
#define PCI_VGA_IOPORT_OFFSET 0x400
#define PCI_VGA_IOPORT_SIZE (0x3e0 - 0x3c0)
#define PCI_VGA_BOCHS_OFFSET 0x500
// Eleven registers of two bytes each, 22 bytes in all.
#define PCI_VGA_BOCHS_SIZE (0x0b * 2)
#define PCI_VGA_QEXT_OFFSET 0x600
#define PCI_VGA_QEXT_SIZE 8
#define PCI_VGA_MMIO_SIZE 0x1000

#define PCI_VGA_QEXT_REG_SIZE 0
#define PCI_VGA_QEXT_REG_BYTEORDER 4
// All four bytes of each value are equal, so a guest reads and writes the same number whichever
// byte order it uses.
#define PCI_VGA_QEXT_LITTLE_ENDIAN 0x1e1e1e1e
#define PCI_VGA_QEXT_BIG_ENDIAN 0xbebebebe

typedef struct PCIVGAState {
    PCIDevice dev;
    VGACoreState vga;
    uint32_t flags;
    uint32_t xres, yres, xmax, ymax, refresh_rate;
    MemoryRegion mmio;
    // Slots are fixed: 0 VGA ports, 1 VBE registers, 2 extended registers, 3 EDID. Slots 2 and 3
    // are set up only when their flag bits are on.
    MemoryRegion mrs[4];
    EdidInfo edid_info;
    // Three EDID blocks of 128 bytes. The size is repeated as a plain 384 in
    // pci_std_vga_mmio_region_init, so both must change together.
    uint8_t edid[384];
} PCIVGAState;

#define PCI_VGA(obj) OBJECT_CHECK(PCIVGAState, (obj), TYPE_PCI_VGA)

namespace {

uint64_t mmio_unassigned_read(void *, hwaddr, unsigned size)
{
    // Gaps read as all ones in the width of the access: two bytes give 0xffff. Eight bytes are
    // handled apart because shifting a 64-bit value by 64 is undefined.
    return size >= 8 ? ~0ull : ((1ull << (size * 8)) - 1);
}

void mmio_unassigned_write(void *, hwaddr, uint64_t, unsigned)
{
}

const MemoryRegionAccessOps mmio_container_ops = {
    .read = mmio_unassigned_read,
    .write = mmio_unassigned_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

uint64_t pci_vga_ioport_read(void *ptr, hwaddr addr, unsigned size)
{
    VGACoreState *s = (VGACoreState *)ptr;
    switch (size) {
    case 1:
        return vga_ioport_read(s, (uint32_t)addr + 0x3c0);
    case 2:
        // A word read is two byte reads of neighbouring ports, the lower port in the low byte.
        // Offset 4 thus joins ports 0x3c4 and 0x3c5.
        return vga_ioport_read(s, (uint32_t)addr + 0x3c0) | vga_ioport_read(s, (uint32_t)addr + 0x3c1) << 8;
    }
    return 0;
}

void pci_vga_ioport_write(void *ptr, hwaddr addr, uint64_t val, unsigned size)
{
    VGACoreState *s = (VGACoreState *)ptr;
    switch (size) {
    case 1:
        vga_ioport_write(s, (uint32_t)addr + 0x3c0, (uint32_t)val);
        break;
    case 2:
        // The low byte must go first, since VGA index and data ports are neighbours. Writing
        // 0x0f02 at offset 4 puts index 2 in port 0x3c4, then data 0x0f in port 0x3c5.
        vga_ioport_write(s, (uint32_t)addr + 0x3c0, (uint32_t)val & 0xff);
        vga_ioport_write(s, (uint32_t)addr + 0x3c1, (uint32_t)(val >> 8) & 0xff);
        break;
    }
}

// Guests may use up to four bytes, but the handlers take one or two; the memory core splits wider
// accesses, so the handlers' switches need no case for four.
const MemoryRegionAccessOps pci_vga_ioport_ops = {
    .read = pci_vga_ioport_read,
    .write = pci_vga_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 2, false},
};

// A wide access at the last register reaches past the block with its
// upper half, which leaves the index alone.
uint64_t pci_vga_bochs_read(void *ptr, hwaddr addr, unsigned)
{
    VGACoreState *s = (VGACoreState *)ptr;
    // A four-byte access at 0x14 arrives as two halves, at 0x14 and 0x16. The second equals the
    // block size of 22 and stops here.
    if (addr >= PCI_VGA_BOCHS_SIZE) {
        return 0;
    }
    // Registers lie two bytes apart, so offset 6 selects index 3. The selection stays in the core
    // afterwards, so each access must select its register again before touching data.
    vbe_ioport_write_index(s, 0, (uint32_t)(addr >> 1));
    return vbe_ioport_read_data(s, 0);
}

void pci_vga_bochs_write(void *ptr, hwaddr addr, uint64_t val, unsigned)
{
    VGACoreState *s = (VGACoreState *)ptr;
    if (addr >= PCI_VGA_BOCHS_SIZE) {
        return;
    }
    // Index before data, as in the read: the data call acts on whichever register is selected at
    // that moment.
    vbe_ioport_write_index(s, 0, (uint32_t)(addr >> 1));
    vbe_ioport_write_data(s, 0, (uint32_t)val);
}

const MemoryRegionAccessOps pci_vga_bochs_ops = {
    .read = pci_vga_bochs_read,
    .write = pci_vga_bochs_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {2, 2, false},
};

uint64_t pci_vga_qext_read(void *ptr, hwaddr addr, unsigned)
{
    VGACoreState *s = (VGACoreState *)ptr;
    switch (addr) {
    case PCI_VGA_QEXT_REG_SIZE:
        // The first register reports the block's length, 8, so a guest can tell which registers
        // exist.
        return PCI_VGA_QEXT_SIZE;
    case PCI_VGA_QEXT_REG_BYTEORDER:
        return s->big_endian_fb ? PCI_VGA_QEXT_BIG_ENDIAN : PCI_VGA_QEXT_LITTLE_ENDIAN;
    }
    return 0;
}

void pci_vga_qext_write(void *ptr, hwaddr addr, uint64_t val, unsigned)
{
    VGACoreState *s = (VGACoreState *)ptr;
    if (addr == PCI_VGA_QEXT_REG_BYTEORDER) {
        // Only the two exact patterns change the byte order; other values are dropped and the
        // current setting stays. Writes to the size register are ignored too.
        if (val == PCI_VGA_QEXT_BIG_ENDIAN) {
            s->big_endian_fb = true;
        } else if (val == PCI_VGA_QEXT_LITTLE_ENDIAN) {
            s->big_endian_fb = false;
        }
    }
}

// Only four-byte accesses are valid, so the write handler can compare the whole value with the
// patterns.
const MemoryRegionAccessOps pci_vga_qext_ops = {
    .read = pci_vga_qext_read,
    .write = pci_vga_qext_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
};

// The property and the byte-order register share one field of the core, so a change made through
// either shows in the other.
bool vga_get_big_endian_fb(Object *obj, Error **)
{
    return PCI_VGA(obj)->vga.big_endian_fb;
}

void vga_set_big_endian_fb(Object *obj, bool value, Error **)
{
    PCI_VGA(obj)->vga.big_endian_fb = value;
}

}  // namespace

// With EDID (a 384-byte blob to fill) the monitor's block is generated
// from INFO and served read-only at offset 0.
void pci_std_vga_mmio_region_init(VGACoreState *s, Object *owner, MemoryRegion *parent, MemoryRegion *subs,
                                  bool qext, uint8_t *edid, EdidInfo *info)
{
    // A null blob means no EDID: offset 0 then stays with the container and INFO is not used.
    // Otherwise the blob is cleared and generated before it is mapped.
    if (edid) {
        memset(edid, 0, 384);
        yavo_edid_generate(edid, 384, info);
        yavo_edid_region_io(&subs[3], owner, edid, 384);
        memory_region_add_subregion(parent, 0, &subs[3]);
    }
    memory_region_init_io(&subs[0], owner, &pci_vga_ioport_ops, s, "vga ioports remapped",
                          PCI_VGA_IOPORT_SIZE);
    memory_region_add_subregion(parent, PCI_VGA_IOPORT_OFFSET, &subs[0]);
    memory_region_init_io(&subs[1], owner, &pci_vga_bochs_ops, s, "bochs dispi interface", PCI_VGA_BOCHS_SIZE);
    memory_region_add_subregion(parent, PCI_VGA_BOCHS_OFFSET, &subs[1]);
    // Without the extended registers subs[2] is never initialized, so teardown must check the same
    // flag before removing it.
    if (qext) {
        memory_region_init_io(&subs[2], owner, &pci_vga_qext_ops, s, "yavo extended regs", PCI_VGA_QEXT_SIZE);
        memory_region_add_subregion(parent, PCI_VGA_QEXT_OFFSET, &subs[2]);
    }
}

namespace {

// The blob to fill when the EDID bit is set, with the info from the
// properties.
uint8_t *pci_vga_edid(PCIVGAState *d)
{
    // Null tells pci_std_vga_mmio_region_init to leave the EDID out. Callers pass &d->edid_info in
    // the same argument list; as that is only an address, the order of evaluation does not matter,
    // and the structure is filled before the callee runs.
    if (!(d->flags & (1u << PCI_VGA_FLAG_ENABLE_EDID))) {
        return nullptr;
    }
    // Starts from a blank structure so that fields with no property keep their defaults.
    d->edid_info = EdidInfo{};
    d->edid_info.prefx = d->xres;
    d->edid_info.prefy = d->yres;
    d->edid_info.maxx = d->xmax;
    d->edid_info.maxy = d->ymax;
    d->edid_info.refresh_rate = d->refresh_rate;
    return d->edid;
}

void pci_std_vga_realize(PCIDevice *dev, Error **errp)
{
    PCIVGAState *d = PCI_VGA(dev);
    VGACoreState *s = &d->vga;
    if (!vga_common_init(s, OBJECT(dev), errp)) {
        return;
    }
    // This call hands the core the PCI memory and I/O spaces; the secondary form has no such step.
    vga_init(s, OBJECT(dev), pci_address_space(dev), pci_address_space_io(dev), true);
    s->con = yavo_graphic_console_create(DEVICE(dev), 0, s->hw_ops, s);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram_region);
    // BAR 2 is optional here. With "mmio" off, the extended registers and the EDID blob disappear
    // with it, whatever their own bits say.
    if (d->flags & (1u << PCI_VGA_FLAG_ENABLE_MMIO)) {
        bool qext = d->flags & (1u << PCI_VGA_FLAG_ENABLE_QEXT);
        memory_region_init_io(&d->mmio, OBJECT(dev), &mmio_container_ops, nullptr, "vga.mmio", PCI_VGA_MMIO_SIZE);
        if (qext) {
            // Revision 2 is set only along with the extended registers, so a guest can tell from
            // config space whether they are there.
            pci_set_byte(&dev->config[PCI_REVISION_ID], 2);
        }
        pci_std_vga_mmio_region_init(s, OBJECT(dev), &d->mmio, d->mrs, qext, pci_vga_edid(d), &d->edid_info);
        pci_register_bar(dev, 2, 0, &d->mmio);
    }
}

void pci_secondary_vga_realize(PCIDevice *dev, Error **errp)
{
    PCIVGAState *d = PCI_VGA(dev);
    VGACoreState *s = &d->vga;
    if (!vga_common_init(s, OBJECT(dev), errp)) {
        return;
    }
    s->con = yavo_graphic_console_create(DEVICE(dev), 0, s->hw_ops, s);
    bool qext = d->flags & (1u << PCI_VGA_FLAG_ENABLE_QEXT);
    // BAR 2 is created without testing the MMIO bit: this form has no "mmio" property, so that bit
    // stays clear.
    memory_region_init_io(&d->mmio, OBJECT(dev), &mmio_container_ops, nullptr, "vga.mmio", PCI_VGA_MMIO_SIZE);
    if (qext) {
        pci_set_byte(&dev->config[PCI_REVISION_ID], 2);
    }
    pci_std_vga_mmio_region_init(s, OBJECT(dev), &d->mmio, d->mrs, qext, pci_vga_edid(d), &d->edid_info);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram_region);
    pci_register_bar(dev, 2, 0, &d->mmio);
}

// Undoes what realize added. The flag tests mirror those used at setup, so only subregions that
// were really mapped are removed.
void pci_secondary_vga_exit(PCIDevice *dev)
{
    PCIVGAState *d = PCI_VGA(dev);
    yavo_graphic_console_close(d->vga.con);
    memory_region_del_subregion(&d->mmio, &d->mrs[0]);
    memory_region_del_subregion(&d->mmio, &d->mrs[1]);
    if (d->flags & (1u << PCI_VGA_FLAG_ENABLE_QEXT)) {
        memory_region_del_subregion(&d->mmio, &d->mrs[2]);
    }
    if (d->flags & (1u << PCI_VGA_FLAG_ENABLE_EDID)) {
        memory_region_del_subregion(&d->mmio, &d->mrs[3]);
    }
}

void pci_secondary_vga_reset(DeviceState *dev)
{
    vga_common_reset(&PCI_VGA(dev)->vga);
}

// Flags, resolution and the EDID blob are not saved, as realize rebuilds them from the properties.
// Both sides therefore need the same device options.
const SavedStateField vmstate_vga_pci_fields[] = {
    {"dev", offsetof(PCIVGAState, dev), sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device,
     0, 0, nullptr},
    {"vga", offsetof(PCIVGAState, vga), sizeof(VGACoreState), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_vga_common, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

// Version and minimum are both 2, so older state is refused.
const SavedStateDescription vmstate_vga_pci = {
    .name = "vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_vga_pci_fields,
};

// With the defaults, flag bits 1, 2 and 3 are on, which makes flags 0x0e. Resolution properties
// left at 0 are passed on to the EDID generator as 0.
const DeviceProperty vga_pci_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", PCIVGAState, vga.vgamem_mb, 16),
    DEFINE_PROP_BIT("mmio", PCIVGAState, flags, PCI_VGA_FLAG_ENABLE_MMIO, true),
    DEFINE_PROP_BIT("yavo-extended-regs", PCIVGAState, flags, PCI_VGA_FLAG_ENABLE_QEXT, true),
    DEFINE_PROP_BIT("edid", PCIVGAState, flags, PCI_VGA_FLAG_ENABLE_EDID, true),
    DEFINE_PROP_UINT32("xres", PCIVGAState, xres, 0),
    DEFINE_PROP_UINT32("yres", PCIVGAState, yres, 0),
    DEFINE_PROP_UINT32("xmax", PCIVGAState, xmax, 0),
    DEFINE_PROP_UINT32("ymax", PCIVGAState, ymax, 0),
    DEFINE_PROP_UINT32("refresh_rate", PCIVGAState, refresh_rate, 0),
};

const DeviceProperty secondary_pci_properties[] = {
    DEFINE_PROP_UINT32("vgamem_mb", PCIVGAState, vga.vgamem_mb, 16),
    DEFINE_PROP_BIT("yavo-extended-regs", PCIVGAState, flags, PCI_VGA_FLAG_ENABLE_QEXT, true),
    DEFINE_PROP_BIT("edid", PCIVGAState, flags, PCI_VGA_FLAG_ENABLE_EDID, true),
    DEFINE_PROP_UINT32("xres", PCIVGAState, xres, 0),
    DEFINE_PROP_UINT32("yres", PCIVGAState, yres, 0),
    DEFINE_PROP_UINT32("xmax", PCIVGAState, xmax, 0),
    DEFINE_PROP_UINT32("ymax", PCIVGAState, ymax, 0),
    DEFINE_PROP_UINT32("refresh_rate", PCIVGAState, refresh_rate, 0),
};

// Holds what both forms share; each child class adds its own realize, class code and properties.
void vga_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x1234;
    k->device_id = 0x1111;
    dc->vmsd = &vmstate_vga_pci;
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
}

void vga_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_std_vga_realize;
    k->romfile = "vgabios-stdvga.bin";
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    device_class_set_props(dc, vga_pci_properties);
    dc->hotpluggable = false;
    // Registered once on the class here, while the secondary form adds the same property to each
    // object in its instance init.
    object_class_property_add_bool(klass, "big-endian-framebuffer", vga_get_big_endian_fb,
                                   vga_set_big_endian_fb);
}

void pci_secondary_vga_init(Object *obj)
{
    object_property_add_bool(obj, "big-endian-framebuffer", vga_get_big_endian_fb, vga_set_big_endian_fb);
}

void secondary_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_secondary_vga_realize;
    // Only this form has an exit handler; "VGA" is marked as not hotpluggable instead.
    k->exit = pci_secondary_vga_exit;
    k->class_id = 0x0380;
    device_class_set_props(dc, secondary_pci_properties);
    device_class_set_legacy_reset(dc, pci_secondary_vga_reset);
}

// The empty entry ends the list.
const InterfaceRef pci_vga_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The abstract parent cannot be created itself. It alone gives the instance size, which both
// children inherit, so they must not add state of their own without setting a larger one.
const TypeDescriptor vga_pci_types[] = {
    {
        .name = TYPE_PCI_VGA,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIVGAState),
        .abstract = true,
        .class_init = vga_pci_class_init,
        .interfaces = pci_vga_interfaces,
    },
    {
        .name = "VGA",
        .parent = TYPE_PCI_VGA,
        .class_init = vga_class_init,
    },
    {
        .name = "secondary-vga",
        .parent = TYPE_PCI_VGA,
        .instance_init = pci_secondary_vga_init,
        .class_init = secondary_class_init,
    },
};

}  // namespace

DEFINE_TYPES(vga_pci_types)
