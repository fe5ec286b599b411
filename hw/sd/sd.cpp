// SD and eMMC cards: "sd-card" in SD bus mode, "sd-card-spi" in SPI mode
// and "emmc" with its boot partitions and replay-protected memory block.
// One state machine serves the three; each kind has its command table
// (name, class, type and handler of CMD0 to CMD63 and ACMD0 to ACMD63).
// The data phase covers block reads and writes, erase, write-protect
// groups, password lock, PROGRAM_CSD/CID, GEN_CMD, the tuning block, the
// extended CSD and RPMB frames authenticated with HMAC-SHA256. A block the
// image cannot read or write sets the ERROR bit of the card status, so the
// host learns of it in the next response.

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "crypto/hash.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/sd/sd.h"
#include "migration/vmstate.h"
#include "util/aio-wait.h"
#include "util/main-loop.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/guest-random.h"
#include "util/log.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/cutils.h"
#include "util/module.h"

enum SDState {
    sd_waitirq_state = -2,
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
    sd_bus_test_state = 9,
    sd_sleep_state = 10,
};

enum SDResp {
    sd_r0 = 0,
    sd_r1 = 1,
    sd_r2_status = 2,
    sd_r2_i = 3,
    sd_r2_s = 4,
    sd_r3 = 5,
    sd_r6 = 6,
    sd_r7 = 7,
    sd_r1b = -1,
    sd_illegal = -2,
};

struct SDCardState;

enum SDCmdType { sd_spi, sd_bc, sd_bcr, sd_ac, sd_adtc };

typedef SDResp (*SDCmdHandler)(SDCardState *sd, SDCommand req);

struct SDCommandEntry {
    uint8_t cclass;
    uint8_t type;
    const char *name;
    SDCmdHandler handler;
};

struct SDProtocol {
    const char *name;
    SDCommandEntry cmd[64];
    SDCommandEntry acmd[64];
};

// The replay-protected memory block: the key, the write counter and the
// frame that answers the next read.
enum {
    RPMB_KEY_MAC = 196,
    RPMB_DATA = 228,
    RPMB_NONCE = 484,
    RPMB_WCOUNT = 500,
    RPMB_ADDR = 504,
    RPMB_BLKCNT = 506,
    RPMB_RESULT = 508,
    RPMB_REQ = 510,
    RPMB_HASH_LEN = 32,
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
    uint8_t ext_csd[512];
    uint8_t spec_version;
    uint64_t boot_part_size;
    uint64_t rpmb_part_size;
    BlockBackend *blk;
    uint8_t boot_config;
    const SDProtocol *proto;
    int state;
    uint32_t vhs;
    bool wp_switch;
    unsigned long *wp_group_bmap;
    int32_t wp_group_bits;
    uint64_t size;
    uint32_t blk_len;
    uint32_t multi_blk_cnt;
    uint32_t erase_start, erase_end;
    uint8_t pwd[16];
    uint32_t pwd_len;
    uint8_t function_group[6];
    uint8_t current_cmd;
    const char *last_cmd_name;
    bool expecting_acmd;
    uint32_t blk_written;
    uint64_t data_start;
    uint32_t data_offset;
    size_t data_size;
    uint8_t data[512];
    // The data block written last, while the medium takes it: one write
    // at a time is in flight, and every other access to the medium waits
    // for it first.
    BlockAIOCB *write_acb;
    uint8_t write_buf[512];
    struct iovec write_iov;
    YAVOIOVector write_qiov;
    struct {
        uint32_t write_counter;
        uint8_t key[32];
        uint8_t key_set;
        uint8_t result[512];
    } rpmb;
    YAVOTimer ocr_power_timer;
    uint8_t dat_lines;
    bool cmd_line;
    char *auth_key;
};

struct SDMMCCommonClass {
    DeviceClass parent_class;
    const SDProtocol *proto;
    void (*set_cid)(SDCardState *sd);
    void (*set_csd)(SDCardState *sd, uint64_t size);
};

static SDCardState *SD_CARD(void *obj)
{
    return OBJECT_CHECK(SDCardState, obj, TYPE_SDMMC_COMMON);
}

static SDMMCCommonClass *SD_CARD_GET_CLASS(void *obj)
{
    return OBJECT_GET_CLASS(SDMMCCommonClass, obj, TYPE_SDMMC_COMMON);
}

static SDProtocol sd_proto_sd, sd_proto_spi, sd_proto_emmc;

#define OCR_POWER_UP (1u << 31)
#define OCR_CCS (1u << 30)
#define TWO_GIB 0x80000000ull
#define WPGROUP_SHIFT 21

enum {
    ST_OUT_OF_RANGE = 1u << 31,
    ST_ADDRESS_ERROR = 1u << 30,
    ST_BLOCK_LEN_ERROR = 1u << 29,
    ST_ERASE_SEQ_ERROR = 1u << 28,
    ST_ERASE_PARAM = 1u << 27,
    ST_WP_VIOLATION = 1u << 26,
    ST_CARD_IS_LOCKED = 1u << 25,
    ST_LOCK_UNLOCK_FAILED = 1u << 24,
    ST_COM_CRC_ERROR = 1u << 23,
    ST_ILLEGAL_COMMAND = 1u << 22,
    ST_CARD_ECC_FAILED = 1u << 21,
    ST_CC_ERROR = 1u << 20,
    ST_ERROR = 1u << 19,
    ST_CID_CSD_OVERWRITE = 1u << 16,
    ST_WP_ERASE_SKIP = 1u << 15,
    ST_ERASE_RESET = 1u << 13,
    ST_SWITCH_ERROR = 1u << 7,
};

#define CSD_COPY 0x40
#define CSD_PERM_WP 0x20
#define CSD_TMP_WP 0x10

static bool sd_is_spi(SDCardState *sd) { return sd->proto == &sd_proto_spi; }
static bool sd_is_emmc(SDCardState *sd) { return sd->proto == &sd_proto_emmc; }

static const char *sd_state_name(int state)
{
    static const char *names[] = {"idle", "ready", "identification", "standby", "transfer",
                                  "sendingdata", "receivingdata", "programming", "disconnect",
                                  "bus-test", "sleep"};
    if (state == sd_inactive_state) {
        return "inactive";
    }
    if (state == sd_waitirq_state) {
        return "wait-irq";
    }
    return state >= 0 && state <= 10 ? names[state] : "unknown";
}

enum SDMode { sd_inactive_mode, sd_identification_mode, sd_transfer_mode, sd_other_mode };

static SDMode sd_mode(int state)
{
    if (state == sd_inactive_state) return sd_inactive_mode;
    if (state >= sd_idle_state && state <= sd_identification_state) return sd_identification_mode;
    if (state >= sd_standby_state && state <= sd_disconnect_state) return sd_transfer_mode;
    return sd_other_mode;
}

static const char *sd_mode_name(SDMode mode)
{
    static const char *names[] = {"inactive", "identification", "transfer", "other"};
    return names[mode];
}

static const char *sd_version_str(uint8_t v)
{
    return v == 2 ? "v2.00" : v == 3 ? "v3.01" : "unsupported version";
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

static void emmc_set_cid(SDCardState *sd)
{
    static const uint8_t cid[15] = {0xAA, 0x01, 0x58, 'Y', 'A', 'V', 'O', '!',
                                    0x21, 0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0x29};
    memcpy(sd->cid, cid, 15);
    sd->cid[15] = (uint8_t)(sd_crc7(sd->cid, 15) << 1 | 1);
}

static void sd_set_csd(SDCardState *sd, uint64_t size)
{
    uint8_t *csd = sd->csd;
    if (size < TWO_GIB) {
        uint32_t c = (uint32_t)((size >> 18) - 1);
        const uint8_t v[15] = {0x00, 0x26, 0x00, 0x32, 0x5F, 0x59, (uint8_t)(0xE0 | ((c >> 10) & 3)),
                               (uint8_t)((c >> 2) & 0xFF), (uint8_t)(0x3F | ((c << 6) & 0xC0)), 0xFF,
                               0xDF, 0xFF, 0x92, 0x60, 0x00};
        memcpy(csd, v, 15);
    } else if (size == TWO_GIB) {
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

static void emmc_set_ext_csd(SDCardState *sd, uint64_t size)
{
    uint8_t *e = sd->ext_csd;
    memset(e, 0, sizeof(sd->ext_csd));
    e[504] = 1;
    e[226] = (uint8_t)(sd->boot_part_size >> 17);
    e[225] = e[224] = e[223] = e[222] = e[221] = e[220] = e[219] = e[217] = 1;
    uint32_t sectors = (uint32_t)(size >> 9);
    e[212] = (uint8_t)sectors;
    e[213] = (uint8_t)(sectors >> 8);
    e[214] = (uint8_t)(sectors >> 16);
    e[215] = (uint8_t)(sectors >> 24);
    memset(e + 205, 0x46, 6);
    e[196] = 3;
    e[194] = 2;
    e[192] = 5;
    e[179] = sd->boot_config;
    e[168] = (uint8_t)(sd->rpmb_part_size >> 17);
    e[160] = 7;
}

static void emmc_set_csd(SDCardState *sd, uint64_t size)
{
    uint8_t *csd = sd->csd;
    uint32_t d = (uint32_t)((size >> 19) - 1);
    bool big = size > TWO_GIB;
    const uint8_t v[15] = {0xD0, 0x0E, 0x00, 0x0B, 0x0F, (uint8_t)(big ? 0x59 : 0x5A),
                           (uint8_t)(big ? 0x8F : (0x80 | ((d >> 10) & 0x0F))),
                           (uint8_t)(big ? 0xFF : ((d >> 2) & 0xFF)), 0xFF, 0xFF, 0xDF, 0xFF,
                           0x92, 0x60, 0x00};
    memcpy(csd, v, 15);
    csd[15] = (uint8_t)(sd_crc7(csd, 15) << 1 | 1);
    if (big) {
        sd->ocr |= OCR_CCS;
    }
    emmc_set_ext_csd(sd, size);
}

static void sd_ocr_powerup(void *opaque)
{
    SDCardState *sd = (SDCardState *)opaque;
    sd->ocr |= OCR_POWER_UP;
    if (sd->size > TWO_GIB) {
        sd->ocr |= OCR_CCS;
    }
}

static void sd_write_settle(SDCardState *sd);

static void sd_reset(DeviceState *dev)
{
    SDCardState *sd = SD_CARD(dev);
    SDMMCCommonClass *sc = SD_CARD_GET_CLASS(dev);
    uint64_t sect = 0;
    sd_write_settle(sd);
    if (sd->blk && blk_is_inserted(sd->blk)) {
        int64_t len = blk_getlength(sd->blk);
        sect = len > 0 ? (uint64_t)len >> 9 : 0;
    }
    sd->size = sect << 9;
    sd->state = sd_idle_state;
    sd->ocr = 0x00FFFF00;
    if (sd_is_emmc(sd)) {
        uint64_t parts = sd->rpmb_part_size + 2 * sd->boot_part_size;
        sd->rca = 1;
        sd->size = sd->size > parts ? sd->size - parts : 0;
    } else {
        sd->rca = 0;
        if (sd_is_spi(sd)) {
            sd_ocr_powerup(sd);
        }
    }
    memset(sd->scr, 0, sizeof(sd->scr));
    sd->scr[0] = 0x02;
    sd->scr[1] = 0x25;
    sd->scr[2] = sd->spec_version >= 3 ? 0x80 : 0x00;
    sc->set_cid(sd);
    sc->set_csd(sd, sd->size);
    sd->card_status = SD_STATUS_READY_FOR_DATA;
    memset(sd->sd_status, 0, sizeof(sd->sd_status));
    sd->wp_group_bits = (int32_t)(sd->size >> WPGROUP_SHIFT) + 1;
    g_free(sd->wp_group_bmap);
    sd->wp_group_bmap = g_new0(unsigned long, BITS_TO_LONGS(sd->wp_group_bits));
    sd->wp_switch = sd->blk ? !blk_is_writable(sd->blk) : false;
    memset(sd->function_group, 0, sizeof(sd->function_group));
    sd->erase_start = sd->erase_end = 0xFFFFFFFF;
    sd->blk_len = 512;
    sd->multi_blk_cnt = 0;
    sd->pwd_len = 0;
    sd->expecting_acmd = false;
    sd->dat_lines = 0x0F;
    sd->cmd_line = true;
    sd->data_offset = 0;
    sd->data_size = 0;
}

// The partition that block commands reach, and its offset in the image.
static unsigned sd_part_access(SDCardState *sd)
{
    return sd_is_emmc(sd) ? sd->ext_csd[179] & 7 : 0;
}

static uint64_t sd_part_offset(SDCardState *sd)
{
    switch (sd_part_access(sd)) {
    case 1:
        return 0;
    case 2:
        return sd->boot_part_size;
    case 3:
        return 2 * sd->boot_part_size;
    default:
        return sd_is_emmc(sd) ? sd->rpmb_part_size + 2 * sd->boot_part_size : 0;
    }
}

// Waits for the data block still being written, if there is one.
static void sd_write_settle(SDCardState *sd)
{
    AIO_WAIT_WHILE_POLL(nullptr, sd->write_acb != nullptr);
}

// Block access: a failure on the host side is reported in ERROR.
static bool sd_blk_read_at(SDCardState *sd, uint64_t off, uint32_t len, uint8_t *buf)
{
    sd_write_settle(sd);
    if (!sd->blk || blk_pread(sd->blk, (int64_t)off, len, buf) < 0) {
        fprintf(stderr, "sd_blk_read: read error on host side\n");
        memset(buf, 0, len);
        return false;
    }
    return true;
}

static void sd_blk_read(SDCardState *sd, uint64_t addr, uint32_t len)
{
    if (!sd_blk_read_at(sd, addr + sd_part_offset(sd), len, sd->data)) {
        sd->card_status |= ST_ERROR;
    }
}

static bool sd_blk_write_at(SDCardState *sd, uint64_t off, uint32_t len, const uint8_t *buf)
{
    sd_write_settle(sd);
    if (!sd->blk || blk_pwrite(sd->blk, (int64_t)off, len, buf) < 0) {
        fprintf(stderr, "sd_blk_write: write error on host side\n");
        return false;
    }
    return true;
}

static void sd_blk_write_cb(void *opaque, int ret)
{
    SDCardState *sd = (SDCardState *)opaque;
    sd->write_acb = nullptr;
    if (ret < 0) {
        fprintf(stderr, "sd_blk_write: write error on host side\n");
        sd->card_status |= ST_ERROR;
    }
    if (BusState *bus = ydev_get_parent_bus(DEVICE(sd))) {
        sdbus_write_done(bus);
    }
}

// A data block goes to the medium as an asynchronous request: the host
// controller may go on (sdbus_write_busy says whether it is still in
// flight, and the bus tells the controller when it is done).
static void sd_blk_write(SDCardState *sd, uint64_t addr, uint32_t len)
{
    sd_write_settle(sd);
    if (!sd->blk || len > sizeof(sd->write_buf)) {
        fprintf(stderr, "sd_blk_write: write error on host side\n");
        sd->card_status |= ST_ERROR;
        return;
    }
    memcpy(sd->write_buf, sd->data, len);
    sd->write_iov = {sd->write_buf, len};
    yavo_iovec_init_external(&sd->write_qiov, &sd->write_iov, 1);
    sd->write_acb = blk_aio_pwritev(sd->blk, (int64_t)(addr + sd_part_offset(sd)), &sd->write_qiov, 0,
                                    sd_blk_write_cb, sd);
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
    sd->data_start = 0;
    sd->data_size = len;
    sd->data_offset = 0;
    sd->state = sd_sendingdata_state;
}

static void sd_to_receiving(SDCardState *sd, size_t len)
{
    sd->data_start = 0;
    sd->data_size = len;
    sd->data_offset = 0;
    sd->state = sd_receivingdata_state;
}

static SDResp sd_wrong_state(SDCardState *sd, SDCommand req)
{
    yavo_log_mask(LOG_GUEST_ERROR, "%s: CMD%i in a wrong state: %s (spec %s)\n", sd->proto->name,
                  req.cmd, sd_state_name(sd->state), sd_version_str(sd->spec_version));
    return sd_illegal;
}

static SDResp sd_wrong_mode(SDCardState *sd, SDCommand req)
{
    yavo_log_mask(LOG_GUEST_ERROR, "%s: CMD%i in a wrong mode: %s (spec %s)\n", sd->proto->name,
                  req.cmd, sd_mode_name(sd_mode(sd->state)), sd_version_str(sd->spec_version));
    return sd_illegal;
}

static SDResp sd_unknown_for_spec(SDCardState *sd, SDCommand req)
{
    yavo_log_mask(LOG_GUEST_ERROR, "%s: Unknown CMD%i for spec %s\n", sd->proto->name, req.cmd,
                  sd_version_str(sd->spec_version));
    return sd_illegal;
}

static bool sd_range_bad(SDCardState *sd, uint64_t addr, uint32_t len, const char *name)
{
    if (addr + len > sd->size) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s offset %llu > card %llu [%%%u]\n", name,
                      (unsigned long long)addr, (unsigned long long)sd->size, len);
        sd->card_status |= ST_ADDRESS_ERROR;
        return true;
    }
    return false;
}

static bool sd_wp_group_set(SDCardState *sd, uint64_t addr)
{
    uint64_t g = addr >> WPGROUP_SHIFT;
    return g < (uint64_t)sd->wp_group_bits && test_bit((long)g, sd->wp_group_bmap);
}

// A write is refused on a protected group (cards up to 2 GiB) or under the
// CSD's permanent or temporary write protection. The response of the
// write command reports the violation and clears it, so the refused
// command leaves the card in transfer instead of taking the data.
static bool sd_check_wp(SDCardState *sd, uint64_t addr)
{
    if ((sd->size <= TWO_GIB && sd_wp_group_set(sd, addr)) ||
        (sd->csd[14] & (CSD_PERM_WP | CSD_TMP_WP))) {
        sd->card_status |= ST_WP_VIOLATION;
        return false;
    }
    return true;
}

// ---- command handlers ----

static SDResp sd_cmd_optional(SDCardState *sd, SDCommand req)
{
    yavo_log_mask(LOG_UNIMP, "%s: Optional CMD%i not implemented\n", sd->proto->name, req.cmd);
    return sd_illegal;
}

static SDResp sd_cmd_unimplemented(SDCardState *sd, SDCommand req)
{
    yavo_log_mask(LOG_UNIMP, "%s: CMD%i not implemented\n", sd->proto->name, req.cmd);
    return sd_illegal;
}

static SDResp sd_cmd_GO_IDLE_STATE(SDCardState *sd, SDCommand req)
{
    if (sd->state == sd_sleep_state && req.arg != 0 && req.arg != 0xF0F0F0F0) {
        return sd_r0;
    }
    if (sd->state != sd_inactive_state) {
        sd->state = sd_idle_state;
        sd_reset(DEVICE(sd));
    }
    return sd_is_spi(sd) ? sd_r1 : sd_r0;
}

static SDResp sd_cmd_SEND_OP_COND(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_idle_state) return sd_wrong_state(sd, req);
    if (!(sd->ocr & OCR_POWER_UP)) {
        if (!(req.arg & 0x00FFFFFF)) {
            if (!timer_pending(&sd->ocr_power_timer)) {
                timer_mod_ns(&sd->ocr_power_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + 500000);
            }
            if (sd_is_spi(sd)) {
                sd->state = sd_ready_state;
                return sd_r1;
            }
            return sd_r3;
        }
        timer_del(&sd->ocr_power_timer);
        sd_ocr_powerup(sd);
    }
    if (sd_is_spi(sd)) {
        sd->state = sd_ready_state;
        return sd_r1;
    }
    if (req.arg & sd->ocr & 0x00FFFFFF) {
        sd->state = sd_ready_state;
    }
    return sd_r3;
}

static SDResp sd_cmd_ALL_SEND_CID(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_ready_state) return sd_wrong_state(sd, req);
    sd->state = sd_identification_state;
    return sd_r2_i;
}

static SDResp sd_cmd_SEND_RELATIVE_ADDR(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_identification_state && sd->state != sd_standby_state) {
        return sd_wrong_state(sd, req);
    }
    sd->state = sd_standby_state;
    yavo_guest_getrandom_nofail(&sd->rca, sizeof(sd->rca));
    return sd_r6;
}

static SDResp emmc_cmd_SET_RELATIVE_ADDR(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_identification_state && sd->state != sd_standby_state) {
        return sd_wrong_state(sd, req);
    }
    sd->state = sd_standby_state;
    sd->rca = (uint16_t)(req.arg >> 16);
    return sd_r1;
}

static SDResp emmc_cmd_sleep_awake(SDCardState *sd, SDCommand req)
{
    bool sleep = req.arg & (1u << 15);
    if (sd->state == sd_standby_state) {
        if (sleep) sd->state = sd_sleep_state;
        return sd_r1b;
    }
    if (sd->state == sd_sleep_state) {
        if (!sleep) sd->state = sd_standby_state;
        return sd_r1b;
    }
    return sd_wrong_state(sd, req);
}

static void sd_function_switch(SDCardState *sd, uint32_t arg, uint8_t *st)
{
    static const uint8_t head[14] = {0x00, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80,
                                     0x01, 0x80, 0x01, 0x80, 0x43, 0x80, 0x03};
    memset(st, 0, 64);
    memcpy(st, head, sizeof(head));
    for (int g = 1; g <= 6; g++) {
        uint8_t f = (uint8_t)((arg >> (4 * (g - 1))) & 0xF);
        int byte = 16 - (g - 1) / 2;
        st[byte] |= (uint8_t)(((g - 1) & 1) ? f << 4 : f);
        if ((arg >> 31) && f != 0xF) {
            sd->function_group[g - 1] = f;
        }
    }
}

static SDResp sd_cmd_SWITCH_FUNCTION(SDCardState *sd, SDCommand req)
{
    if (sd_mode(sd->state) != sd_transfer_mode) return sd_wrong_mode(sd, req);
    if (!sd_is_spi(sd) && sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint8_t st[64];
    sd_function_switch(sd, req.arg, st);
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_sending(sd, st, 64);
    return sd_r1;
}

static SDResp emmc_cmd_SWITCH(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    unsigned access = (req.arg >> 24) & 3;
    unsigned index = (req.arg >> 16) & 0xFF;
    uint8_t value = (uint8_t)(req.arg >> 8);
    sd->state = sd_programming_state;
    if (index > 191) {
        yavo_log_mask(LOG_GUEST_ERROR, "MMC switching illegal offset\n");
        sd->card_status |= ST_SWITCH_ERROR;
    } else if (access == 0) {
        yavo_log_mask(LOG_UNIMP, "MMC Command set switching not supported\n");
    } else {
        uint8_t old = sd->ext_csd[index];
        uint8_t b = access == 1 ? (uint8_t)(old | value) : access == 2 ? (uint8_t)(old & ~value) : value;
        bool ok = true;
        if (index == 179) {
            switch (b & 7) {
            case 0:
                break;
            case 1:
            case 2:
                ok = sd->boot_part_size > 0;
                break;
            case 3:
                ok = sd->rpmb_part_size > 0;
                break;
            default:
                ok = false;
                break;
            }
        }
        if (!ok) {
            yavo_log_mask(LOG_GUEST_ERROR, "MMC switching to illegal partition\n");
            sd->card_status |= ST_SWITCH_ERROR;
        } else {
            sd->ext_csd[index] = b;
        }
    }
    sd->state = sd_transfer_state;
    return sd_r1b;
}

static SDResp sd_cmd_DE_SELECT_CARD(SDCardState *sd, SDCommand req)
{
    bool match = sd_rca_match(sd, req.arg);
    switch (sd->state) {
    case sd_standby_state:
        if (!match) return sd_r0;
        sd->state = sd_transfer_state;
        return sd_r1b;
    case sd_transfer_state:
    case sd_sendingdata_state:
        if (match) return sd_wrong_state(sd, req);
        sd->state = sd_standby_state;
        return sd_r1b;
    case sd_programming_state:
        if (match) return sd_wrong_state(sd, req);
        sd->state = sd_disconnect_state;
        return sd_r1b;
    case sd_disconnect_state:
        if (!match) return sd_r0;
        sd->state = sd_programming_state;
        return sd_r1b;
    default:
        return sd_wrong_state(sd, req);
    }
}

static SDResp sd_cmd_SEND_IF_COND(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_idle_state) return sd_wrong_state(sd, req);
    sd->vhs = 0;
    uint32_t volt = req.arg >> 8;
    if (!volt || (volt & (volt - 1))) {
        return sd_is_spi(sd) ? sd_r7 : sd_r0;
    }
    sd->vhs = req.arg;
    return sd_r7;
}

static SDResp emmc_cmd_SEND_EXT_CSD(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_sending(sd, sd->ext_csd, sizeof(sd->ext_csd));
    sd->data_start = sd_req_addr(sd, req.arg);
    return sd_r1;
}

static SDResp sd_cmd_SEND_CSD(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_standby_state) return sd_wrong_state(sd, req);
    return sd_rca_match(sd, req.arg) ? sd_r2_s : sd_r0;
}

static SDResp sd_cmd_SEND_CID(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_standby_state) return sd_wrong_state(sd, req);
    return sd_rca_match(sd, req.arg) ? sd_r2_i : sd_r0;
}

static SDResp spi_cmd_SEND_CSD(SDCardState *sd, SDCommand req)
{
    (void)req;
    sd_to_sending(sd, sd->csd, 16);
    return sd_r1;
}

static SDResp spi_cmd_SEND_CID(SDCardState *sd, SDCommand req)
{
    (void)req;
    sd_to_sending(sd, sd->cid, 16);
    return sd_r1;
}

static SDResp sd_cmd_STOP_TRANSMISSION(SDCardState *sd, SDCommand req)
{
    if (sd->state == sd_sendingdata_state) {
        sd->state = sd_transfer_state;
        return sd_r1b;
    }
    if (sd->state == sd_receivingdata_state) {
        sd->state = sd_transfer_state;
        return sd_r1;
    }
    return sd_wrong_state(sd, req);
}

static SDResp sd_cmd_SEND_STATUS(SDCardState *sd, SDCommand req)
{
    if (sd_mode(sd->state) != sd_transfer_mode) return sd_wrong_mode(sd, req);
    if (sd_is_spi(sd)) return sd_r2_status;
    return sd_rca_match(sd, req.arg) ? sd_r1 : sd_r0;
}

static SDResp sd_cmd_GO_INACTIVE_STATE(SDCardState *sd, SDCommand req)
{
    if (sd_mode(sd->state) != sd_transfer_mode) return sd_wrong_mode(sd, req);
    if (sd_rca_match(sd, req.arg)) sd->state = sd_inactive_state;
    return sd_r0;
}

static SDResp sd_cmd_SET_BLOCKLEN(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    if (req.arg > 512) {
        sd->card_status |= ST_BLOCK_LEN_ERROR;
    } else {
        sd->blk_len = req.arg;
    }
    return sd_r1;
}

static SDResp sd_cmd_READ_SINGLE_BLOCK(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint64_t addr = sd_req_addr(sd, req.arg);
    if (sd_range_bad(sd, addr, sd->blk_len, "READ_SINGLE_BLOCK")) return sd_r1;
    sd_blk_read(sd, addr, sd->blk_len);
    sd->data_start = addr;
    sd->data_size = sd->blk_len;
    sd->data_offset = 0;
    sd->state = sd_sendingdata_state;
    return sd_r1;
}

static SDResp sd_cmd_SEND_TUNING_BLOCK(SDCardState *sd, SDCommand req)
{
    static const uint8_t pattern[64] = {
        0xff, 0x0f, 0xff, 0x00, 0x0f, 0xfc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe,
        0xff, 0xfe, 0xef, 0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff,
        0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef, 0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc,
        0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee, 0xff, 0xfd, 0xff, 0xfd,
        0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde};
    if (sd->spec_version < 3) return sd_unknown_for_spec(sd, req);
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_sending(sd, pattern, sizeof(pattern));
    return sd_r1;
}

static SDResp sd_cmd_SET_BLOCK_COUNT(SDCardState *sd, SDCommand req)
{
    if (sd->spec_version < 3) return sd_unknown_for_spec(sd, req);
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd->multi_blk_cnt = sd_is_emmc(sd) ? req.arg & 0xFFFF : req.arg;
    return sd_r1;
}

static SDResp sd_cmd_WRITE_SINGLE_BLOCK(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint64_t addr = sd_req_addr(sd, req.arg);
    if (sd_range_bad(sd, addr, sd->blk_len, "WRITE_SINGLE_BLOCK")) return sd_r1;
    sd->blk_written = 0;
    if (!sd_check_wp(sd, addr)) {
        return sd_r1;
    }
    sd_to_receiving(sd, sd->blk_len ? sd->blk_len : 512);
    sd->data_start = addr;
    return sd_r1;
}

static SDResp sd_cmd_PROGRAM_CXD(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_receiving(sd, 16);
    return sd_r1;
}

static SDResp sd_cmd_SET_CLR_WRITE_PROT(SDCardState *sd, SDCommand req)
{
    if (sd->size > TWO_GIB) return sd_illegal;
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint64_t addr = sd_req_addr(sd, req.arg);
    if (sd_range_bad(sd, addr, 1, req.cmd == 28 ? "SET_WRITE_PROT" : "CLR_WRITE_PROT")) {
        return sd_r1b;
    }
    long g = (long)(addr >> WPGROUP_SHIFT);
    sd->state = sd_programming_state;
    if (g < sd->wp_group_bits) {
        if (req.cmd == 28) {
            set_bit(g, sd->wp_group_bmap);
        } else {
            clear_bit(g, sd->wp_group_bmap);
        }
    }
    sd->state = sd_transfer_state;
    return sd_r1;
}

static SDResp sd_cmd_SEND_WRITE_PROT(SDCardState *sd, SDCommand req)
{
    if (sd->size > TWO_GIB) return sd_illegal;
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint64_t addr = sd_req_addr(sd, req.arg);
    if (sd_range_bad(sd, addr, sd->blk_len, "SEND_WRITE_PROT")) return sd_r1;
    uint32_t mask = 0;
    for (int i = 0; i < 32; i++) {
        uint64_t a = addr + ((uint64_t)i << WPGROUP_SHIFT);
        if (a < sd->size && sd_wp_group_set(sd, a)) {
            mask |= 1u << i;
        }
    }
    uint8_t b[4] = {(uint8_t)mask, (uint8_t)(mask >> 8), (uint8_t)(mask >> 16), (uint8_t)(mask >> 24)};
    sd_to_sending(sd, b, 4);
    sd->data_start = addr;
    return sd_r1;
}

static SDResp sd_cmd_ERASE_WR_BLK_START(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd->erase_start = req.arg;
    return sd_r1;
}

static SDResp sd_cmd_ERASE_WR_BLK_END(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd->erase_end = req.arg;
    return sd_r1;
}

static void sd_erase(SDCardState *sd)
{
    if (sd->csd[14] & (CSD_PERM_WP | CSD_TMP_WP)) {
        sd->card_status |= ST_WP_VIOLATION;
        return;
    }
    sd->state = sd_programming_state;
    if (sd->erase_start == 0xFFFFFFFF || sd->erase_end == 0xFFFFFFFF) {
        sd->card_status |= ST_ERASE_SEQ_ERROR;
        sd->erase_start = sd->erase_end = 0xFFFFFFFF;
        return;
    }
    uint64_t start = sd_req_addr(sd, sd->erase_start);
    uint64_t end = sd_req_addr(sd, sd->erase_end);
    sd->erase_start = sd->erase_end = 0xFFFFFFFF;
    if (start > sd->size || end > sd->size) {
        sd->card_status |= ST_OUT_OF_RANGE;
        return;
    }
    sd->csd[14] |= CSD_COPY;
    memset(sd->data, 0xFF, 512);
    // Only whole blocks inside the card are written: an end address at the
    // card's size names no block. The blocks go out in runs of up to 1 MiB
    // that never cross a write-protect group.
    const uint64_t run_max = 1 << 20;
    g_autofree uint8_t *ones = (uint8_t *)g_malloc(run_max);
    memset(ones, 0xFF, run_max);
    uint64_t a = start;
    while (a <= end && a + 512 <= sd->size) {
        if (!(sd->ocr & OCR_CCS) && sd_wp_group_set(sd, a)) {
            sd->card_status |= ST_WP_ERASE_SKIP;
            a += 512;
            continue;
        }
        uint64_t group_end = ((a >> WPGROUP_SHIFT) + 1) << WPGROUP_SHIFT;
        uint64_t last = MIN(end, sd->size - 512);  // the last block to erase
        uint64_t len = MIN(MIN(run_max, group_end - a), (last - a) / 512 * 512 + 512);
        if (!sd_blk_write_at(sd, a + sd_part_offset(sd), (uint32_t)len, ones)) {
            sd->card_status |= ST_ERROR;
        }
        a += len;
    }
}

static SDResp sd_cmd_ERASE(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_erase(sd);
    sd->state = sd_transfer_state;
    return sd_r1b;
}

static SDResp sd_cmd_LOCK_UNLOCK(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_receiving(sd, sizeof(sd->data));
    return sd_r1;
}

static SDResp sd_cmd_APP_CMD(SDCardState *sd, SDCommand req)
{
    switch (sd->state) {
    case sd_ready_state:
    case sd_identification_state:
    case sd_inactive_state:
    case sd_sleep_state:
        return sd_wrong_state(sd, req);
    case sd_idle_state:
        if (!sd_is_spi(sd) && (req.arg >> 16)) {
            yavo_log_mask(LOG_GUEST_ERROR, "SD: illegal RCA 0x%04x for APP_CMD\n", req.arg >> 16);
        }
        break;
    default:
        break;
    }
    if (!sd_is_spi(sd) && !sd_rca_match(sd, req.arg)) {
        return sd_r0;
    }
    sd->card_status |= SD_STATUS_APP_CMD;
    sd->expecting_acmd = true;
    return sd_r1;
}

static SDResp sd_cmd_GEN_CMD(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    if (req.arg & 1) {
        uint8_t zero[512] = {};
        sd_to_sending(sd, zero, sizeof(zero));
    } else {
        sd_to_receiving(sd, 512);
    }
    return sd_r1;
}

static SDResp spi_cmd_READ_OCR(SDCardState *sd, SDCommand req)
{
    (void)sd;
    (void)req;
    return sd_r3;
}

static SDResp spi_cmd_CRC_ON_OFF(SDCardState *sd, SDCommand req)
{
    (void)sd;
    (void)req;
    return sd_r1;
}

static SDResp sd_acmd_SET_BUS_WIDTH(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd->sd_status[0] = (uint8_t)((sd->sd_status[0] & 0x3F) | ((req.arg & 3) << 6));
    return sd_r1;
}

static SDResp sd_acmd_SD_STATUS(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_sending(sd, sd->sd_status, 64);
    return sd_is_spi(sd) ? sd_r2_status : sd_r1;
}

static SDResp sd_acmd_SEND_NUM_WR_BLOCKS(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint32_t n = sd->blk_written;
    uint8_t b[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
    sd_to_sending(sd, b, 4);
    return sd_r1;
}

static SDResp sd_acmd_SEND_SCR(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    sd_to_sending(sd, sd->scr, 8);
    return sd_r1;
}

static SDResp sd_acmd_nothing(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    return sd_r1;
}

// ---- the command tables ----

struct SDTableRow {
    uint8_t num;
    bool acmd;
    const char *name;
    uint8_t cclass;
    uint8_t type;
    SDCmdHandler handler;
};

static const SDTableRow sd_rows[] = {
    {0, false, "GO_IDLE_STATE", 0, sd_bc, sd_cmd_GO_IDLE_STATE},
    {2, false, "ALL_SEND_CID", 0, sd_bcr, sd_cmd_ALL_SEND_CID},
    {3, false, "SEND_RELATIVE_ADDR", 0, sd_bcr, sd_cmd_SEND_RELATIVE_ADDR},
    {4, false, "SEND_DSR", 0, sd_bc, sd_cmd_unimplemented},
    {5, false, "IO_SEND_OP_COND", 9, sd_bc, sd_cmd_optional},
    {6, false, "SWITCH_FUNCTION", 10, sd_adtc, sd_cmd_SWITCH_FUNCTION},
    {7, false, "(DE)SELECT_CARD", 0, sd_ac, sd_cmd_DE_SELECT_CARD},
    {8, false, "SEND_IF_COND", 0, sd_bcr, sd_cmd_SEND_IF_COND},
    {9, false, "SEND_CSD", 0, sd_ac, sd_cmd_SEND_CSD},
    {10, false, "SEND_CID", 0, sd_ac, sd_cmd_SEND_CID},
    {11, false, "VOLTAGE_SWITCH", 0, sd_ac, sd_cmd_optional},
    {12, false, "STOP_TRANSMISSION", 0, sd_ac, sd_cmd_STOP_TRANSMISSION},
    {13, false, "SEND_STATUS", 0, sd_ac, sd_cmd_SEND_STATUS},
    {15, false, "GO_INACTIVE_STATE", 0, sd_ac, sd_cmd_GO_INACTIVE_STATE},
    {16, false, "SET_BLOCKLEN", 2, sd_ac, sd_cmd_SET_BLOCKLEN},
    {17, false, "READ_SINGLE_BLOCK", 2, sd_adtc, sd_cmd_READ_SINGLE_BLOCK},
    {19, false, "SEND_TUNING_BLOCK", 2, sd_adtc, sd_cmd_SEND_TUNING_BLOCK},
    {20, false, "SPEED_CLASS_CONTROL", 2, sd_ac, sd_cmd_optional},
    {23, false, "SET_BLOCK_COUNT", 2, sd_ac, sd_cmd_SET_BLOCK_COUNT},
    {24, false, "WRITE_SINGLE_BLOCK", 4, sd_adtc, sd_cmd_WRITE_SINGLE_BLOCK},
    {27, false, "PROGRAM_CSD", 4, sd_adtc, sd_cmd_PROGRAM_CXD},
    {28, false, "SET_WRITE_PROT", 6, sd_ac, sd_cmd_SET_CLR_WRITE_PROT},
    {29, false, "CLR_WRITE_PROT", 6, sd_ac, sd_cmd_SET_CLR_WRITE_PROT},
    {30, false, "SEND_WRITE_PROT", 6, sd_adtc, sd_cmd_SEND_WRITE_PROT},
    {32, false, "ERASE_WR_BLK_START", 5, sd_ac, sd_cmd_ERASE_WR_BLK_START},
    {33, false, "ERASE_WR_BLK_END", 5, sd_ac, sd_cmd_ERASE_WR_BLK_END},
    {34, false, "READ_SEC_CMD", 10, sd_adtc, sd_cmd_optional},
    {35, false, "WRITE_SEC_CMD", 10, sd_adtc, sd_cmd_optional},
    {36, false, "SEND_PSI", 10, sd_adtc, sd_cmd_optional},
    {37, false, "CONTROL_ASSD_SYSTEM", 10, sd_ac, sd_cmd_optional},
    {38, false, "ERASE", 5, sd_ac, sd_cmd_ERASE},
    {42, false, "LOCK_UNLOCK", 7, sd_adtc, sd_cmd_LOCK_UNLOCK},
    {43, false, "Q_MANAGEMENT", 1, sd_ac, sd_cmd_optional},
    {44, false, "Q_TASK_INFO_A", 1, sd_ac, sd_cmd_optional},
    {45, false, "Q_TASK_INFO_B", 1, sd_ac, sd_cmd_optional},
    {46, false, "Q_RD_TASK", 1, sd_adtc, sd_cmd_optional},
    {47, false, "Q_WR_TASK", 1, sd_adtc, sd_cmd_optional},
    {48, false, "READ_EXTR_SINGLE", 1, sd_adtc, sd_cmd_optional},
    {49, false, "WRITE_EXTR_SINGLE", 1, sd_adtc, sd_cmd_optional},
    {50, false, "DIRECT_SECURE_READ", 10, sd_adtc, sd_cmd_optional},
    {52, false, "IO_RW_DIRECT", 9, sd_bc, sd_cmd_optional},
    {53, false, "IO_RW_EXTENDED", 9, sd_bc, sd_cmd_optional},
    {55, false, "APP_CMD", 8, sd_ac, sd_cmd_APP_CMD},
    {56, false, "GEN_CMD", 8, sd_adtc, sd_cmd_GEN_CMD},
    {57, false, "DIRECT_SECURE_WRITE", 10, sd_adtc, sd_cmd_optional},
    {58, false, "READ_EXTR_MULTI", 11, sd_adtc, sd_cmd_optional},
    {59, false, "WRITE_EXTR_MULTI", 11, sd_adtc, sd_cmd_optional},
    {6, true, "SET_BUS_WIDTH", 8, sd_ac, sd_acmd_SET_BUS_WIDTH},
    {13, true, "SD_STATUS", 8, sd_adtc, sd_acmd_SD_STATUS},
    {22, true, "SEND_NUM_WR_BLOCKS", 8, sd_adtc, sd_acmd_SEND_NUM_WR_BLOCKS},
    {23, true, "SET_WR_BLK_ERASE_COUNT", 8, sd_ac, sd_acmd_nothing},
    {41, true, "SEND_OP_COND", 8, sd_bcr, sd_cmd_SEND_OP_COND},
    {42, true, "SET_CLR_CARD_DETECT", 8, sd_ac, sd_acmd_nothing},
    {51, true, "SEND_SCR", 8, sd_adtc, sd_acmd_SEND_SCR},
};

static const SDTableRow emmc_rows[] = {
    {0, false, "GO_IDLE_STATE", 0, sd_bc, sd_cmd_GO_IDLE_STATE},
    {1, false, "SEND_OP_COND", 0, sd_bcr, sd_cmd_SEND_OP_COND},
    {2, false, "ALL_SEND_CID", 0, sd_bcr, sd_cmd_ALL_SEND_CID},
    {3, false, "SET_RELATIVE_ADDR", 0, sd_ac, emmc_cmd_SET_RELATIVE_ADDR},
    {4, false, "SEND_DSR", 0, sd_bc, sd_cmd_unimplemented},
    {5, false, "SLEEP/AWAKE", 0, sd_ac, emmc_cmd_sleep_awake},
    {6, false, "SWITCH", 10, sd_adtc, emmc_cmd_SWITCH},
    {7, false, "(DE)SELECT_CARD", 0, sd_ac, sd_cmd_DE_SELECT_CARD},
    {8, false, "SEND_EXT_CSD", 0, sd_adtc, emmc_cmd_SEND_EXT_CSD},
    {9, false, "SEND_CSD", 0, sd_ac, sd_cmd_SEND_CSD},
    {10, false, "SEND_CID", 0, sd_ac, sd_cmd_SEND_CID},
    {11, false, "READ_DAT_UNTIL_STOP", 1, sd_adtc, sd_cmd_unimplemented},
    {12, false, "STOP_TRANSMISSION", 0, sd_ac, sd_cmd_STOP_TRANSMISSION},
    {13, false, "SEND_STATUS", 0, sd_ac, sd_cmd_SEND_STATUS},
    {14, false, "BUSTEST_R", 0, sd_adtc, sd_cmd_unimplemented},
    {15, false, "GO_INACTIVE_STATE", 0, sd_ac, sd_cmd_GO_INACTIVE_STATE},
    {16, false, "SET_BLOCKLEN", 2, sd_ac, sd_cmd_SET_BLOCKLEN},
    {17, false, "READ_SINGLE_BLOCK", 2, sd_adtc, sd_cmd_READ_SINGLE_BLOCK},
    {19, false, "BUSTEST_W", 0, sd_adtc, sd_cmd_unimplemented},
    {20, false, "WRITE_DAT_UNTIL_STOP", 3, sd_adtc, sd_cmd_unimplemented},
    {23, false, "SET_BLOCK_COUNT", 2, sd_ac, sd_cmd_SET_BLOCK_COUNT},
    {24, false, "WRITE_SINGLE_BLOCK", 4, sd_adtc, sd_cmd_WRITE_SINGLE_BLOCK},
    {26, false, "PROGRAM_CID", 4, sd_adtc, sd_cmd_PROGRAM_CXD},
    {27, false, "PROGRAM_CSD", 4, sd_adtc, sd_cmd_PROGRAM_CXD},
    {28, false, "SET_WRITE_PROT", 6, sd_ac, sd_cmd_SET_CLR_WRITE_PROT},
    {29, false, "CLR_WRITE_PROT", 6, sd_ac, sd_cmd_SET_CLR_WRITE_PROT},
    {30, false, "SEND_WRITE_PROT", 6, sd_adtc, sd_cmd_SEND_WRITE_PROT},
    {31, false, "SEND_WRITE_PROT_TYPE", 6, sd_adtc, sd_cmd_unimplemented},
    {35, false, "ERASE_WR_BLK_START", 5, sd_ac, sd_cmd_ERASE_WR_BLK_START},
    {36, false, "ERASE_WR_BLK_END", 5, sd_ac, sd_cmd_ERASE_WR_BLK_END},
    {38, false, "ERASE", 5, sd_ac, sd_cmd_ERASE},
    {39, false, "FAST_IO", 9, sd_ac, sd_cmd_unimplemented},
    {40, false, "GO_IRQ_STATE", 9, sd_bcr, sd_cmd_unimplemented},
    {42, false, "LOCK_UNLOCK", 7, sd_adtc, sd_cmd_LOCK_UNLOCK},
    {49, false, "SET_TIME", 0, sd_adtc, sd_cmd_unimplemented},
    {55, false, "APP_CMD", 8, sd_ac, sd_cmd_APP_CMD},
    {56, false, "GEN_CMD", 8, sd_adtc, sd_cmd_GEN_CMD},
};

static const SDTableRow spi_rows[] = {
    {0, false, "GO_IDLE_STATE", 0, sd_spi, sd_cmd_GO_IDLE_STATE},
    {1, false, "SEND_OP_COND", 0, sd_spi, sd_cmd_SEND_OP_COND},
    {5, false, "IO_SEND_OP_COND", 9, sd_spi, sd_cmd_optional},
    {6, false, "SWITCH_FUNCTION", 10, sd_spi, sd_cmd_SWITCH_FUNCTION},
    {8, false, "SEND_IF_COND", 0, sd_spi, sd_cmd_SEND_IF_COND},
    {9, false, "SEND_CSD", 0, sd_spi, spi_cmd_SEND_CSD},
    {10, false, "SEND_CID", 0, sd_spi, spi_cmd_SEND_CID},
    {12, false, "STOP_TRANSMISSION", 0, sd_spi, sd_cmd_STOP_TRANSMISSION},
    {13, false, "SEND_STATUS", 0, sd_spi, sd_cmd_SEND_STATUS},
    {16, false, "SET_BLOCKLEN", 2, sd_spi, sd_cmd_SET_BLOCKLEN},
    {17, false, "READ_SINGLE_BLOCK", 2, sd_spi, sd_cmd_READ_SINGLE_BLOCK},
    {24, false, "WRITE_SINGLE_BLOCK", 4, sd_spi, sd_cmd_WRITE_SINGLE_BLOCK},
    {27, false, "PROGRAM_CSD", 4, sd_spi, sd_cmd_PROGRAM_CXD},
    {28, false, "SET_WRITE_PROT", 6, sd_spi, sd_cmd_SET_CLR_WRITE_PROT},
    {29, false, "CLR_WRITE_PROT", 6, sd_spi, sd_cmd_SET_CLR_WRITE_PROT},
    {30, false, "SEND_WRITE_PROT", 6, sd_spi, sd_cmd_SEND_WRITE_PROT},
    {32, false, "ERASE_WR_BLK_START", 5, sd_spi, sd_cmd_ERASE_WR_BLK_START},
    {33, false, "ERASE_WR_BLK_END", 5, sd_spi, sd_cmd_ERASE_WR_BLK_END},
    {34, false, "READ_SEC_CMD", 10, sd_spi, sd_cmd_optional},
    {35, false, "WRITE_SEC_CMD", 10, sd_spi, sd_cmd_optional},
    {36, false, "SEND_PSI", 10, sd_spi, sd_cmd_optional},
    {37, false, "CONTROL_ASSD_SYSTEM", 10, sd_spi, sd_cmd_optional},
    {38, false, "ERASE", 5, sd_spi, sd_cmd_ERASE},
    {42, false, "LOCK_UNLOCK", 7, sd_spi, sd_cmd_LOCK_UNLOCK},
    {50, false, "DIRECT_SECURE_READ", 10, sd_spi, sd_cmd_optional},
    {52, false, "IO_RW_DIRECT", 9, sd_spi, sd_cmd_optional},
    {53, false, "IO_RW_EXTENDED", 9, sd_spi, sd_cmd_optional},
    {55, false, "APP_CMD", 8, sd_spi, sd_cmd_APP_CMD},
    {56, false, "GEN_CMD", 8, sd_spi, sd_cmd_GEN_CMD},
    {57, false, "DIRECT_SECURE_WRITE", 10, sd_spi, sd_cmd_optional},
    {58, false, "READ_OCR", 0, sd_spi, spi_cmd_READ_OCR},
    {59, false, "CRC_ON_OFF", 0, sd_spi, spi_cmd_CRC_ON_OFF},
    {13, true, "SD_STATUS", 8, sd_spi, sd_acmd_SD_STATUS},
    {22, true, "SEND_NUM_WR_BLOCKS", 8, sd_spi, sd_acmd_SEND_NUM_WR_BLOCKS},
    {23, true, "SET_WR_BLK_ERASE_COUNT", 8, sd_spi, sd_acmd_nothing},
    {41, true, "SEND_OP_COND", 8, sd_spi, sd_cmd_SEND_OP_COND},
    {42, true, "SET_CLR_CARD_DETECT", 8, sd_spi, sd_acmd_nothing},
    {51, true, "SEND_SCR", 8, sd_spi, sd_acmd_SEND_SCR},
};

static void sd_build_proto(SDProtocol *p, const char *name, const SDTableRow *rows, size_t n)
{
    p->name = name;
    for (size_t i = 0; i < n; i++) {
        SDCommandEntry *e = rows[i].acmd ? &p->acmd[rows[i].num] : &p->cmd[rows[i].num];
        e->cclass = rows[i].cclass;
        e->type = rows[i].type;
        e->name = rows[i].name;
        e->handler = rows[i].handler;
    }
}

// ---- command execution ----

static SDResp sd_multi_block(SDCardState *sd, SDCommand req)
{
    if (sd->state != sd_transfer_state) return sd_wrong_state(sd, req);
    uint64_t addr = sd_req_addr(sd, req.arg);
    if (sd_range_bad(sd, addr, sd->blk_len, req.cmd == 18 ? "READ_BLOCK" : "WRITE_BLOCK")) {
        return sd_r1;
    }
    if (req.cmd == 25) {
        sd->blk_written = 0;
        if (!sd_check_wp(sd, addr)) {
            return sd_r1;
        }
    }
    sd->data_start = addr;
    sd->data_offset = 0;
    sd->state = req.cmd == 18 ? sd_sendingdata_state : sd_receivingdata_state;
    return sd_r1;
}

static SDResp sd_normal_command(SDCardState *sd, SDCommand req)
{
    const SDCommandEntry *e = &sd->proto->cmd[req.cmd];
    if (e->handler) {
        sd->last_cmd_name = e->name;
    } else if (req.cmd == 18) {
        sd->last_cmd_name = "READ_MULTIPLE_BLOCK";
    } else if (req.cmd == 25) {
        sd->last_cmd_name = "WRITE_MULTIPLE_BLOCK";
    } else {
        sd->last_cmd_name = "UNKNOWN_CMD";
    }
    sd->card_status &= ~SD_STATUS_APP_CMD;
    if (sd->multi_blk_cnt && req.cmd != 18 && req.cmd != 25) {
        sd->multi_blk_cnt = 0;
    }
    if (e->handler && e->cclass == 6 && (sd->ocr & OCR_CCS)) {
        return sd_illegal;
    }
    if (e->handler) {
        return e->handler(sd, req);
    }
    if (req.cmd == 18 || req.cmd == 25) {
        return sd_multi_block(sd, req);
    }
    yavo_log_mask(LOG_GUEST_ERROR, "SD: Unknown CMD%i\n", req.cmd);
    return sd_illegal;
}

static SDResp sd_app_command(SDCardState *sd, SDCommand req)
{
    const SDCommandEntry *e = &sd->proto->acmd[req.cmd];
    sd->last_cmd_name = e->handler ? e->name : "UNKNOWN_ACMD";
    sd->card_status |= SD_STATUS_APP_CMD;
    if (e->handler) {
        return e->handler(sd, req);
    }
    switch (req.cmd) {
    case 18: case 25: case 26: case 38: case 43: case 44: case 45: case 46: case 47:
    case 48: case 49:
        yavo_log_mask(LOG_UNIMP, "SD: CMD%i Security not implemented\n", req.cmd);
        return sd_illegal;
    default:
        return sd_normal_command(sd, req);
    }
}

// Commands a locked card still takes.
static bool sd_cmd_valid_while_locked(SDCardState *sd, const SDCommand *req)
{
    if (sd->expecting_acmd) {
        return req->cmd == 41 || req->cmd == 42;
    }
    if (req->cmd == 16 || req->cmd == 55) {
        return true;
    }
    const SDCommandEntry *e = &sd->proto->cmd[req->cmd];
    return e->handler && (e->cclass == 0 || e->cclass == 7);
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The R1 status, after which the clear-on-read bits are gone.
static uint32_t sd_response_r1_make(SDCardState *sd)
{
    uint32_t st = sd->card_status;
    sd->card_status &= 0x02C65FD7u;
    return st;
}

static uint8_t sd_spi_r1(SDCardState *sd, uint32_t st)
{
    return (uint8_t)((sd->state == sd_idle_state ? 1 : 0) | (st & ST_ERASE_RESET ? 2 : 0) |
                     (st & ST_ILLEGAL_COMMAND ? 4 : 0) | (st & ST_COM_CRC_ERROR ? 8 : 0) |
                     (st & ST_ERASE_SEQ_ERROR ? 0x10 : 0) | (st & ST_ADDRESS_ERROR ? 0x20 : 0) |
                     (st & ST_BLOCK_LEN_ERROR ? 0x40 : 0));
}

static size_t sd_do_command(DeviceState *dev, SDCommand *req, uint8_t *resp, size_t respsz)
{
    SDCardState *sd = SD_CARD(dev);
    bool spi = sd_is_spi(sd);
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
    if (sd->state == sd_sleep_state && req->cmd != 0) {
        yavo_log_mask(LOG_GUEST_ERROR, "SD: Card is sleeping\n");
        rtype = sd_r0;
        goto send;
    }
    if ((sd->card_status & ST_CARD_IS_LOCKED) && !sd_cmd_valid_while_locked(sd, req)) {
        sd->expecting_acmd = false;
        sd->card_status |= ST_ILLEGAL_COMMAND;
        yavo_log_mask(LOG_GUEST_ERROR, "SD: Card is locked\n");
        rtype = sd_illegal;
        goto send;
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
            sd->card_status |= ST_ILLEGAL_COMMAND;
        } else {
            sd->card_status = (sd->card_status & ~(0xFu << 9)) | ((uint32_t)last_state & 0xF) << 9;
        }
    }
send:
    switch (rtype) {
    case sd_r1:
    case sd_r1b: {
        uint32_t st = sd_response_r1_make(sd);
        if (spi) {
            resp[0] = sd_spi_r1(sd, st);
            len = 1;
        } else {
            put_be32(resp, st);
            len = 4;
        }
        break;
    }
    case sd_r2_status: {
        // Both bytes come from the status as it stood before this response
        // cleared its clear-on-read bits, so the errors reach the host.
        uint32_t st = sd_response_r1_make(sd);
        resp[0] = sd_spi_r1(sd, st);
        resp[1] = (uint8_t)((st & ST_CARD_IS_LOCKED ? 1 : 0) |
                            (st & (ST_WP_ERASE_SKIP | ST_LOCK_UNLOCK_FAILED) ? 2 : 0) |
                            (st & ST_ERROR ? 4 : 0) | (st & ST_CC_ERROR ? 8 : 0) |
                            (st & ST_CARD_ECC_FAILED ? 0x10 : 0) | (st & ST_WP_VIOLATION ? 0x20 : 0) |
                            (st & ST_ERASE_PARAM ? 0x40 : 0) | (st & ST_OUT_OF_RANGE ? 0x80 : 0));
        len = 2;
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
    case sd_r3:
    case sd_r7: {
        uint32_t v = rtype == sd_r3 ? sd->ocr & 0xE1FFFF00u : sd->vhs;
        if (spi) {
            resp[0] = sd_spi_r1(sd, sd_response_r1_make(sd));
            put_be32(resp + 1, v);
            len = 5;
        } else {
            put_be32(resp, v);
            len = 4;
        }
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
    case sd_r0:
        sd->data_start = 0;
        sd->data_offset = 0;
        len = spi ? 1 : 0;
        break;
    default:
        len = spi ? 1 : 0;
        break;
    }
    assert(len <= respsz);
    if (rtype != sd_illegal) {
        sd->card_status &= 0xFF3FE1FFu;
    }
    sd->current_cmd = rtype == sd_illegal ? 0 : req->cmd;
    return len;
}

// ---- RPMB ----

static uint16_t rpmb_get16(const uint8_t *f, int off) { return (uint16_t)(f[off] << 8 | f[off + 1]); }
static void rpmb_put16(uint8_t *f, int off, uint16_t v)
{
    f[off] = (uint8_t)(v >> 8);
    f[off + 1] = (uint8_t)v;
}
static uint32_t rpmb_get32(const uint8_t *f, int off)
{
    return (uint32_t)f[off] << 24 | (uint32_t)f[off + 1] << 16 | (uint32_t)f[off + 2] << 8 | f[off + 3];
}

static uint64_t rpmb_offset(SDCardState *sd, uint32_t address)
{
    return 2 * sd->boot_part_size + (uint64_t)address * 256;
}

// Whether COUNT 256-byte blocks from ADDRESS lie inside the RPMB partition.
static bool rpmb_range_ok(SDCardState *sd, uint32_t address, uint32_t count)
{
    return ((uint64_t)address + count) * 256 <= sd->rpmb_part_size;
}

// The MAC of FRAME; for a read of N blocks the earlier blocks are read
// back from the image.
static bool rpmb_calc_hmac(SDCardState *sd, const uint8_t *frame, unsigned n, uint8_t *mac)
{
    Error *err = nullptr;
    YCryptoHmac *h = ycrypto_hmac_new(Y_CRYPTO_HASH_ALGO_SHA256, sd->rpmb.key, sizeof(sd->rpmb.key), &err);
    if (!h) {
        error_report_err(err);
        return false;
    }
    bool ok = true;
    uint8_t buf[256 + 28];
    uint32_t address = rpmb_get16(frame, RPMB_ADDR);
    for (unsigned i = 0; ok && i + 1 < n; i++) {
        if (!sd_blk_read_at(sd, rpmb_offset(sd, address + i), 256, buf)) {
            ok = false;
            break;
        }
        memcpy(buf + 256, frame + RPMB_NONCE, 28);
        if (ycrypto_hmac_bytes(h, (const char *)buf, sizeof(buf), nullptr, nullptr, &err) < 0) {
            error_report_err(err);
            ok = false;
        }
    }
    if (ok) {
        uint8_t *out = mac;
        size_t outlen = RPMB_HASH_LEN;
        if (ycrypto_hmac_bytes(h, (const char *)frame + RPMB_DATA, 512 - RPMB_DATA, &out, &outlen,
                               &err) < 0) {
            error_report_err(err);
            ok = false;
        }
    }
    ycrypto_hmac_free(h);
    return ok;
}

static void emmc_rpmb_blk_write(SDCardState *sd)
{
    const uint8_t *f = sd->data;
    uint8_t *r = sd->rpmb.result;
    uint16_t req = rpmb_get16(f, RPMB_REQ);
    uint16_t result = 0;
    if (req == 5) {
        goto done;
    }
    memset(r, 0, 512);
    memcpy(r + RPMB_NONCE, f + RPMB_NONCE, 16);
    rpmb_put16(r, RPMB_REQ, (uint16_t)(req << 8));
    if (req != 1 && !sd->rpmb.key_set) {
        result = 7;
        goto set;
    }
    switch (req) {
    case 1:
        if (sd->rpmb.key_set) {
            result = 5;
        } else {
            memcpy(sd->rpmb.key, f + RPMB_KEY_MAC, 32);
            sd->rpmb.key_set = 1;
        }
        break;
    case 2:
        put_be32(r + RPMB_WCOUNT, sd->rpmb.write_counter);
        break;
    case 3: {
        uint8_t mac[RPMB_HASH_LEN];
        uint16_t address = rpmb_get16(f, RPMB_ADDR);
        if (sd->multi_blk_cnt != 1) {
            result = 1;
        } else if (sd->rpmb.write_counter == 0xFFFFFFFF) {
            result = 0x85;
        } else if (!rpmb_calc_hmac(sd, f, 1, mac) || memcmp(mac, f + RPMB_KEY_MAC, 32)) {
            result = 2;
        } else if (rpmb_get32(f, RPMB_WCOUNT) != sd->rpmb.write_counter) {
            result = 3;
        } else if (!rpmb_range_ok(sd, address, 1)) {
            result = 4;  // address failure: outside the partition
        } else {
            rpmb_put16(r, RPMB_ADDR, address);
            if (sd_blk_write_at(sd, rpmb_offset(sd, address), 256, f + RPMB_DATA)) {
                sd->rpmb.write_counter++;
            } else {
                result = 5;
            }
        }
        put_be32(r + RPMB_WCOUNT, sd->rpmb.write_counter);
        break;
    }
    case 4:
        rpmb_put16(r, RPMB_ADDR, rpmb_get16(f, RPMB_ADDR));
        break;
    default:
        yavo_log_mask(LOG_UNIMP, "RPMB request %d not implemented\n", req);
        result = 1;
        break;
    }
set:
    rpmb_put16(r, RPMB_RESULT, result);
done:
    if (sd->rpmb.write_counter == 0xFFFFFFFF) {
        rpmb_put16(r, RPMB_RESULT, (uint16_t)(rpmb_get16(r, RPMB_RESULT) | 0x80));
    }
}

static void emmc_rpmb_blk_read(SDCardState *sd)
{
    uint8_t *r = sd->rpmb.result;
    uint16_t result = rpmb_get16(r, RPMB_RESULT);
    if ((result & 0x7F) || rpmb_get16(r, RPMB_REQ) != 0x0400) {
        if (!rpmb_calc_hmac(sd, r, 1, r + RPMB_KEY_MAC)) {
            memset(r + RPMB_DATA, 0, 256);
            rpmb_put16(r, RPMB_RESULT, 2);
        }
    } else {
        uint16_t count = rpmb_get16(r, RPMB_BLKCNT);
        uint32_t address;
        if (count == 0) {
            count = (uint16_t)sd->multi_blk_cnt;
            rpmb_put16(r, RPMB_BLKCNT, count);
            address = rpmb_get16(r, RPMB_ADDR);
        } else {
            address = (uint32_t)(rpmb_get16(r, RPMB_ADDR) - sd->multi_blk_cnt + count);
        }
        if (!rpmb_range_ok(sd, address, 1) || !rpmb_range_ok(sd, rpmb_get16(r, RPMB_ADDR), count)) {
            memset(r + RPMB_DATA, 0, 256);
            rpmb_put16(r, RPMB_RESULT, (uint16_t)((result & 0x80) | 4));
        } else if (!sd_blk_read_at(sd, rpmb_offset(sd, address), 256, r + RPMB_DATA)) {
            memset(r + RPMB_DATA, 0, 256);
            rpmb_put16(r, RPMB_RESULT, (uint16_t)((result & 0x80) | 6));
        } else if (sd->multi_blk_cnt == 1 && !rpmb_calc_hmac(sd, r, count, r + RPMB_KEY_MAC)) {
            memset(r + RPMB_DATA, 0, 256);
            rpmb_put16(r, RPMB_RESULT, 2);
        }
    }
    memcpy(sd->data, r, 512);
}

// ---- the data phase ----

static void sd_lock_command(SDCardState *sd)
{
    uint8_t flags = sd->data[0];
    if (flags & 0x08) {
        if ((sd->card_status & ST_CARD_IS_LOCKED) && sd->blk_len <= 1 && !(flags & 7) &&
            !sd->wp_switch && !(sd->csd[14] & CSD_PERM_WP)) {
            bitmap_zero(sd->wp_group_bmap, sd->wp_group_bits);
            sd->pwd_len = 0;
            sd->csd[14] &= (uint8_t)~CSD_TMP_WP;
            sd->card_status &= ~ST_CARD_IS_LOCKED;
            fprintf(stderr, "SD: Card force-erased by CMD42\n");
        } else {
            sd->card_status |= ST_LOCK_UNLOCK_FAILED;
        }
        return;
    }
    uint32_t n = sd->blk_len > 1 ? sd->data[1] : 0;
    uint32_t p = sd->pwd_len;
    if (sd->blk_len < n + 2 || n <= p || n > p + 16 || (p && memcmp(sd->pwd, sd->data + 2, p)) ||
        !(flags & 1) || (flags & 2)) {
        sd->card_status |= ST_LOCK_UNLOCK_FAILED;
        return;
    }
    memcpy(sd->pwd, sd->data + 2 + p, n - p);
    sd->pwd_len = n - p;
    if (flags & 4) {
        sd->card_status |= ST_CARD_IS_LOCKED;
    } else {
        sd->card_status &= ~ST_CARD_IS_LOCKED;
    }
}

static size_t sd_read_data(DeviceState *dev, uint8_t *buf, size_t length)
{
    SDCardState *sd = SD_CARD(dev);
    if (!sd->blk || !blk_is_inserted(sd->blk) || sd->state != sd_sendingdata_state ||
        (sd->card_status & (ST_ADDRESS_ERROR | ST_WP_VIOLATION))) {
        if (sd->blk && blk_is_inserted(sd->blk) && sd->state != sd_sendingdata_state) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: not in Sending-Data state\n", "sd_read_data");
        }
        memset(buf, 0, length);
        return length;
    }
    uint32_t io_len = (sd->ocr & OCR_CCS) ? 512 : sd->blk_len;
    switch (sd->current_cmd) {
    case 6: case 8: case 9: case 10: case 13: case 17: case 19: case 22: case 30: case 51:
    case 56: {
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
        if (io_len == 0 || io_len > sizeof(sd->data)) {
            io_len = 512;
        }
        if (sd->data_offset == 0) {
            if (sd->data_start + io_len > sd->size) {
                yavo_log_mask(LOG_GUEST_ERROR, "%s offset %llu > card %llu [%%%u]\n",
                              "READ_MULTIPLE_BLOCK", (unsigned long long)sd->data_start,
                              (unsigned long long)sd->size, io_len);
                sd->card_status |= ST_ADDRESS_ERROR;
                buf[0] = 0;
                return 1;
            }
            if (sd_part_access(sd) == 3) {
                emmc_rpmb_blk_read(sd);
            } else {
                sd_blk_read(sd, sd->data_start, io_len);
            }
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

static void sd_buffered_write_done(SDCardState *sd)
{
    static const uint8_t csd_rw_mask[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFC, 0xFE};
    switch (sd->current_cmd) {
    case 24:
        sd->state = sd_programming_state;
        sd_blk_write(sd, sd->data_start, sd->data_offset);
        sd->blk_written++;
        sd->csd[14] |= CSD_COPY;
        break;
    case 26:
        for (int i = 0; i < 16; i++) {
            if (sd->cid[i] != sd->data[i]) {
                sd->card_status |= ST_CID_CSD_OVERWRITE;
            }
        }
        if (!(sd->card_status & ST_CID_CSD_OVERWRITE)) {
            for (int i = 0; i < 16; i++) sd->cid[i] &= sd->data[i];
        }
        break;
    case 27:
        for (int i = 0; i < 16; i++) {
            if ((sd->csd[i] | csd_rw_mask[i]) != (sd->data[i] | csd_rw_mask[i])) {
                sd->card_status |= ST_CID_CSD_OVERWRITE;
            }
        }
        if (sd->csd[14] & ~sd->data[14] & (CSD_COPY | CSD_PERM_WP)) {
            sd->card_status |= ST_CID_CSD_OVERWRITE;
        }
        if (!(sd->card_status & ST_CID_CSD_OVERWRITE)) {
            for (int i = 0; i < 16; i++) sd->csd[i] = (uint8_t)((sd->csd[i] | csd_rw_mask[i]) & sd->data[i]);
        }
        break;
    case 42:
        sd->state = sd_programming_state;
        sd_lock_command(sd);
        break;
    default:  // 56: the bytes are dropped
        break;
    }
    sd->state = sd_transfer_state;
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
    if (sd->card_status & (ST_ADDRESS_ERROR | ST_WP_VIOLATION)) {
        return length;
    }
    switch (sd->current_cmd) {
    case 24: case 26: case 27: case 42: case 56: {
        size_t n = MIN(length, sd->data_size - sd->data_offset);
        memcpy(sd->data + sd->data_offset, buf, n);
        sd->data_offset += (uint32_t)n;
        if (sd->data_offset >= sd->data_size) {
            sd_buffered_write_done(sd);
        }
        return n ? n : length;
    }
    case 25: {
        uint32_t blk_len = sd->blk_len && sd->blk_len <= sizeof(sd->data) ? sd->blk_len : 512;
        if (sd->data_offset == 0) {
            if (sd->data_start + blk_len > sd->size) {
                yavo_log_mask(LOG_GUEST_ERROR, "%s offset %llu > card %llu [%%%u]\n",
                              "WRITE_MULTIPLE_BLOCK", (unsigned long long)sd->data_start,
                              (unsigned long long)sd->size, blk_len);
                sd->card_status |= ST_ADDRESS_ERROR;
                return 1;
            }
            if (sd->size <= TWO_GIB && sd_wp_group_set(sd, sd->data_start)) {
                sd->card_status |= ST_WP_VIOLATION;
                return 1;
            }
        }
        sd->data[sd->data_offset++] = buf[0];
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            if (sd_part_access(sd) == 3) {
                emmc_rpmb_blk_write(sd);
            } else {
                sd_blk_write(sd, sd->data_start, blk_len);
            }
            sd->data_start += blk_len;
            sd->blk_written++;
            sd->csd[14] |= CSD_COPY;
            sd->data_offset = 0;
            sd->state = sd_receivingdata_state;
            if (sd->multi_blk_cnt && --sd->multi_blk_cnt == 0) {
                sd->state = sd_transfer_state;
            }
        }
        return 1;
    }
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

static bool sd_write_busy(DeviceState *dev) { return SD_CARD(dev)->write_acb != nullptr; }

static const SDCardOps sd_ops = {
    sd_do_command, sd_write_data, sd_read_data, sd_receive_ready, sd_data_ready,
    sd_set_voltage, sd_get_dat_lines, sd_get_cmd_line, sd_get_inserted, sd_get_readonly,
    sd_write_busy,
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

static bool sd_check_partition_size(uint64_t size, uint64_t max, const char *what,
                                    const char *hint, Error **errp)
{
    if ((size & 0x1FFFF) || size > max) {
        g_autofree char *s = size_to_str(size);
        error_setg(errp, "Invalid %s partition size: %s", what, s);
        error_append_hint(errp, "%s", hint);
        return false;
    }
    return true;
}

static void sd_realize(DeviceState *dev, Error **errp)
{
    SDCardState *sd = SD_CARD(dev);
    bool emmc = sd_is_emmc(sd);
    const char *kind = emmc ? "eMMC" : "SD card";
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
        if (blk_size >= 0) {
            int64_t user = blk_size - (int64_t)sd->rpmb_part_size - 2 * (int64_t)sd->boot_part_size;
            if (user < 0) {
                error_setg(errp, "eMMC image smaller than boot partitions");
                return;
            }
            uint64_t size = (uint64_t)user;
            uint64_t unit = emmc ? 512 : 512 * 1024;
            const char *rule = nullptr;
            uint64_t want = 0;
            if (size > TWO_GIB) {
                if (size & (unit - 1)) {
                    rule = emmc ? "multiples of 512" : "multiples of 512K";
                    want = (size + unit - 1) & ~(unit - 1);
                }
            } else if (size && (size & (size - 1))) {
                rule = "a power of 2";
                want = 1;
                while (want < size) want <<= 1;
            }
            if (rule) {
                g_autofree char *s = size_to_str(size);
                g_autofree char *w = size_to_str(want);
                error_setg(errp, "Invalid %s size: %s", kind, s);
                error_append_hint(errp,
                                  "%s size has to be %s, e.g. %s.\nYou can resize disk images with "
                                  "'yavo-img resize <imagefile> <new-size>'\n(note that this will "
                                  "lose data if you make the image smaller than it currently is).\n",
                                  kind, rule, w);
                return;
            }
        }
        if (blk_set_perm(sd->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        blk_set_dev_ops(sd->blk, &sd_block_ops, sd);
    }
    if (!sd_check_partition_size(sd->boot_part_size, 0x1FE0000, "boot",
                                 "The boot partition size must be multiples of 128K"
                                 "and not larger than 32640K.\n", errp) ||
        !sd_check_partition_size(sd->rpmb_part_size, 0x1000000, "RPMB",
                                 "The RPMB partition size must be multiples of 128K"
                                 "and not larger than 16384K.\n", errp)) {
        return;
    }
    if (emmc && sd->auth_key) {
        if (strlen(sd->auth_key) != 64) {
            error_setg(errp, "Authentication key must be 32 bytes long, encoded hexadecimally");
            return;
        }
        for (int i = 0; i < 32; i++) {
            int used = 0;
            unsigned char b;
            char pair[3] = {sd->auth_key[2 * i], sd->auth_key[2 * i + 1], 0};
            if (!g_ascii_isxdigit(pair[0]) || !g_ascii_isxdigit(pair[1]) ||
                sscanf(pair, "%02hhx%n", &b, &used) != 1 || used != 2) {
                error_setg(errp, "Authentication key contains invalid characters");
                return;
            }
            sd->rpmb.key[i] = b;
        }
        sd->rpmb.key_set = 1;
    }
    // The partition that boot-config selects must exist: the block path
    // never reaches an undefined one.
    if (emmc) {
        unsigned pa = sd->boot_config & 7;
        if (pa > 3 || ((pa == 1 || pa == 2) && !sd->boot_part_size) || (pa == 3 && !sd->rpmb_part_size)) {
            error_setg(errp, "boot-config selects partition %u, which the card does not have", pa);
            return;
        }
    }
}

static void emmc_realize(DeviceState *dev, Error **errp)
{
    SD_CARD(dev)->spec_version = 3;
    sd_realize(dev, errp);
}

static void sd_instance_init(Object *obj)
{
    SDCardState *sd = SD_CARD(obj);
    sd->proto = SD_CARD_GET_CLASS(obj)->proto;
    sd->last_cmd_name = "UNSET";
    timer_init_ns(&sd->ocr_power_timer, YAVO_CLOCK_VIRTUAL, sd_ocr_powerup, sd);
}

static void sd_instance_finalize(Object *obj)
{
    SDCardState *sd = SD_CARD(obj);
    sd_write_settle(sd);
    timer_del(&sd->ocr_power_timer);
    timer_deinit(&sd->ocr_power_timer);
    g_free(sd->wp_group_bmap);
}

static const DeviceProperty sdmmc_common_props[] = {
    DEFINE_PROP_DRIVE("drive", SDCardState, blk),
};

static const DeviceProperty sd_props[] = {
    DEFINE_PROP_UINT8("spec_version", SDCardState, spec_version, 3),
};

static const DeviceProperty emmc_props[] = {
    DEFINE_PROP_UINT64("boot-partition-size", SDCardState, boot_part_size, 0),
    DEFINE_PROP_UINT8("boot-config", SDCardState, boot_config, 0),
    DEFINE_PROP_UINT64("rpmb-partition-size", SDCardState, rpmb_part_size, 0),
    DEFINE_PROP_STRING("auth-key", SDCardState, auth_key),
};

// Saved state: the registers, the command and data-transfer state, the
// write-protect groups (as many as the card's size gives) and the replay
// protected block's counter and key. The card's size must be the
// destination's own, and the loaded positions are checked against the
// buffers they index.
static bool sd_post_load(void *opaque, int, Error **errp)
{
    SDCardState *sd = SD_CARD(opaque);
    if (sd->state < sd_waitirq_state || sd->state > sd_sleep_state) {
        error_setg(errp, "sd-card: invalid state %d", sd->state);
        return false;
    }
    if (sd->blk_len > sizeof(sd->data) || sd->data_size > sizeof(sd->data) ||
        sd->data_offset > sizeof(sd->data)) {
        error_setg(errp, "sd-card: transfer of %zu bytes at %u (block length %u) does not fit the buffer",
                   sd->data_size, sd->data_offset, sd->blk_len);
        return false;
    }
    // Multiple-block transfers move byte by byte within one block; the
    // others within the prepared size.
    bool multi = sd->current_cmd == 18 || sd->current_cmd == 25;
    if (multi ? sd->data_offset >= sizeof(sd->data) : sd->data_offset > sd->data_size) {
        error_setg(errp, "sd-card: position %u past the transfer (%zu bytes, command %u)", sd->data_offset,
                   sd->data_size, sd->current_cmd);
        return false;
    }
    if (sd->current_cmd > 63 || sd->pwd_len > sizeof(sd->pwd) || sd->data_start > sd->size) {
        error_setg(errp, "sd-card: invalid command %u, password length %u or address %llu",
                   sd->current_cmd, sd->pwd_len, (unsigned long long)sd->data_start);
        return false;
    }
    sd->last_cmd_name = nullptr;
    return true;
}

#define SD_FIELD(f, type) vmstate_field(#f, offsetof(SDCardState, f), sizeof(((SDCardState *)0)->f), type)
#define SD_BYTES(f) \
    vmstate_field(#f, offsetof(SDCardState, f), sizeof(((SDCardState *)0)->f), &vmstate_info_buffer, VMS_BYTES)

static const SavedStateField sd_vmstate_fields[] = {
    vmstate_field("size", offsetof(SDCardState, size), 8, &vmstate_info_uint64_equal),
    SD_FIELD(ocr, &vmstate_info_uint32), SD_BYTES(scr), SD_BYTES(cid), SD_BYTES(csd),
    SD_FIELD(rca, &vmstate_info_uint16), SD_FIELD(card_status, &vmstate_info_uint32), SD_BYTES(sd_status),
    SD_BYTES(ext_csd), SD_FIELD(state, &vmstate_info_int32), SD_FIELD(vhs, &vmstate_info_uint32),
    SD_FIELD(wp_switch, &vmstate_info_bool),
    // As many groups as the destination's card has (the same size).
    {"wp_group_bmap", offsetof(SDCardState, wp_group_bmap), 0, offsetof(SDCardState, wp_group_bits), 0, 0, 0,
     &vmstate_info_bitmap, VMS_DEREF | VMS_SIZE_FROM_FIELD, nullptr, 0, 0, nullptr},
    SD_FIELD(blk_len, &vmstate_info_uint32), SD_FIELD(multi_blk_cnt, &vmstate_info_uint32),
    SD_FIELD(erase_start, &vmstate_info_uint32), SD_FIELD(erase_end, &vmstate_info_uint32), SD_BYTES(pwd),
    SD_FIELD(pwd_len, &vmstate_info_uint32), SD_BYTES(function_group), SD_FIELD(current_cmd, &vmstate_info_uint8),
    SD_FIELD(expecting_acmd, &vmstate_info_bool), SD_FIELD(blk_written, &vmstate_info_uint32),
    SD_FIELD(data_start, &vmstate_info_uint64), SD_FIELD(data_offset, &vmstate_info_uint32),
    SD_FIELD(data_size, &vmstate_info_uint64), SD_BYTES(data),
    SD_FIELD(rpmb.write_counter, &vmstate_info_uint32), SD_BYTES(rpmb.key), SD_FIELD(rpmb.key_set, &vmstate_info_uint8),
    SD_BYTES(rpmb.result),
    vmstate_field("ocr_power_timer", offsetof(SDCardState, ocr_power_timer), sizeof(YAVOTimer),
                  &vmstate_info_timer),
    SD_FIELD(dat_lines, &vmstate_info_uint8), SD_FIELD(cmd_line, &vmstate_info_bool),
    vmstate_end_of_fields(),
};

#undef SD_FIELD
#undef SD_BYTES

// The saved medium holds every block written.
static int sd_pre_save(void *opaque)
{
    sd_write_settle((SDCardState *)opaque);
    return 0;
}

static const SavedStateDescription sd_vmstate = {
    .name = "sd-card",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_with_error = sd_post_load,
    .pre_save = sd_pre_save,
    .fields = sd_vmstate_fields,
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
    SDMMCCommonClass *sc = (SDMMCCommonClass *)klass;
    dc->realize = sd_realize;
    device_class_set_props(dc, sd_props);
    sc->proto = &sd_proto_sd;
    sc->set_cid = sd_set_cid;
    sc->set_csd = sd_set_csd;
}

static void sd_spi_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->desc = "SD SPI";
    ((SDMMCCommonClass *)klass)->proto = &sd_proto_spi;
}

static void emmc_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    SDMMCCommonClass *sc = (SDMMCCommonClass *)klass;
    dc->desc = "eMMC";
    dc->realize = emmc_realize;
    device_class_set_props(dc, emmc_props);
    sc->proto = &sd_proto_emmc;
    sc->set_cid = emmc_set_cid;
    sc->set_csd = emmc_set_csd;
    if (!ycrypto_hmac_supports(Y_CRYPTO_HASH_ALGO_SHA256)) {
        error_report("eMMC requires HMAC-SHA256 from the crypto layer");
        abort();
    }
}

static const TypeDescriptor sdmmc_common_info = {
    .name = TYPE_SDMMC_COMMON,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(SDCardState),
    .instance_init = sd_instance_init,
    .instance_finalize = sd_instance_finalize,
    .abstract = true,
    .class_size = sizeof(SDMMCCommonClass),
    .class_init = sdmmc_common_class_init,
};

static const TypeDescriptor sd_info = {
    .name = TYPE_SD_CARD,
    .parent = TYPE_SDMMC_COMMON,
    .class_init = sd_class_init,
};

static const TypeDescriptor sd_spi_info = {
    .name = TYPE_SD_CARD_SPI,
    .parent = TYPE_SD_CARD,
    .class_init = sd_spi_class_init,
};

static const TypeDescriptor emmc_info = {
    .name = TYPE_EMMC,
    .parent = TYPE_SDMMC_COMMON,
    .class_init = emmc_class_init,
};

static void sd_register_types(void)
{
    sd_build_proto(&sd_proto_sd, "SD", sd_rows, G_N_ELEMENTS(sd_rows));
    sd_build_proto(&sd_proto_emmc, "eMMC", emmc_rows, G_N_ELEMENTS(emmc_rows));
    sd_build_proto(&sd_proto_spi, "SPI", spi_rows, G_N_ELEMENTS(spi_rows));
    type_register_static(&sdmmc_common_info);
    type_register_static(&sd_info);
    type_register_static(&sd_spi_info);
    type_register_static(&emmc_info);
}

type_init(sd_register_types)
