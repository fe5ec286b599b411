// The CXL device register block: capability array, device status, the
// primary mailbox and the memory device status.
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "hw/cxl/cxl.h"
#include "hw/cxl/cxl_switch_cci.h"
#include "hw/cxl/cxl_type3.h"
#include "util/log.h"

// Serves guest accesses to the device registers through four regions that sit side by side in one
// container. Contents live in CXLDeviceState as little-endian bytes or as plain integers that are
// turned into bytes on a read, so narrow accesses pick the right part on any host. A mailbox write
// that leaves bit 0 of the control register set runs the command before the write returns, and the
// response replaces the request in the payload area. The event functions keep one log per type and
// mirror whether it has records in the device status that the guest reads.
#define read_le cxl_le_get
#define write_le cxl_le_put

// Finds the register state through the type of the object behind the CCI, trying the type-3 device
// before the switch mailbox. It returns null for anything else, and the mailbox handlers then read
// 0 and drop writes.
CXLDeviceState *cxl_cci_device_state(CXLCCI *cci)
{
    if (!cci->intf) {
        return nullptr;
    }
    Object *o = object_dynamic_cast(OBJECT(cci->intf), TYPE_CXL_TYPE3);
    if (o) {
        return &CXL_TYPE3(o)->cxl_dstate;
    }
    o = object_dynamic_cast(OBJECT(cci->intf), TYPE_CXL_SWITCH_MAILBOX_CCI);
    return o ? &CXL_SWITCH_MAILBOX_CCI(o)->cxl_dstate : nullptr;
}

static uint64_t caps_reg_read(void *opaque, hwaddr offset, unsigned size)
{
    CXLDeviceState *s = (CXLDeviceState *)opaque;
    // Rounds down to the access size, so a 4-byte read at 0x13 becomes one at 0x10. The bound
    // below is tested on the rounded offset.
    offset &= ~(hwaddr)(size - 1);
    if (offset + size > CXL_CAPS_SIZE) {
        return 0;
    }
    return read_le(s->caps_reg_state + offset, size);
}

static uint64_t dev_reg_read(void *opaque, hwaddr offset, unsigned size)
{
    CXLDeviceState *s = (CXLDeviceState *)opaque;
    // Going through bytes lets a narrow read select its part: a 1-byte read at offset 1 returns
    // bits 8 to 15. Reads that reach beyond the 8 bytes give 0.
    uint8_t b[8];
    write_le(b, s->dev_reg_state, 8);
    offset &= ~(hwaddr)(size - 1);
    return offset + size <= 8 ? read_le(b + offset, size) : 0;
}

static uint64_t mdev_reg_read(void *opaque, hwaddr offset, unsigned size)
{
    CXLDeviceState *s = (CXLDeviceState *)opaque;
    uint8_t b[8];
    write_le(b, s->memdev_status, 8);
    offset &= ~(hwaddr)(size - 1);
    return offset + size <= 8 ? read_le(b + offset, size) : 0;
}

// Shared by the three read-only regions; writes vanish without a log entry.
static void ro_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    (void)opaque, (void)offset, (void)value, (void)size;
}

static uint64_t mailbox_reg_read(void *opaque, hwaddr offset, unsigned size)
{
    CXLCCI *cci = (CXLCCI *)opaque;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) {
        return 0;
    }
    offset &= ~(hwaddr)(size - 1);
    if (offset + size > CXL_MAILBOX_REGISTERS_LENGTH) {
        return 0;
    }
    // The two background registers are refreshed when read, but only by a full 8-byte read at
    // their start. A narrower read returns the bytes stored last.
    if (size == 8 && offset == A_CXL_DEV_BG_CMD_STS) {
        pthread_mutex_lock(&cci->bg.lock);
        // The lock makes the three fields belong to one moment. Opcode 0x0201 at 50 percent with
        // return code 0 reads as 0x320201.
        uint64_t v = cci->bg.opcode | (uint64_t)(cci->bg.complete_pct & 0x7F) << 16 |
                     (uint64_t)cci->bg.ret_code << 32;
        pthread_mutex_unlock(&cci->bg.lock);
        write_le(s->mbox_reg_state + A_CXL_DEV_BG_CMD_STS, v, 8);
    } else if (size == 8 && offset == A_CXL_DEV_MAILBOX_STS) {
        pthread_mutex_lock(&cci->bg.lock);
        // A background operation counts as running until it reaches 100 percent or is aborted.
        bool running = cci->bg.complete_pct != 100 && !cci->bg.aborted;
        pthread_mutex_unlock(&cci->bg.lock);
        uint8_t *p = s->mbox_reg_state + A_CXL_DEV_MAILBOX_STS;
        // Replaces bit 0 alone, so the return code of the last command in the upper half survives.
        p[0] = (uint8_t)((p[0] & ~1u) | (running ? 1u : 0u));
    }
    return read_le(s->mbox_reg_state + offset, size);
}

static void mailbox_run_command(CXLCCI *cci, CXLDeviceState *s)
{
    uint8_t *regs = s->mbox_reg_state;
    uint64_t command_reg = read_le(regs + A_CXL_DEV_MAILBOX_CMD, 8);
    // The command register holds the opcode in bits 0 to 15 and the input length in the 20 bits
    // above it.
    uint16_t opcode = (uint16_t)command_reg;
    uint64_t len_in = (command_reg >> 16) & 0xFFFFF;
    uint8_t *payload = regs + A_CXL_DEV_CMD_PAYLOAD;
    size_t len_out = 0;
    bool bg_started = false;
    int rc;

    // The length field can exceed the payload area, so it is tested before any copy. A rejected
    // command still completes below, with an output length of 0 and the payload left as it was.
    if (len_in > CXL_MAILBOX_MAX_PAYLOAD_SIZE) {
        rc = CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    } else {
        // The response goes into the same area as the request, so the input needs its own copy
        // before the area is cleared. Allocating at least 1 byte keeps the pointer non-null for an
        // empty input, as g_malloc(0) returns null.
        uint8_t *pl_in = (uint8_t *)g_malloc(len_in ? len_in : 1);
        memcpy(pl_in, payload, len_in);
        memset(payload, 0, CXL_MAILBOX_MAX_PAYLOAD_SIZE);
        rc = cxl_process_cci_message(cci, (uint8_t)(opcode >> 8), (uint8_t)opcode, len_in, pl_in,
                                     &len_out, payload, &bg_started);
        g_free(pl_in);
        // Keeps the length reported to the guest within the payload area.
        if (len_out > CXL_MAILBOX_MAX_PAYLOAD_SIZE) {
            len_out = CXL_MAILBOX_MAX_PAYLOAD_SIZE;
        }
    }
    // Bit 0 must be cleared here, otherwise the next accepted write to a mailbox register would
    // run the command again.
    regs[A_CXL_DEV_MAILBOX_CTRL] &= ~1u;
    write_le(regs + A_CXL_DEV_MAILBOX_STS, (uint64_t)rc << 32 | (bg_started ? 1u : 0u), 8);
    // The opcode stays and the output length takes the place of the input length: opcode 0x4000
    // with 0x43 bytes of output gives 0x434000.
    write_le(regs + A_CXL_DEV_MAILBOX_CMD, opcode | (uint64_t)len_out << 16, 8);
}

static void mailbox_reg_write(void *opaque, hwaddr offset, uint64_t value, unsigned size)
{
    CXLCCI *cci = (CXLCCI *)opaque;
    CXLDeviceState *s = cxl_cci_device_state(cci);
    if (!s) {
        return;
    }
    // Payload bytes accept any width and return early, so filling the payload does not reach the
    // command test at the end.
    if (offset >= A_CXL_DEV_CMD_PAYLOAD) {
        if (offset + size <= CXL_MAILBOX_REGISTERS_LENGTH) {
            write_le(s->mbox_reg_state + offset, value, size);
        }
        return;
    }
    // Below the payload the width has to match the register. A 64-bit write to the status register
    // is ignored quietly, other mismatches of 4 or 8 bytes are logged, and 1- or 2-byte writes are
    // dropped.
    switch (size) {
    case 4:
        if (offset == A_CXL_DEV_MAILBOX_CAP || offset == A_CXL_DEV_MAILBOX_CTRL) {
            write_le(s->mbox_reg_state + offset, value, 4);
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "%s Unexpected 32-bit access to 0x%llx (WI)\n",
                          "mailbox_mem_writel", (unsigned long long)offset);
            return;
        }
        break;
    case 8:
        if (offset == A_CXL_DEV_MAILBOX_CMD || offset == A_CXL_DEV_BG_CMD_STS) {
            write_le(s->mbox_reg_state + offset, value, 8);
        } else if (offset == A_CXL_DEV_MAILBOX_STS) {
            return;
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "%s Unexpected 64-bit access to 0x%llx (WI)\n",
                          "mailbox_mem_writeq", (unsigned long long)offset);
            return;
        }
        break;
    default:
        return;
    }
    // Tested after each register write accepted above, so the guest has to fill in the payload and
    // the command register before it sets bit 0.
    if (s->mbox_reg_state[A_CXL_DEV_MAILBOX_CTRL] & 1) {
        mailbox_run_command(cci, s);
    }
}

static const MemoryRegionAccessOps caps_ops = {
    .read = caps_reg_read,
    .write = ro_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8},
    .impl = {.min_size = 1, .max_size = 8},
};

static const MemoryRegionAccessOps dev_ops = {
    .read = dev_reg_read,
    .write = ro_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8},
    .impl = {.min_size = 1, .max_size = 8},
};

// Widths down to 1 byte are needed for the payload; the write handler enforces the stricter widths
// of the registers itself.
static const MemoryRegionAccessOps mailbox_ops = {
    .read = mailbox_reg_read,
    .write = mailbox_reg_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8},
    .impl = {.min_size = 1, .max_size = 8},
};

static const MemoryRegionAccessOps mdev_ops = {
    .read = mdev_reg_read,
    .write = ro_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8},
    .impl = {.min_size = 1, .max_size = 8},
};

void cxl_device_register_block_init(Object *obj, CXLDeviceState *dev, CXLCCI *cci)
{
    memory_region_init(&dev->device_registers, obj, "device-registers",
                       CXL_DEVICE_REGISTERS_SIZE);
    memory_region_init_io(&dev->caps, obj, &caps_ops, dev, "cap-array", CXL_CAPS_SIZE);
    memory_region_init_io(&dev->device, obj, &dev_ops, dev, "device-status",
                          CXL_DEVICE_STATUS_REGISTERS_LENGTH);
    // This region gets the CCI as its opaque pointer, while the other three get dev. The handlers
    // cast without a check, so the two must not be swapped.
    memory_region_init_io(&dev->mailbox, obj, &mailbox_ops, cci, "mailbox",
                          CXL_MAILBOX_REGISTERS_LENGTH);
    memory_region_init_io(&dev->memory_device, obj, &mdev_ops, dev, "memory device caps",
                          CXL_MEMORY_DEVICE_REGISTERS_LENGTH);
    memory_region_add_subregion(&dev->device_registers, 0, &dev->caps);
    memory_region_add_subregion(&dev->device_registers, CXL_DEVICE_STATUS_REGISTERS_OFFSET,
                                &dev->device);
    memory_region_add_subregion(&dev->device_registers, CXL_MAILBOX_REGISTERS_OFFSET,
                                &dev->mailbox);
    memory_region_add_subregion(&dev->device_registers, CXL_MEMORY_DEVICE_REGISTERS_OFFSET,
                                &dev->memory_device);
}

// Writes one entry of the capability array, counting slots from 0. The offset is relative to the
// start of the device registers, the same constant that places the region there.
static void cap_header(CXLDeviceState *s, int slot, uint16_t id, uint8_t version,
                       uint32_t offset, uint32_t length)
{
    uint8_t *h = s->caps_reg_state + CXL_DEVICE_CAP_HDR1_OFFSET + CXL_DEVICE_CAP_REG_SIZE * slot;
    memset(h, 0, CXL_DEVICE_CAP_REG_SIZE);
    write_le(h, id, 2);
    h[2] = version;
    write_le(h + 4, offset, 4);
    write_le(h + 8, length, 4);
}

static void cxl_device_register_init_common(CXLDeviceState *s, int msi_n, bool memdev)
{
    memset(s->caps_reg_state, 0, sizeof(s->caps_reg_state));
    // The upper half is the number of entries, 3 with the memory device and 2 without, and must
    // match the cap_header calls below.
    write_le(s->caps_reg_state, memdev ? 0x0000000300010000ull : 0x0000000200010000ull, 8);
    cap_header(s, 0, 1, 2, CXL_DEVICE_STATUS_REGISTERS_OFFSET,
               CXL_DEVICE_STATUS_REGISTERS_LENGTH);
    cap_header(s, 1, 2, 1, CXL_MAILBOX_REGISTERS_OFFSET, CXL_MAILBOX_REGISTERS_LENGTH);
    if (memdev) {
        cap_header(s, 2, 0x4000, 1, CXL_MEMORY_DEVICE_REGISTERS_OFFSET,
                   CXL_MEMORY_DEVICE_REGISTERS_LENGTH);
    }
    // Clears the status bits of event logs 0 to 4 and keeps the rest of the device status.
    s->dev_reg_state &= ~0x1Full;
    memset(s->mbox_reg_state, 0, sizeof(s->mbox_reg_state));
    s->payload_size = CXL_MAILBOX_MAX_PAYLOAD_SIZE;
    s->mbox_msi_n = msi_n;
    // Puts the message number in the bits from 7 up: message 3 gives 0x4B + 0x180 = 0x1CB. The
    // constant stays below 0x80, so the sum doesn't disturb that field.
    write_le(s->mbox_reg_state + A_CXL_DEV_MAILBOX_CAP, 0x4Bu + (uint32_t)msi_n * 0x80u, 4);
    s->memdev_status = 0x14;
}

// Sets up the registers in their memory device form, then the device's own CCI with the same
// payload limit.
void cxl_device_register_init_t3(CXLType3Dev *ct3d, int msi_n)
{
    cxl_device_register_init_common(&ct3d->cxl_dstate, msi_n, true);
    cxl_initialize_mailbox_t3(&ct3d->cci, DEVICE(ct3d), CXL_MAILBOX_MAX_PAYLOAD_SIZE);
}

// Leaves out the memory device capability and sets up the registers alone, without a CCI.
void cxl_device_register_init_swcci(CXLDeviceState *s, int msi_n)
{
    cxl_device_register_init_common(s, msi_n, false);
}

// Adds the virtual time elapsed since the guest set the clock: a value of 1000 set at clock 400
// reads as 1250 at clock 650. It stays 0 until a timestamp has been set.
uint64_t cxl_device_get_timestamp(const CXLDeviceState *cxlds)
{
    if (!cxlds->timestamp.set) {
        return 0;
    }
    uint64_t now = (uint64_t)yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    return cxlds->timestamp.last_set + (now - cxlds->timestamp.host_set);
}

// The log type is used directly as a bit number, so the caller has to keep it in range.
void cxl_event_set_status(CXLDeviceState *cxlds, int log_type, bool available)
{
    if (available) {
        cxlds->dev_reg_state |= 1ull << log_type;
    } else {
        cxlds->dev_reg_state &= ~(1ull << log_type);
    }
}

void cxl_event_init(CXLDeviceState *cxlds, int start_msg_num)
{
    for (int i = 0; i < CXL_EVENT_TYPE_MAX; i++) {
        CXLEventLog *log = &cxlds->event_logs[i];
        memset(log, 0, sizeof(*log));
        // Handles start at 1, and the wrap in cxl_event_insert skips 0 as well. The logs take
        // consecutive message numbers: starting at 4, log 2 gets message 6.
        log->next_handle = 1;
        log->irq_vec = start_msg_num + i;
    }
}

// Returns true only when the record is the first in an empty log. False therefore covers a bad
// type, a full log and also a record that was added behind others.
bool cxl_event_insert(CXLDeviceState *cxlds, int log_type, const uint8_t *record)
{
    if (log_type < 0 || log_type >= CXL_EVENT_TYPE_MAX) {
        return false;
    }
    CXLEventLog *log = &cxlds->event_logs[log_type];
    uint64_t now = cxl_device_get_timestamp(cxlds);
    if (log->count >= CXL_EVENT_LOG_MAX_RECORDS) {
        // A full log drops the new record and keeps the old ones. The first overflow time is set
        // once, while the last one moves with each lost record.
        if (!log->overflow_err_count) {
            log->first_overflow_timestamp = now;
        }
        log->overflow_err_count++;
        log->last_overflow_timestamp = now;
        return false;
    }
    uint8_t *r = log->records[log->count++];
    memcpy(r, record, CXL_EVENT_RECORD_SIZE);
    // The handle and the timestamp go into the log's copy; the caller's record is left alone.
    write_le(r + 20, log->next_handle, 2);
    write_le(r + 24, now, 8);
    log->next_handle = log->next_handle == 0xFFFF ? 1 : (uint16_t)(log->next_handle + 1);
    cxl_event_set_status(cxlds, log_type, true);
    return log->count == 1;
}

void cxl_discard_all_event_records(CXLDeviceState *cxlds)
{
    for (int i = 0; i < CXL_EVENT_TYPE_MAX; i++) {
        CXLEventLog *log = &cxlds->event_logs[i];
        // Setting the count to 0 is enough to drop the records. The next handle is kept on purpose
        // of continuity: records added later go on counting instead of starting at 1 again.
        log->count = 0;
        log->overflow_err_count = 0;
        log->first_overflow_timestamp = 0;
        log->last_overflow_timestamp = 0;
        cxl_event_set_status(cxlds, i, false);
    }
}

// Writes just the fields it is given, so the caller should pass a record whose other bytes are
// already set, normally to zero. The handle and timestamp are filled in later by cxl_event_insert.
void cxl_assign_event_header(uint8_t *rec, const uint8_t *uuid, uint32_t flags, bool has_class,
                             uint8_t op_class, bool has_subclass, uint8_t subclass, bool has_ld_id,
                             uint16_t ld_id, bool has_head_id, uint8_t head_id)
{
    memcpy(rec, uuid, 16);
    rec[16] = CXL_EVENT_RECORD_SIZE;
    if (has_class) {
        rec[32] = op_class;
    }
    // The optional fields below each add a flag bit, unlike the class above. With flags 0, a
    // subclass and an LD ID, the result is 0xC0.
    if (has_subclass) {
        flags |= 1u << 6;
        rec[33] = subclass;
    }
    if (has_ld_id) {
        flags |= 1u << 7;
        write_le(rec + 34, ld_id, 2);
    }
    if (has_head_id) {
        flags |= 1u << 8;
        rec[36] = head_id;
    }
    // Comes last because the tests above add to flags. Three bytes at 17 to 19 end just before the
    // handle at 20.
    write_le(rec + 17, flags, 3);
}
