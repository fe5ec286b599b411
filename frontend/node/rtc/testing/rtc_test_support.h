// Test helpers of the WebRTC peer: a private network namespace for the test
// process, and an outside peer (a Python program) driven through JSON lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/node/rtc/peer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik_test {

// The orvik::Error an action throws; code "NONE" when it throws none.
inline orvik::Error failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const orvik::Error& e) {
    return e;
  }
  return orvik::Error("NONE", "no error");
}

// The action fails with this code and message (GoogleTest).
#define EXPECT_FAILS(action, code_, message_)                             \
  do {                                                                    \
    const orvik::Error e_ = orvik_test::failure_of([&] { action; });      \
    EXPECT_EQ(e_.code, code_);                                            \
    EXPECT_EQ(std::string(e_.what()), message_);                          \
  } while (0)

// Moves the calling process (before it starts threads) into a network
// namespace of its own: lo up, a veth pair 10.231.N.1/30 and 10.231.N.2/30.
// The namespace goes with the process, also when it is killed; it has no IPv6. Empty on
// success, else the reason to skip.
inline std::string private_network(int n = 1) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("a network namespace could not be made (unshare: ") + std::strerror(errno) +
           "; it needs CAP_SYS_ADMIN)";
  }
  const std::string net = "10.231." + std::to_string(n) + ".";
  const std::string script = "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && ip link set lo up && ip link add rtc-a type veth peer name rtc-b && ip addr add " +
                             net + "1/30 dev rtc-a && ip addr add " + net +
                             "2/30 dev rtc-b && ip link set rtc-a up && ip link set rtc-b up";
  if (std::system(script.c_str()) != 0) return "could not set up the veth pair";
  return {};
}

// The far end (rtc-b) of private_network(n) as a network of its own for a
// child process, the second computer: made before the fork; the child calls
// enter() (a new network namespace, then rtc-b there as 10.231.N.2/30, lo
// up, no IPv6) while the parent calls hand_over(child), which moves rtc-b.
class FarNetwork {
 public:
  explicit FarNetwork(int n) : n_(n) {
    if (::pipe2(entered_, O_CLOEXEC) != 0 || ::pipe2(moved_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~FarNetwork() {
    for (int fd : {entered_[0], entered_[1], moved_[0], moved_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  FarNetwork(const FarNetwork&) = delete;
  FarNetwork& operator=(const FarNetwork&) = delete;

  // The test's end of the pair, as the far network reaches it.
  std::string near_address() const { return "10.231." + std::to_string(n_) + ".1"; }

  void enter() {
    ::close(moved_[1]);  // a parent gone ends the wait below
    moved_[1] = -1;
    if (::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed");
    char c = 1;
    if (::write(entered_[1], &c, 1) != 1 || ::read(moved_[0], &c, 1) != 1) throw std::runtime_error("no hand-over");
    const std::string script =
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && ip link set lo up && "
        "ip addr add 10.231." + std::to_string(n_) + ".2/30 dev rtc-b && ip link set rtc-b up";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("could not set up the far end");
  }
  void hand_over(pid_t child) {
    ::close(entered_[1]);  // a child gone ends the wait below
    entered_[1] = -1;
    char c = 0;
    if (::read(entered_[0], &c, 1) != 1) throw std::runtime_error("the child made no network");
    const std::string move = "ip link set rtc-b netns " + std::to_string(child);
    if (std::system(move.c_str()) != 0) throw std::runtime_error("could not move rtc-b");
    if (::write(moved_[1], &c, 1) != 1) throw std::runtime_error("no hand-over");
  }

 private:
  int n_;
  int entered_[2] = {-1, -1};
  int moved_[2] = {-1, -1};
};

// A child program with pipes on its standard input and output; killed with
// the test (parent-death signal) and on destruction.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Program() {
    if (input_ >= 0) ::close(input_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }
  void write(const Json::Value& value) {
    const std::string text = orvik::encode(value) + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to the outside peer failed");
    }
  }
  // The next line as JSON; null when none arrives within `timeout_ms` or
  // the program ended.
  Json::Value line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return orvik::decode(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json::Value();
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return Json::Value();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The next line that is an event named `event` (signals in between go to
  // `signals`).
  Json::Value event(const std::string& event, int timeout_ms, Json::Value* signals = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json::Value();
      Json::Value v = line(static_cast<int>(left.count()));
      if (v.isNull()) return v;
      if (v["event"] == event) return v;
      if (signals && v.isMember("type")) signals->append(v);
    }
  }
  // SIGTERM, then waits for the program to end.
  void stop() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  void close_input() {
    ::close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
};

// Carries signals both ways between our peer and the outside one until our
// channel opens (true) or 20 s pass (false). Events of the outside peer are
// appended to `events`; the peer's own failures pass.
inline bool carry_signals(orvik::NodeRtcPeer& peer, Program& outside, Json::Value& events) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json::Value& signal : peer.take_signals()) outside.write(signal);
    if (peer.ready()) return true;
    Json::Value line = outside.line(50);
    if (line.isMember("type")) {
      peer.apply_signal(line);
    } else if (line.isMember("event")) {
      events.append(line);
    }
  }
  return false;
}

// The output of a shell command line.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace orvik_test
