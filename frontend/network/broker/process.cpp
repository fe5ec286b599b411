// The broker process: its endpoint, its data-plane thread and its end.
#include <set>

#include "frontend/network/broker/bridge.h"
#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/nat.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_waiter.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/store.h"

namespace orvik::network {

namespace {

constexpr auto kPace = std::chrono::milliseconds(2);
constexpr auto kScanInterval = std::chrono::seconds(2);
constexpr auto kIdleStop = std::chrono::seconds(30);
// Bounds each channel in each direction per pass, so that a busy one cannot starve the others or
// hold the mutex for long.
constexpr int kFramesPerPass = 64;


}  // namespace

// The caller holds `mutex`. Ended runtimes are collected before any release, so the maps are not
// changed while being walked, and the set makes a machine with several channels be released once.
void Broker::scan_locked() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_scan < kScanInterval) return;
  last_scan = now;
  std::set<std::pair<std::string, std::string>> gone;
  for (const auto& [network_id, group] : groups)
    for (const auto& [key, channel] : group->channels)
      if (runtime_gone(channel)) gone.emplace(channel.vm_id, channel.runtime_id);
  for (const auto& [vm_id, runtime_id] : gone) {
    // One failed release does not stop the others; channels that remain are found again by a later
    // scan.
    try {
      release_locked(vm_id, runtime_id);
    } catch (...) {
    }
  }
  // Tested only when a scan is due, so an idle broker ends roughly 30 to 32 seconds after its last
  // activity.
  if (groups.empty() && std::chrono::steady_clock::now() - last_activity > kIdleStop) running = false;
}

// Moves frames both ways for each healthy network, with `mutex` held. An exception that reaches
// the outer handler fails that network alone, and the loop goes on with the next.
void Broker::pass_locked() {
  for (auto& [network_id, group_ptr] : groups) {
    Group& group = *group_ptr;
    if (!group.error.isNull()) continue;
    try {
      for (auto& [key, channel] : group.channels) {
        // Comes before the checks below, so a failed or lent channel still gets its heartbeat.
        channel.transport->heartbeat();
        if (!channel.error.isNull() || channel.lent) continue;
        // A channel whose ring is broken, or whose host session fails, ends
        // alone; what the switch or the NAT do wrong ends the network.
        for (int i = 0; i < kFramesPerPass; ++i) {
          std::vector<std::uint8_t> frame;
          try {
            frame = channel.transport->receive();
          } catch (const std::exception& e) {
            group.fail_channel(channel, e, closing);
            break;
          }
          if (frame.empty()) break;
          // A disconnected channel is still drained and its frames dropped; otherwise old frames
          // would go out once it is connected again.
          if (!channel.connected) continue;
          if (channel.session) {
            try {
              channel.session->send(frame.data(), frame.size());
            } catch (const std::exception& e) {
              // Only a process-scoped port keeps its session failure to itself. For others the
              // rethrow reaches the outer handler and fails the whole network.
              if (!channel.process_scoped_port()) throw;
              group.fail_channel(channel, e, closing);
              break;
            }
          } else {
            group.deliver(group.switch_->receive(key, frame));
          }
        }
        // The error is tested again because the loop above may just have failed this channel.
        if (channel.session && channel.error.isNull()) {
          try {
            for (int i = 0; i < kFramesPerPass; ++i) {
              std::vector<std::uint8_t> frame = channel.session->receive();
              if (frame.empty()) break;
              if (channel.connected) channel.transport->send(frame.data(), frame.size());
            }
          } catch (const std::exception& e) {
            if (!channel.process_scoped_port()) throw;
            group.fail_channel(channel, e, closing);
          }
        }
      }
      if (group.nat) group.nat->service();
    } catch (const std::exception& e) {
      group.fail_group(e, closing);
    }
  }
  scan_locked();
}

void Broker::pass() {
  SessionCloses sessions;
  {
    std::lock_guard<std::mutex> guard(mutex);
    pass_locked();
    // Sessions to close are taken out under the lock but handed over after it is released, so the
    // data plane does not hold `mutex` while it waits for `closer_mutex`.
    sessions.swap(closing);
  }
  if (!sessions.empty()) close_later(std::move(sessions));
}

void Broker::close_later(SessionCloses closes) {
  std::lock_guard<std::mutex> guard(closer_mutex);
  for (SessionClose& close : closes) closer_queue.push_back(std::move(close));
  // The thread is started by the first close, so a broker that closes no session never has one.
  if (!closer.joinable()) closer = std::thread([this] { closer_loop(); });
  closer_wake.notify_one();
}

void Broker::closer_loop() {
  std::unique_lock<std::mutex> guard(closer_mutex);
  for (;;) {
    // The queue is tested before the stop flag takes effect: if three closes are waiting when the
    // stop arrives, they are still carried out and the next round returns.
    closer_wake.wait(guard, [this] { return !closer_queue.empty() || closer_stopping; });
    // Whatever was handed over is closed before the thread ends.
    if (closer_queue.empty()) return;
    SessionCloses batch;
    batch.swap(closer_queue);
    // Closing runs unlocked, so `close_later` can queue more work meanwhile without blocking the
    // data plane.
    guard.unlock();
    // An exception leaving the thread function would terminate the process.
    try {
      close_sessions(batch);
    } catch (...) {
    }
    guard.lock();
  }
}

// To be called after the data-plane thread is joined, since its passes hand over closes. Without a
// started closer there is nothing to join.
void Broker::stop_closer() {
  {
    std::lock_guard<std::mutex> guard(closer_mutex);
    closer_stopping = true;
    closer_wake.notify_one();
  }
  if (closer.joinable()) closer.join();
}

void Broker::data_plane() {
  try {
    FrameWaiter waiter;
    while (running) {
      // Members of ended runtimes and failed members release their bridge
      // ports on the closer thread.
      pass();
      waiter.wait_until(std::chrono::steady_clock::now() + kPace);
    }
  } catch (const std::exception& e) {
    // Network errors are handled inside the pass, so what arrives here ends the broker. Clearing
    // `running` also tells the endpoint to stop; the error file is written only if possible.
    running = false;
    fatal = true;
    try {
      save_json(store->root / "networks" / "backend-error.json",
                object({{"runtime_id", id}, {"state", "failed"}, {"message", e.what()}, {"observed_at", timestamp()}}));
    } catch (...) {
    }
  }
}

int Broker::run() {
  thread = std::thread([this] { data_plane(); });
  try {
    serve(
        endpoint(store->root, "network"), [this] { return running.load(); },
        [this](const Json::Value& request) {
          Json::Value reply = handle(request);
          // Only successful replies carry the protocol number and build id; error replies pass
          // unchanged.
          if (reply["ok"] == Json::Value(true)) {
            reply["data"]["network_protocol"] = 1;
            reply["data"]["network_build_id"] = network_build_id();
          }
          return reply;
        },
        [] {});
  } catch (...) {
    // The thread must be joined before the exception leaves, because destroying a joinable
    // std::thread terminates the process. The groups go last, when neither thread can still use
    // them.
    running = false;
    thread.join();
    stop_closer();
    std::lock_guard<std::mutex> guard(mutex);
    groups.clear();
    throw;
  }
  // The endpoint may have returned for its own reasons, so the flag is cleared here too; otherwise
  // the join would wait forever.
  running = false;
  thread.join();
  stop_closer();
  std::lock_guard<std::mutex> guard(mutex);
  groups.clear();
  // A data plane that ended with an error is a failed broker, whatever the
  // endpoint did afterwards.
  return fatal ? 1 : 0;
}

}  // namespace orvik::network

namespace orvik {

int network_backend_main(const std::filesystem::path& root) {
  network::Broker broker(root);
  return broker.run();
}

}  // namespace orvik
