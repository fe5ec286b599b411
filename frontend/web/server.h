// The HTTPS server of the browser access service: one TLS listener, a fixed
// pool of worker threads that each serve one connection at a time while it
// has a request to read, a waiting room that holds the connections waiting
// for a request head without a worker (each until its deadline, a bounded
// number of unsigned-in ones per address), bounded request heads,
// keep-alive with a request time-out. The handler sees one
// request at a time and decides itself whether (and how much of) the body
// is read. The TLS and HTTP machinery stays inside server.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::web {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  long long content_length = -1;  // -1 when the request has none
  std::string peer;               // the client's address text
  std::uint64_t connection = 0;   // this connection's number, unique in the server's life
  bool upgrade = false;           // a websocket upgrade request
  // Set when the request head could not be taken: the HTTP status its
  // refusal carries (400, 414, 431, 505) and the reason; nothing else of the
  // request is known then, and the connection ends after the answer.
  int refused = 0;
  std::string refusal;
  // The value of a header (names compared without case), or null.
  const std::string* header(const std::string& name) const;
  // Reads the whole body when the request announces a Content-Length of at
  // most `limit`; false when it has none, announces more or the read fails.
  std::function<bool(std::string& body, std::uint64_t limit)> read_body;
};

struct HttpResponse {
  int status = 200;
  // The header lines after the status line, in order, each ending in CR LF.
  std::string head;
  std::string body;
  // Bytes that outlive every answer (the embedded page), sent in place of
  // `body` without a copy when `body` is empty.
  std::string_view shared_body;
  bool close = false;  // end the connection after this answer
  bool signed_in = false;  // the request carried a live session
  // Set for a chunked answer: after the status line and `head` (which names
  // its own Transfer-Encoding), `stream` gets a sender of one chunk per call
  // that answers false once the connection failed. The last chunk follows
  // when `stream` returns; when it throws, the connection ends without it,
  // so the client sees an incomplete transfer rather than a false end.
  std::function<void(const std::function<bool(std::string_view)>& chunk)> stream;
  // Appends "name: value" CR LF to `head`.
  void header(std::string_view name, std::string_view value);
};

// One accepted websocket, for the handler's threads.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one message; false once the socket is closing or too far behind.
  // Safe from any thread.
  virtual bool send(std::string payload, bool binary) = 0;
  // Asks the socket to close (a close frame, then the close handler).
  virtual void close() = 0;
};

// Websocket upgrades. `connect` sees the upgrade request and answers the
// connection's state, or null to refuse it (nothing is written back then);
// `ready` runs once the handshake is done; `data` gets every message (false
// closes the socket); `closed` runs once at the end of an admitted socket,
// before anything of it is freed.
struct SocketHandlers {
  // Whether an upgrade request is one of the websocket paths; any other
  // upgrade request is answered as a plain request.
  std::function<bool(const HttpRequest&)> accepts;
  std::function<std::shared_ptr<void>(HttpRequest&, const std::shared_ptr<WebSocket>&)> connect;
  std::function<void(void* state, WebSocket& socket)> ready;
  std::function<bool(void* state, bool text, const std::string& payload)> data;
  std::function<void(void* state)> closed;
};

struct ServerOptions {
  std::string address;  // listening IPv4 address
  std::uint16_t port = 0;
  std::string certificate_file;  // PEM: private key and certificate
  int threads = 24;
  int request_timeout_ms = 5000;
  int websocket_timeout_ms = 3000;  // idle limit; pings keep a quiet socket alive
  std::size_t message_limit = 1 << 20;  // largest websocket message read
  std::size_t header_limit = 16384;
  std::size_t pending_limit = 256;  // connections with bytes to read waiting for a worker
  // Connections of one address that have not signed in, waiting for a
  // request head; beyond this the one waiting longest is let go.
  std::size_t idle_per_address = 32;
};

class Server {
 public:
  using Handler = std::function<HttpResponse(HttpRequest&)>;
  using Log = std::function<void(const std::string&)>;
  // Loads the identity, binds and listens, then starts the threads. Throws
  // WEB_UNAVAILABLE "Cannot bind HTTPS listener; inspect Web log and port
  // availability" (the cause goes to `log`) when it cannot.
  Server(const ServerOptions& options, Handler handler, SocketHandlers sockets, Log log);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops accepting, ends every connection and joins the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::web
