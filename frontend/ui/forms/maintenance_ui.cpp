// The tools panel's pages and the service request history.
#include "frontend/ui/forms/maintenance_ui.h"

#include <exception>
#include <system_error>

#include "frontend/platform/command_line.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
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

// A field missing from the submitted values reads as an empty one, so callers need only test for
// empty.
std::string value_of(const Values& values, const char* key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// Numbers, objects and null all give an empty string. A malformed answer therefore shows as a
// blank cell and doesn't throw while a page is being built.
std::string text_of(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

}  // namespace

// The form gets an empty Submit because a read-only view has nothing to hand back, and its result
// is ignored.
void Panel::details(const std::string& title, const Json::Value& value) {
  Field view;
  view.key = "result";
  view.label = txt("details");
  view.value = network_ui::json_text(value);
  view.read_only = true;
  view.multiline = true;
  form(title, {view}, native_list::Submit(), true, "");
}

// The page is built anew in each round, so the last selection and the note of the last failure are
// carried in the two locals. Errors from the pages opened here that they don't catch themselves
// also end up in this note.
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
    // A choice the page doesn't allow ends the loop in the same way as closing the window.
    if (!choice || !native_list::allowed(page, *choice)) return;
    selected = choice->row;
    // Cleared before the action runs, so an old failure doesn't stay on screen after a later
    // choice succeeds.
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
        // "service" is the one key left for this branch, and its row exists only when the windows
        // flag is set.
        service();
      }
    } catch (const Error& e) {
      // Error is caught ahead of the general case because its code goes in front of the message,
      // as in "NOT_FOUND: Unknown preset".
      note = e.code + ": " + e.what();
    } catch (const std::exception& e) {
      note = e.what();
    }
  }
}

// Loads the list once and reuses the same page until it is closed. Nothing is caught here, so a
// failed command leaves the page and is shown as the note of the start list.
void Panel::presets() {
  const Json::Value data = run({"preset", "list"});
  // Accepts either a bare array or an object holding it under "presets". Any other shape gives a
  // page without rows.
  const Json::Value list = data.isArray() ? data : (data.isObject() ? data["presets"] : Json::Value());
  Page page;
  page.title = txt("preset_details");
  page.primary = "show";
  page.columns = {txt("name"), txt("details")};
  if (list.isArray()) {
    for (const Json::Value& element : list) {
      // The id sits one level down, inside the element's "preset" object, while the architecture
      // is read from the element itself.
      const std::string id = element.isObject() && element["preset"].isObject() ? text_of(element["preset"]["id"]) : "";
      page.rows.push_back({id, {id, element.isObject() ? text_of(element["guest_arch"]) : ""}});
    }
  }
  Action show;
  show.id = "show";
  show.label = txt("details");
  show.needs_row = true;
  Action all;
  // This action doesn't set needs_row, because the capabilities it shows belong to no single
  // preset.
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

// Asks for a filter first, then shows the matching records. The filter values stay in guest and
// platform, where they also become the starting values of the comparison form.
void Panel::compatibility() {
  std::string guest;
  std::string platform = kPlatform;
  // The submit callback only copies the values. The listing runs after the form has closed, so its
  // failure goes to the start list's note and not into the form.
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
  // An empty guest is left out altogether, unlike the platform below, which is passed even when
  // empty.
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
      // Shows the answer already loaded for this page; no command is run again.
      details(page.title, list);
    } else {
      // Unlike the filter, this form runs its command inside the submit callback. An error thrown
      // there stays in the form as its error, and the user can correct the values and try again.
      form(txt("compare_configuration"),
           {field("guest", "guest_system", guest, true), field("file", "configuration_file", "", true),
            field("platform", "host_platform", platform, false), field("version", "host_version", "", false)},
           [&](const Values& values) {
             std::vector<std::string> argv = {"compatibility", "query", "--guest", value_of(values, "guest"),
                                              "--file", value_of(values, "file")};
             // Here an empty platform is dropped, so the command applies its own default; only the
             // listing above passes the empty value on.
             if (!value_of(values, "platform").empty()) argv.insert(argv.end(), {"--host-platform", value_of(values, "platform")});
             if (!value_of(values, "version").empty()) argv.insert(argv.end(), {"--host-version", value_of(values, "version")});
             // Called from within the callback, so the result view opens before the comparison
             // form has returned.
             details(txt("compare_configuration"), run(argv));
           },
           false, txt("compare_configuration"));
    }
  }
}

namespace {

// The version and build id of this program, as its own "version" command reports them.
const Json::Value& identity() {
  // The static is filled on the first call and kept for the life of the process. An answer without
  // a data object is kept as an empty object, and the version and build id then read as empty
  // strings.
  static const Json::Value value = [] {
    const Json::Value envelope = run_command_line({"version"});
    return envelope.isObject() && envelope["data"].isObject() ? envelope["data"] : Json::Value(Json::objectValue);
  }();
  return value;
}

// Comparing JSON values instead of calling asString means that a state of another type is simply
// not settled and doesn't throw. A failed request counts as settled too, since its outcome is
// known.
bool settled(const Json::Value& data) {
  const Json::Value state = data.isObject() ? data["state"] : Json::Value();
  return state == Json::Value("completed") || state == Json::Value("failed");
}

// The record carries the build id of the running program, which original() later shows in its
// list.
Json::Value service_record(const std::string& id, const std::string& operation, bool resolved) {
  return object({{"request_id", id},
                 {"operation", operation},
                 {"build_id", text_of(identity()["build_id"])},
                 {"resolved", resolved}});
}

}  // namespace

Json::Value call(const fs::path& root, std::vector<std::string> args) {
  // The check must come first, because the next statement reads args[0].
  if (args.empty()) throw Error("INVALID_ARGUMENT", "Missing application operation", Json::Value(Json::objectValue));
  // Service commands concern the whole computer and get no data root.
  if (args[0] != "service") args.insert(args.begin(), {"--root", utf8(root)});
  const Json::Value envelope = run_command_line(std::move(args));
  const Json::Value ok = envelope.isObject() ? envelope["ok"] : Json::Value();
  // Only a JSON true counts as success. A missing "ok", the number 1 or the text "true" all lead
  // to the error below.
  if (ok == Json::Value(true)) return envelope.isMember("data") ? envelope["data"] : Json::Value();
  const Json::Value error = envelope.isObject() ? envelope["error"] : Json::Value();
  Json::Value details = error.isObject() ? error["details"] : Json::Value();
  // Callers always get an object as details, even when the answer has none.
  if (details.isNull()) details = Json::Value(Json::objectValue);
  throw Error(text_of(error.isObject() ? error["code"] : Json::Value()),
              text_of(error.isObject() ? error["message"] : Json::Value()), details);
}

// Runs a recorded operation under its request id: resolved when it returns
// or when approval was declined (nothing ran); otherwise the outcome stays open.
void Panel::journalled(const std::string& id, const std::string& operation) {
  const std::vector<std::string> argv = {"service", operation, "--request-id", id};
  Json::Value data;
  try {
    data = run(argv);
  } catch (const Error& e) {
    // After any other error the record written by service() keeps "resolved" false, and service()
    // then refuses new installs, updates and uninstalls until original() settles it.
    if (e.code == "LOCAL_AUTHORIZATION_REQUIRED") remember(service_record(id, operation, true));
    throw;
  }
  // Recorded before the result is shown, so a failure of the view can't leave a finished request
  // open.
  remember(service_record(id, operation, true));
  details(txt("network_service"), data);
}

void Panel::service() {
  std::string note;
  for (;;) {
    // Queried again for each round, so the page follows a start or stop. It stands outside the
    // try: when the status can't be read, the error leaves this method and shows on the start
    // list.
    const Json::Value status = run({"service", "status"});
    Page page;
    page.title = txt("network_service");
    page.heading = txt("service_scope");
    page.note = note;
    page.compact = true;
    page.primary = "status";
    page.columns = {txt("name"), txt("details")};
    page.rows = {{"client", {txt("version"), text_of(identity()["version"])}},
                 {"build", {"Build ID", text_of(identity()["build_id"])}}};
    for (const char* id : {"status", "original", "install", "update", "start", "stop", "restart", "uninstall"}) {
      Action a;
      a.id = id;
      const std::string name = id;
      // The joined string is a temporary that lives until the end of the full expression, so the
      // pointer from c_str() is still valid inside txt().
      a.label = txt(name == "status" ? "status" : name == "original" ? "original_request" : ("service_" + name).c_str());
      page.actions.push_back(a);
    }
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    note.clear();
    const std::string operation = choice->action;
    try {
      if (operation == "status") {
        // Shows the status fetched when this page was built, without a second query.
        details(page.title, status);
      } else if (operation == "original") {
        original(true);
      } else if (operation == "start" || operation == "stop" || operation == "restart") {
        // These three need a confirmation but get no request id and leave no record in the
        // history.
        if (confirm(txt(("service_" + operation).c_str()) + "\n\n" + txt("service_scope"))) {
          details(page.title, run({"service", operation}));
        }
      } else {
        const Json::Value records = history();
        if (records.isArray()) {
          for (const Json::Value& record : records) {
            // Whatever isn't marked exactly true counts as pending. With one record resolved and a
            // second one not, the second stops the operation and its id appears in the note.
            if (!(record.isObject() && record["resolved"] == Json::Value(true))) {
              throw Error("STATE_UNKNOWN", txt("service_pending") + "\n" + text_of(record["request_id"]),
                          Json::Value(Json::objectValue));
            }
          }
        }
        // One id serves the plan, the record and the real run, so the history entry can later be
        // matched with what the service knows.
        const std::string id = "gui-service-" + uuid();
        details(txt("service_plan"), run({"service", operation, "--request-id", id, "--plan"}));
        if (confirm(txt(("service_" + operation).c_str()) + "\n\n" + txt("service_confirm"))) {
          // The open record must be written before the operation starts. If the program ends in
          // between, the id is still in the history and original() can ask for the outcome.
          remember(service_record(id, operation, false));
          journalled(id, operation);
        }
      }
    } catch (const Error& e) {
      note = e.code + ": " + e.what();
    } catch (const std::exception& e) {
      note = e.what();
    }
  }
}

// Looks up an earlier request. With service_request set, the id can be picked from the history and
// the service is asked; otherwise the id is typed and the general request command answers.
void Panel::original(bool service_request) {
  std::string id;
  if (service_request) {
    const Json::Value records = history();
    if (!records.isArray()) {
      throw Error("INVALID_ARGUMENT", "Service request history is not an array", Json::Value(Json::objectValue));
    }
    Page page;
    page.title = txt("original_request");
    page.heading = txt("network_service");
    page.primary = "show";
    page.columns = {txt("request_id"), txt("operation"), txt("version")};
    for (const Json::Value& record : records) {
      const auto cell = [&](const char* name) { return record.isObject() ? text_of(record[name]) : std::string(); };
      page.rows.push_back({cell("request_id"), {cell("request_id"), cell("operation"), cell("build_id")}});
    }
    Action show;
    show.id = "show";
    show.label = txt("details");
    show.needs_row = true;
    Action other;
    other.id = "other";
    other.label = txt("request_query");
    page.actions = {show, other};
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    // The row key is the request id. The "other" action leaves id empty, and so does a record
    // without a readable id; both go on to the typed form below.
    if (choice->action == "show") id = choice->row;
  }
  if (id.empty()) {
    form(txt("original_request"), {field("request", "request_id", "", true)},
         [&](const Values& values) {
           const std::string typed = value_of(values, "request");
           // The id stands where the command line expects a word.
           if (typed.rfind("--", 0) == 0) {
             throw Error("INVALID_ARGUMENT", "A request ID beginning with \"--\" would be read as an option");
           }
           // Set only after the check, so a refused or cancelled entry leaves id empty and the
           // method ends below without running anything.
           id = typed;
         },
         false, txt("request_query"));
    if (id.empty()) return;
  }
  if (!service_request) {
    details(txt("original_request"), run({"request", "show", id}));
    return;
  }
  Json::Value data;
  try {
    data = run({"service", "status", "--request-id", id});
  } catch (const Error& e) {
    // The service never heard of this id: the manager ended after recording
    // the request and before starting it. Offer to start it under its own id.
    if (e.code != "NOT_FOUND") throw;
    const Json::Value records = history();
    if (records.isArray()) {
      for (const Json::Value& record : records) {
        // A record already marked resolved is not offered for a new start; if no other one
        // matches, the NOT_FOUND error is thrown on.
        if (!record.isObject() || record["request_id"] != Json::Value(id) || record["resolved"] == Json::Value(true)) {
          continue;
        }
        const std::string operation = text_of(record["operation"]);
        // The operation comes from the history file and becomes a command word, so only the three
        // that service() records are accepted. Anything else ends the search and rethrows the
        // error.
        if (operation != "install" && operation != "update" && operation != "uninstall") break;
        if (confirm(txt(("service_" + operation).c_str()) + "\n\n" + txt("service_confirm"))) {
          journalled(id, operation);
        }
        // Declining also returns without an error; the record stays open and can be looked up
        // again.
        return;
      }
    }
    throw;
  }
  // A request that is still running changes nothing in the history, and its status is shown below
  // all the same.
  if (settled(data)) {
    const Json::Value records = history();
    if (records.isArray()) {
      for (const Json::Value& record : records) {
        if (record.isObject() && record["request_id"] == Json::Value(id)) {
          // Copies the whole record and changes one member, so the operation and the build id of
          // the original request are kept.
          Json::Value resolved = record;
          resolved["resolved"] = true;
          remember(resolved);
          break;
        }
      }
    }
  }
  details(txt("original_request"), data);
}

fs::path history_path() { return ui::preferences_path().parent_path() / "gui-service-requests.json"; }

Json::Value history() {
  const fs::path path = history_path();
  std::error_code ec;
  // symlink_status doesn't follow links, so a link whose target is gone still counts as present.
  // It then goes to read_json and isn't taken for an empty history.
  if (!fs::exists(fs::symlink_status(path, ec))) return Json::Value(Json::arrayValue);
  return read_json(path);
}

void remember(const Json::Value& record) {
  const fs::path path = history_path();
  // The lock is held until the function returns and so covers both the read and the write. Without
  // that, two processes could read the same list, and the later save would drop the other's
  // record.
  FileLock lock(path.parent_path() / "gui-service-requests.lock", /*wait=*/true);
  Json::Value list = history();
  // Refused before anything is saved, so a file with other content stays as it is.
  if (!list.isArray()) {
    throw Error("INVALID_ARGUMENT", "Service request history is not an array", Json::Value(Json::objectValue));
  }
  bool replaced = false;
  for (Json::Value& element : list) {
    // Replaces the first match in place, which keeps the order: after a, b and a again, the list
    // is still a, b with the new a. Ids have to agree in type as well as in value.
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
