/*
 * Leads the user through transfers, cloud sign-in and the request settings by way of form, list
 * and command callbacks supplied by the caller. A transfer's values pass from the input form to
 * transfer_arguments, which both checks them and builds the command words; a push or export then
 * needs a storage page, a ready plan and a confirmed review before it starts. Uploading from a
 * node reuses that flow with commands tied to one placement of the machine. The sign-in page
 * redraws from the state its last command left, and the transfer list joins local jobs with cloud
 * tasks.
 */
#include "frontend/cloud/cloud_workflow.h"
#include "frontend/cloud/page_loop.h"

#include <algorithm>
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

using cloud_pages::error_text;
using cloud_pages::page_action;
using cloud_ui::InputAction;

namespace {

// A value a command cannot do without: present and not only white space.
// Returned as stored, not trimmed.
const std::string& required(const Values& values, const std::string& key) {
  // The result refers into the caller's map, so it holds only while that entry exists. The error
  // names the key, as in "Missing vm".
  auto it = values.find(key);
  if (it == values.end() || it->second.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    throw Error("INVALID_ARGUMENT", "Missing " + key);
  }
  return it->second;
}

// The two lists must be different objects: inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::string>& words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
}

// Turns a failure into JSON, so the details page can show it in the same way as a result.
Json::Value error_document(const Error& e) {
  return object({{"code", e.code}, {"message", std::string(e.what())}, {"details", e.details}});
}

network_ui::Field read_only_field(const std::string& key, std::string label, std::string value) {
  network_ui::Field f;
  f.key = key;
  f.label = std::move(label);
  f.value = std::move(value);
  f.read_only = true;
  return f;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A member that should be text: itself, else the fallback.
std::string text_or(const Json::Value& value, const std::string& fallback) {
  // The type is tested first because asString turns numbers into text and throws on arrays and
  // objects.
  return value.isString() ? value.asString() : fallback;
}
std::string text_or_empty(const Json::Value& value) { return text_or(value, ""); }

// The elements of a listed array; none for anything else.
const Json::Value& listed(const Json::Value& value) {
  // Static because it is returned by reference and must outlive the call.
  static const Json::Value none(Json::arrayValue);
  return value.isArray() ? value : none;
}

// The catalogue key naming a transfer job by its command words.
const char* job_name_key(const Json::Value& words) {
  // For a "cloud" command the second word decides: cloud push gives the upload text. Other
  // commands go by their first word. Whatever matches nothing, such as cloud task resume or an
  // empty list, is named as a resumed transfer.
  const Json::Value& list = listed(words);
  std::string word = list.empty() ? std::string() : text_or_empty(list[0]);
  if (word == "cloud" && list.size() > 1) word = text_or_empty(list[1]);
  if (word == "push") return "cloud_upload";
  if (word == "pull") return "cloud_download";
  if (word == "image") return "image_export";
  if (word == "run") return "image_run";
  return "cloud_resume_transfer";
}

// Pages that are only read have nothing to check, so this accepts any values. The static object
// lets callers hold a reference to it.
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
    // The insertion fails for an id already seen, so the first device with a repeated id keeps the
    // field.
    if (id.empty() || !noted.insert(id).second) continue;
    const std::string kind = text_of(member(device, "kind"));
    network_ui::Field f;
    f.key = id;
    f.label = id + " \u00b7 " + kind;
    // The media table is optional. The object test comes first because looking up a name in
    // another kind of value fails in JsonCpp.
    if (paths.isObject() && paths.isMember(id)) f.label += "\n" + text_of(member(paths[id], "path"));
    auto chosen = media.find(id);
    // A choice made on an earlier pass is shown again. "default" stands for no choice, and
    // transfer_arguments adds no option for it.
    f.value = chosen != media.end() ? chosen->second : "default";
    f.choices = {"default", "include", "eject"};
    f.choice_labels = {ui::text("cloud_media_default"), ui::text("cloud_media_include"), ui::text("eject_media")};
    // Only a CD-ROM in a push can be a template. transfer_arguments enforces the push part again
    // and refuses the choice for an export.
    if (kind == "cdrom" && action == InputAction::push) {
      f.choices.push_back("template");
      f.choice_labels.push_back(ui::text("cloud_media_template"));
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace

// A missing key and an empty value read the same, so callers test for empty only.
std::string value(const Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// Builds the command words for one set of values and throws on the first rule they break. With
// `check` set, a first-start user without a key passes, because the key is asked for only after
// the input form. The same values give the same words, so the command that starts is the one that
// was planned, without --plan.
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
    // The export form has no version field, so this reads as empty there.
    if (!value(values, "version").empty()) append(words, {"--version", value(values, "version")});
    // Lets one device at most be the template; a second one falls through to the error below.
    bool templated = false;
    for (const auto& [device, choice] : media) {
      if (choice == "default") continue;
      if (choice == "include" || choice == "eject") {
        // The choice is part of the option name: "eject" for device cd0 gives --eject-device cd0.
        append(words, {"--" + choice + "-device", device});
      } else if (choice == "template" && push && !templated) {
        templated = true;
        append(words, {"--template-init-device", device});
      } else {
        // Reached by an unknown choice, by a template in an export and by a second template.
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
      // Unlike a run, a download may leave its location empty; no target words are added then.
      if (!value(values, "location").empty()) append(words, image_run_ui::target_arguments(value(values, "location")));
    }
    if (!value(values, "arch").empty()) append(words, {"--arch", value(values, "arch")});
    if (run) {
      append(words, {"--name", required(values, "name")});
      const std::string user = value(values, "init_user"), key = value(values, "ssh_public_key");
      // Any location but "local" means a node. This comes before the pairing rule below and
      // ignores `check`, so a remote run with a first-start user is refused at the input form,
      // before a key is asked for.
      if (value(values, "location") != "local" &&
          (!user.empty() || !key.empty() || value(values, "configure_networks") == "on")) {
        throw Error("CAPABILITY_UNAVAILABLE",
                    "For remote creation, use an explicit target-node network map file; first-start and the local "
                    "network editor are unavailable");
      }
      // User and key go in together or not at all. A key alone is always refused. A user alone
      // passes only during the input check, and no words are added for it then.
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
    // The words carry the parsed number, not the typed text.
    const std::uint64_t ms = network_ui::integer(limit);
    const std::string location = value(values, "location");
    // Only a download to a node gets the small budget of 300000 ms (five minutes); everything else
    // may take 86400000 ms (24 hours). So 600000 is accepted for a download to this computer and
    // refused for one to a node. Zero is refused for both.
    const bool to_node = action == InputAction::download && !location.empty() && location != "local";
    const std::uint64_t budget = to_node ? 300000 : 86400000;
    if (ms == 0 || ms > budget) {
      throw Error("INVALID_ARGUMENT", "Transfer timeout exceeds the selected operation's finite budget");
    }
    append(words, {"--timeout", std::to_string(ms)});
  }
  return words;
}

namespace {

// One read-only field per value of a record, named by its path ("error ·
// code"); a list of plain values is one field. At most 256 fields.
void record_fields(const Json::Value& value, const std::string& path, std::vector<network_ui::Field>& out) {
  // Tested on entry to each call, and a call adds at most one field itself, so the list cannot
  // pass 256 however deep or wide the record is.
  if (out.size() >= 256) return;
  const auto plain = [](const Json::Value& v) { return !v.isObject() && !v.isArray(); };
  // An empty array counts as a list of plain values, so it becomes one field with an empty value.
  if (value.isArray() && std::all_of(value.begin(), value.end(), plain)) {
    std::string line;
    for (const Json::Value& entry : value) line += (line.empty() ? "" : ", ") + network_ui::as_text(entry);
    // The key comes from the number of fields so far, which keeps it unique across the whole
    // recursion.
    out.push_back(read_only_field("field-" + std::to_string(out.size()), path, line));
  } else if (value.isObject() || value.isArray()) {
    // An empty object still gets a line, so its name is not lost. At the top there is no name to
    // show, and record_details adds a placeholder instead.
    if (value.empty() && !path.empty()) out.push_back(read_only_field("field-" + std::to_string(out.size()), path, ""));
    Json::ArrayIndex index = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++index) {
      // Array entries are counted from 1 for display: the id of the first task reads "tasks · 1 ·
      // id".
      const std::string key = value.isObject() ? it.name() : std::to_string(index + 1);
      record_fields(*it, path.empty() ? key : path + " \u00b7 " + key, out);
    }
  } else {
    out.push_back(read_only_field("field-" + std::to_string(out.size()), path, network_ui::as_text(value)));
  }
}

}  // namespace

// Shows the whole value as one block of JSON text; record_details splits it into separate fields.
void details(const native_list::Form& form, const std::string& title, const Json::Value& shown) {
  network_ui::Field f = read_only_field("result", ui::text("details"), network_ui::json_text(shown));
  f.multiline = true;
  form(title, {f}, no_submit(), true, "");
}

void record_details(const native_list::Form& form, const std::string& title, const Json::Value& shown) {
  std::vector<network_ui::Field> fields;
  record_fields(shown, "", fields);
  // An empty object yields no fields, and the page should still have one.
  if (fields.empty()) fields.push_back(read_only_field("result", ui::text("details"), ""));
  form(title, fields, no_submit(), true, "");
}

// Each `continue` in the loop goes back to the input form with the entered values kept. Closing
// that form ends the transfer with nothing started; only the final break leads to the starter. An
// error from the starter is not caught here and reaches the caller.
void transfer(InputAction action, const std::string& title, const std::string& source, const native_list::Form& form,
              const KeyChooser& key_chooser, const native_list::Run& plan_runner, const native_list::Run& starter,
              const std::string& scope, const NetworkMapEditor& network_editor, const Json::Value& registry) {
  // 1. The input form: the action's fields, the node destinations of a
  // download or run, the data source it acts on.
  std::vector<network_ui::Field> fields = cloud_ui::input_field_descriptors(action, source);
  if (action == InputAction::download || action == InputAction::run) {
    // Read before the first form is shown, so a registry with duplicate or malformed destinations
    // fails at once.
    const auto destinations = image_run_ui::destinations(registry);
    for (network_ui::Field& f : fields) {
      if (f.key != "location") continue;
      for (const auto& [destination, label] : destinations) {
        f.choices.push_back(destination);
        f.choice_labels.push_back(label);
      }
    }
  }
  // For display only: the scope also lands in the values, but transfer_arguments reads its own
  // keys and ignores it.
  if (!scope.empty()) fields.insert(fields.begin(), read_only_field("scope", ui::text("data_sources"), scope));
  Values values;
  for (const network_ui::Field& f : fields) values[f.key] = f.value;
  Media media;
  // Null until the first successful check of a push or export; after that, the configuration of
  // the machine last accepted.
  Json::Value configuration;
  const bool packaged = action == InputAction::push || action == InputAction::export_image;

  // The input submit: nothing is kept unless every check passed.
  const native_list::Submit check_input = [&](const Values& submitted) {
    // The words are thrown away; the call is made for its errors. Media choices are left out
    // because they belong to the later storage page.
    transfer_arguments(action, submitted, Media(), true);
    if (packaged) {
      // Read here because the storage page is built from it. A failed read throws, so the form's
      // values are not accepted.
      Json::Value read = plan_runner({"config", "show", value(submitted, "vm")});
      // A node wraps the configuration in an envelope. The inner value is copied first, since it
      // may lie inside the value being overwritten.
      if (member(read, "schema") == Json::Value("orvik-node-configuration/1")) read = Json::Value(member(read, "config"));
      // Choices are stored by device id, and the same id on another machine is another device. For
      // the same machine they are kept.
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
      // "on" acts as a one-time request to open the editor. It is reset to "off" on success and on
      // failure, otherwise the next submit would open the editor again. Either way the input form
      // comes back, so the user sees the resulting map before starting.
      if (value(values, "configure_networks") == "on") {
        try {
          if (!network_editor) throw Error("UNSUPPORTED", "This native adapter has no network mapping editor");
          if (const std::optional<Values> edited = network_editor(values)) {
            // Only these two values are taken over; anything else the editor returns is ignored.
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
      // The input check let a user without a key pass so that the key can be chosen here. No
      // chooser or no choice leads back to the form, and a chosen key is kept in the values for
      // later passes.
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
      // The machine's devices may have changed since the last pass. Choices for devices that got
      // no field are dropped, or they would still become command options. Without devices this
      // empties the list, and the storage page is skipped.
      for (auto it = media.begin(); it != media.end();) it = noted.count(it->first) ? std::next(it) : media.erase(it);
      if (!devices.empty()) {
        const native_list::Submit check_media = [&](const Values& submitted) {
          // Checks the choices together with the accepted values, so two templates are refused
          // while the storage page is still open. The choices are stored only after this passes.
          transfer_arguments(action, values, submitted, false);
          media = Media(submitted.begin(), submitted.end());
        };
        if (!form(ui::text("storage_devices"), devices, check_media, false, ui::text("cloud_preflight"))) continue;
      }

      // 7. Plan and review.
      std::vector<std::string> planned = transfer_arguments(action, values, media, false);
      // Added to this copy only; the start builds its words again without it.
      planned.push_back("--plan");
      Json::Value plan;
      try {
        plan = plan_runner(planned);
      } catch (const Error& e) {
        details(form, title, error_document(e));
        continue;
      }
      const Json::Value& ready = member(plan, "ready");
      // A missing or non-boolean `ready` counts as not ready, and the plan is then shown instead
      // of being offered for confirmation.
      if (!ready.isBool() || !ready.asBool()) {
        details(form, ui::text("cloud_preflight"), plan);
        continue;
      }
      network_ui::Field review = read_only_field("plan", ui::text("details"), network_ui::json_text(plan));
      review.multiline = true;
      // Nothing has been started up to here, so declining the review just returns to the input
      // form.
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
  // Chooses between the two background messages. An export is an image task, and so is a run whose
  // reference has neither the cloud nor the official scheme; a push or download is not.
  const bool image_task = action == InputAction::export_image ||
                          (action == InputAction::run && !starts_with(reference, "cloud://") &&
                           !starts_with(reference, "official://"));
  std::string status = ui::text("pending_request");
  if (text_of(member(result, "stage")) == "starting") {
    status = ui::text(image_task ? "image_background_started" : "cloud_background_started");
  }
  std::string request = text_of(member(result, "request_id"));
  // The start may return its identity under either name; `id` is used when `request_id` is not a
  // string.
  if (!member(result, "request_id").isString()) request = text_of(member(result, "id"));
  form(title,
       {read_only_field("message", ui::text("status"), status), read_only_field("request", ui::text("request_id"), request),
        read_only_field("scope", ui::text("data_sources"), scope)},
       no_submit(), true, "");
}

void remote_upload(const Json::Value& row, const native_list::Form& form) {
  // Missing members fail these tests too, and the error comes before any form is shown.
  if (text_of(member(member(row, "location"), "kind")) != "node" || member(row, "available") != Json::Value(true) ||
      text_of(member(row, "connection_state")) != "online") {
    throw Error("TARGET_UNAVAILABLE", "Refresh the selected node before uploading");
  }
  // Taken once and copied into the callbacks below, so planning and starting refer to the same
  // placement.
  const Json::Value binding = vm_target_binding(row);
  const Json::Value& name = member(row, "node_name");
  const std::string scope =
      (name.isString() ? name.asString() : text_of(member(row, "node_id"))) + " \u00b7 " + text_of(member(row, "root_id"));
  // A push names the node's root and the placement the row was read at, so
  // the node refuses it when the machine has moved since.
  auto complete = [binding](std::vector<std::string> words) {
    // Only the push gets the placement words; config show passes through unchanged.
    if (words.size() >= 2 && words[0] == "cloud" && words[1] == "push") {
      append(words, {"--root-id", text_of(binding["root_id"]), "--placement-revision",
                     std::to_string(binding["placement_revision"].asUInt64())});
    }
    return words;
  };
  const native_list::Run plan = [binding, complete](std::vector<std::string> words) {
    // Must be worked out before the words are moved into the call below.
    const bool config_show = words.size() >= 2 && words[0] == "config" && words[1] == "show";
    Json::Value data = cloud_ui::invoke_arguments(cloud_ui::request_arguments(complete(std::move(words))));
    // The configuration must come from the same placement as the row. The error is raised during
    // the input check, so a machine that has moved is refused before its devices are shown.
    if (config_show && member(data, "target") != binding) {
      throw Error("VM_LOCATION_CHANGED", "Selected upload location changed");
    }
    return data;
  };
  const native_list::Run start = [complete](std::vector<std::string> words) {
    return native_transfer_jobs::start(default_root(), complete(std::move(words)), "");
  };
  // A push asks for no key, edits no network map and lists no destinations, so those arguments are
  // empty.
  transfer(InputAction::push, ui::text("cloud_upload"), text_of(member(row, "ref")), form,
           [] { return std::string(); }, plan, start, scope, NetworkMapEditor(), Json::Value());
}

std::string login_request(const Json::Value& state) {
  // The request id comes from `request_id`, or failing that from the suggested command: "orvik
  // login --resume abc --wait" gives "abc". The whole command must match, so extra words give no
  // id. An empty result means there is no request to act on.
  const Json::Value& given = member(state, "request_id");
  std::string id = given.isString() ? given.asString() : std::string();
  if (id.empty()) {
    const Json::Value& next = member(state, "next_command");
    static const std::regex resume("orvik login --resume ([A-Za-z0-9_-]{1,100}) --wait");
    const std::string command = next.isString() ? next.asString() : std::string();
    std::smatch m;
    if (std::regex_match(command, m, resume)) id = m[1].str();
  }
  // The id becomes the value of --resume or --cancel: one that reads as an
  // option ("--root") is no request the sign-in ever made.
  if (!id.empty() && (!cloud_match(id, request_pattern()) || id[0] == '-')) {
    throw Error("INVALID_RESPONSE", "Invalid login request identity");
  }
  return id;
}

void login(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& question,
           const std::function<void(const std::string&)>& open, const native_list::Run& run) {
  Json::Value state;
  std::string notice;
  // Every sign-in command: its data becomes the page's state; an expired
  // request, and one whose creation outcome is unknown, are states of the
  // page rather than failures.
  const auto command = [&](const std::vector<std::string>& words) {
    try {
      // If the command throws, the assignment does not happen and the previous state stays on the
      // page.
      state = run(words);
      notice.clear();
    } catch (const Error& e) {
      if (e.code == "AUTH_EXPIRED") {
        // Replaces the whole state, so the old request id is gone and the actions that need one
        // are disabled.
        state = object({{"status", "expired"}});
      } else if (e.code == "OUTCOME_UNKNOWN") {
        // The error details become the state only if they name a request; otherwise the page keeps
        // what it had.
        if (!login_request(e.details).empty()) state = e.details;
      } else {
        throw;
      }
      notice = error_text(e);
    }
  };
  // Starts the request before the page appears. Errors other than the two handled above leave
  // login from here, while inside the loop they become the page's notice.
  command({"login", "--no-browser", "--no-wait"});
  const std::string title = ui::text("cloud_sign_in");
  for (;;) {
    const std::string id = login_request(state);
    const Json::Value& status_value = member(state, "status");
    const std::string status = status_value.isString() ? status_value.asString() : "unknown";
    // Only a known final status ends a request. An unknown one with an id still counts as pending,
    // so it can be continued or cancelled.
    const bool pending = !id.empty() && status != "signed_in" && status != "canceled" && status != "denied" &&
                         status != "expired";
    // May refer into `state`, so it must be read before a command replaces that state.
    const Json::Value& url = member(state, "authorization_url");
    native_list::Page page;
    page.title = title;
    page.heading = ui::text("cloud_login_keep_pending");
    page.note = notice;
    page.compact = true;
    page.primary = "details";
    page.columns = {ui::text("name"), ui::text("details")};
    page.rows = {{"status", {ui::text("status"), status}},
                 {"code", {ui::text("cloud_code"), text_or_empty(member(state, "user_code"))}},
                 {"expires", {ui::text("cloud_expires"), text_or_empty(member(state, "expires_at"))}},
                 {"request", {ui::text("request_id"), id}}};
    page.actions = {
        page_action("browser", "cloud_open_authorization", false, pending && url.isString() && !url.asString().empty()),
        page_action("continue", "cloud_continue_login", false, pending),
        page_action("cancel", "cloud_cancel_login", false, pending), page_action("details", "details", false)};
    const std::optional<native_list::Choice> choice = choose(page);
    // Closing the page ends it, and so does a choice the page does not allow; a disabled action
    // therefore cannot run a command with an empty id.
    if (!choice || !native_list::allowed(page, *choice)) return;
    try {
      if (choice->action == "continue") {
        command({"login", "--resume", id, "--no-browser", "--wait"});
      } else if (choice->action == "cancel") {
        if (question(ui::text("cloud_cancel_login") + "\n" + id)) command({"login", "--cancel", id});
      } else if (choice->action == "browser") {
        // Only a secure web address leaves for the browser: a file, a
        // script or an option-like text never reaches the opener.
        const std::string address = url.asString();
        // The scheme is 8 characters long, so an address of exactly that size has no host.
        if (address.rfind("https://", 0) != 0 || address.size() == 8) throw Error("OPEN_FAILED", ui::text("open_failed"));
        open(address);
      } else {
        details(form, title, state);
      }
    } catch (const Error& e) {
      notice = error_text(e);
    }
  }
}

void transfers(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& review,
               const native_list::Run& run, const std::function<Json::Value()>& list_jobs,
               const std::function<Json::Value(const std::string&)>& read_job,
               const std::function<Json::Value(const std::string&)>& launch_job, const native_list::Run& start_job,
               const std::string& root, bool cloud_mode) {
  const std::string title = ui::text(cloud_mode ? "cloud_transfers" : "image_tasks");
  // Row key -> the job record or task that made the row; the tasks' listing
  // is kept as long as the jobs' listing.
  std::map<std::string, const Json::Value*> records;
  // Declared outside `build` because `records` points into it until the next listing.
  Json::Value tasks;
  const cloud_pages::Build build = [&](const Json::Value& jobs, std::string& notice) {
    // Cleared before `tasks` is replaced, since its pointers into the old listing would dangle.
    records.clear();
    tasks = Json::Value();
    std::vector<std::string> resumable, cancelable;
    std::set<std::string> in_local_hands;
    native_list::Page page;
    page.title = title;
    page.heading = root;
    page.empty_text = ui::text("cloud_empty_transfers");
    page.columns = {ui::text("name"), ui::text("status"), "ID"};
    page.primary = "details";
    for (const Json::Value& job : listed(jobs)) {
      const std::string id = text_or_empty(member(job, "id"));
      // The prefixes keep a job and a task with the same id apart, and tell `act` which kind of
      // row was chosen.
      const std::string key = "local:" + id;
      records[key] = &job;
      const bool active = member(job, "active") == Json::Value(true);
      const std::string task = text_or_empty(member(job, "task_id"));
      // Remembers the cloud tasks a running local job is working on, so their cloud rows do not
      // offer a second resume.
      if (active && !task.empty()) in_local_hands.insert(task);
      const std::string stage = text_or(member(job, "stage"), "unknown");
      page.rows.push_back({key, {ui::text(job_name_key(member(job, "arguments"))), cloud_ui::transfer_stage(stage), id}});
      // A stopped job can be resumed only from these two stages; a missing stage counts as
      // "unknown".
      if (!active && (stage == "failed" || stage == "unknown")) resumable.push_back(key);
    }
    if (cloud_mode) {
      try {
        tasks = run({"cloud", "task", "list"});
        for (const Json::Value& task : listed(member(tasks, "tasks"))) {
          // A task id becomes a command word of show, cancel and resume.
          const std::string id = text_or_empty(member(task, "id"));
          // Thrown inside the try, so it becomes the page's notice: the local jobs and the tasks
          // before this one stay listed, the rest are left out.
          if (!cloud_match(id, task_pattern())) throw Error("CLOUD_PROTOCOL_ERROR", "Task identity is missing");
          const std::string key = "cloud:" + id;
          records[key] = &task;
          const std::string stage = text_or(member(task, "stage"), "unknown");
          const std::string direction = text_or_empty(member(task, "direction"));
          page.rows.push_back({key, {direction, cloud_ui::transfer_stage(stage), id}});
          // A failed cloud task is closed, unlike a failed local job: it can be neither cancelled
          // nor resumed.
          const bool open = stage != "completed" && stage != "canceled" && stage != "failed";
          if (open) cancelable.push_back(key);
          // Only uploads can be resumed from their cloud row; a download is resumed through its
          // local job.
          if (open && direction == "upload" && in_local_hands.count(id) == 0) resumable.push_back(key);
        }
      } catch (const Error& e) {
        notice = error_text(e);
      }
    }
    native_list::Action resume = page_action("resume", "cloud_resume_transfer", true);
    // Limits the action to these rows. Cancel gets cloud rows only, so `act` can always send it as
    // a cloud command.
    resume.row_keys = resumable;
    native_list::Action cancel = page_action("cancel", "cloud_cancel_transfer", true);
    cancel.row_keys = cancelable;
    page.actions = {page_action("details", "details", true), resume, cancel, page_action("refresh", "refresh", false)};
    return page;
  };
  // The image tasks show a task's values one by one, not as JSON.
  const auto shown = [&](const Json::Value& value) {
    (cloud_mode ? details : record_details)(form, title, value);
  };
  const cloud_pages::Act act = [&](const native_list::Choice& choice, std::string&) {
    const bool job = starts_with(choice.row, "local:");
    const auto it = records.find(choice.row);
    const std::string id = it == records.end() ? std::string() : text_or_empty(member(*it->second, "id"));
    if (choice.action == "details") {
      shown(job ? read_job(id) : run({"cloud", "task", "show", id}));
    } else if (choice.action == "cancel") {
      if (review(ui::text("cloud_cancel_transfer") + "\n" + id)) shown(run({"cloud", "task", "cancel", id}));
    } else if (review(ui::text("cloud_resume_transfer") + "\n" + id)) {
      // A local job is launched again by its id, while a cloud task is resumed by a new job
      // running the resume command.
      shown(job ? launch_job(id) : start_job({"cloud", "task", "resume", id}));
    }
  };
  cloud_pages::page_loop(choose, nullptr, list_jobs, build, act);
}

void request_settings(const native_list::Form& form) {
  // A copy, so typing in the form changes nothing until the submit succeeds.
  const cloud_ui::RequestOptions current = cloud_ui::request_options();
  network_ui::Field timeout;
  timeout.key = "timeout";
  timeout.label = ui::text("cloud_request_budget");
  timeout.value = current.timeout;
  network_ui::Field arch;
  arch.key = "arch";
  arch.label = ui::text("cloud_official_catalog") + " \u00b7 " + ui::text("guest_arch");
  arch.value = current.arch;
  // The empty choice, shown as automatic, means that no --arch is added to catalogue commands.
  arch.choices = {"", "x86_64", "aarch64"};
  arch.choice_labels = {ui::text("automatic"), "x86_64", "aarch64"};
  network_ui::Field scope = read_only_field("scope", ui::text("details"), ui::text("cloud_request_scope"));
  scope.multiline = true;
  form(ui::text("cloud_request_settings"), {timeout, arch, scope},
       [](const Values& values) { cloud_ui::set_request_options(value(values, "timeout"), value(values, "arch")); },
       false, ui::text("save"));
}

}  // namespace orvik::cloud_workflow_ui

