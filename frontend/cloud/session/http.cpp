// The exchange runs on a fresh libcurl easy handle: HTTP/1.1 only, https
// only, no connection reuse (unless the thread asked for it), no redirects,
// cookies or authentication, peer and host verification always on. The phase of the exchange ("send" until
// the request body is handed over, "headers" until the header block ends,
// then "read") decides how a failure is reported.
#include "frontend/cloud/session/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "frontend/cloud/session/patterns.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

// Two texts because exchange() tells the cases apart: the deadline message means the whole budget
// is spent, the timed-out message means a stall or the connect limit ended the call earlier.
constexpr const char* kDeadlineMessage = "Cloud HTTPS request reached its deadline; resume the same task";
constexpr const char* kTimedOutMessage = "Cloud HTTPS request timed out; resume the same task";
constexpr const char* kFailedMessage = "Cloud HTTPS request failed; resume the same task";
constexpr const char* kIncompleteMessage = "Cloud HTTPS response ended before Content-Length";
constexpr const char* kTooLargeMessage = "Cloud HTTPS response exceeds its size limit";

// The captured response headers, in the order they are read.
constexpr const char* kCaptured[] = {"content-type", "content-length", "etag", "last-modified",
                                     "content-range", "location", "cache-control"};

[[noreturn]] void invalid(const char* message) { throw Error("INVALID_ARGUMENT", message); }

// Folds ASCII letters only and ignores the locale, which is enough because validate() admits no
// other letters in header names.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Runs before a handle or connection exists, so a refused request causes no traffic. Later code
// leans on these limits: exchange() uses the time-outs without checking them again and pastes
// header names and values into lines as they are.
void validate(const CloudHttpRequest& r) {
  static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (!methods.count(r.method)) invalid("Cloud HTTPS method is not supported");
  if (r.url.size() < 10 || r.url.size() > 16384 || r.url.compare(0, 8, "https://") != 0) {
    invalid("Cloud HTTPS URL is invalid");
  }
  if (r.url.find('#') != std::string::npos) invalid("Cloud HTTPS URL is invalid");
  if (r.url.find_first_of(std::string("\t\n\r ", 4)) != std::string::npos) invalid("Cloud HTTPS URL is invalid");
  const size_t end = r.url.find_first_of("/?", 8);
  const std::string authority = r.url.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    invalid("Cloud HTTPS URL must not contain credentials");
  }
  if (r.timeout_ms < 1 || r.timeout_ms > 300000) invalid("Cloud HTTPS timeout must be 1..300000 milliseconds");
  if (r.idle_timeout_ms < 0 || r.idle_timeout_ms > r.timeout_ms) {
    invalid("Cloud HTTPS idle timeout exceeds its request budget");
  }
  if (r.response_limit < 1 || r.response_limit > 67108864) invalid("Cloud HTTPS response limit is invalid");
  if (r.body.size() > 8388608) invalid("Cloud HTTPS request body is too large");
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& [name, value] : r.headers) {
    bool ok = !name.empty() && name.size() <= 128 && value.size() <= 16384;
    for (unsigned char c : name) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    // A line break in a value would turn one header into two on the wire, and a NUL would cut the
    // line short when libcurl reads it as a C string.
    for (char c : value) ok = ok && c != '\0' && c != '\n' && c != '\r';
    if (!ok) invalid("Cloud HTTPS header is invalid");
    const std::string key = lower(name);
    // Names are compared in lower case, so X-A and x-a are duplicates here although the map holds
    // both.
    if (!seen.insert(key).second || key == "host" || key == "content-length" || key == "connection" ||
        key == "cookie") {
      invalid("Cloud HTTPS header is reserved or duplicated");
    }
    total += name.size() + value.size() + 4;
    if (total > 65536) invalid("Cloud HTTPS headers are too large");
  }
  if (!valid_utf8(r.url)) invalid("Cloud HTTPS text is not valid UTF-8");
  // Only the values need this check, since the loop above let nothing but ASCII into the names.
  for (const auto& [name, value] : r.headers) {
    if (!valid_utf8(value)) invalid("Cloud HTTPS text is not valid UTF-8");
  }
}

// Parses a whole unsigned decimal number; false on anything else or overflow.
bool parse_length(const std::string& text, uint64_t& value) {
  if (!cloud_pattern::content_length(text)) return false;
  value = 0;
  for (char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 so far, a 5 still
    // fits and gives UINT64_MAX; for a 6 the right side drops to 1844674407370955160 and the
    // number is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The Content-Length checks shared by the header end and the final check.
// Returns whether a length was captured.
bool checked_length(const CloudHttpResponse& response, uint64_t limit, uint64_t& length) {
  // A missing length is no error. An empty one counts as missing too, because header_line() does
  // not store empty values.
  auto it = response.headers.find("content-length");
  if (it == response.headers.end()) return false;
  if (!parse_length(it->second, length)) throw Error("NETWORK_ERROR", "Cloud HTTPS Content-Length is invalid");
  if (length > limit) throw Error("RESPONSE_TOO_LARGE", kTooLargeMessage);
  return true;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, which the libcurl callbacks reach through their user pointer.
// exchange() declares it before the handle, so it outlives the transfer that points at it.
struct Exchange {
  const CloudHttpRequest* request = nullptr;
  CloudHttpResponse response;
  CURL* curl = nullptr;
  std::string phase = "send";
  size_t sent = 0;           // request body bytes handed over
  bool header_out = false;   // the request is on its way
  bool in_headers = false;   // inside a header block
  Clock::time_point deadline;
  std::chrono::milliseconds idle {0};
  Clock::time_point last_progress;
  // No real byte count equals -1, so the first progress() call counts as movement and restarts the
  // stall clock.
  curl_off_t last_up = -1, last_down = -1;
  bool idle_expired = false;
  // A failure found inside a callback, thrown once libcurl has returned.
  bool failed = false;
  Error failure {"", ""};

  void fail(Error error) {
    if (!failed) {
      failed = true;
      failure = std::move(error);
    }
  }
  // Reached when the last body byte is handed over, when a request without a body goes out, and on
  // each status line. The phase test makes repeated calls harmless and keeps the phase from moving
  // back.
  void body_done() {
    if (phase == "send") phase = "headers";
  }
};

// Hands libcurl the next slice of the body, at most 65536 bytes. Given a buffer of that size,
// 70000 bytes go out as 65536 and then 4464. Once all is sent the slice is empty, which libcurl
// takes as the end of the body.
size_t read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string& body = x->request->body;
  const size_t n = std::min({size * count, body.size() - x->sent, size_t(65536)});
  std::memcpy(buffer, body.data() + x->sent, n);
  x->sent += n;
  if (x->sent == body.size()) x->body_done();
  return n;
}

// Called once the connection (and its TLS session) stands, just before the
// request goes out: without a body, the send phase ends here.
int request_ready(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  x->header_out = true;
  if (x->request->body.empty()) x->body_done();
  return CURL_PREREQFUNC_OK;
}

size_t header_line(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A server may answer before it has taken the whole body, so a status line ends the send phase
    // too.
    x->body_done();
    x->in_headers = true;
    long status = 0;
    const size_t space = line.find(' ');
    if (space != std::string::npos) status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    x->response.status = static_cast<int32_t>(status);
    return n;
  }
  // Trailer lines after a chunked body come through this callback as well. By then in_headers is
  // false, so they do not start a second capture.
  if (x->in_headers && (line == "\r\n" || line == "\n")) {
    x->in_headers = false;
    // The phase stays at "headers", and the next status line overwrites this status.
    if (x->response.status >= 100 && x->response.status < 200) return n;  // an interim answer
    // The header block ended: capture the headers and check the length
    // before any body byte arrives.
    try {
      for (const char* name : kCaptured) {
        struct curl_header* h = nullptr;
        size_t amount = 0;
        if (curl_easy_header(x->curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) continue;
        amount = h->amount;
        // Of repeated headers the last one counts: with an amount of 3, index 2 is read.
        if (amount > 1 && curl_easy_header(x->curl, name, amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK) {
          throw Error("NETWORK_ERROR", "Cloud HTTPS response headers are invalid");
        }
        const std::string value = h->value ? h->value : "";
        if (value.size() > 65536) throw Error("NETWORK_ERROR", "Cloud HTTPS response headers are invalid");
        if (!valid_utf8(value)) throw Error("NETWORK_ERROR", "Cloud HTTPS response header is not valid Unicode");
        if (!value.empty()) x->response.headers[name] = value;
      }
      uint64_t length = 0;
      if (checked_length(x->response, x->request->response_limit, length)) {
        // checked_length() has already held the length to the response limit, so the server's
        // number cannot make this reserve more than the caller allowed.
        x->response.body.reserve(static_cast<size_t>(length));
      }
    } catch (const Error& e) {
      // An exception must not travel through libcurl's C code, so it is stored in x, and returning
      // 0 aborts the transfer.
      x->fail(e);
      return 0;
    }
    x->phase = "read";
  }
  return n;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // This also covers answers that announce no length. The body never grows past the limit, so the
  // subtraction cannot wrap: with a limit of 1000 and 900 bytes held, 100 more fit and 101 are
  // refused.
  if (n > x->request->response_limit - x->response.body.size()) {
    x->fail(Error("RESPONSE_TOO_LARGE", kTooLargeMessage));
    return 0;
  }
  x->response.body.append(data, n);
  return n;
}

// Ends a transfer on which no byte moved for the idle time-out.
int progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* x = static_cast<Exchange*>(user);
  const auto now = Clock::now();
  if (down != x->last_down || up != x->last_up) {
    x->last_down = down;
    x->last_up = up;
    x->last_progress = now;
    return 0;
  }
  if (now - x->last_progress >= x->idle) {
    x->idle_expired = true;
    return 1;
  }
  return 0;
}

// The easy handle a thread inside a reuse scope keeps between exchanges,
// with its connection cache.
struct KeptHandle {
  int scopes = 0;
  CURL* curl = nullptr;
  void close() {
    if (curl) curl_easy_cleanup(curl);
    curl = nullptr;
  }
  ~KeptHandle() { close(); }
};
// A libcurl handle must not be used by two threads at once; with one per thread no lock is needed.
thread_local KeptHandle kept;

// The handle of one exchange: the thread's kept one (its options reset,
// its connections kept) inside a reuse scope, else a fresh one.
struct Handle {
  // Fixed at construction, so the destructor decides about cleanup the same way the constructor
  // decided about opening.
  const bool reuse = kept.scopes > 0;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  bool completed = false;  // a failed exchange leaves no connection behind
  Handle() {
    if (!reuse) {
      curl = curl_easy_init();
      return;
    }
    // The first exchange of a scope creates the handle, not the scope itself. The reset clears the
    // previous exchange's options, among them pointers to an Exchange that no longer exists, but
    // leaves live connections open.
    if (!kept.curl) kept.curl = curl_easy_init();
    else curl_easy_reset(kept.curl);
    curl = kept.curl;
  }
  ~Handle() {
    // A kept handle survives this object, so it has to let go of the header list before the list
    // is freed.
    if (curl) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (curl && !reuse) curl_easy_cleanup(curl);
    if (reuse && !completed) kept.close();
  }
};

// For failures outside the transfer itself: the details hold only libcurl's code, without the
// phase and byte counts that cloud_http_failure() adds.
[[noreturn]] void setup_failed(const char* step, CURLcode code) {
  throw Error("NETWORK_ERROR", std::string(step) + " failed",
              object({{"windows_error", Json::Value(static_cast<Json::UInt>(code))}}));
}

CloudHttpResponse exchange(const CloudHttpRequest& request, const std::string& ca_file) {
  global_init();
  Exchange x;
  x.request = &request;
  // Taken before the handle is set up, so the set-up time counts against the budget.
  x.deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
  x.idle = std::chrono::milliseconds(request.idle_timeout_ms == 0 ? request.timeout_ms : request.idle_timeout_ms);
  x.last_progress = Clock::now();

  Handle handle;
  if (!handle.curl) setup_failed("Opening the Cloud HTTPS session", CURLE_FAILED_INIT);
  CURL* c = handle.curl;
  x.curl = c;
  auto set = [&](CURLcode rc) {
    if (rc != CURLE_OK) setup_failed("Opening the Cloud HTTPS request", rc);
  };
  set(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  if (!handle.reuse) {
    set(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
  }
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, "orvik/1.1.1"));
  // Clearing the directory as well leaves the named file as the source of trust anchors, without
  // libcurl's default directory beside it.
  if (!ca_file.empty()) {
    set(curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str()));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
  }
  // A host that cannot be reached fails after 30 seconds even when the budget is 300; a budget of
  // 20 seconds is used whole.
  const long connect_ms = std::min<long>(request.timeout_ms, 30000);
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));

  // Headers: the caller's, then Accept and Accept-Encoding unless given; an
  // empty Content-Type and Expect keep libcurl from adding its own.
  std::map<std::string, std::string> headers = request.headers;
  bool accept = false, encoding = false, type = false, expect = false;
  // The map tells "accept" from "Accept", so the names are compared in lower case first. Otherwise
  // a default would go out beside the caller's own header.
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    accept = accept || key == "accept";
    encoding = encoding || key == "accept-encoding";
    type = type || key == "content-type";
    expect = expect || key == "expect";
  }
  if (!accept) headers["Accept"] = "application/json";
  if (!encoding) headers["Accept-Encoding"] = "identity";
  for (const auto& [name, value] : headers) {
    // libcurl reads "Name;" as a header with an empty value, while "Name:" would remove the
    // header.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(handle.headers, line.c_str());
    if (!next) setup_failed("Adding Cloud HTTPS request headers", CURLE_OUT_OF_MEMORY);
    handle.headers = next;
  }
  for (const char* suppressed : {"Content-Type:", "Expect:", "Transfer-Encoding:"}) {
    if ((std::strcmp(suppressed, "Content-Type:") == 0 && type) || (std::strcmp(suppressed, "Expect:") == 0 && expect)) {
      continue;
    }
    curl_slist* next = curl_slist_append(handle.headers, suppressed);
    if (!next) setup_failed("Adding Cloud HTTPS request headers", CURLE_OUT_OF_MEMORY);
    handle.headers = next;
  }
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers));

  // CURLOPT_POST makes libcurl fetch a body through read_body(); the method name is put over it
  // below. PUT, PATCH and DELETE come this way even with an empty body and then have a body size
  // of 0.
  if (request.method != "GET" || !request.body.empty()) {
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    set(curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body));
    set(curl_easy_setopt(c, CURLOPT_READDATA, &x));
  }
  if (request.method != "POST" && request.method != "GET") {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (request.method == "GET" && !request.body.empty()) {
    set(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET"));
  }
  set(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, request_ready));
  set(curl_easy_setopt(c, CURLOPT_PREREQDATA, &x));
  set(curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L));
  set(curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 65536L));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_line));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &x));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &x));
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress));
  set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x));

  // The overall budget is what is left of the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(x.deadline - Clock::now());
  // Less than a millisecond would be cut down to 0 below, and libcurl takes a time-out of 0 as no
  // limit at all.
  if (left.count() < 1000000) {
    throw cloud_http_failure(request, x.response, "NETWORK_TIMEOUT", "deadline_exceeded", "send", kDeadlineMessage);
  }
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count() / 1000000)));

  const CURLcode rc = curl_easy_perform(c);
  // Comes before the check of rc, because a callback that aborts shows up there only as a general
  // libcurl error and the stored failure names the cause.
  if (x.failed) throw x.failure;
  if (rc != CURLE_OK) {
    auto transport = [&](const char* code, const char* kind, const char* message) {
      Error e = cloud_http_failure(request, x.response, code, kind, x.phase, message);
      e.details["windows_error"] = static_cast<Json::UInt>(rc);
      return e;
    };
    // With a budget of 20000 ms and an idle limit of 1000 ms, a stall at the start ends near 1000
    // ms and is a time-out; one that begins at 19500 ms is ended by the budget and is the
    // deadline. The extra millisecond makes up for rounding the libcurl time-out down.
    if ((rc == CURLE_ABORTED_BY_CALLBACK && x.idle_expired) || rc == CURLE_OPERATION_TIMEDOUT) {
      // A stall that lasted to the end of the budget is the budget's end.
      if (Clock::now() + std::chrono::milliseconds(1) >= x.deadline) {
        throw transport("NETWORK_TIMEOUT", "deadline_exceeded", kDeadlineMessage);
      }
      throw transport("NETWORK_TIMEOUT", x.phase == "send" ? "upload_timeout" : "read_timeout", kTimedOutMessage);
    }
    // A connection lost in mid-body can come back under another libcurl code, so the captured
    // length is compared too: 40 bytes of an announced 100 are an incomplete download, not a
    // general network error.
    if (rc == CURLE_PARTIAL_FILE || cloud_http_incomplete(x.response)) {
      throw transport("DOWNLOAD_INCOMPLETE", "response_incomplete", kIncompleteMessage);
    }
    throw transport("NETWORK_ERROR", "network_error", kFailedMessage);
  }
  // Each throw above leaves this false, and the handle's destructor then drops a kept connection.
  handle.completed = true;
  return std::move(x.response);
}

}  // namespace

CloudConnectionReuse::CloudConnectionReuse() { ++kept.scopes; }

// The count belongs to the thread, so a scope has to end on the thread that began it.
CloudConnectionReuse::~CloudConnectionReuse() {
  if (--kept.scopes == 0) kept.close();
}

CloudHttpResponse cloud_https(const CloudHttpRequest& request) {
  validate(request);
  const std::string ca_file = cloud_trust_file();
  CloudHttpResponse response = exchange(request, ca_file);
  uint64_t length = 0;
  // Catches an answer whose announced length and body differ although libcurl reported success.
  if (checked_length(response, request.response_limit, length) && length != response.body.size()) {
    throw cloud_http_failure(request, response, "DOWNLOAD_INCOMPLETE", "response_incomplete", "read",
                             kIncompleteMessage);
  }
  return response;
}

Error cloud_http_failure(const CloudHttpRequest& request, const CloudHttpResponse& response, const std::string& code,
                         const std::string& failure_kind, const std::string& phase, const std::string& message) {
  Json::Value details(Json::objectValue);
  details["failure_kind"] = failure_kind;
  details["phase"] = phase;
  details["actual_read_bytes"] = static_cast<Json::UInt64>(response.body.size());
  // The full size of the request body, not the part that was handed over before the failure.
  details["request_bytes"] = static_cast<Json::UInt64>(request.body.size());
  details["timeout_ms"] = request.timeout_ms;
  details["http_status"] = static_cast<Json::UInt>(response.status < 0 ? 0 : response.status);
  auto it = response.headers.find("content-length");
  uint64_t expected = 0;
  // An unreadable or overflowing length is left out of the details, so building one error does not
  // raise another.
  if (it != response.headers.end() && parse_length(it->second, expected)) {
    details["expected_read_bytes"] = static_cast<Json::UInt64>(expected);
  }
  return Error(code, message, details);
}

bool cloud_http_incomplete(const CloudHttpResponse& response) {
  auto it = response.headers.find("content-length");
  uint64_t expected = 0;
  return it != response.headers.end() && parse_length(it->second, expected) && response.body.size() < expected;
}

bool cloud_content_range_matches(std::string_view value, uint64_t first, uint64_t last, uint64_t total) {
  if (!(total > last && last >= first)) return false;
  if (value.size() <= 6 || value.substr(0, 6) != "bytes ") return false;
  const std::string_view rest = value.substr(6);
  const size_t dash = rest.find('-');
  const size_t slash = rest.find('/');
  // For "0-99/100" the dash is at 1 and the slash at 4. The conditions demand at least one
  // character before, between and after them, which also refuses a slash that comes before the
  // dash.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash == 0 || slash <= dash + 1 ||
      slash + 1 >= rest.size()) {
    return false;
  }
  if (rest.find('-', dash + 1) != std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  // Leading zeros are accepted, since numbers are compared and not texts: "0099" equals 99. An
  // asterisk for an unknown total fails as a non-digit.
  auto number = [](std::string_view digits, uint64_t& out) {
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (out > (UINT64_MAX - d) / 10) return false;
      out = out * 10 + d;
    }
    return !digits.empty();
  };
  uint64_t a = 0, b = 0, t = 0;
  return number(rest.substr(0, dash), a) && number(rest.substr(dash + 1, slash - dash - 1), b) &&
         number(rest.substr(slash + 1), t) && a == first && b == last && t == total;
}

}  // namespace orvik
