// "lsi53c895a" and "lsi53c810": the LSI 53C895A PCI SCSI adapter. The
// guest loads a SCRIPTS program and starts it; the SCRIPTS processor here
// runs it against the register file, moving commands, data, status and
// messages between guest memory and the disks on the adapter's SCSI bus.
// Disconnected commands wait in a queue for reselection.
//
// Registers, programs and every byte they point at are guest input: each
// run has an instruction budget and a nesting limit, message and command
// moves are bounded by their buffers, and the paths a program may reach
// while a command is connected keep the queue consistent.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/scsi/scsi.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"

// Steps a guest program through lsi_execute_script, whose block moves call one handler per bus
// phase, while the disk layer answers through lsi_transfer_data and lsi_command_complete. Those
// callbacks may arrive inside a run or long after it, so the field waiting records why the program
// is parked and lsi_resume_script decides how it goes on. A live command sits either in current,
// when connected, or on the queue, and reselection moves it from there to current. Interrupt
// causes meet in lsi_update_irq, which derives the line level and may start a postponed
// reselection.
#define TYPE_LSI53C895A "lsi53c895a"
#define TYPE_LSI53C810 "lsi53c810"

#define LSI_MAX_DEVS 7

enum {
    PHASE_DO = 0,
    PHASE_DI = 1,
    PHASE_CMD = 2,
    PHASE_ST = 3,
    PHASE_MO = 6,
    PHASE_MI = 7,
    PHASE_MASK = 7,
};

// LSI_DMA_SCRIPTS marks a data move being tried inside lsi_execute_script itself;
// LSI_DMA_IN_PROGRESS means that run has returned and a disk callback must restart the program;
// with LSI_WAIT_SCRIPTS the timer does so. The numbers are part of the saved state, and
// lsi_post_load checks them against the last one.
enum { LSI_NOWAIT = 0, LSI_WAIT_RESELECT = 1, LSI_DMA_SCRIPTS = 2, LSI_DMA_IN_PROGRESS = 3, LSI_WAIT_SCRIPTS = 4 };
// Tells lsi_do_msgin what follows once the guest has read the last byte of msg: a change of phase
// or a disconnect.
enum { LSI_MSG_ACTION_COMMAND = 0, LSI_MSG_ACTION_DISCONNECT = 1, LSI_MSG_ACTION_DOUT = 2, LSI_MSG_ACTION_DIN = 3 };

// Sits above the target id (bits 8 to 11) and the tag byte (bits 0 to 7) of a command's tag.
// Target 2 with queue tag 0x15 gives 0x10215; without a tag message it stays 0x200, and
// lsi_reselect then sends no tag bytes.
#define LSI_TAG_VALID (1 << 16)
#define LSI_MAX_INSN 500
// Bytes the memory moves of one run may copy before the run stops as at
// its instruction budget: an endless loop of long moves then holds the
// engine for one move or this much at a time, never minutes.
#define LSI_MAX_MOVE_BYTES (1u << 20)
#define LSI_MAX_NESTING 8

#define ISTAT_DIP 0x01
#define ISTAT_SIP 0x02
#define ISTAT_INTF 0x04
#define ISTAT_SIGP 0x20
#define ISTAT_SRST 0x40
#define ISTAT_ABRT 0x80
#define ISTAT1_SRUN 0x02
#define DSTAT_DFE 0x80
#define DSTAT_ABRT 0x10
#define DSTAT_SSI 0x08
#define DSTAT_SIR 0x04
#define DSTAT_IID 0x01
#define SIST0_MA 0x80
#define SIST0_RSL 0x10
#define SIST0_RST 0x02
#define SIST1_STO 0x04
#define SIST1_GEN 0x02
#define SCNTL1_CON 0x10
#define SCNTL1_RST 0x08
#define SCNTL1_IARB 0x02
#define SSTAT0_WOA 0x04
#define SSTAT0_RST 0x02
#define SBCL_REQ 0x80
#define SBCL_ACK 0x40
#define SBCL_BSY 0x20
#define SBCL_ATN 0x08
#define SOCL_ATN 0x08
#define SCID_SRE 0x40
#define SCID_RRE 0x20
#define DMODE_SIOM 0x20
#define DMODE_DIOM 0x10
#define DMODE_MAN 0x01
#define DCNTL_SSM 0x10
#define DCNTL_STD 0x04
#define DCNTL_COM 0x01
#define CCNTL0_ENPMJ 0x80
#define CCNTL0_PMJCTL 0x40
#define CCNTL1_40BIT 0x06
#define CCNTL1_64TIMOD 0x02
#define CCNTL1_EN64DBMV 0x01
#define CTEST2_SIGP 0x40
#define SCNTL2_WSR 0x01

// The adapter's record of one disk request, reachable from the request through hba_private and
// freed by lsi_free_request. Once orphan is set, neither current nor the queue refers to it, and
// late callbacks for it are ignored.
typedef struct LsiRequest LsiRequest;
struct LsiRequest {
    SCSIReq *req;
    uint32_t tag;
    // Bytes of the disk's present chunk not yet moved. dma_buf points at the first of them and is
    // null until lsi_do_dma fetches the buffer.
    uint32_t dma_len;
    uint8_t *dma_buf;
    // Length of a chunk that arrived while the command was not connected. Nonzero means the
    // command is ready for reselection, which copies it to dma_len.
    uint32_t pending;
    int out;
    bool orphan;
    LsiRequest *next;
};

typedef struct LSIState {
    PCIDevice parent_obj;
    yavo_irq ext_irq;
    MemoryRegion mmio_io;
    MemoryRegion ram_io;
    MemoryRegion io_io;
    GuestAddressSpace pci_io_as;
    YAVOTimer scripts_timer;
    bool timer_ready;

    int carry;
    int status;
    int msg_action;
    int msg_len;
    uint8_t msg[8];
    int waiting;
    SCSIBusState bus;
    int current_lun;
    uint32_t select_tag;
    // Zeroed by lsi_do_command before it hands a command to the disk, then set to 1 when data
    // arrives or 2 when the command ends. Still zero after the enqueue means the disk needs time,
    // so a command that moves data disconnects.
    int command_complete;
    LsiRequest *queue;
    LsiRequest *current;

    uint32_t dsa, temp, dnad, dbc;
    uint8_t istat0, istat1, dcmd, dstat, dien, sist0, sist1, sien0, sien1;
    uint8_t mbox0, mbox1, dfifo, ctest2, ctest3, ctest4, ctest5, ccntl0, ccntl1;
    uint32_t dsp, dsps;
    uint8_t dmode, dcntl, scntl0, scntl1, scntl2, scntl3, sstat0, sstat1, scid, sxfer, socl;
    uint8_t sdid, ssid, sfbr, sbcl, stest1, stest2, stest3, sidl, stime0, respid0, respid1;
    uint32_t mmrs, mmws, sfs, drs, sbms, dbms, dnad64, pmjad1, pmjad2, rbc, ua, ia, sbc, csbc;
    // Element 0 is reached at register offset 0x34 and elements 1 to 17 at 0x5c to 0x9f. The
    // 64-bit block move selectors use elements 2 to 17.
    uint32_t scratch[18];
    uint8_t sbr;
    uint32_t adder;
    uint32_t script_ram[2048];
} LSIState;

#define LSI53C895A(obj) OBJECT_CHECK(LSIState, (obj), TYPE_LSI53C895A)

// Counts the runs of lsi_execute_script now on the stack, for all adapters together. A command
// that completes inside a block move can restart the program from within its own run; past the
// limit the program is parked on the timer instead of nesting deeper.
static int lsi_nesting;

static void lsi_execute_script(LSIState *s);
static void lsi_reg_writeb(LSIState *s, int offset, uint8_t val);
static uint8_t lsi_reg_readb(LSIState *s, int offset);

static GuestAddressSpace *lsi_dma_as(LSIState *s) { return pci_get_address_space(&s->parent_obj); }

// DMODE_SIOM redirects the source of a move to PCI I/O space, and DMODE_DIOM does the same for the
// destination in lsi_mem_write. Instruction fetches and the command, status and message handlers
// bypass both and use the DMA address space directly.
static void lsi_mem_read(LSIState *s, uint64_t addr, void *buf, uint32_t len)
{
    GuestAddressSpace *as = (s->dmode & DMODE_SIOM) ? &s->pci_io_as : lsi_dma_as(s);
    address_space_read(as, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

static void lsi_mem_write(LSIState *s, uint64_t addr, const void *buf, uint32_t len)
{
    GuestAddressSpace *as = (s->dmode & DMODE_DIOM) ? &s->pci_io_as : lsi_dma_as(s);
    address_space_write(as, addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

// Assembles the word from bytes because programs are little-endian in guest memory, whatever the
// host's byte order.
static uint32_t read_dword(LSIState *s, uint32_t addr)
{
    uint8_t b[4] = {};
    address_space_read(lsi_dma_as(s), addr, MEMTXATTRS_UNSPECIFIED, b, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void lsi_stop_script(LSIState *s) { s->istat1 &= ~ISTAT1_SRUN; }

// A connected ext_irq output takes the place of the PCI interrupt pin; the two are not driven
// together.
static void lsi_set_irq(LSIState *s, int level)
{
    if (s->ext_irq) {
        yavo_set_irq(s->ext_irq, level);
    } else {
        pci_set_irq(&s->parent_obj, level);
    }
}

// Reselection is reported by interrupt only if the guest enabled that cause and also set one of
// the two SCID response bits. Otherwise the program has to wait for it with its own instruction.
static bool lsi_irq_on_rsl(LSIState *s) { return (s->sien0 & SIST0_RSL) && (s->scid & (SCID_RRE | SCID_SRE)); }

// lsi_queue_append adds at the tail, so this scan from the head picks the command that was queued
// first among those with data ready.
static LsiRequest *get_pending_req(LSIState *s)
{
    for (LsiRequest *p = s->queue; p; p = p->next) {
        if (p->pending) return p;
    }
    return nullptr;
}

static void lsi_reselect(LSIState *s, LsiRequest *p);

// Must follow a change to the cause or enable registers. The DIP and SIP bits show a cause even
// when it is masked, so a polling driver still sees it, while the line needs an enabled cause.
// INTF raises the line without an enable bit.
static void lsi_update_irq(LSIState *s)
{
    int level = 0;
    if (s->dstat) {
        if (s->dstat & s->dien) level = 1;
        s->istat0 |= ISTAT_DIP;
    } else {
        s->istat0 &= ~ISTAT_DIP;
    }
    if (s->sist0 || s->sist1) {
        if ((s->sist0 & s->sien0) || (s->sist1 & s->sien1)) level = 1;
        s->istat0 |= ISTAT_SIP;
    } else {
        s->istat0 &= ~ISTAT_SIP;
    }
    if (s->istat0 & ISTAT_INTF) level = 1;
    lsi_set_irq(s, level);
    // lsi_queue_req holds a reselection back while an interrupt is pending. This picks it up once
    // the causes are cleared. lsi_reselect can call back into this function, but current is set by
    // then, so the recursion ends.
    if (!s->current && !level && lsi_irq_on_rsl(s) && !(s->scntl1 & SCNTL1_CON)) {
        LsiRequest *p = get_pending_req(s);
        if (p) lsi_reselect(s, p);
    }
}

static void lsi_script_scsi_interrupt(LSIState *s, int stat0, int stat1)
{
    s->sist0 |= (uint8_t)stat0;
    s->sist1 |= (uint8_t)stat1;
    // The three listed causes stop the program only if enabled, and other SIST0 causes always do.
    // With sien0 at 0, a phase mismatch (0x80) stops the program and a reselection (0x10) does
    // not.
    uint32_t mask0 = s->sien0 | ~(SIST0_RSL | 0x40 | 0x20);
    // A selection timeout is taken out of the mask, so the program runs on after it. Block moves
    // and transfer control instructions check SIST1_STO themselves and stop there if the guest has
    // not read it yet.
    uint32_t mask1 = (s->sien1 | ~(SIST1_GEN | 0x01)) & ~SIST1_STO;
    if ((s->sist0 & mask0) || (s->sist1 & mask1)) lsi_stop_script(s);
    lsi_update_irq(s);
}

static void lsi_script_dma_interrupt(LSIState *s, int stat)
{
    s->dstat |= (uint8_t)stat;
    lsi_update_irq(s);
    lsi_stop_script(s);
}

// SBCL and SSTAT1 both show the phase and must agree. lsi_execute_script compares the SSTAT1 copy
// with the phase each block move asks for.
static void lsi_set_phase(LSIState *s, int phase)
{
    s->sbcl = (uint8_t)((s->sbcl & ~PHASE_MASK) | SBCL_REQ | phase);
    s->sstat1 = (uint8_t)((s->sstat1 & ~PHASE_MASK) | phase);
}

static void lsi_disconnect(LSIState *s)
{
    s->scntl1 &= ~SCNTL1_CON;
    s->sstat1 &= ~PHASE_MASK;
    s->sbcl = 0;
}

static void lsi_bad_selection(LSIState *s, uint32_t id)
{
    (void)id;
    lsi_script_scsi_interrupt(s, 0, SIST1_STO);
    lsi_disconnect(s);
}

static void lsi_add_msg_byte(LSIState *s, uint8_t data)
{
    if (s->msg_len >= 8) return;  // message-in data too long: dropped
    s->msg[s->msg_len++] = data;
}

// Walks the links rather than the records, so removing the head needs no special case. A record
// that is not on the queue is left untouched.
static void lsi_queue_remove(LSIState *s, LsiRequest *p)
{
    for (LsiRequest **pp = &s->queue; *pp; pp = &(*pp)->next) {
        if (*pp == p) {
            *pp = p->next;
            p->next = nullptr;
            return;
        }
    }
}

static void lsi_queue_append(LSIState *s, LsiRequest *p)
{
    LsiRequest **pp = &s->queue;
    while (*pp) pp = &(*pp)->next;
    p->next = nullptr;
    *pp = p;
}

// Connects a queued command again, as if its target had won the bus. For tag 0x10215 SSID becomes
// 0x82, SFBR becomes 0x04 (unless DCNTL_COM is set), and the guest is given the message bytes
// 0x80, 0x20, 0x15.
static void lsi_reselect(LSIState *s, LsiRequest *p)
{
    // The connected slot holds one command. The other one keeps its pending length and stays
    // queued for a later attempt.
    if (s->current) return;
    lsi_queue_remove(s, p);
    s->current = p;
    int id = (int)((p->tag >> 8) & 0xf);
    s->ssid = (uint8_t)(id | 0x80);
    if (!(s->dcntl & DCNTL_COM)) s->sfbr = (uint8_t)(1 << (id & 7));
    s->scntl1 |= SCNTL1_CON;
    lsi_set_phase(s, PHASE_MI);
    s->msg_action = p->out ? LSI_MSG_ACTION_DOUT : LSI_MSG_ACTION_DIN;
    s->current->dma_len = p->pending;
    lsi_add_msg_byte(s, 0x80);
    if (s->current->tag & LSI_TAG_VALID) {
        lsi_add_msg_byte(s, 0x20);
        lsi_add_msg_byte(s, (uint8_t)(p->tag & 0xff));
    }
    if (lsi_irq_on_rsl(s)) lsi_script_scsi_interrupt(s, SIST0_RSL, 0);
}

// Called when a data move or a command has finished. If lsi_execute_script is still in that very
// move, clearing waiting is enough and its loop goes on; starting a second run there would execute
// the same program twice. In other cases a new run starts here.
static void lsi_resume_script(LSIState *s)
{
    if (s->waiting != LSI_DMA_SCRIPTS) {
        s->waiting = LSI_NOWAIT;
        lsi_execute_script(s);
    } else {
        s->waiting = LSI_NOWAIT;
    }
}

// Moves the smaller of what the program asked for and what the disk has. With dbc 512 and a
// 4096-byte chunk, 3584 bytes stay for the next move and the program resumes. With dbc 4096 and a
// 512-byte chunk, the disk is asked for more and lsi_transfer_data calls again for the remaining
// 3584.
static void lsi_do_dma(LSIState *s, int out)
{
    if (!s->current || !s->current->dma_len) return;  // no data available: wait
    LsiRequest *cur = s->current;
    // The guest address may lead back to this adapter's own registers, and a write there can
    // cancel the request. The extra reference keeps the request and its record alive until the
    // orphan flag has been looked at.
    SCSIReq *req = scsi_req_ref(cur->req);
    uint32_t count = MIN(s->dbc, cur->dma_len);
    uint64_t addr = s->dnad;
    // The upper address half comes from the block move itself when table entries carry it, else
    // from DBMS, else from SBMS; if those are zero, the address stays within 32 bits.
    if (s->ccntl1 & CCNTL1_64TIMOD) {
        addr |= (uint64_t)s->dnad64 << 32;
    } else if (s->dbms) {
        addr |= (uint64_t)s->dbms << 32;
    } else if (s->sbms) {
        addr |= (uint64_t)s->sbms << 32;
    }
    s->csbc += count;
    s->dnad += count;
    s->dbc -= count;
    if (!cur->dma_buf) cur->dma_buf = scsi_req_get_buf(req);
    if (out) {
        lsi_mem_read(s, addr, cur->dma_buf, count);
    } else {
        lsi_mem_write(s, addr, cur->dma_buf, count);
    }
    if (cur->orphan) {
        scsi_req_unref(req);
        return;
    }
    scsi_req_unref(req);
    cur->dma_len -= count;
    if (cur->dma_len == 0) {
        // The next chunk may lie in another buffer, so the pointer is dropped before the disk is
        // told to go on. That call may deliver data or finish the command at once, which is why
        // cur is not used after it.
        cur->dma_buf = nullptr;
        scsi_req_continue(cur->req);
    } else {
        cur->dma_buf += count;
        lsi_resume_script(s);
    }
}

// Takes the connected command off the bus while its disk works. current must not be null. Clearing
// pending keeps get_pending_req from choosing it before new data arrives.
static void lsi_queue_command(LSIState *s)
{
    LsiRequest *p = s->current;
    s->current = nullptr;
    p->pending = 0;
    p->out = (s->sstat1 & PHASE_MASK) == PHASE_DO;
    lsi_queue_append(s, p);
}

// Notes that a command off the bus has data, and reconnects it right away if the program waits for
// that or if the guest takes reselection interrupts, the bus is free and no interrupt is pending.
// Otherwise pending stays set for lsi_update_irq or a later wait instruction to find.
static void lsi_queue_req(LSIState *s, SCSIReq *req, uint32_t len)
{
    LsiRequest *p = (LsiRequest *)req->hba_private;
    p->pending = len;
    bool now = s->waiting == LSI_WAIT_RESELECT ||
               (lsi_irq_on_rsl(s) && !(s->scntl1 & SCNTL1_CON) &&
                !(s->istat0 & (ISTAT_SIP | ISTAT_DIP)));
    if (now) lsi_reselect(s, p);
}

// Gives up the adapter's own reference, the one from scsi_req_new. The record may be freed by it,
// so callers need a reference of their own to use p afterwards. The flag is set first so that
// callbacks triggered on the way ignore the record.
static void lsi_request_orphan(LSIState *s, LsiRequest *p)
{
    p->orphan = true;
    if (s->current == p) {
        s->current = nullptr;
    } else {
        lsi_queue_remove(s, p);
    }
    scsi_req_unref(p->req);
}

static void lsi_command_complete(SCSIReq *req, size_t resid)
{
    (void)resid;
    LSIState *s = LSI53C895A(req->bus->ybus.parent);
    LsiRequest *p = (LsiRequest *)req->hba_private;
    bool stop = false;
    s->status = req->status;
    s->command_complete = 2;
    // The command ended with bytes of the program's block move still unmoved. Depending on CCNTL0
    // the program continues at one of its two phase mismatch addresses, or it gets the phase
    // mismatch interrupt and halts; stop then prevents the restart at the end.
    if (s->waiting && s->dbc != 0) {
        if (s->ccntl0 & CCNTL0_ENPMJ) {
            if (s->ccntl0 & CCNTL0_PMJCTL) {
                s->dsp = (s->sstat1 & PHASE_MASK) == PHASE_DO ? s->pmjad1 : s->pmjad2;
            } else {
                s->dsp = (s->scntl2 & SCNTL2_WSR) ? s->pmjad2 : s->pmjad1;
            }
        } else {
            stop = true;
            lsi_script_scsi_interrupt(s, SIST0_MA, 0);
            lsi_stop_script(s);
            s->waiting = LSI_NOWAIT;
        }
    }
    lsi_set_phase(s, PHASE_ST);
    if (p && !p->orphan) {
        // A queued command that completes leaves the connected one alone.
        if (s->current == p) {
            p->orphan = true;
            s->current = nullptr;
            scsi_req_unref(req);
        } else {
            lsi_request_orphan(s, p);
        }
    }
    if (!stop) lsi_resume_script(s);
}

// Called by the disk layer when len bytes are ready to be read from or written to its buffer. A
// chunk for a command that is not connected is parked by lsi_queue_req.
static void lsi_transfer_data(SCSIReq *req, uint32_t len)
{
    LSIState *s = LSI53C895A(req->bus->ybus.parent);
    LsiRequest *p = (LsiRequest *)req->hba_private;
    if (!p || p->orphan) return;
    if (s->waiting == LSI_WAIT_RESELECT || p != s->current ||
        (lsi_irq_on_rsl(s) && !(s->scntl1 & SCNTL1_CON))) {
        lsi_queue_req(s, req, len);
        // lsi_queue_req may have reconnected this command at once; only then is there a connected
        // request to go on with.
        if (s->current != p) return;
    }
    s->current->dma_len = len;
    s->command_complete = 1;
    if (s->waiting) {
        // With dbc at 0 the previous block move is complete and the program goes on to its next
        // instruction. Otherwise that move is still short of bytes and is continued with the new
        // chunk.
        if (s->waiting == LSI_WAIT_RESELECT || s->dbc == 0) {
            lsi_resume_script(s);
        } else {
            lsi_do_dma(s, (s->sstat1 & PHASE_MASK) == PHASE_DO);
        }
    }
}

static void lsi_request_cancelled(SCSIReq *req)
{
    LSIState *s = LSI53C895A(req->bus->ybus.parent);
    LsiRequest *p = (LsiRequest *)req->hba_private;
    // A cancel can come from the guest's abort messages, from a reset or from the disk layer, so
    // the record is let go here, whoever asked.
    if (p && !p->orphan) lsi_request_orphan(s, p);
}

static void lsi_free_request(SCSIBusState *bus, void *priv)
{
    (void)bus;
    g_free(priv);
}

// Reads the command block, creates the request and starts it. The enqueue result gives the
// direction: above 0 the disk sends data, below 0 it takes data, and 0 means no data. The disk may
// answer before the enqueue returns, so each later step checks that this command is still the
// connected one.
static void lsi_do_command(LSIState *s)
{
    uint8_t buf[16] = {};
    // The command buffer holds 16 bytes, while a block move can ask for up to 0xffffff.
    if (s->dbc > 16) s->dbc = 16;
    address_space_read(lsi_dma_as(s), s->dnad, MEMTXATTRS_UNSPECIFIED, buf, s->dbc);
    s->sfbr = buf[0];
    s->command_complete = 0;
    uint32_t id = (s->select_tag >> 8) & 0xf;
    SCSIDevice *dev = scsi_device_find(&s->bus, 0, (int)id, s->current_lun);
    if (!dev) {
        lsi_bad_selection(s, id);
        return;
    }
    // A program may send a new command while another is still connected:
    // that one is cancelled so the queue and the connected slot stay sound.
    if (s->current) {
        LsiRequest *old = s->current;
        scsi_req_ref(old->req);
        scsi_req_cancel(old->req);
        // The cancel callback normally clears the slot already. This covers a cancel that did not,
        // so the new command finds it empty.
        if (s->current == old) lsi_request_orphan(s, old);
        scsi_req_unref(old->req);
    }
    LsiRequest *p = g_new0(LsiRequest, 1);
    p->tag = s->select_tag;
    s->current = p;
    p->req = scsi_req_new(dev, p->tag, (uint32_t)s->current_lun, buf, s->dbc, p);
    // The record must outlive a command that completes inside the enqueue.
    SCSIReq *hold = scsi_req_ref(p->req);
    int32_t n = scsi_req_enqueue(p->req);
    if (n && s->current == p) {
        lsi_set_phase(s, n > 0 ? PHASE_DI : PHASE_DO);
        scsi_req_continue(p->req);
    }
    if (!s->command_complete && s->current == p) {
        // No answer yet and data to move: the target sends SAVE DATA POINTER (2) and DISCONNECT
        // (4), and the command goes to the queue, which leaves the bus free for other commands.
        // The bus counts as disconnected once the guest has read both bytes.
        if (n) {
            lsi_add_msg_byte(s, 2);
            lsi_add_msg_byte(s, 4);
            lsi_set_phase(s, PHASE_MI);
            s->msg_action = LSI_MSG_ACTION_DISCONNECT;
            lsi_queue_command(s);
        } else {
            lsi_set_phase(s, PHASE_DI);
        }
    }
    scsi_req_unref(hold);
}

// Stores the status byte and sets up the closing COMMAND COMPLETE message (0). Reading that
// message then disconnects the bus through lsi_do_msgin.
static void lsi_do_status(LSIState *s)
{
    uint8_t status = (uint8_t)s->status;
    s->dbc = 1;
    s->sfbr = status;
    address_space_write(lsi_dma_as(s), s->dnad, MEMTXATTRS_UNSPECIFIED, &status, 1);
    lsi_set_phase(s, PHASE_MI);
    s->msg_action = LSI_MSG_ACTION_DISCONNECT;
    lsi_add_msg_byte(s, 0);
}

// Hands over as many message bytes as the block move asks for. With 0x80, 0x20, 0x15 waiting and
// one-byte moves, the first two moves shift the rest down and stay in MESSAGE IN; the third
// empties the buffer and carries out msg_action.
static void lsi_do_msgin(LSIState *s)
{
    if (s->msg_len <= 0 || s->msg_len > 8) {
        s->msg_len = 0;
        return;
    }
    s->sfbr = s->msg[0];
    uint32_t len = MIN((uint32_t)s->msg_len, s->dbc);
    // Needed before the read of msg[len - 1], which would otherwise index before the array.
    if (len == 0) return;
    address_space_write(lsi_dma_as(s), s->dnad, MEMTXATTRS_UNSPECIFIED, s->msg, len);
    s->sidl = s->msg[len - 1];
    s->msg_len -= (int)len;
    if (s->msg_len) {
        memmove(s->msg, s->msg + len, (size_t)s->msg_len);
        return;
    }
    switch (s->msg_action) {
    case LSI_MSG_ACTION_COMMAND:
        lsi_set_phase(s, PHASE_CMD);
        break;
    case LSI_MSG_ACTION_DISCONNECT:
        lsi_disconnect(s);
        break;
    case LSI_MSG_ACTION_DOUT:
        lsi_set_phase(s, PHASE_DO);
        break;
    case LSI_MSG_ACTION_DIN:
        lsi_set_phase(s, PHASE_DI);
        break;
    default:
        break;
    }
}

// dbc must be above 0 on entry, since the decrement would wrap to a huge count and keep the loop
// in lsi_do_msgout running. Callers check it first.
static uint8_t lsi_get_msgbyte(LSIState *s)
{
    uint8_t data = 0;
    address_space_read(lsi_dma_as(s), s->dnad, MEMTXATTRS_UNSPECIFIED, &data, 1);
    s->dnad++;
    s->dbc--;
    return data;
}

static void lsi_skip_msgbytes(LSIState *s, uint32_t n)
{
    n = MIN(n, s->dbc);
    s->dnad += n;
    s->dbc -= n;
}

static void lsi_cancel_req(LsiRequest *p)
{
    if (p && p->req && !p->orphan) scsi_req_cancel(p->req);
}

// Consumes all message bytes of one block move, which may hold several messages, such as IDENTIFY
// followed by a queue tag. Each handled message leaves dnad and dbc at the start of the next one.
static void lsi_do_msgout(LSIState *s)
{
    uint32_t current_tag;
    if (s->current) {
        current_tag = s->current->tag;
    } else {
        current_tag = s->select_tag;
    }
    while (s->dbc) {
        uint8_t msg = lsi_get_msgbyte(s);
        s->sfbr = msg;
        switch (msg) {
        case 0x04:
            lsi_disconnect(s);
            break;
        case 0x08:
            lsi_set_phase(s, PHASE_CMD);
            break;
        case 0x01: {
            // The length and code bytes must both be there. A cut-off extended message is consumed
            // and rejected.
            if (s->dbc < 2) {
                lsi_skip_msgbytes(s, s->dbc);
                goto bad;
            }
            uint8_t len = lsi_get_msgbyte(s);
            uint8_t code = lsi_get_msgbyte(s);
            (void)len;
            // Codes 1, 3 and 4 are the synchronous, wide and parallel protocol negotiations. Their
            // 2, 1 and 5 parameter bytes are skipped without a reply, and the skip stops at the
            // end of the move.
            switch (code) {
            case 1:
                lsi_skip_msgbytes(s, 2);
                break;
            case 3:
                lsi_skip_msgbytes(s, 1);
                break;
            case 4:
                lsi_skip_msgbytes(s, 5);
                break;
            default:
                goto bad;
            }
            break;
        }
        case 0x20:
        case 0x21:
        case 0x22:
            if (msg == 0x21) yavo_log_mask(LOG_UNIMP, "lsi_scsi: HEAD queue not implemented\n");
            if (msg == 0x22) yavo_log_mask(LOG_UNIMP, "lsi_scsi: ORDERED queue not implemented\n");
            if (!s->dbc) break;
            // Keeps the target bits and replaces the tag byte: after selecting target 2 (0x200),
            // the message 0x20 0x15 leaves 0x10215. lsi_do_command copies this value into the next
            // command.
            s->select_tag = (s->select_tag & ~0xffu) | lsi_get_msgbyte(s) | LSI_TAG_VALID;
            break;
        case 0x0d: {
            // Abort of a single command: the connected one, or else the queued one whose whole tag
            // word matches, so target and tag both have to agree.
            LsiRequest *p = s->current;
            if (!p) {
                for (LsiRequest *q = s->queue; q; q = q->next) {
                    if (q->tag == current_tag) {
                        p = q;
                        break;
                    }
                }
            }
            lsi_cancel_req(p);
            lsi_disconnect(s);
            break;
        }
        case 0x06:
        case 0x0e:
        case 0x0c: {
            if (s->current) lsi_cancel_req(s->current);
            // Every queued command of the target (all LUNs) goes; collect
            // them first, as each cancel takes its record off the queue.
            GPtrArray *victims = g_ptr_array_new();
            for (LsiRequest *q = s->queue; q; q = q->next) {
                if ((q->tag & 0x0000ff00) == (current_tag & 0x0000ff00)) {
                    // The reference keeps each collected request valid while cancelling an earlier
                    // one changes the queue.
                    g_ptr_array_add(victims, scsi_req_ref(q->req));
                }
            }
            for (guint i = 0; i < victims->len; i++) {
                SCSIReq *r = (SCSIReq *)g_ptr_array_index(victims, i);
                LsiRequest *q = (LsiRequest *)r->hba_private;
                // An earlier cancel in this loop may already have released this command, so the
                // flag is checked again.
                if (q && !q->orphan) scsi_req_cancel(r);
                scsi_req_unref(r);
            }
            g_ptr_array_free(victims, TRUE);
            lsi_disconnect(s);
            break;
        }
        default:
            // IDENTIFY has bit 7 set and the logical unit in its low three bits, so 0xc1 selects
            // unit 1. Other bytes that reach this point are unknown messages.
            if ((msg & 0x80) == 0) goto bad;
            s->current_lun = msg & 7;
            lsi_set_phase(s, PHASE_CMD);
            break;
        }
    }
    return;
// Answers with MESSAGE REJECT (7). After the guest has read it, lsi_do_msgin moves on to the
// COMMAND phase.
bad:
    yavo_log_mask(LOG_UNIMP, "Unimplemented message 0x%02x\n", s->sfbr);
    lsi_set_phase(s, PHASE_MI);
    lsi_add_msg_byte(s, 7);
    s->msg_action = LSI_MSG_ACTION_COMMAND;
}

// Copies through a stack buffer in pieces of at most 4096 bytes, so a guest-chosen length needs no
// allocation. Source and destination may each be in I/O space, as lsi_mem_read and lsi_mem_write
// decide.
static void lsi_memcpy(LSIState *s, uint32_t dest, uint32_t src, uint32_t count)
{
    uint8_t buf[4096];
    while (count) {
        uint32_t n = MIN(count, (uint32_t)sizeof buf);
        lsi_mem_read(s, src, buf, n);
        lsi_mem_write(s, dest, buf, n);
        src += n;
        dest += n;
        count -= n;
    }
}

// Reconnects a command that already has data, or parks the program. From the parked state it is
// woken by lsi_queue_req, a completion or a SIGP write to ISTAT.
static void lsi_wait_reselect(LSIState *s)
{
    if (s->current) return;
    LsiRequest *p = get_pending_req(s);
    if (p) lsi_reselect(s, p);
    if (!s->current) s->waiting = LSI_WAIT_RESELECT;
}

// The pause of 500 microseconds lets the rest of the engine run between two slices of a long or
// endless program.
static void lsi_scripts_timer_start(LSIState *s)
{
    timer_mod(&s->scripts_timer, yavo_clock_get_us(YAVO_CLOCK_VIRTUAL) + 500);
}

static void scripts_timer_cb(void *opaque)
{
    LSIState *s = (LSIState *)opaque;
    s->waiting = LSI_NOWAIT;
    lsi_execute_script(s);
}

// Shifts bit 23 into the sign position and back, which also discards the opcode byte. 0xfffffc
// becomes -4, so relative offsets can point backwards.
static int32_t sext24(uint32_t v) { return ((int32_t)(v << 8)) >> 8; }

// Runs from dsp until the program stops, waits for the disk or uses up its budget. Instructions
// are two words, with a third for memory moves and some 64-bit block moves, and dsp is advanced
// past them before they execute. Handlers can therefore change dsp to jump, and a nested run
// starts at the following instruction.
static void lsi_execute_script(LSIState *s)
{
    uint32_t insn, addr, addr_high;
    int opcode;
    int insn_processed = 0;
    uint32_t bytes_moved = 0;

    // Another event restarted the program before its timer fired. Without removing the timer, the
    // callback would clear waiting later and start an unrelated run.
    if (s->waiting == LSI_WAIT_SCRIPTS) {
        timer_del(&s->scripts_timer);
        s->waiting = LSI_NOWAIT;
    }
    // Instructions can write to any guest address and trigger resets, so the run holds its own
    // reference to the device; each way out drops it.
    object_ref(s);
    s->istat1 |= ISTAT1_SRUN;
    lsi_nesting++;
again:
    if (lsi_nesting > LSI_MAX_NESTING) goto limit;
    insn = read_dword(s, s->dsp);
    // A zero word is skipped as a one-word instruction. It still counts against the budget, so a
    // run through empty memory ends too.
    if (!insn) {
        s->dsp += 4;
        goto next;
    }
    addr = read_dword(s, s->dsp + 4);
    addr_high = 0;
    s->dsps = addr;
    s->dcmd = (uint8_t)(insn >> 24);
    s->dsp += 8;
    switch (insn >> 30) {
    case 0: {  // block move
        if (s->sist1 & SIST1_STO) {
            lsi_stop_script(s);
            break;
        }
        s->dbc = insn & 0xffffff;
        s->rbc = s->dbc;
        s->ia = s->dsp - 8;
        // Bit 29 means the address word points at the real address. Bit 28 means it is a signed
        // offset from DSA to an 8-byte table entry with a count word and an address word, which
        // replace the values of the instruction.
        if (insn & (1u << 29)) {
            addr = read_dword(s, addr);
        } else if (insn & (1u << 28)) {
            uint32_t off = s->dsa + (uint32_t)sext24(addr);
            uint8_t b[8] = {};
            address_space_read(lsi_dma_as(s), off, MEMTXATTRS_UNSPECIFIED, b, 8);
            uint32_t w0 = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
            s->dbc = w0 & 0xffffff;
            s->rbc = s->dbc;
            addr = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 | (uint32_t)b[7] << 24;
            // In 40-bit mode the top byte of the count word is address bits 32 to 39. Otherwise
            // its low five bits select a register with the upper half: 0x00 to 0x0f take scratch
            // elements 2 to 17, and 0x12 takes sfs from the table below.
            if ((s->ccntl1 & CCNTL1_40BIT) == CCNTL1_40BIT) {
                addr_high = w0 >> 24;
            } else if (s->ccntl1 & CCNTL1_64TIMOD) {
                uint32_t sel = (w0 >> 24) & 0x1f;
                if (sel <= 0x0f) {
                    addr_high = s->scratch[2 + sel];
                } else if (sel <= 0x15) {
                    const uint32_t v[] = {s->mmrs, s->mmws, s->sfs, s->drs, s->sbms, s->dbms};
                    addr_high = v[sel - 0x10];
                } else {
                    yavo_log_mask(LOG_GUEST_ERROR,
                                  "lsi_scsi: Illegal selector specified (0x%x > 0x15) for 64-bit DMA block move",
                                  sel);
                }
            }
        } else if (s->ccntl1 & CCNTL1_EN64DBMV) {
            // The upper address half follows as a third word. dsp moves past it, and ia then has
            // to look back 12 bytes instead of 8 to find the start of the instruction.
            addr_high = read_dword(s, s->dsp);
            s->dbms = addr_high;
            s->dsp += 4;
            s->ia = s->dsp - 12;
        }
        // The target decides the phase. A move for another phase transfers nothing and raises the
        // mismatch interrupt, which also halts the program.
        if ((s->sstat1 & PHASE_MASK) != ((insn >> 24) & 7)) {
            lsi_script_scsi_interrupt(s, SIST0_MA, 0);
            break;
        }
        s->dnad = addr;
        s->dnad64 = addr_high;
        switch (s->sstat1 & 0x7) {
        case PHASE_DO:
            // Set before the move so that a callback arriving during it just clears waiting, as
            // lsi_resume_script does. If it is still set afterwards the disk has no data yet; the
            // changed value ends this run and makes the next callback start a new one.
            s->waiting = LSI_DMA_SCRIPTS;
            lsi_do_dma(s, 1);
            if (s->waiting) s->waiting = LSI_DMA_IN_PROGRESS;
            break;
        case PHASE_DI:
            s->waiting = LSI_DMA_SCRIPTS;
            lsi_do_dma(s, 0);
            if (s->waiting) s->waiting = LSI_DMA_IN_PROGRESS;
            break;
        case PHASE_CMD:
            lsi_do_command(s);
            break;
        case PHASE_ST:
            lsi_do_status(s);
            break;
        case PHASE_MO:
            lsi_do_msgout(s);
            break;
        case PHASE_MI:
            lsi_do_msgin(s);
            break;
        default:
            yavo_log_mask(LOG_UNIMP, "lsi_scsi: Unimplemented phase %s\n",
                          (s->sstat1 & 7) == 4 ? "RSVOUT" : "RSVIN");
        }
        // Exposes the bytes left over through several registers: a remainder of 0x234 puts 0x34 in
        // DFIFO and 2 in the low bits of CTEST5.
        s->dfifo = (uint8_t)(s->dbc & 0xff);
        s->ctest5 = (uint8_t)((s->ctest5 & 0xfc) | ((s->dbc >> 8) & 3));
        s->sbc = s->dbc;
        s->rbc -= s->dbc;
        s->ua = addr + s->dbc;
        break;
    }
    case 1:
        opcode = (insn >> 27) & 7;
        if (opcode < 5) {
            uint32_t id;
            // Bit 25 takes the target from a table word at DSA plus offset instead of the
            // instruction. In both forms the id is in bits 16 to 19.
            if (insn & (1u << 25)) {
                id = read_dword(s, s->dsa + (uint32_t)sext24(insn));
            } else {
                id = insn;
            }
            id = (id >> 16) & 0xf;
            if (insn & (1u << 26)) addr = s->dsp + (uint32_t)sext24(addr);
            s->dnad = addr;
            switch (opcode) {
            case 0:  // select
                s->sdid = (uint8_t)id;
                // Already connected, for example by a reselection that came first: the program
                // goes to the alternate address, where it can deal with that command.
                if (s->scntl1 & SCNTL1_CON) {
                    s->dsp = s->dnad;
                    break;
                }
                s->sstat0 |= SSTAT0_WOA;
                s->scntl1 &= ~SCNTL1_IARB;
                // Looks for logical unit 0 because the real unit is known only after the IDENTIFY
                // message. A missing target ends as a selection timeout.
                if (!scsi_device_find(&s->bus, 0, (int)id, 0)) {
                    lsi_bad_selection(s, id);
                    break;
                }
                s->select_tag = id << 8;
                s->scntl1 |= SCNTL1_CON;
                if (insn & (1u << 3)) {
                    s->socl |= SOCL_ATN;
                    s->sbcl |= SBCL_ATN;
                }
                s->sbcl |= SBCL_BSY;
                lsi_set_phase(s, PHASE_MO);
                s->waiting = LSI_NOWAIT;
                break;
            case 1:  // wait disconnect
                // Ends the connection at once, which frees the bus for a queued command that has
                // data ready.
                s->scntl1 &= ~SCNTL1_CON;
                if (!s->current) {
                    LsiRequest *p = get_pending_req(s);
                    if (p) lsi_reselect(s, p);
                }
                break;
            case 2:  // wait reselect
                // The guest signalled the program, so it takes the alternate address instead of
                // waiting. SIGP stays set here; reading register 0x1a clears it.
                if (s->istat0 & ISTAT_SIGP) {
                    s->dsp = s->dnad;
                } else if (!lsi_irq_on_rsl(s)) {
                    lsi_wait_reselect(s);
                }
                break;
            case 3:  // set
                if (insn & (1u << 3)) {
                    s->socl |= SOCL_ATN;
                    s->sbcl |= SBCL_ATN;
                    lsi_set_phase(s, PHASE_MO);
                }
                if (insn & (1u << 6)) s->sbcl |= SBCL_ACK;
                if (insn & (1u << 9)) yavo_log_mask(LOG_UNIMP, "lsi_scsi: Target mode not implemented\n");
                if (insn & (1u << 10)) s->carry = 1;
                break;
            case 4:  // clear
                if (insn & (1u << 3)) {
                    s->socl &= ~SOCL_ATN;
                    s->sbcl &= ~SBCL_ATN;
                }
                if (insn & (1u << 6)) s->sbcl &= ~SBCL_ACK;
                if (insn & (1u << 10)) s->carry = 0;
                break;
            }
        } else {
            int oper = (insn >> 24) & 7;
            // Bits 16 to 22 give the low part of the register number and bit 7 of the instruction
            // adds 0x80: 0x20 with that bit set addresses 0xa0.
            int reg = ((insn >> 16) & 0x7f) | (insn & 0x80);
            uint8_t data8 = (uint8_t)((insn >> 8) & 0xff);
            uint8_t op0 = 0, op1;
            switch (opcode) {
            case 5:
                op0 = s->sfbr;
                op1 = data8;
                break;
            case 6:
                // A plain move (operation 0) does not need the old value. Skipping the read
                // matters, since reading some registers clears their interrupt causes.
                if (oper != 0) op0 = lsi_reg_readb(s, reg);
                op1 = data8;
                break;
            default:
                if (oper != 0) op0 = lsi_reg_readb(s, reg);
                op1 = (insn & (1u << 23)) ? s->sfbr : data8;
                break;
            }
            switch (oper) {
            case 0:
                op0 = op1;
                break;
            case 1: {
                // Rotates through the carry: 0x81 with carry 1 becomes 0x03 and leaves carry 1.
                // Operation 5 is the same to the right, where 0x01 with carry 1 becomes 0x80 and
                // leaves carry 1.
                int c = op0 >> 7;
                op0 = (uint8_t)((op0 << 1) | s->carry);
                s->carry = c;
                break;
            }
            case 2:
                op0 |= op1;
                break;
            case 3:
                op0 ^= op1;
                break;
            case 4:
                op0 &= op1;
                break;
            case 5: {
                int c = op0 & 1;
                op0 = (uint8_t)((op0 >> 1) | (s->carry << 7));
                s->carry = c;
                break;
            }
            case 6:
                op0 = (uint8_t)(op0 + op1);
                // A wrapped sum is smaller than either operand: 0xf0 + 0x20 gives 0x10, which is
                // below 0x20, so the carry is set.
                s->carry = op0 < op1;
                break;
            case 7:
                op0 = (uint8_t)(op0 + op1 + s->carry);
                // With a carry coming in, an equal result also means a wrap: 0xff + 0x05 + 1 gives
                // 0x05. The assignment reads the old carry before replacing it.
                s->carry = s->carry ? op0 <= op1 : op0 < op1;
                break;
            }
            if (opcode == 6) {
                s->sfbr = op0;
            } else {
                lsi_reg_writeb(s, reg, op0);
            }
        }
        break;
    case 2: {  // transfer control
        // No test bit and no "if true" bit: a jump that is never taken. Without this exit, cond
        // and jmp would both be false below and count as a match.
        if ((insn & 0x002e0000) == 0) break;
        if (s->sist1 & SIST1_STO) {
            lsi_stop_script(s);
            break;
        }
        // Bit 19 says which outcome the tests must have. Each enabled test runs only while the
        // earlier ones agreed, and the first that differs blocks the jump. For example, "if true"
        // with the carry test and carry 0 makes cond false, so the program falls through.
        bool jmp = (insn & (1u << 19)) != 0;
        bool cond = jmp;
        if (cond == jmp && (insn & (1u << 21))) cond = s->carry != 0;
        if (cond == jmp && (insn & (1u << 17))) cond = (s->sstat1 & PHASE_MASK) == ((insn >> 24) & 7);
        if (cond == jmp && (insn & (1u << 18))) {
            // Set bits in the mask byte are ignored in the comparison. Mask 0x0f with data 0x80
            // accepts an SFBR of 0x83, because only the upper four bits count.
            uint8_t mask = (uint8_t)(~(insn >> 8) & 0xff);
            cond = (s->sfbr & mask) == (insn & mask);
        }
        if (cond == jmp) {
            if (insn & (1u << 23)) addr = s->dsp + (uint32_t)sext24(addr);
            switch ((insn >> 27) & 7) {
            case 0:
                s->adder = addr;
                s->dsp = addr;
                break;
            case 1:
                // TEMP holds one return address, so a nested call overwrites the outer one unless
                // the program saves it.
                s->temp = s->dsp;
                s->dsp = addr;
                break;
            case 2:
                s->dsp = s->temp;
                break;
            case 3:
                // Bit 20 raises the interrupt "on the fly" and the program continues. Without it
                // the interrupt halts the program, and the guest finds the address word in DSPS.
                if (insn & (1u << 20)) {
                    s->istat0 |= ISTAT_INTF;
                    lsi_update_irq(s);
                } else {
                    lsi_script_dma_interrupt(s, DSTAT_SIR);
                }
                break;
            default:
                lsi_script_dma_interrupt(s, DSTAT_IID);
                break;
            }
        }
        break;
    }
    case 3:
        if ((insn & (1u << 29)) == 0) {
            // A memory move has three words: the second is the source, the third the destination.
            // The count is added to the run's byte budget after the copy, so one move may exceed
            // the budget.
            uint32_t dest = read_dword(s, s->dsp);
            s->dsp += 4;
            lsi_memcpy(s, dest, addr, insn & 0xffffff);
            bytes_moved += insn & 0xffffff;
        } else {
            // Load and store move at most 7 bytes (n is masked with 7) between memory and
            // consecutive registers; bit 24 means towards the registers. The bytes pass through
            // the register functions, so they have the same side effects as guest accesses.
            uint8_t data[7];
            int reg = (insn >> 16) & 0xff;
            int n = insn & 7;
            if (insn & (1u << 28)) addr = s->dsa + (uint32_t)sext24(addr);
            if (insn & (1u << 24)) {
                address_space_read(lsi_dma_as(s), addr, MEMTXATTRS_UNSPECIFIED, data, (hwaddr)n);
                for (int i = 0; i < n; i++) lsi_reg_writeb(s, (reg + i) & 0xff, data[i]);
            } else {
                for (int i = 0; i < n; i++) data[i] = lsi_reg_readb(s, (reg + i) & 0xff);
                address_space_write(lsi_dma_as(s), addr, MEMTXATTRS_UNSPECIFIED, data, (hwaddr)n);
            }
        }
        break;
    }
    // An interrupt halted the program, or the instruction has to wait for the disk or a
    // reselection. dsp already points behind it for the next run.
    if (!(s->istat1 & ISTAT1_SRUN) || s->waiting != LSI_NOWAIT) goto done;
    if (s->dcntl & DCNTL_SSM) {
        lsi_script_dma_interrupt(s, DSTAT_SSI);
        goto done;
    }
next:
    if (++insn_processed < LSI_MAX_INSN && bytes_moved < LSI_MAX_MOVE_BYTES) goto again;
limit:
    // SRUN stays set, since for the guest the program is still running. The timer continues it
    // from dsp.
    s->waiting = LSI_WAIT_SCRIPTS;
    lsi_scripts_timer_start(s);
    lsi_nesting--;
    object_unref(s);
    return;
done:
    lsi_nesting--;
    object_unref(s);
}

// ---------------------------------------------------------------------------
// Registers

static const char *const lsi_reg_names[0x60] = {
    "SCNTL0", "SCNTL1", "SCNTL2", "SCNTL3", "SCID", "SXFER", "SDID", "GPREG",
    "SFBR", "SOCL", "SSID", "SBCL", "DSTAT", "SSTAT0", "SSTAT1", "SSTAT2",
    "DSA0", "DSA1", "DSA2", "DSA3", "ISTAT", "0x15", "0x16", "0x17",
    "CTEST0", "CTEST1", "CTEST2", "CTEST3", "TEMP0", "TEMP1", "TEMP2", "TEMP3",
    "DFIFO", "CTEST4", "CTEST5", "CTEST6", "DBC0", "DBC1", "DBC2", "DCMD",
    "DNAD0", "DNAD1", "DNAD2", "DNAD3", "DSP0", "DSP1", "DSP2", "DSP3",
    "DSPS0", "DSPS1", "DSPS2", "DSPS3", "SCRATCHA0", "SCRATCHA1", "SCRATCHA2", "SCRATCHA3",
    "DMODE", "DIEN", "SBR", "DCNTL", "ADDER0", "ADDER1", "ADDER2", "ADDER3",
    "SIEN0", "SIEN1", "SIST0", "SIST1", "SLPAR", "0x45", "MACNTL", "GPCNTL",
    "STIME0", "STIME1", "RESPID", "0x4b", "STEST0", "STEST1", "STEST2", "STEST3",
    "SIDL", "0x51", "0x52", "0x53", "SODL", "0x55", "0x56", "0x57",
    "SBDL", "0x59", "0x5a", "0x5b", "SCRATCHB0", "SCRATCHB1", "SCRATCHB2", "SCRATCHB3",
};

static const char *lsi_reg_name(int offset) { return offset < 0x60 ? lsi_reg_names[offset] : "???"; }

static uint8_t byte_of(uint32_t v, int n) { return (uint8_t)(v >> (8 * n)); }
static void set_byte(uint32_t *v, int n, uint8_t b)
{
    *v = (*v & ~(0xffu << (8 * n))) | ((uint32_t)b << (8 * n));
}

// Maps the registers that are plain 32-bit storage, so byte reads and writes share one table. Null
// means the offset has its own handling in the two functions below.
static uint32_t *lsi_word_reg(LSIState *s, int offset)
{
    switch (offset & ~3) {
    case 0x10: return &s->dsa;
    case 0x1c: return &s->temp;
    case 0x28: return &s->dnad;
    case 0x2c: return &s->dsp;
    case 0x30: return &s->dsps;
    case 0x34: return &s->scratch[0];
    case 0xa0: return &s->mmrs;
    case 0xa4: return &s->mmws;
    case 0xa8: return &s->sfs;
    case 0xac: return &s->drs;
    case 0xb0: return &s->sbms;
    case 0xb4: return &s->dbms;
    case 0xb8: return &s->dnad64;
    case 0xc0: return &s->pmjad1;
    case 0xc4: return &s->pmjad2;
    case 0xc8: return &s->rbc;
    case 0xcc: return &s->ua;
    case 0xd4: return &s->ia;
    case 0xd8: return &s->sbc;
    case 0xdc: return &s->csbc;
    default: return nullptr;
    }
}

static uint8_t lsi_reg_readb(LSIState *s, int offset)
{
    uint8_t ret;
    uint32_t *w = lsi_word_reg(s, offset);
    if (w) return byte_of(*w, offset & 3);
    if (offset >= 0x5c && offset <= 0x9f) {
        // Offset 0x5c gives element 1 and 0x9f gives element 17, the last one.
        int n = (offset - 0x58) / 4;
        return byte_of(s->scratch[n], offset & 3);
    }
    switch (offset) {
    case 0x00: return s->scntl0;
    case 0x01: return s->scntl1;
    case 0x02: return s->scntl2;
    case 0x03: return s->scntl3;
    case 0x04: return s->scid;
    case 0x05: return s->sxfer;
    case 0x06: return s->sdid;
    case 0x07: return 0x7f;
    case 0x08: return 0;
    case 0x09: return s->socl;
    case 0x0a: return s->ssid;
    case 0x0b: return s->sbcl;
    case 0x0c:
        // Reading acknowledges the DMA causes and may drop the interrupt line. While INTF is set
        // they are kept, so they can be read again after the guest has cleared it.
        ret = s->dstat | DSTAT_DFE;
        if (!(s->istat0 & ISTAT_INTF)) s->dstat = 0;
        lsi_update_irq(s);
        return ret;
    case 0x0d: return s->sstat0;
    case 0x0e: return s->sstat1;
    case 0x0f: return (s->scntl1 & SCNTL1_CON) ? 0 : 2;
    case 0x14: return s->istat0;
    case 0x15: return s->istat1;
    case 0x16: return s->mbox0;
    case 0x17: return s->mbox1;
    case 0x18: return 0xff;
    case 0x19: return 0;
    case 0x1a:
        ret = s->ctest2 | 0x11;
        // Reading is how the guest or its program consumes the signal: SIGP is reported once in
        // this register and cleared in ISTAT.
        if (s->istat0 & ISTAT_SIGP) {
            s->istat0 &= ~ISTAT_SIGP;
            ret |= CTEST2_SIGP;
        }
        return ret;
    case 0x1b: return s->ctest3;
    case 0x20: return s->dfifo;
    case 0x21: return s->ctest4;
    case 0x22: return s->ctest5;
    case 0x23: return 0;
    case 0x24: case 0x25: case 0x26: return byte_of(s->dbc, offset & 3);
    case 0x27: return s->dcmd;
    case 0x38: return s->dmode;
    case 0x39: return s->dien;
    case 0x3a: return s->sbr;
    case 0x3b: return s->dcntl;
    case 0x3c: case 0x3d: case 0x3e: case 0x3f: return byte_of(s->adder, offset & 3);
    case 0x40: return s->sien0;
    case 0x41: return s->sien1;
    case 0x42:
        // SIST0 and SIST1 are cleared separately by their own reads, so a cause left in one keeps
        // SIP set after the other was read.
        ret = s->sist0;
        s->sist0 = 0;
        lsi_update_irq(s);
        return ret;
    case 0x43:
        ret = s->sist1;
        s->sist1 = 0;
        lsi_update_irq(s);
        return ret;
    case 0x46: return 0x0f;
    case 0x47: return 0x0f;
    case 0x48: return s->stime0;
    case 0x4a: return s->respid0;
    case 0x4b: return s->respid1;
    case 0x4d: return s->stest1;
    case 0x4e: return s->stest2;
    case 0x4f: return s->stest3;
    case 0x50: return s->sidl;
    case 0x52: return 0xe0;
    case 0x56: return s->ccntl0;
    case 0x57: return s->ccntl1;
    case 0x58:
        if ((s->sstat1 & PHASE_MASK) == PHASE_MI) return s->msg[0];
        return 0;
    case 0x59: return 0;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "lsi_scsi: invalid read from reg %s %x\n", lsi_reg_name(offset), offset);
        return 0xff;
    }
}

static void lsi_scsi_reset_regs(LSIState *s);

static void lsi_reg_writeb(LSIState *s, int offset, uint8_t val)
{
    uint32_t *w = lsi_word_reg(s, offset);
    if (w) {
        set_byte(w, offset & 3, val);
        // Writing the top byte of DSP starts the program, so the lower three must be in place by
        // then. Manual start mode suppresses this, and for a program already running the write is
        // just a jump.
        if (offset == 0x2f && !(s->dmode & DMODE_MAN) && !(s->istat1 & ISTAT1_SRUN)) {
            lsi_execute_script(s);
        }
        return;
    }
    if (offset >= 0x5c && offset <= 0x9f) {
        set_byte(&s->scratch[(offset - 0x58) / 4], offset & 3, val);
        return;
    }
    switch (offset) {
    case 0x00:
        s->scntl0 = val;
        if (val & 0x20) yavo_log_mask(LOG_UNIMP, "lsi_scsi: Start sequence not implemented\n");
        break;
    case 0x01:
        s->scntl1 = val & ~0x01;
        if (val & SCNTL1_IARB) yavo_log_mask(LOG_UNIMP, "lsi_scsi: Immediate Arbritration not implemented\n");
        if (val & SCNTL1_RST) {
            // Only the change to 1 resets the bus. SSTAT0_RST remembers that the bit is held, so
            // writing it again does nothing until it has been cleared.
            if (!(s->sstat0 & SSTAT0_RST)) {
                bus_cold_reset(&s->bus.ybus);
                s->sstat0 |= SSTAT0_RST;
                lsi_script_scsi_interrupt(s, SIST0_RST, 0);
            }
        } else {
            s->sstat0 &= ~SSTAT0_RST;
        }
        break;
    case 0x02: s->scntl2 = val & 0xf6; break;
    case 0x03: s->scntl3 = val; break;
    case 0x04: s->scid = val; break;
    case 0x05: s->sxfer = val; break;
    case 0x06:
        if ((s->ssid & 0x80) && (val & 0xf) != (s->ssid & 0xf)) {
            yavo_log_mask(LOG_GUEST_ERROR, "lsi_scsi: Destination ID does not match SSID\n");
        }
        s->sdid = val & 0xf;
        break;
    case 0x07: break;
    case 0x08: s->sfbr = val; break;
    case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: break;
    case 0x14:
        // The low four bits are status that the guest cannot set directly. INTF among them is
        // cleared by writing 1 to it.
        s->istat0 = (uint8_t)((s->istat0 & 0x0f) | (val & 0xf0));
        if (val & ISTAT_SRST) {
            // The reset puts the register file back to its defaults, istat0 included, so the other
            // bits of this write are not acted on.
            device_cold_reset(DEVICE(s));
            break;
        }
        if (val & ISTAT_ABRT) lsi_script_dma_interrupt(s, DSTAT_ABRT);
        if (val & ISTAT_INTF) {
            s->istat0 &= ~ISTAT_INTF;
            lsi_update_irq(s);
        }
        // Wakes a program parked in its wait for reselection. That instruction left its alternate
        // address in dnad, so the effect is the same as if the signal had come before it.
        if (s->waiting == LSI_WAIT_RESELECT && (val & ISTAT_SIGP)) {
            s->waiting = LSI_NOWAIT;
            s->dsp = s->dnad;
            lsi_execute_script(s);
        }
        break;
    case 0x16: s->mbox0 = val; break;
    case 0x17: s->mbox1 = val; break;
    case 0x18: break;
    case 0x1a: s->ctest2 = val & 0x08; break;
    case 0x1b: s->ctest3 = val & 0x0f; break;
    case 0x21:
        if (val & 7) yavo_log_mask(LOG_UNIMP, "lsi_scsi: Unimplemented CTEST4-FBL 0x%x\n", val);
        s->ctest4 = val;
        break;
    case 0x22:
        if (val >= 0x40) yavo_log_mask(LOG_UNIMP, "lsi_scsi: CTEST5 DMA increment not implemented\n");
        s->ctest5 = val;
        break;
    case 0x24: case 0x25: case 0x26: set_byte(&s->dbc, offset & 3, val); break;
    case 0x38: s->dmode = val; break;
    case 0x39:
        s->dien = val;
        lsi_update_irq(s);
        break;
    case 0x3a: s->sbr = val; break;
    case 0x3b:
        // The start bit is acted on but not stored, so it reads back as 0.
        s->dcntl = val & ~(0x40 | 0x04);
        if ((val & DCNTL_STD) && !(s->istat1 & ISTAT1_SRUN)) lsi_execute_script(s);
        break;
    case 0x40:
        s->sien0 = val;
        lsi_update_irq(s);
        break;
    case 0x41:
        s->sien1 = val;
        lsi_update_irq(s);
        break;
    case 0x47: break;
    case 0x48: s->stime0 = val; break;
    case 0x49:
        if (val & 0xf) {
            yavo_log_mask(LOG_UNIMP, "lsi_scsi: General purpose timer not implemented\n");
            lsi_script_scsi_interrupt(s, 0, SIST1_GEN);
        }
        break;
    case 0x4a: s->respid0 = val; break;
    case 0x4b: s->respid1 = val; break;
    case 0x4d: s->stest1 = val; break;
    case 0x4e:
        if (val & 1) yavo_log_mask(LOG_UNIMP, "lsi_scsi: Low level mode not implemented\n");
        s->stest2 = val;
        break;
    case 0x4f:
        if (val & 0x41) yavo_log_mask(LOG_UNIMP, "lsi_scsi: SCSI FIFO test mode not implemented\n");
        s->stest3 = val;
        break;
    case 0x56: s->ccntl0 = val; break;
    case 0x57: s->ccntl1 = val; break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "lsi_scsi: invalid write to reg %s %x (0x%02x)\n",
                      lsi_reg_name(offset), offset, val);
        break;
    }
}

static uint64_t lsi_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    return lsi_reg_readb((LSIState *)opaque, (int)(addr & 0xff));
}

// The 0x400-byte memory window repeats the 256 registers through the mask. The access table limits
// the implementation to single bytes, so wider accesses arrive here in pieces.
static void lsi_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)size;
    lsi_reg_writeb((LSIState *)opaque, (int)(addr & 0xff), (uint8_t)val);
}

static const MemoryRegionAccessOps lsi_reg_ops = {
    .read = lsi_mmio_read,
    .write = lsi_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 1},
};

// Builds the value byte by byte so that the program memory looks little-endian on any host. The
// loop bound cuts off an access that runs past the 8 KiB.
static uint64_t lsi_ram_read(void *opaque, hwaddr addr, unsigned size)
{
    LSIState *s = (LSIState *)opaque;
    uint8_t *ram = (uint8_t *)s->script_ram;
    uint64_t v = 0;
    for (unsigned i = 0; i < size && addr + i < sizeof s->script_ram; i++) v |= (uint64_t)ram[addr + i] << (8 * i);
    return v;
}

static void lsi_ram_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    LSIState *s = (LSIState *)opaque;
    uint8_t *ram = (uint8_t *)s->script_ram;
    for (unsigned i = 0; i < size && addr + i < sizeof s->script_ram; i++) ram[addr + i] = (uint8_t)(val >> (8 * i));
}

static const MemoryRegionAccessOps lsi_ram_ops = {
    .read = lsi_ram_read,
    .write = lsi_ram_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Device

static void lsi_scsi_reset_regs(LSIState *s)
{
    s->carry = 0;
    s->waiting = LSI_NOWAIT;
    s->msg_action = 0;
    s->msg_len = 0;
    s->dsa = s->temp = s->dnad = s->dbc = 0;
    s->dsp = s->dsps = 0;
    memset(s->scratch, 0, sizeof s->scratch);
    s->ccntl0 = s->ccntl1 = 0;
    s->mmrs = s->mmws = s->sfs = s->drs = s->sbms = s->dbms = s->dnad64 = 0;
    s->pmjad1 = s->pmjad2 = s->rbc = s->ua = s->ia = s->sbc = s->csbc = 0;
    s->sbr = 0;
    s->istat0 = s->istat1 = s->dstat = s->dien = s->sist0 = s->sist1 = s->sien0 = s->sien1 = 0;
    s->mbox0 = s->mbox1 = s->dfifo = s->ctest3 = s->ctest4 = s->ctest5 = 0;
    s->dmode = s->dcntl = s->scntl1 = s->scntl2 = s->scntl3 = 0;
    s->sstat0 = s->sstat1 = s->sxfer = s->socl = s->sdid = s->ssid = s->sbcl = 0;
    s->stest1 = s->stest2 = s->stest3 = s->sidl = s->stime0 = s->respid1 = 0;
    s->dcmd = 0x40;
    s->ctest2 = 0x01;
    s->scntl0 = 0xc0;
    s->scid = 7;
    s->respid0 = 0x80;
    // A program paused on its timer must not continue after a reset. The flag covers a reset while
    // the timer is not set up.
    if (s->timer_ready) timer_del(&s->scripts_timer);
}

static void lsi_scsi_reset(DeviceState *dev)
{
    LSIState *s = LSI53C895A(dev);
    // Requests the bus reset did not reach (a device without a backend
    // reset) are let go here, so the queue is always empty afterwards.
    GPtrArray *reqs = g_ptr_array_new();
    // References are collected first because each cancel unlinks its record and would break a walk
    // over the live queue.
    for (LsiRequest *q = s->queue; q; q = q->next) g_ptr_array_add(reqs, scsi_req_ref(q->req));
    if (s->current) g_ptr_array_add(reqs, scsi_req_ref(s->current->req));
    for (guint i = 0; i < reqs->len; i++) {
        SCSIReq *r = (SCSIReq *)g_ptr_array_index(reqs, i);
        LsiRequest *q = (LsiRequest *)r->hba_private;
        if (q && !q->orphan) scsi_req_cancel(r);
        scsi_req_unref(r);
    }
    g_ptr_array_free(reqs, TRUE);
    while (s->queue) lsi_request_orphan(s, s->queue);
    if (s->current) lsi_request_orphan(s, s->current);
    // Clears the enable registers and causes after the commands are gone. The update that follows
    // then lowers the interrupt line, and with no command left it cannot start a reselection.
    lsi_scsi_reset_regs(s);
    lsi_update_irq(s);
}

static const SCSIAdapterInfo lsi_scsi_info = {
    .tcq = true,
    .max_channel = 0,
    .max_target = LSI_MAX_DEVS,
    .max_lun = 0,
    .transfer_data = lsi_transfer_data,
    .complete = lsi_command_complete,
    .cancel = lsi_request_cancelled,
    .free_request = lsi_free_request,
};

// Sets up the register file twice, as an I/O and a memory window with the same handlers, plus the
// window for the program memory. The timer, the I/O address space and the SCSI bus created here
// are used by the program runner.
static void lsi_scsi_realize(PCIDevice *dev, Error **errp)
{
    (void)errp;
    LSIState *s = LSI53C895A(dev);
    uint8_t *pci_conf = dev->config;
    pci_conf[PCI_LATENCY_TIMER] = 0xff;
    pci_conf[PCI_INTERRUPT_PIN] = 0x01;
    memory_region_init_io(&s->mmio_io, OBJECT(s), &lsi_reg_ops, s, "lsi-mmio", 0x400);
    memory_region_init_io(&s->ram_io, OBJECT(s), &lsi_ram_ops, s, "lsi-ram", 0x2000);
    memory_region_init_io(&s->io_io, OBJECT(s), &lsi_reg_ops, s, "lsi-io", 256);
    // SCRIPTS may reach the adapter's own windows while a register access
    // of the same adapter is under way.
    s->mmio_io.owner_guard = nullptr;
    s->ram_io.owner_guard = nullptr;
    s->io_io.owner_guard = nullptr;
    timer_init_full(&s->scripts_timer, nullptr, YAVO_CLOCK_VIRTUAL, SCALE_US, 0, scripts_timer_cb, s);
    s->timer_ready = true;
    address_space_init(&s->pci_io_as, pci_address_space_io(dev), "lsi-pci-io");
    ydev_init_gpio_out(DEVICE(dev), &s->ext_irq, 1);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io_io);
    pci_register_bar(dev, 1, 0, &s->mmio_io);
    pci_register_bar(dev, 2, 0, &s->ram_io);
    s->queue = nullptr;
    s->current = nullptr;
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &lsi_scsi_info, nullptr);
}

static void lsi_scsi_exit(PCIDevice *dev)
{
    LSIState *s = LSI53C895A(dev);
    address_space_destroy(&s->pci_io_as);
    if (s->timer_ready) {
        // The timer is stopped before it is torn down, and the flag keeps a later reset away from
        // it.
        timer_del(&s->scripts_timer);
        timer_deinit(&s->scripts_timer);
        s->timer_ready = false;
    }
}

// Commands that wait for reselection, or a connected command with a data
// chunk in flight, have no place in the saved state: such a save is
// refused with an error instead of stopping the engine.
static bool lsi_pre_save(void *opaque, Error **errp)
{
    LSIState *s = (LSIState *)opaque;
    // A partly moved chunk lives in the disk's buffer, to which dma_buf is just a pointer, so it
    // cannot be written to the record.
    if (s->current && (s->current->dma_buf || s->current->dma_len)) {
        error_setg(errp, "lsi53c895a: cannot save while a data transfer is in progress");
        return false;
    }
    if (s->queue) {
        error_setg(errp, "lsi53c895a: cannot save while commands are queued");
        return false;
    }
    return true;
}

static int lsi_post_load(void *opaque, int version_id)
{
    (void)version_id;
    LSIState *s = (LSIState *)opaque;
    // Loaded values are checked before use: msg_len is an index into the 8-byte msg, and
    // msg_action and waiting have to be known states.
    if (s->msg_len < 0 || s->msg_len > 8) return -EINVAL;
    if (s->msg_action < 0 || s->msg_action > 3) return -EINVAL;
    if (s->waiting < 0 || s->waiting > LSI_WAIT_SCRIPTS) return -EINVAL;
    // The timer itself is not in the record, so a program saved during its pause would stay parked
    // without this new start.
    if (s->waiting == LSI_WAIT_SCRIPTS) lsi_scripts_timer_start(s);
    return 0;
}

#define F8(n) vmstate_field(#n, offsetof(LSIState, n), 1, &vmstate_info_uint8)
#define F32(n) vmstate_field(#n, offsetof(LSIState, n), 4, &vmstate_info_uint32)
#define FI32(n) vmstate_field(#n, offsetof(LSIState, n), 4, &vmstate_info_int32)

static constexpr SavedStateField pci_field()
{
    SavedStateField f = vmstate_field("parent_obj", offsetof(LSIState, parent_obj), sizeof(PCIDevice),
                                      nullptr, VMS_NESTED);
    f.nested = &vmstate_pci_device;
    return f;
}

// The order of the entries gives the record its layout, so moving one changes the format. scratch
// and script_ram are stored as raw bytes, 72 and 8192 of them, and their sizes here must follow
// the arrays in LSIState.
static const SavedStateField lsi_fields[] = {
    pci_field(),
    FI32(carry), FI32(status), FI32(msg_action), FI32(msg_len),
    vmstate_field("msg", offsetof(LSIState, msg), 8, &vmstate_info_buffer, VMS_BYTES),
    FI32(waiting),
    F32(dsa), F32(temp), F32(dnad), F32(dbc),
    F8(istat0), F8(istat1), F8(dcmd), F8(dstat), F8(dien), F8(sist0), F8(sist1), F8(sien0), F8(sien1),
    F8(mbox0), F8(mbox1), F8(dfifo), F8(ctest2), F8(ctest3), F8(ctest4), F8(ctest5), F8(ccntl0), F8(ccntl1),
    F32(dsp), F32(dsps),
    F8(dmode), F8(dcntl), F8(scntl0), F8(scntl1), F8(scntl2), F8(scntl3), F8(sstat0), F8(sstat1),
    F8(scid), F8(sxfer), F8(socl), F8(sdid), F8(ssid), F8(sfbr), F8(stest1), F8(stest2), F8(stest3),
    F8(sidl), F8(stime0), F8(respid0), F8(respid1),
    vmstate_field("sbcl", offsetof(LSIState, sbcl), 1, &vmstate_info_uint8, VMS_SCALAR, 1),
    F32(mmrs), F32(mmws), F32(sfs), F32(drs), F32(sbms), F32(dbms), F32(dnad64), F32(pmjad1), F32(pmjad2),
    F32(rbc), F32(ua), F32(ia), F32(sbc), F32(csbc),
    vmstate_field("scratch", offsetof(LSIState, scratch), sizeof(uint32_t) * 18, &vmstate_info_buffer, VMS_BYTES),
    F8(sbr),
    vmstate_field("script_ram", offsetof(LSIState, script_ram), 8192, &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_lsi_scsi = {
    .name = "lsiscsi",
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = lsi_post_load,
    .pre_save_with_error = lsi_pre_save,
    .fields = lsi_fields,
};

static void lsi_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = lsi_scsi_realize;
    k->exit = lsi_scsi_exit;
    k->vendor_id = 0x1000;
    k->device_id = 0x0012;
    k->class_id = 0x0100;
    k->subsystem_id = 0x1000;
    device_class_set_legacy_reset(dc, lsi_scsi_reset);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    dc->vmsd = &vmstate_lsi_scsi;
}

// The type derives from the 53C895A one and changes just the device id; realize, reset, registers
// and saved state are inherited.
static void lsi53c810_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    PCI_DEVICE_CLASS(klass)->device_id = 0x0001;
}

static const InterfaceRef lsi_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

static void lsi53c895a_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_LSI53C895A,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(LSIState),
        .class_init = lsi_class_init,
        .interfaces = lsi_interfaces,
    };
    static const TypeDescriptor info810 = {
        .name = TYPE_LSI53C810,
        .parent = TYPE_LSI53C895A,
        .class_init = lsi53c810_class_init,
    };
    type_register_static(&info);
    type_register_static(&info810);
}

type_init(lsi53c895a_register_types)
