// "usb-wacom-tablet": a Wacom PenPartner. It starts in HID mouse mode with
// relative 4-byte reports; a driver that knows the tablet switches it by
// SET_REPORT into Wacom mode, where it reports absolute pen positions in
// the tablet's own resolution. The device takes its input straight from
// the input layer: a relative handler in mouse mode, an absolute one in
// Wacom mode, registered at the first poll of each mode.
#include <string.h>

#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Emulates a USB pen tablet whose single interrupt endpoint answers with a 4-byte relative mouse
// report or a 7-byte absolute pen report, chosen by a mode byte the host can set. Input events
// collect in the axis and button arrays; the sync callback marks the state changed and wakes the
// endpoint, and the next IN poll turns the arrays into a report. The report builders register the
// input handler when none is present, so a reset or mode switch just drops it and the next report
// picks the fitting one.
#define TYPE_USB_WACOM "usb-wacom-tablet"

constexpr int WACOM_MODE_HID = 1;
constexpr int WACOM_MODE_WACOM = 2;
constexpr int WACOM_AXIS_WHEEL = 2;
constexpr int WACOM_MAX_X = 5040;
constexpr int WACOM_MAX_Y = 3780;

struct USBWacomDevice {
    USBDevice dev;
    USBEndpoint *intr;
    InputHandlerState *input_handler;
    // Accumulated motion in mouse mode, the latest absolute position in Wacom mode; index 2 is the
    // wheel.
    int32_t axis[3];
    uint8_t buttons[INPUT_BUTTON__MAX];
    int32_t mode;
    // Kept so that GET_IDLE can return it; the interrupt endpoint tests it just for being nonzero
    // and then answers polls without a change.
    uint8_t idle;
    bool changed;
};

USBWacomDevice *USB_WACOM(const void *obj)
{
    return OBJECT_CHECK(USBWacomDevice, obj, TYPE_USB_WACOM);
}

// Starts at 1 because these values index desc_strings, whose entry 0 is null: USB reserves string
// 0 for the language list.
enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER };

const USBDescStrings desc_strings = {nullptr, "YAVO", "Wacom PenPartner", "1"};

const uint8_t wacom_hid_desc[] = {0x09, 0x21, 0x01, 0x10, 0x00, 0x01, 0x22, 0x6e, 0x00};
const USBDescOther wacom_other[] = {{0, wacom_hid_desc}};

constexpr USBDescEndpoint wacom_int_ep()
{
    USBDescEndpoint e = {};
    e.bEndpointAddress = USB_DIR_IN | 0x01;
    e.bmAttributes = USB_ENDPOINT_XFER_INT;
    // Holds either report, 4 or 7 bytes, in one packet and matches the 8-byte buffer in
    // usb_wacom_handle_data.
    e.wMaxPacketSize = 8;
    e.bInterval = 10;
    return e;
}
const USBDescEndpoint wacom_eps[] = {wacom_int_ep()};

constexpr USBDescIface wacom_iface()
{
    USBDescIface i = {};
    i.bNumEndpoints = 1;
    // Class 3 is HID; subclass 1 with protocol 2 announces a boot-protocol mouse, which fits the
    // mode the device has after a reset.
    i.bInterfaceClass = 3;
    i.bInterfaceSubClass = 1;
    i.bInterfaceProtocol = 2;
    i.ndesc = 1;
    i.descs = wacom_other;
    i.eps = wacom_eps;
    return i;
}
const USBDescIface wacom_ifaces[] = {wacom_iface()};

constexpr USBDescConfig wacom_config()
{
    USBDescConfig c = {};
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;
    c.bMaxPower = 40;
    c.nif = 1;
    c.ifs = wacom_ifaces;
    return c;
}
const USBDescConfig wacom_configs[] = {wacom_config()};
const USBDescDevice wacom_device = {0x0110, 0, 0, 0, 8, 1, wacom_configs};

const USBDesc desc_wacom = {{0x056a, 0x0000, 0x4210, STR_MANUFACTURER, STR_PRODUCT, STR_SERIALNUMBER},
                            &wacom_device, nullptr, nullptr, desc_strings, nullptr};

// Report 1: a three-button mouse with wheel; in a digitizer collection,
// report 2 and report 0x63 of seven vendor bytes and feature reports 2
// and 3.
const uint8_t wacom_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01,
    0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0x95, 0x03,
    0x81, 0x01, 0xc0, 0xc0, 0x05, 0x0d, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0xa1, 0x00, 0x06, 0x00, 0xff, 0x09,
    0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x07, 0x81, 0x02, 0xc0, 0x09, 0x01, 0x85, 0x63, 0x95,
    0x07, 0x81, 0x02, 0x09, 0x01, 0x85, 0x02, 0x95, 0x01, 0xb1, 0x02, 0x09, 0x01, 0x85, 0x03, 0x95, 0x01, 0xb1,
    0x02, 0xc0,
};
// This size is both the length copied and the length reported for the report descriptor in
// usb_wacom_handle_control.
static_assert(sizeof(wacom_report_descriptor) == 110, "wacom report descriptor");

// ---------------------------------------------------------------------------
// Input

void usb_wacom_input_event(DeviceState *dev, YavoConsole *, InputEventRecord *evt)
{
    USBWacomDevice *s = USB_WACOM(dev);
    switch (evt->type) {
    case INPUT_KIND_REL:
        if (evt->code <= WACOM_AXIS_WHEEL) {
            // Summed in 64 bits and clamped, because motion piles up while the host does not poll:
            // 2147483640 + 10 stays at 2147483647 instead of wrapping.
            int64_t v = (int64_t)s->axis[evt->code] + evt->value;
            s->axis[evt->code] = (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
        }
        break;
    case INPUT_KIND_ABS:
        if (evt->code <= WACOM_AXIS_WHEEL) {
            s->axis[evt->code] = (int32_t)evt->value;
        }
        break;
    case INPUT_KIND_BTN:
        if (evt->code >= INPUT_BUTTON__MAX) {
            break;
        }
        s->buttons[evt->code] = evt->down;
        // Wheel steps arrive as button presses. Just the press moves the axis; counting the
        // release too would double the step.
        if (evt->down && evt->code == INPUT_BUTTON_WHEEL_UP) {
            s->axis[WACOM_AXIS_WHEEL]--;
        } else if (evt->down && evt->code == INPUT_BUTTON_WHEEL_DOWN) {
            s->axis[WACOM_AXIS_WHEEL]++;
        }
        break;
    default:
        break;
    }
}

void usb_wacom_input_sync(DeviceState *dev)
{
    USBWacomDevice *s = USB_WACOM(dev);
    // Set before the wakeup, so that a poll it triggers finds a report to send instead of
    // answering NAK.
    s->changed = true;
    usb_wakeup(s->intr, 0);
}

const InputHandlerOps usb_wacom_rel_handler = {
    .name = "YAVO PenPartner tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = usb_wacom_input_event,
    .sync = usb_wacom_input_sync,
};
const InputHandlerOps usb_wacom_abs_handler = {
    .name = "YAVO PenPartner tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = usb_wacom_input_event,
    .sync = usb_wacom_input_sync,
};

void usb_wacom_unregister_input_handler(USBWacomDevice *s)
{
    // Calling this without a handler does nothing. The null left behind is what tells the report
    // builders to register a new one.
    if (s->input_handler) {
        yavo_input_handler_unregister(s->input_handler);
        s->input_handler = nullptr;
    }
}

void usb_wacom_register_input_handler(USBWacomDevice *s, bool absolute)
{
    // Drops the previous handler first, so the device has at most one and events are not counted
    // twice.
    usb_wacom_unregister_input_handler(s);
    s->input_handler = yavo_input_handler_register(&s->dev.ydev,
                                                   absolute ? &usb_wacom_abs_handler : &usb_wacom_rel_handler);
    yavo_input_handler_activate(s->input_handler);
}

// ---------------------------------------------------------------------------
// Reports

// The part of AXIS that fits a report byte, taken off the axis.
int take_delta(int32_t *axis)
{
    // Motion beyond a signed byte stays on the axis for later reports: 300 goes out as 127, 127
    // and 46.
    int d = *axis < -128 ? -128 : *axis > 127 ? 127 : *axis;
    *axis -= d;
    return d;
}

int usb_mouse_poll(USBWacomDevice *s, uint8_t *buf, int len)
{
    // Comes before the length check, so even a poll with too little room starts the flow of
    // relative events.
    if (!s->input_handler) {
        usb_wacom_register_input_handler(s, false);
    }
    // Returns before take_delta runs, so a buffer that is too short loses no motion.
    if (len < 3) {
        return 0;
    }
    int dx = take_delta(&s->axis[INPUT_AXIS_X]);
    int dy = take_delta(&s->axis[INPUT_AXIS_Y]);
    int dz = take_delta(&s->axis[WACOM_AXIS_WHEEL]);
    buf[0] = (uint8_t)(s->buttons[INPUT_BUTTON_LEFT] | s->buttons[INPUT_BUTTON_RIGHT] << 1 |
                       s->buttons[INPUT_BUTTON_MIDDLE] << 2);
    buf[1] = (uint8_t)dx;
    buf[2] = (uint8_t)dy;
    if (len < 4) {
        return 3;
    }
    buf[3] = (uint8_t)dz;
    return 4;
}

int usb_wacom_poll(USBWacomDevice *s, uint8_t *buf, int len)
{
    if (!s->input_handler) {
        usb_wacom_register_input_handler(s, true);
    }
    if (len < 7) {
        return 0;
    }
    // Left is bit 0, middle bit 5 and right bit 6.
    int b = s->buttons[INPUT_BUTTON_LEFT] | s->buttons[INPUT_BUTTON_MIDDLE] << 5 |
            s->buttons[INPUT_BUTTON_RIGHT] << 6;
    int x = yavo_input_scale_axis(s->axis[INPUT_AXIS_X], INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX, 0, WACOM_MAX_X);
    int y = yavo_input_scale_axis(s->axis[INPUT_AXIS_Y], INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX, 0, WACOM_MAX_Y);
    buf[0] = (uint8_t)s->mode;
    // Low byte first: x = 5040 (0x13b0) goes out as 0xb0, 0x13.
    buf[1] = (uint8_t)x;
    buf[2] = (uint8_t)(x >> 8);
    buf[3] = (uint8_t)y;
    buf[4] = (uint8_t)(y >> 8);
    // The mask keeps the middle and right bits but drops the left one, which shows in the last
    // byte alone: 0 while one of the three buttons is down, 0x81 otherwise.
    buf[5] = (uint8_t)(b & 0xf0);
    buf[6] = (b & (1 | 1 << 5 | 1 << 6)) ? 0 : 0x81;
    return 7;
}

// A report for the current mode into BUF: its length (0 in other modes).
int usb_wacom_report(USBWacomDevice *s, uint8_t *buf, int len)
{
    switch (s->mode) {
    case WACOM_MODE_HID:
        return usb_mouse_poll(s, buf, len);
    case WACOM_MODE_WACOM:
        return usb_wacom_poll(s, buf, len);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// USB

void usb_wacom_handle_reset(USBDevice *dev)
{
    USBWacomDevice *s = USB_WACOM(dev);
    memset(s->axis, 0, sizeof(s->axis));
    memset(s->buttons, 0, sizeof(s->buttons));
    // Back to mouse mode without a handler: the next report registers the relative one.
    s->mode = WACOM_MODE_HID;
    usb_wacom_unregister_input_handler(s);
}

void usb_wacom_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                              uint8_t *data)
{
    USBWacomDevice *s = USB_WACOM(dev);
    // The descriptor code gets first try at the standard requests; a negative result leaves the
    // request to the switch below.
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    // Limits a report to what the host asked for and to the control buffer, whichever is smaller.
    int room = length < USB_CTRL_BUF_SIZE ? length : USB_CTRL_BUF_SIZE;
    switch (request) {
    case 0x2101:  // GET_REPORT as the Wacom driver sends it
        if (room < 2) {
            goto fail;
        }
        data[0] = 0;
        data[1] = (uint8_t)s->mode;
        p->actual_length = 2;
        break;
    case 0x2109:  // SET_REPORT
        if (length < 1) {
            goto fail;
        }
        // The old handler delivers the wrong kind of event for the new mode, so it goes before the
        // mode changes; the next report registers its successor.
        usb_wacom_unregister_input_handler(s);
        // Any byte is stored. Values other than 1 and 2 make usb_wacom_report return 0.
        s->mode = data[0];
        break;
    case 0x210a:  // SET_IDLE
        // The duration is the high byte of value: 0x0500 stores 5.
        s->idle = (uint8_t)(value >> 8);
        break;
    case 0x8106:  // GET_DESCRIPTOR, interface
        if ((value >> 8) == 0x22) {
            memcpy(data, wacom_report_descriptor, sizeof(wacom_report_descriptor));
            p->actual_length = sizeof(wacom_report_descriptor);
        }
        break;
    case 0xa101:  // GET_REPORT
        // Uses up motion just as an interrupt poll does, so the same movement is not reported
        // twice.
        p->actual_length = usb_wacom_report(s, data, room);
        break;
    case 0xa102:  // GET_IDLE
        data[0] = s->idle;
        p->actual_length = 1;
        break;
    default:
    fail:
        p->status = USB_RET_STALL;
        break;
    }
}

void usb_wacom_handle_data(USBDevice *dev, USBPacket *p)
{
    USBWacomDevice *s = USB_WACOM(dev);
    if (p->pid != USB_TOKEN_IN || p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    // NAK tells the host to ask again later. A nonzero idle value skips this and repeats the
    // current state on request.
    if (!s->changed && !s->idle) {
        p->status = USB_RET_NAK;
        return;
    }
    s->changed = false;
    uint8_t buf[8];
    size_t size = usb_packet_size(p);
    // Cut to the local buffer before the builder sees it; a host packet of 64 bytes is treated as
    // 8.
    int len = usb_wacom_report(s, buf, (int)(size < sizeof(buf) ? size : sizeof(buf)));
    if (len > 0) {
        usb_packet_copy(p, buf, (size_t)len);
    }
}

void usb_wacom_realize(USBDevice *dev, Error **)
{
    USBWacomDevice *s = USB_WACOM(dev);
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    // Lets the first interrupt poll past the NAK test, which is how it reaches the builder that
    // registers the handler. Starting false, the endpoint would wait for a sync that no handler
    // could deliver.
    s->changed = true;
}

void usb_wacom_unrealize(USBDevice *dev)
{
    // The input layer holds a pointer to this device through the handler, so it must be gone
    // before the device is.
    usb_wacom_unregister_input_handler(USB_WACOM(dev));
}

const SavedStateField usb_wacom_fields[] = {vmstate_end_of_fields()};
const SavedStateDescription vmstate_usb_wacom = {
    .name = "usb-wacom",
    .not_migratable = true,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = usb_wacom_fields,
};

void usb_wacom_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->product_desc = "YAVO PenPartner Tablet";
    uc->usb_desc = &desc_wacom;
    uc->realize = usb_wacom_realize;
    uc->unrealize = usb_wacom_unrealize;
    uc->handle_reset = usb_wacom_handle_reset;
    uc->handle_control = usb_wacom_handle_control;
    uc->handle_data = usb_wacom_handle_data;
    dc->desc = "YAVO PenPartner Tablet";
    dc->vmsd = &vmstate_usb_wacom;
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

const TypeDescriptor usb_wacom_info = {
    .name = TYPE_USB_WACOM,
    .parent = TYPE_USB_DEVICE,
    .instance_size = sizeof(USBWacomDevice),
    .class_init = usb_wacom_class_init,
};

void usb_wacom_register_types(void)
{
    type_register_static(&usb_wacom_info);
    usb_legacy_register(TYPE_USB_WACOM, "wacom-tablet", nullptr);
}

}  // namespace

type_init(usb_wacom_register_types)
