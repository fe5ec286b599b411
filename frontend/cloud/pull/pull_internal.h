// Helpers shared by the object cache and the pull.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace orvik {

class Store;

namespace pull {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kObjectLimit = 8388608;

std::filesystem::path cloud_root(const Store& store);
std::filesystem::path object_root(const Store& store);
std::filesystem::path cache_root(const Store& store);
std::filesystem::path trash_root(const Store& store);
std::filesystem::path removal_root(const Store& store);
std::filesystem::path object_path(const Store& store, const std::string& digest);
std::filesystem::path cache_lock_path(const Store& store);

bool safe_subject(const std::string& text);
// Whether the weakly canonical parent of `file` is the weakly canonical `dir`.
bool direct_child(const std::filesystem::path& file, const std::filesystem::path& dir);
// A regular file (its own status, never followed) directly inside `dir`.
bool regular_child(const std::filesystem::path& file, const std::filesystem::path& dir);
bool is_unsigned(const Json::Value& value);
// The whole content of a file; false when it cannot be opened or read.
bool read_whole(const std::filesystem::path& path, std::string& bytes);
// The exact member sets: CLOUD_PROTOCOL_ERROR "... fields do not match
// protocol v1" for answers, CACHE_CORRUPT "... schema v2" / "... schema v1"
// for records this program wrote.
void exact(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label);
void exact_local(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label);
void exact_fields(const Json::Value& value, std::initializer_list<std::string_view> names, const std::string& label);

struct CloudReference {
  std::string name_space;  // "private" or "official"
  std::string repository;
  std::string selector;
};
CloudReference parse_reference(const std::string& text);

// Milliseconds left (1..300000); OUTCOME_UNKNOWN once less than 1 ms is left.
std::int32_t remaining(Clock::time_point deadline);
std::string object_request_id(const std::string& request_id, std::uint64_t number);
void add_object(std::map<std::string, std::uint64_t>& closure, const std::string& digest, std::uint64_t size);

// Installs a deadline and an authority as this thread's image context and
// puts the saved context back when it goes.
class ThreadImageContext {
 public:
  ThreadImageContext(const Clock::time_point* deadline, const std::function<void()>* authority);
  ~ThreadImageContext();
  ThreadImageContext(const ThreadImageContext&) = delete;
  ThreadImageContext& operator=(const ThreadImageContext&) = delete;

 private:
  const Clock::time_point* saved_deadline_;
  const std::function<void()>* saved_authority_;
};

// Complete caches.
Json::Value load_complete_cache(const Store& store, const std::filesystem::path& dir, bool verify,
                                const std::string& expected_id);
Json::Value caches(const Store& store, bool verify);

// Resolution, trust and transfers.
Json::Value resolve_source(const CloudReference& reference, const std::string& host_arch, bool accelerated,
                           const std::string& request_id, Clock::time_point deadline);
Json::Value validate_resolution(const Json::Value& answer, const CloudReference& reference);
void refresh_official_trust(const Store& store, const Json::Value& publication, const std::string& request_id,
                            Clock::time_point deadline);
void require_signed_official_trust(const Store& store, const Json::Value& publication, const Json::Value& snapshot);
std::string download_and_cache_object(const Store& store, const std::string& version_id, const std::string& digest,
                                      std::uint64_t size, const std::string& name_space,
                                      const std::string& account_subject, const std::string& request_id,
                                      Clock::time_point deadline, const std::function<void()>& commit_guard);
void validate_completed_result(const Json::Value& result, const std::string& reference,
                               const CloudReference& parsed);
// The second half of a pull: the closure transfer and the publication.
// Returns the loaded cache; `label` receives the resolved label.
Json::Value transfer_closure(const Store& store, const CloudReference& reference, const std::string& request_id,
                             const std::string& account_subject, const Json::Value& answer,
                             const Json::Value& description, Clock::time_point deadline,
                             const std::function<void()>& commit_guard, std::string& label);

}  // namespace pull
}  // namespace orvik
