// USB descriptors built from a device's constant tables, and the standard
// requests of chapter 9 (plus the Microsoft OS 1.0 vendor requests).
#include <glib.h>
#include <string.h>
#include <wchar.h>

#include "hw/usb/usb.h"

namespace {

// Makes usb_desc_endpoint add a six-byte companion after each endpoint. usb_desc_get_descriptor
// sets it when the current table has bcdUSB 0x0300 or more.
constexpr int USB_DESC_FLAG_SUPER = 1 << 1;
// Room for building a descriptor before it is cut to the guest's length. The builders return -1
// when they run out, so a larger configuration would need this raised.
constexpr size_t SCRATCH = 8192;

// Stores the low byte first whatever the host's byte order or the alignment of d: 0x1234 becomes
// 34 12.
void put16(uint8_t *d, uint16_t v)
{
    d[0] = (uint8_t)v;
    d[1] = (uint8_t)(v >> 8);
}

void put32(uint8_t *d, uint32_t v)
{
    put16(d, (uint16_t)v);
    put16(d + 2, (uint16_t)(v >> 16));
}

// Appends the capabilities that the speed tables call for, then goes back to fill in the total
// length and the count. High and super tables together give 5 + 7 + 10 = 22 bytes and two
// capabilities.
int usb_desc_bos(const USBDesc *desc, uint8_t *dest, size_t len)
{
    if (len < 5) {
        return -1;
    }
    dest[0] = 5;
    dest[1] = USB_DT_BOS;
    size_t pos = 5;
    int caps = 0;
    if (desc->high) {
        if (len < pos + 7) {
            return -1;
        }
        uint8_t *d = dest + pos;
        d[0] = 7;
        d[1] = USB_DT_DEVICE_CAPABILITY;
        d[2] = 2;
        put32(d + 3, 0x00000002);
        pos += 7;
        caps++;
    }
    if (desc->super) {
        if (len < pos + 10) {
            return -1;
        }
        uint8_t *d = dest + pos;
        d[0] = 10;
        d[1] = USB_DT_DEVICE_CAPABILITY;
        d[2] = 3;
        d[3] = 0;
        // One bit for each speed that has a table; full, high and super together give 0x0e.
        uint16_t speeds = 0;
        if (desc->full) speeds |= 1 << 1;
        if (desc->high) speeds |= 1 << 2;
        if (desc->super) speeds |= 1 << 3;
        put16(d + 4, speeds);
        // The lowest speed with a table, given as its bit number in speeds: a device with full and
        // high tables reports 1.
        d[6] = desc->full ? 1 : desc->high ? 2 : 3;
        d[7] = 0x0a;
        put16(d + 8, 0x0020);
        pos += 10;
        caps++;
    }
    put16(dest + 2, (uint16_t)pos);
    dest[4] = (uint8_t)caps;
    return (int)pos;
}

// The UTF-16LE bytes of a wide text with its terminator.
size_t put_wide(uint8_t *d, const wchar_t *s)
{
    size_t n = 0;
    // Testing after the write copies the terminator too, so an empty text still yields two bytes.
    do {
        put16(d + n, (uint16_t)*s);
        n += 2;
    } while (*s++);
    return n;
}

// Widens 8-bit text to 16-bit units, terminator included: "Label" gives 12 bytes. The cast to
// uint8_t keeps bytes above 0x7f from being sign-extended.
size_t put_ascii_wide(uint8_t *d, const char *s)
{
    size_t n = 0;
    do {
        put16(d + n, (uint8_t)*s);
        n += 2;
    } while (*s++);
    return n;
}

// Answers index 4 with the compatible ID and index 5 with the registry properties. Another index
// leaves size at 0, which still counts as success, with an empty reply.
int usb_desc_msos(const USBDesc *desc, USBPacket *p, int index, uint8_t *dest, size_t len)
{
    // Zeroed, so the gaps between the fields written below need no writes of their own.
    uint8_t *buf = static_cast<uint8_t *>(g_malloc0(4096));
    size_t size = 0;
    const USBDescMSOS *msos = desc->msos;
    // A 16-byte header and one 24-byte function section make up the 40 bytes.
    if (index == 4) {
        put32(buf, 40);
        put16(buf + 4, 0x0100);
        put16(buf + 6, 4);
        buf[8] = 1;
        uint8_t *f = buf + 16;
        f[0] = 0;
        f[1] = 0x01;
        if (msos->compatible_id) {
            strncpy(reinterpret_cast<char *>(f + 2), msos->compatible_id, 7);
        }
        size = 40;
    } else if (index == 5) {
        // The first ten bytes are kept for the header, which is written last because it holds the
        // total size and the number of sections.
        size_t pos = 10;
        int count = 0;
        if (msos->label) {
            // A section is its size, data type, name length, name, data length and data. The name
            // varies in length, so the offsets behind it are reckoned from nlen.
            uint8_t *s = buf + pos;
            put32(s + 4, 1);
            size_t nlen = put_ascii_wide(s + 10, "Label");
            put16(s + 8, (uint16_t)nlen);
            size_t dlen = put_wide(s + 14 + nlen, msos->label);
            put32(s + 10 + nlen, (uint32_t)dlen);
            put32(s, (uint32_t)(14 + nlen + dlen));
            pos += 14 + nlen + dlen;
            count++;
        }
        if (msos->selective_suspend_enabled) {
            uint8_t *s = buf + pos;
            put32(s + 4, 4);
            // 23 characters and the terminator make nlen 48, so this section takes 14 + 48 + 4 =
            // 66 bytes.
            size_t nlen = put_ascii_wide(s + 10, "SelectiveSuspendEnabled");
            put16(s + 8, (uint16_t)nlen);
            put32(s + 10 + nlen, 4);
            put32(s + 14 + nlen, 1);
            put32(s, (uint32_t)(14 + nlen + 4));
            pos += 14 + nlen + 4;
            count++;
        }
        put32(buf, (uint32_t)pos);
        put16(buf + 4, 0x0100);
        put16(buf + 6, 5);
        put16(buf + 8, (uint16_t)count);
        size = pos;
    }
    // The header keeps the full size even when the reply is cut, so a guest that reads the header
    // first learns how much to ask for.
    if (size > len) {
        size = len;
    }
    memcpy(dest, buf, size);
    g_free(buf);
    p->actual_length = (int32_t)size;
    return 0;
}

}  // namespace

// Joins the identity in id with the per-speed values in dev. Returns the length, or -1 with
// nothing written if len is too small.
int usb_desc_device(const USBDescID *id, const USBDescDevice *dev, bool msos, uint8_t *dest, size_t len)
{
    if (len < 0x12) {
        return -1;
    }
    uint16_t bcd = dev->bcdUSB;
    if (msos && bcd < 0x0200) {
        // Windows asks for MS OS descriptors only from USB 2.0 devices.
        bcd = 0x0200;
    }
    dest[0] = 0x12;
    dest[1] = USB_DT_DEVICE;
    put16(dest + 2, bcd);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    put16(dest + 8, id->idVendor);
    put16(dest + 10, id->idProduct);
    put16(dest + 12, id->bcdDevice);
    dest[14] = id->iManufacturer;
    dest[15] = id->iProduct;
    dest[16] = id->iSerialNumber;
    dest[17] = dev->bNumConfigurations;
    return 0x12;
}

// Tells the guest what the device would be at its other speed, so the caller passes that speed's
// table. Identity and string indexes have no place in it.
int usb_desc_device_qualifier(const USBDescDevice *dev, uint8_t *dest, size_t len)
{
    if (len < 0x0a) {
        return -1;
    }
    dest[0] = 0x0a;
    dest[1] = USB_DT_DEVICE_QUALIFIER;
    put16(dest + 2, dev->bcdUSB);
    dest[4] = dev->bDeviceClass;
    dest[5] = dev->bDeviceSubClass;
    dest[6] = dev->bDeviceProtocol;
    dest[7] = dev->bMaxPacketSize0;
    dest[8] = dev->bNumConfigurations;
    dest[9] = 0;
    return 0x0a;
}

// Writes the header, the interface groups and then the ungrouped interfaces back to back. A
// failure in a nested builder is passed on, with dest left partly filled.
int usb_desc_config(const USBDescConfig *conf, int flags, uint8_t *dest, size_t len)
{
    if (len < 9) {
        return -1;
    }
    dest[0] = 9;
    dest[1] = USB_DT_CONFIG;
    dest[4] = conf->bNumInterfaces;
    dest[5] = conf->bConfigurationValue;
    dest[6] = conf->iConfiguration;
    dest[7] = conf->bmAttributes;
    dest[8] = conf->bMaxPower;
    size_t wlen = 9;
    for (int i = 0; i < conf->nif_groups; i++) {
        // Each builder gets the room that is left and returns no more than that, so len - wlen
        // cannot wrap below zero.
        int rc = usb_desc_iface_group(&conf->if_groups[i], flags, dest + wlen, len - wlen);
        if (rc < 0) {
            return rc;
        }
        wlen += (size_t)rc;
    }
    for (int i = 0; i < conf->nif; i++) {
        int rc = usb_desc_iface(&conf->ifs[i], flags, dest + wlen, len - wlen);
        if (rc < 0) {
            return rc;
        }
        wlen += (size_t)rc;
    }
    // The total is known only now. For the stereo audio device it is 9 + 52 + 9 + 43 = 113:
    // header, control interface, idle setting and streaming setting.
    put16(dest + 2, (uint16_t)wlen);
    return (int)wlen;
}

// The association has to stand directly before the interfaces it groups, so both are written here
// and the returned length covers both.
int usb_desc_iface_group(const USBDescIfaceAssoc *iad, int flags, uint8_t *dest, size_t len)
{
    if (len < 8) {
        return -1;
    }
    dest[0] = 8;
    dest[1] = USB_DT_INTERFACE_ASSOC;
    dest[2] = iad->bFirstInterface;
    dest[3] = iad->bInterfaceCount;
    dest[4] = iad->bFunctionClass;
    dest[5] = iad->bFunctionSubClass;
    dest[6] = iad->bFunctionProtocol;
    dest[7] = iad->iFunction;
    size_t pos = 8;
    for (int i = 0; i < iad->nif; i++) {
        int rc = usb_desc_iface(&iad->ifs[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += (size_t)rc;
    }
    return (int)pos;
}

// Puts the class-specific descriptors between the interface and its endpoints. bNumEndpoints is
// both the value reported and the number of entries read from eps, so the two must agree.
int usb_desc_iface(const USBDescIface *iface, int flags, uint8_t *dest, size_t len)
{
    if (len < 9) {
        return -1;
    }
    dest[0] = 9;
    dest[1] = USB_DT_INTERFACE;
    dest[2] = iface->bInterfaceNumber;
    dest[3] = iface->bAlternateSetting;
    dest[4] = iface->bNumEndpoints;
    dest[5] = iface->bInterfaceClass;
    dest[6] = iface->bInterfaceSubClass;
    dest[7] = iface->bInterfaceProtocol;
    dest[8] = iface->iInterface;
    size_t pos = 9;
    for (int i = 0; i < iface->ndesc; i++) {
        int rc = usb_desc_other(&iface->descs[i], dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += (size_t)rc;
    }
    for (int i = 0; i < iface->bNumEndpoints; i++) {
        int rc = usb_desc_endpoint(&iface->eps[i], flags, dest + pos, len - pos);
        if (rc < 0) {
            return rc;
        }
        pos += (size_t)rc;
    }
    return (int)pos;
}

// Writes up to three descriptors in a row: the endpoint, its super-speed companion and the
// class-specific extra. Room for the sum is checked first, so a failure writes nothing.
int usb_desc_endpoint(const USBDescEndpoint *ep, int flags, uint8_t *dest, size_t len)
{
    size_t bLength = ep->is_audio ? 9 : 7;
    // The extra descriptor starts with its own length, so no separate size is kept for it.
    size_t extralen = ep->extra ? ep->extra[0] : 0;
    size_t superlen = (flags & USB_DESC_FLAG_SUPER) ? 6 : 0;
    if (len < bLength + extralen + superlen) {
        return -1;
    }
    dest[0] = (uint8_t)bLength;
    dest[1] = USB_DT_ENDPOINT;
    dest[2] = ep->bEndpointAddress;
    dest[3] = ep->bmAttributes;
    put16(dest + 4, ep->wMaxPacketSize);
    dest[6] = ep->bInterval;
    if (ep->is_audio) {
        dest[7] = ep->bRefresh;
        dest[8] = ep->bSynchAddress;
    }
    // The companion has to follow its endpoint directly, which is why extra is placed behind
    // superlen.
    if (superlen) {
        uint8_t *d = dest + bLength;
        d[0] = 6;
        d[1] = USB_DT_ENDPOINT_COMPANION;
        d[2] = ep->bMaxBurst;
        d[3] = ep->bmAttributes_super;
        put16(d + 4, ep->wBytesPerInterval);
    }
    if (ep->extra) {
        memcpy(dest + bLength + superlen, ep->extra, extralen);
    }
    return (int)(bLength + extralen + superlen);
}

// A length of 0 means that the first byte of the data gives the size. An explicit length can cover
// several descriptors stored back to back.
int usb_desc_other(const USBDescOther *desc, uint8_t *dest, size_t len)
{
    size_t bLength = desc->length ? desc->length : desc->data[0];
    if (len < bLength) {
        return -1;
    }
    memcpy(dest, desc->data, bLength);
    return (int)bLength;
}

// Strings set at run time come before the constant table, so a generated serial number hides the
// table's text. Returns 0, not -1, when neither has a text.
int usb_desc_string(USBDevice *dev, int index, uint8_t *dest, size_t len)
{
    if (len < 4) {
        return -1;
    }
    // Index 0 is not a text but the list of languages, here the one code 0x0409, US English.
    if (index == 0) {
        dest[0] = 4;
        dest[1] = USB_DT_STRING;
        dest[2] = 0x09;
        dest[3] = 0x04;
        return 4;
    }
    const char *str = usb_desc_get_string(dev, (uint8_t)index);
    if (!str) {
        const USBDesc *desc = usb_device_get_usb_desc(dev);
        if (desc->str) {
            str = desc->str[index & 0xff];
        }
    }
    if (!str) {
        return 0;
    }
    // Two bytes for each character and two for the header: "MSFT100Q" gives 18.
    uint8_t bLength = (uint8_t)((strlen(str) + 1) * 2);
    dest[0] = bLength;
    dest[1] = USB_DT_STRING;
    size_t i = 0, pos = 2;
    // Goes on in steps of two and stops at the end of the descriptor or of the buffer, so no
    // character is split.
    while (pos + 1 < bLength && pos + 1 < len) {
        dest[pos++] = (uint8_t)str[i++];
        dest[pos++] = 0;
    }
    return (int)pos;
}

// Keeps its own copy of str, so the caller may free theirs. An index already present gets its text
// replaced, which keeps indexes unique in the list.
void usb_desc_set_string(USBDevice *dev, uint8_t index, const char *str)
{
    for (USBDescString *s = dev->strings; s; s = s->next) {
        if (s->index == index) {
            g_free(s->str);
            s->str = g_strdup(str);
            return;
        }
    }
    USBDescString *s = g_new0(USBDescString, 1);
    s->index = index;
    s->str = g_strdup(str);
    s->next = dev->strings;
    dev->strings = s;
}

// The text still belongs to the list and is freed when the same index is set again, so callers
// must not free or keep it.
const char *usb_desc_get_string(USBDevice *dev, uint8_t index)
{
    for (USBDescString *s = dev->strings; s; s = s->next) {
        if (s->index == index) {
            return s->str;
        }
    }
    return nullptr;
}

// Picks the table for dev->speed and puts the device into its unconfigured state. dev->device
// becomes null if desc has no table for that speed.
void usb_desc_setdefaults(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    switch (dev->speed) {
    case USB_SPEED_LOW:
    case USB_SPEED_FULL:
        dev->device = desc->full;
        break;
    case USB_SPEED_HIGH:
        dev->device = desc->high;
        break;
    case USB_SPEED_SUPER:
        dev->device = desc->super;
        break;
    }
    dev->configuration = 0;
    dev->ninterfaces = 0;
    dev->config = nullptr;
    for (int i = 0; i < USB_MAX_INTERFACES; i++) {
        dev->altsetting[i] = 0;
        dev->ifaces[i] = nullptr;
    }
}

void usb_desc_init(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    dev->speed = USB_SPEED_FULL;
    dev->speedmask = 0;
    if (desc->full) dev->speedmask |= USB_SPEED_MASK_FULL;
    if (desc->high) dev->speedmask |= USB_SPEED_MASK_HIGH;
    if (desc->super) dev->speedmask |= USB_SPEED_MASK_SUPER;
    // Needs both a table and the enabling flag. The in-use flag set here later opens the vendor
    // requests and raises a low bcdUSB.
    if (desc->msos && (dev->flags & (1u << USB_DEV_FLAG_MSOS_DESC_ENABLE))) {
        dev->flags |= 1u << USB_DEV_FLAG_MSOS_DESC_IN_USE;
        // Windows reads string 0xee to detect these descriptors. Its last letter, Q, is 0x51, the
        // request code that usb_desc_handle_control then answers.
        usb_desc_set_string(dev, 0xee, "MSFT100Q");
    }
    usb_desc_setdefaults(dev);
}

// The speed may differ by now from the full speed that usb_desc_init assumed, so the table is
// chosen again.
void usb_desc_attach(USBDevice *dev)
{
    usb_desc_setdefaults(dev);
}

// Uses the user's serial number if there is one. Otherwise it joins the table's text, the
// controller's path and the port's path, so that devices on different ports differ. The descriptor
// tables must be in place before the call.
void usb_desc_create_serial(USBDevice *dev)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    int index = desc->id.iSerialNumber;
    if (dev->serial) {
        usb_desc_set_string(dev, (uint8_t)index, dev->serial);
        return;
    }
    assert(index != 0 && desc->str[index] != nullptr);
    DeviceState *hcd = dev->ydev.parent_bus->parent;
    char *path = hcd ? ydev_get_dev_path(hcd) : nullptr;
    char *serial = path ? g_strdup_printf("%s-%s-%s", desc->str[index], path, dev->port->path)
                        : g_strdup_printf("%s-%s", desc->str[index], dev->port->path);
    usb_desc_set_string(dev, (uint8_t)index, serial);
    g_free(path);
    g_free(serial);
}

// Finds the table entry for the interface and setting, then renews the endpoint state and tells
// the device. Returns -1 with nothing changed if the device is unconfigured or has no such entry.
int usb_desc_set_interface(USBDevice *dev, int index, int value)
{
    if (!dev->config) {
        return -1;
    }
    const USBDescIface *iface = nullptr;
    for (int g = 0; g < dev->config->nif_groups && !iface; g++) {
        for (int i = 0; i < dev->config->if_groups[g].nif; i++) {
            const USBDescIface *c = &dev->config->if_groups[g].ifs[i];
            if (c->bInterfaceNumber == index && c->bAlternateSetting == value) {
                iface = c;
                break;
            }
        }
    }
    for (int i = 0; i < dev->config->nif && !iface; i++) {
        const USBDescIface *c = &dev->config->ifs[i];
        if (c->bInterfaceNumber == index && c->bAlternateSetting == value) {
            iface = c;
        }
    }
    // Must come before the writes below, which use index in arrays of USB_MAX_INTERFACES entries.
    if (!iface || index < 0 || index >= USB_MAX_INTERFACES) {
        return -1;
    }
    int old = dev->altsetting[index];
    dev->altsetting[index] = value;
    dev->ifaces[index] = iface;
    usb_ep_init(dev);
    // Goes through the other interfaces too, because usb_ep_init is called for the whole device
    // and their endpoints need their values again.
    for (int i = 0; i < dev->ninterfaces; i++) {
        const USBDescIface *f = dev->ifaces[i];
        // Happens while usb_desc_set_config sets the interfaces one by one and the later ones have
        // no entry yet.
        if (!f) {
            continue;
        }
        for (int e = 0; e < f->bNumEndpoints; e++) {
            const USBDescEndpoint *ep = &f->eps[e];
            int pid = (ep->bEndpointAddress & USB_DIR_IN) ? USB_TOKEN_IN : USB_TOKEN_OUT;
            int nr = ep->bEndpointAddress & 0x0f;
            if (nr == 0) {
                continue;
            }
            // The low two bits are the transfer type: 0x0d gives 1, isochronous.
            usb_ep_set_type(dev, pid, nr, ep->bmAttributes & 0x03);
            usb_ep_set_ifnum(dev, pid, nr, f->bInterfaceNumber);
            usb_ep_set_max_packet_size(dev, pid, nr, ep->wMaxPacketSize);
            usb_ep_set_max_streams(dev, pid, nr, ep->bmAttributes_super);
        }
    }
    // Selecting the setting already in force renews the endpoints but does not call the device.
    if (old != value) {
        usb_device_set_interface(dev, index, old, value);
    }
    return 0;
}

namespace {

int usb_desc_set_config(USBDevice *dev, int value)
{
    if (value == 0) {
        dev->configuration = 0;
        dev->ninterfaces = 0;
        dev->config = nullptr;
    } else {
        for (int i = 0; i < dev->device->bNumConfigurations; i++) {
            if (dev->device->confs[i].bConfigurationValue == value) {
                dev->configuration = value;
                dev->ninterfaces = dev->device->confs[i].bNumInterfaces;
                assert(dev->ninterfaces <= USB_MAX_INTERFACES);
                dev->config = &dev->device->confs[i];
            }
        }
    }
    // Needs config and ninterfaces from above, and takes interface numbers to run from 0 without
    // gaps.
    for (int i = 0; i < dev->ninterfaces; i++) {
        usb_desc_set_interface(dev, i, 0);
    }
    // Clears what a configuration with more interfaces left behind. After value 0 that is the
    // whole of both arrays.
    for (int i = dev->ninterfaces; i < USB_MAX_INTERFACES; i++) {
        dev->altsetting[i] = 0;
        dev->ifaces[i] = nullptr;
    }
    return 0;
}

}  // namespace

// The high byte of value is the type and the low byte the index: 0x0302 asks for string 2. On
// success the size of the reply goes to p->actual_length.
int usb_desc_get_descriptor(USBDevice *dev, USBPacket *p, int value, uint8_t *dest, size_t len)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    bool msos = dev->flags & (1u << USB_DEV_FLAG_MSOS_DESC_IN_USE);
    uint8_t type = (uint8_t)(value >> 8);
    uint8_t index = (uint8_t)value;
    // Null when that table is absent, which makes both other-speed requests fail.
    const USBDescDevice *other_dev = dev->speed == USB_SPEED_HIGH ? desc->full : desc->high;
    int flags = dev->device->bcdUSB >= 0x0300 ? USB_DESC_FLAG_SUPER : 0;
    // Built at full size first, so a short request gets the start of a complete descriptor instead
    // of a failure.
    uint8_t *buf = static_cast<uint8_t *>(g_malloc0(SCRATCH));
    int ret = -1;
    switch (type) {
    case USB_DT_DEVICE:
        ret = usb_desc_device(&desc->id, dev->device, msos, buf, SCRATCH);
        break;
    case USB_DT_CONFIG:
        if (index < dev->device->bNumConfigurations) {
            ret = usb_desc_config(dev->device->confs + index, flags, buf, SCRATCH);
        }
        break;
    case USB_DT_STRING:
        ret = usb_desc_string(dev, index, buf, SCRATCH);
        break;
    case USB_DT_DEVICE_QUALIFIER:
        if (other_dev) {
            ret = usb_desc_device_qualifier(other_dev, buf, SCRATCH);
        }
        break;
    case USB_DT_OTHER_SPEED_CONFIG:
        if (other_dev && index < other_dev->bNumConfigurations) {
            ret = usb_desc_config(other_dev->confs + index, flags, buf, SCRATCH);
            if (ret > 1) {
                buf[1] = USB_DT_OTHER_SPEED_CONFIG;
            }
        }
        break;
    case USB_DT_BOS:
        ret = usb_desc_bos(desc, buf, SCRATCH);
        break;
    case USB_DT_DEBUG:
        break;
    default:
        fprintf(stderr, "%s: %d unknown type %d (len %zd)\n", "usb_desc_get_descriptor", dev->addr, type,
                (ssize_t)len);
        break;
    }
    if (ret > 0) {
        // Guests commonly read the first nine bytes of a configuration to learn its total length,
        // then ask again for the whole.
        if ((size_t)ret > len) {
            ret = (int)len;
        }
        memcpy(dest, buf, (size_t)ret);
        p->actual_length = ret;
        ret = 0;
    }
    g_free(buf);
    return ret;
}

// The high byte of request is the request type, the low byte the code. A negative result means not
// handled here, upon which usb-audio tries its class requests.
int usb_desc_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    const USBDesc *desc = usb_device_get_usb_desc(dev);
    assert(desc != nullptr);
    switch (request) {
    case 0x0005:  // SET_ADDRESS
        dev->addr = (uint8_t)value;
        return 0;
    case 0x8006:  // GET_DESCRIPTOR
        return usb_desc_get_descriptor(dev, p, value, data, (size_t)length);
    case 0x8008:  // GET_CONFIGURATION
        data[0] = dev->config ? dev->config->bConfigurationValue : 0;
        p->actual_length = 1;
        return 0;
    case 0x0009:  // SET_CONFIGURATION
        return usb_desc_set_config(dev, value);
    case 0x8000: {  // GET_STATUS, device
        const USBDescConfig *config = dev->config ? dev->config : &dev->device->confs[0];
        data[0] = 0;
        // 0x40 marks a self-powered configuration. The audio device's 0xc0 contains it, so bit 0
        // is reported.
        if (config->bmAttributes & 0x40) {
            data[0] |= 1 << 0;
        }
        if (dev->remote_wakeup) {
            data[0] |= 1 << 1;
        }
        data[1] = 0;
        p->actual_length = 2;
        return 0;
    }
    case 0x0001:  // CLEAR_FEATURE, device
        if (value == 1) {
            dev->remote_wakeup = 0;
            return 0;
        }
        return -1;
    case 0x0003:  // SET_FEATURE, device
        if (value == 1) {
            dev->remote_wakeup = 1;
            return 0;
        }
        return -1;
    case 0x0030:  // SET_SEL
    case 0x0031:  // SET_ISOCH_DELAY
        return dev->speed == USB_SPEED_SUPER ? 0 : -1;
    case 0x810a:  // GET_INTERFACE
        // ninterfaces is 0 while the device is unconfigured, so the request fails then.
        if (index < 0 || index >= dev->ninterfaces) {
            return -1;
        }
        data[0] = (uint8_t)dev->altsetting[index];
        p->actual_length = 1;
        return 0;
    case 0x010b:  // SET_INTERFACE
        return usb_desc_set_interface(dev, index, value);
    case 0xc051:
    case 0xc151:
        if (desc->msos && (dev->flags & (1u << USB_DEV_FLAG_MSOS_DESC_IN_USE))) {
            return usb_desc_msos(desc, p, index, data, (size_t)length);
        }
        return -1;
    default:
        return -1;
    }
}
