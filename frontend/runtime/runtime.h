// The per-machine runtime supervisor: one `__runtime` process per running
// machine owns the engine, keeps runtime.json current and answers the
// machine's endpoint.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frontend/runtime/neighbours.h"
#include "frontend/runtime/ymp.h"
#include "frontend/store/store.h"

namespace orvik {

class FileLock;

// Time limit of the engine commands that the runtime sends for its start and
// for endpoint operations.
inline constexpr int kEngineCommandMs = 15000;

// Entry of the hidden `__runtime` role; returns the process exit code: 0 after
// a run that reached the engine's end, 1 when the runtime could not start or
// could not finish its run.
int runtime_main(const std::filesystem::path& root, const std::string& vm, const std::string& request_id);

// One frame of the guest screen as the endpoint hands it out.
struct Frame {
  bool cursor_composited = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes, or empty
  uint64_t frame_id = 0;
};

// Encodes the frame as an 8-bit RGB PNG and publishes it at `path` without
// replacing anything there.
void png_write(const std::filesystem::path& path, const Frame& frame, bool explicit_output);

// The last error the engine reported in its log: the text after the
// "PROGRAM: " its reports begin with (PROGRAM being the name of the
// executable the engine runs from), warnings and notes left out, invalid
// UTF-8 and control characters replaced. Empty when the log holds none or
// cannot be read. Only the log's last 64 KiB are read.
std::string last_engine_error(const std::filesystem::path& log, const std::string& program);

// Input events of the engine's input-send-event command.
Json::Value key_event(const std::string& key, bool down);
Json::Value button_event(const std::string& button, bool down);

// The state of one runtime process. Fields are declared in teardown order:
// the locks are released last, the runtime lock after every other lock.
class Runtime {
 public:
  // The start sequence; throws orvik::Error (or another standard exception).
  Runtime(const std::filesystem::path& root, const std::string& vm, const std::string& request_id);
  // The teardown; never throws.
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One endpoint request; returns the success envelope or throws orvik::Error.
  Json::Value handle(const Json::Value& request);
  // Periodic upkeep on the serving thread (about every 25 ms).
  void tick();
  // Rebuilds the status snapshot; the caller holds operation_mutex.
  void publish();
  // Checks a mutating request against the control session.
  void authorize(const Json::Value& request, bool allow_when_diverged);
  // Ends the control session and lets go of held input.
  void release();
  // The current frame of the guest screen.
  Frame capture(bool with_pixels);
  // Brings a NIC's link (a card of network_interfaces) up or down in the
  // engine and in what serves it; the caller holds operation_mutex.
  void network_link(const Json::Value& nic, bool up);
  // Adds a host forward of a NAT card to the engine's NAT, or removes it.
  void forward_change(const Json::Value& nic, const Json::Value& forward, bool add);

  void cleanup_network() noexcept;
  void cleanup_frame() noexcept;

  // Whether the engine client exists and its process runs.
  bool engine_alive() const;
  // The end-of-run record; written by runtime_main once the engine has ended.
  void finish();

  Store store;
  Json::Value config;
  std::filesystem::path vm_dir;
  std::unique_ptr<FileLock> runtime_lock;
  std::unique_ptr<FileLock> instance_lock;
  std::map<std::string, std::pair<std::string, std::unique_ptr<FileLock>>> media_locks;
  std::unique_ptr<Ymp> engine;
  std::string runtime_id;
  Json::Value control_session;
  uint64_t control_epoch = 1;
  int64_t control_deadline = 0;  // monotonic nanoseconds
  std::set<std::string> held_keys;
  std::set<std::string> held_buttons;
  std::atomic<bool> stopping{false};
  bool config_consistent = true;
  std::mutex operation_mutex;
  std::mutex status_mutex;
  Json::Value published_status;
  Json::Value engine_status;
  int64_t last_status_poll = 0;  // monotonic nanoseconds
  // The last error line the engine wrote to its log while it is not
  // running; empty while it runs or when it wrote none.
  std::string engine_error;
  // The name the engine's reports begin with: its executable's file name
  // when it was started (a file replaced since then reads differently).
  std::string engine_program;
  std::string vm_id;
  std::atomic<bool> operation_busy{false};
  Json::Value record;
  bool managed_links = false;
  // The broker channels of the managed cards (NIC id to channel name): the
  // engine keeps them open for the whole run, so this runtime owns their
  // lifetime and hands them to a new broker when its broker is lost.
  Json::Value network_channels = Json::Value(Json::objectValue);
  std::string rejoin_failure;
  std::set<std::string> unready_nics;
  std::map<std::string, Json::Value> binding_failures;

 private:
  void start(const std::string& request_id);
  void lease_upkeep();
  Json::Value dispatch(const Json::Value& request, const std::string& op);
  Json::Value screen(const Json::Value& request, bool capture_pixels);
  Json::Value control_open(const Json::Value& request);
  Json::Value control_renew_or_close(const Json::Value& request, bool close);
  Json::Value media_change(const Json::Value& request, bool attach);
  Json::Value input(const Json::Value& request, const std::string& action);
  Json::Value network_set(const Json::Value& request);
  // Tick checks after a status poll: takes down a connected card whose LAN
  // forward lost its host authorization, and lists the managed cards whose
  // broker link is not ready.
  void lan_binding_guard();
  void link_readiness_check();
  // Notes the broker channels among the engine arguments `backends`.
  void note_network_channels(const Json::Value& backends);
  // The managed cards' state at the broker (unready_nics); whether the
  // broker is lost to this run.
  bool managed_link_status(const std::vector<std::string>& managed);
  // Back onto the broker after it was lost: one that runs is joined, none
  // is started, and the engine's channels are handed over. False when that
  // failed (the next poll tries again).
  bool rejoin_broker();
  // Adopts `next` as the machine configuration after the engine took a
  // change: saves config.json and the journal `record` as "completed" in each
  // of `journals`. A failure diverges the runtime (STATE_UNKNOWN `message`).
  void commit_config(const Json::Value& next, Json::Value& record,
                     const std::vector<std::filesystem::path>& journals, const char* message);
  void save_record();
};

}  // namespace orvik
