// Helpers the image task files share: member checks, bounded reads of
// staged files and volume space.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace orvik::node_image {

// A JSON integer (never a real) that fits an unsigned 64-bit number.
bool unsigned_integer(const Json::Value& value);
// A string that wholly matches `pattern`.
bool text(const Json::Value& value, const char* pattern);
// An object whose member names are exactly `names`.
bool same_members(const Json::Value& value, std::initializer_list<const char*> names);
// 64 lower-case hexadecimal digits.
bool sha(const Json::Value& value);
// [A-Za-z0-9_-]{1,100}
bool request_id_text(const std::string& id);

// The bytes of the regular single-link file at `path` (not followed when it
// is a link), judged on the one descriptor they are read from: at most
// `limit` bytes, or exactly `limit` when `exact`. False when nothing is
// there; throws `refused` for any other deviation or read failure.
bool read_file(const std::filesystem::path& path, std::uint64_t limit, bool exact, const std::string& code,
               const std::string& message, std::string& out);

// Bytes available to this user on the volume of `path`; false when unknown.
bool available_bytes(const std::filesystem::path& path, std::uint64_t& bytes);

// What lstat says is at `path`: 0 nothing, 'd' directory, 'f' regular file,
// 'l' link, 'o' anything else (and errors other than absence).
char entry_type(const std::filesystem::path& path);

// Whether `a` and `b` are the same directory by device and inode; any
// error counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orvik::node_image
