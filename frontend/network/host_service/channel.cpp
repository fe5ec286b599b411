#include "frontend/network/host_service/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "frontend/network/host_service/manager.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeader = 4;
constexpr std::size_t kReadChunk = 65536;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::uint32_t header_length(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Error channel_error(const char* code, const char* message) {
  return Error(code, message, object({{"native_error", Json::Value(system_error_number(errno))}}));
}

}  // namespace

const std::string& build_identity() { return network_build_id(); }

Pipe::Pipe(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd_);
    throw channel_error("ACCESS_DENIED", "Cannot allocate host channel events");
  }
  inbound_.resize(kHeader + kMaxMessage + kReadChunk);
}

Pipe::~Pipe() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> Pipe::receive(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // A whole message already buffered?
    if (have_ >= kHeader) {
      const std::uint32_t length = header_length(inbound_.data());
      if (length == 0) throw Error("PROTOCOL_MISMATCH", "Invalid host message");
      if (length > kMaxMessage) {
        throw Error("STATE_UNKNOWN", "Host channel closed or message exceeded the limit");
      }
      if (have_ >= kHeader + length) {
        std::vector<std::uint8_t> message(inbound_.begin() + kHeader, inbound_.begin() + kHeader + length);
        std::memmove(inbound_.data(), inbound_.data() + kHeader + length, have_ - kHeader - length);
        have_ -= kHeader + length;
        return message;
      }
    }
    ssize_t n = ::recv(fd_, inbound_.data() + have_, inbound_.size() - have_, MSG_DONTWAIT);
    if (n > 0) {
      have_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) throw Error("STATE_UNKNOWN", "Host channel closed or message exceeded the limit");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw channel_error("STATE_UNKNOWN", "Host channel did not return a complete message");
    }
    if (timeout_ms == 0) return {};
    const int left = remaining_ms(deadline);
    if (left == 0) throw Error("STATE_UNKNOWN", "Host channel did not return a complete message");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) throw channel_error("STATE_UNKNOWN", "Host channel did not return a complete message");
  }
}

bool Pipe::flush() {
  while (sent_ < outbound_.size()) {
    ssize_t n = ::send(fd_, outbound_.data() + sent_, outbound_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    throw channel_error("STATE_UNKNOWN", "Host channel write failed");
  }
  outbound_.clear();
  sent_ = 0;
  return true;
}

bool Pipe::send(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0 || length > kMaxMessage) throw Error("PROTOCOL_MISMATCH", "Invalid host channel message size");
  if (!outbound_.empty() && !flush()) return false;
  outbound_.resize(kHeader + length);
  outbound_[0] = std::uint8_t(length);
  outbound_[1] = std::uint8_t(length >> 8);
  outbound_[2] = std::uint8_t(length >> 16);
  outbound_[3] = std::uint8_t(length >> 24);
  std::memcpy(outbound_.data() + kHeader, bytes, length);
  sent_ = 0;
  try {
    flush();
  } catch (const Error&) {
    outbound_.clear();
    throw channel_error("STATE_UNKNOWN", "Cannot write host channel");
  }
  return true;
}

void Pipe::send_json(const Json::Value& value) {
  const std::string text = encode(value);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    if (Clock::now() >= deadline) throw Error("STATE_UNKNOWN", "Host reply write timed out");
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 1);
  }
  while (!flush()) {
    if (Clock::now() >= deadline) throw Error("STATE_UNKNOWN", "Host reply flush timed out");
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 1);
  }
}

std::unique_ptr<Pipe> connect_socket(const std::string& path, int& peer_uid, int& peer_pid) {
  auto absent = [] {
    return Error("NETWORK_HOST_PREPARATION_REQUIRED", "Prepare the Linux bridge host locally first",
                 Json::Value(Json::objectValue));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw absent();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A busy answer (every slot taken) is retried once after up to a second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw absent();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw absent();
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      throw channel_error("ACCESS_DENIED", "Cannot authenticate bridge server");
    }
    peer_uid = static_cast<int>(cred.uid);
    peer_pid = static_cast<int>(cred.pid);
    auto pipe = std::make_unique<Pipe>(fd);
    pollfd p{fd, POLLIN, 0};
    unsigned char greeting = kGreetingBusy;
    if (::poll(&p, 1, 1000) == 1 && ::recv(fd, &greeting, 1, MSG_DONTWAIT) == 1 && greeting == kGreetingReady) {
      return pipe;
    }
    if (attempt == 0 && greeting == kGreetingBusy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  throw absent();
}

std::unique_ptr<Pipe> connect_host() {
  const Json::Value status = installed_service();
  require_matching_service(status, true);
  int uid = -1;
  int pid = -1;
  // The server is proven before anything is sent: the peer is root, its
  // program is the registered protected copy of this build and its process
  // is the one the service manager runs.
  std::unique_ptr<Pipe> pipe = connect_socket(kSocketPath, uid, pid);
  network_host::validate_base(false);
  const std::string expected = utf8(protected_executable(build_identity()));
  // A user other than root cannot read a root process's program; the pid
  // the service manager started from the registered command proves it then.
  const std::string program = process_executable(pid);
  const bool program_ok = program == expected || (program.empty() && !network_host::elevated());
  if (uid != 0 || pid <= 0 || !program_ok || status["process_id"].asInt64() != pid) {
    throw Error("ACCESS_DENIED", "Bridge endpoint is not the running registered service",
                object({{"native_error", Json::Value(0u)}}));
  }
  if (status["binary_path"].asString() != expected) {
    throw Error("PROTOCOL_MISMATCH", "Installed bridge role differs from this build",
                object({{"native_error", Json::Value(0u)}}));
  }
  network_host::protect_path(protected_executable(build_identity()).parent_path(), false);
  network_host::protect_path(protected_executable(build_identity()), false);
  return pipe;
}

Json::Value rpc(Json::Value request, int timeout_ms) {
  std::unique_ptr<Pipe> pipe = connect_host();
  request["protocol"] = Json::Value(kProtocol);
  request["build_id"] = build_identity();
  request["product_version"] = kProductVersion;
  pipe->send_json(request);
  const std::vector<std::uint8_t> bytes = pipe->receive(timeout_ms);
  const Json::Value reply = decode(std::string(bytes.begin(), bytes.end()));
  if (member(reply, "ok").isBool() && reply["ok"].asBool()) return reply["data"];
  const Json::Value& error = member(reply, "error");
  Json::Value details = member(error, "details");
  if (!details.isObject()) details = Json::Value(Json::objectValue);
  throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
}

}  // namespace orvik::host_service
