// A machine directory rebuilt from a package: the configuration derived
// from the manifest, every asset written sparse from its cached ranges in
// vms/.stage-<vm_id>, the seed disc and the records, then one no-replace
// rename into vms/<vm_id>.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "frontend/cloud/pull/pull.h"
#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/local/local_image.h"
#include "frontend/image/network_section.h"
#include "frontend/image/package_manifest.h"
#include "frontend/image/read_ahead.h"
#include "frontend/image/run/run_internal.h"
#include "frontend/network/broker/bridge.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/exit_point.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/config.h"
#include "frontend/store/disk_create.h"
#include "frontend/store/machine.h"
#include "frontend/store/store.h"
#include "system/firmware.h"

namespace orvik {
namespace fs = std::filesystem;

namespace run {

// ---- package objects, MAC addresses and presets

std::string local_mac(const std::string& vm_id) {
  // The address depends on nothing but vm_id, so planning and a resumed run get the same one. The
  // first ten hex digits of the digest become five octets: a digest starting a1b2c3d4e5 gives
  // 02:a1:b2:c3:d4:e5. The leading 02 marks a locally administered unicast address.
  const std::string hex = digest("orvik-cloud-instance\n" + vm_id);
  std::string mac = "02";
  for (int i = 0; i < 5; ++i) mac += ":" + hex.substr(2 * i, 2);
  return mac;
}

// The tests run from broad to narrow and the first match wins. An aarch64 package is arm64
// whatever its machine type, and a 486 model on pc-q35-11.1 is still modern-x64, because the CPU
// model is looked at last.
std::string preset_id(const Json::Value& manifest) {
  if (text_of(member(member(manifest, "requirements"), "guest_arch")) == "aarch64") return "arm64";
  const Json::Value& machine = member(manifest, "machine");
  if (text_of(member(machine, "type")) == "pc-q35-11.1") return "modern-x64";
  const std::string model = text_of(member(member(machine, "cpu"), "model"));
  if (model == "486") return "dos";
  if (model == "pentium") return "win9x";
  return "traditional";
}

// Looks the digest up in the object list of the cache record. A digest that is not listed throws,
// so read_object cannot be led to an object that the record does not name.
std::uint64_t object_size(const Json::Value& cache, const std::string& digest) {
  for (const Json::Value& entry : member(cache, "objects")) {
    if (text_of(member(entry, "digest")) == digest) return member(entry, "size").asUInt64();
  }
  throw Error("CACHE_CORRUPT", "Package metadata references an object outside the cache");
}

// A record with local_directory is read from a package on this machine, any other from the store's
// cloud cache. Both readers get the recorded size along with the digest.
std::string read_object(const Store& store, const Json::Value& cache, const std::string& digest) {
  const std::uint64_t size = object_size(cache, digest);
  if (cache.isMember("local_directory")) return local_image_read_object(cache, digest, size);
  return cloud_cache_read_object(store, digest, size);
}

// Equal counts plus the presence of each name mean equal sets, as long as the names differ from
// each other. For names a and b, the object {a,b,c} fails on the count and {a,c} fails on b.
void exact(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label) {
  if (!value.isObject()) throw Error("CACHE_CORRUPT", label + " must be an object");
  bool same = value.size() == names.size();
  for (std::string_view name : names) same = same && value.isMember(std::string(name));
  if (!same) throw Error("CACHE_CORRUPT", label + " fields do not match schema v1");
}

// ---- firmware

std::uint64_t verify_embedded_firmware(const Store& store, const Json::Value& manifest) {
  // The bundle identifier serves twice: it names the directory here, and below it is the digest
  // that the bundle's manifest.json must have.
  const fs::path directory = store.root / "resources" / orvik_firmware_bundle();
  if (orvik_prepare_resources(utf8(directory).c_str()) != 0) {
    throw Error("IO_ERROR", "Could not prepare the embedded firmware bundle");
  }
  std::string bytes;
  {
    const UniqueFd file(::open((directory / "manifest.json").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) throw Error("RESOURCE_MISSING", "Embedded firmware manifest is unavailable");
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error("RESOURCE_MISSING", "Embedded firmware manifest is unavailable");
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The hash is compared before decoding, so only the exact manifest this build was made with is
  // ever parsed and used to look up firmware.
  if (digest(bytes) != orvik_firmware_bundle()) {
    throw Error("RESOURCE_CORRUPT", "Embedded firmware manifest hash mismatch");
  }
  const Json::Value files = decode(bytes);
  const Json::Value& firmware = member(manifest, "firmware");
  // The firmware type is asked first: a bios package needs bios-256k.bin whatever its
  // architecture. Other types need the aarch64 code for an aarch64 guest, and the x86_64 code
  // otherwise, i386 guests included.
  std::string required = "edk2-x86_64-code.fd";
  if (text_of(member(firmware, "type")) == "bios") {
    required = "bios-256k.bin";
  } else if (text_of(member(member(manifest, "requirements"), "guest_arch")) == "aarch64") {
    required = "edk2-aarch64-code.fd";
  }
  for (const Json::Value& entry : files) {
    if (text_of(member(entry, "name")) != required) continue;
    // The package names its firmware by hash, so a build that carries the same file name in
    // another revision is refused here, with the wanted hash in the error details.
    if (member(entry, "sha256") != member(firmware, "sha256")) {
      throw Error("RESOURCE_MISSING", "This build does not contain the package's exact firmware revision",
                  object({{"resource_id", member(firmware, "resource_id")},
                          {"required_sha256", member(firmware, "sha256")}}));
    }
    // This size goes on to check_asset_sizes, which takes it off the flash space to find the room
    // left for the variable store.
    return member(entry, "bytes").asUInt64();
  }
  throw Error("RESOURCE_MISSING", "This build lacks the required firmware asset");
}

// ---- asset sizes

void check_asset_sizes(const Store& store, const Json::Value& assets, std::uint64_t firmware_bytes) {
  // The firmware flash of the machine maps the variable store beside the
  // firmware code, in whole 4 KiB sectors: 8 MiB in all on a PC, one 64 MiB
  // bank on an ARM machine.
  constexpr std::uint64_t kSector = 4096;
  const std::uint64_t flash = orvik_guest_arch() == std::string("aarch64") ? 64ull << 20 : 8ull << 20;
  // Rounds the space left down to whole sectors. On a PC, firmware code of 8380000 bytes leaves
  // 8388608 - 8380000 = 8608 bytes, so the limit is 2 sectors, 8192 bytes. The comparison first
  // keeps the unsigned subtraction from wrapping; firmware that fills the flash gives a limit of
  // 0.
  const std::uint64_t state_limit = flash > firmware_bytes ? (flash - firmware_bytes) / kSector * kSector : 0;
  const Json::Value* largest = nullptr;
  for (const Json::Value& asset : assets) {
    const std::uint64_t bytes = asset["file_bytes"].asUInt64();
    if (text_of(asset["kind"]) == "firmware-state" && (bytes % kSector != 0 || bytes > state_limit)) {
      throw Error("PACKAGE_INVALID",
                  "Package firmware state " + text_of(asset["id"]) +
                      " must be a non-empty multiple of 4096 bytes, at most " + std::to_string(state_limit) +
                      " bytes for this machine's firmware",
                  object({{"asset_id", asset["id"]},
                          {"file_bytes", Json::Value(Json::UInt64(bytes))},
                          {"limit_bytes", Json::Value(Json::UInt64(state_limit))}}));
    }
    // Keeps a pointer into the caller's array rather than a copy. On a tie the earlier asset
    // stays, and it is the one an error would name.
    if (!largest || bytes > (*largest)["file_bytes"].asUInt64()) largest = &asset;
  }
  if (!largest) return;
  // The largest asset fits where the machine is built, or none need be tried.
  const fs::path vms = store.root / "vms";
  // A store that has no machines yet may lack the vms directory, so the probe then uses the root
  // above it.
  const fs::path place = entry_exists(vms) ? vms : store.root;
  const std::uint64_t bytes = (*largest)["file_bytes"].asUInt64();
  // A value comes back only when the size does not fit, and it is then the limit in MiB that the
  // message reports.
  if (const std::optional<std::uint64_t> limit = largest_file_mib(place / ".asset", bytes)) {
    throw Error("PACKAGE_INVALID",
                "Package asset " + text_of((*largest)["id"]) + " declares " + std::to_string(bytes) +
                    " bytes, more than the largest file that can be made in " + utf8(place) + " (" +
                    std::to_string(*limit) + " MiB)",
                object({{"asset_id", (*largest)["id"]},
                        {"file_bytes", Json::Value(Json::UInt64(bytes))},
                        {"path", utf8(place)},
                        {"limit_mib", Json::Value(Json::UInt64(*limit))}}));
  }
}

namespace {

// ---- asset rebuild

fs::path asset_path(const Json::Value& asset) {
  // The variable store has one fixed name and its asset id plays no part in it. Disks are named by
  // id and format: id "system" in qcow2 becomes disks/system.qcow2, and any other format ends in
  // .raw.
  if (text_of(asset["kind"]) == "firmware-state") return fs::path("firmware-state") / "uefi-vars.fd";
  return fs::path("disks") / (text_of(asset["id"]) + (text_of(asset["format"]) == "qcow2" ? ".qcow2" : ".raw"));
}

void write_all(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A call may write less than asked, so each round goes on from what is done. A result of zero
    // counts as a failure below; otherwise the loop could spin without progress.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("IO_ERROR", "Cannot write a reconstructed Cloud asset");
    done += static_cast<std::size_t>(n);
  }
}

// Writes the bytes of a range into a fresh sparse file, leaving every
// 4 KiB block of zeros a hole: the file reads as zeros there already.
void write_sparse(int fd, std::string_view bytes, std::uint64_t offset) {
  constexpr std::uint64_t kBlock = 4096;
  static const std::string zeros(kBlock, '\0');
  std::uint64_t start = 0;  // of the data run not yet written
  std::uint64_t at = 0;
  while (at < bytes.size()) {
    // Pieces end on 4 KiB boundaries of the file, not of the range, since holes lie on file
    // blocks. For offset 6144 the first piece ends at (6144 / 4096) * 4096 + 4096 - 6144 = 2048,
    // which is file offset 8192; later pieces are whole blocks until the range runs out.
    const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), (offset + at) / kBlock * kBlock + kBlock - offset);
    // Only a whole block can become a hole. Zeros in a shorter piece at either edge of the range
    // are written as ordinary data.
    if (end - at == kBlock && bytes.compare(at, kBlock, zeros) == 0) {
      // A zero block ends the current data run: the run is written and the next one starts after
      // the block. With blocks data, zero, data from offset 0, this writes bytes 0 to 4095, and
      // the last line of the function writes 8192 to 12287.
      if (at > start) write_all(fd, bytes.substr(start, at - start), offset + start);
      start = end;
    }
    at = end;
  }
  // Writes the run still open at the end. When the range ends in a zero block, start equals the
  // size and nothing is left to write.
  if (bytes.size() > start) write_all(fd, bytes.substr(start), offset + start);
}

// Compares a range of the file with the wanted bytes without changing the file. Reaching the end
// of the file early is an error, not a difference, because the caller has already checked the full
// length.
bool read_equal(int fd, const std::string& bytes, std::uint64_t offset) {
  std::string got(bytes.size(), '\0');
  std::size_t done = 0;
  while (done < got.size()) {
    const ssize_t n = ::pread(fd, got.data() + done, got.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("IO_ERROR", "Cannot verify the original reconstruction range");
    done += static_cast<std::size_t>(n);
  }
  return got == bytes;
}

// Rebuilds one asset file below `stage`; returns its relative path.
fs::path rebuild_asset(const Store& store, const Json::Value& cache, const CloudManifest& manifest,
                       const Json::Value& asset, const fs::path& stage, bool resume) {
  const std::string id = text_of(asset["id"]);
  const std::uint64_t file_bytes = asset["file_bytes"].asUInt64();
  const fs::path relative = asset_path(asset);
  const fs::path target = stage / relative;
  create_private_directories(target.parent_path());
  struct stat st {};
  // True only when an earlier attempt already gave the file its final name. The asset is then
  // compared range by range and repaired; a resumed run that finds no such file builds it fresh
  // like a first run. lstat is used so that a symbolic link is seen as itself.
  const bool verify = resume && ::lstat(target.c_str(), &st) == 0;
  if (verify) {
    // A second hard link would let the repair below change a file somewhere else, so the link
    // count must be 1. The length can be demanded exactly because the file gets its name only
    // after it has its full size.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) != file_bytes) {
      throw Error("PACKAGE_INVALID", "Original reconstruction asset identity or length changed");
    }
  } else {
    // Made whole under another name and then named, so that a file under
    // the asset's name always has its full length, whenever the run ends.
    const fs::path fresh = fs::path(target).concat(".new");
    ::unlink(fresh.c_str());
    // Any ".new" file left by an interrupted attempt has just been unlinked, so creation starts
    // from nothing. Failure of that unlink is ignored, since normally there is no such file.
    create_sparse_file(fresh, file_bytes);
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
      throw Error("IO_ERROR", "Cannot open a reconstructed Cloud asset");
    }
    exit_point("run-asset-made");
  }
  const UniqueFd file(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!file) throw Error("IO_ERROR", "Cannot open a reconstructed Cloud asset");
  // The file opened must be the one checked: a single-link regular file.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    throw Error("PACKAGE_INVALID", "Original reconstruction asset identity or length changed");
  }
  // The ranges in file order; content objects are read and verified ahead
  // on worker threads while earlier ranges are written, so hashing, reading
  // and writing overlap. Each range is still checked against the budget and
  // written in order, and a failed read surfaces when its range comes up.
  struct Range {
    // A zero range has no object behind it, so its sha256 stays empty and must not be passed to
    // read_object.
    bool zero;
    std::uint64_t offset, length;
    std::string sha256;
  };
  std::vector<Range> ranges;
  for (const CloudIndexReference& reference : manifest.index_references) {
    // The manifest lists the index pages of all its assets together. Only the pages of this asset
    // are read, in the order listed, and that order carries over into ranges.
    if (reference.asset_id != id) continue;
    Json::Value page;
    try {
      page = decode(read_object(store, cache, reference.sha256));
    } catch (const Error& error) {
      // Only INVALID_ARGUMENT is turned into a package error. Other codes, such as CACHE_CORRUPT
      // from object_size, pass through unchanged.
      if (error.code != "INVALID_ARGUMENT") throw;
      throw Error("PACKAGE_INVALID", "Cached package index is not valid JSON");
    }
    // The page is checked against its reference before its offsets and lengths are used to place
    // writes in the file.
    cloud_validate_index(page, reference);
    for (const Json::Value& range : page["ranges"]) {
      const bool zero = range["zero"].asBool();
      ranges.push_back({zero, range["offset"].asUInt64(), range["length"].asUInt64(),
                        zero ? std::string() : text_of(range["sha256"])});
    }
  }
  ReadAhead ahead(3);
  // Index of the next range to queue. It runs ahead of the writing loop below and is never moved
  // back, so a range is queued at most once.
  std::size_t next = 0;
  const auto fill = [&] {
    for (; next < ranges.size() && !ahead.full(); ++next) {
      // Results are matched to ranges by order alone, so this loop must skip exactly the ranges
      // the writing loop skips. For data A, zeros, data B, a fresh file queues A and B; a resumed
      // one queues A, zeros and B.
      const Range& range = ranges[next];
      // A fresh sparse file reads as zeros already.
      if (range.zero && !verify) continue;
      if (range.zero) {
        // A resumed file may hold other bytes where zeros belong, so the zeros are compared too.
        // They need no read but still pass through the queue to keep their place in the order.
        ahead.start_ready(std::string(range.length, '\0'));
      } else {
        // The digest is copied into the task, while store and cache are captured by reference and
        // must outlive the reads. Both belong to the caller, and ahead is destroyed before this
        // function returns.
        ahead.start([&store, &cache, sha256 = range.sha256] { return read_object(store, cache, sha256); });
      }
    }
  };
  for (const Range& range : ranges) {
    image_budget_check();
    if (range.zero && !verify) continue;
    // Refilling before each take means the result for this range has been queued by the time
    // next() asks for it.
    fill();
    const std::string bytes = ahead.next();
    // The object's size was looked up in the cache record, while this length comes from the index
    // page. Bytes longer than the range would spill into the one after it.
    if (bytes.size() != range.length) throw Error("CACHE_CORRUPT", "Cached content range has the wrong length");
    if (!verify) {
      write_sparse(file.get(), bytes, range.offset);
      exit_point("run-asset-range");
      // Start the write-back now, so the flush at the end has little left.
      ::sync_file_range(file.get(), static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
                        SYNC_FILE_RANGE_WRITE);
    } else if (!read_equal(file.get(), bytes, range.offset)) {
      // Only a range that differs is rewritten. It goes through write_all because write_sparse
      // would skip zero blocks and leave the old bytes in place.
      write_all(file.get(), bytes, range.offset);
    }
  }
  // The write-back started per range gives no promise that the data is on disk; this flush does,
  // and it must succeed before the machine can be published.
  if (::fdatasync(file.get()) != 0) throw Error("IO_ERROR", "Cannot finish a reconstructed Cloud asset");
  // A write past the declared end would have made the file longer, so the length is checked again
  // after the last range.
  if (::fstat(file.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file_bytes) {
    throw Error("IO_ERROR", "Reconstructed Cloud asset has the wrong size");
  }
  return relative;
}

// Flushes the directory's entries, so that names created or renamed in it survive a crash. It is a
// best effort: a directory that cannot be opened or flushed does not stop the run.
void sync_directory(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// A field the cache record lacks becomes an explicit null, so the source record has the same set
// of keys for each package.
Json::Value copy_or_null(const Json::Value& record, const char* name) {
  return record.isMember(name) ? record[name] : Json::Value();
}

// Network checks of a schema 2 configuration: the store-wide validation
// and, for bridged cards, the host's approved binding of their network.
void check_named_networks(const Store& store, const Json::Value& config, const Json::Value& information,
                          const Json::Value& definitions, bool commit) {
  // The probe is the same configuration with its list of cards emptied. Both go to the store
  // validation, when planning and again at the commit.
  Json::Value probe = config;
  probe["network"]["interfaces"] = Json::Value(Json::arrayValue);
  // At the commit, errors keep their own codes and the bridge bindings are not gone through again;
  // the planning call did that.
  if (commit) {
    network_validate_store_config(store, probe, config, false);
    return;
  }
  try {
    network_validate_store_config(store, probe, config, false);
  } catch (const Error& error) {
    // While planning, a subnet conflict is something the user can settle, so it is reported as a
    // missing mapping, with the interfaces added to show which cards may need an override.
    if (error.code != "NETWORK_SUBNET_CONFLICT") throw;
    Json::Value details = error.details;
    details["interfaces"] = member(information, "interfaces");
    throw Error("NETWORK_MAPPING_REQUIRED",
                "Destination subnet conflicts with a host route; provide an explicit per-NIC NAT override", details);
  }
  for (const Json::Value& card : config["network"]["interfaces"]) {
    if (text_of(member(card, "mode")) != "bridged") continue;
    bool matched = false;
    for (const Json::Value& definition : definitions) {
      if (member(definition, "network_id") != member(card, "network_id")) continue;
      matched = true;
      // The result is not used; the call is made for the check it performs on the binding.
      network_bridge_binding(store, definition);
    }
    if (!matched) {
      throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Prepare the selected destination bridge before creating this VM",
                  object({{"nic_id", member(card, "id")}, {"network_id", member(card, "network_id")}}));
    }
  }
}

// The named network definitions as an array, whatever the registry's shape.
Json::Value definition_list(const Json::Value& definitions) {
  // Accepts a plain array or an object with a "networks" array. Anything else gives an empty list,
  // so a bridged card then finds no match and is refused.
  if (definitions.isArray()) return definitions;
  const Json::Value& networks = member(definitions, "networks");
  return networks.isArray() ? networks : Json::Value(Json::arrayValue);
}

}  // namespace

// Runs in lettered steps. A plan returns after step C, before any staging directory is made, with
// the configuration and the network information; a full run returns the configuration and the
// source record. The network lock is taken twice and is free during the long asset rebuild, so
// step H checks again what step B relied on.
std::pair<Json::Value, Json::Value> reconstruct(const Store& store, const Json::Value& pulled,
                                                const std::string& original_reference, const std::string& name,
                                                const std::string& vm_id, const CloudInitialization& initialization,
                                                const Json::Value& mapping, bool plan_only, bool resume,
                                                const VmGuard& guard) {
  // A. The package and the host.
  const Json::Value cache = pulled.isMember("local_package")
                                ? pulled["local_package"]
                                : cloud_cache_load(store, text_of(member(member(pulled, "cache"), "cache_id")));
  const std::string manifest_sha256 = text_of(member(cache, "manifest_sha256"));
  Json::Value document;
  try {
    document = decode(read_object(store, cache, manifest_sha256));
  } catch (const Error& error) {
    if (error.code != "INVALID_ARGUMENT") throw;
    throw Error("PACKAGE_INVALID", "Cached package manifest is not valid JSON");
  }
  const CloudManifest manifest = cloud_validate_manifest(document, manifest_sha256);
  const Json::Value& m = manifest.document;
  // A non-empty fingerprint is what marks a request for a first-start account. It decides whether
  // a seed disc is made and what the source record says about initialization.
  const bool requested = !initialization.fingerprint.empty();
  if (requested && (text_of(member(cache, "namespace")) != "official" ||
                    text_of(member(member(m, "initialization"), "kind")) != "nocloud-v1")) {
    throw Error("INVALID_ARGUMENT", "First-start account and SSH key require an official template that supports nocloud-v1");
  }
  const std::string build_arch = orvik_guest_arch();
  // An aarch64 build takes only aarch64 packages, while any other build takes both x86_64 and i386
  // ones.
  const bool arch_ok = build_arch == "aarch64" ? manifest.guest_arch == "aarch64"
                                               : manifest.guest_arch == "x86_64" || manifest.guest_arch == "i386";
  if (!arch_ok) throw Error("INCOMPATIBLE_HOST", "Package guest architecture is unsupported by this build");
  if (text_of(m["requirements"]["execution"]) == "required") {
    const Json::Value host = host_inspect();
    const Json::Value& available = member(member(host, "acceleration"), "host_available");
    if (!member(available, "whpx").isBool() || !member(available, "whpx").asBool()) {
      throw Error("ACCEL_UNAVAILABLE", "whpx is required by this package and is unavailable");
    }
  }
  // The firmware check runs first, as the argument of this call, so a package with the wrong
  // firmware fails before its asset sizes are looked at.
  check_asset_sizes(store, m["assets"], verify_embedded_firmware(store, m));

  // B. The configuration, under the network lock.
  const Json::Value& machine = m["machine"];
  Json::Value config(Json::objectValue);
  // Starts as schema 1. cloud_network_restore below returns the configuration to use, and a
  // version of 2 in it turns on the named network checks here and at the commit.
  config["schema_version"] = 1;
  config["vm_id"] = vm_id;
  config["name"] = name;
  config["config_revision"] = 1;
  config["preset"] = object({{"id", preset_id(m)}, {"revision", 1}});
  // This is the architecture of the build, not of the package: an i386 package on an x86_64 build
  // gets x86_64 here, while the source record keeps i386 under "arch".
  config["guest_arch"] = build_arch;
  config["machine"] = machine["type"];
  config["cpu"] = machine["cpu"];
  config["memory_mib"] = machine["memory_mib"];
  config["execution"] = m["requirements"]["execution"];
  config["firmware"] = object({{"type", m["firmware"]["type"]}, {"bundle", orvik_firmware_bundle()}});
  for (const char* key : {"boot_order", "display", "input", "audio", "serial"}) config[key] = machine[key];
  config["network"] = machine["network"];
  // Replaces any address that came with the packaged network section, so two machines made from
  // one package get different ones.
  config["network"]["mac"] = local_mac(vm_id);
  Json::Value devices(Json::arrayValue);
  for (const Json::Value& device : machine["devices"]) {
    // The asset id is left out on purpose of this list: the link from device to file is made in
    // "media", keyed by device id, once the files exist.
    devices.append(object({{"id", device["id"]}, {"kind", device["kind"]}, {"bus", device["bus"]}, {"slot", device["slot"]}}));
  }
  config["devices"] = devices;
  config["media"] = Json::Value(Json::objectValue);
  // These are copied only when present, so that the configuration gets no null members for them.
  for (const char* key : {"ide_timing", "cpu_timing"}) {
    if (machine.isMember(key)) config[key] = machine[key];
  }
  Json::Value information;
  Json::Value definitions;
  {
    const std::unique_ptr<FileLock> lock = network_transaction(store, true);
    network_require_settled(store, Json::Value(), "");
    definitions = network_definitions(store);
    auto restored = cloud_network_restore(config, m, mapping, definitions);
    config = std::move(restored.first);
    information = std::move(restored.second);
    if (config["schema_version"].asInt() == 2) {
      check_named_networks(store, config, information, definition_list(definitions), false);
    }
    validate(config);
  }

  // C. Plan only.
  if (plan_only) {
    return {config, object({{"network", information}, {"manifest_sha256", manifest.sha256}})};
  }

  // D. The staging directory.
  if (guard) guard(store, config);
  image_budget_check();
  const fs::path vms = store.root / "vms";
  const fs::path final_dir = store.vm_dir(vm_id);
  const fs::path stage = vms / (".stage-" + vm_id);
  // Ties the staging directory to one machine, store, package and configuration. The configuration
  // is hashed in canonical form while "media" is still empty, so a resumed run that plans the same
  // configuration gets the same digest.
  const Json::Value record = object({{"format", "orvik-reconstruction/1"},
                                     {"vm_id", vm_id},
                                     {"root_id", member(store.record, "root_id")},
                                     {"manifest_sha256", manifest_sha256},
                                     {"config_sha256", digest(cloud_canonical_json(config))}});
  if (entry_exists(stage)) {
    std::error_code ec;
    const fs::path weak = fs::weakly_canonical(stage, ec);
    // The staging path must resolve to a place directly inside vms. A link leading elsewhere is
    // refused before remove_all or any write can follow it.
    if (ec || weak.parent_path() != fs::canonical(vms)) {
      throw Error("INVALID_STATE", "Cloud run staging directory is unsafe");
    }
    // A staging directory's name comes from the machine id planned for one
    // request alone, and its record is written before anything else goes
    // in: one without its record holds nothing to continue.
    if (!resume || !entry_exists(stage / "reconstruction.json")) {
      fs::remove_all(stage, ec);
      if (ec) throw Error("IO_ERROR", "Cannot reset an interrupted Cloud run staging directory");
    } else {
      const fs::path saved = stage / "reconstruction.json";
      struct stat st {};
      bool same = ::lstat(saved.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      if (same) {
        try {
          // A record that cannot be read or parsed counts as a different one. The run then stops
          // with a conflict and leaves the directory as it is.
          same = read_json(saved) == record;
        } catch (const Error&) {
          same = false;
        }
      }
      if (!same) throw Error("REQUEST_CONFLICT", "Original reconstruction staging does not match this request");
    }
  }
  create_private_directories(stage / "disks");
  exit_point("run-stage-made");
  // Only a resumable run leaves a record. The staging directory of any other run has none, so a
  // later attempt under the same id clears it and starts again.
  if (resume && !entry_exists(stage / "reconstruction.json")) {
    atomic_write(stage / "reconstruction.json", encode(record), false, true, false);
    exit_point("run-stage-recorded");
  }

  // E. The assets, in byte order of their ids.
  std::map<std::string, Json::Value> assets;
  for (const Json::Value& asset : m["assets"]) assets.emplace(asset["id"].asString(), asset);
  std::map<std::string, fs::path> paths;
  for (const auto& [id, asset] : assets) paths[id] = rebuild_asset(store, cache, manifest, asset, stage, resume);
  // The names of the flushed assets are flushed with their directories.
  for (const auto& [id, relative] : paths) sync_directory((stage / relative).parent_path());
  exit_point("run-assets");
  Json::Value media(Json::objectValue);
  for (const Json::Value& device : machine["devices"]) {
    // A device without an asset, such as an empty drive, gets no media entry.
    const std::string asset_id = text_of(member(device, "asset_id"));
    if (asset_id.empty()) continue;
    // Paths are kept relative to the machine directory, so they stay right when the staging
    // directory is renamed.
    media[device["id"].asString()] = object({{"ownership", "internal"},
                                             {"path", utf8(paths.at(asset_id))},
                                             {"format", assets.at(asset_id)["format"]},
                                             {"readonly", assets.at(asset_id)["readonly"]}});
  }

  // F. The seed disc.
  if (requested) {
    const fs::path relative = fs::path("disks") / ".orvik-initialization" / "seed.iso";
    create_private_directories((stage / relative).parent_path());
    atomic_write(stage / relative, cloud_initialization_iso(initialization, vm_id), true, true, false);
    // Takes the place of any entry the loop above made for this device, so the machine starts with
    // the generated seed disc in it.
    media[m["initialization"]["media_device_id"].asString()] =
        object({{"ownership", "internal"}, {"path", utf8(relative)}, {"format", "raw"}, {"readonly", true}});
  }
  config["media"] = media;
  // The earlier validation saw an empty "media"; this one covers the entries just filled in.
  validate(config);

  // G. The source record.
  const Reference parsed = parse_reference(original_reference);
  Json::Value source(Json::objectValue);
  source["schema_version"] = 1;
  for (const char* key : {"service_id", "account_subject", "namespace", "repository_id", "version_id",
                          "manifest_sha256", "cache_id"}) {
    source[key] = copy_or_null(cache, key);
  }
  source["repository_slug"] = parsed.repository;
  source["original_reference"] = original_reference;
  source["resolved_reference"] = member(pulled, "resolved_reference");
  source["arch"] = manifest.guest_arch;
  source["created_at"] = timestamp();
  if (!information.isNull()) source["network"] = information;
  if (cache.isMember("local_directory")) source["provenance"] = member(cache, "provenance");
  if (text_of(member(cache, "namespace")) == "official") {
    source["initialization"] =
        requested ? object({{"mode", "nocloud-v1"}, {"fingerprint", initialization.fingerprint}, {"user", initialization.user}})
                  : object({{"mode", "console-first-boot"}});
  }

  // H. The commit, under the network lock until the end.
  const std::unique_ptr<FileLock> lock = network_transaction(store, true);
  network_require_settled(store, Json::Value(), "");
  const bool named = config["schema_version"].asInt() == 2;
  if (named) {
    const Json::Value now = network_definitions(store);
    for (const Json::Value& entry : member(information, "interfaces")) {
      if (!entry.isMember("target_network_id")) continue;
      bool current = false;
      for (const Json::Value& definition : definition_list(now)) {
        // Both revisions must be integers before they are compared as numbers. A card planned
        // against revision 4 of a network that now stands at 5 finds no match, and the run ends
        // with a conflict.
        current = current || (member(definition, "network_id") == entry["target_network_id"] &&
                              member(definition, "revision").isIntegral() &&
                              member(entry, "target_network_revision").isIntegral() &&
                              definition["revision"].asUInt64() == entry["target_network_revision"].asUInt64());
      }
      if (!current) {
        throw Error("NETWORK_REVISION_CONFLICT",
                    "A destination network changed while Cloud assets were reconstructed; retry with its current revision",
                    object({{"source_nic_id", member(entry, "source_nic_id")},
                            {"network_id", entry["target_network_id"]}}));
      }
    }
    check_named_networks(store, config, information, definition_list(now), true);
    // The result is not kept here; the reservations are saved only after the rename, when the
    // machine exists under its final name.
    network_reservations(store, config, Json::Value());
  }
  // The guard already ran before staging. It runs again because the rebuild may have taken long
  // enough for its answer to change.
  if (guard) guard(store, config);
  image_budget_check();
  // Both records are written into the staging directory and flushed before the rename, so a
  // directory under the final name already has its configuration and source.
  save_json(stage / "config.json", config);
  exit_point("run-config-staged");
  save_json(stage / "cloud-source.json", source);
  sync_directory(stage);
  exit_point("run-source-staged");
  if (entry_exists(final_dir)) throw Error("ALREADY_EXISTS", "Planned Cloud VM directory already exists");
  // The check above gives an early answer, but another process could create the directory just
  // after it. RENAME_NOREPLACE makes the kernel refuse in that case instead of replacing it.
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw Error("ALREADY_EXISTS", "Planned Cloud VM directory already exists");
    throw Error("IO_ERROR", "Cannot atomically publish the reconstructed Cloud VM");
  }
  // Flushing the parent makes the new name itself durable. An error from here on leaves the
  // machine published, since nothing below undoes the rename.
  sync_directory(vms);
  exit_point("run-published");

  // I. After publication.
  if (named) network_save_reservations(store, config);
  image_budget_check();
  prepare_firmware(store, config);
  for (const std::string& key : media.getMemberNames()) media_path(store, config, media[key]);
  exit_point("run-prepared");
  return {config, source};
}

}  // namespace run
}  // namespace orvik
