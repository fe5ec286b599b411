// Internals of the browser access service shared by its files.
#pragma once

#include <json/value.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/platform/fd.h"

namespace orvik {
class WebNodeViewer;
}

namespace orvik::web {

using Clock = std::chrono::steady_clock;

// The web home: the parent of the default data root, then "web".
std::filesystem::path home();
// settings.json, or {"enabled": false} when it does not exist.
Json::Value settings();
// The status record of the running service, or the "disabled" /
// "starting_or_unresponsive" records.
Json::Value status();
std::string pipe_name();
// 127.0.0.1, then the IPv4 addresses of the links that are up and not
// loopback, link-local ones skipped, each once.
std::vector<std::string> addresses();
// The directory of a registered data root, checked against its root.json.
std::filesystem::path registered_root(const std::string& root_id);

// TLS identity and password protection.
void ssl_init();
// Makes identity.pem when it is missing or no longer valid; returns the
// SHA-256 of the certificate's DER bytes.
std::string certificate(const std::vector<std::string>& addresses);
// The subject-alternative-name extension value for the addresses.
std::string subject_alt_names(const std::vector<std::string>& addresses);
[[noreturn]] void tls_fail(const std::string& step);
void tls_check(int ok, const std::string& step);
std::string protect(const std::string& password);
std::string unprotect(const std::string& hex);
// A fresh 64-digit password or session token.
std::string token();
bool same_secret(const std::string& a, const std::string& b);

// The host media catalog as stored.
Json::Value catalog_media();

// The in-process command bridge: `words` behind --root and the root.
Json::Value cli(const std::filesystem::path& root, std::vector<std::string> words);
// `words` run in process as they stand: the data of the success envelope,
// else the envelope's error thrown.
Json::Value command_data(std::vector<std::string> words);

struct Lease {
  std::filesystem::path root;
  std::string vm_id;
  Json::Value control;
};

struct Session {
  std::string id;
  std::string csrf;
  Clock::time_point expires;
  std::map<std::string, Lease> leases;
  std::shared_ptr<std::mutex> write_lock;
  std::uint64_t generation = 0;
};

class WebSocket;

// One open screen websocket.
struct Stream {
  struct Web* web = nullptr;
  std::shared_ptr<WebSocket> socket;
  std::string session_id;
  std::string root_id;
  std::string vm_id;
  std::atomic<bool> stopping{false};
  std::atomic<bool> acknowledged{true};
  std::atomic<bool> started{false};
  // A `/node-frames` socket: its viewer once the first message is admitted
  // (set under web.lock) and the session's generation at that moment.
  bool node = false;
  std::shared_ptr<WebNodeViewer> viewer;
  std::uint64_t session_generation = 0;
  // Signalled on each acknowledgement and at the end, so that the stream
  // thread does not sleep out its tick meanwhile.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
  std::thread thread;
};

class RootsView;

struct Web {
  Json::Value settings;
  Json::Value status;
  std::string password;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::map<std::string, Session> sessions;
  std::set<std::string> allowed_hosts;
  std::map<std::string, std::pair<Clock::time_point, std::uint32_t>> login_failures;
  std::set<Stream*> streams;
  // The root listing, kept current (made before the server starts).
  std::shared_ptr<RootsView> roots;
};

// Marks every open stream for closing (the caller holds web.lock).
void stop_streams(Web& web);

struct SocketHandlers;
// The /frames websocket's handlers (they hand /node-frames sockets over).
SocketHandlers frame_sockets(Web& web);
// A message of a /node-frames socket; false closes the socket.
bool node_frame_data(Web& web, Stream& stream, bool text, const std::string& payload);

// Gives a lease back; never fails.
void release(const Lease& lease);
// Takes every lease out of the sessions (under the caller's lock) so that
// they can be released after it.
std::vector<Lease> take_leases(std::map<std::string, Session>& sessions);

struct HttpRequest;
struct HttpResponse;
// One plain request of the server.
HttpResponse route(Web& web, HttpRequest& request);

// The compact text of success(data, request_id) for data already encoded.
std::string success_text(std::string_view data_text, const std::string& request_id);

// The JSON text form of a browser parameter: a string as it is, an integer
// in decimal, a boolean as "true" or "false", null as ""; an array or object
// throws std::runtime_error "Parameter is not a text".
std::string parameter_text(const Json::Value& value);

// The browser API.
bool read_operation(const std::string& action);
Json::Value action(Web& web, const Json::Value& request, Session& session);
// The image.* actions on a registered root (root_id names it).
Json::Value image_action(const std::filesystem::path& root, const std::string& root_id, const std::string& name,
                         const Json::Value& request, const Json::Value& params);

}  // namespace orvik::web
