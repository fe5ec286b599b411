// Unit-attention precedence: which pending condition a new one replaces.
#include <gtest/gtest.h>

#include "hw/scsi/scsi.h"

namespace {

// Checks the rank scsi_ua_precedence gives each sense code. Codes that are not unit attentions get
// 0x7fffffff, and RESET gets 0. A unit attention with no rank of its own yields asc << 8 | ascq,
// so 29h/05h gives 0x2905.
TEST(ScsiUnitAttention, Precedence)
{
    struct Case {
        SCSISenseCode s;
        int value;
    } cases[] = {
        {sense_code_NO_SENSE, 0x7fffffff},
        {sense_code_INVALID_FIELD, 0x7fffffff},
        {sense_code_DEVICE_INTERNAL_RESET, 1},
        {{6, 0x3f, 0x01}, 2},
        {sense_code_RESET, 0},
        {sense_code_SCSI_BUS_RESET, 2},
        {{6, 0x29, 0x07}, 7},
        {{6, 0x29, 0x05}, 0x2905},
        {{6, 0x2f, 0x01}, 8},
        {sense_code_CAPACITY_CHANGED, 0x2a09},
        {sense_code_REPORTED_LUNS_CHANGED, 0x3f0e},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scsi_ua_precedence(c.s), c.value)
            << (int)c.s.key << "/" << (int)c.s.asc << "/" << (int)c.s.ascq;
    }
}

}  // namespace
