// The resources panel's pages. Each pass reads its data afresh; only the
// selected row and the status note survive from one pass to the next.
#include "frontend/ui/forms/native_resource_ui.h"

#include <map>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/text/text.h"

namespace orvik::native_resource_ui {
namespace {

using native_list::Action;
using native_list::Page;

std::string txt(const char* key) { return ui::text(key); }
std::string text_of(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }
// A record member read as text: strings as they are, numbers and booleans written out.
std::string as_text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  // JsonCpp throws when an array or object is asked for its string, so these become empty here;
  // the identity checks then treat them as missing.
  if (value.isNull() || value.isObject() || value.isArray()) return "";
  return value.asString();
}
// Gives null for an absent member and for a record that is not an object, where JsonCpp's own
// lookup would throw. Malformed records therefore reach the checks of the callers.
Json::Value member(const Json::Value& record, const char* name) {
  return record.isObject() && record.isMember(name) ? record[name] : Json::Value();
}

Action action(const char* id, const char* label_key, bool needs_row) {
  Action a;
  a.id = id;
  a.label = txt(label_key);
  a.needs_row = needs_row;
  return a;
}

// The details are an empty object, which assets takes as nothing to show: the user gets the note
// but no extra form.
Error invalid_state(const std::string& message) {
  return Error("INVALID_STATE", message, Json::Value(Json::objectValue));
}

}  // namespace

// Nothing can be submitted from this view, so the submit callback is empty and the form's result
// is ignored.
void details(const native_list::Form& form, const std::string& title, const Json::Value& record) {
  network_ui::Field view;
  view.key = "result";
  view.label = txt("details");
  view.value = network_ui::json_text(record);
  view.read_only = true;
  view.multiline = true;
  form(title, {view}, native_list::Submit(), true, "");
}

// Lists the catalogue, shows it and carries out one choice per pass, until the window is closed. A
// failure while listing leaves the function as an exception; an orvik::Error from a chosen action
// becomes the note of the next page.
void media(const native_list::Form& form, const native_list::Choose& choose, const native_list::Run& run) {
  std::string selected;
  std::string note;
  for (;;) {
    const Json::Value list = run({"media-catalog", "list"});
    if (!list.isArray()) throw invalid_state("Invalid media catalog");
    Page page;
    page.title = txt("media_catalog");
    page.heading = txt("media_catalog_hint");
    page.selected = selected;
    page.note = note;
    page.empty_text = txt("no_registered_media");
    page.columns = {txt("name"), txt("full_path"), "ID"};
    page.primary = "details";
    std::map<std::string, Json::Value> entries;
    for (const Json::Value& entry : list) {
      const std::string id = as_text(member(entry, "id"));
      // The id is both the row key and the key into entries, so a repeated one would leave it open
      // which record a choice means.
      if (id.empty() || entries.count(id)) throw invalid_state("Media identity is missing or duplicated");
      entries[id] = entry;
      const std::string name = text_of(member(entry, "name"));
      page.rows.push_back({id, {name.empty() ? id : name, text_of(member(entry, "path")), id}});
    }
    page.actions = {action("details", "details", true), action("unregister", "media_unregister", true),
                    action("refresh", "refresh", false)};
    const std::optional<native_list::Choice> choice = choose(page);
    // A choice the page does not admit ends the page just as closing it does. Past this check, a
    // details or unregister choice names a row that was listed in this pass.
    if (!choice || !native_list::allowed(page, *choice)) return;
    selected = choice->row;
    // Cleared once it has been shown, so a message lasts for one page unless the new action fails
    // too.
    note.clear();
    try {
      // A refresh matches neither branch: going round the loop is what reads the list again.
      if (choice->action == "details") {
        details(form, page.title, entries[choice->row]);
      } else if (choice->action == "unregister") {
        run({"media-catalog", "unregister", choice->row});
      }
    } catch (const Error& e) {
      note = e.code + ": " + e.what();
    }
  }
}

// Works like media, with the resource kind setting the command word, the identity member and the
// option. A deletion goes through a plan, its preview, a question and a second plan that must
// equal the first; only then does the command run without --plan.
void assets(bool firmware, const std::string& root, const native_list::Form& form, const native_list::Choose& choose,
            const native_list::Confirm& confirm, const native_list::Run& run) {
  const std::string word = firmware ? "firmware" : "storage";
  const char* identity_key = firmware ? "bundle" : "asset_id";
  const std::string option = firmware ? "--bundle" : "--asset";
  const std::string title = txt(firmware ? "cleanup_firmware" : "cleanup_disks");
  std::string selected;
  std::string note;
  for (;;) {
    const Json::Value list = run({word, "list"});
    if (!list.isArray()) throw invalid_state("Invalid resource list");
    Page page;
    page.title = title;
    page.heading = root;
    page.selected = selected;
    page.note = note;
    page.empty_text = txt("no_cleanup_resources");
    page.columns = {txt("resource_id"), txt("full_path"), txt("status")};
    page.primary = "details";
    std::map<std::string, Json::Value> records;
    for (const Json::Value& record : list) {
      const std::string id = as_text(member(record, identity_key));
      if (id.empty() || records.count(id)) throw invalid_state("Resource identity is missing or duplicated");
      records[id] = record;
      std::string status = as_text(member(record, "state"));
      // Firmware shows whether it can be removed in place of its state. Only a JSON true counts as
      // removable; a missing member reads as retained.
      if (firmware) status = txt(member(record, "can_remove") == Json::Value(true) ? "cleanup_available" : "cleanup_retained");
      const Json::Value error = member(record, "error");
      // Placed last so that an error replaces either kind of status.
      if (error.isObject()) status = error.isMember("code") ? as_text(error["code"]) : "INVALID_STATE";
      std::string path = text_of(member(record, "absolute_path"));
      // The fallback depends on the type, not on emptiness: an absolute_path that is an empty
      // string stays empty.
      if (!member(record, "absolute_path").isString()) path = text_of(member(record, "path"));
      page.rows.push_back({id, {id, path, status}});
    }
    page.actions = {action("details", "details", true), action("plan", "cleanup_preview", true),
                    action("refresh", "refresh", false)};
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    selected = choice->row;
    note.clear();
    const std::string id = choice->row;
    try {
      if (choice->action == "details") {
        details(form, title, records[id]);
      } else if (choice->action == "plan") {
        // Kept in a variable because the same command runs again after the question, and the two
        // results are compared.
        const std::vector<std::string> plan_argv = {word, "cleanup", option, id, "--plan"};
        const Json::Value plan = run(plan_argv);
        // Stops a plan for another resource before it is shown or confirmed. It also proves that
        // plan is an object, which the isMember call further down relies on.
        if (member(plan, identity_key) != Json::Value(id)) throw invalid_state("Cleanup plan resource identity changed");
        // Shown before can_remove is looked at, so the user also sees the plan of a resource that
        // has to stay.
        details(form, txt("cleanup_preview"), plan);
        if (member(plan, "can_remove") != Json::Value(true)) {
          note = txt("no_cleanup_resources");
        } else {
          const std::string path = member(plan, "absolute_path").isString() ? text_of(plan["absolute_path"])
                                                                           : text_of(member(plan, "path"));
          // The question has to name what will be deleted, so without a path it is not asked.
          if (path.empty()) throw invalid_state("Cleanup plan is missing its exact path");
          std::string question = txt("delete_resource_confirm") + "\n\n" + path + "\n" + id;
          if (plan.isMember("bytes")) question += "\n" + as_text(plan["bytes"]) + " B";
          if (confirm(question)) {
            // Time passes while the question is open. The whole plan is compared, so a difference
            // in any member, such as bytes, stops the deletion.
            if (run(plan_argv) != plan) throw Error("STATE_CHANGED", txt("cleanup_plan_changed"));
            details(form, title, run({word, "cleanup", option, id}));
          }
        }
      }
    } catch (const Error& e) {
      note = e.code + ": " + e.what();
      // Error details get their own form, as the note has room for the code and message only. Null
      // and empty objects are skipped.
      if (!e.details.isNull() && !(e.details.isObject() && e.details.empty())) details(form, title, e.details);
    }
  }
}

// Shows one machine until the window is closed. There is no try here: an orvik::Error from the
// show command ends the view and reaches the caller, and no note or selected row is carried
// between passes.
void machine(const std::string& vm_id, const std::string& root, const native_list::Form& form,
             const native_list::Choose& choose, const native_list::Run& run) {
  for (;;) {
    const Json::Value data = run({"show", vm_id});
    const Json::Value config = member(data, "config");
    const Json::Value runtime = member(data, "runtime");
    // The vm_id argument must be the identity itself. A machine's name is refused here even if the
    // command accepts it, because the record's vm_id would differ.
    if (!config.isObject() || config["vm_id"] != Json::Value(vm_id) || !runtime.isObject()) {
      throw invalid_state("Machine details do not match the selected instance");
    }
    Page page;
    page.title = txt("details");
    page.heading = root;
    page.columns = {txt("name"), txt("details")};
    page.compact = true;
    page.primary = "all";
    const std::string name = text_of(config["name"]);
    // None of the actions below needs a row, so the rows are there to be read. A machine without a
    // name shows its vm_id instead.
    page.rows = {{"name", {txt("name"), name.empty() ? vm_id : name}},
                 {"id", {"ID", vm_id}},
                 {"state", {txt("status"), native_settings::state_label(runtime)}},
                 {"revision", {txt("configuration_revision"), as_text(config["config_revision"])}}};
    // The page is the machine's details: its button for the whole record
    // says so, not a second "Details".
    page.actions = {action("all", "all_details", false), action("configuration", "config_saved", false),
                    action("runtime", "status", false), action("refresh", "refresh", false)};
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    if (choice->action == "all") {
      details(form, page.title, data);
    } else if (choice->action == "configuration") {
      details(form, txt("config_saved"), config);
    } else if (choice->action == "runtime") {
      details(form, txt("status"), runtime);
    }
  }
}

}  // namespace orvik::native_resource_ui
