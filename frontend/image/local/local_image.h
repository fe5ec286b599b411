// Local image directories: `image.json` and the content-addressed objects
// of one package, read through a walk that never follows a link and a read
// that refuses files which change under it; and their ZIP stream.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace orvik {

// Reads one package object: the bytes of `digest` with `size` bytes, or
// throws.
using PackageObjectReader = std::function<std::string(const std::string& digest, std::uint64_t size)>;

// Parses and checks the text of an `image.json`.
Json::Value local_image_descriptor(const std::string& text);
// Validates the directory completely; the descriptor with `local_directory`.
Json::Value local_image_validate(const std::filesystem::path& directory);
// Checks the descriptor and the whole package behind it through `reader`.
void local_image_validate_content(const Json::Value& descriptor, const PackageObjectReader& reader);
// One declared object of a validated directory, verified.
std::string local_image_read_object(const Json::Value& descriptor, const std::string& digest, std::uint64_t size);
// The exact bytes of `image.json`, checked to say what `descriptor` says.
std::string local_image_read_descriptor(const Json::Value& descriptor);

// Writes the directory of a validated descriptor as one ZIP64 archive of
// stored entries through `writer`, strictly forward.
void image_zip_stream(const Json::Value& descriptor, const std::function<void(const std::string&)>& writer);

namespace image {

// The bytes of the regular file `relative` below the canonical `root`,
// opened component by component without following any link. `size` < 0
// takes the size the opened file has. All failures are PACKAGE_INVALID
// except a missing component (IO_ERROR).
std::string read_package_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                              std::int64_t size);

}  // namespace image
}  // namespace orvik
