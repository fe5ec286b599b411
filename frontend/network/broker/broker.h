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

struct Channel {
  Channel();
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;

  std::unique_ptr<NetworkTransport> transport;
  std::unique_ptr<NetworkBridgeSession> session;
  // Set while a link change or reconnect of `session` waits on the host
  // service outside the broker's mutex: the session is the caller's then,
  // and the data plane leaves the channel alone.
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
  // is what the session call threw, rethrown here.
  void session_linked(Channel& channel, bool up, bool was_failed, std::exception_ptr failure);
  void deliver(const FrameBatch& batch);
  void fail_group(const std::exception& error) noexcept;
  // One channel fails alone: its error set, link down, its session closed.
  void fail_channel(Channel& channel, const std::exception& error) noexcept;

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
  // Closes the sessions of `closing` (the caller does not hold mutex); the
  // first failure, if any.
  static std::exception_ptr close_sessions(std::vector<std::unique_ptr<NetworkBridgeSession>>& sessions);
  Json::Value status_locked() const;
  void release_locked(const std::string& vm_id, const std::string& runtime_id);
  // One data-plane pass (frames, NAT, liveness scan); the caller holds mutex.
  void pass_locked();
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
  // once it is released: a release waits on the host service for up to
  // 35 s, and no other request or frame may wait behind it.
  std::vector<std::unique_ptr<NetworkBridgeSession>> closing;

 private:
  Json::Value reconcile(const Json::Value& request);
  Json::Value link(const Json::Value& request, const Json::Value& config, std::unique_lock<std::mutex>& lock);
  Json::Value prepare(const Json::Value& request, const Json::Value& config, std::unique_lock<std::mutex>& lock);
  Json::Value handle_locked(const Json::Value& request, std::unique_lock<std::mutex>& lock);
  bool runtime_gone(const Channel& channel) const;
  void scan_locked();
  void data_plane();
};

}  // namespace network

// The body of the `__network --root ROOT` role.
int network_backend_main(const std::filesystem::path& root);

}  // namespace orvik
