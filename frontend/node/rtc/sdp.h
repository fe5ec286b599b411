// The session descriptions and ICE candidates the WebRTC peer writes and
// reads: one application section carrying SCTP over DTLS, in the current
// form (UDP/DTLS/SCTP webrtc-datachannel with a=sctp-port) and the older one
// (DTLS/SCTP with a=sctpmap). Parsing is bounded and refuses with
// INVALID_ARGUMENT "WebRTC rejected the signaling description or candidate".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::rtc {

struct Candidate {
  std::string foundation;
  int component = 0;
  std::string transport;  // lower case: "udp" or "tcp"
  std::uint32_t priority = 0;
  std::string address;
  int port = 0;
  std::string type;  // the text after "typ": "host", "srflx", "prflx", "relay", ...
};

struct Description {
  bool legacy = false;  // "DTLS/SCTP <port>" with a=sctpmap
  std::string mid = "0";
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // SHA-256 as 32 bytes
  std::string setup;        // "actpass", "active" or "passive"
  int sctp_port = 5000;
  std::uint64_t max_message_size = 65536;
  std::vector<std::string> candidates;  // "candidate:..." without "a="
};

// The bounds: lines of at most 4096 bytes, at most 512 lines.
constexpr std::size_t kMaxSdpLine = 4096;
constexpr std::size_t kMaxSdpLines = 512;

[[noreturn]] void rejected();

// Parses a remote description; unknown attributes are ignored. Exactly one
// a=fingerprint, of hash sha-256, is required.
Description parse_description(const std::string& sdp);
// Parses "candidate:..." (an optional "a=" prefix is refused).
Candidate parse_candidate(const std::string& text);
// Writes a local description with its candidates embedded.
std::string write_description(const Description& description);
// "AB:CD:..." of raw bytes.
std::string fingerprint_text(const std::string& bytes);

}  // namespace orvik::rtc
