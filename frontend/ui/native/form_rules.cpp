/*
 * Turns the entries of a form into values by key, or into the first refusal, in one pass over the
 * fields. A field's value is taken from its choices or its text, then tested for being blank, then
 * for being a number, so that order decides which message wins. A refusal returns at once and
 * drops the values gathered so far.
 */
#include "frontend/ui/native/form_rules.h"

#include <algorithm>

#include "frontend/ui/forms/field.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

bool blank(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); });
}

bool digits(const std::string& value) {
  // An empty text is not a number here, so the caller tests for empty first.
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::variant<FormValues, FormRefusal> check_submission(const std::vector<Field>& fields,
                                                       const std::vector<FormEntry>& entries, bool read_only) {
  FormValues values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const FormEntry entry = i < entries.size() ? entries[i] : FormEntry{};
    std::string value;
    if (!f.choices.empty()) {
      if (entry.choice < 0 || static_cast<std::size_t>(entry.choice) >= f.choices.size()) {
        return FormRefusal{i, ui::text("choose_value"), false, false};
      }
      value = f.choices[entry.choice];
    } else {
      value = entry.text;
    }
    // The chosen text is tested as well, so a blank choice does not satisfy a required field.
    if (f.required && !(read_only || f.read_only) && blank(value)) {
      return FormRefusal{i, f.label.substr(0, f.label.find('\n')) + ": " + ui::text("enter_required_value"), true,
                         false};
    }
    // An optional number may stay empty (the creation form's "leave empty
    // to use the selected preset" fields); a required one was refused above.
    if (!f.read_only && f.choices.empty() && network_ui::numeric_key(f.key) && !value.empty() && !digits(value)) {
      return FormRefusal{i, f.label + ": " + ui::text("positive_number"), true, true};
    }
    // A later field with the same key overwrites the earlier value.
    values[f.key] = value;
  }
  return values;
}

}  // namespace orvik
