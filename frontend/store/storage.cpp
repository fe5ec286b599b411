// Listing and cleaning up retained disks. A cleanup first builds a plan: the
// machines of every known data root whose media are the same file (by file
// identity, not by path) and the locks that show the image or its machine
// in use. Only a plan without references and blockers deletes anything.
#include "frontend/store/storage.h"

#include <memory>
#include <regex>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/disks.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

// Follows links, and an error while looking counts as not a regular file.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

Json::Value list_records(const Store& store, const Json::Value& arguments) {
  Json::Value result(Json::arrayValue);
  const fs::path dir = store.root / "owned-disks";
  std::error_code ec;
  // A root without this directory simply has no disks; other failures to read it surface from the
  // iterator below.
  if (fs::status(dir, ec).type() == fs::file_type::not_found) return result;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    Json::Value record = read_json(entry.path());
    // The filter applies only when vm_id is given; it compares JSON values, so type matters as
    // well as text.
    if (arguments.isObject() && arguments.isMember("vm_id") && member(record, "vm_id") != arguments["vm_id"]) {
      continue;
    }
    result.append(std::move(record));
  }
  return result;
}

// Appends the media entries of every machine in every known root that are
// the file with `identity`; findings that leave the answer open are blockers.
void scan_references(const std::string& identity, Json::Value& plan) {
  const Json::Value roots = store::known_roots();
  for (const Json::Value& entry : roots) {
    const fs::path root(text_of(member(entry, "path")));
    const std::string root_text = utf8(root);
    if (!entry_exists(root / "root.json")) {
      // A root that cannot be looked into might still use the image, so it blocks the removal
      // instead of being skipped.
      plan["blockers"].append("unavailable_reference_root:" + root_text);
      continue;
    }
    // The guard is per root: a failure is noted as a blocker and the scan goes on, so a plan can
    // report problems from several roots at once.
    try {
      const Json::Value record = read_json(root / "root.json");
      if (member(record, "root_id") != member(entry, "root_id")) {
        throw Error("ROOT_IDENTITY_CHANGED", "Known reference root identity changed");
      }
      for (const fs::directory_entry& vm : fs::directory_iterator(root / "vms")) {
        std::error_code ec;
        if (!fs::is_directory(vm.status(ec))) continue;
        const fs::path dir = vm.path();
        // Folders without a config are not machines, and one marked by deletion.json no longer
        // counts as a user of its disks.
        if (!entry_exists(dir / "config.json") || entry_exists(dir / "deletion.json")) continue;
        const Json::Value config = read_json(dir / "config.json");
        const Json::Value& media = member(config, "media");
        if (!media.isObject()) continue;
        for (const std::string& name : media.getMemberNames()) {  // ascending byte order
          const Json::Value& medium = media[name];
          fs::path path(text_of(member(medium, "path")));
          // Internal media are stored relative to the machine's folder; other paths are used as
          // written.
          if (member(medium, "ownership") == Json::Value("internal")) path = dir / path;
          if (!regular_file(path)) continue;
          std::string other;
          try {
            other = writable_file_identity(path);
          } catch (const Error&) {
            continue;  // a file we cannot open is not this image
          }
          // The disk's own machine is not exempt: while its config still lists the image, it
          // appears here as a reference and blocks the removal.
          if (other == identity) {
            plan["references"].append(
                object({{"root_id", member(entry, "root_id")}, {"vm_id", member(config, "vm_id")}, {"device", name}}));
          }
        }
      }
    } catch (const std::exception& failure) {
      plan["blockers"].append("reference_check_failed:" + root_text + ":" + failure.what());
    }
  }
}

Json::Value cleanup(const Store& store, const Json::Value& arguments) {
  const std::string asset = text_of(member(arguments, "asset"));
  // The whole string must match, because the id becomes a file name below.
  static const std::regex pattern("disk-[0-9a-f]{32}");
  if (!std::regex_match(asset, pattern)) throw Error("INVALID_ARGUMENT", "Explicit owned disk asset ID required");
  // Held until return, so the plan and the deletion based on it fall under the same transaction.
  std::unique_ptr<FileLock> transaction = media_transaction(false);

  const fs::path record_file = store.root / "owned-disks" / (asset + ".json");
  if (!entry_exists(record_file)) {
    throw Error("RESOURCE_MISSING", "Unknown owned disk asset " + asset + " in this data root; storage list shows its disks",
                object({{"asset", asset}, {"root", utf8(store.root)}}));
  }
  Json::Value record = read_json(record_file);
  // The manifest must name both its own file and this root, so one copied from another root or
  // renamed is refused.
  if (member(record, "asset_id") != Json::Value(asset) ||
      member(record, "root_id") != member(store.record, "root_id")) {
    throw Error("INVALID_STATE", "Asset manifest identity mismatch");
  }
  // The plan is a separate copy, so its extra fields reach the caller but are never saved into the
  // manifest.
  Json::Value plan = record;
  plan["references"] = Json::Value(Json::arrayValue);
  plan["blockers"] = Json::Value(Json::arrayValue);
  plan["can_remove"] = false;
  const bool removed = member(record, "state") == Json::Value("removed");
  if (!removed) {
    const fs::path relative(text_of(member(record, "path")));
    const fs::path vm = store.vm_dir(text_of(member(record, "vm_id")));
    const fs::path disks = fs::weakly_canonical(vm / "disks");
    const fs::path image = fs::weakly_canonical(store.root / relative);
    // Both paths are canonical, so links are resolved before comparing. With disks at /r/m/disks,
    // an image /r/m/disks/a gives "a" and passes, while /r/m/a gives "../a" and is refused.
    const fs::path inside = image.lexically_relative(disks);
    if ((relative.has_root_name() && relative.has_root_directory()) || relative.is_absolute() || inside.empty() ||
        *inside.begin() == "..") {
      throw Error("INVALID_STATE", "Owned asset path escapes its disk directory");
    }
    plan["absolute_path"] = utf8(image);
    const std::string identity = text_of(member(record, "file_identity"));
    // Must come before the plain missing-file case, which would otherwise block an interrupted
    // removal for good.
    if (!regular_file(image) && record.isMember("removal_started_at")) {
      // A cleanup was stopped after it began deleting this image: finishing
      // that deletion is all that is left to do.
      plan["can_remove"] = true;
    } else if (!regular_file(image)) {
      plan["blockers"].append("file_missing");
    } else if (writable_file_identity(image) != identity) {
      plan["blockers"].append("file_identity_changed");
    } else {
      plan["bytes"] = Json::Value(static_cast<Json::UInt64>(fs::file_size(image)));
      scan_references(identity, plan);
      if (!lock_available(store::user_folder() / "media-locks" / (identity + ".lock"))) {
        plan["blockers"].append("writable_image_in_use");
      }
      const char* const locks[][2] = {{"runtime.lock", "owner_vm_running"},
                                      {"operation.lock", "owner_operation_active"},
                                      {"recording.lock", "owner_recording_active"}};
      for (const auto& [file, blocker] : locks) {
        // The loop does not stop at the first lock in use, so the plan names every reason found.
        if (!lock_available(vm / file)) plan["blockers"].append(blocker);
      }
      plan["can_remove"] = plan["references"].empty() && plan["blockers"].empty();
    }
  }
  // Returns before the refusal below, so a blocked plan is an answer and not an error, and
  // repeating a finished cleanup does no harm.
  if (member(arguments, "plan").asBool() || removed) return plan;
  if (!plan["can_remove"].asBool()) {
    throw Error("MEDIA_IN_USE", "Cannot remove an owned disk while referenced, changed, or in use", plan);
  }
  const std::string identity = text_of(member(record, "file_identity"));
  // The check during planning only reported on this lock; the deletion itself has to hold it.
  FileLock image_lock(store::user_folder() / "media-locks" / (identity + ".lock"), false);
  const fs::path image(plan["absolute_path"].asString());
  // The record says a deletion began before anything is deleted, so that a
  // cleanup stopped anywhere from here on is finished by the next one.
  if (!record.isMember("removal_started_at")) {
    // A resumed cleanup skips this and keeps the time of the first attempt.
    record["removal_started_at"] = timestamp();
    save_json(record_file, record);
  }
  // On a resumed cleanup the image may already be gone; the leftovers are cleared either way.
  if (regular_file(image)) delete_owned_file(image, identity);
  remove_deletion_leftovers(image.parent_path(), identity);
  // The marker goes and the state changes in a single save. A stop before that save leaves the
  // marker on disk, and the next cleanup carries on from there.
  record.removeMember("removal_started_at");
  record["state"] = "removed";
  record["removed_at"] = timestamp();
  save_json(record_file, record);
  return record;
}

}  // namespace

Json::Value storage_command(const Store& store, const std::string& action, const Json::Value& arguments) {
  if (action == "list") return list_records(store, arguments);
  if (action == "cleanup") return cleanup(store, arguments);
  throw Error("INVALID_ARGUMENT", "Use storage list/create/cleanup");
}

}  // namespace orvik
