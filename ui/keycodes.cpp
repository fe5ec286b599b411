// The key code tables, built at compile time from one row per protocol key
// name plus the Linux keys that no name reaches; and the conversions.
#include "ui/keycodes.h"

#include <assert.h>

#include <array>

#include "ui/input.h"
#include "yapi/yapi-types-ui.h"

namespace {

// One protocol key: Linux code, key number, set-2 and set-3 codes, in the
// order of the YKeyCode enumeration from its value 1.
struct KeyRow {
    uint16_t linux_code, ynum, set2, set3;
};

constexpr KeyRow key_rows[] = {
    {42, 0x2A, 0x12, 0x12},     {54, 0x36, 0x59, 0x59},     {56, 0x38, 0x11, 0x19},     {100, 0xB8, 0xE011, 0x39},
    {29, 0x1D, 0x14, 0x11},     {97, 0x9D, 0xE014, 0x58},   {139, 0x9E, 0, 0x91},       {1, 0x01, 0x76, 0x08},
    {2, 0x02, 0x16, 0x16},      {3, 0x03, 0x1E, 0x1E},      {4, 0x04, 0x26, 0x26},      {5, 0x05, 0x25, 0x25},
    {6, 0x06, 0x2E, 0x2E},      {7, 0x07, 0x36, 0x36},      {8, 0x08, 0x3D, 0x3D},      {9, 0x09, 0x3E, 0x3E},
    {10, 0x0A, 0x46, 0x46},     {11, 0x0B, 0x45, 0x45},     {12, 0x0C, 0x4E, 0x4E},     {13, 0x0D, 0x55, 0x55},
    {14, 0x0E, 0x66, 0x66},     {15, 0x0F, 0x0D, 0x0D},     {16, 0x10, 0x15, 0x15},     {17, 0x11, 0x1D, 0x1D},
    {18, 0x12, 0x24, 0x24},     {19, 0x13, 0x2D, 0x2D},     {20, 0x14, 0x2C, 0x2C},     {21, 0x15, 0x35, 0x35},
    {22, 0x16, 0x3C, 0x3C},     {23, 0x17, 0x43, 0x43},     {24, 0x18, 0x44, 0x44},     {25, 0x19, 0x4D, 0x4D},
    {26, 0x1A, 0x54, 0x54},     {27, 0x1B, 0x5B, 0x5B},     {28, 0x1C, 0x5A, 0x5A},     {30, 0x1E, 0x1C, 0x1C},
    {31, 0x1F, 0x1B, 0x1B},     {32, 0x20, 0x23, 0x23},     {33, 0x21, 0x2B, 0x2B},     {34, 0x22, 0x34, 0x34},
    {35, 0x23, 0x33, 0x33},     {36, 0x24, 0x3B, 0x3B},     {37, 0x25, 0x42, 0x42},     {38, 0x26, 0x4B, 0x4B},
    {39, 0x27, 0x4C, 0x4C},     {40, 0x28, 0x52, 0x52},     {41, 0x29, 0x0E, 0x0E},     {43, 0x2B, 0x5D, 0x5C},
    {44, 0x2C, 0x1A, 0x1A},     {45, 0x2D, 0x22, 0x22},     {46, 0x2E, 0x21, 0x21},     {47, 0x2F, 0x2A, 0x2A},
    {48, 0x30, 0x32, 0x32},     {49, 0x31, 0x31, 0x31},     {50, 0x32, 0x3A, 0x3A},     {51, 0x33, 0x41, 0x41},
    {52, 0x34, 0x49, 0x49},     {53, 0x35, 0x4A, 0x4A},     {55, 0x37, 0x7C, 0x7E},     {57, 0x39, 0x29, 0x29},
    {58, 0x3A, 0x58, 0x14},     {59, 0x3B, 0x05, 0x07},     {60, 0x3C, 0x06, 0x0F},     {61, 0x3D, 0x04, 0x17},
    {62, 0x3E, 0x0C, 0x1F},     {63, 0x3F, 0x03, 0x27},     {64, 0x40, 0x0B, 0x2F},     {65, 0x41, 0x83, 0x37},
    {66, 0x42, 0x0A, 0x3F},     {67, 0x43, 0x01, 0x47},     {68, 0x44, 0x09, 0x4F},     {69, 0x45, 0x77, 0x76},
    {70, 0x46, 0x7E, 0x5F},     {98, 0xB5, 0xE04A, 0x4A},   {55, 0x37, 0x7C, 0x7E},     {74, 0x4A, 0x7B, 0x4E},
    {78, 0x4E, 0x79, 0x7C},     {96, 0x9C, 0xE05A, 0x79},   {83, 0x53, 0x71, 0x71},     {99, 0x54, 0x7F, 0x57},
    {82, 0x52, 0x70, 0x70},     {79, 0x4F, 0x69, 0x69},     {80, 0x50, 0x72, 0x72},     {81, 0x51, 0x7A, 0x7A},
    {75, 0x4B, 0x6B, 0x6B},     {76, 0x4C, 0x73, 0x73},     {77, 0x4D, 0x74, 0x74},     {71, 0x47, 0x6C, 0x6C},
    {72, 0x48, 0x75, 0x75},     {73, 0x49, 0x7D, 0x7D},     {86, 0x56, 0x61, 0x13},     {87, 0x57, 0x78, 0x56},
    {88, 0x58, 0x07, 0x5E},     {99, 0x54, 0x7F, 0x57},     {102, 0xC7, 0xE06C, 0x6E},  {104, 0xC9, 0xE07D, 0x6F},
    {109, 0xD1, 0xE07A, 0x6D},  {107, 0xCF, 0xE069, 0x65},  {105, 0xCB, 0xE06B, 0x61},  {103, 0xC8, 0xE075, 0x63},
    {108, 0xD0, 0xE072, 0x60},  {106, 0xCD, 0xE074, 0x6A},  {110, 0xD2, 0xE070, 0x67},  {111, 0xD3, 0xE071, 0x64},
    {128, 0xE8, 0xE028, 0x0A},  {129, 0x85, 0, 0x0B},       {130, 0x86, 0, 0x0C},       {131, 0x87, 0, 0x10},
    {132, 0x8C, 0, 0},          {133, 0xF8, 0, 0x18},       {134, 0x64, 0, 0x20},       {135, 0x65, 0, 0x28},
    {136, 0xC1, 0, 0x30},       {137, 0xBC, 0, 0x38},       {101, 0x5B, 0, 0},          {138, 0xF5, 0, 0x09},
    {125, 0xDB, 0xE01F, 0x8B},  {126, 0xDC, 0xE027, 0x8C},  {127, 0xDD, 0xE02F, 0x8D},  {119, 0xC6, 0xE077, 0x62},
    {89, 0x73, 0x51, 0},        {91, 0x77, 0x62, 0x87},     {92, 0x79, 0x64, 0x86},     {124, 0x7D, 0x6A, 0x5D},
    {94, 0x7B, 0x67, 0x85},     {93, 0x70, 0x13, 0x87},     {121, 0x7E, 0x6D, 0},       {117, 0x59, 0x0F, 0},
    {116, 0xDE, 0xE037, 0},     {142, 0xDF, 0xE03F, 0},     {143, 0xE3, 0xE05E, 0},     {163, 0x99, 0xE04D, 0x93},
    {165, 0x90, 0xE015, 0x94},  {166, 0xA4, 0xE03B, 0x98},  {164, 0xA2, 0xE034, 0},     {113, 0xA0, 0xE023, 0x9C},
    {115, 0xB0, 0xE032, 0x95},  {114, 0xAE, 0xE021, 0x9D},  {226, 0xED, 0xE050, 0},     {155, 0xEC, 0xE048, 0},
    {140, 0xA1, 0xE02B, 0xA3},  {157, 0xEB, 0xE040, 0},     {172, 0xB2, 0xE03A, 0x97},  {158, 0xEA, 0xE038, 0},
    {159, 0xE9, 0xE030, 0},     {173, 0xE7, 0xE020, 0},     {156, 0xE6, 0xE018, 0},     {122, 0x72, 0, 0},
    {123, 0x71, 0, 0},          {183, 0x5D, 0x2F, 0x7F},    {184, 0x5E, 0x37, 0x80},    {185, 0x5F, 0x3F, 0x81},
    {186, 0x55, 0, 0x82},       {187, 0x83, 0, 0x83},       {188, 0xF7, 0, 0},          {189, 0x84, 0, 0},
    {190, 0x5A, 0, 0},          {191, 0x74, 0, 0},          {192, 0xF9, 0, 0},          {193, 0x6D, 0, 0},
    {194, 0x6F, 0, 0},
};
static_assert(sizeof(key_rows) / sizeof(key_rows[0]) == INPUT_QCODES - 1, "one row per key name");

// Linux keys that no protocol name reaches, with their set-1 and set-2
// codes from the PC/AT tables.
struct ExtraRow {
    uint16_t linux_code, ynum, set2;
};
constexpr ExtraRow extra_rows[] = {
    {84, 0x54, 0},        // the Alt+SysRq code of the old keyboards
    {85, 0x76, 0x5F},     // zenkaku/hankaku
    {90, 0x78, 0x63},     // katakana
    {95, 0x5C, 0x27},     // keypad JP comma
    {118, 0xCE, 0},       // keypad plus/minus
};

struct Tables {
    std::array<uint16_t, INPUT_QCODES> qcode_to_linux{};
    std::array<uint16_t, INPUT_LINUX_CODES> linux_to_qcode{};
    std::array<uint16_t, INPUT_KEY_NUMBERS> ynum_to_linux{};
    std::array<uint16_t, INPUT_LINUX_CODES> linux_to_ynum{};
    std::array<uint16_t, INPUT_LINUX_CODES> linux_to_atset1{};
    std::array<uint16_t, INPUT_LINUX_CODES> linux_to_atset2{};
    std::array<uint16_t, INPUT_LINUX_CODES> linux_to_atset3{};
};

constexpr Tables build_tables()
{
    Tables t;
    for (unsigned q = 1; q < INPUT_QCODES; q++) {
        const KeyRow &r = key_rows[q - 1];
        t.qcode_to_linux[q] = r.linux_code;
        // Later names win (kp_multiply over asterisk) except for 99, below.
        t.linux_to_qcode[r.linux_code] = (uint16_t)q;
        t.linux_to_ynum[r.linux_code] = r.ynum;
        t.linux_to_atset2[r.linux_code] = r.set2;
        t.linux_to_atset3[r.linux_code] = r.set3;
    }
    t.linux_to_qcode[99] = Y_KEY_CODE_SYSRQ;
    for (const ExtraRow &r : extra_rows) {
        t.linux_to_ynum[r.linux_code] = r.ynum;
        if (r.set2) {
            t.linux_to_atset2[r.linux_code] = r.set2;
        }
    }
    for (unsigned l = 0; l < INPUT_LINUX_CODES; l++) {
        uint16_t n = t.linux_to_ynum[l];
        if (n) {
            t.linux_to_atset1[l] = n & 0x80 ? (uint16_t)(0xE000 | (n & 0x7F)) : n;
            t.ynum_to_linux[n] = (uint16_t)l;
        }
    }
    t.ynum_to_linux[0x54] = 99;
    t.ynum_to_linux[0xB7] = 99;
    return t;
}

constexpr Tables tables = build_tables();

}  // namespace

const uint16_t *const yavo_input_map_qcode_to_linux = tables.qcode_to_linux.data();
const unsigned yavo_input_map_qcode_to_linux_len = INPUT_QCODES;
const uint16_t *const yavo_input_map_linux_to_qcode = tables.linux_to_qcode.data();
const unsigned yavo_input_map_linux_to_qcode_len = INPUT_LINUX_CODES;
const uint16_t *const yavo_input_map_ynum_to_linux = tables.ynum_to_linux.data();
const unsigned yavo_input_map_ynum_to_linux_len = INPUT_KEY_NUMBERS;
const uint16_t *const yavo_input_map_linux_to_ynum = tables.linux_to_ynum.data();
const unsigned yavo_input_map_linux_to_ynum_len = INPUT_LINUX_CODES;
const uint16_t *const yavo_input_map_linux_to_atset1 = tables.linux_to_atset1.data();
const unsigned yavo_input_map_linux_to_atset1_len = INPUT_LINUX_CODES;
const uint16_t *const yavo_input_map_linux_to_atset2 = tables.linux_to_atset2.data();
const unsigned yavo_input_map_linux_to_atset2_len = INPUT_LINUX_CODES;
const uint16_t *const yavo_input_map_linux_to_atset3 = tables.linux_to_atset3.data();
const unsigned yavo_input_map_linux_to_atset3_len = INPUT_LINUX_CODES;

unsigned yavo_input_map_qcode_to_linux_code(unsigned qcode)
{
    return input_map_get(yavo_input_map_qcode_to_linux, yavo_input_map_qcode_to_linux_len, qcode);
}

unsigned yavo_input_key_number_to_linux(unsigned number)
{
    if (number >= INPUT_KEY_NUMBERS) {
        return 0;
    }
    return yavo_input_map_ynum_to_linux[number];
}

unsigned yavo_input_linux_to_qcode(unsigned code)
{
    return input_map_get(yavo_input_map_linux_to_qcode, yavo_input_map_linux_to_qcode_len, code);
}

unsigned yavo_input_key_number_to_qcode(unsigned number)
{
    return yavo_input_linux_to_qcode(yavo_input_key_number_to_linux(number));
}

unsigned yavo_input_key_value_to_linux(const KeyValue *key)
{
    switch (key->type) {
    case KEY_VALUE_KIND_YCODE:
        return yavo_input_map_qcode_to_linux_code((unsigned)key->u.ycode.data);
    case KEY_VALUE_KIND_NUMBER:
        // The low 32 bits, unsigned: negative numbers land above 253.
        return yavo_input_key_number_to_linux((uint32_t)key->u.number.data);
    default:
        assert(!"key value kind");
        return 0;
    }
}

int yavo_input_linux_to_scancode(unsigned code, bool down, int codes[3])
{
    int up = down ? 0 : 0x80;
    if (code >= INPUT_LINUX_CODES) {
        codes[0] = up;
        return 1;
    }
    if (code == 119) {
        codes[0] = 0xE1;
        codes[1] = down ? 0x1D : 0x9D;
        codes[2] = down ? 0x45 : 0xC5;
        return 3;
    }
    unsigned n = yavo_input_map_linux_to_ynum[code];
    if (n & 0x80) {
        codes[0] = 0xE0;
        codes[1] = (int)(n & 0x7F) | up;
        return 2;
    }
    codes[0] = (int)n | up;
    return 1;
}
