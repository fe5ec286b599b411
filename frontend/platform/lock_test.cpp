/*
 * Checks that a lock file admits one holder at a time, within a process and between processes, and
 * that probing it tells holders from observers. Contention between processes uses child processes
 * that take the lock and report the outcome as a line of text; the tests read that line before
 * they probe, which fixes the order of events. The last test covers the creation and tightening of
 * owner-only directories.
 */
#include "frontend/platform/lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/test_support.h"

namespace {

using orvik_test::error_of;
using orvik_test::TempDir;

TEST(FileLock, CreatesDirectoriesAndAnEmptyOwnerOnlyFile) {
  TempDir dir;
  auto path = dir / "a" / "b" / "root.lock";
  {
    orvik::FileLock lock(path, false);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(std::filesystem::exists(path));  // never deleted
}

TEST(FileLock, SecondHolderInTheSameProcessIsRefused) {
  TempDir dir;
  auto path = dir / "x.lock";
  // Held through a pointer so that the lock can be released in the middle of the test.
  auto first = std::make_unique<orvik::FileLock>(path, false);
  // flock belongs to the open file description, not to the process, so a second open of the same
  // file conflicts even here.
  orvik::Error e = error_of([&] { orvik::FileLock second(path, false); });
  EXPECT_EQ(e.code, "OPERATION_BUSY");
  EXPECT_STREQ(e.what(), "Another operation holds this instance lock");
  EXPECT_TRUE(e.details.isObject() && e.details.empty());
  EXPECT_FALSE(orvik::lock_available(path));
  EXPECT_FALSE(orvik::existing_lock_available(path));
  first.reset();
  EXPECT_TRUE(orvik::lock_available(path));
  EXPECT_TRUE(orvik::existing_lock_available(path));
}

// existing_lock_available observes a lock by holding it shared for an
// instant; a process that meets such an observer must not take it for a
// holder (a running machine, a change in progress).
TEST(FileLock, ObserversAreNotHolders) {
  TempDir dir;
  auto path = dir / "runtime.lock";
  // Also creates the file, which the open below needs because it passes no O_CREAT.
  EXPECT_TRUE(orvik::lock_available(path));
  int observer = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(observer, 0);
  ASSERT_EQ(::flock(observer, LOCK_SH | LOCK_NB), 0);
  // The exclusive attempts fail for the whole 500 ms observer wait, so FileLock reports busy.
  // lock_available then gets its own shared lock beside the observer's and concludes that there is
  // no holder.
  EXPECT_TRUE(orvik::lock_available(path));
  EXPECT_TRUE(orvik::existing_lock_available(path));
  ::close(observer);
  { orvik::FileLock holder(path, false); }
  orvik::FileLock holder(path, false);
  // An exclusive holder refuses the shared attempt too, so this answer comes without the observer
  // wait.
  EXPECT_FALSE(orvik::lock_available(path));
}

TEST(FileLock, TwoProcessesContend) {
  TempDir dir;
  auto path = dir / "runtime.lock";
  orvik::Child holder({"child-role", "lock", path.string()}, dir / "log", false);
  // Until this line arrives the child may not have the lock yet, and the refusals below would
  // depend on timing.
  ASSERT_EQ(holder.line(30000), "locked");
  EXPECT_EQ(error_of([&] { orvik::FileLock lock(path, false); }).code, "OPERATION_BUSY");
  EXPECT_FALSE(orvik::lock_available(path));
  EXPECT_FALSE(orvik::existing_lock_available(path));
  // A waiting attempt gets the lock once the holder lets go.
  std::thread release([&] {
    // The delay gives the main thread time to start waiting, so the lock below is normally won by
    // a later attempt and not the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.write("release\n");
  });
  {
    orvik::FileLock lock(path, true);
    // The thread must be joined before its object is destroyed, or std::terminate would be called.
    release.join();
    EXPECT_TRUE(holder.wait(30000));
    // Now the other process is refused.
    orvik::Child second({"child-role", "lock", path.string()}, dir / "log", false);
    EXPECT_EQ(second.line(30000), "OPERATION_BUSY");
  }
  // The block above has ended, so the lock of this process is released.
  EXPECT_TRUE(orvik::existing_lock_available(path));
}

TEST(FileLock, KilledHolderReleasesTheLock) {
  TempDir dir;
  auto path = dir / "runtime.lock";
  orvik::Child holder({"child-role", "lock", path.string()}, dir / "log", false);
  ASSERT_EQ(holder.line(30000), "locked");
  EXPECT_FALSE(orvik::lock_available(path));
  // Nobody asks the holder to release. The lock becomes free because the kernel closes the
  // descriptors of a dead process.
  holder.terminate();
  EXPECT_TRUE(orvik::existing_lock_available(path));
  EXPECT_TRUE(orvik::lock_available(path));
}

TEST(FileLock, ProbesLeaveNothingBehindOrRefuseNonFiles) {
  TempDir dir;
  // A missing file: available, and the probe creates nothing.
  EXPECT_TRUE(orvik::existing_lock_available(dir / "none" / "runtime.lock"));
  EXPECT_TRUE(orvik::existing_lock_available(dir / "runtime.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  // lock_available creates the lock file (and its directories).
  EXPECT_TRUE(orvik::lock_available(dir / "made" / "runtime.lock"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "made" / "runtime.lock"));

  // The target is held on purpose: a probe that followed the link would answer false instead of
  // failing.
  orvik::FileLock held(dir / "target.lock", false);
  std::filesystem::create_symlink(dir / "target.lock", dir / "link.lock");
  std::filesystem::create_directories(dir / "dir.lock");
  // The two are refused at different steps: the link already fails to open under O_NOFOLLOW, while
  // the directory opens and is then rejected by its file type.
  for (const char* name : {"link.lock", "dir.lock"}) {
    orvik::Error e = error_of([&] { orvik::existing_lock_available(dir / name); });
    EXPECT_EQ(e.code, "IO_ERROR") << name;
    EXPECT_STREQ(e.what(), "Runtime lock must be an ordinary file") << name;
  }
}

TEST(FileLock, UnwritableLockFileIsAnIoErrorNotBusy) {
  TempDir dir;
  auto path = dir / "ro.lock";
  orvik_test::write_file(path, "");
  ::chmod(path.c_str(), 0444);
  if (::geteuid() == 0) {
    // Root ignores file modes: try as an unprivileged user.
    if (!orvik_test::others_can_reach(dir.path())) GTEST_SKIP() << "the temporary folder is private";
    ::chmod(dir.path().c_str(), 0755);
    // The child prints the code and the message on one line, so both are compared at once.
    orvik::Child child({"child-role", "lock-as-nobody", path.string()}, dir / "log", false);
    EXPECT_EQ(child.line(30000), "IO_ERROR Permission denied");
  } else {
    // FileLock opens the file for reading and writing, which mode 0444 denies even to its owner.
    // That happens before any flock call, so it must not look like a busy lock.
    orvik::Error e = error_of([&] { orvik::FileLock lock(path, false); });
    EXPECT_EQ(e.code, "IO_ERROR");
    EXPECT_STREQ(e.what(), "Permission denied");
  }
}

TEST(PrivateDirectory, CreatesOrTightensOwnDirectoryAndRefusesLinks) {
  TempDir dir;
  // Neither level exists, so the first mkdir fails with ENOENT and the parent is created before
  // the second try.
  orvik::ensure_private_directory(dir / "a" / "b");
  EXPECT_EQ(std::filesystem::status(dir / "a" / "b").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  // 0777 has group and other bits set, which makes ensure_private_directory reset the mode to
  // 0700.
  orvik::ensure_private_directory(dir / "open");
  EXPECT_EQ(std::filesystem::status(dir / "open").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(dir / "open", dir / "link");
  // The target would pass by itself; it is the link as the last path component that is refused.
  EXPECT_EQ(error_of([&] { orvik::ensure_private_directory(dir / "link"); }).code, "IO_ERROR");
  // Only root may give a directory away, so the check for a foreign owner runs only then.
  if (::geteuid() == 0) {
    std::filesystem::create_directories(dir / "foreign");
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { orvik::ensure_private_directory(dir / "foreign"); }).code, "IO_ERROR");
  }
}

}  // namespace
