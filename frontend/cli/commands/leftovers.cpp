// Removal of what killed creations and deletions left in a data root.
#include "frontend/cli/commands/leftovers.h"

#include <filesystem>
#include <memory>
#include <regex>
#include <system_error>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/disks.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik::commands {

namespace {

bool exists_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A real directory (a link to one does not count) named by `pattern`.
std::vector<fs::path> directories_named(const fs::path& parent, const std::regex& pattern) {
  std::vector<fs::path> result;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (!it->is_directory(status_ec) || it->is_symlink(status_ec)) continue;
    if (std::regex_match(it->path().filename().string(), pattern)) result.push_back(it->path());
  }
  return result;
}

// The retained disk records made for machine `vm_id` of this root. Throws
// when they cannot be read.
std::vector<fs::path> disk_records_of(const Store& store, const std::string& vm_id) {
  std::vector<fs::path> result;
  const fs::path dir = store.root / "owned-disks";
  if (!exists_entry(dir)) return result;
  static const std::regex record_name("disk-[0-9a-f]{32}\\.json");
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (!std::regex_match(entry.path().filename().string(), record_name)) continue;
    const Json::Value record = read_json(entry.path());
    if (member(record, "vm_id") == Json::Value(vm_id) && member(record, "root_id") == member(store.record, "root_id")) {
      result.push_back(entry.path());
    }
  }
  return result;
}

void remove_abandoned_machine(const Store& store, const fs::path& dir) {
  const std::string vm_id = dir.filename().string();
  if (exists_entry(dir / "config.json") || exists_entry(dir / "deletion.json")) return;
  // A process still working in the directory holds its operation lock.
  FileLock operation(dir / "operation.lock", false);
  if (exists_entry(dir / "config.json")) return;
  std::unique_ptr<FileLock> media;
  std::vector<fs::path> records;
  if (exists_entry(store.root / "owned-disks")) {
    media = media_transaction(false);
    records = disk_records_of(store, vm_id);
  }
  for (const fs::path& record : records) fs::remove(record);
  fs::remove_all(dir);
}

// True when the manifest `manifest` of deletion `deletion_id` never took
// effect: its machine has no deletion record of that id. Nothing is judged
// (false) when the manifest or the machine's directory cannot be read.
bool deletion_never_took_effect(const Store& store, const fs::path& manifest, const std::string& deletion_id,
                                std::string& vm_id) {
  const Json::Value record = read_json(manifest);
  if (member(record, "deletion_id") != Json::Value(deletion_id) || !member(record, "vm_id").isString()) return false;
  vm_id = record["vm_id"].asString();
  if (!store::valid_id(vm_id)) return false;
  const fs::path dir = store.vm_dir(vm_id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
  if (!exists_entry(dir / "deletion.json")) return exists_entry(dir / "config.json");
  return member(read_json(dir / "deletion.json"), "deletion_id") != Json::Value(deletion_id);
}

void remove_abandoned_deletion(const Store& store, const fs::path& dir, const std::string& own_vm_id) {
  const std::string deletion_id = dir.filename().string();
  const fs::path manifest = dir / "retention.json";
  if (!exists_entry(manifest)) {
    // No deletion is at work here (the caller holds the media lock that
    // every deletion holds): what is inside is what a dead one left.
    remove_dead_temporaries(dir);
    std::error_code ec;
    fs::remove(dir, ec);  // only when nothing else is inside
    return;
  }
  std::string vm_id;
  if (!deletion_never_took_effect(store, manifest, deletion_id, vm_id)) return;
  if (vm_id != own_vm_id) {
    // Judged again under the machine's operation lock, which a deletion of
    // it holds until its deletion record is written.
    FileLock operation(store.vm_dir(vm_id) / "operation.lock", false);
    if (!deletion_never_took_effect(store, manifest, deletion_id, vm_id)) return;
  }
  fs::remove_all(dir);
}

}  // namespace

void remove_abandoned_machines(const Store& store) {
  static const std::regex machine("vm-[0-9a-f]{32}");
  for (const fs::path& dir : directories_named(store.root / "vms", machine)) {
    // Whatever cannot be judged or removed now stays for a later command.
    try {
      remove_abandoned_machine(store, dir);
    } catch (const Error&) {
    } catch (const fs::filesystem_error&) {
    }
  }
}

void remove_abandoned_machines(const Store& store, const std::vector<std::string>& names) {
  static const std::regex machine("vm-[0-9a-f]{32}");
  for (const std::string& name : names) {
    if (!std::regex_match(name, machine)) continue;
    const fs::path dir = store.root / "vms" / name;
    std::error_code ec;
    // A real directory: a link to one does not count.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    try {
      remove_abandoned_machine(store, dir);
    } catch (const Error&) {
    } catch (const fs::filesystem_error&) {
    }
  }
}

void remove_abandoned_deletions(const Store& store, const std::string& own_vm_id) {
  static const std::regex deletion("deleted-[0-9a-f]{32}");
  for (const fs::path& dir : directories_named(store.root / "retained", deletion)) {
    try {
      remove_abandoned_deletion(store, dir, own_vm_id);
    } catch (const Error&) {
    } catch (const fs::filesystem_error&) {
    }
  }
}

}  // namespace orvik::commands
