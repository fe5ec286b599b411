// The local command executor: machine creation, and every command on one
// machine of a local data root, run under the machine's locks.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/commands.h"
#include "frontend/cli/commands/leftovers.h"
#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/push/push.h"
#include "frontend/network/network.h"
#include "frontend/node/resources.h"
#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/runtime/neighbours.h"
#include "frontend/store/config.h"
#include "frontend/store/disk_create.h"
#include "frontend/store/disks.h"
#include "frontend/store/machine.h"
#include "frontend/store/node.h"
#include "frontend/store/presets.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/native/opener.h"
#include "frontend/ui/viewer/recording.h"
#include "frontend/web/web.h"
#include "frontend/cli/tray.h"
#include "system/firmware.h"

namespace fs = std::filesystem;

namespace orvik::commands {

namespace {

constexpr int kStatusTimeoutMs = 1500;
constexpr std::uint64_t kMaxDiskMib = 16777216;  // 16 TiB
constexpr std::uint64_t kMib = 1048576;
constexpr std::uint64_t kRecordingLimit = 50000000;

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }


std::uint64_t revision_of(const Json::Value& config) {
  const Json::Value& revision = member(config, "config_revision");
  return revision.isIntegral() && (revision.isUInt64() || revision.asInt64() >= 0) ? revision.asUInt64() : 0;
}

// One call of the executor on one machine.
struct Command {
  Store& store;
  Args& args;
  const std::string& request_id;
  Json::Value config;
  std::string vm_id;
  fs::path dir;

  void guard(const Json::Value& value) const {
    if (args.guard) args.guard(store, value);
  }
};

// The value of the path option `name` made absolute; an empty value names
// no file (made absolute it would be the working directory).
std::string absolute_text(const Args& args, const char* name) {
  const std::string path = args.get(name, "");
  if (path.empty()) throw invalid(std::string("--") + name + " must not be empty");
  return utf8(fs::absolute(fs::u8path(path)));
}

// Sends one operation to the machine's runtime supervisor and returns the
// data of its answer.
Json::Value runtime_request(const Command& c, Json::Value request) {
  request["vm_id"] = c.vm_id;
  request["root_id"] = member(c.store.record, "root_id");
  request["request_id"] = c.request_id;
  if (c.args.has("session-id")) {
    request["session_id"] = c.args.get("session-id", "");
    request["epoch"] = Json::Value(Json::UInt64(c.args.number("epoch", 0)));
  }
  const std::uint64_t timeout = c.args.number("timeout", 15000);
  const Json::Value answer = rpc(endpoint(c.store.root, c.vm_id), request, static_cast<int>(timeout));
  if (member(answer, "ok").isBool() && answer["ok"].asBool()) return member(answer, "data");
  const Json::Value& error = member(answer, "error");
  Json::Value details = member(error, "details");
  if (details.isNull()) details = Json::Value(Json::objectValue);
  throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
}

// ---- Creation ----

// A name as the configuration file keeps it: the JSON writer replaces each
// byte that is not valid UTF-8 with U+FFFD, so names that differ only there
// are one stored name.
Json::Value stored_name(const Json::Value& name) { return name.isString() ? decode(encode(name)) : name; }

// Refuses `name` when a machine of the data root other than `vm_id` has it.
// The caller holds the data root's "operations.lock".
// ALREADY_EXISTS when a machine of `configs` other than `vm_id` has the name
// `name` takes when it is stored.
void require_unique_name(const std::vector<Json::Value>& configs, const Json::Value& name, const std::string& vm_id) {
  const Json::Value stored = stored_name(name);
  for (const Json::Value& existing : configs) {
    if (member(existing, "name") == stored && member(existing, "vm_id") != Json::Value(vm_id)) {
      throw Error("ALREADY_EXISTS", "VM name already exists");
    }
  }
}

void require_unique_name(const Store& store, const Json::Value& name, const std::string& vm_id) {
  require_unique_name(store.configs(), name, vm_id);
}

Json::Value create_machine(Store& store, Args& args, const std::string& vm_id) {
  // The answer is not used: the registered roots need no inspection.
  roots_command("register", utf8(store.root), false, false);
  FileLock operations(store.root / "operations.lock", true);
  // One listing serves both: the machine directories of creations that died
  // before their configuration was written (no creation is at work while
  // this lock is held) are removed, and the name is checked against the
  // configurations, which those directories never held.
  std::vector<std::string> bare;
  static const std::vector<const char*> identity = {"vm_id", "name"};
  const std::vector<Json::Value> listed = store.configs(nullptr, &bare, &identity);
  remove_abandoned_machines(store, bare);
  store::check_vm_name(args.word(1));
  const Json::Value name = stored_name(Json::Value(args.word(1)));
  require_unique_name(listed, name, vm_id);
  Json::Value config = preset(args.get("preset", default_preset()));
  config["vm_id"] = vm_id;
  config["name"] = name;
  config["config_revision"] = 1;
  if (args.has("execution")) config["execution"] = args.get("execution", "");
  if (args.has("memory-mib")) config["memory_mib"] = Json::Value(Json::UInt64(args.number("memory-mib", 0)));
  if (args.has("cpu")) config["cpu"]["model"] = args.get("cpu", "");
  if (args.has("cpus")) config["cpu"]["count"] = Json::Value(Json::UInt64(args.number("cpus", 0)));
  validate(config);

  const fs::path dir = store.vm_dir(vm_id);
  store::create_private_directories(dir);
  FileLock operation(dir / "operation.lock", false);
  const std::string preset_id = text_of(member(member(config, "preset"), "id"));
  const std::uint64_t fallback = preset_id == "dos"           ? 64
                                 : preset_id == "win9x"       ? 2048
                                 : preset_id == "traditional" ? 10240
                                                              : 32768;
  const std::uint64_t disk_mib = args.number("disk-mib", fallback);
  if (disk_mib > kMaxDiskMib) throw invalid("Disk exceeds 16 TiB");
  if (disk_mib != 0) {
    const fs::path disk = dir / "disks" / "disk0.qcow2";
    install_disk_engine();
    create_disk(store, disk, disk_mib * kMib, "qcow2");
    remember_disk(store, vm_id, disk, "qcow2", disk_mib * kMib);
    config["media"]["disk0"] =
        object({{"ownership", "internal"}, {"path", "disks/disk0.qcow2"}, {"format", "qcow2"}, {"readonly", false}});
  }
  prepare_firmware(store, config);
  std::unique_ptr<FileLock> media = media_transaction(false);
  save_json(dir / "config.json", config);
  return config;
}

// ---- Start and power ----

Json::Value start(Command& c) {
  roots_command("register", utf8(c.store.root), false, false);
  FileLock operation(c.dir / "operation.lock", true);
  if (entry_exists(c.dir / "deletion.json")) throw Error("NOT_FOUND", "VM was deleted");
  const Json::Value config = read_json(c.dir / "config.json");
  c.guard(config);
  const std::uint64_t timeout = c.args.number("timeout", 30000);
  // A supervisor that holds the runtime lock of a running machine answers
  // for it. One whose machine is stopping (or no longer answers) is waited
  // for within this start's time: its snapshot is never this start's run.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!lock_available(c.dir / "runtime.lock")) {
    Json::Value status = c.store.status(config, kStatusTimeoutMs);
    if (member(status, "state") == Json::Value("running")) return status;
    if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    if (std::chrono::steady_clock::now() >= *deadline) {
      throw Error("OPERATION_BUSY", "Another operation holds this instance lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (member(config, "execution") == Json::Value("required")) {
    const Json::Value host = host_inspect();
    const Json::Value& acceleration = member(host, "acceleration");
    if (std::string(orvik_guest_arch()) != "x86_64" ||
        member(member(acceleration, "host_available"), "whpx") != Json::Value(true)) {
      throw Error("ACCEL_UNAVAILABLE", "whpx initialization failed; no software fallback performed",
                  acceleration.isObject() ? acceleration : Json::Value(Json::objectValue));
    }
  }
  validate(config);
  const Json::Value& media = member(config, "media");
  if (media.isObject()) {
    for (const std::string& key : media.getMemberNames()) media_path(c.store, config, media[key]);
  }
  Child runtime({"__runtime", "--root", utf8(c.store.root), "--vm", c.vm_id, "--request-id", c.request_id},
                c.dir / "logs" / "runtime.log", true);
  // The wait for an earlier run's end counts against the same time.
  if (!deadline) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (std::chrono::steady_clock::now() >= *deadline) {
      throw Error("OUTCOME_UNKNOWN", "Start is still pending; query the same request or VM",
                  object({{"vm_id", c.vm_id}}));
    }
    if (!runtime.alive()) {
      Json::Value record;
      if (entry_exists(c.dir / "runtime.json")) record = read_json(c.dir / "runtime.json");
      throw start_failure(record, c.vm_id, c.request_id, c.dir / "logs" / "engine.log", runtime.exit_code());
    }
    if (!lock_available(c.dir / "runtime.lock")) {
      Json::Value status = c.store.status(config, kStatusTimeoutMs);
      if (member(status, "state") == Json::Value("running")) return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// ---- Runtime operation words ----

Json::Value screen(const Command& c) {
  Json::Value request = object({{"op", "screen." + c.args.word(1)}});
  if (c.args.has("output")) request["output"] = absolute_text(c.args, "output");
  return runtime_request(c, request);
}

Json::Value control(const Command& c) {
  Json::Value request = object({{"op", "control." + c.args.word(1)}});
  if (c.args.has("owner-kind")) request["owner_kind"] = c.args.get("owner-kind", "");
  return runtime_request(c, request);
}

Json::Value record_start(const Command& c) {
  // No supervisor holds the runtime lock of a stopped machine: nothing could
  // answer the request, and waiting out the time-out would only hide why.
  if (lock_available(c.dir / "runtime.lock")) {
    throw Error("NOT_RUNNING", "VM is stopped; start it before recording", object({{"vm_id", c.vm_id}}));
  }
  Json::Value request = object({{"op", "record.start"}});
  for (const char* name : {"width", "height", "fps", "bitrate"}) {
    if (!c.args.has(name)) continue;
    const std::uint64_t value = c.args.number(name, 0);
    if (value > kRecordingLimit) throw invalid("Recording parameter too large");
    request[name] = Json::Value(Json::UInt(value));
  }
  if (c.args.has("output")) request["output"] = absolute_text(c.args, "output");
  return runtime_request(c, request);
}

Json::Value input(const Command& c) {
  Json::Value request = object({{"op", "input." + c.args.word(1)}});
  for (const char* name : {"key", "mode", "button", "state"}) {
    if (c.args.has(name)) request[name] = c.args.get(name, "");
  }
  static const std::regex integer("-?[0-9]{1,8}");
  for (const char* name : {"x", "y", "steps"}) {
    if (!c.args.has(name)) continue;
    const std::string text = c.args.get(name, "");
    if (!std::regex_match(text, integer)) throw invalid("Invalid input integer");
    request[name] = Json::Value(Json::Int(std::stol(text)));
  }
  return runtime_request(c, request);
}

// ---- Configuration readers ----

Json::Value show(const Command& c) {
  return object({{"config", c.config},
                 {"runtime", c.store.status(c.config, kStatusTimeoutMs)},
                 {"ref", local_vm_ref(c.vm_id)},
                 {"root_id", member(c.store.record, "root_id")},
                 {"placement_revision", 1},
                 {"location", "local"}});
}

Json::Value config_validate(const Command& c) {
  const Json::Value document = c.args.has("file") ? c.args.document() : c.config;
  validate(document);
  return object({{"valid", true}, {"config_revision", member(document, "config_revision")}});
}

// ---- Changes ----

void delete_machine(Command& c, const Json::Value& config, Json::Value& result) {
  std::unique_ptr<FileLock> media = media_transaction(false);
  const Json::Value recording = runtime_deps::recording_status(c.store, object({{"vm_id", c.vm_id}}));
  if (recording_active(text_of(member(recording, "state")))) {
    throw Error("RECORDING_BUSY", "Wait for the recording to finish before deleting this instance");
  }
  c.guard(config);
  remove_abandoned_deletions(c.store, c.vm_id);
  // The display and network channels of runs whose supervisor or broker
  // was killed; the runtime lock this change holds means none of the
  // machine's engines runs.
  sweep_machine_channels(c.dir);
  const std::string deletion_id = "deleted-" + uuid();
  const fs::path retained = c.store.root / "retained" / deletion_id;
  store::create_private_directories(retained);
  const Json::Value record = object({{"deletion_id", deletion_id},
                                     {"vm_id", c.vm_id},
                                     {"deleted_at", timestamp()},
                                     {"config", config},
                                     {"disk_policy", "All instance files retained; external files untouched"}});
  save_json(retained / "retention.json", record);
  save_json(c.dir / "deletion.json", record);
  result = object({{"vm_id", c.vm_id},
                   {"deletion_id", deletion_id},
                   {"retained_path", utf8(c.dir)},
                   {"retention_manifest", utf8(retained / "retention.json")}});
}

Json::Value attachment(const Args& args, const Json::Value& device, const Store& store, const Json::Value& config);

Json::Value commit_vm_change(Command& c, const Json::Value& current, Json::Value next, std::uint64_t revision) {
  std::unique_ptr<FileLock> media = media_transaction(false);
  if (c.args.word(0) == "media" && c.args.words.size() > 1 && c.args.words[1] == "attach" && c.args.has("asset")) {
    // The retained disk is looked at again under the media lock: another
    // machine may have changed or taken it since the entry was built.
    const std::string id = c.args.get("device", "");
    Json::Value again;
    try {
      again = attachment(c.args, device_by_id(current, id), c.store, current);
    } catch (const Error&) {
      throw Error("MEDIA_REFERENCE_CHANGED", "Retained media changed before commit");
    }
    if (again != member(member(next, "media"), id)) {
      throw Error("MEDIA_REFERENCE_CHANGED", "Retained media changed before commit");
    }
  }
  next["config_revision"] = Json::Value(Json::UInt64(revision + 1));
  next = network_prepare_pci_layout(next);
  network_validate_pci_transition(current, next);
  validate(next);
  const bool allow_lan = c.args.has("allow-lan");
  if (member(next, "network") != member(current, "network") ||
      member(next, "schema_version") != member(current, "schema_version")) {
    network_validate_store_config(c.store, current, next, allow_lan);
  }
  const Json::Value& media_entries = member(next, "media");
  if (media_entries.isObject()) {
    for (const std::string& key : media_entries.getMemberNames()) media_path(c.store, next, media_entries[key]);
  }
  c.guard(current);
  if (store::is_int(member(next, "schema_version"), 2)) {
    // Written together with the data root's address reservations as one
    // transaction that a repetition of this request completes after a crash.
    network_commit_config(c.store, current, next, c.request_id, allow_lan);
  } else {
    save_json(c.dir / "config.json", next);
  }
  return next;
}

void config_apply(Command& c, const Json::Value& current, Json::Value& next) {
  if (!c.args.has("file")) throw invalid("Config apply requires --file");
  next = c.args.document();
  if (member(next, "vm_id") != member(current, "vm_id") || member(next, "preset") != member(current, "preset") ||
      member(member(next, "firmware"), "bundle") != member(member(current, "firmware"), "bundle")) {
    throw invalid("VM identity, preset provenance and pinned firmware cannot be replaced by config apply");
  }
}

void device_change(Command& c, const Json::Value& current, Json::Value& next) {
  const std::string operation = c.args.word(1);
  if (operation != "add" && operation != "update" && operation != "remove") {
    throw invalid("Unknown device operation");
  }
  if (operation == "remove") {
    const std::string id = c.args.get("device", "");
    device_by_id(current, id);
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& device : member(current, "devices")) {
      if (member(device, "id") != Json::Value(id)) kept.append(device);
    }
    next["devices"] = kept;
    // Reading through member() keeps a configuration without media free of
    // an invented "media" member.
    if (member(next, "media").isObject()) next["media"].removeMember(id);
    return;
  }
  if (!c.args.has("file")) throw invalid("Device description requires --file");
  const Json::Value description = c.args.document();
  // A description that is not an object has no id; the validation of the
  // changed configuration refuses it.
  const Json::Value id = description.isObject() ? member(description, "id") : Json::Value();
  const Json::Value key = id.isString() ? id : Json::Value("");
  bool found = false;
  Json::Value devices(Json::arrayValue);
  for (const Json::Value& device : member(next, "devices")) {
    if (member(device, "id") == key) {
      found = true;
      devices.append(operation == "update" ? description : device);
    } else {
      devices.append(device);
    }
  }
  if (operation == "add") {
    if (found) throw Error("ALREADY_EXISTS", "Device ID already exists");
    devices.append(description);
  } else if (!found) {
    throw Error("NOT_FOUND", "Device not found");
  }
  next["devices"] = devices;
}

// A new disk image for an empty hard-disk device, attached to it.
void storage_create(Command& c, const Json::Value& current, Json::Value& next) {
  const Json::Value device = device_by_id(current, c.args.get("device", ""));
  if (member(device, "kind") != Json::Value("disk")) {
    throw invalid("Disk creation requires a hard disk device");
  }
  const std::string id = member(device, "id").asString();
  if (member(current, "media").isObject() && current["media"].isMember(id)) {
    throw Error("ALREADY_EXISTS", "Eject the existing medium before creating a disk");
  }
  const std::uint64_t disk_mib = c.args.number("disk-mib", 0);
  if (disk_mib == 0 || disk_mib > kMaxDiskMib) throw invalid("Disk size must be 1..16777216 MiB");
  const std::string format = c.args.get("format", "");
  if (format != "raw" && format != "qcow2") throw invalid("Explicit disk format required");
  const std::filesystem::path relative = std::filesystem::path("disks") / ("disk-" + uuid() + "." + format);
  const std::filesystem::path absolute = c.dir / relative;
  install_disk_engine();
  create_disk(c.store, absolute, disk_mib * kMib, format);
  remember_disk(c.store, c.vm_id, absolute, format, disk_mib * kMib);
  next["media"][id] = object({{"ownership", "internal"},
                              {"path", relative.string()},
                              {"format", format},
                              {"readonly", false}});
}

// ---- Media ----

// The medium entry the line's options describe for `device`: a retained
// disk of this machine (--asset) or an external file (--path, --format).
Json::Value attachment(const Args& args, const Json::Value& device, const Store& store, const Json::Value& config) {
  const bool readonly = args.has("readonly");
  const bool writable = args.has("writable");
  const bool cdrom = member(device, "kind") == Json::Value("cdrom");
  if (args.has("asset")) {
    if (args.has("path") || args.has("format") || !args.has("asset-revision") || readonly == writable) {
      throw invalid(
          "Asset attachment requires --asset-revision and exactly one of --readonly/--writable, without a file path "
          "or format");
    }
    Json::Value entry =
        retained_media_attachment(store, config, args.get("asset", ""), args.get("asset-revision", ""), readonly);
    if (cdrom && !readonly) throw invalid("CD media must be read-only");
    return entry;
  }
  if (args.has("asset-revision")) throw invalid("--asset-revision requires --asset");
  if (!args.has("path") || !args.has("format")) throw invalid("Media requires --path and explicit --format");
  if (readonly && writable) throw invalid("Choose readonly or writable");
  return object({{"path", absolute_text(args, "path")},
                 {"ownership", "external"},
                 {"format", args.get("format", "")},
                 {"readonly", cdrom || !writable}});
}

// `media attach` or `media eject` of a running machine: the runtime
// supervisor changes the engine's drive and the configuration together.
Json::Value media_runtime_change(Command& c, const Json::Value& current) {
  if (c.args.has("asset")) {
    throw Error("REQUIRES_STOPPED", "Retained disk attachment requires a stopped VM", Json::Value(Json::objectValue));
  }
  const std::string word = c.args.word(1);
  Json::Value request = object({{"op", "media." + word},
                                {"device", c.args.get("device", "")},
                                {"revision", Json::Value(Json::UInt64(c.args.number("revision", 0)))}});
  if (word == "attach") {
    request["media"] = attachment(c.args, device_by_id(current, c.args.get("device", "")), c.store, current);
  }
  return runtime_request(c, request);
}

// `media attach` or `media eject` of a stopped machine, into `next`.
void media_change(Command& c, const Json::Value& current, Json::Value& next) {
  const Json::Value device = device_by_id(current, c.args.get("device", ""));
  const std::string id = member(device, "id").asString();
  const std::string& word = c.args.word(1);
  if (word == "attach") {
    next["media"][id] = attachment(c.args, device, c.store, current);
  } else if (word == "eject") {
    if (member(next, "media").isObject()) next["media"].removeMember(id);
  } else {
    throw Error("INVALID_ARGUMENT", "Unknown media operation", Json::Value(Json::objectValue));
  }
}

// `media catalog VM`: the retained disks this machine may attach.
Json::Value media_catalog(Command& c) {
  for (const auto& [name, value] : c.args.options) {
    if (name != "root" && name != "json" && name != "request-id" && name != "timeout") {
      throw invalid("Media catalog does not accept --" + name);
    }
  }
  if (c.args.words.size() != 3) throw invalid("Use media catalog VM_REF");
  Json::Value placement = vm_placement_metadata(c.store, c.config);
  placement["vm_id"] = c.vm_id;
  return node_vm_local_resources(c.store, c.config, vm_target_binding(placement))["retained_media"];
}

Json::Value run_vm_change(Command& c) {
  std::unique_ptr<FileLock> network = network_transaction(c.store, false);
  FileLock operation(c.dir / "operation.lock", false);
  network_require_settled(c.store, Json::Value(), c.request_id);
  // An earlier change under this request id that went through a network
  // configuration transaction answers with what it wrote, finished first
  // when it was interrupted; the edit is not applied again.
  const Json::Value recorded = network_recover_config_commit(c.store, c.request_id);
  if (!recorded.isNull()) return recorded;
  if (entry_exists(c.dir / "deletion.json")) throw Error("NOT_FOUND", "VM was deleted");
  const Json::Value current = read_json(c.dir / "config.json");
  c.guard(current);
  const std::string& word = c.args.word(0);
  if (!lock_available(c.dir / "runtime.lock")) {
    if (word == "media") return media_runtime_change(c, current);
    const Json::Value status = c.store.status(current, kStatusTimeoutMs);
    if (member(member(status, "control"), "held") == Json::Value(true)) {
      throw Error("CONTROL_BUSY", "Active controller owns this VM");
    }
    throw Error("REQUIRES_STOPPED", "This operation requires a stopped VM");
  }
  FileLock runtime(c.dir / "runtime.lock", false);
  if (word == "delete") {
    Json::Value result;
    delete_machine(c, current, result);
    return result;
  }
  const std::uint64_t revision = c.args.number("revision", 0);
  if (revision != revision_of(current)) {
    throw Error("CONFIG_CONFLICT", "Expected current --revision",
                object({{"current_revision", member(current, "config_revision")}}));
  }
  Json::Value next = current;
  std::optional<FileLock> names;
  const std::string second = c.args.words.size() > 1 ? c.args.words[1] : std::string();
  if (word == "storage" && second == "create") {
    storage_create(c, current, next);
  } else if (word == "config" && second == "apply") {
    config_apply(c, current, next);
    if (member(next, "name").isString()) next["name"] = stored_name(next["name"]);
    if (member(next, "name") != member(current, "name")) {
      if (member(next, "name").isString()) store::check_vm_name(next["name"].asString());
      // A new name is checked and written under the lock that makes the
      // name check of a creation atomic, so two machines never share one.
      names.emplace(c.store.root / "operations.lock", true);
      require_unique_name(c.store, member(next, "name"), c.vm_id);
    }
  } else if (word == "device") {
    device_change(c, current, next);
  } else if (word == "media") {
    media_change(c, current, next);
  } else {
    throw invalid("Unknown command");
  }
  return commit_vm_change(c, current, next, revision);
}

}  // namespace

Error start_failure(const Json::Value& runtime_record, const std::string& vm_id, const std::string& request_id,
                    const fs::path& engine_log, int exit_code) {
  // A supervisor that died before writing its own record leaves the record
  // of an earlier run in place: that record says nothing about this start.
  const Json::Value record =
      member(runtime_record, "start_request_id") == Json::Value(request_id) ? runtime_record : Json::Value();
  const Json::Value& code = member(record, "error_code");
  const Json::Value& reason = member(record, "reason");
  return Error(code.isString() ? code.asString() : "START_FAILED",
               reason.isString() ? reason.asString() : "Runtime exited during startup; inspect logs",
               object({{"vm_id", vm_id},
                       {"runtime_id", member(record, "runtime_id")},
                       {"cause", member(record, "error_details")},
                       {"log", utf8(engine_log)},
                       {"exit_code", exit_code}}));
}

Json::Value device_by_id(const Json::Value& config, const std::string& id) {
  for (const Json::Value& device : member(config, "devices")) {
    if (member(device, "id") == Json::Value(id)) return device;
  }
  throw Error("NOT_FOUND", "Device not found");
}

// The web viewer: the browser access service's page of the machine, opened
// in the user's browser. The data root must be a registered, available root
// of this user (the service serves only those); a service that is off is
// switched on with its default scope and port.
Json::Value view_web(Command& c) {
  const Json::Value root_id = member(c.store.record, "root_id");
  bool registered = false;
  const Json::Value listing = roots_command("list", "", false);
  for (const Json::Value& root : member(listing, "roots")) {
    if (member(root, "root_id") != root_id || !root_id.isString() || member(root, "available") != Json::Value(true) ||
        !member(root, "path").isString()) {
      continue;
    }
    std::error_code error;
    if (std::filesystem::equivalent(std::filesystem::path(root["path"].asString()), c.store.root, error)) {
      registered = true;
    }
  }
  if (!registered) throw Error("ROOT_NOT_REGISTERED", "Register this portable directory explicitly before Web access");
  Json::Value status = web_command("status", Json::Value(Json::objectValue));
  if (member(status, "enabled") != Json::Value(true)) status = web_command("enable", Json::Value(Json::objectValue));
  const Json::Value& urls = member(status, "urls");
  if (member(status, "state") != Json::Value("listening") || !urls.isArray() || urls.empty() || !urls[0].isString()) {
    throw Error("WEB_UNAVAILABLE", "Web service is not ready");
  }
  const std::string url = urls[0].asString() + "#" + root_id.asString() + "/" + c.vm_id;
  try {
    open_web_address(url);
  } catch (const Error&) {
    throw Error("VIEWER_FAILED", "Cannot open the system browser", object({{"url", url}}));
  }
  ensure_tray();
  return object({{"vm_id", c.vm_id},
                 {"viewer", "web"},
                 {"url", url},
                 {"mode", "read_only"},
                 {"password_command", "orvik web password show"}});
}

// view VM [--viewer sdl|web]: starts the native viewer detached and
// forgets it, or opens the browser access service's page.
Json::Value view(Command& c) {
  const std::string viewer = c.args.get("viewer", "sdl");
  if (viewer == "web") return view_web(c);
  if (viewer != "sdl") throw Error("INVALID_ARGUMENT", "Viewer must be sdl or web");
  Child child({"__viewer", "--root", utf8(c.store.root), "--vm", c.vm_id}, c.dir / "logs" / "viewer.log", true);
  return object({{"vm_id", c.vm_id}, {"viewer", "sdl"}, {"viewer_pid", Json::UInt(child.process_id())},
                 {"mode", "read_only"}});
}

Json::Value execute(Store& store, Args& args, const std::string& request_id, const std::string& vm_id) {
  const std::string& w = args.word(0);
  if (w == "cloud") return cloud_command(store, args, request_id);
  if (w == "create") return create_machine(store, args, vm_id);

  static const char* const at_two[] = {"config", "device", "media", "screen", "input", "control", "record", "storage"};
  std::size_t position = 1;
  for (const char* word : at_two) {
    if (w == word) position = 2;
  }
  Command c{store, args, request_id, store.resolve(args.word(position)), "", {}};
  c.guard(c.config);
  c.vm_id = text_of(member(c.config, "vm_id"));
  c.dir = store.vm_dir(c.vm_id);
  const std::string s = args.words.size() > 1 ? args.words[1] : std::string();

  if (w == "show") return show(c);
  if (w == "view") return view(c);
  if (w == "record" && s == "status") return runtime_deps::recording_status(store, object({{"vm_id", c.vm_id}}));
  if (w == "record" && s == "stop") return runtime_deps::recording_stop(store, c.config, args.get("recording-id", ""));
  if (w == "start") return start(c);
  if (w == "shutdown" || w == "poweroff" || w == "reset" || w == "reboot") {
    return runtime_request(c, object({{"op", w}}));
  }
  if (w == "screen") return screen(c);
  if (w == "control") return control(c);
  if (w == "record" && s == "start") return record_start(c);
  if (w == "input") return input(c);
  if (w == "config" && s == "show") return c.config;
  if (w == "config" && s == "resources") {
    if (args.words.size() != 3) throw invalid("Use config resources VM_REF");
    for (const auto& [name, value] : args.options) {
      if (name != "root" && name != "json" && name != "request-id" && name != "timeout") {
        throw invalid("Settings resources do not accept --" + name);
      }
    }
    Json::Value placement = vm_placement_metadata(store, c.config);
    placement["vm_id"] = c.vm_id;
    return node_vm_local_resources(store, c.config, vm_target_binding(placement));
  }
  if (w == "config" && s == "validate") return config_validate(c);
  if (w == "device" && s == "list") return member(c.config, "devices");
  if (w == "media" && s == "list") return member(c.config, "media");
  if (w == "media" && s == "catalog") return media_catalog(c);
  return run_vm_change(c);
}

}  // namespace orvik::commands
