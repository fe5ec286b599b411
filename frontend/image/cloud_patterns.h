// The named patterns every cloud identifier and short text is matched
// against, whole, byte by byte. Compiled once at program start; matching
// them from many threads at once is safe.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace orvik {

extern const std::regex request_pattern;
extern const std::regex account_pattern;
extern const std::regex opaque_pattern;
extern const std::regex uuid_pattern;  // case-insensitive
extern const std::regex user_code_pattern;
extern const std::regex digest_pattern;
extern const std::regex version_pattern;
extern const std::regex& version_id_pattern;
extern const std::regex task_pattern;
extern const std::regex repository_pattern;
extern const std::regex& repository_id_pattern;
extern const std::regex publication_pattern;
extern const std::regex& publication_id_pattern;
extern const std::regex cache_pattern;
extern const std::regex& cache_id_pattern;
extern const std::regex selector_pattern;
extern const std::regex& label_pattern;
extern const std::regex slug_pattern;
extern const std::regex reference_pattern;  // groups: scheme, slug, selector
// The ids of assets and devices of a package.
extern const std::regex identifier_pattern;
// The firmware resource id of a package.
extern const std::regex resource_pattern;
// The product version of a package's capture section.
extern const std::regex product_version_pattern;
extern const std::regex timestamp_pattern;  // group 1: up to the seconds
extern const std::regex strict_timestamp_pattern;
extern const std::regex key_pattern;
extern const std::regex cursor_pattern;
extern const std::regex draft_pattern;
extern const std::regex capture_pattern;
extern const std::regex vm_id_pattern;
extern const std::regex user_name_pattern;
extern const std::regex export_staging_pattern;

// Pattern texts of the checks that build their pattern per call.
inline constexpr const char* error_code_pattern_text = "[A-Z][A-Z0-9_]{0,63}";
inline constexpr const char* content_length_pattern_text = "[0-9]{1,20}";

// Whether the whole of `text` matches `pattern`. Never throws.
bool cloud_match(const std::string& text, const std::regex& pattern);

// Every named pattern: name, text, whether compiled case-insensitive, and
// the compiled constant (null for the per-call ones).
struct CloudPatternText {
  const char* name;
  const char* text;
  bool icase;
  const std::regex* compiled;
};
const std::vector<CloudPatternText>& cloud_pattern_texts();

}  // namespace orvik
