// Helpers of the forms tests: a private per-user home for this process and
// for the built executable, runs of `orvik` and of Debian tools, and the
// error an action throws.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cmake/test-environment.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik_forms_test {

using Words = std::vector<std::string>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The error an action throws; code "" when it throws none.
inline orvik::Error error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const orvik::Error& e) {
    return e;
  }
  return orvik::Error("", "");
}

// Runs argv (argv[0] a full path) with `env`, standard input from `input`
// (closed after writing), and collects both outputs.
inline Outcome spawn(const Words& argv, const Words& env, const std::string& input = "") {
  Outcome r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  // Ended with the test program when it is killed.
  std::string test_home = orvik_test_home_entry();
  cenv.push_back(test_home.data());
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
  }
  close(in[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A private home: HOME, LOCALAPPDATA and XDG_* of this process and of every
// program it starts point into one temporary directory, removed at the end.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/orvik-forms-test-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    base_ = tmpl;
    for (const char* d : {"home", "local", "data", "config", "cache", "state", "runtime"}) {
      std::filesystem::create_directories(base_ / d);
    }
    std::filesystem::permissions(base_ / "runtime", std::filesystem::perms::owner_all);
    env_ = {"HOME=" + (base_ / "home").string(),
            "LOCALAPPDATA=" + (base_ / "local").string(),
            "XDG_DATA_HOME=" + (base_ / "data").string(),
            "XDG_CONFIG_HOME=" + (base_ / "config").string(),
            "XDG_CACHE_HOME=" + (base_ / "cache").string(),
            "XDG_STATE_HOME=" + (base_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (base_ / "runtime").string(),
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "LANG=C.UTF-8"};
    for (const std::string& e : env_) {
      const std::size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    const char* exe = std::getenv("ORVIK_EXE");
    exe_ = exe ? exe : "";
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path root() const { return base_ / "root"; }
  const Words& env() const { return env_; }
  const std::string& exe() const { return exe_; }

  // `orvik --root ROOT WORDS...`.
  Outcome orvik(const Words& words) const {
    Words argv = {exe_, "--root", root().string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return spawn(argv, env_);
  }
  // The envelope of `orvik --root ROOT WORDS...`.
  Json::Value envelope(const Words& words) const {
    Outcome r = orvik(words);
    try {
      return orvik::decode(r.out);
    } catch (const orvik::Error&) {
      ADD_FAILURE() << "not an envelope: " << r.out << r.err;
      return Json::Value();
    }
  }
  // The data of a command that must succeed.
  Json::Value data(const Words& words) const {
    Json::Value e = envelope(words);
    EXPECT_TRUE(e["ok"].asBool()) << orvik::encode(e);
    return e["data"];
  }
  // Powers the machine off when it runs and waits until its supervisor has
  // ended (it holds the runtime lock until then), so that nothing writes
  // into the home after the test removed it.
  void stop(const std::string& name, const std::string& vm_id) const {
    if (envelope({"show", name})["data"]["runtime"]["state"] == "running") orvik({"poweroff", name});
    try {
      orvik::FileLock ended(root() / "vms" / vm_id / "runtime.lock", /*wait=*/true);
    } catch (const orvik::Error&) {
    }
  }
  // A tool from /usr/bin with arguments.
  Outcome tool(const Words& argv, const std::string& input = "") const { return spawn(argv, env_, input); }

 private:
  std::filesystem::path base_;
  Words env_;
  std::string exe_;
};

// A process that holds a lock file with flock(1) until the object ends
// (closing its standard input ends it). The constructor returns once the
// lock is held.
class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& file) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/flock", "flock", "-n", file.c_str(), "/bin/sh", "-c", "echo held; exec cat", (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    char c = 0;
    held_ = read(out[0], &c, 1) == 1 && c == 'h';
    close(out[0]);
  }
  ~FlockHolder() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

}  // namespace orvik_forms_test

namespace orvik_forms_test {

// The window layer's run callback over the built executable in another
// process: "--root" and the root in front, the data back, a failed command
// thrown with its code, message and details. Every line is recorded.
inline std::function<Json::Value(std::vector<std::string>)> process_runner(const Home& home,
                                                                          std::vector<Words>* lines = nullptr) {
  return [&home, lines](std::vector<std::string> argv) {
    if (lines) lines->push_back(argv);
    Json::Value envelope = home.envelope(argv);
    if (envelope["ok"].asBool()) return envelope["data"];
    const Json::Value& error = envelope["error"];
    throw orvik::Error(error["code"].asString(), error["message"].asString(),
                       error["details"].isNull() ? Json::Value(Json::objectValue) : error["details"]);
  };
}

}  // namespace orvik_forms_test
