// Random answers from the loopback cloud server into the HTTPS client, the
// cloud API envelope check and the sign-in: every call must return or throw
// orvik::Error, and (in a sanitizer build) touch no memory it does not own.
// Usage: cloud_session_fuzz SECONDS [SEED]
#include <cstdio>
#include <cstdlib>
#include <random>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/session/storage.h"

namespace {

// One generator feeds every random choice, so a seed fixes the sequence of draws, and adding or
// removing a draw changes all later cases.
std::mt19937_64 rng;

size_t pick(size_t n) { return static_cast<size_t>(rng() % n); }

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const char* kStatus[] = {"200", "201", "204", "206", "302", "401", "403", "404", "409", "429", "500", "99", "1000",
                         "-1", "", "abc", "200 200"};
const char* kTypes[] = {"application/json", "application/json; charset=utf-8", "Application/JSON", "text/html", "",
                        "application/jso"};
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit length can hold. The signed and
// padded forms probe number parsing that is too lenient.
const char* kLengths[] = {"0", "5", "+5", " 5", "99999999999999999999999", "18446744073709551616", "-1", "abc", "10"};

// Builds a random JSON text by recursion. At depths 0 to 3 there are eight draws, of which 6 and 7
// both give an object; from depth 4 on only the scalar cases 0 to 4 remain, which ends the
// recursion.
std::string json_value(int depth) {
  switch (pick(depth > 3 ? 5 : 8)) {
    case 0: return "null";
    case 1: return pick(2) ? "true" : "false";
    case 2: return std::to_string(static_cast<long long>(rng()) % 100000);
    case 3: return "1.5";
    // Repeats one character 0 to 39 times without escaping it. The literal has 11 characters, so
    // draw 11 takes its terminating NUL; such control characters, or a run of \xc3 bytes, make the
    // text ill-formed.
    case 4: return "\"" + std::string(pick(40), "aZ_-09 \t.\x7f\xc3"[pick(12)]) + "\"";
    case 5: return "[" + json_value(depth + 1) + "," + json_value(depth + 1) + "]";
    default: {
      static const char* names[] = {"schema_version", "ok", "request_id", "observed_at", "operation_state", "data",
                                    "error", "code", "message", "retry_after_seconds", "deviceCode", "expiresAt",
                                    "intervalSeconds", "nextPollAt", "status", "transactionId", "userCode",
                                    "verificationUri", "verificationUriComplete", "x"};
      std::string o = "{";
      const size_t n = pick(9);
      for (size_t i = 0; i < n; ++i) {
        if (i) o += ",";
        // Keys are drawn independently, so an object can repeat one, and a known key can hold a
        // value of the wrong type.
        o += "\"" + std::string(names[pick(sizeof names / sizeof *names)]) + "\":" + json_value(depth + 1);
      }
      return o + "}";
    }
  }
}

// One draw in five gives raw bytes, one an envelope around random data and error, and the other
// three a random JSON value.
std::string body() {
  switch (pick(5)) {
    case 0: return random_bytes(pick(300));
    case 1: return "{\"schema_version\":1,\"ok\":" + std::string(pick(2) ? "true" : "false") +
                   ",\"request_id\":\"fz-1\",\"observed_at\":\"t\",\"operation_state\":\"s\",\"data\":" + json_value(1) +
                   ",\"error\":" + json_value(1) + "}";
    default: return json_value(0);
  }
}

// One answer in ten is pure noise. The rest have the shape of an HTTP response with single parts
// spoilt, so that the checks behind the status line are reached too.
std::string answer() {
  if (pick(10) == 0) return random_bytes(pick(500));
  const std::string b = body();
  std::string out = std::string(pick(8) ? "HTTP/1.1 " : "HTTP/1.0 ") + kStatus[pick(sizeof kStatus / sizeof *kStatus)] +
                    " X\r\n";
  if (pick(4)) out += std::string("Content-Type: ") + kTypes[pick(sizeof kTypes / sizeof *kTypes)] + "\r\n";
  // A third of these answers state a length from kLengths, four ninths the size of the whole body,
  // and the remaining two ninths add no length here.
  if (pick(3) == 0) {
    out += std::string("Content-Length: ") + kLengths[pick(sizeof kLengths / sizeof *kLengths)] + "\r\n";
  } else if (pick(3)) {
    out += "Content-Length: " + std::to_string(b.size()) + "\r\n";
  }
  if (pick(5) == 0) out += "Content-Range: bytes " + random_bytes(pick(10)) + "\r\n";
  if (pick(6) == 0) out += "Location: \xff\xfe\r\n";
  if (pick(6) == 0) out += random_bytes(pick(80)) + "\r\n";
  out += "\r\n";
  // A halved body can follow a header that states the full size, so the data then ends before the
  // promised length.
  return out + (pick(10) ? b : b.substr(0, b.size() / 2));
}

// Encodes three bytes into four characters and pads the rest. For "Ma" the loop does not run: v is
// 0x4D6100, whose six-bit groups 19, 22 and 4 give "TWE=".
std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

}  // namespace

// Signs in once, then scripts one answer and makes the matching call until the time is up. Exits
// with 0 after a full run, 1 when a foreign exception escapes and 2 when the first sign-in fails.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  rng.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  orvik_cloud_test::CloudPeer peer;
  peer.open_home();
  peer.start_server();
  if (peer.sign_in()["data"]["status"] != "signed_in") return 2;
  // Kept aside because the sign-in cases delete the stored credentials.
  const Json::Value saved = orvik::cloud_credentials_read(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long cases = 0, errors = 0;
  while (std::chrono::steady_clock::now() < end) {
    const size_t target = pick(3);
    const char* path = target == 0 ? "/fuzz" : target == 1 ? "/api/v1/echo" : "/client/v1/device-authorizations";
    // The answer has to be scripted before the call that fetches it. It travels as base64 because
    // a JSON string cannot carry arbitrary bytes.
    peer.script(target == 0 ? "GET" : "POST", path,
                orvik::array({orvik::object({{"raw_b64", base64(answer())}})}));
    try {
      if (target == 0) {
        orvik::CloudHttpRequest r;
        r.method = "GET";
        r.url = peer.origin + path;
        r.response_limit = 1 + pick(400);
        r.timeout_ms = 10000;
        orvik::cloud_https(r);
      } else if (target == 1) {
        orvik::cloud_api_request("POST", "/echo", Json::Value(), "fz-1", 10000);
      } else {
        // A fresh sign-in needs nobody signed in.
        orvik::cloud_pending_remove();
        orvik::cloud_credentials_remove();
        orvik::cloud_login_command(orvik::object({{"no_wait", true}}), "fz-2");
      }
    } catch (const orvik::Error&) {
      ++errors;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "case %ld: a non-orvik exception escaped: %s\n", cases, e.what());
      return 1;
    }
    // The envelope cases need the session again.
    if (target == 2) orvik::cloud_credentials_write(saved);
    ++cases;
  }
  std::printf("%ld cases, %ld errors, no crash\n", cases, errors);
  peer.close_home();
  return 0;
}
