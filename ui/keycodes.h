// Key code tables between the engine's pivot, the Linux input key code, and
// the other key vocabularies: protocol key names (qcodes), key numbers
// (set-1 make codes, 0x80 | code for E0-prefixed keys) and the PC/AT scan
// code sets 1, 2 and 3. An index past a table's length, or a 0 entry,
// means no key. In the set 1 and set 2 tables a prefixed key is 0xE0xx.
#pragma once

#include <stdint.h>

#define INPUT_LINUX_CODES 525
#define INPUT_QCODES 162
#define INPUT_KEY_NUMBERS 254

extern const uint16_t *const yavo_input_map_qcode_to_linux;
extern const unsigned yavo_input_map_qcode_to_linux_len;
extern const uint16_t *const yavo_input_map_linux_to_qcode;
extern const unsigned yavo_input_map_linux_to_qcode_len;
extern const uint16_t *const yavo_input_map_ynum_to_linux;
extern const unsigned yavo_input_map_ynum_to_linux_len;
extern const uint16_t *const yavo_input_map_linux_to_ynum;
extern const unsigned yavo_input_map_linux_to_ynum_len;
extern const uint16_t *const yavo_input_map_linux_to_atset1;
extern const unsigned yavo_input_map_linux_to_atset1_len;
extern const uint16_t *const yavo_input_map_linux_to_atset2;
extern const unsigned yavo_input_map_linux_to_atset2_len;
extern const uint16_t *const yavo_input_map_linux_to_atset3;
extern const unsigned yavo_input_map_linux_to_atset3_len;
// X11 keysyms (16 bits) and X.org keyboard-driver keycodes (keycodes-x11.cpp).
extern const uint16_t *const yavo_input_map_x11_to_linux;
extern const unsigned yavo_input_map_x11_to_linux_len;
extern const uint16_t *const yavo_input_map_xorgkbd_to_linux;
extern const unsigned yavo_input_map_xorgkbd_to_linux_len;

// Table lookup with the bound checked: 0 outside.
static inline unsigned input_map_get(const uint16_t *table, unsigned len, unsigned index)
{
    return index < len ? table[index] : 0;
}
