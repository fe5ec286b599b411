// Pulled image versions: the verified object cache of a data root, the
// complete caches published from it, the `cloud cache` command, and the
// pull of one immutable cloud or official version into the cache. Every
// call throws orvik::Error.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

namespace orvik {

class Store;

// ---- objects: files of 1..8388608 bytes named by their SHA-256

// True when the object is stored and its content hashed to the digest in
// this call.
bool cloud_cache_has_object(const Store& store, const std::string& digest, std::uint64_t size);
// The bytes of a valid object: one read under the cache lock, the bytes
// returned are the bytes hashed. CACHE_CORRUPT when absent or invalid.
std::string cloud_cache_read_object(const Store& store, const std::string& digest, std::uint64_t size);
// Stores verified bytes; a valid object already there is left untouched.
void cloud_cache_store_object(const Store& store, const std::string& digest, const std::string& bytes);

// ---- complete caches: cloud/cache/<cache_id>/cache.json

Json::Value cloud_cache_load(const Store& store, const std::string& cache_id);
// Publishes the caller's metadata (service_id, account_subject, namespace,
// repository_id, version_id, manifest_sha256, selector, guest_arch,
// objects) as one complete cache, or returns the existing one with
// `replayed` true.
Json::Value cloud_cache_publish(const Store& store, const Json::Value& metadata);
// `cloud cache list` and `cloud cache remove <cache-id> [--plan]`;
// `arguments` holds cache_id and plan.
Json::Value cloud_cache_command(const Store& store, const std::string& operation, const Json::Value& arguments);

// ---- the pull

void cloud_pull_validate_reference(const std::string& reference);
Json::Value cloud_pull_command(const Store& store, const std::string& reference, const std::string& arch,
                               const std::string& request_id, int timeout_ms);
Json::Value cloud_pull_for_node(const Store& store, const std::string& reference, const std::string& arch,
                                const std::string& request_id, int timeout_ms);

struct CloudPullNodeGuards {
  std::function<void()> observation_guard;  // the thread's image authority during the pull
  std::function<void()> commit_guard;       // before every write that commits downloaded content
};
Json::Value cloud_pull_guarded_for_node(const Store& store, const std::string& reference, const std::string& arch,
                                        const std::string& request_id, int timeout_ms,
                                        const std::string& account_subject, const CloudPullNodeGuards& guards);
Json::Value cloud_pull_guarded_for_node(const Store& store, const std::string& reference, const std::string& arch,
                                        const std::string& request_id, int timeout_ms,
                                        const std::string& account_subject, const std::function<void()>& guard);
Json::Value pull_impl(const Store& store, const std::string& reference, const std::string& arch,
                      const std::string& request_id, int timeout_ms, bool node_transfer,
                      const std::string& expected_subject, const std::function<void()>& commit_guard);

// The completed pull of `reference` answered from this data root without
// the network (cache loaded now, `replayed` true), or null.
Json::Value cloud_pull_cached_result(const Store& store, const std::string& reference, const std::string& arch,
                                     const std::string& account_subject, const std::string& cache_id);

// Proves online that a local package claiming an official origin is that
// publication: same manifest digest, a compatible architecture, signed and
// allowed by the current trust snapshot.
void cloud_verify_local_official_source(const Store& store, const std::string& reference,
                                        const std::string& manifest_sha256, const std::string& arch,
                                        const std::string& request_id, int timeout_ms);

}  // namespace orvik
