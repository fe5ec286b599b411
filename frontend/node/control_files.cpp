#include "frontend/node/control_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"

namespace orvik {

std::filesystem::path node_control_path() { return default_root().parent_path() / "node-control"; }

bool read_control_file(const std::filesystem::path& path, std::size_t limit, Json::Value& out, void (*invalid)()) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) invalid();
    throw Error("IO_ERROR", "Cannot read node control file " + path.string() + ": " + system_error_text(),
                object({{"path", path.string()}, {"windows_error", system_error_number(errno)}}));
  }
  std::string text;
  struct stat st {};
  bool bad = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit;
  if (!bad) {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > limit) break;
    }
    bad = n < 0 || text.size() > limit;
  }
  ::close(fd);
  if (bad) invalid();
  out = decode(text);
  return true;
}

}  // namespace orvik
