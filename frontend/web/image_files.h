// Browser image transfer directories under the web home: `images/ID` holds
// an upload staged object by object (`image.json` as first declared, then
// `objects/AA/DIGEST`), or, for a download, the `image` directory an export
// job wrote there.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik::web_image_files {

// Largest object a browser sends in one request.
inline constexpr std::uint64_t kObjectLimit = 8388608;

// home/images/ID. INVALID_ARGUMENT "Invalid browser image transfer ID"
// unless the id is 32 lower-case hex digits; INVALID_STATE "Browser
// transfer directory cannot be a link".
std::filesystem::path directory(const std::filesystem::path& home, const std::string& id);

// Declares (first time) or resumes an upload: {upload_id, bytes,
// total_bytes, objects} with what is still missing. PACKAGE_INVALID for a
// descriptor that is no exported image or declares bad objects,
// INSUFFICIENT_SPACE, REQUEST_CONFLICT "Original browser upload describes
// another image".
Json::Value begin(const std::filesystem::path& home, const std::string& id, const Json::Value& descriptor);

// The declared size of one object of the transfer.
std::uint64_t object_size(const std::filesystem::path& home, const std::string& id, const std::string& digest);

// Stores one object after checking its length and digest; an object stored
// before is only verified.
void store_object(const std::filesystem::path& home, const std::string& id, const std::string& digest,
                  const std::string& bytes);

}  // namespace orvik::web_image_files
