/*
 * Decides whether a text is a well-formed cloud identifier by passing the whole of it, with the
 * pattern for its kind, to one shared matcher. Two checks compile their own pattern on first use
 * and keep it in a function-local static, which C++ initializes once even if threads race. The
 * time stamp check runs the regex itself because it also has to hand back a captured part.
 */
#include "frontend/cloud/session/patterns.h"

#include <regex>

#include "frontend/image/cloud_patterns.h"

namespace orvik::cloud_pattern {

bool request(const std::string& text) { return cloud_match(text, request_pattern()); }
bool account(const std::string& text) { return cloud_match(text, account_pattern()); }
bool opaque(const std::string& text) { return cloud_match(text, opaque_pattern()); }
bool uuid(const std::string& text) { return cloud_match(text, uuid_pattern()); }
bool user_code(const std::string& text) { return cloud_match(text, user_code_pattern()); }
bool digest(const std::string& text) { return cloud_match(text, digest_pattern()); }
bool version(const std::string& text) { return cloud_match(text, version_pattern()); }
bool task(const std::string& text) { return cloud_match(text, task_pattern()); }

// Compiled once: every gateway answer's Content-Length goes through here.
bool error_code(const std::string& text) {
  static const std::regex pattern(error_code_pattern_text);
  return cloud_match(text, pattern);
}
bool content_length(const std::string& text) {
  static const std::regex pattern(content_length_pattern_text);
  return cloud_match(text, pattern);
}

bool timestamp(const std::string& text, std::string& seconds) {
  std::smatch match;
  if (!std::regex_match(text, match, timestamp_pattern())) return false;
  // A failed match has returned already, so the caller's `seconds` then keeps its old content.
  seconds = match[1].str();
  return true;
}

}  // namespace orvik::cloud_pattern
