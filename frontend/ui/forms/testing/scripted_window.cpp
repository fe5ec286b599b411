/*
 * Plays the user's side of a window for tests. The test queues replies first; the callbacks made
 * by the factory methods then take them front first and note what they were shown in the public
 * vectors. Pages, forms, questions and file dialogs have separate queues, so only the order within
 * one kind matters. Page choices are checked against the page, and form values against the field
 * checks, before the code under test receives them.
 */
#include "frontend/ui/forms/testing/scripted_window.h"

#include <algorithm>

#include "frontend/ui/text/text.h"

namespace orvik::forms_testing {

void ScriptedWindow::choose(std::string action, std::string row) {
  native_list::Choice choice{std::move(action), std::move(row)};
  choices_.push_back([choice](const native_list::Page&) { return std::optional<native_list::Choice>(choice); });
}
void ScriptedWindow::close() {
  choices_.push_back([](const native_list::Page&) { return std::optional<native_list::Choice>(); });
}
void ScriptedWindow::decide(std::function<std::optional<native_list::Choice>(const native_list::Page&)> decide) {
  choices_.push_back(std::move(decide));
}
// Each entry of `forms_` is the list of attempts for one form, so this queues a new form with one
// attempt, while `also` lengthens the last entry.
void ScriptedWindow::submit(native_list::Values values) { forms_.push_back({std::move(values)}); }
void ScriptedWindow::also(native_list::Values values) {
  if (forms_.empty()) forms_.push_back({});
  forms_.back().push_back(std::move(values));
}
void ScriptedWindow::dismiss() { forms_.push_back({}); }
void ScriptedWindow::answer(bool yes) { answers_.push_back(yes); }
void ScriptedWindow::pick(std::string path) { files_.push_back(std::move(path)); }

native_list::Choose ScriptedWindow::chooser() {
  return [this](const native_list::Page& page) { return on_choose(page); };
}
native_list::Form ScriptedWindow::former() {
  return [this](const std::string& title, const std::vector<network_ui::Field>& fields,
                const native_list::Submit& submit, bool read_only, const std::string& label) {
    return on_form(title, fields, submit, read_only, label);
  };
}
native_list::Confirm ScriptedWindow::confirmer() {
  return [this](const std::string& question) {
    questions.push_back(question);
    if (answers_.empty()) return false;
    const bool yes = answers_.front();
    answers_.pop_front();
    return yes;
  };
}
native_list::File ScriptedWindow::filer() {
  return [this](bool save) {
    file_requests.push_back(save);
    if (files_.empty()) return std::string();
    std::string path = files_.front();
    files_.pop_front();
    return path;
  };
}

const native_list::Page* ScriptedWindow::last_page(const std::string& title) const {
  // Searches from the newest entry, so the later of two pages with one title is found. The pointer
  // refers into `pages` and may dangle once another page is recorded.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    if (it->title == title) return &*it;
  }
  return nullptr;
}

const ScriptedWindow::FormRecord* ScriptedWindow::last_form(const std::string& title) const {
  for (auto it = forms.rbegin(); it != forms.rend(); ++it) {
    if (it->title == title) return &*it;
  }
  return nullptr;
}

std::optional<native_list::Choice> ScriptedWindow::on_choose(const native_list::Page& page) {
  pages.push_back(page);
  if (choices_.empty()) return std::nullopt;
  // The reply leaves the queue before it runs, so a choice refused below is used up and is not
  // tried again on the next page.
  auto decide = std::move(choices_.front());
  choices_.pop_front();
  std::optional<native_list::Choice> choice = decide(page);
  // A window offers only admissible buttons: a script that presses another
  // one is recorded and the window stays as if closed.
  if (choice && !native_list::allowed(page, *choice)) {
    script_errors.push_back("not admissible on \"" + page.title + "\": " + choice->action + "/" + choice->row);
    return std::nullopt;
  }
  return choice;
}

std::optional<std::string> field_error(const network_ui::Field& field, const std::string& value) {
  if (!field.choices.empty()) {
    // Membership alone decides for a field with choices: an empty value passes if it is listed,
    // and the checks below are not reached.
    if (std::find(field.choices.begin(), field.choices.end(), value) == field.choices.end()) {
      return ui::text("choose_value");
    }
    return std::nullopt;
  }
  if (field.read_only) return std::nullopt;
  // Whitespace alone counts as missing. The message takes the first line of the label, so
  // "Name\nhint" gives "Name: " and the text.
  if (field.required && value.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    return field.label.substr(0, field.label.find('\n')) + ": " + ui::text("enter_required_value");
  }
  // Optional numbers may stay empty (the creation form's preset values).
  if (network_ui::numeric_key(field.key) && value.find_first_not_of("0123456789") != std::string::npos) {
    return field.label + ": " + ui::text("positive_number");
  }
  return std::nullopt;
}

bool ScriptedWindow::on_form(const std::string& title, const std::vector<network_ui::Field>& fields,
                             const native_list::Submit& submit, bool read_only, const std::string& label) {
  FormRecord record{title, fields, read_only, label, {}, {}, false};
  // A read-only form takes nothing from the queue, so a queued submission waits for the next
  // editable form.
  if (read_only) {
    forms.push_back(record);
    return false;
  }
  std::vector<native_list::Values> attempts;
  if (!forms_.empty()) {
    attempts = forms_.front();
    forms_.pop_front();
  }
  for (const native_list::Values& changes : attempts) {
    // Every attempt starts again from the fields' own values; changes made by a refused attempt do
    // not carry over to the next.
    native_list::Values values;
    std::optional<std::string> refused;
    for (const network_ui::Field& field : fields) {
      std::string value = field.value;
      if (!field.choices.empty() &&
          std::find(field.choices.begin(), field.choices.end(), value) == field.choices.end()) {
        value = field.choices.front();  // the list opens on its first entry
      }
      auto it = changes.find(field.key);
      if (it != changes.end() && !field.read_only) value = it->second;
      if (!refused) refused = field_error(field, value);
      values[field.key] = value;
    }
    if (refused) {
      record.errors.push_back(*refused);
      continue;
    }
    // Noted before the callback runs, so a submission that throws appears here and in `errors`,
    // while one stopped by a field check appears in `errors` alone.
    record.submissions.push_back(values);
    try {
      submit(values);
    } catch (const std::exception& e) {
      record.errors.push_back(e.what());
      continue;
    }
    record.submitted = true;
    break;
  }
  // Added once the attempts are over, so a form opened from within `submit` stands before the form
  // that opened it.
  forms.push_back(record);
  return record.submitted;
}

}  // namespace orvik::forms_testing
