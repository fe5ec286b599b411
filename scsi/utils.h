// SCSI sense data and CDB helpers shared by every SCSI model: the sense
// triple and its named values, fixed and descriptor sense buffers, the
// mappings between sense, errno values and adapter host statuses, CDB
// group lengths and fields, and the printable command names. All are pure
// functions of their arguments.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The key gives the broad class of a condition, and ASC with ASCQ the exact cause. It is three
// bytes, passed by value throughout; the functions below pack it into sense buffers, unpack it,
// and map it to and from errno values and host statuses.
typedef struct SCSISenseCode {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
} SCSISenseCode;

// Size of the fixed-format buffer that scsi_build_sense() fills: 8 header bytes plus 10 additional
// ones. Callers of that function must provide at least this much.
#define SCSI_SENSE_LEN 18
#define SCSI_SENSE_LEN_SCANNER 32
// Equals the limit to which the errno and recoverability helpers clamp the sense size they are
// given.
#define SCSI_SENSE_BUF_SIZE 252

// SCSI status bytes.
enum {
    GOOD = 0x00,
    // The one status for which the mapping functions below also supply sense data.
    CHECK_CONDITION = 0x02,
    CONDITION_GOOD = 0x04,
    BUSY = 0x08,
    RESERVATION_CONFLICT = 0x18,
    TASK_SET_FULL = 0x28,
};

// Sense keys.
enum {
    // Values of the key field in SCSISenseCode. scsi_sense_to_errno() settles most of them by key
    // alone; NOT_READY, ILLEGAL_REQUEST and DATA_PROTECT need the ASC and ASCQ too.
    NO_SENSE = 0x00,
    RECOVERED_ERROR = 0x01,
    NOT_READY = 0x02,
    MEDIUM_ERROR = 0x03,
    HARDWARE_ERROR = 0x04,
    ILLEGAL_REQUEST = 0x05,
    UNIT_ATTENTION = 0x06,
    DATA_PROTECT = 0x07,
    ABORTED_COMMAND = 0x0b,
};

// Adapter-level outcome of a request (0: success).
enum {
    // The numbering has gaps, for instance at 6 and from 9 to 13, so do not use these values as
    // indexes into a dense table.
    SCSI_HOST_OK = 0,
    SCSI_HOST_NO_LUN = 1,
    SCSI_HOST_BUSY = 2,
    SCSI_HOST_TIME_OUT = 3,
    SCSI_HOST_BAD_RESPONSE = 4,
    SCSI_HOST_ABORTED = 5,
    SCSI_HOST_ERROR = 7,
    SCSI_HOST_RESET = 8,
    SCSI_HOST_TRANSPORT_DISRUPTED = 14,
    SCSI_HOST_TARGET_FAILURE = 16,
    SCSI_HOST_RESERVATION_ERROR = 17,
    SCSI_HOST_ALLOCATION_FAILURE = 18,
    SCSI_HOST_MEDIUM_ERROR = 19,
};

// These declarations also give the constants external linkage in C++; each needs a matching SENSE
// line in scsi/utils.cpp. They are objects, not constant expressions usable as case labels here,
// so compare them with scsi_sense_equal().
extern const SCSISenseCode sense_code_NO_SENSE;
extern const SCSISenseCode sense_code_LUN_NOT_READY;
extern const SCSISenseCode sense_code_NO_MEDIUM;
extern const SCSISenseCode sense_code_NOT_READY_REMOVAL_PREVENTED;
extern const SCSISenseCode sense_code_NOT_READY;
extern const SCSISenseCode sense_code_READ_ERROR;
extern const SCSISenseCode sense_code_TARGET_FAILURE;
extern const SCSISenseCode sense_code_INVALID_OPCODE;
extern const SCSISenseCode sense_code_LBA_OUT_OF_RANGE;
extern const SCSISenseCode sense_code_INVALID_FIELD;
extern const SCSISenseCode sense_code_INVALID_PARAM;
extern const SCSISenseCode sense_code_INVALID_PARAM_VALUE;
extern const SCSISenseCode sense_code_INVALID_PARAM_LEN;
extern const SCSISenseCode sense_code_LUN_NOT_SUPPORTED;
extern const SCSISenseCode sense_code_SAVING_PARAMS_NOT_SUPPORTED;
extern const SCSISenseCode sense_code_INCOMPATIBLE_FORMAT;
extern const SCSISenseCode sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED;
extern const SCSISenseCode sense_code_INVALID_TAG;
extern const SCSISenseCode sense_code_CAPACITY_CHANGED;
extern const SCSISenseCode sense_code_RESET;
extern const SCSISenseCode sense_code_SCSI_BUS_RESET;
extern const SCSISenseCode sense_code_UNIT_ATTENTION_NO_MEDIUM;
extern const SCSISenseCode sense_code_MEDIUM_CHANGED;
extern const SCSISenseCode sense_code_REPORTED_LUNS_CHANGED;
extern const SCSISenseCode sense_code_DEVICE_INTERNAL_RESET;
extern const SCSISenseCode sense_code_WRITE_PROTECTED;
extern const SCSISenseCode sense_code_SPACE_ALLOC_FAILED;
extern const SCSISenseCode sense_code_IO_ERROR;
extern const SCSISenseCode sense_code_I_T_NEXUS_LOSS;
extern const SCSISenseCode sense_code_LUN_FAILURE;
extern const SCSISenseCode sense_code_OVERLAPPED_COMMANDS;
extern const SCSISenseCode sense_code_LUN_COMM_FAILURE;
extern const SCSISenseCode sense_code_LUN_NOT_RESPONDING;
extern const SCSISenseCode sense_code_COMMAND_TIMEOUT;
extern const SCSISenseCode sense_code_COMMAND_ABORTED;

static inline bool scsi_sense_equal(SCSISenseCode a, SCSISenseCode b)
{
    return a.key == b.key && a.asc == b.asc && a.ascq == b.ascq;
}

// Sense buffers.
int scsi_build_sense(uint8_t *buf, SCSISenseCode sense);
// Returns the number of bytes written, which is less than the full 18 or 8 when size is smaller.
int scsi_build_sense_buf(uint8_t *buf, size_t size, SCSISenseCode sense, bool fixed);
// The length must be above zero. Buffers under 4 bytes in descriptor format, or under 14 in fixed
// format, yield sense_code_IO_ERROR.
SCSISenseCode scsi_parse_sense_buf(const uint8_t *in_buf, int in_len);
// Empty input becomes NO_SENSE in the requested format. The output length must not be negative, as
// it is converted to size_t. Returns the bytes written.
int scsi_convert_sense(const uint8_t *in_buf, int in_len, uint8_t *buf, int len, bool fixed);
// Never returns 0: even NO_SENSE gives EAGAIN, so call it only once a command is known to have
// failed.
int scsi_sense_to_errno(int key, int asc, int ascq);
int scsi_sense_buf_to_errno(const uint8_t *sense, size_t sense_size);
// True when the condition is one the guest can deal with itself. Empty sense is not recoverable.
bool scsi_sense_buf_is_guest_recoverable(const uint8_t *sense, size_t sense_size);
// Returns a SCSI status, not an errno. Read the sense only if that status is CHECK_CONDITION.
// Negative errno values match no case and end up as IO_ERROR.
int scsi_sense_from_errno(int errno_value, SCSISenseCode *sense);
int scsi_sense_from_host_status(uint8_t host_status, SCSISenseCode *sense);

// CDBs.
int scsi_cdb_length(const uint8_t *buf);
// The unit depends on the command: the field may count bytes or blocks, and it is returned
// unscaled.
uint32_t scsi_cdb_xfer(const uint8_t *buf);
// Meant for 6-byte commands whose zero length means 256. For others of that group, such as
// INQUIRY, zero really means no data, so use scsi_cdb_xfer().
uint32_t scsi_data_cdb_xfer(const uint8_t *buf);
// Returns all ones for groups without a known layout. The bytes are read by position only, so the
// result has meaning only for commands that carry an address there.
uint64_t scsi_cdb_lba(const uint8_t *buf);
const char *scsi_command_name(uint8_t cmd);

// Opcodes the models name.
enum {
    // The top three bits of each value select the CDB group, and with it the length and field
    // positions used by the helpers above.
    TEST_UNIT_READY = 0x00,
    REWIND = 0x01,
    REQUEST_SENSE = 0x03,
    FORMAT_UNIT = 0x04,
    READ_BLOCK_LIMITS = 0x05,
    INITIALIZE_ELEMENT_STATUS = 0x07,
    READ_6 = 0x08,
    WRITE_6 = 0x0a,
    SET_CAPACITY = 0x0b,
    READ_REVERSE = 0x0f,
    WRITE_FILEMARKS = 0x10,
    SPACE = 0x11,
    INQUIRY = 0x12,
    RECOVER_BUFFERED_DATA = 0x14,
    MODE_SELECT = 0x15,
    RESERVE = 0x16,
    RELEASE = 0x17,
    ERASE = 0x19,
    MODE_SENSE = 0x1a,
    START_STOP = 0x1b,
    RECEIVE_DIAGNOSTIC = 0x1c,
    SEND_DIAGNOSTIC = 0x1d,
    ALLOW_MEDIUM_REMOVAL = 0x1e,
    SET_WINDOW = 0x24,
    READ_CAPACITY_10 = 0x25,
    READ_10 = 0x28,
    WRITE_10 = 0x2a,
    SEEK_10 = 0x2b,
    WRITE_VERIFY_10 = 0x2e,
    VERIFY_10 = 0x2f,
    SEARCH_HIGH = 0x30,
    SEARCH_EQUAL = 0x31,
    SEARCH_LOW = 0x32,
    SET_LIMITS = 0x33,
    PRE_FETCH = 0x34,
    // Same opcode as PRE_FETCH: the device type decides which is meant. Names with equal values
    // cannot both be case labels in one switch.
    READ_POSITION = 0x34,
    SYNCHRONIZE_CACHE = 0x35,
    LOCK_UNLOCK_CACHE = 0x36,
    INITIALIZE_ELEMENT_STATUS_WITH_RANGE = 0x37,
    MEDIUM_SCAN = 0x38,
    COMPARE = 0x39,
    COPY_VERIFY = 0x3a,
    WRITE_BUFFER = 0x3b,
    READ_BUFFER = 0x3c,
    UPDATE_BLOCK = 0x3d,
    READ_LONG_10 = 0x3e,
    WRITE_LONG_10 = 0x3f,
    CHANGE_DEFINITION = 0x40,
    WRITE_SAME_10 = 0x41,
    UNMAP = 0x42,
    READ_TOC = 0x43,
    GET_CONFIGURATION = 0x46,
    GET_EVENT_STATUS_NOTIFICATION = 0x4a,
    LOG_SELECT = 0x4c,
    READ_DISC_INFORMATION = 0x51,
    RESERVE_TRACK = 0x53,
    MODE_SELECT_10 = 0x55,
    RESERVE_10 = 0x56,
    RELEASE_10 = 0x57,
    MODE_SENSE_10 = 0x5a,
    SEND_CUE_SHEET = 0x5d,
    PERSISTENT_RESERVE_OUT = 0x5f,
    WRITE_FILEMARKS_16 = 0x80,
    READ_REVERSE_16 = 0x81,
    ALLOW_OVERWRITE = 0x82,
    ATA_PASSTHROUGH_16 = 0x85,
    READ_16 = 0x88,
    WRITE_16 = 0x8a,
    WRITE_VERIFY_16 = 0x8e,
    VERIFY_16 = 0x8f,
    PRE_FETCH_16 = 0x90,
    // Shares 0x91 with SPACE_16, block devices using the one and tapes the other. WRITE_SAME_16
    // and ERASE_16 share 0x93 in the same way.
    SYNCHRONIZE_CACHE_16 = 0x91,
    SPACE_16 = 0x91,
    LOCATE_16 = 0x92,
    WRITE_SAME_16 = 0x93,
    ERASE_16 = 0x93,
    SERVICE_ACTION_IN_16 = 0x9e,
    REPORT_LUNS = 0xa0,
    ATA_PASSTHROUGH_12 = 0xa1,
    BLANK = 0xa1,
    MAINTENANCE_IN = 0xa3,
    MAINTENANCE_OUT = 0xa4,
    MOVE_MEDIUM = 0xa5,
    EXCHANGE_MEDIUM = 0xa6,
    SET_READ_AHEAD = 0xa7,
    READ_12 = 0xa8,
    WRITE_12 = 0xaa,
    ERASE_12 = 0xac,
    GET_PERFORMANCE = 0xac,
    READ_DVD_STRUCTURE = 0xad,
    WRITE_VERIFY_12 = 0xae,
    VERIFY_12 = 0xaf,
    SEARCH_HIGH_12 = 0xb0,
    SEARCH_EQUAL_12 = 0xb1,
    SEARCH_LOW_12 = 0xb2,
    SEND_VOLUME_TAG = 0xb6,
    SET_STREAMING = 0xb6,
    READ_ELEMENT_STATUS = 0xb8,
    SET_CD_SPEED = 0xbb,
    MECHANISM_STATUS = 0xbd,
    READ_CD = 0xbe,
    SEND_DVD_STRUCTURE = 0xbf,
};

// A service action of SERVICE_ACTION_IN_16, not an opcode: it sits in the low five bits of CDB
// byte 1.
#define SAI_READ_CAPACITY_16 0x10

// Peripheral device types.
enum {
    TYPE_DISK = 0x00,
    TYPE_TAPE = 0x01,
    TYPE_SCANNER = 0x06,
    TYPE_ROM = 0x05,
    TYPE_MEDIUM_CHANGER = 0x08,
    // Fills the whole first INQUIRY byte rather than just the type field: qualifier 3 in the top
    // three bits and type 0x1f give 0x60 | 0x1f = 0x7f.
    TYPE_NO_LUN = 0x7f,
};
