// The named patterns every cloud identifier and short text is matched
// against, whole, byte by byte. Each is compiled once, when it is first
// asked for (a command that matches none of them compiles none); asking for
// them and matching them from many threads at once is safe.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace orvik {

const std::regex& request_pattern();
const std::regex& account_pattern();
const std::regex& opaque_pattern();
const std::regex& uuid_pattern();  // case-insensitive
const std::regex& user_code_pattern();
const std::regex& digest_pattern();
const std::regex& version_pattern();
const std::regex& version_id_pattern();
const std::regex& task_pattern();
const std::regex& repository_pattern();
const std::regex& repository_id_pattern();
const std::regex& publication_pattern();
const std::regex& publication_id_pattern();
const std::regex& cache_pattern();
const std::regex& cache_id_pattern();
const std::regex& selector_pattern();
const std::regex& label_pattern();
const std::regex& slug_pattern();
const std::regex& reference_pattern();  // groups: scheme, slug, selector
// The ids of assets and devices of a package.
const std::regex& identifier_pattern();
// The firmware resource id of a package.
const std::regex& resource_pattern();
// The product version of a package's capture section.
const std::regex& product_version_pattern();
const std::regex& timestamp_pattern();  // group 1: up to the seconds
const std::regex& strict_timestamp_pattern();
const std::regex& key_pattern();
const std::regex& cursor_pattern();
const std::regex& draft_pattern();
const std::regex& capture_pattern();
const std::regex& vm_id_pattern();
const std::regex& user_name_pattern();
const std::regex& export_staging_pattern();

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
