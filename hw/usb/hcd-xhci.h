// The xHCI host controller core ("base-xhci"): registers, root ports,
// interrupters and event rings, the command ring with device slots and
// contexts, and transfer rings. It is embedded in a PCI function
// ("yavo-xhci", "nec-usb-xhci") that supplies interrupt delivery and the
// DMA address space.
#pragma once

#include "hw/usb/usb.h"
#include "system/dma.h"
#include "system/memory.h"
#include "util/timer.h"

#define TYPE_XHCI "base-xhci"
#define TYPE_XHCI_PCI "pci-xhci"
#define TYPE_YAVO_XHCI "yavo-xhci"
#define TYPE_NEC_XHCI "nec-usb-xhci"

// These two limits size the port arrays below: 15 + 15 gives 30 XHCIPort entries, so a configured
// port count above its limit would index past them.
#define XHCI_MAXPORTS_2 15
#define XHCI_MAXPORTS_3 15
#define XHCI_MAXPORTS (XHCI_MAXPORTS_2 + XHCI_MAXPORTS_3)
#define XHCI_MAXSLOTS 64
#define XHCI_MAXINTRS 16
#define XHCI_LEN_REGS 0x4000

typedef struct XHCIState XHCIState;
typedef struct XHCIEPContext XHCIEPContext;
typedef struct XHCIStreamContext XHCIStreamContext;
typedef struct XHCITransfer XHCITransfer;

enum {
    XHCI_FLAG_ENABLE_STREAMS = 1,
};

// Values are the type codes found in guest TRBs, and unnumbered names count on from the one
// before: CR_ENABLE_SLOT is 9 and ER_MFINDEX_WRAP is 39. Inserting a name mid-list would shift
// every code up to the next explicit value.
typedef enum TRBType {
    TRB_RESERVED = 0,
    TR_NORMAL,
    TR_SETUP,
    TR_DATA,
    TR_STATUS,
    TR_ISOCH,
    TR_LINK,
    TR_EVDATA,
    TR_NOOP,
    CR_ENABLE_SLOT,
    CR_DISABLE_SLOT,
    CR_ADDRESS_DEVICE,
    CR_CONFIGURE_ENDPOINT,
    CR_EVALUATE_CONTEXT,
    CR_RESET_ENDPOINT,
    CR_STOP_ENDPOINT,
    CR_SET_TR_DEQUEUE,
    CR_RESET_DEVICE,
    CR_FORCE_EVENT,
    CR_NEGOTIATE_BW,
    CR_SET_LATENCY_TOLERANCE,
    CR_GET_PORT_BANDWIDTH,
    CR_FORCE_HEADER,
    CR_NOOP,
    ER_TRANSFER = 32,
    ER_COMMAND_COMPLETE,
    ER_PORT_STATUS_CHANGE,
    ER_BANDWIDTH_REQUEST,
    ER_DOORBELL,
    ER_HOST_CONTROLLER,
    ER_DEVICE_NOTIFICATION,
    ER_MFINDEX_WRAP,
    CR_VENDOR_NEC_FIRMWARE_REVISION = 49,
    CR_VENDOR_NEC_CHALLENGE_RESPONSE = 50,
} TRBType;

// Reported to the guest in event TRBs. The explicit values skip the gaps at 28 and 30, which keeps
// CC_EVENT_LOST_ERROR at 32.
typedef enum TRBCCode {
    CC_INVALID = 0,
    CC_SUCCESS,
    CC_DATA_BUFFER_ERROR,
    CC_BABBLE_DETECTED,
    CC_USB_TRANSACTION_ERROR,
    CC_TRB_ERROR,
    CC_STALL_ERROR,
    CC_RESOURCE_ERROR,
    CC_BANDWIDTH_ERROR,
    CC_NO_SLOTS_ERROR,
    CC_INVALID_STREAM_TYPE_ERROR,
    CC_SLOT_NOT_ENABLED_ERROR,
    CC_EP_NOT_ENABLED_ERROR,
    CC_SHORT_PACKET,
    CC_RING_UNDERRUN,
    CC_RING_OVERRUN,
    CC_VF_ER_FULL,
    CC_PARAMETER_ERROR,
    CC_BANDWIDTH_OVERRUN,
    CC_CONTEXT_STATE_ERROR,
    CC_NO_PING_RESPONSE_ERROR,
    CC_EVENT_RING_FULL_ERROR,
    CC_INCOMPATIBLE_DEVICE_ERROR,
    CC_MISSED_SERVICE_ERROR,
    CC_COMMAND_RING_STOPPED,
    CC_COMMAND_ABORTED,
    CC_STOPPED,
    CC_STOPPED_LENGTH_INVALID,
    CC_MAX_EXIT_LATENCY_TOO_LARGE_ERROR = 29,
    CC_ISOCH_BUFFER_OVERRUN = 31,
    CC_EVENT_LOST_ERROR,
    CC_UNDEFINED_ERROR,
    CC_INVALID_STREAM_ID_ERROR,
    CC_SECONDARY_BANDWIDTH_ERROR,
    CC_SPLIT_TRANSACTION_ERROR,
} TRBCCode;

// Consumer position in a guest ring. A TRB is ready only while its cycle bit equals ccs, so
// dequeue and ccs must be saved and changed together.
typedef struct XHCIRing {
    uint64_t dequeue;
    bool ccs;
} XHCIRing;

// The first three fields are the 16 bytes held in guest memory (8 + 4 + 4). addr and ccs exist
// only on the host, so sizeof(XHCITRB) is not the ring stride.
typedef struct XHCITRB {
    uint64_t parameter;
    uint32_t status;
    uint32_t control;
    uint64_t addr;
    bool ccs;
} XHCITRB;

typedef struct XHCIEvent {
    uint32_t type;
    uint32_t ccode;
    uint64_t ptr;
    uint32_t length;
    uint32_t flags;
    uint8_t slotid;
    uint8_t epid;
} XHCIEvent;

typedef struct XHCIPort {
    XHCIState *xhci;
    uint32_t portsc;
    uint32_t portnr;
    USBPort *uport;
    uint32_t speedmask;
    char name[20];
} XHCIPort;

typedef struct XHCIInterrupter {
    uint32_t iman;
    uint32_t imod;
    uint32_t erstsz;
    // Low and high halves form one 64-bit guest address: low 0x1000 with high 0x1 means
    // 0x100001000.
    uint32_t erstba_low;
    uint32_t erstba_high;
    uint32_t erdp_low;
    uint32_t erdp_high;
    bool msix_used;
    // Cycle bit value written into new events. It has to flip on each wrap of the ring, or the
    // guest cannot tell new events from old ones.
    bool er_pcs;
    uint64_t er_start;
    uint32_t er_size;
    uint32_t er_ep_idx;
    bool er_full_unused;
    uint32_t ev_buffer_put;
    uint32_t ev_buffer_get;
} XHCIInterrupter;

// With streams enabled, each stream has its own dequeue position, separate from the endpoint's
// ring.
struct XHCIStreamContext {
    uint64_t pctx;
    int sct;
    XHCIRing ring;
};

struct XHCITransfer {
    XHCIEPContext *epctx;
    // Embedded, not pointed to, so the transfer must stay allocated while a device still holds the
    // packet.
    USBPacket packet;
    DmaScatterList sgl;
    bool mapped;
    bool running_async;
    bool running_retry;
    bool complete;
    bool int_req;
    unsigned int trb_count;
    XHCITRB *trbs;
    TRBCCode status;
    unsigned int pkts;
    bool in_xfer;
    bool iso_xfer;
    bool timed_xfer;
    unsigned int streamid;
    uint64_t mfindex_kick;
    XHCITransfer *next;
    XHCITransfer *prev;
};

struct XHCIEPContext {
    XHCIState *xhci;
    unsigned int slotid;
    unsigned int epid;
    XHCIRing ring;
    uint32_t xfer_count;
    XHCITransfer *xfers_first;
    XHCITransfer *xfers_last;
    // Points to a transfer that must not be freed while still referenced here.
    XHCITransfer *retry;
    uint32_t type;
    uint64_t pctx;
    uint32_t max_psize;
    uint32_t state;
    uint32_t max_pstreams;
    bool lsa;
    uint32_t nr_pstreams;
    XHCIStreamContext *pstreams;
    uint32_t interval;
    int64_t mfindex_last;
    // Must be stopped before the endpoint context is freed, since the timer lives inside it.
    YAVOTimer kick_timer;
    int kick_active;
};

typedef struct XHCISlot {
    bool enabled;
    bool addressed;
    uint16_t intr;
    uint64_t ctx;
    USBPort *uport;
    // Endpoint IDs run from 1 to 31, with ID 0 naming no endpoint. Endpoint 2 IN has ID 2 * 2 + 1
    // = 5.
    XHCIEPContext *eps[31];
} XHCISlot;

struct XHCIState {
    // Kept first so that a device pointer and an XHCIState pointer share one address.
    DeviceState parent;
    USBBus bus;
    MemoryRegion mem;

    uint32_t numports_2;
    uint32_t numports_3;
    uint32_t numports;
    uint32_t numintrs;
    uint32_t numslots;
    uint32_t flags;
    uint32_t max_pstreams_mask;
    bool nec_quirks;
    bool (*intr_raise)(XHCIState *s, int n, bool level);
    void (*intr_update)(XHCIState *s, int n, bool enable);
    bool (*intr_mapping_supported)(XHCIState *s);
    DeviceState *hostOpaque;
    GuestAddressSpace *as;

    uint32_t usbcmd;
    uint32_t usbsts;
    uint32_t dnctrl;
    uint32_t crcr_low;
    uint32_t crcr_high;
    uint32_t dcbaap_low;
    uint32_t dcbaap_high;
    uint32_t config;

    // MFINDEX counts 125 us microframes in 14 bits, so it wraps every 16384 * 125 us = 2.048 s.
    int64_t mfindex_start;
    YAVOTimer mfwrap_timer;

    // Sized by the larger limit, 15 and not 30, so a USB 2 and a USB 3 XHCIPort have to share one
    // USBPort.
    USBPort uports[XHCI_MAXPORTS_2 > XHCI_MAXPORTS_3 ? XHCI_MAXPORTS_2 : XHCI_MAXPORTS_3];
    XHCIPort ports[XHCI_MAXPORTS];
    XHCISlot slots[XHCI_MAXSLOTS];
    XHCIInterrupter intr[XHCI_MAXINTRS];
    XHCIRing cmd_ring;
};

#define XHCI(obj) OBJECT_CHECK(XHCIState, (obj), TYPE_XHCI)

extern const SavedStateDescription vmstate_xhci;
void xhci_reset(DeviceState *dev);
