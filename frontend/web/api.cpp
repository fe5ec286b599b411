// The browser API: one action of a signed-in browser, turned into a direct
// call or an argument vector run in process against a registered data root.
#include <algorithm>
#include <filesystem>
#include <set>

#include "frontend/cli/services.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/config.h"
#include "frontend/store/inventory.h"
#include "frontend/store/presets.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"
#include "frontend/web/service.h"

namespace orvik::web {
namespace {

using Words = std::vector<std::string>;

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

std::string text(const Json::Value& value) { return parameter_text(value); }

// Whether the action's parameters carry `name`; parameters that are no
// object carry nothing.
bool present(const Json::Value& params, const char* name) { return params.isObject() && params.isMember(name); }

// A VM id counts only together with its root, so the same id under two roots gives two separate
// leases.
std::string lease_key(const std::string& root_id, const std::string& vm_id) { return root_id + ":" + vm_id; }

// Appends the session id and epoch of the control answer kept under `key`. Without such a lease
// the words stay as they are, and the command goes out with no lease options.
void add_lease_options(Words& words, const Session& session, const std::string& key) {
  auto found = session.leases.find(key);
  if (found == session.leases.end()) return;
  words.insert(words.end(), {"--session-id", text(member(found->second.control, "session_id")), "--epoch",
                             text(member(found->second.control, "epoch"))});
}

// A short-lived file holding `value`, removed with the object.
class TempJson {
 public:
  // The random file name keeps two requests that write into the same directory at once from
  // overwriting each other's value.
  TempJson(const std::filesystem::path& dir, const Json::Value& value) {
    create_private_directories(dir);
    path_ = dir / (uuid() + ".json");
    save_json(path_, value);
  }
  ~TempJson() {
    // The overload with an error code reports a failed removal in `ec` instead of throwing, since
    // an exception leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---------------------------------------------------------------------------
// Node actions

std::function<Json::Value(const Json::Value&)>& node_actions() {
  // A static inside the function is built on first use, so a setter may run before this file's
  // other globals exist. It stays empty until set_web_node_actions fills it, and node_action tests
  // for that.
  static std::function<Json::Value(const Json::Value&)> installed;
  return installed;
}

std::function<Json::Value(int)>& node_inventory() {
  static std::function<Json::Value(int)> installed;
  return installed;
}

// The node actions go through the manager's gate, which checks them before
// anything reaches a node.
Json::Value node_action(const Json::Value& request) {
  // Calling an empty std::function would throw std::bad_function_call; this turns that case into
  // an error with a code of its own.
  if (!node_actions()) throw Error("CAPABILITY_UNAVAILABLE", "Normal node management is unavailable");
  return node_actions()(request);
}


// ---------------------------------------------------------------------------
// Network actions

std::string required(const Json::Value& params, const std::string& name) {
  // Accepts a non-empty string or a whole number of at least zero and returns its text. Anything
  // else ends in the throw below: a missing value, "", true, -1 and 1.5 are all refused.
  const Json::Value& value = member(params, name);
  std::string out;
  if (value.isString()) {
    out = value.asString();
  } else if ((value.isUInt64() || (value.isInt64() && value.asInt64() >= 0)) && !value.isBool() &&
             !value.isDouble()) {
    out = value.asString();
  } else if (value.isDouble() && value.asDouble() >= 0 && value.asDouble() == static_cast<double>(
                                                                     static_cast<std::uint64_t>(value.asDouble()))) {
    out = encode(value);
  }
  // A positional network id that would read as an option is no value.
  if (out.empty() || (name == "network_id" && out.compare(0, 2, "--") == 0)) {
    throw invalid("Missing network parameter: " + name);
  }
  return out;
}

// The prefix alone is not enough: "vm-" has three characters and fails, "vm-1" passes. As the id
// goes out as a positional word, this also keeps out values that start with "--".
bool explicit_vm(const std::string& vm_id) { return vm_id.size() > 3 && vm_id.compare(0, 3, "vm-") == 0; }

// Works in two stages. The chain of branches picks the command words for the operation and sets
// three flags; the code after it reads the flags to check the VM id, add lease options and write
// the value file. Nothing runs before the final cli calls, so a check that throws late still
// leaves the root unchanged by the command.
Json::Value network_action(const std::filesystem::path& root, const std::string& name, const Json::Value& request,
                           const Json::Value& params, const Session& session, const std::string& key) {
  if (!params.isObject()) throw invalid("Expected network parameters");
  const std::string vm = text(member(request, "vm_id"));
  // Only a real JSON true asks for a plan; a string such as "true" counts as no plan, and a
  // plan_id is then required.
  const bool plan = member(params, "plan").isBool() && params["plan"].asBool();
  Words w{"network"};
  bool file = false, vm_rule = false, lease = false;
  // Changes made in two steps share this: a first call with plan true asks for a plan, a later
  // call carries its plan_id. Returns true in the first case, where the caller still has to add
  // the planning words; in the second the id has been added already. Asking for both at once is
  // refused.
  auto plan_or_id = [&] {
    if (plan) {
      if (params.isMember("plan_id")) throw invalid("Choose plan or plan_id");
      return true;
    }
    w.insert(w.end(), {"--plan-id", required(params, "plan_id")});
    return false;
  };
  // Cuts off the 8 characters of "network.", so "network.nic.add" becomes "nic.add". The caller
  // has tested the prefix, which keeps the offset inside the string.
  const std::string op = name.substr(8);
  if (op == "list" || op == "adapters") {
    w.push_back(op);
  } else if (op == "capabilities") {
    w.push_back(op);
    // The VM is optional here, so the identity rule applies only when one is named.
    if (!vm.empty()) {
      w.push_back(vm);
      vm_rule = true;
    }
  } else if (op == "host.inspect") {
    w.insert(w.end(), {"host", "inspect"});
  } else if (op == "host.prepare" || op == "host.remove") {
    const bool prepare = op == "host.prepare";
    w.insert(w.end(), {"host", prepare ? "prepare" : "remove"});
    // The network, adapter and revision are sent only while planning. When a plan is carried out,
    // its id is the sole input.
    if (plan_or_id()) {
      w.insert(w.end(), {"--network", required(params, "network_id"), "--plan"});
      if (prepare) {
        w.insert(w.end(), {"--mode", "bridged", "--adapter", required(params, "adapter_id"), "--network-revision",
                           required(params, "revision")});
      }
    }
  } else if (op.compare(0, 5, "host.") == 0) {
    // Catches what is left of the host family, so it must stay below the branches for inspect,
    // prepare and remove.
    throw Error("FORBIDDEN", "Service installation and maintenance are local CLI operations");
  } else if (op == "reconcile") {
    w.insert(w.end(), {"reconcile", required(params, "network_id"), "--revision", required(params, "revision")});
    // Unlike the host changes, reconcile sends the network and its revision in both steps.
    if (plan_or_id()) w.push_back("--plan");
  } else if (op == "create") {
    w.push_back("create");
    file = true;
  } else if (op == "inspect" || op == "members") {
    w.insert(w.end(), {op, required(params, "network_id")});
  } else if (op == "update" || op == "delete") {
    w.insert(w.end(), {op, required(params, "network_id"), "--revision", required(params, "revision")});
    // An update sends the new network object in a file; a delete needs no more than the id and the
    // revision.
    file = op == "update";
  } else if (op == "show") {
    w.insert(w.end(), {"show", vm});
    vm_rule = true;
  } else if (op == "connect" || op == "disconnect") {
    w.insert(w.end(), {op, vm, "--revision", required(params, "revision")});
    // Connect and disconnect are the only network operations that carry the session's lease
    // options.
    vm_rule = lease = true;
  } else if (op == "nic.list" || op == "forward.list") {
    w.insert(w.end(), {op.substr(0, op.find('.')), "list", vm});
    vm_rule = true;
  } else if (op == "nic.add" || op == "nic.update" || op == "nic.remove" || op == "forward.add" ||
             op == "forward.update" || op == "forward.remove") {
    // Splits at the first dot: "forward.update" gives the noun "forward" and the verb "update".
    const std::string noun = op.substr(0, op.find('.')), verb = op.substr(op.find('.') + 1);
    w.insert(w.end(), {noun, verb, vm, "--revision", required(params, "revision")});
    // Called for its check alone, which is why the result is dropped. The id itself is added as
    // --nic in the shared VM step below, where it is optional for the other operations.
    if (noun == "nic" && verb != "add") required(params, "nic_id");
    if (op == "forward.remove") w.insert(w.end(), {"--rule", required(params, "rule_id")});
    file = verb != "remove";
    vm_rule = true;
  } else {
    throw invalid("Unknown network operation");
  }
  if (vm_rule) {
    // The branches above may already have put an empty or malformed id into the words; this throw
    // comes before any of them is run.
    if (!explicit_vm(vm)) throw invalid("Explicit VM identity required");
    if (params.isMember("nic_id")) w.insert(w.end(), {"--nic", required(params, "nic_id")});
  }
  if ((op == "nic.add" || op == "nic.update") && params.isMember("network_revision")) {
    w.insert(w.end(), {"--network-revision", required(params, "network_revision")});
  }
  // Read only for operations that send a file. False adds nothing, a value of another type is
  // refused, and operations without a file ignore the parameter.
  if (file && params.isMember("allow_lan")) {
    if (!params["allow_lan"].isBool()) throw invalid("allow_lan must be boolean");
    if (params["allow_lan"].asBool()) w.push_back("--allow-lan");
  }
  // Judged by the action's name and not by its parameters, so a host.prepare that merely asks for
  // a plan needs a request ID too. The browser must supply the ID; none is made up here.
  if (!read_operation(name)) {
    const Json::Value& id = member(request, "request_id");
    if (!id.isString() || id.asString().empty()) throw invalid("Network changes require a stable request ID");
    w.insert(w.end(), {"--request-id", id.asString()});
  }
  if (lease) add_lease_options(w, session, key);
  if (!file) return cli(root, w);
  if (!member(params, "value").isObject()) throw invalid("Expected network object");
  // The object must live until cli has returned, because its destructor removes the file that
  // --file names.
  TempJson form(root / "network-ui", params["value"]);
  w.insert(w.end(), {"--file", utf8(form.path())});
  return cli(root, w);
}

// ---------------------------------------------------------------------------
// Machine actions

Json::Value machine_action(const std::filesystem::path& root, const std::string& name, const Json::Value& request,
                           const Json::Value& params, Session& session, const std::string& key) {
  const std::string vm = text(member(request, "vm_id"));
  Words w;
  // The common ending of most branches: lease options unless the action only reads, then the
  // request id if the browser sent one, then the run. It takes the words by value, so a branch can
  // pass a plain list.
  auto complete = [&](Words words) {
    if (!read_operation(name)) add_lease_options(words, session, key);
    if (request.isMember("request_id")) words.insert(words.end(), {"--request-id", text(request["request_id"])});
    return cli(root, words);
  };
  // List and create name no existing VM, so both are handled before the identity check further
  // down.
  if (name == "list") return complete({"list"});
  if (name == "create") {
    const std::string vm_name = text(member(params, "name"));
    // The name goes out as a positional word, so one like "--preset" would be taken for an option.
    // The limit of 200 counts bytes, which non-ASCII names reach with fewer characters.
    if (vm_name.empty() || vm_name.size() > 200 || vm_name.compare(0, 2, "--") == 0) throw invalid("Invalid VM name");
    store::check_vm_name(vm_name);
    // Without a size the disk gets 32768 MiB, which is 32 GiB.
    const std::string disk = present(params, "disk_mib") ? text(params["disk_mib"]) : "32768";
    Words words = {"create", vm_name, "--preset", text(member(params, "preset")), "--disk-mib", disk};
    // The execution choice: empty keeps the preset's.
    const std::string execution = present(params, "execution") ? text(params["execution"]) : "";
    if (!execution.empty()) {
      if (execution != "software" && execution != "required") throw invalid("Unknown execution mode");
      words.insert(words.end(), {"--execution", execution});
    }
    return complete(words);
  }
  if (!explicit_vm(vm)) throw invalid("Explicit VM identity required");
  static const std::set<std::string> kPower = {"show", "start", "shutdown", "poweroff", "reset", "reboot", "delete"};
  // The action name doubles as the command word here. Of this set only "show" is a read operation,
  // so the others carry the lease options when the session holds a lease.
  if (kPower.count(name)) return complete({name, vm});
  if (name == "control.open") {
    Json::Value answer = cli(root, {"control", "open", vm, "--owner-kind", "web"});
    // The whole answer is kept, because add_lease_options later takes session_id and epoch from
    // it. Opening again replaces the lease held under the same key.
    session.leases[key] = Lease{root, vm, answer};
    return answer;
  }
  if (name == "control.renew" || name == "control.close") {
    // Renewing and closing work on a lease this browser session already holds, so a missing one is
    // an error here and not a command without lease options.
    auto found = session.leases.find(key);
    if (found == session.leases.end()) throw Error("CONTROL_REQUIRED", "This browser has not taken control");
    Words words{"control", name.substr(8), vm};
    // The words carry the values of the lease as held now, so they must be built before the answer
    // changes it. If cli throws, neither branch below runs and the session keeps its old lease.
    add_lease_options(words, session, key);
    Json::Value answer = cli(root, words);
    if (name == "control.close") {
      session.leases.erase(key);
    } else {
      // The next command has to use the renewed values, so the stored answer is replaced as a
      // whole. Nothing was inserted or erased since the lookup, so the iterator still holds.
      found->second.control = answer;
    }
    return answer;
  }
  if (name == "record.status") return complete({"record", "status", vm});
  if (name == "record.start") {
    Words words{"record", "start", vm};
    // Options the browser left out are not sent, which leaves their defaults to the command.
    for (const char* option : {"width", "height", "fps", "bitrate"}) {
      if (present(params, option)) words.insert(words.end(), {std::string("--") + option, text(params[option])});
    }
    return complete(words);
  }
  if (name == "record.stop") return complete({"record", "stop", vm, "--recording-id", text(member(params, "recording_id"))});
  if (name == "config.apply" || name == "device.add" || name == "device.update") {
    Store store(root, true);
    const Json::Value current = store.resolve(vm);
    const Json::Value value = member(params, "value");
    // The submitted configuration must repeat the current media exactly; even a left-out or
    // reordered list counts as a change. Attachments go through media.attach, which takes the path
    // from the catalog and not from the browser.
    if (name == "config.apply" && member(value, "media") != member(current, "media")) {
      throw Error("FORBIDDEN", "Use the approved media catalog to change attachments");
    }
    TempJson form(store.vm_dir(text(member(current, "vm_id"))) / "forms", value);
    // The name is split at its dot: "device.update" becomes the words "device" and "update".
    Words words{name.substr(0, name.find('.')), name.substr(name.find('.') + 1), vm, "--file", utf8(form.path()),
                "--revision", text(member(params, "revision"))};
    add_lease_options(words, session, key);
    return cli(root, words);
  }
  if (name == "storage.create") {
    return complete({"storage", "create", vm, "--device", text(member(params, "device")), "--disk-mib",
                     text(member(params, "disk_mib")), "--format", text(member(params, "format")), "--revision",
                     text(member(params, "revision"))});
  }
  if (name == "device.remove" || name == "media.eject") {
    return complete({name.substr(0, name.find('.')), name.substr(name.find('.') + 1), vm, "--device",
                     text(member(params, "device")), "--revision", text(member(params, "revision"))});
  }
  if (name == "media.attach") {
    // `entry` below points into this copy, so the copy has to stay in scope until the words are
    // built.
    const Json::Value catalog = catalog_media();
    const Json::Value* entry = nullptr;
    const Json::Value& wanted = member(params, "media_id");
    if (catalog.isArray() && wanted.isString()) {
      for (const Json::Value& item : catalog) {
        // The loop does not stop at a hit, so the last of several entries with the same id is
        // used.
        if (item.isObject() && item["id"] == wanted) entry = &item;
      }
    }
    // The browser sends just an id; path and format come from the registered entry. A catalog that
    // is no list, or an id that is no string, ends here as well.
    if (!entry) throw Error("NOT_FOUND", "Media must be registered on this host first");
    const bool writable = member(params, "writable").isBool() && params["writable"].asBool();
    // Only an entry registered with writable exactly true permits writes.
    const bool allowed = member(*entry, "writable").isBool() && (*entry)["writable"].asBool();
    // Read-only is the default, and a medium registered as writable may still be attached
    // read-only. Only the opposite wish is refused.
    if (writable && !allowed) throw Error("FORBIDDEN", "This media is registered read-only");
    return complete({"media", "attach", vm, "--device", text(member(params, "device")), "--path",
                     text(member(*entry, "path")), "--format", text(member(*entry, "format")),
                     writable ? "--writable" : "--readonly", "--revision", text(member(params, "revision"))});
  }
  if (name.compare(0, 6, "input.") == 0) {
    static const std::set<std::string> kKinds = {"key", "key-down", "key-up", "move", "button", "wheel"};
    const std::string kind = name.substr(6);
    if (!kKinds.count(kind)) throw invalid("Unknown input operation");
    // Checks that the session holds a lease under this key; whether it is still valid is not
    // tested here. The lease options are then added by `complete`, as input actions are no read
    // operations.
    if (!session.leases.count(key)) throw Error("CONTROL_REQUIRED", "Take control before sending input");
    Words words{"input", kind, vm};
    for (const char* option : {"key", "mode", "x", "y", "button", "state", "steps"}) {
      if (present(params, option)) words.insert(words.end(), {std::string("--") + option, text(params[option])});
    }
    return complete(words);
  }
  throw invalid("Unknown Web operation");
}

}  // namespace

// A name missing from this set counts as a change: network_action then demands a request ID, and
// machine_action adds lease options. A new action that only reads has to be entered here under its
// full name.
bool read_operation(const std::string& action) {
  static const std::set<std::string> kReads = {
      "inventory",      "node.show",        "node.inventory",  "node.resources",       "node.request",
      "node.tasks",     "node.tasks.check", "image.task",      "image.tasks",          "roots",
      "presets",        "capabilities",     "media-catalog",   "record.status",        "list",
      "show",           "storage.list",     "network.show",    "network.nic.list",     "network.list",
      "network.inspect", "network.members", "network.adapters", "network.capabilities", "network.host.inspect",
      "network.forward.list", "host"};
  return kReads.count(action) != 0;
}

// Dispatches by name, and the order matters. Actions that need no data root are answered first;
// then the root, the lease key and the parameters are worked out once, and the image, network and
// storage families are split off by name. What remains goes to machine_action, which rejects
// unknown names.
Json::Value action(Web&, const Json::Value& request, Session& session) {
  const std::string name = text(member(request, "action"));
  if (name == "roots") return roots_command("list", "", false);
  // What the hypervisor of this computer can do, without its host paths.
  if (name == "host") return object({{"acceleration", member(host_inspect(), "acceleration")}});
  if (name == "inventory") return vm_inventory(std::nullopt, false, 15000);
  // Must stand before the test for the "node." prefix, which would otherwise send this action to
  // node_action.
  if (name == "node.inventory") {
    const Json::Value& params = member(request, "params");
    if (!params.isObject() || !params.empty()) {
      throw invalid("Node inventory does not accept host paths or command arguments");
    }
    if (!node_inventory()) throw Error("CAPABILITY_UNAVAILABLE", "Normal node management is unavailable");
    // The argument is a timeout in milliseconds, so the inventory is given 10 seconds.
    return node_inventory()(10000);
  }
  if (name.compare(0, 5, "node.") == 0) return node_action(request);
  // The preset list and the capability catalog are facts of this build:
  // built once, copied into each answer.
  if (name == "presets") {
    static const Json::Value built = presets();
    return built;
  }
  if (name == "capabilities") {
    static const Json::Value built = catalog();
    return built;
  }
  if (name == "media-catalog") {
    Json::Value entries = catalog_media();
    if (entries.isArray()) {
      for (Json::Value& entry : entries) {
        // A hand-edited file may hold something else: it stands for no medium.
        if (!entry.isObject()) continue;
        std::error_code ec;
        const std::string path = text_of(member(entry, "path"));
        // Worked out anew for each request and never written back to the catalog. With the error
        // code, a path that cannot be examined counts as unavailable instead of failing the whole
        // list.
        entry["available"] = !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), ec);
      }
    }
    return entries;
  }
  // A root is named by its id text: any other value names no registered root.
  const Json::Value& root_value = member(request, "root_id");
  const std::string root_id = root_value.isString() ? root_value.asString() : std::string();
  const std::filesystem::path root = registered_root(root_id);
  const std::string vm_id = text(member(request, "vm_id"));
  const std::string key = lease_key(root_id, vm_id);
  Json::Value params = member(request, "params");
  // Omitted parameters become an empty object, so that network_action's test for an object rejects
  // only values of a wrong type.
  if (params.isNull()) params = Json::Value(Json::objectValue);
  if (name.compare(0, 6, "image.") == 0) return image_action(root, root_id, name, request, params);
  if (name.compare(0, 8, "network.") == 0) return network_action(root, name, request, params, session, key);
  // Taken out before machine_action, which would demand a VM id that these actions do not use.
  // "storage.create" is not among them and goes on.
  if (name == "storage.list" || name == "storage.cleanup" || name == "firmware.list" || name == "firmware.cleanup") {
    // The command families answer for themselves (today: not in this build).
    Words words{name.substr(0, name.find('.')), name.substr(name.find('.') + 1)};
    return cli(root, words);
  }
  return machine_action(root, name, request, params, session, key);
}

}  // namespace orvik::web

namespace orvik {

// Replaces whatever was installed before; an empty function makes node actions unavailable again.
// The slot has no lock, so it should be set before requests are served.
void set_web_node_actions(std::function<Json::Value(const Json::Value& request)> actions) {
  web::node_actions() = std::move(actions);
}

void set_web_node_inventory(std::function<Json::Value(int timeout_ms)> inventory) {
  web::node_inventory() = std::move(inventory);
}

}  // namespace orvik
