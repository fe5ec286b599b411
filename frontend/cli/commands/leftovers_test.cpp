// What killed commands leave in a data root is removed by the next command
// that writes in the same place, and only that: a machine directory without
// a configuration, a deletion that never took effect, temporary files. The
// last test kills creations, configuration changes and deletions at random
// points and checks what the data root looks like afterwards, whatever the
// points were.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmake/test-environment.h"
#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/test_support.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

class Leftovers : public orvik_test::CommandSession {
 protected:
  fs::path user_folder() const { return home_ / "local" / "orvik"; }

  // Runs `words` and kills the process after `delay`, unless it ended
  // before; the process is reaped either way.
  void run_killed(const Words& words, std::chrono::microseconds delay) {
    const pid_t pid = start(words);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    // Still unreaped, so the id is still this child's.
    orvik_test::signal_checked(pid, SIGKILL, ::getpid());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }

  std::set<std::string> listed_names() {
    std::set<std::string> names;
    const Json::Value listing = data({"ls"});
    for (const Json::Value& machine : listing["machines"]) names.insert(machine["name"].asString());
    return names;
  }

  // A retention directory that is not the record of a deletion that took
  // effect, or a machine directory without configuration, or any temporary
  // file under the data root and the per-user folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const fs::directory_entry& dir : fs::directory_iterator(root() / "vms", ec)) {
      if (!fs::exists(dir.path() / "config.json")) found.push_back("no configuration: " + dir.path().string());
    }
    for (const fs::directory_entry& dir : fs::directory_iterator(root() / "retained", ec)) {
      const fs::path manifest = dir.path() / "retention.json";
      if (!fs::exists(manifest)) {
        found.push_back("no manifest: " + dir.path().string());
        continue;
      }
      const Json::Value record = orvik::read_json(manifest);
      const fs::path deletion = root() / "vms" / record["vm_id"].asString() / "deletion.json";
      if (!fs::exists(deletion) || orvik::read_json(deletion)["deletion_id"] != record["deletion_id"]) {
        found.push_back("deletion never took effect: " + dir.path().string());
      }
    }
    for (auto it = fs::recursive_directory_iterator(user_folder(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(".orvik-", 0) == 0) found.push_back("temporary: " + it->path().string());
      // The firmware cache's own temporaries: ".<image>.XXXXXX".
      if (it->path().parent_path().parent_path().filename() == "resources" && name[0] == '.') {
        found.push_back("firmware temporary: " + it->path().string());
      }
    }
    return found;
  }
};

TEST_F(Leftovers, CreationRemovesDirectoriesOfCreationsThatDied) {
  const fs::path vms = root() / "vms";
  create("alpha");
  const std::string dead = "vm-" + orvik::uuid();
  const std::string live = "vm-" + orvik::uuid();
  for (const std::string& id : {dead, live}) {
    fs::create_directories(vms / id / "firmware-state");
    std::ofstream(vms / id / "operation.lock");
  }
  fs::create_directories(vms / "not-a-machine");
  // A link named like a machine directory is not one: neither it nor what
  // it points to is taken.
  const std::string linked = "vm-" + orvik::uuid();
  fs::create_directories(home_ / "elsewhere");
  std::ofstream(home_ / "elsewhere" / "keep");
  fs::create_directory_symlink(home_ / "elsewhere", vms / linked);
  // A creation still at work holds its directory's operation lock.
  orvik::FileLock working(vms / live / "operation.lock", false);
  // The dead creation had recorded its first disk; so had the live one.
  const Json::Value root_id = orvik::read_json(root() / "root.json")["root_id"];
  auto disk_record = [&](const std::string& vm_id) {
    const fs::path file = root() / "owned-disks" / ("disk-" + orvik::uuid() + ".json");
    std::ofstream(vms / vm_id / "disk0.qcow2") << "image";
    orvik::save_json(file, orvik::object({{"schema_version", 1}, {"vm_id", vm_id}, {"root_id", root_id},
                                          {"path", "vms/" + vm_id + "/disk0.qcow2"}, {"state", "retained"}}));
    return file;
  };
  const fs::path dead_disk = disk_record(dead);
  const fs::path live_disk = disk_record(live);

  create("beta");
  EXPECT_FALSE(fs::exists(vms / dead));
  EXPECT_FALSE(fs::exists(dead_disk));
  EXPECT_TRUE(fs::exists(live_disk));
  EXPECT_TRUE(fs::exists(vms / live / "firmware-state"));
  EXPECT_TRUE(fs::exists(vms / "not-a-machine"));
  EXPECT_TRUE(fs::is_symlink(vms / linked));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere" / "keep"));
  EXPECT_EQ(listed_names(), (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(Leftovers, DeletionRemovesDeletionsThatNeverTookEffect) {
  const Json::Value alpha = create("alpha");
  const Json::Value beta = create("beta");
  const Json::Value gamma = create("gamma");
  const Json::Value gone = data({"delete", "gamma"});
  const fs::path retained = root() / "retained";
  auto manifest = [&](const Json::Value& config) {
    const std::string id = "deleted-" + orvik::uuid();
    orvik::save_json(retained / id / "retention.json",
                     orvik::object({{"deletion_id", id}, {"vm_id", config["vm_id"]}, {"config", config}}));
    return id;
  };
  // Died before writing its manifest, and died with a temporary file.
  const std::string empty = "deleted-" + orvik::uuid();
  fs::create_directories(retained / empty);
  const std::string partial = "deleted-" + orvik::uuid();
  fs::create_directories(retained / partial);
  std::ofstream(retained / partial / (".orvik-" + orvik::uuid() + ".tmp")) << "{";
  // Died between the manifest and the machine's deletion record.
  const std::string of_alpha = manifest(alpha);
  // Of a machine whose deletion is still at work: its operation lock is held.
  const std::string of_beta = manifest(beta);
  orvik::FileLock working(vm_dir(beta) / "operation.lock", false);

  const Json::Value deleted = data({"delete", "alpha", "--request-id", "d-alpha"});
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(retained)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{gone["deletion_id"].asString(), deleted["deletion_id"].asString(), of_beta}));
  EXPECT_EQ(listed_names(), std::set<std::string>{"beta"});
}

// Kills at random points; the repeat of each request answers its first
// outcome, or settles it (finished, or failed with nothing applied), and once the next command has written in each place
// nothing is left behind. Every assertion holds wherever a kill landed.
// The answer of a repeat whose first run was killed before it changed
// anything: never "pending" once no process runs the request.
void interrupted(const Json::Value& repeated) {
  EXPECT_EQ(repeated["error"]["code"], "REQUEST_INTERRUPTED") << repeated.toStyledString();
}

TEST_F(Leftovers, KilledCommandsLeaveNothingBehind) {
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // Kill points spread over about one unhindered run of each command.
  using std::chrono::microseconds;
  auto timed = [&](const Words& line) {
    const auto begun = std::chrono::steady_clock::now();
    data(line);
    const long span = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - begun).count();
    return std::uniform_int_distribution<long>(0, span + span / 4);
  };
  auto create_points = timed({"create", "stable", "--preset", "dos", "--disk-mib", "0"});
  Json::Value warm = data({"config", "show", "stable"});
  warm["memory_mib"] = 48;
  auto apply_points = timed({"config", "apply", "stable", "--file", write_document("warm.json", warm), "--revision", "1"});
  data({"create", "warm", "--preset", "dos", "--disk-mib", "0"});
  auto delete_points = timed({"delete", "warm"});

  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string name = "m" + std::to_string(i);

    const Words create_line = {"create", name, "--preset", "dos", "--disk-mib", "0", "--request-id", "kc" + name};
    run_killed(create_line, microseconds(create_points(random)));
    Json::Value repeated = command(create_line);
    const std::string created = repeated["operation_state"].asString();
    if (!repeated["ok"].asBool()) {
      interrupted(repeated);
      EXPECT_EQ(listed_names().count(name), 0u);
    } else {
      EXPECT_EQ(created, "completed");
      EXPECT_EQ(repeated["data"]["name"], name);
      EXPECT_EQ(listed_names().count(name), 1u);
    }

    Json::Value stable = data({"config", "show", "stable"});
    stable["memory_mib"] = 40 + i;
    const Words apply_line = {"config", "apply", "stable", "--file", write_document("stable.json", stable),
                              "--revision", std::to_string(stable["config_revision"].asUInt64()),
                              "--request-id", "ka" + name};
    run_killed(apply_line, microseconds(apply_points(random)));
    repeated = command(apply_line);
    if (repeated["ok"].asBool()) {
      EXPECT_EQ(repeated["operation_state"], "completed");
      EXPECT_EQ(repeated["data"]["memory_mib"], 40 + i);
      EXPECT_EQ(data({"config", "show", "stable"})["memory_mib"], 40 + i);
    } else {
      interrupted(repeated);
      EXPECT_NE(data({"config", "show", "stable"})["memory_mib"], 40 + i);
    }

    // A machine to delete: this round's, else one made for it.
    std::set<std::string> names = listed_names();
    names.erase("stable");
    if (names.empty()) {
      data({"create", "d" + name, "--preset", "dos", "--disk-mib", "0"});
      names.insert("d" + name);
    }
    const std::string victim = *names.begin();
    const Words delete_line = {"delete", victim, "--request-id", "kd" + name};
    run_killed(delete_line, microseconds(delete_points(random)));
    repeated = command(delete_line);
    if (repeated["ok"].asBool()) {
      EXPECT_EQ(repeated["operation_state"], "completed");
      EXPECT_EQ(listed_names().count(victim), 0u);
    } else {
      interrupted(repeated);
      EXPECT_EQ(listed_names().count(victim), 1u);
    }
    EXPECT_EQ(listed_names().count("stable"), 1u);
  }

  // The next command that writes in each place: a creation, a change of the
  // machine that was changed, and the deletion of every other machine.
  data({"create", "last", "--preset", "dos", "--disk-mib", "0"});
  Json::Value stable = data({"config", "show", "stable"});
  stable["memory_mib"] = 64;
  data({"config", "apply", "stable", "--file", write_document("stable.json", stable), "--revision",
        std::to_string(stable["config_revision"].asUInt64())});
  for (const std::string& name : listed_names()) {
    if (name != "stable") data({"delete", name});
  }
  EXPECT_EQ(listed_names(), std::set<std::string>{"stable"});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
