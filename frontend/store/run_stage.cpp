// Staging directories of image runs: what a run record left staged, the
// removal of stages whose run is gone, and the explicit drop of one.
#include "frontend/store/run_stage.h"

#include <sys/stat.h>

#include <map>
#include <system_error>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik::store {

namespace {

// Joined to the machine id by run_stage_dir and cut off again by remove_orphan_run_stages; both
// must use the same text or owned stages would look orphaned.
constexpr std::string_view kPrefix = ".stage-";

// "unknown" counts as unfinished because the run's outcome is not settled, so its stage is still
// owned. Any other state counts as ended.
bool unfinished(const Json::Value& record) {
  const Json::Value& state = member(record, "state");
  return state == Json::Value("creating") || state == Json::Value("starting") || state == Json::Value("unknown");
}

// The space the files below `dir` take on disk.
std::uint64_t allocated_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  // An error ends the walk without throwing, so the result is then the total up to that point.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // st_blocks counts units of 512 bytes, so sparse images are measured by what they occupy:
      // 2048 blocks are 1 MiB, whatever the file's length.
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// A real directory (a link does not count).
bool real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The unfinished run records of the root by the machine id they plan.
std::map<std::string, std::string> stage_owners(const fs::path& root) {
  std::map<std::string, std::string> owners;
  std::error_code ec;
  for (fs::directory_iterator it(root / "cloud" / "runs", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    try {
      const Json::Value record = read_json(it->path());
      if (unfinished(record) && member(record, "planned_vm_id").isString()) {
        // emplace keeps the first record found when two plan the same machine id; directory order
        // decides which one that is.
        owners.emplace(record["planned_vm_id"].asString(), text_of(member(record, "request_id")));
      }
    } catch (const Error&) {
      // A record that cannot be read owns nothing.
    }
  }
  return owners;
}

std::string stage_text(const fs::path& root, const std::string& vm_id) {
  return "orvik storage cleanup --stage " + vm_id + " --root " + utf8(root);
}

}  // namespace

// substr shortens its count for names shorter than the prefix, so those compare unequal and do not
// throw.
bool run_stage_name(std::string_view name) { return name.substr(0, kPrefix.size()) == kPrefix; }

fs::path run_stage_dir(const fs::path& root, const std::string& vm_id) {
  return root / "vms" / (std::string(kPrefix) + vm_id);
}

Json::Value run_stage_note(const fs::path& root, const Json::Value& record) {
  const std::string vm_id = text_of(member(record, "planned_vm_id"));
  // The id is checked before it becomes part of a path, so a record planning "../x" gets no note.
  if (!unfinished(record) || !full_match(vm_id, "vm-[0-9a-f]{32}")) return Json::Value();
  const fs::path dir = run_stage_dir(root, vm_id);
  if (!real_directory(dir)) return Json::Value();
  return object({{"vm_id", vm_id},
                 {"path", utf8(dir)},
                 {"bytes", Json::Value(Json::UInt64(allocated_bytes(dir)))},
                 {"next_actions", array({"Repeat the run with the same request ID and arguments to finish it",
                                         "Drop the staged files with: " + stage_text(root, vm_id)})}});
}

void remove_orphan_run_stages(const Store& store) {
  std::vector<fs::path> stages;
  std::error_code ec;
  // Stages are collected first and deleted afterwards, so the directory does not change under its
  // iterator, and the run records are read only when there is a stage to judge.
  for (fs::directory_iterator it(store.root / "vms", ec), end; !ec && it != end; it.increment(ec)) {
    if (run_stage_name(it->path().filename().string()) && real_directory(it->path())) stages.push_back(it->path());
  }
  if (stages.empty()) return;
  const std::map<std::string, std::string> owners = stage_owners(store.root);
  for (const fs::path& stage : stages) {
    // Whatever follows the prefix is taken as the id without a format check: ".stage-tmp" yields
    // "tmp", which goes unless an unfinished record plans exactly that.
    const std::string vm_id = stage.filename().string().substr(kPrefix.size());
    // The error code keeps a failed removal from throwing, so the remaining stages still get their
    // turn.
    if (owners.count(vm_id) == 0) fs::remove_all(stage, ec);
  }
}

Json::Value cleanup_run_stage(const Store& store, const std::string& vm_id, bool plan) {
  if (!full_match(vm_id, "vm-[0-9a-f]{32}")) throw Error("INVALID_ARGUMENT", "Explicit staged VM ID required");
  // Held until return, so no run can start building in this stage between the lookup and the
  // deletion.
  FileLock operations(store.root / "operations.lock", false);
  const fs::path dir = run_stage_dir(store.root, vm_id);
  if (!real_directory(dir)) {
    throw Error("RESOURCE_MISSING", "No run staging directory of " + vm_id + " in this data root",
                object({{"vm_id", vm_id}, {"root", utf8(store.root)}}));
  }
  const std::map<std::string, std::string> owners = stage_owners(store.root);
  const auto owner = owners.find(vm_id);
  // An owning run does not prevent the removal, since this is the explicit drop; its request id is
  // only reported, or null when no unfinished record plans the machine.
  Json::Value result = object({{"vm_id", vm_id},
                               {"path", utf8(dir)},
                               {"bytes", Json::Value(Json::UInt64(allocated_bytes(dir)))},
                               {"request_id", owner == owners.end() ? Json::Value() : Json::Value(owner->second)},
                               {"removed", false}});
  if (plan) return result;
  // The throwing form is used here, so "removed" turns true only after the whole directory is
  // gone.
  fs::remove_all(dir);
  result["removed"] = true;
  return result;
}

}  // namespace orvik::store
