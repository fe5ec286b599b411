// The display objects that engines of a killed supervisor left behind are
// removed by the machine's next start and by its deletion; objects of other
// machines stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <json/value.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"

namespace {

namespace fs = std::filesystem;

class Frames : public orvik_test::CommandSession {
 protected:
  // A channel as an engine publishes it: metadata naming a pixel object.
  std::string leave_channel() {
    const std::string run = "run-" + orvik::uuid();
    const std::string channel = orvik::frame_channel_name(run);
    const std::string pixels = channel + "-1";
    make(orvik::shared_memory_name(pixels), "");
    make(orvik::shared_memory_name(channel), pixels);
    made_.push_back(orvik::shared_memory_name(channel));
    made_.push_back(orvik::shared_memory_name(pixels));
    runs_.push_back(run);
    return run;
  }
  void make(const std::string& object, const std::string& named) {
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << object;
    std::string bytes(orvik::frame_layout::kMetadataSize, '\0');
    std::memcpy(&bytes[orvik::frame_layout::kNameOffset], named.data(), named.size());
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static bool exists(const std::string& object) {
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  void TearDown() override {
    // A run the test did not end: its engine ends with the data root gone.
    if (engine_ > 0 && ::kill(engine_, 0) == 0) {
      const pid_t supervisor = parent_of(engine_);
      if (supervisor > 1 && supervisor != ::getpid()) ::kill(supervisor, SIGKILL);
      ::kill(engine_, SIGKILL);
    }
    for (const std::string& object : made_) ::shm_unlink(object.c_str());
    CommandSession::TearDown();
  }
  static std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The pixel object the metadata names, as "/NAME"; empty before it does.
  static std::string pixel_object(const std::string& metadata) {
    const int fd = ::shm_open(metadata.c_str(), O_RDONLY, 0);
    if (fd < 0) return std::string();
    char name[orvik::frame_layout::kNameSize + 1] = {};
    const ssize_t got = ::pread(fd, name, orvik::frame_layout::kNameSize, orvik::frame_layout::kNameOffset);
    ::close(fd);
    return got > 0 && name[0] != '\0' ? orvik::shared_memory_name(name) : std::string();
  }
  static pid_t parent_of(pid_t pid) {
    const std::string stat = orvik_test_proc_text(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
  }
  // Polls `done` every 50 ms for up to a minute (a loaded machine is slow).
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      ::usleep(50000);
    }
    return done();
  }
  std::vector<std::string> made_;
  std::vector<std::string> runs_;
  pid_t engine_ = -1;
};

TEST_F(Frames, DeletionRemovesTheChannelsOfDeadEngines) {
  const Json::Value alpha = create("alpha");
  create("beta");
  // The last run's channel, named by its record, and an earlier one noted
  // in the machine directory.
  const std::string last = leave_channel();
  const std::string earlier = leave_channel();
  const std::string foreign = leave_channel();  // noted by no machine
  std::ofstream(vm_dir(alpha) / "runtime.json")
      << "{\"frame_channel\":\"Local\\\\orvik-frame-" << last << "\",\"state\":\"running\",\"vm_id\":\""
      << alpha["vm_id"].asString() << "\"}\n";
  fs::create_directories(vm_dir(alpha) / "frame-channels");
  std::ofstream(vm_dir(alpha) / "frame-channels" / earlier).close();

  data({"delete", "alpha"});
  for (const std::string& run : {last, earlier}) {
    EXPECT_FALSE(exists(orvik::shared_memory_name(orvik::frame_channel_name(run)))) << run;
    EXPECT_FALSE(exists(orvik::shared_memory_name(orvik::frame_channel_name(run) + "-1"))) << run;
  }
  EXPECT_FALSE(fs::exists(vm_dir(alpha) / "frame-channels" / earlier));
  EXPECT_TRUE(exists(orvik::shared_memory_name(orvik::frame_channel_name(foreign))));
  EXPECT_TRUE(exists(orvik::shared_memory_name(orvik::frame_channel_name(foreign) + "-1")));
}

// The road of a user: a machine runs on the real engine, its supervisor is
// killed, and the next start removes what the dead engine published.
TEST_F(Frames, NextStartRemovesTheDisplayOfAKilledSupervisor) {
  const Json::Value alpha =
      data({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--execution", "software"});
  data({"start", "alpha"});
  const fs::path record_file = vm_dir(alpha) / "runtime.json";
  Json::Value record = orvik_test::parse(read_text(record_file));
  const std::string channel = record["frame_channel"].asString();
  const std::string metadata = orvik::shared_memory_name(channel);
  engine_ = static_cast<pid_t>(record["engine_pid"].asUInt());
  made_.push_back(metadata);
  // The engine publishes its display while it starts the guest.
  ASSERT_TRUE(eventually([&] { return exists(metadata) && !pixel_object(metadata).empty(); }));
  const std::string pixels = pixel_object(metadata);
  made_.push_back(pixels);

  const pid_t supervisor = parent_of(engine_);
  ASSERT_GT(supervisor, 1);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(engine_, 0) != 0; }));
  EXPECT_TRUE(exists(metadata));  // nothing of the dead run removed them
  EXPECT_TRUE(exists(pixels));

  data({"start", "alpha"});
  record = orvik_test::parse(read_text(record_file));
  engine_ = static_cast<pid_t>(record["engine_pid"].asUInt());
  made_.push_back(orvik::shared_memory_name(record["frame_channel"].asString()));
  EXPECT_NE(record["frame_channel"].asString(), channel);
  EXPECT_FALSE(exists(metadata));
  EXPECT_FALSE(exists(pixels));
  data({"poweroff", "alpha"});
}

}  // namespace
