#include "frontend/image/cloud_patterns.h"

namespace orvik {

namespace {

constexpr auto kGrammar = std::regex::ECMAScript | std::regex::optimize;

constexpr const char* kRequest = "[A-Za-z0-9_-]{1,100}";
constexpr const char* kAccount = "[A-Za-z0-9_-]{1,200}";
constexpr const char* kOpaque = "[A-Za-z0-9_-]{43}";
constexpr const char* kUuid = "[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}";
constexpr const char* kUserCode =
    "[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{4}-[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{4}";
constexpr const char* kDigest = "[0-9a-f]{64}";
constexpr const char* kVersion = "ver_[0-9a-f]{32}";
constexpr const char* kTask = "task_[0-9a-f]{32}";
constexpr const char* kRepository = "repo_[0-9a-f]{32}";
constexpr const char* kPublication = "pub_[0-9a-f]{32}";
constexpr const char* kCache = "cache_[0-9a-f]{32}";
constexpr const char* kSelector = "[A-Za-z0-9][A-Za-z0-9._-]{0,63}";
constexpr const char* kSlug = "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?";
constexpr const char* kReference =
    "(cloud|official)://([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?):([A-Za-z0-9][A-Za-z0-9._-]{0,63})";
constexpr const char* kIdentifier = "[A-Za-z][A-Za-z0-9_-]{0,63}";
constexpr const char* kResource = "[a-z][a-z0-9._-]{0,63}";
constexpr const char* kProductVersion = "[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9.-]{1,64})?";
constexpr const char* kTimestamp = "([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})(?:\\.[0-9]{1,9})?Z";
constexpr const char* kStrictTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
constexpr const char* kKey = "[A-Za-z0-9][A-Za-z0-9._:-]{0,127}";
constexpr const char* kCursor = "[A-Za-z0-9_-]{1,256}";
constexpr const char* kDraft = "draft_[0-9a-f]{32}";
constexpr const char* kCapture = "capture_[0-9a-f]{32}";
constexpr const char* kVmId = "vm-[0-9a-f]{32}";
constexpr const char* kUserName = "[a-z_][a-z0-9_-]{0,31}";
constexpr const char* kExportStaging = "\\.(orvik-export|vmimg)-[0-9a-f]{32}";

}  // namespace

const std::regex& request_pattern() {
  static const std::regex pattern(kRequest, kGrammar);
  return pattern;
}
const std::regex& account_pattern() {
  static const std::regex pattern(kAccount, kGrammar);
  return pattern;
}
const std::regex& opaque_pattern() {
  static const std::regex pattern(kOpaque, kGrammar);
  return pattern;
}
const std::regex& uuid_pattern() {
  static const std::regex pattern(kUuid, kGrammar | std::regex::icase);
  return pattern;
}
const std::regex& user_code_pattern() {
  static const std::regex pattern(kUserCode, kGrammar);
  return pattern;
}
const std::regex& digest_pattern() {
  static const std::regex pattern(kDigest, kGrammar);
  return pattern;
}
const std::regex& version_pattern() {
  static const std::regex pattern(kVersion, kGrammar);
  return pattern;
}
const std::regex& version_id_pattern() { return version_pattern(); }
const std::regex& task_pattern() {
  static const std::regex pattern(kTask, kGrammar);
  return pattern;
}
const std::regex& repository_pattern() {
  static const std::regex pattern(kRepository, kGrammar);
  return pattern;
}
const std::regex& repository_id_pattern() { return repository_pattern(); }
const std::regex& publication_pattern() {
  static const std::regex pattern(kPublication, kGrammar);
  return pattern;
}
const std::regex& publication_id_pattern() { return publication_pattern(); }
const std::regex& cache_pattern() {
  static const std::regex pattern(kCache, kGrammar);
  return pattern;
}
const std::regex& cache_id_pattern() { return cache_pattern(); }
const std::regex& selector_pattern() {
  static const std::regex pattern(kSelector, kGrammar);
  return pattern;
}
const std::regex& label_pattern() { return selector_pattern(); }
const std::regex& slug_pattern() {
  static const std::regex pattern(kSlug, kGrammar);
  return pattern;
}
const std::regex& reference_pattern() {
  static const std::regex pattern(kReference, kGrammar);
  return pattern;
}
const std::regex& identifier_pattern() {
  static const std::regex pattern(kIdentifier, kGrammar);
  return pattern;
}
const std::regex& resource_pattern() {
  static const std::regex pattern(kResource, kGrammar);
  return pattern;
}
const std::regex& product_version_pattern() {
  static const std::regex pattern(kProductVersion, kGrammar);
  return pattern;
}
const std::regex& timestamp_pattern() {
  static const std::regex pattern(kTimestamp, kGrammar);
  return pattern;
}
const std::regex& strict_timestamp_pattern() {
  static const std::regex pattern(kStrictTimestamp, kGrammar);
  return pattern;
}
const std::regex& key_pattern() {
  static const std::regex pattern(kKey, kGrammar);
  return pattern;
}
const std::regex& cursor_pattern() {
  static const std::regex pattern(kCursor, kGrammar);
  return pattern;
}
const std::regex& draft_pattern() {
  static const std::regex pattern(kDraft, kGrammar);
  return pattern;
}
const std::regex& capture_pattern() {
  static const std::regex pattern(kCapture, kGrammar);
  return pattern;
}
const std::regex& vm_id_pattern() {
  static const std::regex pattern(kVmId, kGrammar);
  return pattern;
}
const std::regex& user_name_pattern() {
  static const std::regex pattern(kUserName, kGrammar);
  return pattern;
}
const std::regex& export_staging_pattern() {
  static const std::regex pattern(kExportStaging, kGrammar);
  return pattern;
}

bool cloud_match(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

const std::vector<CloudPatternText>& cloud_pattern_texts() {
  static const std::vector<CloudPatternText> table = {
      {"request_pattern", kRequest, false, &request_pattern()},
      {"account_pattern", kAccount, false, &account_pattern()},
      {"opaque_pattern", kOpaque, false, &opaque_pattern()},
      {"uuid_pattern", kUuid, true, &uuid_pattern()},
      {"user_code_pattern", kUserCode, false, &user_code_pattern()},
      {"digest_pattern", kDigest, false, &digest_pattern()},
      {"version_pattern", kVersion, false, &version_pattern()},
      {"task_pattern", kTask, false, &task_pattern()},
      {"repository_pattern", kRepository, false, &repository_pattern()},
      {"publication_pattern", kPublication, false, &publication_pattern()},
      {"cache_pattern", kCache, false, &cache_pattern()},
      {"selector_pattern", kSelector, false, &selector_pattern()},
      {"slug_pattern", kSlug, false, &slug_pattern()},
      {"reference_pattern", kReference, false, &reference_pattern()},
      {"identifier", kIdentifier, false, &identifier_pattern()},
      {"resource", kResource, false, &resource_pattern()},
      {"version", kProductVersion, false, &product_version_pattern()},
      {"timestamp_pattern", kTimestamp, false, &timestamp_pattern()},
      {"strict_timestamp_pattern", kStrictTimestamp, false, &strict_timestamp_pattern()},
      {"key_pattern", kKey, false, &key_pattern()},
      {"error_code_pattern", error_code_pattern_text, false, nullptr},
      {"content_length_pattern", content_length_pattern_text, false, nullptr},
      {"cursor_pattern", kCursor, false, &cursor_pattern()},
      {"draft_pattern", kDraft, false, &draft_pattern()},
      {"capture_pattern", kCapture, false, &capture_pattern()},
      {"vm_id_pattern", kVmId, false, &vm_id_pattern()},
      {"user_name_pattern", kUserName, false, &user_name_pattern()},
      {"export_staging_pattern", kExportStaging, false, &export_staging_pattern()},
  };
  return table;
}

}  // namespace orvik
