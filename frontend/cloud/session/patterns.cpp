#include "frontend/cloud/session/patterns.h"

#include <regex>

namespace orvik::cloud_pattern {

namespace {

// Built once at start-up and only read afterwards; std::regex matching keeps
// its state in the caller's results, so threads share them safely.
const std::regex kRequest("[A-Za-z0-9_-]{1,100}");
const std::regex kAccount("[A-Za-z0-9_-]{1,200}");
const std::regex kOpaque("[A-Za-z0-9_-]{43}");
const std::regex kUuid("[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}", std::regex::icase);
const std::regex kUserCode("[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{4}-[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{4}");
const std::regex kDigest("[0-9a-f]{64}");
const std::regex kVersion("ver_[0-9a-f]{32}");
const std::regex kTask("task_[0-9a-f]{32}");

bool whole(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

}  // namespace

bool request(const std::string& text) { return whole(text, kRequest); }
bool account(const std::string& text) { return whole(text, kAccount); }
bool opaque(const std::string& text) { return whole(text, kOpaque); }
bool uuid(const std::string& text) { return whole(text, kUuid); }
bool user_code(const std::string& text) { return whole(text, kUserCode); }
bool digest(const std::string& text) { return whole(text, kDigest); }
bool version(const std::string& text) { return whole(text, kVersion); }
bool task(const std::string& text) { return whole(text, kTask); }

bool error_code(const std::string& text) {
  const std::regex pattern("[A-Z][A-Z0-9_]{0,63}");
  return whole(text, pattern);
}

bool content_length(const std::string& text) {
  const std::regex pattern("[0-9]{1,20}");
  return whole(text, pattern);
}

bool timestamp(const std::string& text, std::string& seconds) {
  static const std::regex pattern("([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})(?:\\.[0-9]{1,9})?Z");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return false;
  seconds = match[1].str();
  return true;
}

}  // namespace orvik::cloud_pattern
