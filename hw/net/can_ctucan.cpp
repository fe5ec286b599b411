// The CTU CAN FD core: its register window, the transmit buffers with their
// state machine and priorities, and the receive FIFO of frame records read
// one 32-bit word at a time. FIFO positions come from the guest's reads or
// a saved state: every index is taken modulo the FIFO and kept a multiple
// of four, and nothing is stored beyond the FIFO's free space.
#include "hw/net/can_ctucan.h"

#include <string.h>

namespace {

// Models one controller core as a block of registers, four transmit buffers and a receive ring,
// all in CtuCanCoreState. A transmit command from the guest changes buffer states and sends the
// ready ones at once, so the frame reaches the receive handlers of the other cores before the
// register write returns. Those handlers pack it into a record, which their guest drains through
// the data register. Causes collect in int_stat, and update_irq must follow a change to them for
// the interrupt line to agree. ctucan_init has to run first, as it supplies that line.
enum {
    REG_DEVICE_ID = 0x00, REG_MODE = 0x04, REG_STATUS = 0x08, REG_COMMAND = 0x0c, REG_INT_STAT = 0x10,
    REG_INT_ENA_SET = 0x14, REG_INT_ENA_CLR = 0x18, REG_INT_MASK_SET = 0x1c, REG_INT_MASK_CLR = 0x20,
    REG_RX_MEM_INFO = 0x60, REG_RX_POINTERS = 0x64, REG_RX_STATUS = 0x68, REG_RX_DATA = 0x6c,
    REG_TX_STATUS = 0x70, REG_TX_COMMAND = 0x74, REG_TX_PRIORITY = 0x78, REG_RX_FR_CTR = 0x84,
    REG_TX_FR_CTR = 0x88, REG_YOLO = 0x90, REG_TXTB1 = 0x100,
};
enum : uint32_t { MODE_RST = 1u << 0, MODE_FDE = 1u << 4, MODE_ENA = 1u << 22 };
enum : uint32_t { ST_RXNE = 1u << 0, ST_DOR = 1u << 1, ST_TXNF = 1u << 2, ST_RXS = 1u << 4, ST_TXS = 1u << 5,
                  ST_IDLE = 1u << 7 };
enum : uint32_t { INT_RXI = 1u << 0, INT_TXI = 1u << 1, INT_DOI = 1u << 3, INT_RXFI = 1u << 10,
                  INT_TXBHCI = 1u << 11 };
enum : uint32_t { CMD_RRB = 1u << 2, CMD_CDO = 1u << 3, CMD_RRFRC = 1u << 5, CMD_RTFRC = 1u << 6 };
enum : uint32_t { RX_EMPTY = 1u << 0, RX_FULL = 1u << 1 };
enum : uint32_t { TXC_SETE = 1u << 0, TXC_SETR = 1u << 1, TXC_SETA = 1u << 2 };
// The states are 4-bit values, one per buffer in tx_status with buffer 0 lowest: 0x8144 means
// buffers 0 and 1 sent, 2 ready and 3 empty.
enum { TXT_RDY = 1, TXT_TOK = 4, TXT_ERR = 6, TXT_ABT = 7, TXT_ETY = 8 };
// Frame record word 0.
enum : uint32_t { FF_RTR = 1u << 5, FF_IDE = 1u << 6, FF_FDF = 1u << 7, FF_BRS = 1u << 9, FF_ESI = 1u << 10 };
constexpr uint32_t kDevId = 0x0202cafd;
constexpr uint32_t kFifo = CTUCAN_RCV_BUF_LEN;

// Works only for a client embedded in a CtuCanCoreState, which holds because ctucan_connect_to_bus
// is where these client operations are installed.
CtuCanCoreState *from_client(CanBusClientState *client)
{
    return (CtuCanCoreState *)((char *)client - offsetof(CtuCanCoreState, bus_client));
}

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would not
// fit a signed int at bit 24.
uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> 8 * i);
}

uint32_t frame_count(const CtuCanCoreState *s) { return s->rx_status_rx_settings >> 4 & 0x7ff; }
// The count shares its register with the empty and full bits, which are kept. The smallest record
// is 16 bytes, so 8192 bytes hold at most 512 of them and the 11-bit field has room.
void set_frame_count(CtuCanCoreState *s, uint32_t n)
{
    s->rx_status_rx_settings = (s->rx_status_rx_settings & ~(0x7ffu << 4)) | (n & 0x7ff) << 4;
}

// Raises the flags of INT not masked.
void raise_int(CtuCanCoreState *s, uint32_t flags) { s->int_stat |= flags & ~s->int_mask; }

// The mask decides whether a cause is recorded at all, the enable bits only whether it drives the
// line. INT_RXFI is raised again while frames remain, so clearing it lasts only once the FIFO
// holds none.
void update_irq(CtuCanCoreState *s)
{
    if (frame_count(s)) raise_int(s, INT_RXFI);
    yavo_set_irq(s->irq, (s->int_stat & s->int_ena) != 0);
}

int tx_state(const CtuCanCoreState *s, int i) { return s->tx_status >> 4 * i & 0xf; }
void set_tx_state(CtuCanCoreState *s, int i, int st)
{
    s->tx_status = (s->tx_status & ~(0xfu << 4 * i)) | (uint32_t)st << 4 * i;
}

void frame_from_buffer(const CtuCanCoreMsgBuffer *b, yavo_can_frame *f)
{
    memset(f, 0, sizeof(*f));
    uint32_t ffmt = rd32(b->data), ident = rd32(b->data + 4);
    f->can_dlc = can_dlc2len(ffmt & 0xf);
    if (ffmt & FF_IDE) {
        f->can_id = (ident & YAVO_CAN_EFF_MASK) | YAVO_CAN_EFF_FLAG;
    } else {
        // A standard identifier sits in the top 11 of the 29 identifier bits: 0x048c0000 >> 18
        // gives 0x123.
        f->can_id = ident >> 18 & YAVO_CAN_SFF_MASK;
    }
    if (ffmt & FF_ESI) f->flags |= YAVO_CANFD_ESI;
    if (ffmt & FF_RTR) f->can_id |= YAVO_CAN_RTR_FLAG;
    if (ffmt & FF_FDF) {
        f->flags |= YAVO_CANFD_FRMF;
        if (ffmt & FF_BRS) f->flags |= YAVO_CANFD_BRS;
    }
    // All 64 bytes are copied whatever the length; with the 16 bytes before them they fill the
    // 80-byte buffer exactly.
    memcpy(f->data, b->data + 16, 64);
}

// Sends the ready buffers, highest priority first (the lowest-numbered
// among equals); a buffer of priority 0 is never chosen.
void send_ready(CtuCanCoreState *s)
{
    for (;;) {
        int best = -1, best_prio = 0;
        for (int i = 0; i < CTUCAN_TXBUF_NUM; i++) {
            int prio = s->tx_priority >> 4 * i & 7;
            // The strict comparison, starting from 0, gives both rules above. With priorities
            // 0x0011 and buffers 0 to 2 ready, 0 goes first, then 1, and 2 stays ready.
            if (tx_state(s, i) == TXT_RDY && prio > best_prio) {
                best = i;
                best_prio = prio;
            }
        }
        if (best < 0) return;
        yavo_can_frame f;
        frame_from_buffer(&s->tx_buffer[best], &f);
        s->status = (s->status & ~ST_IDLE) | ST_TXS;
        // The result is ignored: the frame counts as sent even if no peer took it or the core is
        // on no bus.
        can_bus_client_send(&s->bus_client, &f, 1);
        s->status = (s->status & ~ST_TXS) | ST_IDLE;
        s->tx_fr_ctr++;
        raise_int(s, INT_TXI | INT_TXBHCI);
        // Leaving the ready state is what lets the loop end. The interrupt line is not updated
        // here; write_reg does that once the command is done.
        set_tx_state(s, best, TXT_TOK);
    }
}

// Bits 8 to 11 of CMD select the buffers and the low three bits the actions, applied in the order
// abort, ready, empty. Abort with empty therefore takes a ready buffer to empty in a single write.
void tx_command(CtuCanCoreState *s, uint32_t cmd)
{
    for (int i = 0; i < CTUCAN_TXBUF_NUM; i++) {
        if (!(cmd & 1u << (8 + i))) continue;
        int st = tx_state(s, i);
        if ((cmd & TXC_SETA) && st == TXT_RDY) st = TXT_ABT;
        bool finished = st == TXT_TOK || st == TXT_ERR || st == TXT_ABT;
        if ((cmd & TXC_SETR) && (finished || st == TXT_ETY)) st = TXT_RDY;
        // Worked out again because the buffer may just have become ready; with the old value, a
        // write asking for both would empty it instead of sending it.
        finished = st == TXT_TOK || st == TXT_ERR || st == TXT_ABT;
        if ((cmd & TXC_SETE) && finished) st = TXT_ETY;
        set_tx_state(s, i, st);
    }
    // This also picks up buffers left ready at priority 0 by an earlier command if their priority
    // has been raised since; the priority write alone sends nothing.
    send_ready(s);
    bool any_empty = false;
    for (int i = 0; i < CTUCAN_TXBUF_NUM; i++) any_empty |= tx_state(s, i) == TXT_ETY;
    s->status = any_empty ? s->status | ST_TXNF : s->status & ~ST_TXNF;
}

uint32_t read_fifo_word(CtuCanCoreState *s)
{
    if (s->rx_cnt < 4) return 0;
    uint32_t w = rd32(&s->rx_buff[s->rx_tail_pos]);
    // Nothing left of a frame means this word starts a record. Its bits 11 to 15 count the words
    // after it, so an 8-byte frame has 5 there and 5 * 4 + 4 = 24 bytes in all.
    if (s->rx_frame_rem == 0) s->rx_frame_rem = (w >> 11 & 0x1f) * 4 + 4;
    s->rx_cnt -= 4;
    s->rx_frame_rem -= 4;
    // A frame is counted off only when its last word is read. The check on the count keeps it from
    // going below zero when a loaded state has more data than frames.
    if (s->rx_frame_rem == 0 && frame_count(s)) {
        set_frame_count(s, frame_count(s) - 1);
        if (!frame_count(s)) s->status = (s->status & ~(ST_RXNE | ST_RXS)) | ST_IDLE;
    }
    // The count drops by as much as the read position advances, so the write position, their sum,
    // stays put.
    s->rx_tail_pos = (s->rx_tail_pos + 4) % kFifo;
    return w;
}

// Reading the data register consumes a word of the FIFO; the other reads at most refresh a stored
// copy of the value they return.
uint32_t read_reg(CtuCanCoreState *s, uint32_t reg)
{
    switch (reg) {
    case REG_DEVICE_ID: return kDevId;
    case REG_MODE: return s->mode_settings;
    case REG_STATUS: return s->status;
    case REG_INT_STAT: return s->int_stat;
    case REG_INT_ENA_SET:
    case REG_INT_ENA_CLR: return s->int_ena;
    case REG_INT_MASK_SET:
    case REG_INT_MASK_CLR: return s->int_mask;
    case REG_RX_MEM_INFO:
        // Both halves are in words, the size below and the free space above, so an empty FIFO
        // reads 0x08000800.
        s->rx_mem_info = (kFifo / 4) | ((kFifo - s->rx_cnt) / 4) << 16;
        return s->rx_mem_info;
    case REG_RX_POINTERS:
        // Byte positions cut to 12 bits, write position below and read position above: 8160 shows
        // as 4064.
        s->rx_pointers = (s->rx_pointers & ~0x0fff0fffu) | ((s->rx_tail_pos + s->rx_cnt) % 4096) |
                         (s->rx_tail_pos % 4096) << 16;
        return s->rx_pointers;
    case REG_RX_STATUS:
        // These two bits are brought up to date only here. Empty goes by the frame count, full by
        // the bytes held.
        s->rx_status_rx_settings &= ~(RX_EMPTY | RX_FULL);
        if (!frame_count(s)) s->rx_status_rx_settings |= RX_EMPTY;
        if (((s->rx_cnt + 3) & ~3u) == kFifo) s->rx_status_rx_settings |= RX_FULL;
        return s->rx_status_rx_settings;
    case REG_RX_DATA: return read_fifo_word(s);
    case REG_TX_STATUS: return s->tx_status;
    case REG_TX_PRIORITY: return s->tx_priority;
    case REG_RX_FR_CTR: return s->rx_fr_ctr;
    case REG_TX_FR_CTR: return s->tx_fr_ctr;
    case REG_YOLO: return s->yolo_reg;
    default: return 0;
    }
}

void write_reg(CtuCanCoreState *s, uint32_t reg, uint32_t val)
{
    switch (reg) {
    case REG_MODE:
        s->mode_settings = val;
        // The reset comes after the store, so it replaces the written value and the other bits of
        // that write are lost.
        if (val & MODE_RST) ctucan_hardware_reset(s);
        break;
    case REG_COMMAND:
        if (val & CMD_RRB) {
            // The rest of a half-read frame must be forgotten too, or the first word of the next
            // record would be taken for its continuation.
            s->rx_tail_pos = s->rx_cnt = s->rx_frame_rem = 0;
            set_frame_count(s, 0);
        }
        if (val & CMD_CDO) s->status &= ~ST_DOR;
        if (val & CMD_RRFRC) s->rx_fr_ctr = 0;
        if (val & CMD_RTFRC) s->tx_fr_ctr = 0;
        break;
    // Writing a one clears that cause; update_irq below may raise INT_RXFI again straight away.
    case REG_INT_STAT: s->int_stat &= ~val; break;
    case REG_INT_ENA_SET: s->int_ena |= val; break;
    case REG_INT_ENA_CLR: s->int_ena &= ~val; break;
    case REG_INT_MASK_SET: s->int_mask |= val; break;
    case REG_INT_MASK_CLR: s->int_mask &= ~val; break;
    case REG_TX_COMMAND:
        if (s->mode_settings & MODE_ENA) tx_command(s, val);
        break;
    case REG_TX_PRIORITY: s->tx_priority = val; break;
    default: break;
    }
    update_irq(s);
}

bool ctucan_can_receive(CanBusClientState *client) { return from_client(client)->mode_settings & MODE_ENA; }

// Stores the first frame only, matching send_ready, which passes one at a time. The result is
// positive even when the record is dropped for lack of room, so the sender sees the frame as
// taken.
ssize_t ctucan_receive(CanBusClientState *client, const yavo_can_frame *frames, size_t count)
{
    CtuCanCoreState *s = from_client(client);
    if (count == 0) return 0;
    const yavo_can_frame *f = &frames[0];
    uint32_t len = f->can_dlc > 64 ? 64 : f->can_dlc;
    uint32_t padded = (len + 3) & ~3u;
    uint8_t rec[CTUCAN_MSG_MAX_LEN] = {};
    // The word count leaves out the first word: 12 data bytes give 12 / 4 + 3 = 6 for a record of
    // 7 words, or 28 bytes.
    uint32_t ffmt = can_len2dlc((uint8_t)len) | (padded / 4 + 3) << 11;
    if (f->can_id & YAVO_CAN_RTR_FLAG) ffmt |= FF_RTR;
    if (f->can_id & YAVO_CAN_EFF_FLAG) ffmt |= FF_IDE;
    if (f->flags & YAVO_CANFD_ESI) ffmt |= FF_ESI;
    if (f->flags & YAVO_CANFD_FRMF) {
        ffmt |= FF_FDF;
        if (f->flags & YAVO_CANFD_BRS) ffmt |= FF_BRS;
    }
    wr32(rec, ffmt);
    wr32(rec + 4, f->can_id & YAVO_CAN_EFF_FLAG ? f->can_id & YAVO_CAN_EFF_MASK
                                                : (f->can_id & YAVO_CAN_SFF_MASK) << 18);
    memcpy(rec + 16, f->data, 64);
    uint32_t size = padded + 16;
    // A record goes in whole or not at all, so the reader never meets a cut one. After 102 records
    // of 80 bytes, 8160 are used and another would need 8240.
    if (s->rx_cnt + size > kFifo) {
        s->status |= ST_DOR;
        raise_int(s, INT_DOI);
        update_irq(s);
        return size;
    }
    s->status = (s->status & ~ST_IDLE) | ST_RXS;
    s->rx_fr_ctr++;
    set_frame_count(s, frame_count(s) + 1);
    raise_int(s, INT_RXI);
    for (uint32_t i = 0; i < size; i++) {
        // Going byte by byte lets a record run past the end of the ring and continue at its start;
        // rx_cnt grows with each byte and so moves the write position.
        s->rx_buff[(s->rx_tail_pos + s->rx_cnt) % kFifo] = rec[i];
        s->rx_cnt++;
    }
    s->status |= ST_RXNE;
    update_irq(s);
    return 1;
}

const CanBusClientOps ctucan_bus_client_ops = {
    .can_receive = ctucan_can_receive,
    .receive = ctucan_receive,
};

int ctucan_post_load(void *opaque, int)
{
    CtuCanCoreState *s = (CtuCanCoreState *)opaque;
    s->rx_tail_pos = (s->rx_tail_pos % kFifo) & ~3u;
    // Capping comes before rounding down to whole words, which read_fifo_word expects.
    if (s->rx_cnt > kFifo) s->rx_cnt = kFifo;
    s->rx_cnt &= ~3u;
    s->rx_frame_rem &= 0x7c;  // at most one record of 32 words
    // Without this, a state with frames counted but no bytes would keep raising INT_RXFI with
    // nothing left to read.
    if (s->rx_cnt == 0) set_frame_count(s, 0);
    update_irq(s);
    return 0;
}

#define CF(field) vmstate_field(#field, offsetof(CtuCanCoreState, field), 4, &vmstate_info_uint32)
#define CF_U32(name, field) vmstate_field(name, offsetof(CtuCanCoreState, field), 4, &vmstate_info_uint32)

const SavedStateField tx_buffer_fields[] = {
    vmstate_field("data", offsetof(CtuCanCoreMsgBuffer, data), CTUCAN_MSG_MAX_LEN, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ctucan_tx_buffer = {
    .name = "yavo_ctucan_tx_buffer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = tx_buffer_fields,
};

constexpr SavedStateField tx_buffers_field()
{
    SavedStateField f = {};
    f.name = "tx_buffer";
    f.offset = offsetof(CtuCanCoreState, tx_buffer);
    f.size = sizeof(CtuCanCoreMsgBuffer);
    f.num = CTUCAN_TXBUF_NUM;
    f.flags = VMS_NESTED | VMS_ARRAY;
    f.nested = &vmstate_ctucan_tx_buffer;
    return f;
}

// The interrupt line and the bus client are left out, being pointers set up at run time; the
// line's level is worked out again after loading.
const SavedStateField ctucan_fields[] = {
    CF_U32("mode_settings.u32", mode_settings), CF_U32("status.u32", status), CF_U32("int_stat.u32", int_stat),
    CF_U32("int_ena.u32", int_ena), CF_U32("int_mask.u32", int_mask), CF_U32("brt.u32", brt),
    CF_U32("brt_fd.u32", brt_fd), CF_U32("ewl_erp_fault_state.u32", ewl_erp_fault_state),
    CF_U32("rec_tec.u32", rec_tec), CF_U32("err_norm_err_fd.u32", err_norm_err_fd),
    CF_U32("ctr_pres.u32", ctr_pres), CF_U32("filter_a_mask.u32", filter_a_mask),
    CF_U32("filter_a_val.u32", filter_a_val), CF_U32("filter_b_mask.u32", filter_b_mask),
    CF_U32("filter_b_val.u32", filter_b_val), CF_U32("filter_c_mask.u32", filter_c_mask),
    CF_U32("filter_c_val.u32", filter_c_val), CF_U32("filter_ran_low.u32", filter_ran_low),
    CF_U32("filter_ran_high.u32", filter_ran_high),
    CF_U32("filter_control_filter_status.u32", filter_control_filter_status),
    CF_U32("rx_mem_info.u32", rx_mem_info), CF_U32("rx_pointers.u32", rx_pointers),
    CF_U32("rx_status_rx_settings.u32", rx_status_rx_settings), CF_U32("tx_status.u32", tx_status),
    CF_U32("tx_priority.u32", tx_priority), CF_U32("err_capt_alc.u32", err_capt_alc),
    CF_U32("trv_delay_ssp_cfg.u32", trv_delay_ssp_cfg), CF_U32("rx_fr_ctr.u32", rx_fr_ctr),
    CF_U32("tx_fr_ctr.u32", tx_fr_ctr), CF_U32("debug_register.u32", debug_register),
    CF_U32("yolo_reg.u32", yolo_reg), CF_U32("timestamp_low.u32", timestamp_low),
    CF_U32("timestamp_high.u32", timestamp_high), tx_buffers_field(),
    vmstate_field("rx_buff", offsetof(CtuCanCoreState, rx_buff), CTUCAN_RCV_BUF_LEN, &vmstate_info_buffer,
                  VMS_BYTES),
    CF(rx_tail_pos), CF(rx_cnt), CF(rx_frame_rem),
    vmstate_end_of_fields(),
};

}  // namespace

const SavedStateDescription vmstate_ctucan = {
    .name = "ctucan",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ctucan_post_load,
    .fields = ctucan_fields,
};

// Transmit priorities and the bytes in the transmit buffers survive a reset, while the buffers'
// states all return to empty.
void ctucan_hardware_reset(CtuCanCoreState *s)
{
    s->mode_settings = MODE_FDE;
    s->status |= ST_TXNF | ST_IDLE;
    s->int_stat = s->int_ena = s->int_mask = 0;
    s->rx_status_rx_settings = 0;
    s->tx_status = 0x8888;
    s->rx_tail_pos = s->rx_cnt = s->rx_frame_rem = 0;
    s->rx_fr_ctr = s->tx_fr_ctr = 0;
    s->yolo_reg = 0xdeadbeef;
    yavo_irq_lower(s->irq);
}

void ctucan_init(CtuCanCoreState *s, yavo_irq irq)
{
    // Stored before the reset, which lowers the line through it.
    s->irq = irq;
    yavo_irq_lower(s->irq);
    ctucan_hardware_reset(s);
}

int ctucan_connect_to_bus(CtuCanCoreState *s, CanBusState *bus)
{
    // Set before joining, because the bus passes over a client that has no operations.
    s->bus_client.info = &ctucan_bus_client_ops;
    if (!bus) return -22;
    return can_bus_insert_client(bus, &s->bus_client);
}

void ctucan_disconnect(CtuCanCoreState *s) { can_bus_remove_client(&s->bus_client); }

// Narrow reads pick bytes out of the whole register: 2 bytes at address 2 give 0x0202 of the
// device identity. Even a one-byte read of the data register consumes a full word. Transmit
// buffers read as 0.
uint64_t ctucan_mem_read(CtuCanCoreState *s, uint64_t addr, unsigned size)
{
    if (addr >= CTUCAN_CORE_MEM_SIZE || size == 0 || size > 4) return 0;
    uint32_t v = read_reg(s, (uint32_t)addr & ~3u) >> 8 * (addr & 3);
    // Four bytes are handled apart because shifting a 32-bit one by 32 is undefined.
    return size == 4 ? v : v & ((1u << 8 * size) - 1);
}

void ctucan_mem_write(CtuCanCoreState *s, uint64_t addr, uint64_t val, unsigned size)
{
    if (addr >= CTUCAN_CORE_MEM_SIZE) return;
    if (addr < REG_TXTB1) {
        write_reg(s, (uint32_t)addr & ~3u, (uint32_t)val);
        return;
    }
    // Addresses from 0x100 up give the buffer number, counted from 1, in the high byte: 0x24c is
    // byte 76 of buffer 2. Four bytes fit there; eight would pass byte 80, and such a write is
    // dropped whole.
    uint32_t n = (uint32_t)addr >> 8, off = (uint32_t)addr & 0xff;
    if (n > CTUCAN_TXBUF_NUM || (size != 1 && size != 2 && size != 4 && size != 8) ||
        off + size > CTUCAN_MSG_MAX_LEN) {
        return;
    }
    for (unsigned i = 0; i < size; i++) s->tx_buffer[n - 1].data[off + i] = (uint8_t)(val >> 8 * i);
}
