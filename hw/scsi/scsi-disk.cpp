// "scsi-hd" and "scsi-cd": a direct-access disk and a CD/DVD drive on a
// block backend. READ and WRITE move data in one scatter-gather transfer
// or in 128 KiB bounce-buffer chunks; every other command is emulated in
// the request's buffer (INQUIRY and its VPD pages, READ CAPACITY, MODE
// SENSE/SELECT, the MMC commands of the CD drive, WRITE SAME, UNMAP ...).
// Every CDB and parameter list is guest input and is checked against the
// buffer and the medium before use.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/drive.h"
#include "hw/block/block.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/scsi/emulation.h"
#include "hw/scsi/scsi.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/bootdevice.h"
#include "system/dma.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/module.h"
#include "yapi/yapi-types-block-core.h"

// Requests come in through scsi_new_request, which picks one of two handler tables by opcode. In
// the media path, scsi_disk_dma_command turns the CDB into a sector range, and the read and write
// handlers and their completions walk sector and sector_count until nothing is left. In the
// emulated path, scsi_disk_emulate_command fills or sizes a buffer, and parameter lists are acted
// on once their data has arrived. Each asynchronous step holds a request reference that its
// completion drops. Realize and reset set up the type, block size and max_lba on which the range
// checks rely.
#define TYPE_SCSI_DISK_BASE "scsi-disk-base"

// Size of one bounce-buffer chunk in bytes, which is 256 sectors. scsi_disk_load_request also
// accepts exactly this value, so changing it changes which saved requests can be loaded.
#define SCSI_DMA_BUF_SIZE 131072
// Caps standard INQUIRY data so that the additional length, at most 256 - 5 = 251, fits its single
// byte.
#define SCSI_MAX_INQUIRY_LEN 256
// Size of the two scratch pages in scsi_disk_check_mode_select; a page with its two header bytes
// has to fit.
#define SCSI_MAX_MODE_LEN 256
// Largest pattern buffer for a WRITE SAME with non-zero data, 1024 sectors; longer ranges reuse
// the buffer in a loop.
#define SCSI_WRITE_SAME_MAX (512 * 1024)
// Default for max_unmap_size in bytes; with 512-byte blocks it is reported as 2097152 blocks.
#define DEFAULT_MAX_UNMAP_SIZE (1 << 30)
#define DEFAULT_MAX_IO_SIZE 2147483647
#define MAX_SERIAL_LEN 36
// Tighter limit that applies when the serial number also serves as device_id.
#define MAX_SERIAL_LEN_FOR_DEVID 20
// Unit of sector, sector_count and the backend's geometry. Guest LBAs count blocks of
// ydev.blocksize bytes, so they are scaled by blocksize / SECTOR before use.
#define SECTOR 512

// Bit numbers within features, not masks: tests shift 1u by them, and DEFINE_PROP_BIT takes the
// number itself.
enum {
    SCSI_DISK_F_REMOVABLE = 0,
    SCSI_DISK_F_DPOFUA = 1,
};
// Bit numbers within quirks. Each one relaxes or extends the MODE SENSE/SELECT handling for guests
// that depend on it.
enum {
    SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR = 0,
    SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD = 1,
    SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE = 2,
    SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED = 3,
};

// Per-drive state shared by the disk and the CD model. The strings and limits come from
// properties, while the media and tray flags change at run time and are the part saved in
// vmstate_scsi_disk_fields beside the nested device.
typedef struct SCSIDiskState {
    SCSIDevice ydev;
    // Bits numbered by SCSI_DISK_F_*. The CD model sets the removable bit itself in
    // scsi_cd_realize.
    uint32_t features;
    // Set when a medium was loaded and the guest has so far been told only that the old one is
    // gone; scsi_disk_unit_attention_reported then raises the second unit attention.
    bool media_changed;
    // A pending media event for GET EVENT STATUS NOTIFICATION, cleared by the poll that reports
    // it.
    bool media_event;
    // A pending eject request from the host side, reported to the guest after any media event and
    // cleared in the same way.
    bool eject_request;
    // Zero leaves the relative port descriptor out of VPD page 0x83.
    uint16_t port_index;
    // In bytes, like max_io_size; the block limits page converts both to blocks.
    uint64_t max_unmap_size;
    uint64_t max_io_size;
    uint32_t quirks;
    char *version;
    char *serial;
    // Vendor, product and version may be longer than their INQUIRY fields; the copy there cuts
    // them to 8, 16 and 4 bytes.
    char *vendor;
    char *product;
    // Identifier for VPD page 0x83. If unset, realize takes the serial number, or else the
    // backend's name; it can stay null, and the descriptor is then left out.
    char *device_id;
    // Kept in step with the backend by START STOP UNIT and the media change callback; reset closes
    // it.
    bool tray_open;
    bool tray_locked;
    uint16_t rotation_rate;
    // Whether emulated requests put their buffer in the saved state. Save and load both test it,
    // so the two sides need the same setting or the stream is read out of step.
    bool migrate_emulated_scsi_request;
} SCSIDiskState;

// One command in flight. It begins with the generic SCSIReq, which is what lets the handlers cast
// a SCSIReq pointer to this type; req has to stay the first member.
typedef struct SCSIDiskReq {
    SCSIReq req;
    // Next sector to transfer; it moves forward as chunks complete, so a retried request resumes
    // at the chunk that failed.
    uint64_t sector;
    // Sectors still to transfer. Zero ends a read in scsi_read_data and a write in
    // scsi_write_complete_noio.
    uint32_t sector_count;
    // Usable size of the bounce or emulation buffer. Zero means that no buffer has been set up,
    // and a saved request then carries no data.
    uint32_t buflen;
    // Set once data transfer has begun, so the flush in front of a FUA read is issued for the
    // first chunk and not for later ones.
    bool started;
    bool need_fua;
    // iov_len has two uses: the size of the current chunk in the media path, and in the emulated
    // path the bytes still to be announced to the adapter, with zero meaning that this has been
    // done.
    struct iovec iov;
    YAVOIOVector yiov;
    BlockAcctCookie acct;
    uint32_t alloc_len;      // bytes allocated at iov.iov_base
    DmaScatterList dma_sg;   // the adapter's list cut to the command's length
    bool dma_sg_valid;
} SCSIDiskReq;

// Hooks that the media path calls in place of the block layer, so a derived class can change how
// data is moved or when FUA is emulated. The base class fills in the plain backend versions.
typedef struct SCSIDiskClass {
    SCSIDeviceClass parent_class;
    BlockAIOCB *(*dma_readv)(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                             void *cb_opaque, void *opaque);
    BlockAIOCB *(*dma_writev)(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                              void *cb_opaque, void *opaque);
    bool (*need_fua_emulation)(SCSICmd *cmd);
    void (*update_sense)(SCSIReq *r);
} SCSIDiskClass;

#define SCSI_DISK_BASE(obj) OBJECT_CHECK(SCSIDiskState, (obj), TYPE_SCSI_DISK_BASE)
#define SCSI_DISK_BASE_GET_CLASS(obj) OBJECT_GET_CLASS(SCSIDiskClass, (obj), TYPE_SCSI_DISK_BASE)

static BlockBackend *blk_of(SCSIDiskState *s) { return s->ydev.conf.blk; }
static SCSIDiskState *disk_of(SCSIReq *req) { return SCSI_DISK_BASE(req->dev); }
static bool removable(SCSIDiskState *s) { return s->features & (1u << SCSI_DISK_F_REMOVABLE); }

// Big-endian stores and loads work byte by byte, so the pointer needs no alignment and host byte
// order does not matter. This one keeps the low 16 bits: 0x1234 is stored as 12 34.
static void stw_be(uint8_t *p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static void stl_be(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static void stq_be(uint8_t *p, uint64_t v)
{
    stl_be(p, (uint32_t)(v >> 32));
    stl_be(p + 4, (uint32_t)v);
}
static uint32_t ldl_be(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint64_t ldq_be(const uint8_t *p) { return (uint64_t)ldl_be(p) << 32 | ldl_be(p + 4); }

// Medium size in 512-byte sectors, whatever the guest's block size. Callers divide by blocksize /
// SECTOR to get blocks, and treat zero as no usable medium.
static uint64_t nb_sectors_of(SCSIDiskState *s)
{
    uint64_t n = 0;
    blk_get_geometry(blk_of(s), &n);
    return n;
}

// ---------------------------------------------------------------------------
// Requests

static void scsi_free_request(SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    if (r->iov.iov_base) yavo_vfree(r->iov.iov_base);
    if (r->dma_sg_valid) yavo_sglist_destroy(&r->dma_sg);
}

static uint8_t *scsi_get_buf(SCSIReq *req) { return (uint8_t *)((SCSIDiskReq *)req)->iov.iov_base; }

// Makes sure the buffer holds at least size bytes. A large enough buffer is reused as it is; a
// smaller one is replaced and its contents are lost. Nothing is cleared here, so a caller that
// needs zeroes has to write them. The alignment comes from the backend, as direct I/O may require
// it.
static void scsi_alloc_buf(SCSIDiskReq *r, uint32_t size)
{
    if (r->iov.iov_base && r->alloc_len >= size) return;
    if (r->iov.iov_base) yavo_vfree(r->iov.iov_base);
    r->iov.iov_base = blk_blockalign(blk_of(disk_of(&r->req)), size);
    r->alloc_len = size;
}

// Points the I/O vector at the next chunk. The buffer is allocated on the first call and kept for
// later ones, when size is ignored. With 600 sectors left and a 131072-byte buffer the chunks are
// 256, 256 and 88 sectors long, the last being 45056 bytes.
static void scsi_init_iovec(SCSIDiskReq *r, size_t size)
{
    if (!r->iov.iov_base) {
        r->buflen = (uint32_t)size;
        scsi_alloc_buf(r, r->buflen);
    }
    // The product is formed in 64 bits because sector_count * 512 can exceed 32 bits.
    r->iov.iov_len = MIN((uint64_t)r->sector_count * SECTOR, (uint64_t)r->buflen);
    yavo_iovec_init_external(&r->yiov, &r->iov, 1);
}

// Sense data has to be in place before the request completes, because completion hands the status
// to the adapter. Callers return at once afterwards, as the request may not be completed twice.
static void scsi_check_condition(SCSIDiskReq *r, SCSISenseCode sense)
{
    scsi_req_build_sense(&r->req, sense);
    scsi_req_complete(&r->req, CHECK_CONDITION);
}

// Applies the backend's error policy to a negative errno. True means the request was completed
// with an error or queued for retry, and the caller has to leave it alone. False means the error
// is ignored and the caller carries on as if the I/O had worked. acct_failed is for callers that
// have not counted the failure yet.
static bool scsi_handle_rw_error(SCSIDiskReq *r, int ret, bool acct_failed)
{
    SCSIDiskState *s = disk_of(&r->req);
    BlockBackend *blk = blk_of(s);
    bool is_read = r->req.cmd.mode == SCSI_XFER_FROM_DEV;
    int error = -ret;
    SCSISenseCode sense = sense_code_NO_SENSE;
    // Sense data is added below only for CHECK CONDITION; another status goes out without it.
    int status = scsi_sense_from_errno(error, &sense);
    int action = blk_get_error_action(blk, is_read, error);
    if (action == BLOCK_ERROR_ACTION_REPORT && acct_failed) {
        block_acct_failed(blk_get_stats(blk), &r->acct);
    }
    blk_error_action(blk, action, is_read, error);
    switch (action) {
    case BLOCK_ERROR_ACTION_REPORT:
        if (status == CHECK_CONDITION) scsi_req_build_sense(&r->req, sense);
        scsi_req_complete(&r->req, status);
        return true;
    case BLOCK_ERROR_ACTION_IGNORE:
        return false;
    // Neither report nor ignore: the request is marked for retry instead of completed, so the
    // guest sees no error yet.
    default:
        scsi_req_retry(&r->req);
        return true;
    }
}

// True when the request is done with: cancelled, or the error handled.
static bool scsi_disk_req_check_error(SCSIDiskReq *r, int ret, bool acct_failed)
{
    // Cancellation is tested before ret, so a cancelled request is finished as cancelled even if
    // its I/O failed or succeeded.
    if (r->req.io_canceled) {
        scsi_req_cancel_complete(&r->req);
        return true;
    }
    if (ret < 0) return scsi_handle_rw_error(r, ret, acct_failed);
    return false;
}

// Completion for commands made of one backend operation: the flushes of SYNCHRONIZE CACHE and MODE
// SELECT, and the zeroing form of WRITE SAME. It drops the reference taken when the operation was
// started.
static void scsi_aio_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    // The handle is cleared first because the operation is over: later steps assert that none is
    // outstanding, and a retry will store a new one.
    r->req.aiocb = nullptr;
    if (!scsi_disk_req_check_error(r, ret, true)) {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
        scsi_req_complete(&r->req, GOOD);
    }
    scsi_req_unref(&r->req);
}

// Completion of a scatter-gather read or write. The command goes out as one transfer, so no chunk
// loop follows. The failure is counted here, which is why the error check below is told not to
// count it again.
static void scsi_dma_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(blk_of(s)), &r->acct);
    } else {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
    }
    if (!scsi_disk_req_check_error(r, ret, false)) {
        r->sector += r->sector_count;
        r->sector_count = 0;
        scsi_req_complete(&r->req, GOOD);
    }
    scsi_req_unref(&r->req);
}

// Second half of a bounce-buffer read, also called directly to fail a request before any I/O. It
// consumes the caller's reference. On success it advances the position and offers the chunk to the
// adapter; the following scsi_read_data call fetches the next chunk or completes the request.
static void scsi_read_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (!scsi_disk_req_check_error(r, ret, false)) {
        // Counted from iov_len rather than sector_count, since a chunk may cover just part of the
        // command. The position moves before the data is handed over, because the adapter may ask
        // for more from within scsi_req_data.
        uint32_t n = (uint32_t)(r->iov.iov_len / SECTOR);
        r->sector += n;
        r->sector_count -= n;
        scsi_req_data(&r->req, (int)r->iov.iov_len);
    }
    scsi_req_unref(&r->req);
}

// Backend callback for one chunk: it closes the accounting entry and leaves the request logic to
// the noio half, which may run without any entry open.
static void scsi_read_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(blk_of(s)), &r->acct);
    } else {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
    }
    scsi_read_complete_noio(r, ret);
}

// The adapter's list, cut to what the command moves: a guest that offers
// more buffer than the CDB asks for never gets more of the disk read or
// written.
static DmaScatterList *scsi_dma_list(SCSIDiskReq *r)
{
    DmaScatterList *sg = r->req.sg;
    uint64_t want = (uint64_t)r->sector_count * SECTOR;
    if (sg->size <= want) return sg;
    // A retried command comes through here again, so the list built on the earlier attempt is
    // released before a new one is made.
    if (r->dma_sg_valid) yavo_sglist_destroy(&r->dma_sg);
    yavo_sglist_init(&r->dma_sg, sg->dev, sg->nsg, sg->as);
    r->dma_sg_valid = true;
    // Copies whole entries until the wanted length is used up, and shortens the last one. For want
    // = 4096 and entries of 3000 and 3000 bytes, the result is 3000 and 1096.
    for (int i = 0; i < sg->nsg && want; i++) {
        hwaddr len = MIN(sg->sg[i].len, want);
        yavo_sglist_add(&r->dma_sg, sg->sg[i].base, len);
        want -= len;
    }
    return &r->dma_sg;
}

// Read hook. dma_blk_io calls it with a vector mapped from guest memory, and scsi_do_read calls it
// with the bounce buffer; in both cases opaque is the request.
static BlockAIOCB *scsi_dma_readv(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                  void *cb_opaque, void *opaque)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    return blk_aio_preadv(blk_of(s), offset, iov, 0, cb, cb_opaque);
}

// Write hook. A FUA write carries the flag on each backend write, so data is stable before
// completion without a separate flush of the whole cache.
static BlockAIOCB *scsi_dma_writev(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                   void *cb_opaque, void *opaque)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    return blk_aio_pwritev(blk_of(s), offset, iov, r->need_fua ? BDRV_REQ_FUA : 0, cb, cb_opaque);
}

// Starts one read, either as a scatter-gather transfer or as a bounce-buffer chunk. It consumes
// the reference its caller holds and takes a second one for the I/O, so the request outlives this
// function only when I/O was started. ret is the result of a preceding flush, or 0.
static void scsi_do_read(SCSIDiskReq *r, int ret)
{
    SCSIDiskState *s = disk_of(&r->req);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(s);
    assert(r->req.aiocb == nullptr);
    if (!scsi_disk_req_check_error(r, ret, false)) {
        scsi_req_ref(&r->req);
        BlockAcctStats *stats = blk_get_stats(blk_of(s));
        if (r->req.sg) {
            DmaScatterList *sg = scsi_dma_list(r);
            block_acct_start(stats, &r->acct, (int64_t)sg->size, BLOCK_ACCT_READ);
            // Takes what will be transferred off the residual; MIN keeps the unsigned value from
            // wrapping below zero.
            r->req.residual -= MIN(r->req.residual, (size_t)sg->size);
            r->req.aiocb = dma_blk_io(sg, r->sector * SECTOR, SECTOR, sdc->dma_readv, r,
                                      scsi_dma_complete, r, DMA_DIRECTION_FROM_DEVICE);
        } else {
            scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
            block_acct_start(stats, &r->acct, (int64_t)r->yiov.size, BLOCK_ACCT_READ);
            r->req.aiocb = sdc->dma_readv((int64_t)(r->sector * SECTOR), &r->yiov,
                                          scsi_read_complete, r, r);
        }
    }
    scsi_req_unref(&r->req);
}

// Runs when the flush before a FUA read is done, then passes its result on: a failed flush goes
// through the error policy before any data is read.
static void scsi_do_read_cb(void *opaque, int ret)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(blk_of(s)), &r->acct);
    } else {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
    }
    scsi_do_read(r, ret);
}

// Called for each round of a read. With nothing left it completes the command; otherwise it starts
// the next chunk. The reference taken here passes to whichever function ends the step.
static void scsi_read_data(SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    SCSIDiskState *s = disk_of(req);
    if (r->sector_count == 0) {
        scsi_req_complete(req, GOOD);
        return;
    }
    assert(r->req.aiocb == nullptr);
    scsi_req_ref(req);
    // A command that writes cannot be asked for data. The error takes the normal path so that the
    // reference is dropped there.
    if (req->cmd.mode == SCSI_XFER_TO_DEV) {
        scsi_read_complete_noio(r, -EINVAL);
        return;
    }
    if (!blk_is_available(blk_of(s))) {
        scsi_read_complete_noio(r, -ENOMEDIUM);
        return;
    }
    bool first = !r->started;
    r->started = true;
    // A FUA read must return data that is on stable storage, so anything still in the write cache
    // is flushed before the first chunk. A retry finds started already set and reads without a
    // flush.
    if (first && r->need_fua) {
        block_acct_start(blk_get_stats(blk_of(s)), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(blk_of(s), scsi_do_read_cb, r);
    } else {
        scsi_do_read(r, 0);
    }
}

// Second half of a bounce-buffer write, also used to start one and to fail one early. It moves
// past the chunk just written, then completes the command or sizes the next chunk and asks the
// adapter to fill it. It consumes the caller's reference.
static void scsi_write_complete_noio(SCSIDiskReq *r, int ret)
{
    assert(r->req.aiocb == nullptr);
    if (!scsi_disk_req_check_error(r, ret, false)) {
        // On the first call iov_len is 0, so the position does not move and the code below just
        // requests the first chunk.
        uint32_t n = (uint32_t)(r->iov.iov_len / SECTOR);
        r->sector += n;
        r->sector_count -= n;
        if (r->sector_count == 0) {
            scsi_req_complete(&r->req, GOOD);
        } else {
            scsi_init_iovec(r, SCSI_DMA_BUF_SIZE);
            scsi_req_data(&r->req, (int)r->iov.iov_len);
        }
    }
    scsi_req_unref(&r->req);
}

static void scsi_write_complete(void *opaque, int ret)
{
    SCSIDiskReq *r = (SCSIDiskReq *)opaque;
    SCSIDiskState *s = disk_of(&r->req);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(blk_of(s)), &r->acct);
    } else {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
    }
    scsi_write_complete_noio(r, ret);
}

// Called when the adapter is ready to move write data. A scatter-gather request is written in one
// go. A bounce-buffer request comes first with an empty buffer to ask for data, then once for each
// filled chunk: 600 sectors take one empty call and three writes.
static void scsi_write_data(SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    SCSIDiskState *s = disk_of(req);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(s);
    assert(r->req.aiocb == nullptr);
    scsi_req_ref(req);
    if (req->cmd.mode != SCSI_XFER_TO_DEV) {
        scsi_write_complete_noio(r, -EINVAL);
        return;
    }
    // An empty vector means no data has arrived yet. Going through the completion with ret = 0
    // sets up the buffer and requests the first chunk.
    if (!req->sg && !r->iov.iov_len) {
        r->started = true;
        scsi_write_complete_noio(r, 0);
        return;
    }
    if (!blk_is_available(blk_of(s))) {
        scsi_write_complete_noio(r, -ENOMEDIUM);
        return;
    }
    BlockAcctStats *stats = blk_get_stats(blk_of(s));
    // The reference taken above is dropped by scsi_dma_complete or scsi_write_complete when the
    // I/O ends.
    if (req->sg) {
        DmaScatterList *sg = scsi_dma_list(r);
        block_acct_start(stats, &r->acct, (int64_t)sg->size, BLOCK_ACCT_WRITE);
        req->residual -= MIN(req->residual, (size_t)sg->size);
        r->req.aiocb = dma_blk_io(sg, r->sector * SECTOR, SECTOR, sdc->dma_writev, r,
                                  scsi_dma_complete, r, DMA_DIRECTION_TO_DEVICE);
    } else {
        block_acct_start(stats, &r->acct, (int64_t)r->yiov.size, BLOCK_ACCT_WRITE);
        r->req.aiocb = sdc->dma_writev((int64_t)(r->sector * SECTOR), &r->yiov,
                                       scsi_write_complete, r, r);
    }
}

// Tells whether a command has to reach stable storage. READ and WRITE of 10 bytes and more carry
// the FUA bit in byte 1; the verify commands imply it; the 6-byte forms have no such bit and fall
// to the default.
static bool scsi_is_cmd_fua(SCSICmd *cmd)
{
    switch (cmd->buf[0]) {
    case READ_10:
    case READ_12:
    case READ_16:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
        return (cmd->buf[1] & 8) != 0;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        return true;
    default:
        return false;
    }
}

// Checks a READ or WRITE and sets up its sector range; no I/O starts here. The result is the byte
// count, positive for data to the guest, negative for data from it, and 0 when the request has
// already been completed, with or without an error.
static int32_t scsi_disk_dma_command(SCSIReq *req, uint8_t *buf)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    SCSIDiskState *s = disk_of(req);
    SCSIDiskClass *sdc = SCSI_DISK_BASE_GET_CLASS(s);
    uint8_t command = buf[0];
    if (!blk_is_available(blk_of(s))) {
        scsi_check_condition(r, sense_code_NO_MEDIUM);
        return 0;
    }
    uint64_t len = scsi_data_cdb_xfer(buf);
    switch (command) {
    case READ_6:
    case READ_10:
    case READ_12:
    case READ_16:
        // In SCSI-3 and later the top three bits of byte 1 request protection information, which
        // this drive does not offer. Older guests may carry a LUN there, so the bits are ignored
        // for them.
        if (s->ydev.scsi_version > 2 && (buf[1] & 0xe0)) goto illegal_request;
        break;
    case WRITE_6:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        if (!blk_is_writable(blk_of(s))) {
            scsi_check_condition(r, sense_code_WRITE_PROTECTED);
            return 0;
        }
        if (s->ydev.scsi_version > 2 && (buf[1] & 0xe0)) goto illegal_request;
        break;
    // scsi_disk_reqops_dispatch sends just the opcodes above to this handler. An opcode added
    // there has to be added here too.
    default:
        abort();
    }
    {
        uint64_t lba = r->req.cmd.lba;
        // The first test catches wrap-around of a 64-bit LBA. With max_lba = 999, a transfer of 4
        // blocks is accepted at LBA 996 and refused at 997.
        if (lba + len < lba || lba + len > s->ydev.max_lba + 1) {
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            return 0;
        }
    }
    {
        // Converts guest blocks to sectors. With 4096-byte blocks per is 8, so 2 blocks at LBA 10
        // become 16 sectors from sector 80.
        uint64_t per = (uint64_t)s->ydev.blocksize / SECTOR;
        r->sector = r->req.cmd.lba * per;
        r->sector_count = (uint32_t)(len * per);
    }
    r->need_fua = sdc->need_fua_emulation(&r->req.cmd);
    // A transfer length of zero is valid and moves nothing, so the command is done here; the
    // return value below is then 0.
    if (r->sector_count == 0) scsi_req_complete(&r->req, GOOD);
    // scsi_write_data takes an empty vector as the sign of its first call, so a new request must
    // not arrive with one set.
    assert(r->iov.iov_len == 0);
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) return -(int32_t)(r->sector_count * SECTOR);
    return (int32_t)(r->sector_count * SECTOR);
illegal_request:
    scsi_check_condition(r, sense_code_INVALID_FIELD);
    return 0;
}

// ---------------------------------------------------------------------------
// INQUIRY and VPD pages


static int scsi_disk_emulate_vpd_page(SCSIReq *req, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(req);
    uint8_t page_code = req->cmd.buf[2];
    int start, buflen = 0;
    outbuf[buflen++] = (uint8_t)(s->ydev.type & 0x1f);
    outbuf[buflen++] = page_code;
    outbuf[buflen++] = 0x00;
    outbuf[buflen++] = 0x00;
    start = buflen;
    switch (page_code) {
    // The list of supported pages has to match the cases below: the serial page appears only when
    // there is a serial number, and the block pages only for disks.
    case 0x00:
        outbuf[buflen++] = 0x00;
        if (s->serial) outbuf[buflen++] = 0x80;
        outbuf[buflen++] = 0x83;
        if (s->ydev.type == TYPE_DISK) {
            outbuf[buflen++] = 0xb0;
            outbuf[buflen++] = 0xb1;
            outbuf[buflen++] = 0xb2;
        }
        break;
    case 0x80: {
        if (!s->serial) return -1;
        int l = (int)MIN(strlen(s->serial), (size_t)MAX_SERIAL_LEN);
        memcpy(outbuf + buflen, s->serial, (size_t)l);
        buflen += l;
        break;
    }
    case 0x83: {
        // The page holds at most 255 bytes: the identifier gives way to
        // the binary descriptors.
        int room = 255 - 4 - (s->ydev.wwn ? 12 : 0) - (s->ydev.port_wwn ? 12 : 0) - (s->port_index ? 8 : 0);
        int id_len = s->device_id ? (int)MIN(strlen(s->device_id), (size_t)room) : 0;
        if (id_len) {
            outbuf[buflen++] = 0x2;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = (uint8_t)id_len;
            memcpy(outbuf + buflen, s->device_id, (size_t)id_len);
            buflen += id_len;
        }
        if (s->ydev.wwn) {
            outbuf[buflen++] = 0x1;
            outbuf[buflen++] = 0x3;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 8;
            stq_be(outbuf + buflen, s->ydev.wwn);
            buflen += 8;
        }
        if (s->ydev.port_wwn) {
            outbuf[buflen++] = 0x61;
            outbuf[buflen++] = 0x93;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 8;
            stq_be(outbuf + buflen, s->ydev.port_wwn);
            buflen += 8;
        }
        // The port number occupies the last two of four bytes; the first two stay zero from the
        // buffer's initial clearing.
        if (s->port_index) {
            outbuf[buflen++] = 0x61;
            outbuf[buflen++] = 0x94;
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 4;
            stw_be(outbuf + buflen + 2, s->port_index);
            buflen += 4;
        }
        break;
    }
    // Limits are given in logical blocks. With 512-byte blocks a discard granularity of 4096
    // becomes 8, and the default max_io_size of 2147483647 becomes 4194303. Values that can exceed
    // their 32-bit field are capped.
    case 0xb0: {
        if (s->ydev.type == TYPE_ROM) return -1;
        uint32_t bs = (uint32_t)s->ydev.blocksize;
        SCSIVpdBlockLimits bl = {};
        bl.wsnz = true;
        bl.unmap_sectors = s->ydev.conf.discard_granularity / bs;
        bl.min_io_size = (uint16_t)(s->ydev.conf.min_io_size / bs);
        bl.opt_io_size = s->ydev.conf.opt_io_size / bs;
        bl.max_unmap_sectors = (uint32_t)MIN(s->max_unmap_size / bs, (uint64_t)UINT32_MAX);
        bl.max_unmap_descr = 255;
        bl.max_io_sectors = (uint32_t)MIN(s->max_io_size / bs, (uint64_t)UINT32_MAX);
        if (s->ydev.type == TYPE_DISK) {
            uint32_t max_transfer = blk_get_max_transfer(blk_of(s)) / bs;
            // The backend's own limit wins when it is stricter, or when no limit was configured. A
            // backend limit of zero means none and is passed over.
            if (max_transfer && (max_transfer < bl.max_io_sectors || !bl.max_io_sectors)) {
                bl.max_io_sectors = max_transfer;
            }
        }
        buflen += scsi_emulate_block_limits(outbuf + buflen, &bl);
        break;
    }
    case 0xb1:
        memset(outbuf + 4, 0, 60);
        stw_be(outbuf + 4, s->rotation_rate);
        buflen = 64;
        break;
    case 0xb2:
        outbuf[4] = 0;
        outbuf[5] = 0xe0;
        outbuf[6] = s->ydev.conf.discard_granularity ? 2 : 1;
        outbuf[7] = 0;
        buflen = 8;
        break;
    default:
        return -1;
    }
    assert(buflen - start <= 255);
    // The length byte counts what follows the header, so the 64-byte page 0xb1 reports 60.
    outbuf[start - 1] = (uint8_t)(buflen - start);
    return buflen;
}

// Builds standard INQUIRY data, or branches to the VPD pages when the EVPD bit is set. A page code
// without that bit is invalid. The caller tests just the sign of the result; how much is sent
// depends on the allocation length.
static int scsi_disk_emulate_inquiry(SCSIReq *req, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(req);
    if (req->cmd.buf[1] & 0x1) return scsi_disk_emulate_vpd_page(req, outbuf);
    if (req->cmd.buf[2] != 0) return -1;
    int buflen = (int)MIN(req->cmd.xfer, (size_t)SCSI_MAX_INQUIRY_LEN);
    memset(outbuf, 0, (size_t)buflen);
    outbuf[0] = (uint8_t)(s->ydev.type & 0x1f);
    outbuf[1] = removable(s) ? 0x80 : 0;
    // Vendor and product are ASCII fields padded with spaces, so both are filled with blanks
    // before the strings, cut to 8 and 16 bytes, are laid over them.
    memset(outbuf + 8, ' ', 24);
    memcpy(outbuf + 8, s->vendor, MIN(strlen(s->vendor), (size_t)8));
    memcpy(outbuf + 16, s->product, MIN(strlen(s->product), (size_t)16));
    memset(outbuf + 32, 0, 4);
    memcpy(outbuf + 32, s->version, MIN(strlen(s->version), (size_t)4));
    outbuf[2] = (uint8_t)s->ydev.default_scsi_version;
    outbuf[3] = 2 | 0x10;
    // The additional length excludes the first five bytes. For an allocation length of 96 it is
    // 91; for 36 or less it stays 31, as the field describes the data available and not the part
    // sent.
    outbuf[4] = req->cmd.xfer > 36 ? (uint8_t)(buflen - 5) : 36 - 5;
    outbuf[7] = scsi_bus_from_device(&s->ydev)->info->tcq ? 0x12 : 0x10;
    // The whole allocation length is sent, zero beyond the data.
    return buflen > 36 ? buflen : 36;
}

// ---------------------------------------------------------------------------
// MMC helpers

static bool media_is_dvd(SCSIDiskState *s)
{
    if (s->ydev.type != TYPE_ROM || !blk_is_available(blk_of(s))) return false;
    return nb_sectors_of(s) > 1440000;
}

static bool media_is_cd(SCSIDiskState *s)
{
    if (s->ydev.type != TYPE_ROM || !blk_is_available(blk_of(s))) return false;
    return nb_sectors_of(s) <= 1440000;
}

// Describes a finished disc with one session and one track. Results follow the convention of these
// helpers: a length on success, -1 to let the caller report INVALID FIELD, and -2 when the request
// has already been completed here.
static int scsi_read_disc_information(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    if (s->ydev.type != TYPE_ROM) return -1;
    if (r->req.cmd.buf[1] & 7) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return -2;
    }
    memset(outbuf, 0, 34);
    // The length field leaves out its own two bytes: 34 - 2 = 32.
    outbuf[1] = 32;
    outbuf[2] = 0xe;
    outbuf[3] = 1;
    outbuf[4] = 1;
    outbuf[5] = 1;
    outbuf[6] = 1;
    outbuf[7] = 0x20;
    outbuf[8] = 0x00;
    return 34;
}

// Reply size for each DVD structure format, including the 4-byte header. Zero marks a format that
// is not offered; both the lookup and the capability list skip it.
static const int rds_caps_size[5] = {2048 + 4, 4 + 4, 0, 188 + 4, 2048 + 4};

// Returns one DVD structure, or for format 0xff the list of formats in rds_caps_size. The list
// works without a medium, while the other formats need a DVD in the drive. Results use the -1 and
// -2 convention of scsi_read_disc_information.
static int scsi_read_dvd_structure(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    uint8_t media = r->req.cmd.buf[1];
    uint8_t layer = r->req.cmd.buf[6];
    uint8_t format = r->req.cmd.buf[7];
    int size = -1;
    if (s->ydev.type != TYPE_ROM) return -1;
    if (media != 0) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return -2;
    }
    if (format != 0xff) {
        if (!blk_is_available(blk_of(s))) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return -2;
        }
        if (media_is_cd(s)) {
            scsi_check_condition(r, sense_code_INCOMPATIBLE_FORMAT);
            return -2;
        }
        // The bound is tested before the table is indexed, because format comes straight from the
        // CDB.
        if (format >= 5 || rds_caps_size[format] == 0) return -1;
        size = rds_caps_size[format];
        memset(outbuf, 0, (size_t)size);
    }
    switch (format) {
    case 0x00: {
        if (layer != 0) return -1;
        uint64_t nb = nb_sectors_of(s);
        outbuf[4] = 1;
        outbuf[5] = 0xf;
        outbuf[6] = 1;
        outbuf[7] = 0;
        // nb counts 512-byte sectors and a DVD sector has 2048 bytes, so nb >> 2 is the sector
        // count and one less is the last sector: 8000000 gives 1999999.
        stl_be(outbuf + 12, (uint32_t)((nb >> 2) - 1));
        stl_be(outbuf + 16, (uint32_t)((nb >> 2) - 1));
        break;
    }
    case 0x01:
    case 0x04:
        break;
    case 0xff: {
        // Four entries of four bytes follow the 4-byte header, because format 2 has size zero: 20
        // bytes in all.
        size = 4;
        for (int i = 0; i < 5; i++) {
            if (rds_caps_size[i] == 0) continue;
            outbuf[size] = (uint8_t)i;
            outbuf[size + 1] = 0x40;
            stw_be(outbuf + size + 2, (uint32_t)rds_caps_size[i]);
            size += 4;
        }
        break;
    }
    default:
        return -1;
    }
    // The length field leaves out its own two bytes, so the 20-byte list reports 18.
    stw_be(outbuf, (uint32_t)(size - 2));
    return size;
}

// Writes the 4-byte media event and returns its size. One event is reported for each poll and
// cleared as it is read, with a media change ahead of an eject request. While the tray is open
// neither is reported, and the flags stay set until a poll finds it closed.
static int scsi_event_status_media(SCSIDiskState *s, uint8_t *outbuf)
{
    uint8_t event_code, media_status = 0;
    if (s->tray_open) {
        media_status = 1;
    } else if (blk_is_inserted(blk_of(s))) {
        media_status = 2;
    }
    if (s->tray_open) {
        event_code = 0;
    } else if (s->media_event) {
        event_code = 2;
        s->media_event = false;
    } else if (s->eject_request) {
        event_code = 1;
        s->eject_request = false;
    } else {
        event_code = 0;
    }
    outbuf[0] = event_code;
    outbuf[1] = media_status;
    outbuf[2] = 0;
    outbuf[3] = 0;
    return 4;
}

// Answers just the polled form, where bit 0 of byte 1 is set; the asynchronous form is refused.
// Only the media class, bit 4, is supported.
static int scsi_get_event_status_notification(SCSIDiskState *s, SCSIDiskReq *r, uint8_t *outbuf)
{
    uint8_t *buf = r->req.cmd.buf;
    uint8_t notification_class_request = buf[4];
    if (s->ydev.type != TYPE_ROM) return -1;
    if ((buf[1] & 1) == 0) return -1;
    int size = 4;
    outbuf[0] = outbuf[1] = 0;
    outbuf[3] = 1 << 4;
    if (notification_class_request & (1 << 4)) {
        // With the media class requested, the reply is 8 bytes and its length field says 4.
        // Without it, the 4-byte header stands alone with length 0.
        outbuf[2] = 4;
        size += scsi_event_status_media(s, &outbuf[size]);
    } else {
        outbuf[2] = 0x80;
    }
    stw_be(outbuf, (uint32_t)(size - 4));
    return size;
}

// Lists the drive's profiles and features in a fixed 40-byte reply. The length at the front omits
// its own four bytes, hence 36. The current profile follows the medium, and each profile entry has
// a flag that is set when it is the current one; an empty drive leaves both flags clear.
static int scsi_get_configuration(SCSIDiskState *s, uint8_t *outbuf)
{
    if (s->ydev.type != TYPE_ROM) return -1;
    uint16_t current = media_is_dvd(s) ? 0x0010 : (media_is_cd(s) ? 0x0008 : 0x0000);
    memset(outbuf, 0, 40);
    stl_be(outbuf, 36);
    stw_be(outbuf + 6, current);
    stw_be(outbuf + 8, 0);
    outbuf[10] = 0x03;
    outbuf[11] = 8;
    stw_be(outbuf + 12, 0x0010);
    outbuf[14] = current == 0x0010;
    stw_be(outbuf + 16, 0x0008);
    outbuf[18] = current == 0x0008;
    stw_be(outbuf + 20, 1);
    outbuf[22] = 0x08 | 3;
    outbuf[23] = 8;
    stl_be(outbuf + 24, 1);
    outbuf[28] = 1;
    stw_be(outbuf + 32, 3);
    outbuf[34] = 0x08 | 3;
    outbuf[35] = 4;
    outbuf[36] = 0x39;
    return 40;
}

static int scsi_emulate_mechanism_status(SCSIDiskState *s, uint8_t *outbuf)
{
    if (s->ydev.type != TYPE_ROM) return -1;
    memset(outbuf, 0, 8);
    outbuf[5] = 1;
    return 8;
}

// ---------------------------------------------------------------------------
// Mode pages

static bool mode_page_valid(SCSIDiskState *s, int page)
{
    int type = s->ydev.type;
    switch (page) {
    case 0x00:
        return type == TYPE_DISK && (s->quirks & (1u << SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE));
    case 0x01:
    case 0x08:
        return type == TYPE_DISK || type == TYPE_ROM;
    case 0x04:
    case 0x05:
        return type == TYPE_DISK;
    case 0x0e:
    case 0x2a:
        return type == TYPE_ROM;
    case 0x30:
        return type == TYPE_ROM && (s->quirks & (1u << SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR));
    default:
        return false;
    }
}

// Appends one mode page at *p_outbuf and moves the pointer past it, or returns -1 and leaves the
// pointer alone. page_control 1 asks for a mask of the changeable bits; values 0 and 2 both give
// the current settings. The buffer has to be zero on entry, since just the non-zero bytes are
// written.
static int mode_sense_page(SCSIDiskState *s, int page, uint8_t **p_outbuf, int page_control)
{
    uint8_t *p = *p_outbuf + 2;
    int length;
    if (!mode_page_valid(s, page)) return -1;
    switch (page) {
    case 0x00:
        length = 2;
        if (page_control == 1) {
            p[0] = 0xff;
            p[1] = 0xff;
        }
        break;
    case 0x04:
        length = 0x16;
        // Stopping here for the changeable mask leaves the page all zero, which means the guest
        // may change nothing in it.
        if (page_control == 1) break;
        p[0] = (uint8_t)(s->ydev.conf.cyls >> 16);
        p[1] = (uint8_t)(s->ydev.conf.cyls >> 8);
        p[2] = (uint8_t)s->ydev.conf.cyls;
        p[3] = (uint8_t)s->ydev.conf.heads;
        p[4] = (uint8_t)(s->ydev.conf.cyls >> 16);
        p[5] = (uint8_t)(s->ydev.conf.cyls >> 8);
        p[6] = (uint8_t)s->ydev.conf.cyls;
        p[7] = (uint8_t)(s->ydev.conf.cyls >> 16);
        p[8] = (uint8_t)(s->ydev.conf.cyls >> 8);
        p[9] = (uint8_t)s->ydev.conf.cyls;
        p[10] = 0;
        p[11] = 200;
        p[12] = 0xff;
        p[13] = 0xff;
        p[14] = 0xff;
        p[18] = 5400 >> 8;
        p[19] = 5400 & 0xff;
        break;
    case 0x05:
        length = 0x1e;
        if (page_control == 1) break;
        p[0] = 5000 >> 8;
        p[1] = 5000 & 0xff;
        p[2] = (uint8_t)s->ydev.conf.heads;
        p[3] = (uint8_t)s->ydev.conf.secs;
        p[4] = (uint8_t)(s->ydev.blocksize >> 8);
        p[6] = (uint8_t)(s->ydev.conf.cyls >> 8);
        p[7] = (uint8_t)s->ydev.conf.cyls;
        p[8] = (uint8_t)(s->ydev.conf.cyls >> 8);
        p[9] = (uint8_t)s->ydev.conf.cyls;
        p[10] = (uint8_t)(s->ydev.conf.cyls >> 8);
        p[11] = (uint8_t)s->ydev.conf.cyls;
        p[13] = 1;
        p[14] = 1;
        p[16] = 1;
        p[17] = 1;
        p[18] = 1;
        p[26] = 5400 >> 8;
        p[27] = 5400 & 0xff;
        break;
    case 0x08:
        length = 0x12;
        // Bit 2 is the write cache enable. It is set in the changeable mask whatever the current
        // state, which is what lets MODE SELECT switch the cache on and off.
        if (page_control == 1 || blk_enable_write_cache(blk_of(s))) p[0] = 4;
        break;
    case 0x01:
        length = 0x0a;
        if (page_control == 1) {
            if (s->ydev.type == TYPE_ROM) p[0] = 0x80;
            break;
        }
        p[0] = 0x80;
        if (s->ydev.type == TYPE_ROM) p[1] = 0x20;
        break;
    case 0x0e:
        length = 0x0e;
        break;
    case 0x2a:
        length = 0x14;
        if (page_control == 1) break;
        p[0] = 0x3b;
        p[1] = 0;
        p[2] = 0x7f;
        p[3] = 0xff;
        // The two values differ in bit 1, which tells the guest whether the tray is locked.
        p[4] = s->tray_locked ? 0x2f : 0x2d;
        p[5] = 0;
        p[6] = (50 * 176) >> 8;
        p[7] = (50 * 176) & 0xff;
        p[8] = 2 >> 8;
        p[9] = 2 & 0xff;
        p[10] = 2048 >> 8;
        p[11] = 2048 & 0xff;
        p[12] = (16 * 176) >> 8;
        p[13] = (16 * 176) & 0xff;
        p[16] = (16 * 176) >> 8;
        p[17] = (16 * 176) & 0xff;
        p[18] = (16 * 176) >> 8;
        p[19] = (16 * 176) & 0xff;
        break;
    case 0x30:
        length = 0x1e;
        if (page_control == 1) break;
        memcpy(p + 8, "APPLE COMPUTER, INC   ", 22);
        break;
    default:
        return -1;
    }
    assert(length < 256);
    (*p_outbuf)[0] = (uint8_t)page;
    (*p_outbuf)[1] = (uint8_t)length;
    *p_outbuf += length + 2;
    return length + 2;
}

// Builds the MODE SENSE reply: the header, an optional block descriptor, then one page or all of
// them. The 6-byte and 10-byte commands differ in header size, 4 against 8, and in where the
// length fields sit. A result of -2 means the request has already been completed here.
static int scsi_disk_emulate_mode_sense(SCSIDiskReq *r, uint8_t *outbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint8_t *buf = r->req.cmd.buf;
    int dbd = (buf[1] & 0x8) != 0;
    int page = buf[2] & 0x3f;
    int page_control = (buf[2] & 0xc0) >> 6;
    uint8_t *p = outbuf;
    uint8_t dev_specific_param;
    memset(outbuf, 0, r->req.cmd.xfer);
    if (s->ydev.type == TYPE_DISK) {
        dev_specific_param = (s->features & (1u << SCSI_DISK_F_DPOFUA)) ? 0x10 : 0;
        if (!blk_is_writable(blk_of(s))) dev_specific_param |= 0x80;
    } else {
        // A CD normally gets no block descriptor, whatever the DBD bit says. With the quirk the
        // guest's bit is respected, except for the Apple vendor page when that is enabled.
        if (s->quirks & (1u << SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD)) {
            if ((s->quirks & (1u << SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR)) && page == 0x30) dbd = 1;
        } else {
            dbd = 1;
        }
        dev_specific_param = 0;
    }
    if (buf[0] == MODE_SENSE) {
        p[1] = 0;
        p[2] = dev_specific_param;
        p[3] = 0;
        p += 4;
    } else {
        p[2] = 0;
        p[3] = dev_specific_param;
        p[6] = p[7] = 0;
        p += 8;
    }
    uint64_t nb_sectors = nb_sectors_of(s);
    if (!dbd && nb_sectors) {
        if (buf[0] == MODE_SENSE) {
            outbuf[3] = 8;
        } else {
            outbuf[7] = 8;
        }
        uint64_t blocks = nb_sectors / ((uint64_t)s->ydev.blocksize / SECTOR);
        // The descriptor has 24 bits for the block count. A disk of 8 GiB with 512-byte blocks has
        // 16777216, one more than fits, so zero is reported instead.
        if (blocks > 0xffffff) blocks = 0;
        p[0] = 0;
        p[1] = (uint8_t)(blocks >> 16);
        p[2] = (uint8_t)(blocks >> 8);
        p[3] = (uint8_t)blocks;
        p[4] = 0;
        p[5] = 0;
        // The low byte is sent as zero, which relies on the block size being a multiple of 256:
        // 4096 is stored as 0x10, 0x00.
        p[6] = (uint8_t)(s->ydev.blocksize >> 8);
        p[7] = 0;
        p += 8;
    }
    if (page_control == 3) {
        scsi_check_condition(r, sense_code_SAVING_PARAMS_NOT_SUPPORTED);
        return -2;
    }
    if (page == 0x3f) {
        // Pages this device lacks return -1 without moving p, so the loop can ignore the result
        // and the valid pages end up next to each other.
        for (page = 0; page <= 0x3e; page++) mode_sense_page(s, page, &p, page_control);
    } else if (mode_sense_page(s, page, &p, page_control) < 0) {
        return -1;
    }
    int buflen = (int)(p - outbuf);
    if (buf[0] == MODE_SENSE) {
        // The length leaves out its own field. A plain disk with a block descriptor returns 4 + 8
        // + 88 = 100 bytes for all pages, and the header says 99.
        outbuf[0] = (uint8_t)(buflen - 1);
    } else {
        stw_be(outbuf, (uint32_t)(buflen - 2));
    }
    return buflen;
}

// Checks one page from MODE SELECT without applying it. It builds the current page and the mask of
// changeable bits, then rejects data that alters any bit outside the mask. Data shorter than the
// page is accepted and compared as far as it goes; longer data is refused.
static int scsi_disk_check_mode_select(SCSIDiskState *s, int page, const uint8_t *inbuf, int inlen)
{
    uint8_t mode_current[SCSI_MAX_MODE_LEN];
    uint8_t mode_changeable[SCSI_MAX_MODE_LEN];
    uint8_t *p;
    if (page == 0x3f || inlen + 2 > SCSI_MAX_MODE_LEN) return -1;
    memset(mode_current, 0, sizeof mode_current);
    memset(mode_changeable, 0, sizeof mode_changeable);
    p = mode_current;
    int len = mode_sense_page(s, page, &p, 0);
    if (len < 0 || len < inlen + 2) return -1;
    p = mode_changeable;
    mode_sense_page(s, page, &p, 1);
    // The generated pages have a 2-byte header and inbuf does not, hence the offset. With the
    // write cache on the current byte is 4: an input of 0 differs in a changeable bit and passes,
    // while 5 differs in bit 0 and fails.
    for (int i = 2; i < inlen + 2; i++) {
        if ((mode_current[i] ^ inbuf[i - 2]) & ~mode_changeable[i]) return -1;
    }
    return 0;
}

// The write cache bit is the one setting that takes effect; for other pages the check has already
// made sure that nothing was changed.
static void scsi_disk_apply_mode_select(SCSIDiskState *s, int page, const uint8_t *p, int len)
{
    if (page == 0x08 && len > 0) blk_set_enable_write_cache(blk_of(s), (p[0] & 4) != 0);
}

// Walks the pages of a MODE SELECT list, checking them or, with change set, applying them. On a
// bad list it completes the request itself and returns -1, so the caller just returns. len is what
// remains and is tested before each header is read.
static int mode_select_pages(SCSIDiskReq *r, const uint8_t *p, int len, bool change)
{
    SCSIDiskState *s = disk_of(&r->req);
    while (len > 0) {
        int page, subpage, page_len;
        page = p[0] & 0x3f;
        // Bit 6 marks the long header, with a subpage and a 16-bit length. No subpage other than
        // zero is supported.
        if (p[0] & 0x40) {
            if (len < 4) goto invalid_param_len;
            subpage = p[1];
            page_len = (int)((uint32_t)p[2] << 8 | p[3]);
            p += 4;
            len -= 4;
        } else {
            if (len < 2) goto invalid_param_len;
            subpage = 0;
            page_len = p[1];
            p += 2;
            len -= 2;
        }
        if (subpage) goto invalid_param;
        // A page that claims more than was sent is an error, unless the quirk allows it; then the
        // length is cut to what arrived, so the walk stays inside the list.
        if (page_len > len) {
            if (!(s->quirks & (1u << SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED))) goto invalid_param_len;
            page_len = len;
        }
        if (!change) {
            if (scsi_disk_check_mode_select(s, page, p, page_len) < 0) goto invalid_param;
        } else {
            scsi_disk_apply_mode_select(s, page, p, page_len);
        }
        p += page_len;
        len -= page_len;
    }
    return 0;
invalid_param:
    scsi_check_condition(r, sense_code_INVALID_PARAM);
    return -1;
invalid_param_len:
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
    return -1;
}

// Handles the MODE SELECT list once its data has arrived: header, optional block descriptor, then
// the pages. The request is completed here, or by the flush when the write cache is off.
static void scsi_disk_emulate_mode_select(SCSIDiskReq *r, uint8_t *inbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint8_t *p = inbuf;
    int cmd = r->req.cmd.buf[0];
    int len = (int)r->req.cmd.xfer;
    int hdr_len = (cmd == MODE_SELECT ? 4 : 8);
    int bd_len;
    // Byte 1 must have PF set and SP clear: pages are in the standard format, and saving them is
    // not supported. The Apple quirk drops this condition.
    if (!(s->quirks & (1u << SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE)) &&
        (r->req.cmd.buf[1] & 0x11) != 0x10) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (len < hdr_len) goto invalid_param_len;
    bd_len = cmd == MODE_SELECT ? p[3] : (int)((uint32_t)p[6] << 8 | p[7]);
    len -= hdr_len;
    p += hdr_len;
    if (len < bd_len) goto invalid_param_len;
    if (bd_len != 0 && bd_len != 8) goto invalid_param;
    if (bd_len == 8) {
        uint32_t bs = (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7];
        // Accepts non-zero multiples of 512 up to 65024 and silently ignores other values: 4096 is
        // taken, while 520 (0x208) has a bit outside the mask. Zero keeps the current size.
        if (bs && !(bs & ~0xfe00u) && bs != (uint32_t)s->ydev.blocksize) s->ydev.blocksize = (int)bs;
    }
    len -= bd_len;
    p += bd_len;
    // Two passes over the same list: all pages are checked before any is applied, so an invalid
    // later page cannot leave an earlier one in force.
    if (mode_select_pages(r, p, len, false) < 0) return;
    if (mode_select_pages(r, p, len, true) < 0) return;
    // With the cache off, possibly through this very command, data written earlier has to be on
    // the medium before GOOD is reported. scsi_aio_complete finishes the request.
    if (!blk_enable_write_cache(blk_of(s))) {
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(blk_of(s)), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(blk_of(s), scsi_aio_complete, r);
        return;
    }
    scsi_req_complete(&r->req, GOOD);
    return;
invalid_param:
    scsi_check_condition(r, sense_code_INVALID_PARAM);
    return;
invalid_param_len:
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
}

// ---------------------------------------------------------------------------
// UNMAP and WRITE SAME

typedef struct UnmapCBData {
    SCSIDiskReq *r;
    uint8_t *inbuf;
    int count;
} UnmapCBData;

// True if the blocks lie on the medium. The first test keeps the subtraction from wrapping. With
// max_lba = 999, block 1000 with length 0 passes, while block 999 with length 2 fails because just
// one block remains.
static bool check_lba_range(SCSIDiskState *s, uint64_t sector_num, uint32_t nb_sectors)
{
    return sector_num <= s->ydev.max_lba + 1 && nb_sectors <= s->ydev.max_lba + 1 - sector_num;
}

static void scsi_unmap_complete(void *opaque, int ret);

// One step of UNMAP: it starts a discard for the next descriptor, or completes the command when
// none is left. It runs once directly and then after each discard. Ranges are checked one by one,
// so descriptors ahead of a bad one have already been discarded.
static void scsi_unmap_complete_noio(UnmapCBData *data, int ret)
{
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(&r->req);
    assert(r->req.aiocb == nullptr);
    if (scsi_disk_req_check_error(r, ret, false)) goto done;
    if (data->count > 0) {
        // A descriptor is 16 bytes long: a 64-bit LBA, a 32-bit block count and 4 bytes that are
        // not used.
        uint64_t lba = ldq_be(&data->inbuf[0]);
        uint32_t nb = ldl_be(&data->inbuf[8]);
        if (!check_lba_range(s, lba, nb)) {
            block_acct_invalid(blk_get_stats(blk_of(s)), BLOCK_ACCT_UNMAP);
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            goto done;
        }
        uint64_t per = (uint64_t)s->ydev.blocksize / SECTOR;
        block_acct_start(blk_get_stats(blk_of(s)), &r->acct, (int64_t)(nb * (uint64_t)s->ydev.blocksize),
                         BLOCK_ACCT_UNMAP);
        r->req.aiocb = blk_aio_pdiscard(blk_of(s), (int64_t)(lba * per * SECTOR),
                                        (int64_t)(nb * per * SECTOR), scsi_unmap_complete, data);
        // The descriptor was decoded into locals and passed on, so the position can move here
        // while the discard is pending; the completion then finds the next one.
        data->count--;
        data->inbuf += 16;
        return;
    }
    scsi_req_complete(&r->req, GOOD);
// Ends the chain for success and for errors alike: the reference taken in scsi_disk_emulate_unmap
// and the progress record go together.
done:
    scsi_req_unref(&r->req);
    g_free(data);
}

static void scsi_unmap_complete(void *opaque, int ret)
{
    UnmapCBData *data = (UnmapCBData *)opaque;
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(&r->req);
    r->req.aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(blk_of(s)), &r->acct);
    } else {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
    }
    // The error policy is applied here, and an ignored error becomes success so that the next step
    // does not process it a second time. A cancelled request skips this and is finished by the
    // check in the noio half.
    if (ret < 0 && !r->req.io_canceled) {
        if (scsi_handle_rw_error(r, ret, false)) {
            scsi_req_unref(&r->req);
            g_free(data);
            return;
        }
        ret = 0;
    }
    scsi_unmap_complete_noio(data, ret);
}

// Checks the UNMAP list as a whole before the first discard. The list starts with an 8-byte header
// holding two lengths: the bytes after the first field, and the bytes of descriptors. A list with
// no descriptors is valid and completes with GOOD.
static void scsi_disk_emulate_unmap(SCSIDiskReq *r, uint8_t *inbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint8_t *p = inbuf;
    int len = (int)r->req.cmd.xfer;
    if (r->req.cmd.buf[1] & 1) goto invalid_field;
    if (len < 8) goto invalid_param_len;
    // For two descriptors the second length is 32 and the first 38; 38 + 2 and 32 + 8 both require
    // 40 bytes of data. Since the descriptor length must be a multiple of 16, the step function
    // reads whole descriptors within the data.
    if (len < (int)((uint32_t)p[0] << 8 | p[1]) + 2) goto invalid_param_len;
    if (len < (int)((uint32_t)p[2] << 8 | p[3]) + 8) goto invalid_param_len;
    if (((uint32_t)p[2] << 8 | p[3]) & 15) goto invalid_param_len;
    if (!blk_is_writable(blk_of(s))) {
        block_acct_invalid(blk_get_stats(blk_of(s)), BLOCK_ACCT_UNMAP);
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }
    {
        UnmapCBData *data = g_new0(UnmapCBData, 1);
        data->r = r;
        data->inbuf = &p[8];
        data->count = (int)(((uint32_t)p[2] << 8 | p[3]) >> 4);
        // Held across the whole chain of discards, not taken again for each one.
        scsi_req_ref(&r->req);
        scsi_unmap_complete_noio(data, 0);
    }
    return;
invalid_param_len:
    block_acct_invalid(blk_get_stats(blk_of(s)), BLOCK_ACCT_UNMAP);
    scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
    return;
invalid_field:
    block_acct_invalid(blk_get_stats(blk_of(s)), BLOCK_ACCT_UNMAP);
    scsi_check_condition(r, sense_code_INVALID_FIELD);
}

// Progress of a WRITE SAME with non-zero data. iov owns a buffer filled with copies of the block,
// which is written repeatedly while sector and nb_sectors move along.
typedef struct WriteSameCBData {
    SCSIDiskReq *r;
    int64_t sector;
    int64_t nb_sectors;
    YAVOIOVector yiov;
    struct iovec iov;
} WriteSameCBData;

// Runs after each pattern write and starts the next one until the range is covered; then, or on an
// error, it drops the reference and frees the buffer and the record.
static void scsi_write_same_complete(void *opaque, int ret)
{
    WriteSameCBData *data = (WriteSameCBData *)opaque;
    SCSIDiskReq *r = data->r;
    SCSIDiskState *s = disk_of(&r->req);
    r->req.aiocb = nullptr;
    if (!scsi_disk_req_check_error(r, ret, true)) {
        block_acct_done(blk_get_stats(blk_of(s)), &r->acct);
        // Both positions are advanced by the length just written, so this has to come before
        // iov_len is reduced for the next round. With 8000 sectors there are seven rounds of 1024
        // sectors and a last one of 832.
        data->nb_sectors -= (int64_t)(data->iov.iov_len / SECTOR);
        data->sector += (int64_t)(data->iov.iov_len / SECTOR);
        data->iov.iov_len = MIN((size_t)data->nb_sectors * SECTOR, data->iov.iov_len);
        if (data->iov.iov_len) {
            block_acct_start(blk_get_stats(blk_of(s)), &r->acct, (int64_t)data->iov.iov_len,
                             BLOCK_ACCT_WRITE);
            // The vector records its total size when it is initialised, so it is built again in
            // case the last round is shorter.
            yavo_iovec_init_external(&data->yiov, &data->iov, 1);
            r->req.aiocb = blk_aio_pwritev(blk_of(s), data->sector * SECTOR, &data->yiov, 0,
                                           scsi_write_same_complete, data);
            return;
        }
        scsi_req_complete(&r->req, GOOD);
    }
    scsi_req_unref(&r->req);
    yavo_vfree(data->iov.iov_base);
    g_free(data);
}

static bool buffer_is_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i]) return false;
    }
    return true;
}

// Writes one block of data to a whole range. It is called from the command phase with a null inbuf
// when the CDB says that no data block follows, and otherwise after the block has arrived. Bounds
// are checked in guest blocks, and the work is then done in bytes or sectors.
static void scsi_disk_emulate_write_same(SCSIDiskReq *r, uint8_t *inbuf)
{
    SCSIDiskState *s = disk_of(&r->req);
    uint32_t nb_blocks = scsi_data_cdb_xfer(r->req.cmd.buf);
    uint32_t bs = (uint32_t)s->ydev.blocksize;
    // The data block was sized by the block size at command time; a MODE
    // SELECT since then must not make it read past the buffer.
    if (nb_blocks == 0 || (r->req.cmd.buf[1] & 0x16) || (inbuf && r->req.cmd.xfer != bs)) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (!blk_is_writable(blk_of(s))) {
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }
    if (!check_lba_range(s, r->req.cmd.lba, nb_blocks)) {
        scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
        return;
    }
    // The flag is tested first, so a null inbuf does not reach buffer_is_zero. Zeroes go to the
    // backend as one request without a data buffer; the UNMAP bit in the CDB allows it to
    // deallocate the range instead.
    if ((r->req.cmd.buf[1] & 0x1) || buffer_is_zero(inbuf, bs)) {
        int flags = (r->req.cmd.buf[1] & 0x8) ? BDRV_REQ_MAY_UNMAP : 0;
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(blk_of(s)), &r->acct, (int64_t)nb_blocks * bs,
                         BLOCK_ACCT_WRITE);
        r->req.aiocb = blk_aio_pwrite_zeroes(blk_of(s), (int64_t)(r->req.cmd.lba * bs),
                                             (int64_t)nb_blocks * bs, flags, scsi_aio_complete, r);
        return;
    }
    WriteSameCBData *data = g_new0(WriteSameCBData, 1);
    data->r = r;
    data->sector = (int64_t)(r->req.cmd.lba * (bs / SECTOR));
    data->nb_sectors = (int64_t)nb_blocks * (bs / SECTOR);
    // One buffer serves the whole range: small ranges allocate just what they need, and larger
    // ones write the buffer several times.
    data->iov.iov_len = MIN((size_t)data->nb_sectors * SECTOR, (size_t)SCSI_WRITE_SAME_MAX);
    data->iov.iov_base = blk_blockalign(blk_of(s), data->iov.iov_len);
    yavo_iovec_init_external(&data->yiov, &data->iov, 1);
    for (size_t i = 0; i < data->iov.iov_len; i += bs) {
        memcpy((uint8_t *)data->iov.iov_base + i, inbuf, MIN((size_t)bs, data->iov.iov_len - i));
    }
    scsi_req_ref(&r->req);
    block_acct_start(blk_get_stats(blk_of(s)), &r->acct, (int64_t)data->iov.iov_len, BLOCK_ACCT_WRITE);
    r->req.aiocb = blk_aio_pwritev(blk_of(s), data->sector * SECTOR, &data->yiov, 0,
                                   scsi_write_same_complete, data);
}

// ---------------------------------------------------------------------------
// Emulated commands

static void scsi_disk_emulate_read_data(SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    int buflen = (int)r->iov.iov_len;
    if (buflen) {
        r->iov.iov_len = 0;
        r->started = true;
        scsi_req_data(&r->req, buflen);
        return;
    }
    scsi_req_complete(&r->req, GOOD);
}

// Also called twice: the first call asks the adapter to fill the buffer, and the second, with
// iov_len now zero, acts on the parameter list. The length of the data has to be taken from
// cmd.xfer from then on.
static void scsi_disk_emulate_write_data(SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    if (r->iov.iov_len) {
        int buflen = (int)r->iov.iov_len;
        r->iov.iov_len = 0;
        scsi_req_data(&r->req, buflen);
        return;
    }
    uint8_t *inbuf = (uint8_t *)r->iov.iov_base;
    switch (req->cmd.buf[0]) {
    case MODE_SELECT:
    case MODE_SELECT_10:
        scsi_disk_emulate_mode_select(r, inbuf);
        break;
    case UNMAP:
        scsi_disk_emulate_unmap(r, inbuf);
        break;
    case WRITE_SAME_10:
    case WRITE_SAME_16:
        scsi_disk_emulate_write_same(r, inbuf);
        break;
    case FORMAT_UNIT:
        scsi_req_complete(&r->req, GOOD);
        break;
    default:
        // Only the commands above carry parameter lists to this table; a
        // list for anything else is refused rather than trusted.
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        break;
    }
}

// Runs a command that does not read or write the medium through the media path. Replies are built
// in the buffer at once; commands with a parameter list just get their buffer here. The return
// value follows scsi_disk_dma_command: positive to the guest, negative from it, 0 if the request
// is completed or will be completed by a callback.
static int32_t scsi_disk_emulate_command(SCSIReq *req, uint8_t *buf)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    SCSIDiskState *s = disk_of(req);
    uint8_t *outbuf;
    int buflen;
    switch (req->cmd.buf[0]) {
    // These commands work on an empty drive, since a guest uses them to identify it and to handle
    // the tray. Others fail with NO MEDIUM before a buffer is allocated.
    case INQUIRY:
    case MODE_SENSE:
    case MODE_SENSE_10:
    case RESERVE:
    case RESERVE_10:
    case RELEASE:
    case RELEASE_10:
    case START_STOP:
    case ALLOW_MEDIUM_REMOVAL:
    case GET_CONFIGURATION:
    case GET_EVENT_STATUS_NOTIFICATION:
    case MECHANISM_STATUS:
    case REQUEST_SENSE:
        break;
    default:
        if (!blk_is_available(blk_of(s))) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return 0;
        }
        break;
    }
    // The limit bounds an allocation whose size the guest chooses. scsi_disk_load_request accepts
    // buffers up to the same size.
    if (req->cmd.xfer > 65536) goto illegal_request;
    // Replies are built in full whatever the allocation length, so there are at least 4096 bytes
    // even when the guest asks for a few. The whole buffer is cleared, because bytes past the
    // actual reply are sent too when the allocation length is larger.
    r->buflen = (uint32_t)MAX((size_t)4096, req->cmd.xfer);
    scsi_alloc_buf(r, r->buflen);
    outbuf = (uint8_t *)r->iov.iov_base;
    memset(outbuf, 0, r->buflen);
    switch (req->cmd.buf[0]) {
    case TEST_UNIT_READY:
        assert(blk_is_available(blk_of(s)));
        break;
    case INQUIRY:
        buflen = scsi_disk_emulate_inquiry(req, outbuf);
        if (buflen < 0) goto illegal_request;
        break;
    case MODE_SENSE:
    case MODE_SENSE_10:
        buflen = scsi_disk_emulate_mode_sense(r, outbuf);
        // The helper has already completed the request with its own sense code; going to
        // illegal_request is for -1.
        if (buflen == -2) return 0;
        if (buflen < 0) goto illegal_request;
        break;
    case READ_TOC: {
        int msf = req->cmd.buf[1] & 2;
        int format = req->cmd.buf[2] & 0xf;
        int start_track = req->cmd.buf[6];
        uint64_t nb = nb_sectors_of(s) / ((uint64_t)s->ydev.blocksize / SECTOR);
        // The TOC helpers take an int, so larger media are capped instead of turning negative.
        int nbi = nb > 0x7fffffff ? 0x7fffffff : (int)nb;
        switch (format) {
        case 0:
            buflen = cdrom_read_toc(nbi, outbuf, msf, start_track);
            break;
        case 1:
            buflen = 12;
            memset(outbuf, 0, 12);
            outbuf[1] = 0x0a;
            outbuf[2] = 0x01;
            outbuf[3] = 0x01;
            break;
        case 2:
            buflen = cdrom_read_toc_raw(nbi, outbuf, msf, start_track);
            break;
        default:
            goto illegal_request;
        }
        if (buflen < 0) goto illegal_request;
        break;
    }
    case RESERVE:
        if (req->cmd.buf[1] & 1) goto illegal_request;
        break;
    case RESERVE_10:
        if (req->cmd.buf[1] & 3) goto illegal_request;
        break;
    case RELEASE:
        if (req->cmd.buf[1] & 1) goto illegal_request;
        break;
    case RELEASE_10:
        if (req->cmd.buf[1] & 3) goto illegal_request;
        break;
    case START_STOP: {
        bool start = req->cmd.buf[4] & 1;
        bool loej = req->cmd.buf[4] & 2;
        int pwrcnd = req->cmd.buf[4] & 0xf0;
        // A power condition request does not move the tray; it is accepted without further action.
        if (pwrcnd) break;
        if (removable(s) && loej) {
            // A locked tray blocks opening but not closing. The sense code depends on whether a
            // medium is in the drive.
            if (!start && !s->tray_open && s->tray_locked) {
                scsi_check_condition(r, blk_is_inserted(blk_of(s))
                                            ? sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED
                                            : sense_code_NOT_READY_REMOVAL_PREVENTED);
                return 0;
            }
            // Moves the tray only when it is not yet in the requested position, so a repeated
            // eject or load is a successful no-op.
            if (s->tray_open != !start) {
                blk_eject(blk_of(s), !start);
                s->tray_open = !start;
            }
        }
        break;
    }
    case ALLOW_MEDIUM_REMOVAL:
        s->tray_locked = req->cmd.buf[4] & 1;
        blk_lock_medium(blk_of(s), s->tray_locked);
        break;
    case READ_CAPACITY_10: {
        memset(outbuf, 0, 8);
        uint64_t nb = nb_sectors_of(s);
        if (!nb) {
            scsi_check_condition(r, sense_code_LUN_NOT_READY);
            return 0;
        }
        // Without the PMI bit the LBA field has no meaning and has to be zero.
        if ((req->cmd.buf[8] & 1) == 0 && req->cmd.lba) goto illegal_request;
        nb /= (uint64_t)s->ydev.blocksize / SECTOR;
        nb--;
        // The range checks compare with this stored value and not with the backend's current size,
        // so after a resize the guest reaches the new blocks once it reads the capacity again.
        s->ydev.max_lba = nb;
        // A last LBA too large for 32 bits is reported as 0xffffffff, which tells the guest to use
        // READ CAPACITY (16).
        stl_be(outbuf, nb > 0xfffffffful ? 0xffffffffu : (uint32_t)nb);
        outbuf[6] = (uint8_t)(s->ydev.blocksize >> 8);
        break;
    }
    case REQUEST_SENSE:
        buflen = scsi_convert_sense(nullptr, 0, outbuf, r->buflen, (req->cmd.buf[1] & 1) == 0);
        if (buflen < 0) goto illegal_request;
        break;
    case MECHANISM_STATUS:
        buflen = scsi_emulate_mechanism_status(s, outbuf);
        if (buflen < 0) goto illegal_request;
        break;
    case GET_CONFIGURATION:
        buflen = scsi_get_configuration(s, outbuf);
        if (buflen < 0) goto illegal_request;
        break;
    case GET_EVENT_STATUS_NOTIFICATION:
        buflen = scsi_get_event_status_notification(s, r, outbuf);
        if (buflen < 0) goto illegal_request;
        break;
    case READ_DISC_INFORMATION:
        buflen = scsi_read_disc_information(s, r, outbuf);
        if (buflen == -2) return 0;
        if (buflen < 0) goto illegal_request;
        break;
    case READ_DVD_STRUCTURE:
        buflen = scsi_read_dvd_structure(s, r, outbuf);
        if (buflen == -2) return 0;
        if (buflen < 0) goto illegal_request;
        break;
    case SERVICE_ACTION_IN_16:
        if ((req->cmd.buf[1] & 31) == SAI_READ_CAPACITY_16) {
            memset(outbuf, 0, req->cmd.xfer);
            uint64_t nb = nb_sectors_of(s);
            if (!nb) {
                scsi_check_condition(r, sense_code_LUN_NOT_READY);
                return 0;
            }
            if ((req->cmd.buf[14] & 1) == 0 && req->cmd.lba) goto illegal_request;
            nb /= (uint64_t)s->ydev.blocksize / SECTOR;
            nb--;
            s->ydev.max_lba = nb;
            stq_be(outbuf, nb);
            outbuf[10] = (uint8_t)(s->ydev.blocksize >> 8);
            // Physical block size as a power of two times the logical one: 512 and 4096 give 3.
            // The limit of 15 matches the four bits of the field.
            int exp = 0;
            uint32_t pbs = s->ydev.conf.physical_block_size, lbs = s->ydev.conf.logical_block_size;
            if (lbs) {
                for (uint32_t v = lbs; v < pbs && exp < 15; v <<= 1) exp++;
            }
            outbuf[13] = (uint8_t)exp;
            if (s->ydev.conf.discard_granularity) outbuf[14] = 0x80;
            break;
        }
        goto illegal_request;
    // The flush is still running when this returns 0; scsi_aio_complete reports the status and
    // drops the reference.
    case SYNCHRONIZE_CACHE:
        scsi_req_ref(&r->req);
        block_acct_start(blk_get_stats(blk_of(s)), &r->acct, 0, BLOCK_ACCT_FLUSH);
        r->req.aiocb = blk_aio_flush(blk_of(s), scsi_aio_complete, r);
        return 0;
    case SEEK_10:
        if (r->req.cmd.lba > s->ydev.max_lba) {
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            return 0;
        }
        break;
    // Nothing to reply yet. These commands fall through to the length setup below and are carried
    // out by scsi_disk_emulate_write_data when their data is there.
    case MODE_SELECT:
    case MODE_SELECT_10:
    case UNMAP:
    case FORMAT_UNIT:
        break;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
        if (req->cmd.buf[1] & 6) goto illegal_request;
        break;
    case WRITE_SAME_10:
    case WRITE_SAME_16:
        if (r->req.cmd.buf[1] & 1) {
            // No data block: check and zero from the command phase.
            scsi_disk_emulate_write_same(r, nullptr);
            return 0;
        }
        break;
    default:
        scsi_check_condition(r, sense_code_INVALID_OPCODE);
        return 0;
    }
    assert(!r->req.aiocb);
    // The guest's allocation length decides how much is transferred, not the length the helpers
    // returned. With none requested, the command is complete right here.
    r->iov.iov_len = MIN((size_t)r->buflen, req->cmd.xfer);
    if (r->iov.iov_len == 0) scsi_req_complete(&r->req, GOOD);
    if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
        // The buffer was sized to hold at least xfer bytes, so a parameter list is never cut
        // short.
        assert(r->iov.iov_len == req->cmd.xfer);
        return -(int32_t)r->iov.iov_len;
    }
    return (int32_t)r->iov.iov_len;
illegal_request:
    // A status of -1 means that the request is still open; the test keeps it from being completed
    // a second time.
    if (r->req.status == -1) scsi_check_condition(r, sense_code_INVALID_FIELD);
    return 0;
}

// ---------------------------------------------------------------------------
// Saved requests

static void scsi_disk_save_request(YAVOFile *f, SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    yavo_put_be64(f, r->sector);
    yavo_put_be32(f, r->sector_count);
    yavo_put_be32(f, r->buflen);
    if (r->buflen) {
        if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
            yavo_put_buffer(f, (uint8_t *)r->iov.iov_base, r->iov.iov_len);
        } else if (!req->retry) {
            yavo_put_be32(f, (uint32_t)r->iov.iov_len);
            yavo_put_buffer(f, (uint8_t *)r->iov.iov_base, r->iov.iov_len);
        }
    }
}

// Emulated requests use the same format but write nothing when the property is off; the load side
// then expects nothing.
static void scsi_disk_emulate_save_request(YAVOFile *f, SCSIReq *req)
{
    if (disk_of(req)->migrate_emulated_scsi_request) scsi_disk_save_request(f, req);
}

// A loaded request's lengths are checked against what its buffer can
// hold: a stream that claims more is refused, never trusted.
static void scsi_disk_load_request(YAVOFile *f, SCSIReq *req)
{
    SCSIDiskReq *r = (SCSIDiskReq *)req;
    r->sector = yavo_get_be64(f);
    r->sector_count = yavo_get_be32(f);
    r->buflen = yavo_get_be32(f);
    if (r->buflen) {
        // Emulation buffers reach 65536 bytes and the media path uses one fixed chunk size, so no
        // other value is expected. buflen is cleared on refusal because no buffer of that size
        // exists.
        if (r->buflen > 65536 && r->buflen != SCSI_DMA_BUF_SIZE) {
            yavo_file_set_error(f, -EINVAL);
            r->buflen = 0;
            return;
        }
        scsi_alloc_buf(r, r->buflen);
        if (r->req.cmd.mode == SCSI_XFER_TO_DEV) {
            // The stream carries no length for this direction, so it is worked out from the
            // remaining sectors with the rule scsi_init_iovec uses.
            r->iov.iov_len = MIN((uint64_t)r->buflen, (uint64_t)r->sector_count * SECTOR);
            yavo_get_buffer(f, (uint8_t *)r->iov.iov_base, r->iov.iov_len);
        } else if (!r->req.retry) {
            uint32_t len = yavo_get_be32(f);
            if (len > r->buflen) {
                yavo_file_set_error(f, -EINVAL);
                r->iov.iov_len = 0;
                return;
            }
            r->iov.iov_len = len;
            yavo_get_buffer(f, (uint8_t *)r->iov.iov_base, r->iov.iov_len);
        }
    }
    // The vector holds a pointer and is not part of the stream, so it is rebuilt around the new
    // buffer.
    yavo_iovec_init_external(&r->yiov, &r->iov, 1);
}

static void scsi_disk_emulate_load_request(YAVOFile *f, SCSIReq *req)
{
    if (disk_of(req)->migrate_emulated_scsi_request) scsi_disk_load_request(f, req);
}

// Handlers for commands answered from a buffer. The size makes the generic layer allocate a whole
// SCSIDiskReq behind the SCSIReq it hands back.
static const SCSIReqHandlers scsi_disk_emulate_reqops = {
    .size = sizeof(SCSIDiskReq),
    .free = scsi_free_request,
    .send_command = scsi_disk_emulate_command,
    .read_data = scsi_disk_emulate_read_data,
    .write_data = scsi_disk_emulate_write_data,
    .get_buf = scsi_get_buf,
    .save_request = scsi_disk_emulate_save_request,
    .load_request = scsi_disk_emulate_load_request,
};

// Handlers for commands that move medium data. They share the request type, the release and the
// buffer access with the emulated table, so either table can work on the same structure.
static const SCSIReqHandlers scsi_disk_dma_reqops = {
    .size = sizeof(SCSIDiskReq),
    .free = scsi_free_request,
    .send_command = scsi_disk_dma_command,
    .read_data = scsi_read_data,
    .write_data = scsi_write_data,
    .get_buf = scsi_get_buf,
    .save_request = scsi_disk_save_request,
    .load_request = scsi_disk_load_request,
};

// Chooses the table by opcode. An opcode unknown to both goes to the emulated table, which answers
// INVALID OPCODE.
static const SCSIReqHandlers *scsi_disk_reqops_dispatch(uint8_t op)
{
    switch (op) {
    case READ_6:
    case READ_10:
    case READ_12:
    case READ_16:
    case WRITE_6:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
    case WRITE_VERIFY_10:
    case WRITE_VERIFY_12:
    case WRITE_VERIFY_16:
        return &scsi_disk_dma_reqops;
    default:
        return &scsi_disk_emulate_reqops;
    }
}

static SCSIReq *scsi_new_request(SCSIDevice *d, uint32_t tag, uint32_t lun, uint8_t *buf,
                                 void *hba_private)
{
    return scsi_req_alloc(scsi_disk_reqops_dispatch(buf[0]), d, tag, lun, hba_private);
}

// ---------------------------------------------------------------------------
// Device models

static void scsi_disk_reset(DeviceState *dev)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    scsi_device_purge_requests(&s->ydev, sense_code_RESET);
    uint64_t nb = nb_sectors_of(s);
    uint64_t per = (uint64_t)s->ydev.blocksize / SECTOR;
    // max_lba is the last valid block, one less than the count: 1000 blocks give 999. An empty
    // drive ends up with 0.
    nb = per ? nb / per : 0;
    if (nb) nb--;
    s->ydev.max_lba = nb;
    s->tray_locked = false;
    s->tray_open = false;
    s->ydev.scsi_version = s->ydev.default_scsi_version;
}

// The block layer calls this pair around sections in which no I/O may be started; the generic SCSI
// code keeps count and holds back its queue.
static void scsi_disk_drained_begin(void *opaque)
{
    scsi_device_drained_begin(&((SCSIDiskState *)opaque)->ydev);
}

static void scsi_disk_drained_end(void *opaque)
{
    scsi_device_drained_end(&((SCSIDiskState *)opaque)->ydev);
}

// Disks report a new capacity to the guest at once. A CD is left out here, as its size changes
// with the medium and is announced by the media change callback.
static void scsi_disk_resize_cb(void *opaque)
{
    SCSIDiskState *s = (SCSIDiskState *)opaque;
    if (s->ydev.type == TYPE_DISK) scsi_device_report_change(&s->ydev, sense_code_CAPACITY_CHANGED);
}

// Called when the host loads or removes a medium. A load is reported in two steps: first that the
// medium is gone, then, through media_changed and scsi_disk_unit_attention_reported, that there is
// a new one. This lets a guest notice the exchange even if it did not look in between.
static void scsi_cd_change_media_cb(void *opaque, bool load, Error **errp)
{
    (void)errp;
    SCSIDiskState *s = (SCSIDiskState *)opaque;
    s->media_changed = load;
    s->tray_open = !load;
    scsi_device_set_ua(&s->ydev, sense_code_UNIT_ATTENTION_NO_MEDIUM);
    s->media_event = true;
    // The tray has been dealt with, so an eject request still waiting for the guest is dropped.
    s->eject_request = false;
}

// Passes the host's eject request on to the guest, which sees it at its next event poll. With
// force the lock is released as well, so the tray can be opened without the guest's help.
static void scsi_cd_eject_request_cb(void *opaque, bool force)
{
    SCSIDiskState *s = (SCSIDiskState *)opaque;
    s->eject_request = true;
    if (force) s->tray_locked = false;
}

static bool scsi_cd_is_tray_open(void *opaque) { return ((SCSIDiskState *)opaque)->tray_open; }
static bool scsi_cd_is_medium_locked(void *opaque) { return ((SCSIDiskState *)opaque)->tray_locked; }

// Callbacks for removable media, which add the tray, lock and eject handling to those of a fixed
// disk.
static const BlockDevOps scsi_disk_removable_block_ops = {
    .change_media_cb = scsi_cd_change_media_cb,
    .eject_request_cb = scsi_cd_eject_request_cb,
    .is_medium_locked = scsi_cd_is_medium_locked,
    .drained_begin = scsi_disk_drained_begin,
    .drained_end = scsi_disk_drained_end,
    .is_tray_open = scsi_cd_is_tray_open,
    .resize_cb = scsi_disk_resize_cb,
};

static const BlockDevOps scsi_disk_block_ops = {
    .drained_begin = scsi_disk_drained_begin,
    .drained_end = scsi_disk_drained_end,
    .resize_cb = scsi_disk_resize_cb,
};

// Runs after a unit attention was delivered. If a medium was loaded, the flag is cleared and the
// second attention is raised, so the pair is reported once for each load.
static void scsi_disk_unit_attention_reported(SCSIDevice *dev)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    if (s->media_changed) {
        s->media_changed = false;
        scsi_device_set_ua(&s->ydev, sense_code_MEDIUM_CHANGED);
    }
}

// Setup shared by both models. The model's own realize has to set type, block size, features and
// product first, since the checks here depend on them. Each failure sets errp and returns before
// the callbacks are registered on the backend.
static void scsi_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    BlockBackend *blk = dev->conf.blk;
    if (!blk) {
        error_setg(errp, "drive property not set");
        return;
    }
    // A fixed disk cannot receive a medium later, so it has to have one now; a removable drive may
    // start empty.
    if (!removable(s) && !blk_is_inserted(blk)) {
        error_setg(errp, "Device needs media, but drive is empty");
        return;
    }
    if (!blkconf_blocksizes(&dev->conf, errp)) return;
    if (dev->type == TYPE_DISK) {
        // The geometry limits match the mode pages, where heads and sectors per track have one
        // byte each.
        if (!blkconf_geometry(&dev->conf, nullptr, 65535, 255, 255, errp)) return;
    }
    bool read_only = !blk_supports_write_perm(blk) || dev->type == TYPE_ROM;
    if (!blkconf_apply_backend_options(&dev->conf, read_only, dev->type == TYPE_DISK, errp)) return;
    // Without an explicit value, the larger of the logical block size and 4096 is used: 512-byte
    // blocks give 4096. An explicit zero is kept, and page 0xb2 and READ CAPACITY (16) then
    // describe a disk without discard.
    if (dev->conf.discard_granularity == BLKCONF_DISCARD_UNSET) {
        dev->conf.discard_granularity = MAX(dev->conf.logical_block_size, 4096u);
    }
    if (!s->version) s->version = g_strdup("2.5+");
    if (!s->vendor) s->vendor = g_strdup("YAVO");
    if (s->serial) {
        if (strlen(s->serial) > MAX_SERIAL_LEN) {
            error_setg(errp, "The serial number can't be longer than %d characters", MAX_SERIAL_LEN);
            return;
        }
        // The serial doubles as the identifier unless one was given, and then has to meet the
        // shorter limit: a serial of 30 characters is accepted only together with a device_id.
        if (!s->device_id) {
            if (strlen(s->serial) > MAX_SERIAL_LEN_FOR_DEVID) {
                error_setg(errp,
                           "The serial number can't be longer than %d characters when it is also "
                           "used as the default for device_id",
                           MAX_SERIAL_LEN_FOR_DEVID);
                return;
            }
            s->device_id = g_strdup(s->serial);
        }
    } else if (!s->device_id) {
        const char *name = blk_name(blk);
        if (name && *name) s->device_id = g_strdup(name);
    }
    // Registered after the checks, so the backend calls into a device whose setup has got this
    // far; the removable bit picks the table.
    blk_set_dev_ops(blk, removable(s) ? &scsi_disk_removable_block_ops : &scsi_disk_block_ops, s);
    blk_iostatus_enable(blk);
    add_boot_device_lchs(DEVICE(dev), nullptr, dev->conf.lcyls, dev->conf.lheads, dev->conf.lsecs);
}

// Withdraws the boot geometry registered at the end of scsi_realize.
static void scsi_unrealize(SCSIDevice *dev)
{
    del_boot_device_lchs(DEVICE(dev), nullptr);
}

// Disk-specific setup ahead of the shared part. The block sizes are settled first because
// blocksize is copied from logical_block_size just below; a missing drive is left for scsi_realize
// to report.
static void scsi_hd_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    if (dev->conf.blk) {
        if (!blkconf_blocksizes(&dev->conf, errp)) return;
    }
    dev->type = TYPE_DISK;
    dev->blocksize = (int)dev->conf.logical_block_size;
    if (!s->product) s->product = g_strdup("YAVO HARDDISK");
    scsi_realize(dev, errp);
}

// CD-specific setup. The removable bit is set before scsi_realize, which would otherwise refuse an
// empty drive and register callbacks without tray handling.
static void scsi_cd_realize(SCSIDevice *dev, Error **errp)
{
    SCSIDiskState *s = SCSI_DISK_BASE(dev);
    // A CD drive may be created without a medium or backend; an empty backend is attached so that
    // the rest of the code has one to query and a medium can be loaded later.
    if (!dev->conf.blk) {
        dev->conf.blk = blk_new(0, BLK_PERM_ALL);
        blk_attach_dev(dev->conf.blk, DEVICE(dev));
    }
    // The configured physical block size is used if there is one, and otherwise the 2048 bytes
    // usual for CD and DVD data.
    dev->blocksize = dev->conf.physical_block_size ? (int)dev->conf.physical_block_size : 2048;
    dev->type = TYPE_ROM;
    s->features |= 1u << SCSI_DISK_F_REMOVABLE;
    if (!s->product) s->product = g_strdup("YAVO CD-ROM");
    scsi_realize(dev, errp);
}

// Builds a field that saves an embedded structure by its own description. It is constexpr so that
// the table below can be initialised at compile time.
static constexpr SavedStateField nested_field(const char *name, size_t offset, size_t size,
                                              const SavedStateDescription *vmsd)
{
    SavedStateField f = vmstate_field(name, offset, size, nullptr, VMS_NESTED);
    f.nested = vmsd;
    return f;
}

// Run-time state that goes into the saved stream, for both models. The order of the fields is the
// stream format, so inserting or moving one breaks loading of existing streams. Settings such as
// quirks, serial and limits are absent and have to be configured alike on the loading side.
static const SavedStateField vmstate_scsi_disk_fields[] = {
    nested_field("ydev", offsetof(SCSIDiskState, ydev), sizeof(SCSIDevice), &vmstate_scsi_device),
    vmstate_field("media_changed", offsetof(SCSIDiskState, media_changed), sizeof(bool), &vmstate_info_bool),
    vmstate_field("media_event", offsetof(SCSIDiskState, media_event), sizeof(bool), &vmstate_info_bool),
    vmstate_field("eject_request", offsetof(SCSIDiskState, eject_request), sizeof(bool), &vmstate_info_bool),
    vmstate_field("tray_open", offsetof(SCSIDiskState, tray_open), sizeof(bool), &vmstate_info_bool),
    vmstate_field("tray_locked", offsetof(SCSIDiskState, tray_locked), sizeof(bool), &vmstate_info_bool),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_scsi_disk_state = {
    .name = "scsi-disk",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_scsi_disk_fields,
};

// Properties common to both models, written as a macro so that each table can add its own. It has
// no trailing comma, so the user supplies one.
#define DEFINE_SCSI_DISK_PROPERTIES()                                                      \
    DEFINE_PROP_DRIVE_IOTHREAD("drive", SCSIDiskState, ydev.conf.blk),                     \
        DEFINE_BLOCK_PROPERTIES_BASE(SCSIDiskState, ydev.conf),                            \
        DEFINE_BLOCK_ERROR_PROPERTIES(SCSIDiskState, ydev.conf),                           \
        DEFINE_PROP_STRING("ver", SCSIDiskState, version),                                 \
        DEFINE_PROP_STRING("serial", SCSIDiskState, serial),                               \
        DEFINE_PROP_STRING("vendor", SCSIDiskState, vendor),                               \
        DEFINE_PROP_STRING("product", SCSIDiskState, product),                             \
        DEFINE_PROP_STRING("device_id", SCSIDiskState, device_id),                         \
        DEFINE_PROP_BOOL("migrate-emulated-scsi-request", SCSIDiskState,                   \
                         migrate_emulated_scsi_request, true)

// Disk properties. The removable bit and the DPO/FUA bit are plain flags in features; the latter
// is on by default and is shown to guests in the MODE SENSE header.
static const DeviceProperty scsi_hd_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_BIT("removable", SCSIDiskState, features, SCSI_DISK_F_REMOVABLE, false),
    DEFINE_PROP_BIT("dpofua", SCSIDiskState, features, SCSI_DISK_F_DPOFUA, true),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, ydev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, ydev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_unmap_size", SCSIDiskState, max_unmap_size, DEFAULT_MAX_UNMAP_SIZE),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_UINT16("rotation_rate", SCSIDiskState, rotation_rate, 0),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, ydev.default_scsi_version, 5),
    DEFINE_PROP_BIT("quirk_mode_page_vendor_specific_apple", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE, false),
    DEFINE_BLOCK_CHS_PROPERTIES(SCSIDiskState, ydev.conf),
};

// CD properties. There is no removable switch, since realize forces that bit, and no unmap limit,
// since the block limits page that would report it is refused for a CD.
static const DeviceProperty scsi_cd_properties[] = {
    DEFINE_SCSI_DISK_PROPERTIES(),
    DEFINE_PROP_UINT64("wwn", SCSIDiskState, ydev.wwn, 0),
    DEFINE_PROP_UINT64("port_wwn", SCSIDiskState, ydev.port_wwn, 0),
    DEFINE_PROP_UINT16("port_index", SCSIDiskState, port_index, 0),
    DEFINE_PROP_UINT64("max_io_size", SCSIDiskState, max_io_size, DEFAULT_MAX_IO_SIZE),
    DEFINE_PROP_INT32("scsi_version", SCSIDiskState, ydev.default_scsi_version, 5),
    DEFINE_PROP_BIT("quirk_mode_page_apple_vendor", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR, false),
    DEFINE_PROP_BIT("quirk_mode_sense_rom_use_dbd", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD, false),
    DEFINE_PROP_BIT("quirk_mode_page_vendor_specific_apple", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE, false),
    DEFINE_PROP_BIT("quirk_mode_page_truncated", SCSIDiskState, quirks,
                    SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED, false),
};

// Fills in what both models share: the reset handler and the I/O hooks that the media path calls
// through the class.
static void scsi_disk_base_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDiskClass *sdc = (SCSIDiskClass *)klass;
    dc->fw_name = "disk";
    device_class_set_legacy_reset(dc, scsi_disk_reset);
    sdc->dma_readv = scsi_dma_readv;
    sdc->dma_writev = scsi_dma_writev;
    sdc->need_fua_emulation = scsi_is_cmd_fua;
}

// Connects the disk model to the generic SCSI layer, which calls realize, new_request and the unit
// attention hook through these pointers.
static void scsi_hd_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDeviceClass *sc = (SCSIDeviceClass *)klass;
    sc->realize = scsi_hd_realize;
    sc->unrealize = scsi_unrealize;
    sc->new_request = scsi_new_request;
    sc->unit_attention_reported = scsi_disk_unit_attention_reported;
    dc->desc = "virtual SCSI disk";
    device_class_set_props(dc, scsi_hd_properties);
    dc->vmsd = &vmstate_scsi_disk_state;
}

// The CD model uses the same request handling and saved state as the disk; realize, the
// description and the property table are its own.
static void scsi_cd_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    SCSIDeviceClass *sc = (SCSIDeviceClass *)klass;
    sc->realize = scsi_cd_realize;
    sc->new_request = scsi_new_request;
    sc->unit_attention_reported = scsi_disk_unit_attention_reported;
    dc->desc = "virtual SCSI CD-ROM";
    device_class_set_props(dc, scsi_cd_properties);
    dc->vmsd = &vmstate_scsi_disk_state;
}

// Registers the abstract base type and its two concrete models. The base carries the instance and
// class sizes, which the models inherit; a model that adds fields would have to give its own size.
static void scsi_disk_register_types(void)
{
    static const TypeDescriptor base = {
        .name = TYPE_SCSI_DISK_BASE,
        .parent = TYPE_SCSI_DEVICE,
        .instance_size = sizeof(SCSIDiskState),
        .abstract = true,
        .class_size = sizeof(SCSIDiskClass),
        .class_init = scsi_disk_base_class_init,
    };
    static const TypeDescriptor hd = {
        .name = "scsi-hd",
        .parent = TYPE_SCSI_DISK_BASE,
        .class_init = scsi_hd_class_init,
    };
    static const TypeDescriptor cd = {
        .name = "scsi-cd",
        .parent = TYPE_SCSI_DISK_BASE,
        .class_init = scsi_cd_class_init,
    };
    type_register_static(&base);
    type_register_static(&hd);
    type_register_static(&cd);
}

type_init(scsi_disk_register_types)
