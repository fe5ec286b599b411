// The submit rules of the form dialog, apart from its window: what the user
// entered is checked field by field and the first refusal stops.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace orvik {

struct Field;
using FormValues = std::map<std::string, std::string>;

// What a field's input holds: the selected index of a drop-down list (-1
// for none), or the text of a text box.
struct FormEntry {
  int choice = -1;
  std::string text;
};

// The refused field and the message the form shows. `focus`: the form
// switches to the field's section and focuses it; `to_top`: and scrolls the
// content back to its top.
struct FormRefusal {
  std::size_t field = 0;
  std::string message;
  bool focus = false;
  bool to_top = false;
};

// The values by key when every field passes, else the first refusal:
// a drop-down list without a valid selection (choose_value); a required,
// editable field that is empty or only spaces and control characters 9 to
// 13 (the label's first line, ": ", enter_required_value); an editable text
// field of a number key that is neither empty nor one or more ASCII digits
// (the label, ": ", positive_number): an optional number may stay empty.
// `entries` has one entry per field.
std::variant<FormValues, FormRefusal> check_submission(const std::vector<Field>& fields,
                                                       const std::vector<FormEntry>& entries, bool read_only);

}  // namespace orvik
