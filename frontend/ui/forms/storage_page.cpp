// The machine editor's storage page, its device form and its disk files page.
#include <algorithm>

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/editor_support.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/text/text.h"

namespace orvik::machine_ui {

using detail::as_text;
using detail::t;

namespace {

// UTF-8 bytes of the dash shown in the access column when a drive is empty.
const char* const kEmDash = "\xe2\x80\x94";

network_ui::Field field(const char* key, const char* label_key, std::string value,
                        std::vector<std::string> choices = {}, bool required = false) {
  network_ui::Field f;
  f.key = key;
  f.label = t(label_key);
  f.value = std::move(value);
  f.choices = std::move(choices);
  f.required = required;
  return f;
}

// Leaving out row_keys is not the same as passing an empty list. storage() passes the ids an
// action applies to, which may be none, and leaves the argument out for actions not tied to
// particular rows.
native_list::Action action(const char* id, const char* label_key, bool enabled, bool needs_row,
                           std::string reason = {}, std::optional<std::vector<std::string>> row_keys = std::nullopt) {
  native_list::Action a;
  a.id = id;
  a.label = t(label_key);
  a.enabled = enabled;
  a.needs_row = needs_row;
  a.reason = std::move(reason);
  a.row_keys = std::move(row_keys);
  return a;
}

std::string value_of(const native_list::Values& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Starts from a copy of the existing record, so members the form does not show survive an edit;
// only id, kind, bus and slot are overwritten. A null device gives a new object. The id can be set
// once: editing disk0 with the id disk1 throws.
Json::Value device_document(const Json::Value& device, const std::map<std::string, std::string>& values) {
  Json::Value record = device.isObject() ? device : Json::Value(Json::objectValue);
  const std::string id = value_of(values, "id");
  if (record.isMember("id") && record["id"] != Json::Value(id)) {
    throw Error("INVALID_ARGUMENT", t("device_id_immutable"));
  }
  record["id"] = id;
  record["kind"] = value_of(values, "kind");
  record["bus"] = value_of(values, "bus");
  // Stored as a number, not as the text of the form, because the search for a free slot in
  // device_form counts only numeric slots.
  record["slot"] = Json::Value(static_cast<Json::UInt64>(network_ui::integer(value_of(values, "slot"))));
  return record;
}

// Serves both adding and editing. When adding, device stays null and the form opens with a free
// id, the first bus on offer and a free slot; when editing, it opens with the values of the
// selected device.
void Editor::device_form(const Json::Value& config, bool adding, std::string& selected) {
  const Json::Value device = adding ? Json::Value() : find_device(config, selected);
  const Json::Value& devices = member(config, "devices");
  auto has_id = [&](const std::string& id) {
    if (!devices.isArray()) return false;
    for (const Json::Value& d : devices) {
      if (member(d, "id") == Json::Value(id)) return true;
    }
    return false;
  };
  std::string id = selected;
  if (adding) {
    // Takes the first unused number from 1 up: with disk1 and disk3 present the proposal is disk2,
    // and with only disk0 it is disk1.
    for (unsigned n = 1;; ++n) {
      id = "disk" + std::to_string(n);
      if (!has_id(id)) break;
    }
  }
  std::vector<std::string> buses = choices ? choices("storage_buses") : std::vector<std::string>{};
  const std::string device_bus = as_text(member(device, "bus"));
  // The current bus of a device stays selectable even if it is not among the offered ones, so an
  // edit does not force a change of bus.
  if (!device_bus.empty() && !contains(buses, device_bus)) buses.push_back(device_bus);
  if (buses.empty()) throw Error("NOT_SUPPORTED", "No supported storage bus");
  const std::string bus = device.isMember("bus") ? device_bus : buses.front();
  std::string slot;
  if (!adding) {
    slot = as_text(member(device, "slot"));
  } else {
    // Finds the lowest free slot on the preselected bus. With slots 0, 1 and 3 taken there, the
    // proposal is 2; devices on other buses do not count.
    for (Json::UInt64 n = 0;; ++n) {
      bool used = false;
      if (devices.isArray()) {
        for (const Json::Value& d : devices) {
          const Json::Value& s = member(d, "slot");
          // The type is tested before asUInt64(), which throws for a value outside its range, such
          // as a negative slot.
          used = used || (member(d, "bus") == Json::Value(bus) && s.isIntegral() && !s.isBool() &&
                          (s.isUInt64() && s.asUInt64() == n));
        }
      }
      if (!used) {
        slot = std::to_string(n);
        break;
      }
    }
  }
  std::vector<std::string> kinds = choices ? choices("device_kinds") : std::vector<std::string>{};
  const std::string kind = device.isMember("kind") ? as_text(device["kind"]) : std::string("disk");
  // As with the bus, a kind that is not on offer is added so the field can show it.
  if (!contains(kinds, kind)) kinds.push_back(kind);

  // Made once for the form and not inside submit, so submitting the same form again sends the same
  // request id.
  std::string request_id = uuid();
  network_ui::Field id_field = field("id", "device_id", id, {}, true);
  // Matches the rule in device_document() that an existing id cannot change.
  id_field.read_only = !adding;
  std::vector<network_ui::Field> fields = {id_field, field("kind", "device_type", kind, kinds),
                                           field("bus", "bus", bus, buses), field("slot", "slot", slot, {}, true)};
  // Captures locals by reference, so it may only be called while this function is still running.
  native_list::Submit submit = [&](const native_list::Values& values) {
    const Json::Value record = device_document(device, values);
    mutate({"device", adding ? "add" : "update", vm, "--revision", as_text(member(config, "config_revision"))},
           record, request_id);
    // Reached only if mutate did not throw. It moves the selection to the device just added or
    // edited.
    selected = value_of(values, "id");
  };
  form(t(adding ? "add_device" : "modify_device"), fields, submit, false, "");
}

// Asks for the file first; without a file chooser, or with no file chosen, no form opens and
// nothing changes.
void Editor::insert_media(const Json::Value& device, const std::string& selected, const std::string& revision) {
  const std::string path = file ? file(false) : std::string();
  if (path.empty()) return;
  std::string request_id = uuid();
  const std::string kind = as_text(member(device, "kind"));
  const std::string bus = as_text(member(device, "bus"));
  // A disk on ide or sata can only be attached writable. Everything else offers both modes with
  // readonly preselected, as the first entry of the list is the default.
  const bool fixed_disk = kind == "disk" && (bus == "ide" || bus == "sata");
  std::vector<std::string> access = fixed_disk ? std::vector<std::string>{"writable"}
                                               : std::vector<std::string>{"readonly", "writable"};
  std::vector<network_ui::Field> fields = {field("path", "file", path, {}, true),
                                           field("format", "format", "raw", {"raw", "qcow2"}),
                                           field("access", "access_mode", access.front(), access)};
  native_list::Submit submit = [&](const native_list::Values& values) {
    // The chosen access mode becomes the option itself: "readonly" is sent as --readonly.
    mutate({"media", "attach", vm, "--device", selected, "--path", value_of(values, "path"), "--format",
            value_of(values, "format"), "--" + value_of(values, "access"), "--revision", revision},
           Json::Value(), request_id);
  };
  form(t("attach_media"), fields, submit, false, "");
}

// The size is passed on as typed. The format starts at qcow2, whereas insert_media() starts at
// raw.
void Editor::create_disk(const std::string& selected, const std::string& revision) {
  std::string request_id = uuid();
  std::vector<network_ui::Field> fields = {field("size", "capacity_mib", "1024", {}, true),
                                           field("format", "format", "qcow2", {"qcow2", "raw"})};
  native_list::Submit submit = [&](const native_list::Values& values) {
    mutate({"storage", "create", vm, "--device", selected, "--disk-mib", value_of(values, "size"), "--format",
            value_of(values, "format"), "--revision", revision},
           Json::Value(), request_id);
  };
  form(t("create_disk"), fields, submit, false, "");
}

// The main loop of the storage page. Each pass reads the machine again, builds the rows and the
// allowed actions from that one snapshot, and runs the chosen action with the config revision of
// the same snapshot. An action that changes something needs no update of the table, as the next
// pass rereads it. Selection and status are all that carries over; closing the page ends the loop.
void Editor::storage() {
  std::string selected;
  std::string status;
  for (;;) {
    read_pending();
    const Json::Value machine = run({"show", vm});
    const Json::Value& config = member(machine, "config");
    const Json::Value& state = member(member(machine, "runtime"), "state");
    const bool stopped = state == Json::Value("stopped");
    const bool running = state == Json::Value("running");
    const Json::Value& media = member(config, "media");

    native_list::Page p = page("storage_devices", config, selected, status);
    p.primary = "details";
    p.columns = {t("device_id"), t("device_type"), t("bus"), t("slot"), t("media"), t("access_mode")};
    std::vector<std::string> insertable, ejectable, creatable;
    const Json::Value& devices = member(config, "devices");
    if (devices.isArray()) {
      for (const Json::Value& device : devices) {
        const std::string id = as_text(member(device, "id"));
        const std::string kind = as_text(member(device, "kind"));
        const Json::Value& medium = member(media, id);
        const bool has_media = !medium.isNull();
        p.rows.push_back(
            {id,
             {id, ui::option_text(kind), as_text(member(device, "bus")), as_text(member(device, "slot")),
              has_media ? as_text(member(medium, "path")) : t("empty_drive"),
              has_media ? ui::option_text(member(medium, "readonly").asBool() ? "readonly" : "writable")
                        : std::string(kEmDash)}});
        // A stopped machine accepts media in any drive, a running one only in drives that are not
        // disks, and in any other state none do. With disk0 and cd0 on a running machine, only cd0
        // is insertable.
        const bool insert = stopped || (running && kind != "disk");
        if (insert) insertable.push_back(id);
        if (insert && has_media) ejectable.push_back(id);
        // A new disk needs an empty drive of kind disk and a stopped machine.
        if (stopped && kind == "disk" && !has_media) creatable.push_back(id);
      }
    }
    const std::string stop_reason = stopped ? std::string() : t("network_stop_to_edit");
    p.actions = {action("add", "add_device", stopped, false, stop_reason),
                 action("edit", "modify_device", stopped, true, stop_reason),
                 action("remove", "remove_device", stopped, true, stop_reason),
                 action("attach", "attach_media", true, true, "", insertable),
                 action("eject", "eject_media", true, true, "", ejectable),
                 action("create", "create_disk", true, true, stop_reason, creatable),
                 action("details", "details", true, true),
                 action("assets", "owned_disks", true, false),
                 action("refresh", "refresh", true, false),
                 action("resume", "pending_request", !pending_request_id.empty(), false)};
    if (!pending_request_id.empty()) {
      // While a request is pending, the first six actions, add to create, are switched off and
      // give its id as the reason. The loop goes by position, so reordering the list above or
      // adding to its front means changing this bound. Details, disk files, refresh and resume
      // stay usable.
      for (std::size_t i = 0; i < 6; ++i) {
        p.actions[i].enabled = false;
        p.actions[i].reason = t("pending_request") + " " + pending_request_id;
      }
    }
    // The general hint gives way to a note that is already there.
    if (p.note.empty()) p.note = t("storage_devices_hint");

    std::optional<native_list::Choice> choice = show(p);
    if (!choice) return;
    selected = choice->row;
    status.clear();
    try {
      const std::string revision = as_text(member(config, "config_revision"));
      const std::string& id = choice->action;
      // Nothing to do here: the next pass reads everything again.
      if (id == "refresh") {
      } else if (id == "resume") {
        details("pending_request", resolve_pending());
      } else if (id == "assets") {
        assets();
      } else if (id == "add" || id == "edit") {
        device_form(config, id == "add", selected);
      } else {
        // Details, remove, eject, attach and create all work on the selected row, so the device
        // and its medium are looked up once for them.
        const Json::Value device = find_device(config, selected);
        const Json::Value& medium = member(media, selected);
        if (id == "details") {
          details("storage_devices", object({{"device", device}, {"media", medium},
                                             {"config_revision", member(config, "config_revision")}}));
        } else if (id == "remove") {
          if (confirm(t("remove_device") + " \xe2\x80\x94 " + selected + "\n" + t("storage_devices_hint"))) {
            // Created only after the confirmation, so each confirmed removal is a request of its
            // own.
            std::string request_id = uuid();
            mutate({"device", "remove", vm, "--device", selected, "--revision", revision}, Json::Value(), request_id);
          }
        } else if (id == "eject") {
          if (confirm(t("eject_media") + " \xe2\x80\x94 " + selected + "\n" + as_text(member(medium, "path")))) {
            std::string request_id = uuid();
            mutate({"media", "eject", vm, "--device", selected, "--revision", revision}, Json::Value(), request_id);
          }
        } else if (id == "attach") {
          insert_media(device, selected, revision);
        } else if (id == "create") {
          create_disk(selected, revision);
        }
      }
    } catch (const std::exception& e) {
      // A failed action does not close the page; its message becomes the note of the next pass.
      status = detail::message_of(e);
    }
  }
}

// Lists the disk files of this machine and offers cleanup. Both inspect and cleanup ask for a plan
// first, so a removal is always preceded by a current look at references and blockers.
void Editor::assets() {
  std::string selected;
  std::string status;
  for (;;) {
    read_pending();
    const Json::Value list = run({"storage", "list"});
    native_list::Page p = page("owned_disks", object({{"name", vm}}), selected, status);
    p.primary = "inspect";
    p.columns = {t("resource_id"), t("file"), t("format"), t("status")};
    if (list.isArray()) {
      for (const Json::Value& record : list) {
        // The list covers the whole data root, so disks of other machines are left out here.
        if (member(record, "vm_id") != Json::Value(vm)) continue;
        p.rows.push_back({as_text(member(record, "asset_id")),
                          {as_text(member(record, "asset_id")), as_text(member(record, "path")),
                           as_text(member(record, "format")), as_text(member(record, "state"))}});
      }
    }
    p.actions = {action("inspect", "cleanup_preview", true, true),
                 action("cleanup", "cleanup_disks", pending_request_id.empty(), true),
                 action("refresh", "refresh", true, false)};
    std::optional<native_list::Choice> choice = show(p);
    if (!choice) return;
    selected = choice->row;
    status.clear();
    // Goes round before the plan is requested, as refresh needs no row.
    if (choice->action == "refresh") continue;
    try {
      const Json::Value plan = run({"storage", "cleanup", "--asset", selected, "--plan"});
      // A cleanup that is not possible ends like an inspect, by showing the plan with its reasons.
      // The comparison with true also catches a plan that lacks can_remove.
      if (choice->action == "inspect" || member(plan, "can_remove") != Json::Value(true)) {
        details("cleanup_preview", plan);
      } else if (confirm(t("delete_resource_confirm") + "\n" + encode(plan))) {
        // Runs only after the user has confirmed the full plan, and carries a new request id each
        // time.
        details("cleanup_disks", run({"storage", "cleanup", "--asset", selected, "--request-id", uuid()}));
      }
    } catch (const std::exception& e) {
      status = detail::message_of(e);
    }
  }
}

}  // namespace orvik::machine_ui
