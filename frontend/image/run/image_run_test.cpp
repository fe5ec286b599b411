// `orvik run` as users drive it: an exported machine made again on the same
// host and booted to the test CD's marker, repeats of one request, plans
// that write nothing and the refusals of a run.
#include <signal.h>
#include <cstdio>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "frontend/image/local/local_image.h"
#include "frontend/image/run/run.h"
#include "frontend/image/run/testing/tree.h"
#include "frontend/image/run/run_internal.h"
#include "frontend/image/testing/tool_run.h"
#include "frontend/store/store.h"
#include "frontend/platform/exit_point.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "tests/e2e/preset_session.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::run_tool;
using orvik_test::Words;

constexpr std::uint64_t kMiB = 1048576;

using orvik_run_test::changed;
using orvik_run_test::tree;

class ImageRun : public orvik_e2e::PresetSession {
 protected:
  // A stopped traditional machine booting the test CD from cd0, its disk
  // holding `written` random bytes at the end of a 1 GiB hole; exported to
  // `output` with the CD inside the package. Returns the configuration.
  Json::Value exported(const fs::path& output, std::uint64_t written, std::string* skip) {
    const std::string cd = orvik_e2e::test_cd(skip);
    if (cd.empty()) return Json::Value();
    Json::Value config = create_with_cd("vm1", "traditional", cd);
    std::mt19937_64 random(11);
    std::string bytes(written, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    {
      std::fstream disk(disk0(config), std::ios::in | std::ios::out | std::ios::binary);
      disk.seekp(static_cast<std::streamoff>(1024 * kMiB - written));
      disk << bytes;
    }
    data({"image", "export", "vm1", "--output", output.string(), "--include-device", "cd0", "--request-id", "exp-1"});
    return data({"show", "vm1"})["config"];
  }
  fs::path disk0(const Json::Value& config) const { return vm_dir(config) / "disks" / "disk0.qcow2"; }
  Words run_words(const fs::path& image, const std::string& name, const std::string& id) {
    return {"run", "--image", image.string(), "--on", "local", "--name", name, "--request-id", id};
  }
  static std::uint64_t allocated(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
};

TEST_F(ImageRun, AnExportedMachineIsMadeAgainAndBoots) {
  const fs::path image = home_ / "img";
  std::string skip;
  const Json::Value source = exported(image, 10 * kMiB, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(source.isObject());

  // A plan writes nothing but the firmware bundle, which the firmware check
  // brings up to date.
  const auto before = tree(root());
  const Json::Value plan = data({"run", "--image", image.string(), "--on", "local", "--name", "copy", "--plan"});
  EXPECT_TRUE(plan["ready"].asBool());
  EXPECT_EQ(plan["draft_config"]["preset"]["id"], "traditional");
  EXPECT_FALSE(plan["draft_config"].isMember("vm_id"));
  EXPECT_FALSE(plan.isMember("request_ref"));
  EXPECT_EQ(changed(before, tree(root()), "resources/"), "");

  const Json::Value result = data(run_words(image, "copy", "run-1"));
  const std::string vm_id = result["vm_id"].asString();
  ASSERT_TRUE(std::regex_match(vm_id, std::regex("vm-[0-9a-f]{32}"))) << result.toStyledString();
  EXPECT_EQ(result["name"], "copy");
  EXPECT_FALSE(result["reused_local_instance"].asBool());
  EXPECT_EQ(result["initialization_mode"], "private-restore");
  EXPECT_EQ(result["guest_readiness"], "unverified");
  EXPECT_TRUE(result["headless"].asBool());
  EXPECT_EQ(result["vm_state"], "running");
  EXPECT_TRUE(std::regex_match(result["request_ref"].asString(),
                               std::regex("node-[0-9a-f]{32}/root-[0-9a-f]{32}/run/run-1")));
  EXPECT_TRUE(std::regex_match(result["ref"].asString(), std::regex("node-[0-9a-f]{32}/" + vm_id)));
  EXPECT_EQ(result["source"]["namespace"], "local");
  EXPECT_EQ(result["source"]["original_reference"], image.string());
  EXPECT_EQ(result["runtime"]["start_request_id"].asString().substr(0, 10), "run-start-");

  // The copy boots the test CD from its own rebuilt cd0.
  Json::Value copy = data({"show", "copy"})["config"];
  EXPECT_EQ(copy["vm_id"], vm_id);
  ASSERT_TRUE(serial_marker(copy, "ORVIK-MB-READY")) << serial(copy);
  EXPECT_EQ(copy["preset"], orvik::object({{"id", "traditional"}, {"revision", 1}}));
  const std::string hash = orvik::digest("orvik-cloud-instance\n" + vm_id);
  const std::string mac = "02:" + hash.substr(0, 2) + ":" + hash.substr(2, 2) + ":" + hash.substr(4, 2) + ":" +
                          hash.substr(6, 2) + ":" + hash.substr(8, 2);
  const auto sum = run_tool({"/bin/sh", "-c", "printf 'orvik-cloud-instance\\n%s' " + vm_id + " | sha256sum"});
  EXPECT_EQ(sum.out.substr(0, 10), hash.substr(0, 10));
  EXPECT_EQ(copy["network"]["mac"], mac);
  data({"poweroff", "copy"});
  EXPECT_NE(wait_stopped("copy"), "running");

  // Every rebuilt asset equals the machine's own file; the disk is sparse.
  const fs::path copy_disk = vm_dir(copy) / copy["media"]["disk0"]["path"].asString();
  const fs::path copy_cd = vm_dir(copy) / copy["media"]["cd0"]["path"].asString();
  EXPECT_EQ(run_tool({"/usr/bin/cmp", copy_disk.string(), disk0(source).string()}).status, 0);
  EXPECT_EQ(run_tool({"/usr/bin/cmp", copy_cd.string(), source["media"]["cd0"]["path"].asString()}).status, 0);
  const auto info = run_tool({"/usr/bin/qcowinfo", copy_disk.string()});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(fs::file_size(copy_disk), 1024 * kMiB);
  EXPECT_LT(allocated(copy_disk), 12 * kMiB);
  EXPECT_GE(allocated(copy_disk), 10 * kMiB);
  const auto du = run_tool({"/usr/bin/du", "-k", copy_disk.string()});
  const auto apparent = run_tool({"/usr/bin/du", "-k", "--apparent-size", copy_disk.string()});
  EXPECT_LT(std::stoull(du.out), 12 * 1024u) << du.out;
  EXPECT_EQ(std::stoull(apparent.out), 1024 * 1024u) << apparent.out;
  EXPECT_TRUE(fs::exists(vm_dir(copy) / "reconstruction.json"));
  EXPECT_FALSE(fs::exists(root() / "vms" / (".stage-" + vm_id)));

  // The same request again: the first result, no second machine.
  const std::size_t machines = std::distance(fs::directory_iterator(root() / "vms"), fs::directory_iterator());
  EXPECT_EQ(data(run_words(image, "copy", "run-1")), result);
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "vms"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(machines));
  const Json::Value record = orvik_test::parse(orvik_e2e::read_text(root() / "cloud" / "runs" / "run-1.json"));
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["planned_vm_id"], vm_id);

  // A new request for a used name, and the plan of it.
  const Json::Value used = error(run_words(image, "copy", "run-2"));
  EXPECT_EQ(used["code"], "INSTANCE_ALREADY_EXISTS");
  EXPECT_EQ(used["message"], "Use start with the existing VM reference");
  EXPECT_EQ(used["details"]["vm_id"], vm_id);
  EXPECT_EQ(used["details"]["next_command"], "start");
  const Json::Value planned = error({"run", "--image", image.string(), "--on", "local", "--name", "copy", "--plan"});
  EXPECT_EQ(planned["code"], "INSTANCE_ALREADY_EXISTS");
  EXPECT_EQ(planned["details"].getMemberNames(), std::vector<std::string>{"ref"});
  // The same request id with another name.
  EXPECT_EQ(error(run_words(image, "other", "run-1"))["code"], "REQUEST_CONFLICT");
}

}  // namespace

namespace {

// Runs `run --image` in a child process of the test, in the library, with
// the fixture's folders, guards that may end the child with SIGKILL, and
// `before` called in the child first. Returns the child's wait status. The
// child must end before the machine's start: the start runs this program
// as the machine's supervisor.
template <typename Before>
int run_in_child(const std::vector<std::string>& environment, const fs::path& root, const fs::path& image,
                 const std::string& request_id, const orvik::CloudRunGuards& guards, Before before) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : environment) ::putenv(::strdup(entry.c_str()));
    before();
    try {
      orvik::Store store(root, true);
      orvik::cloud_run_guarded_command(store, image.string(), "copy", "", request_id, 600000, guards, "", "",
                                       Json::Value(), false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "image run in the child failed: %s\n", e.what());
      ::_exit(3);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST_F(ImageRun, InterruptedRunsResumeWithTheirMachine) {
  const fs::path image = home_ / "img";
  std::string skip;
  const Json::Value source = exported(image, 10 * kMiB, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const fs::path vms = root() / "vms";
  const auto staged = [&](const std::string& vm_id, const std::string& file) {
    return vms / (".stage-" + vm_id) / "disks" / file;
  };
  const auto planned = [&](const std::string& id) {
    return orvik_test::parse(orvik_e2e::read_text(root() / "cloud" / "runs" / (id + ".json")));
  };

  // Killed while the disk is rebuilt, after the CD is complete (the assets
  // go in byte order of their ids: cd0, then disk0).
  int checks_into_disk = 0;
  orvik::CloudRunGuards killing;
  killing.vm_commit = [](const orvik::Store&, const Json::Value&) {};
  killing.root_commit = [&](const orvik::Store& store) {
    for (const auto& e : fs::directory_iterator(store.root / "vms")) {
      if (e.path().filename().string().rfind(".stage-", 0) == 0 && fs::exists(e.path() / "disks" / "disk0.qcow2") &&
          ++checks_into_disk == 20) {
        ::raise(SIGKILL);
      }
    }
  };
  const int status = run_in_child(environment(), root(), image, "resume-1", killing, [] {});
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  Json::Value record = planned("resume-1");
  EXPECT_EQ(record["state"], "creating");
  const std::string vm_id = record["planned_vm_id"].asString();
  const fs::path cd = staged(vm_id, "cd0.raw");
  ASSERT_TRUE(fs::exists(cd));
  EXPECT_FALSE(fs::exists(vms / vm_id));
  EXPECT_EQ(run_tool({"/usr/bin/cmp", cd.string(), source["media"]["cd0"]["path"].asString()}).status, 0);
  {
    std::fstream flip(cd, std::ios::in | std::ios::out | std::ios::binary);
    flip.seekp(100000);
    flip.put('\x5a' ^ static_cast<char>(orvik_e2e::read_text(cd)[100000]));
  }
  EXPECT_NE(run_tool({"/usr/bin/cmp", cd.string(), source["media"]["cd0"]["path"].asString()}).status, 0);

  // The same request again: the same machine, the CD repaired by one write.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, cd.c_str(), IN_MODIFY), 0);
  const Json::Value result = data(run_words(image, "copy", "resume-1"));
  EXPECT_EQ(result["vm_id"], vm_id);
  EXPECT_FALSE(result["reused_local_instance"].asBool());
  int writes = 0;
  char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++writes;
  }
  ::close(watch);
  EXPECT_EQ(writes, 1);
  const Json::Value copy = data({"show", "copy"})["config"];
  EXPECT_EQ(run_tool({"/usr/bin/cmp", (vm_dir(copy) / "disks" / "cd0.raw").string(),
                      source["media"]["cd0"]["path"].asString()})
                .status,
            0);
  EXPECT_EQ(run_tool({"/usr/bin/cmp", (vm_dir(copy) / "disks" / "disk0.qcow2").string(), disk0(source).string()}).status,
            0);
  EXPECT_EQ(planned("resume-1")["state"], "completed");
  data({"poweroff", "copy"});
  wait_stopped("copy");
  data({"delete", "copy"});

  // Killed right after the rename: the published machine is complete, and
  // the repeat starts it instead of making another.
  orvik::CloudRunGuards quiet;
  quiet.vm_commit = [](const orvik::Store&, const Json::Value&) {};
  quiet.root_commit = [](const orvik::Store&) {};
  std::vector<std::string> at_publication = environment();
  at_publication.push_back("ORVIK_TEST_EXIT_AT=run-published");
  const int published = run_in_child(at_publication, root(), image, "resume-2", quiet, [] {});
  ASSERT_TRUE(WIFEXITED(published) && WEXITSTATUS(published) == orvik::kExitPointStatus) << published;
  const std::string second = planned("resume-2")["planned_vm_id"].asString();
  ASSERT_TRUE(fs::exists(vms / second / "config.json"));
  ASSERT_TRUE(fs::exists(vms / second / "cloud-source.json"));
  EXPECT_EQ(run_tool({"/usr/bin/cmp", (vms / second / "disks" / "disk0.qcow2").string(), disk0(source).string()}).status,
            0);
  EXPECT_EQ(planned("resume-2")["state"], "creating");

  // Killed at the start: the record says starting; the repeat starts the
  // machine it finds under the planned id.
  orvik::CloudRunGuards at_start;
  int commits = 0;
  at_start.root_commit = [](const orvik::Store&) {};
  at_start.vm_commit = [&](const orvik::Store&, const Json::Value&) {
    if (++commits == 3) ::raise(SIGKILL);  // reconstruction asks twice, then the start
  };
  data({"delete", second});

  // A failure once the machine exists is recorded and thrown again as it was.
  orvik::CloudRunGuards refusing;
  int asked = 0;
  refusing.root_commit = [](const orvik::Store&) {};
  refusing.vm_commit = [&](const orvik::Store&, const Json::Value&) {
    if (++asked == 3) throw orvik::Error("NODE_AUTHORITY_CHANGED", "refused at the start", orvik::object({{"n", 3}}));
  };
  EXPECT_EQ(run_in_child(environment(), root(), image, "resume-4", refusing, [] {}), 3 << 8);
  const Json::Value failed = planned("resume-4");
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_FALSE(failed["retry_required"].asBool());
  const Json::Value again = error(run_words(image, "copy", "resume-4"));
  EXPECT_EQ(again["code"], "NODE_AUTHORITY_CHANGED");
  EXPECT_EQ(again["message"], "refused at the start");
  EXPECT_EQ(again["details"], orvik::object({{"n", 3}}));
  data({"delete", failed["planned_vm_id"].asString()});

  const int starting = run_in_child(environment(), root(), image, "resume-3", at_start, [] {});
  ASSERT_TRUE(WIFSIGNALED(starting)) << starting;
  EXPECT_EQ(planned("resume-3")["state"], "starting");
  const Json::Value resumed = data(run_words(image, "copy", "resume-3"));
  EXPECT_TRUE(resumed["reused_local_instance"].asBool());
  EXPECT_EQ(resumed["vm_id"], planned("resume-3")["planned_vm_id"]);
  EXPECT_EQ(planned("resume-3")["state"], "completed");
  data({"poweroff", "copy"});
}

TEST_F(ImageRun, AStagedMachineBelongsToItsRequest) {
  const fs::path image = home_ / "img";
  std::string skip;
  const Json::Value source = exported(image, kMiB, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  orvik::CloudRunGuards killing;
  killing.vm_commit = [](const orvik::Store&, const Json::Value&) {};
  killing.root_commit = [](const orvik::Store& store) {
    for (const auto& e : fs::directory_iterator(store.root / "vms")) {
      if (e.path().filename().string().rfind(".stage-", 0) == 0 && fs::exists(e.path() / "disks" / "disk0.qcow2")) {
        ::raise(SIGKILL);
      }
    }
  };
  const int status = run_in_child(environment(), root(), image, "stage-1", killing, [] {});
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string vm_id =
      orvik_test::parse(orvik_e2e::read_text(root() / "cloud" / "runs" / "stage-1.json"))["planned_vm_id"].asString();
  const fs::path stage = root() / "vms" / (".stage-" + vm_id);
  ASSERT_TRUE(fs::exists(stage / "reconstruction.json"));

  // Continuing the staging directory with another name (another
  // configuration) is refused and leaves it alone.
  for (const std::string key : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    for (const std::string& entry : environment()) {
      if (entry.rfind(key + "=", 0) == 0) ::setenv(key.c_str(), entry.substr(key.size() + 1).c_str(), 1);
    }
  }
  orvik::Store store(root(), false);
  Json::Value package = orvik::local_image_validate(image);
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json::Value>>{
           {"namespace", "local"}, {"service_id", orvik::cloud_local_service_id}, {"account_subject", "local"},
           {"repository_id", "local-image"}, {"version_id", package["manifest_sha256"]}, {"cache_id", ""}}) {
    package[key] = value;
  }
  const Json::Value pulled = orvik::object({{"local_package", package}, {"resolved_reference", image.string()}});
  try {
    orvik::run::reconstruct(store, pulled, image.string(), "another", vm_id, {}, Json::Value(), false, true, {});
    ADD_FAILURE() << "a staging directory of another configuration was continued";
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code + " " + e.what(), "REQUEST_CONFLICT Original reconstruction staging does not match this request");
  }
  EXPECT_TRUE(fs::exists(stage / "disks" / "cd0.raw"));

  // The directory now holds another package: the same request is refused.
  const fs::path other = home_ / "img2";
  {
    std::fstream disk(disk0(source), std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(static_cast<std::streamoff>(512 * kMiB));
    disk << "another disk";
  }
  data({"image", "export", "vm1", "--output", other.string(), "--include-device", "cd0", "--request-id", "exp-2"});
  fs::rename(image, home_ / "img-old");
  fs::rename(other, image);
  const Json::Value conflict = error(run_words(image, "copy", "stage-1"));
  EXPECT_EQ(conflict["code"], "REQUEST_CONFLICT");
  EXPECT_EQ(conflict["message"], "Request ID already has different run arguments");
  EXPECT_TRUE(fs::exists(stage / "disks" / "cd0.raw"));
}

TEST_F(ImageRun, ARunHoldsTheDataRootForItsWholeLength) {
  const fs::path image = home_ / "img";
  std::string skip;
  exported(image, kMiB, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  orvik::CloudRunGuards pausing;
  pausing.vm_commit = [](const orvik::Store&, const Json::Value&) {};
  bool paused = false;
  pausing.root_commit = [&](const orvik::Store& store) {
    if (paused || !fs::exists(store.root / "vms")) return;
    for (const auto& e : fs::directory_iterator(store.root / "vms")) {
      if (e.path().filename().string().rfind(".stage-", 0) != 0) continue;
      paused = true;
      char c = 1;
      (void)!::write(held[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      // Ends here: a start from this test program would run the test
      // program as the machine's supervisor.
      ::raise(SIGKILL);
    }
  };
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(run_in_child(environment(), root(), image, "busy-1", pausing, [] {}));
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  // The run is rebuilding its machine: a creation in the same data root waits
  // for the lock and gives up.
  const Json::Value busy = error({"create", "other", "--preset", "dos", "--disk-mib", "0"});
  EXPECT_EQ(busy["code"], "OPERATION_BUSY");
  EXPECT_EQ(busy["message"], "Another operation holds this instance lock");
  (void)!::write(go[1], &c, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Once the run has ended, the same request finishes it and creations go on.
  EXPECT_TRUE(data(run_words(image, "copy", "busy-1"))["vm_id"].isString());
  data({"poweroff", "copy"});
  EXPECT_EQ(data({"create", "other", "--preset", "dos", "--disk-mib", "0"})["name"], "other");
}

TEST_F(ImageRun, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  const fs::path image = home_ / "img";
  std::string skip;
  exported(image, kMiB, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string key = (home_ / "key.pub").string();
  ASSERT_EQ(run_tool({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", (home_ / "key").string()}).status, 0);
  const std::string bad = "INVALID_ARGUMENT";
  struct Case {
    Words words;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run", "--image", image.string(), "--on", "local", "--name", ""}, bad,
       "Run name must contain 1 to 200 UTF-8 bytes"},
      {{"run", "--image", image.string(), "--on", "local", "--name", std::string(201, 'n')}, bad,
       "Run name must contain 1 to 200 UTF-8 bytes"},
      {{"run", "--image", "cloud://Lab:v1", "--on", "local", "--name", "n"}, bad,
       "Reference must be cloud://repository:version or official://system:version"},
      {{"run", "--image", "cloud://lab:" + std::string(150, 'v'), "--on", "local", "--name", "n"}, bad,
       "Reference must be cloud://repository:version or official://system:version"},
      {{"run", "--image", "official://base", "--on", "local", "--name", "n"}, bad,
       "Reference must be cloud://repository:version or official://system:version"},
      {{"run", "--image", image.string(), "--on", "local", "--name", "n", "--arch", "aarch64"}, "INCOMPATIBLE_HOST",
       "Run architecture must match this host"},
      {{"run", "--image", image.string(), "--on", "local", "--name", "n", "--init-user", "dev", "--ssh-public-key", key},
       bad, "First-start parameters are supported only for official templates"},
      {{"run", "--image", image.string(), "--on", "local", "--name", "n", "--init-user", "root", "--ssh-public-key", key},
       bad, "Use --init-user and --ssh-public-key together with a non-system Linux account name"},
      {{"run", "--image", image.string(), "--on", "local", "--name", "n", "--ssh-public-key", key}, bad,
       "Use --init-user and --ssh-public-key together with a non-system Linux account name"},
      {{"run", "--image", std::string("/tmp/\xff\xfe"), "--on", "local", "--name", "n"}, bad, "Path is not valid UTF-8"},
      {{"run", "--image", image.string(), "--name", "n"}, bad, "Use run --image SOURCE --on local --name NAME"},
      {{"run", image.string(), "--name", "n"}, bad, "Local images require run --image DIRECTORY --on local --name NAME"},
      {{"run", "cloud://lab:v1", "--on", "local", "--name", "n"}, bad,
       "The image goes after --image: use run --image SOURCE --on local|NODE --name NAME"},
      {{"run", "--image", image.string(), "--on", "local", "--name", "n", "--preset", "dos"}, bad,
       "Run does not accept --preset"},
  };
  const auto before = tree(root());
  for (const Case& c : cases) {
    const Json::Value e = error(c.words);
    EXPECT_EQ(e["code"].asString() + " " + e["message"].asString(), c.code + " " + c.message) << c.words[2];
  }
  EXPECT_EQ(changed(before, tree(root())), "");
  // A name of 200 bytes is a name; a path that merely starts with the word
  // cloud is a directory.
  EXPECT_TRUE(data({"run", "--image", image.string(), "--on", "local", "--name", std::string(200, 'n'), "--plan"})["ready"]
                  .asBool());
  EXPECT_EQ(error({"run", "--image", "cloud:/lab", "--on", "local", "--name", "n", "--plan"})["message"],
            "Use a complete exported image directory");
}

namespace {

// Every step of a run at which a test can end it (ORVIK_TEST_EXIT_AT), in
// the order a run passes them, with whether the run leaves its machine
// staged there.
struct KillPoint {
  const char* step;
  bool staged;
};
const KillPoint kKillPoints[] = {
    {"run-recorded", false},     {"run-stage-made", true},     {"run-stage-recorded", true},
    {"run-asset-made", true},    {"run-asset-range", true},    {"run-assets", true},
    {"run-config-staged", true}, {"run-source-staged", true},  {"run-published", false},
    {"run-prepared", false},     {"run-starting", false},      {"start-journaled", false},
};

}  // namespace

// A run ended at any of its steps leaves the data root readable by every
// command, says in its request what it left staged, and its repeat makes
// and starts the machine.
TEST_F(ImageRun, ARunEndedAtAnyStepIsFinishedByItsRepeat) {
  data({"create", "vm1", "--preset", "dos", "--disk-mib", "1", "--execution", "software"});
  const fs::path image = home_ / "img";
  const std::string exported_ref =
      data({"image", "export", "vm1", "--output", image.string(), "--request-id", "exp-1"})["request_ref"].asString();
  for (const KillPoint& point : kKillPoints) {
    SCOPED_TRACE(point.step);
    const std::string id = std::string("kill-") + point.step;
    extra_env_ = {std::string("ORVIK_TEST_EXIT_AT=") + point.step};
    EXPECT_EQ(run(run_words(image, "copy", id)).status, orvik::kExitPointStatus);
    extra_env_.clear();
    const Json::Value record = orvik_test::parse(orvik_e2e::read_text(root() / "cloud" / "runs" / (id + ".json")));
    const std::string vm_id = record["planned_vm_id"].asString();
    const fs::path stage = root() / "vms" / (".stage-" + vm_id);
    EXPECT_EQ(fs::exists(stage), point.staged);

    // Every listing reads the root, and a machine can still be made in it.
    for (const Words& words : std::vector<Words>{{"list"}, {"ps"}, {"show", "vm1"}}) {
      EXPECT_TRUE(command(words)["ok"].asBool()) << words[0] << " " << last_output_;
    }
    EXPECT_EQ(data({"create", "probe", "--preset", "dos", "--disk-mib", "0"})["name"], "probe");
    data({"delete", "probe"});
    // The request tells what it left staged, by its id and by its reference.
    const Json::Value shown = data({"request", "show", id});
    EXPECT_EQ(shown["request_id"], id);
    EXPECT_EQ(shown.isMember("staging"), point.staged) << shown.toStyledString();
    if (point.staged) {
      EXPECT_EQ(shown["staging"]["vm_id"], vm_id);
      EXPECT_EQ(shown["staging"]["path"], stage.string());
      EXPECT_NE(shown["staging"]["next_actions"][1].asString().find("storage cleanup --stage " + vm_id),
                std::string::npos);
      const std::string reference = std::regex_replace(exported_ref, std::regex("/export/exp-1$"), "/run/" + id);
      EXPECT_EQ(data({"request", "show", reference})["staging"], shown["staging"]);
    }

    // The repeat makes the planned machine and starts it.
    const Json::Value result = data(run_words(image, "copy", id));
    EXPECT_EQ(result["vm_id"], vm_id);
    EXPECT_EQ(result["vm_state"], "running") << result.toStyledString();
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_FALSE(data({"request", "show", id}).isMember("staging"));
    // A fault at one step would repeat itself at every later one.
    if (HasFailure()) return;
    data({"poweroff", "copy"});
    wait_stopped("copy");
    data({"delete", "copy"});
  }
}

// A staging directory whose run record is gone is removed by the next run;
// storage cleanup --stage drops one, with its run or without; exports and
// runs are shown by their plain request ids as by their references.
TEST_F(ImageRun, StagesWithoutTheirRunAreRemoved) {
  data({"create", "vm1", "--preset", "dos", "--disk-mib", "1", "--execution", "software"});
  const fs::path image = home_ / "img";
  const Json::Value exported =
      data({"image", "export", "vm1", "--output", image.string(), "--request-id", "exp-1"});
  const Json::Value by_id = data({"request", "show", "exp-1"});
  EXPECT_EQ(by_id["request_id"], "exp-1");
  EXPECT_EQ(by_id, data({"request", "show", exported["request_ref"].asString()}));

  const fs::path runs = root() / "cloud" / "runs";
  const auto staged = [&](const std::string& id, const std::string& name) {
    extra_env_ = {"ORVIK_TEST_EXIT_AT=run-assets"};
    EXPECT_EQ(run(run_words(image, name, id)).status, orvik::kExitPointStatus);
    extra_env_.clear();
    const std::string vm_id =
        orvik_test::parse(orvik_e2e::read_text(runs / (id + ".json")))["planned_vm_id"].asString();
    EXPECT_TRUE(fs::is_directory(root() / "vms" / (".stage-" + vm_id)));
    return vm_id;
  };
  const std::string orphan = staged("orphan-1", "a");
  const std::string owned = staged("owned-1", "b");
  const std::string dropped = staged("dropped-1", "c");
  fs::remove(runs / "orphan-1.json");

  const Json::Value plan = data({"storage", "cleanup", "--stage", orphan, "--plan"});
  EXPECT_EQ(plan["request_id"], Json::Value());
  EXPECT_EQ(plan["removed"], false);
  EXPECT_GT(plan["bytes"].asUInt64(), 0u);
  EXPECT_EQ(data({"storage", "cleanup", "--stage", dropped, "--plan"})["request_id"], "dropped-1");

  // The next run removes the stage nobody continues and keeps the others.
  EXPECT_EQ(data(run_words(image, "d", "next-1"))["name"], "d");
  EXPECT_FALSE(fs::exists(root() / "vms" / (".stage-" + orphan)));
  EXPECT_TRUE(fs::exists(root() / "vms" / (".stage-" + owned)));
  data({"poweroff", "d"});

  // A stage dropped by hand is built again by its run's repeat.
  const Json::Value drop = data({"storage", "cleanup", "--stage", dropped});
  EXPECT_EQ(drop["removed"], true);
  EXPECT_EQ(drop["request_id"], "dropped-1");
  EXPECT_FALSE(fs::exists(root() / "vms" / (".stage-" + dropped)));
  EXPECT_FALSE(data({"request", "show", "dropped-1"}).isMember("staging"));
  EXPECT_EQ(data(run_words(image, "c", "dropped-1"))["vm_id"], dropped);
  data({"poweroff", "c"});
  EXPECT_EQ(data(run_words(image, "b", "owned-1"))["vm_id"], owned);
  data({"poweroff", "b"});

  const Json::Value missing = error({"storage", "cleanup", "--stage", orphan});
  EXPECT_EQ(missing["code"], "RESOURCE_MISSING");
  EXPECT_EQ(error({"storage", "cleanup", "--stage", "../vms"})["code"], "INVALID_ARGUMENT");
}

// An image declaring an asset no machine or file system here can hold is
// refused, in a plan as in the run, before anything is staged.
TEST_F(ImageRun, SizesNoMachineCanHoldAreRefusedFirst) {
  data({"create", "bios", "--preset", "dos", "--disk-mib", "1", "--execution", "software"});
  data({"create", "uefi", "--preset", "modern-x64", "--disk-mib", "1", "--execution", "software"});
  const fs::path bios = home_ / "bios", uefi = home_ / "uefi";
  data({"image", "export", "bios", "--output", bios.string(), "--request-id", "exp-1"});
  data({"image", "export", "uefi", "--output", uefi.string(), "--request-id", "exp-2"});
  const auto resized = [&](const fs::path& from, const std::string& asset, std::uint64_t bytes) {
    const fs::path to = home_ / (asset + "-" + std::to_string(bytes));
    const auto made = run_tool({"/usr/bin/python3", ORVIK_RESIZE_ASSET, ORVIK_PACKAGE_KIT, from.string(), to.string(),
                                asset, std::to_string(bytes)});
    EXPECT_EQ(made.status, 0) << made.err;
    return to;
  };
  // A limit of 4 GiB on every file the commands make, as a file system's
  // own limit would be.
  in_child_ = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4ull << 30, 4ull << 30};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  struct Case {
    fs::path image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {resized(bios, "disk0", 9223372036854775807ull),
       "Package asset disk0 declares 9223372036854775807 bytes, more than the largest file that can be made in " +
           (root() / "vms").string() + " (4096 MiB)"},
      {resized(bios, "disk0", (4ull << 30) + kMiB),
       "Package asset disk0 declares 4296015872 bytes, more than the largest file that can be made in " +
           (root() / "vms").string() + " (4096 MiB)"},
      {resized(uefi, "firmware-state", 8ull << 40),
       "Package firmware state firmware-state must be a non-empty multiple of 4096 bytes, at most"},
      {resized(uefi, "firmware-state", 540672 + 512),
       "Package firmware state firmware-state must be a non-empty multiple of 4096 bytes, at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.string());
    const Json::Value planned = error({"run", "--image", c.image.string(), "--on", "local", "--name", "n", "--plan"});
    EXPECT_EQ(planned["code"], "PACKAGE_INVALID");
    EXPECT_EQ(planned["message"].asString().substr(0, c.message.size()), c.message);
    const Json::Value refused = error(run_words(c.image, "n", "size-" + c.image.filename().string()));
    EXPECT_EQ(refused, planned);
    for (const auto& entry : fs::directory_iterator(root() / "vms")) {
      EXPECT_NE(entry.path().filename().string().substr(0, 7), ".stage-") << entry.path();
    }
  }
  // What fits is made: a disk of the largest size, the firmware's own state.
  const Json::Value fits = data(run_words(resized(bios, "disk0", 4ull << 30), "big", "size-fits"));
  EXPECT_EQ(fs::file_size(root() / "vms" / fits["vm_id"].asString() / "disks" / "disk0.qcow2"), 4ull << 30);
  data({"poweroff", "big"});
  EXPECT_TRUE(data({"run", "--image", uefi.string(), "--on", "local", "--name", "u", "--plan"})["ready"].asBool());
}
