/*
 * Runs the file publication, sparse file, identity and deletion functions, and the descriptor
 * owner they rely on, against real files in a temporary directory. Failure cases check the
 * reported error and then what is left on disk; comparing the full directory listing also exposes
 * a stray temporary or a file left moved aside. Child processes play the writer that is killed and
 * the program that keeps a file open. The umask, file-size limit, signal action and rename hook
 * belong to the whole process, so tests that change them put them back once the writes under test
 * are done.
 */
#include "frontend/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/test_support.h"

namespace fs = std::filesystem;

namespace {

using orvik_test::error_of;
using orvik_test::read_file;
using orvik_test::TempDir;
using orvik_test::write_file;

// Sorted because directory iteration has no defined order. The comparison is by byte, so "." sorts
// before "_", "_" before lower-case letters, and upper-case before lower-case; expected lists must
// be written in that order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link reports its own mode. A failed lookup gives all bits set, which no mode
// masked with 07777 can equal, so the expectation fails instead of matching by chance.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, PublishesReplacesAndCreatesDirectories) {
  TempDir dir;
  auto target = dir / "x" / "y" / "record.json";
  // Neither x nor y exists yet, so this call has to create both. Empty content skips the write
  // loop entirely and must still publish a file.
  orvik::atomic_write(target, "", true, true, false);
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
  // The explicit length 3 keeps the zero byte inside the string; without it the constructor would
  // stop after "a".
  orvik::atomic_write(target, std::string("a\0b", 3), true, false, false);
  EXPECT_EQ(read_file(target), std::string("a\0b", 3));
  EXPECT_EQ(names_in(dir / "x" / "y"), std::vector<std::string>{"record.json"});
}

TEST(AtomicWrite, InheritedSecurityFollowsTheUmask) {
  TempDir dir;
  // Inherited security creates the file with 0666 and no later fchmod, so the umask decides: 0666
  // without 022 is 0644. The mask is set here so that the result does not depend on the caller's
  // environment.
  mode_t old = ::umask(022);
  orvik::atomic_write(dir / "shot.png", "png", true, false, true);
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "shot.png"), 0644u);
}

TEST(AtomicWrite, CreateOnlyRefusesAnExistingTarget) {
  TempDir dir;
  orvik::atomic_write(dir / "node.json", "first", false, true, false);
  // With replace false the rename fails with EEXIST, which is not one of the retried errors, so
  // the call gives up at once even though retry is true.
  orvik::Error e = error_of([&] { orvik::atomic_write(dir / "node.json", "second", false, true, false); });
  EXPECT_EQ(e.code, "ALREADY_EXISTS");
  EXPECT_EQ(std::string(e.what()), "Cannot publish output; File exists: " + (dir / "node.json").string());
  EXPECT_EQ(e.details["windows_error"].asUInt(), 183u);
  EXPECT_EQ(e.details["path"].asString(), (dir / "node.json").string());
  EXPECT_EQ(read_file(dir / "node.json"), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"node.json"});
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  TempDir dir;
  // A directory at the target makes rename() of a regular file fail with EISDIR, after the
  // temporary file has been written in full. That reaches the clean-up behind the rename rather
  // than the one behind the write.
  fs::create_directories(dir / "target" / "inside");
  orvik::Error e = error_of([&] { orvik::atomic_write(dir / "target", "x", true, true, false); });
  EXPECT_EQ(e.code, "IO_ERROR");
  EXPECT_EQ(std::string(e.what()), "Cannot publish output; Is a directory: " + (dir / "target").string());
  EXPECT_EQ(e.details["path"].asString(), (dir / "target").string());
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

// A write cut short (here by the file-size limit, as a full disk would)
// publishes nothing: the earlier content stays and no temporary is left.
TEST(AtomicWrite, AWriteCutShortKeepsTheEarlierFile) {
  TempDir dir;
  const fs::path target = dir / "machine.json";
  orvik::atomic_write(target, "earlier", true, true, false);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, previous {};
  // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, write() returns EFBIG and atomic_write can report it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process may
  // raise the soft one again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Of the 12288 bytes the first write() takes 4096 and the next one fails, so the temporary is
  // unlinked before any rename. The limit is lifted before the checks, since it would apply to any
  // other file this process writes.
  orvik::Error e = error_of([&] { orvik::atomic_write(target, std::string(3 * 4096, 'n'), true, true, false); });
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(e.code, "IO_ERROR");
  EXPECT_EQ(e.details["path"].asString(), target.string());
  EXPECT_EQ(read_file(target), "earlier");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"machine.json"});
}

TEST(AtomicWrite, CrashBeforeTheRenameLeavesTheOldFileIntact) {
  TempDir dir;
  auto target = dir / "config.json";
  orvik::atomic_write(target, "old content", true, true, false);
  // The child's log lies in the same directory, which is why "log" shows up in the listings below.
  orvik::Child writer({"child-role", "crash-write", target.string(), "new content"}, dir / "log", false);
  ASSERT_TRUE(writer.wait(30000));
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137. Any
  // other value means the writer ended some other way than by the kill.
  EXPECT_EQ(writer.exit_code(), 128 + SIGKILL);
  EXPECT_EQ(read_file(target), "old content");
  // What the crash left is a complete temporary file beside the target.
  std::vector<std::string> names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u);  // config.json, log and the temporary
  std::string leftover;
  for (const auto& n : names) {
    if (n.rfind(".orvik-", 0) == 0) leftover = n;
  }
  ASSERT_FALSE(leftover.empty());
  // Prefix, 32 hexadecimal digits and suffix make 43 characters. The sweep passes over names of
  // any other length, so a change to the temporary name must be made in both places.
  EXPECT_EQ(leftover.size(), 7u + 32u + 4u);
  EXPECT_EQ(read_file(dir / leftover), "new content");
  // The next writer in the directory removes it, and is not disturbed by it.
  orvik::atomic_write(dir / "other.json", "other", true, true, false);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"config.json", "log", "other.json"}));
  orvik::atomic_write(target, "newer", true, true, false);
  EXPECT_EQ(read_file(target), "newer");
}

// Writers stopped before their rename, in this process and in another one:
// the sweep of a third writer takes only the dead one's file.
std::atomic<int> held_writers{0};
// The hook spins on this flag, so the held writer goes on only after the test sets it.
std::atomic<bool> release_writers{false};
// Not atomic: the live thread stores it before its write, and the main thread reads it in the hook
// only after seeing held_writers change, which orders the two accesses.
std::thread::id blocked_thread;

TEST(AtomicWrite, SweepTakesOnlyWhatDeadWritersLeft) {
  TempDir dir;
  // The kernel drops the dead writer's flock together with its descriptors, so once wait() has
  // succeeded a sweep can take the lock.
  orvik::Child dead({"child-role", "crash-write", (dir / "dead.json").string(), "lost"}, dir / "log", false);
  ASSERT_TRUE(dead.wait(30000));
  // Names that only look alike, and a folder of the temporary form.
  write_file(dir / ".orvik-notours.tmp", "kept");
  // Upper-case digits never come from atomic_write, so the sweep must not count this name as its
  // own.
  write_file(dir / ".orvik-0123456789abcdef0123456789ABCDEF.tmp", "kept");
  write_file(dir / "_orvik-0123456789abcdef0123456789abcdef.tmp", "kept");
  write_file(dir / ".orvik-0123456789abcdef0123456789abcdef.bak", "kept");
  // This name passes the name check, so only the regular-file test on the opened descriptor keeps
  // the folder out of the sweep.
  fs::create_directory(dir / ".orvik-0123456789abcdef0123456789abcdef.tmp");

  held_writers = 0;
  release_writers = false;
  orvik::testing::atomic_write_before_rename = [] {
    // The main thread publishes through the same hook while the live writer is held. Without this
    // return it would spin too, and nobody would be left to set the flag.
    if (std::this_thread::get_id() != blocked_thread) return;
    ++held_writers;
    while (!release_writers) std::this_thread::yield();
  };
  std::thread live([&] {
    blocked_thread = std::this_thread::get_id();
    orvik::atomic_write(dir / "live.json", "live", true, true, false);
  });
  while (held_writers == 0) std::this_thread::yield();
  // This sweep meets the held writer's temporary, fails to get its lock without waiting, and
  // leaves the file in place.
  orvik::atomic_write(dir / "third.json", "third", true, true, false);
  std::vector<std::string> temporaries;
  for (const std::string& name : names_in(dir.path())) {
    // The length rules out ".orvik-notours.tmp" and the file type rules out the folder, which
    // leaves the three names counted below.
    if (name.rfind(".orvik-", 0) == 0 && name.size() == 7u + 32u + 4u && fs::is_regular_file(dir / name)) {
      temporaries.push_back(name);
    }
  }
  // The live writer's file and the upper-case and other-suffix look-alikes stay.
  EXPECT_EQ(temporaries.size(), 3u);
  release_writers = true;
  // The hook is a plain pointer that the live thread reads, so it is cleared only after the join.
  live.join();
  orvik::testing::atomic_write_before_rename = nullptr;
  EXPECT_EQ(read_file(dir / "live.json"), "live");
  EXPECT_FALSE(fs::exists(dir / "dead.json"));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".orvik-0123456789abcdef0123456789ABCDEF.tmp",
                                      ".orvik-0123456789abcdef0123456789abcdef.bak",
                                      ".orvik-0123456789abcdef0123456789abcdef.tmp", ".orvik-notours.tmp",
                                      "_orvik-0123456789abcdef0123456789abcdef.tmp", "live.json", "log",
                                      "third.json"}));
}

TEST(SparseFile, CreatesHolesAndNeverTouchesExistingFiles) {
  TempDir dir;
  // Size zero skips the check for file systems without holes, so an empty file can be made on any
  // of them.
  orvik::create_sparse_file(dir / "empty.img", 0);
  EXPECT_EQ(fs::file_size(dir / "empty.img"), 0u);

  const uint64_t size = 8ull << 30;  // 8 GiB
  orvik::create_sparse_file(dir / "disk.img", size);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  // st_blocks counts units of 512 bytes. Under 1 MiB allocated for 8 GiB of length shows a hole,
  // with room for the file system's own bookkeeping.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_file(dir / "existing.img", "keep");
  orvik::Error e = error_of([&] { orvik::create_sparse_file(dir / "existing.img", 4096); });
  EXPECT_EQ(e.code, "IO_ERROR");
  EXPECT_STREQ(e.what(), "File exists");
  EXPECT_EQ(read_file(dir / "existing.img"), "keep");

  // The link dangles. O_CREAT with O_EXCL fails on the link itself, so its missing target must not
  // come into being.
  fs::create_symlink(dir / "elsewhere.img", dir / "link.img");
  EXPECT_EQ(error_of([&] { orvik::create_sparse_file(dir / "link.img", 4096); }).code, "IO_ERROR");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.img"));
}

TEST(FileIdentity, SameFileSameTextDifferentFileDifferentText) {
  TempDir dir;
  write_file(dir / "a.img", "a");
  write_file(dir / "b.img", "b");
  // A hard link is a second name for the same inode, so device, inode number and generation all
  // agree.
  fs::create_hard_link(dir / "a.img", dir / "a-link.img");
  std::string a = orvik::writable_file_identity(dir / "a.img");
  // Three unsigned decimal numbers joined by "-".
  ASSERT_EQ(std::count(a.begin(), a.end(), '-'), 2);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9')) << a;
  EXPECT_EQ(orvik::writable_file_identity(dir / "a-link.img"), a);
  EXPECT_NE(orvik::writable_file_identity(dir / "b.img"), a);
}

TEST(FileIdentity, RecreatedFileGetsANewIdentity) {
  TempDir dir;
  // Inode numbers are recycled at once on many file systems; the identity
  // must still tell the new file from the old one.
  std::string before;
  // The first round has nothing to compare with; each later one compares with the file removed
  // just before it, whose inode number is the likeliest to be reused.
  for (int round = 0; round < 20; ++round) {
    write_file(dir / "disk.img", "x");
    std::string now = orvik::writable_file_identity(dir / "disk.img");
    if (round > 0) {
      EXPECT_NE(now, before) << round;
    }
    before = now;
    fs::remove(dir / "disk.img");
  }
}

TEST(FileIdentity, UnopenablePathsAreMediaInUse) {
  TempDir dir;
  fs::create_directories(dir / "dir.img");
  // The missing file fails in open(), while the directory opens read-only and is refused later by
  // its type. Callers see the same error for both.
  for (const char* name : {"missing.img", "dir.img"}) {
    orvik::Error e = error_of([&] { orvik::writable_file_identity(dir / name); });
    EXPECT_EQ(e.code, "MEDIA_IN_USE") << name;
    EXPECT_STREQ(e.what(), "Cannot open writable image for ownership verification") << name;
  }
}

TEST(DeleteOwnedFile, DeletesOnlyTheVerifiedFile) {
  TempDir dir;
  write_file(dir / "disk.img", "data");
  std::string id = orvik::writable_file_identity(dir / "disk.img");
  orvik::delete_owned_file(dir / "disk.img", id);
  // An empty listing also shows that the file was not left behind under its ".del" name.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DeleteOwnedFile, ReplacedFileIsKept) {
  TempDir dir;
  write_file(dir / "disk.img", "old");
  std::string id = orvik::writable_file_identity(dir / "disk.img");
  write_file(dir / "other.img", "new");
  // Both files exist at once before this rename, so their inode numbers differ. The identity check
  // fails before anything is moved aside, and the new file keeps its name.
  fs::rename(dir / "other.img", dir / "disk.img");
  orvik::Error e = error_of([&] { orvik::delete_owned_file(dir / "disk.img", id); });
  EXPECT_EQ(e.code, "INVALID_STATE");
  EXPECT_STREQ(e.what(), "Cleanup file identity changed");
  EXPECT_EQ(read_file(dir / "disk.img"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"disk.img"});
}

TEST(DeleteOwnedFile, RefusesLinksDirectoriesAndMissingFiles) {
  TempDir dir;
  write_file(dir / "real.img", "data");
  // This is the identity of the link's target, so the link is refused for being a link and not for
  // a mismatch.
  std::string id = orvik::writable_file_identity(dir / "real.img");
  fs::create_symlink(dir / "real.img", dir / "link.img");
  fs::create_directories(dir / "dir.img");
  struct Case {
    const char* name;
    const char* code;
    const char* message;
  } cases[] = {
      {"link.img", "INVALID_STATE", "Cleanup target is not a regular owned file"},
      {"dir.img", "INVALID_STATE", "Cleanup target is not a regular owned file"},
      {"missing.img", "MEDIA_IN_USE", "Owned file cannot be opened exclusively for deletion"},
  };
  // O_NOFOLLOW turns the link into ELOOP, the directory opens but is not a regular file, and the
  // missing name fails in open() with another error.
  for (const auto& c : cases) {
    orvik::Error e = error_of([&] { orvik::delete_owned_file(dir / c.name, id); });
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_STREQ(e.what(), c.message) << c.name;
  }
  EXPECT_EQ(read_file(dir / "real.img"), "data");
  EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
}

TEST(DeleteOwnedFile, FileStillOpenElsewhereIsInUse) {
  TempDir dir;
  write_file(dir / "disk.img", "data");
  std::string id = orvik::writable_file_identity(dir / "disk.img");
  orvik::Child holder({"child-role", "hold-open", (dir / "disk.img").string()}, dir / "log", false);
  // Waiting for this line makes sure the child has the file open before the deletion is tried.
  ASSERT_EQ(holder.line(30000), "open");
  // The child's descriptor makes the write lease fail with EAGAIN. This needs a file system that
  // grants leases; elsewhere the deletion goes ahead without the check.
  orvik::Error e = error_of([&] { orvik::delete_owned_file(dir / "disk.img", id); });
  EXPECT_EQ(e.code, "MEDIA_IN_USE");
  EXPECT_STREQ(e.what(), "Owned file cannot be opened exclusively for deletion");
  EXPECT_EQ(read_file(dir / "disk.img"), "data");
  holder.terminate();
  orvik::delete_owned_file(dir / "disk.img", id);
  EXPECT_FALSE(fs::exists(dir / "disk.img"));
}

}  // namespace

namespace {

// F_GETFD fails on a closed number. It cannot tell whose descriptor it is, so nothing else may
// open one between the close and this check.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndTransfersOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    orvik::UniqueFd a(raw);
    orvik::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    orvik::UniqueFd c;
    // c holds -1 here, so the assignment closes nothing and only takes the descriptor over from b.
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  orvik::UniqueFd d(raw);
  EXPECT_EQ(d.release(), raw);
  // After release() the owner holds -1, so this reset must leave the descriptor open; closing it
  // is then up to the test, which hands it back below.
  d.reset();
  EXPECT_TRUE(is_open(raw));
  d.reset(raw);
  d.reset(raw);  // taking the same descriptor again keeps it open
  EXPECT_TRUE(is_open(raw));
  d.reset();
  EXPECT_FALSE(is_open(raw));
}

}  // namespace
