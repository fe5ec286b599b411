// The parts of the image run: the package reader, the reconstruction of a
// machine directory, the start of a made machine and the run result.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "frontend/image/run/run.h"

namespace orvik {

class Store;

namespace run {

using Clock = std::chrono::steady_clock;
using VmGuard = std::function<void(const Store&, const Json::Value&)>;

struct Reference {
  std::string name_space;  // "private", "official" or "local"
  std::string repository;  // "local-image" for a local directory
  std::string selector;    // the digest of the path for a local directory
};
Reference parse_reference(const std::string& text);

// Milliseconds left of `deadline`, at most `cap`; OUTCOME_UNKNOWN "Cloud run
// reached its timeout; repeat the same request ID" below 1 ms.
int remaining(Clock::time_point deadline, std::int64_t cap);

// "02:" and the first five bytes of SHA-256("orvik-cloud-instance\n" + vm_id).
std::string local_mac(const std::string& vm_id);
std::string preset_id(const Json::Value& manifest);
std::uint64_t object_size(const Json::Value& cache, const std::string& digest);
std::string read_object(const Store& store, const Json::Value& cache, const std::string& digest);
// CACHE_CORRUPT "<label> must be an object" / "<label> fields do not match
// schema v1" unless the member names are exactly `names`.
void exact(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label);

// Refuses a package whose firmware this build does not carry byte for byte;
// returns the size of that firmware file.
std::uint64_t verify_embedded_firmware(const Store& store, const Json::Value& manifest);
// Refuses, before anything is staged, a package asset that no file of the
// machine can be: a firmware state that the firmware flash cannot map beside
// `firmware_bytes` of firmware code, or a file larger than the file system
// of the data root's vms/ lets this process make (PACKAGE_INVALID).
void check_asset_sizes(const Store& store, const Json::Value& assets, std::uint64_t firmware_bytes);

// The configuration and, in plan mode, {network, manifest_sha256}, else the
// published source record.
std::pair<Json::Value, Json::Value> reconstruct(const Store& store, const Json::Value& pulled,
                                                const std::string& original_reference, const std::string& name,
                                                const std::string& vm_id, const CloudInitialization& initialization,
                                                const Json::Value& mapping, bool plan_only, bool resume,
                                                const VmGuard& guard);

Json::Value start_vm(const Store& store, const std::string& vm_id, const std::string& request_id, int timeout_ms,
                     const VmGuard& guard);
Json::Value run_result(const Json::Value& config, const Json::Value& source, const Json::Value& start, bool reused);

// The machine already made under the run's name, started; or null.
Json::Value existing_instance(const Store& store, const std::string& reference, const std::string& name,
                              const std::string& arch, const std::string& request_id, int start_timeout_ms,
                              const CloudInitialization& initialization, const Json::Value& mapping,
                              const std::string& planned_vm_id, bool legacy, const VmGuard& guard);

}  // namespace run
}  // namespace orvik
