/*
 * Places two sibling folders beside the default data root and reads small files under a byte cap.
 * Only the control folder is checked and created here, and the caller supplies the errors for a
 * wrong file kind and for excess size.
 */
#include "frontend/node/storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"

namespace fs = std::filesystem;

namespace orvik {

fs::path node_private_storage_path() { return default_root().parent_path() / "node-private"; }

fs::path node_control_storage_directory() {
  const fs::path dir = default_root().parent_path() / "node-control";
  try {
    // symlink_status looks at the link itself, so an alias is refused even when it leads to a real
    // directory.
    if (fs::is_symlink(fs::symlink_status(dir))) {
      throw Error("ACCESS_DENIED", "Node control journal cannot be a directory alias");
    }
    create_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    throw file_system_failure(e);
  }
  return dir;
}

bool read_node_file(const fs::path& path, std::uint64_t limit, const Error& not_regular, const Error& too_large,
                    std::string& out) {
  out.clear();
  // O_NONBLOCK keeps a FIFO without a writer from stalling the open, so the fstat below gets to
  // refuse it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) throw not_regular;
    throw io_error(errno, path.string());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw io_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw not_regular;
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large;
  // One byte more than the limit is asked for, so a file that grew after
  // the check is refused too.
  out.resize(static_cast<std::size_t>(limit) + 1);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(errno, path.string());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // With a limit of 10 the buffer holds 11 bytes: reading 11 throws, reading exactly 10 passes.
  if (done > limit) throw too_large;
  out.resize(done);
  return true;
}

}  // namespace orvik
