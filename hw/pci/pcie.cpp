// The PCI Express capability, extended capabilities and native hot-plug.
#include "hw/pci/pcie.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include "hw/core/ydev.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci-internal.h"
#include "util/error.h"
#include "util/timer.h"

// Models PCI Express registers as bytes in a device's config array, with parallel masks: wmask for
// bits a guest may write, w1cmask for bits cleared by writing 1, cmask for bits compared on load.
// A capability init function must run first, since it records the offset in dev->exp that this
// helper and the later setup calls add to. Extended capabilities form a linked list from the end
// of conventional space. For hot-plug, the plug, unplug and configuration write paths edit the
// slot registers, and hotplug_event_notify turns a change of the pending condition into an
// interrupt.
static uint8_t *exp_cap(PCIDevice *dev) { return dev->config + dev->exp.exp_cap; }

static bool pcie_core_pasid_enabled(const PCIDevice *d) { return pcie_pasid_enabled(d); }
static bool pcie_core_pasid_priv_enabled(const PCIDevice *d) { return pcie_pasid_priv_enabled(d); }
static bool pcie_core_ats_enabled(const PCIDevice *d) { return pcie_ats_enabled(d); }
static bool pcie_core_pri_enabled(const PCIDevice *d) { return pcie_pri_enabled(d); }

// The core asks these of every PCI Express function once one exists.
static void pcie_install_core_hooks(void)
{
    // The hook table is global, and each capability init stores the same pointers again, so
    // repeated calls change nothing.
    pci_core_hooks.pcie_sync_link_status = pcie_sync_bridge_lnk;
    pci_core_hooks.pasid_enabled = pcie_core_pasid_enabled;
    pci_core_hooks.pasid_priv_enabled = pcie_core_pasid_priv_enabled;
    pci_core_hooks.ats_enabled = pcie_core_ats_enabled;
    pci_core_hooks.pri_enabled = pcie_core_pri_enabled;
}

// ---------------------------------------------------------------------------
// The capability

static void pcie_cap_v1_fill(PCIDevice *dev, uint8_t port, uint8_t type, uint8_t version)
{
    uint8_t *cap = exp_cap(dev);
    uint8_t pos = dev->exp.exp_cap;
    // Type and version share one word: a root port (4) with version 2 gives 4 << 4 | 2 = 0x42. The
    // whole word is replaced, so the slot bit and the interrupt vector have to be set after this.
    pci_set_word(cap + PCI_EXP_FLAGS, (uint16_t)((type << PCI_EXP_FLAGS_TYPE_SHIFT) | version));
    pci_set_long(cap + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER);
    // Capability and status both start at one lane and 2.5 GT/s, (1 << 4) | 1 = 0x11, so they
    // agree until a fill function raises them.
    pci_set_long(cap + PCI_EXP_LNKCAP, ((uint32_t)port << PCI_EXP_LNKCAP_PN_SHIFT) |
                                           PCI_EXP_LNKCAP_ASPM_L0S |
                                           (1u << PCI_EXP_LNK_WIDTH_SHIFT) | PCI_EXP_LNK_SPEED_2_5);
    pci_set_word(cap + PCI_EXP_LNKSTA, (1u << PCI_EXP_LNK_WIDTH_SHIFT) | PCI_EXP_LNK_SPEED_2_5);
    // The link status follows the device below and is not compared on load.
    pci_set_word(dev->cmask + pos + PCI_EXP_LNKSTA, 0);
}

// For speed 3, (1 << 3) - 1 is 7, and the shift makes it 0x0e: the bits for 2.5, 5 and 8 GT/s. Bit
// 0 stays clear.
static uint32_t pcie_supported_speeds_vector(uint8_t speed)
{
    // Bits 7:1: 2.5 GT/s and every speed up to `speed`.
    return ((1u << speed) - 1) << 1;
}

static void pcie_cap_fill_lnk(PCIDevice *dev, uint8_t speed, bool flit256)
{
    uint8_t *cap = exp_cap(dev);
    // The target speed follows the maximum speed; at 2.5 GT/s the register keeps its earlier
    // value.
    if (speed > PCI_EXP_LNK_SPEED_2_5) {
        pci_set_word(cap + PCI_EXP_LNKCTL2, (uint16_t)((pci_get_word(cap + PCI_EXP_LNKCTL2) &
                                                        ~PCI_EXP_LNKCTL2_TLS) | speed));
    }
    // Just codes 3 to 6 get a speeds vector; code 6 gives 0x7e. For lower speeds the register is
    // left alone.
    if (speed > PCI_EXP_LNK_SPEED_5 && speed <= 6) {
        pci_set_long(cap + PCI_EXP_LNKCAP2, pcie_supported_speeds_vector(speed));
    }
    if (flit256) {
        pci_word_test_and_set_mask(cap + PCI_EXP_LNKSTA2, PCI_EXP_LNKSTA2_FLIT);
    }
}

void pcie_cap_fill_slot_lnk(PCIDevice *dev, uint8_t width, uint8_t speed, bool flit256)
{
    uint8_t *cap = exp_cap(dev);
    uint32_t lnkcap = pci_get_long(cap + PCI_EXP_LNKCAP);
    // A link of one lane at 2.5 GT/s has no other width or speed to change to, so it does not
    // advertise bandwidth notification.
    if (width > 1 || speed > PCI_EXP_LNK_SPEED_2_5) {
        lnkcap |= PCI_EXP_LNKCAP_LBNC;
    }
    // The old width and speed must be masked out first, because OR-ing onto the initial x1 value
    // would mix the two. Four lanes at speed 3 become 4 << 4 | 3 = 0x43.
    lnkcap = (lnkcap & ~(PCI_EXP_LNKCAP_MLW | PCI_EXP_LNKCAP_SLS)) |
             (((uint32_t)width << PCI_EXP_LNK_WIDTH_SHIFT) & PCI_EXP_LNKCAP_MLW) |
             (speed & PCI_EXP_LNKCAP_SLS);
    // This bit is also what pcie_port_reports_link_active and the plug callback test, so raising
    // the speed makes the port show its link going up and down.
    if (speed > PCI_EXP_LNK_SPEED_2_5) {
        lnkcap |= PCI_EXP_LNKCAP_DLLLARC;
    }
    pci_set_long(cap + PCI_EXP_LNKCAP, lnkcap);
    pcie_cap_fill_lnk(dev, speed, flit256);
}

void pcie_cap_fill_link_ep_usp(PCIDevice *dev, uint8_t width, uint8_t speed, bool flit256)
{
    uint8_t *cap = exp_cap(dev);
    // Capability and status keep width in bits 9:4 and speed in bits 3:0, so one value fits both
    // and 0x3ff clears both fields. Eight lanes at speed 4 give 8 << 4 | 4 = 0x84.
    uint16_t field = (uint16_t)((((uint32_t)width << PCI_EXP_LNK_WIDTH_SHIFT) &
                                 PCI_EXP_LNKSTA_NLW) | (speed & PCI_EXP_LNKSTA_CLS));
    pci_set_long(cap + PCI_EXP_LNKCAP, (pci_get_long(cap + PCI_EXP_LNKCAP) & ~0x3ffu) | field);
    pci_set_word(cap + PCI_EXP_LNKSTA, (uint16_t)((pci_get_word(cap + PCI_EXP_LNKSTA) & ~0x3ffu) |
                                                  field));
    pcie_cap_fill_lnk(dev, speed, flit256);
}

// Returns the offset of the new capability, or the negative result of pci_add_capability, in which
// case dev->exp and the hooks are untouched. The device must already be PCI Express.
int pcie_cap_init(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port, Error **errp)
{
    assert(pci_is_express(dev));
    int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER2_SIZEOF, errp);
    if (pos < 0) {
        return pos;
    }
    pcie_install_core_hooks();
    // Has to be stored before the fill below, which finds its registers through exp_cap().
    dev->exp.exp_cap = (uint8_t)pos;
    pcie_cap_v1_fill(dev, port, type, PCI_EXP_FLAGS_VER2);
    uint8_t *cap = exp_cap(dev);
    if (dev->cap_present & YAVO_PCIE_EXT_TAG) {
        pci_set_long(cap + PCI_EXP_DEVCAP,
                     pci_get_long(cap + PCI_EXP_DEVCAP) | PCI_EXP_DEVCAP_EXT_TAG);
    }
    pci_set_long(cap + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_EFF | PCI_EXP_DEVCAP2_EETLPP);
    // Lets the guest control blocking of end-to-end TLP prefixes, which the line above advertises
    // as supported.
    pci_set_word(dev->wmask + pos + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_EETLPPB);
    // The first extended capability header is the device's to write.
    pci_set_long(dev->wmask + PCI_CONFIG_SPACE_SIZE, 0);
    return pos;
}

// Version 1 is a shorter structure without the second set of device registers. It reports its own
// error instead of passing it up, so a caller sees just the negative result.
int pcie_cap_v1_init(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port)
{
    assert(pci_is_express(dev));
    Error *err = nullptr;
    int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER1_SIZEOF, &err);
    if (pos < 0) {
        error_report_err(err);
        return pos;
    }
    pcie_install_core_hooks();
    dev->exp.exp_cap = (uint8_t)pos;
    pcie_cap_v1_fill(dev, port, type, PCI_EXP_FLAGS_VER1);
    return pos;
}

// A function directly on a PCI Express root bus is integrated in the root complex. Behind a port,
// or on a conventional bus, it is an ordinary endpoint.
static uint8_t pcie_endpoint_type(PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    return pci_bus_is_root(bus) && pci_bus_is_express(bus) ? PCI_EXP_TYPE_RC_END
                                                           : PCI_EXP_TYPE_ENDPOINT;
}

int pcie_endpoint_cap_init(PCIDevice *dev, uint8_t offset)
{
    Error *err = nullptr;
    int ret = pcie_cap_init(dev, offset, pcie_endpoint_type(dev), 0, &err);
    if (ret < 0) {
        error_report_err(err);
    }
    return ret;
}

int pcie_endpoint_cap_v1_init(PCIDevice *dev, uint8_t offset)
{
    return pcie_cap_v1_init(dev, offset, pcie_endpoint_type(dev), 0);
}

// The size must match the one used at creation, so a version 1 capability has to go through
// pcie_cap_v1_exit instead. Clearing the offset makes later checks treat the capability as absent.
void pcie_cap_exit(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER2_SIZEOF);
    dev->exp.exp_cap = 0;
}

void pcie_cap_v1_exit(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER1_SIZEOF);
    dev->exp.exp_cap = 0;
}

// An offset of 0 means no capability, and reading on would interpret the start of the standard
// header, so callers must have run an init function.
uint8_t pcie_cap_get_type(const PCIDevice *dev)
{
    assert(dev->exp.exp_cap > 0);
    uint16_t flags = pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_FLAGS);
    return (uint8_t)((flags & PCI_EXP_FLAGS_TYPE) >> PCI_EXP_FLAGS_TYPE_SHIFT);
}

uint8_t pcie_cap_get_version(const PCIDevice *dev)
{
    assert(dev->exp.exp_cap > 0);
    return pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_VERS;
}

// The field is five bits wide, hence the limit of 32. Vector 3 is stored as 3 << 9 = 0x600, and
// hotplug_event_notify reads it back to choose its message.
void pcie_cap_flags_set_vector(PCIDevice *dev, uint8_t vector)
{
    assert(vector < 32);
    uint8_t *cap = exp_cap(dev);
    pci_set_word(cap + PCI_EXP_FLAGS,
                 (uint16_t)((pci_get_word(cap + PCI_EXP_FLAGS) & ~PCI_EXP_FLAGS_IRQ) |
                            (vector << PCI_EXP_FLAGS_IRQ_SHIFT)));
}

uint8_t pcie_cap_flags_get_vector(PCIDevice *dev)
{
    return (pci_get_word(exp_cap(dev) + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_IRQ) >>
           PCI_EXP_FLAGS_IRQ_SHIFT;
}

void pcie_cap_deverr_init(PCIDevice *dev)
{
    uint8_t pos = dev->exp.exp_cap;
    pci_set_long(dev->config + pos + PCI_EXP_DEVCAP,
                 pci_get_long(dev->config + pos + PCI_EXP_DEVCAP) | PCI_EXP_DEVCAP_RBER);
    // The enables become writable and the matching status bits clear when the guest writes 1 to
    // them.
    pci_word_test_and_set_mask(dev->wmask + pos + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_ERRORS);
    pci_word_test_and_set_mask(dev->w1cmask + pos + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_ERRORS);
}

void pcie_cap_deverr_reset(PCIDevice *dev)
{
    // Just the enables go back to 0; errors already recorded in the status register stay.
    pci_word_test_and_clear_mask(exp_cap(dev) + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_ERRORS);
}

void pcie_cap_lnkctl_init(PCIDevice *dev)
{
    pci_word_test_and_set_mask(dev->wmask + dev->exp.exp_cap + PCI_EXP_LNKCTL,
                               PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_lnkctl_reset(PCIDevice *dev)
{
    pci_word_test_and_clear_mask(exp_cap(dev) + PCI_EXP_LNKCTL,
                                 PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_root_init(PCIDevice *dev)
{
    // Replaces the whole mask, so exactly these three system error enables are writable in root
    // control.
    pci_set_word(dev->wmask + dev->exp.exp_cap + PCI_EXP_RTCTL,
                 PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE);
}

void pcie_cap_root_reset(PCIDevice *dev) { pci_set_word(exp_cap(dev) + PCI_EXP_RTCTL, 0); }

void pcie_cap_flr_init(PCIDevice *dev)
{
    uint8_t pos = dev->exp.exp_cap;
    pci_set_long(dev->config + pos + PCI_EXP_DEVCAP,
                 pci_get_long(dev->config + pos + PCI_EXP_DEVCAP) | PCI_EXP_DEVCAP_FLR);
    // The bit must be writable, because pcie_cap_flr_write_config finds a reset request by seeing
    // it set in config.
    pci_word_test_and_set_mask(dev->wmask + pos + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
}

// Must run after the write has reached config, since it tests the stored bit and not addr, val or
// len. The bit is cleared once the reset is done: a guest then reads 0, and the next configuration
// write does not reset the device again.
void pcie_cap_flr_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    uint8_t *devctl = exp_cap(dev) + PCI_EXP_DEVCTL;
    if (pci_get_word(devctl) & PCI_EXP_DEVCTL_BCR_FLR) {
        pci_device_reset(dev);
        pci_word_test_and_clear_mask(devctl, PCI_EXP_DEVCTL_BCR_FLR);
    }
}

void pcie_cap_arifwd_init(PCIDevice *dev)
{
    uint8_t pos = dev->exp.exp_cap;
    pci_set_long(dev->config + pos + PCI_EXP_DEVCAP2,
                 pci_get_long(dev->config + pos + PCI_EXP_DEVCAP2) | PCI_EXP_DEVCAP2_ARI);
    pci_word_test_and_set_mask(dev->wmask + pos + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

void pcie_cap_arifwd_reset(PCIDevice *dev)
{
    pci_word_test_and_clear_mask(exp_cap(dev) + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

// May be asked of a device without the capability: a zero offset answers false before any register
// is read.
bool pcie_cap_is_arifwd_enabled(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return false;
    }
    return pci_get_long(dev->config + dev->exp.exp_cap + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI;
}

// A port does not point to its own secondary bus here, so the child buses of the bus it sits on
// are searched for one naming it as parent. Null means the bus is not linked, which callers must
// handle.
PCIBus *pcie_port_secondary_bus(PCIDevice *port)
{
    for (PCIBus *b = pci_get_bus(port)->child; b; b = b->sibling_next) {
        if (b->parent_dev == port) {
            return b;
        }
    }
    return nullptr;
}

void pcie_sync_bridge_lnk(PCIDevice *port)
{
    uint8_t *cap = exp_cap(port);
    uint32_t lnkcap = pci_get_long(cap + PCI_EXP_LNKCAP);
    uint16_t lnksta;
    PCIBus *sec = pcie_port_secondary_bus(port);
    PCIDevice *target = sec ? sec->devices[0] : nullptr;
    if (target && pci_is_express(target) && target->exp.exp_cap) {
        // Goes through the device's own config_read handler, so a device that computes its link
        // status is seen as the guest would see it.
        lnksta = (uint16_t)target->config_read(target, target->exp.exp_cap + PCI_EXP_LNKSTA, 2);
        // Width and speed sit at the same bits in capability and status, so the masked values
        // compare directly. A x16 device (0x100) below a x4 port (0x040) is reported as x4.
        if ((lnksta & PCI_EXP_LNKSTA_NLW) > (lnkcap & PCI_EXP_LNKCAP_MLW)) {
            lnksta = (uint16_t)((lnksta & ~PCI_EXP_LNKSTA_NLW) | (lnkcap & PCI_EXP_LNKCAP_MLW));
        }
        if ((lnksta & PCI_EXP_LNKSTA_CLS) > (lnkcap & PCI_EXP_LNKCAP_SLS)) {
            lnksta = (uint16_t)((lnksta & ~PCI_EXP_LNKSTA_CLS) | (lnkcap & PCI_EXP_LNKCAP_SLS));
        }
        uint16_t flit = pci_get_word(target->config + target->exp.exp_cap + PCI_EXP_LNKSTA2) &
                        PCI_EXP_LNKSTA2_FLIT;
        pci_set_word(cap + PCI_EXP_LNKSTA2,
                     (uint16_t)((pci_get_word(cap + PCI_EXP_LNKSTA2) & ~PCI_EXP_LNKSTA2_FLIT) | flit));
    } else {
        // With no PCI Express function at slot 0, the port shows its own maximum width and speed.
        lnksta = (uint16_t)(lnkcap & (PCI_EXP_LNKCAP_MLW | PCI_EXP_LNKCAP_SLS));
    }
    // A zero width or speed is no valid link state, so it becomes one lane here and 2.5 GT/s
    // below.
    if (!(lnksta & PCI_EXP_LNKSTA_NLW)) {
        lnksta |= 1u << PCI_EXP_LNK_WIDTH_SHIFT;
    }
    if (!(lnksta & PCI_EXP_LNKSTA_CLS)) {
        lnksta |= PCI_EXP_LNK_SPEED_2_5;
    }
    // Just the ten bits of speed and width are replaced, which keeps the link-active bit that plug
    // and unplug maintain.
    pci_set_word(cap + PCI_EXP_LNKSTA, (uint16_t)((pci_get_word(cap + PCI_EXP_LNKSTA) & ~0x3ffu) |
                                                  (lnksta & 0x3ff)));
}

// ---------------------------------------------------------------------------
// Extended capabilities

// The offset of capability `cap_id` and of the one before it (0 for none).
static uint16_t pcie_find_capability_list(PCIDevice *dev, uint16_t cap_id, uint16_t *prev_p)
{
    // With headers at 0x100 and 0x148, a search for an absent ID ends with next 0 and prev 0x148,
    // the tail to append to. A match on the first header leaves prev at 0.
    uint16_t prev = 0;
    uint16_t next = PCI_CONFIG_SPACE_SIZE;
    uint32_t header = pci_get_long(dev->config + next);
    if (prev_p) {
        *prev_p = 0;
    }
    if (!header) {
        return 0;
    }
    // A guest cannot write the headers, but bound the walk anyway.
    for (int n = 0; next && n < (PCIE_CONFIG_SPACE_SIZE - PCI_CONFIG_SPACE_SIZE) / 4; n++) {
        // A pointer outside extended space ends the search as not found, before it is used to
        // index config.
        if (next < PCI_CONFIG_SPACE_SIZE || next > PCIE_CONFIG_SPACE_SIZE - 4) {
            next = 0;
            break;
        }
        header = pci_get_long(dev->config + next);
        if (PCI_EXT_CAP_ID(header) == cap_id) {
            break;
        }
        prev = next;
        next = (uint16_t)PCI_EXT_CAP_NEXT(header);
    }
    if (prev_p) {
        *prev_p = prev;
    }
    return next;
}

uint16_t pcie_find_capability(PCIDevice *dev, uint16_t cap_id)
{
    if (!pci_is_express(dev)) {
        return 0;
    }
    return pcie_find_capability_list(dev, cap_id, nullptr);
}

// Rewrites the link and keeps the ID and version in the low 20 bits. A next of 0x148 is stored as
// 0x14800000; its low two bits must be 0.
static void pcie_ext_cap_set_next(PCIDevice *dev, uint16_t pos, uint16_t next)
{
    uint32_t header = pci_get_long(dev->config + pos);
    assert(!(next & (PCI_EXT_CAP_ALIGN - 1)));
    header = (header & ~PCI_EXT_CAP_NEXT_MASK) | ((uint32_t)next << PCI_EXT_CAP_NEXT_SHIFT);
    pci_set_long(dev->config + pos, header);
}

// Makes the whole range read-only for the guest and compared on load. Callers therefore open their
// writable bits after adding the capability; earlier masks would be wiped here.
static void pcie_ext_cap_masks(PCIDevice *dev, uint16_t offset, uint16_t size)
{
    memset(dev->wmask + offset, 0, size);
    memset(dev->w1cmask + offset, 0, size);
    memset(dev->cmask + offset, 0xff, size);
}

void pcie_add_capability(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                         uint16_t size)
{
    assert(offset >= PCI_CONFIG_SPACE_SIZE);
    // The cast makes this fail for a size of 0 and for a sum that wraps past 16 bits.
    assert(offset < (uint16_t)(offset + size));
    assert((uint32_t)offset + size <= PCIE_CONFIG_SPACE_SIZE);
    assert(size >= 8);
    assert(pci_is_express(dev));

    if (offset != PCI_CONFIG_SPACE_SIZE) {
        uint16_t prev;
        // The end of the list: look for an ID that cannot match.
        uint16_t next = pcie_find_capability_list(dev, 0xffff, &prev);
        assert(next == 0);
        // On an empty list prev is 0 and this fails: the first capability has to be placed at
        // PCI_CONFIG_SPACE_SIZE, where the walk starts.
        assert(prev >= PCI_CONFIG_SPACE_SIZE);
        pcie_ext_cap_set_next(dev, prev, offset);
    } else {
        assert(!(offset & (PCI_EXT_CAP_ALIGN - 1)));
    }
    assert(!(offset & (PCI_EXT_CAP_ALIGN - 1)));
    pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, (uint32_t)cap_ver, 0u));
    pcie_ext_cap_masks(dev, offset, size);
}

// Unlike pcie_add_capability, this answers false for unusable arguments instead of asserting, and
// it links by offset instead of appending. With headers at 0x100 and 0x200, a new one at 0x180
// goes between them.
bool pcie_insert_capability(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                            uint16_t size)
{
    if ((offset & (PCI_EXT_CAP_ALIGN - 1)) || offset < PCI_CONFIG_SPACE_SIZE ||
        offset > PCIE_CONFIG_SPACE_SIZE - 1 || size < 8 ||
        (uint32_t)offset + size > PCIE_CONFIG_SPACE_SIZE || !pci_is_express(dev)) {
        return false;
    }
    uint32_t header = pci_get_long(dev->config + PCI_CONFIG_SPACE_SIZE);
    if (!header) {
        // The walk begins at the first extended offset, so the first entry cannot be anywhere
        // else.
        if (offset != PCI_CONFIG_SPACE_SIZE) {
            return false;
        }
        pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, (uint32_t)cap_ver, 0u));
        pcie_ext_cap_masks(dev, offset, size);
        return true;
    }
    // The last capability whose header lies below the new one.
    uint16_t prev = PCI_CONFIG_SPACE_SIZE;
    if (offset <= prev) {
        return false;
    }
    for (int n = 0; n < (PCIE_CONFIG_SPACE_SIZE - PCI_CONFIG_SPACE_SIZE) / 4; n++) {
        uint16_t next = (uint16_t)PCI_EXT_CAP_NEXT(pci_get_long(dev->config + prev));
        // Stops at the last header not above the new offset. An offset already in use becomes prev
        // itself and is then refused by the check after the loop.
        if (!next || next > offset) {
            break;
        }
        prev = next;
    }
    if (offset < prev + 4) {
        return false;  // inside its predecessor's header
    }
    uint16_t next = (uint16_t)PCI_EXT_CAP_NEXT(pci_get_long(dev->config + prev));
    // The new header takes over the old link before its predecessor is redirected; the other way
    // round, the rest of the list would be lost.
    pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, (uint32_t)cap_ver, (uint32_t)next));
    pcie_ext_cap_set_next(dev, prev, offset);
    pcie_ext_cap_masks(dev, offset, size);
    return true;
}

void pcie_ari_init(PCIDevice *dev, uint16_t offset)
{
    uint16_t nextfn = (dev->cap_present & YAVO_PCIE_ARI_NEXTFN_1) ? 1 : 0;
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ARI, PCI_ARI_VER, offset, PCI_ARI_SIZEOF);
    // The next function number sits in bits 15:8, so 1 is stored as 0x100 and 0 marks the end of
    // the chain.
    pci_set_long(dev->config + offset + PCI_ARI_CAP, (uint32_t)nextfn << 8);
}

void pcie_dev_ser_num_init(PCIDevice *dev, uint16_t offset, uint64_t ser_num)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_DSN, PCI_EXT_CAP_DSN_VER, offset,
                        PCI_EXT_CAP_DSN_SIZEOF);
    pci_set_quad(dev->config + offset + 4, ser_num);
}

void pcie_ats_init(PCIDevice *dev, uint16_t offset, bool aligned)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ATS, PCI_ATS_VER, offset, PCI_EXT_CAP_ATS_SIZEOF);
    // The recorded offset is what pcie_ats_enabled uses; while it is 0, ATS counts as disabled.
    dev->exp.ats_cap = offset;
    // Invalidate queue depth 0: 32 requests.
    pci_set_word(dev->config + offset + PCI_ATS_CAP, aligned ? PCI_ATS_CAP_PAGE_ALIGNED : 0);
    pci_set_word(dev->wmask + offset + PCI_ATS_CTRL, PCI_ATS_CTRL_ENABLE | PCI_ATS_CTRL_STU_MASK);
}

void pcie_acs_init(PCIDevice *dev, uint16_t offset)
{
    uint16_t cap_bits = 0;
    // Only ports, functions of multi-function devices and functions other
    // than 0 implement ACS.
    assert(pci_is_express(dev));
    // Reads the port type, so the PCI Express capability must exist before ACS is added.
    if (pcie_cap_get_type(dev) == PCI_EXP_TYPE_ROOT_PORT ||
        pcie_cap_get_type(dev) == PCI_EXP_TYPE_DOWNSTREAM) {
        cap_bits = PCI_ACS_SV | PCI_ACS_TB | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF | PCI_ACS_DT;
    } else {
        assert((dev->cap_present & YAVO_PCI_CAP_MULTIFUNCTION) || PCI_FUNC(dev->devfn) ||
               pcie_cap_get_type(dev) == PCI_EXP_TYPE_UPSTREAM);
    }
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ACS, PCI_ACS_VER, offset, PCI_ACS_SIZEOF);
    dev->exp.acs_cap = offset;
    pci_set_word(dev->config + offset + PCI_ACS_CAP, cap_bits);
    // Each control is writable just where the capability advertises it; for functions that are not
    // root or downstream ports both are 0.
    pci_set_word(dev->wmask + offset + PCI_ACS_CTRL, cap_bits);
}

void pcie_acs_reset(PCIDevice *dev)
{
    if (dev->exp.acs_cap) {
        pci_set_word(dev->config + dev->exp.acs_cap + PCI_ACS_CTRL, 0);
    }
}

// Fills the registers without adding a list entry, so the capability header must already be at
// offset. The width goes in from bit 8: 16 becomes 0x1000. Recording the offset makes the PASID
// queries effective.
void pcie_pasid_common_init(PCIDevice *dev, uint16_t offset, uint8_t pasid_width,
                            bool exec_perm, bool priv_mod)
{
    assert(pasid_width <= PCI_PASID_MAX_WIDTH);
    uint16_t control_reg_rw_mask = PCI_PASID_CTRL_ENABLE | PCI_PASID_CTRL_EXEC |
                                   PCI_PASID_CTRL_PRIV;
    uint16_t cap = (uint16_t)(pasid_width << PCI_PASID_CAP_WIDTH_SHIFT);
    if (exec_perm) {
        cap |= PCI_PASID_CAP_EXEC;
    }
    if (priv_mod) {
        cap |= PCI_PASID_CAP_PRIV;
    }
    pci_set_word(dev->config + offset + PCI_PASID_CAP, cap);
    pci_set_word(dev->config + offset + PCI_PASID_CTRL, 0);
    pci_set_word(dev->wmask + offset + PCI_PASID_CTRL, control_reg_rw_mask);
    dev->exp.pasid_cap = offset;
}

void pcie_pasid_init(PCIDevice *dev, uint16_t offset, uint8_t pasid_width, bool exec_perm,
                     bool priv_mod)
{
    assert(pasid_width <= PCI_PASID_MAX_WIDTH);
    pcie_add_capability(dev, PCI_EXT_CAP_ID_PASID, PCI_PASID_VER, offset,
                        PCI_EXT_CAP_PASID_SIZEOF);
    pcie_pasid_common_init(dev, offset, pasid_width, exec_perm, priv_mod);
}

void pcie_pri_init(PCIDevice *dev, uint16_t offset, uint32_t outstanding_pr_cap,
                   bool prg_response_pasid_req)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_PRI, PCI_PRI_VER, offset, PCI_EXT_CAP_PRI_SIZEOF);
    // Page requests start out stopped, as the interface is not enabled yet.
    uint16_t status = PCI_PRI_STATUS_STOPPED;
    if (prg_response_pasid_req) {
        status |= PCI_PRI_STATUS_PASID;
    }
    pci_set_word(dev->config + offset + PCI_PRI_STATUS, status);
    pci_set_long(dev->config + offset + PCI_PRI_MAX_REQ, outstanding_pr_cap);
    pci_set_word(dev->wmask + offset + PCI_PRI_CTRL, PCI_PRI_CTRL_ENABLE | PCI_PRI_CTRL_RESET);
    // The two error flags are cleared by writing 1; the stopped and PASID bits stay read-only.
    pci_set_word(dev->w1cmask + offset + PCI_PRI_STATUS,
                 PCI_PRI_STATUS_RF | PCI_PRI_STATUS_UPRGI);
    pci_set_long(dev->wmask + offset + PCI_PRI_ALLOC_REQ, 0xffffffff);
    dev->exp.pri_cap = offset;
}

bool pcie_ats_enabled(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.ats_cap) {
        return false;
    }
    return pci_get_word(dev->config + dev->exp.ats_cap + PCI_ATS_CTRL) & PCI_ATS_CTRL_ENABLE;
}

bool pcie_pasid_enabled(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.pasid_cap) {
        return false;
    }
    return pci_get_word(dev->config + dev->exp.pasid_cap + PCI_PASID_CTRL) &
           PCI_PASID_CTRL_ENABLE;
}

bool pcie_pasid_priv_enabled(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.pasid_cap) {
        return false;
    }
    return pci_get_word(dev->config + dev->exp.pasid_cap + PCI_PASID_CTRL) & PCI_PASID_CTRL_PRIV;
}

bool pcie_pri_enabled(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.pri_cap) {
        return false;
    }
    return pci_get_word(dev->config + dev->exp.pri_cap + PCI_PRI_CTRL) & PCI_PRI_CTRL_ENABLE;
}

// The allocation counts just while the interface is enabled; a value programmed earlier reads as 0
// here until then.
uint32_t pcie_pri_get_req_alloc(const PCIDevice *dev)
{
    if (!pcie_pri_enabled(dev)) {
        return 0;
    }
    return pci_get_long(dev->config + dev->exp.pri_cap + PCI_PRI_ALLOC_REQ);
}

// ---------------------------------------------------------------------------
// Native hot-plug

static uint16_t slt_ctl(PCIDevice *dev) { return pci_get_word(exp_cap(dev) + PCI_EXP_SLTCTL); }
static uint16_t slt_sta(PCIDevice *dev) { return pci_get_word(exp_cap(dev) + PCI_EXP_SLTSTA); }
static void set_slt_ctl(PCIDevice *dev, uint16_t v) { pci_set_word(exp_cap(dev) + PCI_EXP_SLTCTL, v); }
static void set_slt_sta(PCIDevice *dev, uint16_t v) { pci_set_word(exp_cap(dev) + PCI_EXP_SLTSTA, v); }

// An event counts when it is latched in status and enabled in control, with the master interrupt
// enable on. The AND works because each event has the same bit position in both registers.
static bool hotplug_event_state(PCIDevice *dev)
{
    uint16_t ctl = slt_ctl(dev);
    return (ctl & PCI_EXP_SLTCTL_HPIE) && (slt_sta(dev) & ctl & PCI_EXP_HP_EV_SUPPORTED);
}

static void hotplug_event_update_event_status(PCIDevice *dev)
{
    dev->exp.hpev_notified = hotplug_event_state(dev);
}

static void hotplug_event_notify(PCIDevice *dev)
{
    // The previous state must be read before the update overwrites it. Just a change gets past the
    // comparison, so a second event arriving while one is pending raises no further interrupt.
    bool prev = dev->exp.hpev_notified;
    hotplug_event_update_event_status(dev);
    if (prev == dev->exp.hpev_notified) {
        return;
    }
    unsigned vector = pcie_cap_flags_get_vector(dev);
    // The message number is the device model's; a guest that enabled fewer
    // vectors than it names gets vector 0 rather than a message nobody owns.
    if (msix_enabled(dev)) {
        msix_notify(dev, vector < msix_nr_vectors_allocated(dev) ? vector : 0);
    } else if (msi_enabled(dev)) {
        uint16_t flags = pci_get_word(dev->config + dev->msi_cap + PCI_MSI_FLAGS);
        // The field holds a power of two: 2 means four vectors, so vector 3 is used as it is and
        // vector 5 falls back to 0.
        unsigned enabled = 1u << ((flags & PCI_MSI_FLAGS_QSIZE) >> 4);
        msi_notify(dev, vector < enabled ? vector : 0);
    } else if (dev->config[PCI_INTERRUPT_PIN]) {
        pci_set_irq(dev, dev->exp.hpev_notified);
    }
}

// Refreshes the remembered state so that the next event counts as a change. Just INTx is a level
// to be lowered, and only once no enabled event remains; messages cannot be taken back.
static void hotplug_event_clear(PCIDevice *dev)
{
    hotplug_event_update_event_status(dev);
    if (!msix_enabled(dev) && !msi_enabled(dev) && dev->config[PCI_INTERRUPT_PIN] &&
        !dev->exp.hpev_notified) {
        pci_set_irq(dev, 0);
    }
}

static void pcie_cap_slot_event(PCIDevice *dev, uint16_t event)
{
    uint16_t sta = slt_sta(dev);
    // For a combined event the shortcut needs all its bits latched; if one is new, status is
    // updated and the notification is considered.
    if ((sta & event) == event) {
        return;
    }
    set_slt_sta(dev, sta | event);
    hotplug_event_notify(dev);
}

// Both the power controller and the power indicator must be off. A guest that has cut power but
// still blinks the indicator has not finished with the slot.
static bool pcie_sltctl_powered_off(uint16_t ctl)
{
    return (ctl & PCI_EXP_SLTCTL_PCC) == PCI_EXP_SLTCTL_PWR_OFF &&
           (ctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_OFF;
}

static void pcie_cap_update_power(PCIDevice *dev)
{
    PCIBus *sec = pcie_port_secondary_bus(dev);
    bool power = true;
    // Without a power controller the slot is always powered. With one, a set PCC bit means off,
    // hence the negation.
    if (dev->cap_present & YAVO_PCIE_SLTCAP_PCP) {
        power = !(slt_ctl(dev) & PCI_EXP_SLTCTL_PCC);
    }
    if (!sec) {
        return;
    }
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        if (sec->devices[devfn]) {
            pci_set_power(sec->devices[devfn], power);
        }
    }
}

static bool pcie_port_reports_link_active(PCIDevice *port)
{
    return (port->cap_present & YAVO_PCIE_LNKSTA_DLLLA) ||
           (pci_get_long(exp_cap(port) + PCI_EXP_LNKCAP) & PCI_EXP_LNKCAP_DLLLARC);
}

static void pcie_cap_slot_do_unplug(PCIDevice *dev)
{
    PCIBus *sec = pcie_port_secondary_bus(dev);
    if (sec) {
        for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
            PCIDevice *d = sec->devices[devfn];
            if (!d) {
                continue;
            }
            // Such a function stays on the bus; just its mark of a pending deletion is dropped.
            if (d->partially_hotplugged) {
                d->parent_obj.pending_deleted_event = false;
                continue;
            }
            HotplugHandler *h = ydev_get_hotplug_handler(DEVICE(d));
            if (h) {
                hotplug_handler_unplug(h, DEVICE(d), &error_abort);
            }
            // The handler's unplug callback merely unrealizes the device; dropping it from its
            // parent is what removes the object.
            object_unparent(OBJECT(d));
        }
    }
    uint16_t sta = slt_sta(dev) & ~PCI_EXP_SLTSTA_PDS;
    if (pcie_port_reports_link_active(dev)) {
        pci_word_test_and_clear_mask(exp_cap(dev) + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
    }
    // Latches the presence change without raising an interrupt; both callers follow with
    // hotplug_event_notify.
    set_slt_sta(dev, sta | PCI_EXP_SLTSTA_PDC);
}

void pcie_cap_slot_init(PCIDevice *dev, const PCIESlotConfig *slot)
{
    uint8_t pos = dev->exp.exp_cap;
    uint8_t *cap = exp_cap(dev);
    pci_word_test_and_set_mask(cap + PCI_EXP_FLAGS, PCI_EXP_FLAGS_SLOT);

    uint32_t sltcap = pci_get_long(cap + PCI_EXP_SLTCAP);
    // The slot number is a 13-bit field from bit 19, cleared first so that an old number does not
    // mix with the new one.
    sltcap &= ~(0x1fffu << PCI_EXP_SLTCAP_PSN_SHIFT);
    sltcap |= ((uint32_t)slot->slot << PCI_EXP_SLTCAP_PSN_SHIFT) | PCI_EXP_SLTCAP_EIP |
              PCI_EXP_SLTCAP_PIP | PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_ABP;
    // The hide option affects just a port present from the start; a port that was itself
    // hot-plugged advertises hot-plug regardless.
    if (slot->hotplug && (!slot->hide_native_hotplug_cap || DEVICE(dev)->hotplugged)) {
        sltcap |= PCI_EXP_SLTCAP_HPS | PCI_EXP_SLTCAP_HPC;
    }
    uint16_t ctl_wmask = PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_HPIE |
                         PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE |
                         PCI_EXP_SLTCTL_EIC;
    uint16_t ctl = PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF;
    if (dev->cap_present & YAVO_PCIE_SLTCAP_PCP) {
        sltcap |= PCI_EXP_SLTCAP_PCP;
        // Power control becomes writable just when a power controller is advertised, so a guest
        // cannot switch off a slot without one.
        ctl_wmask |= PCI_EXP_SLTCTL_PCC;
    }
    pci_set_long(cap + PCI_EXP_SLTCAP, sltcap);
    set_slt_ctl(dev, (uint16_t)((slt_ctl(dev) & ~(PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC |
                                                  PCI_EXP_SLTCTL_PCC)) | ctl));
    pci_word_test_and_set_mask(dev->wmask + pos + PCI_EXP_SLTCTL, ctl_wmask);
    pci_word_test_and_set_mask(dev->w1cmask + pos + PCI_EXP_SLTSTA,
                               PCI_EXP_HP_EV_SUPPORTED);
    // Presence follows the devices below, not the saved state.
    pci_word_test_and_clear_mask(dev->cmask + pos + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
    dev->exp.hpev_notified = false;

    PCIBus *sec = pcie_port_secondary_bus(dev);
    // Routes plug and unplug requests for devices below to this port. The secondary bus must be
    // linked before this call, or no handler is installed.
    if (sec) {
        ybus_set_hotplug_handler(&sec->yavo_bus, OBJECT(dev));
    }
}

void pcie_cap_slot_reset(PCIDevice *dev)
{
    uint8_t type = pcie_cap_get_type(dev);
    assert(type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_ROOT_PORT);

    uint16_t ctl = slt_ctl(dev);
    ctl &= ~(PCI_EXP_SLTCTL_EIC | PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC |
             PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_PDCE |
             PCI_EXP_SLTCTL_ABPE);
    ctl |= PCI_EXP_SLTCTL_ATTN_IND_OFF;
    if (dev->cap_present & YAVO_PCIE_SLTCAP_PCP) {
        PCIBus *sec = pcie_port_secondary_bus(dev);
        // An occupied slot comes out of reset powered with its indicator on, an empty one powered
        // off. Function 0 of slot 0 stands for the whole slot.
        if (sec && sec->devices[0]) {
            ctl &= ~PCI_EXP_SLTCTL_PCC;
            ctl |= PCI_EXP_SLTCTL_PWR_IND_ON;
        } else {
            ctl |= PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF;
        }
    } else {
        ctl |= PCI_EXP_SLTCTL_PWR_IND_OFF;
    }
    set_slt_ctl(dev, ctl);
    // Latched events and the interlock are cleared, but presence is kept because the devices are
    // still plugged.
    set_slt_sta(dev, slt_sta(dev) & ~(PCI_EXP_SLTSTA_EIS | PCI_EXP_SLTSTA_CC |
                                      PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP));
    pcie_cap_update_power(dev);
    // Updates the remembered state without notifying, so a reset raises no hot-plug interrupt.
    hotplug_event_update_event_status(dev);
}

// Derives the remembered event state and the power of the devices below from the loaded registers,
// without sending an interrupt for events latched earlier.
void pcie_cap_slot_post_load(PCIDevice *dev)
{
    hotplug_event_update_event_status(dev);
    pcie_cap_update_power(dev);
}

// Taken before a configuration write, this pair supplies the old values that
// pcie_cap_slot_write_config compares with.
void pcie_cap_slot_get(PCIDevice *dev, uint16_t *ctl, uint16_t *sta)
{
    *ctl = slt_ctl(dev);
    *sta = slt_sta(dev);
}

// The part of a configuration write that fell on the 16-bit register at `reg`.
static bool written_word(uint32_t addr, uint32_t val, int len, uint32_t reg, uint16_t *out)
{
    // Works byte by byte, so accesses that straddle registers are split properly. A 4-byte write
    // of 0x00100400 at slot control yields 0x0400 for control and 0x0010 for status, two bytes
    // further on. Bytes not written read as 0.
    bool hit = false;
    uint16_t v = 0;
    for (int i = 0; i < len && i < 4; i++) {
        uint32_t byte = addr + (uint32_t)i;
        if (byte == reg || byte == reg + 1) {
            v |= (uint16_t)(((val >> (8 * i)) & 0xff) << (8 * (byte - reg)));
            hit = true;
        }
    }
    *out = v;
    return hit;
}

// Runs after the write was applied to config. Status is handled before control, because a 4-byte
// write can hit both and the unplug decision below uses the resulting presence bit.
void pcie_cap_slot_write_config(PCIDevice *dev, uint16_t old_slt_ctl, uint16_t old_slt_sta,
                                uint32_t addr, uint32_t val, int len)
{
    uint32_t pos = dev->exp.exp_cap;
    uint16_t written_sta, written_ctl;
    if (written_word(addr, val, len, pos + PCI_EXP_SLTSTA, &written_sta)) {
        // A guest that clears every event at start-up must not lose one that
        // arrived before: writing 1 to an event bit that was clear puts all
        // events back as they were.
        if (written_sta & ~old_slt_sta & PCI_EXP_SLTSTA_EVENTS) {
            set_slt_sta(dev, (uint16_t)((slt_sta(dev) & ~PCI_EXP_SLTSTA_EVENTS) |
                                        (old_slt_sta & PCI_EXP_SLTSTA_EVENTS)));
        }
        // Clearing events may have removed the last pending one, which has to lower INTx and let
        // the next event notify again.
        hotplug_event_clear(dev);
    }
    if (!written_word(addr, val, len, pos + PCI_EXP_SLTCTL, &written_ctl)) {
        return;
    }
    uint16_t ctl = slt_ctl(dev);
    if (ctl & PCI_EXP_SLTCTL_EIC) {
        // The interlock control acts as a pulse: each 1 written toggles the lock state, and the
        // bit itself is cleared so that it reads as 0.
        set_slt_sta(dev, slt_sta(dev) ^ PCI_EXP_SLTSTA_EIS);
        ctl &= ~PCI_EXP_SLTCTL_EIC;
        set_slt_ctl(dev, ctl);
    }
    // The guest powered an occupied slot off: its devices go.
    if ((slt_sta(dev) & PCI_EXP_SLTSTA_PDS) && pcie_sltctl_powered_off(ctl) &&
        !pcie_sltctl_powered_off(old_slt_ctl)) {
        // Reached just on the change from on to off. A guest that rewrites control while the slot
        // is already off does not lose a device plugged in meanwhile.
        pcie_cap_slot_do_unplug(dev);
    }
    pcie_cap_update_power(dev);
    // The write may have enabled an event that was already latched, or announced the removal
    // above.
    hotplug_event_notify(dev);
    // Every command completes at once.
    pcie_cap_slot_event(dev, PCI_EXP_HP_EV_CCI);
}

void pcie_cap_slot_enable_power(PCIDevice *dev)
{
    // Without a power controller the bit has no effect, so control is left alone.
    if (dev->cap_present & YAVO_PCIE_SLTCAP_PCP) {
        set_slt_ctl(dev, slt_ctl(dev) & ~PCI_EXP_SLTCTL_PCC);
    }
}

void pcie_cap_slot_push_attention_button(PCIDevice *dev)
{
    pcie_cap_slot_event(dev, PCI_EXP_HP_EV_ABP);
}

static void pcie_cap_slot_locked_error(Error **errp)
{
    error_setg_errno(errp, EBUSY, "slot is electromechanically locked");
}

void pcie_cap_slot_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    uint32_t sltcap = pci_get_long(exp_cap(port) + PCI_EXP_SLTCAP);
    // A device present from the start needs no hot-plug support, but the interlock check below
    // applies to it as well.
    if (dev->hotplugged && !(sltcap & PCI_EXP_SLTCAP_HPC)) {
        const char *id = DEVICE(port)->id ? DEVICE(port)->id : "";
        error_setg(errp, "Hot-plug failed: unsupported by the port device '%s'", id);
        return;
    }
    if (slt_sta(port) & PCI_EXP_SLTSTA_EIS) {
        pcie_cap_slot_locked_error(errp);
    }
}

void pcie_cap_slot_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    PCIDevice *pci_dev = PCI_DEVICE(dev);
    // Virtual functions are not slot occupants of their own, so they change neither presence nor
    // power.
    if (pci_is_vf(pci_dev)) {
        return;
    }
    uint8_t *cap = exp_cap(port);
    bool link_active = (pci_dev->cap_present & YAVO_PCIE_LNKSTA_DLLLA) ||
                       (pci_get_long(cap + PCI_EXP_LNKCAP) & PCI_EXP_LNKCAP_DLLLARC);
    if (!dev->hotplugged) {
        // A device present from the start is simply recorded, with no event for the guest to
        // handle.
        set_slt_sta(port, slt_sta(port) | PCI_EXP_SLTSTA_PDS);
        if (link_active) {
            pci_word_test_and_set_mask(cap + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
        }
        pcie_cap_update_power(port);
        return;
    }
    // Multi-function devices are plugged with function 0 last.
    if (!pci_get_function_0(pci_dev)) {
        // Functions arriving before function 0 stay unannounced; the arrival of function 0 reports
        // the slot once for all of them.
        return;
    }
    set_slt_sta(port, slt_sta(port) | PCI_EXP_SLTSTA_PDS);
    if (link_active) {
        pci_word_test_and_set_mask(cap + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
    }
    // Presence and link state are set first, so a guest handling this event finds them up to date.
    // Both bits go in one call and cause at most one interrupt.
    pcie_cap_slot_event(port, PCI_EXP_HP_EV_PDC | PCI_EXP_HP_EV_ABP);
    pcie_cap_update_power(port);
}

// Just unrealizes the device; the callers that remove it do the unparenting afterwards.
void pcie_cap_slot_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    ydev_unrealize(dev);
}

void pcie_cap_slot_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                     Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    PCIDevice *pci_dev = PCI_DEVICE(dev);
    uint32_t sltcap = pci_get_long(exp_cap(port) + PCI_EXP_SLTCAP);
    uint16_t ctl = slt_ctl(port);
    if (!(sltcap & PCI_EXP_SLTCAP_HPC)) {
        const char *id = DEVICE(port)->id ? DEVICE(port)->id : "";
        error_setg(errp, "Hot-unplug failed: unsupported by the port device '%s'", id);
        return;
    }
    if (slt_sta(port) & PCI_EXP_SLTSTA_EIS) {
        pcie_cap_slot_locked_error(errp);
        return;
    }
    // A blinking indicator means the guest is in the middle of a power change, so a second request
    // is refused.
    if ((ctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_BLINK) {
        error_setg(errp, "Hot-unplug failed: guest is busy (power indicator blinking)");
        return;
    }
    dev->pending_deleted_event = true;
    // The request lapses after five seconds of virtual time: made at 2000 ms, it expires at 7000
    // ms.
    dev->pending_deleted_expires_ms = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 5000;

    // Without function 0 the guest was never told about this function, so it is removed at once,
    // with no request to the guest.
    if (PCI_FUNC(pci_dev->devfn) && !pci_get_function_0(pci_dev)) {
        pcie_cap_slot_unplug_cb(hotplug_dev, dev, &error_abort);
        object_unparent(OBJECT(dev));
        return;
    }
    if (!pcie_sltctl_powered_off(ctl)) {
        // The slot is in use, so the guest is asked by a button press. The devices go later, when
        // its write powers the slot off and pcie_cap_slot_write_config sees that.
        pcie_cap_slot_push_attention_button(port);
        return;
    }
    // The slot is already off, so no answer from the guest is needed. A button press still latched
    // is dropped afterwards, as its request has been carried out.
    pcie_cap_slot_do_unplug(port);
    hotplug_event_notify(port);
    set_slt_sta(port, slt_sta(port) & ~PCI_EXP_SLTSTA_ABP);
}
