// The browser's image actions: uploads staged in browser transfer
// directories, and exports, pushes, pulls and runs handed to GUI transfer jobs
// under a job id derived from the action, the root and the request id, so
// that a repeated request reaches the same job and the same files.
#include <fstream>
#include <iterator>
#include <set>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/transfer_jobs.h"
#include "frontend/image/local/local_image.h"
#include "frontend/image/run/run.h"
#include "frontend/node/vm_push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"
#include "frontend/web/image_files.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"

namespace orvik::web {

namespace {

namespace fs = std::filesystem;
namespace jobs = native_transfer_jobs;
using Words = std::vector<std::string>;

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

// A text parameter in its JSON text form; "" when absent.
std::string text_param(const Json::Value& params, const char* name) { return parameter_text(member(params, name)); }

// Writes `content` once; a file already there must hold the same value.
void pinned_input(const fs::path& path, const std::string& content, bool same, const char* conflict) {
  if (entry_exists(path)) {
    if (!same) throw Error("REQUEST_CONFLICT", conflict);
    return;
  }
  try {
    create_private_directories(path.parent_path());
  } catch (const fs::filesystem_error& e) {
    throw file_system_failure(e);
  }
  atomic_write(path, content, false, true, false);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json::Value export_action(const fs::path& root, const std::string& job, const std::string& vm_id,
                          const Json::Value& params) {
  if (!full_match(vm_id, "vm-[0-9a-f]{32}")) throw invalid("Select the VM to export");
  const fs::path output = web_image_files::directory(home(), job) / "image";
  Words words{"image", "export", vm_id, "--output", utf8(output)};
  for (const auto& [name, option] : {std::pair{"include", "--include-device"}, std::pair{"eject", "--eject-device"}}) {
    const Json::Value& list = member(params, name);
    if (list.isNull()) continue;
    if (!list.isArray() || list.size() > 256) throw invalid("Expected selected image media");
    for (const Json::Value& device : list) {
      if (!device.isString()) throw invalid("Expected device ID");
      words.insert(words.end(), {option, device.asString()});
    }
  }
  const Json::Value& plan = member(params, "plan");
  if (plan.isBool() && plan.asBool()) {
    words.push_back("--plan");
    return cli(root, words);
  }
  return jobs::start(root, words, job);
}

std::function<Json::Value(const Json::Value&)>& push_authority() {
  static std::function<Json::Value(const Json::Value&)> installed;
  return installed;
}

// A node machine's cloud push: the machine named by its target binding and
// pinned to its placement; the account and the target proven by the
// manager's gate before anything starts.
Json::Value push_action(const fs::path& root, const std::string& job, bool plan, const Json::Value& params) {
  const std::vector<std::string> members = params.getMemberNames();
  if (std::set<std::string>(members.begin(), members.end()) !=
      std::set<std::string>{"arguments", "authority", "root", "target"}) {
    throw invalid("Use the selected VM, normal authority, task directory and typed upload options");
  }
  const Json::Value& target = params["target"];
  const Json::Value& arguments = params["arguments"];
  validate_vm_target_binding(target);
  validate_node_cloud_push_arguments(arguments);
  if (!push_authority()) throw Error("CAPABILITY_UNAVAILABLE", "Normal node management is unavailable");
  push_authority()(object({{"action", "node.show"},
                           {"request_id", job},
                           {"root_id", ""},
                           {"vm_id", ""},
                           {"params", object({{"target", target}, {"authority", params["authority"]}})}}));
  Words words{"cloud",       "push", target["ref"].asString(), arguments["repository"].asString(),
              "--root-id",   target["root_id"].asString(),    "--placement-revision",
              std::to_string(target["placement_revision"].asUInt64())};
  if (!arguments["version"].asString().empty()) words.insert(words.end(), {"--version", arguments["version"].asString()});
  for (const Json::Value& device : arguments["include_devices"]) words.insert(words.end(), {"--include-device", device.asString()});
  for (const Json::Value& device : arguments["eject_devices"]) words.insert(words.end(), {"--eject-device", device.asString()});
  if (!arguments["template_init_device"].asString().empty()) {
    words.insert(words.end(), {"--template-init-device", arguments["template_init_device"].asString()});
  }
  if (!plan) return jobs::start(root, words, job);
  words.push_back("--plan");
  return command_data(words);
}

Json::Value pull_action(const fs::path& root, const std::string& job, const Json::Value& params) {
  static const std::set<std::string> kAccepted = {"source", "location", "root", "arch", "timeout_ms"};
  for (const std::string& name : params.getMemberNames()) {
    if (!kAccepted.count(name)) throw invalid("Cache download does not accept " + name);
  }
  const std::string source = text_param(params, "source");
  cloud_pull_validate_reference(source);
  const std::string location = params.isMember("location") ? text_param(params, "location") : "local";
  Words words{"cloud", "pull", source};
  const Words target = image_run_ui::target_arguments(location);
  words.insert(words.end(), target.begin(), target.end());
  if (!text_param(params, "arch").empty()) words.insert(words.end(), {"--arch", text_param(params, "arch")});
  if (!text_param(params, "timeout_ms").empty()) {
    words.insert(words.end(), {"--timeout", text_param(params, "timeout_ms")});
  }
  return jobs::start(root, words, job);
}

Json::Value run_action(const fs::path& root, const std::string& job, const Json::Value& params) {
  std::string source;
  if (params.isMember("upload_id")) {
    source = utf8(web_image_files::directory(home(), text_param(params, "upload_id")));
  } else {
    source = text_param(params, "source");
    if (source.rfind("cloud://", 0) != 0 && source.rfind("official://", 0) != 0) {
      throw invalid("Upload a local image directory or select a Cloud image reference");
    }
  }
  const std::string location = text_param(params, "location");
  const Words target = image_run_ui::target_arguments(location);
  const std::string user = text_param(params, "init_user");
  const std::string key = text_param(params, "ssh_public_key");
  if (location != "local" && (!user.empty() || !key.empty())) {
    throw Error("CAPABILITY_UNAVAILABLE", "Remote image creation does not yet support first-start settings");
  }
  const std::string name = text_param(params, "name");
  if (name.empty() || name.size() > 200 || name.rfind("--", 0) == 0) throw invalid("Invalid new VM name");
  Words words{"run", "--image", source, "--name", name};
  words.insert(words.end(), target.begin(), target.end());
  if (params.isMember("arch")) words.insert(words.end(), {"--arch", text_param(params, "arch")});
  if (user.empty() != key.empty() || key.size() > 32768) {
    throw invalid("First-start user and one public key are required together");
  }
  if (!user.empty()) {
    const std::string normalised = cloud_initialization_public_key(key);
    const fs::path file = root / "forms" / ("web-image-key-" + job + ".pub");
    pinned_input(file, normalised, file_text(file) == normalised, "Original first-start public key changed");
    words.insert(words.end(), {"--init-user", user, "--ssh-public-key", utf8(file)});
  }
  if (params.isMember("network_map")) {
    const Json::Value& map = params["network_map"];
    if (!map.isObject()) throw invalid("Expected network mapping object");
    const fs::path file = root / "forms" / ("web-image-" + job + ".json");
    const bool same = entry_exists(file) && read_json(file) == map;
    pinned_input(file, encode(map), same, "Original image network mapping changed");
    words.insert(words.end(), {"--network-map", utf8(file)});
  }
  return jobs::start(root, words, job);
}

}  // namespace

Json::Value image_action(const fs::path& root, const std::string& root_id, const std::string& name,
                         const Json::Value& request, const Json::Value& params) {
  if (!params.isObject()) throw invalid("Expected image parameters");
  const Json::Value& id_value = member(request, "request_id");
  const std::string request_id = id_value.isString() ? id_value.asString() : std::string();
  if (!full_match(request_id, "[a-zA-Z0-9_-]{1,100}")) throw invalid("Image operations require a stable request ID");
  const std::string job = digest(name + "\n" + root_id + "\n" + request_id).substr(0, 32);
  if (name == "image.upload.begin") {
    return web_image_files::begin(home(), job, params.isMember("descriptor") ? params["descriptor"] : Json::Value());
  }
  if (name == "image.upload.complete") {
    const std::string upload = text_param(params, "upload_id");
    const Json::Value validated = local_image_validate(web_image_files::directory(home(), upload));
    Json::Value out(Json::objectValue);
    out["upload_id"] = upload;
    out["manifest_sha256"] = member(validated, "manifest_sha256");
    out["state"] = "complete";
    return out;
  }
  if (name == "image.task") return jobs::read(root, text_param(params, "job_id"));
  if (name == "image.tasks") {
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& record : jobs::list(root)) {
      const Json::Value& words = record["arguments"];
      const std::string first = words.size() > 0 ? words[0].asString() : std::string();
      const std::string second = words.size() > 1 ? words[1].asString() : std::string();
      if (first == "run" || first == "image" || (first == "cloud" && (second == "pull" || second == "push"))) {
        kept.append(record);
      }
    }
    return kept;
  }
  if (name == "image.resume") return jobs::launch(root, text_param(params, "job_id"));
  if (name == "image.push" || name == "image.push.plan") return push_action(root, job, name == "image.push.plan", params);
  if (name == "image.pull") return pull_action(root, job, params);
  if (name == "image.run") return run_action(root, job, params);
  if (name == "image.export") return export_action(root, job, text_param(request, "vm_id"), params);
  throw invalid("Unknown image operation");
}

}  // namespace orvik::web

namespace orvik {

void set_web_push_authority(std::function<Json::Value(const Json::Value& request)> check) {
  web::push_authority() = std::move(check);
}

}  // namespace orvik
