#include "frontend/platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

constexpr auto kLockWait = std::chrono::seconds(30);
constexpr auto kLockStep = std::chrono::milliseconds(20);

// How long attempts go on while only observers hold a lock (each holds it
// for an instant, but may be descheduled meanwhile), and their step.
constexpr auto kObserverWait = std::chrono::milliseconds(500);
constexpr auto kObserverStep = std::chrono::milliseconds(1);

// Opens the lock file and tries the exclusive lock once. Returns the held
// descriptor, -1 when another holder has it; throws on any other failure.
// Holders lock exclusively; existing_lock_available observes a lock by
// holding it shared for an instant. An attempt that fails while the lock can
// be had shared met only such observers, so it is made again rather than
// reporting a holder that does not exist.
int try_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, kOwnerOnlyFileMode);
  if (fd < 0) throw Error("IO_ERROR", system_error_text());
  const auto observers_deadline = std::chrono::steady_clock::now() + kObserverWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < observers_deadline) {
      int shared;
      do {
        shared = ::flock(fd, LOCK_SH | LOCK_NB);
      } while (shared != 0 && errno == EINTR);
      if (shared == 0) {
        ::flock(fd, LOCK_UN);
        std::this_thread::sleep_for(kObserverStep);
        continue;
      }
    }
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    throw Error("IO_ERROR", system_error_text(err));
  }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, bool wait) {
  if (path.has_parent_path()) create_private_directories(path.parent_path());
  auto deadline = std::chrono::steady_clock::now() + (wait ? std::chrono::nanoseconds(kLockWait) : std::chrono::nanoseconds(0));
  for (;;) {
    fd_ = try_lock(path);
    if (fd_ >= 0) return;
    if (!wait || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLockStep);  // resumes after a signal
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  throw Error("OPERATION_BUSY", "Another operation holds this instance lock");
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool lock_available(const std::filesystem::path& path) {
  try {
    FileLock lock(path, false);
    return true;
  } catch (const Error& e) {
    if (e.code != "OPERATION_BUSY") throw;
  }
  // Refused: by a holder, or by observers that kept it shared through every
  // attempt. Only a holder keeps a shared lock out.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw Error("IO_ERROR", system_error_text());
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == EWOULDBLOCK) return false;
  throw Error("IO_ERROR", system_error_text(err));
}

bool existing_lock_available(const std::filesystem::path& path) { return existing_lock_available(path.c_str()); }

bool existing_lock_available(const char* path) {
  // O_NOFOLLOW opens a link itself (and fails), never its target; O_NONBLOCK
  // keeps a FIFO from blocking the probe.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return true;
    if (err == ELOOP) throw Error("IO_ERROR", "Runtime lock must be an ordinary file");
    throw Error("IO_ERROR", "Cannot observe runtime lock", object({{"windows_error", system_error_number(err)}}));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("IO_ERROR", "Runtime lock must be an ordinary file");
  }
  // A shared lock succeeds exactly while no one holds the exclusive one. Two
  // probes share it without disturbing each other.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == EWOULDBLOCK) return false;
  throw Error("IO_ERROR", "Cannot observe runtime lock", object({{"windows_error", system_error_number(err)}}));
}

void ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kOwnerOnlyDirectoryMode) != 0 && errno != EEXIST) {
    if (errno != ENOENT) throw Error("IO_ERROR", system_error_text());
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), kOwnerOnlyDirectoryMode) != 0 && errno != EEXIST) throw Error("IO_ERROR", system_error_text());
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error("IO_ERROR", system_error_text());
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  if (rc == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    rc = ::fchmod(fd, kOwnerOnlyDirectoryMode);
    err = errno;
  }
  ::close(fd);
  if (rc != 0) throw Error("IO_ERROR", system_error_text(err));
  if (st.st_uid != ::geteuid()) throw Error("IO_ERROR", system_error_text(EACCES));
}

}  // namespace orvik
