/*
 * Carries network frames between two processes through a shared memory section with two rings, one
 * for each direction. The creating or adopting side owns the section: it alone sets the link
 * state, renews the heartbeat and removes the name, while the other side only opens it. Each ring
 * has one writer, which advances the write index after filling a slot, and one reader, which
 * advances the read index after copying it out. Frames are tagged with a generation that changes
 * when the link goes down, so frames from before that are dropped. The C functions at the end wrap
 * the opening side and turn exceptions into return values.
 */
#include "frontend/platform/network_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"

namespace orvik {

using namespace network_layout;

namespace {

const char kPrefix[] = "Local\\orvik-net-";

// Accepts the prefix followed by exactly 32 lowercase hex digits; capitals and dashes are refused.
// This runs before a name is used to open or remove shared memory.
bool valid_name(const std::string& name) {
  const size_t prefix = sizeof kPrefix - 1;
  if (name.size() != prefix + 32 || name.compare(0, prefix, kPrefix) != 0) return false;
  for (size_t i = prefix; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every word of the section is shared with the other process: each is read
// and written exactly once per use, through atomic references.
uint32_t load32(unsigned char* base, size_t offset, std::memory_order order = std::memory_order_relaxed) {
  // atomic_ref needs an aligned address, so offsets must be multiples of four. The default order
  // gives no ordering with other words; callers ask for acquire where later reads depend on this
  // one.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset)).load(order);
}
void store32(unsigned char* base, size_t offset, uint32_t v, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + offset)).store(v, order);
}
uint64_t load64(unsigned char* base, size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + offset)).load(std::memory_order_acquire);
}

}  // namespace

// Owned through state_, so it is destroyed even when the NetworkTransport constructor throws. The
// view is then null or mapped, and the destructor handles both.
struct NetworkTransport::State {
  std::string name;
  bool creator = false;
  unsigned char* view = nullptr;
  UniqueFd section;

  ~State() {
    if (view) ::munmap(view, kSectionSize);
  }
  // The two sides choose opposite rings, which leaves each ring with a single writer and a single
  // reader. Changing creator swaps them.
  size_t outgoing() const { return creator ? kRingB : kRingA; }
  size_t incoming() const { return creator ? kRingA : kRingB; }
};

// uuid() has to supply 32 lowercase hex digits, or valid_name would refuse the result.
std::string network_transport_name() { return kPrefix + uuid(); }

uint64_t network_monotonic_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, rounded down: 2 s and 3999999 ns give 2003. The monotonic clock is common
  // to the processes of a machine, so one side can judge the other's heartbeat.
  return (static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec)) / 1000000u;
}

bool network_link_fresh(uint32_t state, uint64_t heartbeat_ms, uint64_t now_ms) {
  // An age of exactly kHeartbeatLifetimeMs is still fresh; a heartbeat later than now is not.
  return state == 1 && now_ms >= heartbeat_ms && now_ms - heartbeat_ms <= kHeartbeatLifetimeMs;
}

NetworkTransport::NetworkTransport(const std::string& name, bool create) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.name = name;
  s.creator = create;
  if (!valid_name(name)) throw Error("INVALID_ARGUMENT", "Invalid network channel identifier");
  const std::string shm = shared_memory_name(name);
  if (create) {
    // O_EXCL makes creation fail when the name exists, so a section left by someone else is never
    // reused.
    s.section.reset(::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!s.section) throw Error("NETWORK_CHANNEL_FAILED", "Cannot create a fresh network channel");
    // From here on the name is ours: a failure removes it again.
    struct Unlink {
      const std::string& shm;
      // The destructor of NetworkTransport does not run when its constructor throws, so this guard
      // has to remove the name until setup is complete.
      bool armed = true;
      ~Unlink() {
        if (armed) ::shm_unlink(shm.c_str());
      }
    } unlink_on_failure{shm};
    // Owner only whatever the umask says.
    if (::fchmod(s.section.get(), 0600) != 0) throw Error("ACCESS_DENIED", "Cannot protect network channel");
    if (::ftruncate(s.section.get(), kSectionSize) != 0) {
      throw Error("NETWORK_CHANNEL_FAILED", "Cannot create a fresh network channel");
    }
    void* view = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, s.section.get(), 0);
    if (view == MAP_FAILED) throw Error("NETWORK_CHANNEL_FAILED", "Cannot map network channel");
    s.view = static_cast<unsigned char*>(view);
    std::memset(s.view, 0, kSectionSize);
    store32(s.view, kVersionOffset, kVersion);
    store32(s.view, kSizeOffset, static_cast<uint32_t>(kSectionSize));
    // The magic is written last and with release order. An opener that reads it with acquire order
    // therefore also sees the version and size stored before it.
    store32(s.view, kMagicOffset, kMagic, std::memory_order_release);
    unlink_on_failure.armed = false;
    return;
  }
  // Without O_CREAT a missing section is an error, reported below in the same way as one with the
  // wrong owner or mode.
  s.section.reset(::shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
  struct stat st;
  // Only an owner-only object of this user is a channel the broker made.
  if (!s.section || ::fstat(s.section.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw Error("ACCESS_DENIED", "Cannot open the authorized network channel");
  }
  // A shorter object would fault on access instead of failing here.
  if (st.st_size != static_cast<off_t>(kSectionSize)) {
    throw Error("NETWORK_CHANNEL_FAILED", "Unsupported or uninitialized network channel");
  }
  void* view = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, s.section.get(), 0);
  if (view == MAP_FAILED) throw Error("NETWORK_CHANNEL_FAILED", "Cannot map network channel");
  s.view = static_cast<unsigned char*>(view);
  if (load32(s.view, kMagicOffset, std::memory_order_acquire) != kMagic || load32(s.view, kVersionOffset) != kVersion ||
      load32(s.view, kSizeOffset) != kSectionSize) {
    throw Error("NETWORK_CHANNEL_FAILED", "Unsupported or uninitialized network channel");
  }
}

std::unique_ptr<NetworkTransport> NetworkTransport::adopt(const std::string& name) {
  auto transport = std::make_unique<NetworkTransport>(name, false);
  // Opening as the other side ran the checks on the existing section; now this object takes over
  // the owner's role and rings. It must happen before set_link, which refuses a side that is not
  // the creator. If the link was still up, set_link(false) also starts a new generation, so frames
  // queued earlier are dropped.
  transport->state_->creator = true;
  transport->set_link(false);
  return transport;
}

void remove_network_channels(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!valid_name(name)) continue;
    const std::string shm = shared_memory_name(name);
    UniqueFd fd(::shm_open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    struct stat st {};
    // Names that are missing or belong to another user are skipped without an error.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    ::shm_unlink(shm.c_str());
  }
}

NetworkTransport::~NetworkTransport() {
  if (state_->creator) {
    // The peer may still have the section mapped, so it is told that the link is down. Unlinking
    // removes only the name; existing mappings stay valid.
    store32(state_->view, kLinkOffset, 0, std::memory_order_release);
    ::shm_unlink(shared_memory_name(state_->name).c_str());
  }
}

const std::string& NetworkTransport::name() const { return state_->name; }

bool NetworkTransport::link() const {
  // The heartbeat is read before the clock. In the other order, a heartbeat written between the
  // two reads would lie after now and make a live link look stale.
  uint64_t heartbeat = load64(state_->view, kHeartbeatOffset);
  uint64_t now = network_monotonic_ms();
  uint32_t link = load32(state_->view, kLinkOffset, std::memory_order_acquire);
  return network_link_fresh(link, heartbeat, now);
}

bool NetworkTransport::send(const uint8_t* frame, uint64_t len) {
  unsigned char* view = state_->view;
  // Read before the link check: if the link goes down afterwards, the frame keeps the old
  // generation and the receiver drops it. Read later, it could give an old frame the new tag.
  uint32_t generation = load32(view, kGenerationOffset);
  if (!link()) return false;
  if (len < kMinFrame || len > kMaxFrame) return false;
  const size_t ring = state_->outgoing();
  uint32_t w = load32(view, ring + kWriteIndexOffset);
  // Acquire pairs with the release in receive, so a slot is reused only after the reader has
  // finished copying it.
  uint32_t r = load32(view, ring + kReadIndexOffset, std::memory_order_acquire);
  // The indices run freely and wrap at 2^32, and the unsigned difference stays right: w = 2 and r
  // = 0xFFFFFFFE give 4. A full ring drops the new frame.
  if (w - r > kSlots - 1) return false;
  // For the slot order to continue across the wrap of w, kSlots must be a power of two.
  const size_t slot = ring + kSlotsOffset + (w % kSlots) * kSlotSize;
  std::memcpy(view + slot + kSlotDataOffset, frame, len);
  store32(view, slot, static_cast<uint32_t>(len));
  store32(view, slot + 4, generation);
  // Release publishes the data, length and tag written above; stored earlier, the index could
  // expose a half-written slot.
  store32(view, ring + kWriteIndexOffset, w + 1, std::memory_order_release);
  return true;
}

// An empty result means either that no frame is waiting or that one was dropped because the link
// is down or its generation is old.
std::vector<uint8_t> NetworkTransport::receive() {
  unsigned char* view = state_->view;
  const size_t ring = state_->incoming();
  uint32_t r = load32(view, ring + kReadIndexOffset);
  uint32_t w = load32(view, ring + kWriteIndexOffset, std::memory_order_acquire);
  // A correct writer never gets more than kSlots ahead. This throw and the one for a bad length
  // leave the read index alone, so the next call meets the same slot.
  if (w - r > kSlots) throw Error("NETWORK_CHANNEL_FAILED", "Invalid network ring sequence");
  if (w == r) return {};
  const size_t slot = ring + kSlotsOffset + (r % kSlots) * kSlotSize;
  // The writer is the other process: its length is read once and bounded.
  uint32_t len = load32(view, slot);
  if (len < kMinFrame || len > kMaxFrame) throw Error("NETWORK_CHANNEL_FAILED", "Invalid network frame size");
  uint32_t tag = load32(view, slot + 4);
  std::vector<uint8_t> frame;
  if (link() && tag == load32(view, kGenerationOffset)) {
    frame.assign(view + slot + kSlotDataOffset, view + slot + kSlotDataOffset + len);
  }
  // Advanced for dropped frames too, so they do not block the ring. It must follow the copy,
  // because the writer may refill the slot from here on.
  store32(view, ring + kReadIndexOffset, r + 1, std::memory_order_release);
  return frame;
}

void NetworkTransport::heartbeat() {
  if (!state_->creator) throw Error("ACCESS_DENIED", "Only the network backend updates its heartbeat");
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(state_->view + kHeartbeatOffset))
      .store(network_monotonic_ms(), std::memory_order_release);
}

void NetworkTransport::set_link(bool up) {
  if (!state_->creator) throw Error("ACCESS_DENIED", "Only the network backend controls channel state");
  // Renewed before the link is raised, so that the state 1 does not appear beside an old
  // heartbeat.
  heartbeat();
  unsigned char* view = state_->view;
  if (up) {
    store32(view, kLinkOffset, 1, std::memory_order_release);
    return;
  }
  uint32_t was = load32(view, kLinkOffset);
  store32(view, kLinkOffset, 0, std::memory_order_release);
  // Only a real change from up to down starts a new generation, so repeated calls have no further
  // effect. With generation 4 and the link up, the first call makes it 5 and queued frames tagged
  // 4 are dropped.
  if (was != 0) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + kGenerationOffset)).fetch_add(1);
  }
}

}  // namespace orvik

// The engine's side: the same class behind C functions that never throw.

struct OrvikNetworkHandle {
  // Passing false makes this the opening side, which sends on ring A, receives on ring B and
  // cannot change the link.
  explicit OrvikNetworkHandle(const char* channel) : transport(channel ? channel : "", false) {}
  orvik::NetworkTransport transport;
};

// Each failure gives null, so the caller does not learn the cause.
extern "C" OrvikNetworkHandle* orvik_network_open(const char* channel) {
  try {
    return new OrvikNetworkHandle(channel);
  } catch (...) {
    return nullptr;
  }
}

extern "C" void orvik_network_close(OrvikNetworkHandle* handle) { delete handle; }

extern "C" int32_t orvik_network_send(OrvikNetworkHandle* handle, const uint8_t* frame, size_t len) {
  if (!handle) return -1;
  try {
    // The result is ignored: a frame dropped for a full ring, a link that is down or a bad size
    // still counts as sent. Only a null handle returns -1.
    handle->transport.send(frame, len);
  } catch (...) {
  }
  return static_cast<int32_t>(len);
}

extern "C" int32_t orvik_network_receive(OrvikNetworkHandle* handle, uint8_t* buf, size_t capacity) {
  if (!handle) return -1;
  try {
    std::vector<uint8_t> frame = handle->transport.receive();
    // receive has already consumed the frame, so one too large for the buffer is lost, not offered
    // again. A return of 0 means that there was no frame to deliver.
    if (frame.size() > capacity) return -1;
    if (!frame.empty()) std::memcpy(buf, frame.data(), frame.size());
    return static_cast<int32_t>(frame.size());
  } catch (...) {
    return -1;
  }
}

extern "C" int orvik_network_link(OrvikNetworkHandle* handle) {
  try {
    // A null handle reads as link down.
    return handle && handle->transport.link() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}
