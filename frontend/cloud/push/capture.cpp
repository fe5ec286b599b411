// The immutable capture of a stopped machine: objects, index pages and the
// package manifest, published in one rename under cloud/uploads.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <set>

#include "frontend/cloud/push/declarations.h"
#include "frontend/cloud/push/image_core.h"
#include "frontend/cloud/push/objects.h"
#include "frontend/cloud/push/push.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/config.h"
#include "frontend/store/disks.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// Runs `step`; an orvik::Error leaving it carries the phase in its details.
template <typename Step>
auto in_phase(const char* phase, Step&& step) -> decltype(step()) {
  // Code and message are kept and the phase is added to the details, which become an empty object
  // first if they were none. Other exception types pass through unchanged. The return type follows
  // the step, so it can hand out a lock or nothing.
  try {
    return step();
  } catch (const Error& e) {
    Json::Value details = e.details.isObject() ? e.details : Json::Value(Json::objectValue);
    details["capture_phase"] = phase;
    throw Error(e.code, e.what(), details);
  }
}

// Removes a stage directory that failed, only when it still lies directly
// in the uploads directory once links are resolved.
void remove_stage(const fs::path& stage) {
  // This runs while another exception is being handled, so errors are dropped and a doubtful path
  // is left in place; throwing here would hide the first cause.
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(stage.parent_path(), ec);
  if (ec) return;
  const fs::path canonical = fs::weakly_canonical(stage, ec);
  if (ec || canonical.parent_path() != parent) return;
  fs::remove_all(canonical, ec);
}

}  // namespace

// Takes the lock of the capture ID, answers a repeated request from the finished directory, and
// otherwise locks the stopped machine, copies its assets into a private stage and renames the
// stage into place. The locks live until the function returns, so the source stays held through
// the whole copy.
Json::Value cloud_push_capture(Store& store, const Json::Value& plan, const std::string& request_id,
                               const CaptureSourceGuard& source_guard) {
  // `ready` must be the JSON boolean true; the string "true" or a missing member is refused.
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}") || !plan.isObject() ||
      member(plan, "ready") != Json::Value(true) || !member(plan, "included_assets").isArray()) {
    throw Error("INVALID_ARGUMENT", "Cloud capture requires a ready push plan and request ID");
  }
  // The fingerprint covers the whole plan, so a finished capture can be compared with the plan of
  // a repeated request.
  const std::string fingerprint = digest(cloud_canonical_json(plan));
  const std::string id = push::capture_id(request_id);
  const fs::path uploads = push::uploads_directory(store);
  try {
    create_private_directories(uploads);
  } catch (const fs::filesystem_error& e) {
    throw file_system_failure(e);
  }
  FileLock capture_lock(uploads / (id + ".lock"), true);
  const fs::path directory = uploads / id;
  // A finished capture is validated and returned without touching the machine. `replayed` is set
  // on the returned record alone; the file keeps false.
  if (entry_exists(directory)) {
    Json::Value record = read_json(directory / "capture.json");
    push::validate_capture_record(directory, record, fingerprint);
    record["replayed"] = true;
    return record;
  }

  const Json::Value& source = member(plan, "source");
  const Json::Value resolved = store.resolve(text_of(member(source, "vm_id")));
  const fs::path vm = store.vm_dir(text_of(member(resolved, "vm_id")));
  // The lock is held through a pointer so that it can leave the step and last to the end of the
  // function. The status is read only after it is taken.
  auto operation = in_phase("operation-lock", [&] { return std::make_unique<FileLock>(vm / "operation.lock", true); });
  in_phase("status-check", [&] {
    if (member(store.status(resolved, 1500), "state") != Json::Value("stopped")) {
      throw Error("REQUIRES_STOPPED", "Cloud push requires a normally stopped virtual machine");
    }
  });
  // The order is operation lock, status, runtime lock, media lock. Code that takes more than one
  // of these locks has to keep the same order, or two holders could wait for each other.
  auto runtime = in_phase("runtime-lock", [&] { return std::make_unique<FileLock>(vm / "runtime.lock", false); });
  if (source_guard) source_guard(store, resolved);
  auto media_lock = in_phase("media-lock", [&] { return media_transaction(true); });

  const Json::Value config = read_json(vm / "config.json");
  validate(config);
  // The configuration is read under the locks and compared with the plan: a plan made at revision
  // 7 fails when the file now says 8.
  if (member(config, "config_revision") != member(source, "config_revision") ||
      member(config, "vm_id") != member(source, "vm_id")) {
    throw Error("SOURCE_CHANGED", "The virtual machine changed after the upload plan");
  }

  // The stage lies beside the final directory, so the later rename stays within one file system.
  // The uuid keeps it apart from what an interrupted attempt left behind.
  const fs::path stage = uploads / (".stage-" + id + "-" + uuid());
  // mkdir fails when the name exists, and it stands outside the try block, so remove_stage runs
  // only for a directory this call created.
  if (::mkdir(stage.c_str(), kOwnerOnlyDirectoryMode) != 0) throw io_error(errno, utf8(stage));
  try {
    // The table is shared by the assets and the manifest, and the record takes its object list and
    // byte total from it.
    push::ObjectTable table;
    Json::Value assets(Json::arrayValue);
    std::set<std::string> captured;
    std::vector<push::CapturedPage> pages;
    in_phase("assets", [&] {
      const Json::Value& media = member(config, "media");
      for (const Json::Value& element : plan["included_assets"]) {
        const std::string device = text_of(member(element, "device_id"));
        fs::path path;
        // The firmware variables are not listed under media in the configuration, so their path is
        // fixed here.
        if (device == "firmware-state") {
          path = vm / "firmware-state" / "uefi-vars.fd";
        } else {
          if (!media.isObject() || !media.isMember(device)) {
            throw Error("SOURCE_CHANGED", "Attached media changed after the upload plan");
          }
          path = media_path(store, config, media[device]);
        }
        // Catches a device that kept its ID but now points to another file than the one the plan
        // showed.
        if (utf8(path) != text_of(member(element, "local_path"))) {
          throw Error("SOURCE_CHANGED", "A source asset path changed after the upload plan");
        }
        push::CapturedAsset asset = push::capture_asset(element, path, stage, table);
        assets.append(asset.declaration);
        captured.insert(device);
        for (push::CapturedPage& page : asset.pages) pages.push_back(std::move(page));
      }
    });

    Json::Value manifest;
    in_phase("firmware", [&] {
      const bool state = captured.count("firmware-state") != 0;
      const bool v2 = store::is_int(member(config, "schema_version"), 2);
      const bool initialization = plan.isMember("initialization");
      if (initialization && (member(member(plan, "target"), "namespace") != Json::Value("official-draft") ||
                             text_of(member(plan["initialization"], "kind")) != "nocloud-v1")) {
        throw Error("INVALID_ARGUMENT", "Only official drafts may declare NoCloud initialization");
      }
      Json::Value firmware = push::firmware_declaration(store, config);
      if (state) firmware["writable_asset_id"] = "firmware-state";
      // The order of these entries is part of the canonical text and so of the manifest digest. A
      // version 2 machine with firmware state and no initialization gives firmware-state-v1,
      // network-intent-v2, package-index-v1.
      Json::Value capabilities(Json::arrayValue);
      if (state) capabilities.append("firmware-state-v1");
      if (v2) capabilities.append("network-intent-v2");
      if (initialization) capabilities.append("nocloud-v1");
      capabilities.append("package-index-v1");
      const Json::Value& arch = member(config, "guest_arch");
      // A guest architecture other than these two leaves the list empty.
      Json::Value features(Json::arrayValue);
      if (arch == Json::Value("aarch64")) features.append("armv8");
      if (arch == Json::Value("x86_64")) features.append("long-mode");
      manifest = object({
          {"format", "orvik-package/1"},
          {"requirements", object({{"guest_arch", arch},
                                   {"execution", member(config, "execution")},
                                   {"capabilities", capabilities},
                                   {"cpu_features", features}})},
          {"machine", push::machine_declaration(config, captured)},
          {"firmware", firmware},
          {"assets", assets},
          {"capture", object({{"product_version", "1.1.1"},
                              {"source_guest_type", "other"},
                              {"consistency", "powered-off"},
                              {"source_backend", "yavo"}})},
          {"initialization", initialization ? plan["initialization"] : object({{"kind", "private-restore"}})},
      });
      // Added under the same condition as the network-intent-v2 capability, so the two appear
      // together or not at all.
      if (v2) manifest["network_requirements"] = cloud_network_export(config);
    });

    std::string manifest_digest;
    in_phase("package-validation", [&] {
      // The digest is taken from this text and the same text is stored below, so the stored
      // manifest matches its digest byte for byte.
      const std::string text = cloud_canonical_json(manifest);
      manifest_digest = digest(text);
      const CloudManifest validated = cloud_validate_manifest(manifest, manifest_digest);
      // The pages are parsed again from their captured text and checked against the references of
      // the validated manifest, so a page that the manifest does not name stops the capture before
      // publication.
      for (const push::CapturedPage& page : pages) {
        const Json::Value parsed = decode(page.text);
        const std::string sha = text_of(member(page.reference, "sha256"));
        const CloudIndexReference* found = nullptr;
        for (const CloudIndexReference& reference : validated.index_references) {
          if (reference.sha256 == sha) {
            found = &reference;
            break;
          }
        }
        if (!found) throw Error("PACKAGE_INVALID", "Captured index is absent from the manifest");
        cloud_validate_index(parsed, *found);
      }
      push::store_capture_object(stage, manifest_digest, text, table);
    });

    Json::Value record;
    in_phase("publication", [&] {
      Json::Value objects(Json::arrayValue);
      std::uint64_t stored = 0;
      for (const auto& [object_digest, size] : table) {
        // Tested before the addition: UINT64_MAX - size cannot wrap, while the sum could.
        if (stored > UINT64_MAX - size) {
          throw Error("CAPTURE_TOO_LARGE", "Cloud capture size exceeds the supported range");
        }
        stored += size;
        objects.append(object({{"digest", object_digest}, {"size", Json::UInt64(size)}}));
      }
      record = object({{"schema_version", 1},
                       {"capture_id", id},
                       {"request_id", request_id},
                       {"fingerprint", fingerprint},
                       {"state", "complete"},
                       {"created_at", timestamp()},
                       {"source", source},
                       {"target", member(plan, "target")},
                       {"manifest_sha256", manifest_digest},
                       {"objects", objects},
                       {"stored_bytes", Json::UInt64(stored)},
                       {"object_count", objects.size()},
                       {"replayed", false}});
      // The answer carries the types its replays read back.
      record = decode(encode(record));
      // The record is written and validated inside the stage, so the final name appears only with
      // a complete capture behind it.
      save_json(stage / "capture.json", record);
      push::validate_capture_record(stage, record, fingerprint);
      // The guard is asked again after the long copy, just before the rename, so a source it no
      // longer accepts is not published.
      if (source_guard) source_guard(store, config);
      // An existing directory is not overwritten; a refused rename becomes an error and the stage
      // is removed below.
      if (!push::rename_no_replace(stage, directory)) {
        throw Error("IO_ERROR", "Cannot atomically publish the immutable Cloud capture");
      }
    });
    return record;
  } catch (...) {
    // Catches all exception types, not just orvik::Error, and rethrows the original after the
    // clean-up.
    remove_stage(stage);
    throw;
  }
}

}  // namespace orvik
