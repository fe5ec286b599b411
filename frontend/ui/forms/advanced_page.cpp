// The machine editor's advanced page: the whole configuration as one JSON
// draft, validated, applied with its revision, imported and exported.
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/editor_support.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/text/text.h"

namespace orvik::machine_ui {

using detail::as_text;
using detail::t;

// Runs the page as a loop: show it, carry out one action, show it again with the outcome in its
// note. `configuration` is what the commands last returned and `draft` the document being edited;
// they are equal when nothing is unsaved. Edit and import leave `configuration` alone, and apply
// sends the draft through `mutate` with the revision of `configuration`. An exception from an
// action becomes the note and leaves the loop running.
network_ui::Field document_field(const Json::Value& value, bool read_only) {
  network_ui::Field f;
  f.key = "document";
  f.label = t("config_document");
  f.value = network_ui::json_text(value);
  f.read_only = read_only;
  f.multiline = true;
  return f;
}

// An object with "ok" is taken for a command's whole response, such as {"ok":true,"data":{...}},
// and refused, as is one without "vm_id". Nothing more is checked here; the rest is left to
// "config validate".
Json::Value configuration_document(const std::string& text) {
  Json::Value value = decode(text);
  if (value.isObject() && !value.isMember("ok") && value.isMember("vm_id")) return value;
  throw Error("INVALID_ARGUMENT", t("config_document_hint"));
}

namespace {

native_list::Action action(const char* id, const char* label_key, bool enabled, std::string reason = {}) {
  native_list::Action a;
  a.id = id;
  a.label = t(label_key);
  a.enabled = enabled;
  a.reason = std::move(reason);
  return a;
}

}  // namespace

void Editor::advanced() {
  Json::Value configuration = run({"config", "show", vm});
  Json::Value draft = configuration;
  std::string status;
  std::string request_id = uuid();
  for (;;) {
    read_pending();
    // The machine is read again on each pass so that apply follows its current state, but
    // `configuration` is not: its revision must stay the one the draft is based on.
    const Json::Value machine = run({"show", vm});
    const bool stopped = member(member(machine, "runtime"), "state") == Json::Value("stopped");
    const bool pending = !pending_request_id.empty();
    native_list::Page p = page("advanced_configuration", configuration, "", status);
    p.columns = {t("name"), t("details")};
    p.rows = {{"revision", {t("configuration_revision"), as_text(member(configuration, "config_revision"))}},
              {"draft", {t("config_document"), t(draft == configuration ? "config_saved" : "config_unsaved")}}};
    // While a request is pending, whatever would change the draft or the machine is disabled
    // except resume; validate and export stay available.
    p.actions = {action("edit", "config_edit", !pending),
                 action("validate", "config_validate", true),
                 action("apply", "config_apply", stopped && !pending, stopped ? "" : t("network_stop_to_edit")),
                 action("import", "config_import", !pending),
                 action("export", "config_export", true),
                 action("reload", "refresh", !pending),
                 action("resume", "pending_request", pending)};
    std::optional<native_list::Choice> choice = show(p);
    if (!choice) {
      if (draft == configuration || confirm(t("discard_config_draft"))) return;
      continue;
    }
    status.clear();
    try {
      const std::string& id = choice->action;
      if (id == "edit") {
        native_list::Submit submit = [&](const native_list::Values& values) {
          auto it = values.find("document");
          draft = configuration_document(it == values.end() ? std::string() : it->second);
        };
        form(t("advanced_configuration"), {document_field(draft, false)}, submit, false, t("keep_draft"));
      } else if (id == "import") {
        const std::string path = file ? file(false) : std::string();
        if (!path.empty()) {
          Json::Value imported = configuration_document(encode(read_json(std::filesystem::path(path))));
          draft = imported;
          status = t("config_unsaved");
        }
      } else if (id == "export") {
        const std::string path = file ? file(true) : std::string();
        if (!path.empty()) {
          // Writes the draft, unapplied changes included. With replace=false an existing file is
          // kept and ALREADY_EXISTS becomes the note.
          atomic_write(std::filesystem::path(path), encode(draft) + "\n", /*replace=*/false, /*retry=*/true,
                       /*inherit_security=*/true);
          status = t("saved") + " \xc2\xb7 " + path;
        }
      } else if (id == "reload") {
        if (draft == configuration || confirm(t("discard_config_draft"))) {
          configuration = run({"config", "show", vm});
          draft = configuration;
        }
      } else if (id == "validate") {
        // A throwaway id, so that checking does not use up the one held for apply.
        details("config_validate", submit_document({"config", "validate", vm}, draft, uuid()));
      } else if (id == "resume") {
        const Json::Value recorded = resolve_pending();
        // A resolved request need not have returned a configuration, so the record is used only if
        // it has devices and belongs to this machine; otherwise the stored one is read.
        if (recorded.isObject() && recorded.isMember("devices") && member(recorded, "vm_id") == Json::Value(vm)) {
          configuration = recorded;
        } else {
          configuration = run({"config", "show", vm});
        }
        draft = configuration;
        request_id = uuid();
        status = t("saved");
      } else if (id == "apply") {
        // Comes before the questions: if it throws, neither is asked and nothing is applied.
        submit_document({"config", "validate", vm}, draft, uuid());
        const std::string name = configuration.isMember("name") ? as_text(configuration["name"]) : vm;
        // Taken from `configuration`, not from the draft: an imported document that says 7 is
        // still applied against revision 2 if that is what the page read.
        const std::string revision = as_text(member(configuration, "config_revision"));
        if (confirm(t("config_apply") + " \xe2\x80\x94 " + name + "\n" + t("configuration_revision") + " " + revision)) {
          std::vector<std::string> argv = {"config", "apply", vm, "--revision", revision};
          Json::Value exposed(Json::arrayValue);
          const Json::Value& interfaces = member(member(draft, "network"), "interfaces");
          if (interfaces.isArray()) {
            for (const Json::Value& nic : interfaces) {
              const Json::Value& forwards = member(nic, "forwards");
              if (!forwards.isArray()) continue;
              for (const Json::Value& rule : forwards) {
                if (member(rule, "enabled") == Json::Value(true) &&
                    member(rule, "host_address") != Json::Value("127.0.0.1")) {
                  exposed.append(object({{"nic_id", member(nic, "id")}, {"rule", rule}}));
                }
              }
            }
          }
          bool go = true;
          if (!exposed.empty()) {
            go = confirm(t("network_lan_confirm") + "\n" + network_ui::json_text(exposed));
            if (go) argv.push_back("--allow-lan");
          }
          if (go) {
            const Json::Value result = mutate(argv, draft, request_id);
            // The result carries the new revision, so the next apply works without a reload.
            configuration = result;
            draft = result;
            request_id = uuid();
            status = t("saved");
          }
        }
      }
    } catch (const std::exception& e) {
      status = detail::coded_message_of(e);
    }
  }
}

}  // namespace orvik::machine_ui
