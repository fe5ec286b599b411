// The front end's client of one engine process: the machine protocol (YMP)
// spoken as JSON lines over the engine's standard input and output.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik {

class Child;

class Ymp {
 public:
  // Starts `<executable> __engine --resource-dir DIR [--frame-channel NAME]
  // [--firmware-bundle ID] -- -ymp stdio ARGS...` as a supervised child with
  // its standard error appended to `log`, reads the greeting and enables the
  // protocol. Throws orvik::Error; no engine is left running then.
  Ymp(const std::filesystem::path& resource_dir, const std::vector<std::string>& engine_args,
      const std::filesystem::path& log, const std::string& frame_channel, const std::string& firmware_bundle);
  // Asks a running engine to quit, waits for it, and kills it when it lingers.
  ~Ymp();

  Ymp(const Ymp&) = delete;
  Ymp& operator=(const Ymp&) = delete;

  // Sends one command and returns the "return" member of its reply (null when
  // the reply has none). Not thread-safe: the owner serialises every call.
  Json::Value command(const std::string& name, const Json::Value& arguments, int32_t timeout_ms);

  // The argument vector handed to the child (without the program itself).
  static std::vector<std::string> start_arguments(const std::filesystem::path& resource_dir,
                                                  const std::vector<std::string>& engine_args,
                                                  const std::string& frame_channel,
                                                  const std::string& firmware_bundle);

  // Safe to call from any thread, also while a command runs: the endpoint
  // server asks for liveness from all of its threads.
  bool alive() const;
  uint32_t pid() const;
  int exit_code() const;

 private:
  std::unique_ptr<Child> process_;
  mutable std::mutex status_mutex_;  // serialises the child's exit-status checks
  int32_t next_id_ = 0;
};

// Monotonic clock in nanoseconds: the time base of command deadlines and of
// the runtime's leases and polls.
int64_t monotonic_ns();

}  // namespace orvik
