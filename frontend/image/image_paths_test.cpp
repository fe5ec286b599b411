// Image path identity and the per-thread time budget with nested scopes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "frontend/image/image_paths.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"

namespace {

using orvik::ImageOperationScope;
using orvik::image_budget_check;

// Gives the code and the message joined by a space, or an empty string when the check passes, so a
// test can compare both at once. It also expects the error to carry an empty details object.
std::string budget_error() {
  try {
    image_budget_check();
  } catch (const orvik::Error& e) {
    EXPECT_TRUE(e.details.isObject() && e.details.empty());
    return e.code + " " + e.what();
  }
  return "";
}

const char* const kSpent =
    "OUTCOME_UNKNOWN Image operation paused at its time budget; query or repeat the original request";

TEST(ImageBudget, NoScopeNeverThrows) {
  EXPECT_EQ(orvik::image_deadline, nullptr);
  EXPECT_EQ(orvik::image_authority, nullptr);
  EXPECT_EQ(budget_error(), "");
}

TEST(ImageBudget, SpentBudgetStopsAndTheScopeRestores) {
  {
    ImageOperationScope scope(1);
    // Wait past the deadline by the steady clock itself.
    const auto deadline = *orvik::image_deadline;
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(budget_error(), kSpent);
  }
  EXPECT_EQ(orvik::image_deadline, nullptr);
  EXPECT_EQ(budget_error(), "");
}

TEST(ImageBudget, NestedScopesNeverOutliveTheOuterOne) {
  ImageOperationScope outer(5000);
  const auto outer_deadline = *orvik::image_deadline;
  {
    // 24 hours are asked for inside 5 seconds, so the deadline must be exactly the outer one.
    ImageOperationScope inner(24ULL * 3600 * 1000);
    EXPECT_EQ(*orvik::image_deadline, outer_deadline);
  }
  EXPECT_EQ(*orvik::image_deadline, outer_deadline);
  {
    // Read before the scope is made, so the new deadline cannot lie earlier than this time plus
    // 1000 ms.
    const auto before = std::chrono::steady_clock::now();
    ImageOperationScope inner(1000);
    EXPECT_LT(*orvik::image_deadline, outer_deadline);
    EXPECT_GE(*orvik::image_deadline, before + std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(*orvik::image_deadline, outer_deadline);
  EXPECT_EQ(budget_error(), "");
}

TEST(ImageBudget, AuthorityChecksAreInheritedAndPassThrough) {
  int calls = 0;
  bool refuse = false;
  ImageOperationScope outer(60000, [&] {
    ++calls;
    if (refuse) throw orvik::Error("NODE_AUTHORITY_LOST", "authority gone");
  });
  {
    ImageOperationScope inner(1000);  // no check of its own: the outer one runs
    EXPECT_EQ(budget_error(), "");
    // One budget check makes one call, although the clock is read twice.
    EXPECT_EQ(calls, 1);
    refuse = true;
    EXPECT_EQ(budget_error(), "NODE_AUTHORITY_LOST authority gone");
    refuse = false;
    {
      int own = 0;
      // A scope with its own check replaces the outer one and does not add to it. `calls`
      // therefore stays at 2, from the passing and the refused check above.
      ImageOperationScope innermost(1000, [&] { ++own; });
      EXPECT_EQ(budget_error(), "");
      EXPECT_EQ(own, 1);
      EXPECT_EQ(calls, 2);
    }
  }
  EXPECT_EQ(budget_error(), "");
  // The inner scopes are gone and the outer check is in force again, which makes the third call.
  EXPECT_EQ(calls, 3);
}

TEST(ImageBudget, AnAuthorityCheckThatSpendsTheBudgetIsCaughtAfterIt) {
  ImageOperationScope scope(60000, [] {
    // Moves the deadline into the past while it runs, as a slow remote
    // re-verification would.
    *const_cast<std::chrono::steady_clock::time_point*>(orvik::image_deadline) =
        std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  });
  // The first look at the clock passes with nearly 60000 ms left, and the authority check then
  // moves the deadline. Only the second look can notice that.
  EXPECT_EQ(budget_error(), kSpent);
}

TEST(ImageBudget, ScopesArePerThread) {
  ImageOperationScope scope(1);
  std::thread([] {
    // Thread-local pointers start as null in a new thread, so the 1 ms budget outside cannot stop
    // work here.
    EXPECT_EQ(orvik::image_deadline, nullptr);
    EXPECT_EQ(budget_error(), "");
  }).join();
}

TEST(ImagePaths, AbsoluteAndCanonical) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // These paths need not exist, as the form is worked out from the text alone. The canonical form
  // below does look at the disk and throws for a missing path.
  EXPECT_EQ(orvik::image_absolute("/x/a/../b"), std::filesystem::path("/x/b"));
  EXPECT_EQ(orvik::image_absolute("/x/./y//z"), std::filesystem::path("/x/y/z"));
  EXPECT_EQ(orvik::image_absolute("rel/a/../b"), (cwd / "rel/b").lexically_normal());

  // The random part of the name keeps runs side by side from sharing a directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvik-image-test-" + orvik::uuid());
  std::filesystem::create_directories(dir / "target");
  std::filesystem::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_EQ(orvik::image_canonical(dir / "link"), std::filesystem::canonical(dir / "target"));
  EXPECT_THROW(orvik::image_canonical(dir / "missing"), std::filesystem::filesystem_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
