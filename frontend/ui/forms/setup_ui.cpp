// The agent Skill setup page.
#include "frontend/ui/forms/setup_ui.h"

#include <exception>

#include "frontend/platform/error.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/forms/product_ui.h"
#include "frontend/ui/text/text.h"

namespace orvik::setup_ui {
namespace {

using native_list::Action;
using native_list::Page;
using native_list::Values;
using network_ui::Field;

std::string txt(const std::string& key) { return ui::text(key); }
// A key the form never had and a field left blank both come back as an empty string, so options()
// needs only one test for "not given".
std::string value_of(const Values& values, const char* key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}
Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message, Json::Value(Json::objectValue)); }

// The order of the tests decides the text: modified wins over installed, so a Skill with both
// flags set shows skill_modified, not an update offer. A missing flag, one that is not a boolean,
// or a status that is not an object counts as false, and with no flag at all the result is
// skill_client_missing.
const char* status_key(const Json::Value& s) {
  const auto flag = [&](const char* n) { return s.isObject() && s[n].isBool() && s[n].asBool(); };
  if (flag("modified")) return "skill_modified";
  if (flag("installed")) return flag("current") ? "skill_current" : "skill_update_available";
  return flag("detected") ? "skill_ready" : "skill_client_missing";
}

Field switch_field(const std::string& key, const std::string& label, bool on) {
  Field f;
  f.key = key;
  f.label = label;
  f.value = on ? "on" : "off";
  f.choices = {"off", "on"};
  f.choice_labels = {ui::option_text("off"), ui::option_text("on")};
  return f;
}

Field text_field(const char* key, const char* label_key, bool required) {
  Field f;
  f.key = key;
  f.label = txt(label_key);
  f.required = required;
  return f;
}

// Both the "result" action and a finished setup run end here. The form is read-only and gets an
// empty Submit, since there is nothing to send.
void result_view(const native_list::Form& form, const Json::Value& result) {
  Field view;
  view.key = "result";
  view.label = txt("details");
  view.value = network_ui::json_text(result);
  view.read_only = true;
  view.multiline = true;
  form(txt("agent_skill"), {view}, native_list::Submit(), true, "");
}

}  // namespace

// Throws before any command runs, and only for the first gap it meets: clients, then project
// directory, then export directory.
Options options(const std::string& action, const Values& values) {
  Options o = {{"action", action}, {"scope", value_of(values, "scope")}};
  std::string clients;
  for (const std::string& id : product_ui::client_ids()) {
    // Only the exact value "on" selects a client. The ids are joined in client_ids() order,
    // whatever the order of the form: codex and opencode on gives "codex,opencode".
    if (value_of(values, id.c_str()) == "on") clients += (clients.empty() ? "" : ",") + id;
  }
  if (clients.empty()) throw invalid(txt("skill_select"));
  o["clients"] = clients;
  // A project directory typed while the scope is "user" is dropped, not passed on.
  if (value_of(values, "scope") == "project") {
    if (value_of(values, "project").empty()) throw invalid(txt("project_directory"));
    o["project"] = value_of(values, "project");
  }
  // Tested only for being empty; a root of one space is passed through unchanged.
  if (!value_of(values, "root").empty()) o["root"] = value_of(values, "root");
  if (action == "export") {
    if (value_of(values, "output").empty()) throw invalid(txt("output_directory"));
    o["output"] = value_of(values, "output");
  }
  // The presence of the key is the flag, its value stays empty. A check never carries it, even
  // with preview on.
  if (action != "check" && value_of(values, "preview") == "on") o["dry-run"] = "";
  return o;
}

// Runs the page as a loop until choose returns nothing. Every pass starts with a fresh check, so
// the table shows what the previous action left behind. Three values outlive a pass: the selected
// row, the note for the next page and the last setup result.
void open(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& confirm,
          const Setup& setup) {
  std::string selected = "codex";
  std::string status;
  Json::Value last;
  const std::vector<std::string> ids = product_ui::client_ids();
  const std::vector<std::string> names = product_ui::client_names();
  for (;;) {
    // This call sits outside the try block below, so an error here ends the page and reaches the
    // caller instead of becoming a note.
    const Json::Value check = setup({{"action", "check"}});
    Page page;
    page.title = txt("agent_skill");
    page.heading = txt("skill_description");
    page.selected = selected;
    page.note = status;
    page.compact = true;
    page.primary = "check";
    page.columns = {txt("client"), txt("status"), txt("directory")};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Json::Value s = product_ui::inspect_client(check, ids[i]);
      const Json::Value dir = s.isObject() ? s["skill_directory"] : Json::Value();
      page.rows.push_back({ids[i], {names[i], txt(status_key(s)), dir.isString() ? dir.asString() : ""}});
    }
    for (const char* id : {"check", "install", "update", "remove", "export"}) {
      Action a;
      a.id = id;
      a.label = txt(std::string("setup_") + id);
      page.actions.push_back(a);
    }
    Action result;
    result.id = "result";
    result.label = txt("details");
    // There is nothing to show until a setup run or preview from the form has returned; the check
    // at the top of the loop does not count.
    result.enabled = !last.isNull();
    page.actions.push_back(result);
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice) return;
    if (!native_list::allowed(page, *choice)) continue;
    // An action chosen without a row keeps the earlier selection.
    if (!choice->row.empty()) selected = choice->row;
    status.clear();
    const std::string action = choice->action;
    try {
      if (action == "result") {
        result_view(form, last);
        continue;
      }
      std::vector<Field> fields;
      // Only the client of the selected row starts switched on; the user can add others before
      // submitting.
      for (std::size_t i = 0; i < ids.size(); ++i) fields.push_back(switch_field(ids[i], names[i], ids[i] == selected));
      Field scope;
      scope.key = "scope";
      scope.label = txt("setup_scope");
      scope.value = "user";
      scope.choices = {"user", "project"};
      scope.choice_labels = {txt("setup_scope_user"), txt("setup_scope_project")};
      fields.push_back(scope);
      fields.push_back(text_field("project", "project_directory", false));
      fields.push_back(text_field("root", "setup_root", false));
      if (action == "export") fields.push_back(text_field("output", "output_directory", true));
      if (action != "check") fields.push_back(switch_field("preview", txt("preview_only"), false));
      // Tells a completed run from a form that was closed or declined, so that the result view
      // opens only after the former.
      bool done = false;
      form(txt("setup_" + action), fields,
           [&](const Values& values) {
             const Options o = options(action, values);
             // A real change first runs as a dry run with otherwise equal options, and the
             // question lists the directories from that answer. A check or a requested preview
             // goes straight to the single run below.
             if (action != "check" && !o.count("dry-run")) {
               Options preview = o;
               preview["dry-run"] = "";
               last = setup(preview);
               std::string question = txt("setup_" + action) + "\n";
               const Json::Value results = last.isObject() ? last["results"] : Json::Value();
               if (results.isArray()) {
                 for (const Json::Value& r : results) {
                   question += (r["skill_directory"].isString() ? r["skill_directory"].asString() : "") + "\n";
                 }
               }
               // Declining leaves done false and the note empty, but last already holds the
               // preview, so the details action can still show it.
               if (!confirm(question)) return;
             }
             last = setup(o);
             done = true;
             status = o.count("dry-run") ? txt("preview_only") : txt(action == "check" ? "setup_check" : "completed");
           },
           false, txt("continue"));
      if (done) result_view(form, last);
    } catch (const Error& e) {
      // Failures that leave the form become the note of the next page, and the loop goes on.
      status = product_ui::failure(e);
    } catch (const std::exception& e) {
      status = e.what();
    }
  }
}

}  // namespace orvik::setup_ui
