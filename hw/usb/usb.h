// The USB core: the bus and its ports, the device base type, packets and
// endpoints with the generic control pipe, descriptors and the standard
// requests, packet mapping onto guest memory and traffic capture. Host
// controllers create a bus and register ports; devices derive from
// "usb-device". Everything runs under the big lock.
#pragma once

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "hw/core/ydev.h"
#include "util/iov.h"

// Packets flow from a host controller through a port to the device sitting on it, and reach their
// target through the endpoint they carry, which points back to its device. A device's class
// supplies the hooks, and the usb_device_* dispatchers are the way to call them. Descriptors are
// constant tables shared by all devices of a type, while a device keeps only pointers into them
// plus its current configuration and alternate settings. A packet is initialised, then set up with
// an endpoint, given buffers and handled, and its result is left in status and actual_length.
typedef struct USBBus USBBus;
typedef struct USBBusOps USBBusOps;
typedef struct USBPort USBPort;
typedef struct USBPortOps USBPortOps;
typedef struct USBDevice USBDevice;
typedef struct USBDeviceClass USBDeviceClass;
typedef struct USBPacket USBPacket;
typedef struct USBEndpoint USBEndpoint;
typedef struct USBDesc USBDesc;
typedef struct USBDescID USBDescID;
typedef struct USBDescDevice USBDescDevice;
typedef struct USBDescConfig USBDescConfig;
typedef struct USBDescIfaceAssoc USBDescIfaceAssoc;
typedef struct USBDescIface USBDescIface;
typedef struct USBDescEndpoint USBDescEndpoint;
typedef struct USBDescOther USBDescOther;
typedef struct USBDescMSOS USBDescMSOS;
typedef struct USBDescString USBDescString;
typedef struct DmaScatterList DmaScatterList;
typedef struct Monitor Monitor;

#define TYPE_USB_BUS "usb-bus"
#define TYPE_USB_DEVICE "usb-device"

// These values double as shift counts for the masks below, so renumbering one moves its mask bit
// too.
enum {
    USB_SPEED_LOW = 0,
    USB_SPEED_FULL = 1,
    USB_SPEED_HIGH = 2,
    USB_SPEED_SUPER = 3,
};
// A mask can hold several speeds at once: full and high together are 0x2 | 0x4 = 0x6. Never
// compare a mask with a plain speed value; USB_SPEED_HIGH is 2, which as a mask means full speed.
#define USB_SPEED_MASK_LOW (1 << USB_SPEED_LOW)
#define USB_SPEED_MASK_FULL (1 << USB_SPEED_FULL)
#define USB_SPEED_MASK_HIGH (1 << USB_SPEED_HIGH)
#define USB_SPEED_MASK_SUPER (1 << USB_SPEED_SUPER)

enum {
    USB_STATE_NOTATTACHED = 0,
    USB_STATE_ATTACHED = 1,
    USB_STATE_DEFAULT = 3,
};

// Bits of USBDevice.flags.
enum {
    // These are bit numbers, not masks, so a test has to shift: flags & (1u << n). Used directly
    // as a mask, this one would be 0 and never match.
    USB_DEV_FLAG_IS_HOST = 0,
    USB_DEV_FLAG_MSOS_DESC_ENABLE = 1,
    USB_DEV_FLAG_MSOS_DESC_IN_USE = 2,
    USB_DEV_FLAG_IS_SCSI_STORAGE = 3,
};

// Token bytes as on the wire: the low nibble is the packet id and the high nibble its complement,
// as in 0x69 with 9 = 1001 and 6 = 0110. They are unrelated to USB_DIR_IN, which belongs to
// request types and endpoint addresses.
#define USB_TOKEN_SETUP 0x2d
#define USB_TOKEN_IN 0x69
#define USB_TOKEN_OUT 0xe1

// The four real types equal the low two bits of an endpoint's bmAttributes. The usb-audio endpoint
// has 0x0d, and 0x0d & 3 = 1, isochronous. 255 lies outside that range, so it cannot be mistaken
// for a type.
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3
#define USB_ENDPOINT_XFER_INVALID 255
#define USB_INTERFACE_INVALID 255

// Failures are negative and therefore never look like a byte count. A packet keeps its count
// separately in actual_length.
#define USB_RET_SUCCESS 0
#define USB_RET_NODEV (-1)
#define USB_RET_NAK (-2)
#define USB_RET_STALL (-3)
#define USB_RET_BABBLE (-4)
#define USB_RET_IOERROR (-5)
#define USB_RET_ASYNC (-6)
#define USB_RET_ADD_TO_QUEUE (-7)
#define USB_RET_REMOVE_FROM_QUEUE (-8)

// Endpoint 0 has its own field, ep_ctl, so the arrays of this size serve numbers 1 to 15. Indexing
// them with the bare endpoint number would run past the end at 15.
#define USB_MAX_ENDPOINTS 15
#define USB_MAX_INTERFACES 16
// A setup packet can ask for up to 65535 bytes, far more than data_buf holds, so a control length
// has to be checked against this size before the buffer is used.
#define USB_CTRL_BUF_SIZE 4096

enum {
    SETUP_STATE_IDLE = 0,
    SETUP_STATE_SETUP = 1,
    SETUP_STATE_DATA = 2,
    SETUP_STATE_ACK = 3,
    SETUP_STATE_PARAM = 4,
};

// Standard request codes: bmRequestType << 8 | bRequest.
#define USB_DIR_IN 0x80
// The request type byte is direction in bit 7, type in bits 5 and 6, and recipient in the low
// bits. A class read from an interface is 0x80 | 0x20 | 0x01 = 0xa1, the value the usb-audio test
// sends.
#define USB_TYPE_CLASS (0x01 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02
#define USB_RECIP_OTHER 0x03
#define USB_TYPE_STANDARD 0x00
// These form the low byte of a combined code: GET_DESCRIPTOR read from the device is 0x80 << 8 |
// 0x06 = 0x8006.
#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_SET_DESCRIPTOR 0x07
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0a
#define USB_REQ_SET_INTERFACE 0x0b
#define USB_REQ_SET_SEL 0x30
#define USB_REQ_SET_ISOCH_DELAY 0x31

// In GET_DESCRIPTOR the type is the high byte of the request's value and the index the low byte,
// so 0x0304 asks for string 4.
#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05
#define USB_DT_DEVICE_QUALIFIER 0x06
#define USB_DT_OTHER_SPEED_CONFIG 0x07
#define USB_DT_DEBUG 0x0a
#define USB_DT_INTERFACE_ASSOC 0x0b
#define USB_DT_BOS 0x0f
#define USB_DT_DEVICE_CAPABILITY 0x10
#define USB_DT_ENDPOINT_COMPANION 0x30

// ---------------------------------------------------------------------------
// Small intrusive list of packets (endpoint queues).

typedef struct USBPacketList {
    // The links live in the packets themselves (q_next and q_prev), so a packet can be on only one
    // such list at a time and must be unlinked before its memory goes away.
    USBPacket *first;
    USBPacket *last;
} USBPacketList;

// ---------------------------------------------------------------------------
// Descriptors (constant tables owned by the device types)

struct USBDescID {
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    // The i-fields here and in the structs below are string indexes, not text; 0 means that there
    // is no string.
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
};

struct USBDescOther {
    uint8_t length;  // 0: the first data byte
    const uint8_t *data;
};

struct USBDescEndpoint {
    // Bit 7 is the direction and the low four bits the number: 0x01 is endpoint 1 OUT, 0x81 is
    // endpoint 1 IN.
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
    uint8_t bRefresh;
    uint8_t bSynchAddress;
    // Audio class endpoint descriptors have 9 bytes instead of 7, the last two being bRefresh and
    // bSynchAddress. The usb-audio test expects 9, 5, 0x01, 0x0d, 192, 0, 1, 0, 0.
    bool is_audio;
    // The struct holds no length for these bytes.
    const uint8_t *extra;
    // From here on the values belong to the SuperSpeed companion descriptor. The burst is stored
    // minus one, so 0 means one packet.
    uint8_t bMaxBurst;
    uint8_t bmAttributes_super;
    uint16_t wBytesPerInterval;
};

// One entry describes one alternate setting, so several entries may share a bInterfaceNumber.
// bNumEndpoints counts eps and ndesc counts descs; a count that disagrees with its table reads
// past it.
struct USBDescIface {
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
    uint8_t ndesc;
    const USBDescOther *descs;
    const USBDescEndpoint *eps;
};

struct USBDescIfaceAssoc {
    uint8_t bFirstInterface;
    uint8_t bInterfaceCount;
    uint8_t bFunctionClass;
    uint8_t bFunctionSubClass;
    uint8_t bFunctionProtocol;
    uint8_t iFunction;
    uint8_t nif;
    const USBDescIface *ifs;
};

struct USBDescConfig {
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    // Bit 7 is always set by the standard and bit 6 means self-powered, hence the 0xc0 in the
    // usb-audio test.
    uint8_t bmAttributes;
    // In units of 2 mA, or 8 mA at SuperSpeed.
    uint8_t bMaxPower;
    uint8_t nif_groups;
    const USBDescIfaceAssoc *if_groups;
    // Counts the entries of ifs, alternates included, so it can exceed bNumInterfaces: the stereo
    // usb-audio configuration reports 2 interfaces but carries three interface descriptors.
    uint8_t nif;
    const USBDescIface *ifs;
};

struct USBDescDevice {
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    // Bytes up to high speed, but a power of two at SuperSpeed, where 9 stands for 512.
    uint8_t bMaxPacketSize0;
    uint8_t bNumConfigurations;
    const USBDescConfig *confs;
};

struct USBDescMSOS {
    const char *compatible_id;
    // The width of wchar_t depends on the platform, so this text cannot be copied byte for byte
    // into UTF-16 descriptor data.
    const wchar_t *label;
    bool selective_suspend_enabled;
};

// With 256 entries any uint8_t index stays in bounds. Entries that an initialiser leaves out are
// null.
typedef const char *USBDescStrings[256];

struct USBDesc {
    USBDescID id;
    const USBDescDevice *full;
    const USBDescDevice *high;
    const USBDescDevice *super;
    const char *const *str;  // a USBDescStrings table: 256 entries by string index
    const USBDescMSOS *msos;
};

// Strings set on a single device go in a list like this one, because the table in USBDesc is
// constant and shared.
struct USBDescString {
    uint8_t index;
    char *str;
    USBDescString *next;
};

// ---------------------------------------------------------------------------
// Endpoints and packets

struct USBEndpoint {
    uint8_t nr;
    uint8_t pid;
    uint8_t type;
    uint8_t ifnum;
    int32_t max_packet_size;
    int32_t max_streams;
    bool pipeline;
    bool halted;
    // Lets code that holds only a packet find its device, which is why usb_cancel_packet takes no
    // device.
    USBDevice *dev;
    USBPacketList queue;
};

// UNDEFINED is 0, so a zero-filled packet starts out in that state.
typedef enum USBPacketState {
    USB_PACKET_UNDEFINED = 0,
    USB_PACKET_SETUP,
    USB_PACKET_QUEUED,
    USB_PACKET_ASYNC,
    USB_PACKET_COMPLETE,
    USB_PACKET_CANCELED,
} USBPacketState;

struct USBPacket {
    int32_t pid;
    uint64_t id;
    USBEndpoint *ep;
    uint32_t stream;
    YAVOIOVector iov;
    uint64_t parameter;
    bool short_not_ok;
    bool int_req;
    int32_t status;
    // Bytes moved so far. Copies continue from here, so the room left is usb_packet_size minus
    // this.
    int32_t actual_length;
    USBPacketState state;
    bool initialised;
    USBPacket *q_next;
    USBPacket *q_prev;
};

// ---------------------------------------------------------------------------
// Bus, ports, devices

struct USBPortOps {
    // The callbacks receive only the port; an implementation gets back to its own state through
    // port->opaque.
    void (*attach)(USBPort *port);
    void (*detach)(USBPort *port);
    void (*child_detach)(USBPort *port, USBDevice *child);
    void (*wakeup)(USBPort *port);
    void (*complete)(USBPort *port, USBPacket *p);
};

struct USBPort {
    USBDevice *dev;
    int speedmask;
    int hubcount;
    char path[16];
    const USBPortOps *ops;
    void *opaque;
    int index;
    USBPort *next;  // in the bus's free or used list
};

struct USBBusOps {
    bool (*register_companion)(USBBus *bus, USBPort *ports[], uint32_t portcount, uint32_t firstport,
                               Error **errp);
    void (*wakeup_endpoint)(USBBus *bus, USBEndpoint *ep, unsigned int stream);
};

struct USBBus {
    // Being first, it shares its address with the USBBus, which is what lets a base pointer be
    // converted to the bus and back.
    BusState ybus;
    const USBBusOps *ops;
    int busnr;
    // The counts have to change together with the two lists below. A port has a single next link,
    // so it is on one list or the other, never both.
    int nfree;
    int nused;
    USBPort *free_first;
    USBPort *used_first;
    USBBus *next;
};

struct USBDevice {
    DeviceState ydev;
    USBPort *port;
    char *port_path;
    char *serial;
    void *opaque;
    uint32_t flags;
    char *pcap_filename;
    FILE *pcap;
    int speed;
    int speedmask;
    uint8_t addr;
    char product_desc[32];
    int auto_attach;
    bool attached;
    int32_t state;
    // The raw 8-byte setup packet, little-endian; bytes 6 and 7 are the length, so 0x12 0x00 asks
    // for 18 bytes.
    uint8_t setup_buf[8];
    uint8_t data_buf[USB_CTRL_BUF_SIZE];
    int32_t remote_wakeup;
    int32_t setup_state;
    int32_t setup_len;
    // Position within data_buf, kept between packets because a data stage may be split over
    // several of them.
    int32_t setup_index;
    USBEndpoint ep_ctl;
    USBEndpoint ep_in[USB_MAX_ENDPOINTS];
    USBEndpoint ep_out[USB_MAX_ENDPOINTS];
    USBDescString *strings;
    // These pointers refer to constant tables and are never freed by the device. They narrow step
    // by step: all speeds, the table for one speed (device), the chosen configuration (config),
    // then one entry per interface (ifaces).
    const USBDesc *usb_desc;
    const USBDescDevice *device;
    int configuration;
    int ninterfaces;
    // Indexed by interface, as is ifaces. The two must change together, or the device would answer
    // with one setting and use the endpoints of another.
    int altsetting[USB_MAX_INTERFACES];
    const USBDescConfig *config;
    const USBDescIface *ifaces[USB_MAX_INTERFACES];
};

struct USBDeviceClass {
    DeviceClass parent_class;
    void (*realize)(USBDevice *dev, Error **errp);
    void (*unrealize)(USBDevice *dev);
    USBDevice *(*find_device)(USBDevice *dev, uint8_t addr);
    void (*cancel_packet)(USBDevice *dev, USBPacket *p);
    void (*handle_attach)(USBDevice *dev);
    void (*handle_reset)(USBDevice *dev);
    // Request holds both the type byte and the request code: the audio volume read of 0xa1 and
    // 0x81 arrives as 0xa181.
    void (*handle_control)(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                           uint8_t *data);
    void (*handle_data)(USBDevice *dev, USBPacket *p);
    void (*set_interface)(USBDevice *dev, int iface, int alt_old, int alt_new);
    void (*flush_ep_queue)(USBDevice *dev, USBEndpoint *ep);
    void (*ep_stopped)(USBDevice *dev, USBEndpoint *ep);
    int (*alloc_streams)(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams);
    void (*free_streams)(USBDevice *dev, USBEndpoint **eps, int nr_eps);
    const char *product_desc;
    const USBDesc *usb_desc;
    bool attached_settable;
};

YOM_DECLARE_CHECKERS(USBDevice, USBDeviceClass, USB_DEVICE, TYPE_USB_DEVICE)
#define USB_BUS(obj) OBJECT_CHECK(USBBus, (obj), TYPE_USB_BUS)

extern const SavedStateDescription vmstate_usb_device;

// Bus and ports
void usb_bus_new(USBBus *bus, size_t bus_size, const USBBusOps *ops, DeviceState *host);
void usb_bus_release(USBBus *bus);
USBBus *usb_bus_find(int busnr);
USBBus *usb_bus_from_device(USBDevice *dev);
// The port is linked into the bus's lists rather than copied, so its storage must stay valid until
// usb_unregister_port.
void usb_register_port(USBBus *bus, USBPort *port, void *opaque, int index, const USBPortOps *ops,
                       int speedmask);
bool usb_register_companion(const char *masterbus, USBPort *ports[], uint32_t portcount, uint32_t firstport,
                            void *opaque, const USBPortOps *ops, int speedmask, Error **errp);
void usb_port_location(USBPort *downstream, USBPort *upstream, int portnr);
void usb_unregister_port(USBBus *bus, USBPort *port);
void usb_attach(USBPort *port);
void usb_detach(USBPort *port);
void usb_port_reset(USBPort *port);
bool usb_claim_port(USBDevice *dev, Error **errp);
void usb_release_port(USBDevice *dev);
bool usb_check_attach(USBDevice *dev, Error **errp);
bool usb_device_attach(USBDevice *dev, Error **errp);
void usb_device_detach(USBDevice *dev);
// "1.5", "12", "480", "5000" for speeds 0 to 3, else "?".
const char *usb_speed_text(int speed);
// A speed mask as its full, high and super bits joined by "+" ("unknown"
// without any of them); static storage.
const char *usb_speedmask_text(int speedmask);

// Class dispatchers
USBDevice *usb_device_find_device(USBDevice *dev, uint8_t addr);
void usb_device_cancel_packet(USBDevice *dev, USBPacket *p);
void usb_device_handle_attach(USBDevice *dev);
void usb_device_handle_reset(USBDevice *dev);
void usb_device_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                               uint8_t *data);
void usb_device_handle_data(USBDevice *dev, USBPacket *p);
void usb_device_set_interface(USBDevice *dev, int iface, int alt_old, int alt_new);
void usb_device_flush_ep_queue(USBDevice *dev, USBEndpoint *ep);
void usb_device_ep_stopped(USBDevice *dev, USBEndpoint *ep);
int usb_device_alloc_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps, int streams);
void usb_device_free_streams(USBDevice *dev, USBEndpoint **eps, int nr_eps);
const char *usb_device_get_product_desc(USBDevice *dev);
const USBDesc *usb_device_get_usb_desc(USBDevice *dev);

typedef USBDevice *(*USBDeviceCreateFn)(void);
void usb_legacy_register(const char *type_name, const char *legacy_name, USBDeviceCreateFn fn);
USBDevice *usbdevice_create(const char *name);
// The text of x-query-usb (g_free it), or null with ERRP set.
char *usb_query_text(Error **errp);

// Packets
void usb_packet_init(USBPacket *p);
void usb_packet_setup(USBPacket *p, int pid, USBEndpoint *ep, unsigned int stream, uint64_t id,
                      bool short_not_ok, bool int_req);
void usb_packet_addbuf(USBPacket *p, void *ptr, size_t len);
// Continues at actual_length and moves it on. The caller must keep bytes within the room left, as
// usb_scsi_copy_data does: with a 512-byte packet at 200 and 1000 bytes available, it copies 312.
void usb_packet_copy(USBPacket *p, void *ptr, size_t bytes);
void usb_packet_skip(USBPacket *p, size_t bytes);
// The total size of the buffers, not what remains.
size_t usb_packet_size(USBPacket *p);
void usb_packet_cleanup(USBPacket *p);
bool usb_packet_is_inflight(USBPacket *p);
const char *usb_packet_state_name(USBPacketState state);
void usb_handle_packet(USBDevice *dev, USBPacket *p);
void usb_packet_complete(USBDevice *dev, USBPacket *p);
void usb_cancel_packet(USBPacket *p);
void usb_generic_async_ctrl_complete(USBDevice *dev, USBPacket *p);
int usb_packet_map(USBPacket *p, DmaScatterList *sgl);
// Undoes usb_packet_map and needs the same scatter list.
void usb_packet_unmap(USBPacket *p, DmaScatterList *sgl);

// Endpoints
USBEndpoint *usb_ep_get(USBDevice *dev, int pid, int ep);
// An endpoint number alone is ambiguous, since number 1 can exist both as IN and as OUT; pid picks
// the direction.
uint8_t usb_ep_get_type(USBDevice *dev, int pid, int ep);
void usb_ep_set_type(USBDevice *dev, int pid, int ep, uint8_t type);
void usb_ep_set_ifnum(USBDevice *dev, int pid, int ep, uint8_t ifnum);
// Takes the descriptor's wMaxPacketSize, which is not a plain byte count: bits 11 and 12 give
// extra transactions per microframe at high speed. 0x1400 is 1024 bytes with two extra, 3072 in
// all.
void usb_ep_set_max_packet_size(USBDevice *dev, int pid, int ep, uint16_t raw);
// The companion descriptor gives bulk streams as a power of two: 4 means 16 streams.
void usb_ep_set_max_streams(USBDevice *dev, int pid, int ep, uint8_t raw);
void usb_ep_set_halted(USBDevice *dev, int pid, int ep, bool halted);
USBPacket *usb_ep_find_packet_by_id(USBDevice *dev, int pid, int ep, uint64_t id);
void usb_ep_reset(USBDevice *dev);
void usb_ep_init(USBDevice *dev);
void usb_ep_dump(USBDevice *dev);

// Devices
void usb_device_reset(USBDevice *dev);
void usb_wakeup(USBEndpoint *ep, unsigned int stream);
USBDevice *usb_find_device(USBPort *port, uint8_t addr);

// Descriptors
void usb_desc_init(USBDevice *dev);
void usb_desc_attach(USBDevice *dev);
void usb_desc_setdefaults(USBDevice *dev);
void usb_desc_create_serial(USBDevice *dev);
void usb_desc_set_string(USBDevice *dev, uint8_t index, const char *str);
const char *usb_desc_get_string(USBDevice *dev, uint8_t index);
int usb_desc_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data);
int usb_desc_get_descriptor(USBDevice *dev, USBPacket *p, int value, uint8_t *dest, size_t len);
int usb_desc_set_interface(USBDevice *dev, int index, int value);
int usb_desc_device(const USBDescID *id, const USBDescDevice *dev, bool msos, uint8_t *dest, size_t len);
int usb_desc_device_qualifier(const USBDescDevice *dev, uint8_t *dest, size_t len);
// The header's total length covers every nested descriptor, so it is known only once those are
// written. For stereo usb-audio they add up to 113 bytes.
int usb_desc_config(const USBDescConfig *conf, int flags, uint8_t *dest, size_t len);
int usb_desc_iface_group(const USBDescIfaceAssoc *iad, int flags, uint8_t *dest, size_t len);
int usb_desc_iface(const USBDescIface *iface, int flags, uint8_t *dest, size_t len);
int usb_desc_endpoint(const USBDescEndpoint *ep, int flags, uint8_t *dest, size_t len);
int usb_desc_other(const USBDescOther *desc, uint8_t *dest, size_t len);
// A string descriptor takes 2 bytes plus 2 per character: "CCID Interface" has 14 characters and
// gives 30 bytes. Its length byte limits the text to 126 characters.
int usb_desc_string(USBDevice *dev, int index, uint8_t *dest, size_t len);

// Capture
void usb_pcap_init(FILE *fp);
void usb_pcap_ctrl(USBPacket *p, bool setup);
void usb_pcap_data(USBPacket *p, bool setup);
