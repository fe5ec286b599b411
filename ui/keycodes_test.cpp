// Key code conversions: protocol names, key numbers and set-1 bytes.
#include <gtest/gtest.h>

#include "ui/input.h"
#include "ui/keycodes.h"
#include "yapi/yapi-types-ui.h"

namespace {

TEST(KeyCodes, NamesNumbersAndSetsAgree)
{
    struct Case {
        YKeyCode q;
        unsigned linux_code, ynum, set1, set2, set3;
    } const cases[] = {
        {Y_KEY_CODE_ESC, 1, 0x01, 0x01, 0x76, 0x08},
        {Y_KEY_CODE_A, 30, 0x1E, 0x1E, 0x1C, 0x1C},
        {Y_KEY_CODE_RET, 28, 0x1C, 0x1C, 0x5A, 0x5A},
        {Y_KEY_CODE_CTRL_R, 97, 0x9D, 0xE01D, 0xE014, 0x58},
        {Y_KEY_CODE_ALT_R, 100, 0xB8, 0xE038, 0xE011, 0x39},
        {Y_KEY_CODE_KP_ENTER, 96, 0x9C, 0xE01C, 0xE05A, 0x79},
        {Y_KEY_CODE_HOME, 102, 0xC7, 0xE047, 0xE06C, 0x6E},
        {Y_KEY_CODE_UP, 103, 0xC8, 0xE048, 0xE075, 0x63},
        {Y_KEY_CODE_DELETE, 111, 0xD3, 0xE053, 0xE071, 0x64},
        {Y_KEY_CODE_META_L, 125, 0xDB, 0xE05B, 0xE01F, 0x8B},
        {Y_KEY_CODE_F1, 59, 0x3B, 0x3B, 0x05, 0x07},
        {Y_KEY_CODE_F12, 88, 0x58, 0x58, 0x07, 0x5E},
        {Y_KEY_CODE_LESS, 86, 0x56, 0x56, 0x61, 0x13},
        {Y_KEY_CODE_LANG1, 122, 0x72, 0x72, 0, 0},
        {Y_KEY_CODE_LANG2, 123, 0x71, 0x71, 0, 0},
        {Y_KEY_CODE_F24, 194, 0x6F, 0x6F, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linux_code);
        EXPECT_EQ(yavo_input_map_qcode_to_linux_code(c.q), c.linux_code);
        EXPECT_EQ(yavo_input_linux_to_qcode(c.linux_code), (unsigned)c.q);
        EXPECT_EQ(yavo_input_map_linux_to_ynum[c.linux_code], c.ynum);
        EXPECT_EQ(yavo_input_key_number_to_linux(c.ynum), c.linux_code);
        EXPECT_EQ(yavo_input_map_linux_to_atset1[c.linux_code], c.set1);
        EXPECT_EQ(yavo_input_map_linux_to_atset2[c.linux_code], c.set2);
        EXPECT_EQ(yavo_input_map_linux_to_atset3[c.linux_code], c.set3);
    }
}

TEST(KeyCodes, SharedCodesAndOutOfRange)
{
    // print and sysrq share Linux 99 and key number 0x54; 99 converts to sysrq.
    EXPECT_EQ(yavo_input_map_qcode_to_linux_code(Y_KEY_CODE_PRINT), 99u);
    EXPECT_EQ(yavo_input_map_qcode_to_linux_code(Y_KEY_CODE_SYSRQ), 99u);
    EXPECT_EQ(yavo_input_linux_to_qcode(99), (unsigned)Y_KEY_CODE_SYSRQ);
    EXPECT_EQ(yavo_input_map_linux_to_ynum[99], 0x54u);
    EXPECT_EQ(yavo_input_key_number_to_linux(0x54), 99u);
    EXPECT_EQ(yavo_input_key_number_to_linux(0xB7), 99u);
    EXPECT_EQ(yavo_input_linux_to_qcode(55), (unsigned)Y_KEY_CODE_KP_MULTIPLY);
    EXPECT_EQ(yavo_input_key_number_to_linux(254), 0u);
    EXPECT_EQ(yavo_input_linux_to_qcode(525), 0u);
    KeyValue neg = {};
    neg.type = KEY_VALUE_KIND_NUMBER;
    neg.u.number.data = -1;
    EXPECT_EQ(yavo_input_key_value_to_linux(&neg), 0u);
    KeyValue unmapped = {};
    unmapped.type = KEY_VALUE_KIND_YCODE;
    unmapped.u.ycode.data = Y_KEY_CODE_UNMAPPED;
    EXPECT_EQ(yavo_input_key_value_to_linux(&unmapped), 0u);
    // The set-1 table is the key numbers with E0 prefixes: 236 rows at 1..239
    // in the complete assignment; ours covers every named key.
    unsigned rows = 0;
    for (unsigned l = 0; l < yavo_input_map_linux_to_atset1_len; l++) {
        unsigned n = yavo_input_map_linux_to_ynum[l];
        unsigned want = n & 0x80 ? 0xE000 | (n & 0x7F) : n;
        EXPECT_EQ(yavo_input_map_linux_to_atset1[l], want) << l;
        rows += n != 0;
    }
    EXPECT_GT(rows, 150u);
}

TEST(KeyCodes, LinuxToSetOneBytes)
{
    struct Case {
        unsigned code;
        bool down;
        std::vector<int> bytes;
    } const cases[] = {
        {96, true, {0xE0, 0x1C}},        {96, false, {0xE0, 0x9C}},
        {30, true, {0x1E}},              {30, false, {0x9E}},
        {119, true, {0xE1, 0x1D, 0x45}}, {119, false, {0xE1, 0x9D, 0xC5}},
        {600, true, {0x00}},             {600, false, {0x80}},
        {0, false, {0x80}},
    };
    for (const Case &c : cases) {
        int codes[3];
        int n = yavo_input_linux_to_scancode(c.code, c.down, codes);
        EXPECT_EQ(std::vector<int>(codes, codes + n), c.bytes) << c.code << " " << c.down;
    }
}

}  // namespace
