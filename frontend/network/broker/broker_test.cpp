// The broker as a separate process (`orvik __network`), driven through its
// client the way a runtime supervisor drives it; the members are this test
// holding each machine's runtime lock (through flock(1) child processes, so
// that a member can be killed) and opening its channel as an engine does.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/client.h"
#include "frontend/network/broker/nat.h"
#include "frontend/network/broker/switch_frames.h"
#include "frontend/network/network.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

extern char** environ;

namespace orvik {
namespace {

using network::Bytes;
using network::Mac;
using namespace network::frames;

// The argument pointers are borrowed from `args`, which outlives the call, and the list must end
// in a null pointer. The program is looked up on PATH, and a failed start gives -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and error open the same log separately, so each has its own file offset; O_APPEND keeps
  // one from overwriting the other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Each child leads a process group of its own, so that killing it takes
  // whatever it started along.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is what lets stop() signal the
  // group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawnp returns its error number directly, so success is judged by `rc` and not by the
  // value left in `pid`.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Polls `done` every 10 ms for at most `seconds`; the bound is generous and
// only there so that a fault ends the test.
bool eventually(const std::function<bool()>& done, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline catches a condition that became true during the final sleep.
  return done();
}

std::string exe() {
  const char* e = std::getenv("ORVIK_EXE");
  return e ? e : "orvik";
}

// Collects standard output only; a caller that wants the error text adds 2>&1 to the command. The
// exit status is dropped and a failed popen gives an empty string, so callers judge by the text.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Filled in stages: add_machine sets the identity and addresses, run_member the runtime id and
// holder, prepare the channel. The channel is a raw handle, closed by TearDown unless a test
// closed it and set it to null.
struct Member {
  std::string name;
  std::string vm_id;
  std::string nic_id;
  Mac mac{};
  std::uint32_t ipv4 = 0;
  std::string dns_name;
  std::string runtime_id;
  pid_t holder = -1;  // the process holding runtime.lock
  OrvikNetworkHandle* channel = nullptr;
  std::string channel_name;
};

class BrokerProcess : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    // The client sends the build id with each request and compares it with the one in the reply,
    // so this process must take on the id of the executable it is going to drive.
    Json::Value version = decode(run_output(exe() + " version"));
    set_network_build_id(version["data"]["build_id"].asString());
    store = std::make_unique<Store>(default_root(), true);
    std::string file = (base / "net.json").string();
    testing_support::write_file(file, R"({"name":"lab","type":")" + type() + "\"}");
    Json::Value created = network_command(*store, {"network", "create"}, {{"file", file}}, "req-net", nullptr,
                                          Json::Value());
    definition = created.isMember("network") ? created["network"] : created;
    ASSERT_TRUE(definition["network_id"].isString()) << encode(created);
    for (const char* name : {"alpha", "beta"}) add_machine(name);
  }

  // Safe to run after a test that stopped halfway: null channels are skipped and stop() ignores
  // processes that were never started or are already reaped.
  void TearDown() override {
    for (Member& m : members) {
      if (m.channel) orvik_network_close(m.channel);
      stop(m.holder);
    }
    stop(broker);
    store.reset();
    PrivateHome::TearDown();
  }

  // Used both as the network's type and as the mode of the cards attached to it, so the two agree
  // if a subclass overrides it.
  virtual std::string type() const { return "shared-nat"; }

  // The guard matters because the pid is negated: 0 would signal the test's own process group and
  // -1 would turn into pid 1. Resetting the pid to -1 makes a second call do nothing.
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  void add_machine(const std::string& name) {
    Json::Value config = testing_support::machine_from("modern-x64");
    config["vm_id"] = name;
    config["name"] = name;
    std::filesystem::create_directories(store->root / "vms" / name);
    save_json(store->root / "vms" / name / "config.json", config);
    std::string card = (base / (name + "-nic.json")).string();
    testing_support::write_file(card, R"({"mode":")" + type() + R"(","model":"virtio-net-pci","network_id":")" +
                                          definition["network_id"].asString() + "\"}");
    network_command(*store, {"network", "nic", "add", name},
                    {{"file", card}, {"revision", "1"}, {"network-revision", "1"}}, "req-nic-" + name, nullptr,
                    Json::Value());
    // The command changed the configuration on disk, so it is read again; the local `config` has
    // no card id or MAC from it.
    Json::Value stored = read_json(store->root / "vms" / name / "config.json");
    Member m;
    m.name = name;
    m.vm_id = name;
    for (const Json::Value& nic : network_interfaces(stored))
      if (nic["mode"].asString() != "nat") {
        m.nic_id = nic["id"].asString();
        std::string mac = nic["mac"].asString();
        // Octet i starts at character 3 * i, since each takes two hex digits and a separator: in
        // 52:55:0a:01:02:03, i = 2 reads "0a" at offset 6, giving 10.
        for (int i = 0; i < 6; ++i) m.mac[i] = static_cast<std::uint8_t>(std::stoul(mac.substr(3 * i, 2), nullptr, 16));
      }
    for (const Json::Value& lease : read_json(store->root / "networks" / "leases.json"))
      if (lease["vm_id"].asString() == name) {
        m.ipv4 = network::parse_ipv4(lease["ipv4"]);
        m.dns_name = lease["dns_name"].asString();
      }
    ASSERT_FALSE(m.nic_id.empty());
    ASSERT_NE(m.ipv4, 0u);
    members.push_back(m);
  }

  std::filesystem::path vm_dir(const Member& m) const { return store->root / "vms" / m.vm_id; }

  // Starts the member's "runtime": a process holding its runtime lock and
  // a runtime.json naming a fresh runtime id.
  void run_member(Member& m) {
    m.runtime_id = "run-" + uuid();
    // flock runs sleep as a child that inherits the locked descriptor, so the lock is free only
    // when both are gone. That is why stop() has to kill the whole group.
    m.holder = spawn({"flock", "-x", (vm_dir(m) / "runtime.lock").string(), "sleep", "600"},
                     (base / (m.name + "-holder.log")).string());
    ASSERT_GT(m.holder, 0);
    // The spawn returns before flock has taken the lock. Waiting here means runtime.json never
    // names a runtime whose lock is not yet held.
    ASSERT_TRUE(eventually([&] { return !existing_lock_available(vm_dir(m) / "runtime.lock"); }));
    save_json(vm_dir(m) / "runtime.json", object({{"runtime_id", m.runtime_id}, {"state", "running"}}));
  }

  void start_broker() {
    broker = spawn({exe(), "__network", "--root", store->root.string()}, (base / "broker.log").string());
    ASSERT_GT(broker, 0);
    // The status call throws until a broker answers, so its first normal return is the sign that
    // the broker is ready.
    ASSERT_TRUE(eventually([&] {
      try {
        network_backend_status(*store);
        return true;
      } catch (...) {
        return false;
      }
    }));
  }

  void prepare(Member& m) {
    // Read afresh from disk because the request carries the configuration's current revision.
    Json::Value config = read_json(vm_dir(m) / "config.json");
    Json::Value backends = network_backend_prepare(*store, config, m.runtime_id);
    std::string arg = backends[m.nic_id].asString();
    std::size_t at = arg.find(",channel=");
    ASSERT_NE(at, std::string::npos) << arg;
    EXPECT_EQ(arg.substr(0, at), "orvik,id=netdev-" + m.nic_id);
    // The text has the form orvik,id=netdev-<nic>,channel=<name>; 9 is the length of ",channel=",
    // so the rest is the channel name.
    m.channel_name = arg.substr(at + 9);
    m.channel = orvik_network_open(m.channel_name.c_str());
    ASSERT_NE(m.channel, nullptr);
    // The link is raised only once the channel is open on this side, and the change is then
    // awaited on the channel itself.
    network_backend_link(*store, m.runtime_id, m.vm_id, m.nic_id, true);
    ASSERT_TRUE(eventually([&] { return orvik_network_link(m.channel) == 1; }));
  }

  // The send result is ignored; a frame that was not delivered shows up as an empty result from
  // next().
  void send(Member& m, const Bytes& frame) { orvik_network_send(m.channel, frame.data(), frame.size()); }

  // The next frame for `m` that `match` accepts (others are skipped).
  Bytes next(Member& m, const std::function<bool(const Bytes&)>& match, int seconds = 20) {
    Bytes found;
    // Each poll drains the channel until a frame matches or nothing is waiting. Skipped frames are
    // consumed, so expectations must be made in the order the frames arrive. On timeout the result
    // stays empty, which is how callers see a failure.
    eventually(
        [&] {
          std::uint8_t buf[2048];
          for (;;) {
            int n = orvik_network_receive(m.channel, buf, sizeof buf);
            if (n <= 0) return false;
            Bytes f(buf, buf + n);
            if (match(f)) {
              found = f;
              return true;
            }
          }
        },
        seconds);
    return found;
  }

  // Gives a null value when the broker does not list the network, which a test uses to see that
  // the network is gone.
  Json::Value network_status() {
    Json::Value status = network_backend_status(*store);
    for (const Json::Value& n : status["networks"])
      if (n["network_id"] == definition["network_id"]) return n;
    return Json::Value();
  }

  std::uint32_t address(const char* key) { return network::parse_ipv4(definition["ipv4"][key]); }
  Mac service_mac() {
    std::uint32_t s = address("dns");
    return {0x52, 0x55, std::uint8_t(s >> 24), std::uint8_t(s >> 16), std::uint8_t(s >> 8), std::uint8_t(s)};
  }

  std::unique_ptr<Store> store;
  Json::Value definition;
  std::vector<Member> members;
  pid_t broker = -1;
};

const Mac everyone{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Offsets assume an untagged frame and an IPv4 header without options: 14 bytes of Ethernet, 20 of
// IP and 8 of UDP make 42. The type is at 12, the IP protocol at 14 + 9 = 23 (17 is UDP) and the
// source port at 34. The size test comes first so that the reads stay in bounds.
bool is_udp_from(const Bytes& f, std::uint16_t port) {
  return f.size() >= 42 && get16(f, 12) == 0x0800 && f[23] == 17 && get16(f, 34) == port;
}

}  // namespace

TEST_F(BrokerProcess, ServesTheSwitchAndTheNatAndEndsWhenIdle) {
  for (Member& m : members) run_member(m);
  start_broker();
  // A second broker of the same root refuses to run.
  std::string second = run_output(exe() + " __network --root " + store->root.string() + " 2>&1");
  EXPECT_NE(second.find("OPERATION_BUSY"), std::string::npos) << second;
  // The lock is held as long as the broker runs; the end of this test checks the opposite after it
  // exits.
  EXPECT_FALSE(lock_available(store->root / "networks" / "backend.lock"));

  for (Member& m : members) prepare(m);
  Member& a = members[0];
  Member& b = members[1];
  Json::Value net = network_status();
  ASSERT_EQ(net["members"].size(), 2u) << encode(net);
  EXPECT_EQ(net["state"].asString(), "ready");
  for (const Json::Value& m : net["members"]) EXPECT_EQ(m["link_state"].asString(), "connected");
  // The network command sees the broker's record of the network.
  Json::Value inspected = decode(run_output(exe() + " network inspect " + definition["network_id"].asString()));
  EXPECT_EQ(inspected["data"]["effective"]["state"].asString(), "ready") << encode(inspected);
  EXPECT_EQ(inspected["data"]["effective"]["members"].size(), 2u);
  // A new broker gets a new runtime id, so equal ids show that the command reports on this very
  // broker.
  EXPECT_EQ(inspected["data"]["effective"]["runtime_id"], network_backend_status(*store)["runtime_id"]);

  std::vector<Bytes> captured;
  // ARP for the service address.
  send(a, arp(everyone, a.mac, 1, a.mac, 0, address("dns")));
  // In an ARP frame the operation follows 14 bytes of Ethernet and 6 of ARP header, hence offset
  // 20; 2 is a reply.
  captured.push_back(next(a, [](const Bytes& f) { return get16(f, 12) == 0x0806 && get16(f, 20) == 2; }));
  // An ARP frame needs only 14 + 28 = 42 bytes; the rest is padding up to the Ethernet minimum of
  // 60 without the checksum.
  ASSERT_EQ(captured.back().size(), 60u);
  // DHCP: discover, request, a request for another address.
  send(a, udp_frame(everyone, a.mac, 0, 0xFFFFFFFF, 68, 67, dhcp_payload(a.mac, {53, 1, 1, 255})));
  captured.push_back(next(a, [](const Bytes& f) { return is_udp_from(f, 67); }));
  ASSERT_FALSE(captured.back().empty());
  // The DHCP message starts at 42 and its offered address lies 16 bytes in. It must equal the
  // address in the stored lease.
  EXPECT_EQ(get32(captured.back(), 42 + 16), a.ipv4);
  // Options are code, length, value: 53 with value 3 is a DHCP request, 50 carries the requested
  // address, highest byte first, and 255 ends the list.
  Bytes request = {53, 1, 3, 50, 4};
  for (int i = 3; i >= 0; --i) request.push_back(static_cast<std::uint8_t>(a.ipv4 >> (8 * i)));
  request.push_back(255);
  send(a, udp_frame(everyone, a.mac, 0, 0xFFFFFFFF, 68, 67, dhcp_payload(a.mac, request)));
  captured.push_back(next(a, [](const Bytes& f) { return is_udp_from(f, 67); }));
  send(a, udp_frame(everyone, a.mac, 0, 0xFFFFFFFF, 68, 67,
                    dhcp_payload(a.mac, {53, 1, 3, 50, 4, 10, 255, 255, 254, 255})));
  captured.push_back(next(a, [](const Bytes& f) { return is_udp_from(f, 67); }));
  // DNS: the other member's name, and a name of the zone nobody has.
  send(a, udp_frame(service_mac(), a.mac, a.ipv4, address("dns"), 41000, 53, dns_query(b.dns_name)));
  captured.push_back(next(a, [](const Bytes& f) { return is_udp_from(f, 53); }));
  ASSERT_FALSE(captured.back().empty());
  // The reply is expected to end with its address record, so the last four bytes are the address.
  // Before them come a two-byte length and the four-byte TTL, which puts the TTL 10 bytes from the
  // end.
  EXPECT_EQ(get32(captured.back(), captured.back().size() - 4), b.ipv4);
  EXPECT_EQ(get32(captured.back(), captured.back().size() - 10), 30u);  // the answer's TTL
  send(a, udp_frame(service_mac(), a.mac, a.ipv4, address("dns"), 41001, 53,
                    dns_query("nobody." + network::network_zone(definition["network_id"].asString()))));
  captured.push_back(next(a, [](const Bytes& f) { return is_udp_from(f, 53); }));
  // The DNS flags are at 42 + 2 = 44 and their low four bits are the response code; 3 means the
  // name does not exist.
  EXPECT_EQ(get16(captured.back(), 44) & 0x000F, 3);

  std::string pcap = (base / "switch.pcap").string();
  ASSERT_TRUE(write_pcap(pcap, captured));
  if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
    // Checksum validation is requested explicitly, as tshark does not check these by default;
    // "Bad]" would then mark a wrong one.
    std::string verbose = run_output("tshark -r " + pcap +
                                     " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -V 2>/dev/null");
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
    EXPECT_EQ(verbose.find("Bad]"), std::string::npos);
    std::string types = run_output("tshark -r " + pcap + " -T fields -e dhcp.option.type 2>/dev/null");
    // One line per captured frame, in order: ARP has no DHCP options and gives an empty line, then
    // come the offer, the acknowledgement and the refusal, then two empty lines for the DNS
    // replies.
    EXPECT_EQ(types, "\n53,54,1,3,6,51,15,0\n53,54,1,3,6,51,15,0\n53,54,0\n\n\n") << types;
  }

  // Member to member.
  Bytes hello = ethernet(b.mac, a.mac, 0x88B5, Bytes(46, 0x5A));
  // 0x88B5 is an EtherType set aside for local experiments, so the frame is neither ARP nor IP.
  // With 46 bytes of payload it is exactly 60 bytes long and needs no padding, so it can be
  // compared whole.
  send(a, hello);
  EXPECT_EQ(next(b, [&](const Bytes& f) { return f == hello; }), hello);

  // Through the NAT: a UDP datagram to the gateway reaches a listener on
  // the host's loopback.
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The port was left at 0 for the system to choose, so it has to be read back before the member
  // can send to it.
  socklen_t len = sizeof sa;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  std::uint32_t gateway = address("gateway");
  Mac gateway_mac{0x52, 0x55, std::uint8_t(gateway >> 24), std::uint8_t(gateway >> 16), std::uint8_t(gateway >> 8),
                  std::uint8_t(gateway)};
  Bytes payload = {'p', 'i', 'n', 'g'};
  send(a, udp_frame(gateway_mac, a.mac, a.ipv4, gateway, 45000, ntohs(sa.sin_port), payload));
  char got[16] = {};
  // Without a receive timeout a lost datagram would hang the test instead of failing it.
  timeval tv{20, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(sock, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ::close(sock);

  // A runtime that dies loses its members; the other stays.
  stop(b.holder);
  // Nobody tells the broker about the death; its own liveness scan finds it, so the result has to
  // be awaited.
  ASSERT_TRUE(eventually([&] { return network_status()["members"].size() == 1; }));
  EXPECT_EQ(network_status()["members"][0]["vm_id"].asString(), "alpha");
  EXPECT_TRUE(eventually([&] { return orvik_network_link(b.channel) == 0; }));

  // The last release leaves the broker idle; it ends by itself.
  network_backend_release(*store, a.runtime_id, a.vm_id);
  // Beta was already dropped, so alpha's release empties the network and the broker stops listing
  // it.
  EXPECT_TRUE(network_status().isNull());
  int status = 0;
  // The successful waitpid also reaps the child and keeps its exit status for the checks below.
  ASSERT_TRUE(eventually([&] { return ::waitpid(broker, &status, WNOHANG) == broker; }, 120));
  // The pid is reaped and may be reused, so TearDown must not signal it.
  broker = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(lock_available(store->root / "networks" / "backend.lock"));
}

TEST_F(BrokerProcess, AKilledBrokerDropsEveryCarrier) {
  for (Member& m : members) run_member(m);
  start_broker();
  for (Member& m : members) prepare(m);
  std::string first = network_backend_status(*store)["runtime_id"].asString();
  ::kill(-broker, SIGKILL);
  ::waitpid(broker, nullptr, 0);
  broker = -1;
  // SIGKILL leaves the broker no chance to lower the links, so the open channels must show the
  // loss without its help.
  for (Member& m : members) EXPECT_TRUE(eventually([&] { return orvik_network_link(m.channel) == 0; }));
  start_broker();
  EXPECT_NE(network_backend_status(*store)["runtime_id"].asString(), first);
}

// Requests are checked before anything runs.
TEST_F(BrokerProcess, RefusesForeignAndStaleRequests) {
  start_broker();
  Member& a = members[0];
  Json::Value config = read_json(vm_dir(a) / "config.json");
  // Returns the error code, or an empty string when the call succeeds. Other exception types pass
  // through and fail the test.
  auto code = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.code;
    }
    return std::string();
  };
  // No runtime holds the machine's lock.
  EXPECT_EQ(code([&] { network_backend_prepare(*store, config, "run-" + uuid()); }), "STALE_RUNTIME");
  run_member(a);
  // The lock is held now, but the id is not the one in runtime.json: a held lock alone is not
  // enough.
  EXPECT_EQ(code([&] { network_backend_prepare(*store, config, "run-" + uuid()); }), "STALE_RUNTIME");
  // The runtime is genuine but was never prepared, so the broker has no member whose link it could
  // change.
  EXPECT_EQ(code([&] { network_backend_link(*store, a.runtime_id, a.vm_id, a.nic_id, true); }),
            "NETWORK_BACKEND_UNAVAILABLE");
  // Releasing something the broker does not know succeeds, so a release can be repeated without
  // harm.
  EXPECT_EQ(code([&] { network_backend_release(*store, "run-x", a.vm_id); }), "");
  Json::Value stale = network_backend_reconcile(*store, definition["network_id"].asString(), 1,
                                                network_backend_status(*store)["runtime_id"].asString());
  EXPECT_EQ(stale["stale_members_removed"].asUInt64(), 0u);
  EXPECT_EQ(code([&] { network_backend_reconcile(*store, definition["network_id"].asString(), 1, "network-run-x"); }),
            "PLAN_STALE");
  // The generation is the current one here, so only the wrong revision can cause the refusal.
  EXPECT_EQ(code([&] { network_backend_reconcile(*store, definition["network_id"].asString(), 9,
                                                 network_backend_status(*store)["runtime_id"].asString()); }),
            "NETWORK_CONFLICT");
  // Must stay last: from here on this process claims another build. The next test's SetUp sets the
  // id again.
  set_network_build_id(std::string(64, 'f'));
  EXPECT_EQ(code([&] { network_backend_status(*store); }), "PROTOCOL_MISMATCH");
}

// Hostile members: a ring whose indices are broken ends that member alone,
// and the liveness scan copes with unreadable or vanished runtime records
// without creating anything.
TEST_F(BrokerProcess, OneBrokenMemberFailsAlone) {
  // Added before the references below are taken, because growing the member vector would leave
  // them dangling.
  add_machine("gamma");
  for (Member& m : members) run_member(m);
  start_broker();
  for (Member& m : members) prepare(m);
  Member& a = members[0];
  Member& b = members[1];
  Member& c = members[2];

  // The engine side of a's channel claims 300 frames that were never written.
  int fd = ::shm_open(("/" + a.channel_name.substr(6)).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  void* view = ::mmap(nullptr, network_layout::kSectionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(view, MAP_FAILED);
  auto* ring_a = static_cast<std::uint8_t*>(view) + network_layout::kRingA;
  std::uint32_t read_index;
  std::memcpy(&read_index, ring_a + network_layout::kReadIndexOffset, 4);
  // The write index is put 300 past the current read index: a read index of 2 gives 302.
  std::uint32_t broken = read_index + 300;
  std::memcpy(ring_a + network_layout::kWriteIndexOffset, &broken, 4);
  ::munmap(view, network_layout::kSectionSize);

  ASSERT_TRUE(eventually([&] { return network_status()["state"].asString() == "degraded"; })) << encode(network_status());
  // One snapshot is used for the whole loop, so the members are judged at the same moment.
  const Json::Value degraded = network_status();
  for (const Json::Value& m : degraded["members"]) {
    bool failed = m["vm_id"].asString() == "alpha";
    EXPECT_EQ(m["ready"].asBool(), !failed) << encode(m);
    if (failed) {
      EXPECT_EQ(m["error"]["code"].asString(), "NETWORK_CHANNEL_FAILED");
      EXPECT_EQ(m["link_state"].asString(), "disconnected");
    }
  }
  EXPECT_TRUE(eventually([&] { return orvik_network_link(a.channel) == 0; }));
  Bytes hello = ethernet(c.mac, b.mac, 0x88B5, Bytes(46, 0x33));
  send(b, hello);
  EXPECT_EQ(next(c, [&](const Bytes& f) { return f == hello; }), hello);
  EXPECT_EQ(orvik_network_link(b.channel), 1);

  // An unreadable runtime record counts as a runtime that is gone.
  testing_support::write_file(vm_dir(b) / "runtime.json", "{not json");
  // Beta goes although its lock is still held. Alpha stays listed, since its channel failed but
  // its runtime lives.
  ASSERT_TRUE(eventually([&] { return network_status()["members"].size() == 2; }));
  // So does a machine directory that was removed; it is not made again.
  stop(c.holder);
  orvik_network_close(c.channel);
  // Set to null so that TearDown does not close the channel a second time.
  c.channel = nullptr;
  std::filesystem::remove_all(vm_dir(c));
  ASSERT_TRUE(eventually([&] { return network_status()["members"].size() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(vm_dir(c)));
  EXPECT_EQ(network_status()["members"][0]["vm_id"].asString(), "alpha");
  // With WNOHANG, 0 means the child is still running.
  EXPECT_EQ(::waitpid(broker, nullptr, WNOHANG), 0);  // still serving
}

}  // namespace orvik

namespace orvik {
namespace {

// A broker in this process whose liveness scan never comes round, so that
// a member whose runtime died stays until `network reconcile` removes it.
class QuietBroker {
 public:
  explicit QuietBroker(const std::filesystem::path& root) : broker_(root) {
    // Setting the last scan a day ahead keeps the next one from falling due. It is done before the
    // thread starts, so run() cannot see the old value.
    broker_.last_scan = std::chrono::steady_clock::now() + std::chrono::hours(24);
    thread_ = std::thread([this] { broker_.run(); });
  }
  ~QuietBroker() {
    // The flag ends run(), and the join must come before the members are destroyed: the thread
    // uses the broker, and destroying a joinable std::thread ends the process.
    broker_.running = false;
    thread_.join();
  }

 private:
  network::Broker broker_;
  std::thread thread_;
};

}  // namespace

TEST_F(BrokerProcess, ReconcileRemovesAMemberWhoseRuntimeDied) {
  // The fixture's own broker pid stays -1 here. Prepare finds this broker already answering and
  // starts no other.
  QuietBroker quiet(store->root);
  ASSERT_TRUE(eventually([&] {
    try {
      network_backend_status(*store);
      return true;
    } catch (...) {
      return false;
    }
  }));
  for (Member& m : members) {
    run_member(m);
    prepare(m);
  }
  ASSERT_EQ(network_status()["members"].size(), 2u);
  // Beta's runtime dies without a word to the broker.
  stop(members[1].holder);
  // stop() waits only for the group's leader; the sleep that shares the lock may take a moment
  // longer to go.
  ASSERT_TRUE(eventually([&] { return existing_lock_available(vm_dir(members[1]) / "runtime.lock"); }));
  // Still two members: the scan is not running, so there is something left for reconcile to
  // remove.
  EXPECT_EQ(network_status()["members"].size(), 2u);

  const std::string id = definition["network_id"].asString();
  Json::Value plan = decode(run_output(exe() + " network reconcile " + id + " --revision 1 --plan"));
  ASSERT_TRUE(plan["ok"].asBool()) << encode(plan);
  EXPECT_TRUE(plan["data"]["executable"].asBool()) << encode(plan);
  // The plan id ties the second command to the plan the first one made; the applied result must
  // name the same id.
  const std::string plan_id = plan["data"]["plan_id"].asString();
  Json::Value applied =
      decode(run_output(exe() + " network reconcile " + id + " --revision 1 --plan-id " + plan_id));
  ASSERT_TRUE(applied["ok"].asBool()) << encode(applied);
  EXPECT_EQ(applied["data"]["stale_members_removed"].asUInt64(), 1u) << encode(applied);
  EXPECT_EQ(applied["data"]["live_members_changed"].asBool(), false);
  EXPECT_EQ(applied["data"]["plan_id"].asString(), plan_id);
  // Alpha, alive, stays and keeps its link.
  const Json::Value left = network_status()["members"];
  ASSERT_EQ(left.size(), 1u) << encode(left);
  EXPECT_EQ(left[0]["vm_id"].asString(), "alpha");
  EXPECT_EQ(orvik_network_link(members[0].channel), 1);
  EXPECT_TRUE(eventually([&] { return orvik_network_link(members[1].channel) == 0; }));
}

}  // namespace orvik
