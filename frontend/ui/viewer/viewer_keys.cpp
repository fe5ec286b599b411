/*
 * Translates keys in two independent steps, from evdev code to USB HID usage id and from usage id
 * to key name. Runs of consecutive codes are computed and the rest come from constant maps. A code
 * unknown to the first step gives 0, for which the second has no name, so the two can be chained
 * without a check between them.
 */
#include "frontend/ui/viewer/viewer_keys.h"

#include <map>

namespace orvik {

int evdev_scancode(unsigned evdev) {
  // Letters by their row on the keyboard.
  struct Row {
    unsigned first;
    const char* letters;
  };
  // Neighbouring letters in a row have consecutive evdev codes, starting from the given one.
  static const Row rows[] = {{16, "qwertyuiop"}, {30, "asdfghjkl"}, {44, "zxcvbnm"}};
  for (const Row& row : rows) {
    for (unsigned i = 0; row.letters[i] != 0; ++i) {
      // Usage ids run in alphabetical order from 4: code 18 is the third letter from 16, "e", and
      // gives 4 + 4 = 8.
      if (evdev == row.first + i) return 4 + (row.letters[i] - 'a');
    }
  }
  // Code 11, the digit 0, is left to the table, because its usage id 39 follows that of 9.
  if (evdev >= 2 && evdev <= 10) return 30 + int(evdev - 2);  // 1..9
  // F11 and F12 have the separate codes 87 and 88 and are found in the table.
  if (evdev >= 59 && evdev <= 68) return 58 + int(evdev - 59);  // F1..F10
  static const std::map<unsigned, int> table = {
      {1, 41},    {11, 39},   {12, 45},   {13, 46},   {14, 42},   {15, 43},   {26, 47},   {27, 48},
      {28, 40},   {29, 224},  {39, 51},   {40, 52},   {41, 53},   {42, 225},  {43, 49},   {51, 54},
      {52, 55},   {53, 56},   {54, 229},  {55, 85},   {56, 226},  {57, 44},   {58, 57},   {69, 83},
      {70, 71},   {71, 95},   {72, 96},   {73, 97},   {74, 86},   {75, 92},   {76, 93},   {77, 94},
      {78, 87},   {79, 89},   {80, 90},   {81, 91},   {82, 98},   {83, 99},   {86, 100},  {87, 68},
      {88, 69},   {96, 88},   {97, 228},  {98, 84},   {99, 70},   {100, 230}, {102, 74},  {103, 82},
      {104, 75},  {105, 80},  {106, 79},  {107, 77},  {108, 81},  {109, 78},  {110, 73},  {111, 76},
      {119, 72},  {125, 227}, {126, 231},
  };
  const auto it = table.find(evdev);
  return it == table.end() ? 0 : it->second;
}

std::string qcode(int scancode) {
  // Shifts the id onto ASCII: 4 + 93 = 97 is "a" and 29 + 93 = 122 is "z".
  if (scancode >= 4 && scancode <= 29) return std::string(1, char(scancode + 93));
  // 30 + 19 = 49 is the character "1", and 38 gives "9".
  if (scancode >= 30 && scancode <= 38) return std::string(1, char(scancode + 19));
  if (scancode >= 58 && scancode <= 69) return "f" + std::to_string(scancode - 57);
  // 89 gives "kp_1" and 97 gives "kp_9"; the keypad's 0 comes after its 9 and is handled on the
  // next line.
  if (scancode >= 89 && scancode <= 97) return "kp_" + std::to_string(scancode - 88);
  if (scancode == 98) return "kp_0";
  static const std::map<int, const char*> keys = {
      {39, "0"},          {40, "ret"},        {41, "esc"},          {42, "backspace"},   {43, "tab"},
      {44, "spc"},        {45, "minus"},      {46, "equal"},        {47, "bracket_left"}, {48, "bracket_right"},
      {49, "backslash"},  {51, "semicolon"},  {52, "apostrophe"},   {53, "grave_accent"}, {54, "comma"},
      {55, "dot"},        {56, "slash"},      {57, "caps_lock"},    {225, "shift"},      {229, "shift_r"},
      {224, "ctrl"},      {228, "ctrl_r"},    {226, "alt"},         {230, "alt_r"},      {227, "meta_l"},
      {231, "meta_r"},    {80, "left"},       {79, "right"},        {82, "up"},          {81, "down"},
      {74, "home"},       {77, "end"},        {75, "pgup"},         {78, "pgdn"},        {73, "insert"},
      {76, "delete"},     {70, "print"},      {71, "scroll_lock"},  {72, "pause"},       {83, "num_lock"},
      {88, "kp_enter"},   {87, "kp_add"},     {86, "kp_subtract"},  {85, "kp_multiply"}, {84, "kp_divide"},
      {99, "kp_decimal"},
  };
  const auto it = keys.find(scancode);
  // Ids such as 100, which evdev_scancode can return for code 86, have no entry and give an empty
  // name.
  return it == keys.end() ? std::string() : std::string(it->second);
}

}  // namespace orvik
