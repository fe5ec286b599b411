// "i2c-mctp-cxl": the FM-owned logical device interface of a "cxl-type3"
// ("target") as an MCTP endpoint on an I2C/SMBus segment ("address").
//
// A requester writes MCTP packets to the endpoint as SMBus block writes:
// command code 0x0F, byte count, its own address (shifted, bit 0 set), the
// 4-byte transport header (version 1, destination and source endpoint id,
// start/end of message, sequence, tag owner and tag), the body and an
// optional PEC byte (checked when present). The packets of one message are
// put together; a message of type 0x07 (FM API) or 0x08 (component command
// interface) carries the 12-byte command header and its payload, and runs on
// the target's FM-owned interface. The answer goes back the same way: the
// endpoint takes the bus and writes it, in packets of at most 64 body bytes
// with PEC, to the address the request came from. Whatever the requester
// sends, every byte stays inside the endpoint's buffers; packets that do
// not fit the framing are dropped, as transport faults are.
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/cxl/cxl_type3.h"
#include "hw/i2c/i2c.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

#define TYPE_I2C_MCTP_CXL "i2c-mctp-cxl"

namespace {

enum {
    SMBUS_CMD_MCTP = 0x0F,
    MCTP_HDR_VERSION = 1,
    MCTP_SOM = 0x80,
    MCTP_EOM = 0x40,
    MCTP_TO = 0x08,
    MCTP_TYPE_FM_API = 0x07,
    MCTP_TYPE_CCI = 0x08,
    MCTP_IC = 0x80,
    // Command code, byte count, 255 counted bytes and a PEC byte.
    PACKET_MAX = 258,
    // Body bytes in each packet of an answer (the baseline unit).
    TX_BODY_MAX = 64,
    // Message type, command header and the largest payload of a mailbox.
    MSG_MAX = 1 + 12 + CXL_MAILBOX_MAX_PAYLOAD_SIZE,
};

enum MctpTxPhase {
    TX_IDLE,     // no answer waits
    TX_WAIT,     // an answer waits for the bus
    TX_START,    // owning the bus, the next packet starts
    TX_SEND,     // bytes of a packet go out, one per acknowledgement
};

struct I2cMctpCxlState {
    I2cSlave parent_obj;
    PCIDevice *target;
    I2cBus *bus;
    YAVOBH *bh;          // runs the bus while it is ours
    YAVOBH *kick;        // asks for the bus once the request's transfer ended
    YAVOTimer retry;     // asks again while another master holds it

    // The packet being written to the endpoint.
    uint8_t pkt[PACKET_MAX];
    unsigned pkt_len;
    bool pkt_overrun;

    // The message being put together.
    uint8_t msg[MSG_MAX];
    size_t msg_len;
    bool msg_open;
    bool msg_overrun;
    uint8_t msg_seq;     // sequence number the next packet must carry
    uint8_t msg_tag;     // tag owner and tag of the first packet
    uint8_t msg_src;     // requester's address byte
    uint8_t msg_src_eid;
    uint8_t msg_dst_eid;

    // The answer.
    uint8_t tx[MSG_MAX];
    size_t tx_len, tx_off;
    uint8_t tx_addr;     // 7-bit address of the requester
    uint8_t tx_dst_eid, tx_src_eid, tx_tag, tx_seq;
    uint8_t tx_pkt[PACKET_MAX];
    unsigned tx_pkt_len, tx_pos;
    MctpTxPhase tx_phase;
};

#define I2C_MCTP_CXL(obj) OBJECT_CHECK(I2cMctpCxlState, (obj), TYPE_I2C_MCTP_CXL)

// The SMBus packet error code: CRC-8 with polynomial x^8 + x^2 + x + 1.
uint8_t pec_update(uint8_t crc, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) {
            crc = (uint8_t)(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
        }
    }
    return crc;
}

uint8_t own_address(I2cMctpCxlState *s) { return s->parent_obj.address; }

// The answer to the complete request in s->msg, or nothing for a message
// this endpoint does not take.
void run_message(I2cMctpCxlState *s)
{
    if (s->tx_phase != TX_IDLE || s->msg_len < 1) {
        return;  // one answer at a time: the requester asks again
    }
    uint8_t type = s->msg[0];
    if (!(s->msg_tag & MCTP_TO) || type & MCTP_IC ||
        (type != MCTP_TYPE_FM_API && type != MCTP_TYPE_CCI) || s->msg_len < 1 + 12) {
        return;
    }
    const uint8_t *hdr = s->msg + 1;
    CXLCCI *cci = &CXL_TYPE3(s->target)->oob_mctp_cci;
    size_t len = s->msg_len - 13;
    int rc = CXL_MBOX_SUCCESS;
    if ((hdr[0] & 0x0F) != 0) {
        rc = CXL_MBOX_INVALID_INPUT;  // not a request
    } else if (s->msg_overrun || cxl_le_get(hdr + 5, 3) != len || len > cci->payload_max) {
        rc = CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    } else if (!cci->initialized || cci->payload_max > CXL_MAILBOX_MAX_PAYLOAD_SIZE) {
        rc = CXL_MBOX_INTERNAL_ERROR;
    }
    s->tx[0] = type;
    s->tx_len = 1 + cxl_answer_cci_message(cci, hdr, len, rc, s->tx + 1);
    s->tx_off = 0;
    s->tx_seq = 0;
    s->tx_addr = s->msg_src >> 1;
    s->tx_dst_eid = s->msg_src_eid;
    s->tx_src_eid = s->msg_dst_eid;
    s->tx_tag = s->msg_tag & 0x07;
    s->tx_phase = TX_WAIT;
    yavo_bh_schedule(s->kick);
}

// One packet written to the endpoint, from its command code on.
void take_packet(I2cMctpCxlState *s)
{
    const uint8_t *p = s->pkt;
    if (s->pkt_overrun || s->pkt_len < 7 || p[0] != SMBUS_CMD_MCTP) {
        return;
    }
    unsigned count = p[1];
    if (count < 5 || (s->pkt_len != count + 2 && s->pkt_len != count + 3)) {
        return;
    }
    if (s->pkt_len == count + 3) {
        uint8_t a = (uint8_t)(own_address(s) << 1);
        if (pec_update(pec_update(0, &a, 1), p, count + 2) != p[count + 2]) {
            return;
        }
    }
    uint8_t src = p[2], flags = p[6];
    if (!(src & 1) || (src >> 1) == own_address(s) || (p[3] & 0x0F) != MCTP_HDR_VERSION) {
        return;
    }
    const uint8_t *body = p + 7;
    size_t body_len = count - 5;
    uint8_t seq = (flags >> 4) & 3;
    if (flags & MCTP_SOM) {
        if (body_len == 0) {
            s->msg_open = false;
            return;
        }
        // A new start drops a message still being put together.
        s->msg_open = true;
        s->msg_overrun = false;
        s->msg_len = 0;
        s->msg_tag = flags & 0x0F;
        s->msg_src = src;
        s->msg_dst_eid = p[4];
        s->msg_src_eid = p[5];
    } else if (!s->msg_open || seq != s->msg_seq || (flags & 0x0F) != s->msg_tag ||
               src != s->msg_src || p[5] != s->msg_src_eid) {
        s->msg_open = false;
        return;
    }
    s->msg_seq = (seq + 1) & 3;
    size_t room = MSG_MAX - s->msg_len;
    if (body_len > room) {
        s->msg_overrun = true;
        body_len = room;
    }
    memcpy(s->msg + s->msg_len, body, body_len);
    s->msg_len += body_len;
    if (flags & MCTP_EOM) {
        s->msg_open = false;
        run_message(s);
    }
}

// The next packet of the answer into tx_pkt.
void build_packet(I2cMctpCxlState *s)
{
    size_t n = s->tx_len - s->tx_off;
    if (n > TX_BODY_MAX) {
        n = TX_BODY_MAX;
    }
    uint8_t flags = (uint8_t)(s->tx_seq << 4 | s->tx_tag);
    if (s->tx_off == 0) flags |= MCTP_SOM;
    if (s->tx_off + n == s->tx_len) flags |= MCTP_EOM;
    uint8_t *p = s->tx_pkt;
    p[0] = SMBUS_CMD_MCTP;
    p[1] = (uint8_t)(5 + n);
    p[2] = (uint8_t)(own_address(s) << 1 | 1);
    p[3] = MCTP_HDR_VERSION;
    p[4] = s->tx_dst_eid;
    p[5] = s->tx_src_eid;
    p[6] = flags;
    memcpy(p + 7, s->tx + s->tx_off, n);
    uint8_t a = (uint8_t)(s->tx_addr << 1);
    p[7 + n] = pec_update(pec_update(0, &a, 1), p, 7 + n);
    s->tx_pkt_len = (unsigned)(8 + n);
    s->tx_pos = 0;
    s->tx_off += n;
    s->tx_seq = (s->tx_seq + 1) & 3;
}

void tx_done(I2cMctpCxlState *s, bool end)
{
    if (end) {
        i2c_end_transfer(s->bus);
    }
    i2c_bus_release(s->bus);
    s->tx_phase = TX_IDLE;
}

// The bus is ours: each run sends the start of a packet or one byte and
// waits for the requester's acknowledgement, which runs it again.
void mctp_bus_bh(void *opaque)
{
    I2cMctpCxlState *s = static_cast<I2cMctpCxlState *>(opaque);
    switch (s->tx_phase) {
    case TX_IDLE:
    case TX_WAIT:
        return;
    case TX_START: {
        build_packet(s);
        if (i2c_start_send_async(s->bus, s->tx_addr)) {
            tx_done(s, false);  // nobody answers at that address
            return;
        }
        // Only a requester that takes bytes one by one can acknowledge.
        I2cSlave *peer = s->bus->current_devs ? s->bus->current_devs->elt : nullptr;
        if (!peer || !I2C_SLAVE_GET_CLASS(peer)->send_async) {
            tx_done(s, true);
            return;
        }
        s->tx_phase = TX_SEND;
        return;
    }
    case TX_SEND:
        if (s->tx_pos < s->tx_pkt_len) {
            if (i2c_send_async(s->bus, s->tx_pkt[s->tx_pos++])) {
                tx_done(s, true);
            }
            return;
        }
        if (s->tx_off < s->tx_len) {
            i2c_end_transfer(s->bus);
            s->tx_phase = TX_START;
            yavo_bh_schedule(s->bh);
            return;
        }
        tx_done(s, true);
        return;
    }
}

// Asks for the bus for a waiting answer; while another master holds it,
// asks again a millisecond later.
void mctp_kick(void *opaque)
{
    I2cMctpCxlState *s = static_cast<I2cMctpCxlState *>(opaque);
    if (s->tx_phase != TX_WAIT) {
        return;
    }
    if (i2c_bus_busy(s->bus)) {
        timer_mod(&s->retry, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 1);
        return;
    }
    s->tx_phase = TX_START;
    i2c_bus_master(s->bus, s->bh);
    i2c_schedule_pending_master(s->bus);
}

int mctp_event(I2cSlave *i2c, enum I2cEvent event)
{
    I2cMctpCxlState *s = I2C_MCTP_CXL(i2c);
    switch (event) {
    case I2C_START_SEND:
        s->pkt_len = 0;
        s->pkt_overrun = false;
        return 0;
    case I2C_FINISH:
        if (s->pkt_len) {
            take_packet(s);
            s->pkt_len = 0;
        }
        return 0;
    case I2C_NACK:
        return 0;
    default:
        return -1;  // packets are only written to an endpoint
    }
}

int mctp_send(I2cSlave *i2c, uint8_t data)
{
    I2cMctpCxlState *s = I2C_MCTP_CXL(i2c);
    if (s->pkt_len == PACKET_MAX) {
        s->pkt_overrun = true;
        return -1;
    }
    s->pkt[s->pkt_len++] = data;
    return 0;
}

uint8_t mctp_recv(I2cSlave *) { return 0xff; }

void mctp_realize(DeviceState *dev, Error **errp)
{
    I2cMctpCxlState *s = I2C_MCTP_CXL(dev);
    if (!s->target) {
        error_setg(errp, "Target not set");
        return;
    }
    uint8_t a = own_address(s);
    if (a < 0x08 || a > 0x77) {
        error_setg(errp, "address 0x%x is not a device address (0x08 to 0x77)", a);
        return;
    }
    s->bus = I2C_BUS(ydev_get_parent_bus(dev));
    s->bh = yavo_bh_new(mctp_bus_bh, s);
    s->kick = yavo_bh_new(mctp_kick, s);
    timer_init_ms(&s->retry, YAVO_CLOCK_VIRTUAL, mctp_kick, s);
}

// Lets go of the bus and forgets a waiting answer.
void mctp_drop_answer(I2cMctpCxlState *s)
{
    timer_del(&s->retry);
    bool held = s->bus->bh == s->bh;
    i2c_bus_forget_master(s->bus, s->bh);
    if (held) {
        if (s->tx_phase == TX_SEND) {
            i2c_end_transfer(s->bus);
        }
        i2c_bus_release(s->bus);
    }
    s->tx_phase = TX_IDLE;
}

void mctp_unrealize(DeviceState *dev)
{
    I2cMctpCxlState *s = I2C_MCTP_CXL(dev);
    mctp_drop_answer(s);
    yavo_bh_delete(s->bh);
    yavo_bh_delete(s->kick);
}

void mctp_reset(DeviceState *dev)
{
    I2cMctpCxlState *s = I2C_MCTP_CXL(dev);
    if (s->bus) {
        mctp_drop_answer(s);
    }
    s->pkt_len = 0;
    s->msg_open = false;
    s->msg_len = 0;
}

const DeviceProperty mctp_props[] = {
    DEFINE_PROP_LINK("target", I2cMctpCxlState, target, TYPE_CXL_TYPE3, PCIDevice *),
};

void mctp_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    I2cSlaveClass *sc = I2C_SLAVE_CLASS(oc);
    dc->desc = "CXL type-3 fabric manager interface over MCTP on I2C";
    dc->realize = mctp_realize;
    dc->unrealize = mctp_unrealize;
    device_class_set_legacy_reset(dc, mctp_reset);
    device_class_set_props(dc, mctp_props);
    sc->event = mctp_event;
    sc->send = mctp_send;
    sc->recv = mctp_recv;
}

const TypeDescriptor mctp_info = {
    .name = TYPE_I2C_MCTP_CXL,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(I2cMctpCxlState),
    .class_init = mctp_class_init,
};

void mctp_register_types(void) { type_register_static(&mctp_info); }

}  // namespace

type_init(mctp_register_types)
