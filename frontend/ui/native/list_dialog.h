// The native list dialog: one page of rows in a report list with a row of
// action buttons; returns the action the user chose for the selected row.
#pragma once

#include <optional>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/native/native.h"

namespace orvik {

class NativeListDialog {
 public:
  NativeListDialog();
  ~NativeListDialog();
  NativeListDialog(const NativeListDialog&) = delete;
  NativeListDialog& operator=(const NativeListDialog&) = delete;

  // Runs the page modally over the owner (may be null); the accepted
  // choice, or nothing when the dialog was closed. Throws VIEWER_FAILED
  // "Cannot create network workspace" when the window cannot be made.
  std::optional<native_list::Choice> show(WindowHandle owner, const native_list::Page& page);

  // The dialog's window while shown.
  WindowHandle window() const;

  struct State;

 private:
  State* state_;
};

// The initial client height, 96-dpi pixels, of a page with `rows` rows and
// `actions` actions (compact pages follow their content; others 680).
int list_dialog_height(bool compact, std::size_t rows, std::size_t actions);

// The window layer's choose callback: a NativeListDialog owned by `owner`.
native_list::Choose choose_callback(WindowHandle owner);

}  // namespace orvik
