// USB mass storage, bulk-only transport: "usb-storage" (one SCSI disk made
// from its drive) and "usb-bot" (an empty SCSI bus for up to 16 LUNs). Each
// command block wrapper from the guest becomes a request on the device's
// own SCSI bus; the SCSI disks of hw/scsi do the command handling, this
// file only moves the data phase between USB packets and the request's
// buffer and reports the status wrapper.
#include <glib.h>
#include <string.h>

#include <initializer_list>

#include "block/block-backend.h"
#include "block/drive.h"
#include "hw/block/block.h"
#include "hw/core/ydev-properties.h"
#include "hw/scsi/scsi.h"
#include "hw/usb/desc-builders.h"
#include "hw/usb/usb-scsi.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "system/bootdevice.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

namespace {

#define TYPE_USB_STORAGE_DEV "usb-storage-dev"

// The command cycle starts in CBW, passes through DATAOUT or DATAIN when the wrapper announces a
// length, then takes CSW and returns to CBW. A write whose data is all in but whose command still
// runs stays in DATAOUT, and its status can be sent straight from there. The numbers go into the
// saved state and usb_msd_post_load checks them against the last one, so renumbering would break
// existing streams.
enum USBMSDMode {
    USB_MSDM_CBW = 0,
    USB_MSDM_DATAOUT = 1,
    USB_MSDM_DATAIN = 2,
    USB_MSDM_CSW = 3,
};

// Both signatures are little-endian on the wire: 0x43425355 is sent as the bytes 55 53 42 43,
// "USBC", and the status one ends in 53, "USBS".
constexpr uint32_t CBW_SIGNATURE = 0x43425355;
constexpr uint32_t CSW_SIGNATURE = 0x53425355;
// Signature, tag and length take 4 bytes each, flags, LUN and command length 1 each, and the
// command block 16: 12 + 3 + 16 = 31.
constexpr size_t CBW_SIZE = 31;
constexpr size_t CSW_SIZE = 13;

// Held in host byte order. The compiler may pad it past 13 bytes, so usb_msd_send_status builds
// the wire form field by field instead of copying the struct.
struct USBMSDCsw {
    uint32_t sig;
    uint32_t tag;
    uint32_t residue;
    uint8_t status;
};

struct USBStorageDevice {
    USBDevice dev;
    // A USBMSDMode value, kept as uint32_t because the saved state describes it as a 4-byte field.
    uint32_t mode;
    // Position in the request's current buffer; usb_msd_transfer_data sets it back to 0 for each
    // new buffer.
    uint32_t scsi_off;
    // Bytes left in the request's current buffer. Zero means the SCSI side has offered nothing to
    // copy yet, so a data packet has to wait.
    uint32_t scsi_len;
    // Bytes of the announced data phase still to come. It counts what the guest expects, while
    // scsi_len counts what the disk has offered, and the two can differ.
    uint32_t data_len;
    // Filled when a command completes or is cancelled, zeroed once sent. A non-zero residue also
    // tells usb_msd_handle_data that the command ended short and the remaining data packets are to
    // be skipped.
    USBMSDCsw csw;
    // The command in flight, at most one. The field owns a reference, so whoever clears it must
    // also unref.
    SCSIReq *req;
    SCSIBusState bus;
    // A packet answered with USB_RET_ASYNC and still owed a completion, or null.
    USBPacket *packet;
    BlockDevConf conf;
    bool removable;
    bool commandlog;
    SCSIDevice *scsi_dev;
    // Set on a phase error; bulk packets then stall until usb_msd_handle_reset clears it.
    bool fatal_error;
};

USBStorageDevice *USB_STORAGE_DEV(const void *obj)
{
    return OBJECT_CHECK(USBStorageDevice, obj, TYPE_USB_STORAGE_DEV);
}

// Numbering starts at 1 because index 0 in a USB descriptor means that there is no string. The
// values index desc_strings, so both lists must keep the same order.
enum {
    STR_MANUFACTURER = 1,
    STR_PRODUCT,
    STR_SERIALNUMBER,
    STR_CONFIG_FULL,
    STR_CONFIG_HIGH,
    STR_CONFIG_SUPER,
};

const USBDescStrings desc_strings = {
    nullptr,
    "YAVO",
    "YAVO USB HARDDRIVE",
    "1",
    "Full speed config (usb 1.1)",
    "High speed config (usb 2.0)",
    "Super speed config (usb 3.0)",
};

constexpr USBDescEndpoint bulk_ep(uint8_t addr, uint16_t mps, uint8_t burst)
{
    return usb_desc_endpoint(addr, USB_ENDPOINT_XFER_BULK, mps, 0, burst);
}

// The addresses must agree with usb_msd_handle_data, which accepts IN on endpoint 1 and OUT on
// endpoint 2. Packet sizes are the bulk maximum of each speed.
const USBDescEndpoint eps_full[] = {bulk_ep(USB_DIR_IN | 0x01, 64, 0), bulk_ep(0x02, 64, 0)};
const USBDescEndpoint eps_high[] = {bulk_ep(USB_DIR_IN | 0x01, 512, 0), bulk_ep(0x02, 512, 0)};
// The burst field counts the packets after the first, so 15 allows 16 packets of 1024 bytes in one
// burst.
const USBDescEndpoint eps_super[] = {bulk_ep(USB_DIR_IN | 0x01, 1024, 15), bulk_ep(0x02, 1024, 15)};

// Class 0x08 is mass storage, subclass 0x06 the SCSI transparent command set and protocol 0x50
// bulk-only transport; guests choose their driver by these.
constexpr USBDescIface msd_iface(const USBDescEndpoint *eps)
{
    return usb_desc_iface(0, 0, 2, 0x08, 0x06, 0x50, eps);
}

const USBDescIface iface_full[] = {msd_iface(eps_full)};
const USBDescIface iface_high[] = {msd_iface(eps_high)};
const USBDescIface iface_super[] = {msd_iface(eps_super)};

// Attribute 0xc0 is the reserved bit 7, which must be set, plus self-powered, which fits the power
// draw of 0.
constexpr USBDescConfig msd_config(uint8_t iconf, const USBDescIface *ifs)
{
    return usb_desc_config(1, 1, iconf, 0xc0, 0, 1, ifs);
}

const USBDescConfig conf_full[] = {msd_config(STR_CONFIG_FULL, iface_full)};
const USBDescConfig conf_high[] = {msd_config(STR_CONFIG_HIGH, iface_high)};
const USBDescConfig conf_super[] = {msd_config(STR_CONFIG_SUPER, iface_super)};

const USBDescDevice desc_device_full = {0x0200, 0, 0, 0, 8, 1, conf_full};
const USBDescDevice desc_device_high = {0x0200, 0, 0, 0, 64, 1, conf_high};
// At super speed the size of endpoint 0 is given as a power of two: 9 stands for 512 bytes,
// whereas the 8 and 64 above are plain byte counts.
const USBDescDevice desc_device_super = {0x0300, 0, 0, 0, 9, 1, conf_super};

const USBDesc desc = {
    {0x46f4, 0x0001, 0x0000, STR_MANUFACTURER, STR_PRODUCT, STR_SERIALNUMBER},
    &desc_device_full,
    &desc_device_high,
    &desc_device_super,
    desc_strings,
    nullptr,
};

// ---------------------------------------------------------------------------
// Transport

void usb_msd_packet_complete(USBStorageDevice *s, int status)
{
    USBPacket *p = s->packet;
    // The packet may be completed again from inside the completion (the
    // core runs the endpoint's queue), so it is forgotten first.
    s->packet = nullptr;
    p->status = status;
    usb_packet_complete(&s->dev, p);
}

// Moves as much as it can between P and the request's buffer. scsi_req_continue can call back into
// usb_msd_transfer_data or usb_msd_command_complete before it returns, so callers must read req,
// packet, mode and the lengths again afterwards.
void usb_msd_copy_data(USBStorageDevice *s, USBPacket *p)
{
    uint32_t len = usb_scsi_copy_data(p, s->req, s->scsi_off, s->scsi_len);
    s->scsi_len -= len;
    s->scsi_off += len;
    // The disk may offer more than the wrapper announced. With data_len 36 and 96 bytes copied, 36
    // is taken off and the count stops at 0; a plain subtraction would wrap around.
    s->data_len -= len < s->data_len ? len : s->data_len;
    // Either the buffer is used up or the guest expects no more data. In both cases the request
    // must go on, or it would never reach completion.
    if (s->scsi_len == 0 || s->data_len == 0) {
        scsi_req_continue(s->req);
    }
}

// Writes the 13 status bytes into P. The caller must set the mode back to CBW.
void usb_msd_send_status(USBStorageDevice *s, USBPacket *p)
{
    // The signature is present only between the end of a command and the sending of its status, so
    // this catches a status sent with no finished command behind it.
    assert(s->csw.sig == CSW_SIGNATURE);
    uint8_t raw[CSW_SIZE];
    uint32_t v;
    v = GUINT32_TO_LE(s->csw.sig);
    memcpy(raw, &v, 4);
    v = GUINT32_TO_LE(s->csw.tag);
    memcpy(raw + 4, &v, 4);
    v = GUINT32_TO_LE(s->csw.residue);
    memcpy(raw + 8, &v, 4);
    raw[12] = s->csw.status;
    size_t len = usb_packet_size(p) - (size_t)p->actual_length;
    usb_packet_copy(p, raw, len < CSW_SIZE ? len : CSW_SIZE);
    // Besides the signature this clears the residue, which would otherwise make the next command's
    // data packets be skipped.
    memset(&s->csw, 0, sizeof(s->csw));
}

// Skips the rest of packet P (the command ended short) and counts it off
// the data phase.
void usb_msd_skip_rest(USBStorageDevice *s, USBPacket *p)
{
    size_t len = usb_packet_size(p) - (size_t)p->actual_length;
    usb_packet_skip(p, len);
    // An IN packet may be larger than what is left: with data_len 100 and 512 bytes free in the
    // packet, 100 is taken off and the mode moves on to CSW.
    s->data_len -= len < s->data_len ? (uint32_t)len : s->data_len;
    if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    }
}

// Called by the SCSI layer when the request has LEN bytes ready to read or room for LEN bytes to
// write. A waiting packet is served at once; otherwise the buffer stays noted in scsi_len for the
// next usb_msd_handle_data.
void usb_msd_transfer_data(SCSIReq *req, uint32_t len)
{
    USBStorageDevice *s = USB_STORAGE_DEV(req->bus->ybus.parent);
    USBPacket *p = s->packet;
    bool to_dev = req->cmd.mode == SCSI_XFER_TO_DEV;
    if (to_dev != (s->mode == USB_MSDM_DATAOUT)) {
        // The command moves data the other way than the wrapper announced.
        yavo_log_mask(LOG_GUEST_ERROR, "usb-msd: phase error\n");
        if (p) {
            usb_msd_packet_complete(s, USB_RET_STALL);
        }
        s->fatal_error = true;
        return;
    }
    s->scsi_len = len;
    s->scsi_off = 0;
    if (p) {
        usb_msd_copy_data(s, p);
        // The copy may have let the command finish, and usb_msd_command_complete then completed
        // the packet already. Using the old pointer would complete it twice.
        p = s->packet;
        if (p && (size_t)p->actual_length == usb_packet_size(p)) {
            usb_msd_packet_complete(s, USB_RET_SUCCESS);
        }
    }
}

// Records the status, then settles a waiting packet according to the phase. With no packet
// waiting, the status is left for a later IN packet.
void usb_msd_command_complete(SCSIReq *req, size_t)
{
    USBStorageDevice *s = USB_STORAGE_DEV(req->bus->ybus.parent);
    USBPacket *p = s->packet;
    s->csw.sig = CSW_SIGNATURE;
    s->csw.tag = req->tag;
    // What was announced but not moved. If the wrapper said 8192 and the command moved 4096, the
    // residue is 4096, and it keeps that value while data_len runs down as the rest is skipped.
    s->csw.residue = s->data_len;
    // The wrapper knows just passed (0) or failed (1), so a SCSI CHECK CONDITION of 2 becomes 1
    // and the guest has to ask for the sense data.
    s->csw.status = req->status != 0;
    if (p) {
        if (s->data_len) {
            if (s->mode == USB_MSDM_CSW) {
                usb_msd_send_status(s, p);
                s->mode = USB_MSDM_CBW;
            } else {
                usb_msd_skip_rest(s, p);
            }
        } else {
            // With all the data in, a packet waiting in DATAOUT is the IN packet the guest sent
            // early for the status, parked by usb_msd_handle_data.
            if (s->mode == USB_MSDM_DATAOUT || s->mode == USB_MSDM_CSW) {
                usb_msd_send_status(s, p);
                s->mode = USB_MSDM_CBW;
            } else if (s->mode == USB_MSDM_DATAIN) {
                // The waiting packet belongs to the data phase and ends short; the status goes
                // into the next IN packet.
                s->mode = USB_MSDM_CSW;
            }
        }
        usb_msd_packet_complete(s, USB_RET_SUCCESS);
    } else if (s->data_len == 0) {
        s->mode = USB_MSDM_CSW;
    }
    scsi_req_unref(s->req);
    s->req = nullptr;
}

// Leaves a failed status behind for the cancelled command and gives up the field's reference.
// Clearing scsi_len stops later packets from being copied to or from a buffer that went with the
// request.
void usb_msd_request_cancelled(SCSIReq *req)
{
    USBStorageDevice *s = USB_STORAGE_DEV(req->bus->ybus.parent);
    if (req == s->req) {
        s->csw.sig = CSW_SIGNATURE;
        s->csw.tag = req->tag;
        s->csw.status = 1;
        scsi_req_unref(s->req);
        s->req = nullptr;
        s->scsi_len = 0;
    }
}

// Reconnects a request restored with the SCSI bus. The extra reference is the one the req field
// owns and usb_msd_command_complete or usb_msd_request_cancelled drops.
void *usb_msd_load_request(YAVOFile *, SCSIReq *req)
{
    USBStorageDevice *s = USB_STORAGE_DEV(req->bus->ybus.parent);
    if (s->req) {
        return nullptr;
    }
    scsi_req_ref(req);
    s->req = req;
    return nullptr;
}

// The order matters: cancelling the request fills in csw through usb_msd_request_cancelled, so csw
// is cleared after it. Both realize functions also call this to reach the starting state.
void usb_msd_handle_reset(USBDevice *dev)
{
    USBStorageDevice *s = USB_STORAGE_DEV(dev);
    if (s->req) {
        scsi_req_cancel(s->req);
    }
    if (s->req) {
        // Not queued any more, so no cancel callback came: drop it here.
        scsi_req_unref(s->req);
        s->req = nullptr;
    }
    if (s->packet) {
        usb_msd_packet_complete(s, USB_RET_STALL);
    }
    memset(&s->csw, 0, sizeof(s->csw));
    s->mode = USB_MSDM_CBW;
    s->fatal_error = false;
}

void usb_msd_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                            uint8_t *data)
{
    USBStorageDevice *s = USB_STORAGE_DEV(dev);
    // Standard requests are answered from the descriptors; a result of 0 or more means handled,
    // and just the rest reaches the switch.
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    switch (request) {
    case (USB_RECIP_ENDPOINT << 8) | USB_REQ_CLEAR_FEATURE:
        break;
    case 0x21ff:  // Bulk-Only Mass Storage Reset
        s->mode = USB_MSDM_CBW;
        break;
    case 0xa1fe: {  // Get Max LUN
        int maxlun = 0;
        for (;;) {
            // Counts upwards from LUN 0 and stops at the first gap: disks at 0, 1 and 3 give 1.
            // The LUN is compared because the lookup may return a different one.
            SCSIDevice *sd = scsi_device_find(&s->bus, 0, 0, maxlun + 1);
            if (!sd || (int)sd->lun != maxlun + 1) {
                break;
            }
            maxlun++;
        }
        data[0] = (uint8_t)maxlun;
        p->actual_length = 1;
        break;
    }
    default:
        p->status = USB_RET_STALL;
        break;
    }
}

// The core takes back a packet that was left waiting. It is forgotten before the request is
// cancelled, so that nothing run by the cancel can complete it.
void usb_msd_cancel_io(USBDevice *dev, USBPacket *p)
{
    USBStorageDevice *s = USB_STORAGE_DEV(dev);
    assert(s->packet == p);
    s->packet = nullptr;
    if (s->req) {
        scsi_req_cancel(s->req);
    }
}

// Checks the wrapper and starts its command. A rejected wrapper stalls its packet and leaves mode
// and running request as they were.
void usb_msd_handle_cbw(USBStorageDevice *s, USBPacket *p)
{
    uint8_t cbw[CBW_SIZE];
    if (usb_packet_size(p) != CBW_SIZE) {
        yavo_log_mask(LOG_GUEST_ERROR, "usb-msd: Bad CBW size\n");
        p->status = USB_RET_STALL;
        return;
    }
    usb_packet_copy(p, cbw, CBW_SIZE);
    uint32_t sig, tag, len;
    memcpy(&sig, cbw, 4);
    memcpy(&tag, cbw + 4, 4);
    memcpy(&len, cbw + 8, 4);
    sig = GUINT32_FROM_LE(sig);
    tag = GUINT32_FROM_LE(tag);
    len = GUINT32_FROM_LE(len);
    uint8_t flags = cbw[12];
    // Byte 14, the command length, is not read; the 16 bytes from offset 15 are passed on whole,
    // which ends exactly at 31.
    uint8_t lun = cbw[13];
    if (sig != CBW_SIGNATURE) {
        yavo_log_mask(LOG_GUEST_ERROR, "usb-msd: Bad signature %08x\n", sig);
        p->status = USB_RET_STALL;
        return;
    }
    // Only a device at exactly that LUN takes the command (the lookup
    // falls back to another LUN of the target).
    SCSIDevice *scsi_dev = scsi_device_find(&s->bus, 0, 0, lun);
    if (!scsi_dev || scsi_dev->lun != lun) {
        yavo_log_mask(LOG_GUEST_ERROR, "usb-msd: Bad LUN %d\n", lun);
        p->status = USB_RET_STALL;
        return;
    }
    if (s->req) {
        // A new command while one runs: the old one goes.
        scsi_req_cancel(s->req);
        if (s->req) {
            scsi_req_unref(s->req);
            s->req = nullptr;
        }
    }
    // Length and mode must be set before the request is queued, since its callbacks can run inside
    // scsi_req_enqueue and rely on both.
    s->data_len = len;
    // The direction bit has no meaning without data, so the length is tested first.
    if (len == 0) {
        s->mode = USB_MSDM_CSW;
    } else if (flags & 0x80) {
        s->mode = USB_MSDM_DATAIN;
    } else {
        s->mode = USB_MSDM_DATAOUT;
    }
    s->scsi_len = 0;
    s->req = scsi_req_new(scsi_dev, tag, lun, cbw + 15, 16, nullptr);
    if (s->commandlog) {
        scsi_req_print(s->req);
    }
    // A non-zero result means the command has data to move and must be started. The second test
    // covers a request that already ended inside the call.
    if (scsi_req_enqueue(s->req) && s->req) {
        scsi_req_continue(s->req);
    }
}

// Takes a bulk packet according to the mode. It is either finished on return, stalled, or parked
// in s->packet with USB_RET_ASYNC until a SCSI callback completes it.
void usb_msd_handle_data(USBDevice *dev, USBPacket *p)
{
    USBStorageDevice *s = USB_STORAGE_DEV(dev);
    if (s->fatal_error) {
        p->status = USB_RET_STALL;
        return;
    }
    uint8_t devep = p->ep->nr;
    if (p->pid == USB_TOKEN_OUT && devep == 2) {
        switch (s->mode) {
        case USB_MSDM_CBW:
            usb_msd_handle_cbw(s, p);
            return;
        case USB_MSDM_DATAOUT:
            // More data than announced is refused whole: with data_len 512, a packet of 1024
            // stalls and nothing is copied.
            if (usb_packet_size(p) > s->data_len) {
                p->status = USB_RET_STALL;
                return;
            }
            if (s->scsi_len && s->req) {
                usb_msd_copy_data(s, p);
            }
            // Checked after the copy, because the copy itself may have ended the command short.
            if (s->csw.residue) {
                usb_msd_skip_rest(s, p);
            }
            // The buffer ran out before the packet did; usb_msd_transfer_data carries on with it
            // when the next one arrives.
            if ((size_t)p->actual_length < usb_packet_size(p)) {
                s->packet = p;
                p->status = USB_RET_ASYNC;
            }
            return;
        default:
            p->status = USB_RET_STALL;
            return;
        }
    }
    if (p->pid == USB_TOKEN_IN && devep == 1) {
        switch (s->mode) {
        case USB_MSDM_DATAOUT:
            if (s->data_len != 0 || usb_packet_size(p) < CSW_SIZE) {
                p->status = USB_RET_STALL;
                return;
            }
            // The status waits for the command to complete.
            s->packet = p;
            p->status = USB_RET_ASYNC;
            return;
        case USB_MSDM_CSW:
            if (usb_packet_size(p) < CSW_SIZE) {
                p->status = USB_RET_STALL;
                return;
            }
            // The command still runs, so there is no status yet; usb_msd_command_complete fills in
            // this packet later.
            if (s->req) {
                s->packet = p;
                p->status = USB_RET_ASYNC;
                return;
            }
            usb_msd_send_status(s, p);
            s->mode = USB_MSDM_CBW;
            return;
        case USB_MSDM_DATAIN:
            if (s->scsi_len && s->req) {
                usb_msd_copy_data(s, p);
            }
            if (s->csw.residue) {
                usb_msd_skip_rest(s, p);
                return;
            }
            // If the command finished during the copy, the mode is already CSW and the packet goes
            // back short. Parking it then would leave it waiting for a callback that does not
            // come.
            if ((size_t)p->actual_length < usb_packet_size(p) && s->mode == USB_MSDM_DATAIN) {
                s->packet = p;
                p->status = USB_RET_ASYNC;
            }
            return;
        default:
            p->status = USB_RET_STALL;
            return;
        }
    }
    p->status = USB_RET_STALL;
}

// One target with LUN 0 alone, and no tagged queueing, since the transport keeps a single request.
const SCSIAdapterInfo usb_msd_scsi_info_storage = {
    .tcq = 0,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 0,
    .transfer_data = usb_msd_transfer_data,
    .complete = usb_msd_command_complete,
    .cancel = usb_msd_request_cancelled,
    .load_request = usb_msd_load_request,
};

// Same callbacks, but LUNs 0 to 15 can be filled.
const SCSIAdapterInfo usb_msd_scsi_info_bot = {
    .tcq = 0,
    .max_channel = 0,
    .max_target = 0,
    .max_lun = 15,
    .transfer_data = usb_msd_transfer_data,
    .complete = usb_msd_command_complete,
    .cancel = usb_msd_request_cancelled,
    .load_request = usb_msd_load_request,
};

// ---------------------------------------------------------------------------
// Realize

void usb_msd_common_setup(USBStorageDevice *s)
{
    s->dev.usb_desc = &desc;
    usb_desc_create_serial(&s->dev);
    usb_desc_init(&s->dev);
    s->dev.flags |= 1u << USB_DEV_FLAG_IS_SCSI_STORAGE;
}

// Hands the drive over to a new SCSI disk on the device's own bus. The drive has to be detached
// here before the disk can take it, and its name is copied first because the disk finds it by
// name.
void usb_msd_storage_realize(USBDevice *dev, Error **errp)
{
    USBStorageDevice *s = USB_STORAGE_DEV(dev);
    BlockBackend *blk = s->conf.blk;
    if (!blk) {
        error_setg(errp, "drive property not set");
        return;
    }
    // The drive becomes the SCSI disk's.
    char *blk_id = g_strdup(blk_name(blk));
    DriveInfo *dinfo = blk_legacy_dinfo(blk);
    bool cdrom = dinfo && dinfo->is_cdrom;
    blk_detach_dev(blk, DEVICE(s));
    s->conf.blk = nullptr;

    usb_msd_common_setup(s);
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &usb_msd_scsi_info_storage, nullptr);

    DeviceState *sd = ydev_new(cdrom ? "scsi-cd" : "scsi-hd");
    Object *o = OBJECT(sd);
    // The chain stops at the first failure, so errp is not set a second time; the loops below keep
    // to this through ok.
    bool ok = object_property_set_str(o, "drive", blk_id, errp) &&
              object_property_set_int(o, "bootindex", s->conf.bootindex, errp) &&
              (cdrom || object_property_set_bool(o, "removable", s->removable, errp)) &&
              (!dev->serial || object_property_set_str(o, "serial", dev->serial, errp)) &&
              object_property_set_bool(o, "share-rw", s->conf.share_rw, errp);
    // The block settings given to this device are the disk's.
    for (const char *name : {"write-cache", "rerror", "werror", "backend_defaults", "account-invalid",
                             "account-failed"}) {
        // A null value from a failed read turns ok false, and the remaining names are then passed
        // over.
        char *v = ok ? object_property_get_str(OBJECT(s), name, errp) : nullptr;
        ok = v && object_property_set_str(o, name, v, errp);
        g_free(v);
    }
    for (const char *name : {"logical_block_size", "physical_block_size", "min_io_size", "opt_io_size",
                             "discard_granularity"}) {
        if (ok) {
            uint64_t v = object_property_get_uint(OBJECT(s), name, errp);
            ok = object_property_set_uint(o, name, v, errp);
        }
    }
    g_free(blk_id);
    if (!ok || !ydev_realize_and_unref(sd, &s->bus.ybus, errp)) {
        // ydev_realize_and_unref drops the reference even when it fails. If a property failed, it
        // was not called and the reference is still ours.
        if (!ok) {
            object_unref(o);
        }
        return;
    }
    s->scsi_dev = SCSI_DEVICE(sd);
    usb_msd_handle_reset(dev);
}

void usb_msd_bot_realize(USBDevice *dev, Error **)
{
    USBStorageDevice *s = USB_STORAGE_DEV(dev);
    usb_msd_common_setup(s);
    // A hot-plugged device starts detached, so that disks can be added to its bus before the guest
    // looks for LUNs; attached_settable in its class lets it be attached afterwards.
    if (DEVICE(dev)->hotplugged) {
        dev->auto_attach = 0;
    }
    scsi_bus_init_named(&s->bus, sizeof(s->bus), DEVICE(dev), &usb_msd_scsi_info_bot, nullptr);
    usb_msd_handle_reset(dev);
}

void usb_msd_instance_init(Object *obj)
{
    USBStorageDevice *s = USB_STORAGE_DEV(obj);
    // -1 means no boot position; the zero of a fresh object would claim the first one.
    s->conf.bootindex = -1;
    device_add_bootindex_property(obj, &s->conf.bootindex, "bootindex", nullptr, DEVICE(obj));
}

// ---------------------------------------------------------------------------
// Saved state and types

int usb_msd_post_load(void *opaque, int)
{
    USBStorageDevice *s = static_cast<USBStorageDevice *>(opaque);
    // A stream holds whatever it holds: a mode the transport knows, and no
    // buffer offset without the request that owns the buffer.
    if (s->mode > USB_MSDM_CSW) {
        return -1;
    }
    if (!s->req) {
        s->scsi_len = 0;
        s->scsi_off = 0;
    }
    return 0;
}

// The size is fixed at 4, so it suits uint32_t members alone.
#define MSD_U32(name, field) vmstate_field(name, offsetof(USBStorageDevice, field), 4, &vmstate_info_uint32)

// Names, order and sizes here make up the stream format. The waiting packet and fatal_error are
// not part of it, and the request comes back through usb_msd_load_request.
const SavedStateField usb_msd_fields[] = {
    vmstate_nested("dev", offsetof(USBStorageDevice, dev), sizeof(USBDevice), &vmstate_usb_device),
    MSD_U32("mode", mode),
    MSD_U32("scsi_len", scsi_len),
    MSD_U32("scsi_off", scsi_off),
    MSD_U32("data_len", data_len),
    MSD_U32("csw.sig", csw.sig),
    MSD_U32("csw.tag", csw.tag),
    MSD_U32("csw.residue", csw.residue),
    vmstate_field("csw.status", offsetof(USBStorageDevice, csw.status), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};
#undef MSD_U32

const SavedStateDescription vmstate_usb_msd = {
    .name = "usb-storage",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = usb_msd_post_load,
    .fields = usb_msd_fields,
};

// These belong to usb-storage alone; usb-bot has no drive of its own, and its disks carry their
// own settings.
const DeviceProperty msd_properties[] = {
    DEFINE_BLOCK_PROPERTIES(USBStorageDevice, conf),
    DEFINE_BLOCK_ERROR_PROPERTIES(USBStorageDevice, conf),
    DEFINE_PROP_BOOL("removable", USBStorageDevice, removable, false),
    DEFINE_PROP_BOOL("commandlog", USBStorageDevice, commandlog, false),
};

// Shared by both device types, which differ in their realize function and add it in their own
// class init.
void usb_msd_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->product_desc = "YAVO USB MSD";
    uc->usb_desc = &desc;
    uc->cancel_packet = usb_msd_cancel_io;
    uc->handle_attach = usb_desc_attach;
    uc->handle_reset = usb_msd_handle_reset;
    uc->handle_control = usb_msd_handle_control;
    uc->handle_data = usb_msd_handle_data;
    dc->categories |= 1ULL << DEVICE_CATEGORY_STORAGE;
    dc->fw_name = "storage";
    dc->vmsd = &vmstate_usb_msd;
}

void usb_msd_storage_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_msd_storage_realize;
    device_class_set_props(dc, msd_properties);
}

void usb_msd_bot_class_init(ObjectClass *klass, void *)
{
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    uc->realize = usb_msd_bot_realize;
    uc->attached_settable = true;
}

// The abstract base cannot be created itself. usb-bot needs no instance init, as it has no boot
// index.
const TypeDescriptor msd_types[] = {
    {
        .name = TYPE_USB_STORAGE_DEV,
        .parent = TYPE_USB_DEVICE,
        .instance_size = sizeof(USBStorageDevice),
        .abstract = true,
        .class_init = usb_msd_class_init,
    },
    {
        .name = "usb-storage",
        .parent = TYPE_USB_STORAGE_DEV,
        .instance_init = usb_msd_instance_init,
        .class_init = usb_msd_storage_class_init,
    },
    {
        .name = "usb-bot",
        .parent = TYPE_USB_STORAGE_DEV,
        .class_init = usb_msd_bot_class_init,
    },
};

void usb_msd_register_types(void)
{
    type_register_static_array(msd_types, sizeof(msd_types) / sizeof(msd_types[0]));
}

}  // namespace

type_init(usb_msd_register_types)
