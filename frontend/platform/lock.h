// Lock files and owner-only permissions.
//
// A process that holds a lock file holds the lock; the kernel releases it when
// the descriptor is closed or the process dies, so a crashed holder never
// leaves a stale lock behind. The lock is an exclusive flock(2) on the file,
// which also excludes a second holder inside the same process.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace orvik {

// Modes of everything the front end creates for itself.
inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyDirectoryMode = 0700;

// Holds the lock file at `path` for the object's lifetime. Missing parent
// directories and the file itself are created (mode 0600). With `wait` the
// attempt is repeated every 20 ms for up to 30 s. Throws Error
// OPERATION_BUSY "Another operation holds this instance lock" while another
// holder has it, IO_ERROR with the system error text when the file cannot be
// opened. The lock file is never deleted.
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, bool wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// True when the lock could be taken at this moment (it is released again at
// once), false when another holder has it. Observers (existing_lock_available)
// are not holders. Creates the file like FileLock.
bool lock_available(const std::filesystem::path& path);

// True when the file does not exist or no one holds it, false while it is
// held. Never creates anything. A path that is a symbolic link, a directory
// or another non-regular file fails with IO_ERROR "Runtime lock must be an
// ordinary file"; other failures with IO_ERROR "Cannot observe runtime lock"
// and details {"windows_error"}.
bool existing_lock_available(const std::filesystem::path& path);
bool existing_lock_available(const char* path);

// Creates `dir` (and missing parents) and makes sure the directory itself is
// a real directory owned by this user with mode 0700, tightening the mode of
// a directory we own. Throws IO_ERROR when the path is a link, belongs to
// another user or cannot be created.
void ensure_private_directory(const std::filesystem::path& dir);

}  // namespace orvik
