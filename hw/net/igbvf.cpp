// "igbvf" (82576 virtual function): created by an "igb" PF through SR-IOV.
// Its registers live in the PF: BAR 0 is a window onto the PF's register
// file translated to this VF's queues, mailbox and interrupt registers.
// BAR 3 holds its three MSI-X vectors; its saved state is its
// configuration space and MSI-X table, which the guest set up for it.
#include <string.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev.h"
#include "hw/net/igb.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_sriov.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Presents a network virtual function as a PCI Express device that keeps almost no register state
// of its own. Guest accesses to BAR 0 go through two MMIO callbacks, which look up the owning
// physical function, translate the offset for this function's number and hand the access to that
// device's register core; a reset is forwarded the same way. Realize lays out the BARs, vectors
// and capabilities, and exit takes the vectors and capabilities down again. The physical function
// also decides whether function-level reset is offered.
constexpr int kVfVectors = 3;

struct IgbVfDevice {
    // This must stay the first member: IGBVF() casts the object pointer directly, and both entries
    // in igbvf_fields use offset 0 to reach the PCI device.
    PCIDevice parent_obj;
    MemoryRegion mmio, msix;
};

#define IGBVF(obj) ((IgbVfDevice *)(obj))

uint64_t igbvf_mmio_read(void *opaque, hwaddr addr, unsigned)
{
    PCIDevice *vf = (PCIDevice *)opaque;
    PCIDevice *pf = pcie_sriov_get_pf(vf);
    if (!pf) return 0;
    // The last argument tells the translation whether the access is a write. A negative result
    // means that no physical function register answers, so a read gives 0 here and
    // igbvf_mmio_write drops the value.
    int64_t off = igb_vf_to_pf_addr(addr, pcie_sriov_vf_number(vf), false);
    return off < 0 ? 0 : igb_core_mmio_read(pf, (uint64_t)off);
}

void igbvf_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    PCIDevice *vf = (PCIDevice *)opaque;
    PCIDevice *pf = pcie_sriov_get_pf(vf);
    if (!pf) return;
    int64_t off = igb_vf_to_pf_addr(addr, pcie_sriov_vf_number(vf), true);
    if (off >= 0) igb_core_mmio_write(pf, (uint64_t)off, (uint32_t)val);
}

const MemoryRegionAccessOps igbvf_mmio_ops = {
    .read = igbvf_mmio_read, .write = igbvf_mmio_write, .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr}, .impl = {4, 4, false},
};

bool igbvf_flr(PCIDevice *d)
{
    PCIDevice *pf = pcie_sriov_get_pf(d);
    return pf && igb_pf_flr_enabled(pf);
}

void igbvf_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    pci_default_write_config(d, address, val, len);
    if (igbvf_flr(d)) pcie_cap_flr_write_config(d, address, val, len);
}

void igbvf_pci_realize(PCIDevice *d, Error **errp)
{
    IgbVfDevice *s = IGBVF(d);
    // The opaque pointer is the PCIDevice, which is what both MMIO callbacks cast it back to;
    // change the two together.
    memory_region_init_io(&s->mmio, OBJECT(d), &igbvf_mmio_ops, d, "igbvf-mmio", 0x4000);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, &s->mmio);
    memory_region_init(&s->msix, OBJECT(d), "igbvf-msix", 0x4000);
    pci_register_bar(d, 3, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, &s->msix);
    // Vector table and pending bits share BAR 3: three 16-byte entries take up 0x00-0x2F, well
    // below the pending bits at 0x2000. The capability itself sits at 0x70 in configuration space.
    if (msix_init(d, kVfVectors, &s->msix, 3, 0, &s->msix, 3, 0x2000, 0x70, errp) < 0) return;
    for (int i = 0; i < kVfVectors; i++) msix_vector_use(d, i);
    if (pcie_endpoint_cap_init(d, 0xA0) < 0) {
        error_setg(errp, "Failed to initialize PCIe capability");
        return;
    }
    if (igbvf_flr(d)) pcie_cap_flr_init(d);
    Error *err = nullptr;
    // Extended capabilities start at 0x100. This one takes 0x40 bytes and ends at 0x13F, which
    // leaves 0x150 free for ARI below.
    if (pcie_aer_init(d, 1, 0x100, 0x40, &err) < 0) {
        error_free(err);
        error_setg(errp, "Failed to initialize AER capability");
        return;
    }
    pcie_ari_init(d, 0x150);
}

void igbvf_pci_uninit(PCIDevice *d)
{
    IgbVfDevice *s = IGBVF(d);
    pcie_aer_exit(d);
    pcie_cap_exit(d);
    if (msix_present(d)) {
        msix_unuse_all_vectors(d);
        msix_uninit(d, &s->msix, &s->msix);
    }
}

void igbvf_reset_hold(Object *obj, ResetType)
{
    PCIDevice *d = (PCIDevice *)obj;
    PCIDevice *pf = pcie_sriov_get_pf(d);
    // The registers live in the physical function, so only that device can put this function's
    // share of them back.
    if (pf) igb_vf_reset(pf, pcie_sriov_vf_number(d));
}

const SavedStateField igbvf_fields[] = {
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_msix),
    vmstate_end_of_fields(),
};

const SavedStateDescription igbvf_vmstate = {
    .name = "igbvf",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = igbvf_fields,
};

void igbvf_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = igbvf_pci_realize;
    k->exit = igbvf_pci_uninit;
    k->config_write = igbvf_write_config;
    k->vendor_id = 0x8086;
    k->device_id = 0x10CA;
    k->revision = 1;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->desc = "Intel 82576 Virtual Function";
    // The physical function creates these devices; without one the MMIO callbacks have nothing to
    // forward to.
    dc->user_creatable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    dc->vmsd = &igbvf_vmstate;
    RESETTABLE_CLASS(klass)->phases.hold = igbvf_reset_hold;
}

const InterfaceRef igbvf_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {}};

void igb_register_types(void)
{
    static TypeDescriptor t = {};
    t.name = TYPE_IGBVF;
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(IgbVfDevice);
    t.class_init = igbvf_class_init;
    t.interfaces = igbvf_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(igb_register_types)
