// The network broker of a data root: the networks it runs (groups), their
// member NICs (channels), the request operations and the data plane.
//
// One mutex serialises everything: each request holds it for its whole
// duration, the data-plane thread for one pass. Calls that wait on the
// privileged host service (a bridged session's open, link change,
// reconnect and close) run outside it.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/network/broker/managed_switch.h"
#include "frontend/network/forward_set.h"
#include "frontend/network/network.h"

namespace orvik {

class FileLock;
class NetworkBridgeSession;
class NetworkTransport;
class Store;

namespace network {

class Nat;

// A bridge session taken off its channel under the broker's mutex, to be
// closed once the mutex is released: a release waits on the host service
// for up to 35 s, and no other request or frame may wait behind it. The
// session of a failed channel goes back to it after the close (a later
// connect reopens its port); the channel holds it as `lent` meanwhile.
struct SessionClose {
  std::unique_ptr<NetworkBridgeSession> session;
  bool give_back = false;
};
using SessionCloses = std::vector<SessionClose>;

struct Channel {
  Channel();
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;

  std::unique_ptr<NetworkTransport> transport;
  std::unique_ptr<NetworkBridgeSession> session;
  // Set while a link change, reconnect or close of `session` waits on the
  // host service outside the broker's mutex: the session is the caller's
  // then, and the data plane leaves the channel alone.
  NetworkBridgeSession* lent = nullptr;
  Json::Value nic;
  std::string vm_id;
  std::string runtime_id;
  std::uint32_t guest_address = 0;
  bool connected = false;
  bool close_pending = false;
  Json::Value error;
  NetworkForwardSet forwards;

  bool bridged() const { return session != nullptr || lent != nullptr; }
  // Whether the session's port belongs to this process alone (its failure
  // ends this channel only).
  bool process_scoped_port() const;
};

class Group {
 public:
  explicit Group(Json::Value definition);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void link(const std::string& key, bool up);
  // The channel's state once its session's link change (`up`), or its
  // reconnect or close after a failure (`was_failed`), returned; `failure`
  // is what the session call threw, rethrown here. A session to close goes
  // to `closing`.
  void session_linked(Channel& channel, bool up, bool was_failed, std::exception_ptr failure,
                      SessionCloses& closing);
  void deliver(const FrameBatch& batch);
  // The whole network fails: every member's link down, every bridged
  // session handed to `closing`.
  void fail_group(const std::exception& error, SessionCloses& closing) noexcept;
  // One channel fails alone: its error set, link down, its session handed
  // to `closing` (and back to the channel once closed).
  void fail_channel(Channel& channel, const std::exception& error, SessionCloses& closing) noexcept;

  Json::Value definition;
  Json::Value error;
  std::unique_ptr<ManagedSwitch> switch_;
  std::map<std::string, Channel> channels;
  std::unique_ptr<Nat> nat;

 private:
  void release_forwards(Channel& channel);
};

// {code, message, observed_at} of a failure.
Json::Value error_record(const std::exception& error);
// The DNS zone of a named network: "net-" + 24 hex digits + ".vm.internal".
std::string network_zone(const std::string& network_id);

class Broker {
 public:
  // Takes networks/backend.lock of the root (OPERATION_BUSY when held).
  explicit Broker(const std::filesystem::path& root);
  ~Broker();

  Json::Value handle(const Json::Value& request);
  // Closes the sessions of `closes` (the caller does not hold mutex), gives
  // those of failed channels back to their channels if these remain, and
  // drops the others; the first failure, if any.
  std::exception_ptr close_sessions(SessionCloses& closes);
  Json::Value status_locked() const;
  void release_locked(const std::string& vm_id, const std::string& runtime_id);
  // One data-plane pass (frames, NAT, liveness scan); the caller holds mutex.
  void pass_locked();
  // One pass under the mutex; the sessions it takes off their channels are
  // closed on the closer thread, so the frames of the other members go on.
  void pass();
  // Serves the "network" endpoint and runs the data-plane thread until the
  // broker stops; returns the process's exit code.
  int run();

  std::unique_ptr<Store> store;
  std::unique_ptr<FileLock> lock;
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<Group>> groups;
  std::atomic<bool> running{true};
  std::thread thread;
  std::string id;
  std::chrono::steady_clock::time_point last_scan;
  std::chrono::steady_clock::time_point last_activity;
  // Notified whenever a lent bridge session comes back to its channel.
  std::condition_variable session_returned;
  // Set when the data-plane thread ended with an error.
  std::atomic<bool> fatal{false};
  // Bridge sessions taken off their channels under `mutex`, to be closed
  // once it is released.
  SessionCloses closing;

 private:
  void close_later(SessionCloses closes);
  void closer_loop();
  void stop_closer();
  Json::Value reconcile(const Json::Value& request);
  Json::Value link(const Json::Value& request, const Json::Value& config, std::unique_lock<std::mutex>& lock);
  Json::Value prepare(const Json::Value& request, const Json::Value& config, std::unique_lock<std::mutex>& lock);
  Json::Value handle_locked(const Json::Value& request, std::unique_lock<std::mutex>& lock);
  bool runtime_gone(const Channel& channel) const;
  void scan_locked();
  void data_plane();

  // The closer thread: closes what data-plane passes took off their
  // channels (started on first use).
  std::mutex closer_mutex;
  std::condition_variable closer_wake;
  SessionCloses closer_queue;
  bool closer_stopping = false;
  std::thread closer;
};

}  // namespace network

// The body of the `__network --root ROOT` role.
int network_backend_main(const std::filesystem::path& root);

}  // namespace orvik
