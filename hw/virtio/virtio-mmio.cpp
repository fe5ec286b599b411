// The virtio MMIO transport: one 512-byte register window and one
// interrupt line carrying one virtio device, in the version 1 (legacy,
// page-frame queues) or version 2 (64-bit ring addresses) layout; and the
// ACPI description of a row of such windows.
#include "hw/virtio/virtio-mmio.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/acpi/aml-build.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-internal.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Emulates a register window through which a guest driver finds, configures and runs a virtio
// device. Guest accesses arrive at virtio_mmio_read and virtio_mmio_write, which look up the
// plugged device, pass offsets from 0x100 up to its configuration space and treat the rest as
// 32-bit registers. Queue registers act on the queue chosen by the device's queue_sel. In the
// version 2 layout, ring addresses and feature words gather in the proxy and reach the device when
// QUEUE_READY or STATUS is written. In the other direction, the bus hooks drive the interrupt line
// from isr and save the proxy's state.
enum {
    VIRTIO_MMIO_MAGIC_VALUE = 0x000,
    VIRTIO_MMIO_VERSION = 0x004,
    VIRTIO_MMIO_DEVICE_ID = 0x008,
    VIRTIO_MMIO_VENDOR_ID = 0x00c,
    VIRTIO_MMIO_DEVICE_FEATURES = 0x010,
    VIRTIO_MMIO_DEVICE_FEATURES_SEL = 0x014,
    VIRTIO_MMIO_DRIVER_FEATURES = 0x020,
    VIRTIO_MMIO_DRIVER_FEATURES_SEL = 0x024,
    VIRTIO_MMIO_GUEST_PAGE_SIZE = 0x028,
    VIRTIO_MMIO_QUEUE_SEL = 0x030,
    VIRTIO_MMIO_QUEUE_NUM_MAX = 0x034,
    VIRTIO_MMIO_QUEUE_NUM = 0x038,
    VIRTIO_MMIO_QUEUE_ALIGN = 0x03c,
    VIRTIO_MMIO_QUEUE_PFN = 0x040,
    VIRTIO_MMIO_QUEUE_READY = 0x044,
    VIRTIO_MMIO_QUEUE_NOTIFY = 0x050,
    VIRTIO_MMIO_INTERRUPT_STATUS = 0x060,
    VIRTIO_MMIO_INTERRUPT_ACK = 0x064,
    VIRTIO_MMIO_STATUS = 0x070,
    VIRTIO_MMIO_QUEUE_DESC_LOW = 0x080,
    VIRTIO_MMIO_QUEUE_DESC_HIGH = 0x084,
    VIRTIO_MMIO_QUEUE_AVAIL_LOW = 0x090,
    VIRTIO_MMIO_QUEUE_AVAIL_HIGH = 0x094,
    VIRTIO_MMIO_QUEUE_USED_LOW = 0x0a0,
    VIRTIO_MMIO_QUEUE_USED_HIGH = 0x0a4,
    VIRTIO_MMIO_SHM_LEN_LOW = 0x0b0,
    VIRTIO_MMIO_SHM_LEN_HIGH = 0x0b4,
    VIRTIO_MMIO_CONFIG_GENERATION = 0x0fc,
    VIRTIO_MMIO_CONFIG = 0x100,
};

#define VIRT_MAGIC 0x74726976u  // "virt"
#define VIRT_VENDOR 0x4f564159u // "YAVO"

// Gives null while no device is plugged into the bus, a case both access handlers and the
// interrupt hook test for.
static VirtIODevice *mmio_vdev(VirtioMMIOProxy *proxy) { return virtio_bus_get_device(&proxy->bus); }

// virtio_mmio_read asks this before its own switch, so a read of one of these offsets is logged
// and gives 0 in either layout.
static bool is_write_only(hwaddr off)
{
    switch (off) {
    case VIRTIO_MMIO_DEVICE_FEATURES_SEL:
    case VIRTIO_MMIO_DRIVER_FEATURES:
    case VIRTIO_MMIO_DRIVER_FEATURES_SEL:
    case VIRTIO_MMIO_GUEST_PAGE_SIZE:
    case VIRTIO_MMIO_QUEUE_SEL:
    case VIRTIO_MMIO_QUEUE_NUM:
    case VIRTIO_MMIO_QUEUE_ALIGN:
    case VIRTIO_MMIO_QUEUE_NOTIFY:
    case VIRTIO_MMIO_INTERRUPT_ACK:
    case VIRTIO_MMIO_QUEUE_DESC_LOW:
    case VIRTIO_MMIO_QUEUE_DESC_HIGH:
    case VIRTIO_MMIO_QUEUE_AVAIL_LOW:
    case VIRTIO_MMIO_QUEUE_AVAIL_HIGH:
    case VIRTIO_MMIO_QUEUE_USED_LOW:
    case VIRTIO_MMIO_QUEUE_USED_HIGH:
        return true;
    default:
        return false;
    }
}

// The reset a guest can ask for, by writing status 0 or a zero page frame. It disables the version
// 2 queues but keeps the selectors, the page shift and the collected ring addresses, which
// virtio_mmio_reset clears on top.
static void virtio_mmio_soft_reset(VirtioMMIOProxy *proxy)
{
    virtio_bus_reset(&proxy->bus);
    if (!proxy->legacy) {
        for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) proxy->vqs[i].enabled = false;
    }
}

static uint64_t virtio_mmio_read(void *opaque, hwaddr offset, unsigned size)
{
    VirtioMMIOProxy *proxy = static_cast<VirtioMMIOProxy *>(opaque);
    VirtIODevice *vdev = mmio_vdev(proxy);
    // DEVICE_ID falls into the default case and reads 0, which by the virtio standard tells a
    // driver to pass over the slot.
    if (!vdev) {
        // An empty slot: the identification registers only.
        switch (offset) {
        case VIRTIO_MMIO_MAGIC_VALUE:
            return VIRT_MAGIC;
        case VIRTIO_MMIO_VERSION:
            return proxy->legacy ? 1 : 2;
        case VIRTIO_MMIO_VENDOR_ID:
            return VIRT_VENDOR;
        default:
            return 0;
        }
    }
    if (offset >= VIRTIO_MMIO_CONFIG) {
        // Configuration offsets count from the end of the registers: a read at 0x104 reaches byte
        // 4 of the device's configuration.
        uint32_t addr = (uint32_t)(offset - VIRTIO_MMIO_CONFIG);
        bool modern = !proxy->legacy;
        switch (size) {
        case 1:
            return modern ? virtio_config_modern_readb(vdev, addr) : virtio_config_readb(vdev, addr);
        case 2:
            return modern ? virtio_config_modern_readw(vdev, addr) : virtio_config_readw(vdev, addr);
        case 4:
            return modern ? virtio_config_modern_readl(vdev, addr) : virtio_config_readl(vdev, addr);
        default:
            return 0;
        }
    }
    // Below 0x100 the registers are 32 bits wide. The configuration space above also takes 1 and 2
    // byte accesses, which is why this test comes after it.
    if (size != 4) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: wrong size access to register!\n", "virtio_mmio_read");
        return 0;
    }
    if (is_write_only(offset)) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: read of write-only register (0x%llx)\n",
                      "virtio_mmio_read", (unsigned long long)offset);
        return 0;
    }
    switch (offset) {
    case VIRTIO_MMIO_MAGIC_VALUE:
        return VIRT_MAGIC;
    case VIRTIO_MMIO_VERSION:
        return proxy->legacy ? 1 : 2;
    case VIRTIO_MMIO_DEVICE_ID:
        return vdev->device_id;
    case VIRTIO_MMIO_VENDOR_ID:
        return VIRT_VENDOR;
    case VIRTIO_MMIO_DEVICE_FEATURES:
        // The legacy layout has a single feature word, so selecting the upper one gives 0.
        if (proxy->legacy) {
            return proxy->host_features_sel ? 0 : (uint32_t)vdev->host_features.w[0];
        } else {
            VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
            // Features that exist for legacy drivers alone are masked out. The selector is 0 or 1,
            // so the shift is 0 or 32 and the guest reads bits 0 to 31 or 32 to 63.
            uint64_t f = vdev->host_features.w[0] & ~vdc->legacy_features;
            return (uint32_t)(f >> (32 * proxy->host_features_sel));
        }
    case VIRTIO_MMIO_QUEUE_NUM_MAX:
        // A ring size of 0 marks a queue the device doesn't have, and the driver learns this from
        // a maximum of 0.
        return vdev->vq[vdev->queue_sel].vring.num ? virtio_queue_get_max_num(vdev, vdev->queue_sel)
                                                   : 0;
    case VIRTIO_MMIO_QUEUE_PFN:
        if (!proxy->legacy) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: read from legacy register (0x%llx) in non-legacy mode\n",
                          "virtio_mmio_read", (unsigned long long)offset);
            return 0;
        }
        // The inverse of the QUEUE_PFN write: with a shift of 12, a queue at 0x10000 reads back as
        // 0x10, and an unset queue reads as 0.
        return (uint32_t)(virtio_queue_get_addr(vdev, vdev->queue_sel) >> proxy->guest_page_shift);
    case VIRTIO_MMIO_QUEUE_READY:
        if (proxy->legacy) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: read from non-legacy register (0x%llx) in legacy mode\n",
                          "virtio_mmio_read", (unsigned long long)offset);
            return 0;
        }
        return proxy->vqs[vdev->queue_sel].enabled;
    case VIRTIO_MMIO_INTERRUPT_STATUS:
        // Reading leaves the bits set; they are cleared by a write to INTERRUPT_ACK. The access is
        // atomic because isr is changed atomically elsewhere too.
        return __atomic_load_n(&vdev->isr, __ATOMIC_SEQ_CST);
    case VIRTIO_MMIO_STATUS:
        return vdev->status;
    case VIRTIO_MMIO_CONFIG_GENERATION:
        if (proxy->legacy) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: read from non-legacy register (0x%llx) in legacy mode\n",
                          "virtio_mmio_read", (unsigned long long)offset);
            return 0;
        }
        return vdev->generation;
    case VIRTIO_MMIO_SHM_LEN_LOW:
    case VIRTIO_MMIO_SHM_LEN_HIGH:
        // Both halves read as ones, giving a 64-bit length of -1, which in the virtio standard
        // means that the shared memory region doesn't exist.
        return 0xffffffff;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: bad register offset (0x%llx)\n", "virtio_mmio_read",
                      (unsigned long long)offset);
        return 0;
    }
}

// Registers of the page-frame queue setup, which virtio_mmio_write refuses in the version 2
// layout.
static bool legacy_only(hwaddr off)
{
    return off == VIRTIO_MMIO_GUEST_PAGE_SIZE || off == VIRTIO_MMIO_QUEUE_ALIGN ||
           off == VIRTIO_MMIO_QUEUE_PFN;
}

// Registers of the 64-bit ring setup, refused by virtio_mmio_write when the window is legacy.
static bool modern_only(hwaddr off)
{
    switch (off) {
    case VIRTIO_MMIO_QUEUE_READY:
    case VIRTIO_MMIO_QUEUE_DESC_LOW:
    case VIRTIO_MMIO_QUEUE_DESC_HIGH:
    case VIRTIO_MMIO_QUEUE_AVAIL_LOW:
    case VIRTIO_MMIO_QUEUE_AVAIL_HIGH:
    case VIRTIO_MMIO_QUEUE_USED_LOW:
    case VIRTIO_MMIO_QUEUE_USED_HIGH:
        return true;
    default:
        return false;
    }
}

// Tests run from the outside in: device present, configuration space, access width, layout, and
// then the register itself. A write that fails one of them changes nothing.
static void virtio_mmio_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    VirtioMMIOProxy *proxy = static_cast<VirtioMMIOProxy *>(opaque);
    VirtIODevice *vdev = mmio_vdev(proxy);
    if (!vdev) return;
    if (offset >= VIRTIO_MMIO_CONFIG) {
        uint32_t addr = (uint32_t)(offset - VIRTIO_MMIO_CONFIG);
        bool modern = !proxy->legacy;
        switch (size) {
        case 1:
            modern ? virtio_config_modern_writeb(vdev, addr, (uint32_t)value)
                   : virtio_config_writeb(vdev, addr, (uint32_t)value);
            break;
        case 2:
            modern ? virtio_config_modern_writew(vdev, addr, (uint32_t)value)
                   : virtio_config_writew(vdev, addr, (uint32_t)value);
            break;
        case 4:
            modern ? virtio_config_modern_writel(vdev, addr, (uint32_t)value)
                   : virtio_config_writel(vdev, addr, (uint32_t)value);
            break;
        }
        return;
    }
    if (size != 4) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: wrong size access to register!\n", "virtio_mmio_write");
        return;
    }
    // With the two layout tests done here, the cases below for registers of a single layout
    // needn't look at proxy->legacy again.
    if (proxy->legacy && modern_only(offset)) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write to non-legacy register (0x%llx) in legacy mode\n",
                      "virtio_mmio_write", (unsigned long long)offset);
        return;
    }
    if (!proxy->legacy && legacy_only(offset)) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write to legacy register (0x%llx) in non-legacy mode\n",
                      "virtio_mmio_write", (unsigned long long)offset);
        return;
    }
    uint32_t val = (uint32_t)value;
    // QUEUE_SEL stores values below VIRTIO_QUEUE_MAX and drops others, which keeps this a valid
    // index into proxy->vqs.
    uint16_t sel = vdev->queue_sel;
    switch (offset) {
    case VIRTIO_MMIO_DEVICE_FEATURES_SEL:
        // Reduced to 0 or 1, so a nonzero selector picks the upper word and the shift in the read
        // path stays below 64.
        proxy->host_features_sel = val ? 1 : 0;
        break;
    case VIRTIO_MMIO_DRIVER_FEATURES:
        if (proxy->legacy) {
            if (proxy->guest_features_sel) {
                yavo_log_mask(LOG_GUEST_ERROR,
                              "%s: attempt to write guest features with guest_features_sel > 0 in "
                              "legacy mode\n",
                              "virtio_mmio_write");
            } else {
                // A legacy driver has no FEATURES_OK step, so its features take effect at once.
                virtio_set_features(vdev, val);
            }
        } else {
            // The word is merely stored; both words go to the device together when STATUS is
            // written with FEATURES_OK. The selector is 0 or 1 and so stays inside the array.
            proxy->guest_features[proxy->guest_features_sel] = val;
        }
        break;
    case VIRTIO_MMIO_DRIVER_FEATURES_SEL:
        proxy->guest_features_sel = val ? 1 : 0;
        break;
    case VIRTIO_MMIO_GUEST_PAGE_SIZE:
        // Counts the trailing zero bits: a page size of 4096 gives a shift of 12. Zero is handled
        // apart because __builtin_ctz is undefined for it.
        proxy->guest_page_shift = val ? (uint32_t)__builtin_ctz(val) : 0;
        break;
    case VIRTIO_MMIO_QUEUE_SEL:
        // An out-of-range number is dropped and the earlier selection stays in force.
        if (val < VIRTIO_QUEUE_MAX) vdev->queue_sel = (uint16_t)val;
        break;
    case VIRTIO_MMIO_QUEUE_NUM:
        // The size is passed as an int, and the clamp keeps a value such as 0x80000000 from
        // turning negative.
        virtio_queue_set_num(vdev, sel, (int)MIN(val, (uint32_t)INT32_MAX));
        // Legacy rings lie one after another from a single base address, so their places depend on
        // the size and must be worked out again. Version 2 rings have addresses of their own; here
        // the size is also kept for QUEUE_READY.
        if (proxy->legacy) {
            virtio_queue_update_rings(vdev, sel);
        } else {
            virtio_init_region_cache(vdev, sel);
            proxy->vqs[sel].num = (uint16_t)val;
        }
        break;
    case VIRTIO_MMIO_QUEUE_ALIGN:
        virtio_queue_set_align(vdev, sel, (int)MIN(val, (uint32_t)INT32_MAX));
        break;
    case VIRTIO_MMIO_QUEUE_PFN:
        // Page frame 0 is the legacy way to reset the device, and it resets the whole device
        // rather than the selected queue. Otherwise the frame number is scaled by the guest's page
        // size: 0x10 with a shift of 12 gives 0x10000.
        if (val == 0) {
            virtio_mmio_soft_reset(proxy);
        } else {
            virtio_queue_set_addr(vdev, sel, (hwaddr)val << proxy->guest_page_shift);
        }
        break;
    case VIRTIO_MMIO_QUEUE_READY:
        if (val) {
            VirtioMMIOQueue *q = &proxy->vqs[sel];
            // Hands the collected values to the device in one go, joining the halves: desc[1] = 1
            // and desc[0] = 0x2000 give 0x100002000. The queue is marked enabled once its size and
            // rings are in place.
            virtio_queue_set_num(vdev, sel, q->num);
            virtio_queue_set_rings(vdev, sel, (uint64_t)q->desc[1] << 32 | q->desc[0],
                                   (uint64_t)q->avail[1] << 32 | q->avail[0],
                                   (uint64_t)q->used[1] << 32 | q->used[0]);
            q->enabled = true;
        } else {
            proxy->vqs[sel].enabled = false;
        }
        break;
    case VIRTIO_MMIO_QUEUE_NOTIFY: {
        // The low half names the queue, and with NOTIFICATION_DATA the high half carries the
        // driver's available index: 0x00050002 means queue 2, index 5. The index must be stored
        // before the notify call, which may start work on the queue.
        unsigned n = val & 0xffff;
        if (n < VIRTIO_QUEUE_MAX && virtio_queue_get_num(vdev, n)) {
            if (virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFICATION_DATA)) {
                virtio_queue_set_shadow_avail_idx(virtio_get_queue(vdev, n), val >> 16);
            }
            virtio_queue_notify(vdev, n);
        }
        break;
    }
    case VIRTIO_MMIO_INTERRUPT_ACK:
        // Clears the acknowledged bits and leaves the rest: with isr at 3, writing 1 leaves 2, and
        // the line stays raised. The update afterwards lowers it once isr reaches 0.
        __atomic_fetch_and(&vdev->isr, (uint8_t)~val, __ATOMIC_SEQ_CST);
        virtio_update_irq(vdev);
        break;
    case VIRTIO_MMIO_STATUS:
        // Direct notification is stopped before the status drops DRIVER_OK and started after it
        // has been set, so notifiers don't serve a device that isn't running.
        if (!(val & VIRTIO_CONFIG_S_DRIVER_OK)) virtio_bus_stop_ioeventfd(&proxy->bus);
        // The features must reach the device before the status does, so that it judges FEATURES_OK
        // against what the driver has just accepted.
        if (!proxy->legacy && (val & VIRTIO_CONFIG_S_FEATURES_OK)) {
            virtio_set_features(vdev, (uint64_t)proxy->guest_features[1] << 32 | proxy->guest_features[0]);
        }
        virtio_set_status(vdev, val & 0xff);
        if (val & VIRTIO_CONFIG_S_DRIVER_OK) virtio_bus_start_ioeventfd(&proxy->bus);
        // Tests the status the device now holds and not the written value; 0 is the driver's
        // request for a reset.
        if (vdev->status == 0) virtio_mmio_soft_reset(proxy);
        break;
    case VIRTIO_MMIO_QUEUE_DESC_LOW:
        proxy->vqs[sel].desc[0] = val;
        break;
    case VIRTIO_MMIO_QUEUE_DESC_HIGH:
        proxy->vqs[sel].desc[1] = val;
        break;
    case VIRTIO_MMIO_QUEUE_AVAIL_LOW:
        proxy->vqs[sel].avail[0] = val;
        break;
    case VIRTIO_MMIO_QUEUE_AVAIL_HIGH:
        proxy->vqs[sel].avail[1] = val;
        break;
    case VIRTIO_MMIO_QUEUE_USED_LOW:
        proxy->vqs[sel].used[0] = val;
        break;
    case VIRTIO_MMIO_QUEUE_USED_HIGH:
        proxy->vqs[sel].used[1] = val;
        break;
    case VIRTIO_MMIO_MAGIC_VALUE:
    case VIRTIO_MMIO_VERSION:
    case VIRTIO_MMIO_DEVICE_ID:
    case VIRTIO_MMIO_VENDOR_ID:
    case VIRTIO_MMIO_DEVICE_FEATURES:
    case VIRTIO_MMIO_QUEUE_NUM_MAX:
    case VIRTIO_MMIO_INTERRUPT_STATUS:
    case VIRTIO_MMIO_CONFIG_GENERATION:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write to read-only register (0x%llx)\n",
                      "virtio_mmio_write", (unsigned long long)offset);
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: bad register offset (0x%llx)\n", "virtio_mmio_write",
                      (unsigned long long)offset);
        break;
    }
}

// Legacy registers follow the byte order of the guest CPU, so this table differs from the version
// 2 one in endianness alone.
static const MemoryRegionAccessOps virtio_legacy_mem_ops = {
    .read = virtio_mmio_read,
    .write = virtio_mmio_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};

// The version 2 layout is little-endian whatever the guest CPU is.
static const MemoryRegionAccessOps virtio_mem_ops = {
    .read = virtio_mmio_read,
    .write = virtio_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};

// --- bus hooks ---

static VirtioMMIOProxy *to_mmio(DeviceState *d) { return VIRTIO_MMIO(d); }

// The line is a level, not a pulse: it is high as long as isr has a bit set. There is one line for
// the whole device, so the vector has no use here.
static void virtio_mmio_update_irq(DeviceState *d, uint16_t vector)
{
    (void)vector;
    VirtioMMIOProxy *proxy = to_mmio(d);
    VirtIODevice *vdev = mmio_vdev(proxy);
    if (!vdev) return;
    yavo_set_irq(proxy->irq, __atomic_load_n(&vdev->isr, __ATOMIC_SEQ_CST) != 0);
}

// Writes three 32-bit values, which virtio_mmio_load_config must read back in the same order.
static void virtio_mmio_save_config(DeviceState *d, YAVOFile *f)
{
    VirtioMMIOProxy *proxy = to_mmio(d);
    yavo_put_be32(f, proxy->host_features_sel);
    yavo_put_be32(f, proxy->guest_features_sel);
    yavo_put_be32(f, proxy->guest_page_shift);
}

static int virtio_mmio_load_config(DeviceState *d, YAVOFile *f)
{
    VirtioMMIOProxy *proxy = to_mmio(d);
    // Selectors are 0 or 1; a page shift past the address width is refused.
    proxy->host_features_sel = yavo_get_be32(f) ? 1 : 0;
    proxy->guest_features_sel = yavo_get_be32(f) ? 1 : 0;
    uint32_t shift = yavo_get_be32(f);
    // A shift of 64 or more would be undefined for the 64-bit addresses it is applied to. The old
    // shift stays when the value is refused, but the selectors have already been replaced.
    if (shift > 63) return -EINVAL;
    proxy->guest_page_shift = shift;
    // The reads above aren't checked one by one; a stream that failed or ended early shows up
    // here.
    return yavo_file_get_error(f);
}

// The mirror of put_mmio_queues: order and widths must match it exactly. Records have a fixed size
// of 2 + 1 + 6 * 4 = 27 bytes and carry no index, so one field out of step would shift the rest.
static int get_mmio_queues(YAVOFile *f, void *pv, size_t, const SavedStateField *)
{
    VirtioMMIOProxy *proxy = static_cast<VirtioMMIOProxy *>(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtioMMIOQueue *q = &proxy->vqs[i];
        q->num = yavo_get_be16(f);
        q->enabled = yavo_get_byte(f) != 0;
        for (int k = 0; k < 2; k++) q->desc[k] = yavo_get_be32(f);
        for (int k = 0; k < 2; k++) q->avail[k] = yavo_get_be32(f);
        for (int k = 0; k < 2; k++) q->used[k] = yavo_get_be32(f);
    }
    return yavo_file_get_error(f);
}

// Writes the full table of VIRTIO_QUEUE_MAX entries, used or not, so the reader needs no count.
static int put_mmio_queues(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    VirtioMMIOProxy *proxy = static_cast<VirtioMMIOProxy *>(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtioMMIOQueue *q = &proxy->vqs[i];
        yavo_put_be16(f, q->num);
        yavo_put_byte(f, q->enabled);
        for (int k = 0; k < 2; k++) yavo_put_be32(f, q->desc[k]);
        for (int k = 0; k < 2; k++) yavo_put_be32(f, q->avail[k]);
        for (int k = 0; k < 2; k++) yavo_put_be32(f, q->used[k]);
    }
    return 0;
}

static const SavedStateFieldType mmio_queues_info = {"virtio_mmio/queue_state", get_mmio_queues,
                                                     put_mmio_queues, nullptr, nullptr};
// The two feature words are saved as separate fields, the second 4 bytes after the first. The
// "vqs" entry has offset 0, so its handlers receive the proxy itself and find the queue table from
// there.
static const SavedStateField mmio_state_fields[] = {
    vmstate_field("guest_features[0]", offsetof(VirtioMMIOProxy, guest_features), 4,
                  &vmstate_info_uint32),
    vmstate_field("guest_features[1]", offsetof(VirtioMMIOProxy, guest_features) + 4, 4,
                  &vmstate_info_uint32),
    vmstate_field("vqs", 0, 0, &mmio_queues_info),
    vmstate_end_of_fields()};
static const SavedStateDescription vmstate_mmio_state = {
    .name = "virtio_mmio/state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = [](void *) { return true; },
    .fields = mmio_state_fields,
};
static const SavedStateDescription *const mmio_subsections[] = {&vmstate_mmio_state, nullptr};
static const SavedStateField mmio_fields[] = {vmstate_end_of_fields()};
// The outer section has no fields of its own; the state travels in its subsection, whose needed
// hook returns true.
static const SavedStateDescription vmstate_virtio_mmio = {
    .name = "virtio_mmio",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mmio_fields,
    .subsections = mmio_subsections,
};

// A legacy window has no feature words or ring table of its own to save, so save_config covers it.
static bool virtio_mmio_has_extra_state(DeviceState *d) { return !to_mmio(d)->legacy; }

static int virtio_mmio_save_extra_state(DeviceState *d, YAVOFile *f)
{
    return virtio_bus_save_extra_state(f, &vmstate_virtio_mmio, to_mmio(d));
}

static int virtio_mmio_load_extra_state(DeviceState *d, YAVOFile *f)
{
    return virtio_bus_load_extra_state(f, &vmstate_virtio_mmio, to_mmio(d));
}

// The count is cut to the size of the queue table before it is passed on.
static int virtio_mmio_set_guest_notifiers(DeviceState *d, int nvqs, bool assign)
{
    return virtio_bus_set_guest_notifiers(mmio_vdev(to_mmio(d)), MIN(nvqs, VIRTIO_QUEUE_MAX), assign);
}

// Direct notification is stopped while the machine is paused and taken up again when it runs.
static void virtio_mmio_vmstate_change(DeviceState *d, bool running)
{
    VirtioMMIOProxy *proxy = to_mmio(d);
    if (running) {
        virtio_bus_start_ioeventfd(&proxy->bus);
    } else {
        virtio_bus_stop_ioeventfd(&proxy->bus);
    }
}

// Offering VERSION_1 here, as the device is being plugged, ties the feature to the version 2
// layout, where the driver can see it in the upper feature word.
static void virtio_mmio_pre_plugged(DeviceState *d, Error **errp)
{
    (void)errp;
    VirtioMMIOProxy *proxy = to_mmio(d);
    VirtIODevice *vdev = mmio_vdev(proxy);
    if (!proxy->legacy) virtio_features_set(&vdev->host_features, VIRTIO_F_VERSION_1);
}

static bool virtio_mmio_ioeventfd_enabled(DeviceState *d)
{
    return to_mmio(d)->flags & VIRTIO_MMIO_FLAG_IOEVENTFD;
}

// Ties a 4-byte write of exactly n at QUEUE_NOTIFY to the queue's notifier. A value with other
// bits set, such as an available index in its high half, doesn't match and goes through
// virtio_mmio_write. Removal must name the same offset, size and value as the addition.
static int virtio_mmio_ioeventfd_assign(DeviceState *d, EventNotifier *notifier, int n, bool assign)
{
    VirtioMMIOProxy *proxy = to_mmio(d);
    if (assign) {
        memory_region_add_eventfd(&proxy->iomem, VIRTIO_MMIO_QUEUE_NOTIFY, 4, true, n, notifier);
    } else {
        memory_region_del_eventfd(&proxy->iomem, VIRTIO_MMIO_QUEUE_NOTIFY, 4, true, n, notifier);
    }
    return 0;
}

// --- device ---

static void virtio_mmio_reset(DeviceState *d)
{
    VirtioMMIOProxy *proxy = to_mmio(d);
    // The full device reset builds on the soft one and then clears what that keeps.
    virtio_mmio_soft_reset(proxy);
    proxy->host_features_sel = 0;
    proxy->guest_features_sel = 0;
    proxy->guest_page_shift = 0;
    // These are the fields that legacy mode leaves unused; the enabled flags have just been
    // cleared by the soft reset.
    if (!proxy->legacy) {
        proxy->guest_features[0] = proxy->guest_features[1] = 0;
        for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            VirtioMMIOQueue *q = &proxy->vqs[i];
            q->num = 0;
            memset(q->desc, 0, sizeof q->desc);
            memset(q->avail, 0, sizeof q->avail);
            memset(q->used, 0, sizeof q->used);
        }
    }
}

// Creates the bus a virtio device plugs into, then the interrupt line and the window. The window
// is 0x200 bytes: 0x100 of registers and 0x100 of device configuration. The layout is fixed here
// by the choice of access table, so legacy has to be set before realize.
static void virtio_mmio_realize(DeviceState *d, Error **errp)
{
    (void)errp;
    VirtioMMIOProxy *proxy = to_mmio(d);
    SysBusDevice *sbd = SYS_BUS_DEVICE(d);
    ybus_init(&proxy->bus, sizeof(proxy->bus), TYPE_VIRTIO_MMIO_BUS, d, nullptr);
    sysbus_init_irq(sbd, &proxy->irq);
    memory_region_init_io(&proxy->iomem, OBJECT(d),
                          proxy->legacy ? &virtio_legacy_mem_ops : &virtio_mem_ops, proxy,
                          TYPE_VIRTIO_MMIO, 0x200);
    sysbus_init_mmio(sbd, &proxy->iomem);
}

// Legacy is the default, so a version 2 window has to be asked for. The "ioeventfd" bit number 1
// must agree with VIRTIO_MMIO_FLAG_IOEVENTFD, which is 1 << 1.
static const DeviceProperty virtio_mmio_properties[] = {
    DEFINE_PROP_BOOL("force-legacy", VirtioMMIOProxy, legacy, true),
    DEFINE_PROP_BIT("ioeventfd", VirtioMMIOProxy, flags, 1, true),
    DEFINE_PROP_UINT16("x-override-queue-size", VirtioMMIOProxy, override_queue_size, 0),
};

static void virtio_mmio_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = virtio_mmio_realize;
    device_class_set_legacy_reset(dc, virtio_mmio_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, virtio_mmio_properties);
}

// Builds the path from the window's absolute address, since several windows differ in nothing
// else. A window at 0x200 inside a container placed at 0xa000000 ends in 000000000a000200. The
// string is newly allocated and belongs to the caller.
static char *virtio_mmio_bus_get_dev_path(DeviceState *dev)
{
    BusState *bus = dev->parent_bus;
    // The bus was created with the proxy as its parent, which makes this cast valid.
    VirtioMMIOProxy *proxy = VIRTIO_MMIO(bus->parent);
    char *proxy_path = ydev_get_dev_path(DEVICE(proxy));
    // The window's address in the system address space.
    hwaddr base = proxy->iomem.addr;
    for (MemoryRegion *c = proxy->iomem.container; c; c = c->container) base += c->addr;
    char *path = proxy_path ? g_strdup_printf("%s/virtio-mmio@%016llx", proxy_path,
                                              (unsigned long long)base)
                            : g_strdup_printf("virtio-mmio@%016llx", (unsigned long long)base);
    g_free(proxy_path);
    return path;
}

// Connects the hooks above to the bus type. A window has one set of registers, so max_dev is 1;
// the variable ring alignment stands for the QUEUE_ALIGN register.
static void virtio_mmio_bus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    BusClass *bus_class = BUS_CLASS(klass);
    VirtioBusClass *k = VIRTIO_BUS_CLASS(klass);
    k->notify = virtio_mmio_update_irq;
    k->save_config = virtio_mmio_save_config;
    k->load_config = virtio_mmio_load_config;
    k->save_extra_state = virtio_mmio_save_extra_state;
    k->load_extra_state = virtio_mmio_load_extra_state;
    k->has_extra_state = virtio_mmio_has_extra_state;
    k->set_guest_notifiers = virtio_mmio_set_guest_notifiers;
    k->vmstate_change = virtio_mmio_vmstate_change;
    k->pre_plugged = virtio_mmio_pre_plugged;
    k->ioeventfd_enabled = virtio_mmio_ioeventfd_enabled;
    k->ioeventfd_assign = virtio_mmio_ioeventfd_assign;
    k->has_variable_vring_alignment = true;
    bus_class->max_dev = 1;
    bus_class->get_dev_path = virtio_mmio_bus_get_dev_path;
}

// The three counters move together: with base 0xa000000, size 0x200, gsi 48 and uid 0, the second
// entry is VR01 at 0xa000200 with interrupt 49. A num of 0 adds nothing.
void virtio_acpi_dsdt_add(AmlNode *scope, hwaddr base, hwaddr size, uint32_t gsi, int uid, int num)
{
    for (int i = 0; i < num; i++, uid++) {
        uint32_t irq = gsi + (uint32_t)i;
        AmlNode *dev = aml_device("VR%02u", (unsigned)uid);
        aml_append(dev, aml_name_decl("_HID", aml_string("LNRO0005")));
        aml_append(dev, aml_name_decl("_UID", aml_int((uint64_t)uid)));
        // In ACPI, _CCA of 1 declares the device's memory accesses coherent with the CPU caches.
        aml_append(dev, aml_name_decl("_CCA", aml_int(1)));
        AmlNode *crs = aml_resource_template();
        // The descriptor holds 32-bit values and the casts keep the low halves, so the whole row
        // must lie below 4 GiB.
        aml_append(crs, aml_memory32_fixed((uint32_t)base, (uint32_t)size, AML_READ_WRITE));
        // Level-triggered and active high, in keeping with virtio_mmio_update_irq, which holds the
        // line up while isr is nonzero.
        aml_append(crs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &irq, 1));
        aml_append(dev, aml_name_decl("_CRS", crs));
        aml_append(scope, dev);
        base += size;
    }
}

static void virtio_mmio_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_VIRTIO_MMIO,
         .parent = TYPE_SYS_BUS_DEVICE,
         .instance_size = sizeof(VirtioMMIOProxy),
         .class_init = virtio_mmio_class_init},
        {.name = TYPE_VIRTIO_MMIO_BUS,
         .parent = TYPE_VIRTIO_BUS,
         .instance_size = sizeof(VirtioBus),
         .class_size = sizeof(VirtioBusClass),
         .class_init = virtio_mmio_bus_class_init},
    };
    type_register_static_array(types, 2);
}

type_init(virtio_mmio_register_types)
