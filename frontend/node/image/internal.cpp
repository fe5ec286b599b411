#include "frontend/node/image/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/ids.h"

namespace orvik::node_image {

bool unsigned_integer(const Json::Value& value) {
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}

bool text(const Json::Value& value, const char* pattern) {
  return value.isString() && full_match(value.asString(), pattern);
}

bool same_members(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!value.isObject() || value.size() != names.size()) return false;
  for (const char* name : names) {
    if (!value.isMember(name)) return false;
  }
  return true;
}

bool sha(const Json::Value& value) {
  if (!value.isString() || value.asString().size() != 64) return false;
  for (const char c : value.asString()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool request_id_text(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  for (const char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

bool read_file(const std::filesystem::path& path, std::uint64_t limit, bool exact, const std::string& code,
               const std::string& message, std::string& out) {
  out.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return false;
    throw Error(code, message);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) > limit || (exact && static_cast<std::uint64_t>(st.st_size) != limit)) {
    throw Error(code, message);
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error(code, message);
    done += static_cast<std::size_t>(n);
  }
  char extra = 0;
  ssize_t n = 0;
  do {
    n = ::read(file.get(), &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 0) throw Error(code, message);
  return true;
}

bool available_bytes(const std::filesystem::path& path, std::uint64_t& bytes) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  const unsigned __int128 total = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  bytes = total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
  return true;
}

char entry_type(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : 'o';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISREG(st.st_mode)) return 'f';
  return 'o';
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace orvik::node_image
