// The catalogue's rows as constant data (generated from texts/ at build time).
#pragma once

#include <cstddef>

namespace orvik::ui::detail {

struct CatalogueRow {
  const char* key;
  const char* texts[12];  // in the order of supported_locales
};

extern const CatalogueRow kCatalogueRows[];
extern const std::size_t kCatalogueRowCount;

}  // namespace orvik::ui::detail
