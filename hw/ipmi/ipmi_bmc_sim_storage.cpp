// The simulated BMC's stores: the SDR repository (from "sdrfile" or a
// built-in watchdog sensor record), the System Event Log, the FRU areas
// (from "frudatafile"), the sensors the SDRs describe, and the event path
// to the SEL and the event message buffer.
#include <glib.h>
#include <string.h>
#include <time.h>

#include "hw/ipmi/ipmi_bmc_sim.h"
#include "util/error.h"

namespace {

const uint8_t builtin_sdr[] = {
    0x00, 0x00, 0x51, 0x02, 35, 0x20, 0x00, 0x00, 0x23, 0x01, 0x63, 0x00, 0x23, 0x6F, 0x0F, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8,
    'W', 'a', 't', 'c', 'h', 'd', 'o', 'g',
};

uint32_t sel_clock(BmcSimulator *ibs)
{
    return (uint32_t)((int64_t)time(NULL) + ibs->sel.clock_offset);
}

void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

void next_reservation(uint16_t *r)
{
    (*r)++;
    if (*r == 0) {
        *r = 1;
    }
}

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

int sdr_add_entry(BmcSimulator *ibs, const uint8_t *rec, unsigned int len, uint16_t *recid)
{
    SdrRepository *sdr = &ibs->sdr;
    if (len < 5 || len > 255 || rec[4] + 5u != len) {
        return 1;
    }
    if (sdr->used + len > IPMI_SDR_AREA_SIZE) {
        sdr->overflow = 1;
        return 1;
    }
    uint8_t *dst = sdr->bytes + sdr->used;
    memcpy(dst, rec, len);
    dst[0] = (uint8_t)sdr->next_id;
    dst[1] = (uint8_t)(sdr->next_id >> 8);
    dst[2] = 0x51;
    if (recid) {
        *recid = sdr->next_id;
    }
    sdr->next_id++;
    put_le32(sdr->last_add_time, sel_clock(ibs));
    sdr->used += len;
    next_reservation(&sdr->reservation);
    return 0;
}

void load_sdrs(BmcSimulator *ibs)
{
    gchar *contents = NULL;
    gsize size = 0;
    const uint8_t *all = builtin_sdr;
    gsize len = sizeof(builtin_sdr);
    if (ibs->sdr_filename) {
        if (g_file_get_contents(ibs->sdr_filename, &contents, &size, NULL)) {
            all = (const uint8_t *)contents;
            len = size;
        } else {
            error_report("failed to load sdr file '%s'", ibs->sdr_filename);
        }
    }
    gsize pos = 0;
    while (pos < len) {
        if (len - pos < 5 || len - pos < all[pos + 4] + 5u) {
            error_report("Problem with recid 0x%4.4x at offset %zu", le16(all + pos), (size_t)pos);
            break;
        }
        unsigned int reclen = all[pos + 4] + 5u;
        sdr_add_entry(ibs, all + pos, reclen, NULL);
        pos += reclen;
    }
    g_free(contents);
}

void load_fru(BmcSimulator *ibs)
{
    FruStore *fru = &ibs->fru;
    if (fru->area_size == 0) {
        fru->area_size = 1024;  // an area of no bytes would divide by zero
    }
    g_free(fru->data);
    fru->data = NULL;
    fru->area_count = 0;
    if (fru->filename) {
        gchar *contents = NULL;
        gsize size = 0;
        if (!g_file_get_contents(fru->filename, &contents, &size, NULL) || size == 0) {
            error_report("Could not get file size '%s'", fru->filename);
        } else {
            gsize alloc = (size + fru->area_size - 1) / fru->area_size * fru->area_size;
            fru->data = (uint8_t *)g_malloc0(alloc);
            memcpy(fru->data, contents, size);
            fru->area_count = (unsigned int)(alloc / fru->area_size);
        }
        g_free(contents);
    }
    if (!fru->data) {
        fru->data = (uint8_t *)g_malloc0(fru->area_size);
        fru->area_count = 1;
    }
}

void sensors_from_sdrs(BmcSimulator *ibs)
{
    memset(ibs->sensors, 0, sizeof(ibs->sensors));
    unsigned int pos;
    for (uint32_t id = 0; id <= 0xFFFF && ipmi_bmc_sdr_find(ibs, (uint16_t)id, &pos, NULL) == 0; id++) {
        const uint8_t *r = ibs->sdr.bytes + pos;
        if (r[3] != 0x02 || r[4] < 20 || r[7] >= IPMI_MAX_SENSORS) {
            continue;
        }
        SimSensor *sens = &ibs->sensors[r[7]];
        sens->status = (uint8_t)(0x01 | (r[10] & 0x40) | ((r[10] & 0x20) << 2));
        sens->assert_supported = le16(r + 14);
        sens->deassert_supported = le16(r + 16);
        sens->states_supported = le16(r + 18);
        sens->sensor_type = r[12];
        sens->reading_type = r[13] & 0x7F;
        sens->assert_enable = sens->assert_supported;
        sens->deassert_enable = sens->deassert_supported;
    }
}

void gen_event(BmcSimulator *ibs, unsigned int sens_num, bool deassert, uint8_t evd1, uint8_t evd2, uint8_t evd3)
{
    SimSensor *sens = &ibs->sensors[sens_num];
    if (!(ibs->bmc_global_enables & 0x04) || !(sens->status & 0x80)) {
        return;
    }
    uint8_t evt[16] = {};
    evt[2] = 0x02;
    evt[7] = ibs->parent.slave_addr;
    evt[8] = 0;
    evt[9] = 0x04;
    evt[10] = sens->sensor_type;
    evt[11] = (uint8_t)sens_num;
    evt[12] = (uint8_t)(sens->reading_type | (deassert ? 0x80 : 0));
    evt[13] = evd1;
    evt[14] = evd2;
    evt[15] = evd3;
    if (ibs->bmc_global_enables & 0x08) {
        ipmi_sim_sel_add(ibs, evt);
    }
    if (ibs->msg_flags & IPMI_EVT_BUF_FULL) {
        return;
    }
    memcpy(ibs->evtbuf, evt, 16);
    ibs->msg_flags |= IPMI_EVT_BUF_FULL;
    IPMIInterface *s = ibs->parent.intf;
    if (s) {
        IPMI_INTERFACE_GET_CLASS(s)->set_atn(s, 1, ipmi_sim_attention_irq_wanted(ibs));
    }
}

// Storage commands.

void get_fru_area_info(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    if (cmd[2] >= ibs->fru.area_count) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    rsp_add(rsp, (uint8_t)ibs->fru.area_size);
    rsp_add(rsp, (uint8_t)(ibs->fru.area_size >> 8));
    rsp_add(rsp, 0);
}

// The FRU area and offset of a read or write; NULL after a refusal.
uint8_t *fru_locate(BmcSimulator *ibs, const uint8_t *cmd, RspBuf *rsp, unsigned int *offset)
{
    *offset = le16(cmd + 3);
    if (cmd[2] >= ibs->fru.area_count || *offset >= ibs->fru.area_size - 1u) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return NULL;
    }
    return ibs->fru.data + (size_t)cmd[2] * ibs->fru.area_size;
}

void read_fru_data(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    unsigned int offset;
    uint8_t *area = fru_locate(ibs, cmd, rsp, &offset);
    if (!area) {
        return;
    }
    unsigned int count = MIN((unsigned int)cmd[5], ibs->fru.area_size - offset);
    rsp_add(rsp, (uint8_t)count);
    rsp_add_bytes(rsp, area + offset, count);
}

void write_fru_data(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    unsigned int offset;
    uint8_t *area = fru_locate(ibs, cmd, rsp, &offset);
    if (!area) {
        return;
    }
    unsigned int count = MIN(ibs->fru.area_size - offset, cmd_len - 5);
    memcpy(area + offset, cmd + 5, count);
    rsp_add(rsp, (uint8_t)count);
}

void get_sdr_rep_info(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    SdrRepository *sdr = &ibs->sdr;
    uint32_t free_bytes = IPMI_SDR_AREA_SIZE - sdr->used;
    rsp_add(rsp, 0x51);
    rsp_add(rsp, (uint8_t)sdr->next_id);
    rsp_add(rsp, (uint8_t)(sdr->next_id >> 8));
    rsp_add(rsp, (uint8_t)free_bytes);
    rsp_add(rsp, (uint8_t)(free_bytes >> 8));
    for (unsigned int i = 0; i < 4; i++) {
        rsp_add(rsp, sdr->last_add_time[i]);
    }
    for (unsigned int i = 0; i < 4; i++) {
        rsp_add(rsp, sdr->last_erase_time[i]);
    }
    rsp_add(rsp, (uint8_t)(sdr->overflow * 0x80 | 0x22));
}

void reserve_sdr_rep(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, (uint8_t)ibs->sdr.reservation);
    rsp_add(rsp, (uint8_t)(ibs->sdr.reservation >> 8));
}

void get_sdr(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    if (cmd[6] && le16(cmd + 2) != ibs->sdr.reservation) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_RESERVATION);
        return;
    }
    unsigned int pos;
    uint16_t next;
    if (ipmi_bmc_sdr_find(ibs, le16(cmd + 4), &pos, &next) != 0) {
        rsp_set_cc(rsp, IPMI_CC_REQ_ENTRY_NOT_PRESENT);
        return;
    }
    const uint8_t *rec = ibs->sdr.bytes + pos;
    unsigned int reclen = rec[4] + 5u;
    if (cmd[6] > reclen) {
        rsp_set_cc(rsp, IPMI_CC_PARM_OUT_OF_RANGE);
        return;
    }
    rsp_add(rsp, (uint8_t)next);
    rsp_add(rsp, (uint8_t)(next >> 8));
    unsigned int count = cmd[7] == 0xFF ? reclen - cmd[6] : cmd[7];
    if (rsp->len + count > MAX_IPMI_MSG_SIZE) {
        rsp_set_cc(rsp, IPMI_CC_CANNOT_RETURN_REQ_NUM_BYTES);
        return;
    }
    // A count past the record's end reads on into the next records, all
    // inside the repository's bytes.
    if (pos + cmd[6] + count > IPMI_SDR_AREA_SIZE) {
        rsp_set_cc(rsp, IPMI_CC_PARM_OUT_OF_RANGE);
        return;
    }
    rsp_add_bytes(rsp, rec + cmd[6], count);
}

void add_sdr(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    uint16_t recid;
    if (cmd_len < 7 || cmd_len > 257 || sdr_add_entry(ibs, cmd + 2, cmd_len - 2, &recid) != 0) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    rsp_add(rsp, (uint8_t)recid);
    rsp_add(rsp, (uint8_t)(recid >> 8));
}

// The common part of Clear SDR Repository and Clear SEL: true when the
// store is to be erased now.
bool clear_request(const uint8_t *cmd, uint16_t reservation, RspBuf *rsp, bool *erase)
{
    *erase = false;
    if (le16(cmd + 2) != reservation) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_RESERVATION);
        return false;
    }
    if (cmd[4] != 'C' || cmd[5] != 'L' || cmd[6] != 'R') {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return false;
    }
    if (cmd[7] == 0xAA) {
        *erase = true;
    } else if (cmd[7] != 0) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return false;
    }
    rsp_add(rsp, 1);  // erasure completed
    return true;
}

void clear_sdr_rep(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    bool erase;
    if (clear_request(cmd, ibs->sdr.reservation, rsp, &erase) && erase) {
        ibs->sdr.used = 0;
        ibs->sdr.overflow = 0;
        put_le32(ibs->sdr.last_erase_time, sel_clock(ibs));
        next_reservation(&ibs->sdr.reservation);
    }
}

void get_sel_info(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    SelStore *sel = &ibs->sel;
    uint32_t free_bytes = (IPMI_SEL_ENTRIES - sel->count) * 16;
    rsp_add(rsp, 0x51);
    rsp_add(rsp, (uint8_t)sel->count);
    rsp_add(rsp, (uint8_t)(sel->count >> 8));
    rsp_add(rsp, (uint8_t)free_bytes);
    rsp_add(rsp, (uint8_t)(free_bytes >> 8));
    for (unsigned int i = 0; i < 4; i++) {
        rsp_add(rsp, sel->last_add_time[i]);
    }
    for (unsigned int i = 0; i < 4; i++) {
        rsp_add(rsp, sel->last_erase_time[i]);
    }
    rsp_add(rsp, (uint8_t)(sel->overflow * 0x80 | 0x02));
}

void reserve_sel(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    rsp_add(rsp, (uint8_t)ibs->sel.reservation);
    rsp_add(rsp, (uint8_t)(ibs->sel.reservation >> 8));
}

void get_sel_entry(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SelStore *sel = &ibs->sel;
    if (cmd[6] && le16(cmd + 2) != sel->reservation) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_RESERVATION);
        return;
    }
    if (sel->count == 0) {
        rsp_set_cc(rsp, IPMI_CC_REQ_ENTRY_NOT_PRESENT);
        return;
    }
    if (cmd[6] > 15) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    unsigned int end = cmd[7] == 0xFF ? 16u : cmd[6] + (unsigned int)cmd[7];
    if (end > 16) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    unsigned int val = le16(cmd + 4);
    if (val == 0xFFFF) {
        val = sel->count - 1;
    } else if (val >= sel->count) {
        rsp_set_cc(rsp, IPMI_CC_REQ_ENTRY_NOT_PRESENT);
        return;
    }
    if (val + 1 == sel->count) {
        rsp_add(rsp, 0xFF);
        rsp_add(rsp, 0xFF);
    } else {
        rsp_add(rsp, (uint8_t)(val + 1));
        rsp_add(rsp, (uint8_t)((val + 1) >> 8));
    }
    for (unsigned int i = cmd[6]; i < end; i++) {
        rsp_add(rsp, sel->entries[val][i]);
    }
}

void add_sel_entry(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    uint8_t rec[16];
    memcpy(rec, cmd + 2, 16);
    if (ipmi_sim_sel_add(ibs, rec) != 0) {
        rsp_set_cc(rsp, IPMI_CC_OUT_OF_SPACE);
        return;
    }
    rsp_add(rsp, rec[0]);
    rsp_add(rsp, rec[1]);
}

void clear_sel(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    bool erase;
    if (clear_request(cmd, ibs->sel.reservation, rsp, &erase) && erase) {
        ibs->sel.count = 0;
        ibs->sel.overflow = 0;
        put_le32(ibs->sel.last_erase_time, sel_clock(ibs));
        next_reservation(&ibs->sel.reservation);
    }
}

void get_sel_time(BmcSimulator *ibs, const uint8_t *, unsigned int, RspBuf *rsp)
{
    uint8_t t[4];
    put_le32(t, sel_clock(ibs));
    for (uint8_t b : t) {
        rsp_add(rsp, b);
    }
}

void set_sel_time(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *)
{
    uint32_t val = (uint32_t)(cmd[2] | cmd[3] << 8 | cmd[4] << 16 | (uint32_t)cmd[5] << 24);
    ibs->sel.clock_offset = (int32_t)(val - (uint32_t)time(NULL));
}

// Sensor and event commands.

void platform_event_msg(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    uint8_t evt[16] = {};
    evt[2] = 0x02;
    evt[7] = cmd[2];
    evt[8] = 0;
    evt[9] = cmd[3];
    evt[10] = cmd[4];
    evt[11] = cmd[5];
    evt[12] = cmd[6];
    evt[13] = cmd[7];
    evt[14] = cmd[8];
    evt[15] = cmd[9];
    if (ipmi_sim_sel_add(ibs, evt) != 0) {
        rsp_set_cc(rsp, IPMI_CC_OUT_OF_SPACE);
    }
}

SimSensor *sensor_of(BmcSimulator *ibs, const uint8_t *cmd, RspBuf *rsp)
{
    if (cmd[2] >= IPMI_MAX_SENSORS || !(ibs->sensors[cmd[2]].status & 0x01)) {
        rsp_set_cc(rsp, IPMI_CC_REQ_ENTRY_NOT_PRESENT);
        return NULL;
    }
    return &ibs->sensors[cmd[2]];
}

void set_sensor_evt_enable(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (!sens) {
        return;
    }
    uint8_t op = (cmd[3] >> 4) & 3;
    if (op == 3) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    if (op != 0) {
        uint16_t *masks[] = {&sens->assert_enable, &sens->assert_enable, &sens->deassert_enable,
                             &sens->deassert_enable};
        for (unsigned int i = 0; i < 4 && 4 + i < cmd_len; i++) {
            uint16_t bits = (uint16_t)(cmd[4 + i] << ((i & 1) * 8));
            if (op == 1) {
                *masks[i] |= bits;
            } else {
                *masks[i] &= (uint16_t)~bits;
            }
        }
    }
    sens->status = (uint8_t)((sens->status & 0x3F) | (cmd[3] & 0xC0));
}

void get_sensor_evt_enable(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (!sens) {
        return;
    }
    rsp_add(rsp, sens->status & 0xC0);
    rsp_add(rsp, (uint8_t)sens->assert_enable);
    rsp_add(rsp, (uint8_t)(sens->assert_enable >> 8));
    rsp_add(rsp, (uint8_t)sens->deassert_enable);
    rsp_add(rsp, (uint8_t)(sens->deassert_enable >> 8));
}

void rearm_sensor_evts(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (sens && !(cmd[3] & 0x80)) {
        sens->states = 0;
    }
}

void get_sensor_evt_status(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (!sens) {
        return;
    }
    rsp_add(rsp, sens->reading);
    rsp_add(rsp, sens->status & 0xC0);
    rsp_add(rsp, (uint8_t)sens->assert_states);
    rsp_add(rsp, (uint8_t)(sens->assert_states >> 8));
    rsp_add(rsp, (uint8_t)sens->deassert_states);
    rsp_add(rsp, (uint8_t)(sens->deassert_states >> 8));
}

void get_sensor_reading(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (!sens) {
        return;
    }
    rsp_add(rsp, sens->reading);
    rsp_add(rsp, sens->status & 0xC0);
    rsp_add(rsp, (uint8_t)sens->states);
    if (sens->reading_type != 0x01) {
        rsp_add(rsp, (uint8_t)(sens->states >> 8));
    }
}

void set_sensor_type(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (sens) {
        sens->sensor_type = cmd[3];
        sens->reading_type = cmd[4] & 0x7F;
    }
}

void get_sensor_type(BmcSimulator *ibs, const uint8_t *cmd, unsigned int, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (sens) {
        rsp_add(rsp, sens->sensor_type);
        rsp_add(rsp, sens->reading_type);
    }
}

// One of the event-bit operations of Set Sensor Reading: the new value of
// `cur` from the bytes at `lo` and `lo + 1` (each only when present).
uint16_t sensor_bits_op(uint8_t op, uint16_t cur, const uint8_t *cmd, unsigned int cmd_len, unsigned int lo)
{
    uint16_t given_lo = lo < cmd_len ? cmd[lo] : 0;
    uint16_t given_hi = lo + 1 < cmd_len ? (uint16_t)(cmd[lo + 1] << 8) : 0;
    switch (op) {
    case 1:
        return (uint16_t)(lo < cmd_len ? (given_lo | given_hi) : cur);
    case 2:
        return (uint16_t)(cur | given_lo | given_hi);
    case 3:
        return (uint16_t)((lo < cmd_len ? (cur & given_lo) : 0) | (lo + 1 < cmd_len ? (cur & given_hi) : 0));
    default:
        return cur;
    }
}

void set_sensor_reading(BmcSimulator *ibs, const uint8_t *cmd, unsigned int cmd_len, RspBuf *rsp)
{
    SimSensor *sens = sensor_of(ibs, cmd, rsp);
    if (!sens) {
        return;
    }
    uint8_t ops = cmd[3];
    uint8_t reading = sens->reading;
    switch (ops & 3) {
    case 0:
        break;
    case 1:
        reading = cmd[4];
        break;
    default:
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    uint16_t deassert = sensor_bits_op((ops >> 2) & 3, sens->deassert_states, cmd, cmd_len, 7);
    uint16_t assert_bits = sensor_bits_op((ops >> 4) & 3, sens->assert_states, cmd, cmd_len, 5);
    uint8_t evd1 = cmd_len > 9 ? cmd[9] : 0;
    uint8_t evd2 = cmd_len > 10 ? cmd[10] : 0;
    uint8_t evd3 = cmd_len > 11 ? cmd[11] : 0;
    uint8_t evop = (ops >> 6) & 3;
    switch (evop) {
    case 0:
        evd1 = evd2 = evd3 = 0;
        break;
    case 1:
        break;
    case 2:
        evd1 &= 0xF0;
        break;
    default:
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    if ((evop == 1 || evop == 2) && cmd_len < 10) {
        rsp_set_cc(rsp, IPMI_CC_INVALID_DATA_FIELD);
        return;
    }
    sens->reading = reading;
    sens->assert_states = assert_bits;
    sens->deassert_states = deassert;
    if (sens->reading_type != 0x01 && (evop == 1 || evop == 2)) {
        uint16_t mask = (uint16_t)(1u << (evd1 & 0x0F));
        unsigned int num = cmd[2];
        if (sens->assert_states & sens->assert_enable & mask) {
            gen_event(ibs, num, false, evd1, evd2, evd3);
        }
        if (sens->deassert_states & sens->deassert_enable & mask) {
            gen_event(ibs, num, true, evd1, evd2, evd3);
        }
    }
}

struct SensorTable {
    CmdHandler h[0x31];
    constexpr SensorTable() : h{}
    {
        h[0x02] = {platform_event_msg, 10};
        h[0x28] = {set_sensor_evt_enable, 4};
        h[0x29] = {get_sensor_evt_enable, 3};
        h[0x2A] = {rearm_sensor_evts, 4};
        h[0x2B] = {get_sensor_evt_status, 3};
        h[0x2D] = {get_sensor_reading, 3};
        h[0x2E] = {set_sensor_type, 5};
        h[0x2F] = {get_sensor_type, 3};
        h[0x30] = {set_sensor_reading, 5};
    }
};

struct StorageTable {
    CmdHandler h[0x4A];
    constexpr StorageTable() : h{}
    {
        h[0x10] = {get_fru_area_info, 3};
        h[0x11] = {read_fru_data, 6};  // the count is byte 5
        h[0x12] = {write_fru_data, 5};
        h[0x20] = {get_sdr_rep_info, 0};
        h[0x22] = {reserve_sdr_rep, 0};
        h[0x23] = {get_sdr, 8};
        h[0x24] = {add_sdr, 0};
        h[0x27] = {clear_sdr_rep, 8};
        h[0x40] = {get_sel_info, 0};
        h[0x42] = {reserve_sel, 0};
        h[0x43] = {get_sel_entry, 8};
        h[0x44] = {add_sel_entry, 18};
        h[0x47] = {clear_sel, 8};
        h[0x48] = {get_sel_time, 0};
        h[0x49] = {set_sel_time, 6};
    }
};

constexpr SensorTable sensor_table;
constexpr StorageTable storage_table;

} // namespace

const CmdHandler *const ipmi_sim_sensor_cmds = sensor_table.h;
const unsigned int ipmi_sim_sensor_cmd_count = G_N_ELEMENTS(sensor_table.h);
const CmdHandler *const ipmi_sim_storage_cmds = storage_table.h;
const unsigned int ipmi_sim_storage_cmd_count = G_N_ELEMENTS(storage_table.h);

int ipmi_bmc_sdr_find(BmcSimulator *ibs, uint16_t recid, unsigned int *pos, uint16_t *nextrec)
{
    SdrRepository *sdr = &ibs->sdr;
    unsigned int p = 0;
    while (p + 5 <= sdr->used) {
        unsigned int reclen = sdr->bytes[p + 4] + 5u;
        if (le16(sdr->bytes + p) == recid) {
            *pos = p;
            if (nextrec) {
                *nextrec = p + reclen < sdr->used ? le16(sdr->bytes + p + reclen) : 0xFFFF;
            }
            return 0;
        }
        p += reclen;
    }
    return -1;
}

int ipmi_sim_sel_add(BmcSimulator *ibs, uint8_t *event)
{
    SelStore *sel = &ibs->sel;
    event[0] = 0xFF;
    event[1] = 0xFF;
    uint32_t now = sel_clock(ibs);
    if (event[2] < 0xE0) {
        put_le32(event + 3, now);
    }
    if (sel->count >= IPMI_SEL_ENTRIES) {
        sel->overflow = 1;
        return 1;
    }
    event[0] = (uint8_t)sel->count;
    event[1] = (uint8_t)(sel->count >> 8);
    put_le32(sel->last_add_time, now);
    memcpy(sel->entries[sel->count], event, 16);
    sel->count++;
    next_reservation(&sel->reservation);
    return 0;
}

void ipmi_sim_set_discrete_bit(BmcSimulator *ibs, unsigned int sensor, unsigned int bit, uint8_t evd1,
                               uint8_t evd2, uint8_t evd3, bool log)
{
    if (sensor >= IPMI_MAX_SENSORS || bit >= 16) {
        return;
    }
    SimSensor *sens = &ibs->sensors[sensor];
    uint16_t mask = (uint16_t)(1u << bit);
    sens->states |= mask & sens->states_supported;
    if (sens->assert_states & mask) {
        return;  // already asserted
    }
    sens->assert_states |= mask & sens->assert_supported;
    if (log && (sens->assert_enable & mask & sens->assert_states)) {
        gen_event(ibs, sensor, false, evd1, evd2, evd3);
    }
}

void ipmi_bmc_gen_event(IPMIBmc *b, uint8_t *evt, bool log)
{
    BmcSimulator *ibs = IPMI_BMC_SIMULATOR(b);
    if (!(ibs->bmc_global_enables & 0x04)) {
        return;
    }
    if (log && (ibs->bmc_global_enables & 0x08)) {
        ipmi_sim_sel_add(ibs, evt);
    }
    if (ibs->msg_flags & IPMI_EVT_BUF_FULL) {
        return;
    }
    memcpy(ibs->evtbuf, evt, 16);
    ibs->msg_flags |= IPMI_EVT_BUF_FULL;
    IPMIInterface *s = ibs->parent.intf;
    if (s) {
        IPMI_INTERFACE_GET_CLASS(s)->set_atn(s, 1, ipmi_sim_attention_irq_wanted(ibs));
    }
}

void ipmi_sim_init_stores(BmcSimulator *ibs)
{
    memset(&ibs->sel, 0, sizeof(ibs->sel));
    memset(&ibs->sdr, 0, sizeof(ibs->sdr));
    memset(ibs->sel.last_add_time, 0xFF, 4);
    memset(ibs->sel.last_erase_time, 0xFF, 4);
    memset(ibs->sdr.last_add_time, 0xFF, 4);
    memset(ibs->sdr.last_erase_time, 0xFF, 4);
    load_sdrs(ibs);
    load_fru(ibs);
    sensors_from_sdrs(ibs);
}

void ipmi_sim_free_stores(BmcSimulator *ibs)
{
    g_free(ibs->fru.data);
    ibs->fru.data = NULL;
    ibs->fru.area_count = 0;
}
