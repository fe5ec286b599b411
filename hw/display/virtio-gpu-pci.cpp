// The PCI carriers of the 2D virtio GPU, both modern only: "virtio-gpu-pci",
// a plain display controller, and "virtio-vga", which adds a standard VGA
// (video memory in BAR 0, the VGA register blocks at the start of the
// virtio memory BAR) whose picture head 0 shows until the guest driver
// binds a resource to a head.
#include <glib.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/display/vga_int.h"
#include "hw/display/virtio-gpu.h"
#include "hw/pci/pci_regs.h"
#include "hw/virtio/virtio-pci.h"
#include "util/error.h"
#include "yom/object.h"

// Wraps an embedded virtio GPU in a PCI function and realizes it on the proxy's virtio bus.
// Instance init creates the GPU as a child and points vgpu at its base state. The realize hooks
// pick BARs and force modern mode before they realize the child, and touch the consoles only once
// that has succeeded. The VGA variant then replaces the callbacks of head 0's console; its
// refresh, invalidate and text callbacks test vgpu->enable on each call to choose between the GPU
// and the VGA core. An abstract base type carries the class behaviour and a concrete type set adds
// the embedded device.
#define TYPE_VIRTIO_GPU_PCI_BASE "virtio-gpu-pci-base"
#define TYPE_VIRTIO_VGA_BASE "virtio-vga-base"

// vgpu points at the base state inside vdev, so the shared helpers work on VirtioGpuBaseState
// alone. parent_obj must stay the first member because realize and init cast the proxy or object
// pointer straight to this struct.
typedef struct VirtioGpuPciState {
    VirtioPCIProxy parent_obj;
    VirtioGpuBaseState *vgpu;
    MemoryRegion hostmem;
    VirtioGpuState vdev;
} VirtioGpuPciState;

typedef struct VirtioVgaState {
    VirtioPCIProxy parent_obj;
    VGACoreState vga;
    MemoryRegion vga_mrs[4];
    VirtioGpuBaseState *vgpu;
    MemoryRegion hostmem;
    // True once a refresh has come from the GPU. The update callback uses it to notice the return
    // to the VGA picture; it is not part of the saved state.
    bool showing_gpu;
    VirtioGpuState vdev;
} VirtioVgaState;

typedef struct VirtioVgaClass {
    VirtioPCIClass parent_class;
    // The parent's reset handlers, stored when class_init installs its own hold phase, so that
    // virtio_vga_base_reset_hold can still call them.
    ResettablePhases parent_phases;
} VirtioVgaClass;

#define VIRTIO_VGA_BASE(obj) OBJECT_CHECK(VirtioVgaState, (obj), TYPE_VIRTIO_VGA_BASE)
#define VIRTIO_VGA_BASE_GET_CLASS(obj) OBJECT_GET_CLASS(VirtioVgaClass, (obj), TYPE_VIRTIO_VGA_BASE)

// The host-visible memory window: MSI-X in BAR 1, the virtio registers in
// BAR 2, the (always empty) window in BAR 4.
static bool virtio_gpu_hostmem_window(VirtioPCIProxy *vpci_dev, VirtioGpuBaseState *g, MemoryRegion *mr,
                                      Error **errp)
{
    uint64_t size = g->conf.hostmem;
    // Zero is the property's default and means no window: nothing is registered and the BAR
    // numbers stay as the caller left them.
    if (!size) return true;
    // PCI BAR sizes are powers of two. Such a number shares no bit with its predecessor:
    // 0x10000000 & 0x0FFFFFFF is 0, while 0x18000000 & 0x17FFFFFF leaves 0x10000000 and is
    // refused.
    if (size & (size - 1)) {
        error_setg(errp, "hostmem must be a power of two");
        return false;
    }
    // A 64-bit BAR takes two consecutive slots, so a window at 4 also uses 5, and the MSI-X table
    // and virtio registers are placed below it.
    vpci_dev->msix_bar_idx = 1;
    vpci_dev->modern_mem_bar_idx = 2;
    memory_region_init(mr, OBJECT(g), "virtio-gpu-hostmem", size);
    pci_register_bar(&vpci_dev->pci_dev, 4,
                     PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64, mr);
    virtio_pci_add_shm_cap(vpci_dev, 4, 0, size, 1);
    return true;
}

static void virtio_gpu_link_consoles(VirtioGpuBaseState *g, VirtioPCIProxy *vpci_dev)
{
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        // Call this only after the GPU is realized, when the consoles exist. A link that cannot be
        // set then is a programming error, so error_abort ends the process.
        object_property_set_link(OBJECT(g->scanout[i].con), "device", OBJECT(vpci_dev), &error_abort);
    }
}

// ---------------------------------------------------------------------------
// virtio-gpu-pci

static void virtio_gpu_pci_base_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtioGpuPciState *vgpu = reinterpret_cast<VirtioGpuPciState *>(vpci_dev);
    VirtioGpuBaseState *g = vgpu->vgpu;
    // A bad hostmem size has to stop realize here, before the child device exists on the bus.
    if (!virtio_gpu_hostmem_window(vpci_dev, g, &vgpu->hostmem, errp)) return;
    vpci_dev->disable_modern = false;
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    if (!ydev_realize(DEVICE(g), &vpci_dev->bus.parent_obj, errp)) return;
    virtio_gpu_link_consoles(g, vpci_dev);
}

static const DeviceProperty virtio_gpu_pci_base_properties[] = {
    DEFINE_PROP_BIT("ioeventfd", VirtioPCIProxy, flags, 1, false),
    DEFINE_VIRTIO_PCI_VECTORS(3),
};

static void virtio_gpu_pci_base_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    device_class_set_props(dc, virtio_gpu_pci_base_properties);
    dc->hotpluggable = false;
    k->realize = virtio_gpu_pci_base_realize;
    pcidev_k->class_id = 0x0380;
}

static void virtio_gpu_initfn(Object *obj)
{
    VirtioGpuPciState *dev = reinterpret_cast<VirtioGpuPciState *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_GPU);
    // Realize and the console callbacks dereference vgpu without a test, so it has to be set
    // during instance init.
    dev->vgpu = &dev->vdev.parent_obj;
}

// ---------------------------------------------------------------------------
// virtio-vga

static int virtio_vga_base_get_flags(void *opaque)
{
    VirtioVgaState *vvga = static_cast<VirtioVgaState *>(opaque);
    return vvga->vgpu->hw_ops->get_flags(vvga->vgpu);
}

static void virtio_vga_base_invalidate_display(void *opaque)
{
    VirtioVgaState *vvga = static_cast<VirtioVgaState *>(opaque);
    if (vvga->vgpu->enable) {
        vvga->vgpu->hw_ops->invalidate(vvga->vgpu);
    } else {
        vvga->vga.hw_ops->invalidate(&vvga->vga);
    }
}

// enable becomes 1 in virtio_gpu_do_set_scanout, for any head, so the change from the VGA picture
// to the GPU's takes effect at the next refresh without a separate notification.
static bool virtio_vga_base_update_display(void *opaque)
{
    VirtioVgaState *vvga = static_cast<VirtioVgaState *>(opaque);
    if (vvga->vgpu->enable) {
        vvga->showing_gpu = true;
        return vvga->vgpu->hw_ops->gfx_update(vvga->vgpu);
    }
    // Back from the GPU's picture (a reset): the VGA draws everything again.
    if (vvga->showing_gpu) {
        vvga->showing_gpu = false;
        vvga->vga.hw_ops->invalidate(&vvga->vga);
    }
    return vvga->vga.hw_ops->gfx_update(&vvga->vga);
}

static void virtio_vga_base_text_update(void *opaque, console_ch_t *chardata)
{
    VirtioVgaState *vvga = static_cast<VirtioVgaState *>(opaque);
    if (vvga->vgpu->enable) {
        // text_update is optional in both cores. An enabled GPU without one leaves chardata
        // untouched instead of falling back to VGA text that is no longer on show.
        if (vvga->vgpu->hw_ops->text_update) vvga->vgpu->hw_ops->text_update(vvga->vgpu, chardata);
    } else if (vvga->vga.hw_ops->text_update) {
        vvga->vga.hw_ops->text_update(&vvga->vga, chardata);
    }
}

static void virtio_vga_base_ui_info(void *opaque, uint32_t idx, const void *info)
{
    VirtioVgaState *vvga = static_cast<VirtioVgaState *>(opaque);
    // This does not depend on enable: the GPU gets display information from the user interface
    // even while the VGA picture is showing.
    if (vvga->vgpu->hw_ops->ui_info) vvga->vgpu->hw_ops->ui_info(vvga->vgpu, idx, info);
}

static void virtio_vga_base_gl_block(void *opaque, bool block)
{
    VirtioVgaState *vvga = static_cast<VirtioVgaState *>(opaque);
    if (vvga->vgpu->hw_ops->gl_block) vvga->vgpu->hw_ops->gl_block(vvga->vgpu, block);
}

static const GraphicConsoleHwOps virtio_vga_base_ops = {
    .get_flags = virtio_vga_base_get_flags,
    .invalidate = virtio_vga_base_invalidate_display,
    .gfx_update = virtio_vga_base_update_display,
    .text_update = virtio_vga_base_text_update,
    .ui_info = virtio_vga_base_ui_info,
    .gl_block = virtio_vga_base_gl_block,
};

static constexpr SavedStateField vga_field()
{
    SavedStateField f = vmstate_field("vga", offsetof(VirtioVgaState, vga), sizeof(VGACoreState), nullptr, VMS_NESTED);
    f.nested = &vmstate_vga_common;
    return f;
}

static const SavedStateField vmstate_virtio_vga_fields[] = {
    vga_field(),
    vmstate_end_of_fields(),
};

// Covers the VGA core alone. The embedded GPU is a device of its own and brings its own
// description.
static const SavedStateDescription vmstate_virtio_vga_base = {
    .name = "virtio-vga",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_virtio_vga_fields,
};

static void virtio_vga_base_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtioVgaState *vvga = VIRTIO_VGA_BASE(vpci_dev);
    VirtioGpuBaseState *g = vvga->vgpu;
    VGACoreState *vga = &vvga->vga;
    PCIDevice *pdev = &vpci_dev->pci_dev;

    // vga_common_init sizes the video memory from this value, so it has to be set first.
    vga->vgamem_mb = 8;
    if (!vga_common_init(vga, OBJECT(vpci_dev), errp)) return;
    vga_init(vga, OBJECT(vpci_dev), pci_address_space(pdev), pci_address_space_io(pdev), true);
    pci_register_bar(pdev, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &vga->vram_region);

    vpci_dev->modern_io_bar_idx = 5;
    if (g->conf.hostmem) {
        if (!virtio_gpu_hostmem_window(vpci_dev, g, &vvga->hostmem, errp)) return;
    } else {
        // Without a window BAR 4 is free for MSI-X. The virtio registers are in BAR 2 either way,
        // so the VGA blocks have the same place in both layouts.
        vpci_dev->modern_mem_bar_idx = 2;
        vpci_dev->msix_bar_idx = 4;
    }
    // Shrinking two regions makes room at the start of the BAR for the VGA blocks when queues do
    // not get a page each.
    if (!(vpci_dev->flags & VIRTIO_PCI_FLAG_PAGE_PER_VQ)) {
        vpci_dev->regs[VIRTIO_PCI_REGION_COMMON].size /= 2;
        vpci_dev->regs[VIRTIO_PCI_REGION_ISR].size /= 2;
    }
    // The virtio regions sit at the end of the BAR; its start is the VGA's.
    uint32_t offset = (uint32_t)memory_region_size(&vpci_dev->modern_bar);
    // Regions are stacked downward from the end of the BAR, so the common region comes out lowest.
    // For instance, a 0x4000 byte BAR with sizes 0x1000, 0x1000, 0x800 and 0x800 in this order
    // gives offsets 0x3000, 0x2000, 0x1800 and 0x1000, leaving the first 0x1000 bytes free. The
    // offsets must be final before the child is realized below.
    static const int order[] = {VIRTIO_PCI_REGION_NOTIFY, VIRTIO_PCI_REGION_DEVICE, VIRTIO_PCI_REGION_ISR,
                                VIRTIO_PCI_REGION_COMMON};
    for (int r : order) {
        offset -= vpci_dev->regs[r].size;
        vpci_dev->regs[r].offset = offset;
    }

    vpci_dev->disable_modern = false;
    vpci_dev->disable_legacy = ON_OFF_AUTO_ON_;
    if (!ydev_realize(DEVICE(g), &vpci_dev->bus.parent_obj, errp)) return;

    pci_std_vga_mmio_region_init(vga, OBJECT(vvga), &vpci_dev->modern_bar, vvga->vga_mrs, true, nullptr, nullptr);
    // The VGA core draws on the GPU's first console instead of creating one. Replacing that
    // console's callbacks is what routes its refreshes through the selection functions above.
    vga->con = g->scanout[0].con;
    yavo_graphic_console_set_hwops(vga->con, &virtio_vga_base_ops, vvga);
    virtio_gpu_link_consoles(g, vpci_dev);
}

static void virtio_vga_base_reset_hold(Object *obj, ResetType type)
{
    VirtioVgaClass *klass = VIRTIO_VGA_BASE_GET_CLASS(obj);
    VirtioVgaState *vvga = VIRTIO_VGA_BASE(obj);
    // The parent's hold phase runs first and may be null. Dirty logging is started again after the
    // VGA reset so that later guest writes to video memory are noticed by the refresh.
    if (klass->parent_phases.hold) klass->parent_phases.hold(obj, type);
    vga_common_reset(&vvga->vga);
    vga_dirty_log_start(&vvga->vga);
}

static bool virtio_vga_get_big_endian_fb(Object *obj, Error **errp)
{
    (void)errp;
    return VIRTIO_VGA_BASE(obj)->vga.big_endian_fb;
}

static void virtio_vga_set_big_endian_fb(Object *obj, bool value, Error **errp)
{
    (void)errp;
    VIRTIO_VGA_BASE(obj)->vga.big_endian_fb = value;
}

static void virtio_vga_base_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    VirtioVgaClass *v = reinterpret_cast<VirtioVgaClass *>(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    device_class_set_props(dc, virtio_gpu_pci_base_properties);
    dc->vmsd = &vmstate_virtio_vga_base;
    dc->hotpluggable = false;
    resettable_class_set_parent_phases(rc, nullptr, virtio_vga_base_reset_hold, nullptr, &v->parent_phases);
    k->realize = virtio_vga_base_realize;
    pcidev_k->romfile = "vgabios-virtio.bin";
    pcidev_k->class_id = 0x0300;
    object_class_property_add_bool(klass, "big-endian-framebuffer", virtio_vga_get_big_endian_fb,
                                   virtio_vga_set_big_endian_fb);
}

static void virtio_vga_inst_initfn(Object *obj)
{
    VirtioVgaState *dev = reinterpret_cast<VirtioVgaState *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_GPU);
    dev->vgpu = &dev->vdev.parent_obj;
}

// ---------------------------------------------------------------------------
// Types

static void virtio_gpu_pci_register_types(void)
{
    static const TypeDescriptor gpu_pci_base = {
        .name = TYPE_VIRTIO_GPU_PCI_BASE,
        .parent = TYPE_VIRTIO_PCI,
        .instance_size = sizeof(VirtioGpuPciState),
        .abstract = true,
        .class_init = virtio_gpu_pci_base_class_init,
    };
    type_register_static(&gpu_pci_base);
    static const VirtioPCITypeSet gpu_pci = {
        .generic_name = "virtio-gpu-pci",
        .parent = TYPE_VIRTIO_GPU_PCI_BASE,
        .instance_size = sizeof(VirtioGpuPciState),
        .instance_init = virtio_gpu_initfn,
    };
    virtio_pci_types_register(&gpu_pci);
}

static void virtio_vga_register_types(void)
{
    // class_size must cover VirtioVgaClass here and in the concrete type, because class_init
    // stores parent_phases behind the VirtioPCIClass part.
    static const TypeDescriptor vga_base = {
        .name = TYPE_VIRTIO_VGA_BASE,
        .parent = TYPE_VIRTIO_PCI,
        .instance_size = sizeof(VirtioVgaState),
        .abstract = true,
        .class_size = sizeof(VirtioVgaClass),
        .class_init = virtio_vga_base_class_init,
    };
    type_register_static(&vga_base);
    static const VirtioPCITypeSet vga = {
        .generic_name = "virtio-vga",
        .parent = TYPE_VIRTIO_VGA_BASE,
        .instance_size = sizeof(VirtioVgaState),
        .class_size = sizeof(VirtioVgaClass),
        .instance_init = virtio_vga_inst_initfn,
    };
    virtio_pci_types_register(&vga);
}

type_init(virtio_gpu_pci_register_types)
type_init(virtio_vga_register_types)
