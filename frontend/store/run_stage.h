// The staging directories in which image runs build their machines,
// vms/.stage-<vm_id>: never machines themselves, and owned by the run whose
// record (cloud/runs/<request id>.json) plans that machine id and has not
// finished.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvik {

class Store;

namespace store {

// True for the name of a staging directory in vms/.
bool run_stage_name(std::string_view name);
// vms/.stage-<vm_id> of the root.
std::filesystem::path run_stage_dir(const std::filesystem::path& root, const std::string& vm_id);

// What the run `record` left staged: null when its staging directory is
// gone or the record is complete; else `vm_id`, `path`, `bytes` (the space
// its files take) and `next_actions` (finish it by repeating the run, or
// drop it with storage cleanup --stage).
Json::Value run_stage_note(const std::filesystem::path& root, const Json::Value& record);

// Removes every staging directory of the root that no unfinished run
// record owns (its run journal is gone, or the run ended). The caller holds
// the data root's operations.lock, which every run holds while it builds.
void remove_orphan_run_stages(const Store& store);

// storage cleanup --stage VM_ID [--plan]: under operations.lock (taken
// without waiting), the staging directory of `vm_id` with the run that owns
// it; removed unless `plan`.
Json::Value cleanup_run_stage(const Store& store, const std::string& vm_id, bool plan);

}  // namespace store
}  // namespace orvik
