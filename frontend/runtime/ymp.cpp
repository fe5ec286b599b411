/*
 * Starts the engine as a child process and exchanges JSON lines with it. The constructor returns
 * only after the greeting and the capabilities negotiation, so a constructed object is ready for
 * commands. Requests go through command(), which matches replies by id and drops other lines it
 * reads. Calls to it must not overlap: it takes no lock, and one caller would discard the other's
 * reply. The destructor asks the engine to quit before it resorts to terminating it.
 */
#include "frontend/runtime/ymp.h"

#include <chrono>

#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

constexpr int kGreetingTimeoutMs = 30000;
constexpr int kCapabilitiesTimeoutMs = 15000;
constexpr int kQuitTimeoutMs = 3000;
constexpr int kExitWaitMs = 5000;

}  // namespace

// Unaffected by changes of the wall clock; only differences between two values mean anything.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Options before "--" come from this function, and the caller's engine arguments follow it. An
// empty channel or bundle drops its flag as well.
std::vector<std::string> Ymp::start_arguments(const std::filesystem::path& resource_dir,
                                              const std::vector<std::string>& engine_args,
                                              const std::string& frame_channel, const std::string& firmware_bundle) {
  std::vector<std::string> args = {"__engine", "--resource-dir", utf8(resource_dir)};
  if (!frame_channel.empty()) {
    args.push_back("--frame-channel");
    args.push_back(frame_channel);
  }
  if (!firmware_bundle.empty()) {
    args.push_back("--firmware-bundle");
    args.push_back(firmware_bundle);
  }
  args.insert(args.end(), {"--", "-ymp", "stdio"});
  args.insert(args.end(), engine_args.begin(), engine_args.end());
  return args;
}

Ymp::Ymp(const std::filesystem::path& resource_dir, const std::vector<std::string>& engine_args,
         const std::filesystem::path& log, const std::string& frame_channel, const std::string& firmware_bundle) {
  process_ = std::make_unique<Child>(start_arguments(resource_dir, engine_args, frame_channel, firmware_bundle), log,
                                     false);
  // From here a failure destroys the child, which kills the engine.
  next_id_ = 0;
  // The greeting has to be the first line; unlike in command(), nothing is skipped here.
  Json::Value greeting = decode(process_->line(kGreetingTimeoutMs));
  if (!greeting.isObject() || !greeting.isMember("YMP")) throw Error("ENGINE_FAILED", "Missing engine greeting");
  command("ymp_capabilities", Json::Value(Json::objectValue), kCapabilitiesTimeoutMs);
}

Ymp::~Ymp() {
  if (!process_) return;
  try {
    if (alive()) {
      bool asked = true;
      try {
        command("quit", Json::Value(Json::objectValue), kQuitTimeoutMs);
      } catch (...) {
        // A failed quit skips the wait and goes straight to terminate(). Otherwise the engine gets
        // kExitWaitMs to end by itself.
        asked = false;
      }
      if (asked) process_->wait(kExitWaitMs);
    }
    if (alive()) process_->terminate();
  } catch (...) {
  }
  process_.reset();
}

Json::Value Ymp::command(const std::string& name, const Json::Value& arguments, int32_t timeout_ms) {
  // Ids grow and are not reused within a session, so a late reply to a timed-out command cannot
  // pass for the current one.
  const int32_t id = ++next_id_;
  Json::Value request(Json::objectValue);
  request["execute"] = name;
  request["arguments"] = arguments;
  request["id"] = id;
  process_->write(encode(request) + "\n");
  // One deadline covers the whole exchange, so a stream of events cannot prolong the wait.
  const int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1000000;
  for (;;) {
    const int64_t remaining = deadline - monotonic_ns();
    // Less than a millisecond would truncate to a timeout of 0 below; 1500000 ns still gives 1 ms.
    if (remaining <= 999999) break;
    Json::Value reply = decode(process_->line(int(remaining / 1000000)));
    // Ids start at 1, so -1 matches no request.
    int64_t reply_id = -1;
    if (reply.isObject() && reply.isMember("id") && reply["id"].isIntegral()) reply_id = reply["id"].asInt64();
    if (reply_id != id) continue;  // events, the greeting, late replies
    if (reply.isMember("error")) {
      const Json::Value& error = reply["error"];
      std::string message = "Engine rejected operation";
      if (error.isObject() && error.isMember("desc")) message = error["desc"].isString() ? error["desc"].asString() : encode(error["desc"]);
      Json::Value details = error.isObject() ? error : Json::Value(Json::objectValue);
      throw Error("ENGINE_REJECTED", message, details);
    }
    return reply.isMember("return") ? reply["return"] : Json::Value();
  }
  // The engine may have carried out the command or may still do so, hence an unknown outcome
  // rather than a rejection.
  throw Error("OUTCOME_UNKNOWN", "Engine response timed out; input will not be resent");
}

bool Ymp::alive() const {
  std::lock_guard<std::mutex> guard(status_mutex_);
  return process_ && process_->alive();
}

uint32_t Ymp::pid() const { return process_ ? process_->process_id() : 0; }

int Ymp::exit_code() const {
  std::lock_guard<std::mutex> guard(status_mutex_);
  return process_ ? process_->exit_code() : -1;
}

}  // namespace orvik
