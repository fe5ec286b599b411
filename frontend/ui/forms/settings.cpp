/*
 * Turns machine data into form fields and submitted form values back into commands or
 * configuration, and runs the settings page that ties the categories together. Creation goes from
 * creation_fields to creation_arguments, which share their field keys; editing goes from
 * hardware_fields to hardware_document in the same way, so a key renamed in one must be renamed in
 * the other. The label functions only read a status record. The page itself keeps no copy of the
 * machine: it reads the configuration afresh before each display and leaves the editing to the
 * callbacks it is given.
 */
#include "frontend/ui/forms/settings.h"

#include <algorithm>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/ui/forms/call.h"
#include "frontend/ui/forms/editor_support.h"
#include "frontend/ui/text/text.h"

namespace orvik::native_settings {

using machine_ui::detail::as_text;
using machine_ui::detail::t;

namespace {

// Builds one field of a hardware form. An empty choice list stays empty, so the field then offers
// no fixed selection.
network_ui::Field field(const char* key, std::string label, std::string value, std::vector<std::string> choices = {},
                        bool read_only = false) {
  network_ui::Field f;
  f.key = key;
  f.label = std::move(label);
  f.value = std::move(value);
  f.choices = std::move(choices);
  f.read_only = read_only;
  // A stored value outside the list is added at the end, so the form can show it and hand it back
  // unchanged: with choices "pc" and "q35" and the value "isapc", the list becomes "pc", "q35",
  // "isapc".
  if (!f.choices.empty() && std::find(f.choices.begin(), f.choices.end(), f.value) == f.choices.end()) {
    f.choices.push_back(f.value);
  }
  return f;
}

// Both limits are inclusive. Text that is not a plain number is refused by integer() before the
// range is looked at, so it gets that function's message and not the one passed here.
std::uint64_t ranged(const std::string& text, std::uint64_t low, std::uint64_t high, const char* message) {
  const std::uint64_t n = network_ui::integer(text);
  if (n < low || n > high) throw Error("INVALID_ARGUMENT", message);
  return n;
}

}  // namespace

// Without an acceleration object nothing is known about the host, and the result is empty rather
// than a warning.
std::string hypervisor_note(const Json::Value& host) {
  const Json::Value& acceleration = member(host, "acceleration");
  if (!acceleration.isObject()) return "";
  // Only an explicit true counts as available, so a missing entry leads to the note.
  const bool available = member(member(acceleration, "host_available"), "whpx") == Json::Value(true);
  // The opposite default: only an explicit false counts against the processor, so a probe that
  // does not report this is taken as able.
  const bool virtualizes = member(member(acceleration, "whpx_probe"), "hardware_virtualization") != Json::Value(false);
  return available && virtualizes ? "" : t("hypervisor_cannot_run");
}

// The fields come back in a fixed order with the execution choice last. Their keys are the ones
// creation_arguments looks up, so a field dropped here would make its at() throw.
std::vector<network_ui::Field> creation_fields(const std::string& preset, const native_list::Choices& choices,
                                               const Json::Value& host) {
  network_ui::Field name;
  name.key = "name";
  name.label = t("name");
  name.value = t("new_vm_name");
  name.required = true;
  network_ui::Field presets;
  presets.key = "preset";
  presets.label = t("preset");
  presets.value = preset;
  presets.choices = choices("presets");
  presets.required = true;
  network_ui::Field cpu;
  cpu.key = "cpu";
  cpu.label = t("cpu_model");
  // The empty value stands for the preset's own model and is left out of the command later.
  // choices and choice_labels are matched by position, so each model is added to both.
  cpu.choices = {""};
  cpu.choice_labels = {t("use_preset_defaults")};
  for (const std::string& model : choices("cpu_models")) {
    cpu.choices.push_back(model);
    cpu.choice_labels.push_back(model);
  }
  network_ui::Field execution;
  execution.key = "execution";
  execution.label = t("execution_mode");
  const std::string note = hypervisor_note(host);
  // The note only extends the label; the choices and the empty default are the same on every host.
  if (!note.empty()) execution.label += "\n" + note;
  execution.choices = {"", "software", "required"};
  execution.choice_labels = {t("use_preset_defaults"), t("software_emulation"), t("hardware_required")};
  return {name,
          presets,
          optional_preset_field("disk", "disk_mib"),
          cpu,
          optional_preset_field("cpus", "cpu_count"),
          optional_preset_field("memory", "memory_mib"),
          execution};
}

// Every key of the creation form must be present, even if its value is empty; a missing one throws
// std::out_of_range, not Error. Values are passed on as typed: cpus "02" gives "--cpus", "02".
std::vector<std::string> creation_arguments(const std::map<std::string, std::string>& values) {
  const std::string& name = values.at("name");
  // The name stands where the command line expects a word: text beginning
  // with "--" would be read as an option and the machine made differently.
  if (name.rfind("--", 0) == 0) {
    throw Error("INVALID_ARGUMENT", "A name beginning with \"--\" would be read as an option");
  }
  store::check_vm_name(name);
  std::vector<std::string> argv = {"create", name, "--preset", values.at("preset")};
  // This order, not the order of the map, decides the order of the options in the result.
  const char* const pairs[][2] = {
      {"disk", "--disk-mib"}, {"cpu", "--cpu"}, {"cpus", "--cpus"}, {"memory", "--memory-mib"}, {"execution", "--execution"}};
  for (const auto& [key, option] : pairs) {
    const std::string& value = values.at(key);
    // Empty means "use the preset", so the option is left out. "0" is not empty: disk "0" gives
    // "--disk-mib", "0".
    if (value.empty()) continue;
    // Made a std::string so that the comparisons below compare text and not pointers.
    const std::string k = key;
    // Called only for its exception on a malformed number; the result is dropped and no range is
    // checked here.
    if (k == "disk" || k == "cpus" || k == "memory") network_ui::integer(value);
    if (k == "execution" && value != "software" && value != "required") {
      throw Error("INVALID_ARGUMENT", "Unknown execution mode");
    }
    argv.push_back(option);
    argv.push_back(value);
  }
  return argv;
}

// One word for each way of running, whether the machine runs or not: the
// way it runs while running, else the way it asks for.
std::string execution_label(const Json::Value& status) {
  const std::string acceleration = as_text(member(status, "acceleration"));
  const char* key = nullptr;
  // What a running machine really uses wins over what was asked for: running with "whpx" is
  // labelled hardware acceleration even if "software" was requested.
  if (member(status, "state") == Json::Value("running") && !acceleration.empty()) {
    key = acceleration == "tcg" ? "software" : "hardware_acceleration";
  } else {
    // Reached when the machine is not running or reports no acceleration. The request comes first,
    // then any acceleration still in the record, then "unknown".
    const std::string requested = as_text(member(status, "requested_execution"));
    if (requested == "software") {
      key = "software_emulation";
    } else if (requested == "required") {
      key = "hardware_acceleration";
    } else if (!acceleration.empty()) {
      key = acceleration == "tcg" ? "software" : "hardware_acceleration";
    } else {
      key = "unknown";
    }
  }
  return t(key);
}

namespace {

// Both conditions are needed: a health of "attention" on a machine that is not running is ignored.
bool needs_attention(const Json::Value& status) {
  return member(status, "state") == Json::Value("running") && member(status, "health") == Json::Value("attention");
}

}  // namespace

std::string state_word(const Json::Value& status) {
  if (!needs_attention(status)) return as_text(member(status, "state"));
  const std::string execution = as_text(member(status, "execution_state"));
  // The engine saying "running", or nothing, would contradict the need for attention, so either
  // becomes "unknown"; "paused" is passed through as it is.
  return execution.empty() || execution == "running" ? "unknown" : execution;
}

std::string state_label(const Json::Value& status) {
  if (needs_attention(status)) return t("needs_attention") + " (" + state_word(status) + ")";
  const std::string state = as_text(member(status, "state"));
  // Any other state, including an empty one, is shown as unknown instead of its raw text.
  return t(state == "running" ? "running" : state == "stopped" ? "stopped" : "unknown");
}

// Returns the form of one category, filled from the configuration. Members that are absent are
// shown as empty text unless a default is given below.
std::vector<network_ui::Field> hardware_fields(const Json::Value& config, const std::filesystem::path& root,
                                               const std::string& category, const native_list::Choices& choices) {
  auto text = [&](const char* name) { return as_text(member(config, name)); };
  auto nested = [&](const char* object, const char* name) { return as_text(member(member(config, object), name)); };
  if (category == "general") {
    return {field("name", t("name"), text("name")),
            field("machine", t("machine_model"), text("machine"), choices("machine_models")),
            field("architecture", t("guest_arch"), text("guest_arch"), {}, true),
            field("vm_id", t("ID"), text("vm_id"), {}, true),
            field("revision", t("configuration_revision"), text("config_revision"), {}, true),
            field("root", t("data_sources"), utf8(root), {}, true)};
  }
  if (category == "compute") {
    std::vector<network_ui::Field> fields;
    fields.push_back(field("cpu", t("cpu_model"), nested("cpu", "model"), choices("cpu_models")));
    fields.push_back(field("cpus", t("cpu_count"), nested("cpu", "count")));
    fields.push_back(field("memory", t("memory_mib"), text("memory_mib")));
    // A configuration without an execution value yields an empty text, which field() then adds as
    // a third choice, so the form does not silently pick a mode.
    fields.push_back(field("execution", t("execution_mode"), text("execution"), {"software", "required"}));
    return fields;
  }
  if (category == "firmware_boot") {
    return {field("firmware", t("firmware"), nested("firmware", "type"), choices("firmware_types")),
            field("boot", t("boot_order"), text("boot_order"))};
  }
  if (category == "display_input") {
    std::vector<network_ui::Field> fields;
    fields.push_back(field("display", t("display_device"), text("display"), choices("display_models")));
    fields.push_back(field("input", t("input_device"), text("input"), choices("input_models")));
    return fields;
  }
  if (category == "audio_device") return {field("audio", t("audio_device"), text("audio"), choices("audio_models"))};
  if (category == "compatibility") {
    // Only an absent member gets the default "standard"; one that is present is shown as stored.
    auto timing = [&](const char* name) { return config.isMember(name) ? text(name) : std::string("standard"); };
    std::vector<network_ui::Field> fields;
    fields.push_back(field("ide_timing", t("ide_timing"), timing("ide_timing"), choices("ide_timing_modes")));
    fields.push_back(field("cpu_timing", t("cpu_timing"), timing("cpu_timing"), choices("cpu_timing_modes")));
    fields.push_back(
        field("serial", t("serial_log"), member(config, "serial") == Json::Value(true) ? "on" : "off", {"off", "on"}));
    return fields;
  }
  // Storage, network and advanced end up here too: the page opens them through other editors and
  // they have no form in this function.
  throw Error("INVALID_ARGUMENT", "Unknown settings category");
}

// Works on its own copy, so a refused value leaves the caller's configuration as it was. Only
// submitted keys are applied, and keys not handled below, such as the read-only "vm_id", are
// ignored.
Json::Value hardware_document(Json::Value config, const std::map<std::string, std::string>& values) {
  if (!config.isObject()) config = Json::Value(Json::objectValue);
  auto has = [&](const char* key) { return values.count(key) != 0; };
  // These keys have the same name in the form and in the configuration and are stored as plain
  // text without a check.
  for (const char* key : {"name", "machine", "execution", "display", "input", "audio", "ide_timing", "cpu_timing"}) {
    if (has(key)) config[key] = values.at(key);
  }
  // Replaces a missing or non-object member with an empty object before it is written to. An
  // existing object is kept, so setting the CPU count leaves the model alone.
  auto object_member = [&](const char* name) -> Json::Value& {
    if (!config[name].isObject()) config[name] = Json::Value(Json::objectValue);
    return config[name];
  };
  if (has("cpu")) object_member("cpu")["model"] = values.at("cpu");
  // Checked before the memory size: with cpus "0" and memory "3" the CPU message is the one
  // reported.
  if (has("cpus")) {
    object_member("cpu")["count"] = Json::Value(static_cast<Json::UInt64>(
        ranged(values.at("cpus"), 1, 64, "CPU count must be 1..64")));
  }
  if (has("memory")) {
    config["memory_mib"] = Json::Value(static_cast<Json::UInt64>(
        ranged(values.at("memory"), 4, 1048576, "Memory must be 4..1048576 MiB")));
  }
  if (has("firmware")) object_member("firmware")["type"] = values.at("firmware");
  if (has("boot")) config["boot_order"] = values.at("boot");
  // Only the exact text "on" enables it; "On" gives false.
  if (has("serial")) config["serial"] = values.at("serial") == "on";
  return config;
}

// Loops until the chooser returns nothing. Each round reads the machine, shows the page and runs
// at most one editor.
void open(const std::filesystem::path& root, const std::string& machine, const native_list::Choose& choose,
          const native_list::Run& run, const std::function<void(const std::string&)>& category_editor,
          const std::function<void()>& network_editor, const std::function<void(const std::string&)>& machine_editor) {
  std::string selected = "network";
  std::string status;
  for (;;) {
    // Read again in every round so that the page shows what an editor has just changed. It stands
    // outside the try block, so a failure here leaves the function instead of becoming a note.
    const Json::Value data = run({"show", machine});
    const Json::Value& config = member(data, "config");
    // A missing runtime state counts as not stopped, which keeps the hardware categories closed.
    const bool stopped = member(member(data, "runtime"), "state") == Json::Value("stopped");
    auto text = [&](const char* name) { return as_text(member(config, name)); };
    auto nested = [&](const char* object, const char* name) {
      return as_text(member(member(config, object), name));
    };
    native_list::Page p;
    p.title = t("settings");
    p.heading = (config.isObject() && config.isMember("name") ? text("name") : machine) + " \xc2\xb7 " + utf8(root);
    p.selected = selected;
    // The message of a failed editor takes the place of the hint to stop the machine.
    p.note = !status.empty() ? status : (stopped ? std::string() : t("network_stop_to_edit"));
    p.columns = {t("settings"), t("details")};
    const std::string dot = " \xc2\xb7 ";
    p.rows = {
        {"general", {t("general"), text("name")}},
        {"compute",
         {t("compute"), nested("cpu", "count") + " \xc3\x97 " + nested("cpu", "model") + dot + text("memory_mib") + " MiB"}},
        {"firmware_boot", {t("firmware_boot"), nested("firmware", "type") + dot + text("boot_order")}},
        {"storage", {t("storage_devices"), t("storage_devices_hint")}},
        {"network", {t("network_settings"), t("vm_network_hint")}},
        {"display_input", {t("display_input"), text("display") + dot + text("input")}},
        {"audio_device", {t("audio_device"), ui::option_text(text("audio"))}},
        {"compatibility", {t("compatibility"), t("ide_timing") + " / " + t("cpu_timing")}},
        {"advanced", {t("advanced_configuration"), t("config_document_hint")}},
    };
    native_list::Action edit;
    edit.id = "edit";
    edit.label = t("open_short");
    edit.needs_row = true;
    // The network row can be opened in any state. Storage and advanced depend on a machine editor
    // being supplied, and the remaining rows on the machine being stopped; with both, all nine
    // rows open.
    std::vector<std::string> keys = {"network"};
    if (machine_editor) keys.insert(keys.end(), {"storage", "advanced"});
    if (stopped) {
      keys.insert(keys.end(), {"general", "compute", "firmware_boot", "display_input", "audio_device", "compatibility"});
    }
    edit.row_keys = keys;
    p.actions = {edit};
    p.compact = true;
    p.primary = "edit";
    std::optional<native_list::Choice> choice = choose(p);
    if (!choice) return;
    // Set before the check below, so the row stays selected even when its choice is turned away.
    selected = choice->row;
    // Guards the calls below: a row left out of row_keys must not reach its editor, above all when
    // machine_editor is empty.
    if (!native_list::allowed(p, *choice)) continue;
    // Cleared only once a choice is accepted, so an earlier message lasts through a choice that
    // was turned away.
    status.clear();
    try {
      if (choice->row == "network") {
        network_editor();
      } else if (choice->row == "storage" || choice->row == "advanced") {
        machine_editor(choice->row);
      } else {
        category_editor(choice->row);
      }
    } catch (const std::exception& e) {
      // A failing editor does not close the page: its message becomes the note of the next round.
      status = e.what();
    }
  }
}

}  // namespace orvik::native_settings
