// The display objects that engines of a killed supervisor left behind are
// removed by the deletion of their machine; objects of other machines stay.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <json/value.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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
    for (const std::string& object : made_) ::shm_unlink(object.c_str());
    CommandSession::TearDown();
  }
  std::vector<std::string> made_;
  std::vector<std::string> runs_;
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

}  // namespace
