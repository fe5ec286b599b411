// "virtio-scsi-device": the virtio SCSI host adapter. Command queues turn
// each element into a request on the device's SCSI bus; the control queue
// carries task management and notification queries; the event queue
// tells the driver about plugged and removed disks and capacity changes.
// "virtio-scsi-pci" is its PCI proxy. All queues are served by the main
// loop.
//
// Everything in the rings is guest input: header sizes, LUN addresses,
// data directions and lengths are checked before a SCSI request is made.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "hw/core/ydev-properties.h"
#include "hw/scsi/scsi.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/dma.h"
#include "util/aio-wait.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"

// Commands flow from a ring element to a VirtioScsiReq, which parse_req splits into a header copy,
// a response vector and a data scatter list. The command handler prepares a batch of SCSI requests
// and submits them afterwards; the bus then calls back through virtio_scsi_scsi_info, and
// completion, failure or cancellation writes the reply and frees the request. Control requests
// reuse the same request type and usually answer at once, but an abort waits on a counter until
// the cancelled commands have reported. The negotiated sense and CDB sizes, the reset depth and
// the lost-event flag are shared through VirtioScsi. Realize must add the control and event queues
// before the command queues, since migration derives queue numbers from that order.
#define TYPE_VIRTIO_SCSI_COMMON "virtio-scsi-common"
#define TYPE_VIRTIO_SCSI "virtio-scsi-device"

// Sentinel for "not chosen by the user". The PCI proxy replaces it with a computed count; a device
// realized without that proxy falls back to one queue.
#define VIRTIO_SCSI_AUTO_NUM_QUEUES 0xffffffffu
// With the control and event queues added, 1022 command queues make 1024 queues in total.
#define VIRTIO_SCSI_MAX_NUM_QUEUES 1022
#define VIRTIO_SCSI_VQ_SIZE_MAX 1024
// With these defaults a command header is 19 + 32 = 51 bytes and a response is 12 + 96 = 108
// bytes. The driver can change both through the config space, and reset restores them.
#define VIRTIO_SCSI_SENSE_DEFAULT 96
#define VIRTIO_SCSI_CDB_DEFAULT 32
#define VIRTIO_SCSI_MAX_CHANNEL 0
#define VIRTIO_SCSI_MAX_TARGET 255
#define VIRTIO_SCSI_MAX_LUN 16383

// These are bit numbers, not masks. Only bits 1 and 2 have properties here that offer them, and a
// command carrying data in both directions is answered with FAILURE.
enum {
    VIRTIO_SCSI_F_INOUT = 0,
    VIRTIO_SCSI_F_HOTPLUG = 1,
    VIRTIO_SCSI_F_CHANGE = 2,
};

enum {
    VIRTIO_SCSI_S_OK = 0,
    VIRTIO_SCSI_S_OVERRUN = 1,
    VIRTIO_SCSI_S_ABORTED = 2,
    VIRTIO_SCSI_S_BAD_TARGET = 3,
    VIRTIO_SCSI_S_RESET = 4,
    VIRTIO_SCSI_S_BUSY = 5,
    VIRTIO_SCSI_S_TRANSPORT_FAILURE = 6,
    VIRTIO_SCSI_S_TARGET_FAILURE = 7,
    VIRTIO_SCSI_S_NEXUS_FAILURE = 8,
    VIRTIO_SCSI_S_FAILURE = 9,
    VIRTIO_SCSI_S_FUNCTION_SUCCEEDED = 10,
    VIRTIO_SCSI_S_FUNCTION_REJECTED = 11,
    VIRTIO_SCSI_S_INCORRECT_LUN = 12,
};

enum {
    VIRTIO_SCSI_T_TMF = 0,
    VIRTIO_SCSI_T_AN_QUERY = 1,
    VIRTIO_SCSI_T_AN_SUBSCRIBE = 2,
};

enum {
    VIRTIO_SCSI_T_TMF_ABORT_TASK = 0,
    VIRTIO_SCSI_T_TMF_ABORT_TASK_SET = 1,
    VIRTIO_SCSI_T_TMF_CLEAR_ACA = 2,
    VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET = 3,
    VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET = 4,
    VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET = 5,
    VIRTIO_SCSI_T_TMF_QUERY_TASK = 6,
    VIRTIO_SCSI_T_TMF_QUERY_TASK_SET = 7,
};

#define VIRTIO_SCSI_T_NO_EVENT 0
#define VIRTIO_SCSI_T_TRANSPORT_RESET 1
#define VIRTIO_SCSI_T_PARAM_CHANGE 3
// A flag combined with the event code by OR, so a transport reset that follows a loss is sent as
// 0x80000001.
#define VIRTIO_SCSI_T_EVENTS_MISSED 0x80000000u
#define VIRTIO_SCSI_EVT_RESET_RESCAN 1
#define VIRTIO_SCSI_EVT_RESET_REMOVED 2

typedef struct VirtioScsiConf {
    uint32_t num_queues;
    uint32_t virtqueue_size;
    bool seg_max_adjust;
    uint32_t max_sectors;
    uint32_t cmd_per_lun;
    Object *iothread;
} VirtioScsiConf;

typedef struct VirtioScsi {
    VirtIODevice parent_obj;
    VirtioScsiConf conf;
    // Changed by the driver through set_config, which keeps sense_size below 65536 and cdb_size
    // below 256. Both decide where a command's header and response end and its data begins.
    uint32_t sense_size;
    uint32_t cdb_size;
    VirtQueue *control_queue;
    VirtQueue *event_queue;
    VirtQueue **command_queues;
    SCSIBusState bus;
    // Above zero while a reset is running, so commands cancelled by it are answered RESET instead
    // of ABORTED. It is a counter so that overlapping resets don't clear each other's mark.
    int reset_depth;
    // Set when an event found no buffer in the event queue; the next event that gets one carries
    // the missed flag.
    bool events_lost;
    uint32_t offered_features;
} VirtioScsi;

// The largest header a request copies: a command header with a 255-byte
// CDB area, or a 24-byte task-management request.
#define VIRTIO_SCSI_REQ_HDR_MAX (19 + 255)

// One ring element in flight. elem must stay the first member, because virtqueue_pop and the
// migration loader allocate the whole struct and hand it back as an element. The struct owns its
// two vectors and, once sreq is set, one reference on the SCSI request.
typedef struct VirtioScsiReq {
    VirtQueueElement elem;
    VirtioScsi *dev;
    // The queue the element was popped from; its reply must be pushed to the same one.
    VirtQueue *vq;
    DmaScatterList data_sglist;
    YAVOIOVector resp_iov;
    // Zeroed by init from here on.
    int pending_parts;
    // The order of members matters: init clears everything from pending_parts to the end with one
    // memset, so a member placed below it starts as zero and one placed above it must be set up
    // explicitly.
    SCSIReq *sreq;
    // Number of bytes of resp to copy to the guest. parse_req first sets it to the full response
    // size, which for commands includes the sense area that resp cannot hold.
    size_t resp_size;
    // Direction of the data found in the ring; the zeroed value stays when the element carries no
    // data.
    int mode;
    // Fits the fixed part of the replies built here: 12 bytes for a command, 1 for task
    // management, 5 for a notification query and 16 for an event. Sense data goes straight to
    // resp_iov.
    uint8_t resp[16];
    uint8_t req[VIRTIO_SCSI_REQ_HDR_MAX];
} VirtioScsiReq;

#define VIRTIO_SCSI(obj) OBJECT_CHECK(VirtioScsi, (obj), TYPE_VIRTIO_SCSI)

// Ring and config fields go through these helpers because their byte order depends on the virtio
// device, not just on the host.
static uint32_t rd32(VirtioScsi *s, const uint8_t *p) { return virtio_ldl_p(&s->parent_obj, p); }
static void wr32(VirtioScsi *s, uint8_t *p, uint32_t v) { virtio_stl_p(&s->parent_obj, p, v); }

// Runs on memory that already holds a filled-in element, so it must not clear the struct from the
// start.
static void virtio_scsi_init_req(VirtioScsi *s, VirtQueue *vq, VirtioScsiReq *req)
{
    req->dev = s;
    req->vq = vq;
    yavo_sglist_init(&req->data_sglist, OBJECT(s), 8, s->parent_obj.dma_as);
    yavo_iovec_init(&req->resp_iov, 1);
    memset(&req->pending_parts, 0, sizeof(*req) - offsetof(VirtioScsiReq, pending_parts));
}

static void virtio_scsi_free_req(VirtioScsiReq *req)
{
    yavo_iovec_destroy(&req->resp_iov);
    yavo_sglist_destroy(&req->data_sglist);
    g_free(req);
}

// Sends the reply and frees the request, so callers must not touch req afterwards. The response
// bytes are copied before the push, because the guest may read the buffer as soon as the element
// is on the used ring.
static void virtio_scsi_complete_req(VirtioScsiReq *req)
{
    VirtioScsi *s = req->dev;
    yavo_iovec_from_buf(&req->resp_iov, 0, req->resp, req->resp_size);
    virtqueue_push(req->vq, &req->elem, (unsigned)(req->data_sglist.size + req->resp_iov.size));
    virtio_notify(&s->parent_obj, req->vq);
    if (req->sreq) {
        // The SCSI request can outlive this one when others hold references. Clearing the link
        // makes later cancel and scatter-list callbacks see null instead of freed memory.
        req->sreq->hba_private = nullptr;
        scsi_req_unref(req->sreq);
    }
    virtio_scsi_free_req(req);
}

static void virtio_scsi_complete_cmd_req(VirtioScsiReq *req)
{
    // Cuts the size back from 12 + sense_size, by default 108, to the fixed 12 bytes. Copying the
    // parsed size would read past the 16-byte resp array.
    req->resp_size = 12;
    virtio_scsi_complete_req(req);
}

// For elements too malformed to answer: puts the device in its error state, takes the element back
// without a used entry, so the guest gets no reply, and frees req.
static void virtio_scsi_bad_req(VirtioScsiReq *req)
{
    virtio_error(&req->dev->parent_obj, "wrong size for virtio-scsi headers");
    virtqueue_detach_element(req->vq, &req->elem, 0);
    virtio_scsi_free_req(req);
}

static VirtioScsiReq *virtio_scsi_pop_req(VirtioScsi *s, VirtQueue *vq)
{
    VirtioScsiReq *req = (VirtioScsiReq *)virtqueue_pop(vq, sizeof(VirtioScsiReq));
    if (req) virtio_scsi_init_req(s, vq, req);
    return req;
}

// Adds the guest ranges of the buffers after their first skip bytes.
static size_t sgl_concat(DmaScatterList *sg, const hwaddr *addr, const struct iovec *iov,
                         unsigned num, size_t skip)
{
    size_t copied = 0;
    for (unsigned i = 0; i < num; i++) {
        // A buffer that ends exactly at the skip point is dropped too, so no empty range is added.
        // With skip 51, buffers of 51 and 4096 bytes give one range of 4096; a single buffer of
        // 4147 bytes gives its last 4096.
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        yavo_sglist_add(sg, addr[i] + skip, iov[i].iov_len - skip);
        copied += iov[i].iov_len - skip;
        skip = 0;
    }
    return copied;
}

enum { PARSE_OK = 0, PARSE_SHORT = -1, PARSE_INOUT = -2 };

// Copies the header from the device-readable buffers, maps the response onto the start of the
// writable ones and treats what remains as data. PARSE_SHORT means a header or response area is
// too small. PARSE_INOUT is returned after resp_iov is ready, so that case can still be answered.
static int virtio_scsi_parse_req(VirtioScsiReq *req, unsigned req_size, unsigned resp_size)
{
    VirtIODevice *vdev = &req->dev->parent_obj;
    // Holds for commands because set_config limits the CDB to 255 bytes, giving at most 19 + 255 =
    // 274, the size of the array.
    assert(req_size <= sizeof(req->req));
    if (iov_to_buf(req->elem.out_sg, req->elem.out_num, 0, req->req, req_size) < req_size) {
        return PARSE_SHORT;
    }
    if (yavo_iovec_concat_iov(&req->resp_iov, req->elem.in_sg, req->elem.in_num, 0, resp_size) <
        resp_size) {
        return PARSE_SHORT;
    }
    req->resp_size = resp_size;
    size_t out_skip = req_size, in_skip = resp_size;
    if (!virtio_vdev_has_feature(vdev, VIRTIO_F_ANY_LAYOUT)) {
        // Without ANY_LAYOUT the header has the first buffer to itself, however long it is. With a
        // 51-byte header in a 64-byte first buffer, data starts at the second buffer and the 13
        // spare bytes are not data.
        if (req->elem.out_num) out_skip = MAX((size_t)req_size, req->elem.out_sg[0].iov_len);
        if (req->elem.in_num) in_skip = MAX((size_t)resp_size, req->elem.in_sg[0].iov_len);
    }
    size_t out = sgl_concat(&req->data_sglist, req->elem.out_addr, req->elem.out_sg,
                            req->elem.out_num, out_skip);
    size_t in = sgl_concat(&req->data_sglist, req->elem.in_addr, req->elem.in_sg, req->elem.in_num,
                           in_skip);
    // Both directions share one scatter list and one mode, so a request with data on both sides
    // can't be represented.
    if (out && in) return PARSE_INOUT;
    if (out) req->mode = SCSI_XFER_TO_DEV;
    if (in) req->mode = SCSI_XFER_FROM_DEV;
    return PARSE_OK;
}

// The device a LUN address names (with a reference), or none.
static SCSIDevice *virtio_scsi_device_get(VirtioScsi *s, const uint8_t *lun)
{
    // Byte 0 must be 1 and byte 1 is the target. Bytes 2 and 3 hold the LUN, with byte 2 either 0
    // or in 0x40 to 0x7f. For 01 05 41 02 the target is 5 and the LUN is 0x4102 & 0x3fff = 258.
    // The caller must drop the returned reference.
    if (lun[0] != 1) return nullptr;
    if (lun[2] != 0 && !(lun[2] >= 0x40 && lun[2] < 0x80)) return nullptr;
    return scsi_device_get(&s->bus, 0, lun[1], (((int)lun[2] << 8) | lun[3]) & 0x3fff);
}

// Does no checking of its own; it is used once virtio_scsi_device_get has accepted the same eight
// bytes.
static int virtio_scsi_get_lun(const uint8_t *lun) { return (((int)lun[2] << 8) | lun[3]) & 0x3fff; }

// Reads the tag of a command header, at offset 8. A task-management header has its LUN there and
// its tag at offset 16, so code handling those copies the tag itself. The bytes are only compared
// for equality, so they need no swapping.
static uint64_t req_tag(const VirtioScsiReq *req)
{
    uint64_t t;
    memcpy(&t, req->req + 8, 8);
    return t;
}

// ---------------------------------------------------------------------------
// Command queues

static void virtio_scsi_handle_cmd(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    GPtrArray *batch = g_ptr_array_new();
    bool notify = virtio_queue_get_notification(vq);
    bool broken = false;
    do {
        uint32_t cdb_size = s->cdb_size;
        // Guest kicks are not needed while the ring is being drained. They are turned on again
        // before the emptiness test in the loop condition, so an element added in between is found
        // by the test or announced by a kick.
        if (notify) virtio_queue_set_notification(vq, 0);
        VirtioScsiReq *req;
        while (!broken && (req = virtio_scsi_pop_req(s, vq))) {
            int rc = virtio_scsi_parse_req(req, 19 + cdb_size, 12 + s->sense_size);
            if (rc == PARSE_INOUT) {
                // The ring is still consistent here, so only this command fails and draining goes
                // on.
                req->resp[11] = VIRTIO_SCSI_S_FAILURE;
                virtio_scsi_complete_cmd_req(req);
                continue;
            }
            if (rc == PARSE_SHORT) {
                virtio_scsi_bad_req(req);
                // Unwinds the prepared requests: each gives up its deferred-call section and its
                // two references, the one taken for the batch and the one it holds itself. Their
                // elements are detached unanswered, since the device is now in its error state.
                for (guint i = 0; i < batch->len; i++) {
                    VirtioScsiReq *b = (VirtioScsiReq *)g_ptr_array_index(batch, i);
                    defer_call_end();
                    scsi_req_unref(b->sreq);
                    scsi_req_unref_detach_hba(b->sreq);
                    b->sreq = nullptr;
                    virtqueue_detach_element(b->vq, &b->elem, 0);
                    virtio_scsi_free_req(b);
                }
                // Emptying the batch makes the submission loop below do nothing after a failure.
                g_ptr_array_set_size(batch, 0);
                broken = true;
                break;
            }
            SCSIDevice *d = virtio_scsi_device_get(s, req->req);
            if (!d) {
                req->resp[11] = VIRTIO_SCSI_S_BAD_TARGET;
                virtio_scsi_complete_cmd_req(req);
                continue;
            }
            // The last argument becomes hba_private, which is how the bus callbacks find their way
            // back to the ring request. The tag is cut to 32 bits here, while the task-management
            // code compares all 64 bits from the header copy.
            req->sreq = scsi_req_new(d, (uint32_t)req_tag(req), (uint32_t)virtio_scsi_get_lun(req->req),
                                     req->req + 19, cdb_size, req);
            // The length and direction come from the CDB, while the buffers come from the ring. A
            // read of 4096 bytes with only 512 bytes of writable data, or with readable data
            // instead, is answered OVERRUN. Commands without a transfer skip the check, so surplus
            // buffers are accepted.
            if (req->sreq->cmd.mode != SCSI_XFER_NONE &&
                (req->sreq->cmd.mode != req->mode || req->sreq->cmd.xfer > req->data_sglist.size)) {
                req->resp[11] = VIRTIO_SCSI_S_OVERRUN;
                virtio_scsi_complete_cmd_req(req);
                object_unref(d);
                continue;
            }
            // A second reference for the batch, dropped after submission. The first belongs to req
            // and goes away when the command completes.
            scsi_req_ref(req->sreq);
            // Opens one deferred section per batched request. Each must be closed once, either
            // after its submission or in the unwinding above.
            defer_call_begin();
            object_unref(d);
            g_ptr_array_add(batch, req);
        }
        if (notify) virtio_queue_set_notification(vq, 1);
    } while (!broken && notify && !virtio_queue_empty(vq));
    for (guint i = 0; i < batch->len; i++) {
        VirtioScsiReq *req = (VirtioScsiReq *)g_ptr_array_index(batch, i);
        // Taken out of req beforehand because the command may complete during enqueue, and
        // completion frees req. From here on only sreq is used, kept alive by the batch reference.
        SCSIReq *sreq = req->sreq;
        if (scsi_req_enqueue(sreq)) scsi_req_continue(sreq);
        defer_call_end();
        scsi_req_unref(sreq);
    }
    g_ptr_array_free(batch, TRUE);
}

static void virtio_scsi_command_complete(SCSIReq *r, size_t resid)
{
    VirtioScsiReq *req = (VirtioScsiReq *)r->hba_private;
    // A cancelled request gets its one reply from virtio_scsi_request_cancelled; answering here as
    // well would push the element twice.
    if (r->io_canceled) return;
    VirtioScsi *s = req->dev;
    uint8_t sense[SCSI_SENSE_BUF_SIZE];
    req->resp[11] = VIRTIO_SCSI_S_OK;
    req->resp[10] = (uint8_t)r->status;
    if (r->status == GOOD) {
        // The residual count is reported only with GOOD status; otherwise the field is zero and
        // the sense length is filled in.
        wr32(s, req->resp + 4, (uint32_t)resid);
    } else {
        wr32(s, req->resp + 4, 0);
        int len = scsi_req_get_sense(r, sense, sizeof sense);
        // Sense data follows the 12 fixed bytes and is cut to what the driver reserved. With a
        // 108-byte response area at most 96 bytes are written, and the length field reports the
        // number actually copied.
        size_t room = req->resp_iov.size > 12 ? req->resp_iov.size - 12 : 0;
        size_t n = MIN((size_t)len, room);
        yavo_iovec_from_buf(&req->resp_iov, 12, sense, n);
        wr32(s, req->resp, (uint32_t)n);
    }
    virtio_scsi_complete_cmd_req(req);
}

// Handles commands that failed in the host before giving a SCSI status. The host status is mapped
// to a virtio response code and the SCSI status byte is left at zero.
static void virtio_scsi_command_failed(SCSIReq *r)
{
    VirtioScsiReq *req = (VirtioScsiReq *)r->hba_private;
    if (r->io_canceled) return;
    uint8_t resp;
    switch (r->host_status) {
    case SCSI_HOST_NO_LUN:
        resp = VIRTIO_SCSI_S_INCORRECT_LUN;
        break;
    case SCSI_HOST_BUSY:
        resp = VIRTIO_SCSI_S_BUSY;
        break;
    case SCSI_HOST_TIME_OUT:
    case SCSI_HOST_ABORTED:
        resp = VIRTIO_SCSI_S_ABORTED;
        break;
    case SCSI_HOST_BAD_RESPONSE:
        resp = VIRTIO_SCSI_S_BAD_TARGET;
        break;
    case SCSI_HOST_RESET:
        resp = VIRTIO_SCSI_S_RESET;
        break;
    case SCSI_HOST_TRANSPORT_DISRUPTED:
        resp = VIRTIO_SCSI_S_TRANSPORT_FAILURE;
        break;
    case SCSI_HOST_TARGET_FAILURE:
        resp = VIRTIO_SCSI_S_TARGET_FAILURE;
        break;
    case SCSI_HOST_RESERVATION_ERROR:
        resp = VIRTIO_SCSI_S_NEXUS_FAILURE;
        break;
    default:
        resp = VIRTIO_SCSI_S_FAILURE;
        break;
    }
    req->resp[10] = 0;
    req->resp[11] = resp;
    virtio_scsi_complete_cmd_req(req);
}

static void virtio_scsi_request_cancelled(SCSIReq *r)
{
    VirtioScsiReq *req = (VirtioScsiReq *)r->hba_private;
    // The ring request has already been answered and its link cleared, so nothing is left to reply
    // to.
    if (!req) return;
    // Decided when the cancellation is reported, so it depends on a reset still being in progress
    // at that moment.
    req->resp[11] = __atomic_load_n(&req->dev->reset_depth, __ATOMIC_SEQ_CST) > 0
                        ? VIRTIO_SCSI_S_RESET
                        : VIRTIO_SCSI_S_ABORTED;
    virtio_scsi_complete_cmd_req(req);
}

static DmaScatterList *virtio_scsi_get_sg_list(SCSIReq *r)
{
    VirtioScsiReq *req = (VirtioScsiReq *)r->hba_private;
    return req ? &req->data_sglist : nullptr;
}

// Takes length and direction from the ring buffers instead of decoding them from the CDB. A
// request parsed this way therefore passes the length and direction comparison in the command
// handler.
static int virtio_scsi_parse_cdb(SCSIDevice *dev, SCSICmd *cmd, uint8_t *buf, size_t buf_len,
                                 void *hba_private)
{
    (void)dev;
    VirtioScsiReq *req = (VirtioScsiReq *)hba_private;
    // The CDB is copied only if no length has been worked out yet, and is cut to the SCSI layer's
    // command buffer.
    if (cmd->len == 0) {
        cmd->len = (int)MIN(buf_len, (size_t)SCSI_CMD_BUF_SIZE);
        memcpy(cmd->buf, buf, (size_t)cmd->len);
    }
    cmd->xfer = req->data_sglist.size;
    cmd->mode = req->mode;
    return 0;
}

static void virtio_scsi_save_request(YAVOFile *f, SCSIReq *sreq)
{
    VirtioScsiReq *req = (VirtioScsiReq *)sreq->hba_private;
    VirtioScsi *s = req->dev;
    // Queues 0 and 1 are control and event, so virtqueue 5 is saved as command queue 3. The loader
    // uses the number directly as an index into command_queues.
    yavo_put_be32(f, (uint32_t)(virtio_get_queue_index(req->vq) - 2));
    yavo_put_virtqueue_element(&s->parent_obj, f, &req->elem);
}

// Rebuilds the request from the saved ring element. The header copy, response vector and scatter
// list are not in the stream; they are parsed again using the current CDB and sense sizes. Bad
// data ends the process, as there is no error return to use.
static void *virtio_scsi_load_request(YAVOFile *f, SCSIReq *sreq)
{
    SCSIBusState *bus = sreq->bus;
    VirtioScsi *s = (VirtioScsi *)bus->ybus.parent;
    uint32_t n = yavo_get_be32(f);
    // Must come before the array access below, because the queue number comes from the stream.
    if (n >= s->conf.num_queues || yavo_file_get_error(f)) {
        error_report("invalid SCSI request migration data");
        exit(1);
    }
    VirtioScsiReq *req = (VirtioScsiReq *)yavo_get_virtqueue_element(&s->parent_obj, f, sizeof(VirtioScsiReq));
    if (!req) {
        error_report("invalid SCSI request migration data");
        exit(1);
    }
    virtio_scsi_init_req(s, s->command_queues[n], req);
    if (virtio_scsi_parse_req(req, 19 + s->cdb_size, 12 + s->sense_size) != PARSE_OK) {
        error_report("invalid SCSI request migration data");
        exit(1);
    }
    // The rebuilt request owns a reference just like a newly made one; virtio_scsi_complete_req
    // drops it.
    scsi_req_ref(sreq);
    req->sreq = sreq;
    if (req->sreq->cmd.mode != SCSI_XFER_NONE && req->sreq->cmd.mode != req->mode) {
        error_report("invalid SCSI request migration data");
        exit(1);
    }
    return req;
}

// ---------------------------------------------------------------------------
// Control queue

typedef struct TmfCancelWaiter {
    Notifier notifier;
    VirtioScsiReq *tmf;
} TmfCancelWaiter;

// Whoever takes the count from 1 to 0 sends the reply and frees tmf, so the caller must not use
// tmf after this.
static void virtio_scsi_tmf_dec_remaining(VirtioScsiReq *tmf)
{
    if (__atomic_fetch_sub(&tmf->pending_parts, 1, __ATOMIC_SEQ_CST) == 1) {
        virtio_scsi_complete_req(tmf);
    }
}

static void virtio_scsi_cancel_notify(Notifier *notifier, void *data)
{
    (void)data;
    TmfCancelWaiter *w = (TmfCancelWaiter *)notifier;
    notifier_remove(notifier);
    virtio_scsi_tmf_dec_remaining(w->tmf);
    g_free(w);
}

// Cancels the device's queued commands (those with the task's tag when
// match_tag); the task-management reply goes out once each has answered.
static void virtio_scsi_tmf_cancel(VirtioScsiReq *tmf, SCSIDevice *d, bool match_tag)
{
    uint64_t tag = req_tag(tmf) ;
    memcpy(&tag, tmf->req + 16, 8);
    // Matches are collected under the lock, each with a reference, and cancelled after it is
    // released. Cancelling can run completion code, which should neither run under the lock nor
    // change the list being walked.
    GPtrArray *found = g_ptr_array_new();
    yavo_mutex_lock(&d->requests_lock);
    for (SCSIReq *r = d->requests_head; r; r = r->next) {
        VirtioScsiReq *cmd = (VirtioScsiReq *)r->hba_private;
        if (!cmd || r->io_canceled) continue;
        if (match_tag && req_tag(cmd) != tag) continue;
        g_ptr_array_add(found, scsi_req_ref(r));
    }
    yavo_mutex_unlock(&d->requests_lock);
    for (guint i = found->len; i-- > 0;) {
        SCSIReq *r = (SCSIReq *)g_ptr_array_index(found, i);
        // Checked again without the lock: a request may have finished or been cancelled since it
        // was collected, and then there is nothing to wait for.
        if (r->enqueued && !r->io_canceled) {
            TmfCancelWaiter *w = g_new0(TmfCancelWaiter, 1);
            w->notifier.notify = virtio_scsi_cancel_notify;
            w->tmf = tmf;
            // Counted before the cancel call, since the notifier may fire inside it. With two
            // commands the count goes from the caller's 1 to 3 and falls back to 1 as they finish;
            // the caller's own decrement then sends the reply.
            __atomic_fetch_add(&tmf->pending_parts, 1, __ATOMIC_SEQ_CST);
            scsi_req_cancel_async(r, &w->notifier);
        }
        scsi_req_unref(r);
    }
    g_ptr_array_free(found, TRUE);
}

// Most subtypes set a response byte and share the completion at the end. The abort and clear
// subtypes may finish later and return on their own path.
static void virtio_scsi_do_tmf(VirtioScsi *s, VirtioScsiReq *req)
{
    if (virtio_scsi_parse_req(req, 24, 1) != PARSE_OK) {
        virtio_scsi_bad_req(req);
        return;
    }
    SCSIDevice *d = virtio_scsi_device_get(s, req->req + 8);
    uint32_t subtype = rd32(s, req->req + 4);
    req->resp[0] = VIRTIO_SCSI_S_OK;
    switch (subtype) {
    case VIRTIO_SCSI_T_TMF_ABORT_TASK:
    case VIRTIO_SCSI_T_TMF_ABORT_TASK_SET:
    case VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET:
    case VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET:
    case VIRTIO_SCSI_T_TMF_QUERY_TASK:
    case VIRTIO_SCSI_T_TMF_QUERY_TASK_SET:
        // A missing device is an error only for the subtypes that address a logical unit. A nexus
        // reset needs just the target number.
        if (!d) {
            req->resp[0] = VIRTIO_SCSI_S_BAD_TARGET;
            break;
        }
        // The lookup result is not taken as an exact match; a device with another LUN must not be
        // reset or have its commands aborted.
        if (d->lun != (uint32_t)virtio_scsi_get_lun(req->req + 8)) {
            req->resp[0] = VIRTIO_SCSI_S_INCORRECT_LUN;
            break;
        }
        if (subtype == VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET) {
            // Raised around the reset so that commands it cancels are answered RESET. It has to be
            // lowered after the reset returns, not before.
            __atomic_fetch_add(&s->reset_depth, 1, __ATOMIC_SEQ_CST);
            device_cold_reset(DEVICE(d));
            __atomic_fetch_sub(&s->reset_depth, 1, __ATOMIC_SEQ_CST);
        } else if (subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK ||
                   subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK_SET) {
            uint64_t tag;
            memcpy(&tag, req->req + 16, 8);
            yavo_mutex_lock(&d->requests_lock);
            for (SCSIReq *r = d->requests_head; r; r = r->next) {
                VirtioScsiReq *cmd = (VirtioScsiReq *)r->hba_private;
                // QUERY_TASK_SET succeeds on any request in the list, while QUERY_TASK needs a
                // matching tag. If neither applies, the reply keeps the OK set above.
                if (subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK_SET || (cmd && req_tag(cmd) == tag)) {
                    req->resp[0] = VIRTIO_SCSI_S_FUNCTION_SUCCEEDED;
                    break;
                }
            }
            yavo_mutex_unlock(&d->requests_lock);
        } else {
            // Starts at 1 for this function itself, so commands that finish cancelling immediately
            // can't send the reply while others are still being looked at. The call below gives
            // that share back, and replies at once if nothing matched.
            req->pending_parts = 1;
            virtio_scsi_tmf_cancel(req, d, subtype == VIRTIO_SCSI_T_TMF_ABORT_TASK);
            object_unref(d);
            virtio_scsi_tmf_dec_remaining(req);
            // req may already be freed and the device reference is gone, so the shared ending must
            // not run.
            return;
        }
        break;
    case VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET: {
        // Byte 1 of the LUN field, which starts at offset 8 of the header.
        uint8_t target = req->req[9];
        __atomic_fetch_add(&s->reset_depth, 1, __ATOMIC_SEQ_CST);
        // The devices are gathered with references first, so a reset that alters the bus's child
        // list can't upset the walk or free a device still to be reset.
        GPtrArray *devs = g_ptr_array_new();
        for (BusChildEntry *k = s->bus.ybus.children; k; k = k->next) {
            SCSIDevice *sd = SCSI_DEVICE(k->child);
            if (sd->channel == 0 && sd->id == target) g_ptr_array_add(devs, object_ref(sd));
        }
        for (guint i = devs->len; i-- > 0;) {
            device_cold_reset(DEVICE(g_ptr_array_index(devs, i)));
            object_unref(g_ptr_array_index(devs, i));
        }
        g_ptr_array_free(devs, TRUE);
        __atomic_fetch_sub(&s->reset_depth, 1, __ATOMIC_SEQ_CST);
        break;
    }
    default:
        req->resp[0] = VIRTIO_SCSI_S_FUNCTION_REJECTED;
        break;
    }
    if (d) object_unref(d);
    virtio_scsi_complete_req(req);
}

static void virtio_scsi_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    VirtioScsiReq *req;
    while ((req = virtio_scsi_pop_req(s, vq))) {
        uint8_t tb[4];
        // The header size depends on the type, so the first four bytes are read on their own
        // before the request is parsed as one kind or another.
        if (iov_to_buf(req->elem.out_sg, req->elem.out_num, 0, tb, 4) < 4) {
            virtio_scsi_bad_req(req);
            continue;
        }
        uint32_t type = rd32(s, tb);
        if (type == VIRTIO_SCSI_T_TMF) {
            virtio_scsi_do_tmf(s, req);
        } else if (type == VIRTIO_SCSI_T_AN_QUERY || type == VIRTIO_SCSI_T_AN_SUBSCRIBE) {
            if (virtio_scsi_parse_req(req, 16, 5) != PARSE_OK) {
                virtio_scsi_bad_req(req);
                continue;
            }
            // No asynchronous notifications are supported, so both query and subscribe report an
            // empty event mask with status OK.
            memset(req->resp, 0, 4);
            req->resp[4] = VIRTIO_SCSI_S_OK;
            virtio_scsi_complete_req(req);
        } else {
            // An unknown type gets an empty reply. The request was never parsed, so its vectors
            // are empty and the element is returned with length zero.
            req->resp_size = 0;
            virtio_scsi_complete_req(req);
        }
        if (vdev->broken) break;
    }
}

// ---------------------------------------------------------------------------
// Event queue

static void virtio_scsi_push_event(VirtioScsi *s, uint32_t event, uint32_t reason, int target,
                                   int lun)
{
    VirtIODevice *vdev = &s->parent_obj;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) return;
    VirtioScsiReq *req = virtio_scsi_pop_req(s, s->event_queue);
    if (!req) {
        s->events_lost = true;
        return;
    }
    if (s->events_lost) {
        event |= VIRTIO_SCSI_T_EVENTS_MISSED;
        s->events_lost = false;
    }
    if (virtio_scsi_parse_req(req, 0, 16) != PARSE_OK) {
        virtio_scsi_bad_req(req);
        return;
    }
    memset(req->resp, 0, 16);
    wr32(s, req->resp, event);
    wr32(s, req->resp + 12, reason);
    // A bare missed notice names no device, so its LUN stays zero. Otherwise the address uses the
    // form commands use: target 5, LUN 258 becomes 01 05 41 02, and LUN 7 becomes 01 05 00 07.
    if (event != VIRTIO_SCSI_T_EVENTS_MISSED) {
        req->resp[4] = 1;
        req->resp[5] = (uint8_t)target;
        req->resp[6] = (uint8_t)((lun >> 8) | (lun >= 256 ? 0x40 : 0));
        req->resp[7] = (uint8_t)lun;
    }
    virtio_scsi_complete_req(req);
}

// Runs when the driver adds event buffers. If a loss is pending, a no-event message is sent, which
// push_event turns into a bare missed flag.
static void virtio_scsi_handle_event(VirtIODevice *vdev, VirtQueue *vq)
{
    (void)vq;
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    if (s->events_lost) virtio_scsi_push_event(s, VIRTIO_SCSI_T_NO_EVENT, 0, 0, 0);
}

static void virtio_scsi_change(SCSIBusState *bus, SCSIDevice *dev, SCSISenseCode sense)
{
    VirtioScsi *s = (VirtioScsi *)bus->ybus.parent;
    if (virtio_vdev_has_feature(&s->parent_obj, VIRTIO_SCSI_F_CHANGE) && dev->type != TYPE_ROM) {
        // The reason packs the additional sense code in the low byte and its qualifier in the
        // next: 0x2a with qualifier 0x09 gives 0x092a.
        virtio_scsi_push_event(s, VIRTIO_SCSI_T_PARAM_CHANGE, sense.asc | ((uint32_t)sense.ascq << 8),
                               (int)dev->id, (int)dev->lun);
    }
}

static void virtio_scsi_pre_hotplug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    (void)hotplug_dev;
    (void)errp;
    SCSI_DEVICE(dev)->hba_supports_iothread = true;
}

static void virtio_scsi_hotplug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    (void)errp;
    VirtioScsi *s = VIRTIO_SCSI(hotplug_dev);
    SCSIDevice *sd = SCSI_DEVICE(dev);
    if (virtio_vdev_has_feature(&s->parent_obj, VIRTIO_SCSI_F_HOTPLUG)) {
        virtio_scsi_push_event(s, VIRTIO_SCSI_T_TRANSPORT_RESET, VIRTIO_SCSI_EVT_RESET_RESCAN,
                               (int)sd->id, (int)sd->lun);
        // Besides the event, a unit attention is set on the bus, so the LUN change is also visible
        // through ordinary SCSI commands.
        scsi_bus_set_ua(&s->bus, sense_code_REPORTED_LUNS_CHANGED);
    }
}

static void virtio_scsi_hotunplug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    VirtioScsi *s = VIRTIO_SCSI(hotplug_dev);
    SCSIDevice *sd = SCSI_DEVICE(dev);
    // Read before the unplug callback, since the device may be gone after it while the event still
    // needs its address.
    int id = (int)sd->id, lun = (int)sd->lun;
    ydev_simple_device_unplug_cb(hotplug_dev, dev, errp);
    if (virtio_vdev_has_feature(&s->parent_obj, VIRTIO_SCSI_F_HOTPLUG)) {
        virtio_scsi_push_event(s, VIRTIO_SCSI_T_TRANSPORT_RESET, VIRTIO_SCSI_EVT_RESET_REMOVED, id, lun);
        scsi_bus_set_ua(&s->bus, sense_code_REPORTED_LUNS_CHANGED);
    }
}

// ---------------------------------------------------------------------------
// Device

static const SCSIAdapterInfo virtio_scsi_scsi_info = {
    .tcq = true,
    .max_channel = VIRTIO_SCSI_MAX_CHANNEL,
    .max_target = VIRTIO_SCSI_MAX_TARGET,
    .max_lun = VIRTIO_SCSI_MAX_LUN,
    .parse_cdb = virtio_scsi_parse_cdb,
    .fail = virtio_scsi_command_failed,
    .complete = virtio_scsi_command_complete,
    .cancel = virtio_scsi_request_cancelled,
    .change = virtio_scsi_change,
    .get_sg_list = virtio_scsi_get_sg_list,
    .save_request = virtio_scsi_save_request,
    .load_request = virtio_scsi_load_request,
};

static void virtio_scsi_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    // Must match the 36 bytes given to virtio_init, as the whole array is copied into the config
    // space.
    uint8_t c[36] = {};
    wr32(s, c + 0, s->conf.num_queues);
    // Two descriptors are kept back for the request header and the response, so a queue of 256
    // allows 254 data segments. Without seg_max_adjust the value is 126 whatever the queue size.
    wr32(s, c + 4, s->conf.seg_max_adjust ? s->conf.virtqueue_size - 2 : 128 - 2);
    wr32(s, c + 8, s->conf.max_sectors);
    wr32(s, c + 12, s->conf.cmd_per_lun);
    // The size of an event, matching the 16 bytes that push_event asks for in a buffer.
    wr32(s, c + 16, 16);
    wr32(s, c + 20, s->sense_size);
    wr32(s, c + 24, s->cdb_size);
    virtio_stw_p(vdev, c + 28, VIRTIO_SCSI_MAX_CHANNEL);
    virtio_stw_p(vdev, c + 30, VIRTIO_SCSI_MAX_TARGET);
    wr32(s, c + 32, VIRTIO_SCSI_MAX_LUN);
    memcpy(config, c, sizeof c);
}

// Only the sense and CDB sizes are writable; other fields in the driver's data are ignored. Both
// are checked before either is stored, so a bad write changes nothing but the error state.
static void virtio_scsi_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    uint32_t sense_size = rd32(s, config + 20), cdb_size = rd32(s, config + 24);
    if (sense_size >= 65536 || cdb_size >= 256) {
        virtio_error(vdev, "bad data written to virtio-scsi configuration space");
        return;
    }
    s->sense_size = sense_size;
    s->cdb_size = cdb_size;
}

static uint64_t virtio_scsi_get_features(VirtIODevice *vdev, uint64_t features, Error **errp)
{
    (void)errp;
    return features | VIRTIO_SCSI(vdev)->offered_features;
}

static void virtio_scsi_reset(VirtIODevice *vdev)
{
    VirtioScsi *s = VIRTIO_SCSI(vdev);
    // Commands still in flight are cancelled by the bus reset, and the raised depth makes their
    // replies say RESET.
    __atomic_fetch_add(&s->reset_depth, 1, __ATOMIC_SEQ_CST);
    bus_cold_reset(&s->bus.ybus);
    __atomic_fetch_sub(&s->reset_depth, 1, __ATOMIC_SEQ_CST);
    s->sense_size = VIRTIO_SCSI_SENSE_DEFAULT;
    s->cdb_size = VIRTIO_SCSI_CDB_DEFAULT;
    s->events_lost = false;
}

// Checks the configuration before allocating or adding queues, so the failure paths only have to
// undo virtio_init.
static void virtio_scsi_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioScsi *s = VIRTIO_SCSI(dev);
    virtio_init(vdev, 8, 36);
    // Must come before the range check, which would reject the sentinel as too large.
    if (s->conf.num_queues == VIRTIO_SCSI_AUTO_NUM_QUEUES) s->conf.num_queues = 1;
    if (s->conf.num_queues == 0 || s->conf.num_queues > VIRTIO_SCSI_MAX_NUM_QUEUES) {
        error_setg(errp, "Invalid number of queues (= %u), must be a positive integer less than %d.",
                   s->conf.num_queues, VIRTIO_SCSI_MAX_NUM_QUEUES);
        virtio_cleanup(vdev);
        return;
    }
    // At least three entries are needed, because two are taken by the header and response; this
    // also keeps the reported segment limit from reaching zero or wrapping.
    if (s->conf.virtqueue_size <= 2) {
        error_setg(errp, "invalid virtqueue_size property (= %u), must be > 2", s->conf.virtqueue_size);
        virtio_cleanup(vdev);
        return;
    }
    // The virtqueue layer holds at most 1024 entries per queue.
    if (s->conf.virtqueue_size > VIRTIO_SCSI_VQ_SIZE_MAX) {
        error_setg(errp, "invalid virtqueue_size property (= %u), must be <= %d",
                   s->conf.virtqueue_size, VIRTIO_SCSI_VQ_SIZE_MAX);
        virtio_cleanup(vdev);
        return;
    }
    if (s->conf.iothread) {
        error_setg(errp, "device is incompatible with iothread (transport does not support notifiers)");
        virtio_cleanup(vdev);
        return;
    }
    s->command_queues = g_new0(VirtQueue *, s->conf.num_queues);
    s->sense_size = VIRTIO_SCSI_SENSE_DEFAULT;
    s->cdb_size = VIRTIO_SCSI_CDB_DEFAULT;
    // The order fixes the queue numbers: control 0, event 1, then commands from 2. Both the driver
    // and the migration code depend on it.
    s->control_queue = virtio_add_queue(vdev, (int)s->conf.virtqueue_size, virtio_scsi_handle_ctrl);
    s->event_queue = virtio_add_queue(vdev, (int)s->conf.virtqueue_size, virtio_scsi_handle_event);
    for (uint32_t i = 0; i < s->conf.num_queues; i++) {
        s->command_queues[i] = virtio_add_queue(vdev, (int)s->conf.virtqueue_size, virtio_scsi_handle_cmd);
    }
    scsi_bus_init_named(&s->bus, sizeof(s->bus), dev, &virtio_scsi_scsi_info, vdev->bus_name);
    // Makes this device handle plugging on its own bus, so disks added or removed reach the
    // hotplug callbacks that notify the driver.
    ybus_set_hotplug_handler(&s->bus.ybus, OBJECT(dev));
}

static void virtio_scsi_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtioScsi *s = VIRTIO_SCSI(dev);
    // Detached first, so the bus no longer points to this device as its handler while the queues
    // are taken down.
    ybus_set_hotplug_handler(&s->bus.ybus, nullptr);
    virtio_delete_queue(s->control_queue);
    virtio_delete_queue(s->event_queue);
    for (uint32_t i = 0; i < s->conf.num_queues; i++) virtio_delete_queue(s->command_queues[i]);
    g_free(s->command_queues);
    s->command_queues = nullptr;
    virtio_cleanup(vdev);
}

static const SavedStateField vmstate_virtio_scsi_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};
static const SavedStateDescription vmstate_virtio_scsi = {
    .name = "virtio-scsi",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_virtio_scsi_fields,
};

// The two bit properties fill offered_features; with both at their default of true it is (1 << 1)
// | (1 << 2) = 6. Turning one off stops the device from adding that bit and, if it isn't
// negotiated, the matching events.
static const DeviceProperty virtio_scsi_properties[] = {
    DEFINE_PROP_UINT32("num_queues", VirtioScsi, conf.num_queues, VIRTIO_SCSI_AUTO_NUM_QUEUES),
    DEFINE_PROP_UINT32("virtqueue_size", VirtioScsi, conf.virtqueue_size, 256),
    DEFINE_PROP_BOOL("seg_max_adjust", VirtioScsi, conf.seg_max_adjust, true),
    DEFINE_PROP_UINT32("max_sectors", VirtioScsi, conf.max_sectors, 0xFFFF),
    DEFINE_PROP_UINT32("cmd_per_lun", VirtioScsi, conf.cmd_per_lun, 128),
    DEFINE_PROP_BIT("hotplug", VirtioScsi, offered_features, VIRTIO_SCSI_F_HOTPLUG, true),
    DEFINE_PROP_BIT("param_change", VirtioScsi, offered_features, VIRTIO_SCSI_F_CHANGE, true),
    DEFINE_PROP_LINK("iothread", VirtioScsi, conf.iothread, "iothread", Object *),
};

static void virtio_scsi_common_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    vdc->get_config = virtio_scsi_get_config;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static void virtio_scsi_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = (HotplugHandlerClass *)object_class_dynamic_cast(klass, TYPE_HOTPLUG_HANDLER);
    device_class_set_props(dc, virtio_scsi_properties);
    dc->vmsd = &vmstate_virtio_scsi;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    vdc->realize = virtio_scsi_device_realize;
    vdc->unrealize = virtio_scsi_device_unrealize;
    vdc->get_features = virtio_scsi_get_features;
    vdc->set_config = virtio_scsi_set_config;
    vdc->reset = virtio_scsi_reset;
    hc->pre_plug = virtio_scsi_pre_hotplug;
    hc->plug = virtio_scsi_hotplug;
    hc->unplug = virtio_scsi_hotunplug;
}

// --- PCI proxy ---

typedef struct VirtIOSCSIPCI {
    VirtioPCIProxy parent_obj;
    VirtioScsi vdev;
} VirtIOSCSIPCI;

static void virtio_scsi_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOSCSIPCI *dev = reinterpret_cast<VirtIOSCSIPCI *>(vpci_dev);
    VirtioScsiConf *conf = &dev->vdev.conf;
    if (conf->num_queues == VIRTIO_SCSI_AUTO_NUM_QUEUES) {
        // The argument 2 accounts for the control and event queues that exist besides the command
        // queues.
        conf->num_queues = virtio_pci_optimal_num_queues(2);
    }
    // One vector for each command queue, one each for control and event, and one for config
    // changes: 4 command queues give 7. The queue count must be settled first, because the
    // sentinel plus 3 would wrap to 2.
    if (vpci_dev->nvectors == DEV_NVECTORS_UNSPECIFIED) vpci_dev->nvectors = conf->num_queues + 3;
    DeviceState *proxy = DEVICE(vpci_dev);
    if (proxy->id) {
        char *name = g_strdup_printf("%s.0", proxy->id);
        // Has to be set before the device is realized, since realize names the SCSI bus at that
        // point. A proxy with id "scsi0" gives "scsi0.0"; without an id no name is set here.
        virtio_device_set_child_bus_name(&dev->vdev.parent_obj, name);
        g_free(name);
    }
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_scsi_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(DEV_NVECTORS_UNSPECIFIED),
};

static void virtio_scsi_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_scsi_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    device_class_set_props(dc, virtio_scsi_pci_properties);
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_SCSI;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x0100;
}

static void virtio_scsi_pci_instance_init(Object *obj)
{
    VirtIOSCSIPCI *dev = reinterpret_cast<VirtIOSCSIPCI *>(obj);
    // Initializes the embedded device in place; it is realized later, from the proxy's realize.
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_SCSI);
}

// Required for the handler class cast in class_init and for using the device as its bus's hotplug
// handler. The empty entry ends the list.
static const InterfaceRef virtio_scsi_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

static void virtio_scsi_register_types(void)
{
    static const TypeDescriptor common = {
        .name = TYPE_VIRTIO_SCSI_COMMON,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtioScsi),
        .abstract = true,
        .class_init = virtio_scsi_common_class_init,
    };
    static const TypeDescriptor dev = {
        .name = TYPE_VIRTIO_SCSI,
        .parent = TYPE_VIRTIO_SCSI_COMMON,
        .instance_size = sizeof(VirtioScsi),
        .class_init = virtio_scsi_class_init,
        .interfaces = virtio_scsi_interfaces,
    };
    type_register_static(&common);
    type_register_static(&dev);
    static const VirtioPCITypeSet pci = {
        .base_name = "virtio-scsi-pci-base",
        .generic_name = "virtio-scsi-pci",
        .transitional_name = "virtio-scsi-pci-transitional",
        .non_transitional_name = "virtio-scsi-pci-non-transitional",
        .instance_size = sizeof(VirtIOSCSIPCI),
        .instance_init = virtio_scsi_pci_instance_init,
        .class_init = virtio_scsi_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_scsi_register_types)
