// USB human-interface devices: "usb-mouse" (relative pointer), "usb-tablet"
// (absolute pointer) and "usb-kbd" (boot keyboard). The HID core queues the
// input layer's events and builds the reports; this is their USB face:
// descriptors, report descriptors, class requests and interrupt-IN polling.
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/input/hid.h"
#include "hw/usb/desc-builders.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/module.h"

namespace {

#define TYPE_USB_HID "usb-hid"

struct USBHIDState {
    USBDevice dev;
    USBEndpoint *intr;
    HidState hid;
    uint32_t usb_version;
    char *display;
    uint32_t head;
};

USBHIDState *USB_HID(const void *obj)
{
    return OBJECT_CHECK(USBHIDState, obj, TYPE_USB_HID);
}

enum { STR_MANUFACTURER = 1, STR_PRODUCT_MOUSE, STR_PRODUCT_TABLET, STR_PRODUCT_KEYBOARD, STR_SERIAL_COMPAT,
       STR_CONFIG_MOUSE, STR_CONFIG_TABLET, STR_CONFIG_KEYBOARD, STR_SERIAL_MOUSE, STR_SERIAL_TABLET,
       STR_SERIAL_KEYBOARD };

const USBDescStrings desc_strings = {
    nullptr,
    "YAVO",
    "YAVO USB Mouse",
    "YAVO USB Tablet",
    "YAVO USB Keyboard",
    "42",
    "HID Mouse",
    "HID Tablet",
    "HID Keyboard",
    "89126",
    "28754",
    "68284",
};

const uint8_t hid_mouse_hid_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 52, 0};
const uint8_t hid_tablet_hid_desc[] = {0x09, 0x21, 0x01, 0x00, 0x00, 0x01, 0x22, 74, 0};
const uint8_t hid_kbd_hid_desc[] = {0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3f, 0};

const USBDescOther mouse_other[] = {{0, hid_mouse_hid_desc}};
const USBDescOther tablet_other[] = {{0, hid_tablet_hid_desc}};
const USBDescOther kbd_other[] = {{0, hid_kbd_hid_desc}};

constexpr USBDescEndpoint int_ep(uint16_t mps, uint8_t interval)
{
    return usb_desc_endpoint(USB_DIR_IN | 0x01, USB_ENDPOINT_XFER_INT, mps, interval);
}

const USBDescEndpoint mouse_ep_fs[] = {int_ep(4, 10)};
const USBDescEndpoint mouse_ep_hs[] = {int_ep(4, 7)};
const USBDescEndpoint tablet_ep_fs[] = {int_ep(8, 10)};
const USBDescEndpoint tablet_ep_hs[] = {int_ep(8, 4)};
const USBDescEndpoint kbd_ep_fs[] = {int_ep(8, 10)};
const USBDescEndpoint kbd_ep_hs[] = {int_ep(8, 7)};

constexpr USBDescIface hid_iface(uint8_t subclass, uint8_t protocol, const USBDescOther *other,
                                 const USBDescEndpoint *eps)
{
    return usb_desc_iface(0, 0, 1, 3, subclass, protocol, eps, 0, 1, other);
}

const USBDescIface mouse_if_fs[] = {hid_iface(1, 2, mouse_other, mouse_ep_fs)};
const USBDescIface mouse_if_hs[] = {hid_iface(1, 2, mouse_other, mouse_ep_hs)};
const USBDescIface tablet_if_fs[] = {hid_iface(0, 0, tablet_other, tablet_ep_fs)};
const USBDescIface tablet_if_hs[] = {hid_iface(0, 0, tablet_other, tablet_ep_hs)};
const USBDescIface kbd_if_fs[] = {hid_iface(1, 1, kbd_other, kbd_ep_fs)};
const USBDescIface kbd_if_hs[] = {hid_iface(1, 1, kbd_other, kbd_ep_hs)};

constexpr USBDescConfig hid_config(uint8_t iconf, const USBDescIface *ifs)
{
    return usb_desc_config(1, 1, iconf, 0xa0, 50, 1, ifs);
}

const USBDescConfig mouse_conf_fs[] = {hid_config(STR_CONFIG_MOUSE, mouse_if_fs)};
const USBDescConfig mouse_conf_hs[] = {hid_config(STR_CONFIG_MOUSE, mouse_if_hs)};
const USBDescConfig tablet_conf_fs[] = {hid_config(STR_CONFIG_TABLET, tablet_if_fs)};
const USBDescConfig tablet_conf_hs[] = {hid_config(STR_CONFIG_TABLET, tablet_if_hs)};
const USBDescConfig kbd_conf_fs[] = {hid_config(STR_CONFIG_KEYBOARD, kbd_if_fs)};
const USBDescConfig kbd_conf_hs[] = {hid_config(STR_CONFIG_KEYBOARD, kbd_if_hs)};

const USBDescDevice mouse_dev_fs = {0x0100, 0, 0, 0, 8, 1, mouse_conf_fs};
const USBDescDevice mouse_dev_hs = {0x0200, 0, 0, 0, 64, 1, mouse_conf_hs};
const USBDescDevice tablet_dev_fs = {0x0100, 0, 0, 0, 8, 1, tablet_conf_fs};
const USBDescDevice tablet_dev_hs = {0x0200, 0, 0, 0, 64, 1, tablet_conf_hs};
const USBDescDevice kbd_dev_fs = {0x0100, 0, 0, 0, 8, 1, kbd_conf_fs};
const USBDescDevice kbd_dev_hs = {0x0200, 0, 0, 0, 64, 1, kbd_conf_hs};

const USBDescMSOS desc_msos_suspend = {nullptr, nullptr, true};

constexpr USBDescID hid_id(uint8_t product, uint8_t serial)
{
    return {0x0627, 0x0001, 0x0000, STR_MANUFACTURER, product, serial};
}

const USBDesc desc_mouse = {hid_id(STR_PRODUCT_MOUSE, STR_SERIAL_MOUSE), &mouse_dev_fs, nullptr, nullptr,
                            desc_strings, &desc_msos_suspend};
const USBDesc desc_mouse2 = {hid_id(STR_PRODUCT_MOUSE, STR_SERIAL_MOUSE), &mouse_dev_fs, &mouse_dev_hs, nullptr,
                             desc_strings, &desc_msos_suspend};
const USBDesc desc_tablet = {hid_id(STR_PRODUCT_TABLET, STR_SERIAL_TABLET), &tablet_dev_fs, nullptr, nullptr,
                             desc_strings, &desc_msos_suspend};
const USBDesc desc_tablet2 = {hid_id(STR_PRODUCT_TABLET, STR_SERIAL_TABLET), &tablet_dev_fs, &tablet_dev_hs,
                              nullptr, desc_strings, &desc_msos_suspend};
const USBDesc desc_keyboard = {hid_id(STR_PRODUCT_KEYBOARD, STR_SERIAL_KEYBOARD), &kbd_dev_fs, nullptr, nullptr,
                               desc_strings, &desc_msos_suspend};
const USBDesc desc_keyboard2 = {hid_id(STR_PRODUCT_KEYBOARD, STR_SERIAL_KEYBOARD), &kbd_dev_fs, &kbd_dev_hs,
                                nullptr, desc_strings, &desc_msos_suspend};

const uint8_t mouse_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75,
    0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0,
};
const uint8_t tablet_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x03,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00,
    0x46, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};
const uint8_t keyboard_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};
static_assert(sizeof(mouse_report_descriptor) == 52, "mouse report descriptor");
static_assert(sizeof(tablet_report_descriptor) == 74, "tablet report descriptor");
static_assert(sizeof(keyboard_report_descriptor) == 63, "keyboard report descriptor");

USBHIDState *hid_to_usb(HidState *hs)
{
    return reinterpret_cast<USBHIDState *>(reinterpret_cast<char *>(hs) - offsetof(USBHIDState, hid));
}

void usb_hid_changed(HidState *hs)
{
    usb_wakeup(hid_to_usb(hs)->intr, 0);
}

void usb_hid_handle_reset(USBDevice *dev)
{
    hid_reset(&USB_HID(dev)->hid);
}

void usb_hid_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    USBHIDState *us = USB_HID(dev);
    HidState *hs = &us->hid;
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case 0x8106:  // GET_DESCRIPTOR, interface
        if ((value >> 8) != 0x22) {
            goto fail;
        }
        switch (hs->kind) {
        case HID_MOUSE:
            memcpy(data, mouse_report_descriptor, sizeof(mouse_report_descriptor));
            p->actual_length = sizeof(mouse_report_descriptor);
            break;
        case HID_TABLET:
            memcpy(data, tablet_report_descriptor, sizeof(tablet_report_descriptor));
            p->actual_length = sizeof(tablet_report_descriptor);
            break;
        case HID_KEYBOARD:
            memcpy(data, keyboard_report_descriptor, sizeof(keyboard_report_descriptor));
            p->actual_length = sizeof(keyboard_report_descriptor);
            break;
        }
        break;
    case 0xa101:  // GET_REPORT
        if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
            p->actual_length = hid_pointer_poll(hs, data, length);
        } else if (hs->kind == HID_KEYBOARD) {
            p->actual_length = hid_keyboard_poll(hs, data, length);
        }
        break;
    case 0x2109:  // SET_REPORT
        if (hs->kind != HID_KEYBOARD) {
            goto fail;
        }
        p->actual_length = hid_keyboard_write(hs, data, length);
        break;
    case 0xa103:  // GET_PROTOCOL
        if (hs->kind != HID_KEYBOARD && hs->kind != HID_MOUSE) {
            goto fail;
        }
        data[0] = (uint8_t)hs->protocol;
        p->actual_length = 1;
        break;
    case 0x210b:  // SET_PROTOCOL
        if (hs->kind != HID_KEYBOARD && hs->kind != HID_MOUSE) {
            goto fail;
        }
        hs->protocol = value;
        break;
    case 0xa102:  // GET_IDLE
        data[0] = hs->idle;
        p->actual_length = 1;
        break;
    case 0x210a:  // SET_IDLE
        hs->idle = (uint8_t)(value >> 8);
        hid_set_next_idle(hs);
        if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
            hid_pointer_activate(hs);
        }
        break;
    default:
    fail:
        p->status = USB_RET_STALL;
        break;
    }
}

void usb_hid_handle_data(USBDevice *dev, USBPacket *p)
{
    USBHIDState *us = USB_HID(dev);
    HidState *hs = &us->hid;
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
        hid_pointer_activate(hs);
    }
    if (!hid_has_events(hs)) {
        p->status = USB_RET_NAK;
        return;
    }
    hid_set_next_idle(hs);
    size_t size = usb_packet_size(p);
    uint8_t buf[16];
    int len = 0;
    size_t room = size < sizeof(buf) ? size : sizeof(buf);
    if (hs->kind == HID_MOUSE || hs->kind == HID_TABLET) {
        len = hid_pointer_poll(hs, buf, (int)room);
    } else if (hs->kind == HID_KEYBOARD) {
        len = hid_keyboard_poll(hs, buf, (int)room);
    }
    if (len > 0) {
        usb_packet_copy(p, buf, (size_t)len);
    }
}

void usb_hid_unrealize(USBDevice *dev)
{
    hid_free(&USB_HID(dev)->hid);
}

void usb_hid_initfn(USBDevice *dev, int kind, const USBDesc *usb1, const USBDesc *usb2, Error **errp)
{
    USBHIDState *us = USB_HID(dev);
    switch (us->usb_version) {
    case 1:
        dev->usb_desc = usb1;
        break;
    case 2:
        dev->usb_desc = usb2;
        break;
    default:
        dev->usb_desc = nullptr;
    }
    if (!dev->usb_desc) {
        error_setg(errp, "Invalid usb version %d for usb hid device", us->usb_version);
        return;
    }
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    us->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    hid_init(&us->hid, kind, usb_hid_changed);
    if (us->display && us->hid.handler) {
        Error *ignored = nullptr;
        yavo_input_handler_bind(us->hid.handler, us->display, (int)us->head, &ignored);
        error_free(ignored);
    }
}

void usb_tablet_realize(USBDevice *dev, Error **errp)
{
    usb_hid_initfn(dev, HID_TABLET, &desc_tablet, &desc_tablet2, errp);
}

void usb_mouse_realize(USBDevice *dev, Error **errp)
{
    usb_hid_initfn(dev, HID_MOUSE, &desc_mouse, &desc_mouse2, errp);
}

void usb_keyboard_realize(USBDevice *dev, Error **errp)
{
    usb_hid_initfn(dev, HID_KEYBOARD, &desc_keyboard, &desc_keyboard2, errp);
}

void usb_hid_handle_attach(USBDevice *dev)
{
    usb_desc_attach(dev);
}

int usb_ptr_post_load(void *opaque, int)
{
    USBHIDState *s = static_cast<USBHIDState *>(opaque);
    if (s->dev.remote_wakeup) {
        hid_pointer_activate(&s->hid);
    }
    return 0;
}

const SavedStateField usb_ptr_fields[] = {
    vmstate_nested("dev", offsetof(USBHIDState, dev), sizeof(USBDevice), &vmstate_usb_device),
    vmstate_nested("hid", offsetof(USBHIDState, hid), sizeof(HidState), &vmstate_hid_ptr_device),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_usb_ptr = {
    .name = "usb-ptr",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = usb_ptr_post_load,
    .fields = usb_ptr_fields,
};

const SavedStateField usb_kbd_fields[] = {
    vmstate_nested("dev", offsetof(USBHIDState, dev), sizeof(USBDevice), &vmstate_usb_device),
    vmstate_nested("hid", offsetof(USBHIDState, hid), sizeof(HidState), &vmstate_hid_keyboard_device),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_usb_kbd = {
    .name = "usb-kbd",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_kbd_fields,
};

const DeviceProperty usb_mouse_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
};
const DeviceProperty usb_display_properties[] = {
    DEFINE_PROP_UINT32("usb_version", USBHIDState, usb_version, 2),
    DEFINE_PROP_STRING("display", USBHIDState, display),
    DEFINE_PROP_UINT32("head", USBHIDState, head, 0),
};

void usb_hid_class_initfn(ObjectClass *klass, void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->handle_reset = usb_hid_handle_reset;
    uc->handle_attach = usb_hid_handle_attach;
    uc->handle_control = usb_hid_handle_control;
    uc->handle_data = usb_hid_handle_data;
    uc->unrealize = usb_hid_unrealize;
}

void usb_tablet_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_tablet_realize;
    uc->product_desc = "YAVO USB Tablet";
    dc->vmsd = &vmstate_usb_ptr;
    device_class_set_props(dc, usb_display_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

void usb_mouse_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_mouse_realize;
    uc->product_desc = "YAVO USB Mouse";
    dc->vmsd = &vmstate_usb_ptr;
    device_class_set_props(dc, usb_mouse_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

void usb_keyboard_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_keyboard_realize;
    uc->product_desc = "YAVO USB Keyboard";
    dc->vmsd = &vmstate_usb_kbd;
    device_class_set_props(dc, usb_display_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

const TypeDescriptor usb_hid_types[] = {
    {
        .name = TYPE_USB_HID,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBHIDState),
        .abstract = true,
        .class_init = usb_hid_class_initfn,
    },
    {.name = "usb-tablet", .parent = TYPE_USB_HID, .class_init = usb_tablet_class_initfn},
    {.name = "usb-mouse", .parent = TYPE_USB_HID, .class_init = usb_mouse_class_initfn},
    {.name = "usb-kbd", .parent = TYPE_USB_HID, .class_init = usb_keyboard_class_initfn},
};

void usb_hid_register_types(void)
{
    type_register_static_array(usb_hid_types, sizeof(usb_hid_types) / sizeof(usb_hid_types[0]));
    usb_legacy_register("usb-tablet", "tablet", nullptr);
    usb_legacy_register("usb-mouse", "mouse", nullptr);
    usb_legacy_register("usb-kbd", "keyboard", nullptr);
}

}  // namespace

type_init(usb_hid_register_types)
