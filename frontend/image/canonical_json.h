// Canonical JSON: the one byte form in which package records are hashed,
// compared and signed, and the strict field readers of the package
// validators.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// The canonical text of an object: no whitespace, members in ascending byte
// order, fixed string escapes, integers only, at most 32 levels below the
// root, 65,536 values and 1 MiB of text. Throws Error PACKAGE_INVALID with
// empty details on the first violation met in writing order.
std::string cloud_canonical_json(const Json::Value& value);

// The strict readers of the package validators. Every failure is
// PACKAGE_INVALID with empty details; `name` is put in front of the message.
namespace package {

constexpr std::size_t kCanonicalLimit = 1048576;
constexpr std::size_t kValueBudget = 65536;
constexpr unsigned kDepthLimit = 33;

[[noreturn]] void invalid(const std::string& message);

// Closed member set: an object; the required names present (the first
// missing one, in byte order, is reported); every member one of the
// required or optional names (the first other one, in byte order).
void exact(const Json::Value& value, std::initializer_list<std::string_view> required,
           std::initializer_list<std::string_view> optional, const std::string& name);
// A JSON string, returned unchanged.
std::string text(const Json::Value& value, const std::string& name);
// A whole number from 0 to 2^64 - 1 (integral reals count).
std::uint64_t number(const Json::Value& value, const std::string& name);
// A strictly ascending array of allowed strings (may be empty).
std::vector<std::string> string_set(const Json::Value& value, std::initializer_list<std::string_view> allowed,
                                    const std::string& name);
bool one(std::string_view text, std::initializer_list<std::string_view> literals);
// An optional string member: absent or null read as "", a string as
// itself, any other value as a non-empty text no check accepts.
std::string optional_text(const Json::Value& object, const char* member);

// A whole number from 0 to 2^64 - 1 (the reading of `number`), without
// throwing.
bool unsigned_value(const Json::Value& value, std::uint64_t& out);

}  // namespace package

}  // namespace orvik
