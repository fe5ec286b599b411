// The tools panel's pages and the service request history.
#include "frontend/ui/forms/maintenance_ui.h"

#include <exception>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/text/text.h"

namespace orvik::maintenance_ui {
namespace {

namespace fs = std::filesystem;
using native_list::Action;
using native_list::Page;
using native_list::Row;
using native_list::Values;
using network_ui::Field;

// The platform name of this build: the filter's starting value.
constexpr const char* kPlatform = "linux-x64";

std::string txt(const char* key) { return ui::text(key); }

Field field(const char* key, const char* label_key, const std::string& value, bool required) {
  Field f;
  f.key = key;
  f.label = txt(label_key);
  f.value = value;
  f.required = required;
  return f;
}

std::string value_of(const Values& values, const char* key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

std::string text_of(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

}  // namespace

void Panel::details(const std::string& title, const Json::Value& value) {
  Field view;
  view.key = "result";
  view.label = txt("details");
  view.value = network_ui::json_text(value);
  view.read_only = true;
  view.multiline = true;
  form(title, {view}, native_list::Submit(), true, "");
}

void Panel::open() {
  std::string selected = "host";
  std::string note;
  for (;;) {
    Page page;
    page.title = txt("application_tools");
    page.heading = utf8(root);
    page.selected = selected;
    page.note = note;
    page.compact = true;
    page.primary = "open";
    page.columns = {txt("name")};
    page.rows = {{"host", {txt("host_information")}},
                 {"capabilities", {txt("hardware_capabilities")}},
                 {"presets", {txt("preset_details")}},
                 {"compatibility", {txt("compatibility_records")}},
                 {"request", {txt("original_request")}}};
    if (windows) page.rows.push_back({"service", {txt("network_service")}});
    Action open_action;
    open_action.id = "open";
    open_action.label = txt("open_short");
    open_action.needs_row = true;
    page.actions = {open_action};
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    selected = choice->row;
    note.clear();
    try {
      if (selected == "presets") {
        presets();
      } else if (selected == "host") {
        details(txt("host_information"), run({"host", "inspect"}));
      } else if (selected == "capabilities") {
        details(txt("hardware_capabilities"), run({"capabilities"}));
      } else if (selected == "compatibility") {
        compatibility();
      } else if (selected == "request") {
        original(false);
      } else {
        service();
      }
    } catch (const Error& e) {
      note = e.code + ": " + e.what();
    } catch (const std::exception& e) {
      note = e.what();
    }
  }
}

void Panel::presets() {
  const Json::Value data = run({"preset", "list"});
  const Json::Value list = data.isArray() ? data : (data.isObject() ? data["presets"] : Json::Value());
  Page page;
  page.title = txt("preset_details");
  page.primary = "show";
  page.columns = {txt("name"), txt("details")};
  if (list.isArray()) {
    for (const Json::Value& element : list) {
      const std::string id = element.isObject() && element["preset"].isObject() ? text_of(element["preset"]["id"]) : "";
      page.rows.push_back({id, {id, element.isObject() ? text_of(element["guest_arch"]) : ""}});
    }
  }
  Action show;
  show.id = "show";
  show.label = txt("details");
  show.needs_row = true;
  Action all;
  all.id = "all";
  all.label = txt("hardware_capabilities");
  page.actions = {show, all};
  for (;;) {
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    page.selected = choice->row;
    if (choice->action == "all") {
      details(page.title, run({"capabilities"}));
    } else {
      details(page.title, run({"preset", "show", choice->row}));
    }
  }
}

void Panel::compatibility() {
  std::string guest;
  std::string platform = kPlatform;
  const bool filtered =
      form(txt("compatibility_records"),
           {field("guest", "guest_system", guest, false), field("platform", "host_platform", platform, false)},
           [&](const Values& values) {
             guest = value_of(values, "guest");
             platform = value_of(values, "platform");
           },
           false, txt("continue"));
  if (!filtered) return;
  std::vector<std::string> argv = {"compatibility", "list"};
  if (!guest.empty()) argv.insert(argv.end(), {"--guest", guest});
  // A cleared platform means every platform: the command line's own default
  // would select the Windows records alone, so the empty filter is passed on.
  argv.insert(argv.end(), {"--host-platform", platform});
  const Json::Value list = run(argv);
  Page page;
  page.title = txt("compatibility_records");
  page.heading = txt("compatibility_scope");
  page.primary = "show";
  page.columns = {txt("name"), txt("details")};
  const Json::Value records = list.isObject() ? list["records"] : Json::Value();
  if (records.isArray()) {
    for (const Json::Value& record : records) {
      const std::string id = record.isObject() ? text_of(record["id"]) : "";
      const std::string guest_id =
          record.isObject() && record["guest"].isObject() ? text_of(record["guest"]["id"]) : "";
      page.rows.push_back({id, {id, guest_id}});
    }
  }
  Action show;
  show.id = "show";
  show.label = txt("details");
  show.needs_row = true;
  Action query;
  query.id = "query";
  query.label = txt("compare_configuration");
  Action all;
  all.id = "all";
  all.label = txt("details");
  page.actions = {show, query, all};
  for (;;) {
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    page.selected = choice->row;
    if (choice->action == "show") {
      details(page.title, run({"compatibility", "show", choice->row}));
    } else if (choice->action == "all") {
      details(page.title, list);
    } else {
      form(txt("compare_configuration"),
           {field("guest", "guest_system", guest, true), field("file", "configuration_file", "", true),
            field("platform", "host_platform", platform, false), field("version", "host_version", "", false)},
           [&](const Values& values) {
             std::vector<std::string> argv = {"compatibility", "query", "--guest", value_of(values, "guest"),
                                              "--file", value_of(values, "file")};
             if (!value_of(values, "platform").empty()) argv.insert(argv.end(), {"--host-platform", value_of(values, "platform")});
             if (!value_of(values, "version").empty()) argv.insert(argv.end(), {"--host-version", value_of(values, "version")});
             details(txt("compare_configuration"), run(argv));
           },
           false, txt("compare_configuration"));
    }
  }
}

void Panel::service() {
  throw Error("CAPABILITY_UNAVAILABLE", "The network service page is not available in this build");
}

void Panel::original(bool) {
  throw Error("CAPABILITY_UNAVAILABLE", "The request lookup is not available in this build");
}

fs::path history_path() { return ui::preferences_path().parent_path() / "gui-service-requests.json"; }

Json::Value history() {
  const fs::path path = history_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return Json::Value(Json::arrayValue);
  return read_json(path);
}

void remember(const Json::Value& record) {
  const fs::path path = history_path();
  FileLock lock(path.parent_path() / "gui-service-requests.lock", /*wait=*/true);
  Json::Value list = history();
  if (!list.isArray()) {
    throw Error("INVALID_ARGUMENT", "Service request history is not an array", Json::Value(Json::objectValue));
  }
  bool replaced = false;
  for (Json::Value& element : list) {
    if (element.isObject() && element["request_id"] == record["request_id"] &&
        element["request_id"].type() == record["request_id"].type()) {
      element = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.append(record);
  save_json(path, list);
}

}  // namespace orvik::maintenance_ui
