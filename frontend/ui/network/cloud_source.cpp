// The image source of the network mapping page, found without the network:
// an exported image directory's manifest, or the manifest of a completed
// download in the data root's verified cache; and the page's entry point
// for the run form, which saves the confirmed map for the run command.
#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/session/storage.h"
#include "frontend/image/local/local_image.h"
#include "frontend/image/network_section.h"
#include "frontend/image/package_manifest.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/text/text.h"

namespace fs = std::filesystem;

namespace orvik::cloud_network_ui {

namespace {

// Both kinds of source end here. The manifest bytes are checked against the digest before the
// document enters the record, so edit() and the preview work on the validated manifest.
Json::Value source_record(const std::string& reference, const std::string& digest, const std::string& bytes) {
  const CloudManifest manifest = cloud_validate_manifest(decode(bytes), digest);
  return object({{"reference", reference}, {"manifest_sha256", digest}, {"manifest", manifest.document}});
}

// A size that is missing, negative or not an integer counts as 0, which the cache lookup below
// treats as having no manifest object.
std::uint64_t size_of(const Json::Value& object) {
  const Json::Value& size = member(object, "size");
  return size.isUInt64() ? size.asUInt64() : 0;
}

}  // namespace

// The "://" decides the path taken: a source containing it is looked up in the download cache, and
// everything else, such as "images/web", is read as a local directory.
Json::Value cached_source(const fs::path& root, const std::string& source, const std::string& arch) {
  const Store store(root, true);
  if (source.find("://") == std::string::npos) {
    const Json::Value descriptor = local_image_validate(fs::path(source));
    const std::string digest = text_of(member(descriptor, "manifest_sha256"));
    const Json::Value& objects = member(descriptor, "objects");
    if (objects.isArray()) {
      for (const Json::Value& o : objects) {
        // The manifest is listed among the image's own objects; the entry with its digest supplies
        // the size needed to read it.
        if (text_of(member(o, "digest")) != digest) continue;
        return source_record(source, digest, local_image_read_object(descriptor, digest, size_of(o)));
      }
    }
    throw Error("PACKAGE_INVALID", "Local image has no manifest");
  }
  const Json::Value credentials = cloud_credentials_read(false);
  // The cache is asked on behalf of the stored account, whose id goes into the lookup together
  // with the architecture.
  const std::string subject = text_of(member(member(credentials, "account"), "globalUserId"));
  const Json::Value answer = cloud_pull_cached_result(store, source, arch, subject, "");
  // A null answer means there is no completed download to read, so the user is told to download
  // first.
  if (answer.isNull()) throw Error("CACHE_REQUIRED", ui::text("cloud_mapping_download_first"));
  const Json::Value& cache = member(answer, "cache");
  const std::string digest = text_of(member(cache, "manifest_sha256"));
  std::uint64_t size = 0;
  const Json::Value& objects = member(cache, "objects");
  if (objects.isArray()) {
    for (const Json::Value& o : objects) {
      if (text_of(member(o, "digest")) == digest) size = size_of(o);
    }
  }
  // Covers both a digest that no object carries and a matching object without a usable size.
  if (size == 0) throw Error("CACHE_CORRUPT", "The verified package cache has no manifest object");
  // The record carries the resolved reference rather than the text the user typed, and configure()
  // hands that one back to the run form.
  return source_record(text_of(member(answer, "resolved_reference")), digest,
                       cloud_cache_read_object(store, digest, size));
}

// Returns the two form values to take over, the path of the saved map and the reference it was
// made for, or nullopt when the user cancels. Nothing is written to disk before edit() has
// returned a confirmed map.
std::optional<native_list::Values> configure(const fs::path& root, const native_list::Values& values,
                                             const native_list::Form& form, const native_list::Choose& page,
                                             const native_list::Run& run) {
  const auto given = [&](const char* key) {
    const auto it = values.find(key);
    if (it == values.end()) throw Error("INVALID_ARGUMENT", std::string("Missing ") + key);
    return it->second;
  };
  const std::string arch = given("arch");
  const Json::Value source = cached_source(root, given("reference"), arch);
  const Json::Value manifest = source["manifest"];
  // The manifest is captured by value and the networks arrive as an argument, so each check uses
  // the list edit() has just read.
  const Preview preview = [manifest](const Json::Value& map, const Json::Value& networks) {
    return cloud_network_mapping_preview(manifest, map, networks);
  };
  const std::optional<Json::Value> map = edit(source, form, page, run, preview);
  if (!map) return std::nullopt;
  return native_list::Values{{"network_map", utf8(save_network_map(root, *map))},
                             {"reference", text_of(source["reference"])}};
}

}  // namespace orvik::cloud_network_ui
