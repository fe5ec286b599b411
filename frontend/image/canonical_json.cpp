/*
 * Turns a parsed JSON object into one fixed byte sequence, and reads typed fields out of parsed
 * JSON, with bad input reported as an Error through one shared function. Writing is a recursive
 * walk that appends to a single buffer and draws on a single budget, so a writer object serves one
 * document and is then discarded. Member order comes from JsonCpp, whose objects iterate in byte
 * order of their names, and not from a sort here. The writer and the number reader share one test
 * for whole numbers, so 4.0 counts as 4 in both.
 */
#include "frontend/image/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "frontend/platform/error.h"

namespace orvik {

namespace package {

void invalid(const std::string& message) { throw Error("PACKAGE_INVALID", message); }

bool unsigned_value(const Json::Value& value, std::uint64_t& out) {
  switch (value.type()) {
    case Json::uintValue:
      out = value.asUInt64();
      return true;
    case Json::intValue:
      if (value.asInt64() < 0) return false;
      out = static_cast<std::uint64_t>(value.asInt64());
      return true;
    case Json::realValue: {
      // The range is tested before the conversion: converting a real outside
      // the integer range is undefined.
      const double d = value.asDouble();
      // The negated form also refuses NaN, which fails each comparison. The upper bound is 2^64
      // itself, excluded, because a double cannot hold 2^64 - 1. Minus zero passes and becomes 0;
      // 1.5 fails the truncation test.
      if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) return false;
      out = static_cast<std::uint64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

void exact(const Json::Value& value, std::initializer_list<std::string_view> required,
           std::initializer_list<std::string_view> optional, const std::string& name) {
  if (!value.isObject()) invalid(name + " must be an object");
  std::string_view sorted[32];
  std::size_t count = 0;
  for (std::string_view r : required) {
    // Guards the fixed array above. Too many names is a mistake of the calling code and not of the
    // package, hence the different exception.
    if (count == 32) throw std::logic_error("too many required members");
    sorted[count++] = r;
  }
  // Makes the report independent of the caller's order: with both missing, {"b", "a"} reports a.
  std::sort(sorted, sorted + count);
  for (std::size_t i = 0; i < count; ++i) {
    if (value.find(sorted[i].data(), sorted[i].data() + sorted[i].size()) == nullptr) {
      invalid(name + " is missing " + std::string(sorted[i]));
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view member(begin, static_cast<std::size_t>(end - begin));
    if (!one(member, required) && !one(member, optional)) invalid(name + " contains unknown field " + std::string(member));
  }
}

std::string text(const Json::Value& value, const std::string& name) {
  if (!value.isString()) invalid(name + " must be a string");
  return value.asString();
}

std::uint64_t number(const Json::Value& value, const std::string& name) {
  std::uint64_t out = 0;
  if (!unsigned_value(value, out)) invalid(name + " must be an unsigned integer");
  return out;
}

std::vector<std::string> string_set(const Json::Value& value, std::initializer_list<std::string_view> allowed,
                                    const std::string& name) {
  if (!value.isArray()) invalid(name + " must be an array");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json::Value& element : value) {
    std::string item = text(element, name);
    // Requiring the previous item to be strictly less rejects a repeat as well as a wrong order.
    if (!one(item, allowed) || (!items.empty() && !(items.back() < item))) {
      invalid(name + " must be sorted, unique and supported");
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool one(std::string_view text, std::initializer_list<std::string_view> literals) {
  return std::find(literals.begin(), literals.end(), text) != literals.end();
}

std::string optional_text(const Json::Value& object, const char* member) {
  const Json::Value* found = object.isObject() ? object.find(member, member + std::char_traits<char>::length(member))
                                               : nullptr;
  if (found == nullptr || found->isNull()) return std::string();
  if (found->isString()) return found->asString();
  // A NUL byte: equal to no literal and matching no identifier pattern.
  return std::string(1, '\0');
}

}  // namespace package

namespace {

using package::invalid;

class CanonicalWriter {
 public:
  std::string out;

  void value(const Json::Value& v, unsigned depth) {
    // The root is at depth 0, so 32 is the deepest level accepted. Testing before descending also
    // bounds the recursion.
    if (depth == package::kDepthLimit) invalid("Package metadata exceeds the structural limit");
    // Each value costs one unit, containers and the root included, names not: an object with
    // 65,535 scalar members uses the budget exactly.
    if (budget_ == 0) invalid("Package metadata exceeds the structural limit");
    --budget_;
    switch (v.type()) {
      case Json::objectValue: {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          const char* end = nullptr;
          const char* name = it.memberName(&end);
          if (name == end) invalid("Package field name is empty");
          for (const char* p = name; p != end; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x21 || c > 0x7e) invalid("Package field name is not ASCII");
          }
          if (!first) out.push_back(',');
          first = false;
          string(name, end);
          out.push_back(':');
          value(*it, depth + 1);
        }
        out.push_back('}');
        break;
      }
      case Json::arrayValue: {
        out.push_back('[');
        const Json::ArrayIndex size = v.size();
        for (Json::ArrayIndex i = 0; i < size; ++i) {
          if (i != 0) out.push_back(',');
          value(v[i], depth + 1);
        }
        out.push_back(']');
        break;
      }
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        v.getString(&begin, &end);
        // Escapes only lengthen a string: one whose plain bytes and quotes
        // already pass the limit fails here as it would once written.
        if (out.size() + static_cast<std::size_t>(end - begin) + 2 > package::kCanonicalLimit) {
          invalid("Package metadata exceeds 1 MiB");
        }
        string(begin, end);
        break;
      }
      case Json::booleanValue:
        out += v.asBool() ? "true" : "false";
        break;
      case Json::uintValue:
        decimal(v.asUInt64(), false);
        break;
      case Json::intValue: {
        const std::int64_t i = v.asInt64();
        if (i >= 0) {
          decimal(static_cast<std::uint64_t>(i), false);
        } else {
          // Negating the lowest int64 directly would overflow. For -9223372036854775808, i + 1 is
          // -9223372036854775807, its negation fits, and the last 1 is added in unsigned
          // arithmetic.
          decimal(static_cast<std::uint64_t>(-(i + 1)) + 1, true);
        }
        break;
      }
      case Json::realValue: {
        const double d = v.asDouble();
        std::uint64_t whole = 0;
        if (package::unsigned_value(v, whole)) {
          decimal(whole, false);
        } else if (d > -9223372036854775808.0 && d < 0 && std::trunc(d) == d) {
          // The excluded bound of -2^63 keeps both the cast and the negation inside int64: -3.0
          // becomes -3, then magnitude 3 with the sign passed apart.
          decimal(static_cast<std::uint64_t>(-static_cast<std::int64_t>(d)), true);
        } else {
          invalid("Package metadata contains a floating-point value");
        }
        break;
      }
      case Json::nullValue:
        out += "null";
        break;
    }
    // Catches what the string check lets through, such as escapes and closing brackets. A
    // 1,048,569-byte string under the name a passes that check at exactly 1,048,576 bytes, and the
    // closing brace then goes one over.
    if (out.size() > package::kCanonicalLimit) invalid("Package metadata exceeds 1 MiB");
  }

 private:
  std::size_t budget_ = package::kValueBudget;

  void decimal(std::uint64_t magnitude, bool negative) {
    // Room for a sign and the 20 digits of 2^64 - 1.
    char digits[24];
    char* p = digits;
    if (negative) *p++ = '-';
    p = std::to_chars(p, digits + sizeof digits, magnitude).ptr;
    out.append(digits, p);
  }

  void string(const char* begin, const char* end) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Start of the run not yet copied. A run is flushed when a byte needs an escape and once more
    // after the loop. Bytes from 0x7f up pass unchanged, so UTF-8 stays as it is.
    const char* plain = begin;
    for (const char* p = begin; p != end; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(plain, p);
      plain = p + 1;
      if (c < 0x20) {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(escape, sizeof escape);
      } else {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      }
    }
    out.append(plain, end);
    out.push_back('"');
  }
};

}  // namespace

std::string cloud_canonical_json(const Json::Value& value) {
  if (!value.isObject()) invalid("Package metadata root must be an object");
  CanonicalWriter writer;
  writer.value(value, 0);
  return std::move(writer.out);
}

}  // namespace orvik
