#include "frontend/platform/frame_waiter.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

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
