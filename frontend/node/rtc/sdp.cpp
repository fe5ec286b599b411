/*
 * Turns SDP text into a Description and back, and one candidate line into a Candidate.
 * parse_description walks the text once, tracking whether it is inside the data-channel section,
 * and leaves the checks for required fields until every line is read; candidates stay as text and
 * do not pass through parse_candidate here. Small checkers settle length and characters before a
 * std conversion runs, so malformed numbers end in rejected() and not in a std exception. No state
 * is kept between calls.
 */
#include "frontend/node/rtc/sdp.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "frontend/platform/error.h"

namespace orvik::rtc {

// Must throw on every path: it is declared [[noreturn]], and the checks below index and convert
// right after calling it.
void rejected() { throw Error("INVALID_ARGUMENT", "WebRTC rejected the signaling description or candidate"); }

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    // Empty parts are dropped, so a run of separators counts as one and text made only of
    // separators gives no fields.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string lower(std::string text) {
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool digits(const std::string& text, std::size_t max) {
  // The length cap keeps later conversions in range: five digits reach at most 99999, which
  // std::stoi can hold. Signs and leading spaces, which stoi would accept, fail the loop below.
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ICE ufrag and pwd characters (ice-char: ALPHA / DIGIT / "+" / "/").
bool ice_chars(const std::string& text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

std::string parse_fingerprint(const std::string& value) {
  const std::size_t space = value.find(' ');
  if (space == std::string::npos || lower(value.substr(0, space)) != "sha-256") rejected();
  const std::string hex = value.substr(space + 1);
  // 32 pairs of hex digits and 31 colons make 64 + 31 = 95 characters, which also keeps hex[i + 1]
  // in bounds below.
  if (hex.size() != 95) rejected();
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 3) {
    // The last pair starts at 93, where i + 2 is 95, the end of the text, so no colon is expected
    // after it.
    if (i + 2 < hex.size() && hex[i + 2] != ':') rejected();
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      rejected();
    }
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

Candidate parse_candidate(const std::string& text) {
  if (text.rfind("candidate:", 0) != 0 || text.size() > 2048) rejected();
  const std::vector<std::string> f = split(text.substr(10), ' ');
  if (f.size() < 8 || f[6] != "typ") rejected();
  Candidate c;
  c.foundation = f[0];
  if (c.foundation.size() > 32 || !digits(f[1], 3) || !digits(f[3], 10) || !digits(f[5], 5)) rejected();
  c.component = std::stoi(f[1]);
  c.transport = lower(f[2]);
  // Ten digits can reach 9999999999, more than 32 bits hold, so the value is read wide and checked
  // before it is narrowed.
  const unsigned long long priority = std::stoull(f[3]);
  if (priority > 0xFFFFFFFFULL) rejected();
  c.priority = static_cast<std::uint32_t>(priority);
  c.address = f[4];
  if (c.address.empty() || c.address.size() > 64) rejected();
  c.port = std::stoi(f[5]);
  if (c.port > 65535) rejected();
  c.type = f[7];
  return c;
}

Description parse_description(const std::string& sdp) {
  Description d;
  bool application = false, in_application = false;
  int fingerprints = 0;
  std::size_t lines = 0, start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    // A last line without a newline is still read; start then lands past the end and stops the
    // loop.
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Counted before blank lines are skipped, so they use up the line limit too.
    if (line.size() > kMaxSdpLine || ++lines > kMaxSdpLines) rejected();
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') rejected();
    const char kind = line[0];
    const std::string value = line.substr(2);
    if (kind == 'm') {
      in_application = false;
      const std::vector<std::string> f = split(value, ' ');
      if (f.size() >= 4 && f[0] == "application") {
        // Only a section accepted below sets the flag, so an application section after an accepted
        // one is refused, while one of another protocol is passed over.
        if (application) rejected();
        if (f[2] == "UDP/DTLS/SCTP" && f[3] == "webrtc-datachannel") {
          application = in_application = true;
        } else if (f[2] == "DTLS/SCTP" && digits(f[3], 5)) {
          application = in_application = true;
          d.legacy = true;
          d.sctp_port = std::stoi(f[3]);
        }
      }
      continue;
    }
    if (kind != 'a') continue;
    const std::size_t colon = value.find(':');
    const std::string name = value.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    // Session-level attributes apply to the section; those of other
    // sections are ignored.
    const bool ours = in_application || !application;
    if (!ours) continue;
    if (name == "fingerprint") {
      // A count and not a flag, so that a second fingerprint, even an identical one, fails the
      // final check.
      ++fingerprints;
      d.fingerprint = parse_fingerprint(arg);
    } else if (name == "ice-ufrag") {
      if (!ice_chars(arg, 4, 256)) rejected();
      d.ice_ufrag = arg;
    } else if (name == "ice-pwd") {
      if (!ice_chars(arg, 22, 256)) rejected();
      d.ice_pwd = arg;
    } else if (name == "setup") {
      if (arg != "actpass" && arg != "active" && arg != "passive") rejected();
      d.setup = arg;
    } else if (name == "mid" && in_application) {
      if (arg.empty() || arg.size() > 64) rejected();
      d.mid = arg;
    } else if (name == "sctp-port" && in_application) {
      if (!digits(arg, 5)) rejected();
      d.sctp_port = std::stoi(arg);
    } else if (name == "max-message-size" && in_application) {
      if (!digits(arg, 19)) rejected();
      // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits;
      // twenty might not, and stoull would throw.
      d.max_message_size = std::stoull(arg);
    } else if (name == "candidate" && in_application) {
      d.candidates.push_back(value);
    }
  }
  // Empty text also ends here, as application is still false. A missing port attribute passes with
  // the default 5000, but 0 or 99999, which the digit checks let through, is refused.
  if (!application || fingerprints != 1 || d.ice_ufrag.empty() || d.ice_pwd.empty() || d.setup.empty() ||
      d.sctp_port < 1 || d.sctp_port > 65535) {
    rejected();
  }
  return d;
}

std::string fingerprint_text(const std::string& bytes) {
  std::string out;
  char hex[4];
  // Iterating as unsigned char keeps a byte such as 0xAB from being sign-extended and printed as
  // FFFFFFAB; the bytes 0A FF give "0A:FF".
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    if (!out.empty()) out += ':';
    out += hex;
  }
  return out;
}

std::string write_description(const Description& d) {
  std::string s = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + d.mid + "\r\n";
  if (d.legacy) {
    s += "m=application 9 DTLS/SCTP " + std::to_string(d.sctp_port) + "\r\n";
  } else {
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  }
  s += "c=IN IP4 0.0.0.0\r\na=mid:" + d.mid + "\r\na=ice-ufrag:" + d.ice_ufrag + "\r\na=ice-pwd:" + d.ice_pwd +
       "\r\na=fingerprint:sha-256 " + fingerprint_text(d.fingerprint) + "\r\na=setup:" + d.setup + "\r\n";
  // Must follow the same choice as the m= line above: the older form already names the port there
  // and maps it here, the current one gives it only in this attribute.
  if (d.legacy) {
    s += "a=sctpmap:" + std::to_string(d.sctp_port) + " webrtc-datachannel 65535\r\n";
  } else {
    s += "a=sctp-port:" + std::to_string(d.sctp_port) + "\r\n";
  }
  s += "a=max-message-size:" + std::to_string(d.max_message_size) + "\r\n";
  for (const std::string& c : d.candidates) s += "a=" + c + "\r\n";
  s += "a=end-of-candidates\r\n";
  return s;
}

}  // namespace orvik::rtc
