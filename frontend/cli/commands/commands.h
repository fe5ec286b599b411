// The command families of the command line that act on machines and data
// roots: the inventory words, the unified machine selection, the request
// journal and the local command executor with its families (creation,
// start and power, deletion, configuration and devices, runtime operations).
//
// Everything here throws orvik::Error on failure; the router turns it into
// the failure envelope.
#pragma once

#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontend/store/start_observation.h"
#include "frontend/store/vm_target.h"

namespace orvik {

class Args;
class Error;
class Store;

namespace commands {

// ls, list, ps: the inventory document of the selected sources.
Json::Value inventory(Args& args);

// Unified selection of the machine named at word `position`. Returns an
// envelope when the command was answered elsewhere (a machine on another
// node); otherwise fills `target` with the local machine (and puts its
// vm_id at `position`) and returns nothing.
std::optional<Json::Value> select_vm(Args& args, const std::string& request_id, std::size_t position,
                                     const std::optional<std::filesystem::path>& root,
                                     std::optional<VmTarget>& target);

// Opens the data root of the command: the target's root (never created),
// else `root`, else the selected root (created when missing). Checks the
// target's root identity and calls the caller's guard.
std::shared_ptr<Store> open_store(Args& args, const std::optional<std::filesystem::path>& root,
                                  const std::optional<VmTarget>& target);

// The request journal.
bool is_mutation(const Args& args);
Json::Value journal_run(Store& store, Args& args, const std::string& request_id);
// How a journaled answer holding a secret is recorded: `keep` gives the
// envelope to record for the one answered, `reveal` the answer for a
// recorded one.
struct JournalSecrets {
  std::function<Json::Value(const Json::Value&)> keep;
  std::function<Json::Value(const Json::Value&)> reveal;
};
// The journaled run of a change that concerns no machine of the store (the
// user's web service, the media catalogue): `act` gives the data of its
// success; a repeat answers the first outcome without calling it.
Json::Value journal_call(Store& store, Args& args, const std::string& request_id,
                         const std::function<Json::Value()>& act, const JournalSecrets& secrets);
// The stored answer of a repeated request whose machine no longer resolves:
// when `root` holds a record of `request_id`, its machine id takes the place
// of the word at `position` and the journal replays the record (or refuses
// other arguments). Nothing when there is no such record.
std::optional<Json::Value> replay_request(Args& args, const std::string& request_id, std::size_t position,
                                          const std::filesystem::path& root);
// A pending or unknown record brought up to date with the machine. With
// `abandoned` (no process holds the request's lock) a pending record is also
// settled from the machine's state when that tells the outcome.
Json::Value reconcile_request(const Store& store, Json::Value record, bool abandoned = false);
Json::Value request_show(Store& store, Args& args);
// Removes the record of request `request_id` when it settled as
// REQUEST_INTERRUPTED (nothing was applied), so that its owner may run the
// same request again; false when there is no such record.
bool drop_interrupted_request(const Store& store, const std::string& request_id);
Json::Value request_list(Args& args);
Json::Value request_input_lookup(Args& args);
Json::Value request_remote_task_lookup(Args& args);
Json::Value request_cache_lookup(Args& args);

// Settles a start request from the observed status of its machine.
using orvik::reconcile_start_observation;

// The local command executor: the result of one command on the store.
// The cloud words (first word "cloud") other than push and pull.
Json::Value cloud_command(Store& store, Args& args, const std::string& request_id);
// The clock the cloud words read their deadlines on: the monotonic clock,
// unless a test puts its own in (null puts the monotonic clock back).
using CloudWordsClock = std::chrono::steady_clock::time_point (*)();
void set_cloud_words_clock(CloudWordsClock now);
Json::Value execute(Store& store, Args& args, const std::string& request_id, const std::string& vm_id);

// The failure of a start whose supervisor ended during startup: the
// supervisor's own error from `runtime_record` when that record belongs to
// this start request, else START_FAILED; details name the engine log.
Error start_failure(const Json::Value& runtime_record, const std::string& vm_id, const std::string& request_id,
                    const std::filesystem::path& engine_log, int exit_code);

// A copy of the device `id` of `config` (NOT_FOUND "Device not found").
Json::Value device_by_id(const Json::Value& config, const std::string& id);

// Makes disk creation reach the engine through the engine client.
void install_disk_engine();

}  // namespace commands
}  // namespace orvik
