// Cutting an asset into content-addressed objects and index pages, and
// reading objects back from a capture.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvik::push {

// Digest to size of every object of one capture.
using ObjectTable = std::map<std::string, std::uint64_t>;

// One stored index page: its reference in the asset declaration and its
// canonical text.
struct CapturedPage {
  Json::Value reference;
  std::string text;
};

struct CapturedAsset {
  Json::Value declaration;
  std::vector<CapturedPage> pages;
};

// Ranges of 8 MiB, pages of 4096 ranges.
inline constexpr std::uint64_t kRangeBytes = 8388608;
inline constexpr std::size_t kRangesPerPage = 4096;

// Stores the non-zero ranges and the index pages of the plan element's file
// at `source` in `stage`, reads the file a second time and fails when it
// changed in between.
CapturedAsset capture_asset(const Json::Value& element, const std::filesystem::path& source,
                            const std::filesystem::path& stage, ObjectTable& table);

// Makes sure `stage` holds the object `digest` with `content`.
void store_capture_object(const std::filesystem::path& stage, const std::string& digest, const std::string& content,
                          ObjectTable& table);

// objects/<first two>/<digest> below `directory`.
std::filesystem::path object_path(const std::filesystem::path& directory, const std::string& digest);

// How reading a whole file of an expected size went.
enum class FileRead { ok, wrong_type_or_size, read_failed };
// Reads the regular file at `path` (never through a link as its last
// component) when it has exactly `size` bytes, and checks that no byte
// follows them.
FileRead read_exact(const std::filesystem::path& path, std::uint64_t size, std::string& out);

}  // namespace orvik::push
