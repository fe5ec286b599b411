#include "frontend/cloud/cloud_workflow.h"

#include <map>
#include <regex>
#include <set>

#include "frontend/image/cloud_patterns.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/text/text.h"

namespace orvik::cloud_workflow_ui {

using cloud_ui::InputAction;

namespace {

[[noreturn]] void unavailable(const std::string& what) {
  throw Error("CAPABILITY_UNAVAILABLE", what + " is not available in this build");
}

// A value a command cannot do without: present and not only white space.
// Returned as stored, not trimmed.
const std::string& required(const Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    throw Error("INVALID_ARGUMENT", "Missing " + key);
  }
  return it->second;
}

void append(std::vector<std::string>& words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
}

Json::Value error_document(const Error& e) {
  return object({{"code", e.code}, {"message", std::string(e.what())}, {"details", e.details}});
}

network_ui::Field read_only_field(const char* key, std::string label, std::string value) {
  network_ui::Field f;
  f.key = key;
  f.label = std::move(label);
  f.value = std::move(value);
  f.read_only = true;
  return f;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

const native_list::Submit& no_submit() {
  static const native_list::Submit submit = [](const Values&) {};
  return submit;
}

// One choice field per storage device of the configuration, in array order;
// `noted` gets the device ids. Devices without an id, and repeats of an id,
// get no field: their selection could not be told apart.
std::vector<network_ui::Field> media_fields(const Json::Value& configuration, const Media& media, InputAction action,
                                            std::set<std::string>& noted) {
  std::vector<network_ui::Field> fields;
  const Json::Value& devices = member(configuration, "devices");
  const Json::Value& paths = member(configuration, "media");
  if (!devices.isArray()) return fields;
  for (const Json::Value& device : devices) {
    const std::string id = text_of(member(device, "id"));
    if (id.empty() || !noted.insert(id).second) continue;
    const std::string kind = text_of(member(device, "kind"));
    network_ui::Field f;
    f.key = id;
    f.label = id + " \u00b7 " + kind;
    if (paths.isObject() && paths.isMember(id)) f.label += "\n" + text_of(member(paths[id], "path"));
    auto chosen = media.find(id);
    f.value = chosen != media.end() ? chosen->second : "default";
    f.choices = {"default", "include", "eject"};
    f.choice_labels = {ui::text("cloud_media_default"), ui::text("cloud_media_include"), ui::text("eject_media")};
    if (kind == "cdrom" && action == InputAction::push) {
      f.choices.push_back("template");
      f.choice_labels.push_back(ui::text("cloud_media_template"));
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace

std::string value(const Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::vector<std::string> transfer_arguments(InputAction action, const Values& values, const Media& media,
                                            bool check) {
  std::vector<std::string> words;
  const bool push = action == InputAction::push;
  if (action == InputAction::export_image || push) {
    if (push) {
      words = {"cloud", "push", required(values, "vm"), required(values, "repository")};
    } else {
      words = {"image", "export", required(values, "vm"), "--output", required(values, "output")};
    }
    if (!value(values, "version").empty()) append(words, {"--version", value(values, "version")});
    bool templated = false;
    for (const auto& [device, choice] : media) {
      if (choice == "default") continue;
      if (choice == "include" || choice == "eject") {
        append(words, {"--" + choice + "-device", device});
      } else if (choice == "template" && push && !templated) {
        templated = true;
        append(words, {"--template-init-device", device});
      } else {
        throw Error("INVALID_ARGUMENT", "Invalid or repeated first-start media selection");
      }
    }
  } else if (action == InputAction::run || action == InputAction::download) {
    const bool run = action == InputAction::run;
    if (run) {
      words = {"run", "--image", required(values, "reference")};
      append(words, image_run_ui::target_arguments(required(values, "location")));
    } else {
      words = {"cloud", "pull", required(values, "reference")};
      if (!value(values, "location").empty()) append(words, image_run_ui::target_arguments(value(values, "location")));
    }
    if (!value(values, "arch").empty()) append(words, {"--arch", value(values, "arch")});
    if (run) {
      append(words, {"--name", required(values, "name")});
      const std::string user = value(values, "init_user"), key = value(values, "ssh_public_key");
      if (value(values, "location") != "local" &&
          (!user.empty() || !key.empty() || value(values, "configure_networks") == "on")) {
        throw Error("CAPABILITY_UNAVAILABLE",
                    "For remote creation, use an explicit target-node network map file; first-start and the local "
                    "network editor are unavailable");
      }
      if (!user.empty() && !key.empty()) {
        append(words, {"--init-user", user, "--ssh-public-key", key});
      } else if (!key.empty() || (!user.empty() && !check)) {
        throw Error("INVALID_ARGUMENT", "First-start user and SSH public key must be provided together");
      }
      if (!value(values, "network_map").empty()) append(words, {"--network-map", value(values, "network_map")});
    }
  } else {
    throw Error("INVALID_ARGUMENT", "Not a transfer action");
  }
  const std::string limit = value(values, "timeout_ms");
  if (!limit.empty()) {
    const std::uint64_t ms = network_ui::integer(limit);
    const std::string location = value(values, "location");
    const bool to_node = action == InputAction::download && !location.empty() && location != "local";
    const std::uint64_t budget = to_node ? 300000 : 86400000;
    if (ms == 0 || ms > budget) {
      throw Error("INVALID_ARGUMENT", "Transfer timeout exceeds the selected operation's finite budget");
    }
    append(words, {"--timeout", std::to_string(ms)});
  }
  return words;
}

void details(const native_list::Form& form, const std::string& title, const Json::Value& shown) {
  network_ui::Field f = read_only_field("result", ui::text("details"), network_ui::json_text(shown));
  f.multiline = true;
  form(title, {f}, no_submit(), true, "");
}

void transfer(InputAction action, const std::string& title, const std::string& source, const native_list::Form& form,
              const KeyChooser& key_chooser, const native_list::Run& plan_runner, const native_list::Run& starter,
              const std::string& scope, const NetworkMapEditor& network_editor, const Json::Value& registry) {
  // 1. The input form: the action's fields, the node destinations of a
  // download or run, the data source it acts on.
  std::vector<network_ui::Field> fields = cloud_ui::input_field_descriptors(action, source);
  if (action == InputAction::download || action == InputAction::run) {
    const auto destinations = image_run_ui::destinations(registry);
    for (network_ui::Field& f : fields) {
      if (f.key != "location") continue;
      for (const auto& [destination, label] : destinations) {
        f.choices.push_back(destination);
        f.choice_labels.push_back(label);
      }
    }
  }
  if (!scope.empty()) fields.insert(fields.begin(), read_only_field("scope", ui::text("data_sources"), scope));
  Values values;
  for (const network_ui::Field& f : fields) values[f.key] = f.value;
  Media media;
  Json::Value configuration;
  const bool packaged = action == InputAction::push || action == InputAction::export_image;

  // The input submit: nothing is kept unless every check passed.
  const native_list::Submit check_input = [&](const Values& submitted) {
    transfer_arguments(action, submitted, Media(), true);
    if (packaged) {
      Json::Value read = plan_runner({"config", "show", value(submitted, "vm")});
      if (member(read, "schema") == Json::Value("orvik-node-configuration/1")) read = Json::Value(member(read, "config"));
      if (text_of(member(read, "vm_id")) != text_of(member(configuration, "vm_id"))) media.clear();
      configuration = std::move(read);
    }
    values = submitted;
  };

  for (;;) {
    // 2. Input form, showing what was entered so far.
    for (network_ui::Field& f : fields) f.value = value(values, f.key);
    if (!form(title, fields, check_input, false, cloud_ui::submit_label(action))) return;

    // 4. The network and key steps of an image run.
    if (action == InputAction::run) {
      if (value(values, "configure_networks") == "on") {
        try {
          if (!network_editor) throw Error("UNSUPPORTED", "This native adapter has no network mapping editor");
          if (const std::optional<Values> edited = network_editor(values)) {
            for (const char* key : {"network_map", "reference"}) {
              auto it = edited->find(key);
              if (it != edited->end()) values[key] = it->second;
            }
          }
          values["configure_networks"] = "off";
        } catch (const Error& e) {
          values["configure_networks"] = "off";
          details(form, title, error_document(e));
        }
        continue;
      }
      if (!value(values, "init_user").empty() && value(values, "ssh_public_key").empty()) {
        const std::string key = key_chooser ? key_chooser() : std::string();
        if (key.empty()) continue;
        values["ssh_public_key"] = key;
      }
    }

    if (packaged) {
      // 6. Storage page: how each device's media are packaged.
      std::set<std::string> noted;
      const std::vector<network_ui::Field> devices = media_fields(configuration, media, action, noted);
      for (auto it = media.begin(); it != media.end();) it = noted.count(it->first) ? std::next(it) : media.erase(it);
      if (!devices.empty()) {
        const native_list::Submit check_media = [&](const Values& submitted) {
          transfer_arguments(action, values, submitted, false);
          media = Media(submitted.begin(), submitted.end());
        };
        if (!form(ui::text("storage_devices"), devices, check_media, false, ui::text("cloud_preflight"))) continue;
      }

      // 7. Plan and review.
      std::vector<std::string> planned = transfer_arguments(action, values, media, false);
      planned.push_back("--plan");
      Json::Value plan;
      try {
        plan = plan_runner(planned);
      } catch (const Error& e) {
        details(form, title, error_document(e));
        continue;
      }
      const Json::Value& ready = member(plan, "ready");
      if (!ready.isBool() || !ready.asBool()) {
        details(form, ui::text("cloud_preflight"), plan);
        continue;
      }
      network_ui::Field review = read_only_field("plan", ui::text("details"), network_ui::json_text(plan));
      review.multiline = true;
      if (!form(ui::text("cloud_preflight"), {review}, no_submit(), false,
                ui::text(action == InputAction::push ? "cloud_upload" : "image_export"))) {
        continue;
      }
    }
    break;
  }

  // 8. Start, then the result page.
  const Json::Value result = starter(transfer_arguments(action, values, media, false));
  const std::string reference = value(values, "reference");
  const bool image_task = action == InputAction::export_image ||
                          (action == InputAction::run && !starts_with(reference, "cloud://") &&
                           !starts_with(reference, "official://"));
  std::string status = ui::text("pending_request");
  if (text_of(member(result, "stage")) == "starting") {
    status = ui::text(image_task ? "image_background_started" : "cloud_background_started");
  }
  std::string request = text_of(member(result, "request_id"));
  if (!member(result, "request_id").isString()) request = text_of(member(result, "id"));
  form(title,
       {read_only_field("message", ui::text("status"), status), read_only_field("request", ui::text("request_id"), request),
        read_only_field("scope", ui::text("data_sources"), scope)},
       no_submit(), true, "");
}

void remote_upload(const Json::Value& row, const native_list::Form& form) {
  if (text_of(member(member(row, "location"), "kind")) != "node" || member(row, "available") != Json::Value(true) ||
      text_of(member(row, "connection_state")) != "online") {
    throw Error("TARGET_UNAVAILABLE", "Refresh the selected node before uploading");
  }
  const Json::Value binding = vm_target_binding(row);
  const Json::Value& name = member(row, "node_name");
  const std::string scope =
      (name.isString() ? name.asString() : text_of(member(row, "node_id"))) + " \u00b7 " + text_of(member(row, "root_id"));
  // A push names the node's root and the placement the row was read at, so
  // the node refuses it when the machine has moved since.
  auto complete = [binding](std::vector<std::string> words) {
    if (words.size() >= 2 && words[0] == "cloud" && words[1] == "push") {
      append(words, {"--root-id", text_of(binding["root_id"]), "--placement-revision",
                     std::to_string(binding["placement_revision"].asUInt64())});
    }
    return words;
  };
  const native_list::Run plan = [binding, complete](std::vector<std::string> words) {
    const bool config_show = words.size() >= 2 && words[0] == "config" && words[1] == "show";
    Json::Value data = cloud_ui::invoke_arguments(cloud_ui::request_arguments(complete(std::move(words))));
    if (config_show && member(data, "target") != binding) {
      throw Error("VM_LOCATION_CHANGED", "Selected upload location changed");
    }
    return data;
  };
  const native_list::Run start = [complete](std::vector<std::string> words) {
    return native_transfer_jobs::start(default_root(), complete(std::move(words)), "");
  };
  transfer(InputAction::push, ui::text("cloud_upload"), text_of(member(row, "ref")), form,
           [] { return std::string(); }, plan, start, scope, NetworkMapEditor(), Json::Value());
}

void login(const native_list::Form&, const native_list::Choose&, const native_list::Confirm&,
           const std::function<void(const std::string&)>&, const native_list::Run&) {
  unavailable("The cloud sign-in page");
}

void transfers(const native_list::Form&, const native_list::Choose&, const native_list::Confirm&,
               const native_list::Run&, const std::function<Json::Value()>&,
               const std::function<Json::Value(const std::string&)>&,
               const std::function<Json::Value(const std::string&)>&, const native_list::Run&, const std::string&,
               bool cloud_mode) {
  unavailable(cloud_mode ? "The cloud transfers page" : "The image tasks page");
}

void request_settings(const native_list::Form&) { unavailable("The cloud request settings page"); }

}  // namespace orvik::cloud_workflow_ui

namespace orvik::cloud_library_ui {

namespace {

// The library page loop: list, show, check the choice, act, list again.
// `build` makes the page from the listing; `act` runs a chosen action other
// than "refresh". A failed action becomes the notice of the next pass.
void library_loop(const native_list::Choose& choose, const std::function<Json::Value()>& listing,
                  const std::function<native_list::Page(const Json::Value&, const std::string& selected,
                                                        const std::string& notice)>& build,
                  const std::function<void(const native_list::Choice&)>& act) {
  std::string selected, notice;
  for (;;) {
    const native_list::Page page = build(listing(), selected, notice);
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return;
    selected = choice->row;
    if (choice->action == "refresh") {
      notice.clear();
      continue;
    }
    try {
      act(*choice);
    } catch (const Error& e) {
      notice = e.code + ": " + e.what();
    }
  }
}

native_list::Action page_action(const char* id, const char* label_key, bool needs_row) {
  native_list::Action a;
  a.id = id;
  a.label = ui::text(label_key);
  a.needs_row = needs_row;
  return a;
}

}  // namespace

void repositories(const native_list::Form& form, const native_list::Choose& choose,
                  const native_list::Confirm& review, const native_list::Run& run,
                  const native_request_journal::Journal& journal, const std::string& root) {
  std::map<std::string, Json::Value> listed;
  const std::string title = ui::text("cloud_private_repositories");
  const auto build = [&](const Json::Value& data, const std::string& selected, const std::string& notice) {
    native_list::Page page;
    page.title = title;
    page.heading = root;
    page.selected = selected;
    page.note = notice;
    page.empty_text = ui::text("cloud_empty_repositories");
    page.primary = "versions";
    page.columns = {ui::text("name"), ui::text("cloud_repository_slug"), "ID"};
    listed.clear();
    const Json::Value repositories = data.isObject() ? data["repositories"] : Json::Value();
    if (repositories.isArray()) {
      for (const Json::Value& r : repositories) {
        // An id becomes a command word of the versions page: only a
        // repository identifier counts as one.
        const std::string id = cloud_ui::string_value(r, "id", "");
        if (!std::regex_match(id, repository_id_pattern)) {
          throw Error("CLOUD_PROTOCOL_ERROR", "Repository identity is missing");
        }
        listed[id] = r;
        const std::string slug = cloud_ui::string_value(r, "slug", "");
        page.rows.push_back({id, {cloud_ui::string_value(r, "display_name", slug.empty() ? id : slug), slug, id}});
      }
    }
    page.actions = {page_action("versions", "cloud_versions", true), page_action("details", "details", true),
                    page_action("refresh", "refresh", false)};
    return page;
  };
  library_loop(
      choose, [&] { return run({"cloud", "list"}); }, build,
      [&](const native_list::Choice& choice) {
        const Json::Value& repository = listed[choice.row];
        if (choice.action == "details") {
          cloud_workflow_ui::details(form, title, repository);
          return;
        }
        const std::string name = cloud_ui::string_value(repository, "display_name",
                                                        cloud_ui::string_value(repository, "slug", ""));
        versions(choice.row, name, false, form, choose, review, run, journal, root);
      });
}

void versions(const std::string&, const std::string&, bool, const native_list::Form&, const native_list::Choose&,
              const native_list::Confirm&, const native_list::Run&, const native_request_journal::Journal&,
              const std::string&) {
  throw Error("CAPABILITY_UNAVAILABLE", "The cloud versions page is not available in this build");
}

void cache(const native_list::Form&, const native_list::Choose&, const native_list::Confirm&, const native_list::Run&,
           const std::string&) {
  throw Error("CAPABILITY_UNAVAILABLE", "The cloud cache page is not available in this build");
}

}  // namespace orvik::cloud_library_ui

