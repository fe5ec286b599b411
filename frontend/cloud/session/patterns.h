// Whole-text checks of the cloud identifiers this library reads, over the
// named patterns of frontend/image/cloud_patterns.h.
#pragma once

#include <string>

namespace orvik::cloud_pattern {

bool request(const std::string& text);       // [A-Za-z0-9_-]{1,100}
bool account(const std::string& text);       // [A-Za-z0-9_-]{1,200}
bool opaque(const std::string& text);        // [A-Za-z0-9_-]{43}
bool uuid(const std::string& text);          // 8-4-4-4-12 hexadecimal, either case
bool user_code(const std::string& text);     // XXXX-XXXX of 23456789ABCDEFGHJKLMNPQRSTUVWXYZ
bool digest(const std::string& text);        // [0-9a-f]{64}
bool version(const std::string& text);       // ver_[0-9a-f]{32}
bool task(const std::string& text);          // task_[0-9a-f]{32}
bool error_code(const std::string& text);    // [A-Z][A-Z0-9_]{0,63}
bool content_length(const std::string& text);  // [0-9]{1,20}
// An RFC 3339 UTC time stamp with an optional fraction of 1 to 9 digits;
// `seconds` receives the text up to the seconds.
bool timestamp(const std::string& text, std::string& seconds);

}  // namespace orvik::cloud_pattern
