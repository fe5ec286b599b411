#include "frontend/cloud/cloud_ui.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"

namespace orvik::cloud_ui {

namespace {

[[noreturn]] void unavailable(const std::string& what) {
  throw Error("CAPABILITY_UNAVAILABLE", what + " is not available in this build");
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_word(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

network_ui::Field descriptor(const char* key, std::string label, std::string value = {}, bool required = false) {
  network_ui::Field f;
  f.key = key;
  f.label = std::move(label);
  f.value = std::move(value);
  f.required = required;
  return f;
}

std::string two_lines(const char* first, const char* second) { return ui::text(first) + "\n" + ui::text(second); }

network_ui::Field arch_field() {
  network_ui::Field f = descriptor("arch", ui::text("guest_arch"));
  f.choices = {"", "x86_64", "aarch64", "i386"};
  f.choice_labels = {ui::text("cloud_this_arch"), "x86_64", "aarch64", "i386"};
  return f;
}

network_ui::Field location_field(const char* label_key) {
  network_ui::Field f = descriptor("location", ui::text(label_key), "local", true);
  f.choices = {"local"};
  f.choice_labels = {ui::text("this_computer")};
  return f;
}

network_ui::Field budget_field() { return descriptor("timeout_ms", ui::text("cloud_transfer_budget")); }

}  // namespace

RequestOptions& request_options() {
  static RequestOptions options;
  return options;
}

void set_request_options(const std::string& timeout, const std::string& arch) {
  if (!timeout.empty()) {
    if (timeout.size() > 6 || !all_digits(timeout) || std::stoul(timeout) < 1 || std::stoul(timeout) > 300000) {
      throw Error("INVALID_ARGUMENT", "Request timeout must be 1..300000 milliseconds");
    }
  }
  if (!arch.empty() && arch != "x86_64" && arch != "aarch64") {
    throw Error("INVALID_ARGUMENT", "Catalog architecture must be x86_64 or aarch64");
  }
  request_options() = RequestOptions{timeout, arch};
}

std::vector<std::string> request_arguments(std::vector<std::string> words) {
  const RequestOptions& options = request_options();
  const bool cloud = words.size() >= 2 && words[0] == "cloud";
  const bool long_transfer =
      cloud && (words[1] == "push" || words[1] == "pull" || (words.size() >= 3 && words[1] == "task" && words[2] == "resume"));
  const bool account = !words.empty() && (words[0] == "login" || words[0] == "logout");
  const bool timeout_applies = account || (cloud && !long_transfer && words[1] != "cache");
  if (timeout_applies && !options.timeout.empty() && !has_word(words, "--timeout")) {
    words.push_back("--timeout");
    words.push_back(options.timeout);
  }
  if (cloud && words[1] == "catalog" && !options.arch.empty() && !has_word(words, "--arch")) {
    words.push_back("--arch");
    words.push_back(options.arch);
  }
  return words;
}

std::vector<std::string> command_arguments(const std::filesystem::path& root, std::vector<std::string> words) {
  words = request_arguments(std::move(words));
  const bool account = !words.empty() && (words[0] == "login" || words[0] == "logout");
  if (!account && !image_run_ui::remote_run(words)) {
    words.insert(words.begin(), {"--root", utf8(root)});
  }
  return words;
}

Json::Value invoke_arguments(const std::vector<std::string>&) { unavailable("Running cloud commands"); }

Json::Value invoke(const std::filesystem::path& root, const std::vector<std::string>& words) {
  return invoke_arguments(command_arguments(root, words));
}

Json::Value snapshot(const std::filesystem::path&, SnapshotSection) { unavailable("The cloud account overview"); }

std::vector<DisplayField> fields(const Json::Value&) { unavailable("The cloud account overview"); }

std::string submit_label(InputAction action) {
  switch (action) {
    case InputAction::create_repository: return ui::text("cloud_create_repository");
    case InputAction::push: return ui::text("cloud_preflight");
    case InputAction::download: return ui::text("cloud_download");
    case InputAction::run: return ui::text("image_run");
    case InputAction::cancel_transfer: return ui::text("cloud_cancel_transfer");
    case InputAction::resume_transfer: return ui::text("cloud_resume_transfer");
    case InputAction::cache: return ui::text("cloud_preflight");
    case InputAction::export_image: return ui::text("image_export");
  }
  return ui::text("save");
}

std::string result_text(const Json::Value& value) {
  if (value.isNull()) return ui::text("cloud_done");
  if (value.isString()) return value.asString();
  return encode(value);
}

std::string string_value(const Json::Value& object, const std::string& name, const std::string& fallback) {
  if (!object.isObject()) return fallback;
  const Json::Value* v = object.find(name.data(), name.data() + name.size());
  if (v == nullptr) return fallback;
  if (v->isString()) return v->asString();
  if (v->isBool()) return ui::text(v->asBool() ? "yes" : "no");
  // isUInt64/isInt64 hold for integral doubles in range too (3.0 is 3).
  if (v->isUInt64()) return std::to_string(v->asUInt64());
  if (v->isInt64()) return std::to_string(v->asInt64());
  return fallback;
}

std::string bytes(std::uint64_t count) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(count);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::vector<network_ui::Field> input_field_descriptors(InputAction action, const std::string& given) {
  std::vector<network_ui::Field> f;
  switch (action) {
    case InputAction::create_repository:
      f.push_back(descriptor("slug", ui::text("cloud_repository_slug"), "", true));
      f.push_back(descriptor("name", ui::text("name"), "", true));
      break;
    case InputAction::push:
      f.push_back(descriptor("vm", ui::text("cloud_vm_reference"), given, true));
      f.push_back(descriptor("repository", ui::text("cloud_repository_slug"), "", true));
      f.push_back(descriptor("version", ui::text("cloud_version_label")));
      f.push_back(budget_field());
      break;
    case InputAction::download:
      f.push_back(descriptor("reference", two_lines("cloud_reference", "cloud_reference_hint"), "", true));
      f.push_back(location_field("download_location"));
      f.push_back(arch_field());
      f.push_back(budget_field());
      break;
    case InputAction::run: {
      f.push_back(descriptor("reference", two_lines("image_source", "image_source_hint"), "", true));
      f.push_back(location_field("execution_location"));
      f.push_back(descriptor("name", ui::text("name"), ui::text("new_vm_name"), true));
      f.push_back(descriptor("init_user", two_lines("cloud_init_user", "cloud_init_hint")));
      f.push_back(descriptor("ssh_public_key", ui::text("cloud_public_key_file")));
      f.push_back(descriptor("network_map", ui::text("cloud_network_map_file")));
      network_ui::Field networks = descriptor("configure_networks", ui::text("cloud_configure_networks"), "off");
      networks.choices = {"off", "on"};
      f.push_back(std::move(networks));
      f.push_back(arch_field());
      f.push_back(budget_field());
      break;
    }
    case InputAction::cancel_transfer:
    case InputAction::resume_transfer:
      f.push_back(descriptor("task", ui::text("cloud_task_id"), "", true));
      break;
    case InputAction::cache:
      f.push_back(descriptor("cache", ui::text("cloud_cache_id"), "", true));
      break;
    case InputAction::export_image:
      f.push_back(descriptor("vm", ui::text("cloud_local_vm"), given, true));
      f.push_back(descriptor("output", ui::text("image_output"), "", true));
      f.push_back(budget_field());
      break;
  }
  return f;
}

}  // namespace orvik::cloud_ui

namespace orvik::image_run_ui {

std::vector<std::pair<std::string, std::string>> destinations(const Json::Value& registry) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!registry.isObject() || !registry["roots"].isArray()) return out;
  std::set<std::string> seen;
  const Json::Value yes(true), online("online"), manager("manager");
  for (const Json::Value& root : registry["roots"]) {
    if (!root.isObject()) continue;
    if (root["manager_remote"] != yes || root["available"] != yes || root["connection_state"] != online ||
        root["manager_role"] != manager) {
      continue;
    }
    const std::string node = text_of(root["node_id"]);
    const std::string root_id = text_of(root["root_id"]);
    const std::string destination = node + "/" + root_id;
    target_arguments(destination);
    if (!seen.insert(destination).second) throw Error("INVENTORY_INVALID", "Duplicate image destination");
    const std::string name = root["node_name"].isString() ? root["node_name"].asString() : node;
    out.emplace_back(destination, name + " \u00b7 " + root_id);
  }
  return out;
}

std::vector<std::string> target_arguments(const std::string& destination) {
  if (destination == "local") return {"--on", "local"};
  static const std::regex pattern("(node-[0-9a-f]{32})/(root-[0-9a-f]{32})");
  std::smatch m;
  if (!std::regex_match(destination, m, pattern)) {
    throw Error("INVALID_ARGUMENT", "Select this computer or an authorized node data root");
  }
  return {"--on", m[1].str(), "--root-id", m[2].str()};
}

bool remote_run(const std::vector<std::string>& words) {
  if (words.size() >= 3 && words[0] == "cloud" && words[1] == "push" &&
      std::regex_match(words[2], std::regex("node-[0-9a-f]{32}/vm-[0-9a-f]{32}"))) {
    return true;
  }
  const bool run = words.size() >= 2 && words[0] == "run";
  const bool pull = words.size() >= 2 && words[0] == "cloud" && words[1] == "pull";
  if (!run && !pull) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--on") return i + 1 < words.size() && words[i + 1] != "local";
    if (words[i].rfind("--on=", 0) == 0) return words[i].substr(5) != "local";
  }
  return false;
}

}  // namespace orvik::image_run_ui
