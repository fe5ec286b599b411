#include "frontend/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "frontend/platform/error.h"

namespace orvik::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A refused body is taken in up to this much (an announced body of at most
// this size is read to its end), so that closing does not reset the
// connection before the client has read the answer.
constexpr std::size_t kDrainLimit = 64u << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// What follows a refused request head is taken in for this long.
constexpr auto kRefusalDrainTime = std::chrono::seconds(1);
// A worker holding a quiet connection looks this often whether another
// connection waits for a worker.
constexpr int kYieldCheckMs = 20;

// A connection keeps its answer buffer between requests up to this size.
constexpr std::size_t kKeptReply = 1u << 20;

const char* const kBindFailure = "Cannot bind HTTPS listener; inspect Web log and port availability";

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The status line, the handler's header lines and the body, as one buffer.
void write_answer(std::string& out, const HttpResponse& answer, bool keep) {
  const std::string_view body = answer.body.empty() ? answer.shared_body : std::string_view(answer.body);
  out.clear();
  out += answer.status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 " + std::to_string(answer.status) + " Error\r\n";
  out += answer.head;
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  out.append(body.data(), body.size());
}

// Sends a chunked answer: the head, each piece the answer's producer gives
// as one chunk, then the last chunk. False when a send failed or the
// producer gave up; the connection then ends without the last chunk.
template <typename Stream, typename Run, typename Complete>
bool send_stream(Stream& stream, std::string& out, const HttpResponse& answer, bool keep, Run& run,
                 Complete& complete, std::chrono::milliseconds timeout) {
  bool failed = false;
  // Each slice of a large piece has the time-out to itself: a slow reader
  // that keeps taking bytes is served, one that stops is let go.
  constexpr std::size_t kSlice = 262144;
  auto send = [&](std::string_view bytes) {
    while (!failed && !bytes.empty()) {
      const std::string_view slice = bytes.substr(0, kSlice);
      bytes.remove_prefix(slice.size());
      stream.next_layer().expires_after(timeout);
      beast::error_code result;
      bool done = false;
      net::async_write(stream, net::buffer(slice.data(), slice.size()), net::transfer_all(),
                       [&](beast::error_code e, std::size_t) {
                         result = e;
                         done = true;
                         complete(e);
                       });
      failed = !run() || !done || result;
    }
    return !failed;
  };
  write_answer(out, answer, keep);
  if (!send(out)) return false;
  const std::function<bool(std::string_view)> chunk = [&](std::string_view piece) {
    if (piece.empty()) return !failed;
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out.assign(size, static_cast<std::size_t>(n));
    // A small piece travels with its frame in one send; a large one after it.
    if (piece.size() <= 65536) {
      out.append(piece.data(), piece.size());
      out += "\r\n";
      return send(out);
    }
    return send(out) && send(piece) && send("\r\n");
  };
  try {
    answer.stream(chunk);
  } catch (...) {
    return false;
  }
  if (failed) return false;
  return send("0\r\n\r\n");
}

// The status that answers a request head the parser refused, or 0 when the
// connection failed or timed out (nothing is answered then).
int refusal_status(const beast::error_code& ec, bool start_line_read, const beast::flat_buffer& buffer) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return 0;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::stale_parser:
      return 0;
    case http::error::header_limit:
    case http::error::buffer_overflow:
      // The parser takes its bytes out of the buffer as it goes: a request
      // line it never finished is what overflowed.
      return start_line_read ? 431 : 414;
    case http::error::bad_version:
      return 505;
    default: {
      // A request line of a method and a target alone is HTTP/0.9's.
      const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      const std::string_view line = seen.substr(0, seen.find("\r\n"));
      if (!start_line_read && line.size() < seen.size() && std::count(line.begin(), line.end(), ' ') == 1 &&
          line.find('\0') == std::string_view::npos) {
        return 505;
      }
      return 400;
    }
  }
}

const char* refusal_text(int status) {
  switch (status) {
    case 414: return "Request target too long";
    case 431: return "Request header fields too large";
    case 505: return "HTTP version not supported";
    default: return "Malformed request";
  }
}

}  // namespace

void HttpResponse::header(std::string_view name, std::string_view value) {
  head.append(name.data(), name.size());
  head += ": ";
  head.append(value.data(), value.size());
  head += "\r\n";
}

const std::string* HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return &value;
  }
  return nullptr;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Socket = beast::websocket::stream<TlsStream&>;

// The websocket of one worker: messages from other threads are handed to
// the worker's I/O context, which writes them one after the other.
class QueuedSocket : public WebSocket {
 public:
  QueuedSocket(net::io_context& ioc, Socket& ws) : ioc_(ioc), ws_(ws) {}

  bool send(std::string payload, bool binary) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_ || queued_ >= kQueueLimit) return false;
    ++queued_;
    net::post(ioc_, [this, payload = std::move(payload), binary]() mutable {
      pending_.emplace_back(std::move(payload), binary);
      if (pending_.size() == 1) write_next();
    });
    return true;
  }

  void close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return;
    net::post(ioc_, [this] { want_close_ = true; if (pending_.empty()) start_close(); });
  }

  // The worker ends the socket: nothing more is queued after this.
  void seal() {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
  }
  bool closing() const { return want_close_; }

 private:
  static constexpr int kQueueLimit = 8;

  void write_next() {
    ws_.binary(pending_.front().second);
    ws_.async_write(net::buffer(pending_.front().first), [this](beast::error_code ec, std::size_t) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        --queued_;
      }
      pending_.pop_front();
      if (ec) {
        failed_ = true;
        pending_.clear();
        return;
      }
      if (!pending_.empty()) {
        write_next();
      } else if (want_close_) {
        start_close();
      }
    });
  }

  void start_close() {
    if (close_started_ || failed_) return;
    close_started_ = true;
    ws_.async_close(beast::websocket::close_code::normal, [](beast::error_code) {});
  }

  net::io_context& ioc_;
  Socket& ws_;
  std::mutex mutex_;
  bool closed_ = false;
  int queued_ = 0;
  std::deque<std::pair<std::string, bool>> pending_;
  bool want_close_ = false;
  bool close_started_ = false;
  bool failed_ = false;
};

using Clock = std::chrono::steady_clock;

// One accepted connection with everything that outlives a request: its own
// I/O context (run by one thread at a time: the worker serving it), the TLS
// stream, the bytes read ahead and the answer buffer. Between requests it
// waits in the server's waiting room, holding no worker.
struct Connection {
  Connection(ssl::context& tls, int fd) : stream(ioc, tls), fd(fd) {}
  net::io_context ioc{1};
  TlsStream stream;
  beast::flat_buffer buffer;
  std::string reply;
  std::string peer;
  std::uint64_t number = 0;
  int fd = -1;
  bool handshaken = false;
  bool signed_in = false;  // a request on it carried a live session
  Clock::time_point parked{};
  Clock::time_point deadline{};
};

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  SocketHandlers sockets;
  Log log;
  ssl::context tls{ssl::context::tls_server};
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> connections{0};
  std::mutex mutex;
  std::condition_variable wake;
  // Connections with bytes to read, waiting for a worker.
  std::deque<std::unique_ptr<Connection>> pending;
  // Connections waiting for their next request head (the first one too),
  // each until its deadline; the room's thread watches them.
  std::vector<std::unique_ptr<Connection>> parked;
  int room_wake = -1;  // an eventfd: a worker parked a connection
  std::set<net::io_context*> active;
  std::thread master;
  std::vector<std::thread> workers;
  bool stopped = false;

  void accept_loop();
  void admit(std::unique_ptr<Connection> connection);
  void park(std::unique_ptr<Connection> connection);
  void worker_loop();
  enum class Await { ready, yield, expired };
  // Waits for the connection's next bytes: ready when they came, yield when
  // another connection needs the worker, expired at the request time-out.
  Await await_request(int fd);
  // Serves the connection's requests; true when it goes back to the
  // waiting room for its next one.
  bool serve(Connection& connection);
  void serve_socket(net::io_context& ioc, TlsStream& stream, beast::flat_buffer& buffer,
                    http::request_parser<http::string_body>& parser, HttpRequest& request,
                    const std::function<bool()>& run, beast::error_code& ec, bool& finished);
};

void Server::Impl::serve_socket(net::io_context& ioc, TlsStream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::string_body>& parser, HttpRequest& request,
                                const std::function<bool()>& run, beast::error_code& ec, bool& finished) {
  Socket ws(stream);
  auto socket = std::make_shared<QueuedSocket>(ioc, ws);
  std::shared_ptr<void> state = sockets.connect ? sockets.connect(request, socket) : nullptr;
  if (!state) return;  // refused: nothing is written
  struct Close {
    Impl* impl;
    QueuedSocket* socket;
    void* state;
    ~Close() {
      socket->seal();
      if (impl->sockets.closed) impl->sockets.closed(state);
    }
  } close{this, socket.get(), state.get()};
  stream.next_layer().expires_never();
  beast::websocket::stream_base::timeout limits;
  limits.handshake_timeout = std::chrono::milliseconds(options.request_timeout_ms);
  limits.idle_timeout = std::chrono::milliseconds(options.websocket_timeout_ms);
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  ws.read_message_max(options.message_limit);
  // A screen picture goes out as one frame written straight from its buffer,
  // not cut into small fragments that each cost a TLS record and a send.
  ws.auto_fragment(false);
  ws.async_accept(parser.get(), [&](beast::error_code e) {
    ec = e;
    finished = true;
  });
  if (!run() || ec) return;
  if (sockets.ready) sockets.ready(state.get(), *socket);
  beast::flat_buffer message;
  for (;;) {
    message.clear();
    ws.async_read(message, [&](beast::error_code e, std::size_t) {
      ec = e;
      finished = true;
    });
    if (!run() || ec) break;
    const std::string payload = beast::buffers_to_string(message.data());
    if (!sockets.data || !sockets.data(state.get(), ws.got_text(), payload)) {
      socket->close();
      // Let the queued messages and the close frame go out.
      ws.async_read(message, [&](beast::error_code e, std::size_t) {
        ec = e;
        finished = true;
      });
      run();
      break;
    }
  }
  // Whatever is still queued (a failure message, the close) goes out.
  socket->seal();
  for (int i = 0; i < 64 && !stopping.load() && ioc.poll_one() > 0; ++i) {
  }
  (void)buffer;
}

void Server::Impl::park(std::unique_ptr<Connection> connection) {
  connection->parked = Clock::now();
  connection->deadline = connection->parked + std::chrono::milliseconds(options.request_timeout_ms);
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (stopping.load()) return;
    parked.push_back(std::move(connection));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(room_wake, &one, sizeof one);
}

// A new connection waits in the room for its first bytes. Connections of
// one address that have not signed in are held up to a bound: beyond it the
// one waiting longest is let go, so idle connections cannot crowd out others.
void Server::Impl::admit(std::unique_ptr<Connection> connection) {
  std::size_t same = 0;
  auto oldest = parked.end();
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if ((*it)->signed_in || (*it)->peer != connection->peer) continue;
    ++same;
    if (oldest == parked.end() || (*it)->parked < (*oldest)->parked) oldest = it;
  }
  if (same >= options.idle_per_address && oldest != parked.end()) parked.erase(oldest);
  connection->parked = Clock::now();
  connection->deadline = connection->parked + std::chrono::milliseconds(options.request_timeout_ms);
  parked.push_back(std::move(connection));
}

void Server::Impl::accept_loop() {
  std::vector<pollfd> watched;
  while (!stopping.load()) {
    // Let go of the connections whose deadline passed, then watch the rest.
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::milliseconds(100);
    watched.clear();
    watched.push_back({listener, POLLIN, 0});
    watched.push_back({room_wake, POLLIN, 0});
    {
      std::lock_guard<std::mutex> hold(mutex);
      std::erase_if(parked, [&](const std::unique_ptr<Connection>& c) { return c->deadline <= now; });
      for (const auto& c : parked) {
        watched.push_back({c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    if (::poll(watched.data(), watched.size(), static_cast<int>(wait)) <= 0) continue;
    if (watched[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(room_wake, &count, sizeof count);
    }
    std::lock_guard<std::mutex> hold(mutex);
    // Connections with bytes (or a hang-up) go to the workers.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      auto found = std::find_if(parked.begin(), parked.end(),
                                [&](const std::unique_ptr<Connection>& c) { return c->fd == watched[i].fd; });
      if (found == parked.end()) continue;
      if (pending.size() >= options.pending_limit) {
        parked.erase(found);
        continue;
      }
      pending.push_back(std::move(*found));
      parked.erase(found);
      wake.notify_one();
    }
    if (!watched[0].revents) continue;
    for (int accepted = 0; accepted < 64; ++accepted) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto connection = std::make_unique<Connection>(tls, fd);
      beast::error_code ec;
      connection->stream.next_layer().socket().assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      sockaddr_in address{};
      socklen_t size = sizeof address;
      char text[INET_ADDRSTRLEN] = {0};
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
          ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) {
        connection->peer = text;
      }
      connection->number = ++connections;
      admit(std::move(connection));
    }
  }
}

void Server::Impl::worker_loop() {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      std::unique_lock<std::mutex> hold(mutex);
      wake.wait(hold, [&] { return stopping.load() || !pending.empty(); });
      if (stopping.load()) return;
      connection = std::move(pending.front());
      pending.pop_front();
    }
    bool again = false;
    try {
      again = serve(*connection);
    } catch (const std::exception& error) {
      log(std::string("connection ended: ") + error.what());
    }
    if (again) park(std::move(connection));
  }
}

// A worker keeps a quiet connection while no other connection waits for a
// worker (a keep-alive client's next request then costs no trip through the
// room); it gives the connection back to the room as soon as one does.
Server::Impl::Await Server::Impl::await_request(int fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.request_timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kYieldCheckMs) > 0) return Await::ready;
    if (stopping.load()) return Await::expired;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (!pending.empty()) return Await::yield;
    }
    if (Clock::now() >= deadline) return Await::expired;
  }
}

bool Server::Impl::serve(Connection& connection) {
  net::io_context& ioc = connection.ioc;
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (stopping.load()) return false;
    active.insert(&ioc);
  }
  struct Leave {
    Impl* impl;
    net::io_context* ioc;
    ~Leave() {
      std::lock_guard<std::mutex> hold(impl->mutex);
      impl->active.erase(ioc);
    }
  } leave{this, &ioc};

  TlsStream& stream = connection.stream;
  beast::error_code ec;
  const std::string& peer = connection.peer;
  const std::uint64_t number = connection.number;
  const auto timeout = std::chrono::milliseconds(options.request_timeout_ms);
  // Runs the started operation to its end; false when the service stops.
  bool finished = false;
  auto complete = [&](beast::error_code e, std::size_t = 0) {
    ec = e;
    finished = true;
  };
  // Runs handlers until the started operation has completed; other work
  // (a websocket's timers, queued writes) stays pending for the next call.
  auto run = [&]() {
    finished = false;
    if (stopping.load()) return false;
    if (ioc.stopped()) ioc.restart();
    while (!finished) {
      if (ioc.run_one() == 0) break;
    }
    return finished && !stopping.load();
  };

  // Takes in and drops up to `limit` bytes (those read ahead first) for a
  // few seconds at most, so that closing the connection does not reset it
  // before the client has read the answer.
  auto drain = [&](std::size_t limit, std::chrono::seconds time) {
    char scratch[16384];
    stream.next_layer().expires_after(time);
    std::size_t drained = std::min<std::size_t>(connection.buffer.size(), limit);
    connection.buffer.consume(connection.buffer.size());
    while (drained < limit) {
      std::size_t got = 0;
      stream.async_read_some(net::buffer(scratch), [&](beast::error_code e, std::size_t n) {
        complete(e);
        got = n;
      });
      if (!run() || ec) break;
      drained += got;
    }
  };

  if (!connection.handshaken) {
    stream.next_layer().expires_after(timeout);
    stream.async_handshake(ssl::stream_base::server, [&](beast::error_code e) { complete(e); });
    if (!run() || ec) return false;
    connection.handshaken = true;
  }

  beast::flat_buffer& buffer = connection.buffer;
  std::string& reply = connection.reply;  // kept across the requests of the connection
  for (;;) {
    // A connection with nothing to read yet waits for its request in the
    // room, not in this worker.
    // The TLS layer may hold bytes already taken from the socket: those it
    // decrypted and those it has yet to (the request sent right behind the
    // handshake, for one).
    SSL* const tls_state = stream.native_handle();
    if (buffer.size() == 0 && ::SSL_pending(tls_state) == 0 && BIO_ctrl_pending(::SSL_get_rbio(tls_state)) == 0) {
      switch (await_request(connection.fd)) {
        case Await::ready:
          break;
        case Await::yield:
          return true;
        case Await::expired:
          return false;
      }
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit((std::numeric_limits<std::uint64_t>::max)());
    stream.next_layer().expires_after(timeout);
    http::async_read_header(stream, buffer, parser, complete);
    if (!run()) break;
    HttpRequest request;
    request.peer = peer;
    request.connection = number;
    if (!ec && parser.get().version() != 10 && parser.get().version() != 11) {
      request.refused = 505;
    } else if (ec) {
      request.refused = refusal_status(ec, !parser.get().target().empty(), buffer);
      if (!request.refused) break;
    }
    if (request.refused) {
      request.refusal = refusal_text(request.refused);
      HttpResponse answer = handler(request);
      if (stopping.load()) return false;
      write_answer(reply, answer, false);
      stream.next_layer().expires_after(timeout);
      net::async_write(stream, net::buffer(reply), net::transfer_all(), complete);
      if (!run() || ec) return false;
      // The rest of what the client sends with it is taken in for a moment.
      drain(kDrainLimit, kRefusalDrainTime);
      if (stopping.load()) return false;
      break;
    }
    const auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (parser.content_length()) request.content_length = static_cast<long long>(*parser.content_length());
    request.upgrade = beast::websocket::is_upgrade(head);
    if (request.upgrade && sockets.connect && sockets.accepts && sockets.accepts(request)) {
      serve_socket(ioc, stream, buffer, parser, request, run, ec, finished);
      return false;
    }
    bool body_read = parser.is_done();
    request.read_body = [&](std::string& body, std::uint64_t limit) {
      if (body_read) return false;
      const auto length = parser.content_length();
      if (!length || *length > limit) return false;
      parser.body_limit(*length);
      stream.next_layer().expires_after(timeout);
      http::async_read(stream, buffer, parser, complete);
      if (!run() || ec) {
        body_read = false;
        return false;
      }
      body_read = true;
      body = std::move(parser.get().body());
      return true;
    };
    const bool keep_alive = head.keep_alive();
    HttpResponse answer = handler(request);
    if (stopping.load()) break;
    if (answer.signed_in) connection.signed_in = true;
    // A body left unread cannot be skipped safely: the connection ends.
    const bool keep = keep_alive && !answer.close && (body_read || parser.is_done()) && ec != http::error::body_limit;

    if (answer.stream) {
      if (!send_stream(stream, reply, answer, keep, run, complete, timeout) || !keep) break;
      continue;
    }
    // The status line, the handler's header lines and the body go out as
    // one buffer: one send for a typical answer, full TLS records for a
    // large one.
    std::string& out = reply;
    write_answer(out, answer, keep);
    stream.next_layer().expires_after(timeout);
    net::async_write(stream, net::buffer(out), net::transfer_all(), complete);
    if (!run() || ec) break;
    if (out.capacity() > kKeptReply) std::string().swap(out);
    if (!keep) {
      // The client may still be sending the body this answer refused: take
      // in a bounded amount of it, so that closing does not reset the
      // connection before the client has read the answer.
      if (!(body_read || parser.is_done())) {
        const std::uint64_t announced = parser.content_length().value_or(0);
        drain(announced && announced < kDrainLimit ? static_cast<std::size_t>(announced) : kDrainLimit, kDrainTime);
        if (stopping.load()) return false;
      }
      break;
    }
  }
  if (stopping.load()) return false;
  stream.next_layer().expires_after(std::chrono::milliseconds(500));
  stream.async_shutdown([&](beast::error_code e) { complete(e); });
  run();
  return false;
}

Server::Server(const ServerOptions& options, Handler handler, SocketHandlers sockets, Log log)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = options;
  impl.handler = std::move(handler);
  impl.sockets = std::move(sockets);
  impl.log = std::move(log);
  auto refuse = [&](const std::string& cause) -> Error {
    impl.log(cause);
    if (impl.listener >= 0) ::close(impl.listener);
    impl.listener = -1;
    return Error("WEB_UNAVAILABLE", kBindFailure);
  };
  beast::error_code ec;
  impl.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(impl.tls.native_handle(), TLS1_2_VERSION);
  // TLS 1.2 offers forward-secret AEAD suites only (TLS 1.3 has nothing else).
  SSL_CTX_set_cipher_list(impl.tls.native_handle(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
  impl.tls.use_certificate_chain_file(options.certificate_file, ec);
  if (ec) throw refuse("Cannot load the TLS certificate: " + ec.message());
  impl.tls.use_private_key_file(options.certificate_file, ssl::context::pem, ec);
  if (ec) throw refuse("Cannot load the TLS key: " + ec.message());

  impl.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl.listener < 0) throw refuse(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(impl.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &address.sin_addr) != 1) throw refuse("bad listening address");
  if (::bind(impl.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw refuse("bind " + options.address + ":" + std::to_string(options.port) + ": " + std::strerror(errno));
  }
  if (::listen(impl.listener, 128) != 0) throw refuse(std::string("listen: ") + std::strerror(errno));
  impl.room_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.room_wake < 0) throw refuse(std::string("eventfd: ") + std::strerror(errno));
  impl.master = std::thread([&impl] { impl.accept_loop(); });
  for (int i = 0; i < options.threads; ++i) impl.workers.emplace_back([&impl] { impl.worker_loop(); });
}

Server::~Server() { stop(); }

void Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  {
    std::lock_guard<std::mutex> hold(impl.mutex);
    impl.stopping.store(true);
    for (net::io_context* ioc : impl.active) ioc->stop();
    impl.wake.notify_all();
  }
  if (impl.master.joinable()) impl.master.join();
  // A worker inside a handler finishes it first; its connection then ends.
  for (;;) {
    bool all = true;
    for (auto& worker : impl.workers) {
      if (worker.joinable()) all = false;
    }
    if (all) break;
    {
      std::lock_guard<std::mutex> hold(impl.mutex);
      for (net::io_context* ioc : impl.active) ioc->stop();
    }
    for (auto& worker : impl.workers) {
      if (worker.joinable()) {
        worker.join();
        break;
      }
    }
  }
  impl.pending.clear();
  impl.parked.clear();
  if (impl.room_wake >= 0) ::close(impl.room_wake);
  impl.room_wake = -1;
  if (impl.listener >= 0) ::close(impl.listener);
  impl.listener = -1;
}

}  // namespace orvik::web
