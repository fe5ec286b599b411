// "ramfb" and the RAM framebuffer core. The guest's 28-byte record in
// "etc/ramfb" (big-endian: address, DRM fourcc, flags, width, height,
// stride) is checked whole after every write: sizes and format in range, a
// stride pixman can use, and the whole picture in guest RAM. A record that
// fails any check changes nothing; one that passes maps the memory and
// becomes the console's surface at the next refresh.
#include "hw/display/ramfb.h"

#include <limits.h>
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/core/loader.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/module.h"

#define TYPE_RAMFB_DEVICE "ramfb"

struct __attribute__((packed)) RamfbCfg {
    uint64_t addr;
    uint32_t fourcc;
    uint32_t flags;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
};
static_assert(sizeof(RamfbCfg) == 28, "the record of etc/ramfb");

struct RamfbState {
    DisplaySurface *ds;
    uint32_t width, height;
    RamfbCfg cfg;
};

namespace {

constexpr uint32_t kMinSize = 16;
constexpr uint32_t kMaxWidth = 16000;
constexpr uint32_t kMaxHeight = 12000;

struct RamfbMapping {
    void *ptr;
    hwaddr len;
};

void ramfb_unmap(pixman_image_t *, void *data)
{
    RamfbMapping *m = (RamfbMapping *)data;
    physical_memory_unmap(m->ptr, m->len, false, 0);
    g_free(m);
}

// A surface over LEN bytes of guest RAM at ADDR, or null when any of them
// is not RAM (a bounced window over device memory would show a copy).
DisplaySurface *ramfb_create_surface(uint64_t addr, uint64_t len, uint32_t width, uint32_t height,
                                     pixman_format_code_t format, uint32_t stride)
{
    hwaddr mapped = len;
    void *ptr = physical_memory_map(addr, &mapped, false);
    if (!ptr) {
        return nullptr;
    }
    ram_addr_t offset;
    if (mapped < len || !memory_region_from_host(ptr, &offset)) {
        physical_memory_unmap(ptr, mapped, false, 0);
        return nullptr;
    }
    DisplaySurface *surface =
        yavo_create_displaysurface_from((int)width, (int)height, format, (int)stride, (uint8_t *)ptr);
    RamfbMapping *m = g_new(RamfbMapping, 1);
    m->ptr = ptr;
    m->len = mapped;
    pixman_image_set_destroy_function(surface->image, ramfb_unmap, m);
    return surface;
}

void ramfb_apply(RamfbState *s)
{
    uint64_t addr = GUINT64_FROM_BE(s->cfg.addr);
    uint32_t fourcc = GUINT32_FROM_BE(s->cfg.fourcc);
    uint32_t width = GUINT32_FROM_BE(s->cfg.width);
    uint32_t height = GUINT32_FROM_BE(s->cfg.height);
    uint32_t stride = GUINT32_FROM_BE(s->cfg.stride);
    pixman_format_code_t format = yavo_drm_format_to_pixman(fourcc);
    if (width < kMinSize || width > kMaxWidth || height < kMinSize || height > kMaxHeight || !format) {
        return;
    }
    // At most 16000 * 32 / 8 bytes a line.
    uint32_t linesize = width * PIXMAN_FORMAT_BPP(format) / 8;
    if (stride == 0) {
        stride = linesize;
    }
    // Rows must not overlap, and pixman takes whole 32-bit words a row and
    // an int stride.
    if (stride < linesize || stride % 4 != 0 || stride > INT_MAX) {
        return;
    }
    uint64_t size = (uint64_t)(height - 1) * stride + linesize;
    if (addr + size < addr) {
        return;
    }
    DisplaySurface *surface = ramfb_create_surface(addr, size, width, height, format, stride);
    if (!surface) {
        return;
    }
    s->width = width;
    s->height = height;
    if (s->ds) {
        yavo_free_displaysurface(s->ds);
    }
    s->ds = surface;
}

void ramfb_fw_cfg_write(void *opaque, off_t, size_t) { ramfb_apply((RamfbState *)opaque); }

int ramfb_post_load(void *opaque, int)
{
    ramfb_apply((RamfbState *)opaque);
    return 0;
}

const SavedStateField ramfb_vmstate_fields[] = {
    vmstate_field("cfg", offsetof(RamfbState, cfg), sizeof(RamfbCfg), &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

}  // namespace

const SavedStateDescription ramfb_vmstate = {
    .name = "ramfb",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ramfb_post_load,
    .fields = ramfb_vmstate_fields,
};

RamfbState *ramfb_setup(bool use_legacy_rom, Error **errp)
{
    FWCfgDevice *fw_cfg = fw_cfg_find();
    if (!fw_cfg || !fw_cfg->dma_enabled) {
        error_setg(errp, "ramfb device requires fw_cfg with DMA");
        return nullptr;
    }
    RamfbState *s = g_new0(RamfbState, 1);
    // The firmware bundle carries no VGA BIOS for this device: the ROM is
    // registered only when the firmware path holds one, so that a board
    // that asks for it by default starts quietly without it.
    if (use_legacy_rom) {
        char *path = yavo_find_file(YAVO_FILE_TYPE_BIOS, "vgabios-ramfb.bin");
        if (path) {
            rom_add_vga("vgabios-ramfb.bin");
            g_free(path);
        }
    }
    fw_cfg_add_file_callback(fw_cfg, "etc/ramfb", nullptr, ramfb_fw_cfg_write, s, &s->cfg, sizeof(s->cfg), false);
    return s;
}

void ramfb_display_update(YavoConsole *con, RamfbState *s)
{
    if (!s->width || !s->height) {
        return;
    }
    if (s->ds) {
        yavo_console_set_surface(con, s->ds);
        s->ds = nullptr;
    }
    yavo_console_update_full(con);
}

// ---------------------------------------------------------------------------
// The standalone device

namespace {

struct RamfbStandaloneState {
    SysBusDevice parent_obj;
    YavoConsole *con;
    RamfbState *state;
    bool migrate;
    bool use_legacy_x86_rom;
};

RamfbStandaloneState *RAMFB(void *obj) { return OBJECT_CHECK(RamfbStandaloneState, obj, TYPE_RAMFB_DEVICE); }

bool ramfb_gfx_update(void *opaque)
{
    RamfbStandaloneState *d = (RamfbStandaloneState *)opaque;
    ramfb_display_update(d->con, d->state);
    return true;
}

const GraphicConsoleHwOps ramfb_gfx_ops = {
    .gfx_update = ramfb_gfx_update,
};

void ramfb_realizefn(DeviceState *dev, Error **errp)
{
    RamfbStandaloneState *d = RAMFB(dev);
    // The fw_cfg check comes first, so that a refused device leaves no
    // console behind.
    d->state = ramfb_setup(d->use_legacy_x86_rom, errp);
    if (d->state) {
        d->con = yavo_graphic_console_create(dev, 0, &ramfb_gfx_ops, d);
    }
}

bool ramfb_migrate_needed(void *opaque) { return RAMFB(opaque)->migrate; }

const SavedStateField ramfb_dev_vmstate_fields[] = {
    {"state", offsetof(RamfbStandaloneState, state), sizeof(RamfbState), 0, 0, 0, 0, nullptr,
     VMS_NESTED | VMS_DEREF, &ramfb_vmstate, 0, 0, nullptr},
    vmstate_end_of_fields(),
};

const SavedStateDescription ramfb_dev_vmstate = {
    .name = "ramfb-dev",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ramfb_migrate_needed,
    .fields = ramfb_dev_vmstate_fields,
};

const DeviceProperty ramfb_properties[] = {
    DEFINE_PROP_BOOL("x-migrate", RamfbStandaloneState, migrate, true),
    DEFINE_PROP_BOOL("use-legacy-x86-rom", RamfbStandaloneState, use_legacy_x86_rom, false),
};

void ramfb_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    dc->vmsd = &ramfb_dev_vmstate;
    dc->realize = ramfb_realizefn;
    dc->desc = "ram framebuffer standalone device";
    device_class_set_props(dc, ramfb_properties);
}

const TypeDescriptor ramfb_types[] = {
    {
        .name = TYPE_RAMFB_DEVICE,
        .parent = TYPE_DYNAMIC_SYS_BUS_DEVICE,
        .instance_size = sizeof(RamfbStandaloneState),
        .class_init = ramfb_class_initfn,
    },
};

}  // namespace

DEFINE_TYPES(ramfb_types)
