// The viewer's input queue: one worker thread sends the input operations to
// the machine's runtime one at a time, in order, so that the window's thread
// never waits for the runtime. Pointer moves that pile up behind a send in
// flight merge; at most 256 operations wait.
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvik {

class ViewerInputQueue {
 public:
  using Send = std::function<Json::Value(const Json::Value&)>;

  // A queue whose worker calls `send` for each operation; an answer whose
  // `ok` is not true fails with its error's code and message.
  explicit ViewerInputQueue(Send send);
  // The queue of a viewer: sends over the machine's endpoint with a
  // deadline of 1500 ms.
  explicit ViewerInputQueue(const std::string& endpoint);
  ~ViewerInputQueue();
  ViewerInputQueue(const ViewerInputQueue&) = delete;
  ViewerInputQueue& operator=(const ViewerInputQueue&) = delete;

  // Queues one operation. Throws a failure of an earlier send (once), or
  // VIEWER_INPUT_BACKLOG when 256 operations wait already.
  void push(const Json::Value& operation);
  // Throws the failure of an earlier send once; nothing when there is none.
  void check();
  // Drops every operation not sent yet.
  void discard();
  // Waits until nothing is pending and no send is in flight.
  void wait_idle();
  // The number of operations waiting (for tests).
  std::size_t pending() const;

  static constexpr std::size_t kMaxPending = 256;

  // The self-check of the queue: a key-down, 1200 relative moves of (1, -1)
  // and a key-up pushed behind a send that does not return; the answer's
  // `rpc_blocked_while_ui_queued`, `enqueue_ms`, `events_submitted` (3) and
  // `relative_distance_preserved`. VIEWER_FAILED "Input worker did not
  // start", "Input dispatch blocks or changes event order"; with `timed`
  // false the pushes' time is reported but not held against the limit of
  // 100 ms.
  static Json::Value test_nonblocking(bool timed = true);

 private:
  void run();

  Send send_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<Json::Value> pending_;
  std::exception_ptr failure_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace orvik
