// The request layer: Host and Origin checks, the route table, the answer
// writer with its security headers, bounded bodies, and browser sign-in.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string_view>

#include "frontend/cli/help.h"
#include "frontend/cloud/transfer_jobs.h"
#include "frontend/image/local/local_image.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/product_ui.h"
#include "frontend/ui/forms/web_icon.h"
#include "frontend/web/roots_view.h"
#include "frontend/web/image_files.h"
#include "frontend/web/server.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"

namespace orvik {
// The browser page, its script and its style sheet (embedded at build time).
extern const char web_index[];
extern const std::size_t web_index_size;
extern const char web_script[];
extern const std::size_t web_script_size;
extern const char web_style[];
extern const std::size_t web_style_size;
}  // namespace orvik

namespace orvik::web {

namespace {

constexpr std::uint64_t kLoginLimit = 262144;
constexpr std::uint64_t kApiLimit = 8388608;
constexpr auto kSessionLife = std::chrono::seconds(43200);
constexpr std::size_t kSessionLimit = 64;
// With kThrottleWindow: the fifth wrong password is still answered as wrong, and the sixth attempt
// gets 429 until 60 seconds after the first failure have passed. Refused attempts are not counted,
// so they do not prolong the wait.
constexpr std::uint32_t kFailureLimit = 5;
constexpr auto kThrottleWindow = std::chrono::seconds(60);
constexpr std::size_t kThrottleTable = 1024;
// A sign-in cookie value longer than this is treated as no cookie at all.
constexpr std::size_t kCookieLimit = 159;

const char* const kJson = "application/json; charset=utf-8";
// Browsers accept the __Host- prefix only together with Secure, Path=/ and no Domain, so the
// attributes below have to keep that form.
const char* const kSignInCookie = "__Host-orvik=";
const char* const kCookieAttributes = "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=";

// The headers every answer carries after its type and length.
constexpr std::string_view kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n";

using Extra = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes status and headers only. The caller attaches the body, whose size must equal `length`,
// since that number goes out as Content-Length.
HttpResponse answer_head(int status, std::string_view type, std::size_t length, Extra extra) {
  HttpResponse out;
  out.status = status;
  out.head.reserve(kCommonHeaders.size() + 128);
  out.header("Content-Type", type);
  // A 64-bit size has at most 20 digits, so the number and its terminator always fit.
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%zu", length);
  out.header("Content-Length", std::string_view(digits, static_cast<std::size_t>(n)));
  out.head += kCommonHeaders;
  for (const auto& [name, value] : extra) out.header(name, value);
  return out;
}

HttpResponse respond(int status, std::string body, std::string_view type, Extra extra = {}) {
  // The length has to be taken before the body is moved away on the next line.
  HttpResponse out = answer_head(status, type, body.size(), extra);
  out.body = std::move(body);
  return out;
}

HttpResponse respond_json(int status, const Json::Value& envelope, Extra extra = {}) {
  return respond(status, encode(envelope), kJson, extra);
}

// Maps an error code to its HTTP status; a code not listed here goes out as 400. The 404, 429 and
// 500 answers are built where they arise and do not pass through here.
HttpResponse fail(const Error& error) {
  int status = 400;
  if (error.code == "UNAUTHENTICATED") status = 401;
  if (error.code == "FORBIDDEN") status = 403;
  return respond_json(status, failure(error, ""));
}

// The path without its query, percent-decoded and with "." and ".."
// segments resolved; empty when it does not decode.
std::string local_path(const std::string& target) {
  const std::string raw = target.substr(0, target.find('?'));
  std::string decoded;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the path; any other '%' is kept as a plain character. Decoding
    // is a single pass, so "%2541" becomes "%41" and not "A".
    if (raw[i] == '%' && i + 2 < raw.size() + 0 && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      decoded += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  // Without a leading slash nothing is resolved; such a path matches no route in dispatch().
  if (decoded.empty() || decoded[0] != '/') return decoded;
  std::vector<std::string> parts;
  std::size_t at = 1;
  // Splitting comes after decoding, so "%2e%2e" counts as ".." and "%2f" as a separator. For
  // example "/a/./b/../c" collects a, then b, drops b at "..", adds c and gives "/a/c". A ".." at
  // the top has nothing to drop and is ignored.
  for (;;) {
    std::size_t next = decoded.find('/', at);
    std::string part = decoded.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (part != "." && !(part.empty() && next != std::string::npos)) {
      // An empty part is kept only at the very end: "//app.js" becomes "/app.js", but "/app.js/"
      // keeps its trailing slash and is therefore a different path.
      parts.push_back(part);
    }
    if (next == std::string::npos) break;
    at = next + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string cookie_value(const HttpRequest& request) {
  const std::string* header = request.header("Cookie");
  if (!header) return std::string();
  const std::string& text = *header;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    std::size_t start = text.find_first_not_of(' ', at);
    // False for a piece of nothing but spaces: `start` is then `end` itself, a later position, or
    // npos.
    if (start < end) {
      const std::string pair = text.substr(start, end - start);
      const std::size_t eq = pair.find('=');
      // Compares the whole name before '=', so a cookie whose name merely begins with this one, or
      // is shorter, does not match.
      if (eq != std::string::npos && pair.compare(0, eq, "__Host-orvik") == 0) {
        std::string value = pair.substr(eq + 1);
        // The first cookie of this name decides; an oversized one ends the search rather than
        // giving way to a later one.
        return value.size() > kCookieLimit ? std::string() : value;
      }
    }
    at = end + 1;
  }
  return std::string();
}

// The caller holds web.lock.
Session& authenticated(Web& web, const HttpRequest& request, bool token_required) {
  // An absent cookie, an unknown id and an expired session all end in the same error. The returned
  // reference points into web.sessions, so it may be used only while the lock is held and the
  // session is not erased.
  const std::string id = cookie_value(request);
  auto found = id.empty() ? web.sessions.end() : web.sessions.find(id);
  if (found == web.sessions.end() || Clock::now() >= found->second.expires) {
    throw Error("UNAUTHENTICATED", "Sign in first");
  }
  // The cookie travels with requests by itself, while this header must be set by a script that
  // knows the session's token. Routes that only read pass false.
  if (token_required) {
    const std::string* given = request.header("X-ORVIK-CSRF");
    if (!given || !same_secret(*given, found->second.csrf)) throw Error("FORBIDDEN", "Invalid request token");
  }
  return found->second;
}

Json::Value body(HttpRequest& request, std::uint64_t limit) {
  // The declared length is judged before a byte is read, so an oversized request costs no memory.
  // A negative length is refused as well.
  if (request.content_length < 0 || static_cast<std::uint64_t>(request.content_length) > limit) {
    throw Error("INVALID_ARGUMENT", "Request exceeds its bounded Content-Length limit");
  }
  std::string text;
  if (request.content_length > 0 && !request.read_body(text, limit)) {
    throw Error("INVALID_ARGUMENT", "Incomplete request body");
  }
  Json::Value value;
  try {
    value = decode(text);
  } catch (const Error&) {
    // Passed on unchanged, so that its own code survives instead of being replaced by the general
    // handler below.
    throw;
  } catch (const std::exception& error) {
    // The reader refuses nesting past its depth limit with its own error.
    throw Error("INVALID_ARGUMENT", std::string("Invalid JSON: ") + error.what());
  }
  if (!value.isObject()) throw Error("INVALID_ARGUMENT", "Expected request object");
  return value;
}

HttpResponse login(Web& web, HttpRequest& request) {
  // Read before the lock is taken: a client that sends its body slowly would otherwise hold up
  // every request that needs web.lock.
  const Json::Value given_value = body(request, kLoginLimit);
  const std::string given = parameter_text(member(given_value, "password"));
  std::lock_guard<std::mutex> hold(web.lock);
  const Clock::time_point now = Clock::now();
  // Windows that have run out are dropped first, so that neither the table size nor the count
  // tested below includes them.
  for (auto it = web.login_failures.begin(); it != web.login_failures.end();) {
    it = now - it->second.first > kThrottleWindow ? web.login_failures.erase(it) : std::next(it);
  }
  // Every local browser and process shares the loopback address: there the
  // failures are those of one connection, so that other local processes'
  // wrong passwords never refuse the owner's right one. A full table does
  // not refuse them either; their failures are then not kept.
  const bool local = request.peer.compare(0, 4, "127.") == 0;
  const std::string source = local ? request.peer + "#" + std::to_string(request.connection) : request.peer;
  const bool full = web.login_failures.size() > kThrottleTable;
  if (full && !local) return respond_json(429, failure(Error("RATE_LIMITED", "Try again later"), ""));
  auto found = web.login_failures.find(source);
  // The entry starts at zero failures before the password is looked at; a successful sign-in
  // removes it again.
  if (found == web.login_failures.end() && !full) found = web.login_failures.emplace(source, std::make_pair(now, 0u)).first;
  const bool counted = found != web.login_failures.end();
  // Tested before the password, so within the window even the right one is refused.
  if (counted && found->second.second >= kFailureLimit) {
    return respond_json(429, failure(Error("RATE_LIMITED", "Try again later"), ""));
  }
  if (!same_secret(given, web.password)) {
    if (counted) {
      if (found->second.second == 0) found->second.first = now;
      ++found->second.second;
    }
    throw Error("UNAUTHENTICATED", "Incorrect password");
  }
  if (web.sessions.size() >= kSessionLimit) {
    // The password was right, so an entry that this attempt has just created is not left behind.
    // Earlier failures stay counted.
    if (counted && found->second.second == 0) web.login_failures.erase(found);
    throw Error("OPERATION_BUSY", "Too many browser sessions");
  }
  Session session;
  session.id = token();
  session.csrf = token();
  session.expires = now + kSessionLife;
  session.write_lock = std::make_shared<std::mutex>();
  // Copied now because the session is moved into the table on the next line, and both values are
  // still needed for the answer.
  const std::string id = session.id, csrf = session.csrf;
  web.sessions.emplace(id, std::move(session));
  web.login_failures.erase(source);
  // The id goes out only in the HttpOnly cookie, out of reach of page scripts; the request token
  // goes in the body because the page must send it back as a header. The Max-Age text repeats
  // kSessionLife, so the two have to change together.
  return respond_json(200, success(object({{"csrf", csrf}}), ""),
                      {{"Set-Cookie", std::string(kSignInCookie) + id + kCookieAttributes + "43200"}});
}

HttpResponse logout(Web& web, const HttpRequest& request) {
  std::vector<Lease> leases;
  {
    std::lock_guard<std::mutex> hold(web.lock);
    Session& session = authenticated(web, request, true);
    // The leases are taken out under the lock and released after it is dropped, so a slow release
    // does not block other requests.
    for (auto& [key, lease] : session.leases) leases.push_back(std::move(lease));
    web.sessions.erase(session.id);
  }
  for (const Lease& lease : leases) release(lease);
  // An empty value with Max-Age=0 makes the browser discard its cookie.
  return respond_json(200, success(object({{"logged_out", true}}), ""),
                      {{"Set-Cookie", std::string(kSignInCookie) + kCookieAttributes + "0"}});
}

// The answer text of an action whose data is a fact of this build (the
// preset list, the capability catalog), encoded once; null for any other.
const std::string* build_fact(const Json::Value& call) {
  const Json::Value& action = member(call, "action");
  const char* begin = nullptr;
  const char* end = nullptr;
  // getString lends a view into the JSON value, so the name is compared without a copy; the view
  // is valid only while `call` lives.
  if (!action.isString() || !action.getString(&begin, &end)) return nullptr;
  const std::string_view name(begin, static_cast<std::size_t>(end - begin));
  if (name == "capabilities") {
    static const std::string text = encode(catalog());
    return &text;
  }
  if (name == "presets") {
    static const std::string text = encode(presets());
    return &text;
  }
  return nullptr;
}

HttpResponse api(Web& web, HttpRequest& request) {
  {
    std::lock_guard<std::mutex> hold(web.lock);
    // Checked before the body is read, so a caller who is not signed in cannot make the service
    // take in up to 8 MiB. It is checked again afterwards, because the session may end while the
    // body arrives.
    authenticated(web, request, true);
  }
  const Json::Value call = body(request, kApiLimit);
  Session snapshot;
  const std::string* fact = build_fact(call);
  // The root listing is the service's own view, read without the session.
  const bool listing = !fact && web.roots && member(call, "action") == Json::Value("roots");
  {
    std::lock_guard<std::mutex> hold(web.lock);
    const Session& live = authenticated(web, request, true);
    // A copy lets the action run without web.lock; build facts and the root listing need no
    // session data.
    if (!fact && !listing) snapshot = live;
  }
  if (fact) return respond(200, success_text(*fact, parameter_text(member(call, "request_id"))), kJson);
  if (listing) {
    // This may wait for a rebuild in progress, so it is called with web.lock already released.
    const std::shared_ptr<const RootsView::Listing> seen = web.roots->current();
    if (!seen->code.empty()) throw Error(seen->code, seen->message);
    return respond(200, success_text(seen->text, parameter_text(member(call, "request_id"))), kJson);
  }
  const std::string name = parameter_text(member(call, "action"));
  const bool read = read_operation(name);
  std::unique_lock<std::mutex> writing;
  if (!read) {
    // One write at a time for each session: a second is refused at once instead of queueing. The
    // mutex is held through a shared pointer, so it outlives a session erased by a logout in the
    // meantime.
    writing = std::unique_lock<std::mutex>(*snapshot.write_lock, std::try_to_lock);
    if (!writing.owns_lock()) throw Error("OPERATION_BUSY", "This browser already has a write operation in progress");
    std::lock_guard<std::mutex> hold(web.lock);
    // The first copy may predate a write that has just finished. Without a fresh one, its old
    // leases would overwrite the newer ones when they are stored back below.
    snapshot = authenticated(web, request, true);
  }
  Json::Value result = action(web, call, snapshot);
  if (!read) {
    std::vector<Lease> orphaned;
    {
      std::lock_guard<std::mutex> hold(web.lock);
      auto found = web.sessions.find(snapshot.id);
      // The session was removed or its generation moved on while the action ran. Leases held in
      // the copy then have no session to belong to, so they are released, and the caller learns
      // that the outcome is unknown although the action itself returned.
      if (found == web.sessions.end() || found->second.generation != snapshot.generation) {
        for (auto& [key, lease] : snapshot.leases) orphaned.push_back(lease);
      } else {
        found->second.leases = snapshot.leases;
      }
    }
    if (!orphaned.empty()) {
      for (const Lease& lease : orphaned) release(lease);
      throw Error("OUTCOME_UNKNOWN",
                  "Browser session changed while the operation was in progress; query state after reconnecting");
    }
  }
  return respond_json(200, success(std::move(result), parameter_text(member(call, "request_id"))));
}

HttpResponse not_found() { return respond_json(404, failure(Error("NOT_FOUND", "Unknown endpoint"), "")); }

// Embedded bytes live as long as the process: they are sent from where they lie.
HttpResponse serve_asset(std::string_view bytes, std::string_view type) {
  HttpResponse out = answer_head(200, type, bytes.size(), {});
  out.shared_body = bytes;
  return out;
}

// One object of a browser upload: its length is checked against the
// declaration before any body byte is read, its bytes before any is written.
HttpResponse upload_object(Web& web, HttpRequest& request, const std::string& id, const std::string& digest) {
  {
    std::lock_guard<std::mutex> hold(web.lock);
    authenticated(web, request, true);
  }
  const std::uint64_t size = web_image_files::object_size(home(), id, digest);
  // The declared size is itself held to the limit: an object declared with 9000000 bytes is
  // refused even when Content-Length agrees.
  if (request.content_length < 0 || static_cast<std::uint64_t>(request.content_length) != size ||
      size > web_image_files::kObjectLimit) {
    throw Error("PACKAGE_INVALID", "Image object upload has the wrong length");
  }
  std::string bytes;
  if (!request.read_body(bytes, size) || bytes.size() != size) {
    throw Error("INVALID_ARGUMENT", "Incomplete image object upload");
  }
  web_image_files::store_object(home(), id, digest, bytes);
  return respond_json(200, success(object({{"digest", digest}, {"stored", true}}), ""));
}

// A finished export of the browser as one ZIP stream, chunk by chunk.
HttpResponse download_image(Web& web, const HttpRequest& request, const std::string& root_id,
                            const std::string& job) {
  {
    std::lock_guard<std::mutex> hold(web.lock);
    // Only the cookie is asked for, since a plain browser download cannot add the token header.
    authenticated(web, request, false);
  }
  const std::filesystem::path root = registered_root(root_id);
  const Json::Value record = native_transfer_jobs::read(root, job);
  const std::filesystem::path exported = web_image_files::directory(home(), job) / "image";
  const Json::Value& words = record["arguments"];
  // The record must be a completed "image export" whose output is exactly this job's own
  // directory; an export written anywhere else is not served from here.
  if (record["stage"] != Json::Value("completed") || words.size() < 2 || words[0] != Json::Value("image") ||
      words[1] != Json::Value("export") || member(member(record["result"], "data"), "output") != Json::Value(utf8(exported))) {
    throw Error("NOT_FOUND", "Original image export is not ready for download");
  }
  // Validated before the answer starts: a failure here can still become a JSON error, which is no
  // longer possible once the stream is under way.
  const Json::Value descriptor = local_image_validate(exported);
  HttpResponse out;
  // The head is written by hand because answer_head() demands a length, and this stream is sent in
  // chunks without one.
  out.head =
      "Content-Type: application/zip\r\nTransfer-Encoding: chunked\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Disposition: attachment; filename=\"orvik-image.zip\"\r\n";
  // The descriptor is captured by value because the stream runs after this function has returned.
  out.stream = [descriptor](const std::function<bool(std::string_view)>& chunk) {
    image_zip_stream(descriptor, [&chunk](const std::string& piece) {
      // Throwing is what stops the ZIP writer once the connection no longer takes data.
      if (!chunk(piece)) throw Error("OUTCOME_UNKNOWN", "Image download disconnected; original export remains available");
    });
  };
  return out;
}

HttpResponse dispatch(Web& web, HttpRequest& request) {
  const std::string& method = request.method;
  const std::string path = local_path(request.target);
  const std::string* host = request.header("Host");
  const std::string* origin = request.header("Origin");
  if (!host || !web.allowed_hosts.count(*host) || (origin && *origin != "https://" + *host) ||
      (!origin && method != "GET")) {
    throw Error("FORBIDDEN", "Unexpected host or request origin");
  }
  // Compiled once. The whole path must match, so the ids handed on consist of hex digits, apart
  // from the "root-" prefix, and cannot contain a separator.
  static const std::regex upload("/image/upload/([0-9a-f]{32})/([0-9a-f]{64})");
  static const std::regex download("/image/download/(root-[0-9a-f]{32})/([0-9a-f]{32})");
  const bool image = path.compare(0, 7, "/image/") == 0;
  std::smatch parts;
  if (image && method == "POST" && std::regex_match(path, parts, upload)) {
    return upload_object(web, request, parts[1].str(), parts[2].str());
  }
  if (image && method == "GET" && std::regex_match(path, parts, download)) {
    return download_image(web, request, parts[1].str(), parts[2].str());
  }
  if (method == "GET" && path == "/") return serve_asset({web_index, web_index_size}, "text/html; charset=utf-8");
  if (method == "GET" && path == "/app.js") {
    return serve_asset({web_script, web_script_size}, "text/javascript; charset=utf-8");
  }
  if (method == "GET" && path == "/app.css") return serve_asset({web_style, web_style_size}, "text/css; charset=utf-8");
  if (method == "GET" && path.size() >= 7 && path.compare(0, 7, "/icons/") == 0) {
    // An unknown icon name falls through to the 404 at the end.
    if (std::optional<std::string_view> icon = web_icon(path.substr(7))) return serve_asset(*icon, "image/svg+xml");
  }
  if (method == "POST" && path == "/login") return login(web, request);
  if (method == "GET" && path == "/product") return respond_json(200, success(product_ui::public_info(), ""));
  if (method == "GET" && path == "/help") {
    return respond(200, markdown_help({}), "text/plain; charset=utf-8");
  }
  if (method == "GET" && path == "/session") {
    // Held until the answer is built, since `session` refers into the table. The route gives a
    // reloaded page its request token again.
    std::lock_guard<std::mutex> hold(web.lock);
    const Session& session = authenticated(web, request, false);
    return respond_json(200, success(object({{"csrf", session.csrf}}), ""));
  }
  if (method == "POST" && path == "/logout") return logout(web, request);
  if (method == "POST" && path == "/api") return api(web, request);
  return not_found();
}

}  // namespace

// Wraps text that is already encoded, sparing a parse and a second encoding. `data` must be one
// complete JSON value, as it is inserted unchecked.
std::string success_text(std::string_view data, const std::string& request_id) {
  // The members in the order the JSON writer puts them (by name).
  const std::string stamp = timestamp();
  std::string out;
  out.reserve(data.size() + request_id.size() + 160);
  out += "{\"data\":";
  out.append(data.data(), data.size());
  out += ",\"error\":null,\"observed_at\":\"";
  out += stamp;
  out += "\",\"ok\":true,\"operation_state\":\"completed\",\"request_id\":";
  // Printable ASCII without quote or backslash needs no escaping and is only put in quotes, which
  // includes the empty id; anything else goes through the encoder.
  const bool plain = std::all_of(request_id.begin(), request_id.end(),
                                 [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += request_id;
    out += '"';
  } else {
    out += encode(Json::Value(request_id));
  }
  out += ",\"schema_version\":1}";
  return out;
}

// Reads a JSON scalar as text: null gives an empty string, true gives "true", 42 gives "42".
std::string parameter_text(const Json::Value& value) {
  if (value.isNull()) return std::string();
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isInt64() || value.isUInt64()) return value.asString();
  if (value.isDouble()) return encode(value);
  // Arrays and objects end here. As this is not an Error, route() answers it with 500 unless a
  // caller catches it first.
  throw std::runtime_error("Parameter is not a text");
}

std::string cookie_session(const HttpRequest& request) { return cookie_value(request); }

// For callers that already hold web.lock; session_live() locks it itself, and the mutex cannot be
// taken twice by one thread.
bool session_live_locked(Web& web, const std::string& id) {
  auto found = web.sessions.find(id);
  return found != web.sessions.end() && Clock::now() < found->second.expires;
}

bool session_live(Web& web, const std::string& id) {
  std::lock_guard<std::mutex> hold(web.lock);
  return session_live_locked(web, id);
}

HttpResponse route(Web& web, HttpRequest& request) {
  // The request was already refused while being read; it is answered with the status chosen there
  // and never reaches a route.
  if (request.refused) return respond_json(request.refused, failure(Error("INVALID_ARGUMENT", request.refusal), ""));
  try {
    HttpResponse answer = dispatch(web, request);
    // Looked up after the route has run, so a logout's own answer is no longer marked as signed
    // in. The cookie is the one the request brought, not one set by the answer.
    const std::string id = cookie_session(request);
    answer.signed_in = !id.empty() && session_live(web, id);
    return answer;
  } catch (const Error& error) {
    return fail(error);
  } catch (const std::exception& error) {
    return respond_json(500, failure(Error("INTERNAL_ERROR", error.what()), ""));
  }
}

}  // namespace orvik::web
