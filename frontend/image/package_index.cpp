/*
 * Checks, in two stages, that a package's index describes its asset files without gap or overlap.
 * validate_assets reads the manifest's declarations and emits one reference per index page;
 * cloud_validate_index later takes a page with its reference, confirms the page's digest and walks
 * its ranges. Both stages move a `position` cursor that each entry must start at, and compare
 * lengths with `file - position` so that huge values cannot wrap. A broken rule ends the call
 * through `invalid` or a helper such as `exact`.
 */
#include "frontend/image/package_index.h"

#include <set>

#include "frontend/image/canonical_json.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/platform/ids.h"

namespace orvik {

namespace package {

// References are appended as pages pass, and the vector is neither cleared first nor rolled back,
// so after a refusal it may hold entries of earlier pages and must not be used.
std::map<std::string, AssetInfo> validate_assets(const Json::Value& assets,
                                                 std::vector<CloudIndexReference>& references) {
  if (!assets.isArray() || assets.size() > kAssetLimit) invalid("assets must contain at most 64 entries");
  std::map<std::string, AssetInfo> table;
  std::uint64_t total_logical = 0;
  std::uint64_t total_pages = 0;
  // Declared outside the asset loop, so a page digest may occur once in the whole package, not
  // once per asset.
  std::set<std::string> digests;
  for (const Json::Value& asset : assets) {
    exact(asset, {"id", "kind", "format", "logical_bytes", "file_bytes", "readonly", "encoding", "index_pages"}, {},
          "asset");
    const std::string id = text(asset["id"], "asset id");
    const std::string kind = text(asset["kind"], "asset kind");
    const std::string format = text(asset["format"], "asset format");
    const std::uint64_t logical = number(asset["logical_bytes"], "logical_bytes");
    const std::uint64_t file = number(asset["file_bytes"], "file_bytes");
    const Json::Value& readonly = asset["readonly"];
    const Json::Value& encoding = asset["encoding"];
    if (!cloud_match(id, identifier_pattern()) || !one(kind, {"disk", "cdrom", "floppy", "firmware-state"}) ||
        !readonly.isBool() || !(encoding.isString() && encoding.asString() == "identity") ||
        !one(format, {"raw", "qcow2"}) || logical == 0 || logical > kLogicalLimit || file == 0 || file > kFileLimit ||
        (format == "raw" && logical != file) || (format == "qcow2" && kind != "disk")) {
      // A raw asset needs equal logical and file sizes. A qcow2 asset must be a disk, and its two
      // sizes are independent: a 10-byte file may declare 5 or 50 logical bytes.
      invalid("Asset declaration is invalid");
    }
    if ((kind == "cdrom" && !readonly.asBool()) || (kind == "firmware-state" && readonly.asBool()) ||
        table.count(id) != 0) {
      // A cdrom must be read-only and a firmware-state writable; disks and floppies may be either.
      invalid("Asset identity or mutability is invalid");
    }
    table.emplace(id, AssetInfo{kind, format, readonly.asBool(), logical, file});
    // total_logical <= 2^44 and logical <= 2^44: the sum cannot wrap.
    if (total_logical + logical > kLogicalLimit) invalid("Package logical size exceeds 16 TiB");
    const Json::Value& pages = asset["index_pages"];
    if (!pages.isArray() || pages.empty() || pages.size() > kPageLimit || pages.size() > kPageLimit - total_pages) {
      invalid("Asset index-page count is invalid");
    }
    // End of the part of the file covered so far. For a 10-byte asset, pages (0, 4) and (4, 6)
    // move it 0, 4, 10; a second page starting at 5 is refused because 5 != 4.
    std::uint64_t position = 0;
    for (Json::ArrayIndex i = 0; i < pages.size(); ++i) {
      const Json::Value& page = pages[i];
      exact(page, {"sha256", "object_bytes", "file_offset", "file_bytes"}, {}, "index reference");
      std::string sha256 = text(page["sha256"], "index digest");
      const std::uint64_t object_bytes = number(page["object_bytes"], "index object_bytes");
      const std::uint64_t offset = number(page["file_offset"], "index file_offset");
      const std::uint64_t bytes = number(page["file_bytes"], "index file_bytes");
      // position <= file: the difference cannot wrap.
      if (!cloud_match(sha256, digest_pattern()) || !digests.insert(sha256).second || object_bytes == 0 ||
          object_bytes > kCanonicalLimit || offset != position || bytes == 0 || bytes > file - position) {
        invalid("Index reference is invalid");
      }
      // `i` becomes the page number that cloud_validate_index later requires in the page itself.
      // sha256 is moved from here, so it cannot be read afterwards.
      references.push_back(CloudIndexReference{id, i, std::move(sha256), object_bytes, offset, bytes, file});
      position += bytes;
    }
    // The loop rules out gaps and overruns but not an early stop, such as 9 bytes covered out of
    // 10.
    if (position != file) invalid("Index references do not cover the asset");
    total_logical += logical;
    total_pages += pages.size();
  }
  return table;
}

}  // namespace package

using package::invalid;

// Identity comes first, then the digest, then the ranges, so a page with the wrong number is
// reported as an identity error even if its digest is wrong too.
CloudIndexPage cloud_validate_index(const Json::Value& page, const CloudIndexReference& reference) {
  package::exact(page, {"asset_id", "format", "page", "ranges"}, {}, "index page");
  const Json::Value& format = page["format"];
  const Json::Value& asset_id = page["asset_id"];
  const Json::Value& ranges = page["ranges"];
  std::uint64_t number = 0;
  if (!(format.isString() && format.asString() == "orvik-index/1") ||
      !(asset_id.isString() && asset_id.asString() == reference.asset_id) ||
      !package::unsigned_value(page["page"], number) || number != reference.page || !ranges.isArray() ||
      ranges.empty() || ranges.size() > package::kRangesPerPage) {
    invalid("Index page identity is invalid");
  }
  CloudIndexPage result;
  // Size and digest are taken from re-serialized text, so spacing and member order in the source
  // do not matter.
  result.canonical_text = cloud_canonical_json(page);
  if (result.canonical_text.size() != reference.object_bytes || digest(result.canonical_text) != reference.sha256) {
    invalid("Index page failed size or SHA-256 verification");
  }
  const std::uint64_t file = reference.asset_file_bytes;
  // Offsets count from the start of the asset, not of the page, so a later page starts at its
  // reference's file_offset.
  std::uint64_t position = reference.file_offset;
  result.objects.reserve(ranges.size());
  for (const Json::Value& range : ranges) {
    if (!range.isObject()) invalid("Index range must be an object");
    const Json::Value& zero = range["zero"];
    bool sparse = false;
    // Picks which field set applies before the type of the flag is enforced. Numbers count by
    // truth value: 1 with a sha256 is refused for the unknown field, while 0 passes as content and
    // is refused by the isBool check below.
    switch (zero.type()) {
      case Json::nullValue:
        break;
      case Json::booleanValue:
        sparse = zero.asBool();
        break;
      case Json::intValue:
      case Json::uintValue:
      case Json::realValue:
        sparse = zero.asDouble() != 0;
        break;
      default:
        invalid("Index range zero flag is invalid");
    }
    if (sparse) {
      package::exact(range, {"length", "offset", "zero"}, {}, "index range");
    } else {
      package::exact(range, {"length", "offset", "zero"}, {"sha256"}, "index range");
    }
    if (!zero.isBool()) invalid("Index range zero flag is invalid");
    const std::uint64_t offset = package::number(range["offset"], "range offset");
    const std::uint64_t length = package::number(range["length"], "range length");
    if (offset != position || position % package::kRangeBytes != 0 || length == 0 || position > file ||
        length > file - position) {
      // Each range must start on the 8388608-byte grid. `position > file` is tested before the
      // subtraction, because the starting position comes from the caller's reference.
      invalid("Index range coverage is invalid");
    }
    // Advanced before the checks below, so `position != file` there asks whether this range stops
    // short of the asset's end.
    position += length;
    if (sparse) {
      if (length % package::kRangeBytes != 0 && position != file) invalid("Sparse index range is invalid");
    } else {
      // sha256 was optional in the field check above; a content range without one is refused here
      // by the digest pattern. Content is exactly 8388608 bytes unless it ends the asset: 10000000
      // bytes give 8388608 and 1611392.
      std::string sha256 = package::optional_text(range, "sha256");
      if (!cloud_match(sha256, digest_pattern()) || length > package::kRangeBytes ||
          (length < package::kRangeBytes && position != file)) {
        invalid("Content index range is invalid");
      }
      // Objects keep range order, zero ranges add none, and a digest used by two ranges is listed
      // twice.
      result.objects.push_back(CloudObjectReference{std::move(sha256), length});
    }
  }
  // file_offset + file_bytes <= asset size (checked with the manifest).
  if (reference.file_bytes > file || reference.file_offset > file - reference.file_bytes ||
      position != reference.file_offset + reference.file_bytes) {
    invalid("Index page does not cover its declared asset span");
  }
  return result;
}

}  // namespace orvik
