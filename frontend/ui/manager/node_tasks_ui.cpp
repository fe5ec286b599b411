// The node task browser: the tasks this client recorded for machines on
// nodes and for image-cache pulls, one page at a time, and the node's
// result of one task fetched without running the operation again.
#include <map>

#include "frontend/node/images.h"
#include "frontend/node/vm.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

bool cache_entry(const Json::Value& entry) { return entry.isObject() && entry["domain"] == Json::Value("cache"); }

// A name missing from the table is itself used as the text key, so "reboot" is looked up as
// "node_task_reboot" while "start" is looked up as "start". A value that is not a string becomes
// the empty key.
std::string operation_label(const Json::Value& operation) {
  static const std::map<std::string, std::string> keys = {
      {"cloud-push", "cloud_upload"},      {"device-add", "add_device"},        {"device-update", "modify_device"},
      {"device-remove", "remove_device"},  {"storage-create", "create_disk"},   {"media-eject", "eject_media"},
      {"media-attach", "attach_media"},    {"nic-add", "network_nic_add"},      {"nic-update", "network_nic_update"},
      {"nic-remove", "remove"},            {"forward-add", "network_forwards"}, {"forward-update", "network_forwards"},
      {"forward-remove", "remove"},        {"config-apply", "settings"},        {"reboot", "node_task_reboot"}};
  const std::string name = operation.isString() ? operation.asString() : std::string();
  const auto found = keys.find(name);
  return ui::text(found == keys.end() ? name : found->second);
}

// Every value other than the three tested here, a missing state included, reads as pending.
std::string state_label(const Json::Value& state) {
  if (state == Json::Value("unsubmitted")) return ui::text("node_task_unsubmitted");
  if (state == Json::Value("completed")) return ui::text("completed");
  if (state == Json::Value("failed")) return ui::text("node_task_failed");
  return ui::text("node_task_pending");
}

// Validates an entry and turns it into a list row whose id is the request reference, which is how
// the browser later finds the entry again. The browser builds rows outside its try block, so one
// invalid entry ends the browsing with an exception instead of leaving a gap in the list.
native_list::Row row_of(const Json::Value& entry) {
  if (cache_entry(entry)) {
    const Json::Value& location = entry["location"];
    validate_node_image_location(location);
    const std::string request_id = entry["request_id"].isString() ? entry["request_id"].asString() : "";
    // The reference is computed again from the location and request id and must equal the recorded
    // one. An entry whose location was swapped for another therefore cannot be shown under the old
    // reference.
    if (entry["operation"] != Json::Value("cloud-pull") ||
        entry["request_ref"] != Json::Value(node_cache_pull_ref(location, request_id))) {
      throw Error("NODE_PROTOCOL_ERROR", "Original cache task has a different location");
    }
    return {entry["request_ref"].asString(),
            {ui::text("cloud_download"), location["node_id"].asString() + "/" + location["root_id"].asString(),
             entry["state"] == Json::Value("completed") ? ui::text("completed") : ui::text("node_task_pending")}};
  }
  // A non-object entry is passed on as null, because indexing a JSON array or scalar by a member
  // name would fail inside the JSON library instead.
  validate_vm_target_binding(entry.isObject() ? entry["target"] : Json::Value());
  if (!entry["request_ref"].isString()) throw Error("NODE_PROTOCOL_ERROR", "Original task has no reference");
  return {entry["request_ref"].asString(),
          {operation_label(entry["operation"]), entry["target"]["ref"].asString(), state_label(entry["state"])}};
}

native_list::Action action(const char* id, const char* label, bool enabled, bool needs_row) {
  native_list::Action a;
  a.id = id;
  a.label = ui::text(label);
  a.enabled = enabled;
  a.needs_row = needs_row;
  return a;
}

}  // namespace

// Each pass of the loop reads a page if one is due, shows it through choose, and acts on the
// choice; an empty choice leaves. Failures of fetch and of page validation reach the caller, while
// failures of a single check become the note above the list.
void manager_node_tasks_ui(const native_list::Form& form, const native_list::Choose& choose,
                           const std::function<Json::Value(const std::string& cursor)>& fetch,
                           const node_ops::TaskCheck& check) {
  std::string cursor;
  Json::Value authority;
  Json::Value page;
  Json::Value entries(Json::arrayValue);
  std::string selected;
  std::string note;
  // Set only for the first pass, for the next page and for a refresh. After a check the loop shows
  // the page already held, with its updated state and selection.
  bool read = true;
  while (true) {
    if (read) {
      Json::Value next = fetch(cursor);
      // The object test comes first so that the member lookups after it are valid. A page of 64
      // entries is accepted and one of 65 is rejected.
      if (!next.isObject() || !next["entries"].isArray() || next["entries"].size() > 64 ||
          !next["next_cursor"].isString() || !next["authority"].isObject()) {
        throw Error("NODE_PROTOCOL_ERROR", "Original task page is invalid");
      }
      // Pages joined by a cursor must belong to one login. The authority is null on the first read
      // and after a refresh, so those reads adopt whatever login they find, and a later page has
      // to match it.
      if (!authority.isNull() && authority != next["authority"]) {
        throw Error("NODE_AUTHORITY_CHANGED", "Normal account changed while browsing original tasks");
      }
      authority = next["authority"];
      page = next;
      entries = next["entries"];
      read = false;
    }
    native_list::Page list;
    list.title = ui::text("node_requests");
    list.heading = ui::text("node_requests_hint");
    list.selected = selected;
    list.note = note;
    list.empty_text = ui::text("node_task_empty");
    list.columns = {ui::text("node_task_operation"), ui::text("ID"), ui::text("node_task_state")};
    // Rows are rebuilt on every pass, so a state written into entries by a check shows up without
    // another fetch.
    for (const Json::Value& entry : entries) list.rows.push_back(row_of(entry));
    list.actions = {action("check", "node_task_check", true, true),
                    action("next", "next_page", !page["next_cursor"].asString().empty(), false),
                    action("refresh", "refresh", true, false)};
    list.primary = "check";
    const std::optional<native_list::Choice> choice = choose(list);
    if (!choice) return;
    // A choice the list does not permit, such as "next" on the last page, is dropped before the
    // note is cleared, so the same page returns with its message intact.
    if (!native_list::allowed(list, *choice)) continue;
    note.clear();
    if (choice->action == "next") {
      cursor = page["next_cursor"].asString();
      // The selected reference belongs to the page being left.
      selected.clear();
      read = true;
      continue;
    }
    if (choice->action == "refresh") {
      cursor.clear();
      // Forgetting the authority lets the user carry on after switching accounts; keeping it would
      // make the fresh first page fail the comparison above.
      authority = Json::Value();
      selected.clear();
      read = true;
      continue;
    }
    selected = choice->row;
    const Json::Value* entry = nullptr;
    for (const Json::Value& e : entries) {
      if (e["request_ref"] == Json::Value(selected)) entry = &e;
    }
    if (!entry) throw Error("INVALID_ARGUMENT", "Select an original task");
    // A copy, so the target and operation compared below stay as listed, whatever is later written
    // into entries.
    const Json::Value chosen = *entry;
    try {
      Json::Value result;
      Json::Value receipt;
      if (cache_entry(chosen)) {
        // The authority of the displayed page goes along with the request, tying the check to the
        // login under which the task was listed.
        result = check(chosen["location"], authority, selected);
        receipt = result["receipt"];
        validate_node_cache_pull_receipt(receipt, selected, "");
      } else {
        result = check(chosen["target"], authority, selected);
        receipt = result["receipt"];
        validate_node_vm_receipt_ref(receipt, selected);
        // A matching reference is not enough: the receipt must also name the listed target and
        // operation. Targets are compared in encoded form. This runs before the receipt touches
        // the list or is displayed.
        if (encode(chosen["target"]) != encode(receipt["target"]) || chosen["operation"] != receipt["operation"]) {
          throw Error("REQUEST_CONFLICT", "The selected original result belongs to another target");
        }
      }
      for (Json::Value& e : entries) {
        // Changes only the page in memory, and the next fetch replaces it. A check that threw
        // earlier leaves the listed state as it was.
        if (e["request_ref"] == Json::Value(selected)) e["state"] = receipt["state"];
      }
      network_ui::Field shown = machine_ui::document_field(receipt, true);
      shown.label = ui::text("original_request");
      form(ui::text("original_request"), {shown}, native_list::Submit(), true, "");
      // The receipt has been shown by now, so the warning is an addition and not a failure. A
      // missing member is null, which differs from "", and sets the note too.
      if (result["local_cache_warning"] != Json::Value("")) note = ui::text("node_task_cache_warning");
    } catch (const Error& e) {
      // For these two codes the note is the "unavailable" text followed by the code, since the
      // node could not be asked; other errors show their own message.
      note = e.code == "NODE_OFFLINE" || e.code == "TARGET_UNAVAILABLE" ? ui::text("unavailable") + " \u00B7 " + e.code
                                                                           : std::string(e.what());
    } catch (const std::exception& e) {
      note = e.what();
    }
  }
}

}  // namespace orvik
