// `orvik run` of cloud and official references against the loopback cloud
// server: the run's own pull, repeats, plans without a cache, first-start
// accounts on the seed disc and the firmware check.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <sys/wait.h>

#include "frontend/cli/router.h"
#include "frontend/cloud/pull/testing/pull_fixture.h"
#include "frontend/image/run/run.h"
#include "frontend/image/run/testing/tree.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/network/network_ui.h"
#include "system/firmware.h"

namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;
using orvik_test::run_tool;

using orvik_run_test::changed;
using orvik_run_test::tree;

// Seeds machine versions on a test server, plans or runs them, and checks the replies, the files
// left in the data root and the requests the server logged. Each test signs in and calls
// seed_bootable first, since a reference resolves only to what was seeded. The helpers share two
// directories: `base` for source files, keys and maps, `root` for the machines and run records. A
// started machine outlives the command that made it, so the tests that boot one power it off
// themselves. reset_log goes before a step whose requests are counted, so that earlier steps do
// not show up in the count.
class CloudRun : public orvik_pull_test::PullTest {
 protected:
  // The SHA-256 of this build's firmware file `name`.
  std::string firmware_digest(const std::string& name) {
    // Unpacks this build's own resources and looks the name up in their manifest, so the digest
    // follows the build instead of being fixed in the test. A name that is not listed marks the
    // test as failed and gives an empty string, because a helper that returns a value cannot use
    // the ASSERT macros.
    const fs::path dir = base / "bundle";
    EXPECT_EQ(orvik_prepare_resources(dir.c_str()), 0);
    for (const Json::Value& entry : orvik::decode(orvik_pull_test::slurp(dir / "manifest.json"))) {
      if (entry["name"] == name) return entry["sha256"].asString();
    }
    ADD_FAILURE() << name << " is not in the bundle";
    return "";
  }
  // The test CD, or why there is none.
  std::string test_cd(std::string* skip) {
    // The disc is looked for beside the program: for ORVIK_EXE=/b/orvik it is
    // /b/tests/guest-kit/iso/boot.iso. The variable must be set.
    const fs::path cd = fs::path(std::getenv("ORVIK_EXE")).parent_path() / "tests" / "guest-kit" / "iso" / "boot.iso";
    // The reason goes back to the caller because GTEST_SKIP leaves only the function it stands in.
    // `skip` is written only when the disc is missing, so callers pass an empty string and test it
    // before using the path.
    if (!fs::exists(cd)) *skip = "the test CD is not built (guest_iso target)";
    return cd.string();
  }
  // Seeds a BIOS version whose cd0 holds the test CD, its serial port on.
  // `firmware` replaces the firmware digest; `nocloud` adds the seed drive.
  Json::Value seed_bootable(const std::string& name_space, const std::string& repository, const std::string& label,
                            const std::string& cd, const std::string& firmware = "", bool nocloud = false,
                            const Json::Value& interfaces = Json::Value(), const std::string& execution = "software") {
    const fs::path disk = base / "sources" / (repository + "-" + label + "-disk0.img");
    // The size, 3 * 1048576 + 4096 = 3149824 bytes, is deliberately not a whole number of MiB.
    orvik_pull_test::spit(disk, orvik_pull_test::random_bytes(3 * 1048576 + 4096, 5));
    // Each asset_id must match an id in the recipe's assets below, which is how a drive gets its
    // contents.
    Json::Value devices = orvik::array({orvik::object({{"id", "disk0"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 0},
                                                       {"asset_id", "disk0"}}),
                                        orvik::object({{"id", "cd0"}, {"kind", "cdrom"}, {"bus", "ide"}, {"slot", 1},
                                                       {"asset_id", "cd0"}})});
    Json::Value capabilities(Json::arrayValue);
    if (nocloud) {
      // Unlike the other drives this one names no asset: its disc is made when the machine is
      // created. It takes the slot after cd0, which is why the guest test expects it as the second
      // CD drive.
      devices.append(orvik::object({{"id", "seed0"}, {"kind", "cdrom"}, {"bus", "ide"}, {"slot", 2}}));
      capabilities.append("nocloud-v1");
    }
    // Only a null value means that no interfaces were given. An empty array is not null and would
    // still add the capability and the section.
    if (!interfaces.isNull()) capabilities.append("network-intent-v2");
    // The mutation at the end sets firmware.sha256. Without a `firmware` argument it gets this
    // build's own digest, so the package can run here; a test that wants a refusal passes another
    // digest.
    Json::Value recipe = orvik::object(
        {{"guest_arch", "x86_64"},
         {"capabilities", capabilities},
         {"assets", orvik::array({orvik::object({{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", disk.string()}}),
                                  orvik::object({{"id", "cd0"}, {"kind", "cdrom"}, {"format", "raw"}, {"file", cd}})})},
         {"devices", devices},
         {"machine", orvik::object({{"serial", true}, {"memory_mib", 256}, {"audio", "off"}, {"display", "cirrus"},
                                    {"input", "ps2"}, {"boot_order", "dc"},
                                    {"cpu", orvik::object({{"model", "pentium3"}, {"count", 1}})},
                                    {"network", orvik::object({{"mode", "off"}, {"model", "e1000"}})}})},
         {"mutations", orvik::array({orvik::object({{"path", orvik::array({"firmware", "sha256"})},
                                                    {"value", firmware.empty() ? firmware_digest("bios-256k.bin") : firmware}})})}});
    // An override replaces the whole member and is not merged into it. A new `cpu` therefore has
    // to give both model and count, or the count set above is lost. This has to happen before the
    // request below sends the recipe.
    for (const std::string& key : machine_overrides.getMemberNames()) {
      recipe["machine"][key] = machine_overrides[key];
    }
    if (!interfaces.isNull()) recipe["interfaces"] = interfaces;
    recipe["execution"] = execution;
    // The alias list is empty, so a seeded version is reached only by its label, as in lab:v1.
    return control("POST", "/test/version",
                   orvik::object({{"namespace", name_space}, {"repository", repository}, {"label", label},
                                  {"aliases", Json::Value(Json::arrayValue)}, {"recipe", recipe},
                                  {"key", ORVIK_OFFICIAL_TEST_KEY}}));
  }
  ProgramRun run(std::vector<std::string> words) { return cli(std::move(words)); }
  // Members of the seeded machines' `machine` section set over the defaults.
  Json::Value machine_overrides = Json::Value(Json::objectValue);
  fs::path vm_dir(const std::string& vm_id) const { return root / "vms" / vm_id; }
  // Waits for `text` in the machine's serial log (a hung guest only ends
  // the wait after ten minutes).
  bool serial_marker(const std::string& vm_id, const std::string& text) {
    // The steady clock keeps the ten-minute limit unaffected by changes of the wall clock. The
    // whole log is read again every 100 ms, so text written in pieces is still found once it is
    // complete.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < limit) {
      if (orvik_pull_test::slurp(vm_dir(vm_id) / "logs" / "serial.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The outcome is not checked, and the return does not prove that the guest has ended. A test
  // that needs it stopped has to poll for that, as the official template test does.
  void poweroff(const std::string& vm_id) { run({"poweroff", vm_id}); }
  // Counts only names that begin with "vm-": rfind with position 0 can match nowhere else, and
  // each match adds 1. A ".stage-" directory left by a refused run is thus not a machine. The vms
  // directory must exist, since the iterator throws otherwise.
  std::size_t machines() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / "vms")) n += e.path().filename().string().rfind("vm-", 0) == 0;
    return n;
  }
};

// The steps depend on their order. The first plan needs an empty cache, the run fills it, the
// repeat must then find the run's record, and the last plan needs the cache that the run left
// behind.
TEST_F(CloudRun, ACloudVersionIsPulledUnderTheRunsOwnRequestAndBoots) {
  std::string skip;
  const std::string cd = test_cd(&skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  sign_in();
  seed_bootable("private", "lab", "v1", cd);

  // Without a cache the plan says what to do and writes nothing.
  const auto before = tree(root);
  const ProgramRun plan = run({"run", "cloud://lab:v1", "--name", "c1", "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_FALSE(plan.envelope["data"]["ready"].asBool());
  EXPECT_EQ(plan.envelope["data"]["next_action"], "cloud pull");
  EXPECT_EQ(changed(before, tree(root)), "");

  // Drops what the plan may have sent, so the request ids collected below belong to the run.
  reset_log();
  const ProgramRun first = run({"run", "cloud://lab:v1", "--name", "c1", "--request-id", "run-c1"});
  ASSERT_EQ(first.status, 0) << first.out;
  const Json::Value& result = first.envelope["data"];
  const std::string vm_id = result["vm_id"].asString();
  // The reference stands here as a bare word after `run`. The last step of this test uses the
  // `--image` and `--on` form instead.
  EXPECT_EQ(result["warnings"][0]["code"], "DEPRECATED_RUN_SYNTAX");
  EXPECT_EQ(result["source"]["namespace"], "private");
  EXPECT_EQ(result["initialization_mode"], "private-restore");
  // The pull's id is derived from the run's id: "run-pull-" and the first 32 hex digits of its
  // digest, 41 characters in all. The same run id always leads to the same pull, which lets a
  // repeat find its earlier work.
  const std::string pull_id = "run-pull-" + orvik::digest("run-c1").substr(0, 32);
  std::set<std::string> ids;
  for (const Json::Value& entry : log("/api/v1/")) ids.insert(entry["headers"]["X-Request-ID"].asString());
  EXPECT_TRUE(ids.count(pull_id)) << orvik::encode(log("/api/v1/"));
  EXPECT_TRUE(std::regex_match(pull_id, std::regex("run-pull-[0-9a-f]{32}")));
  ASSERT_TRUE(serial_marker(vm_id, "ORVIK-MB-READY"));
  // The run's record is filed under the request id as given, while the pull's record below is
  // filed under the derived id.
  const Json::Value record = orvik::decode(orvik_pull_test::slurp(root / "cloud" / "runs" / "run-c1.json"));
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["cache_id"], result["source"]["cache_id"]);
  EXPECT_TRUE(fs::exists(root / "cloud" / "pulls" / (pull_id + ".json")));
  poweroff(vm_id);

  // The same command and request id: the same result, nothing downloaded,
  // no second machine.
  reset_log();
  const ProgramRun again = run({"run", "cloud://lab:v1", "--name", "c1", "--request-id", "run-c1"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.envelope["data"]["vm_id"], result["vm_id"]);
  // The machine was told to power off in between, yet the runtime part must equal the first reply.
  // The repeat hands back the recorded result and not the machine's present state.
  EXPECT_EQ(again.envelope["data"]["runtime"], result["runtime"]);
  EXPECT_EQ(ranges().size(), 0u);
  EXPECT_EQ(machines(), 1u);

  // The cache is there now: the plan is ready and shows the machine.
  const ProgramRun ready = run({"run", "--image", "cloud://lab:v1", "--on", "local", "--name", "c2", "--plan"});
  ASSERT_EQ(ready.status, 0) << ready.out;
  EXPECT_TRUE(ready.envelope["data"]["ready"].asBool());
  EXPECT_EQ(ready.envelope["data"]["draft_config"]["preset"]["id"], "traditional");
}

// One seeded template serves the whole test: a run with an account, a conflicting repeat, a run
// without an account, and then the export of that second machine, started again in this data root
// and in a fresh one.
TEST_F(CloudRun, OfficialTemplatesGetTheirFirstStartAccountOnTheSeedDisc) {
  std::string skip;
  const std::string cd = test_cd(&skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  sign_in();
  trust();
  seed_bootable("official", "base", "v1", cd, "", true);
  // The options -N and -f answer what ssh-keygen would otherwise ask on the terminal, where the
  // test would hang. It writes the private key to `key` and the public one to `key.pub`.
  ASSERT_EQ(run_tool({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", (base / "key").string()}).status, 0);
  const std::string pub = (base / "key.pub").string();

  const ProgramRun made = run({"run", "official://base:v1", "--name", "s1", "--init-user", "dev", "--ssh-public-key",
                               pub, "--request-id", "run-s1"});
  ASSERT_EQ(made.status, 0) << made.out;
  const Json::Value& result = made.envelope["data"];
  const std::string vm_id = result["vm_id"].asString();
  EXPECT_EQ(result["initialization_mode"], "nocloud-v1");
  const fs::path seed = vm_dir(vm_id) / "disks" / ".orvik-initialization" / "seed.iso";
  ASSERT_TRUE(fs::exists(seed));
  // 47104 bytes are 23 sectors of 2048 bytes, the usual ISO 9660 sector size.
  EXPECT_EQ(fs::file_size(seed), 47104u);
  // Builds the same request in process and compares the disc byte for byte, so building it must
  // give the same bytes each time for the same account, key and vm_id. Anything like the current
  // time on the disc would break this.
  const orvik::CloudInitialization expected = orvik::cloud_initialization_request("dev", pub);
  EXPECT_EQ(orvik_pull_test::slurp(seed), orvik::cloud_initialization_iso(expected, vm_id));
  const Json::Value source = orvik::decode(orvik_pull_test::slurp(vm_dir(vm_id) / "cloud-source.json"));
  EXPECT_EQ(source["initialization"], orvik::object({{"mode", "nocloud-v1"}, {"fingerprint", expected.fingerprint},
                                                     {"user", "dev"}}));
  const Json::Value config = orvik::decode(orvik_pull_test::slurp(vm_dir(vm_id) / "config.json"));
  // The whole object is compared, so an additional member would fail too. The path is relative to
  // the machine's directory and names the `seed.iso` checked above.
  EXPECT_EQ(config["media"]["seed0"], orvik::object({{"ownership", "internal"},
                                                     {"path", "disks/.orvik-initialization/seed.iso"},
                                                     {"format", "raw"},
                                                     {"readonly", true}}));
  ASSERT_TRUE(serial_marker(vm_id, "ORVIK-MB-READY"));
  poweroff(vm_id);

  // The same request with another account is a conflict of its own kind.
  const ProgramRun other = run({"run", "official://base:v1", "--name", "s1", "--request-id", "run-s1"});
  // The repeat leaves the account out altogether, and that counts as a different account: a
  // request id is bound to its first-start settings as well as to its reference.
  EXPECT_EQ(code_of(other), "INITIALIZATION_CONFLICT Repeat this request with its original first-start account and SSH key");

  // Without the account the machine is left to its console.
  const ProgramRun console = run({"run", "official://base:v1", "--name", "s2", "--request-id", "run-s2"});
  ASSERT_EQ(console.status, 0) << console.out;
  EXPECT_EQ(console.envelope["data"]["initialization_mode"], "console-first-boot");
  const std::string s2 = console.envelope["data"]["vm_id"].asString();
  poweroff(s2);

  // Its export names the official origin; with that publication cached the
  // export runs without the network, without it the origin is verified
  // online under the run's "image-trust-" request id.
  const auto stopped = [&](const std::string& vm) {
    // Up to 6000 tries with 100 ms between them give at least ten minutes. Any state other than
    // "running" ends the wait.
    for (int i = 0; i < 6000; ++i) {
      if (run({"show", vm}).envelope["data"]["runtime"]["state"] != "running") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(stopped(s2));
  const fs::path exported = base / "s2-image";
  const ProgramRun exporting = run({"image", "export", s2, "--output", exported.string(), "--request-id", "exp-s2"});
  ASSERT_EQ(exporting.status, 0) << exporting.out;
  const Json::Value descriptor = orvik::decode(orvik_pull_test::slurp(exported / "image.json"));
  EXPECT_EQ(descriptor["provenance"]["official_source"]["reference"], "official://base:v1");
  // The log is emptied right before the run, so a count of zero proves that starting the exported
  // image asked the server nothing.
  reset_log();
  const ProgramRun offline = run({"run", "--image", exported.string(), "--on", "local", "--name", "s4",
                                  "--request-id", "run-s4"});
  ASSERT_EQ(offline.status, 0) << offline.out;
  EXPECT_EQ(log("/api/").size(), 0u) << orvik::encode(log("/api/"));
  poweroff(offline.envelope["data"]["vm_id"].asString());
  // Another data root, where this publication was never pulled.
  const std::string other_root = (base / "root2").string();
  const ProgramRun planned = orvik({"run", "--image", exported.string(), "--on", "local", "--name", "s5", "--plan",
                                    "--root", other_root});
  EXPECT_EQ(planned.envelope["data"]["next_action"], "cloud pull original official source") << planned.out;
  EXPECT_FALSE(planned.envelope["data"]["ready"].asBool());
  reset_log();
  const ProgramRun online = orvik({"run", "--image", exported.string(), "--on", "local", "--name", "s5",
                                   "--request-id", "run-s5", "--root", other_root});
  ASSERT_EQ(online.status, 0) << online.out;
  std::set<std::string> ids;
  for (const Json::Value& entry : log("/api/")) ids.insert(entry["headers"]["X-Request-ID"].asString());
  // Built like the pull id above: a fixed prefix and the first 32 hex digits of the run id's
  // digest. One matching request is enough, since others may carry ids of their own.
  EXPECT_TRUE(ids.count("image-trust-" + orvik::digest("run-s5").substr(0, 32))) << orvik::encode(log("/api/"));
  orvik({"poweroff", online.envelope["data"]["vm_id"].asString(), "--root", other_root});
  // First-start settings for a private image are refused before anything.
  const ProgramRun refused = run({"run", "cloud://lab:v1", "--name", "s3", "--init-user", "dev", "--ssh-public-key", pub});
  // This test never seeds lab:v1. Getting the argument error, and not one about a missing version,
  // shows that the settings are checked before the reference is looked up.
  EXPECT_EQ(code_of(refused), "INVALID_ARGUMENT First-start parameters are supported only for official templates");
}

// Needs no bootable disc and so never skips: the run is refused before a guest could start, and
// 4096 filler bytes do for the CD.
TEST_F(CloudRun, APackageOfAnotherFirmwareRevisionIsRefused) {
  sign_in();
  std::string digest = firmware_digest("bios-256k.bin");
  // Changes one hex digit so that the digest surely differs but keeps its form: '0' becomes '1',
  // and anything else, such as 'a', becomes '0'.
  digest[10] = digest[10] == '0' ? '1' : '0';
  orvik_pull_test::spit(base / "cd.iso", std::string(4096, 'c'));
  seed_bootable("private", "lab", "v1", (base / "cd.iso").string(), digest);
  const ProgramRun refused = run({"run", "cloud://lab:v1", "--name", "f1", "--request-id", "run-f1"});
  EXPECT_EQ(code_of(refused), "RESOURCE_MISSING This build does not contain the package's exact firmware revision");
  EXPECT_EQ(refused.envelope["error"]["details"]["required_sha256"], digest);
  EXPECT_EQ(refused.envelope["error"]["details"]["resource_id"], "seabios-1.16.2");
  EXPECT_EQ(machines(), 0u);
  const Json::Value record = orvik::decode(orvik_pull_test::slurp(root / "cloud" / "runs" / "run-f1.json"));
  // A refused run leaves its record in "creating" with the error and the retry mark, where a
  // finished one says "completed".
  EXPECT_EQ(record["state"], "creating");
  EXPECT_TRUE(record["retry_required"].asBool());
  EXPECT_EQ(record["error"]["code"], "RESOURCE_MISSING");
}

// Takes three cases in turn: a named network without a map and then with one, a network that
// changes during the run, and a bridge that the host lacks. None of them may leave a machine
// behind.
TEST_F(CloudRun, NamedNetworksNeedAMapAtTheirRevisionAndAPreparedBridge) {
  sign_in();
  orvik_pull_test::spit(base / "cd.iso", std::string(4096, 'c'));
  const std::string cd = (base / "cd.iso").string();
  seed_bootable("private", "lab", "shared", cd, "", false,
                orvik::array({orvik::object({{"source_nic_id", "nic-a"}, {"mode", "shared-nat"},
                                             {"logical_network", "office"}})}));
  seed_bootable("private", "lab", "bridged", cd, "", false,
                orvik::array({orvik::object({{"source_nic_id", "nic-a"}, {"mode", "bridged"},
                                             {"logical_network", "lan"}})}));
  const auto network = [&](const std::string& name, const std::string& type) {
    orvik_pull_test::spit(base / (name + ".json"), orvik::encode(orvik::object({{"name", name}, {"type", type}})));
    const ProgramRun made = run({"network", "create", "--file", (base / (name + ".json")).string()});
    EXPECT_EQ(made.status, 0) << made.out;
    return made.envelope["data"];
  };
  // Writes a map that pins the network's revision as it was when `net` was read. An update of the
  // network afterwards makes the file stale, and the forked run below depends on that.
  const auto map_file = [&](const std::string& file, const Json::Value& net) {
    orvik_pull_test::spit(base / file,
                          orvik::encode(orvik::object(
                              {{"schema_version", 2},
                               {"interfaces", orvik::array({orvik::object({{"source_nic_id", "nic-a"},
                                                                            {"target_mode", net["type"]},
                                                                            {"target_network_id", net["network_id"]},
                                                                            {"target_network_revision", net["revision"]}})})}})));
    return (base / file).string();
  };

  // A shared-nat card without a map, then with one.
  const ProgramRun unmapped = run({"run", "cloud://lab:shared", "--name", "n1", "--request-id", "net-1"});
  EXPECT_EQ(code_of(unmapped), "NETWORK_MAPPING_REQUIRED A named source NIC needs an explicit destination mapping");
  EXPECT_EQ(machines(), 0u);
  const Json::Value office = network("office-net", "shared-nat");
  const std::string map = map_file("map.json", office);
  const ProgramRun plan = run({"run", "cloud://lab:shared", "--name", "n1", "--network-map", map, "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_TRUE(plan.envelope["data"]["ready"].asBool());
  EXPECT_EQ(plan.envelope["data"]["network"]["interfaces"][0]["target_network_id"], office["network_id"]);

  // The network changes while the assets are rebuilt: the commit refuses.
  orvik_pull_test::spit(base / "rename.json", orvik::encode(orvik::object({{"name", "office-net-2"}})));
  // The guards are hooks passed in process, so the command is called directly, in a child of its
  // own. The child leaves only through _exit, or it would go on running the parent's tests. Its
  // codes tell the outcomes apart: 0 refused after the change, 4 the update failed, 5 refused
  // before the change, 6 not refused at all.
  const pid_t child = ::fork();
  if (child == 0) {
    bool changed = false;
    orvik::CloudRunGuards guards;
    guards.vm_commit = [](const orvik::Store&, const Json::Value&) {};
    guards.root_commit = [&](const orvik::Store& store) {
      // The guard can be called repeatedly, and `changed` keeps the update to a single one.
      if (changed || !fs::exists(store.root / "vms")) return;
      for (const auto& e : fs::directory_iterator(store.root / "vms")) {
        // Waits until the staged machine has its rebuilt disk. Only then is the run past its
        // preparation, so the refusal has to come from a later check of the revision.
        if (e.path().filename().string().rfind(".stage-", 0) != 0 || !fs::exists(e.path() / "disks" / "disk0.raw")) continue;
        changed = true;
        const Json::Value updated = orvik::run_cli({"network", "update", office["network_id"].asString(), "--file",
                                                    (base / "rename.json").string(), "--revision", "1", "--root",
                                                    store.root.string()});
        if (!updated["ok"].asBool()) ::_exit(4);
      }
    };
    try {
      orvik::Store store(root, true);
      orvik::cloud_run_guarded_command(store, "cloud://lab:shared", "n1", "", "net-2", 600000, guards, "", "",
                                       orvik::decode(orvik_pull_test::slurp(map)), false);
    } catch (const orvik::Error&) {
      ::_exit(changed ? 0 : 5);
    }
    ::_exit(6);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit code, hence WIFEXITED first. The number printed is the
  // raw wait status: on Linux, exit code 5 shows as 1280, which is 5 * 256.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Json::Value record = orvik::decode(orvik_pull_test::slurp(root / "cloud" / "runs" / "net-2.json"));
  EXPECT_EQ(record["error"]["code"], "NETWORK_REVISION_CONFLICT") << orvik::encode(record);
  EXPECT_EQ(record["error"]["details"]["network_id"], office["network_id"]);
  EXPECT_EQ(record["error"]["details"]["source_nic_id"], "nic-a");
  EXPECT_EQ(machines(), 0u);
  // The staged directory stays after the refusal, named after the machine id planned in the
  // record. machines() passes over it, so both checks hold together.
  EXPECT_TRUE(fs::exists(root / "vms" / (".stage-" + record["planned_vm_id"].asString())));

  // A bridged card mapped to a bridge this host has not prepared.
  const Json::Value lan = network("lan", "bridged");
  const ProgramRun bridged = run({"run", "cloud://lab:bridged", "--name", "n3", "--network-map",
                                  map_file("bridge-map.json", lan), "--request-id", "net-3"});
  EXPECT_EQ(code_of(bridged), "NETWORK_HOST_PREPARATION_REQUIRED Prepare this bridge locally before starting its members");
  EXPECT_EQ(machines(), 0u);
}

TEST_F(CloudRun, PackagesThatRequireTheAcceleratorNeedIt) {
  std::string skip;
  const std::string cd = test_cd(&skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  sign_in();
  // "required" replaces the default "software" execution, so the run may not fall back to
  // emulation.
  seed_bootable("private", "lab", "fast", cd, "", false, Json::Value(), "required");

  // /dev/kvm hidden in a mount namespace of the run's own (needs root).
  if (::geteuid() != 0 || !fs::exists("/dev/kvm")) GTEST_SKIP() << "hiding /dev/kvm needs root and a /dev/kvm";
  const char* exe = std::getenv("ORVIK_EXE");
  // unshare gives the command its own mount namespace, so the host's /dev/kvm stays as it is and
  // the bind mount vanishes with the process. The first word after the script becomes $0 and the
  // rest "$@", which makes exec start `exe` with its arguments. Because of &&, nothing runs if the
  // mount fails.
  const auto hidden = run_tool({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                "mount --bind /dev/null /dev/kvm && exec \"$0\" \"$@\"", exe, "run", "cloud://lab:fast",
                                "--name", "k1", "--root", root.string(), "--request-id", "kvm-1"});
  EXPECT_NE(hidden.out.find("\"code\":\"ACCEL_UNAVAILABLE\""), std::string::npos) << hidden.out << hidden.err;
  // The program's replies call the accelerator whpx, here and in the host report and runtime
  // below, although the device hidden is /dev/kvm.
  EXPECT_NE(hidden.out.find("whpx is required by this package and is unavailable"), std::string::npos) << hidden.out;
  EXPECT_EQ(machines(), 0u);

  // Where the host has the accelerator, the machine runs under it.
  const ProgramRun host = run({"host"});
  // Skipping here does not undo the checks above: a failure already recorded still fails the test.
  if (!host.envelope["data"]["acceleration"]["host_available"]["whpx"].asBool()) {
    GTEST_SKIP() << "this host has no hardware accelerator";
  }
  const ProgramRun made = run({"run", "cloud://lab:fast", "--name", "k2", "--request-id", "kvm-2"});
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(made.envelope["data"]["runtime"]["acceleration"], "whpx");
  EXPECT_EQ(made.envelope["data"]["vm_state"], "running");
  poweroff(made.envelope["data"]["vm_id"].asString());
}

// The guest's own Linux finds the seed disc by its label and reads both
// files as they were written.
TEST_F(CloudRun, TheGuestReadsItsSeedDisc) {
  const fs::path cd = fs::path(std::getenv("ORVIK_EXE")).parent_path() / "tests" / "guest-kit" / "iso" / "nocloud.iso";
  if (!fs::exists(cd)) GTEST_SKIP() << "the seed test CD is not built (guest_iso target)";
  sign_in();
  trust();
  // Has to be set before seed_bootable, which copies these members into the recipe.
  machine_overrides = orvik::object({{"cpu", orvik::object({{"model", "max"}, {"count", 1}})}, {"memory_mib", 512}});
  seed_bootable("official", "base", "v1", cd.string(), "", true);
  ASSERT_EQ(run_tool({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", (base / "key").string()}).status, 0);
  const ProgramRun made = run({"run", "official://base:v1", "--name", "g1", "--init-user", "dev", "--ssh-public-key",
                               (base / "key.pub").string(), "--request-id", "run-g1"});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string vm_id = made.envelope["data"]["vm_id"].asString();
  // The result is only kept here. The log is read and the machine powered off before the
  // assertion, so a guest that never gets this far is not left running.
  const bool done = serial_marker(vm_id, "ORVIK-END meta-data");
  std::string log = orvik_pull_test::slurp(vm_dir(vm_id) / "logs" / "serial.log");
  poweroff(vm_id);
  // Prints at most the last 4000 characters: a log of 10000 is cut from 6000. The size is tested
  // first because the unsigned subtraction would wrap around for a shorter log.
  ASSERT_TRUE(done) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // The console turns each line feed into a carriage return and a line feed.
  log = std::regex_replace(log, std::regex("\r\n"), "\n");
  const fs::path seed = vm_dir(vm_id) / "disks" / ".orvik-initialization" / "seed.iso";
  for (const std::string file : {"user-data", "meta-data"}) {
    const std::string begin = "ORVIK-BEGIN " + file + "\n";
    const std::size_t from = log.find(begin);
    ASSERT_NE(from, std::string::npos) << file;
    const std::size_t to = log.find("ORVIK-END " + file, from);
    ASSERT_NE(to, std::string::npos) << file;
    // These are the plain ISO 9660 names, upper case with a version number, by which isoinfo -x
    // picks the file to print.
    const std::string upper = file == "user-data" ? "/USER-DATA.;1" : "/META-DATA.;1";
    // Takes exactly what lies between the two markers. The begin marker for user-data is 22
    // characters with its line feed, so with `from` at 100 and `to` at 400 the text starts at 122
    // and is 278 long.
    EXPECT_EQ(log.substr(from + begin.size(), to - from - begin.size()),
              run_tool({"/usr/bin/isoinfo", "-i", seed.string(), "-x", upper}).out)
        << file;
  }
  // The second CD drive: cd0 is the first.
  EXPECT_NE(log.find("ORVIK-FACT seed-device=/dev/sr1"), std::string::npos);
}

// Goes through the page twice, before and after the version is downloaded, and then gives its
// result to a real plan. That shows the saved file is one the command accepts.
TEST_F(CloudRun, TheMappingPageOfTheRunFormSavesTheMapTheRunTakes) {
  sign_in();
  orvik_pull_test::spit(base / "cd.iso", std::string(4096, 'c'));
  seed_bootable("private", "lab", "shared", (base / "cd.iso").string(), "", false,
                orvik::array({orvik::object({{"source_nic_id", "nic-a"}, {"mode", "shared-nat"},
                                             {"logical_network", "office"}})}));
  // The page's commands run in process in this data root.
  const orvik::native_list::Run runner = [&](std::vector<std::string> words) {
    // The root goes in front of the command's own words. A failed reply becomes an exception with
    // the same code and message, so the page only ever receives the data part.
    words.insert(words.begin(), {"--root", root.string()});
    const Json::Value envelope = orvik::run_cli(words);
    if (!envelope["ok"].asBool()) {
      throw orvik::Error(envelope["error"]["code"].asString(), envelope["error"]["message"].asString());
    }
    return envelope["data"];
  };
  const orvik::native_list::Values values = {{"reference", "cloud://lab:shared"}, {"arch", ""}, {"name", "n1"}};
  // Not downloaded yet: the page asks for the download first, offline.
  orvik::forms_testing::ScriptedWindow early;
  reset_log();
  const orvik::Error missing = orvik_cloud_test::error_of(
      [&] { orvik::cloud_network_ui::configure(root, values, early.former(), early.chooser(), runner); });
  EXPECT_EQ(missing.code, "CACHE_REQUIRED");
  EXPECT_EQ(std::string(missing.what()),
            "Download this version first, then return to Run to choose its networks.");
  EXPECT_EQ(log("/api/").size(), 0u);
  // The window was given no answers, and none may be needed: the error has to come before a page
  // is shown.
  EXPECT_TRUE(early.pages.empty());

  ASSERT_EQ(run({"cloud", "pull", "cloud://lab:shared", "--request-id", "pull-shared"}).status, 0);
  orvik_pull_test::spit(base / "office.json",
                        orvik::encode(orvik::object({{"name", "office-net"}, {"type", "shared-nat"}})));
  const ProgramRun made = run({"network", "create", "--file", (base / "office.json").string()});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string office = made.envelope["data"]["network_id"].asString();
  orvik::forms_testing::ScriptedWindow w;
  // The answers are queued in the order the page asks for them: pick the card, its mode, its
  // network, save, then the topology. A change to the page's sequence needs the same change here.
  w.choose("edit", "nic-a");
  w.submit({{"mode", "shared-nat"}});
  w.submit({{"network", office}});
  w.choose("save");
  w.submit({{"topology", "off"}});
  const auto result = orvik::cloud_network_ui::configure(root, values, w.former(), w.chooser(), runner);
  EXPECT_TRUE(w.script_errors.empty());
  ASSERT_TRUE(result);
  // The form gets back just two values, the reference and the map's path; the check above must
  // come first, since the result may be empty.
  ASSERT_EQ(result->size(), 2u);
  const std::string reference = result->at("reference"), path = result->at("network_map");
  // Only the start is compared, because the page may return another label than it was given. The
  // plan below therefore uses the returned reference together with the returned map.
  EXPECT_EQ(reference.rfind("cloud://lab:", 0), 0u) << reference;
  EXPECT_EQ(fs::path(path).parent_path(), root / "cloud" / "ui-network-maps");
  const Json::Value map = orvik::decode(orvik_pull_test::slurp(path));
  EXPECT_EQ(map["interfaces"][0]["target_network_id"], office);
  // The run takes the saved map.
  const ProgramRun plan = run({"run", reference, "--name", "n1", "--network-map", path, "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out;
  EXPECT_TRUE(plan.envelope["data"]["ready"].asBool()) << plan.out;
}

}  // namespace
