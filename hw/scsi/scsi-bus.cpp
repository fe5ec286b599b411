// The SCSI bus: device lookup and addressing, the request life cycle
// (queue, data phase, completion, failure, cancellation, restart after a
// VM stop), unit attentions, the built-in target and the CDB parser.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/drive.h"
#include "hw/core/ydev-properties.h"
#include "hw/scsi/scsi.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/bootdevice.h"
#include "system/dma.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

// Carries SCSI commands between a host adapter and the devices on its bus, from raw CDB to final
// status. scsi_req_new parses the CDB and picks a handler table, built in or the device's own;
// scsi_req_enqueue lists the request on its device and starts it. scsi_req_data and
// scsi_req_continue alternate through the data phase, and completion, failure or cancellation
// takes the request off the list and calls the adapter back. Requests are reference counted, with
// one reference held by the list. Pending unit attentions and the device's last sense data steer
// how the next command is routed.
static int next_scsi_bus;

// ---------------------------------------------------------------------------
// Bus

static char *scsibus_get_dev_path(DeviceState *dev)
{
    SCSIDevice *d = SCSI_DEVICE(dev);
    DeviceState *hba = ydev_get_parent_bus(dev)->parent;
    char *path = hba ? ydev_get_dev_path(hba) : nullptr;
    char *id;
    // With no parent path the bare address stands alone, so channel 0, id 2, lun 0 gives 0:2:0;
    // otherwise it follows the parent's path and a slash.
    if (path) {
        id = g_strdup_printf("%s/%d:%d:%d", path, d->channel, d->id, d->lun);
    } else {
        id = g_strdup_printf("%d:%d:%d", d->channel, d->id, d->lun);
    }
    g_free(path);
    return id;
}

static char *scsibus_get_fw_dev_path(DeviceState *dev)
{
    SCSIDevice *d = SCSI_DEVICE(dev);
    const char *name = DEVICE_GET_CLASS(dev)->fw_name;
    // The numbers are hexadecimal here, unlike the decimal ones in scsibus_get_dev_path, so id 10
    // appears as a.
    return g_strdup_printf("channel@%x/%s@%x,%x", d->channel, name ? name : "disk", d->id, d->lun);
}

// The device at exactly this address, realized or not, other than skip.
static SCSIDevice *scsi_device_at(SCSIBusState *bus, uint32_t channel, uint32_t id, uint32_t lun,
                                  SCSIDevice *skip)
{
    // skip lets a device test an address for itself without colliding with its own entry in the
    // child list.
    for (BusChildEntry *k = bus->ybus.children; k; k = k->next) {
        SCSIDevice *d = SCSI_DEVICE(k->child);
        if (d != skip && d->channel == channel && d->id == id && d->lun == lun) return d;
    }
    return nullptr;
}

// An unset id or lun passes, because scsi_ydev_realize picks a free value later; the duplicate
// test therefore needs both to be set. The limits are inclusive: a max_target of 7 admits ids 0 to
// 7.
static bool scsi_bus_check_address(BusState *ybus, DeviceState *ydev, Error **errp)
{
    SCSIBusState *bus = SCSI_BUS(ybus);
    SCSIDevice *dev = SCSI_DEVICE(ydev);
    if (dev->channel > (uint32_t)bus->info->max_channel) {
        error_setg(errp, "bad scsi channel id: %d", (int)dev->channel);
        return false;
    }
    if (dev->id != SCSI_ID_UNSET && dev->id > (uint32_t)bus->info->max_target) {
        error_setg(errp, "bad scsi device id: %d", (int)dev->id);
        return false;
    }
    if (dev->lun != SCSI_ID_UNSET && dev->lun > (uint32_t)bus->info->max_lun) {
        error_setg(errp, "bad scsi device lun: %d", (int)dev->lun);
        return false;
    }
    if (dev->id != SCSI_ID_UNSET && dev->lun != SCSI_ID_UNSET) {
        SCSIDevice *d = scsi_device_at(bus, dev->channel, dev->id, dev->lun, dev);
        if (d) {
            error_setg(errp, "lun already used by '%s'", DEVICE(d)->id ? DEVICE(d)->id : "");
            return false;
        }
    }
    return true;
}

static void scsi_bus_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    BusClass *k = BUS_CLASS(klass);
    HotplugHandlerClass *hc = (HotplugHandlerClass *)object_class_dynamic_cast(klass, TYPE_HOTPLUG_HANDLER);
    k->get_dev_path = scsibus_get_dev_path;
    k->get_fw_dev_path = scsibus_get_fw_dev_path;
    k->check_address = scsi_bus_check_address;
    if (hc) hc->unplug = ydev_simple_device_unplug_cb;
}

void scsi_bus_init_named(SCSIBusState *bus, size_t bus_size, DeviceState *host,
                         const SCSIAdapterInfo *info, const char *bus_name)
{
    ybus_init(bus, bus_size, TYPE_SCSI_BUS, host, bus_name);
    // Numbers follow the order in which buses are initialized, and scsi_bus_legacy_handle_cmdline
    // looks drives up by this number, so changing that order moves drives to other buses.
    bus->busnr = next_scsi_bus++;
    bus->info = info;
    // NO_SENSE stands for nothing pending; scsi_ua_precedence ranks it behind the unit attentions,
    // so the first one reported replaces it.
    bus->unit_attention = sense_code_NO_SENSE;
    ybus_set_bus_hotplug_handler(&bus->ybus);
}

// Falls back to another realized LUN of the same target when the exact one is absent, so that a
// command for a missing LUN still has a device to answer through. A caller that needs the exact
// LUN must compare d->lun itself; scsi_req_new does so and routes a mismatch to the built-in
// target. Null means that the target has no realized device.
SCSIDevice *scsi_device_find(SCSIBusState *bus, int channel, int id, int lun)
{
    SCSIDevice *target_dev = nullptr;
    for (BusChildEntry *k = bus->ybus.children; k; k = k->next) {
        SCSIDevice *d = SCSI_DEVICE(k->child);
        if (d->channel == (uint32_t)channel && d->id == (uint32_t)id) {
            // The request lock exists only between realize and unrealize, so a child outside that
            // span must not be handed out to take commands.
            if (!DEVICE(d)->realized) continue;
            if (d->lun == (uint32_t)lun) return d;
            // Children are newest first: keep the oldest other LUN.
            target_dev = d;
        }
    }
    return target_dev;
}

// Same lookup and same fallback as scsi_device_find, but the caller owns a reference to the result
// and has to drop it.
SCSIDevice *scsi_device_get(SCSIBusState *bus, int channel, int id, int lun)
{
    SCSIDevice *d = scsi_device_find(bus, channel, id, lun);
    if (d) object_ref(d);
    return d;
}

void scsi_bus_legacy_handle_cmdline(SCSIBusState *bus)
{
    for (int unit = 0; unit <= bus->info->max_target; unit++) {
        DriveInfo *dinfo = drive_get(IF_SCSI, bus->busnr, unit);
        if (!dinfo) continue;
        BlockBackend *blk = dinfo->blk;
        const char *type = dinfo->is_cdrom ? "scsi-cd" : "scsi-hd";
        DeviceState *dev = ydev_new(type);
        char *name = g_strdup_printf("legacy[%d]", unit);
        object_property_add_child(OBJECT(bus), name, OBJECT(dev));
        g_free(name);
        // The child property added above keeps the device alive, so the creation reference can go
        // before dev is used further.
        object_unref(dev);
        Error *err = nullptr;
        // The chain stops at the first step that fails, so err describes that step. Any failure
        // ends the process after the half-built device is removed from the bus.
        if (!object_property_set_uint(OBJECT(dev), "scsi-id", (uint64_t)unit, &err) ||
            !object_property_set_str(OBJECT(dev), "drive", blk_name(blk), &err) ||
            !ydev_realize(dev, &bus->ybus, &err)) {
            object_unparent(OBJECT(dev));
            error_report_err(err);
            exit(1);
        }
    }
}

// ---------------------------------------------------------------------------
// Unit attentions

int scsi_ua_precedence(SCSISenseCode sense)
{
    // Anything that is not a unit attention ranks last, which lets set_ua treat an empty slot and
    // a weak one alike.
    if (sense.key != UNIT_ATTENTION) return 0x7fffffff;
    if (sense.asc == 0x29 && sense.ascq == 0x04) return 1;
    if (sense.asc == 0x3f && sense.ascq == 0x01) return 2;
    // These two are kept out of the small values that the other 0x29 codes get: 0x29/0x05 becomes
    // 0x2905, or 10501, while 0x29/0x02 stays at 2.
    if (sense.asc == 0x29 && (sense.ascq == 0x05 || sense.ascq == 0x06)) {
        return (sense.asc << 8) | sense.ascq;
    }
    if (sense.asc == 0x29) return sense.ascq;
    if (sense.asc == 0x2f && sense.ascq == 0x01) return 8;
    return (sense.asc << 8) | sense.ascq;
}

static void set_ua(SCSISenseCode *pending, SCSISenseCode sense)
{
    if (sense.key != UNIT_ATTENTION) return;
    // One slot holds one condition, so a less urgent one is dropped, not queued. The strict
    // comparison keeps the earlier of two equals.
    if (scsi_ua_precedence(sense) < scsi_ua_precedence(*pending)) *pending = sense;
}

void scsi_bus_set_ua(SCSIBusState *bus, SCSISenseCode sense) { set_ua(&bus->unit_attention, sense); }
void scsi_device_set_ua(SCSIDevice *dev, SCSISenseCode sense) { set_ua(&dev->unit_attention, sense); }

void scsi_device_report_change(SCSIDevice *dev, SCSISenseCode sense)
{
    SCSIBusState *bus = scsi_bus_from_device(dev);
    // The condition is recorded before the adapter is told, so it is already pending when the
    // change callback runs.
    scsi_device_set_ua(dev, sense);
    if (bus->info->change) bus->info->change(bus, dev, sense);
}

void scsi_device_unit_attention_reported(SCSIDevice *dev)
{
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(dev);
    if (sc->unit_attention_reported) sc->unit_attention_reported(dev);
}

// ---------------------------------------------------------------------------
// Built-in request tables

typedef struct SCSITargetRequest {
    // Must stay the first member: the target handlers cast the SCSIReq pointer they receive
    // straight to this type.
    SCSIReq req;
    // Bytes still to be handed to the adapter; scsi_target_read_data sets it to 0 once they are
    // delivered.
    int len;
    uint8_t *buf;
    // Size of the allocation behind buf, which can exceed len when the initiator asked for less.
    int buf_len;
} SCSITargetRequest;

// Returning the LUN list delivers the news that this condition announces, so it is dropped here.
// The slot is chosen device first, then bus, and a different pending condition stays in place.
static void scsi_clear_reported_luns_changed(SCSIReq *req)
{
    SCSISenseCode *ua = req->dev->unit_attention.key == UNIT_ATTENTION ? &req->dev->unit_attention
                                                                        : &req->bus->unit_attention;
    if (scsi_sense_equal(*ua, sense_code_REPORTED_LUNS_CHANGED)) *ua = sense_code_NO_SENSE;
}

static bool scsi_target_emulate_report_luns(SCSITargetRequest *r)
{
    // The reply needs at least 16 bytes, an 8-byte header and one 8-byte entry; anything shorter
    // is rejected as an invalid field.
    if (r->req.cmd.xfer < 16 || r->req.cmd.buf[2] > 2) return false;
    GByteArray *buf = g_byte_array_sized_new(512);
    // These zeros are both the header and the entry for LUN 0, so LUN 0 is listed even when no
    // device sits there. The loop below skips lun 0 to avoid a second entry.
    uint8_t hdr[16] = {};
    g_byte_array_append(buf, hdr, 16);
    int channel = (int)r->req.dev->channel, id = (int)r->req.dev->id;
    // Children are newest first; report them oldest first.
    int n = 0;
    for (BusChildEntry *k = r->req.bus->ybus.children; k; k = k->next) n++;
    DeviceState **kids = g_new0(DeviceState *, n ? n : 1);
    int i = n;
    for (BusChildEntry *k = r->req.bus->ybus.children; k; k = k->next) kids[--i] = k->child;
    for (i = 0; i < n; i++) {
        SCSIDevice *d = SCSI_DEVICE(kids[i]);
        if (!DEVICE(d)->realized || d->channel != (uint32_t)channel || d->id != (uint32_t)id ||
            d->lun == 0) {
            continue;
        }
        uint8_t e[8] = {};
        // LUNs below 256 use a single byte, so 5 becomes 00 05. Larger ones set 0x40 in the first
        // byte and spread over two: 300 is 0x12c and becomes 41 2c.
        if (d->lun < 256) {
            e[1] = (uint8_t)d->lun;
        } else {
            e[0] = (uint8_t)(0x40 | (d->lun >> 8));
            e[1] = (uint8_t)(d->lun & 0xff);
        }
        g_byte_array_append(buf, e, 8);
    }
    g_free(kids);
    // The length field leaves out the 8-byte header, so three entries make a 32-byte buffer and a
    // value of 24. It describes the whole list even when the reply is cut below.
    uint32_t list_len = buf->len - 8;
    buf->data[0] = (uint8_t)(list_len >> 24);
    buf->data[1] = (uint8_t)(list_len >> 16);
    buf->data[2] = (uint8_t)(list_len >> 8);
    buf->data[3] = (uint8_t)list_len;
    // Rounds down to whole entries: an allocation length of 30 returns at most 24 bytes.
    size_t alloc = r->req.cmd.xfer & ~(size_t)7;
    r->len = (int)MIN((size_t)buf->len, alloc);
    r->buf_len = (int)buf->len;
    r->buf = g_byte_array_free(buf, FALSE);
    scsi_clear_reported_luns_changed(&r->req);
    return true;
}

static bool scsi_target_emulate_inquiry(SCSITargetRequest *r)
{
    // An INQUIRY reaches the built-in target only when scsi_req_new found that the addressed LUN
    // is not the device's own.
    assert(r->req.dev->lun != r->req.lun);
    // A false return below leaves this buffer attached to the request; scsi_target_free_buf
    // releases it with the request.
    r->buf = (uint8_t *)g_malloc0(36);
    r->buf_len = 36;
    if (r->req.cmd.buf[1] & 0x2) return false;
    if (r->req.cmd.buf[1] & 0x1) {
        if (r->req.cmd.buf[2] != 0x00) return false;
        r->buf[2] = 0x01;
        r->len = (int)MIN(r->req.cmd.xfer, (size_t)4);
        return true;
    }
    if (r->req.cmd.buf[2] != 0) return false;
    r->len = (int)MIN(r->req.cmd.xfer, (size_t)36);
    // LUN 0 identifies the target itself even if no device occupies it, while other absent LUNs
    // report only that nothing is there.
    if (r->req.lun != 0) {
        r->buf[0] = TYPE_NO_LUN;
    } else {
        r->buf[0] = 0x3f;
        r->buf[2] = 5;
        r->buf[3] = 0x12;
        r->buf[4] = (uint8_t)(r->len - 5);
        r->buf[7] = r->req.bus->info->tcq ? 0x12 : 0x10;
        memcpy(&r->buf[8], "YAVO    ", 8);
        memcpy(&r->buf[16], "YAVO TARGET     ", 16);
        memcpy(&r->buf[32], "2.5", 4);
    }
    return true;
}

// Returns the number of bytes waiting for scsi_target_read_data, or 0 once the request has been
// completed here. Failures also return 0, with CHECK CONDITION already reported.
static int32_t scsi_target_send_command(SCSIReq *req, uint8_t *buf)
{
    SCSITargetRequest *r = (SCSITargetRequest *)req;
    bool fixed;
    // An absent LUN still has to answer INQUIRY and REQUEST SENSE, whose replies can say that the
    // LUN is missing; other commands fail with that sense.
    if (req->lun != 0 && buf[0] != INQUIRY && buf[0] != REQUEST_SENSE) {
        scsi_req_build_sense(req, sense_code_LUN_NOT_SUPPORTED);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
    switch (buf[0]) {
    case REPORT_LUNS:
        if (!scsi_target_emulate_report_luns(r)) goto illegal_request;
        break;
    case INQUIRY:
        if (!scsi_target_emulate_inquiry(r)) goto illegal_request;
        break;
    case REQUEST_SENSE: {
        int size = req->dev->type == TYPE_SCANNER ? SCSI_SENSE_LEN_SCANNER : SCSI_SENSE_LEN;
        r->buf = (uint8_t *)g_malloc0((size_t)size);
        r->buf_len = size;
        // Bit 0 of byte 1 asks for descriptor format sense; clear means fixed format.
        fixed = !(req->cmd.buf[1] & 1);
        if (req->lun != 0) {
            r->len = scsi_build_sense_buf(r->buf, MIN(req->cmd.xfer, (size_t)size),
                                          sense_code_LUN_NOT_SUPPORTED, fixed);
        } else {
            r->len = scsi_device_get_sense(req->dev, r->buf, (int)MIN(req->cmd.xfer, (size_t)size),
                                           fixed);
        }
        // Reading the sense of a unit attention uses it up. This must come after the conversion
        // above, which may read the same device buffer.
        if (req->dev->sense_is_ua) {
            scsi_device_unit_attention_reported(req->dev);
            req->dev->sense_len = 0;
            req->dev->sense_is_ua = false;
        }
        break;
    }
    case TEST_UNIT_READY:
        break;
    default:
        scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    illegal_request:
        scsi_req_build_sense(req, sense_code_INVALID_FIELD);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
    // Without data, as for TEST UNIT READY or an allocation length of 0, no data phase follows and
    // nothing else would finish the request.
    if (!r->len) scsi_req_complete(req, GOOD);
    return r->len;
}

static void scsi_target_read_data(SCSIReq *req)
{
    SCSITargetRequest *r = (SCSITargetRequest *)req;
    uint32_t n = (uint32_t)r->len;
    if (n > 0) {
        // Cleared before the call because, with a scatter list, scsi_req_data re-enters this
        // function through scsi_req_continue before it returns. A 36-byte reply thus takes two
        // calls: the first delivers 36 bytes, the second sees 0 and completes with GOOD.
        r->len = 0;
        scsi_req_data(req, (int)n);
    } else {
        scsi_req_complete(req, GOOD);
    }
}

static uint8_t *scsi_target_get_buf(SCSIReq *req) { return ((SCSITargetRequest *)req)->buf; }

static void scsi_target_free_buf(SCSIReq *req) { g_free(((SCSITargetRequest *)req)->buf); }

const SCSIReqHandlers reqops_target_command = {
    .size = sizeof(SCSITargetRequest),
    .free = scsi_target_free_buf,
    .send_command = scsi_target_send_command,
    .read_data = scsi_target_read_data,
    .get_buf = scsi_target_get_buf,
};

// Consumes the condition when the request is created, not when it completes. If both slots are
// filled, the device's goes first and the bus's waits for a later command.
static void scsi_unit_attention_init(SCSIReq *req)
{
    SCSISenseCode *ua = req->dev->unit_attention.key == UNIT_ATTENTION ? &req->dev->unit_attention
                                                                        : &req->bus->unit_attention;
    scsi_req_build_sense(req, *ua);
    *ua = sense_code_NO_SENSE;
}

static int32_t scsi_unit_attention(SCSIReq *req, uint8_t *buf)
{
    (void)buf;
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

const SCSIReqHandlers reqops_unit_attention = {
    .size = sizeof(SCSIReq),
    .init = scsi_unit_attention_init,
    .send_command = scsi_unit_attention,
};

static int32_t scsi_invalid_command(SCSIReq *req, uint8_t *buf)
{
    (void)buf;
    scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

static int32_t scsi_invalid_field(SCSIReq *req, uint8_t *buf)
{
    (void)buf;
    scsi_req_build_sense(req, sense_code_INVALID_FIELD);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

// Requests of this kind finish inside send_command, so the table needs no data or buffer
// callbacks; the invalid field and unit attention tables work the same way.
const SCSIReqHandlers reqops_invalid_opcode = {
    .size = sizeof(SCSIReq),
    .send_command = scsi_invalid_command,
};

const SCSIReqHandlers reqops_invalid_field = {
    .size = sizeof(SCSIReq),
    .send_command = scsi_invalid_field,
};

// ---------------------------------------------------------------------------
// Requests

SCSIReq *scsi_req_alloc(const SCSIReqHandlers *reqops, SCSIDevice *d, uint32_t tag, uint32_t lun,
                        void *hba_private)
{
    // Handler tables extend SCSIReq by embedding it at the start, so a smaller size would leave
    // the common fields outside the allocation.
    assert(reqops->size >= sizeof(SCSIReq));
    SCSIReq *req = (SCSIReq *)g_malloc(reqops->size);
    // The two clears step around the sense array, whose bytes stay uninitialized until sense is
    // built; sense_len of 0 marks it as empty. A new field placed between sense and sense_len
    // would not be cleared. The second clear also covers the handler's own fields behind SCSIReq.
    memset(req, 0, offsetof(SCSIReq, sense));
    memset(&req->sense_len, 0, reqops->size - offsetof(SCSIReq, sense_len));
    req->refcount = 1;
    req->bus = scsi_bus_from_device(d);
    req->dev = d;
    req->tag = tag;
    req->lun = lun;
    req->hba_private = hba_private;
    // -1 in both status fields means unfinished; completion and failure assert it, which catches a
    // request that is finished twice.
    req->status = -1;
    req->host_status = -1;
    req->ops = reqops;
    notifier_list_init(&req->cancel_notifiers);
    // Runs last because the hook may rely on the common fields; scsi_unit_attention_init reads dev
    // and bus and stores sense.
    if (reqops->init) reqops->init(req);
    return req;
}

// Chooses who answers the command, then builds the request but does not start it. The order of
// preference is a pending unit attention, the built-in target, then the device; a parse failure or
// an oversized transfer overrides all of these. The caller owns the returned reference.
SCSIReq *scsi_req_new(SCSIDevice *d, uint32_t tag, uint32_t lun, const uint8_t *buf,
                      size_t buf_len, void *hba_private)
{
    SCSIBusState *bus = scsi_bus_from_device(d);
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(d);
    const SCSIReqHandlers *ops = nullptr;
    SCSICmd cmd = {};
    SCSIReq *req;
    uint8_t cdb[SCSI_CMD_BUF_SIZE] = {};
    // The device's new_request gets a full-size, zero-padded copy, so a 6-byte CDB can be read at
    // higher offsets without running past the caller's buffer.
    memcpy(cdb, buf, MIN(buf_len, sizeof cdb));

    if (buf_len == 0) {
        ops = &reqops_invalid_opcode;
        goto alloc;
    }
    // A pending condition replaces the command, except for those that must work regardless.
    // REQUEST SENSE is exempt only while the stored sense is itself a unit attention, so that one
    // can be read before the next is raised.
    if ((d->unit_attention.key == UNIT_ATTENTION || bus->unit_attention.key == UNIT_ATTENTION) &&
        buf[0] != INQUIRY && buf[0] != REPORT_LUNS && buf[0] != GET_CONFIGURATION &&
        buf[0] != GET_EVENT_STATUS_NOTIFICATION &&
        !(buf[0] == REQUEST_SENSE && d->sense_is_ua)) {
        ops = &reqops_unit_attention;
    } else if (lun != d->lun || buf[0] == REPORT_LUNS ||
               (buf[0] == REQUEST_SENSE && d->sense_len)) {
        // The built-in target takes commands for a LUN this device does not have, REPORT LUNS
        // because its answer spans several devices, and REQUEST SENSE while the device holds
        // stored sense.
        ops = &reqops_target_command;
    }
    {
        int ret;
        // The device's own parser runs only if the device will also execute the command; built-in
        // handlers get the standard parsing.
        if (ops != nullptr || !sc->parse_cdb) {
            ret = scsi_req_parse_cdb(d, &cmd, buf, buf_len);
        } else {
            ret = sc->parse_cdb(d, &cmd, (uint8_t *)buf, buf_len, hba_private);
        }
        if (ret != 0) {
            // Overrides a unit attention chosen above. That condition is not lost, because it is
            // consumed only by the init hook in scsi_req_alloc, which runs later for the table
            // finally chosen.
            ops = &reqops_invalid_opcode;
            memset(&cmd, 0, sizeof cmd);
        } else {
            assert(cmd.len != 0);
            // Lengths are passed on as int, for example to scsi_req_data, so a transfer above
            // 2147483647 bytes is refused up front.
            if (cmd.xfer > 0x7fffffff) ops = &reqops_invalid_field;
        }
    }
alloc:
    if (ops) {
        req = scsi_req_alloc(ops, d, tag, lun, hba_private);
    } else {
        req = sc->new_request(d, tag, lun, cdb, hba_private);
    }
    req->ctx = yavo_get_current_aio_context();
    req->cmd = cmd;
    // Starts at the full length and shrinks as data moves; what is left is passed to the adapter
    // at completion.
    req->residual = req->cmd.xfer;
    return req;
}

uint8_t *scsi_req_get_buf(SCSIReq *req) { return req->ops->get_buf(req); }

// Returns 0 when there is no sense, otherwise the result of converting it to fixed format. Handing
// over the sense of a unit attention also clears the device's copy, so a later REQUEST SENSE does
// not report the condition again.
int scsi_req_get_sense(SCSIReq *req, uint8_t *buf, int len)
{
    assert(len >= 14);
    if (!req->sense_len) return 0;
    int ret = scsi_convert_sense(req->sense, (int)req->sense_len, buf, len, true);
    if (req->dev->sense_is_ua) {
        scsi_device_unit_attention_reported(req->dev);
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }
    return ret;
}

int scsi_device_get_sense(SCSIDevice *dev, uint8_t *buf, int len, bool fixed)
{
    return scsi_convert_sense(dev->sense, (int)dev->sense_len, buf, len, fixed);
}

void scsi_req_build_sense(SCSIReq *req, SCSISenseCode sense)
{
    // The array comes out of scsi_req_alloc uninitialized, so stale bytes are cleared before the
    // new sense is written.
    memset(req->sense, 0, SCSI_SENSE_LEN);
    req->sense_len = (uint32_t)scsi_build_sense(req->sense, sense);
}

// Puts the request on the tail of the device's list without starting it, which is also what
// loading saved state needs. The list takes its own reference, released in scsi_req_dequeue.
// Whether the adapter supplies a scatter list here decides which path scsi_req_data takes.
static void scsi_req_enqueue_internal(SCSIReq *req)
{
    assert(!req->enqueued);
    scsi_req_ref(req);
    req->sg = req->bus->info->get_sg_list ? req->bus->info->get_sg_list(req) : nullptr;
    req->enqueued = true;
    SCSIDevice *d = req->dev;
    yavo_mutex_lock(&d->requests_lock);
    req->next = nullptr;
    req->prev = d->requests_tail;
    if (d->requests_tail) {
        d->requests_tail->next = req;
    } else {
        d->requests_head = req;
    }
    d->requests_tail = req;
    yavo_mutex_unlock(&d->requests_lock);
}

int32_t scsi_req_enqueue(SCSIReq *req)
{
    assert(!req->retry);
    scsi_req_enqueue_internal(req);
    // send_command may complete the request before it returns. Counting from a new request: 1 for
    // the caller, 2 with the list, 3 with this guard; scsi_req_complete drops the list's, leaving
    // 2, and the unref below leaves the caller's.
    scsi_req_ref(req);
    int32_t rc = req->ops->send_command(req, req->cmd.buf);
    scsi_req_unref(req);
    return rc;
}

// Does nothing to the list if the request is not on it, so finishing paths may call it freely. It
// can drop a reference, so a caller that goes on using the request must hold one of its own.
static void scsi_req_dequeue(SCSIReq *req)
{
    req->retry = false;
    if (req->enqueued) {
        SCSIDevice *d = req->dev;
        yavo_mutex_lock(&d->requests_lock);
        if (req->prev) {
            req->prev->next = req->next;
        } else {
            d->requests_head = req->next;
        }
        if (req->next) {
            req->next->prev = req->prev;
        } else {
            d->requests_tail = req->prev;
        }
        req->next = req->prev = nullptr;
        yavo_mutex_unlock(&d->requests_lock);
        // Cleared before the unref, which may free the request.
        req->enqueued = false;
        scsi_req_unref(req);
    }
}

SCSIReq *scsi_req_ref(SCSIReq *req)
{
    assert(req->refcount > 0);
    __atomic_add_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST);
    return req;
}

// Dropping the last reference lets the adapter release its private data first, then the handler
// its buffers, and frees the request itself last, since both callbacks may still read it.
void scsi_req_unref(SCSIReq *req)
{
    assert(req->refcount > 0);
    if (__atomic_sub_fetch(&req->refcount, 1, __ATOMIC_SEQ_CST) == 0) {
        SCSIBusState *bus = req->bus;
        if (bus->info->free_request && req->hba_private) {
            bus->info->free_request(bus, req->hba_private);
        }
        if (req->ops->free) req->ops->free(req);
        g_free(req);
    }
}

// For a caller that keeps or has already released the adapter's private data: clearing the pointer
// prevents free_request from being called for it.
void scsi_req_unref_detach_hba(SCSIReq *req)
{
    req->hba_private = nullptr;
    scsi_req_unref(req);
}

// Moves the data phase on by asking the handler for the next step. After a cancel it does nothing,
// so a late call from the adapter cannot restart the transfer.
void scsi_req_continue(SCSIReq *req)
{
    if (req->io_canceled) return;
    if (req->cmd.mode == SCSI_XFER_TO_DEV) {
        req->ops->write_data(req);
    } else {
        req->ops->read_data(req);
    }
}

void scsi_req_data(SCSIReq *req, int len)
{
    if (req->io_canceled) return;
    assert(req->cmd.mode != SCSI_XFER_NONE);
    // Without a scatter list the adapter moves the bytes itself and calls scsi_req_continue when
    // it is ready for more.
    if (!req->sg) {
        req->residual -= (size_t)len;
        req->bus->info->transfer_data(req, (uint32_t)len);
        return;
    }
    // A scatter list is used from its start, so the handler must deliver the whole transfer in one
    // call; a second call would copy over the same memory.
    assert(!req->dma_started);
    req->dma_started = true;
    uint8_t *buf = scsi_req_get_buf(req);
    int64_t residual = 0;
    if (req->cmd.mode == SCSI_XFER_FROM_DEV) {
        dma_buf_read(buf, len, &residual, req->sg, MEMTXATTRS_UNSPECIFIED);
    } else {
        dma_buf_write(buf, len, &residual, req->sg, MEMTXATTRS_UNSPECIFIED);
    }
    // The bytes copied (the list's size less what of it was not moved)
    // come off the residual; a list larger than the command's length
    // leaves nothing owed.
    size_t copied = (size_t)((int64_t)req->sg->size - residual);
    // With a 4096-byte list and 36 bytes moved, residual comes back as 4060, so copied is 36.
    req->residual -= MIN(copied, req->residual);
    scsi_req_continue(req);
}

void scsi_req_print(SCSIReq *req)
{
    FILE *fp = stderr;
    fprintf(fp, "[%s id=%d] %s", req->bus->ybus.name ? req->bus->ybus.name : "", (int)req->dev->id,
            scsi_command_name(req->cmd.buf[0]));
    for (int i = 1; i < req->cmd.len; i++) fprintf(fp, " 0x%02x", req->cmd.buf[i]);
    switch (req->cmd.mode) {
    case SCSI_XFER_NONE:
        fprintf(fp, " - none\n");
        break;
    case SCSI_XFER_FROM_DEV:
        fprintf(fp, " - from-dev len=%zd\n", (ssize_t)req->cmd.xfer);
        break;
    case SCSI_XFER_TO_DEV:
        fprintf(fp, " - to-dev len=%zd\n", (ssize_t)req->cmd.xfer);
        break;
    default:
        fprintf(fp, " - Oops\n");
        break;
    }
}

// Finishes a request with a SCSI status. Sense is copied to the device first, so it is in place
// when the adapter's callback runs; the request then leaves the list before the adapter hears of
// it. A request may be completed only once.
void scsi_req_complete(SCSIReq *req, int status)
{
    assert(req->status == -1 && req->host_status == -1);
    req->status = (int16_t)status;
    req->host_status = SCSI_HOST_OK;
    assert(req->sense_len <= sizeof(req->sense));
    // A successful command carries no sense, and through the else branch below it also wipes what
    // the device kept from an earlier failure.
    if (status == GOOD) req->sense_len = 0;
    if (req->sense_len) {
        memcpy(req->dev->sense, req->sense, req->sense_len);
        req->dev->sense_len = req->sense_len;
        req->dev->sense_is_ua = (req->ops == &reqops_unit_attention);
    } else {
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }
    // Leaving the list and the adapter's callback may each drop a reference, so one is held until
    // the notifiers have run.
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->bus->info->complete(req, req->residual);
    // A request can finish while someone waits for its cancellation; they are told here because no
    // cancel completion will follow.
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

// Ends a request that failed at the host level, with no status from the device.
void scsi_req_complete_failed(SCSIReq *req, int host_status)
{
    assert(req->status == -1 && req->host_status == -1);
    assert(req->ops != &reqops_unit_attention);
    // An adapter without a fail callback understands only SCSI status, so the host error is
    // translated to a status, with sense if that is CHECK CONDITION, and takes the normal
    // completion path.
    if (!req->bus->info->fail) {
        SCSISenseCode sense;
        int status = scsi_sense_from_host_status((uint8_t)host_status, &sense);
        if (status == CHECK_CONDITION) scsi_req_build_sense(req, sense);
        scsi_req_complete(req, status);
        return;
    }
    req->host_status = (int16_t)host_status;
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->bus->info->fail(req);
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

// Second half of a cancel, called directly when no I/O is pending. The unref releases the
// reference that scsi_req_cancel or scsi_req_cancel_async took before dequeuing.
void scsi_req_cancel_complete(SCSIReq *req)
{
    assert(req->io_canceled);
    if (req->bus->info->cancel) req->bus->info->cancel(req);
    notifier_list_notify(&req->cancel_notifiers, req);
    scsi_req_unref(req);
}

// Starts a cancel and may return before it is finished; notifier fires when the request ends. The
// request leaves the list at once, and the reference taken here keeps it alive until
// scsi_req_cancel_complete.
void scsi_req_cancel_async(SCSIReq *req, Notifier *notifier)
{
    if (notifier) notifier_list_add(&req->cancel_notifiers, notifier);
    // A repeated cancel only adds its notifier, which the pending cancel will call. That holds
    // only while I/O is outstanding, hence the assertion.
    if (req->io_canceled) {
        assert(req->aiocb);
        return;
    }
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel_async(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

// A request that is off the list has finished or is already being cancelled, so this returns at
// once; unlike scsi_req_cancel_async it takes no notifier and cannot join a cancel in progress.
void scsi_req_cancel(SCSIReq *req)
{
    if (!req->enqueued) return;
    assert(!req->io_canceled);
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

// Leaves the request on the list, marked to be replayed by scsi_dma_restart_req when the VM runs
// again; leaving the list clears the mark.
void scsi_req_retry(SCSIReq *req) { req->retry = true; }

// ---------------------------------------------------------------------------
// Walks over a device's queue

void scsi_device_for_each_req_async(SCSIDevice *s, void (*fn)(SCSIReq *, void *), void *opaque)
{
    // Requests are created and completed in the main loop here: take a
    // reference on each queued request under the lock, then call out.
    GPtrArray *reqs = g_ptr_array_new();
    yavo_mutex_lock(&s->requests_lock);
    // Working from a snapshot lets fn dequeue requests, which takes this same lock. A call to fn
    // may also finish another request in the snapshot, so fn must check the request's state
    // itself, and requests queued meanwhile are not visited.
    for (SCSIReq *r = s->requests_head; r; r = r->next) g_ptr_array_add(reqs, scsi_req_ref(r));
    yavo_mutex_unlock(&s->requests_lock);
    for (guint i = reqs->len; i-- > 0;) {
        SCSIReq *r = (SCSIReq *)g_ptr_array_index(reqs, i);
        fn(r, opaque);
        scsi_req_unref(r);
    }
    g_ptr_array_free(reqs, TRUE);
}

static void scsi_device_purge_one_req(SCSIReq *req, void *opaque)
{
    (void)opaque;
    // An earlier step of the walk may already have finished or cancelled this request.
    if (req->enqueued && !req->io_canceled) scsi_req_cancel_async(req, nullptr);
}

// Cancels the queued requests, waits for the backend to go quiet, and only then records the unit
// attention, so it is raised for commands that come after the purge. A sense that is not a unit
// attention is ignored by set_ua.
void scsi_device_purge_requests(SCSIDevice *sdev, SCSISenseCode sense)
{
    scsi_device_for_each_req_async(sdev, scsi_device_purge_one_req, nullptr);
    if (sdev->conf.blk) blk_drain(sdev->conf.blk);
    scsi_device_set_ua(sdev, sense);
}

static void scsi_dma_restart_req(SCSIReq *req, void *opaque)
{
    (void)opaque;
    if (!req->retry) return;
    // Cleared before replaying, since scsi_req_enqueue asserts that it is unset and the new
    // attempt may set it again.
    req->retry = false;
    switch (req->cmd.mode) {
    case SCSI_XFER_FROM_DEV:
    case SCSI_XFER_TO_DEV:
        // A request with data resumes by repeating its read or write step; it stays on the list
        // and send_command is not called again.
        scsi_req_continue(req);
        break;
    case SCSI_XFER_NONE:
        // Without a data phase the command is sent again from the start. Enqueuing asserts that
        // the request is off the list, so it is taken off first; the walk's reference keeps it
        // alive in between.
        scsi_req_dequeue(req);
        scsi_req_enqueue(req);
        break;
    }
}

static void scsi_dma_restart_bh(void *opaque)
{
    SCSIDevice *s = (SCSIDevice *)opaque;
    // The device may have been unrealized, and its lock destroyed, between scheduling and now.
    if (DEVICE(s)->realized) scsi_device_for_each_req_async(s, scsi_dma_restart_req, nullptr);
    object_unref(s);
}

static void scsi_dma_restart_cb(void *opaque, bool running, RunState state)
{
    (void)state;
    SCSIDevice *s = (SCSIDevice *)opaque;
    if (!running) return;
    // Keeps the device alive until scsi_dma_restart_bh has run, which drops this reference.
    object_ref(s);
    aio_bh_schedule_oneshot_full(yavo_get_aio_context(), scsi_dma_restart_bh, s,
                                 "scsi_device_for_each_req_async_bh");
}

// Drains nest and the count is shared by the devices on the bus: if two devices drain at once, the
// adapter gets one drained_begin as the count goes from 0 to 1, and one drained_end when it
// returns to 0. Each begin needs a matching end.
void scsi_device_drained_begin(SCSIDevice *sdev)
{
    BusState *ybus = ydev_get_parent_bus(DEVICE(sdev));
    if (!ybus) return;
    SCSIBusState *bus = SCSI_BUS(ybus);
    assert(bus->drain_count < 0x7fffffff);
    if (bus->drain_count++ == 0 && bus->info->drained_begin) bus->info->drained_begin(bus);
}

void scsi_device_drained_end(SCSIDevice *sdev)
{
    BusState *ybus = ydev_get_parent_bus(DEVICE(sdev));
    if (!ybus) return;
    SCSIBusState *bus = SCSI_BUS(ybus);
    assert(bus->drain_count > 0);
    if (--bus->drain_count == 0 && bus->info->drained_end) bus->info->drained_end(bus);
}

// ---------------------------------------------------------------------------
// CDB parsing

static uint32_t ld_be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t ld_be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
static uint32_t ld_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | ld_be24(p + 1); }

static int ata_passthrough_xfer_unit(SCSIDevice *dev, const uint8_t *buf)
{
    // Bit 2 of byte 2 says whether the count is in blocks or bytes, and bit 4 chooses between the
    // device's block size and 512.
    if (!(buf[2] & 0x4)) return 1;
    return (buf[2] & 0x10) ? dev->blocksize : 512;
}

// The low two bits of byte 2 name the field that holds the length. With byte 2 at 0x06 the count
// is in byte 4 in 512-byte units, so a count of 8 gives 4096 bytes.
static size_t ata_passthrough_12_xfer(SCSIDevice *dev, const uint8_t *buf)
{
    size_t len;
    switch (buf[2] & 0x3) {
    case 1:
        len = buf[3];
        break;
    case 2:
        len = buf[4];
        break;
    default:
        len = 0;
        break;
    }
    return len * (size_t)ata_passthrough_xfer_unit(dev, buf);
}

// The extend bit adds a high byte to the count: with byte 2 at 0x06, byte 5 at 1 and byte 6 at 0,
// the length is 256 blocks of 512, or 131072 bytes; without extend it would be 0.
static size_t ata_passthrough_16_xfer(SCSIDevice *dev, const uint8_t *buf)
{
    bool extend = buf[1] & 1;
    size_t len;
    switch (buf[2] & 0x3) {
    case 1:
        len = buf[4] | (extend ? (size_t)buf[3] << 8 : 0);
        break;
    case 2:
        len = buf[6] | (extend ? (size_t)buf[5] << 8 : 0);
        break;
    default:
        len = 0;
        break;
    }
    return len * (size_t)ata_passthrough_xfer_unit(dev, buf);
}

// The reply is an 8-byte header plus count descriptors, whose size depends on the type in byte 10.
// Four descriptors of type 3 give 16 * 4 + 8 = 72 bytes.
static size_t get_performance_xfer(const uint8_t *buf)
{
    size_t count = ld_be16(buf + 8);
    switch (buf[10]) {
    case 0:
        return (buf[1] & 3) == 0 ? 16 * count + 8 : 6 * count + 8;
    case 1:
    case 4:
    case 5:
        return 8 * count + 8;
    case 2:
        return 2048 * count + 8;
    case 3:
        return 16 * count + 8;
    default:
        return 8;
    }
}

// Turns the CDB's raw length field into bytes. Opcodes that are not listed keep the value from
// scsi_cdb_xfer as a byte count, so a new command that counts blocks, or carries no data, needs
// its own case.
static int scsi_req_xfer(SCSICmd *cmd, SCSIDevice *dev, const uint8_t *buf)
{
    size_t bs = (size_t)dev->blocksize;
    cmd->xfer = scsi_cdb_xfer(buf);
    switch (buf[0]) {
    case TEST_UNIT_READY:
    case REWIND:
    case START_STOP:
    case SET_CAPACITY:
    case WRITE_FILEMARKS:
    case WRITE_FILEMARKS_16:
    case SPACE:
    case RESERVE:
    case RELEASE:
    case ERASE:
    case ALLOW_MEDIUM_REMOVAL:
    case SEEK_10:
    case SYNCHRONIZE_CACHE:
    case SYNCHRONIZE_CACHE_16:
    case LOCATE_16:
    case LOCK_UNLOCK_CACHE:
    case SET_CD_SPEED:
    case SET_LIMITS:
    case WRITE_LONG_10:
    case UPDATE_BLOCK:
    case RESERVE_TRACK:
    case SET_READ_AHEAD:
    case PRE_FETCH:
    case PRE_FETCH_16:
    case ALLOW_OVERWRITE:
        cmd->xfer = 0;
        break;
    case VERIFY_10:
    case VERIFY_12:
    case VERIFY_16:
        // No data is sent unless bit 1 of byte 1 asks for a comparison. If bit 2 is also set, a
        // single block is compared against the whole range, so one block is sent whatever the
        // count.
        if ((buf[1] & 2) == 0) {
            cmd->xfer = 0;
        } else if (buf[1] & 4) {
            cmd->xfer = 1;
        }
        cmd->xfer *= bs;
        break;
    case MODE_SENSE:
        break;
    case WRITE_SAME_10:
    case WRITE_SAME_16:
        // One block is sent and repeated over the range, or none at all if bit 0 says that there
        // is no data buffer.
        cmd->xfer = (buf[1] & 1) ? 0 : bs;
        break;
    case READ_CAPACITY_10:
        cmd->xfer = 8;
        break;
    case READ_BLOCK_LIMITS:
        cmd->xfer = 6;
        break;
    case SEND_VOLUME_TAG:
        cmd->xfer = dev->type == TYPE_ROM ? ld_be16(buf + 9) : ld_be16(buf + 8);
        break;
    case WRITE_6:
    case READ_6:
    case READ_REVERSE:
        // In the 6-byte commands a count of 0 means 256 blocks, or 131072 bytes at 512 per block.
        // The longer forms join below this test, so their 0 stays 0.
        if (cmd->xfer == 0) cmd->xfer = 256;
        /* fall through */
    case WRITE_10:
    case WRITE_VERIFY_10:
    case WRITE_12:
    case WRITE_VERIFY_12:
    case WRITE_16:
    case WRITE_VERIFY_16:
    case READ_10:
    case READ_12:
    case READ_16:
        cmd->xfer *= bs;
        break;
    case FORMAT_UNIT:
        // Bit 4 of byte 1 announces a parameter list: 12 bytes on a CD, otherwise just its header,
        // which is 8 bytes if bit 5 selects the long form and 4 if not.
        if (dev->type == TYPE_ROM && (buf[1] & 16)) {
            cmd->xfer = 12;
        } else {
            cmd->xfer = (buf[1] & 16) == 0 ? 0 : (buf[1] & 32 ? 8 : 4);
        }
        break;
    case INQUIRY:
    case RECEIVE_DIAGNOSTIC:
    case SEND_DIAGNOSTIC:
        cmd->xfer = ld_be16(buf + 3);
        break;
    case READ_CD:
    case READ_BUFFER:
    case WRITE_BUFFER:
    case SEND_CUE_SHEET:
        cmd->xfer = ld_be24(buf + 6);
        break;
    case PERSISTENT_RESERVE_OUT:
        cmd->xfer = ld_be32(buf + 5);
        break;
    case ERASE_12:
        // CD devices use this opcode for GET PERFORMANCE, whose length depends on the descriptors
        // requested.
        if (dev->type == TYPE_ROM) cmd->xfer = get_performance_xfer(buf);
        break;
    case MECHANISM_STATUS:
    case READ_DVD_STRUCTURE:
    case SEND_DVD_STRUCTURE:
    case MAINTENANCE_OUT:
    case MAINTENANCE_IN:
        if (dev->type == TYPE_ROM) cmd->xfer = ld_be16(buf + 8);
        break;
    case ATA_PASSTHROUGH_12:
        // On a CD this opcode is BLANK, which transfers nothing.
        cmd->xfer = dev->type == TYPE_ROM ? 0 : ata_passthrough_12_xfer(dev, buf);
        break;
    case ATA_PASSTHROUGH_16:
        cmd->xfer = ata_passthrough_16_xfer(dev, buf);
        break;
    }
    return 0;
}

// Tape lengths differ from disk ones: bit 0 of byte 1 selects fixed blocks, so a count of 10 means
// 5120 bytes with 512-byte blocks if set, and 10 bytes if clear. Opcodes with no special tape
// meaning fall through to scsi_req_xfer.
static int scsi_req_stream_xfer(SCSICmd *cmd, SCSIDevice *dev, const uint8_t *buf)
{
    size_t bs = (size_t)dev->blocksize;
    switch (buf[0]) {
    case ERASE_12:
    case ERASE_16:
        cmd->xfer = 0;
        break;
    case READ_6:
    case READ_REVERSE:
    case RECOVER_BUFFERED_DATA:
    case WRITE_6:
        cmd->xfer = ld_be24(buf + 2);
        if (buf[1] & 1) cmd->xfer *= bs;
        break;
    case READ_16:
    case READ_REVERSE_16:
    case VERIFY_16:
    case WRITE_16:
        cmd->xfer = ld_be24(buf + 12);
        if (buf[1] & 1) cmd->xfer *= bs;
        break;
    case REWIND:
    case START_STOP:
        cmd->xfer = 0;
        break;
    case SPACE_16:
        cmd->xfer = ld_be16(buf + 12);
        break;
    case READ_POSITION:
        switch (buf[1] & 0x1f) {
        case 0:
        case 1:
            cmd->xfer = 20;
            break;
        case 6:
            cmd->xfer = 32;
            break;
        case 8:
            cmd->xfer = ld_be16(buf + 7);
            break;
        default:
            // An unknown form of the command has no known length; the error makes scsi_req_new
            // answer with an invalid opcode.
            return -1;
        }
        break;
    case FORMAT_UNIT:
        cmd->xfer = ld_be16(buf + 3);
        break;
    default:
        return scsi_req_xfer(cmd, dev, buf);
    }
    return 0;
}

static int scsi_req_medium_changer_xfer(SCSICmd *cmd, SCSIDevice *dev, const uint8_t *buf)
{
    switch (buf[0]) {
    case EXCHANGE_MEDIUM:
    case INITIALIZE_ELEMENT_STATUS:
    case INITIALIZE_ELEMENT_STATUS_WITH_RANGE:
    case MOVE_MEDIUM:
    case SEEK_10:
        cmd->xfer = 0;
        break;
    case READ_ELEMENT_STATUS:
        cmd->xfer = ld_be24(buf + 7);
        break;
    default:
        return scsi_req_xfer(cmd, dev, buf);
    }
    return 0;
}

// Scanners reuse disk opcodes with other meanings, so READ_10 and WRITE_10 here carry a 24-bit
// byte count that is not multiplied by the block size.
static int scsi_req_scanner_length(SCSICmd *cmd, SCSIDevice *dev, const uint8_t *buf)
{
    switch (buf[0]) {
    case SEARCH_EQUAL:  // OBJECT POSITION
        cmd->xfer = 0;
        break;
    case START_STOP:  // SCAN
        cmd->xfer = buf[4];
        break;
    case READ_10:
    case WRITE_10:  // SEND
    case READ_CAPACITY_10:  // GET WINDOW
    case SET_WINDOW:
        cmd->xfer = ld_be24(buf + 6);
        break;
    default:
        return scsi_req_xfer(cmd, dev, buf);
    }
    return 0;
}

// Needs the final xfer and the copied CDB in cmd->buf. A command that has data but is not listed
// is taken to read from the device, so a new opcode that sends data must be added here.
static void scsi_cmd_xfer_mode(SCSICmd *cmd)
{
    if (!cmd->xfer) {
        cmd->mode = SCSI_XFER_NONE;
        return;
    }
    switch (cmd->buf[0]) {
    case FORMAT_UNIT:
    case INITIALIZE_ELEMENT_STATUS:
    case WRITE_6:
    case MODE_SELECT:
    case 0x18:  // COPY
    case START_STOP:
    case SEND_DIAGNOSTIC:
    case SET_WINDOW:
    case WRITE_10:
    case WRITE_VERIFY_10:
    case VERIFY_10:
    case SEARCH_HIGH:
    case SEARCH_EQUAL:
    case SEARCH_LOW:
    case MEDIUM_SCAN:
    case COMPARE:
    case COPY_VERIFY:
    case WRITE_BUFFER:
    case UPDATE_BLOCK:
    case WRITE_LONG_10:
    case CHANGE_DEFINITION:
    case WRITE_SAME_10:
    case UNMAP:
    case LOG_SELECT:
    case MODE_SELECT_10:
    case SEND_CUE_SHEET:
    case PERSISTENT_RESERVE_OUT:
    case WRITE_16:
    case WRITE_VERIFY_16:
    case VERIFY_16:
    case WRITE_SAME_16:
    case MAINTENANCE_OUT:
    case WRITE_12:
    case WRITE_VERIFY_12:
    case VERIFY_12:
    case SEARCH_HIGH_12:
    case SEARCH_EQUAL_12:
    case SEARCH_LOW_12:
    case SEND_VOLUME_TAG:
    case SEND_DVD_STRUCTURE:
        cmd->mode = SCSI_XFER_TO_DEV;
        break;
    case ATA_PASSTHROUGH_12:
    case ATA_PASSTHROUGH_16:
        // Here the direction is in the CDB itself, in bit 3 of byte 2.
        cmd->mode = (cmd->buf[2] & 0x8) ? SCSI_XFER_FROM_DEV : SCSI_XFER_TO_DEV;
        break;
    default:
        cmd->mode = SCSI_XFER_FROM_DEV;
        break;
    }
}

// Fills cmd from the CDB, using length rules that depend on the device type. On an error cmd is
// only partly filled, and scsi_req_new clears it before use.
int scsi_req_parse_cdb(SCSIDevice *dev, SCSICmd *cmd, const uint8_t *buf, size_t buf_len)
{
    cmd->lba = ~0ull;
    int len = scsi_cdb_length(buf);
    // Rejects an opcode of unknown length and a CDB cut short, so the parsers below do not read
    // past the bytes the opcode calls for.
    if (len < 0 || (size_t)len > buf_len) return -1;
    cmd->len = len;
    int rc;
    switch (dev->type) {
    case TYPE_TAPE:
        rc = scsi_req_stream_xfer(cmd, dev, buf);
        break;
    case TYPE_MEDIUM_CHANGER:
        rc = scsi_req_medium_changer_xfer(cmd, dev, buf);
        break;
    case TYPE_SCANNER:
        rc = scsi_req_scanner_length(cmd, dev, buf);
        break;
    default:
        rc = scsi_req_xfer(cmd, dev, buf);
        break;
    }
    if (rc != 0) return rc;
    // Must come before scsi_cmd_xfer_mode, which reads the opcode from cmd->buf.
    memcpy(cmd->buf, buf, (size_t)cmd->len);
    scsi_cmd_xfer_mode(cmd);
    cmd->lba = scsi_cdb_lba(buf);
    return 0;
}

int scsi_bus_parse_cdb(SCSIDevice *dev, SCSICmd *cmd, uint8_t *buf, size_t buf_len,
                       void *hba_private)
{
    SCSIBusState *bus = scsi_bus_from_device(dev);
    assert(cmd->len == 0);
    int rc = scsi_req_parse_cdb(dev, cmd, buf, buf_len);
    // The adapter's hook runs even when the standard parse failed, and its result replaces the
    // earlier one, so it can accept commands unknown to the code above.
    if (bus->info->parse_cdb) rc = bus->info->parse_cdb(dev, cmd, buf, buf_len, hba_private);
    return rc;
}

// ---------------------------------------------------------------------------
// Device base

static void scsi_ydev_realize(DeviceState *ydev, Error **errp)
{
    SCSIDevice *dev = SCSI_DEVICE(ydev);
    SCSIBusState *bus = SCSI_BUS(ydev_get_parent_bus(ydev));
    if (dev->id == SCSI_ID_UNSET) {
        // The search for a free id compares full addresses, so the lun has to be settled first.
        // With lun 0 in use on ids 0 and 1, the device gets id 2.
        if (dev->lun == SCSI_ID_UNSET) dev->lun = 0;
        int id;
        for (id = 0; id <= bus->info->max_target; id++) {
            if (!scsi_device_at(bus, dev->channel, (uint32_t)id, dev->lun, dev)) break;
        }
        if (id > bus->info->max_target) {
            error_setg(errp, "no free target");
            return;
        }
        dev->id = (uint32_t)id;
    } else if (dev->lun == SCSI_ID_UNSET) {
        int lun;
        for (lun = 0; lun <= bus->info->max_lun; lun++) {
            if (!scsi_device_at(bus, dev->channel, dev->id, (uint32_t)lun, dev)) break;
        }
        if (lun > bus->info->max_lun) {
            error_setg(errp, "no free lun");
            return;
        }
        dev->lun = (uint32_t)lun;
    }
    // The lock and the empty list must exist before the device's own realize runs, since that may
    // already touch requests.
    yavo_mutex_init(&dev->requests_lock);
    dev->requests_head = dev->requests_tail = nullptr;
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(dev);
    if (sc->realize) {
        Error *local = nullptr;
        sc->realize(dev, &local);
        if (local) {
            error_propagate(errp, local);
            yavo_mutex_destroy(&dev->requests_lock);
            return;
        }
    }
    // Registered last, so a failed realize leaves no handler pointing at the device.
    dev->run_state_entry = yavo_add_vm_change_state_handler(scsi_dma_restart_cb, dev);
}

static void scsi_cancel_one(SCSIReq *req, void *opaque)
{
    (void)opaque;
    if (!req->io_canceled) scsi_req_cancel_async(req, nullptr);
}

// The order matters: the restart handler goes first so that no replay is scheduled, then requests
// are cancelled and the backend drained while the lock still exists, and only then are the lock
// and the device's own state torn down.
static void scsi_ydev_unrealize(DeviceState *ydev)
{
    SCSIDevice *dev = SCSI_DEVICE(ydev);
    SCSIDeviceClass *sc = SCSI_DEVICE_GET_CLASS(dev);
    if (dev->run_state_entry) {
        yavo_del_vm_change_state_handler(dev->run_state_entry);
        dev->run_state_entry = nullptr;
    }
    scsi_device_for_each_req_async(dev, scsi_cancel_one, nullptr);
    if (dev->conf.blk) blk_drain(dev->conf.blk);
    yavo_mutex_destroy(&dev->requests_lock);
    if (sc->unrealize) sc->unrealize(dev);
    if (dev->conf.blk) blockdev_mark_auto_del(dev->conf.blk);
}

static const DeviceProperty scsi_props[] = {
    DEFINE_PROP_UINT32("channel", SCSIDevice, channel, 0),
    DEFINE_PROP_UINT32("scsi-id", SCSIDevice, id, SCSI_ID_UNSET),
    DEFINE_PROP_UINT32("lun", SCSIDevice, lun, SCSI_ID_UNSET),
};

static void scsi_device_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *k = DEVICE_CLASS(klass);
    k->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_SCSI_BUS;
    k->realize = scsi_ydev_realize;
    k->unrealize = scsi_ydev_unrealize;
    device_class_set_props(k, scsi_props);
}

static void scsi_dev_instance_init(Object *obj)
{
    SCSIDevice *s = SCSI_DEVICE(obj);
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", nullptr, DEVICE(obj));
}

// ---------------------------------------------------------------------------
// Saved state

static int get_scsi_requests(YAVOFile *f, void *pv, size_t size, const SavedStateField *field)
{
    (void)size;
    (void)field;
    SCSIDevice *s = (SCSIDevice *)pv;
    SCSIBusState *bus = scsi_bus_from_device(s);
    int8_t sbyte;
    // Each request is preceded by a marker byte, 1 for one to be retried and 2 for any other; 0
    // ends the list, and a negative value also stops the loop.
    while ((sbyte = (int8_t)yavo_get_byte(f)) > 0) {
        uint8_t buf[SCSI_CMD_BUF_SIZE];
        yavo_get_buffer(f, buf, sizeof buf);
        uint32_t tag = yavo_get_be32(f);
        uint32_t lun = yavo_get_be32(f);
        // Checked before the request is built, so a truncated stream is not taken for a command.
        if (yavo_file_get_error(f)) return -EINVAL;
        SCSIReq *req = scsi_req_new(s, tag, lun, buf, sizeof buf, nullptr);
        req->retry = (sbyte == 1);
        if (bus->info->load_request) req->hba_private = bus->info->load_request(f, req);
        if (req->ops->load_request) req->ops->load_request(f, req);
        if (yavo_file_get_error(f)) {
            // The detach keeps free_request from running on private data from a load that failed.
            scsi_req_unref_detach_hba(req);
            return -EINVAL;
        }
        // Listed but not sent: a request marked for retry is replayed by scsi_dma_restart_req when
        // the VM starts running. After the unref below, the list's reference keeps it alive.
        scsi_req_enqueue_internal(req);
        scsi_req_unref(req);
    }
    return yavo_file_get_error(f) ? -EINVAL : 0;
}

// Writes what get_scsi_requests reads, in the same order: marker, CDB, tag, lun, then the
// adapter's and the handler's own data. A change to one must be made in the other.
static int put_scsi_requests(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                             JsonWriter *vmdesc)
{
    (void)size;
    (void)field;
    (void)vmdesc;
    SCSIDevice *s = (SCSIDevice *)pv;
    SCSIBusState *bus = scsi_bus_from_device(s);
    yavo_mutex_lock(&s->requests_lock);
    for (SCSIReq *req = s->requests_head; req; req = req->next) {
        // Cancelled and finished requests leave the list, so meeting one here means that the
        // request life cycle was broken.
        assert(!req->io_canceled);
        assert(req->status == -1 && req->host_status == -1);
        assert(req->enqueued);
        yavo_put_byte(f, req->retry ? 1 : 2);
        yavo_put_buffer(f, req->cmd.buf, sizeof(req->cmd.buf));
        yavo_put_be32(f, req->tag);
        yavo_put_be32(f, req->lun);
        if (bus->info->save_request) bus->info->save_request(f, req);
        if (req->ops->save_request) req->ops->save_request(f, req);
    }
    yavo_mutex_unlock(&s->requests_lock);
    yavo_put_byte(f, 0);
    return 0;
}

static const SavedStateFieldType vmstate_info_scsi_requests = {
    .name = "scsi-requests",
    .get = get_scsi_requests,
    .put = put_scsi_requests,
};

static bool scsi_sense_state_needed(void *opaque)
{
    SCSIDevice *s = (SCSIDevice *)opaque;
    // The main section carries the first 96 sense bytes; the subsection with the rest is sent only
    // if the sense is longer than that.
    return s->sense_len > 96;
}

static int scsi_device_post_load(void *opaque, int version_id)
{
    (void)version_id;
    SCSIDevice *s = (SCSIDevice *)opaque;
    // A loaded length is used later to read the sense array, so one larger than the array fails
    // the load.
    return s->sense_len <= SCSI_SENSE_BUF_SIZE ? 0 : -EINVAL;
}

static const SavedStateField vmstate_scsi_sense_fields[] = {
    vmstate_field("sense", offsetof(SCSIDevice, sense) + 96, SCSI_SENSE_BUF_SIZE - 96,
                  &vmstate_info_buffer, VMS_BYTES),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_scsi_sense_state = {
    .name = "SCSIDevice/sense",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = scsi_sense_state_needed,
    .fields = vmstate_scsi_sense_fields,
};

static const SavedStateDescription *const vmstate_scsi_device_subsections[] = {
    &vmstate_scsi_sense_state, nullptr};

// The order of the entries is the order in the stream. The requests entry has offset 0, so its
// handlers receive the device itself, not a member.
static const SavedStateField vmstate_scsi_device_fields[] = {
    vmstate_field("unit_attention.key", offsetof(SCSIDevice, unit_attention.key), 1, &vmstate_info_uint8),
    vmstate_field("unit_attention.asc", offsetof(SCSIDevice, unit_attention.asc), 1, &vmstate_info_uint8),
    vmstate_field("unit_attention.ascq", offsetof(SCSIDevice, unit_attention.ascq), 1, &vmstate_info_uint8),
    vmstate_field("sense_is_ua", offsetof(SCSIDevice, sense_is_ua), sizeof(bool), &vmstate_info_bool),
    vmstate_field("sense", offsetof(SCSIDevice, sense), 96, &vmstate_info_buffer, VMS_BYTES),
    vmstate_field("sense_len", offsetof(SCSIDevice, sense_len), 4, &vmstate_info_uint32),
    vmstate_field("requests", 0, 0, &vmstate_info_scsi_requests),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_scsi_device = {
    .name = "SCSIDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = scsi_device_post_load,
    .fields = vmstate_scsi_device_fields,
    .subsections = vmstate_scsi_device_subsections,
};

// Without this interface the cast in scsi_bus_class_init yields null and no unplug handler is
// installed.
static const InterfaceRef scsi_bus_interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};

static void scsi_register_types(void)
{
    static const TypeDescriptor bus_info = {
        .name = TYPE_SCSI_BUS,
        .parent = TYPE_BUS,
        .instance_size = sizeof(SCSIBusState),
        .class_init = scsi_bus_class_init,
        .interfaces = scsi_bus_interfaces,
    };
    static const TypeDescriptor dev_info = {
        .name = TYPE_SCSI_DEVICE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(SCSIDevice),
        .instance_init = scsi_dev_instance_init,
        .abstract = true,
        .class_size = sizeof(SCSIDeviceClass),
        .class_init = scsi_device_class_init,
    };
    type_register_static(&bus_info);
    type_register_static(&dev_info);
}

type_init(scsi_register_types)
