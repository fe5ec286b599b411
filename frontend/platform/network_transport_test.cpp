/*
 * Runs both ends of the shared-memory frame link inside the test process: a creating side and an
 * opening side attach to a freshly drawn name, frames go in at one and must come out at the other.
 * A second, raw mapping of the same object reads header, index and slot words between calls, or
 * overwrites them to force states the two sides would not produce themselves. Order matters: the
 * creator has to exist before an opener or a raw view, and the link has to be up before a send
 * succeeds. Names are random, so the tests share no channel.
 */
#include "frontend/platform/network_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/test_support.h"

namespace {

using namespace orvik::network_layout;
using orvik::NetworkTransport;
using orvik_test::error_of;

// Bytes count up from the seed and wrap at 256: in frame_of(1514, 2) the last byte is (2 + 1513)
// mod 256 = 235. Two frames of one length with different seeds differ in every byte, so a swapped
// or stale frame cannot compare equal.
std::vector<uint8_t> frame_of(size_t len, uint8_t seed) {
  std::vector<uint8_t> f(len);
  for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i);
  return f;
}

// The object behind a channel, mapped a second time to look at and poke
// its words as a misbehaving peer would.
class RawView {
 public:
  // The channel must already exist, because the open does not create it.
  explicit RawView(const std::string& channel) {
    int fd = ::shm_open(orvik::shared_memory_name(channel).c_str(), O_RDWR | O_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    void* v = ::mmap(nullptr, kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(v, MAP_FAILED);
    // The mapping holds the object by itself: the descriptor can be closed now, and the view stays
    // readable even after the name has been removed.
    view_ = static_cast<unsigned char*>(v);
    ::close(fd);
  }
  ~RawView() { ::munmap(view_, kSectionSize); }
  // Plain copies rather than atomic accesses are enough here, since the thread that uses the view
  // also drives both transports.
  uint32_t get32(size_t off) const {
    uint32_t v;
    std::memcpy(&v, view_ + off, 4);
    return v;
  }
  void put32(size_t off, uint32_t v) { std::memcpy(view_ + off, &v, 4); }
  void put64(size_t off, uint64_t v) { std::memcpy(view_ + off, &v, 8); }
  // Offset of the slot that index N falls on, which is also where its length word lies. Index 257
  // gives 257 % 256 = 1, so the slot starts 2056 bytes after the first one.
  static size_t slot(size_t ring, uint32_t n) { return ring + kSlotsOffset + (n % kSlots) * kSlotSize; }

 private:
  unsigned char* view_ = nullptr;
};

// A broker's channel and the engine's side of it, the link up.
struct Pair {
  // The broker comes first because the engine can only open an object that exists. Members are
  // destroyed in reverse, so the engine lets go before the broker removes the name.
  Pair() : name(orvik::network_transport_name()) {
    broker = std::make_unique<NetworkTransport>(name, true);
    engine = std::make_unique<NetworkTransport>(name, false);
    // A new channel has its link down and would refuse every send of the tests below.
    broker->set_link(true);
  }
  std::string name;
  std::unique_ptr<NetworkTransport> broker, engine;
};

TEST(NetworkTransport, NamesOutsideTheChannelFormAreRefusedBeforeAnythingIsMade) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  // The entry with a slash has the right length, 16 digits, the slash and 15 more, so only a check
  // of the characters themselves can refuse it.
  const std::string bad[] = {
      "Local\\orvik-net-0123456789ABCDEF0123456789abcdef",  // upper case
      "Local\\orvik-net-" + digits.substr(1),             // 31 digits
      "Local\\orvik-net-" + digits + "0",                 // 33 digits
      "Global\\orvik-net-" + digits,                      // other prefix
      "orvik-net-" + digits,                              // no prefix
      "Local\\orvik-net-0123456789abcdef/123456789abcdef",
      "",
  };
  for (const std::string& name : bad) {
    // Creating and opening must refuse a name alike, with the same code and text.
    for (bool create : {true, false}) {
      orvik::Error e = error_of([&] { NetworkTransport t(name, create); });
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << name;
      EXPECT_STREQ(e.what(), "Invalid network channel identifier") << name;
    }
    // The C function turns the same exception into a null handle.
    EXPECT_EQ(orvik_network_open(name.c_str()), nullptr) << name;
  }
  EXPECT_EQ(orvik_network_open(nullptr), nullptr);
  // 16 characters of prefix and 32 digits make 48.
  EXPECT_EQ(orvik::network_transport_name().size(), 48u);
}

TEST(NetworkTransport, ChannelIsOwnerOnlyFreshAndGoneWithItsCreator) {
  std::string name = orvik::network_transport_name();
  std::string shm = orvik::shared_memory_name(name);
  {
    NetworkTransport broker(name, true);
    EXPECT_EQ(broker.name(), name);
    struct stat st;
    // Looks the object up by name, apart from the transport, so that the mode, owner and size are
    // the kernel's answer.
    int fd = ::shm_open(shm.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSectionSize));
    RawView raw(name);
    EXPECT_EQ(raw.get32(kMagicOffset), kMagic);
    EXPECT_EQ(raw.get32(kVersionOffset), kVersion);
    EXPECT_EQ(raw.get32(kSizeOffset), kSectionSize);

    // A name is never taken twice; the first channel stays as it was.
    raw.put32(kReadIndexOffset + kRingA, 7);
    // The refused second creator must neither zero the object nor remove its name on the way out;
    // the 7 planted in the read index would be lost if it cleared the ring.
    orvik::Error e = error_of([&] { NetworkTransport again(name, true); });
    EXPECT_EQ(e.code, "NETWORK_CHANNEL_FAILED");
    EXPECT_STREQ(e.what(), "Cannot create a fresh network channel");
    EXPECT_EQ(raw.get32(kReadIndexOffset + kRingA), 7u);
    EXPECT_EQ(raw.get32(kMagicOffset), kMagic);
  }
  // The scope above has ended, so the creator's destructor has run and a lookup by name must fail.
  EXPECT_LT(::shm_open(shm.c_str(), O_RDONLY | O_CLOEXEC, 0), 0) << "the name outlived its creator";
  orvik::Error e = error_of([&] { NetworkTransport gone(name, false); });
  EXPECT_EQ(e.code, "ACCESS_DENIED");
  EXPECT_STREQ(e.what(), "Cannot open the authorized network channel");
}

// A broker that was killed leaves its channel to the engine that holds
// it: a new broker takes it over, the link comes back with a new
// generation (nothing written before counts), frames cross again, and the
// name goes with the new broker. What is not a channel of this user is
// never taken over, and the removal of a killed run's channels touches
// only channel names.
TEST(NetworkTransport, AKilledBrokersChannelIsTakenOverAndRemovedWithItsNewOwner) {
  const std::string name = orvik::network_transport_name();
  const std::string shm = orvik::shared_memory_name(name);
  // The name is drawn before the fork, so that parent and child both know it.
  const pid_t killed = ::fork();
  if (killed == 0) {
    // The broker makes the channel, brings the link up and dies without a
    // word (no destructor runs).
    auto broker = new NetworkTransport(name, true);
    broker->set_link(true);
    ::_exit(0);
  }
  ASSERT_GT(killed, 0);
  int status = 0;
  // The child has to be gone before the engine opens the channel; otherwise the open could come
  // before the object is made.
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  NetworkTransport engine(name, false);
  const std::vector<uint8_t> stale = frame_of(60, 9);
  // Holds while fewer than 2000 ms have passed since the child brought the link up; nobody
  // refreshes the heartbeat any more.
  EXPECT_TRUE(engine.send(stale.data(), stale.size())) << "the old heartbeat is still fresh";
  {
    std::unique_ptr<NetworkTransport> broker = NetworkTransport::adopt(name);
    // The adoption alone took the link down, and the engine sees it through the mapping it already
    // had.
    EXPECT_FALSE(engine.link());
    // This call also consumes the stale frame, which is why the first receive after the link is
    // back returns the new frame directly.
    EXPECT_TRUE(broker->receive().empty()) << "a frame of the old generation";
    broker->set_link(true);
    EXPECT_TRUE(engine.link());
    const std::vector<uint8_t> out = frame_of(60, 1), in = frame_of(1514, 2);
    ASSERT_TRUE(engine.send(out.data(), out.size()));
    EXPECT_EQ(broker->receive(), out);
    ASSERT_TRUE(broker->send(in.data(), in.size()));
    EXPECT_EQ(engine.receive(), in);
    broker->heartbeat();
    // The name is taken once.
    orvik::Error taken = error_of([&] { NetworkTransport fresh(name, true); });
    EXPECT_EQ(taken.code, "NETWORK_CHANNEL_FAILED");
  }
  EXPECT_LT(::shm_open(shm.c_str(), O_RDONLY | O_CLOEXEC, 0), 0) << "the name outlived its new owner";
  // The engine's mapping outlives the name, so it can still read the link state that the departing
  // broker set to 0.
  EXPECT_FALSE(engine.link());

  // Nothing that is not a channel is taken over or removed.
  EXPECT_EQ(error_of([&] { NetworkTransport::adopt(orvik::network_transport_name()); }).code, "ACCESS_DENIED");
  // A name of another form gets a different code from a well-formed name with no object behind it.
  EXPECT_EQ(error_of([&] { NetworkTransport::adopt("Local\\orvik-frame-x"); }).code, "INVALID_ARGUMENT");
  // The process id keeps test runs that overlap from colliding on this name.
  const std::string other = "/orvik-test-not-a-channel-" + std::to_string(::getpid());
  int fd = ::shm_open(other.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string left = orvik::network_transport_name();
  { NetworkTransport leftover(left, true); orvik::remove_network_channels({left, "Local\\" + other.substr(1), "../x"}); }
  EXPECT_LT(::shm_open(orvik::shared_memory_name(left).c_str(), O_RDONLY | O_CLOEXEC, 0), 0);
  fd = ::shm_open(other.c_str(), O_RDONLY | O_CLOEXEC, 0);
  EXPECT_GE(fd, 0) << "an object that is not a channel was removed";
  if (fd >= 0) ::close(fd);
  ::shm_unlink(other.c_str());
}

TEST(NetworkTransport, OpeningRefusesObjectsTheBrokerDidNotMake) {
  struct Case {
    const char* what;
    mode_t mode;
    off_t size;
    uint32_t magic, version, section;
    const char* code;
    const char* message;
  } cases[] = {
      {"missing", 0, 0, 0, 0, 0, "ACCESS_DENIED", "Cannot open the authorized network channel"},
      {"readable by the group", 0640, kSectionSize, kMagic, kVersion, kSectionSize, "ACCESS_DENIED",
       "Cannot open the authorized network channel"},
      {"empty", 0600, 0, 0, 0, 0, "NETWORK_CHANNEL_FAILED", "Unsupported or uninitialized network channel"},
      {"short", 0600, kSectionSize - 4096, 0, 0, 0, "NETWORK_CHANNEL_FAILED",
       "Unsupported or uninitialized network channel"},
      {"no magic", 0600, kSectionSize, 0, kVersion, kSectionSize, "NETWORK_CHANNEL_FAILED",
       "Unsupported or uninitialized network channel"},
      {"version 1", 0600, kSectionSize, kMagic, 1, kSectionSize, "NETWORK_CHANNEL_FAILED",
       "Unsupported or uninitialized network channel"},
      {"other size", 0600, kSectionSize, kMagic, kVersion, 4096, "NETWORK_CHANNEL_FAILED",
       "Unsupported or uninitialized network channel"},
  };
  for (const Case& c : cases) {
    std::string name = orvik::network_transport_name();
    std::string shm = orvik::shared_memory_name(name);
    // Mode 0 marks the case in which no object is made at all.
    if (c.mode) {
      int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      // Sets the exact mode whatever the umask is; the group-readable case depends on it.
      ASSERT_EQ(::fchmod(fd, c.mode), 0);
      // Growing the object fills it with zeros, so whatever is not written below reads as 0.
      ASSERT_EQ(::ftruncate(fd, c.size), 0);
      // The write would make an empty object 12 bytes long, so the "empty" case has to skip it.
      if (c.size >= static_cast<off_t>(kHeaderSize)) {
        // Magic, version and size lie at offsets 0, 4 and 8, so one write of three words fills
        // them.
        uint32_t words[3] = {c.magic, c.version, c.section};
        ASSERT_EQ(::pwrite(fd, words, sizeof words, 0), static_cast<ssize_t>(sizeof words));
      }
      ::close(fd);
    }
    orvik::Error e = error_of([&] { NetworkTransport t(name, false); });
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_STREQ(e.what(), c.message) << c.what;
    EXPECT_EQ(orvik_network_open(name.c_str()), nullptr) << c.what;
    ::shm_unlink(shm.c_str());
  }
}

TEST(NetworkTransport, LinkFollowsStateAndHeartbeatAge) {
  // Fixed times pin the boundary exactly, which a test against the running clock could not do.
  EXPECT_TRUE(orvik::network_link_fresh(1, 1000, 1000));
  EXPECT_TRUE(orvik::network_link_fresh(1, 1000, 3000));   // 2000 ms old
  EXPECT_FALSE(orvik::network_link_fresh(1, 1000, 3001));  // 2001 ms old
  EXPECT_FALSE(orvik::network_link_fresh(1, 1001, 1000));  // in the future
  EXPECT_FALSE(orvik::network_link_fresh(0, 1000, 1000));
  EXPECT_FALSE(orvik::network_link_fresh(2, 1000, 1000));

  std::string name = orvik::network_transport_name();
  NetworkTransport broker(name, true);
  OrvikNetworkHandle* engine = orvik_network_open(name.c_str());
  ASSERT_NE(engine, nullptr);
  // Born down: nothing is sent.
  std::vector<uint8_t> f = frame_of(60, 1);
  EXPECT_FALSE(broker.link());
  EXPECT_EQ(orvik_network_link(engine), 0);
  EXPECT_FALSE(broker.send(f.data(), f.size()));
  broker.set_link(true);
  EXPECT_EQ(orvik_network_link(engine), 1);
  RawView raw(name);
  // One hour back. Where the clock is still below 3600000 the unsigned subtraction wraps to a time
  // far in the future, which does not count as up either.
  raw.put64(kHeartbeatOffset, orvik::network_monotonic_ms() - 3600000);
  EXPECT_EQ(orvik_network_link(engine), 0);
  raw.put64(kHeartbeatOffset, orvik::network_monotonic_ms() + 3600000);
  EXPECT_EQ(orvik_network_link(engine), 0);
  // Replaces the future time with the present one and leaves the link state at 1, so the link
  // recovers without set_link.
  broker.heartbeat();
  EXPECT_EQ(orvik_network_link(engine), 1);
  // Only state 1 means up; another non-zero value does not.
  raw.put32(kLinkOffset, 2);
  EXPECT_EQ(orvik_network_link(engine), 0);
  broker.set_link(true);

  // Only the broker writes the header.
  NetworkTransport opener(name, false);
  // The side that opened the channel may read the header but not change it. Both calls must fail
  // before they write, which the link check after them confirms.
  orvik::Error e = error_of([&] { opener.heartbeat(); });
  EXPECT_EQ(e.code, "ACCESS_DENIED");
  EXPECT_STREQ(e.what(), "Only the network backend updates its heartbeat");
  e = error_of([&] { opener.set_link(false); });
  EXPECT_EQ(e.code, "ACCESS_DENIED");
  EXPECT_STREQ(e.what(), "Only the network backend controls channel state");
  EXPECT_TRUE(opener.link());
  orvik_network_close(engine);
}

TEST(NetworkTransport, FramesCrossBothWaysWithinTheirSizeBounds) {
  Pair p;
  // The smallest and largest allowed lengths, then one between them.
  for (size_t len : {size_t(14), size_t(2048), size_t(60)}) {
    std::vector<uint8_t> a = frame_of(len, 3), b = frame_of(len, 9);
    // Both sides send before either receives. With seeds 3 and 9, a side that read its own ring
    // back would get the wrong bytes.
    EXPECT_TRUE(p.engine->send(a.data(), a.size())) << len;
    EXPECT_TRUE(p.broker->send(b.data(), b.size())) << len;
    EXPECT_EQ(p.broker->receive(), a) << len;
    EXPECT_EQ(p.engine->receive(), b) << len;
  }
  for (size_t len : {size_t(13), size_t(2049), size_t(0)}) {
    // One byte more than the length passed, so that length 0 still comes with a pointer to real
    // storage.
    std::vector<uint8_t> f = frame_of(len + 1, 0);
    EXPECT_FALSE(p.engine->send(f.data(), len)) << len;
    EXPECT_FALSE(p.broker->send(f.data(), len)) << len;
  }
  // The refused sends must not have left anything in either ring.
  EXPECT_TRUE(p.broker->receive().empty());
  EXPECT_TRUE(p.engine->receive().empty());
}

TEST(NetworkTransport, RingHolds256FramesAndIndicesWrap) {
  Pair p;
  RawView raw(p.name);
  // Indices just before the wrap.
  raw.put32(kRingA + kWriteIndexOffset, 0xfffffff0u);
  // Equal indices mean an empty ring. Starting 16 below the 32-bit wrap, at slot 0xfffffff0 % 256
  // = 240, the first 16 frames fill slots 240 to 255 and the next goes to slot 0 as the index
  // itself returns to 0.
  raw.put32(kRingA + kReadIndexOffset, 0xfffffff0u);
  for (int i = 0; i < 256; ++i) {
    std::vector<uint8_t> f = frame_of(64, static_cast<uint8_t>(i));
    ASSERT_TRUE(p.engine->send(f.data(), f.size())) << i;
  }
  std::vector<uint8_t> extra = frame_of(64, 0xee);
  // Write minus read index is now 256, the ring's capacity, so the send is refused instead of
  // overwriting the oldest frame.
  EXPECT_FALSE(p.engine->send(extra.data(), extra.size()));
  EXPECT_EQ(p.broker->receive(), frame_of(64, 0));
  // One receive has freed exactly one slot.
  EXPECT_TRUE(p.engine->send(extra.data(), extra.size()));
  for (int i = 1; i < 256; ++i) ASSERT_EQ(p.broker->receive(), frame_of(64, static_cast<uint8_t>(i))) << i;
  EXPECT_EQ(p.broker->receive(), extra);
  EXPECT_TRUE(p.broker->receive().empty());
  // 256 frames and the extra one were placed, while the refused send did not count. The sum wraps
  // in 32 bits to 241.
  EXPECT_EQ(raw.get32(kRingA + kWriteIndexOffset), 0xfffffff0u + 257);
}

TEST(NetworkTransport, FramesOfAnEarlierLinkAreDiscarded) {
  Pair p;
  RawView raw(p.name);
  std::vector<uint8_t> old = frame_of(100, 1), fresh = frame_of(100, 2);
  ASSERT_TRUE(p.broker->send(old.data(), old.size()));
  p.broker->set_link(false);
  p.broker->set_link(false);
  // The first call took the link down and raised the generation from 0 to 1; the second found it
  // down already and changed nothing.
  EXPECT_EQ(raw.get32(kGenerationOffset), 1u);
  p.broker->set_link(true);
  ASSERT_TRUE(p.broker->send(fresh.data(), fresh.size()));
  // A receive drops at most one stale frame and then returns empty, without going on to the fresh
  // one. An empty result therefore does not prove that the ring is drained.
  EXPECT_TRUE(p.engine->receive().empty());  // the old frame, dropped
  EXPECT_EQ(p.engine->receive(), fresh);

  // While the link is down waiting frames are consumed one by one.
  ASSERT_TRUE(p.broker->send(old.data(), old.size()));
  ASSERT_TRUE(p.broker->send(old.data(), old.size()));
  p.broker->set_link(false);
  EXPECT_TRUE(p.engine->receive().empty());
  // Two frames were read above, so the index stood at 2, and this call consumed one of the two
  // waiting.
  EXPECT_EQ(raw.get32(kRingB + kReadIndexOffset), 3u);
  EXPECT_TRUE(p.engine->receive().empty());
  EXPECT_EQ(raw.get32(kRingB + kReadIndexOffset), 4u);
  EXPECT_TRUE(p.engine->receive().empty());
  // With nothing left to consume the index stays where it is.
  EXPECT_EQ(raw.get32(kRingB + kReadIndexOffset), 4u);
}

TEST(NetworkTransport, ABrokenRingFailsEveryReceiveAndStaysPut) {
  struct Case {
    const char* what;
    uint32_t write_index;
    uint32_t length;
    const char* message;
  } cases[] = {
      {"257 ahead", 257, 60, "Invalid network ring sequence"},
      {"behind", 0xffffffffu, 60, "Invalid network ring sequence"},
      {"length 0", 1, 0, "Invalid network frame size"},
      {"length 13", 1, 13, "Invalid network frame size"},
      {"length 2049", 1, 2049, "Invalid network frame size"},
      {"length huge", 1, 0x7fffffffu, "Invalid network frame size"},
  };
  for (const Case& c : cases) {
    Pair p;
    RawView raw(p.name);
    // The read index is 0. A write index of 257 claims more than 256 waiting frames, and so does
    // 0xffffffff, whose unsigned distance is 4294967295. A write index of 1 offers slot 0 alone,
    // so there the length decides.
    raw.put32(kRingB + kWriteIndexOffset, c.write_index);
    raw.put32(RawView::slot(kRingB, 0), c.length);
    // The second round shows that a failed receive does not skip the bad frame and carry on.
    for (int i = 0; i < 2; ++i) {
      orvik::Error e = error_of([&] { p.engine->receive(); });
      EXPECT_EQ(e.code, "NETWORK_CHANNEL_FAILED") << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
    EXPECT_EQ(raw.get32(kRingB + kReadIndexOffset), 0u) << c.what;
    // A second opener meets the same broken ring, and the C function reports it as -1 instead of
    // throwing.
    OrvikNetworkHandle* h = orvik_network_open(p.name.c_str());
    uint8_t buf[2048];
    EXPECT_EQ(orvik_network_receive(h, buf, sizeof buf), -1) << c.what;
    orvik_network_close(h);
  }
}

TEST(NetworkTransport, CInterfaceDropsWhatItCannotPlace) {
  uint8_t buf[2048];
  std::vector<uint8_t> f = frame_of(200, 5);
  EXPECT_EQ(orvik_network_send(nullptr, f.data(), f.size()), -1);
  EXPECT_EQ(orvik_network_receive(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(orvik_network_link(nullptr), 0);
  orvik_network_close(nullptr);

  auto broker = std::make_unique<NetworkTransport>(orvik::network_transport_name(), true);
  OrvikNetworkHandle* engine = orvik_network_open(broker->name().c_str());
  ASSERT_NE(engine, nullptr);
  // Down: the length comes back and nothing is queued.
  EXPECT_EQ(orvik_network_send(engine, f.data(), f.size()), 200);
  broker->set_link(true);
  // Had the send been queued while the link was down, it would show up here.
  EXPECT_TRUE(broker->receive().empty());
  EXPECT_EQ(orvik_network_send(engine, f.data(), f.size()), 200);
  EXPECT_EQ(broker->receive(), f);
  // 5 is below the 14-byte minimum: the frame is dropped, yet the caller gets its length back.
  EXPECT_EQ(orvik_network_send(engine, f.data(), 5), 5);
  EXPECT_TRUE(broker->receive().empty());

  // A frame longer than the buffer is consumed and lost.
  ASSERT_TRUE(broker->send(f.data(), f.size()));
  ASSERT_TRUE(broker->send(f.data(), 60));
  // 200 bytes do not fit into 100. The next call returns the 60-byte frame, so the long one was
  // taken off the ring.
  EXPECT_EQ(orvik_network_receive(engine, buf, 100), -1);
  EXPECT_EQ(orvik_network_receive(engine, buf, sizeof buf), 60);
  EXPECT_EQ(0, std::memcmp(buf, f.data(), 60));
  EXPECT_EQ(orvik_network_receive(engine, buf, sizeof buf), 0);

  // The broker going away takes the link down at once.
  EXPECT_EQ(orvik_network_link(engine), 1);
  // The destructor writes link state 0, so the engine need not wait 2000 ms for the heartbeat to
  // age.
  broker.reset();
  EXPECT_EQ(orvik_network_link(engine), 0);
  // The engine still has its own mapping, so receiving reports an empty ring rather than an error.
  EXPECT_EQ(orvik_network_receive(engine, buf, sizeof buf), 0);
  orvik_network_close(engine);
}

}  // namespace
