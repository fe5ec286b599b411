/*
 * Decides whether a choice may be carried out: allowed finds the action on the page and admissible
 * tests it against the row key.
 */
#include "frontend/ui/forms/native_list.h"

#include <algorithm>

namespace orvik::native_list {

bool admissible(const Page& page, const Action& action, const std::string& row) {
  if (!action.enabled) return false;
  if (action.needs_row &&
      std::none_of(page.rows.begin(), page.rows.end(), [&](const Row& r) { return r.key == row; })) {
    return false;
  }
  // Applies on top of needs_row; without needs_row, a listed key passes even if the page lacks
  // that row.
  if (action.row_keys) {
    return std::find(action.row_keys->begin(), action.row_keys->end(), row) != action.row_keys->end();
  }
  return true;
}

bool allowed(const Page& page, const Choice& choice) {
  for (const Action& action : page.actions) {
    if (action.id == choice.action) return admissible(page, action, choice.row);
  }
  return false;
}

}  // namespace orvik::native_list
