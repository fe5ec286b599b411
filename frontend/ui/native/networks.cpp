#include "frontend/ui/native/networks.h"

#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/text/text.h"

namespace orvik {

void manage_networks(WindowHandle owner, const std::filesystem::path& root, const std::string& vm,
                     native_list::Run run) {
  // The question belongs to the open form when there is one; No is the default.
  native_list::Confirm confirm = [owner](const std::string& question) {
    return message_box(active_dialog_owner(owner), question, MessageKind::warning_question, ui::text("networks"));
  };
  network_ui::Editor editor(root, vm, form_callback(owner), std::move(run), confirm, choose_callback(owner),
                            native_request_journal::local(root, "network"));
  editor.open();
}

}  // namespace orvik
