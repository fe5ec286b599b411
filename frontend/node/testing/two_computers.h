// Two computers of one account for node tests: each a private home signed
// in to the cloud test server, and a computer's `orvik node serve` as a
// background process of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik_node_test {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;

// One computer: a home of its own, signed in; its programs run with its
// environment whatever the test process's is.
struct Computer : orvik_cloud_test::CloudPeer {
  void join(const orvik_cloud_test::CloudPeer& server) {
    open_home();
    port = server.port;
    ca_file = server.ca_file;
    origin = server.origin;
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

// A computer's `orvik node serve --json`, killed when the object ends.
class Serving {
 public:
  Serving(const std::vector<std::string>& env, const fs::path& output) : output_(output) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const char* exe = std::getenv("ORVIK_EXE");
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
    ::close(err_);
  }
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
        if (line["data"]["connection_state"] == "online" && line["data"]["data"]["state"] == "ready") return true;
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
  fs::path output_;
  std::string pending_;
  pid_t pid_ = -1;
  int err_ = -1;
};

}  // namespace orvik_node_test
