// "virtio-md-pci": plugging and unplugging virtio memory devices: the
// memory-device layer places and maps their region, the bus's hot-plug
// handler (when there is one) does the PCI side. Each operation undoes its
// first step when the second fails, so a failed plug or unplug leaves the
// device as it was.
#include "hw/virtio/virtio-md-pci.h"

#include "hw/mem/memory-device.h"
#include "util/error.h"
#include "util/module.h"

// Keeps the memory-device half and the bus half of a plug or unplug in a fixed order. The pre-plug
// checks come before the plug itself, and an unplug starts as a request, which either hands over
// to the bus handler or carries out the unplug at once. The operations keep no state of their own:
// they look up the bus handler afresh and take the rest from the device and the machine. The class
// is found by a dynamic cast, so the proxy must derive from the abstract type.
static VirtIOMDPCIClass *md_class(VirtioPCIProxy *vmd)
{
    return (VirtIOMDPCIClass *)object_class_dynamic_cast(object_get_class(OBJECT(vmd)), TYPE_VIRTIO_MD_PCI);
}

void virtio_md_pci_pre_plug(VirtioPCIProxy *vmd, MachineState *ms, Error **errp)
{
    DeviceState *dev = DEVICE(vmd);
    HotplugHandler *bus_handler = ydev_get_bus_hotplug_handler(dev);
    // A device present at startup may sit on a bus without a handler; one added to a running
    // machine may not, since nothing would do the bus side.
    if (!bus_handler && dev->hotplugged) {
        error_setg(errp, "hotplug of virtio based memory devices not supported on this bus.");
        return;
    }
    if (!memory_device_pre_plug(MEMORY_DEVICE(vmd), ms, errp)) return;
    if (bus_handler) hotplug_handler_pre_plug(bus_handler, dev, errp);
}

void virtio_md_pci_plug(VirtioPCIProxy *vmd, MachineState *ms, Error **errp)
{
    DeviceState *dev = DEVICE(vmd);
    HotplugHandler *bus_handler = ydev_get_bus_hotplug_handler(dev);
    memory_device_plug(MEMORY_DEVICE(vmd), ms);
    if (bus_handler) {
        // The caller's errp may be null, so failure is tested on a local pointer.
        Error *local_err = nullptr;
        hotplug_handler_plug(bus_handler, dev, &local_err);
        if (local_err) {
            memory_device_unplug(MEMORY_DEVICE(vmd), ms);
            error_propagate(errp, local_err);
        }
    }
}

void virtio_md_pci_unplug_request(VirtioPCIProxy *vmd, MachineState *ms, Error **errp)
{
    VirtIOMDPCIClass *vmdc = md_class(vmd);
    DeviceState *dev = DEVICE(vmd);
    HotplugHandler *bus_handler = ydev_get_bus_hotplug_handler(dev);
    // Both refusals come before the device's own check runs, so nothing has changed yet when they
    // return.
    if (!vmdc->unplug_request_check) {
        error_setg(errp, "this virtio based memory devices cannot be unplugged");
        return;
    }
    if (!bus_handler) {
        error_setg(errp, "hotunplug of virtio based memory devices notsupported on this bus");
        return;
    }
    Error *local_err = nullptr;
    vmdc->unplug_request_check(vmd, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(bus_handler);
    // With this hook the removal is left to the handler; without it the unplug happens here,
    // synchronously.
    if (hdc->unplug_request) {
        hotplug_handler_unplug_request(bus_handler, dev, errp);
        return;
    }
    virtio_md_pci_unplug(vmd, ms, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Comes last because the steps above still use the device.
    object_unparent(OBJECT(dev));
}

void virtio_md_pci_unplug(VirtioPCIProxy *vmd, MachineState *ms, Error **errp)
{
    DeviceState *dev = DEVICE(vmd);
    HotplugHandler *bus_handler = ydev_get_bus_hotplug_handler(dev);
    // The region is given back first, while the device is still realized.
    memory_device_unplug(MEMORY_DEVICE(vmd), ms);
    if (bus_handler) {
        Error *local_err = nullptr;
        hotplug_handler_unplug(bus_handler, dev, &local_err);
        if (local_err) {
            memory_device_plug(MEMORY_DEVICE(vmd), ms);
            error_propagate(errp, local_err);
        }
        return;
    }
    // A request turns this case away earlier, so it takes a direct call to get here; the device is
    // then unrealized without a handler.
    warn_report("Unexpected unplug of virtio based memory device");
    ydev_unrealize(dev);
}

static void virtio_md_pci_register_types(void)
{
    static const InterfaceRef interfaces[] = {{TYPE_MEMORY_DEVICE}, {nullptr}};
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_MD_PCI,
        .parent = TYPE_VIRTIO_PCI,
        .instance_size = sizeof(VirtioPCIProxy),
        .abstract = true,
        .class_size = sizeof(VirtIOMDPCIClass),
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

type_parent_link(virtio_pci_types_register);

type_init(virtio_md_pci_register_types)
