// The data channel establishment protocol over SCTP: DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, and the payload protocol identifiers of WebRTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvik::rtc {

constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinaryPartial = 52;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringPartial = 54;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

constexpr std::uint8_t kDcepAck = 0x02;
constexpr std::uint8_t kDcepOpen = 0x03;
constexpr std::uint8_t kChannelReliable = 0x00;

struct DcepOpen {
  std::uint8_t channel_type = kChannelReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

std::string encode_open(const DcepOpen& open);
std::string encode_ack();
// The OPEN of `bytes`; nullopt for anything else, including an OPEN whose
// label or protocol run past the message.
std::optional<DcepOpen> parse_open(const std::uint8_t* bytes, std::size_t length);

}  // namespace orvik::rtc
