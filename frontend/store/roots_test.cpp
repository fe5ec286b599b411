/*
 * Runs the registry functions against real files in the fixture's folders and checks both the JSON
 * they return and what they leave on disk. Tests reach a state either by issuing commands in
 * sequence or by writing roots.json, root.json or known-data-roots.json directly, which is how
 * stale, copied and malformed data arise. Identities are read from a directory's own root.json, so
 * the registry is compared with an outside source. The last test forks a process that holds the
 * registry lock and therefore runs for about thirty seconds.
 */
#include "frontend/store/roots.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "frontend/platform/lock.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

class RootsTest : public testing_support::PrivateHome {
 protected:
  // Reads the file anew on each call, so a test sees what was saved rather than the completed and
  // inspected answer of a command.
  Json::Value registry() const { return read_json(user_folder() / "roots.json"); }
  std::string id_of(const fs::path& root) const { return read_json(root / "root.json")["root_id"].asString(); }
};

TEST_F(RootsTest, SelectedRootBeforeAnyRegistry) {
  EXPECT_EQ(selected_root(), default_root());
  // Asking for the selection has to stay free of side effects: no per-user folder may appear.
  EXPECT_FALSE(fs::exists(user_folder()));
}

TEST_F(RootsTest, ListWritesTheDefaultEntry) {
  Json::Value result = roots_command("list", "", true);
  const std::string id = id_of(default_root());
  ASSERT_EQ(result["roots"].size(), 1u);
  const Json::Value& entry = result["roots"][0];
  EXPECT_EQ(entry["root_id"], id);
  EXPECT_EQ(entry["default"], true);
  EXPECT_EQ(entry["available"], true);
  EXPECT_EQ(entry["machines"], Json::Value(Json::arrayValue));
  EXPECT_EQ(result["selected_root_id"], id);
  EXPECT_EQ(registry()["roots"][0]["path"], default_root().string());
  // Availability is worked out at each inspection and belongs to the answer alone; saved, it would
  // go stale.
  EXPECT_FALSE(registry()["roots"][0].isMember("available"));
  EXPECT_EQ(selected_root(), default_root());
}

TEST_F(RootsTest, RejectedActionsKeepTheRegistry) {
  // Action names are matched case-sensitively, so "List" is not "list".
  EXPECT_ORVIK_ERROR(roots_command("List", "", true), "INVALID_ARGUMENT", "Use root list/register/unregister/select");
  // The default root is created while the registry is being completed, before the action is
  // judged, so it exists even after a rejected action. The registry itself stays unsaved.
  EXPECT_TRUE(fs::exists(default_root() / "root.json"));
  EXPECT_FALSE(fs::exists(user_folder() / "roots.json"));
  EXPECT_ORVIK_ERROR(roots_command("register", "", true), "INVALID_ARGUMENT", "Use root register <directory>");
  // An empty target matches no entry; it does not fall back to the selected or default root.
  EXPECT_ORVIK_ERROR(roots_command("unregister", "", true), "NOT_FOUND", "Registered data root not found");
  EXPECT_ORVIK_ERROR(roots_command("select", (base / "nowhere").string(), true), "NOT_FOUND",
                     "Registered data root not found");
  EXPECT_ORVIK_ERROR(roots_command("unregister", default_root().string(), true), "INVALID_ARGUMENT",
                     "The default data directory cannot be unregistered");
}

TEST_F(RootsTest, RegisterSelectUnregister) {
  const fs::path extra = base / "extra";
  Json::Value result = roots_command("register", extra.string(), true);
  ASSERT_EQ(result["roots"].size(), 2u);
  const std::string id = id_of(extra);
  EXPECT_EQ(result["roots"][1]["root_id"], id);
  EXPECT_EQ(result["roots"][1]["default"], false);
  // Registering a root does not select it.
  EXPECT_EQ(result["selected_root_id"], id_of(default_root()));
  // Again, by another spelling of the same directory: nothing changes.
  roots_command("register", (base / "extra" / ".." / "extra" / "").string(), true);
  // Both spellings reduce to one path key, so the count stays at two: the default root and this
  // one.
  EXPECT_EQ(registry()["roots"].size(), 2u);

  result = roots_command("select", extra.string(), false);
  EXPECT_EQ(result["selected_root_id"], id);
  EXPECT_EQ(selected_root(), extra);
  // Unregistering the selected root (here by id) selects the default again.
  result = roots_command("unregister", id, false);
  EXPECT_EQ(result["roots"].size(), 1u);
  EXPECT_EQ(result["selected_root_id"], id_of(default_root()));
  // Unregistering drops the entry only; the directory and its identity stay on disk and can be
  // registered again.
  EXPECT_TRUE(fs::exists(extra / "root.json"));
}

TEST_F(RootsTest, UnavailableRootsAreReportedNotHidden) {
  const fs::path extra = base / "extra";
  roots_command("register", extra.string(), true);
  fs::remove_all(extra);
  Json::Value result = roots_command("list", "", false);
  const Json::Value& entry = result["roots"][1];
  EXPECT_EQ(entry["available"], false);
  // A failed inspection becomes data inside the entry, so one lost root does not make the whole
  // listing throw.
  EXPECT_EQ(entry["error"], decode(R"({"code":"ROOT_UNAVAILABLE","message":"Registered directory is unavailable","details":{}})"));
  EXPECT_ORVIK_ERROR(roots_command("select", extra.string(), false), "ROOT_UNAVAILABLE",
                     "Cannot select an unavailable data root");
  EXPECT_ORVIK_ERROR(roots_command("register", extra.string(), true), "ROOT_UNAVAILABLE",
                     "Restore the registered directory and its original root.json before registering it again");
  // The refused registration must not have created a new root.json: that would put a different
  // identity behind the entry that is waiting for the original one.
  EXPECT_FALSE(fs::exists(extra / "root.json"));
}

TEST_F(RootsTest, MachinesCarryStatusPlacementAndRequestedExecution) {
  if (!store::machine_guid()) GTEST_SKIP() << "this host has no machine id";
  Store root(default_root(), true);
  // A config.json in the machine's folder is enough to be listed. Nothing was ever started here,
  // hence the "stopped" state below.
  save_json(root.vm_dir("m1") / "config.json", object({{"vm_id", "m1"}, {"name", "one"}, {"execution", "software"}}));
  Json::Value result = roots_command("list", "", false);
  const Json::Value& machine = result["roots"][0]["machines"][0];
  EXPECT_EQ(machine["state"], "stopped");
  EXPECT_EQ(machine["requested_execution"], "software");
  EXPECT_EQ(machine["root_id"], root.record["root_id"]);
  EXPECT_EQ(machine["ref"], local_vm_ref("m1"));
  EXPECT_EQ(machine["location"]["kind"], "local");
}

TEST_F(RootsTest, StaleEntryIsRepairedOnlyOnExplicitRegistration) {
  const fs::path extra = base / "extra";
  roots_command("register", extra.string(), true);
  roots_command("select", extra.string(), true);
  const std::string real = id_of(extra);
  // The registry holds an identity the directory no longer has.
  Json::Value stale = registry();
  const std::string old_id = "root-" + std::string(32, 'e');
  stale["roots"][1]["root_id"] = old_id;
  stale["selected_root_id"] = old_id;
  // Entry and selection both carry the old id, so a repair that changed only the entry would leave
  // the selection pointing at nothing.
  save_json(user_folder() / "roots.json", stale);

  // The same call is made twice, differing only in the explicit flag: refused here with both
  // identities in the details, accepted further down.
  Error refused = error_of([&] { roots_command("register", extra.string(), false); });
  EXPECT_EQ(refused.code, "ROOT_IDENTITY_CHANGED");
  EXPECT_EQ(refused.details, object({{"path", extra.string()}, {"registered_root_id", old_id},
                                     {"observed_root_id", real}}));
  // Comparing the whole document shows that the refusal saved nothing, not even a partial repair.
  EXPECT_EQ(registry(), stale);

  Json::Value result = roots_command("register", extra.string(), true);
  const Json::Value& entry = result["roots"][1];
  EXPECT_EQ(entry["root_id"], real);
  EXPECT_EQ(entry["registration_repair"]["previous_root_id"], old_id);
  // The first registration left the real id in the reference registry, and that separate record is
  // what justifies the repair.
  EXPECT_EQ(entry["registration_repair"]["basis"], "existing_reference_registry");
  EXPECT_EQ(result["selected_root_id"], real);
  EXPECT_EQ(entry["available"], true);
}

TEST_F(RootsTest, ReplacedIdentityIsNotRepairedWithoutIndependentWitness) {
  const fs::path extra = base / "extra";
  roots_command("register", extra.string(), true);
  // A new root.json at the registered path: the reference registry still
  // names the old identity there, so nothing confirms the new one.
  save_json(extra / "root.json", object({{"schema_version", 1}, {"root_id", "root-" + std::string(32, 'f')}}));
  // Even an explicit registration is refused here. Being explicit is necessary for a repair but
  // not sufficient; the new identity also needs a witness.
  EXPECT_EQ(error_of([&] { roots_command("register", extra.string(), true); }).code, "ROOT_IDENTITY_CHANGED");
  EXPECT_FALSE(store::independently_known_root(extra, Json::Value("root-" + std::string(32, 'f'))));
}

TEST_F(RootsTest, CopiesAndMovedRoots) {
  const fs::path first = base / "first";
  const fs::path copy = base / "copy";
  roots_command("register", first.string(), true);
  fs::create_directories(copy);
  // Copying root.json gives two directories the same identity, which is a conflict as long as the
  // first one is still there.
  fs::copy_file(first / "root.json", copy / "root.json");
  Error conflict = error_of([&] { roots_command("register", copy.string(), true); });
  EXPECT_EQ(conflict.code, "ROOT_IDENTITY_CONFLICT");
  EXPECT_EQ(conflict.details, object({{"registered_path", first.string()}}));
  fs::remove_all(first);
  // With the first directory gone the same call counts as a move: the existing entry takes the new
  // path, so there are still two entries and not three.
  Json::Value result = roots_command("register", copy.string(), true);
  ASSERT_EQ(result["roots"].size(), 2u);
  EXPECT_EQ(result["roots"][1]["path"], copy.string());
}

TEST_F(RootsTest, RegistryShapeAndDefaultRecognition) {
  // The version has to be the integer 1, so 2, 1.0 and "1" are all refused, as is a registry whose
  // roots are an object instead of an array.
  for (const char* text : {R"({"schema_version":2,"roots":[]})", R"({"schema_version":1.0,"roots":[]})",
                           R"({"schema_version":"1","roots":[]})", R"({"schema_version":1,"roots":{}})"}) {
    write_file(user_folder() / "roots.json", text);
    EXPECT_ORVIK_ERROR(store::load_registry(), "INVALID_STATE", "Unsupported host root registry");
  }
  // An entry spelling the default path with a dot-dot element is the default entry.
  Store opened(default_root(), true);
  // This leads back to the default root only while that root's own directory is named "data";
  // rename it and the test needs another spelling.
  const std::string dotted = (default_root() / ".." / "data").string();
  save_json(user_folder() / "roots.json",
            object({{"schema_version", 1},
                    {"roots", array({object({{"root_id", opened.record["root_id"]}, {"path", dotted}, {"default", false}})})},
                    {"selected_root_id", 5}}));
  // Loading corrects three things: no second default entry is added, the stored false flag becomes
  // true, and the selected id 5, which is not a string, gives way to the default root's id.
  Json::Value loaded = store::load_registry();
  EXPECT_EQ(loaded["roots"].size(), 1u);
  EXPECT_EQ(loaded["roots"][0]["default"], true);
  EXPECT_EQ(loaded["selected_root_id"], opened.record["root_id"]);
  // The default root's identity registered only at another path.
  save_json(user_folder() / "roots.json",
            object({{"schema_version", 1},
                    {"roots", array({object({{"root_id", opened.record["root_id"]}, {"path", "/elsewhere"}})})}}));
  // Adding the missing default entry would place one identity at two paths, so loading refuses
  // instead.
  EXPECT_ORVIK_ERROR(store::load_registry(), "ROOT_IDENTITY_CONFLICT", "Default root identity is registered at another path");
}

TEST_F(RootsTest, SelectedRootFailures) {
  roots_command("list", "", false);
  Json::Value r = registry();
  // A well-formed id that no entry carries. The selection is reported as invalid and does not
  // quietly revert to the default root.
  r["selected_root_id"] = "root-" + std::string(32, '0');
  save_json(user_folder() / "roots.json", r);
  EXPECT_ORVIK_ERROR(selected_root(), "INVALID_STATE", "Selected data root is not registered");
  // Makes the registry valid again so that the next two failures can come only from the directory:
  // first a missing root.json, then one with another identity.
  r["selected_root_id"] = r["roots"][0]["root_id"];
  save_json(user_folder() / "roots.json", r);
  fs::rename(default_root() / "root.json", default_root() / "root.json.away");
  EXPECT_ORVIK_ERROR(selected_root(), "ROOT_UNAVAILABLE",
                     "Selected data directory is unavailable; use --root or root select");
  save_json(default_root() / "root.json", object({{"schema_version", 1}, {"root_id", "root-" + std::string(32, '1')}}));
  EXPECT_ORVIK_ERROR(selected_root(), "ROOT_IDENTITY_CHANGED", "Selected data root identity has changed");
}

TEST_F(RootsTest, IndependentWitness) {
  const Json::Value id("root-" + std::string(32, 'a'));
  EXPECT_FALSE(store::independently_known_root(base / "x", id));
  // Two listings of one directory, spelled "x" and "x/.", agree on the id; repeated listings are
  // fine as long as they do not differ.
  save_json(user_folder() / "known-data-roots.json",
            decode(R"([{"root_id":"root-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","path":")" + (base / "x").string() +
                   R"("},{"root_id":"root-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","path":")" + (base / "x" / ".").string() +
                   "\"}]"));
  EXPECT_TRUE(store::independently_known_root(base / "x", id));
  EXPECT_FALSE(store::independently_known_root(base / "y", id));
  Json::Value known = read_json(user_folder() / "known-data-roots.json");
  // A single dissenting listing next to two agreeing ones is enough to turn the answer to false.
  known.append(object({{"root_id", "root-" + std::string(32, 'b')}, {"path", (base / "x").string()}}));
  save_json(user_folder() / "known-data-roots.json", known);
  EXPECT_FALSE(store::independently_known_root(base / "x", id));
}

// Another process holds roots.lock for longer than the 30 s deadline.
TEST_F(RootsTest, BusyRegistryLockReportsOperationBusy) {
  // Two pipes order the processes: "ready" tells the parent that the lock is taken, "release"
  // keeps the child alive until the parent has finished its checks.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Taken after the fork, so the lock belongs to the child alone. It is held until the child
    // exits.
    FileLock held(user_folder() / "roots.lock", false);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    // Blocks until the parent closes its write end, when read returns 0. That works only because
    // the child closed its own copy of that end; otherwise end of file would never come.
    if (::read(release[0], &c, 1) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // If the child dies before writing, read returns 0, as the parent's write end is closed, and the
  // test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_ORVIK_ERROR(roots_command("list", "", false), "OPERATION_BUSY", "Another operation holds this instance lock");
  // One second below the deadline, to leave room for timer and scheduling differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
  EXPECT_FALSE(fs::exists(user_folder() / "roots.json"));
  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 2 and 3 mark a failed pipe step in the child, so 0 shows that it held the lock for
  // the whole wait.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NO_THROW(roots_command("list", "", false));
}

}  // namespace
}  // namespace orvik
