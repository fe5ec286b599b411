#include "frontend/network/host_service/manager.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/ids.h"

namespace orvik::host_service {
namespace {

constexpr const char* kUnitName = "orvik-network-host.service";
constexpr const char* kRoleSuffix = "\" __network-host";
const char* const kProcessFile = "/run/orvik-network-host/process.json";
const char* const kReadyFile = "/run/orvik-network-host/ready.json";

Error denied(const char* message) {
  return Error("ACCESS_DENIED", message, object({{"native_error", Json::Value(system_error_number(errno))}}));
}

bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The [Service] keys of the unit file.
std::map<std::string, std::string> unit_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      section = line;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos || line.front() == '#') continue;
    keys[section + line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

struct ManagerState {
  unsigned code = 1;  // 1 stopped, 2 start pending, 3 stop pending, 4 running
  long long pid = 0;
  unsigned start_type = 2;
};

// A process record of the detached start: {pid, start_time}, root's own.
bool live_record(const char* path, long long& pid) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
  Json::Value record;
  try {
    record = read_json(path);
  } catch (const Error&) {
    return false;
  }
  if (!member(record, "pid").isIntegral() || !member(record, "start_time").isString()) return false;
  pid = record["pid"].asLargestInt();
  return pid > 0 && pid < (1LL << 31) && process_start_time(static_cast<int>(pid)) == record["start_time"].asString();
}

ManagerState manager_state() {
  ManagerState state;
  if (systemd_running()) {
    std::string out;
    if (testing::run({"systemctl", "show", "-p", "ActiveState,MainPID,UnitFileState", kUnitName}, &out) != 0) {
      throw denied("Cannot inspect service status");
    }
    auto keys = unit_keys(out);
    const std::string active = keys["ActiveState"];
    state.code = active == "active" ? 4 : active == "inactive" || active == "failed" ? 1
                 : active == "deactivating"                                       ? 3
                                                                                  : 2;
    state.pid = std::atoll(keys["MainPID"].c_str());
    state.start_type = keys["UnitFileState"] == "enabled" ? 2 : 3;
    return state;
  }
  long long pid = 0;
  if (!live_record(kProcessFile, pid)) return state;
  state.pid = pid;
  long long ready = 0;
  state.code = live_record(kReadyFile, ready) && ready == pid ? 4 : 2;
  return state;
}

std::string role_command(const std::filesystem::path& executable) {
  return quote(utf8(executable)) + " __network-host";
}

// The executable of a command line that ends with the role argument.
bool command_executable(const std::string& command, std::string& path) {
  const std::size_t suffix = std::strlen(kRoleSuffix);
  if (command.size() <= suffix + 1 || command.front() != '"' ||
      command.compare(command.size() - suffix, suffix, kRoleSuffix) != 0) {
    return false;
  }
  path = command.substr(1, command.size() - suffix - 1);
  return true;
}

// Starts the registered command detached: its own session, /dev/null for
// standard input and output, the log for errors, and only CAP_NET_ADMIN in
// its bounding set, as the unit asks.
void spawn_detached(const std::string& executable) {
  std::filesystem::create_directories(kRunDir);
  ::chmod(kRunDir, 0755);
  network_host::protect_path(kRunDir, false);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw denied("Cannot start the Linux bridge host");
  pid_t pid = ::fork();
  if (pid < 0) throw denied("Cannot start the Linux bridge host");
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    int log = ::open("/run/orvik-network-host/service.log", O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    int keep = ready[1];
    ::dup2(keep, 3);
    ::close_range(4, ~0U, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
      if (cap != CAP_NET_ADMIN) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    }
    ::signal(SIGPIPE, SIG_DFL);
    const char* argv[] = {executable.c_str(), "__network-host", nullptr};
    ::execv(executable.c_str(), const_cast<char* const*>(argv));
    char failed = 1;
    (void)!::write(3, &failed, 1);
    ::_exit(127);
  }
  ::close(ready[1]);
  char failed = 0;
  ssize_t n;
  do {
    n = ::read(ready[0], &failed, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  if (n == 1) {
    ::waitpid(pid, nullptr, 0);
    throw denied("Cannot start the Linux bridge host");
  }
  network_host::write_protected_file(kProcessFile,
                       encode(object({{"pid", Json::Value(Json::Int64(pid))},
                                      {"start_time", process_start_time(pid)}})),
                       0644);
}

}  // namespace

std::filesystem::path protected_executable(const std::string& build) { return network_host::base() / build / "orvik"; }

std::string process_executable(int pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::string process_start_time(int pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::string field;
  std::string state;
  in >> state;
  if (state == "Z" || state == "X") return {};
  // The fields after the name start at the state (field 3); start time is 22.
  for (int i = 4; i <= 22 && in >> field; ++i) {
  }
  return field;
}

bool systemd_running() { return present("/run/systemd/system"); }

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::string unit_text(const std::string& command) {
  return "[Unit]\n"
         "Description=orvik network host\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         command +
         "\n"
         "User=root\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN\n"
         "NoNewPrivileges=yes\n"
         "TimeoutStopSec=40\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Json::Value installed_service() {
  Json::Value status = object({{"installed", false},
                               {"state", "absent"},
                               {"client_version", kProductVersion},
                               {"client_build_id", build_identity()},
                               {"version_match", false},
                               {"service_name", kServiceName}});
  if (!present(kUnitPath)) return status;
  network_host::protect_path(kUnitPath, false);
  auto keys = unit_keys(read_file(kUnitPath));
  if (keys["[Service]Type"] != "simple" || keys["[Service]User"] != "root") {
    throw denied("Unexpected service account or type");
  }
  const std::string command = keys["[Service]ExecStart"];
  std::string path;
  if (!command_executable(command, path)) throw denied("Unexpected service executable arguments");
  const std::filesystem::path executable(path);
  const std::string version = executable.parent_path().filename().string();
  if (!full_match(version, "[a-f0-9]{64}") || executable != protected_executable(version)) {
    throw denied("Service executable is outside the protected version directory");
  }
  network_host::validate_base(false);
  network_host::protect_path(executable.parent_path(), false);
  network_host::protect_path(executable, false);
  const ManagerState state = manager_state();
  status["installed"] = true;
  status["binary_path"] = path;
  status["binary_command"] = command;
  status["build_id"] = version;
  status["process_id"] = Json::Value(Json::UInt64(state.code == 1 ? 0 : state.pid));
  status["state_code"] = state.code;
  status["start_type"] = state.start_type;
  status["state"] = state.code == 4 ? "running" : state.code == 1 ? "stopped" : "pending";
  const std::filesystem::path identity = executable.parent_path() / "service-identity.json";
  if (present(identity)) {
    network_host::protect_path(identity, false);
    const Json::Value record = read_json(identity);
    if (text_of(member(record, "build_id")) != version || !member(record, "product_version").isString()) {
      throw denied("Invalid service identity");
    }
    status["product_version"] = record["product_version"];
    status["version_match"] = record["product_version"].asString() == kProductVersion && version == build_identity();
  }
  return status;
}

void require_matching_service(const Json::Value& status, bool running) {
  if (!member(status, "installed").asBool()) {
    throw Error("SERVICE_INSTALL_REQUIRED", "Run orvik service install locally once", status);
  }
  if (!member(status, "version_match").asBool()) {
    throw Error("SERVICE_VERSION_MISMATCH",
                "Client and service version/build must match exactly; run the intended new EXE service update",
                status);
  }
  if (running && text_of(member(status, "state")) != "running") {
    throw Error("SERVICE_NOT_RUNNING", "Run orvik service start", status);
  }
}

std::filesystem::path install_self() {
  network_host::admin();
  network_host::validate_base(true);
  const std::filesystem::path dir = network_host::base() / build_identity();
  network_host::protect_path(dir, true);
  const std::filesystem::path target = dir / "orvik";
  bool created = false;
  auto drop = [&] {
    if (created) ::unlink(target.c_str());
  };
  if (!present(target)) {
    int in = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (out < 0 && errno == EEXIST) {
      // Another maintenance of the same build made it first: checked below.
      ::close(in);
    } else {
      if (out >= 0) created = true;
      bool ok = in >= 0 && out >= 0 && ::fchmod(out, 0755) == 0;
      char buffer[65536];
      while (ok) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        for (ssize_t done = 0; ok && done < n;) {
          ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) ok = false;
          else done += w;
        }
      }
      ok = ok && ::fsync(out) == 0;
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      if (!ok) {
        Error error = denied("Cannot stage protected bridge executable");
        drop();
        throw error;
      }
    }
  }
  try {
    network_host::protect_path(target, false);
    std::ifstream mine("/proc/self/exe", std::ios::binary);
    std::ifstream copy(target, std::ios::binary);
    std::error_code ec1;
    std::error_code ec2;
    if (!mine || !copy || std::filesystem::file_size("/proc/self/exe", ec1) != std::filesystem::file_size(target, ec2) ||
        ec1 || ec2) {
      throw denied("Protected executable differs");
    }
    std::vector<char> a(65536);
    std::vector<char> b(65536);
    for (;;) {
      mine.read(a.data(), static_cast<std::streamsize>(a.size()));
      copy.read(b.data(), static_cast<std::streamsize>(b.size()));
      if (mine.gcount() != copy.gcount() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(mine.gcount())) != 0) {
        throw denied("Protected executable does not match this product build");
      }
      if (mine.gcount() < static_cast<std::streamsize>(a.size())) break;
    }
    const std::filesystem::path identity = dir / "service-identity.json";
    if (present(identity)) network_host::protect_path(identity, false);
    network_host::protected_json(identity, object({{"build_id", build_identity()},
                                     {"product_version", kProductVersion},
                                     {"protocol", Json::Value(kProtocol)}}));
  } catch (...) {
    drop();
    throw;
  }
  return target;
}

void configure_service(const std::string& command, unsigned start_type) {
  network_host::admin();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(kUnitPath).parent_path(), ec);
  try {
    network_host::write_protected_file(kUnitPath, unit_text(command), 0644);
  } catch (const Error&) {
    throw denied("Cannot register the protected bridge service");
  }
  if (systemd_running()) {
    testing::run({"systemctl", "daemon-reload"}, nullptr);
    testing::run({"systemctl", start_type == 2 ? "enable" : "disable", kUnitName}, nullptr);
  }
}

void start_registered() {
  if (systemd_running()) {
    if (testing::run({"systemctl", "start", kUnitName}, nullptr) != 0) {
      throw denied("Cannot start the Linux bridge host");
    }
    return;
  }
  if (manager_state().code != 1) return;  // already running
  auto keys = unit_keys(read_file(kUnitPath));
  std::string path;
  if (!command_executable(keys["[Service]ExecStart"], path)) throw denied("Unexpected service executable arguments");
  spawn_detached(path);
}

void start_service(const std::filesystem::path& executable) {
  network_host::admin();
  const std::string command = role_command(executable);
  if (present(kUnitPath)) {
    const ManagerState state = manager_state();
    if (state.code != 1) {
      const Json::Value reply = network_bridge_role_status();
      if (text_of(member(reply, "build_id")) == build_identity()) return;
      throw Error("NETWORK_IN_USE", "Stop and reconcile the previous bridge host build before upgrading");
    }
    try {
      configure_service(command, 2);
    } catch (const Error&) {
      throw denied("Cannot update idle bridge service");
    }
  } else {
    configure_service(command, 2);
  }
  start_registered();
  for (int round = 0; round < 100; ++round) {
    try {
      const Json::Value reply = network_bridge_role_status();
      if (text_of(member(reply, "build_id")) == build_identity()) return;
    } catch (const Error& error) {
      if (error.code != "NETWORK_HOST_PREPARATION_REQUIRED" && error.code != "SERVICE_NOT_RUNNING") throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw Error("STATE_UNKNOWN", "Linux bridge service has not acknowledged startup");
}

void wait_service(unsigned wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (manager_state().code == wanted) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("STATE_UNKNOWN", "Service transition deadline exceeded; inspect service status before retrying");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void stop_registered_admin() {
  network_host::admin();
  if (!present(kUnitPath)) throw denied("Cannot open installed network service");
  if (systemd_running()) {
    if (testing::run({"systemctl", "stop", kUnitName}, nullptr) != 0) {
      throw Error("NETWORK_IN_USE", "Service refused to stop; preserve active connections");
    }
  } else {
    const ManagerState state = manager_state();
    if (state.code != 1 && ::kill(static_cast<pid_t>(state.pid), SIGTERM) != 0 && errno != ESRCH) {
      throw Error("NETWORK_IN_USE", "Service refused to stop; preserve active connections");
    }
  }
  wait_service(1);
}

void delete_service() {
  network_host::admin();
  if (systemd_running()) testing::run({"systemctl", "disable", kUnitName}, nullptr);
  if (::unlink(kUnitPath) != 0 && errno != ENOENT) throw denied("Cannot unregister network service");
  ::unlink(kProcessFile);
  ::unlink(kReadyFile);
  if (systemd_running()) testing::run({"systemctl", "daemon-reload"}, nullptr);
}

namespace testing {

int run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out != nullptr) out->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing

}  // namespace orvik::host_service
