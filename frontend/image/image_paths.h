// Path identity of image files and the per-thread time budget of image
// operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace orvik {

// The absolute, lexically normal form of `path` (the current directory is
// the only thing read). Linux has no extended-length path forms, so every
// path takes the ordinary branch.
std::filesystem::path image_absolute(const std::filesystem::path& path);
// The final, link-free path (std::filesystem::canonical, with its errors).
std::filesystem::path image_canonical(const std::filesystem::path& path);

// The current image operation's deadline and authority check on this
// thread; null when none runs.
extern thread_local const std::chrono::steady_clock::time_point* image_deadline;
extern thread_local const std::function<void()>* image_authority;

// Throws Error OUTCOME_UNKNOWN "Image operation paused at its time budget;
// query or repeat the original request" once the thread's deadline has
// come; calls the authority check (its errors pass through).
void image_budget_check();

// The budget of one image operation, on the stack of the function that
// runs it. A nested scope never outlives the scope around it, and keeps
// the outer authority check when it has none of its own. Create and
// destroy on one thread, in stack order.
class ImageOperationScope {
 public:
  ImageOperationScope(std::uint64_t budget_ms, std::function<void()> authority = {});
  ~ImageOperationScope();
  ImageOperationScope(const ImageOperationScope&) = delete;
  ImageOperationScope& operator=(const ImageOperationScope&) = delete;

 private:
  std::chrono::steady_clock::time_point deadline_;
  const std::chrono::steady_clock::time_point* previous_deadline_;
  std::function<void()> authority_;
  const std::function<void()>* previous_authority_;
};

}  // namespace orvik
