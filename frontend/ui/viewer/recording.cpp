// The recording session operations and the progress writer.
#include "frontend/ui/viewer/recording.h"

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "frontend/platform/child.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace orvik {

namespace fs = std::filesystem;

namespace {

// How long a "starting" record with no launch file still counts as under way.
constexpr uint64_t kLaunchGraceMs = 30000;

const char* const kRangeMessage =
    "Recording requires an even 64..3840 by 64..2160 canvas, 1..60 fps and 100000..50000000 bitrate";

fs::path recordings_dir(const fs::path& dir) { return dir / "recordings"; }

// A recording identifier read from a file names files of the machine's
// directory: anything else than the identifier form is refused.
void check_recording_id(const std::string& id) {
  // The whole string must match, so a path separator, a dot or an upper-case digit is refused
  // before the identifier becomes part of a file name.
  static const std::regex form("record-[0-9a-f]{32}");
  if (!std::regex_match(id, form)) throw Error("INVALID_ARGUMENT", "Invalid recording identifier");
}

// A setting as an unsigned 32-bit number; a fraction is truncated. Values
// that are no such number fail with the range message.
uint32_t setting_number(const Json::Value& value) {
  // 29.97 becomes 29, while -1, 4294967296 and text are refused. NaN fails both comparisons and is
  // refused too.
  if (value.isUInt()) return value.asUInt();
  if (value.isDouble() && value.asDouble() >= 0 && value.asDouble() < 4294967296.0) {
    return static_cast<uint32_t>(value.asDouble());
  }
  throw Error("INVALID_ARGUMENT", kRangeMessage);
}

}  // namespace

bool recording_active(const std::string& state) {
  return state == "starting" || state == "recording" || state == "finalizing";
}

// Follows recording-current.json to the record it names and returns that record. An active state
// on disk is checked against the lock and, while starting, against the launched process. The
// "interrupted" verdict is put in the returned copy only; nothing is written, so each call works
// it out again.
Json::Value recording_status(const Store& store, const Json::Value& machine) {
  const fs::path dir = store.vm_dir(text_of(member(machine, "vm_id")));
  const fs::path current = dir / "recording-current.json";
  if (!entry_exists(current)) return object({{"state", "idle"}});
  const std::string id = text_of(member(read_json(current), "recording_id"));
  check_recording_id(id);
  Json::Value record = read_json(recordings_dir(dir) / (id + ".json"));
  const std::string state = text_of(member(record, "state"));
  if (!recording_active(state)) return record;
  // While the lock is held, the state on disk stands.
  if (!lock_available(dir / "recording.lock")) return record;
  // With the lock free, "recording" and "finalizing" mean the session was cut off. Only "starting"
  // can still be alive, because its process may not have taken the lock yet.
  bool interrupted = true;
  if (state == "starting") {
    const fs::path launch_path = recordings_dir(dir) / (id + ".launch.json");
    if (entry_exists(launch_path)) {
      const Json::Value launch = read_json(launch_path);
      const Json::Value& pid = member(launch, "pid");
      const uint64_t stamp = pid.isUInt() ? process_creation_stamp(pid.asUInt()) : 0;
      const Json::Value& created = member(launch, "process_created");
      // A process number can be reused, so the creation stamp must match as well. A stamp of 0 or
      // a missing one counts as interrupted.
      interrupted = stamp == 0 || !created.isUInt64() || stamp != created.asUInt64();
    } else {
      const Json::Value& accepted = member(record, "accepted_uptime_ms");
      const uint64_t since = accepted.isUInt64() ? accepted.asUInt64() : 0;
      // Covers the time between saving the record and saving the launch file. Accepted at 100000,
      // it is still starting at 130000 and interrupted at 130001. If the clock now reads less than
      // the accepted value, the unsigned difference wraps to a huge number and also means
      // interrupted.
      interrupted = host_uptime_ms() - since > kLaunchGraceMs;
    }
  }
  if (interrupted) {
    record["state"] = "interrupted";
    record["complete"] = false;
  }
  return record;
}

namespace {

// The output's directory must be one that exists, or can be made under the
// nearest existing one, and be writable: refused now, before anything
// starts, rather than by the recorder once the answer said it began.
void check_recording_output(const fs::path& output) {
  const Json::Value details = object({{"path", utf8(output)}});
  std::error_code ec;
  if (fs::is_directory(output, ec)) {
    throw Error("INVALID_ARGUMENT", "Recording output is a directory: " + utf8(output), details);
  }
  fs::path existing = output.parent_path();
  // Climbs to the nearest existing entry: for /data/a/b/out.mp4 with only /data present it tries
  // /data/a/b, /data/a, then /data. Links are not followed here, so a dangling link stops the
  // climb and is refused by the directory test below.
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec)) && existing != existing.root_path()) {
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec)) {
    throw Error("INVALID_ARGUMENT",
                "Recording output path runs through " + utf8(existing) + ", which is not a directory: " + utf8(output),
                details);
  }
  // Creating an entry in a directory takes both write and search permission.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    throw Error("INVALID_ARGUMENT", "Recording output directory " + utf8(existing) + " is not writable: " + utf8(output),
                details);
  }
}

}  // namespace

// Starts a session at most once per request identifier. All refusals come before the first save,
// so a refused request leaves no record and can be sent again with the same identifier. After that
// the record, the current pointer, the child process and the launch file follow in this order.
Json::Value recording_start(const Store& store, const Json::Value& machine, const Json::Value& runtime,
                            const Json::Value& options) {
  const std::string vm_id = text_of(member(machine, "vm_id"));
  const fs::path dir = store.vm_dir(vm_id);
  const std::string request_id = text_of(member(options, "request_id"));
  // Derived from the request, so a repeated request finds the record of the first one.
  const std::string id = "record-" + digest(request_id).substr(0, 32);
  const fs::path record_path = recordings_dir(dir) / (id + ".json");

  Json::Value settings(Json::objectValue);
  const std::pair<const char*, int> defaults[] = {{"width", 1920}, {"height", 1080}, {"fps", 30}, {"bitrate", 6000000}};
  for (const auto& [name, fallback] : defaults) {
    // Defaults are filled in before the comparison below, so leaving out fps and giving 30 count
    // as the same request.
    settings[name] = options.isObject() && options.isMember(name) ? options[name] : Json::Value(fallback);
  }
  settings["output"] = options.isObject() && options.isMember("output") ? options["output"] : Json::Value();

  // Must precede the active-session test: a repeat of the request now recording gets its record
  // back, not ALREADY_RECORDING.
  if (entry_exists(record_path)) {
    Json::Value stored = read_json(record_path);
    if (encode(member(stored, "settings")) != encode(settings)) {
      throw Error("REQUEST_CONFLICT", "Recording request was used with different settings");
    }
    return stored;
  }
  const Json::Value status = recording_status(store, machine);
  // An interrupted session is not active here, so it does not block a new one.
  if (recording_active(text_of(member(status, "state")))) {
    throw Error("ALREADY_RECORDING", "This VM already has a recording session", status);
  }
  const uint32_t width = setting_number(settings["width"]);
  const uint32_t height = setting_number(settings["height"]);
  const uint32_t fps = setting_number(settings["fps"]);
  const uint32_t bitrate = setting_number(settings["bitrate"]);
  // Tested after truncation: a width of 1280.9 passes as 1280, while 1281 is refused as odd.
  if (height < 64 || height > 2160 || width < 64 || width > 3840 || fps < 1 || fps > 60 || width % 2 || height % 2 ||
      bitrate < 100000 || bitrate > 50000000) {
    throw Error("INVALID_ARGUMENT", kRangeMessage);
  }

  fs::path output;
  if (settings["output"].isNull()) {
    output = recordings_dir(dir) / (id + ".mp4");
  } else {
    // The command line sends the path made absolute where the command ran;
    // the supervisor's own working directory means nothing to the caller.
    output = fs::path(text_of(settings["output"]));
    if (!settings["output"].isString() || !output.is_absolute()) {
      throw Error("INVALID_ARGUMENT", "Recording output must be an absolute path");
    }
  }
  check_recording_output(output);
  const std::string output_text = utf8(output);
  // For /data/out.mp4 this is /data/out.mp4.partial.mp4. Both names must be free.
  const std::string partial_text = output_text + ".partial.mp4";
  if (entry_exists(output) || entry_exists(fs::path(partial_text))) {
    throw Error("ALREADY_EXISTS", "Recording output already exists");
  }

  // The settings are stored as requested, for comparison with a repeat; width, height, fps and
  // bitrate beside them are the truncated numbers.
  Json::Value record = object({{"schema_version", 1},
                               {"recording_id", id},
                               {"request_id", request_id},
                               {"vm_id", vm_id},
                               {"runtime_id", member(runtime, "runtime_id")},
                               {"state", "starting"},
                               {"accepted_uptime_ms", Json::Value(Json::UInt64(host_uptime_ms()))},
                               {"settings", settings},
                               {"path", output_text},
                               {"partial_path", partial_text},
                               {"frame_channel", member(runtime, "frame_channel")},
                               {"width", width},
                               {"height", height},
                               {"fps", fps},
                               {"bitrate", bitrate},
                               {"complete", false},
                               {"resolution_events", Json::Value(Json::arrayValue)}});
  // The record is saved before the pointer, so the pointer does not name a record that was never
  // written. Both come before the child, which is given only the root and the two identifiers.
  save_json(record_path, record);
  save_json(dir / "recording-current.json", object({{"recording_id", id}}));

  try {
    Child child({"__record", "--root", utf8(store.root), "--vm", vm_id, "--recording", id},
                dir / "logs" / "recording.log", true);
    const uint32_t pid = static_cast<uint32_t>(child.process_id());
    Json::Value answer = record;
    // The process number goes into the answer and the launch file; the saved record is not
    // rewritten once the child has started.
    answer["pid"] = pid;
    save_json(recordings_dir(dir) / (id + ".launch.json"),
              object({{"pid", pid}, {"process_created", Json::Value(Json::UInt64(process_creation_stamp(pid)))}}));
    return answer;
  } catch (const Error& error) {
    // "failed" is not an active state, so another request can start. Repeating this one returns
    // the failed record; a new attempt needs a new request identifier.
    record["state"] = "failed";
    record["error"] = failure(error, "")["error"];
    save_json(record_path, record);
    throw;
  }
}

// Asks for a stop by leaving a file and returns without waiting for the session to end.
Json::Value recording_stop(const Store& store, const Json::Value& machine, const std::string& recording_id) {
  Json::Value status = recording_status(store, machine);
  // An idle status carries no identifier, and the empty test keeps an empty argument from matching
  // it.
  if (text_of(member(status, "recording_id")) != recording_id || recording_id.empty()) {
    throw Error("NOT_FOUND", "Recording ID does not match the current session");
  }
  // A finished or interrupted session is returned as it is, with no stop file written.
  const std::string state = text_of(member(status, "state"));
  if (state == "completed" || state == "failed" || state == "interrupted") return status;
  const fs::path dir = store.vm_dir(text_of(member(machine, "vm_id")));
  save_json(recordings_dir(dir) / (recording_id + ".stop"),
            object({{"recording_id", recording_id}, {"requested_at", timestamp()}}));
  // Set in the answer only; the record on disk keeps its state.
  status["stop_requested"] = true;
  return status;
}

// ---- Progress ----

void recording_progress(const fs::path& path, const Json::Value& record) {
  const std::string text = encode(record);
  try {
    try {
      atomic_write(path, text, true, false, false);
    } catch (const fs::filesystem_error& error) {
      // A directory that cannot be made is an I/O failure like the others.
      throw file_system_failure(error);
    }
  } catch (const Error& error) {
    // A failed write costs one progress update, reported as a JSON line on stderr, and does not
    // stop the caller. Other errors pass through; in the writer thread they end the writer.
    if (error.code != "IO_ERROR") throw;
    const Json::Value line = object({{"event", "recording_status_delayed"},
                                     {"recording_id", member(record, "recording_id")},
                                     {"at", timestamp()},
                                     {"error", failure(error, "")["error"]}});
    std::fprintf(stderr, "%s\n", encode(line).c_str());
    std::fflush(stderr);
  }
}

RecordingProgressWriter::RecordingProgressWriter(fs::path path) : path_(std::move(path)) {
  // Started in the body, when all members are constructed, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

// Lets the thread write a record still pending, as close() does, but drops a stored error since a
// destructor must not throw it. After close() the thread is no longer joinable and the join is
// skipped.
RecordingProgressWriter::~RecordingProgressWriter() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  condition_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RecordingProgressWriter::publish(const Json::Value& record) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Tested before closed_, because a failing run() sets both and the caller should get the
    // cause.
    if (error_) std::rethrow_exception(error_);
    if (closed_) throw std::logic_error("Recording progress writer is closed");
    // There is one slot and the newest record wins: if B and C arrive while A is being written, B
    // is never written and C is next.
    pending_ = record;
  }
  condition_.notify_one();
}

void RecordingProgressWriter::close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  condition_.notify_all();
  // The lock must be released before this join, since run() needs it to finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(mutex_);
  // Reports a failure of the last write, which no later publish() could deliver.
  if (error_) std::rethrow_exception(error_);
}

void RecordingProgressWriter::run() {
  try {
    for (;;) {
      Json::Value record;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return closed_ || pending_.has_value(); });
        // Closing alone does not end the loop: a pending record is written first, and the next
        // pass returns.
        if (!pending_) return;
        record = std::move(*pending_);
        pending_.reset();
      }
      // Written without the lock, so a slow disk does not hold up publish().
      recording_progress(path_, record);
    }
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    // An exception leaving the thread would terminate the process, so it is kept for publish() or
    // close() to rethrow.
    error_ = std::current_exception();
    closed_ = true;
    pending_.reset();
  }
}

}  // namespace orvik
