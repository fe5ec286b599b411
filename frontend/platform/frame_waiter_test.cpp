#include "frontend/platform/frame_waiter.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "frontend/platform/fd.h"

namespace {

TEST(FrameWaiter, ReturnsOnlyOnceTheDeadlineHasPassed) {
  orvik::FrameWaiter waiter;
  for (int i = 0; i < 20; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
    waiter.wait_until(deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
  waiter.wait_until(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  waiter.wait_for(std::chrono::nanoseconds(0));
}

// A signal on the wake descriptor ends a wait whose deadline is far away
// (the test would hang, not fail, without it), one wait per signal; the
// deadline still ends a wait nobody signals.
TEST(FrameWaiter, AWakeSignalEndsTheWaitBeforeItsDeadline) {
  orvik::FrameWaiter waiter;
  orvik::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake);
  const auto far = [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); };
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake.get(), &one, sizeof one), 8);
  waiter.wait_until(far(), wake.get());  // signalled before the wait
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  });
  waiter.wait_until(far(), wake.get());  // signalled during it
  signaller.join();
  // Both signals were taken: this wait runs to its deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  waiter.wait_until(deadline, wake.get());
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(FrameWaiter, AClosedTimerFailsWithTheDisplayUpdateMessage) {
  orvik::FrameWaiter waiter;
  waiter.close();
  try {
    waiter.wait_for(std::chrono::milliseconds(1));
    FAIL() << "a closed timer waited";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot wait for the next display update: ", 0), 0u) << e.what();
  }
}

}  // namespace
