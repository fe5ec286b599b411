// Sense data, errno and host-status mappings, CDB fields and command names.
#include "scsi/utils.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

// Defines one named constant per line from sense key, ASC and ASCQ. A const at namespace scope is
// internal to its file in C++, so the extern declarations in scsi/utils.h must be seen first for
// other files to link against these.
#define SENSE(name, k, a, q) const SCSISenseCode sense_code_##name = {k, a, q}
SENSE(NO_SENSE, 0x00, 0x00, 0x00);
SENSE(LUN_NOT_READY, 0x02, 0x04, 0x03);
SENSE(NO_MEDIUM, 0x02, 0x3a, 0x00);
SENSE(NOT_READY_REMOVAL_PREVENTED, 0x02, 0x53, 0x02);
SENSE(NOT_READY, 0x02, 0x04, 0x00);
SENSE(READ_ERROR, 0x03, 0x11, 0x00);
SENSE(TARGET_FAILURE, 0x04, 0x44, 0x00);
SENSE(INVALID_OPCODE, 0x05, 0x20, 0x00);
SENSE(LBA_OUT_OF_RANGE, 0x05, 0x21, 0x00);
SENSE(INVALID_FIELD, 0x05, 0x24, 0x00);
SENSE(INVALID_PARAM, 0x05, 0x26, 0x00);
SENSE(INVALID_PARAM_VALUE, 0x05, 0x26, 0x01);
SENSE(INVALID_PARAM_LEN, 0x05, 0x1a, 0x00);
SENSE(LUN_NOT_SUPPORTED, 0x05, 0x25, 0x00);
SENSE(SAVING_PARAMS_NOT_SUPPORTED, 0x05, 0x39, 0x00);
SENSE(INCOMPATIBLE_FORMAT, 0x05, 0x30, 0x00);
SENSE(ILLEGAL_REQ_REMOVAL_PREVENTED, 0x05, 0x53, 0x02);
SENSE(INVALID_TAG, 0x05, 0x4b, 0x01);
SENSE(CAPACITY_CHANGED, 0x06, 0x2a, 0x09);
SENSE(RESET, 0x06, 0x29, 0x00);
SENSE(SCSI_BUS_RESET, 0x06, 0x29, 0x02);
SENSE(UNIT_ATTENTION_NO_MEDIUM, 0x06, 0x3a, 0x00);
SENSE(MEDIUM_CHANGED, 0x06, 0x28, 0x00);
SENSE(REPORTED_LUNS_CHANGED, 0x06, 0x3f, 0x0e);
SENSE(DEVICE_INTERNAL_RESET, 0x06, 0x29, 0x04);
// Shares ASC 0x27 with the next entry; only the ASCQ separates them. The errno mapping turns 0
// into EACCES and 7 into ENOSPC.
SENSE(WRITE_PROTECTED, 0x07, 0x27, 0x00);
SENSE(SPACE_ALLOC_FAILED, 0x07, 0x27, 0x07);
// Doubles as the result for sense buffers too short to parse. Its key 0x0b is ABORTED_COMMAND, so
// such a buffer maps to ECANCELED, not EIO.
SENSE(IO_ERROR, 0x0b, 0x00, 0x06);
SENSE(I_T_NEXUS_LOSS, 0x0b, 0x29, 0x07);
SENSE(LUN_FAILURE, 0x0b, 0x3e, 0x01);
SENSE(OVERLAPPED_COMMANDS, 0x0b, 0x4e, 0x00);
SENSE(LUN_COMM_FAILURE, 0x0b, 0x08, 0x00);
SENSE(LUN_NOT_RESPONDING, 0x0b, 0x05, 0x00);
SENSE(COMMAND_TIMEOUT, 0x0b, 0x2e, 0x02);
SENSE(COMMAND_ABORTED, 0x0b, 0x2f, 0x02);
#undef SENSE

// Writes a full 18-byte fixed-format buffer, so the destination must have room for SCSI_SENSE_LEN
// bytes. Clearing it first leaves every field not set here at zero.
int scsi_build_sense(uint8_t *buf, SCSISenseCode sense)
{
    memset(buf, 0, SCSI_SENSE_LEN);
    // Response code for current errors in fixed format.
    buf[0] = 0x70;
    buf[2] = sense.key;
    // Additional length counts the bytes after byte 7: 18 - 8 = 10.
    buf[7] = 10;
    buf[12] = sense.asc;
    buf[13] = sense.ascq;
    return SCSI_SENSE_LEN;
}

// Builds in a local buffer and copies only what fits, so a short destination gets truncated sense
// rather than an overrun. With size 8 and fixed format, the key in byte 2 survives but ASC and
// ASCQ in bytes 12 and 13 are cut off.
int scsi_build_sense_buf(uint8_t *out, size_t size, SCSISenseCode sense, bool fixed)
{
    uint8_t buf[SCSI_SENSE_LEN] = {};
    int len;
    if (fixed) {
        len = scsi_build_sense(buf, sense);
    } else {
        // Descriptor format puts the triple in bytes 1 to 3. Byte 7 stays zero, meaning no
        // descriptors follow, so the header's 8 bytes are the whole buffer.
        buf[0] = 0x72;
        buf[1] = sense.key;
        buf[2] = sense.asc;
        buf[3] = sense.ascq;
        len = 8;
    }
    if ((size_t)len > size) len = (int)size;
    memcpy(out, buf, (size_t)len);
    return len;
}

// Extracts the triple from either format. The length must be positive because byte 0 is read to
// tell the formats apart.
SCSISenseCode scsi_parse_sense_buf(const uint8_t *in, int len)
{
    assert(len > 0);
    SCSISenseCode s;
    // Bit 1 of the response code marks descriptor format: 0x72 and 0x73 have it, 0x70 and 0x71 do
    // not.
    if (in[0] & 2) {
        if (len < 4) return sense_code_IO_ERROR;
        s.key = in[1];
        s.asc = in[2];
        s.ascq = in[3];
    } else {
        // Fixed format keeps the ASCQ in byte 13, so 14 bytes are the least that hold the whole
        // triple.
        if (len < 14) return sense_code_IO_ERROR;
        s.key = in[2];
        s.asc = in[12];
        s.ascq = in[13];
    }
    return s;
}

// Sense already in the wanted format is copied as it is, keeping its other fields. Changing format
// goes through the triple, so information bytes and descriptors are lost.
int scsi_convert_sense(const uint8_t *in, int in_len, uint8_t *buf, int len, bool fixed)
{
    // Has to come first: the format test reads byte 0 and the parser asserts a positive length.
    if (in_len == 0) return scsi_build_sense_buf(buf, (size_t)len, sense_code_NO_SENSE, fixed);
    bool in_fixed = !(in[0] & 2);
    if (fixed == in_fixed) {
        int n = in_len < len ? in_len : len;
        memcpy(buf, in, (size_t)n);
        return n;
    }
    return scsi_build_sense_buf(buf, (size_t)len, scsi_parse_sense_buf(in, in_len), fixed);
}

static bool asc_is(int asc, int ascq, int a, int q) { return asc == a && ascq == q; }

// Decides by key alone where it can, and looks at ASC and ASCQ only for the three keys that break
// out of the switch. The results are positive errno values.
int scsi_sense_to_errno(int key, int asc, int ascq)
{
    switch (key) {
    // These keys do not report a lasting failure, so the caller is told to try again.
    case NO_SENSE:
    case RECOVERED_ERROR:
    case UNIT_ATTENTION:
        return EAGAIN;
    case ABORTED_COMMAND:
        return ECANCELED;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT:
        break;
    // Medium and hardware errors end here, whatever their ASC.
    default:
        return EIO;
    }
    // Parameter list length, opcode, CDB field and parameter list field errors all count as
    // invalid arguments.
    if (asc_is(asc, ascq, 0x1a, 0) || asc_is(asc, ascq, 0x20, 0) || asc_is(asc, ascq, 0x24, 0) ||
        asc_is(asc, ascq, 0x26, 0)) {
        return EINVAL;
    }
    if (asc_is(asc, ascq, 0x21, 0) || asc_is(asc, ascq, 0x27, 7)) return ENOSPC;
    if (asc_is(asc, ascq, 0x25, 0)) return ENOTSUP;
    // ASCQ 0 to 2 covers medium not present, including the tray closed and tray open variants.
    if (asc == 0x3a && ascq <= 2) return ENOMEDIUM;
    if (asc_is(asc, ascq, 0x27, 0)) return EACCES;
    if (asc_is(asc, ascq, 0x04, 1)) return EINPROGRESS;
    if (asc_is(asc, ascq, 0x04, 2)) return ENOTCONN;
    return EIO;
}

// Empty sense gives EIO before the parser can assert on it.
int scsi_sense_buf_to_errno(const uint8_t *sense, size_t size)
{
    if (size == 0) return EIO;
    // Clamping before the cast keeps a huge size from turning into a negative int. Nothing is
    // lost, as the parser reads no further than byte 13.
    SCSISenseCode s = scsi_parse_sense_buf(sense, (int)(size > 252 ? 252 : size));
    return scsi_sense_to_errno(s.key, s.asc, s.ascq);
}

// Uses the same key groups as the errno mapping, but the list of accepted ASC pairs is its own.
// For example, 0x21/0 maps to ENOSPC there yet is not recoverable here, while 0x21/4 is.
bool scsi_sense_buf_is_guest_recoverable(const uint8_t *sense, size_t size)
{
    if (size == 0) return false;
    SCSISenseCode s = scsi_parse_sense_buf(sense, (int)(size > 252 ? 252 : size));
    switch (s.key) {
    case NO_SENSE:
    case RECOVERED_ERROR:
    case UNIT_ATTENTION:
    case ABORTED_COMMAND:
        return true;
    case NOT_READY:
    case ILLEGAL_REQUEST:
    case DATA_PROTECT: {
        static const uint8_t ok[][2] = {{0x1a, 0}, {0x20, 0}, {0x24, 0}, {0x26, 0}, {0x21, 4},
                                        {0x21, 5}, {0x21, 6}, {0x55, 0x0e}, {0x04, 1}, {0x04, 2}};
        for (const auto &p : ok) {
            if (s.asc == p[0] && s.ascq == p[1]) return true;
        }
        return false;
    }
    default:
        return false;
    }
}

// Turns a positive errno into a SCSI status. The sense is written only along with CHECK_CONDITION;
// for 0 and EDOM it is left untouched.
int scsi_sense_from_errno(int errno_value, SCSISenseCode *sense)
{
    switch (errno_value) {
    case 0:
        return GOOD;
    // EDOM stands for the TASK SET FULL status here, not for a math error.
    case EDOM:
        return TASK_SET_FULL;
    case ENOMEDIUM:
        *sense = sense_code_NO_MEDIUM;
        return CHECK_CONDITION;
    case ENOMEM:
        *sense = sense_code_TARGET_FAILURE;
        return CHECK_CONDITION;
    case EINVAL:
        *sense = sense_code_INVALID_FIELD;
        return CHECK_CONDITION;
    case ENOSPC:
        *sense = sense_code_SPACE_ALLOC_FAILED;
        return CHECK_CONDITION;
    default:
        *sense = sense_code_IO_ERROR;
        return CHECK_CONDITION;
    }
}

// Follows the same convention as the errno version: sense is filled in only when the result is
// CHECK_CONDITION.
int scsi_sense_from_host_status(uint8_t host_status, SCSISenseCode *sense)
{
    switch (host_status) {
    case SCSI_HOST_NO_LUN:
        *sense = sense_code_LUN_NOT_RESPONDING;
        return CHECK_CONDITION;
    // Busy, like the reservation conflict below, has a status byte of its own and so needs no
    // sense.
    case SCSI_HOST_BUSY:
        return BUSY;
    case SCSI_HOST_TIME_OUT:
        *sense = sense_code_COMMAND_TIMEOUT;
        return CHECK_CONDITION;
    case SCSI_HOST_BAD_RESPONSE:
        *sense = sense_code_LUN_COMM_FAILURE;
        return CHECK_CONDITION;
    case SCSI_HOST_ABORTED:
        *sense = sense_code_COMMAND_ABORTED;
        return CHECK_CONDITION;
    case SCSI_HOST_RESET:
        *sense = sense_code_RESET;
        return CHECK_CONDITION;
    case SCSI_HOST_TRANSPORT_DISRUPTED:
        *sense = sense_code_I_T_NEXUS_LOSS;
        return CHECK_CONDITION;
    case SCSI_HOST_TARGET_FAILURE:
        *sense = sense_code_TARGET_FAILURE;
        return CHECK_CONDITION;
    case SCSI_HOST_RESERVATION_ERROR:
        return RESERVATION_CONFLICT;
    case SCSI_HOST_ALLOCATION_FAILURE:
        *sense = sense_code_SPACE_ALLOC_FAILED;
        return CHECK_CONDITION;
    case SCSI_HOST_MEDIUM_ERROR:
        *sense = sense_code_READ_ERROR;
        return CHECK_CONDITION;
    default:
        return GOOD;
    }
}

// The top three bits of the opcode give the command group, which fixes the length: 0x28 >> 5 is 1,
// so 10 bytes; 0x88 gives 4, so 16; 0xa8 gives 5, so 12. Groups 3, 6 and 7 have no fixed length
// here and return -1.
int scsi_cdb_length(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return -1;
    }
}

static uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
// Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a signed
// int.
static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Reads the raw length field, whose place and width depend on the group. A 10-byte CDB with 0x01
// and 0x00 in bytes 7 and 8 yields 256. Unknown groups return all ones, so check for that before
// using the value as a length.
uint32_t scsi_cdb_xfer(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        return buf[4];
    case 1:
    case 2:
        return be16(buf + 7);
    case 4:
        return be32(buf + 10);
    case 5:
        return be32(buf + 6);
    default:
        return 0xffffffffu;
    }
}

// For 6-byte reads and writes a length byte of 0 means 256 blocks. The longer groups have no such
// rule, so their zero stays zero.
uint32_t scsi_data_cdb_xfer(const uint8_t *buf)
{
    if ((buf[0] >> 5) == 0 && buf[4] == 0) return 256;
    return scsi_cdb_xfer(buf);
}

uint64_t scsi_cdb_lba(const uint8_t *buf)
{
    switch (buf[0] >> 5) {
    case 0:
        // Only the low five bits of byte 1 belong to the 21-bit address. Bytes 0x21, 0x02, 0x03
        // give 0x010203.
        return (uint64_t)(buf[1] & 0x1f) << 16 | (uint64_t)buf[2] << 8 | buf[3];
    case 1:
    case 2:
    case 5:
        return be32(buf + 2);
    case 4:
        // The 16-byte group has a 64-bit address, with the high word first.
        return (uint64_t)be32(buf + 2) << 32 | be32(buf + 6);
    default:
        return ~0ull;
    }
}

// Opcodes reused by different device types have both names joined by a slash, since the opcode
// alone cannot tell them apart.
static const struct {
    uint8_t op;
    const char *name;
} names[] = {
    {0x00, "TEST_UNIT_READY"}, {0x01, "REWIND"}, {0x03, "REQUEST_SENSE"},
    {0x04, "FORMAT_UNIT"}, {0x05, "READ_BLOCK_LIMITS"},
    {0x07, "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS"}, {0x08, "READ_6"}, {0x0a, "WRITE_6"},
    {0x0b, "SET_CAPACITY"}, {0x0f, "READ_REVERSE"}, {0x10, "WRITE_FILEMARKS"}, {0x11, "SPACE"},
    {0x12, "INQUIRY"}, {0x14, "RECOVER_BUFFERED_DATA"}, {0x15, "MODE_SELECT"},
    {0x16, "RESERVE"}, {0x17, "RELEASE"}, {0x18, "COPY"}, {0x19, "ERASE"},
    {0x1a, "MODE_SENSE"}, {0x1b, "START_STOP/LOAD_UNLOAD"}, {0x1c, "RECEIVE_DIAGNOSTIC"},
    {0x1d, "SEND_DIAGNOSTIC"}, {0x1e, "ALLOW_MEDIUM_REMOVAL"}, {0x25, "READ_CAPACITY_10"},
    {0x28, "READ_10"}, {0x2a, "WRITE_10"}, {0x2b, "SEEK_10/POSITION_TO_ELEMENT"},
    {0x2e, "WRITE_VERIFY_10"}, {0x2f, "VERIFY_10"}, {0x30, "SEARCH_HIGH"},
    {0x31, "SEARCH_EQUAL"}, {0x32, "SEARCH_LOW"}, {0x33, "SET_LIMITS"},
    {0x34, "PRE_FETCH/READ_POSITION"}, {0x35, "SYNCHRONIZE_CACHE"},
    {0x36, "LOCK_UNLOCK_CACHE"}, {0x37, "READ_DEFECT_DATA/INITIALIZE_ELEMENT_STATUS_WITH_RANGE"},
    {0x38, "MEDIUM_SCAN"}, {0x39, "COMPARE"}, {0x3a, "COPY_VERIFY"}, {0x3b, "WRITE_BUFFER"},
    {0x3c, "READ_BUFFER"}, {0x3d, "UPDATE_BLOCK"}, {0x3e, "READ_LONG_10"},
    {0x3f, "WRITE_LONG_10"}, {0x40, "CHANGE_DEFINITION"}, {0x41, "WRITE_SAME_10"},
    {0x42, "UNMAP"}, {0x43, "READ_TOC"}, {0x44, "REPORT_DENSITY_SUPPORT"},
    {0x46, "GET_CONFIGURATION"}, {0x48, "SANITIZE"}, {0x4a, "GET_EVENT_STATUS_NOTIFICATION"},
    {0x4c, "LOG_SELECT"}, {0x4d, "LOG_SENSE"}, {0x51, "READ_DISC_INFORMATION"},
    {0x53, "RESERVE_TRACK"}, {0x55, "MODE_SELECT_10"}, {0x56, "RESERVE_10"},
    {0x57, "RELEASE_10"}, {0x5a, "MODE_SENSE_10"}, {0x5d, "SEND_CUE_SHEET"},
    {0x5e, "PERSISTENT_RESERVE_IN"}, {0x5f, "PERSISTENT_RESERVE_OUT"},
    {0x80, "WRITE_FILEMARKS_16"}, {0x82, "ALLOW_OVERWRITE"}, {0x83, "EXTENDED_COPY"},
    {0x85, "ATA_PASSTHROUGH_16"}, {0x86, "ACCESS_CONTROL_IN"}, {0x87, "ACCESS_CONTROL_OUT"},
    {0x88, "READ_16"}, {0x89, "COMPARE_AND_WRITE"}, {0x8a, "WRITE_16"},
    {0x8e, "WRITE_VERIFY_16"}, {0x8f, "VERIFY_16"}, {0x90, "PRE_FETCH_16"},
    {0x91, "SPACE_16/SYNCHRONIZE_CACHE_16"}, {0x92, "LOCATE_16"},
    {0x93, "ERASE_16/WRITE_SAME_16"}, {0x9e, "SERVICE_ACTION_IN_16"}, {0x9f, "WRITE_LONG_16"},
    {0xa0, "REPORT_LUNS"}, {0xa1, "BLANK/ATA_PASSTHROUGH_12"}, {0xa3, "MAINTENANCE_IN"},
    {0xa4, "MAINTENANCE_OUT"}, {0xa5, "MOVE_MEDIUM"}, {0xa6, "EXCHANGE MEDIUM"},
    {0xa7, "SET_READ_AHEAD"}, {0xa8, "READ_12"}, {0xaa, "WRITE_12"},
    {0xab, "SERVICE_ACTION_IN_12"}, {0xac, "ERASE_12/GET_PERFORMANCE"},
    {0xad, "READ_DVD_STRUCTURE"}, {0xae, "WRITE_VERIFY_12"}, {0xaf, "VERIFY_12"},
    {0xb0, "SEARCH_HIGH_12"}, {0xb1, "SEARCH_EQUAL_12"}, {0xb2, "SEARCH_LOW_12"},
    {0xb6, "SEND_VOLUME_TAG/SET_STREAMING"}, {0xb7, "READ_DEFECT_DATA_12"},
    {0xb8, "READ_ELEMENT_STATUS"}, {0xbb, "SET_CD_SPEED"}, {0xbd, "MECHANISM_STATUS"},
    {0xbe, "READ_CD"}, {0xbf, "SEND_DVD_STRUCTURE"},
};

// Scans the table in order, so rows need no sorting. The result is a static string that must not
// be freed, and it is never null: 0x02, which has no row, gives the placeholder.
const char *scsi_command_name(uint8_t cmd)
{
    for (const auto &n : names) {
        if (n.op == cmd) return n.name;
    }
    return "*UNKNOWN*";
}
