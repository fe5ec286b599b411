// Firmware preparation: the pinned bundle in the data root's resources/ and a
// UEFI machine's own variable store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"
#include "system/firmware.h"

namespace fs = std::filesystem;

namespace orvik {

namespace store {

// Makes sure the firmware a machine is pinned to exists and is intact before the engine starts.
// The built-in bundle is written out from the program; any other bundle is only checked, with the
// bundle identifier vouching for the manifest and the manifest for each asset's size and hash. A
// UEFI machine then gets its own variable store, copied once from a template in that bundle.
// Bounded reads keep a damaged cache from filling memory.
std::string read_bounded_file(const fs::path& path, std::uint64_t limit) {
  const Error missing("RESOURCE_MISSING", "Pinned firmware asset is missing or too large");
  // O_NONBLOCK keeps the open from hanging on a FIFO; such a file is then turned away by the
  // regular-file test.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) throw missing;
  const int fd = file.get();
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read next, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) throw missing;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the expected size means the file shrank after fstat, which counts as a
    // failure instead of returning a string padded with zeros.
    if (n <= 0) throw missing;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace store

void prepare_firmware(const Store& store, const Json::Value& config) {
  const std::string bundle = config["firmware"]["bundle"].asString();
  const fs::path directory = store.root / "resources" / bundle;
  // weakly_canonical also accepts a path that does not exist yet, as on first use. A link in any
  // component makes the two differ, so store.root itself has to be canonical.
  if (fs::weakly_canonical(directory) != directory) {
    throw Error("INVALID_STATE", "Firmware cache must not be a redirected directory");
  }
  if (bundle == orvik_firmware_bundle()) {
    if (orvik_prepare_resources(utf8(directory).c_str()) != 0) {
      throw Error("IO_ERROR", "Could not prepare embedded firmware");
    }
  } else {
    const fs::path manifest_path = directory / "manifest.json";
    if (!fs::is_regular_file(manifest_path)) {
      throw Error("RESOURCE_MISSING", "Pinned firmware bundle manifest is unavailable; it will not be silently upgraded");
    }
    std::string manifest_text = store::read_bounded_file(manifest_path, 65536);
    if (digest(manifest_text) != bundle) throw Error("RESOURCE_CORRUPT", "Pinned firmware manifest hash mismatch");
    Json::Value manifest = decode(manifest_text);
    if (!manifest.isArray() || manifest.size() > 128) throw Error("INVALID_ARGUMENT", "Invalid firmware manifest");
    for (const Json::Value& entry : manifest) {
      // Indexing a value that is not an object would throw inside the JSON library, so such an
      // entry becomes null and fails the name test below.
      const Json::Value& name_value = entry.isObject() ? entry["name"] : Json::Value::nullSingleton();
      std::string name = name_value.isString() ? name_value.asString() : std::string();
      fs::path name_path(name);
      // A name with a separator differs from its own filename: a/b.bin gives b.bin. The names .
      // and .. equal theirs and need their own tests.
      if (name.empty() || name_path.filename() != name_path || name == ".." || name == ".") {
        throw Error("RESOURCE_CORRUPT", "Invalid firmware asset name");
      }
      std::string bytes = store::read_bounded_file(directory / name_path, 67108864);
      const Json::Value& size = entry["bytes"];
      const Json::Value& sha = entry["sha256"];
      // The type is tested before asUInt64, which throws on a negative number; a size written as
      // 8.0 is a real and is refused.
      bool size_ok = (size.type() == Json::uintValue ||
                      (size.type() == Json::intValue && size.asInt64() >= 0)) &&
                     size.asUInt64() == bytes.size();
      if (!size_ok || !sha.isString() || sha.asString() != digest(bytes)) {
        throw Error("RESOURCE_CORRUPT", "Pinned firmware asset hash mismatch", object({{"asset", name}}));
      }
    }
  }
  if (config["firmware"]["type"].asString() != "uefi") return;
  const fs::path state = store.vm_dir(config["vm_id"].asString()) / "firmware-state";
  store::create_private_directories(state);
  const fs::path vars = state / "uefi-vars.fd";
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling one counts as an existing store and
  // is left alone.
  if (fs::exists(fs::symlink_status(vars, ec))) return;
  // These pair with the code images engine_args selects: the arm variables with
  // edk2-aarch64-code.fd, the i386 ones with edk2-x86_64-code.fd.
  const char* template_name = config["guest_arch"].asString() == "aarch64" ? "edk2-arm-vars.fd" : "edk2-i386-vars.fd";
  // The store is published whole and never over an existing one: a copy cut
  // short would otherwise leave a damaged store that no later preparation
  // replaces.
  const fs::path source = directory / template_name;
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    // A stream need not set errno when it fails to open, so ENOENT stands in when it is zero.
    throw fs::filesystem_error("Cannot read the UEFI variable store template", source,
                               std::error_code(errno ? errno : ENOENT, std::generic_category()));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw fs::filesystem_error("Cannot read the UEFI variable store template", source,
                               std::make_error_code(std::errc::io_error));
  }
  atomic_write(vars, bytes, /*replace=*/false, /*retry=*/true, /*inherit_security=*/false);
}

}  // namespace orvik
