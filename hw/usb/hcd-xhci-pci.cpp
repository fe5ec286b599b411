// The xHCI controller as a PCI function: "pci-xhci" (abstract) with
// "yavo-xhci", the controller every machine of the front end carries, and
// "nec-usb-xhci", the same controller with NEC's identity and quirks. The
// function supplies INTx, MSI and MSI-X delivery and the DMA address space.
#include <string.h>

#include <initializer_list>

#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/usb/hcd-xhci.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-types-common.h"

namespace {

// One PCI function with the controller core embedded in it, so both share one lifetime. intrs and
// slots are filled by properties that exist on the NEC type; realize copies them into the core for
// that type alone.
struct XHCIPciState {
    PCIDevice parent_obj;
    XHCIState xhci;
    int msi;   // OnOffAuto
    int msix;  // OnOffAuto
    bool conditional_intr_mapping;
    uint32_t intrs;
    uint32_t slots;
};

XHCIPciState *XHCI_PCI(const void *obj)
{
    return OBJECT_CHECK(XHCIPciState, obj, TYPE_XHCI_PCI);
}

// Recovers the PCI function from the core through the "host" link, so it works once realize has
// set that link and until exit clears it.
XHCIPciState *core_owner(XHCIState *xhci)
{
    return XHCI_PCI(xhci->hostOpaque);
}

// The return value tells the core whether a message was sent: on true it clears IMAN_IP itself.
// INTx returns false, so the pending bit stays until the guest clears it, which then lowers the
// line through another call with level false.
bool xhci_pci_intr_raise(XHCIState *xhci, int n, bool level)
{
    PCIDevice *pci_dev = &core_owner(xhci)->parent_obj;
    if (n == 0 && !(msix_enabled(pci_dev) || msi_enabled(pci_dev))) {
        pci_set_irq(pci_dev, level);
        return false;
    }
    if (msix_enabled(pci_dev) && level) {
        msix_notify(pci_dev, (unsigned)n);
        return true;
    }
    if (msi_enabled(pci_dev) && level) {
        // The guest may grant fewer MSI vectors than there are interrupters, so they are folded:
        // with 4 vectors, interrupter 5 is sent on vector 1. A count of 0 falls back to vector 0
        // and avoids a division by zero.
        unsigned nr = msi_nr_vectors_allocated(pci_dev);
        msi_notify(pci_dev, nr ? (unsigned)n % nr : 0);
        return true;
    }
    return false;
}

// Keeps the MSI-X vector's use in step with the interrupter's enable bit. msix_used remembers the
// last state, so repeated writes of the same value do not claim or release a vector twice.
void xhci_pci_intr_update(XHCIState *xhci, int n, bool enable)
{
    PCIDevice *pci_dev = &core_owner(xhci)->parent_obj;
    if (!msix_enabled(pci_dev)) {
        return;
    }
    if (enable == xhci->intr[n].msix_used) {
        return;
    }
    if (enable) {
        msix_vector_use(pci_dev, (unsigned)n);
    } else {
        msix_vector_unuse(pci_dev, (unsigned)n);
    }
    xhci->intr[n].msix_used = enable;
}

// Installed when conditional-intr-mapping is set. While it returns false, the core sends its
// events to interrupter 0, the one that INTx can signal.
bool xhci_pci_intr_mapping_conditional(XHCIState *xhci)
{
    PCIDevice *pci_dev = &core_owner(xhci)->parent_obj;
    return msix_enabled(pci_dev) || msi_enabled(pci_dev);
}

void xhci_pci_reset(DeviceState *dev)
{
    XHCIPciState *s = XHCI_PCI(dev);
    device_cold_reset(DEVICE(&s->xhci));
}

// The core is realized before MSI, the BAR and MSI-X are set up, because that step settles the
// final interrupter count and creates the register region that the BAR and the MSI-X table use.
// Failures after that point have to unrealize the core again.
void usb_xhci_pci_realize(PCIDevice *dev, Error **errp)
{
    XHCIPciState *s = XHCI_PCI(dev);
    XHCIState *xhci = &s->xhci;
    dev->config[PCI_CLASS_PROG] = 0x30;
    dev->config[PCI_INTERRUPT_PIN] = 0x01;
    dev->config[PCI_CACHE_LINE_SIZE] = 0x10;
    dev->config[0x60] = 0x30;

    bool nec = strcmp(object_get_typename(OBJECT(dev)), TYPE_NEC_XHCI) == 0;
    // Other types have no intrs or slots property to fill these fields; copying them there would
    // replace the counts chosen at instance init.
    if (nec) {
        // The user's values take effect (they are applied after creation).
        xhci->numintrs = s->intrs;
        xhci->numslots = s->slots;
    }
    // The link must be set before the core is realized: the core hands it to the USB bus as the
    // host, and the interrupt callbacks find this function through it.
    object_property_set_link(OBJECT(xhci), "host", OBJECT(s), nullptr);
    xhci->intr_update = xhci_pci_intr_update;
    xhci->intr_raise = xhci_pci_intr_raise;
    if (s->conditional_intr_mapping) {
        xhci->intr_mapping_supported = xhci_pci_intr_mapping_conditional;
    }
    if (!ydev_realize(DEVICE(xhci), nullptr, errp)) {
        return;
    }
    xhci->nec_quirks = nec;

    if (s->msi != ON_OFF_AUTO_OFF) {
        Error *err = nullptr;
        int ret = msi_init(dev, 0x70, xhci->numintrs, true, false, &err);
        // Only an explicit msi=on turns the failure into a realize error. With auto the error is
        // dropped and the function goes on without MSI.
        if (ret && s->msi == ON_OFF_AUTO_ON) {
            error_propagate(errp, err);
            error_append_hint(errp, "You have to use msi=auto (default) or msi=off with this machine type.\n");
            ydev_unrealize(DEVICE(xhci));
            return;
        }
        error_free(err);
    }
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, &xhci->mem);
    if (pci_bus_is_express(pci_get_bus(dev))) {
        int ret = pcie_endpoint_cap_init(dev, 0xa0);
        assert(ret > 0);
    }
    if (s->msix != ON_OFF_AUTO_OFF) {
        Error *err = nullptr;
        // The MSI-X table and pending bits live inside the controller's own BAR, at 0x3000 and
        // 0x3800, behind the runtime and doorbell registers.
        int ret = msix_init(dev, (unsigned short)xhci->numintrs, &xhci->mem, 0, 0x3000, &xhci->mem, 0, 0x3800, 0x90,
                            &err);
        if (ret) {
            if (s->msix == ON_OFF_AUTO_ON) {
                error_propagate(errp, err);
                ydev_unrealize(DEVICE(xhci));
                return;
            }
            error_free(err);
            // Under auto a failed MSI-X setup is recorded as off and realize carries on.
            s->msix = ON_OFF_AUTO_OFF;
        }
    }
    xhci->as = pci_get_address_space(dev);
}

// Undoes realize in reverse: MSI-X goes first because its table lies in the core's register
// region, then the core, and the owner link last.
void usb_xhci_pci_exit(PCIDevice *dev)
{
    XHCIPciState *s = XHCI_PCI(dev);
    if (dev->msix_table) {
        msix_uninit(dev, &s->xhci.mem, &s->xhci.mem);
    }
    ydev_unrealize(DEVICE(&s->xhci));
    s->xhci.hostOpaque = nullptr;
}

void xhci_instance_init(Object *obj)
{
    XHCIPciState *s = XHCI_PCI(obj);
    // A hybrid function: its configuration space has the extended part, so
    // the PCI Express capability can go in when the bus is PCI Express.
    s->parent_obj.cap_present |= YAVO_PCI_CAP_EXPRESS;
    object_initialize_child(obj, "xhci-core", &s->xhci, TYPE_XHCI);
    for (const char *name : {"streams", "p2", "p3"}) {
        object_property_add_alias(obj, name, OBJECT(&s->xhci), name);
    }
}

// Overrides the msi default and writes the counts straight into the core, which the parent's
// instance init has to have created by then.
void yavo_xhci_instance_init(Object *obj)
{
    XHCIPciState *s = XHCI_PCI(obj);
    s->msi = ON_OFF_AUTO_OFF;
    s->xhci.numintrs = XHCI_MAXINTRS;
    s->xhci.numslots = XHCI_MAXSLOTS;
}

// The saved state carries the msix_used flags but not the vector claims behind them, so the claims
// are made again here for each interrupter.
int xhci_pci_post_load(void *opaque, int)
{
    XHCIPciState *s = static_cast<XHCIPciState *>(opaque);
    PCIDevice *pci_dev = &s->parent_obj;
    if (!msix_enabled(pci_dev)) {
        return 0;
    }
    for (unsigned i = 0; i < s->xhci.numintrs; i++) {
        if (s->xhci.intr[i].msix_used) {
            msix_vector_use(pci_dev, i);
        } else {
            msix_vector_unuse(pci_dev, i);
        }
    }
    return 0;
}

// parent_obj appears twice on purpose: one entry saves the PCI device itself, the other its MSI-X
// state. The order of the entries is the order in the stream, and the post-load hook needs both.
const SavedStateField xhci_pci_fields[] = {
    vmstate_nested("parent_obj", offsetof(XHCIPciState, parent_obj), sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("parent_obj", offsetof(XHCIPciState, parent_obj), sizeof(PCIDevice), &vmstate_msix),
    vmstate_nested("xhci", offsetof(XHCIPciState, xhci), sizeof(XHCIState), &vmstate_xhci),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_xhci_pci = {
    .name = "xhci",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = xhci_pci_post_load,
    .fields = xhci_pci_fields,
};

const DeviceProperty xhci_pci_properties[] = {
    DEFINE_PROP_ON_OFF_AUTO("msi", XHCIPciState, msi, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_ON_OFF_AUTO("msix", XHCIPciState, msix, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_BOOL("conditional-intr-mapping", XHCIPciState, conditional_intr_mapping, false),
};

const DeviceProperty nec_xhci_properties[] = {
    DEFINE_PROP_UINT32("intrs", XHCIPciState, intrs, XHCI_MAXINTRS),
    DEFINE_PROP_UINT32("slots", XHCIPciState, slots, XHCI_MAXSLOTS),
};

void xhci_pci_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, xhci_pci_reset);
    dc->vmsd = &vmstate_xhci_pci;
    dc->categories |= 1ULL << DEVICE_CATEGORY_USB;
    // The controller has to be present when the machine starts; it cannot be plugged in later.
    dc->hotpluggable = false;
    device_class_set_props(dc, xhci_pci_properties);
    k->realize = usb_xhci_pci_realize;
    k->exit = usb_xhci_pci_exit;
    k->class_id = 0x0c03;
}

void yavo_xhci_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = 0x1b36;
    k->device_id = 0x000d;
    k->revision = 0x01;
}

void nec_xhci_class_init(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_props(dc, nec_xhci_properties);
    k->vendor_id = 0x1033;
    k->device_id = 0x0194;
    k->revision = 0x03;
}

const InterfaceRef xhci_pci_interfaces[] = {{INTERFACE_PCIE_DEVICE}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

// The abstract base holds the shared state and callbacks. The two concrete types add identity and
// defaults, and realize tells them apart by type name.
const TypeDescriptor xhci_pci_types[] = {
    {
        .name = TYPE_XHCI_PCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(XHCIPciState),
        .instance_init = xhci_instance_init,
        .abstract = true,
        .class_init = xhci_pci_class_init,
        .interfaces = xhci_pci_interfaces,
    },
    {
        .name = TYPE_YAVO_XHCI,
        .parent = TYPE_XHCI_PCI,
        .instance_init = yavo_xhci_instance_init,
        .class_init = yavo_xhci_class_init,
    },
    {
        .name = TYPE_NEC_XHCI,
        .parent = TYPE_XHCI_PCI,
        .class_init = nec_xhci_class_init,
    },
};

void xhci_pci_register_types(void)
{
    type_register_static_array(xhci_pci_types, sizeof(xhci_pci_types) / sizeof(xhci_pci_types[0]));
}

}  // namespace

type_init(xhci_pci_register_types)
