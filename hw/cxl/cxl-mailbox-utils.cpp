// The CXL command interface: dispatch with its checks, background
// operations, the command effects log, and the commands of the type-3
// primary mailbox. Every payload is little-endian and guest-written: each
// handler checks lengths and offsets before it touches a buffer.
#include <string.h>
#include <time.h>

#include <glib.h>

#include "hw/cxl/cxl.h"
#include "hw/cxl/cxl_switch_cci.h"
#include "hw/cxl/cxl_type3.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci/pcie_regs.h"
#include "hw/pci/pci_regs.h"
#include "hw/core/resettable.h"
#include "util/log.h"

// Turns an opcode and its payload into a handler call through a 256 by 256 table held in the
// CXLCCI, which the initialisers near the end fill from static rows. cxl_process_cci_message
// checks length, busy state and media state, runs the handler, and starts the background timer
// when the answer is CXL_MBOX_BG_STARTED. Long operations share cci->bg: the handler sets the
// runtime, the dispatcher the start time, and bg_timercb the progress and completion. A nonzero
// runtime marks the interface as busy. Tunnelled messages enter the same dispatcher again on
// another CXLCCI, through cxl_answer_cci_message.
static const uint8_t cel_uuid[16] = {0x0d, 0xa9, 0xc0, 0xb5, 0xbf, 0x41, 0x4b, 0x78,
                                     0x8f, 0x79, 0x96, 0xb1, 0x62, 0x3b, 0x3f, 0x17};

// Capacities are reported in units of 256 MiB, so a size must be a whole multiple of this or the
// division would drop the remainder; capacities_aligned checks that.
#define CXL_CAPACITY_MULTIPLIER (256ull << 20)

// The high byte is the command set and the low byte the command, and both index cxl_cmd_set:
// 0x4302 is found at [0x43][0x02].
enum {
    INFOSTAT_IDENTIFY = 0x0001,
    BACKGROUND_OPERATION_STATUS = 0x0002,
    GET_RESPONSE_MSG_LIMIT = 0x0003,
    SET_RESPONSE_MSG_LIMIT = 0x0004,
    BACKGROUND_OPERATION_ABORT = 0x0005,
    EVENTS_GET_RECORDS = 0x0100,
    EVENTS_CLEAR_RECORDS = 0x0101,
    EVENTS_GET_INTERRUPT_POLICY = 0x0102,
    EVENTS_SET_INTERRUPT_POLICY = 0x0103,
    FIRMWARE_UPDATE_GET_INFO = 0x0200,
    FIRMWARE_UPDATE_TRANSFER = 0x0201,
    FIRMWARE_UPDATE_ACTIVATE = 0x0202,
    TIMESTAMP_GET = 0x0300,
    TIMESTAMP_SET = 0x0301,
    LOGS_GET_SUPPORTED = 0x0400,
    LOGS_GET_LOG = 0x0401,
    IDENTIFY_MEMORY_DEVICE = 0x4000,
    CCLS_GET_PARTITION_INFO = 0x4100,
    CCLS_GET_LSA = 0x4102,
    CCLS_SET_LSA = 0x4103,
    HEALTH_INFO_ALERTS_GET_ALERT_CONFIG = 0x4201,
    HEALTH_INFO_ALERTS_SET_ALERT_CONFIG = 0x4202,
    MEDIA_AND_POISON_GET_POISON_LIST = 0x4300,
    MEDIA_AND_POISON_INJECT_POISON = 0x4301,
    MEDIA_AND_POISON_CLEAR_POISON = 0x4302,
    MEDIA_AND_POISON_SCAN_MEDIA = 0x4304,
    SANITIZE_OVERWRITE = 0x4400,
    MEDIA_OPERATIONS = 0x4402,
    GET_SECURITY_STATE = 0x4500,
    IDENTIFY_SWITCH_DEVICE = 0x5100,
    SWITCH_PHYSICAL_PORT_STATS = 0x5101,
    SWITCH_PHYSICAL_PORT_CONTROL = 0x5102,
    TUNNEL_MANAGEMENT_COMMAND = 0x5300,
};

// ld takes a pointer and a width in bytes; st takes a pointer, a value and a width. The width must
// match the field in the payload, since some fields are 3 bytes wide.
#define ld cxl_le_get
#define st cxl_le_put

// ---------------------------------------------------------------------------
// Generic commands

#define CMD(name) \
    static int cmd_##name(const CXLCommandEntry *cmd, const uint8_t *in, size_t len_in, \
                          uint8_t *out, size_t *len_out, CXLCCI *cci)
// Handlers share one signature so that they fit one table; this keeps the compiler quiet about the
// parameters a given handler ignores.
#define UNUSED_ARGS (void)cmd, (void)in, (void)len_in, (void)out, (void)len_out, (void)cci

// Stops the running background operation by removing its timer, so bg_timercb never applies the
// completion work. An operation past 84 percent is left to finish, and the answer is still
// success; the same holds when nothing is running.
CMD(bg_op_abort)
{
    UNUSED_ARGS;
    uint16_t last = cci->bg.opcode;
    // The last started opcode decides whether an abort is supported, by the effect bits of its own
    // table entry.
    if (!(cci->cxl_cmd_set[last >> 8][last & 0xFF].effect & CXL_MBOX_BACKGROUND_OPERATION_ABORT)) {
        return CXL_MBOX_REQUEST_ABORT_NOTSUP;
    }
    pthread_mutex_lock(&cci->bg.lock);
    // Progress is tested under the lock because bg_timercb changes the same fields. At 84 percent
    // the abort still takes effect, at 85 it does not.
    if (cci->bg.runtime && cci->bg.complete_pct <= 84) {
        timer_del(&cci->bg.timer);
        cci->bg.aborted = true;
        cci->bg.ret_code = CXL_MBOX_ABORTED;
        cci->bg.starttime = 0;
        // Clearing the runtime ends the busy state, so the dispatcher accepts background commands
        // again.
        cci->bg.runtime = 0;
    }
    pthread_mutex_unlock(&cci->bg.lock);
    return CXL_MBOX_SUCCESS;
}

// Describes the device behind the interface in 18 bytes. A type-3 device also reports its
// subsystem IDs; for other devices those bytes stay zero and the serial number is read from the
// "sn" property.
CMD(identify)
{
    UNUSED_ARGS;
    if (!cci->d) return CXL_MBOX_INTERNAL_ERROR;
    PCIDevice *pd = PCI_DEVICE(cci->d);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(pd);
    memset(out, 0, 18);
    st(out, pc->vendor_id, 2);
    st(out + 2, pc->device_id, 2);
    if (object_dynamic_cast(OBJECT(pd), TYPE_CXL_TYPE3)) {
        st(out + 4, pci_get_word(pd->config + PCI_SUBSYSTEM_VENDOR_ID), 2);
        st(out + 6, pci_get_word(pd->config + PCI_SUBSYSTEM_ID), 2);
        st(out + 8, CXL_TYPE3(pd)->sn, 8);
        out[17] = 3;
    } else {
        st(out + 8, object_property_get_uint(OBJECT(pd), "sn", nullptr), 8);
        out[17] = 0;
    }
    // The size is sent as its base-2 logarithm, found from the highest set bit: 512 gives 63 - 54
    // = 9. payload_max must not be zero, as __builtin_clzll is undefined for it.
    out[16] = (uint8_t)(63 - __builtin_clzll(cci->payload_max));
    *len_out = 18;
    return CXL_MBOX_SUCCESS;
}

CMD(get_response_msg_limit)
{
    UNUSED_ARGS;
    out[0] = (uint8_t)(63 - __builtin_clzll(cci->payload_max));
    *len_out = 1;
    return CXL_MBOX_SUCCESS;
}

// Takes the new limit as an exponent from 8 to 10, that is 256 to 1024 bytes. The new payload_max
// applies at once to the size checks of later commands on this interface.
CMD(set_response_msg_limit)
{
    UNUSED_ARGS;
    if (in[0] < 8 || in[0] > 10) {
        return CXL_MBOX_INVALID_INPUT;
    }
    cci->payload_max = (size_t)1 << in[0];
    out[0] = in[0];
    *len_out = 1;
    return CXL_MBOX_SUCCESS;
}

// Reports the state of the last background operation. Opcode and return code remain readable after
// it ends, because completion and abort clear just the timing fields.
CMD(bg_op_status)
{
    UNUSED_ARGS;
    pthread_mutex_lock(&cci->bg.lock);
    memset(out, 0, 8);
    // Bit 0 says an operation is running and the upper seven bits hold the percentage: 42 percent
    // and running gives 42 * 2 + 1 = 85.
    out[0] = (uint8_t)(cci->bg.complete_pct * 2 + (cci->bg.runtime ? 1 : 0));
    st(out + 2, cci->bg.opcode, 2);
    st(out + 4, cci->bg.ret_code, 2);
    pthread_mutex_unlock(&cci->bg.lock);
    *len_out = 8;
    return CXL_MBOX_SUCCESS;
}

// Announces a single log, the command effects log, with its size in bytes at 4 per entry. The UUID
// sent here is the one logs_get_log expects back.
CMD(logs_get_supported)
{
    UNUSED_ARGS;
    memset(out, 0, 28);
    st(out, 1, 2);
    memcpy(out + 8, cel_uuid, 16);
    st(out + 24, 4 * cci->cel_size, 4);
    *len_out = 28;
    return CXL_MBOX_SUCCESS;
}

CMD(logs_get_log)
{
    UNUSED_ARGS;
    // Both fields are 32 bits wide but held in 64, so their sum below cannot wrap.
    uint64_t offset = ld(in + 16, 4), length = ld(in + 20, 4);
    if (length > cci->payload_max) {
        return CXL_MBOX_INVALID_INPUT;
    }
    if (memcmp(in, cel_uuid, 16)) {
        return CXL_MBOX_INVALID_LOG;
    }
    // 0x40000 bytes is 4 bytes for each of the 65536 possible opcodes.
    if (offset + length >= 0x40000) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // The CEL as bytes: {opcode, effects} little-endian pairs.
    for (uint64_t i = 0; i < length; i++) {
        // The range may start or end inside an entry, so each byte is worked out on its own.
        // Offset 6 falls in entry 1 (6 / 4) at byte 2 (6 % 4), which is the low byte of that
        // entry's effects.
        uint64_t b = offset + i;
        uint64_t e = b / 4;
        uint8_t v = 0;
        // Bytes beyond the last entry read as zero, so a range past the end of the log is not an
        // error.
        if (e < cci->cel_size) {
            uint32_t word = cci->cel_log[e].opcode | (uint32_t)cci->cel_log[e].effect << 16;
            v = (uint8_t)(word >> (8 * (b % 4)));
        }
        out[i] = v;
    }
    *len_out = length;
    return CXL_MBOX_SUCCESS;
}

CMD(timestamp_get)
{
    UNUSED_ARGS;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) return CXL_MBOX_INTERNAL_ERROR;
    st(out, cxl_device_get_timestamp(s), 8);
    *len_out = 8;
    return CXL_MBOX_SUCCESS;
}

// Stores the host's time together with the virtual clock at this moment, so that time elapsed
// since the set can be added to the host's value.
CMD(timestamp_set)
{
    UNUSED_ARGS;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) return CXL_MBOX_INTERNAL_ERROR;
    s->timestamp.set = true;
    s->timestamp.host_set = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    s->timestamp.last_set = ld(in, 8);
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Events

CMD(events_get_records)
{
    UNUSED_ARGS;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) return CXL_MBOX_INTERNAL_ERROR;
    uint8_t type = in[0];
    // The type indexes event_logs, so it must be checked before the log is touched.
    if (type >= CXL_EVENT_TYPE_MAX) {
        return CXL_MBOX_INVALID_INPUT;
    }
    CXLEventLog *log = &s->event_logs[type];
    // The reply is a 32-byte header followed by whole records; a record that would not fit in the
    // payload is held back.
    size_t max_recs = (cci->payload_max - 32) / CXL_EVENT_RECORD_SIZE;
    size_t n = log->count < max_recs ? log->count : max_recs;
    memset(out, 0, 32);
    uint8_t flags = 0;
    if (log->count) flags |= 1 << 1;  // more records: the log is not empty until cleared
    // Overflow count and both timestamps are filled in just when records were lost; otherwise
    // those bytes stay zero from the memset.
    if (log->overflow_err_count) {
        flags |= 1 << 0;
        st(out + 2, log->overflow_err_count, 2);
        st(out + 4, log->first_overflow_timestamp, 8);
        st(out + 12, log->last_overflow_timestamp, 8);
    }
    out[0] = flags;
    st(out + 20, n, 2);
    for (size_t i = 0; i < n; i++) {
        memcpy(out + 32 + CXL_EVENT_RECORD_SIZE * i, log->records[i], CXL_EVENT_RECORD_SIZE);
    }
    *len_out = 32 + CXL_EVENT_RECORD_SIZE * n;
    return CXL_MBOX_SUCCESS;
}

// Removes the oldest records whose handles the host lists, in log order. The handles are all
// checked before anything moves, so one bad handle leaves the log untouched.
CMD(events_clear_records)
{
    UNUSED_ARGS;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) return CXL_MBOX_INTERNAL_ERROR;
    // The first test makes in[2] readable for the second. With 3 handles the payload needs 6 + 2 *
    // 3 = 12 bytes.
    if (len_in < 6 || len_in < 6 + 2 * (size_t)in[2]) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint8_t type = in[0], nr = in[2];
    if (type >= CXL_EVENT_TYPE_MAX) {
        return CXL_MBOX_INVALID_INPUT;
    }
    CXLEventLog *log = &s->event_logs[type];
    // Bounds the loop below, which reads one stored record per handle.
    if (nr > log->count) {
        return CXL_MBOX_INVALID_INPUT;
    }
    for (unsigned i = 0; i < nr; i++) {
        uint16_t h = (uint16_t)ld(in + 6 + 2 * i, 2);
        // The handle sits at byte 20 of a stored record. Zero is refused as a handle, and handle i
        // must belong to record i, so records cannot be cleared out of order or with gaps.
        if (!h || h != (uint16_t)ld(log->records[i] + 20, 2)) {
            return CXL_MBOX_INVALID_INPUT;
        }
    }
    if (nr) {
        // The remaining records slide to the front because records[0] must be the oldest. The
        // ranges can overlap, hence memmove.
        memmove(log->records[0], log->records[nr],
                (size_t)(log->count - nr) * CXL_EVENT_RECORD_SIZE);
        log->count -= nr;
        // Once the host has made room, the overflow report starts afresh.
        log->overflow_err_count = 0;
        log->first_overflow_timestamp = 0;
        log->last_overflow_timestamp = 0;
    }
    // The status for this log type is dropped when the log is empty, also when the request named
    // no handles.
    if (!log->count) {
        cxl_event_set_status(s, type, false);
    }
    *len_out = 0;
    return CXL_MBOX_SUCCESS;
}

CMD(events_get_interrupt_policy)
{
    UNUSED_ARGS;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) return CXL_MBOX_INTERNAL_ERROR;
    for (int i = 0; i < 4; i++) {
        CXLEventLog *log = &s->event_logs[i];
        // The low bits carry the mode, where 1 means enabled, and the upper four bits the vector:
        // vector 2 gives 2 * 16 + 1 = 33. A disabled log reports 0 without its vector.
        out[i] = log->irq_enabled ? (uint8_t)(log->irq_vec * 16 + 1) : 0;
    }
    // The fifth log reports just its enable bit, with no vector.
    out[4] = s->event_logs[4].irq_enabled ? 1 : 0;
    *len_out = 5;
    return CXL_MBOX_SUCCESS;
}

// Enables a log's interrupt when the low two bits of its byte are 1 and disables it for other
// values. The vector is not taken from the host.
CMD(events_set_interrupt_policy)
{
    UNUSED_ARGS;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) return CXL_MBOX_INTERNAL_ERROR;
    if (len_in < 4) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    for (int i = 0; i < 4; i++) {
        s->event_logs[i].irq_enabled = (in[i] & 3) == 1;
    }
    // The fifth byte is optional; with a 4-byte payload the fifth log keeps its setting.
    if (len_in >= 5) {
        s->event_logs[4].irq_enabled = (in[4] & 3) == 1;
    }
    *len_out = 0;
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Firmware

static bool capacities_aligned(CXLType3Dev *ct3d)
{
    return !(ct3d->vmem_size % CXL_CAPACITY_MULTIPLIER) &&
           !(ct3d->pmem_size % CXL_CAPACITY_MULTIPLIER) &&
           !(ct3d->dc.total_capacity % CXL_CAPACITY_MULTIPLIER);
}

CMD(fw_get_info)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d || !capacities_aligned(ct3d)) return CXL_MBOX_INTERNAL_ERROR;
    memset(out, 0, 80);
    out[0] = 2;
    // Active slot in bits 0 to 2, staged slot in bits 3 to 5: active 1 and staged 2 give 2 << 3 |
    // 1 = 17. Slots count from 1, so a staged value of 0 means none.
    out[1] = (uint8_t)((cci->fw.staged_slot & 7) << 3 | (cci->fw.active_slot & 7));
    out[2] = 1;
    // The slot array counts from 0 while slot numbers count from 1. A slot without an image leaves
    // its 16-byte version field zero.
    if (cci->fw.slot[0]) memcpy(out + 16, "BWFW VERSION 0", 14);
    if (cci->fw.slot[1]) memcpy(out + 32, "BWFW VERSION 1", 14);
    *len_out = 80;
    return CXL_MBOX_SUCCESS;
}

// Parts of an image are checked and acknowledged; the bytes are not kept.
CMD(fw_transfer)
{
    UNUSED_ARGS;
    if (len_in < 128) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint8_t action = in[0], slot = in[1];
    // The offset arrives in units of 128 bytes, and the image data begins after a 128-byte header.
    // An offset field of 2 means byte 256 of the image.
    uint64_t offset = ld(in + 4, 4) * 128, length = len_in - 128;
    // Action 4 abandons the transfer. It answers success, not a background start, so no timer
    // runs.
    if (action == 4) {
        cci->fw.transferring = false;
        return CXL_MBOX_SUCCESS;
    }
    // The whole image must stay within 32 MiB.
    if (offset + length > 0x2000000) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // While a multi-part transfer is open, a full image (0) or a new first part (1) is refused,
    // and 2 and 3 carry it on. Without an open transfer 2 and 3 have nothing to continue.
    if (cci->fw.transferring) {
        if (action == 0 || action == 1) {
            return CXL_MBOX_FW_XFER_IN_PROGRESS;
        }
        // More than 30 seconds between parts ends the transfer. This is wall-clock time, measured
        // from the completion of the previous part in bg_timercb, whereas the background runtime
        // uses the virtual clock.
        if (time(nullptr) - cci->fw.last_partxfer > 30) {
            cci->fw.transferring = false;
            return CXL_MBOX_INVALID_INPUT;
        }
    } else if (action == 2 || action == 3) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // A part may repeat the previous one exactly or start at or after its end. After offset 0 with
    // length 256, a part at 128 is refused, while 256, or 0 with length 256 again, is accepted.
    if ((action == 2 || action == 3) &&
        (offset != cci->fw.prev_offset || length != cci->fw.prev_len) &&
        offset < cci->fw.prev_offset + cci->fw.prev_len) {
        return CXL_MBOX_FW_XFER_OUT_OF_ORDER;
    }
    switch (action) {
    case 0:
    case 3:
        // The slot matters when the image becomes complete, so it is checked for actions 0 and 3.
        // The active slot cannot be overwritten.
        if ((slot != 1 && slot != 2) || slot == cci->fw.active_slot) {
            return CXL_MBOX_INVALID_SLOT;
        }
        break;
    case 1:
        if (offset) {
            return CXL_MBOX_INVALID_INPUT;
        }
        cci->fw.transferring = true;
        cci->fw.prev_offset = 0;
        cci->fw.prev_len = length;
        break;
    case 2:
        cci->fw.prev_offset = offset;
        cci->fw.prev_len = length;
        break;
    default:
        return CXL_MBOX_INVALID_INPUT;
    }
    // Set after the last check, because a nonzero runtime makes the interface busy. The dispatcher
    // adds the start time once it sees the return code. A whole image takes 10 seconds, a part 2.
    cci->bg.runtime = action == 0 ? 10 * 1000 : 2 * 1000;
    // bg_timercb reads action and slot on completion, and marks the slot as filled only then.
    cci->fw.curr_action = action;
    cci->fw.curr_slot = slot;
    *len_out = 0;
    return CXL_MBOX_BG_STARTED;
}

// Switches to a filled slot that is not the active one: action 0 at once, action 1 by recording it
// as staged. It answers success directly, so no timer runs, though its effect bits still make it
// wait for a running background operation.
CMD(fw_activate)
{
    UNUSED_ARGS;
    uint8_t action = in[0], slot = in[1];
    // The range test comes first, so slot - 1 is a valid index in the last one.
    if (slot == 0 || slot > 2 || slot == cci->fw.active_slot || !cci->fw.slot[slot - 1]) {
        return CXL_MBOX_INVALID_SLOT;
    }
    if (action == 0) {
        cci->fw.active_slot = slot;
    } else if (action == 1) {
        cci->fw.staged_slot = slot;
    } else {
        return CXL_MBOX_INVALID_INPUT;
    }
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Memory device commands

CMD(identify_memdev)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d || !capacities_aligned(ct3d)) return CXL_MBOX_INTERNAL_ERROR;
    memset(out, 0, 69);
    // The text is 15 characters long, so with its terminator it fills the 16-byte field exactly.
    snprintf((char *)out, 16, "BWFW VERSION %02d", 0);
    // The total is volatile plus persistent memory; dynamic capacity is not counted. A 4 GiB
    // device reports 16.
    st(out + 16, (ct3d->vmem_size + ct3d->pmem_size) / CXL_CAPACITY_MULTIPLIER, 8);
    st(out + 24, ct3d->vmem_size / CXL_CAPACITY_MULTIPLIER, 8);
    st(out + 32, ct3d->pmem_size / CXL_CAPACITY_MULTIPLIER, 8);
    st(out + 56, cxl_type3_lsa_size(ct3d), 4);
    st(out + 60, CXL_POISON_LIST_LIMIT, 3);
    st(out + 67, 8, 2);
    *len_out = 69;
    return CXL_MBOX_SUCCESS;
}

// Fills in the volatile and persistent sizes and leaves the last 16 bytes of the reply zero.
CMD(ccls_get_partition_info)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d || !capacities_aligned(ct3d)) return CXL_MBOX_INTERNAL_ERROR;
    memset(out, 0, 32);
    st(out, ct3d->vmem_size / CXL_CAPACITY_MULTIPLIER, 8);
    st(out + 8, ct3d->pmem_size / CXL_CAPACITY_MULTIPLIER, 8);
    *len_out = 32;
    return CXL_MBOX_SUCCESS;
}

CMD(ccls_get_lsa)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    // Both are 32-bit values in 64-bit variables, so offset + length cannot wrap past the size
    // check.
    uint64_t offset = ld(in, 4), length = ld(in + 4, 4);
    // The reply must also fit the payload it is written into.
    if (offset + length > cxl_type3_lsa_size(ct3d) || length > cci->payload_max ||
        length > CXL_MAILBOX_MAX_PAYLOAD_SIZE) {
        return CXL_MBOX_INVALID_INPUT;
    }
    cxl_type3_lsa_read(ct3d, out, length, offset);
    *len_out = length;
    return CXL_MBOX_SUCCESS;
}

// The data follows an 8-byte header and its length comes from the message size, so there is no
// length field to disagree with. A payload of 8 bytes is a write of length zero.
CMD(ccls_set_lsa)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    if (len_in < 8) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint64_t offset = ld(in, 4), length = len_in - 8;
    if (offset + length > cxl_type3_lsa_size(ct3d)) {
        return CXL_MBOX_INVALID_INPUT;
    }
    cxl_type3_lsa_write(ct3d, in + 8, length, offset);
    *len_out = 0;
    return CXL_MBOX_SUCCESS;
}

CMD(get_alert_config)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    const CXLAlertConfig *a = &ct3d->alert_config;
    out[0] = a->valid_alerts;
    out[1] = a->enable_alerts;
    out[2] = a->life_used_crit_alert_thresh;
    out[3] = a->life_used_warn_thresh;
    st(out + 4, a->over_temp_crit_alert_thresh, 2);
    st(out + 6, a->under_temp_crit_alert_thresh, 2);
    st(out + 8, a->over_temp_warn_thresh, 2);
    st(out + 10, a->under_temp_warn_thresh, 2);
    st(out + 12, a->cor_vmem_err_warn_thresh, 2);
    st(out + 14, a->cor_pmem_err_warn_thresh, 2);
    *len_out = 16;
    return CXL_MBOX_SUCCESS;
}

// Changes just the warnings whose bit is set in the valid mask. A warning must come before its
// critical alert: the life-used and over-temperature limits below the critical value, the
// under-temperature limit above it.
CMD(set_alert_config)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    CXLAlertConfig *a = &ct3d->alert_config;
    uint8_t valid = in[0], enable = in[1];
    uint8_t life_warn = in[2];
    uint16_t over_warn = (uint16_t)ld(in + 4, 2), under_warn = (uint16_t)ld(in + 6, 2);
    uint16_t vmem_warn = (uint16_t)ld(in + 8, 2), pmem_warn = (uint16_t)ld(in + 10, 2);
    for (int bit = 0; bit < 5; bit++) {
        if (!(valid & (1u << bit))) {
            continue;
        }
        switch (bit) {
        case 0:
            // Equality is refused as well: with a critical threshold of 75, a warning at 74 is
            // accepted and one at 75 is not.
            if (life_warn >= a->life_used_crit_alert_thresh) return CXL_MBOX_INVALID_INPUT;
            a->life_used_warn_thresh = life_warn;
            break;
        case 1:
            if (over_warn >= a->over_temp_crit_alert_thresh) return CXL_MBOX_INVALID_INPUT;
            a->over_temp_warn_thresh = over_warn;
            break;
        case 2:
            if (under_warn <= a->under_temp_crit_alert_thresh) return CXL_MBOX_INVALID_INPUT;
            a->under_temp_warn_thresh = under_warn;
            break;
        case 3:
            a->cor_vmem_err_warn_thresh = vmem_warn;
            break;
        case 4:
            a->cor_pmem_err_warn_thresh = pmem_warn;
            break;
        }
        // Copies this bit alone from the request. With enable_alerts 0b00011, bit 1 valid and
        // enable 0, the result is 0b00001, and bit 0 is kept.
        a->enable_alerts = (uint8_t)((a->enable_alerts & ~(1u << bit)) | (enable & (1u << bit)));
    }
    return CXL_MBOX_SUCCESS;
}

CMD(get_security_state)
{
    UNUSED_ARGS;
    memset(out, 0, 4);
    *len_out = 4;
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Poison

static void poison_add_head(CXLType3Dev *ct3d, uint64_t start, uint64_t length, uint8_t type)
{
    memmove(&ct3d->poison_list[1], &ct3d->poison_list[0],
            ct3d->poison_list_cnt * sizeof(CXLPoison));
    ct3d->poison_list[0] = CXLPoison{start, length, type};
    ct3d->poison_list_cnt++;
}

// Closes the gap left by entry i, keeping the order of the others. i must be below
// poison_list_cnt, or the moved length would wrap.
static void poison_remove(CXLType3Dev *ct3d, unsigned i)
{
    memmove(&ct3d->poison_list[i], &ct3d->poison_list[i + 1],
            (ct3d->poison_list_cnt - i - 1) * sizeof(CXLPoison));
    ct3d->poison_list_cnt--;
}

// Returns the parts of the list that fall inside the requested range, clipped to it. Start must be
// a multiple of 64 and the length counts 64-byte units.
CMD(get_poison_list)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t start = ld(in, 8), units = ld(in + 8, 8);
    if (start % 64) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // Saturating: a guest range may reach past 2^64.
    uint64_t len = units > (UINT64_MAX >> 6) ? UINT64_MAX : units * 64;
    uint64_t end = start + len < start ? UINT64_MAX : start + len;
    const unsigned max_records = (CXL_MAILBOX_MAX_PAYLOAD_SIZE - 32) / 16;
    memset(out, 0, 32);
    unsigned n = 0;
    bool more = false;
    for (unsigned i = 0; i < ct3d->poison_list_cnt; i++) {
        const CXLPoison *p = &ct3d->poison_list[i];
        uint64_t pend = p->start + p->length;
        // Ranges are half-open, so an entry that merely touches the start or end of the request
        // does not count.
        if (pend <= start || p->start >= end) {
            continue;
        }
        // Tested after the overlap check, so the flag is raised only when a further matching entry
        // was left out.
        if (n == max_records) {
            more = true;
            break;
        }
        uint64_t s = p->start > start ? p->start : start;
        uint64_t e = pend < end ? pend : end;
        // Aligning to 64 frees the low bits of the address, and the record stores the type in the
        // lowest three.
        s &= ~63ull;
        uint8_t *r = out + 32 + 16 * n;
        st(r, s | (p->type & 7), 8);
        // The length goes out in 64-byte units. An entry at 0x1000 of 256 bytes, asked for from
        // 0x1040 with 2 units, gives s = 0x1040, e = 0x10C0 and a length of 2.
        st(r + 8, (e - s) / 64, 4);
        st(r + 12, 0, 4);
        n++;
    }
    // Bit 0 says that more entries match, bit 1 that the list has overflowed, and bit 2 that a
    // media scan is running.
    uint8_t flags = (more ? 1 : 0) | (cxl_type3_scan_running(ct3d) ? 1 << 2 : 0);
    if (ct3d->poison_list_overflowed) {
        flags |= 1 << 1;
        st(out + 2, ct3d->poison_list_overflow_ts, 8);
    }
    out[0] = flags;
    st(out + 10, n, 2);
    *len_out = 32 + 16 * n;
    return CXL_MBOX_SUCCESS;
}

// Adds one 64-byte entry of type 3 to the poison list. An address already covered by an entry
// succeeds without a second one, so repeated injection does not use up the list.
CMD(inject_poison)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t dpa = ld(in, 8);
    for (unsigned i = 0; i < ct3d->poison_list_cnt; i++) {
        const CXLPoison *p = &ct3d->poison_list[i];
        if (dpa >= p->start && dpa + 64 <= p->start + p->length) {
            return CXL_MBOX_SUCCESS;
        }
    }
    // The list stays as it is while a scan runs, and the guest still gets success.
    if (cxl_type3_scan_running(ct3d)) {
        return CXL_MBOX_SUCCESS;
    }
    if (ct3d->poison_list_cnt == CXL_POISON_LIST_LIMIT) {
        return CXL_MBOX_INJECT_POISON_LIMIT;
    }
    poison_add_head(ct3d, dpa, 64, 3);
    return CXL_MBOX_SUCCESS;
}

// Writes 64 bytes of fresh data and takes that cacheline off the poison list. An entry larger than
// the line is split, so what lies before and after it stays poisoned.
CMD(clear_poison)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t dpa = ld(in, 8);
    uint64_t capacity = ct3d->static_mem_size + ct3d->dc.total_capacity;
    // The first test keeps the subtraction from wrapping. With a capacity of 128, address 64 is
    // the last one accepted.
    if (dpa > capacity || capacity - dpa < 64) {
        return CXL_MBOX_INVALID_PA;
    }
    // The data is written before the list changes, so a failed write leaves the poison recorded.
    if (!cxl_type3_set_cacheline(ct3d, dpa, in + 8)) {
        return CXL_MBOX_INTERNAL_ERROR;
    }
    if (cxl_type3_scan_running(ct3d)) {
        return CXL_MBOX_SUCCESS;
    }
    for (unsigned i = 0; i < ct3d->poison_list_cnt; i++) {
        // A copy, because the removal and insertions below shift the entries in the array.
        CXLPoison p = ct3d->poison_list[i];
        if (dpa < p.start || dpa >= p.start + p.length) {
            continue;
        }
        // Removing first frees one place, so the piece in front of the line fits even when the
        // list was full.
        poison_remove(ct3d, i);
        if (dpa > p.start) {
            poison_add_head(ct3d, p.start, dpa - p.start, p.type);
        }
        // For an entry at 0x1000 of 192 bytes, clearing 0x1040 leaves 64 bytes at 0x1000 and 64 at
        // 0x1080. This second piece can find the list full; it is then dropped, and the overflow
        // flag tells the host.
        if (dpa + 64 < p.start + p.length) {
            if (ct3d->poison_list_cnt == CXL_POISON_LIST_LIMIT) {
                // The timestamp keeps the time of the first overflow, so later ones do not replace
                // it.
                if (!ct3d->poison_list_overflowed) {
                    ct3d->poison_list_overflowed = true;
                    ct3d->poison_list_overflow_ts =
                        cxl_device_get_timestamp(&ct3d->cxl_dstate);
                }
            } else {
                poison_add_head(ct3d, dpa + 64, p.start + p.length - dpa - 64, p.type);
            }
        }
        break;
    }
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sanitize

uint64_t cxl_op_duration_ms(uint64_t total_mem_mib)
{
    static const struct {
        uint64_t mib, secs;
    } table[] = {{512, 4},      {1024, 8},      {2048, 15},      {4096, 30},    {8192, 60},
                 {16384, 120},  {32768, 240},   {65536, 480},    {131072, 900}, {262144, 1800},
                 {524288, 3600}, {1048576, 7200}};
    for (const auto &t : table) {
        if (total_mem_mib <= t.mib) return t.secs * 1000;
    }
    return 14400 * 1000;
}

// Starts the wipe but does not do it: bg_timercb clears the memory when the runtime is over. Media
// status 3 makes the dispatcher refuse the commands in media_disabled_blocks until then.
CMD(sanitize_overwrite)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    // The shift turns bytes into MiB, the unit of the duration table.
    cci->bg.runtime = cxl_op_duration_ms((ct3d->vmem_size + ct3d->pmem_size) >> 20);
    cxl_memdev_set_media_status(&ct3d->cxl_dstate, 3);
    return CXL_MBOX_BG_STARTED;
}

// ---------------------------------------------------------------------------
// Switch

static PCIBus *usp_sec_bus(CXLCCI *cci)
{
    if (!cci->d || !object_dynamic_cast(OBJECT(cci->d), "cxl-upstream")) return nullptr;
    return pci_bridge_get_sec_bus(PCI_BRIDGE(cci->d));
}

static bool is_dsp(PCIDevice *d) { return d && object_dynamic_cast(OBJECT(d), "cxl-downstream"); }

CMD(identify_switch_device)
{
    UNUSED_ARGS;
    PCIBus *bus = usp_sec_bus(cci);
    if (!bus) return CXL_MBOX_INTERNAL_ERROR;
    memset(out, 0, 73);
    if (cci->intf && object_dynamic_cast(OBJECT(cci->intf), TYPE_PCIE_PORT)) {
        out[0] = PCIE_PORT(cci->intf)->port;
    }
    // Starts at 1 for the upstream port, which is not on the bus that the loop walks.
    unsigned ports = 1;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *d = bus->devices[devfn];
        if (is_dsp(d)) {
            uint8_t pn = PCIE_PORT(d)->port;
            // One bit per port number in the 32 bytes from offset 4: port 10 sets bit 2 of byte 4
            // + 1 = 5. An 8-bit port number cannot reach past byte 35.
            out[4 + pn / 8] |= (uint8_t)(1u << (pn % 8));
            ports++;
        }
    }
    uint8_t usp_pn = PCIE_PORT(cci->d)->port;
    out[4 + usp_pn / 8] |= (uint8_t)(1u << (usp_pn % 8));
    out[2] = (uint8_t)ports;
    out[3] = 1;
    out[36] = 1;
    st(out + 68, ports, 2);
    st(out + 70, ports, 2);
    out[72] = 4;
    *len_out = 73;
    return CXL_MBOX_SUCCESS;
}

// The downstream port with port number `pn` below the switch, or the
// upstream port itself.
static PCIDevice *switch_port(CXLCCI *cci, PCIBus *bus, uint8_t pn)
{
    PCIDevice *usp = PCI_DEVICE(cci->d);
    if (PCIE_PORT(usp)->port == pn) return usp;
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        PCIDevice *d = bus->devices[devfn];
        if (is_dsp(d) && PCIE_PORT(d)->port == pn) return d;
    }
    return nullptr;
}

// The request is a count followed by that many port numbers, and the reply has 16 bytes for each.
// One unknown port fails the whole request, and since the reply length is set last, it stays at
// the dispatcher's zero.
CMD(switch_physical_port_stats)
{
    UNUSED_ARGS;
    PCIBus *bus = usp_sec_bus(cci);
    if (!bus) return CXL_MBOX_INTERNAL_ERROR;
    if (len_in < 1) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    size_t n = in[0];
    if (len_in < 1 + n) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    // With a payload of 512 bytes up to 31 ports fit, as 4 + 16 * 31 = 500.
    if (4 + 16 * n > cci->payload_max) {
        return CXL_MBOX_INVALID_INPUT;
    }
    memset(out, 0, 4 + 16 * n);
    out[0] = (uint8_t)n;
    for (size_t i = 0; i < n; i++) {
        uint8_t pn = in[1 + i];
        PCIDevice *port = switch_port(cci, bus, pn);
        if (!port) {
            return CXL_MBOX_INVALID_INPUT;
        }
        // The link registers are read relative to the PCI Express capability, so a port without
        // one has nothing to report.
        if (!port->exp.exp_cap) {
            return CXL_MBOX_INTERNAL_ERROR;
        }
        const uint8_t *cap = port->config + port->exp.exp_cap;
        uint32_t lnkcap = pci_get_long(cap + PCI_EXP_LNKCAP);
        uint16_t lnksta = pci_get_word(cap + PCI_EXP_LNKSTA);
        uint32_t lnkcap2 = pci_get_long(cap + PCI_EXP_LNKCAP2);
        uint16_t lnksta2 = pci_get_word(cap + PCI_EXP_LNKSTA2);
        bool upstream = port == PCI_DEVICE(cci->d);
        uint8_t *r = out + 4 + 16 * i;
        r[0] = pn;
        r[1] = upstream ? 4 : 3;
        if (!upstream) {
            // A downstream port has one device directly below it, at devfn 0, and the kind of that
            // device decides the fields here.
            PCIDevice *below = pci_bridge_get_sec_bus(PCI_BRIDGE(port))->devices[0];
            if (below && object_dynamic_cast(OBJECT(below), TYPE_CXL_TYPE3)) {
                r[2] = (uint8_t)(2 + ((lnksta2 >> 10) & 1));  // flit mode
                r[4] = 5;
            } else if (below) {
                r[4] = 1;
            }
            r[5] = 6;
        } else {
            r[5] = 6;
        }
        // Widths are in bits 4 to 9 and speeds in bits 0 to 3 of the link registers. A status of
        // 0x0103 means width 16 and speed 3.
        r[6] = (uint8_t)((lnkcap >> 4) & 0x3F);
        r[7] = (uint8_t)((lnksta >> 4) & 0x3F);
        r[8] = (uint8_t)((lnkcap2 >> 1) & 0x7F);
        r[9] = (uint8_t)(lnkcap & 0xF);
        r[10] = (uint8_t)(lnksta & 0xF);
        r[11] = 7;
        r[12] = 0;
        st(r + 13, 2, 2);
        r[15] = 3;
    }
    *len_out = 4 + 16 * n;
    return CXL_MBOX_SUCCESS;
}

// PERST of a port: asserting holds the port (and what is below it) in
// reset, and PERST counts as issued 100 ms of virtual time later; only
// then can it be de-asserted. A PPB reset is refused the same way.
CMD(switch_physical_port_control)
{
    UNUSED_ARGS;
    PCIBus *bus = usp_sec_bus(cci);
    if (!bus) return CXL_MBOX_INTERNAL_ERROR;
    PCIDevice *port = switch_port(cci, bus, in[0]);
    if (!port) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // Reset state is kept per port number in the interface, so it outlasts the command that
    // changed it.
    auto *pc = &cci->perst[in[0]];
    int64_t now = yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    // Asserted at 5000 ms, the reset counts as issued from 5100 ms on; at 5099 it is still
    // counting and cannot be released.
    bool issued = pc->asserted && now - pc->assert_ms >= 100;
    bool counting = pc->asserted && !issued;
    switch (in[1]) {
    case 0:
        if (issued || counting) return CXL_MBOX_INTERNAL_ERROR;
        resettable_assert_reset(OBJECT(port), RESET_TYPE_COLD);
        pc->asserted = true;
        pc->assert_ms = now;
        return CXL_MBOX_SUCCESS;
    case 1:
        if (!issued) return CXL_MBOX_INTERNAL_ERROR;
        resettable_release_reset(OBJECT(port), RESET_TYPE_COLD);
        pc->asserted = false;
        return CXL_MBOX_SUCCESS;
    case 2:
        // A full reset cycle here would interfere with one that is being held, so the port must
        // first be released by action 1.
        if (issued || counting) return CXL_MBOX_INTERNAL_ERROR;
        device_cold_reset(DEVICE(port));
        return CXL_MBOX_SUCCESS;
    default:
        return CXL_MBOX_INVALID_INPUT;
    }
}

// A command carried inside another: on a switch to the FM-owned interface
// of the type-3 device below a downstream port, on a type-3 device to its
// logical device. The inner message is checked like any mailbox input.
CMD(tunnel_management_cmd)
{
    UNUSED_ARGS;
    // 4 bytes of tunnel header plus the 12-byte header of the inner message.
    if (len_in < 16) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint8_t id = in[0], target_type = in[1];
    uint64_t size = ld(in + 2, 2);
    // The stated size covers the inner message with its header, so it must equal the payload
    // without the 4-byte tunnel header: 40 bytes in means a size of 36.
    if (size < 12 || size != len_in - 4) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    const uint8_t *msg = in + 4;
    // Byte 0 is 0 for a request; cxl_answer_cci_message sets it to 1 in a response.
    if (msg[0] != 0) {
        return CXL_MBOX_INVALID_INPUT;
    }
    if (target_type != 0) {
        yavo_log_mask(LOG_UNIMP, "Tunneled Command sent to non existent FM-LD");
        return CXL_MBOX_INVALID_INPUT;
    }
    uint64_t inner_len = ld(msg + 5, 3);
    // The inner length comes from the guest as well, and without this bound the inner handler
    // would read past the end of the input. 40 bytes in leave at most 24.
    if (inner_len > len_in - 16) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    CXLCCI *target = nullptr;
    if (CXLType3Dev *ct3d = cci_ct3d(cci)) {
        // On a type-3 device just id 0 exists, the one logical device; another id leaves the
        // target null and is refused below.
        if (id == 0) target = &ct3d->ld0_cci;
    } else if (PCIBus *bus = usp_sec_bus(cci)) {
        PCIDevice *port = switch_port(cci, bus, id);
        // The upstream port also matches a port number but is no tunnel target, so it is excluded.
        if (port && port != PCI_DEVICE(cci->d)) {
            PCIDevice *below = pci_bridge_get_sec_bus(PCI_BRIDGE(port))->devices[0];
            if (below && object_dynamic_cast(OBJECT(below), TYPE_CXL_TYPE3)) {
                target = &CXL_TYPE3(below)->oob_mctp_cci;
            }
        }
    }
    // An interface that was never set up has no usable lock or timer, so it must not reach the
    // dispatcher.
    if (!target || !target->initialized) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // The inner answer goes after the response header; the target's own
    // limit keeps it inside this payload.
    size_t rsp_len = cxl_answer_cci_message(target, msg, inner_len, CXL_MBOX_SUCCESS, out + 4);
    st(out, rsp_len, 2);
    out[2] = out[3] = 0;
    *len_out = rsp_len + 4;
    // Success here means that the message was delivered. The result of the inner command is in its
    // own response header.
    return CXL_MBOX_SUCCESS;
}

// Runs one message and wraps the result in a 12-byte response header, returning the total length.
// len counts the payload without the header. An rc other than success skips the command and is
// sent back as the return code with no payload. msg and rsp must not overlap, as the response is
// cleared before the last reads of msg.
size_t cxl_answer_cci_message(CXLCCI *cci, const uint8_t *msg, size_t len, int rc, uint8_t *rsp)
{
    size_t out_len = 0;
    if (rc == CXL_MBOX_SUCCESS) {
        bool bg = false;
        // The payload is written straight behind the place of the header, which is filled in
        // afterwards when length and return code are known. The background flag is not passed on;
        // the return code already tells the sender.
        rc = cxl_process_cci_message(cci, msg[4], msg[3], len, msg + 12, &out_len, rsp + 12, &bg);
    }
    memset(rsp, 0, 12);
    rsp[0] = 1;
    rsp[1] = msg[1];
    rsp[3] = msg[3];
    rsp[4] = msg[4];
    st(rsp + 5, out_len, 3);
    st(rsp + 8, (uint64_t)rc, 2);
    return out_len + 12;
}

// ---------------------------------------------------------------------------
// Tables and dispatch

#define IMMEDIATE_CONFIG_CHANGE (1 << 1)
#define IMMEDIATE_DATA_CHANGE (1 << 2)
#define IMMEDIATE_POLICY_CHANGE (1 << 3)
#define IMMEDIATE_LOG_CHANGE (1 << 4)
#define SECURITY_STATE_CHANGE (1 << 5)
// This bit and the next must agree with CXL_MBOX_BACKGROUND_OPERATION and
// CXL_MBOX_BACKGROUND_OPERATION_ABORT, which the dispatcher and bg_op_abort test.
#define BACKGROUND_OPERATION (1 << 6)
#define BACKGROUND_OPERATION_ABORT_OK (1 << 7)

struct CommandRow {
    uint16_t opcode;
    // In order: name, handler, expected input length and effect bits. A length of -1 lets any size
    // through to the handler, which must then check len_in itself; otherwise the dispatcher
    // demands an exact match.
    CXLCommandEntry entry;
};

// Rows for the primary mailbox of a type-3 device. A fixed length is what lets a handler read its
// input unchecked: LOGS_GET_LOG takes 16 bytes of UUID, 4 of offset and 4 of length, 24 in all.
static const CommandRow cxl_cmd_set_rows[] = {
    {BACKGROUND_OPERATION_ABORT, {"BACKGROUND_OPERATION_ABORT", cmd_bg_op_abort, 0, 0}},
    {EVENTS_GET_RECORDS, {"EVENTS_GET_RECORDS", cmd_events_get_records, 1, 0}},
    {EVENTS_CLEAR_RECORDS,
     {"EVENTS_CLEAR_RECORDS", cmd_events_clear_records, -1, IMMEDIATE_LOG_CHANGE}},
    {EVENTS_GET_INTERRUPT_POLICY,
     {"EVENTS_GET_INTERRUPT_POLICY", cmd_events_get_interrupt_policy, 0, 0}},
    {EVENTS_SET_INTERRUPT_POLICY,
     {"EVENTS_SET_INTERRUPT_POLICY", cmd_events_set_interrupt_policy, -1,
      IMMEDIATE_CONFIG_CHANGE}},
    {FIRMWARE_UPDATE_GET_INFO, {"FIRMWARE_UPDATE_GET_INFO", cmd_fw_get_info, 0, 0}},
    {FIRMWARE_UPDATE_TRANSFER,
     {"FIRMWARE_UPDATE_TRANSFER", cmd_fw_transfer, -1,
      BACKGROUND_OPERATION | BACKGROUND_OPERATION_ABORT_OK}},
    {FIRMWARE_UPDATE_ACTIVATE,
     {"FIRMWARE_UPDATE_ACTIVATE", cmd_fw_activate, 2,
      BACKGROUND_OPERATION | BACKGROUND_OPERATION_ABORT_OK}},
    {TIMESTAMP_GET, {"TIMESTAMP_GET", cmd_timestamp_get, 0, 0}},
    {TIMESTAMP_SET, {"TIMESTAMP_SET", cmd_timestamp_set, 8, IMMEDIATE_POLICY_CHANGE}},
    {LOGS_GET_SUPPORTED, {"LOGS_GET_SUPPORTED", cmd_logs_get_supported, 0, 0}},
    {LOGS_GET_LOG, {"LOGS_GET_LOG", cmd_logs_get_log, 24, 0}},
    {IDENTIFY_MEMORY_DEVICE, {"IDENTIFY_MEMORY_DEVICE", cmd_identify_memdev, 0, 0}},
    {CCLS_GET_PARTITION_INFO, {"CCLS_GET_PARTITION_INFO", cmd_ccls_get_partition_info, 0, 0}},
    {CCLS_GET_LSA, {"CCLS_GET_LSA", cmd_ccls_get_lsa, 8, 0}},
    {CCLS_SET_LSA,
     {"CCLS_SET_LSA", cmd_ccls_set_lsa, -1, IMMEDIATE_CONFIG_CHANGE | IMMEDIATE_DATA_CHANGE}},
    {HEALTH_INFO_ALERTS_GET_ALERT_CONFIG,
     {"HEALTH_INFO_ALERTS_GET_ALERT_CONFIG", cmd_get_alert_config, 0, 0}},
    {HEALTH_INFO_ALERTS_SET_ALERT_CONFIG,
     {"HEALTH_INFO_ALERTS_SET_ALERT_CONFIG", cmd_set_alert_config, 12, IMMEDIATE_POLICY_CHANGE}},
    {MEDIA_AND_POISON_GET_POISON_LIST,
     {"MEDIA_AND_POISON_GET_POISON_LIST", cmd_get_poison_list, 16, 0}},
    {MEDIA_AND_POISON_INJECT_POISON,
     {"MEDIA_AND_POISON_INJECT_POISON", cmd_inject_poison, 8, 0}},
    {MEDIA_AND_POISON_CLEAR_POISON, {"MEDIA_AND_POISON_CLEAR_POISON", cmd_clear_poison, 72, 0}},
    {SANITIZE_OVERWRITE,
     {"SANITIZE_OVERWRITE", cmd_sanitize_overwrite, 0,
      IMMEDIATE_DATA_CHANGE | SECURITY_STATE_CHANGE | BACKGROUND_OPERATION |
          BACKGROUND_OPERATION_ABORT_OK}},
    {GET_SECURITY_STATE, {"GET_SECURITY_STATE", cmd_get_security_state, 0, 0}},
};

// Rows for a switch. Port statistics and tunnelling have a variable length, so their handlers do
// the length checks.
static const CommandRow cxl_cmd_set_sw_rows[] = {
    {INFOSTAT_IDENTIFY, {"IDENTIFY", cmd_identify, 0, 0}},
    {BACKGROUND_OPERATION_STATUS, {"BACKGROUND_OPERATION_STATUS", cmd_bg_op_status, 0, 0}},
    {BACKGROUND_OPERATION_ABORT, {"BACKGROUND_OPERATION_ABORT", cmd_bg_op_abort, 0, 0}},
    {TIMESTAMP_GET, {"TIMESTAMP_GET", cmd_timestamp_get, 0, 0}},
    {TIMESTAMP_SET, {"TIMESTAMP_SET", cmd_timestamp_set, 8, IMMEDIATE_POLICY_CHANGE}},
    {LOGS_GET_SUPPORTED, {"LOGS_GET_SUPPORTED", cmd_logs_get_supported, 0, 0}},
    {LOGS_GET_LOG, {"LOGS_GET_LOG", cmd_logs_get_log, 24, 0}},
    {IDENTIFY_SWITCH_DEVICE, {"IDENTIFY_SWITCH_DEVICE", cmd_identify_switch_device, 0, 0}},
    {SWITCH_PHYSICAL_PORT_STATS,
     {"SWITCH_PHYSICAL_PORT_STATS", cmd_switch_physical_port_stats, -1, 0}},
    {SWITCH_PHYSICAL_PORT_CONTROL,
     {"SWITCH_PHYSICAL_PORT_CONTROL", cmd_switch_physical_port_control, 2, 0}},
    {TUNNEL_MANAGEMENT_COMMAND, {"TUNNEL_MANAGEMENT_COMMAND", cmd_tunnel_management_cmd, -1, 0}},
};

// Rows for the interface that a switch reaches by tunnelling to the device below a port. Its own
// tunnel command leads one step further, to the logical device.
static const CommandRow cxl_cmd_set_t3_fm_owned_ld_mctp_rows[] = {
    {INFOSTAT_IDENTIFY, {"IDENTIFY", cmd_identify, 0, 0}},
    {GET_RESPONSE_MSG_LIMIT, {"GET_RESPONSE_MSG_LIMIT", cmd_get_response_msg_limit, 0, 0}},
    {SET_RESPONSE_MSG_LIMIT, {"SET_RESPONSE_MSG_LIMIT", cmd_set_response_msg_limit, 1, 0}},
    {TIMESTAMP_GET, {"TIMESTAMP_GET", cmd_timestamp_get, 0, 0}},
    {LOGS_GET_SUPPORTED, {"LOGS_GET_SUPPORTED", cmd_logs_get_supported, 0, 0}},
    {LOGS_GET_LOG, {"LOGS_GET_LOG", cmd_logs_get_log, 24, 0}},
    {TUNNEL_MANAGEMENT_COMMAND, {"TUNNEL_MANAGEMENT_COMMAND", cmd_tunnel_management_cmd, -1, 0}},
};

// Rows for the logical device, the end of a tunnel: it offers no tunnel command of its own.
static const CommandRow cxl_cmd_set_t3_ld_rows[] = {
    {INFOSTAT_IDENTIFY, {"IDENTIFY", cmd_identify, 0, 0}},
    {LOGS_GET_SUPPORTED, {"LOGS_GET_SUPPORTED", cmd_logs_get_supported, 0, 0}},
    {LOGS_GET_LOG, {"LOGS_GET_LOG", cmd_logs_get_log, 24, 0}},
};

// Spreads the rows over the table by opcode. A later row with the same opcode replaces the earlier
// one.
static void copy_rows(CXLCCI *cci, const CommandRow *rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        cci->cxl_cmd_set[rows[i].opcode >> 8][rows[i].opcode & 0xFF] = rows[i].entry;
    }
}

// Rebuilds the command effects log from the table, in ascending opcode order. It must run after a
// change to the table, or the log shown to the host would disagree with what the dispatcher
// accepts.
void cxl_rebuild_cel(CXLCCI *cci)
{
    cci->cel_size = 0;
    for (int set = 0; set < 256; set++) {
        for (int cmd = 0; cmd < 256; cmd++) {
            if (cci->cxl_cmd_set[set][cmd].handler) {
                cci->cel_log[cci->cel_size].opcode = (uint16_t)(set << 8 | cmd);
                cci->cel_log[cci->cel_size].effect = cci->cxl_cmd_set[set][cmd].effect;
                cci->cel_size++;
            }
        }
    }
}

// Merges another table into this interface. Entries with a handler replace existing ones, empty
// entries leave them alone, and the payload limit can grow but not shrink.
void cxl_add_cci_commands(CXLCCI *cci, const CXLCommandEntry (*cxl_cmd_set)[256],
                          size_t payload_max)
{
    if (payload_max > cci->payload_max) {
        cci->payload_max = payload_max;
    }
    for (int set = 0; set < 256; set++) {
        for (int cmd = 0; cmd < 256; cmd++) {
            if (cxl_cmd_set[set][cmd].handler) {
                cci->cxl_cmd_set[set][cmd] = cxl_cmd_set[set][cmd];
            }
        }
    }
    cxl_rebuild_cel(cci);
}

// Runs about once a second of virtual time while an operation is active. It updates the
// percentage, or at the end applies the result of the operation and frees the interface.
static void bg_timercb(void *opaque)
{
    CXLCCI *cci = (CXLCCI *)opaque;
    pthread_mutex_lock(&cci->bg.lock);
    uint64_t now = (uint64_t)yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
    uint64_t total = cci->bg.starttime + cci->bg.runtime;
    if (now < total) {
        // Started at 10000 with a runtime of 4000, a tick at 12000 gives 50 percent. The runtime
        // cannot be zero here, as the end would then already be reached.
        cci->bg.complete_pct = (uint16_t)((now - cci->bg.starttime) * 100 / cci->bg.runtime);
        timer_mod(&cci->bg.timer, (int64_t)now + 1000);
        pthread_mutex_unlock(&cci->bg.lock);
        return;
    }
    cci->bg.complete_pct = 100;
    cci->bg.ret_code = CXL_MBOX_SUCCESS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    // The work is done at the end, not at the start, so an aborted sanitize leaves the memory
    // contents as they were. Status 1 lifts the refusal of media commands that status 3 caused.
    if (cci->bg.opcode == SANITIZE_OVERWRITE && ct3d) {
        cxl_type3_wipe(ct3d);
        cxl_discard_all_event_records(&ct3d->cxl_dstate);
        cxl_memdev_set_media_status(&ct3d->cxl_dstate, 1);
    } else if (cci->bg.opcode == MEDIA_OPERATIONS && ct3d) {
        cxl_type3_media_op_complete(ct3d);
    } else if (cci->bg.opcode == MEDIA_AND_POISON_SCAN_MEDIA && ct3d) {
        cxl_type3_scan_media_complete(ct3d);
    } else if (cci->bg.opcode == FIRMWARE_UPDATE_TRANSFER) {
        switch (cci->fw.curr_action) {
        case 0:
        case 3:
            if (cci->fw.curr_slot == 1 || cci->fw.curr_slot == 2) {
                // The slot is filled only when a whole image or the last part completes, so an
                // aborted transfer adds no image.
                cci->fw.slot[cci->fw.curr_slot - 1] = true;
            }
            cci->fw.transferring = false;
            break;
        case 1:
        case 2:
            // Starts the 30-second limit that fw_transfer applies to the next part.
            cci->fw.last_partxfer = time(nullptr);
            break;
        default:
            break;
        }
    }
    cci->bg.starttime = 0;
    // Ends the busy state. Opcode, percentage and return code stay for bg_op_status.
    cci->bg.runtime = 0;
    pthread_mutex_unlock(&cci->bg.lock);
    // The host is told after the state is final and the lock released, so it finds the completed
    // result when it reads the status.
    if (ct3d) {
        cxl_type3_mailbox_irq(ct3d);
    }
}

// Puts the interface in its starting state: no background operation, no port held in reset,
// firmware slot 1 active and filled. The command table must be in place already, because the
// effects log is built from it. An interface in use must go through cxl_destroy_cci first, or its
// timer and lock would be initialised twice.
void cxl_init_cci(CXLCCI *cci, size_t payload_max)
{
    cci->payload_max = payload_max;
    cxl_rebuild_cel(cci);
    cci->bg.complete_pct = 0;
    cci->bg.aborted = false;
    cci->bg.starttime = 0;
    cci->bg.runtime = 0;
    cci->bg.opcode = 0;
    cci->bg.ret_code = 0;
    timer_init_ms(&cci->bg.timer, YAVO_CLOCK_VIRTUAL, bg_timercb, cci);
    cci->bg.timer_inited = true;
    pthread_mutex_init(&cci->bg.lock, nullptr);
    memset(&cci->fw, 0, sizeof(cci->fw));
    memset(cci->perst, 0, sizeof(cci->perst));
    cci->fw.active_slot = 1;
    cci->fw.slot[0] = true;
    // Set last, since it tells the tunnel command and cxl_destroy_cci that the timer and lock
    // exist.
    cci->initialized = true;
}

// Does nothing for an interface that is not initialised, so it may be called twice. The flag must
// be false in a new structure, which means its memory has to start out zeroed.
void cxl_destroy_cci(CXLCCI *cci)
{
    if (!cci->initialized) {
        return;
    }
    if (cci->bg.timer_inited) {
        // The timer goes before the lock, because its callback takes that lock.
        timer_del(&cci->bg.timer);
        timer_deinit(&cci->bg.timer);
        cci->bg.timer_inited = false;
    }
    pthread_mutex_destroy(&cci->bg.lock);
    cci->initialized = false;
}


// A command interface with one table of rows, acting on `d` through the
// registers (or transport) of `intf`.
static void init_cci_with(CXLCCI *cci, const CommandRow *rows, size_t n, DeviceState *d,
                          DeviceState *intf, size_t payload_max, void (*more)(CXLCCI *))
{
    // Also allows setting up the same interface again: the old timer and lock are released and the
    // old commands cleared before new ones arrive.
    cxl_destroy_cci(cci);
    memset(cci->cxl_cmd_set, 0, sizeof(cci->cxl_cmd_set));
    copy_rows(cci, rows, n);
    if (more) {
        // The extra commands are added before cxl_init_cci so that they appear in the effects log.
        // At this point cci->d and cci->intf still hold their earlier values.
        more(cci);
    }
    cci->d = d;
    cci->intf = intf;
    cxl_init_cci(cci, payload_max);
}

// Expands to two arguments, the array and its row count. It needs a real array; with a pointer the
// count would be wrong.
#define ROWS(r) r, sizeof(r) / sizeof(r[0])

// The interface device comes before the target device in this signature, while the two type-3
// functions that take both have them the other way round.
void cxl_initialize_mailbox_swcci(CXLCCI *cci, DeviceState *intf, DeviceState *d,
                                  size_t payload_max)
{
    init_cci_with(cci, ROWS(cxl_cmd_set_sw_rows), d, intf, payload_max, nullptr);
}

void cxl_initialize_t3_fm_owned_ld_mctpcci(CXLCCI *cci, DeviceState *d, DeviceState *intf,
                                           size_t payload_max)
{
    // Dynamic capacity commands are added just when the device has such regions, so other devices
    // neither accept nor list them.
    init_cci_with(cci, ROWS(cxl_cmd_set_t3_fm_owned_ld_mctp_rows), d, intf, payload_max,
                  CXL_TYPE3(d)->dc.num_regions ? cxl_type3_fm_dc_add_commands : nullptr);
}

static void t3_primary_commands(CXLCCI *cci)
{
    cxl_type3_add_media_commands(cci);
}

// init_cci_with takes a single callback, so the two sets of extra commands are combined here.
static void t3_primary_dc_commands(CXLCCI *cci)
{
    cxl_type3_add_media_commands(cci);
    cxl_type3_dc_add_commands(cci);
}

void cxl_initialize_mailbox_t3(CXLCCI *cci, DeviceState *d, size_t payload_max)
{
    // The type-3 device is both the target and the owner of the mailbox registers, so d is passed
    // twice.
    init_cci_with(cci, ROWS(cxl_cmd_set_rows), d, d, payload_max,
                  CXL_TYPE3(d)->dc.num_regions ? t3_primary_dc_commands : t3_primary_commands);
}

void cxl_initialize_t3_ld_cci(CXLCCI *cci, DeviceState *d, DeviceState *intf, size_t payload_max)
{
    init_cci_with(cci, ROWS(cxl_cmd_set_t3_ld_rows), d, intf, payload_max, nullptr);
}

// Lists the commands refused while the media status is 3, which a sanitize sets. Others, such as
// the timestamp and alert commands, keep working.
static bool media_disabled_blocks(uint16_t opcode)
{
    switch (opcode) {
    case EVENTS_GET_RECORDS:
    case CCLS_GET_PARTITION_INFO:
    case CCLS_SET_LSA:
    case CCLS_GET_LSA:
    case LOGS_GET_LOG:
    case MEDIA_AND_POISON_GET_POISON_LIST:
    case MEDIA_AND_POISON_INJECT_POISON:
    case MEDIA_AND_POISON_CLEAR_POISON:
    case SANITIZE_OVERWRITE:
    case FIRMWARE_UPDATE_TRANSFER:
    case FIRMWARE_UPDATE_ACTIVATE:
        return true;
    default:
        return false;
    }
}

// Looks up the handler, applies the common checks, runs it, and starts the timer for a background
// operation. The order decides the error: an unknown command is reported before a wrong length, a
// busy interface before disabled media. A second sanitize during the first therefore gets busy.
int cxl_process_cci_message(CXLCCI *cci, uint8_t set, uint8_t cmd, size_t len_in,
                            const uint8_t *pl_in, size_t *len_out, uint8_t *pl_out,
                            bool *bg_started)
{
    const CXLCommandEntry *cxl_cmd = &cci->cxl_cmd_set[set][cmd];
    uint16_t opcode = (uint16_t)(set << 8 | cmd);
    *len_out = 0;
    *bg_started = false;
    if (!cxl_cmd->handler) {
        yavo_log_mask(LOG_UNIMP, "Command %04xh not implemented\n", opcode);
        return CXL_MBOX_UNSUPPORTED;
    }
    // Handlers with a fixed length read their input without checking it, so this comparison has to
    // come before the call.
    if (cxl_cmd->in != -1 && (size_t)cxl_cmd->in != len_in) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    // A handler that starts an operation overwrites the shared runtime, so it must not run while
    // another operation is active.
    if ((cxl_cmd->effect & CXL_MBOX_BACKGROUND_OPERATION) && cci->bg.runtime) {
        return CXL_MBOX_BUSY;
    }
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (ct3d && cxl_memdev_media_status(&ct3d->cxl_dstate) == 3 &&
        media_disabled_blocks(opcode)) {
        return CXL_MBOX_MEDIA_DISABLED;
    }
    int ret = cxl_cmd->handler(cxl_cmd, pl_in, len_in, pl_out, len_out, cci);
    // Both conditions are needed: a command marked as background may still finish at once, as
    // fw_activate does, and then no timer may start.
    bool bg = (cxl_cmd->effect & CXL_MBOX_BACKGROUND_OPERATION) && ret == CXL_MBOX_BG_STARTED;
    *bg_started = bg;
    if (bg) {
        pthread_mutex_lock(&cci->bg.lock);
        // bg_timercb chooses the completion work by this opcode, and bg_op_abort checks the abort
        // bit of its entry.
        cci->bg.opcode = opcode;
        cci->bg.aborted = false;
        cci->bg.complete_pct = 0;
        cci->bg.ret_code = 0;
        // The handler has already set the runtime; together they give the end time. The first tick
        // comes a second later, so that is also the earliest an operation can complete.
        cci->bg.starttime = (uint64_t)yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL);
        timer_mod(&cci->bg.timer, (int64_t)cci->bg.starttime + 1000);
        pthread_mutex_unlock(&cci->bg.lock);
    }
    return ret;
}
