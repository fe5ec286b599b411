// The ESP SCSI protocol controller: register file, command set, selection,
// and the two information-transfer engines (DMA through the wrapper's
// functions or the data FIFO, and byte by byte through register 2).
//
// Everything the guest programs is bounded here: FIFO pushes never pass
// their capacity, CDBs come from the 32-byte command FIFO, DMA lengths are
// cut to the chunk the SCSI layer offered and to the command FIFO's room,
// and a new command or selection first cancels the one in progress so the
// controller never holds two requests.
#include "hw/scsi/esp.h"
#include "hw/scsi/esp-trace.h"

#include <string.h>

#include <glib.h>

#include "migration/vmstate-fifo8.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

// Models the controller as a state machine driven by register accesses. A write to the command
// register reaches esp_run_cmd, which checks the mode, loads the transfer counter and starts a
// selection or a transfer; the engines then act on the bus phase, kept in the low bits of the
// status register, together with the last command. Bytes gathered in cmdfifo become a SCSI
// request, and its callbacks bring data chunks and the final status back to the controller. An
// interrupt cause is stored in ESP_RINTR before the line goes up, and reading that register
// acknowledges it.
enum {
    ESP_TCLO = 0, ESP_TCMID = 1, ESP_FIFO = 2, ESP_CMD = 3, ESP_RSTAT = 4, ESP_RINTR = 5,
    ESP_RSEQ = 6, ESP_RFLAGS = 7, ESP_CFG1 = 8, ESP_TCHI = 14,
};
// Register 4 has two sides: a read returns the status from rregs, while a write lands in wregs as
// the target ID for the next selection.
enum { ESP_WBUSID = 4 };

#define STAT_TC 0x10
#define STAT_GE 0x40
// Also records whether irq_line is up. esp_raise_irq and esp_lower_irq do nothing when the bit
// already has the wanted value, so code that clears it directly has to think about the line as
// well.
#define STAT_INT 0x80
#define STAT_PIO_MASK 0x07

#define INTR_FC 0x08
#define INTR_BS 0x10
#define INTR_DC 0x20
#define INTR_RST 0x80

#define SEQ_0 0x0
#define SEQ_MO 0x1
#define SEQ_CD 0x4

#define CFG1_RESREPT 0x40

// A flag inside the command byte: 0x90 is CMD_TI carried out by DMA. The stored command keeps the
// flag, so the engines can tell CMD_TI from CMD_TI | CMD_DMA.
#define CMD_DMA 0x80
enum {
    CMD_NOP = 0x00, CMD_FLUSH = 0x01, CMD_RESET = 0x02, CMD_BUSRESET = 0x03, CMD_TI = 0x10,
    CMD_ICCS = 0x11, CMD_MSGACC = 0x12, CMD_PAD = 0x18, CMD_SATN = 0x1a, CMD_RSTATN = 0x1b,
    CMD_SEL = 0x41, CMD_SELATN = 0x42, CMD_SELATNS = 0x43, CMD_ENSEL = 0x44, CMD_DISSEL = 0x45,
};

// These values are the low three bits of the status register as the guest reads them, and they
// index esp_phase_names, so they cannot be renumbered.
enum { PH_DATA_OUT = 0, PH_DATA_IN = 1, PH_CMD = 2, PH_STATUS = 3, PH_MSG_OUT = 6, PH_MSG_IN = 7 };
enum { ASC_DISCONNECTED = 0, ASC_INITIATOR = 1 };

// A field added with a higher version needs its own existence test, in the way esp_is_from_v8
// guards asc_mode, so that older streams still load.
#define ESP_STATE_VERSION 8

// Declared early because the request callbacks above the engines feed newly arrived chunks into
// them.
static void esp_do_dma(EspControllerState *s);
static void esp_do_nodma(EspControllerState *s);

// ---------------------------------------------------------------------------
// Interrupt, DRQ, FIFOs and the transfer counter

static void esp_raise_irq(EspControllerState *s)
{
    if (!(s->rregs[ESP_RSTAT] & STAT_INT)) {
        s->rregs[ESP_RSTAT] |= STAT_INT;
        yavo_irq_raise(s->irq_line);
        trace_esp_raise_irq();
    }
}

static void esp_lower_irq(EspControllerState *s)
{
    if (s->rregs[ESP_RSTAT] & STAT_INT) {
        s->rregs[ESP_RSTAT] &= ~STAT_INT;
        yavo_irq_lower(s->irq_line);
        trace_esp_lower_irq();
    }
}

static void esp_set_drq(EspControllerState *s, bool level)
{
    // Only a change of level reaches the line, so esp_update_drq can be called after FIFO accesses
    // without signalling the same level again.
    if (s->drq_state != level) {
        s->drq_state = level;
        yavo_set_irq(s->drq_line, level);
    }
}

static int esp_get_phase(EspControllerState *s) { return s->rregs[ESP_RSTAT] & STAT_PIO_MASK; }

static const char *const esp_phase_names[8] = {"DATA OUT", "DATA IN", "COMMAND", "STATUS",
                                                "(reserved)", "(reserved)", "MESSAGE OUT", "MESSAGE IN"};

static void esp_set_phase(EspControllerState *s, int phase)
{
    trace_esp_set_phase(esp_phase_names[phase & STAT_PIO_MASK]);
    // Only the phase bits are replaced; STAT_INT, STAT_TC and STAT_GE survive a phase change.
    s->rregs[ESP_RSTAT] = (uint8_t)((s->rregs[ESP_RSTAT] & ~STAT_PIO_MASK) | phase);
}

// Outgoing phases request data while the FIFO has room for two bytes, incoming ones while two
// bytes are waiting. A single leftover byte therefore does not hold the line up: popping a FIFO
// from 2 bytes to 1 in DATA IN lowers it. Outside a DMA command the line is low in both cases.
static void esp_update_drq(EspControllerState *s)
{
    switch (esp_get_phase(s)) {
    case PH_DATA_OUT:
    case PH_CMD:
    case PH_MSG_OUT:
        esp_set_drq(s, s->dma && fifo8_num_free(&s->fifo) >= 2);
        break;
    case PH_DATA_IN:
    case PH_STATUS:
    case PH_MSG_IN:
        esp_set_drq(s, s->dma && fifo8_num_used(&s->fifo) >= 2);
        break;
    default:
        break;
    }
}

static void esp_fifo_push(EspControllerState *s, uint8_t v)
{
    // A push onto a full FIFO is dropped.
    if (!fifo8_is_full(&s->fifo)) fifo8_push(&s->fifo, v);
    esp_update_drq(s);
}

static uint8_t esp_fifo_pop(EspControllerState *s)
{
    // Reading an empty FIFO yields 0 and leaves the FIFO as it was.
    uint8_t v = fifo8_is_empty(&s->fifo) ? 0 : fifo8_pop(&s->fifo);
    esp_update_drq(s);
    return v;
}

// Takes up to max bytes out of a FIFO (fewer when it holds fewer).
static uint32_t fifo_take(Fifo8 *f, uint8_t *dst, uint32_t max, bool pop)
{
    // A request for 32 bytes from a FIFO that holds 7 is cut to 7, and an empty FIFO ends the call
    // with 0. With pop false the bytes stay queued.
    max = MIN(max, fifo8_num_used(f));
    if (!max) return 0;
    return pop ? fifo8_pop_buf(f, dst, max) : fifo8_peek_buf(f, dst, max);
}

static uint32_t esp_fifo_pop_buf(EspControllerState *s, uint8_t *dst, uint32_t max)
{
    uint32_t n = fifo_take(&s->fifo, dst, max, true);
    esp_update_drq(s);
    return n;
}

// Moves every byte of the data FIFO into the command FIFO; what does not
// fit is lost.
static uint32_t esp_fifo_to_cmdfifo(EspControllerState *s)
{
    uint8_t buf[ESP_FIFO_SZ];
    uint32_t n = esp_fifo_pop_buf(s, buf, sizeof buf);
    uint32_t room = fifo8_num_free(&s->cmdfifo);
    if (n > room) n = room;
    if (n) fifo8_push_all(&s->cmdfifo, buf, n);
    return n;
}

static uint32_t esp_get_tc(EspControllerState *s)
{
    // The running count is 24 bits wide and spread over registers 0, 1 and 14: 0x012345 is held as
    // 0x45, 0x23 and 0x01.
    return s->rregs[ESP_TCLO] | (uint32_t)s->rregs[ESP_TCMID] << 8 | (uint32_t)s->rregs[ESP_TCHI] << 16;
}

static void esp_set_tc(EspControllerState *s, uint32_t dmalen)
{
    uint32_t old = esp_get_tc(s);
    s->rregs[ESP_TCLO] = (uint8_t)dmalen;
    s->rregs[ESP_TCMID] = (uint8_t)(dmalen >> 8);
    s->rregs[ESP_TCHI] = (uint8_t)(dmalen >> 16);
    // STAT_TC marks the step from a nonzero count to zero. Storing 0 over 0 does not set it, so a
    // transfer that moves nothing cannot report an expired count.
    if (old && !dmalen) s->rregs[ESP_RSTAT] |= STAT_TC;
}

// The start count comes from wregs, where the guest's writes go, and is separate from the running
// count in rregs. A transfer does not use it up, so the next DMA command starts from the same
// value unless the guest writes a new one.
static uint32_t esp_get_stc(EspControllerState *s)
{
    return s->wregs[ESP_TCLO] | (uint32_t)s->wregs[ESP_TCMID] << 8 | (uint32_t)s->wregs[ESP_TCHI] << 16;
}

static void esp_raise_bus_service(EspControllerState *s)
{
    s->rregs[ESP_RINTR] |= INTR_BS;
    esp_raise_irq(s);
}

static void esp_raise_function_complete(EspControllerState *s)
{
    s->rregs[ESP_RINTR] |= INTR_FC;
    esp_raise_irq(s);
}

static void esp_disconnect(EspControllerState *s)
{
    s->asc_mode = ASC_DISCONNECTED;
    // Clearing the whole register drops STAT_INT too, so the raise below is not suppressed by an
    // interrupt that was already pending. The cause register is overwritten for the same event,
    // leaving the disconnect as the only cause.
    s->rregs[ESP_RSTAT] = 0;
    s->rregs[ESP_RINTR] = INTR_DC;
    s->rregs[ESP_RSEQ] = SEQ_0;
    esp_raise_irq(s);
}

// A DMA transfer is reported as done when the count is zero and at most one byte is left in the
// data FIFO. With two or more bytes left the transfer is still under way, even though the count
// has run out.
static void esp_dma_ti_check(EspControllerState *s)
{
    if (esp_get_tc(s) == 0 && fifo8_num_used(&s->fifo) < 2) esp_raise_bus_service(s);
}

static void esp_dma_read(EspControllerState *s, uint8_t *buf, uint32_t len)
{
    if (len) s->dma_read_fn(s->dma_context, buf, (int)len);
}

static void esp_dma_write(EspControllerState *s, uint8_t *buf, uint32_t len)
{
    if (len) s->dma_write_fn(s->dma_context, buf, (int)len);
}

// ---------------------------------------------------------------------------
// Requests

static void esp_drop_current(EspControllerState *s)
{
    SCSIReq *req = s->current_request;
    // chunk_buf was obtained from the request, so the length is zeroed before the reference is
    // given up; the engines test chunk_len before they touch the buffer. The pointers are cleared
    // ahead of the unref so that nothing reached from it sees this request as current.
    s->chunk_len = 0;
    s->current_request = nullptr;
    s->selected_device = nullptr;
    if (req) scsi_req_unref(req);
}

// Cancels the request in progress; one that had already left the queue is
// simply let go.
static void esp_cancel_current(EspControllerState *s)
{
    if (!s->current_request) return;
    scsi_req_cancel(s->current_request);
    if (s->current_request) esp_drop_current(s);
}

void esp_request_cancelled(SCSIReq *req)
{
    EspControllerState *s = (EspControllerState *)req->hba_private;
    // A callback for a request that has already been replaced is ignored; otherwise it would drop
    // the successor.
    if (s && req == s->current_request) esp_drop_current(s);
}

static bool esp_cdb_ready(EspControllerState *s)
{
    uint32_t used = fifo8_num_used(&s->cmdfifo);
    // Reaches just past the message bytes to the opcode. With one message byte the offset is 1,
    // want is 2 and the opcode is p[1]. If that byte has not arrived, or the bytes up to it are
    // not contiguous in the FIFO, the answer is false, as it is for an opcode with a negative
    // length.
    uint32_t want = s->cmdfifo_cdb_offset + 1u;
    if (!used || want > used) return false;
    uint32_t n = 0;
    const uint8_t *p = fifo8_peek_bufptr(&s->cmdfifo, want, &n);
    if (n < want) return false;
    int len = scsi_cdb_length(p + s->cmdfifo_cdb_offset);
    return len >= 0 && used >= (uint32_t)len;
}

static void esp_do_command_phase(EspControllerState *s)
{
    uint8_t buf[ESP_CMDFIFO_SZ];
    if (fifo8_is_empty(&s->cmdfifo) || !s->selected_device) return;
    uint32_t cmdlen = fifo_take(&s->cmdfifo, buf, sizeof buf, false);
    SCSIDevice *dev = scsi_device_find(&s->bus, 0, (int)s->selected_device->id, s->lun);
    if (!dev) {
        esp_disconnect(s);
        return;
    }
    // A command that finished without a data phase may still be running
    // (a flush); a new CDB replaces it.
    esp_cancel_current(s);
    // Dropping the previous request also cleared selected_device, so the target of this selection
    // is put back.
    if (!s->selected_device) s->selected_device = dev;
    // buf already holds a copy of the CDB, so the FIFO can be emptied for the next command.
    fifo8_reset(&s->cmdfifo);
    // The first chunk of the new request still has to be announced to the guest; esp_transfer_data
    // does that while this is false.
    s->data_ready = false;
    trace_esp_do_command_phase(buf[0], s->lun);
    SCSIReq *req = scsi_req_new(dev, 0, s->lun, buf, cmdlen, s);
    s->current_request = req;
    int32_t datalen = scsi_req_enqueue(req);
    s->ti_size = datalen;
    // A positive length means data for the guest and a negative one data from it: reading 512
    // bytes starts ti_size at 512 and counts down, writing them starts at -512 and counts up. The
    // request may complete inside the enqueue call; it is then no longer current, and the STATUS
    // phase set by its completion must not be overwritten here.
    if (datalen != 0 && s->current_request == req) {
        esp_set_phase(s, datalen > 0 ? PH_DATA_IN : PH_DATA_OUT);
        scsi_req_continue(req);
    }
}

static void esp_do_cmd(EspControllerState *s)
{
    // The first message byte carries the LUN in its low three bits, so 0xC1 selects LUN 1. Other
    // message bytes are discarded: with an offset of 3, one byte is popped for the LUN and two are
    // dropped, which leaves the CDB at the head of the FIFO.
    if (s->cmdfifo_cdb_offset) {
        s->lun = fifo8_is_empty(&s->cmdfifo) ? 0 : (fifo8_pop(&s->cmdfifo) & 7);
        s->cmdfifo_cdb_offset--;
        uint32_t drop = MIN((uint32_t)s->cmdfifo_cdb_offset, fifo8_num_used(&s->cmdfifo));
        uint8_t junk[ESP_CMDFIFO_SZ];
        fifo_take(&s->cmdfifo, junk, drop, true);
        s->cmdfifo_cdb_offset = 0;
    }
    esp_do_command_phase(s);
}

// Receives a chunk from the SCSI layer, either data for the guest or a buffer to fill. The first
// chunk of a command is announced by an interrupt, because the guest has to learn of the data
// phase before it starts a transfer; later chunks continue the transfer that is already running.
void esp_transfer_data(SCSIReq *req, uint32_t len)
{
    EspControllerState *s = (EspControllerState *)req->hba_private;
    if (!s || req != s->current_request) return;
    trace_esp_transfer_data(esp_get_tc(s), s->ti_size, len, s->rregs[ESP_CMD]);
    s->chunk_len = len;
    s->chunk_buf = scsi_req_get_buf(req);
    uint8_t cmd = s->rregs[ESP_CMD];
    if (!s->data_ready) {
        s->data_ready = true;
        switch (cmd) {
        case CMD_TI:
        case CMD_TI | CMD_DMA:
            // With the command cleared, the test at the end of the method does not run an engine.
            // The guest takes the bus service interrupt and issues a new transfer command for the
            // data.
            s->rregs[ESP_CMD] = 0;
            esp_raise_bus_service(s);
            break;
        case CMD_SEL:
        case CMD_SELATN:
        case CMD_SEL | CMD_DMA:
        case CMD_SELATN | CMD_DMA:
            // The selection's own interrupt was held back until the target had data, and is
            // delivered here with the sequence step that says the CDB went out.
            s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
            s->rregs[ESP_RSEQ] = SEQ_CD;
            esp_raise_irq(s);
            break;
        case CMD_SELATNS:
        case CMD_SELATNS | CMD_DMA:
            s->rregs[ESP_RSEQ] = SEQ_MO;
            esp_raise_bus_service(s);
            break;
        default:
            return;
        }
    }
    // A 1024-byte read in two 512-byte chunks with a count of 1024 passes here for the second
    // chunk and goes on without an interrupt in between. With a count of 512 the count is already
    // zero, so esp_dma_ti_check reports bus service and the chunk waits for the next command.
    if (s->rregs[ESP_CMD] == (CMD_TI | CMD_DMA)) {
        esp_dma_ti_check(s);
        esp_do_dma(s);
    } else if (s->rregs[ESP_CMD] == CMD_TI) {
        esp_do_nodma(s);
    }
}

void esp_command_complete(SCSIReq *req, size_t residual)
{
    (void)residual;
    EspControllerState *s = (EspControllerState *)req->hba_private;
    if (!s || req != s->current_request) return;
    trace_esp_command_complete(req->status, s->rregs[ESP_CMD]);
    // A target that ends while data is still expected moves on to STATUS
    // like any other.
    s->chunk_len = 0;
    // The status outlives the request: it is kept here until the guest fetches it with CMD_ICCS,
    // by which time the request has been dropped.
    s->status = (uint32_t)req->status;
    s->ti_size = 0;
    switch (s->rregs[ESP_CMD]) {
    case CMD_SEL:
    case CMD_SELATN:
    case CMD_SEL | CMD_DMA:
    case CMD_SELATN | CMD_DMA:
        s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
        s->rregs[ESP_RSEQ] = SEQ_CD;
        break;
    case CMD_TI:
    case CMD_TI | CMD_DMA:
        // The transfer command ends together with the request, so a later FIFO write is not taken
        // as its continuation.
        s->rregs[ESP_CMD] = 0;
        break;
    }
    // The phase changes before the interrupt is raised, so a guest that reads the status register
    // in response finds STATUS.
    esp_set_phase(s, PH_STATUS);
    esp_raise_bus_service(s);
    esp_drop_current(s);
}

// ---------------------------------------------------------------------------
// The DMA engine

static void esp_dma_into_cmdfifo(EspControllerState *s, uint32_t *moved)
{
    uint8_t buf[ESP_CMDFIFO_SZ];
    uint32_t n;
    if (s->dma_read_fn) {
        // Limited by both the count and the free room: a count of 65536 with an empty command FIFO
        // moves 32 bytes and leaves 65504. Without a DMA function the bytes come from the data
        // FIFO, and the counter is not changed here.
        n = MIN(esp_get_tc(s), fifo8_num_free(&s->cmdfifo));
        esp_dma_read(s, buf, n);
        if (n) fifo8_push_all(&s->cmdfifo, buf, n);
        esp_set_tc(s, esp_get_tc(s) - n);
    } else {
        n = esp_fifo_to_cmdfifo(s);
    }
    *moved = n;
}

static void esp_do_dma(EspControllerState *s)
{
    uint8_t cmd = s->rregs[ESP_CMD];
    uint32_t n;
    switch (esp_get_phase(s)) {
    case PH_MSG_OUT:
        esp_dma_into_cmdfifo(s, &n);
        // The offset counts the message bytes in front of the CDB and is capped at the size of the
        // command FIFO.
        s->cmdfifo_cdb_offset = (uint8_t)MIN(s->cmdfifo_cdb_offset + n, (uint32_t)ESP_CMDFIFO_SZ);
        switch (cmd) {
        case CMD_SELATN | CMD_DMA:
            if (!fifo8_is_empty(&s->cmdfifo)) {
                esp_set_phase(s, PH_CMD);
                s->rregs[ESP_RSEQ] = SEQ_CD;
                // This command carries one message byte, and the rest is the CDB. A 7-byte block
                // uses up its count, leaves six CDB bytes behind the message, and the nested call
                // issues them at once. If only the message byte has come, the engine waits in
                // COMMAND phase.
                s->cmdfifo_cdb_offset = 1;
                if (fifo8_num_used(&s->cmdfifo) > 1) esp_do_dma(s);
            }
            break;
        case CMD_SELATNS | CMD_DMA:
            // The sequence stops after a single message byte and interrupts, leaving the guest to
            // send more message bytes or the CDB with transfer commands.
            if (fifo8_num_used(&s->cmdfifo) == 1) {
                s->rregs[ESP_RSEQ] = SEQ_MO;
                s->cmdfifo_cdb_offset = 1;
                s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
                esp_raise_irq(s);
            }
            break;
        case CMD_TI | CMD_DMA:
            // The message ends when the count does. The command is then cleared, because the CDB
            // needs a transfer command of its own.
            if (esp_get_tc(s) == 0) {
                esp_set_phase(s, PH_CMD);
                s->rregs[ESP_CMD] = 0;
                esp_raise_bus_service(s);
            }
            break;
        }
        break;
    case PH_CMD:
        if (s->dma_read_fn) {
            n = MIN(esp_get_tc(s), fifo8_num_free(&s->cmdfifo));
            if (n) {
                uint8_t buf[ESP_CMDFIFO_SZ];
                esp_dma_read(s, buf, n);
                fifo8_push_all(&s->cmdfifo, buf, n);
                esp_set_tc(s, esp_get_tc(s) - n);
            }
        } else {
            esp_fifo_to_cmdfifo(s);
        }
        s->ti_size = 0;
        // The end of the count, not the length of the CDB, decides when the command is issued. The
        // non-DMA engine has no count to go by and asks esp_cdb_ready instead.
        if (esp_get_tc(s) == 0) esp_do_cmd(s);
        break;
    case PH_DATA_OUT:
        // Without a chunk there is nothing to fill: the SCSI layer has it or
        // has not offered one yet.
        if (!s->current_request || !s->chunk_len) return;
        n = MIN(esp_get_tc(s), s->chunk_len);
        if (cmd == (CMD_TI | CMD_DMA)) {
            if (s->dma_read_fn) {
                esp_dma_read(s, s->chunk_buf, n);
                esp_set_tc(s, esp_get_tc(s) - n);
            } else {
                // Without a DMA function the amount depends on what the data FIFO holds, so the
                // value derived from the counter is replaced.
                n = MIN(MIN(fifo8_num_used(&s->fifo), s->chunk_len), (uint32_t)ESP_FIFO_SZ);
                esp_fifo_pop_buf(s, s->chunk_buf, n);
            }
        } else if (cmd == (CMD_PAD | CMD_DMA)) {
            if (!s->dma_read_fn) n = MIN(MIN(fifo8_num_free(&s->fifo), s->chunk_len), (uint32_t)ESP_FIFO_SZ);
            // Padding hands the target zeros in place of guest data, so no guest memory is read.
            memset(s->chunk_buf, 0, n);
        } else {
            n = 0;
        }
        s->chunk_buf += n;
        // ti_size started negative for this direction and climbs towards 0.
        s->ti_size += (int32_t)n;
        s->chunk_len -= n;
        // The chunk goes back to the SCSI layer once it is full and fewer than two bytes remain in
        // the FIFO. If a DMA function supplies 256 bytes for a 512-byte chunk, 256 stay open, the
        // count is zero, and bus service asks for another command to fill the rest.
        if (s->chunk_len || fifo8_num_used(&s->fifo) >= 2) {
            esp_dma_ti_check(s);
        } else {
            scsi_req_continue(s->current_request);
        }
        break;
    case PH_DATA_IN:
        if (!s->current_request || !s->chunk_len) return;
        n = MIN(esp_get_tc(s), s->chunk_len);
        if (cmd == (CMD_TI | CMD_DMA)) {
            if (s->dma_write_fn) {
                esp_dma_write(s, s->chunk_buf, n);
            } else {
                n = MIN(n, fifo8_num_free(&s->fifo));
                for (uint32_t i = 0; i < n; i++) esp_fifo_push(s, s->chunk_buf[i]);
            }
        } else if (cmd == (CMD_PAD | CMD_DMA)) {
            // Padding skips over the target's bytes: they count as transferred below but are not
            // stored anywhere.
            if (!s->dma_write_fn) n = MIN(n, fifo8_num_free(&s->fifo));
        } else {
            n = 0;
        }
        s->chunk_buf += n;
        s->ti_size -= (int32_t)n;
        s->chunk_len -= n;
        esp_set_tc(s, esp_get_tc(s) - n);
        if (s->chunk_len) {
            esp_dma_ti_check(s);
        } else if ((s->ti_size == 0 && esp_get_tc(s) != 0) || fifo8_num_used(&s->fifo) < 2) {
            scsi_req_continue(s->current_request);
        } else {
            esp_dma_ti_check(s);
        }
        break;
    case PH_STATUS:
        if (cmd == (CMD_ICCS | CMD_DMA)) {
            if (esp_get_tc(s)) {
                uint8_t b = (uint8_t)s->status;
                if (s->dma_write_fn) {
                    esp_dma_write(s, &b, 1);
                } else {
                    esp_fifo_push(s, b);
                }
                esp_set_tc(s, esp_get_tc(s) - 1);
                esp_set_phase(s, PH_MSG_IN);
                // With a count of 2 the status byte takes the first and the nested call sends the
                // message byte with the second, which brings the count to zero and raises function
                // complete.
                if (esp_get_tc(s)) esp_do_dma(s);
            }
        } else if (fifo8_num_used(&s->fifo) < 2) {
            // A DMA transfer command has nothing to move in this phase. It is answered with bus
            // service once the FIFO is nearly empty, so the guest can collect leftover data first.
            esp_raise_bus_service(s);
        }
        break;
    case PH_MSG_IN:
        if (cmd == (CMD_ICCS | CMD_DMA) && esp_get_tc(s)) {
            // Message byte 0 is COMMAND COMPLETE.
            uint8_t b = 0;
            if (s->dma_write_fn) {
                esp_dma_write(s, &b, 1);
            } else {
                esp_fifo_push(s, b);
            }
            esp_set_tc(s, esp_get_tc(s) - 1);
            esp_raise_function_complete(s);
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The non-DMA engine

static void esp_do_nodma(EspControllerState *s)
{
    uint8_t cmd = s->rregs[ESP_CMD];
    uint32_t n;
    switch (esp_get_phase(s)) {
    case PH_DATA_IN:
        if (!s->current_request || !s->chunk_len) return;
        // Data goes out one byte at a time, and a new byte is loaded only after the guest has
        // emptied the FIFO. When the last byte of the chunk has been queued, the SCSI layer is
        // asked to go on at once, and its next callback raises the interrupt if one is due.
        if (fifo8_is_empty(&s->fifo)) {
            esp_fifo_push(s, *s->chunk_buf);
            s->chunk_buf++;
            s->chunk_len--;
            s->ti_size--;
        }
        if (!s->chunk_len) {
            scsi_req_continue(s->current_request);
        } else if (cmd == CMD_TI) {
            esp_raise_bus_service(s);
        }
        break;
    case PH_CMD:
        switch (cmd) {
        case CMD_TI:
            n = esp_fifo_to_cmdfifo(s);
            // A CDB may be spread over several transfer commands. A part of it is acknowledged
            // with bus service; if the FIFO was empty nothing is raised, and the next write to
            // ESP_FIFO runs this case again.
            if (esp_cdb_ready(s)) {
                esp_do_cmd(s);
            } else if (n) {
                esp_raise_bus_service(s);
            }
            break;
        case CMD_SEL:
        case CMD_SELATN:
            // The selection sequence took the whole CDB from the FIFO: it
            // ends as a transfer does, with the count-zero status bit,
            // which firmware (SeaBIOS) waits for before the data phase.
            esp_fifo_to_cmdfifo(s);
            s->rregs[ESP_RSTAT] |= STAT_TC;
            esp_do_cmd(s);
            break;
        case CMD_SEL | CMD_DMA:
        case CMD_SELATN | CMD_DMA:
            esp_fifo_to_cmdfifo(s);
            if (esp_cdb_ready(s)) esp_do_cmd(s);
            break;
        }
        break;
    case PH_STATUS:
        if (cmd == CMD_ICCS) {
            esp_fifo_push(s, (uint8_t)s->status);
            esp_set_phase(s, PH_MSG_IN);
            // The nested call handles MESSAGE IN under the same command, so the guest finds the
            // status byte followed by a 0 in the FIFO and gets one interrupt for both.
            esp_do_nodma(s);
        }
        break;
    case PH_MSG_OUT:
        switch (cmd) {
        case CMD_SELATN:
            esp_fifo_to_cmdfifo(s);
            if (!fifo8_is_empty(&s->cmdfifo)) {
                esp_set_phase(s, PH_CMD);
                s->rregs[ESP_RSEQ] = SEQ_CD;
                s->cmdfifo_cdb_offset = 1;
                if (fifo8_num_used(&s->cmdfifo) > 1) esp_do_nodma(s);
            }
            break;
        case CMD_SELATNS:
            // Only one byte is taken; what else the guest loaded stays in the data FIFO for the
            // transfer command that follows.
            if (!fifo8_is_empty(&s->fifo) && !fifo8_is_full(&s->cmdfifo)) {
                fifo8_push(&s->cmdfifo, esp_fifo_pop(s));
            }
            if (!fifo8_is_empty(&s->cmdfifo)) {
                s->rregs[ESP_RSEQ] = SEQ_MO;
                s->cmdfifo_cdb_offset = 1;
                s->rregs[ESP_RINTR] |= INTR_BS | INTR_FC;
                esp_raise_irq(s);
            }
            break;
        case CMD_TI:
            esp_fifo_to_cmdfifo(s);
            // The command FIFO holds nothing but message bytes at this point, so its fill level is
            // where the CDB will begin.
            s->cmdfifo_cdb_offset = (uint8_t)fifo8_num_used(&s->cmdfifo);
            esp_set_phase(s, PH_CMD);
            s->rregs[ESP_CMD] = 0;
            esp_raise_bus_service(s);
            break;
        }
        break;
    case PH_MSG_IN:
        if (cmd == CMD_ICCS) {
            esp_fifo_push(s, 0);
            esp_raise_function_complete(s);
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Commands

static void handle_ti(EspControllerState *s)
{
    trace_esp_handle_ti(esp_get_tc(s), s->ti_size);
    // While the DMA line is low the command is only remembered. esp_dma_enable calls this method
    // again when the line rises.
    if (s->dma && !s->dma_line_high) {
        s->deferred_command = handle_ti;
        return;
    }
    // Issued in the data phase before the target has its first data (a
    // read still on its way from the disk; SeaBIOS polls and starts the
    // transfer without waiting for the selection's interrupt): this
    // transfer is the one that moves the data when it comes, not a phase
    // change to be announced with bus service.
    int phase = esp_get_phase(s);
    if ((phase == PH_DATA_IN || phase == PH_DATA_OUT) && s->current_request && !s->data_ready) {
        s->data_ready = true;
    }
    if (s->dma) {
        esp_do_dma(s);
        return;
    }
    esp_do_nodma(s);
    // esp_do_nodma has no case for DATA OUT: bytes written to the FIFO only pile up there until
    // this command moves them into the chunk. Ten bytes for a 512-byte chunk leave chunk_len at
    // 502, take ti_size from -512 to -502, and bus service asks for more.
    if (esp_get_phase(s) == PH_DATA_OUT && s->current_request && s->chunk_len) {
        uint32_t n = MIN(MIN(s->chunk_len, (uint32_t)ESP_FIFO_SZ), fifo8_num_used(&s->fifo));
        esp_fifo_pop_buf(s, s->chunk_buf, n);
        s->chunk_buf += n;
        s->ti_size += (int32_t)n;
        s->chunk_len -= n;
        if (!s->chunk_len) {
            scsi_req_continue(s->current_request);
        } else {
            esp_raise_bus_service(s);
        }
    }
}

// Selection common to the three select commands; false when the command
// waits for DMA or the target is missing.
static bool esp_select(EspControllerState *s, void (*self)(EspControllerState *))
{
    if (s->dma && !s->dma_line_high) {
        // self is the calling handler, so the whole selection starts over from its first check
        // when the DMA line rises.
        s->deferred_command = self;
        return false;
    }
    s->ti_size = 0;
    s->rregs[ESP_RSEQ] = SEQ_0;
    // Cancelling clears selected_device, so it has to come before the lookup of the new target.
    esp_cancel_current(s);
    int target = s->wregs[ESP_WBUSID] & 7;
    s->selected_device = scsi_device_find(&s->bus, 0, target, 0);
    if (!s->selected_device) {
        // Nobody took the message and CDB bytes loaded for this selection:
        // they are dropped so that the next selection starts with the
        // bytes written for it (SeaBIOS probes every target without
        // flushing the FIFO in between).
        fifo8_reset(&s->fifo);
        esp_update_drq(s);
        esp_disconnect(s);
        return false;
    }
    // From here on the initiator commands are accepted and further selections are refused, as
    // esp_cmd_is_valid decides by this mode.
    s->asc_mode = ASC_INITIATOR;
    return true;
}

static void esp_run_engine(EspControllerState *s)
{
    if (s->dma) {
        esp_do_dma(s);
    } else {
        esp_do_nodma(s);
    }
}

static void handle_s_without_atn(EspControllerState *s)
{
    if (!esp_select(s, handle_s_without_atn)) return;
    esp_set_phase(s, PH_CMD);
    s->cmdfifo_cdb_offset = 0;
    esp_run_engine(s);
}

static void handle_satn(EspControllerState *s)
{
    if (!esp_select(s, handle_satn)) return;
    esp_set_phase(s, PH_MSG_OUT);
    esp_run_engine(s);
}

static void handle_satn_stop(EspControllerState *s)
{
    if (!esp_select(s, handle_satn_stop)) return;
    esp_set_phase(s, PH_MSG_OUT);
    // The DMA engine adds to this offset as message bytes arrive, so a value left from an earlier
    // command would misplace the CDB.
    s->cmdfifo_cdb_offset = 0;
    esp_run_engine(s);
}

static bool esp_cmd_is_valid(EspControllerState *s, uint8_t cmd)
{
    // Bits 4 to 6 give the command group, and the DMA flag falls away: 0x90 and 0x10 are both
    // group 1, 0xC2 is group 4. Group 0 is valid in both modes, group 4 needs the disconnected
    // mode and group 1 the initiator mode.
    int group = (cmd >> 4) & 7;
    if (group == 0) return true;
    if (s->asc_mode == ASC_DISCONNECTED) return group == 4;
    return group == 1;
}

static void esp_soft_reset(EspControllerState *s)
{
    // The lines go down first because the reset wipes STAT_INT, after which esp_lower_irq would
    // see nothing to lower.
    yavo_irq_lower(s->irq_line);
    yavo_irq_lower(s->drq_line);
    esp_hard_reset(s);
}

static void esp_bus_reset(EspControllerState *s)
{
    bus_cold_reset(&s->bus.ybus);
    // The reset of the bus itself takes place either way; the configuration bit only suppresses
    // the interrupt that reports it.
    if (!(s->wregs[ESP_CFG1] & CFG1_RESREPT)) {
        s->rregs[ESP_RINTR] |= INTR_RST;
        esp_raise_irq(s);
    }
}

// The command before this one was "Initiator Command Complete Sequence"
// and left the bus in MESSAGE IN with no command in progress: the target
// has sent its status and COMMAND COMPLETE and only waits for the message
// to be accepted before it leaves the bus.
static bool esp_awaits_message_accept(EspControllerState *s)
{
    return s->asc_mode == ASC_INITIATOR && (s->rregs[ESP_CMD] & ~CMD_DMA) == CMD_ICCS &&
           esp_get_phase(s) == PH_MSG_IN && !s->current_request;
}

static void esp_run_cmd(EspControllerState *s, uint8_t val)
{
    // A selection issued there accepts the message implicitly: the target
    // goes bus free and the selection runs (SeaBIOS reads the status and
    // message bytes and selects the next target without "Message
    // Accepted"). No disconnect interrupt is reported for it.
    if (((val >> 4) & 7) == 4 && esp_awaits_message_accept(s)) {
        s->asc_mode = ASC_DISCONNECTED;
        s->rregs[ESP_RSEQ] = SEQ_0;
        s->rregs[ESP_RFLAGS] = 0;
    }
    // esp_awaits_message_accept looks at the previous command, so the new one is stored only after
    // that test. A command refused below stays readable in the register too.
    s->rregs[ESP_CMD] = val;
    // A command of the wrong group sets STAT_GE and interrupts without touching the DMA flag, the
    // counter or the FIFOs.
    if (!esp_cmd_is_valid(s, val)) {
        s->rregs[ESP_RSTAT] |= STAT_GE;
        esp_raise_irq(s);
        return;
    }
    if (val & CMD_DMA) {
        s->dma = 1;
        uint32_t stc = esp_get_stc(s);
        // A start count of 0 stands for 65536. The load happens for any valid command with the DMA
        // flag, so 0x80, a no-op with the flag set, does nothing but load the counter.
        esp_set_tc(s, stc ? stc : 0x10000);
    } else {
        s->dma = 0;
    }
    switch (val & ~CMD_DMA) {
    case CMD_NOP:
        break;
    case CMD_FLUSH:
        fifo8_reset(&s->fifo);
        esp_update_drq(s);
        break;
    case CMD_RESET:
        esp_soft_reset(s);
        break;
    case CMD_BUSRESET:
        esp_bus_reset(s);
        break;
    case CMD_TI:
        handle_ti(s);
        break;
    case CMD_ICCS:
    case CMD_PAD:
        esp_run_engine(s);
        break;
    case CMD_MSGACC:
        // Accepting the message lets the target leave the bus, so the disconnect replaces earlier
        // causes and the controller is ready for a new selection.
        s->rregs[ESP_RINTR] = INTR_DC;
        s->rregs[ESP_RSEQ] = 0;
        s->rregs[ESP_RFLAGS] = 0;
        s->asc_mode = ASC_DISCONNECTED;
        esp_raise_irq(s);
        break;
    case CMD_SATN:
    case CMD_RSTATN:
        break;
    case CMD_SEL:
        handle_s_without_atn(s);
        break;
    case CMD_SELATN:
        handle_satn(s);
        break;
    case CMD_SELATNS:
        handle_satn_stop(s);
        break;
    case CMD_ENSEL:
        s->rregs[ESP_RINTR] = 0;
        break;
    case CMD_DISSEL:
        s->rregs[ESP_RINTR] = 0;
        esp_raise_irq(s);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Registers

uint64_t esp_reg_read(EspControllerState *s, uint32_t saddr)
{
    uint32_t val;
    if (saddr >= ESP_REGS) return 0;
    switch (saddr) {
    case ESP_FIFO:
        val = esp_fifo_pop(s);
        s->rregs[ESP_FIFO] = (uint8_t)val;
        break;
    case ESP_RINTR:
        val = s->rregs[ESP_RINTR];
        s->rregs[ESP_RINTR] = 0;
        // The line has to drop before the mask below removes STAT_INT, because esp_lower_irq acts
        // only while that bit is set. The mask keeps the phase and STAT_TC; STAT_GE goes with the
        // acknowledged interrupt.
        esp_lower_irq(s);
        s->rregs[ESP_RSTAT] &= STAT_TC | STAT_PIO_MASK;
        break;
    case ESP_RFLAGS:
        val = fifo8_num_used(&s->fifo);
        break;
    case ESP_TCHI:
        // Until the guest writes this register it returns the chip's identity. After the first
        // write it returns the top byte of the running count, until a reset restores the identity.
        val = s->tc_high_written ? s->rregs[ESP_TCHI] : s->chip_identity;
        break;
    default:
        val = s->rregs[saddr];
        break;
    }
    trace_esp_mem_readb(saddr, (uint8_t)val);
    return val;
}

void esp_reg_write(EspControllerState *s, uint32_t saddr, uint64_t val64)
{
    uint8_t val = (uint8_t)val64;
    if (saddr >= ESP_REGS) return;
    trace_esp_mem_writeb(saddr, s->wregs[saddr], val);
    switch (saddr) {
    case ESP_TCHI:
        s->tc_high_written = true;
        [[fallthrough]];
    case ESP_TCLO:
    case ESP_TCMID:
        // The value goes only into wregs as part of the start count. The running count keeps its
        // value until the next DMA command loads it.
        s->rregs[ESP_RSTAT] &= ~STAT_TC;
        break;
    case ESP_FIFO:
        esp_fifo_push(s, val);
        // In MESSAGE IN the target has sent its message in answer to
        // "Initiator Command Complete Sequence"; bytes the guest writes
        // there (SeaBIOS loads the next selection's bytes before it moves
        // on) do not make it send COMMAND COMPLETE again.
        if (esp_get_phase(s) != PH_MSG_IN) esp_do_nodma(s);
        break;
    case ESP_CMD:
        esp_run_cmd(s, val);
        break;
    // Writes here must not reach rregs, where registers 4 to 7 hold status, interrupt, sequence
    // and flag values for the guest to read.
    case 4: case 5: case 6: case 7: case 9: case 10:
        break;
    case ESP_CFG1:
    case 11: case 12: case 13: case 15:
        s->rregs[saddr] = val;
        break;
    }
    s->wregs[saddr] = val;
}

void esp_hard_reset(EspControllerState *s)
{
    memset(s->rregs, 0, sizeof s->rregs);
    memset(s->wregs, 0, sizeof s->wregs);
    s->tc_high_written = false;
    s->ti_size = 0;
    s->chunk_len = 0;
    fifo8_reset(&s->fifo);
    fifo8_reset(&s->cmdfifo);
    s->dma = 0;
    s->deferred_command = nullptr;
    s->asc_mode = ASC_DISCONNECTED;
    s->rregs[ESP_CFG1] = 7;
}

void esp_dma_enable(EspControllerState *s, int irq, int level)
{
    (void)irq;
    if (level) {
        // The level is recorded before the deferred handler runs, or the handler would see the
        // line low and defer itself again. The pointer is cleared first so that the command runs
        // once.
        s->dma_line_high = 1;
        void (*fn)(EspControllerState *) = s->deferred_command;
        if (fn) {
            s->deferred_command = nullptr;
            fn(s);
        }
    } else {
        s->dma_line_high = 0;
    }
}

// ---------------------------------------------------------------------------
// Saved state

static int esp_effective_version(EspControllerState *s, int version_id)
{
    // The layout is chosen by the lower of two numbers: with version_id 8 and mig_version_id 4,
    // the fields of version 4 are expected.
    return MIN(version_id, (int)s->mig_version_id);
}

// Defines one existence test for the field table. The condition can use v, the effective version,
// and also the raw version_id, as the test for the long command buffer does.
#define ESP_EXISTS(fn, cond)                                  \
    static bool fn(void *opaque, int version_id)              \
    {                                                         \
        int v = esp_effective_version((EspControllerState *)opaque, version_id); \
        (void)v;                                              \
        return (cond);                                        \
    }

ESP_EXISTS(esp_is_before_v5, v < 5)
ESP_EXISTS(esp_is_before_v5_with_long_cmdbuf, v < 5 && version_id >= 4)
ESP_EXISTS(esp_is_from_v5, v >= 5)
ESP_EXISTS(esp_is_v5_or_v6, v == 5 || v == 6)
ESP_EXISTS(esp_is_from_v6, v >= 6)
ESP_EXISTS(esp_is_from_v8, v >= 8)

bool esp_pre_save(void *opaque, Error **errp)
{
    (void)errp;
    // The existence tests take the minimum with this number, so it has to be current before a save
    // or fields of the newest layout would be left out.
    ESP(opaque)->mig_version_id = ESP_STATE_VERSION;
    return true;
}

// Positions and lengths from the stream must fit the FIFOs they describe,
// and the mode must be one the command rules know.
static bool esp_post_load(void *opaque, int version_id, Error **errp)
{
    EspControllerState *s = (EspControllerState *)opaque;
    int v = esp_effective_version(s, version_id);
    if (v < 5) {
        // These checks come before the copies below: they keep the source ranges inside the old
        // buffers and the lengths within what the emptied FIFOs can take.
        if (s->mig_ti_rptr > s->mig_ti_wptr || s->mig_ti_wptr > ESP_FIFO_SZ || s->mig_cmdlen > ESP_CMDFIFO_SZ) {
            error_setg(errp, "esp: FIFO positions %u..%u or command length %u out of range", s->mig_ti_rptr,
                       s->mig_ti_wptr, s->mig_cmdlen);
            return false;
        }
        esp_set_tc(s, s->mig_dma_left);
        fifo8_reset(&s->fifo);
        // Only the unread part of the old buffer is queued: with positions 3 and 7, four bytes
        // starting at index 3.
        fifo8_push_all(&s->fifo, s->mig_ti_buf + s->mig_ti_rptr, s->mig_ti_wptr - s->mig_ti_rptr);
        fifo8_reset(&s->cmdfifo);
        fifo8_push_all(&s->cmdfifo, s->mig_cmdbuf, s->mig_cmdlen);
        s->asc_mode = ASC_INITIATOR;
    } else if (v < 8) {
        // Streams before version 8 do not carry the mode, so initiator mode is assumed for them.
        s->asc_mode = ASC_INITIATOR;
    } else if (s->asc_mode > ASC_INITIATOR) {
        error_setg(errp, "esp: mode %u out of range", s->asc_mode);
        return false;
    }
    // Checked for all versions, because esp_cdb_ready and esp_do_cmd use the offset to find the
    // CDB in the command FIFO.
    if (s->cmdfifo_cdb_offset > ESP_CMDFIFO_SZ) {
        error_setg(errp, "esp: command offset %u out of range", s->cmdfifo_cdb_offset);
        return false;
    }
    s->mig_version_id = ESP_STATE_VERSION;
    return true;
}

// Builds a table entry whose stream name, offset and size all follow from the member. A lambda is
// used because the existence test is assigned after the entry has been made; nullptr there means
// the field has no version condition.
#define EF(n, type, ex)                                                                            \
    [] {                                                                                           \
        SavedStateField f = vmstate_field(#n, offsetof(EspControllerState, n),                     \
                                          sizeof(((EspControllerState *)0)->n), &vmstate_info_##type); \
        f.field_exists = ex;                                                                       \
        return f;                                                                                  \
    }()
// The name, offset and length are given separately, so one array can be split into several
// entries.
#define EB(name, off, len, ex)                                                                      \
    [] {                                                                                            \
        SavedStateField f = vmstate_field(name, off, len, &vmstate_info_buffer, VMS_BYTES);          \
        f.field_exists = ex;                                                                        \
        return f;                                                                                   \
    }()
// Saves a FIFO as a nested structure, present from version 5 on; older streams carry the plain
// buffers and positions that esp_post_load converts.
#define EFIFO(n)                                                                                    \
    [] {                                                                                            \
        SavedStateField f = vmstate_field(#n, offsetof(EspControllerState, n), sizeof(Fifo8), nullptr, \
                                          VMS_NESTED);                                              \
        f.nested = &vmstate_fifo8;                                                                  \
        f.field_exists = esp_is_from_v5;                                                            \
        return f;                                                                                   \
    }()

// The old command buffer is split in two because version 3 has only its first 16 bytes, while
// version 4 has all 32. The mig_ members serve old streams and are not live state: esp_post_load
// moves what it needs from them into the FIFOs and the counter.
static const SavedStateField esp_fields[] = {
    EB("rregs", offsetof(EspControllerState, rregs), ESP_REGS, nullptr),
    EB("wregs", offsetof(EspControllerState, wregs), ESP_REGS, nullptr),
    EF(ti_size, int32, nullptr),
    EF(mig_ti_rptr, uint32, esp_is_before_v5),
    EF(mig_ti_wptr, uint32, esp_is_before_v5),
    EB("mig_ti_buf", offsetof(EspControllerState, mig_ti_buf), ESP_FIFO_SZ, esp_is_before_v5),
    EF(status, uint32, nullptr),
    EF(mig_deferred_status, uint32, esp_is_before_v5),
    EF(mig_deferred_complete, bool, esp_is_before_v5),
    EF(dma, uint32, nullptr),
    EB("mig_cmdbuf", offsetof(EspControllerState, mig_cmdbuf), 16, esp_is_before_v5),
    EB("mig_cmdbuf[16]", offsetof(EspControllerState, mig_cmdbuf) + 16, 16, esp_is_before_v5_with_long_cmdbuf),
    EF(mig_cmdlen, uint32, esp_is_before_v5),
    EF(do_cmd, uint32, nullptr),
    EF(mig_dma_left, uint32, esp_is_before_v5),
    EF(data_ready, bool, esp_is_from_v5),
    EF(cmdfifo_cdb_offset, uint8, esp_is_from_v5),
    EFIFO(fifo),
    EFIFO(cmdfifo),
    EF(mig_ti_cmd, uint8, esp_is_v5_or_v6),
    EF(lun, uint8, esp_is_from_v6),
    EF(drq_state, bool, nullptr),
    EF(asc_mode, uint8, esp_is_from_v8),
    vmstate_end_of_fields(),
};

// Accepts streams from version 3 to 8, and a load fails if esp_post_load rejects the values.
const SavedStateDescription vmstate_esp = {
    .name = "esp",
    .version_id = ESP_STATE_VERSION,
    .minimum_version_id = 3,
    .post_load_with_error = esp_post_load,
    .fields = esp_fields,
};

// ---------------------------------------------------------------------------
// Type

static void esp_init(Object *obj)
{
    EspControllerState *s = ESP(obj);
    // The FIFO storage belongs to the object: it is created here, emptied but not freed by resets,
    // and released in esp_finalize.
    fifo8_create(&s->fifo, ESP_FIFO_SZ);
    fifo8_create(&s->cmdfifo, ESP_CMDFIFO_SZ);
}

static void esp_finalize(Object *obj)
{
    EspControllerState *s = ESP(obj);
    fifo8_destroy(&s->fifo);
    fifo8_destroy(&s->cmdfifo);
}

static void esp_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Users cannot create this device by itself; it serves as the inner part of an adapter that
    // supplies the DMA functions and interrupt lines.
    dc->user_creatable = false;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static void esp_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ESP,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(EspControllerState),
        .instance_init = esp_init,
        .instance_finalize = esp_finalize,
        .class_init = esp_class_init,
    };
    type_register_static(&info);
}

type_init(esp_register_types)
