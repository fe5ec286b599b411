#include "frontend/platform/base64.h"

#include <openssl/evp.h>

#include <limits>

namespace orvik {

namespace {

constexpr unsigned char kNotBase64 = 0xff;

// The six bits each alphabet character stands for; kNotBase64 for every
// other byte, padding included.
struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (unsigned char& v : value) v = kNotBase64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecode;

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
  for (std::size_t i = length - padding; i < length; ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  std::string bytes(expected_size, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  // Every character before the padding is one of the alphabet: a byte
  // outside it has its eighth bit set in the table, which the or of a
  // group's values keeps.
  const std::size_t whole = (length - padding) / 4;
  unsigned bad = 0;
  for (std::size_t g = 0; g < whole; ++g, in += 4, out += 3) {
    const unsigned a = kDecode.value[in[0]], b = kDecode.value[in[1]], c = kDecode.value[in[2]],
                   d = kDecode.value[in[3]];
    bad |= a | b | c | d;
    const unsigned bits = a << 18 | b << 12 | c << 6 | d;
    out[0] = static_cast<unsigned char>(bits >> 16);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits);
  }
  if (bad & 0x80u) return std::nullopt;
  if (padding != 0) {
    // The last group: two or three characters before its padding. The last
    // of them carries bits past the final byte (4 with two "=", 2 with
    // one); the encoder writes them as zeros.
    const unsigned a = kDecode.value[in[0]], b = kDecode.value[in[1]];
    const unsigned c = padding == 1 ? kDecode.value[in[2]] : 0;
    if ((a | b | c) & 0x80u) return std::nullopt;
    if ((padding == 2 ? b & 0x0fu : c & 0x03u) != 0) return std::nullopt;
    const unsigned bits = a << 18 | b << 12 | c << 6;
    out[0] = static_cast<unsigned char>(bits >> 16);
    if (padding == 1) out[1] = static_cast<unsigned char>(bits >> 8);
  }
  return bytes;
}

}  // namespace orvik
