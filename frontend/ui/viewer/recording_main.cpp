// The `__record` process: the frame loop that turns the machine's frame
// channel into an H.264 MP4 file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "frontend/platform/canvas_nv12.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/ui/viewer/h264_encoder.h"
#include "frontend/ui/viewer/mp4_writer.h"
#include "frontend/ui/viewer/recording.h"

namespace orvik {

namespace fs = std::filesystem;

namespace {

// Records a machine's screen at a fixed rate until it is told to stop or the machine is gone.
// recording_main checks the session's record, takes recording.lock, checks again and passes the
// record to Recorder::run, which reads, converts, encodes and stores one picture per time slot.
// The record moves from starting through recording and finalizing to completed, or to failed
// through recording_failure. While the loop runs, the progress writer's thread writes the record
// file, so it must be closed before this thread saves the file again.
constexpr int64_t kSecondNs = 1000000000;

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleep_ns(int64_t ns) {
  struct timespec left {static_cast<time_t>(ns / kSecondNs), static_cast<long>(ns % kSecondNs)};
  // An interrupted nanosleep puts the remaining time in left, so the next call sleeps only the
  // rest.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool in_range(const Json::Value& value, uint32_t low, uint32_t high) {
  // The type is tested first, so a missing value, a text or a negative number gives false instead
  // of an exception from asUInt.
  return value.isUInt() && value.asUInt() >= low && value.asUInt() <= high;
}

// Why the record is no session this process may record, or "" when it is
// one: a starting session whose numbers lie in the ranges that start
// accepts and whose paths and channel are texts.
std::string unstartable(const Json::Value& record, const std::string& id) {
  if (!record.isObject() || member(record, "recording_id") != Json::Value(id)) return "it names another session";
  if (member(record, "state") != Json::Value("starting")) {
    return "its state is " + encode(member(record, "state")) + ", not \"starting\"";
  }
  const Json::Value& width = member(record, "width");
  const Json::Value& height = member(record, "height");
  // Width and height must be even because NV12 keeps one colour sample for each block of two by
  // two pixels.
  if (!in_range(width, 64, 3840) || !in_range(height, 64, 2160) || width.asUInt() % 2 || height.asUInt() % 2 ||
      !in_range(member(record, "fps"), 1, 60) || !in_range(member(record, "bitrate"), 100000, 50000000)) {
    return "its canvas, rate or bit rate lies outside the recording ranges";
  }
  for (const char* name : {"path", "partial_path", "frame_channel"}) {
    if (!member(record, name).isString() || member(record, name).asString().empty()) {
      return std::string("its ") + name + " is no text";
    }
  }
  if (!fs::path(record["path"].asString()).is_absolute() || !fs::path(record["partial_path"].asString()).is_absolute())
    return "its output is no absolute path";
  return "";
}

uint64_t sample_time(uint64_t slot, uint32_t fps) {
  // Each time is worked out from the slot number, not by adding up rounded durations, so rounding
  // errors do not build up. The product is taken in 128 bits so that it cannot overflow in a long
  // recording.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(slot) * FragmentedMp4Writer::kTimescale) / fps);
}

int64_t slot_due(int64_t start, uint64_t slot, uint32_t fps) {
  // Rounds down to whole microseconds: at 30 fps slot 1 is due 33,333,000 ns after the start and
  // slot 30 exactly one second after it.
  return start + static_cast<int64_t>((static_cast<unsigned __int128>(slot) * 1000000) / fps) * 1000;
}

// Moves the finished file to its name; an entry that appeared there
// meanwhile is never replaced.
void publish_output(const fs::path& partial, const fs::path& output) {
  // The check for an existing file and the rename are one step in the kernel. The check at the
  // start of run cannot replace it, as the recording may last long in between.
  if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) {
    // Kept at once, because later calls may change errno.
    const int err = errno;
    if (err == EEXIST) throw Error("ALREADY_EXISTS", "Recording output already exists");
    throw Error("IO_ERROR", "Cannot publish output; " + system_error_text(err),
                object({{"path", utf8(output)}, {"windows_error", Json::Value(system_error_number(err))}}));
  }
  // Syncing the directory makes the new name survive a power loss. The file is already in place,
  // so a directory that cannot be opened is no error.
  const int dir = ::open(output.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Works on the caller's record by reference, so when run throws, recording_main still has what was
// filled in so far and adds the failure to it.
class Recorder {
 public:
  Recorder(const fs::path& dir, const fs::path& record_path, Json::Value& record)
      : dir_(dir), record_path_(record_path), record_(record) {}

  int run() {
    const std::string id = record_["recording_id"].asString();
    const fs::path output = fs::path(record_["path"].asString());
    const fs::path partial = fs::path(record_["partial_path"].asString());
    if (entry_exists(output) || entry_exists(partial)) throw Error("ALREADY_EXISTS", "Recording output already exists");
    create_private_directories(output.parent_path());
    create_private_directories(partial.parent_path());
    const uint32_t width = record_["width"].asUInt(), height = record_["height"].asUInt();
    const uint32_t fps = record_["fps"].asUInt();

    // Loaded before the partial file is opened, so a host without the encoder fails without
    // leaving a file.
    h264_library();
    FragmentedMp4Writer mp4(partial);
    H264Encoder encoder(width, height, fps, record_["bitrate"].asUInt());
    // The MP4 header needs the encoder's parameter sets, so the encoder must exist before the
    // writer begins.
    mp4.begin(width, height, encoder.sps(), encoder.pps());

    record_["state"] = "recording";
    record_["started_at"] = timestamp();
    record_["encoder"] = "openh264-h264-software";
    record_["container"] = "fragmented-mp4";
    record_["partial_recovery"] = "best_effort";
    record_["complete"] = false;
    save_json(record_path_, record_);

    progress_ = std::make_unique<RecordingProgressWriter>(record_path_);
    const fs::path stop_marker = dir_ / "recordings" / (id + ".stop");
    const fs::path runtime_lock = dir_ / "runtime.lock";
    const std::string channel = record_["frame_channel"].asString();
    const int64_t start = steady_ns();
    uint64_t slot = 0, dropped = 0, frames = 0;
    int64_t due = start, last_check = start, last_progress = start;
    uint32_t last_generation = 0;
    uint64_t last_counter = 0;
    std::vector<uint8_t> canvas;
    H264Picture picture;
    for (;;) {
      // Checked on each turn, also after each sleep, so a stop is noticed within about one slot.
      if (entry_exists(stop_marker)) break;
      int64_t now = steady_ns();
      if (now < due) {
        now = steady_ns();
        if (now < due) {
          sleep_ns(due - now);
          continue;
        }
      }
      // Gives the slot the clock has reached. At 30 fps, 250 ms after the start, it is 250000 * 30
      // / 1000000 = 7; a loop still at slot 5 counts two as dropped and goes on at 7, so the video
      // keeps real time.
      const uint64_t present = static_cast<uint64_t>(
          (static_cast<unsigned __int128>((now - start) / 1000) * fps) / 1000000);
      if (slot < present) {
        dropped += present - slot;
        slot = present;
      }
      try {
        DisplayFrame frame = read_frame(channel, last_counter, true);
        // A width of 0 brings no picture; the canvas keeps the last one, which is encoded again
        // for this slot.
        if (frame.width != 0) {
          last_counter = frame.frame_counter;
          canvas_nv12_unscaled_sse2(frame, width, height, canvas);
          if (frame.generation != last_generation) {
            record_["resolution_events"].append(object({{"generation", frame.generation},
                                                         {"source_width", frame.width},
                                                         {"source_height", frame.height},
                                                         {"frame_slot", Json::Value(Json::UInt64(slot))}}));
            last_generation = frame.generation;
          }
        }
      } catch (const Error& error) {
        // A channel that is unavailable for now is treated like one without a new picture. Other
        // errors end the recording.
        if (error.code != "FRAME_UNAVAILABLE") throw;
      }
      if (now - last_check > kSecondNs - 1) {
        last_check = now;
        // The supervisor holds this lock while it lives, so being able to take it means the
        // machine is gone. It is tried about once a second.
        if (lock_available(runtime_lock)) {
          record_["stop_reason"] = "vm_exited";
          break;
        }
      }
      // Until the first picture arrives, slots pass without a sample and count neither as written
      // nor as dropped.
      if (!canvas.empty()) {
        const uint64_t time = sample_time(slot, fps);
        encoder.encode(canvas, time / 10000, picture);
        if (picture.refused) {
          // The slot stays empty, as a slot the loop was late for.
          ++dropped;
        } else {
          if (!picture.data.empty()) {
            // The duration runs to the start of the next slot, so neighbouring samples meet
            // without rounding gaps.
            mp4.add_sample(time, static_cast<uint32_t>(sample_time(slot + 1, fps) - time), picture.data.data(),
                           picture.data.size(), picture.key);
          }
          ++frames;
        }
      }
      ++slot;
      // Counted from the start and not from now, so one late turn does not delay those after it.
      due = slot_due(start, slot, fps);
      if (now - last_progress > kSecondNs - 1) {
        record_["frames_written"] = Json::UInt64(frames);
        record_["dropped_frames"] = Json::UInt64(dropped);
        record_["duration_ms"] = Json::UInt64((now - start) / 1000000);
        record_["observed_at"] = timestamp();
        progress_->publish(record_);
        last_progress = now;
      }
    }

    // Must come before the save below: a pending progress record written later would put
    // "recording" back over the newer state. It also throws a failure the writer met.
    progress_->close();
    progress_.reset();
    record_["state"] = "finalizing";
    save_json(record_path_, record_);
    mp4.finish();
    // Checked before publishing, so a session without a picture fails and nothing appears under
    // the output name.
    if (frames == 0) throw Error("RECORDING_FAILED", "No display frames were recorded");
    publish_output(partial, output);
    struct stat st {};
    // When the file's size cannot be read, the writer's own byte count stands in.
    const uint64_t bytes = ::stat(output.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : mp4.bytes_written();
    record_["state"] = "completed";
    record_["complete"] = true;
    record_["frames_written"] = Json::UInt64(frames);
    record_["dropped_frames"] = Json::UInt64(dropped);
    record_["duration_ms"] = Json::UInt64((steady_ns() - start) / 1000000);
    record_["bytes"] = Json::UInt64(bytes);
    record_["ended_at"] = timestamp();
    save_json(record_path_, record_);
    return 0;
  }

  // Ends the progress writer's thread after a failure; its own failure is
  // second to the one being recorded.
  void abandon() {
    // Nothing to end when the failure came before the writer was made or after run had closed it.
    if (!progress_) return;
    try {
      progress_->close();
    } catch (...) {
    }
    progress_.reset();
  }

 private:
  fs::path dir_, record_path_;
  Json::Value& record_;
  std::unique_ptr<RecordingProgressWriter> progress_;
};

}  // namespace

int recording_failure(const fs::path& path, Json::Value& record, const Error& error) {
  record["state"] = "failed";
  record["complete"] = false;
  record["error"] = failure(error, "")["error"];
  record["ended_at"] = timestamp();
  const Json::Value line = object({{"event", "recording_failed"},
                                   {"recording_id", member(record, "recording_id")},
                                   {"at", record["ended_at"]},
                                   {"error", record["error"]}});
  // Printed before the save, so the failure reaches the log even when the record cannot be
  // written.
  std::fprintf(stderr, "%s\n", encode(line).c_str());
  std::fflush(stderr);
  try {
    save_json(path, record);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Recording failure state could not be saved: %s\n", e.what());
    std::fflush(stderr);
  }
  return 1;
}

int recording_main(const fs::path& root, const std::string& vm_id, const std::string& recording_id) {
  Store store(root, true);
  const fs::path dir = store.vm_dir(vm_id);
  const fs::path record_path = dir / "recordings" / (recording_id + ".json");
  Json::Value record = read_json(record_path);
  std::string refusal = unstartable(record, recording_id);
  // Takes refusal by reference, so the same function reports the check before the lock and the one
  // after it.
  auto refuse = [&] {
    std::fprintf(stderr, "Recording %s not started: %s\n", recording_id.c_str(), refusal.c_str());
    std::fflush(stderr);
    return 1;
  };
  if (!refusal.empty()) return refuse();

  std::unique_ptr<FileLock> lock;
  std::unique_ptr<Error> failed;
  {
    std::unique_ptr<Recorder> recorder;
    try {
      lock = std::make_unique<FileLock>(dir / "recording.lock", true);
      // Another process may have taken the session while this one waited.
      Json::Value again = read_json(record_path);
      refusal = unstartable(again, recording_id);
      if (!refusal.empty()) {
        lock.reset();
        return refuse();
      }
      // The copy read under the lock replaces the earlier one, which may be out of date.
      record = again;
      const uint32_t pid = static_cast<uint32_t>(::getpid());
      record["pid"] = pid;
      // The creation stamp goes with the pid because the system can give the same pid to a later
      // process.
      record["process_created"] = Json::UInt64(process_creation_stamp(pid));
      save_json(record_path, record);
      recorder = std::make_unique<Recorder>(dir, record_path, record);
      const int code = recorder->run();
      lock.reset();
      return code;
    } catch (const Error& error) {
      failed = std::make_unique<Error>(error);
    } catch (const std::exception& error) {
      failed = std::make_unique<Error>("RECORDING_FAILED", error.what());
    }
    // Stops the progress thread before the failure is saved; otherwise a late progress record
    // could replace the failed state.
    if (recorder) recorder->abandon();
  }
  lock.reset();
  return recording_failure(record_path, record, *failed);
}

}  // namespace orvik
