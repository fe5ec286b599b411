// JSON helpers shared by every front-end module. Objects keep their members in
// ascending byte order of the keys; that is the order in which every record
// and result of the system is written.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orvik {

// A JSON object of the pairs, assigned in order (a repeated key keeps the last value).
Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members);
// A JSON array of the values, in order.
Json::Value array(std::initializer_list<Json::Value> items);

// The member `key` of an object; a shared null value when `value` is not an
// object or has no such member (never inserts).
const Json::Value& member(const Json::Value& value, std::string_view key);
// The text of a string value; "" for any other value.
std::string text_of(const Json::Value& value);

// Compact one-line JSON text: no whitespace, \u escapes for non-ASCII.
std::string encode(const Json::Value& value);
// Strict parse: duplicate keys, trailing text and comments are refused,
// nesting is limited to 128 levels. Throws Error INVALID_ARGUMENT
// "Invalid JSON: ..."; nesting beyond the limit throws the reader's own
// runtime error.
Json::Value decode(const std::string& text);
// encode(value).size(), without writing strings out that need no escapes.
std::size_t encoded_size(const Json::Value& value);

// Reads and decodes a file of at most 4 MiB.
Json::Value read_json(const std::filesystem::path& path);

// Which file a name led to: writers replace files atomically (a new file
// under the name), so an equal stamp means the name still holds the file
// that was read, with the same contents.
struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// read_json that also gives the stamp of the file it read.
Json::Value read_json(const std::filesystem::path& path, FileStamp& stamp);
// The same into `value`, or false when nothing exists under `path`.
bool read_json_if_present(const std::filesystem::path& path, Json::Value& value, FileStamp& stamp);
// The same for a path already in its native text, for callers that list
// many files and would otherwise build a path object for each.
bool read_json_if_present(const char* path, Json::Value& value, FileStamp& stamp);
// The stamp of the regular file now under `path` (a link is followed);
// false when there is none or it cannot be examined.
bool file_stamp(const std::filesystem::path& path, FileStamp& stamp);
bool file_stamp(const char* path, FileStamp& stamp);
// The same for `path` relative to the directory descriptor `dir`.
bool file_stamp(int dir, const char* path, FileStamp& stamp);
// Publishes encode(value) + "\n" atomically with owner-only permissions.
void save_json(const std::filesystem::path& path, const Json::Value& value);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The path as UTF-8 text; a path that is not valid UTF-8 throws
// std::filesystem::filesystem_error (illegal byte sequence).
std::string utf8(const std::filesystem::path& path);

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ" (whole seconds, truncated).
std::string timestamp();

}  // namespace orvik
