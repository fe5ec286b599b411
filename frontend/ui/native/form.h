// The generic modal form: labelled inputs in a scrolling column, optional
// section buttons, a status line and Cancel/Submit buttons.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/native/native.h"

namespace orvik {

// One input of a form.
struct Field {
  std::string key;
  std::string label;  // may hold a hint as a second line
  std::string value;
  std::vector<std::string> choices;  // non-empty: a drop-down list
  std::string section;
  WindowHandle control = nullptr;  // the input while the form is shown
  bool read_only = false;
  bool required = false;
  std::vector<std::string> choice_labels;
  bool multiline = false;
};

using FormValues = std::map<std::string, std::string>;
using FormSubmit = std::function<void(const FormValues&)>;

class Form {
 public:
  Form();
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Runs the form modally over the owner (may be null). True when the form
  // was submitted and the callback returned; false when cancelled or
  // closed. A callback that throws keeps the form open with its message in
  // the status line. Throws VIEWER_FAILED "Cannot create native form".
  bool show(WindowHandle owner, const std::string& title, std::vector<Field> fields, FormSubmit submit,
            bool read_only, const std::string& submit_label);

  // The form window while shown (for tests and child dialogs).
  WindowHandle window() const;

  struct State;

 private:
  State* state_;
};

// A whole decimal number 0..1048576 (strtol rules: leading space and a sign
// allowed, the whole text used). INVALID_ARGUMENT with the text of
// invalid_nonnegative otherwise.
int number(const std::string& text);

// The open-file dialog for media (and all files); the chosen path, "" when
// cancelled.
std::string choose_file(WindowHandle owner);

// The file dialog for all files: with `save` a save dialog proposing
// `proposed_name` that asks before replacing a file, else an open dialog
// for an existing file. The chosen path, "" when cancelled.
std::string choose_any_file(WindowHandle owner, bool save, const std::string& proposed_name = "vm-config.json");

// The window layer's form callback of the pages: shows network_ui fields
// in a Form owned by `owner`.
native_list::Form form_callback(WindowHandle owner);

// The window layer's file callback (save: "vm-config.json" with an
// overwrite question; open: an existing file).
native_list::File file_callback(WindowHandle owner);

}  // namespace orvik
