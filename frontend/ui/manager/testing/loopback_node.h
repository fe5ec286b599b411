// A node on loopback for the node settings tests: the node operations of
// the manager answered from a second data root R2 by the built `orvik` in
// child processes. Descriptions are made from R2's configuration projection,
// changes run as `orvik --root R2 config apply|device|storage|media` lines
// and their outcomes become task receipts kept in files, so that another
// process (a driver that is killed, the test itself) sees the same node.
// Faults are scripted per send: the answer lost, a task left "accepted",
// the node offline, a forged refusal.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "frontend/node/resources.h"
#include "frontend/node/vm.h"
#include "frontend/node/client.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/manager/node_settings.h"

namespace orvik_node_settings_test {

using orvik_forms_test::Outcome;
using orvik_forms_test::Words;
namespace fs = std::filesystem;

inline Json::Value manager_authority() {
  return orvik::object({{"app_id", "app-1"}, {"owner_id", "owner-1"}, {"session_family_id", "family-1"}});
}
inline Json::Value owner() { return orvik::object({{"app_id", "app-1"}, {"owner_id", "owner-1"}}); }

class LoopbackNode {
 public:
  // `root` holds machine "Lab"; `dir` keeps the node's task receipts, the
  // log of what was sent and the scripted fault.
  LoopbackNode(fs::path root, fs::path dir, Words env, std::string exe)
      : root_(std::move(root)), dir_(std::move(dir)), env_(std::move(env)), exe_(std::move(exe)) {
    fs::create_directories(dir_ / "tasks");
  }

  // Creates "Lab" in R2 and remembers its binding.
  void create() {
    run({"create", "Lab", "--preset", "dos"});
    save("binding", data({"config", "resources", "Lab"})["target"]);
  }
  Json::Value binding() const { return orvik::read_json(dir_ / "binding.json"); }

  // Scripted behaviour: the next send's fault ("lost", "accepted",
  // "offline", "forged", "stop-after-apply") and the state the
  // descriptions report ("" for R2's own); "node-refuses" makes the node's
  // own command fail; "claims-STATE" answers success with a receipt in
  // STATE ("unknown", "attempted", "accepted": the task stays there;
  // "failed": the node's command fails).
  void fault(const std::string& kind) { orvik_forms_test::write_file(dir_ / "fault", kind); }
  void state(const std::string& state) { orvik_forms_test::write_file(dir_ / "state", state); }
  void role(const std::string& role) { orvik_forms_test::write_file(dir_ / "role", role); }
  // Ends a task left "accepted": its change is made and it completes.
  void complete(const std::string& request_id) {
    Json::Value task = orvik::read_json(task_file(request_id));
    finish(task["request_id"].asString(), task["operation"].asString(), task["pending_words"], task);
  }

  // Every change that reached the node, one line each: "OPERATION REQUEST_ID".
  std::vector<std::string> sends() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "sends.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int inventories() const { return counter("inventories"); }
  int lines_run() const { return counter("lines"); }

  Json::Value data(const Words& words) const {
    const Json::Value e = envelope(words);
    if (!e["ok"].asBool()) {
      throw orvik::Error(e["error"]["code"].asString(), e["error"]["message"].asString(), e["error"]["details"]);
    }
    return e["data"];
  }

  // The node operations.
  orvik::node_ops::Inventory inventory() {
    return [this](int) {
      bump("inventories");
      offline();
      const Json::Value shown = data({"show", "Lab"});
      const Json::Value b = binding();
      Json::Value row = b;
      row.removeMember("schema");
      row["name"] = "Lab";
      row["location"] = orvik::object({{"kind", "node"}, {"node_id", b["node_id"]}});
      row["available"] = true;
      row["connection_state"] = "online";
      row["manager_role"] = text("role", "manager");
      row["config_revision"] = shown["config"]["config_revision"];
      row["state"] = current_state(shown);
      Json::Value machines(Json::arrayValue);
      machines.append(row);
      return orvik::object({{"complete", true}, {"machines", machines}, {"manager_authority", manager_authority()}});
    };
  }
  orvik::node_ops::Action action() {
    return [this](const Json::Value& b, const Json::Value&, const std::string& name, const std::string& id) {
      offline();
      if (name == "resources") return data({"config", "resources", "Lab"});
      if (name != "show") throw orvik::Error("CAPABILITY_UNAVAILABLE", "Only settings reads are served here");
      const Json::Value shown = data({"show", "Lab"});
      const Json::Value config = shown["config"];
      Json::Value runtime = orvik::object({{"vm_id", config["vm_id"]},
                                           {"name", config["name"]},
                                           {"config_revision", config["config_revision"]},
                                           {"state", current_state(shown)}});
      return orvik::object({{"schema", "orvik-node-vm/1"},
                            {"request_id", id},
                            {"target", b},
                            {"node_revision", 1},
                            {"observed_at", orvik::timestamp()},
                            {"config_view", "node-scoped-media-references"},
                            {"config", orvik::node_vm_config_projection(config)},
                            {"runtime", runtime},
                            {"permissions", orvik::object({{"action", "show"}, {"scope", "current-node-root-grant"}})}});
    };
  }
  orvik::node_ops::Request request() {
    return [this](const Json::Value&, const Json::Value&, const std::string& reference) {
      offline();
      const std::string id = reference.substr(reference.rfind('/') + 1);
      if (!fs::exists(task_file(id))) throw orvik::Error("NOT_FOUND", "Original node VM task was not found");
      Json::Value task = orvik::read_json(task_file(id));
      task.removeMember("pending_words");
      return task;
    };
  }
  orvik::node_ops::Configuration configuration() {
    return [this](const Json::Value&, const Json::Value&, const Json::Value& config, std::uint64_t revision,
                  const std::string& id) {
      // The node puts its own paths back in place of the media references.
      const Json::Value current = data({"config", "show", "Lab"});
      Json::Value restored = config;
      for (const std::string& key : restored["media"].getMemberNames()) {
        restored["media"][key].removeMember("media_ref");
        restored["media"][key]["path"] = current["media"][key]["path"];
      }
      const fs::path file = dir_ / ("config-" + id + ".json");
      orvik::save_json(file, restored);
      return send("config-apply", id,
                  Words{"config", "apply", "Lab", "--file", file.string(), "--revision", std::to_string(revision)});
    };
  }
  orvik::node_ops::Hardware hardware() {
    return [this](const Json::Value&, const Json::Value&, const std::string& operation, const Json::Value& arguments,
                  const std::string& id) {
      orvik::save_json(dir_ / ("arguments-" + id + ".json"), arguments);
      const std::string revision = arguments["revision"].asString();
      const std::string device = arguments["device"].isString() ? arguments["device"].asString() : "";
      Words words;
      if (operation == "device-add" || operation == "device-update") {
        const fs::path file = dir_ / ("device-" + id + ".json");
        orvik::save_json(file, arguments["device"]);
        words = {"device", operation == "device-add" ? "add" : "update", "Lab", "--file", file.string(),
                 "--revision", revision};
      } else if (operation == "device-remove") {
        words = {"device", "remove", "Lab", "--device", device, "--revision", revision};
      } else if (operation == "storage-create") {
        words = {"storage", "create", "Lab", "--device", device, "--disk-mib", arguments["disk_mib"].asString(),
                 "--format", arguments["format"].asString(), "--revision", revision};
      } else if (operation == "media-eject") {
        words = {"media", "eject", "Lab", "--device", device, "--revision", revision};
      } else {
        // A retained asset lives in the node's own store; the loopback node
        // records the request and answers from the machine as it is.
        words = {"show", "Lab"};
      }
      return send(operation, id, words);
    };
  }

  // A settings dialog over this node and the user's node settings journal.
  std::unique_ptr<orvik::ManagerNodeSettings> dialog(orvik::native_request_journal::Journal journal) {
    return std::make_unique<orvik::ManagerNodeSettings>(binding(), manager_authority(), inventory(), action(),
                                                       request(), configuration(), std::move(journal),
                                                       [this] { return action()(binding(), Json::Value(), "resources", "r"); },
                                                       hardware());
  }

  Outcome run(const Words& words) const {
    Words argv = {exe_, "--root", root_.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return orvik_forms_test::spawn(argv, env_);
  }
  Json::Value envelope(const Words& words) const {
    bump("lines");
    return orvik::decode(run(words).out);
  }

 private:
  fs::path task_file(const std::string& id) const { return dir_ / "tasks" / (id + ".json"); }

  void save(const std::string& name, const Json::Value& value) const { orvik::save_json(dir_ / (name + ".json"), value); }

  std::string text(const char* name, const std::string& otherwise) const {
    const std::string value = orvik_forms_test::read_file(dir_ / name);
    return value.empty() ? otherwise : value;
  }
  std::string current_state(const Json::Value& shown) const {
    return text("state", shown["runtime"]["state"].asString());
  }
  int counter(const char* name) const {
    const std::string value = orvik_forms_test::read_file(dir_ / name);
    return value.empty() ? 0 : std::stoi(value);
  }
  void bump(const char* name) const { orvik_forms_test::write_file(dir_ / name, std::to_string(counter(name) + 1)); }
  std::string take_fault() {
    const std::string kind = text("fault", "");
    fs::remove(dir_ / "fault");
    return kind;
  }
  void offline() const {
    if (text("fault", "") == "offline") throw orvik::Error("NODE_OFFLINE", "The node is offline");
  }

  // One change reaching the node: recorded, made (unless left "accepted"),
  // kept as a task, and answered as the node client answers it.
  Json::Value send(const std::string& operation, const std::string& id, const Words& words) {
    offline();
    if (fs::exists(task_file(id))) {
      Json::Value task = orvik::read_json(task_file(id));
      task.removeMember("pending_words");
      return orvik::node_vm_command_result(task, id);
    }
    std::ofstream(dir_ / "sends.log", std::ios::app) << operation << " " << id << "\n";
    const std::string kind = take_fault();
    const Json::Value b = binding();
    Json::Value task = orvik::object({{"schema", "orvik-node-task/1"},
                                      {"request_id", id},
                                      {"request_ref", b["node_id"].asString() + "/" + b["root_id"].asString() + "/vm/" + id},
                                      {"request_sha256", orvik::digest(id)},
                                      {"target", b},
                                      {"operation", operation},
                                      {"state", "accepted"},
                                      {"accepted_at", orvik::timestamp()},
                                      {"updated_at", orvik::timestamp()},
                                      {"result", Json::Value()},
                                      {"receipt_is_current_authority", false}});
    Json::Value list(Json::arrayValue);
    for (const std::string& w : words) list.append(w);
    if (kind == "accepted") {
      task["pending_words"] = list;
      orvik::save_json(task_file(id), task);
      Json::Value shown = task;
      shown.removeMember("pending_words");
      return orvik::node_vm_command_result(shown, id);
    }
    const std::string claimed = kind.rfind("claims-", 0) == 0 ? kind.substr(7) : "";
    if (kind == "node-refuses" || claimed == "failed") {
      // The node's own line fails: its machine moved on meanwhile.
      for (Json::Value::ArrayIndex i = 0; i + 1 < list.size(); ++i) {
        if (list[i] == "--revision") list[i + 1] = "999999";
      }
    }
    if (!claimed.empty()) {
      // The task ends failed or stays in the claimed state, and the answer
      // reports success all the same, carrying that receipt.
      if (claimed == "failed") {
        task = finish(id, operation, list, task);
      } else {
        task["state"] = claimed;
        task["pending_words"] = list;
        orvik::save_json(task_file(id), task);
        task.removeMember("pending_words");
      }
      return orvik::success(orvik::object({{"request_ref", task["request_ref"]}, {"target", b}, {"task_receipt", task}}),
                            id, "completed");
    }
    const Json::Value receipt = finish(id, operation, list, task);
    if (kind == "stop-after-apply") ::raise(SIGSTOP);
    if (kind == "lost") throw orvik::Error("NODE_CHANNEL_TIMEOUT", "The node's answer was lost");
    if (kind == "forged") {
      return orvik::failure(
          orvik::Error("CONFIG_CHANGED", "Nothing was done",
                       orvik::object({{"effect_not_submitted", true}, {"target", b}, {"request_ref", receipt["request_ref"]}})),
          id);
    }
    return orvik::node_vm_command_result(receipt, id);
  }

  Json::Value finish(const std::string& id, const std::string& operation, const Json::Value& list, Json::Value task) {
    Words words;
    for (const Json::Value& w : list) words.push_back(w.asString());
    const std::string internal = "node-" + id;
    words.insert(words.end(), {"--request-id", internal});
    Json::Value local = envelope(words);
    if (local["ok"].asBool()) {
      // Commands that answer with a configuration or a list: the node
      // reports the machine's status after them.
      const Json::Value shown = data({"show", "Lab"});
      local["data"] = orvik::object({{"vm_id", shown["config"]["vm_id"]},
                                     {"name", shown["config"]["name"]},
                                     {"config_revision", shown["config"]["config_revision"]},
                                     {"state", shown["runtime"]["state"]}});
    }
    local["request_id"] = internal;
    task.removeMember("pending_words");
    task["result"] = orvik::node_vm_result_for(local, id, internal, task["target"], operation);
    task["state"] = task["result"]["ok"].asBool() ? "completed" : "failed";
    task["updated_at"] = orvik::timestamp();
    orvik::save_json(task_file(id), task);
    return task;
  }

  fs::path root_;
  fs::path dir_;
  Words env_;
  std::string exe_;
};

}  // namespace orvik_node_settings_test
