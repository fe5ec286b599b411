/*
 * Exports a machine as an image directory, in steps that a later call with the same request id can
 * resume. `image_export_command` checks its arguments, makes a plan or takes it from the request's
 * journal, captures the machine, copies the captured objects into a staging directory beside the
 * output, and renames that directory to the output. The journal's state moves from capturing
 * through publishing to completed, and each state tells a later run what it may find on disk. A
 * lock for the request id is held during this work.
 */
#include "frontend/image/export/image_export.h"

#include <sys/stat.h>

#include <cerrno>

#include "frontend/cloud/push/objects.h"
#include "frontend/cloud/push/push.h"
#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/local/local_image.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// Linux's limits: a path of 4095 bytes, a name of 255.
bool too_long(const fs::path& path) {
  // Sizes are in bytes, not characters: a name of 128 two-byte letters has 256 bytes and is too
  // long.
  if (path.native().size() > 4095) return true;
  for (const fs::path& part : path) {
    if (part.native().size() > 255) return true;
  }
  return false;
}

Json::Value strings(const std::vector<std::string>& list) {
  Json::Value out(Json::arrayValue);
  for (const std::string& s : list) out.append(s);
  return out;
}

bool exists_following(const fs::path& path) {
  // stat follows symbolic links, so a link to an existing directory counts as existing. Any
  // failure, a dangling link included, reads as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The official image a machine was made from, when its source record says so.
Json::Value provenance_of(const fs::path& vm_dir) {
  Json::Value provenance = object({{"kind", "private-local"}});
  const fs::path file = vm_dir / "cloud-source.json";
  struct stat st {};
  // lstat does not follow links, so a source record that is a symbolic link or not a regular file
  // is ignored and the plain private-local answer stands.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return provenance;
  const Json::Value source = read_json(file);
  const std::string space = text_of(member(source, "namespace"));
  if (space == "official") {
    // Only `official_source` is added; `kind` stays "private-local", because the machine may
    // differ from the image it was made from.
    provenance["official_source"] = object(
        {{"reference", member(source, "resolved_reference")}, {"manifest_sha256", member(source, "manifest_sha256")}});
  } else if (space == "local") {
    // A machine made from a local image takes over the official source that the image itself
    // recorded, so the origin survives a further export.
    const Json::Value& provenance_of_source = member(source, "provenance");
    if (provenance_of_source.isObject() && provenance_of_source.isMember("official_source")) {
      provenance["official_source"] = provenance_of_source["official_source"];
    }
  }
  return provenance;
}

void make_directories(const fs::path& dir) {
  try {
    create_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    throw file_system_failure(e);
  }
}

}  // namespace

Json::Value image_export_command(Store& store, const std::string& vm_reference, const fs::path& output_given,
                                 const std::vector<std::string>& include, const std::vector<std::string>& eject,
                                 const std::string& request_id, bool plan_only, std::uint64_t budget_ms) {
  // The upper limit is 24 hours: 24 * 3600 * 1000 = 86400000.
  if (budget_ms < 1 || budget_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Image operation time budget must be 1 to 86400000 milliseconds");
  }
  // The scope lives until the function returns, so it spans planning, capture, copying and
  // publication.
  ImageOperationScope scope(budget_ms);
  const fs::path output = image_absolute(output_given);
  const fs::path parent = output.parent_path();
  // The longest relative path an object can have: 8 + 2 + 1 + 64 = 75 bytes. It is tested under
  // the output and under a staging name of 7 + 32 = 39 bytes, so an overlong path is refused
  // before any work instead of halfway through the copy.
  const std::string deepest = "objects/ff/" + std::string(64, 'f');
  if (too_long(output / deepest) || too_long(parent / ("." + std::string("vmimg-") + std::string(32, 'f')) / deepest)) {
    throw Error("PATH_TOO_LONG", "Choose a shorter image output directory before exporting");
  }
  const Json::Value machine = store.resolve(vm_reference);
  const std::string vm_id = text_of(member(machine, "vm_id"));
  const fs::path journal_dir = store.root / "images" / "exports";
  // Taken before the journal is read and held until return, since runs with one request id share
  // the journal and the staging directory.
  FileLock request_lock(journal_dir / (request_id + ".lock"), true);
  const std::string output_text = utf8(output);
  // Binds the request id to the machine, output and media choices. It uses the resolved id, so
  // another reference to the same machine still fits, and it leaves out the time budget, so a
  // retry may ask for more time.
  const std::string fingerprint = digest(cloud_canonical_json(object(
      {{"vm_id", vm_id}, {"output", output_text}, {"include", strings(include)}, {"eject", strings(eject)}})));

  const fs::path journal_file = journal_dir / (request_id + ".json");
  Json::Value journal;
  const bool journaled = entry_exists(journal_file);
  Json::Value plan;
  if (journaled) {
    journal = read_json(journal_file);
    if (text_of(member(journal, "fingerprint")) != fingerprint) {
      throw Error("REQUEST_CONFLICT", "Export request already belongs to another source or output");
    }
    // A repeat of a finished request does no new export. It validates the output again and returns
    // the stored result only if the manifest digest is still the recorded one.
    if (member(journal, "state") == Json::Value("completed")) {
      const Json::Value published = local_image_validate(output);
      if (member(published, "manifest_sha256") != member(member(journal, "result"), "manifest_sha256")) {
        throw Error("PACKAGE_INVALID", "Completed export output changed");
      }
      return journal["result"];
    }
    // A resumed run keeps the plan accepted the first time, even if the machine has changed since.
    plan = journal["plan"];
  } else {
    plan = cloud_push_plan(store, vm_id, "local-image", "", include, eject, "");
    plan["operation"] = "image.export";
    plan["output"] = output_text;
    plan["provenance"] = provenance_of(store.vm_dir(vm_id));
  }
  // With this state the output may already exist, because an earlier run can have stopped after
  // the rename and before it saved "completed". In any other state an existing output is an error.
  const bool publishing = member(journal, "state") == Json::Value("publishing");
  if (exists_following(output) && !publishing) {
    throw Error("ALREADY_EXISTS", "Image export requires a new output directory");
  }
  {
    std::error_code ec;
    const fs::path data_root = fs::weakly_canonical(store.root, ec);
    // Walks from the output's parent up to the root and refuses if it meets the data root: with
    // data in /data, the parent /data/a/b is caught at the third step. The root directory is its
    // own parent, which ends the loop. weakly_canonical resolves links and accepts a tail that
    // does not exist yet.
    for (fs::path p = fs::weakly_canonical(parent, ec);; p = p.parent_path()) {
      if (p == data_root) throw Error("INVALID_ARGUMENT", "Export output must be outside the source data root");
      if (p == p.parent_path()) break;
    }
  }
  // Returns before a new journal is saved, so planning alone does not bind the request id to these
  // arguments.
  if (plan_only) return plan;
  if (member(plan, "ready") != Json::Value(true)) {
    throw Error("EXTERNAL_DEPENDENCY_REQUIRES_ACTION", "Choose include/eject for external media", plan);
  }
  // Saved before the capture starts because the staging name is random: a later run has to find
  // the same directory again. It sits beside the output so that publishing can be a single rename.
  if (!journaled) {
    journal = object({{"schema_version", 1},
                      {"request_id", request_id},
                      {"fingerprint", fingerprint},
                      {"plan", plan},
                      {"state", "capturing"},
                      {"stage", utf8(parent / (".vmimg-" + uuid()))},
                      {"accepted_at", timestamp()}});
    save_json(journal_file, journal);
  }

  try {
    // The capture's name is derived from the request id, so each retry passes the same one.
    const Json::Value capture =
        cloud_push_capture(store, plan, "image-export-" + digest(request_id).substr(0, 32), {});
    const fs::path capture_dir = image_canonical(push::uploads_directory(store) / text_of(member(capture, "capture_id")));

    // The staging directory chosen at acceptance, in the output's parent.
    fs::path stage = fs::u8path(text_of(member(journal, "stage")));
    const std::string stage_name = stage.filename().string();
    // The path comes from a file on disk, so it is checked again: it must be a direct child of the
    // output's parent and have one of the two staging name forms.
    if (stage.parent_path() != parent || !full_match(stage_name, "\\.(orvik-export|vmimg)-[0-9a-f]{32}")) {
      throw Error("INVALID_STATE", "Export staging location does not match the original request");
    }
    // Moves a staging directory with this prefix to the ".vmimg-" form, keeping its 32 digits. If
    // a run stops after the rename but before the journal is saved, the next one finds no entry
    // under the old name, skips the rename and continues with the new name.
    if (stage_name.rfind(".orvik-export-", 0) == 0) {
      const fs::path renamed = parent / (".vmimg-" + stage_name.substr(stage_name.size() - 32));
      if (entry_exists(stage)) {
        if (is_symbolic_link(stage) || entry_exists(renamed) || !push::rename_no_replace(stage, renamed)) {
          throw Error("INVALID_STATE", "Original staging identity requires inspection");
        }
      }
      stage = renamed;
      journal["stage"] = utf8(stage);
      save_json(journal_file, journal);
    }
    // When the output exists and staging does not, the rename has already happened, so no new
    // staging directory is made.
    if (!entry_exists(stage) && !entry_exists(output)) {
      make_directories(stage);
    } else if (entry_exists(stage)) {
      std::error_code ec;
      if (is_symbolic_link(stage) || fs::canonical(stage, ec).parent_path() != fs::canonical(parent, ec) || ec) {
        throw Error("INVALID_STATE", "Export staging must remain in the selected output directory");
      }
    }

    // Built from the capture and the plan without a time stamp, so a resumed run can compare it
    // with an image.json that is already staged.
    const Json::Value descriptor = object({{"format", "orvik-image-directory/1"},
                                           {"state", "complete"},
                                           {"manifest_sha256", member(capture, "manifest_sha256")},
                                           {"objects", member(capture, "objects")},
                                           {"provenance", member(plan, "provenance")}});

    // Ends both a fresh publication and one whose rename was done by an earlier run. It reads the
    // output back and compares it with this export before it records success, then drops the error
    // fields left by failed attempts.
    auto complete = [&]() -> Json::Value {
      const Json::Value published = local_image_validate(output);
      if (member(published, "manifest_sha256") != member(capture, "manifest_sha256") ||
          member(published, "provenance") != descriptor["provenance"]) {
        throw Error("PACKAGE_INVALID", "Published output does not match the original export");
      }
      const Json::Value result = object({{"format", "orvik-image-directory/1"},
                                         {"state", "complete"},
                                         {"output", output_text},
                                         {"manifest_sha256", member(capture, "manifest_sha256")},
                                         {"object_count", member(capture, "object_count")},
                                         {"stored_bytes", member(capture, "stored_bytes")},
                                         {"request_ref", local_request_reference(store, "export", request_id)}});
      journal["state"] = "completed";
      journal["result"] = result;
      journal["finished_at"] = timestamp();
      journal.removeMember("last_error");
      journal.removeMember("observed_at");
      save_json(journal_file, journal);
      return result;
    };
    if (publishing && entry_exists(output)) return complete();

    const fs::path canonical_stage = image_canonical(stage);
    for (const Json::Value& entry : member(capture, "objects")) {
      // Checked once per object, so a long copy can stop between two objects and a retry keeps
      // those already staged.
      image_budget_check();
      const std::string object_digest = text_of(member(entry, "digest"));
      const std::uint64_t size = member(entry, "size").asUInt64();
      // The first two digits name the folder and the file keeps the full digest: "ab12..." goes to
      // objects/ab/ab12...
      const fs::path relative = fs::path("objects") / object_digest.substr(0, 2) / object_digest;
      const std::string bytes =
          image::read_package_file(capture_dir, relative, static_cast<std::int64_t>(size));
      if (digest(bytes) != object_digest) throw Error("CAPTURE_CORRUPT", "Captured export object changed");
      // An object staged by an earlier run is kept if its bytes are identical. A different one
      // stops the export instead of being overwritten.
      if (entry_exists(canonical_stage / relative)) {
        if (image::read_package_file(canonical_stage, relative, static_cast<std::int64_t>(size)) != bytes) {
          throw Error("PACKAGE_INVALID", "Original export staging object changed");
        }
        continue;
      }
      make_directories((canonical_stage / relative).parent_path());
      atomic_write(canonical_stage / relative, bytes, false, true, false);
    }
    // Written after all objects, so a staging directory cut off during the copy has no descriptor
    // that calls it complete.
    const fs::path staged_descriptor = canonical_stage / "image.json";
    if (entry_exists(staged_descriptor)) {
      if (read_json(staged_descriptor) != descriptor) {
        throw Error("PACKAGE_INVALID", "Original export descriptor changed");
      }
    } else {
      atomic_write(staged_descriptor, encode(descriptor), false, true, false);
    }
    local_image_validate(stage);
    // Must be saved before the rename. In the other order, a stop between the two would leave an
    // output with the state still "capturing", and the next run would refuse it as already
    // existing.
    journal["state"] = "publishing";
    save_json(journal_file, journal);
    if (entry_exists(output)) throw Error("ALREADY_EXISTS", "Output appeared during export");
    image_budget_check();
    // The check above can be outdated by now, so the rename itself must also refuse to replace a
    // directory that has just appeared.
    if (!push::rename_no_replace(stage, output)) {
      throw Error("EXPORT_PUBLICATION_FAILED",
                  "Cannot publish the image without replacing an existing directory; query the original export "
                  "request");
    }
    return complete();
  } catch (const Error& e) {
    // Adds the error but leaves the state as it was, so the same request id can continue from
    // there. Errors thrown before this try block are not written to the journal.
    journal["last_error"] = object({{"code", e.code}, {"message", e.what()}, {"details", e.details}});
    journal["observed_at"] = timestamp();
    save_json(journal_file, journal);
    throw;
  }
}

}  // namespace orvik
