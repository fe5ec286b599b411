// UTF-8 to UTF-16, refusing malformed input.
#include <stdexcept>
#include <string>
#include <string_view>

#include "frontend/ui/native/native.h"

namespace orvik {

std::u16string w(std::string_view utf8) {
  std::u16string out;
  // Enough for the whole result: a sequence of 1 to 3 bytes gives one unit, one of 4 bytes gives
  // two.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  auto bad = [] { throw std::range_error("Malformed UTF-8 text"); };
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      continue;
    }
    int extra;
    unsigned min;
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so they fall
    // through to bad().
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, min = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, min = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, min = 0x10000, c &= 0x07;
    } else {
      bad();
    }
    if (end - p < extra) bad();
    for (int i = 0; i < extra; ++i) {
      unsigned b = *p++;
      if ((b & 0xC0) != 0x80) bad();
      c = (c << 6) | (b & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) bad();
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: the top bits 0x3D give D83D, the low ten bits 0x200 give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace orvik
