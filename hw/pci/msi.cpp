// The MSI capability: initialisation and removal, message composition,
// per-vector masking with pending bits, guest writes to the capability, and
// the default delivery of a message through the bus-master address space.
#include "hw/pci/msi.h"

#include <errno.h>
#include <glib.h>
#include <stdlib.h>

#include "hw/pci/pci-internal.h"
#include "system/physmem.h"
#include "util/error.h"

// Keeps the MSI registers in the device's config bytes, so guest writes and this code share one
// copy. msi_init() must succeed first: it places the capability and sets msi_cap, from which the
// register offsets are taken. An interrupt enters at msi_notify(), which either records a masked
// vector as pending or composes the message and passes it to msi_trigger. Pending vectors are sent
// later, when msi_set_mask() or a config write finds them unmasked. While the flag below is false,
// msi_init() refuses to add the capability.
bool msi_nonbroken;
// The hooks are null until filled in, so pci_get_msi_message() tests enabled before calling it;
// get_message must be set whenever enabled can return true.
MsixHooks msix_hooks;

static inline uint16_t msi_flags(const PCIDevice *dev)
{
    return pci_get_word(dev->config + dev->msi_cap + PCI_MSI_FLAGS);
}

static inline bool msi_present(const PCIDevice *dev)
{
    return dev->cap_present & YAVO_PCI_CAP_MSI;
}

// Mask and pending registers add 10 bytes, padding included, and a 64-bit address adds 4, giving
// 10, 14, 20 or 24. The guest cannot write either flag, so the size is the same at removal as at
// init.
static inline uint8_t msi_cap_sizeof(uint16_t flags)
{
    switch (flags & (PCI_MSI_FLAGS_MASKBIT | PCI_MSI_FLAGS_64BIT)) {
    case PCI_MSI_FLAGS_MASKBIT | PCI_MSI_FLAGS_64BIT:
        return 24;
    case PCI_MSI_FLAGS_MASKBIT:
        return 20;
    case PCI_MSI_FLAGS_64BIT:
        return 14;
    default:
        return 10;
    }
}

static inline unsigned msi_mme(uint16_t flags)
{
    return (flags & PCI_MSI_FLAGS_QSIZE) >> 4;
}

static inline unsigned msi_mmc(uint16_t flags)
{
    return (flags & PCI_MSI_FLAGS_QMASK) >> 1;
}

static inline uint32_t msi_data_off(uint16_t flags)
{
    return (flags & PCI_MSI_FLAGS_64BIT) ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32;
}

static inline uint32_t msi_mask_off(uint16_t flags)
{
    return (flags & PCI_MSI_FLAGS_64BIT) ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32;
}

static inline uint32_t msi_pending_off(uint16_t flags)
{
    return (flags & PCI_MSI_FLAGS_64BIT) ? PCI_MSI_PENDING_64 : PCI_MSI_PENDING_32;
}

static MSIAddressData msi_prepare_message(PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    unsigned mme = msi_mme(flags);
    assert(vector < (1u << mme));
    MSIAddressData msg;
    uint8_t *cap = dev->config + dev->msi_cap;
    if (flags & PCI_MSI_FLAGS_64BIT) {
        msg.address = pci_get_quad(cap + PCI_MSI_ADDRESS_LO);
    } else {
        msg.address = pci_get_long(cap + PCI_MSI_ADDRESS_LO);
    }
    msg.data = pci_get_word(cap + msi_data_off(flags));
    // The low bits of the data carry the vector number. With 8 vectors enabled, data 0x4021 and
    // vector 5 give (0x4021 & ~7) | 5 = 0x4025. With one vector the data goes out unchanged.
    if (mme) {
        uint32_t nr = 1u << mme;
        msg.data = (msg.data & ~(nr - 1)) | vector;
    }
    return msg;
}

MSIAddressData msi_get_message(PCIDevice *dev, unsigned int vector)
{
    // The call goes through the pointer that msi_init() sets and msi_uninit() clears, so the
    // capability must be present.
    return dev->msi_prepare_message(dev, vector);
}

void msi_set_message(PCIDevice *dev, MSIAddressData msg)
{
    uint16_t flags = msi_flags(dev);
    uint8_t *cap = dev->config + dev->msi_cap;
    if (flags & PCI_MSI_FLAGS_64BIT) {
        pci_set_quad(cap + PCI_MSI_ADDRESS_LO, msg.address);
    } else {
        pci_set_long(cap + PCI_MSI_ADDRESS_LO, (uint32_t)msg.address);
    }
    pci_set_word(cap + msi_data_off(flags), (uint16_t)msg.data);
}

bool msi_enabled(const PCIDevice *dev)
{
    return msi_present(dev) && (msi_flags(dev) & PCI_MSI_FLAGS_ENABLE);
}

unsigned int msi_nr_vectors_allocated(const PCIDevice *dev)
{
    // This counts what the guest enabled, not what the device offers, so it is 1 after a reset.
    return 1u << msi_mme(msi_flags(dev));
}

int msi_init(PCIDevice *dev, uint8_t offset, unsigned int nr_vectors, bool msi64bit,
             bool msi_per_vector_mask, Error **errp)
{
    if (!msi_nonbroken) {
        error_setg(errp, "MSI is not supported by interrupt controller");
        return -ENOTSUP;
    }
    assert(nr_vectors >= 1 && nr_vectors <= 32 && !(nr_vectors & (nr_vectors - 1)));
    // For 8 vectors the order is 3 and the flags start as 0x6, with the offered count in bits 3:1.
    unsigned vectors_order = (unsigned)__builtin_ctz(nr_vectors);
    uint16_t flags = (uint16_t)(vectors_order << 1);
    if (msi64bit) {
        flags |= PCI_MSI_FLAGS_64BIT;
    }
    if (msi_per_vector_mask) {
        flags |= PCI_MSI_FLAGS_MASKBIT;
    }
    uint8_t cap_size = msi_cap_sizeof(flags);
    int config_offset = pci_add_capability(dev, PCI_CAP_ID_MSI, offset, cap_size, errp);
    if (config_offset < 0) {
        return config_offset;
    }
    dev->msi_cap = (uint8_t)config_offset;
    dev->cap_present |= YAVO_PCI_CAP_MSI;
    uint8_t *cap = dev->config + config_offset;
    uint8_t *wmask = dev->wmask + config_offset;
    pci_set_word(cap + PCI_MSI_FLAGS, flags);
    // Only the enabled count and the enable bit are guest-writable; the offered count, 64-bit and
    // mask flags stay read-only.
    pci_set_word(wmask + PCI_MSI_FLAGS, PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE);
    pci_set_long(wmask + PCI_MSI_ADDRESS_LO, 0xfffffffc);
    if (msi64bit) {
        pci_set_long(wmask + PCI_MSI_ADDRESS_HI, 0xffffffff);
    }
    pci_set_word(wmask + msi_data_off(flags), 0xffff);
    if (msi_per_vector_mask) {
        // One mask bit per vector is writable: 8 vectors give 0xffffffff >> 24 = 0xff. nr_vectors
        // is at least 1, which keeps the shift below 32.
        pci_set_long(wmask + msi_mask_off(flags), 0xffffffffu >> (32 - nr_vectors));
    }
    dev->msi_prepare_message = msi_prepare_message;
    return config_offset;
}

void msi_uninit(PCIDevice *dev)
{
    if (!msi_present(dev)) {
        return;
    }
    pci_del_capability(dev, PCI_CAP_ID_MSI, msi_cap_sizeof(msi_flags(dev)));
    dev->cap_present &= ~YAVO_PCI_CAP_MSI;
    dev->msi_prepare_message = nullptr;
}

void msi_reset(PCIDevice *dev)
{
    if (!msi_present(dev)) {
        return;
    }
    uint8_t *cap = dev->config + dev->msi_cap;
    uint16_t flags = msi_flags(dev);
    flags &= ~(PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE);
    pci_set_word(cap + PCI_MSI_FLAGS, flags);
    pci_set_long(cap + PCI_MSI_ADDRESS_LO, 0);
    if (flags & PCI_MSI_FLAGS_64BIT) {
        pci_set_long(cap + PCI_MSI_ADDRESS_HI, 0);
    }
    pci_set_word(cap + msi_data_off(flags), 0);
    // Without this flag the capability ends before these offsets, so writing them would hit other
    // config bytes.
    if (flags & PCI_MSI_FLAGS_MASKBIT) {
        pci_set_long(cap + msi_mask_off(flags), 0);
        pci_set_long(cap + msi_pending_off(flags), 0);
    }
}

bool msi_is_masked(const PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return false;
    }
    assert(vector < 32);
    uint32_t mask = pci_get_long(dev->config + dev->msi_cap + msi_mask_off(flags));
    return mask & (1u << vector);
}

void msi_set_mask(PCIDevice *dev, int vector, bool mask, Error **errp)
{
    uint16_t flags = msi_flags(dev);
    if (vector < 0 || vector > 31) {
        error_setg(errp, "msi: vector %d not allocated. max vector is %d", vector, 31);
        return;
    }
    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return;
    }
    uint8_t *cap = dev->config + dev->msi_cap;
    uint32_t irq_state = pci_get_long(cap + msi_mask_off(flags));
    if (mask) {
        irq_state |= 1u << vector;
    } else {
        irq_state &= ~(1u << vector);
    }
    // The mask is stored before the pending check, because msi_notify() reads it back and would
    // otherwise only mark the vector pending again.
    pci_set_long(cap + msi_mask_off(flags), irq_state);
    uint32_t pending = pci_get_long(cap + msi_pending_off(flags));
    if (!mask && (pending & (1u << vector))) {
        pending &= ~(1u << vector);
        pci_set_long(cap + msi_pending_off(flags), pending);
        msi_notify(dev, (unsigned)vector);
    }
}

void msi_send_message(PCIDevice *dev, MSIAddressData msg)
{
    dev->msi_trigger(dev, msg);
}

// A masked vector is noted as a single bit, so repeated notifications collapse into one message
// after unmasking. The enable bit is not tested here.
void msi_notify(PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    assert(vector < (1u << msi_mme(flags)));
    if (msi_is_masked(dev, vector)) {
        assert(flags & PCI_MSI_FLAGS_MASKBIT);
        uint8_t *pending = dev->config + dev->msi_cap + msi_pending_off(flags);
        pci_set_long(pending, pci_get_long(pending) | (1u << vector));
        return;
    }
    msi_send_message(dev, msi_get_message(dev, vector));
}

void pci_msi_trigger(PCIDevice *dev, MSIAddressData msg)
{
    uint16_t requester_id = pci_req_id_cache_extract(&dev->requester_cache);
    MemAccessAttrs attrs = {(uint64_t)requester_id << MEMATTR_REQUESTER_ID_SHIFT};
    // An MSI is a plain 32-bit memory write by the device; the requester ID in the attributes
    // tells the receiver which function sent it.
    address_space_stl_le(&dev->bus_master_space, msg.address, msg.data, attrs, nullptr);
}

void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    if (!msi_present(dev)) {
        return;
    }
    // The flags come from the config bytes, so the guest's write must already be stored there.
    uint16_t flags = msi_flags(dev);
    if (!ranges_overlap(addr, len, dev->msi_cap, msi_cap_sizeof(flags))) {
        return;
    }
    if (!(flags & PCI_MSI_FLAGS_ENABLE)) {
        return;
    }
    pci_device_deassert_intx(dev);

    // The guest may ask for more vectors than the device has: give it what
    // the device is capable of.
    unsigned mme = msi_mme(flags);
    unsigned mmc = msi_mmc(flags);
    // If the device offers 4 vectors (field value 2) and the guest asks for 32 (5), 2 is written
    // back and the rest of this function works with 4.
    if (mme > mmc) {
        flags &= ~PCI_MSI_FLAGS_QSIZE;
        flags |= (uint16_t)(mmc << 4);
        pci_set_word(dev->config + dev->msi_cap + PCI_MSI_FLAGS, flags);
        mme = mmc;
    }

    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return;
    }
    unsigned nr_vectors = 1u << mme;
    uint8_t *pending_p = dev->config + dev->msi_cap + msi_pending_off(flags);
    uint32_t pending = pci_get_long(pending_p);
    if (nr_vectors < 32) {
        // This drops pending bits of vectors that are no longer enabled; with 4 vectors the mask
        // is 0xf.
        pending &= 0xffffffffu >> (32 - nr_vectors);
    }
    pci_set_long(pending_p, pending);
    for (unsigned vector = 0; vector < nr_vectors; ++vector) {
        if (msi_is_masked(dev, vector) || !(pci_get_long(pending_p) & (1u << vector))) {
            continue;
        }
        pci_set_long(pending_p, pci_get_long(pending_p) & ~(1u << vector));
        msi_notify(dev, vector);
    }
}

MSIAddressData pci_get_msi_message(PCIDevice *dev, int vector)
{
    // MSI-X is asked first and wins if both are enabled. With neither enabled the process aborts,
    // so callers need one of them on.
    if (msix_hooks.enabled && msix_hooks.enabled(dev)) {
        return msix_hooks.get_message(dev, (unsigned)vector);
    }
    if (msi_enabled(dev)) {
        return msi_get_message(dev, (unsigned)vector);
    }
    fprintf(stderr, "%s: unknown interrupt type\n", "pci_get_msi_message");
    abort();
}
