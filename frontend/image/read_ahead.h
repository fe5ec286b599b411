// Package objects read and verified ahead of their use on worker threads,
// taken back strictly in the order they were started: a caller sees the
// same bytes and the same first failure as reading them one by one, while
// reading and hashing the next objects overlaps its own work.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <string>

namespace orvik {

class ReadAhead {
 public:
  explicit ReadAhead(std::size_t depth) : depth_(depth == 0 ? 1 : depth) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Jobs still running when the owner leaves (an error) finish first: they
  // hold references into the owner's frame.
  ~ReadAhead() {
    for (auto& job : jobs_) {
      if (job.valid()) job.wait();
    }
  }

  bool full() const { return jobs_.size() >= depth_; }
  bool empty() const { return jobs_.empty(); }

  // Runs `read` on a worker thread. It must be safe to call beside the
  // caller's own thread and must not rely on the caller's thread-local
  // image scope: the caller checks its budget where it takes the result.
  void start(std::function<std::string()> read) {
    jobs_.push_back(std::async(std::launch::async, std::move(read)));
  }
  // A result known already (a range of zeros).
  void start_ready(std::string bytes) {
    std::promise<std::string> ready;
    ready.set_value(std::move(bytes));
    jobs_.push_back(ready.get_future());
  }

  // The oldest job's bytes, or its exception.
  std::string next() {
    std::future<std::string> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job.get();
  }

 private:
  std::size_t depth_;
  std::deque<std::future<std::string>> jobs_;
};

}  // namespace orvik
