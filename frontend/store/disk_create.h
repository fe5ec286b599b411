// Creation of a machine's disk image files (raw or qcow2) through a
// short-lived auxiliary engine.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class Store;

// The auxiliary engine as disk creation drives it: one machine-protocol
// command at a time, then a bounded wait for the process to end.
class DiskEngine {
 public:
  virtual ~DiskEngine() = default;
  virtual Json::Value command(const std::string& name, const Json::Value& arguments, int timeout_ms) = 0;
  virtual void wait(int timeout_ms) = 0;
};

// Starts the auxiliary engine with a resource directory, engine arguments
// and a log file. The store cannot reach the engine client itself (the
// client lives above it), so the process installs the starter it uses.
using DiskEngineStarter = std::function<std::unique_ptr<DiskEngine>(
    const std::filesystem::path& resource_dir, const std::vector<std::string>& engine_args,
    const std::filesystem::path& log)>;
void set_disk_engine_starter(DiskEngineStarter starter);

// Creates the image `path` of `size` bytes in `format` ("raw" or "qcow2").
// The image is built under a temporary name beside `path` and renamed when
// complete, so `path` never names a half-made image. Errors:
// INVALID_ARGUMENT "Disk size must be sector aligned, 512 bytes..16 TiB",
// "Unsupported disk format"; ALREADY_EXISTS "Disk file already exists";
// IO_ERROR with the engine's job error; OUTCOME_UNKNOWN "Disk creation timed
// out; temporary file retained"; ENGINE_FAILED when no engine is available;
// the engine client's errors pass through.
void create_disk(const Store& store, const std::filesystem::path& path, std::uint64_t size, const std::string& format);

// Nothing when a file of `size` bytes can be made beside `path` (in its
// directory, by this process); else the largest size in whole MiB below it
// that can. Probed with a file of ours in that directory, unnamed where the
// file system can make one, else named beside `path` and removed again.
std::optional<std::uint64_t> largest_file_mib(const std::filesystem::path& path, std::uint64_t size);

}  // namespace orvik
