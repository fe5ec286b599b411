// Sense buffers, the errno and host-status mappings, CDB fields and names.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include "scsi/utils.h"

namespace {

// Checks the SCSI helpers against hand-built buffers and tables. Sense data is converted, parsed
// and mapped to errno; errno values and host statuses are mapped to a SCSI status plus a sense
// code; CDB bytes are decoded into length, transfer size and block address. The tests share no
// state, so each can run alone.
TEST(ScsiUtils, ConvertSense)
{
    uint8_t fixed[18] = {};
    // Fixed format keeps the key in byte 2 and the additional code in byte 12. Descriptor format
    // has them in bytes 1 and 2, so 05 and 24 must move there in want_desc.
    fixed[0] = 0x70;
    fixed[2] = 0x05;
    fixed[12] = 0x24;
    uint8_t out[252];
    // The 0xee fill makes a byte that the conversion failed to write show up in the comparison.
    memset(out, 0xee, sizeof out);
    ASSERT_EQ(scsi_convert_sense(fixed, 18, out, sizeof out, false), 8);
    const uint8_t want_desc[8] = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(out, want_desc, 8), 0);
    // Empty input: NO SENSE in the requested form, cut to the output.
    memset(out, 0xee, sizeof out);
    ASSERT_EQ(scsi_convert_sense(nullptr, 0, out, 10, true), 10);
    const uint8_t want_fixed[10] = {0x70, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0};
    EXPECT_EQ(memcmp(out, want_fixed, 10), 0);
    // Same format: copied.
    ASSERT_EQ(scsi_convert_sense(want_desc, 8, out, 4, false), 4);
    EXPECT_EQ(memcmp(out, want_desc, 4), 0);
}

TEST(ScsiUtils, ShortBuffersReadAsIoError)
{
    // Thirteen bytes end at index 12, so the qualifier at index 13 is absent and the whole buffer
    // reads as an I/O error, although the key is present.
    uint8_t fixed[13] = {0x70, 0, 0x05};
    SCSISenseCode s = scsi_parse_sense_buf(fixed, 13);
    EXPECT_TRUE(scsi_sense_equal(s, sense_code_IO_ERROR));
    EXPECT_EQ(scsi_sense_buf_to_errno(fixed, 13), ECANCELED);
    EXPECT_TRUE(scsi_sense_buf_is_guest_recoverable(fixed, 13));
    uint8_t desc[3] = {0x72, 5, 0x24};
    EXPECT_TRUE(scsi_sense_equal(scsi_parse_sense_buf(desc, 3), sense_code_IO_ERROR));
    // With no bytes at all the errno is EIO, not the ECANCELED that a truncated buffer gives.
    EXPECT_EQ(scsi_sense_buf_to_errno(desc, 0), EIO);
}

TEST(ScsiUtils, SenseToErrno)
{
    struct Case {
        SCSISenseCode s;
        int err;
        bool recoverable;
    } cases[] = {
        {sense_code_NO_SENSE, EAGAIN, true},
        {sense_code_RESET, EAGAIN, true},
        {sense_code_IO_ERROR, ECANCELED, true},
        {sense_code_INVALID_FIELD, EINVAL, true},
        {sense_code_INVALID_OPCODE, EINVAL, true},
        {sense_code_LBA_OUT_OF_RANGE, ENOSPC, false},
        {sense_code_SPACE_ALLOC_FAILED, ENOSPC, false},
        {sense_code_LUN_NOT_SUPPORTED, ENOTSUP, false},
        {sense_code_NO_MEDIUM, ENOMEDIUM, false},
        {sense_code_WRITE_PROTECTED, EACCES, false},
        {sense_code_LUN_NOT_READY, EIO, false},
        {sense_code_READ_ERROR, EIO, false},
        {sense_code_TARGET_FAILURE, EIO, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.s.key << "/" << (int)c.s.asc << "/" << (int)c.s.ascq);
        uint8_t buf[18];
        // Building a buffer first sends the code through the parser too, so each row tests the
        // round trip and not just the errno mapping.
        scsi_build_sense(buf, c.s);
        EXPECT_EQ(scsi_sense_buf_to_errno(buf, 18), c.err);
        EXPECT_EQ(scsi_sense_buf_is_guest_recoverable(buf, 18), c.recoverable);
    }
}

TEST(ScsiUtils, ErrnoAndHostStatus)
{
    struct Case {
        int err;
        int status;
        SCSISenseCode s;
    } errs[] = {
        {0, GOOD, sense_code_NO_SENSE},
        {EDOM, TASK_SET_FULL, sense_code_NO_SENSE},
        {ENOMEDIUM, CHECK_CONDITION, sense_code_NO_MEDIUM},
        {ENOMEM, CHECK_CONDITION, sense_code_TARGET_FAILURE},
        {EINVAL, CHECK_CONDITION, sense_code_INVALID_FIELD},
        {ENOSPC, CHECK_CONDITION, sense_code_SPACE_ALLOC_FAILED},
        {EIO, CHECK_CONDITION, sense_code_IO_ERROR},
    };
    for (const Case &c : errs) {
        SCSISenseCode s = sense_code_NO_SENSE;
        EXPECT_EQ(scsi_sense_from_errno(c.err, &s), c.status) << c.err;
        EXPECT_TRUE(scsi_sense_equal(s, c.s)) << c.err;
    }
    // Case is reused with err holding a host status instead of an errno.
    Case hosts[] = {
        {0, GOOD, sense_code_NO_SENSE},
        {6, GOOD, sense_code_NO_SENSE},
        {1, CHECK_CONDITION, sense_code_LUN_NOT_RESPONDING},
        {2, BUSY, sense_code_NO_SENSE},
        {3, CHECK_CONDITION, sense_code_COMMAND_TIMEOUT},
        {8, CHECK_CONDITION, sense_code_RESET},
        {17, RESERVATION_CONFLICT, sense_code_NO_SENSE},
        {19, CHECK_CONDITION, sense_code_READ_ERROR},
    };
    for (const Case &c : hosts) {
        SCSISenseCode s = sense_code_NO_SENSE;
        EXPECT_EQ(scsi_sense_from_host_status((uint8_t)c.err, &s), c.status) << c.err;
        EXPECT_TRUE(scsi_sense_equal(s, c.s)) << c.err;
    }
}

TEST(ScsiUtils, CdbFields)
{
    // The opcode's top three bits pick the length: 0x28 is group 1 with 10 bytes, 0x88 group 4
    // with 16, 0xa8 group 5 with 12. Groups 3 and 6 give -1 and all-ones fields. A 6-byte CDB has
    // a 21-bit address, so ff ff ff reads as 0x1fffff.
    struct Case {
        uint8_t cdb[16];
        int len;
        uint32_t xfer;
        uint64_t lba;
    } cases[] = {
        {{0x12, 0x01, 0x02, 0x03, 0x24}, 6, 0x24, 0x010203},
        {{0x08, 0xff, 0xff, 0xff, 0}, 6, 0, 0x1fffff},
        {{0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x00}, 10, 0x100, 0x12345678},
        {{0x88, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x10, 0}, 16, 0x1000, 0x0102030405060708ull},
        {{0xa8, 0, 0, 0, 0, 9, 0, 0, 0, 0x20}, 12, 0x20, 9},
        {{0x60}, -1, 0xffffffffu, ~0ull},
        {{0xc0}, -1, 0xffffffffu, ~0ull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << (int)c.cdb[0]);
        EXPECT_EQ(scsi_cdb_length(c.cdb), c.len);
        EXPECT_EQ(scsi_cdb_xfer(c.cdb), c.xfer);
        EXPECT_EQ(scsi_cdb_lba(c.cdb), c.lba);
    }
    // A zero length byte in READ(6) means 256 blocks. The table above expects the raw 0 from
    // scsi_cdb_xfer; scsi_data_cdb_xfer applies the rule.
    const uint8_t read6[6] = {0x08, 0, 0, 0, 0, 0};
    EXPECT_EQ(scsi_data_cdb_xfer(read6), 256u);
}

TEST(ScsiUtils, CommandNames)
{
    EXPECT_STREQ(scsi_command_name(0x02), "*UNKNOWN*");
    EXPECT_STREQ(scsi_command_name(0xa6), "EXCHANGE MEDIUM");
    EXPECT_STREQ(scsi_command_name(0x28), "READ_10");
    EXPECT_STREQ(scsi_command_name(0xc5), "*UNKNOWN*");
}

}  // namespace
