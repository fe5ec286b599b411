// The command families. The machine families are in frontend/cli/commands;
// those whose subsystems this build does not hold yet refuse honestly.
#include "frontend/cli/services.h"

#include <optional>
#include <set>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/commands.h"
#include "frontend/cli/compatibility.h"
#include "frontend/cli/node_words.h"
#include "frontend/cli/router.h"
#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/push/push.h"
#include "frontend/cloud/session/session.h"
#include "frontend/image/export/image_export.h"
#include "frontend/image/run/run.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/network/network.h"
#include "frontend/node/control.h"
#include "frontend/node/image/image_client.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/platform/child.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/firmware_cache.h"
#include "frontend/store/node.h"
#include "frontend/store/presets.h"
#include "frontend/store/roots.h"
#include "frontend/store/run_stage.h"
#include "frontend/store/storage.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/text/text.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"
#include "frontend/platform/ids.h"

namespace orvik {

void unavailable(const std::string& feature) {
  throw Error("CAPABILITY_UNAVAILABLE", feature + " is not available in this build");
}

Json::Value node_data(Args& args, const std::string& request_id) {
  if (args.words.size() >= 2 && node_process_word(args.words[1])) {
    std::vector<std::string> options;
    for (const auto& [name, value] : args.options) options.push_back(name);
    install_node_image_service();
    return node_process_command(args.words, options, request_id, node_interrupted, node_interrupt);
  }
  // Every other line, "node" alone and unknown words included.
  return node_directory_words(args, request_id);
}
Json::Value preferences_data(Args& args, const std::string& request_id) {
  const std::string& action = args.word(1);
  if (args.words.size() != 2 || (action != "show" && action != "set")) {
    throw Error("INVALID_ARGUMENT", "Use preferences show or preferences set --locale LOCALE --theme THEME");
  }
  for (const auto& [name, value] : args.options) {
    const bool allowed = name == "json" || name == "request-id" ||
                         (action == "set" && (name == "locale" || name == "theme"));
    if (!allowed) throw Error("INVALID_ARGUMENT", "Preferences does not accept --" + name);
  }
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Invalid request ID");
  }
  if (action == "set") {
    auto given = [&](const char* name) {
      return args.has(name) ? std::optional<std::string>(args.get(name, "")) : std::nullopt;
    };
    // The values are judged by the preference service alone.
    ui::set_preferences(ui::update_preferences(given("locale"), given("theme")));
  }
  return ui::preference_status();
}
Json::Value service_data(Args& args, const std::string& request_id) {
  if (args.words.size() != 2) throw Error("INVALID_ARGUMENT", "Use service install|status|start|stop|restart|update|uninstall");
  for (const auto& [name, value] : args.options) {
    if (name != "json" && name != "request-id" && name != "plan") {
      throw Error("INVALID_ARGUMENT", "Service does not accept --" + name);
    }
  }
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Invalid request ID");
  }
  const std::string& action = args.word(1);
  return network_service_command(action, request_id, action == "status" && args.has("request-id"), args.has("plan"));
}

Json::Value inventory_data(Args& args, const std::string&) { return commands::inventory(args); }
Json::Value request_list_data(Args& args) { return commands::request_list(args); }
Json::Value request_input_lookup_data(Args& args) { return commands::request_input_lookup(args); }
Json::Value request_remote_task_lookup_data(Args& args) { return commands::request_remote_task_lookup(args); }
Json::Value request_cache_lookup_data(Args& args) { return commands::request_cache_lookup(args); }
Json::Value request_placement_lookup_data(Args& args, const std::optional<std::filesystem::path>& root) {
  return query_placement_request(args.word(2), root);
}

// cloud pull SOURCE --on NODE: the node pulls into its own root.
Json::Value cloud_pull_remote(Args& args, const std::string& request_id) {
  if (args.words.size() != 3 || args.has("root")) {
    throw Error("INVALID_ARGUMENT",
                "Use cloud pull IMAGE --on NODE [--root-id ROOT_ID]; --root selects local storage only");
  }
  static const std::set<std::string> allowed = {"json", "request-id", "timeout", "on", "root-id", "arch", "plan"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Remote Cloud pull does not accept --" + name);
  }
  const std::uint64_t timeout = args.number("timeout", 90000);
  if (timeout < 1 || timeout > 300000) {
    throw Error("INVALID_ARGUMENT", "Remote cache pull timeout must be 1..300000 milliseconds");
  }
  return success(node_cloud_cache_pull(args.word(2), args.get("on", ""), args.get("root-id", ""),
                                       args.get("arch", ""), request_id, static_cast<int>(timeout), args.has("plan")),
                 request_id, "completed");
}
namespace {
// A source given as a word on a line with --on: the placed form takes it
// only after --image.
[[noreturn]] void positional_image_with_on() {
  throw Error("INVALID_ARGUMENT", "The image goes after --image: use run --image SOURCE --on local|NODE --name NAME");
}
}  // namespace
// run --image SOURCE --on NODE --name NAME on another node.
Json::Value image_run_remote(Args& args, const std::string& request_id) {
  if (args.words.size() == 2 && !args.has("image")) positional_image_with_on();
  if (args.words.size() != 1 || !args.has("image") || !args.has("name") || args.has("root")) {
    throw Error("INVALID_ARGUMENT",
                "Use run --image SOURCE --on NODE --name NAME [--root-id ROOT_ID]; --root selects local storage only");
  }
  static const std::set<std::string> allowed = {"json", "request-id", "timeout", "image",       "on",
                                                "root-id", "name",     "arch",    "plan", "network-map"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Remote image run does not accept --" + name);
  }
  const std::uint64_t timeout = args.number("timeout", 86400000);
  if (timeout < 1 || timeout > 86400000) {
    throw Error("INVALID_ARGUMENT", "Remote image run timeout must be 1..86400000 milliseconds");
  }
  const Json::Value map = args.has("network-map") ? read_json(args.get("network-map", "")) : Json::Value();
  return success(node_cloud_image_run_source(args.get("image", ""), args.get("on", ""), args.get("root-id", ""),
                                             args.get("name", ""), args.get("arch", ""), request_id,
                                             static_cast<int>(timeout), args.has("plan"), map),
                 request_id, "completed");
}

// The sign-in layer builds the whole envelope of both commands; the
// handlers only check the line and pass the options on.
Json::Value login_command(Args& args, const std::string& request_id) {
  if (args.words.size() != 1) throw Error("INVALID_ARGUMENT", "Use login with options only");
  static const std::set<std::string> allowed = {"json",    "request-id", "timeout", "wait",
                                                "no-wait", "no-browser", "resume",  "cancel"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Login does not accept --" + name);
  }
  Json::Value options(Json::objectValue);
  options["timeout_ms"] = static_cast<Json::UInt64>(args.number("timeout", 15000));
  options["wait"] = args.has("wait");
  options["no_wait"] = args.has("no-wait");
  options["no_browser"] = args.has("no-browser");
  options["interactive"] = interactive_terminal();
  options["resume"] = args.get("resume", "");
  options["cancel"] = args.get("cancel", "");
  return cloud_login_command(options, request_id);
}
Json::Value logout_command(Args& args, const std::string& request_id) {
  const bool login_option = args.has("wait") || args.has("no-wait") || args.has("no-browser") || args.has("resume") ||
                            args.has("cancel");
  if (args.words.size() != 1 || login_option) throw Error("INVALID_ARGUMENT", "Logout does not accept login options");
  for (const auto& [name, value] : args.options) {
    if (name != "json" && name != "request-id" && name != "timeout") {
      throw Error("INVALID_ARGUMENT", "Logout does not accept --" + name);
    }
  }
  return cloud_logout_command(request_id, static_cast<int32_t>(args.number("timeout", 30000)));
}
Json::Value compatibility_data(Args& args) {
  const std::string& action = args.word(1);
  if (args.words.size() != (action == "show" ? 3u : 2u)) {
    throw Error("INVALID_ARGUMENT", "Invalid compatibility command arguments");
  }
  Json::Value configuration;
  if (action == "query") {
    if (!args.has("file")) throw Error("INVALID_ARGUMENT", "Compatibility query requires --file CONFIG");
    configuration = read_json(std::filesystem::u8path(args.get("file", "")));
  }
  return compatibility_command(action, action == "show" ? args.words[2] : std::string(), args.get("guest", ""),
                               args.get("host-platform", "windows-x64"), args.get("host-version", ""),
                               configuration);
}
Json::Value capabilities_data(Args&) { return catalog(); }
Json::Value preset_data(Args& args) {
  if (args.word(1) == "list") return presets();
  return preset(args.word(2));
}
Json::Value host_data(Args&) { return host_inspect(); }
Json::Value root_data(Args& args) {
  std::string target = args.words.size() >= 3 ? args.words[2] : std::string();
  return roots_command(args.word(1), target, /*explicit_registration=*/true);
}
Json::Value web_data(Args& args, const std::optional<std::filesystem::path>&) {
  std::string sub = args.words.size() > 1 ? args.words[1] : std::string();
  if (sub == "password") sub += "." + (args.words.size() > 2 ? args.words[2] : std::string());
  const std::uint64_t port = args.number("port", 9443);
  if (port > 65535) throw Error("INVALID_ARGUMENT", "Port exceeds 65535");
  return web_command(sub, object({{"scope", args.get("scope", "local")}, {"port", static_cast<Json::UInt64>(port)}}));
}
namespace {

// The envelope with its data member `from`, when it is text, replaced by
// `to` holding `change` of it.
Json::Value with_member_changed(const Json::Value& envelope, const char* from, const char* to,
                                std::string (*change)(const std::string&)) {
  Json::Value changed = envelope;
  const Json::Value& value = member(member(envelope, "data"), from);
  if (value.isString()) {
    changed["data"][to] = change(value.asString());
    changed["data"].removeMember(from);
  }
  return changed;
}

// A journaled answer holding the web password records it sealed, as the
// web settings keep it, never as plain text.
commands::JournalSecrets web_password_secrets() {
  commands::JournalSecrets secrets;
  secrets.keep = [](const Json::Value& envelope) {
    return with_member_changed(envelope, "password", "password_sealed", &web::protect);
  };
  secrets.reveal = [](const Json::Value& envelope) {
    return with_member_changed(envelope, "password_sealed", "password", &web::unprotect);
  };
  return secrets;
}

}  // namespace

bool word_change(const Args& args) {
  const auto& w = args.words;
  const std::string second = w.size() > 1 ? w[1] : std::string();
  if (args.word(0) == "web") {
    return second == "enable" || second == "disable" || (second == "password" && w.size() > 2 && w[2] == "reset");
  }
  return args.word(0) == "media-catalog" && (second == "register" || second == "unregister");
}

Json::Value journal_word_change(Store& store, Args& args, const std::string& request_id,
                                const std::function<Json::Value()>& act) {
  return commands::journal_call(store, args, request_id, act,
                                args.word(0) == "web" ? web_password_secrets() : commands::JournalSecrets{});
}

Json::Value media_catalog_data(Args& args) {
  return web_media_command(args.words.size() > 1 ? args.words[1] : std::string(),
                           object({{"path", args.get("path", "")},
                                   {"format", args.get("format", "")},
                                   {"writable", args.has("writable")},
                                   {"id", args.words.size() > 2 ? args.words[2] : std::string()}}));
}
Json::Value manager_data(Args&, bool tray) {
  // The manager outlives the command; reusing a running one is its own business.
  const std::string mode = tray ? "tray" : "manager";
  Child child({"__manager", mode}, default_root().parent_path() / "logs" / "manager.log", true);
  Json::Value data(Json::objectValue);
  data["pid"] = Json::UInt(child.process_id());
  data["mode"] = mode;
  return data;
}

std::optional<Json::Value> select_vm(Args& args, const std::string& request_id, std::size_t position,
                                     const std::optional<std::filesystem::path>& root,
                                     std::optional<VmTarget>& target) {
  return commands::select_vm(args, request_id, position, root, target);
}

std::shared_ptr<Store> open_store(Args& args, const std::optional<std::filesystem::path>& root,
                                  const std::optional<VmTarget>& target) {
  return commands::open_store(args, root, target);
}
void image_export_options(const Args& args) {
  static const std::set<std::string> allowed = {"root",   "json", "request-id",     "timeout",
                                                "output", "plan", "include-device", "eject-device"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Image export does not accept --" + name);
  }
}
Json::Value image_export_data(Store& store, Args& args, const std::string& request_id) {
  if (args.words.size() != 3 || args.words[1] != "export" || !args.has("output")) {
    throw Error("INVALID_ARGUMENT", "Use image export VM_REF --output NEW_DIRECTORY [--plan]");
  }
  image_export_options(args);
  return image_export_command(store, args.words[2], std::filesystem::u8path(args.get("output", "")),
                              args.all("include-device"), args.all("eject-device"), request_id, args.has("plan"),
                              args.number("timeout", 86400000));
}
Json::Value network_data(Store& store, Args& args, const std::string& request_id) {
  // Only an in-process caller with a guard hands the request document over;
  // otherwise the command reads its --file itself.
  const Json::Value document = args.guard && args.has("file") ? args.document() : Json::Value();
  return network_command(store, args.words, args.options, request_id, args.guard, document);
}
Json::Value cloud_push_command(Store& store, Args& args, const std::string& request_id) {
  if (args.words.size() != 4) {
    throw Error("INVALID_ARGUMENT", "Use cloud push <local-vm> <repository> [--version <label>] [--plan]");
  }
  static const std::set<std::string> allowed = {"root",         "json",           "request-id",
                                                "timeout",      "version",        "plan",
                                                "include-device", "eject-device", "template-init-device"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Cloud push does not accept --" + name);
  }
  if (args.has("template-init-device") && args.get("template-init-device", "").empty()) {
    throw Error("INVALID_ARGUMENT", "--template-init-device requires a CD-ROM device ID");
  }
  Json::Value plan = cloud_push_plan(store, args.words[2], args.words[3], args.get("version", ""),
                                     args.all("include-device"), args.all("eject-device"),
                                     args.get("template-init-device", ""));
  if (args.has("plan")) return success(std::move(plan), request_id, "completed");
  if (!member(plan, "ready").isBool() || !plan["ready"].asBool()) {
    throw Error("EXTERNAL_DEPENDENCY_REQUIRES_ACTION", "Cloud push has unresolved external media", plan);
  }
  // The router has held --timeout to 1 .. 86400000 ms.
  const std::uint64_t timeout = args.number("timeout", 86400000);
  const Json::Value capture = cloud_push_capture(store, plan, request_id, {});
  return success(cloud_push_transfer(store, plan, capture, request_id, static_cast<int>(timeout), {}), request_id,
                 "completed");
}
// cloud pull SOURCE [--arch ARCH] [--timeout MS] into the selected data root.
Json::Value cloud_pull_command(Store& store, Args& args, const std::string& request_id) {
  if (args.words.size() != 3) {
    throw Error("INVALID_ARGUMENT", "Use cloud pull cloud://repository:version or official://system:version");
  }
  static const std::set<std::string> allowed = {"root", "json", "request-id", "timeout", "arch"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Cloud pull does not accept --" + name);
  }
  const auto timeout = static_cast<int>(args.number("timeout", 86400000));
  return success(orvik::cloud_pull_command(store, args.word(2), args.get("arch", ""), request_id, timeout), request_id,
                 "completed");
}
// run --image SOURCE --on local --name NAME, or the older run SOURCE --name NAME.
Json::Value image_run_command(Store& store, Args& args, const std::string& request_id) {
  const bool image = args.has("image");
  const bool shape = image ? args.words.size() == 1 && args.has("on") && args.has("name")
                           : args.words.size() == 2 && !args.has("on") && args.has("name");
  if (!shape) {
    if (!image && args.words.size() == 2 && args.has("on")) positional_image_with_on();
    throw Error("INVALID_ARGUMENT", "Use run --image SOURCE --on local --name NAME");
  }
  const std::string source = image ? args.get("image", "") : args.word(1);
  if (!image && source.rfind("cloud://", 0) != 0 && source.rfind("official://", 0) != 0) {
    throw Error("INVALID_ARGUMENT", "Local images require run --image DIRECTORY --on local --name NAME");
  }
  static const std::set<std::string> allowed = {"root", "json", "request-id", "timeout", "arch", "name",
                                                "init-user", "ssh-public-key", "network-map", "image", "on", "plan"};
  for (const auto& [name, value] : args.options) {
    if (!allowed.count(name)) throw Error("INVALID_ARGUMENT", "Run does not accept --" + name);
  }
  const bool plan = args.has("plan");
  const Json::Value map = args.has("network-map") ? read_json(args.get("network-map", "")) : Json::Value();
  Json::Value result = cloud_run_command(store, source, args.get("name", ""), args.get("arch", ""), request_id,
                                         static_cast<int>(args.number("timeout", 86400000)),
                                         args.get("init-user", ""), args.get("ssh-public-key", ""), map, plan);
  if (!plan) {
    result["request_ref"] = local_request_reference(store, "run", request_id);
    result["ref"] = local_vm_ref(text_of(member(result, "vm_id")));
  }
  if (!image) {
    if (!result["warnings"].isArray()) result["warnings"] = Json::Value(Json::arrayValue);
    result["warnings"].append(object(
        {{"code", "DEPRECATED_RUN_SYNTAX"},
         {"message", "Use run --image SOURCE --on local --name NAME; new requests never start a same-name existing VM"}}));
  }
  return success(std::move(result), request_id, "completed");
}
Json::Value firmware_data(Store& store, Args& args) {
  return firmware_command(store, args.word(1), object({{"bundle", args.get("bundle", "")}, {"plan", args.has("plan")}}));
}
Json::Value storage_data(Store& store, Args& args) {
  if (args.word(1) == "cleanup" && args.has("stage")) {
    if (args.has("asset")) throw Error("INVALID_ARGUMENT", "Use storage cleanup with --asset or --stage, not both");
    return store::cleanup_run_stage(store, args.get("stage", ""), args.has("plan"));
  }
  return storage_command(store, args.word(1), object({{"asset", args.get("asset", "")}, {"plan", args.has("plan")}}));
}
Json::Value request_show_data(Store& store, Args& args) { return commands::request_show(store, args); }
bool is_mutation(const Args& args) { return commands::is_mutation(args); }
Json::Value journal_run(Store& store, Args& args, const std::string& request_id) {
  return commands::journal_run(store, args, request_id);
}
Json::Value execute_local(Store& store, Args& args, const std::string& request_id, const std::string& vm_id) {
  return commands::execute(store, args, request_id, vm_id);
}

}  // namespace orvik
