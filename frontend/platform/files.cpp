#include "frontend/platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

bool write_all(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void atomic_write(const std::filesystem::path& target, const std::string& content, bool replace, bool retry,
                  bool inherit_security) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::filesystem::path temp = parent / (".orvik-" + uuid() + ".tmp");

  mode_t mode = inherit_security ? 0666 : 0600;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw Error("IO_ERROR", winerror());
  if (!inherit_security) ::fchmod(fd, 0600);
  if (!write_all(fd, content) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw Error("IO_ERROR", winerror(err));
  }
  ::close(fd);

  auto deadline = std::chrono::steady_clock::now() + (retry ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
  for (;;) {
    int rc = replace ? ::rename(temp.c_str(), target.c_str())
                     : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc == 0) break;
    int err = errno;
    if ((err == EBUSY || err == ETXTBSY || err == EACCES) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::unlink(temp.c_str());
    unsigned number = system_error_number(err);
    throw Error(err == EEXIST && !replace ? "ALREADY_EXISTS" : "IO_ERROR",
                "Cannot publish output; Windows error " + std::to_string(number),
                object({{"path", utf8(target)}, {"windows_error", number}}));
  }
  sync_directory(parent);
}

}  // namespace orvik
