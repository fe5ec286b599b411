// Identifiers and digests.
#pragma once

#include <cstddef>
#include <string>

namespace orvik {

// 32 lower-case hexadecimal digits of system randomness (128 bits, no version bits).
std::string uuid();
// `length` bytes as lower-case hexadecimal digits, two a byte.
std::string hex(const unsigned char* bytes, std::size_t length);
// SHA-256 of the bytes of `text`, as 64 lower-case hexadecimal digits.
std::string digest(const std::string& text);
// Whether all of `text` matches the regular expression `pattern`
// (ECMAScript grammar); each pattern is compiled once per thread.
bool full_match(const std::string& text, const char* pattern);

}  // namespace orvik
