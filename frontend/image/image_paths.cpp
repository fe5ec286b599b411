/*
 * Gives image paths a comparable form and stops image work whose time is spent. A scope points the
 * two thread-local pointers at its own members and puts the former values back at its end. The
 * budget check reads through those pointers, so code deep in an operation can call it without
 * being handed a scope.
 */
#include "frontend/image/image_paths.h"

#include "frontend/platform/error.h"

namespace orvik {

thread_local const std::chrono::steady_clock::time_point* image_deadline = nullptr;
thread_local const std::function<void()>* image_authority = nullptr;

std::filesystem::path image_absolute(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

std::filesystem::path image_canonical(const std::filesystem::path& path) { return std::filesystem::canonical(path); }

namespace {

[[noreturn]] void budget_spent() {
  throw Error("OUTCOME_UNKNOWN", "Image operation paused at its time budget; query or repeat the original request");
}

}  // namespace

void image_budget_check() {
  const std::chrono::steady_clock::time_point* deadline = image_deadline;
  if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) budget_spent();
  if (image_authority != nullptr) (*image_authority)();
  // The authority check may itself take long, so the clock is read again after it.
  if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) budget_spent();
}

ImageOperationScope::ImageOperationScope(std::uint64_t budget_ms, std::function<void()> authority)
    : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms)),
      previous_deadline_(image_deadline),
      authority_(std::move(authority)),
      previous_authority_(image_authority) {
  // The earlier deadline wins: 1000 ms asked for with 300 ms left outside ends after those 300 ms.
  if (previous_deadline_ != nullptr && *previous_deadline_ < deadline_) deadline_ = *previous_deadline_;
  image_deadline = &deadline_;
  if (authority_) image_authority = &authority_;
}

ImageOperationScope::~ImageOperationScope() {
  image_deadline = previous_deadline_;
  image_authority = previous_authority_;
}

}  // namespace orvik
