// GUI transfer jobs: one long image or cloud command run by a detached
// worker process (`orvik __gui-transfer --root R --job ID`), so that the
// window or browser page that asked for it may close or crash meanwhile.
//
// A job lives in forms/transfers/job-ID under its data root: `request.json`
// (written once), `launch.json` (the last worker started), `state.json` (the
// worker's progress), `result.json` (the command's envelope), `worker.lock`
// (held by the running worker) and `worker.log`. Any process can read a
// job, tell whether its worker lives and start it again.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvik::native_transfer_jobs {

// forms/transfers/job-ID under the root, whether or not it exists.
// INVALID_ARGUMENT "Invalid native transfer identity" unless the id is 32
// lower-case hexadecimal digits; LOCAL_STATE_INVALID "Native transfer
// directory cannot be a symbolic link".
std::filesystem::path directory(const std::filesystem::path& root, const std::string& id);

// Accepts `run ...`, `image export ...`, `cloud push ...`, `cloud pull ...`
// and `cloud task resume TASK ...`, none of whose words sets the root or the
// request id or holds NUL. INVALID_ARGUMENT "Only Cloud transfers can run in
// this worker" or "Transfer identity and data root are fixed by the original
// request".
void validate_arguments(const std::vector<std::string>& words);

// The checked `request.json` of the job, its words normalised (a stored
// `push`/`pull` first word gains `cloud` in front).
Json::Value descriptor(const std::filesystem::path& root, const std::string& id);

// The job record: the request with `active`, `stage` ("starting",
// "transferring", "completed", "failed", "unknown") and, as present,
// `result` or `previous_result`, `worker` and `task_id`.
Json::Value read(const std::filesystem::path& root, const std::string& id);

// The records of every job of the root, in directory order. Links, files
// and other names under forms/transfers are skipped; a damaged job fails
// the whole listing.
Json::Value list(const std::filesystem::path& root);

// Creates the job of `words` (identity `request_id`, a new one when empty)
// unless it exists, then launches it. REQUEST_CONFLICT "Transfer request has
// different arguments" when the identity already holds other words.
Json::Value start(const std::filesystem::path& root, const std::vector<std::string>& words,
                  const std::string& request_id);

// Starts a detached worker unless one lives or the job completed. A failed
// start is reported in the record (`launch_error`, stage "unknown").
Json::Value launch(const std::filesystem::path& root, const std::string& id);

// Runs the job in this process: 0 when its command succeeded (now or
// before), 2 when it failed. OPERATION_BUSY while another worker runs it.
int worker(const std::filesystem::path& root, const std::string& id);

}  // namespace orvik::native_transfer_jobs
