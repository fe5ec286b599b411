// Disk image creation: checks, a temporary file beside the final path, the
// auxiliary engine's formatting job, and the final rename.
#include "frontend/store/disk_create.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

constexpr std::uint64_t kMaxDiskBytes = 17592186044416ull;  // 16 TiB
constexpr std::uint64_t kMib = 1048576;
constexpr int kCommandTimeoutMs = 15000;
constexpr int kExitWaitMs = 5000;
constexpr auto kJobDeadline = std::chrono::seconds(60);

std::mutex starter_mutex;
DiskEngineStarter installed_starter;

DiskEngineStarter starter() {
  std::lock_guard<std::mutex> guard(starter_mutex);
  return installed_starter;
}

// Gives the finished image its final name without ever replacing a file that
// appeared there while the image was being built. File systems without
// RENAME_NOREPLACE get the same guarantee from link(), which never replaces.
void publish(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if ((err == EINVAL || err == ENOSYS) && ::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return;
  }
  if (err == EINVAL || err == ENOSYS) err = errno;
  throw fs::filesystem_error("Cannot give the disk image its final name", from, to,
                             std::error_code(err, std::generic_category()));
}

// The largest size, in whole MiB below `size`, that the file `fd` (a file
// of ours, left empty) may have; `size` itself does not fit. Probed, since
// neither the file system nor the process's own file size limit can be
// asked directly.
std::uint64_t largest_mib_of(int fd, std::uint64_t size) {
  std::uint64_t fits = 0;
  std::uint64_t fails = size / kMib + (size % kMib != 0);
  while (fails - fits > 1) {
    const std::uint64_t middle = fits + (fails - fits) / 2;
    if (::ftruncate(fd, static_cast<off_t>(middle * kMib)) == 0) {
      fits = middle;
    } else {
      fails = middle;
    }
  }
  ::ftruncate(fd, 0);
  return fits;
}

// Refuses a raw image of `size` bytes where no file of that size can be
// made, before anything is created: the answer names the largest size that
// can be.
void check_file_size_limit(const fs::path& path, std::uint64_t size) {
  const std::optional<std::uint64_t> limit = largest_file_mib(path, size);
  if (!limit) return;
  const std::uint64_t largest = *limit;
  throw Error("INVALID_ARGUMENT",
              "Disk size exceeds the largest file that can be made in " + utf8(path.parent_path()) + " (" +
                  std::to_string(largest) + " MiB); choose at most " + std::to_string(largest) +
                  " MiB or the qcow2 format",
              object({{"path", utf8(path.parent_path())},
                      {"limit_mib", Json::Value(Json::UInt64(largest))},
                      {"requested_bytes", Json::Value(Json::UInt64(size))}}));
}

}  // namespace

std::optional<std::uint64_t> largest_file_mib(const fs::path& path, std::uint64_t size) {
  // A file without a name changes nothing in the directory, where the file
  // system offers one; else a named one beside `path`, removed again.
  const fs::path probe = fs::path(path).concat("." + uuid() + ".probe");
  int fd = ::open(path.parent_path().c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  bool named = false;
  if (fd < 0) {
    fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw io_error(errno, utf8(probe));
    named = true;
  }
  // Past the largest offset a file can have at all, no file system can.
  const bool fits = size <= static_cast<std::uint64_t>(INT64_MAX) && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  const int err = size <= static_cast<std::uint64_t>(INT64_MAX) ? errno : EFBIG;
  std::uint64_t largest = 0;
  if (!fits && err == EFBIG) largest = largest_mib_of(fd, std::min<std::uint64_t>(size, INT64_MAX));
  ::close(fd);
  if (named) ::unlink(probe.c_str());
  if (fits || err != EFBIG) return std::nullopt;
  return largest;
}

void set_disk_engine_starter(DiskEngineStarter value) {
  std::lock_guard<std::mutex> guard(starter_mutex);
  installed_starter = std::move(value);
}

void create_disk(const Store& store, const fs::path& path, std::uint64_t size, const std::string& format) {
  if (size < 512 || size > kMaxDiskBytes || size % 512 != 0) {
    throw Error("INVALID_ARGUMENT", "Disk size must be sector aligned, 512 bytes..16 TiB");
  }
  if (format != "raw" && format != "qcow2") throw Error("INVALID_ARGUMENT", "Unsupported disk format");
  const fs::file_status status = fs::status(path);  // a failure to test the path throws
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::none) {
    throw Error("ALREADY_EXISTS", "Disk file already exists");
  }
  store::create_private_directories(path.parent_path());
  if (format == "raw") check_file_size_limit(path, size);
  const fs::path temporary = fs::path(path).concat("." + uuid() + ".creating");

  const DiskEngineStarter start = starter();
  if (!start) throw Error("ENGINE_FAILED", "Disk creation engine is not available in this process");
  std::unique_ptr<DiskEngine> engine = start(store.root / "resources", {"-machine", "none", "-nodefaults", "-nic", "none", "-S"},
                                             store.root / "logs" / "disk-create.log");

  // A creation that fails leaves no half-made image behind: the temporary
  // file is named by nothing else. Only a job that may still be writing it
  // (the time-out) keeps it, as its answer says.
  struct Temporary {
    const fs::path& path;
    bool keep = false;
    ~Temporary() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{temporary};
  create_sparse_file(temporary, format == "raw" ? size : 0);
  if (format == "qcow2") {
    engine->command("blockdev-add", object({{"driver", "file"}, {"node-name", "new-file"}, {"filename", utf8(temporary)}}),
                    kCommandTimeoutMs);
    const std::string job = "job-" + uuid();
    engine->command("blockdev-create",
                    object({{"job-id", job},
                            {"options", object({{"driver", "qcow2"},
                                                {"file", "new-file"},
                                                {"size", Json::Value(Json::UInt64(size))},
                                                {"version", "v3"}})}}),
                    kCommandTimeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + kJobDeadline;
    bool concluded = false;
    while (!concluded && std::chrono::steady_clock::now() < deadline) {
      const Json::Value jobs = engine->command("query-jobs", Json::Value(Json::objectValue), kCommandTimeoutMs);
      if (jobs.isArray()) {
        for (const Json::Value& entry : jobs) {
          if (!entry.isObject() || entry["id"] != Json::Value(job) || entry["status"] != Json::Value("concluded")) {
            continue;
          }
          if (entry.isMember("error")) {
            const Json::Value& error = entry["error"];
            throw Error("IO_ERROR", error.isString() ? error.asString() : encode(error));
          }
          engine->command("job-dismiss", object({{"id", job}}), kCommandTimeoutMs);
          engine->command("blockdev-del", object({{"node-name", "new-file"}}), kCommandTimeoutMs);
          concluded = true;
          break;
        }
      }
      if (!concluded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!concluded) {
      guard.keep = true;
      throw Error("OUTCOME_UNKNOWN", "Disk creation timed out; temporary file retained");
    }
  }
  engine->command("quit", Json::Value(Json::objectValue), kCommandTimeoutMs);
  engine->wait(kExitWaitMs);
  publish(temporary, path);
  guard.keep = true;
  engine.reset();
}

}  // namespace orvik
