#include "frontend/cli/router.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "frontend/cli/help.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

using Words = std::vector<std::string>;

const std::string kNode = "node-0123456789abcdef0123456789abcdef";
const std::string kRoot = "root-0123456789abcdef0123456789abcdef";

// Lines that reach the store run against a private per-user folder: each
// test of the fixture gets its own, and every other test of this program
// runs under one private folder set up for the whole program.
using RouterStore = testing_support::PrivateHome;

class PrivateUserFolders : public ::testing::Environment {
 public:
  void SetUp() override { home_.SetUp(); }
  void TearDown() override { home_.TearDown(); }

 private:
  struct Home : testing_support::PrivateHome {
    void TestBody() override {}
    using PrivateHome::SetUp;
    using PrivateHome::TearDown;
  } home_;
};

::testing::Environment* const private_user_folders = ::testing::AddGlobalTestEnvironment(new PrivateUserFolders);

struct Case {
  Words argv;
  std::string code;
  std::string message;
};

// Every line gets exactly one failure envelope whose error names the step or
// the family boundary it reached. No line here may start a process: this
// test program is not the product executable.
TEST_F(RouterStore, EveryLineReachesItsArmOrItsRefusal) {
  const std::string bad = "INVALID_ARGUMENT";
  const std::string cap = "CAPABILITY_UNAVAILABLE";
  // One existing machine, named where a line takes its machine from a later
  // word than the one that names nothing.
  ASSERT_TRUE(run_cli({"create", "held", "--preset", "dos", "--disk-mib", "0"})["ok"].asBool());
  const Case cases[] = {
      // Answered before the option checks.
      {{"setup", "--colour", "red", "--request-id", "bad id"}, bad, "Unknown setup option --colour"},
      {{"node", "list", "--colour", "red"}, bad, "Node list does not accept --colour"},
      {{"node", "serve", "--colour", "red"}, bad, "Node serve does not accept --colour"},
      {{"preferences", "show", "--colour", "red"}, bad, "Preferences does not accept --colour"},
      {{"service", "status", "--colour", "red"}, bad, "Service does not accept --colour"},
      // Option list (ascending order) and request id.
      {{"start", "vm", "--colour", "red"}, bad, "Unknown option --colour"},
      {{"start", "vm", "--zeta", "1", "--alpha", "2"}, bad, "Unknown option --alpha"},
      {{"list", "--dry-run"}, bad, "Unknown option --dry-run"},
      {{"start", "vm", "--request-id", std::string(101, 'a')}, bad, "Invalid request ID"},
      {{"start", "vm", "--request-id", std::string(100, 'a'), "--on", "local"}, bad,
       "Existing VM actions use VM_REF without --on"},
      {{"start", "vm", "--request-id", "a.b"}, bad, "Invalid request ID"},
      {{"start", "vm", "--request-id", ""}, bad, "Invalid request ID"},
      // Inventory and request references.
      {{"ls", "extra"}, bad, "Use ls or ps with options only"},
      {{"ls", "--local", "--cursor", "c"}, bad, "Inventory does not accept --cursor"},
      {{"ps", "--local", "--cloud"}, bad, "Inventory source filters are mutually exclusive"},
      {{"list", "--format", "yaml"}, bad, "Inventory format must be json or table"},
      {{"ls", "--node", ""}, bad, "Select an explicit enrolled node ID or name"},
      {{"ls", "--cloud"}, cap, "Hosted compute inventory is not enabled; Cloud image storage is separate"},
      {{"ls", "--node", "n1"}, "CLOUD_LOGIN_REQUIRED", "Log in normally before querying an enrolled node"},
      {{"request", "list", "--source", "nodes"}, cap, "The cloud service endpoint is not configured"},
      {{"request", "list"}, bad, "Use request list --source nodes without --root"},
      {{"start", "vm", "--cursor", "c"}, bad,
       "Use --source and --cursor only with request list; node list has its own cursor"},
      {{"request", "show", kNode + "/" + kRoot + "/input/r1"}, "NOT_FOUND", "Original input record is not on this client"},
      {{"request", "show", kNode + "/" + kRoot + "/vm/r1"}, cap, "The cloud service endpoint is not configured"},
      {{"request", "show", kNode + "/" + kRoot + "/image/r1"}, cap, "The cloud service endpoint is not configured"},
      {{"request", "show", kNode + "/" + kRoot + "/cache/r1"}, cap, "The cloud service endpoint is not configured"},
      {{"request", "show", kNode + "/" + kRoot + "/cache/r1", "--root", "x"}, bad,
       "Original cache lookup cannot be redirected with --root"},
      {{"request", "show", kNode + "/" + kRoot + "/cache/r1", "--timeout", "300000", "--wait"}, bad,
       "Original cache lookup does not accept --wait"},
      {{"request", "show", "a/b"}, bad, "Invalid durable request reference"},
      {{"request", "show", kNode + "/" + kRoot + "/run/r1"}, cap, "Only this computer's run requests can be looked up by a run reference"},
      {{"request", "show", "bad.id"}, bad, "Invalid request ID"},
      // Placement options.
      {{"cloud", "pull", "img", "--on", kNode}, bad,
       "Reference must be cloud://repository:version or official://system:version"},
      {{"cloud", "pull", "img", "--on", "local"}, bad,
       "Reference must be cloud://repository:version or official://system:version"},
      {{"start", "vm", "--on", "local"}, bad, "Existing VM actions use VM_REF without --on"},
      {{"run", "--on", kNode}, bad,
       "Use run --image SOURCE --on NODE --name NAME [--root-id ROOT_ID]; --root selects local storage only"},
      {{"create", "vm", "--on", kNode}, cap,
       "Machines are created on this computer only; run --image SOURCE --on NODE makes one on a node"},
      {{"create", "vm", "--on", "local", "--preset", "nope"}, "NOT_FOUND", "Unknown preset"},
      {{"start", "vm", "--root-id", kRoot}, cap, "--root-id applies only to run --on NODE and a pinned cloud push"},
      {{"cloud", "push", "vm", "--root-id", kRoot}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"start", "vm", "--placement-revision", "1"}, bad, "--placement-revision applies only to a pinned node upload"},
      {{"start", "vm", "--local"}, bad, "Source filters apply only to ls/list/ps"},
      {{"start", "vm", "--node", "n"}, bad, "Source filters apply only to ls/list/ps"},
      {{"start", "vm", "--cloud"}, bad, "Source filters apply only to ls/list/ps"},
      {{"start", "vm", "--image", "x"}, bad, "--image applies only to run"},
      {{"push"}, bad, "Use cloud push instead of push"},
      {{"pull"}, bad, "Use cloud pull instead of pull"},
      // Time-out ceiling.
      {{"start", "vm", "--timeout", "0"}, bad, "Timeout must be 1..300000 milliseconds for this command"},
      {{"start", "vm", "--timeout", "300001"}, bad, "Timeout must be 1..300000 milliseconds for this command"},
      {{"start", "vm", "--timeout", "x"}, bad, "Expected unsigned integer for --timeout"},
      {{"run", "--timeout", "86400001"}, bad, "Timeout must be 1..86400000 milliseconds for this command"},
      {{"run", "--timeout", "86400000"}, bad, "Use run --image SOURCE --on local --name NAME"},
      {{"image", "export", "vm", "--timeout", "86400000"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"cloud", "task", "resume", "task_x", "--timeout", "86400000"}, bad, "Cloud task identity or timeout is invalid"},
      {{"cloud", "task", "list", "--timeout", "86400000"}, bad,
       "Timeout must be 1..300000 milliseconds for this command"},
      // Word stage.
      {{"login"}, cap, "The cloud service endpoint is not configured"},
      {{"logout", "extra"}, bad, "Logout does not accept login options"},
      {{"compatibility", "list", "extra"}, bad, "Invalid compatibility command arguments"},
      {{"preset"}, bad, "Missing command argument; use --help"},
      {{"preset", "show"}, bad, "Missing command argument; use --help"},
      {{"preset", "show", "nope"}, "NOT_FOUND", "Unknown preset"},
      {{"host", "--cpus", "65"}, bad, "Memory or CPU count exceeds supported limits"},
      {{"host", "--memory-mib", "1048577"}, bad, "Memory or CPU count exceeds supported limits"},
      {{"host", "--memory-mib", "-1"}, bad, "Expected unsigned integer for --memory-mib"},
      {{"root"}, bad, "Missing command argument; use --help"},
      {{"web", "frobnicate"}, bad, "Use web status/enable/disable/password show/password reset"},
      {{"media-catalog", "frobnicate"}, bad, "Use media-catalog list/register/unregister"},
      {{"start", "vm", "--cpus", "65"}, bad, "Memory or CPU count exceeds supported limits"},
      // Machine selection.
      {{"show", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"start", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"shutdown", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"poweroff", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"reboot", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"reset", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"delete", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"view", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"config", "show", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"device", "list", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"media", "list", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"screen", "info", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"input", "key", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"control", "open", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"record", "status", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"storage", "create", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"network", "show", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"network", "capabilities", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"network", "nic", "list", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"network", "forward", "list", "vm"}, "NOT_FOUND", "VM was not found in the selected inventory scope"},
      {{"network", "nic", "frob", "held"}, bad, "Unknown NIC/forward operation"},
      {{"network", "forward", "list", "held", "extra"}, bad, "Unexpected network command arguments"},
      // Store stage.
      {{"network", "list", "extra"}, bad, "Unexpected network command arguments"},
      {{"network", "reconcile"}, bad, "Missing network command argument; use --help"},
      {{"storage", "cleanup"}, bad, "Explicit owned disk asset ID required"},
      {{"firmware", "remove"}, bad, "Use firmware list or cleanup"},
      {{"cloud", "account"}, cap, "The cloud service endpoint is not configured"},
      {{"create", "vm", "--preset", "nope"}, "NOT_FOUND", "Unknown preset"},
      {{"create", "--preset", "dos"}, bad, "Use create NAME"},
      {{"request", "forget"}, bad, "Use request show"},
      {{"bogus"}, bad, "Missing command argument; use --help"},
      {{"device"}, bad, "Missing command argument; use --help"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.argv) line += w + " ";
    Json::Value envelope = run_cli(c.argv);
    EXPECT_FALSE(envelope["ok"].asBool()) << line;
    EXPECT_EQ(envelope["operation_state"].asString(), "rejected") << line;
    EXPECT_TRUE(envelope["data"].isNull()) << line;
    EXPECT_EQ(envelope["error"]["code"].asString(), c.code) << line;
    EXPECT_EQ(envelope["error"]["message"].asString(), c.message) << line;
    if (c.message == "The cloud service endpoint is not configured") {
      // The refusal names the settings file that would configure it.
      const std::string file = envelope["error"]["details"]["settings_file"].asString();
      EXPECT_TRUE(file.size() > 17 && file.compare(file.size() - 17, 17, "/orvik/cloud.json") == 0) << line << file;
    } else {
      EXPECT_TRUE(envelope["error"]["details"].isObject() && envelope["error"]["details"].empty()) << line;
    }
  }
}

// The catalogue and preset arms answer before the memory and CPU limit test;
// the root arm reaches the per-user registry.
TEST_F(RouterStore, CatalogPresetAndRootArmsAnswer) {
  Json::Value caps = run_cli({"capabilities", "extra", "--memory-mib", "99999999"});
  ASSERT_TRUE(caps["ok"].asBool()) << orvik::encode(caps);
  EXPECT_TRUE(caps["data"].isObject());

  Json::Value list = run_cli({"preset", "list", "--cpus", "1000"});
  ASSERT_TRUE(list["ok"].asBool()) << orvik::encode(list);
  ASSERT_TRUE(list["data"].isArray() || list["data"].isObject());

  for (const char* verb : {"show", "get"}) {
    Json::Value one = run_cli({"preset", verb, "dos"});
    ASSERT_TRUE(one["ok"].asBool()) << orvik::encode(one);
  }

  Json::Value roots = run_cli({"root", "list"});
  ASSERT_TRUE(roots["ok"].asBool()) << orvik::encode(roots);
  Json::Value bad = run_cli({"root", "register"});
  EXPECT_FALSE(bad["ok"].asBool()) << orvik::encode(bad);
}

TEST(Router, HostAndDoctorGiveTheHostProbe) {
  const Words lines[] = {{"host"}, {"host", "inspect"}, {"doctor", "anything"}, {"host", "--memory-mib", "1048576", "--cpus", "64"}};
  Json::Value first;
  for (const Words& line : lines) {
    Json::Value envelope = run_cli(line);
    ASSERT_TRUE(envelope["ok"].asBool()) << line[0];
    EXPECT_EQ(envelope["operation_state"].asString(), "completed");
    ASSERT_TRUE(envelope["data"].isObject());
    if (first.isNull()) first = envelope["data"];
    EXPECT_EQ(envelope["data"].getMemberNames(), first.getMemberNames());
  }
}

// Whether a control lease may be added to a line: only a command whose
// option table leaves it out refuses it.
TEST(Router, LeaseOptionsFollowTheCommandTable) {
  struct Case {
    std::vector<std::string> line;
    bool refused;
  } cases[] = {
      {{"record", "status", "vm"}, true},
      {{"record", "start", "vm", "--width", "640"}, false},
      {{"media", "attach", "vm", "--path", "/x.iso"}, false},
      {{"shutdown", "vm"}, false},
      {{"start", "vm"}, true},
      {{"network", "connect", "vm"}, false},  // no fixed table: the command checks
      {{"record", "status", "vm", "--epoch"}, false},  // does not parse
  };
  for (const Case& c : cases) EXPECT_EQ(command_refuses_option(c.line, "session-id"), c.refused) << c.line[0];
}

TEST(Router, RequestIdIsGivenOrGenerated) {
  Json::Value given = run_cli({"bogus", "--request-id", "my_id-1"});
  EXPECT_EQ(given["request_id"].asString(), "my_id-1");
  Json::Value generated = run_cli({"bogus"});
  EXPECT_TRUE(std::regex_match(generated["request_id"].asString(), std::regex("request-[0-9a-f]{32}")));
  EXPECT_NE(generated["request_id"], run_cli({"bogus"})["request_id"]);
}

TEST(Router, VersionAnswersBothForms) {
  Json::Value word = run_cli({"version"});
  Json::Value option = run_cli({"--version"});
  ASSERT_TRUE(word["ok"].asBool());
  ASSERT_TRUE(option["ok"].asBool());
  EXPECT_EQ(word["data"], option["data"]);
  EXPECT_EQ(word["operation_state"].asString(), "completed");
  const Json::Value& data = word["data"];
  EXPECT_EQ(data["product"].asString(), "orvik");
  EXPECT_EQ(data["platform"].asString(), "linux-x64");
  EXPECT_EQ(data["build_kind"].asString(), "development");
  EXPECT_FALSE(data["release_ready"].asBool());
  EXPECT_EQ(data["engine"].asString(), "YAVO 11.1.1");
  EXPECT_EQ(data["config_schema_version"].asInt(), 2);
  EXPECT_EQ(data["readable_config_schema_versions"].size(), 2u);
  EXPECT_TRUE(std::regex_match(data["build_id"].asString(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(data["firmware_bundle"].asString(), std::regex("[0-9a-f]{64}")));
  // A --version after a word is that command's value, not the version answer.
  EXPECT_FALSE(run_cli({"bogus", "--version", "v1"})["ok"].asBool());
}

TEST(Router, HelpInProcessIsAnEnvelope) {
  Json::Value envelope = run_cli({"start", "--help"});
  ASSERT_TRUE(envelope["ok"].asBool());
  EXPECT_EQ(envelope["data"]["format"].asString(), "markdown");
  EXPECT_EQ(envelope["data"]["content"].asString(), markdown_help({"start"}));
  Json::Value unknown = run_cli({"help", "bogus"});
  EXPECT_EQ(unknown["error"]["message"].asString(), "Unknown help topic: bogus; use --help");
}

TEST(Router, LinesThatDoNotParseAreFailureEnvelopes) {
  for (const std::vector<std::string>& line : {std::vector<std::string>{"--json", "--json"},
                                              std::vector<std::string>{"start", "--root"}}) {
    Json::Value envelope;
    ASSERT_NO_THROW(envelope = run_cli(line));
    EXPECT_FALSE(envelope["ok"].asBool());
    EXPECT_EQ(envelope["error"]["code"].asString(), "INVALID_ARGUMENT");
    EXPECT_EQ(envelope["request_id"].asString(), "");
  }
}

TEST_F(RouterStore, TypedDocumentNeedsTheFileOption) {
  Json::Value doc = Json::Value(Json::objectValue);
  Json::Value refused = run_cli_guarded({"config", "apply", "vm", "--request-id", "r1"}, Guard(), doc);
  EXPECT_EQ(refused["error"]["message"].asString(), "Internal typed document requires the fixed document option");
  EXPECT_EQ(refused["request_id"].asString(), "r1");
  Json::Value accepted = run_cli_guarded({"config", "apply", "vm", "--file", "node-configuration"}, Guard(), doc);
  EXPECT_EQ(accepted["error"]["message"].asString(), "VM was not found in the selected inventory scope");
}

// A guarded caller sees the exact machine before anything acts on it, and
// its refusal stops the command before the journal or the executor acts.
TEST_F(RouterStore, GuardSeesTheExactMachineBeforeAnythingActs) {
  Json::Value made = run_cli({"create", "alpha", "--preset", "dos", "--disk-mib", "0"});
  ASSERT_TRUE(made["ok"].asBool()) << encode(made);
  const Json::Value vm_id = made["data"]["vm_id"];

  int calls = 0;
  Guard counting = [&](const Store&, const Json::Value& seen) {
    ++calls;
    EXPECT_EQ(seen["vm_id"], vm_id);
  };
  Json::Value shown = run_cli_guarded({"show", "alpha"}, counting, Json::Value());
  EXPECT_TRUE(shown["ok"].asBool()) << encode(shown);
  EXPECT_EQ(calls, 2);  // once by the selection, once by the executor's resolution

  Guard refusing = [](const Store&, const Json::Value&) { throw Error("VM_LOCATION_CHANGED", "Moved elsewhere"); };
  Json::Value refused = run_cli_guarded({"delete", "alpha", "--request-id", "g1"}, refusing, Json::Value());
  EXPECT_EQ(refused["error"]["code"].asString(), "VM_LOCATION_CHANGED");
  EXPECT_EQ(refused["request_id"].asString(), "g1");
  EXPECT_TRUE(run_cli({"config", "show", "alpha"})["ok"].asBool());  // not deleted
  EXPECT_EQ(run_cli({"request", "show", "g1"})["error"]["code"].asString(), "RESOURCE_MISSING");  // not journaled

  // Lines that name no machine never run unchecked, whichever arm would
  // answer them.
  calls = 0;
  for (const Words& line : {Words{"request", "show", "g1"}, Words{"list"}, Words{"capabilities"},
                            Words{"create", "beta", "--preset", "dos", "--disk-mib", "0"}}) {
    Json::Value untargeted = run_cli_guarded(line, counting, Json::Value());
    EXPECT_EQ(untargeted["error"]["message"].asString(), "Guarded VM invocation requires an existing exact VM target")
        << line[0];
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run_cli({"ls"})["data"]["machines"].size(), 1u);
}

TEST(Router, CallsFromSeveralThreadsAreIndependent) {
  // In-process callers share the router; each call keeps its own line.
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        Json::Value help = run_cli({"help", "network", "list", "--request-id", id});
        Json::Value refused = run_cli({"start", "vm", "--timeout", "0", "--request-id", id});
        if (!help["ok"].asBool() || help["request_id"].asString() != id ||
            help["data"]["content"].asString() != markdown_help({"network", "list"}) ||
            refused["request_id"].asString() != id ||
            refused["error"]["message"].asString() != "Timeout must be 1..300000 milliseconds for this command") {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace orvik
