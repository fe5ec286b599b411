// "virtio-blk-device": guest block requests from virtqueues served by a
// block backend, with merging of adjacent reads and writes, flush, device
// id, discard and write zeroes, and on a zoned backend the zone commands
// (report, open, close, finish, reset, append); "virtio-blk-pci" is its
// PCI proxy.
//
// Every request is guest input: headers, segment records, sectors and
// lengths are checked against the buffers and the backend's capacity.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/block_int.h"
#include "yapi/yapi-types-block-core.h"
#include "hw/block/block.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-blk-trace.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "migration/yavo-file.h"
#include "system/bootdevice.h"
#include "system/runstate.h"
#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"

// Pops guest requests from the virtqueues, parses their headers in virtio_blk_handle_request and
// hands the work to the backend as asynchronous calls whose callbacks finish the request. Reads
// and writes first gather in a MultiReqBuffer on the caller's stack, so that caller must submit
// the rest before it returns. Finishing means writing the status byte, pushing the element,
// notifying the guest and freeing the request. Under a "stop" error policy the request goes on the
// device's rq list instead: a bottom half replays that list, reset drops it and migration carries
// it. Realize settles features and config size before it adds the queues.
#define TYPE_VIRTIO_BLK "virtio-blk-device"

// Bit numbers, not masks: code shifts 1ull by them to build the 64-bit feature words.
enum {
    VIRTIO_BLK_F_SEG_MAX = 2,
    VIRTIO_BLK_F_GEOMETRY = 4,
    VIRTIO_BLK_F_RO = 5,
    VIRTIO_BLK_F_BLK_SIZE = 6,
    VIRTIO_BLK_F_SCSI = 7,
    VIRTIO_BLK_F_FLUSH = 9,
    VIRTIO_BLK_F_TOPOLOGY = 10,
    VIRTIO_BLK_F_CONFIG_WCE = 11,
    VIRTIO_BLK_F_MQ = 12,
    VIRTIO_BLK_F_DISCARD = 13,
    VIRTIO_BLK_F_WRITE_ZEROES = 14,
    VIRTIO_BLK_F_ZONED = 17,
};

// Bit 0 doubles as the direction flag, so types that carry data to the device are odd. The
// dispatcher masks bit 0 and the barrier bit away before its switch, which is why its case labels
// do the same: write zeroes, 13, is matched as 12, and a plain write, 1, lands in the read case 0.
enum {
    VIRTIO_BLK_T_IN = 0,
    VIRTIO_BLK_T_OUT = 1,
    VIRTIO_BLK_T_SCSI_CMD = 2,
    VIRTIO_BLK_T_FLUSH = 4,
    VIRTIO_BLK_T_GET_ID = 8,
    VIRTIO_BLK_T_DISCARD = 11,
    VIRTIO_BLK_T_WRITE_ZEROES = 13,
    VIRTIO_BLK_T_ZONE_APPEND = 15,
    VIRTIO_BLK_T_ZONE_REPORT = 16,
    VIRTIO_BLK_T_ZONE_OPEN = 18,
    VIRTIO_BLK_T_ZONE_CLOSE = 20,
    VIRTIO_BLK_T_ZONE_FINISH = 22,
    VIRTIO_BLK_T_ZONE_RESET = 24,
    VIRTIO_BLK_T_ZONE_RESET_ALL = 26,
    VIRTIO_BLK_T_BARRIER = 0x80000000u,
};

enum {
    VIRTIO_BLK_S_OK = 0,
    VIRTIO_BLK_S_IOERR = 1,
    VIRTIO_BLK_S_UNSUPP = 2,
    VIRTIO_BLK_S_ZONE_INVALID_CMD = 3,
    VIRTIO_BLK_S_ZONE_UNALIGNED_WP = 4,
};

#define VIRTIO_BLK_ID_BYTES 20
// The largest segment that still fits the 2 GiB limit in virtio_blk_sect_range_ok: 0x3fffff
// sectors of 512 bytes are 2147483136 bytes, just under 2147483648. One sector more would be
// refused there.
#define VIRTIO_BLK_MAX_DISCARD_SECTORS 0x3fffff
#define VIRTIO_BLK_MAX_MERGE_REQS 32
#define VIRTIO_BLK_MAX_QUEUE_SIZE 1024
#define BDRV_SECTOR_SIZE 512
// Most zones asked of the backend at once: a larger report is gathered in
// chunks, so the descriptor buffer stays bounded.
#define VIRTIO_BLK_ZONE_CHUNK 4096
// Size of a zone descriptor and also of the report header that precedes the descriptors, so
// descriptor n starts at byte 64 * (n + 1) of the guest's buffer.
#define VIRTIO_BLK_ZONE_DESC_BYTES 64

typedef struct VirtIOBlkConf {
    BlockDevConf conf;
    Object *iothread;
    char *serial;
    uint32_t request_merging;
    // 0xffff means "not set": the PCI proxy replaces it with a count of its own choosing, and the
    // device's realize turns a remaining 0xffff into 1.
    uint16_t num_queues;
    uint16_t queue_size;
    bool seg_max_adjust;
    bool report_discard_granularity;
    uint32_t max_discard_sectors;
    uint32_t max_write_zeroes_sectors;
    bool x_enable_wce_if_config_wce;
} VirtIOBlkConf;

typedef struct VirtIOBlockReq VirtIOBlockReq;

// The device state. parent_obj must stay the first member, because virtio_blk_resize casts the
// pointer registered for this struct straight to a VirtIODevice.
typedef struct VirtIOBlock {
    VirtIODevice parent_obj;
    VirtIOBlockReq *rq;  // held by a "stop" error policy
    VirtIOBlkConf conf;
    // Logical block size in sectors, minus one. With 4096-byte blocks it is 4096 / 512 - 1 = 7, so
    // a start sector with any of its low three bits set is misaligned; with 512-byte blocks it is
    // 0 and accepts any sector.
    unsigned short sector_mask;
    // Write cache setting found at realize. Guests can change the setting through the config space
    // or by the features they accept, and reset puts this value back.
    bool original_wce;
    VMChangeStateEntry *change;
    // Feature bits the device may offer. The properties set them first, then realize adds or
    // removes the zoned and discard bits to suit the backend.
    uint64_t host_features;
    size_t config_size;
    YAVOBH *restart_bh;
} VirtIOBlock;

// One guest request, from pop to completion. elem must stay first, since virtqueue_pop allocates
// the whole struct and returns a pointer that is used both as the element and as the request.
struct VirtIOBlockReq {
    VirtQueueElement elem;
    int64_t sector_num;
    VirtIOBlock *dev;
    VirtQueue *vq;
    // The two undo records remember how parsing trimmed the header and the status byte off the
    // element's buffers. They are replayed before the element goes back to the queue, so that it
    // is returned with the buffers it was popped with.
    IOVDiscardUndo inhdr_undo;
    IOVDiscardUndo outhdr_undo;
    // Address of the status byte, the last byte of the last guest-writable buffer.
    uint8_t *in;
    // The request header in host byte order, converted from the guest's order as it is parsed.
    struct {
        uint32_t type;
        uint32_t ioprio;
        uint64_t sector;
    } out;
    // Size of the guest-writable buffers including the status byte; it is the length reported when
    // the element is pushed.
    size_t in_len;
    // Link in the device's rq list of held requests. It is separate from mr_next, which chains the
    // members of one merged backend call.
    VirtIOBlockReq *next;
    VirtIOBlockReq *mr_next;
    YAVOIOVector yiov;
    YAVOIOVector *merged;  // the group's vector, owned by its first request
    BlockAcctCookie acct;
};

// Reads or writes waiting to be submitted, one direction at a time. It holds pointers to requests
// that nothing else tracks yet, so dropping a buffer that is not empty would lose them.
typedef struct MultiReqBuffer {
    VirtIOBlockReq *reqs[VIRTIO_BLK_MAX_MERGE_REQS];
    unsigned num_reqs;
    bool is_write;
} MultiReqBuffer;

#define VIRTIO_BLK(obj) OBJECT_CHECK(VirtIOBlock, (obj), TYPE_VIRTIO_BLK)

static BlockBackend *blk_of(VirtIOBlock *s) { return s->conf.conf.blk; }

// Releases the request's memory without completing it, so the element must already have been
// pushed or detached. It also destroys a merged vector that is still attached.
static void virtio_blk_free_request(VirtIOBlockReq *req)
{
    if (req->merged) {
        yavo_iovec_destroy(req->merged);
        g_free(req->merged);
    }
    g_free(req);
}

// Hands the element back to the guest but does not free the request, because callers may still
// need its accounting cookie. The status byte is written before the push, as the guest may read
// the buffer as soon as it is pushed, and the notification comes last so that the guest finds the
// element when it looks.
static void virtio_blk_req_complete(VirtIOBlockReq *req, unsigned char status)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = &s->parent_obj;
    *req->in = status;
    iov_discard_undo(&req->inhdr_undo);
    iov_discard_undo(&req->outhdr_undo);
    virtqueue_push(req->vq, &req->elem, (unsigned)req->in_len);
    virtio_notify(vdev, req->vq);
}

// Applies the backend's error policy; true when the request is done with
// (held or completed), false when the error is ignored.
static bool virtio_blk_handle_rw_error(VirtIOBlockReq *req, int error, bool is_read,
                                       bool acct_failed)
{
    // error is a positive errno, so callers negate ret. After a true result the request may be
    // freed already and must not be touched. After false, the caller goes on to complete it as a
    // success.
    VirtIOBlock *s = req->dev;
    BlockBackend *blk = blk_of(s);
    int action = blk_get_error_action(blk, is_read, error);
    if (action == BLOCK_ERROR_ACTION_STOP) {
        // A held request is parsed and submitted again by itself. A chain link left from the
        // merged call would make a later completion walk into requests that were finished long
        // ago.
        req->mr_next = nullptr;
        req->next = s->rq;
        s->rq = req;
    } else if (action == BLOCK_ERROR_ACTION_REPORT) {
        virtio_blk_req_complete(req, VIRTIO_BLK_S_IOERR);
        // acct_failed is false for a discard, whose accounting was not started. The cookie lives
        // inside the request, so this must come before the free.
        if (acct_failed) block_acct_failed(blk_get_stats(blk), &req->acct);
        virtio_blk_free_request(req);
    }
    blk_error_action(blk, action, is_read, error);
    return action != BLOCK_ERROR_ACTION_IGNORE;
}

// Completes a whole merged group with the one result of its backend call. The error policy is
// applied to each member separately, so one failed call can produce several held or failed
// requests.
static void virtio_blk_rw_complete(void *opaque, int ret)
{
    VirtIOBlockReq *next = static_cast<VirtIOBlockReq *>(opaque);
    while (next) {
        VirtIOBlockReq *req = next;
        // Read the link before anything else, since the request may be freed or have its link
        // cleared further down.
        next = req->mr_next;
        if (req->merged) {
            yavo_iovec_destroy(req->merged);
            g_free(req->merged);
            // Clearing the pointer keeps virtio_blk_free_request from destroying the vector a
            // second time, and lets a held request start over without one.
            req->merged = nullptr;
        }
        if (ret) {
            bool is_read = !(req->out.type & VIRTIO_BLK_T_OUT);
            if (virtio_blk_handle_rw_error(req, -ret, is_read, true)) continue;
        }
        virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
        block_acct_done(blk_get_stats(blk_of(req->dev)), &req->acct);
        virtio_blk_free_request(req);
    }
}

static void virtio_blk_flush_complete(void *opaque, int ret)
{
    VirtIOBlockReq *req = static_cast<VirtIOBlockReq *>(opaque);
    if (ret && virtio_blk_handle_rw_error(req, -ret, false, true)) return;
    virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
    block_acct_done(blk_get_stats(blk_of(req->dev)), &req->acct);
    virtio_blk_free_request(req);
}

static void virtio_blk_discard_write_zeroes_complete(void *opaque, int ret)
{
    VirtIOBlockReq *req = static_cast<VirtIOBlockReq *>(opaque);
    // The dispatcher has stored the plain type by now, so this comparison tells the two commands
    // apart. Accounting is started for write zeroes but not for discard, which is why it is
    // finished for write zeroes alone.
    bool is_wz = (req->out.type & ~VIRTIO_BLK_T_BARRIER) == VIRTIO_BLK_T_WRITE_ZEROES;
    if (ret && virtio_blk_handle_rw_error(req, -ret, false, is_wz)) return;
    virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
    if (is_wz) block_acct_done(blk_get_stats(blk_of(req->dev)), &req->acct);
    virtio_blk_free_request(req);
}

// Issues reqs[start] to reqs[start + num_reqs - 1] as one backend call. They must be adjacent on
// disk, in ascending order and of one direction. niov is the sum of their vector entries and is
// read just when num_reqs exceeds 1, so a lone request can pass -1.
static void submit_requests(VirtIOBlock *s, MultiReqBuffer *mrb, unsigned start, unsigned num_reqs,
                            int niov)
{
    BlockBackend *blk = blk_of(s);
    VirtIOBlockReq *first = mrb->reqs[start];
    YAVOIOVector *yiov = &first->yiov;
    int64_t sector = first->sector_num;
    if (num_reqs > 1) {
        // The combined vector must live until the callback runs, so it is allocated and hung on
        // the first request, which is also the callback's argument. The others are reached through
        // mr_next.
        first->merged = g_new0(YAVOIOVector, 1);
        yavo_iovec_init(first->merged, niov);
        yavo_iovec_concat(first->merged, &first->yiov, 0, first->yiov.size);
        for (unsigned i = start + 1; i < start + num_reqs; i++) {
            yavo_iovec_concat(first->merged, &mrb->reqs[i]->yiov, 0, mrb->reqs[i]->yiov.size);
            mrb->reqs[i - 1]->mr_next = mrb->reqs[i];
        }
        yiov = first->merged;
        // Counts the calls saved: three requests joined into one record 2 merges.
        block_acct_merge_done(blk_get_stats(blk), mrb->is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ,
                              num_reqs - 1);
    }
    if (mrb->is_write) {
        blk_aio_pwritev(blk, sector * BDRV_SECTOR_SIZE, yiov, 0, virtio_blk_rw_complete, first);
    } else {
        blk_aio_preadv(blk, sector * BDRV_SECTOR_SIZE, yiov, 0, virtio_blk_rw_complete, first);
    }
}

static int multireq_compare(const void *a, const void *b)
{
    const VirtIOBlockReq *req1 = *(VirtIOBlockReq *const *)a;
    const VirtIOBlockReq *req2 = *(VirtIOBlockReq *const *)b;
    // Compares instead of subtracting: a difference of 64-bit sectors cut down to int could lose
    // its sign or become 0, for example for sectors exactly 2^32 apart.
    return req1->sector_num < req2->sector_num ? -1 : req1->sector_num > req2->sector_num;
}

// Sorts the batch by sector and submits runs of adjacent requests. With writes of 8 sectors at 0,
// 8 and 20, the first two form a run of 16 sectors; the third starts at 20 rather than 16, so the
// run is submitted and a new one begins. The buffer must hold at least one request, as the last
// submit is unconditional, and it is empty afterwards.
static void virtio_blk_submit_multireq(VirtIOBlock *s, MultiReqBuffer *mrb)
{
    if (mrb->num_reqs == 1) {
        submit_requests(s, mrb, 0, 1, -1);
        mrb->num_reqs = 0;
        return;
    }
    BlockBackend *blk = blk_of(s);
    int max_iov = blk_get_max_iov(blk);
    int64_t max_transfer = blk_get_max_transfer(blk);
    // A limit of 0 means the backend states none. The cap at INT32_MAX keeps a merged request
    // below 2 GiB.
    if (!max_transfer) max_transfer = INT32_MAX;
    max_transfer = MIN(max_transfer, (int64_t)INT32_MAX);
    qsort(mrb->reqs, mrb->num_reqs, sizeof(*mrb->reqs), multireq_compare);
    unsigned start = 0, num = 0;
    int niov = 0;
    int64_t sector_num = 0, nb_sectors = 0;
    for (unsigned i = 0; i < mrb->num_reqs; i++) {
        VirtIOBlockReq *req = mrb->reqs[i];
        int64_t req_sectors = (int64_t)req->yiov.size / BDRV_SECTOR_SIZE;
        if (num > 0) {
            // A run ends when the next request leaves a gap or overlaps, or when adding it would
            // exceed the vector or transfer limit. The limits are tested by subtracting from the
            // maximum, so the sums cannot overflow.
            if (sector_num + nb_sectors != req->sector_num || niov > max_iov - req->yiov.niov ||
                (int64_t)req->yiov.size > max_transfer ||
                nb_sectors > max_transfer / BDRV_SECTOR_SIZE - req_sectors) {
                submit_requests(s, mrb, start, num, niov);
                num = 0;
            }
        }
        if (num == 0) {
            sector_num = req->sector_num;
            nb_sectors = niov = 0;
            start = i;
        }
        nb_sectors += req_sectors;
        niov += req->yiov.niov;
        num++;
    }
    // The loop submits a run when it meets the request that breaks it, so the last run is still
    // open here.
    submit_requests(s, mrb, start, num, niov);
    mrb->num_reqs = 0;
}

// Accepts a transfer if it is under 2 GiB, starts and ends on logical block boundaries and lies
// inside the disk. sector comes from the guest and may be any 64-bit value: it is compared with
// total first, so total - sector cannot wrap, and no sum is formed that could overflow. When the
// length cannot be read, total is 0 and just an empty transfer at sector 0 passes.
static bool virtio_blk_sect_range_ok(VirtIOBlock *s, uint64_t sector, size_t size)
{
    uint64_t nb_sectors = size / BDRV_SECTOR_SIZE;
    if (size >= (1ull << 31)) return false;
    if (sector & s->sector_mask) return false;
    if (size % s->conf.conf.logical_block_size) return false;
    int64_t len = blk_getlength(blk_of(s));
    uint64_t total = len > 0 ? (uint64_t)len / BDRV_SECTOR_SIZE : 0;
    return sector <= total && nb_sectors <= total - sector;
}

static uint32_t rd32(VirtIODevice *vdev, const void *p) { return virtio_ldl_p(vdev, p); }
static uint64_t rd64(VirtIODevice *vdev, const void *p) { return virtio_ldq_p(vdev, p); }

// Returns nonzero when the request failed in a way that breaks the device
// (nothing is completed for it).
static int virtio_blk_handle_discard_write_zeroes(VirtIOBlockReq *req, struct iovec *out_iov,
                                                  unsigned out_num, bool is_wz)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = &s->parent_obj;
    uint8_t seg[16];
    // One 16-byte segment is handled: sector in 8 bytes, then count and flags in 4 each. A longer
    // list is answered as unsupported, while a shorter one is a malformed request that breaks the
    // device.
    if (iov_size(out_iov, out_num) > sizeof seg) {
        virtio_blk_req_complete(req, VIRTIO_BLK_S_UNSUPP);
        virtio_blk_free_request(req);
        return 0;
    }
    if (iov_to_buf(out_iov, out_num, 0, seg, sizeof seg) != sizeof seg) {
        // The caller detaches the element after a -1, so the trimmed buffers have to be put back
        // here first.
        iov_discard_undo(&req->inhdr_undo);
        iov_discard_undo(&req->outhdr_undo);
        virtio_error(vdev, "virtio-blk discard/write_zeroes header too short");
        return -1;
    }
    uint64_t sector = rd64(vdev, seg);
    uint32_t num_sectors = rd32(vdev, seg + 8);
    uint32_t flags = rd32(vdev, seg + 12);
    // The segment's count is checked against the same limit the config space advertises for this
    // command. That check comes first, and the limits are themselves bounded at realize when the
    // feature is on.
    uint32_t max = is_wz ? s->conf.max_write_zeroes_sectors : s->conf.max_discard_sectors;
    BlockBackend *blk = blk_of(s);
    uint8_t status = VIRTIO_BLK_S_IOERR;
    if (num_sectors > max ||
        !virtio_blk_sect_range_ok(s, sector, (size_t)num_sectors * BDRV_SECTOR_SIZE)) {
        goto err;
    }
    if (is_wz) {
        // Bit 0 lets the backend unmap the range instead of writing zeroes; any other bit is
        // refused. A discard accepts no flags at all.
        if (flags & ~1u) {
            status = VIRTIO_BLK_S_UNSUPP;
            goto err;
        }
        block_acct_start(blk_get_stats(blk), &req->acct, (int64_t)num_sectors * BDRV_SECTOR_SIZE,
                         BLOCK_ACCT_WRITE);
        blk_aio_pwrite_zeroes(blk, (int64_t)sector * BDRV_SECTOR_SIZE,
                              (int64_t)num_sectors * BDRV_SECTOR_SIZE,
                              (flags & 1) ? BDRV_REQ_MAY_UNMAP : 0,
                              virtio_blk_discard_write_zeroes_complete, req);
    } else {
        if (flags) {
            status = VIRTIO_BLK_S_UNSUPP;
            goto err;
        }
        blk_aio_pdiscard(blk, (int64_t)sector * BDRV_SECTOR_SIZE,
                         (int64_t)num_sectors * BDRV_SECTOR_SIZE,
                         virtio_blk_discard_write_zeroes_complete, req);
    }
    return 0;
err:
    // Accounting was not started on any path that reaches this label, so a refused write zeroes is
    // counted as invalid rather than failed.
    if (is_wz) block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
    virtio_blk_req_complete(req, status);
    virtio_blk_free_request(req);
    return 0;
}

// --- Zoned backends ---

// The root node's zone limits, or null for a backend that is not zoned.
static const BlockLimits *virtio_blk_zoned_limits(VirtIOBlock *s)
{
    // blk_bs can give null, for instance when there is no medium, so that case is treated as not
    // zoned.
    BlockDriverState *bs = blk_bs(blk_of(s));
    return bs && bs->bl.zoned != BLK_Z_NONE ? &bs->bl : nullptr;
}

static int64_t virtio_blk_capacity(VirtIOBlock *s)
{
    uint64_t sectors = 0;
    blk_get_geometry(blk_of(s), &sectors);
    return (int64_t)(sectors * BDRV_SECTOR_SIZE);
}

// The status a zone command on [offset, offset + len) fails with, or OK.
static uint8_t virtio_blk_check_zoned_request(VirtIOBlock *s, int64_t offset, int64_t len,
                                              bool append)
{
    const BlockLimits *bl = virtio_blk_zoned_limits(s);
    if (!bl || !virtio_host_has_feature(&s->parent_obj, VIRTIO_BLK_F_ZONED)) {
        return VIRTIO_BLK_S_UNSUPP;
    }
    int64_t capacity = virtio_blk_capacity(s);
    if (offset < 0 || len < 0 || len > capacity || offset > capacity - len) {
        return VIRTIO_BLK_S_ZONE_INVALID_CMD;
    }
    if (append) {
        if (bl->write_granularity && offset % bl->write_granularity) {
            return VIRTIO_BLK_S_ZONE_UNALIGNED_WP;
        }
        if (len / BDRV_SECTOR_SIZE > bl->max_append_sectors) {
            // A limit of 0 means the backend has no append at all, so the answer is "unsupported";
            // with a limit set, exceeding it makes just this command invalid.
            return bl->max_append_sectors ? VIRTIO_BLK_S_ZONE_INVALID_CMD : VIRTIO_BLK_S_UNSUPP;
        }
    }
    return VIRTIO_BLK_S_OK;
}

static void virtio_blk_zone_done(VirtIOBlockReq *req, uint8_t status)
{
    virtio_blk_req_complete(req, status);
    virtio_blk_free_request(req);
}

// Writes little-endian whatever the host's byte order, one byte at a time from the lowest.
static void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// One zone command in flight: a report gathers its zones in chunks, an
// append waits for the place its data went.
typedef struct VirtioBlockZoneCmd {
    VirtIOBlockReq *req;
    struct iovec *in_iov;
    unsigned in_num;
    // Report.
    uint64_t wanted, reported;
    size_t write_offset;
    int64_t next_offset;
    unsigned int nr;  // zones asked in this chunk, then the zones returned
    // Capacity of the zones array, fixed for the whole report, whereas nr changes with each call.
    unsigned int chunk;
    BlockZoneDescriptor *zones;
    // Append.
    int64_t append_offset;
} VirtioBlockZoneCmd;

static VirtioBlockZoneCmd *virtio_blk_zone_cmd_new(VirtIOBlockReq *req, struct iovec *in_iov,
                                                   unsigned in_num)
{
    VirtioBlockZoneCmd *cmd = g_new0(VirtioBlockZoneCmd, 1);
    cmd->req = req;
    cmd->in_iov = in_iov;
    cmd->in_num = in_num;
    return cmd;
}

// The byte offset of the request's sector, -1 when it has none.
static int64_t virtio_blk_zone_offset(VirtIOBlockReq *req)
{
    // The bound is tested before multiplying, so the product fits in int64_t: the largest sector
    // accepted is INT64_MAX / 512, which is 18014398509481983.
    return req->out.sector > (uint64_t)INT64_MAX / BDRV_SECTOR_SIZE
               ? -1
               : (int64_t)(req->out.sector * BDRV_SECTOR_SIZE);
}

// Ends the request and then its context. Both are gone on return, so callers must return at once.
static void virtio_blk_zone_cmd_end(VirtioBlockZoneCmd *cmd, uint8_t status)
{
    virtio_blk_zone_done(cmd->req, status);
    g_free(cmd->zones);
    g_free(cmd);
}

// Copies one chunk of zones into the guest's buffer, then asks for the next chunk with itself as
// callback or writes the header and finishes. For 10000 wanted zones the calls ask for 4096, 4096
// and 1808. It keeps its place between calls in reported, write_offset and next_offset.
static void virtio_blk_zone_report_complete(void *opaque, int ret)
{
    VirtioBlockZoneCmd *cmd = static_cast<VirtioBlockZoneCmd *>(opaque);
    VirtIODevice *vdev = &cmd->req->dev->parent_obj;
    trace_virtio_blk_zone_report_complete(vdev, cmd->req, cmd->nr, ret);
    if (ret) {
        virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_ZONE_INVALID_CMD);
        return;
    }
    // The backend reports its count through nr; capping it at chunk keeps the loop inside the
    // zones array.
    unsigned int got = MIN(cmd->nr, cmd->chunk);
    for (unsigned int i = 0; i < got && cmd->reported < cmd->wanted; i++) {
        const BlockZoneDescriptor *z = &cmd->zones[i];
        uint8_t desc[VIRTIO_BLK_ZONE_DESC_BYTES] = {};
        // The backend counts in bytes and the guest in 512-byte sectors. Bytes beyond the type and
        // state stay zero from the initializer.
        put_le64(desc, z->cap / BDRV_SECTOR_SIZE);
        put_le64(desc + 8, z->start / BDRV_SECTOR_SIZE);
        put_le64(desc + 16, z->wp / BDRV_SECTOR_SIZE);
        desc[24] = (uint8_t)z->type;
        desc[25] = (uint8_t)z->state;
        if (iov_from_buf(cmd->in_iov, cmd->in_num, cmd->write_offset, desc, sizeof desc) !=
            sizeof desc) {
            virtio_error(vdev, "Driver provided input buffer for descriptors that is too small!");
            virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_ZONE_INVALID_CMD);
            return;
        }
        cmd->write_offset += sizeof desc;
        // The next chunk starts where the last copied zone ends. length is used and not cap, since
        // a zone's usable capacity can be smaller than the span it occupies.
        cmd->next_offset = (int64_t)(z->start + z->length);
        cmd->reported++;
    }
    BlockBackend *blk = blk_of(cmd->req->dev);
    // A chunk that came back short means the backend has no more zones. The got test also rules
    // out asking again after an empty answer, which would repeat the same offset without end.
    if (got == cmd->chunk && got && cmd->reported < cmd->wanted &&
        cmd->next_offset < virtio_blk_capacity(cmd->req->dev)) {
        cmd->nr = (unsigned int)MIN((uint64_t)cmd->chunk, cmd->wanted - cmd->reported);
        blk_aio_zone_report(blk, cmd->next_offset, &cmd->nr, cmd->zones,
                            virtio_blk_zone_report_complete, cmd);
        return;
    }
    uint8_t hdr[VIRTIO_BLK_ZONE_DESC_BYTES] = {};
    // The zone count goes at offset 0, in the slot left free by starting write_offset at 64. It is
    // written last because the total is known just now.
    put_le64(hdr, cmd->reported);
    if (iov_from_buf(cmd->in_iov, cmd->in_num, 0, hdr, sizeof hdr) != sizeof hdr) {
        virtio_error(vdev, "Driver provided input buffer that is too small!");
        virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_ZONE_INVALID_CMD);
        return;
    }
    virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_OK);
}

static void virtio_blk_handle_zone_report(VirtIOBlockReq *req, struct iovec *in_iov,
                                          unsigned in_num)
{
    VirtIOBlock *s = req->dev;
    // The least that is useful is 129 bytes: a 64-byte header, one 64-byte descriptor and the
    // status byte.
    if (req->in_len < 1 + 2 * VIRTIO_BLK_ZONE_DESC_BYTES) {
        virtio_error(&s->parent_obj, "in buffer too small for zone report");
        virtio_blk_zone_done(req, VIRTIO_BLK_S_ZONE_INVALID_CMD);
        return;
    }
    int64_t offset = virtio_blk_zone_offset(req);
    trace_virtio_blk_handle_zone_report(&s->parent_obj, req, (int64_t)req->out.sector,
                                        (req->in_len - 1 - VIRTIO_BLK_ZONE_DESC_BYTES) /
                                            VIRTIO_BLK_ZONE_DESC_BYTES);
    // Length 0 is enough here, as a report needs a valid starting point and not a range.
    uint8_t status = virtio_blk_check_zoned_request(s, offset, 0, false);
    if (status != VIRTIO_BLK_S_OK) {
        virtio_blk_zone_done(req, status);
        return;
    }
    VirtioBlockZoneCmd *cmd = virtio_blk_zone_cmd_new(req, in_iov, in_num);
    // As many descriptors as fit after the header and status byte. A 4097-byte buffer gives (4097
    // - 1 - 64) / 64 = 63 zones.
    cmd->wanted = (req->in_len - 1 - VIRTIO_BLK_ZONE_DESC_BYTES) / VIRTIO_BLK_ZONE_DESC_BYTES;
    cmd->write_offset = VIRTIO_BLK_ZONE_DESC_BYTES;
    cmd->chunk = (unsigned int)MIN(cmd->wanted, (uint64_t)VIRTIO_BLK_ZONE_CHUNK);
    cmd->nr = cmd->chunk;
    // The array is sized by the chunk and reused for later chunks, so a huge guest buffer cannot
    // force an equally huge allocation.
    cmd->zones = g_new0(BlockZoneDescriptor, cmd->chunk);
    blk_aio_zone_report(blk_of(s), offset, &cmd->nr, cmd->zones, virtio_blk_zone_report_complete,
                        cmd);
}

static void virtio_blk_zone_mgmt_complete(void *opaque, int ret)
{
    VirtIOBlockReq *req = static_cast<VirtIOBlockReq *>(opaque);
    trace_virtio_blk_zone_mgmt_complete(&req->dev->parent_obj, req, ret);
    virtio_blk_zone_done(req, ret ? VIRTIO_BLK_S_ZONE_INVALID_CMD : VIRTIO_BLK_S_OK);
}

// Opens, closes, finishes or resets the zone at the request's sector, or with all set covers the
// whole disk from offset 0. Without zone limits the offset and length keep their whole-disk
// values, and the shared check then answers "unsupported".
static void virtio_blk_handle_zone_mgmt(VirtIOBlockReq *req, BlockZoneOp op, bool all)
{
    VirtIOBlock *s = req->dev;
    const BlockLimits *bl = virtio_blk_zoned_limits(s);
    int64_t capacity = virtio_blk_capacity(s);
    int64_t offset = 0, len = capacity;
    if (!all && bl) {
        offset = virtio_blk_zone_offset(req);
        len = bl->zone_size;
        // The last zone may be shorter.
        if (offset >= 0 && (int64_t)bl->zone_size > capacity - offset && bl->nr_zones) {
            len = capacity - (int64_t)bl->zone_size * (bl->nr_zones - 1);
        }
    }
    if (all) {
        trace_virtio_blk_handle_zone_reset_all(&s->parent_obj, req, 0, len / BDRV_SECTOR_SIZE);
    } else {
        trace_virtio_blk_handle_zone_mgmt(&s->parent_obj, req, op, (int64_t)req->out.sector,
                                          len / BDRV_SECTOR_SIZE);
    }
    uint8_t status = virtio_blk_check_zoned_request(s, offset, len, false);
    if (status != VIRTIO_BLK_S_OK) {
        virtio_blk_zone_done(req, status);
        return;
    }
    blk_aio_zone_mgmt(blk_of(s), op, offset, len, virtio_blk_zone_mgmt_complete, req);
}

static void virtio_blk_zone_append_complete(void *opaque, int ret)
{
    VirtioBlockZoneCmd *cmd = static_cast<VirtioBlockZoneCmd *>(opaque);
    VirtIOBlockReq *req = cmd->req;
    VirtIOBlock *s = req->dev;
    BlockAcctStats *stats = blk_get_stats(blk_of(s));
    trace_virtio_blk_zone_append_complete(&s->parent_obj, req,
                                          cmd->append_offset / BDRV_SECTOR_SIZE, ret);
    // A failed append is answered directly and does not pass through the "stop" or "ignore" error
    // policy that reads and writes use.
    if (ret) {
        block_acct_failed(stats, &req->acct);
        virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_ZONE_INVALID_CMD);
        return;
    }
    uint8_t sector[8];
    // The guest learns where its data landed from these 8 bytes at the start of its writable
    // buffer, given in sectors and in the guest's byte order.
    virtio_stq_p(&s->parent_obj, sector, (uint64_t)cmd->append_offset / BDRV_SECTOR_SIZE);
    if (iov_from_buf(cmd->in_iov, cmd->in_num, 0, sector, sizeof sector) != sizeof sector) {
        virtio_error(&s->parent_obj, "Driver provided input buffer less than size of append_sector");
        block_acct_failed(stats, &req->acct);
        virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_ZONE_INVALID_CMD);
        return;
    }
    block_acct_done(stats, &req->acct);
    virtio_blk_zone_cmd_end(cmd, VIRTIO_BLK_S_OK);
}

static void virtio_blk_handle_zone_append(VirtIOBlockReq *req, struct iovec *out_iov,
                                          unsigned out_num, struct iovec *in_iov,
                                          unsigned in_num)
{
    VirtIOBlock *s = req->dev;
    int64_t offset = virtio_blk_zone_offset(req);
    trace_virtio_blk_handle_zone_append(&s->parent_obj, req, (int64_t)req->out.sector);
    // The vector is set up ahead of the check because the check needs the data length.
    yavo_iovec_init_external(&req->yiov, out_iov, (int)out_num);
    uint8_t status = virtio_blk_check_zoned_request(s, offset, (int64_t)req->yiov.size, true);
    if (status != VIRTIO_BLK_S_OK) {
        virtio_blk_zone_done(req, status);
        return;
    }
    VirtioBlockZoneCmd *cmd = virtio_blk_zone_cmd_new(req, in_iov, in_num);
    // Goes in as the offset the guest named and is updated by the backend to the place written.
    // The backend gets its address, so it has to live in the context and not on this stack.
    cmd->append_offset = offset;
    block_acct_start(blk_get_stats(blk_of(s)), &req->acct, (int64_t)req->yiov.size,
                     BLOCK_ACCT_ZONE_APPEND);
    blk_aio_zone_append(blk_of(s), &cmd->append_offset, &req->yiov, 0,
                        virtio_blk_zone_append_complete, cmd);
}

// Parses one element and starts, queues or completes it. A return of 0 means the request has been
// taken over, and may already be freed. A return of -1 means the element was malformed and the
// device is marked broken: nothing was completed, the buffers are as they were popped, and the
// caller must detach the element and free the request.
static int virtio_blk_handle_request(VirtIOBlockReq *req, MultiReqBuffer *mrb)
{
    VirtIOBlock *s = req->dev;
    VirtIODevice *vdev = &s->parent_obj;
    BlockBackend *blk = blk_of(s);
    struct iovec *in_iov = req->elem.in_sg;
    struct iovec *out_iov = req->elem.out_sg;
    unsigned in_num = req->elem.in_num, out_num = req->elem.out_num;

    // A header to read and a status byte to write are the minimum. This also makes in_num - 1 a
    // valid index below.
    if (req->elem.out_num < 1 || req->elem.in_num < 1) {
        virtio_error(vdev, "virtio-blk missing headers");
        return -1;
    }
    uint8_t hdr[16];
    if (iov_to_buf(out_iov, out_num, 0, hdr, sizeof hdr) != sizeof hdr) {
        virtio_error(vdev, "virtio-blk request outhdr too short");
        return -1;
    }
    req->out.type = rd32(vdev, hdr);
    req->out.ioprio = rd32(vdev, hdr + 4);
    req->out.sector = rd64(vdev, hdr + 8);
    // From here out_iov holds just the payload. The header may share a buffer with data, so it is
    // cut by byte count rather than by skipping an entry.
    iov_discard_front_undoable(&out_iov, &out_num, sizeof hdr, &req->outhdr_undo);
    if (in_iov[in_num - 1].iov_len < 1) {
        virtio_error(vdev, "virtio-blk request inhdr too short");
        iov_discard_undo(&req->outhdr_undo);
        return -1;
    }
    // Length and status address are taken before the status byte is trimmed off. Afterwards in_iov
    // covers just the data area, so replies cannot overwrite the status.
    req->in_len = iov_size(in_iov, in_num);
    req->in = static_cast<uint8_t *>(in_iov[in_num - 1].iov_base) + in_iov[in_num - 1].iov_len - 1;
    iov_discard_back_undoable(in_iov, &in_num, 1, &req->inhdr_undo);

    uint32_t type = req->out.type;
    switch (type & ~(VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER)) {
    case VIRTIO_BLK_T_IN: {
        bool is_write = type & VIRTIO_BLK_T_OUT;
        req->sector_num = (int64_t)req->out.sector;
        if (is_write) {
            yavo_iovec_init_external(&req->yiov, out_iov, (int)out_num);
        } else {
            yavo_iovec_init_external(&req->yiov, in_iov, (int)in_num);
        }
        // Checked before accounting starts, so a bad range is counted as invalid and has no cookie
        // to finish.
        if (!virtio_blk_sect_range_ok(s, req->out.sector, req->yiov.size)) {
            virtio_blk_req_complete(req, VIRTIO_BLK_S_IOERR);
            block_acct_invalid(blk_get_stats(blk), is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ);
            virtio_blk_free_request(req);
            return 0;
        }
        block_acct_start(blk_get_stats(blk), &req->acct, (int64_t)req->yiov.size,
                         is_write ? BLOCK_ACCT_WRITE : BLOCK_ACCT_READ);
        // The waiting batch must go out first when it is full at 32, when the direction changes,
        // since a batch has a single is_write, or when merging is turned off, which leaves batches
        // of one.
        if (mrb->num_reqs > 0 && (mrb->num_reqs == VIRTIO_BLK_MAX_MERGE_REQS ||
                                  is_write != mrb->is_write || !s->conf.request_merging)) {
            virtio_blk_submit_multireq(s, mrb);
        }
        assert(mrb->num_reqs < VIRTIO_BLK_MAX_MERGE_REQS);
        mrb->reqs[mrb->num_reqs++] = req;
        mrb->is_write = is_write;
        break;
    }
    case VIRTIO_BLK_T_FLUSH:
        block_acct_start(blk_get_stats(blk), &req->acct, 0, BLOCK_ACCT_FLUSH);
        // Writes the guest queued ahead of the flush must reach the backend ahead of it. A waiting
        // batch of reads has nothing to flush and may stay.
        if (mrb->num_reqs > 0 && mrb->is_write) virtio_blk_submit_multireq(s, mrb);
        blk_aio_flush(blk, virtio_blk_flush_complete, req);
        break;
    case VIRTIO_BLK_T_SCSI_CMD: {
        uint8_t status = VIRTIO_BLK_S_IOERR;
        // SCSI passthrough is not carried out. If the layout has room for the 16-byte SCSI reply,
        // which sits just before the status buffer, its first word gets an error value and the
        // status is "unsupported"; otherwise the status is a plain I/O error. The counts come from
        // elem, since in_num may have dropped when the status byte was trimmed.
        if (req->elem.out_num >= 2 && req->elem.in_num >= 3 &&
            req->elem.in_sg[req->elem.in_num - 2].iov_len == 16) {
            uint8_t errors[4];
            virtio_stl_p(vdev, errors, 255);
            memcpy(req->elem.in_sg[req->elem.in_num - 2].iov_base, errors, 4);
            status = VIRTIO_BLK_S_UNSUPP;
        }
        virtio_blk_req_complete(req, status);
        virtio_blk_free_request(req);
        break;
    }
    case VIRTIO_BLK_T_GET_ID: {
        char id[VIRTIO_BLK_ID_BYTES + 1] = {};
        const char *serial = s->conf.serial ? s->conf.serial : "";
        // The reply includes the terminating zero if it fits: serial "abc" sends 4 bytes, while
        // one of 20 characters or more sends 20 bytes and no zero. A smaller guest buffer shortens
        // it further.
        size_t n = MIN(strlen(serial) + 1, (size_t)VIRTIO_BLK_ID_BYTES);
        memcpy(id, serial, MIN(strlen(serial), (size_t)VIRTIO_BLK_ID_BYTES));
        n = MIN(n, iov_size(in_iov, in_num));
        iov_from_buf(in_iov, in_num, 0, id, n);
        virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
        virtio_blk_free_request(req);
        break;
    }
    case VIRTIO_BLK_T_DISCARD & ~VIRTIO_BLK_T_OUT:
    case VIRTIO_BLK_T_WRITE_ZEROES & ~VIRTIO_BLK_T_OUT: {
        bool is_wz = (type & ~(VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER)) ==
                     (VIRTIO_BLK_T_WRITE_ZEROES & ~VIRTIO_BLK_T_OUT);
        if (!(type & VIRTIO_BLK_T_OUT)) {
            virtio_blk_req_complete(req, VIRTIO_BLK_S_UNSUPP);
            virtio_blk_free_request(req);
            break;
        }
        // Drops a barrier bit, so the completion callback sees one of two exact values.
        req->out.type = is_wz ? VIRTIO_BLK_T_WRITE_ZEROES : VIRTIO_BLK_T_DISCARD;
        return virtio_blk_handle_discard_write_zeroes(req, out_iov, out_num, is_wz);
    }
    case VIRTIO_BLK_T_ZONE_APPEND & ~VIRTIO_BLK_T_OUT:
    case VIRTIO_BLK_T_ZONE_REPORT:
    case VIRTIO_BLK_T_ZONE_OPEN:
    case VIRTIO_BLK_T_ZONE_CLOSE:
    case VIRTIO_BLK_T_ZONE_FINISH:
    case VIRTIO_BLK_T_ZONE_RESET:
    case VIRTIO_BLK_T_ZONE_RESET_ALL: {
        // Writes gathered before a zone command reach the backend first.
        if (mrb->num_reqs) virtio_blk_submit_multireq(s, mrb);
        uint32_t cmd = type & ~(VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER);
        if (cmd == (VIRTIO_BLK_T_ZONE_APPEND & ~VIRTIO_BLK_T_OUT)) {
            virtio_blk_handle_zone_append(req, out_iov, out_num, in_iov, in_num);
        } else if (cmd == VIRTIO_BLK_T_ZONE_REPORT) {
            virtio_blk_handle_zone_report(req, in_iov, in_num);
        } else {
            static const BlockZoneOp ops[] = {BLK_ZO_OPEN, BLK_ZO_CLOSE, BLK_ZO_FINISH,
                                              BLK_ZO_RESET, BLK_ZO_RESET};
            // The zone types from open to reset-all are two apart, so (cmd - 18) / 2 turns 18, 20,
            // 22, 24 and 26 into 0 to 4. The table must keep that order.
            virtio_blk_handle_zone_mgmt(req, ops[(cmd - VIRTIO_BLK_T_ZONE_OPEN) / 2],
                                        type == VIRTIO_BLK_T_ZONE_RESET_ALL);
        }
        break;
    }
    default:
        virtio_blk_req_complete(req, VIRTIO_BLK_S_UNSUPP);
        virtio_blk_free_request(req);
        break;
    }
    return 0;
}

// Pops the next element as a full request, or returns null when none is available. It sets the
// fields that the free and completion paths read, so that they hold known values even if parsing
// fails early.
static VirtIOBlockReq *virtio_blk_get_request(VirtIOBlock *s, VirtQueue *vq)
{
    auto *req = static_cast<VirtIOBlockReq *>(virtqueue_pop(vq, sizeof(VirtIOBlockReq)));
    if (req) {
        req->dev = s;
        req->vq = vq;
        req->in_len = 0;
        req->next = req->mr_next = nullptr;
        req->merged = nullptr;
    }
    return req;
}

// Drains one queue. Guest notifications are off while it pops and back on afterwards; the
// emptiness test follows the re-enabling, because a request added just before it would have raised
// no notification and would otherwise sit unnoticed.
static void virtio_blk_handle_vq(VirtIOBlock *s, VirtQueue *vq)
{
    MultiReqBuffer mrb = {};
    bool suppress = virtio_queue_get_notification(vq);
    defer_call_begin();
    do {
        if (suppress) virtio_queue_set_notification(vq, 0);
        VirtIOBlockReq *req;
        while ((req = virtio_blk_get_request(s, vq))) {
            if (virtio_blk_handle_request(req, &mrb)) {
                // The element is detached and not pushed, since a malformed request has no result
                // to give the guest.
                virtqueue_detach_element(req->vq, &req->elem, 0);
                g_free(req);
                break;
            }
        }
        if (suppress) virtio_queue_set_notification(vq, 1);
    } while (!virtio_queue_empty(vq));
    // The batch lives on this stack, so leftovers have to go out now. Submitting before
    // defer_call_end lets this last batch take part in the deferred section too.
    if (mrb.num_reqs) virtio_blk_submit_multireq(s, &mrb);
    defer_call_end();
}

static void virtio_blk_handle_output(VirtIODevice *vdev, VirtQueue *vq)
{
    virtio_blk_handle_vq(VIRTIO_BLK(vdev), vq);
}

// Requests held by a "stop" policy run again when the machine runs.
static void virtio_blk_restart_bh(void *opaque)
{
    VirtIOBlock *s = static_cast<VirtIOBlock *>(opaque);
    VirtIOBlockReq *req = s->rq, *prev = nullptr;
    // Detach the list first: a replayed request that fails again is put on s->rq, and must not be
    // mixed with the requests being walked.
    s->rq = nullptr;
    // The list holds the newest first: reverse it.
    while (req) {
        VirtIOBlockReq *next = req->next;
        req->next = prev;
        prev = req;
        req = next;
    }
    MultiReqBuffer mrb = {};
    for (req = prev; req;) {
        // Saved up front, as handling may complete and free the request.
        VirtIOBlockReq *next = req->next;
        if (virtio_blk_handle_request(req, &mrb)) {
            // The device is broken now, so this request and the ones not yet replayed are detached
            // and freed. Those handled before it are in mrb or with the backend and still get
            // submitted below.
            for (; req; req = next) {
                next = req->next;
                virtqueue_detach_element(req->vq, &req->elem, 0);
                g_free(req);
            }
            break;
        }
        req = next;
    }
    if (mrb.num_reqs) virtio_blk_submit_multireq(s, &mrb);
}

static void virtio_blk_dma_restart_cb(void *opaque, bool running, RunState state)
{
    (void)state;
    VirtIOBlock *s = static_cast<VirtIOBlock *>(opaque);
    // Leaves the replay to a bottom half, so that no I/O is started from within the state change
    // callback.
    if (running && s->rq) yavo_bh_schedule(s->restart_bh);
}

static void virtio_blk_reset(VirtIODevice *vdev)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    // Drain before emptying the list: requests finishing during the drain can still fail and be
    // put on s->rq, and would be left behind if the list were cleared first.
    blk_drain(blk_of(s));
    while (s->rq) {
        VirtIOBlockReq *req = s->rq;
        s->rq = req->next;
        virtqueue_detach_element(req->vq, &req->elem, 0);
        virtio_blk_free_request(req);
    }
    blk_set_enable_write_cache(blk_of(s), s->original_wce);
}

// Builds the guest-visible config in a local 96-byte image at fixed offsets, then copies as much
// as this device exposes. Fields of features that are not offered stay zero.
static void virtio_blk_update_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    BlockDevConf *conf = &s->conf.conf;
    BlockBackend *blk = blk_of(s);
    uint8_t c[96] = {};
    uint64_t capacity = 0;
    blk_get_geometry(blk, &capacity);
    int blk_size = (int)conf->logical_block_size;
    virtio_stq_p(vdev, c + 0, capacity);
    // Data segments per request: two descriptors are set aside for the header and the status, so a
    // queue of 256 gives 254. Without the adjustment the value is a fixed 126.
    virtio_stl_p(vdev, c + 12,
                 s->conf.seg_max_adjust ? s->conf.queue_size - 2 : 128 - 2);
    virtio_stw_p(vdev, c + 16, (uint16_t)conf->cyls);
    c[18] = (uint8_t)conf->heads;
    uint64_t length = capacity * BDRV_SECTOR_SIZE;
    // If the geometry does not divide the disk into whole logical blocks, the sectors per track
    // are rounded down to a multiple of the block size. The test on heads and secs avoids a
    // division by zero.
    if (conf->heads && conf->secs && (length / conf->heads / conf->secs) % blk_size) {
        c[19] = (uint8_t)(conf->secs & ~s->sector_mask);
    } else {
        c[19] = (uint8_t)conf->secs;
    }
    virtio_stl_p(vdev, c + 20, (uint32_t)blk_size);
    unsigned exp = 0;
    // Physical block size as a power of two of logical blocks: 4096 over 512 is 8, which halves
    // three times down to 1, so the field holds 3.
    for (uint32_t r = conf->physical_block_size / conf->logical_block_size; r > 1; r >>= 1) exp++;
    c[24] = (uint8_t)exp;
    virtio_stw_p(vdev, c + 26, (uint16_t)(conf->min_io_size / blk_size));
    virtio_stl_p(vdev, c + 28, conf->opt_io_size / blk_size);
    c[32] = blk_enable_write_cache(blk);
    virtio_stw_p(vdev, c + 34, s->conf.num_queues);
    if (virtio_host_has_feature(vdev, VIRTIO_BLK_F_DISCARD)) {
        virtio_stl_p(vdev, c + 36, s->conf.max_discard_sectors);
        virtio_stl_p(vdev, c + 40, 1);
        uint32_t gran = conf->discard_granularity;
        // Falls back to the logical block size when no granularity is set or reporting it is
        // turned off.
        if (gran == BLKCONF_DISCARD_UNSET || !s->conf.report_discard_granularity) {
            gran = conf->logical_block_size;
        }
        virtio_stl_p(vdev, c + 44, gran / BDRV_SECTOR_SIZE);
    }
    if (virtio_host_has_feature(vdev, VIRTIO_BLK_F_WRITE_ZEROES)) {
        virtio_stl_p(vdev, c + 48, s->conf.max_write_zeroes_sectors);
        virtio_stl_p(vdev, c + 52, 1);
        c[56] = 1;
    }
    const BlockLimits *bl = virtio_blk_zoned_limits(s);
    if (bl && virtio_host_has_feature(vdev, VIRTIO_BLK_F_ZONED)) {
        virtio_stl_p(vdev, c + 72, bl->zone_size / BDRV_SECTOR_SIZE);
        virtio_stl_p(vdev, c + 76, bl->max_open_zones);
        virtio_stl_p(vdev, c + 80, bl->max_active_zones);
        virtio_stl_p(vdev, c + 84, bl->max_append_sectors);
        virtio_stl_p(vdev, c + 88, (uint32_t)blk_size);
        c[92] = (uint8_t)bl->zoned;
    }
    memcpy(config, c, MIN(s->config_size, sizeof c));
}

static void virtio_blk_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    // The cache byte at offset 32 is the one field taken from a guest's write; changes to other
    // bytes have no effect.
    uint8_t wce = s->config_size > 32 ? config[32] : 0;
    blk_set_enable_write_cache(blk_of(s), wce != 0);
}

static uint64_t virtio_blk_get_features(VirtIODevice *vdev, uint64_t features, Error **errp)
{
    (void)errp;
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    features |= s->host_features;
    features |= 1ull << VIRTIO_BLK_F_SEG_MAX;
    features |= 1ull << VIRTIO_BLK_F_GEOMETRY;
    features |= 1ull << VIRTIO_BLK_F_TOPOLOGY;
    features |= 1ull << VIRTIO_BLK_F_BLK_SIZE;
    // Without VERSION_1 the device acts as a legacy one: it offers the SCSI bit and withdraws
    // ANY_LAYOUT.
    if (!(features & (1ull << VIRTIO_F_VERSION_1))) {
        features |= 1ull << VIRTIO_BLK_F_SCSI;
        features &= ~(1ull << VIRTIO_F_ANY_LAYOUT);
    }
    // Flush is offered when the cache is on, and also when the guest may turn it on later through
    // the config space, since it would then need a way to flush.
    if (blk_enable_write_cache(blk_of(s)) ||
        (s->conf.x_enable_wce_if_config_wce && (features & (1ull << VIRTIO_BLK_F_CONFIG_WCE)))) {
        features |= 1ull << VIRTIO_BLK_F_FLUSH;
    }
    if (!blk_is_writable(blk_of(s))) features |= 1ull << VIRTIO_BLK_F_RO;
    if (s->conf.num_queues > 1) features |= 1ull << VIRTIO_BLK_F_MQ;
    return features;
}

static int virtio_blk_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK)) return 0;
    // Acts once the driver reports ready, when the accepted features are known. A guest that
    // cannot control the cache itself gets it on just if it accepted flush; otherwise the cache is
    // turned off, as such a guest would have no means of making its writes durable.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_CONFIG_WCE)) {
        blk_set_enable_write_cache(blk_of(s), virtio_vdev_has_feature(vdev, VIRTIO_BLK_F_FLUSH));
    }
    return 0;
}

// Writes the held requests as a list: a 1 byte before each entry and a 0 byte at the end. The
// queue index is added just with more than one queue, so source and destination must agree on
// whether num_queues exceeds 1.
static void virtio_blk_save_device(VirtIODevice *vdev, YAVOFile *f)
{
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    for (VirtIOBlockReq *req = s->rq; req; req = req->next) {
        yavo_put_byte(f, 1);
        if (s->conf.num_queues > 1) yavo_put_be32(f, virtio_get_queue_index(req->vq));
        yavo_put_virtqueue_element(vdev, f, &req->elem);
    }
    yavo_put_byte(f, 0);
}

static int virtio_blk_load_device(VirtIODevice *vdev, YAVOFile *f, int version_id)
{
    (void)version_id;
    VirtIOBlock *s = VIRTIO_BLK(vdev);
    while (yavo_get_byte(f)) {
        if (yavo_file_get_error(f)) return -EINVAL;
        unsigned nvq = 0;
        if (s->conf.num_queues > 1) {
            nvq = yavo_get_be32(f);
            // The index comes from the migration stream, so it is checked against the queues
            // realize added before it is used to look one up.
            if (nvq >= s->conf.num_queues) {
                error_report("Invalid virtqueue index in request list: %#x", nvq);
                return -1;
            }
        }
        auto *req = static_cast<VirtIOBlockReq *>(
            yavo_get_virtqueue_element(vdev, f, sizeof(VirtIOBlockReq)));
        if (!req) return -EINVAL;
        req->dev = s;
        req->vq = virtio_get_queue(vdev, (int)nvq);
        req->next = s->rq;
        s->rq = req;
    }
    return yavo_file_get_error(f);
}

static void virtio_blk_resize_bh(void *opaque)
{
    virtio_notify_config(static_cast<VirtIODevice *>(opaque));
}

static void virtio_blk_resize(void *opaque)
{
    VirtIODevice *vdev = static_cast<VirtIODevice *>(opaque);
    // Defers the config notification to a one-shot bottom half on the main context, so it does not
    // run inside the backend's resize callback.
    aio_bh_schedule_oneshot(yavo_get_aio_context(), virtio_blk_resize_bh, vdev);
}

static const BlockDevOps virtio_block_ops = {
    .resize_cb = virtio_blk_resize,
};

// Maps a feature to the end of its config fields: the last discard field is 4 bytes at 44, giving
// 48, and the write zeroes flag is 1 byte at 56, giving 57. A field moved in
// virtio_blk_update_config needs its entry changed too. The zero entry ends the table.
static const VirtioFeatureSizeEnd virtio_blk_feature_sizes[] = {
    {1ull << VIRTIO_BLK_F_DISCARD, 48},
    {1ull << VIRTIO_BLK_F_WRITE_ZEROES, 57},
    {1ull << VIRTIO_BLK_F_ZONED, 96},
    {0, 0},
};

static const VirtioConfigSizeRule virtio_blk_cfg_size_params = {
    .min_size = 36,
    .max_size = 96,
    .feature_sizes = virtio_blk_feature_sizes,
};

// The property and backend checks come first and return before any queue, bottom half or handler
// exists, so a failure there leaves nothing to undo.
static void virtio_blk_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOBlock *s = VIRTIO_BLK(dev);
    VirtIOBlkConf *conf = &s->conf;
    BlockBackend *blk = conf->conf.blk;

    if (!blk) {
        error_setg(errp, "drive property not set");
        return;
    }
    if (!blk_is_inserted(blk)) {
        error_setg(errp, "Device needs media, but drive is empty");
        return;
    }
    if (conf->num_queues == 0xffff) conf->num_queues = 1;
    if (!conf->num_queues) {
        error_setg(errp, "num-queues property must be larger than 0");
        return;
    }
    if (conf->queue_size <= 2) {
        error_setg(errp, "invalid queue-size property (%u), must be > 2", conf->queue_size);
        return;
    }
    // A power of two has a single bit set, so value & (value - 1) is 0: 256 & 255 is 0, while 300
    // & 299 is not.
    if (conf->queue_size & (conf->queue_size - 1) || conf->queue_size > VIRTIO_BLK_MAX_QUEUE_SIZE) {
        error_setg(errp, "invalid queue-size property (%u), must be a power of 2 (max %d)",
                   conf->queue_size, VIRTIO_BLK_MAX_QUEUE_SIZE);
        return;
    }
    if (conf->iothread) {
        // Queues are served by the main loop in this build.
        error_setg(errp, "device is incompatible with iothread (transport does not support notifiers)");
        return;
    }
    if (!blkconf_apply_backend_options(&conf->conf, !blk_supports_write_perm(blk), true, errp)) {
        return;
    }
    // Taken after the backend options are applied, so that reset returns to the configured cache
    // mode and not to the one before it.
    s->original_wce = blk_enable_write_cache(blk);
    if (!blkconf_geometry(&conf->conf, nullptr, 65535, 255, 255, errp)) return;
    if (!blkconf_blocksizes(&conf->conf, errp)) return;
    if ((s->host_features & (1ull << VIRTIO_BLK_F_DISCARD)) &&
        (!conf->max_discard_sectors || conf->max_discard_sectors > VIRTIO_BLK_MAX_DISCARD_SECTORS)) {
        error_setg(errp, "invalid max-discard-sectors property (%u), must be between 1 and %d",
                   conf->max_discard_sectors, VIRTIO_BLK_MAX_DISCARD_SECTORS);
        return;
    }
    if ((s->host_features & (1ull << VIRTIO_BLK_F_WRITE_ZEROES)) &&
        (!conf->max_write_zeroes_sectors ||
         conf->max_write_zeroes_sectors > VIRTIO_BLK_MAX_DISCARD_SECTORS)) {
        error_setg(errp, "invalid max-write-zeroes-sectors property (%u), must be between 1 and %d",
                   conf->max_write_zeroes_sectors, VIRTIO_BLK_MAX_DISCARD_SECTORS);
        return;
    }
    // A zoned backend offers the zone commands; a host-managed one cannot
    // discard (its zones are reset instead).
    if (virtio_blk_zoned_limits(s)) {
        s->host_features |= 1ull << VIRTIO_BLK_F_ZONED;
        if (virtio_blk_zoned_limits(s)->zoned == BLK_Z_HM) {
            s->host_features &= ~(1ull << VIRTIO_BLK_F_DISCARD);
        }
    } else {
        s->host_features &= ~(1ull << VIRTIO_BLK_F_ZONED);
    }
    // The size depends on the final feature bits, so this must follow the zoned and discard
    // changes above, and virtio_init needs the result.
    s->config_size = virtio_get_config_size(&virtio_blk_cfg_size_params, s->host_features);
    virtio_init(vdev, 2, s->config_size);
    s->rq = nullptr;
    s->sector_mask = (unsigned short)((conf->conf.logical_block_size / BDRV_SECTOR_SIZE) - 1);
    for (unsigned i = 0; i < conf->num_queues; i++) {
        virtio_add_queue(vdev, conf->queue_size, virtio_blk_handle_output);
    }
    s->restart_bh = yavo_bh_new(virtio_blk_restart_bh, s);
    s->change = yavo_add_vm_change_state_handler(virtio_blk_dma_restart_cb, s);
    blk_set_dev_ops(blk, &virtio_block_ops, s);
    blk_iostatus_enable(blk);
    add_boot_device_lchs(dev, "/disk@0,0", conf->conf.lcyls, conf->conf.lheads, conf->conf.lsecs);
}

// Drains first, so that no completion callback runs against queues or a bottom half that have been
// deleted. The state change handler goes before the bottom half it schedules.
static void virtio_blk_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOBlock *s = VIRTIO_BLK(dev);
    blk_drain(blk_of(s));
    del_boot_device_lchs(dev, "/disk@0,0");
    for (unsigned i = 0; i < s->conf.num_queues; i++) virtio_del_queue(vdev, (int)i);
    yavo_del_vm_change_state_handler(s->change);
    yavo_bh_delete(s->restart_bh);
    blk_set_dev_ops(blk_of(s), nullptr, nullptr);
    virtio_cleanup(vdev);
}

static void virtio_blk_instance_init(Object *obj)
{
    VirtIOBlock *s = VIRTIO_BLK(obj);
    device_add_bootindex_property(obj, &s->conf.conf.bootindex, "bootindex", "/disk@0,0",
                                  DEVICE(obj));
}

static const SavedStateField vmstate_virtio_blk_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};
static const SavedStateDescription vmstate_virtio_blk = {
    .name = "virtio-blk",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_virtio_blk_fields,
};

static const DeviceProperty virtio_blk_properties[] = {
    DEFINE_BLOCK_PROPERTIES(VirtIOBlock, conf.conf),
    DEFINE_BLOCK_ERROR_PROPERTIES(VirtIOBlock, conf.conf),
    DEFINE_BLOCK_CHS_PROPERTIES(VirtIOBlock, conf.conf),
    DEFINE_PROP_STRING("serial", VirtIOBlock, conf.serial),
    DEFINE_PROP_BIT64("config-wce", VirtIOBlock, host_features, VIRTIO_BLK_F_CONFIG_WCE, true),
    DEFINE_PROP_BIT("request-merging", VirtIOBlock, conf.request_merging, 0, true),
    DEFINE_PROP_UINT16("num-queues", VirtIOBlock, conf.num_queues, 0xffff),
    DEFINE_PROP_UINT16("queue-size", VirtIOBlock, conf.queue_size, 256),
    DEFINE_PROP_BOOL("seg-max-adjust", VirtIOBlock, conf.seg_max_adjust, true),
    DEFINE_PROP_LINK("iothread", VirtIOBlock, conf.iothread, "iothread", Object *),
    DEFINE_PROP_BIT64("discard", VirtIOBlock, host_features, VIRTIO_BLK_F_DISCARD, true),
    DEFINE_PROP_BOOL("report-discard-granularity", VirtIOBlock, conf.report_discard_granularity, true),
    DEFINE_PROP_BIT64("write-zeroes", VirtIOBlock, host_features, VIRTIO_BLK_F_WRITE_ZEROES, true),
    DEFINE_PROP_UINT32("max-discard-sectors", VirtIOBlock, conf.max_discard_sectors,
                       VIRTIO_BLK_MAX_DISCARD_SECTORS),
    DEFINE_PROP_UINT32("max-write-zeroes-sectors", VirtIOBlock, conf.max_write_zeroes_sectors,
                       VIRTIO_BLK_MAX_DISCARD_SECTORS),
    DEFINE_PROP_BOOL("x-enable-wce-if-config-wce", VirtIOBlock, conf.x_enable_wce_if_config_wce, true),
};

static void virtio_blk_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_blk_properties);
    dc->vmsd = &vmstate_virtio_blk;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    vdc->realize = virtio_blk_device_realize;
    vdc->unrealize = virtio_blk_device_unrealize;
    vdc->get_config = virtio_blk_update_config;
    vdc->set_config = virtio_blk_set_config;
    vdc->get_features = virtio_blk_get_features;
    vdc->set_status = virtio_blk_set_status;
    vdc->reset = virtio_blk_reset;
    vdc->save = virtio_blk_save_device;
    vdc->load = virtio_blk_load_device;
}

// --- PCI proxy ---

typedef struct VirtIOBlkPCI {
    VirtioPCIProxy parent_obj;
    VirtIOBlock vdev;
} VirtIOBlkPCI;

static void virtio_blk_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOBlkPCI *dev = reinterpret_cast<VirtIOBlkPCI *>(vpci_dev);
    VirtIOBlkConf *conf = &dev->vdev.conf;
    // The queue count is fixed before the inner device is realized, which would otherwise turn the
    // unset value into 1. The vectors follow from it, one per queue plus one more: 4 queues give
    // 5. That is why the order of these two lines matters.
    if (conf->num_queues == 0xffff) conf->num_queues = (uint16_t)virtio_pci_optimal_num_queues(0);
    if (vpci_dev->nvectors == DEV_NVECTORS_UNSPECIFIED) vpci_dev->nvectors = conf->num_queues + 1u;
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_blk_pci_properties[] = {
    DEFINE_PROP_UINT32("class", VirtioPCIProxy, class_code, 0),
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(DEV_NVECTORS_UNSPECIFIED),
};

static void virtio_blk_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    device_class_set_props(dc, virtio_blk_pci_properties);
    k->realize = virtio_blk_pci_realize;
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_BLOCK;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0100;
}

static void virtio_blk_pci_instance_init(Object *obj)
{
    VirtIOBlkPCI *dev = reinterpret_cast<VirtIOBlkPCI *>(obj);
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_BLK);
    // Lets bootindex be set on the PCI device, although the value is stored in the inner one.
    object_property_add_alias(obj, "bootindex", OBJECT(&dev->vdev), "bootindex");
}

static void virtio_blk_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_BLK,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIOBlock),
        .instance_init = virtio_blk_instance_init,
        .class_init = virtio_blk_class_init,
    };
    type_register_static(&info);
    static const VirtioPCITypeSet pci = {
        .base_name = "virtio-blk-pci-base",
        .generic_name = "virtio-blk-pci",
        .transitional_name = "virtio-blk-pci-transitional",
        .non_transitional_name = "virtio-blk-pci-non-transitional",
        .instance_size = sizeof(VirtIOBlkPCI),
        .instance_init = virtio_blk_pci_instance_init,
        .class_init = virtio_blk_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_blk_register_types)

TRACE_EVENT_DEFINE(virtio_blk_handle_zone_report, true)
TRACE_EVENT_DEFINE(virtio_blk_zone_report_complete, true)
TRACE_EVENT_DEFINE(virtio_blk_handle_zone_mgmt, true)
TRACE_EVENT_DEFINE(virtio_blk_handle_zone_reset_all, true)
TRACE_EVENT_DEFINE(virtio_blk_zone_mgmt_complete, true)
TRACE_EVENT_DEFINE(virtio_blk_handle_zone_append, true)
TRACE_EVENT_DEFINE(virtio_blk_zone_append_complete, true)

static TraceEvent *virtio_blk_trace_events[] = {
    &_TRACE_virtio_blk_handle_zone_report_EVENT,    &_TRACE_virtio_blk_zone_report_complete_EVENT,
    &_TRACE_virtio_blk_handle_zone_mgmt_EVENT,      &_TRACE_virtio_blk_handle_zone_reset_all_EVENT,
    &_TRACE_virtio_blk_zone_mgmt_complete_EVENT,    &_TRACE_virtio_blk_handle_zone_append_EVENT,
    &_TRACE_virtio_blk_zone_append_complete_EVENT,  nullptr};

// Registers the null-terminated event table above. A new event needs a declaration in the header,
// a definition and an entry before the null in this table.
static void virtio_blk_register_trace(void)
{
    trace_event_register_group(virtio_blk_trace_events);
}

trace_init(virtio_blk_register_trace)
