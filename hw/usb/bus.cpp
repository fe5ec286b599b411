// The USB bus ("usb-bus"), its ports and the abstract device base
// ("usb-device"): claiming and releasing ports, attach and detach with
// speed negotiation, device and firmware paths, the legacy -usbdevice
// names and the text of x-query-usb.
#include <fcntl.h>
#include <glib.h>
#include <string.h>

#include "hw/core/fw-path.h"
#include "hw/core/ydev-properties.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "monitor/monitor.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-machine.h"


namespace {

// Keeps a global list of USB buses, each with a list of free ports and a list of used ones.
// Realizing a device claims a port, runs the class's own realize and then normally attaches, which
// picks the speed and tells the port's controller; unrealizing goes back through detach and
// release. A claimed port and an attached device are separate states: a device may hold a port
// while detached, but attaching needs a port. The class dispatchers pass work on to optional
// hooks, and the last part creates devices from legacy names and lists the used ports as text.
USBBus *usb_buses_first;
// The number for the next bus. It only goes up, so a released bus does not free its number for
// reuse.
int next_usb_bus;

// The two strings are kept as pointers, not copied, so they must live as long as the list. A null
// create means that the device is made from the type name.
struct LegacyUSBFactory {
    const char *name;
    const char *usbdevice_name;
    USBDeviceCreateFn create;
};
GSList *legacy_usb_factory;

// Walks the links rather than the nodes, so an empty list and the end of a longer one are the same
// case. The port must not be in another list, since its next pointer is overwritten.
void port_list_append(USBPort **head, USBPort *port)
{
    port->next = nullptr;
    while (*head) {
        head = &(*head)->next;
    }
    *head = port;
}

// Returns false and changes nothing when the port is not in this list; usb_unregister_port relies
// on that to keep its count right.
bool port_list_remove(USBPort **head, USBPort *port)
{
    for (; *head; head = &(*head)->next) {
        if (*head == port) {
            *head = port->next;
            port->next = nullptr;
            return true;
        }
    }
    return false;
}

void usb_bus_dev_print(Monitor *mon, DeviceState *ydev, int indent)
{
    USBDevice *dev = USB_DEVICE(ydev);
    USBBus *bus = usb_bus_from_device(dev);
    // The "%*s" with an empty string prints indent spaces. A device without a port shows "-" as
    // its port.
    error_printf_mon(mon, "%*saddr %d.%d, port %s, speed %s, name %s%s\n", indent, "", bus->busnr, dev->addr,
                     dev->port ? dev->port->path : "-", usb_speed_text(dev->speed), dev->product_desc,
                     dev->attached ? ", attached" : "");
}

// Puts the controller's own path before the port path, such as "<controller>/1.2", or returns the
// port path alone when the controller has none. The caller frees the result.
char *usb_get_dev_path(DeviceState *ydev)
{
    USBDevice *dev = USB_DEVICE(ydev);
    DeviceState *hcd = ydev->parent_bus->parent;
    char *id = hcd ? ydev_get_dev_path(hcd) : nullptr;
    const char *path = dev->port ? dev->port->path : "-";
    char *ret = id ? g_strdup_printf("%s/%s", id, path) : g_strdup(path);
    g_free(id);
    return ret;
}

// Turns each hub level of the port path into a "hub@" element and the last number into the device
// itself. With path "1.3" and firmware name "disk", strtoul stops at the dot after 1 and adds
// "hub@1/", then 3 ends the string and adds "disk@3". Numbers are read as decimal but printed in
// hex, so port 10 becomes "@a". The caller frees the result.
char *usb_get_fw_dev_path(DeviceState *ydev)
{
    USBDevice *dev = USB_DEVICE(ydev);
    if (!dev->port) {
        return g_strdup(ydev_fw_name(ydev));
    }
    GString *out = g_string_new("");
    const char *p = dev->port->path;
    for (;;) {
        char *end;
        unsigned long nr = strtoul(p, &end, 10);
        if (*end == '.') {
            g_string_append_printf(out, "hub@%lx/", nr);
            p = end + 1;
        } else {
            g_string_append_printf(out, "%s@%lx", ydev_fw_name(ydev), nr);
            break;
        }
    }
    return g_string_free(out, false);
}

void usb_bus_class_init(ObjectClass *klass, void *)
{
    BusClass *k = BUS_CLASS(klass);
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, klass, TYPE_HOTPLUG_HANDLER);
    k->print_dev = usb_bus_dev_print;
    k->get_dev_path = usb_get_dev_path;
    k->get_fw_dev_path = usb_get_fw_dev_path;
    hc->unplug = ydev_simple_device_unplug_cb;
}

// ---------------------------------------------------------------------------
// Device base

void usb_device_free_strings(USBDevice *dev)
{
    // The head is unlinked before it is freed, so the list ends up empty and a second call does
    // nothing. Both realize and unrealize call this.
    while (dev->strings) {
        USBDescString *s = dev->strings;
        dev->strings = s->next;
        g_free(s->str);
        g_free(s);
    }
}

// Also serves as the cleanup for a realize that failed after the class's own realize had
// succeeded, so each step first checks whether there is anything to undo.
void usb_ydev_unrealize(DeviceState *ydev)
{
    USBDevice *dev = USB_DEVICE(ydev);
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    usb_device_free_strings(dev);
    if (dev->pcap) {
        fclose(dev->pcap);
        dev->pcap = nullptr;
    }
    // Detaching must come before the port is released, as usb_device_detach asserts that the
    // device still has one. The class's unrealize also runs while the port is held.
    if (dev->attached) {
        usb_device_detach(dev);
    }
    if (klass->unrealize) {
        klass->unrealize(dev);
    }
    if (dev->port) {
        usb_release_port(dev);
    }
}

void usb_ydev_realize(DeviceState *ydev, Error **errp)
{
    USBDevice *dev = USB_DEVICE(ydev);
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    g_strlcpy(dev->product_desc, klass->product_desc ? klass->product_desc : "", sizeof(dev->product_desc));
    // Set before the class's realize runs, so that a class can clear it there to stay detached for
    // now; the flag is read again after that call.
    dev->auto_attach = 1;
    usb_device_free_strings(dev);
    usb_ep_init(dev);
    // The port is claimed before the class's realize, which can therefore rely on dev->port.
    // Nothing needs undoing if the claim fails.
    if (!usb_claim_port(dev, errp)) {
        return;
    }
    if (klass->realize) {
        Error *local = nullptr;
        klass->realize(dev, &local);
        // The class failed in its own realize, so its unrealize is not called; giving back the
        // port is what is left to undo.
        if (local) {
            error_propagate(errp, local);
            usb_release_port(dev);
            return;
        }
    }
    if (dev->auto_attach && !usb_device_attach(dev, errp)) {
        usb_ydev_unrealize(ydev);
        return;
    }
    // The capture is opened after the attach, so a failure here has to detach the device too,
    // which the full unrealize does.
    if (dev->pcap_filename) {
        int fd = yavo_create(dev->pcap_filename, O_WRONLY | O_TRUNC | O_CLOEXEC, 0666, errp);
        if (fd < 0) {
            usb_ydev_unrealize(ydev);
            return;
        }
        dev->pcap = fdopen(fd, "wb");
        usb_pcap_init(dev->pcap);
    }
}

bool usb_get_attached(Object *obj, Error **)
{
    return USB_DEVICE(obj)->attached;
}

void usb_set_attached(Object *obj, bool value, Error **errp)
{
    USBDevice *dev = USB_DEVICE(obj);
    // Setting the current value again succeeds without effect, even for a class whose property is
    // read-only.
    if (dev->attached == value) {
        return;
    }
    if (!USB_DEVICE_GET_CLASS(dev)->attached_settable) {
        error_setg(errp, "Property 'attached' is read-only");
        return;
    }
    // Attaching needs the port the device is plugged into.
    if (!DEVICE(dev)->realized || !dev->port) {
        error_setg(errp, "Property 'attached' can be set only on a device plugged into a USB port");
        return;
    }
    // Attaching can still fail on a speed mismatch, which is reported through errp; detaching has
    // no failure path.
    if (value) {
        usb_device_attach(dev, errp);
    } else {
        usb_device_detach(dev);
    }
}

void usb_device_instance_init(Object *obj)
{
    object_property_add_bool(obj, "attached", usb_get_attached, usb_set_attached);
}

// Without "port", usb_claim_port picks the first free port. The "msos-desc" bit is on unless
// switched off.
const DeviceProperty usb_props[] = {
    DEFINE_PROP_STRING("port", USBDevice, port_path),
    DEFINE_PROP_STRING("serial", USBDevice, serial),
    DEFINE_PROP_BIT("msos-desc", USBDevice, flags, USB_DEV_FLAG_MSOS_DESC_ENABLE, true),
    DEFINE_PROP_STRING("pcap", USBDevice, pcap_filename),
};

void usb_device_class_init(ObjectClass *klass, void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->bus_type = TYPE_USB_BUS;
    k->realize = usb_ydev_realize;
    k->unrealize = usb_ydev_unrealize;
    device_class_set_props(k, usb_props);
}

// Rebuilds what the stream does not carry and refuses a control transfer state that would run
// outside setup_buf. For example, a setup_len of 8 with a setup_index of 9 fails the load, while
// an index of 8 is accepted as a finished transfer.
int usb_device_post_load(void *opaque, int)
{
    USBDevice *dev = static_cast<USBDevice *>(opaque);
    // The attached flag is not among the saved fields, so it is derived from the state.
    dev->attached = dev->state != USB_STATE_NOTATTACHED;
    // Keep the control pipe inside its buffer whatever the stream held.
    if (dev->setup_len < 0 || dev->setup_len > USB_CTRL_BUF_SIZE || dev->setup_index < 0 ||
        dev->setup_index > dev->setup_len || dev->setup_state < SETUP_STATE_IDLE ||
        dev->setup_state > SETUP_STATE_PARAM) {
        return -1;
    }
    return 0;
}

// Of setup_buf just the 8 bytes are saved. Ranges are not checked here but in
// usb_device_post_load.
const SavedStateField usb_device_fields[] = {
    vmstate_field("addr", offsetof(USBDevice, addr), 1, &vmstate_info_uint8),
    vmstate_field("state", offsetof(USBDevice, state), 4, &vmstate_info_int32),
    vmstate_field("remote_wakeup", offsetof(USBDevice, remote_wakeup), 4, &vmstate_info_int32),
    vmstate_field("setup_state", offsetof(USBDevice, setup_state), 4, &vmstate_info_int32),
    vmstate_field("setup_len", offsetof(USBDevice, setup_len), 4, &vmstate_info_int32),
    vmstate_field("setup_index", offsetof(USBDevice, setup_index), 4, &vmstate_info_int32),
    vmstate_field("setup_buf", offsetof(USBDevice, setup_buf), 1, &vmstate_info_uint8, VMS_ARRAY, 0, 8),
    vmstate_end_of_fields(),
};

// The empty entry ends the list.
const InterfaceRef usb_bus_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

const TypeDescriptor usb_types[] = {
    {
        .name = TYPE_USB_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(USBBus),
        .class_init = usb_bus_class_init,
        .interfaces = usb_bus_interfaces,
    },
    {
        .name = TYPE_USB_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(USBDevice),
        .instance_init = usb_device_instance_init,
        .abstract = true,
        .class_size = sizeof(USBDeviceClass),
        .class_init = usb_device_class_init,
    },
};

void usb_register_types(void)
{
    type_register_static_array(usb_types, sizeof(usb_types) / sizeof(usb_types[0]));
    // "info usb" prints what x-query-usb answers.
    monitor_register_hmp_info_hrt("usb", ymp_x_query_usb);
}

}  // namespace

type_init(usb_register_types)

const SavedStateDescription vmstate_usb_device = {
    .name = "USBDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = usb_device_post_load,
    .fields = usb_device_fields,
};

// Gives the rate in Mb/s, indexed by the speed value: 0 is "1.5" and 2 is "480". A value outside 0
// to 3 gives "?".
const char *usb_speed_text(int speed)
{
    static const char *const names[] = {"1.5", "12", "480", "5000"};
    return speed >= 0 && speed < 4 ? names[speed] : "?";
}

// Joins the names of the set bits from 1 to 3: a mask of 6 has bits 1 and 2 and gives "full+high".
// With none of these bits set the result is "unknown". The text sits in a static buffer that the
// next call overwrites, so copy it before calling again.
const char *usb_speedmask_text(int speedmask)
{
    static const char *const names[] = {"low", "full", "high", "super"};
    static char buf[32];
    buf[0] = 0;
    for (int i = 1; i < 4; i++) {
        if (speedmask & (1 << i)) {
            if (buf[0]) {
                g_strlcat(buf, "+", sizeof(buf));
            }
            g_strlcat(buf, names[i], sizeof(buf));
        }
    }
    return buf[0] ? buf : "unknown";
}

void usb_bus_new(USBBus *bus, size_t bus_size, const USBBusOps *ops, DeviceState *host)
{
    ybus_init(bus, bus_size, TYPE_USB_BUS, host, nullptr);
    ybus_set_bus_hotplug_handler(&bus->ybus);
    bus->ops = ops;
    bus->busnr = next_usb_bus++;
    bus->nfree = bus->nused = 0;
    bus->free_first = bus->used_first = nullptr;
    bus->next = nullptr;
    // Appending keeps the buses in creation order, so the oldest one still listed is what
    // usb_bus_find(-1) returns.
    USBBus **pp = &usb_buses_first;
    while (*pp) {
        pp = &(*pp)->next;
    }
    *pp = bus;
}

// Just unlinks the bus from the global list; its ports and memory are left to the caller. A bus
// that is not listed is ignored.
void usb_bus_release(USBBus *bus)
{
    assert(next_usb_bus > 0);
    for (USBBus **pp = &usb_buses_first; *pp; pp = &(*pp)->next) {
        if (*pp == bus) {
            *pp = bus->next;
            break;
        }
    }
}

// A busnr of -1 accepts the first bus in the list. Returns null when nothing matches or no bus
// exists.
USBBus *usb_bus_find(int busnr)
{
    for (USBBus *b = usb_buses_first; b; b = b->next) {
        if (busnr == -1 || b->busnr == busnr) {
            return b;
        }
    }
    return nullptr;
}

USBBus *usb_bus_from_device(USBDevice *dev)
{
    return USB_BUS(dev->ydev.parent_bus);
}

// Sets up a port and puts it at the end of the free list. The list links through the port itself,
// so the caller's storage must stay valid until usb_unregister_port. The index counts from 0 but
// the path from 1: index 0 gets path "1".
void usb_register_port(USBBus *bus, USBPort *port, void *opaque, int index, const USBPortOps *ops, int speedmask)
{
    port->opaque = opaque;
    port->index = index;
    port->ops = ops;
    port->speedmask = speedmask;
    port->dev = nullptr;
    usb_port_location(port, nullptr, index + 1);
    port_list_append(&bus->free_first, port);
    bus->nfree++;
}

bool usb_register_companion(const char *masterbus, USBPort *ports[], uint32_t portcount, uint32_t firstport,
                            void *opaque, const USBPortOps *ops, int speedmask, Error **errp)
{
    USBBus *bus = nullptr;
    for (USBBus *b = usb_buses_first; b; b = b->next) {
        // The master bus is looked up by its name, so it must have been created before its
        // companions register.
        if (strcmp(b->ybus.name, masterbus) == 0) {
            bus = b;
            break;
        }
    }
    if (!bus) {
        error_setg(errp, "USB bus '%s' not found", masterbus);
        return false;
    }
    if (!bus->ops->register_companion) {
        error_setg(errp, "USB bus '%s' does not allow companion controllers", masterbus);
        return false;
    }
    // The same setup as in usb_register_port, but the ports do not enter a free list here; that is
    // left to the master's callback. Indexes restart at 0 for this group, and firstport is passed
    // on unchanged.
    for (uint32_t i = 0; i < portcount; i++) {
        ports[i]->opaque = opaque;
        ports[i]->index = (int)i;
        ports[i]->ops = ops;
        ports[i]->speedmask = speedmask;
        ports[i]->dev = nullptr;
        usb_port_location(ports[i], nullptr, (int)i + 1);
    }
    return bus->ops->register_companion(bus, ports, portcount, firstport, errp);
}

// Builds the dotted path from the upstream port: port 3 below path "2" becomes "2.3", with a
// hubcount one higher. Without an upstream port the path is the bare number and the hubcount 0.
void usb_port_location(USBPort *downstream, USBPort *upstream, int portnr)
{
    if (upstream) {
        // The return value is the length the full text needs, so the assertion below catches a
        // path that was cut off.
        int l = snprintf(downstream->path, sizeof(downstream->path), "%s.%d", upstream->path, portnr);
        // Callers keep chains short enough (the hub refuses deeper ones).
        assert(l < (int)sizeof(downstream->path));
        downstream->hubcount = upstream->hubcount + 1;
    } else {
        snprintf(downstream->path, sizeof(downstream->path), "%d", portnr);
        downstream->hubcount = 0;
    }
}

void usb_unregister_port(USBBus *bus, USBPort *port)
{
    // A device on the port must go first, because just the free list is searched below and a port
    // still in use would stay linked in the used list.
    if (port->dev) {
        object_unparent(OBJECT(port->dev));
    }
    // The count drops only if the port was really in the free list.
    if (port_list_remove(&bus->free_first, port)) {
        bus->nfree--;
    }
}

// Moves a port from the free to the used list and links it with the device in both directions. On
// failure the device has no port and errp is set.
bool usb_claim_port(USBDevice *dev, Error **errp)
{
    USBBus *bus = usb_bus_from_device(dev);
    USBPort *port = nullptr;
    assert(dev->port == nullptr);
    // A requested path must match exactly, "1.2" for instance. The search covers free ports alone,
    // so a port in use is reported as not found as well.
    if (dev->port_path) {
        for (USBPort *p = bus->free_first; p; p = p->next) {
            if (strcmp(p->path, dev->port_path) == 0) {
                port = p;
                break;
            }
        }
        if (!port) {
            error_setg(errp, "usb port %s (bus %s) not found (in use?)", dev->port_path, bus->ybus.name);
            return false;
        }
    } else {
        // With one port left, a hub is plugged in first so that its ports extend the bus. The hub
        // comes through this function itself; the type check lets it take the last port and stops
        // it from creating another hub.
        if (bus->nfree == 1 && strcmp(object_get_typename(OBJECT(dev)), "usb-hub") != 0 &&
            object_class_by_name("usb-hub")) {
            DeviceState *hub = ydev_new("usb-hub");
            Error *ignored = nullptr;
            if (!ydev_realize_and_unref(hub, &bus->ybus, &ignored)) {
                // A hub that cannot be realized is no reason to fail: the device can still take a
                // port that is left, and the count is checked again below.
                error_free(ignored);
            }
        }
        if (bus->nfree == 0) {
            error_setg(errp, "tried to attach usb device %s to a bus with no free ports", dev->product_desc);
            return false;
        }
        // Read after the hub step, which may have taken the port that was first before.
        port = bus->free_first;
    }
    port_list_remove(&bus->free_first, port);
    bus->nfree--;
    port_list_append(&bus->used_first, port);
    bus->nused++;
    dev->port = port;
    port->dev = dev;
    return true;
}

// The device must hold a port. This neither detaches nor notifies the controller, so an attached
// device has to be detached earlier. The port goes to the end of the free list, so automatic
// claims use the other free ports first.
void usb_release_port(USBDevice *dev)
{
    USBBus *bus = usb_bus_from_device(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    port_list_remove(&bus->used_first, port);
    bus->nused--;
    dev->port = nullptr;
    port->dev = nullptr;
    port_list_append(&bus->free_first, port);
    bus->nfree++;
}

// Device and port must share at least one speed bit. A device of mask 2 does not fit a port of
// mask 4, but one of mask 6 does.
bool usb_check_attach(USBDevice *dev, Error **errp)
{
    USBBus *bus = usb_bus_from_device(dev);
    USBPort *port = dev->port;
    assert(port != nullptr);
    assert(!dev->attached);
    if (!(port->speedmask & dev->speedmask)) {
        char devspeed[32];
        // Copied because the port's text is made by a second call into the same static buffer
        // within the same message.
        g_strlcpy(devspeed, usb_speedmask_text(dev->speedmask), sizeof(devspeed));
        error_setg(errp,
                   "Warning: speed mismatch trying to attach usb device \"%s\" (%s speed) to bus \"%s\", port "
                   "\"%s\" (%s speed)",
                   dev->product_desc, devspeed, bus->ybus.name, port->path, usb_speedmask_text(port->speedmask));
        return false;
    }
    return true;
}

bool usb_device_attach(USBDevice *dev, Error **errp)
{
    if (!usb_check_attach(dev, errp)) {
        return false;
    }
    // Must be set before usb_attach, which asserts it. A failed check returns earlier and leaves
    // the flag false.
    dev->attached = true;
    usb_attach(dev->port);
    return true;
}

// Reverses usb_device_attach: the port is told first and the flag cleared last. The device must be
// attached.
void usb_device_detach(USBDevice *dev)
{
    assert(dev->port != nullptr);
    assert(dev->attached);
    usb_detach(dev->port);
    dev->attached = false;
}

void usb_attach(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    assert(dev->attached);
    assert(dev->state == USB_STATE_NOTATTACHED);
    // Takes the fastest speed both sides support. With a device mask of 6 and a port mask of 3 the
    // common mask is 2, so the loop passes 3 and 2 and stops at 1. Without a common bit the old
    // speed would stay, which usb_check_attach rules out for usb_device_attach.
    for (int s = USB_SPEED_SUPER; s >= USB_SPEED_LOW; s--) {
        if ((dev->speedmask & port->speedmask) & (1 << s)) {
            dev->speed = s;
            break;
        }
    }
    // The controller is told once the speed is known but before the state changes; the device
    // class's hook runs last and sees the device as attached.
    port->ops->attach(port);
    dev->state = USB_STATE_ATTACHED;
    usb_device_handle_attach(dev);
}

// Changes the state but not the attached flag, which belongs to usb_device_detach. The
// controller's callback still sees the old state.
void usb_detach(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    assert(dev->state != USB_STATE_NOTATTACHED);
    port->ops->detach(port);
    dev->state = USB_STATE_NOTATTACHED;
}

// Goes through a full detach and attach, so the speed is chosen again and the controller sees both
// events. The attached flag stays true in between, as usb_attach requires.
void usb_port_reset(USBPort *port)
{
    USBDevice *dev = port->dev;
    assert(dev != nullptr);
    usb_detach(port);
    usb_attach(port);
    usb_device_reset(dev);
}

// ---------------------------------------------------------------------------
// Class dispatchers

USBDevice *usb_device_find_device(USBDevice *dev, uint8_t addr)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    // A class without the hook finds nothing, so callers must be ready for null.
    return klass->find_device ? klass->find_device(dev, addr) : nullptr;
}

void usb_device_cancel_packet(USBDevice *dev, USBPacket *p)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->cancel_packet) {
        klass->cancel_packet(dev, p);
    }
}

void usb_device_handle_attach(USBDevice *dev)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->handle_attach) {
        klass->handle_attach(dev);
    }
}

void usb_device_handle_reset(USBDevice *dev)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->handle_reset) {
        klass->handle_reset(dev);
    }
}

// A class without the hook leaves the packet and data untouched, and the caller is not told.
void usb_device_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                               uint8_t *data)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->handle_control) {
        klass->handle_control(dev, p, request, value, index, length, data);
    }
}

void usb_device_handle_data(USBDevice *dev, USBPacket *p)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->handle_data) {
        klass->handle_data(dev, p);
    }
}

void usb_device_set_interface(USBDevice *dev, int iface, int alt_old, int alt_new)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->set_interface) {
        klass->set_interface(dev, iface, alt_old, alt_new);
    }
}

void usb_device_flush_ep_queue(USBDevice *dev, USBEndpoint *ep)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->flush_ep_queue) {
        klass->flush_ep_queue(dev, ep);
    }
}

void usb_device_ep_stopped(USBDevice *dev, USBEndpoint *ep)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->ep_stopped) {
        klass->ep_stopped(dev, ep);
    }
}

// Without the hook the result is 0, the same as from a hook that returns 0.
int usb_device_alloc_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    return klass->alloc_streams ? klass->alloc_streams(dev, eps, nr_eps, streams) : 0;
}

void usb_device_free_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps)
{
    USBDeviceClass *klass = USB_DEVICE_GET_CLASS(dev);
    if (klass->free_streams) {
        klass->free_streams(dev, eps, nr_eps);
    }
}

// Returns the class's text, which may be null, and not the copy held in dev->product_desc.
const char *usb_device_get_product_desc(USBDevice *dev)
{
    return USB_DEVICE_GET_CLASS(dev)->product_desc;
}

// A descriptor set on the device itself takes precedence over the one of its class.
const USBDesc *usb_device_get_usb_desc(USBDevice *dev)
{
    return dev->usb_desc ? dev->usb_desc : USB_DEVICE_GET_CLASS(dev)->usb_desc;
}

// ---------------------------------------------------------------------------
// Legacy names and the monitor's text

void usb_legacy_register(const char *type_name, const char *legacy_name, USBDeviceCreateFn fn)
{
    // Types without a legacy name may be passed in; they are simply not recorded.
    if (!legacy_name) {
        return;
    }
    LegacyUSBFactory *f = g_new0(LegacyUSBFactory, 1);
    f->name = type_name;
    f->usbdevice_name = legacy_name;
    f->create = fn;
    legacy_usb_factory = g_slist_append(legacy_usb_factory, f);
}

// Returns the realized device, or null on failure. The first registered entry wins if two share a
// name.
USBDevice *usbdevice_create(const char *name)
{
    if (strchr(name, ':')) {
        error_report("usbdevice parameters are not supported anymore");
        return nullptr;
    }
    const LegacyUSBFactory *f = nullptr;
    for (GSList *l = legacy_usb_factory; l; l = l->next) {
        const LegacyUSBFactory *c = static_cast<const LegacyUSBFactory *>(l->data);
        if (strcmp(c->usbdevice_name, name) == 0) {
            f = c;
            break;
        }
    }
    // An unknown name returns null without a message, unlike the other failures here, so the
    // caller has to report it.
    if (!f) {
        return nullptr;
    }
    // Legacy names cannot choose a bus, so the first one is used.
    USBBus *bus = usb_bus_find(-1);
    if (!bus) {
        error_report("Error: no usb bus to attach usbdevice %s, please try -machine usb=on and check that the "
                     "machine model supports USB",
                     name);
        return nullptr;
    }
    USBDevice *dev = nullptr;
    // A creation function takes precedence; otherwise the type is instantiated by name, provided
    // its class exists. Both ways can leave dev null, which is reported below.
    if (f->create) {
        dev = f->create();
    } else if (object_class_by_name(f->name)) {
        dev = USB_DEVICE(ydev_new(f->name));
    }
    if (!dev) {
        error_report("Failed to create USB device '%s'", f->name);
        return nullptr;
    }
    Error *err = nullptr;
    if (!ydev_realize_and_unref(&dev->ydev, &bus->ybus, &err)) {
        error_reportf_err(err, "Failed to initialize USB device '%s': ", f->name);
        object_unparent(OBJECT(dev));
        return nullptr;
    }
    return dev;
}

// Lists the devices that hold a port, in bus order and then in order of claiming. No bus at all is
// an error, but buses without devices give an empty string, so null always means that errp was
// set. The caller frees the text.
char *usb_query_text(Error **errp)
{
    if (!usb_buses_first) {
        error_setg(errp, "USB support not enabled");
        return nullptr;
    }
    GString *buf = g_string_new("");
    for (USBBus *bus = usb_buses_first; bus; bus = bus->next) {
        for (USBPort *port = bus->used_first; port; port = port->next) {
            USBDevice *dev = port->dev;
            if (!dev) {
                continue;
            }
            // A line starts like "  Device 0.2, Port 1.3, Speed 480 Mb/s", with bus number and
            // device address joined by a dot. The ID part appears for devices that have an id.
            g_string_append_printf(buf, "  Device %d.%d, Port %s, Speed %s Mb/s, Product %s%s%s\n", bus->busnr,
                                   dev->addr, port->path, usb_speed_text(dev->speed), dev->product_desc,
                                   dev->ydev.id ? ", ID: " : "", dev->ydev.id ? dev->ydev.id : "");
        }
    }
    return g_string_free(buf, false);
}

HumanReadableText *ymp_x_query_usb(Error **errp)
{
    char *text = usb_query_text(errp);
    // The error is already set by usb_query_text and passes through to the caller.
    if (!text) {
        return nullptr;
    }
    GString *buf = g_string_new(text);
    g_free(text);
    return human_readable_text_from_str(buf);
}
