// MegaRAID firmware commands (DCMD frames): controller, drive,
// configuration and event records copied into the one buffer the frame
// names, and the two drive-information commands that ask the drive itself
// with internal INQUIRY requests before they finish.
//
// Every record is built in a host buffer of its fixed size and copied out
// cut to the guest's buffer; lengths are checked before anything is
// written.
#include <string.h>
#include <time.h>

#include <glib.h>

#include "block/block-backend.h"
#include "hw/scsi/megasas.h"
#include "system/rtc.h"

// Turns one firmware command frame into a status and, for most queries, a little-endian record in
// guest memory. megasas_handle_dcmd stores the opcode, buffer and length in the slot and picks a
// handler from dcmd_cmd_tbl; the handler checks xfer_len, fills a zeroed record and hands it to
// dcmd_copy. The two drive-information commands return MFI_STAT_INVALID_STATUS while an internal
// request runs: its data arrives through megasas_dcmd_xfer and its end through
// megasas_dcmd_internal_done, which calls the same submit function again. That function tells its
// step from the slot's dcmd_buf, so the buffer must live from the first step to the last and be
// null between commands.
enum {
    MFI_DCMD_CTRL_GET_INFO = 0x01010000,
    MFI_DCMD_CTRL_GET_PROPERTIES = 0x01020100,
    MFI_DCMD_CTRL_SET_PROPERTIES = 0x01020200,
    MFI_DCMD_CTRL_EVENT_GETINFO = 0x01040100,
    MFI_DCMD_CTRL_EVENT_WAIT = 0x01040500,
    MFI_DCMD_CTRL_SHUTDOWN = 0x01050000,
    MFI_DCMD_CTRL_GET_TIME = 0x01080101,
    MFI_DCMD_CTRL_BIOS_DATA_GET = 0x010C0100,
    MFI_DCMD_CTRL_MFC_DEFAULTS_GET = 0x010E0201,
    MFI_DCMD_CTRL_CACHE_FLUSH = 0x01101000,
    MFI_DCMD_PD_GET_LIST = 0x02010000,
    MFI_DCMD_PD_LIST_QUERY = 0x02010100,
    MFI_DCMD_PD_GET_INFO = 0x02020000,
    MFI_DCMD_LD_GET_LIST = 0x03010000,
    MFI_DCMD_LD_LIST_QUERY = 0x03010100,
    MFI_DCMD_LD_GET_INFO = 0x03020000,
    MFI_DCMD_CFG_READ = 0x04010000,
    MFI_DCMD_CLUSTER_RESET_LD = 0x08010200,
};

// Where the INQUIRY replies land inside dcmd_buf. The drive record holds 96 bytes at 4 to 99 and
// 64 bytes at 100 to 163, just below the fields set from 166 on; the 384-byte logical drive record
// holds 64 bytes at 304 to 367.
#define PD_INQ_OFF 4
#define PD_VPD_OFF 100
#define LD_VPD_OFF 304

// ---------------------------------------------------------------------------
// Helpers

static uint8_t mbox(MegasasFrameSlot *c, int k) { return megasas_frame_b(c, 28 + (uint32_t)k); }

// Devices on the bus in the order they were plugged.
static int bus_devices(MegasasAdapter *s, SCSIDevice **out, int max)
{
    int n = 0;
    for (BusChildEntry *k = s->bus.ybus.children; k; k = k->next) n++;
    SCSIDevice **all = g_new0(SCSIDevice *, n ? n : 1);
    int i = n;
    // The child list is walked from its head while the array fills from its end, so the last list
    // entry becomes the first result: a list C, B, A gives A, B, C. With max 2 the caller gets A
    // and B, since the cut is made after the reversal.
    for (BusChildEntry *k = s->bus.ybus.children; k; k = k->next) all[--i] = SCSI_DEVICE(k->child);
    int m = MIN(n, max);
    for (i = 0; i < m; i++) out[i] = all[i];
    g_free(all);
    return m;
}

static int bus_device_count(MegasasAdapter *s)
{
    int n = 0;
    for (BusChildEntry *k = s->bus.ybus.children; k; k = k->next) n++;
    return n;
}

// Target in the high byte, LUN in the low byte: id 2, lun 1 gives 0x0201, and pd_sas_address turns
// that into 0x1221000201000000.
static uint16_t pd_id(SCSIDevice *d) { return (uint16_t)((d->id & 0xFF) << 8 | (d->lun & 0xFF)); }
static uint64_t pd_sas_address(uint16_t id) { return 0x1221000000000000ull | (uint64_t)id << 24; }

// Gives 0 for a device without a backend and for a length that is zero or an error, so callers
// need no check of their own. A partial last sector is dropped.
static uint64_t device_sectors(SCSIDevice *d)
{
    if (!d->conf.blk) return 0;
    int64_t len = blk_getlength(d->conf.blk);
    return len > 0 ? (uint64_t)len / 512 : 0;
}

static uint64_t fw_time(void)
{
    struct tm tm;
    yavo_get_timedate(&tm, 0);
    // The year fills the low 16 bits and each later field has one byte above it. tm_mon counts
    // from 0, so 1 April 2014 has 0x010307DE in its low 32 bits.
    return (uint64_t)(tm.tm_year + 1900) | (uint64_t)tm.tm_mon << 16 | (uint64_t)tm.tm_mday << 24 |
           (uint64_t)tm.tm_hour << 32 | (uint64_t)tm.tm_min << 40 | (uint64_t)tm.tm_sec << 48;
}

// Copies a record into the frame's buffer, cut to the buffer.
static void dcmd_copy(MegasasFrameSlot *c, const uint8_t *rec, size_t len)
{
    // A frame without a buffer is no error here: nothing is written and the transfer length
    // becomes 0.
    if (!c->sgl_ready || !c->sgl.nsg) {
        c->xfer_len = 0;
        return;
    }
    // A record longer than the buffer is cut: the 8-byte time record put into a 4-byte buffer
    // writes 4 bytes, and xfer_len then says 4.
    size_t n = (size_t)MIN((uint64_t)len, c->sgl.sg[0].len);
    megasas_mem_write(c->adapter, c->sgl.sg[0].base, rec, n);
    c->xfer_len = n;
}

// ---------------------------------------------------------------------------
// Records

static void ctrl_properties(uint8_t *p)
{
    // Only the fields that are not zero are set, so the caller must pass zeroed memory, with at
    // least 26 bytes. The controller record embeds the same block at offset 1536, which keeps both
    // answers alike.
    mfi_stw(p + 2, 300);
    mfi_stw(p + 4, 16);
    mfi_stw(p + 6, 50);
    for (int i = 8; i <= 12; i++) p[i] = 30;
    p[13] = 4;
    p[14] = 2;
    p[15] = 6;
    p[21] = 15;
    mfi_stw(p + 22, 1440);
    p[25] = 1;
}

static uint8_t dcmd_ctrl_get_info(MegasasAdapter *s, MegasasFrameSlot *c)
{
    // The size is checked before the record is allocated, so this return has nothing to free.
    if (c->xfer_len < 2048) return MFI_STAT_INVALID_PARAMETER;
    MegasasClass *mc = MEGASAS_GET_CLASS(s);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(&s->parent_obj);
    uint8_t *r = g_new0(uint8_t, 2048);
    mfi_stw(r + 0, pc->vendor_id);
    mfi_stw(r + 2, pc->device_id);
    mfi_stw(r + 4, pc->subsystem_vendor_id);
    mfi_stw(r + 6, pc->subsystem_id);
    r[32] = 0x02;
    r[104] = 0x02;
    r[111] = 8;
    SCSIDevice *devs[8];
    // The limit of 8 protects both devs and the record: eight addresses of 8 bytes from offset 112
    // end at 176, before the field at 180.
    int n8 = bus_devices(s, devs, 8);
    for (int i = 0; i < n8; i++) mfi_stq(r + 112 + 8 * i, pd_sas_address(pd_id(devs[i])));
    mfi_stl(r + 180, 1);
    memcpy(r + 184, "APP", 3);
    snprintf((char *)r + 192, 10, "%s-YAVO", mc->product_version);
    memcpy(r + 224, "Apr  1 2014", 11);
    memcpy(r + 240, "12:34:56", 8);
    r[1340] = 32;
    r[1341] = 8;
    r[1342] = 128;
    r[1343] = 64;
    // At most 24 bytes are copied and no terminator is added; a shorter name is followed by the
    // zeros of the fresh record.
    memcpy(r + 1344, mc->product_name, MIN(strlen(mc->product_name), (size_t)24));
    snprintf((char *)r + 1424, 32, "%s", s->hba_serial ? s->hba_serial : "");
    mfi_stl(r + 1456, 0x34);
    mfi_stl(r + 1460, (uint32_t)fw_time());
    mfi_stw(r + 1464, (uint16_t)s->cmd_limit);
    mfi_stw(r + 1466, (uint16_t)s->sge_limit);
    mfi_stl(r + 1468, 0xFFFF);
    int ndev = bus_device_count(s);
    // A JBOD adapter reports 0 here, in step with the logical drive lists, which are empty in that
    // mode. The two counts below give the devices in either mode.
    mfi_stw(r + 1472, megasas_is_jbod(s) ? 0 : (uint16_t)ndev);
    mfi_stw(r + 1478, (uint16_t)ndev);
    mfi_stw(r + 1480, (uint16_t)ndev);
    mfi_stw(r + 1486, 32);
    mfi_stw(r + 1488, 512);
    mfi_stw(r + 1490, 16);
    mfi_stw(r + 1498, (uint16_t)s->sge_limit);
    mfi_stl(r + 1500, 0x1);
    mfi_stl(r + 1504, 0x3001);
    mfi_stl(r + 1508, 0x1F);
    r[1512] = 3;
    r[1513] = 16;
    mfi_stl(r + 1516, 0x3);
    mfi_stl(r + 1520, 0xB);
    ctrl_properties(r + 1536);
    // Lies inside the properties block but beyond what ctrl_properties fills, so the
    // get-properties answer has 0 at this place.
    mfi_stl(r + 1536 + 32, 0x00002000);
    snprintf((char *)r + 1600, 96, "%s-YAVO", "2.5+");
    dcmd_copy(c, r, 2048);
    g_free(r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_get_properties(MegasasAdapter *s, MegasasFrameSlot *c)
{
    (void)s;
    if (c->xfer_len < 64) return MFI_STAT_INVALID_PARAMETER;
    uint8_t r[64] = {};
    ctrl_properties(r);
    dcmd_copy(c, r, sizeof r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_set_properties(MegasasAdapter *s, MegasasFrameSlot *c)
{
    (void)s;
    if (c->xfer_len < 64) return MFI_STAT_INVALID_PARAMETER;
    // The guest's values are not read, so get-properties goes on giving the fixed ones.
    return MFI_STAT_OK;
}

static uint8_t dcmd_event_getinfo(MegasasAdapter *s, MegasasFrameSlot *c)
{
    uint8_t r[20] = {};
    mfi_stl(r, s->event_seq);
    mfi_stl(r + 12, s->shutdown_seq);
    mfi_stl(r + 16, s->boot_seq);
    dcmd_copy(c, r, sizeof r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_event_wait(MegasasAdapter *s, MegasasFrameSlot *c)
{
    if (c->xfer_len < 256) return MFI_STAT_INVALID_PARAMETER;
    s->event_seq = mbox(c, 0);
    s->event_locale = mbox(c, 4);
    s->event_class = 0;
    // Parks the frame instead of answering it: the adapter keeps a pointer to the slot, so the
    // slot must stay in use until the event is delivered. The status returned below is the one
    // start_internal uses for a request still under way.
    s->event_frame = c;
    c->xfer_len = 256;
    return MFI_STAT_INVALID_STATUS;
}

static uint8_t dcmd_shutdown(MegasasAdapter *s, MegasasFrameSlot *c)
{
    (void)c;
    s->fw_state = MFI_FWSTATE_READY;
    return MFI_STAT_OK;
}

static uint8_t dcmd_get_time(MegasasAdapter *s, MegasasFrameSlot *c)
{
    (void)s;
    uint8_t r[8];
    mfi_stq(r, fw_time());
    dcmd_copy(c, r, sizeof r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_bios_data(MegasasAdapter *s, MegasasFrameSlot *c)
{
    if (c->xfer_len < 64) return MFI_STAT_INVALID_PARAMETER;
    uint8_t r[64] = {};
    r[3] = 1;
    r[4] = 1;
    if (megasas_is_jbod(s)) r[6] = 1;
    dcmd_copy(c, r, sizeof r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_mfc_defaults(MegasasAdapter *s, MegasasFrameSlot *c)
{
    if (c->xfer_len < 64) return MFI_STAT_INVALID_PARAMETER;
    uint8_t r[64] = {};
    mfi_stq(r, s->sas_address);
    r[9] = 30;
    r[10] = 3;
    r[11] = 4;
    static const int flags_on[] = {24, 25, 28, 31, 32, 34, 38, 40};
    for (int off : flags_on) r[off] = 1;
    dcmd_copy(c, r, sizeof r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_cache_flush(MegasasAdapter *s, MegasasFrameSlot *c)
{
    (void)s, (void)c;
    blk_drain_all();
    return MFI_STAT_OK;
}

static uint8_t dcmd_pd_get_list(MegasasAdapter *s, MegasasFrameSlot *c)
{
    // 32 is the 8-byte header plus one 24-byte entry. The check also keeps the unsigned
    // subtraction below from wrapping.
    if (c->xfer_len < 32) return MFI_STAT_INVALID_PARAMETER;
    // Counts the whole entries that fit, at most 240: a buffer of 80 bytes gives (80 - 8) / 24 =
    // 3. Both the size and the count in the header cover only the entries listed, not the devices
    // left out.
    int max = (int)MIN((c->xfer_len - 8) / 24, (uint64_t)240);
    SCSIDevice **devs = g_new0(SCSIDevice *, max ? max : 1);
    int n = bus_devices(s, devs, max);
    size_t size = 8 + 24 * (size_t)n;
    uint8_t *r = g_new0(uint8_t, size);
    mfi_stl(r, (uint32_t)size);
    mfi_stl(r + 4, (uint32_t)n);
    for (int i = 0; i < n; i++) {
        uint8_t *e = r + 8 + 24 * i;
        uint16_t id = pd_id(devs[i]);
        mfi_stw(e, id);
        mfi_stw(e + 2, 0xFFFF);
        e[5] = (uint8_t)devs[i]->id;
        e[6] = (uint8_t)devs[i]->type;
        e[7] = 1;
        mfi_stq(e + 8, pd_sas_address(id));
    }
    dcmd_copy(c, r, size);
    g_free(r);
    g_free(devs);
    return MFI_STAT_OK;
}

static uint8_t dcmd_pd_list_query(MegasasAdapter *s, MegasasFrameSlot *c)
{
    // A first mailbox byte of 0 asks for the full list, and a JBOD adapter gives it for any query.
    // Other queries succeed without writing to the buffer.
    if (mbox(c, 0) == 0 || megasas_is_jbod(s)) return dcmd_pd_get_list(s, c);
    return MFI_STAT_OK;
}

static uint8_t dcmd_ld_get_list(MegasasAdapter *s, MegasasFrameSlot *c)
{
    // 1032 is the 8-byte header plus 64 entries of 16 bytes, the most this record can hold.
    if (c->xfer_len > 1032) return MFI_STAT_INVALID_PARAMETER;
    uint8_t r[1032] = {};
    // A buffer shorter than the header must give 0 here, as the unsigned subtraction would wrap. A
    // buffer of 40 bytes gives (40 - 8) / 16 = 2 entries.
    int max = c->xfer_len >= 8 ? (int)MIN((c->xfer_len - 8) / 16, (uint64_t)64) : 0;
    SCSIDevice *devs[64];
    int n = megasas_is_jbod(s) ? 0 : bus_devices(s, devs, max);
    mfi_stl(r, (uint32_t)n);
    for (int i = 0; i < n; i++) {
        uint8_t *e = r + 8 + 16 * i;
        e[0] = (uint8_t)devs[i]->id;
        e[4] = 3;
        mfi_stq(e + 8, device_sectors(devs[i]));
    }
    dcmd_copy(c, r, sizeof r);
    return MFI_STAT_OK;
}

static uint8_t dcmd_ld_list_query(MegasasAdapter *s, MegasasFrameSlot *c)
{
    if (c->xfer_len < 12) return MFI_STAT_INVALID_PARAMETER;
    // The header takes 11 bytes and each drive one more, so 15 bytes leave room for 4. The cap of
    // 64 matches both devs and the array r.
    int max = (int)MIN(c->xfer_len - 11, (uint64_t)64);
    SCSIDevice *devs[64];
    int n = megasas_is_jbod(s) ? 0 : bus_devices(s, devs, max);
    uint8_t r[11 + 64] = {};
    mfi_stl(r, (uint32_t)(11 + n));
    mfi_stl(r + 4, (uint32_t)n);
    for (int i = 0; i < n; i++) r[11 + i] = (uint8_t)devs[i]->lun;
    dcmd_copy(c, r, 11 + (size_t)n);
    return MFI_STAT_OK;
}

static uint8_t dcmd_cfg_read(MegasasAdapter *s, MegasasFrameSlot *c)
{
    if (c->xfer_len > 4096) return MFI_STAT_INVALID_PARAMETER;
    int n = bus_device_count(s);
    // Each device needs a 288-byte array record and a 256-byte logical drive record. Seven devices
    // need 32 + 7 * 544 = 3840 bytes; eight would need 4384 and are refused.
    size_t total = 32 + (size_t)n * (288 + 256);
    if (total > 4096) return MFI_STAT_INVALID_PARAMETER;
    SCSIDevice *devs[8];
    // Must stay behind the size check: n is the limit passed for devs, and only that check keeps
    // it within the 8 places.
    n = bus_devices(s, devs, n);
    uint8_t r[4096] = {};
    mfi_stl(r, (uint32_t)total);
    mfi_stw(r + 4, (uint16_t)n);
    mfi_stw(r + 6, (uint16_t)(288 * n));
    mfi_stw(r + 8, (uint16_t)n);
    mfi_stw(r + 10, (uint16_t)(256 * n));
    mfi_stw(r + 14, 40);
    for (int i = 0; i < n; i++) {
        uint16_t p = pd_id(devs[i]);
        uint64_t size = device_sectors(devs[i]);
        uint8_t *a = r + 32 + 288 * i;
        mfi_stq(a, size);
        a[8] = 1;
        mfi_stw(a + 10, p);
        for (int k = 0; k < 32; k++) {
            uint8_t *e = a + 32 + 8 * k;
            // Each array has a single member drive. The other 31 of its 32 places are marked empty
            // with id 0xFFFF; 32 + 32 * 8 gives the 288 bytes of the record.
            if (k == 0) {
                mfi_stw(e, p);
                mfi_stw(e + 4, 0x18);
                e[6] = 0xFF;
                e[7] = (uint8_t)devs[i]->id;
            } else {
                mfi_stw(e, 0xFFFF);
                e[6] = 0xFF;
                e[7] = 0xFF;
            }
        }
        // The logical drive records follow all the array records, so their start depends on n:
        // with two devices the second one is at 32 + 576 + 256 = 864.
        uint8_t *l = r + 32 + 288 * n + 256 * i;
        l[0] = (uint8_t)devs[i]->id;
        l[20] = 0x0C;
        l[23] = 0x0C;
        l[35] = 3;
        l[36] = 1;
        l[37] = 1;
        l[38] = 3;
        l[40] = 1;
        mfi_stq(l + 72, size);
        mfi_stw(l + 80, p);
    }
    dcmd_copy(c, r, total);
    return MFI_STAT_OK;
}

static uint8_t dcmd_cluster_reset_ld(MegasasAdapter *s, MegasasFrameSlot *c)
{
    uint8_t target = mbox(c, 0);
    // Finds the device through the requests held in the slots, not through the bus. A target with
    // no request outstanding is not reset, and the command still succeeds.
    for (uint32_t i = 0; i < s->cmd_limit; i++) {
        SCSIReq *req = s->slots[i].req;
        if (req && req->dev->id == target) device_cold_reset(DEVICE(req->dev));
    }
    return MFI_STAT_OK;
}

// ---------------------------------------------------------------------------
// Drive information through internal INQUIRY requests

static uint8_t start_internal(MegasasFrameSlot *c, SCSIDevice *sdev, uint32_t lun, const uint8_t *cdb)
{
    // The slot is passed as the request's private data and its index as the tag, which ties the
    // request back to this frame.
    SCSIReq *req = scsi_req_new(sdev, c->index, lun, cdb, 6, c);
    if (!req) return MFI_STAT_FLASH_ALLOC_FAIL;
    c->req = req;
    int32_t len = scsi_req_enqueue(req);
    if (len > 0) {
        // Set before scsi_req_continue, because the request may deliver data and finish inside
        // that call, and megasas_dcmd_internal_done subtracts the residual from this value.
        c->xfer_len = (uint64_t)len;
        scsi_req_continue(req);
    }
    // Means no result yet: the frame is finished later, from the request's completion.
    return MFI_STAT_INVALID_STATUS;
}

// Byte 4 is the allocation length: 0x60 asks for 96 bytes, exactly the room between PD_INQ_OFF and
// PD_VPD_OFF.
static const uint8_t cdb_inquiry[6] = {0x12, 0, 0, 0, 0x60, 0};
// Byte 1 selects a vital product data page, here 0x83, and 0x40 asks for 64 bytes.
// megasas_dcmd_internal_done knows this request by that byte 1.
static const uint8_t cdb_vpd83[6] = {0x12, 0x01, 0x83, 0, 0x40, 0};

// Runs once per step. Without a buffer it starts the standard INQUIRY; when that reply is in, it
// asks for page 0x83; after that it completes the record around both replies. The byte 0x7F at the
// start of each area means that no reply has been stored there yet.
static uint8_t pd_get_info_submit(MegasasAdapter *s, SCSIDevice *sdev, uint32_t lun, MegasasFrameSlot *c)
{
    if (!c->dcmd_buf) {
        c->dcmd_buf = g_new0(uint8_t, 512);
        c->dcmd_buf_len = 512;
        c->dcmd_buf[PD_INQ_OFF] = 0x7F;
        c->dcmd_buf[PD_VPD_OFF] = 0x7F;
        uint8_t st = start_internal(c, sdev, lun, cdb_inquiry);
        // No completion will follow a request that was never made, so the buffer is released here.
        // Left in place, it would make the next command on this slot start in the middle of the
        // sequence.
        if (st == MFI_STAT_FLASH_ALLOC_FAIL) {
            g_free(c->dcmd_buf);
            c->dcmd_buf = nullptr;
        }
        return st;
    }
    uint8_t *b = c->dcmd_buf;
    // If the first INQUIRY brought no data, its marker is still 0x7F; the second request is then
    // skipped and the record is finished at once.
    if (b[PD_INQ_OFF] != 0x7F && b[PD_VPD_OFF] == 0x7F) return start_internal(c, sdev, lun, cdb_vpd83);
    uint16_t id = (uint16_t)((sdev->id & 0xFF) << 8 | (lun & 0xFF));
    uint64_t size = device_sectors(sdev);
    mfi_stw(b, id);
    b[166] = 1;
    b[167] = 1;
    // The top three bits of the first INQUIRY byte are the peripheral qualifier. A value other
    // than 0 gives state 0x10, which also covers a marker left in place, as 0x7F >> 5 is 3.
    uint16_t state = (b[PD_INQ_OFF] >> 5) ? 0x10 : megasas_is_jbod(s) ? 0x40 : 0x18;
    mfi_stw(b + 184, state);
    b[187] = 1;
    mfi_stw(b + 188, 0x2002);
    b[192] = 1;
    mfi_stq(b + 200, pd_sas_address(id));
    mfi_stq(b + 232, size);
    mfi_stq(b + 240, size);
    mfi_stq(b + 248, size);
    mfi_stw(b + 256, 0xFFFF);
    b[259] = (uint8_t)sdev->id;
    // Also replaces xfer_len, which until now held the length of the last internal request, with
    // the bytes given to the guest.
    dcmd_copy(c, b, 512);
    g_free(c->dcmd_buf);
    c->dcmd_buf = nullptr;
    return MFI_STAT_OK;
}

static uint8_t ld_get_info_submit(MegasasAdapter *s, SCSIDevice *sdev, uint32_t lun, MegasasFrameSlot *c)
{
    (void)s;
    // One request is enough here, so the buffer itself is the state: null starts the INQUIRY, and
    // any completion leads to the record. Without a reply the page area stays zero.
    if (!c->dcmd_buf) {
        c->dcmd_buf = g_new0(uint8_t, 384);
        c->dcmd_buf_len = 384;
        uint8_t st = start_internal(c, sdev, lun, cdb_vpd83);
        if (st == MFI_STAT_FLASH_ALLOC_FAIL) {
            g_free(c->dcmd_buf);
            c->dcmd_buf = nullptr;
        }
        return st;
    }
    uint8_t *b = c->dcmd_buf;
    uint64_t size = device_sectors(sdev);
    b[0] = (uint8_t)lun;
    b[35] = 3;
    b[36] = 1;
    b[38] = 3;
    b[40] = 1;
    mfi_stq(b + 72, size);
    mfi_stw(b + 80, (uint16_t)((sdev->id & 0xFF) << 8 | (lun & 0xFF)));
    mfi_stq(b + 256, size);
    dcmd_copy(c, b, 384);
    g_free(c->dcmd_buf);
    c->dcmd_buf = nullptr;
    return MFI_STAT_OK;
}

static uint8_t dcmd_pd_get_info(MegasasAdapter *s, MegasasFrameSlot *c)
{
    // The guest's length can be checked only at this point, since start_internal overwrites
    // xfer_len with the length of its own request.
    if (c->xfer_len < 512) return MFI_STAT_INVALID_PARAMETER;
    uint8_t lun = mbox(c, 0);
    SCSIDevice *sdev = scsi_device_find(&s->bus, 0, 0, lun);
    if (!sdev) return MFI_STAT_DEVICE_NOT_FOUND;
    return pd_get_info_submit(s, sdev, lun, c);
}

static uint8_t dcmd_ld_get_info(MegasasAdapter *s, MegasasFrameSlot *c)
{
    if (c->xfer_len < 384) return MFI_STAT_INVALID_PARAMETER;
    uint8_t target = mbox(c, 0);
    if (megasas_is_jbod(s) || target >= s->lun_limit) return MFI_STAT_DEVICE_NOT_FOUND;
    SCSIDevice *sdev = scsi_device_find(&s->bus, 0, target, 0);
    if (!sdev) return MFI_STAT_DEVICE_NOT_FOUND;
    return ld_get_info_submit(s, sdev, target, c);
}

bool megasas_dcmd_xfer(MegasasFrameSlot *c, const uint8_t *buf, uint32_t len)
{
    // False means that the data belongs to no internal request and was not consumed.
    if (!c->dcmd_buf) return false;
    if (c->dcmd_code == MFI_DCMD_PD_GET_INFO) {
        if (c->dcmd_buf[PD_INQ_OFF] == 0x7F) {
            // Clearing the area first removes the 0x7F marker even when len is 0, and leaves zeros
            // behind a short reply: 36 bytes of INQUIRY data are followed by 60 zeros.
            memset(c->dcmd_buf + PD_INQ_OFF, 0, 96);
            memcpy(c->dcmd_buf + PD_INQ_OFF, buf, MIN(len, 96u));
        } else if (c->dcmd_buf[PD_VPD_OFF] == 0x7F) {
            memset(c->dcmd_buf + PD_VPD_OFF, 0, 64);
            memcpy(c->dcmd_buf + PD_VPD_OFF, buf, MIN(len, 64u));
        }
        return true;
    }
    if (c->dcmd_code == MFI_DCMD_LD_GET_INFO) {
        // The limit of 64 keeps a longer reply inside the 384-byte buffer.
        memcpy(c->dcmd_buf + LD_VPD_OFF, buf, MIN(len, 64u));
        return true;
    }
    return false;
}

uint8_t megasas_dcmd_internal_done(MegasasAdapter *s, MegasasFrameSlot *c, SCSIReq *req, size_t residual)
{
    // Leaves the bytes really moved: 96 requested with a residual of 60 gives 36. The MIN stops a
    // larger residual from wrapping the unsigned length.
    c->xfer_len -= MIN((uint64_t)residual, c->xfer_len);
    if (c->dcmd_code == MFI_DCMD_PD_GET_INFO) {
        // A drive that gives no identification page still ends the
        // sequence instead of being asked again and again.
        if (c->dcmd_buf && req->cmd.buf[1] == 0x01 && c->dcmd_buf[PD_VPD_OFF] == 0x7F) c->dcmd_buf[PD_VPD_OFF] = 0;
        // Goes on with the next step, so the value returned may again be MFI_STAT_INVALID_STATUS,
        // with a new request started on the same slot.
        return pd_get_info_submit(s, req->dev, req->lun, c);
    }
    if (c->dcmd_code == MFI_DCMD_LD_GET_INFO) return ld_get_info_submit(s, req->dev, req->lun, c);
    return MFI_STAT_INVALID_DCMD;
}

// ---------------------------------------------------------------------------
// The command table

typedef struct DcmdRow {
    uint32_t opcode;
    // Returns the status for the frame; MFI_STAT_INVALID_STATUS means that the slot is still in
    // use and will be completed later.
    uint8_t (*handler)(MegasasAdapter *s, MegasasFrameSlot *c);
} DcmdRow;

static const DcmdRow dcmd_cmd_tbl[] = {
    {MFI_DCMD_CTRL_GET_INFO, dcmd_ctrl_get_info},
    {MFI_DCMD_CTRL_GET_PROPERTIES, dcmd_get_properties},
    {MFI_DCMD_CTRL_SET_PROPERTIES, dcmd_set_properties},
    {MFI_DCMD_CTRL_EVENT_GETINFO, dcmd_event_getinfo},
    {MFI_DCMD_CTRL_EVENT_WAIT, dcmd_event_wait},
    {MFI_DCMD_CTRL_SHUTDOWN, dcmd_shutdown},
    {MFI_DCMD_CTRL_GET_TIME, dcmd_get_time},
    {MFI_DCMD_CTRL_BIOS_DATA_GET, dcmd_bios_data},
    {MFI_DCMD_CTRL_MFC_DEFAULTS_GET, dcmd_mfc_defaults},
    {MFI_DCMD_CTRL_CACHE_FLUSH, dcmd_cache_flush},
    {MFI_DCMD_PD_GET_LIST, dcmd_pd_get_list},
    {MFI_DCMD_PD_LIST_QUERY, dcmd_pd_list_query},
    {MFI_DCMD_PD_GET_INFO, dcmd_pd_get_info},
    {MFI_DCMD_LD_GET_LIST, dcmd_ld_get_list},
    {MFI_DCMD_LD_LIST_QUERY, dcmd_ld_list_query},
    {MFI_DCMD_LD_GET_INFO, dcmd_ld_get_info},
    {MFI_DCMD_CFG_READ, dcmd_cfg_read},
    {MFI_DCMD_CLUSTER_RESET_LD, dcmd_cluster_reset_ld},
};

uint8_t megasas_handle_dcmd(MegasasAdapter *s, MegasasFrameSlot *c)
{
    c->dcmd_code = megasas_frame_l(c, 24);
    c->frame_flags = megasas_frame_w(c, 16);
    uint8_t count = megasas_frame_b(c, 7);
    // Stays 0 for a frame without a buffer, so handlers that demand a minimum length refuse it.
    c->xfer_len = 0;
    // dcmd_copy writes to the first entry only, so a frame with more than one is turned away
    // before any handler runs.
    if (count > 1) return MFI_STAT_MEMORY_NOT_AVAILABLE;
    if (count == 1) {
        uint64_t addr;
        uint32_t len;
        // Either flag selects the wide entry, with an 8-byte address at 40 and the length at 48.
        // The narrow one has a 4-byte address and the length at 44.
        if (c->frame_flags & (MFI_FRAME_SGL64 | MFI_FRAME_IEEE_SGL)) {
            addr = megasas_frame_q(c, 40);
            len = megasas_frame_l(c, 48);
        } else {
            addr = megasas_frame_l(c, 40);
            len = megasas_frame_l(c, 44);
        }
        yavo_sglist_init(&c->sgl, OBJECT(s), 1, megasas_as(s));
        c->sgl_ready = true;
        yavo_sglist_add(&c->sgl, addr, len);
        c->xfer_len = len;
    }
    for (const DcmdRow &row : dcmd_cmd_tbl) {
        if (row.opcode == c->dcmd_code) return row.handler(s, c);
    }
    // An opcode without a row in the table succeeds and does nothing.
    return MFI_STAT_OK;
}
