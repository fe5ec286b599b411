// Single-root I/O virtualisation: the PF's capability, its VFs and the
// hooks the PCI core calls on every function.
#include "hw/pci/pcie_sriov.h"

#include <assert.h>
#include <glib.h>
#include <string.h>

#include "hw/core/ydev.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_regs.h"
#include "hw/pci/trace-events.h"
#include "util/error.h"
#include "util/module.h"
#include "util/range.h"

// Supported page sizes as built: 4K, 8K, 64K, 256K, 1M and 4M.
#define SRIOV_SUP_PGSIZE_DEFAULT 0x553u

// User-created VFs not yet taken over by their PF: PF id -> GPtrArray of
// the VF devices naming it, in creation order.
static GHashTable *user_vfs;

// Returns null if no VF was ever registered, if the device has no id, or if no VF names that id.
// Lists are dropped when they become empty, so a non-null result means at least one VF. A list
// stays in the table after the PF has taken its VFs over; entries leave only when a VF
// unregisters.
static GPtrArray *user_vfs_of(const char *pf_id)
{
    if (!user_vfs || !pf_id) {
        return nullptr;
    }
    return (GPtrArray *)g_hash_table_lookup(user_vfs, pf_id);
}

// Meaningful only when sriov_cap is non-zero; with 0 it would point at the start of the ordinary
// configuration header.
static uint8_t *sriov_cfg(PCIDevice *dev) { return dev->config + dev->exp.sriov_cap; }

// Shared by both kinds of PF. Every check comes before the first register write, so a refused
// device keeps its configuration unchanged. The caller fills in the VF array afterwards.
static bool pcie_sriov_pf_init_common(PCIDevice *dev, uint16_t offset, uint16_t vf_dev_id,
                                      uint16_t init_vfs, uint16_t total_vfs,
                                      uint16_t vf_offset, uint16_t vf_stride, Error **errp)
{
    if (!pci_is_express(dev)) {
        error_setg(errp, "PCI Express is required for SR-IOV PF");
        return false;
    }
    if (pci_is_vf(dev)) {
        error_setg(errp, "a device cannot be a SR-IOV PF and a VF at the same time");
        return false;
    }
    // The last VF must still fit on the PF's bus. With devfn 0, offset 0x80 and stride 2, 64 VFs
    // end at 128 + 63 * 2 = 254 and pass, while 65 end at 256 and fail. The total_vfs test keeps
    // total_vfs - 1 from going below zero.
    if (total_vfs &&
        (uint64_t)dev->devfn + vf_offset + (uint64_t)(total_vfs - 1) * vf_stride >=
            PCI_DEVFN_MAX) {
        error_setg(errp, "VF addr overflows");
        return false;
    }

    pcie_add_capability(dev, PCI_EXT_CAP_ID_SRIOV, PCI_SRIOV_VER, offset,
                        PCI_EXT_CAP_SRIOV_SIZEOF);
    dev->exp.sriov_cap = offset;
    dev->exp.sriov_vfs = nullptr;
    dev->exp.sriov_total_vfs = 0;
    dev->exp.sriov_user_created = false;
    memset(dev->exp.sriov_vf_bar_type, 0, sizeof(dev->exp.sriov_vf_bar_type));

    uint8_t *cfg = dev->config + offset;
    uint8_t *wmask = dev->wmask + offset;
    pci_set_word(cfg + PCI_SRIOV_VF_OFFSET, vf_offset);
    pci_set_word(cfg + PCI_SRIOV_VF_STRIDE, vf_stride);
    pci_set_word(cfg + PCI_SRIOV_VF_DID, vf_dev_id);
    pci_set_word(cfg + PCI_SRIOV_INITIAL_VF, init_vfs);
    pci_set_word(cfg + PCI_SRIOV_TOTAL_VF, total_vfs);
    pci_set_word(cfg + PCI_SRIOV_NUM_VF, 0);
    pci_set_long(cfg + PCI_SRIOV_SUP_PGSIZE, SRIOV_SUP_PGSIZE_DEFAULT);
    // Bit 0 selects 4K pages; reset returns the register to this value.
    pci_set_long(cfg + PCI_SRIOV_SYS_PGSIZE, 1);

    pci_set_word(wmask + PCI_SRIOV_CTRL,
                 PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_ARI);
    // NumVFs is writable only while VFs are disabled; sriov_consume_config switches this mask as
    // VF Enable changes.
    pci_set_word(wmask + PCI_SRIOV_NUM_VF, 0xffff);
    pci_set_long(wmask + PCI_SRIOV_SYS_PGSIZE, SRIOV_SUP_PGSIZE_DEFAULT);

    // VFs can occupy further functions of the PF's own slot, so the PF has to count as
    // multifunction.
    dev->cap_present |= YAVO_PCI_CAP_MULTIFUNCTION;
    return true;
}

// Marks `vf` as VF `n` of `pf`; a VF's own ID registers read all ones.
static void sriov_attach_vf(PCIDevice *pf, PCIDevice *vf, uint16_t n)
{
    vf->exp.pf = pf;
    vf->exp.vf_num = n;
    // The original IDs are lost here. pcie_sriov_pf_exit gets them back from the PF's vendor ID
    // and the capability's VF device ID.
    pci_config_set_vendor_id(vf->config, 0xffff);
    pci_config_set_device_id(vf->config, 0xffff);
}

// Removes and releases the PF-created VFs [0, n).
static void sriov_unparent_vfs(PCIDevice *dev, uint16_t n)
{
    for (uint16_t i = 0; i < n; i++) {
        PCIDevice *vf = dev->exp.sriov_vfs[i];
        // The entry is cleared before the VF goes, so the array does not point at it while it is
        // being torn down.
        dev->exp.sriov_vfs[i] = nullptr;
        if (vf) {
            object_unparent(OBJECT(vf));
        }
    }
    g_free(dev->exp.sriov_vfs);
    dev->exp.sriov_vfs = nullptr;
    dev->exp.sriov_total_vfs = 0;
}

// Creates the VFs itself, as children on the PF's bus, and owns them until pcie_sriov_pf_exit. On
// failure the VFs made so far are removed again, though the capability has already been added to
// the configuration space by then.
bool pcie_sriov_pf_init(PCIDevice *dev, uint16_t offset, const char *vfname, uint16_t vf_dev_id,
                        uint16_t init_vfs, uint16_t total_vfs, uint16_t vf_offset,
                        uint16_t vf_stride, Error **errp)
{
    if (user_vfs_of(dev->parent_obj.id)) {
        error_setg(errp, "attaching user-created SR-IOV VF unsupported");
        return false;
    }
    if (!pcie_sriov_pf_init_common(dev, offset, vf_dev_id, init_vfs, total_vfs, vf_offset,
                                   vf_stride, errp)) {
        return false;
    }

    PCIBus *bus = pci_get_bus(dev);
    // At least one entry is allocated because g_new0 returns null for a count of 0, and
    // pcie_sriov_register_device takes a null array to mean that the device did not set up VFs.
    dev->exp.sriov_vfs = g_new0(PCIDevice *, total_vfs ? total_vfs : 1);
    dev->exp.sriov_total_vfs = total_vfs;
    for (uint16_t i = 0; i < total_vfs; i++) {
        PCIDevice *vf = pci_new(dev->devfn + vf_offset + i * vf_stride, vfname);
        // Set before realize so that code running during it can already see which PF the device
        // belongs to. The all-ones IDs are written only afterwards, by sriov_attach_vf.
        vf->exp.pf = dev;
        vf->exp.vf_num = i;
        if (!ydev_realize(&vf->parent_obj, &bus->yavo_bus, errp)) {
            // The failing VF is not in the array yet, so it is released here on its own. If VF 3
            // fails, sriov_unparent_vfs then takes care of VFs 0 to 2.
            object_unparent(OBJECT(vf));
            object_unref(OBJECT(vf));
            sriov_unparent_vfs(dev, i);
            return false;
        }
        // Drops the reference from creation; from here on the parent keeps the VF alive.
        object_unref(OBJECT(vf));
        sriov_attach_vf(dev, vf, i);
        dev->exp.sriov_vfs[i] = vf;
    }
    return true;
}

// g_ptr_array_sort passes pointers to the array's elements, hence the double indirection.
static gint sriov_devfn_cmp(gconstpointer a, gconstpointer b)
{
    const PCIDevice *da = *(PCIDevice *const *)a;
    const PCIDevice *db = *(PCIDevice *const *)b;
    return da->devfn - db->devfn;
}

static bool sriov_same_bars(PCIDevice *a, PCIDevice *b)
{
    for (int j = 0; j < PCI_NUM_REGIONS; j++) {
        if (a->bar_regions[j].size != b->bar_regions[j].size ||
            a->bar_regions[j].type != b->bar_regions[j].type) {
            return false;
        }
    }
    return true;
}

// Returns 0 when no VF names this PF, -1 with errp set on a mismatch, and otherwise the number of
// configuration bytes used from offset on, so that the caller can place its next capability.
// Nothing but the order of the list changes until every VF has been checked.
int pcie_sriov_pf_init_from_user_created_vfs(PCIDevice *dev, uint16_t offset, Error **errp)
{
    GPtrArray *list = user_vfs_of(dev->parent_obj.id);
    if (!list || !list->len) {
        return 0;
    }
    if (list->len > UINT16_MAX) {
        error_setg(errp, "too many VFs");
        return -1;
    }
    // Once sorted, a VF's index in the list is its VF number.
    g_ptr_array_sort(list, sriov_devfn_cmp);
    PCIDevice **vfs = (PCIDevice **)list->pdata;
    uint16_t n = (uint16_t)list->len;
    PCIDevice *first = vfs[0];
    // The offset register is unsigned and the first VF is the lowest, so one comparison covers
    // them all.
    if (first->devfn <= dev->devfn) {
        error_setg(errp, "a VF function number is less than the PF function number");
        return -1;
    }
    // With the PF at devfn 0 and VFs at 2, 4 and 6, the offset is 2 and the stride 2. Were the
    // third VF at 7, it would fail the stride check below, since 2 + 2 * 2 is 6. A single VF gets
    // stride 0.
    int stride = n > 1 ? vfs[1]->devfn - first->devfn : 0;
    // Must be read before sriov_attach_vf overwrites the ID with all ones.
    uint16_t vf_dev_id = pci_get_word(first->config + PCI_DEVICE_ID);
    uint16_t pf_vendor = pci_get_word(dev->config + PCI_VENDOR_ID);
    for (uint16_t i = 0; i < n; i++) {
        PCIDevice *vf = vfs[i];
        if (pci_get_bus(vf) != pci_get_bus(dev)) {
            error_setg(errp, "SR-IOV VF parent bus mismatches with PF");
            return -1;
        }
        if (pci_get_word(vf->config + PCI_VENDOR_ID) != pf_vendor) {
            error_setg(errp, "SR-IOV VF vendor ID mismatches with PF");
            return -1;
        }
        if (pci_get_word(vf->config + PCI_DEVICE_ID) != vf_dev_id) {
            error_setg(errp, "inconsistent SR-IOV VF device IDs");
            return -1;
        }
        if (!sriov_same_bars(vf, first)) {
            error_setg(errp, "inconsistent SR-IOV BARs");
            return -1;
        }
        if (vf->devfn != first->devfn + i * stride) {
            error_setg(errp, "inconsistent SR-IOV stride");
            return -1;
        }
    }

    if (!pcie_sriov_pf_init_common(dev, offset, vf_dev_id, n, n,
                                   (uint16_t)(first->devfn - dev->devfn), (uint16_t)stride,
                                   errp)) {
        return -1;
    }
    int size = PCI_EXT_CAP_SRIOV_SIZEOF;
    // VFs may need function numbers above 7, which depend on ARI. If the device has no such
    // capability, one is put directly after SR-IOV and counted in the returned size.
    if (!pcie_find_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        pcie_ari_init(dev, offset + PCI_EXT_CAP_SRIOV_SIZEOF);
        size += PCI_ARI_SIZEOF;
    }

    dev->exp.sriov_vfs = g_new0(PCIDevice *, n);
    dev->exp.sriov_total_vfs = n;
    dev->exp.sriov_user_created = true;
    for (uint16_t i = 0; i < n; i++) {
        sriov_attach_vf(dev, vfs[i], i);
        // The array only borrows these devices; they were created by the user, and the PF detaches
        // them on exit rather than destroying them.
        dev->exp.sriov_vfs[i] = vfs[i];
    }
    // Stops before the ROM region, for which the capability has no VF BAR. The first VF can stand
    // for the rest because their regions were found equal.
    for (int j = 0; j < PCI_ROM_SLOT; j++) {
        if (first->bar_regions[j].size) {
            pcie_sriov_pf_init_vf_bar(dev, j, first->bar_regions[j].type,
                                      first->bar_regions[j].size);
        }
    }
    return size;
}

// PF-created VFs are destroyed. User-created ones are disabled, detached and given their IDs back,
// but stay on the bus and in the user_vfs list.
void pcie_sriov_pf_exit(PCIDevice *dev)
{
    if (!dev->exp.sriov_cap) {
        return;
    }
    if (!dev->exp.sriov_user_created) {
        sriov_unparent_vfs(dev, dev->exp.sriov_total_vfs);
        return;
    }
    uint16_t vendor = pci_get_word(dev->config + PCI_VENDOR_ID);
    uint16_t vf_dev_id = pci_get_word(sriov_cfg(dev) + PCI_SRIOV_VF_DID);
    for (uint16_t i = 0; i < dev->exp.sriov_total_vfs; i++) {
        PCIDevice *vf = dev->exp.sriov_vfs[i];
        if (!vf) {
            continue;
        }
        pci_set_enabled(vf, false);
        vf->exp.pf = nullptr;
        // A later PF with the same id can take these VFs over again, and its vendor check would
        // fail on an ID still reading 0xffff.
        pci_config_set_vendor_id(vf->config, vendor);
        pci_config_set_device_id(vf->config, vf_dev_id);
    }
    g_free(dev->exp.sriov_vfs);
    dev->exp.sriov_vfs = nullptr;
    dev->exp.sriov_total_vfs = 0;
}

// Call it only after the capability exists. The size must be a power of two, because the write
// mask is derived from it: 0x4000 gives a mask ending in 0xc000, so the low 14 bits stay fixed and
// a guest can find the size by writing all ones.
void pcie_sriov_pf_init_vf_bar(PCIDevice *dev, int bar_nr, uint8_t type, uint64_t size)
{
    assert(dev->exp.sriov_cap);
    assert(bar_nr >= 0 && bar_nr < PCI_SRIOV_NUM_BARS);
    assert(size && !(size & (size - 1)));
    uint32_t addr = dev->exp.sriov_cap + PCI_SRIOV_BAR + bar_nr * 4;
    uint64_t wmask = ~(size - 1);
    pci_set_long(dev->config + addr, type);
    // Remembered so that a reset can put the type bits back with a zero address.
    dev->exp.sriov_vf_bar_type[bar_nr] = type;
    bool is64 = !(type & PCI_BASE_ADDRESS_SPACE_IO) && (type & PCI_BASE_ADDRESS_MEM_TYPE_64);
    if (is64) {
        // A 64-bit BAR takes two registers, so it cannot start at the last one.
        assert(bar_nr < PCI_SRIOV_NUM_BARS - 1);
        pci_set_quad(dev->wmask + addr, wmask);
        pci_set_quad(dev->cmask + addr, ~0ull);
    } else {
        pci_set_long(dev->wmask + addr, (uint32_t)wmask);
        pci_set_long(dev->cmask + addr, 0xffffffffu);
    }
}

// Adds page sizes to the defaults and lets the guest select them; bit n stands for 4K << n.
void pcie_sriov_pf_add_sup_pgsize(PCIDevice *dev, uint16_t opt_sup_pgsize)
{
    uint8_t *cfg = sriov_cfg(dev);
    uint8_t *wmask = dev->wmask + dev->exp.sriov_cap;
    uint32_t sup = pci_get_long(cfg + PCI_SRIOV_SUP_PGSIZE) | opt_sup_pgsize;
    pci_set_long(cfg + PCI_SRIOV_SUP_PGSIZE, sup);
    pci_set_long(wmask + PCI_SRIOV_SYS_PGSIZE, sup);
}

// Enables or disables the VFs as the control register and NumVFs say, and
// moves the BARs of enabled VFs to where the VF BAR registers now point.
static void sriov_consume_config(PCIDevice *dev)
{
    // Works from the stored registers, not from a written value, so it also serves reset and
    // loaded state, and repeating it with the same registers leads to the same result. Callers
    // must have updated the configuration bytes first.
    uint8_t *cfg = sriov_cfg(dev);
    uint8_t *wmask = dev->wmask + dev->exp.sriov_cap;
    uint16_t total = dev->exp.sriov_total_vfs;
    uint16_t num = pci_get_word(cfg + PCI_SRIOV_NUM_VF);
    int slot = PCI_SLOT(dev->devfn), fn = PCI_FUNC(dev->devfn);

    if (pci_get_word(cfg + PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE) {
        // NumVFs above TotalVFs can only come from loaded state: enable
        // what exists.
        uint16_t enable = num < total ? num : total;
        trace_sriov_register_vfs(dev->name, slot, fn, enable);
        for (uint16_t i = 0; i < total; i++) {
            PCIDevice *vf = dev->exp.sriov_vfs[i];
            // A VF that was removed on its own leaves a null entry, and the others keep their
            // numbers.
            if (!vf) {
                continue;
            }
            if (i < enable) {
                if (vf->enabled) {
                    pci_update_mappings(vf);
                } else {
                    pci_set_enabled(vf, true);
                }
            } else {
                pci_set_enabled(vf, false);
            }
        }
        // NumVFs is frozen while VF Enable is set; software has to clear the bit before it can
        // change the number.
        pci_set_word(wmask + PCI_SRIOV_NUM_VF, 0);
    } else {
        trace_sriov_unregister_vfs(dev->name, slot, fn);
        for (uint16_t i = 0; i < total; i++) {
            if (dev->exp.sriov_vfs[i]) {
                pci_set_enabled(dev->exp.sriov_vfs[i], false);
            }
        }
        pci_set_word(wmask + PCI_SRIOV_NUM_VF, 0xffff);
        uint16_t ctrl_mask = PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_ARI;
        // VF Enable can be set only while NumVFs is within range. With 8 VFs in total and NumVFs
        // at 9, the bit is read-only until a smaller number is written.
        if (num <= total) {
            ctrl_mask |= PCI_SRIOV_CTRL_VFE;
        }
        pci_set_word(wmask + PCI_SRIOV_CTRL, ctrl_mask);
    }
}

void pcie_sriov_config_write(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    uint16_t cap = dev->exp.sriov_cap;
    // A zero capability offset means the device is not a PF. Otherwise a write touching any byte
    // of the capability triggers a full re-evaluation.
    if (!cap || !ranges_overlap(address, len, cap, PCI_EXT_CAP_SRIOV_SIZEOF)) {
        return;
    }
    trace_sriov_config_write(dev->name, PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn),
                             address - cap, val, len);
    sriov_consume_config(dev);
}

// Loading restores the register bytes; which VFs are enabled and which registers are writable is
// worked out again from them.
int pcie_sriov_pf_post_load(PCIDevice *dev)
{
    if (dev->exp.sriov_cap) {
        sriov_consume_config(dev);
    }
    return 0;
}

void pcie_sriov_pf_reset(PCIDevice *dev)
{
    uint16_t cap = dev->exp.sriov_cap;
    if (!cap) {
        return;
    }
    uint8_t *cfg = dev->config + cap;
    pci_set_word(cfg + PCI_SRIOV_CTRL, 0);
    pci_set_word(cfg + PCI_SRIOV_NUM_VF, 0);
    // Runs with VF Enable already cleared, so it disables every VF and makes NumVFs writable
    // again. The BARs are reset only after that, when no VF is decoding them.
    sriov_consume_config(dev);
    pci_set_long(cfg + PCI_SRIOV_SYS_PGSIZE, 1);
    for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++) {
        // The upper half of a 64-bit BAR has a stored type of 0 and is therefore simply cleared.
        pci_set_long(cfg + PCI_SRIOV_BAR + i * 4, dev->exp.sriov_vf_bar_type[i]);
    }
}

// User-created VFs have to be registered before their PF exists, since the PF collects them while
// it is being set up. A device without sriov_pf passes straight through after the first check.
bool pcie_sriov_register_device(PCIDevice *dev, Error **errp)
{
    // VFs name this device as their PF, yet it has no VF array, so it did not take them over.
    if (!dev->exp.sriov_vfs && user_vfs_of(dev->parent_obj.id)) {
        error_setg(errp, "attaching user-created SR-IOV VF unsupported");
        return false;
    }
    if (!dev->sriov_pf) {
        return true;
    }
    if (!PCI_DEVICE_GET_CLASS(dev)->sriov_vf_user_creatable) {
        error_setg(errp, "user cannot create SR-IOV VF with this device type");
        return false;
    }
    if (!pci_is_express(dev)) {
        error_setg(errp, "PCI Express is required for SR-IOV VF");
        return false;
    }
    PCIDevice *pf = nullptr;
    // A zero result means a device with that id was found, which is too late for a new VF to join.
    if (!pci_ydev_find_device(dev->sriov_pf, &pf)) {
        error_setg(errp, "PCI device specified as SR-IOV PF already exists");
        return false;
    }
    if (!user_vfs) {
        // The table owns its key strings and holds a reference to each list. The lists have no
        // element destructor, so the devices in them are not owned.
        user_vfs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                         (GDestroyNotify)g_ptr_array_unref);
    }
    GPtrArray *list = user_vfs_of(dev->sriov_pf);
    if (!list) {
        list = g_ptr_array_new();
        g_hash_table_insert(user_vfs, g_strdup(dev->sriov_pf), list);
    }
    g_ptr_array_add(list, dev);
    return true;
}

void pcie_sriov_unregister_device(PCIDevice *dev)
{
    // A VF that goes before its PF leaves no dangling entry behind.
    PCIDevice *pf = dev->exp.pf;
    // An entry is cleared only if it still holds this very device; it may be null already when the
    // PF itself is removing its VFs.
    if (pf && pf->exp.sriov_vfs && dev->exp.vf_num < pf->exp.sriov_total_vfs &&
        pf->exp.sriov_vfs[dev->exp.vf_num] == dev) {
        pf->exp.sriov_vfs[dev->exp.vf_num] = nullptr;
    }
    GPtrArray *list = user_vfs_of(dev->sriov_pf);
    // Dropping the empty list matters because pcie_sriov_register_device refuses an ordinary
    // device whose id still has one.
    if (list && g_ptr_array_remove(list, dev) && !list->len) {
        g_hash_table_remove(user_vfs, dev->sriov_pf);
    }
}

// Gives the number of enabled VFs, not the number that exist: 0 while VF Enable is clear,
// otherwise NumVFs limited to the total, as loaded state may hold more.
uint16_t pcie_sriov_num_vfs(PCIDevice *dev)
{
    if (!dev->exp.sriov_cap) {
        return 0;
    }
    uint8_t *cfg = sriov_cfg(dev);
    if (!(pci_get_word(cfg + PCI_SRIOV_CTRL) & PCI_SRIOV_CTRL_VFE)) {
        return 0;
    }
    uint16_t num = pci_get_word(cfg + PCI_SRIOV_NUM_VF);
    return num < dev->exp.sriov_total_vfs ? num : dev->exp.sriov_total_vfs;
}

// Null for a device that is not a VF, and for a user-created VF whose PF has gone.
PCIDevice *pcie_sriov_get_pf(PCIDevice *dev) { return dev->exp.pf; }

uint16_t pcie_sriov_vf_number(PCIDevice *dev)
{
    assert(dev->exp.pf);
    return dev->exp.vf_num;
}

// The index runs over enabled VFs only: with 8 in total and NumVFs at 4, index 4 gives null. An
// index in range can give null as well if that VF was removed.
PCIDevice *pcie_sriov_get_vf_at_index(PCIDevice *dev, int n)
{
    assert(!pci_is_vf(dev));
    if (n < 0 || n >= pcie_sriov_num_vfs(dev)) {
        return nullptr;
    }
    return dev->exp.sriov_vfs[n];
}

// The PCI core reaches this code through these function pointers, so they must be installed before
// devices are created.
static void pcie_sriov_install_hooks(void)
{
    pci_core_hooks.sriov_config_write = pcie_sriov_config_write;
    pci_core_hooks.sriov_pf_reset = pcie_sriov_pf_reset;
    pci_core_hooks.sriov_register = pcie_sriov_register_device;
    pci_core_hooks.sriov_unregister = pcie_sriov_unregister_device;
    pci_core_hooks.sriov_pf_post_load = pcie_sriov_pf_post_load;
}

type_init(pcie_sriov_install_hooks)
