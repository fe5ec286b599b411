// "usb-hub": a full-speed hub with 1 to 8 downstream ports on the same bus.
// It keeps the hub class's port status and change words, answers the hub
// class requests, reports port changes on its status-change endpoint and
// passes completions and detach notices upstream.
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

#define TYPE_USB_HUB "usb-hub"
constexpr int MAX_PORTS = 8;
constexpr int MAX_HUB_DEPTH = 5;

struct USBHubPort {
    USBPort port;
    uint16_t wPortStatus;
    uint16_t wPortChange;
};

struct USBHubState {
    USBDevice dev;
    USBEndpoint *intr;
    uint32_t num_ports;
    bool port_power;
    YAVOTimer port_timer;
    bool timer_ready;
    USBHubPort ports[MAX_PORTS];
};

USBHubState *USB_HUB(const void *obj)
{
    return OBJECT_CHECK(USBHubState, obj, TYPE_USB_HUB);
}

enum : uint16_t {
    PORT_STAT_CONNECTION = 0x0001,
    PORT_STAT_ENABLE = 0x0002,
    PORT_STAT_SUSPEND = 0x0004,
    PORT_STAT_OVERCURRENT = 0x0008,
    PORT_STAT_RESET = 0x0010,
    PORT_STAT_POWER = 0x0100,
    PORT_STAT_LOW_SPEED = 0x0200,
};

enum {
    PORT_CONNECTION = 0,
    PORT_ENABLE = 1,
    PORT_SUSPEND = 2,
    PORT_OVERCURRENT = 3,
    PORT_RESET = 4,
    PORT_POWER = 8,
    PORT_LOWSPEED = 9,
    PORT_C_CONNECTION = 16,
    PORT_C_ENABLE = 17,
    PORT_C_SUSPEND = 18,
    PORT_C_OVERCURRENT = 19,
    PORT_C_RESET = 20,
};

const USBDescStrings desc_strings = {nullptr, "YAVO", "YAVO USB Hub", "314159"};

const USBDescEndpoint hub_eps[] = {{USB_DIR_IN | 0x01, USB_ENDPOINT_XFER_INT, 1 + MAX_PORTS / 8, 0xff, 0, 0, false,
                                    nullptr, 0, 0, 0}};
const USBDescIface hub_iface[] = {{0, 0, 1, 9, 0, 0, 0, 0, nullptr, hub_eps}};
const USBDescConfig hub_conf[] = {{1, 1, 0, 0xe0, 0, 0, nullptr, 1, hub_iface}};
const USBDescDevice hub_dev = {0x0110, 9, 0, 0, 8, 1, hub_conf};
const USBDesc desc_hub = {{0x0409, 0x55aa, 0x0101, 1, 2, 3}, &hub_dev, nullptr, nullptr, desc_strings, nullptr};

void set_with_change(USBHubPort *p, uint16_t bit)
{
    if (!(p->wPortStatus & bit)) {
        p->wPortStatus |= bit;
        p->wPortChange |= bit;
    }
}

void clear_with_change(USBHubPort *p, uint16_t bit)
{
    if (p->wPortStatus & bit) {
        p->wPortStatus &= ~bit;
        p->wPortChange |= bit;
    }
}

void hub_wakeup(USBHubState *s)
{
    usb_wakeup(s->intr, 0);
}

void usb_hub_attach(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    if (port1->dev && port1->dev->attached) {
        set_with_change(port, PORT_STAT_CONNECTION);
        if (port->port.dev->speed == USB_SPEED_LOW) {
            port->wPortStatus |= PORT_STAT_LOW_SPEED;
        } else {
            port->wPortStatus &= ~PORT_STAT_LOW_SPEED;
        }
    }
    hub_wakeup(s);
}

void usb_hub_detach(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    hub_wakeup(s);
    // Let the controller drop what it holds for the leaving device.
    if (s->dev.port && s->dev.port->ops->child_detach) {
        s->dev.port->ops->child_detach(s->dev.port, port1->dev);
    }
    clear_with_change(port, PORT_STAT_CONNECTION);
    clear_with_change(port, PORT_STAT_ENABLE);
    clear_with_change(port, PORT_STAT_SUSPEND);
    hub_wakeup(s);
}

void usb_hub_child_detach(USBPort *port1, USBDevice *child)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    if (s->dev.port && s->dev.port->ops->child_detach) {
        s->dev.port->ops->child_detach(s->dev.port, child);
    }
}

void usb_hub_wakeup(USBPort *port1)
{
    USBHubState *s = static_cast<USBHubState *>(port1->opaque);
    USBHubPort *port = &s->ports[port1->index];
    if (port->wPortStatus & PORT_STAT_SUSPEND) {
        clear_with_change(port, PORT_STAT_SUSPEND);
        hub_wakeup(s);
    }
}

void usb_hub_complete(USBPort *port, USBPacket *packet)
{
    USBHubState *s = static_cast<USBHubState *>(port->opaque);
    s->dev.port->ops->complete(s->dev.port, packet);
}

const USBPortOps usb_hub_port_ops = {
    .attach = usb_hub_attach,
    .detach = usb_hub_detach,
    .child_detach = usb_hub_child_detach,
    .wakeup = usb_hub_wakeup,
    .complete = usb_hub_complete,
};

USBDevice *usb_hub_find_device(USBDevice *dev, uint8_t addr)
{
    USBHubState *s = USB_HUB(dev);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        if (!(port->wPortStatus & PORT_STAT_ENABLE)) {
            continue;
        }
        USBDevice *d = usb_find_device(&port->port, addr);
        if (d) {
            return d;
        }
    }
    return nullptr;
}

void usb_hub_handle_reset(USBDevice *dev)
{
    USBHubState *s = USB_HUB(dev);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        port->wPortStatus = PORT_STAT_POWER;
        port->wPortChange = 0;
        if (port->port.dev && port->port.dev->attached) {
            port->wPortStatus = PORT_STAT_POWER | PORT_STAT_CONNECTION;
            port->wPortChange = PORT_STAT_CONNECTION;
            if (port->port.dev->speed == USB_SPEED_LOW) {
                port->wPortStatus |= PORT_STAT_LOW_SPEED;
            }
        }
    }
}

void usb_hub_port_update_timer(void *opaque)
{
    USBHubState *s = static_cast<USBHubState *>(opaque);
    bool notify = false;
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        if (port->port.dev && port->port.dev->attached) {
            if (!(port->wPortStatus & PORT_STAT_CONNECTION)) {
                notify = true;
            }
            set_with_change(port, PORT_STAT_CONNECTION);
            if (port->port.dev->speed == USB_SPEED_LOW) {
                port->wPortStatus |= PORT_STAT_LOW_SPEED;
            } else {
                port->wPortStatus &= ~PORT_STAT_LOW_SPEED;
            }
        }
    }
    if (notify) {
        hub_wakeup(s);
    }
}

void usb_hub_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    USBHubState *s = USB_HUB(dev);
    (void)length;
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    unsigned n = (unsigned)index - 1;
    switch (request) {
    case 0x0201:  // CLEAR_FEATURE, endpoint
        if (value == 0 && index != 0x81) {
            goto fail;
        }
        break;
    case 0x2001:  // ClearHubFeature
    case 0x2003:  // SetHubFeature
        if (value != 0 && value != 1) {
            goto fail;
        }
        break;
    case 0xa000:  // GetHubStatus
        memset(data, 0, 4);
        p->actual_length = 4;
        break;
    case 0xa300: {  // GetPortStatus
        if (n >= s->num_ports) {
            goto fail;
        }
        USBHubPort *port = &s->ports[n];
        data[0] = (uint8_t)port->wPortStatus;
        data[1] = (uint8_t)(port->wPortStatus >> 8);
        data[2] = (uint8_t)port->wPortChange;
        data[3] = (uint8_t)(port->wPortChange >> 8);
        p->actual_length = 4;
        break;
    }
    case 0x2303: {  // SetPortFeature
        if (n >= s->num_ports) {
            goto fail;
        }
        USBHubPort *port = &s->ports[n];
        switch (value) {
        case PORT_SUSPEND:
            port->wPortStatus |= PORT_STAT_SUSPEND;
            break;
        case PORT_RESET:
            port->wPortStatus &= ~PORT_STAT_RESET;
            port->wPortChange |= PORT_STAT_RESET;
            if (port->port.dev && port->port.dev->attached) {
                usb_device_reset(port->port.dev);
                set_with_change(port, PORT_STAT_ENABLE);
            }
            hub_wakeup(s);
            break;
        case PORT_POWER:
            if (s->port_power) {
                port->wPortStatus |= PORT_STAT_POWER;
                timer_mod_ns(&s->port_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 5000000);
            }
            break;
        default:
            goto fail;
        }
        break;
    }
    case 0x2301: {  // ClearPortFeature
        if (n >= s->num_ports || value > PORT_C_RESET) {
            goto fail;
        }
        USBHubPort *port = &s->ports[n];
        switch (value) {
        case PORT_ENABLE:
            port->wPortStatus &= ~PORT_STAT_ENABLE;
            break;
        case PORT_SUSPEND:
            clear_with_change(port, PORT_STAT_SUSPEND);
            break;
        case PORT_POWER:
            if (s->port_power) {
                port->wPortStatus &= ~(PORT_STAT_POWER | PORT_STAT_CONNECTION | PORT_STAT_ENABLE | PORT_STAT_SUSPEND);
                port->wPortChange = 0;
            }
            break;
        case PORT_C_CONNECTION:
            port->wPortChange &= ~PORT_STAT_CONNECTION;
            break;
        case PORT_C_ENABLE:
            port->wPortChange &= ~PORT_STAT_ENABLE;
            break;
        case PORT_C_SUSPEND:
            port->wPortChange &= ~PORT_STAT_SUSPEND;
            break;
        case PORT_C_OVERCURRENT:
            port->wPortChange &= ~PORT_STAT_OVERCURRENT;
            break;
        case PORT_C_RESET:
            port->wPortChange &= ~PORT_STAT_RESET;
            break;
        default:
            goto fail;
        }
        break;
    }
    case 0xa006: {  // GetHubDescriptor
        unsigned r = (s->num_ports + 8) / 8, pm = (s->num_ports + 7) / 8;
        unsigned len = 7 + r + pm;
        data[0] = (uint8_t)len;
        data[1] = 0x29;
        data[2] = (uint8_t)s->num_ports;
        data[3] = s->port_power ? 0x09 : 0x0a;
        data[4] = 0;
        data[5] = 0x01;
        data[6] = 0;
        memset(data + 7, 0, r);
        memset(data + 7 + r, 0xff, pm);
        p->actual_length = (int32_t)len;
        break;
    }
    default:
    fail:
        p->status = USB_RET_STALL;
        break;
    }
}

void usb_hub_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHubState *s = USB_HUB(dev);
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    size_t n = (s->num_ports + 1 + 7) / 8;
    if (p->iov.size == 1) {
        n = 1;  // Linux' hub driver asks for one byte only
    } else if (n > p->iov.size) {
        p->status = USB_RET_BABBLE;
        return;
    }
    unsigned status = 0;
    for (uint32_t i = 0; i < s->num_ports; i++) {
        if (s->ports[i].wPortChange) {
            status |= 1u << (i + 1);
        }
    }
    if (status == 0) {
        p->status = USB_RET_NAK;
        return;
    }
    uint8_t buf[2];
    for (size_t i = 0; i < n; i++) {
        buf[i] = (uint8_t)(status >> (8 * i));
    }
    usb_packet_copy(p, buf, n);
}

void usb_hub_unrealize(USBDevice *dev)
{
    USBHubState *s = USB_HUB(dev);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        usb_unregister_port(usb_bus_from_device(dev), &s->ports[i].port);
    }
    if (s->timer_ready) {
        timer_deinit(&s->port_timer);
        s->timer_ready = false;
    }
}

void usb_hub_realize(USBDevice *dev, Error **errp)
{
    USBHubState *s = USB_HUB(dev);
    if (s->num_ports < 1 || s->num_ports > MAX_PORTS) {
        error_setg(errp, "num_ports (%d) out of range (1..%d)", s->num_ports, MAX_PORTS);
        return;
    }
    if (dev->port->hubcount == MAX_HUB_DEPTH) {
        error_setg(errp, "usb hub chain too deep");
        return;
    }
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    timer_init_ns(&s->port_timer, YAVO_CLOCK_VIRTUAL, usb_hub_port_update_timer, s);
    s->timer_ready = true;
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    for (uint32_t i = 0; i < s->num_ports; i++) {
        USBHubPort *port = &s->ports[i];
        usb_register_port(usb_bus_from_device(dev), &port->port, s, (int)i, &usb_hub_port_ops,
                          USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
        usb_port_location(&port->port, dev->port, (int)i + 1);
    }
    usb_hub_handle_reset(dev);
}

bool port_timer_needed(void *opaque)
{
    return static_cast<USBHubState *>(opaque)->port_power;
}

const SavedStateField hub_port_fields[] = {
    vmstate_field("wPortStatus", offsetof(USBHubPort, wPortStatus), 2, &vmstate_info_uint16),
    vmstate_field("wPortChange", offsetof(USBHubPort, wPortChange), 2, &vmstate_info_uint16),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_usb_hub_port = {
    .name = "usb-hub-port", .version_id = 1, .minimum_version_id = 1, .fields = hub_port_fields};

const SavedStateField hub_timer_fields[] = {
    vmstate_field("port_timer", offsetof(USBHubState, port_timer), sizeof(YAVOTimer), &vmstate_info_timer),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_usb_hub_port_timer = {
    .name = "usb-hub/port-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = port_timer_needed,
    .fields = hub_timer_fields,
};
const SavedStateDescription *const hub_subsections[] = {&vmstate_usb_hub_port_timer, nullptr};

SavedStateField hub_nested(const char *name, size_t offset, size_t size, const SavedStateDescription *d,
                           int num = 0)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.flags = num ? (VMS_NESTED | VMS_ARRAY) : VMS_NESTED;
    f.num = num;
    f.nested = d;
    return f;
}

const SavedStateField hub_fields[] = {
    hub_nested("dev", offsetof(USBHubState, dev), sizeof(USBDevice), &vmstate_usb_device),
    hub_nested("ports", offsetof(USBHubState, ports), sizeof(USBHubPort), &vmstate_usb_hub_port, MAX_PORTS),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_usb_hub = {
    .name = "usb-hub",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = hub_fields,
    .subsections = hub_subsections,
};

const DeviceProperty usb_hub_properties[] = {
    DEFINE_PROP_UINT32("ports", USBHubState, num_ports, 8),
    DEFINE_PROP_BOOL("port-power", USBHubState, port_power, false),
};

void usb_hub_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_hub_realize;
    uc->unrealize = usb_hub_unrealize;
    uc->find_device = usb_hub_find_device;
    uc->handle_reset = usb_hub_handle_reset;
    uc->handle_control = usb_hub_handle_control;
    uc->handle_data = usb_hub_handle_data;
    uc->product_desc = "YAVO USB Hub";
    uc->usb_desc = &desc_hub;
    dc->fw_name = "hub";
    dc->vmsd = &vmstate_usb_hub;
    device_class_set_props(dc, usb_hub_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_BRIDGE;
}

const TypeDescriptor usb_hub_info = {
    .name = TYPE_USB_HUB,
    .parent = TYPE_USB_DEVICE,
    .instance_size = sizeof(USBHubState),
    .class_init = usb_hub_class_initfn,
};

void usb_hub_register_types(void)
{
    type_register_static(&usb_hub_info);
}

}  // namespace

type_init(usb_hub_register_types)
