// "ufs-lu": a logical unit of the UFS controller. Each one owns a private
// SCSI bus with one "scsi-hd" that does the real work: a COMMAND UPIU
// becomes a SCSI request whose data moves through the scatter list built
// from the PRDT, and its completion becomes the RESPONSE UPIU. The four
// well-known units (REPORT LUNS, UFS Device, Boot, RPMB) live inside the
// controller and answer their few commands themselves.
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/scsi/ufs.h"
#include "util/error.h"
#include "util/module.h"

// Commands enter through a unit's scsi_op, which is either the emulation or the path to the child
// disk. Emulated commands finish before the call returns, while disk commands finish later in the
// bus callbacks, which find the transfer request through hba_private. Both paths build their
// answer with the same response builder. Realizing a unit enters it in the controller's lus table
// and adds it to the unit count and total capacity in the descriptors, so a later failure has to
// undo all three. The disk pointer is set last, and until then disk commands fail.
static UfsLogicalUnit *UFS_LU(void *obj) { return OBJECT_CHECK(UfsLogicalUnit, obj, TYPE_UFS_LU); }

// Compares the length the guest announced in its request with what was moved. If 4096 bytes were
// expected and 512 moved, the residual is 3584 with flag 0x20; moving more than expected sets 0x40
// instead. Sense is copied only for a nonzero status, so callers may pass a zeroed buffer with
// GOOD.
void ufs_build_scsi_response_upiu(UfsTransferRequest *req, const uint8_t *sense, uint32_t sense_len,
                                  uint32_t transfered_len, uint8_t status)
{
    uint32_t expected = ufs_be32(req->req_upiu + 12);
    uint8_t flags = 0;
    uint32_t residual = 0;
    if (expected > transfered_len) {
        residual = expected - transfered_len;
        flags = 0x20;
    } else if (expected < transfered_len) {
        residual = transfered_len - expected;
        flags = 0x40;
    }
    uint8_t response = 0;
    // Sense longer than the UPIU's 18 bytes is cut to them.
    sense_len = MIN(sense_len, (uint32_t)UFS_SENSE_SIZE);
    if (status != 0) {
        ufs_put_be16(req->rsp_upiu + 32, (uint16_t)sense_len);
        memcpy(req->rsp_upiu + 34, sense, sense_len);
        response = 1;
    }
    ufs_put_be32(req->rsp_upiu + 12, residual);
    // The data segment counts the two-byte sense length field as well as the sense, so 18 bytes of
    // sense give 20.
    ufs_build_upiu_header(req, 0x21, flags, response, status, (uint16_t)(sense_len + 2));
}

// ---------------------------------------------------------------------------
// Emulated commands (well-known units, and REPORT LUNS everywhere)

static uint32_t ufs_report_luns(UfsHostState *u, uint8_t *out, uint32_t room)
{
    // The list starts after an 8-byte header, so room must be at least 8. Only units in the lus
    // table are listed, not the well-known ones.
    uint32_t len = 8;
    memset(out, 0, 8);
    for (int lun = 0; lun < UFS_MAX_LUS; lun++) {
        if (!u->lus[lun]) continue;
        if (len + 8 > room) break;
        memset(out + len, 0, 8);
        out[len + 1] = (uint8_t)lun;
        len += 8;
    }
    // The length field leaves out the header: two units make a 24-byte reply with 16 stored here.
    ufs_put_be32(out, len - 8);
    return len;
}

// Builds the reply in a local buffer, then copies it to the guest. A refused command still returns
// UFS_REQUEST_SUCCESS, because the refusal travels as CHECK CONDITION and sense in the response;
// UFS_REQUEST_FAIL is left for a failed copy.
int ufs_emulate_scsi_cmd(UfsLogicalUnit *lu, UfsTransferRequest *req)
{
    const uint8_t *cdb = req->req_upiu + 16;
    uint8_t out[4096];
    uint32_t len = 0;
    SCSISenseCode refuse = sense_code_NO_SENSE;
    bool refused = false;
    switch (cdb[0]) {
    case 0x03:  // REQUEST SENSE
        len = (uint32_t)scsi_build_sense_buf(out, UFS_SENSE_SIZE, sense_code_NO_SENSE, true);
        break;
    case 0x12:  // INQUIRY
        memset(out, 0, 36);
        // With this bit set the guest asks for a vital product data page. Page 0x00 lists the two
        // supported pages, itself and 0x87, hence 4 header bytes plus 2.
        if (cdb[1] & 1) {
            out[0] = 0x1E;
            out[1] = cdb[2];
            if (cdb[2] == 0x00) {
                out[3] = 2;
                out[4] = 0x00;
                out[5] = 0x87;
                len = 6;
            } else if (cdb[2] == 0x87) {
                out[3] = 4;
                out[4] = 0x3F;
                out[5] = 0xFF;
                len = 8;
            } else {
                refused = true, refuse = sense_code_INVALID_FIELD;
            }
        } else if (cdb[2] != 0) {
            refused = true, refuse = sense_code_INVALID_FIELD;
        } else {
            // Byte 4 counts the bytes that follow it: 36 - 5 = 31. The last four bytes of the
            // reply stay zero from the memset.
            static const uint8_t head[8] = {0x1E, 0x00, 0x06, 0x02, 31, 0x00, 0x00, 0x02};
            memcpy(out, head, 8);
            memcpy(out + 8, "YAVO    ", 8);
            memcpy(out + 16, "YAVO UFS        ", 16);
            len = 36;
        }
        break;
    case 0x1B:  // START STOP UNIT
        // Accepted on the device unit without any action; len stays 0, so the answer is GOOD with
        // no data.
        if (lu->lun != UFS_WLUN_DEVICE) refused = true, refuse = sense_code_INVALID_OPCODE;
        break;
    case 0xA0:  // REPORT LUNS
        if (cdb[2] != 0) {
            refused = true, refuse = sense_code_INVALID_FIELD;
        } else {
            len = ufs_report_luns(req->hc, out, sizeof out);
        }
        break;
    default:
        refused = true, refuse = sense_code_INVALID_OPCODE;
        break;
    }
    uint8_t sense[UFS_SENSE_SIZE] = {};
    if (refused) {
        scsi_build_sense(sense, refuse);
        ufs_build_scsi_response_upiu(req, sense, UFS_SENSE_SIZE, 0, CHECK_CONDITION);
        return UFS_REQUEST_SUCCESS;
    }
    // The reply is cut to the guest's buffer, and a request without a scatter list gets none of
    // it. The response then reports n, not len, as transferred.
    uint64_t n = MIN((uint64_t)len, req->sg ? req->sg->size : 0);
    if (n && dma_buf_read(out, (int64_t)n, nullptr, req->sg, MEMTXATTRS_UNSPECIFIED) != MEMTX_OK) {
        return UFS_REQUEST_FAIL;
    }
    ufs_build_scsi_response_upiu(req, sense, UFS_SENSE_SIZE, (uint32_t)n, GOOD);
    return UFS_REQUEST_SUCCESS;
}

void ufs_init_wlu(UfsLogicalUnit *wlu, uint8_t wlun)
{
    wlu->lun = wlun;
    wlu->scsi_op = ufs_emulate_scsi_cmd;
}

// ---------------------------------------------------------------------------
// Normal units through their scsi-hd

int ufs_process_scsi_cmd(UfsLogicalUnit *lu, UfsTransferRequest *req)
{
    const uint8_t *cdb = req->req_upiu + 16;
    // The private bus holds a single disk, so only the controller's table can name all the units.
    if (cdb[0] == 0xA0) return ufs_emulate_scsi_cmd(lu, req);
    if (!lu->scsi_dev) return UFS_REQUEST_FAIL;
    // The transfer request becomes hba_private, which is how the callbacks below get back to it.
    req->sreq = scsi_req_new(lu->scsi_dev, req->req_upiu[3], lu->lun, cdb, 16, req);
    // The request may complete (and drop our reference) before the data
    // phase returns: hold it across.
    SCSIReq *sreq = scsi_req_ref(req->sreq);
    // A nonzero result means the command has a data phase, which must be started here. The
    // callbacks answer the guest, so the caller is told not to complete the request.
    if (scsi_req_enqueue(sreq)) scsi_req_continue(sreq);
    scsi_req_unref(sreq);
    return UFS_REQUEST_NO_COMPLETE;
}

static void ufs_scsi_command_complete(SCSIReq *sreq, size_t residual)
{
    UfsTransferRequest *req = (UfsTransferRequest *)sreq->hba_private;
    if (!req) return;
    size_t xfer = sreq->cmd.xfer;
    // Clamped so that a residual larger than the transfer gives 0 rather than wrapping. With xfer
    // 4096 and residual 512, t is 3584.
    uint32_t t = (uint32_t)(xfer > residual ? xfer - residual : 0);
    if (sreq->status == GOOD) ufs_wb_account_write(req->hc, req->req_upiu + 16, t);
    ufs_build_scsi_response_upiu(req, sreq->sense, sreq->sense_len, t, (uint8_t)sreq->status);
    // The link is cleared before completion so the finished transfer request no longer points at
    // this SCSI request, whose reference is dropped last.
    req->sreq = nullptr;
    ufs_complete_req(req, UFS_REQUEST_SUCCESS);
    scsi_req_unref_detach_hba(sreq);
}

static void ufs_scsi_command_cancelled(SCSIReq *sreq)
{
    UfsTransferRequest *req = (UfsTransferRequest *)sreq->hba_private;
    if (!req) return;
    // A cancelled command (a reset of the unit) still answers the guest.
    req->sreq = nullptr;
    // Zero bytes are reported as moved, so the residual is the whole expected length.
    uint8_t sense[UFS_SENSE_SIZE] = {};
    scsi_build_sense(sense, sense_code_COMMAND_ABORTED);
    ufs_build_scsi_response_upiu(req, sense, UFS_SENSE_SIZE, 0, CHECK_CONDITION);
    ufs_complete_req(req, UFS_REQUEST_SUCCESS);
    scsi_req_unref_detach_hba(sreq);
}

// Gives the SCSI layer the guest's scatter list, so that disk data moves straight to or from guest
// memory.
static DmaScatterList *ufs_get_sg_list(SCSIReq *sreq)
{
    UfsTransferRequest *req = (UfsTransferRequest *)sreq->hba_private;
    return req ? req->sg : nullptr;
}

static const SCSIAdapterInfo ufs_scsi_info = {
    .tcq = 1,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = UFS_MAX_LUS,
    .complete = ufs_scsi_command_complete,
    .cancel = ufs_scsi_command_cancelled,
    .get_sg_list = ufs_get_sg_list,
};

// Both checks come before any change, so an error leaves the controller untouched. The caller must
// already have checked that lun is within the table, and conf.blk must still be set because the
// capacity is read from it.
void ufs_add_lu(UfsHostState *u, UfsLogicalUnit *lu, Error **errp)
{
    if (u->dev_desc[0x06] > UFS_MAX_LUS - 1) {
        error_setg(errp, "ufs host controller has too many logical units.");
        return;
    }
    if (u->lus[lu->lun]) {
        error_setg(errp, "ufs logical unit %d already exists.", lu->lun);
        return;
    }
    u->lus[lu->lun] = lu;
    lu->hc = u;
    u->dev_desc[0x06]++;
    // The total is a big-endian 64-bit count of 512-byte sectors; a 1 GiB drive adds 2097152. A
    // failed length query adds 0.
    uint64_t total = (uint64_t)ufs_be32(u->geo_desc + 4) << 32 | ufs_be32(u->geo_desc + 8);
    int64_t length = blk_getlength(lu->conf.blk);
    total += (uint64_t)(length > 0 ? length : 0) / 512;
    ufs_put_be64(u->geo_desc + 4, total);
}

static void ufs_lu_realize(DeviceState *dev, Error **errp)
{
    UfsLogicalUnit *lu = UFS_LU(dev);
    BusState *bus = ydev_get_parent_bus(dev);
    UfsHostState *u = UFS(bus->parent);
    if (!lu->conf.blk) {
        error_setg(errp, "drive property not set");
        return;
    }
    // Must precede ufs_add_lu, which uses lun as an array index.
    if (lu->lun >= UFS_MAX_LUS) {
        error_setg(errp, "lun must be between 0 and %d", UFS_MAX_LUS - 1);
        return;
    }
    BlockBackend *blk = lu->conf.blk;
    if (!blkconf_blocksizes(&lu->conf, errp)) return;
    if (!blkconf_apply_backend_options(&lu->conf, !blk_supports_write_perm(blk), true, errp)) return;
    int64_t length = blk_getlength(blk);
    if (length < 0) length = 0;
    memset(lu->unit_desc, 0, sizeof lu->unit_desc);
    lu->unit_desc[0x00] = 0x2D;
    lu->unit_desc[0x01] = 0x02;
    lu->unit_desc[0x02] = lu->lun;
    lu->unit_desc[0x03] = 0x01;
    lu->unit_desc[0x0A] = 0x0C;
    // Capacity in 4096-byte blocks, rounded down: 32 MiB gives 8192. The divisor must match the
    // block size set on the child disk below.
    ufs_put_be64(lu->unit_desc + 0x0B, (uint64_t)length / 4096);
    // A local error is used because errp may be null, which would hide the failure.
    Error *err = nullptr;
    ufs_add_lu(u, lu, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    lu->scsi_op = ufs_process_scsi_cmd;
    scsi_bus_init_named(&lu->bus, sizeof lu->bus, dev, &ufs_scsi_info, nullptr);
    // The backend passes from this unit to the child disk. The extra reference keeps it alive
    // between the detach and the disk's own attach.
    blk_ref(blk);
    blk_detach_dev(blk, dev);
    lu->conf.blk = nullptr;
    DeviceState *sd = ydev_new("scsi-hd");
    // As a child the disk is kept alive by this unit, so sd stays valid after
    // ydev_realize_and_unref drops the creation reference.
    object_property_add_child(OBJECT(lu), "ufs-scsi", OBJECT(sd));
    // The chain stops at the first failure, leaving err set. The lun must equal the one
    // ufs_process_scsi_cmd puts in its requests, and scsi-id 0 is the only target the bus allows.
    bool ok = object_property_set_uint(OBJECT(sd), "physical_block_size", 4096, &err) &&
              object_property_set_uint(OBJECT(sd), "logical_block_size", 4096, &err) &&
              object_property_set_uint(OBJECT(sd), "scsi-id", 0, &err) &&
              object_property_set_uint(OBJECT(sd), "lun", lu->lun, &err);
    if (ok) {
        ydev_prop_set_drive_err(sd, "drive", blk, &err);
        ok = !err;
    }
    if (ok) ok = ydev_realize_and_unref(sd, &lu->bus.ybus, &err);
    if (!ok) {
        // The unit is taken off the controller again: a failed device must
        // not stay reachable from its LUN.
        object_unparent(OBJECT(sd));
        blk_unref(blk);
        u->lus[lu->lun] = nullptr;
        u->dev_desc[0x06]--;
        // Takes back the sectors ufs_add_lu added; length was clamped to 0 above in the same way.
        uint64_t total = (uint64_t)ufs_be32(u->geo_desc + 4) << 32 | ufs_be32(u->geo_desc + 8);
        ufs_put_be64(u->geo_desc + 4, total - (uint64_t)length / 512);
        lu->scsi_op = nullptr;
        error_propagate(errp, err);
        return;
    }
    blk_unref(blk);
    lu->scsi_dev = SCSI_DEVICE(sd);
}

static void ufs_lu_unrealize(DeviceState *dev)
{
    UfsLogicalUnit *lu = UFS_LU(dev);
    // From here ufs_process_scsi_cmd fails every command except REPORT LUNS.
    lu->scsi_dev = nullptr;
}

// lun defaults to 0, so a second unit on the same controller needs an explicit number or
// ufs_add_lu rejects it as a duplicate.
static const DeviceProperty ufs_lu_props[] = {
    DEFINE_PROP_DRIVE("drive", UfsLogicalUnit, conf.blk),
    DEFINE_PROP_UINT8("lun", UfsLogicalUnit, lun, 0),
};

static void ufs_lu_class_init(ObjectClass *oc, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = ufs_lu_realize;
    dc->unrealize = ufs_lu_unrealize;
    // Restricting the device to this bus type is what lets realize treat the bus's parent as the
    // UFS controller.
    dc->bus_type = TYPE_UFS_BUS;
    dc->desc = "Virtual UFS logical unit";
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
    device_class_set_props(dc, ufs_lu_props);
}

static void ufs_lu_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_UFS_LU,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(UfsLogicalUnit),
        .class_init = ufs_lu_class_init,
    };
    type_register_static(&info);
}

type_init(ufs_lu_register_types)
