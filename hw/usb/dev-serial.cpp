// USB serial adapters on a character device: "usb-serial" (an FTDI FT232
// as far as a guest driver can tell) and "usb-braille" (the same with the
// identity of a braille display). Bytes the guest sends on bulk OUT go to
// the character device; bytes from it wait in a ring and come back on bulk
// IN behind FTDI's two status bytes. FTDI's vendor requests set the line
// parameters and modem lines of the character device; flow control, the
// event and error characters and the latency are kept and reported only.
#include <errno.h>
#include <string.h>

#include "chardev/char.h"
#include "hw/char/serial.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/usb/desc-builders.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Two bulk pipes are joined to a character device. Guest output is written straight through
// without a buffer, while input from the back end enters a ring in USBSerialState and leaves on IN
// transfers in chunks that start with two status bytes. Flow from the back end is throttled by the
// free room in the ring, and a completed IN transfer asks for more. Vendor control requests change
// the line settings or the ring between transfers. Unless told to stay plugged, the device
// attaches and detaches as the back end opens and closes. The two concrete types share this code
// and differ in descriptor and properties.
#define TYPE_USB_SERIAL "usb-serial-dev"

// Eight chunks of 62 data bytes: a full ring fills a 512-byte IN transfer exactly, as 8 * (62 + 2)
// = 512.
constexpr unsigned RECV_BUF = 496;
// The bulk packet size of the endpoints. FTDI drivers expect the two status bytes at the start of
// each such packet.
constexpr size_t MAX_CHUNK = 64;

// FTDI requests (bmRequestType << 8 | bRequest).
constexpr int FTDI_RESET = 0x4000;
constexpr int FTDI_SET_MDM_CTRL = 0x4001;
constexpr int FTDI_SET_FLOW_CTRL = 0x4002;
constexpr int FTDI_SET_BAUD = 0x4003;
constexpr int FTDI_SET_DATA = 0x4004;
constexpr int FTDI_GET_MDM_ST = 0xc005;
constexpr int FTDI_SET_EVENT_CHR = 0x4006;
constexpr int FTDI_SET_ERROR_CHR = 0x4007;
constexpr int FTDI_SET_LATENCY = 0x4009;
constexpr int FTDI_GET_LATENCY = 0xc00a;
// Built in the same way as the FTDI numbers, so that one switch can handle both.
constexpr int ENDPOINT_CLEAR_FEATURE = (USB_RECIP_ENDPOINT << 8) | USB_REQ_CLEAR_FEATURE;

constexpr int FTDI_RESET_SIO = 0;
constexpr int FTDI_RESET_RX = 1;
// Bits in the high byte of the value say which lines to change; FTDI_RTS and FTDI_DTR in the low
// byte give the new levels.
constexpr int FTDI_SET_RTS = 0x200;
constexpr int FTDI_SET_DTR = 0x100;
constexpr int FTDI_RTS = 0x2;
constexpr int FTDI_DTR = 0x1;
constexpr int FTDI_XON_XOFF_HS = 0x400;

// Line status and modem status bits.
constexpr uint8_t FTDI_BI = 0x10;
constexpr uint8_t FTDI_THRE = 0x20;
constexpr uint8_t FTDI_TEMT = 0x40;
constexpr uint8_t FTDI_CTS = 0x10;
constexpr uint8_t FTDI_DSR = 0x20;
constexpr uint8_t FTDI_RI = 0x40;
constexpr uint8_t FTDI_RLSD = 0x80;

struct USBSerialState {
    USBDevice dev;
    USBEndpoint *intr;
    uint8_t recv_buf[RECV_BUF];
    // Index of the oldest byte, kept below RECV_BUF. recv_used counts the bytes from there on,
    // wrapping at the end, so the next free place is (recv_ptr + recv_used) % RECV_BUF.
    uint16_t recv_ptr;
    uint16_t recv_used;
    uint8_t event_chr;
    uint8_t error_chr;
    // Holds FTDI_BI from a break event until an IN packet reports it.
    uint8_t event_trigger;
    bool always_plugged;
    uint8_t flow_control;
    uint8_t xon, xoff;
    // Kept between requests because baud rate and data format arrive separately, while the back
    // end is given the whole set.
    SerialParams params;
    uint32_t latency;
    CharFrontend cs;
};

USBSerialState *USB_SERIAL(const void *obj)
{
    return OBJECT_CHECK(USBSerialState, obj, TYPE_USB_SERIAL);
}

// Indexes into desc_strings below; the order of the two must agree.
enum { STR_MANUFACTURER = 1, STR_PRODUCT_SERIAL, STR_PRODUCT_BRAILLE, STR_SERIALNUMBER };

const USBDescStrings desc_strings = {
    nullptr, "YAVO", "YAVO USB SERIAL", "YAVO USB BAUM BRAILLE", "1",
};

constexpr USBDescEndpoint bulk_ep(uint8_t addr)
{
    return usb_desc_endpoint(addr, USB_ENDPOINT_XFER_BULK, 64);
}

// IN on endpoint 1 and OUT on endpoint 2, the numbers usb_serial_handle_data checks for.
const USBDescEndpoint serial_eps[] = {bulk_ep(USB_DIR_IN | 0x01), bulk_ep(0x02)};

const USBDescIface serial_ifaces[] = {usb_desc_iface(0, 0, 2, 0xff, 0xff, 0xff, serial_eps)};

const USBDescConfig serial_configs[] = {usb_desc_config(1, 1, 0, 0xa0, 50, 1, serial_ifaces)};
const USBDescDevice serial_device = {0x0200, 0, 0, 0, 8, 1, serial_configs};

const USBDesc desc_serial = {{0x0403, 0x6001, 0x0400, STR_MANUFACTURER, STR_PRODUCT_SERIAL, STR_SERIALNUMBER},
                             &serial_device, nullptr, nullptr, desc_strings, nullptr};
// Differs from desc_serial in the product id and product string alone; configuration and endpoints
// are shared.
const USBDesc desc_braille = {{0x0403, 0xfe72, 0x0400, STR_MANUFACTURER, STR_PRODUCT_BRAILLE, STR_SERIALNUMBER},
                              &serial_device, nullptr, nullptr, desc_strings, nullptr};

void usb_serial_clear(USBSerialState *s)
{
    s->recv_ptr = 0;
    s->recv_used = 0;
}

// Shared by the USB bus reset, FTDI's own reset request and realize. Line parameters, latency and
// the error character are not touched.
void usb_serial_reset(USBSerialState *s)
{
    s->event_chr = 0x0d;
    s->event_trigger = 0;
    usb_serial_clear(s);
    s->flow_control = 0;
}

void usb_serial_handle_reset(USBDevice *dev)
{
    usb_serial_reset(USB_SERIAL(dev));
}

// The first status byte: the modem lines the character device reports
// (carrier, DSR and CTS up when it cannot tell), with bit 0 set.
uint8_t usb_get_modem_lines(USBSerialState *s)
{
    int flags = 0;
    // Just -ENOTSUP selects the assumed lines; after another error the flags stay 0 and the lines
    // read as down.
    if (yavo_chr_fe_ioctl(&s->cs, CHR_IOCTL_SERIAL_GET_TIOCM, &flags) == -ENOTSUP) {
        return FTDI_CTS | FTDI_DSR | FTDI_RLSD;
    }
    uint8_t ret = 0;
    ret |= (flags & CHR_TIOCM_CTS) ? FTDI_CTS : 0;
    ret |= (flags & CHR_TIOCM_DSR) ? FTDI_DSR : 0;
    ret |= (flags & CHR_TIOCM_RI) ? FTDI_RI : 0;
    ret |= (flags & CHR_TIOCM_CAR) ? FTDI_RLSD : 0;
    return ret;
}

// The divisor is a 14-bit whole part plus eighths, so the rate is 24000000 / (8 * divisor +
// eighths). For 9600 baud the value is 0x4138: divisor 0x138 = 312, code 1 gives 4 eighths, and
// 24000000 / 2500 = 9600.
void usb_serial_set_baud(USBSerialState *s, int value, int index)
{
    static const int subdivisors8[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    // Bits 14 and 15 of the value and bit 0 of the index form the code; the table turns it into
    // eighths, which are not in numeric order.
    int subdivisor = subdivisors8[((value & 0xc000) >> 14) | ((index & 1) << 2)];
    int divisor = value & 0x3fff;
    // 0 and 1 are special: 3 and 2 MBd.
    if (subdivisor == 0 && divisor == 1) {
        subdivisor = 4;
    }
    if (subdivisor == 0 && divisor == 0) {
        divisor = 1;
    }
    s->params.speed = (48000000 / 2) / (8 * divisor + subdivisor);
    yavo_chr_fe_ioctl(&s->cs, CHR_IOCTL_SERIAL_SET_PARAMS, &s->params);
}

// False for parities and stop bits an FTDI cannot do.
bool usb_serial_set_data(USBSerialState *s, int value)
{
    int data_bits = value & 0xff;
    // Other sizes fall back to 8 bits instead of being refused.
    s->params.data_bits = data_bits == 7 || data_bits == 8 ? data_bits : 8;
    // Bits 8 to 10 select the parity, and bits 11 and 12 the stop bits. 0x1107 means 7 data bits,
    // odd parity and 2 stop bits.
    switch (value & 0x700) {
    case 0x000:
        s->params.parity = 'N';
        break;
    case 0x100:
        s->params.parity = 'O';
        break;
    case 0x200:
        s->params.parity = 'E';
        break;
    default:
        return false;
    }
    switch (value & 0x1800) {
    case 0x0000:
        s->params.stop_bits = 1;
        break;
    case 0x1000:
        s->params.stop_bits = 2;
        break;
    default:
        return false;
    }
    yavo_chr_fe_ioctl(&s->cs, CHR_IOCTL_SERIAL_SET_PARAMS, &s->params);
    return true;
}

void usb_serial_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                               uint8_t *data)
{
    USBSerialState *s = USB_SERIAL(dev);
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case ENDPOINT_CLEAR_FEATURE:
        // Accepted with nothing to do: the device keeps no halt state of its own.
        break;
    case FTDI_RESET:
        switch (value) {
        case FTDI_RESET_SIO:
            usb_serial_reset(s);
            break;
        case FTDI_RESET_RX:
            usb_serial_clear(s);
            break;
        default:
            // Nothing waits to be sent: purging the transmit side is a no-op.
            break;
        }
        break;
    case FTDI_SET_MDM_CTRL: {
        int flags = 0;
        // The current lines are read first so that those the request does not mention keep their
        // level. If the read is not supported, flags starts from 0.
        yavo_chr_fe_ioctl(&s->cs, CHR_IOCTL_SERIAL_GET_TIOCM, &flags);
        // 0x0101 raises DTR and leaves RTS alone; 0x0200 lowers RTS and leaves DTR alone.
        if (value & FTDI_SET_RTS) {
            flags = (value & FTDI_RTS) ? flags | CHR_TIOCM_RTS : flags & ~CHR_TIOCM_RTS;
        }
        if (value & FTDI_SET_DTR) {
            flags = (value & FTDI_DTR) ? flags | CHR_TIOCM_DTR : flags & ~CHR_TIOCM_DTR;
        }
        yavo_chr_fe_ioctl(&s->cs, CHR_IOCTL_SERIAL_SET_TIOCM, &flags);
        break;
    }
    case FTDI_SET_FLOW_CTRL:
        s->flow_control = (uint8_t)(index >> 8);
        // The value holds the two characters in this mode alone: 0x1311 gives xon 0x11 and xoff
        // 0x13. Other modes keep the old pair.
        if (index & FTDI_XON_XOFF_HS) {
            s->xon = (uint8_t)(value & 0xff);
            s->xoff = (uint8_t)(value >> 8);
        }
        break;
    case FTDI_SET_BAUD:
        usb_serial_set_baud(s, value, index);
        break;
    case FTDI_SET_DATA:
        if (!usb_serial_set_data(s, value)) {
            p->status = USB_RET_STALL;
        }
        break;
    case FTDI_GET_MDM_ST:
        // Bit 0 is added here, and likewise in usb_serial_token_in. The second byte reports an
        // empty transmitter, which fits a device that writes guest data through at once.
        data[0] = usb_get_modem_lines(s) | 1;
        data[1] = FTDI_THRE | FTDI_TEMT;
        p->actual_length = 2;
        break;
    case FTDI_SET_EVENT_CHR:
        s->event_chr = (uint8_t)value;
        break;
    case FTDI_SET_ERROR_CHR:
        s->error_chr = (uint8_t)value;
        break;
    case FTDI_SET_LATENCY:
        s->latency = (uint32_t)value;
        break;
    case FTDI_GET_LATENCY:
        data[0] = (uint8_t)s->latency;
        p->actual_length = 1;
        break;
    default:
        p->status = USB_RET_STALL;
        break;
    }
}

// An IN packet: a pending break alone, else chunks of the two status bytes
// and up to 62 bytes of the ring; nothing to say NAKs.
void usb_serial_token_in(USBSerialState *s, USBPacket *p)
{
    size_t room = usb_packet_size(p);
    // Room for the status bytes alone could carry no data.
    if (room <= 2) {
        p->status = USB_RET_NAK;
        return;
    }
    uint8_t header[2] = {(uint8_t)(usb_get_modem_lines(s) | 1), 0};
    if (s->event_trigger & FTDI_BI) {
        // Cleared as it is reported, so one break event marks one packet. Bytes in the ring wait
        // for the next IN.
        s->event_trigger &= (uint8_t)~FTDI_BI;
        header[1] = FTDI_BI;
        usb_packet_copy(p, header, 2);
        return;
    }
    if (!s->recv_used) {
        p->status = USB_RET_NAK;
        return;
    }
    // With 100 bytes waiting and 128 bytes of room, the first chunk is 2 + 62 and the second 2 +
    // 38. The condition on room leaves at least one data byte for a chunk, so the loop always
    // advances.
    while (s->recv_used && room > 2) {
        size_t len = room < MAX_CHUNK ? room : MAX_CHUNK;
        len = len - 2 < s->recv_used ? len - 2 : s->recv_used;
        usb_packet_copy(p, header, 2);
        // The data may wrap at the end of the ring, so it is copied in up to two pieces.
        size_t first = RECV_BUF - s->recv_ptr;
        if (first > len) {
            first = len;
        }
        usb_packet_copy(p, s->recv_buf + s->recv_ptr, first);
        if (len > first) {
            usb_packet_copy(p, s->recv_buf, len - first);
        }
        s->recv_used = (uint16_t)(s->recv_used - len);
        s->recv_ptr = (uint16_t)((s->recv_ptr + len) % RECV_BUF);
        room -= len + 2;
    }
    // The ring has room again; the back end may have stopped when usb_serial_can_read returned 0.
    yavo_chr_fe_accept_input(&s->cs);
}

void usb_serial_handle_data(USBDevice *dev, USBPacket *p)
{
    USBSerialState *s = USB_SERIAL(dev);
    unsigned devep = p->ep->nr;
    switch (p->pid) {
    case USB_TOKEN_OUT:
        if (devep != 2) {
            p->status = USB_RET_STALL;
            return;
        }
        for (unsigned i = 0; i < p->iov.niov; i++) {
            yavo_chr_fe_write_all(&s->cs, static_cast<const uint8_t *>(p->iov.iov[i].iov_base),
                                  (int)p->iov.iov[i].iov_len);
        }
        // The loop reads the packet's buffers directly instead of through usb_packet_copy, so the
        // count is stored by hand.
        p->actual_length = (int)p->iov.size;
        break;
    case USB_TOKEN_IN:
        if (devep != 1) {
            p->status = USB_RET_STALL;
            return;
        }
        usb_serial_token_in(s, p);
        break;
    default:
        p->status = USB_RET_STALL;
        break;
    }
}

int usb_serial_can_read(void *opaque)
{
    USBSerialState *s = static_cast<USBSerialState *>(opaque);
    // While unplugged no input is accepted, so it stays with the back end instead of filling the
    // ring.
    if (!s->dev.attached) {
        return 0;
    }
    return (int)(RECV_BUF - s->recv_used);
}

void usb_serial_read(void *opaque, const uint8_t *buf, int size)
{
    USBSerialState *s = static_cast<USBSerialState *>(opaque);
    if (size <= 0) {
        return;
    }
    size_t n = (size_t)size;
    size_t free_room = RECV_BUF - s->recv_used;
    // Keeps recv_used within RECV_BUF whatever the caller passes; bytes beyond the free room are
    // dropped.
    if (n > free_room) {
        n = free_room;
    }
    size_t start = (s->recv_ptr + s->recv_used) % RECV_BUF;
    // With recv_ptr 480, recv_used 10 and 20 new bytes, start is 490: 6 bytes go to the end of the
    // ring and 14 to its beginning.
    size_t first = RECV_BUF - start < n ? RECV_BUF - start : n;
    memcpy(s->recv_buf + start, buf, first);
    memcpy(s->recv_buf, buf + first, n - first);
    s->recv_used = (uint16_t)(s->recv_used + n);
    usb_wakeup(s->intr, 0);
}

void usb_serial_event(void *opaque, ChardevEvent event)
{
    USBSerialState *s = static_cast<USBSerialState *>(opaque);
    switch (event) {
    case CHARDEV_EVENT_BREAK:
        s->event_trigger |= FTDI_BI;
        break;
    case CHARDEV_EVENT_OPENED:
        if (!s->always_plugged && !s->dev.attached) {
            Error *err = nullptr;
            if (!usb_device_attach(&s->dev, &err)) {
                // An event has no caller to hand the error to, so it is reported here.
                error_report_err(err);
            }
        }
        break;
    case CHARDEV_EVENT_CLOSED:
        if (!s->always_plugged && s->dev.attached) {
            usb_device_detach(&s->dev);
        }
        break;
    default:
        break;
    }
}

void usb_serial_realize(USBDevice *dev, Error **errp)
{
    USBSerialState *s = USB_SERIAL(dev);
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    // Plugging follows the back end, so the device is attached further down or by an OPENED event.
    dev->auto_attach = 0;
    if (!yavo_chr_fe_backend_connected(&s->cs)) {
        error_setg(errp, "Property chardev is required");
        return;
    }
    if (!usb_check_attach(dev, errp)) {
        return;
    }
    // Set before the handlers are installed, as usb_serial_read wakes this endpoint.
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, 1);
    yavo_chr_fe_set_handlers(&s->cs, usb_serial_can_read, usb_serial_read, usb_serial_event, nullptr, s, nullptr,
                             true);
    usb_serial_reset(s);
    // An OPENED event may have attached the device already once the handlers were in place, hence
    // the check of attached.
    if ((s->always_plugged || yavo_chr_fe_backend_open(&s->cs)) && !dev->attached) {
        if (!usb_device_attach(dev, errp)) {
            return;
        }
    }
}

void usb_serial_unrealize(USBDevice *dev)
{
    yavo_chr_fe_deinit(&USB_SERIAL(dev)->cs, false);
}

// -usbdevice braille: a usb-braille on a "braille" character device; no
// device when that back end cannot be made.
USBDevice *usb_braille_init(void)
{
    Chardev *cdev = yavo_chr_new("braille", "braille", nullptr);
    if (!cdev) {
        return nullptr;
    }
    USBDevice *dev = USB_DEVICE(ydev_new("usb-braille"));
    ydev_prop_set_chr(&dev->ydev, "chardev", cdev);
    // The device is returned with its chardev set but not yet realized.
    return dev;
}

const SavedStateField usb_serial_fields[] = {vmstate_end_of_fields()};
const SavedStateDescription vmstate_usb_serial = {
    .name = "usb-serial",
    .not_migratable = true,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = usb_serial_fields,
};

const DeviceProperty serial_properties[] = {
    DEFINE_PROP_CHR("chardev", USBSerialState, cs),
    DEFINE_PROP_BOOL("always-plugged", USBSerialState, always_plugged, false),
};
// Without always-plugged, a braille display is present just while its back end is open.
const DeviceProperty braille_properties[] = {
    DEFINE_PROP_CHR("chardev", USBSerialState, cs),
};

// Runs for the abstract base type. The subclasses inherit these handlers and add their descriptor
// and property list.
void usb_serial_dev_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_serial_realize;
    uc->unrealize = usb_serial_unrealize;
    uc->handle_reset = usb_serial_handle_reset;
    uc->handle_control = usb_serial_handle_control;
    uc->handle_data = usb_serial_handle_data;
    dc->vmsd = &vmstate_usb_serial;
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

void usb_serial_class_init(ObjectClass *klass, void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->product_desc = "YAVO USB Serial";
    uc->usb_desc = &desc_serial;
    device_class_set_props(DEVICE_CLASS(klass), serial_properties);
}

void usb_braille_class_init(ObjectClass *klass, void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->product_desc = "YAVO USB Braille";
    uc->usb_desc = &desc_braille;
    device_class_set_props(DEVICE_CLASS(klass), braille_properties);
}

const TypeDescriptor usb_serial_types[] = {
    {
        .name = TYPE_USB_SERIAL,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBSerialState),
        .abstract = true,
        .class_init = usb_serial_dev_class_init,
    },
    {.name = "usb-serial", .parent = TYPE_USB_SERIAL, .class_init = usb_serial_class_init},
    {.name = "usb-braille", .parent = TYPE_USB_SERIAL, .class_init = usb_braille_class_init},
};

void usb_serial_register_types(void)
{
    type_register_static_array(usb_serial_types, sizeof(usb_serial_types) / sizeof(usb_serial_types[0]));
    // Connects the -usbdevice name "braille" to the function that also creates the back end.
    usb_legacy_register("usb-braille", "braille", usb_braille_init);
}

}  // namespace

type_init(usb_serial_register_types)
