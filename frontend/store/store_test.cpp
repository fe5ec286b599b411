/*
 * Exercises the opening of data roots, the listing, lookup and status of machines, and the
 * reference registry, using real files, locks, threads and child processes. Machines are written
 * straight to disk as config.json files, so a test can set up states that Store itself would
 * refuse. Store is then asked to read them back, and its result or its error code and message is
 * compared. Status is checked along both of its paths: from the files while runtime.lock is free,
 * and through a server thread while the lock is held. Forked children leave through _exit, so they
 * never run on into the rest of the test program.
 */
#include "frontend/store/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/test_support.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

class StoreTest : public testing_support::PrivateHome {
 protected:
  // Only names the path. Nothing exists there, nor does its parent "roots", until a test or a
  // create-mode opening makes it.
  fs::path root() const { return base / "roots" / "one"; }

  // The directory name and the vm_id inside `config` are passed separately, so a test can make
  // them disagree.
  void add_machine(const Store& store, const std::string& dir_name, const Json::Value& config) {
    save_json(store.root / "vms" / dir_name / "config.json", config);
  }
};

// The mode check masks with perms::all, so only the 0700 permission bits are required and special
// bits are ignored. The reopening in create mode finds its own path and root_id in the registry
// and returns before appending, which is why one element remains.
TEST_F(StoreTest, CreateModeMakesIdentityAndRegistersOnce) {
  Store created(root(), true);
  EXPECT_TRUE(std::regex_match(created.record["root_id"].asString(), std::regex("root-[0-9a-f]{32}")));
  EXPECT_EQ(created.record["schema_version"], Json::Value(1));
  for (const char* entry : {"root.json", "root.lock", "vms", "requests"}) EXPECT_TRUE(fs::exists(root() / entry));
  for (const fs::path& dir : {root(), root() / "vms", root() / "requests"}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(Store(root(), true).record, created.record);
  EXPECT_EQ(Store(root(), false).record, created.record);
  Json::Value known = read_json(user_folder() / "known-data-roots.json");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]["path"], utf8(created.root));
  EXPECT_EQ(known[0]["root_id"], created.record["root_id"]);
}

// A root whose identity file was removed is refused at a path the reference
// registry knows, and the refusal writes no new identity: every later
// opening is refused the same way until the old identity is back.
TEST_F(StoreTest, RemovedIdentityIsRefusedWithoutWritingANewOne) {
  const Json::Value record = Store(root(), true).record;
  const std::string saved = read_file(root() / "root.json");
  fs::remove(root() / "root.json");
  // The second round would meet an identity written by the first. The registry lookup therefore
  // has to come before save_json in the constructor, or the open-mode call below would accept the
  // new root.json.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_ORVIK_ERROR(Store(root(), true), "ROOT_IDENTITY_CHANGED", "Previously used directory identity changed");
    EXPECT_FALSE(fs::exists(root() / "root.json"));
    // Open mode stops at the missing root.json and never consults the registry, hence the
    // different code.
    EXPECT_ORVIK_ERROR(Store(root(), false), "ROOT_UNAVAILABLE", "Registered data root is unavailable");
  }
  const Json::Value known = read_json(user_folder() / "known-data-roots.json");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]["root_id"], record["root_id"]);
  // The old text brings back the recorded root_id, so path and id match the registry element
  // again.
  write_file(root() / "root.json", saved);
  EXPECT_EQ(Store(root(), true).record, record);
}

// A root named with a trailing separator before it exists has the same text
// as afterwards: one reference, one path for every later check.
TEST_F(StoreTest, TrailingSeparatorGivesTheSameRoot) {
  // weakly_canonical keeps the trailing separator of a path that does not exist, and "/x/" and
  // "/x" are different fs::path values. The constructor drops it. The comparison with root() also
  // needs `base` to be free of symbolic links, since Store resolves them.
  const Store created(fs::path(root().string() + "/"), true);
  EXPECT_EQ(created.root, root());
  const Store again(root(), true);
  EXPECT_EQ(again.root, created.root);
  Json::Value known = read_json(user_folder() / "known-data-roots.json");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0]["path"], utf8(root()));
}

TEST_F(StoreTest, OpenModeNeedsAnIdentityFile) {
  EXPECT_ORVIK_ERROR(Store(root(), false), "ROOT_UNAVAILABLE", "Registered data root is unavailable");
  EXPECT_FALSE(fs::exists(root()));
  // A directory named root.json exists but is no regular file, so existence alone does not open a
  // root.
  fs::create_directories(root() / "root.json");
  EXPECT_ORVIK_ERROR(Store(root(), false), "ROOT_UNAVAILABLE", "Registered data root is unavailable");
}

TEST_F(StoreTest, IdentityRecordIsCheckedNeverRewritten) {
  // The schema is checked before the identity text. 1.0 parses as a real and "1" as a text, and
  // is_int accepts neither. Among the identities, one has uppercase digits, one has 31 digits
  // instead of 32, and one ends in a space that only a match of the whole text refuses.
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"schema_version":2,"root_id":"root-0123456789abcdef0123456789abcdef"})", "Unsupported data root schema"},
      {R"({"schema_version":1.0,"root_id":"root-0123456789abcdef0123456789abcdef"})", "Unsupported data root schema"},
      {R"({"schema_version":"1","root_id":"root-0123456789abcdef0123456789abcdef"})", "Unsupported data root schema"},
      {R"({"schema_version":1,"root_id":7})", "Unsupported data root schema"},
      {R"([1])", "Unsupported data root schema"},
      {R"({"schema_version":1,"root_id":"root-0123456789ABCDEF0123456789abcdef"})", "Invalid data root identity"},
      {R"({"schema_version":1,"root_id":"root-0123456789abcdef0123456789abcde"})", "Invalid data root identity"},
      {R"({"schema_version":1,"root_id":"root-0123456789abcdef0123456789abcdef "})", "Invalid data root identity"},
  };
  for (const auto& c : cases) {
    // The previous case leaves the root directory and its root.lock behind, so each case starts
    // afresh.
    fs::remove_all(root());
    write_file(root() / "root.json", c.text);
    EXPECT_ORVIK_ERROR(Store(root(), true), "INVALID_ARGUMENT", c.message);
    EXPECT_EQ(read_file(root() / "root.json"), c.text);
    EXPECT_FALSE(fs::exists(root() / "vms")) << c.text;
  }
  // The root is remembered as the last step of opening, after both checks, so no refused record
  // reaches the registry.
  EXPECT_FALSE(fs::exists(user_folder() / "known-data-roots.json"));
}

// 64 characters is the longest identifier, hence 64 accepted and 65 refused. Refusing '.' and '/'
// keeps vm_dir from leading out of vms/, as "../x" would.
TEST_F(StoreTest, MachineDirectoryNames) {
  Store store(root(), true);
  for (const std::string& ok : std::vector<std::string>{"a", std::string(64, 'x'), "Vm_1-2"}) EXPECT_EQ(store.vm_dir(ok), store.root / "vms" / ok);
  for (const std::string& bad : std::vector<std::string>{"", "1vm", "vm.1", std::string(65, 'x'), "vm 1", "../x"}) {
    EXPECT_ORVIK_ERROR(store.vm_dir(bad), "INVALID_ARGUMENT", "Invalid VM identifier");
  }
  // Each comma is doubled on its own: one becomes two, and the adjacent pair becomes four.
  EXPECT_EQ(store::kvpath("/a,b,,c/d"), "/a,,b,,,,c/d");
  EXPECT_EQ(store::kvpath("/plain/path"), "/plain/path");
}

TEST_F(StoreTest, ListingAndResolution) {
  Store store(root(), true);
  EXPECT_TRUE(store.configs().empty());
  add_machine(store, "m1", object({{"vm_id", "m1"}, {"name", "b"}}));
  add_machine(store, "m2", object({{"vm_id", "m2"}, {"name", "a"}}));
  add_machine(store, "m3", object({{"vm_id", "m3"}, {"name", "ab"}}));
  add_machine(store, "m4", object({{"vm_id", "m4"}, {"name", "Zed"}}));
  add_machine(store, "gone", object({{"vm_id", "gone"}, {"name", "gone"}}));
  write_file(store.root / "vms" / "gone" / "deletion.json", "{}");
  fs::create_directories(store.root / "vms" / "empty");
  write_file(store.root / "vms" / "stray-file", "x");
  // A machine an image run is still building is no machine, nor a bare
  // directory, whatever its configuration says.
  add_machine(store, ".stage-m9", object({{"vm_id", "m9"}, {"name", "staged"}}));
  fs::create_directories(store.root / "vms" / ".stage-m8");
  // Links count as what they lead to: a machine kept elsewhere is listed,
  // a dangling link and one to a file are not.
  add_machine(store, "away", object({{"vm_id", "m6"}, {"name", "linked"}}));
  // The directory must move before any listing, because its vm_id is m6 while it is still named
  // "away". Through the link named m6 the two agree.
  fs::rename(store.root / "vms" / "away", base / "away");
  fs::create_directory_symlink(base / "away", store.root / "vms" / "m6");
  fs::create_symlink(base / "nowhere", store.root / "vms" / "dangling");
  fs::create_symlink(store.root / "vms" / "stray-file", store.root / "vms" / "to-file");
  // Whole configurations, and the indexed members alone (twice: the index
  // is made by the first listing and used by the second).
  static const std::vector<const char*> identity = {"vm_id", "name"};
  for (const std::vector<const char*>* members : {static_cast<const std::vector<const char*>*>(nullptr), &identity, &identity}) {
    std::vector<std::string> names;
    for (const Json::Value& c : store.configs(nullptr, nullptr, members)) names.push_back(c["name"].asString());
    // Byte order puts 'Z' before every lowercase letter, and "a" before "ab" because a prefix
    // sorts first.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "a", "ab", "b", "linked"}));
  }
  std::vector<std::string> bare;
  store.configs(nullptr, &bare);
  // "gone" is not bare because its deletion record decides first, and the stage directory is
  // skipped before it is examined.
  EXPECT_EQ(bare, std::vector<std::string>{"empty"});
  // Removes only the link, so that m6 can be made as an ordinary directory below.
  fs::remove(store.root / "vms" / "m6");

  // "m3" is answered from its own directory, while "ab" has no such directory and is found by name
  // in the walk.
  EXPECT_EQ(store.resolve("m3")["name"], "ab");
  EXPECT_EQ(store.resolve("ab")["vm_id"], "m3");
  Error missing = error_of([&] { store.resolve("AB"); });
  EXPECT_EQ(missing.code, "NOT_FOUND");
  EXPECT_EQ(missing.details, object({{"target", "AB"}}));
  add_machine(store, "m5", object({{"vm_id", "m5"}, {"name", "a"}}));
  EXPECT_ORVIK_ERROR(store.resolve("a"), "AMBIGUOUS_NAME", "Use the VM identifier");
  // An identifier match wins over a name shared by another machine.
  add_machine(store, "m6", object({{"vm_id", "m6"}, {"name", "m1"}}));
  // m6 is now named "m1", but the configuration in vms/m1 is read before names are compared at
  // all.
  EXPECT_EQ(store.resolve("m1")["vm_id"], "m1");

  // One mismatched directory fails the whole listing; it is not skipped.
  add_machine(store, "m7", object({{"vm_id", "other"}, {"name", "x"}}));
  EXPECT_ORVIK_ERROR(store.configs(), "INVALID_ARGUMENT", "VM identity does not match its directory");
}

// Small and large roots (a large one is read by several threads) list the
// same way: sorted by name, stamps beside their configurations, deleted
// machines left out, bare directories reported, failures raised.
TEST_F(StoreTest, ListingOfManyMachines) {
  // 700 directories at 128 per thread give up to 5 reading threads, fewer on a machine with fewer
  // processors; 3 directories give a single reader.
  for (int count : {3, 700}) {
    SCOPED_TRACE(count);
    Store store(base / "roots" / ("many-" + std::to_string(count)), true);
    std::vector<std::string> expected_names;
    // A set, because bare directories are reported in the file system's order, which is not
    // sorted.
    std::set<std::string> expected_bare;
    for (int i = 0; i < count; ++i) {
      const std::string id = "m" + std::to_string(i);
      // 7919 is prime and divides neither count, so the names are distinct and their order differs
      // from that of the ids. With 700, i = 1 gives n219; with 3, it gives n2.
      const std::string name = "n" + std::to_string((i * 7919) % count);
      // Of 700 machines, 14 are bare and 14 deleted, which leaves 672 to list. With 3, neither
      // case occurs.
      if (i % 50 == 7) {
        fs::create_directories(store.root / "vms" / id);
        expected_bare.insert(id);
        continue;
      }
      add_machine(store, id, object({{"vm_id", id}, {"name", name}}));
      if (i % 50 == 9) {
        write_file(store.root / "vms" / id / "deletion.json", "{}");
        continue;
      }
      expected_names.push_back(name);
    }
    std::sort(expected_names.begin(), expected_names.end());
    std::vector<FileStamp> stamps;
    std::vector<std::string> bare;
    const std::vector<Json::Value> listed = store.configs(&stamps, &bare);
    std::vector<std::string> names;
    ASSERT_EQ(stamps.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      names.push_back(listed[i]["name"].asString());
      FileStamp now;
      // The stamp is taken again from the file that this record's vm_id names, so a sort that
      // moved records without their stamps would show here.
      ASSERT_TRUE(file_stamp(store.vm_dir(listed[i]["vm_id"].asString()) / "config.json", now));
      EXPECT_TRUE(now == stamps[i]) << listed[i]["vm_id"].asString();
    }
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(std::set<std::string>(bare.begin(), bare.end()), expected_bare);
    // No configuration has "absent". It must be missing from the result, not present as null.
    const std::vector<const char*> members = {"vm_id", "name", "absent"};
    const std::vector<Json::Value> identities = store.configs(nullptr, nullptr, &members);
    ASSERT_EQ(identities.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(identities[i], object({{"vm_id", listed[i]["vm_id"]}, {"name", listed[i]["name"]}}));
    }

    // With 700 machines a helper thread may meet this damaged text. The error is kept with the
    // directory's result and thrown again on the calling thread, since an exception leaving a
    // std::thread would end the process.
    write_file(store.root / "vms" / "m1" / "config.json", "{\"vm_id\":");
    EXPECT_EQ(error_of([&] { store.configs(); }).code, "INVALID_ARGUMENT");
    add_machine(store, "m1", object({{"vm_id", "other"}, {"name", "x"}}));
    EXPECT_ORVIK_ERROR(store.configs(), "INVALID_ARGUMENT", "VM identity does not match its directory");
  }
}

TEST_F(StoreTest, ReferenceRegistryTracksPathsAndMoves) {
  const Json::Value first = object({{"schema_version", 1}, {"root_id", "root-" + std::string(32, 'a')}});
  const fs::path a = base / "A";
  const fs::path b = base / "B";
  EXPECT_EQ(store::known_roots(), Json::Value(Json::arrayValue));
  remember_data_root(a, first);
  remember_data_root(a, first);
  EXPECT_EQ(store::known_roots().size(), 1u);
  const std::string before = read_file(store::references_file());
  Json::Value other = first;
  other["root_id"] = "root-" + std::string(32, 'b');
  EXPECT_ORVIK_ERROR(remember_data_root(a, other), "ROOT_IDENTITY_CHANGED", "Previously used directory identity changed");
  EXPECT_EQ(read_file(store::references_file()), before);
  // The same root at a second path while the first still holds root.json: a copy.
  write_file(a / "root.json", "{}");
  // The next call looks only at A's root.json. This one matters for the call after it: without it,
  // B's element would be taken as moved and rewritten instead of a third one being appended.
  write_file(b / "root.json", "{}");
  remember_data_root(b, first);
  EXPECT_EQ(store::known_roots().size(), 2u);
  // Paths compare exactly: another spelling is another element.
  remember_data_root(base / "a", first);
  EXPECT_EQ(store::known_roots().size(), 3u);
  // Once the first path lost its root.json the root has moved there.
  fs::remove(a / "root.json");
  // The elements are tried in order, so A's, the first whose root.json is gone, takes the new
  // path. The count stays at 3.
  remember_data_root(base / "C", first);
  Json::Value known = store::known_roots();
  EXPECT_EQ(known.size(), 3u);
  EXPECT_EQ(known[0]["path"], utf8(base / "C"));
}

TEST_F(StoreTest, DamagedReferenceRegistryIsRefusedNotRewritten) {
  // An object where an array is expected. The lookup made before a new identity is written passes
  // over it, and remember_data_root then refuses it before saving anything.
  write_file(store::references_file(), R"({"root_id":"x"})");
  EXPECT_ORVIK_ERROR(Store(root(), true), "INVALID_STATE", "Unsupported data root reference registry");
  EXPECT_EQ(read_file(store::references_file()), R"({"root_id":"x"})");
}

TEST_F(StoreTest, StatusFromRuntimeFiles) {
  Store store(root(), true);
  Json::Value config = object({{"vm_id", "m1"}, {"name", "one"}, {"config_revision", 4}});
  fs::create_directories(store.vm_dir("m1"));
  // With no runtime.lock held, the answer comes from the files alone and the timeout plays no
  // part.
  Json::Value status = store.status(config, 200);
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_FALSE(status.isMember("last_runtime"));
  EXPECT_FALSE(status.isMember("reason"));
  EXPECT_EQ(status["config_revision"], 4);

  save_json(store.vm_dir("m1") / "runtime.json", object({{"state", "stopped"}, {"runtime_id", "r"}}));
  status = store.status(config, 200);
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["last_runtime"]["runtime_id"], "r");
  // While the lock is free, no runtime is alive, so a record that still says "running" is stale.
  // Any state but "stopped", null included, is reported as failed.
  for (const Json::Value& state : {Json::Value("failed"), Json::Value("running"), Json::Value()}) {
    save_json(store.vm_dir("m1") / "runtime.json", object({{"state", state}}));
    status = store.status(config, 200);
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["reason"], "Runtime exited; inspect logs. No automatic restart performed.");
  }
  EXPECT_TRUE(store.status(object({{"vm_id", "m1"}}), 200)["name"].isNull());
  EXPECT_ORVIK_ERROR(store.status(object({{"vm_id", "1x"}}), 200), "INVALID_ARGUMENT", "Invalid VM identifier");
}

TEST_F(StoreTest, HeldRuntimeLockWithoutEndpointIsUnknown) {
  Store store(root(), true);
  // A held lock sends status() to the endpoint, where nobody is serving. The connection error
  // becomes the reason of an "unknown" record and is not thrown.
  FileLock runtime(store.vm_dir("m1") / "runtime.lock", false);
  Json::Value status = store.status(object({{"vm_id", "m1"}}), 300);
  EXPECT_EQ(status["state"], "unknown");
  EXPECT_EQ(status["reason"], "Runtime connection unavailable");
}

TEST_F(StoreTest, LiveSupervisorAnswersStatus) {
  Store store(root(), true);
  const Json::Value root_id = store.record["root_id"];
  std::mutex mutex;
  Json::Value reply;  // the supervisor's answer, set before each call
  auto answer = [&](const Json::Value& value) {
    std::lock_guard<std::mutex> guard(mutex);
    reply = value;
  };
  std::atomic<bool> stop{false};
  // The thread is joined only at the end, so the checks in between are EXPECTs: an ASSERT would
  // return early and destroy a joinable thread, which ends the process.
  std::thread server([&] {
    serve(endpoint(store.root, "m1"), [&] { return !stop.load(); },
          [&](const Json::Value& request) {
            EXPECT_EQ(request["op"], "status");
            EXPECT_EQ(request["root_id"], root_id);
            std::lock_guard<std::mutex> guard(mutex);
            return reply;
          },
          [] {});
  });
  // Without this lock status() would answer from the files and never call the server.
  FileLock runtime(store.vm_dir("m1") / "runtime.lock", false);
  const Json::Value config = object({{"vm_id", "m1"}, {"name", "one"}});

  const Json::Value live = object({{"vm_id", "m1"}, {"root_id", root_id}, {"state", "running"}, {"operation_busy", false}});
  answer(object({{"ok", true}, {"data", live}}));
  // The supervisor's data is returned as it is. Equality holds only because nothing such as
  // observed_at is added to it.
  EXPECT_EQ(store.status(config, 30000), live);

  // An accepted reply about another machine is not passed on. The mismatch is caught inside
  // status(), and the record is built from the configuration, which is why the name is still
  // "one".
  Json::Value foreign = live;
  foreign["vm_id"] = "m2";
  answer(object({{"ok", true}, {"data", foreign}}));
  Json::Value status = store.status(config, 30000);
  EXPECT_EQ(status["state"], "unknown");
  EXPECT_EQ(status["reason"], "Runtime identity mismatch");
  EXPECT_EQ(status["name"], "one");

  const Json::Value refusal = object({{"code", "IDENTITY_MISMATCH"}, {"message", "Runtime request identity mismatch"},
                                      {"details", Json::Value(Json::objectValue)}});
  answer(object({{"ok", false}, {"error", refusal}}));
  status = store.status(config, 30000);
  EXPECT_EQ(status["state"], "unknown");
  // For a refused request the reason is the whole error object, not a text.
  EXPECT_EQ(status["reason"], refusal);
  stop = true;
  server.join();
}

// Holds `lock` in a child process until the parent closes the pipe.
pid_t hold_in_child(const fs::path& lock, int& release_fd) {
  // The child writes one byte to `ready` once it has the lock, then blocks reading `release` until
  // every copy of the write end is closed.
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    try {
      FileLock held(lock, false);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      ::read(release[0], &c, 1);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // If the child exits without writing, read returns 0 and the caller gets -1. This needs the
  // parent's own write end closed first, or the read would never end.
  if (::read(ready[0], &c, 1) != 1) pid = -1;
  ::close(ready[0]);
  // The caller now owns this descriptor, and closing it is what lets the child go.
  release_fd = release[1];
  return pid;
}

TEST_F(StoreTest, CreateWaitsForAnotherProcessHoldingTheRootLock) {
  fs::create_directories(root());
  int release = -1;
  pid_t pid = hold_in_child(root() / "root.lock", release);
  ASSERT_GT(pid, 0);
  // Release the lock in the background after a short while; the opening waits for it.
  pid_t releaser = ::fork();
  // The releaser inherits a copy of the write end, so the holder goes on until both that copy and
  // the parent's are closed. The parent closes its own before opening the root; otherwise the
  // constructor would wait on a lock that only the parent could free.
  if (releaser == 0) {
    ::usleep(300 * 1000);
    ::close(release);
    ::_exit(0);
  }
  ::close(release);
  Store opened(root(), true);
  EXPECT_TRUE(fs::exists(root() / "root.json"));
  int status = 0;
  ::waitpid(releaser, &status, 0);
  ::waitpid(pid, &status, 0);
  // `status` now belongs to the holder, the last one waited for. Zero means it got the lock and
  // reported it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(StoreTest, ConcurrentCreationsLoseNoReference) {
  constexpr int kChildren = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    // Each child opens a different root, so their root.lock files do not make them wait for each
    // other. Only known-data-roots.lock orders the reading, appending and saving of the shared
    // registry.
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        Store(base / "roots" / ("r" + std::to_string(i)), true);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Json::Value known = store::known_roots();
  // A save based on an outdated reading would drop another child's element and leave fewer than
  // six.
  EXPECT_EQ(known.size(), static_cast<unsigned>(kChildren));
}

}  // namespace
}  // namespace orvik
