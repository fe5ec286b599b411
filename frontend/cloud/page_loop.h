// The loop every list page of the cloud menu runs (library pages and
// transfers): list, show, check the choice, act, list again.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>

#include "frontend/platform/error.h"
#include "frontend/ui/forms/native_list.h"

namespace orvik::cloud_pages {

// Makes the page of a listing; may set the notice (a part of the listing
// that failed).
using Build = std::function<native_list::Page(const Json::Value& listing, std::string& notice)>;
// Runs a chosen action other than "refresh"; may set the notice.
using Act = std::function<void(const native_list::Choice&, std::string& notice)>;

// (Settles what is pending: `before` false closes the page,) lists, shows
// the page with the last choice's row selected and the notice, and acts on
// an admissible choice; "refresh" clears the notice. An orvik::Error of an
// action becomes the notice; the listing's and the page's own failures
// leave the loop. The listing outlives the page and the action.
void page_loop(const native_list::Choose& choose, const std::function<bool()>& before,
               const std::function<Json::Value()>& listing, const Build& build, const Act& act);

// An action of a page, labelled with the catalogue text of `label_key`.
native_list::Action page_action(const char* id, const char* label_key, bool needs_row, bool enabled = true);

// "CODE: message", as a notice shows an error.
std::string error_text(const Error& e);

}  // namespace orvik::cloud_pages
