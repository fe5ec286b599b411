// "bochs-display": a PCI display adapter without VGA compatibility. A
// linear framebuffer in BAR 0; BAR 2 holds the EDID block, the Bochs VBE
// "dispi" registers and the byte-order register. The guest sets the mode
// through the registers and draws into video memory; each refresh shows
// the mode over video memory and reports the rows written since the last.
#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/display/edid.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "migration/ram.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/module.h"

// Register writes only store values; nothing is checked or shown until the console calls the
// refresh hook. The refresh derives a mode from the stored registers, compares it with the mode
// last shown, and either puts up a new surface or reports runs of dirty rows. The guest can
// therefore write registers in any order, and a half-set mode that fails the checks leaves the old
// picture up. Realize fixes the video memory size that bounds each mode, builds the register BAR
// from overlapping regions, and turns on the dirty logging that refreshes rely on.
#define TYPE_BOCHS_DISPLAY "bochs-display"

namespace {

enum {
    VBE_ID = 0,
    VBE_XRES = 1,
    VBE_YRES = 2,
    VBE_BPP = 3,
    VBE_ENABLE = 4,
    VBE_BANK = 5,
    VBE_VIRT_WIDTH = 6,
    VBE_VIRT_HEIGHT = 7,
    VBE_X_OFFSET = 8,
    VBE_Y_OFFSET = 9,
    VBE_VIDEO_MEMORY_64K = 10,
    // Counts the stored registers, 0 to 9. Index 10 has the same value but is computed on reads
    // and has no slot in vbe_regs.
    VBE_NREGS = 10,
};

constexpr uint16_t kVbeId = 0xb0c5;
constexpr uint32_t kByteOrderLittle = 0x1e1e1e1e;
constexpr uint32_t kByteOrderBig = 0xbebebebe;
constexpr uint64_t kVgamemMin = 4 * 1024 * 1024;
constexpr uint64_t kVgamemMax = 256 * 1024 * 1024;

// Stride, offset and size are in bytes, and offset counts from the start of video memory. Stride
// can exceed width * bytepp when the virtual width is larger than the visible one.
struct BochsDisplayMode {
    pixman_format_code_t format;
    uint32_t bytepp;
    uint32_t width, height, stride;
    uint64_t offset, size;
};

struct BochsDisplayState {
    // Must stay the first member, as the object casts treat a pointer to the device and a pointer
    // to this struct as the same address.
    PCIDevice pci;
    YavoConsole *con;
    MemoryRegion vram, mmio, vbe, qext, edid;
    // Holds the property value until realize, then that value rounded up to a power of two.
    uint64_t vgamem;
    bool enable_edid;
    EdidInfo edid_info;
    uint8_t edid_blob[256];
    uint16_t vbe_regs[VBE_NREGS];
    bool big_endian_fb;
    // The mode last put on the console, which can differ from what the registers describe now.
    BochsDisplayMode mode;
};

#define BOCHS_DISPLAY(obj) OBJECT_CHECK(BochsDisplayState, (obj), TYPE_BOCHS_DISPLAY)

// Register 0 reads as the fixed ID whatever was written to it. Register 10 gives the memory size
// in 64 KiB units, so 16 MiB reads as 256, and the 256 MiB limit gives 4096, which fits in 16
// bits.
uint16_t bochs_display_vbe_reg(BochsDisplayState *s, unsigned index)
{
    switch (index) {
    case VBE_ID:
        return kVbeId;
    case VBE_VIDEO_MEMORY_64K:
        return (uint16_t)(s->vgamem >> 16);
    default:
        return index < VBE_NREGS ? s->vbe_regs[index] : 0xffff;
    }
}

// The registers are 16-bit little-endian words; an access of 1 to 4 bytes
// reads or writes the bytes of the words it covers.
uint64_t bochs_display_vbe_read(void *ptr, hwaddr addr, unsigned size)
{
    BochsDisplayState *s = static_cast<BochsDisplayState *>(ptr);
    uint64_t val = 0;
    for (unsigned i = 0; i < size; i++) {
        hwaddr a = addr + i;
        uint16_t reg = bochs_display_vbe_reg(s, (unsigned)(a >> 1));
        // With XRES at 800 (0x0320), a 4-byte read at offset 0 collects c5, b0, 20, 03 and returns
        // 0x0320b0c5.
        val |= (uint64_t)((reg >> (8 * (a & 1))) & 0xff) << (8 * i);
    }
    return val;
}

void bochs_display_vbe_write(void *ptr, hwaddr addr, uint64_t val, unsigned size)
{
    BochsDisplayState *s = static_cast<BochsDisplayState *>(ptr);
    for (unsigned i = 0; i < size; i++) {
        hwaddr a = addr + i;
        unsigned index = (unsigned)(a >> 1);
        // Drops writes to the computed size register and keeps the index inside vbe_regs.
        if (index >= VBE_NREGS) {
            continue;
        }
        unsigned shift = 8 * (a & 1);
        uint16_t byte = (uint16_t)((val >> (8 * i)) & 0xff);
        // Replaces one byte and keeps the other: writing 0x01 at offset 3 turns an XRES of 0x0320
        // into 0x0120.
        s->vbe_regs[index] = (uint16_t)((s->vbe_regs[index] & ~(0xff << shift)) | byte << shift);
    }
}

const MemoryRegionAccessOps bochs_display_vbe_ops = {
    .read = bochs_display_vbe_read,
    .write = bochs_display_vbe_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, true, nullptr},
    .impl = {1, 4, true},
};

uint64_t bochs_display_qext_read(void *ptr, hwaddr addr, unsigned)
{
    BochsDisplayState *s = static_cast<BochsDisplayState *>(ptr);
    switch (addr) {
    case 0:
        return 8;
    case 4:
        return s->big_endian_fb ? kByteOrderBig : kByteOrderLittle;
    default:
        return 0;
    }
}

// Any other value or offset leaves the byte order alone. A change shows at the next refresh, where
// it alters the pixel format of a 32-bit mode.
void bochs_display_qext_write(void *ptr, hwaddr addr, uint64_t val, unsigned)
{
    BochsDisplayState *s = static_cast<BochsDisplayState *>(ptr);
    if (addr == 4 && val == kByteOrderBig) {
        s->big_endian_fb = true;
    } else if (addr == 4 && val == kByteOrderLittle) {
        s->big_endian_fb = false;
    }
}

const MemoryRegionAccessOps bochs_display_qext_ops = {
    .read = bochs_display_qext_read,
    .write = bochs_display_qext_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

// Holes of the register BAR read all ones and ignore writes.
uint64_t bochs_display_hole_read(void *, hwaddr, unsigned size)
{
    // A 4-byte read gives 0xffffffff. Size 8 needs its own case because shifting a 64-bit value by
    // 64 is undefined.
    return size >= 8 ? ~0ull : ((1ull << (size * 8)) - 1);
}

void bochs_display_hole_write(void *, hwaddr, uint64_t, unsigned)
{
}

const MemoryRegionAccessOps bochs_display_hole_ops = {
    .read = bochs_display_hole_read,
    .write = bochs_display_hole_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

// The mode the registers describe; false when there is none to show. The
// sizes are 16-bit register values, computed in 64 bits.
bool bochs_display_get_mode(BochsDisplayState *s, BochsDisplayMode *mode)
{
    const uint16_t *vbe = s->vbe_regs;
    if (!(vbe[VBE_ENABLE] & 1)) {
        return false;
    }
    *mode = BochsDisplayMode{};
    switch (vbe[VBE_BPP]) {
    case 16:
        mode->format = PIXMAN_r5g6b5;
        mode->bytepp = 2;
        break;
    case 32:
        // Only 32-bit modes follow the byte-order flag; 16-bit modes use r5g6b5 either way.
        mode->format = s->big_endian_fb ? PIXMAN_b8g8r8x8 : PIXMAN_x8r8g8b8;
        mode->bytepp = 4;
        break;
    default:
        return false;
    }
    mode->width = vbe[VBE_XRES];
    mode->height = vbe[VBE_YRES];
    if (mode->width < 64 || mode->height < 64) {
        return false;
    }
    // A virtual width below the visible one, including 0 when the guest never set it, falls back
    // to the visible width, so rows never overlap.
    uint32_t virt_width = vbe[VBE_VIRT_WIDTH] > mode->width ? vbe[VBE_VIRT_WIDTH] : mode->width;
    mode->stride = mode->bytepp * virt_width;
    // For 800x600 at 32 bits with virtual width 1024, x offset 10 and y offset 2, the stride is
    // 4096 and the offset is 2 * 4096 + 4 * 10 = 8232. With all registers at 0xffff the first
    // product is about 17 * 10^9, hence the 64-bit casts.
    mode->offset = (uint64_t)vbe[VBE_Y_OFFSET] * mode->stride + (uint64_t)mode->bytepp * vbe[VBE_X_OFFSET];
    mode->size = (uint64_t)mode->height * mode->stride;
    // Size counts a full stride for the last row too, so the range that refresh snapshots for
    // dirty rows stays inside video memory.
    return mode->offset + mode->size <= s->vgamem;
}

bool bochs_display_update(void *opaque)
{
    BochsDisplayState *s = static_cast<BochsDisplayState *>(opaque);
    BochsDisplayMode mode;
    if (!bochs_display_get_mode(s, &mode)) {
        // The surface and s->mode stay as they are, so the last valid picture remains.
        return true;
    }
    uint8_t *ptr = static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vram));
    // A change in format, dimensions, stride or offset needs a new surface, since each of them is
    // fixed when the surface is created. The whole screen is then reported, so no dirty rows are
    // looked up.
    if (memcmp(&s->mode, &mode, sizeof(mode)) != 0) {
        s->mode = mode;
        DisplaySurface *ds =
            yavo_create_displaysurface_from(mode.width, mode.height, mode.format, mode.stride, ptr + mode.offset);
        yavo_console_set_surface(s->con, ds);
        yavo_console_update_full(s->con);
        return true;
    }
    // The dirty bits are taken and cleared before rows are reported, so a write that comes later
    // marks its row for the next refresh.
    DirtySnapshot *snap = memory_region_snapshot_and_clear_dirty(&s->vram, mode.offset, mode.size, DIRTY_MEMORY_VGA);
    // First row of the current dirty run, or -1 outside a run. If rows 3 to 5 are dirty, the run
    // is reported at y = 6 as 3 rows starting at 3.
    int ys = -1;
    for (uint32_t y = 0; y < mode.height; y++) {
        bool dirty =
            memory_region_snapshot_get_dirty(&s->vram, snap, mode.offset + (uint64_t)y * mode.stride, mode.stride);
        if (dirty && ys < 0) {
            ys = (int)y;
        }
        if (!dirty && ys >= 0) {
            yavo_console_update(s->con, 0, ys, mode.width, (int)y - ys);
            ys = -1;
        }
    }
    // Reports a run that reaches the last row, which no clean row has ended inside the loop.
    if (ys >= 0) {
        yavo_console_update(s->con, 0, ys, mode.width, (int)mode.height - ys);
    }
    g_free(snap);
    return true;
}

const GraphicConsoleHwOps bochs_display_gfx_ops = {
    .gfx_update = bochs_display_update,
};

void bochs_display_realize(PCIDevice *dev, Error **errp)
{
    BochsDisplayState *s = BOCHS_DISPLAY(dev);
    Object *obj = OBJECT(dev);
    if (s->vgamem < kVgamemMin) {
        error_setg(errp, "bochs-display: video memory too small");
        return;
    }
    if (s->vgamem > kVgamemMax) {
        error_setg(errp, "bochs-display: video memory too big");
        return;
    }
    // Memory BARs must have a power-of-two size, so 20 MiB becomes 32 MiB. The upper limit is
    // itself a power of two, so rounding cannot pass it.
    uint64_t size = kVgamemMin;
    while (size < s->vgamem) {
        size <<= 1;
    }
    s->vgamem = size;

    if (!memory_region_init_ram_flags_nomigrate(&s->vram, obj, "bochs-display-vram", s->vgamem, 0, errp)) {
        return;
    }
    vmstate_register_ram(&s->vram, DEVICE(dev));
    // Comes after the last step that can return an error, so a failed realize leaves no console to
    // close.
    s->con = yavo_graphic_console_create(DEVICE(dev), 0, &bochs_display_gfx_ops, s);
    // Backs the whole BAR; the regions added below cover parts of it, and offsets outside them
    // reach the hole handlers, which ignore their null state pointer.
    memory_region_init_io(&s->mmio, obj, &bochs_display_hole_ops, nullptr, "bochs-display-mmio", 4096);
    // Eleven 16-bit registers: the ten stored ones plus the computed memory size.
    memory_region_init_io(&s->vbe, obj, &bochs_display_vbe_ops, s, "bochs dispi interface", 0x0b * 2);
    memory_region_init_io(&s->qext, obj, &bochs_display_qext_ops, s, "yavo extended regs", 8);
    memory_region_add_subregion(&s->mmio, 0x500, &s->vbe);
    memory_region_add_subregion(&s->mmio, 0x600, &s->qext);
    pci_set_byte(&dev->config[PCI_REVISION_ID], 2);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->vram);
    pci_register_bar(dev, 2, 0, &s->mmio);

    // With EDID off, nothing covers offset 0 and the guest reads all ones there.
    if (s->enable_edid) {
        memset(s->edid_blob, 0, sizeof(s->edid_blob));
        yavo_edid_generate(s->edid_blob, sizeof(s->edid_blob), &s->edid_info);
        yavo_edid_region_io(&s->edid, obj, s->edid_blob, sizeof(s->edid_blob));
        memory_region_add_subregion(&s->mmio, 0, &s->edid);
    }

    PCIBus *bus = pci_get_bus(dev);
    if (bus && pci_bus_is_express(bus)) {
        int ret = pcie_endpoint_cap_init(dev, 0x80);
        assert(ret > 0);
    } else {
        // Instance init sets the express flag before the bus is known; on a conventional bus it is
        // taken back here.
        dev->cap_present &= ~YAVO_PCI_CAP_EXPRESS;
    }
    // Refresh finds changed rows through this log; without it, drawing into an unchanged mode
    // would not be reported.
    memory_region_set_log(&s->vram, true, DIRTY_MEMORY_VGA);
}

void bochs_display_exit(PCIDevice *dev)
{
    BochsDisplayState *s = BOCHS_DISPLAY(dev);
    yavo_graphic_console_close(s->con);
}

bool bochs_display_get_big_endian_fb(Object *obj, Error **)
{
    return BOCHS_DISPLAY(obj)->big_endian_fb;
}

// Sets the same flag as the guest's byte-order register, so whichever writes last wins.
void bochs_display_set_big_endian_fb(Object *obj, bool value, Error **)
{
    BOCHS_DISPLAY(obj)->big_endian_fb = value;
}

void bochs_display_init(Object *obj)
{
    PCIDevice *dev = PCI_DEVICE(obj);
    object_property_add_bool(obj, "big-endian-framebuffer", bochs_display_get_big_endian_fb,
                             bochs_display_set_big_endian_fb);
    dev->cap_present |= YAVO_PCI_CAP_EXPRESS;
}

// The shown mode is not saved, because the next refresh derives it from the registers. Neither is
// vgamem, which comes from the device's own property.
const SavedStateField vmstate_bochs_display_fields[] = {
    {"pci", offsetof(BochsDisplayState, pci), sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED,
     &vmstate_pci_device, 0, 0, nullptr},
    vmstate_field("vbe_regs", offsetof(BochsDisplayState, vbe_regs), 2, &vmstate_info_uint16, VMS_ARRAY, 0,
                  VBE_NREGS),
    vmstate_field("big_endian_fb", offsetof(BochsDisplayState, big_endian_fb), 1, &vmstate_info_bool),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_bochs_display = {
    .name = TYPE_BOCHS_DISPLAY,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = vmstate_bochs_display_fields,
};

// The size and EDID values are used once, in realize. The default of 16 MiB is already a power of
// two and is kept as is.
const DeviceProperty bochs_display_properties[] = {
    DEFINE_PROP_SIZE("vgamem", BochsDisplayState, vgamem, 16 * 1024 * 1024),
    DEFINE_PROP_BOOL("edid", BochsDisplayState, enable_edid, true),
    DEFINE_PROP_UINT32("xres", BochsDisplayState, edid_info.prefx, 0),
    DEFINE_PROP_UINT32("yres", BochsDisplayState, edid_info.prefy, 0),
    DEFINE_PROP_UINT32("xmax", BochsDisplayState, edid_info.maxx, 0),
    DEFINE_PROP_UINT32("ymax", BochsDisplayState, edid_info.maxy, 0),
    DEFINE_PROP_UINT32("refresh_rate", BochsDisplayState, edid_info.refresh_rate, 0),
};

void bochs_display_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // Together with the revision set in realize, the guest reads the class dword as 0x03800002 and
    // the ID dword as 0x11111234.
    k->class_id = 0x0380;
    k->vendor_id = 0x1234;
    k->device_id = 0x1111;
    k->realize = bochs_display_realize;
    k->exit = bochs_display_exit;
    dc->vmsd = &vmstate_bochs_display;
    device_class_set_props(dc, bochs_display_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
}

// Naming both interfaces lets the device sit on either kind of bus, which realize then tells
// apart. The empty entry ends the list.
const InterfaceRef bochs_display_interfaces[] = {
    {INTERFACE_PCIE_DEVICE},
    {INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {},
};

const TypeDescriptor bochs_display_types[] = {
    {
        .name = TYPE_BOCHS_DISPLAY,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(BochsDisplayState),
        .instance_init = bochs_display_init,
        .class_init = bochs_display_class_init,
        .interfaces = bochs_display_interfaces,
    },
};

}  // namespace

DEFINE_TYPES(bochs_display_types)
