// "usb-ccid": a one-slot smart-card reader of the USB CCID class (1.10).
// The guest's driver sends command messages on bulk OUT and reads the
// answers on bulk IN; insertion and removal are signalled on the interrupt
// endpoint. The card is a device of its own on the reader's "ccid-bus",
// derived from the abstract "ccid-card" (hw/usb/ccid.h); without one the
// slot is empty and card commands are answered with the no-card status.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/usb/ccid.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Bounds one whole command, header included, so at most 65526 bytes can follow the 10-byte header.
// ccid_post_load checks a loaded bulk_out_pos against it.
constexpr unsigned BULK_OUT_DATA_SIZE = 65536;
// Bounds one answer with its header, which leaves 384 - 10 = 374 bytes for card data. A longer
// answer is dropped, not split.
constexpr unsigned BULK_IN_BUF_SIZE = 384;
// The ring indexes are free-running 32-bit counters reduced modulo the ring size. That stays right
// when a counter wraps only while the size divides 2^32, so keep this and PENDING_ANSWERS_NUM
// powers of two.
constexpr unsigned BULK_IN_PENDING_NUM = 8;
constexpr unsigned PENDING_ANSWERS_NUM = 128;
// Must equal the wMaxPacketSize that ccid_ep announces. Both bulk directions take a packet of
// another length as the end of a message.
constexpr unsigned CCID_MAX_PACKET_SIZE = 64;
constexpr unsigned CCID_HEADER = 10;

// Endpoint numbers without the direction bit, as p->ep->nr and usb_ep_get use them. The
// descriptors add USB_DIR_IN.
constexpr int INTR_EP = 1, BULK_IN_EP = 2;

// First byte of each message. PC_to_RDR values come from the guest, RDR_to_PC values go back to
// it. A command without a case of its own in ccid_dispatch is answered as failed.
enum {
    CCID_MESSAGE_TYPE_PC_to_RDR_SetParameters = 0x61,
    CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOn = 0x62,
    CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOff = 0x63,
    CCID_MESSAGE_TYPE_PC_to_RDR_GetSlotStatus = 0x65,
    CCID_MESSAGE_TYPE_PC_to_RDR_Secure = 0x69,
    CCID_MESSAGE_TYPE_PC_to_RDR_T0APDU = 0x6a,
    CCID_MESSAGE_TYPE_PC_to_RDR_Escape = 0x6b,
    CCID_MESSAGE_TYPE_PC_to_RDR_GetParameters = 0x6c,
    CCID_MESSAGE_TYPE_PC_to_RDR_ResetParameters = 0x6d,
    CCID_MESSAGE_TYPE_PC_to_RDR_IccClock = 0x6e,
    CCID_MESSAGE_TYPE_PC_to_RDR_XfrBlock = 0x6f,
    CCID_MESSAGE_TYPE_PC_to_RDR_Mechanical = 0x71,
    CCID_MESSAGE_TYPE_PC_to_RDR_Abort = 0x72,
    CCID_MESSAGE_TYPE_PC_to_RDR_SetDataRateAndClockFrequency = 0x73,
    CCID_MESSAGE_TYPE_RDR_to_PC_DataBlock = 0x80,
    CCID_MESSAGE_TYPE_RDR_to_PC_SlotStatus = 0x81,
    CCID_MESSAGE_TYPE_RDR_to_PC_Parameters = 0x82,
    CCID_MESSAGE_TYPE_RDR_to_PC_NotifySlotChange = 0x50,
};

// Goes into the top two bits of an answer's status byte, see ccid_calc_status.
enum { COMMAND_STATUS_NO_ERROR = 0, COMMAND_STATUS_FAILED = 1 };
enum { ICC_STATUS_PRESENT_ACTIVE = 0, ICC_STATUS_PRESENT_INACTIVE = 1, ICC_STATUS_NOT_PRESENT = 2 };
// Bits of bmSlotICCState: the first says a card is in the slot, the second that this changed since
// the guest last read the interrupt endpoint. An insertion gives 3, which falls back to 1 once
// reported; a removal gives 2, then 0.
enum { SLOT_0_STATE_MASK = 1, SLOT_0_CHANGED_MASK = 2 };
// Also the resting value of bError, so 0 means an error only when the command status beside it
// says failed.
constexpr uint8_t ERROR_CMD_NOT_SUPPORTED = 0;
constexpr uint8_t ERROR_ICC_MUTE = 0xfe;
constexpr uint8_t ERROR_CMD_SLOT_BUSY = 0xe0;

enum { D_WARN = 1, D_INFO = 2, D_MORE_INFO = 3, D_VERBOSE = 4 };

// One complete answer, header included. len is its full size and pos is how much the guest has
// read, with pos <= len at all times; a pos above 0 marks an answer that is partly read.
struct BulkIn {
    uint8_t data[BULK_IN_BUF_SIZE];
    uint32_t len;
    uint32_t pos;
};

// Slot and sequence number of an APDU the card has yet to answer. They are kept because the answer
// must echo them, and the command buffer may hold another message by then.
struct Answer {
    uint8_t slot;
    uint8_t seq;
};

struct CCIDBus {
    BusState ybus;
};

// Two rings hold the traffic. pending_answers lists the commands handed to the card, oldest first;
// bulk_in_pending holds finished answers until the guest reads them. A card's reply takes an entry
// from the first and fills one in the second. For both, num == end - start, where start and end
// only count up between resets.
struct USBCCIDState {
    USBDevice dev;
    USBEndpoint *intr;
    USBEndpoint *bulk;
    CCIDBus bus;
    // Null until a card's realize has succeeded, and again after its unrealize. Whether the guest
    // sees a card is decided by bmSlotICCState instead, so the two can differ.
    CCIDCardState *card;
    BulkIn bulk_in_pending[BULK_IN_PENDING_NUM];
    uint32_t bulk_in_pending_start;
    uint32_t bulk_in_pending_end;
    uint32_t bulk_in_pending_num;
    // The answer being read, which is then the entry at bulk_in_pending_start, or null between
    // answers. It is not saved; ccid_post_load finds it again from pos.
    BulkIn *current_bulk_in;
    uint8_t bulk_out_data[BULK_OUT_DATA_SIZE];
    // Bytes of the current command collected so far. It goes back to 0 after a dispatch and after
    // a stall, so a nonzero value between packets means that more of the command is expected.
    uint32_t bulk_out_pos;
    uint64_t last_answer_error;
    Answer pending_answers[PENDING_ANSWERS_NUM];
    uint32_t pending_answers_start;
    uint32_t pending_answers_end;
    uint32_t pending_answers_num;
    // bError and bmCommandStatus describe the next answer to be written. They are set before the
    // answer is built, copied into its header, and then cleared so that they do not mark the
    // answer after it.
    uint8_t bError;
    uint8_t bmCommandStatus;
    uint8_t bProtocolNum;
    uint8_t abProtocolDataStructure[7];
    uint32_t ulProtocolDataStructureSize;
    // Copy of dev.state for the saved state, filled by ccid_pre_save and written back by
    // ccid_post_load.
    uint32_t state_vmstate;
    uint8_t bmSlotICCState;
    // Survives removal and insertion of a card: only the power commands and ccid_realize change
    // it. It starts as true, so a card counts as active before any IccPowerOn.
    uint8_t powered;
    uint8_t notify_slot_change_flag;
    uint8_t debug;
    uint8_t migration_target_ip_unused;
};

USBCCIDState *USB_CCID_DEV(const void *obj)
{
    return OBJECT_CHECK(USBCCIDState, obj, TYPE_USB_CCID_DEV);
}

// The arguments are evaluated only when the level is enabled, so they must have no side effects.
// Level 0 prints nothing, since the lowest level used is 1.
#define DPRINTF(s, lvl, fmt, ...)                                        \
    do {                                                                 \
        if ((lvl) <= (s)->debug) {                                       \
            fprintf(stderr, "usb-ccid: " fmt, ##__VA_ARGS__);            \
        }                                                                \
    } while (0)

// Indexes into desc_strings, in the same order. They start at 1 because index 0 in a USB
// descriptor means that there is no string.
enum { STR_MANUFACTURER = 1, STR_PRODUCT, STR_SERIALNUMBER, STR_INTERFACE };

const USBDescStrings desc_strings = {nullptr, "YAVO", "YAVO USB CCID", "1", "CCID Interface"};

const uint8_t ccid_class_desc[] = {
    0x36, 0x21, 0x10, 0x01, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0xa0, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x80, 0x25, 0x00, 0x00, 0x00, 0xc2, 0x01, 0x00, 0x00, 0xfe, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xfe, 0x04, 0x01, 0x00, 0x12, 0x00, 0x01, 0x00, 0xff, 0xff, 0x00, 0x00, 0x01, 0x01,
};
// The descriptor's own first byte states its length, so adding or removing a byte means changing
// both.
static_assert(sizeof(ccid_class_desc) == 0x36, "CCID class descriptor");
const USBDescOther ccid_descs[] = {{0, ccid_class_desc}};

// The 64 here is the packet size that the transfer code relies on as CCID_MAX_PACKET_SIZE.
constexpr USBDescEndpoint ccid_ep(uint8_t addr, uint8_t type, uint8_t interval)
{
    USBDescEndpoint e = {};
    e.bEndpointAddress = addr;
    e.bmAttributes = type;
    e.wMaxPacketSize = 64;
    e.bInterval = interval;
    return e;
}
// The full addresses are 0x81 for interrupt IN, 0x82 for bulk IN and 0x03 for bulk OUT.
// ccid_handle_data tells the IN endpoints apart by number but takes any OUT packet as command
// data.
const USBDescEndpoint ccid_eps[] = {
    ccid_ep(USB_DIR_IN | INTR_EP, USB_ENDPOINT_XFER_INT, 255),
    ccid_ep(USB_DIR_IN | BULK_IN_EP, USB_ENDPOINT_XFER_BULK, 0),
    ccid_ep(0x03, USB_ENDPOINT_XFER_BULK, 0),
};

// bNumEndpoints has to match the length of ccid_eps, and ndesc that of ccid_descs, as both are
// passed as bare pointers. 0x0b is the USB class code for smart-card devices.
constexpr USBDescIface ccid_iface()
{
    USBDescIface i = {};
    i.bNumEndpoints = 3;
    i.bInterfaceClass = 0x0b;
    i.iInterface = STR_INTERFACE;
    i.ndesc = 1;
    i.descs = ccid_descs;
    i.eps = ccid_eps;
    return i;
}
const USBDescIface ccid_ifaces[] = {ccid_iface()};

// bMaxPower counts in units of 2 mA, so 50 announces 100 mA. bNumInterfaces is what the guest
// reads and nif describes the ifs array; they must agree.
constexpr USBDescConfig ccid_config()
{
    USBDescConfig c = {};
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0xe0;
    c.bMaxPower = 50;
    c.nif = 1;
    c.ifs = ccid_ifaces;
    return c;
}
const USBDescConfig ccid_configs[] = {ccid_config()};
const USBDescDevice ccid_device = {0x0110, 0, 0, 0, 64, 1, ccid_configs};
const USBDesc desc_ccid = {{0x08e6, 0x4433, 0x0000, STR_MANUFACTURER, STR_PRODUCT, STR_SERIALNUMBER},
                           &ccid_device, nullptr, nullptr, desc_strings, nullptr};

// CCID lengths are little-endian and unaligned, at offset 1 of the header, so they are put
// together byte by byte on any host. The casts come before the shifts: a byte of 0x80 or more
// shifted by 24 would not fit an int.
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

// Goes from the card through its bus to the reader, not through s->card, so it already works while
// the card is being realized. The card must be plugged into a reader's bus.
USBCCIDState *ccid_card_reader(CCIDCardState *card)
{
    BusState *bus = card->ydev.parent_bus;
    assert(bus && bus->parent);
    return USB_CCID_DEV(bus->parent);
}

bool ccid_card_inserted(USBCCIDState *s)
{
    return (s->bmSlotICCState & SLOT_0_STATE_MASK) != 0;
}

// An empty slot wins over the power flag: powered can be true without a card, and the result is
// still "not present".
uint8_t ccid_card_status(USBCCIDState *s)
{
    if (!ccid_card_inserted(s)) {
        return ICC_STATUS_NOT_PRESENT;
    }
    return s->powered ? ICC_STATUS_PRESENT_ACTIVE : ICC_STATUS_PRESENT_INACTIVE;
}

// The card state sits in bits 0-1 and the command status in bits 6-7. A failed command with no
// card gives 1 << 6 | 2 = 0x42; a good one with an active card gives 0.
uint8_t ccid_calc_status(USBCCIDState *s)
{
    return (uint8_t)(s->bmCommandStatus << 6 | ccid_card_status(s));
}

void ccid_reset_error_status(USBCCIDState *s)
{
    s->bError = ERROR_CMD_NOT_SUPPORTED;
    s->bmCommandStatus = COMMAND_STATUS_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Answer queue (bulk IN)

// The next free answer slot for a message of LEN bytes, or null (the
// message is then dropped).
BulkIn *ccid_reserve_recv_buf(USBCCIDState *s, uint32_t len)
{
    if (len > BULK_IN_BUF_SIZE) {
        DPRINTF(s, D_WARN, "%s: len larger then max (%d>%d). discarding message.\n", __func__, len,
                BULK_IN_BUF_SIZE);
        return nullptr;
    }
    if (s->bulk_in_pending_num >= BULK_IN_PENDING_NUM) {
        DPRINTF(s, D_WARN, "bulk_in: all slots taken, discarding message.\n");
        return nullptr;
    }
    // The slot is counted as queued before its data is there, so the caller must fill all LEN
    // bytes before it wakes the controller or returns.
    BulkIn *b = &s->bulk_in_pending[s->bulk_in_pending_end % BULK_IN_PENDING_NUM];
    s->bulk_in_pending_end++;
    s->bulk_in_pending_num++;
    b->len = len;
    b->pos = 0;
    return b;
}

// The answer being read leaves the queue once the guest has all of it.
void ccid_bulk_in_release(USBCCIDState *s)
{
    assert(s->current_bulk_in && s->bulk_in_pending_num > 0);
    s->current_bulk_in->pos = 0;
    s->current_bulk_in = nullptr;
    s->bulk_in_pending_start++;
    s->bulk_in_pending_num--;
}

// Picks the oldest answer and leaves it in the queue; only ccid_bulk_in_release takes it out. With
// an answer already being read, or none queued, nothing changes.
void ccid_bulk_in_get(USBCCIDState *s)
{
    if (s->current_bulk_in || s->bulk_in_pending_num == 0) {
        return;
    }
    s->current_bulk_in = &s->bulk_in_pending[s->bulk_in_pending_start % BULK_IN_PENDING_NUM];
}

// Drops the queued answers; one being read stays until it is finished.
void ccid_bulk_in_clear(USBCCIDState *s)
{
    if (s->current_bulk_in) {
        // The answer being read is the one at start, so an end of start + 1 keeps just that one.
        // With start = 5 and end = 8, entries 6 and 7 go and the next answer is stored at 6.
        s->bulk_in_pending_end = s->bulk_in_pending_start + 1;
        s->bulk_in_pending_num = 1;
    } else {
        s->bulk_in_pending_end = s->bulk_in_pending_start;
        s->bulk_in_pending_num = 0;
    }
}

// Forgets the commands without answering them. A reply the card sends for one of them later finds
// no entry and is ignored, unless a newer command has been queued by then.
void ccid_reset_pending_answers(USBCCIDState *s)
{
    s->pending_answers_num = 0;
    s->pending_answers_start = 0;
    s->pending_answers_end = 0;
}

// Queues MSG of LEN bytes as an answer and tells the controller.
void ccid_queue_answer(USBCCIDState *s, const uint8_t *msg, uint32_t len)
{
    BulkIn *b = ccid_reserve_recv_buf(s, len);
    if (!b) {
        return;
    }
    memcpy(b->data, msg, len);
    usb_wakeup(s->bulk, 0);
}

// hdr is the command being answered; its slot and sequence bytes are echoed so that the guest can
// match the two. The status is copied into the header before it is reset, and it is reset even if
// the queue is full and the answer is dropped.
void ccid_write_slot_status(USBCCIDState *s, const uint8_t *hdr)
{
    uint8_t h[CCID_HEADER] = {CCID_MESSAGE_TYPE_RDR_to_PC_SlotStatus, 0, 0, 0, 0, hdr[5], hdr[6],
                              ccid_calc_status(s), s->bError, 0};
    ccid_reset_error_status(s);
    ccid_queue_answer(s, h, sizeof(h));
}

// The answer is 17 bytes: the header, whose last byte is the protocol number, and the seven bytes
// of protocol data.
void ccid_write_parameters(USBCCIDState *s, const uint8_t *hdr)
{
    uint8_t m[CCID_HEADER + 7] = {CCID_MESSAGE_TYPE_RDR_to_PC_Parameters, 0, 0, 0, 0, hdr[5], hdr[6],
                                  ccid_calc_status(s), s->bError, s->bProtocolNum};
    // The announced length covers the protocol data that follows.
    put_le32(m + 1, sizeof(s->abProtocolDataStructure));
    memcpy(m + CCID_HEADER, s->abProtocolDataStructure, sizeof(s->abProtocolDataStructure));
    ccid_reset_error_status(s);
    ccid_queue_answer(s, m, sizeof(m));
}

// Builds the answer in place in its queue slot. Each way out clears the error status, so that of a
// dropped answer does not show up in the next one. data may be null when len is 0.
void ccid_write_data_block(USBCCIDState *s, uint8_t slot, uint8_t seq, const uint8_t *data, uint32_t len)
{
    // Compared this way round because CCID_HEADER + len could wrap: a len of 0xffffffff would
    // become 9 and pass the check in ccid_reserve_recv_buf.
    if (len > BULK_IN_BUF_SIZE - CCID_HEADER) {
        DPRINTF(s, D_WARN, "%s: len larger then max (%d>%d). discarding message.\n", __func__,
                len + CCID_HEADER, BULK_IN_BUF_SIZE);
        ccid_reset_error_status(s);
        return;
    }
    BulkIn *b = ccid_reserve_recv_buf(s, CCID_HEADER + len);
    if (!b) {
        ccid_reset_error_status(s);
        return;
    }
    uint8_t *m = b->data;
    m[0] = CCID_MESSAGE_TYPE_RDR_to_PC_DataBlock;
    put_le32(m + 1, len);
    m[5] = slot;
    m[6] = seq;
    m[7] = ccid_calc_status(s);
    m[8] = s->bError;
    m[9] = 0;
    if (s->bError) {
        DPRINTF(s, D_VERBOSE, "error %d\n", s->bError);
    }
    // memcpy must not be given a null pointer, even for zero bytes.
    if (len) {
        memcpy(m + CCID_HEADER, data, len);
    }
    ccid_reset_error_status(s);
    // Comes last, when the slot holds the complete answer, since the controller may now fetch it.
    usb_wakeup(s->bulk, 0);
}

// An answer without data; the guest learns the reason from the status and error bytes, so the
// caller sets those first if they should say more than the slot state.
void ccid_write_data_block_error(USBCCIDState *s, uint8_t slot, uint8_t seq)
{
    ccid_write_data_block(s, slot, seq, nullptr, 0);
}

// The caller must have checked for room; ccid_on_apdu_from_guest does so and refuses the command
// when the ring is full, so the guest cannot trigger the assertion.
void ccid_add_pending_answer(USBCCIDState *s, uint8_t slot, uint8_t seq)
{
    assert(s->pending_answers_num < PENDING_ANSWERS_NUM);
    Answer *a = &s->pending_answers[s->pending_answers_end % PENDING_ANSWERS_NUM];
    s->pending_answers_end++;
    s->pending_answers_num++;
    a->slot = slot;
    a->seq = seq;
}

void ccid_remove_pending_answer(USBCCIDState *s, uint8_t *slot, uint8_t *seq)
{
    assert(s->pending_answers_num > 0);
    Answer *a = &s->pending_answers[s->pending_answers_start % PENDING_ANSWERS_NUM];
    s->pending_answers_start++;
    s->pending_answers_num--;
    *slot = a->slot;
    *seq = a->seq;
}

// Answers the oldest waiting command. The card passes no sequence number, so its replies must come
// in the order in which it was given the APDUs. With nothing waiting no message goes out, and the
// failure stays in the status for the next answer.
void ccid_write_data_block_answer(USBCCIDState *s, const uint8_t *data, uint32_t len)
{
    if (s->pending_answers_num == 0) {
        s->bmCommandStatus = COMMAND_STATUS_FAILED;
        s->bError = ERROR_ICC_MUTE;
        return;
    }
    uint8_t slot, seq;
    ccid_remove_pending_answer(s, &slot, &seq);
    ccid_write_data_block(s, slot, seq, data, len);
}

// Gives each waiting command an empty data block. A call removes one entry even when the answer
// queue is full and the block is dropped, so the loop ends.
void ccid_flush_pending_answers(USBCCIDState *s)
{
    while (s->pending_answers_num > 0) {
        ccid_write_data_block_answer(s, nullptr, 0);
    }
}

// ---------------------------------------------------------------------------
// Commands

const uint8_t *ccid_card_get_atr(USBCCIDState *s, uint32_t *len)
{
    *len = 0;
    if (!s->card) {
        return nullptr;
    }
    CCIDCardClass *cc = CCID_CARD_GET_CLASS(s->card);
    return cc->get_atr ? cc->get_atr(s->card, len) : nullptr;
}

// Answers a power-on with the card's ATR and takes the default protocol from it. Without an ATR
// the block is empty and the protocol is set to T=0.
void ccid_write_data_block_atr(USBCCIDState *s, const uint8_t *hdr)
{
    uint32_t len = 0;
    const uint8_t *atr = ccid_card_get_atr(s, &len);
    if (!atr) {
        len = 0;
    }
    uint8_t protocol = 0;
    // The top bit of T0 announces TD1. If it is clear, or the ATR is too short to hold TD1, the
    // protocol stays 0.
    if (len >= 2 && (atr[1] & 0x80)) {
        // TD1 follows the TA1, TB1 and TC1 that T0 announces.
        uint8_t t0 = atr[1];
        // TA1, TB1 and TC1 are each present only if their bit in T0 is set. For the ATR 3b 90 11
        // 81, T0 is 0x90: one byte comes before TD1, so td1 = 3, and 0x81 & 0x0f selects T=1.
        uint32_t td1 = 2 + ((t0 >> 4) & 1) + ((t0 >> 5) & 1) + ((t0 >> 6) & 1);
        if (td1 < len) {
            protocol = atr[td1] & 0x0f;
        }
    }
    // Protocols other than 0 and 1 leave the current number and parameters as they were.
    if (protocol == 0) {
        s->bProtocolNum = 0;
        memset(s->abProtocolDataStructure, 0, 5);
    } else if (protocol == 1) {
        s->bProtocolNum = 1;
        memset(s->abProtocolDataStructure, 0, 7);
    }
    ccid_write_data_block(s, hdr[5], hdr[6], atr, len);
}

// Only T=0 and T=1 are accepted; for other values the old parameters stay and the answer reports a
// failure along with them.
void ccid_set_parameters(USBCCIDState *s, const uint8_t *msg, uint32_t dwLength)
{
    uint8_t protocol = msg[7] & 3;
    if (protocol > 1) {
        s->bmCommandStatus = COMMAND_STATUS_FAILED;
        s->bError = 0;
        return;
    }
    s->bProtocolNum = protocol;
    // Longer data is cut to the seven bytes there is room for, and shorter data is filled up with
    // zeros. dwLength bytes are known to be in the buffer, because ccid_handle_bulk_out dispatches
    // only complete messages.
    uint32_t n = dwLength < 7 ? dwLength : 7;
    memset(s->abProtocolDataStructure, 0, sizeof(s->abProtocolDataStructure));
    memcpy(s->abProtocolDataStructure, msg + CCID_HEADER, n);
}

void ccid_reset_parameters(USBCCIDState *s)
{
    static const uint8_t defaults[7] = {0x77, 0x00, 0x00, 0x00, 0x00, 0xfe, 0x00};
    s->bProtocolNum = 0;
    memcpy(s->abProtocolDataStructure, defaults, sizeof(defaults));
}

// Hands the command's data to the card. The card's reply comes back through
// ccid_card_send_apdu_to_guest, either during the call or at a later time; failures found here are
// answered at once.
void ccid_on_apdu_from_guest(USBCCIDState *s, const uint8_t *msg, uint32_t len)
{
    if (ccid_card_status(s) != ICC_STATUS_PRESENT_ACTIVE) {
        DPRINTF(s, D_WARN, "not sending apdu to client, no card connected\n");
        ccid_write_data_block_error(s, msg[5], msg[6]);
        return;
    }
    if (s->pending_answers_num >= PENDING_ANSWERS_NUM) {
        // The card has not answered the commands before: this one fails.
        s->bmCommandStatus = COMMAND_STATUS_FAILED;
        s->bError = ERROR_CMD_SLOT_BUSY;
        ccid_write_data_block_error(s, msg[5], msg[6]);
        return;
    }
    DPRINTF(s, D_MORE_INFO, "%s: seq %d, len %u\n", __func__, msg[6], len);
    // Must come before the card is called: a card that replies from inside apdu_from_guest needs
    // the entry to be there, or its reply would be ignored.
    ccid_add_pending_answer(s, msg[5], msg[6]);
    if (s->card && len <= BULK_OUT_DATA_SIZE) {
        CCIDCardClass *cc = CCID_CARD_GET_CLASS(s->card);
        if (cc->apdu_from_guest) {
            // The card gets a pointer into bulk_out_data, which the next command overwrites. A
            // card that works on the APDU after returning has to copy it.
            cc->apdu_from_guest(s->card, msg + CCID_HEADER, len);
        }
    } else {
        DPRINTF(s, D_WARN, "warning: discarded apdu\n");
    }
}

// A whole message of CCID_HEADER + DWLENGTH bytes in bulk_out_data.
void ccid_dispatch(USBCCIDState *s, uint32_t dwLength)
{
    const uint8_t *msg = s->bulk_out_data;
    DPRINTF(s, D_MORE_INFO, "%s %x\n", __func__, msg[0]);
    switch (msg[0]) {
    case CCID_MESSAGE_TYPE_PC_to_RDR_GetSlotStatus:
        ccid_write_slot_status(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOn:
        DPRINTF(s, 1, "%s: PowerOn: %d\n", __func__, ccid_card_status(s));
        // The flag is set even for an empty slot, so a card inserted later is active without
        // another power-on. The answer for an empty slot is a failed data block.
        s->powered = true;
        if (!ccid_card_inserted(s)) {
            s->bmCommandStatus = COMMAND_STATUS_FAILED;
            s->bError = ERROR_ICC_MUTE;
        }
        ccid_write_data_block_atr(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_IccPowerOff:
        ccid_reset_error_status(s);
        // Cleared before the answer is built, so that the answer already reports the card as
        // inactive.
        s->powered = false;
        ccid_write_slot_status(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_XfrBlock:
        ccid_on_apdu_from_guest(s, msg, dwLength);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_SetParameters:
        ccid_reset_error_status(s);
        ccid_set_parameters(s, msg, dwLength);
        ccid_write_parameters(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_ResetParameters:
        ccid_reset_error_status(s);
        ccid_reset_parameters(s);
        ccid_write_parameters(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_GetParameters:
        ccid_reset_error_status(s);
        ccid_write_parameters(s, msg);
        break;
    case CCID_MESSAGE_TYPE_PC_to_RDR_Mechanical:
    default:
        DPRINTF(s, D_WARN, "handle_data: ERROR: unhandled message type %Xh\n", msg[0]);
        s->bmCommandStatus = COMMAND_STATUS_FAILED;
        s->bError = ERROR_CMD_NOT_SUPPORTED;
        ccid_write_slot_status(s, msg);
        break;
    }
}

// Collects packets until the command is complete, then dispatches it. The length in the header
// decides: 100 data bytes make 110 in all, so the first packet leaves 54 of 100 held and waits,
// and the second brings 46 and completes it. On an error the endpoint stalls and what was
// collected is thrown away.
void ccid_handle_bulk_out(USBCCIDState *s, USBPacket *p)
{
    size_t size = usb_packet_size(p);
    // bulk_out_pos never exceeds the buffer size, so the subtraction cannot wrap. A header that
    // announces more than fits is collected until the buffer is full and then stalls here.
    if (size > BULK_OUT_DATA_SIZE - s->bulk_out_pos) {
        goto err;
    }
    usb_packet_copy(p, s->bulk_out_data + s->bulk_out_pos, size);
    s->bulk_out_pos += (uint32_t)size;
    // The first packet must bring the whole header, because the length is read from it below.
    if (s->bulk_out_pos < CCID_HEADER) {
        DPRINTF(s, 1, "%s: header incomplete\n", __func__);
        goto err;
    }
    {
        // The block is needed because C++ does not let the gotos above jump past these initialized
        // variables into their scope.
        uint32_t dwLength = get_le32(s->bulk_out_data + 1);
        uint32_t held = s->bulk_out_pos - CCID_HEADER;
        // Only a full packet can have a successor. A shorter one ends the message, and if data is
        // still lacking then, the sizes do not match and the endpoint stalls.
        if (held < dwLength && size == CCID_MAX_PACKET_SIZE) {
            DPRINTF(s, D_VERBOSE, "bulk_in: expecting more packets (%u/%u)\n", held, dwLength);
            return;
        }
        if (held != dwLength) {
            DPRINTF(s, 1, "bulk_in: message size mismatch (got %u, expected %u)\n", held, dwLength);
            goto err;
        }
        ccid_dispatch(s, dwLength);
    }
    s->bulk_out_pos = 0;
    return;
err:
    p->status = USB_RET_STALL;
    s->bulk_out_pos = 0;
}

// Gives the guest the next piece of the oldest answer, as much as the packet holds. With no answer
// ready it replies NAK, and usb_wakeup tells the controller when there is one.
void ccid_bulk_in_copy_to_guest(USBCCIDState *s, USBPacket *p)
{
    ccid_bulk_in_get(s);
    if (!s->current_bulk_in) {
        p->status = USB_RET_NAK;
        return;
    }
    BulkIn *b = s->current_bulk_in;
    size_t len = b->len - b->pos;
    size_t size = usb_packet_size(p);
    if (len > size) {
        len = size;
    }
    if (len) {
        usb_packet_copy(p, b->data + b->pos, len);
    }
    b->pos += (uint32_t)len;
    // The guest sees the end of an answer by a short packet. Of 74 bytes it reads 64 and then 10,
    // which ends it. An answer of 128 bytes is read as 64 and 64, so it is kept for one more read
    // that returns an empty packet.
    if (b->pos == b->len && len != CCID_MAX_PACKET_SIZE) {
        ccid_bulk_in_release(s);
    }
    DPRINTF(s, D_MORE_INFO, "%s: %zu/%zu req/act to guest (BULK_IN)\n", __func__, size, len);
}

void ccid_handle_data(USBDevice *dev, USBPacket *p)
{
    USBCCIDState *s = USB_CCID_DEV(dev);
    switch (p->pid) {
    case USB_TOKEN_OUT:
        ccid_handle_bulk_out(s, p);
        break;
    case USB_TOKEN_IN:
        switch (p->ep->nr) {
        case BULK_IN_EP:
            ccid_bulk_in_copy_to_guest(s, p);
            break;
        case INTR_EP:
            // The slot state is reported once per change. Further changes before the guest reads
            // are merged into one message with the latest state.
            if (s->notify_slot_change_flag) {
                uint8_t buf[2] = {CCID_MESSAGE_TYPE_RDR_to_PC_NotifySlotChange, s->bmSlotICCState};
                size_t n = usb_packet_size(p) < sizeof(buf) ? usb_packet_size(p) : sizeof(buf);
                usb_packet_copy(p, buf, n);
                s->notify_slot_change_flag = false;
                // Cleared after the state was copied into the message, so the guest sees the
                // changed bit once.
                s->bmSlotICCState &= ~SLOT_0_CHANGED_MASK;
                DPRINTF(s, D_INFO, "handle_data: int_in: notify_slot_change %X, requested len %zd\n",
                        s->bmSlotICCState, usb_packet_size(p));
            } else {
                p->status = USB_RET_NAK;
            }
            break;
        default:
            DPRINTF(s, 1, "Bad endpoint\n");
            p->status = USB_RET_STALL;
            break;
        }
        break;
    default:
        DPRINTF(s, 1, "Bad token\n");
        p->status = USB_RET_STALL;
        break;
    }
}

// Standard requests are handled by the descriptor code. The class requests that reach the switch
// are only logged, and all of them end in a stall.
void ccid_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                         uint8_t *data)
{
    USBCCIDState *s = USB_CCID_DEV(dev);
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case 0x2101:  // ABORT
        DPRINTF(s, 1, "got ABORT - UNIMPLEMENTED\n");
        break;
    case 0xa102:  // GET_CLOCK_FREQUENCIES
        DPRINTF(s, 1, "got GET_CLOCK_FREQUENCIES - UNIMPLEMENTED\n");
        break;
    case 0xa103:  // GET_DATA_RATES
        DPRINTF(s, 1, "got GET_DATA_RATES - UNIMPLEMENTED\n");
        break;
    default:
        DPRINTF(s, 1, "got unsupported/bogus control %x, value %x\n", request, value);
        break;
    }
    p->status = USB_RET_STALL;
}

// Waiting commands are forgotten, but the card stays in the slot and keeps its power state and
// parameters.
void ccid_handle_reset(USBDevice *dev)
{
    USBCCIDState *s = USB_CCID_DEV(dev);
    DPRINTF(s, 1, "Reset\n");
    ccid_bulk_in_clear(s);
    ccid_reset_pending_answers(s);
}

void ccid_realize(USBDevice *dev, Error **errp)
{
    USBCCIDState *s = USB_CCID_DEV(dev);
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    ybus_init(&s->bus, sizeof(s->bus), TYPE_CCID_BUS, &dev->ydev, nullptr);
    // Makes the reader the hotplug handler of its own bus, so that unplugging a card calls the
    // unplug hook set in ccid_class_initfn.
    ybus_set_hotplug_handler(&s->bus.ybus, OBJECT(dev));
    // Kept so that usb_wakeup can tell the controller which IN endpoint has something to send.
    s->intr = usb_ep_get(dev, USB_TOKEN_IN, INTR_EP);
    s->bulk = usb_ep_get(dev, USB_TOKEN_IN, BULK_IN_EP);
    s->card = nullptr;
    dev->speed = USB_SPEED_FULL;
    dev->speedmask = USB_SPEED_MASK_FULL;
    s->notify_slot_change_flag = false;
    s->powered = true;
    s->pending_answers_num = 0;
    s->last_answer_error = 0;
    s->bulk_in_pending_start = 0;
    s->bulk_in_pending_end = 0;
    s->bulk_in_pending_num = 0;
    s->current_bulk_in = nullptr;
    ccid_reset_error_status(s);
    s->bulk_out_pos = 0;
    ccid_reset_parameters(s);
    ccid_reset_pending_answers(s);
    // A valid value in the environment overrides the "debug" property; anything else is reported
    // and the property stays in force.
    const char *env = getenv("YAVO_CCID_DEBUG");
    if (env) {
        unsigned long level;
        if (yavo_strtoul(env, nullptr, 10, &level) == 0 && level <= D_VERBOSE) {
            s->debug = (uint8_t)level;
        } else {
            warn_report("usb-ccid: ignoring YAVO_CCID_DEBUG=%s: expected a number from 0 to 4", env);
        }
    }
    (void)errp;
}

void ccid_unrealize(USBDevice *dev)
{
    USBCCIDState *s = USB_CCID_DEV(dev);
    // Cleared first, because ccid_bulk_in_clear would otherwise keep the answer being read.
    s->current_bulk_in = nullptr;
    ccid_bulk_in_clear(s);
}

// ---------------------------------------------------------------------------
// The card interface

}  // namespace

// Called by the card with its reply to the oldest waiting APDU. The reply may have up to 374
// bytes; the entry for a longer one is used up and no answer goes out.
void ccid_card_send_apdu_to_guest(CCIDCardState *card, const uint8_t *apdu, uint32_t len)
{
    USBCCIDState *s = ccid_card_reader(card);
    if (s->pending_answers_num == 0) {
        DPRINTF(s, 1, "error: no pending answer to return to guest\n");
        return;
    }
    s->bmCommandStatus = COMMAND_STATUS_NO_ERROR;
    ccid_write_data_block_answer(s, apdu, len);
}

// Called by the card when it leaves the slot. The guest is notified even if the slot was already
// empty, but the changed bit is set only on a real change.
void ccid_card_card_removed(CCIDCardState *card)
{
    USBCCIDState *s = ccid_card_reader(card);
    uint8_t old = s->bmSlotICCState;
    s->bmSlotICCState &= ~SLOT_0_STATE_MASK;
    if (old & SLOT_0_STATE_MASK) {
        s->bmSlotICCState |= SLOT_0_CHANGED_MASK;
    }
    s->notify_slot_change_flag = true;
    usb_wakeup(s->intr, 0);
    ccid_flush_pending_answers(s);
    // Queued answers go; one the guest is reading is finished.
    ccid_bulk_in_clear(s);
    ccid_reset_pending_answers(s);
}

void ccid_card_card_inserted(CCIDCardState *card)
{
    USBCCIDState *s = ccid_card_reader(card);
    s->bmCommandStatus = COMMAND_STATUS_NO_ERROR;
    // Runs before the slot state changes, so commands still waiting are answered with the state in
    // which they were sent.
    ccid_flush_pending_answers(s);
    if (!(s->bmSlotICCState & SLOT_0_STATE_MASK)) {
        s->bmSlotICCState |= SLOT_0_STATE_MASK | SLOT_0_CHANGED_MASK;
    }
    s->notify_slot_change_flag = true;
    usb_wakeup(s->intr, 0);
}

// Fails the oldest waiting command with an empty data block. The card's code is only kept in
// last_answer_error and logged; the guest does not get it.
void ccid_card_card_error(CCIDCardState *card, uint64_t error)
{
    USBCCIDState *s = ccid_card_reader(card);
    s->bmCommandStatus = COMMAND_STATUS_FAILED;
    s->last_answer_error = error;
    DPRINTF(s, 1, "VSC_Error: %" PRIX64 "\n", s->last_answer_error);
    if (s->pending_answers_num > 0) {
        ccid_write_data_block_answer(s, nullptr, 0);
    }
}

void ccid_card_ccid_attach(CCIDCardState *card)
{
    USBCCIDState *s = ccid_card_reader(card);
    DPRINTF(s, 1, "CCID Attach\n");
}

// Empties the slot as a removal does, but a guest notification is raised only if a card was
// inserted. Waiting commands are dropped without an answer.
void ccid_card_ccid_detach(CCIDCardState *card)
{
    USBCCIDState *s = ccid_card_reader(card);
    DPRINTF(s, 1, "CCID Detach\n");
    if (ccid_card_inserted(s)) {
        s->bmSlotICCState &= ~SLOT_0_STATE_MASK;
        s->bmSlotICCState |= SLOT_0_CHANGED_MASK;
        s->notify_slot_change_flag = true;
        usb_wakeup(s->intr, 0);
    }
    ccid_bulk_in_clear(s);
    ccid_reset_pending_answers(s);
}

namespace {

// Admits a card to the slot. Its own realize hook runs before s->card is set, so a card that fails
// leaves the slot free for another; the hook may already use the ccid_card_ functions.
void ccid_card_realize(DeviceState *ydev, Error **errp)
{
    CCIDCardState *card = CCID_CARD(ydev);
    USBCCIDState *s = ccid_card_reader(card);
    if (card->slot != 0) {
        error_setg(errp, "usb-ccid supports one slot, can't add %d", card->slot);
        return;
    }
    if (s->card != nullptr) {
        error_setg(errp, "usb-ccid card already full, not adding");
        return;
    }
    CCIDCardClass *cc = CCID_CARD_GET_CLASS(card);
    if (cc->realize) {
        // A local error is used because errp may be null, and the failure has to be noticed here.
        Error *local = nullptr;
        cc->realize(card, &local);
        if (local) {
            error_propagate(errp, local);
            return;
        }
    }
    s->card = card;
}

// The order matters: the guest is told of the removal and the queues are emptied while the card
// still exists, then the card cleans up. s->card is cleared last, so no later command reaches a
// card that is gone.
void ccid_card_unrealize(DeviceState *ydev)
{
    CCIDCardState *card = CCID_CARD(ydev);
    USBCCIDState *s = ccid_card_reader(card);
    if (ccid_card_inserted(s)) {
        ccid_card_card_removed(card);
    }
    CCIDCardClass *cc = CCID_CARD_GET_CLASS(card);
    if (cc->unrealize) {
        cc->unrealize(card);
    }
    s->card = nullptr;
}

// ---------------------------------------------------------------------------
// Saved state

int ccid_pre_save(void *opaque)
{
    USBCCIDState *s = static_cast<USBCCIDState *>(opaque);
    // The nested "usb_device" description does not include the state, so it travels in a field of
    // the reader.
    s->state_vmstate = (uint32_t)s->dev.state;
    // The queues travel with their first entries at index 0.
    Answer answers[PENDING_ANSWERS_NUM];
    for (uint32_t i = 0; i < s->pending_answers_num; i++) {
        answers[i] = s->pending_answers[(s->pending_answers_start + i) % PENDING_ANSWERS_NUM];
    }
    // Copied by way of a second array because source and target overlap in the ring. With start =
    // 126 and three entries, those at 126, 127 and 0 move to 0, 1 and 2. The start index then
    // needs no field of its own.
    memcpy(s->pending_answers, answers, sizeof(Answer) * s->pending_answers_num);
    s->pending_answers_start = 0;
    s->pending_answers_end = s->pending_answers_num;
    return 0;
}

// Checks what was loaded before it is used as an index or a length, and returns -1 to refuse the
// state. Then it rebuilds what is not saved: the start and end of pending_answers, the number of
// queued answers and the answer being read.
int ccid_post_load(void *opaque, int)
{
    USBCCIDState *s = static_cast<USBCCIDState *>(opaque);
    // The unsigned difference is the number of queued answers even if the end counter has wrapped.
    // An end that lies before start gives a huge number and is refused.
    if (s->bulk_out_pos > BULK_OUT_DATA_SIZE || s->pending_answers_num > PENDING_ANSWERS_NUM ||
        s->bulk_in_pending_end - s->bulk_in_pending_start > BULK_IN_PENDING_NUM || s->debug > D_VERBOSE) {
        return -1;
    }
    // Unused slots are checked as well; they pass because their pos is reset on release and never
    // exceeds len.
    for (BulkIn &b : s->bulk_in_pending) {
        if (b.len > BULK_IN_BUF_SIZE || b.pos > b.len) {
            return -1;
        }
    }
    s->pending_answers_start = 0;
    s->pending_answers_end = s->pending_answers_num;
    s->bulk_in_pending_num = s->bulk_in_pending_end - s->bulk_in_pending_start;
    s->current_bulk_in = nullptr;
    // An answer the guest had started to read is finished first.
    BulkIn *first = &s->bulk_in_pending[s->bulk_in_pending_start % BULK_IN_PENDING_NUM];
    if (s->bulk_in_pending_num && first->pos) {
        ccid_bulk_in_get(s);
    }
    s->dev.state = (int32_t)s->state_vmstate;
    return 0;
}

const SavedStateField usb_device_fields[] = {
    vmstate_field("addr", offsetof(USBDevice, addr), 1, &vmstate_info_uint8),
    vmstate_field("setup_buf", offsetof(USBDevice, setup_buf), 8, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("data_buf", offsetof(USBDevice, data_buf), USB_CTRL_BUF_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};
const SavedStateDescription ccid_vmstate_usb_device = {
    .name = "usb_device",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = usb_device_fields,
};

const SavedStateField bulk_in_fields[] = {
    vmstate_field("data", offsetof(BulkIn, data), BULK_IN_BUF_SIZE, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("len", offsetof(BulkIn, len), 4, &vmstate_info_uint32),
    vmstate_field("pos", offsetof(BulkIn, pos), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};
const SavedStateDescription ccid_bulk_in_vmstate = {
    .name = "CCID BulkIn state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bulk_in_fields,
};

const SavedStateField answer_fields[] = {
    vmstate_field("slot", offsetof(Answer, slot), 1, &vmstate_info_uint8),
    vmstate_field("seq", offsetof(Answer, seq), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
const SavedStateDescription ccid_answer_vmstate = {
    .name = "CCID Answer state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = answer_fields,
};

// The sizes are fixed at 1 and 4 bytes and not checked against the field, so use each macro only
// for a uint8_t or uint32_t member.
#define U8(name, field) vmstate_field(name, offsetof(USBCCIDState, field), 1, &vmstate_info_uint8)
#define U32(name, field) vmstate_field(name, offsetof(USBCCIDState, field), 4, &vmstate_info_uint32)

// Fields derived from others are left out and set again in ccid_post_load. A new field that is
// used as an index or a length needs a check there.
const SavedStateField ccid_fields[] = {
    vmstate_nested("dev", offsetof(USBCCIDState, dev), sizeof(USBDevice), &ccid_vmstate_usb_device),
    U8("debug", debug),
    vmstate_field("bulk_out_data", offsetof(USBCCIDState, bulk_out_data), BULK_OUT_DATA_SIZE, &vmstate_info_buffer,
                  VMS_BYTES),
    U32("bulk_out_pos", bulk_out_pos),
    U8("bmSlotICCState", bmSlotICCState),
    U8("powered", powered),
    U8("notify_slot_change_flag", notify_slot_change_flag),
    vmstate_field("last_answer_error", offsetof(USBCCIDState, last_answer_error), 8, &vmstate_info_uint64),
    U8("bError", bError),
    U8("bmCommandStatus", bmCommandStatus),
    U8("bProtocolNum", bProtocolNum),
    vmstate_field("abProtocolDataStructure.data", offsetof(USBCCIDState, abProtocolDataStructure), 7,
                  &vmstate_info_buffer, VMS_BYTES),
    U32("ulProtocolDataStructureSize", ulProtocolDataStructureSize),
    vmstate_nested("bulk_in_pending", offsetof(USBCCIDState, bulk_in_pending), sizeof(BulkIn), &ccid_bulk_in_vmstate,
                   BULK_IN_PENDING_NUM),
    U32("bulk_in_pending_start", bulk_in_pending_start),
    U32("bulk_in_pending_end", bulk_in_pending_end),
    vmstate_nested("pending_answers", offsetof(USBCCIDState, pending_answers), sizeof(Answer), &ccid_answer_vmstate,
                   PENDING_ANSWERS_NUM),
    U32("pending_answers_num", pending_answers_num),
    U8("migration_target_ip_unused", migration_target_ip_unused),
    U32("state_vmstate", state_vmstate),
    vmstate_end_of_fields(),
};

#undef U8
#undef U32

const SavedStateDescription ccid_vmstate = {
    .name = "usb-ccid",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ccid_post_load,
    .pre_save = ccid_pre_save,
    .fields = ccid_fields,
};

// ---------------------------------------------------------------------------
// Types

const DeviceProperty ccid_properties[] = {
    DEFINE_PROP_UINT8("debug", USBCCIDState, debug, 0),
};

// Fills in the reader's hooks. The cast to HotplugHandlerClass depends on ccid_interfaces being
// listed with the type.
void ccid_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = OBJECT_CLASS_CHECK(HotplugHandlerClass, klass, TYPE_HOTPLUG_HANDLER);
    uc->realize = ccid_realize;
    uc->product_desc = "YAVO USB CCID";
    uc->usb_desc = &desc_ccid;
    uc->handle_reset = ccid_handle_reset;
    uc->handle_control = ccid_handle_control;
    uc->handle_data = ccid_handle_data;
    uc->unrealize = ccid_unrealize;
    dc->desc = "CCID Rev 1.1 smartcard reader";
    dc->vmsd = &ccid_vmstate;
    device_class_set_props(dc, ccid_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
    hc->unplug = ydev_simple_device_unplug_cb;
}

// Only slot 0 exists; ccid_card_realize refuses other values with an error.
const DeviceProperty ccid_card_properties[] = {
    DEFINE_PROP_UINT32("slot", CCIDCardState, slot, 0),
};

// Sets the common realize and unrealize for card types. They wrap the hooks of CCIDCardClass, so a
// card type should set those and leave the DeviceClass ones alone, or the slot bookkeeping is
// skipped.
void ccid_card_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->bus_type = TYPE_CCID_BUS;
    dc->realize = ccid_card_realize;
    dc->unrealize = ccid_card_unrealize;
    device_class_set_props(dc, ccid_card_properties);
}

const InterfaceRef ccid_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

// The card type is abstract and has a class_size of its own, because its class holds the hooks
// that concrete cards fill in.
const TypeDescriptor ccid_types[] = {
    {
        .name = TYPE_USB_CCID_DEV,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBCCIDState),
        .class_init = ccid_class_initfn,
        .interfaces = ccid_interfaces,
    },
    {.name = TYPE_CCID_BUS, .parent = TYPE_BUS, .instance_size = sizeof(CCIDBus)},
    {
        .name = TYPE_CCID_CARD,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(CCIDCardState),
        .abstract = true,
        .class_size = sizeof(CCIDCardClass),
        .class_init = ccid_card_class_init,
    },
};

void ccid_register_types(void)
{
    type_register_static_array(ccid_types, sizeof(ccid_types) / sizeof(ccid_types[0]));
}

}  // namespace

type_init(ccid_register_types)
