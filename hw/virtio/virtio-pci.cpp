// The virtio PCI transport.
#include "hw/virtio/virtio-pci.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <glib.h>

#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/virtio/virtio-internal.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Legacy I/O register offsets.
enum {
    VIRTIO_PCI_HOST_FEATURES = 0,
    VIRTIO_PCI_GUEST_FEATURES = 4,
    VIRTIO_PCI_QUEUE_PFN = 8,
    VIRTIO_PCI_QUEUE_NUM = 12,
    VIRTIO_PCI_QUEUE_SEL = 14,
    VIRTIO_PCI_QUEUE_NOTIFY = 16,
    VIRTIO_PCI_STATUS = 18,
    VIRTIO_PCI_ISR = 19,
    // These two registers exist while MSI-X is enabled. With it off, the device's configuration
    // starts at offset 20 instead, as virtio_pci_config_offset works out.
    VIRTIO_MSI_CONFIG_VECTOR = 20,
    VIRTIO_MSI_QUEUE_VECTOR = 22,
};

// Modern common configuration offsets.
enum {
    VIRTIO_PCI_COMMON_DFSELECT = 0,
    VIRTIO_PCI_COMMON_DF = 4,
    VIRTIO_PCI_COMMON_GFSELECT = 8,
    VIRTIO_PCI_COMMON_GF = 12,
    VIRTIO_PCI_COMMON_MSIX = 16,
    VIRTIO_PCI_COMMON_NUMQ = 18,
    VIRTIO_PCI_COMMON_STATUS = 20,
    VIRTIO_PCI_COMMON_CFGGENERATION = 21,
    VIRTIO_PCI_COMMON_Q_SELECT = 22,
    VIRTIO_PCI_COMMON_Q_SIZE = 24,
    VIRTIO_PCI_COMMON_Q_MSIX = 26,
    VIRTIO_PCI_COMMON_Q_ENABLE = 28,
    VIRTIO_PCI_COMMON_Q_NOFF = 30,
    VIRTIO_PCI_COMMON_Q_DESCLO = 32,
    VIRTIO_PCI_COMMON_Q_DESCHI = 36,
    VIRTIO_PCI_COMMON_Q_AVAILLO = 40,
    VIRTIO_PCI_COMMON_Q_AVAILHI = 44,
    VIRTIO_PCI_COMMON_Q_USEDLO = 48,
    VIRTIO_PCI_COMMON_Q_USEDHI = 52,
    VIRTIO_PCI_COMMON_Q_NDATA = 56,
    VIRTIO_PCI_COMMON_Q_RESET = 58,
};

// Values for cfg_type, by which a driver tells what a capability describes. virtio_pci_realize
// gives the two notify regions the same type.
enum {
    VIRTIO_PCI_CAP_COMMON_CFG = 1,
    VIRTIO_PCI_CAP_NOTIFY_CFG = 2,
    VIRTIO_PCI_CAP_ISR_CFG = 3,
    VIRTIO_PCI_CAP_DEVICE_CFG = 4,
    VIRTIO_PCI_CAP_PCI_CFG = 5,
    VIRTIO_PCI_CAP_SHARED_MEMORY_CFG = 8,
};

#define VIRTIO_PCI_ABI_VERSION 0
#define VIRTIO_PCI_QUEUE_MEM_MULT 0x1000
// Size of the legacy register block in front of the device configuration: 24 bytes with the two
// vector registers, 20 without.
#define VIRTIO_PCI_REGION_SIZE_FOR(msix) ((msix) ? 24 : 20)

// Mirrors the capability as the guest sees it in configuration space and is copied there byte for
// byte, so field order and sizes must not change. cap_len counts the whole enclosing structure,
// which is how the longer variants below pass through the same function.
struct VirtioPCICap {
    uint8_t cap_vndr;
    uint8_t cap_next;
    uint8_t cap_len;
    uint8_t cfg_type;
    uint8_t bar;
    uint8_t id;
    uint8_t padding[2];
    uint32_t offset;
    uint32_t length;
};

// A driver finds a queue's doorbell at offset plus the queue's notify offset times this
// multiplier.
struct VirtioPCINotifyCap {
    VirtioPCICap cap;
    uint32_t notify_off_multiplier;
};

// The four data bytes are a window: accessing them in configuration space performs an access to
// the region that offset and length describe.
struct VirtioPCICfgCap {
    VirtioPCICap cap;
    uint8_t pci_cfg_data[4];
};

// Carries the upper halves of offset and length, for shared memory that may be larger or lie
// higher than 32 bits can say.
struct VirtioPCICap64 {
    VirtioPCICap cap;
    uint32_t offset_hi;
    uint32_t length_hi;
};

static VirtioPCIProxy *to_proxy(DeviceState *d) { return VIRTIO_PCI(d); }

// The result is null while no device is plugged, and the register handlers test for that.
VirtIODevice *virtio_pci_get_vdev(VirtioPCIProxy *proxy)
{
    return virtio_bus_get_device(&proxy->bus);
}

bool virtio_pci_modern(VirtioPCIProxy *proxy) { return !proxy->disable_modern; }
// True for an explicit "off" alone. The automatic setting counts as not legacy until
// virtio_pci_realize has settled it, so the answer can't be relied on before then.
bool virtio_pci_legacy(VirtioPCIProxy *proxy) { return proxy->disable_legacy == ON_OFF_AUTO_OFF_; }

static bool virtio_pci_page_per_vq(VirtioPCIProxy *proxy)
{
    return proxy->flags & VIRTIO_PCI_FLAG_PAGE_PER_VQ;
}

// Distance in bytes between the doorbells of neighbouring queues: queue 3 is at 12 normally and at
// 0x3000 with a page per queue. The notify capability, the notify handler and the eventfd
// addresses must all use this same value.
static uint32_t virtio_pci_queue_mem_mult(VirtioPCIProxy *proxy)
{
    return virtio_pci_page_per_vq(proxy) ? VIRTIO_PCI_QUEUE_MEM_MULT : 4;
}

// ---------------------------------------------------------------------------
// Interrupts

static void virtio_pci_notify(DeviceState *d, uint16_t vector)
{
    // With MSI-X enabled the vector is sent as a message and a queue without one stays silent.
    // Otherwise the interrupt pin follows bit 0 of isr.
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (msix_enabled(&proxy->pci_dev)) {
        if (vector != VIRTIO_NO_VECTOR) msix_notify(&proxy->pci_dev, vector);
    } else if (vdev) {
        pci_set_irq(&proxy->pci_dev, __atomic_load_n(&vdev->isr, __ATOMIC_SEQ_CST) & 1);
    }
}

// Moves a use from the old vector to the new one and returns what the caller has to store. A
// number outside the table gives VIRTIO_NO_VECTOR, which the driver can read back to see that its
// request failed. The old vector is released in that case too.
static uint16_t virtio_pci_assign_vector(VirtioPCIProxy *proxy, uint16_t old, uint16_t val)
{
    if (old != VIRTIO_NO_VECTOR && msix_present(&proxy->pci_dev)) {
        msix_vector_unuse(&proxy->pci_dev, old);
    }
    if (val < proxy->nvectors && msix_present(&proxy->pci_dev)) {
        msix_vector_use(&proxy->pci_dev, val);
        return val;
    }
    return VIRTIO_NO_VECTOR;
}

// Reading acknowledges: isr is fetched and cleared in one atomic step, so a bit set at the same
// moment is either returned or kept for the next read. The pin is lowered afterwards.
static uint8_t virtio_pci_read_isr(VirtioPCIProxy *proxy, VirtIODevice *vdev)
{
    uint8_t val = __atomic_exchange_n(&vdev->isr, 0, __ATOMIC_SEQ_CST);
    pci_set_irq(&proxy->pci_dev, 0);
    return val;
}

// ---------------------------------------------------------------------------
// Reset and status

static void virtio_pci_reset_transport(VirtioPCIProxy *proxy)
{
    // Resets the device first, then drops the vector uses and the driver's features and queue
    // setup held in the proxy. It serves both guest-requested resets and virtio_pci_reset.
    virtio_bus_reset(&proxy->bus);
    if (msix_present(&proxy->pci_dev)) msix_unuse_all_vectors(&proxy->pci_dev);
    memset(proxy->guest_features, 0, sizeof(proxy->guest_features));
    memset(proxy->vqs, 0, sizeof(proxy->vqs));
}

// Shared by the legacy and the modern status register; the last argument turns on the bus-master
// step for legacy drivers.
static void virtio_pci_write_status(VirtioPCIProxy *proxy, VirtIODevice *vdev, uint8_t val,
                                    bool legacy)
{
    // Direct notification stops before the status loses DRIVER_OK and starts after it is set, so
    // notifiers are active while the driver is.
    if (!(val & VIRTIO_CONFIG_S_DRIVER_OK)) {
        virtio_bus_stop_ioeventfd(&proxy->bus);
    }
    virtio_set_status(vdev, val);
    if (val & VIRTIO_CONFIG_S_DRIVER_OK) {
        virtio_bus_start_ioeventfd(&proxy->bus);
    }
    // The device's resulting status is what counts here. A status of 0 is the driver asking for a
    // reset.
    if (vdev->status == 0) {
        virtio_pci_reset_transport(proxy);
    }
    // Some legacy drivers never enable bus mastering themselves. When one reports exactly these
    // two bits, it is switched on for them, as otherwise the device couldn't reach guest memory.
    // The write is skipped if the bit is already set.
    if (legacy && val == (VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER)) {
        PCIDevice *d = &proxy->pci_dev;
        uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
        if (!(cmd & PCI_COMMAND_MASTER)) {
            pci_default_write_config(d, PCI_COMMAND, cmd | PCI_COMMAND_MASTER, 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Legacy I/O BAR

static uint32_t virtio_pci_config_offset(VirtioPCIProxy *proxy)
{
    // Follows whether MSI-X is enabled now, not whether it is present. Offset 20 is therefore the
    // configuration vector at one time and byte 0 of the device configuration at another.
    return VIRTIO_PCI_REGION_SIZE_FOR(msix_enabled(&proxy->pci_dev));
}

// Returns the full register value; virtio_pci_config_read cuts it to the access size. Offsets that
// aren't the start of a register read as ones.
static uint32_t virtio_ioport_read(VirtioPCIProxy *proxy, VirtIODevice *vdev, uint32_t addr)
{
    switch (addr) {
    case VIRTIO_PCI_HOST_FEATURES:
        return (uint32_t)vdev->host_features.w[0];
    case VIRTIO_PCI_GUEST_FEATURES:
        return (uint32_t)vdev->guest_features.w[0];
    case VIRTIO_PCI_QUEUE_PFN:
        // Legacy PCI uses fixed 4 KiB pages: a queue at 0x12345000 reads as 0x12345.
        return (uint32_t)(virtio_queue_get_addr(vdev, vdev->queue_sel) >> 12);
    case VIRTIO_PCI_QUEUE_NUM:
        return virtio_queue_get_num(vdev, vdev->queue_sel);
    case VIRTIO_PCI_QUEUE_SEL:
        return vdev->queue_sel;
    case VIRTIO_PCI_STATUS:
        return vdev->status;
    case VIRTIO_PCI_ISR:
        return virtio_pci_read_isr(proxy, vdev);
    case VIRTIO_MSI_CONFIG_VECTOR:
        // Without MSI-X, all ones stands for "no vector".
        return msix_enabled(&proxy->pci_dev) ? vdev->config_vector : 0xffffffff;
    case VIRTIO_MSI_QUEUE_VECTOR:
        return msix_enabled(&proxy->pci_dev) ? virtio_queue_vector(vdev, vdev->queue_sel)
                                             : 0xffffffff;
    default:
        return 0xffffffff;
    }
}

static void virtio_ioport_write(VirtioPCIProxy *proxy, VirtIODevice *vdev, uint32_t addr,
                                uint32_t val)
{
    switch (addr) {
    case VIRTIO_PCI_GUEST_FEATURES:
        // The bad-feature bit is offered to catch drivers that accept whatever they see. If it
        // comes back set, the driver's answer is replaced by the feature set the device names for
        // such drivers.
        if (val & (1u << VIRTIO_F_BAD_FEATURE)) {
            val = (uint32_t)virtio_bus_get_vdev_bad_features(&proxy->bus);
        }
        virtio_set_features(vdev, val);
        break;
    case VIRTIO_PCI_QUEUE_PFN: {
        hwaddr pa = (hwaddr)val << 12;
        // Page frame 0 is how a legacy driver resets the device, and it affects all queues, not
        // just the selected one.
        if (pa == 0) {
            virtio_pci_reset_transport(proxy);
        } else {
            virtio_queue_set_addr(vdev, vdev->queue_sel, pa);
        }
        break;
    }
    case VIRTIO_PCI_QUEUE_SEL:
        // Out-of-range numbers are dropped, so queue_sel stays a valid index for the handlers that
        // use it unchecked.
        if (val < VIRTIO_QUEUE_MAX) vdev->queue_sel = (uint16_t)val;
        break;
    case VIRTIO_PCI_QUEUE_NOTIFY: {
        // The low 16 bits are the queue; the high 16 are an available index, used when
        // NOTIFICATION_DATA was negotiated. For 0x00050002 that is queue 2 and index 5. A queue of
        // size 0 is ignored.
        unsigned n = val & 0xffff;
        if (n < VIRTIO_QUEUE_MAX && virtio_queue_get_num(vdev, n)) {
            if (virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFICATION_DATA)) {
                virtio_queue_set_shadow_avail_idx(virtio_get_queue(vdev, n), val >> 16);
            }
            virtio_queue_notify(vdev, n);
        }
        break;
    }
    case VIRTIO_PCI_STATUS:
        virtio_pci_write_status(proxy, vdev, val & 0xff, true);
        break;
    case VIRTIO_MSI_CONFIG_VECTOR:
        if (msix_enabled(&proxy->pci_dev)) {
            vdev->config_vector = virtio_pci_assign_vector(proxy, vdev->config_vector, val & 0xffff);
            break;
        }
        // Without MSI-X the vector registers don't exist, so the write is reported like one to an
        // unknown address.
        goto unexpected;
    case VIRTIO_MSI_QUEUE_VECTOR:
        if (msix_enabled(&proxy->pci_dev)) {
            uint16_t v = virtio_pci_assign_vector(
                proxy, virtio_queue_vector(vdev, vdev->queue_sel), val & 0xffff);
            virtio_queue_set_vector(vdev, vdev->queue_sel, v);
            break;
        }
        goto unexpected;
    default:
    unexpected:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: unexpected address 0x%x value 0x%x\n",
                      "virtio_ioport_write", addr, val);
        break;
    }
}

static uint64_t virtio_pci_config_read(void *opaque, hwaddr addr, unsigned size)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // An empty slot reads as ones of the access width: size 2 gives UINT64_MAX >> 48, which is
    // 0xffff.
    if (!vdev) return UINT64_MAX >> (64 - 8 * size);
    uint32_t config = virtio_pci_config_offset(proxy);
    if (addr < config) {
        uint32_t v = virtio_ioport_read(proxy, vdev, (uint32_t)addr);
        // Narrow reads keep the low bytes of the register at that offset.
        return size == 4 ? v : size == 2 ? (v & 0xffff) : (v & 0xff);
    }
    addr -= config;
    uint32_t v;
    switch (size) {
    case 1:
        return virtio_config_readb(vdev, (uint32_t)addr) & 0xff;
    case 2:
        v = virtio_config_readw(vdev, (uint32_t)addr) & 0xffff;
        // Legacy device configuration is in the guest's byte order while this region is declared
        // little-endian. For a big-endian device the value is swapped, 0x1234 becoming 0x3412, and
        // the write path does the same in reverse.
        return virtio_is_big_endian(vdev) ? __builtin_bswap16((uint16_t)v) : v;
    case 4:
        v = virtio_config_readl(vdev, (uint32_t)addr);
        return virtio_is_big_endian(vdev) ? __builtin_bswap32(v) : v;
    }
    return 0xffffffff;
}

static void virtio_pci_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (!vdev) return;
    uint32_t config = virtio_pci_config_offset(proxy);
    if (addr < config) {
        // Only the registers' own widths reach them; other widths are logged.
        static const uint8_t widths[24] = {4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,
                                           2, 0, 2, 0, 2, 0, 1, 1, 2, 0, 2, 0};
        // A 4-byte notify is let through beside the usual 2-byte one, because its high half may
        // carry the available index. Other writes must match the width at their offset: offset 14
        // takes 2 bytes, and offset 15 has width 0 and matches nothing. The three registers named
        // in the next test can't be written.
        if (addr == VIRTIO_PCI_QUEUE_NOTIFY && size == 4) {
            virtio_ioport_write(proxy, vdev, (uint32_t)addr, (uint32_t)val);
        } else if (addr < sizeof(widths) && widths[addr] == size &&
                   addr != VIRTIO_PCI_HOST_FEATURES && addr != VIRTIO_PCI_QUEUE_NUM &&
                   addr != VIRTIO_PCI_ISR) {
            virtio_ioport_write(proxy, vdev, (uint32_t)addr, (uint32_t)val);
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: unexpected address 0x%x value 0x%x\n",
                          "virtio_ioport_write", (unsigned)addr, (unsigned)val);
        }
        return;
    }
    addr -= config;
    switch (size) {
    case 1:
        virtio_config_writeb(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 2:
        // The swap happens before the value is handed on, undoing the region's little-endian view
        // for a big-endian guest.
        if (virtio_is_big_endian(vdev)) val = __builtin_bswap16((uint16_t)val);
        virtio_config_writew(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 4:
        if (virtio_is_big_endian(vdev)) val = __builtin_bswap32((uint32_t)val);
        virtio_config_writel(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    }
}

// Accesses of 1 to 4 bytes are accepted, which keeps the shift for an empty slot in the read
// handler within range.
static const MemoryRegionAccessOps virtio_pci_config_ops = {
    .read = virtio_pci_config_read,
    .write = virtio_pci_config_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Modern regions

static uint64_t virtio_pci_common_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (!vdev) return UINT64_MAX;
    uint16_t sel = vdev->queue_sel;
    // Whether the device offers a feature above bit 63. If not, the selectors 2 and 3 read as 0
    // and writes through them are ignored.
    bool has_high = vdev->host_features.w[1] != 0;
    switch (addr) {
    case VIRTIO_PCI_COMMON_DFSELECT:
        return proxy->dfselect;
    case VIRTIO_PCI_COMMON_DF: {
        uint32_t limit = has_high ? 4 : 2;
        if (proxy->dfselect >= limit) return 0;
        VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
        // Each 64-bit word serves two selector values: dfselect 3 picks w[1] shifted by 32, that
        // is bits 96 to 127. Legacy-only features are hidden from the first word, the one
        // legacy_features covers.
        uint64_t word = vdev->host_features.w[proxy->dfselect / 2];
        if (proxy->dfselect < 2) word &= ~vdc->legacy_features;
        return (uint32_t)(word >> (32 * (proxy->dfselect & 1)));
    }
    case VIRTIO_PCI_COMMON_GFSELECT:
        return proxy->gfselect;
    case VIRTIO_PCI_COMMON_GF:
        return proxy->gfselect < (has_high ? 4u : 2u) ? proxy->guest_features[proxy->gfselect] : 0;
    case VIRTIO_PCI_COMMON_MSIX:
        return vdev->config_vector;
    case VIRTIO_PCI_COMMON_NUMQ: {
        int n = 0;
        // Gives the highest queue in use plus one, not the number of queues: with queues 0 and 2
        // present the result is 3, so that the driver looks far enough.
        for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            if (virtio_queue_get_num(vdev, i)) n = i + 1;
        }
        return n;
    }
    case VIRTIO_PCI_COMMON_STATUS:
        return vdev->status;
    case VIRTIO_PCI_COMMON_CFGGENERATION:
        return vdev->generation & 0xff;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        return sel;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        return virtio_queue_get_num(vdev, sel);
    case VIRTIO_PCI_COMMON_Q_MSIX:
        return virtio_queue_vector(vdev, sel);
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        return proxy->vqs[sel].enabled;
    case VIRTIO_PCI_COMMON_Q_NOFF:
        // A queue's notify offset is its own number. Multiplied by virtio_pci_queue_mem_mult it
        // gives the doorbell that virtio_pci_notify_write maps back to the queue.
        return sel;
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        return proxy->vqs[sel].desc[0];
    case VIRTIO_PCI_COMMON_Q_DESCHI:
        return proxy->vqs[sel].desc[1];
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        return proxy->vqs[sel].avail[0];
    case VIRTIO_PCI_COMMON_Q_AVAILHI:
        return proxy->vqs[sel].avail[1];
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        return proxy->vqs[sel].used[0];
    case VIRTIO_PCI_COMMON_Q_USEDHI:
        return proxy->vqs[sel].used[1];
    case VIRTIO_PCI_COMMON_Q_RESET:
        return proxy->vqs[sel].reset;
    default:
        return 0;
    }
}

static void virtio_pci_common_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)size;
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (!vdev) return;
    // In range because both queue-select registers drop larger values, so it can index proxy->vqs
    // directly.
    uint16_t sel = vdev->queue_sel;
    bool has_high = vdev->host_features.w[1] != 0;
    switch (addr) {
    case VIRTIO_PCI_COMMON_DFSELECT:
        proxy->dfselect = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_GFSELECT:
        proxy->gfselect = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_GF:
        // The limit keeps the index inside the four-word array. The complete set is passed on
        // after a write to one word, so the device sees the words written so far, with the others
        // at their old values.
        if (proxy->gfselect < (has_high ? 4u : 2u)) {
            proxy->guest_features[proxy->gfselect] = (uint32_t)val;
            VirtioFeatures f = {{(uint64_t)proxy->guest_features[1] << 32 | proxy->guest_features[0],
                                 (uint64_t)proxy->guest_features[3] << 32 | proxy->guest_features[2]}};
            virtio_set_features_ex(vdev, &f);
        }
        break;
    case VIRTIO_PCI_COMMON_MSIX:
        // What gets stored is the vector actually granted, so a driver that reads the register
        // back finds out whether its choice was taken.
        vdev->config_vector = virtio_pci_assign_vector(proxy, vdev->config_vector, (uint16_t)val);
        break;
    case VIRTIO_PCI_COMMON_STATUS:
        virtio_pci_write_status(proxy, vdev, val & 0xff, false);
        break;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        if (val < VIRTIO_QUEUE_MAX) vdev->queue_sel = (uint16_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        // Kept in the proxy as well, since enabling the queue applies the size again and the saved
        // state includes it.
        proxy->vqs[sel].num = (uint16_t)val;
        virtio_queue_set_num(vdev, sel, proxy->vqs[sel].num);
        virtio_init_region_cache(vdev, sel);
        break;
    case VIRTIO_PCI_COMMON_Q_MSIX: {
        uint16_t v = virtio_pci_assign_vector(proxy, virtio_queue_vector(vdev, sel), (uint16_t)val);
        virtio_queue_set_vector(vdev, sel, v);
        break;
    }
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        // A driver can enable a queue here but not disable it; other values are reported as a
        // device error. The size and the three 64-bit ring addresses are put in place before the
        // queue is marked enabled and the device is told.
        if (val == 1) {
            VirtioPCIQueue *q = &proxy->vqs[sel];
            virtio_queue_set_num(vdev, sel, q->num);
            virtio_queue_set_rings(vdev, sel, (uint64_t)q->desc[1] << 32 | q->desc[0],
                                   (uint64_t)q->avail[1] << 32 | q->avail[0],
                                   (uint64_t)q->used[1] << 32 | q->used[0]);
            q->enabled = true;
            q->reset = false;
            virtio_queue_enable(vdev, sel);
        } else {
            virtio_error(vdev, "wrong value for queue_enable %llx", (unsigned long long)val);
        }
        break;
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        proxy->vqs[sel].desc[0] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_DESCHI:
        proxy->vqs[sel].desc[1] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        proxy->vqs[sel].avail[0] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_AVAILHI:
        proxy->vqs[sel].avail[1] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        proxy->vqs[sel].used[0] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_USEDHI:
        proxy->vqs[sel].used[1] = (uint32_t)val;
        break;
    case VIRTIO_PCI_COMMON_Q_RESET:
        // The reset flag is up while the device resets the queue and down when the call returns.
        // The queue is then disabled and has to be enabled again, though its size and addresses
        // stay in the proxy. Values other than 1 are ignored.
        if (val == 1) {
            proxy->vqs[sel].reset = true;
            virtio_queue_reset(vdev, sel);
            proxy->vqs[sel].reset = false;
            proxy->vqs[sel].enabled = false;
        }
        break;
    default:
        break;
    }
}

static uint64_t virtio_pci_isr_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)addr;
    (void)size;
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (!vdev) return UINT64_MAX;
    // Reading this region clears isr and lowers the pin, just as the legacy ISR register does.
    return virtio_pci_read_isr(proxy, vdev);
}

static void virtio_pci_isr_write(void *, hwaddr, uint64_t, unsigned) {}

// The modern counterpart of the legacy configuration space. It starts at offset 0 of its own
// region, so there is no header to subtract and no place that moves with MSI-X.
static uint64_t virtio_pci_device_read(void *opaque, hwaddr addr, unsigned size)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (!vdev) return UINT64_MAX;
    switch (size) {
    case 1:
        return virtio_config_modern_readb(vdev, (uint32_t)addr) & 0xff;
    case 2:
        return virtio_config_modern_readw(vdev, (uint32_t)addr) & 0xffff;
    case 4:
        return virtio_config_modern_readl(vdev, (uint32_t)addr);
    }
    return 0;
}

// Writes of a size other than 1, 2 or 4 are dropped.
static void virtio_pci_device_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (!vdev) return;
    switch (size) {
    case 1:
        virtio_config_modern_writeb(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 2:
        virtio_config_modern_writew(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    case 4:
        virtio_config_modern_writel(vdev, (uint32_t)addr, (uint32_t)val);
        break;
    }
}

// Doorbells have nothing to read: 0 with a device, all ones with an empty slot.
static uint64_t virtio_pci_notify_read(void *opaque, hwaddr, unsigned)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    return virtio_pci_get_vdev(proxy) ? 0 : UINT64_MAX;
}

static void virtio_pci_notify_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)val;
    (void)size;
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // The address alone names the queue and the written value is not looked at. With a spacing of
    // 4, offset 12 gives queue 3, and offsets 13 to 15 give it too.
    uint64_t queue = addr / virtio_pci_queue_mem_mult(proxy);
    if (vdev && queue < VIRTIO_QUEUE_MAX) virtio_queue_notify(vdev, (int)queue);
}

static void virtio_pci_notify_pio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)addr;
    (void)size;
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // There is a single port for the whole device, so here the written value names the queue.
    if (vdev && val < VIRTIO_QUEUE_MAX) virtio_queue_notify(vdev, (int)val);
}

static const MemoryRegionAccessOps common_ops = {
    .read = virtio_pci_common_read,
    .write = virtio_pci_common_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};
static const MemoryRegionAccessOps isr_ops = {
    .read = virtio_pci_isr_read,
    .write = virtio_pci_isr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};
static const MemoryRegionAccessOps device_ops = {
    .read = virtio_pci_device_read,
    .write = virtio_pci_device_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};
// Shares its read handler with the port variant below; the two differ in how a write names its
// queue.
static const MemoryRegionAccessOps notify_ops = {
    .read = virtio_pci_notify_read,
    .write = virtio_pci_notify_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};
static const MemoryRegionAccessOps notify_pio_ops = {
    .read = virtio_pci_notify_read,
    .write = virtio_pci_notify_pio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 1, .max_size = 4},
};

// Makes room in configuration space, copies the structure in and returns where it landed. The
// first two bytes are skipped because pci_add_capability fills in the id and the link to the next
// entry. With error_abort a lack of room ends the program, so callers get a valid offset.
static int virtio_pci_add_mem_cap(VirtioPCIProxy *proxy, const VirtioPCICap *cap)
{
    PCIDevice *dev = &proxy->pci_dev;
    // A shorter length would leave out part of the base structure.
    assert(cap->cap_len >= sizeof *cap && "cap->cap_len >= sizeof *cap");
    int offset = pci_add_capability(dev, 0x09, 0, cap->cap_len, &error_abort);
    memcpy(dev->config + offset + 2, reinterpret_cast<const uint8_t *>(cap) + 2, cap->cap_len - 2);
    return offset;
}

// Splits both 64-bit values over the two halves of the structure: an offset of 0x180000000 becomes
// 0x80000000 with 1 in offset_hi. The id tells several shared regions of a device apart. Returns
// the capability's position.
int virtio_pci_add_shm_cap(VirtioPCIProxy *proxy, uint8_t bar, uint64_t offset, uint64_t length,
                           uint8_t id)
{
    VirtioPCICap64 cap = {};
    cap.cap.cap_len = sizeof cap;
    cap.cap.cfg_type = VIRTIO_PCI_CAP_SHARED_MEMORY_CFG;
    cap.cap.bar = bar;
    cap.cap.id = id;
    cap.cap.offset = (uint32_t)offset;
    cap.cap.length = (uint32_t)length;
    cap.offset_hi = (uint32_t)(offset >> 32);
    cap.length_hi = (uint32_t)(length >> 32);
    return virtio_pci_add_mem_cap(proxy, &cap.cap);
}

// Places a region in its BAR and publishes it in a capability, both from region->offset, so that
// what the guest reads agrees with where the region is. Notify regions need the longer structure
// with the multiplier.
static void virtio_pci_modern_region_map(VirtioPCIProxy *proxy, VirtioPCIRegion *region,
                                         MemoryRegion *container, uint8_t bar,
                                         uint32_t multiplier, bool notify)
{
    memory_region_add_subregion(container, region->offset, &region->mr);
    if (notify) {
        VirtioPCINotifyCap cap = {};
        cap.cap.cap_len = sizeof cap;
        cap.cap.cfg_type = (uint8_t)region->type;
        cap.cap.bar = bar;
        cap.cap.offset = region->offset;
        cap.cap.length = region->size;
        cap.notify_off_multiplier = multiplier;
        virtio_pci_add_mem_cap(proxy, &cap.cap);
    } else {
        VirtioPCICap cap = {};
        cap.cap_len = sizeof cap;
        cap.cfg_type = (uint8_t)region->type;
        cap.bar = bar;
        cap.offset = region->offset;
        cap.length = region->size;
        virtio_pci_add_mem_cap(proxy, &cap);
    }
}

// ---------------------------------------------------------------------------
// PCI configuration hooks: the configuration-access window

static VirtioPCIRegion *virtio_pci_find_region(VirtioPCIProxy *proxy, uint32_t off, uint32_t len)
{
    // Looks for the region that holds the access completely. The sums are done in 64 bits so that
    // an offset near the top can't wrap around and seem to fit. An access of 4 bytes at 0xffc ends
    // at 0x1000 and still belongs to the first region.
    for (int i = 0; i < VIRTIO_PCI_REGION_COUNT; i++) {
        VirtioPCIRegion *r = &proxy->regs[i];
        if (!r->size || (i == VIRTIO_PCI_REGION_NOTIFY_PIO &&
                         !(proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY))) {
            continue;
        }
        if ((uint64_t)off >= r->offset && (uint64_t)off + len <= (uint64_t)r->offset + r->size &&
            i != VIRTIO_PCI_REGION_NOTIFY_PIO) {
            return r;
        }
    }
    return nullptr;
}

// Reads the offset and length the guest has written into the capability. Lengths other than 1, 2
// and 4 are refused before the outputs are set, and the offset is rounded down to a multiple of
// the length: 0x1006 with length 4 becomes 0x1004.
static bool virtio_pci_cfg_window_access(VirtioPCIProxy *proxy, uint32_t *poff, uint32_t *plen)
{
    PCIDevice *dev = &proxy->pci_dev;
    uint8_t *cap = dev->config + proxy->config_cap;
    uint32_t len = pci_get_long(cap + offsetof(VirtioPCICap, length));
    uint32_t off = pci_get_long(cap + offsetof(VirtioPCICap, offset));
    if (len != 1 && len != 2 && len != 4) return false;
    *poff = off & ~(len - 1);
    *plen = len;
    return true;
}

// Both ranges are half-open, so ranges that merely touch don't overlap: 4 bytes at 0 and 1 byte at
// 4 give false.
static bool ranges_overlap(uint32_t a, uint32_t alen, uint32_t b, uint32_t blen)
{
    return a < b + blen && b < a + alen;
}

static void virtio_write_config(PCIDevice *pci_dev, uint32_t address, uint32_t val, int len)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // The plain write goes first because the steps below read the new values back from the
    // configuration bytes.
    pci_default_write_config(pci_dev, address, val, len);
    if ((proxy->flags & VIRTIO_PCI_FLAG_INIT_FLR) && pci_is_express(pci_dev)) {
        pcie_cap_flr_write_config(pci_dev, address, val, len);
    }
    if (ranges_overlap(address, len, PCI_COMMAND, 1) && vdev) {
        // Without bus mastering the device may not touch guest memory, so direct notification
        // stops and DRIVER_OK is taken away. Turning it on again lifts the disabled flag but
        // doesn't bring DRIVER_OK back; the driver has to set that itself.
        if (!(pci_dev->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
            if (vdev->use_disabled_flag) vdev->disabled = true;
            virtio_bus_stop_ioeventfd(&proxy->bus);
            virtio_set_status(vdev, vdev->status & ~VIRTIO_CONFIG_S_DRIVER_OK);
        } else {
            vdev->disabled = false;
        }
    }
    if (proxy->config_cap &&
        ranges_overlap(address, len, proxy->config_cap + offsetof(VirtioPCICfgCap, pci_cfg_data), 4)) {
        // The write touched the data bytes of the window, so it is now carried out on the region
        // that the capability points to. A bad length or an offset outside the regions makes it a
        // plain configuration write.
        uint32_t off, l;
        if (!virtio_pci_cfg_window_access(proxy, &off, &l)) return;
        VirtioPCIRegion *r = virtio_pci_find_region(proxy, off, l);
        if (!r) return;
        uint32_t data = pci_get_long(pci_dev->config + proxy->config_cap +
                                     offsetof(VirtioPCICfgCap, pci_cfg_data));
        // Keeps the low l bytes, for example 0xffff for 2. Length 4 is treated apart because
        // shifting a 32-bit value by 32 is undefined.
        data &= l == 4 ? 0xffffffffu : ((1u << (8 * l)) - 1);
        // Dispatched through the region's own handlers, with the offset counted from the region's
        // start, so it acts like an access through the BAR.
        memory_region_dispatch_write(&r->mr, off - r->offset, data, size_memop(l) | MO_LE,
                                     MEMTXATTRS_UNSPECIFIED);
    }
}

// Before the ordinary read, a read that touches the window's data bytes fetches the value from the
// region and stores it in configuration space. The fetch has the region's side effects, such as
// clearing isr.
static uint32_t virtio_read_config(PCIDevice *pci_dev, uint32_t address, int len)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    if (proxy->config_cap &&
        ranges_overlap(address, len, proxy->config_cap + offsetof(VirtioPCICfgCap, pci_cfg_data), 4)) {
        uint32_t off, l;
        if (virtio_pci_cfg_window_access(proxy, &off, &l)) {
            VirtioPCIRegion *r = virtio_pci_find_region(proxy, off, l);
            if (r) {
                uint64_t data = 0;
                memory_region_dispatch_read(&r->mr, off - r->offset, &data, size_memop(l) | MO_LE,
                                            MEMTXATTRS_UNSPECIFIED);
                pci_set_long(pci_dev->config + proxy->config_cap +
                                 offsetof(VirtioPCICfgCap, pci_cfg_data),
                             (uint32_t)data);
            }
        }
    }
    // Runs in both cases; after a window access it returns the bytes just stored.
    return pci_default_read_config(pci_dev, address, len);
}

// ---------------------------------------------------------------------------
// Bus hooks

static int virtio_pci_query_nvectors(DeviceState *d) { return (int)to_proxy(d)->nvectors; }

static bool virtio_pci_ioeventfd_enabled(DeviceState *d)
{
    return to_proxy(d)->flags & VIRTIO_PCI_FLAG_USE_IOEVENTFD;
}

// Registers a queue's notifier at each doorbell the guest might use, or removes it. The add and
// delete calls must mirror each other in address, size and value.
static int virtio_pci_ioeventfd_assign(DeviceState *d, EventNotifier *notifier, int n, bool assign)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    hwaddr modern_addr = (hwaddr)virtio_pci_queue_mem_mult(proxy) * n;
    MemoryRegion *notify = &proxy->regs[VIRTIO_PCI_REGION_NOTIFY].mr;
    MemoryRegion *notify_pio = &proxy->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr;
    bool pio = proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY;
    if (assign) {
        if (virtio_pci_modern(proxy)) {
            // Size 0 without a value match lets a write of whatever width at the queue's address
            // signal it. This works because the address already names the queue.
            memory_region_add_eventfd(notify, modern_addr, 0, false, n, notifier);
            if (pio) memory_region_add_eventfd(notify_pio, 0, 2, true, n, notifier);
        }
        if (virtio_pci_legacy(proxy)) {
            // The legacy register and the notify port are shared by the queues, so there a 2-byte
            // write must carry the number n to match.
            memory_region_add_eventfd(&proxy->bar, VIRTIO_PCI_QUEUE_NOTIFY, 2, true, n, notifier);
        }
    } else {
        if (virtio_pci_modern(proxy)) {
            memory_region_del_eventfd(notify, modern_addr, 0, false, n, notifier);
            if (pio) memory_region_del_eventfd(notify_pio, 0, 2, true, n, notifier);
        }
        if (virtio_pci_legacy(proxy)) {
            memory_region_del_eventfd(&proxy->bar, VIRTIO_PCI_QUEUE_NOTIFY, 2, true, n, notifier);
        }
    }
    return 0;
}

// A modern driver's enable register is mirrored in vqs, and a number out of range counts as not
// enabled. Without VERSION_1 there is no such register and the device's legacy rule decides.
static bool virtio_pci_queue_enabled(DeviceState *d, int n)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        return n >= 0 && n < VIRTIO_QUEUE_MAX && proxy->vqs[n].enabled;
    }
    return virtio_queue_enabled_legacy(vdev, n);
}

// True with MSI-X enabled or with the interrupt pin switched off in the command register. With the
// pin in use the answer is false.
static bool virtio_pci_query_guest_notifiers(DeviceState *d)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    return msix_enabled(&proxy->pci_dev) ||
           (pci_get_word(proxy->pci_dev.config + PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE);
}

static int virtio_pci_set_guest_notifiers(DeviceState *d, int nvqs, bool assign)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    nvqs = MIN(nvqs, VIRTIO_QUEUE_MAX);
    // Taking notifiers away when none are assigned is a harmless no-op, so repeated calls succeed.
    if (!assign && !proxy->nvqs_with_notifiers) return 0;
    // Removal must name as many queues as the assignment did, or some notifiers would be left
    // behind: after assigning 4, removing 2 fails here.
    assert((assign || nvqs == proxy->nvqs_with_notifiers) &&
           "assign || nvqs == proxy->nvqs_with_notifiers");
    // Recorded before the call and put back to 0 below if the call fails or was a removal.
    if (assign) proxy->nvqs_with_notifiers = nvqs;
    int r = virtio_bus_set_guest_notifiers(vdev, nvqs, assign);
    if (r < 0 || !assign) proxy->nvqs_with_notifiers = 0;
    return r;
}

static void virtio_pci_vmstate_change(DeviceState *d, bool running)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // The flag covers state in which a driver is active but bus mastering is off. The bit is then
    // set before notifiers start, since the device needs it to reach the rings.
    if (running) {
        if ((proxy->flags & VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION) &&
            (vdev->status & VIRTIO_CONFIG_S_DRIVER) &&
            !(proxy->pci_dev.config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
            pci_default_write_config(&proxy->pci_dev, PCI_COMMAND,
                                     proxy->pci_dev.config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
        }
        virtio_bus_start_ioeventfd(&proxy->bus);
    } else {
        virtio_bus_stop_ioeventfd(&proxy->bus);
    }
}

// ---------------------------------------------------------------------------
// Saved state

static void virtio_pci_save_config(DeviceState *d, YAVOFile *f)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // The order is the format: PCI state, MSI-X state, then the configuration vector, which is
    // written when the device has MSI-X. virtio_pci_load_config reads in the same order.
    pci_device_save(&proxy->pci_dev, f);
    msix_save(&proxy->pci_dev, f);
    if (msix_present(&proxy->pci_dev)) yavo_put_be16(f, vdev->config_vector);
}

static void virtio_pci_save_queue(DeviceState *d, int n, YAVOFile *f)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    // One 16-bit vector for the queue, left out altogether without MSI-X; virtio_pci_load_vector
    // makes the same test before it reads.
    if (msix_present(&proxy->pci_dev)) yavo_put_be16(f, virtio_queue_vector(vdev, n));
}

// A saved vector beyond the table is refused; the others are taken into use.
static int virtio_pci_load_vector(VirtioPCIProxy *proxy, YAVOFile *f, uint16_t *vector)
{
    // Nothing was saved in this case, so nothing may be read, or the rest of the stream would be
    // out of step.
    if (!msix_present(&proxy->pci_dev)) {
        *vector = VIRTIO_NO_VECTOR;
        return 0;
    }
    uint16_t v = yavo_get_be16(f);
    if (v != VIRTIO_NO_VECTOR) {
        // The vector comes from the stream, and nvectors is the table's size, so with 3 vectors
        // the values 0 to 2 pass.
        if (v >= proxy->nvectors) return -EINVAL;
        msix_vector_use(&proxy->pci_dev, v);
    }
    *vector = v;
    return 0;
}

// Stops at the first failing part and returns its error; the device may then be partly loaded.
static int virtio_pci_load_config(DeviceState *d, YAVOFile *f)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    int ret = pci_device_load(&proxy->pci_dev, f);
    if (ret) return ret;
    // Uses from before the load are dropped first, since the vectors loaded afterwards are counted
    // anew.
    if (msix_present(&proxy->pci_dev)) msix_unuse_all_vectors(&proxy->pci_dev);
    ret = msix_load(&proxy->pci_dev, f);
    if (ret) return ret;
    uint16_t v;
    ret = virtio_pci_load_vector(proxy, f, &v);
    if (ret) return ret;
    vdev->config_vector = v;
    return 0;
}

// Runs for a single queue. On a refused vector the queue keeps the one it had.
static int virtio_pci_load_queue(DeviceState *d, int n, YAVOFile *f)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    uint16_t v;
    int ret = virtio_pci_load_vector(proxy, f, &v);
    if (ret) return ret;
    virtio_queue_set_vector(vdev, n, v);
    return 0;
}

// Reads what put_modern_queues writes, field by field and in the same order, for the full table.
// Stream errors are checked once at the end.
static int get_modern_queues(YAVOFile *f, void *pv, size_t, const SavedStateField *)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtioPCIQueue *q = &proxy->vqs[i];
        q->num = yavo_get_be16(f);
        // Skips the zero byte written before the flag; together the two bytes make a big-endian
        // 16-bit 0 or 1.
        yavo_get_byte(f);
        q->enabled = yavo_get_byte(f) != 0;
        for (int k = 0; k < 2; k++) q->desc[k] = yavo_get_be32(f);
        for (int k = 0; k < 2; k++) q->avail[k] = yavo_get_be32(f);
        for (int k = 0; k < 2; k++) q->used[k] = yavo_get_be32(f);
    }
    return yavo_file_get_error(f);
}

// Writes 2 + 1 + 1 + 24 = 28 bytes for a queue, whether it is used or not, so no count is needed.
static int put_modern_queues(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(pv);
    for (int i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        VirtioPCIQueue *q = &proxy->vqs[i];
        yavo_put_be16(f, q->num);
        yavo_put_byte(f, 0);
        yavo_put_byte(f, q->enabled);
        for (int k = 0; k < 2; k++) yavo_put_be32(f, q->desc[k]);
        for (int k = 0; k < 2; k++) yavo_put_be32(f, q->avail[k]);
        for (int k = 0; k < 2; k++) yavo_put_be32(f, q->used[k]);
    }
    return 0;
}

static const SavedStateFieldType modern_queues_info = {"virtio_pci/modern_queue_state",
                                                       get_modern_queues, put_modern_queues,
                                                       nullptr, nullptr};

// The upper feature words are saved when one of them is nonzero. A driver that accepted nothing
// above bit 63 gives a stream without this subsection.
static bool features128_needed(void *opaque)
{
    VirtioPCIProxy *proxy = static_cast<VirtioPCIProxy *>(opaque);
    return proxy->guest_features[2] || proxy->guest_features[3];
}

// A legacy-only proxy has no modern registers whose state would matter.
static bool modern_state_needed(void *opaque)
{
    return virtio_pci_modern(static_cast<VirtioPCIProxy *>(opaque));
}

// The array elements are 4 bytes wide, so words 2 and 3 are at 8 and 12 from its start.
static const SavedStateField features128_fields[] = {
    vmstate_field("guest_features[2]", offsetof(VirtioPCIProxy, guest_features) + 8, 4,
                  &vmstate_info_uint32),
    vmstate_field("guest_features[3]", offsetof(VirtioPCIProxy, guest_features) + 12, 4,
                  &vmstate_info_uint32),
    vmstate_end_of_fields()};
static const SavedStateDescription vmstate_features128 = {
    .name = "virtio_pci/modern_state/features128",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = features128_needed,
    .fields = features128_fields,
};
static const SavedStateDescription *const modern_subsections[] = {&vmstate_features128, nullptr};
// The selectors are saved too, because a driver may be stopped between writing a selector and
// using it. The "vqs" entry has offset 0, so its handlers get the whole proxy.
static const SavedStateField modern_fields[] = {
    vmstate_field("dfselect", offsetof(VirtioPCIProxy, dfselect), 4, &vmstate_info_uint32),
    vmstate_field("gfselect", offsetof(VirtioPCIProxy, gfselect), 4, &vmstate_info_uint32),
    vmstate_field("guest_features[0]", offsetof(VirtioPCIProxy, guest_features), 4,
                  &vmstate_info_uint32),
    vmstate_field("guest_features[1]", offsetof(VirtioPCIProxy, guest_features) + 4, 4,
                  &vmstate_info_uint32),
    vmstate_field("vqs", 0, 0, &modern_queues_info),
    vmstate_end_of_fields()};
static const SavedStateDescription vmstate_modern_state = {
    .name = "virtio_pci/modern_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = modern_state_needed,
    .fields = modern_fields,
    .subsections = modern_subsections,
};
static const SavedStateDescription *const virtio_pci_subsections[] = {&vmstate_modern_state,
                                                                      nullptr};
// The top level has no fields; it exists to carry the subsection.
static const SavedStateField virtio_pci_fields[] = {vmstate_end_of_fields()};
static const SavedStateDescription vmstate_virtio_pci = {
    .name = "virtio_pci",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_pci_fields,
    .subsections = virtio_pci_subsections,
};

// True even in legacy mode, where the section is then written without its modern subsection.
static bool virtio_pci_has_extra_state(DeviceState *) { return true; }

static int virtio_pci_save_extra_state(DeviceState *d, YAVOFile *f)
{
    return virtio_bus_save_extra_state(f, &vmstate_virtio_pci, to_proxy(d));
}

static int virtio_pci_load_extra_state(DeviceState *d, YAVOFile *f)
{
    return virtio_bus_load_extra_state(f, &vmstate_virtio_pci, to_proxy(d));
}

// Adds the transport's own feature bits to what the device offers. VERSION_1 depends on modern
// mode; the bad-feature bit is set in both modes and is checked in the legacy feature register.
static void virtio_pci_pre_plugged(DeviceState *d, Error **errp)
{
    (void)errp;
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtIODevice *vdev = virtio_pci_get_vdev(proxy);
    if (virtio_pci_modern(proxy)) virtio_features_set(&vdev->host_features, VIRTIO_F_VERSION_1);
    virtio_features_set(&vdev->host_features, VIRTIO_F_BAD_FEATURE);
}

// Builds the guest's view of the device once it is known: identity, modern regions with their
// capabilities, MSI-X and the legacy BAR, in that order. An error return comes before a BAR is
// registered.
static void virtio_pci_device_plugged(DeviceState *d, Error **errp)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    VirtioBus *bus = &proxy->bus;
    VirtIODevice *vdev = virtio_bus_get_device(bus);
    PCIDevice *pdev = &proxy->pci_dev;
    uint8_t *config = pdev->config;
    bool legacy = virtio_pci_legacy(proxy);
    bool modern = virtio_pci_modern(proxy);
    bool pio = proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY;

    // A device may have withdrawn VERSION_1, in which case modern mode is given up. With legacy
    // off as well there is no mode left and the plug fails.
    if (!virtio_host_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        proxy->disable_modern = true;
        modern = false;
        if (!legacy) {
            error_setg(errp, "Device doesn't support modern mode, and legacy mode is disabled");
            error_append_hint(errp, "Set disable-legacy to off\n");
            return;
        }
    }
    if (proxy->class_code) pci_config_set_class(config, (uint16_t)proxy->class_code);
    if (legacy) {
        // A device that is modern by nature is refused in legacy mode, unless the check is turned
        // off for compatibility; then it gets a warning and goes on.
        if (!virtio_legacy_allowed(vdev)) {
            if (virtio_legacy_check_disabled(vdev)) {
                warn_report("device is modern-only, but for backward compatibility legacy is allowed");
            } else {
                error_setg(errp, "device is modern-only, use disable-legacy=on");
                return;
            }
        }
        // Legacy drivers know nothing of address translation by the platform, so the feature and
        // legacy mode exclude each other.
        if (virtio_host_has_feature(vdev, VIRTIO_F_IOMMU_PLATFORM)) {
            error_setg(errp, "VIRTIO_F_IOMMU_PLATFORM was supported by neither legacy nor "
                             "transitional device");
            return;
        }
        // Legacy drivers identify the device type by the subsystem id. The device id changes here
        // just when trans_devid is set.
        pci_set_word(config + PCI_SUBSYSTEM_ID, virtio_bus_get_vdev_id(bus));
        if (proxy->trans_devid) pci_config_set_device_id(config, proxy->trans_devid);
    } else {
        pci_config_set_vendor_id(config, PCI_VENDOR_ID_REDHAT_QUMRANET);
        // Modern ids are a fixed base plus the virtio device id, so a driver can work out the type
        // from the PCI id alone.
        pci_config_set_device_id(config, PCI_DEVICE_ID_VIRTIO_10_BASE + virtio_bus_get_vdev_id(bus));
        config[PCI_REVISION_ID] = 1;
    }
    config[PCI_INTERRUPT_PIN] = 1;

    if (modern) {
        static const char *const fmt[VIRTIO_PCI_REGION_COUNT] = {
            "virtio-pci-common-%s", "virtio-pci-isr-%s", "virtio-pci-device-%s",
            "virtio-pci-notify-%s", "virtio-pci-notify-pio-%s"};
        static const MemoryRegionAccessOps *const ops[VIRTIO_PCI_REGION_COUNT] = {
            &common_ops, &isr_ops, &device_ops, &notify_ops, &notify_pio_ops};
        // Initialises the regions with matching entries of the two tables, whose order must follow
        // the region numbering. The port region is passed over when its flag is off.
        for (int i = 0; i < VIRTIO_PCI_REGION_COUNT; i++) {
            if (i == VIRTIO_PCI_REGION_NOTIFY_PIO && !pio) continue;
            char *name = g_strdup_printf(fmt[i], vdev->name);
            memory_region_init_io(&proxy->regs[i].mr, OBJECT(proxy), ops[i], proxy, name,
                                  proxy->regs[i].size);
            g_free(name);
        }
        // Covers the regions numbered below the notify region; that one follows separately because
        // its capability carries a multiplier.
        for (int i = 0; i < VIRTIO_PCI_REGION_NOTIFY; i++) {
            virtio_pci_modern_region_map(proxy, &proxy->regs[i], &proxy->modern_bar,
                                         (uint8_t)proxy->modern_mem_bar_idx, 0, false);
        }
        virtio_pci_modern_region_map(proxy, &proxy->regs[VIRTIO_PCI_REGION_NOTIFY],
                                     &proxy->modern_bar, (uint8_t)proxy->modern_mem_bar_idx,
                                     virtio_pci_queue_mem_mult(proxy), true);
        if (pio) {
            // Four bytes hold the single notify port, the same size that virtio_pci_realize gives
            // its region.
            memory_region_init(&proxy->io_bar, OBJECT(proxy), "virtio-pci-io", 4);
            address_space_init(&proxy->modern_cfg_io_as, &proxy->io_bar, "virtio-pci-cfg-io-as");
            // Remembered so that virtio_pci_exit destroys this address space just when it was
            // created.
            proxy->modern_cfg_io_as_init = true;
            pci_register_bar(pdev, (int)proxy->modern_io_bar_idx, PCI_BASE_ADDRESS_SPACE_IO,
                             &proxy->io_bar);
            // A multiplier of 0 puts the queues' doorbells at one address, which is why the port
            // handler takes the queue from the value.
            virtio_pci_modern_region_map(proxy, &proxy->regs[VIRTIO_PCI_REGION_NOTIFY_PIO],
                                         &proxy->io_bar, (uint8_t)proxy->modern_io_bar_idx, 0, true);
        }
        // A 64-bit BAR takes up two slots, here 4 and 5.
        pci_register_bar(pdev, (int)proxy->modern_mem_bar_idx,
                         PCI_BASE_ADDRESS_MEM_PREFETCH |
                             PCI_BASE_ADDRESS_MEM_TYPE_64,
                         &proxy->modern_bar);
        VirtioPCICfgCap cfg = {};
        cfg.cap.cap_len = sizeof cfg;
        cfg.cap.cfg_type = VIRTIO_PCI_CAP_PCI_CFG;
        // The position is kept for the two configuration hooks, which treat a nonzero config_cap
        // as a sign that the window exists.
        proxy->config_cap = virtio_pci_add_mem_cap(proxy, &cfg.cap);
        // wmask marks the bits a guest may write. Opening these four fields lets it aim the window
        // and pass data; the rest of the capability stays read-only.
        uint8_t *mask = pdev->wmask + proxy->config_cap;
        mask[offsetof(VirtioPCICap, bar)] = 0xff;
        pci_set_long(mask + offsetof(VirtioPCICap, offset), 0xffffffff);
        pci_set_long(mask + offsetof(VirtioPCICap, length), 0xffffffff);
        pci_set_long(mask + offsetof(VirtioPCICfgCap, pci_cfg_data), 0xffffffff);
    }

    // MSI-X is optional: if it can't be set up, the device goes on with the interrupt pin.
    // nvectors becomes 0, so later vector requests are turned down. A platform without support is
    // passed over in silence, other failures give a warning.
    if (proxy->nvectors) {
        Error *err = nullptr;
        int r = msix_init_exclusive_bar(pdev, (unsigned short)proxy->nvectors,
                                        (uint8_t)proxy->msix_bar_idx, &err);
        if (r < 0) {
            if (r != -ENOTSUP) warn_report("unable to init msix vectors to %u", proxy->nvectors);
            error_free(err);
            proxy->nvectors = 0;
        }
    }
    pdev->config_write = virtio_write_config;
    pdev->config_read = virtio_read_config;

    if (legacy) {
        // This must come after the MSI-X setup, because the header is 24 bytes with it and 20
        // without. The size is rounded up to a power of two, as a BAR requires: 24 + 60 = 84 bytes
        // gives 128.
        size_t size = VIRTIO_PCI_REGION_SIZE_FOR(msix_present(pdev)) + virtio_bus_get_vdev_config_len(bus);
        size_t bar_size = 1;
        while (bar_size < size) bar_size <<= 1;
        memory_region_init_io(&proxy->bar, OBJECT(proxy), &virtio_pci_config_ops, proxy,
                              "virtio-pci", bar_size);
        pci_register_bar(pdev, (int)proxy->legacy_io_bar_idx, PCI_BASE_ADDRESS_SPACE_IO, &proxy->bar);
    }
}

// Notifiers are tied to the regions, so they are stopped before the regions are taken out of their
// BARs.
static void virtio_pci_device_unplugged(DeviceState *d)
{
    VirtioPCIProxy *proxy = to_proxy(d);
    virtio_bus_stop_ioeventfd(&proxy->bus);
    if (virtio_pci_modern(proxy)) {
        // Runs over the four memory regions; the port region is in another BAR and is removed
        // below when it was mapped.
        for (int i = 0; i < VIRTIO_PCI_REGION_NOTIFY_PIO; i++) {
            memory_region_del_subregion(&proxy->modern_bar, &proxy->regs[i].mr);
        }
        if (proxy->flags & VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY) {
            memory_region_del_subregion(&proxy->io_bar,
                                        &proxy->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].mr);
        }
    }
}

// The device reaches guest memory through the PCI device's view of it, so its accesses follow the
// PCI side's rules.
static GuestAddressSpace *virtio_pci_get_dma_as(DeviceState *d)
{
    return pci_get_address_space(&to_proxy(d)->pci_dev);
}

static bool virtio_pci_iommu_enabled(DeviceState *d)
{
    PCIDevice *dev = &to_proxy(d)->pci_dev;
    // An address space other than plain system memory means that translation takes place in
    // between.
    return pci_device_iommu_address_space(dev) != &address_space_memory;
}

// ---------------------------------------------------------------------------
// Realize, reset, exit

static bool virtio_pci_on_express_port(PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    // True below an express port but not directly on the root bus. A device on the root bus is
    // handled like a conventional one.
    return bus && pci_bus_is_express(bus) && !pci_bus_is_root(bus);
}

// Lays out the BARs and settles the mode before a device can be plugged; the regions are filled in
// later by virtio_pci_device_plugged. The bus is created near the end, and the subclass's realize
// comes last because it needs the bus.
static void virtio_pci_realize(PCIDevice *pci_dev, Error **errp)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    VirtioPCIClass *k = VIRTIO_PCI_GET_CLASS(pci_dev);
    bool pcie_port = virtio_pci_on_express_port(pci_dev);
    // The memory regions are placed 0x1000 apart in one BAR; the port region starts at 0 because
    // it has a BAR to itself.
    static const uint32_t offsets[VIRTIO_PCI_REGION_COUNT] = {0x0, 0x1000, 0x2000, 0x3000, 0};
    static const uint32_t types[VIRTIO_PCI_REGION_COUNT] = {
        VIRTIO_PCI_CAP_COMMON_CFG, VIRTIO_PCI_CAP_ISR_CFG, VIRTIO_PCI_CAP_DEVICE_CFG,
        VIRTIO_PCI_CAP_NOTIFY_CFG, VIRTIO_PCI_CAP_NOTIFY_CFG};
    for (int i = 0; i < VIRTIO_PCI_REGION_COUNT; i++) {
        proxy->regs[i].offset = offsets[i];
        proxy->regs[i].type = types[i];
        proxy->regs[i].size = 0x1000;
    }
    // Replaces the default size: one doorbell for each possible queue, so it grows when queues get
    // a page each.
    proxy->regs[VIRTIO_PCI_REGION_NOTIFY].size = virtio_pci_queue_mem_mult(proxy) * VIRTIO_QUEUE_MAX;
    proxy->regs[VIRTIO_PCI_REGION_NOTIFY_PIO].size = 4;
    proxy->legacy_io_bar_idx = 0;
    proxy->msix_bar_idx = 1;
    proxy->modern_io_bar_idx = 2;
    // Slot 4 leaves room for the 64-bit BAR's second half in slot 5, clear of the three BARs
    // before it.
    proxy->modern_mem_bar_idx = 4;
    memory_region_init(&proxy->modern_bar, OBJECT(proxy), "virtio-pci",
                       virtio_pci_page_per_vq(proxy) ? 0x800000 : 0x4000);
    address_space_init(&proxy->modern_cfg_mem_as, &proxy->modern_bar, "virtio-pci-cfg-mem-as");

    // The automatic choice drops legacy mode on an express port and keeps it elsewhere. From here
    // on the field is either on or off, which virtio_pci_legacy depends on.
    if (proxy->disable_legacy == ON_OFF_AUTO_AUTO_) {
        proxy->disable_legacy = pcie_port ? ON_OFF_AUTO_ON_ : ON_OFF_AUTO_OFF_;
    }
    // Tested after the automatic setting is resolved, since before that virtio_pci_legacy would
    // give false.
    if (!virtio_pci_modern(proxy) && !virtio_pci_legacy(proxy)) {
        error_setg(errp, "device cannot work as neither modern nor legacy mode is enabled");
        error_append_hint(errp, "Set either disable-modern or disable-legacy to off\n");
        return;
    }
    // Needs both the right slot and the express bit, which virtio_pci_dc_realize sets for modern
    // devices.
    if (pcie_port && pci_is_express(pci_dev)) {
        proxy->last_pcie_cap_offset = 0x100;
        int pos = pcie_endpoint_cap_init(pci_dev, 0);
        assert(pos > 0);
        pos = pci_pm_init(pci_dev, 0, errp);
        if (pos < 0) return;
        pci_set_word(pci_dev->config + pos + 2, 0x3);
        pcie_cap_deverr_init(pci_dev);
        pcie_cap_lnkctl_init(pci_dev);
        if (proxy->flags & VIRTIO_PCI_FLAG_PM_NO_SOFT_RESET) {
            pci_set_word(pci_dev->config + pos + PCI_PM_CTRL,
                         pci_get_word(pci_dev->config + pos + PCI_PM_CTRL) | 0x8);
        }
        // Makes the two low control bits writable by the guest; virtio_pci_reset clears the same
        // two.
        pci_set_word(pci_dev->wmask + pos + PCI_PM_CTRL, 0x3);
        if (proxy->flags & VIRTIO_PCI_FLAG_INIT_FLR) pcie_cap_flr_init(pci_dev);
    } else {
        // Taking the bit away makes later pci_is_express calls, such as those in the reset and the
        // configuration write, treat the device as conventional.
        pci_dev->cap_present &= ~YAVO_PCI_CAP_EXPRESS;
    }
    ybus_init(&proxy->bus, sizeof(proxy->bus), TYPE_VIRTIO_PCI_BUS, DEVICE(proxy), "virtio-bus");
    if (k->realize) k->realize(proxy, errp);
}

static void virtio_pci_exit(PCIDevice *pci_dev)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(pci_dev);
    // A device plugged without vectors, or whose MSI-X setup failed, has nothing to undo here.
    if (msix_present(pci_dev)) msix_uninit_exclusive_bar(pci_dev);
    address_space_destroy(&proxy->modern_cfg_mem_as);
    if (proxy->modern_cfg_io_as_init) {
        address_space_destroy(&proxy->modern_cfg_io_as);
        proxy->modern_cfg_io_as_init = false;
    }
}

// Handles a reset of the PCI device from outside, unlike the driver's own status write, which goes
// straight to virtio_pci_reset_transport.
static void virtio_pci_reset(DeviceState *ydev)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(ydev);
    PCIDevice *dev = &proxy->pci_dev;
    if (pci_is_express(dev) && dev->pm_cap) {
        uint16_t pmcsr = pci_get_word(dev->config + dev->pm_cap + PCI_PM_CTRL);
        // With bit 0x8 set, as the no-soft-reset flag does at realize, and both low bits set, the
        // device has to keep its state, so the reset is skipped.
        if ((pmcsr & 0x8) && (pmcsr & 3) == 3) return;
    }
    virtio_pci_reset_transport(proxy);
    if (pci_is_express(dev) && dev->pm_cap) {
        // Clears the two low bits that the guest may have written and leaves the others as they
        // are.
        pci_set_word(dev->config + dev->pm_cap + PCI_PM_CTRL,
                     pci_get_word(dev->config + dev->pm_cap + PCI_PM_CTRL) & ~3);
    }
}

static void virtio_pci_dc_realize(DeviceState *ydev, Error **errp)
{
    VirtioPCIClass *vpciklass = VIRTIO_PCI_GET_CLASS(ydev);
    VirtioPCIProxy *proxy = VIRTIO_PCI(ydev);
    PCIDevice *pci_dev = &proxy->pci_dev;
    // The express bit has to be set before the parent's realize runs. virtio_pci_realize takes it
    // away again if the slot turns out not to be an express port.
    if (virtio_pci_modern(proxy)) pci_dev->cap_present |= YAVO_PCI_CAP_EXPRESS;
    vpciklass->parent_dc_realize(ydev, errp);
}

static int virtio_pci_sync_config(DeviceState *dev, Error **errp)
{
    (void)errp;
    VirtIODevice *vdev = virtio_pci_get_vdev(VIRTIO_PCI(dev));
    // Tells the driver that the configuration may have changed; with an empty slot the call
    // succeeds without doing anything.
    if (vdev) virtio_notify_config(vdev);
    return 0;
}

// The numbers are bit positions in proxy->flags and must agree with the VIRTIO_PCI_FLAG_ masks
// tested in the code above.
static const DeviceProperty virtio_pci_properties[] = {
    DEFINE_PROP_BIT("virtio-pci-bus-master-bug-migration", VirtioPCIProxy, flags, 0, false),
    DEFINE_PROP_BIT("modern-pio-notify", VirtioPCIProxy, flags, 2, false),
    DEFINE_PROP_BIT("page-per-vq", VirtioPCIProxy, flags, 3, false),
    DEFINE_PROP_BIT("ats", VirtioPCIProxy, flags, 4, false),
    DEFINE_PROP_BIT("x-pcie-flr-init", VirtioPCIProxy, flags, 5, true),
    DEFINE_PROP_BIT("aer", VirtioPCIProxy, flags, 6, false),
    DEFINE_PROP_BIT("x-ats-page-aligned", VirtioPCIProxy, flags, 7, true),
    DEFINE_PROP_BIT("x-pcie-pm-no-soft-reset", VirtioPCIProxy, flags, 8, false),
};

// The ids set here are defaults: virtio_pci_device_plugged overwrites the class when class_code is
// set, and the device id and revision in modern-only mode.
static void virtio_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    VirtioPCIClass *vpciklass = VIRTIO_PCI_CLASS(klass);
    device_class_set_props(dc, virtio_pci_properties);
    k->realize = virtio_pci_realize;
    k->exit = virtio_pci_exit;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = VIRTIO_PCI_ABI_VERSION;
    k->class_id = 0x00ff;
    // Puts virtio_pci_dc_realize in front and keeps the earlier function in parent_dc_realize,
    // which it calls at its end. Assigning dc->realize directly would lose that function.
    device_class_set_parent_realize(dc, virtio_pci_dc_realize, &vpciklass->parent_dc_realize);
    device_class_set_legacy_reset(dc, virtio_pci_reset);
    dc->sync_config = virtio_pci_sync_config;
}

// Through these hooks the common virtio code reaches this transport. A proxy has registers for one
// device, hence max_dev of 1.
static void virtio_pci_bus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    BusClass *bus_class = BUS_CLASS(klass);
    VirtioBusClass *k = VIRTIO_BUS_CLASS(klass);
    bus_class->max_dev = 1;
    k->notify = virtio_pci_notify;
    k->save_config = virtio_pci_save_config;
    k->load_config = virtio_pci_load_config;
    k->save_queue = virtio_pci_save_queue;
    k->load_queue = virtio_pci_load_queue;
    k->save_extra_state = virtio_pci_save_extra_state;
    k->load_extra_state = virtio_pci_load_extra_state;
    k->has_extra_state = virtio_pci_has_extra_state;
    k->query_guest_notifiers = virtio_pci_query_guest_notifiers;
    k->set_guest_notifiers = virtio_pci_set_guest_notifiers;
    k->vmstate_change = virtio_pci_vmstate_change;
    k->pre_plugged = virtio_pci_pre_plugged;
    k->device_plugged = virtio_pci_device_plugged;
    k->device_unplugged = virtio_pci_device_unplugged;
    k->query_nvectors = virtio_pci_query_nvectors;
    k->max_nvectors = PCI_MSIX_VECTORS_MAX;
    k->ioeventfd_enabled = virtio_pci_ioeventfd_enabled;
    k->ioeventfd_assign = virtio_pci_ioeventfd_assign;
    k->queue_enabled = virtio_pci_queue_enabled;
    k->get_dma_as = virtio_pci_get_dma_as;
    k->iommu_enabled = virtio_pci_iommu_enabled;
}

// ---------------------------------------------------------------------------
// Proxy type families

static const DeviceProperty virtio_pci_generic_properties[] = {
    DEFINE_PROP_ON_OFF_AUTO("disable-legacy", VirtioPCIProxy, disable_legacy, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_BOOL("disable-modern", VirtioPCIProxy, disable_modern, false),
};

static void virtio_pci_generic_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    device_class_set_props(DEVICE_CLASS(klass), virtio_pci_generic_properties);
}

// Passes the set's own class init on, if it has one. The class data must be a VirtioPCITypeSet, as
// virtio_pci_types_register arranges.
static void virtio_pci_base_class_init(ObjectClass *klass, void *data)
{
    const VirtioPCITypeSet *t = static_cast<const VirtioPCITypeSet *>(data);
    if (t->class_init) t->class_init(klass, nullptr);
}

static void virtio_pci_generic_or_set_class_init(ObjectClass *klass, void *data)
{
    // Without a base name the generic type carries the set's class init and
    // the base carries the generic properties (see below).
    virtio_pci_base_class_init(klass, data);
}

// The mode is fixed by the type: modern alone. Legacy is switched off outright, so the slot makes
// no difference.
static void virtio_pci_non_transitional_instance_init(Object *obj)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(obj);
    proxy->disable_legacy = ON_OFF_AUTO_ON_;
    proxy->disable_modern = false;
}

// Both modes at once, even on an express port, where the automatic setting would have dropped
// legacy.
static void virtio_pci_transitional_instance_init(Object *obj)
{
    VirtioPCIProxy *proxy = VIRTIO_PCI(obj);
    proxy->disable_legacy = ON_OFF_AUTO_OFF_;
    proxy->disable_modern = false;
}

static const InterfaceRef both_ifaces[] = {{INTERFACE_PCIE_DEVICE},
                                           {INTERFACE_CONVENTIONAL_PCI_DEVICE},
                                           {}};
// Transitional types are offered as conventional PCI devices and not as express ones, since they
// carry the legacy I/O BAR.
static const InterfaceRef conventional_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void virtio_pci_types_register(const VirtioPCITypeSet *t)
{
    // The set outlives this call (the types' class data point at it); the
    // type system copies the names, so a name made here need only last the call.
    const char *base_name = t->base_name;
    std::string made_base_name;
    // Without a base name the set describes a single generic type. An abstract "-base-type" is
    // made up for it to derive from, and the two mode-specific variants aren't allowed.
    if (!base_name) {
        assert(!t->non_transitional_name && "!t->non_transitional_name");
        assert(!t->transitional_name && "!t->transitional_name");
        made_base_name = std::string(t->generic_name) + "-base-type";
        base_name = made_base_name.c_str();
    }
    TypeDescriptor base = {};
    base.name = base_name;
    base.parent = t->parent ? t->parent : TYPE_VIRTIO_PCI;
    base.instance_size = t->instance_size;
    base.class_size = t->class_size;
    base.abstract = true;
    base.instance_init = t->instance_init;
    base.instance_finalize = t->instance_finalize;
    base.interfaces = t->interfaces;
    // A named base carries the set's class init, and the generic type below adds the mode
    // properties. For a made-up base the roles are swapped, so the set's class init runs later, on
    // top of the properties.
    if (t->base_name) {
        base.class_init = virtio_pci_base_class_init;
        base.class_data = const_cast<VirtioPCITypeSet *>(t);
    } else {
        base.class_init = virtio_pci_generic_class_init;
    }
    type_register_static(&base);

    // Optional when there is a base name: a set may consist of the fixed-mode variants alone.
    if (t->generic_name) {
        TypeDescriptor generic = {};
        generic.name = t->generic_name;
        generic.parent = base_name;
        generic.interfaces = both_ifaces;
        if (t->base_name) {
            generic.class_init = virtio_pci_generic_class_init;
        } else {
            generic.class_init = virtio_pci_generic_or_set_class_init;
            generic.class_data = const_cast<VirtioPCITypeSet *>(t);
        }
        type_register_static(&generic);
    }
    // The variants inherit size and hooks from the base and fix the mode in their instance init.
    // They don't get the "disable-" properties, which belong to the generic type.
    if (t->non_transitional_name) {
        TypeDescriptor nt = {};
        nt.name = t->non_transitional_name;
        nt.parent = base_name;
        nt.instance_init = virtio_pci_non_transitional_instance_init;
        nt.interfaces = both_ifaces;
        type_register_static(&nt);
    }
    if (t->transitional_name) {
        TypeDescriptor tr = {};
        tr.name = t->transitional_name;
        tr.parent = base_name;
        tr.instance_init = virtio_pci_transitional_instance_init;
        tr.interfaces = conventional_ifaces;
        type_register_static(&tr);
    }
}

// Suggests a queue for each CPU within the limits left after the fixed queues: 8 CPUs and 3 fixed
// queues give 8. fixed_queues must stay below both limits, because the subtractions are unsigned
// and would wrap. The result is at least 1.
unsigned virtio_pci_optimal_num_queues(unsigned fixed_queues)
{
    // Falls back to one CPU when there is no machine yet.
    unsigned n = current_machine ? current_machine->smp.cpus : 1;
    n = MIN(n, 2047 - fixed_queues);
    n = MIN(n, VIRTIO_QUEUE_MAX - fixed_queues);
    return MAX(n, 1u);
}

// Registers the bus type and the abstract proxy that the sets passed to virtio_pci_types_register
// derive from by default.
static void virtio_pci_register_types(void)
{
    static const TypeDescriptor types[] = {
        {.name = TYPE_VIRTIO_PCI_BUS,
         .parent = TYPE_VIRTIO_BUS,
         .instance_size = sizeof(VirtioBus),
         .class_size = sizeof(VirtioBusClass),
         .class_init = virtio_pci_bus_class_init},
        {.name = TYPE_VIRTIO_PCI,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(VirtioPCIProxy),
         .abstract = true,
         .class_size = sizeof(VirtioPCIClass),
         .class_init = virtio_pci_class_init},
    };
    type_register_static_array(types, 2);
}

type_init(virtio_pci_register_types)
