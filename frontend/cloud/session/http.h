// The one HTTPS client of the cloud features.
//
// One synchronous call performs one HTTP/1.1 exchange over TLS under an
// overall deadline and returns the status, a fixed set of captured response
// headers and the whole body. Redirects, cookies and automatic
// authentication are off, so every answer reaches the caller as the server
// sent it; the caller judges the status and parses the body.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvik {

class Error;

struct CloudHttpRequest {
  std::string method;                          // GET, POST, PUT, PATCH or DELETE
  std::string url;                             // absolute https:// URL
  std::map<std::string, std::string> headers;  // added to the defaults
  std::string body;                            // at most 8 MiB, sent as is
  uint64_t response_limit = 1;                 // 1 .. 64 MiB
  int32_t timeout_ms = 1;                      // 1 .. 300000, the whole exchange
  int32_t idle_timeout_ms = 0;                 // longest stall; 0 = timeout_ms
};

struct CloudHttpResponse {
  int32_t status = 0;                          // 0 until a status line was read
  std::map<std::string, std::string> headers;  // lower-case captured names
  std::string body;
};

// Validates the request, performs the exchange and returns the complete
// response. Throws Error: INVALID_ARGUMENT for a malformed request (nothing
// sent); NETWORK_ERROR, NETWORK_TIMEOUT, DOWNLOAD_INCOMPLETE and
// RESPONSE_TOO_LARGE for a failed exchange, with the transport failure
// details (failure_kind, phase, http_status, timeout_ms, request_bytes,
// actual_read_bytes, expected_read_bytes, windows_error = libcurl's result
// code). The trust anchors are those of the cloud settings (cloud.json's
// ca_file) when it names them, else the system's.
CloudHttpResponse cloud_https(const CloudHttpRequest& request);

// While an object of this type lives, the exchanges made on the thread that
// made it keep their connection open afterwards and take it up again for the
// next exchange with the same host, port and trust anchors (a long-running
// process that polls one gateway several times a second then does not pay a
// TLS handshake for every request). Everywhere else every exchange opens and
// closes a connection of its own. Scopes nest; the kept connection closes
// when the outermost one ends.
class CloudConnectionReuse {
 public:
  CloudConnectionReuse();
  ~CloudConnectionReuse();
  CloudConnectionReuse(const CloudConnectionReuse&) = delete;
  CloudConnectionReuse& operator=(const CloudConnectionReuse&) = delete;
};

// The Error of a failed exchange with the transport failure details read
// from the request and the response as they stand.
Error cloud_http_failure(const CloudHttpRequest& request, const CloudHttpResponse& response, const std::string& code,
                         const std::string& failure_kind, const std::string& phase, const std::string& message);

// True when the response has a numeric content-length longer than its body.
bool cloud_http_incomplete(const CloudHttpResponse& response);

// Whether a Content-Range value names exactly bytes first..last of total.
bool cloud_content_range_matches(std::string_view value, uint64_t first, uint64_t last, uint64_t total);

}  // namespace orvik
