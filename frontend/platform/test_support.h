// Helpers shared by the platform tests.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

#include "cmake/test-environment.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"

namespace orvik_test {

// A private directory removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("orvik-platform-test-" + orvik::uuid())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// True when another user may pass through every directory above `path`, as
// the tests that act as another user need. A private temporary folder (a
// TMPDIR inside an owner-only directory) makes those tests meaningless.
inline bool others_can_reach(const std::filesystem::path& path) {
  for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const auto perms = std::filesystem::status(p, ec).permissions();
    if (ec || (perms & std::filesystem::perms::others_exec) == std::filesystem::perms::none) return false;
    if (p == p.root_path()) break;
  }
  return true;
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

// A shell command line's run: its exit code (-1 when it did not exit) and
// all it wrote on standard output and standard error.
struct CommandRun {
  int exit_code = -1;
  std::string output;
};
inline CommandRun run_command(const std::string& line) {
  CommandRun run;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Connects a Unix stream socket to `path`, reaching long paths through the
// directory's descriptor. Returns the socket or -1 with errno set.
inline int connect_unix(const std::string& path) {
  std::filesystem::path p(path);
  int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string target = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, target.c_str(), sizeof addr.sun_path - 1);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(dir);
  if (rc != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The parent process id of `pid` read from /proc, or -1 when there is no
// such process.
inline pid_t parent_pid_of(pid_t pid) {
  const std::string stat = orvik_test_proc_text(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return -1;
  // After the command name: state, then the parent.
  size_t start = stat.find(' ', close + 2);
  if (start == std::string::npos) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + start + 1, nullptr, 10));
}

// Sends `sig` to `pid` only when it names one process that is neither this
// one nor init (0 and negative numbers name whole process groups) and, when
// `parent` is not -1, whose parent is `parent`. Returns false and sends
// nothing otherwise: a test never signals a process it has not checked.
inline bool signal_checked(pid_t pid, int sig, pid_t parent) {
  if (pid <= 1 || pid == ::getpid()) return false;
  if (parent != -1 && parent_pid_of(pid) != parent) return false;
  return ::kill(pid, sig) == 0;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = ::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// The random draws of a seeded fuzz round.
struct FuzzRandom {
  std::mt19937_64 engine;
  explicit FuzzRandom(std::uint64_t seed) : engine(seed) {}
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : engine() % n; }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  std::string pick(std::initializer_list<const char*> items) { return *(items.begin() + below(items.size())); }
};

// Runs `round` with one seed after another: only the seed in
// ORVIK_<NAME>_FUZZ_SEED when it is set, else `rounds` seeds from 1, and
// new seeds on until ORVIK_<NAME>_FUZZ_SECONDS have passed. Stops at the
// first failure; the number of rounds run.
inline std::uint64_t fuzz_seeds(const std::string& name, const std::function<void(std::uint64_t)>& round,
                                int rounds) {
  if (const char* s = std::getenv(("ORVIK_" + name + "_FUZZ_SEED").c_str())) {
    round(std::strtoull(s, nullptr, 10));
    return 1;
  }
  int seconds = 0;
  if (const char* s = std::getenv(("ORVIK_" + name + "_FUZZ_SECONDS").c_str())) seconds = std::atoi(s);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t seed = 1;
  do {
    for (int i = 0; i < rounds; ++i) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      round(seed++);
      if (::testing::Test::HasFailure()) return seed - 1;
    }
  } while (std::chrono::steady_clock::now() < end);
  return seed - 1;
}

// Lower-case hexadecimal of bytes, and back.
inline std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace orvik_test
