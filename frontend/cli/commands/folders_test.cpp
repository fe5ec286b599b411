// The folders a command makes are owner-only whatever the umask, and a file
// operation that fails reaches the user as an IO or argument error, never as
// an internal one with a library's text.
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

class Folders : public orvik_test::CommandSession {
 protected:
  fs::path user_folder() const { return home_ / "local" / "orvik"; }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
  }
  // Gives a directory back its access so that the fixture can remove it.
  void restore_access(const fs::path& dir) { ::chmod(dir.c_str(), 0700); }
};

// Sets the umask of this process (and so of the commands it starts) for one
// scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(Folders, EveryFolderOfTheStoreIsOwnerOnlyUnderAnOpenUmask) {
  ScopedUmask open_mask(0);
  const Json::Value alpha = create("alpha");
  const fs::path dir = vm_dir(alpha);
  // A start whose engine fails still makes the machine's logs and the
  // per-user runtime lock.
  break_engine_start("alpha");
  run({"start", "alpha", "--request-id", "s1"});
  const Json::Value deleted = data({"delete", "alpha", "--request-id", "d1"});
  const fs::path retained = root() / "retained";

  std::vector<fs::path> folders = {user_folder(), root(), root() / "vms", root() / "requests", dir, dir / "logs",
                                   retained, retained / deleted["deletion_id"].asString(),
                                   user_folder() / "runtime-locks"};
  for (const fs::path& folder : folders) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST_F(Folders, RootOptionMustNameADirectory) {
  struct Case {
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {"", "Data root path must not be empty"},
      {(home_ / "bad\xff").string(), "Data root path is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    for (const Words& line : {Words{"ls", "--root", c.root}, Words{"create", "x", "--preset", "dos", "--root", c.root}}) {
      const Json::Value e = error(line);
      EXPECT_EQ(e["code"].asString(), "INVALID_ARGUMENT") << line[0];
      EXPECT_EQ(e["message"].asString(), c.message) << line[0];
    }
  }
  EXPECT_FALSE(fs::exists(home_ / "bad\xff"));
}

TEST_F(Folders, FileSystemFailuresAreIoErrors) {
  // A data root whose machine folder is a file.
  const fs::path other = home_ / "other";
  data({"root", "register", other.string()});
  fs::remove(other / "vms");
  std::ofstream(other / "vms") << "not a folder\n";
  Json::Value e = error({"create", "x", "--preset", "dos", "--disk-mib", "0", "--root", other.string()});
  EXPECT_EQ(e["code"].asString(), "IO_ERROR");
  EXPECT_EQ(e["message"].asString(), "Not a directory: " + (other / "vms").string());
  EXPECT_EQ(e["details"]["windows_error"], Json::Value(3));
  EXPECT_EQ(e["details"]["path"].asString(), (other / "vms").string());
}

// The refusals of a folder the user may not enter or change; the owner of
// everything (root) is never refused, so these cases cannot be seen there.
TEST_F(Folders, UnreadableAndReadOnlyFoldersAreIoErrors) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not refuse the superuser";
  const Json::Value alpha = create("alpha");
  const Json::Value beta = create("beta");

  ::chmod(vm_dir(beta).c_str(), 0);
  Json::Value e = error({"create", "gamma", "--preset", "dos", "--disk-mib", "0", "--request-id", "c1"});
  restore_access(vm_dir(beta));
  EXPECT_EQ(e["code"].asString(), "IO_ERROR") << last_output_;
  EXPECT_EQ(e["message"].asString().rfind("Permission denied", 0), 0u) << last_output_;

  // A data root that may no longer be written: deletion is refused and
  // leaves the machine in place.
  ::chmod(root().c_str(), 0500);
  e = error({"delete", "alpha", "--request-id", "d1"});
  restore_access(root());
  EXPECT_EQ(e["code"].asString(), "IO_ERROR") << last_output_;
  EXPECT_EQ(e["message"].asString().rfind("Permission denied", 0), 0u) << last_output_;
  EXPECT_EQ(data({"show", "alpha"})["config"]["vm_id"], alpha["vm_id"]);
}

}  // namespace
