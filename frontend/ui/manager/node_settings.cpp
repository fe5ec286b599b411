// The settings dialog of a machine on another node. Every read and change
// is a typed node request through the checked gate; a change is journaled
// before it is sent and settled only by a receipt or a refusal that proves
// its outcome, so a change whose answer was lost is never sent twice.
#include "frontend/ui/manager/node_settings.h"

#include "frontend/node/client.h"
#include "frontend/node/resources.h"
#include "frontend/node/vm.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

Error empty_details(const char* code, const char* message) { return Error(code, message); }

std::string as_string(const Json::Value& value) { return network_ui::as_text(value); }

const char* const kCategories[][2] = {
    {"general", "general"},           {"compute", "compute"},
    {"firmware_boot", "firmware_boot"}, {"storage", "storage_devices"},
    {"network_settings", "network_settings"}, {"display_input", "display_input"},
    {"audio_device", "audio_device"}, {"compatibility", "compatibility"},
    {"advanced", "advanced_configuration"}};

std::string heading(const Json::Value& config, const Json::Value& target) {
  return as_string(config["name"]) + " \u00B7 " + as_string(target["ref"]);
}

native_list::Action action(const char* id, const std::string& label, bool enabled, bool needs_row,
                           std::optional<std::vector<std::string>> rows = std::nullopt) {
  native_list::Action a;
  a.id = id;
  a.label = label;
  a.enabled = enabled;
  a.needs_row = needs_row;
  a.row_keys = std::move(rows);
  return a;
}

network_ui::Field field(const char* key, const std::string& label, const std::string& value,
                        std::vector<std::string> options = {}, bool read_only = false, bool required = false) {
  network_ui::Field f;
  f.key = key;
  f.label = label;
  f.value = value;
  f.choices = std::move(options);
  f.read_only = read_only;
  f.required = required;
  return f;
}

std::vector<std::string> texts(const Json::Value& list) {
  std::vector<std::string> out;
  if (list.isArray()) {
    for (const Json::Value& item : list) out.push_back(as_string(item));
  }
  return out;
}

bool same_text(const Json::Value& a, const Json::Value& b) { return encode(a) == encode(b); }

}  // namespace

ManagerNodeSettings::ManagerNodeSettings(Json::Value target_, Json::Value authority_, node_ops::Inventory inventory,
                                         node_ops::Action act, node_ops::Request lookup,
                                         node_ops::Configuration configuration,
                                         native_request_journal::Journal journal_, node_ops::Resources resources,
                                         node_ops::Hardware hardware)
    : target(std::move(target_)),
      authority(std::move(authority_)),
      node_inventory(std::move(inventory)),
      node_action(std::move(act)),
      node_request(std::move(lookup)),
      node_configuration(std::move(configuration)),
      journal(std::move(journal_)),
      node_resources(std::move(resources)),
      node_hardware(std::move(hardware)) {
  validate_vm_target_binding(target);
  if (!node_inventory || !node_action || !node_request || !node_configuration || !journal.pending ||
      !journal.begin || !journal.resolve) {
    throw empty_details("CAPABILITY_UNAVAILABLE", "The selected node settings adapter is unavailable");
  }
}

bool ManagerNodeSettings::same_target(const Json::Value& binding) const {
  validate_vm_target_binding(binding);
  return encode(target) == encode(binding);
}

Json::Value ManagerNodeSettings::request(const std::string& name, const Json::Value& params,
                                         const std::string& request_id) const {
  Json::Value copy = params;
  copy["target"] = target;
  copy["authority"] = authority;
  return object({{"action", name}, {"root_id", ""}, {"vm_id", ""}, {"request_id", request_id}, {"params", copy}});
}

std::string ManagerNodeSettings::reference(const std::string& request_id) const {
  return target["node_id"].asString() + "/" + target["root_id"].asString() + "/vm/" + request_id;
}

Json::Value ManagerNodeSettings::invoke(const Json::Value& record) const {
  const node_ops::Inventory observe = [this](int budget) {
    Json::Value inventory = node_inventory(budget);
    const ManagerVmTarget found = ManagerVmTarget::from_inventory(inventory, target["ref"].asString());
    config_apply_available = manager_node_action_available(found.row, "config-apply");
    return inventory;
  };
  return manager_web_action(record, observe, node_action, node_request, node_configuration, nullptr, nullptr,
                            node_hardware);
}

Json::Value ManagerNodeSettings::inspect() const {
  const std::string request_id = "manager-settings-show-" + uuid();
  const Json::Value answer = invoke(request("node.show", Json::Value(Json::objectValue), request_id));
  const Json::Value description = answer["description"];
  validate_node_vm_description(description, target, request_id);
  return description;
}

Json::Value ManagerNodeSettings::owner() const {
  return object({{"app_id", authority["app_id"]}, {"owner_id", authority["owner_id"]}});
}

std::optional<Json::Value> ManagerNodeSettings::recover() {
  const Json::Value record = journal.pending();
  if (record.isNull()) return std::nullopt;
  const Error foreign("REQUEST_CONFLICT",
                      "Preserve the pending settings task; it belongs to a different selected VM or account");
  if (!same_target(record["target"]) || record["authority"] != owner() || !record["request_id"].isString() ||
      record["request_ref"] != Json::Value(reference(record["request_id"].asString()))) {
    throw foreign;
  }
  const std::string ref = record["request_ref"].asString();
  Json::Value receipt;
  try {
    receipt = invoke(request("node.request", object({{"request_ref", ref}}), "manager-settings-read-" + uuid()));
  } catch (const Error& e) {
    // Nothing proves that the request never reached the node: the record
    // stays, and the error names it and where it is kept.
    if (e.code != "NOT_FOUND") throw;
    throw Error(e.code, e.what(),
                object({{"request_ref", ref}, {"journal", utf8(manager_node_settings_journal_file(target))}}));
  }
  validate_node_vm_receipt_ref(receipt, ref);
  const std::string operation = manager_node_pending_operation(record);
  if (receipt["operation"] != Json::Value(operation) || receipt["request_id"] != record["request_id"] ||
      !same_target(receipt["target"])) {
    throw Error("REQUEST_CONFLICT", "The original settings result belongs to another operation");
  }
  const Json::Value& state = receipt["state"];
  if (state != Json::Value("completed") && state != Json::Value("failed")) {
    throw Error("OUTCOME_UNKNOWN", ui::text("pending_request") + " " + ref, record);
  }
  journal.resolve(record["request_id"].asString());
  return receipt;
}

Json::Value ManagerNodeSettings::change(const std::string& name, const Json::Value& params,
                                        const std::string& request_id, const Json::Value& record,
                                        const std::string& operation, const char* unconfirmed) {
  if (std::optional<Json::Value> earlier = recover()) return *earlier;
  const std::string ref = reference(request_id);
  journal.begin(record);
  Json::Value answer;
  try {
    answer = invoke(request(name, params, request_id));
  } catch (const Error& e) {
    const Json::Value& details = e.details;
    bool proven = false;
    try {
      proven = details.isObject() && details["effect_not_submitted"] == Json::Value(true) &&
               same_target(details["target"]) && details["request_ref"] == Json::Value(ref);
    } catch (const Error&) {
      proven = false;
    }
    if (proven) {
      journal.resolve(request_id);
      throw;
    }
    // The request may have reached the node: its outcome is learnt from
    // the node's task, never from this answer.
    throw Error("OUTCOME_UNKNOWN", unconfirmed, record);
  }
  const Json::Value receipt = answer.isObject() ? answer["task_receipt"] : Json::Value();
  validate_node_vm_receipt_ref(receipt, ref);
  validate_vm_target_binding(receipt["target"]);
  if (encode(target) == encode(receipt["target"]) && receipt["operation"] == Json::Value(operation) &&
      receipt["state"] == Json::Value("completed")) {
    journal.resolve(request_id);
    return receipt;
  }
  throw Error("OUTCOME_UNKNOWN", unconfirmed, record);
}

Json::Value ManagerNodeSettings::apply(const Json::Value& document, std::uint64_t revision,
                                       const std::string& request_id) {
  const Json::Value record = object({{"request_id", request_id},
                                     {"request_ref", reference(request_id)},
                                     {"target", target},
                                     {"authority", owner()},
                                     {"signature", "node-config/1"}});
  return change("node.config.apply", object({{"config", document}, {"revision", Json::UInt64(revision)}}),
                request_id, record, "config-apply", "Read the original settings task before another change");
}

Json::Value ManagerNodeSettings::apply_hardware(const std::string& operation, const Json::Value& arguments,
                                                const std::string& request_id) {
  validate_node_vm_arguments(operation, arguments);
  if (!node_vm_hardware_operation(operation) || !node_hardware) {
    throw Error("CAPABILITY_UNAVAILABLE", "Node hardware adapter is unavailable");
  }
  const Json::Value record = object({{"request_id", request_id},
                                     {"request_ref", reference(request_id)},
                                     {"target", target},
                                     {"authority", owner()},
                                     {"signature", "node-hardware/1"},
                                     {"operation", operation}});
  return change("node.hardware", object({{"operation", operation}, {"arguments", arguments}}), request_id, record,
                operation, "Read the original hardware task before another change");
}

bool ManagerNodeSettings::ends_with_failure(const native_list::Form& form, const Error& error,
                                            const char* request_id) {
  if (journal.pending().isNull()) return false;
  show_result(form, failure(error, request_id));
  return true;
}

void ManagerNodeSettings::open(const native_list::Form& form, const native_list::Choose& choose) {
  try {
    if (std::optional<Json::Value> settled = recover()) {
      show_result(form, *settled);
      return;
    }
  } catch (const Error& e) {
    // A change in doubt that cannot be settled now ends the dialog with its
    // error; nothing is sent.
    if (ends_with_failure(form, e, "manager-settings")) return;
    throw;
  }
  std::string selected = "general";
  std::string message;
  while (true) {
    const Json::Value description = inspect();
    const Json::Value config = description["config"];
    const bool stopped = description["runtime"]["state"] == Json::Value("stopped");
    native_list::Page page;
    page.title = ui::text("settings");
    page.heading = heading(config, target);
    page.selected = selected;
    page.note = !message.empty() || stopped ? message : ui::text("network_stop_to_edit");
    page.columns = {ui::text("settings"), ui::text("details")};
    for (const auto& category : kCategories) {
      page.rows.push_back({category[0], {ui::text(category[1]), ui::text("edit")}});
    }
    page.actions = {action("edit", ui::text("open_short"), true, true)};
    page.compact = true;
    page.primary = "edit";
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice) return;
    if (!native_list::allowed(page, *choice)) continue;
    selected = choice->row;
    message.clear();
    try {
      if (selected == "storage") {
        storage(form, choose);
        continue;
      }
      if (selected == "network_settings") {
        if (!node_resources || !node_hardware) {
          throw Error("CAPABILITY_UNAVAILABLE", "Node network adapter is unavailable");
        }
        manager_node_network_ui(
            target, form, choose,
            [this, &form] {
              if (std::optional<Json::Value> settled = recover()) {
                show_result(form, *settled);
                throw Error("CONFIG_CHANGED", "Original operation resolved; refresh before editing");
              }
              return inspect();
            },
            node_resources, [this] { return config_apply_available; },
            [this](const std::string& operation, const Json::Value& arguments) {
              apply_hardware(operation, arguments, "manager-network-" + uuid());
            });
        continue;
      }
      const bool read_only = stopped ? !config_apply_available : true;
      Json::Value resources;
      if (node_resources) {
        resources = node_resources();
        validate_node_vm_resources_projection(resources, target);
        if (!same_text(config["config_revision"], resources["config_revision"])) {
          throw Error("CONFIG_CHANGED", "VM settings changed before its resource choices were read");
        }
      }
      const native_list::Choices catalogue = [resources](const std::string& list) {
        return texts(resources.isObject() ? resources["catalog"][list] : Json::Value());
      };
      std::vector<network_ui::Field> fields =
          selected == "advanced" ? std::vector<network_ui::Field>{machine_ui::document_field(config, read_only)}
                                 : native_settings::hardware_fields(config, {}, selected, catalogue);
      for (network_ui::Field& f : fields) {
        if (read_only) f.read_only = true;
        if (f.key == "root") f.value = target["node_id"].asString() + "/" + target["root_id"].asString();
      }
      const std::string request_id = "manager-settings-" + uuid();
      const std::string category = selected;
      const native_list::Submit submit = [this, category, config, request_id](const native_list::Values& values) {
        const Json::Value document =
            category == "advanced"
                ? machine_ui::configuration_document(values.count("document") ? values.at("document") : "")
                : native_settings::hardware_document(config, values);
        const Json::Value receipt = apply(document, config["config_revision"].asUInt64(), request_id);
        if (receipt["state"] == Json::Value("failed")) {
          throw Error(receipt["result"]["error"]["code"].asString(),
                      "The original settings task failed; refresh before changing settings");
        }
      };
      form(ui::text("settings"), fields, submit, read_only, ui::text("save"));
    } catch (const Error& e) {
      message = e.what();
      if (ends_with_failure(form, e, "manager-settings")) return;
    }
  }
}

void ManagerNodeSettings::storage(const native_list::Form& form, const native_list::Choose& choose) {
  std::string selected;
  std::string message;
  while (true) {
    if (std::optional<Json::Value> settled = recover()) {
      show_result(form, *settled);
      return;
    }
    const Json::Value description = inspect();
    const Json::Value config = description["config"];
    const bool stopped = description["runtime"]["state"] == Json::Value("stopped");
    if (!node_resources || !node_hardware) {
      throw Error("CAPABILITY_UNAVAILABLE", "Read this execution node's hardware resources first");
    }
    const Json::Value resources = node_resources();
    validate_node_vm_resources_projection(resources, target);
    if (!same_text(config["config_revision"], resources["config_revision"])) {
      throw Error("CONFIG_CHANGED", "Refresh storage before editing");
    }
    const Json::Value& devices = config["devices"];
    const Json::Value& media = config["media"];
    const auto medium = [&](const std::string& id) {
      return media.isObject() && media.isMember(id) ? media[id] : Json::Value();
    };
    const auto eligible = [](const Json::Value& device, const Json::Value& item) {
      return device["kind"] == Json::Value("disk") || item["format"] == Json::Value("raw");
    };
    native_list::Page page;
    page.title = ui::text("storage_devices");
    page.heading = heading(config, target);
    page.selected = selected;
    page.note = message;
    page.columns = {ui::text("device_id"), ui::text("device_type"), ui::text("bus"), ui::text("slot"),
                    ui::text("media")};
    std::vector<std::string> eject_rows, create_rows, attach_rows;
    for (const Json::Value& device : devices) {
      const std::string id = as_string(device["id"]);
      const Json::Value entry = medium(id);
      page.rows.push_back({id,
                           {id, as_string(device["kind"]), as_string(device["bus"]), as_string(device["slot"]),
                            entry.isNull() ? ui::text("empty_drive") : id + " \u00B7 " + as_string(entry["format"])}});
      if (!entry.isNull() && (stopped || device["kind"] != Json::Value("disk"))) eject_rows.push_back(id);
      if (stopped && entry.isNull() && device["kind"] == Json::Value("disk")) create_rows.push_back(id);
      for (const Json::Value& item : resources["retained_media"]) {
        if (eligible(device, item)) {
          attach_rows.push_back(id);
          break;
        }
      }
    }
    const bool editable = stopped && config_apply_available;
    page.actions = {action("add", ui::text("add_device"), editable, false),
                    action("edit", ui::text("modify_device"), editable, true),
                    action("remove", ui::text("remove_device"), editable, true),
                    action("create", ui::text("create_disk"), editable, true, create_rows),
                    action("attach", ui::text("attach_media"), editable && !attach_rows.empty(), true, attach_rows),
                    action("eject", ui::text("eject_media"), config_apply_available, true, eject_rows),
                    action("details", ui::text("details"), true, true)};
    page.compact = true;
    page.primary = "details";
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice) return;
    if (!native_list::allowed(page, *choice)) continue;
    selected = choice->row;
    message.clear();
    const std::string chosen = choice->action;
    try {
      Json::Value device;
      for (const Json::Value& d : devices) {
        if (d["id"] == Json::Value(selected)) device = d;
      }
      if (chosen == "details") {
        show_result(form, object({{"target", target}, {"device", device}, {"media", medium(selected)}}));
        continue;
      }
      static const std::map<std::string, std::pair<const char*, const char*>> kActions = {
          {"add", {"device-add", "add_device"}},         {"edit", {"device-update", "modify_device"}},
          {"remove", {"device-remove", "remove_device"}}, {"create", {"storage-create", "create_disk"}},
          {"attach", {"media-attach", "attach_media"}},  {"eject", {"media-eject", "eject_media"}}};
      const auto& [operation, title] = kActions.at(chosen);
      std::vector<network_ui::Field> fields;
      if (chosen == "add" || chosen == "edit") {
        std::string id = selected;
        if (chosen == "add") {
          for (int n = 1;; ++n) {
            id = "disk" + std::to_string(n);
            bool taken = false;
            for (const Json::Value& d : devices) taken = taken || d["id"] == Json::Value(id);
            if (!taken) break;
          }
        }
        const std::vector<std::string> buses = texts(resources["catalog"]["storage_buses"]);
        if (buses.empty()) throw Error("CAPABILITY_UNAVAILABLE", "No storage bus on this execution node");
        const bool has = device.isObject();
        fields = {field("id", ui::text("device_id"), id, {}, chosen == "edit", true),
                  field("kind", ui::text("device_type"),
                        has && device.isMember("kind") ? as_string(device["kind"]) : "disk",
                        texts(resources["catalog"]["device_kinds"])),
                  field("bus", ui::text("bus"), has && device.isMember("bus") ? as_string(device["bus"]) : buses[0],
                        buses),
                  field("slot", ui::text("slot"), has && device.isMember("slot") ? as_string(device["slot"]) : "1")};
      } else if (chosen == "create") {
        fields = {field("size", ui::text("disk_mib"), "1024"),
                  field("format", ui::text("format"), "qcow2", {"raw", "qcow2"})};
      } else if (chosen == "attach") {
        std::vector<std::string> assets;
        for (const Json::Value& item : resources["retained_media"]) {
          if (eligible(device, item)) assets.push_back(as_string(item["asset_id"]));
        }
        std::vector<std::string> modes;
        if (device["kind"] == Json::Value("cdrom")) {
          modes = {ui::text("readonly")};
        } else if (device["kind"] == Json::Value("disk") && device["bus"] == Json::Value("ide")) {
          modes = {ui::text("writable")};
        } else {
          modes = {ui::text("readonly"), ui::text("writable")};
        }
        fields = {field("asset", ui::text("media"), assets.empty() ? "" : assets[0], assets),
                  field("readonly", ui::text("readonly"), modes[0], modes),
                  field("device", ui::text("device_id"), selected, {}, true)};
      } else {
        fields = {field("device", ui::text("device_id"), selected, {}, true)};
      }
      fields.push_back(field("target", ui::text("data_sources"), as_string(target["ref"]), {}, true));
      const std::string request_id = "manager-hardware-" + uuid();
      const std::string row = selected;
      const std::string op = operation;
      const native_list::Submit submit = [this, config, row, chosen, device, resources, op,
                                          request_id](const native_list::Values& values) {
        const auto value = [&](const char* key) { return values.count(key) ? values.at(key) : std::string(); };
        Json::Value arguments = object({{"revision", config["config_revision"]}, {"device", row}});
        if (chosen == "add" || chosen == "edit") {
          arguments["device"] = machine_ui::device_document(chosen == "edit" ? device : Json::Value(), values);
        } else if (chosen == "create") {
          arguments["disk_mib"] = Json::UInt64(network_ui::integer(value("size")));
          arguments["format"] = value("format");
        } else if (chosen == "attach") {
          Json::Value found;
          for (const Json::Value& item : resources["retained_media"]) {
            if (item["asset_id"] == Json::Value(value("asset"))) found = item;
          }
          if (found.isNull()) {
            throw Error("MEDIA_REFERENCE_CHANGED", "Select an asset from this execution node's current catalog");
          }
          arguments["asset"] = found["asset_id"];
          arguments["asset_revision"] = found["asset_revision"];
          arguments["readonly"] = value("readonly") == ui::text("readonly");
        }
        apply_hardware(op, arguments, request_id);
      };
      form(ui::text(title), fields, submit, false, ui::text("save"));
    } catch (const Error& e) {
      message = e.what();
      if (ends_with_failure(form, e, "manager-hardware")) return;
    }
  }
}

}  // namespace orvik
