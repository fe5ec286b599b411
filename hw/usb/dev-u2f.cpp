// "u2f-key": the abstract USB face of a FIDO U2F security key (the U2F HID
// framing: 64-byte reports both ways). Key models derive from it
// (hw/usb/u2f.h); the engine itself has none.
#include <string.h>

#include "hw/usb/u2f.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Indexes into desc_strings, in the same order. Counting starts at 1 because index 0 means no
// string in USB, which is why the table's first entry is null.
enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER, STR_CONFIG, STR_INTERFACE };

const USBDescStrings desc_strings = {nullptr, "YAVO", "U2F USB key", "0", "U2F key config", "U2F key interface"};

const uint8_t u2f_hid_desc[] = {0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x22, 0x00};
const USBDescOther u2f_other[] = {{0, u2f_hid_desc}};

// Starts from a zeroed descriptor and sets the fields that matter, so a field not named here stays
// zero.
constexpr USBDescEndpoint u2f_ep(uint8_t addr)
{
    USBDescEndpoint e = {};
    e.bEndpointAddress = addr;
    e.bmAttributes = USB_ENDPOINT_XFER_INT;
    // One report fills one packet. u2f_key_recv_from_guest relies on this and drops a packet of
    // another size.
    e.wMaxPacketSize = U2FHID_PACKET_SIZE;
    e.bInterval = 5;
    return e;
}
// Endpoint number 1 serves both directions, and u2f_key_handle_data stalls other numbers, so a
// change here must be made there too.
const USBDescEndpoint u2f_eps[] = {u2f_ep(USB_DIR_IN | 0x01), u2f_ep(0x01)};

constexpr USBDescIface u2f_iface()
{
    USBDescIface i = {};
    // Must equal the number of entries in u2f_eps, as ndesc must for u2f_other; nothing checks
    // either at build time.
    i.bNumEndpoints = 2;
    i.bInterfaceClass = 3;
    i.ndesc = 1;
    i.descs = u2f_other;
    i.eps = u2f_eps;
    return i;
}
const USBDescIface u2f_ifaces[] = {u2f_iface()};

constexpr USBDescConfig u2f_config()
{
    USBDescConfig c = {};
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.iConfiguration = STR_CONFIG;
    c.bmAttributes = 0x80;
    c.bMaxPower = 15;
    c.nif = 1;
    c.ifs = u2f_ifaces;
    return c;
}
const USBDescConfig u2f_configs[] = {u2f_config()};
const USBDescDevice u2f_device = {0x0100, 0, 0, 0, 64, 1, u2f_configs};
const USBDesc desc_u2f_key = {{0x46f4, 0x0005, 0x0000, STR_MANUFACTURER, STR_PRODUCT, STR_SERIALNUMBER},
                              &u2f_device, nullptr, nullptr, desc_strings, nullptr};

// FIDO usage page, U2F authenticator: 64 input bytes (usage 0x20), 64
// output bytes (usage 0x21), no report ids.
const uint8_t u2f_key_hid_report_desc[] = {
    0x06, 0xd0, 0xf1, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95,
    0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xc0,
};
// The interface descriptor reply sends sizeof this table, so a byte added or lost would change the
// reply's length. The assert stops the build instead.
static_assert(sizeof(u2f_key_hid_report_desc) == 34, "U2F report descriptor");

// Empties the queue by clearing its indexes and count. Old packet bytes stay in pending_in but
// cannot be reached while the count is 0. The idle value is left as it was.
void u2f_key_reset(U2FKeyState *key)
{
    key->pending_in_start = 0;
    key->pending_in_end = 0;
    key->pending_in_num = 0;
}

void u2f_key_handle_reset(USBDevice *dev)
{
    u2f_key_reset(U2F_KEY(dev));
}

void u2f_key_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    U2FKeyState *key = U2F_KEY(dev);
    // The shared descriptor code goes first; a result of 0 or more means it has answered, and the
    // HID requests below are tried after it declines.
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case 0x8106:  // GET_DESCRIPTOR, interface
        // The high byte of value is the descriptor type: 0x2200 >> 8 gives 0x22, the report
        // descriptor. Another type is stalled.
        if ((value >> 8) != 0x22) {
            goto fail;
        }
        memcpy(data, u2f_key_hid_report_desc, sizeof(u2f_key_hid_report_desc));
        p->actual_length = sizeof(u2f_key_hid_report_desc);
        break;
    case 0xa102:  // GET_IDLE
        data[0] = key->idle;
        p->actual_length = 1;
        break;
    case 0x210a:  // SET_IDLE
        // The duration is in the high byte of value: 0x0500 stores 5. GET_IDLE hands the same byte
        // back.
        key->idle = (uint8_t)(value >> 8);
        break;
    default:
    fail:
        p->status = USB_RET_STALL;
        break;
    }
}

void u2f_key_recv_from_guest(U2FKeyState *key, USBPacket *p)
{
    U2FKeyClass *kc = U2F_KEY_GET_CLASS(key);
    // A packet of the wrong size, or one for a model without a receive hook, is dropped without
    // touching p->status, so the guest sees no error.
    if (kc->recv_from_guest == nullptr || usb_packet_size(p) != U2FHID_PACKET_SIZE) {
        return;
    }
    uint8_t packet[U2FHID_PACKET_SIZE];
    usb_packet_copy(p, packet, sizeof(packet));
    // The packet lives on this stack frame, so a model that needs it after the call must copy it.
    kc->recv_from_guest(key, packet);
}

// Takes the oldest packet off the ring. The caller must have checked that one is there; the modulo
// brings the start index back to 0 after the last slot.
void u2f_pending_in_get(U2FKeyState *key, uint8_t packet[U2FHID_PACKET_SIZE])
{
    assert(key->pending_in_num > 0);
    memcpy(packet, key->pending_in[key->pending_in_start], U2FHID_PACKET_SIZE);
    key->pending_in_start = (uint8_t)((key->pending_in_start + 1) % U2FHID_PENDING_IN_NUM);
    key->pending_in_num--;
}

void u2f_key_handle_data(USBDevice *dev, USBPacket *p)
{
    U2FKeyState *key = U2F_KEY(dev);
    if (p->ep->nr != 1) {
        p->status = USB_RET_STALL;
        return;
    }
    switch (p->pid) {
    case USB_TOKEN_OUT:
        u2f_key_recv_from_guest(key, p);
        break;
    case USB_TOKEN_IN: {
        if (key->pending_in_num == 0) {
            // NAK means nothing to send yet, not an error. u2f_send_to_guest wakes this endpoint
            // once a packet is queued.
            p->status = USB_RET_NAK;
            return;
        }
        uint8_t packet[U2FHID_PACKET_SIZE];
        u2f_pending_in_get(key, packet);
        // Copies the smaller of the two sizes: a 16-byte transfer gets 16 bytes, a 512-byte one
        // gets 64.
        size_t n = usb_packet_size(p) < sizeof(packet) ? usb_packet_size(p) : sizeof(packet);
        usb_packet_copy(p, packet, n);
        break;
    }
    default:
        p->status = USB_RET_STALL;
        break;
    }
}

void u2f_key_realize(USBDevice *dev, Error **errp)
{
    U2FKeyState *key = U2F_KEY(dev);
    U2FKeyClass *kc = U2F_KEY_GET_CLASS(key);
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    u2f_key_reset(key);
    // Before the model's realize: a model may send its first packet there.
    key->ep = usb_ep_get(dev, USB_TOKEN_IN, 1);
    if (kc->realize) {
        // A local error lets the model's failure be noticed even if the caller passed a null errp;
        // it is then handed on.
        Error *local = nullptr;
        kc->realize(key, &local);
        if (local) {
            error_propagate(errp, local);
            return;
        }
    }
}

void u2f_key_unrealize(USBDevice *dev)
{
    U2FKeyState *key = U2F_KEY(dev);
    U2FKeyClass *kc = U2F_KEY_GET_CLASS(key);
    if (kc->unrealize) {
        kc->unrealize(key);
    }
}

void u2f_key_handle_attach(USBDevice *dev)
{
    usb_desc_attach(dev);
}

// A start or end equal to the queue size would index past the array, so both must be below it. The
// count may equal it, which means a full queue. Returning -1 refuses the loaded state.
int u2f_key_post_load(void *opaque, int)
{
    U2FKeyState *key = static_cast<U2FKeyState *>(opaque);
    // Loaded indexes are outside input: keep them inside the queue.
    if (key->pending_in_start >= U2FHID_PENDING_IN_NUM || key->pending_in_end >= U2FHID_PENDING_IN_NUM ||
        key->pending_in_num > U2FHID_PENDING_IN_NUM) {
        return -1;
    }
    return 0;
}

// The endpoint pointer is not saved, since realize looks it up again on the receiving side.
const SavedStateField u2f_key_fields[] = {
    vmstate_nested("dev", offsetof(U2FKeyState, dev), sizeof(USBDevice), &vmstate_usb_device),
    vmstate_field("idle", offsetof(U2FKeyState, idle), 1, &vmstate_info_uint8),
    vmstate_field("pending_in", offsetof(U2FKeyState, pending_in), sizeof(((U2FKeyState *)nullptr)->pending_in),
                  &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("pending_in_start", offsetof(U2FKeyState, pending_in_start), 1, &vmstate_info_uint8),
    vmstate_field("pending_in_end", offsetof(U2FKeyState, pending_in_end), 1, &vmstate_info_uint8),
    vmstate_field("pending_in_num", offsetof(U2FKeyState, pending_in_num), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_u2f_key = {
    .name = "u2f-key",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = u2f_key_post_load,
    .fields = u2f_key_fields,
};

void u2f_key_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = u2f_key_realize;
    uc->unrealize = u2f_key_unrealize;
    uc->product_desc = "YAVO U2F USB key";
    uc->usb_desc = &desc_u2f_key;
    uc->handle_reset = u2f_key_handle_reset;
    uc->handle_control = u2f_key_handle_control;
    uc->handle_data = u2f_key_handle_data;
    uc->handle_attach = u2f_key_handle_attach;
    dc->desc = "YAVO U2F key";
    dc->vmsd = &vmstate_u2f_key;
}

// Abstract, so a derived model must be created instead. class_size makes room for the hooks of
// U2FKeyClass, which the code above tests for null before calling.
const TypeDescriptor u2f_key_info = {
    .name = TYPE_U2F_KEY,
    .parent = TYPE_USB_DEVICE,
    .instance_size = sizeof(U2FKeyState),
    .abstract = true,
    .class_size = sizeof(U2FKeyClass),
    .class_init = u2f_key_class_init,
};

void u2f_key_register_types(void)
{
    type_register_static(&u2f_key_info);
}

}  // namespace

// Called by key models to queue one packet for the guest. The bytes are copied, so the caller
// keeps its buffer. key->ep must be set, which realize does before it runs the model's hook.
void u2f_send_to_guest(U2FKeyState *key, const uint8_t packet[U2FHID_PACKET_SIZE])
{
    // When the queue is full the new packet is dropped without notice and the older ones stay. The
    // count is what tells full from empty, because start equals end in both cases.
    if (key->pending_in_num < U2FHID_PENDING_IN_NUM) {
        memcpy(key->pending_in[key->pending_in_end], packet, U2FHID_PACKET_SIZE);
        key->pending_in_end = (uint8_t)((key->pending_in_end + 1) % U2FHID_PENDING_IN_NUM);
        key->pending_in_num++;
    }
    // Done even when the packet was dropped, as a full queue still has data for the guest to
    // fetch.
    usb_wakeup(key->ep, 0);
}

type_init(u2f_key_register_types)
