// Hostile input against the broker, from seeded generators so that a seed
// replays a failure: random frames (DNS, DHCP, ARP and IP shapes, mutated)
// into a switch from members and from the uplink, random ring words and
// slots written by the engine's side of a channel, and random request
// records handed to the request handler.
//
// A short run by default; ORVIK_NETWORK_FUZZ_SECONDS=600 keeps drawing new
// seeds for that long, ORVIK_NETWORK_FUZZ_SEED=N replays one seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/switch_frames.h"
#include "frontend/network/broker/test_support.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/platform/test_support.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik::network {
namespace {

using namespace frames;

// Each round builds its own mt19937_64 from the seed it is handed and draws from nothing else,
// which is what lets one seed replay a whole round. Keep other sources of randomness out of the
// callbacks.
void seeds(const std::function<void(std::uint64_t)>& round, int rounds) {
  orvik_test::fuzz_seeds("NETWORK", round, rounds);
}

// mac_a is the source address of every shaped seed frame and of the member behind the
// shared-memory channel, so those frames match a member the switch knows.
const Mac mac_a{0x02, 0, 0, 0, 0, 0x0A}, mac_b{0x02, 0, 0, 0, 0, 0x0B};
const Mac service_mac{0x52, 0x55, 10, 9, 8, 2};
const std::string zone = "net-fuzz.vm.internal";

// Kind 0 gets a gateway, kind 1 gets none and must never send to the uplink, which check_batch
// asserts. The low output_frames of 8 is the limit that check_batch holds deliveries and uplink
// frames to, counted together.
ManagedSwitch fuzz_switch(std::uint32_t kind) {
  SwitchConfig c;
  c.kind = kind;
  c.network = ip(10, 9, 8, 0);
  c.gateway = kind == 0 ? ip(10, 9, 8, 1) : 0;
  c.service_address = ip(10, 9, 8, 2);
  c.zone = zone;
  c.output_frames = 8;
  ManagedSwitch s(c);
  s.add_member({"a", mac_a, ip(10, 9, 8, 10), "a." + zone, true});
  s.add_member({"b", mac_b, ip(10, 9, 8, 11), "b." + zone, true});
  s.add_member({"c", {0x02, 0, 0, 0, 0, 0x0C}, ip(10, 9, 8, 12), "c." + zone, false});
  return s;
}

Bytes seed_frame(std::mt19937_64& rng) {
  const std::uint32_t a = ip(10, 9, 8, 10), service = ip(10, 9, 8, 2);
  const Mac all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  switch (rng() % 6) {
    case 0:
      return udp_frame(service_mac, mac_a, a, service, 4000, 53, dns_query("b." + zone, rng() % 2 ? 1 : 255));
    case 1:
      return udp_frame(all, mac_a, 0, 0xFFFFFFFF, 68, 67, dhcp_payload(mac_a, {53, 1, std::uint8_t(1 + rng() % 8), 255}));
    case 2:
      return arp(all, mac_a, 1, mac_a, a, service);
    case 3:
      // The payload is at most 1479 bytes, so with a 20-byte IPv4 header the packet stays within
      // 1500.
      return ethernet(mac_b, mac_a, 0x0800, ipv4(a, ip(10, 9, 8, 11), 1, Bytes(rng() % 1480, 0)));
    case 4:
      return ethernet(all, mac_a, 0x86DD, Bytes(40 + rng() % 60, 0x3A));
    default: {
      // At least the 14 bytes of an Ethernet header; shorter frames arise only when mutate
      // truncates one.
      Bytes f(14 + rng() % 1600);
      for (auto& b : f) b = static_cast<std::uint8_t>(rng());
      return f;
    }
  }
}

// Applies 0 to 7 edits, so about one frame in eight passes through untouched. The loop ends once
// the frame is empty, because the edits take a remainder by its size and would divide by zero.
void mutate(std::mt19937_64& rng, Bytes& f) {
  int n = static_cast<int>(rng() % 8);
  for (int i = 0; i < n && !f.empty(); ++i) {
    switch (rng() % 4) {
      case 0:
        f[rng() % f.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        // The new size lies between 0 and the current one, so this edit only cuts; growth comes
        // from the next case.
        f.resize(rng() % (f.size() + 1));
        break;
      case 2:
        f.insert(f.end(), rng() % 64, static_cast<std::uint8_t>(rng()));
        break;
      default:
        // Points a DNS or DHCP byte at a small value: lengths, pointers, options.
        f[rng() % f.size()] = static_cast<std::uint8_t>(rng() % 4 ? rng() % 64 : 0xC0);
    }
  }
}

// Checks what must hold for any input, accepted or not. For uplink frames the sender is passed as
// an empty string, which names no member, so the source address check applies to member frames
// only.
void check_batch(const ManagedSwitch& s, const FrameBatch& b, const std::string& sender) {
  std::uint64_t bytes = 0;
  for (const Delivery& d : b.deliveries) {
    // Only the switch's own answers go back to the sender.
    if (d.member == sender) {
      // Bytes 6 to 11 of an Ethernet frame are its source address.
      ASSERT_TRUE(std::equal(s.config().service_mac.begin(), s.config().service_mac.end(), d.frame.begin() + 6));
    }
    ASSERT_NE(s.find(d.member), nullptr);
    // The MTU does not count the 14-byte Ethernet header.
    ASSERT_LE(d.frame.size(), s.config().mtu + 14);
    bytes += d.frame.size();
  }
  for (const Bytes& u : b.uplink) bytes += u.size();
  ASSERT_EQ(b.bytes, bytes);
  ASSERT_LE(b.deliveries.size() + b.uplink.size(), s.config().output_frames);
  // A refused frame must leave no output at all and must say why.
  if (!b.accepted) {
    ASSERT_TRUE(b.deliveries.empty() && b.uplink.empty() && !b.reason.empty());
  }
  if (s.config().kind == 1) {
    ASSERT_TRUE(b.uplink.empty());
  }
}

}  // namespace

TEST(NetworkFuzz, SwitchFrames) {
  seeds(
      [](std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        for (std::uint32_t kind : {0u, 1u}) {
          // One switch takes all 2000 frames, so whatever state earlier frames leave in it is part
          // of the test; a failure late in the loop may need the frames before it.
          ManagedSwitch s = fuzz_switch(kind);
          for (int i = 0; i < 2000; ++i) {
            Bytes f = seed_frame(rng);
            mutate(rng, f);
            FrameBatch from_member, from_uplink;
            // One frame in five comes in from "c", though the shaped frames still carry the source
            // address of "a".
            const std::string sender = rng() % 5 ? "a" : "c";
            // Refusal has to show in the batch's accepted flag; an exception counts as a failure.
            ASSERT_NO_THROW(from_member = s.receive(sender, f));
            check_batch(s, from_member, sender);
            ASSERT_NO_THROW(from_uplink = s.receive_uplink(f));
            check_batch(s, from_uplink, "");
          }
        }
      },
      4);
}

class BrokerFuzz : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    runtime_lock = testing::broker_with_running_alpha(broker, default_root(), runtime);
  }
  void TearDown() override {
    // The reverse of SetUp: the broker is destroyed before the home beneath it is torn down.
    runtime_lock.reset();
    broker.reset();
    PrivateHome::TearDown();
  }

  // An internal network with one member on a channel the test can write as
  // the engine would, or worse.
  Channel& member_channel() {
    Json::Value def = object({{"network_id", "net-fuzz"},
                              {"revision", 1},
                              {"type", "internal"},
                              {"ipv4", object({{"cidr", "10.9.8.0/24"}, {"dns", "10.9.8.2"}, {"dhcp_start", "10.9.8.20"}})}});
    auto group = std::make_unique<Group>(def);
    Channel channel;
    channel.transport = std::make_unique<NetworkTransport>(network_transport_name(), true);
    channel.vm_id = "alpha";
    channel.runtime_id = runtime;
    channel.nic = object({{"id", "nic-1"}});
    group->switch_->add_member({"alpha/nic-1", mac_a, ip(10, 9, 8, 10), "a." + network_zone("net-fuzz"), false});
    group->channels.emplace("alpha/nic-1", std::move(channel));
    // The same key names the switch member and the channel, and link looks it up, so both are
    // added first.
    group->link("alpha/nic-1", true);
    // Moving the unique_ptr hands over ownership but leaves the Group where it is, so this
    // reference survives the move.
    Group& g = *group;
    broker->groups["net-fuzz"] = std::move(group);
    return g.channels.at("alpha/nic-1");
  }

  std::unique_ptr<Broker> broker;
  std::unique_ptr<FileLock> runtime_lock;
  const std::string runtime = "run-" + std::string(32, 'a');
};

TEST_F(BrokerFuzz, RingWordsAndSlots) {
  seeds(
      [&](std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        broker->groups.clear();
        Channel& channel = member_channel();
        const std::string shm = "/" + channel.transport->name().substr(6);
        // Without O_CREAT the open succeeds only if the transport has already made its section.
        int fd = ::shm_open(shm.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        auto* view = static_cast<std::uint8_t*>(
            ::mmap(nullptr, network_layout::kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ::close(fd);
        ASSERT_NE(view, MAP_FAILED);
        std::uint8_t* ring = view + network_layout::kRingA;
        // The test's own copy of the write index. It runs freely and is reduced only to pick a
        // slot: 300 lands in slot 44.
        std::uint32_t write = 0;
        for (int i = 0; i < 300; ++i) {
          std::uint32_t word = static_cast<std::uint32_t>(rng());
          switch (rng() % 6) {
            case 0:  // a plausible frame in the next slot
            case 1: {
              std::uint8_t* slot = ring + network_layout::kSlotsOffset + (write % 256) * network_layout::kSlotSize;
              // Two times in three a length from 14 to 1513, otherwise any 32-bit value, far
              // beyond the slot included.
              std::uint32_t length = rng() % 3 ? 14 + rng() % 1500 : word;
              std::memcpy(slot, &length, 4);
              for (int k = 0; k < 64; ++k) slot[8 + rng() % 2048] = static_cast<std::uint8_t>(rng());
              // Written after the random bytes, which may have hit it, so the frame still claims
              // to come from mac_a. The frame starts 8 bytes into the slot and its source address
              // 6 bytes further.
              std::memcpy(slot + 8 + 6, mac_a.data(), 6);
              ++write;
              std::memcpy(ring + network_layout::kWriteIndexOffset, &write, 4);
              break;
            }
            case 2:  // any write index
              // An advance of up to 299 can claim more frames than the 256 slots hold. Later
              // plausible frames continue from this value.
              write = rng() % 2 ? word : write + rng() % 300;
              std::memcpy(ring + network_layout::kWriteIndexOffset, &write, 4);
              break;
            case 3:  // any slot word
              std::memcpy(ring + network_layout::kSlotsOffset + rng() % (256 * network_layout::kSlotSize - 4), &word, 4);
              break;
            // Two draws in six write nothing, so the pass meets the ring as earlier steps left it.
            default:
              break;
          }
          // pass_locked expects its caller to hold the mutex.
          std::lock_guard<std::mutex> guard(broker->mutex);
          ASSERT_NO_THROW(broker->pass_locked());
          ASSERT_TRUE(broker->running);
          const Json::Value& error = channel.error;
          if (!error.isNull()) {
            ASSERT_EQ(error["code"].asString(), "NETWORK_CHANNEL_FAILED");
          }
          // Bad ring contents may fail the channel but must not spread to its network.
          ASSERT_TRUE(broker->groups.at("net-fuzz")->error.isNull());
        }
        ::munmap(view, network_layout::kSectionSize);
      },
      3);
}

TEST_F(BrokerFuzz, RequestRecords) {
  const std::vector<std::string> keys = {"network_protocol", "network_build_id", "root_id", "op", "vm_id",
                                         "runtime_id", "nic_id", "connected", "generation", "network_id",
                                         "revision", "config_revision"};
  const std::vector<std::string> ops = {"inspect", "reconcile", "release", "link", "prepare", "Inspect", ""};
  seeds(
      [&](std::uint64_t seed) {
        std::mt19937_64 rng(seed);
        member_channel();
        // Half the draws give a value of arbitrary type, the other half one that fits the key, so
        // requests are often right in some fields and wrong in others.
        auto value = [&](const std::string& key) -> Json::Value {
          switch (rng() % 10) {
            case 0:
              return Json::Value();
            case 1:
              return Json::Value(static_cast<Json::Int64>(rng()));
            case 2:
              return Json::Value(rng() % 2 == 0);
            case 3:
              return Json::Value(Json::arrayValue);
            case 4:
              return Json::Value(std::string(rng() % 40, static_cast<char>(32 + rng() % 90)));
            default:
              if (key == "network_protocol") return 1;
              if (key == "network_build_id") return network_build_id();
              if (key == "root_id") return broker->store->record["root_id"];
              if (key == "op") return ops[rng() % ops.size()];
              if (key == "vm_id") return rng() % 4 ? "alpha" : "../x";
              if (key == "runtime_id") return rng() % 4 ? runtime : "run-x";
              if (key == "nic_id") return "nic-1";
              // Read from the live broker, as is the root_id, so that these fields can match it.
              if (key == "generation") return broker->id;
              if (key == "network_id") return "net-fuzz";
              if (key == "revision" || key == "config_revision") return 1;
              return true;
          }
        };
        for (int i = 0; i < 400; ++i) {
          Json::Value request(Json::objectValue);
          for (const std::string& key : keys)
            if (rng() % 8) request[key] = value(key);
          try {
            // One request in fifty is a bare integer instead of an object. The mutex is not held
            // here, since each request takes it itself.
            Json::Value reply = broker->handle(rng() % 50 ? request : Json::Value(static_cast<int>(rng())));
            ASSERT_TRUE(reply["ok"].asBool());
          } catch (const Error&) {
          } catch (const std::exception& e) {
            // A request may be refused only with orvik::Error. Anything else, such as a JsonCpp
            // conversion error on a field of the wrong type, fails the test and prints the
            // request.
            FAIL() << "not an orvik::Error: " << e.what() << " for " << encode(request);
          }
        }
      },
      3);
}

}  // namespace orvik::network
