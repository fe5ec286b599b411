// Screen recording of a running machine into a fragmented H.264 MP4 file.
//
// The session operations (start, status, stop) and the recording process
// (`__record`) meet only in files of the machine's directory:
//   recording-current.json      {"recording_id"} of the latest session
//   recordings/ID.json          the recording record
//   recordings/ID.launch.json   {"pid", "process_created"} of the process
//   recordings/ID.stop          the stop marker
//   recording.lock              held by the recording process while it lives
//   logs/recording.log          the recording process's standard error
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvik {

class Error;
class Store;

// Starts a recording of the machine (`machine` holds its vm_id) whose
// runtime record (runtime_id, frame_channel) is `runtime`; `options` may
// hold request_id, width, height, fps, bitrate and an absolute output path.
// Called by the machine's supervisor, one operation at a time. Returns the
// new record with the recording process's pid, or the stored record of an
// earlier start with the same request id and settings.
Json::Value recording_start(const Store& store, const Json::Value& machine, const Json::Value& runtime,
                            const Json::Value& options);
// {"state": "idle"}, or the latest session's record, its state "interrupted"
// when the recording process is gone while the record says it is active.
Json::Value recording_status(const Store& store, const Json::Value& machine);
// Asks the active session `recording_id` to stop; its status with
// stop_requested true, or unchanged when it already ended.
Json::Value recording_stop(const Store& store, const Json::Value& machine, const std::string& recording_id);

// True for the states in which a session counts as active.
bool recording_active(const std::string& state);

// Entry of the `__record` role: records until the stop marker appears or
// the machine's supervisor is gone. 0 when the recording completed, 1 when
// it failed (and the failure is recorded) or the record was not a starting
// session (and nothing was touched).
int recording_main(const std::filesystem::path& root, const std::string& vm_id, const std::string& recording_id);

// Records `error` as the session's failure in `record` (state "failed",
// error, ended_at), writes one "recording_failed" line to standard error and
// saves the record at `path`. Returns 1.
int recording_failure(const std::filesystem::path& path, Json::Value& record, const Error& error);

// Writes one progress record without a final newline, not retrying a busy
// replacement. An IO_ERROR becomes a "recording_status_delayed" line on
// standard error; any other failure is thrown.
void recording_progress(const std::filesystem::path& path, const Json::Value& record);

// Writes published records on a thread of its own, so that the frame loop
// never waits for the disk: a publication replaces one not yet written.
class RecordingProgressWriter {
 public:
  explicit RecordingProgressWriter(std::filesystem::path path);
  ~RecordingProgressWriter();
  RecordingProgressWriter(const RecordingProgressWriter&) = delete;
  RecordingProgressWriter& operator=(const RecordingProgressWriter&) = delete;

  // Throws the writer thread's failure once it failed, std::logic_error
  // "Recording progress writer is closed" after close.
  void publish(const Json::Value& record);
  // Writes what is pending, ends the thread and throws its failure, if any.
  void close();

 private:
  void run();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::optional<Json::Value> pending_;
  std::exception_ptr error_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace orvik
