#include "frontend/ui/viewer/viewer_input_queue.h"

#include <cstdint>
#include <cstdlib>

#include "frontend/platform/error.h"
#include "frontend/platform/rpc.h"
#include "frontend/ui/text/text.h"

namespace orvik {

ViewerInputQueue::ViewerInputQueue(Send send) : send_(std::move(send)) {
  worker_ = std::thread([this] { run(); });
}

ViewerInputQueue::ViewerInputQueue(const std::string& endpoint)
    : ViewerInputQueue([endpoint](const Json::Value& operation) { return rpc(endpoint, operation, 1500); }) {}

ViewerInputQueue::~ViewerInputQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    pending_.clear();
  }
  condition_.notify_all();
  worker_.join();
}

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
  check();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_.empty() && operation["op"] == "input.move") {
    Json::Value& last = pending_.back();
    if (last["op"] == operation["op"] && last["mode"] == operation["mode"] &&
        last["session_id"] == operation["session_id"] && last["epoch"] == operation["epoch"]) {
      if (operation["mode"] == "absolute") {
        last = operation;
        return;
      }
      const std::int64_t sx = std::int64_t(last["x"].asInt()) + operation["x"].asInt();
      const std::int64_t sy = std::int64_t(last["y"].asInt()) + operation["y"].asInt();
      if (std::llabs(sx) <= 32767 && std::llabs(sy) <= 32767) {
        last["x"] = Json::Int(sx);
        last["y"] = Json::Int(sy);
        return;
      }
    }
  }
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
  condition_.wait(lock, [this] { return !busy_ && pending_.empty(); });
}

std::size_t ViewerInputQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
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
      failure_ = failure;
      pending_.clear();
    }
    condition_.notify_all();
  }
}

}  // namespace orvik
