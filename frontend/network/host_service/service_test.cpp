// The service as users drive it: the built `orvik` as root (maintenance in
// process) and as an unlisted user, in private mount and pid namespaces with
// empty host directories. PID 1 there is not systemd, so the detached start
// is what runs. Each case re-runs this test program inside its own sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/broker/bridge.h"
#include "frontend/network/host_service/channel.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

bool inside() { return std::getenv("ORVIK_HOST_SANDBOX") != nullptr; }

// The network of the bridged cases: br0 with veth0, whose peer veth1 sits in
// the namespace "lan" (10.77.0.1/24).
const char* const kLan =
    "mount -t sysfs sysfs /sys; ip link set lo up; ip link add br0 type bridge || exit 77; "
    "ip link add veth0 type veth peer name veth1 || exit 77; ip link set veth0 master br0; ip link set veth0 up; "
    "ip link set br0 type bridge stp_state 0 forward_delay 0 vlan_filtering 0 2>/dev/null || true; "
    "ip link set br0 up; mkdir -p /run/netns; ip netns add lan; ip link set veth1 netns lan; "
    "ip -n lan link set lo up; ip -n lan addr add 10.77.0.1/24 dev veth1; ip -n lan link set veth1 up; "
    "[ -c /dev/net/tun ] || exit 77; "
    "for i in $(seq 1 400); do [ \"$(cat /sys/class/net/br0/operstate)\" = up ] && break; sleep 0.05; done; ";

// The sandbox's commands that give it an empty /tmp while the build trees
// of PATHS stay where they are: a clone built under /tmp keeps the top
// entry of /tmp that holds it, bound back from the /tmp outside.
std::string keep_tmp_entries(const std::vector<std::string>& paths) {
  std::vector<std::string> keep;
  for (const std::string& p : paths) {
    const fs::path rel = fs::path(p).lexically_relative("/tmp");
    if (rel.empty() || *rel.begin() == "..") continue;
    const std::string top = rel.begin()->string();
    if (std::find(keep.begin(), keep.end(), top) == keep.end()) keep.push_back(top);
  }
  if (keep.empty()) return "mount -t tmpfs -o mode=1777 tmpfs /tmp; ";
  std::string out =
      "mkdir -p /mnt; mount -t tmpfs -o mode=0700 tmpfs /mnt; mkdir /mnt/outer; mount --bind /tmp /mnt/outer; "
      "mount -t tmpfs -o mode=1777 tmpfs /tmp; ";
  for (const std::string& top : keep) {
    const std::string quoted = "'/tmp/" + top + "'";
    out += "mkdir " + quoted + "; mount --bind '/mnt/outer/" + top + "' " + quoted + "; ";
  }
  return out;
}

// Runs the named case of this program in a fresh sandbox.
void run_in_sandbox(const std::string& name, bool network = false) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host service tests need root";
  if (std::getenv("ORVIK_EXE") == nullptr) GTEST_SKIP() << "ORVIK_EXE is not set";
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string script =
      std::string("set -e; ") + (network ? "mount -t tmpfs -o mode=0755 tmpfs /run; " : "") +
      "for d in /var/lib/orvik-network-host /run/orvik-network-host /etc/systemd/system "
      "/etc/polkit-1/rules.d; do mkdir -p \"$d\"; mount -t tmpfs -o mode=0755,uid=0,gid=0 tmpfs \"$d\"; done; " +
      keep_tmp_entries({self, std::getenv("ORVIK_EXE")}) + (network ? kLan : "") + "exec \"$@\"";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ORVIK_HOST_SANDBOX", "1", 1);
    const std::string filter = "--gtest_filter=Sandboxed." + name;
    // Nothing of the sandbox outlives this test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<const char*> argv = {"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                                     "--propagation", "private"};
    if (network) argv.push_back("--net");
    for (const char* a : {"/bin/sh", "-c", script.c_str(), "sandbox", self.c_str(), filter.c_str()}) argv.push_back(a);
    argv.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(argv.data()));
    ::_exit(77);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make mount and pid namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the sandboxed case " << name << " failed (its output is above)";
}

struct Outcome {
  int code = -1;
  std::string out;
  Json::Value json;
  const Json::Value& data() const { return json["data"]; }
  std::string error() const { return json["error"]["code"].asString() + " " + json["error"]["message"].asString(); }
};

// A private home for each user.
std::string home_for(uid_t uid) {
  const std::string home = "/tmp/home-" + std::to_string(uid);
  fs::create_directories(home);
  ::chown(home.c_str(), uid, uid);
  return home;
}

// Runs `exe` (another build of the program) as `uid`.
Outcome run_build(const std::string& exe, const std::vector<std::string>& args, uid_t uid = 0,
                  const std::vector<std::string>& env = {}) {
  const std::string home = home_for(uid);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::clearenv();
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (home + "/local").c_str(), 1);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(99);
    }
    std::vector<const char*> argv{exe.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(98);
  }
  ::close(out[1]);
  Outcome run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  try {
    run.json = decode(run.out.substr(0, run.out.find('\n')));
  } catch (...) {
  }
  return run;
}

Outcome orvik(const std::vector<std::string>& args, uid_t uid = 0, const std::vector<std::string>& env = {}) {
  return run_build(std::getenv("ORVIK_EXE"), args, uid, env);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int shell(const std::string& command) { return std::system(command.c_str()) == 0 ? 0 : 1; }

Json::Value without_time(Json::Value envelope) {
  envelope.removeMember("observed_at");
  return envelope;
}

Outcome install_as_root(const std::string& id = "install-1") {
  Outcome run = orvik({"service", "install", "--request-id", id, "--json"});
  EXPECT_TRUE(run.json["ok"].asBool()) << run.out;
  return run;
}

// A raw connection to the running service; the greeting is read.
std::unique_ptr<Pipe> raw_connection() {
  int uid = 0;
  int pid = 0;
  return connect_socket(kSocketPath, uid, pid);
}

Json::Value ask_raw(const std::string& bytes, int timeout_ms = 10000) {
  auto pipe = raw_connection();
  pipe->send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!pipe->flush()) {
  }
  auto reply = pipe->receive(timeout_ms);
  return decode(std::string(reply.begin(), reply.end()));
}

std::string envelope(const std::string& op, const Json::Value& protocol, const std::string& build) {
  return encode(object({{"op", op}, {"protocol", protocol}, {"build_id", build}, {"product_version", "1.1.1"}}));
}

// --- the cases, run by the outer tests below inside their sandboxes ---

TEST(Sandboxed, InstallStatusRepeatAndConflict) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  Outcome first = install_as_root();
  const std::string build = first.data()["build_id"].asString();
  const fs::path copy = fs::path("/var/lib/orvik-network-host") / build / "orvik";
  EXPECT_EQ(first.data()["binary_path"].asString(), copy.string());
  EXPECT_EQ(shell("cmp -s '" + copy.string() + "' '" + std::getenv("ORVIK_EXE") + "'"), 0);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The unit is one systemd accepts.
  EXPECT_EQ(shell("systemd-analyze verify /etc/systemd/system/orvik-network-host.service >/dev/null 2>&1"), 0);
  const Json::Value identity = read_json(copy.parent_path() / "service-identity.json");
  EXPECT_EQ(identity, object({{"product_version", "1.1.1"}, {"build_id", build}, {"protocol", 2}}));
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/service-users.json")["users"], array({"0"}));

  Outcome status = orvik({"service", "status", "--json"});
  ASSERT_TRUE(status.json["ok"].asBool()) << status.out;
  EXPECT_TRUE(status.data()["installed"].asBool());
  EXPECT_TRUE(status.data()["version_match"].asBool());
  EXPECT_TRUE(status.data()["user_authorized"].asBool());
  EXPECT_EQ(status.data()["state"].asString(), "running");
  EXPECT_EQ(status.data()["runtime"]["active_ports"].asInt(), 0);
  EXPECT_EQ(status.data()["runtime"]["process_id"], status.data()["process_id"]);

  // The same request again: the same data, nothing touched.
  const std::string unit_before = read_file("/etc/systemd/system/orvik-network-host.service");
  Outcome again = install_as_root();
  EXPECT_EQ(without_time(again.json), without_time(first.json));
  EXPECT_EQ(read_file("/etc/systemd/system/orvik-network-host.service"), unit_before);
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["process_id"], status.data()["process_id"]);
  Outcome conflict = orvik({"service", "update", "--request-id", "install-1", "--json"});
  EXPECT_EQ(conflict.error(), "IDEMPOTENCY_CONFLICT Request ID belongs to a different operation");
  // The lifecycle record answers a query with the same id.
  Outcome query = orvik({"service", "status", "--request-id", "install-1", "--json"});
  EXPECT_EQ(query.data()["state"].asString(), "completed");
  EXPECT_EQ(query.data()["request"]["operation"].asString(), "install");
  EXPECT_EQ(orvik({"service", "status", "--request-id", "never", "--json"}).error(),
            "REQUEST_NOT_FOUND No result for this service request");
}

TEST(Sandboxed, UnlistedUsersAreRefused) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  // No polkit agent answers: administrator approval is not given.
  Outcome install = orvik({"service", "install", "--request-id", "mine", "--json"}, kNobody);
  EXPECT_EQ(install.error(),
            "LOCAL_AUTHORIZATION_REQUIRED Service maintenance was not authorized; no daily operation will retry "
            "administrator approval");
  for (const auto& entry : fs::directory_iterator("/var/lib/orvik-network-host")) {
    EXPECT_EQ(entry.path().filename().string().rfind("service-request-", 0), std::string::npos) << entry.path();
  }
  install_as_root();
  Outcome start = orvik({"service", "start", "--json"}, kNobody);
  EXPECT_EQ(start.error(), "SERVICE_AUTHORIZATION_REQUIRED This user is not authorized to manage the service");
  Outcome stop = orvik({"service", "stop", "--json"}, kNobody);
  EXPECT_EQ(stop.error(), "SERVICE_AUTHORIZATION_REQUIRED This user is not authorized to manage the service");
  // Anyone may read the status.
  Outcome status = orvik({"service", "status", "--json"}, kNobody);
  EXPECT_EQ(status.data()["state"].asString(), "running") << status.out;
  EXPECT_FALSE(status.data()["user_authorized"].asBool());
  // The elevated role takes its owner from pkexec, not from the request.
  const Json::Value request = object({{"operation", "install"},
                                      {"owner_sid", "0"},
                                      {"request_id", "forged"},
                                      {"product_version", "1.1.1"},
                                      {"build_id", status.data()["client_build_id"]}});
  Outcome forged = orvik({"__network-service", encode(request)}, 0, {"PKEXEC_UID=65534"});
  EXPECT_EQ(forged.code, 2);
  EXPECT_EQ(forged.error(), "INVALID_ARGUMENT Invalid service maintenance request");
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/service-users.json")["users"], array({"0"}));
}

TEST(Sandboxed, ASquatterOnTheSocketIsRefusedBeforeAnyRequest) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  // Root moves the service's socket away and listens on its path itself.
  ASSERT_EQ(::rename(kSocketPath, "/run/orvik-network-host/real.sock"), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocketPath);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(kSocketPath, 0666);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::atomic<long> received{0};
  std::atomic<bool> done{false};
  std::thread squatter([&] {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept(fd, nullptr, nullptr);
      const unsigned char ready = kGreetingReady;
      ::send(c, &ready, 1, MSG_NOSIGNAL);
      char buffer[256];
      pollfd q{c, POLLIN, 0};
      while (::poll(&q, 1, 300) == 1) {
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += n;
      }
      ::close(c);
    }
  });
  Outcome root = orvik({"service", "status", "--json"});
  Outcome user = orvik({"service", "status", "--json"}, kNobody);
  done = true;
  squatter.join();
  ::close(fd);
  EXPECT_EQ(root.error(), "ACCESS_DENIED Bridge endpoint is not the running registered service") << root.out;
  EXPECT_EQ(user.error(), "ACCESS_DENIED Bridge endpoint is not the running registered service") << user.out;
  EXPECT_EQ(received.load(), 0);
}

TEST(Sandboxed, HostileClientsGetTheirOwnAnswerAndNobodyElseIsTouched) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  const std::string build = install_as_root().data()["build_id"].asString();
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"{bad", "INVALID_ARGUMENT"},
      {"[1,2]", "SERVICE_VERSION_MISMATCH"},
      {envelope("status", 3, build), "SERVICE_VERSION_MISMATCH"},
      {envelope("status", 2.0, build), "SERVICE_VERSION_MISMATCH"},
      {envelope("status", "2", build), "SERVICE_VERSION_MISMATCH"},
      {envelope("status", 2, std::string(64, 'a')), "SERVICE_VERSION_MISMATCH"},
      {envelope("Status", 2, build), "INVALID_ARGUMENT"},
      {envelope("dance", 2, build), "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    const Json::Value reply = ask_raw(c.bytes);
    EXPECT_FALSE(reply["ok"].asBool()) << c.bytes;
    EXPECT_EQ(reply["error"]["code"].asString(), c.expected) << c.bytes;
    if (c.expected == "SERVICE_VERSION_MISMATCH") {
      EXPECT_EQ(reply["error"]["message"].asString(), "Bridge client and service version/build differ");
    }
  }
  // An unlisted user may not stop the service.
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setresgid(kNobody, kNobody, kNobody);
      ::setresuid(kNobody, kNobody, kNobody);
      std::string code = "?";
      try {
        Json::Value r = ask_raw(envelope("stop", 2, build));
        code = r["error"]["code"].asString() + " " + r["error"]["message"].asString();
      } catch (const Error& e) {
        code = e.code;
      }
      (void)!::write(fds[1], code.data(), code.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[256] = {};
    (void)!::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_STREQ(buffer, "SERVICE_AUTHORIZATION_REQUIRED This user cannot manage the network service");
  }
  // A message past the limit closes that connection alone.
  {
    auto pipe = raw_connection();
    const std::uint8_t header[4] = {0x01, 0x00, 0x08, 0x00};  // 524289
    ASSERT_EQ(::send(pipe->fd(), header, 4, MSG_NOSIGNAL), 4);
    try {
      auto reply = pipe->receive(10000);
      EXPECT_EQ(decode(std::string(reply.begin(), reply.end()))["error"]["code"].asString(), "STATE_UNKNOWN");
    } catch (const Error& e) {
      EXPECT_EQ(e.code, "STATE_UNKNOWN");
    }
  }
  // 128 silent connections fill every slot: the next is told busy; after
  // the 5000 ms first-message limit each silent one gets its failure.
  std::vector<std::unique_ptr<Pipe>> silent;
  for (int i = 0; i < 128; ++i) silent.push_back(raw_connection());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocketPath);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  unsigned char greeting = 9;
  ASSERT_EQ(::recv(fd, &greeting, 1, 0), 1);
  EXPECT_EQ(greeting, kGreetingBusy);
  ::close(fd);
  for (auto& pipe : silent) {
    auto reply = pipe->receive(20000);
    const Json::Value r = decode(std::string(reply.begin(), reply.end()));
    EXPECT_EQ(r["error"]["message"].asString(), "Host channel did not return a complete message");
  }
  silent.clear();
  // The service still answers everyone.
  Outcome status = orvik({"service", "status", "--json"});
  EXPECT_EQ(status.data()["runtime"]["active_ports"].asInt(), 0) << status.out;
}

TEST(Sandboxed, StopStartKillAndUninstall) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  Outcome stop = orvik({"service", "stop", "--json"});
  EXPECT_EQ(stop.data()["state"].asString(), "stopped") << stop.out;
  EXPECT_FALSE(fs::exists(kSocketPath));
  // Stopping a stopped service changes nothing.
  EXPECT_EQ(orvik({"service", "stop", "--json"}).data()["state"].asString(), "stopped");
  Outcome start = orvik({"service", "start", "--json"});
  EXPECT_EQ(start.data()["state"].asString(), "running") << start.out;
  // A killed service reads as stopped and starts again.
  ASSERT_EQ(::kill(static_cast<pid_t>(start.data()["process_id"].asInt()), SIGKILL), 0);
  for (int i = 0; i < 200 && orvik({"service", "status", "--json"}).data()["state"].asString() != "stopped"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["state"].asString(), "stopped");
  Outcome restart = orvik({"service", "restart", "--json"});
  EXPECT_EQ(restart.data()["state"].asString(), "running") << restart.out;
  Outcome plan = orvik({"service", "uninstall", "--plan", "--json"});
  EXPECT_TRUE(plan.data()["requires_local_os_authorization"].asBool());
  EXPECT_EQ(plan.data()["unresolved_resources"], Json::Value(Json::arrayValue));
  EXPECT_TRUE(fs::exists("/etc/systemd/system/orvik-network-host.service"));
  Outcome gone = orvik({"service", "delete", "--request-id", "u-1", "--json"});
  ASSERT_TRUE(gone.json["ok"].asBool()) << gone.out;
  EXPECT_FALSE(gone.data()["installed"].asBool());
  EXPECT_FALSE(fs::exists("/etc/systemd/system/orvik-network-host.service"));
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/service-users.json")["users"], Json::Value(Json::arrayValue));
  EXPECT_EQ(orvik({"service", "start", "--json"}).error(),
            "SERVICE_INSTALL_REQUIRED Run orvik service install locally once");
  EXPECT_EQ(orvik({"service", "update", "--request-id", "u-2", "--json"}).error(),
            "SERVICE_INSTALL_REQUIRED Install the service before updating it");
  EXPECT_EQ(orvik({"service", "dance", "--json"}).error(), "INVALID_ARGUMENT Unknown service command");
}

TEST(Sandboxed, RecordsOthersCanWriteAreNeverUsed) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  struct Case {
    const char* setup;
    const char* undo;
  } cases[] = {
      {"chmod 0666 /var/lib/orvik-network-host/service-users.json",
       "chmod 0644 /var/lib/orvik-network-host/service-users.json"},
      {"chown 65534 /etc/systemd/system/orvik-network-host.service",
       "chown 0 /etc/systemd/system/orvik-network-host.service"},
      {"chmod 0775 /var/lib/orvik-network-host/*/", "chmod 0755 /var/lib/orvik-network-host/*/"},
      {"chmod 0777 /var/lib/orvik-network-host", "chmod 0755 /var/lib/orvik-network-host"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(shell(c.setup), 0) << c.setup;
    Outcome status = orvik({"service", "status", "--json"});
    EXPECT_EQ(status.error(), "ACCESS_DENIED Network host files must be writable only by root") << c.setup;
    ASSERT_EQ(shell(c.undo), 0) << c.undo;
  }
  // A link in place of a record is refused, never followed.
  ASSERT_EQ(shell("cd /var/lib/orvik-network-host && mv service-users.json u.json && ln -s u.json service-users.json"),
            0);
  EXPECT_EQ(orvik({"service", "status", "--json"}).error(), "ACCESS_DENIED Host role path is absent or redirected");
}

// An ARP request for 10.77.0.1 from 10.77.0.5 at `mac`.
std::vector<std::uint8_t> arp_request(const std::uint8_t mac[6]) {
  std::vector<std::uint8_t> f(42, 0);
  std::memset(f.data(), 0xff, 6);
  std::memcpy(f.data() + 6, mac, 6);
  f[12] = 0x08, f[13] = 0x06;                        // ARP
  f[14] = 0, f[15] = 1, f[16] = 0x08, f[17] = 0;     // Ethernet, IPv4
  f[18] = 6, f[19] = 4, f[20] = 0, f[21] = 1;        // request
  std::memcpy(f.data() + 22, mac, 6);
  const std::uint8_t sender[4] = {10, 77, 0, 5}, target[4] = {10, 77, 0, 1};
  std::memcpy(f.data() + 28, sender, 4);
  std::memcpy(f.data() + 38, target, 4);
  return f;
}

// Asks for lan's address until its reply to `mac` comes back.
bool lan_answers(NetworkBridgeSession& session, const std::uint8_t mac[6]) {
  const std::vector<std::uint8_t> request = arp_request(mac);
  for (int round = 0; round < 300; ++round) {
    if (round % 20 == 0) session.send(request.data(), request.size());
    for (std::vector<std::uint8_t> f = session.receive(); !f.empty(); f = session.receive()) {
      if (f.size() >= 42 && std::memcmp(f.data(), mac, 6) == 0 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (p != nullptr && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p != nullptr) ::pclose(p);
  return out;
}

// The one file below `dir` whose name is `name` (empty when none).
fs::path find_file(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

// The adapter id of the link `name`, once `network adapters` lists it.
std::string bridge_adapter(const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Outcome adapters = orvik({"network", "adapters", "--json"});
    for (const Json::Value& adapter : adapters.data()) {
      if (adapter["native_name"].asString() == name) return adapter["adapter_id"].asString();
    }
  }
  return "";
}

// Creates the bridged network `name`; its id.
std::string bridged_network(const std::string& name) {
  {
    std::ofstream("/tmp/net.json") << "{\"name\":\"" << name << "\",\"type\":\"bridged\"}";
  }
  return orvik({"network", "create", "--file", "/tmp/net.json", "--json"}).data()["network_id"].asString();
}

std::string make_plan(const std::string& network, const std::string& adapter) {
  Outcome plan = orvik({"network", "host", "prepare", "--mode", "bridged", "--network", network, "--adapter", adapter,
                        "--network-revision", "1", "--plan", "--json"});
  EXPECT_TRUE(plan.data()["backend_executable"].asBool()) << plan.out;
  return plan.data()["plan_id"].asString();
}

TEST(Sandboxed, ABridgedMemberOnAnExistingBridge) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  // This process talks to the service as the built program does.
  set_network_build_id(orvik({"version", "--json"}).data()["build_id"].asString());
  install_as_root();
  {
    std::ofstream("/tmp/net.json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
  }
  Outcome created = orvik({"network", "create", "--file", "/tmp/net.json", "--json"});
  const std::string network = created.data()["network_id"].asString();
  ASSERT_FALSE(network.empty()) << created.out;
  // The new bridge is listed once its link settles.
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty()) << orvik({"network", "adapters", "--json"}).out;
  const std::string plan_id = make_plan(network, br0);
  Outcome grant = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-1", "--json"});
  ASSERT_TRUE(grant.json["ok"].asBool()) << grant.out;
  EXPECT_EQ(grant.data()["state"].asString(), "authorized");
  EXPECT_EQ(grant.data()["backend"].asString(), "linux-tap");
  EXPECT_EQ(grant.data()["native"]["bridge_name"].asString(), "br0");
  // The same request again answers from the journal.
  EXPECT_EQ(orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-1", "--json"}).data(),
            grant.data());

  const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  const BridgePosixNic nic{"vm-1", "nic-1", "run-1", "52:54:00:12:34:56"};
  std::unique_ptr<NetworkBridgeSession> session = network_bridge_session_open(grant.data(), nic, "session-1");
  const Json::Value receipt = session->receipt();
  EXPECT_EQ(receipt["backend"].asString(), "linux-tap");
  const std::string port = receipt["resource_id"].asString();
  const std::string tap = receipt["interface_name"].asString();
  ASSERT_EQ(port.rfind("port-", 0), 0u) << encode(receipt);
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 1);
  // Down, nothing passes; up, lan answers the member.
  std::vector<std::uint8_t> request = arp_request(mac);
  EXPECT_FALSE(session->send(request.data(), request.size()));
  session->link(true);
  EXPECT_TRUE(lan_answers(*session, mac));
  EXPECT_NE(command_output("bridge fdb show br br0").find("52:54:00:12:34:56 dev " + tap), std::string::npos);
  // A second open of the same member is busy.
  EXPECT_THROW(network_bridge_session_open(grant.data(), nic, "session-2"), Error);

  // While the member lives: no stop, no removal, no uninstall.
  EXPECT_EQ(orvik({"service", "stop", "--json"}).error(), "NETWORK_IN_USE Stop active bridge members before upgrading");
  Outcome removal = orvik({"network", "host", "remove", "--network", network, "--plan", "--json"});
  const std::string removal_id = removal.data()["plan_id"].asString();
  ASSERT_FALSE(removal_id.empty()) << removal.out;
  EXPECT_EQ(orvik({"network", "host", "remove", "--plan-id", removal_id, "--request-id", "rm-1", "--json"}).error(),
            "NETWORK_IN_USE Stop bridge members before removal");
  Outcome uninstall = orvik({"service", "uninstall", "--request-id", "un-1", "--json"});
  EXPECT_EQ(uninstall.error(), "NETWORK_IN_USE Remove bridge authorizations before uninstalling the service");

  // The service dies: its TAP goes with it; the restarted service finds the
  // port released and the member reopens under the same port name.
  const int service_pid = orvik({"service", "status", "--json"}).data()["process_id"].asInt();
  ASSERT_EQ(::kill(service_pid, SIGKILL), 0);
  for (int i = 0; i < 200 && orvik({"service", "status", "--json"}).data()["state"].asString() != "stopped"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(shell("ip link show " + tap + " >/dev/null 2>&1"), 0);
  EXPECT_THROW(session->close(), Error);
  Outcome started = orvik({"service", "start", "--json"});
  ASSERT_EQ(started.data()["state"].asString(), "running") << started.out;
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/" + port + ".json")["state"].asString(), "released");
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 0);
  session->close();  // through "recover"
  session->reconnect();
  EXPECT_EQ(session->receipt()["resource_id"].asString(), port);
  EXPECT_TRUE(lan_answers(*session, mac));
  session->close();
  session.reset();
  EXPECT_NE(shell("ip link show " + tap + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 0);

  // The refused removal is settled by asking again with its request id:
  // the service finds it not done and, the plan still valid, carries it out.
  Outcome removed = orvik({"network", "host", "remove", "--plan-id", removal_id, "--request-id", "rm-1", "--json"});
  ASSERT_TRUE(removed.json["ok"].asBool()) << removed.out;
  EXPECT_EQ(removed.data()["state"].asString(), "revoked");
  Outcome gone = orvik({"service", "uninstall", "--request-id", "un-2", "--json"});
  ASSERT_TRUE(gone.json["ok"].asBool()) << gone.out;
  EXPECT_FALSE(fs::exists("/etc/systemd/system/orvik-network-host.service"));
}

// A second build of the program: a copy of the built one whose build
// identity (the 64 hexadecimal digits the build fixes) is another.
std::string other_build(const std::string& build, const fs::path& target) {
  std::string image = read_file(std::getenv("ORVIK_EXE"));
  const std::string other = digest("another build of " + build);
  std::size_t replaced = 0;
  for (std::size_t at = image.find(build); at != std::string::npos; at = image.find(build, at + build.size())) {
    image.replace(at, build.size(), other);
    ++replaced;
  }
  EXPECT_GT(replaced, 0u);
  {
    std::ofstream out(target, std::ios::binary);
    out << image;
  }
  ::chmod(target.c_str(), 0755);
  return other;
}

TEST(Sandboxed, AnUpdateAcrossBuilds) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  const std::string old_build = orvik({"version", "--json"}).data()["build_id"].asString();
  ASSERT_EQ(old_build.size(), 64u) << "no build identity from " << std::getenv("ORVIK_EXE");
  set_network_build_id(old_build);
  const std::string next = "/tmp/next/orvik";
  fs::create_directories("/tmp/next");
  const std::string new_build = other_build(old_build, next);
  ASSERT_EQ(run_build(next, {"version", "--json"}).data()["build_id"].asString(), new_build);
  install_as_root();
  const int old_pid = orvik({"service", "status", "--json"}).data()["process_id"].asInt();

  // The new build installs nothing over the old one: update is the way.
  const std::string unit = read_file("/etc/systemd/system/orvik-network-host.service");
  Outcome over = run_build(next, {"service", "install", "--request-id", "over-1", "--json"});
  EXPECT_EQ(over.error(),
            "SERVICE_VERSION_MISMATCH Client and service version/build must match exactly; run the intended new EXE "
            "service update");
  EXPECT_EQ(read_file("/etc/systemd/system/orvik-network-host.service"), unit);
  Outcome seen = run_build(next, {"service", "status", "--json"});
  EXPECT_FALSE(seen.data()["version_match"].asBool()) << seen.out;
  EXPECT_EQ(seen.data()["state"].asString(), "running");

  // A member of the old build's service holds its port.
  const std::string network = bridged_network("lan");
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  Outcome grant = orvik({"network", "host", "prepare", "--plan-id", make_plan(network, br0), "--request-id", "p-1",
                         "--json"});
  ASSERT_TRUE(grant.json["ok"].asBool()) << grant.out;
  const std::string grant_id = grant.data()["binding_id"].asString();
  ASSERT_FALSE(grant_id.empty()) << grant.out;
  const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
  std::unique_ptr<NetworkBridgeSession> session =
      network_bridge_session_open(grant.data(), {"vm-1", "nic-1", "run-1", "52:54:00:12:34:57"}, "session-u");
  session->link(true);

  // While the port lives the update refuses before it stops anything, and
  // the old service keeps carrying the member's frames.
  Outcome busy = run_build(next, {"service", "update", "--request-id", "up-1", "--json"});
  EXPECT_EQ(busy.error(), "NETWORK_IN_USE Service has active or unresolved ports; stop/recover them first");
  EXPECT_EQ(busy.json["error"]["details"]["recovery"], object({{"attempted", false}, {"confirmed", true}}));
  EXPECT_EQ(busy.json["error"]["details"]["resources"][0]["vm_id"].asString(), "vm-1") << busy.out;
  Outcome still = orvik({"service", "status", "--json"});
  EXPECT_EQ(still.data()["process_id"].asInt(), old_pid);
  EXPECT_TRUE(still.data()["version_match"].asBool());
  EXPECT_TRUE(lan_answers(*session, mac));
  session->close();
  session.reset();

  // A grant whose preparation is not settled stops the update after the old
  // service stopped: the rollback puts the old service back as it ran.
  const fs::path grant_path = "/var/lib/orvik-network-host/" + grant_id + ".json";
  const std::string settled = read_file(grant_path);
  Json::Value unsettled = read_json(grant_path);
  unsettled["state"] = "preparing";
  {
    std::ofstream(grant_path, std::ios::trunc) << encode(unsettled);
  }
  Outcome blocked = run_build(next, {"service", "update", "--request-id", "up-3", "--json"});
  EXPECT_EQ(blocked.error(), "NETWORK_IN_USE Resolve the original bridge preparation/removal before upgrading");
  EXPECT_EQ(blocked.json["error"]["details"]["recovery"], object({{"attempted", true}, {"confirmed", true}}))
      << blocked.out;
  Outcome restored = orvik({"service", "status", "--json"});
  EXPECT_TRUE(restored.data()["version_match"].asBool()) << restored.out;
  EXPECT_EQ(restored.data()["state"].asString(), "running");
  EXPECT_EQ(restored.data()["binary_path"], still.data()["binary_path"]);
  EXPECT_EQ(read_file("/etc/systemd/system/orvik-network-host.service"), unit);
  {
    std::ofstream(grant_path, std::ios::trunc) << settled;
  }

  // Idle, the update moves the registration to the new build's copy and
  // retires the old build's grant.
  Outcome updated = run_build(next, {"service", "update", "--request-id", "up-2", "--json"});
  ASSERT_TRUE(updated.json["ok"].asBool()) << updated.out;
  const fs::path copy = fs::path("/var/lib/orvik-network-host") / new_build / "orvik";
  EXPECT_EQ(updated.data()["binary_path"].asString(), copy.string());
  EXPECT_EQ(updated.data()["build_id"].asString(), new_build);
  EXPECT_TRUE(updated.data()["version_match"].asBool());
  EXPECT_TRUE(updated.data()["bindings_require_refresh"].asBool());
  EXPECT_EQ(updated.data()["state"].asString(), "running");
  EXPECT_NE(updated.data()["process_id"].asInt(), old_pid);
  EXPECT_EQ(shell("cmp -s '" + copy.string() + "' '" + next + "'"), 0);
  EXPECT_EQ(read_json(copy.parent_path() / "service-identity.json"),
            object({{"product_version", "1.1.1"}, {"build_id", new_build}, {"protocol", 2}}));
  EXPECT_NE(read_file("/etc/systemd/system/orvik-network-host.service").find(copy.string()), std::string::npos);
  const Json::Value retired = read_json("/var/lib/orvik-network-host/" + grant_id + ".json");
  EXPECT_EQ(retired["state"].asString(), "revoked");
  EXPECT_EQ(retired["service_update_request"].asString(), "up-2");
  const Json::Value journal = run_build(next, {"service", "status", "--request-id", "up-2", "--json"}).data();
  ASSERT_EQ(journal["retired_grants"].size(), 1u) << encode(journal);
  EXPECT_EQ(journal["retired_grants"][0]["id"].asString(), grant_id);
  EXPECT_EQ(journal["retired_grants"][0]["original"]["state"].asString(), "authorized");
  EXPECT_EQ(run_build(next, {"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 0);

  // The old build's clients are told to match, and its binding opens no port.
  Outcome old_status = orvik({"service", "status", "--json"});
  EXPECT_FALSE(old_status.data()["version_match"].asBool()) << old_status.out;
  try {
    network_bridge_session_open(grant.data(), {"vm-1", "nic-1", "run-2", "52:54:00:12:34:57"}, "session-v");
    ADD_FAILURE() << "the old build opened a port on the new service";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "SERVICE_VERSION_MISMATCH") << e.what();
  }
  // The same update again answers from its record and touches nothing.
  Outcome again = run_build(next, {"service", "update", "--request-id", "up-2", "--json"});
  EXPECT_EQ(without_time(again.json), without_time(updated.json));
  // The new build removes what is left.
  Outcome gone = run_build(next, {"service", "uninstall", "--request-id", "un-u", "--json"});
  EXPECT_TRUE(gone.json["ok"].asBool()) << gone.out;
}

TEST(Sandboxed, ARefusedPreparationIsSettledAsRolledBack) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  {
    std::ofstream("/tmp/net.json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
  }
  const std::string network = orvik({"network", "create", "--file", "/tmp/net.json", "--json"}).data()["network_id"].asString();
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  const std::string plan_id = make_plan(network, br0);
  // The bridge changes between the plan and its execution.
  ASSERT_EQ(shell("ip link set br0 down"), 0);
  Outcome first = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-x", "--json"});
  ASSERT_FALSE(first.json["ok"].asBool()) << first.out;
  // The service changed nothing and says so: the grant is revoked, and the
  // repeated request settles as rolled back instead of staying unknown.
  Outcome again = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-x", "--json"});
  EXPECT_EQ(again.error(), "PLAN_STALE Original preparation failed and was restored; create a new plan") << again.out;
  EXPECT_EQ(again.json["error"]["details"]["outcome"].asString(), "rolled_back");
  Outcome gone = orvik({"service", "uninstall", "--request-id", "un-x", "--json"});
  EXPECT_TRUE(gone.json["ok"].asBool()) << gone.out;
}

// A plan edited to live longer than its 600 s is refused, and the refusal
// holds up nothing: the root's other network changes go on, and the same
// request answers its refusal again. A request that an earlier build left
// "outcome_unknown" with such a plan is settled by repeating it.
TEST(Sandboxed, AnEditedPlanLeavesNoPendingRequest) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  {
    std::ofstream("/tmp/net.json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
    std::ofstream("/tmp/other.json") << "{\"name\":\"other\",\"type\":\"internal\"}";
    std::ofstream("/tmp/third.json") << "{\"name\":\"third\",\"type\":\"internal\"}";
  }
  const std::string network = orvik({"network", "create", "--file", "/tmp/net.json", "--json"}).data()["network_id"].asString();
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  const std::string plan_id = make_plan(network, br0);
  const fs::path plan_file = "/tmp/home-0/local/orvik/network-host/bridges/" + plan_id + ".json";
  Json::Value plan = read_json(plan_file);
  ASSERT_TRUE(plan.isObject()) << plan_file;
  plan["expires_at_epoch"] = Json::UInt64(plan["created_at_epoch"].asUInt64() + 700);
  save_json(plan_file, plan);

  Outcome refused = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "edited", "--json"});
  EXPECT_EQ(refused.error(), "PLAN_STALE Bridge preparation plan expired") << refused.out;
  Outcome other = orvik({"network", "create", "--file", "/tmp/other.json", "--json"});
  EXPECT_TRUE(other.json["ok"].asBool()) << other.out;
  Outcome fresh_plan = orvik({"network", "host", "prepare", "--mode", "bridged", "--network", network, "--adapter", br0,
                              "--network-revision", "1", "--plan", "--json"});
  EXPECT_TRUE(fresh_plan.json["ok"].asBool()) << fresh_plan.out;
  Outcome again = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "edited", "--json"});
  EXPECT_EQ(again.error(), "PLAN_STALE Bridge preparation plan expired") << again.out;
  EXPECT_EQ(again.json["error"]["details"]["outcome"].asString(), "not_applied") << again.out;

  // The record an earlier build left for the same plan.
  const fs::path requests = "/tmp/home-0/local/orvik/data/requests";
  save_json(requests / "stuck.json", object({{"operation", "network.host.prepare"},
                                             {"request_id", "stuck"},
                                             {"fingerprint", digest(encode(read_json(plan_file)))},
                                             {"plan_id", plan_id},
                                             {"network_id", network},
                                             {"state", "outcome_unknown"}}));
  Outcome blocked = orvik({"network", "create", "--file", "/tmp/third.json", "--json"});
  EXPECT_EQ(blocked.json["error"]["code"].asString(), "NETWORK_TRANSACTION_PENDING") << blocked.out;
  Outcome settled = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "stuck", "--json"});
  EXPECT_EQ(settled.error(), "PLAN_STALE Bridge preparation plan expired") << settled.out;
  EXPECT_EQ(read_json(requests / "stuck.json")["state"].asString(), "rejected");
  Outcome third = orvik({"network", "create", "--file", "/tmp/third.json", "--json"});
  EXPECT_TRUE(third.json["ok"].asBool()) << third.out;
  Outcome gone = orvik({"service", "uninstall", "--request-id", "un-e", "--json"});
  EXPECT_TRUE(gone.json["ok"].asBool()) << gone.out;
}

// Polls `done` every 200 ms for up to `seconds`.
bool eventually(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

TEST(Sandboxed, AGuestOnTheHostLan) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  const fs::path iso = fs::path(std::getenv("ORVIK_EXE")).parent_path() / "tests" / "guest-kit" / "iso" / "named.iso";
  if (!fs::exists(iso)) GTEST_SKIP() << "no test CD " << iso << " (build guest_iso)";
  ASSERT_EQ(shell("ip netns exec lan dnsmasq --no-resolv --no-hosts --port=0 --interface=veth1 --bind-interfaces "
                  "--dhcp-range=10.77.0.50,10.77.0.99,1h --dhcp-leasefile=/tmp/lan.leases --pid-file=/tmp/dnsmasq.pid"),
            0);
  install_as_root();
  {
    std::ofstream("/tmp/net.json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
  }
  const std::string network =
      orvik({"network", "create", "--file", "/tmp/net.json", "--json"}).data()["network_id"].asString();
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  const std::string plan_id = make_plan(network, br0);
  Outcome grant = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-g", "--json"});
  ASSERT_TRUE(grant.json["ok"].asBool()) << grant.out;

  auto revision = [&] {
    return std::to_string(orvik({"show", "alpha", "--json"}).data()["config"]["config_revision"].asUInt64());
  };
  Outcome created = orvik({"create", "alpha", "--preset", "modern-x64", "--execution", "software", "--disk-mib", "16",
                           "--json"});
  ASSERT_TRUE(created.json["ok"].asBool()) << created.out;
  Json::Value config = created.data();
  config["serial"] = true;
  {
    std::ofstream("/tmp/alpha.json") << encode(config);
  }
  ASSERT_TRUE(orvik({"config", "apply", "alpha", "--file", "/tmp/alpha.json", "--revision", revision()}).json["ok"].asBool());
  ASSERT_TRUE(orvik({"media", "attach", "alpha", "--device", "cd0", "--path", iso.string(), "--format", "raw",
                     "--revision", revision()})
                  .json["ok"]
                  .asBool());
  const std::string nat = orvik({"network", "nic", "list", "alpha", "--json"}).data()["interfaces"][0]["id"].asString();
  ASSERT_TRUE(orvik({"network", "nic", "remove", "alpha", "--nic", nat, "--revision", revision()}).json["ok"].asBool());
  {
    std::ofstream("/tmp/nic.json") << "{\"mode\":\"bridged\",\"model\":\"e1000\",\"network_id\":\"" << network
                                   << "\"}";
  }
  Outcome added = orvik({"network", "nic", "add", "alpha", "--file", "/tmp/nic.json", "--revision", revision(),
                         "--network-revision", "1", "--json"});
  ASSERT_TRUE(added.json["ok"].asBool()) << added.out;
  const Json::Value card = orvik({"network", "nic", "list", "alpha", "--json"}).data()["interfaces"][0];
  const std::string nic = card["id"].asString();
  const std::string mac = card["mac"].asString();
  orvik({"network", "connect", "alpha", "--nic", nic, "--revision", revision()});
  Outcome started = orvik({"start", "alpha", "--json"});
  ASSERT_TRUE(started.json["ok"].asBool()) << started.out;

  // The guest's lease comes from lan's dnsmasq.
  std::string address;
  ASSERT_TRUE(eventually(
      [&] {
        std::istringstream leases(read_file("/tmp/lan.leases"));
        std::string expiry, lease_mac, ip;
        while (leases >> expiry >> lease_mac >> ip) {
          if (lease_mac == mac) address = ip;
          std::string rest;
          std::getline(leases, rest);
        }
        return !address.empty();
      },
      600))
      << "no lease for " << mac;
  auto pings = [&] { return shell("ip netns exec lan busybox ping -c 1 -W 1 " + address + " >/dev/null 2>&1") == 0; };
  EXPECT_TRUE(eventually(pings, 120));
  const std::string fdb = command_output("bridge fdb show br br0");
  EXPECT_NE(fdb.find(mac + " dev ovt"), std::string::npos) << fdb;
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 1);

  // A removal while the member runs is refused before the service is asked,
  // and no request is journalled.
  Outcome removal = orvik({"network", "host", "remove", "--network", network, "--plan", "--json"});
  Outcome refused = orvik({"network", "host", "remove", "--plan-id", removal.data()["plan_id"].asString(),
                           "--request-id", "rm-live", "--json"});
  EXPECT_EQ(refused.error(), "REQUIRES_STOPPED Stop the VM before changing its network configuration");
  EXPECT_EQ(orvik({"service", "stop", "--json"}).error(), "NETWORK_IN_USE Stop active bridge members before upgrading");

  // The cable: out, the pings stop; in, they come back.
  Outcome out = orvik({"network", "disconnect", "alpha", "--nic", nic, "--revision", revision(), "--json"});
  ASSERT_TRUE(out.json["ok"].asBool()) << out.out;
  EXPECT_TRUE(eventually([&] { return !pings(); }, 30));
  Outcome in = orvik({"network", "connect", "alpha", "--nic", nic, "--revision", revision(), "--json"});
  ASSERT_TRUE(in.json["ok"].asBool()) << in.out;
  EXPECT_TRUE(eventually(pings, 120));

  // The service is killed under the running guest: its TAP goes, the
  // restarted service finds the port released, and the cable out and in
  // reopens the same port.
  const std::string tap_before = command_output("ip -o link show | grep -o 'ovt[0-9a-f]*'");
  const int service_pid = orvik({"service", "status", "--json"}).data()["process_id"].asInt();
  ASSERT_EQ(::kill(service_pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return command_output("ip -o link show").find("ovt") == std::string::npos; }, 30));
  EXPECT_TRUE(eventually([&] { return !pings(); }, 30));
  Outcome restarted = orvik({"service", "start", "--json"});
  ASSERT_EQ(restarted.data()["state"].asString(), "running") << restarted.out;
  bool released = false;
  for (const auto& entry : fs::directory_iterator("/var/lib/orvik-network-host")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("port-", 0) == 0) released = read_json(entry.path())["state"].asString() == "released";
  }
  EXPECT_TRUE(released);
  Outcome unplug = orvik({"network", "disconnect", "alpha", "--nic", nic, "--revision", revision(), "--json"});
  EXPECT_TRUE(unplug.json["ok"].asBool()) << unplug.out;
  Outcome plug = orvik({"network", "connect", "alpha", "--nic", nic, "--revision", revision(), "--json"});
  ASSERT_TRUE(plug.json["ok"].asBool()) << plug.out;
  EXPECT_TRUE(eventually(pings, 120));
  EXPECT_EQ(command_output("ip -o link show | grep -o 'ovt[0-9a-f]*'"), tap_before);

  // Off: no TAP of ours is left and the service holds no port.
  ASSERT_TRUE(orvik({"poweroff", "alpha", "--json"}).json["ok"].asBool());
  EXPECT_TRUE(eventually(
      [&] { return command_output("ip -o link show").find("ovt") == std::string::npos; }, 60));
  EXPECT_TRUE(eventually(
      [&] { return orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt() == 0; }, 60));
  shell("kill $(cat /tmp/dnsmasq.pid) 2>/dev/null");
}

// The text of the failure `step` throws ("" when it does not).
std::string refusal(const std::function<void()>& step) {
  try {
    step();
  } catch (const Error& error) {
    return error.code + " " + error.what();
  }
  return "";
}

// The links of kind tun, one "NAME MASTER" line each (MASTER "-" when none).
std::string tun_links() {
  return command_output(
      "for d in /sys/class/net/*; do [ -e \"$d/tun_flags\" ] || continue; "
      "m=$(basename \"$(readlink \"$d/master\" 2>/dev/null)\" 2>/dev/null); echo \"$(basename \"$d\") ${m:--}\"; "
      "done");
}

// A member's open is pinned to its grant: a binding for another network
// revision, owner, host, binding revision or data root path opens nothing.
// A TAP the service did not make, or whose marker names another port, is
// never joined to the bridge nor removed, even when a port record names
// it. A port its member still holds is never released by a recovery.
TEST(Sandboxed, BindingsMarkersAndLivePorts) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  set_network_build_id(orvik({"version", "--json"}).data()["build_id"].asString());
  install_as_root();
  const std::string network = bridged_network("lan");
  ASSERT_FALSE(network.empty());
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  Outcome grant = orvik({"network", "host", "prepare", "--plan-id", make_plan(network, br0), "--request-id", "prep-1",
                         "--json"});
  ASSERT_TRUE(grant.json["ok"].asBool()) << grant.out;
  const BridgePosixNic nic{"vm-1", "nic-1", "run-1", "52:54:00:12:34:56"};
  const std::uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

  struct Changed {
    const char* what;
    std::function<void(Json::Value&)> change;
  } const changes[] = {
      {"another network revision",
       [](Json::Value& b) { b["context"]["network_revision"] = b["context"]["network_revision"].asUInt64() + 1; }},
      {"another owner", [](Json::Value& b) { b["context"]["owner_id"] = "owner-" + std::string(32, '7'); }},
      {"another user", [](Json::Value& b) { b["context"]["caller_sid"] = "1000"; }},
      {"another host", [](Json::Value& b) { b["context"]["host_id"] = "host-" + std::string(32, '7'); }},
      {"another data root", [](Json::Value& b) { b["context"]["root_id"] = "root-" + std::string(32, '7'); }},
      {"another root path", [](Json::Value& b) { b["root_path_hash"] = digest("/elsewhere"); }},
      {"another binding revision",
       [](Json::Value& b) { b["binding_revision"] = b["binding_revision"].asUInt64() + 1; }},
  };
  for (const Changed& row : changes) {
    SCOPED_TRACE(row.what);
    Json::Value binding = grant.data();
    row.change(binding);
    EXPECT_EQ(refusal([&] { network_bridge_session_open(binding, nic, "session-1"); }),
              "NETWORK_BINDING_INVALID Bridge binding changed");
    EXPECT_EQ(tun_links(), "");
    EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 0);
  }

  std::unique_ptr<NetworkBridgeSession> session = network_bridge_session_open(grant.data(), nic, "session-1");
  const std::string port = session->receipt()["resource_id"].asString();
  const std::string tap = session->receipt()["interface_name"].asString();
  ASSERT_EQ(tun_links(), tap + " br0\n");
  session->link(true);
  ASSERT_TRUE(lan_answers(*session, mac));

  // The member holds its port: a recovery, by the member's user or by
  // another client of the service, releases nothing and the frames go on.
  EXPECT_EQ(refusal([&] { rpc(object({{"op", "recover"}, {"resource_id", port}}), 5000); }),
            "NETWORK_IN_USE A live bridge port cannot be recovered");
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/" + port + ".json")["state"].asString(), "open");
  EXPECT_EQ(tun_links(), tap + " br0\n");
  EXPECT_TRUE(lan_answers(*session, mac));
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 1);

  // A device the service did not make holds the port's name: the reopen
  // fails, and the device is neither joined nor removed.
  session->close();
  ASSERT_EQ(tun_links(), "");
  ASSERT_EQ(shell("ip tuntap add dev " + tap + " mode tap"), 0);
  EXPECT_EQ(refusal([&] { session->reconnect(); }), "NETWORK_HOST_PREPARATION_FAILED Cannot register owned TAP device");
  EXPECT_EQ(tun_links(), tap + " -\n");
  ASSERT_EQ(shell("ip link del " + tap), 0);
  session->reconnect();
  ASSERT_EQ(session->receipt()["resource_id"].asString(), port);

  // The service dies under the member (its TAP goes with it) and a foreign
  // device takes the name; the port record is made to name that device.
  const int service_pid = orvik({"service", "status", "--json"}).data()["process_id"].asInt();
  ASSERT_EQ(::kill(service_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return orvik({"service", "status", "--json"}).data()["state"].asString() == "stopped"; },
                         20));
  ASSERT_TRUE(eventually([&] { return tun_links().empty(); }, 20));
  EXPECT_THROW(session->close(), Error);  // its connection went with the service
  ASSERT_EQ(shell("ip tuntap add dev " + tap + " mode tap"), 0);
  Json::Value record = read_json("/var/lib/orvik-network-host/" + port + ".json");
  ASSERT_EQ(record["state"].asString(), "open");
  record["interface_index"] = Json::UInt64(std::stoull(read_file("/sys/class/net/" + tap + "/ifindex")));
  network_host::write_record(port, record);
  // Neither the start's recovery scan nor a recovery request removes it
  // while its marker is missing or names another port.
  ASSERT_EQ(orvik({"service", "start", "--json"}).data()["state"].asString(), "running");
  EXPECT_EQ(tun_links(), tap + " -\n");
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/" + port + ".json")["state"].asString(), "open");
  for (const std::string& alias : {std::string(), "orvik port-" + digest("another port"), std::string("orvik")}) {
    SCOPED_TRACE("alias '" + alias + "'");
    if (!alias.empty()) {
      ASSERT_EQ(shell("ip link set dev " + tap + " alias '" + alias + "'"), 0);
    }
    EXPECT_EQ(refusal([&] { session->close(); }), "STATE_UNKNOWN The TAP resource marker changed; no device was removed");
    EXPECT_EQ(tun_links(), tap + " -\n");
  }
  // With the port's own marker the device is ours, and recovery removes it.
  ASSERT_EQ(shell("ip link set dev " + tap + " alias 'orvik " + port + "'"), 0);
  EXPECT_EQ(refusal([&] { session->close(); }), "");
  EXPECT_EQ(tun_links(), "");
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/" + port + ".json")["state"].asString(), "released");
  EXPECT_EQ(orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(), 0);
}

// Runs `step` in a child process of user `uid`; what it returns, or the
// failure it throws as "CODE message".
std::string as_user(uid_t uid, const std::function<std::string()>& step) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string text;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      text = "cannot become " + std::to_string(uid);
    } else {
      std::string result;
      const std::string failed = refusal([&] { result = step(); });
      text = failed.empty() ? result : failed;
    }
    [[maybe_unused]] const ssize_t n = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// The bridge plan user `uid` makes for a bridged network of its own on br0.
Json::Value plan_of_user(uid_t uid) {
  {
    std::ofstream("/tmp/net-" + std::to_string(uid) + ".json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
  }
  const std::string network = orvik({"network", "create", "--file", "/tmp/net-" + std::to_string(uid) + ".json",
                                     "--json"}, uid)
                                  .data()["network_id"]
                                  .asString();
  std::string adapter;
  const Outcome adapters = orvik({"network", "adapters", "--json"}, uid);
  for (const Json::Value& a : adapters.data()) {
    if (a["native_name"].asString() == "br0") adapter = a["adapter_id"].asString();
  }
  EXPECT_FALSE(adapter.empty()) << adapters.out;
  const Outcome plan = orvik({"network", "host", "prepare", "--mode", "bridged", "--network", network, "--adapter",
                              adapter, "--network-revision", "1", "--plan", "--json"},
                             uid);
  EXPECT_EQ(plan.data()["context"]["caller_sid"].asString(), std::to_string(uid)) << plan.out;
  return plan.data();
}

// The service judges an unelevated caller as the user it is, against the
// plan's own user and the authorized users, and an elevated one (root,
// the administrator's role) as acting for the plan's user, whatever root
// itself is; never the other way round.
TEST(Sandboxed, CallersAreJudgedAsWhatTheyAre) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  set_network_build_id(orvik({"version", "--json"}).data()["build_id"].asString());
  const std::string build = install_as_root().data()["build_id"].asString();
  // User 1000 is authorized by the administrator (as pkexec would run the
  // maintenance for them); user 1001 is not.
  const Json::Value listing = object({{"operation", "install"},
                                      {"owner_sid", "1000"},
                                      {"request_id", "list-1000"},
                                      {"product_version", "1.1.1"},
                                      {"build_id", build}});
  const Outcome listed = orvik({"__network-service", encode(listing)}, 0, {"PKEXEC_UID=1000"});
  ASSERT_EQ(listed.code, 0) << listed.out;
  ASSERT_EQ(read_json("/var/lib/orvik-network-host/service-users.json")["users"], array({"0", "1000"}));
  ASSERT_FALSE(bridge_adapter("br0").empty());
  const Json::Value mine = plan_of_user(1000);
  const Json::Value theirs = plan_of_user(1001);
  auto authorize = [](const Json::Value& plan) {
    return [plan] { return rpc(object({{"op", "authorize"}, {"plan", plan}}), 30000)["state"].asString(); };
  };
  auto claims = [](Json::Value plan, const std::string& sid) {
    plan["context"]["caller_sid"] = sid;
    plan["context"]["owner_id"] = "owner-" + digest(sid).substr(0, 32);
    return plan;
  };
  Json::Value forged_owner = mine;
  forged_owner["context"]["owner_id"] = "owner-" + digest("1001").substr(0, 32);
  struct Row {
    const char* what;
    uid_t caller;
    Json::Value plan;
    std::string expected;
  } const rows[] = {
      {"another user's plan", 1000, theirs, "ACCESS_DENIED Bridge authorization does not belong to this user"},
      {"a plan claiming root", 1000, claims(mine, "0"),
       "ACCESS_DENIED Bridge authorization does not belong to this user"},
      {"a plan claiming the other user", 1000, claims(mine, "1001"),
       "ACCESS_DENIED Bridge authorization does not belong to this user"},
      {"an owner of another user", 1000, forged_owner,
       "ACCESS_DENIED Bridge authorization does not belong to this user"},
      {"an unauthorized user's own plan", 1001, theirs,
       "SERVICE_AUTHORIZATION_REQUIRED Run service install locally to authorize this user for its own linux-tap "
       "bridge resources"},
      {"root with an owner of another user", 0, forged_owner,
       "ACCESS_DENIED Bridge authorization does not belong to this user"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto step = authorize(row.plan);
    EXPECT_EQ(row.caller == 0 ? refusal([&] { step(); }) : as_user(row.caller, step), row.expected);
  }
  // The user's own plan, sent as that user, is carried out; the grant is
  // theirs and another user may not read it.
  EXPECT_EQ(as_user(1000, authorize(mine)), "authorized");
  const auto grant_of = [](const Json::Value& plan) {
    return [plan] { return rpc(object({{"op", "grant"}, {"plan", plan}}), 5000)["context"]["caller_sid"].asString(); };
  };
  EXPECT_EQ(as_user(1000, grant_of(mine)), "1000");
  EXPECT_EQ(as_user(1001, grant_of(mine)), "ACCESS_DENIED Bridge authorization does not belong to this user");
  // The user's own command line settles on that grant, and the user's
  // member opens its port on the bridge; another user's does not.
  const Outcome prepared = orvik({"network", "host", "prepare", "--plan-id", mine["plan_id"].asString(),
                                  "--request-id", "prep-1000", "--json"},
                                 1000);
  ASSERT_EQ(prepared.data()["state"].asString(), "authorized") << prepared.out;
  const BridgePosixNic nic{"vm-1", "nic-1", "run-1", "52:54:00:12:34:56"};
  const auto member_port = [&](const Json::Value& binding) {
    return [binding, nic] {
      std::unique_ptr<NetworkBridgeSession> session = network_bridge_session_open(binding, nic, "session-1");
      const std::string joined = tun_links();
      session->close();
      return joined == session->receipt()["interface_name"].asString() + " br0\n" ? std::string("br0") : joined;
    };
  };
  EXPECT_EQ(as_user(1000, member_port(prepared.data())), "br0");
  EXPECT_EQ(as_user(1001, member_port(prepared.data())),
            "SERVICE_AUTHORIZATION_REQUIRED Run service install locally to authorize this user");
  // The administrator's role carries out the unauthorized user's plan for
  // that user: root is judged as elevated, the grant belongs to 1001.
  const Outcome elevated = orvik({"__network-host-authorize-installed", encode(theirs)});
  ASSERT_TRUE(elevated.json["ok"].asBool()) << elevated.out;
  EXPECT_EQ(elevated.data()["state"].asString(), "authorized");
  EXPECT_EQ(elevated.data()["context"]["caller_sid"].asString(), "1001");
  EXPECT_EQ(as_user(1001, grant_of(theirs)), "1001");
  EXPECT_EQ(as_user(1000, grant_of(theirs)), "ACCESS_DENIED Bridge authorization does not belong to this user");
}

// The binding a machine's bridged card starts with is the one granted for
// this network revision, owner and host: a binding edited to name another
// host or owner, or one left from an earlier revision of the network, is
// refused at start, and the service opens no port for it. The port of the
// running machine is never released by a recovery request.
TEST(Sandboxed, AStartUsesOnlyTheBindingOfItsNetworkRevisionOwnerAndHost) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  const std::string network = bridged_network("lan");
  ASSERT_FALSE(network.empty());
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  Outcome grant = orvik({"network", "host", "prepare", "--plan-id", make_plan(network, br0), "--request-id", "prep-1",
                         "--json"});
  ASSERT_TRUE(grant.json["ok"].asBool()) << grant.out;
  auto revision = [&] {
    return std::to_string(orvik({"show", "alpha", "--json"}).data()["config"]["config_revision"].asUInt64());
  };
  Outcome created = orvik({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--json"});
  ASSERT_TRUE(created.json["ok"].asBool()) << created.out;
  for (const Json::Value& card : orvik({"network", "nic", "list", "alpha", "--json"}).data()["interfaces"]) {
    ASSERT_TRUE(orvik({"network", "nic", "remove", "alpha", "--nic", card["id"].asString(), "--revision", revision()})
                    .json["ok"]
                    .asBool());
  }
  {
    std::ofstream("/tmp/nic.json") << "{\"mode\":\"bridged\",\"model\":\"e1000\",\"network_id\":\"" << network << "\"}";
  }
  Outcome added = orvik({"network", "nic", "add", "alpha", "--file", "/tmp/nic.json", "--revision", revision(),
                         "--network-revision", "1", "--json"});
  ASSERT_TRUE(added.json["ok"].asBool()) << added.out;
  const std::string nic = orvik({"network", "nic", "list", "alpha", "--json"}).data()["interfaces"][0]["id"].asString();
  orvik({"network", "connect", "alpha", "--nic", nic, "--revision", revision()});
  fs::path binding;
  for (auto it = fs::recursive_directory_iterator("/tmp/home-0"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().parent_path().filename() == "bridges" && it->path().extension() == ".json" &&
        read_json(it->path())["binding_id"] == grant.data()["binding_id"]) {
      binding = it->path();
    }
  }
  ASSERT_FALSE(binding.empty());
  const std::string granted = read_file(binding);
  auto active_ports = [] { return orvik({"service", "status", "--json"}).data()["runtime"]["active_ports"].asInt(); };

  struct Edited {
    const char* what;
    const char* key;
    std::string value;
  } const edits[] = {{"another host", "host_id", "host-" + std::string(32, '7')},
                     {"another owner", "owner_id", "owner-" + std::string(32, '7')},
                     {"another user", "caller_sid", "1000"}};
  for (const Edited& edit : edits) {
    SCOPED_TRACE(edit.what);
    Json::Value record = decode(granted);
    record["context"][edit.key] = edit.value;
    save_json(binding, record);
    const Outcome start = orvik({"start", "alpha", "--json"});
    EXPECT_EQ(start.error(), "NETWORK_HOST_PREPARATION_REQUIRED Bridge binding is absent or belongs to another host, "
                             "owner, path or build")
        << start.out;
    EXPECT_EQ(tun_links(), "");
    EXPECT_EQ(active_ports(), 0);
  }
  {
    std::ofstream(binding, std::ios::trunc) << granted;
  }
  // The granted binding starts the member: its port opens on the bridge.
  const Outcome started = orvik({"start", "alpha", "--json"});
  ASSERT_TRUE(started.json["ok"].asBool()) << started.out;
  EXPECT_TRUE(eventually([&] { return active_ports() == 1; }, 60));
  const std::string joined = tun_links();
  EXPECT_NE(joined.find(" br0\n"), std::string::npos) << joined;
  // The running engine's port: a recovery request releases nothing.
  std::string port;
  for (const auto& entry : fs::directory_iterator("/var/lib/orvik-network-host")) {
    const std::string name = entry.path().stem().string();
    if (name.rfind("port-", 0) == 0 && read_json(entry.path())["state"].asString() == "open") port = name;
  }
  ASSERT_FALSE(port.empty());
  set_network_build_id(orvik({"version", "--json"}).data()["build_id"].asString());
  EXPECT_EQ(refusal([&] { rpc(object({{"op", "recover"}, {"resource_id", port}}), 5000); }),
            "NETWORK_IN_USE A live bridge port cannot be recovered");
  EXPECT_EQ(tun_links(), joined);
  EXPECT_EQ(active_ports(), 1);
  EXPECT_EQ(read_json("/var/lib/orvik-network-host/" + port + ".json")["state"].asString(), "open");
  ASSERT_TRUE(orvik({"poweroff", "alpha", "--json"}).json["ok"].asBool());
  EXPECT_TRUE(eventually([&] { return active_ports() == 0 && tun_links().empty(); }, 60));
  // A new revision of the network: the binding of revision 1 no longer
  // starts the member.
  {
    std::ofstream("/tmp/net.json", std::ios::trunc) << "{\"name\":\"lan-two\"}";
  }
  const Outcome updated = orvik({"network", "update", network, "--file", "/tmp/net.json", "--revision", "1", "--json"});
  ASSERT_TRUE(updated.json["ok"].asBool()) << updated.out;
  const Outcome stale = orvik({"start", "alpha", "--json"});
  EXPECT_EQ(stale.error(), "NETWORK_HOST_PREPARATION_REQUIRED Prepare this bridge locally before starting its members")
      << stale.out;
  EXPECT_EQ(tun_links(), "");
  EXPECT_EQ(active_ports(), 0);
}

// --- the outer tests: one sandbox each ---

TEST(Sandboxed, TheJournalSettlesLostRepliesExpiredPlansAndForeignReceipts) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  install_as_root();
  const std::string network = bridged_network("lan");
  ASSERT_FALSE(network.empty());
  const std::string br0 = bridge_adapter("br0");
  ASSERT_FALSE(br0.empty());
  const std::string plan_id = make_plan(network, br0);
  Outcome grant = orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-1", "--json"});
  ASSERT_TRUE(grant.json["ok"].asBool()) << grant.out;
  fs::path host_grant;
  for (const auto& entry : fs::directory_iterator("/var/lib/orvik-network-host")) {
    if (entry.path().filename().string().rfind("bridge-grant-", 0) == 0) host_grant = entry.path();
  }
  ASSERT_FALSE(host_grant.empty());
  const std::string host_record = read_file(host_grant);

  // The reply was lost after the service carried the request out: the
  // user's journal still says "applying". The same request id asks the
  // service for the outcome and settles on the same grant, with no second
  // host change.
  const fs::path journal = find_file("/tmp/home-0", "prep-1.json");
  ASSERT_FALSE(journal.empty());
  Json::Value record = read_json(journal);
  ASSERT_EQ(record["state"].asString(), "completed");
  record["state"] = "applying";
  record.removeMember("result");
  save_json(journal, record);
  EXPECT_EQ(orvik({"network", "host", "prepare", "--plan-id", plan_id, "--request-id", "prep-1", "--json"}).data(),
            grant.data());
  EXPECT_EQ(read_json(journal)["state"].asString(), "completed");
  EXPECT_EQ(read_file(host_grant), host_record);

  // A plan that expired while its request was in flight and that the
  // service never saw settles as not applied, and stays so.
  const std::string other = bridged_network("lan2");
  ASSERT_FALSE(other.empty());
  const std::string late_id = make_plan(other, br0);
  const fs::path plan_file = find_file("/tmp/home-0", late_id + ".json");
  ASSERT_FALSE(plan_file.empty());
  Json::Value late = read_json(plan_file);
  late["created_at_epoch"] = Json::UInt64(late["created_at_epoch"].asUInt64() - 700);
  late["expires_at_epoch"] = Json::UInt64(late["expires_at_epoch"].asUInt64() - 700);
  save_json(plan_file, late);
  Json::Value in_flight = record;
  in_flight["request_id"] = "late-1";
  in_flight["fingerprint"] = digest(encode(late));
  in_flight["plan_id"] = late_id;
  in_flight["network_id"] = other;
  in_flight.removeMember("result");
  save_json(journal.parent_path() / "late-1.json", in_flight);
  for (int round = 0; round < 2; ++round) {
    Outcome expired = orvik({"network", "host", "prepare", "--plan-id", late_id, "--request-id", "late-1", "--json"});
    EXPECT_EQ(expired.error(), "PLAN_STALE The original bridge plan expired without being applied; create a new plan")
        << expired.out;
    EXPECT_EQ(expired.json["error"]["details"]["outcome"].asString(), "not_applied");
  }
  EXPECT_EQ(read_json(journal.parent_path() / "late-1.json")["reason"].asString(), "expired_plan_not_applied");
  // A fresh request on the expired plan is refused before the service is asked.
  EXPECT_EQ(orvik({"network", "host", "prepare", "--plan-id", late_id, "--request-id", "late-2", "--json"}).error(),
            "PLAN_STALE The bridge plan expired or the host/root/network revision changed");

  // A removal whose reply was lost is settled the same way, but a receipt
  // that names another binding is never recorded as the user's.
  Outcome removal = orvik({"network", "host", "remove", "--network", network, "--plan", "--json"});
  const std::string removal_id = removal.data()["plan_id"].asString();
  ASSERT_FALSE(removal_id.empty()) << removal.out;
  Outcome removed = orvik({"network", "host", "remove", "--plan-id", removal_id, "--request-id", "rm-1", "--json"});
  ASSERT_EQ(removed.data()["state"].asString(), "revoked") << removed.out;
  Json::Value revoked = read_json(host_grant);
  revoked["binding_id"] = "binding-" + std::string(32, '0');
  save_json(host_grant, revoked);
  const fs::path removal_journal = journal.parent_path() / "rm-1.json";
  Json::Value pending = read_json(removal_journal);
  pending["state"] = "applying";
  pending.removeMember("result");
  save_json(removal_journal, pending);
  EXPECT_EQ(orvik({"network", "host", "remove", "--plan-id", removal_id, "--request-id", "rm-1", "--json"}).error(),
            "STATE_UNKNOWN Protected bridge removal receipt does not match this plan");
  EXPECT_EQ(read_json(removal_journal)["state"].asString(), "applying");
}

TEST(HostService, InstallStatusRepeatAndConflict) { run_in_sandbox("InstallStatusRepeatAndConflict"); }
TEST(HostService, UnlistedUsersAreRefused) { run_in_sandbox("UnlistedUsersAreRefused"); }
TEST(HostService, ASquatterOnTheSocketIsRefusedBeforeAnyRequest) {
  run_in_sandbox("ASquatterOnTheSocketIsRefusedBeforeAnyRequest");
}
TEST(HostService, HostileClientsGetTheirOwnAnswerAndNobodyElseIsTouched) {
  run_in_sandbox("HostileClientsGetTheirOwnAnswerAndNobodyElseIsTouched");
}
TEST(HostService, StopStartKillAndUninstall) { run_in_sandbox("StopStartKillAndUninstall"); }
TEST(HostService, RecordsOthersCanWriteAreNeverUsed) { run_in_sandbox("RecordsOthersCanWriteAreNeverUsed"); }
TEST(HostService, ABridgedMemberOnAnExistingBridge) { run_in_sandbox("ABridgedMemberOnAnExistingBridge", true); }
TEST(HostService, FuzzTheRunningService) { run_in_sandbox("FuzzTheRunningService", true); }
TEST(HostService, AGuestOnTheHostLan) { run_in_sandbox("AGuestOnTheHostLan", true); }
TEST(HostService, TheJournalSettlesLostRepliesExpiredPlansAndForeignReceipts) {
  run_in_sandbox("TheJournalSettlesLostRepliesExpiredPlansAndForeignReceipts", true);
}
TEST(HostService, AnUpdateAcrossBuilds) { run_in_sandbox("AnUpdateAcrossBuilds", true); }
TEST(HostService, AnEditedPlanLeavesNoPendingRequest) { run_in_sandbox("AnEditedPlanLeavesNoPendingRequest", true); }
TEST(HostService, BindingsMarkersAndLivePorts) { run_in_sandbox("BindingsMarkersAndLivePorts", true); }
TEST(HostService, CallersAreJudgedAsWhatTheyAre) { run_in_sandbox("CallersAreJudgedAsWhatTheyAre", true); }
TEST(HostService, AStartUsesOnlyTheBindingOfItsNetworkRevisionOwnerAndHost) {
  run_in_sandbox("AStartUsesOnlyTheBindingOfItsNetworkRevisionOwnerAndHost", true);
}
TEST(HostService, ARefusedPreparationIsSettledAsRolledBack) {
  run_in_sandbox("ARefusedPreparationIsSettledAsRolledBack", true);
}

}  // namespace
}  // namespace orvik::host_service
