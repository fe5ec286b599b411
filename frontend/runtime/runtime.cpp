/*
 * Supervises one machine's engine for the length of a run. runtime_main builds a Runtime, whose
 * constructor takes the locks and starts the engine, then serves the endpoint until the engine is
 * no longer alive and has finish() write the outcome. The steps share `record`, which is extended
 * in memory and reaches runtime.json only through save_record(). Order carries the design: the
 * runtime lock comes before the sweep and the first record, channel names are noted before an
 * engine can open them, and the engine is gone before its frame channel is removed.
 */
#include "frontend/runtime/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/platform/rpc.h"
#include "frontend/runtime/ymp.h"
#include "frontend/store/machine.h"

namespace orvik {

namespace {

// The format must hold exactly one %s, for the error's text; the newline is added here.
void report(const char* format, const std::exception& error) {
  std::fprintf(stderr, format, error.what());
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

// Failures before the first save_record() leave no trace in runtime.json; later ones are recorded
// as "failed" and rethrown. A constructor that throws gets no destructor call, so the handler
// below does that teardown itself.
Runtime::Runtime(const std::filesystem::path& root, const std::string& vm, const std::string& request_id)
    : store(root, true) {
  config = store.resolve(vm);
  // The runtime is started with the machine's identifier. A name that only
  // resolves to some machine would put that machine's record, locks and
  // endpoint under a directory and identity that are not its own.
  if (text_of(member(config, "vm_id")) != vm)
    throw Error("NOT_FOUND", "Virtual machine not found", object({{"target", vm}}));
  vm_dir = store.vm_dir(vm);
  // Held before runtime.json is first written, so this start cannot overwrite the record of a
  // runtime that still owns the machine.
  runtime_lock = std::make_unique<FileLock>(vm_dir / "runtime.lock", true);
  // What the machine's earlier engines left when their supervisor was
  // killed (and the broker channels of a run whose broker was killed too):
  // no engine of this machine runs while the lock is held.
  try {
    sweep_machine_channels(vm_dir);
  } catch (const std::exception& error) {
    report("Display leftovers not removed: %s", error);
  }
  runtime_id = "run-" + uuid();
  vm_id = vm;
  // Starting from an empty object drops fields of an earlier run, such as engine_pid, ended_at or
  // error_code.
  record = Json::Value(Json::objectValue);
  record["vm_id"] = vm_id;
  record["root_id"] = member(store.record, "root_id");
  record["runtime_id"] = runtime_id;
  record["start_request_id"] = request_id;
  record["state"] = "starting";
  record["started_at"] = timestamp();
  save_record();

  // Declared outside the try block so that the lock is still held while the handler cleans up the
  // network and writes the failed record.
  std::unique_ptr<FileLock> network_lock;
  try {
    network_lock = runtime_deps::network_transaction(store, true);
    start(request_id);
  } catch (const std::exception& failure) {
    // The engine goes first, because cleanup_frame() removes the channel only when no engine is
    // alive.
    engine.reset();
    cleanup_network();
    cleanup_frame();
    record["state"] = "failed";
    record["reason"] = failure.what();
    if (const auto* error = dynamic_cast<const Error*>(&failure)) {
      record["error_code"] = error->code.empty() ? std::string("START_FAILED") : error->code;
      record["error_details"] = error->details;
    } else {
      record["error_code"] = "START_FAILED";
    }
    // A record that cannot be written is only reported, so the caller still receives the failure
    // that stopped the start.
    try {
      save_record();
    } catch (const std::exception& error) {
      report("Runtime record not written: %s", error);
    }
    throw;
  }
}

// Runs under the constructor's network lock and undoes nothing itself: whatever it acquires is
// kept in members, and any exception goes to the constructor's handler.
void Runtime::start(const std::string& request_id) {
  // Reading through a const reference gives null for a missing key, where the non-const operator
  // would insert the key into the configuration.
  const Json::Value& cfg = config;
  const bool paused_start = cfg["schema_version"].isIntegral() && cfg["schema_version"].asInt64() == 2;

  runtime_deps::network_require_settled(store, config, "");
  if (paused_start) {
    runtime_deps::network_validate_store_config(store, config, config);
    runtime_deps::network_save_reservations(store, config);
  }

  const std::filesystem::path user_dir = runtime_deps::per_user_dir();
  // Named by root_id and vm_id instead of by location, so a copied root that kept its identifiers
  // contends for the same lock although its runtime.lock is another file.
  instance_lock = std::make_unique<FileLock>(
      user_dir / "runtime-locks" / (text_of(member(store.record, "root_id")) + "-" + vm_id + ".lock"), false);

  const Json::Value& media = cfg["media"];
  if (media.isObject()) {
    for (const std::string& device : media.getMemberNames()) {
      const Json::Value& entry = media[device];
      // Only an explicit true skips the lock; a missing or non-boolean "readonly" is treated as
      // writable.
      if (entry["readonly"].isBool() && entry["readonly"].asBool()) continue;
      const std::filesystem::path file = media_path(store, config, entry);
      std::string identity = writable_file_identity(file);
      std::unique_ptr<FileLock> lock;
      try {
        lock = std::make_unique<FileLock>(user_dir / "media-locks" / (identity + ".lock"), false);
      } catch (const Error& error) {
        // Only a busy lock means that the image is in use; other errors pass through unchanged.
        if (error.code != "OPERATION_BUSY") throw;
        Json::Value details(Json::objectValue);
        details["device"] = device;
        throw Error("MEDIA_IN_USE", "Writable image is already held by another VM", details);
      }
      // Kept in a member, so the image stays locked for the whole run and is let go if a later
      // step throws.
      media_locks[device] = {std::move(identity), std::move(lock)};
    }
  }

  const Json::Value backends = runtime_deps::network_backend_prepare(store, config, runtime_id);
  note_network_channels(backends);
  const Json::Value interfaces = runtime_deps::network_interfaces(config);
  for (const Json::Value& nic : interfaces) {
    // Remembers that the broker has something to release at the end. Disabled and "nat" cards do
    // not count.
    if (nic["enabled"].isBool() && nic["enabled"].asBool() && nic["mode"] != Json::Value("nat")) managed_links = true;
  }

  std::vector<std::string> args = engine_args(store, config, backends);
  // The guest stays paused until "cont" below, so links configured as disconnected are already
  // down when it first runs.
  if (paused_start) args.push_back("-S");

  // Noted before the engine exists, so a runtime killed from here on leaves the next start a
  // channel to sweep. The record entry is what cleanup_frame() goes by.
  note_frame_channel(vm_dir, runtime_id);
  record["frame_channel"] = frame_channel_name(runtime_id);
  const Json::Value& firmware = cfg["firmware"];
  const std::string bundle = text_of(member(firmware, "bundle"));
  engine_program = executable().filename().string();
  engine = std::make_unique<Ymp>(store.root / "resources", args, vm_dir / "logs" / "engine.log",
                                 record["frame_channel"].asString(), bundle);

  for (const Json::Value& nic : interfaces) {
    if (!(nic["enabled"].isBool() && nic["enabled"].asBool())) continue;
    if (nic["link_state"] != Json::Value("disconnected")) continue;
    Json::Value arguments(Json::objectValue);
    arguments["name"] = runtime_deps::network_engine_device_id(config, nic);
    arguments["up"] = false;
    engine->command("set_link", arguments, kEngineCommandMs);
  }
  if (paused_start) engine->command("cont", Json::Value(Json::objectValue), kEngineCommandMs);

  // Changed in memory only. The file says "running" once the status query and publish() have
  // succeeded; if either throws, it goes from "starting" straight to "failed".
  record["state"] = "running";
  record["engine_pid"] = Json::UInt(engine->pid());
  engine_status = engine->command("query-status", Json::Value(Json::objectValue), kEngineCommandMs);
  publish();
  save_record();
}

Runtime::~Runtime() {
  try {
    // Moving the client out empties the member, so engine_alive() is false by the time
    // cleanup_frame() decides about the channel.
    std::unique_ptr<Ymp> client = std::move(engine);
    client.reset();
  } catch (...) {
  }
  cleanup_network();
  cleanup_frame();
}

void Runtime::save_record() { save_json(vm_dir / "runtime.json", record); }

bool Runtime::engine_alive() const { return engine && engine->alive(); }

void Runtime::cleanup_network() noexcept {
  if (managed_links) {
    try {
      runtime_deps::network_backend_release(store, runtime_id, vm_id);
    } catch (const std::exception& error) {
      report("Network release needs reconciliation: %s", error);
    } catch (...) {
    }
    // Cleared even when the release failed, so a repeated call does not ask again. The channel
    // names below are forgotten only after their removal succeeded.
    managed_links = false;
  }
  // A broker that released the channels removed them; one that was killed
  // left them, and no engine of this run uses them any more.
  try {
    std::vector<std::string> names;
    for (const std::string& nic : network_channels.getMemberNames()) names.push_back(network_channels[nic].asString());
    remove_network_channels(names);
    network_channels = Json::Value(Json::objectValue);
  } catch (const std::exception& error) {
    report("Network channels not removed: %s", error);
  }
}

// Picks the channel names out of the backend arguments: "orvik,id=n1,channel=abc" yields "abc".
// Everything after the marker is taken, so the channel has to be the last option. Texts that do
// not begin with "orvik," are skipped.
void Runtime::note_network_channels(const Json::Value& backends) {
  static const std::string marker = ",channel=";
  bool noted = false;
  for (const std::string& nic : backends.getMemberNames()) {
    const std::string text = text_of(backends[nic]);
    const std::size_t at = text.find(marker);
    if (text.rfind("orvik,", 0) != 0 || at == std::string::npos) continue;
    const std::string name = text.substr(at + marker.size());
    // A known name does not count as news, so a call that brings nothing new does not rewrite the
    // record.
    if (network_channels[nic] == Json::Value(name)) continue;
    network_channels[nic] = name;
    noted = true;
  }
  if (!noted) return;
  // The list is rebuilt from all noted cards, not just the ones added by this call.
  Json::Value names(Json::arrayValue);
  for (const std::string& nic : network_channels.getMemberNames()) names.append(network_channels[nic]);
  record["network_channels"] = names;
  // On disk before the engine opens them: a later start or delete of the
  // machine removes what a killed runtime and broker both left.
  save_record();
}

// A normal run comes here twice, from finish() and from the destructor, since the record keeps its
// frame_channel. The object and its note are removed only without a live engine.
void Runtime::cleanup_frame() noexcept {
  const Json::Value& rec = record;
  if (!rec.isObject() || !rec["frame_channel"].isString()) return;
  try {
    release_frame(rec["frame_channel"].asString());
    if (!engine_alive()) {
      remove_frame_channel(rec["frame_channel"].asString());
      forget_frame_channel(vm_dir, runtime_id);
    }
  } catch (const std::exception& error) {
    report("Display cleanup incomplete: %s", error);
  } catch (...) {
  }
}

void Runtime::finish() {
  const int code = engine ? engine->exit_code() : -1;
  // A requested stop counts as "stopped" whatever the exit code. Code 137 without a request gives
  // "failed", and so does the -1 used when there is no engine.
  record["state"] = (stopping || code == 0) ? "stopped" : "failed";
  record["exit_code"] = code;
  record["ended_at"] = timestamp();
  // The outcome is saved before the cleanup, so it is on disk whatever happens there.
  save_record();
  cleanup_frame();
}

int runtime_main(const std::filesystem::path& root, const std::string& vm, const std::string& request_id) {
  // A write to an engine that has just died must fail, not end this process.
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(root, vm, request_id);
  } catch (const std::exception& error) {
    report("Runtime failed: %s", error);
    return 1;
  }

  try {
    // The tray is optional: its failure is reported and the machine keeps running.
    runtime_deps::ensure_tray();
  } catch (const std::exception& error) {
    report("Desktop tray unavailable: %s", error);
  }

  try {
    Runtime& rt = *runtime;
    // Returns once engine_alive() is false. If it throws instead, for example because the endpoint
    // is already claimed, finish() is skipped and the record keeps its last state.
    serve(
        endpoint(rt.store.root, rt.vm_id), [&rt] { return rt.engine_alive(); },
        [&rt](const Json::Value& request) { return rt.handle(request); }, [&rt] { rt.tick(); });
    rt.finish();
  } catch (const std::exception& error) {
    // Ends the engine and cleans up before the failure is reported.
    runtime.reset();
    report("Runtime failed: %s", error);
    return 1;
  }
  runtime.reset();
  return 0;
}

}  // namespace orvik
