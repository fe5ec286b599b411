// The host channel: the one local stream socket between user processes and
// the privileged network host service. One message is a 32-bit little-endian
// length and 1 to 524288 bytes; the accepting side greets each connection
// with one byte (ready or busy) before the client sends anything.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik::host_service {

constexpr std::size_t kMaxMessage = 524288;
constexpr unsigned char kGreetingReady = 1;
constexpr unsigned char kGreetingBusy = 0;

// One connection. Reads and writes never block: a read collects whatever
// part of a message has arrived and a write queues one message whose bytes
// are pushed out as the socket accepts them, so a frame session can have a
// read and a write in flight and poll both.
class Pipe {
 public:
  explicit Pipe(int fd);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // One complete message. With `timeout_ms` 0 it polls and gives an empty
  // vector while no whole message has arrived (the partial one is kept).
  std::vector<std::uint8_t> receive(int timeout_ms);
  // Queues one message; false (nothing queued) while the previous one is
  // still being written.
  bool send(const std::uint8_t* bytes, std::size_t length);
  // Writes encode(value) as one message and waits until it is written,
  // within 5 seconds.
  void send_json(const Json::Value& value);
  // Pushes out what the socket accepts of a queued message; true when
  // nothing is left to write.
  bool flush();
  bool write_pending() const { return !outbound_.empty(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<std::uint8_t> inbound_;  // header and body of the message being read
  std::size_t have_ = 0;
  std::vector<std::uint8_t> outbound_;  // header and body of the message being written
  std::size_t sent_ = 0;
};

// The protected host paths (fixed: the service is machine-wide).
const char* const kBaseDir = "/var/lib/orvik-network-host";
const char* const kRunDir = "/run/orvik-network-host";
const char* const kSocketPath = "/run/orvik-network-host/host-v1.sock";
const char* const kServiceName = "orvik-network-host";
const char* const kProductVersion = "1.1.1";
constexpr unsigned kProtocol = 2;

// This build's identity (64 lower-case hexadecimal digits).
const std::string& build_identity();

// Connects to the socket path and waits for the greeting; the peer's
// credentials are given back. No check of who the peer is (that is
// connect_host). Throws NETWORK_HOST_PREPARATION_REQUIRED when nothing
// listens or no slot is free within a second.
std::unique_ptr<Pipe> connect_socket(const std::string& path, int& peer_uid, int& peer_pid);

// A connection to the genuine running service of this build.
std::unique_ptr<Pipe> connect_host();

// One request over a fresh connection; the reply's data, or its error thrown.
Json::Value rpc(Json::Value request, int timeout_ms);

}  // namespace orvik::host_service
