// Media changes of a running machine: the engine's drive, the saved
// configuration and the host-wide ownership of writable images change
// together, journalled in media-transaction.json.
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/runtime/runtime.h"
#include "frontend/store/config.h"
#include "frontend/store/disks.h"
#include "frontend/store/machine.h"

namespace orvik {

// Changes or removes the medium of a running machine's removable drive and keeps the engine, the
// image locks and the configuration in step. media_change() checks the request, takes the image
// lock and writes a "prepared" journal before it sends a command to the engine. Once the engine
// has accepted, the lock is stored in media_locks and commit_config() saves the new configuration
// and completes the journal. A failure that leaves the real state in doubt clears
// config_consistent.
Json::Value Runtime::media_change(const Json::Value& request, bool attach) {
  const std::string op = attach ? "media.attach" : "media.eject";
  std::unique_ptr<FileLock> transaction = media_transaction(false);

  const std::string device = text_of(member(request, "device"));
  const Json::Value* found = nullptr;
  for (const Json::Value& entry : member(config, "devices")) {
    if (member(entry, "id") == Json::Value(device)) found = &entry;
  }
  if (found == nullptr) throw Error("NOT_FOUND", "Device not found");
  if (member(*found, "kind") == Json::Value("disk")) {
    throw Error("REQUIRES_STOPPED", "Hard disk media changes require shutdown");
  }
  const Json::Value& revision_value = member(request, "revision");
  // A missing or unsuitable revision counts as 0 and so conflicts with a configuration at, say,
  // revision 3.
  const uint64_t revision = revision_value.isUInt64() ? revision_value.asUInt64() : 0;
  const Json::Value& current_revision = member(config, "config_revision");
  if (!current_revision.isUInt64() || current_revision.asUInt64() != revision) {
    throw Error("CONFIG_CONFLICT", "Config revision mismatch");
  }

  // The change is made on a copy, so a refusal further down leaves the running configuration as it
  // was.
  Json::Value next = config;
  if (attach) {
    next["media"][device] = member(request, "media");
  } else if (member(next, "media").isObject()) {
    next["media"].removeMember(device);
  }
  next["config_revision"] = Json::Value(Json::UInt64(revision + 1));
  validate(next);

  // A writable image is owned host-wide through its lock file; the same
  // image on the same device keeps the lock it has.
  const Json::Value& medium = member(next["media"], device);
  // A medium counts as read-only only if it says so with a boolean true; otherwise it needs the
  // lock.
  const bool writable = attach && !(member(medium, "readonly").isBool() && medium["readonly"].asBool());
  std::string identity;
  // Held locally until the engine accepts, so an exception before that releases the newly taken
  // lock.
  std::unique_ptr<FileLock> new_lock;
  if (writable) {
    identity = writable_file_identity(media_path(store, next, medium));
    auto held = media_locks.find(device);
    if (held == media_locks.end() || held->second.first != identity) {
      try {
        new_lock = std::make_unique<FileLock>(runtime_deps::per_user_dir() / "media-locks" / (identity + ".lock"), false);
      } catch (const Error& error) {
        if (error.code != "OPERATION_BUSY") throw;
        throw Error("MEDIA_IN_USE", "Writable image is already held by another VM");
      }
    }
  }

  const std::filesystem::path journal = vm_dir / "media-transaction.json";
  Json::Value record = object({{"state", "prepared"}, {"before", config}, {"after", next}, {"operation", op}});
  save_json(journal, record);

  try {
    if (attach) {
      const std::filesystem::path path = media_path(store, next, medium);
      const bool readonly = member(medium, "readonly").isBool() && medium["readonly"].asBool();
      engine->command("blockdev-change-medium",
                      object({{"id", device},
                              {"filename", utf8(path)},
                              {"format", member(medium, "format")},
                              {"read-only-mode", readonly ? "read-only" : "read-write"}}),
                      kEngineCommandMs);
    } else {
      engine->command("blockdev-open-tray", object({{"id", device}}), kEngineCommandMs);
      engine->command("blockdev-remove-medium", object({{"id", device}}), kEngineCommandMs);
    }
  } catch (const Error& error) {
    // With an unknown outcome the engine may or may not have switched media, so the configuration
    // can no longer be relied on. After a plain rejection it still holds.
    if (error.code == "OUTCOME_UNKNOWN") config_consistent = false;
    record["state"] = error.code == "OUTCOME_UNKNOWN" ? "unknown" : "rejected";
    save_json(journal, record);
    throw;
  }

  // No identity means an eject or a read-only medium, so the drive's old lock is dropped.
  // Replacing an entry likewise releases the old image, and only after the engine has let go of
  // it.
  if (identity.empty()) {
    media_locks.erase(device);
  } else if (new_lock) {
    media_locks[device] = {identity, std::move(new_lock)};
  }

  commit_config(next, record, {journal}, "Engine changed media, but configuration persistence failed");
  return config;
}

// Memory is updated before the file, since the engine has already changed. If a write fails, the
// two may differ, so the caller gets STATE_UNKNOWN. "completed" is written after config.json and
// so implies that the configuration was saved.
void Runtime::commit_config(const Json::Value& next, Json::Value& record,
                            const std::vector<std::filesystem::path>& journals, const char* message) {
  try {
    config = next;
    save_json(vm_dir / "config.json", config);
    record["state"] = "completed";
    for (const std::filesystem::path& journal : journals) save_json(journal, record);
  } catch (...) {
    config_consistent = false;
    throw Error("STATE_UNKNOWN", message);
  }
}

}  // namespace orvik
