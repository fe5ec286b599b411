// A high-resolution wait until a monotonic deadline, for loops that pace
// themselves a few milliseconds at a time (the network data plane, the
// browser frame stream). One timer descriptor, armed per wait.
#pragma once

#include <chrono>

#include "frontend/platform/fd.h"

namespace orvik {

class FrameWaiter {
 public:
  // Creates the timer; fails as `fail` does.
  FrameWaiter();
  FrameWaiter(const FrameWaiter&) = delete;
  FrameWaiter& operator=(const FrameWaiter&) = delete;

  // Returns at once when the deadline has passed; otherwise sleeps until it.
  void wait_until(std::chrono::steady_clock::time_point deadline);
  // The same, ending early when the event descriptor `wake` (an eventfd) is
  // signalled; its count is taken, so each signal ends one wait.
  void wait_until(std::chrono::steady_clock::time_point deadline, int wake);
  // Sleeps for `ns` nanoseconds (nothing when not positive).
  void wait_for(std::chrono::nanoseconds ns);
  void close() { fd_.reset(); }

  // Throws std::system_error from errno: "Cannot wait for the next display
  // update: <the system's text>".
  [[noreturn]] static void fail();

 private:
  void arm(std::chrono::nanoseconds ns);
  UniqueFd fd_;
};

}  // namespace orvik
