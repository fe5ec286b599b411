// Check helpers and the canonical texts of IPv4 addresses, ranges and MACs.
#include <cstdio>
#include <regex>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::net {

// Turns loosely typed JSON and text into checked values, with demand as the shared way to fail: it
// throws an Error carrying the caller's code and details. The parsers build on each other,
// nat_range on cidr and cidr on ipv4, so malformed text is refused before any question about its
// range. They accept one spelling per value, which lets callers compare addresses and MACs as
// strings. The predicates return a bool instead and leave the message to the caller.
void demand(bool ok, const std::string& message, const char* code, const Json::Value& details) {
  if (!ok) throw Error(code, message, details);
}

std::string text(const Json::Value& value, const std::string& label) {
  demand(value.isString(), label + " must be a string");
  return value.asString();
}

void shape(const Json::Value& value, std::initializer_list<const char*> required,
           std::initializer_list<const char*> optional, const std::string& label) {
  // This goes first because jsoncpp's isMember and getMemberNames raise their own error on, say,
  // an array.
  demand(value.isObject(), label + " must be an object");
  for (const char* key : required) demand(value.isMember(key), "Missing " + label + " field: " + key);
  // getMemberNames() lists keys in ascending byte order.
  for (const std::string& key : value.getMemberNames()) {
    bool known = false;
    for (const char* k : required) known = known || key == k;
    for (const char* k : optional) known = known || key == k;
    demand(known, "Unknown " + label + " field: " + key);
  }
}

bool one(const std::string& value, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (value == word) return true;
  }
  return false;
}

bool identifier(const std::string& value, const std::string& prefix) {
  // At least one character must follow the prefix, and the limit of 64 includes it: "nic-" fails,
  // "nic-a" passes.
  if (value.size() <= prefix.size() || value.size() > 64 || value.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < value.size(); ++i) {
    char c = value[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_integer(const Json::Value& value) {
  // Tests the stored type because jsoncpp's isInt also accepts a real such as 2.0.
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

bool equals_int(const Json::Value& value, long long number) {
  if (value.type() == Json::intValue) return value.asInt64() == number;
  // Without the sign test, a number of -1 would cast to the largest unsigned value and could match
  // it.
  if (value.type() == Json::uintValue) return number >= 0 && value.asUInt64() == static_cast<unsigned long long>(number);
  return false;
}

bool is_whole(const Json::Value& value) {
  if (is_integer(value)) return true;
  if (value.type() != Json::realValue) return false;
  return whole_number(value.asDouble());
}

std::uint32_t ipv4(const std::string& text) {
  std::uint32_t result = 0;
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    // The last octet takes the whole remainder, so 1.2.3.4.5 leaves "4.5", which fails the digit
    // test.
    size_t end = octet < 3 ? text.find('.', pos) : text.size();
    demand(end != std::string::npos, "Expected a canonical IPv4 address");
    std::string part = text.substr(pos, end - pos);
    // Capping the length at three also keeps stoul below from overflowing.
    demand(!part.empty() && part.size() <= 3, "Expected a canonical IPv4 address");
    for (char c : part) demand(c >= '0' && c <= '9', "Expected a canonical IPv4 address");
    demand(part.size() == 1 || part[0] != '0', "Expected a canonical IPv4 address");
    unsigned value = static_cast<unsigned>(std::stoul(part));
    demand(value <= 255, "IPv4 octet is outside 0..255");
    result = (result << 8) | value;
    pos = end + 1;
  }
  return result;
}

static std::uint32_t host_mask(unsigned prefix) {
  // Handled apart because shifting a 32-bit value by 32 is undefined. The mask covers the host
  // bits, so prefix 24 gives 0xff; callers must pass at most 32.
  if (prefix == 0) return 0xffffffffu;
  if (prefix == 32) return 0;
  return (1u << (32 - prefix)) - 1;
}

Range cidr(const std::string& text) {
  size_t slash = text.find('/');
  demand(slash != std::string::npos, "Expected IPv4 CIDR");
  std::string prefix = text.substr(slash + 1);
  bool digits = !prefix.empty() && prefix.size() <= 2;
  for (char c : prefix) digits = digits && c >= '0' && c <= '9';
  digits = digits && (prefix.size() == 1 || prefix[0] != '0');
  demand(digits, "Expected a canonical IPv4 prefix");
  unsigned length = static_cast<unsigned>(std::stoul(prefix));
  demand(length <= 32, "IPv4 prefix is outside 0..32");
  std::uint32_t address = ipv4(text.substr(0, slash));
  std::uint32_t mask = host_mask(length);
  demand((address & mask) == 0, "CIDR must contain the network address");
  return Range{address, address | mask, length};
}

void nat_range(const std::string& text) {
  Range r = cidr(text);
  auto inside = [&](std::uint32_t base, unsigned bits) {
    std::uint32_t mask = host_mask(bits);
    return (r.first & ~mask) == base && (r.last & ~mask) == base;
  };
  bool ok = r.prefix == 24 && (inside(0x0a000000u, 8) || inside(0xac100000u, 12) || inside(0xc0a80000u, 16));
  demand(ok, "Independent NAT requires an RFC1918 /24");
}

std::string dotted(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                value & 0xff);
  return buffer;
}

void mac_address(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
  // The pattern runs first so that stoul sees two hex digits. The lowest bit of the first octet
  // marks multicast: 52 is even and passes, 33 is odd and fails.
  bool ok = std::regex_match(text, pattern) && text != "00:00:00:00:00:00" &&
            (std::stoul(text.substr(0, 2), nullptr, 16) & 1u) == 0;
  demand(ok, "MAC must be a nonzero lowercase unicast address");
}

}  // namespace orvik::net

namespace orvik {

bool network_cidrs_overlap(const std::string& a, const std::string& b) {
  net::Range ra = net::cidr(a);
  net::Range rb = net::cidr(b);
  return ra.last >= rb.first && rb.last >= ra.first;
}

std::string network_nat_guest_address(const Json::Value& card) {
  std::string range = net::text(member(card, "nat_cidr"), "nat_cidr");
  net::nat_range(range);
  return net::dotted(net::cidr(range).first + 15);
}

}  // namespace orvik
