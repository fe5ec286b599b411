/*
 * Reads a machine's configuration through a command runner, lets the user edit it in native forms
 * and sends the result back. edit_machine_settings opens the settings list and hands it callbacks:
 * the hardware one leads to edit_hardware_settings, the page one builds a machine editor for
 * storage or advanced settings. A hardware form submits through an editor when a journaled runner
 * is given, and otherwise through from_form with the revision read at the start. An empty runner
 * is replaced by one that calls the in-process command line.
 */
#include "frontend/ui/native/settings_dialogs.h"

#include <memory>

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/native/form.h"
#include "frontend/ui/native/list_dialog.h"
#include "frontend/ui/native/review.h"
#include "frontend/ui/text/text.h"

namespace orvik {

// One object for the whole process, made on the first call; the returned reference lets a caller
// read it or replace it.
ManageNetworks& manage_networks_hook() {
  static ManageNetworks editor;
  return editor;
}

namespace fs = std::filesystem;

namespace {

native_list::Run in_process(const fs::path& root) {
  return [root](std::vector<std::string> argv) { return call(root, std::move(argv)); };
}

native_request_journal::Journal journal_for(const fs::path& root, const std::string& vm,
                                            native_request_journal::Journal journal) {
  if (journal.pending) return journal;
  return native_request_journal::local(root, vm);
}

// Takes the revision as an unsigned number or as a string. A missing key reads as null and ends in
// the throw, so no edit starts without a revision.
std::uint64_t revision_of(const Json::Value& document) {
  const Json::Value& revision = document["config_revision"];
  if (revision.isUInt64()) return revision.asUInt64();
  if (revision.isString()) return network_ui::integer(revision.asString());
  throw Error("INVALID_ARGUMENT", "The configuration has no revision");
}

native_list::Confirm settings_confirm(WindowHandle owner) {
  return [owner](const std::string& question) {
    // The parent is looked up when the question is asked, not when the callback is made, because
    // another dialog may be active by then.
    return message_box(active_dialog_owner(owner), question, MessageKind::warning_question, ui::text("settings"));
  };
}

}  // namespace

void edit_hardware_settings(WindowHandle owner, const fs::path& root, const std::string& vm,
                            const std::string& section, native_list::Run runner,
                            native_list::DocumentRun journaled_runner, native_request_journal::Journal journal) {
  if (!runner) runner = in_process(root);
  const Json::Value document = runner({"config", "show", vm});
  const std::uint64_t revision = revision_of(document);
  const std::vector<network_ui::Field> descriptors =
      native_settings::hardware_fields(document, root, section, [](const std::string& key) {
        return catalog_choices(key);
      });
  std::unique_ptr<machine_ui::Editor> editor;
  if (journaled_runner) {
    // The form, confirm and choice callbacks stay empty because this editor is used only for
    // apply_configuration.
    editor = std::make_unique<machine_ui::Editor>(root, vm, native_list::Form(), runner, native_list::Confirm(),
                                                  native_list::Choose(), native_list::File(), native_list::Choices(),
                                                  journal_for(root, vm, journal), journaled_runner);
  }
  // Made before the form opens, not in the submit callback, so a second submit after a refusal
  // does not draw a new id here.
  std::string request_id = uuid();
  const std::string title = ui::text(section) + " \u2014 " + (document["name"].isString() ? document["name"].asString() : "");
  std::vector<Field> fields;
  for (const network_ui::Field& f : descriptors) {
    Field g;
    g.key = f.key;
    g.label = f.label;
    g.value = f.value;
    g.choices = f.choices;
    g.read_only = f.read_only;
    g.required = f.required;
    g.choice_labels = f.choice_labels;
    g.multiline = f.multiline;
    fields.push_back(std::move(g));
  }
  Form form;
  // The callback refers to locals of this function, so it must not be kept beyond this call.
  form.show(owner, title, std::move(fields),
            [&](const FormValues& values) {
              // Stays outside the try: an error raised while the values are merged reaches the
              // form without the code prefix added below.
              const Json::Value edited = native_settings::hardware_document(document, values);
              try {
                if (editor) {
                  editor->apply_configuration(document, edited, request_id);
                } else {
                  from_form(root, vm, "config", edited, revision, "add");
                }
              } catch (const Error& error) {
                // A refused command shows its code, as the pages do.
                throw Error(error.code, error.code + ": " + error.what(), error.details);
              }
            },
            false, "");
}

void edit_machine_settings(WindowHandle owner, const fs::path& root, const std::string& vm,
                           native_list::Run media_runner, native_list::Run runner_override,
                           native_list::DocumentRun journaled_runner, native_request_journal::Journal journal) {
  const native_list::Run effective = runner_override ? runner_override : in_process(root);
  // Used by the editor pages only; the settings list itself gets `effective`. A given override
  // takes "media" commands too.
  const native_list::Run settings_runner = [=](std::vector<std::string> argv) {
    if (!runner_override && media_runner && !argv.empty() && argv[0] == "media") return media_runner(std::move(argv));
    return effective(std::move(argv));
  };
  auto hardware = [=](const std::string& section) {
    // Passes the override, not `effective`: when it is empty, edit_hardware_settings makes its own
    // in-process runner.
    edit_hardware_settings(owner, root, vm, section, runner_override, journaled_runner, journal);
  };
  auto network = [=]() {
    throw Error("CAPABILITY_UNAVAILABLE", "The network editor is not available in this build");
  };
  auto page = [=](const std::string& key) {
    // A new editor for each opened page, so the journal is looked up again each time.
    machine_ui::Editor editor(root, vm, form_callback(owner), settings_runner, settings_confirm(owner),
                              choose_callback(owner), file_callback(owner),
                              [](const std::string& field) { return catalog_choices(field); },
                              journal_for(root, vm, journal), journaled_runner);
    if (key == "storage") {
      editor.storage();
    } else {
      editor.advanced();
    }
  };
  native_settings::open(root, vm, choose_callback(owner), effective, hardware, network, page);
}

}  // namespace orvik
