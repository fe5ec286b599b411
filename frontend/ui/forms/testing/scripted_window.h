// A scripted window layer for tests of the pages and forms: it records every
// page, form and question it is shown, answers from queues the test fills,
// and keeps the window layer's contract (a returned choice is admissible;
// a form checks its fields and shows a refused submission's message).
//
// An empty queue answers as a user who closes everything: no choice, a
// dismissed form, "no", a cancelled file dialog.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/ui/forms/native_list.h"

namespace orvik::forms_testing {

class ScriptedWindow {
 public:
  struct FormRecord {
    std::string title;
    std::vector<network_ui::Field> fields;
    bool read_only = false;
    std::string submit_label;
    // The values handed to the submit callback, per attempt that passed the
    // form's own checks.
    std::vector<native_list::Values> submissions;
    // The message shown in the form after each refused attempt.
    std::vector<std::string> errors;
    bool submitted = false;
  };

  // Queues: the next page gets this choice / is closed.
  void choose(std::string action, std::string row = {});
  void close();
  // The next page is answered by `decide` (it sees the page; no choice closes it).
  void decide(std::function<std::optional<native_list::Choice>(const native_list::Page&)> decide);
  // The next editable form is submitted with the fields' values, changed by
  // `values`; `also` adds a further attempt to the same form (after the
  // previous one was refused). A form whose attempts are used up is dismissed.
  void submit(native_list::Values values = {});
  void also(native_list::Values values);
  void dismiss();
  // The next question is answered.
  void answer(bool yes);
  // The next file dialog returns this path ("" cancels).
  void pick(std::string path);

  // The callbacks, bound to this object (which must outlive them).
  native_list::Choose chooser();
  native_list::Form former();
  native_list::Confirm confirmer();
  native_list::File filer();

  // An admissible choice that the page refused would be a fault of the
  // script: `script_errors` lists them (and choices the page would not admit).
  std::vector<native_list::Page> pages;
  std::vector<FormRecord> forms;
  std::vector<std::string> questions;
  std::vector<bool> file_requests;  // true: a save dialog
  std::vector<std::string> script_errors;

  // The last page with this title, or null.
  const native_list::Page* last_page(const std::string& title) const;
  // The last form with this title, or null.
  const FormRecord* last_form(const std::string& title) const;

 private:
  std::optional<native_list::Choice> on_choose(const native_list::Page& page);
  bool on_form(const std::string& title, const std::vector<network_ui::Field>& fields, const native_list::Submit& submit,
               bool read_only, const std::string& submit_label);

  std::deque<std::function<std::optional<native_list::Choice>(const native_list::Page&)>> choices_;
  std::deque<std::vector<native_list::Values>> forms_;
  std::deque<bool> answers_;
  std::deque<std::string> files_;
};

// The form window's checks of one field's submitted value; the message of
// the first failing check, or nothing.
std::optional<std::string> field_error(const network_ui::Field& field, const std::string& value);

}  // namespace orvik::forms_testing
