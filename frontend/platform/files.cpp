#include "frontend/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik {

namespace testing {
void (*atomic_write_before_rename)() = nullptr;
}  // namespace testing

namespace {

// File-system magic numbers (statfs f_type).
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kV9fsMagic = 0x01021997;
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;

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

// Renames without replacing. File systems without RENAME_NOREPLACE get the
// same guarantee from link(), which never replaces, followed by unlink().
int rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

bool remote_file_system(long type) {
  return type == kNfsMagic || type == kSmbMagic || type == kCifsMagic || type == kSmb2Magic || type == kV9fsMagic;
}

// The inode's generation number where the file system keeps one, else its
// birth time in nanoseconds, else 0: whatever tells a recycled inode number
// from the file that had it before.
uint64_t inode_generation(int fd) {
  long generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0 && generation != 0) {
    return static_cast<uint32_t>(generation);
  }
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    return static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
  }
  return 0;
}

std::string identity_of(int fd, const struct stat& st) {
  return std::to_string(static_cast<uint64_t>(st.st_dev)) + "-" + std::to_string(static_cast<uint64_t>(st.st_ino)) +
         "-" + std::to_string(inode_generation(fd));
}

}  // namespace

void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_private_directories(parent);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken some of the owner's access away.
    if (::chmod(dir.c_str(), 0700) == 0) return;
  } else if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) {
    return;  // made by someone else in the meantime
  }
  const int err = errno == EEXIST ? ENOTDIR : errno;
  throw std::filesystem::filesystem_error("cannot create directory", dir, std::error_code(err, std::generic_category()));
}

Error file_system_failure(const std::filesystem::filesystem_error& error) {
  const int err = error.code().category() == std::generic_category() || error.code().category() == std::system_category()
                      ? error.code().value()
                      : EIO;
  if (err == EILSEQ) return Error("INVALID_ARGUMENT", "Path is not valid UTF-8");
  Json::Value details(Json::objectValue);
  const std::string& path = error.path1().native();
  if (!path.empty() && valid_utf8(path)) return io_error(err, path);
  details["windows_error"] = system_error_number(err);
  return Error("IO_ERROR", system_error_text(err), details);
}

namespace {

// ".orvik-" + 32 lower-case hexadecimal digits + ".tmp": the temporary name
// of atomic_write and nothing else.
bool temporary_name(const char* name) {
  const std::string_view text(name);
  constexpr std::string_view prefix = ".orvik-", suffix = ".tmp";
  if (text.size() != prefix.size() + 32 + suffix.size()) return false;
  if (text.substr(0, prefix.size()) != prefix || text.substr(text.size() - suffix.size()) != suffix) return false;
  for (char c : text.substr(prefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// True when `name` in `dir` is still the file open as `fd`.
bool name_is(int dir, const char* name, int fd) {
  struct stat by_name {}, open {};
  return ::fstatat(dir, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         by_name.st_dev == open.st_dev && by_name.st_ino == open.st_ino;
}

// Creates the temporary file `parent`/.orvik-<uuid>.tmp and returns it open
// for writing, exclusively locked (flock) by this open file: the lock lives
// as long as the writer and tells the sweep below that it is still at work.
// A name that a sweep removed between the creation and the lock is given up
// for a new one.
int create_locked_temporary(const std::filesystem::path& parent, mode_t mode, std::filesystem::path& temp) {
  for (;;) {
    temp = parent / (".orvik-" + uuid() + ".tmp");
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw io_error(errno, utf8(parent));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      throw io_error(err, utf8(parent));
    }
    if (name_is(AT_FDCWD, temp.c_str(), fd.get())) return fd.release();
  }
}

}  // namespace

void remove_dead_temporaries(const std::filesystem::path& dir) {
  UniqueFd handle(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0) return;
  DIR* listing = ::fdopendir(::dup(handle.get()));
  if (listing == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (temporary_name(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : candidates) {
    UniqueFd file(::openat(handle.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) continue;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer holds its lock from before it writes until after its rename:
    // a lock that can be had belongs to a writer that is gone.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (name_is(handle.get(), name.c_str(), file.get())) ::unlinkat(handle.get(), name.c_str(), 0);
  }
}

void atomic_write(const std::filesystem::path& target, const std::string& content, bool replace, bool retry,
                  bool inherit_security) {
  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    // Our own folders are owner-only; a file published with the directory's
    // default security goes where the caller chose, made as any other.
    try {
      if (inherit_security) {
        std::filesystem::create_directories(parent);
      } else {
        create_private_directories(parent);
      }
    } catch (const std::filesystem::filesystem_error& error) {
      throw file_system_failure(error);
    }
  }
  // What writers killed before their rename left here goes first.
  remove_dead_temporaries(parent);

  std::filesystem::path temp;
  mode_t mode = inherit_security ? 0666 : kOwnerOnlyFileMode;
  // The descriptor, and with it the lock, is kept until the temporary name
  // is gone: renamed over the target or removed after a failure.
  UniqueFd fd(create_locked_temporary(parent, mode, temp));
  if ((!inherit_security && ::fchmod(fd.get(), kOwnerOnlyFileMode) != 0) || !write_all(fd.get(), content) ||
      ::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw io_error(err, utf8(target));
  }
  if (testing::atomic_write_before_rename != nullptr) testing::atomic_write_before_rename();

  auto deadline = std::chrono::steady_clock::now() + (retry ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
  for (;;) {
    int rc = replace ? ::rename(temp.c_str(), target.c_str()) : rename_noreplace(temp.c_str(), target.c_str());
    if (rc == 0) break;
    int err = errno;
    if ((err == EBUSY || err == ETXTBSY || err == EACCES) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::unlink(temp.c_str());
    unsigned number = system_error_number(err);
    throw Error(err == EEXIST && !replace ? "ALREADY_EXISTS" : "IO_ERROR",
                "Cannot publish output; " + system_error_text(err) + ": " + utf8(target),
                object({{"path", utf8(target)}, {"windows_error", number}}));
  }
  sync_directory(parent);
}

void create_sparse_file(const std::filesystem::path& path, uint64_t size) {
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode));
  if (file.get() < 0) throw Error("IO_ERROR", system_error_text());
  if (::fchmod(file.get(), kOwnerOnlyFileMode) != 0) throw Error("IO_ERROR", system_error_text());
  if (size != 0) {
    struct statfs fs {};
    if (::fstatfs(file.get(), &fs) != 0 || fs.f_type == kMsdosMagic || fs.f_type == kExfatMagic) {
      throw Error("NOT_SUPPORTED", "Target filesystem does not support sparse disk creation");
    }
  }
  if (size > static_cast<uint64_t>(INT64_MAX)) throw Error("IO_ERROR", system_error_text(EFBIG));
  // Extending with ftruncate leaves a hole: no block is allocated.
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0 || ::fsync(file.get()) != 0) {
    throw Error("IO_ERROR", system_error_text());
  }
}

std::string writable_file_identity(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    throw Error("MEDIA_IN_USE", "Cannot open writable image for ownership verification");
  }
  struct statfs fs {};
  if (::fstatfs(file.get(), &fs) != 0 || remote_file_system(fs.f_type)) {
    throw Error("NOT_SUPPORTED", "Writable images require a local filesystem with stable file identity");
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw Error("NOT_SUPPORTED", "Cannot establish stable image identity");
  if (S_ISDIR(st.st_mode)) {
    throw Error("MEDIA_IN_USE", "Cannot open writable image for ownership verification");
  }
  return identity_of(file.get(), st);
}

void delete_owned_file(const std::filesystem::path& path, const std::string& expected_identity) {
  const Error cannot_open("MEDIA_IN_USE", "Owned file cannot be opened exclusively for deletion");
  const Error not_regular("INVALID_STATE", "Cleanup target is not a regular owned file");
  const Error changed("INVALID_STATE", "Cleanup file identity changed");
  const Error cannot_delete("MEDIA_IN_USE", "Owned file remains open or cannot be deleted");

  std::filesystem::path parent = path.parent_path();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") throw not_regular;
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw cannot_open;
  // The name itself is opened, never a link's target.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ELOOP) throw not_regular;
    throw cannot_open;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw not_regular;
  if (identity_of(file.get(), st) != expected_identity) throw changed;

  // A write lease is granted only while no other descriptor has the file
  // open: that is how a file still in use is told apart. File systems that
  // give no leases (or files of another owner) go without the check.
  bool leased = ::fcntl(file.get(), F_SETLEASE, F_WRLCK) == 0;
  if (!leased && (errno == EAGAIN || errno == EBUSY)) throw cannot_open;
  struct Unlease {
    int fd;
    bool leased;
    ~Unlease() {
      if (leased) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  } unlease{file.get(), leased};

  // Move the name aside first: the rename takes whatever is under the name at
  // that instant, and the inode check below then proves it is the file just
  // verified before anything is deleted.
  std::string aside = ".orvik-" + uuid() + ".del";
  if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) != 0) throw cannot_delete;
  struct stat moved {};
  if (::fstatat(dir.get(), aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_dev != st.st_dev ||
      moved.st_ino != st.st_ino) {
    ::renameat2(dir.get(), aside.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
    throw changed;
  }
  if (::unlinkat(dir.get(), aside.c_str(), 0) != 0) {
    ::renameat2(dir.get(), aside.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE);
    throw cannot_delete;
  }
  ::fsync(dir.get());
}

bool deletion_leftover_name(const std::string& name) {
  if (name.size() != 7 + 32 + 4 || name.compare(0, 7, ".orvik-") != 0 || name.compare(39, 4, ".del") != 0) return false;
  for (std::size_t i = 7; i < 39; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int remove_deletion_leftovers(const std::filesystem::path& dir, const std::string& identity) {
  int removed = 0;
  UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!deletion_leftover_name(name)) continue;
    UniqueFd file(::openat(directory.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!identity.empty() && identity_of(file.get(), st) != identity) continue;
    if (::unlinkat(directory.get(), name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) ::fsync(directory.get());
  return removed;
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool is_symbolic_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace orvik
