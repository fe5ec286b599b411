// The SD memory card ("sd-card") in SD bus mode: registers, the command
// state machine with its application commands, and the data phase of
// block reads and writes, erase and the buffered register reads. A block
// the image cannot read or write sets the ERROR bit of the card status,
// so the host learns of it in the next response.

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/sd/sd.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/guest-random.h"
#include "util/log.h"
#include "util/cutils.h"
#include "util/module.h"

enum SDState {
    sd_inactive_state = -1,
    sd_idle_state = 0,
    sd_ready_state = 1,
    sd_identification_state = 2,
    sd_standby_state = 3,
    sd_transfer_state = 4,
    sd_sendingdata_state = 5,
    sd_receivingdata_state = 6,
    sd_programming_state = 7,
    sd_disconnect_state = 8,
};

enum SDResp {
    sd_r0 = 0,
    sd_r1 = 1,
    sd_r2_i = 3,
    sd_r2_s = 4,
    sd_r3 = 5,
    sd_r6 = 6,
    sd_r7 = 7,
    sd_r1b = -1,
    sd_illegal = -2,
};

struct SDCardState {
    DeviceState parent_obj;
    uint32_t ocr;
    uint8_t scr[8];
    uint8_t cid[16];
    uint8_t csd[16];
    uint16_t rca;
    uint32_t card_status;
    uint8_t sd_status[64];
    uint8_t spec_version;
    BlockBackend *blk;
    int state;
    uint32_t vhs;
    bool wp_switch;
    uint64_t size;
    uint32_t blk_len;
    uint32_t multi_blk_cnt;
    uint32_t erase_start, erase_end;
    uint8_t function_group[6];
    uint8_t current_cmd;
    const char *last_cmd_name;
    bool expecting_acmd;
    uint32_t blk_written;
    uint64_t data_start;
    uint32_t data_offset;
    size_t data_size;
    uint8_t data[512];
    YAVOTimer ocr_power_timer;
    uint8_t dat_lines;
    bool cmd_line;
};

static SDCardState *SD_CARD(void *obj)
{
    return OBJECT_CHECK(SDCardState, obj, TYPE_SDMMC_COMMON);
}

#define OCR_POWER_UP (1u << 31)
#define OCR_CCS (1u << 30)

static const char *sd_state_name(int state)
{
    static const char *names[] = {"idle", "ready", "identification", "standby", "transfer",
                                  "sendingdata", "receivingdata", "programming", "disconnect"};
    if (state == sd_inactive_state) {
        return "inactive";
    }
    return state >= 0 && state <= 8 ? names[state] : "unknown";
}

static uint8_t sd_crc7(const uint8_t *msg, size_t len)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = msg[i];
        for (int bit = 7; bit >= 0; bit--) {
            uint8_t in = (uint8_t)(((b >> bit) & 1) ^ ((crc >> 6) & 1));
            crc = (uint8_t)((crc << 1) & 0x7F);
            if (in) {
                crc ^= 0x09;
            }
        }
    }
    return crc;
}

static void sd_set_cid(SDCardState *sd)
{
    static const uint8_t cid[15] = {0xAA, 0x58, 0x59, 'Y', 'A', 'V', 'O', '!',
                                    0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x62};
    memcpy(sd->cid, cid, 15);
    sd->cid[15] = (uint8_t)(sd_crc7(sd->cid, 15) << 1 | 1);
}

static void sd_set_csd(SDCardState *sd, uint64_t size)
{
    uint8_t *csd = sd->csd;
    if (size <= 0x40000000ull * 2 && size != 0x80000000ull) {
        uint32_t c = (uint32_t)((size >> 18) - 1);
        const uint8_t v[15] = {0x00, 0x26, 0x00, 0x32, 0x5F, 0x59, (uint8_t)(0xE0 | ((c >> 10) & 3)),
                               (uint8_t)((c >> 2) & 0xFF), (uint8_t)(0x3F | ((c << 6) & 0xC0)), 0xFF,
                               0xDF, 0xFF, 0x92, 0x60, 0x00};
        memcpy(csd, v, 15);
    } else if (size == 0x80000000ull) {
        const uint8_t v[15] = {0x00, 0x26, 0x00, 0x32, 0x5F, 0x5A, 0xE3, 0xFF,
                               0xFF, 0xFF, 0xDF, 0xFF, 0x92, 0xA0, 0x00};
        memcpy(csd, v, 15);
    } else {
        uint32_t d = (uint32_t)((size >> 19) - 1);
        const uint8_t v[15] = {0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00, (uint8_t)(d >> 16),
                               (uint8_t)(d >> 8), (uint8_t)d, 0x7F, 0x80, 0x0A, 0x40, 0x00};
        memcpy(csd, v, 15);
    }
    csd[15] = (uint8_t)(sd_crc7(csd, 15) << 1 | 1);
}

static void sd_ocr_powerup(void *opaque)
{
    SDCardState *sd = (SDCardState *)opaque;
    sd->ocr |= OCR_POWER_UP;
    if (sd->size > 0x80000000ull) {
        sd->ocr |= OCR_CCS;
    }
}

static void sd_reset(DeviceState *dev)
{
    SDCardState *sd = SD_CARD(dev);
    uint64_t sect = 0;
    if (sd->blk && blk_is_inserted(sd->blk)) {
        int64_t len = blk_getlength(sd->blk);
        sect = len > 0 ? (uint64_t)len >> 9 : 0;
    }
    sd->size = sect << 9;
    sd->state = sd_idle_state;
    sd->ocr = 0x00FFFF00;
    sd->rca = 0;
    memset(sd->scr, 0, sizeof(sd->scr));
    sd->scr[0] = 0x02;
    sd->scr[1] = 0x25;
    sd->scr[2] = sd->spec_version >= 3 ? 0x80 : 0x00;
    sd_set_cid(sd);
    sd_set_csd(sd, sd->size);
    sd->card_status = SD_STATUS_READY_FOR_DATA;
    memset(sd->sd_status, 0, sizeof(sd->sd_status));
    sd->wp_switch = sd->blk ? !blk_is_writable(sd->blk) : false;
    memset(sd->function_group, 0, sizeof(sd->function_group));
    sd->erase_start = sd->erase_end = 0xFFFFFFFF;
    sd->blk_len = 512;
    sd->multi_blk_cnt = 0;
    sd->expecting_acmd = false;
    sd->dat_lines = 0x0F;
    sd->cmd_line = true;
    sd->data_offset = 0;
    sd->data_size = 0;
}

// Block access: a failure on the host side is reported in ERROR.
static void sd_blk_read(SDCardState *sd, uint64_t addr, uint32_t len)
{
    if (!sd->blk || blk_pread(sd->blk, (int64_t)addr, len, sd->data) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        memset(sd->data, 0, len);
        sd->card_status |= SD_STATUS_ERROR;
    }
}

static void sd_blk_write(SDCardState *sd, uint64_t addr, uint32_t len)
{
    if (!sd->blk || blk_pwrite(sd->blk, (int64_t)addr, len, sd->data) < 0) {
        fprintf(stderr, "sd_blk_write: write error on host side\n");
        sd->card_status |= SD_STATUS_ERROR;
    }
}

static uint64_t sd_req_addr(SDCardState *sd, uint32_t arg)
{
    return (sd->ocr & OCR_CCS) ? (uint64_t)arg << 9 : arg;
}

static bool sd_rca_match(SDCardState *sd, uint32_t arg)
{
    return (arg >> 16) == sd->rca;
}

static void sd_to_sending(SDCardState *sd, const void *buf, size_t len)
{
    memcpy(sd->data, buf, len);
    sd->data_size = len;
    sd->data_offset = 0;
    sd->state = sd_sendingdata_state;
}

static SDResp sd_wrong_state(SDCardState *sd, uint8_t cmd)
{
    yavo_log_mask(LOG_GUEST_ERROR, "%s: CMD%i in a wrong state: %s (spec %s)\n", "SD", cmd,
                  sd_state_name(sd->state), sd->spec_version == 2 ? "v2.00" : "v3.01");
    return sd_illegal;
}

static bool sd_range_bad(SDCardState *sd, uint64_t addr, uint32_t len, const char *name)
{
    if (addr + len > sd->size) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s offset %llu > card %llu [%%%u]\n", name,
                      (unsigned long long)addr, (unsigned long long)sd->size, len);
        sd->card_status |= SD_STATUS_ADDRESS_ERROR;
        return true;
    }
    return false;
}

static SDResp sd_normal_command(SDCardState *sd, SDCommand req)
{
    uint8_t cmd = req.cmd;
    uint32_t arg = req.arg;
    sd->card_status &= ~SD_STATUS_APP_CMD;
    if (sd->multi_blk_cnt && cmd != 18 && cmd != 25) {
        sd->multi_blk_cnt = 0;
    }
    switch (cmd) {
    case 0:
        if (sd->state != sd_inactive_state) {
            sd_reset(DEVICE(sd));
        }
        return sd_r0;
    case 2:
        if (sd->state != sd_ready_state) return sd_wrong_state(sd, cmd);
        sd->state = sd_identification_state;
        return sd_r2_i;
    case 3:
        if (sd->state != sd_identification_state && sd->state != sd_standby_state) {
            return sd_wrong_state(sd, cmd);
        }
        sd->state = sd_standby_state;
        yavo_guest_getrandom_nofail(&sd->rca, sizeof(sd->rca));
        return sd_r6;
    case 6: {
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        uint8_t st[64] = {0x00, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x43, 0x80, 0x03};
        for (int g = 1; g <= 6; g++) {
            uint8_t f = (uint8_t)((arg >> (4 * (g - 1))) & 0xF);
            int byte = 16 - (g - 1) / 2;
            st[byte] |= (uint8_t)(((g - 1) & 1) ? f << 4 : f);
            if ((arg >> 31) && f != 0xF) {
                sd->function_group[g - 1] = f;
            }
        }
        sd_to_sending(sd, st, 64);
        return sd_r1;
    }
    case 7: {
        bool match = sd_rca_match(sd, arg);
        switch (sd->state) {
        case sd_standby_state:
            if (!match) return sd_r0;
            sd->state = sd_transfer_state;
            return sd_r1b;
        case sd_transfer_state:
        case sd_sendingdata_state:
            if (match) return sd_wrong_state(sd, cmd);
            sd->state = sd_standby_state;
            return sd_r1b;
        case sd_programming_state:
            if (match) return sd_wrong_state(sd, cmd);
            sd->state = sd_disconnect_state;
            return sd_r1b;
        case sd_disconnect_state:
            if (!match) return sd_r0;
            sd->state = sd_programming_state;
            return sd_r1b;
        default:
            return sd_wrong_state(sd, cmd);
        }
    }
    case 8:
        if (sd->state != sd_idle_state) return sd_wrong_state(sd, cmd);
        sd->vhs = 0;
        if (!(arg >> 8) || ((arg >> 8) & ((arg >> 8) - 1))) {
            return sd_r0;
        }
        sd->vhs = arg;
        return sd_r7;
    case 9:
    case 10:
        if (sd->state != sd_standby_state) return sd_wrong_state(sd, cmd);
        if (!sd_rca_match(sd, arg)) return sd_r0;
        return cmd == 9 ? sd_r2_s : sd_r2_i;
    case 12:
        if (sd->state == sd_sendingdata_state) {
            sd->state = sd_transfer_state;
            return sd_r1b;
        }
        if (sd->state == sd_receivingdata_state) {
            sd->state = sd_transfer_state;
            return sd_r1;
        }
        return sd_wrong_state(sd, cmd);
    case 13:
        if (sd->state < sd_standby_state) return sd_wrong_state(sd, cmd);
        return sd_rca_match(sd, arg) ? sd_r1 : sd_r0;
    case 15:
        if (sd->state < sd_standby_state) return sd_wrong_state(sd, cmd);
        if (sd_rca_match(sd, arg)) sd->state = sd_inactive_state;
        return sd_r0;
    case 16:
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        if (arg > 512) {
            sd->card_status |= 1u << 29;  // BLOCK_LEN_ERROR
        } else {
            sd->blk_len = arg;
        }
        return sd_r1;
    case 17: {
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        uint64_t addr = sd_req_addr(sd, arg);
        if (sd_range_bad(sd, addr, sd->blk_len, "READ_SINGLE_BLOCK")) return sd_r1;
        sd_blk_read(sd, addr, sd->blk_len);
        sd->data_start = addr;
        sd->data_size = sd->blk_len;
        sd->data_offset = 0;
        sd->state = sd_sendingdata_state;
        return sd_r1;
    }
    case 18:
    case 25: {
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        uint64_t addr = sd_req_addr(sd, arg);
        if (sd_range_bad(sd, addr, sd->blk_len, cmd == 18 ? "READ_BLOCK" : "WRITE_BLOCK")) {
            return sd_r1;
        }
        sd->data_start = addr;
        sd->data_offset = 0;
        if (cmd == 18) {
            sd->state = sd_sendingdata_state;
        } else {
            sd->state = sd_receivingdata_state;
            sd->blk_written = 0;
            if (sd->csd[14] & 0x30) sd->card_status |= 1u << 26;  // WP_VIOLATION
        }
        return sd_r1;
    }
    case 23:
        if (sd->spec_version < 3) return sd_illegal;
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        sd->multi_blk_cnt = arg;
        return sd_r1;
    case 24: {
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        uint64_t addr = sd_req_addr(sd, arg);
        if (sd_range_bad(sd, addr, sd->blk_len, "WRITE_SINGLE_BLOCK")) return sd_r1;
        if (sd->csd[14] & 0x30) sd->card_status |= 1u << 26;
        sd->blk_written = 0;
        sd->data_start = addr;
        sd->data_size = sd->blk_len ? sd->blk_len : 512;
        sd->data_offset = 0;
        sd->state = sd_receivingdata_state;
        return sd_r1;
    }
    case 32:
    case 33:
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        if (cmd == 32) sd->erase_start = arg; else sd->erase_end = arg;
        return sd_r1;
    case 38: {
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, cmd);
        if (sd->csd[14] & 0x30) {
            sd->card_status |= 1u << 26;
            return sd_r1b;
        }
        if (sd->erase_start == 0xFFFFFFFF || sd->erase_end == 0xFFFFFFFF) {
            sd->card_status |= 1u << 28;  // ERASE_SEQ_ERROR
            sd->erase_start = sd->erase_end = 0xFFFFFFFF;
            return sd_r1b;
        }
        uint64_t start = sd_req_addr(sd, sd->erase_start), end = sd_req_addr(sd, sd->erase_end);
        sd->erase_start = sd->erase_end = 0xFFFFFFFF;
        if (start > sd->size || end > sd->size) {
            sd->card_status |= SD_STATUS_OUT_OF_RANGE;
            return sd_r1b;
        }
        sd->csd[14] |= 0x40;
        memset(sd->data, 0xFF, 512);
        for (uint64_t a = start; a <= end && a + 512 <= sd->size; a += 512) {
            sd_blk_write(sd, a, 512);
        }
        return sd_r1b;
    }
    case 55:
        if (sd->state == sd_ready_state || sd->state == sd_identification_state ||
            sd->state == sd_inactive_state) {
            return sd_wrong_state(sd, cmd);
        }
        if (sd->state == sd_idle_state && (arg >> 16)) {
            yavo_log_mask(LOG_GUEST_ERROR, "SD: illegal RCA 0x%04x for APP_CMD\n", arg >> 16);
        }
        if (sd->state != sd_idle_state && !sd_rca_match(sd, arg)) {
            return sd_r0;
        }
        sd->card_status |= SD_STATUS_APP_CMD;
        sd->expecting_acmd = true;
        return sd_r1;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "SD: Unknown CMD%i\n", cmd);
        return sd_illegal;
    }
}

static SDResp sd_app_command(SDCardState *sd, SDCommand req)
{
    sd->card_status |= SD_STATUS_APP_CMD;
    switch (req.cmd) {
    case 6:
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req.cmd);
        sd->sd_status[0] = (uint8_t)((sd->sd_status[0] & 0x3F) | ((req.arg & 3) << 6));
        return sd_r1;
    case 13:
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req.cmd);
        sd_to_sending(sd, sd->sd_status, 64);
        return sd_r1;
    case 22: {
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req.cmd);
        uint8_t b[4];
        memcpy(b, &sd->blk_written, 4);
        sd_to_sending(sd, b, 4);
        return sd_r1;
    }
    case 23:
    case 42:
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req.cmd);
        return sd_r1;
    case 41:
        if (sd->state != sd_idle_state) return sd_wrong_state(sd, req.cmd);
        if (!(sd->ocr & OCR_POWER_UP)) {
            if (!(req.arg & 0x00FFFFFF)) {
                if (!timer_pending(&sd->ocr_power_timer)) {
                    timer_mod_ns(&sd->ocr_power_timer,
                                 yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 500000);
                }
                return sd_r3;
            }
            timer_del(&sd->ocr_power_timer);
            sd_ocr_powerup(sd);
        }
        if (req.arg & sd->ocr & 0x00FFFFFF) {
            sd->state = sd_ready_state;
        }
        return sd_r3;
    case 51:
        if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req.cmd);
        sd_to_sending(sd, sd->scr, 8);
        return sd_r1;
    case 18: case 25: case 26: case 38: case 43: case 44: case 45: case 46: case 47:
    case 48: case 49:
        yavo_log_mask(LOG_UNIMP, "SD: CMD%i Security not implemented\n", req.cmd);
        return sd_illegal;
    default:
        return sd_normal_command(sd, req);
    }
}

static size_t sd_do_command(DeviceState *dev, SDCommand *req, uint8_t *resp, size_t respsz)
{
    SDCardState *sd = SD_CARD(dev);
    SDResp rtype;
    size_t len = 0;
    if (!sd->blk || !blk_is_inserted(sd->blk)) {
        return 0;
    }
    if (sd->state == sd_inactive_state) {
        rtype = sd_illegal;
        goto send;
    }
    if (req->cmd > 63) {
        yavo_log_mask(LOG_GUEST_ERROR, "SD: incorrect command 0x%02x\n", req->cmd);
        req->cmd &= 0x3F;
    }
    {
        int last_state = sd->state;
        if (sd->expecting_acmd) {
            sd->expecting_acmd = false;
            rtype = sd_app_command(sd, *req);
        } else {
            rtype = sd_normal_command(sd, *req);
        }
        if (rtype == sd_illegal) {
            sd->card_status |= SD_STATUS_ILLEGAL_COMMAND;
        } else {
            sd->card_status = (sd->card_status & ~(0xFu << 9)) | ((uint32_t)last_state & 0xF) << 9;
        }
    }
send:
    switch (rtype) {
    case sd_r1:
    case sd_r1b: {
        uint32_t st = sd->card_status;
        sd->card_status = st & 0x02C65FD7u;  // the clear-on-read bits are reported once
        resp[0] = (uint8_t)(st >> 24);
        resp[1] = (uint8_t)(st >> 16);
        resp[2] = (uint8_t)(st >> 8);
        resp[3] = (uint8_t)st;
        len = 4;
        break;
    }
    case sd_r2_i:
        memcpy(resp, sd->cid, 16);
        len = 16;
        break;
    case sd_r2_s:
        memcpy(resp, sd->csd, 16);
        len = 16;
        break;
    case sd_r3: {
        uint32_t o = sd->ocr & 0xE1FFFF00u;
        resp[0] = (uint8_t)(o >> 24);
        resp[1] = (uint8_t)(o >> 16);
        resp[2] = (uint8_t)(o >> 8);
        resp[3] = (uint8_t)o;
        len = 4;
        break;
    }
    case sd_r6: {
        uint32_t cs = sd->card_status;
        uint16_t st = (uint16_t)(((cs >> 8) & 0xC000) | ((cs >> 6) & 0x2000) | (cs & 0x1FFF));
        sd->card_status &= ~0x00080028u;
        resp[0] = (uint8_t)(sd->rca >> 8);
        resp[1] = (uint8_t)sd->rca;
        resp[2] = (uint8_t)(st >> 8);
        resp[3] = (uint8_t)st;
        len = 4;
        break;
    }
    case sd_r7:
        resp[0] = (uint8_t)(sd->vhs >> 24);
        resp[1] = (uint8_t)(sd->vhs >> 16);
        resp[2] = (uint8_t)(sd->vhs >> 8);
        resp[3] = (uint8_t)sd->vhs;
        len = 4;
        break;
    case sd_r0:
        sd->data_start = 0;
        sd->data_offset = 0;
        len = 0;
        break;
    default:
        len = 0;
        break;
    }
    assert(len <= respsz);
    if (rtype != sd_illegal) {
        sd->card_status &= 0xFF3FE1FFu;
    }
    sd->current_cmd = rtype == sd_illegal ? 0 : req->cmd;
    return len;
}

static size_t sd_read_data(DeviceState *dev, uint8_t *buf, size_t length)
{
    SDCardState *sd = SD_CARD(dev);
    if (!sd->blk || !blk_is_inserted(sd->blk) || sd->state != sd_sendingdata_state ||
        (sd->card_status & (SD_STATUS_ADDRESS_ERROR | (1u << 26)))) {
        if (sd->blk && blk_is_inserted(sd->blk) && sd->state != sd_sendingdata_state) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: not in Sending-Data state\n", "sd_read_data");
        }
        memset(buf, 0, length);
        return length;
    }
    uint32_t io_len = (sd->ocr & OCR_CCS) ? 512 : sd->blk_len;
    switch (sd->current_cmd) {
    case 6: case 13: case 17: case 22: case 51: {
        size_t n = MIN(length, sd->data_size - sd->data_offset);
        if (!n) {
            sd->state = sd_transfer_state;
            memset(buf, 0, length);
            return length;
        }
        memcpy(buf, sd->data + sd->data_offset, n);
        sd->data_offset += (uint32_t)n;
        if (sd->data_offset >= sd->data_size) {
            sd->state = sd_transfer_state;
        }
        return n;
    }
    case 18:
        if (sd->data_offset == 0) {
            if (sd->data_start + io_len > sd->size) {
                yavo_log_mask(LOG_GUEST_ERROR, "%s offset %llu > card %llu [%%%u]\n",
                              "READ_MULTIPLE_BLOCK", (unsigned long long)sd->data_start,
                              (unsigned long long)sd->size, io_len);
                sd->card_status |= SD_STATUS_ADDRESS_ERROR;
                buf[0] = 0;
                return 1;
            }
            sd_blk_read(sd, sd->data_start, io_len);
        }
        buf[0] = sd->data[sd->data_offset++];
        if (sd->data_offset >= io_len) {
            sd->data_start += io_len;
            sd->data_offset = 0;
            if (sd->multi_blk_cnt) {
                if (--sd->multi_blk_cnt == 0) {
                    sd->state = sd_transfer_state;
                }
            }
        }
        return 1;
    default:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: DAT read illegal for command %s\n", "sd_read_data",
                      sd->last_cmd_name ? sd->last_cmd_name : "UNKNOWN_CMD");
        memset(buf, 0, length);
        return length;
    }
}

static size_t sd_write_data(DeviceState *dev, const uint8_t *buf, size_t length)
{
    SDCardState *sd = SD_CARD(dev);
    if (!sd->blk || !blk_is_inserted(sd->blk)) {
        return length;
    }
    if (sd->state != sd_receivingdata_state) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: not in Receiving-Data state\n", "sd_write_data");
        return length;
    }
    if (sd->card_status & (SD_STATUS_ADDRESS_ERROR | (1u << 26))) {
        return length;
    }
    switch (sd->current_cmd) {
    case 24: {
        size_t n = MIN(length, sd->data_size - sd->data_offset);
        memcpy(sd->data + sd->data_offset, buf, n);
        sd->data_offset += (uint32_t)n;
        if (sd->data_offset >= sd->data_size) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->csd[14] |= 0x40;
            sd->state = sd_transfer_state;
        }
        return n ? n : length;
    }
    case 25:
        if (sd->data_offset == 0 && sd->data_start + sd->blk_len > sd->size) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s offset %llu > card %llu [%%%u]\n",
                          "WRITE_MULTIPLE_BLOCK", (unsigned long long)sd->data_start,
                          (unsigned long long)sd->size, sd->blk_len);
            sd->card_status |= SD_STATUS_ADDRESS_ERROR;
            return 1;
        }
        sd->data[sd->data_offset++] = buf[0];
        if (sd->data_offset >= sd->blk_len || sd->data_offset >= sizeof(sd->data)) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, sd->data_offset);
            sd->data_start += sd->data_offset;
            sd->blk_written++;
            sd->csd[14] |= 0x40;
            sd->data_offset = 0;
            sd->state = sd_receivingdata_state;
            if (sd->multi_blk_cnt && --sd->multi_blk_cnt == 0) {
                sd->state = sd_transfer_state;
            }
        }
        return 1;
    default:
        return length;
    }
}

static bool sd_receive_ready(DeviceState *dev) { return SD_CARD(dev)->state == sd_receivingdata_state; }
static bool sd_data_ready(DeviceState *dev) { return SD_CARD(dev)->state == sd_sendingdata_state; }

static void sd_set_voltage(DeviceState *dev, uint16_t millivolts)
{
    (void)dev;
    if (millivolts < 2001 || millivolts > 3600) {
        yavo_log_mask(LOG_GUEST_ERROR, "SD card voltage not supported: %.3fV", millivolts / 1000.f);
    }
}

static uint8_t sd_get_dat_lines(DeviceState *dev) { return SD_CARD(dev)->dat_lines; }
static bool sd_get_cmd_line(DeviceState *dev) { return SD_CARD(dev)->cmd_line; }
static bool sd_get_inserted(DeviceState *dev)
{
    SDCardState *sd = SD_CARD(dev);
    return sd->blk && blk_is_inserted(sd->blk);
}
static bool sd_get_readonly(DeviceState *dev) { return SD_CARD(dev)->wp_switch; }

static const SDCardOps sd_ops = {
    sd_do_command, sd_write_data, sd_read_data, sd_receive_ready, sd_data_ready,
    sd_set_voltage, sd_get_dat_lines, sd_get_cmd_line, sd_get_inserted, sd_get_readonly,
};

const SDCardOps *sd_card_ops(DeviceState *dev)
{
    return object_dynamic_cast(OBJECT(dev), TYPE_SDMMC_COMMON) ? &sd_ops : nullptr;
}

uint32_t sd_card_status(DeviceState *card)
{
    return SD_CARD(card)->card_status;
}

static void sd_cardchange(void *opaque, bool load, Error **errp)
{
    (void)load;
    (void)errp;
    SDCardState *sd = (SDCardState *)opaque;
    DeviceState *dev = DEVICE(sd);
    BusState *bus = ydev_get_parent_bus(dev);
    bool readonly = sd->wp_switch;
    if (sd->blk && blk_is_inserted(sd->blk)) {
        sd_reset(dev);
        if (bus) {
            sdbus_set_inserted(bus, true);
            sdbus_set_readonly(bus, readonly);
        }
    } else if (bus) {
        sdbus_set_inserted(bus, false);
    }
}

static const BlockDevOps sd_block_ops = {
    .change_media_cb = sd_cardchange,
};

static void sd_realize(DeviceState *dev, Error **errp)
{
    SDCardState *sd = SD_CARD(dev);
    if (sd->spec_version != 2 && sd->spec_version != 3) {
        error_setg(errp, "Invalid SD card Spec version: %u", sd->spec_version);
        return;
    }
    if (sd->blk) {
        if (!blk_supports_write_perm(sd->blk)) {
            error_setg(errp, "Cannot use read-only drive as SD card");
            return;
        }
        int64_t blk_size = blk_getlength(sd->blk);
        if (blk_size > 0) {
            uint64_t size = (uint64_t)blk_size;
            const char *rule = nullptr;
            uint64_t want = 0;
            if (size > 0x80000000ull) {
                if (size & (512 * 1024 - 1)) {
                    rule = "multiples of 512K";
                    want = (size + 512 * 1024 - 1) & ~(uint64_t)(512 * 1024 - 1);
                }
            } else if (size & (size - 1)) {
                rule = "a power of 2";
                want = 1;
                while (want < size) want <<= 1;
            }
            if (rule) {
                g_autofree char *s = size_to_str(size);
                g_autofree char *w = size_to_str(want);
                error_setg(errp, "Invalid %s size: %s", "SD card", s);
                error_append_hint(errp,
                                  "%s size has to be %s, e.g. %s.\nYou can resize disk images with "
                                  "'yavo-img resize <imagefile> <new-size>'\n(note that this will "
                                  "lose data if you make the image smaller than it currently is).\n",
                                  "SD card", rule, w);
                return;
            }
        }
        if (blk_set_perm(sd->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        blk_set_dev_ops(sd->blk, &sd_block_ops, sd);
    }
}

static void sd_instance_init(Object *obj)
{
    SDCardState *sd = SD_CARD(obj);
    sd->last_cmd_name = "UNSET";
    timer_init_ns(&sd->ocr_power_timer, YAVO_CLOCK_VIRTUAL, sd_ocr_powerup, sd);
}

static void sd_instance_finalize(Object *obj)
{
    SDCardState *sd = SD_CARD(obj);
    timer_del(&sd->ocr_power_timer);
    timer_deinit(&sd->ocr_power_timer);
}

static const DeviceProperty sdmmc_common_props[] = {
    DEFINE_PROP_DRIVE("drive", SDCardState, blk),
};

static const DeviceProperty sd_props[] = {
    DEFINE_PROP_UINT8("spec_version", SDCardState, spec_version, 3),
};

static const SavedStateDescription sd_vmstate = {
    .name = "sd-card",
    .not_migratable = true,
};

static void sdmmc_common_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_props(dc, sdmmc_common_props);
    dc->vmsd = &sd_vmstate;
    device_class_set_legacy_reset(dc, sd_reset);
    dc->bus_type = TYPE_SD_BUS;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static void sd_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = sd_realize;
    device_class_set_props(dc, sd_props);
}

static const TypeDescriptor sdmmc_common_info = {
    .name = TYPE_SDMMC_COMMON,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(SDCardState),
    .instance_init = sd_instance_init,
    .instance_finalize = sd_instance_finalize,
    .abstract = true,
    .class_init = sdmmc_common_class_init,
};

static const TypeDescriptor sd_info = {
    .name = TYPE_SD_CARD,
    .parent = TYPE_SDMMC_COMMON,
    .class_init = sd_class_init,
};

static void sd_register_types(void)
{
    type_register_static(&sdmmc_common_info);
    type_register_static(&sd_info);
}

type_init(sd_register_types)
