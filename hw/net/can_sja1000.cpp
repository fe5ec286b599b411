// The SJA1000: register windows of both layouts, the 64-byte receive FIFO
// with its records, the PeliCAN acceptance filters, transmission from the
// transmit buffer to the bus. FIFO positions and record lengths come from
// the guest or a saved state: every index is taken modulo the FIFO and no
// release takes more than the FIFO holds.
#include "hw/net/can_sja1000.h"

#include <string.h>

namespace {

enum { MODE_RESET = 0x01, MODE_SINGLE_FILTER = 0x08 };
// Bit positions shared by status_pel and status_bas, which lets command_write and sja_receive work
// on either through one pointer.
enum { ST_RX = 0x01, ST_OVERRUN = 0x02, ST_TXFREE = 0x04, ST_TXDONE = 0x08, ST_RECEIVING = 0x10,
       ST_TRANSMITTING = 0x20 };
enum { IRQ_RX = 0x01, IRQ_TX = 0x02, IRQ_OVERRUN = 0x08 };
// Size of rx_buff in bytes, and the modulus for rxbuf_start and rx_ptr.
constexpr uint32_t kFifo = 64;

// Bit 7 of the clock register selects the layout. Each layout has its own status and interrupt
// registers, while the FIFO and the transmit buffer are shared.
bool pelican(const CanSJA1000State *s) { return s->clock & 0x80; }

// Recomputes the line from the flags and enables of the layout in force, so it has to follow a
// change to either.
void update_irq(CanSJA1000State *s) { yavo_set_irq(s->irq, can_sja_irq_level(s)); }

// The frame in the transmit buffer, in the layout in force.
void frame_from_tx_buff(const CanSJA1000State *s, yavo_can_frame *f)
{
    memset(f, 0, sizeof(*f));
    const uint8_t *b = s->tx_buff;
    const uint8_t *data;
    if (pelican(s)) {
        f->can_dlc = b[0] & 0x0f;
        if (b[0] & 0x40) f->can_id |= YAVO_CAN_RTR_FLAG;
        if (b[0] & 0x80) {
            f->can_id |= YAVO_CAN_EFF_FLAG | ((uint32_t)b[1] << 21 | (uint32_t)b[2] << 13 | (uint32_t)b[3] << 5 |
                                              b[4] >> 3);
            data = b + 5;
        } else {
            // Identifier 0x123 arrives as the bytes 0x24 and 0x60: 0x24 << 3 is 0x120 and 0x60 >>
            // 5 is 3.
            f->can_id |= (uint32_t)b[1] << 3 | b[2] >> 5;
            data = b + 3;
        }
    } else {
        f->can_id = (uint32_t)b[0] << 3 | b[1] >> 5;
        if (b[1] & 0x10) f->can_id |= YAVO_CAN_RTR_FLAG;
        f->can_dlc = b[1] & 0x0f;
        data = b + 2;
    }
    // The length field has four bits and can say up to 15; without the limit the copy would run
    // past the frame's 8 data bytes.
    if (f->can_dlc > 8) f->can_dlc = 8;
    memcpy(f->data, data, f->can_dlc);  // both layouts keep 8 data bytes in the buffer
}

// A standard-identifier filter of the PeliCAN dual/single modes from one
// code/mask byte pair (identifier bits 10..3 and 2..0, remote bit 4).
yavo_can_filter std_filter(uint8_t acr0, uint8_t acr1, uint8_t amr0, uint8_t amr1)
{
    yavo_can_filter f;
    f.can_id = (uint32_t)acr0 << 3 | acr1 >> 5;
    if (acr1 & 0x10) f.can_id |= YAVO_CAN_RTR_FLAG;
    // A set bit in the chip's mask means "ignore", a set bit in can_mask means "compare", hence
    // the inversion. Code 0x24 0x60 with mask 0x00 0x1f gives identifier 0x123, all 11 bits
    // compared and the remote bit ignored.
    f.can_mask = ~((uint32_t)amr0 << 3 | amr1 >> 5) & YAVO_CAN_SFF_MASK;
    if (!(amr1 & 0x10)) f.can_mask |= YAVO_CAN_RTR_FLAG;
    return f;
}

// Bits set in amr are ignored: data 0x56 against code 0x55 differs in bits 0 and 1, so it passes
// with mask 0x03 and fails with mask 0x00.
bool data_byte_ok(uint8_t data, uint8_t acr, uint8_t amr) { return ((data ^ acr) & ~amr) == 0; }

// Matches a frame against the four code bytes and four mask bytes of code_mask. Single mode uses
// them as one long filter, dual mode as two short ones of which either may accept.
bool pelican_accepts(const CanSJA1000State *s, const yavo_can_frame *f)
{
    const uint8_t *acr = s->code_mask, *amr = s->code_mask + 4;
    bool ext = f->can_id & YAVO_CAN_EFF_FLAG;
    bool rtr = f->can_id & YAVO_CAN_RTR_FLAG;
    if (s->mode & MODE_SINGLE_FILTER) {
        yavo_can_filter flt;
        if (ext) {
            // All 29 identifier bits, then the remote flag in bit 2 of the last byte. Code 12 34
            // 56 78 (hex) stands for identifier 0x02468acf.
            flt.can_id = (uint32_t)acr[0] << 21 | (uint32_t)acr[1] << 13 | (uint32_t)acr[2] << 5 | acr[3] >> 3;
            if (acr[3] & 0x04) flt.can_id |= YAVO_CAN_RTR_FLAG;
            flt.can_mask = ~((uint32_t)amr[0] << 21 | (uint32_t)amr[1] << 13 | (uint32_t)amr[2] << 5 | amr[3] >> 3) &
                           YAVO_CAN_EFF_MASK;
            if (!(amr[3] & 0x04)) flt.can_mask |= YAVO_CAN_RTR_FLAG;
            // The extended flag is dropped from the compared value because this branch has already
            // established it and the filter carries no such bit.
            return can_bus_filter_match(&flt, f->can_id & (YAVO_CAN_EFF_MASK | YAVO_CAN_RTR_FLAG));
        }
        flt = std_filter(acr[0], acr[1], amr[0], amr[1]);
        if (!can_bus_filter_match(&flt, f->can_id & (YAVO_CAN_SFF_MASK | YAVO_CAN_RTR_FLAG))) return false;
        // The last two code bytes check data bytes 0 and 1, but only those the frame has: a remote
        // or empty frame passes on its identifier, a one-byte frame on its first byte.
        if (rtr || f->can_dlc == 0) return true;
        if (!data_byte_ok(f->data[0], acr[2], amr[2])) return false;
        return f->can_dlc < 2 || data_byte_ok(f->data[1], acr[3], amr[3]);
    }
    if (ext) {
        uint32_t id = f->can_id & (YAVO_CAN_EFF_MASK | YAVO_CAN_RTR_FLAG);
        for (int i = 0; i < 2; i++) {
            yavo_can_filter flt;
            // Two bytes per filter reach only identifier bits 28 to 13. Code 0x12 0x34 accepts
            // 0x02468000 to 0x02469fff when its mask is zero, and the remote flag is not compared.
            flt.can_id = (uint32_t)acr[2 * i] << 21 | (uint32_t)acr[2 * i + 1] << 13;
            flt.can_mask = ~((uint32_t)amr[2 * i] << 21 | (uint32_t)amr[2 * i + 1] << 13) & 0x1fffe000u;
            if (can_bus_filter_match(&flt, id)) return true;
        }
        return false;
    }
    uint32_t id = f->can_id & (YAVO_CAN_SFF_MASK | YAVO_CAN_RTR_FLAG);
    yavo_can_filter f1 = std_filter(acr[0], acr[1], amr[0], amr[1]);
    if (can_bus_filter_match(&f1, id)) {
        // The first filter also checks data byte 0, whose code is split over two low nibbles:
        // acr[1] = 0x65 and acr[3] = 0x6a give 0x5a. A mismatch here still leaves the second
        // filter, which looks at no data.
        uint8_t code = (uint8_t)(acr[1] << 4 | (acr[3] & 0x0f));
        uint8_t mask = (uint8_t)(amr[1] << 4 | (amr[3] & 0x0f));
        // A frame without data has no byte to compare.
        if (rtr || f->can_dlc == 0 || data_byte_ok(f->data[0], code, mask)) return true;
    }
    yavo_can_filter f2 = std_filter(acr[2], acr[3], amr[2], amr[3]);
    return can_bus_filter_match(&f2, id);
}

// Encodes F as a FIFO record; returns its length. A remote frame carries
// no data bytes in either direction of the FIFO.
int encode_record(bool pel, const yavo_can_frame *f, uint8_t *rec)
{
    bool rtr = f->can_id & YAVO_CAN_RTR_FLAG;
    // Only the PeliCAN record leaves out the data of a remote frame; a BasicCAN record keeps
    // can_dlc bytes. record_length makes the same distinction, and the two must agree or a release
    // would stop in the middle of a record.
    int n = rtr && pel ? 0 : f->can_dlc;
    if (pel) {
        rec[0] = (uint8_t)(f->can_dlc | (rtr ? 0x40 : 0));
        if (f->can_id & YAVO_CAN_EFF_FLAG) {
            uint32_t id = f->can_id & YAVO_CAN_EFF_MASK;
            rec[0] |= 0x80;
            rec[1] = (uint8_t)(id >> 21);
            rec[2] = (uint8_t)(id >> 13);
            rec[3] = (uint8_t)(id >> 5);
            rec[4] = (uint8_t)(id << 3);
            memcpy(rec + 5, f->data, n);
            return 5 + n;
        }
        uint32_t id = f->can_id & YAVO_CAN_SFF_MASK;
        rec[1] = (uint8_t)(id >> 3);
        rec[2] = (uint8_t)(id << 5);
        memcpy(rec + 3, f->data, n);
        return 3 + n;
    }
    uint32_t id = f->can_id & YAVO_CAN_SFF_MASK;
    rec[0] = (uint8_t)(id >> 3);
    rec[1] = (uint8_t)((id << 5) | (rtr ? 0x10 : 0) | f->can_dlc);
    memcpy(rec + 2, f->data, n);
    return 2 + n;
}

// The length of the record at the FIFO's read position, as encode_record
// made it (data lengths above 8 from a saved state count as 8).
uint32_t record_length(const CanSJA1000State *s)
{
    const uint8_t *b = s->rx_buff;
    uint32_t at = s->rxbuf_start % kFifo;
    if (pelican(s)) {
        uint8_t info = b[at];
        uint32_t n = info & 0x0f;
        if (n > 8) n = 8;
        // A remote record keeps its length code but stores no data bytes.
        if (info & 0x40) n = 0;
        return ((info & 0x80) ? 5 : 3) + n;
    }
    // The second header byte may lie past the wrap: with the record at 63 it is at index 0.
    uint32_t n = b[(at + 1) % kFifo] & 0x0f;
    return 2 + (n > 8 ? 8 : n);
}

void empty_fifo(CanSJA1000State *s)
{
    s->rxbuf_start = 0;
    s->rx_ptr = 0;
    s->rxmsg_cnt = 0;
    s->rx_cnt = 0;
}

// Runs the command bits in a fixed order: transmit (0x01), release the oldest record (0x04), clear
// the overrun (0x08). The status and flag registers are those of the layout in force on entry.
void command_write(CanSJA1000State *s, uint8_t val)
{
    bool pel = pelican(s);
    uint8_t *status = pel ? &s->status_pel : &s->status_bas;
    uint8_t *flags = pel ? &s->interrupt_pel : &s->interrupt_bas;
    if (val & 0x01) {
        yavo_can_frame f;
        frame_from_tx_buff(s, &f);
        *status &= ~(ST_TXFREE | ST_TXDONE);
        // Transmission is finished as soon as this call returns, so the buffer is marked free and
        // the transmit flag raised right after it, whatever the call returns.
        can_bus_client_send(&s->bus_client, &f, 1);
        *status |= ST_TXFREE | ST_TXDONE;
        *status &= ~ST_TRANSMITTING;
        *flags |= IRQ_TX;
        update_irq(s);
    }
    if (val & 0x04) {
        if (s->rxmsg_cnt == 0) {
            // This leaves the whole command: 0x0c on an empty FIFO does not clear the overrun
            // either.
            return;
        }
        uint32_t len = record_length(s);
        // The length is read from guest-controlled bytes and may exceed what is stored, for
        // example after a layout switch. Emptying the FIFO then keeps rx_cnt from wrapping below
        // zero. Otherwise, two 11-byte records from position 0 leave start 11, 11 bytes and one
        // message.
        if (len >= s->rx_cnt || s->rxmsg_cnt == 1) {
            empty_fifo(s);
        } else {
            s->rxbuf_start = (uint8_t)((s->rxbuf_start + len) % kFifo);
            s->rx_cnt -= len;
            s->rxmsg_cnt--;
        }
        // The receive flag stays up while more records wait, so the interrupt is withdrawn only
        // with the last one.
        if (s->rxmsg_cnt == 0) {
            *status &= ~ST_RX;
            *flags &= ~IRQ_RX;
            update_irq(s);
        }
    }
    if (val & 0x08) {
        *status &= ~ST_OVERRUN;
        *flags &= ~IRQ_OVERRUN;
        update_irq(s);
    }
}

void software_reset(CanSJA1000State *s)
{
    s->mode = (uint8_t)((s->mode & ~0x31) | MODE_RESET);
    s->status_pel = (uint8_t)((s->status_pel & ~0x37) | 0x34);
    empty_fifo(s);
}

void control_write(CanSJA1000State *s, uint8_t val)
{
    if ((s->control & 0x01) && !(val & 0x01)) {
        // Leaving reset is the moment the code and mask registers become a filter; writing them
        // alone does not touch it. Code 0x24 with mask 0x00 gives 0x120 under 0x7f8, that is
        // identifiers 0x120 to 0x127. The extended flag in the mask limits the match to standard
        // frames.
        s->filter[0].can_id = (uint32_t)s->code << 3;
        s->filter[0].can_mask = (~((uint32_t)s->mask << 3) & 0x7f8) | YAVO_CAN_EFF_FLAG;
        can_bus_client_set_filters(&s->bus_client, s->filter, 1);
        empty_fifo(s);
    } else if (!(s->control & 0x01) && !(val & 0x01)) {
        software_reset(s);
    }
    s->control = val & 0x1f;
}

bool sja_can_receive(CanBusClientState *client)
{
    // The bus knows only the embedded bus_client, so the controller is found by stepping back over
    // its offset.
    CanSJA1000State *s = (CanSJA1000State *)((char *)client - offsetof(CanSJA1000State, bus_client));
    // No frames are taken in reset mode, whose bit is in mode for PeliCAN and in control for
    // BasicCAN.
    return pelican(s) ? !(s->mode & MODE_RESET) : !(s->control & 0x01);
}

// Takes the first frame offered, filters it, encodes it for the layout in force and appends it to
// the FIFO. Rejected frames return -1 and leave FIFO and interrupt flags alone.
ssize_t sja_receive(CanBusClientState *client, const yavo_can_frame *frames, size_t count)
{
    CanSJA1000State *s = (CanSJA1000State *)((char *)client - offsetof(CanSJA1000State, bus_client));
    if (count == 0) {
        return 0;
    }
    const yavo_can_frame *f = &frames[0];
    // CAN FD frames are reported as consumed but leave no trace in the registers.
    if (f->flags & YAVO_CANFD_FRMF) {
        return 1;
    }
    bool pel = pelican(s);
    uint8_t *status = pel ? &s->status_pel : &s->status_bas;
    uint8_t *flags = pel ? &s->interrupt_pel : &s->interrupt_bas;
    *status |= ST_RECEIVING;
    // The length check also bounds the record: at most 5 header bytes and 8 data bytes, exactly
    // the size of rec.
    bool ok = !(f->can_id & YAVO_CAN_ERR_FLAG) && f->can_dlc <= 8;
    if (pel) {
        ok = ok && pelican_accepts(s, f);
    } else {
        ok = ok && !(f->can_id & YAVO_CAN_EFF_FLAG);
    }
    if (!ok) {
        *status &= ~ST_RECEIVING;
        return -1;
    }
    uint8_t rec[13];
    uint32_t len = (uint32_t)encode_record(pel, f, rec);
    // A frame is stored whole or not at all. Four 13-byte records take 52 bytes; a fifth would
    // need 65, so it is dropped, the older ones stay and the overrun is flagged.
    if (s->rx_cnt + len > kFifo) {
        *status |= ST_OVERRUN;
        *status &= ~ST_RECEIVING;
        *flags |= IRQ_OVERRUN;
        update_irq(s);
        return len;
    }
    for (uint32_t i = 0; i < len; i++) {
        s->rx_buff[s->rx_ptr % kFifo] = rec[i];
        s->rx_ptr = (s->rx_ptr + 1) % kFifo;
    }
    s->rx_cnt += len;
    s->rxmsg_cnt++;
    *status |= ST_RX;
    *status &= ~ST_RECEIVING;
    *flags |= IRQ_RX;
    update_irq(s);
    return 1;
}

const CanBusClientOps sja_bus_client_ops = {
    .can_receive = sja_can_receive,
    .receive = sja_receive,
};

uint8_t read_pelican(CanSJA1000State *s, uint32_t addr)
{
    switch (addr) {
    case 0: return s->mode;
    case 1: return 0;
    case 2: return s->status_pel;
    case 3: {
        // Reading acknowledges: the old flags are returned, and only the receive flag is set again
        // if messages remain. The line has to be recomputed afterwards.
        uint8_t v = s->interrupt_pel;
        s->interrupt_pel = s->rxmsg_cnt ? IRQ_RX : 0;
        update_irq(s);
        return v;
    }
    case 4: return s->interrupt_en;
    case 31: return s->clock;
    default: break;
    }
    if (addr >= 5 && addr <= 15) return 0;
    if (addr >= 16 && addr <= 28) {
        // In reset mode the window shows the 8 filter bytes instead of the FIFO.
        if (s->mode & MODE_RESET) {
            return addr <= 23 ? s->code_mask[addr - 16] : 0;
        }
        // The window starts at the oldest record and spans 13 bytes, the longest one. Reading does
        // not consume it; the release command moves rxbuf_start.
        return s->rx_buff[(s->rxbuf_start + addr - 16) % kFifo];
    }
    return 0xff;
}

void write_pelican(CanSJA1000State *s, uint32_t addr, uint8_t val)
{
    switch (addr) {
    case 0: s->mode = val & 0x1f; return;
    case 1: command_write(s, val); return;
    case 4:
        s->interrupt_en = val;
        update_irq(s);
        return;
    // Changing bit 7 switches the layout for the next access. Register 31 exists in both layouts,
    // so a driver can switch back.
    case 31: s->clock = val; return;
    default: break;
    }
    if (addr >= 16 && addr <= 28) {
        // The first buffer byte marks a transmission under way; command_write clears the mark
        // after sending.
        if (addr == 16) s->status_pel |= ST_TRANSMITTING;
        if (s->mode & MODE_RESET) {
            if (addr <= 23) s->code_mask[addr - 16] = val;
        } else {
            s->tx_buff[addr - 16] = val;
        }
    }
}

uint8_t read_basic(CanSJA1000State *s, uint32_t addr)
{
    switch (addr) {
    case 0: return s->control;
    case 2: return s->status_bas;
    case 3: {
        uint8_t v = s->interrupt_bas;
        s->interrupt_bas = s->rxmsg_cnt ? IRQ_RX : 0;
        update_irq(s);
        return v;
    }
    case 4: return s->code;
    case 5: return s->mask;
    case 31: return s->clock;
    default: break;
    }
    if (addr >= 20 && addr <= 29) {
        // Ten bytes are enough here: 2 header bytes and up to 8 data bytes.
        return s->rx_buff[(s->rxbuf_start + addr - 20) % kFifo];
    }
    return 0xff;
}

void write_basic(CanSJA1000State *s, uint32_t addr, uint8_t val)
{
    switch (addr) {
    case 0:
        control_write(s, val);
        // The interrupt enables sit in the control register, so any write to it can change the
        // line.
        update_irq(s);
        return;
    case 1: command_write(s, val); return;
    case 4: s->code = val; return;
    case 5: s->mask = val; return;
    case 31: s->clock = val; return;
    default: break;
    }
    if (addr >= 10 && addr <= 19) {
        if (addr == 10) s->status_bas |= ST_TRANSMITTING;
        if (!(s->control & 0x01)) s->tx_buff[addr - 10] = val;
    }
}

// Brings loaded positions and counts back into range before use, then drives the interrupt line
// from the loaded flags.
int can_sja_post_load(void *opaque, int)
{
    CanSJA1000State *s = (CanSJA1000State *)opaque;
    s->rxbuf_start %= kFifo;
    s->rx_ptr %= kFifo;
    if (s->rx_cnt > kFifo) s->rx_cnt = kFifo;
    // Without stored bytes there can be no message to release.
    if (s->rx_cnt == 0) s->rxmsg_cnt = 0;
    update_irq(s);
    return 0;
}

#define SF(name, field, type) \
    vmstate_field(name, offsetof(CanSJA1000State, field), sizeof(((CanSJA1000State *)0)->field), &vmstate_info_##type)
#define SB(name, field) \
    vmstate_field(name, offsetof(CanSJA1000State, field), sizeof(((CanSJA1000State *)0)->field), \
                  &vmstate_info_buffer, VMS_BYTES)

// Describes the filter array as four nested elements, each saved through vmstate_yavo_can_filter.
constexpr SavedStateField filters_field()
{
    SavedStateField f = {};
    f.name = "filter";
    f.offset = offsetof(CanSJA1000State, filter);
    f.size = sizeof(yavo_can_filter);
    f.num = 4;
    f.flags = VMS_NESTED | VMS_ARRAY;
    f.nested = &vmstate_yavo_can_filter;
    return f;
}

const SavedStateField can_sja_fields[] = {
    SF("mode", mode, uint8), SF("status_pel", status_pel, uint8), SF("interrupt_pel", interrupt_pel, uint8),
    SF("interrupt_en", interrupt_en, uint8), SF("rxmsg_cnt", rxmsg_cnt, uint8),
    SF("rxbuf_start", rxbuf_start, uint8), SF("clock", clock, uint8), SB("code_mask", code_mask),
    SB("tx_buff", tx_buff), SB("rx_buff", rx_buff), SF("rx_ptr", rx_ptr, uint32), SF("rx_cnt", rx_cnt, uint32),
    SF("control", control, uint8), SF("status_bas", status_bas, uint8), SF("interrupt_bas", interrupt_bas, uint8),
    SF("code", code, uint8), SF("mask", mask, uint8), filters_field(),
    vmstate_end_of_fields(),
};

}  // namespace

const SavedStateDescription vmstate_can_sja = {
    .name = "can_sja",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = can_sja_post_load,
    .fields = can_sja_fields,
};

bool can_sja_irq_level(const CanSJA1000State *s)
{
    if (pelican(s)) {
        return (s->interrupt_pel & s->interrupt_en) != 0;
    }
    // Enables are one bit above their flags: control 0x02 enables the receive flag 0x01, control
    // 0x10 the overrun flag 0x08.
    return (s->interrupt_bas & (s->control >> 1)) != 0;
}

// Returns to reset mode with an empty FIFO. Clearing clock selects the BasicCAN layout, and with
// both flag registers zero the line can simply be lowered. Filter bytes, interrupt_en and the
// transmit buffer keep their contents.
void can_sja_hardware_reset(CanSJA1000State *s)
{
    s->mode = MODE_RESET;
    s->status_pel = 0x3c;
    s->interrupt_pel = 0;
    s->clock = 0;
    empty_fifo(s);
    s->control = 0x01;
    s->status_bas = 0x0c;
    s->interrupt_bas = 0;
    yavo_irq_lower(s->irq);
}

void can_sja_init(CanSJA1000State *s, yavo_irq irq)
{
    // Stored first, because the reset below lowers this line.
    s->irq = irq;
    yavo_irq_lower(s->irq);
    can_sja_hardware_reset(s);
}

int can_sja_connect_to_bus(CanSJA1000State *s, CanBusState *bus)
{
    // Set before the insertion, so the bus finds the callbacks from the start.
    s->bus_client.info = &sja_bus_client_ops;
    if (!bus) {
        // An unset bus link ends here as a negative result, which the caller has to treat as
        // failure.
        return -22;
    }
    return can_bus_insert_client(bus, &s->bus_client);
}

void can_sja_disconnect(CanSJA1000State *s) { can_bus_remove_client(&s->bus_client); }

// One register per access, whatever its size. Offsets 32 to 128 pass the check but match no
// register and read 0xff; higher ones read 0.
uint64_t can_sja_mem_read(CanSJA1000State *s, uint64_t addr, unsigned)
{
    if (addr > 128) {
        return 0;
    }
    return pelican(s) ? read_pelican(s, (uint32_t)addr) : read_basic(s, (uint32_t)addr);
}

void can_sja_mem_write(CanSJA1000State *s, uint64_t addr, uint64_t val, unsigned)
{
    if (addr > 128) {
        return;
    }
    if (pelican(s)) {
        // Only the low 8 bits of the value reach a register.
        write_pelican(s, (uint32_t)addr, (uint8_t)val);
    } else {
        write_basic(s, (uint32_t)addr, (uint8_t)val);
    }
}
