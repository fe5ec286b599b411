/*
 * Produces identifiers and checks their form. Random bytes and SHA-256 results pass through one
 * hexadecimal encoder, and failures of the random source or of OpenSSL surface as IO_ERROR.
 * Pattern checks go through a per-thread cache that holds, for each pattern text, either a small
 * hand-made matcher or a std::regex, chosen when the thread first meets that pattern.
 */
#include "frontend/platform/ids.h"

#include <sys/random.h>

#include <openssl/evp.h>

#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frontend/platform/error.h"

namespace orvik {

std::string hex(const unsigned char* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    // High nibble first: the byte 0xA7 becomes "a7".
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  return text;
}

std::string uuid() {
  unsigned char bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each call
    // continues after what has already arrived.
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
  // Freed before the result is checked, so the throw below does not leak the context.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw Error("IO_ERROR", "SHA256 failed");
  return hex(out, sizeof out);
}

namespace {

// A pattern made only of literal characters (a dot escaped) and bracket
// expressions of characters and ranges, each optionally repeated {n} or
// {m,n}, and at most one part of them repeated a varying number of times:
// what most identifier patterns are. It matches without a compiled regular
// expression, whose compilation costs more than all of a short command's
// matches; every other pattern is compiled as before.
struct SimplePattern {
  // One step of the pattern: the accepted bytes and how many of them may follow in a row; without
  // braces, exactly one.
  struct Part {
    std::bitset<256> bytes;
    std::size_t least = 1;
    std::size_t most = 1;
  };
  std::vector<Part> parts;

  // Reads `pattern`; false when it is not of that shape.
  bool read(const char* pattern) {
    std::size_t varying = 0;
    for (const char* at = pattern; *at;) {
      Part part;
      const unsigned char c = static_cast<unsigned char>(*at);
      if (c == '\\') {
        if (at[1] != '.') return false;
        part.bytes.set('.');
        at += 2;
      } else if (c == '[') {
        ++at;
        // Negated and empty sets are left to std::regex, as are escapes and named classes inside
        // brackets.
        if (*at == '^' || *at == ']') return false;
        while (*at != ']') {
          const unsigned char first = static_cast<unsigned char>(*at);
          if (first == '\0' || first == '\\' || first == '[') return false;
          // A dash just before the closing bracket is a literal, so [a-] accepts "a" and "-".
          if (at[1] == '-' && at[2] != ']' && at[2] != '\0') {
            const unsigned char last = static_cast<unsigned char>(at[2]);
            if (last == '\\' || last == '[' || last < first) return false;
            for (unsigned b = first; b <= last; ++b) part.bytes.set(b);
            at += 3;
          } else {
            part.bytes.set(first);
            ++at;
          }
        }
        ++at;
      } else if (std::strchr(".^$|()*+?{}]", c) == nullptr && c >= 0x20 && c < 0x7f) {
        part.bytes.set(c);
        ++at;
      } else {
        return false;
      }
      if (*at == '{') {
        char* end = nullptr;
        if (!std::isdigit(static_cast<unsigned char>(at[1]))) return false;
        // {4} sets both bounds to 4, {2,5} sets 2 and 5, and the open form {2,} is refused. The
        // digit checks matter because strtoul would also accept spaces and a sign.
        part.least = part.most = std::strtoul(at + 1, &end, 10);
        if (*end == ',') {
          if (!std::isdigit(static_cast<unsigned char>(end[1]))) return false;
          part.most = std::strtoul(end + 1, &end, 10);
        }
        if (*end != '}' || part.most < part.least || part.most > 100000) return false;
        at = end + 1;
      } else if (*at && std::strchr("*+?", *at)) {
        return false;
      }
      // With a single varying part, only one level of the matcher ever has several lengths to try.
      if (part.least != part.most && ++varying > 1) return false;
      parts.push_back(part);
    }
    return true;
  }

  // Takes the longest run the part allows, then gives back a byte at a time until the remaining
  // parts fit. With [a-z0-9]{1,4}[a-z] on "ab1c" the run of 4 leaves nothing for the second part,
  // so 3 is tried and "c" matches.
  bool matches(std::string_view text, std::size_t part = 0) const {
    if (part == parts.size()) return text.empty();
    const Part& p = parts[part];
    std::size_t run = 0;
    while (run < p.most && run < text.size() && p.bytes.test(static_cast<unsigned char>(text[run]))) ++run;
    for (std::size_t n = run; n + 1 > p.least && n <= run; --n) {
      if (matches(text.substr(n), part + 1)) return true;
      // n is unsigned, so decrementing zero would wrap.
      if (n == 0) break;
    }
    return false;
  }
};

struct CompiledPattern {
  bool simple = false;
  SimplePattern parts;
  std::regex regex;
};

}  // namespace

bool full_match(const std::string& text, const char* pattern) {
  thread_local std::unordered_map<std::string, CompiledPattern> compiled;
  auto found = compiled.find(pattern);
  if (found == compiled.end()) {
    CompiledPattern made;
    made.simple = made.parts.read(pattern);
    // An invalid pattern throws std::regex_error here, before the cache gets an entry.
    if (!made.simple) made.regex = std::regex(pattern);
    found = compiled.emplace(pattern, std::move(made)).first;
  }
  return found->second.simple ? found->second.parts.matches(text) : std::regex_match(text, found->second.regex);
}

}  // namespace orvik
