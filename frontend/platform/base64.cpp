#include "frontend/platform/base64.h"

#include <openssl/evp.h>

#include <limits>

namespace orvik {

namespace {

bool base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The six bits an alphabet character stands for.
unsigned base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0') + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> base64_decode_exact(std::string_view text, std::size_t expected_size) {
  if (expected_size > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3 - 3)) return std::nullopt;
  const std::size_t length = 4 * ((expected_size + 2) / 3);
  if (text.size() != length) return std::nullopt;
  if (length == 0) return std::string();
  // Padding only in the last two places, and only as many as the size asks.
  const std::size_t padding = (3 - expected_size % 3) % 3;
  for (std::size_t i = 0; i < length; ++i) {
    const bool pad_place = i >= length - padding;
    if (pad_place ? text[i] != '=' : !base64_character(text[i])) return std::nullopt;
  }
  std::string bytes(length / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) return std::nullopt;
  // The last character before the padding carries bits past the final
  // byte (4 with two "=", 2 with one); the encoder writes them as zeros.
  if (padding != 0 && (base64_value(text[length - padding - 1]) & (padding == 2 ? 0x0fu : 0x03u)) != 0)
    return std::nullopt;
  // EVP_DecodeBlock keeps the bytes the padding stands for as zeros.
  bytes.resize(expected_size);
  return bytes;
}

}  // namespace orvik
