/*
 * Blocks the calling thread until a monotonic deadline by arming a one-shot kernel timer and
 * waiting for its descriptor to become readable. A deadline is first turned into the time that
 * remains; when none does, the wait ends without touching the timer. Waits on one object share
 * that timer, so a second thread arming it would move the first one's deadline.
 */
#include "frontend/platform/frame_waiter.h"

#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace orvik {

FrameWaiter::FrameWaiter() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
  if (!fd_) fail();
}

void FrameWaiter::fail() {
  const int e = errno;
  throw std::system_error(e, std::system_category(), "Cannot wait for the next display update");
}

// Arms the timer to expire once after `ns` (positive); arming clears any
// expiration an earlier wait left behind.
void FrameWaiter::arm(std::chrono::nanoseconds ns) {
  if (!fd_) {
    // After close() no system call has failed here, so errno is set by hand to give fail() a
    // definite cause.
    errno = EBADF;
    fail();
  }
  itimerspec spec{};
  // tv_nsec must stay below one second: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  spec.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  if (::timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0) fail();
}

void FrameWaiter::wait_for(std::chrono::nanoseconds ns) {
  if (ns.count() <= 0) return;
  arm(ns);
  uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    if (n == static_cast<ssize_t>(sizeof expirations)) return;
    if (n < 0 && errno == EINTR) continue;
    // A short read sets no errno of its own.
    if (n >= 0) errno = EIO;
    fail();
  }
}

void FrameWaiter::wait_until(std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC on Linux, the timer's own clock.
  wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
}

void FrameWaiter::wait_until(std::chrono::steady_clock::time_point deadline, int wake) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  uint64_t count = 0;
  if (ns.count() <= 0) {
    // A pending signal is taken even when the deadline has passed, or it would cut the next wait
    // short. No poll comes first, so `wake` must be non-blocking.
    [[maybe_unused]] const ssize_t taken = ::read(wake, &count, sizeof count);
    return;
  }
  arm(ns);
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail();
    break;
  }
  if (fds[1].revents & POLLIN) {
    [[maybe_unused]] const ssize_t taken = ::read(wake, &count, sizeof count);
  }
  if (fds[0].revents & POLLIN) {
    [[maybe_unused]] const ssize_t taken = ::read(fd_.get(), &count, sizeof count);
  }
}

}  // namespace orvik
