// The frame link between the network broker and one emulated NIC: a
// POSIX shared-memory object of fixed layout with two rings of Ethernet
// frames, one per direction, polled by both sides. The broker creates the
// channel (and alone writes its link state and heartbeat); the engine
// opens it by name through the C functions below, which never throw.
//
// A channel name is "Local\orvik-net-" and 32 lower-case hexadecimal
// digits; the object is "/orvik-net-..." (see shared_memory_name), mode
// 0600, owned by the user of both processes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvikNetworkHandle OrvikNetworkHandle;

// Opens CHANNEL (null: the empty name) as the engine's side; null on any
// failure.
OrvikNetworkHandle *orvik_network_open(const char *channel);
// Closes the channel and frees the handle; null does nothing.
void orvik_network_close(OrvikNetworkHandle *handle);
// Places the frame in the engine's outgoing ring. -1 for a null handle,
// otherwise LEN whether or not the frame was placed (a frame the channel
// cannot take is dropped).
int32_t orvik_network_send(OrvikNetworkHandle *handle, const uint8_t *frame, size_t len);
// The next incoming frame copied into BUF: its length, 0 when none was
// delivered, -1 for a null handle, a broken ring or a frame longer than
// CAPACITY (that frame is consumed and lost).
int32_t orvik_network_receive(OrvikNetworkHandle *handle, uint8_t *buf, size_t capacity);
// 1 when the broker's link is up and its heartbeat fresh, else 0.
int orvik_network_link(OrvikNetworkHandle *handle);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <vector>

namespace orvik {

namespace network_layout {
inline constexpr uint32_t kMagic = 0x564D4E31;
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kSectionSize = 0x101140;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kMagicOffset = 0, kVersionOffset = 4, kSizeOffset = 8, kLinkOffset = 12,
                        kGenerationOffset = 16, kHeartbeatOffset = 24;
inline constexpr size_t kRingSize = 0x80880;
inline constexpr size_t kRingA = kHeaderSize;              // engine to broker
inline constexpr size_t kRingB = kHeaderSize + kRingSize;  // broker to engine
inline constexpr size_t kWriteIndexOffset = 0, kReadIndexOffset = 64, kSlotsOffset = 68;
inline constexpr uint32_t kSlots = 256;
inline constexpr size_t kSlotSize = 2056;
inline constexpr size_t kSlotDataOffset = 8;  // after the u32 length and the u32 tag
inline constexpr size_t kMinFrame = 14, kMaxFrame = 2048;
inline constexpr uint64_t kHeartbeatLifetimeMs = 2000;
}  // namespace network_layout

// A fresh channel name from 128 random bits.
std::string network_transport_name();

// The host's monotonic clock in whole milliseconds, as both sides read it.
uint64_t network_monotonic_ms();
// Whether link state STATE with heartbeat HEARTBEAT_MS counts as up at
// NOW_MS: state 1 and a heartbeat at most 2000 ms old, not in the future.
bool network_link_fresh(uint32_t state, uint64_t heartbeat_ms, uint64_t now_ms);

// One side of a channel. Not synchronized: one thread at a time.
class NetworkTransport {
 public:
  // Creates the channel (CREATE, the broker: a fresh owner-only object,
  // zeroed, link down) or opens an existing one of this user (the engine).
  // Throws orvik::Error, leaving nothing open.
  NetworkTransport(const std::string& name, bool create);
  // A broker's side of a channel that an earlier broker made and an engine
  // still uses: an owner-only object of this user with the channel's size
  // and header. The link goes down (a new generation, so nothing either
  // side wrote before counts) until the adopter brings it up; from then on
  // it is the creator's side, whose end removes the name.
  static std::unique_ptr<NetworkTransport> adopt(const std::string& name);
  // The creator writes link state 0 first and removes the name.
  ~NetworkTransport();
  NetworkTransport(const NetworkTransport&) = delete;
  NetworkTransport& operator=(const NetworkTransport&) = delete;

  const std::string& name() const;
  // Link state 1 and a heartbeat at most 2000 ms old (not in the future).
  bool link() const;
  // Whether the frame went into this side's outgoing ring (false: link
  // down, length outside 14..2048, ring full).
  bool send(const uint8_t* frame, uint64_t len);
  // The next frame of this side's incoming ring; empty when none was
  // delivered (nothing waiting, or one stale frame discarded). Throws
  // NETWORK_CHANNEL_FAILED for a broken ring, which then stays broken.
  std::vector<uint8_t> receive();
  // Creator only: refreshes the heartbeat.
  void heartbeat();
  // Creator only: refreshes the heartbeat and sets the link state; going
  // down starts a new generation, so frames written before are discarded.
  void set_link(bool up);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Removes the named channels' objects that are
// this system's ("orvik-net-" names) and this user's; anything else is left.
// For the owner of the channels' lifetime: the runtime of their machine, or
// a caller holding the machine's runtime lock, once the broker that made
// them is gone (a killed broker never removes them itself).
void remove_network_channels(const std::vector<std::string>& names);

}  // namespace orvik

#endif
