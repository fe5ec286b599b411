// Helpers shared by the platform tests.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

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
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

}  // namespace orvik_test
