// The review question before a confirmed operation.
#pragma once

#include <exception>
#include <string>

#include "frontend/ui/native/native.h"

namespace orvik {

// Shows the review text modally: a yes/no question (No the default) for at
// most 640 bytes and 7 line feeds, else a read-only text in a form with a
// Continue button. True when the user chose to continue.
bool confirm_native_review(WindowHandle owner, const std::string& review);

// True when the review is asked as a short question.
bool short_review(const std::string& review);

// A message box over the owner: the caption "orvik", the text, the buttons.
enum class MessageKind { information, warning, error, question, warning_question };
// For the questions: true for Yes (No is the default button). Otherwise true.
bool message_box(WindowHandle owner, const std::string& text, MessageKind kind, const std::string& caption = "orvik");

// Reports a failure: a modal error box with the exception's text and the
// caption "orvik", owned by the active dialog owner of `owner` (by no window
// when `owner` is null). Returns when the box is closed. Never throws:
// malformed UTF-8 in the text is shown replaced, and without a display
// nothing is shown.
void explain(WindowHandle owner, const std::exception& error) noexcept;

}  // namespace orvik
