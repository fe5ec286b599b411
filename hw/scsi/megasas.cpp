// "megasas" and "megasas-gen2": PCI host adapters speaking the MFI
// firmware interface of LSI MegaRAID SAS controllers. The guest posts the
// addresses of frames in its memory to an inbound queue register; each
// frame becomes a SCSI request on the adapter's bus, a block read or
// write, an abort, the queue set-up, or a firmware command (DCMD, in
// megasas-dcmd.cpp), and completes by its status bytes and its context in
// the reply queue.
//
// Frames, scatter-gather lists and the queue set-up are guest input: a
// frame is read and written only within its 2048 bytes, element counts
// and lengths are checked before any list is built, reply indexes are kept
// inside the queue, and every copy to the guest is bounded by the buffer
// the frame names.
#include "hw/scsi/megasas.h"

#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/module.h"

// Register offsets, decoded alike for the memory BAR and the port BAR. The port handlers keep just
// the low 8 bits of the address, so a register must sit below 0x100 to be reachable from both.
enum {
    MFI_OMSG0 = 0x18,
    MFI_IDB = 0x20,
    MFI_OSTS = 0x30,
    MFI_OMSK = 0x34,
    MFI_IQP = 0x40,
    MFI_ODCR0 = 0xA0,
    MFI_OSP0 = 0xB0,
    MFI_OSP1 = 0xB4,
    MFI_IQPL = 0xC0,
    MFI_IQPH = 0xC4,
    MFI_DIAG = 0xF8,
    MFI_SEQ = 0xFC,
};

// The MFI_FWINIT bits are written to MFI_IDB and may be combined: megasas_reg_write tests them one
// after another in the order abort, ready, stop. The DIAG bits belong to MFI_DIAG.
#define MFI_FWINIT_ABORT 0x01
#define MFI_FWINIT_READY 0x02
#define MFI_FWINIT_STOP_ADP 0x20
#define DIAG_WRITE_ENABLE 0x80
#define DIAG_RESET_ADP 0x04

enum {
    MFI_CMD_INIT = 0x00,
    MFI_CMD_LD_READ = 0x01,
    MFI_CMD_LD_WRITE = 0x02,
    MFI_CMD_LD_SCSI_IO = 0x03,
    MFI_CMD_PD_SCSI_IO = 0x04,
    MFI_CMD_DCMD = 0x05,
    MFI_CMD_ABORT = 0x06,
};

// ---------------------------------------------------------------------------
// Guest memory and frames

GuestAddressSpace *megasas_as(MegasasAdapter *s) { return pci_get_address_space(&s->parent_obj); }

// The transaction result is dropped here, so callers that decode the bytes start from a zeroed
// buffer. megasas_init_firmware and the frame probe need the result and call address_space_read
// themselves.
void megasas_mem_read(MegasasAdapter *s, uint64_t addr, void *buf, size_t len)
{
    address_space_read(megasas_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

void megasas_mem_write(MegasasAdapter *s, uint64_t addr, const void *buf, size_t len)
{
    address_space_write(megasas_as(s), addr, MEMTXATTRS_UNSPECIFIED, buf, len);
}

static uint32_t mem_ldl(MegasasAdapter *s, uint64_t addr)
{
    uint8_t b[4] = {};
    megasas_mem_read(s, addr, b, 4);
    return mfi_ldl(b);
}

static void mem_stl(MegasasAdapter *s, uint64_t addr, uint32_t v)
{
    uint8_t b[4];
    mfi_stl(b, v);
    megasas_mem_write(s, addr, b, 4);
}

// Frame fields, bounded by the frame's 2048 bytes.
void megasas_frame_read(MegasasFrameSlot *c, uint32_t off, void *buf, size_t len)
{
    // A failed assert ends the whole process, so an offset computed from guest data has to be
    // checked before it gets here, as megasas_map_sgl does for each element.
    assert(off + len <= MEGASAS_FRAME_SIZE);
    megasas_mem_read(c->adapter, c->frame_addr + off, buf, len);
}

uint8_t megasas_frame_b(MegasasFrameSlot *c, uint32_t off)
{
    uint8_t v = 0;
    megasas_frame_read(c, off, &v, 1);
    return v;
}

// The low byte comes first: bytes 0x34 0x12 in the frame give 0x1234.
uint16_t megasas_frame_w(MegasasFrameSlot *c, uint32_t off)
{
    uint8_t b[2] = {};
    megasas_frame_read(c, off, b, 2);
    return (uint16_t)(b[0] | b[1] << 8);
}

uint32_t megasas_frame_l(MegasasFrameSlot *c, uint32_t off)
{
    uint8_t b[4] = {};
    megasas_frame_read(c, off, b, 4);
    return mfi_ldl(b);
}

// Joins two separate 32-bit guest reads, with the low word at off and the high word at off + 4.
uint64_t megasas_frame_q(MegasasFrameSlot *c, uint32_t off)
{
    return megasas_frame_l(c, off) | (uint64_t)megasas_frame_l(c, off + 4) << 32;
}

void megasas_frame_setb(MegasasFrameSlot *c, uint32_t off, uint8_t v)
{
    assert(off < MEGASAS_FRAME_SIZE);
    megasas_mem_write(c->adapter, c->frame_addr + off, &v, 1);
}

// One clear bit anywhere in the mask counts as enabled: 0xFFFFFFFE enables, and just the all-ones
// value set by megasas_soft_reset disables.
bool megasas_intr_enabled(MegasasAdapter *s) { return s->intr_mask != 0xFFFFFFFFu; }
bool megasas_is_jbod(MegasasAdapter *s) { return s->flags & MEGASAS_FLAG_USE_JBOD; }
// Set by the INIT frame and cleared by megasas_soft_reset. It decides both the width of a reply
// queue entry and how much of a frame's context is kept.
static bool use_64bit_context(MegasasAdapter *s) { return s->flags & MEGASAS_FLAG_64BIT_CONTEXT; }

// "Auto" counts as wanted. Realize changes the setting to off when the set-up fails in auto mode,
// so after realize these two tests also tell whether the capability was set up.
static bool megasas_use_msix(MegasasAdapter *s) { return s->msix != ON_OFF_AUTO_OFF_; }
static bool megasas_use_msi(MegasasAdapter *s) { return s->msi != ON_OFF_AUTO_OFF_; }

// ---------------------------------------------------------------------------
// Sense, scatter-gather lists, slots

void megasas_build_sense(MegasasFrameSlot *c, const uint8_t *sense, int len)
{
    // Frame byte 1 holds the size of the guest's sense buffer on entry and the number of bytes
    // written on return. With 96 offered and 18 available, 18 bytes are copied and byte 1 becomes
    // 18. A size of 0 leaves guest memory untouched.
    uint32_t n = MIN((uint32_t)megasas_frame_b(c, 1), (uint32_t)MAX(len, 0));
    if (!n) return;
    uint64_t pa = megasas_frame_l(c, 24);
    if (c->frame_flags & MFI_FRAME_SENSE64) pa |= (uint64_t)megasas_frame_l(c, 28) << 32;
    megasas_mem_write(c->adapter, pa, sense, n);
    megasas_frame_setb(c, 1, (uint8_t)n);
}

// Builds fixed-format sense for errors the adapter raises itself, before any SCSI request exists
// to supply it. Byte 7 counts the bytes that follow it: 8 + 10 gives the 18 of the array.
static void megasas_write_sense(MegasasFrameSlot *c, SCSISenseCode code)
{
    uint8_t sense[18] = {};
    sense[0] = 0xF0;
    sense[2] = code.key;
    sense[7] = 10;
    sense[12] = code.asc;
    sense[13] = code.ascq;
    megasas_build_sense(c, sense, sizeof sense);
}

static const SCSISenseCode sense_target_failure = {0x04, 0x44, 0x00};
static const SCSISenseCode sense_no_sense = {0x00, 0x00, 0x00};
static const SCSISenseCode sense_invalid_opcode = {0x05, 0x20, 0x00};

// May be called any number of times: sgl_ready records whether a list exists, so the failure path
// of megasas_map_sgl and a later megasas_unmap_frame don't destroy the same list twice.
static void megasas_sgl_destroy(MegasasFrameSlot *c)
{
    if (c->sgl_ready) {
        yavo_sglist_destroy(&c->sgl);
        c->sgl_ready = false;
    }
}

// Builds the slot's DMA list from the elements at sgl_off and also loads frame_flags from the
// frame. The caller must set xfer_len first, because the list is measured against it. On false no
// list is left behind.
static bool megasas_map_sgl(MegasasFrameSlot *c, uint32_t sgl_off)
{
    MegasasAdapter *s = c->adapter;
    c->frame_flags = megasas_frame_w(c, 16);
    uint32_t count = megasas_frame_b(c, 7);
    if (count < 1 || count > MEGASAS_MAX_SGE_COUNT) return false;
    // The IEEE flag wins over the 64-bit flag. Both wide forms hold a 64-bit address at 0 and the
    // length at 8, so one branch reads them; the last 4 bytes of a 16-byte element are ignored.
    uint32_t esize = (c->frame_flags & MFI_FRAME_IEEE_SGL) ? 16 : (c->frame_flags & MFI_FRAME_SGL64) ? 12 : 8;
    megasas_sgl_destroy(c);
    yavo_sglist_init(&c->sgl, OBJECT(s), (int)count, megasas_as(s));
    c->sgl_ready = true;
    uint64_t total = 0;
    uint32_t off = sgl_off;
    for (uint32_t i = 0; i < count; i++) {
        // The element count alone doesn't keep the list inside the frame. From offset 48, 125
        // elements of 16 bytes end exactly at 2048, and a 126th would end at 2064. This test also
        // keeps the assert in megasas_frame_read from firing.
        if (off + esize > MEGASAS_FRAME_SIZE) goto fail;
        uint64_t addr;
        uint32_t len;
        if (esize == 8) {
            addr = megasas_frame_l(c, off);
            len = megasas_frame_l(c, off + 4);
        } else {
            addr = megasas_frame_q(c, off);
            len = megasas_frame_l(c, off + 8);
        }
        if (!addr || !len) goto fail;
        yavo_sglist_add(&c->sgl, addr, len);
        total += len;
        off += esize;
    }
    // The list may be longer than the transfer but not shorter: 4096 bytes need elements adding up
    // to at least 4096. The sum is 64 bits wide, so at most 255 lengths of 32 bits can't wrap it.
    if (total < c->xfer_len) goto fail;
    c->xfer_offset = 0;
    return true;
fail:
    megasas_sgl_destroy(c);
    return false;
}

// Gives the slot back: drops its list and DCMD buffer and clears its bit in slot_map, which for
// index 70 is bit 6 of word 1. It doesn't touch c->req, so a request has to be detached before.
// The context stays readable, and megasas_handle_frame uses it after this call.
void megasas_unmap_frame(MegasasAdapter *s, MegasasFrameSlot *c)
{
    c->frame_addr = 0;
    c->frame_len = 0;
    megasas_sgl_destroy(c);
    g_free(c->dcmd_buf);
    c->dcmd_buf = nullptr;
    c->dcmd_buf_len = 0;
    s->slot_map[c->index / 64] &= ~(1ull << (c->index % 64));
}

// Puts the context in the reply queue at reply_head, moves the producer index on and then
// interrupts the guest. With interrupts masked it stops after the entry: the index stays where it
// is and nothing is signalled.
void megasas_complete_frame(MegasasAdapter *s, uint64_t context)
{
    PCIDevice *d = &s->parent_obj;
    // A count of zero is taken as one, so the modulo below never divides by zero.
    uint32_t entries = s->reply_queue_entries ? s->reply_queue_entries : 1;
    uint32_t head = s->reply_head % entries;
    // A zero address means that no INIT frame has set up a queue since the last reset, so there is
    // nowhere to store an entry.
    if (s->reply_queue_pa) {
        // Entries are 8 bytes wide with 64-bit contexts and 4 bytes otherwise, so index 5 lies at
        // offset 40 or at offset 20.
        if (use_64bit_context(s)) {
            uint8_t b[8];
            mfi_stl(b, (uint32_t)context);
            mfi_stl(b + 4, (uint32_t)(context >> 32));
            megasas_mem_write(s, s->reply_queue_pa + (uint64_t)head * 8, b, 8);
        } else {
            mem_stl(s, s->reply_queue_pa + (uint64_t)head * 4, (uint32_t)context);
        }
        s->reply_tail = mem_ldl(s, s->consumer_pa);
    }
    if (!megasas_intr_enabled(s)) return;
    s->reply_tail = mem_ldl(s, s->consumer_pa);
    // The next entry, kept inside the queue the guest set up.
    s->reply_head = head + 1 >= entries || head + 1 >= s->cmd_limit ? 0 : head + 1;
    // The index is published after the entry it covers and before the interrupt, so a guest woken
    // by the interrupt finds both in place.
    mem_stl(s, s->producer_pa, s->reply_head);
    if (msix_enabled(d)) {
        msix_notify(d, 0);
    } else if (msi_enabled(d)) {
        msi_notify(d, 0);
    } else {
        // The doorbell counts completions in line mode, and just the step from 0 to 1 raises the
        // line. Further completions add to the count until the guest writes MFI_ODCR0, which
        // zeroes it and lowers the line.
        if (s->doorbell++ == 0) pci_set_irq(d, 1);
    }
}

// Writes the status byte and finishes a frame that has one.
void megasas_finish_frame(MegasasAdapter *s, MegasasFrameSlot *c, uint8_t status)
{
    // Address and context are copied before the slot is released. The status byte has to go out
    // first, since megasas_frame_setb works from frame_addr, which megasas_unmap_frame clears. A
    // zero address means the slot was already released, and then just the reply is posted.
    uint64_t addr = c->frame_addr, context = c->context;
    if (addr) {
        megasas_frame_setb(c, 2, status);
        megasas_unmap_frame(s, c);
    }
    megasas_complete_frame(s, context);
}

static void megasas_enqueue_req(MegasasFrameSlot *c, bool is_write)
{
    (void)is_write;
    // The sign of the result is dropped, as the direction isn't needed here. A result of 0 means
    // there is no data to move, so the request isn't continued.
    int32_t len = scsi_req_enqueue(c->req);
    if (len < 0) len = -len;
    if (len > 0) {
        // The length can shrink but not grow: with xfer_len 4096, a request for 36 bytes sets 36,
        // while one for 8192 leaves 4096.
        if ((uint64_t)len < c->xfer_len) c->xfer_len = (uint64_t)len;
        scsi_req_continue(c->req);
    }
}

// ---------------------------------------------------------------------------
// Frame handlers

static uint8_t megasas_init_firmware(MegasasAdapter *s, MegasasFrameSlot *c)
{
    // While a queue is set up, a further INIT frame succeeds and changes nothing.
    // megasas_soft_reset clears the address, and after that a new set-up is taken.
    if (s->reply_queue_pa) return MFI_STAT_OK;
    // Offset 24 of the frame points to a 32-byte block: flags at 0, entry count at 4, then the
    // 64-bit addresses of the reply queue at 8, the producer index at 16 and the consumer index at
    // 24.
    uint64_t iq = megasas_frame_q(c, 24);
    uint8_t info[32];
    if (address_space_read(megasas_as(s), iq, MEMTXATTRS_UNSPECIFIED, info, sizeof info) != MEMTX_OK) {
        s->event_seq++;
        return MFI_STAT_MEMORY_NOT_AVAILABLE;
    }
    // Just the low 16 bits count, so 0x10008 means 8 entries. With a cmd_limit of 1000, 1 to 1000
    // is accepted; 0 and 1001 are refused before any queue state changes.
    uint32_t entries = mfi_ldl(info + 4) & 0xFFFF;
    if (entries > s->cmd_limit || entries == 0) {
        s->event_seq++;
        return MFI_STAT_INVALID_PARAMETER;
    }
    s->reply_queue_entries = (uint16_t)entries;
    s->reply_queue_pa = mfi_ldq(info + 8);
    s->producer_pa = mfi_ldq(info + 16);
    s->consumer_pa = mfi_ldq(info + 24);
    // The guest's words are cut to 0 to 2047. megasas_complete_frame reduces the head further,
    // modulo the entry count, before it addresses the queue.
    s->reply_head = mem_ldl(s, s->producer_pa) & 0x7FF;
    s->reply_tail = mem_ldl(s, s->consumer_pa) & 0x7FF;
    if (mfi_ldl(info) & 0x2) s->flags |= MEGASAS_FLAG_64BIT_CONTEXT;
    for (uint32_t i = 0; i < s->cmd_limit; i++) {
        if (s->slots[i].frame_addr) megasas_unmap_frame(s, &s->slots[i]);
    }
    memset(s->slot_map, 0, sizeof s->slot_map);
    // The init frame's own slot went with the others: its status goes
    // straight to guest memory by the caller.
    s->fw_state = MFI_FWSTATE_OPERATIONAL;
    return MFI_STAT_OK;
}

// Turns a block read or write into a 16-byte SCSI command for a logical drive, which has to be at
// LUN 0. MFI_STAT_INVALID_STATUS isn't an error here: it tells megasas_handle_frame that the
// request is running and that the SCSI callbacks will finish the frame.
static uint8_t megasas_handle_io(MegasasAdapter *s, MegasasFrameSlot *c, uint8_t frame_cmd)
{
    uint32_t count = megasas_frame_l(c, 20);
    uint64_t lba = megasas_frame_l(c, 32) | (uint64_t)megasas_frame_l(c, 36) << 32;
    uint8_t target = megasas_frame_b(c, 4), lun = megasas_frame_b(c, 5);
    SCSIDevice *sdev = nullptr;
    if (target < MFI_MAX_LD && lun == 0) sdev = scsi_device_find(&s->bus, 0, target, 0);
    if (!sdev) return MFI_STAT_DEVICE_NOT_FOUND;
    c->xfer_len = (uint32_t)(count * (uint32_t)sdev->blocksize);
    if (!megasas_map_sgl(c, 40)) {
        // Errors found before the request starts are reported in three places: sense data in the
        // guest's buffer, the SCSI status in frame byte 3, and the returned status, which the
        // caller stores in byte 2.
        megasas_write_sense(c, sense_target_failure);
        megasas_frame_setb(c, 3, CHECK_CONDITION);
        s->event_seq++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    uint8_t cdb[16] = {};
    // 0x8A is WRITE(16) and 0x88 is READ(16).
    cdb[0] = frame_cmd == MFI_CMD_LD_WRITE ? 0x8A : 0x88;
    // The CDB is big-endian, unlike the frame. LBA 0x12345678 leaves bytes 2 to 5 zero and puts 12
    // 34 56 78 in bytes 6 to 9; a count of 8 ends up in byte 13.
    for (int i = 0; i < 8; i++) cdb[2 + i] = (uint8_t)(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; i++) cdb[10 + i] = (uint8_t)(count >> (24 - 8 * i));
    c->req = scsi_req_new(sdev, c->index, 0, cdb, sizeof cdb, c);
    // Without a request the frame ends with SCSI status BUSY (0x08). The list mapped above is
    // freed when the caller releases the slot.
    if (!c->req) {
        megasas_write_sense(c, sense_no_sense);
        megasas_frame_setb(c, 3, 0x08);
        s->event_seq++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    megasas_enqueue_req(c, frame_cmd == MFI_CMD_LD_WRITE);
    return MFI_STAT_INVALID_STATUS;
}

// Passes the guest's own CDB on to a device. Logical-drive frames are limited to LUN 0 and refused
// in JBOD mode, while physical-drive frames use target and LUN as given. The return value works as
// in megasas_handle_io.
static uint8_t megasas_handle_scsi(MegasasAdapter *s, MegasasFrameSlot *c, uint8_t frame_cmd)
{
    uint8_t target = megasas_frame_b(c, 4), lun = megasas_frame_b(c, 5), cdb_len = megasas_frame_b(c, 6);
    bool is_ld = frame_cmd == MFI_CMD_LD_SCSI_IO;
    if (is_ld && (target >= MFI_MAX_LD || lun != 0)) return MFI_STAT_DEVICE_NOT_FOUND;
    SCSIDevice *sdev = scsi_device_find(&s->bus, 0, target, lun);
    c->xfer_len = megasas_frame_l(c, 20);
    if (!sdev || (is_ld && megasas_is_jbod(s))) return MFI_STAT_DEVICE_NOT_FOUND;
    // The CDB field of the frame and the local array are both 16 bytes, so a longer length is
    // refused before scsi_req_new can be told to use it.
    if (cdb_len > 16) {
        megasas_write_sense(c, sense_invalid_opcode);
        megasas_frame_setb(c, 3, CHECK_CONDITION);
        s->event_seq++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    // The list starts at 48 here, right after the 16-byte CDB at 32 to 47; megasas_handle_io has
    // no CDB in the frame and its list starts at 40.
    if (!megasas_map_sgl(c, 48)) {
        megasas_write_sense(c, sense_target_failure);
        megasas_frame_setb(c, 3, CHECK_CONDITION);
        s->event_seq++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    uint8_t cdb[16] = {};
    megasas_frame_read(c, 32, cdb, 16);
    c->req = scsi_req_new(sdev, c->index, lun, cdb, cdb_len, c);
    if (!c->req) {
        megasas_write_sense(c, sense_no_sense);
        megasas_frame_setb(c, 3, 0x08);
        s->event_seq++;
        return MFI_STAT_SCSI_DONE_WITH_ERROR;
    }
    megasas_enqueue_req(c, c->req->cmd.mode == SCSI_XFER_TO_DEV);
    return MFI_STAT_INVALID_STATUS;
}

// Looks for the frame to abort by its guest address and then compares contexts, so that another
// command now using the same address isn't cancelled in its place. Finding no such frame counts as
// success.
static uint8_t megasas_handle_abort(MegasasAdapter *s, MegasasFrameSlot *c)
{
    uint64_t abort_ctx = megasas_frame_q(c, 24);
    uint64_t abort_addr = megasas_frame_l(c, 32) | (uint64_t)megasas_frame_l(c, 36) << 32;
    // Slots hold contexts cut to 32 bits in this mode, so the wanted value has to be cut the same
    // way or the comparison could fail on the upper half.
    if (!use_64bit_context(s)) abort_ctx &= 0xFFFFFFFFu;
    s->event_seq++;
    uint32_t index = s->reply_head;
    // The search starts at reply_head, wraps at cmd_limit and ends after cmd_limit steps. The
    // index test matters for the start value, which came from guest memory and can be as high as
    // 2047.
    for (uint32_t n = 0; n < s->cmd_limit && index < MEGASAS_MAX_FRAMES; n++) {
        MegasasFrameSlot *a = &s->slots[index];
        if (a->frame_addr && a->frame_addr == abort_addr) {
            if (a->context != abort_ctx) return MFI_STAT_ABORT_NOT_POSSIBLE;
            // Cancelling leads to megasas_command_cancelled, which finishes the aborted frame; the
            // abort frame gets its own status from the return below. A request owned by a firmware
            // command is left running.
            if (a->dcmd_code == 0xFFFFFFFFu && a->req) scsi_req_cancel(a->req);
            return MFI_STAT_OK;
        }
        index = index + 1 >= s->cmd_limit ? 0 : index + 1;
    }
    return MFI_STAT_OK;
}

// Takes the lowest free slot, checks the frame, runs the handler for its first byte and completes
// it, unless the handler left a request running. The context is read before a slot is sought, so
// that a frame that gets no slot can still be answered.
static void megasas_handle_frame(MegasasAdapter *s, uint64_t frame_addr, uint32_t frame_count)
{
    uint8_t b[8] = {};
    megasas_mem_read(s, frame_addr + 8, b, 8);
    uint64_t context = mfi_ldq(b);
    MegasasFrameSlot *c = nullptr;
    for (uint32_t i = 0; i < s->cmd_limit; i++) {
        if (!(s->slot_map[i / 64] & (1ull << (i % 64)))) {
            c = &s->slots[i];
            break;
        }
    }
    if (c) {
        // The slot is claimed before the frame is checked, so a failed check must go through
        // megasas_unmap_frame to free the bit again.
        s->slot_map[c->index / 64] |= 1ull << (c->index % 64);
        c->frame_addr = frame_addr;
        uint8_t probe;
        // The whole frame must be guest RAM.
        if (!address_space_access_valid(megasas_as(s), frame_addr, MEGASAS_FRAME_SIZE, false,
                                        MEMTXATTRS_UNSPECIFIED) ||
            address_space_read(megasas_as(s), frame_addr, MEMTXATTRS_UNSPECIFIED, &probe, 1) != MEMTX_OK) {
            megasas_unmap_frame(s, c);
            s->event_seq++;
            c = nullptr;
        }
    }
    // Reached when every slot is taken or the frame isn't readable. The status is written by
    // address, as there is no slot, and a reply is still posted so that the guest isn't left
    // waiting.
    if (!c) {
        uint8_t st[2] = {MFI_STAT_SCSI_DONE_WITH_ERROR, 0x08};  // bytes 2 and 3: status, BUSY
        megasas_mem_write(s, frame_addr + 2, st, 2);
        megasas_complete_frame(s, use_64bit_context(s) ? context : (uint32_t)context);
        s->event_seq++;
        return;
    }
    c->frame_len = MEGASAS_FRAME_SIZE;
    // All ones marks a slot that isn't running a firmware command, and the SCSI callbacks, abort
    // and reset choose their path by it. Releasing a slot doesn't clear the old code, so it is set
    // anew for each frame.
    c->dcmd_code = 0xFFFFFFFFu;
    c->frame_count = (uint16_t)frame_count;
    // Cutting the context here keeps it equal to what a 4-byte reply entry can carry and to what
    // megasas_handle_abort compares.
    c->context = use_64bit_context(s) ? context : (uint32_t)context;
    c->frame_flags = 0;
    if (s->consumer_pa) s->reply_tail = mem_ldl(s, s->consumer_pa);
    uint8_t frame_cmd = megasas_frame_b(c, 0);
    uint8_t status;
    switch (frame_cmd) {
    case MFI_CMD_INIT: status = megasas_init_firmware(s, c); break;
    case MFI_CMD_LD_READ:
    case MFI_CMD_LD_WRITE: status = megasas_handle_io(s, c, frame_cmd); break;
    case MFI_CMD_LD_SCSI_IO:
    case MFI_CMD_PD_SCSI_IO: status = megasas_handle_scsi(s, c, frame_cmd); break;
    case MFI_CMD_DCMD: status = megasas_handle_dcmd(s, c); break;
    case MFI_CMD_ABORT: status = megasas_handle_abort(s, c); break;
    default:
        s->event_seq++;
        status = MFI_STAT_INVALID_CMD;
        break;
    }
    // The slot stays in use, and a SCSI callback will complete the frame later.
    if (status == MFI_STAT_INVALID_STATUS) return;
    // A successful INIT has released all slots, this one included, so frame_addr is zero and the
    // status goes to the address the guest posted.
    if (c->frame_addr) {
        megasas_frame_setb(c, 2, status);
        megasas_unmap_frame(s, c);
    } else {
        megasas_mem_write(s, frame_addr + 2, &status, 1);
    }
    megasas_complete_frame(s, c->context);
}

// ---------------------------------------------------------------------------
// SCSI bus callbacks

static void megasas_xfer_complete(SCSIReq *req, uint32_t len)
{
    // The slot travels with the request as hba_private. It is null once the request has been
    // detached, and then there is no frame left to serve.
    MegasasFrameSlot *c = (MegasasFrameSlot *)req->hba_private;
    if (!c) return;
    // Data of ordinary commands goes by the slot's scatter-gather list, so nothing is copied here.
    // A firmware command gets the request's buffer instead and decides by its result whether the
    // request continues.
    if (c->dcmd_code == 0xFFFFFFFFu) {
        scsi_req_continue(req);
        return;
    }
    if (megasas_dcmd_xfer(c, scsi_req_get_buf(req), len)) scsi_req_continue(req);
}

// The slot lets go of its request before megasas_finish_frame frees it; otherwise the next frame
// to take the slot would start with a stale request that a reset or an abort could cancel.
static void megasas_release_req(MegasasAdapter *s, MegasasFrameSlot *c, uint8_t status)
{
    c->xfer_len = 0;
    c->xfer_offset = 0;
    SCSIReq *req = c->req;
    c->req = nullptr;
    if (req) scsi_req_unref_detach_hba(req);
    megasas_finish_frame(s, c, status);
}

static void megasas_command_complete(SCSIReq *req, size_t residual)
{
    MegasasFrameSlot *c = (MegasasFrameSlot *)req->hba_private;
    // A cancelled request is finished by megasas_command_cancelled, so completing it here as well
    // would post two replies for one frame.
    if (!c || req->io_canceled) return;
    MegasasAdapter *s = c->adapter;
    uint8_t status;
    if (c->dcmd_code != 0xFFFFFFFFu) {
        // An internal request of a firmware command: the command goes on.
        c->req = nullptr;
        // With the link cut in both directions, a later callback for this request finds no slot.
        // The reference is dropped after megasas_dcmd_internal_done, which still uses the request.
        req->hba_private = nullptr;
        status = megasas_dcmd_internal_done(s, c, req, residual);
        scsi_req_unref(req);
        // This status keeps the frame open, as in megasas_handle_frame: the firmware command has
        // more to do.
        if (status == MFI_STAT_INVALID_STATUS) return;
        c->xfer_len = 0;
        c->xfer_offset = 0;
        megasas_finish_frame(s, c, status);
        return;
    }
    status = req->status == GOOD ? MFI_STAT_OK : MFI_STAT_SCSI_DONE_WITH_ERROR;
    if (req->status == CHECK_CONDITION) {
        uint8_t sense[SCSI_SENSE_BUF_SIZE];
        int n = scsi_req_get_sense(req, sense, sizeof sense);
        megasas_build_sense(c, sense, n);
    }
    // Sense data and the SCSI status have to be written before megasas_release_req, which clears
    // the frame address that both rely on.
    megasas_frame_setb(c, 3, (uint8_t)req->status);
    megasas_release_req(s, c, status);
}

// Ends the frame with MFI_STAT_SCSI_IO_FAILED. During a reset, requests already detached from
// their slot return early here, so no reply is posted for them.
static void megasas_command_cancelled(SCSIReq *req)
{
    MegasasFrameSlot *c = (MegasasFrameSlot *)req->hba_private;
    if (!c) return;
    megasas_release_req(c->adapter, c, MFI_STAT_SCSI_IO_FAILED);
}

// A null result means there is no list for direct DMA, as with firmware commands, whose data
// passes through megasas_xfer_complete. The list stays owned by the slot and lives until
// megasas_unmap_frame.
static DmaScatterList *megasas_get_sg_list(SCSIReq *req)
{
    MegasasFrameSlot *c = (MegasasFrameSlot *)req->hba_private;
    if (!c || c->dcmd_code != 0xFFFFFFFFu || !c->sgl_ready) return nullptr;
    return &c->sgl;
}

// ---------------------------------------------------------------------------
// Reset and registers

static void megasas_cancel_all(MegasasAdapter *s)
{
    for (uint32_t i = 0; i < s->cmd_limit; i++) {
        MegasasFrameSlot *c = &s->slots[i];
        if (c->dcmd_code == 0xFFFFFFFFu && c->req) scsi_req_cancel(c->req);
    }
}

static void megasas_soft_reset(MegasasAdapter *s)
{
    // This comes first because the cancelled frames still post replies, which need the queue
    // addresses and slots that are cleared below.
    megasas_cancel_all(s);
    // If the adapter is still in the ready state, with no INIT accepted since the last reset,
    // pending unit attentions on the attached devices are replaced by "no sense" and marked as
    // reported.
    if (s->fw_state == MFI_FWSTATE_READY) {
        for (BusChildEntry *k = s->bus.ybus.children; k; k = k->next) {
            SCSIDevice *sdev = SCSI_DEVICE(k->child);
            sdev->unit_attention = sense_code_NO_SENSE;
            scsi_device_unit_attention_reported(sdev);
        }
    }
    for (uint32_t i = 0; i < s->cmd_limit; i++) {
        MegasasFrameSlot *c = &s->slots[i];
        // Internal requests of firmware commands go with their slot.
        if (c->req) {
            SCSIReq *req = c->req;
            c->req = nullptr;
            // Once detached, the cancel below finds no slot in megasas_command_cancelled, so it
            // neither posts a reply nor releases the slot a second time.
            req->hba_private = nullptr;
            if (req->enqueued) scsi_req_cancel(req);
            scsi_req_unref(req);
        }
        if (c->frame_addr) megasas_unmap_frame(s, c);
    }
    memset(s->slot_map, 0, sizeof s->slot_map);
    s->reply_queue_entries = (uint16_t)s->cmd_limit;
    s->reply_queue_pa = s->consumer_pa = s->producer_pa = 0;
    s->reply_head = s->reply_tail = 0;
    s->fw_state = MFI_FWSTATE_READY;
    s->doorbell = 0;
    // Interrupts stay masked until the guest writes MFI_OMSK again.
    s->intr_mask = 0xFFFFFFFFu;
    s->iqp_high = 0;
    // Just this bit is cleared, because the same word holds the JBOD setting made by the user.
    s->flags &= ~MEGASAS_FLAG_64BIT_CONTEXT;
    // The event number goes on across resets instead of starting over, and boot_seq remembers
    // where this reset falls in it.
    s->event_seq++;
    s->boot_seq = s->event_seq;
}

// Packs the firmware state into the top 4 bits, the scatter-gather limit into bits 16 to 23 and
// the command limit into the low bits. Limits of 80 and 1000 give 0x005003E8 below the state, or
// 0x045003E8 with MSI-X.
static uint32_t megasas_fw_status(MegasasAdapter *s)
{
    uint32_t v = (s->fw_state & 0xF0000000u) | ((s->sge_limit & 0xFF) << 16) | s->cmd_limit;
    if (s->parent_obj.msix_table) v |= 0x04000000u;
    return v;
}

static uint64_t megasas_reg_read(MegasasAdapter *s, uint32_t addr)
{
    MegasasClass *mc = MEGASAS_GET_CLASS(s);
    switch (addr) {
    case MFI_OMSG0:
    case MFI_OSP0: return megasas_fw_status(s);
    // Reads as zero unless a completion is pending and interrupts are enabled, so a driver on a
    // shared line can tell whether this adapter raised it.
    case MFI_OSTS: return megasas_intr_enabled(s) && s->doorbell ? mc->osts : 0;
    case MFI_OMSK: return s->intr_mask;
    case MFI_ODCR0: return s->doorbell ? 1 : 0;
    case MFI_OSP1: return 15;
    case MFI_DIAG: return s->diag_reg;
    default: return 0;
    }
}

static void megasas_reg_write(MegasasAdapter *s, uint32_t addr, uint64_t val)
{
    PCIDevice *d = &s->parent_obj;
    static const uint32_t seq[] = {0x0, 0x4, 0xB, 0x2, 0x7, 0xD};
    uint32_t v = (uint32_t)val;
    switch (addr) {
    case MFI_IDB:
        // The order matters when bits are combined: commands are cancelled first, and a stop comes
        // after the reset, so the fault state isn't overwritten by ready.
        if (v & MFI_FWINIT_ABORT) megasas_cancel_all(s);
        if (v & MFI_FWINIT_READY) megasas_soft_reset(s);
        if (v & MFI_FWINIT_STOP_ADP) s->fw_state = MFI_FWSTATE_FAULT;
        break;
    case MFI_OMSK:
        s->intr_mask = v;
        // Masking everything doesn't just silence the adapter. It performs a full soft reset, so
        // running commands are cancelled and the guest has to send INIT again.
        if (!megasas_intr_enabled(s)) {
            if (!msi_enabled(d) && !msix_enabled(d)) pci_set_irq(d, 0);
            megasas_soft_reset(s);
        }
        break;
    case MFI_ODCR0:
        // The written value is ignored: a single write acknowledges all completions counted so
        // far.
        s->doorbell = 0;
        if (megasas_intr_enabled(s) && !msix_enabled(d) && !msi_enabled(d)) pci_set_irq(d, 0);
        break;
    case MFI_IQPH:
        // Held until the next post. The guest writes the high half here first, because the write
        // to MFI_IQPL starts the frame.
        s->iqp_high = v;
        break;
    case MFI_IQPL:
    case MFI_IQP: {
        // The low 5 bits aren't address. With 1 in MFI_IQPH, writing 0x20000007 to MFI_IQPL posts
        // the frame at 0x120000000 with a count of 3. MFI_IQP ignores the stored half.
        uint64_t addr64 = val & ~0x1Full;
        if (addr == MFI_IQPL) addr64 |= (uint64_t)s->iqp_high << 32;
        // The high half serves one post, so the next one without a fresh MFI_IQPH write doesn't
        // inherit it.
        s->iqp_high = 0;
        megasas_handle_frame(s, addr64, (uint32_t)(val >> 1) & 0xF);
        break;
    }
    case MFI_SEQ:
        // The six values must arrive in this order to unlock MFI_DIAG. A wrong one locks it and
        // starts over, and it isn't itself tried as the first value of a new attempt.
        if (s->reset_seq_pos < 6 && v == seq[s->reset_seq_pos]) {
            if (++s->reset_seq_pos == 6) {
                s->diag_reg = DIAG_WRITE_ENABLE;
                s->reset_seq_pos = 0;
            }
        } else {
            s->diag_reg = 0;
            s->reset_seq_pos = 0;
        }
        break;
    case MFI_DIAG:
        // A reset needs the unlock first and locks the register again afterwards, so each one
        // takes the whole sequence.
        if ((s->diag_reg & DIAG_WRITE_ENABLE) && (v & DIAG_RESET_ADP)) {
            s->diag_reg |= DIAG_RESET_ADP;
            megasas_soft_reset(s);
            s->diag_reg = 0;
            s->reset_seq_pos = 0;
        }
        break;
    default:
        break;
    }
}

static uint64_t megasas_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    return megasas_reg_read((MegasasAdapter *)opaque, (uint32_t)addr);
}

static void megasas_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    // An 8-byte write keeps its upper half, so that one write can post a frame above 4 GiB;
    // narrower writes are cut to 32 bits.
    if (size < 8) val &= 0xFFFFFFFFu;
    megasas_reg_write((MegasasAdapter *)opaque, (uint32_t)addr, val);
}

static uint64_t megasas_port_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)size;
    return megasas_reg_read((MegasasAdapter *)opaque, (uint32_t)(addr & 0xFF));
}

static void megasas_port_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)size;
    megasas_reg_write((MegasasAdapter *)opaque, (uint32_t)(addr & 0xFF), val & 0xFFFFFFFFu);
}

static uint64_t megasas_queue_read(void *opaque, hwaddr addr, unsigned size)
{
    (void)opaque, (void)addr, (void)size;
    return 0;
}

static void megasas_queue_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    (void)opaque, (void)addr, (void)val, (void)size;
}

static const MemoryRegionAccessOps megasas_mmio_ops = {
    .read = megasas_mmio_read,
    .write = megasas_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 4, .max_size = 8},
    .impl = {.min_size = 4, .max_size = 8},
};

// Port accesses are handled 4 bytes at a time, so a frame above 4 GiB is posted through here with
// MFI_IQPH and then MFI_IQPL.
static const MemoryRegionAccessOps megasas_port_ops = {
    .read = megasas_port_read,
    .write = megasas_port_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 4, .max_size = 4},
};

// Reads of this region give zero and writes are dropped; frames are posted through the registers
// alone.
static const MemoryRegionAccessOps megasas_queue_ops = {
    .read = megasas_queue_read,
    .write = megasas_queue_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_size = 8, .max_size = 8},
};

// ---------------------------------------------------------------------------
// Device

static const SCSIAdapterInfo megasas_scsi_info = {
    .tcq = true,
    .max_channel = 0,
    .max_target = MFI_MAX_LD,
    .max_lun = 255,
    .transfer_data = megasas_xfer_complete,
    .complete = megasas_command_complete,
    .cancel = megasas_command_cancelled,
    .get_sg_list = megasas_get_sg_list,
};

static void megasas_scsi_realize(PCIDevice *dev, Error **errp)
{
    MegasasAdapter *s = MEGASAS(dev);
    MegasasClass *mc = MEGASAS_GET_CLASS(s);
    uint8_t *conf = dev->config;
    conf[PCI_LATENCY_TIMER] = 0;
    conf[PCI_INTERRUPT_PIN] = 1;
    if (megasas_use_msi(s)) {
        Error *err = nullptr;
        int ret = msi_init(dev, 0x50, 1, true, false, &err);
        // Missing MSI support fails the device just when the user asked for msi=on. In auto mode
        // the setting becomes off and set-up goes on.
        if (ret == -ENOTSUP && s->msi == ON_OFF_AUTO_ON_) {
            error_propagate(errp, err);
            error_append_hint(errp, "You have to use msi=auto (default) or msi=off with this machine type.\n");
            return;
        }
        if (ret) {
            assert(ret == -ENOTSUP || !err);
            s->msi = ON_OFF_AUTO_OFF_;
            if (err) error_free(err);
        }
    }
    // The regions have to exist before msix_init, which places its tables inside the register
    // region.
    memory_region_init_io(&s->mmio_region, OBJECT(s), &megasas_mmio_ops, s, "megasas-mmio", 0x4000);
    memory_region_init_io(&s->port_region, OBJECT(s), &megasas_port_ops, s, "megasas-io", 256);
    memory_region_init_io(&s->queue_region, OBJECT(s), &megasas_queue_ops, s, "megasas-queue", 0x40000);
    if (megasas_use_msix(s)) {
        Error *err = nullptr;
        // The table for 15 vectors takes 15 * 16 = 240 bytes from 0x2000, and the pending bits
        // start at 0x3800, both inside the 0x4000-byte region and clear of the registers below
        // 0x100.
        if (msix_init(dev, 15, &s->mmio_region, mc->mem_bar, 0x2000, &s->mmio_region, mc->mem_bar, 0x3800, 0x68,
                      &err)) {
            if (s->msix == ON_OFF_AUTO_ON_) {
                error_propagate(errp, err);
                // MSI was set up earlier, so it is undone before giving up.
                if (megasas_use_msi(s)) msi_uninit(dev);
                return;
            }
            error_free(err);
            s->msix = ON_OFF_AUTO_OFF_;
        }
    }
    if (pci_is_express(dev)) pcie_endpoint_cap_init(dev, 0xA0);
    // A 64-bit memory BAR takes two BAR numbers. The first model uses 0-1 for memory and 2 for
    // ports, the second 0 for ports and 1-2 for memory, which leaves 3-4 for the queue region in
    // both.
    pci_register_bar(dev, mc->io_bar, PCI_BASE_ADDRESS_SPACE_IO, &s->port_region);
    pci_register_bar(dev, mc->mem_bar, PCI_BASE_ADDRESS_MEM_TYPE_64, &s->mmio_region);
    pci_register_bar(dev, 3, PCI_BASE_ADDRESS_MEM_TYPE_64, &s->queue_region);
    if (megasas_use_msix(s)) msix_vector_use(dev, 0);
    s->fw_state = MFI_FWSTATE_READY;
    if (!s->sas_address) {
        // Without a configured address, one is derived from the PCI position so that adapters in
        // different places differ: bus 1, slot 3, function 0 gives 0x3525400000010300.
        s->sas_address = 0x3525400000000000ull | (uint64_t)pci_dev_bus_num(dev) << 16 |
                         (uint64_t)PCI_SLOT(dev->devfn) << 8 | PCI_FUNC(dev->devfn);
    }
    if (!s->hba_serial) s->hba_serial = g_strdup("YAVO123456");
    // Clamps the limit to between 16 and 80: a max_sge of 10 becomes max(58, 64) - 48 = 16, and
    // 200 becomes 128 - 48 = 80.
    s->sge_limit = MIN(MAX(s->max_sge + 48, 64u), 128u) - 48;
    // Capped at the size of the slot array, since the loops over slots run to cmd_limit.
    s->cmd_limit = MIN(s->max_cmds, (uint32_t)MEGASAS_MAX_FRAMES);
    s->lun_limit = megasas_is_jbod(s) ? 240 : 64;
    s->producer_pa = s->consumer_pa = 0;
    s->intr_mask = 0xFFFFFFFFu;
    // Index and adapter are set once and outlive every frame; the SCSI callbacks get just the slot
    // and reach the adapter through it.
    for (uint32_t i = 0; i < s->cmd_limit; i++) {
        s->slots[i].index = i;
        s->slots[i].context = ~0ull;
        s->slots[i].frame_addr = 0;
        s->slots[i].adapter = s;
    }
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &megasas_scsi_info, nullptr);
}

static void megasas_scsi_uninit(PCIDevice *dev)
{
    MegasasAdapter *s = MEGASAS(dev);
    // The setting was changed to off if auto mode fell back, so this runs just when MSI-X was set
    // up.
    if (megasas_use_msix(s)) msix_uninit(dev, &s->mmio_region, &s->mmio_region);
    msi_uninit(dev);
}

static void megasas_scsi_reset(DeviceState *dev) { megasas_soft_reset(MEGASAS(dev)); }

// The reply index is not part of the saved state; the producer word in
// guest memory is where the adapter left it, so it is taken from there,
// kept inside the queue.
static bool megasas_post_load(void *opaque, int version_id, Error **errp)
{
    (void)version_id;
    MegasasAdapter *s = (MegasasAdapter *)opaque;
    if (s->fw_state != MFI_FWSTATE_READY && s->fw_state != MFI_FWSTATE_OPERATIONAL &&
        s->fw_state != MFI_FWSTATE_FAULT) {
        error_setg(errp, "megasas: firmware state 0x%x", s->fw_state);
        return false;
    }
    s->reply_queue_entries = (uint16_t)s->cmd_limit;
    // The lower bound of 1 guards the modulo when max_cmds is 0. With a limit of 1000, a stored
    // index of 1005 becomes 5.
    s->reply_head = s->reply_queue_pa ? (mem_ldl(s, s->producer_pa) & 0x7FF) % MAX(s->cmd_limit, 1u) : 0;
    return true;
}

// The saved name and the offset come from the same identifier, so renaming a member also renames
// it in the saved state.
#define MF32(n) vmstate_field(#n, offsetof(MegasasAdapter, n), 4, &vmstate_info_uint32)
#define MF64(n) vmstate_field(#n, offsetof(MegasasAdapter, n), 8, &vmstate_info_uint64)

// The offset is fixed at 0, which relies on the PCI device being the first member of
// MegasasAdapter.
static constexpr SavedStateField megasas_nested(const char *name, const SavedStateDescription *d)
{
    SavedStateField f = vmstate_field(name, 0, sizeof(PCIDevice), nullptr, VMS_NESTED);
    f.nested = d;
    return f;
}

// Both models share this list. Its order is the layout of the saved stream, so entries can't be
// moved or inserted without changing the format.
static const SavedStateField megasas_fields[] = {
    megasas_nested("parent_obj", &vmstate_pci_device),
    megasas_nested("parent_obj", &vmstate_msix),
    MF32(fw_state), MF32(intr_mask), MF32(doorbell), MF64(reply_queue_pa), MF64(consumer_pa), MF64(producer_pa),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_megasas_gen1 = {
    .name = "megasas",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load_with_error = megasas_post_load,
    .fields = megasas_fields,
};

static const SavedStateDescription vmstate_megasas_gen2 = {
    .name = "megasas-gen2",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load_with_error = megasas_post_load,
    .fields = megasas_fields,
};

static const DeviceProperty megasas_properties_gen1[] = {
    DEFINE_PROP_UINT32("max_sge", MegasasAdapter, max_sge, 80),
    DEFINE_PROP_UINT32("max_cmds", MegasasAdapter, max_cmds, 1000),
    DEFINE_PROP_STRING("hba_serial", MegasasAdapter, hba_serial),
    DEFINE_PROP_UINT64("sas_address", MegasasAdapter, sas_address, 0),
    DEFINE_PROP_ON_OFF_AUTO("msi", MegasasAdapter, msi, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("msix", MegasasAdapter, msix, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_BIT("use_jbod", MegasasAdapter, flags, 0, false),
};

// Differs from the first model's list just in the default of max_cmds, 1008 instead of 1000.
static const DeviceProperty megasas_properties_gen2[] = {
    DEFINE_PROP_UINT32("max_sge", MegasasAdapter, max_sge, 80),
    DEFINE_PROP_UINT32("max_cmds", MegasasAdapter, max_cmds, 1008),
    DEFINE_PROP_STRING("hba_serial", MegasasAdapter, hba_serial),
    DEFINE_PROP_UINT64("sas_address", MegasasAdapter, sas_address, 0),
    DEFINE_PROP_ON_OFF_AUTO("msi", MegasasAdapter, msi, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("msix", MegasasAdapter, msix, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_BIT("use_jbod", MegasasAdapter, flags, 0, false),
};

// What sets one model apart from another. megasas_class_init copies most of it into the class, and
// osts is the value the guest reads from MFI_OSTS while a completion is pending.
typedef struct MegasasModel {
    const char *name;
    const char *desc;
    const char *product_name;
    const char *product_version;
    uint16_t device_id;
    uint16_t subsystem_id;
    int io_bar;
    int mem_bar;
    uint32_t osts;
    const SavedStateDescription *vmsd;
    bool gen2;
    const InterfaceRef *interfaces;
} MegasasModel;

// The empty element ends the list.
static const InterfaceRef megasas_conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
static const InterfaceRef megasas_express[] = {{INTERFACE_PCIE_DEVICE}, {}};

// The entries are positional and must follow the member order of MegasasModel.
static const MegasasModel megasas_devices[] = {
    {TYPE_MEGASAS_GEN1, "LSI MegaRAID SAS 1078", "LSI MegaRAID SAS 8708EM2", "1.70", 0x0060, 0x1013, 2, 0,
     0x80000001u, &vmstate_megasas_gen1, false, megasas_conventional},
    {TYPE_MEGASAS_GEN2, "LSI MegaRAID SAS 2108", "LSI MegaRAID SAS 9260-8i", "1.80", 0x0079, 0x9261, 0, 1,
     0x00000001u, &vmstate_megasas_gen2, true, megasas_express},
};

// Runs once for each model with its table entry as data. The strings and the state description are
// kept by pointer, so the entry has to outlive the class.
static void megasas_class_init(ObjectClass *oc, void *data)
{
    const MegasasModel *m = (const MegasasModel *)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(oc);
    MegasasClass *mc = MEGASAS_CLASS(oc);
    pc->realize = megasas_scsi_realize;
    pc->exit = megasas_scsi_uninit;
    pc->vendor_id = 0x1000;
    pc->device_id = m->device_id;
    pc->subsystem_vendor_id = 0x1000;
    pc->subsystem_id = m->subsystem_id;
    // 0x0104 is the PCI class code of a RAID controller.
    pc->class_id = 0x0104;
    mc->product_name = m->product_name;
    mc->product_version = m->product_version;
    mc->mem_bar = m->mem_bar;
    mc->io_bar = m->io_bar;
    mc->osts = m->osts;
    if (m->gen2) {
        device_class_set_props(dc, megasas_properties_gen2);
    } else {
        device_class_set_props(dc, megasas_properties_gen1);
    }
    device_class_set_legacy_reset(dc, megasas_scsi_reset);
    dc->vmsd = m->vmsd;
    dc->desc = m->desc;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

// The flag has to be set before realize, which checks pci_is_express to decide whether to add the
// PCIe capability.
static void megasas_gen2_instance_init(Object *obj) { MEGASAS(obj)->parent_obj.cap_present |= YAVO_PCI_CAP_EXPRESS; }

static void megasas_register_types(void)
{
    static const TypeDescriptor base = {
        .name = TYPE_MEGASAS_BASE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(MegasasAdapter),
        .abstract = true,
        .class_size = sizeof(MegasasClass),
    };
    type_register_static(&base);
    // The descriptors are static because type_register_static expects them to stay valid after
    // this function returns.
    static TypeDescriptor infos[sizeof megasas_devices / sizeof megasas_devices[0]];
    for (size_t i = 0; i < sizeof megasas_devices / sizeof megasas_devices[0]; i++) {
        const MegasasModel &m = megasas_devices[i];
        TypeDescriptor &info = infos[i];
        info.name = m.name;
        info.parent = TYPE_MEGASAS_BASE;
        info.class_init = megasas_class_init;
        info.class_data = (void *)&m;
        info.interfaces = m.interfaces;
        if (m.gen2) info.instance_init = megasas_gen2_instance_init;
        type_register_static(&info);
    }
}

type_init(megasas_register_types)
