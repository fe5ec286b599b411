// Configuration space of a PCI function: the masks that give each register
// its behaviour, the default configuration read and write, BAR decoding and
// mapping, the VGA windows, the capability list, power management, the
// bus-master address space and the function's saved state.
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci-internal.h"
#include "hw/pci/trace-events.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/bitops.h"
#include "util/error.h"

// Models a function's configuration space as bytes beside parallel masks: wmask for writable bits,
// w1cmask for bits cleared by writing one, cmask for bits a loaded state must match, and used_map
// for bytes claimed by capabilities. Set-up, BAR registration and the capability calls fill the
// masks; a guest write is then byte arithmetic followed by side effects on mappings, interrupts
// and bus mastering. Loading saved state replaces the bytes and repeats the mapping and bus-master
// work. The hook table defined here starts out zeroed, so its entries are tested before they are
// called.
PCICoreHooks pci_core_hooks;

bool pci_is_bridge(const PCIDevice *d)
{
    return object_dynamic_cast(OBJECT(d), TYPE_PCI_BRIDGE) != nullptr;
}

bool pci_machine_allows_address_0(void)
{
    Object *m = object_dynamic_cast(ydev_get_machine(), TYPE_MACHINE);
    // Without a machine object the answer is false, and pci_bar_address then treats address 0 as
    // unmapped.
    return m && MACHINE_GET_CLASS(m)->pci_allow_0_address;
}

// ---------------------------------------------------------------------------
// Initial contents and masks

static void pci_init_bridge_masks(PCIDevice *d)
{
    // Four bytes: the primary, secondary and subordinate bus numbers and the secondary latency
    // timer.
    memset(d->wmask + PCI_PRIMARY_BUS, 0xff, 4);
    // Only the address nibble is writable; the low nibble is the window type and stays fixed
    // whatever the guest writes.
    d->wmask[PCI_IO_BASE] = 0xf0;
    d->wmask[PCI_IO_LIMIT] = 0xf0;
    pci_set_word(d->wmask + PCI_MEMORY_BASE, 0xfff0);
    pci_set_word(d->wmask + PCI_MEMORY_LIMIT, 0xfff0);
    pci_set_word(d->wmask + PCI_PREF_MEMORY_BASE, 0xfff0);
    pci_set_word(d->wmask + PCI_PREF_MEMORY_LIMIT, 0xfff0);
    memset(d->wmask + PCI_PREF_BASE_UPPER32, 0xff, 8);
    // Bits 0 to 9 and 11. Bit 10, the discard timer status, is left out because the next line
    // makes it write-one-to-clear, and pci_default_write_config asserts that no bit is in both
    // masks.
    pci_set_word(d->wmask + PCI_BRIDGE_CONTROL, 0x0bff);
    pci_set_word(d->w1cmask + PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_DISCARD_STATUS);
    // Advertises 64-bit prefetchable windows in both registers. The write mask 0xfff0 above leaves
    // these type bits read-only, so code that reads them can rely on them to decide whether the
    // upper halves count.
    pci_word_test_and_set_mask(d->config + PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_TYPE_64);
    pci_word_test_and_set_mask(d->config + PCI_PREF_MEMORY_LIMIT, PCI_PREF_RANGE_TYPE_64);
    // With the type nibbles in cmask, a saved state from a bridge with other window types is
    // refused at load.
    d->cmask[PCI_IO_BASE] |= 0x0f;
    d->cmask[PCI_IO_LIMIT] |= 0x0f;
    pci_word_test_and_set_mask(d->cmask + PCI_PREF_MEMORY_BASE, 0x000f);
    pci_word_test_and_set_mask(d->cmask + PCI_PREF_MEMORY_LIMIT, 0x000f);
}

void pci_init_config_masks(PCIDevice *d)
{
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(d);
    bool bridge = pci_is_bridge(d);

    // No write mask is set for the ID, revision and class bytes, so guest writes leave them as
    // they are.
    pci_config_set_vendor_id(d->config, pc->vendor_id);
    pci_config_set_device_id(d->config, pc->device_id);
    pci_config_set_revision(d->config, pc->revision);
    pci_config_set_class(d->config, pc->class_id);
    if (!bridge) {
        // One non-zero ID is enough for both to come from the class, so the other may be written
        // as 0. The defaults apply only when both are 0.
        if (pc->subsystem_vendor_id || pc->subsystem_id) {
            pci_set_word(d->config + PCI_SUBSYSTEM_VENDOR_ID, pc->subsystem_vendor_id);
            pci_set_word(d->config + PCI_SUBSYSTEM_ID, pc->subsystem_id);
        } else {
            pci_set_word(d->config + PCI_SUBSYSTEM_VENDOR_ID, PCI_SUBVENDOR_ID_DEFAULT);
            pci_set_word(d->config + PCI_SUBSYSTEM_ID, PCI_SUBDEVICE_ID_DEFAULT);
        }
    } else {
        // A bridge header has window registers at these offsets, so a bridge class that sets
        // subsystem IDs is a programming error.
        assert(!pc->subsystem_vendor_id && !pc->subsystem_id);
    }
    if (d->cap_present & YAVO_PCI_CAP_MULTIFUNCTION) {
        d->config[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION;
    }

    pci_set_word(d->cmask + PCI_VENDOR_ID, 0xffff);
    pci_set_word(d->cmask + PCI_DEVICE_ID, 0xffff);
    // Of the status register, only the capability-list bit must match a loaded state; the error
    // bits are run-time state and may differ.
    d->cmask[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    d->cmask[PCI_REVISION_ID] = 0xff;
    d->cmask[PCI_CLASS_PROG] = 0xff;
    pci_set_word(d->cmask + PCI_CLASS_DEVICE, 0xffff);
    d->cmask[PCI_HEADER_TYPE] = 0xff;
    d->cmask[PCI_CAPABILITY_LIST] = 0xff;
    // Fixed by the device model; a loaded state with another pin would
    // raise an interrupt line that does not exist.
    d->cmask[PCI_INTERRUPT_PIN] = 0xff;

    d->wmask[PCI_CACHE_LINE_SIZE] = 0xff;
    d->wmask[PCI_INTERRUPT_LINE] = 0xff;
    pci_set_word(d->wmask + PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER |
                                             PCI_COMMAND_SERR | PCI_COMMAND_INTX_DISABLE);
    // Everything past the 64-byte header starts out writable. pci_add_capability turns the bytes
    // it claims read-only again.
    memset(d->wmask + PCI_CONFIG_HEADER_SIZE, 0xff, pci_config_size(d) - PCI_CONFIG_HEADER_SIZE);

    // These error bits are absent from wmask, so a guest that writes back the status it read
    // clears just the errors it saw.
    pci_set_word(d->w1cmask + PCI_STATUS,
                 PCI_STATUS_PARITY | PCI_STATUS_SIG_TARGET_ABORT | PCI_STATUS_REC_TARGET_ABORT |
                     PCI_STATUS_REC_MASTER_ABORT | PCI_STATUS_SIG_SYSTEM_ERROR |
                     PCI_STATUS_DETECTED_PARITY);

    if (bridge) {
        pci_init_bridge_masks(d);
    }
}

// ---------------------------------------------------------------------------
// BARs

int pci_bar(PCIDevice *d, int region_num)
{
    if (region_num != PCI_ROM_SLOT) {
        return PCI_BASE_ADDRESS_0 + region_num * 4;
    }
    // The ROM register lies at a different offset in a bridge header, so the header type must be
    // in place before the ROM BAR is registered or read.
    uint8_t type = d->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
    return type == PCI_HEADER_TYPE_BRIDGE ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
}

// Returns the address recorded at registration or by the last pci_update_mappings, or
// PCI_BAR_UNMAPPED; the register itself is not read.
uint64_t pci_get_bar_addr(PCIDevice *d, int region_num)
{
    return d->bar_regions[region_num].addr;
}

// The value of BAR n as the guest programmed it; for a VF, its part of the
// physical function's SR-IOV BAR.
static uint64_t pci_config_get_bar_addr(PCIDevice *d, int reg, uint8_t type, uint64_t size)
{
    uint64_t addr;
    if (pci_is_vf(d)) {
        PCIDevice *pf = d->exp.pf;
        // Without a physical function and its SR-IOV capability there is no register to read, and
        // that capability has no ROM BAR.
        if (!pf || !pf->exp.sriov_cap || reg >= PCI_ROM_SLOT) {
            return PCI_BAR_UNMAPPED;
        }
        uint16_t cap = pf->exp.sriov_cap;
        uint16_t first_offset = pci_get_word(pf->config + cap + PCI_SRIOV_VF_OFFSET);
        uint16_t stride = pci_get_word(pf->config + cap + PCI_SRIOV_VF_STRIDE);
        // VFs are numbered from the physical function's devfn plus the offset. With that function
        // at devfn 0, offset 0x80 and stride 2, devfn 0x84 gives diff 4 and so VF 2.
        int32_t diff = d->devfn - pf->devfn - first_offset;
        // A stride of 0 with a non-zero difference names no VF: take VF 0
        // rather than divide by zero.
        uint64_t vf_num = (diff > 0 && stride) ? (uint64_t)(diff / stride) : 0;
        uint32_t bar = cap + PCI_SRIOV_BAR + reg * 4;
        if (type & PCI_BASE_ADDRESS_MEM_TYPE_64) {
            // A BAR that would run past the end of configuration space counts as 0 instead of
            // being read from beyond the array.
            addr = bar + 8 <= pci_config_size(pf) ? pci_get_quad(pf->config + bar) : 0;
        } else {
            addr = bar + 4 <= pci_config_size(pf) ? pci_get_long(pf->config + bar) : 0;
        }
        // The VFs lie back to back behind one register: with a size of 0x4000, VF 2 starts 0x8000
        // above the programmed base.
        addr += vf_num * size;
    } else {
        int bar = pci_bar(d, reg);
        if (type & PCI_BASE_ADDRESS_MEM_TYPE_64) {
            addr = pci_get_quad(d->config + bar);
        } else {
            addr = pci_get_long(d->config + bar);
        }
    }
    // The size mask also removes the type bits of an ordinary BAR. The ROM value keeps its low
    // bits because pci_bar_address must still see the enable bit.
    if (reg != PCI_ROM_SLOT) {
        addr &= ~(size - 1);
    }
    return addr;
}

// Works out where a BAR should decode now without changing anything. PCI_BAR_UNMAPPED stands for
// disabled decoding and for unusable addresses alike. The power state and the enabled flag are not
// considered here; pci_update_mappings applies them.
uint64_t pci_bar_address(PCIDevice *d, int reg, uint8_t type, uint64_t size)
{
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    bool allow_0 = pci_machine_allows_address_0();
    uint64_t new_addr, last_addr;

    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        if (!(cmd & PCI_COMMAND_IO)) {
            return PCI_BAR_UNMAPPED;
        }
        new_addr = pci_config_get_bar_addr(d, reg, type, size);
        last_addr = new_addr + size - 1;
        // The first test catches wrap-around. The second also drops the all-ones pattern that a
        // guest writes to size a BAR: 32 ports then read as 0xffffffe0, whose last address is
        // 0xffffffff.
        if (last_addr <= new_addr || last_addr >= UINT32_MAX || (!allow_0 && new_addr == 0)) {
            return PCI_BAR_UNMAPPED;
        }
        return new_addr;
    }

    if (!(cmd & PCI_COMMAND_MEMORY)) {
        return PCI_BAR_UNMAPPED;
    }
    new_addr = pci_config_get_bar_addr(d, reg, type, size);
    if (reg == PCI_ROM_SLOT) {
        // The ROM needs its own enable bit as well as memory decoding in the command register.
        if (!(new_addr & PCI_ROM_ADDRESS_ENABLE)) {
            return PCI_BAR_UNMAPPED;
        }
    }
    // Strips the enable bit and the other low bits from a ROM address; ordinary BARs arrive
    // already aligned.
    new_addr &= ~(size - 1);
    last_addr = new_addr + size - 1;
    if (last_addr <= new_addr || last_addr == PCI_BAR_UNMAPPED || (!allow_0 && new_addr == 0)) {
        return PCI_BAR_UNMAPPED;
    }
    // A 32-bit BAR cannot reach above 4 GiB. A range ending at 0xffffffff is refused too, as a 4
    // KiB BAR reads 0xfffff000 while it is being sized.
    if (!(type & PCI_BASE_ADDRESS_MEM_TYPE_64) && last_addr >= UINT32_MAX) {
        return PCI_BAR_UNMAPPED;
    }
    return new_addr;
}

void pci_register_bar(PCIDevice *d, int region_num, uint8_t type, MemoryRegion *memory)
{
    assert(region_num >= 0 && region_num < PCI_NUM_REGIONS);
    PCIBarRegion *r = &d->bar_regions[region_num];
    uint64_t size = memory_region_size(memory);
    // The masks are built as ~(size - 1), which is a contiguous address mask only for a power of
    // two.
    assert(is_power_of_2(size));
    assert(!r->size);
    uint8_t hdr_type = d->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
    // A bridge header has just two BARs; the registers after them hold bus numbers and windows.
    assert(hdr_type != PCI_HEADER_TYPE_BRIDGE || region_num <= 1 || region_num == PCI_ROM_SLOT);
    bool is64 = !(type & PCI_BASE_ADDRESS_SPACE_IO) && (type & PCI_BASE_ADDRESS_MEM_TYPE_64);
    // A 64-bit BAR takes two registers; the last BAR and the ROM have one.
    assert(!is64 || region_num < 5);

    // Starts unmapped. For an ordinary function the region enters the address space later, when
    // pci_update_mappings finds a valid address.
    r->addr = PCI_BAR_UNMAPPED;
    r->size = size;
    r->type = type;
    r->memory = memory;
    r->address_space = (type & PCI_BASE_ADDRESS_SPACE_IO) ? pci_get_bus(d)->address_space_io
                                                          : pci_get_bus(d)->address_space_mem;

    // A VF's BARs are programmed in the physical function, so there is no register or mask to set
    // up here, and the region is mapped at once if its address is already valid.
    if (pci_is_vf(d)) {
        r->addr = pci_bar_address(d, region_num, type, size);
        if (r->addr != PCI_BAR_UNMAPPED) {
            memory_region_add_subregion_overlap(r->address_space, r->addr, r->memory, 1);
        }
        return;
    }

    // The read-only low bits are how the guest learns the size: for 0x1000 bytes a 32-bit mask is
    // 0xfffff000, so all ones written read back as 0xfffff000 plus the type bits.
    uint64_t wmask = ~(size - 1);
    if (region_num == PCI_ROM_SLOT) {
        wmask |= PCI_ROM_ADDRESS_ENABLE;
    }
    int addr = pci_bar(d, region_num);
    pci_set_long(d->config + addr, type);
    if (is64) {
        pci_set_quad(d->wmask + addr, wmask);
        // The load check skips writable bits, so this full mask in effect compares the type bits
        // and the fixed zeros below the size.
        pci_set_quad(d->cmask + addr, ~0ULL);
    } else {
        pci_set_long(d->wmask + addr, (uint32_t)wmask);
        pci_set_long(d->cmask + addr, 0xffffffff);
    }
}

// 0 is D0, and also the answer without a power-management capability. Callers take a non-zero
// value to mean that the BARs must not decode.
uint8_t pci_pm_state(PCIDevice *d)
{
    if (!(d->cap_present & YAVO_PCI_CAP_PM)) {
        return 0;
    }
    return pci_get_word(d->config + d->pm_cap + PCI_PM_CTRL) & PCI_PM_CTRL_STATE_MASK;
}

static void pci_update_vga(PCIDevice *d)
{
    if (!d->has_vga) {
        return;
    }
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    // The legacy windows have fixed addresses, so they are switched on and off rather than moved:
    // entry 0 is memory, entries 1 and 2 are ports.
    memory_region_set_enabled(d->vga_regions[0], cmd & PCI_COMMAND_MEMORY);
    memory_region_set_enabled(d->vga_regions[1], cmd & PCI_COMMAND_IO);
    memory_region_set_enabled(d->vga_regions[2], cmd & PCI_COMMAND_IO);
}

void pci_update_mappings(PCIDevice *d)
{
    // Gathers the removals and additions into one rebuild of the memory map. On the guest write
    // path it nests inside the transaction of pci_default_write_config.
    memory_region_transaction_begin();
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIBarRegion *r = &d->bar_regions[i];
        if (!r->size) {
            continue;
        }
        uint64_t new_addr = pci_bar_address(d, i, r->type, r->size);
        // A disabled or powered-down device decodes nothing, whatever its registers hold. The
        // registers are not changed, so the BARs come back at the programmed addresses on a later
        // update in D0.
        if (!d->enabled || pci_pm_state(d)) {
            new_addr = PCI_BAR_UNMAPPED;
        }
        if (new_addr == r->addr) {
            continue;
        }
        // r->addr is the record of whether the region is mapped, so the old mapping must be
        // removed before the address is overwritten. Removing an unmapped region or adding a
        // mapped one would break the pairing.
        if (r->addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_del(d->name, pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                          PCI_FUNC(d->devfn), i, r->addr, r->size);
            memory_region_del_subregion(r->address_space, r->memory);
        }
        r->addr = new_addr;
        if (r->addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_add(d->name, pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                          PCI_FUNC(d->devfn), i, r->addr, r->size);
            // A guest may program BARs over one another, so the form that tolerates overlap is
            // used.
            memory_region_add_subregion_overlap(r->address_space, r->addr, r->memory, 1);
        }
    }
    pci_update_vga(d);
    memory_region_transaction_commit();
}

void pci_register_vga(PCIDevice *d, MemoryRegion *mem, MemoryRegion *io_lo, MemoryRegion *io_hi)
{
    PCIBus *bus = pci_get_bus(d);
    assert(!d->has_vga);
    // The sizes match the legacy ranges: memory 0xa0000 to 0xbffff, ports 0x3b0 to 0x3bb and ports
    // 0x3c0 to 0x3df.
    assert(memory_region_size(mem) == 0x20000);
    assert(memory_region_size(io_lo) == 0xc);
    assert(memory_region_size(io_hi) == 0x20);

    memory_region_transaction_begin();
    d->vga_regions[0] = mem;
    d->vga_regions[1] = io_lo;
    d->vga_regions[2] = io_hi;
    memory_region_add_subregion_overlap(bus->address_space_mem, 0xa0000, mem, 1);
    memory_region_add_subregion_overlap(bus->address_space_io, 0x3b0, io_lo, 1);
    memory_region_add_subregion_overlap(bus->address_space_io, 0x3c0, io_hi, 1);
    // Must be set before the call below, which returns at once without it. That call brings the
    // new windows in line with the command register before the transaction commits.
    d->has_vga = true;
    pci_update_vga(d);
    memory_region_transaction_commit();
}

void pci_unregister_vga(PCIDevice *d)
{
    PCIBus *bus = pci_get_bus(d);
    // Makes the call a no-op for a device that registered no windows.
    if (!d->has_vga) {
        return;
    }
    memory_region_transaction_begin();
    memory_region_del_subregion(bus->address_space_mem, d->vga_regions[0]);
    memory_region_del_subregion(bus->address_space_io, d->vga_regions[1]);
    memory_region_del_subregion(bus->address_space_io, d->vga_regions[2]);
    memory_region_transaction_commit();
    d->has_vga = false;
}

static void w64_extend(Range *range, uint64_t lob, uint64_t upb)
{
    // An inverted pair means that nothing lies above 4 GiB: 0x1000 bytes at 0xe0000000 arrive as
    // lob 0x100000000 and upb 0xe0000fff and are dropped.
    if (upb < lob) {
        return;
    }
    if (range_is_empty(range)) {
        range_set_bounds(range, lob, upb);
        return;
    }
    // The result is one enclosing range, so gaps between the BARs are included in it.
    range_set_bounds(range, MIN(range_lob(range), lob), MAX(range_upb(range), upb));
}

void pci_bus_get_w64_range(PCIBus *bus, Range *range)
{
    const uint64_t four_gib = 0x100000000ULL;
    range_make_empty(range);
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *d = bus->devices[devfn];
        if (!d || !(pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_MEMORY)) {
            continue;
        }
        // A bridge counts with its prefetchable window, which stands for the devices behind it, so
        // the child bus is not walked. The bridge's own BARs are not considered.
        if (pci_is_bridge(d)) {
            uint16_t b = pci_get_word(d->config + PCI_PREF_MEMORY_BASE);
            uint16_t l = pci_get_word(d->config + PCI_PREF_MEMORY_LIMIT);
            uint64_t base = (uint64_t)(b & 0xfff0) << 16;
            uint64_t limit = ((uint64_t)(l & 0xfff0) << 16) | 0xfffff;
            if (b & PCI_PREF_RANGE_TYPE_64) {
                base |= (uint64_t)pci_get_long(d->config + PCI_PREF_BASE_UPPER32) << 32;
            }
            if (l & PCI_PREF_RANGE_TYPE_64) {
                limit |= (uint64_t)pci_get_long(d->config + PCI_PREF_LIMIT_UPPER32) << 32;
            }
            // Only the part above 4 GiB counts; a window wholly below it ends up with its limit
            // under the raised base and drops out.
            base = MAX(base, four_gib);
            if (limit >= base) {
                w64_extend(range, base, limit);
            }
            continue;
        }
        for (int i = 0; i < PCI_ROM_SLOT; i++) {
            PCIBarRegion *r = &d->bar_regions[i];
            // Goes by the recorded mapping rather than the register, so a BAR that does not decode
            // now is left out. The loop ends before the ROM slot.
            if (!r->size || r->addr == PCI_BAR_UNMAPPED ||
                (r->type & PCI_BASE_ADDRESS_SPACE_IO) ||
                !(r->type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
                continue;
            }
            uint64_t lob = MAX(r->addr, four_gib);
            uint64_t upb = r->addr + r->size - 1;
            w64_extend(range, lob, upb);
        }
    }
}

// ---------------------------------------------------------------------------
// Configuration read and write

uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len)
{
    uint32_t val = 0;
    assert(len >= 1 && len <= 4);
    assert(address + len <= pci_config_size(d));

    // What a root or downstream port reports about its link can change without a configuration
    // write, so the status is refreshed just before a read that touches it. Other port types read
    // their stored bytes.
    if (pci_is_express(d) && d->exp.exp_cap && pci_core_hooks.pcie_sync_link_status &&
        ranges_overlap(address, len, d->exp.exp_cap + PCI_EXP_LNKSTA, 2)) {
        uint8_t type = (pci_get_word(d->config + d->exp.exp_cap + PCI_EXP_FLAGS) &
                        PCI_EXP_FLAGS_TYPE) >> 4;
        if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) {
            pci_core_hooks.pcie_sync_link_status(d);
        }
    }
    // Configuration bytes are little-endian, and val starts at 0, so a short read is zero-extended
    // on any host: bytes 34 12 read with len 2 give 0x1234.
    memcpy(&val, d->config + address, len);
    return GUINT32_FROM_LE(val);
}

// Applies the power-management rules to a write that covered PMCSR; returns
// the state in force afterwards.
static uint8_t pci_pm_update(PCIDevice *d, uint32_t addr, int l, uint8_t old_state)
{
    if (!(d->cap_present & YAVO_PCI_CAP_PM) ||
        !range_covers_byte(addr, l, d->pm_cap + PCI_PM_CTRL)) {
        return old_state;
    }
    // The write is already in the register at this point, so the new state is read back and
    // compared with the one the caller took beforehand.
    uint8_t new_state = pci_pm_state(d);
    if (new_state == old_state) {
        return old_state;
    }
    uint16_t pmc = pci_get_word(d->config + d->pm_cap + PCI_PM_PMC);
    // D1 and D2 need their support bits, and one low-power state may lead only to a deeper one,
    // while D0 can be entered from any. So 3 to 1 is refused, but 3 to 0 passes, and so does 1 to
    // 3.
    bool bad = (new_state == 1 && !(pmc & PCI_PM_CAP_D1)) ||
               (new_state == 2 && !(pmc & PCI_PM_CAP_D2)) ||
               (old_state && new_state && new_state < old_state);
    if (bad) {
        trace_pci_pm_bad_transition(d->name, pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                    PCI_FUNC(d->devfn), old_state, new_state);
        uint8_t *pmcsr = d->config + d->pm_cap + PCI_PM_CTRL;
        // Only the state field is put back; the other bits of the guest's write stand.
        pci_set_word(pmcsr, (pci_get_word(pmcsr) & ~PCI_PM_CTRL_STATE_MASK) | old_state);
        return old_state;
    }
    trace_pci_pm_transition(d->name, pci_dev_bus_num(d), PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
                            old_state, new_state);
    return new_state;
}

// Adds or withdraws the device's asserted pins on the bus when the
// interrupt-disable bit changed.
static void pci_update_irq_disabled(PCIDevice *d, uint16_t old_cmd);

int pci_irq_disabled(PCIDevice *d)
{
    // Returns the masked bit, so callers must test for non-zero and not compare with 1.
    return pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE;
}

void pci_set_bus_master(PCIDevice *d, bool enable)
{
    // Recorded even while the alias is not mapped yet, because pci_init_bus_master takes its
    // initial state from this field.
    d->is_bus_master = enable;
    if (memory_region_is_mapped(&d->bus_master_alias)) {
        memory_region_set_enabled(&d->bus_master_alias, enable);
    }
}

void pci_default_write_config(PCIDevice *d, uint32_t addr, uint32_t val_in, int l)
{
    assert(l >= 1 && l <= 4);
    assert(addr + l <= pci_config_size(d));
    // The old command and power state must be taken before the loop overwrites the bytes, since
    // the decisions below depend on what changed.
    uint16_t old_cmd = pci_get_word(d->config + PCI_COMMAND);
    uint8_t old_pm = pci_pm_state(d);
    uint32_t val = val_in;

    // The lowest byte goes to the lowest address. With a stored 0x0f, wmask 0xf0 and a written
    // 0xa5, the result is 0x0f | 0xa0 = 0xaf. Write-one-to-clear bits then drop where a 1 was
    // written and stay where a 0 was.
    for (int i = 0; i < l; val >>= 8, ++i) {
        uint8_t wmask = d->wmask[addr + i];
        uint8_t w1cmask = d->w1cmask[addr + i];
        assert(!(wmask & w1cmask));
        d->config[addr + i] = (d->config[addr + i] & ~wmask) | (val & wmask);
        d->config[addr + i] &= ~(val & w1cmask);
    }

    uint8_t new_pm = pci_pm_update(d, addr, l, old_pm);

    // The BARs and the bus-master view that a command write changes move
    // together: one rebuild of the memory map.
    memory_region_transaction_begin();
    // The 24 bytes cover all six BARs. The I/O and memory enables are in the low command byte,
    // hence the single-byte test. Both ROM offsets are tested without a look at the header type,
    // as an update that changes no address leaves the regions alone.
    if (ranges_overlap(addr, l, PCI_BASE_ADDRESS_0, 24) ||
        ranges_overlap(addr, l, PCI_ROM_ADDRESS, 4) ||
        ranges_overlap(addr, l, PCI_ROM_ADDRESS1, 4) || range_covers_byte(addr, l, PCI_COMMAND) ||
        !!new_pm != !!old_pm) {
        pci_update_mappings(d);
    }

    // Both command bytes matter here: bus mastering is in the low one and the interrupt-disable
    // bit in the high one.
    if (ranges_overlap(addr, l, PCI_COMMAND, 2)) {
        pci_update_irq_disabled(d, old_cmd);
        pci_set_bus_master(d, (pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_MASTER) &&
                                  d->enabled);
    }
    memory_region_transaction_commit();

    // These handlers run once the bytes are stored and the mappings updated. They get val_in
    // because the loop has shifted val away.
    msi_write_config(d, addr, val_in, l);
    if (pci_core_hooks.msix_write_config) {
        pci_core_hooks.msix_write_config(d, addr, val_in, l);
    }
    if (pci_core_hooks.sriov_config_write) {
        pci_core_hooks.sriov_config_write(d, addr, val_in, l);
    }
}

// Defined with the INTx code.
void pci_change_irq_level(PCIDevice *d, int irq_num, int change);

static void pci_update_irq_disabled(PCIDevice *d, uint16_t old_cmd)
{
    uint16_t cmd = pci_get_word(d->config + PCI_COMMAND);
    bool was = old_cmd & PCI_COMMAND_INTX_DISABLE;
    bool now = cmd & PCI_COMMAND_INTX_DISABLE;
    // pci_change_irq_level takes a difference, so rewriting the same value must not count an
    // asserted pin a second time.
    if (was == now) {
        return;
    }
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        // irq_state is not altered here, so a pin withdrawn with -1 when interrupts are disabled
        // can be added back with 1 once they are enabled again, if it is still asserted.
        if (d->irq_state & (1 << i)) {
            pci_change_irq_level(d, i, now ? -1 : 1);
        }
    }
}

// ---------------------------------------------------------------------------
// Capability list

// Capability lists are at most this long: 192 bytes hold 48 four-byte
// capabilities. The walks stop there whatever the bytes say.
#define PCI_CAP_WALK_MAX 48

// The start of the capability covering byte `offset`, or 0.
static uint8_t pci_find_capability_at_offset(PCIDevice *d, uint8_t offset)
{
    uint8_t found = 0;
    int n = 0;
    for (uint8_t prev = d->config[PCI_CAPABILITY_LIST]; prev && n < PCI_CAP_WALK_MAX;
         prev = d->config[prev + PCI_CAP_LIST_NEXT], n++) {
        // The list is not sorted by address, so the whole chain is walked for the highest start at
        // or below the offset. With capabilities at 0x40, 0x50 and 0x60, offset 0x54 gives 0x50.
        if (prev <= offset && prev > found) {
            found = prev;
        }
    }
    return found;
}

// The lowest offset from 0x40 starting `size` unused bytes below 0x100.
static uint8_t pci_find_space(PCIDevice *d, uint8_t size)
{
    int offset = PCI_CONFIG_HEADER_SIZE;
    for (int i = PCI_CONFIG_HEADER_SIZE; i < PCI_CONFIG_SPACE_SIZE; i++) {
        if (d->used_map[i]) {
            // offset is the start of the current free run, and a used byte moves it past itself.
            // With 0x40 to 0x47 used and size 8, the run starts at 0x48 and is complete at i =
            // 0x4f.
            offset = i + 1;
        } else if (i - offset + 1 == size) {
            return (uint8_t)offset;
        }
    }
    return 0;
}

// Offset 0 asks for a free place; any other offset must lie wholly between 0x40 and 0xff. Returns
// the offset used, or -EINVAL with errp set when the chosen bytes are taken, in which case the
// list and the masks are unchanged.
int pci_add_capability(PCIDevice *d, uint8_t cap_id, uint8_t offset, uint8_t size, Error **errp)
{
    assert(size > 0);
    if (!offset) {
        offset = pci_find_space(d, size);
        // No room for the capability is a fault of the device model.
        assert(offset);
    } else {
        assert(offset >= PCI_CONFIG_HEADER_SIZE && offset + size <= PCI_CONFIG_SPACE_SIZE);
        for (int i = offset; i < offset + size; i++) {
            if (d->used_map[i]) {
                uint8_t overlapping = pci_find_capability_at_offset(d, (uint8_t)i);
                error_setg(errp,
                           "%s:%02x:%02x.%x Attempt to add PCI capability %x at offset %x "
                           "overlaps existing capability %x at offset %x",
                           pci_root_bus_path(d), pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                           PCI_FUNC(d->devfn), cap_id, offset, overlapping, i);
                return -EINVAL;
            }
        }
    }

    uint8_t *config = d->config + offset;
    config[PCI_CAP_LIST_ID] = cap_id;
    // The new capability goes to the head of the list and takes over the old first pointer. Adding
    // one at 0x40 and then one at 0x50 gives the chain 0x50, 0x40, 0.
    config[PCI_CAP_LIST_NEXT] = d->config[PCI_CAPABILITY_LIST];
    d->config[PCI_CAPABILITY_LIST] = offset;
    d->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    // Space is claimed in units of four bytes: a size of 10 takes 12 bytes of used_map. The masks
    // below cover just the given size.
    int used = (size + 3) & ~3;
    if (offset + used > PCI_CONFIG_SPACE_SIZE) {
        used = PCI_CONFIG_SPACE_SIZE - offset;
    }
    memset(d->used_map + offset, 0xff, used);
    // The capability becomes read-only and is compared at load. A caller that wants writable bits
    // must set them after this call, since this line wipes earlier ones.
    memset(d->wmask + offset, 0, size);
    memset(d->cmask + offset, 0xff, size);
    return offset;
}

// The list position holding the offset of capability `cap_id` (the pointer
// at 0x34 or the previous capability's next byte), or 0 when absent.
static uint8_t pci_find_capability_list(PCIDevice *d, uint8_t cap_id, uint8_t *prev_p)
{
    if (!(pci_get_word(d->config + PCI_STATUS) & PCI_STATUS_CAP_LIST)) {
        return 0;
    }
    uint8_t prev = PCI_CAPABILITY_LIST;
    int n = 0;
    for (uint8_t next = d->config[prev]; next && n < PCI_CAP_WALK_MAX;
         prev = next + PCI_CAP_LIST_NEXT, next = d->config[prev], n++) {
        if (d->config[next + PCI_CAP_LIST_ID] == cap_id) {
            // Hands out the place of the byte that points at the match, so pci_del_capability can
            // unlink it with one store.
            if (prev_p) {
                *prev_p = prev;
            }
            return next;
        }
    }
    return 0;
}

uint8_t pci_find_capability(PCIDevice *d, uint8_t cap_id)
{
    return pci_find_capability_list(d, cap_id, nullptr);
}

void pci_del_capability(PCIDevice *d, uint8_t cap_id, uint8_t size)
{
    uint8_t prev = 0;
    uint8_t offset = pci_find_capability_list(d, cap_id, &prev);
    if (!offset) {
        return;
    }
    // The predecessor, or the head pointer, now skips the capability. Its own bytes keep their
    // contents and are just no longer reachable through the list.
    d->config[prev] = d->config[offset + PCI_CAP_LIST_NEXT];
    int end = MIN(offset + size, PCI_CONFIG_SPACE_SIZE);
    // Gives the bytes back the masks that unclaimed space has: writable, with no
    // write-one-to-clear bits and not compared at load. size should be the one passed to
    // pci_add_capability, or part of the claim stays behind.
    memset(d->wmask + offset, 0xff, end - offset);
    memset(d->w1cmask + offset, 0, end - offset);
    memset(d->cmask + offset, 0, end - offset);
    int used = MIN(offset + ((size + 3) & ~3), PCI_CONFIG_SPACE_SIZE) - offset;
    memset(d->used_map + offset, 0, used);
    if (!d->config[PCI_CAPABILITY_LIST]) {
        d->config[PCI_STATUS] &= ~PCI_STATUS_CAP_LIST;
    }
}

int pci_pm_init(PCIDevice *d, uint8_t offset, Error **errp)
{
    int cap = pci_add_capability(d, PCI_CAP_ID_PM, offset, PCI_PM_SIZEOF, errp);
    if (cap < 0) {
        return cap;
    }
    d->pm_cap = (uint8_t)cap;
    // Set only after pm_cap holds the offset, because pci_pm_state reads through pm_cap as soon as
    // this flag is present.
    d->cap_present |= YAVO_PCI_CAP_PM;
    return cap;
}

// ---------------------------------------------------------------------------
// Bus master

void pci_init_bus_master(PCIDevice *d)
{
    GuestAddressSpace *dma_as = pci_device_iommu_address_space(d);
    // The alias covers the whole DMA address space from offset 0, so device addresses pass through
    // unchanged. Switching the alias off is what cuts the device off from memory.
    memory_region_init_alias(&d->bus_master_alias, OBJECT(d), "bus master", dma_as->root, 0,
                             memory_region_size(dma_as->root));
    memory_region_set_enabled(&d->bus_master_alias, d->is_bus_master);
    memory_region_add_subregion(&d->bus_master_container, 0, &d->bus_master_alias);
}

// ---------------------------------------------------------------------------
// Saved state

#define PCI_DEVICE_OF_FIELD(pv, field) ((PCIDevice *)((char *)(pv) - offsetof(PCIDevice, field)))

static bool get_pci_config_device(YAVOFile *f, void *pv, size_t size,
                                  const SavedStateField *field, Error **errp)
{
    PCIDevice *s = PCI_DEVICE_OF_FIELD(pv, config);
    assert(size == pci_config_size(s));
    // The data goes to a scratch buffer first, so a short or refused stream leaves the device's
    // own bytes as they were.
    uint8_t *config = (uint8_t *)g_malloc(size);
    if (yavo_get_buffer(f, config, size) != size) {
        g_free(config);
        error_setg(errp, "get_pci_config_device: short configuration data");
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        // A bit is refused when it differs, is in cmask and cannot be changed by the guest. With
        // cmask 0xff and wmask 0xf0, a loaded 0x31 against 0x01 passes, while 0x30 against 0x01
        // fails on bit 0.
        if ((config[i] ^ s->config[i]) & s->cmask[i] & ~(s->wmask[i] | s->w1cmask[i])) {
            error_setg(errp,
                       "get_pci_config_device: Bad config data: i=0x%zx read: %x device: %x "
                       "cmask: %x wmask: %x w1cmask:%x",
                       i, config[i], s->config[i], s->cmask[i], s->wmask[i], s->w1cmask[i]);
            g_free(config);
            return false;
        }
    }
    memcpy(s->config, config, size);
    g_free(config);

    // The copy bypassed pci_default_write_config, so the BARs, the bridge windows and the
    // bus-master state are brought in line with the new bytes here.
    pci_update_mappings(s);
    if (pci_is_bridge(s) && pci_core_hooks.bridge_update_mappings) {
        pci_core_hooks.bridge_update_mappings(s);
    }
    pci_set_bus_master(s, pci_get_word(s->config + PCI_COMMAND) & PCI_COMMAND_MASTER);
    return true;
}

static bool put_pci_config_device(YAVOFile *f, void *pv, size_t size,
                                  const SavedStateField *field, JsonWriter *vmdesc, Error **errp)
{
    // pv is the address of the config member, which is itself a pointer to the bytes, hence the
    // double indirection.
    const uint8_t **v = (const uint8_t **)pv;
    assert(size == pci_config_size(PCI_DEVICE_OF_FIELD(pv, config)));
    yavo_put_buffer(f, *v, size);
    return true;
}

static const SavedStateFieldType vmstate_info_pci_config = {
    .name = "pci config",
    .load = get_pci_config_device,
    .save = put_pci_config_device,
};

static bool get_pci_irq_state(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                              Error **errp)
{
    PCIDevice *s = PCI_DEVICE_OF_FIELD(pv, irq_state);
    uint32_t irq_state[PCI_NUM_PINS];
    // All pins are read and checked before the second loop stores them, so a bad value leaves
    // irq_state unchanged.
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        irq_state[i] = yavo_get_be32(f);
        if (irq_state[i] != 0x1 && irq_state[i] != 0) {
            error_setg(errp, "irq state %d: must be 0 or 1.", irq_state[i]);
            return false;
        }
    }
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        if (irq_state[i]) {
            s->irq_state |= 1 << i;
        } else {
            s->irq_state &= ~(1 << i);
        }
    }
    return true;
}

static bool put_pci_irq_state(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                              JsonWriter *vmdesc, Error **errp)
{
    PCIDevice *s = PCI_DEVICE_OF_FIELD(pv, irq_state);
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        // The stream has one big-endian 32-bit word for each pin, while the device keeps them as
        // bits of one field: a state of 5 is written as 1, 0, 1, 0.
        yavo_put_be32(f, (s->irq_state >> i) & 1);
    }
    return true;
}

static const SavedStateFieldType vmstate_info_pci_irq_state = {
    .name = "pci irq state",
    .load = get_pci_irq_state,
    .save = put_pci_irq_state,
};

static bool is_pcie_device(void *opaque, int version_id)
{
    return pci_is_express((PCIDevice *)opaque);
}

static bool is_not_pcie_device(void *opaque, int version_id)
{
    return !pci_is_express((PCIDevice *)opaque);
}

static int pci_device_post_load(void *opaque, int version_id)
{
    PCIDevice *d = (PCIDevice *)opaque;
    // The hook's result becomes the result of this step; with no hook set there is nothing to do,
    // and 0 is returned.
    if (pci_core_hooks.sriov_pf_post_load) {
        return pci_core_hooks.sriov_pf_post_load(d);
    }
    return 0;
}

// The two config entries share a name and an offset but differ in size. Their predicates are exact
// opposites, so each device uses one of them, and its size must equal pci_config_size or the
// handlers assert.
static const SavedStateField vmstate_pci_device_fields[] = {
    {"version_id", offsetof(PCIDevice, version_id), 4, 0, 0, 0, 0, &vmstate_info_int32_le,
     VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"config", offsetof(PCIDevice, config), PCI_CONFIG_SPACE_SIZE, 0, 0, 0, 0,
     &vmstate_info_pci_config, VMS_SCALAR, nullptr, 0, 0, is_not_pcie_device},
    {"config", offsetof(PCIDevice, config), PCIE_CONFIG_SPACE_SIZE, 0, 0, 0, 0,
     &vmstate_info_pci_config, VMS_SCALAR, nullptr, 0, 0, is_pcie_device},
    {"irq_state", offsetof(PCIDevice, irq_state), PCI_NUM_PINS * 4, 0, 0, 0, 0,
     &vmstate_info_pci_irq_state, VMS_SCALAR, nullptr, 2, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

const SavedStateDescription vmstate_pci_device = {
    .name = "PCIDevice",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = pci_device_post_load,
    .fields = vmstate_pci_device_fields,
};

void pci_device_save(PCIDevice *d, YAVOFile *f)
{
    Error *err = nullptr;
    // The interrupt status bit follows irq_state, which is saved on its own.
    d->config[PCI_STATUS] &= ~PCI_STATUS_INTERRUPT;
    // A failed save is reported but not returned, and the status bit is still restored below.
    if (vmstate_save_state(f, &vmstate_pci_device, d, nullptr, &err) < 0) {
        error_report_err(err);
    }
    // The device may go on running after a save, so the status bit cleared above is put back from
    // irq_state.
    if (d->irq_state) {
        d->config[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    }
}

int pci_device_load(PCIDevice *d, YAVOFile *f)
{
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_pci_device, d, d->version_id, &err);
    if (ret < 0) {
        error_report_err(err);
    }
    // Saved bytes carry the status bit cleared, so it is rebuilt from irq_state. This is done
    // after a failed load as well, which keeps the two in step.
    if (d->irq_state) {
        d->config[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    } else {
        d->config[PCI_STATUS] &= ~PCI_STATUS_INTERRUPT;
    }
    return ret;
}
