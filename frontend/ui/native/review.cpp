// The review question and the message boxes of the native windows.
#include "frontend/ui/native/review.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "frontend/ui/native/form.h"
#include "frontend/ui/native/modal.h"
#include "frontend/ui/text/text.h"

namespace orvik {

bool short_review(const std::string& review) {
  return review.size() <= 640 && std::count(review.begin(), review.end(), '\n') <= 7;
}

bool message_box(WindowHandle owner, const std::string& message, MessageKind kind, const std::string& caption) {
  native_init();
  w(message);
  GtkWidget* top = owner != nullptr ? gtk_widget_get_toplevel(owner) : nullptr;
  const bool question = kind == MessageKind::question || kind == MessageKind::warning_question;
  GtkMessageType type = kind == MessageKind::question  ? GTK_MESSAGE_QUESTION
                        : kind == MessageKind::warning || kind == MessageKind::warning_question ? GTK_MESSAGE_WARNING
                        : kind == MessageKind::error   ? GTK_MESSAGE_ERROR
                                                       : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  w(caption);
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  if (kind == MessageKind::error) {
    // The toolkit no longer draws the type's icon itself: an error says so at a glance.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    gtk_widget_show(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (question) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), ui::text("yes").c_str(), GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ui::text("no").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), ui::text("ok").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(dialog), "OrvikMessage", "OrvikMessage");
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The default button takes the focus, so Enter answers it.
  GtkWidget* focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog),
                                                        question ? GTK_RESPONSE_NO : GTK_RESPONSE_OK);
  if (focus != nullptr) gtk_widget_grab_focus(focus);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (question) return response == GTK_RESPONSE_YES;
  return true;
}

void explain(WindowHandle owner, const std::exception& error) noexcept {
  try {
    // The text may carry bytes of another process (a path, a peer's
    // answer): the box shows them replaced rather than not at all.
    const char* what = error.what();
    gchar* valid = g_utf8_make_valid(what != nullptr ? what : "", -1);
    const std::string text(valid);
    g_free(valid);
    message_box(owner != nullptr ? active_dialog_owner(owner) : nullptr, text, MessageKind::error);
  } catch (...) {
    // No display or no memory: the caller has nothing better to offer.
  }
}

bool confirm_native_review(WindowHandle owner, const std::string& review) {
  WindowHandle parent = active_dialog_owner(owner);
  if (short_review(review)) return message_box(parent, review, MessageKind::question);
  Field field;
  field.key = "review";
  field.label = ui::text("details");
  field.value = review;
  field.read_only = true;
  field.multiline = true;
  std::vector<Field> fields;
  fields.push_back(std::move(field));
  Form form;
  return form.show(parent, ui::text("cloud_preflight"), std::move(fields), [](const FormValues&) {}, false,
                   ui::text("continue"));
}

}  // namespace orvik
