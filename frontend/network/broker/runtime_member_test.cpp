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
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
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

// A file of /proc, empty when its process is gone (even while it is read).
std::string proc_text(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The process of the root's broker, -1 when none runs.
pid_t broker_pid(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string cmdline = proc_text(entry.path() / "cmdline");
    if (cmdline == std::string("__network") + '\0' + "--root" + '\0' + root.string() + '\0' ||
        cmdline.find(std::string("__network") + '\0' + "--root" + '\0' + root.string() + '\0') != std::string::npos)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// SIGKILL to one process; nothing for a pid that names no single process
// (kill(-1) would reach every process this user may signal).
void kill_one(pid_t pid) {
  if (pid > 1) ::kill(pid, SIGKILL);
}

// The shared-memory object of a broker channel ("Local\orvik-net-...").
std::filesystem::path channel_object(const std::string& channel) {
  return std::filesystem::path("/dev/shm") / channel.substr(channel.find('\\') + 1);
}

// Kills the runtimes and the broker of ROOT (their engines follow their
// runtimes) once the test process ends, however it ends: the test holds the
// write end of a pipe the watcher reads until it closes.
pid_t watch_root(const std::filesystem::path& root, int& hold) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const std::string marker = std::string("--root") + '\0' + root.string() + '\0';
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    ::close(pipe_fds[1]);
    char byte;
    while (::read(pipe_fds[0], &byte, 1) != 0) {
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::directory_entry& entry = *it;
      const std::string cmdline = proc_text(entry.path() / "cmdline");
      if ((cmdline.find(std::string("__runtime") + '\0') != std::string::npos ||
           cmdline.find(std::string("__network") + '\0') != std::string::npos) &&
          cmdline.find(marker) != std::string::npos)
        kill_one(std::stoi(entry.path().filename().string()));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[0]);
  hold = pipe_fds[1];
  return watcher;
}

class RuntimeMembers : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    watcher = watch_root(root(), watch_hold);
  }
  // Whatever the test left running is stopped, so that no machine outlives
  // it, and no broker either.
  void TearDown() override {
    std::vector<std::string> machines = started;
    machines.insert(machines.end(), {"alpha", "beta"});
    // A machine whose runtime is gone is left alone: a power-off of it
    // would wait for a runtime connection first.
    for (const std::string& name : machines) {
      const Json::Value shown = orvik_cli("show " + name);
      if (!shown["ok"].asBool()) continue;
      if (!lock_available(root() / "vms" / shown["data"]["config"]["vm_id"].asString() / "runtime.lock"))
        orvik_cli("poweroff " + name);
    }
    if (watch_hold >= 0) ::close(watch_hold);
    if (watcher > 0) ::waitpid(watcher, nullptr, 0);
    PrivateHome::TearDown();
  }
  pid_t watcher = -1;
  int watch_hold = -1;
  std::vector<std::string> started;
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
    for (const std::string name : {"alpha", "beta"}) guest(name, type, net_id, iso, 0);
    return net_id;
  }
  // NAME booting the test CD with its one card connected to NET_ID of
  // TYPE; MEMORY_MIB, when not 0, in place of the preset's memory.
  void guest(const std::string& name, const std::string& type, const std::string& net_id,
             const std::filesystem::path& iso, int memory_mib) {
    Json::Value config = data("create " + name + " --preset modern-x64 --execution software --disk-mib 16");
    config["serial"] = true;
    if (memory_mib != 0) config["memory_mib"] = memory_mib;
    data("config apply " + name + " --file " + file(name + ".json", encode(config)) + " --revision " + revision(name));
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
  // The rounds of the guest's check printed after OFFSET of its serial log
  // that leased ADDRESS and reached the peer.
  std::size_t rounds_after(const std::string& name, std::size_t offset, const std::string& address) {
    const std::string log = serial(name).substr(offset);
    const std::string wanted = " lease=" + address + " ping=ok";
    std::size_t count = 0;
    for (std::size_t at = log.find("ORVIK-NAMED-ROUND "); at != std::string::npos;
         at = log.find("ORVIK-NAMED-ROUND ", at + 1)) {
      const std::string line = log.substr(at, log.find_first_of("\r\n", at) - at);
      if (line.size() > wanted.size() && line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) ++count;
    }
    return count;
  }
  // The channels runtime.json of the machine names, by NIC id.
  std::vector<std::string> channels_of(const std::string& name) {
    std::vector<std::string> out;
    const Json::Value record = read_json(root() / "vms" / data("show " + name)["config"]["vm_id"].asString() / "runtime.json");
    for (const Json::Value& channel : record["network_channels"]) out.push_back(channel.asString());
    return out;
  }
  // A machine NAME with one card on the shared NAT NET_ID (no CD).
  void member_machine(const std::string& name, const std::string& net_id) {
    Json::Value config = data("create " + name + " --preset modern-x64 --execution software --disk-mib 16");
    const std::string card = file(name + "-nic.json", R"({"mode":"shared-nat","model":"virtio-net-pci","network_id":")" +
                                                          net_id + "\"}");
    data("network nic add " + name + " --file " + card + " --revision " +
         std::to_string(config["config_revision"].asUInt64()) + " --network-revision 1");
    const Json::Value cards = data("network nic list " + name);
    for (const Json::Value& c : cards["interfaces"])
      if (c["mode"].asString() == "shared-nat") nic_of[name] = c["id"].asString();
  }
  pid_t runtime_pid(const std::string& name) {
    const Json::Value record = read_json(root() / "vms" / data("show " + name)["config"]["vm_id"].asString() / "runtime.json");
    std::istringstream stat(proc_text("/proc/" + std::to_string(record["engine_pid"].asInt()) + "/stat"));
    std::string pid, comm, state, ppid;
    stat >> pid >> comm >> state >> ppid;
    return ppid.empty() ? -1 : std::stoi(ppid);
  }
  std::filesystem::path dir_of_machine(const std::string& name) {
    return root() / "vms" / data("show " + name)["config"]["vm_id"].asString();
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

// A broker killed under its running members: their runtimes bring one back
// within seconds and hand it the channels their engines use, so the cards
// are members again without a restart, and their cables follow the network
// command. The channels of a killed broker go with the run that owns them:
// at its poweroff, or, when its runtime was killed too, at the machine's
// next start or its deletion.
TEST_F(RuntimeMembers, AKilledBrokerIsBroughtBackAndItsChannelsGoWithTheirRuns) {
  const std::string net_id =
      data("network create --file " + file("net.json", R"({"name":"lab","type":"shared-nat"})"))["network_id"].asString();
  for (const std::string name : {"alpha", "beta"}) {
    member_machine(name, net_id);
    Json::Value started_machine = orvik_cli("start " + name);
    ASSERT_TRUE(started_machine["ok"].asBool()) << encode(started_machine);
  }
  auto members_ready = [&](const std::string& not_broker) {
    const Json::Value effective = data("network inspect " + net_id)["effective"];
    if (effective["members"].size() != 2 || effective["runtime_id"].asString() == not_broker) return false;
    for (const Json::Value& m : effective["members"])
      if (!m["ready"].asBool()) return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return members_ready(""); }));
  std::map<std::string, std::vector<std::string>> channels;
  for (const std::string name : {"alpha", "beta"}) {
    channels[name] = channels_of(name);
    ASSERT_EQ(channels[name].size(), 1u) << name;
    EXPECT_TRUE(std::filesystem::exists(channel_object(channels[name][0]))) << channels[name][0];
  }

  for (int kill = 0; kill < 3; ++kill) {
    const std::string first = data("network inspect " + net_id)["effective"]["runtime_id"].asString();
    const pid_t broker = broker_pid(root());
    ASSERT_GT(broker, 1);
    kill_one(broker);
    ASSERT_TRUE(eventually([&] { return members_ready(first); }, 60))
        << encode(data("network inspect " + net_id)) << testing_support::read_file(root() / "networks" / "backend.log");
    // The same channels, taken over by the new broker.
    for (const std::string name : {"alpha", "beta"}) {
      EXPECT_EQ(channels_of(name), channels[name]) << name;
      EXPECT_TRUE(std::filesystem::exists(channel_object(channels[name][0])));
    }
  }
  // Killed again while it comes back: the next one takes over.
  {
    const std::string first = data("network inspect " + net_id)["effective"]["runtime_id"].asString();
    const pid_t broker = broker_pid(root());
    ASSERT_GT(broker, 1);
    kill_one(broker);
    pid_t next = -1;
    ASSERT_TRUE(eventually([&] {
      next = broker_pid(root());
      return next > 0 && next != broker;
    }, 60));
    kill_one(next);
    ASSERT_TRUE(eventually([&] { return members_ready(first); }, 60)) << encode(data("network inspect " + net_id));
    for (const std::string name : {"alpha", "beta"}) EXPECT_EQ(channels_of(name), channels[name]) << name;
  }
  // The cables follow the network command again.
  Json::Value cut = orvik_cli("network disconnect beta --nic " + nic_of["beta"] + " --revision " + revision("beta"));
  EXPECT_TRUE(cut["ok"].asBool()) << encode(cut);
  Json::Value joined = orvik_cli("network connect beta --nic " + nic_of["beta"] + " --revision " + revision("beta"));
  EXPECT_TRUE(joined["ok"].asBool()) << encode(joined);

  // Killed again and its member powered off at once: the channel goes.
  ASSERT_GT(broker_pid(root()), 1);
  kill_one(broker_pid(root()));
  data("poweroff alpha");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(channel_object(channels["alpha"][0])); }, 60));

  // The broker and beta's runtime both killed: the channel stays until the
  // machine starts again, which removes it before it takes a new one.
  auto kill_run_and_broker = [&] {
    if (!eventually([&] { return broker_pid(root()) > 0; }, 60)) return false;
    const pid_t runtime = runtime_pid("beta");
    if (runtime <= 1) return false;
    kill_one(broker_pid(root()));
    kill_one(runtime);
    return eventually([&] { return lock_available(dir_of_machine("beta") / "runtime.lock"); }, 60) &&
           eventually([&] { return broker_pid(root()) < 0; }, 60);
  };
  ASSERT_TRUE(kill_run_and_broker());
  EXPECT_TRUE(std::filesystem::exists(channel_object(channels["beta"][0])));
  Json::Value again = orvik_cli("start beta");
  ASSERT_TRUE(again["ok"].asBool()) << encode(again);
  EXPECT_FALSE(std::filesystem::exists(channel_object(channels["beta"][0])));
  const std::vector<std::string> renewed = channels_of("beta");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed, channels["beta"]);
  EXPECT_TRUE(std::filesystem::exists(channel_object(renewed[0])));

  // And once more, with the machine deleted instead.
  ASSERT_TRUE(kill_run_and_broker());
  EXPECT_TRUE(std::filesystem::exists(channel_object(renewed[0])));
  data("delete beta");
  EXPECT_FALSE(std::filesystem::exists(channel_object(renewed[0])));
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
  // A broker killed without a word is brought back by its members'
  // runtimes: the guests lease and reach each other and the host's forward
  // again, on the cards they had.
  const std::string before_kill = data("network inspect " + net_id)["effective"]["runtime_id"].asString();
  std::map<std::string, std::size_t> seen;
  for (const std::string name : {"alpha", "beta"}) seen[name] = serial(name).size();
  const pid_t broker = broker_pid(root());
  ASSERT_GT(broker, 1);
  kill_one(broker);
  for (const std::string name : {"alpha", "beta"}) {
    EXPECT_TRUE(eventually([&] { return rounds_after(name, seen[name], card[name]["reserved_ipv4"].asString()) >= 2; },
                           300))
        << name << ":\n" << serial(name).substr(seen[name]);
  }
  EXPECT_NE(data("network inspect " + net_id)["effective"]["runtime_id"].asString(), before_kill);
  EXPECT_TRUE(eventually(web, 300));
  for (const std::string name : {"alpha", "beta"}) orvik_cli("poweroff " + name);
}

// Sixteen guests on one shared NAT and their broker killed under them:
// every member's runtime brings it back, and every guest leases its
// reservation and reaches its peer again, without a restart.
TEST_F(RuntimeMembers, SixteenGuestsOnASharedNatOutliveTheirBroker) {
  const std::filesystem::path iso = named_iso();
  if (!std::filesystem::exists(iso)) GTEST_SKIP() << "no test CD " << iso << " (build guest_iso)";
  // The guests' lines to the host port go nowhere another test listens:
  // the port is held only for the lock and refuses them at once.
  HostPort port(SOCK_NONBLOCK);
  if (port.listener < 0) GTEST_SKIP() << "loopback port " << kGuestHostPort << " is taken by another program";
  ::close(port.listener);
  port.listener = -1;
  const std::string net_id =
      data("network create --file " +
           file("net.json", R"({"name":"lab","type":"shared-nat","ipv4":{"gateway":"10.231.7.1",)"
                            R"("cidr":"10.231.7.0/24","dhcp_start":"10.231.7.10","dhcp_end":"10.231.7.200","dns":"10.231.7.2"}})"))
          ["network_id"]
          .asString();
  std::vector<std::string> names;
  for (int i = 1; i <= 16; ++i) names.push_back(std::string("m") + (i < 10 ? "0" : "") + std::to_string(i));
  for (const std::string& name : names) guest(name, "shared-nat", net_id, iso, 512);
  for (const std::string& name : names) {
    Json::Value run = orvik_cli("start " + name);
    ASSERT_TRUE(run["ok"].asBool()) << name << ": " << encode(run);
    started.push_back(name);
  }
  std::map<std::string, std::string> address;
  for (const std::string& name : names) {
    const Json::Value shown = data("network show " + name);
    address[name] = shown["interfaces"][0]["reserved_ipv4"].asString();
  }
  for (const std::string& name : names) {
    ASSERT_TRUE(eventually([&] { return serial(name).find("ORVIK-NAMED-READY") != std::string::npos; }, 1500))
        << name << ":\n" << serial(name);
    EXPECT_EQ(fact(serial(name), "named-ip"), address[name]) << name;
    EXPECT_EQ(fact(serial(name), "named-ping"), "ok") << name;
  }
  // The broker's record, once it answers in time (sixteen guests under the
  // translator keep the host busy).
  Json::Value effective;
  auto broker_record = [&](const std::string& not_broker) {
    return eventually(
        [&] {
          effective = data("network inspect " + net_id)["effective"];
          return !effective["runtime_id"].asString().empty() && effective["runtime_id"].asString() != not_broker &&
                 effective["members"].size() == 16;
        },
        300);
  };
  ASSERT_TRUE(broker_record("")) << encode(effective);
  const std::string before_kill = effective["runtime_id"].asString();
  std::map<std::string, std::size_t> seen;
  for (const std::string& name : names) seen[name] = serial(name).size();
  const pid_t broker = broker_pid(root());
  ASSERT_GT(broker, 1);
  kill_one(broker);
  for (const std::string& name : names) {
    EXPECT_TRUE(eventually([&] { return rounds_after(name, seen[name], address[name]) >= 2; }, 600))
        << name << ":\n" << serial(name).substr(seen[name]);
  }
  EXPECT_TRUE(broker_record(before_kill)) << encode(effective);
  for (const std::string& name : names) orvik_cli("poweroff " + name);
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
