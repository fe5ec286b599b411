// The byte stream between a client and a node, owned by whoever opened it.
#pragma once

#include <cstdint>
#include <string>

namespace orvik {

class NodePeerStream {
 public:
  virtual ~NodePeerStream() = default;
  // A text naming the transport ("webrtc" for the WebRTC peer).
  virtual std::string transport_kind() const = 0;
  // Copies 1 to `length` received bytes into `buffer`, waiting at most
  // `timeout_ms`; returns the count or throws.
  virtual std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) = 0;
  // As receive, for a reader that needs all `length` bytes before it can
  // go on: a stream may wait for more of them (as long as it can hold
  // them) and copy them at once. Returns at least 1 byte, perhaps fewer
  // than asked.
  virtual std::int32_t receive_whole(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) {
    return receive(buffer, length, timeout_ms);
  }
  // The steady-clock time in nanoseconds at which the (last of the) bytes
  // the last receive() returned reached this end, however late they were read; -1
  // for a stream that keeps no such record (its reader takes the time of
  // the read instead).
  virtual std::int64_t arrival_ns() const { return -1; }
  // Takes 1 to `length` bytes (possibly fewer than asked: callers loop).
  virtual std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) = 0;
  virtual void close() = 0;
  // The address of the other end as this stream reaches it ("" when the
  // stream knows none): the computer a node's channel comes from.
  virtual std::string peer_host() const { return std::string(); }
};

}  // namespace orvik
