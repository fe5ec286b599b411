/*
 * A single worker thread takes operations from the queue and passes each to the send function with
 * the mutex released, so a caller of push waits for the lock but not for the send in progress. One
 * mutex guards the waiting operations, the stop and busy flags and the stored failure. A failed
 * send is kept as an exception and thrown later on the thread that calls check or push. One
 * condition variable carries both the worker's wake-ups and the signal wait_idle needs.
 */
#include "frontend/ui/viewer/viewer_input_queue.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "frontend/platform/error.h"
#include "frontend/platform/rpc.h"
#include "frontend/ui/text/text.h"

namespace orvik {

// The thread starts in the body, once the other members are initialised, because run uses them at
// once.
ViewerInputQueue::ViewerInputQueue(Send send) : send_(std::move(send)) {
  worker_ = std::thread([this] { run(); });
}

// The lambda holds its own copy of the endpoint, since the worker uses it after the constructor
// has returned.
ViewerInputQueue::ViewerInputQueue(const std::string& endpoint)
    : ViewerInputQueue([endpoint](const Json::Value& operation) { return rpc(endpoint, operation, 1500); }) {}

// Drops what waits, then joins; a send already in flight runs to its end first, so destruction can
// last as long as that send.
ViewerInputQueue::~ViewerInputQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    pending_.clear();
  }
  condition_.notify_all();
  worker_.join();
}

// The failure is taken out and cleared under the lock, so a second call finds nothing, and is
// thrown after the lock is released.
void ViewerInputQueue::check() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = std::move(failure_);
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void ViewerInputQueue::push(const Json::Value& operation) {
  // check locks the same non-recursive mutex, so it must run before the lock below is taken.
  check();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the newest waiting operation can absorb a move, so a move never passes a key event queued
  // before it.
  if (!pending_.empty() && operation["op"] == "input.move") {
    Json::Value& last = pending_.back();
    if (last["op"] == operation["op"] && last["mode"] == operation["mode"] &&
        last["session_id"] == operation["session_id"] && last["epoch"] == operation["epoch"]) {
      if (operation["mode"] == "absolute") {
        last = operation;
        return;
      }
      // Summed in 64 bits so the addition cannot overflow; 30000 + 5000 = 35000 is past 32767, so
      // that move is queued on its own.
      const std::int64_t sx = std::int64_t(last["x"].asInt()) + operation["x"].asInt();
      const std::int64_t sy = std::int64_t(last["y"].asInt()) + operation["y"].asInt();
      if (std::llabs(sx) <= 32767 && std::llabs(sy) <= 32767) {
        last["x"] = Json::Int(sx);
        last["y"] = Json::Int(sy);
        return;
      }
    }
  }
  // Tested after merging, so a full queue still takes a move that its last entry can absorb.
  if (pending_.size() >= kMaxPending) throw Error("VIEWER_INPUT_BACKLOG", ui::text("input_backlog"));
  pending_.push_back(operation);
  condition_.notify_one();
}

void ViewerInputQueue::discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.clear();
}

void ViewerInputQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The worker removes an operation before sending it, so an empty queue alone does not mean idle;
  // busy_ covers the send.
  condition_.wait(lock, [this] { return !busy_ && pending_.empty(); });
}

std::size_t ViewerInputQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

Json::Value ViewerInputQueue::test_nonblocking(bool timed) {
  // Declared outside the block below because the worker uses them until the queue's destructor has
  // joined it.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, released = false;
  Json::Value submitted(Json::arrayValue);
  Json::Value result(Json::objectValue);
  {
    ViewerInputQueue queue([&](const Json::Value& operation) {
      std::unique_lock<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(2), [&] { return released; });
      submitted.append(operation);
      Json::Value ok(Json::objectValue);
      ok["ok"] = true;
      return ok;
    });
    auto release = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
      changed.notify_all();
    };
    Json::Value key(Json::objectValue);
    key["op"] = "input.key-down";
    key["key"] = "a";
    queue.push(key);
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(1), [&] { return started; })) {
        lock.unlock();
        release();
        throw Error("VIEWER_FAILED", "Input worker did not start");
      }
    }
    const auto start = std::chrono::steady_clock::now();
    bool blocked = false;
    try {
      Json::Value move(Json::objectValue);
      move["op"] = "input.move";
      move["mode"] = "relative";
      move["x"] = 1;
      move["y"] = -1;
      // The worker already holds the key-down, so the first move is queued and the other 1199
      // merge into it, giving (1200, -1200).
      for (int i = 0; i < 1200; ++i) queue.push(move);
      key["op"] = "input.key-up";
      queue.push(key);
      const double enqueue_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The send records an operation only after its wait, so an empty list means the first send
        // is still held.
        blocked = submitted.empty();
      }
      result["rpc_blocked_while_ui_queued"] = blocked;
      result["enqueue_ms"] = enqueue_ms;
    } catch (...) {
      // Unwinding destroys the queue, which joins the worker, so the held send is let go first.
      release();
      throw;
    }
    release();
    queue.wait_idle();
    queue.check();
  }
  const bool in_order = submitted.size() == 3 && submitted[0]["op"] == "input.key-down" &&
                        submitted[1]["op"] == "input.move" && submitted[1]["x"] == 1200 && submitted[1]["y"] == -1200 &&
                        submitted[2]["op"] == "input.key-up";
  if (!result["rpc_blocked_while_ui_queued"].asBool() || !in_order ||
      (timed && result["enqueue_ms"].asDouble() >= 100)) {
    throw Error("VIEWER_FAILED", "Input dispatch blocks or changes event order");
  }
  result["events_submitted"] = 3;
  result["relative_distance_preserved"] = true;
  return result;
}

void ViewerInputQueue::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (pending_.empty()) {
      condition_.wait(lock);
      continue;
    }
    Json::Value operation = std::move(pending_.front());
    pending_.pop_front();
    // Set under the same lock as the removal, so wait_idle cannot see an empty queue and an idle
    // worker in between.
    busy_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      const Json::Value answer = send_(operation);
      if (!answer.isObject() || answer["ok"] != true) {
        const Json::Value& error = answer.isObject() ? answer["error"] : Json::Value::nullSingleton();
        throw Error(error["code"].asString(), error["message"].asString());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    if (failure) {
      // Replaces a failure not yet reported, and drops the operations that were queued behind the
      // failed one.
      failure_ = failure;
      pending_.clear();
    }
    condition_.notify_all();
  }
}

}  // namespace orvik
