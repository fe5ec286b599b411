// The changed rectangle between two screen frames of the same size.
#pragma once

#include <cstdint>

namespace orvik {

// Right and bottom are exclusive. An empty rectangle has right <= left and
// then carries the frame size: left = width, top = height, right = bottom = 0.
struct DamageRect {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;
  uint32_t bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// Both buffers hold width x height pixels of four bytes (blue, green, red and
// a byte that carries nothing), rows without gaps. The fourth byte of a pixel
// is never compared.
DamageRect display_damage(const uint8_t* now, const uint8_t* before, uint32_t width, uint32_t height);

}  // namespace orvik
