// The key index over the catalogue's constant rows: the keys in byte order,
// built once on first use and only read afterwards.
#pragma once

#include <string_view>
#include <vector>

#include "frontend/ui/text/catalogue_rows.h"

namespace orvik::ui::detail {

struct CatalogueIndex {
  struct Entry {
    std::string_view key;
    std::size_t row;
  };
  std::vector<Entry> entries;  // ascending by key

  // The row of `key`, or null.
  const CatalogueRow* find(std::string_view key) const;
};

// A new index over the rows (what the first lookup builds).
CatalogueIndex build_catalogue_index();
// The process's index.
const CatalogueIndex& catalogue();

}  // namespace orvik::ui::detail
