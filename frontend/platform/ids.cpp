#include "frontend/platform/ids.h"

#include <sys/random.h>

#include <openssl/evp.h>

#include <cerrno>
#include <regex>
#include <string>
#include <unordered_map>

#include "frontend/platform/error.h"

namespace orvik {

namespace {

std::string hex(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

std::string uuid() {
  unsigned char bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("IO_ERROR", "System random generator failed");
    }
    done += static_cast<size_t>(n);
  }
  return hex(bytes, sizeof bytes);
}

std::string digest(const std::string& text) {
  const EVP_MD* md = EVP_sha256();
  if (md == nullptr) throw Error("IO_ERROR", "SHA256 unavailable");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw Error("IO_ERROR", "SHA256 unavailable");
  unsigned char out[32];
  unsigned int length = 0;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out, &length) == 1 && length == sizeof out;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw Error("IO_ERROR", "SHA256 failed");
  return hex(out, sizeof out);
}

bool full_match(const std::string& text, const char* pattern) {
  thread_local std::unordered_map<std::string, std::regex> compiled;
  auto found = compiled.find(pattern);
  if (found == compiled.end()) found = compiled.emplace(pattern, std::regex(pattern)).first;
  return std::regex_match(text, found->second);
}

}  // namespace orvik
