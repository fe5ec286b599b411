/*
 * Converts channel-opening messages to and from bytes: a 12-byte big-endian header, then label and
 * protocol without terminators, so the header's two lengths alone separate them.
 */
#include "frontend/node/rtc/dcep.h"

namespace orvik::rtc {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Needs `n` readable bytes and `n` of at most 4, or the first bytes shift out; 0x01 0x02 gives
// 258.
std::uint32_t get(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string encode_open(const DcepOpen& open) {
  std::string out;
  out.push_back(static_cast<char>(kDcepOpen));
  out.push_back(static_cast<char>(open.channel_type));
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  return out + open.label + open.protocol;
}

std::string encode_ack() { return std::string(1, static_cast<char>(kDcepAck)); }

std::optional<DcepOpen> parse_open(const std::uint8_t* bytes, std::size_t length) {
  // The length test comes first, so an empty message is never read.
  if (length < 12 || bytes[0] != kDcepOpen) return std::nullopt;
  DcepOpen open;
  open.channel_type = bytes[1];
  open.priority = static_cast<std::uint16_t>(get(bytes + 2, 2));
  open.reliability = get(bytes + 4, 4);
  const std::size_t label = get(bytes + 8, 2), protocol = get(bytes + 10, 2);
  // The subtraction cannot wrap after the check above. With `length` 20, lengths 5 and 3 fit, 5
  // and 4 do not; surplus bytes are ignored.
  if (label + protocol > length - 12) return std::nullopt;
  open.label.assign(reinterpret_cast<const char*>(bytes + 12), label);
  open.protocol.assign(reinterpret_cast<const char*>(bytes + 12 + label), protocol);
  return open;
}

}  // namespace orvik::rtc
