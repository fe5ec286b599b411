// The session operations and the progress writer on their own, against a
// private data root; nothing here starts a recording process.
#include "frontend/ui/viewer/recording.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/lock.h"
#include "frontend/runtime/testing/fixture.h"
#include "frontend/ui/viewer/test_media.h"
#include "frontend/ui/viewer/testing/frame_writer.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::expect_error;

// One text answers a wrong width, height, rate or bitrate alike, so the cases below can't tell
// from the message which of the four was refused.
const char* const kRange =
    "Recording requires an even 64..3840 by 64..2160 canvas, 1..60 fps and 100000..50000000 bitrate";

// Tests build the state on disk by hand through session() and then call the operations on it. The
// recordings directory is left uncreated by SetUp, because the first test takes its absence as
// proof that a refused start wrote nothing.
class RecordingTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    dir = root / "vms" / "vm1";
    fs::create_directories(dir);
  }
  Store store() const { return Store(root, false); }
  Json::Value machine() const { return object({{"vm_id", "vm1"}}); }
  Json::Value runtime() const {
    return object({{"runtime_id", "run-" + std::string(32, '1')}, {"frame_channel", "Local\\orvik-frame-x"}});
  }
  // A stored session ID with these members, made the current one.
  void session(const std::string& id, Json::Value record) {
    // The record file is written before the pointer that names it. A second call with another ID
    // moves the pointer and leaves the earlier record in place, which is how a test gets a stored
    // session that is no longer the current one.
    record["recording_id"] = id;
    save_json(dir / "recordings" / (id + ".json"), record);
    save_json(dir / "recording-current.json", object({{"recording_id", id}}));
  }
  // Has to match the ID that recording_start derives from a request ID: tests store a record under
  // this name and expect start to find it there.
  static std::string id_of(const std::string& request_id) { return "record-" + digest(request_id).substr(0, 32); }
  fs::path dir;
};

TEST_F(RecordingTest, StartRefusesBadSettingsAndTakenOutputsLeavingNoTrace) {
  std::ofstream(base / "taken.mp4") << "keep";
  std::ofstream(base / "half.mp4.partial.mp4") << "keep";
  // A dangling link: fs::exists follows it and reports false, so refusing this output takes a look
  // at the link itself. The check after the loop shows that nothing was created through it.
  fs::create_symlink(base / "nowhere.mp4", base / "link.mp4");
  struct Case {
    std::string options;
    const char* code;
    std::string message;
  };
  // These paths are pasted unescaped into JSON text below, so they must hold no quotes or
  // backslashes.
  const std::string taken = (base / "taken.mp4").string(), half = (base / "half.mp4").string(),
                    link = (base / "link.mp4").string();
  // Each row breaks one rule and leaves the other settings out. 3842 is even, so it fails by range
  // alone, while 641 is in range and fails as odd. 4294968576 is 2^32 + 1280: cut to 32 bits it
  // would become a valid 1280, so the range has to be checked on the wide value.
  const Case cases[] = {
      {R"({"width": 3842})", "INVALID_ARGUMENT", kRange},
      {R"({"height": 2162})", "INVALID_ARGUMENT", kRange},
      {R"({"fps": 0})", "INVALID_ARGUMENT", kRange},
      {R"({"fps": 61})", "INVALID_ARGUMENT", kRange},
      {R"({"bitrate": 99999})", "INVALID_ARGUMENT", kRange},
      {R"({"bitrate": 50000001})", "INVALID_ARGUMENT", kRange},
      {R"({"width": 641})", "INVALID_ARGUMENT", kRange},
      {R"({"height": 481})", "INVALID_ARGUMENT", kRange},
      {R"({"width": 62})", "INVALID_ARGUMENT", kRange},
      {R"({"width": -1280})", "INVALID_ARGUMENT", kRange},
      {R"({"width": "1280"})", "INVALID_ARGUMENT", kRange},
      {R"({"width": 4294968576})", "INVALID_ARGUMENT", kRange},
      {R"({"output": "relative.mp4"})", "INVALID_ARGUMENT", "Recording output must be an absolute path"},
      {R"({"output": 5})", "INVALID_ARGUMENT", "Recording output must be an absolute path"},
      {R"({"output": ")" + taken + R"("})", "ALREADY_EXISTS", "Recording output already exists"},
      {R"({"output": ")" + half + R"("})", "ALREADY_EXISTS", "Recording output already exists"},
      {R"({"output": ")" + link + R"("})", "ALREADY_EXISTS", "Recording output already exists"},
  };
  for (const Case& c : cases) {
    // Each case under its own request id, so no stored record answers it.
    Json::Value options = decode(c.options);
    options["request_id"] = "req-" + c.options;
    const Error e = expect_error([&] { recording_start(store(), machine(), runtime(), options); });
    EXPECT_EQ(e.code, c.code) << c.options;
    EXPECT_EQ(std::string(e.what()), c.message) << c.options;
    // The rows share one directory, so a file left by one refused start would also fail the rows
    // after it.
    EXPECT_FALSE(fs::exists(dir / "recording-current.json")) << c.options;
    EXPECT_FALSE(fs::exists(dir / "recordings")) << c.options;
  }
  EXPECT_FALSE(fs::exists(base / "nowhere.mp4"));
  EXPECT_EQ(fs::file_size(base / "taken.mp4"), 4u);
}

TEST_F(RecordingTest, ARepeatedRequestAnswersItsRecordOrConflicts) {
  // These must equal what start fills in for missing options. The empty request below matches them
  // and gets the stored record; if a default changes, this text has to change too, or that call
  // turns into a conflict.
  const Json::Value settings =
      decode(R"({"width": 1920, "height": 1080, "fps": 30, "bitrate": 6000000, "output": null})");
  // Two starts without request ids share the id of the empty text.
  session(id_of(""), object({{"state", "completed"}, {"settings", settings}}));
  const Json::Value again = recording_start(store(), machine(), runtime(), Json::Value(Json::objectValue));
  EXPECT_EQ(again["state"], "completed");
  EXPECT_EQ(again["recording_id"], id_of(""));
  // 1280 is a valid width, so the refusal comes from comparing it with the stored 1920 and not
  // from the range check.
  const Error e = expect_error([&] {
    recording_start(store(), machine(), runtime(), decode(R"({"width": 1280})"));
  });
  EXPECT_EQ(e.code, "REQUEST_CONFLICT");
  EXPECT_STREQ(e.what(), "Recording request was used with different settings");
}

TEST_F(RecordingTest, AnActiveSessionRefusesAnotherStart) {
  // There is neither a lock nor a launch record here, so the session counts as active only because
  // it was accepted just now. The other request ID keeps the second start from being answered as a
  // repeat.
  session(id_of("first"), object({{"state", "starting"}, {"accepted_uptime_ms", Json::UInt64(host_uptime_ms())}}));
  const Error e = expect_error([&] {
    recording_start(store(), machine(), runtime(), object({{"request_id", "second"}}));
  });
  EXPECT_EQ(e.code, "ALREADY_RECORDING");
  EXPECT_EQ(e.details["state"], "starting");
}

TEST_F(RecordingTest, StatusJudgesTheRecordingProcessByItsLockAndLaunchRecord) {
  EXPECT_EQ(recording_status(store(), machine()), object({{"state", "idle"}}));
  const uint64_t now = host_uptime_ms();
  // The test's own process serves as the live one. A launch record matches when both pid and
  // creation stamp agree; stamp + 1 plays a pid that was reused by a later process, and 0x7FFFFFF0
  // lies above the highest pid Linux hands out.
  const uint32_t self = uint32_t(::getpid());
  const uint64_t stamp = process_creation_stamp(self);
  struct Case {
    const char* state;
    bool locked;
    Json::Value launch;  // null: none
    uint64_t accepted;
    const char* answered;
  };
  // A recording or finalizing state holds only while the lock is held, and an ended state stands
  // without it. A starting state without a launch record rests on its acceptance time: accepted
  // now it stands, 30001 ms ago it is interrupted. The last three rows store 0 as that time, so
  // the "starting" answer among them comes from the launch record.
  const Case cases[] = {
      {"recording", true, Json::Value(), now, "recording"},
      {"recording", false, Json::Value(), now, "interrupted"},
      {"finalizing", false, Json::Value(), now, "interrupted"},
      {"completed", false, Json::Value(), now, "completed"},
      {"failed", false, Json::Value(), now, "failed"},
      {"starting", false, Json::Value(), now, "starting"},
      {"starting", false, Json::Value(), now - 30001, "interrupted"},
      // After a restart of the host its uptime lies below the stored one.
      {"starting", false, Json::Value(), now + 100000, "interrupted"},
      {"starting", false, object({{"pid", self}, {"process_created", Json::UInt64(stamp)}}), 0, "starting"},
      {"starting", false, object({{"pid", self}, {"process_created", Json::UInt64(stamp + 1)}}), 0, "interrupted"},
      {"starting", false, object({{"pid", 0x7FFFFFF0u}, {"process_created", Json::UInt64(stamp)}}), 0, "interrupted"},
  };
  const std::string id = id_of("status");
  for (const Case& c : cases) {
    session(id, object({{"state", c.state}, {"complete", false}, {"accepted_uptime_ms", Json::UInt64(c.accepted)}}));
    // The rows reuse one ID, so the launch record of the row before would otherwise decide this
    // one. Removing a file that isn't there is no error.
    fs::remove(dir / "recordings" / (id + ".launch.json"));
    if (!c.launch.isNull()) save_json(dir / "recordings" / (id + ".launch.json"), c.launch);
    // Holding the lock here plays the recording process. It is released at the end of the
    // iteration, so the next row starts unlocked.
    std::unique_ptr<FileLock> lock;
    if (c.locked) lock = std::make_unique<FileLock>(dir / "recording.lock", false);
    const std::string before = encode(read_json(dir / "recordings" / (id + ".json")));
    const Json::Value answer = recording_status(store(), machine());
    EXPECT_EQ(answer["state"], c.answered) << c.state << " " << c.accepted;
    EXPECT_EQ(answer["complete"], false);
    // "interrupted" is worked out for the answer alone; asking for the status must not rewrite the
    // stored record.
    EXPECT_EQ(encode(read_json(dir / "recordings" / (id + ".json"))), before);
  }
}

TEST_F(RecordingTest, StopMarksOnlyTheCurrentActiveSession) {
  auto not_found = [&](const std::string& id) {
    const Error e = expect_error([&] { recording_stop(store(), machine(), id); });
    EXPECT_EQ(e.code, "NOT_FOUND");
    EXPECT_STREQ(e.what(), "Recording ID does not match the current session");
  };
  // With no session at all, and again below with one running, an empty ID is refused: it does not
  // mean "the current one".
  not_found("");
  const std::string old = id_of("old"), current = id_of("current");
  session(old, object({{"state", "completed"}}));
  session(current, object({{"state", "recording"}}));
  not_found(old);
  not_found("");
  {
    // Without the lock a "recording" record reads as interrupted, as the status test shows, so it
    // is held while stop is asked.
    FileLock lock(dir / "recording.lock", false);
    // Stop only leaves a request: the state is still "recording" in the answer, and the marker
    // file carries the ID to the recording process, which ends the session itself.
    const Json::Value answer = recording_stop(store(), machine(), current);
    EXPECT_EQ(answer["stop_requested"], true);
    EXPECT_EQ(answer["state"], "recording");
    const Json::Value marker = read_json(dir / "recordings" / (current + ".stop"));
    EXPECT_EQ(marker["recording_id"], current);
    EXPECT_TRUE(marker["requested_at"].isString());
  }
  session(current, object({{"state", "completed"}}));
  // The marker from the first stop is still on disk, so the missing member shows that the ended
  // state decides the answer.
  const Json::Value ended = recording_stop(store(), machine(), current);
  EXPECT_EQ(ended["state"], "completed");
  EXPECT_FALSE(ended.isMember("stop_requested"));
}

TEST_F(RecordingTest, TheProgressWriterWritesTheLastPublicationWithoutANewline) {
  const fs::path path = base / "progress.json";
  RecordingProgressWriter writer(path);
  writer.publish(object({{"recording_id", "r"}, {"frames_written", 1}}));
  writer.publish(object({{"recording_id", "r"}, {"frames_written", 2}}));
  // Close has to come before the read, since it is what guarantees that the last publication is in
  // the file.
  writer.close();
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The members come out in key order, not in the order they were given.
  EXPECT_EQ(text, R"({"frames_written":2,"recording_id":"r"})");
  try {
    writer.publish(Json::Value(Json::objectValue));
    ADD_FAILURE() << "published after close";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Recording progress writer is closed");
  }
}

TEST_F(RecordingTest, AProgressRecordThatCannotBeWrittenIsALineOnStandardError) {
  std::ofstream(base / "file") << "x";
  fs::create_directories(base / "directory");
  // A directory where the record should be, and a file where its directory should be.
  for (const fs::path& path : {base / "directory", base / "file" / "record.json"}) {
    ::testing::internal::CaptureStderr();
    // The call must return normally in both cases: a failed progress write is reported and does
    // not end the recording.
    recording_progress(path, object({{"recording_id", "record-x"}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(err.find('\n'), err.size() - 1) << err;
    const Json::Value line = decode(err.substr(0, err.size() - 1));
    EXPECT_EQ(line["event"], "recording_status_delayed");
    EXPECT_EQ(line["recording_id"], "record-x");
    EXPECT_EQ(line["error"]["code"], "IO_ERROR");
    EXPECT_TRUE(line["at"].isString());
  }
}

// The recording process records only a starting session whose numbers lie
// in start's ranges, and touches nothing otherwise.
TEST_F(RecordingTest, TheRecordProcessLeavesAnUntrustedRecordAlone) {
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr);
  const std::string id = id_of("trust");
  const Json::Value good = object({{"state", "starting"}, {"width", 1280}, {"height", 720}, {"fps", 30},
                                   {"bitrate", 6000000}, {"path", (base / "o.mp4").string()},
                                   {"partial_path", (base / "o.mp4.partial.mp4").string()},
                                   {"frame_channel", "Local\\orvik-frame-x"}});
  const std::pair<const char*, Json::Value> changes[] = {
      {"state", "failed"},    {"state", "recording"}, {"width", 641},        {"width", 3842},
      {"height", 0},          {"fps", 61},            {"bitrate", "6000000"}, {"bitrate", 99999},
      {"path", "relative.mp4"}, {"frame_channel", 3},
  };
  for (const auto& [name, value] : changes) {
    Json::Value record = good;
    // Changes go into a fresh copy of the good record, so each run has exactly one wrong member.
    record[name] = value;
    session(id, record);
    const std::string before = encode(read_json(dir / "recordings" / (id + ".json")));
    const orvik_test::Run r = orvik_test::shell(std::string(exe) + " __record --root " + root.string() +
                                                " --vm vm1 --recording " + id + " 2>/dev/null");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(encode(read_json(dir / "recordings" / (id + ".json"))), before) << name;
    // No lock file and no partial file means the record was judged before either was created.
    EXPECT_FALSE(fs::exists(dir / "recording.lock")) << name;
    EXPECT_FALSE(fs::exists(base / "o.mp4.partial.mp4")) << name;
  }
}

// The recording process's failures, each recorded in the record with a line
// on standard error, and never at the cost of a file that was there.
class RecordProcessTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    exe = std::getenv("ORVIK_EXE");
    // A fatal failure in SetUp skips the test body, so a null exe never reaches the std::string
    // built in record_process.
    ASSERT_NE(exe, nullptr);
    output = base / "out.mp4";
    // The random channel name keeps shared memory left by another run from being taken for this
    // test's screen.
    record = object({{"state", "starting"}, {"width", 320}, {"height", 240}, {"fps", 30}, {"bitrate", 500000},
                     {"path", output.string()}, {"partial_path", output.string() + ".partial.mp4"},
                     {"frame_channel", "Local\\orvik-frame-run-" + uuid()}, {"resolution_events", Json::arrayValue}});
  }
  // shell() appends its own redirection of standard error. The parentheses confine that to the
  // subshell; without them the later redirection would win and recording.err would stay empty.
  orvik_test::Run record_process(const std::string& id) {
    return orvik_test::shell("(" + std::string(exe) + " __record --root " + root.string() + " --vm vm1 --recording " +
                             id + " 2>" + (base / "recording.err").string() + ")");
  }
  // Anything but a JSON object on the first line yields null, so the caller's comparisons fail
  // with a message and decode isn't run on stray text.
  Json::Value failure_line() {
    std::ifstream in(base / "recording.err");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.substr(0, 1), "{") << line;
    return line.substr(0, 1) == "{" ? decode(line) : Json::Value();
  }
  const char* exe = nullptr;
  fs::path output;
  Json::Value record;
};

TEST_F(RecordProcessTest, AStopBeforeTheFirstFrameFailsAndLeavesThePartialFile) {
  const std::string id = id_of("early-stop");
  session(id, record);
  // The marker exists before the process starts and nobody has opened the frame channel, so no
  // picture can arrive before the stop.
  save_json(dir / "recordings" / (id + ".stop"), object({{"recording_id", id}}));
  EXPECT_EQ(record_process(id).status, 1);
  const Json::Value stored = read_json(dir / "recordings" / (id + ".json"));
  EXPECT_EQ(stored["state"], "failed");
  EXPECT_EQ(stored["error"]["code"], "RECORDING_FAILED");
  EXPECT_EQ(stored["error"]["message"], "No display frames were recorded");
  EXPECT_EQ(stored["pid"].isUInt(), true);
  EXPECT_TRUE(fs::exists(output.string() + ".partial.mp4"));
  EXPECT_FALSE(fs::exists(output));
  const Json::Value line = failure_line();
  EXPECT_EQ(line["event"], "recording_failed");
  EXPECT_EQ(line["recording_id"], id);
  // The report and the record carry one and the same time, so the two can be matched.
  EXPECT_EQ(line["at"], stored["ended_at"]);
}

TEST_F(RecordProcessTest, AnOutputThatExistsOrAppearsIsNeverReplaced) {
  const std::string id = id_of("taken");
  std::ofstream(output) << "keep";
  session(id, record);
  EXPECT_EQ(record_process(id).status, 1);
  Json::Value stored = read_json(dir / "recordings" / (id + ".json"));
  EXPECT_EQ(stored["state"], "failed");
  EXPECT_EQ(stored["error"]["code"], "ALREADY_EXISTS");
  EXPECT_EQ(stored["error"]["message"], "Recording output already exists");
  EXPECT_EQ(fs::file_size(output), 4u);
  // The taken output is noticed before the partial file is opened.
  EXPECT_FALSE(fs::exists(output.string() + ".partial.mp4"));

  // The output appears while the recording runs: the finished file stays
  // under its partial name.
  fs::remove(output);
  // The first record has already failed and only a starting one is recorded, so the second half
  // needs a new session.
  const std::string next = id_of("appears");
  session(next, record);
  orvik_test::FrameWriter screen;
  ASSERT_TRUE(screen.open(record["frame_channel"].asString(), true));
  // The picture is published before the process starts, so there is a first frame to record. With
  // blue in the low byte, 0x00FF0000 is solid red.
  screen.publish(320, 240, 0x00FF0000);
  FileLock machine_runs(dir / "runtime.lock", false);
  orvik_test::Run run;
  // record_process blocks until the process exits, so it runs on a thread while the test acts on
  // the files. The result may be read only after the join.
  std::thread process([&] { run = record_process(next); });
  // Frames written prove that the process is past its opening check of the output, so the file
  // created next really appears in mid-recording. A missing count reads as 0.
  ASSERT_TRUE(eventually([&] { return read_json(dir / "recordings" / (next + ".json"))["frames_written"].asUInt64() > 0; }));
  std::ofstream(output) << "keep";
  save_json(dir / "recordings" / (next + ".stop"), object({{"recording_id", next}}));
  process.join();
  EXPECT_EQ(run.status, 1);
  stored = read_json(dir / "recordings" / (next + ".json"));
  EXPECT_EQ(stored["state"], "failed");
  EXPECT_EQ(stored["error"]["code"], "ALREADY_EXISTS");
  EXPECT_EQ(fs::file_size(output), 4u);
  // A clean decode shows that the partial file was finished properly before the move to its final
  // name was refused.
  EXPECT_EQ(orvik_test::decode_errors(output.string() + ".partial.mp4"), "");
}

}  // namespace
}  // namespace orvik
