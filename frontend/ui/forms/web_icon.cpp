/*
 * Finds an icon's SVG text by binary search in a sorted table and returns a view into that table,
 * not a copy.
 */
#include "frontend/ui/forms/web_icon.h"

#include <algorithm>
#include <cstddef>

namespace orvik {

// Generated at build time from frontend/assets/icons/*.svg, sorted by name.
struct WebIconEntry {
  std::string_view name;
  std::string_view svg;
};
extern const WebIconEntry web_icon_entries[];
extern const std::size_t web_icon_entry_count;

std::optional<std::string_view> web_icon(std::string_view name) {
  const WebIconEntry* begin = web_icon_entries;
  const WebIconEntry* end = web_icon_entries + web_icon_entry_count;
  const WebIconEntry* it =
      std::lower_bound(begin, end, name, [](const WebIconEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the wanted one, so an unknown name lands on its
  // successor or on end.
  if (it == end || it->name != name) return std::nullopt;
  return it->svg;
}

}  // namespace orvik
