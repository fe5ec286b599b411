// "usb-uas": a USB Attached SCSI host adapter with its own SCSI bus. The
// guest sends COMMAND and TASK MANAGEMENT information units (IUs) on the
// command pipe, gets SENSE and RESPONSE IUs on the status pipe and moves
// data on the data-in and data-out pipes. At SuperSpeed every command tag
// is a bulk stream (1..16); at high speed there are no streams and the
// device announces the data phase of one command a direction with READ
// READY and WRITE READY IUs. The SCSI devices of hw/scsi handle the
// commands.
#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/scsi/scsi.h"
#include "hw/usb/desc-builders.h"
#include "hw/usb/usb-scsi.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace {

#define TYPE_USB_UAS "usb-uas"

constexpr unsigned UAS_MAX_STREAMS = 16;
// Room for the longest IU sent: a sense IU has 16 bytes before its sense data and at most 18 of
// it, 34 in total. Incoming IUs are cut to this size as well.
constexpr size_t UAS_IU_SIZE = 34;
constexpr size_t UAS_SENSE_MAX = 18;
// Bounds on what a guest can make the device hold: commands in flight
// (more are answered TASK SET FULL) and statuses not fetched (a command
// beyond that stalls the command pipe).
constexpr unsigned UAS_MAX_COMMANDS = 256;
constexpr unsigned UAS_MAX_STATUSES = 512;

// The first byte of an IU. COMMAND and TASK_MGMT arrive on the command pipe; the other four are
// sent on the status pipe.
enum {
    UAS_UI_COMMAND = 0x01,
    UAS_UI_SENSE = 0x03,
    UAS_UI_RESPONSE = 0x04,
    UAS_UI_TASK_MGMT = 0x05,
    UAS_UI_READ_READY = 0x06,
    UAS_UI_WRITE_READY = 0x07,
};

enum {
    UAS_RC_TMF_COMPLETE = 0x00,
    UAS_RC_INVALID_INFO_UNIT = 0x02,
    UAS_RC_TMF_NOT_SUPPORTED = 0x04,
    UAS_RC_INCORRECT_LUN = 0x09,
    UAS_RC_OVERLAPPED_TAG = 0x0a,
};

enum {
    UAS_TMF_ABORT_TASK = 0x01,
    UAS_TMF_LOGICAL_UNIT_RESET = 0x08,
};

// These are endpoint numbers too: usb_uas_handle_data compares them with p->ep->nr, so they must
// agree with the addresses in eps_high and eps_super.
enum {
    UAS_PIPE_ID_COMMAND = 0x01,
    UAS_PIPE_ID_STATUS = 0x02,
    UAS_PIPE_ID_DATA_IN = 0x03,
    UAS_PIPE_ID_DATA_OUT = 0x04,
};

constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr uint8_t SCSI_STATUS_TASK_SET_FULL = 0x28;

struct USBUasDevice;

// A status IU waiting for a status packet. The queue owns it until usb_uas_send_status, a reset or
// unrealize frees it.
struct UasQueuedStatus {
    uint32_t stream;
    uint8_t iu[UAS_IU_SIZE];
    uint32_t length;
    UasQueuedStatus *next;
};

// One SCSI command from the guest, reached from its request through hba_private. It stays in
// command_list until the request's last reference goes and usb_uas_scsi_free_request frees it.
struct UasCommand {
    uint16_t tag;
    uint64_t lun;
    USBUasDevice *uas;
    SCSIDevice *dev;
    // Null once the request has completed or been cancelled, though the command itself may live on
    // while someone still holds a reference to the request.
    SCSIReq *req;
    USBPacket *data_packet;
    // True when data_packet was left pending with USB_RET_ASYNC and must be ended with
    // usb_packet_complete. False with data_packet set means usb_uas_handle_data_pipe is still
    // serving the packet and ends it by returning.
    bool packet_parked;
    // Set once the READ READY or WRITE READY IU is queued, so that later buffers of the same
    // command do not announce it again.
    bool announced;
    bool finished;
    // The part of the SCSI device's current buffer already moved. Offset and length are both 0
    // when the buffer is used up and the next one has been asked for.
    uint32_t buffer_offset;
    uint32_t buffer_length;
    uint32_t bytes_moved;
    uint32_t transfer_length;
    UasCommand *next;
};

struct USBUasDevice {
    USBDevice dev;
    SCSIBusState scsi_bus;
    YAVOBH *deliver_bh;
    UasQueuedStatus *status_queue;
    UasCommand *command_list;
    uint32_t log_requests;
    // The status packet waiting without streams. With streams, status3 holds one for each stream.
    USBPacket *status2;
    // Without streams, the command that owns the data-in pipe, as data_out_cmd owns the data-out
    // pipe. Ownership lasts from the READY IU until the command is freed.
    UasCommand *data_in_cmd;
    UasCommand *data_out_cmd;
    // Data packets that came before their command, indexed by stream. Streams count from 1, hence
    // the extra slot; slot 0 stays null.
    USBPacket *data3[UAS_MAX_STREAMS + 1];
    USBPacket *status3[UAS_MAX_STREAMS + 1];
    // Length of status_queue. Code that unlinks an entry must also see that this goes down, or the
    // limit in usb_uas_handle_command_pipe is reached too early.
    unsigned nstatuses;
    unsigned ncommands;
};

USBUasDevice *USB_UAS(const void *obj)
{
    return OBJECT_CHECK(USBUasDevice, obj, TYPE_USB_UAS);
}

// ---------------------------------------------------------------------------
// Descriptors

enum {
    STR_MANUFACTURER = 1,
    STR_PRODUCT,
    STR_SERIALNUMBER,
    STR_CONFIG_HIGH,
    STR_CONFIG_SUPER,
};

const USBDescStrings desc_strings = {
    nullptr,
    "YAVO",
    "USB Attached SCSI HBA",
    "27842",
    "High speed config (usb 2.0)",
    "Super speed config (usb 3.0)",
};

// Goes with its endpoint as the extra descriptor and tells the guest which role the endpoint
// plays.
const uint8_t pipe_command[] = {0x04, 0x24, UAS_PIPE_ID_COMMAND, 0x00};
const uint8_t pipe_status[] = {0x04, 0x24, UAS_PIPE_ID_STATUS, 0x00};
const uint8_t pipe_data_in[] = {0x04, 0x24, UAS_PIPE_ID_DATA_IN, 0x00};
const uint8_t pipe_data_out[] = {0x04, 0x24, UAS_PIPE_ID_DATA_OUT, 0x00};

constexpr USBDescEndpoint uas_ep(uint8_t addr, uint16_t mps, uint8_t burst, uint8_t streams, const uint8_t *extra)
{
    return usb_desc_endpoint(addr, USB_ENDPOINT_XFER_BULK, mps, 0, burst, streams, extra);
}

const USBDescEndpoint eps_high[] = {
    uas_ep(0x01, 512, 0, 0, pipe_command),
    uas_ep(USB_DIR_IN | 0x02, 512, 0, 0, pipe_status),
    uas_ep(USB_DIR_IN | 0x03, 512, 0, 0, pipe_data_in),
    uas_ep(0x04, 512, 0, 0, pipe_data_out),
};
// The streams value is a power of two: 4 gives 16 streams, which must match UAS_MAX_STREAMS. The
// command pipe has none.
const USBDescEndpoint eps_super[] = {
    uas_ep(0x01, 1024, 15, 0, pipe_command),
    uas_ep(USB_DIR_IN | 0x02, 1024, 15, 4, pipe_status),
    uas_ep(USB_DIR_IN | 0x03, 1024, 15, 4, pipe_data_in),
    uas_ep(0x04, 1024, 15, 4, pipe_data_out),
};

constexpr USBDescIface uas_iface(const USBDescEndpoint *eps)
{
    return usb_desc_iface(0, 0, 4, 0x08, 0x06, 0x62, eps);
}

const USBDescIface iface_high[] = {uas_iface(eps_high)};
const USBDescIface iface_super[] = {uas_iface(eps_super)};

constexpr USBDescConfig uas_config(uint8_t iconf, const USBDescIface *ifs)
{
    return usb_desc_config(1, 1, iconf, 0xc0, 0, 1, ifs);
}

const USBDescConfig conf_high[] = {uas_config(STR_CONFIG_HIGH, iface_high)};
const USBDescConfig conf_super[] = {uas_config(STR_CONFIG_SUPER, iface_super)};

const USBDescDevice desc_device_high = {0x0200, 0, 0, 0, 64, 1, conf_high};
// At SuperSpeed the control packet size is written as an exponent, so 9 means 512 bytes; the 64 of
// the high speed device is a plain byte count.
const USBDescDevice desc_device_super = {0x0300, 0, 0, 0, 9, 1, conf_super};

const USBDesc desc = {
    {0x46f4, 0x0003, 0x0000, STR_MANUFACTURER, STR_PRODUCT, STR_SERIALNUMBER},
    nullptr,
    &desc_device_high,
    &desc_device_super,
    desc_strings,
    nullptr,
};

// ---------------------------------------------------------------------------
// Helpers

bool uas_using_streams(USBUasDevice *uas)
{
    return uas->dev.speed == USB_SPEED_SUPER;
}

uint16_t get_be16(const uint8_t *p)
{
    // IU fields are big-endian: bytes 0x01 0x02 give 0x0102.
    return (uint16_t)(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

UasCommand *usb_uas_find_command(USBUasDevice *uas, uint16_t tag)
{
    // A tag matches at most one command, because usb_uas_command refuses a tag that is still in
    // the list.
    for (UasCommand *cmd = uas->command_list; cmd; cmd = cmd->next) {
        if (cmd->tag == tag) {
            return cmd;
        }
    }
    return nullptr;
}

// A status IU with ID and TAG (body still empty): its stream is the tag
// when streams are in use.
UasQueuedStatus *usb_uas_alloc_status(USBUasDevice *uas, uint8_t id, uint16_t tag)
{
    // The zeroed body lets the callers fill in just the bytes that differ from 0. The starting
    // length of 4 covers the id, one reserved byte and the tag.
    UasQueuedStatus *st = g_new0(UasQueuedStatus, 1);
    st->iu[0] = id;
    put_be16(st->iu + 2, tag);
    st->length = 4;
    st->stream = uas_using_streams(uas) ? tag : 0;
    return st;
}

USBPacket **usb_uas_status_slot(USBUasDevice *uas, uint32_t stream)
{
    // Returns the address of the slot, so that callers can test, fill or clear it in place. Stream
    // 0 stands for no streams.
    return stream ? &uas->status3[stream] : &uas->status2;
}

// Copies the IU into the packet and frees it. The entry must already be out of the queue, and
// ending the packet is left to the caller.
void usb_uas_send_status(USBUasDevice *uas, UasQueuedStatus *st, USBPacket *p)
{
    size_t len = st->length;
    // A packet that is too small gets the start of the IU, and the rest is lost.
    if (usb_packet_size(p) < len) {
        yavo_log_mask(LOG_GUEST_ERROR, "usb uas: packet (%zd) too small for status (%d)\n", usb_packet_size(p),
                      (int)st->length);
        len = usb_packet_size(p);
    }
    usb_packet_copy(p, st->iu, len);
    g_free(st);
    uas->nstatuses--;
}

// Takes the status at LINK out of the queue.
UasQueuedStatus *usb_uas_unlink_status(UasQueuedStatus **link)
{
    // Working on the link rather than the entry lets the same code remove the head or an entry in
    // the middle of the queue.
    UasQueuedStatus *st = *link;
    *link = st->next;
    st->next = nullptr;
    return st;
}

void usb_uas_queue_status(USBUasDevice *uas, UasQueuedStatus *st, uint32_t body_len)
{
    assert(st->stream <= UAS_MAX_STREAMS);
    // body_len counts the bytes after the 4-byte header: a response adds 4 for a total of 8, a
    // sense IU with 18 sense bytes adds 30 for a total of 34.
    st->length += body_len;
    assert(st->length <= UAS_IU_SIZE);
    UasQueuedStatus **link = &uas->status_queue;
    // Added at the tail, so statuses of one stream reach the guest in the order they were queued.
    while (*link) {
        link = &(*link)->next;
    }
    *link = st;
    uas->nstatuses++;
    if (*usb_uas_status_slot(uas, st->stream)) {
        // Delivered from the main loop, so that a data transfer in flight
        // ends first.
        yavo_bh_schedule(uas->deliver_bh);
    } else {
        // No packet is waiting, so the endpoint is woken; the next status packet then finds this
        // entry in usb_uas_handle_status_pipe.
        usb_wakeup(usb_ep_get(&uas->dev, USB_TOKEN_IN, UAS_PIPE_ID_STATUS), st->stream);
    }
}

void usb_uas_queue_response(USBUasDevice *uas, uint16_t tag, uint8_t code)
{
    UasQueuedStatus *st = usb_uas_alloc_status(uas, UAS_UI_RESPONSE, tag);
    st->iu[7] = code;
    usb_uas_queue_status(uas, st, 4);
}

void usb_uas_queue_sense(USBUasDevice *uas, uint16_t tag, uint8_t status, const uint8_t *sense, size_t sense_len)
{
    // The status goes in byte 6, the sense length in bytes 14 and 15, and the data from byte 16
    // on. Without sense data the IU is 16 bytes long, and sense may then be null.
    UasQueuedStatus *st = usb_uas_alloc_status(uas, UAS_UI_SENSE, tag);
    st->iu[6] = status;
    if (sense_len > UAS_SENSE_MAX) {
        sense_len = UAS_SENSE_MAX;
    }
    put_be16(st->iu + 14, (uint16_t)sense_len);
    if (sense_len) {
        memcpy(st->iu + 16, sense, sense_len);
    }
    usb_uas_queue_status(uas, st, 12 + (uint32_t)sense_len);
}

void usb_uas_queue_fake_sense(USBUasDevice *uas, uint16_t tag, uint8_t key, uint8_t asc, uint8_t ascq)
{
    // Builds fixed-format sense data for errors found here rather than by a SCSI device. Byte 7
    // counts the bytes that follow it: 8 + 10 gives the 18 of the array.
    uint8_t sense[UAS_SENSE_MAX] = {};
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    usb_uas_queue_sense(uas, tag, SCSI_STATUS_CHECK_CONDITION, sense, sizeof(sense));
}

void usb_uas_send_status_bh(void *opaque)
{
    USBUasDevice *uas = static_cast<USBUasDevice *>(opaque);
    while (uas->status_queue) {
        UasQueuedStatus *st = uas->status_queue;
        USBPacket **slot = usb_uas_status_slot(uas, st->stream);
        USBPacket *p = *slot;
        if (!p) {
            break;
        }
        *slot = nullptr;
        usb_uas_unlink_status(&uas->status_queue);
        usb_uas_send_status(uas, st, p);
        p->status = USB_RET_SUCCESS;
        // Comes after the slot is cleared and the entry unlinked, because completion may let the
        // controller send its next status packet, and usb_uas_handle_status_pipe stalls one that
        // finds the slot taken.
        usb_packet_complete(&uas->dev, p);
    }
}

// ---------------------------------------------------------------------------
// Data phase

// Without streams: announces the data phase of the first command that
// waits for a free pipe of its direction.
void usb_uas_start_next_transfer(USBUasDevice *uas)
{
    // With streams each command has its own data stream, so there is no pipe to wait for and
    // nothing to announce.
    if (uas_using_streams(uas)) {
        return;
    }
    for (UasCommand *cmd = uas->command_list; cmd; cmd = cmd->next) {
        // Passes over commands that have had their turn or have no request left to move data for.
        if (cmd->announced || cmd->finished || !cmd->req) {
            continue;
        }
        uint8_t id;
        if (cmd->req->cmd.mode == SCSI_XFER_FROM_DEV && !uas->data_in_cmd) {
            uas->data_in_cmd = cmd;
            id = UAS_UI_READ_READY;
        } else if (cmd->req->cmd.mode == SCSI_XFER_TO_DEV && !uas->data_out_cmd) {
            uas->data_out_cmd = cmd;
            id = UAS_UI_WRITE_READY;
        } else {
            // Goes on rather than stopping: while a read holds the data-in pipe, a write further
            // down the list can still get the data-out pipe.
            continue;
        }
        cmd->announced = true;
        // The pipe's owner is recorded before this IU is queued, since the guest answers it with a
        // data packet and usb_uas_handle_data_pipe looks the owner up. The IU is the bare 4-byte
        // header.
        usb_uas_queue_status(uas, usb_uas_alloc_status(uas, id, cmd->tag), 0);
        return;
    }
}

void usb_uas_copy_data(UasCommand *cmd)
{
    // Moves what fits between the packet and the device's buffer. With a 4096-byte buffer and
    // 1024-byte packets, the first call leaves the offset at 1024 and the fourth uses up the
    // buffer and asks for more. Needs data_packet and req to be set.
    USBPacket *p = cmd->data_packet;
    uint32_t n = usb_scsi_copy_data(p, cmd->req, cmd->buffer_offset, cmd->buffer_length - cmd->buffer_offset);
    cmd->buffer_offset += n;
    cmd->bytes_moved += n;
    // Ends a full packet here only if it was parked; otherwise usb_uas_handle_data_pipe is on the
    // stack and returns it. The fields are cleared first, so the command no longer points at a
    // packet it has given back.
    if ((size_t)p->actual_length == usb_packet_size(p) && cmd->packet_parked) {
        cmd->data_packet = nullptr;
        cmd->packet_parked = false;
        p->status = USB_RET_SUCCESS;
        usb_packet_complete(&cmd->uas->dev, p);
    }
    if (cmd->buffer_length && cmd->buffer_offset == cmd->buffer_length) {
        // Cleared before scsi_req_continue, which may call usb_uas_scsi_transfer_data at once with
        // a new buffer; clearing afterwards would wipe that buffer's length. The request may also
        // end in there, so cmd is not used after it.
        cmd->buffer_offset = 0;
        cmd->buffer_length = 0;
        scsi_req_continue(cmd->req);
    }
}

// ---------------------------------------------------------------------------
// SCSI callbacks

UasCommand *uas_command_of(SCSIReq *req)
{
    return static_cast<UasCommand *>(req->hba_private);
}

void usb_uas_scsi_transfer_data(SCSIReq *req, uint32_t len)
{
    UasCommand *cmd = uas_command_of(req);
    // The device has len bytes ready, or room for that many, so the window starts over from 0.
    cmd->buffer_offset = 0;
    cmd->buffer_length = len;
    // A packet being served (parked, or still in handle_data when the
    // buffer comes at once) takes the data now.
    if (cmd->data_packet) {
        usb_uas_copy_data(cmd);
    } else {
        usb_uas_start_next_transfer(cmd->uas);
    }
}

void usb_uas_scsi_command_complete(SCSIReq *req, size_t)
{
    UasCommand *cmd = uas_command_of(req);
    USBUasDevice *uas = cmd->uas;
    // Set first, so that a usb_uas_handle_data_pipe still on the stack returns its packet short
    // instead of parking it for data that will not come.
    cmd->finished = true;
    if (cmd->data_packet && cmd->packet_parked) {
        USBPacket *p = cmd->data_packet;
        cmd->data_packet = nullptr;
        cmd->packet_parked = false;
        p->status = USB_RET_SUCCESS;
        usb_packet_complete(&uas->dev, p);
    }
    uint8_t sense[UAS_SENSE_MAX];
    int sense_len = 0;
    // Sense data is fetched for a non-zero status alone, and a negative result counts as none. A
    // good status thus goes out as a 16-byte IU.
    if (req->status) {
        sense_len = scsi_req_get_sense(req, sense, sizeof(sense));
        if (sense_len < 0) {
            sense_len = 0;
        }
    }
    usb_uas_queue_sense(uas, cmd->tag, (uint8_t)req->status, sense, (size_t)sense_len);
    // Must come before the unref, which may drop the last reference and free cmd through
    // usb_uas_scsi_free_request.
    cmd->req = nullptr;
    scsi_req_unref(req);
}

void usb_uas_scsi_request_cancelled(SCSIReq *req)
{
    // Queues no status: an aborted command is answered by the response to its task management IU.
    // A parked data packet is given back when the request is freed.
    UasCommand *cmd = uas_command_of(req);
    cmd->req = nullptr;
    scsi_req_unref(req);
}

void usb_uas_scsi_free_request(SCSIBusState *, void *priv)
{
    // Runs when the last reference to the request is dropped. It gives up the command's data pipe,
    // takes it out of the list and frees it.
    UasCommand *cmd = static_cast<UasCommand *>(priv);
    USBUasDevice *uas = cmd->uas;
    if (uas->data_in_cmd == cmd) {
        uas->data_in_cmd = nullptr;
    }
    if (uas->data_out_cmd == cmd) {
        uas->data_out_cmd = nullptr;
    }
    for (UasCommand **link = &uas->command_list; *link; link = &(*link)->next) {
        if (*link == cmd) {
            *link = cmd->next;
            uas->ncommands--;
            break;
        }
    }
    // A packet still held goes back to the controller short.
    if (cmd->data_packet && cmd->packet_parked) {
        USBPacket *p = cmd->data_packet;
        cmd->data_packet = nullptr;
        p->status = USB_RET_SUCCESS;
        usb_packet_complete(&uas->dev, p);
    }
    g_free(cmd);
    // The freed command may have held a data pipe, so another waiting command can be announced
    // now. uas was read at the top because cmd is gone by this point.
    usb_uas_start_next_transfer(uas);
}

// max_lun is 255 because usb_uas_get_dev takes the LUN from a single byte. Target and channel are
// fixed at 0 there as well.
const SCSIAdapterInfo usb_uas_scsi_info = {
    .tcq = 1,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 255,
    .transfer_data = usb_uas_scsi_transfer_data,
    .complete = usb_uas_scsi_command_complete,
    .cancel = usb_uas_scsi_request_cancelled,
    .free_request = usb_uas_scsi_free_request,
};

// ---------------------------------------------------------------------------
// Command pipe

// The SCSI device of the LUN field at IU + 8, or null when there is none.
SCSIDevice *usb_uas_get_dev(USBUasDevice *uas, const uint8_t *iu)
{
    // Accepts LUNs whose first byte is 0 and takes the number from the second: bytes 00 05 select
    // LUN 5.
    if (iu[8] != 0) {
        return nullptr;
    }
    return scsi_device_find(&uas->scsi_bus, 0, 0, iu[9]);
}

uint64_t get_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

void usb_uas_command(USBUasDevice *uas, const uint8_t *iu)
{
    uint16_t tag = get_be16(iu + 2);
    // With streams the tag picks the status stream and indexes data3. A tag outside 1 to 16 has no
    // stream to be answered on, so the command is dropped with a log line.
    if (uas_using_streams(uas) && (tag == 0 || tag > UAS_MAX_STREAMS)) {
        yavo_log_mask(LOG_GUEST_ERROR, "invalid tag 0x%x for USB UAS command\n", tag);
        return;
    }
    if (iu[6] != 0) {
        yavo_log_mask(LOG_UNIMP, "additional adb length not yet supported\n");
        usb_uas_queue_fake_sense(uas, tag, 0x05, 0x26, 0x01);
        return;
    }
    // The new command is refused with sense data, while the one already using the tag goes on.
    if (usb_uas_find_command(uas, tag)) {
        usb_uas_queue_fake_sense(uas, tag, 0x0b, 0x4e, 0x00);
        return;
    }
    SCSIDevice *dev = usb_uas_get_dev(uas, iu);
    if (!dev) {
        usb_uas_queue_fake_sense(uas, tag, 0x05, 0x25, 0x00);
        return;
    }
    // Refused before anything is allocated. The guest gets a status without sense data and can
    // send the command again later.
    if (uas->ncommands >= UAS_MAX_COMMANDS) {
        usb_uas_queue_sense(uas, tag, SCSI_STATUS_TASK_SET_FULL, nullptr, 0);
        return;
    }
    UasCommand *cmd = g_new0(UasCommand, 1);
    cmd->tag = tag;
    cmd->lun = get_be64(iu + 8);
    cmd->uas = uas;
    cmd->dev = dev;
    // Appended at the tail, so usb_uas_start_next_transfer finds the oldest waiting command first.
    UasCommand **link = &uas->command_list;
    while (*link) {
        link = &(*link)->next;
    }
    *link = cmd;
    uas->ncommands++;
    // The guest may send the data packet ahead of the command. It was left pending in data3, so
    // the command takes it over as parked and it must be completed explicitly.
    if (uas_using_streams(uas) && uas->data3[tag]) {
        cmd->data_packet = uas->data3[tag];
        cmd->packet_parked = true;
        uas->data3[tag] = nullptr;
    }
    // The command block starts at byte 16 of the IU. Passing cmd here is what lets the callbacks
    // find it through hba_private.
    SCSIReq *req = scsi_req_new(dev, tag, iu[9], iu + 16, 16, cmd);
    cmd->req = req;
    if (uas->log_requests) {
        scsi_req_print(req);
    }
    // The request may end, and the command with it, before this returns.
    scsi_req_ref(req);
    int32_t len = scsi_req_enqueue(req);
    // A length of 0 means no data phase. cmd->req is null if the request ended during the enqueue;
    // reading it is valid because the extra reference keeps cmd from being freed.
    if (len && cmd->req) {
        // The sign is dropped: -4096 and 4096 both store 4096.
        cmd->transfer_length = (uint32_t)(len < 0 ? -len : len);
        scsi_req_continue(req);
    }
    scsi_req_unref(req);
}

void usb_uas_task(USBUasDevice *uas, const uint8_t *iu)
{
    uint16_t tag = get_be16(iu + 2);
    if (uas_using_streams(uas) && (tag == 0 || tag > UAS_MAX_STREAMS)) {
        usb_uas_queue_response(uas, tag, UAS_RC_INVALID_INFO_UNIT);
        return;
    }
    // A task management IU shares the tag space with commands, so a tag in use by a running
    // command is refused.
    if (usb_uas_find_command(uas, tag)) {
        usb_uas_queue_response(uas, tag, UAS_RC_OVERLAPPED_TAG);
        return;
    }
    SCSIDevice *dev = usb_uas_get_dev(uas, iu);
    if (!dev) {
        usb_uas_queue_response(uas, tag, UAS_RC_INCORRECT_LUN);
        return;
    }
    switch (iu[4]) {
    case UAS_TMF_ABORT_TASK: {
        // Bytes 6 and 7 name the command to abort, apart from the IU's own tag in bytes 2 and 3.
        // If it is gone or belongs to another LUN, nothing is cancelled and the answer is still
        // complete, as the command may have just ended.
        UasCommand *cmd = usb_uas_find_command(uas, get_be16(iu + 6));
        if (cmd && cmd->dev == dev && cmd->req) {
            scsi_req_cancel(cmd->req);
        }
        usb_uas_queue_response(uas, tag, UAS_RC_TMF_COMPLETE);
        break;
    }
    case UAS_TMF_LOGICAL_UNIT_RESET:
        device_cold_reset(DEVICE(dev));
        usb_uas_queue_response(uas, tag, UAS_RC_TMF_COMPLETE);
        break;
    default:
        usb_uas_queue_response(uas, tag, UAS_RC_TMF_NOT_SUPPORTED);
        break;
    }
}

void usb_uas_handle_command_pipe(USBUasDevice *uas, USBPacket *p)
{
    // Zeroed, so fields beyond the end of a short IU read as 0. Bytes past 34 are not copied.
    uint8_t iu[UAS_IU_SIZE] = {};
    size_t size = usb_packet_size(p);
    size_t len = size < sizeof(iu) ? size : sizeof(iu);
    usb_packet_copy(p, iu, len);
    // Below 4 bytes there is no whole tag to answer to, so the pipe is stalled instead.
    if (len < 4) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: information unit of %zu bytes\n", __func__, len);
        p->status = USB_RET_STALL;
        return;
    }
    // Checked before the IU is acted on, so a refused one starts no command. It limits how far the
    // queue grows when the guest does not read its statuses.
    if (uas->nstatuses >= UAS_MAX_STATUSES) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: status pipe not read\n", __func__);
        p->status = USB_RET_STALL;
        return;
    }
    switch (iu[0]) {
    case UAS_UI_COMMAND:
    case UAS_UI_TASK_MGMT:
        if (len < 16) {
            // Too short to hold its LUN.
            usb_uas_queue_response(uas, get_be16(iu + 2), UAS_RC_INVALID_INFO_UNIT);
        } else if (iu[0] == UAS_UI_COMMAND) {
            usb_uas_command(uas, iu);
        } else {
            usb_uas_task(uas, iu);
        }
        break;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: unknown command iu: id 0x%x\n", __func__, iu[0]);
        p->status = USB_RET_STALL;
        break;
    }
}

// ---------------------------------------------------------------------------
// Status and data pipes

void usb_uas_handle_status_pipe(USBUasDevice *uas, USBPacket *p)
{
    uint32_t stream = p->stream;
    USBPacket **slot = usb_uas_status_slot(uas, stream);
    // A slot holds one waiting packet; a second would overwrite the first, which would then never
    // complete.
    if (*slot) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: second status packet on stream %u\n", __func__, stream);
        p->status = USB_RET_STALL;
        return;
    }
    for (UasQueuedStatus **link = &uas->status_queue; *link; link = &(*link)->next) {
        // Without streams the oldest status is taken whatever its tag. With streams, the oldest
        // one for this stream is taken.
        if (stream == 0 || (*link)->stream == stream) {
            usb_uas_send_status(uas, usb_uas_unlink_status(link), p);
            return;
        }
    }
    *slot = p;
    // The packet is kept, and usb_uas_queue_status schedules its delivery once a status for this
    // stream is queued.
    p->status = USB_RET_ASYNC;
}

void usb_uas_handle_data_pipe(USBUasDevice *uas, USBPacket *p, uint8_t pipe)
{
    uint32_t stream = p->stream;
    UasCommand *cmd;
    if (stream) {
        cmd = usb_uas_find_command(uas, (uint16_t)stream);
        // No command has this tag yet. The packet waits in data3 until usb_uas_command picks it
        // up, one packet for each stream.
        if (!cmd) {
            if (uas->data3[stream]) {
                yavo_log_mask(LOG_GUEST_ERROR, "%s: second data packet on stream %u\n", __func__, stream);
                p->status = USB_RET_STALL;
                return;
            }
            uas->data3[stream] = p;
            p->status = USB_RET_ASYNC;
            return;
        }
    } else {
        // Without streams, a data packet belongs to the command last announced for that direction.
        // If there is none, the guest sent data without being asked.
        cmd = pipe == UAS_PIPE_ID_DATA_IN ? uas->data_in_cmd : uas->data_out_cmd;
        if (!cmd) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: no inflight request\n", __func__);
            p->status = USB_RET_STALL;
            return;
        }
    }
    SCSIReq *req = cmd->req;
    // A write command met on the data-in pipe compares true with false, so it counts as the wrong
    // way.
    bool wrong_way = req && (req->cmd.mode == SCSI_XFER_TO_DEV) != (pipe == UAS_PIPE_ID_DATA_OUT);
    if (cmd->data_packet || !req || wrong_way) {
        // A command already served, ended, or moving data the other way.
        yavo_log_mask(LOG_GUEST_ERROR, "%s: no data phase for this packet\n", __func__);
        p->status = USB_RET_STALL;
        return;
    }
    // packet_parked stays false during the copy. Callbacks that run inside it may fill the packet
    // further, but they leave ending it to this function.
    cmd->data_packet = p;
    // The copy step may end the request and free the command: hold it.
    scsi_req_ref(req);
    usb_uas_copy_data(cmd);
    // A packet with room left waits for the next buffer. For example, 512 bytes copied into a
    // 1024-byte packet leave it parked unless the command finished meanwhile, in which case it
    // goes back short.
    if ((size_t)p->actual_length < usb_packet_size(p) && !cmd->finished) {
        cmd->packet_parked = true;
        p->status = USB_RET_ASYNC;
    } else {
        cmd->data_packet = nullptr;
    }
    // May free cmd, so nothing below uses it.
    scsi_req_unref(req);
    usb_uas_start_next_transfer(uas);
}

void usb_uas_handle_data(USBDevice *dev, USBPacket *p)
{
    USBUasDevice *uas = USB_UAS(dev);
    uint8_t nr = p->ep->nr;
    if (nr == UAS_PIPE_ID_COMMAND && p->pid == USB_TOKEN_OUT) {
        usb_uas_handle_command_pipe(uas, p);
        return;
    }
    if ((nr == UAS_PIPE_ID_STATUS || nr == UAS_PIPE_ID_DATA_IN) && p->pid == USB_TOKEN_IN) {
        // The stream number indexes arrays of 17 slots, so larger values are stalled before a
        // handler sees them. The data-out branch checks the same.
        if (p->stream > UAS_MAX_STREAMS) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: invalid stream %d\n", __func__, (int)p->stream);
            p->status = USB_RET_STALL;
            return;
        }
        if (nr == UAS_PIPE_ID_STATUS) {
            usb_uas_handle_status_pipe(uas, p);
        } else {
            usb_uas_handle_data_pipe(uas, p, nr);
        }
        return;
    }
    if (nr == UAS_PIPE_ID_DATA_OUT && p->pid == USB_TOKEN_OUT) {
        if (p->stream > UAS_MAX_STREAMS) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: invalid stream %d\n", __func__, (int)p->stream);
            p->status = USB_RET_STALL;
            return;
        }
        usb_uas_handle_data_pipe(uas, p, nr);
        return;
    }
    yavo_log_mask(LOG_GUEST_ERROR, "%s: invalid endpoint %d\n", __func__, nr);
    p->status = USB_RET_STALL;
}

// The controller takes back a packet that was left pending, so the device just drops its pointer
// and does not complete it. The packet can be in a status slot, in data3 or with a command; a
// command that loses its packet goes on and can take another.
void usb_uas_cancel_io(USBDevice *dev, USBPacket *p)
{
    USBUasDevice *uas = USB_UAS(dev);
    if (uas->status2 == p) {
        uas->status2 = nullptr;
        // Without streams no packet is left to deliver into. Queued statuses stay and go to the
        // next status packet.
        yavo_bh_cancel(uas->deliver_bh);
        return;
    }
    for (unsigned i = 0; i <= UAS_MAX_STREAMS; i++) {
        if (uas->status3[i] == p) {
            uas->status3[i] = nullptr;
            return;
        }
        if (uas->data3[i] == p) {
            uas->data3[i] = nullptr;
            return;
        }
    }
    for (UasCommand *cmd = uas->command_list; cmd; cmd = cmd->next) {
        if (cmd->data_packet == p) {
            cmd->data_packet = nullptr;
            cmd->packet_parked = false;
            return;
        }
    }
    // The negated string is false, so reaching this line fails the assert and prints the text.
    assert(!"usb-uas: cancelled packet not held");
}

void usb_uas_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    yavo_log_mask(LOG_UNIMP, "%s: unhandled control request (req 0x%x, val 0x%x, idx 0x%x\n", __func__, request,
                  value, index);
    p->status = USB_RET_STALL;
}

void usb_uas_handle_reset(USBDevice *dev)
{
    USBUasDevice *uas = USB_UAS(dev);
    // Each cancel leaves through the callbacks, which unlink the command.
    UasCommand *cmd = uas->command_list;
    while (cmd) {
        // Read before the cancel, which may free cmd.
        UasCommand *next = cmd->next;
        if (cmd->req) {
            scsi_req_cancel(cmd->req);
        }
        cmd = next;
    }
    // Emptied after the commands are cancelled, not before: freeing a command can announce the
    // next one in the list, which queues another READY IU.
    while (uas->status_queue) {
        g_free(usb_uas_unlink_status(&uas->status_queue));
        uas->nstatuses--;
    }
}

// ---------------------------------------------------------------------------
// Life cycle

void usb_uas_realize(USBDevice *dev, Error **)
{
    USBUasDevice *uas = USB_UAS(dev);
    DeviceState *d = DEVICE(dev);
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    // A hotplugged adapter starts detached, which leaves time to add SCSI devices to its bus
    // before the guest sees it. attached_settable in the class allows attaching it later.
    if (d->hotplugged) {
        dev->auto_attach = 0;
    }
    uas->status_queue = nullptr;
    uas->command_list = nullptr;
    // usb_uas_queue_status schedules this handler, so it must exist before the first status is
    // queued.
    uas->deliver_bh = yavo_bh_new_full(usb_uas_send_status_bh, uas, "usb_uas_send_status_bh",
                                       reinterpret_cast<MemReentrancyGuard *>(&d->mem_reentrancy_guard));
    dev->flags |= 1u << USB_DEV_FLAG_IS_SCSI_STORAGE;
    scsi_bus_init_named(&uas->scsi_bus, sizeof(uas->scsi_bus), d, &usb_uas_scsi_info, nullptr);
}

void usb_uas_unrealize(USBDevice *dev)
{
    USBUasDevice *uas = USB_UAS(dev);
    // Deleted before the queue is emptied, so no delivery can run on a device that is being taken
    // down.
    yavo_bh_delete(uas->deliver_bh);
    uas->deliver_bh = nullptr;
    while (uas->status_queue) {
        g_free(usb_uas_unlink_status(&uas->status_queue));
        uas->nstatuses--;
    }
}

const SavedStateField usb_uas_fields[] = {
    vmstate_nested("dev", offsetof(USBUasDevice, dev), sizeof(USBDevice), &vmstate_usb_device),
    vmstate_end_of_fields(),
};

// Marked as not migratable; the field list covers the base USB device and none of the commands,
// waiting packets or statuses.
const SavedStateDescription vmstate_usb_uas = {
    .name = "usb-uas",
    .not_migratable = true,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = usb_uas_fields,
};

const DeviceProperty uas_properties[] = {
    DEFINE_PROP_UINT32("log-scsi-req", USBUasDevice, log_requests, 0),
};

void usb_uas_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_uas_realize;
    uc->unrealize = usb_uas_unrealize;
    uc->product_desc = "USB Attached SCSI HBA";
    uc->usb_desc = &desc;
    // Needed because the status and data handlers leave packets pending with USB_RET_ASYNC, and
    // the controller may take those back.
    uc->cancel_packet = usb_uas_cancel_io;
    uc->handle_attach = usb_desc_attach;
    uc->handle_reset = usb_uas_handle_reset;
    uc->handle_control = usb_uas_handle_control;
    uc->handle_data = usb_uas_handle_data;
    uc->attached_settable = true;
    dc->categories |= 1ULL << DEVICE_CATEGORY_STORAGE;
    dc->fw_name = "storage";
    dc->vmsd = &vmstate_usb_uas;
    device_class_set_props(dc, uas_properties);
}

const TypeDescriptor uas_types[] = {
    {
        .name = TYPE_USB_UAS,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBUasDevice),
        .class_init = usb_uas_class_init,
    },
};

void usb_uas_register_types(void)
{
    type_register_static_array(uas_types, G_N_ELEMENTS(uas_types));
}

}  // namespace

type_init(usb_uas_register_types)
