/*
 * Carries one JSON request and its reply per connection over a Unix stream socket. On the serving
 * side an acceptor thread checks the peer's user, answers with a greeting byte and queues the
 * descriptor; worker threads read the request, call the handler, send the reply and wait for a
 * one-byte acknowledgment, while the calling thread runs the tick. The queue and the count of
 * active connections share one mutex. The client sends its request only after the ready greeting,
 * so it can retry the connection before that point, but lets any failure after it reach the
 * caller.
 */
#include "frontend/platform/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

// Checked on receipt before the buffer is allocated, so a bad length cannot demand gigabytes.
constexpr uint32_t kMaxMessage = 4194304;
// Both the number of worker threads and the limit on accepted connections, so a connection greeted
// as ready does not wait behind a ninth one.
constexpr int kWorkers = 8;
constexpr int kServerTimeoutMs = 2000;
constexpr int kAckTimeoutMs = 1000;
constexpr auto kTick = std::chrono::milliseconds(25);
constexpr int kIdleStepMs = 50;
constexpr auto kConnectStep = std::chrono::milliseconds(10);

// Greeting byte sent by the server as soon as it accepts a connection.
constexpr unsigned char kReady = 1;
constexpr unsigned char kBusy = 0;
constexpr unsigned char kRefused = 2;

// Also a marker: rpc compares an exception's text with this one to tell a timeout from a closed
// connection, since both carry the code OUTCOME_UNKNOWN.
constexpr const char* kTimedOut = "Local operation timed out; request not retried";

// A socket address for `path`. Paths longer than sun_path are reached through
// an open descriptor of their directory ("/proc/self/fd/N/name"), which
// `dir` keeps open for as long as the address is used.
bool socket_address(const std::string& path, sockaddr_un& addr, UniqueFd& dir) {
  // The zeros also terminate the path, which is copied below without its own terminator.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string target = path;
  if (target.size() >= sizeof addr.sun_path) {
    std::filesystem::path p(path);
    dir.reset(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    target = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + p.filename().string();
    if (target.size() >= sizeof addr.sun_path) {
      // The callers report a failure from errno, so this branch has to set it itself.
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(addr.sun_path, target.data(), target.size());
  return true;
}

// The kernel supplies these credentials, not the peer's messages. A failed lookup gives -1, which
// is no valid user id and so matches nobody.
uid_t peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

// Moves exactly n bytes in one direction within timeout_ms.
void transfer(int fd, char* buffer, uint32_t n, bool sending, int timeout_ms) {
  if (n == 0) return;
  // One deadline for the whole transfer: a peer that moves a byte at a time does not extend it.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  uint32_t done = 0;
  while (done < n) {
    // The sockets are non-blocking, so the call returns at once and the waiting is done in poll.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    ssize_t moved = sending ? ::send(fd, buffer + done, n - done, MSG_NOSIGNAL)
                            : ::recv(fd, buffer + done, n - done, 0);
    if (moved > 0) {
      done += static_cast<uint32_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Less than a whole millisecond left counts as expired; poll would get a timeout of 0 and
      // the loop would spin.
      if (left.count() < 1) throw Error("OUTCOME_UNKNOWN", kTimedOut);
      struct pollfd p {fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    // Reached when the peer has closed its end (a receive of 0 bytes) or on any other socket
    // error.
    throw Error("OUTCOME_UNKNOWN", "Local connection closed before acknowledgment");
  }
}

void send_message(int fd, const Json::Value& value, int timeout_ms) {
  std::string text = encode(value);
  uint32_t length = static_cast<uint32_t>(text.size());
  // Little-endian length: 300 is 0x012C and goes out as 2C 01 00 00.
  char header[4] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                    static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
  // Header and body each get the full timeout, so one message can take up to twice timeout_ms.
  transfer(fd, header, 4, true, timeout_ms);
  transfer(fd, text.data(), length, true, timeout_ms);
}

Json::Value receive_message(int fd, int timeout_ms) {
  unsigned char header[4];
  transfer(fd, reinterpret_cast<char*>(header), 4, false, timeout_ms);
  // The top byte is widened to unsigned first; as an int, a value of 0x80 or more shifted by 24
  // would not fit.
  uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (length > kMaxMessage) throw Error("INVALID_ARGUMENT", "IPC message too large");
  std::string text(length, '\0');
  transfer(fd, text.data(), length, false, timeout_ms);
  return decode(text);
}

// Accepts an integer 1, signed or unsigned; true, "1" and 1.0 do not count.
bool integer_one(const Json::Value& v) {
  if (v.type() == Json::intValue) return v.asInt64() == 1;
  if (v.type() == Json::uintValue) return v.asUInt64() == 1;
  return false;
}

// Used while building an error reply, so it must cope with a request of any shape: one that is no
// object, or a member that is absent, null or a container, gives an empty string.
std::string text_member(const Json::Value& request, const char* name) {
  if (!request.isObject()) return "";
  const Json::Value& v = request[name];
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  return "";
}

// Operations for which rpc waits and tries again when the server is busy; any other one fails at
// once. An operation listed here must not change anything.
bool read_only(const std::string& op) {
  return op == "status" || op == "screen.info" || op == "screen.capture" || op == "record.status";
}

struct Server {
  std::function<bool()> keep_running;
  std::function<Json::Value(const Json::Value&)> handler;
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::exception_ptr first_failure;

  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<int> queue;
  int active = 0;  // connections handed to workers and not yet finished
  // Readable once the server stops: the acceptor sleeps on it and the
  // listener together, so an idle server wakes for nothing.
  UniqueFd halted{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

  // May be called more than once. The event counter is not read back, so the descriptor stays
  // readable and a later poll returns at once too.
  void halt() {
    {
      // Under the queue's lock, so that no worker misses the change
      // between its test and its wait.
      std::lock_guard<std::mutex> guard(queue_mutex);
      stop = true;
    }
    queue_ready.notify_all();
    uint64_t one = 1;
    if (halted.get() >= 0) (void)!::write(halted.get(), &one, sizeof one);
  }

  // Must be called from inside a catch block, since it takes the exception in flight. The first
  // one is kept for serve to rethrow, and the server stops.
  void record_failure() {
    {
      std::lock_guard<std::mutex> guard(failure_mutex);
      if (!first_failure) first_failure = std::current_exception();
    }
    halt();
  }

  // The acceptor and the thread inside serve both call keep_running, so it has to tolerate
  // concurrent calls.
  bool running() { return !stop && keep_running(); }

  void accept_loop(int listener) {
    try {
      while (running()) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {halted.get(), POLLIN, 0}};
        // Without the stop's descriptor the acceptor looks at the stop
        // flag every step instead.
        int rc = ::poll(p, halted.get() >= 0 ? 2 : 1, halted.get() >= 0 ? -1 : kIdleStepMs);
        // When only the stop descriptor is readable, or a signal interrupted the wait, the loop
        // condition decides whether to go on.
        if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          int err = errno;
          // The waiting connection vanished or the call was interrupted; neither says anything
          // about the listener.
          if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
          if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The connection stays pending and the listener readable, so without a pause this loop
            // would spin until descriptors or memory are free again.
            std::this_thread::sleep_for(std::chrono::milliseconds(kIdleStepMs));
            continue;
          }
          throw Error("IO_ERROR", system_error_text(err));
        }
        unsigned char greeting = kReady;
        if (peer_uid(fd) != ::geteuid()) {
          greeting = kRefused;
        } else {
          std::lock_guard<std::mutex> guard(queue_mutex);
          // Only this thread raises the count and the workers only lower it, so it cannot pass 8
          // between this test and the increment below.
          if (active >= kWorkers) greeting = kBusy;
        }
        // One byte into a fresh socket's empty buffer never blocks.
        ssize_t sent = ::send(fd, &greeting, 1, MSG_NOSIGNAL);
        if (greeting != kReady || sent != 1) {
          ::close(fd);
          continue;
        }
        {
          std::lock_guard<std::mutex> guard(queue_mutex);
          // Counted on queueing rather than when a worker picks it up, so the next connection
          // already finds the slot taken.
          ++active;
          queue.push_back(fd);
        }
        queue_ready.notify_one();
      }
    } catch (...) {
      record_failure();
    }
  }

  void worker() {
    try {
      for (;;) {
        int fd = -1;
        {
          std::unique_lock<std::mutex> guard(queue_mutex);
          queue_ready.wait(guard, [&] { return stop || !queue.empty(); });
          // Descriptors still queued are left for serve to close once the threads have ended.
          if (stop) return;
          fd = queue.front();
          queue.pop_front();
        }
        UniqueFd connection(fd);
        // Frees the slot even when the exchange throws. It is destroyed before the connection, so
        // the slot is free by the time the descriptor closes.
        struct Done {
          Server* s;
          ~Done() {
            std::lock_guard<std::mutex> guard(s->queue_mutex);
            --s->active;
          }
        } done{this};
        exchange(fd);
      }
    } catch (...) {
      record_failure();
    }
  }

  void exchange(int fd) {
    Json::Value request;
    try {
      request = receive_message(fd, kServerTimeoutMs);
    } catch (const std::exception&) {
      // Timeout, closed connection, oversized or unparsable message (deep
      // nesting included): the exchange ends without a reply.
      return;
    }
    Json::Value reply;
    // A failing handler becomes an error reply and does not stop the server. The clause for
    // filesystem_error has to precede the one for std::exception, its base, or path errors would
    // be reported as INTERNAL_ERROR.
    try {
      if (!request.isObject() || !integer_one(request["protocol_version"])) {
        throw Error("PROTOCOL_MISMATCH", "Unsupported internal request protocol");
      }
      reply = handler(request);
    } catch (const Error& e) {
      reply = failure(e, text_member(request, "request_id"));
    } catch (const std::filesystem::filesystem_error& e) {
      // A path the caller named that cannot be made or written is its IO
      // error, never an internal one.
      reply = failure(file_system_failure(e), text_member(request, "request_id"));
    } catch (const std::exception& e) {
      reply = failure(Error("INTERNAL_ERROR", e.what()), "");
    }
    // A client that leaves or sends no acknowledgment ends the exchange quietly; what the handler
    // did stands. Waiting for the byte keeps the slot occupied for up to 2000 ms.
    try {
      send_message(fd, reply, kServerTimeoutMs);
      char ack = 0;
      transfer(fd, &ack, 1, false, kServerTimeoutMs);
    } catch (const Error&) {
    }
  }
};

}  // namespace

// A relative or unset XDG_RUNTIME_DIR falls back to a directory with the user id in its name, such
// as /tmp/orvik-1000, which keeps users apart.
std::filesystem::path runtime_directory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "orvik";
  return std::filesystem::path("/tmp") / ("orvik-" + std::to_string(::geteuid()));
}

// Client and server must reach the same path from different spellings of one root. The root is
// made canonical, even if it does not exist yet, and loses its trailing slashes: "/srv/a/" and
// "/srv/a" with the name "x" both hash "/srv/a/x". The 40 characters of digest keep the socket's
// name short however long the root is.
std::string endpoint(const std::filesystem::path& root, const std::string& name) {
  std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(root));
  std::string text = utf8(canonical);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  text += "/" + name;
  return (runtime_directory() / ("orvik-" + digest(text).substr(0, 40))).string();
}

// Blocks until keep_running says no or something fails. The tick runs on the calling thread about
// every 25 ms, while the handler runs on the workers, up to eight calls at once.
void serve(const std::string& pipe, std::function<bool()> keep_running,
           std::function<Json::Value(const Json::Value&)> handler, std::function<void()> tick) {
  auto claim_error = [](const std::string& text) {
    return Error("STATE_UNKNOWN", "Cannot claim runtime endpoint: " + text);
  };
  std::filesystem::path path(pipe);
  try {
    ensure_private_directory(path.parent_path());
  } catch (const Error& e) {
    throw claim_error(e.what());
  }
  // The sibling lock file makes the first server the only one: a second one
  // is refused just as a second first instance of a pipe is.
  std::unique_ptr<FileLock> claim;
  try {
    // Must be held before the unlink below, or a second server would remove the socket of one that
    // is running.
    claim = std::make_unique<FileLock>(pipe + ".lock", false);
  } catch (const Error& e) {
    throw claim_error(e.code == "OPERATION_BUSY" ? system_error_text(EACCES) : std::string(e.what()));
  }
  ::unlink(pipe.c_str());  // left behind by a server that crashed
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) throw claim_error(system_error_text());
  {
    sockaddr_un addr;
    UniqueFd dir;
    if (!socket_address(pipe, addr, dir) ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw claim_error(system_error_text());
    }
  }
  // Declared after the lock, so it is destroyed first: the socket's name is gone before another
  // server can claim the path.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_socket{pipe};
  // The mode is set before listening starts. Until then a connect is refused, so nobody gets in
  // under the mode that bind left.
  if (::chmod(pipe.c_str(), kOwnerOnlyFileMode) != 0 || ::listen(listener.get(), 64) != 0) {
    throw claim_error(system_error_text());
  }

  Server server;
  server.keep_running = std::move(keep_running);
  server.handler = std::move(handler);
  std::vector<std::thread> threads;
  try {
    threads.emplace_back([&] { server.accept_loop(listener.get()); });
    for (int i = 0; i < kWorkers; ++i) threads.emplace_back([&] { server.worker(); });
  } catch (...) {
    // Threads already started are told to stop and are joined below; destroying a joinable thread
    // would end the process.
    server.record_failure();
  }
  try {
    while (!server.stop && server.keep_running()) {
      tick();
      std::this_thread::sleep_for(kTick);
    }
  } catch (...) {
    server.record_failure();
  }
  // Has to come before the joins: the acceptor may be asleep in poll without a timeout and the
  // workers in their wait.
  server.halt();
  for (std::thread& t : threads) t.join();
  // No lock is needed once the threads have been joined.
  for (int fd : server.queue) ::close(fd);
  if (server.first_failure) std::rethrow_exception(server.first_failure);
}

// The deadline covers finding a server and getting its greeting. After that, sending and receiving
// get timeout_ms afresh for each transfer, so the whole call can last longer than timeout_ms.
Json::Value rpc(const std::string& pipe, const Json::Value& request, int timeout_ms) {
  auto start = Clock::now();
  auto deadline = start + std::chrono::milliseconds(timeout_ms);
  std::string op = text_of(member(request, "op"));
  for (;;) {
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.get() < 0) throw Error("STATE_UNKNOWN", system_error_text());
    bool busy = false;
    bool missing = false;  // no server (yet, or any more): wait for one
    sockaddr_un addr;
    UniqueFd dir;
    int rc = socket_address(pipe, addr, dir) ? ::connect(connection.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                                              : -1;
    if (rc != 0) {
      int err = errno;
      // No socket file, or one that nobody listens on: the server may still be starting, so this
      // is worth another try.
      if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) {
        missing = true;
      } else if (err == EAGAIN) {
        busy = true;  // the listen queue is full
      } else {
        throw Error("STATE_UNKNOWN", system_error_text(err));
      }
    } else {
      // The client checks the server as well, so a socket that another user put at this path does
      // not get the request.
      if (peer_uid(connection.get()) != ::geteuid()) throw Error("STATE_UNKNOWN", system_error_text(EACCES));
      unsigned char greeting = 0;
      try {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        transfer(connection.get(), reinterpret_cast<char*>(&greeting), 1, false,
                 static_cast<int>(std::max<long long>(left.count(), 1)));
      } catch (const Error& e) {
        // Connected but not greeted in time. The request has not been sent, so the code is changed
        // from OUTCOME_UNKNOWN to STATE_UNKNOWN.
        if (std::strcmp(e.what(), kTimedOut) == 0) throw Error("STATE_UNKNOWN", "Runtime connection unavailable");
        missing = true;  // the server went away before it accepted us
      }
      if (!missing) {
        if (greeting == kRefused) throw Error("STATE_UNKNOWN", system_error_text(EACCES));
        if (greeting == kBusy) {
          busy = true;
        } else {
          Json::Value copy = request;
          // Works on a copy, so the caller's request stays as it was. A null request becomes an
          // object here; any other kind goes out unchanged and is answered with PROTOCOL_MISMATCH.
          if (copy.isObject() || copy.isNull()) copy["protocol_version"] = 1;
          // From here on the handler may run. An error in sending or receiving leaves the function
          // instead of looping, so an operation is not submitted twice.
          send_message(connection.get(), copy, timeout_ms);
          Json::Value reply = receive_message(connection.get(), timeout_ms);
          char ack = 1;
          try {
            transfer(connection.get(), &ack, 1, true, kAckTimeoutMs);
          } catch (const Error&) {
            // the reply is already in hand
          }
          return reply;
        }
      }
    }
    if (busy && !read_only(op)) {
      throw Error("OPERATION_BUSY", "Runtime request slots are occupied; no operation was submitted");
    }
    // Missing, or busy with a read-only operation: try again shortly.
    std::this_thread::sleep_for(kConnectStep);
    // Tested after the attempt, so even a timeout of 0 makes one try.
    if (Clock::now() >= deadline) throw Error("STATE_UNKNOWN", "Runtime connection unavailable");
  }
}

}  // namespace orvik
