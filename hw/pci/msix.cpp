// MSI-X: capability, table and pending bits, masking, vector use counts and
// callbacks, reset and saved state.
#include "hw/pci/msix.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <string.h>

#include "hw/pci/msi.h"
#include "hw/pci/pci-internal.h"
#include "hw/pci/trace-events.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/log.h"

// The high byte of Message Control holds Enable and Function Mask.
#define MSIX_CONTROL_OFFSET (PCI_MSIX_FLAGS + 1)
// The 16-bit flags are shifted down to fit the single high byte that the code reads and writes:
// 0x8000 becomes 0x80 here, and 0x4000 becomes 0x40 below.
#define MSIX_ENABLE_MASK (PCI_MSIX_FLAGS_ENABLE >> 8)
#define MSIX_MASKALL_MASK (PCI_MSIX_FLAGS_MASKALL >> 8)

// One bit per vector, rounded up to whole 64-bit words: 8 vectors need 8 bytes, 65 need 16 and 200
// need 32.
static unsigned msix_pba_size(unsigned nentries) { return (nentries + 63) / 64 * 8; }

// Entries are 16 bytes, so vector 3 starts at byte 48. There is no range check here; callers must
// pass a vector below msix_entries_nr.
static uint8_t *msix_entry(const PCIDevice *dev, unsigned vector)
{
    return dev->msix_table + vector * PCI_MSIX_ENTRY_SIZE;
}

static MSIAddressData msix_prepare_message(PCIDevice *dev, unsigned vector)
{
    uint8_t *entry = msix_entry(dev, vector);
    MSIAddressData msg;
    // The upper address half directly follows the lower one, so a single 64-bit read fetches both.
    msg.address = pci_get_quad(entry + PCI_MSIX_ENTRY_LOWER_ADDR);
    msg.data = pci_get_long(entry + PCI_MSIX_ENTRY_DATA);
    return msg;
}

// Goes through a per-device function pointer that msix_init sets as its last step and msix_uninit
// clears, so it may be called only between the two.
MSIAddressData msix_get_message(PCIDevice *dev, unsigned vector)
{
    return dev->msix_prepare_message(dev, vector);
}

void msix_set_message(PCIDevice *dev, unsigned vector, MSIAddressData msg)
{
    uint8_t *entry = msix_entry(dev, vector);
    pci_set_quad(entry + PCI_MSIX_ENTRY_LOWER_ADDR, msg.address);
    pci_set_long(entry + PCI_MSIX_ENTRY_DATA, msg.data);
    // The bit is cleared directly, without msix_handle_mask_update, so no vector callback runs and
    // no pending message is sent from here.
    entry[PCI_MSIX_ENTRY_VECTOR_CTRL] &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
}

bool msix_present(const PCIDevice *dev) { return dev->cap_present & YAVO_PCI_CAP_MSIX; }

bool msix_enabled(const PCIDevice *dev)
{
    // Presence is tested first because msix_cap is 0 after removal, and the control offset would
    // then point into the standard header.
    return msix_present(dev) &&
           (dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] & MSIX_ENABLE_MASK);
}

unsigned msix_nr_vectors_allocated(const PCIDevice *dev) { return (unsigned)dev->msix_entries_nr; }

// Adapter for msix_hooks.enabled, whose parameter is a non-const device pointer and so has a
// different function type from msix_enabled.
static bool msix_hook_enabled(PCIDevice *dev) { return msix_enabled(dev); }

// Caches whether the function as a whole is masked, which is also the case while MSI-X is
// disabled. It must run after each change of the control byte, since msix_is_masked uses the
// cached value.
static void msix_update_function_masked(PCIDevice *dev)
{
    dev->msix_function_masked = !msix_enabled(dev) ||
        (dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] & MSIX_MASKALL_MASK);
}

// Vector 10 is bit 2 of byte 1: 10 % 8 gives the mask 0x04 and 10 / 8 gives the byte.
static uint8_t msix_pending_mask(unsigned vector) { return (uint8_t)(1u << (vector % 8)); }
static uint8_t *msix_pending_byte(const PCIDevice *dev, unsigned vector)
{
    return dev->msix_pba + vector / 8;
}

bool msix_is_pending(const PCIDevice *dev, unsigned vector)
{
    return *msix_pending_byte(dev, vector) & msix_pending_mask(vector);
}

void msix_set_pending(PCIDevice *dev, unsigned vector)
{
    *msix_pending_byte(dev, vector) |= msix_pending_mask(vector);
}

void msix_clr_pending(PCIDevice *dev, unsigned vector)
{
    *msix_pending_byte(dev, vector) &= ~msix_pending_mask(vector);
}

// The function mask is a parameter so that msix_write_config can ask what a vector's state was
// under the previous function mask.
static bool msix_vector_masked(const PCIDevice *dev, unsigned vector, bool fmask)
{
    return fmask || (msix_entry(dev, vector)[PCI_MSIX_ENTRY_VECTOR_CTRL] &
                     PCI_MSIX_ENTRY_CTRL_MASKBIT);
}

bool msix_is_masked(const PCIDevice *dev, unsigned vector)
{
    return msix_vector_masked(dev, vector, dev->msix_function_masked);
}

// Tells the device model that a vector became usable or unusable. Does nothing until callbacks are
// installed; the use and release callbacks are set and cleared as a pair, so testing one covers
// both.
static void msix_fire_vector_notifier(PCIDevice *dev, unsigned vector, bool is_masked)
{
    if (!dev->msix_vector_use_notifier) {
        return;
    }
    if (is_masked) {
        dev->msix_vector_release_notifier(dev, vector);
    } else {
        MSIAddressData msg = msix_get_message(dev, vector);
        int ret = dev->msix_vector_use_notifier(dev, vector, msg);
        // A mask change has no caller that could take an error, so once installed the use callback
        // must not return a negative value.
        assert(ret >= 0);
    }
}

// Common end of each path that may change a mask. The caller first records the old effective
// state, then changes the table or function mask, then calls this. An unchanged state returns
// early, so callbacks run only on real transitions.
static void msix_handle_mask_update(PCIDevice *dev, unsigned vector, bool was_masked)
{
    bool is_masked = msix_is_masked(dev, vector);
    if (is_masked == was_masked) {
        return;
    }
    // The use callback runs before a held message is sent, so the device model has been told about
    // the vector by then.
    msix_fire_vector_notifier(dev, vector, is_masked);
    if (!is_masked && msix_is_pending(dev, vector)) {
        // The bit is cleared first, and as the vector is now unmasked msix_notify won't set it
        // again.
        msix_clr_pending(dev, vector);
        msix_notify(dev, vector);
    }
}

void msix_set_mask(PCIDevice *dev, unsigned vector, bool mask)
{
    assert(vector < (unsigned)dev->msix_entries_nr);
    // Has to be read before the bit changes. While the function mask is on, the vector counts as
    // masked both before and after, so changing its own bit triggers nothing.
    bool was_masked = msix_is_masked(dev, vector);
    uint8_t *ctrl = &msix_entry(dev, vector)[PCI_MSIX_ENTRY_VECTOR_CTRL];
    if (mask) {
        *ctrl |= PCI_MSIX_ENTRY_CTRL_MASKBIT;
    } else {
        *ctrl &= ~PCI_MSIX_ENTRY_CTRL_MASKBIT;
    }
    msix_handle_mask_update(dev, vector, was_masked);
}

static void msix_mask_all(PCIDevice *dev)
{
    for (unsigned vector = 0; vector < (unsigned)dev->msix_entries_nr; vector++) {
        msix_set_mask(dev, vector, true);
    }
}

void msix_notify(PCIDevice *dev, unsigned vector)
{
    assert(vector < (unsigned)dev->msix_entries_nr);
    // A vector without users is dropped entirely: it is neither sent nor recorded as pending.
    if (!dev->msix_entry_used[vector]) {
        return;
    }
    if (msix_is_masked(dev, vector)) {
        // Repeated notifications of a masked vector collapse into one bit, so unmasking sends a
        // single message.
        msix_set_pending(dev, vector);
        return;
    }
    msi_send_message(dev, msix_get_message(dev, vector));
}

// Expects dev->config to hold the newly written value already, while msix_function_masked still
// reflects the time before the write. Only writes covering the high control byte matter; a
// one-byte write to the low byte is ignored.
void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    if (!msix_present(dev) || len <= 0 ||
        !range_covers_byte(addr, (uint64_t)len, dev->msix_cap + MSIX_CONTROL_OFFSET)) {
        return;
    }
    trace_msix_write_config(dev->name, msix_enabled(dev), dev->msix_function_masked);
    // Saved before the refresh on the next line overwrites it; the loop at the end needs the old
    // value.
    bool was_masked = dev->msix_function_masked;
    msix_update_function_masked(dev);
    // On a disable the cached mask has already become true, and the function stops here without
    // running vector callbacks.
    if (!msix_enabled(dev)) {
        return;
    }
    // A function with MSI-X enabled must not keep its INTx line asserted.
    pci_device_deassert_intx(dev);
    if (dev->msix_function_masked == was_masked) {
        return;
    }
    for (unsigned vector = 0; vector < (unsigned)dev->msix_entries_nr; vector++) {
        // Each vector is compared under the old and the new function mask. When Function Mask is
        // cleared, a vector whose own bit is set stays masked and is skipped, while the others get
        // their callback and any pending message.
        msix_handle_mask_update(dev, vector, msix_vector_masked(dev, vector, was_masked));
    }
}

// ---------------------------------------------------------------------------
// Table and pending bits as guest MMIO

static uint64_t msix_table_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    PCIDevice *dev = (PCIDevice *)opaque;
    // Four bytes are always read, so with 8 vectors (128 bytes) the last accepted offset is 124.
    // Anything beyond reads as 0.
    if (addr + 4 > (hwaddr)dev->msix_entries_nr * PCI_MSIX_ENTRY_SIZE) {
        return 0;
    }
    return pci_get_long(dev->msix_table + addr);
}

static void msix_table_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PCIDevice *dev = (PCIDevice *)opaque;
    // The memory core keeps accesses inside the region; refuse anything else
    // rather than write past the table.
    if (addr + 4 > (hwaddr)dev->msix_entries_nr * PCI_MSIX_ENTRY_SIZE) {
        return;
    }
    unsigned vector = (unsigned)(addr / PCI_MSIX_ENTRY_SIZE);
    // Sampled before the store, because the write may hit the vector control word. Writes to
    // address or data leave the state unchanged, so the update below then does nothing.
    bool was_masked = msix_is_masked(dev, vector);
    pci_set_long(dev->msix_table + addr, (uint32_t)val);
    msix_handle_mask_update(dev, vector, was_masked);
}

// The guest may use 4 or 8 bytes; the memory core splits 8-byte accesses into two 4-byte calls, so
// the handlers deal with one dword at a time.
static const MemoryRegionAccessOps msix_table_mmio_ops = {
    .read = msix_table_mmio_read,
    .write = msix_table_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 4, .max_size = 8},
    .impl = {.min_size = 4, .max_size = 4},
};

static uint64_t msix_pba_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    PCIDevice *dev = (PCIDevice *)opaque;
    if (addr + 4 > msix_pba_size((unsigned)dev->msix_entries_nr)) {
        return 0;
    }
    // Polling comes before the read, so that pending bits set by the callback are part of the
    // value returned.
    if (dev->msix_vector_poll_notifier) {
        // Turns a byte range into a vector range: offset 4 with size 4 covers vectors 32 to 63.
        // The end is exclusive and limited to the vectors that exist.
        unsigned first = (unsigned)addr * 8;
        unsigned end = (unsigned)(addr + size) * 8;
        if (end > (unsigned)dev->msix_entries_nr) {
            end = (unsigned)dev->msix_entries_nr;
        }
        dev->msix_vector_poll_notifier(dev, first, end);
    }
    return pci_get_long(dev->msix_pba + addr);
}

// Pending bits are read-only for the guest; the write is logged and the stored bits stay as they
// are.
static void msix_pba_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    PCIDevice *dev = (PCIDevice *)opaque;
    yavo_log_mask(LOG_GUEST_ERROR,
                  "PCI [%s:%02x:%02x.%x] attempt to write to MSI-X PBA at 0x%llx, ignoring.\n",
                  pci_root_bus_path(dev), pci_dev_bus_num(dev), PCI_SLOT(dev->devfn),
                  PCI_FUNC(dev->devfn), (unsigned long long)addr);
}

static const MemoryRegionAccessOps msix_pba_mmio_ops = {
    .read = msix_pba_mmio_read,
    .write = msix_pba_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 4, .max_size = 8},
    .impl = {.min_size = 4, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Set-up and removal

int msix_init(PCIDevice *dev, unsigned short nentries, MemoryRegion *table_bar,
              uint8_t table_bar_nr, unsigned table_offset, MemoryRegion *pba_bar,
              uint8_t pba_bar_nr, unsigned pba_offset, uint8_t cap_pos, Error **errp)
{
    if (!msi_nonbroken) {
        error_setg(errp, "MSI-X is not supported by interrupt controller");
        return -ENOTSUP;
    }
    if (nentries < 1 || nentries > PCI_MSIX_VECTORS_MAX) {
        error_setg(errp, "The number of MSI-X vectors is invalid");
        return -EINVAL;
    }
    uint64_t table_size = (uint64_t)nentries * PCI_MSIX_ENTRY_SIZE;
    uint64_t pba_size = msix_pba_size(nentries);
    // The overlap test applies only when both structures share a BAR. The sums are 64-bit and
    // cannot wrap. Both offsets must be multiples of 8, as the low three bits of the registers
    // hold the BAR number. With 8 vectors the table takes 128 bytes, so a PBA at 120 in the same
    // BAR is refused.
    if ((table_bar_nr == pba_bar_nr &&
         ranges_overlap(table_offset, table_size, pba_offset, pba_size)) ||
        table_offset + table_size > memory_region_size(table_bar) ||
        pba_offset + pba_size > memory_region_size(pba_bar) ||
        (table_offset | pba_offset) & PCI_MSIX_FLAGS_BIRMASK) {
        error_setg(errp, "table & pba overlap, or they don't fit in BARs, or don't align");
        return -EINVAL;
    }
    // All argument checks come before this first change to the device, so a refused call leaves it
    // without MSI-X state.
    int cap = pci_add_capability(dev, PCI_CAP_ID_MSIX, cap_pos, PCI_CAP_MSIX_SIZEOF, errp);
    if (cap < 0) {
        return cap;
    }

    // These hooks are global, not per device. Each successful initialisation stores the same
    // pointers, through which the PCI core reaches this code.
    msix_hooks.enabled = msix_hook_enabled;
    msix_hooks.get_message = msix_get_message;
    pci_core_hooks.msix_write_config = msix_write_config;
    pci_core_hooks.msix_reset = msix_reset;

    dev->msix_cap = (uint8_t)cap;
    dev->cap_present |= YAVO_PCI_CAP_MSIX;
    uint8_t *config = dev->config + cap;
    // The size field holds the count minus one, so 8 vectors are stored as 7.
    pci_set_word(config + PCI_MSIX_FLAGS, nentries - 1);
    dev->msix_entries_nr = nentries;
    // Set before msix_mask_all, so that masking sees no change of effective state and calls
    // neither callbacks nor the message getter, which is not installed yet.
    dev->msix_function_masked = true;
    // Offset and BAR number share one register: offset 0x800 in BAR 1 is stored as 0x801.
    pci_set_long(config + PCI_MSIX_TABLE, table_offset | table_bar_nr);
    pci_set_long(config + PCI_MSIX_PBA, pba_offset | pba_bar_nr);
    // Makes Enable and Function Mask writable for the guest.
    dev->wmask[cap + MSIX_CONTROL_OFFSET] |= MSIX_ENABLE_MASK | MSIX_MASKALL_MASK;

    dev->msix_table = (uint8_t *)g_malloc0(table_size);
    dev->msix_pba = (uint8_t *)g_malloc0(pba_size);
    dev->msix_entry_used = (unsigned *)g_malloc0(nentries * sizeof(*dev->msix_entry_used));
    // Needs the table and msix_entries_nr in place, as it goes through each entry.
    msix_mask_all(dev);

    memory_region_init_io(&dev->msix_table_mmio, OBJECT(dev), &msix_table_mmio_ops, dev,
                          "msix-table", table_size);
    memory_region_add_subregion(table_bar, table_offset, &dev->msix_table_mmio);
    memory_region_init_io(&dev->msix_pba_mmio, OBJECT(dev), &msix_pba_mmio_ops, dev, "msix-pba",
                          pba_size);
    memory_region_add_subregion(pba_bar, pba_offset, &dev->msix_pba_mmio);
    dev->msix_prepare_message = msix_prepare_message;
    return 0;
}

int msix_init_exclusive_bar(PCIDevice *dev, unsigned short nentries, uint8_t bar_nr,
                            Error **errp)
{
    if (nentries < 1 || nentries > PCI_MSIX_VECTORS_MAX) {
        error_setg(errp, "The number of MSI-X vectors is invalid");
        return -EINVAL;
    }
    uint32_t bar_pba_offset = (uint32_t)nentries * PCI_MSIX_ENTRY_SIZE;
    // The table gets at least 2048 bytes: 8 vectors use 128 and leave a gap, while 200 vectors put
    // the pending bits at 3200.
    if (bar_pba_offset < 2048) {
        bar_pba_offset = 2048;
    }
    uint32_t bar_pba_size = msix_pba_size(nentries);
    uint64_t bar_size = bar_pba_offset + bar_pba_size;
    if (bar_size < 4096) {
        bar_size = 4096;
    }
    // BAR sizes are powers of two. For 256 vectors, 4096 + 32 = 4128 bytes grow to 8192.
    bar_size = pow2ceil(bar_size);

    char *name = g_strdup_printf("%s-msix", dev->name);
    memory_region_init(&dev->msix_exclusive_bar, OBJECT(dev), name, bar_size);
    g_free(name);
    int ret = msix_init(dev, nentries, &dev->msix_exclusive_bar, bar_nr, 0,
                        &dev->msix_exclusive_bar, bar_nr, bar_pba_offset, 0, errp);
    if (ret) {
        // The container region already exists at this point, so a failed msix_init has to remove
        // it. The BAR is registered only after success.
        object_unparent(OBJECT(&dev->msix_exclusive_bar));
        return ret;
    }
    pci_register_bar(dev, bar_nr, 0 /* 32-bit memory */, &dev->msix_exclusive_bar);
    return 0;
}

// Drops the use counts together with the pending bits, unlike msix_clear_all_vectors, which keeps
// the counts.
static void msix_free_irq_entries(PCIDevice *dev)
{
    for (unsigned vector = 0; vector < (unsigned)dev->msix_entries_nr; vector++) {
        dev->msix_entry_used[vector] = 0;
        msix_clr_pending(dev, vector);
    }
}

static void msix_clear_all_vectors(PCIDevice *dev)
{
    for (unsigned vector = 0; vector < (unsigned)dev->msix_entries_nr; vector++) {
        msix_clr_pending(dev, vector);
    }
}

void msix_uninit(PCIDevice *dev, MemoryRegion *table_bar, MemoryRegion *pba_bar)
{
    if (!msix_present(dev)) {
        return;
    }
    pci_del_capability(dev, PCI_CAP_ID_MSIX, PCI_CAP_MSIX_SIZEOF);
    dev->msix_cap = 0;
    // Must run before msix_entries_nr is set to 0, as that is its loop bound, and before the
    // arrays are freed.
    msix_free_irq_entries(dev);
    dev->msix_entries_nr = 0;
    // Each MMIO region is detached and unparented before the memory its handlers read is freed.
    memory_region_del_subregion(pba_bar, &dev->msix_pba_mmio);
    object_unparent(OBJECT(&dev->msix_pba_mmio));
    g_free(dev->msix_pba);
    dev->msix_pba = nullptr;
    memory_region_del_subregion(table_bar, &dev->msix_table_mmio);
    object_unparent(OBJECT(&dev->msix_table_mmio));
    g_free(dev->msix_table);
    dev->msix_table = nullptr;
    g_free(dev->msix_entry_used);
    dev->msix_entry_used = nullptr;
    dev->cap_present &= ~YAVO_PCI_CAP_MSIX;
    dev->msix_prepare_message = nullptr;
}

void msix_uninit_exclusive_bar(PCIDevice *dev)
{
    if (msix_present(dev)) {
        msix_uninit(dev, &dev->msix_exclusive_bar, &dev->msix_exclusive_bar);
        object_unparent(OBJECT(&dev->msix_exclusive_bar));
    }
}

void msix_reset(PCIDevice *dev)
{
    if (!msix_present(dev)) {
        return;
    }
    msix_clear_all_vectors(dev);
    dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] &=
        (uint8_t)~(MSIX_ENABLE_MASK | MSIX_MASKALL_MASK);
    // Zeroing the table also clears the mask bits, which is why msix_mask_all has to set them
    // again at the end.
    memset(dev->msix_table, 0, (size_t)dev->msix_entries_nr * PCI_MSIX_ENTRY_SIZE);
    memset(dev->msix_pba, 0, msix_pba_size((unsigned)dev->msix_entries_nr));
    // Enable is now clear, so this turns the cached function mask on, and msix_mask_all then only
    // sets bits without any effective change. Use counts survive a reset.
    msix_update_function_masked(dev);
    msix_mask_all(dev);
}

// ---------------------------------------------------------------------------
// Vector use counts and callbacks

void msix_vector_use(PCIDevice *dev, unsigned vector)
{
    assert(vector < (unsigned)dev->msix_entries_nr);
    // A count rather than a flag, so several users can share one vector.
    dev->msix_entry_used[vector]++;
}

void msix_vector_unuse(PCIDevice *dev, unsigned vector)
{
    assert(vector < (unsigned)dev->msix_entries_nr);
    if (!dev->msix_entry_used[vector]) {
        return;
    }
    if (--dev->msix_entry_used[vector]) {
        return;
    }
    // Reached only when the last user leaves; a message still held for the vector is dropped.
    msix_clr_pending(dev, vector);
}

void msix_unuse_all_vectors(PCIDevice *dev)
{
    if (!msix_present(dev)) {
        return;
    }
    msix_free_irq_entries(dev);
}

// Masked vectors are skipped and count as success; their use callback runs later, when
// msix_handle_mask_update sees them unmasked.
static int msix_set_notifier_for_vector(PCIDevice *dev, unsigned vector)
{
    if (msix_is_masked(dev, vector)) {
        return 0;
    }
    return dev->msix_vector_use_notifier(dev, vector, msix_get_message(dev, vector));
}

static void msix_unset_notifier_for_vector(PCIDevice *dev, unsigned vector)
{
    if (msix_is_masked(dev, vector)) {
        return;
    }
    dev->msix_vector_release_notifier(dev, vector);
}

int msix_set_vector_notifiers(PCIDevice *dev, MSIVectorUseNotifier use_notifier,
                              MSIVectorReleaseNotifier release_notifier,
                              MSIVectorPollNotifier poll_notifier)
{
    // Use and release are both mandatory, while the poll callback may be null.
    assert(use_notifier && release_notifier);
    dev->msix_vector_use_notifier = use_notifier;
    dev->msix_vector_release_notifier = release_notifier;
    dev->msix_vector_poll_notifier = poll_notifier;

    if (msix_enabled(dev) && !dev->msix_function_masked) {
        for (unsigned vector = 0; vector < (unsigned)dev->msix_entries_nr; vector++) {
            int ret = msix_set_notifier_for_vector(dev, vector);
            if (ret < 0) {
                // Releases the vectors already announced, newest first. The decrement in the
                // condition skips the vector that refused: a failure at 3 visits 2, 1 and 0.
                while (vector-- > 0) {
                    msix_unset_notifier_for_vector(dev, vector);
                }
                // Cleared only after the rollback, which still needs the release callback.
                dev->msix_vector_use_notifier = nullptr;
                dev->msix_vector_release_notifier = nullptr;
                dev->msix_vector_poll_notifier = nullptr;
                return ret;
            }
        }
    }
    // An initial poll over the full vector range, also when MSI-X is disabled.
    if (dev->msix_vector_poll_notifier) {
        dev->msix_vector_poll_notifier(dev, 0, (unsigned)dev->msix_entries_nr);
    }
    return 0;
}

void msix_unset_vector_notifiers(PCIDevice *dev)
{
    assert(dev->msix_vector_use_notifier && dev->msix_vector_release_notifier);
    // Mirrors installation: only vectors that are unmasked now are released. While the function is
    // masked there are none.
    if (msix_enabled(dev) && !dev->msix_function_masked) {
        for (unsigned vector = 0; vector < (unsigned)dev->msix_entries_nr; vector++) {
            msix_unset_notifier_for_vector(dev, vector);
        }
    }
    dev->msix_vector_use_notifier = nullptr;
    dev->msix_vector_release_notifier = nullptr;
    dev->msix_vector_poll_notifier = nullptr;
}

// ---------------------------------------------------------------------------
// Saved state

void msix_save(PCIDevice *dev, YAVOFile *f)
{
    if (!msix_present(dev)) {
        return;
    }
    unsigned n = (unsigned)dev->msix_entries_nr;
    yavo_put_buffer(f, dev->msix_table, (size_t)n * PCI_MSIX_ENTRY_SIZE);
    // Only the bytes that hold vectors are written, without the padding to 64 bits: 16 vectors
    // give 2 bytes although 8 are allocated.
    yavo_put_buffer(f, dev->msix_pba, (n + 7) / 8);
}

int msix_load(PCIDevice *dev, YAVOFile *f)
{
    if (!msix_present(dev)) {
        return 0;
    }
    // The count comes from the device and is not in the stream, so both sides must be set up with
    // the same number of vectors.
    unsigned n = (unsigned)dev->msix_entries_nr;
    msix_clear_all_vectors(dev);
    size_t table_size = (size_t)n * PCI_MSIX_ENTRY_SIZE;
    // A short read fails here, when the table may already be partly overwritten.
    if (yavo_get_buffer(f, dev->msix_table, table_size) != table_size ||
        yavo_get_buffer(f, dev->msix_pba, (n + 7) / 8) != (n + 7) / 8) {
        return -EINVAL;
    }
    // Reads the control byte from dev->config, so configuration space has to be restored before
    // this state.
    msix_update_function_masked(dev);
    for (unsigned vector = 0; vector < n; vector++) {
        // Passing true treats each vector as masked before the load, so those unmasked in the
        // loaded state get their use callback and any pending message is delivered.
        msix_handle_mask_update(dev, vector, true);
    }
    return 0;
}

static bool put_msix_state(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                           JsonWriter *vmdesc, Error **errp)
{
    msix_save((PCIDevice *)pv, f);
    return true;
}

// Turns the negative result of msix_load into the false-plus-Error form that the field type
// expects.
static bool get_msix_state(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                           Error **errp)
{
    if (msix_load((PCIDevice *)pv, f) < 0) {
        error_setg(errp, "msix: short table or pending bits");
        return false;
    }
    return true;
}

static const SavedStateFieldType vmstate_info_msix = {
    .name = "msix state",
    .load = get_msix_state,
    .save = put_msix_state,
};

// The entry marked VMS_END closes the list.
static const SavedStateField vmstate_msix_fields[] = {
    {"msix", 0, 0, 0, 0, 0, 0, &vmstate_info_msix, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_msix = {
    .name = "msix",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = vmstate_msix_fields,
};
