// Turning a stopped machine into a package: the upload plan, the immutable
// capture of the machine as content-addressed objects, and the lookup of a
// capture by its request id. Links no GUI toolkit.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvik {

class Store;

// The local preflight of an upload: checks that the machine is normally
// stopped, classifies its media and UEFI state, checks included qcow2
// headers and returns the plan record. Reads local files only.
Json::Value cloud_push_plan(Store& store, const std::string& vm_reference, const std::string& destination,
                            const std::string& version, const std::vector<std::string>& include,
                            const std::vector<std::string>& eject, const std::string& template_init_device);

// Called at most twice by a capture that reads the machine; aborts it by
// throwing an orvik::Error.
using CaptureSourceGuard = std::function<void(const Store&, const Json::Value&)>;

// Builds (or, for a request id already captured, returns) the immutable
// capture of a ready plan under cloud/uploads of the data root.
Json::Value cloud_push_capture(Store& store, const Json::Value& plan, const std::string& request_id,
                               const CaptureSourceGuard& source_guard);

// The verified capture record of `request_id`, or null when there is none.
Json::Value cloud_push_original_capture(const Store& store, const std::string& request_id);

// Uploads a published capture to the plan's target (only `target` of the
// plan is read) and commits it; a repeated request id continues from the
// capture's transfer record. `request_guard`, when set, runs before every
// mutating cloud request and every object upload and stops the transfer by
// throwing.
Json::Value cloud_push_transfer(Store& store, const Json::Value& plan, const Json::Value& capture,
                                const std::string& request_id, int timeout_ms,
                                const std::function<void()>& request_guard);

// Continues the upload of the one local capture whose transfer names
// `task_id`.
Json::Value cloud_push_resume(Store& store, const std::string& task_id, int timeout_ms);

// The result of the completed first upload of `request_id` by
// `account_subject`, or null while there is none.
Json::Value cloud_push_original_result(const Store& store, const std::string& request_id,
                                       const std::string& account_subject);

// Checks that every member a push reader uses of a service answer is there.
void require_object(const Json::Value& value, const std::string& label);
// A whole JSON number 1 .. 2^63-1; anything else is CLOUD_PROTOCOL_ERROR.
std::uint64_t positive_number(const Json::Value& value, const std::string& label);

namespace push {

// cloud/uploads of the data root (created by nobody here).
std::filesystem::path uploads_directory(const Store& store);
// "capture_" and 32 hex digits of the request id's digest.
std::string capture_id(const std::string& request_id);
// Checks a capture record and every object it lists inside `directory`.
void validate_capture_record(const std::filesystem::path& directory, const Json::Value& record,
                             const std::string& fingerprint);
// The checked qcow2 header of an included medium: its virtual size.
std::uint64_t qcow2_logical_size(const std::filesystem::path& file, std::uint64_t file_bytes);
// A verified object of a published capture.
std::string read_capture_bytes(const std::filesystem::path& capture_directory, const std::string& digest,
                               std::uint64_t size);
// Renames `from` to `to` only when nothing is at `to`, then flushes the
// parent directory; false (errno set) when the rename failed.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace push
}  // namespace orvik
