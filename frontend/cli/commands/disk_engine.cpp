// Disk creation's auxiliary engine, reached through the engine client.
#include "frontend/cli/commands/commands.h"
#include "frontend/platform/child.h"
#include "frontend/runtime/ymp.h"
#include "frontend/store/disk_create.h"

namespace orvik::commands {

namespace {

class YmpDiskEngine : public DiskEngine {
 public:
  YmpDiskEngine(const std::filesystem::path& resource_dir, const std::vector<std::string>& engine_args,
                const std::filesystem::path& log)
      : client_(resource_dir, engine_args, log, "", "") {}
  Json::Value command(const std::string& name, const Json::Value& arguments, int timeout_ms) override {
    return client_.command(name, arguments, timeout_ms);
  }
  void wait(int timeout_ms) override {
    // The client owns the process; it ends a lingering engine when released.
    (void)timeout_ms;
  }

 private:
  Ymp client_;
};

}  // namespace

void install_disk_engine() {
  set_disk_engine_starter([](const std::filesystem::path& resource_dir, const std::vector<std::string>& engine_args,
                             const std::filesystem::path& log) -> std::unique_ptr<DiskEngine> {
    return std::make_unique<YmpDiskEngine>(resource_dir, engine_args, log);
  });
}

}  // namespace orvik::commands
