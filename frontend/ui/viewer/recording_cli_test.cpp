// Recording as a user drives it: the built executable's record commands
// against a machine whose supervisor, engine and recording process are this
// test program (main_test.cpp), with the test publishing the screen.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "cmake/test-environment.h"
#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/ui/viewer/test_media.h"
#include "frontend/ui/viewer/testing/frame_writer.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

// Drives the record commands against a machine played by this test program, then checks the stored
// records and the MP4 files they lead to. For the recording tests, run_machine comes first: it
// forks the supervisor, waits until runtime.json says running and opens the frame channel, and the
// helpers and TearDown rely on the ids it sets. A test then publishes a picture, starts a
// recording, waits for progress or a state, stops it and probes the file. Progress is read from
// the stored record, while states come from the status command, which can differ from the file
// after a crash.
struct Named {
  const char* name;
  uint32_t bgrx;
  int r, g, b;
};
// The bgrx number holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so in
// little-endian memory red is the bytes 00 00 FF 00. The r, g and b values repeat the same colour
// for comparison with decoded pictures, and both forms must agree when an entry is added.
const Named kPalette[] = {{"red", 0x00FF0000, 255, 0, 0},      {"green", 0x0000FF00, 0, 255, 0},
                          {"blue", 0x000000FF, 0, 0, 255},     {"white", 0x00FFFFFF, 255, 255, 255},
                          {"yellow", 0x00FFFF00, 255, 255, 0}, {"magenta", 0x00FF00FF, 255, 0, 255}};

// The palette entry nearest to a decoded colour, or "" when none is near.
std::string colour_name(const orvik_test::Rgb& c) {
  const Named* best = nullptr;
  // Starts above the largest possible distance, 3 * 255 = 765, so the first entry is taken and
  // best is not null after the loop.
  int best_distance = 1 << 30;
  for (const Named& n : kPalette) {
    const int d = std::abs(c.r - n.r) + std::abs(c.g - n.g) + std::abs(c.b - n.b);
    if (d < best_distance) {
      best_distance = d;
      best = &n;
    }
  }
  // Two palette entries differ by 255 in at least one channel, so a colour less than 60 away from
  // one cannot be as close to another. Decoded (250, 6, 4) is 5 + 6 + 4 = 15 from red and passes;
  // mid grey (128, 128, 128) is over 300 from each entry and gives the empty name.
  return best_distance < 60 ? best->name : "";
}

// Fixture that owns the supervisor process, the recorder's pid and the test's side of the frame
// channel. A pid of -1 means there is nothing to kill, and TearDown works from whatever a test had
// set when it ended, even after a failed assertion.
class RecordingCli : public orvik_test::CommandSession {
 protected:
  void TearDown() override {
    // The fake engine dies with its supervisor and leaves its pixel mapping.
    Json::Value runtime;
    orvik::FileStamp stamp;
    // The engine's pid is read before the kills, while the machine's files are still there,
    // because the name of its pixel mapping contains it. A missing or unreadable record must not
    // stop the rest of the cleanup.
    try {
      if (!vm_.empty() && orvik::read_json_if_present(vm_dir(config_) / "runtime.json", runtime, stamp) &&
          runtime["engine_pid"].isUInt()) {
        engine_pid_ = pid_t(runtime["engine_pid"].asUInt());
      }
    } catch (...) {
    }
    for (pid_t pid : {recorder_pid_, runtime_pid_}) {
      // The check for a positive pid matters: kill with -1 would signal every process this user
      // may signal.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    // Only the supervisor is a child of this process and can be waited for; the recorder was
    // started by the supervisor.
    if (runtime_pid_ > 0) ::waitpid(runtime_pid_, nullptr, 0);
    writer_.reset();
    // Shared memory objects outlive the processes that map them, so a killed run would leave them
    // on the host unless they are unlinked by name.
    if (!channel_.empty()) ::shm_unlink(orvik::shared_memory_name(channel_).c_str());
    if (engine_pid_ > 0) ::shm_unlink(("/orvik-fake-pixels-" + std::to_string(engine_pid_)).c_str());
    CommandSession::TearDown();
  }

  std::vector<std::string> environment() const {
    // Replaces the whole environment of the supervisor, since execve gets this list and nothing
    // else. All home and XDG directories lie under the test's own directory, which keeps the
    // user's real data out of the run.
    return {"HOME=" + (home_ / "home").string(),           "LOCALAPPDATA=" + (home_ / "local").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_STATE_HOME=" + (home_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  }

  // Starts this program as the machine's supervisor, as `start` does with
  // the product, and waits until the machine runs.
  // With `wrapper`, the supervisor is started through those words first.
  void run_machine(const std::string& name, const std::vector<std::string>& wrapper = {}) {
    config_ = create(name);
    vm_ = config_["vm_id"].asString();
    const std::string exe = orvik::executable().string();
    const std::string root_text = root().string();
    const std::string log = (home_ / "runtime.log").string();
    std::vector<std::string> env = environment();
    runtime_pid_ = ::fork();
    // A failed assertion here leaves only this helper, not the test that called it, so callers
    // wrap run_machine in ASSERT_NO_FATAL_FAILURE.
    ASSERT_GE(runtime_pid_, 0);
    if (runtime_pid_ == 0) {
      ::setsid();
      std::vector<char*> cenv;
      // These pointers refer to the strings' own buffers, so env must not change between here and
      // execve.
      for (auto& e : env) cenv.push_back(e.data());
      // Ended with the test program when it is killed.
      std::string test_home = orvik_test_home_entry();
      cenv.push_back(test_home.data());
      cenv.push_back(nullptr);
      // Standard error goes to runtime.log, which orvik_e2e_log prints when the machine does not
      // come up.
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(err, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      // Wrapper words go in front and the supervisor's command line becomes their arguments. The
      // first word must be a full path either way, because execve does not search PATH.
      std::vector<std::string> words = wrapper;
      for (const char* w : {exe.c_str(), "__runtime", "--root", root_text.c_str(), "--vm", vm_.c_str(),
                            "--request-id", "req-start"})
        words.emplace_back(w);
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), cenv.data());
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] {
      Json::Value record;
      orvik::FileStamp stamp;
      // The record may be missing or fail to read while the supervisor is still starting; both
      // count as not yet running and are polled again.
      try {
        if (!orvik::read_json_if_present(vm_dir(config_) / "runtime.json", record, stamp)) return false;
      } catch (...) {
        return false;
      }
      return record["state"] == "running";
    })) << orvik_e2e_log();
    channel_ = orvik::read_json(vm_dir(config_) / "runtime.json")["frame_channel"].asString();
    // The fake engine made the channel before it greeted; it cannot when a
    // crashed run left a mapping under its name: then the test makes it.
    writer_ = std::make_unique<orvik_test::FrameWriter>();
    ASSERT_TRUE(writer_->open(channel_, false) || writer_->open(channel_, true));
  }

  std::string orvik_e2e_log() { return orvik_test::shell("cat " + orvik_test::quoted((home_ / "runtime.log").string())).out; }

  static bool eventually(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. The limit covers only the polling; a condition that blocks is not cut short.
    return condition();
  }

  fs::path record_file(const std::string& id) const { return vm_dir(config_) / "recordings" / (id + ".json"); }

  Json::Value stored(const std::string& id) const {
    // The recorder rewrites this file while the test reads it, so a read that throws is tried
    // again for about half a second (50 times 10 ms). The last read stands outside the try, and
    // its exception fails the test with the real reason.
    for (int i = 0; i < 50; ++i) {
      try {
        return orvik::read_json(record_file(id));
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return orvik::read_json(record_file(id));
  }

  // Asks through the command line, so it can say "interrupted" where the file read by stored still
  // says "recording".
  Json::Value status() { return data({"record", "status", vm_}); }
  std::string status_of(const std::string& name) { return data({"record", "status", name})["state"].asString(); }

  bool wait_state(const std::string& state, int seconds = 60) {
    // Polls for exactly this state. A state that passes between two polls is missed, and a
    // recording that fails instead uses up the whole time limit.
    return eventually([&] { return status()["state"] == state; }, seconds);
  }

  // Waits until the recording has published progress three more times.
  // The writer thread may still hold two records taken before this call
  // (the one it writes and the one pending), so the third new one was taken
  // later, by a turn of the frame loop that read the channel after the call.
  void wait_for_newer_progress(const std::string& id) {
    std::set<uint64_t> seen;
    const Json::Value first = stored(id);
    // A record without progress adds nothing, which makes the target 3 instead of 4. With a first
    // count of 30, reads of 30, 60, 60, 90 and 120 hold four distinct values and end the wait: the
    // set ignores repeated reads of one record.
    if (first["frames_written"].isUInt64()) seen.insert(first["frames_written"].asUInt64());
    const size_t target = seen.size() + 3;
    ASSERT_TRUE(eventually([&] {
      const Json::Value r = stored(id);
      if (r["frames_written"].isUInt64()) seen.insert(r["frames_written"].asUInt64());
      return seen.size() >= target;
    }));
  }

  Json::Value config_;
  std::string vm_, channel_;
  pid_t runtime_pid_ = -1, recorder_pid_ = -1, engine_pid_ = -1;
  std::unique_ptr<orvik_test::FrameWriter> writer_;
};

TEST_F(RecordingCli, RecordsTheScreensColoursInOrderUntilStopped) {
  ASSERT_NO_FATAL_FAILURE(run_machine("rec"));
  // Red comes back at the end, so the check also sees a return to an earlier colour and not just
  // six new ones.
  const std::vector<int> sequence = {0, 1, 2, 3, 4, 5, 0};
  // Published before the start, so the recorder finds red at its first read and no other colour
  // can precede it.
  writer_->publish(1280, 720, kPalette[sequence[0]].bgrx);
  const std::string out = (home_ / "out" / "screen.mp4").string();
  const Json::Value started = data({"record", "start", vm_, "--width", "1280", "--height", "720", "--fps", "30",
                                    "--bitrate", "3000000", "--output", out, "--request-id", "rec-1"});
  EXPECT_EQ(started["state"], "starting");
  EXPECT_TRUE(started["pid"].isUInt());
  recorder_pid_ = pid_t(started["pid"].asUInt());
  const std::string id = started["recording_id"].asString();
  EXPECT_EQ(started["path"], out);
  EXPECT_EQ(started["partial_path"], out + ".partial.mp4");
  ASSERT_TRUE(wait_state("recording")) << orvik::encode(status());
  for (size_t i = 1; i < sequence.size(); ++i) {
    // Each colour stays up until the loop has surely read it; publishing the next one sooner could
    // replace a colour that no slot had taken.
    wait_for_newer_progress(id);
    writer_->publish(1280, 720, kPalette[sequence[i]].bgrx);
  }
  wait_for_newer_progress(id);

  const Json::Value stop = data({"record", "stop", vm_, "--recording-id", id});
  EXPECT_EQ(stop["stop_requested"], true);
  ASSERT_TRUE(wait_state("completed"));
  const Json::Value record = status();
  EXPECT_EQ(record["complete"], true);
  // A stop through the marker leaves no reason; the recorder sets one when it finds the machine
  // gone.
  EXPECT_FALSE(record.isMember("stop_reason"));
  EXPECT_EQ(record["encoder"], "openh264-h264-software");
  EXPECT_EQ(record["container"], "fragmented-mp4");
  EXPECT_EQ(record["bytes"].asUInt64(), fs::file_size(out));
  EXPECT_FALSE(fs::exists(out + ".partial.mp4"));
  // Events are added when the frame generation changes, so the colour changes at an unchanged size
  // are expected to add none.
  ASSERT_EQ(record["resolution_events"].size(), 1u);
  EXPECT_EQ(record["resolution_events"][0]["source_width"], 1280);

  const Json::Value info = orvik_test::probe(out);
  ASSERT_EQ(info["streams"].size(), 1u);
  const Json::Value& stream = info["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["width"], 1280);
  EXPECT_EQ(stream["height"], 720);
  EXPECT_EQ(stream["r_frame_rate"], "30/1");
  const Json::Value& packets = info["packets"];
  EXPECT_EQ(packets.size(), record["frames_written"].asUInt64());
  // Slots must rise strictly but may have gaps, since a dropped slot leaves no packet. Starting at
  // -1 lets slot 0 pass and rejects a negative slot.
  long long previous = -1;
  for (const Json::Value& p : packets) {
    const long long slot = orvik_test::slot_of(p["pts"].asInt64(), 30);
    ASSERT_GT(slot, previous) << p["pts"].asInt64();
    previous = slot;
  }
  EXPECT_EQ(orvik_test::decode_errors(out), "");
  EXPECT_EQ(orvik_test::sync_marks_against_key_pictures(out), "");

  std::vector<std::string> runs;
  for (const orvik_test::Rgb& c : orvik_test::mean_colours(out)) {
    const std::string name = colour_name(c);
    ASSERT_NE(name, "") << c.r << "," << c.g << "," << c.b;
    // Neighbouring pictures of one colour collapse into one run: red, red, green, green, blue
    // becomes red, green, blue. The comparison below then fails on a missing, extra or swapped
    // colour, but not on how long each one lasted.
    if (runs.empty() || runs.back() != name) runs.push_back(name);
  }
  std::vector<std::string> expected;
  for (int i : sequence) expected.push_back(kPalette[i].name);
  EXPECT_EQ(runs, expected);
}

// A guest that leaves its calm text screens and rewrites the whole screen
// with fine detail every frame: the encoder's first pictures of the change
// outgrow what it was sized for, and the recording goes on through them.
TEST_F(RecordingCli, RecordsThroughACalmScreenTurningIntoFullScreenDetail) {
  ASSERT_NO_FATAL_FAILURE(run_machine("busy"));
  writer_->publish(1920, 1080, kPalette[0].bgrx);
  const Json::Value started = data({"record", "start", vm_, "--request-id", "rec-busy"});
  recorder_pid_ = pid_t(started["pid"].asUInt());
  const std::string id = started["recording_id"].asString();
  ASSERT_TRUE(wait_state("recording")) << orvik::encode(status());
  wait_for_newer_progress(id);
  // Atomic because the guest thread reads it while the test thread clears it.
  std::atomic<bool> busy{true};
  std::thread guest([&] {
    // A new seed for each publication keeps the noise changing, so no picture can be predicted
    // from the one before.
    for (uint64_t seed = 1; busy; ++seed) writer_->publish_noise(1920, 1080, seed);
  });
  // A failed wait ends only the helper, so the loop checks for it and still falls through to the
  // join. Leaving the test here with the thread joinable would end the whole program.
  for (int i = 0; i < 2 && !HasFatalFailure(); ++i) wait_for_newer_progress(id);
  busy = false;
  guest.join();
  wait_for_newer_progress(id);
  data({"record", "stop", vm_, "--recording-id", id});
  // Waits for the session to leave its active states rather than for "completed", so a failed
  // recording shows its record at once instead of after a timeout.
  ASSERT_TRUE(eventually([&] { return status()["state"] != "recording" && status()["state"] != "finalizing"; }));
  const Json::Value record = status();
  ASSERT_EQ(record["state"], "completed") << orvik::encode(record);
  EXPECT_FALSE(record.isMember("error"));

  const std::string out = record["path"].asString();
  const Json::Value info = orvik_test::probe(out);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["width"], 1920);
  const Json::Value& packets = info["packets"];
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.size(), record["frames_written"].asUInt64());
  // Every second of the recording holds pictures.
  std::set<long long> seconds;
  // At 30 frames a second, slots 60 to 89 fall in second 2. Single dropped slots are allowed; a
  // whole second without a picture is not.
  for (const Json::Value& p : packets) seconds.insert(orvik_test::slot_of(p["pts"].asInt64(), 30) / 30);
  ASSERT_FALSE(seconds.count(-1));
  const long long last = *seconds.rbegin();
  for (long long s = *seconds.begin(); s <= last; ++s) EXPECT_TRUE(seconds.count(s)) << "second " << s << " is missing";
  // Progress comes about once a second and the four waits need three new counts each, so the file
  // must span well over four seconds.
  EXPECT_GE(last - *seconds.begin(), 4);
  EXPECT_EQ(orvik_test::decode_errors(out), "");
  // The encoder's fresh starts take pictures as key pictures wherever they
  // fall: the file marks those, and only those, as sync samples.
  EXPECT_EQ(orvik_test::sync_marks_against_key_pictures(out), "");
  // The pictures go from the calm screen to the detail and back.
  const std::vector<double> spread = orvik_test::detail_spread(out);
  ASSERT_FALSE(spread.empty());
  // The first picture is one flat colour, with a spread near zero even after encoding, while
  // full-screen noise must reach over 30.
  EXPECT_LT(spread.front(), 5);
  EXPECT_GT(*std::max_element(spread.begin(), spread.end()), 30);
}

TEST_F(RecordingCli, AKilledRecorderIsInterruptedAndTheMachinesEndCompletesTheNext) {
  ASSERT_NO_FATAL_FAILURE(run_machine("rec"));
  writer_->publish(1280, 720, kPalette[0].bgrx);
  Json::Value started = data({"record", "start", vm_, "--width", "1280", "--height", "720", "--fps", "30",
                              "--request-id", "rec-killed"});
  recorder_pid_ = pid_t(started["pid"].asUInt());
  const std::string id = started["recording_id"].asString();
  // Without an output option the file goes to the machine's own recordings directory, named after
  // the session.
  EXPECT_EQ(started["path"].asString(), (vm_dir(config_) / "recordings" / (id + ".mp4")).string());
  ASSERT_TRUE(wait_state("recording"));
  // Two seconds of pictures are in whole fragments once 61 were handed over.
  ASSERT_TRUE(eventually([&] { return stored(id)["frames_written"].asUInt64() > 61; }));
  ::kill(recorder_pid_, SIGKILL);
  ASSERT_TRUE(wait_state("interrupted"));
  // The process is gone and its pid may be given to another one, which TearDown must not kill.
  recorder_pid_ = -1;
  Json::Value interrupted = status();
  EXPECT_EQ(interrupted["complete"], false);
  // A killed process cannot update its record, so the file keeps "recording"; "interrupted" is
  // worked out by status and not stored.
  EXPECT_EQ(stored(id)["state"], "recording");
  const std::string partial = interrupted["partial_path"].asString();
  const Json::Value info = orvik_test::probe(partial);
  ASSERT_EQ(info["streams"].size(), 1u);
  // The file was never finished, yet two seconds at 30 frames, 60 packets, must be readable from
  // its fragments.
  EXPECT_GE(info["packets"].size(), 60u);
  EXPECT_EQ(orvik_test::decode_errors(partial), "");
  // Stopping the ended session changes nothing.
  const Json::Value again = data({"record", "stop", vm_, "--recording-id", id});
  EXPECT_EQ(again["state"], "interrupted");
  EXPECT_FALSE(again.isMember("stop_requested"));

  // An interrupted session no longer blocks a new one; the machine's end
  // completes it.
  started = data({"record", "start", vm_, "--width", "640", "--height", "360", "--request-id", "rec-next"});
  recorder_pid_ = pid_t(started["pid"].asUInt());
  ASSERT_TRUE(wait_state("recording"));
  // A different request id makes this a new start rather than a repeat of the earlier one, so it
  // is refused while the session is active.
  const Json::Value busy = error({"record", "start", vm_, "--request-id", "rec-third"});
  EXPECT_EQ(busy["code"], "ALREADY_RECORDING");
  EXPECT_EQ(busy["details"]["state"], "recording");
  // The recorder fails a session without frames, so at least one must be counted before the
  // machine ends.
  ASSERT_TRUE(eventually([&] { return stored(started["recording_id"].asString())["frames_written"].asUInt64() > 0; }));
  // The recorder is not told of this; it notices within about a second that runtime.lock can be
  // taken.
  data({"poweroff", vm_});
  ASSERT_TRUE(wait_state("completed"));
  const Json::Value done = status();
  EXPECT_EQ(done["stop_reason"], "vm_exited");
  EXPECT_EQ(done["complete"], true);
  const Json::Value probed = orvik_test::probe(done["path"].asString());
  ASSERT_EQ(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["width"], 640);
  EXPECT_EQ(orvik_test::decode_errors(done["path"].asString()), "");
}

// A host without the encoder library: the machine's supervisor runs in a
// mount namespace where /dev/null lies over it.
TEST_F(RecordingCli, WithoutTheEncoderLibraryTheRecordingFailsAndTheMachineRunsOn) {
  const std::string library = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  if (::geteuid() != 0) GTEST_SKIP() << "binding over the library needs root";
  // Root alone is not enough, as a container may still forbid new mount namespaces, so the call is
  // tried first.
  if (orvik_test::shell("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespace for this test";
  if (!fs::exists(library)) GTEST_SKIP() << library << " is not installed";
  // The shell takes the library path as $0 and the supervisor's command line as "$@". The mount is
  // seen only inside this namespace, which the supervisor and the recorder it starts share, so the
  // host's library stays usable.
  ASSERT_NO_FATAL_FAILURE(run_machine("nolib", {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind /dev/null \"$0\" && exec \"$@\"",
                        library}));
  writer_->publish(1280, 720, kPalette[1].bgrx);
  const Json::Value started = data({"record", "start", vm_, "--width", "1280", "--height", "720", "--request-id", "nolib"});
  recorder_pid_ = pid_t(started["pid"].asUInt());
  ASSERT_TRUE(wait_state("failed"));
  const Json::Value failed = status();
  EXPECT_EQ(failed["error"]["code"], "RECORDING_UNAVAILABLE");
  EXPECT_EQ(failed["error"]["message"], "Windows Media Foundation is unavailable; VM and CLI operation remain available");
  EXPECT_EQ(failed["complete"], false);
  // The recorder loads the library before it opens the partial file, so this failure leaves no
  // file behind.
  EXPECT_FALSE(fs::exists(failed["partial_path"].asString()));
  EXPECT_EQ(data({"show", vm_})["runtime"]["state"], "running");
  // The failure line of the recording log carries the record's end time.
  const std::string log = orvik_test::shell("cat " + orvik_test::quoted((vm_dir(config_) / "logs" / "recording.log").string())).out;
  // Takes the first line alone, as the log may hold more; without a line break, substr takes the
  // whole text.
  const Json::Value line = orvik_test::parse_json(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["event"], "recording_failed");
  EXPECT_EQ(line["at"], failed["ended_at"]);
  // The four members are event, recording_id, at and error; a new one in the log line must be
  // counted here.
  EXPECT_EQ(line.getMemberNames().size(), 4u);
  data({"poweroff", vm_});
}

// No supervisor or recorder runs here: the test writes the session's files itself and plays the
// recorder by holding recording.lock.
TEST_F(RecordingCli, DeleteWaitsForARecordingThatHoldsItsLock) {
  const Json::Value config = create("busy");
  const fs::path dir = vm_dir(config);
  const std::string id = "record-" + std::string(32, 'c');
  fs::create_directories(dir / "recordings");
  orvik::save_json(dir / "recordings" / (id + ".json"),
                   orvik::object({{"recording_id", id}, {"state", "recording"}, {"complete", false}}));
  orvik::save_json(dir / "recording-current.json", orvik::object({{"recording_id", id}}));
  // A flock belongs to the open file, so a command that inherited this descriptor could keep the
  // lock after the test closed it; O_CLOEXEC prevents that.
  const int lock = ::open((dir / "recording.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EXPECT_EQ(status_of("busy"), "recording");
  const Json::Value refused = error({"delete", "busy"});
  EXPECT_EQ(refused["code"], "RECORDING_BUSY");
  EXPECT_EQ(refused["message"], "Wait for the recording to finish before deleting this instance");
  ::close(lock);
  // Closing the descriptor released the lock. The unchanged record now reads as interrupted, and
  // the same delete that was refused goes through.
  EXPECT_EQ(status_of("busy"), "interrupted");
  data({"delete", "busy"});
}

}  // namespace
