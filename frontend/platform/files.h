// Atomic publication of files and files the front end owns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvik {

// True when something (a file, a directory, a link, even a dangling one) has
// this name. Errors while looking count as nothing there.
bool entry_exists(const std::filesystem::path& path);

// True when the name itself is a symbolic link (not followed). Errors while
// looking count as no link.
bool is_symbolic_link(const std::filesystem::path& path);

// Creates `dir` and its missing parents. Each directory made here is
// owner-only (0700, whatever the umask); existing ones are left as they are.
// Failures throw the file-system library's error.
void create_private_directories(const std::filesystem::path& dir);

// The failure of a file-system library call as the front end reports it:
// a path that is not UTF-8 text is INVALID_ARGUMENT "Path is not valid
// UTF-8"; any other is IO_ERROR worded as the system words its error, with
// the path, and the details "path" and "windows_error".
class Error;
Error file_system_failure(const std::filesystem::filesystem_error& error);

// Writes `content` to a temporary file beside `target`, flushes it, renames it
// over the target and flushes the directory: readers see the old or the new
// file, never a mixture. Temporary files of dead writers in the target's
// directory are removed first. `replace` false only creates (ALREADY_EXISTS
// when the target exists). `retry` retries a busy rename every 10 ms for
// 500 ms. `inherit_security` false gives the file mode 0600.
void atomic_write(const std::filesystem::path& target, const std::string& content, bool replace, bool retry,
                  bool inherit_security);

// Removes the temporary files that atomic_write left in `dir` when its
// process died before the rename. A writer holds a lock on its temporary
// file while it exists, so a live writer's file is never taken; errors leave
// the files in place.
void remove_dead_temporaries(const std::filesystem::path& dir);

// Creates a new file of `size` bytes (mode 0600) without allocating its
// blocks. An existing path fails with IO_ERROR and is left alone; a file
// system without holes in files (FAT, exFAT) fails with NOT_SUPPORTED for a
// non-zero size, leaving the new empty file for the caller to remove.
void create_sparse_file(const std::filesystem::path& path, uint64_t size);

// A text that names one file on one local file system: three unsigned
// decimal numbers joined by "-", the device, the inode number and the
// inode's generation (or birth time) so that a recycled inode number is not
// taken for the same file. Hard links share it. Remote file systems (NFS,
// SMB, 9p) are refused with NOT_SUPPORTED; a file that cannot be opened gives
// MEDIA_IN_USE.
std::string writable_file_identity(const std::filesystem::path& path);

// Deletes the regular file at `path` only if it still has `expected_identity`
// and no other process has it open. The name is never followed when it is a
// link. Errors: MEDIA_IN_USE (cannot be opened, in use, cannot be deleted),
// INVALID_STATE "Cleanup target is not a regular owned file" or "Cleanup
// file identity changed" (nothing is deleted).
void delete_owned_file(const std::filesystem::path& path, const std::string& expected_identity);

// What deletions stopped midway left in `dir`: the files delete_owned_file
// had moved aside and not yet unlinked, removed now. With `identity`, only
// the one with that identity; with an empty one, every such file. Returns
// how many were removed.
int remove_deletion_leftovers(const std::filesystem::path& dir, const std::string& identity);

// Whether `name` is the name delete_owned_file gives a file it moves aside.
bool deletion_leftover_name(const std::string& name);

namespace testing {
// Called by atomic_write between the flushed temporary file and the rename
// when set; lets tests stop a writer at that point.
extern void (*atomic_write_before_rename)();
}  // namespace testing

}  // namespace orvik
