// The network editor's frame: page helpers, the journalled changes, the
// machine page with its action dispatcher, and the workspace every page of
// the editor is shown through.
#include <set>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/network/support.h"

namespace fs = std::filesystem;

namespace orvik::network_ui {

using namespace detail;

namespace {

// Accepts exactly 32 lowercase hex digits. Dashes, dots and slashes all fail, so an accepted id
// cannot lead out of the directory when it becomes part of a file name.
bool is_uuid(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Adds the request id on a second line, so a failure to update the journal still names the request
// it concerns.
std::string join_id(const std::exception& error, const std::string& id) { return std::string(error.what()) + "\n" + id; }

// The command took the request but reports no final result yet.
bool not_known_yet(const Json::Value& outcome) {
  // Only an object with a request_id can be unfinished; a plain result passes as final even if it
  // has a state field of its own.
  if (!outcome.isObject() || !outcome.isMember("request_id")) return false;
  const Json::Value& state = outcome["state"];
  return state == Json::Value("pending") || state == Json::Value("unknown");
}

native_list::Action action(std::string id, std::string label, bool enabled, bool needs_row,
                           std::string reason = {}) {
  native_list::Action a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.enabled = enabled;
  a.needs_row = needs_row;
  a.reason = std::move(reason);
  return a;
}

}  // namespace

Editor::Editor(fs::path root_, std::string machine_, native_list::Form form_, native_list::Run run_,
               native_list::Confirm confirm_, native_list::Choose page_, native_request_journal::Journal journal_)
    : root(std::move(root_)),
      machine(std::move(machine_)),
      form(std::move(form_)),
      run(std::move(run_)),
      confirm(std::move(confirm_)),
      page(std::move(page_)),
      journal(std::move(journal_)) {}

// An empty machine means the editor works on the networks of the root alone. Until open() has read
// the machine's name, the heading falls back to its id.
native_list::Page Editor::base_page(const std::string& title, const std::string& selected,
                                    const std::string& message) const {
  native_list::Page p;
  p.title = title;
  if (machine.empty()) {
    p.heading = utf8(root);
  } else {
    p.heading = (display_name.empty() ? machine : display_name) + kDot + utf8(root);
  }
  p.selected = selected;
  p.note = message;
  p.empty_text = t("network_empty");
  return p;
}

// Shows a value as a read-only form. List items are keyed by their index, so items with equal or
// missing ids keep separate fields; object members are shown as plain text when they are strings
// and as JSON otherwise.
void Editor::details(const std::string& title, const Json::Value& value) {
  std::vector<Field> fields;
  if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      const Json::Value& item = value[i];
      std::string label;
      for (const char* key : {"id", "network_id", "nic_id"}) {
        if (item.isObject() && item.isMember(key)) {
          label = as_text(item[key]);
          break;
        }
      }
      fields.push_back(field(std::to_string(i), label, encode(item), {}, true));
    }
  } else if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      const Json::Value& item = value[name];
      fields.push_back(field(name, name, item.isString() ? item.asString() : encode(item), {}, true));
    }
  }
  // An empty list, an empty object or a plain value yields no fields, so a single count of 0 takes
  // their place.
  if (fields.empty()) fields.push_back(field("count", t("status"), "0", {}, true));
  form(title, fields, [](const native_list::Values&) {}, true, "");
}

// Lets the user pick one item and returns its id. An empty list is shown through details() and
// gives nullopt, as does cancelling. The read-only rows below the choice describe each item.
std::optional<std::string> Editor::select(const std::string& title, const Json::Value& list, const char* id_key) {
  if (!list.isArray() || list.empty()) {
    details(title, list);
    return std::nullopt;
  }
  Field selected = field("selected", title, "");
  std::vector<Field> rows;
  for (const Json::Value& item : list) {
    const std::string id = as_text(member(item, id_key));
    std::string label = id;
    for (const char* key : {"name", "display_name"}) {
      if (item.isObject() && item.isMember(key)) {
        label = as_text(item[key]);
        break;
      }
    }
    // `choices` is empty only for the first item, which makes that item the default.
    if (selected.choices.empty()) selected.value = id;
    selected.choices.push_back(id);
    selected.choice_labels.push_back(label + kDot + id);
    rows.push_back(field(id, id, item.isObject() && item.isMember("mode") ? nic_summary(item) : encode(item), {}, true));
  }
  std::vector<Field> fields = {selected};
  fields.insert(fields.end(), rows.begin(), rows.end());
  std::optional<native_list::Values> values = choose(title, fields);
  if (!values) return std::nullopt;
  auto it = values->find("selected");
  return it == values->end() ? std::string() : it->second;
}

std::optional<native_list::Values> Editor::choose(const std::string& title, const std::vector<Field>& fields) {
  // The form reports only whether it was submitted, so its callback copies the values out.
  std::optional<native_list::Values> stored;
  const bool submitted = form(title, fields, [&stored](const native_list::Values& values) { stored = values; }, false,
                              t("next_step"));
  if (!submitted) return std::nullopt;
  return stored;
}

// ---- Journalled changes ----

Json::Value Editor::mutate(std::vector<std::string> words, const Json::Value& document, std::string& request_id) {
  // A change runs in a fixed order: settle any earlier request, journal this one, send it, then
  // resolve the journal. The signature holds the words and the document, which is enough both to
  // recognise a repeated change and to send it again in resend().
  Json::Value arguments(Json::arrayValue);
  for (const std::string& word : words) arguments.append(word);
  const std::string signature = encode(object({{"arguments", arguments}, {"document", document}}));

  const Json::Value pending = journal.pending();
  if (!pending.isNull()) {
    // The same id with the same signature means the caller is repeating the pending change. It
    // then gets the outcome of the original instead of starting a second request.
    const bool same = text_of(pending["request_id"]) == request_id && text_of(pending["signature"]) == signature;
    Json::Value first;
    try {
      first = original_request();
    } catch (...) {
      // original_request() throws both when the outcome is still open and when the earlier request
      // turned out to have failed. An empty journal identifies the second case, where the old id
      // is used up and a new one is needed. If the journal cannot be read, the request counts as
      // open.
      bool settled = false;
      try {
        settled = journal.pending().isNull();
      } catch (...) {
      }
      if (settled) request_id = uuid();
      throw;
    }
    if (same) return first;
    // The earlier request is settled now, but this change was prepared before its result was
    // known, so it is not sent and the user is asked to refresh.
    request_id = uuid();
    throw Error("INVALID_STATE", t("refresh_after_request"));
  }

  // Must come before sending. If the process ends while the command runs, the journal still names
  // the request and original_request() can find out what became of it.
  journal.begin(object({{"request_id", request_id}, {"signature", signature}}));
  Json::Value outcome;
  try {
    if (!document.isNull()) {
      outcome = submit_document(words, document, request_id);
    } else {
      words.push_back("--request-id");
      words.push_back(request_id);
      outcome = run(std::move(words));
    }
    // Thrown inside the try on purpose: the handler below passes OUTCOME_UNKNOWN on without
    // resolving, so the request stays pending.
    if (not_known_yet(outcome)) throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + request_id);
  } catch (const Error& error) {
    // Any other Error counts as a definite refusal, so the journal is cleared and the next attempt
    // gets a new id. Exceptions of other types skip this handler and leave the entry pending.
    if (error.code == "OUTCOME_UNKNOWN") throw;
    try {
      journal.resolve(request_id);
    } catch (const std::exception& failure) {
      // If the entry cannot be cleared, the journal may still hold the request, so the caller
      // hears of an unknown outcome rather than the original error.
      throw Error("OUTCOME_UNKNOWN", join_id(failure, request_id));
    }
    request_id = uuid();
    throw;
  }
  // Even a successful command is reported as unknown when the journal cannot be resolved, because
  // the entry may still hold back later changes.
  try {
    journal.resolve(request_id);
  } catch (const std::exception& failure) {
    throw Error("OUTCOME_UNKNOWN", join_id(failure, request_id));
  }
  return outcome;
}

Json::Value Editor::command_mutation(std::vector<std::string> words) {
  // The size test comes first because size() is unsigned: with fewer than two words the
  // subtraction would wrap around.
  if (words.size() < 2 || words[words.size() - 2] != "--request-id") {
    throw Error("INVALID_ARGUMENT", "Missing network request identity");
  }
  // The id pair is taken off because mutate() adds it again when sending and keeps it out of the
  // signature. For {"network", "connect", "m1", "--request-id", "x"}, the first three words are
  // passed on and "x" becomes the id.
  std::string request_id = words.back();
  words.resize(words.size() - 2);
  return mutate(std::move(words), Json::Value(), request_id);
}

// Hands the document to the command as a file that exists only while the command runs: it is
// removed after success and after an exception. Both mutate() and resend() send documents through
// here.
Json::Value Editor::submit_document(std::vector<std::string> words, const Json::Value& document,
                                    const std::string& request_id) {
  // The id names a file: only the editor's own uuids may.
  if (!is_uuid(request_id)) throw Error("INVALID_ARGUMENT", "Invalid network request identity");
  const fs::path dir = root / "network-ui";
  const fs::path file = dir / (request_id + ".json");
  auto remove = [&file] {
    // The error_code overload does not throw for a failed removal, so neither the outcome nor the
    // exception being handled is replaced by a cleanup error.
    std::error_code ec;
    fs::remove(file, ec);
  };
  try {
    create_private_directories(dir);
  } catch (const fs::filesystem_error& error) {
    throw file_system_failure(error);
  }
  try {
    // Saving is inside the try as well, so a file left half written by a failed save is removed
    // too.
    save_json(file, document);
    words.push_back("--file");
    words.push_back(utf8(file));
    words.push_back("--request-id");
    words.push_back(request_id);
    Json::Value outcome = run(std::move(words));
    remove();
    return outcome;
  } catch (...) {
    remove();
    throw;
  }
}

// Finds out what became of the journalled request. It returns null when none is pending and the
// recorded data after a success; it throws the recorded error after a failure and OUTCOME_UNKNOWN
// while there is no final result. A request that was never recorded is sent again.
Json::Value Editor::original_request() {
  const Json::Value pending = journal.pending();
  if (pending.isNull()) return Json::Value();
  const std::string id = text_of(pending["request_id"]);
  Json::Value answer;
  try {
    answer = run({"request", "show", id});
  } catch (const Error& error) {
    // Every other error, such as a failed lookup, says nothing about the request, so it is passed
    // on with the journal untouched.
    if (!never_recorded(error, id)) throw;
    return resend(pending);
  }
  const Json::Value& state = member(answer, "state");
  const Json::Value& result = member(answer, "result");
  // A final state alone is not enough: "completed" without a result that has a boolean ok is still
  // treated as unknown.
  if ((state == Json::Value("completed") || state == Json::Value("failed")) && result.isObject() &&
      member(result, "ok").isBool()) {
    try {
      // Resolved before the result is returned or thrown. mutate() depends on this order when it
      // reads an empty journal as a sign that the request has been settled.
      journal.resolve(id);
    } catch (const std::exception& failure) {
      throw Error("OUTCOME_UNKNOWN", join_id(failure, id));
    }
    // An editor that died while its command ran left the document behind.
    if (is_uuid(id)) {
      std::error_code ec;
      fs::remove(root / "network-ui" / (id + ".json"), ec);
    }
    if (result["ok"].asBool()) return member(result, "data");
    const Json::Value& error = member(result, "error");
    // Copied because it may be replaced: the error thrown below gets an empty object when the
    // record has no details object.
    Json::Value details_value = member(error, "details");
    if (!details_value.isObject()) details_value = Json::Value(Json::objectValue);
    throw Error(as_text(member(error, "code")), as_text(member(error, "message")), details_value);
  }
  throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + id);
}

// The command layer writes its record of a request before it changes
// anything: without a record the request never ran, and sending it again
// under its id is the only way to settle it.
bool Editor::never_recorded(const Error& error, const std::string& id) const {
  // The code alone could refer to another resource, such as a deleted machine, so the path in the
  // details must also be that of this request's own record.
  if (error.code != "RESOURCE_MISSING" || !is_uuid(id)) return false;
  const std::string path = text_of(member(error.details, "path"));
  const std::string tail = "/requests/" + id + ".json";
  // The length test keeps the offset from wrapping around. The tail has 47 characters for a
  // 32-digit id, so in "/data/requests/<id>.json", with 52, the comparison starts at position 5.
  return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

// Rebuilds the command from the signature that mutate() stored and sends it under its old id. It
// settles the journal by the same rules as mutate() but has no id to renew; its callers take care
// of that.
Json::Value Editor::resend(const Json::Value& pending) {
  const std::string id = text_of(pending["request_id"]);
  Json::Value signature;
  try {
    signature = decode(text_of(pending["signature"]));
  } catch (const std::exception&) {
    // Without a readable signature the command cannot be rebuilt, so the request stays in the
    // journal as unknown.
    throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + id);
  }
  std::vector<std::string> words;
  const Json::Value& arguments = member(signature, "arguments");
  if (arguments.isArray()) {
    for (const Json::Value& word : arguments) {
      if (!word.isString()) {
        // A word that is not a string spoils the whole command; the emptied list is rejected by
        // the check after the loop, so no shortened command is sent.
        words.clear();
        break;
      }
      words.push_back(word.asString());
    }
  }
  // Only the editor's own network changes are sent again.
  if (words.empty() || words.size() != arguments.size() || words[0] != "network") {
    throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + id);
  }
  const Json::Value document = member(signature, "document");
  Json::Value outcome;
  try {
    // Takes the same two paths as mutate(), so a change first sent with a document is sent with
    // one again.
    if (!document.isNull()) {
      outcome = submit_document(words, document, id);
    } else {
      words.push_back("--request-id");
      words.push_back(id);
      outcome = run(std::move(words));
    }
    if (not_known_yet(outcome)) throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + id);
  } catch (const Error& error) {
    // An unknown outcome keeps the journal entry for another try; any other Error is final, so the
    // entry is resolved before the error is passed on.
    if (error.code == "OUTCOME_UNKNOWN") throw;
    try {
      journal.resolve(id);
    } catch (const std::exception& failure) {
      throw Error("OUTCOME_UNKNOWN", join_id(failure, id));
    }
    throw;
  }
  try {
    journal.resolve(id);
  } catch (const std::exception& failure) {
    throw Error("OUTCOME_UNKNOWN", join_id(failure, id));
  }
  return outcome;
}

// ---- The workspace and the machine page ----

std::optional<native_list::Choice> Editor::workspace(native_list::Page& p) {
  // Added to the caller's page before the pending check, which leaves it enabled, so the user can
  // reload while a request is open.
  p.actions.push_back(action("refresh", t("refresh"), true, false));
  // The selected row may have vanished with the last change; the first row then takes its place.
  // With no rows, the selection stays as it is.
  if (!p.rows.empty()) {
    bool found = false;
    for (const native_list::Row& row : p.rows) found = found || row.key == p.selected;
    if (!found) p.selected = p.rows.front().key;
  }
  const Json::Value pending = journal.pending();
  if (!pending.isNull()) {
    // These actions stay available while a request is pending. The others are disabled with the
    // pending text as their reason, since a new change would first have to settle that request in
    // mutate().
    static const std::set<std::string> keep = {"refresh", "network_inspect", "network_adapters", "network_details",
                                               "details", "network_registry", "network_forward_list"};
    const std::string text = t("pending_request") + " " + text_of(pending["request_id"]);
    // A message from the caller's last action takes precedence over the general notice.
    if (p.note.empty()) p.note = text;
    for (native_list::Action& a : p.actions) {
      if (keep.count(a.id)) continue;
      a.enabled = false;
      a.reason = text;
    }
    // Appended after the loop above, which would otherwise disable it.
    p.actions.push_back(action("resume", t("pending_request"), true, false));
  }
  std::optional<native_list::Choice> choice = page(p);
  if (!choice) return std::nullopt;
  // Resuming is handled here for every page shown through the workspace. The result or the error
  // appears as details, and the caller receives "refresh" with the same row, so it reloads
  // whatever the settled request has changed.
  if (choice->action == "resume" && native_list::allowed(p, *choice)) {
    try {
      details(t("original_request"), original_request());
    } catch (const std::exception& error) {
      details(t("original_request"), object({{"error", error.what()}}));
    }
    return native_list::Choice{"refresh", choice->row};
  }
  return choice;
}

// Runs the machine page, or the network registry when there is no machine. Each pass reads the
// record, adapters and networks again, so the next action works with the latest revision. A
// failing action becomes the page's note, but a failing read at the top of the loop leaves open().
void Editor::open() {
  if (machine.empty()) {
    registry();
    return;
  }
  std::string selection;
  std::string message;
  for (;;) {
    const Json::Value record = run({"show", machine});
    const Json::Value view = run({"network", "show", machine});
    const Json::Value networks = run({"network", "list"});
    const Json::Value& config = member(record, "config");
    display_name = config.isObject() && config.isMember("name") ? as_text(config["name"]) : machine;
    const std::string state = text_of(member(member(record, "runtime"), "state"));
    const bool stopped = state == "stopped";
    const bool running = state == "running";

    native_list::Page p = base_page(t("network_settings"), selection, message);
    p.heading += kDot + t(state);
    p.columns = {t("slot"), t("network_mode"), t("networks"), t("network_enabled"), t("network_cable"),
                 t("current_state")};
    std::vector<std::string> connected;
    std::vector<std::string> disconnected;
    const Json::Value& interfaces = member(view, "interfaces");
    if (interfaces.isArray()) {
      for (const Json::Value& nic : interfaces) {
        const std::string id = as_text(member(nic, "id"));
        const bool enabled = member(nic, "enabled").isBool() && nic["enabled"].asBool();
        const bool linked = member(nic, "link_state") == Json::Value("connected");
        std::string network;
        if (nic.isObject() && nic.isMember("network_id")) {
          // Starts as the raw id, which remains visible when the network is no longer listed; a
          // match replaces it with the name.
          network = as_text(nic["network_id"]);
          if (networks.isArray()) {
            for (const Json::Value& n : networks) {
              if (member(n, "network_id") == nic["network_id"]) {
                network = as_text(member(n, "name"));
                break;
              }
            }
          }
        } else {
          network = as_text(member(nic, "nat_cidr"));
        }
        p.rows.push_back({id,
                          {as_text(member(nic, "slot")), option(as_text(member(nic, "mode"))), network,
                           option(enabled ? "on" : "off"), t(linked ? "network_connected" : "disconnected"),
                           state_text(member(nic, "effective"))}});
        // Disabled adapters go into neither list. The lists become the rows of the opposite
        // action: an enabled adapter with its cable connected is a row for "network_disconnect".
        if (enabled) (linked ? connected : disconnected).push_back(id);
      }
    }
    // Adapters can be changed only while the machine is stopped, and cables while it is stopped or
    // running. In any other state both groups are disabled.
    const std::string lock = stopped ? std::string() : t("network_stop_to_edit");
    const bool cable = stopped || running;
    p.actions.push_back(action("network_nic_add", t("network_nic_add"), stopped, false, lock));
    p.actions.push_back(action("network_nic_update", t("network_nic_update"), stopped, true, lock));
    p.actions.push_back(action("network_nic_remove", t("network_nic_remove"), stopped, true, lock));
    p.actions.push_back(action("network_connect", t("network_connect_cable"), cable, true));
    p.actions.back().row_keys = disconnected;
    p.actions.push_back(action("network_disconnect", t("network_disconnect_cable"), cable, true));
    p.actions.back().row_keys = connected;
    p.actions.push_back(action("network_forward_list", t("network_forwards"), true, true));
    p.actions.push_back(action("network_details", t("details"), true, true));
    p.actions.push_back(action("network_registry", t("networks"), true, false));
    p.primary = stopped ? "network_nic_update" : "network_details";
    if (!stopped && p.note.empty()) p.note = t("network_stop_to_edit");

    std::optional<native_list::Choice> choice = workspace(p);
    if (!choice) return;
    // Stored before the choice is checked, so a refused action still keeps the user's row.
    selection = choice->row;
    if (!native_list::allowed(p, *choice)) continue;
    message.clear();
    // Emptied before the action so that a value found afterwards was set by it; that adapter is
    // then selected on the next pass.
    selected_nic.clear();
    try {
      if (choice->action == "network_details") {
        // Handled here to show the chosen adapter alone; vm_action() answers the same action name
        // with the whole network view.
        details(t("network_adapter"), find(interfaces, "id", choice->row));
      } else {
        vm_action(choice->action, choice->row, config, view, "");
      }
      if (!selected_nic.empty()) selection = selected_nic;
    } catch (const std::exception& error) {
      message = error.what();
    }
  }
}

// Dispatches one action for the machine. A declined confirmation returns normally without sending
// anything, and errors go to the caller, which shows them. An action that matches no branch ends
// at the rule editor in the last line.
void Editor::vm_action(const std::string& act, const std::string& nic_id, const Json::Value& config,
                       const Json::Value& view, const std::string& rule_id) {
  // Taken from the config the page was drawn from, so the commands below name the state the user
  // was looking at.
  const std::string revision = as_text(member(config, "config_revision"));
  const Json::Value& interfaces = member(view, "interfaces");
  if (act == "refresh") return;
  if (act == "network_registry") {
    registry();
    return;
  }
  if (act == "network_details") {
    details(t("networks"), view);
    return;
  }
  if (act == "network_forward_list") {
    forwards(nic_id);
    return;
  }
  if (act == "network_nic_add") {
    edit_nic(true, config, Json::Value());
    return;
  }
  const Json::Value nic = find(interfaces, "id", nic_id);
  if (act == "network_connect" || act == "network_disconnect") {
    // The fresh id is split off again by command_mutation(). As it never equals that of a pending
    // request, this change is not mistaken for a repeat of an earlier one.
    command_mutation({"network", act == "network_connect" ? "connect" : "disconnect", machine, "--nic", nic_id,
                      "--revision", revision, "--request-id", uuid()});
    return;
  }
  if (act == "network_nic_remove") {
    if (!confirm(t("remove_device") + kDash + nic_id + "?")) return;
    command_mutation(
        {"network", "nic", "remove", machine, "--nic", nic_id, "--revision", revision, "--request-id", uuid()});
    return;
  }
  if (act == "network_nic_update") {
    // The editor starts from the configured record. When the config has no interface list, one is
    // put together from the view with the listed keys only, which leaves out live values such as
    // "effective", and with an empty list of forwards.
    const Json::Value& configured = member(member(config, "network"), "interfaces");
    Json::Value record;
    if (configured.isArray()) {
      record = find(configured, "id", nic_id);
    } else {
      record = Json::Value(Json::objectValue);
      for (const char* key : {"id", "slot", "mode", "model", "mac", "enabled", "link_state", "nat_cidr"}) {
        if (nic.isMember(key)) record[key] = nic[key];
      }
      record["forwards"] = Json::Value(Json::arrayValue);
    }
    edit_nic(false, config, record);
    return;
  }
  if (act == "network_forward_add") {
    edit_forward(true, config, nic, Json::Value());
    return;
  }
  if (act == "network_forward_remove") {
    if (!confirm(t("remove_device") + kDash + rule_id + "?")) return;
    command_mutation({"network", "forward", "remove", machine, "--nic", nic_id, "--rule", rule_id, "--revision",
                      revision, "--request-id", uuid()});
    return;
  }
  // What remains is a change to an existing rule. The rule is read from the config, while the
  // adapter passed along with it comes from the view.
  const Json::Value configured = find(member(member(config, "network"), "interfaces"), "id", nic_id);
  edit_forward(false, config, nic, find(member(configured, "forwards"), "rule_id", rule_id));
}

}  // namespace orvik::network_ui
