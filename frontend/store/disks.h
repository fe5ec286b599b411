// Retained disk assets: records of the disk images created for machines,
// kept under owned-disks/ in the data root.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace orvik {

class FileLock;
class Store;

// Writes owned-disks/<asset_id>.json for an image just created for `vm_id`
// and returns the record.
Json::Value remember_disk(const Store& store, const std::string& vm_id, const std::filesystem::path& image,
                          const std::string& format, std::uint64_t capacity_bytes);
// The machine's retained disks (at most 128 views, ordered by asset id).
Json::Value retained_media_catalog(const Store& store, const Json::Value& config);
// The media entry for retained asset `asset_id` at `revision`, with `readonly`.
Json::Value retained_media_attachment(const Store& store, const Json::Value& config, const std::string& asset_id,
                                      const std::string& revision, bool readonly);
// The per-user lock that serialises every change of a retained disk's references.
std::unique_ptr<FileLock> media_transaction(bool wait);

namespace store {

// Fails when owned-disks/ is a link, a file or reached through a redirect.
void retained_directory(const Store& store);
// {view, medium} of one record file, or null when the record belongs to
// another machine or was removed.
Json::Value retained_asset(const Store& store, const Json::Value& config, const std::filesystem::path& record_file);

}  // namespace store
}  // namespace orvik
