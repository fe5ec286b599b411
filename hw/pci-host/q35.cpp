// The Q35 host bridge and its memory controller hub.
#include "hw/pci-host/q35.h"

#include <string.h>

#include <assert.h>
#include <stddef.h>

#include "hw/core/ydev-properties.h"
#include "hw/i386/pc.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Turns writes to the hub's PCI config bytes into changes of the guest memory map. A write goes to
// mch_write_config, which stores the bytes and then runs the mch_update_* helpers whose registers
// were touched; reset and migration load go through mch_update instead. Region addresses and
// enable flags are derived from the config bytes and a few properties, not kept as state of their
// own. The host object embeds the hub, fills its fields from properties and links, and realizes it
// on the root bus it creates. Properties come first, then realize, then a reset that sets the
// first mappings.
static const uint64_t kGiB = 1ULL << 30;
static const uint64_t kMiB = 1ULL << 20;

// ---------------------------------------------------------------------------
// Black holes: what normal accesses see where SMRAM hides RAM.

static uint64_t blackhole_read(void *, hwaddr, unsigned)
{
    return 0xffffffffu;
}

// Dropping the write keeps code outside SMM from changing the hidden RAM.
static void blackhole_write(void *, hwaddr, uint64_t, unsigned) {}

// Guest accesses of 1 to 4 bytes are accepted, while the callbacks work in units of 4 bytes; a
// one-byte read thus gets 0xff.
static const MemoryRegionAccessOps blackhole_ops = {
    .read = blackhole_read,
    .write = blackhole_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {4, 4, false},
};

// ---------------------------------------------------------------------------
// PAM: 13 segments, 0xF0000 (64 KiB) then 0xC0000.. in 16 KiB steps.

static void mch_update_pam(MCHPCIDevice *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    // One transaction for all segments, so that the map is rebuilt once and no half-switched BIOS
    // area shows in between.
    memory_region_transaction_begin();
    for (int i = 0; i < PAM_SEGMENTS; i++) {
        // Segment 0 uses the high nibble of the first byte; after it, two segments share a byte.
        // Segments 1 and 2 both read byte 1 (2 / 2 and 3 / 2), and segment 12 reads byte 6, the
        // last one.
        pam_update(&mch->pam_regions[i], i, pd->config[MCH_HOST_BRIDGE_PAM0 + (i + 1) / 2]);
    }
    memory_region_transaction_commit();
}

// ---------------------------------------------------------------------------
// PCIEXBAR

static Q35HostDevice *mch_host(MCHPCIDevice *mch)
{
    // Steps back from the hub to the host around it. This holds only for a hub that is the mch
    // member of a Q35HostDevice; for one allocated alone the pointer would be wrong.
    return (Q35HostDevice *)((char *)mch - offsetof(Q35HostDevice, mch));
}

static void mch_update_pciexbar(MCHPCIDevice *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    // Bit 0 enables the window, bits 1 and 2 give its length, and the base is aligned to that
    // length, so a shorter window keeps more address bits. 0xB8000003 asks for 128 MiB and keeps
    // base 0xB8000000, while 0xB8000001 asks for 256 MiB and is cut to 0xB0000000.
    uint64_t pciexbar = pci_get_quad(pd->config + MCH_HOST_BRIDGE_PCIEXBAR);
    bool enable = pciexbar & MCH_HOST_BRIDGE_PCIEXBAREN;
    uint64_t addr_mask = MCH_HOST_BRIDGE_PCIEXBAR_ADMSK;
    uint64_t length;

    switch (pciexbar & MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_MASK) {
    case MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_256M:
        length = 256 * kMiB;
        break;
    case MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_128M:
        length = 128 * kMiB;
        addr_mask |= MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK;
        break;
    case MCH_HOST_BRIDGE_PCIEXBAR_LENGTH_64M:
        length = 64 * kMiB;
        addr_mask |= MCH_HOST_BRIDGE_PCIEXBAR_128ADMSK | MCH_HOST_BRIDGE_PCIEXBAR_64ADMSK;
        break;
    default:
        // The previous window stays mapped as it was, although the register keeps the reserved
        // value.
        yavo_log_mask(LOG_GUEST_ERROR, "Q35: Reserved PCIEXBAR LENGTH\n");
        return;
    }

    pcie_host_mmcfg_update(&mch_host(mch)->parent_obj, enable, pciexbar & addr_mask,
                           (uint32_t)length);
}

// ---------------------------------------------------------------------------
// SMRAM, TSEG, SMBASE

uint64_t mch_tseg_size(const MCHPCIDevice *mch)
{
    const uint8_t *c = mch->parent_obj.config;
    uint8_t esmramc = c[MCH_HOST_BRIDGE_ESMRAMC];
    // TSEG needs its own enable bit and the global SMRAM enable. With either clear the size is 0,
    // which mch_update_smram takes as no TSEG.
    if (!(esmramc & MCH_HOST_BRIDGE_ESMRAMC_T_EN) ||
        !(c[MCH_HOST_BRIDGE_SMRAM] & MCH_HOST_BRIDGE_SMRAM_G_SMRAME)) {
        return 0;
    }
    switch (esmramc & MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_MASK) {
    case MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_1MB:
        return 1 * kMiB;
    case MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_2MB:
        return 2 * kMiB;
    case MCH_HOST_BRIDGE_ESMRAMC_TSEG_SZ_8MB:
        return 8 * kMiB;
    default:
        // The encoding left under the mask is the extended size, taken from the property: 64 gives
        // 64 MiB, and 0 gives no TSEG at all.
        return (uint64_t)mch->ext_tseg_mbytes * kMiB;
    }
}

// Derives two views from the SMRAM and ESMRAMC bytes: system_memory, which normal accesses use,
// and the smram container for SMM. Call it only with has_smm_ranges set, as mch_realize otherwise
// leaves the regions other than smram_region uninitialised.
static void mch_update_smram(MCHPCIDevice *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    bool h_smrame = pd->config[MCH_HOST_BRIDGE_ESMRAMC] & MCH_HOST_BRIDGE_ESMRAMC_H_SMRAME;

    // The lock is handled first because the steps below test D_OPEN: a write that sets both bits
    // must end up closed. The narrowed masks leave D_CLS writable in SMRAM and nothing in ESMRAMC,
    // until mch_reset restores them.
    if (pd->config[MCH_HOST_BRIDGE_SMRAM] & MCH_HOST_BRIDGE_SMRAM_D_LCK) {
        pd->config[MCH_HOST_BRIDGE_SMRAM] &= ~MCH_HOST_BRIDGE_SMRAM_D_OPEN;
        pd->wmask[MCH_HOST_BRIDGE_SMRAM] = MCH_HOST_BRIDGE_SMRAM_WMASK_LCK;
        pd->wmask[MCH_HOST_BRIDGE_ESMRAMC] = MCH_HOST_BRIDGE_ESMRAMC_WMASK_LCK;
    }

    memory_region_transaction_begin();

    if (pd->config[MCH_HOST_BRIDGE_SMRAM] & MCH_HOST_BRIDGE_SMRAM_D_OPEN) {
        // Open: with H_SMRAME clear RAM shows at 0xA0000 to everybody; with
        // it set the A/B segment is PCI and RAM shows at the high alias.
        memory_region_set_enabled(&mch->smram_region, h_smrame);
        memory_region_set_enabled(&mch->open_high_smram, h_smrame);
    } else {
        // Closed: the PCI alias covers the RAM at 0xA0000 for normal accesses, whatever H_SMRAME
        // says, and the high alias is gone.
        memory_region_set_enabled(&mch->smram_region, true);
        memory_region_set_enabled(&mch->open_high_smram, false);
    }

    // The SMM side does not depend on D_OPEN. With G_SMRAME set, exactly one of the low and high
    // aliases shows the segment.
    if (pd->config[MCH_HOST_BRIDGE_SMRAM] & MCH_HOST_BRIDGE_SMRAM_G_SMRAME) {
        memory_region_set_enabled(&mch->low_smram, !h_smrame);
        memory_region_set_enabled(&mch->high_smram, h_smrame);
    } else {
        memory_region_set_enabled(&mch->low_smram, false);
        memory_region_set_enabled(&mch->high_smram, false);
    }

    uint64_t tseg_size = mch_tseg_size(mch);
    // A TSEG larger than low RAM would start below address 0: clip it.
    if (tseg_size > mch->below_4g_mem_size) {
        tseg_size = mch->below_4g_mem_size;
    }
    // TSEG ends at the top of low RAM. With 2 GiB of low RAM and 8 MiB selected, the base is
    // 0x80000000 - 0x800000 = 0x7F800000.
    uint64_t tseg_base = mch->below_4g_mem_size - tseg_size;

    // The hole is taken out and mapped again at the new base. This needs it to be mapped already,
    // which mch_realize sees to. Priority 1 puts it above the RAM it hides.
    memory_region_del_subregion(mch->system_memory, &mch->tseg_blackhole);
    memory_region_set_enabled(&mch->tseg_blackhole, tseg_size != 0);
    memory_region_set_size(&mch->tseg_blackhole, tseg_size);
    memory_region_add_subregion_overlap(mch->system_memory, tseg_base, &mch->tseg_blackhole, 1);

    // The SMM window follows to the same place. Address and alias offset must move together, since
    // low RAM is indexed by its guest address; with a stale offset SMM would see other bytes than
    // those the hole hides.
    memory_region_set_enabled(&mch->tseg_window, tseg_size != 0);
    memory_region_set_size(&mch->tseg_window, tseg_size);
    memory_region_set_address(&mch->tseg_window, tseg_base);
    memory_region_set_alias_offset(&mch->tseg_window, tseg_base);

    memory_region_transaction_commit();
}

// Answers the firmware's question for the extended TSEG size: it writes 0xFFFF and reads back the
// number of MiB, 64 by default. Other values are left as written.
static void mch_update_ext_tseg_mbytes(MCHPCIDevice *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    uint8_t *reg = pd->config + MCH_HOST_BRIDGE_EXT_TSEG_MBYTES;
    if (mch->ext_tseg_mbytes > 0 && pci_get_word(reg) == MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_QUERY) {
        pci_set_word(reg, mch->ext_tseg_mbytes);
    }
}

// A small state machine held in one register byte. Reset stores 0; firmware writes 0xFF and reads
// back 0x01, then writes 0x02 to lock. The mask lets just the lock bit through, so the byte
// becomes 0x03, which is then turned into 0x02 with mask 0, and the RAM at 0x30000 disappears from
// normal accesses.
static void mch_update_smbase_smram(MCHPCIDevice *mch)
{
    PCIDevice *pd = &mch->parent_obj;
    uint8_t *reg = pd->config + MCH_HOST_BRIDGE_F_SMBASE;
    bool lck;

    // Without the feature a query gets no answer, and both regions stay disabled as mch_realize
    // left them.
    if (!mch->has_smram_at_smbase) {
        return;
    }
    // This test must come before the one for the lock bit, because 0xFF has that bit set too and
    // would lock at once.
    if (*reg == MCH_HOST_BRIDGE_F_SMBASE_QUERY) {
        pd->wmask[MCH_HOST_BRIDGE_F_SMBASE] = MCH_HOST_BRIDGE_F_SMBASE_LCK;
        *reg = MCH_HOST_BRIDGE_F_SMBASE_IN_RAM;
        return;
    }
    // Firmware negotiated SMRAM at SMBASE and has not locked it yet.
    if (*reg == MCH_HOST_BRIDGE_F_SMBASE_IN_RAM) {
        // Setting the mask again matters after a migration load, where it is worked out from the
        // register byte.
        pd->wmask[MCH_HOST_BRIDGE_F_SMBASE] = MCH_HOST_BRIDGE_F_SMBASE_LCK;
        return;
    }
    if (*reg & MCH_HOST_BRIDGE_F_SMBASE_LCK) {
        // Locked until the next reset.
        pd->wmask[MCH_HOST_BRIDGE_F_SMBASE] = 0;
        *reg = MCH_HOST_BRIDGE_F_SMBASE_LCK;
        lck = true;
    } else {
        // The 0 stored by mch_reset ends up here, which opens the RAM to normal accesses again.
        lck = false;
    }
    memory_region_transaction_begin();
    // Hole and window switch as a pair. With the window alone, normal accesses would still reach
    // the RAM; with the hole alone, the SMM view would have no mapping for it.
    memory_region_set_enabled(&mch->smbase_blackhole, lck);
    memory_region_set_enabled(&mch->smbase_window, lck);
    memory_region_transaction_commit();
}

// Brings every mapping that applies in line with the config bytes, for reset and migration load,
// where no single write tells what changed. It also sets pci_hole, which the host's hole
// properties report.
static void mch_update(MCHPCIDevice *mch)
{
    mch_update_pciexbar(mch);
    mch_update_pam(mch);
    if (mch->has_smm_ranges) {
        mch_update_smram(mch);
        mch_update_ext_tseg_mbytes(mch);
        mch_update_smbase_smram(mch);
    }
    // The 32-bit PCI hole: from the end of low RAM to below the I/O APIC.
    range_set_bounds(&mch->pci_hole, mch->below_4g_mem_size, MCH_HOST_PCIE_HOLE_END - 1);
}

// One write can cover several registers: 4 bytes at 0x9C take in F_SMBASE, SMRAM and ESMRAMC. The
// caller therefore tests each register on its own and not in an else chain.
static bool touches(uint32_t address, int len, uint32_t start, uint32_t size)
{
    return ranges_overlap(address, (uint64_t)len, start, size);
}

static void mch_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    MCHPCIDevice *mch = MCH_PCI_DEVICE(d);

    // The store comes first, because the helpers read the new values back from config. The write
    // masks have been applied by then, so bits that are locked keep their old values.
    pci_default_write_config(d, address, val, len);

    if (touches(address, len, MCH_HOST_BRIDGE_PAM0, MCH_HOST_BRIDGE_PAM_SIZE)) {
        mch_update_pam(mch);
    }
    if (touches(address, len, MCH_HOST_BRIDGE_PCIEXBAR, MCH_HOST_BRIDGE_PCIEXBAR_SIZE)) {
        mch_update_pciexbar(mch);
    }
    // The SMRAM registers still hold what was written, but the regions they would drive were not
    // set up.
    if (!mch->has_smm_ranges) {
        return;
    }
    // The size of 2 takes in ESMRAMC, so a write to either byte arrives here.
    if (touches(address, len, MCH_HOST_BRIDGE_SMRAM, MCH_HOST_BRIDGE_SMRAM_SIZE)) {
        mch_update_smram(mch);
    }
    if (touches(address, len, MCH_HOST_BRIDGE_EXT_TSEG_MBYTES,
                MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_SIZE)) {
        mch_update_ext_tseg_mbytes(mch);
    }
    if (touches(address, len, MCH_HOST_BRIDGE_F_SMBASE, MCH_HOST_BRIDGE_F_SMBASE_SIZE)) {
        mch_update_smbase_smram(mch);
    }
}

// Stores the defaults directly into config, past the write masks, which is how a locked SMRAM or
// SMBASE gets unlocked. The call to mch_update has to stay last, as it derives the mappings from
// these bytes.
static void mch_reset(DeviceState *dev)
{
    MCHPCIDevice *mch = MCH_PCI_DEVICE(dev);
    PCIDevice *d = &mch->parent_obj;

    // The default has its enable bit clear, so the MMCONFIG window is off until firmware programs
    // the register.
    pci_set_quad(d->config + MCH_HOST_BRIDGE_PCIEXBAR, MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT);
    // Every BIOS-area segment back at PCI: the firmware's own image, not
    // whatever the guest left in the shadow RAM.
    memset(d->config + MCH_HOST_BRIDGE_PAM0, 0, MCH_HOST_BRIDGE_PAM_SIZE);
    if (mch->has_smm_ranges) {
        // D_LCK is clear in this default, so mch_update leaves the full write masks set below in
        // place. D_OPEN and G_SMRAME are clear as well: SMRAM starts closed, with no SMM aliases
        // and no TSEG.
        d->config[MCH_HOST_BRIDGE_SMRAM] = MCH_HOST_BRIDGE_SMRAM_DEFAULT;
        d->config[MCH_HOST_BRIDGE_ESMRAMC] = MCH_HOST_BRIDGE_ESMRAMC_DEFAULT;
        d->wmask[MCH_HOST_BRIDGE_SMRAM] = MCH_HOST_BRIDGE_SMRAM_WMASK;
        d->wmask[MCH_HOST_BRIDGE_ESMRAMC] = MCH_HOST_BRIDGE_ESMRAMC_WMASK;
        // mch_update takes this value as a query and replaces it with the size, so a read after
        // reset already gives the answer.
        if (mch->ext_tseg_mbytes > 0) {
            pci_set_word(d->config + MCH_HOST_BRIDGE_EXT_TSEG_MBYTES,
                         MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_QUERY);
        }
        d->config[MCH_HOST_BRIDGE_F_SMBASE] = 0;
        d->wmask[MCH_HOST_BRIDGE_F_SMBASE] = 0xff;
    }
    mch_update(mch);
}

// The saved fields hold no region settings, so the map is built anew from the loaded config bytes.
// The write masks of a locked SMRAM or SMBASE are narrowed again on the same path.
static int mch_post_load(void *opaque, int)
{
    mch_update(MCH_PCI_DEVICE(opaque));
    return 0;
}

// The PCI device part is followed by one filler byte. The byte is part of the stream layout, so
// dropping it would break loading of states saved with it.
static const SavedStateField vmstate_mch_fields[] = {
    {"parent_obj", 0, sizeof(PCIDevice), 0, 0, 0, 0, nullptr, VMS_NESTED, &vmstate_pci_device, 0,
     0, nullptr},
    {"unused", 0, 1, 0, 0, 0, 0, &vmstate_info_unused_buffer, VMS_BYTES, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

static const SavedStateDescription vmstate_mch = {
    .name = "mch",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = mch_post_load,
    .fields = vmstate_mch_fields,
};

static void mch_realize(PCIDevice *d, Error **errp)
{
    MCHPCIDevice *mch = MCH_PCI_DEVICE(d);
    Object *owner = OBJECT(mch);

    // The limit of 0xFFF keeps TSEG below the 4 GiB size of the smram container and keeps the
    // answer distinct from the query value 0xFFFF.
    if (mch->ext_tseg_mbytes > MCH_HOST_BRIDGE_EXT_TSEG_MBYTES_MAX) {
        error_setg(errp, "invalid extended-tseg-mbytes value: %u", mch->ext_tseg_mbytes);
        return;
    }
    // The aliases below are built on these pointers, so the links have to be set before realize.
    if (!mch->ram_memory || !mch->pci_address_space || !mch->system_memory ||
        !mch->address_space_io) {
        error_setg(errp, "mch: memory regions not set");
        return;
    }

    pc_pci_as_mapping_init(mch->system_memory, mch->pci_address_space);

    init_pam(&mch->pam_regions[0], owner, mch->ram_memory, mch->system_memory,
             mch->pci_address_space, PAM_BIOS_BASE, PAM_BIOS_SIZE);
    // Region i + 1 starts at 0xC0000 + i * 0x4000: i = 0 gives 0xC0000, and i = 11 gives 0xEC000,
    // which ends right below region 0. The order has to match the nibble order in mch_update_pam.
    for (int i = 0; i < PAM_SEGMENTS - 1; i++) {
        init_pam(&mch->pam_regions[i + 1], owner, mch->ram_memory, mch->system_memory,
                 mch->pci_address_space, PAM_EXPAN_BASE + i * PAM_EXPAN_SIZE, PAM_EXPAN_SIZE);
    }

    init_legacy_window(&mch->legacy_window, owner, mch->pci_address_space);
    // An alias of the PCI space laid over the RAM at 0xA0000, so that normal accesses go to the
    // PCI side. Without SMM ranges nothing disables it later.
    memory_region_init_alias(&mch->smram_region, owner, "smram-region", mch->pci_address_space,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_add_subregion_overlap(mch->system_memory, MCH_HOST_BRIDGE_SMRAM_C_BASE,
                                        &mch->smram_region, 1);
    memory_region_set_enabled(&mch->smram_region, true);

    // The regions below stay uninitialised in this case, so every path to the SMRAM helpers has to
    // check has_smm_ranges first.
    if (!mch->has_smm_ranges) {
        return;
    }

    memory_region_init_alias(&mch->open_high_smram, owner, "smram-open-high", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_add_subregion_overlap(mch->system_memory, MCH_HOST_BRIDGE_SMRAM_HIGH_BASE,
                                        &mch->open_high_smram, 1);
    memory_region_set_enabled(&mch->open_high_smram, false);

    // The SMM view of the vCPUs.
    memory_region_init(&mch->smram, owner, "smram", 4 * kGiB);
    // Offsets in this container are guest physical addresses, and it holds just the windows added
    // below.
    memory_region_set_enabled(&mch->smram, true);
    memory_region_init_alias(&mch->low_smram, owner, "smram-low", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_set_enabled(&mch->low_smram, true);
    memory_region_add_subregion(&mch->smram, MCH_HOST_BRIDGE_SMRAM_C_BASE, &mch->low_smram);
    // The same RAM as low_smram, shown at 0xFEDA0000. Both are enabled at this point; the first
    // reset settles which of them applies.
    memory_region_init_alias(&mch->high_smram, owner, "smram-high", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMRAM_C_BASE, MCH_HOST_BRIDGE_SMRAM_C_SIZE);
    memory_region_set_enabled(&mch->high_smram, true);
    memory_region_add_subregion(&mch->smram, MCH_HOST_BRIDGE_SMRAM_HIGH_BASE, &mch->high_smram);

    // TSEG starts with size 0 and disabled, but hole and window are mapped now so that
    // mch_update_smram can move them later.
    memory_region_init_io(&mch->tseg_blackhole, owner, &blackhole_ops, nullptr, "tseg-blackhole",
                          0);
    memory_region_set_enabled(&mch->tseg_blackhole, false);
    memory_region_add_subregion_overlap(mch->system_memory, mch->below_4g_mem_size,
                                        &mch->tseg_blackhole, 1);
    memory_region_init_alias(&mch->tseg_window, owner, "tseg-window", mch->ram_memory,
                             mch->below_4g_mem_size, 0);
    memory_region_set_enabled(&mch->tseg_window, false);
    memory_region_add_subregion(&mch->smram, mch->below_4g_mem_size, &mch->tseg_window);

    // Unlike TSEG, this range has a fixed place and size, so later updates change just the enable
    // flags.
    memory_region_init_io(&mch->smbase_blackhole, owner, &blackhole_ops, nullptr,
                          "smbase-blackhole", MCH_HOST_BRIDGE_SMBASE_SIZE);
    memory_region_set_enabled(&mch->smbase_blackhole, false);
    memory_region_add_subregion_overlap(mch->system_memory, MCH_HOST_BRIDGE_SMBASE_ADDR,
                                        &mch->smbase_blackhole, 1);
    memory_region_init_alias(&mch->smbase_window, owner, "smbase-window", mch->ram_memory,
                             MCH_HOST_BRIDGE_SMBASE_ADDR, MCH_HOST_BRIDGE_SMBASE_SIZE);
    memory_region_set_enabled(&mch->smbase_window, false);
    memory_region_add_subregion(&mch->smram, MCH_HOST_BRIDGE_SMBASE_ADDR, &mch->smbase_window);

    // The container is not part of system_memory, so it is published on the machine for the code
    // that needs the SMM view.
    object_property_add_const_link(ydev_get_machine(), "smram", OBJECT(&mch->smram));
}

// A value of 0 for extended-tseg-mbytes turns the extended size off, and the size query then goes
// unanswered.
static const DeviceProperty mch_props[] = {
    DEFINE_PROP_UINT16("extended-tseg-mbytes", MCHPCIDevice, ext_tseg_mbytes, 64),
    DEFINE_PROP_BOOL("smbase-smram", MCHPCIDevice, has_smram_at_smbase, true),
};

static void mch_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);

    k->realize = mch_realize;
    // This replaces the default handler, so mch_write_config has to call that one itself.
    k->config_write = mch_write_config;
    device_class_set_legacy_reset(dc, mch_reset);
    device_class_set_props(dc, mch_props);
    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
    dc->desc = "Host bridge";
    dc->vmsd = &vmstate_mch;
    k->vendor_id = MCH_HOST_BRIDGE_VENDOR_ID;
    k->device_id = MCH_HOST_BRIDGE_DEVICE_ID;
    k->revision = 0;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    // Part of the host bridge; never created on its own.
    dc->user_creatable = false;
}

// ---------------------------------------------------------------------------
// The host bridge

static const char *q35_host_root_bus_path(PCIHostBridge *, PCIBus *)
{
    return "0000:00";
}

static void q35_host_realize(DeviceState *dev, Error **errp)
{
    Q35HostDevice *s = Q35_HOST_DEVICE(dev);
    PCIHostBridge *pci = &s->parent_obj.pci;
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);
    MCHPCIDevice *mch = &s->mch;

    // These two are used right below, before mch_realize gets to check all four links.
    if (!mch->address_space_io || !mch->pci_address_space) {
        error_setg(errp, "q35-pcihost: memory regions not set");
        return;
    }

    // Whatever "MCFG" was given, nothing is mapped before the first reset
    // programs PCIEXBAR.
    s->parent_obj.base_addr = PCIE_BASE_ADDR_UNMAPPED;

    // The ports work as a pair: the register address goes to 0xCF8, and its data moves through
    // 0xCFC.
    memory_region_add_subregion(mch->address_space_io, 0xCF8, &pci->conf_mem);
    sysbus_init_ioports(sbd, 0xCF8, 4);
    memory_region_add_subregion(mch->address_space_io, 0xCFC, &pci->data_mem);
    sysbus_init_ioports(sbd, 0xCFC, 4);

    // Accesses to the data window end a coalesced run of address writes.
    memory_region_set_flush_coalesced(&pci->data_mem);
    // Batching address writes depends on the flush set above. An address applied after its data
    // access would send that access to the previously selected register.
    memory_region_add_coalescing(&pci->conf_mem, 0, 4);

    pci->bus = pci_root_bus_new(DEVICE(s), "pcie.0", mch->pci_address_space,
                                mch->address_space_io, 0, TYPE_PCIE_BUS);
    // The bus has to exist before the hub is put on it. A failure in mch_realize, such as a too
    // large extended-tseg-mbytes, ends the process through error_fatal and is not passed back in
    // errp.
    ydev_realize(DEVICE(mch), BUS(pci->bus), &error_fatal);
}

// Prefers the lowest address of the 64-bit ranges in use on the bus; an empty range or a start of
// 0 counts as none. The fallback is the PC default, or 0 with the fix turned off. Callers must
// check first that the bus exists.
static uint64_t q35_hole64_start_value(Q35HostDevice *s)
{
    Range w64;
    pci_bus_get_w64_range(s->parent_obj.pci.bus, &w64);
    if (!range_is_empty(&w64) && range_lob(&w64)) {
        return range_lob(&w64);
    }
    return s->pci_hole64_fix ? pc_pci_hole64_start() : 0;
}

static void q35_host_get_pci_hole_start(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    Q35HostDevice *s = Q35_HOST_DEVICE(obj);
    uint32_t value = range_is_empty(&s->mch.pci_hole) ? 0 : (uint32_t)range_lob(&s->mch.pci_hole);
    visit_type_uint32(v, name, &value, errp);
}

static void q35_host_get_pci_hole_end(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    Q35HostDevice *s = Q35_HOST_DEVICE(obj);
    // The range stores its last address, while the property reports the one after it: 0xFEBFFFFF
    // gives 0xFEC00000.
    uint32_t value =
        range_is_empty(&s->mch.pci_hole) ? 0 : (uint32_t)(range_upb(&s->mch.pci_hole) + 1);
    visit_type_uint32(v, name, &value, errp);
}

static void q35_host_get_pci_hole64_start(Object *obj, Visitor *v, const char *name, void *,
                                          Error **errp)
{
    Q35HostDevice *s = Q35_HOST_DEVICE(obj);
    // The property exists from instance init on, the bus only from realize.
    if (!s->parent_obj.pci.bus) {
        error_setg(errp, "PCI host bridge not realized");
        return;
    }
    uint64_t value = q35_hole64_start_value(s);
    visit_type_uint64(v, name, &value, errp);
}

static void q35_host_get_pci_hole64_end(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    Q35HostDevice *s = Q35_HOST_DEVICE(obj);
    if (!s->parent_obj.pci.bus) {
        error_setg(errp, "PCI host bridge not realized");
        return;
    }
    Range w64;
    pci_bus_get_w64_range(s->parent_obj.pci.bus, &w64);
    uint64_t value = range_is_empty(&w64) ? 0 : range_upb(&w64) + 1;
    uint64_t hole64_start = q35_hole64_start_value(s);
    // The hole is stretched to at least the configured size and rounded up to a whole GiB, but not
    // cut below what is in use. A start of 0x140100000 plus 32 GiB is 0x940100000, which becomes
    // 0x980000000.
    if (s->pci_hole64_fix) {
        uint64_t end = hole64_start + s->mch.pci_hole64_size;
        end = (end + kGiB - 1) & ~(kGiB - 1);
        if (value < end) {
            value = end;
        }
    }
    visit_type_uint64(v, name, &value, errp);
}

static void q35_host_get_mmcfg_size(Object *obj, Visitor *v, const char *name, void *,
                                    Error **errp)
{
    uint64_t value = Q35_HOST_DEVICE(obj)->parent_obj.size;
    visit_type_uint64(v, name, &value, errp);
}

static void q35_host_initfn(Object *obj)
{
    Q35HostDevice *s = Q35_HOST_DEVICE(obj);
    PCIHostBridge *phb = &s->parent_obj.pci;

    memory_region_init_io(&phb->conf_mem, obj, &pci_host_conf_le_ops, phb, "pci-conf-idx", 4);
    memory_region_init_io(&phb->data_mem, obj, &pci_host_data_le_ops, phb, "pci-conf-data", 4);

    // The hub is created together with the host, so its fields can take property values, but it is
    // realized only in q35_host_realize.
    object_initialize_child(obj, "mch", &s->mch, TYPE_MCH_PCI_DEVICE);
    object_property_set_int(OBJECT(&s->mch), "addr", PCI_DEVFN(0, 0), &error_abort);
    object_property_set_bool(OBJECT(&s->mch), "multifunction", false, &error_abort);
    // Initialising the child cleared the MCH fields that host properties
    // store into: give them their defaults again.
    s->mch.pci_hole64_size = Q35_PCI_HOST_HOLE64_SIZE_DEFAULT;
    s->mch.has_smm_ranges = true;

    object_property_add(obj, "pci-hole-start", "uint32", q35_host_get_pci_hole_start, nullptr,
                        nullptr, nullptr);
    object_property_add(obj, "pci-hole-end", "uint32", q35_host_get_pci_hole_end, nullptr,
                        nullptr, nullptr);
    object_property_add(obj, "pci-hole64-start", "uint64", q35_host_get_pci_hole64_start,
                        nullptr, nullptr, nullptr);
    object_property_add(obj, "pci-hole64-end", "uint64", q35_host_get_pci_hole64_end, nullptr,
                        nullptr, nullptr);
    object_property_add(obj, "mcfg_size", "uint64", q35_host_get_mmcfg_size, nullptr, nullptr,
                        nullptr);

    // The links store straight into the hub's fields and hold a reference. They are refused after
    // realize, because the regions have been built on the old pointers by then.
    object_property_add_link(obj, "ram-mem", TYPE_MEMORY_REGION, (Object **)&s->mch.ram_memory,
                             ydev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
    object_property_add_link(obj, "pci-mem", TYPE_MEMORY_REGION,
                             (Object **)&s->mch.pci_address_space,
                             ydev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
    object_property_add_link(obj, "system-mem", TYPE_MEMORY_REGION,
                             (Object **)&s->mch.system_memory,
                             ydev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
    object_property_add_link(obj, "io-mem", TYPE_MEMORY_REGION,
                             (Object **)&s->mch.address_space_io,
                             ydev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
}

// The mch entries store into the embedded hub. A new one with a nonzero default also needs an
// assignment in q35_host_initfn, after the child is initialised; the memory sizes need none, as
// their default is 0.
static const DeviceProperty q35_host_props[] = {
    DEFINE_PROP_UINT64("MCFG", Q35HostDevice, parent_obj.base_addr, MCH_HOST_BRIDGE_PCIEXBAR_DEFAULT),
    DEFINE_PROP_SIZE("pci-hole64-size", Q35HostDevice, mch.pci_hole64_size,
                     Q35_PCI_HOST_HOLE64_SIZE_DEFAULT),
    DEFINE_PROP_SIZE("below-4g-mem-size", Q35HostDevice, mch.below_4g_mem_size, 0),
    DEFINE_PROP_SIZE("above-4g-mem-size", Q35HostDevice, mch.above_4g_mem_size, 0),
    DEFINE_PROP_BOOL("smm-ranges", Q35HostDevice, mch.has_smm_ranges, true),
    DEFINE_PROP_BOOL("x-pci-hole64-fix", Q35HostDevice, pci_hole64_fix, true),
};

static void q35_host_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);

    hc->root_bus_path = q35_host_root_bus_path;
    dc->realize = q35_host_realize;
    device_class_set_props(dc, q35_host_props);
    // Created by the board only.
    dc->user_creatable = false;
    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
    dc->fw_name = "pci";
}

// The empty element ends the list.
static const InterfaceRef mch_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The hub type has no instance_init: its fields are filled by its own properties and by the host's
// init and properties.
static void q35_register(void)
{
    static const TypeDescriptor types[] = {
        {
            .name = TYPE_MCH_PCI_DEVICE,
            .parent = TYPE_PCI_DEVICE,
            .instance_size = sizeof(MCHPCIDevice),
            .class_init = mch_class_init,
            .interfaces = mch_interfaces,
        },
        {
            .name = TYPE_Q35_HOST_DEVICE,
            .parent = TYPE_PCIE_HOST_BRIDGE,
            .instance_size = sizeof(Q35HostDevice),
            .instance_init = q35_host_initfn,
            .class_init = q35_host_class_init,
        },
    };
    type_register_static_array(types, sizeof(types) / sizeof(types[0]));
}

type_init(q35_register)
