/*
 * Keeps the pattern texts as constants and hands out one compiled std::regex for each through
 * small accessor functions. An accessor goes through `compiled`, whose template argument is the
 * address of a text constant, so each instantiation has its own function-local static that lives
 * until the program ends. Some accessors forward to another one and return the same object under a
 * second name. `cloud_pattern_texts` gathers texts, flags and compiled objects in one table;
 * building it calls the accessors it lists and so compiles their patterns, which a caller that
 * needs a single pattern avoids by calling its accessor.
 */
#include "frontend/image/cloud_patterns.h"

namespace orvik {

namespace {

// `optimize` asks the library to spend more on construction for faster matching, which suits
// objects that are built once and reused.
constexpr auto kGrammar = std::regex::ECMAScript | std::regex::optimize;

constexpr const char* kRequest = "[A-Za-z0-9_-]{1,100}";
constexpr const char* kAccount = "[A-Za-z0-9_-]{1,200}";
constexpr const char* kOpaque = "[A-Za-z0-9_-]{43}";
// The text lists lower-case letters only; upper-case digits pass because `uuid_pattern` compiles
// it with icase. Code that uses the text alone has to add that flag.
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
// One to 63 characters: the first, then optionally up to 61 in the middle and a last one. The last
// class has no hyphen, so "a" and "a-b" match but "a-" does not.
constexpr const char* kSlug = "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?";
constexpr const char* kReference =
    "(cloud|official)://([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?):([A-Za-z0-9][A-Za-z0-9._-]{0,63})";
constexpr const char* kIdentifier = "[A-Za-z][A-Za-z0-9_-]{0,63}";
constexpr const char* kResource = "[a-z][a-z0-9._-]{0,63}";
constexpr const char* kProductVersion = "[0-9]+\\.[0-9]+\\.[0-9]+(?:[-+][A-Za-z0-9.-]{1,64})?";
// Checks the shape, not the calendar: "2024-02-30T10:00:00Z" matches. A fraction needs one to nine
// digits, and group 1 leaves it out.
constexpr const char* kTimestamp = "([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})(?:\\.[0-9]{1,9})?Z";
constexpr const char* kStrictTimestamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
constexpr const char* kKey = "[A-Za-z0-9][A-Za-z0-9._:-]{0,127}";
constexpr const char* kCursor = "[A-Za-z0-9_-]{1,256}";
constexpr const char* kDraft = "draft_[0-9a-f]{32}";
constexpr const char* kCapture = "capture_[0-9a-f]{32}";
constexpr const char* kVmId = "vm-[0-9a-f]{32}";
constexpr const char* kUserName = "[a-z_][a-z0-9_-]{0,31}";
// `image_export_command` spells out this same expression for its staging name check, so the two
// have to change together.
constexpr const char* kExportStaging = "\\.(orvik-export|vmimg)-[0-9a-f]{32}";

// The pattern `*Text` (`Icase`: whatever the letters' case), compiled at its
// first use.
template <const char* const* Text, bool Icase = false>
const std::regex& compiled() {
  // The static is initialised on the first call of this instantiation. A malformed text would
  // therefore throw std::regex_error at that call, not at program start.
  static const std::regex pattern(*Text, Icase ? kGrammar | std::regex::icase : kGrammar);
  return pattern;
}

}  // namespace

const std::regex& request_pattern() { return compiled<&kRequest>(); }
const std::regex& account_pattern() { return compiled<&kAccount>(); }
const std::regex& opaque_pattern() { return compiled<&kOpaque>(); }
const std::regex& uuid_pattern() { return compiled<&kUuid, true>(); }
const std::regex& user_code_pattern() { return compiled<&kUserCode>(); }
const std::regex& digest_pattern() { return compiled<&kDigest>(); }
const std::regex& version_pattern() { return compiled<&kVersion>(); }
// Forwards instead of compiling kVersion again, so both names return the same object; the tests
// compare the addresses.
const std::regex& version_id_pattern() { return version_pattern(); }
const std::regex& task_pattern() { return compiled<&kTask>(); }
const std::regex& repository_pattern() { return compiled<&kRepository>(); }
const std::regex& repository_id_pattern() { return repository_pattern(); }
const std::regex& publication_pattern() { return compiled<&kPublication>(); }
const std::regex& publication_id_pattern() { return publication_pattern(); }
const std::regex& cache_pattern() { return compiled<&kCache>(); }
const std::regex& cache_id_pattern() { return cache_pattern(); }
const std::regex& selector_pattern() { return compiled<&kSelector>(); }
const std::regex& label_pattern() { return selector_pattern(); }
const std::regex& slug_pattern() { return compiled<&kSlug>(); }
const std::regex& reference_pattern() { return compiled<&kReference>(); }
const std::regex& identifier_pattern() { return compiled<&kIdentifier>(); }
const std::regex& resource_pattern() { return compiled<&kResource>(); }
const std::regex& product_version_pattern() { return compiled<&kProductVersion>(); }
const std::regex& timestamp_pattern() { return compiled<&kTimestamp>(); }
const std::regex& strict_timestamp_pattern() { return compiled<&kStrictTimestamp>(); }
const std::regex& key_pattern() { return compiled<&kKey>(); }
const std::regex& cursor_pattern() { return compiled<&kCursor>(); }
const std::regex& draft_pattern() { return compiled<&kDraft>(); }
const std::regex& capture_pattern() { return compiled<&kCapture>(); }
const std::regex& vm_id_pattern() { return compiled<&kVmId>(); }
const std::regex& user_name_pattern() { return compiled<&kUserName>(); }
const std::regex& export_staging_pattern() { return compiled<&kExportStaging>(); }

// std::regex_match has to consume the entire text, which is why the pattern texts carry no ^ or $.
// A valid digest followed by a newline is rejected.
bool cloud_match(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

const std::vector<CloudPatternText>& cloud_pattern_texts() {
  // The names are keys for the test's seeds, and a row without seeds fails there. They need not
  // equal the accessor's name: "version" is the product version, while "version_pattern" is the
  // "ver_" id. The flag column has to agree with the accessor's Icase argument, since the test
  // passes it on to Python.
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
