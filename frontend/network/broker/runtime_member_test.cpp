// Machines on a named network as users run them: `orvik start` makes the
// runtime start the root's broker on its own and hand the engine its
// channel, the network command sees the members, a killed runtime loses
// them, and after the last stop the broker ends by itself. The guests only
// run their firmware here; the frames themselves are the broker test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <atomic>
#include <map>

#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

std::string exe() {
  const char* e = std::getenv("ORVIK_EXE");
  return e ? e : "orvik";
}

Json::Value orvik_cli(const std::string& args) {
  std::string out;
  FILE* p = popen((exe() + " " + args + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  try {
    return decode(out);
  } catch (...) {
    return object({{"ok", false}, {"output", out}});
  }
}

// The host port the test CD's guests reach (baked into their command line).
// The tests that listen on it take a lock first, so that two of them run in
// parallel one after the other instead of one finding the port taken.
constexpr std::uint16_t kGuestHostPort = 28716;

struct HostPort {
  int lock = -1;
  int listener = -1;
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;
  explicit HostPort(int socket_flags) {
    const std::string path = "/tmp/orvik-test-port-" + std::to_string(kGuestHostPort) + ".lock";
    lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGuestHostPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
      ::close(listener);
      listener = -1;
    }
  }
  ~HostPort() {
    if (listener >= 0) ::close(listener);
    if (lock >= 0) ::close(lock);
  }
};

bool eventually(const std::function<bool()>& done, int seconds = 120) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class RuntimeMembers : public testing_support::PrivateHome {
 protected:
  // Whatever the test left running is stopped, so that no machine outlives it.
  void TearDown() override {
    for (const char* name : {"alpha", "beta"}) orvik_cli(std::string("poweroff ") + name);
    PrivateHome::TearDown();
  }
  Json::Value data(const std::string& args) {
    Json::Value env = orvik_cli(args);
    EXPECT_TRUE(env["ok"].asBool()) << args << ": " << encode(env);
    return env["data"];
  }
  std::string file(const std::string& name, const std::string& text) {
    testing_support::write_file(base / name, text);
    return (base / name).string();
  }
  std::filesystem::path root() const { return default_root(); }
  std::string revision(const std::string& name) {
    return std::to_string(data("show " + name)["config"]["config_revision"].asUInt64());
  }
  // A network of TYPE on the test CD's pool (10.231.7.0/24, DNS .2, pool
  // from .10) and alpha and beta booting the CD on it, their cards
  // connected; returns the network's id.
  std::string guest_pair(const std::string& type, const std::filesystem::path& iso, const std::string& extra) {
    Json::Value net = data("network create --file " +
                           file("net.json", R"({"name":"lab","type":")" + type + R"(","ipv4":{)" + extra +
                                                R"("cidr":"10.231.7.0/24","dhcp_start":"10.231.7.10",)"
                                                R"("dhcp_end":"10.231.7.200","dns":"10.231.7.2"}})"));
    const std::string net_id = net["network_id"].asString();
    for (const std::string name : {"alpha", "beta"}) {
      Json::Value config = data("create " + name + " --preset modern-x64 --execution software --disk-mib 16");
      config["serial"] = true;
      data("config apply " + name + " --file " + file(name + ".json", encode(config)) + " --revision " +
           revision(name));
      data("media attach " + name + " --device cd0 --path " + iso.string() + " --format raw --revision " +
           revision(name));
      const Json::Value before = data("network nic list " + name);
      const std::string nat = before["interfaces"][0]["id"].asString();
      data("network nic remove " + name + " --nic " + nat + " --revision " + revision(name));
      data("network nic add " + name + " --file " +
           file(name + "-nic.json", R"({"mode":")" + type + R"(","model":"e1000","network_id":")" + net_id + "\"}") +
           " --revision " + revision(name) + " --network-revision 1");
      Json::Value cards = data("network nic list " + name);
      nic_of[name] = cards["interfaces"][0]["id"].asString();
      data("network connect " + name + " --nic " + nic_of[name] + " --revision " + revision(name));
      dir_of[name] = (root() / "vms" / data("show " + name)["config"]["vm_id"].asString()).string();
    }
    return net_id;
  }
  std::string serial(const std::string& name) { return testing_support::read_file(dir_of[name] + "/logs/serial.log"); }
  // The value of ORVIK-FACT KEY=VALUE in LOG, "(none)" without one.
  static std::string fact(const std::string& log, const std::string& key) {
    std::size_t at = log.find("ORVIK-FACT " + key + "=");
    if (at == std::string::npos) return std::string("(none)");
    at += 12 + key.size();
    return log.substr(at, log.find_first_of("\r\n", at) - at);
  }
  std::filesystem::path named_iso() const {
    return std::filesystem::path(exe()).parent_path() / "tests" / "guest-kit" / "iso" / "named.iso";
  }
  std::map<std::string, std::string> nic_of, dir_of;
};

TEST_F(RuntimeMembers, StartedMachinesJoinTheBrokerAndLeaveIt) {
  Json::Value net = data("network create --file " + file("net.json", R"({"name":"lab","type":"shared-nat"})"));
  const std::string net_id = net["network_id"].asString();
  ASSERT_FALSE(net_id.empty());
  std::map<std::string, std::string> nic_of;
  for (const std::string name : {"alpha", "beta"}) {
    Json::Value config = data("create " + name + " --preset modern-x64 --execution software --disk-mib 16");
    const std::string card = file(name + "-nic.json", R"({"mode":"shared-nat","model":"virtio-net-pci","network_id":")" +
                                                          net_id + "\"}");
    Json::Value changed = data("network nic add " + name + " --file " + card + " --revision " +
                               std::to_string(config["config_revision"].asUInt64()) + " --network-revision 1");
    Json::Value cards = data("network nic list " + name);
    for (const Json::Value& c : cards["interfaces"])
      if (c["mode"].asString() == "shared-nat") nic_of[name] = c["id"].asString();
    ASSERT_FALSE(nic_of[name].empty()) << encode(cards);
  }
  EXPECT_TRUE(lock_available(root() / "networks" / "backend.lock"));
  for (const std::string name : {"alpha", "beta"}) {
    Json::Value started = orvik_cli("start " + name);
    ASSERT_TRUE(started["ok"].asBool()) << encode(started) << testing_support::read_file(
        root() / "vms" / data("show " + name)["config"]["vm_id"].asString() / "logs" / "engine.log");
  }
  // The first start brought the broker up; both cards are its members.
  EXPECT_FALSE(lock_available(root() / "networks" / "backend.lock"));
  Json::Value effective;
  ASSERT_TRUE(eventually([&] {
    effective = data("network inspect " + net_id)["effective"];
    return effective["members"].size() == 2 && effective["state"].asString() == "ready";
  })) << encode(effective);
  for (const Json::Value& m : effective["members"]) EXPECT_TRUE(m["ready"].asBool()) << encode(m);
  const std::string broker_run = effective["runtime_id"].asString();
  EXPECT_EQ(broker_run.rfind("network-run-", 0), 0u);

  // The cable follows the network command.
  Json::Value beta = data("show beta");
  Json::Value connected = data("network connect beta --nic " + nic_of["beta"] + " --revision " +
                               std::to_string(beta["config"]["config_revision"].asUInt64()));
  ASSERT_TRUE(eventually([&] {
    const Json::Value members = data("network inspect " + net_id)["effective"]["members"];
    for (const Json::Value& m : members)
      if (m["nic_id"].asString() == nic_of["beta"]) return m["link_state"].asString() == "connected";
    return false;
  })) << encode(data("network inspect " + net_id)) << encode(connected) << nic_of["beta"];

  // A runtime killed without a word loses its card.
  const std::string beta_dir = (root() / "vms" / beta["config"]["vm_id"].asString()).string();
  Json::Value record = read_json(beta_dir + "/runtime.json");
  std::ifstream stat("/proc/" + std::to_string(record["engine_pid"].asInt()) + "/stat");
  std::string pid, comm, state, ppid;
  stat >> pid >> comm >> state >> ppid;
  ASSERT_GT(std::stoi(ppid), 1);
  ::kill(std::stoi(ppid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return data("network inspect " + net_id)["effective"]["members"].size() == 1; }));
  EXPECT_EQ(data("network inspect " + net_id)["effective"]["runtime_id"].asString(), broker_run);

  // After the last machine stops, the broker ends by itself.
  data("poweroff alpha");
  ASSERT_TRUE(eventually([&] { return lock_available(root() / "networks" / "backend.lock"); }, 180));
  EXPECT_EQ(data("network inspect " + net_id)["effective"]["state"].asString(), "inactive");
}

// Two guests booting the test kit on a shared-NAT network: each gets its
// reservation from the switch with the network's router, DNS server, lease
// and zone, pings the other, finds a name of the zone nobody has missing,
// and reaches a listener on the host's loopback through the gateway; a
// forward on the shared NAT reaches one guest's web server; that guest's
// cable pulled refuses the forward and its peer loses it, plugged in again
// both are back; a killed broker takes both guests' carrier down.
TEST_F(RuntimeMembers, GuestsOnASharedNat) {
  const std::filesystem::path iso = named_iso();
  if (!std::filesystem::exists(iso)) GTEST_SKIP() << "no test CD " << iso << " (build guest_iso)";
  // The listener the guests reach through the gateway: it answers each
  // guest's line with the other member's DNS name.
  HostPort port(0);
  const int listener = port.listener;
  if (listener < 0) GTEST_SKIP() << "loopback port " << kGuestHostPort << " is taken by another program";
  std::atomic<int> lines{0};
  std::map<std::string, std::string> peer_name;  // guest address -> the other member's name
  std::thread host;
  struct Stop {
    int fd;
    std::thread& thread;
    ~Stop() {
      ::shutdown(fd, SHUT_RDWR);
      if (thread.joinable()) thread.join();
    }
  } stop{listener, host};
  const std::string net_id = guest_pair("shared-nat", iso, R"("gateway":"10.231.7.1",)");
  // A forward from the host's loopback to alpha's web server.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t size = sizeof any;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &size);
  ::close(probe);
  const std::string web_port = std::to_string(ntohs(any.sin_port));
  data("network forward add alpha --nic " + nic_of["alpha"] + " --file " +
       file("fwd.json", R"({"name":"web","protocol":"tcp","host_port":)" + web_port +
                            R"(,"guest_port":8080,"enabled":true})") +
       " --revision " + revision("alpha"));
  // And a UDP forward to alpha's echo, from a free UDP port of the loopback.
  int udp_probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in udp_any{};
  udp_any.sin_family = AF_INET;
  udp_any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp_probe, reinterpret_cast<sockaddr*>(&udp_any), sizeof udp_any);
  size = sizeof udp_any;
  ::getsockname(udp_probe, reinterpret_cast<sockaddr*>(&udp_any), &size);
  ::close(udp_probe);
  const int echo_port = ntohs(udp_any.sin_port);
  data("network forward add alpha --nic " + nic_of["alpha"] + " --file " +
       file("udp.json", R"({"name":"echo","protocol":"udp","host_port":)" + std::to_string(echo_port) +
                            R"(,"guest_port":8081,"enabled":true})") +
       " --revision " + revision("alpha"));
  auto web = [&] {
    std::string out;
    FILE* p = popen(("curl -s --max-time 5 http://127.0.0.1:" + web_port + "/ 2>/dev/null").c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out.find("ORVIK-NAMED-HTTP") != std::string::npos;
  };
  std::map<std::string, Json::Value> card;
  for (const std::string name : {"alpha", "beta"}) card[name] = data("network show " + name)["interfaces"][0];
  peer_name[card["alpha"]["reserved_ipv4"].asString()] = card["beta"]["dns_name"].asString();
  peer_name[card["beta"]["reserved_ipv4"].asString()] = card["alpha"]["dns_name"].asString();
  host = std::thread([&] {
    for (int i = 0; i < 2; ++i) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      if (n > 0) {
        ++lines;
        std::string line(buf, static_cast<std::size_t>(n));
        std::size_t space = line.find(' ');
        std::string from = space == std::string::npos ? "" : line.substr(space + 1, line.find('\n') - space - 1);
        auto it = peer_name.find(from);
        std::string reply = (it == peer_name.end() ? std::string("unknown") : it->second) + "\n";
        if (::write(fd, reply.data(), reply.size()) < 0) {
        }
      }
      ::close(fd);
    }
  });
  for (const std::string name : {"alpha", "beta"}) {
    Json::Value started = orvik_cli("start " + name);
    ASSERT_TRUE(started["ok"].asBool()) << encode(started);
  }
  const std::string zone = "net-" + digest(net_id).substr(0, 24) + ".vm.internal";
  for (const std::string name : {"alpha", "beta"}) {
    ASSERT_TRUE(eventually([&] { return serial(name).find("ORVIK-NAMED-READY") != std::string::npos; }, 900))
        << name << ":\n" << serial(name);
    const std::string log = serial(name);
    Json::Value shown = data("network show " + name);
    const std::string reserved = shown["interfaces"][0]["reserved_ipv4"].asString();
    EXPECT_EQ(fact(log, "named-ip"), reserved) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-router=10.231.7.1"), std::string::npos) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-dns=10.231.7.2"), std::string::npos) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-lease=86400"), std::string::npos) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-domain=" + zone), std::string::npos) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-ping=ok"), std::string::npos) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-nx=yes"), std::string::npos) << log;
    EXPECT_NE(log.find("ORVIK-FACT named-host=ok"), std::string::npos) << log;
    // The other member's name of the zone gives its reservation.
    const std::string other = name == "alpha" ? "beta" : "alpha";
    EXPECT_EQ(fact(log, "named-peer-address"), card[other]["reserved_ipv4"].asString()) << log;
  }
  EXPECT_TRUE(eventually([&] { return lines == 2; }));
  // The host reaches alpha's web server through the forward on the shared NAT.
  EXPECT_TRUE(eventually(web, 300));
  // And alpha's UDP echo, as the per-machine NAT's forward does: two host
  // peers on the same port of two loopback addresses each get their own
  // answer.
  int one_peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(one_peer, reinterpret_cast<sockaddr*>(&from), sizeof from);
  size = sizeof from;
  ::getsockname(one_peer, reinterpret_cast<sockaddr*>(&from), &size);
  int other_peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  from.sin_addr.s_addr = htonl(0x7F000002);
  if (::bind(other_peer, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    from.sin_port = 0;  // that port of 127.0.0.2 is taken: another one
    ASSERT_EQ(::bind(other_peer, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(echo_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto echoed = [&](int fd, const std::string& text) {
    return eventually(
        [&] {
          ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          pollfd wait{fd, POLLIN, 0};
          if (::poll(&wait, 1, 1000) != 1) return false;
          char buf[64];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          return n > 0 && std::string(buf, static_cast<std::size_t>(n)) == "echo:" + text;
        },
        300);
  };
  EXPECT_TRUE(echoed(one_peer, "one"));
  EXPECT_TRUE(echoed(other_peer, "two"));
  EXPECT_TRUE(echoed(one_peer, "one again"));
  ::close(one_peer);
  ::close(other_peer);
  // Alpha's cable out: the forward is refused and beta loses its peer; in
  // again: both are back.
  data("network disconnect alpha --nic " + nic_of["alpha"] + " --revision " + revision("alpha"));
  EXPECT_TRUE(eventually([&] { return serial("beta").find("ORVIK-NAMED-PEER lost") != std::string::npos; }, 300));
  EXPECT_FALSE(web());
  data("network connect alpha --nic " + nic_of["alpha"] + " --revision " + revision("alpha"));
  EXPECT_TRUE(eventually([&] { return serial("beta").find("ORVIK-NAMED-PEER ok") != std::string::npos; }, 300));
  EXPECT_TRUE(eventually(web, 300));
  // A broker killed without a word takes both guests' carrier with it.
  pid_t broker = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(std::string("__network") + '\0' + "--root" + '\0' + root().string()) != std::string::npos)
      broker = std::stoi(entry.path().filename().string());
  }
  ASSERT_GT(broker, 0);
  ::kill(broker, SIGKILL);
  for (const std::string name : {"alpha", "beta"})
    EXPECT_TRUE(eventually([&] { return serial(name).find("ORVIK-NAMED-CARRIER 0") != std::string::npos; }, 300))
        << name;
  for (const std::string name : {"alpha", "beta"}) orvik_cli("poweroff " + name);
}

// Two guests booting the test kit on an internal network: each gets its
// reservation from the switch without a router, they ping each other, the
// host is out of reach, and a name outside the zone is refused (RCODE 5).
TEST_F(RuntimeMembers, GuestsOnAnInternalNetwork) {
  const std::filesystem::path iso = named_iso();
  if (!std::filesystem::exists(iso)) GTEST_SKIP() << "no test CD " << iso << " (build guest_iso)";
  // Anything listening on the host's port would show a guest reaching it.
  HostPort port(SOCK_NONBLOCK);
  const int listener = port.listener;
  if (listener < 0) GTEST_SKIP() << "loopback port " << kGuestHostPort << " is taken by another program";
  guest_pair("internal", iso, "");
  for (const std::string name : {"alpha", "beta"}) {
    Json::Value started = orvik_cli("start " + name);
    ASSERT_TRUE(started["ok"].asBool()) << encode(started);
  }
  for (const std::string name : {"alpha", "beta"}) {
    ASSERT_TRUE(eventually([&] { return serial(name).find("ORVIK-NAMED-READY") != std::string::npos; }, 900))
        << name << ":\n" << serial(name);
    const std::string log = serial(name);
    EXPECT_EQ(fact(log, "named-ip"), data("network show " + name)["interfaces"][0]["reserved_ipv4"].asString()) << log;
    EXPECT_EQ(fact(log, "named-router"), "") << log;
    EXPECT_EQ(fact(log, "named-dns"), "10.231.7.2") << log;
    EXPECT_EQ(fact(log, "named-ping"), "ok") << log;
    EXPECT_EQ(fact(log, "named-nx"), "yes") << log;
    EXPECT_EQ(fact(log, "named-host"), "none") << log;
    EXPECT_EQ(fact(log, "named-outside"), "REFUSED") << log;
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  for (const std::string name : {"alpha", "beta"}) orvik_cli("poweroff " + name);
}

}  // namespace
}  // namespace orvik
