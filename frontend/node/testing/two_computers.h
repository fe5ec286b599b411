// Two computers of one account for node tests: each a private home signed
// in to the cloud test server, and a computer's `orvik node serve` as a
// background process of its own. `TwoComputers` sets up the usual pair in a
// private network namespace: computer B holds 250 machines in its registered
// default root, granted to the node "nodeB" as manager; computer A (whose
// home the test process uses last) holds one machine of its own.
// `listen` gives the server further addresses, for a computer in a network of
// its own (`orvik_test::FarNetwork`) that joins through one of them.
// `cpu_seconds` reads the processor time of a process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik_node_test {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;

// User and system processor seconds of a process so far.
// The output of a shell command line (standard error included), without its
// trailing line ends.
inline std::string shell_output(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline double cpu_seconds(pid_t pid) {
  const std::string stat = orvik_cloud_test::slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One computer: a home of its own, signed in; its programs run with its
// environment whatever the test process's is.
struct Computer : orvik_cloud_test::CloudPeer {
  // `address`: the server's address as this computer reaches it (empty:
  // the server's own origin).
  void join(const orvik_cloud_test::CloudPeer& server, const std::string& address = "") {
    open_home();
    port = server.port;
    ca_file = server.ca_file;
    origin = address.empty() ? server.origin : "https://" + address + ":" + std::to_string(server.port);
    write_settings(orvik::object({{"api_base_url", origin + "/api/v1"},
                                  {"account_base_url", origin + "/client/v1"},
                                  {"ca_file", ca_file}}));
    sign_in();
    for (const char* name :
         {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
      env.push_back(std::string(name) + "=" + std::getenv(name));
    }
  }
  // The program's run; its envelope is the whole output (a single JSON
  // document with --json), which may hold other documents inside.
  ProgramRun run(const std::vector<std::string>& args) {
    ProgramRun r = orvik(args, false, env);
    try {
      r.envelope = orvik::decode(r.out);
    } catch (const orvik::Error&) {
    }
    return r;
  }
  // The data of a run that must succeed.
  Json::Value data(const std::vector<std::string>& args) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.envelope["ok"], true) << r.out;
    return r.envelope["data"];
  }
  fs::path default_root() const { return base / "appdata" / "orvik" / "data"; }
  fs::path node_control() const { return base / "appdata" / "orvik" / "node-control"; }
  std::vector<std::string> env;
};

// A computer's `orvik node serve --json` (of `program`, else ORVIK_EXE's),
// killed when the object ends.
class Serving {
 public:
  Serving(const std::vector<std::string>& env, const fs::path& output, const char* program = nullptr)
      : output_(output) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const char* exe = program ? program : std::getenv("ORVIK_EXE");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err[1], 2);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::execl(exe ? exe : "orvik", "orvik", "node", "serve", "--json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~Serving() {
    kill();
    stop_drain_ = true;
    if (drain_.joinable()) drain_.join();
    ::close(err_);
  }
  pid_t pid() const { return pid_; }
  // Waits for the program's end; its exit status (-1 when killed).
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The envelope the program printed at its end.
  Json::Value result() const { return orvik::decode(orvik_cloud_test::slurp(output_)); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Reads the status lines until the runtime is ready (false when the program ends first).
  bool ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const Json::Value line = orvik::decode(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        if (line["data"]["connection_state"] == "online" && line["data"]["data"]["state"] == "ready") {
          drain();
          return true;
        }
        continue;
      }
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  // The program reports every control step on its standard error: once it
  // is ready nobody reads those lines, and a full pipe would stop it.
  void drain() {
    if (drain_.joinable()) return;
    drain_ = std::thread([this] {
      char buffer[65536];
      while (!stop_drain_) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(err_, buffer, sizeof buffer) <= 0) return;
      }
    });
  }

  fs::path output_;
  std::string pending_;
  pid_t pid_ = -1;
  int err_ = -1;
  std::atomic<bool> stop_drain_{false};
  std::thread drain_;
};

// `count` machines in the computer's default root: one made by the product,
// the others copies of its configuration under identities and names of their own.
inline void make_machines(Computer& computer, int count) {
  computer.data({"create", "b0000", "--preset", "dos", "--disk-mib", "0"});
  const fs::path vms = computer.default_root() / "vms";
  std::string model, model_id;
  for (const auto& entry : fs::directory_iterator(vms)) {
    std::ifstream in(entry.path() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    model = text.str();
    model_id = entry.path().filename().string();
  }
  std::mt19937_64 random(7);
  for (int i = 1; i < count; ++i) {
    char name[16], id[40];
    std::snprintf(name, sizeof name, "b%04d", i);
    std::snprintf(id, sizeof id, "vm-%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    std::string config = model;
    config.replace(config.find(model_id), model_id.size(), id);
    config.replace(config.find("\"name\":\"b0000\""), 14, std::string("\"name\":\"") + name + "\"");
    fs::create_directories(vms / id);
    std::ofstream(vms / id / "config.json") << config;
  }
}

class TwoComputers : public ::testing::Test {
 protected:
  // Further addresses the server answers on.
  virtual std::vector<std::string> listen() const { return {}; }

  void SetUp() override {
    const std::string reason = orvik_test::private_network(4);
    if (!reason.empty()) GTEST_SKIP() << reason;
    server_.open_home();
    server_.start_server(listen());
    server_.control("POST", "/test/nodes/control", orvik::object({{"owners", orvik::object({{"*", "owner_shared"}})}}));
    b_.join(server_);
    make_machines(b_, 250);
    b_.data({"root", "register", b_.default_root().string()});
    const Json::Value roots = b_.data({"root", "list"});
    for (const Json::Value& r : roots["roots"]) {
      if (fs::path(r["path"].asString()) == b_.default_root()) root_id_ = r["root_id"].asString();
    }
    ASSERT_FALSE(root_id_.empty()) << orvik::encode(roots);
    const Json::Value registered = b_.data({"node", "register", "--name", "nodeB", "--grant", root_id_ + ":manager"});
    ASSERT_EQ(registered["enrollment_confirmed_current"], true) << orvik::encode(registered);
    a_.join(server_);
    a_.data({"create", "a-own", "--preset", "dos", "--disk-mib", "0"});
  }
  void TearDown() override {
    if (!a_.base.empty()) a_.close_home();
    if (!b_.base.empty()) b_.close_home();
    server_.close_home();
  }

  orvik_cloud_test::CloudPeer server_;
  Computer a_, b_;
  std::string root_id_;
};

// One machine of B that A operates: B holds "vm1" (a `dos` machine with the
// guest kit's test CD in cd0) in its registered default root, granted to
// the node "nodeB" as manager; A has no machine. Skipped without a private
// network or without the test CD.
class ServedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = orvik_test::private_network(4);
    if (!reason.empty()) GTEST_SKIP() << reason;
    iso_ = fs::path(std::getenv("ORVIK_EXE") ? std::getenv("ORVIK_EXE") : "orvik").parent_path() / "tests" /
           "guest-kit" / "iso" / "boot.iso";
    if (!fs::exists(iso_)) GTEST_SKIP() << "no test CD " << iso_ << " (build guest_iso)";
    server_.open_home();
    server_.start_server();
    server_.control("POST", "/test/nodes/control", orvik::object({{"owners", orvik::object({{"*", "owner_shared"}})}}));
    b_.join(server_);
    b_.data({"create", "vm1", "--preset", "dos", "--disk-mib", "0"});
    b_.data({"media", "attach", "vm1", "--device", "cd0", "--path", iso_.string(), "--format", "raw", "--revision",
             std::to_string(b_.data({"show", "vm1"})["config"]["config_revision"].asInt64())});
    b_.data({"root", "register", b_.default_root().string()});
    const Json::Value roots = b_.data({"root", "list"});
    for (const Json::Value& r : roots["roots"]) {
      if (fs::path(r["path"].asString()) == b_.default_root()) root_id_ = r["root_id"].asString();
    }
    ASSERT_FALSE(root_id_.empty());
    const Json::Value registered = b_.data({"node", "register", "--name", "nodeB", "--grant", root_id_ + ":manager"});
    ASSERT_EQ(registered["enrollment_confirmed_current"], true) << orvik::encode(registered);
    a_.join(server_);
  }
  void TearDown() override {
    if (!a_.base.empty()) a_.close_home();
    if (!b_.base.empty()) {
      // A machine that the test left running (a power-off of a stopped one
      // would wait for a runtime connection first).
      const Json::Value shown = b_.run({"show", "vm1"}).envelope;
      if (shown["ok"] == true && shown["data"]["runtime"]["state"] != "stopped") b_.run({"poweroff", "vm1", "--json"});
      b_.close_home();
    }
    server_.close_home();
  }
  Json::Value b_data(const std::vector<std::string>& args) {
    const ProgramRun r = b_.run(args);
    EXPECT_EQ(r.envelope["ok"], true) << r.out;
    return r.envelope["data"];
  }
  // Turns on vm1's logged serial port and starts it on B.
  void start_with_serial() {
    Json::Value config = b_data({"show", "vm1"})["config"];
    config["serial"] = true;
    orvik_cloud_test::spit(b_.base / "serial.json", orvik::encode(config));
    b_data({"config", "apply", "vm1", "--file", (b_.base / "serial.json").string(), "--revision",
            config["config_revision"].asString()});
    b_data({"start", "vm1"});
  }
  fs::path b_tasks() const { return b_.node_control() / "vm-tasks"; }
  // B's task records by their request id.
  std::vector<fs::path> b_task_files(const std::string& request_id) const {
    std::vector<fs::path> out;
    if (!fs::exists(b_tasks())) return out;
    for (const auto& entry : fs::directory_iterator(b_tasks())) {
      if (entry.path().extension() == ".json" &&
          orvik::decode(orvik_cloud_test::slurp(entry.path()))["request_id"] == Json::Value(request_id)) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  orvik_cloud_test::CloudPeer server_;
  Computer a_, b_;
  fs::path iso_;
  std::string root_id_;
};

}  // namespace orvik_node_test
