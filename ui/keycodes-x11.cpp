// X11 keysyms and X.org keyboard-driver keycodes to Linux key codes, for
// the input-barrier client. Built at compile time.
#include <array>

#include "ui/keycodes.h"

namespace {

// The key that gives each printable character 0x20..0x7E on a US layout.
constexpr uint16_t us_printable[95] = {
    57, 2,  40, 4,  5,  6,  8,  40, 10, 11, 9,  13, 51, 12, 52, 53,  // space ! " # $ % & ' ( ) * + , - . /
    11, 2,  3,  4,  5,  6,  7,  8,  9,  10,                          // 0..9
    39, 39, 51, 13, 52, 53, 3,                                       // : ; < = > ? @
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,              // A..M
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,              // N..Z
    26, 86, 27, 7,  89, 41,                                          // [ \ ] ^ _ `
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,              // a..m
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,              // n..z
    26, 43, 27, 41,                                                  // { | } ~
};

// One sparse entry: from is the table index and to the Linux key code stored there. Each from must
// lie below the size of the table it fills.
struct Pair {
    uint16_t from, to;
};

// These keysyms all lie at 0xFF08 or above, clear of the printable range, so build_x11 can apply
// them after it without overwriting anything.
constexpr Pair x11_function_keys[] = {
    {0xFF08, 14},  {0xFF09, 15},  {0xFF0D, 28},  {0xFF13, 119}, {0xFF14, 70},  {0xFF15, 99},  {0xFF1B, 1},
    {0xFF22, 94},  {0xFF23, 92},  {0xFF25, 91},  {0xFF26, 90},  {0xFF27, 93},  {0xFF2A, 85},  {0xFF50, 102},
    {0xFF51, 105}, {0xFF52, 103}, {0xFF53, 106}, {0xFF54, 108}, {0xFF55, 104}, {0xFF56, 109}, {0xFF57, 107},
    {0xFF60, 353}, {0xFF63, 110}, {0xFF6A, 138}, {0xFF7F, 69},  {0xFF8D, 96},  {0xFFAB, 78},  {0xFFAC, 95},
    {0xFFAD, 74},  {0xFFAE, 83},  {0xFFAF, 98},  {0xFFB0, 82},  {0xFFB1, 79},  {0xFFB2, 80},  {0xFFB3, 81},
    {0xFFB4, 75},  {0xFFB5, 76},  {0xFFB6, 77},  {0xFFB7, 71},  {0xFFB8, 72},  {0xFFB9, 73},  {0xFFBD, 117},
    {0xFFBE, 59},  {0xFFBF, 60},  {0xFFC0, 61},  {0xFFC1, 62},  {0xFFC2, 63},  {0xFFC3, 64},  {0xFFC4, 65},
    {0xFFC5, 66},  {0xFFC6, 67},  {0xFFC7, 68},  {0xFFC8, 87},  {0xFFC9, 88},  {0xFFE1, 42},  {0xFFE2, 54},
    {0xFFE3, 29},  {0xFFE4, 97},  {0xFFE5, 58},  {0xFFE7, 125}, {0xFFE8, 126}, {0xFFE9, 56},  {0xFFEA, 100},
    {0xFFFF, 111},
};

// Covers codes past the straight run that ends at 91. The largest, 133, fixes the table size at
// 134, so a higher row needs a larger array.
constexpr Pair xorgkbd_rows[] = {
    {94, 86},   {95, 87},   {96, 88},   {97, 102},  {98, 103},  {99, 104},  {100, 105}, {102, 106},
    {103, 107}, {104, 108}, {105, 109}, {106, 110}, {107, 111}, {108, 96},  {109, 97},  {110, 119},
    {111, 99},  {112, 98},  {113, 100}, {115, 125}, {116, 126}, {117, 127}, {118, 183}, {119, 184},
    {120, 185}, {121, 186}, {122, 187}, {123, 89},  {126, 117}, {129, 92},  {131, 94},  {133, 124},
};

constexpr std::array<uint16_t, 65536> build_x11()
{
    // Zero-filled, so a keysym without a mapping reads as 0, which is no real key in Linux
    // numbering.
    std::array<uint16_t, 65536> t{};
    for (unsigned c = 0x20; c <= 0x7E; c++) {
        // The keysym equals the character code here. 'A' (0x41) reads entry 33 and gives 30, the
        // same as 'a', so the table names the key but does not say whether shift is needed.
        t[c] = us_printable[c - 0x20];
    }
    t[0xD7] = 55;
    for (const Pair &p : x11_function_keys) {
        t[p.from] = p.to;
    }
    return t;
}

constexpr std::array<uint16_t, 134> build_xorgkbd()
{
    std::array<uint16_t, 134> t{};
    for (unsigned c = 9; c <= 91; c++) {
        // In this run the X code is the Linux code plus 8: 9 gives 1 and 91 gives 83.
        t[c] = (uint16_t)(c - 8);
    }
    for (const Pair &p : xorgkbd_rows) {
        t[p.from] = p.to;
    }
    return t;
}

// Being constexpr, an index outside either array would stop the build rather than corrupt memory.
constexpr std::array<uint16_t, 65536> x11_table = build_x11();
constexpr std::array<uint16_t, 134> xorgkbd_table = build_xorgkbd();

}  // namespace

// The pointers carry no bounds, so users must check an index against the matching length first.
// Keysyms can exceed 16 bits, and those lie outside this table.
const uint16_t *const yavo_input_map_x11_to_linux = x11_table.data();
const unsigned yavo_input_map_x11_to_linux_len = x11_table.size();
const uint16_t *const yavo_input_map_xorgkbd_to_linux = xorgkbd_table.data();
const unsigned yavo_input_map_xorgkbd_to_linux_len = xorgkbd_table.size();
