// Asset declarations of a package manifest and its index pages: the
// references that tile each asset file, and the content objects a page names.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik {

// The expected identity of one index page.
struct CloudIndexReference {
  std::string asset_id;
  std::uint64_t page = 0;
  std::string sha256;
  std::uint64_t object_bytes = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t asset_file_bytes = 0;
};

// One content object named by a page: its SHA-256 and length.
struct CloudObjectReference {
  std::string sha256;
  std::uint64_t length = 0;
};

struct CloudIndexPage {
  std::string canonical_text;
  std::vector<CloudObjectReference> objects;
};

// Checks one index page against its reference (canonical size and SHA-256,
// identity, 8 MiB grid, exact coverage of the reference's span). Throws
// Error PACKAGE_INVALID.
CloudIndexPage cloud_validate_index(const Json::Value& page, const CloudIndexReference& reference);

namespace package {

constexpr std::uint64_t kRangeBytes = 8388608;
constexpr std::uint64_t kLogicalLimit = 17592186044416ULL;  // 2^44
constexpr std::uint64_t kFileLimit = 9223372036854775807ULL;  // 2^63 - 1
constexpr std::uint64_t kPageLimit = 65536;
constexpr std::uint64_t kRangesPerPage = 4096;
constexpr std::size_t kAssetLimit = 64;

struct AssetInfo {
  std::string kind;
  std::string format;
  bool readonly = false;
  std::uint64_t logical_bytes = 0;
  std::uint64_t file_bytes = 0;
};

// Validates the manifest's `assets` array, appending one reference per
// index page (asset order, then page order) to `references`. Returns the
// asset table by id. Throws Error PACKAGE_INVALID.
std::map<std::string, AssetInfo> validate_assets(const Json::Value& assets, std::vector<CloudIndexReference>& references);

}  // namespace package

}  // namespace orvik
