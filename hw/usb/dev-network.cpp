// "usb-net": a USB Ethernet adapter with two configurations, CDC Ethernet
// (configuration 1) and RNDIS (configuration 2). It is a NIC of the net
// core: frames from bulk OUT go to the peer, frames from the peer wait in a
// one-frame buffer for bulk IN. In RNDIS mode the control pipe carries the
// RNDIS control messages and every frame is wrapped in a PACKET message.
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/usb/desc-builders.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// Data moves through two separate buffers in USBNetDevice. Bulk OUT packets collect in tx_buf
// until a short packet (CDC) or the length in the message (RNDIS) marks the end, and the frame
// then goes to the net core. usbnet_receive fills rx_buf and wakes bulk IN, which drains it and
// then lets the net core offer the next frame. RNDIS commands queue their answers, which the
// interrupt endpoint announces and a later control read fetches. In RNDIS mode, received frames
// are refused until the guest has sent a nonzero packet filter, so the control messages gate that
// path.
#define TYPE_USB_NET "usb-net"

// Size of both tx_buf and rx_buf, header included. In RNDIS mode the largest frame that can be
// received is therefore 2048 - 44 = 2004 bytes.
constexpr uint32_t NET_BUF_SIZE = 2048;
// Bytes that usbnet_receive puts in front of a frame. The data offset stored in the header counts
// from byte 8, so it is written as 44 - 8 = 36.
constexpr uint32_t RNDIS_HEADER_SIZE = 44;
// Responses queued and not fetched; a guest that keeps sending commands
// without reading the answers gets stalls instead of growing the queue.
constexpr unsigned MAX_RESPONSES = 64;

// INITIALIZE moves to 1, a SET of a nonzero packet filter to 2, a zero filter back to 1, and HALT
// to 0. usbnet_receive takes frames in RNDIS mode in state 2 alone.
enum {
    RNDIS_UNINITIALIZED = 0,
    RNDIS_INITIALIZED = 1,
    RNDIS_DATA_INITIALIZED = 2,
};

// A completion is the number of its request with the top bit set: QUERY is 4 and its completion
// 0x80000004. PACKET and HALT get no completion.
enum {
    RNDIS_PACKET_MSG = 1,
    RNDIS_INITIALIZE_MSG = 2,
    RNDIS_HALT_MSG = 3,
    RNDIS_QUERY_MSG = 4,
    RNDIS_SET_MSG = 5,
    RNDIS_RESET_MSG = 6,
    RNDIS_KEEPALIVE_MSG = 8,
    RNDIS_INITIALIZE_CMPLT = 0x80000002,
    RNDIS_QUERY_CMPLT = 0x80000004,
    RNDIS_SET_CMPLT = 0x80000005,
    RNDIS_RESET_CMPLT = 0x80000006,
    RNDIS_KEEPALIVE_CMPLT = 0x80000008,
};

constexpr uint32_t RNDIS_STATUS_SUCCESS = 0;
constexpr uint32_t RNDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;

enum {
    OID_GEN_SUPPORTED_LIST = 0x00010101,
    OID_GEN_HARDWARE_STATUS = 0x00010102,
    OID_GEN_MEDIA_SUPPORTED = 0x00010103,
    OID_GEN_MEDIA_IN_USE = 0x00010104,
    OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106,
    OID_GEN_LINK_SPEED = 0x00010107,
    OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A,
    OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B,
    OID_GEN_VENDOR_ID = 0x0001010C,
    OID_GEN_VENDOR_DESCRIPTION = 0x0001010D,
    OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E,
    OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111,
    OID_GEN_MAC_OPTIONS = 0x00010113,
    OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114,
    OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116,
    OID_GEN_PHYSICAL_MEDIUM = 0x00010202,
    OID_GEN_XMIT_OK = 0x00020101,
    OID_GEN_RCV_OK = 0x00020102,
    OID_GEN_XMIT_ERROR = 0x00020103,
    OID_GEN_RCV_ERROR = 0x00020104,
    OID_GEN_RCV_NO_BUFFER = 0x00020105,
    OID_802_3_PERMANENT_ADDRESS = 0x01010101,
    OID_802_3_CURRENT_ADDRESS = 0x01010102,
    OID_802_3_MULTICAST_LIST = 0x01010103,
    OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104,
    OID_802_3_MAC_OPTIONS = 0x01010105,
    OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101,
    OID_802_3_XMIT_ONE_COLLISION = 0x01020102,
    OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103,
};

// Also fixes the size of the answer buffer in the QUERY handler: 28 entries of 4 bytes make 112,
// the longest answer there is. An OID added here needs a case in usb_net_query_oid too.
const uint32_t supported_oids[] = {
    OID_GEN_SUPPORTED_LIST,        OID_GEN_HARDWARE_STATUS,      OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,          OID_GEN_MAXIMUM_FRAME_SIZE,   OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BLOCK_SIZE,   OID_GEN_RECEIVE_BLOCK_SIZE,   OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,    OID_GEN_VENDOR_DRIVER_VERSION, OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_MAXIMUM_TOTAL_SIZE,    OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_PHYSICAL_MEDIUM,
    OID_GEN_XMIT_OK,               OID_GEN_RCV_OK,               OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,        OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,     OID_802_3_MULTICAST_LIST,     OID_802_3_MAC_OPTIONS,
    OID_802_3_MAXIMUM_LIST_SIZE,   OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
};

constexpr char VENDOR_DESCRIPTION[] = "YAVO USB RNDIS Net";

// Class requests: bmRequestType << 8 | bRequest.
constexpr int SET_ETHERNET_PACKET_FILTER = 0x2143;
// For example, 0x2100 is bmRequestType 0x21 (class request to an interface, host to device) with
// bRequest 0; 0xA101 below is the device-to-host direction with bRequest 1.
constexpr int SEND_ENCAPSULATED_COMMAND = 0x2100;
constexpr int GET_ENCAPSULATED_RESPONSE = 0xA101;

// One queued control answer, allocated together with its bytes. The queue owns it until
// GET_ENCAPSULATED_RESPONSE or usb_net_free_responses frees it.
struct USBNetResponse {
    USBNetResponse *next;
    uint32_t length;
    uint8_t buf[];
};

struct USBNetDevice {
    USBDevice dev;
    // One of the RNDIS_*INITIALIZED states; it has no effect in the CDC configuration.
    uint32_t rndis_phase;
    uint32_t medium;
    // In units of 100 bit/s, as RNDIS reports it: 1000000 stands for 100 Mbit/s.
    uint32_t link_speed;
    uint32_t media_state;
    // The low 16 bits of the filter the guest set. Whether it is zero decides the phase; the
    // single bits are not used to sort frames.
    uint16_t packet_filter;
    uint32_t vendor_id;
    // Sent low byte first as bytes 2 and 3 of the CDC connection notification.
    uint16_t link_word;
    // Bytes collected in tx_buf, at most NET_BUF_SIZE. The bulk OUT handler subtracts it from the
    // size without a check and relies on that bound.
    uint32_t tx_len;
    uint8_t tx_buf[NET_BUF_SIZE];
    // Bytes of rx_buf already handed to the guest. The buffer counts as occupied while rx_len is
    // nonzero, even once rx_off has reached it.
    uint32_t rx_off;
    uint32_t rx_len;
    uint8_t rx_buf[NET_BUF_SIZE];
    USBEndpoint *interrupt_ep;
    USBEndpoint *bulk_in_ep;
    // Twelve hex digits without separators and the terminating NUL.
    char mac_string[13];
    NICState *nic;
    NICConfig conf;
    // Singly linked, oldest first. responses and responses_last are both null when the queue is
    // empty, and nresponses counts the entries; code that unlinks one must keep the three in step.
    USBNetResponse *responses;
    USBNetResponse *responses_last;
    unsigned nresponses;
    // A CDC frame longer than the buffer lost bytes: it is dropped when
    // it ends rather than sent cut short.
    bool tx_overflow;
};

USBNetDevice *USB_NET(const void *obj)
{
    return OBJECT_CHECK(USBNetDevice, obj, TYPE_USB_NET);
}

// ---------------------------------------------------------------------------
// Descriptors

enum {
    STR_MANUFACTURER = 1,
    STR_PRODUCT = 2,
    STR_ETHERNET_MACADDR = 3,
    STR_DATA_INTERFACE = 4,
    STR_CONTROL_INTERFACE = 5,
    STR_RNDIS_CONTROL = 6,
    STR_CDC_ETHERNET = 7,
    STR_SUBSET = 8,
    STR_RNDIS = 9,
    STR_SERIALNUMBER = 10,
};

// Indexed by the STR_ constants, so the order must match them; entry 0 is no string. The MAC
// address entry is a default that usb_net_realize replaces with the address of the NIC.
const USBDescStrings desc_strings = {
    nullptr,
    "YAVO",
    "RNDIS/YAVO USB Network Device",
    "400102030405",
    "YAVO USB Net Data Interface",
    "YAVO USB Net Control Interface",
    "YAVO USB Net RNDIS Control Interface",
    "YAVO USB Net CDC",
    "YAVO USB Net Subset",
    "YAVO USB Net RNDIS",
    "1",
};

const uint8_t cdc_header[] = {0x05, 0x24, 0x00, 0x10, 0x01};
const uint8_t cdc_call_mgmt[] = {0x05, 0x24, 0x01, 0x00, 0x01};
const uint8_t cdc_acm[] = {0x04, 0x24, 0x02, 0x00};
const uint8_t cdc_union[] = {0x05, 0x24, 0x06, 0x00, 0x01};
// Names the string that holds the MAC address, which is how a CDC Ethernet host learns it; an
// RNDIS host asks with a QUERY instead.
const uint8_t cdc_ethernet[] = {0x0d, 0x24, 0x0f, STR_ETHERNET_MACADDR, 0, 0, 0, 0, 0xea, 0x05, 0, 0, 0};

const USBDescOther rndis_control_descs[] = {
    {0, cdc_header}, {0, cdc_call_mgmt}, {0, cdc_acm}, {0, cdc_union},
};
const USBDescOther cdc_control_descs[] = {
    {0, cdc_header}, {0, cdc_union}, {0, cdc_ethernet},
};

constexpr USBDescEndpoint net_ep(uint8_t addr, uint8_t attrs, uint16_t mps, uint8_t interval)
{
    return usb_desc_endpoint(addr, attrs, mps, interval);
}

// Shared by the control interface of both configurations. The 8-byte notifications fit in one
// 16-byte packet.
const USBDescEndpoint status_eps[] = {net_ep(USB_DIR_IN | 1, USB_ENDPOINT_XFER_INT, 16, 32)};
// The bulk handlers test lengths against 64 to find the end of a CDC frame, so this packet size
// and those tests must change together.
const USBDescEndpoint data_eps[] = {
    net_ep(USB_DIR_IN | 2, USB_ENDPOINT_XFER_BULK, 64, 0),
    net_ep(2, USB_ENDPOINT_XFER_BULK, 64, 0),
};

constexpr USBDescIface net_iface(uint8_t nr, uint8_t alt, uint8_t neps, uint8_t cls, uint8_t sub, uint8_t proto,
                                 uint8_t istr, uint8_t ndesc, const USBDescOther *descs,
                                 const USBDescEndpoint *eps)
{
    return usb_desc_iface(nr, alt, neps, cls, sub, proto, eps, istr, ndesc, descs);
}

// The descriptor counts passed here (4, and 3 in the CDC table) must equal the lengths of the
// arrays they go with.
const USBDescIface rndis_ifaces[] = {
    net_iface(0, 0, 1, 0x02, 0x02, 0xff, STR_RNDIS_CONTROL, 4, rndis_control_descs, status_eps),
    net_iface(1, 0, 2, 0x0a, 0, 0, STR_DATA_INTERFACE, 0, nullptr, data_eps),
};
// The data interface has two alternate settings: setting 0 has no endpoints and setting 1 has the
// bulk pair. A CDC host selects setting 1 to start traffic.
const USBDescIface cdc_ifaces[] = {
    net_iface(0, 0, 1, 0x02, 0x06, 0, STR_CONTROL_INTERFACE, 3, cdc_control_descs, status_eps),
    net_iface(1, 0, 0, 0x0a, 0, 0, 0, 0, nullptr, nullptr),
    net_iface(1, 1, 2, 0x0a, 0, 0, STR_DATA_INTERFACE, 0, nullptr, data_eps),
};

// The first argument is the number of interfaces, while nif counts table entries. They differ for
// CDC, where alternate settings make 3 entries out of 2 interfaces.
constexpr USBDescConfig net_config(uint8_t value, uint8_t istr, uint8_t nif, const USBDescIface *ifs)
{
    return usb_desc_config(2, value, istr, 0xc0, 50, nif, ifs);
}

constexpr int CONFIG_CDC = 1;
constexpr int CONFIG_RNDIS = 2;

// RNDIS is listed first although its configuration value is 2. is_rndis compares the value, not
// the position in this table.
const USBDescConfig net_configs[] = {
    net_config(CONFIG_RNDIS, STR_RNDIS, 2, rndis_ifaces),
    net_config(CONFIG_CDC, STR_CDC_ETHERNET, 3, cdc_ifaces),
};

const USBDescDevice desc_device_net = {0x0200, 0x02, 0, 0, 64, 2, net_configs};

const USBDesc desc_net = {
    {0x0525, 0xa4a2, 0x0000, STR_MANUFACTURER, STR_PRODUCT, STR_SERIALNUMBER},
    &desc_device_net,
    nullptr,
    nullptr,
    desc_strings,
    nullptr,
};

// ---------------------------------------------------------------------------
// Helpers

bool is_rndis(USBNetDevice *s)
{
    return s->dev.configuration == CONFIG_RNDIS;
}

// Reads byte by byte, so the pointer needs no alignment and the host's byte order does not matter.
// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow an
// int. Bytes 02 00 00 80 give 0x80000002. The caller checks that four bytes are there.
uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

NetClientState *usb_net_nc(USBNetDevice *s)
{
    return yavo_get_queue(s->nic);
}

// Empties the frame buffer of bulk IN and lets the frames the net core
// holds for the NIC come again.
void usb_net_rx_reset(USBNetDevice *s)
{
    // Cleared before the flush: the flush may call usbnet_receive at once, and that refuses a
    // frame while rx_len is nonzero.
    s->rx_len = 0;
    s->rx_off = 0;
    yavo_flush_queued_packets(usb_net_nc(s));
}

// A new response of LENGTH zeroed bytes at the end of the queue, with its
// type and length filled in; null when the queue is full.
uint8_t *usb_net_queue_response(USBNetDevice *s, uint32_t type, uint32_t length)
{
    if (s->nresponses >= MAX_RESPONSES) {
        yavo_log_mask(LOG_GUEST_ERROR, "usbnet: too many RNDIS responses pending\n");
        return nullptr;
    }
    // Zeroed memory lets the callers leave out fields that are 0. LENGTH must be at least 8, as
    // type and length are written without a check.
    USBNetResponse *r = static_cast<USBNetResponse *>(g_malloc0(sizeof(USBNetResponse) + length));
    r->length = length;
    put_le32(r->buf, type);
    put_le32(r->buf + 4, length);
    // Taken before the new entry is linked. The interrupt endpoint NAKs while the queue is empty
    // and reports data otherwise, so a wakeup is needed just for the first entry.
    bool was_empty = s->responses == nullptr;
    if (s->responses_last) {
        s->responses_last->next = r;
    } else {
        s->responses = r;
    }
    s->responses_last = r;
    s->nresponses++;
    if (was_empty) {
        usb_wakeup(s->interrupt_ep, 0);
    }
    // The queue keeps ownership; the caller fills in the remaining fields through this pointer and
    // must not free it.
    return r->buf;
}

void usb_net_free_responses(USBNetDevice *s)
{
    while (s->responses) {
        USBNetResponse *r = s->responses;
        s->responses = r->next;
        g_free(r);
    }
    s->responses_last = nullptr;
    s->nresponses = 0;
}

// ---------------------------------------------------------------------------
// RNDIS control messages

// The answer to a QUERY for OID into OUT (room for 112 bytes): its length.
uint32_t usb_net_query_oid(USBNetDevice *s, uint32_t oid, uint8_t *out)
{
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST:
        // This is the answer that sets the 112-byte requirement on OUT.
        for (size_t i = 0; i < G_N_ELEMENTS(supported_oids); i++) {
            put_le32(out + 4 * i, supported_oids[i]);
        }
        return sizeof(supported_oids);
    case OID_GEN_HARDWARE_STATUS:
    case OID_GEN_PHYSICAL_MEDIUM:
    case OID_GEN_XMIT_OK:
    case OID_GEN_RCV_OK:
    case OID_GEN_XMIT_ERROR:
    case OID_GEN_RCV_ERROR:
    case OID_GEN_RCV_NO_BUFFER:
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS:
        // Status, medium and counters share a constant 0; the device keeps no statistics.
        put_le32(out, 0);
        return 4;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
        put_le32(out, s->medium);
        return 4;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
        // An Ethernet frame without its checksum: 14 bytes of header and 1500 of payload.
        put_le32(out, 1514);
        return 4;
    case OID_GEN_LINK_SPEED:
        put_le32(out, s->link_speed);
        return 4;
    case OID_GEN_VENDOR_ID:
        put_le32(out, s->vendor_id);
        return 4;
    case OID_GEN_VENDOR_DESCRIPTION:
        memcpy(out, VENDOR_DESCRIPTION, sizeof(VENDOR_DESCRIPTION));
        // The terminating NUL is part of the answer: 18 characters give 19 bytes.
        return sizeof(VENDOR_DESCRIPTION);
    case OID_GEN_CURRENT_PACKET_FILTER:
        put_le32(out, s->packet_filter);
        return 4;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        // A full frame with its RNDIS header: 1514 + 44 = 1558.
        put_le32(out, 1558);
        return 4;
    case OID_GEN_MAC_OPTIONS:
        put_le32(out, 18);
        return 4;
    case OID_GEN_MEDIA_CONNECT_STATUS:
        put_le32(out, s->media_state);
        return 4;
    case OID_GEN_VENDOR_DRIVER_VERSION:
        put_le32(out, 1);
        return 4;
    case OID_802_3_PERMANENT_ADDRESS:
    case OID_802_3_CURRENT_ADDRESS:
        memcpy(out, s->conf.macaddr.a, 6);
        return 6;
    case OID_802_3_MULTICAST_LIST:
        put_le32(out, 0xE0000000);
        return 4;
    case OID_802_3_MAXIMUM_LIST_SIZE:
        put_le32(out, 1);
        return 4;
    case OID_802_3_MAC_OPTIONS:
        return 0;
    default:
        fprintf(stderr, "usbnet: unknown OID 0x%08x\n", oid);
        // A length of 0 still leads to a QUERY completion, with an empty information buffer and
        // offset 0.
        return 0;
    }
}

// The information buffer of a QUERY or SET message MSG of LEN bytes lies
// inside the message: true, with its offset from the start of MSG.
bool usb_net_info_buffer(const uint8_t *msg, uint32_t len, uint64_t *start, uint32_t *buf_len)
{
    // The two fields read below end at byte 24.
    if (len < 24) {
        return false;
    }
    // Held in 64 bits, so that adding 8 and the length to values chosen by the guest cannot wrap
    // around and slip under LEN.
    uint64_t ilen = get_le32(msg + 16);
    uint64_t ioff = get_le32(msg + 20);
    // The offset counts from byte 8 of the message. A SET of 4 bytes with offset 20 starts at 28
    // and ends at 32, so it needs LEN of at least 32. The start must lie before the end of the
    // message even when the length is 0.
    if (ilen > len || ioff + 8 >= len || ioff + 8 + ilen > len) {
        return false;
    }
    *start = ioff + 8;
    *buf_len = (uint32_t)ilen;
    return true;
}

// One SEND_ENCAPSULATED_COMMAND of LEN bytes: true when it is accepted.
bool usb_net_rndis_command(USBNetDevice *s, const uint8_t *msg, uint32_t len)
{
    if (len < 4) {
        return false;
    }
    uint32_t type = get_le32(msg);
    // Every message but HALT and RESET carries a request id at 8.
    uint32_t request_id = len >= 12 ? get_le32(msg + 8) : 0;
    switch (type) {
    case RNDIS_INITIALIZE_MSG: {
        if (len < 12) {
            return false;
        }
        // The fields from byte 40 to 51 are not written below and stay zero.
        uint8_t *r = usb_net_queue_response(s, RNDIS_INITIALIZE_CMPLT, 52);
        if (!r) {
            return false;
        }
        s->rndis_phase = RNDIS_INITIALIZED;
        put_le32(r + 8, request_id);
        put_le32(r + 12, RNDIS_STATUS_SUCCESS);
        put_le32(r + 16, 1);   // major version
        put_le32(r + 20, 0);   // minor version
        put_le32(r + 24, 1);   // connectionless
        put_le32(r + 28, 0);   // 802.3
        put_le32(r + 32, 1);   // packets per transfer
        put_le32(r + 36, 1580);  // transfer size
        return true;
    }
    case RNDIS_HALT_MSG:
        s->rndis_phase = RNDIS_UNINITIALIZED;
        // HALT has no completion, so nothing is queued.
        return true;
    case RNDIS_QUERY_MSG: {
        uint64_t start;
        uint32_t ilen;
        if (!usb_net_info_buffer(msg, len, &start, &ilen)) {
            return false;
        }
        // As large as the longest answer. It is built on the stack first because the size of the
        // response to allocate depends on its length.
        uint8_t answer[sizeof(supported_oids)];
        uint32_t n = usb_net_query_oid(s, get_le32(msg + 12), answer);
        uint8_t *r = usb_net_queue_response(s, RNDIS_QUERY_CMPLT, 24 + n);
        if (!r) {
            return false;
        }
        put_le32(r + 8, request_id);
        put_le32(r + 12, RNDIS_STATUS_SUCCESS);
        put_le32(r + 16, n);
        // Counted from byte 8 again: 8 + 16 = 24, where the answer is copied. An empty answer has
        // offset 0. A link speed query gives n = 4 and a response of 28 bytes.
        put_le32(r + 20, n ? 16 : 0);
        memcpy(r + 24, answer, n);
        return true;
    }
    case RNDIS_SET_MSG: {
        uint64_t start;
        uint32_t ilen;
        if (!usb_net_info_buffer(msg, len, &start, &ilen)) {
            return false;
        }
        uint32_t oid = get_le32(msg + 12);
        // Checked before the response is queued, so that a rejected message leaves no completion
        // behind.
        if (oid == OID_GEN_CURRENT_PACKET_FILTER && ilen < 4) {
            // The filter is a 32-bit value: a shorter buffer has none.
            return false;
        }
        uint8_t *r = usb_net_queue_response(s, RNDIS_SET_CMPLT, 16);
        if (!r) {
            return false;
        }
        put_le32(r + 8, request_id);
        uint32_t status = RNDIS_STATUS_SUCCESS;
        if (oid == OID_GEN_CURRENT_PACKET_FILTER) {
            s->packet_filter = (uint16_t)get_le32(msg + start);
            // Decided on the 16 bits that were kept. A zero filter stops reception without a HALT,
            // and a later nonzero one resumes it.
            s->rndis_phase = s->packet_filter ? RNDIS_DATA_INITIALIZED : RNDIS_INITIALIZED;
        } else if (oid != OID_802_3_MULTICAST_LIST) {
            status = RNDIS_STATUS_NOT_SUPPORTED;
        }
        put_le32(r + 12, status);
        return true;
    }
    case RNDIS_RESET_MSG: {
        // Answers to commands from before the reset are discarded first, so the RESET completion
        // is the next thing the guest reads.
        usb_net_free_responses(s);
        s->tx_len = 0;
        s->tx_overflow = false;
        // Cannot be null: the queue was emptied just above, so the limit is not reached.
        uint8_t *r = usb_net_queue_response(s, RNDIS_RESET_CMPLT, 16);
        // The status sits at byte 8, where other completions have the request id, because RESET
        // carries none.
        put_le32(r + 8, RNDIS_STATUS_SUCCESS);
        put_le32(r + 12, 1);  // addressing reset
        // Drops a half-read frame too. The phase and the filter are left alone, so held frames can
        // refill the buffer at once if data was flowing.
        usb_net_rx_reset(s);
        return true;
    }
    case RNDIS_KEEPALIVE_MSG: {
        if (len < 12) {
            return false;
        }
        uint8_t *r = usb_net_queue_response(s, RNDIS_KEEPALIVE_CMPLT, 16);
        if (!r) {
            return false;
        }
        // The id is echoed so that the guest can match the answer to its request.
        put_le32(r + 8, request_id);
        put_le32(r + 12, RNDIS_STATUS_SUCCESS);
        return true;
    }
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "usbnet: unknown RNDIS message 0x%x\n", type);
        return false;
    }
}

// ---------------------------------------------------------------------------
// Control and data

void usb_net_handle_reset(USBDevice *)
{
}

void usb_net_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    USBNetDevice *s = USB_NET(dev);
    // Standard requests are served from the descriptors; a negative result leaves the class
    // requests for the switch below.
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case SET_ETHERNET_PACKET_FILTER:
        // In the CDC configuration the request succeeds and its value is ignored. In RNDIS it
        // leaves the switch and stalls.
        if (!is_rndis(s)) {
            return;
        }
        break;
    case SEND_ENCAPSULATED_COMMAND:
        if (!is_rndis(s) || value || index) {
            // Leads to the log line and the stall after the switch, as does the same check for the
            // response request.
            break;
        }
        if (!usb_net_rndis_command(s, data, (uint32_t)length)) {
            p->status = USB_RET_STALL;
        }
        return;
    case GET_ENCAPSULATED_RESPONSE: {
        if (!is_rndis(s) || value || index) {
            break;
        }
        USBNetResponse *r = s->responses;
        // With nothing queued the guest gets a single zero byte instead of a stall.
        if (!r || r->length == 0) {
            data[0] = 0;
            p->actual_length = 1;
        } else {
            s->responses = r->next;
            // The tail must not keep pointing at the entry freed below, since the next queued
            // response would be linked to it.
            if (!s->responses) {
                s->responses_last = nullptr;
            }
            s->nresponses--;
            // The response leaves the queue even if the guest asked for fewer bytes than it has;
            // what did not fit is lost.
            uint32_t n = r->length < (uint32_t)length ? r->length : (uint32_t)length;
            memcpy(data, r->buf, n);
            p->actual_length = (int)n;
            g_free(r);
        }
        return;
    }
    default:
        break;
    }
    fprintf(stderr, "usbnet: failed control transaction: request 0x%x value 0x%x index 0x%x length 0x%x\n",
            request, value, index, length);
    p->status = USB_RET_STALL;
}

void usb_net_handle_interrupt_in(USBNetDevice *s, USBPacket *p)
{
    if (usb_packet_size(p) < 8) {
        p->status = USB_RET_STALL;
        return;
    }
    uint8_t buf[8] = {};
    if (is_rndis(s)) {
        // The notification takes nothing from the queue. It repeats on later polls until control
        // reads have emptied the queue.
        if (!s->responses) {
            p->status = USB_RET_NAK;
            return;
        }
        buf[0] = 1;  // response available
    } else {
        // NETWORK_CONNECTION: connected.
        buf[0] = 0xa1;
        buf[1] = 0x00;
        buf[2] = (uint8_t)s->link_word;
        buf[3] = (uint8_t)(s->link_word >> 8);
        buf[4] = 1;
    }
    // The CDC notification is sent on each poll and does not NAK; the link is reported as
    // connected throughout.
    usb_packet_copy(p, buf, sizeof(buf));
}

void usb_net_handle_bulk_in(USBNetDevice *s, USBPacket *p)
{
    if (s->rx_len < s->rx_off) {
        usb_net_rx_reset(s);
        p->status = USB_RET_NAK;
        return;
    }
    if (s->rx_len == 0) {
        p->status = USB_RET_NAK;
        return;
    }
    // Zero when a frame was read to its end and waits for the closing empty packet; the copy then
    // moves nothing and the packet completes with length 0.
    size_t n = s->rx_len - s->rx_off;
    if (n > usb_packet_size(p)) {
        n = usb_packet_size(p);
    }
    usb_packet_copy(p, s->rx_buf + s->rx_off, n);
    s->rx_off += (uint32_t)n;
    if (s->rx_off >= s->rx_len) {
        // A CDC frame of a multiple of 64 bytes ends with a zero-length
        // packet: the buffer stays for it.
        if (is_rndis(s) || s->rx_len % 64 != 0 || n == 0) {
            usb_net_rx_reset(s);
        }
    }
}

void usb_net_send_frame(USBNetDevice *s, const uint8_t *buf, uint32_t len)
{
    yavo_send_packet(usb_net_nc(s), buf, (int)len);
}

// Takes at most one complete RNDIS message from the front of the OUT
// buffer: a valid PACKET message sends its data, any other is dropped.
void usb_net_rndis_tx(USBNetDevice *s)
{
    // Type and length must have arrived before the length can be read; a partial message stays for
    // the next OUT packet.
    if (s->tx_len < 8) {
        return;
    }
    uint32_t msg_len = get_le32(s->tx_buf + 4);
    // The lower bound also makes sure the message removed below covers at least its own type and
    // length.
    if (msg_len < 8 || msg_len > NET_BUF_SIZE) {
        // No message this long fits the buffer (nor this short): what was
        // collected cannot be parsed, so it goes.
        yavo_log_mask(LOG_GUEST_ERROR, "usbnet: bad RNDIS message length %u\n", msg_len);
        s->tx_len = 0;
        return;
    }
    if (s->tx_len < msg_len) {
        return;
    }
    // The offset and length fields end at byte 16. Shorter PACKET messages are removed like other
    // types.
    if (get_le32(s->tx_buf) == RNDIS_PACKET_MSG && msg_len >= 16) {
        uint64_t off = (uint64_t)get_le32(s->tx_buf + 8) + 8;
        uint64_t dlen = get_le32(s->tx_buf + 12);
        // 64-bit sums cannot wrap. A 60-byte frame behind the usual header has msg_len 104, off 44
        // and dlen 60: 44 + 60 = 104 just fits. An empty frame is not sent.
        if (off < msg_len && dlen < msg_len && off + dlen <= msg_len && dlen) {
            usb_net_send_frame(s, s->tx_buf + off, (uint32_t)dlen);
        }
    }
    // The start of a following message moves to the front, so that tx_buf begins on a message
    // again. The two ranges may overlap, hence memmove.
    memmove(s->tx_buf, s->tx_buf + msg_len, s->tx_len - msg_len);
    s->tx_len -= msg_len;
}

void usb_net_handle_bulk_out(USBNetDevice *s, USBPacket *p)
{
    size_t size = usb_packet_size(p);
    // Free room, 0 when the buffer is full.
    size_t n = NET_BUF_SIZE - s->tx_len;
    if (n > size) {
        n = size;
    }
    usb_packet_copy(p, s->tx_buf + s->tx_len, n);
    s->tx_len += (uint32_t)n;
    if (n < size) {
        // The excess is taken off the packet rather than refused, and the flag records that bytes
        // are missing.
        usb_packet_skip(p, size - n);
        s->tx_overflow = true;
    }
    if (is_rndis(s)) {
        // Runs before the overflow check: a full buffer holds the first message whole if its
        // length is valid, so that one is still handled before the rest goes.
        usb_net_rndis_tx(s);
        if (s->tx_overflow) {
            // Bytes behind the first message were lost: the rest of the
            // buffer no longer starts on a message.
            yavo_log_mask(LOG_GUEST_ERROR, "usbnet: RNDIS data over %u bytes dropped\n", NET_BUF_SIZE);
            s->tx_len = 0;
        }
        s->tx_overflow = false;
        return;
    }
    // A packet of full size means that the CDC frame goes on. A 1514-byte frame comes as 23
    // packets of 64 and one of 42, and that last one ends it; a 128-byte frame needs a zero-length
    // packet after its two full ones.
    if (size % 64 == 0 && size != 0) {
        return;
    }
    if (s->tx_overflow) {
        yavo_log_mask(LOG_GUEST_ERROR, "usbnet: frame over %u bytes dropped\n", NET_BUF_SIZE);
    } else if (s->tx_len) {
        usb_net_send_frame(s, s->tx_buf, s->tx_len);
    }
    // The overflow flag lasts until the end of the frame, so its remaining packets are swallowed
    // and the next frame starts with an empty buffer.
    s->tx_len = 0;
    s->tx_overflow = false;
}

void usb_net_handle_data(USBDevice *dev, USBPacket *p)
{
    USBNetDevice *s = USB_NET(dev);
    // The endpoint numbers are those of status_eps and data_eps: 1 for notifications, 2 for data
    // in both directions.
    if (p->pid == USB_TOKEN_IN && p->ep->nr == 1) {
        usb_net_handle_interrupt_in(s, p);
        return;
    }
    if (p->pid == USB_TOKEN_IN && p->ep->nr == 2) {
        usb_net_handle_bulk_in(s, p);
        return;
    }
    if (p->pid == USB_TOKEN_OUT && p->ep->nr == 2) {
        usb_net_handle_bulk_out(s, p);
        return;
    }
    fprintf(stderr, "usbnet: failed data transaction: pid 0x%x ep 0x%x len 0x%zx\n", p->pid, p->ep->nr,
            usb_packet_size(p));
    p->status = USB_RET_STALL;
}

// ---------------------------------------------------------------------------
// Net client

ssize_t usbnet_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    USBNetDevice *s = static_cast<USBNetDevice *>(yavo_get_nic_opaque(nc));
    if (s->dev.configuration == 0) {
        return -1;
    }
    bool rndis = is_rndis(s);
    if (rndis) {
        // The size check includes the header, so header and frame fit rx_buf together.
        if (s->rndis_phase != RNDIS_DATA_INITIALIZED || size + RNDIS_HEADER_SIZE > NET_BUF_SIZE) {
            return -1;
        }
    } else if (size > NET_BUF_SIZE) {
        return -1;
    }
    // One frame at a time: the buffer is still being read or waits for its closing empty packet.
    if (s->rx_len) {
        return 0;
    }
    uint8_t *dst = s->rx_buf;
    uint32_t total = (uint32_t)size;
    if (rndis) {
        // Header fields not set below, such as those for out-of-band data, must read as zero.
        memset(dst, 0, RNDIS_HEADER_SIZE);
        put_le32(dst, RNDIS_PACKET_MSG);
        put_le32(dst + 4, (uint32_t)size + RNDIS_HEADER_SIZE);
        put_le32(dst + 8, RNDIS_HEADER_SIZE - 8);
        put_le32(dst + 12, (uint32_t)size);
        dst += RNDIS_HEADER_SIZE;
        total += RNDIS_HEADER_SIZE;
    }
    memcpy(dst, buf, size);
    s->rx_len = total;
    s->rx_off = 0;
    // After rx_len and rx_off are set, so that a bulk IN retried by the wakeup finds the frame.
    usb_wakeup(s->bulk_in_ep, 0);
    return (ssize_t)size;
}

void usbnet_cleanup(NetClientState *nc)
{
    USBNetDevice *s = static_cast<USBNetDevice *>(yavo_get_nic_opaque(nc));
    // Tells usb_net_unrealize that the NIC is gone and must not be deleted again.
    s->nic = nullptr;
}

const NetClientOps net_usbnet_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = usbnet_receive,
    .cleanup = usbnet_cleanup,
};

// ---------------------------------------------------------------------------
// Life cycle

void usb_net_realize(USBDevice *dev, Error **)
{
    USBNetDevice *s = USB_NET(dev);
    DeviceState *d = DEVICE(dev);
    usb_desc_create_serial(dev);
    usb_desc_init(dev);

    s->rndis_phase = RNDIS_UNINITIALIZED;
    s->medium = 0;
    // Together with a media state of 0, which RNDIS reads as connected, the guest sees a 100
    // Mbit/s link that is up.
    s->link_speed = 1000000;
    s->media_state = 0;
    s->packet_filter = 0;
    s->vendor_id = 0x1234;
    s->link_word = 1;
    s->responses = nullptr;
    s->responses_last = nullptr;
    s->nresponses = 0;
    s->interrupt_ep = usb_ep_get(dev, USB_TOKEN_IN, 1);
    s->bulk_in_ep = usb_ep_get(dev, USB_TOKEN_IN, 2);

    // Before the NIC is created and the string is formatted, as both use the address.
    yavo_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = yavo_new_nic(&net_usbnet_info, &s->conf, object_get_typename(OBJECT(dev)), d->id,
                          &d->mem_reentrancy_guard, s);
    yavo_format_nic_info_str(usb_net_nc(s), s->conf.macaddr.a);
    const uint8_t *m = s->conf.macaddr.a;
    snprintf(s->mac_string, sizeof(s->mac_string), "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4],
             m[5]);
    usb_desc_set_string(dev, STR_ETHERNET_MACADDR, s->mac_string);
}

void usb_net_unrealize(USBDevice *dev)
{
    USBNetDevice *s = USB_NET(dev);
    // Responses the guest did not fetch would leak otherwise.
    usb_net_free_responses(s);
    if (s->nic) {
        yavo_del_nic(s->nic);
        s->nic = nullptr;
    }
}

void usb_net_instance_init(Object *obj)
{
    USBNetDevice *s = USB_NET(obj);
    // No boot order by default; set before the property is added, so that a value from the user
    // replaces it.
    s->conf.bootindex = -1;
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

const SavedStateField usb_net_fields[] = {vmstate_end_of_fields()};
// No device state is saved: the description marks the device as not migratable and has an empty
// field list.
const SavedStateDescription vmstate_usb_net = {
    .name = "usb-net",
    .not_migratable = true,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = usb_net_fields,
};

// The properties write into conf, which realize reads when it picks the address and creates the
// NIC.
const DeviceProperty net_properties[] = {
    DEFINE_NIC_PROPERTIES(USBNetDevice, conf),
};

void usb_net_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_net_realize;
    uc->unrealize = usb_net_unrealize;
    uc->handle_reset = usb_net_handle_reset;
    uc->handle_control = usb_net_handle_control;
    uc->handle_data = usb_net_handle_data;
    uc->product_desc = "YAVO USB Network Interface";
    uc->usb_desc = &desc_net;
    dc->categories |= 1ULL << DEVICE_CATEGORY_NETWORK;
    dc->fw_name = "network";
    dc->vmsd = &vmstate_usb_net;
    device_class_set_props(dc, net_properties);
}

const TypeDescriptor net_types[] = {
    {
        .name = TYPE_USB_NET,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBNetDevice),
        .instance_init = usb_net_instance_init,
        .class_init = usb_net_class_init,
    },
};

void usb_net_register_types(void)
{
    type_register_static_array(net_types, G_N_ELEMENTS(net_types));
}

}  // namespace

type_init(usb_net_register_types)
