// The key index over the catalogue's constant rows, built once on first use
// and only read afterwards: an open-addressing hash table of row numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "frontend/ui/text/catalogue_rows.h"

namespace orvik::ui::detail {

struct CatalogueIndex {
  static constexpr std::uint32_t kEmpty = ~0u;
  std::vector<std::uint32_t> slots;  // row numbers; a power of two in size
  std::vector<std::uint32_t> lengths;  // key length of each row

  // The row of `key`, or null.
  const CatalogueRow* find(std::string_view key) const;
};

// FNV-1a of the key's bytes.
inline std::uint32_t key_hash(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return h;
}

// A new index over the rows (what the first lookup builds).
CatalogueIndex build_catalogue_index();
// The process's index.
const CatalogueIndex& catalogue();

}  // namespace orvik::ui::detail
